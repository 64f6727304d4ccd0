#ifndef VORLENT_TEST_NODE_UTIL_IN_PROCESS_NODE_H
#define VORLENT_TEST_NODE_UTIL_IN_PROCESS_NODE_H

// The part every in-process node of the tests shares: a chainstate manager over a data
// directory with its one chainstate, validation signals served by a scheduler thread and,
// when asked, a pool. The node fixtures of the layers above (the event-log node, the pool
// admission fixture, the peer node, the RPC node, the ZeroMQ node) add their own parts on top
// and choose what differs through the options.

#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <dbwrapper.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <scheduler.h>
#include <sync.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace test_chain {

struct InProcessNodeOptions {
    //! The chain; it must outlive the node.
    const CChainParams* params{nullptr};
    //! The data directory; the node's own temporary one when null.
    const fs::path* datadir{nullptr};
    int32_t script_threads{0};
    //! Whether validation raises its events on the signals (a pool's go there either way).
    bool chain_events{true};
    std::function<void(kernel::ChainstateManagerOpts&)> adjust;
    std::function<void(node::BlockManager::Options&)> adjust_blocks;
    //! The block tree database, which every flush of the state writes: without it nothing
    //! may flush more than the coins cache.
    bool block_tree_db{true};
    bool coins_in_memory{false};
    size_t coins_db_cache{8 << 20};
    size_t coins_cache{8 << 20};
    //! The manager's cache budget set to the chainstate's caches, which leaving initial block
    //! download hands out again (an unset budget would shrink them to nothing then).
    bool cache_budget{true};
    //! A pool made before the chainstate and attached to it, its events on the signals.
    std::optional<kernel::MemPoolOptions> pool;
};

/**
 * Made empty or opened at once; a fixture that must first make what the options point at (its
 * notifications, its data directory's files) opens it in its own constructor. Close() ends it
 * in the order a node's shutdown does, and a part lent to a node context (moved out, null
 * here) is skipped: a fixture that lends one takes it back before.
 */
class InProcessNode
{
public:
    InProcessNode() = default;
    InProcessNode(kernel::Notifications& notifications, const InProcessNodeOptions& options) { Open(notifications, options); }
    ~InProcessNode() { Close(); }
    InProcessNode(const InProcessNode&) = delete;
    InProcessNode& operator=(const InProcessNode&) = delete;

