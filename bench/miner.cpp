// Block templates from pools of 5,000 and 50,000 signed one-input two-output P2WPKH
// transactions in chains of up to 25 (some with a second parent), paying 1 to 100 kel/vB,
// over a block that holds about 7,000 of them. Without the validity test the ratio of the
// two pools shows how selection grows with the pool; with it, the template at 50,000 is
// set against the validity test alone on the same block. The floor of the template at 50,000
// (x_fill_and_merkle): a greedy fill of the block by weight over the pool already in order of
// feerate with ancestors, and the block's merkle root.
#include "timing.h"

#include <chainparams.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <node/miner.h>
#include <random.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/connect_by_checks.h>
#include <test/node/util/regtest_chainman.h>
#include <txmempool.h>
#include <util/result.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <set>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_chain::OutputKind;

/** A regtest chain in memory with two pools over its coins; built once per process. */
class MinerBenchChain : private test_chain::RegtestChainman
{
public:
    // A smoke run fills pools of 200 and 2,000.
    const size_t SMALL{BenchSize<size_t>(5'000, 200)};
    const size_t LARGE{BenchSize<size_t>(50'000, 2'000)};
    const size_t GENERATED{LARGE};

    MinerBenchChain()
    {
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            m_cs = &m_chainman->InitializeChainstate(nullptr);
            test_chain::StartOnGenesis(*m_chainman, *m_cs, 1 << 26);
        }
        for (int i = 0; i < 110; ++i) Connect(*m_builder.Mine());
        // Funding: five coinbases split into 1,000 outputs each, confirmed in one block.
        std::vector<CTransactionRef> funding;
        for (int h = 1; h <= 5; ++h) {
            funding.push_back(m_builder.SpendTo(m_builder.CoinbaseOutputs(h), std::vector<OutputKind>(1'000, OutputKind::P2WPKH), 100'000));
        }
        Connect(*m_builder.Mine(funding));
        std::vector<COutPoint> roots;
        for (const auto& tx : funding) {
            for (uint32_t n = 0; n < tx->vout.size(); ++n) roots.emplace_back(tx->GetHash(), n);
        }

        FastRandomContext rng{/*fDeterministic=*/true};
        // Output 0 carries the chain on, output 1 (a fixed small value) may become a second
        // parent of a later chain's transaction.
        constexpr CAmount SIDE_VALUE{10'000};
        std::vector<COutPoint> spare;
        size_t next_root{0};
        while (m_txs.size() < GENERATED) {
            size_t length = 1 + rng.RandomRange(25);
            bool joined{false};
            const size_t root_index = next_root++;
            const COutPoint root = roots.at(root_index);
            COutPoint prev = root;
            CAmount prev_value = funding.at(root_index / 1'000)->vout.at(root.n).nValue;
            for (size_t j = 0; j < length && m_txs.size() < GENERATED; ++j) {
                std::vector<COutPoint> ins{prev};
                CAmount in_value = prev_value;
                // One second parent per chain, from a chain of two, keeps every package within
                // the pool's limit of 25 ancestors and descendants.
                if (j > 0 && !joined && !spare.empty() && rng.RandomRange(8) == 0) {
                    joined = true;
                    length = std::min<size_t>(length, 22);
                    const size_t pick = rng.RandomRange(spare.size());
                    ins.push_back(spare[pick]);
                    in_value += SIDE_VALUE;
                    spare[pick] = spare.back();
                    spare.pop_back();
                }
                const CAmount rate = 1 + CAmount(rng.RandomRange(100));
                const CAmount fee = rate * (ins.size() == 1 ? 141 : 209);
                const CAmount carry = in_value - fee - SIDE_VALUE;
                const CTransactionRef tx = m_builder.Spend(ins, {{OutputKind::P2WPKH, carry}, {OutputKind::P2WPKH, SIDE_VALUE}});
                m_txs.push_back({tx, fee});
                prev = COutPoint{tx->GetHash(), 0};
                prev_value = carry;
                if (length == 2 && j == 0) spare.emplace_back(tx->GetHash(), 1);
            }
        }
        m_small = Fill(SMALL);
        m_large = Fill(LARGE);
    }

    Chainstate& Cs() { return *m_cs; }
    const CChainParams& Params() const { return *m_params; }
    const CTxMemPool& Small() const { return *m_small; }
    const CTxMemPool& Large() const { return *m_large; }

private:
    struct PoolTxRecord {
        CTransactionRef tx;
        CAmount fee;
    };

    void Connect(const CBlock& block)
    {
        if (const std::string error = test_chain::ConnectByChecks(*m_chainman, *m_cs, block); !error.empty()) throw std::runtime_error(error);
    }

    /** A pool of the first n transactions that keep within the pool's default package
     *  limits and whose parents are in; parents always come earlier. */
    std::unique_ptr<CTxMemPool> Fill(size_t n) const
    {
        bilingual_str error;
        auto pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        std::lock_guard lock{pool->cs};
        std::set<Txid> left_out;
        for (size_t i = 0; i < m_txs.size() && pool->size() < n; ++i) {
            const CTransactionRef& tx = m_txs[i].tx;
            const bool orphan = std::any_of(tx->vin.begin(), tx->vin.end(), [&](const CTxIn& in) { return left_out.contains(in.prevout.hash); });
            const CTxMemPoolEntry entry(tx, m_txs[i].fee, 0, 110, 1, false, int64_t(tx->vin.size()), LockPoints{});
            auto ancestors = orphan ? util::Result<CTxMemPool::setEntries>{util::Error{}} : pool->CalculateMemPoolAncestors(entry, pool->m_opts.limits);
            if (!ancestors) {
                left_out.insert(tx->GetHash());
                continue;
            }
            pool->addUnchecked(entry, ancestors.value());
        }
        if (pool->size() != n) throw std::runtime_error("too few transactions for the pool");
        return pool;
    }

    std::vector<PoolTxRecord> m_txs;
    std::unique_ptr<CTxMemPool> m_small;
    std::unique_ptr<CTxMemPool> m_large;
};

/**
 * Processor seconds of one template. Without `keep` the template is freed inside the clock,
 * as the node frees each one it made; with it, the template is handed out for later checks
 * and the slot's previous template is freed before the clock starts.
 */
double MinerBenchAssemble(MinerBenchChain& chain, const CTxMemPool& pool, bool test_validity,
                          std::unique_ptr<node::CBlockTemplate>* keep = nullptr)
{
    node::BlockAssembler::Options opts;
    opts.test_validity = test_validity;
    node::BlockAssembler assembler{chain.Cs(), &pool, opts};
    if (keep) keep->reset();
    const double start{ThreadSeconds()};
    auto made = assembler.CreateNewBlock(CScript() << OP_TRUE);
    if (keep) {
        *keep = std::move(made);
    } else {
        made.reset();
    }
    return ThreadSeconds() - start;
}

void Miner_CreateNewBlock(benchmark::State& state)
{
    // The row's own chain, signing context included: a later row makes its own context,
    // which one kept for the process would forbid.
    const auto chain_owner = std::make_unique<MinerBenchChain>();
    MinerBenchChain& chain = *chain_owner;
    // The floor of a template: a greedy fill of the block by weight over the pool's entries
    // already in order of feerate with ancestors (as the pool keeps them), and the merkle root of
    // the block it made.
    struct Candidate {
        CAmount fee;
        int64_t size;
        int32_t weight;
    };
    std::vector<Candidate> by_rate;
    {
        const CTxMemPool& pool{chain.Large()};
        std::lock_guard lock{pool.cs};
        for (const CTxMemPoolEntry& e : pool.mapTx) by_rate.push_back({e.GetModFeesWithAncestors(), e.GetSizeWithAncestors(), e.GetTxWeight()});
    }
    std::sort(by_rate.begin(), by_rate.end(), [](const Candidate& a, const Candidate& b) { return a.fee * b.size > b.fee * a.size; });
    const auto fill_and_merkle = [&](const CBlock& block) {
        const double start{ThreadSeconds()};
        std::vector<size_t> chosen;
        int64_t weight{4000};
        for (size_t i = 0; i < by_rate.size(); ++i) {
            if (weight + by_rate[i].weight > int64_t{MAX_BLOCK_WEIGHT}) continue;
            weight += by_rate[i].weight;
            chosen.push_back(i);
        }
        benchmark::DoNotOptimize(chosen.data());
        benchmark::DoNotOptimize(BlockMerkleRoot(block));
        return ThreadSeconds() - start;
    };
    std::vector<double> scaling, validity, floors;
    double small_total{0}, large_total{0}, valid_total{0}, tbv_total{0}, floor_total{0};
    size_t block_txs{0};
    for (auto _ : state) {
        std::unique_ptr<node::CBlockTemplate> t;
        const double s = MinerBenchAssemble(chain, chain.Small(), false);
        const double l = MinerBenchAssemble(chain, chain.Large(), false);
        const double v = MinerBenchAssemble(chain, chain.Large(), true, &t);
        block_txs = t->block.vtx.size() - 1;
        // The floor of a template with the validity test: the same test alone on the block it
        // made, which that template cannot skip; it also selects the transactions.
        double tbv{0};
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            BlockValidationState bvs;
            const double start{ThreadSeconds()};
            const bool ok = TestBlockValidity(bvs, chain.Params(), chain.Cs(), t->block, chain.Cs().m_chain.Tip(), false, false);
            tbv = ThreadSeconds() - start;
            if (!ok) state.SkipWithError(bvs.ToString().c_str());
        }
        small_total += s;
        large_total += l;
        valid_total += v;
        tbv_total += tbv;
        scaling.push_back(l / s);
        validity.push_back(v / tbv);
        const double floor{fill_and_merkle(t->block)};
        floor_total += floor;
        floors.push_back(l / floor);
    }
    const double n{static_cast<double>(state.iterations())};
    state.counters["x_fill_and_merkle"] = MedianRatio(floors);
    state.counters["ms_fill_and_merkle"] = floor_total / double(state.iterations()) * 1e3;
    state.counters["ms_5000"] = small_total / n * 1e3;
    state.counters["ms_50000"] = large_total / n * 1e3;
    state.counters["x_50000_vs_5000"] = MedianRatio(scaling);
    state.counters["ms_50000_with_validity"] = valid_total / n * 1e3;
    state.counters["ms_validity_alone"] = tbv_total / n * 1e3;
    state.counters["x_with_validity_vs_alone"] = MedianRatio(validity);
    state.counters["block_txs"] = double(block_txs);
}
BENCHMARK(Miner_CreateNewBlock)->Name("Miner/CreateNewBlock")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));

} // namespace
