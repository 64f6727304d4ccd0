// Connection manager cases that change the process: descriptor limits and any-address binds,
// each in a forked child with its own network namespace.
#include <common/args.h>
#include <net.h>
#include <netbase.h>
#include <node/eviction.h>
#include <random.h>
#include <test/net/connman_test_util.h>
#include <test/net/netns_child.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using connman_test::RawClient;
using connman_test::V1Frame;

// Each case passes a lambda to RunInNamespaceChild. The lambda stops at the first step that goes
// wrong and returns a text for it; otherwise it returns the text the parent expects. Inside, Reset
// gives a fresh manager, a socket is bound, and Cycle and CycleUntil then move the manager step by
// step. The two descriptor cases share ServeAll for the ping and pong exchange. The eviction case
// fills the inbound slots and compares the peer the manager marks with the answer of a direct call
// to SelectNodeToEvict.
size_t OpenDescriptors()
{
    size_t n = 0;
    // Walking the directory opens one more descriptor, which the walk then lists too: with four
    // descriptors open it sees five entries and the function gives 4.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator{"/proc/self/fd"}) ++n;
    return n - 1; // the iterator's own
}

// Moves only the soft limit and caps it at the hard one, since setrlimit refuses a soft limit
// above it. A request for 2048 under a hard limit of 1024 therefore gives 1024. Descriptors that
// are already open stay open.
void SetSoftDescriptorLimit(rlim_t soft)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
}

class ConnmanChild : public connman_test::ConnmanFixture
{
public:
    /** Each client sends a ping; every one must be admitted and get its pong. */
    std::string ServeAll(std::vector<std::unique_ptr<RawClient>>& clients)
    {
        // The callers have already sent the pings, so this only waits. An empty string means
        // success, and any other text names the step that stalled and how far it got.
        if (!CycleUntil([&] { return NodeCount() == clients.size(); }, 1000)) return strprintf("admitted %u", NodeCount());
        // The count must match exactly, so the recorder has to be fresh and each client may have
        // sent just one message.
        if (!CycleUntil([&] {
                ProcessAll();
                return m_msgproc->Received().size() == clients.size();
            }, 1000)) {
            return strprintf("received %u", m_msgproc->Received().size());
        }
        // The pong carries the payload of the ping, so the whole frame can be built up front and
        // compared byte for byte.
        const std::string pong = V1Frame("pong", "hi");
        for (auto& c : clients) {
            if (c->Read(pong.size()) != pong) return "a client got no pong";
        }
        return {};
    }
};

// Takes every free descriptor while connections wait in the backlog, so that accept fails with
// EMFILE. It then frees them and expects the same connections to be served and no descriptor to be
// left over.
TEST_F(ConnmanChild, AcceptingUnderDescriptorExhaustion)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        Reset();
        const uint16_t port = Listen();
        // One pass while descriptors are free: the sanitizer's first type check of the listening
        // socket reads its memory through a pipe, which would find none later.
        Cycle();
        // The baseline is taken after the first pass, so whatever that pass opens for good is part
        // of it and does not count as a leak at the end.
        const size_t start = OpenDescriptors();
        // The 100 extra descriptors cover 50 client sockets and the 50 that accept returns for
        // them, since both ends live in this process.
        SetSoftDescriptorLimit(start + 100);
        // 50 connections wait in the backlog, each with a ping.
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 50; ++i) {
            clients.push_back(std::make_unique<RawClient>(strprintf("127.0.3.%d", i + 1), port));
            clients.back()->Send(V1Frame("ping", "hi"));
        }
        // After the clients about 50 descriptors remain. Opening until the first failure uses them
        // up without having to know the exact number.
        std::vector<int> filler;
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) filler.push_back(fd);
        {
            LogCapture log;
            // One rest of the listening socket and one more try.
            for (int i = 0; i < 12; ++i) Cycle();
            // Twelve passes may leave only one line. A manager that tried to accept on every pass
            // would fill the log for as long as descriptors are short.
            const size_t lines = log.Matching("socket error accept failed: Too many open files").size();
            if (lines != 1) return strprintf("%u accept failure lines", lines);
            if (NodeCount() != 0) return "admitted without a descriptor";
        }
        // This has to come before ServeAll, because each admission needs a descriptor that the
        // filler still holds.
        for (int fd : filler) close(fd);
        if (std::string error = ServeAll(clients); !error.empty()) return error;
        clients.clear();
        // Both conditions are awaited: the peers must have left the list, and the message
        // processor must have been told about all 50.
        if (!CycleUntil([&] { return NodeCount() == 0 && m_msgproc->Finalized().size() == 50; }, 1000)) return "peers left";
        const size_t end = OpenDescriptors();
        if (end != start) return strprintf("descriptors %u at start, %u at the end", start, end);
        return "ok";
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "ok");
}

