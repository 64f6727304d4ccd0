// Invalidating, resetting and activating again the last 20 and the last 200 blocks of a
// chain whose blocks carry 100 spends each, on an on-disk coins database without a pool:
// the cost per block should not grow with the depth.
#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <pow.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <test/node/util/chainman_setup.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int DISCONNECT_BENCH_SPENDS = 100;
/** The deep and the shallow depth; a smoke run takes a tenth of each. */
int DisconnectBenchBlocks() { return BenchSize(200, 20); }
int DisconnectBenchShallow() { return BenchSize(20, 2); }

const CScript& DisconnectBenchScript()
{
    static const CScript script = CScript() << OP_TRUE;
    return script;
}

/** A mined regtest block on prev at height with these transactions after its coinbase,
 *  whose coinbase pays the subsidy to `payouts` outputs anyone can spend. */
std::shared_ptr<const CBlock> DisconnectBenchMine(const CChainParams& params, const CBlockHeader& prev, int height, std::vector<CTransactionRef> txs,
                                        int payouts)
{
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vin[0].scriptSig = CScript() << height << OP_0;
    const CAmount subsidy = GetBlockSubsidy(height, params.GetConsensus());
    for (int i = 0; i < payouts; ++i) coinbase.vout.emplace_back(subsidy / payouts, DisconnectBenchScript());
    auto block = std::make_shared<CBlock>();
    block->nVersion = 0x20000000;
    block->hashPrevBlock = prev.GetHash();
    block->nTime = prev.nTime + 600;
    block->nBits = params.GenesisBlock().nBits;
    block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (auto& tx : txs) block->vtx.push_back(std::move(tx));
    block->hashMerkleRoot = BlockMerkleRoot(*block);
    while (!CheckProofOfWork(block->GetHash(), block->nBits, params.GetConsensus())) ++block->nNonce;
    return block;
}

/** Heights 1 to 200 pay 100 outputs each; after 100 more blocks, each of the last 200
 *  spends the 100 outputs of one of them. */
std::vector<std::shared_ptr<const CBlock>> DisconnectBenchChain(const CChainParams& params)
{
    std::vector<std::shared_ptr<const CBlock>> blocks;
    const auto prev = [&]() -> const CBlockHeader& { return blocks.empty() ? params.GenesisBlock() : *blocks.back(); };
    for (int h = 1; h <= DisconnectBenchBlocks(); ++h) blocks.push_back(DisconnectBenchMine(params, prev(), h, {}, DISCONNECT_BENCH_SPENDS));
    for (int h = DisconnectBenchBlocks() + 1; h <= DisconnectBenchBlocks() + 100; ++h) blocks.push_back(DisconnectBenchMine(params, prev(), h, {}, 1));
    for (int i = 0; i < DisconnectBenchBlocks(); ++i) {
        const CTransaction& paying = *blocks[i]->vtx[0];
        std::vector<CTransactionRef> spends;
        for (uint32_t n = 0; n < paying.vout.size(); ++n) {
            CMutableTransaction tx;
            tx.vin.emplace_back(COutPoint{paying.GetHash(), n});
            tx.vout.emplace_back(paying.vout[n].nValue - 1000, DisconnectBenchScript());
            spends.push_back(MakeTransactionRef(std::move(tx)));
        }
        blocks.push_back(DisconnectBenchMine(params, prev(), static_cast<int>(blocks.size()) + 1, std::move(spends), 1));
    }
    return blocks;
}

/** A node over its own temporary directory with the chain connected. */
class DisconnectBenchNode
{
public:
    explicit DisconnectBenchNode(const CChainParams& params)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vk_bench_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        m_dir = fs::path(tmpl);
        m_chainman = test_chain::MakeChainman(m_interrupt, params, m_dir, m_notifications);
        m_chainman->m_blockman.m_index_db =
            std::make_unique<kernel::BlockTreeDB>(DBParams{.path = m_dir / "blocks" / "index", .cache_size = 1 << 20});
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            m_cs = &m_chainman->InitializeChainstate(nullptr);
            m_cs->InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            // Large enough that no block flushes the coins: the row times validation.
            m_cs->InitCoinsCache(256 << 20);
            m_chainman->m_total_coinstip_cache = 256 << 20;
            m_chainman->m_total_coinsdb_cache = 8 << 20;
        }
        if (!m_cs->LoadGenesisBlock()) std::abort();
        BlockValidationState state;
        if (!m_cs->ActivateBestChain(state)) std::abort();
        for (const auto& block : DisconnectBenchChain(params)) {
            if (!m_chainman->ProcessNewBlock(block, true, true, nullptr)) std::abort();
        }
    }
    ~DisconnectBenchNode()
    {
        m_chainman.reset();
        std::filesystem::remove_all(m_dir);
    }

    /** Invalidates the last `depth` blocks, resets them and activates them again. */
    void Cycle(int depth)
    {
        CBlockIndex* tip = m_cs->m_chain.Tip();
        CBlockIndex* lowest = tip->GetAncestor(tip->nHeight - depth + 1);
        BlockValidationState state;
        if (!m_cs->InvalidateBlock(state, lowest)) std::abort();
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            m_cs->ResetBlockFailureFlags(lowest);
        }
        if (!m_cs->ActivateBestChain(state) || m_cs->m_chain.Tip() != tip) std::abort();
    }

private:
    fs::path m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
    Chainstate* m_cs{nullptr};
};

// Both depths in turns in every iteration, on this thread's processor time, so that the
// ratio of their per-block times sees the same load (median of the iterations' ratios).
void DisconnectReconnect(benchmark::State& state)
{
    const auto params = CChainParams::RegTest({});
    DisconnectBenchNode node{*params};
    double shallow_total = 0, deep_total = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        node.Cycle(DisconnectBenchShallow());
        const double t1 = ThreadSeconds();
        node.Cycle(DisconnectBenchBlocks());
        const double t2 = ThreadSeconds();
        const double shallow = (t1 - t0) / DisconnectBenchShallow(), deep = (t2 - t1) / DisconnectBenchBlocks();
        shallow_total += shallow;
        deep_total += deep;
        ratios.push_back(deep / shallow);
    }
    state.counters["per_block_20_us"] = shallow_total * 1e6 / double(state.iterations());
    state.counters["per_block_200_us"] = deep_total * 1e6 / double(state.iterations());
    state.counters["x_per_block_200_vs_20"] = MedianRatio(std::move(ratios));
}

} // namespace

BENCHMARK(DisconnectReconnect)->Name("Validation/DisconnectReconnect")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
