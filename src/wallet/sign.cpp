// Signing through the wallet's managers, and the choice of change type.

#include <wallet/wallet.h>

#include <psvt.h>
#include <util/translation.h>
#include <wallet/recipient.h>

namespace wallet {

// Builds the spent coin of each input from mapWallet and passes them to the overload below. One
// input whose transaction the wallet lacks, or whose index lies past that transaction's outputs,
// makes the whole call return false before anything is signed.
bool CWallet::SignTransaction(CMutableTransaction& tx) const
{
    AssertLockHeld(m_wallet_mutex);
    std::map<COutPoint, Coin> coins;
    for (const CTxIn& input : tx.vin) {
        const auto it = mapWallet.find(input.prevout.hash.ToUint256());
        if (it == mapWallet.end() || input.prevout.n >= it->second.m_tx->vout.size()) return false;
        const CWalletTx& wtx = it->second;
        // A transaction in any state other than confirmed has no block height to give, so its coin
        // is handed to the signers with height 0.
        const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state);
        coins[input.prevout] = Coin(wtx.m_tx->vout[input.prevout.n], conf ? conf->confirmed_block_height : 0, wtx.IsCoinBase());
    }
    std::map<int, bilingual_str> input_errors;
    return SignTransaction(tx, coins, SIGHASH_DEFAULT, input_errors);
}

bool CWallet::SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash, std::map<int, bilingual_str>& input_errors) const
{
    // The managers work on the same transaction one after another, and the first to report success
    // ends the walk. False means that none did; input_errors then holds what they left there.
    for (ScriptPubKeyMan* spk_man : GetAllScriptPubKeyMans()) {
        if (spk_man->SignTransaction(tx, coins, sighash, input_errors)) return true;
    }
    return false;
}

std::optional<common::PSVTError> CWallet::FillPSVT(PartiallySignedTransaction& psvtx, bool& complete, int sighash_type, bool sign, bool vip32derivs,
                                                   size_t* n_signed, bool finalize) const
{
    if (n_signed) *n_signed = 0;
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    // The previous transactions the wallet holds, for inputs that lack them.
    for (unsigned int i = 0; i < psvtx.tx->vin.size(); ++i) {
        PSVTInput& input = psvtx.inputs.at(i);
        if (PSVTInputSigned(input) || input.non_witness_utxo) continue;
        const auto it = mapWallet.find(psvtx.tx->vin[i].prevout.hash.ToUint256());
        if (it != mapWallet.end()) input.non_witness_utxo = it->second.m_tx;
    }

    // Computed after the loop above, so that the previous transactions it filled in are part of
    // the data.
    const PrecomputedTransactionData txdata{PrecomputePSVTData(psvtx)};
    for (ScriptPubKeyMan* spk_man : GetAllScriptPubKeyMans()) {
        int count{0};
        // An error leaves at once: complete is then not written, and n_signed holds the sum of the
        // managers before the failing one.
        if (const auto error = spk_man->FillPSVT(psvtx, txdata, sighash_type, sign, vip32derivs, &count, finalize)) return error;
        if (n_signed) *n_signed += count;
    }

    RemoveUnnecessaryTransactions(psvtx, sighash_type);

    // Starts true, and one input that is not signed and verified clears it for good. A transaction
    // without inputs counts as complete.
    complete = true;
    for (unsigned int i = 0; i < psvtx.tx->vin.size(); ++i) {
        complete &= PSVTInputSignedAndVerified(psvtx, i, &txdata);
    }
    return {};
}

SigningResult CWallet::SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const
{
    const CScript script{GetScriptForDestination(pkhash)};
    SignatureData sigdata;
    // Held over the walk too: an encryption replaces the managers under this lock.
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    for (const auto& [id, spk_man] : m_spk_managers) {
        // The first manager that can provide for the key hash's script answers for the wallet,
        // even when its answer is a failure; later managers are not asked.
        if (spk_man->CanProvide(script, sigdata)) return spk_man->SignMessage(message, pkhash, str_sig);
    }
    return SigningResult::NO_PRIVATE_KEY;
}

// An explicit type wins, then a legacy default, then the recipients' types from taproot down to
// legacy, each only if the wallet has an internal manager for it. Paying one taproot and one
// P2WPKH output gives BECH32M, or BECH32 when there is no taproot manager.
OutputType CWallet::TransactionChangeType(const std::optional<OutputType>& change_type, const std::vector<CRecipient>& recipients) const
{
    if (change_type) return *change_type;
    // A legacy default means the user wants legacy change whatever the payees.
    if (m_address_type == OutputType::LEGACY) return OutputType::LEGACY;

    bool any_tr{false};
    bool any_wpkh{false};
    bool any_sh{false};
    bool any_pkh{false};
    for (const CRecipient& recipient : recipients) {
        if (std::holds_alternative<WitnessV1Taproot>(recipient.destination)) {
            any_tr = true;
        } else if (std::holds_alternative<WitnessV0KeyHash>(recipient.destination)) {
            any_wpkh = true;
        } else if (std::holds_alternative<ScriptHash>(recipient.destination)) {
            any_sh = true;
        } else if (std::holds_alternative<PKHash>(recipient.destination)) {
            any_pkh = true;
        }
    }
    const auto has_internal = [this](OutputType type) {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        // A type can be present in the map with a null manager, which counts as having none.
        const auto it = m_internal_spk_managers.find(type);
        return it != m_internal_spk_managers.end() && it->second != nullptr;
    };
    // Change that looks like a payee's output hides which output is the change.
    if (any_tr && has_internal(OutputType::BECH32M)) return OutputType::BECH32M;
    if (any_wpkh && has_internal(OutputType::BECH32)) return OutputType::BECH32;
    if (any_sh && has_internal(OutputType::P2SH_SEGWIT)) return OutputType::P2SH_SEGWIT;
    if (any_pkh && has_internal(OutputType::LEGACY)) return OutputType::LEGACY;
    if (has_internal(OutputType::BECH32M)) return OutputType::BECH32M;
    if (has_internal(OutputType::BECH32)) return OutputType::BECH32;
    return m_address_type;
}

} // namespace wallet
