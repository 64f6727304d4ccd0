#ifndef VORLENT_TEST_INDEX_INDEX_FIXTURE_H
#define VORLENT_TEST_INDEX_INDEX_FIXTURE_H

#include <chainparams.h>
#include <common/args.h>
#include <crypto/common.h>
#include <index/base.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <kernel/chainparams.h>
#include <key.h>
#include <node/context.h>
#include <node/warnings.h>
#include <test/node/activation_fixture.h>
#include <test/node/util/chain_builder.h>
#include <util/signalinterrupt.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

/** Reaches the base's test points: the sync thread, the locator interval and the hooks. */
struct BaseIndexTestAccess {
    using HookPoint = BaseIndex::HookPoint;
    static void JoinSync(BaseIndex& index)
    {
        if (index.m_sync_thread.joinable()) index.m_sync_thread.join();
    }
    static void SetLocatorInterval(BaseIndex& index, std::chrono::steady_clock::duration d) { index.m_locator_interval = d; }
    static void SetHook(BaseIndex& index, std::function<void(HookPoint, const CBlockIndex*)> hook) { index.m_hook = std::move(hook); }
    static bool Commit(BaseIndex& index) { return index.Commit(); }
    /** The derived index's own append of one block, without the base's bookkeeping. */
    static bool Append(BaseIndex& index, const interfaces::BlockInfo& block) { return index.CustomAppend(block); }
    static BaseIndex::DB& DB(BaseIndex& index) { return index.GetDB(); }
    static const CBlockIndex* Best(const BaseIndex& index) { return index.m_best_block_index.load(); }
    /** Puts the index where a stopped run would have left it, without its database. */
    static void SetState(BaseIndex& index, const CBlockIndex* best, bool synced)
    {
        index.m_best_block_index = best;
        index.m_synced = synced;
    }
    static bool SyncStarted(const BaseIndex& index) { return index.m_sync_thread.joinable(); }
    static void BlockConnected(BaseIndex& index, ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex)
    {
        index.BlockConnected(role, block, pindex);
    }
    static void ChainStateFlushed(BaseIndex& index, ChainstateRole role, const CBlockLocator& locator)
    {
        index.ChainStateFlushed(role, locator);
    }
};

/** Reaches the filter index's write position, header cache and free-space query. */
struct BlockFilterIndexTestAccess {
    static FlatFilePos& NextPos(BlockFilterIndex& index) { return index.m_next_filter_pos; }
    static size_t CacheSize(BlockFilterIndex& index)
    {
        std::lock_guard<Mutex> lock{index.m_cs_headers_cache};
        return index.m_headers_cache.size();
    }
    static bool Cached(BlockFilterIndex& index, const uint256& block_hash)
    {
        std::lock_guard<Mutex> lock{index.m_cs_headers_cache};
        return index.m_headers_cache.count(block_hash) > 0;
    }
    static void FillCache(BlockFilterIndex& index, size_t n)
    {
        std::lock_guard<Mutex> lock{index.m_cs_headers_cache};
        for (uint64_t i = 0; index.m_headers_cache.size() < n; ++i) {
            uint256 key;
            WriteLE64(key.begin(), i + 1);
            key.begin()[31] = 0xee;
            index.m_headers_cache.emplace(key, uint256::ONE);
        }
    }
    static void SetAvailableSpace(BlockFilterIndex& index, std::function<uint64_t(const fs::path&)> fn) { index.m_available_space = std::move(fn); }
    static BaseIndex::DB& DB(BlockFilterIndex& index) { return index.GetDB(); }
};

