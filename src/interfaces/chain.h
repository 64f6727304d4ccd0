#ifndef VORLENT_INTERFACES_CHAIN_H
#define VORLENT_INTERFACES_CHAIN_H

#include <blockfilter.h>
#include <common/settings.h>
#include <consensus/amount.h>
#include <kernel/chain.h>
#include <kernel/mempool_removal_reason.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <util/result.h>
#include <util/translation.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CBlockUndo;
class Coin;
class CRPCCommand;
class CScheduler;
struct FeeCalculation;
enum class ReplaceabilityState;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {
class Handler;

/** A block's hash and height: how an index names the ends of its data. */
struct BlockKey {
    uint256 hash;
    int height = -1;
};

/** What a block lookup should fill in; each request is a pointer set by its setter, and the
 *  lookup writes only through the pointers and into `found`. */
class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash)
    {
        m_hash = &hash;
        return *this;
    }
    FoundBlock& height(int& height)
    {
        m_height = &height;
        return *this;
    }
    FoundBlock& time(int64_t& time)
    {
        m_time = &time;
        return *this;
    }
    //! The greatest header time of the block and its ancestors.
    FoundBlock& maxTime(int64_t& max_time)
    {
        m_max_time = &max_time;
        return *this;
    }
    FoundBlock& mtpTime(int64_t& mtp_time)
    {
        m_mtp_time = &mtp_time;
        return *this;
    }
    //! Whether the active chain holds this very block.
    FoundBlock& inActiveChain(bool& in_active_chain)
    {
        m_in_active_chain = &in_active_chain;
        return *this;
    }
    //! The block's locator, its own hash first.
    FoundBlock& locator(CBlockLocator& locator)
    {
        m_locator = &locator;
        return *this;
    }
    //! A request for the block after this one in the active chain.
    FoundBlock& nextBlock(const FoundBlock& next_block)
    {
        m_next_block = &next_block;
        return *this;
    }
    //! The block read from disk; the null block when it cannot be read.
    FoundBlock& data(CBlock& data)
    {
        m_data = &data;
        return *this;
    }

    uint256* m_hash = nullptr;
    int* m_height = nullptr;
    int64_t* m_time = nullptr;
    int64_t* m_max_time = nullptr;
    int64_t* m_mtp_time = nullptr;
    bool* m_in_active_chain = nullptr;
    CBlockLocator* m_locator = nullptr;
    const FoundBlock* m_next_block = nullptr;
    CBlock* m_data = nullptr;
    //! Set by the lookup: whether the block was known.
    mutable bool found = false;
};

/** The per-block record handed to indexes and wallets. Without a block index entry the
 *  position fields keep their "none" values. */
struct BlockInfo {
    const uint256& hash;
    const uint256* prev_hash = nullptr;
    int height = -1;
    int file_number = -1;
    unsigned data_pos = 0;
    const CBlock* data = nullptr;
    const CBlockUndo* undo_data = nullptr;
    //! The greatest block time on the chain up to and including this block.
    unsigned max_chain_time = 0;

    explicit BlockInfo(const uint256& hash) : hash(hash) {}
};

//! What a settings update asks for once it has changed the value.
enum class SettingsAction {
    WRITE,
    SKIP_WRITE,
};

/** Changes a stored setting in place; no action abandons the update. */
using SettingsUpdate = std::function<std::optional<SettingsAction>(common::SettingsValue&)>;

/**
 * The node's chain as its clients (indexes, wallets) see it. Every call takes the locks
 * it needs itself; callers hold none of the node's.
 */
class Chain
{
public:
    virtual ~Chain() = default;

