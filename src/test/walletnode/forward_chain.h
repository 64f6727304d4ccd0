/*
 * Passes chain queries, broadcasts, settings and notification requests from a wallet under test
 * straight to a real node. A wallet holds the wrapper as its chain, a virtual call lands in the
 * most derived override, and whatever the test has not replaced goes on through the one stored
 * reference. Answers are neither cached nor altered here, so two equal questions may get different
 * replies as the node moves on. The wrapper sits only on the wallet's side: calls the node makes
 * on its own chain object do not pass through it.
 */
#ifndef VORLENT_TEST_WALLETNODE_FORWARD_CHAIN_H
#define VORLENT_TEST_WALLETNODE_FORWARD_CHAIN_H

// The node's chain interface behind a class whose every call forwards to it, so that a test
// answers or records the few calls it is about and leaves the rest to the real node.

#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <policy/fees.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace walletnode_test {

// `override` on each forwarder turns a changed signature in interfaces::Chain into a compile error
// instead of a silently separate method. A new pure virtual there leaves this class abstract, and
// tests deriving from it unbuildable, until a forwarder is added.
class ForwardChain : public interfaces::Chain
{
public:
    // Only binds the reference, so the node's chain must outlive the wrapper, and the wrapper
    // whatever wallet calls through it. StoppingChain inherits this constructor, and its own
    // fields then start from their default initializers.
    explicit ForwardChain(interfaces::Chain& node) : m_node{node} {}

