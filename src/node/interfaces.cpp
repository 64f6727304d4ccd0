/*
 * Wraps one NodeContext in the abstract interfaces through which a chain client, a block producer
 * and a user interface drive the node. The three main classes keep only the context and look up
 * the chain manager, mempool, connection manager and so on in it at each call, so a component that
 * is created later is seen by the next call. Chain lookups take cs_main, copy what was asked for
 * into the caller's outputs and let go again. Subscriptions come back as interfaces::Handler
 * objects for the caller to keep. The Make functions at the end of each half are the way in.
 */
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/mining.h>

#include <chain.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <index/blockfilterindex.h>
#include <init/init.h>
#include <kernel/chain.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/miner.h>
#include <node/mini_miner.h>
#include <node/transaction.h>
#include <node/warnings.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <primitives/coin.h>
#include <rpc/protocol.h>
#include <rpc/server.h>
#include <sync.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <validation.h>
#include <validationinterface.h>

#include <memory>
#include <mutex>
#include <utility>

namespace node {
namespace {
using ChainLock = std::unique_lock<RecursiveMutex>;

/** Fills the request for the entry, as the active chain stood when `lock` was taken. The
 *  block read of a data request runs with `lock` released by a scoped reverse lock, so that
 *  a read that throws still leaves it held for the caller's unlock. */
bool FillBlock(const CBlockIndex* index, const interfaces::FoundBlock& block, ChainLock& lock, const CChain& active,
               const BlockManager& blockman) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    // A null index is how the callers pass on "not found". Nothing has been written at this point,
    // so the outputs and the `found` flag keep whatever they held before.
    if (!index) return false;
    // Each output is a pointer the caller sets only for a field it wants; the null ones are
    // skipped.
    if (block.m_hash) *block.m_hash = index->GetBlockHash();
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_time) *block.m_time = index->GetBlockTime();
    if (block.m_max_time) *block.m_max_time = index->nMaxTime;
    if (block.m_mtp_time) *block.m_mtp_time = index->GetMedianTimePast();
    // The entry may sit on a stale branch, so it is compared with the active entry of its own
    // height. If a block at height 100 lost to a rival, active[100] is the rival and the answer is
    // false.
    if (block.m_in_active_chain) *block.m_in_active_chain = active[index->nHeight] == index;
    if (block.m_locator) *block.m_locator = GetLocator(index);
    if (block.m_next_block) {
        // Only a block of the active chain has a definite successor. For a tip at height 500,
        // active[501] is null; for a stale block null is chosen outright. The nested request is
        // then left unfilled, while this block still counts as found.
        const CBlockIndex* next = active[index->nHeight] == index ? active[index->nHeight + 1] : nullptr;
        // Must come before the data read below: the successor is looked up while this level still
        // holds the lock. The nested result is dropped, so the caller learns of it from the nested
        // request's own `found` flag.
        FillBlock(next, *block.m_next_block, lock, active, blockman);
    }
    // Kept as the last step that fills an output. Once the lock is released the active chain can
    // change, and fields filled after that could describe a different chain from those filled
    // before.
    if (block.m_data) {
        REVERSE_LOCK(lock);
        // A failed read, for instance of a block whose file has been pruned, is not reported as
        // "not found": the block is set to null and the function still returns true. A caller that
        // asks for data has to test the block with IsNull().
        if (!blockman.ReadBlockFromDisk(*block.m_data, *index)) block.m_data->SetNull();
    }
    block.found = true;
    return true;
}

/** Forwards the validation events a chain client takes; the others keep the empty defaults. */
class NotificationsProxy : public CValidationInterface
{
public:
    explicit NotificationsProxy(std::shared_ptr<interfaces::Chain::Notifications> notifications)
        : m_notifications{std::move(notifications)}
    {
    }
    virtual ~NotificationsProxy() = default;
    // Only the transaction itself goes to the client; the other details of the event and its
    // sequence number stop here.
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t) override
    {
        m_notifications->transactionAddedToMempool(tx.m_tx);
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t) override
    {
        m_notifications->transactionRemovedFromMempool(tx, reason);
    }
    void BlockConnected(ChainstateRole role, const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        // block.get() passes a bare pointer with no share in ownership, so a client may count on
        // the block's data only during the callback and must copy what it wants to keep. The same
        // holds for blockDisconnected below.
        m_notifications->blockConnected(role, kernel::MakeBlockInfo(index, block.get()));
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index) override
    {
        m_notifications->blockDisconnected(kernel::MakeBlockInfo(index, block.get()));
    }
    // The client learns only that the tip moved, not from where to where. It has to ask for the
    // new tip itself, and by then the tip may have moved again.
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override { m_notifications->updatedBlockTip(); }
    void ChainStateFlushed(ChainstateRole role, const CBlockLocator& locator) override
    {
        m_notifications->chainStateFlushed(role, locator);
    }

private:
    // A share in the client's object, which therefore lives at least as long as the proxy even if
    // the client drops its own pointer.
    const std::shared_ptr<interfaces::Chain::Notifications> m_notifications;
};

// Ties a client's subscription to validation events to the life of one object: registered on
// construction, unregistered by disconnect() or the destructor, whichever comes first. The signals
// are held by reference and are used by the destructor, so they must outlive a handler that is
// still connected.
class NotificationsHandlerImpl : public interfaces::Handler
{
public:
    NotificationsHandlerImpl(ValidationSignals& signals, std::shared_ptr<interfaces::Chain::Notifications> notifications)
        : m_signals{signals}, m_proxy{std::make_shared<NotificationsProxy>(std::move(notifications))}
    {
        m_signals.RegisterSharedValidationInterface(m_proxy);
    }
    ~NotificationsHandlerImpl() override { disconnect(); }
    void disconnect() override
    {
        // A null proxy marks the handler as disconnected, which makes a second call, such as the
        // destructor's after an explicit disconnect(), do nothing.
        if (!m_proxy) return;
        // The signals find the subscription by the pointer that was registered, so the reset has
        // to come after this call.
        m_signals.UnregisterSharedValidationInterface(m_proxy);
        m_proxy.reset();
    }

private:
    ValidationSignals& m_signals;
    std::shared_ptr<NotificationsProxy> m_proxy;
};

