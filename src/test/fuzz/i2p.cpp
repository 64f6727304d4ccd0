// The replies of an I2P SAM bridge: whatever lines the bridge sends, a session fails cleanly
// or reports addresses that are I2P addresses on port 0, and never reads past the bytes it
// was given.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <i2p.h>
#include <netaddress.h>
#include <netbase.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Everything the bridge says, shared by every socket the session opens: the control
// connection and each data connection read the next bytes in turn.
struct BridgeBytes {
    std::vector<uint8_t> data;
    // Index of the next unread byte. It never passes data.size(), which keeps the unsigned
    // subtraction in Recv from wrapping.
    size_t pos{0};
};

// Points at a local of the running harness call, so it is valid only from its assignment there
// until the session is gone; Recv and IsConnected dereference it unchecked.
BridgeBytes* g_i2p_bridge{nullptr};

class BridgeSock : public Sock
{
public:
    BridgeSock() : Sock{INVALID_SOCKET} {}

    ssize_t Send(const void*, size_t len, int) const override { return static_cast<ssize_t>(len); }

    // Hands out at most what is left: with 10 bytes held, pos 8 and len 4, it copies 2 and moves
    // pos to 10, and the next call returns 0.
    ssize_t Recv(void* buf, size_t len, int flags) const override
    {
        BridgeBytes& b = *g_i2p_bridge;
        const size_t n = std::min(len, b.data.size() - b.pos);
        if (n > 0) std::memcpy(buf, b.data.data() + b.pos, n);
        // A peek leaves pos alone, so the following read sees the same bytes again.
        if (!(flags & MSG_PEEK)) b.pos += n;
        return static_cast<ssize_t>(n); // 0 at the end: the bridge closed the connection
    }

    int Connect(const sockaddr*, socklen_t) const override { return 0; }
    int SetSockOpt(int, int, const void*, socklen_t) const override { return 0; }
    int GetSockOpt(int, int, void* opt_val, socklen_t* opt_len) const override
    {
        std::memset(opt_val, 0, *opt_len);
        return 0;
    }
    bool SetNonBlocking() const override { return true; }
    bool IsSelectable() const override { return true; }

    // Reports every requested event at once, so no timeout is ever waited out; exhausted data
    // shows as a 0 from Recv instead.
    bool Wait(std::chrono::milliseconds, Event requested, Event* occurred = nullptr) const override
    {
        if (occurred) *occurred = requested;
        return true;
    }

    bool IsConnected(std::string& errmsg) const override
    {
        if (g_i2p_bridge->pos < g_i2p_bridge->data.size()) return true;
        errmsg = "closed";
        return false;
    }
};

// Named after the process id, so that fuzz processes running side by side do not overwrite each
// other's key file.
fs::path g_i2p_key_dir;

void InitI2pFuzz()
{
    // Replaces the socket factory for the whole process, so sockets made through it read the input
    // and not the network.
    CreateSock = [](int, int, int) -> std::unique_ptr<Sock> { return std::make_unique<BridgeSock>(); };
    g_i2p_key_dir = fs::temp_directory_path() / ("vk-fuzz-i2p-" + std::to_string(getpid()));
    fs::create_directories(g_i2p_key_dir);
}

void AssertI2pPort0(const CService& addr)
{
    assert(addr.IsI2P());
    assert(addr.GetPort() == 0);
}

} // namespace

FUZZ_TARGET_INIT(i2p, InitI2pFuzz)
{
    FuzzSplitter in{buffer};
    const bool transient = in.Bool();
    // 0 connects to a peer, 1 only listens, 2 listens and then accepts.
    const uint8_t action = in.IntegralInRange<uint8_t>(0, 2);
    const bool key_file = in.Bool();
    const std::vector<uint8_t> stored_key = key_file ? in.Bytes(1024) : std::vector<uint8_t>{};
    const bool interrupted = in.IntegralInRange<uint8_t>(0, 15) == 0;
    // Takes all remaining bytes, so every other choice must be drawn before it.
    BridgeBytes bridge{in.RemainingBytes(), 0};
    g_i2p_bridge = &bridge;

    const fs::path key_path = g_i2p_key_dir / "i2p_private_key";
    std::error_code ec;
    // A key left by an earlier input would change how this one runs.
    fs::remove(key_path, ec);
    if (key_file) {
        FILE* f = fsbridge::fopen(key_path, "wb");
        assert(f);
        if (!stored_key.empty()) assert(fwrite(stored_key.data(), 1, stored_key.size(), f) == stored_key.size());
        fclose(f);
    }

    CThreadInterrupt interrupt;
    if (interrupted) interrupt();
    const Proxy bridge_addr{CService{in_addr{htonl(INADDR_LOOPBACK)}, 7656}};
    auto session = transient ? std::make_unique<i2p::sam::Session>(bridge_addr, &interrupt)
                             : std::make_unique<i2p::sam::Session>(key_path, bridge_addr, &interrupt);

    i2p::Connection conn;
    if (action == 0) {
        CNetAddr peer;
        assert(peer.SetSpecial("ukeu3k5oycgaauneqgtnvselmt4yemvoilkln7jpvamvfx7dnkdq.b32.i2p"));
        bool proxy_error{false};
        if (session->Connect(CService{peer, 0}, conn, proxy_error)) {
            assert(conn.sock);
            assert(conn.peer == CService(peer, 0));
            AssertI2pPort0(conn.me);
        }
    } else if (session->Listen(conn)) {
        assert(conn.sock);
        AssertI2pPort0(conn.me);
        if (action == 2 && session->Accept(conn)) AssertI2pPort0(conn.peer);
    }
    assert(bridge.pos <= bridge.data.size());

    // With no key file written above and any old one removed, a file found here came from the
    // session.
    if (!transient && !key_file && fs::exists(key_path)) {
        // A key the session generated is stored for its owner alone.
        struct stat st;
        assert(stat(key_path.c_str(), &st) == 0);
        // Mode 0600 masks to 0 and passes; 0640 leaves 0040 and fails.
        assert((st.st_mode & 0077) == 0);
    }
    // The session goes first, while the pointer is still set, in case closing it touches a socket.
    session.reset();
    g_i2p_bridge = nullptr;
}
