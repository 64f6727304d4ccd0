#ifndef VORLENT_TEST_NET_SCRIPTED_PROXIES_H
#define VORLENT_TEST_NET_SCRIPTED_PROXIES_H

// Test-side stand-ins for the proxies the node talks to: a scripted SOCKS5 peer on a
// socketpair and a scripted SAM bridge on a Unix socket or 127.0.0.1. Each records what it
// was sent and answers as its script says. Also the log helpers of the proxy tests.

#include <logging.h>
#include <netbase.h>
#include <test/util/log_capture.h>
#include <util/sock.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace net_test {

/** Enables debug lines of the given categories while it lives; restores the rest after. */
class DebugCategories
{
public:
    explicit DebugCategories(std::initializer_list<const char*> names)
    {
        StartedLogInstance();
        for (const auto& c : LogInstance().LogCategoriesList()) {
            if (c.active) m_saved_active.push_back(c.name);
        }
        m_saved_level = LogInstance().LogLevel();
        LogInstance().SetLogLevel("debug");
        for (const char* name : names) EXPECT_TRUE(LogInstance().EnableCategory(name)) << name;
    }
    ~DebugCategories()
    {
        for (const auto& c : LogInstance().LogCategoriesList()) {
            const bool was = std::find(m_saved_active.begin(), m_saved_active.end(), c.name) != m_saved_active.end();
            if (c.active && !was) LogInstance().DisableCategory(c.name);
        }
        LogInstance().SetLogLevel(VLLog::Logger::LogLevelToStr(m_saved_level));
    }
    DebugCategories(const DebugCategories&) = delete;
    DebugCategories& operator=(const DebugCategories&) = delete;

private:
    std::vector<std::string> m_saved_active;
    VLLog::Level m_saved_level{VLLog::Level::Debug};
};

/** The captured lines that end in exactly this prefix and text (the prefix names level and
 *  category: "" info, "[error] " error, "[net] " net debug, "[i2p:error] " and so on). */
inline std::vector<std::string> LinesEndingWith(const LogCapture& log, const std::string& tail)
{
    std::vector<std::string> out;
    for (const auto& line : log.Lines()) {
        if (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
            // An info line has no prefix: the tail must follow the time stamp, not other text.
            const size_t start = line.size() - tail.size();
            if (start == 0 || line[start - 1] == ' ') out.push_back(line);
        }
    }
    return out;
}

inline bool AnyLineContains(const LogCapture& log, const std::string& text)
{
    return !log.Matching(text).empty();
}

inline std::vector<uint8_t> Bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(uint8_t(v));
    return out;
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<uint8_t> BytesOf(const std::string& s) { return {s.begin(), s.end()}; }

/** Reads exactly n bytes from a blocking descriptor; fewer when the other side closed. */
inline std::vector<uint8_t> ReadExactly(int fd, size_t n)
{
    std::vector<uint8_t> out(n);
    size_t done = 0;
    while (done < n) {
        const ssize_t r = read(fd, out.data() + done, n - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += size_t(r);
    }
    out.resize(done);
    return out;
}

inline bool WriteAll(int fd, const std::vector<uint8_t>& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t r = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

/** A SOCKS5 proxy as a script: each step reads a number of bytes, then writes its answer.
 *  After the last step the peer closes its end, or stays silent until the client closes. */
class ScriptedSocks5Peer
{
public:
    struct Step {
        size_t read{0};
        std::vector<uint8_t> write{};
        /** Raise g_socks5_interrupt before the answer goes out. */
        bool interrupt_first{false};
    };
    enum class End { Close, SilentUntilClientCloses, ClosedBeforeStart };

    explicit ScriptedSocks5Peer(std::vector<Step> script, End end = End::Close)
    {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        m_client = std::make_unique<Sock>(static_cast<SOCKET>(fds[0]));
        EXPECT_TRUE(m_client->SetNonBlocking());
        m_server_fd = fds[1];
        if (end == End::ClosedBeforeStart) {
            close(m_server_fd);
            m_server_fd = -1;
            return;
        }
        m_thread = std::thread([this, script = std::move(script), end] {
            for (const Step& step : script) {
                const auto got = ReadExactly(m_server_fd, step.read);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_received.insert(m_received.end(), got.begin(), got.end());
                }
                if (got.size() < step.read) break;
                if (step.interrupt_first) g_socks5_interrupt();
                if (!WriteAll(m_server_fd, step.write)) break;
            }
            if (end == End::SilentUntilClientCloses) {
                char sink[512];
                for (;;) {
                    const ssize_t r = read(m_server_fd, sink, sizeof(sink));
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) break;
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_received.insert(m_received.end(), sink, sink + r);
                }
            }
            close(m_server_fd);
        });
    }
    ~ScriptedSocks5Peer() { Finish(); }
    ScriptedSocks5Peer(const ScriptedSocks5Peer&) = delete;
    ScriptedSocks5Peer& operator=(const ScriptedSocks5Peer&) = delete;

    const Sock& Client() const { return *m_client; }

    /** Closes the client end and waits for the peer; then the bytes the peer received. */
    std::vector<uint8_t> Finish()
    {
        m_client.reset();
        if (m_thread.joinable()) m_thread.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

private:
    std::unique_ptr<Sock> m_client;
    int m_server_fd{-1};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<uint8_t> m_received;
};

/** A listening socket of the test (blocking), closed on destruction. */
class TestListener
{
public:
    /** A TCP listener on the given numeric address and a free port. */
    static TestListener Tcp(const std::string& ip, int backlog = 16)
    {
        TestListener l;
        sockaddr_storage ss{};
        socklen_t len;
        if (ip.find(':') == std::string::npos) {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a->sin_addr), 1);
            len = sizeof(sockaddr_in);
        } else {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr), 1);
            len = sizeof(sockaddr_in6);
        }
        l.m_fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(l.m_fd, 0);
        EXPECT_EQ(bind(l.m_fd, reinterpret_cast<sockaddr*>(&ss), len), 0) << std::strerror(errno);
        EXPECT_EQ(listen(l.m_fd, backlog), 0);
        EXPECT_EQ(getsockname(l.m_fd, reinterpret_cast<sockaddr*>(&ss), &len), 0);
        l.m_port = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                 : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
        return l;
    }
    /** A Unix-socket listener at path. */
    static TestListener Unix(const std::string& path, int backlog = 16)
    {
        TestListener l;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof(addr.sun_path));
        path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
        l.m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(l.m_fd, 0);
        EXPECT_EQ(bind(l.m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
        EXPECT_EQ(listen(l.m_fd, backlog), 0);
        l.m_path = path;
        return l;
    }
    TestListener(TestListener&& o) noexcept : m_fd{o.m_fd}, m_port{o.m_port}, m_path{std::move(o.m_path)} { o.m_fd = -1; o.m_path.clear(); }
    ~TestListener() { Close(); }
    void Close()
    {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        if (!m_path.empty()) unlink(m_path.c_str());
        m_path.clear();
    }

    int Fd() const { return m_fd; }
    uint16_t Port() const { return m_port; }
    /** One accepted connection (blocking), or -1. */
    int AcceptOne() const { return accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }

private:
    TestListener() = default;
    int m_fd{-1};
    uint16_t m_port{0};
    std::string m_path;
};