/** The code with which a wallet command says the request names no loaded wallet. */
constexpr int WALLET_NOT_FOUND_CODE{-18};

// Keeps an RPC command in the table while the handler is connected. What is registered is
// m_command, a copy of the caller's command whose callback is replaced by a wrapper that can turn
// "no such wallet" into "not handled". The table holds the address of that member and the lambda
// captures `this`, so the object has to stay at one address from construction to disconnect().
class RpcHandlerImpl : public interfaces::Handler
{
public:
    explicit RpcHandlerImpl(const CRPCCommand& command) : m_command{command}, m_wrapped_command{&command}
    {
        // Returning false tells the table that the request was not handled and the next command of
        // the same name may try. Otherwise the wrapped handler's own answer is passed on
        // unchanged.
        m_command.handler = [this](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
            if (!m_wrapped_command) return false;
            try {
                return m_wrapped_command->handler(request, result, last_handler);
            } catch (const UniValue& e) {
                // A wallet command that finds no wallet of the request's name leaves it to
                // a later one of the same name; the last one's error reaches the caller.
                if (!last_handler) {
                    // Take two commands of one name that both throw code -18. The first runs with
                    // last_handler false, so its error becomes false here; the second runs with
                    // last_handler true and its error is rethrown. An error with another code, or
                    // without a numeric one, is rethrown at once even if further handlers remain.
                    const UniValue& code = e["code"];
                    if (code.isNum() && code.getInt<int>() == WALLET_NOT_FOUND_CODE) return false;
                }
                throw;
            }
        };
        // Comes last, since from here on the table can call the command and the wrapper has to be
        // in place by then.
        tableRPC.appendCommand(m_command.name, &m_command);
    }
    ~RpcHandlerImpl() override { disconnect(); }
    void disconnect() final
    {
        if (!m_wrapped_command) return;
        // Cleared before the removal: a second disconnect() returns early, and a call that still
        // reaches the wrapper is answered with "not handled".
        m_wrapped_command = nullptr;
        tableRPC.removeCommand(m_command.name, &m_command);
    }

private:
    CRPCCommand m_command;
    // Not owned. The command given to handleRpc() must stay alive until the handler is
    // disconnected; null from then on.
    const CRPCCommand* m_wrapped_command;
};

// A chain client's view of the node. Mempool, fee estimator and warnings may be absent, and the
// methods that use them then give a neutral answer; chain manager, arguments and validation
// signals are required and go through Assert. Each call locks for itself, so the tip can change
// between two calls. A client that needs several facts about one block should ask for them in a
// single FoundBlock request.
class ChainImpl : public interfaces::Chain
{
public:
    explicit ChainImpl(NodeContext& node) : m_node{node} {}

