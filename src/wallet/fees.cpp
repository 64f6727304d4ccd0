#include <wallet/fees.h>

#include <common/messages.h>
#include <interfaces/chain.h>
#include <policy/fees.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <algorithm>

namespace wallet {
namespace {

// The floor of every rate but an exact one.
CFeeRate GetRequiredFeeRate(const CWallet& wallet)
{
    return std::max(wallet.m_min_tx_fee_rate, wallet.chain().relayMinFee());
}

} // namespace

CAmount GetRequiredFee(const CWallet& wallet, unsigned int tx_bytes)
{
    return GetRequiredFeeRate(wallet).GetFee(tx_bytes);
}

CAmount GetMinimumFee(const CWallet& wallet, unsigned int tx_bytes, const CCoinControl& coin_control, FeeCalculation* fee_calc)
{
    return GetMinimumFeeRate(wallet, coin_control, fee_calc).GetFee(tx_bytes);
}

CFeeRate GetMinimumFeeRate(const CWallet& wallet, const CCoinControl& coin_control, FeeCalculation* fee_calc)
{
    const auto set_reason = [&](FeeReason reason) {
        if (fee_calc) fee_calc->reason = reason;
    };
    CFeeRate rate;
    CFeeRate pay_tx_fee_rate;
    {
        // settxfee sets it under the lock while the send page asks for its fee label.
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        pay_tx_fee_rate = wallet.m_pay_tx_fee_rate;
    }
    if (coin_control.m_fee_rate) {
        rate = *coin_control.m_fee_rate;
        set_reason(FeeReason::PayTxFeeSet);
        if (coin_control.m_exact_fee_rate) return rate;
    } else if (!coin_control.m_conf_target && pay_tx_fee_rate != CFeeRate{0}) {
        // A fixed rate is paid as it is set: the pool's minimum does not apply to it.
        rate = pay_tx_fee_rate;
        set_reason(FeeReason::PayTxFeeSet);
    } else {
        const unsigned int target{coin_control.m_conf_target.value_or(wallet.m_tx_confirm_target)};
        // Other modes (the fee-rate units) count as unset here.
        bool conservative{!coin_control.m_replaceable.value_or(wallet.m_wallet_rbf)};
        if (coin_control.m_estimate_mode == FeeEstimateMode::CONSERVATIVE) conservative = true;
        if (coin_control.m_estimate_mode == FeeEstimateMode::ECONOMICAL) conservative = false;
        rate = wallet.chain().estimateSmartFee(static_cast<int>(target), conservative, fee_calc);
        if (rate == CFeeRate{0}) {
            rate = wallet.m_fallback_fee_rate;
            set_reason(FeeReason::FallbackFee);
            // Without any rate transaction creation reports its fallback-fee error.
            if (rate == CFeeRate{0}) return rate;
        }
        const CFeeRate pool_minimum{wallet.chain().mempoolMinFee()};
        if (rate < pool_minimum) {
            rate = pool_minimum;
            set_reason(FeeReason::MempoolMinFee);
        }
    }
    const CFeeRate required{GetRequiredFeeRate(wallet)};
    if (required > rate) {
        rate = required;
        set_reason(FeeReason::MinimumRequiredFee);
    }
    return rate;
}

CFeeRate GetDiscardRate(const CWallet& wallet)
{
    const unsigned int longest_target{wallet.chain().estimateMaxBlocks()};
    const CFeeRate estimate{wallet.chain().estimateSmartFee(static_cast<int>(longest_target), /*conservative=*/false)};
    const CFeeRate rate{estimate == CFeeRate{0} ? wallet.m_discard_fee_rate : std::min(estimate, wallet.m_discard_fee_rate)};
    return std::max(rate, wallet.chain().relayDustFee());
}

} // namespace wallet