namespace index_test {

/** Regtest parameters of the index tests' own, so that another test of the process that
 *  selects the global ones cannot free what a node or a chain built once still reads;
 *  regtest is selected for the process's arguments too. */
inline const CChainParams& RegParams()
{
    // The selection is made again after another test's.
    static const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    static bool selected{false};
    if (!selected || Params().GetChainType() != ChainType::REGTEST) {
        SelectParams(ChainType::REGTEST);
        gArgs.SelectConfigNetwork("regtest");
        selected = true;
    }
    return *params;
}

/**
 * A node for indexes: the activation tests' node over a temporary data directory, whose
 * chainstate manager and signals a node context borrows, with its own shutdown signal and
 * warnings, and the real chain interface.
 */
class IndexNode
{
public:
    explicit IndexNode(const std::function<void(node::BlockManager::Options&)>& adjust_blocks = {}, const fs::path* datadir = nullptr)
        : m_node{RegParams(), 0, {}, datadir, adjust_blocks}
    {
        gArgs.ForceSetArg("-datadir", fs::PathToString(m_node.m_datadir));
        gArgs.ClearPathCache();
        // The event log drains the queue from inside validation's notifications, under
        // cs_main; an index's event handler takes cs_main, so the log must not wait for it.
        m_node.m_log.m_signals = nullptr;
        m_node.LendTo(m_context);
        m_context.shutdown = &m_shutdown;
        m_context.warnings = std::make_unique<node::Warnings>();
    }
    ~IndexNode()
    {
        m_node.TakeBack(m_context);
        // Unforced, not forced empty: a later parse of -datadir must take effect.
        gArgs.LockSettings([](common::Settings& settings) { settings.forced_values.erase("datadir"); });
        gArgs.ClearPathCache();
    }

    std::unique_ptr<interfaces::Chain> MakeChain() { return interfaces::MakeChain(m_context); }
    /** Loads what the data directory holds, as a start does: the block index, then the tip
     *  of the coins. */
    void Load()
    {
        ASSERT_TRUE(m_context.chainman->LoadBlockIndex());
        std::lock_guard<RecursiveMutex> lock{cs_main};
        if (!Cs().CoinsTip().GetBestBlock().IsNull()) {
            ASSERT_TRUE(Cs().LoadChainTip());
        }
    }
    void Flush()
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        Cs().ForceFlushStateToDisk();
    }
    ChainstateManager& Chainman() { return *m_context.chainman; }
    void Start()
    {
        EXPECT_TRUE(Cs().LoadGenesisBlock());
        BlockValidationState state;
        EXPECT_TRUE(Cs().ActivateBestChain(state)) << state.ToString();
    }
    bool Submit(const std::shared_ptr<const CBlock>& block)
    {
        return m_context.chainman->ProcessNewBlock(block, true, /*min_pow_checked=*/true, nullptr);
    }
    /** Submits every block of the builder's chain to `tip` that the node lacks. */
    void SubmitChain(const test_chain::TestChainBuilder& builder, const uint256& tip)
    {
        for (const auto& block : builder.ChainTo(tip)) {
            const CBlockIndex* known = Lookup(block->GetHash());
            if (!known || !(known->nStatus & BLOCK_HAVE_DATA)) {
                EXPECT_TRUE(Submit(block));
            }
        }
    }
    void SyncEvents() { m_context.validation_signals->SyncWithValidationInterfaceQueue(); }
    CBlockIndex* Tip() { return m_node.Tip(); }
    CBlockIndex* Lookup(const uint256& hash)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_context.chainman->m_blockman.LookupBlockIndex(hash);
    }
    Chainstate& Cs() { return *m_node.m_cs; }
    const fs::path& DataDir() const { return m_node.m_datadir; }

    activation_test::TestNode m_node;
    util::SignalInterrupt m_shutdown;
    node::NodeContext m_context;
};

/** Block options whose coinbase differs from the default ones: a sibling of another hash. */
inline test_chain::BlockOptions WithExtra(unsigned char extra)
{
    test_chain::BlockOptions options;
    options.coinbase_extra = {extra};
    return options;
}

/** Runs the sync thread to its end: started, then joined. */
inline void SyncToEnd(BaseIndex& index)
{
    ASSERT_TRUE(index.StartBackgroundSync());
    BaseIndexTestAccess::JoinSync(index);
}

} // namespace index_test

#endif // VORLENT_TEST_INDEX_INDEX_FIXTURE_H
