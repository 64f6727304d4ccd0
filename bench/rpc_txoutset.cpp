// The commands that walk the whole unspent-output set, through the command table, each timed in
// turns with the bare reading or writing its answer cannot avoid, on a node whose flushed
// on-disk coins database holds 200,000 synthetic coins (heights up to its tip at 299):
//
// Rpc/CoinsCursorWalk: a cursor over the coins database reading every key and coin, the
// reference of the rows below (their counters x_coins_cursor_walk are ratios to it, timed in
// the same iterations).
//
// Rpc/GetTxOutSetInfo: gettxoutsetinfo with hash_serialized_3 (the row's time), without an
// index, so that it walks and hashes the set; muhash and none are timed beside it.
//
// Rpc/ScanTxOutSet: scantxoutset start with 20 fixed-key descriptors (32 scripts), each paid
// by one coin of the set, so that the answer lists 32 unspents.
//
// Rpc/DumpTxOutSet: dumptxoutset against ComputeUTXOStats plus the header, WriteSnapshotBody
// and a commit of the same file, timed alone (x_stats_body_commit); the files are compared
// once.
//
// Processor time of the calling thread: the walks run there, and a commit's wait for the disk,
// the same on both sides, stays out. On core 7 of a machine at load 12 to 24, runs gave
// GetTxOutSetInfo 1.32 to 1.56 (muhash 8 to 12, none 1.00 to 1.15), ScanTxOutSet 1.04 to
// 1.14 and DumpTxOutSet 1.01 to 1.06.
#include "stored_block.h"
#include "timing.h"

#include <coins.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <key.h>
#include <node/utxo_snapshot.h>
#include <random.h>
#include <rpc/util.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <test/init/rpc_test_node.h>
#include <test/node/util/snapshot_writer.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

/** The synthetic coins of the set; a smoke run takes 2,000. */
size_t TxOutSetBenchCoins() { return BenchSize<size_t>(200000, 2000); }
constexpr int TXOUTSET_BENCH_TIP{299};
constexpr int SCAN_DESCRIPTORS{20};

/** A node at height 299 whose flushed coins database holds the synthetic coins and one coin for
 *  each script of the scan's descriptors. One per row: it holds the signing context. */
struct TxOutSetNode {
    rpc_test::RpcTestNode node{StoredBlockNodeOptions()};
    UniValue descriptors{UniValue::VType::Array};
    size_t scripts{0};
    size_t coins{0};

    TxOutSetNode()
    {
        node.Mine(TXOUTSET_BENCH_TIP);
        FastRandomContext rng{/*fDeterministic=*/true};
        // Fixed keys in the forms a wallet scans for; combo() stands for four scripts.
        static const std::pair<std::string, std::string> FORMS[]{{"pkh(", ")"}, {"wpkh(", ")"}, {"sh(wpkh(", "))"}, {"tr(", ")"}, {"combo(", ")"}};
        for (int i = 0; i < SCAN_DESCRIPTORS; ++i) {
            const std::vector<unsigned char> secret{rng.RandomBytes(32)};
            CKey key;
            key.Set(secret.begin(), secret.end(), /*fCompressedIn=*/true);
            if (!key.IsValid()) std::abort();
            const auto& [open, close] = FORMS[i % std::size(FORMS)];
            descriptors.push_back(open + HexStr(key.GetPubKey()) + close);
        }
        std::lock_guard<RecursiveMutex> lock{cs_main};
        Chainstate& chainstate{node.Chainman().ActiveChainstate()};
        CCoinsViewCache& tip{chainstate.CoinsTip()};
        for (auto& [outpoint, coin] : test_chain::SyntheticCoins(TxOutSetBenchCoins(), TXOUTSET_BENCH_TIP)) {
            tip.AddCoin(outpoint, std::move(coin), /*possible_overwrite=*/false);
        }
        for (const UniValue& desc : descriptors.getValues()) {
            FlatSigningProvider provider;
            for (const CScript& script : EvalDescriptorStringOrObject(desc, provider)) {
                const COutPoint outpoint{Txid::FromUint256(rng.Random256()), 0};
                tip.AddCoin(outpoint, Coin{CTxOut{50000, script}, 1 + int(rng.RandomRange(TXOUTSET_BENCH_TIP)), false}, false);
                ++scripts;
            }
        }
        chainstate.ForceFlushStateToDisk();
        coins = Walk();
    }

