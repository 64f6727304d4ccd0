// The onion service controller against a real tor, offline (DisableNetwork), in a namespace
// child with only lo: every authentication method, publication with a stable key, the
// return after tor restarts, and the hold tor keeps on a published key.

#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <net.h>
#include <netbase.h>
#include <test/net/daemon_process.h>
#include <test/net/netns_child.h>
#include <test/net/scripted_proxies.h>
#include <test/net/torcontrol_test_util.h>
#include <test/util/log_capture.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <event2/event.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using net_test::DaemonProcess;
using net_test::LinesEndingWith;

const std::string TOR_BINARY{"/usr/sbin/tor"};

/** tor's hash of a control password, by tor itself. */
std::string TorHashedPassword(const std::string& dir, const std::string& password)
{
    // The hasher's output goes to a file in the test's directory, which is read only after the
    // wait below. The wait is bounded: if the process is still running after 2000 pauses, whatever
    // the file holds by then is parsed.
    const std::string out_path = dir + "/hash.out";
    DaemonProcess hasher{{TOR_BINARY, "--quiet", "--hash-password", password}, out_path};
    for (int i = 0; i < 2000 && !hasher.Exited(); ++i) DaemonProcess::PollPause();
    std::ifstream in{out_path};
    std::string line, hash;
    while (std::getline(in, line)) {
        // Lines without the "16:" prefix are passed over, so other output of tor does no harm, and
        // the last line that has it wins. With no such line the result is empty, which
        // TorPasswordAndNullChecks reports as a failure.
        if (line.rfind("16:", 0) == 0) hash = line;
    }
    return hash;
}

/** A tor with its own data directory and control port on 127.0.0.1, offline. */
class OfflineTor
{
public:
    // auth_lines goes into the torrc as it stands, directly before the Log line, so each option in
    // it must end with a newline. An empty string is fine and leaves tor without an authentication
    // method.
    OfflineTor(const std::string& dir, uint16_t control_port, const std::string& auth_lines)
        : m_dir{dir}, m_port{control_port}, m_auth{auth_lines}
    {
        Start();
    }
    // Also serves for a restart: port, data directory and authentication lines are members, so a
    // second call writes the same torrc again. Call Stop() first, because the new process object
    // is built before the assignment lets go of the old one, and both would want the same port.
    void Start()
    {
        {
            // The inner block closes the stream, so the whole torrc is on disk before tor is
            // started to read it.
            std::ofstream torrc{m_dir + "/torrc"};
            torrc << "DataDirectory " << m_dir << "/data\n"
                  << "DisableNetwork 1\n"
                  << "SocksPort 0\n"
                  << "ControlPort 127.0.0.1:" << m_port << "\n"
                  << m_auth << "Log notice stdout\n";
        }
        // An empty defaults file keeps settings of the system's own tor installation out of the
        // test.
        m_process = std::make_unique<DaemonProcess>(std::vector<std::string>{TOR_BINARY, "--defaults-torrc", "/dev/null", "-f", m_dir + "/torrc"},
                                                    m_dir + "/tor.log");
        m_up = net_test::PollTcpPort(m_port, 2000, m_process.get());
    }
    void Stop() { m_process.reset(); }
    bool Up() const { return m_up; }
    //! Why it is not up: how it ended and its log's last lines.
    std::string NotUp(const std::string& what = "tor") { return m_process ? m_process->NotUp(what) : what + " was not started\n"; }
    std::string Target() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string DataDir() const { return m_dir + "/data"; }

private:
    std::string m_dir;
    uint16_t m_port;
    std::string m_auth;
    std::unique_ptr<DaemonProcess> m_process;
    // The outcome of the last Start(). Stop() does not touch it, so Up() means something only
    // right after a start.
    bool m_up{false};
};