    // `calc` is handed on unread, so a null stays null and the node sees exactly the pointer the
    // caller gave.
    CFeeRate estimateSmartFee(int num_blocks, bool conservative, FeeCalculation* calc) override
    {
        return m_node.estimateSmartFee(num_blocks, conservative, calc);
    }
    unsigned int estimateMaxBlocks() override { return m_node.estimateMaxBlocks(); }
    CFeeRate mempoolMinFee() override { return m_node.mempoolMinFee(); }
    CFeeRate relayMinFee() override { return m_node.relayMinFee(); }
    CFeeRate relayDustFee() override { return m_node.relayDustFee(); }
    std::optional<int> getHeight() override { return m_node.getHeight(); }
    uint256 getBlockHash(int height) override { return m_node.getBlockHash(height); }
    // A FoundBlock is const here yet describes where results go: the same object is forwarded, so
    // block data is filled in for the original caller without a copy back.
    bool findTip(const interfaces::FoundBlock& tip) override { return m_node.findTip(tip); }
    bool haveBlockOnDisk(int height) override { return m_node.haveBlockOnDisk(height); }
    CBlockLocator getTipLocator() override { return m_node.getTipLocator(); }
    CBlockLocator getActiveChainLocator(const uint256& block_hash) override { return m_node.getActiveChainLocator(block_hash); }
    std::optional<int> findLocatorFork(const CBlockLocator& locator) override { return m_node.findLocatorFork(locator); }
    bool hasBlockFilterIndex(BlockFilterType filter_type) override { return m_node.hasBlockFilterIndex(filter_type); }
    // Three outcomes survive the forwarding: match, no match, and an empty optional for no answer.
    // An override that collapses empty into false would change what the caller learns.
    std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash, const GCSFilter::ElementSet& filter_set) override
    {
        return m_node.blockFilterMatchesAny(filter_type, block_hash, filter_set);
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override { return m_node.findBlock(hash, block); }
    bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override
    {
        return m_node.findFirstBlockWithTimeAndHeight(min_time, min_height, block);
    }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const interfaces::FoundBlock& ancestor_out) override
    {
        return m_node.findAncestorByHeight(block_hash, ancestor_height, ancestor_out);
    }
    bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const interfaces::FoundBlock& ancestor_out) override
    {
        return m_node.findAncestorByHash(block_hash, ancestor_hash, ancestor_out);
    }
    // The three outputs share one type, so swapping ancestor, first and second block would still
    // compile; keep the order the same in the signature and the call.
    bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const interfaces::FoundBlock& ancestor_out,
                            const interfaces::FoundBlock& block1_out, const interfaces::FoundBlock& block2_out) override
    {
        return m_node.findCommonAncestor(block_hash1, block_hash2, ancestor_out, block1_out, block2_out);
    }
    // The caller's own map goes through by reference, so the node's changes to its coins appear
    // there directly.
    void findCoins(std::map<COutPoint, Coin>& coins) override { m_node.findCoins(coins); }
    double guessVerificationProgress(const uint256& block_hash) override { return m_node.guessVerificationProgress(block_hash); }
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        return m_node.hasBlocks(block_hash, min_height, max_height);
    }
    ReplaceabilityState isRBFOptIn(const CTransaction& tx) override { return m_node.isRBFOptIn(tx); }
    bool isInMempool(const uint256& txid) override { return m_node.isInMempool(txid); }
    bool hasDescendantsInMempool(const uint256& txid) override { return m_node.hasDescendantsInMempool(txid); }
    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay, std::string& err_string) override
    {
        return m_node.broadcastTransaction(tx, max_tx_fee, relay, err_string);
    }
    // The two counts are references and must have a target, while the size and fees are pointers,
    // passed on without being dereferenced here.
    void getTransactionAncestry(const uint256& txid, size_t& ancestors, size_t& descendants, size_t* ancestorsize, CAmount* ancestorfees) override
    {
        m_node.getTransactionAncestry(txid, ancestors, descendants, ancestorsize, ancestorfees);
    }
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        return m_node.calculateIndividualBumpFees(outpoints, target_feerate);
    }
    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        return m_node.calculateCombinedBumpFee(outpoints, target_feerate);
    }
    void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        m_node.getPackageLimits(limit_ancestor_count, limit_descendant_count);
    }
    util::Result<void> checkChainLimits(const CTransactionRef& tx) override { return m_node.checkChainLimits(tx); }
    CFeeRate relayIncrementalFee() override { return m_node.relayIncrementalFee(); }
    bool havePruned() override { return m_node.havePruned(); }
    bool isReadyToBroadcast() override { return m_node.isReadyToBroadcast(); }
    bool isInitialBlockDownload() override { return m_node.isInitialBlockDownload(); }
    // StoppingChain replaces this one without consulting the node. With its limit at 3, questions
    // 1 to 3 get false and the fourth gets true; at -1 the answer stays false, whatever the node
    // would say.
    bool shutdownRequested() override { return m_node.shutdownRequested(); }
    void initMessage(const std::string& message) override { m_node.initMessage(message); }
    void initWarning(const bilingual_str& message) override { m_node.initWarning(message); }
    void initError(const bilingual_str& message) override { m_node.initError(message); }
    void setWalletWarning(const bilingual_str& message) override { m_node.setWalletWarning(message); }
    void showProgress(const std::string& title, int progress, bool resume_possible) override { m_node.showProgress(title, progress, resume_possible); }
    // The pointer is moved on and is null afterwards, so an override that records it must do so
    // before forwarding. Notifications then reach the subscriber directly, not through this class.
    // The returned handler belongs to the caller, and the send test resets it before its chain
    // goes away.
    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override
    {
        return m_node.handleNotifications(std::move(notifications));
    }
    void waitForNotificationsIfTipChanged(const uint256& old_tip) override { m_node.waitForNotificationsIfTipChanged(old_tip); }
    std::unique_ptr<interfaces::Handler> handleRpc(const CRPCCommand& command) override { return m_node.handleRpc(command); }
    bool rpcEnableDeprecated(const std::string& method) override { return m_node.rpcEnableDeprecated(method); }
    // `fn` is moved from, so it must not be called or inspected after the forward.
    void rpcRunLater(const std::string& name, std::function<void()> fn, int64_t seconds) override { m_node.rpcRunLater(name, std::move(fn), seconds); }
    common::SettingsValue getSetting(const std::string& arg) override { return m_node.getSetting(arg); }
    std::vector<common::SettingsValue> getSettingsList(const std::string& arg) override { return m_node.getSettingsList(arg); }
    common::SettingsValue getRwSetting(const std::string& name) override { return m_node.getRwSetting(name); }
    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function) override
    {
        return m_node.updateRwSetting(name, update_function);
    }
    // `value` is a mutable reference, so the caller should not count on it being unchanged after
    // the call.
    bool overwriteRwSetting(const std::string& name, common::SettingsValue& value, bool write) override
    {
        return m_node.overwriteRwSetting(name, value, write);
    }
    bool deleteRwSettings(const std::string& name, bool write) override { return m_node.deleteRwSettings(name, write); }
    void requestMempoolTransactions(Notifications& notifications) override { m_node.requestMempoolTransactions(notifications); }
    bool isSnapshotActive() override { return m_node.isSnapshotActive(); }
    // Hands out the real node's context: code that reaches the chain through it bypasses the
    // overrides of a derived test class.
    node::NodeContext* context() override { return m_node.context(); }


protected:
    // Borrowed, never owned or reseated. Protected so that a derived class can ask the node
    // itself, for example to record a call and still return the real answer.
    interfaces::Chain& m_node;
};

} // namespace walletnode_test

#endif // VORLENT_TEST_WALLETNODE_FORWARD_CHAIN_H