    std::optional<int> getHeight() override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const int height = chainman().ActiveChain().Height();
        // An empty chain has a negative height, which becomes nullopt; height 0 is a real answer,
        // the genesis block.
        if (height < 0) return std::nullopt;
        return height;
    }
    uint256 getBlockHash(int height) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const CBlockIndex* block = chainman().ActiveChain()[height];
        // Callers ask only for heights they know the active chain has.
        Assert(block);
        return block->GetBlockHash();
    }
    bool findTip(const interfaces::FoundBlock& tip) override
    {
        // A unique_lock rather than a lock_guard, because FillBlock() has to be able to release it
        // around a disk read. The other find methods use it for the same reason. On an empty chain
        // the tip is null and the result is false.
        ChainLock lock{::cs_main};
        return FillBlock(chainman().ActiveChain().Tip(), tip, lock, chainman().ActiveChain(), chainman().m_blockman);
    }
    bool haveBlockOnDisk(int height) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const CBlockIndex* block = chainman().ActiveChain()[height];
        // A height outside the active chain gives a null entry and so false. The flag alone is not
        // enough: the entry must also have a known, nonzero transaction count.
        return block && (block->nStatus & BLOCK_HAVE_DATA) && block->nTx > 0;
    }
    CBlockLocator getTipLocator() override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        return chainman().ActiveChain().GetLocator();
    }
    CBlockLocator getActiveChainLocator(const uint256& block_hash) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        return GetLocator(chainman().m_blockman.LookupBlockIndex(block_hash));
    }
    std::optional<int> findLocatorFork(const CBlockLocator& locator) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        // The fork is the last block that the locator and the active chain share, so a client that
        // was on a stale branch learns how far back it has to go.
        if (const CBlockIndex* fork = chainman().ActiveChainstate().FindForkInGlobalIndex(locator)) return fork->nHeight;
        return std::nullopt;
    }
    bool hasBlockFilterIndex(BlockFilterType filter_type) override { return GetBlockFilterIndex(filter_type) != nullptr; }
    // Has three outcomes. nullopt means the question can't be answered: no index of this type, an
    // unknown block, or no filter stored for it. False is definite, so the block need not be read.
    // True is only probable, since these filters allow false positives, and the caller has to look
    // into the block itself.
    std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash,
                                              const GCSFilter::ElementSet& filter_set) override
    {
        const BlockFilterIndex* index = GetBlockFilterIndex(filter_type);
        if (!index) return std::nullopt;
        const CBlockIndex* block_index;
        {
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            block_index = chainman().m_blockman.LookupBlockIndex(block_hash);
        }
        // The filter is read from disk without cs_main.
        BlockFilter filter;
        if (!block_index || !index->LookupFilter(block_index, filter)) return std::nullopt;
        return filter.GetFilter().MatchAny(filter_set);
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        ChainLock lock{::cs_main};
        return FillBlock(chainman().m_blockman.LookupBlockIndex(hash), block, lock, chainman().ActiveChain(), chainman().m_blockman);
    }
    bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override
    {
        ChainLock lock{::cs_main};
        const CChain& active = chainman().ActiveChain();
        // Both bounds apply to the same block; if no block of the active chain meets them, the
        // null result makes this return false.
        return FillBlock(active.FindEarliestAtLeast(min_time, min_height), block, lock, active, chainman().m_blockman);
    }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const interfaces::FoundBlock& ancestor_out) override
    {
        ChainLock lock{::cs_main};
        const CBlockIndex* block = chainman().m_blockman.LookupBlockIndex(block_hash);
        // The search follows the block's own branch, not the active chain. For a block at height
        // 100 on a losing branch, height 98 gives that branch's block even where the active chain
        // has another one. A height above the block's own gives null, hence false.
        const CBlockIndex* ancestor = block ? block->GetAncestor(ancestor_height) : nullptr;
        return FillBlock(ancestor, ancestor_out, lock, chainman().ActiveChain(), chainman().m_blockman);
    }
    bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const interfaces::FoundBlock& ancestor_out) override
    {
        ChainLock lock{::cs_main};
        const CBlockIndex* block = chainman().m_blockman.LookupBlockIndex(block_hash);
        const CBlockIndex* ancestor = chainman().m_blockman.LookupBlockIndex(ancestor_hash);
        // Descent is checked by height: an entry at height 90 is an ancestor only if the block's
        // own branch has that very entry at 90. Comparing pointers is enough, as the index keeps
        // one entry per hash. A block passes as its own ancestor.
        if (block && ancestor && block->GetAncestor(ancestor->nHeight) != ancestor) ancestor = nullptr;
        return FillBlock(ancestor, ancestor_out, lock, chainman().ActiveChain(), chainman().m_blockman);
    }
    bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const interfaces::FoundBlock& ancestor_out,
                            const interfaces::FoundBlock& block1_out, const interfaces::FoundBlock& block2_out) override
    {
        ChainLock lock{::cs_main};
        const CChain& active = chainman().ActiveChain();
        const BlockManager& blockman = chainman().m_blockman;
        const CBlockIndex* block1 = blockman.LookupBlockIndex(block_hash1);
        const CBlockIndex* block2 = blockman.LookupBlockIndex(block_hash2);
        // If either hash is unknown there is nothing to compare, and a null ancestor is passed on
        // as "not found".
        const CBlockIndex* ancestor = block1 && block2 ? LastCommonAncestor(block1, block2) : nullptr;
        // All three are filled whatever the others give.
        const bool found_ancestor = FillBlock(ancestor, ancestor_out, lock, active, blockman);
        const bool found1 = FillBlock(block1, block1_out, lock, active, blockman);
        const bool found2 = FillBlock(block2, block2_out, lock, active, blockman);
        // The results are gathered in variables first, because a single && over the calls would
        // stop at the first false and skip the rest. With only block_hash2 unknown, block1_out is
        // still filled, yet the result is false.
        return found_ancestor && found1 && found2;
    }
    void findCoins(std::map<COutPoint, Coin>& coins) override { return FindCoins(m_node, coins); }
    double guessVerificationProgress(const uint256& block_hash) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const CBlockIndex* block = chainman().m_blockman.LookupBlockIndex(block_hash);
        if (!block) return 0;
        return GuessVerificationProgress(chainman().GetParams().TxData(), block);
    }
    // Tells whether block data is stored without a gap from a starting block down to min_height.
    // The start is the given block or, if max_height is not above it, its ancestor at max_height.
    // For a block at 100 with min_height 90 and max_height 95, the blocks 95 to 90 are checked;
    // with max_height 120 the walk starts at 100.
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const CBlockIndex* block = chainman().m_blockman.LookupBlockIndex(block_hash);
        // A negative maximum height names no ancestor, so nothing is known to be stored.
        if (block && max_height && block->nHeight >= *max_height) block = block->GetAncestor(*max_height);
        for (; block; block = block->pprev) {
            if (!(block->nStatus & BLOCK_HAVE_DATA)) return false;
            // Tested after the data flag, so the lowest block of the range is checked too. The
            // second condition ends the walk at genesis, whatever min_height is.
            if (block->nHeight <= min_height || !block->pprev) return true;
        }
        // Reached only when there was no block to start from, since the loop returns at the latest
        // on the block without a predecessor.
        return false;
    }
    ReplaceabilityState isRBFOptIn(const CTransaction& tx) override
    {
        // With no pool there are no unconfirmed ancestors to consult, so the transaction is judged
        // as it would be against an empty one.
        if (!m_node.mempool) return IsRBFOptInEmptyMempool(tx);
        return IsRBFOptIn(tx, *m_node.mempool);
    }
    bool isInMempool(const uint256& txid) override
    {
        if (!m_node.mempool) return false;
        std::lock_guard lock{m_node.mempool->cs};
        return m_node.mempool->GetIter(txid).has_value();
    }
    bool hasDescendantsInMempool(const uint256& txid) override
    {
        if (!m_node.mempool) return false;
        std::lock_guard lock{m_node.mempool->cs};
        const auto entry = m_node.mempool->GetIter(txid);
        // The count includes the transaction itself: 1 means it stands alone, and 2 is the first
        // value with a descendant. A transaction that is not in the pool gives false.
        return entry && (*entry)->GetCountWithDescendants() > 1;
    }
    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay, std::string& err_string) override
    {
        // The error code is reduced to success or failure; the reason is left to err_string. As
        // the call does not wait for callbacks, it may return before the client has been notified
        // of its own transaction.
        return BroadcastTransaction(m_node, tx, err_string, max_tx_fee, relay, /*wait_callback=*/false) == TransactionError::OK;
    }
    void getTransactionAncestry(const uint256& txid, size_t& ancestors, size_t& descendants, size_t* ancestorsize,
                                CAmount* ancestorfees) override
    {
        // Zeroed first, so that without a mempool both counts read 0. The optional size and fee
        // outputs are left untouched in that case.
        ancestors = descendants = 0;
        if (!m_node.mempool) return;
        m_node.mempool->GetTransactionAncestry(txid, ancestors, descendants, ancestorsize, ancestorfees);
    }
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints,
                                                             const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) {
            std::map<COutPoint, CAmount> bump_fees;
            // The result still needs an entry for each outpoint asked about. Without a pool no
            // unconfirmed ancestor is known, so nothing has to be bumped and each fee is 0. An
            // outpoint listed twice gets one entry.
            for (const COutPoint& outpoint : outpoints) bump_fees.emplace(outpoint, 0);
            return bump_fees;
        }
        return MiniMiner(*m_node.mempool, outpoints).CalculateBumpFees(target_feerate);
    }
    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        if (!m_node.mempool) return 0;
        // One fee for all the outpoints spent together. It need not equal the sum of the
        // individual fees, because outpoints can share unconfirmed ancestors.
        return MiniMiner(*m_node.mempool, outpoints).CalculateTotalBumpFees(target_feerate);
    }
    void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        // Without a pool the default limits are reported, so a client can plan its transaction
        // chains the same way in both cases.
        const kernel::MemPoolLimits limits{m_node.mempool ? m_node.mempool->m_opts.limits : kernel::MemPoolLimits{}};
        limit_ancestor_count = limits.ancestor_count;
        limit_descendant_count = limits.descendant_count;
    }
    util::Result<void> checkChainLimits(const CTransactionRef& tx) override
    {
        // An empty result means success: with no pool there are no chains of unconfirmed
        // transactions to limit.
        if (!m_node.mempool) return {};
        // A throwaway entry that never enters the pool. It is built to obtain the transaction's
        // weight, so fee, time, height and the rest can be zero.
        const CTxMemPoolEntry entry{tx, /*fee=*/0, /*time=*/0, /*entry_height=*/0, /*entry_sequence=*/0,
                                    /*spends_coinbase=*/false, /*sigops_cost=*/0, LockPoints{}};
        // With a sigop cost of 0 the weight alone decides, divided by four and rounded up: a
        // weight of 561 gives 141 virtual bytes.
        const int64_t vsize = GetVirtualTransactionSize(entry.GetTxWeight(), /*sigop_cost=*/0, ::nBytesPerSigOp);
        std::lock_guard lock{m_node.mempool->cs};
        return m_node.mempool->CheckPackageLimits({tx}, vsize);
    }
    CFeeRate estimateSmartFee(int num_blocks, bool conservative, FeeCalculation* calc) override
    {
        // A zero rate stands for "no estimate", not for a free transaction, so callers have to
        // test for it before use. `calc` is not written in this case.
        if (!m_node.fee_estimator) return {};
        return m_node.fee_estimator->estimateSmartFee(num_blocks, calc, conservative);
    }
    unsigned int estimateMaxBlocks() override
    {
        if (!m_node.fee_estimator) return 0;
        return m_node.fee_estimator->HighestTargetTracked(FeeEstimateHorizon::Long);
    }
    CFeeRate mempoolMinFee() override
    {
        if (!m_node.mempool) return {};
        return m_node.mempool->GetMinFee();
    }
    CFeeRate relayMinFee() override { return PoolOptions().min_relay_feerate; }
    CFeeRate relayIncrementalFee() override { return PoolOptions().incremental_relay_feerate; }
    CFeeRate relayDustFee() override { return PoolOptions().dust_relay_feerate; }
    bool havePruned() override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        return chainman().m_blockman.m_have_pruned;
    }
    bool isReadyToBroadcast() override
    {
        const BlockManager& blockman = chainman().m_blockman;
        // All three must hold: no block import under way, block files indexed, and initial
        // download finished. Before that the node's tip may lie far behind, and a transaction
        // would be judged against an outdated chain.
        return !blockman.m_importing && blockman.m_files_indexed && !isInitialBlockDownload();
    }
    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }
    bool shutdownRequested() override { return ShutdownRequested(m_node); }
    void initMessage(const std::string& message) override { ::uiInterface.InitMessage(message); }
    void initWarning(const bilingual_str& message) override { InitWarning(message); }
    void initError(const bilingual_str& message) override { InitError(message); }
    void showProgress(const std::string& title, int progress, bool resume_possible) override
    {
        ::uiInterface.ShowProgress(title, progress, resume_possible);
    }
    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override
    {
        return std::make_unique<NotificationsHandlerImpl>(validation_signals(), std::move(notifications));
    }
    void waitForNotificationsIfTipChanged(const uint256& old_tip) override
    {
        // A null hash means the caller knows no tip, so the wait takes place in any case. If the
        // tip is still the caller's, there is no tip change to wait for and the call returns at
        // once.
        if (!old_tip.IsNull()) {
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            if (old_tip == chainman().ActiveChain().Tip()->GetBlockHash()) return;
        }
        // Called with cs_main released, which is why the check above has its own scope: a queued
        // callback that needs the lock could not finish while this thread held it and waited for
        // the queue.
        validation_signals().SyncWithValidationInterfaceQueue();
    }
    std::unique_ptr<interfaces::Handler> handleRpc(const CRPCCommand& command) override
    {
        return std::make_unique<RpcHandlerImpl>(command);
    }
    bool rpcEnableDeprecated(const std::string& method) override { return IsDeprecatedRPCEnabled(method); }
    void rpcRunLater(const std::string& name, std::function<void()> fn, int64_t seconds) override
    {
        RPCRunLater(name, std::move(fn), seconds);
    }
    common::SettingsValue getSetting(const std::string& name) override { return args().GetSetting(name); }
    std::vector<common::SettingsValue> getSettingsList(const std::string& name) override { return args().GetSettingsList(name); }
    common::SettingsValue getRwSetting(const std::string& name) override
    {
        // Copied out while the settings are locked, so the result does not depend on later
        // changes. Only rw_settings is consulted, and a name missing there gives a null value.
        common::SettingsValue result;
        args().LockSettings([&](const common::Settings& settings) {
            if (const auto it = settings.rw_settings.find(name); it != settings.rw_settings.end()) result = it->second;
        });
        return result;
    }
    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function) override
    {
        std::optional<interfaces::SettingsAction> action;
        // The update function works on the stored value in place under the settings lock, so no
        // other thread can change it between reading and writing.
        args().LockSettings([&](common::Settings& settings) { action = update_function(settings.rw_settings[name]); });
        if (!action) return false;
        // The file is written only after the settings have been unlocked. No action gives false,
        // SKIP_WRITE gives true without a write, and WRITE gives true only if the file was
        // written.
        return *action == interfaces::SettingsAction::SKIP_WRITE || args().WriteSettingsFile();
    }
    bool overwriteRwSetting(const std::string& name, common::SettingsValue& value, bool write) override
    {
        // A null value is a request to delete, so no null is stored under the name by this path.
        if (value.isNull()) return deleteRwSettings(name, write);
        return updateRwSetting(name, [&](common::SettingsValue& stored) {
            // The value is moved, not copied: the caller's variable must not be relied on after
            // the call.
            stored = std::move(value);
            return write ? interfaces::SettingsAction::WRITE : interfaces::SettingsAction::SKIP_WRITE;
        });
    }
    bool deleteRwSettings(const std::string& name, bool write) override
    {
        args().LockSettings([&](common::Settings& settings) { settings.rw_settings.erase(name); });
        // With `write` false only the settings in memory change and the call succeeds; otherwise
        // the result is that of the file write.
        return !write || args().WriteSettingsFile();
    }
    void requestMempoolTransactions(Notifications& notifications) override
    {
        if (!m_node.mempool) return;
        // Both locks are held for the whole replay, so no transaction can enter or leave the pool
        // halfway through. cs_main is taken before the pool's lock; taking them the other way
        // round could deadlock against a thread that follows this order. The client's callback
        // runs under both and must not wait for a thread that needs either.
        std::lock_guard<RecursiveMutex> main_lock{::cs_main};
        std::lock_guard pool_lock{m_node.mempool->cs};
        for (const CTxMemPoolEntry& entry : m_node.mempool->entryAll()) {
            notifications.transactionAddedToMempool(entry.GetSharedTx());
        }
    }
    bool isSnapshotActive() override { return chainman().IsSnapshotActive(); }
    NodeContext* context() override { return &m_node; }
    void setWalletWarning(const bilingual_str& message) override
    {
        if (!m_node.warnings) return;
        // The previous wallet warning is removed before a new one is set, so at most one is shown.
        // An empty message therefore just clears it.
        m_node.warnings->Unset(node::Warning::WALLET_CONDITION);
        if (!message.empty()) m_node.warnings->Set(node::Warning::WALLET_CONDITION, message);
    }