// A descriptor of 1024 or more does not fit into the fd_set of select(), so this case holds only
// if the manager waits on sockets in another way.
TEST_F(ConnmanChild, DescriptorsAbove1024AreServed)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        Reset();
        const uint16_t port = Listen();
        SetSoftDescriptorLimit(2048);
        std::vector<int> filler;
        // Every descriptor below 1,024 (and a few more) taken.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;) {
            filler.push_back(fd);
            // Stopping at 1100 leaves the range up to 2048 for the client, the accepted socket and
            // the outbound one. Without the break the loop would use up the limit.
            if (fd >= 1100) break;
        }
        std::vector<std::unique_ptr<RawClient>> clients;
        clients.push_back(std::make_unique<RawClient>("127.0.0.2", port));
        // Checks the premise of the case. New descriptors take the lowest free number, so one
        // below 1024 would mean that the filler had left a gap.
        if (clients.back()->fd() < 1024) return "the client's descriptor is low";
        clients.back()->Send(V1Frame("ping", "hi"));
        if (std::string error = ServeAll(clients); !error.empty()) return error;
        // The filler is still open here, so the outbound socket gets a high number as well.
        const auto sock = ConnectDirectly(CService{LookupHost("127.0.0.1", false).value(), port}, false);
        if (!sock) return "ConnectDirectly failed above 1024";
        for (int fd : filler) close(fd);
        return "ok";
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "ok");
}

TEST_F(ConnmanChild, AnyAddressesShareOnePort)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        Reset();
        // The options carry no port for bind_any, so the port comes from this argument. The change
        // stays in the child.
        gArgs.ForceSetArg("-port", "18555");
        auto options = MakeOptions(125);
        options.bind_any = true;
        if (!ConnmanHooks::InitBinds(*m_connman, options)) return "binding failed";
        if (connman_test::ListenSocketCount(*m_connman) != 2) return "not two listening sockets";
        if (connman_test::ListenPort(*m_connman, 0) != 18555 || connman_test::ListenPort(*m_connman, 1) != 18555) {
            return "not both on the port";
        }
        RawClient client{"127.0.0.2", 18555};
        if (!CycleUntil([&] { return NodeCount() == 1; })) return "nothing accepted on 0.0.0.0";
        // The port is taken now: a second "0.0.0.0" bind fails with the known text.
        bilingual_str error;
        // A zeroed in_addr is 0.0.0.0. The sockets from InitBinds are still open, which makes the
        // second bind fail.
        in_addr any4{};
        if (ConnmanHooks::BindListenPort(*m_connman, CService{any4, 18555}, error)) return "bound twice";
        // Here the error text is the expected result, so the parent compares it in place of "ok".
        return error.original;
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "Unable to bind to 0.0.0.0:18555 on this computer. Vorlent-Kiv Zuve is probably already running.");
}

} // namespace

