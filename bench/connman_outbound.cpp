// Outbound rows: opening connections to a loopback listener, and the scheduler's address
// selection over a large table, each as a ratio to its bare parts timed in the same run.
#include <addrman.h>
#include <chainparams.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <test/net/connman_test_util.h>
#include <tinyformat.h>
#include <util/chaintype.h>
#include <util/time.h>

#include "timing.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

namespace {

const int OPEN_COUNT{BenchSize(500, 10)};

class QuietMsgProc final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode*, std::atomic<bool>&) override { return false; }
    bool SendMessages(CNode*) override { return false; }
};

/** Distinct loopback destinations, so that none is refused as already connected. */
std::string LoopbackText(int i) { return strprintf("127.1.%d.%d", i / 200, i % 200 + 1); }

/** One listener per destination, all on one port, each bound to its own loopback address
 *  (a wildcard bind would also listen on every other interface). */
std::vector<int> ListenOnEachLoopback(uint16_t& port)
{
    // Two sockets per destination stay open at once; a 1,024-descriptor default is too few.
    rlimit nofile{};
    if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < static_cast<rlim_t>(4 * OPEN_COUNT)) {
        nofile.rlim_cur = std::min<rlim_t>(nofile.rlim_max, static_cast<rlim_t>(4 * OPEN_COUNT));
        setrlimit(RLIMIT_NOFILE, &nofile);
    }
    for (;;) {
        std::vector<int> fds;
        port = 0;
        for (int i = 0; i < OPEN_COUNT; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            inet_pton(AF_INET, LoopbackText(i).c_str(), &addr.sin_addr);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 4) != 0) {
                if (fd >= 0) close(fd);
                break;
            }
            if (port == 0) {
                socklen_t len = sizeof(addr);
                getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
                port = ntohs(addr.sin_port);
            }
            fds.push_back(fd);
        }
        if (fds.size() == static_cast<size_t>(OPEN_COUNT)) return fds;
        // The port was taken on one of the addresses: try another.
        for (int fd : fds) close(fd);
    }
}

void CloseAll(const std::vector<int>& fds)
{
    for (int fd : fds) close(fd);
}

/** The destinations' socket addresses, made outside the clock. */
std::vector<sockaddr_in> BareDestinations(uint16_t port)
{
    std::vector<sockaddr_in> out(OPEN_COUNT);
    for (int i = 0; i < OPEN_COUNT; ++i) {
        out[i].sin_family = AF_INET;
        out[i].sin_port = htons(port);
        inet_pton(AF_INET, LoopbackText(i).c_str(), &out[i].sin_addr);
    }
    return out;
}

/**
 * The reference: non-blocking connects, each waited for and checked, the sockets kept open
 * and returned for closing outside the clock. It is the floor of opening connections, which
 * have to make, connect and check every socket too, and besides build and register a peer
 * for each.
 */
std::vector<int> BareConnects(const std::vector<sockaddr_in>& destinations)
{
    std::vector<int> fds;
    for (const sockaddr_in& dst : destinations) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof(dst));
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 5000);
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        benchmark::DoNotOptimize(err);
        fds.push_back(fd);
    }
    return fds;
}

void OpenConnection(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    QuietMsgProc msgproc;
    NetGroupManager netgroup{std::vector<bool>{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    CConnman connman{1, 2, addrman, netgroup, Params()};
    CConnman::Options options;
    options.max_auto_connections = 125;
    options.msgproc = &msgproc;
    options.auto_outbound = false;
    connman.ApplyOptions(options);
    std::vector<CAddress> targets;
    uint16_t port = 0;
    const auto open_all = [&] {
        for (const CAddress& target : targets) {
            connman.OpenNetworkConnection(target, false, CSemaphoreGrant{}, nullptr, ConnectionType::MANUAL, false);
        }
    };
    std::vector<double> ratios;
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<int> listeners = ListenOnEachLoopback(port);
        targets.clear();
        for (int i = 0; i < OPEN_COUNT; ++i) targets.emplace_back(LookupNumeric(LoopbackText(i), port), NODE_NONE);
        const std::vector<sockaddr_in> destinations{BareDestinations(port)};
        const double bare_start = ThreadSeconds();
        const std::vector<int> bare_fds{BareConnects(destinations)};
        const double bare = ThreadSeconds() - bare_start;
        CloseAll(bare_fds);
        CloseAll(listeners);
        listeners = ListenOnEachLoopback(port);
        targets.clear();
        for (int i = 0; i < OPEN_COUNT; ++i) targets.emplace_back(LookupNumeric(LoopbackText(i), port), NODE_NONE);
        state.ResumeTiming();
        const double start = ThreadSeconds();
        open_all();
        const double opened = ThreadSeconds() - start;
        state.PauseTiming();
        if (connman.GetNodeCount(ConnectionDirection::Both) != static_cast<size_t>(OPEN_COUNT)) state.SkipWithError("not every connection opened");
        connman.StopNodes();
        CloseAll(listeners);
        ratios.push_back(opened / bare);
        state.ResumeTiming();
    }
    state.counters["x_bare_connects"] = MedianRatio(ratios);
}

void OutboundSelection(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    QuietMsgProc msgproc;
    NetGroupManager netgroup{std::vector<bool>{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    // 20,000 addresses in 1,000 groups, each group from a source group of its own.
    for (int g = 0; g < 1000; ++g) {
        std::vector<CAddress> batch;
        for (int h = 0; h < 20; ++h) {
            CAddress addr{LookupNumeric(strprintf("11.%d.%d.%d", g / 250 + 1, g % 250, h + 1), 8343), ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
            addr.nTime = NodeSeconds{GetTime<std::chrono::seconds>() - std::chrono::hours{1}};
            batch.push_back(addr);
        }
        addrman.Add(batch, LookupNumeric(strprintf("12.%d.%d.1", g / 250 + 1, g % 250)));
    }
    CConnman connman{1, 2, addrman, netgroup, Params()};
    CConnman::Options options;
    options.max_auto_connections = 125;
    options.msgproc = &msgproc;
    connman.ApplyOptions(options);
    // Ten outbound peers' groups.
    std::set<std::vector<unsigned char>> groups;
    for (int g = 0; g < 10; ++g) groups.insert(netgroup.GetGroup(LookupNumeric(strprintf("11.1.%d.1", g), 8343)));
    std::vector<double> ratios;
    for (auto _ : state) {
        int calls = 0;
        const double start = ThreadSeconds();
        for (int cycle = 0; cycle < BenchSize(1000, 10); ++cycle) {
            int examined = 0;
            benchmark::DoNotOptimize(ConnmanHooks::Step<ConnmanLoop::Select>(connman, groups, examined));
            calls += examined;
        }
        const double selecting = ThreadSeconds() - start;
        state.PauseTiming();
        // The floor of the selection: one address-manager draw per address it examined, the
        // draws it cannot skip; it also checks each against the groups and its other rules.
        const double bare_start = ThreadSeconds();
        for (int i = 0; i < calls; ++i) benchmark::DoNotOptimize(addrman.Select());
        const double bare = ThreadSeconds() - bare_start;
        ratios.push_back(selecting / bare);
        state.counters["select_calls"] = calls;
        state.ResumeTiming();
    }
    state.counters["x_bare_select"] = MedianRatio(ratios);
}

} // namespace

BENCHMARK(OpenConnection)->Name("Net/OpenConnection")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
BENCHMARK(OutboundSelection)->Name("Net/OutboundSelection")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
