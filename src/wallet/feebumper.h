#ifndef VORLENT_WALLET_FEEBUMPER_H
#define VORLENT_WALLET_FEEBUMPER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <uint256.h>
#include <util/translation.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace wallet {
class CCoinControl;
class CWallet;
class CWalletTx;

namespace feebumper {

enum class Result {
    OK,
    INVALID_ADDRESS_OR_KEY,
    INVALID_REQUEST,
    INVALID_PARAMETER,
    WALLET_ERROR,
    MISC_ERROR,
};

/** Whether the wallet transaction may be replaced by one paying more. Takes the wallet lock. */
bool TransactionCanBeBumped(const CWallet& wallet, const uint256& txid);

/** Builds the unsigned replacement of txid: every input of the original, in its order, plus
 *  confirmed wallet inputs as needed; the original's payments (or `outputs`) with its change
 *  made change again. On OK old_fee, new_fee and mtx are set; every refusal appends one
 *  message to errors. */
Result CreateRateBumpTransaction(CWallet& wallet, const uint256& txid, const CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                                 CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx, bool require_mine,
                                 const std::vector<CTxOut>& outputs, std::optional<uint32_t> original_change_index = std::nullopt);

/** Signs with the wallet's keys, or through a PSVT on an external signer; true when complete. */
bool SignTransaction(CWallet& wallet, CMutableTransaction& mtx);

/** Stores and submits the replacement and marks the original replaced by it. The preconditions
 *  are tested again: the original may have changed since the replacement was built. */
Result CommitTransaction(CWallet& wallet, const uint256& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, uint256& bumped_txid);

/** Counts the ECDSA signatures a verification meets, to leave room for larger ones when the
 *  input is signed again. */
struct SignatureWeightTally {
    int m_sig_count{0};
    int64_t m_sig_weight{0};

    void AddSigWeight(size_t size, SigVersion sigversion);
};

/** Forwards every check; a successful ECDSA check adds its signature to the tally. */
class SignatureWeightChecker : public DeferringSignatureChecker
{
private:
    SignatureWeightTally& m_tally;

public:
    SignatureWeightChecker(SignatureWeightTally& tally, const BaseSignatureChecker& checker) : DeferringSignatureChecker(checker), m_tally(tally) {}

    bool CheckECDSASignature(const std::vector<unsigned char>& sig, const std::vector<unsigned char>& pubkey, const CScript& script,
                             SigVersion sigversion) const override
    {
        if (m_checker.CheckECDSASignature(sig, pubkey, script, sigversion)) {
            m_tally.AddSigWeight(sig.size(), sigversion);
            return true;
        }
        return false;
    }
};

} // namespace feebumper
} // namespace wallet

#endif // VORLENT_WALLET_FEEBUMPER_H