/** A plain blocking control-port client of the test: one command, one reply's last line. */
class RawControlClient
{
public:
    // A failed connect is not reported here. It leaves m_fd at -1, and each later Send() then
    // answers "no connection".
    explicit RawControlClient(uint16_t port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~RawControlClient()
    {
        if (m_fd >= 0) close(m_fd);
    }
    // The destructor closes the descriptor, so a copy would lead to a second close of the same
    // number.
    RawControlClient(const RawControlClient&) = delete;
    RawControlClient& operator=(const RawControlClient&) = delete;

    // Sends the command and blocks until a reply's last line has come in. Failures come back as
    // plain text ("no connection", "write failed", "closed") in place of a reply. None of these
    // begins with a status code, so a caller that checks for "250" simply sees no success.
    std::string Send(const std::string& command)
    {
        if (m_fd < 0) return "no connection";
        const std::string line = command + "\r\n";
        if (!net_test::WriteAll(m_fd, {line.begin(), line.end()})) return "write failed";
        for (;;) {
            size_t nl;
            while ((nl = m_pending.find('\n')) != std::string::npos) {
                std::string reply_line = m_pending.substr(0, nl);
                // Only the line just taken is removed. Bytes that arrived after it stay in
                // m_pending, where a later read or the next Send() finds them.
                m_pending.erase(0, nl + 1);
                if (!reply_line.empty() && reply_line.back() == '\r') reply_line.pop_back();
                // A space after the three-digit code marks the last line of a reply: "250 OK" is
                // returned, while "250-AUTH METHODS=NULL" has '-' at index 3 and is skipped.
                if (reply_line.size() >= 4 && reply_line[3] == ' ') return reply_line;
            }
            char buf[4096];
            const ssize_t n = read(m_fd, buf, sizeof(buf));
            if (n <= 0) return "closed";
            m_pending.append(buf, size_t(n));
        }
    }

private:
    int m_fd{-1};
    std::string m_pending;
};

/** Options and data directory of the node in the child. */
struct TorTestNode {
    // Works on the global arguments and keeps nothing in the object, so the settings outlive it
    // until the next node overwrites them. The path cache has to be cleared after -datadir
    // changes, or KeyFile() could still point into the directory of an earlier node.
    explicit TorTestNode(const std::string& datadir)
    {
        SelectParams(ChainType::MAIN);
        gArgs.ForceSetArg("-datadir", datadir);
        gArgs.ClearPathCache();
        gArgs.ForceSetArg("-torpassword", "");
        gArgs.ForceSetArg("-onion", "");
    }
    static std::string KeyFile() { return fs::PathToString(gArgs.GetDataDir(true) / "onion_v3_private_key"); }
};

std::string TorYesNo(bool b) { return b ? "yes" : "no"; }

// The returned text is the whole result the test compares. An early return with a reason therefore
// fails the comparison and shows where it stopped.
std::string TorCookieAndRestartChecks()
{
    std::ostringstream out;
    net_test::TempDir dir;
    net_test::DebugCategories debug{"tor"};
    const std::string node_dir = dir.Path() + "/node";
    fs::create_directories(fs::PathFromString(node_dir));
    TorTestNode node{node_dir};
    OfflineTor tor{dir.Path(), net_test::FreeLoopbackPort(), "CookieAuthentication 1\n"};
    if (!tor.Up()) return tor.NotUp();

    // Captures from before the controller exists until the end, so the counts below are totals
    // over both connections to tor.
    LogCapture log;
    event_base* base = event_base_new();
    std::string first_id;
    std::string first_key;
    {
        // The controller's events belong to base, so this block ends its life before
        // event_base_free().
        TorController controller{base, tor.Target(), DefaultOnionServiceTarget(18454)};
        const auto published = [&] { return controller.AdvertisedService().IsValid(); };
        if (!net_test::RunEventsUntil(base, published)) return "not published\n";
        first_id = controller.ServiceId();
        // The condition is checked between passes of the loop on this same thread, so the handler
        // that published has returned by now. The key file needs no polling here, unlike in
        // TorThreadAndCollisionChecks, where the controller has its own thread.
        first_key = ReadBinaryFile(fs::PathFromString(TorTestNode::KeyFile())).second;
        struct stat st{};
        // st starts zeroed, so a missing key file shows up as mode 0 instead of 600.
        stat(TorTestNode::KeyFile().c_str(), &st);
        Proxy proxy;
        GetProxy(NET_ONION, proxy);
        out << "safecookie=" << LinesEndingWith(log, "[tor] Using SAFECOOKIE authentication, reading cookie authentication from " + tor.DataDir() + "/control_auth_cookie\n").size()
            << " challenge=" << LinesEndingWith(log, "[tor] SAFECOOKIE authentication challenge successful\n").size()
            << " authenticated=" << LinesEndingWith(log, "[tor] Authentication successful\n").size() << "\n"
            << "id length=" << first_id.size() << " key type=" << first_key.substr(0, 11) << " key mode=" << std::oct << (st.st_mode & 0777) << std::dec
            << " score=" << [&] {
                   // The lock covers both the lookup and the read of the score. An address that is
                   // not in the map gives -1.
                   const std::lock_guard lock{g_maplocalhost_mutex};
                   const auto it = mapLocalHost.find(controller.AdvertisedService());
                   return it == mapLocalHost.end() ? -1 : it->second.score;
               }()
            << "\n"
            << "no listeners=" << LinesEndingWith(log, "tor: Get SOCKS port command returned nothing\n").size()
            << " proxy=" << proxy.proxy.ToStringAddrPort() << "\n";

        // tor goes away and comes back on the same port and data directory, with a new cookie.
        const std::string old_cookie = ReadBinaryFile(fs::PathFromString(tor.DataDir() + "/control_auth_cookie")).second;
        tor.Stop();
        // True while the reconnect timer is waiting, which is how the test learns that the
        // controller noticed the lost connection.
        const auto armed = [&] { return event_pending(controller.ReconnectEvent(), EV_TIMEOUT, nullptr) != 0; };
        if (!net_test::RunEventsUntil(base, armed)) return "no reconnect armed\n";
        // Withdrawal has two sides: the controller no longer holds a service, and the node no
        // longer lists the onion address among its own. Both must hold for a yes.
        out << "withdrawn=" << TorYesNo(!published() && !IsKnownLocalAddress(LookupNumeric(first_id + ".onion", Params().GetDefaultPort()))) << "\n";
        tor.Start();
        if (!tor.Up()) return tor.NotUp("tor, started again,");
        // Each attempt that finds tor not yet taking the controller arms the next one.
        for (int attempt = 0; attempt < 50 && !published(); ++attempt) {
            if (armed()) {
                // Runs the reconnect callback now instead of waiting out a delay that grows by
                // half each time (1 s, 1.5 s, 2.25 s).
                event_active(controller.ReconnectEvent(), EV_TIMEOUT, 1);
                event_base_loop(base, EVLOOP_NONBLOCK);
            }
            net_test::RunEventsUntil(base, [&] { return published() || armed(); });
        }
        // Authenticated by SAFECOOKIE again, so with the cookie tor wrote on its return.
        const std::string new_cookie = ReadBinaryFile(fs::PathFromString(tor.DataDir() + "/control_auth_cookie")).second;
        // The count is 2 because the log still holds the first connection's line. A next wait of 1
        // shows that the grown delay went back to its start once tor accepted the controller.
        out << "safecookie again=" << LinesEndingWith(log, "[tor] SAFECOOKIE authentication challenge successful\n").size()
            << " new cookie=" << TorYesNo(new_cookie.size() == 32 && new_cookie != old_cookie) << " republished=" << TorYesNo(published())
            << " same id=" << TorYesNo(controller.ServiceId() == first_id)
            << " same key file=" << TorYesNo(ReadBinaryFile(fs::PathFromString(TorTestNode::KeyFile())).second == first_key)
            << " next wait=" << controller.ReconnectDelay() << "\n";
    }
    event_base_free(base);
    return out.str();
}

TEST(TorControlRealTor, SafeCookieRestartAndStableKey)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    if (!net_test::HaveExecutable(TOR_BINARY)) GTEST_SKIP() << "tor is not installed (contrib/install-deps.sh)";
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", TorCookieAndRestartChecks);
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text,
              "safecookie=1 challenge=1 authenticated=1\n"
              "id length=56 key type=ED25519-V3: key mode=600 score=4\n"
              "no listeners=1 proxy=127.0.0.1:9050\n"
              "withdrawn=yes\n"
              "safecookie again=2 new cookie=yes republished=yes same id=yes same key file=yes next wait=1\n");
}