    /** Height of the active chain's tip; none while the chain is empty. */
    virtual std::optional<int> getHeight() = 0;
    /** The active chain's block at a height that exists. */
    virtual uint256 getBlockHash(int height) = 0;
    /** Whether the active chain has a tip; fills what `tip` asks for, all of it read at once. */
    virtual bool findTip(const FoundBlock& tip) = 0;
    /** Whether the active chain's block at the height has its data stored. */
    virtual bool haveBlockOnDisk(int height) = 0;
    virtual CBlockLocator getTipLocator() = 0;
    /** The locator from the block back to genesis; empty for an unknown block. */
    virtual CBlockLocator getActiveChainLocator(const uint256& block_hash) = 0;
    /** Height of the active chain's fork with the locator. */
    virtual std::optional<int> findLocatorFork(const CBlockLocator& locator) = 0;
    virtual bool hasBlockFilterIndex(BlockFilterType filter_type) = 0;
    /** Whether the block's filter matches any element; none without that index or filter. */
    virtual std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash,
                                                      const GCSFilter::ElementSet& filter_set) = 0;
    /** Whether the block is known; fills what `block` asks for. */
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;
    /** The first active-chain block at or after both the time (by maximum time) and the height. */
    virtual bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const FoundBlock& block) = 0;
    virtual bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const FoundBlock& ancestor_out = {}) = 0;
    virtual bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const FoundBlock& ancestor_out = {}) = 0;
    /** True only when all three requests were filled. */
    virtual bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const FoundBlock& ancestor_out = {},
                                    const FoundBlock& block1_out = {}, const FoundBlock& block2_out = {}) = 0;
    /** The chain's and the pool's coins for the map's outpoints; a cleared coin where none. */
    virtual void findCoins(std::map<COutPoint, Coin>& coins) = 0;
    virtual double guessVerificationProgress(const uint256& block_hash) = 0;
    /** Whether every block from min_height up to the block (or its ancestor at max_height)
     *  has its data stored. */
    virtual bool hasBlocks(const uint256& block_hash, int min_height = 0, std::optional<int> max_height = {}) = 0;
    virtual ReplaceabilityState isRBFOptIn(const CTransaction& tx) = 0;
    virtual bool isInMempool(const uint256& txid) = 0;
    virtual bool hasDescendantsInMempool(const uint256& txid) = 0;
    /** Submits without waiting for the validation queue; true on success. */
    virtual bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay, std::string& err_string) = 0;
    virtual void getTransactionAncestry(const uint256& txid, size_t& ancestors, size_t& descendants,
                                        size_t* ancestorsize = nullptr, CAmount* ancestorfees = nullptr) = 0;
    /** Per outpoint, the fee that lifts its unconfirmed ancestors to the rate. */
    virtual std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                                     const CFeeRate& target_feerate) = 0;
    /** The fee that lifts all the outpoints' unconfirmed ancestors, shared ones once. */
    virtual std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints,
                                                            const CFeeRate& target_feerate) = 0;
    virtual void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) = 0;
    /** Whether the transaction would fit the pool's ancestor and descendant limits. */
    virtual util::Result<void> checkChainLimits(const CTransactionRef& tx) = 0;
    virtual CFeeRate estimateSmartFee(int num_blocks, bool conservative, FeeCalculation* calc = nullptr) = 0;
    virtual unsigned int estimateMaxBlocks() = 0;
    virtual CFeeRate mempoolMinFee() = 0;
    virtual CFeeRate relayMinFee() = 0;
    virtual CFeeRate relayIncrementalFee() = 0;
    virtual CFeeRate relayDustFee() = 0;
    virtual bool havePruned() = 0;
    /** False while blocks are imported or reindexed, or in initial block download. */
    virtual bool isReadyToBroadcast() = 0;
    virtual bool isInitialBlockDownload() = 0;
    virtual bool shutdownRequested() = 0;
    virtual void initMessage(const std::string& message) = 0;
    virtual void initWarning(const bilingual_str& message) = 0;
    virtual void initError(const bilingual_str& message) = 0;
    virtual void showProgress(const std::string& title, int progress, bool resume_possible) = 0;

    /** A chain client's listener; the node calls it on the thread that delivers the event. */
    class Notifications
    {
    public:
        virtual ~Notifications() = default;
        virtual void transactionAddedToMempool(const CTransactionRef& tx) {}
        virtual void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) {}
        //! The record refers to the block and its entry; keep copies, not the record.
        virtual void blockConnected(ChainstateRole role, const BlockInfo& block) {}
        virtual void blockDisconnected(const BlockInfo& block) {}
        virtual void updatedBlockTip() {}
        virtual void chainStateFlushed(ChainstateRole role, const CBlockLocator& locator) {}
    };

    /** Subscribes the listener to the node's events until the handler disconnects. */
    virtual std::unique_ptr<Handler> handleNotifications(std::shared_ptr<Notifications> notifications) = 0;
    /** Returns once the events about a tip other than old_tip have been delivered; a null
     *  old_tip always waits. The caller holds no lock a queued event takes. */
    virtual void waitForNotificationsIfTipChanged(const uint256& old_tip) = 0;
    /** Registers the command in the RPC table until the handler disconnects; the command
     *  must outlive the handler. Throws once the RPC server runs. */
    virtual std::unique_ptr<Handler> handleRpc(const CRPCCommand& command) = 0;
    virtual bool rpcEnableDeprecated(const std::string& method) = 0;
    virtual void rpcRunLater(const std::string& name, std::function<void()> fn, int64_t seconds) = 0;
    virtual common::SettingsValue getSetting(const std::string& arg) = 0;
    virtual std::vector<common::SettingsValue> getSettingsList(const std::string& arg) = 0;
    /** The read-write setting; null when there is none. */
    virtual common::SettingsValue getRwSetting(const std::string& name) = 0;
    /** Changes the setting in place and writes the file when the update asks; a failed
     *  write returns false with the change kept in memory. Without a settings file (the
     *  node runs with -nosettings) a write throws, and the change is kept as well. */
    virtual bool updateRwSetting(const std::string& name, const SettingsUpdate& update_function) = 0;
    /** Replaces the setting; a null value deletes it. */
    virtual bool overwriteRwSetting(const std::string& name, common::SettingsValue& value, bool write = true) = 0;
    virtual bool deleteRwSettings(const std::string& name, bool write = true) = 0;
    /** Hands every pooled transaction, parents before children, to the listener on this
     *  thread, under cs_main and the pool's lock. */
    virtual void requestMempoolTransactions(Notifications& notifications) = 0;
    virtual bool isSnapshotActive() = 0;
    /** The node context served, for clients inside the node's process. */
    virtual node::NodeContext* context() { return nullptr; }
    /** The node's warning about the loaded wallets, replaced by this message; an empty one
     *  removes it. */
    virtual void setWalletWarning(const bilingual_str& message) = 0;
};

/** The chain interface of a node; made only by start-up code (and tests), which own the node. */
std::unique_ptr<Chain> MakeChain(node::NodeContext& node);

/** A component that follows the chain inside the node (the wallet loader), held in the
 *  node context's chain clients. Start-up calls registerRpcs, verify, load and start in
 *  that order; shutdown calls flush, then stop, then destroys it. */
class ChainClient
{
public:
    virtual ~ChainClient() = default;
    virtual void registerRpcs() = 0;
    //! False stops start-up.
    virtual bool verify() = 0;
    //! False stops start-up.
    virtual bool load() = 0;
    virtual void start(CScheduler& scheduler) = 0;
    virtual void flush() = 0;
    virtual void stop() = 0;
    virtual void setMockTime(int64_t time) = 0;
    //! Moves the tasks of the scheduler given to start forward.
    virtual void schedulerMockForward(std::chrono::seconds delta_seconds) = 0;
};
} // namespace interfaces

#endif // VORLENT_INTERFACES_CHAIN_H