private:
    // Callable only while the context has a chain manager; a missing one is a programming error
    // that the Assert catches. The same goes for the next two accessors.
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }
    ArgsManager& args() { return *Assert(m_node.args); }
    ValidationSignals& validation_signals() { return *Assert(m_node.validation_signals); }
    // Options of the mempool, or the defaults if there is none. Returned by reference, so the
    // defaults are static: a local object would be gone before the caller could read it.
    const kernel::MemPoolOptions& PoolOptions()
    {
        static const kernel::MemPoolOptions defaults{};
        return m_node.mempool ? m_node.mempool->m_opts : defaults;
    }

    NodeContext& m_node;
};

// The node as a block producer sees it: make a template on the current tip, check a candidate
// against that tip, and submit the finished block. It keeps only the context, and its methods
// expect chain manager and mempool to exist, as the accessors and pointers here are used without a
// fallback.
class MinerImpl : public interfaces::Mining
{
public:
    explicit MinerImpl(NodeContext& node) : m_node{node} {}

    bool isTestChain() override { return chainman().GetParams().GetChainType() != ChainType::MAIN; }
    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }
    std::optional<uint256> getTipHash() override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const CBlockIndex* tip = chainman().ActiveChain().Tip();
        if (!tip) return std::nullopt;
        return tip->GetBlockHash();
    }
    std::unique_ptr<CBlockTemplate> createNewBlock(const CScript& script_pub_key, const BlockCreateOptions& options) override
    {
        // The caller's wishes are entered first and the node's arguments applied afterwards, so
        // where both set the same field, the arguments have the last word.
        BlockAssembler::Options assembler_options;
        assembler_options.include_mempool = options.use_mempool;
        assembler_options.coinbase_max_additional_weight = options.coinbase_max_additional_weight;
        assembler_options.coinbase_output_max_additional_sigops = options.coinbase_output_max_additional_sigops;
        ApplyArgsManOptions(*Assert(m_node.args), assembler_options);
        return BlockAssembler{chainman().ActiveChainstate(), context()->mempool.get(), assembler_options}.CreateNewBlock(script_pub_key);
    }
    bool processNewBlock(const std::shared_ptr<const CBlock>& block, bool* new_block) override
    {
        // The block comes from a local caller, not from a peer, so it is processed as if it had
        // been requested and the minimum work check counts as already done.
        return chainman().ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, new_block);
    }
    unsigned int getTransactionsUpdated() override { return context()->mempool->GetTransactionsUpdated(); }
    bool testBlockValidity(const CBlock& block, bool check_merkle_root, BlockValidationState& state) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        CBlockIndex* tip = chainman().ActiveChain().Tip();
        // The test below validates the block as a child of the tip, so a block with another parent
        // is turned away first, with the reason in `state`. The lock spans both steps, which keeps
        // the tip from changing between them.
        if (block.hashPrevBlock != tip->GetBlockHash()) {
            state.MarkError("Block does not connect to current chain tip.");
            return false;
        }
        // Proof of work is not checked, so a template can be tested before anyone has searched for
        // a nonce.
        return TestBlockValidity(state, chainman().GetParams(), chainman().ActiveChainstate(), block, tip,
                                 /*check_pow=*/false, check_merkle_root);
    }
    NodeContext* context() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }

    NodeContext& m_node;
};
} // namespace
} // namespace node