/** Publishes once with the given password against a tor that has auth_lines; the outcome. */
std::string TorAuthenticateOnce(const std::string& dir, const std::string& auth_lines, const std::string& password)
{
    const std::string node_dir = dir + "/node";
    fs::create_directories(fs::PathFromString(node_dir));
    TorTestNode node{node_dir};
    // Must follow the construction of node, which blanks the password.
    gArgs.ForceSetArg("-torpassword", password);
    OfflineTor tor{dir, net_test::FreeLoopbackPort(), auth_lines};
    if (!tor.Up()) return tor.NotUp();
    LogCapture log;
    event_base* base = event_base_new();
    std::string outcome;
    {
        TorController controller{base, tor.Target(), DefaultOnionServiceTarget(18454)};
        // Ends on publication, on a refusal or when no method fits. The last case, like a run into
        // the time guard, is reported as "nothing".
        net_test::RunEventsUntil(base, [&] {
            return controller.AdvertisedService().IsValid() || !log.Matching("tor: Authentication failed").empty() ||
                   !log.Matching("tor: No supported").empty();
        });
        if (controller.AdvertisedService().IsValid()) {
            outcome = "published";
        } else if (!LinesEndingWith(log, "tor: Authentication failed\n").empty()) {
            outcome = "tor: Authentication failed";
        } else {
            outcome = "nothing";
        }
        if (!LinesEndingWith(log, "[tor] Using HASHEDPASSWORD authentication\n").empty()) outcome += " by password";
        if (!LinesEndingWith(log, "[tor] Using NULL authentication\n").empty()) outcome += " by NULL";
        // An empty password is left out because every line contains the empty string.
        if (!password.empty() && net_test::AnyLineContains(log, password)) outcome += ", password logged";
    }
    event_base_free(base);
    return outcome;
}