/** A fresh temporary directory, removed with its files when the object goes. */
class TempDir
{
public:
    TempDir()
    {
        char tmpl[] = "/tmp/vk_proxy_XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        m_path = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

/** A SAM bridge as a script, on a Unix socket or on 127.0.0.1. Every connection gets a
 *  thread; each request line is recorded and handed to the responder, whose answer goes out
 *  as it is (add the line feed yourself): an empty answer is silence, nullopt closes. */
class ScriptedSamBridge
{
public:
    using Responder = std::function<std::optional<std::string>(size_t conn, const std::string& line)>;
    struct Request {
        size_t conn;
        std::string line;
    };

    /** Unix socket at path when it is given, else TCP on 127.0.0.1 and a free port. */
    ScriptedSamBridge(Responder responder, const std::string& unix_path = {})
        : m_responder{std::move(responder)},
          m_listener{unix_path.empty() ? TestListener::Tcp("127.0.0.1") : TestListener::Unix(unix_path)},
          m_proxy{unix_path.empty() ? Proxy{CService{TcpLoopback(), m_listener.Port()}} : Proxy{"unix:" + unix_path}}
    {
        m_accept_thread = std::thread([this] {
            for (;;) {
                const int fd = m_listener.AcceptOne();
                if (fd < 0) return;
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stopping) {
                    close(fd);
                    return;
                }
                const size_t index = m_fds.size();
                m_fds.push_back(fd);
                m_threads.emplace_back([this, fd, index] { Serve(fd, index); });
            }
        });
    }
    ~ScriptedSamBridge() { Stop(); }
    ScriptedSamBridge(const ScriptedSamBridge&) = delete;
    ScriptedSamBridge& operator=(const ScriptedSamBridge&) = delete;

    const Proxy& GetProxy() const { return m_proxy; }

    std::vector<Request> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> out;
        for (const auto& r : Requests()) out.push_back(r.line);
        return out;
    }
    size_t Connections() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_fds.size();
    }
    /** Whether the node has closed its end of a connection (read end-of-stream). */
    bool ClosedByClient(size_t conn) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_client_closed.size() > conn && m_client_closed[conn];
    }
    /** Ends one connection from the bridge's side. */
    void Hangup(size_t conn)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (conn < m_fds.size()) shutdown(m_fds[conn], SHUT_RDWR);
    }
    /** Sends bytes on a connection, outside any request. */
    void Push(size_t conn, const std::string& bytes)
    {
        int fd;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            fd = m_fds.at(conn);
        }
        WriteAll(fd, {bytes.begin(), bytes.end()});
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) return;
            m_stopping = true;
            for (int fd : m_fds) shutdown(fd, SHUT_RDWR);
        }
        shutdown(m_listener.Fd(), SHUT_RDWR);
        m_accept_thread.join();
        for (auto& t : m_threads) t.join();
        for (int fd : m_fds) close(fd);
        m_listener.Close();
    }

private:
    static CNetAddr TcpLoopback()
    {
        in_addr a{};
        a.s_addr = htonl(INADDR_LOOPBACK);
        return CNetAddr{a};
    }

    void Serve(int fd, size_t index)
    {
        std::string pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.push_back({index, line});
                }
                const auto answer = m_responder(index, line);
                if (!answer) {
                    shutdown(fd, SHUT_RDWR);
                    break;
                }
                WriteAll(fd, {answer->begin(), answer->end()});
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_client_closed.size() <= index) m_client_closed.resize(index + 1, false);
        m_client_closed[index] = true;
    }

    Responder m_responder;
    TestListener m_listener;
    Proxy m_proxy;
    mutable std::mutex m_mutex;
    bool m_stopping{false};
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
    std::vector<Request> m_requests;
    std::vector<bool> m_client_closed;
    std::thread m_accept_thread;
};

} // namespace net_test

#endif // VORLENT_TEST_NET_SCRIPTED_PROXIES_H
