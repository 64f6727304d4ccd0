/*
 * Answers the wallet's fee questions from plain public fields and passes the remaining chain calls
 * on to a wrapped node. A test sets the fields before the wallet call under test, then reads the
 * recorded requests to see which target and mode were asked for. The two halves don't influence
 * each other: the fields are never handed to the node, so its mempool and relay decisions follow
 * its own settings. Forwarded calls go through one checked accessor, which is why an object
 * without a node can still serve the fee answers.
 */
#ifndef VORLENT_TEST_WALLET_UTIL_FEE_CHAIN_H
#define VORLENT_TEST_WALLET_UTIL_FEE_CHAIN_H

#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <util/check.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wallet_test {

/** The node's chain with five fee answers of its own; it records the estimates asked for. */
class FeeChain final : public interfaces::Chain
{
public:
    //! node answers everything else; null where a test calls only the five (any other call aborts).
    explicit FeeChain(interfaces::Chain* node) : m_node{node} {}

    // Returned for any target and either mode; a test that needs different answers for successive
    // requests changes it between them.
    CFeeRate m_estimate{0};
    // Only reported, never enforced: a request for 2000 blocks is still recorded and answered,
    // with 2000 as the returned target.
    unsigned int m_max_blocks{1008};
    // Independent of the relay minimum. Nothing here takes the higher of the two, so with the
    // defaults the caller gets 0 from one and 1000 from the other and must combine them itself.
    CFeeRate m_pool_minimum{0};
    // Rates are in satoshis per 1000 virtual bytes, so 1000 makes a 250 vB transaction cost at
    // least 250 satoshis.
    CFeeRate m_relay_minimum{1000};
    // At 3000, a P2PKH output counts as 34 bytes plus 148 to spend it, and 182 * 3 gives a dust
    // limit of 546 satoshis.
    CFeeRate m_dust_relay{3000};
    //! Target and conservative flag of each estimate asked for.
    std::vector<std::pair<int, bool>> m_asked;

    CFeeRate estimateSmartFee(int num_blocks, bool conservative, FeeCalculation* calc) override
    {
        // Recorded before anything else and whether or not calc is given. Repeated requests stay
        // as separate entries in call order, and nothing here clears them. No lock guards the
        // vector, so estimates must be asked for by one thread at a time.
        m_asked.emplace_back(num_blocks, conservative);
        // The caller may pass null when it wants only the rate. Otherwise just these three fields
        // are written, and the rest of calc keeps what the caller had in it.
        if (calc) {
            calc->reason = FeeReason::Target;
            calc->desiredTarget = num_blocks;
            // Equal to the desired target, so the caller sees no shift to another one: asked for 6
            // blocks, both fields say 6. This holds even while the estimate is zero.
            calc->returnedTarget = num_blocks;
        }
        return m_estimate;
    }
    unsigned int estimateMaxBlocks() override { return m_max_blocks; }
    CFeeRate mempoolMinFee() override { return m_pool_minimum; }
    CFeeRate relayMinFee() override { return m_relay_minimum; }
    CFeeRate relayDustFee() override { return m_dust_relay; }

