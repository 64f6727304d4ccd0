// getrawaddrman over test-mode tables of 1,000 and 10,000 entries, and getpeerinfo over 10 and
// 100 raw v1 peers that sent traffic, through the table: the time per entry and per peer of the
// larger size as a ratio to the smaller one's, timed in the same run.
#include "timing.h"

#include <addrman.h>
#include <net.h>
#include <netaddress.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <test/init/rpc_peer_side.h>
#include <test/init/rpc_test_node.h>
#include <test/net/peerman_test_util.h>
#include <univalue/univalue.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {
using peerman_test::VersionFields;
using peerman_test::WirePeer;
using rpc_test::PeerSide;
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;

RpcNodeOptions AsANodeRuns()
{
    // As a node runs: its answers are not checked against their documentation.
    RpcNodeOptions options{RpcNodeOptions::Genesis(/*with_pool=*/true)};
    options.args = {{"-rpcdoccheck", "0"}};
    return options;
}

/**
 * Keeps freed heap pages in the process while alive. Otherwise the allocator hands the pages of
 * each dropped answer back to the kernel and faults them in again for the next; on this kind of
 * machine that costs twenty times the command's own work once an answer outgrows the free heap,
 * and the ratio would time the kernel, not the command. Restores the allocator's defaults.
 */
class KeptHeap
{
public:
    KeptHeap()
    {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
    }
    ~KeptHeap()
    {
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    }
    KeptHeap(const KeptHeap&) = delete;
    KeptHeap& operator=(const KeptHeap&) = delete;
};

/** Fills the new table up to size entries from distinct routable addresses and sources. */
void FillAddrman(AddrMan& addrman, size_t size, uint32_t& next)
{
    while (addrman.Size() < size) {
        ++next;
        in_addr a4{};
        a4.s_addr = htonl(0x0b000000u + next * 7919u);
        in_addr src{};
        src.s_addr = htonl(0x15000000u + (next % 251) * 65537u);
        const CAddress addr{CService{a4, 8343}, NODE_NETWORK, NodeSeconds{std::chrono::seconds{1'700'000'000}}};
        addrman.Add({addr}, CNetAddr{src});
    }
}

void RpcGetRawAddrman(benchmark::State& state)
{
    const KeptHeap heap;
    RpcTestNode node{AsANodeRuns()};
    const PeerSide side{node};
    AddrMan& addrman{*node.m_context.addrman};
    const size_t small{BenchSize<size_t>(1000, 100)}, large{BenchSize<size_t>(10000, 1000)};
    const JSONRPCRequest request{node.Request("getrawaddrman")};
    const auto call = [&](size_t want) {
        const UniValue raw{tableRPC.execute(request)};
        if (raw["new"].size() != want) std::abort();
        benchmark::DoNotOptimize(raw);
    };
    uint32_t next{0};
    FillAddrman(addrman, small, next);
    const double t_small{BestThreadSeconds([&] { call(small); }) / static_cast<double>(small)};
    FillAddrman(addrman, large, next);
    for (auto _ : state) call(large);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(large));
    const double t_large{BestThreadSeconds([&] { call(large); }) / static_cast<double>(large)};
    state.counters["us_per_entry_1000"] = t_small * 1e6;
    state.counters["us_per_entry_10000"] = t_large * 1e6;
    state.counters["x_per_entry_10000_vs_1000"] = t_large / t_small;
}

/** Connects peers until count are handshaken; each then sends a ping and an unknown type. */
void AddPeers(const PeerSide& side, std::vector<std::unique_ptr<WirePeer>>& peers, size_t count)
{
    while (peers.size() < count) {
        const size_t i{peers.size()};
        peers.push_back(std::make_unique<WirePeer>("127.0.1." + std::to_string(1 + i % 250), side.Port()));
        WirePeer& peer{*peers.back()};
        if (side.Handshake(peer, VersionFields{}) < 0) std::abort();
        peer.Send("ping", std::string(8, static_cast<char>(i)));
        peer.Send("zzz", "traffic");
        if (!side.StepUntil([&] { return peer.Has("pong"); })) std::abort();
    }
}

void RpcGetPeerInfo(benchmark::State& state)
{
    const KeptHeap heap;
    SetMockTime(1'700'000'000);
    RpcTestNode node{AsANodeRuns()};
    const PeerSide side{node};
    const size_t small{BenchSize<size_t>(10, 2)}, large{BenchSize<size_t>(100, 10)};
    const JSONRPCRequest request{node.Request("getpeerinfo")};
    const auto call = [&](size_t want) {
        const UniValue peers{tableRPC.execute(request)};
        if (peers.size() != want) std::abort();
        benchmark::DoNotOptimize(peers);
    };
    std::vector<std::unique_ptr<WirePeer>> peers;
    AddPeers(side, peers, small);
    const double t_small{BestThreadSeconds([&] { call(small); }) / static_cast<double>(small)};
    AddPeers(side, peers, large);
    for (auto _ : state) call(large);
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(large));
    const double t_large{BestThreadSeconds([&] { call(large); }) / static_cast<double>(large)};
    state.counters["us_per_peer_10"] = t_small * 1e6;
    state.counters["us_per_peer_100"] = t_large * 1e6;
    state.counters["x_per_peer_100_vs_10"] = t_large / t_small;
    SetMockTime(0);
}

} // namespace

BENCHMARK(RpcGetRawAddrman)->Name("RPC/GetRawAddrman")->Unit(benchmark::kMillisecond);
BENCHMARK(RpcGetPeerInfo)->Name("RPC/GetPeerInfo")->Unit(benchmark::kMillisecond);
