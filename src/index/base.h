#ifndef VORLENT_INDEX_BASE_H
#define VORLENT_INDEX_BASE_H

#include <dbwrapper.h>
#include <interfaces/chain.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/threadinterrupt.h>
#include <validationinterface.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

class CBlock;
class CBlockIndex;
class Chainstate;
struct CBlockLocator;

struct IndexSummary {
    std::string name;
    bool synced{false};
    int best_block_height{0};
    uint256 best_block_hash;
};

/**
 * An optional database derived from the blocks of the chain the node follows. The base
 * catches up on its own thread (Sync), then follows BlockConnected and ChainStateFlushed on
 * the validation queue; before the synced flag is set only the thread writes the index,
 * afterwards only the event handlers, so the Custom* operations never run concurrently.
 * A derived index stores its per-block records, undoes blocks and adds what it commits
 * besides the best-block locator, which goes into the same batch.
 *
 * Ownership: the index owns its database (GetDB), its chain interface and its thread; the
 * start-up code owns the index and must Stop it before the chainstate goes. The best block
 * pointer is into the block index, which outlives it.
 * Threads: Init, StartBackgroundSync, Interrupt and Stop belong to the thread that starts
 * and stops the node; GetSummary and BlockUntilSyncedToCurrentChain may be called from any
 * thread (RPC), never with cs_main held.
 * Failures: Init and StartBackgroundSync return false for an index that cannot open or
 * start (already reported); a failure while following the chain (a block that cannot be
 * read, written or rewound) is fatal: FatalError stops the node, and the index keeps its last
 * committed best block, from which it resumes at the next start.
 */
class BaseIndex : public CValidationInterface
{
public:
    /** An index database: the best-block locator and whatever the derived index keeps. */
    class DB : public CDBWrapper
    {
    public:
        DB(const fs::path& path, size_t n_cache_size, bool f_memory = false, bool f_wipe = false, bool f_obfuscate = false);

        /** False when absent or undecodable. */
        bool ReadBestBlock(CBlockLocator& locator) const;
        void WriteBestBlock(CDBBatch& batch, const CBlockLocator& locator);
    };

private:
    std::atomic<bool> m_initialized{false};
    std::atomic<bool> m_synced{false};
    std::atomic<const CBlockIndex*> m_best_block_index{nullptr};
    std::thread m_sync_thread;
    CThreadInterrupt m_interrupt;

    //! Between commits of the catch-up; a test accessor changes them.
    std::chrono::steady_clock::duration m_log_interval{SYNC_LOG_INTERVAL};
    std::chrono::steady_clock::duration m_locator_interval{SYNC_LOCATOR_WRITE_INTERVAL};

    /** Where a test may stop or end the process: after a block was appended by the sync
     *  thread, between CustomCommit and the batch write, after the batch write, and after
     *  CustomRewind before its commit. Empty outside tests. */
    enum class HookPoint { APPENDED, CUSTOM_COMMITTED, COMMITTED, REWOUND };
    std::function<void(HookPoint, const CBlockIndex*)> m_hook;
    void Hook(HookPoint point, const CBlockIndex* block)
    {
        if (m_hook) m_hook(point, block);
    }

    void Sync();
    /** Writes the derived state and the locator of the best block in one batch; false
     *  (logged) when there is no best block or a step fails. While the best block is not
     *  flushed by the chainstate nothing is written (true). */
    bool Commit();
    /** Whether a restart is sure to find the block in the block index: the chainstate has
     *  flushed it or a descendant. */
    bool IsFlushed(const CBlockIndex& block) const;
    /** Steps the data back from current_tip to its ancestor new_tip and commits there. */
    bool Rewind(const CBlockIndex* current_tip, const CBlockIndex* new_tip);

    virtual bool AllowPrune() const = 0;

    /** Stops the node through its abort path: a fatal warning, exit status failure, shutdown. */
    template <typename... Args>
    void FatalErrorf(const char* fmt, const Args&... args)
    {
        FatalError(tfm::format(fmt, args...));
    }
    void FatalError(const std::string& message);

    friend struct BaseIndexTestAccess;

protected:
    static constexpr auto SYNC_LOG_INTERVAL{std::chrono::seconds{30}};
    static constexpr auto SYNC_LOCATOR_WRITE_INTERVAL{std::chrono::seconds{30}};

    std::unique_ptr<interfaces::Chain> m_chain;
    Chainstate* m_chainstate{nullptr};
    const std::string m_name;

    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* pindex) override;
    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator) override;

    /** Called with cs_main held, once the best block is known (none for a new index). */
    [[nodiscard]] virtual bool CustomInit(const std::optional<interfaces::BlockKey>& block) { return true; }
    /** Records one block; blocks arrive in chain order. */
    [[nodiscard]] virtual bool CustomAppend(const interfaces::BlockInfo& block) { return true; }
    /** Adds the derived state to the batch that will also carry the locator. */
    virtual bool CustomCommit(CDBBatch& batch) { return true; }
    /** Undoes the blocks above new_tip, an ancestor of current_tip. */
    [[nodiscard]] virtual bool CustomRewind(const interfaces::BlockKey& current_tip, const interfaces::BlockKey& new_tip) { return true; }

    virtual DB& GetDB() const = 0;

    /** Records the best block and, for an index that may run on a pruning node, keeps
     *  the block data above it through the prune lock of the index's name. */
    void SetBestBlockIndex(const CBlockIndex* block);

public:
    BaseIndex(std::unique_ptr<interfaces::Chain> chain, std::string name);
    /** Interrupts and stops the index. */
    virtual ~BaseIndex();

    const std::string& GetName() const { return m_name; }

    /** False once the index has not caught up; otherwise waits for every block event queued
     *  so far to reach it. Not with cs_main held. */
    bool BlockUntilSyncedToCurrentChain() const;

    void Interrupt();
    /** Reads the locator and registers for events; false after a reported error. May run
     *  again after Stop. */
    [[nodiscard]] bool Init();
    /** Starts the catch-up thread; std::logic_error unless Init succeeded. */
    [[nodiscard]] bool StartBackgroundSync();
    /** Unregisters from the events, waiting for a delivery running on another thread, and
     *  joins the thread. A derived index calls it in its own destructor, before its members
     *  go. */
    void Stop();

    IndexSummary GetSummary() const;
};

#endif // VORLENT_INDEX_BASE_H