namespace interfaces {
// The result keeps a reference to the context, which must therefore outlive it. MakeMining() asks
// the same.
std::unique_ptr<Chain> MakeChain(node::NodeContext& node) { return std::make_unique<node::ChainImpl>(node); }
std::unique_ptr<Mining> MakeMining(node::NodeContext& node) { return std::make_unique<node::MinerImpl>(node); }
} // namespace interfaces

// ---------------------------------------------------------------------------------------
// The node interface.

#include <banman.h>
#include <chainparams.h>
#include <external_signer.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <kernel/context.h>
#include <key.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <netbase.h>
#include <node/warnings.h>
#include <util/chaintype.h>

#include <boost/signals2/connection.hpp>

namespace node {
namespace {
class ExternalSignerImpl : public interfaces::ExternalSigner
{
public:
    explicit ExternalSignerImpl(::ExternalSigner signer) : m_signer{std::move(signer)} {}
    std::string getName() override { return m_signer.m_name; }

private:
    ::ExternalSigner m_signer;
};

// Lets a user interface start, query, configure and stop the node. baseInitialize() comes before
// appInitMain(); startShutdown() only asks for the stop, and appShutdown() carries it out. Network
// and mempool queries work at any stage and give zero, false or nothing while their component is
// absent. Chain queries go through an Assert instead and have to wait until the chain manager
// exists.
class NodeImpl : public interfaces::Node
{
public:
    explicit NodeImpl(NodeContext& context) : m_context{&context} {}