std::string TorPasswordAndNullChecks()
{
    std::ostringstream out;
    net_test::DebugCategories debug{"tor"};
    struct Row {
        std::string hashed_for; // empty: no authentication at all
        std::string password;
    };
    // The rows are a password with a backslash and a quote, one ending in a backslash, which
    // unescaped would swallow the closing quote, one wrong in its last character only, and none at
    // all.
    for (const Row& row : {Row{"a\\b\"c", "a\\b\"c"}, Row{"x\\", "x\\"}, Row{"a\\b\"c", "a\\b\"d"}, Row{"", ""}}) {
        // A fresh directory for each row keeps one row's onion key and tor data from reaching the
        // next.
        net_test::TempDir dir;
        std::string auth;
        if (!row.hashed_for.empty()) {
            const std::string hash = TorHashedPassword(dir.Path(), row.hashed_for);
            if (hash.empty()) return "tor made no password hash\n";
            auth = "HashedControlPassword " + hash + "\n";
        }
        out << "[" << row.password << "] " << TorAuthenticateOnce(dir.Path(), auth, row.password) << "\n";
    }
    return out.str();
}

TEST(TorControlRealTor, HashedPasswordsWithBackslashesAndNull)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    if (!net_test::HaveExecutable(TOR_BINARY)) GTEST_SKIP() << "tor is not installed (contrib/install-deps.sh)";
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", TorPasswordAndNullChecks);
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text,
              "[a\\b\"c] published by password\n"
              "[x\\] published by password\n"
              "[a\\b\"d] tor: Authentication failed by password\n"
              "[] published by NULL\n");
}

std::string TorThreadAndCollisionChecks()
{
    std::ostringstream out;
    net_test::TempDir dir;
    const std::string node_dir = dir.Path() + "/node";
    fs::create_directories(fs::PathFromString(node_dir));
    TorTestNode node{node_dir};
    const std::string hash = TorHashedPassword(dir.Path(), "pw");
    const uint16_t port = net_test::FreeLoopbackPort();
    OfflineTor tor{dir.Path(), port, "HashedControlPassword " + hash + "\n"};
    if (!tor.Up()) return tor.NotUp();
    // Both arguments have to be set before StartTorControl(), since the controller is given only
    // the service target as a parameter.
    gArgs.ForceSetArg("-torpassword", "pw");
    gArgs.ForceSetArg("-torcontrol", tor.Target());
    LogCapture log;
    StartTorControl(DefaultOnionServiceTarget(18454));
    // The controller runs on its own thread here, so progress is read from the log. Running out of
    // pauses is not an error yet; the key file check that follows reports it.
    for (int i = 0; i < 2000 && log.Matching("Got tor service ID").empty(); ++i) DaemonProcess::PollPause();
    // The key file is written right after that line.
    if (!net_test::PollPath(TorTestNode::KeyFile(), 2000)) return "no key file\n";
    const std::string key = ReadBinaryFile(fs::PathFromString(TorTestNode::KeyFile())).second;
    // The key file's content, type prefix included, is already in the form ADD_ONION takes. The
    // port mapping only completes the command, as nothing connects to it.
    const std::string add = "ADD_ONION " + key + " Port=1,127.0.0.1:1";
    {
        RawControlClient other{port};
        out << "auth: " << other.Send("AUTHENTICATE \"pw\"") << "\n";
        out << "while running: " << other.Send(add) << "\n";
    }
    InterruptTorControl();
    StopTorControl();
    // tor lets go of the key shortly after its holder's connection ends.
    std::string after = "never freed";
    // Each try uses a new connection and authenticates again. A refusal is expected for a while,
    // and only a reply starting with 250 ends the loop early; after 600 tries the text stays
    // "never freed".
    for (int i = 0; i < 600; ++i) {
        RawControlClient other{port};
        other.Send("AUTHENTICATE \"pw\"");
        const std::string reply = other.Send(add);
        if (reply.rfind("250", 0) == 0) {
            after = "250";
            break;
        }
        DaemonProcess::PollPause();
    }
    out << "after stop: " << after << "\n";
    gArgs.ForceSetArg("-torcontrol", DEFAULT_TOR_CONTROL);
    return out.str();
}

TEST(TorControlRealTor, ThreadPublishesAndTorHoldsTheKeyUntilStop)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    if (!net_test::HaveExecutable(TOR_BINARY)) GTEST_SKIP() << "tor is not installed (contrib/install-deps.sh)";
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", TorThreadAndCollisionChecks);
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text,
              "auth: 250 OK\n"
              "while running: 550 Onion address collision\n"
              "after stop: 250\n");
}

} // namespace
