// Address manager rows, each with its ratio to a reference timed in the same run.
#include <addrdb.h>
#include <addrman.h>
#include <addrman_impl.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <netgroup.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/fs.h>

#include "timing.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

CNetAddr AddrManBenchIPv4(uint32_t v)
{
    in_addr a{};
    a.s_addr = htonl(v);
    return CNetAddr{a};
}

/** entries addresses, four fifths new from 1,000 source groups, a fifth tried; one in a hundred IPv6. */
std::unique_ptr<AddrMan> FilledAddrMan(const NetGroupManager& netgroup, size_t entries)
{
    auto a = std::make_unique<AddrMan>(netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0);
    FastRandomContext rng{true};
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(NodeClock::now());
    size_t added = 0;
    for (uint32_t i = 0; added < entries && i < entries * 4; ++i) {
        CNetAddr ip;
        if (i % 100 == 7) {
            in6_addr a6{};
            a6.s6_addr[0] = 0x2a;
            a6.s6_addr[1] = 0x01;
            for (int k = 2; k < 16; ++k) a6.s6_addr[k] = uint8_t(rng.RandomBits(8));
            ip = CNetAddr{a6};
        } else {
            ip = AddrManBenchIPv4((uint32_t(60 + rng.RandomRange(60)) << 24) | uint32_t(rng.RandomBits(24)));
        }
        const CService s{ip, 8343};
        const CNetAddr source = AddrManBenchIPv4((uint32_t(130 + i % 1000 / 250) << 24) | ((i % 250) << 16) | 1);
        if (!a->Add({CAddress{s, NODE_NETWORK, now}}, source)) continue;
        ++added;
        if (added % 5 == 0) a->Good(s, now);
    }
    return a;
}

void AddrManSelect(benchmark::State& state)
{
    const NetGroupManager netgroup{{}};
    // A smoke run takes a tenth of each manager and a hundredth of the calls.
    const auto small = FilledAddrMan(netgroup, BenchSize<size_t>(5000, 500));
    const auto large = FilledAddrMan(netgroup, BenchSize<size_t>(50000, 5000));
    const int SELECTS{BenchSize(20000, 200)};
    for (auto _ : state) {
        for (int i = 0; i < SELECTS; ++i) benchmark::DoNotOptimize(large->Select());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * SELECTS);
    const double on_small = BestSeconds([&] {
        for (int i = 0; i < SELECTS; ++i) benchmark::DoNotOptimize(small->Select());
    });
    const double on_large = BestSeconds([&] {
        for (int i = 0; i < SELECTS; ++i) benchmark::DoNotOptimize(large->Select());
    });
    const double ipv6 = BestSeconds([&] {
        for (int i = 0; i < SELECTS; ++i) benchmark::DoNotOptimize(large->Select(false, NET_IPV6));
    });
    state.counters["ns_per_select_50k"] = on_large / SELECTS * 1e9;
    state.counters["ns_per_select_ipv6_1pct"] = ipv6 / SELECTS * 1e9;
    state.counters["x_5k"] = on_large / on_small;
    state.counters["entries_50k"] = double(large->Size());
    state.counters["tried_50k"] = double(large->Size(std::nullopt, false));
}

void AddrManLoadPeersDat(benchmark::State& state, size_t entries)
{
    SelectParams(ChainType::MAIN);
    entries = BenchSize(entries, entries / 50);
    const NetGroupManager netgroup{{}};
    char tmpl[] = "/tmp/vk_bench_addrman_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    const fs::path dir{tmpl};
    ArgsManager args;
    args.ForceSetArg("-datadir", fs::PathToString(dir));
    const auto filled = FilledAddrMan(netgroup, entries);
    if (!DumpPeerAddresses(args, *filled)) std::abort();
    const fs::path peers = dir / "peers.dat";
    std::ifstream in(peers, std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), {});

    const size_t new_refs = filled->GetEntries(false).size();
    const size_t tried = filled->Size(std::nullopt, false);

    for (auto _ : state) {
        auto loaded = LoadAddrman(netgroup, args);
        if (!loaded) std::abort();
        benchmark::DoNotOptimize(loaded);
    }
    // Processor time on both sides: a load runs several times longer than its reference, so
    // on a shared core it would lose more to other work in wall time.
    const double load = BestThreadSeconds([&] {
        auto loaded = LoadAddrman(netgroup, args);
        benchmark::DoNotOptimize(loaded);
    });
    // The hashing a load cannot skip: the file once, and the placement and final-check hashes
    // (2 per new reference, 6 per tried entry) over inputs of their length. It is the floor of
    // a load, which has to check the file's checksum and place every entry, and besides reads,
    // decodes, stores and indexes each entry and frees the manager.
    std::vector<uint8_t> input(32 + 1 + 18 + 4 + 1);
    const double reference = BestThreadSeconds([&] {
        uint8_t out[32];
        CSHA256().Write(reinterpret_cast<const uint8_t*>(file.data()), file.size()).Finalize(out);
        for (size_t i = 0; i < 2 * new_refs + 6 * tried; ++i) {
            input[0] = uint8_t(i);
            CHash256().Write(input).Finalize(out);
        }
        benchmark::DoNotOptimize(out);
    });
    // The floor of the tables a load fills, to read the bar against: each entry goes into the
    // entry table and the address index (both reserved), its slot into the random order, and
    // each reference into the manager's bucket tables, which are set up empty and freed.
    std::vector<AddrInfo> unique_entries;
    {
        std::unordered_set<CService, SaltedServiceHasher> seen;
        for (const bool from_tried : {false, true}) {
            for (const auto& [info, position] : filled->GetEntries(from_tried)) {
                if (seen.insert(info).second) unique_entries.push_back(info);
            }
        }
    }
    constexpr size_t BUCKET_SLOTS{size_t(ADDRMAN_NEW_BUCKET_COUNT + ADDRMAN_TRIED_BUCKET_COUNT) * ADDRMAN_BUCKET_SIZE};
    const double tables = BestThreadSeconds([&] {
        std::vector<AddrInfo> by_slot;
        AddrManAddressIndex by_addr;
        by_slot.reserve(unique_entries.size());
        by_addr.Reserve(unique_entries.size());
        std::vector<int> order;
        order.reserve(unique_entries.size());
        auto buckets = std::make_unique_for_overwrite<int[]>(BUCKET_SLOTS);
        std::fill_n(buckets.get(), BUCKET_SLOTS, -1);
        for (size_t i = 0; i < unique_entries.size(); ++i) {
            by_slot.push_back(unique_entries[i]);
            by_addr.Assign(by_slot.back(), int(i), by_slot);
            order.push_back(int(i));
        }
        for (size_t r = 0; r < new_refs + tried; ++r) buckets[(r * 2654435761u) % BUCKET_SLOTS] = int(r);
        benchmark::DoNotOptimize(buckets.get());
        benchmark::DoNotOptimize(order.data());
    });
    state.counters["x_hashing"] = load / reference;
    state.counters["x_hashing_and_tables"] = load / (reference + tables);
    state.counters["ms_load"] = load * 1e3;
    state.counters["entries"] = double(filled->Size());
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace

BENCHMARK(AddrManSelect)->Name("AddrMan/Select")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AddrManLoadPeersDat, 50000, 50000)->Name("AddrMan/LoadPeersDat")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(AddrManLoadPeersDat, 5000, 5000)->Name("AddrMan/LoadPeersDat5000")->Unit(benchmark::kMillisecond);
