// Compact blocks: building one from a 2,000-transaction block, and rebuilding the block from
// its cmpctblock against a pool of 5,000 that holds all of them, each as a ratio to the hash
// and check work it cannot avoid, timed in the same iteration.
#include "timing.h"

#include <blockencodings.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <crypto/siphash.h>
#include <kernel/mempool_options.h>
#include <pow.h>
#include <script/script.h>
#include <streams.h>
#include <txmempool.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace {

size_t CompactBenchBlockTxs() { return BenchSize<size_t>(2000, 20); }
size_t CompactBenchPoolTxs() { return BenchSize<size_t>(5000, 50); }

/** Pool transaction i: one witness input from a confirmed output of its own, two witness
 *  outputs, so that wtxid and txid differ as they do in a real block. */
CTransactionRef CompactBenchTx(uint32_t i)
{
    uint256 prev;
    std::copy_n(reinterpret_cast<const unsigned char*>(&i), sizeof(i), prev.begin());
    prev.begin()[31] = 0xcb;
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(prev), 0});
    tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    for (unsigned char n = 0; n < 2; ++n) tx.vout.emplace_back(1000, CScript() << OP_0 << std::vector<unsigned char>(20, n));
    return MakeTransactionRef(std::move(tx));
}

/** A regtest block of a coinbase and the first transactions of txs, with valid work. */
CBlock CompactBenchBlock(const std::vector<CTransactionRef>& txs)
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = uint256::ONE;
    block.nTime = 1700000000;
    block.nBits = Params().GenesisBlock().nBits;
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig = CScript() << 1 << OP_0;
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    block.vtx.insert(block.vtx.end(), txs.begin(), txs.begin() + CompactBenchBlockTxs());
    block.hashMerkleRoot = BlockMerkleRoot(block);
    while (!CheckProofOfWork(block.GetHash(), block.nBits, Params().GetConsensus())) ++block.nNonce;
    return block;
}

/** The pool and the block of one row; the row owns it, nothing outlives the row. */
struct CompactBench {
    CompactBench()
    {
        SelectParams(ChainType::REGTEST);
        bilingual_str error;
        pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        const std::lock_guard lock{pool->cs};
        for (uint32_t i = 0; i < CompactBenchPoolTxs(); ++i) {
            txs.push_back(CompactBenchTx(i));
            const CTxMemPoolEntry entry{txs.back(), 1000, 0, 1, 1, false, 0, LockPoints{}};
            auto ancestors = pool->CalculateMemPoolAncestors(entry, pool->m_opts.limits);
            pool->addUnchecked(entry, ancestors.value());
        }
        block = CompactBenchBlock(txs);
    }
    std::unique_ptr<CTxMemPool> pool;
    std::vector<CTransactionRef> txs;
    CBlock block;
};

/** The two computations a rebuild cannot skip: the short id of every pool transaction,
 *  walked in the pool's order, and the block check. */
bool FloorOfReconstruct(CTxMemPool& pool, const CBlock& block)
{
    uint64_t sum{0};
    {
        const std::lock_guard lock{pool.cs};
        for (const CTransactionRef& tx : pool.txns_randomized) sum += SipHashUint256(1, 2, tx->GetWitnessHash().ToUint256());
    }
    benchmark::DoNotOptimize(sum);
    // The check remembers a pass on the block: forget it, so that it runs in full again.
    block.passed_checks = block.witness_commitment_verified = block.merkle_root_verified = false;
    BlockValidationState state;
    return CheckBlock(block, state, Params().GetConsensus());
}

void CompactBlocks_Reconstruct(benchmark::State& state)
{
    CompactBench bench;
    DataStream compact_bytes;
    compact_bytes << CBlockHeaderAndShortTxIDs{bench.block, 42};
    DataStream block_bytes;
    block_bytes << SER_WITH_WITNESS(bench.block);
    std::vector<double> to_floor, to_read;
    for (auto _ : state) {
        const double t0{ThreadSeconds()};
        DataStream s{compact_bytes};
        CBlockHeaderAndShortTxIDs compact;
        s >> compact;
        PartiallyDownloadedBlock partial{bench.pool.get()};
        const CompactReadStatus init{partial.InitData(compact, {})};
        CBlock block;
        const CompactReadStatus fill{init == CompactReadStatus::COMPACT_READ_OK ? partial.FillBlock(block, {}) : init};
        const double rebuilt{ThreadSeconds() - t0};
        state.PauseTiming();
        if (fill != CompactReadStatus::COMPACT_READ_OK || block.GetHash() != bench.block.GetHash()) {
            state.SkipWithError("the block did not rebuild from the pool");
            break;
        }
        const double t1{ThreadSeconds()};
        const bool checked{FloorOfReconstruct(*bench.pool, bench.block)};
        const double floor{ThreadSeconds() - t1};
        if (!checked) {
            state.SkipWithError("the block fails its check");
            break;
        }
        const double t2{ThreadSeconds()};
        {
            DataStream b{block_bytes};
            CBlock read;
            b >> SER_WITH_WITNESS(read);
            benchmark::DoNotOptimize(read);
        }
        const double reading{ThreadSeconds() - t2};
        to_floor.push_back(rebuilt / floor);
        to_read.push_back(rebuilt / reading);
        state.ResumeTiming();
    }
    state.counters["x_checkblock_siphash"] = MedianRatio(std::move(to_floor));
    state.counters["x_read_full_block"] = MedianRatio(std::move(to_read));
}

void CompactBlocks_Build(benchmark::State& state)
{
    CompactBench bench;
    std::vector<double> ratios;
    for (auto _ : state) {
        const double t0{ThreadSeconds()};
        {
            const CBlockHeaderAndShortTxIDs compact{bench.block, 42};
            benchmark::DoNotOptimize(compact.short_ids.data());
        }
        const double built{ThreadSeconds() - t0};
        state.PauseTiming();
        const double t1{ThreadSeconds()};
        uint64_t sum{0};
        for (size_t i = 1; i < bench.block.vtx.size(); ++i) sum += SipHashUint256(1, 2, bench.block.vtx[i]->GetWitnessHash().ToUint256());
        benchmark::DoNotOptimize(sum);
        ratios.push_back(built / (ThreadSeconds() - t1));
        state.ResumeTiming();
    }
    state.counters["x_siphash"] = MedianRatio(std::move(ratios));
}

} // namespace

BENCHMARK(CompactBlocks_Reconstruct)->Name("CompactBlocks/Reconstruct")->Unit(benchmark::kMicrosecond);
BENCHMARK(CompactBlocks_Build)->Name("CompactBlocks/Build")->Unit(benchmark::kMicrosecond);
