// The wallet's fee policy: on the node's real chain interface, and on a chain that forwards to
// it but answers the estimate, the longest target, the pool minimum and the relay rates itself.
#include <test/walletnode/forward_chain.h>
#include <test/walletnode/wallet_node.h>

#include <common/messages.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/db.h>
#include <wallet/fees.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {

/** The node's chain with five fee answers of its own; it records the estimates asked for. */
class FeeChain final : public walletnode_test::ForwardChain
{
public:
    explicit FeeChain(interfaces::Chain& node) : ForwardChain{node} {}

    // Zero stands for having no estimate: the rows with an estimate of 0 expect the wallet to go
    // on to its fallback rate, or to its discard rate.
    CFeeRate m_estimate{0};
    // GetDiscardRate takes its target from here, so the 1008 its test expects in m_asked is this
    // default.
    unsigned int m_max_blocks{1008};
    CFeeRate m_pool_minimum{0};
    CFeeRate m_relay_minimum{1000};
    CFeeRate m_dust_relay{3000};
    //! Target and conservative flag of each estimate asked for.
    std::vector<std::pair<int, bool>> m_asked;

    // Gives the configured rate whatever the target, and reports that target as the one found. The
    // reason is Target even when the rate is zero, so a row that expects FallbackFee also shows
    // that the wallet replaced the reason set here.
    CFeeRate estimateSmartFee(int num_blocks, bool conservative, FeeCalculation* calc) override
    {
        m_asked.emplace_back(num_blocks, conservative);
        // The wallet may ask with no calculation to fill, as it does when GetMinimumFeeRate is
        // given a null pointer; the request is recorded before this check, so it counts either
        // way.
        if (calc) {
            calc->reason = FeeReason::Target;
            calc->desiredTarget = num_blocks;
            calc->returnedTarget = num_blocks;
        }
        return m_estimate;
    }
    unsigned int estimateMaxBlocks() override { return m_max_blocks; }
    CFeeRate mempoolMinFee() override { return m_pool_minimum; }
    CFeeRate relayMinFee() override { return m_relay_minimum; }
    CFeeRate relayDustFee() override { return m_dust_relay; }
};

/** The fixture's node, and a second wallet on the same node attached to the fee chain. */
class WalletFeesTest : public ::testing::Test
{
protected:
    // Builds the wallet directly with its constructor, not through CWallet::Create. It runs as the
    // initializer of m_wallet and uses m_node for the path and m_fee_chain for the chain, so both
    // must exist by then.
    std::shared_ptr<CWallet> FeeWallet()
    {
        DatabaseOptions options;
        // Gives up durability on a crash for speed, which a file made for one test can afford.
        options.unsafe_sync = true;
        DatabaseStatus status;
        bilingual_str error;
        auto database = MakeSQLiteDatabase(m_node.WalletPath("fees"), options, status, error);
        // An ASSERT would not compile here, because it returns void from a function that has a
        // result.
        EXPECT_TRUE(database) << error.original;
        return std::make_shared<CWallet>(&m_fee_chain, "fees", std::move(database));
    }

    // The order of these three members matters: each initializer uses the members above it.
    // Destruction runs the other way, so the fixture lets go of the wallet before the chain whose
    // address it was given, and the node goes last.
    walletnode_test::WalletNode m_node;
    FeeChain m_fee_chain{m_node.Chain()};
    std::shared_ptr<CWallet> m_wallet{FeeWallet()};
};