namespace {

/** A client from source to dest:port, or -1. */
int ConnectFrom(const std::string& source, const std::string& dest, uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    inet_pton(AF_INET, dest.c_str(), &dst.sin_addr);
    // Binding before connecting fixes the source address, and the source port of zero lets the
    // kernel choose one. The connect returns once the kernel has completed the handshake, which
    // can be before the manager accepts, so callers still have to cycle. The caller owns the
    // returned descriptor.
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof(src)) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ConnmanChild, FullHouseEvictsTheChosenPeer)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", [&]() -> std::string {
        if (std::string error = net_test::MakeElevenLocal(); !error.empty()) return error;
        Reset();
        auto options = MakeOptions(125);
        options.peer_timeout = 100'000; // no inactivity checks while the mock clock moves on
        m_connman->ApplyOptions(options);
        // Of 125 connections 11 are kept back, which leaves 114. The loop below relies on this
        // number to fill the house exactly, with no eviction before the newcomer arrives.
        if (m_connman->GetMaxInboundPeers() != 114) return "not 114 inbound slots";
        in_addr listen_addr{};
        inet_pton(AF_INET, "11.0.0.1", &listen_addr);
        if (!ConnmanHooks::Bind(*m_connman, CService{listen_addr, 0}, CConnman::BIND_NONE)) return "bind failed";
        const uint16_t port = connman_test::ListenPort(*m_connman);
        const int64_t t0 = 1'700'000'000;
        // The fixed seed gives the same facts in each run, so a mismatch can be reproduced.
        FastRandomContext rng{/*fDeterministic=*/true};
        std::vector<int> clients;
        std::vector<NodeEvictionCandidate> facts;
        for (int i = 0; i < 114; ++i) {
            SetMockTime(t0 + i); // distinct connection times
            // Sixteen network groups of seven or eight peers each.
            const int fd = ConnectFrom(strprintf("11.%d.%d.2", i % 16 + 1, i / 16), "11.0.0.1", port);
            if (fd < 0) return "connect failed";
            clients.push_back(fd);
            // Peers are admitted one at a time, so that the last node in the list is the one just
            // connected.
            if (!CycleUntil([&] { return NodeCount() == size_t(i + 1); })) return "not admitted";
            CNode* node = connman_test::Nodes(*m_connman).back();
            // What message processing would have recorded, drawn per peer.
            NodeEvictionCandidate c{node->GetId(), node->m_connected.count(), int64_t(1000 + rng.RandomRange(1'000'000)),
                                    rng.RandomBool() ? 0 : int64_t(t0 + rng.RandomRange(100)),
                                    rng.RandomBool() ? 0 : int64_t(t0 + rng.RandomRange(100)), rng.RandomBool(),
                                    rng.RandomBool(), rng.RandomRange(4) == 0,
                                    m_connman->CalculateKeyedNetGroup(node->m_addr), false, false, NET_IPV4, false,
                                    ConnectionType::INBOUND};
            // The manager judges its nodes by these fields, so they must equal the values in c.
            // Otherwise the two choices would rest on different facts.
            node->m_min_ping_time = std::chrono::microseconds{c.min_ping_time};
            node->m_last_block_time = std::chrono::seconds{c.last_block_time};
            node->m_last_tx_time = std::chrono::seconds{c.last_tx_time};
            node->m_has_desirable_services = c.has_desirable_services;
            node->m_relays_txs = c.relays_txs;
            node->m_bloom_filter_loaded = c.bloom_filter_loaded;
            facts.push_back(c);
        }
        // The choice over the facts as recorded here, in the order the peers arrived.
        const std::optional<NodeId> expected = SelectNodeToEvict(std::vector<NodeEvictionCandidate>{facts});
        if (!expected) return "nobody to evict";
        SetMockTime(t0 + 200);
        // The source lies outside the sixteen groups, 11.1 to 11.16, that fill the slots.
        clients.push_back(ConnectFrom("11.200.0.2", "11.0.0.1", port));
        if (!CycleUntil([&] { return m_msgproc->Initialized().size() == 115; })) return "the newcomer was not admitted";
        std::vector<NodeId> marked;
        // The victim is only marked at this point, so it can still be found in the list by its
        // flag.
        for (CNode* node : connman_test::Nodes(*m_connman)) {
            if (node->m_disconnect_requested) marked.push_back(node->GetId());
        }
        SetMockTime(0);
        for (int fd : clients) close(fd);
        if (marked.size() != 1) return strprintf("%u marked", marked.size());
        return marked[0] == *expected ? "ok" : strprintf("evicted %d, chosen %d", marked[0], *expected);
    });
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text, "ok");
}

} // namespace