    // From here on the calls need a node. The override on each ties its signature to the
    // interface, so a change there fails to compile here instead of leaving a method that is no
    // longer called.
    std::optional<int> getHeight() override { return Node().getHeight(); }
    uint256 getBlockHash(int height) override { return Node().getBlockHash(height); }
    bool haveBlockOnDisk(int height) override { return Node().haveBlockOnDisk(height); }
    CBlockLocator getTipLocator() override { return Node().getTipLocator(); }
    CBlockLocator getActiveChainLocator(const uint256& block_hash) override { return Node().getActiveChainLocator(block_hash); }
    std::optional<int> findLocatorFork(const CBlockLocator& locator) override { return Node().findLocatorFork(locator); }
    bool hasBlockFilterIndex(BlockFilterType filter_type) override { return Node().hasBlockFilterIndex(filter_type); }
    std::optional<bool> blockFilterMatchesAny(BlockFilterType filter_type, const uint256& block_hash, const GCSFilter::ElementSet& filter_set) override
    {
        return Node().blockFilterMatchesAny(filter_type, block_hash, filter_set);
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override { return Node().findBlock(hash, block); }
    bool findFirstBlockWithTimeAndHeight(int64_t min_time, int min_height, const interfaces::FoundBlock& block) override
    {
        return Node().findFirstBlockWithTimeAndHeight(min_time, min_height, block);
    }
    bool findAncestorByHeight(const uint256& block_hash, int ancestor_height, const interfaces::FoundBlock& ancestor_out) override
    {
        return Node().findAncestorByHeight(block_hash, ancestor_height, ancestor_out);
    }
    bool findAncestorByHash(const uint256& block_hash, const uint256& ancestor_hash, const interfaces::FoundBlock& ancestor_out) override
    {
        return Node().findAncestorByHash(block_hash, ancestor_hash, ancestor_out);
    }
    bool findCommonAncestor(const uint256& block_hash1, const uint256& block_hash2, const interfaces::FoundBlock& ancestor_out,
                            const interfaces::FoundBlock& block1_out, const interfaces::FoundBlock& block2_out) override
    {
        return Node().findCommonAncestor(block_hash1, block_hash2, ancestor_out, block1_out, block2_out);
    }
    void findCoins(std::map<COutPoint, Coin>& coins) override { Node().findCoins(coins); }
    double guessVerificationProgress(const uint256& block_hash) override { return Node().guessVerificationProgress(block_hash); }
    bool hasBlocks(const uint256& block_hash, int min_height, std::optional<int> max_height) override
    {
        return Node().hasBlocks(block_hash, min_height, max_height);
    }
    ReplaceabilityState isRBFOptIn(const CTransaction& tx) override { return Node().isRBFOptIn(tx); }
    bool isInMempool(const uint256& txid) override { return Node().isInMempool(txid); }
    bool hasDescendantsInMempool(const uint256& txid) override { return Node().hasDescendantsInMempool(txid); }
    // The node judges the transaction by its own minimums; raising m_relay_minimum or
    // m_pool_minimum does not make it refuse one.
    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay, std::string& err_string) override
    {
        return Node().broadcastTransaction(tx, max_tx_fee, relay, err_string);
    }
    // The two pointers go through untouched, null included.
    void getTransactionAncestry(const uint256& txid, size_t& ancestors, size_t& descendants, size_t* ancestorsize, CAmount* ancestorfees) override
    {
        Node().getTransactionAncestry(txid, ancestors, descendants, ancestorsize, ancestorfees);
    }
    std::map<COutPoint, CAmount> calculateIndividualBumpFees(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        return Node().calculateIndividualBumpFees(outpoints, target_feerate);
    }
    std::optional<CAmount> calculateCombinedBumpFee(const std::vector<COutPoint>& outpoints, const CFeeRate& target_feerate) override
    {
        return Node().calculateCombinedBumpFee(outpoints, target_feerate);
    }
    void getPackageLimits(unsigned int& limit_ancestor_count, unsigned int& limit_descendant_count) override
    {
        Node().getPackageLimits(limit_ancestor_count, limit_descendant_count);
    }
    util::Result<void> checkChainLimits(const CTransactionRef& tx) override { return Node().checkChainLimits(tx); }
    // A fee rate too, but the node's: a test whose code path reaches it needs a real node even if
    // it sets all the fields above.
    CFeeRate relayIncrementalFee() override { return Node().relayIncrementalFee(); }
    bool havePruned() override { return Node().havePruned(); }
    bool isReadyToBroadcast() override { return Node().isReadyToBroadcast(); }
    bool isInitialBlockDownload() override { return Node().isInitialBlockDownload(); }
    bool shutdownRequested() override { return Node().shutdownRequested(); }
    void initMessage(const std::string& message) override { Node().initMessage(message); }
    void initWarning(const bilingual_str& message) override { Node().initWarning(message); }
    void initError(const bilingual_str& message) override { Node().initError(message); }
    void showProgress(const std::string& title, int progress, bool resume_possible) override { Node().showProgress(title, progress, resume_possible); }
    std::unique_ptr<interfaces::Handler> handleNotifications(std::shared_ptr<Notifications> notifications) override
    {
        // The node gets the notifications object itself, so its callbacks reach the wallet
        // directly and not through this class. The handler belongs to the caller; no copy of it is
        // kept here.
        return Node().handleNotifications(std::move(notifications));
    }
    void waitForNotificationsIfTipChanged(const uint256& old_tip) override { Node().waitForNotificationsIfTipChanged(old_tip); }
    std::unique_ptr<interfaces::Handler> handleRpc(const CRPCCommand& command) override { return Node().handleRpc(command); }
    bool rpcEnableDeprecated(const std::string& method) override { return Node().rpcEnableDeprecated(method); }
    void rpcRunLater(const std::string& name, std::function<void()> fn, int64_t seconds) override { Node().rpcRunLater(name, std::move(fn), seconds); }
    common::SettingsValue getSetting(const std::string& arg) override { return Node().getSetting(arg); }
    std::vector<common::SettingsValue> getSettingsList(const std::string& arg) override { return Node().getSettingsList(arg); }
    common::SettingsValue getRwSetting(const std::string& name) override { return Node().getRwSetting(name); }
    bool updateRwSetting(const std::string& name, const interfaces::SettingsUpdate& update_function) override
    {
        return Node().updateRwSetting(name, update_function);
    }
    // The value is passed by reference, so any change the node makes to it reaches the caller.
    bool overwriteRwSetting(const std::string& name, common::SettingsValue& value, bool write) override
    {
        return Node().overwriteRwSetting(name, value, write);
    }
    bool deleteRwSettings(const std::string& name, bool write) override { return Node().deleteRwSettings(name, write); }
    void requestMempoolTransactions(Notifications& notifications) override { Node().requestMempoolTransactions(notifications); }
    bool isSnapshotActive() override { return Node().isSnapshotActive(); }
    // Code that works through this context reaches the node's own mempool and estimator, past the
    // answers set here. Without a node the call aborts; it does not return null.
    node::NodeContext* context() override { return Node().context(); }

private:
    // The check runs at each forwarded call, not at construction, which is what lets a null node
    // be accepted there.
    interfaces::Chain& Node() { return *Assert(m_node); }

    // Not owned: it is never deleted here, and the node must outlive the last forwarded call.
    interfaces::Chain* m_node;
};

} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_FEE_CHAIN_H