// Each row sets the coin control, the wallet and the chain, then checks the rate, its reason and
// whether an estimate was asked for.
TEST_F(WalletFeesTest, RateAndReasonOnTheFeeChain)
{
    // Rows are filled by position, so a field moved or added here shifts the columns of the table.
    // Rates are in satoshis per 1000 virtual bytes.
    struct Row {
        const char* what;
        // Coin control.
        std::optional<int64_t> explicit_rate;
        bool exact;
        // When empty, the wallet's default target of 6 shows up in the request; when set, it also
        // takes precedence over the wallet's fixed rate.
        std::optional<unsigned int> conf_target;
        FeeEstimateMode mode;
        std::optional<bool> replaceable;
        // Wallet.
        int64_t pay_tx_fee, fallback, min_tx_fee;
        // Counts only while the coin control's replaceable is empty.
        bool wallet_rbf;
        // Chain.
        int64_t estimate, pool_minimum, relay_minimum;
        // Answer.
        int64_t rate;
        // Names the last step that changed the rate: an estimate of 1500 raised to 3000 by the
        // pool and then to 4000 by the relay minimum gives MinimumRequiredFee, not MempoolMinFee.
        FeeReason reason;
        // Empty when the rate must be settled without asking for an estimate, as with an explicit
        // or a fixed rate.
        std::optional<std::pair<int, bool>> asked;
    };
    using M = FeeEstimateMode;
    using R = FeeReason;
    // The required rate is the larger of min_tx_fee and relay_minimum. A zero rate skips both
    // floors: with no estimate and no fallback the answer stays 0 although the pool minimum is
    // 5000 and the relay minimum 3000.
    const Row rows[]{
        {"exact explicit rate under the relay minimum", 500, true, {}, M::UNSET, {}, 0, 0, 1000, true, 0, 0, 1000, 500, R::PayTxFeeSet, {}},
        {"explicit rate raised to the relay minimum", 500, false, {}, M::UNSET, {}, 0, 0, 1000, true, 0, 0, 1000, 1000, R::MinimumRequiredFee, {}},
        {"explicit rate raised to -mintxfee", 500, false, {}, M::UNSET, {}, 0, 0, 1200, true, 0, 0, 1000, 1200, R::MinimumRequiredFee, {}},
        {"explicit rate not lowered to the pool minimum", 5000, false, {}, M::UNSET, {}, 2000, 0, 1000, true, 9000, 8000, 1000, 5000, R::PayTxFeeSet, {}},
        {"fixed rate whatever the pool minimum", {}, false, {}, M::UNSET, {}, 2000, 0, 1000, true, 9000, 8000, 1000, 2000, R::PayTxFeeSet, {}},
        {"fixed rate raised to the required rate", {}, false, {}, M::UNSET, {}, 800, 0, 1000, true, 0, 0, 1000, 1000, R::MinimumRequiredFee, {}},
        {"a target estimates despite a fixed rate", {}, false, 4, M::UNSET, {}, 2000, 0, 1000, true, 3000, 0, 1000, 3000, R::Target, std::pair{4, false}},
        {"no estimate, no fallback: zero", {}, false, {}, M::UNSET, {}, 0, 0, 1000, true, 0, 5000, 3000, 0, R::FallbackFee, std::pair{6, false}},
        {"fallback rate", {}, false, {}, M::UNSET, {}, 0, 4000, 1000, true, 0, 0, 1000, 4000, R::FallbackFee, std::pair{6, false}},
        {"fallback raised to the pool minimum", {}, false, {}, M::UNSET, {}, 0, 4000, 1000, true, 0, 5000, 1000, 5000, R::MempoolMinFee, std::pair{6, false}},
        {"estimate raised to the pool minimum", {}, false, {}, M::UNSET, {}, 0, 0, 1000, true, 1500, 3000, 1000, 3000, R::MempoolMinFee, std::pair{6, false}},
        {"pool minimum then the required rate", {}, false, {}, M::UNSET, {}, 0, 0, 1000, true, 1500, 3000, 4000, 4000, R::MinimumRequiredFee, std::pair{6, false}},
        {"estimate kept", {}, false, 2, M::UNSET, {}, 0, 0, 1000, true, 7000, 3000, 1000, 7000, R::Target, std::pair{2, false}},
        {"economical even without replaceability", {}, false, {}, M::ECONOMICAL, false, 0, 0, 1000, false, 7000, 0, 1000, 7000, R::Target, std::pair{6, false}},
        {"conservative even with replaceability", {}, false, {}, M::CONSERVATIVE, true, 0, 0, 1000, true, 7000, 0, 1000, 7000, R::Target, std::pair{6, true}},
        {"unset mode: not replaceable is conservative", {}, false, {}, M::UNSET, false, 0, 0, 1000, true, 7000, 0, 1000, 7000, R::Target, std::pair{6, true}},
        {"unset mode: the wallet's replaceability", {}, false, {}, M::UNSET, {}, 0, 0, 1000, false, 7000, 0, 1000, 7000, R::Target, std::pair{6, true}},
        {"a fee-rate unit mode counts as unset", {}, false, {}, M::KEL_VB, false, 0, 0, 1000, true, 7000, 0, 1000, 7000, R::Target, std::pair{6, true}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CCoinControl control;
        if (row.explicit_rate) control.m_fee_rate = CFeeRate{*row.explicit_rate};
        control.m_exact_fee_rate = row.exact;
        control.m_conf_target = row.conf_target;
        control.m_estimate_mode = row.mode;
        control.m_replaceable = row.replaceable;
        {
            // The fixed rate is set under the wallet lock, and the block releases it before the
            // fee functions are called.
            std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
            m_wallet->m_pay_tx_fee_rate = CFeeRate{row.pay_tx_fee};
        }
        m_wallet->m_fallback_fee_rate = CFeeRate{row.fallback};
        m_wallet->m_min_tx_fee_rate = CFeeRate{row.min_tx_fee};
        m_wallet->m_wallet_rbf = row.wallet_rbf;
        m_fee_chain.m_estimate = CFeeRate{row.estimate};
        m_fee_chain.m_pool_minimum = CFeeRate{row.pool_minimum};
        m_fee_chain.m_relay_minimum = CFeeRate{row.relay_minimum};
        // Without this, requests made for the previous row would be compared with this row's.
        m_fee_chain.m_asked.clear();

        FeeCalculation calc;
        EXPECT_EQ(GetMinimumFeeRate(*m_wallet, control, &calc), CFeeRate{row.rate});
        EXPECT_EQ(calc.reason, row.reason) << common::StringForFeeReason(calc.reason);
        if (row.asked) {
            // Comparing the whole vector also checks that the estimate was asked for exactly once.
            // It has to come before the two calls below, which may add requests of their own.
            EXPECT_EQ(m_fee_chain.m_asked, std::vector{*row.asked});
        } else {
            EXPECT_TRUE(m_fee_chain.m_asked.empty());
        }
        // Without a calculation to fill the rate is the same; the fee is its rate's for the size.
        EXPECT_EQ(GetMinimumFeeRate(*m_wallet, control, nullptr), CFeeRate{row.rate});
        // GetFee rounds up: 500 per 1000 bytes for 141 bytes is 70.5, so 71.
        EXPECT_EQ(GetMinimumFee(*m_wallet, 141, control, &calc), CFeeRate{row.rate}.GetFee(141));
    }
}

TEST_F(WalletFeesTest, RequiredFeeAndDiscardRateOnTheFeeChain)
{
    m_wallet->m_min_tx_fee_rate = CFeeRate{2000};
    m_fee_chain.m_relay_minimum = CFeeRate{1000};
    // The wallet's 2000 exceeds the relay minimum of 1000: 2000 * 250 / 1000 = 500.
    EXPECT_EQ(GetRequiredFee(*m_wallet, 250), 500);
    m_fee_chain.m_relay_minimum = CFeeRate{3001};
    // Now the relay minimum is the larger, and 750.25 is rounded up to 751.
    EXPECT_EQ(GetRequiredFee(*m_wallet, 250), 751);

    struct Row {
        const char* what;
        int64_t estimate, discard, dust, rate;
    };
    // The discard rate is capped by a nonzero estimate, then raised to the dust rate: 2000 against
    // 10000 gives 2000, which the dust rate lifts to 3000. An estimate of 40000 leaves 10000 as it
    // is.
    for (const Row& row : {Row{"no estimate: the discard rate", 0, 10000, 3000, 10000},
                           Row{"no estimate, the dust rate above it", 0, 10000, 20000, 20000},
                           Row{"a lower estimate", 4000, 10000, 3000, 4000},
                           Row{"a lower estimate under the dust rate", 2000, 10000, 3000, 3000},
                           Row{"a higher estimate", 40000, 10000, 3000, 10000}}) {
        SCOPED_TRACE(row.what);
        m_fee_chain.m_estimate = CFeeRate{row.estimate};
        m_wallet->m_discard_fee_rate = CFeeRate{row.discard};
        m_fee_chain.m_dust_relay = CFeeRate{row.dust};
        m_fee_chain.m_asked.clear();
        EXPECT_EQ(GetDiscardRate(*m_wallet), CFeeRate{row.rate});
        // The longest target, not conservative.
        EXPECT_EQ(m_fee_chain.m_asked, (std::vector<std::pair<int, bool>>{{1008, false}}));
    }
}

// Uses the node's own wallet and its real chain interface, so expected rates are derived from what
// the chain reports instead of being fixed numbers.
TEST_F(WalletFeesTest, TheNodeWithoutAnEstimator)
{
    CWallet& wallet{m_node.Wallet()};
    interfaces::Chain& chain{m_node.Chain()};
    // A longest target of zero shows that there is no estimator, which the expectations below
    // depend on.
    ASSERT_EQ(chain.estimateMaxBlocks(), 0u);
    const CFeeRate relay_minimum{chain.relayMinFee()};
    // With a relay minimum of zero, its multiples and its half would all be zero and the cases
    // below could not be told apart.
    ASSERT_GT(relay_minimum, CFeeRate{0});
    const CCoinControl control;
    FeeCalculation calc;

    // No estimate: the fallback rate, raised to the relay minimum when below it.
    wallet.m_min_tx_fee_rate = CFeeRate{0};
    wallet.m_fallback_fee_rate = CFeeRate{relay_minimum.GetFeePerK() * 3};
    EXPECT_EQ(GetMinimumFeeRate(wallet, control, &calc), CFeeRate{relay_minimum.GetFeePerK() * 3});
    EXPECT_EQ(calc.reason, FeeReason::FallbackFee);
    // With a relay minimum of 1000 this is 500, which is raised to 1000 and changes the reason.
    wallet.m_fallback_fee_rate = CFeeRate{relay_minimum.GetFeePerK() / 2};
    EXPECT_EQ(GetMinimumFeeRate(wallet, control, &calc), relay_minimum);
    EXPECT_EQ(calc.reason, FeeReason::MinimumRequiredFee);
    wallet.m_fallback_fee_rate = CFeeRate{0};
    // A zero fallback is not raised to the relay minimum; zero tells the caller that no rate was
    // found.
    EXPECT_EQ(GetMinimumFeeRate(wallet, control, &calc), CFeeRate{0});
    EXPECT_EQ(calc.reason, FeeReason::FallbackFee);

    // A fixed rate.
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        wallet.m_pay_tx_fee_rate = CFeeRate{relay_minimum.GetFeePerK() * 2};
    }
    // The fallback is still zero from the step above, so this rate can only come from the fixed
    // one.
    EXPECT_EQ(GetMinimumFeeRate(wallet, control, &calc), CFeeRate{relay_minimum.GetFeePerK() * 2});
    EXPECT_EQ(calc.reason, FeeReason::PayTxFeeSet);

    // No estimate: the discard rate, never below the dust relay rate.
    const CFeeRate dust{chain.relayDustFee()};
    wallet.m_discard_fee_rate = CFeeRate{dust.GetFeePerK() * 2};
    EXPECT_EQ(GetDiscardRate(wallet), CFeeRate{dust.GetFeePerK() * 2});
    // One unit below the dust rate, the closest value that still has to be raised.
    wallet.m_discard_fee_rate = CFeeRate{dust.GetFeePerK() - 1};
    EXPECT_EQ(GetDiscardRate(wallet), dust);
}

} // namespace