    void initLogging() override { InitLogging(args()); }
    void initParameterInteraction() override { InitParameterInteraction(args()); }
    bilingual_str getWarnings() override
    {
        bilingual_str joined;
        for (const bilingual_str& message : Assert(m_context->warnings)->GetMessages()) {
            // The separator goes only between messages: two give "A<hr />B", one stands alone, and
            // none gives an empty string. It is markup, so it is marked as untranslated.
            if (!joined.empty()) joined += Untranslated("<hr />");
            joined += message;
        }
        return joined;
    }
    int getExitStatus() override { return Assert(m_context)->exit_status.load(); }
    uint32_t getLogCategories() override { return LogInstance().GetCategoryMask(); }
    bool baseInitialize() override
    {
        // The steps run in a fixed order and the first failure ends the start-up, leaving the
        // later components uncreated. The exit status is handed over so that this step can set the
        // code the process ends with.
        if (!AppInitBasicSetup(args(), Assert(context())->exit_status)) return false;
        if (!AppInitParameterInteraction(args())) return false;
        m_context->warnings = std::make_unique<node::Warnings>();
        // Has to exist before the sanity checks, which are given the kernel context.
        m_context->kernel = std::make_unique<kernel::Context>();
        m_context->ecc_context = std::make_unique<ECC_Context>();
        if (!AppInitSanityChecks(*m_context->kernel)) return false;
        if (!AppInitLockDataDirectory()) return false;
        return AppInitInterfaces(*m_context);
    }
    bool appInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        if (AppInitMain(*m_context, tip_info)) return true;
        // Also recorded in the context, so that getExitStatus() reports the failure later, when
        // this return value is long gone.
        m_context->exit_status.store(EXIT_FAILURE);
        return false;
    }
    void appShutdown() override
    {
        // Interrupting tells the threads to stop, and the shutdown then waits for them and frees
        // the components. In the reverse order it could wait for threads that were never told.
        Interrupt(*m_context);
        Shutdown(*m_context);
    }
    void startShutdown() override
    {
        // The shutdown member is a callable that requests the stop and returns false if that
        // fails. A failure is only logged, and the steps below run all the same.
        if (!(*Assert(m_context->shutdown))()) LogMessage(VLLog::Level::Error, "Failed to send shutdown signal\n");
        // RPC is stopped here already, without waiting for appShutdown(), so that a command still
        // waiting for some event in the chain does not hold up the exit.
        if (args().GetBoolArg("-server", false)) {
            InterruptRPC();
            StopRPC();
        }
    }
    bool shutdownRequested() override { return ShutdownRequested(*m_context); }
    bool isSettingIgnored(const std::string& name) override
    {
        bool ignored{false};
        args().LockSettings([&](common::Settings& settings) {
            const auto it{settings.command_line_values.find(name)};
            // A value given on the command line takes precedence over a saved one, so changing the
            // saved one would have no effect for now. A name with an empty list of values counts
            // as not given.
            ignored = it != settings.command_line_values.end() && !it->second.empty();
        });
        return ignored;
    }
    common::SettingsValue getPersistentSetting(const std::string& name) override { return args().GetPersistentSetting(name); }
    void updateRwSetting(const std::string& name, const common::SettingsValue& value) override
    {
        args().LockSettings([&](common::Settings& settings) {
            // Null means "back to the default": the entry is erased rather than stored as null.
            // The file is written below, once the settings are unlocked.
            if (value.isNull()) {
                settings.rw_settings.erase(name);
            } else {
                settings.rw_settings[name] = value;
            }
        });
        args().WriteSettingsFile();
    }
    // Changes the value for this run only: unlike updateRwSetting(), nothing is written to the
    // settings file. A null value lifts the override again.
    void forceSetting(const std::string& name, const common::SettingsValue& value) override
    {
        args().LockSettings([&](common::Settings& settings) {
            if (value.isNull()) {
                settings.forced_values.erase(name);
            } else {
                settings.forced_values[name] = value;
            }
        });
    }
    void resetSettings() override
    {
        // The backup has to be made while the old settings are still in memory; after the clear()
        // it would save an empty set. The last write then replaces the main file with the emptied
        // settings.
        args().WriteSettingsFile(/*errors=*/nullptr, /*backup=*/true);
        args().LockSettings([&](common::Settings& settings) { settings.rw_settings.clear(); });
        args().WriteSettingsFile();
    }
    void mapPort(bool use_upnp, bool use_natpmp) override { StartMapPort(use_upnp, use_natpmp); }
    bool getProxy(Network net, Proxy& proxy_info) override { return GetProxy(net, proxy_info); }
    size_t getNodeCount(ConnectionDirection flags) override { return m_context->connman ? m_context->connman->GetNodeCount(flags) : 0; }
    bool getNodesStats(NodesStats& stats) override
    {
        stats.clear();
        if (!m_context->connman) return false;
        std::vector<CNodeStats> connections;
        m_context->connman->GetNodeStats(connections);
        stats.reserve(connections.size());
        // Each entry starts out with its flag false and an empty state, so a caller can tell a
        // peer whose state was not read from one whose values happen to be zero.
        for (CNodeStats& connection : connections) stats.emplace_back(std::move(connection), false, CNodeStateStats{});
        // Never waits for cs_main: a caller on the GUI thread would freeze behind validation.
        if (m_context->peerman) {
            std::unique_lock<RecursiveMutex> lock{::cs_main, std::try_to_lock};
            if (lock.owns_lock()) {
                // The list was taken earlier, so a peer may have gone since; its flag then stays
                // false. If the lock was busy, all flags stay false, and the call still returns
                // true because the connection data is valid.
                for (auto& [connection, filled, state] : stats) filled = m_context->peerman->GetNodeStateStats(connection.m_id, state);
            }
        }
        return true;
    }
    bool getBanned(banmap_t& banmap) override
    {
        if (!m_context->banman) return false;
        m_context->banman->GetBanned(banmap);
        return true;
    }
    bool ban(const CNetAddr& net_addr, int64_t ban_time_offset) override
    {
        if (!m_context->banman) return false;
        // The offset counts from now, not from the Unix epoch: 86400 bans the address for one day.
        m_context->banman->Ban(net_addr, ban_time_offset, /*since_unix_epoch=*/false);
        return true;
    }
    bool unban(const CSubNet& ip) override
    {
        if (!m_context->banman) return false;
        m_context->banman->Unban(ip);
        return true;
    }
    bool disconnectByAddress(const CNetAddr& net_addr) override
    {
        // False covers both a missing connection manager and the case that no peer had this
        // address.
        return m_context->connman && m_context->connman->DisconnectNode(net_addr);
    }
    bool disconnectById(NodeId id) override { return m_context->connman && m_context->connman->DisconnectNode(id); }
    std::vector<std::unique_ptr<interfaces::ExternalSigner>> listExternalSigners() override
    {
        const std::string command{args().GetArg("-signer", "")};
        // Without a configured signer command there is no program to ask, so the list is empty
        // rather than an error.
        if (command.empty()) return {};
        std::vector<::ExternalSigner> signers;
        ::ExternalSigner::Enumerate(command, signers, ChainTypeToString(Params().GetChainType()));
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> result;
        result.reserve(signers.size());
        // Each signer is moved into a wrapper that owns it, so the results do not depend on the
        // local vector.
        for (::ExternalSigner& signer : signers) result.push_back(std::make_unique<ExternalSignerImpl>(std::move(signer)));
        return result;
    }
    int64_t getTotalBytesRecv() override { return m_context->connman ? m_context->connman->GetTotalBytesRecv() : 0; }
    int64_t getTotalBytesSent() override { return m_context->connman ? m_context->connman->GetTotalBytesSent() : 0; }
    size_t getMempoolSize() override { return m_context->mempool ? m_context->mempool->size() : 0; }
    size_t getMempoolDynamicUsage() override { return m_context->mempool ? m_context->mempool->DynamicMemoryUsage() : 0; }
    size_t getMempoolMaxUsage() override { return m_context->mempool ? m_context->mempool->m_opts.max_size_bytes : 0; }
    bool getHeaderTip(int& height, int64_t& block_time) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const CBlockIndex* best{chainman().m_best_header};
        // No header is known yet; both outputs are left as they were. Once there is one, its
        // height can be ahead of getNumBlocks(), since headers arrive before blocks.
        if (!best) return false;
        height = best->nHeight;
        block_time = best->GetBlockTime();
        return true;
    }
    int getNumBlocks() override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        // This is the height of the tip and not a count: a chain holding only genesis gives 0, and
        // an empty one gives -1.
        return chainman().ActiveChain().Height();
    }
    std::map<CNetAddr, LocalAddressInfo> getNetLocalAddresses() override
    {
        return m_context->connman ? m_context->connman->getNetLocalAddresses() : std::map<CNetAddr, LocalAddressInfo>{};
    }
    uint256 getBestBlockHash() override
    {
        const CBlockIndex* tip{ActiveTip()};
        // Before any block is active the genesis block stands in, so the caller gets a real hash
        // even early in the start-up. getLastBlockTime() does the same with the time.
        return tip ? tip->GetBlockHash() : chainman().GetParams().GenesisBlock().GetHash();
    }
    int64_t getLastBlockTime() override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const CBlockIndex* tip{chainman().ActiveTip()};
        return tip ? tip->GetBlockTime() : chainman().GetParams().GenesisBlock().GetBlockTime();
    }
    double getVerificationProgress() override
    {
        const CBlockIndex* tip{ActiveTip()};
        return GuessVerificationProgress(chainman().GetParams().TxData(), tip);
    }
    bool isInitialBlockDownload() override { return chainman().IsInitialBlockDownload(); }
    bool isLoadingBlocks() override { return chainman().m_blockman.IsLoadingBlocks(); }
    void setNetworkActive(bool active) override
    {
        if (m_context->connman) m_context->connman->SetNetworkActive(active);
    }
    bool getNetworkActive() override { return m_context->connman && m_context->connman->GetNetworkActive(); }
    CFeeRate getDustRelayFee() override
    {
        return m_context->mempool ? m_context->mempool->m_opts.dust_relay_feerate : CFeeRate{DUST_RELAY_TX_FEE};
    }
    UniValue executeRpc(const std::string& command, const UniValue& params, const std::string& uri) override
    {
        JSONRPCRequest request;
        // RPC commands find the node through the request's context, so without this line a command
        // could not reach the chain or the mempool. An error thrown by the command is not caught
        // here and reaches the caller.
        request.context = m_context;
        request.params = params;
        request.method = command;
        request.uri = uri;
        return ::tableRPC.execute(request);
    }
    std::vector<std::string> listRpcCommands() override { return ::tableRPC.listCommands(); }
    void rpcSetTimerInterfaceIfUnset(RPCTimerInterface* iface) override { RPCSetTimerInterfaceIfUnset(iface); }
    void rpcUnsetTimerInterface(RPCTimerInterface* iface) override { RPCUnsetTimerInterface(iface); }
    std::optional<Coin> getUnspentOutput(const COutPoint& output) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        Coin coin;
        // Looks in the coins of the active chain, so a spend that is still only in the mempool
        // does not count. The second test turns down an entry that is present but already marked
        // as spent.
        if (chainman().ActiveChainstate().CoinsTip().GetCoin(output, coin) && !coin.IsSpent()) return coin;
        return {};
    }
    TransactionError broadcastTransaction(CTransactionRef tx, CAmount max_tx_fee, std::string& err_string) override
    {
        return BroadcastTransaction(*m_context, std::move(tx), err_string, max_tx_fee, /*relay=*/true, /*wait_callback=*/false);
    }
    interfaces::WalletLoader& walletLoader() override { return *Assert(m_context->wallet_loader); }
    // Like the other handle methods, connects the callback to a process-wide signal and wraps the
    // connection in a handler, through which the caller ends the subscription. The signals do not
    // belong to the context, so these methods work before the node is initialized.
    std::unique_ptr<interfaces::Handler> handleInitMessage(InitMessageFn fn) override
    {
        return interfaces::MakeSignalHandler(::uiInterface.InitMessage_connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleMessageBox(MessageBoxFn fn) override
    {
        return interfaces::MakeSignalHandler(::uiInterface.ThreadSafeMessageBox_connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleQuestion(QuestionFn fn) override
    {
        return interfaces::MakeSignalHandler(::uiInterface.ThreadSafeQuestion_connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override
    {
        return interfaces::MakeSignalHandler(::uiInterface.ShowProgress_connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleInitWallet(InitWalletFn fn) override
    {
        return interfaces::MakeSignalHandler(::uiInterface.InitWallet_connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNumConnectionsChanged(NotifyNumConnectionsChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(::uiInterface.NotifyNumConnectionsChanged_connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyNetworkActiveChanged(NotifyNetworkActiveChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(::uiInterface.NotifyNetworkActiveChanged_connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyAlertChanged(NotifyAlertChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(::uiInterface.NotifyAlertChanged_connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleBannedListChanged(BannedListChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(::uiInterface.BannedListChanged_connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        // The interface receives plain values instead of the index entry, so it needs neither
        // cs_main nor the entry's type. The entry is dereferenced without a test, so the signal
        // must be raised with a non-null one. The progress is worked out on the raising thread.
        return interfaces::MakeSignalHandler(::uiInterface.NotifyBlockTip_connect([fn](SynchronizationState state, const CBlockIndex* index) {
            fn(state, interfaces::BlockTip{index->nHeight, index->GetBlockTime(), index->GetBlockHash()},
               GuessVerificationProgress(Params().TxData(), index));
        }));
    }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(NotifyHeaderTipFn fn) override
    {
        return interfaces::MakeSignalHandler(
            ::uiInterface.NotifyHeaderTip_connect([fn](SynchronizationState state, int64_t height, int64_t timestamp, bool presync) {
                // The signal carries only height and time, so the hash is left null and receivers
                // must not use it to look up a block.
                fn(state, interfaces::BlockTip{static_cast<int>(height), timestamp, uint256{}}, presync);
            }));
    }
    NodeContext* context() override { return m_context; }
    void setContext(NodeContext* context) override { m_context = context; }

private:
    ArgsManager& args() { return *Assert(Assert(m_context)->args); }
    // The lock covers only the lookup, so the tip may have moved on by the time the result is
    // used; it is a snapshot. Null on an empty chain.
    const CBlockIndex* ActiveTip()
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        return chainman().ActiveTip();
    }
    ChainstateManager& chainman() { return *Assert(m_context->chainman); }

    // Not owned. A pointer rather than a reference, so that setContext() can exchange it; the
    // context must outlive its use here.
    NodeContext* m_context;
};
} // namespace
} // namespace node

namespace interfaces {
std::unique_ptr<Node> MakeNode(node::NodeContext& context) { return std::make_unique<node::NodeImpl>(context); }
} // namespace interfaces