    CCoinsViewDB& CoinsDB() const
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return node.Chainman().ActiveChainstate().CoinsDB();
    }
    /** The coins of the set: the synthetic ones, the scan's and the mined blocks' payouts. */
    size_t Coins() const { return coins; }

    /** Every key and coin of the database read through a cursor; the number read. */
    size_t Walk() const
    {
        size_t count{0};
        const std::unique_ptr<CCoinsViewCursor> cursor{CoinsDB().Cursor()};
        for (; cursor->Valid(); cursor->Next()) {
            COutPoint key;
            Coin coin;
            if (!cursor->GetKey(key) || !cursor->GetValue(coin)) std::abort();
            benchmark::DoNotOptimize(coin);
            ++count;
        }
        return count;
    }

    UniValue Call(const std::string& method, const std::string& params) const
    {
        UniValue array;
        if (!array.read(params)) std::abort();
        try {
            return node.Call(method, std::move(array));
        } catch (const UniValue& error) {
            std::fprintf(stderr, "%s: %s\n", method.c_str(), error.write().c_str());
            std::abort();
        }
    }
};

void CoinsCursorWalk(benchmark::State& state)
{
    const TxOutSetNode s;
    for (auto _ : state) {
        if (s.Walk() != s.Coins()) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * s.Coins());
}

void GetTxOutSetInfo(benchmark::State& state)
{
    const TxOutSetNode s;
    const auto info = [&](const char* hash_type) {
        const UniValue result{s.Call("gettxoutsetinfo", strprintf("[\"%s\"]", hash_type))};
        if (result["txouts"].getInt<size_t>() != s.Coins()) std::abort();
        benchmark::DoNotOptimize(result);
    };
    const auto times{TimeInTurns(state, [&] { info("hash_serialized_3"); }, [&] { s.Walk(); }, [&] { info("muhash"); },
                                 [&] { info("none"); })};
    state.counters["x_coins_cursor_walk"] = MedianRatioOf(times, 0, 1);
    state.counters["x_muhash"] = MedianRatioOf(times, 2, 1);
    state.counters["x_none"] = MedianRatioOf(times, 3, 1);
    state.SetItemsProcessed(state.iterations() * s.Coins());
}

void ScanTxOutSet(benchmark::State& state)
{
    const TxOutSetNode s;
    UniValue params{UniValue::VType::Array};
    params.push_back("start");
    params.push_back(s.descriptors);
    const auto scan = [&] {
        const UniValue result{s.node.Call("scantxoutset", params)};
        if (!result["success"].get_bool() || result["unspents"].size() != s.scripts) std::abort();
        benchmark::DoNotOptimize(result);
    };
    Turns(state, "x_coins_cursor_walk", scan, [&] { s.Walk(); });
    state.counters["scripts"] = double(s.scripts);
    state.SetItemsProcessed(state.iterations() * s.Coins());
}

std::string FileBytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void DumpTxOutSet(benchmark::State& state)
{
    const TxOutSetNode s;
    const fs::path dir{gArgs.GetDataDir(/*net_specific=*/true)};
    fs::create_directories(dir);
    const MessageStartChars magic{s.node.Params().MessageStart()};
    node::BlockManager& blockman{s.node.Chainman().m_blockman};
    const fs::path dumped{dir / "dump.dat"};
    const fs::path written{dir / "reference.dat"};
    const auto dump = [&] {
        const UniValue result{s.Call("dumptxoutset", "[\"dump.dat\"]")};
        if (result["coins_written"].getInt<size_t>() != s.Coins()) std::abort();
    };
    // The statistics for the count and the hash, then the same file the command writes.
    const auto reference = [&] {
        const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &s.CoinsDB(), blockman)};
        if (!stats) std::abort();
        const std::unique_ptr<CCoinsViewCursor> cursor{s.CoinsDB().Cursor()};
        AutoFile file{fsbridge::fopen(written, "wb")};
        file << node::SnapshotMetadata{magic, stats->hashBlock, stats->coins_count};
        if (node::WriteSnapshotBody(file, *cursor) != s.Coins()) std::abort();
        if (!file.Commit() || file.fclose() != 0) std::abort();
    };
    const auto remove = [&] {
        fs::remove(dumped);
        fs::remove(written);
    };
    dump();
    reference();
    if (FileBytes(dumped) != FileBytes(written)) std::abort();
    remove();
    std::vector<std::array<double, 2>> times;
    for (auto _ : state) {
        std::array<double, 2> t;
        double start{ThreadSeconds()};
        dump();
        t[0] = ThreadSeconds() - start;
        state.PauseTiming();
        start = ThreadSeconds();
        reference();
        t[1] = ThreadSeconds() - start;
        remove();
        times.push_back(t);
        state.ResumeTiming();
    }
    state.counters["x_stats_body_commit"] = MedianRatioOf(times, 0, 1);
    state.SetItemsProcessed(state.iterations() * s.Coins());
}

} // namespace

BENCHMARK(CoinsCursorWalk)->Name("Rpc/CoinsCursorWalk")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
BENCHMARK(GetTxOutSetInfo)->Name("Rpc/GetTxOutSetInfo")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
BENCHMARK(ScanTxOutSet)->Name("Rpc/ScanTxOutSet")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
BENCHMARK(DumpTxOutSet)->Name("Rpc/DumpTxOutSet")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
