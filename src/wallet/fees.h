#ifndef VORLENT_WALLET_FEES_H
#define VORLENT_WALLET_FEES_H

#include <consensus/amount.h>
#include <policy/feerate.h>

struct FeeCalculation;

namespace wallet {
class CCoinControl;
class CWallet;

/** The fee for tx_bytes virtual bytes at the required rate: the larger of the wallet's -mintxfee
 *  and the node's relay minimum. */
CAmount GetRequiredFee(const CWallet& wallet, unsigned int tx_bytes);

/** The rate a new transaction pays: an explicit rate, the wallet's fixed rate or an estimate (else
 *  the fallback rate), raised to the pool's minimum and the required rate. Zero when neither an
 *  estimate nor a fallback rate exists. The reason goes into fee_calc when it is given. */
CFeeRate GetMinimumFeeRate(const CWallet& wallet, const CCoinControl& coin_control, FeeCalculation* fee_calc);
CAmount GetMinimumFee(const CWallet& wallet, unsigned int tx_bytes, const CCoinControl& coin_control, FeeCalculation* fee_calc);

/** Change below the dust threshold at this rate is given up to the fee: the wallet's
 *  -discardfee, lowered to the longest estimate, never below the dust relay rate. */
CFeeRate GetDiscardRate(const CWallet& wallet);

} // namespace wallet

#endif // VORLENT_WALLET_FEES_H