    void Open(kernel::Notifications& notifications, const InProcessNodeOptions& options)
    {
        m_datadir = options.datadir ? *options.datadir : m_dir.path();
        m_scheduler = std::make_unique<CScheduler>();
        m_scheduler->m_service_thread = std::thread([s = m_scheduler.get()] { s->serviceQueue(); });
        m_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(*m_scheduler));
        if (options.pool) {
            kernel::MemPoolOptions pool_options{*options.pool};
            pool_options.signals = m_signals.get();
            bilingual_str error;
            m_pool = std::make_unique<CTxMemPool>(pool_options, error);
            EXPECT_TRUE(error.empty()) << error.original;
        }
        m_chainman = MakeChainman(m_interrupt, *options.params, m_datadir, notifications, options.script_threads,
            [&](kernel::ChainstateManagerOpts& o) {
                if (options.chain_events) o.event_signals = m_signals.get();
                if (options.adjust) options.adjust(o);
            },
            options.adjust_blocks);
        if (options.block_tree_db) {
            m_chainman->m_blockman.m_index_db =
                std::make_unique<kernel::BlockTreeDB>(DBParams{.path = m_datadir / "blocks" / "index", .cache_size = 1 << 20});
        }
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs = &m_chainman->InitializeChainstate(m_pool.get());
        m_cs->InitCoinsDB(options.coins_db_cache, options.coins_in_memory, /*should_wipe=*/false);
        m_cs->InitCoinsCache(options.coins_cache);
        if (options.cache_budget) {
            m_chainman->m_total_coinstip_cache = options.coins_cache;
            m_chainman->m_total_coinsdb_cache = options.coins_db_cache;
        }
    }

    /** The events queued so far delivered, then the scheduler stopped and every listener
     *  gone; once only. */
    void StopEvents()
    {
        if (m_events_stopped || !m_scheduler) return;
        m_events_stopped = true;
        if (m_signals) m_signals->SyncWithValidationInterfaceQueue();
        m_scheduler->stop();
        if (m_signals) m_signals->UnregisterAllValidationInterfaces();
    }
    /** The events stopped, then the pool (detached first), the manager and the signals gone. */
    void Close()
    {
        StopEvents();
        if (m_cs && m_chainman) {
            // The pool's entries are the chainstate's: its pointer goes with it.
            std::lock_guard<RecursiveMutex> lock{cs_main};
            for (Chainstate* cs : m_chainman->GetAll()) cs->m_mempool = nullptr;
        }
        m_pool.reset();
        m_chainman.reset();
        m_signals.reset();
        m_scheduler.reset();
    }

    /** Hands every part still here to a node context, for code that reads the node through
     *  one (RPC, the chain interface); TakeBack returns what the context still holds, before
     *  the node closes. While lent, only the members the context holds serve. */
    void LendTo(node::NodeContext& context)
    {
        if (m_scheduler) context.scheduler = std::move(m_scheduler);
        if (m_signals) context.validation_signals = std::move(m_signals);
        if (m_pool) context.mempool = std::move(m_pool);
        if (m_chainman) context.chainman = std::move(m_chainman);
    }
    void TakeBack(node::NodeContext& context)
    {
        if (context.scheduler) m_scheduler = std::move(context.scheduler);
        if (context.validation_signals) m_signals = std::move(context.validation_signals);
        if (context.mempool) m_pool = std::move(context.mempool);
        if (context.chainman) m_chainman = std::move(context.chainman);
    }

    /** What the data directory holds loaded as start-up loads it: the block index, the
     *  genesis block, the replay of an unfinished flush, the coins' tip, the best chain. */
    void Load()
    {
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            ASSERT_TRUE(m_chainman->LoadBlockIndex());
        }
        ASSERT_TRUE(!m_chainman->m_blockman.m_files_indexed || m_cs->LoadGenesisBlock());
        ASSERT_TRUE(m_cs->ReplayBlocks());
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            if (!m_cs->CoinsTip().GetBestBlock().IsNull()) {
                ASSERT_TRUE(m_cs->LoadChainTip());
            }
        }
        BlockValidationState state;
        ASSERT_TRUE(m_cs->ActivateBestChain(state)) << state.ToString();
    }

    /** Submits a block as a peer's answer to a request. */
    bool Submit(const std::shared_ptr<const CBlock>& block, bool requested = true, bool* new_block = nullptr)
    {
        return m_chainman->ProcessNewBlock(block, requested, /*min_pow_checked=*/true, new_block);
    }
    /** Stores and connects a block without events; the tip's beaten candidates go, so that the
     *  block index check holds once validation runs. */
    void PlaceBlock(const CBlock& block)
    {
        test_chain::PlaceBlock(*m_chainman, *m_cs, block);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs->PruneBlockIndexCandidates();
    }
    CBlockIndex* Tip()
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_cs->m_chain.Tip();
    }
    CBlockIndex* Lookup(const uint256& hash)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_chainman->m_blockman.LookupBlockIndex(hash);
    }
    /** The coins the database holds after a forced flush, as the builder hashes them. */
    uint256 FlushedCoins()
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs->ForceFlushStateToDisk();
        return CoinsSetHash(ReadAllCoins(m_cs->CoinsDB()));
    }

    test_util::TempDir m_dir;
    fs::path m_datadir;
    //! The manager's interrupt.
    util::SignalInterrupt m_interrupt;
    std::unique_ptr<CScheduler> m_scheduler;
    std::unique_ptr<ValidationSignals> m_signals;
    std::unique_ptr<CTxMemPool> m_pool;
    std::unique_ptr<ChainstateManager> m_chainman;
    Chainstate* m_cs{nullptr};

private:
    bool m_events_stopped{false};
};

} // namespace test_chain

#endif // VORLENT_TEST_NODE_UTIL_IN_PROCESS_NODE_H
