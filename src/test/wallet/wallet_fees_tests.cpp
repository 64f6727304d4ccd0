// The wallet's fee policy on a chain that answers the estimate, the longest target, the pool
// minimum and the relay rates itself.
#include <test/wallet/util/fee_chain.h>
#include <test/wallet/util/wallet_test_util.h>

#include <common/messages.h>
#include <consensus/amount.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

using namespace wallet;
using wallet_test::FeeChain;

namespace {

/** A wallet on its own file attached to the fee chain, which needs no node for these answers. */
class WalletFeesTest : public wallet_test::WalletDirTest
{
protected:
    // Declared before the wallet because the wallet is built with a pointer to it. Members are
    // destroyed in reverse order, so the chain outlives the wallet; swapping the two would leave
    // that pointer dangling during teardown.
    FeeChain m_fee_chain{nullptr};
    std::unique_ptr<CWallet> m_wallet{std::make_unique<CWallet>(&m_fee_chain, "", Open(WalletPath()))};
};

TEST_F(WalletFeesTest, RateAndReasonOnTheFeeChain)
{
    // Rows are filled by position, so a new field must be added in the same place in every row.
    // The groups are the inputs of one call followed by its expected result; rates are in satoshis
    // per 1000 virtual bytes.
    struct Row {
        const char* what;
        // Coin control.
        std::optional<int64_t> explicit_rate;
        bool exact;
        // Empty means the caller chose no target; the rows that then reach the estimate expect
        // target 6.
        std::optional<unsigned int> conf_target;
        FeeEstimateMode mode;
        // Empty defers to wallet_rbf, which matters only when the mode does not itself settle
        // between economical and conservative.
        std::optional<bool> replaceable;
        // Wallet.
        int64_t pay_tx_fee, fallback, min_tx_fee;
        bool wallet_rbf;
        // Chain.
        int64_t estimate, pool_minimum, relay_minimum;
        // Answer.
        int64_t rate;
        // Names the step that last decided the rate, so a raised rate reports the minimum that
        // raised it and not its starting point.
        FeeReason reason;
        // The target and conservative flag the chain must have been asked for. Empty means the
        // rate has to be settled without asking for an estimate at all.
        std::optional<std::pair<int, bool>> asked;
    };
    using M = FeeEstimateMode;
    using R = FeeReason;
    // The order of the steps shows where several apply. With estimate 1500, pool minimum 3000 and
    // relay minimum 4000, the rate goes from 1500 to 3000, then to 4000, and the reason ends as
    // MinimumRequiredFee. With neither estimate nor fallback the result stays 0 even though the
    // pool minimum is 5000, so zero remains recognisable as having no rate.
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
        // Assigned only when present, since an explicit rate of zero would differ from no explicit
        // rate.
        if (row.explicit_rate) control.m_fee_rate = CFeeRate{*row.explicit_rate};
        control.m_exact_fee_rate = row.exact;
        control.m_conf_target = row.conf_target;
        control.m_estimate_mode = row.mode;
        control.m_replaceable = row.replaceable;
        // One wallet and one chain serve all the rows, so every setting is written each time; a
        // skipped one would carry over from the row before.
        m_wallet->m_pay_tx_fee_rate = CFeeRate{row.pay_tx_fee};
        m_wallet->m_fallback_fee_rate = CFeeRate{row.fallback};
        m_wallet->m_min_tx_fee_rate = CFeeRate{row.min_tx_fee};
        m_wallet->m_wallet_rbf = row.wallet_rbf;
        m_fee_chain.m_estimate = CFeeRate{row.estimate};
        m_fee_chain.m_pool_minimum = CFeeRate{row.pool_minimum};
        m_fee_chain.m_relay_minimum = CFeeRate{row.relay_minimum};
        // The chain's record of questions grows across calls and has to start empty for the
        // comparison below.
        m_fee_chain.m_asked.clear();

        FeeCalculation calc;
        EXPECT_EQ(GetMinimumFeeRate(*m_wallet, control, &calc), CFeeRate{row.rate});
        EXPECT_EQ(calc.reason, row.reason) << common::StringForFeeReason(calc.reason);
        if (row.asked) {
            // Comparing the whole list also proves that the estimate was asked for exactly once.
            // This must come before the further calls below, which can add questions of their own.
            EXPECT_EQ(m_fee_chain.m_asked, std::vector{*row.asked});
        } else {
            EXPECT_TRUE(m_fee_chain.m_asked.empty());
        }
        // Without a calculation to fill the rate is the same; the fee is its rate's for the size.
        EXPECT_EQ(GetMinimumFeeRate(*m_wallet, control, nullptr), CFeeRate{row.rate});
        // The fee rounds up: at rate 500, 141 bytes give 70.5, hence 71.
        EXPECT_EQ(GetMinimumFee(*m_wallet, 141, control, &calc), CFeeRate{row.rate}.GetFee(141));
    }
}

TEST_F(WalletFeesTest, RequiredFeeAndDiscardRateOnTheFeeChain)
{
    // The required rate is the larger of the wallet's minimum and the relay minimum, here 2000, so
    // 250 bytes cost 500.
    m_wallet->m_min_tx_fee_rate = CFeeRate{2000};
    m_fee_chain.m_relay_minimum = CFeeRate{1000};
    EXPECT_EQ(GetRequiredFee(*m_wallet, 250), 500);
    // Now the relay minimum is the larger. 3001 * 250 / 1000 is 750.25, and the expected 751 pins
    // the rounding up.
    m_fee_chain.m_relay_minimum = CFeeRate{3001};
    EXPECT_EQ(GetRequiredFee(*m_wallet, 250), 751);

    struct Row {
        const char* what;
        int64_t estimate, discard, dust, rate;
    };
    // The estimate can only lower the discard rate, and the dust rate is then a floor. Estimate
    // 2000 against discard rate 10000 gives 2000, which dust rate 3000 lifts to 3000; estimate
    // 40000 is capped at 10000. An estimate of 0 counts as none instead of pulling the rate down
    // to zero.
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

} // namespace
