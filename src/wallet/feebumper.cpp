/*
 * Replaces an unconfirmed wallet transaction with one that pays more. CreateRateBumpTransaction
 * looks up the spent coins, turns the outputs back into recipients and change, settles the fee
 * rate and has coin selection build an unsigned replacement. SignTransaction then signs it, and
 * CommitTransaction stores it and marks the original as replaced. The wallet lock is released
 * between these steps, so the preconditions are checked when building and again when committing.
 * Refusals come back as a Result code with a message in the shared errors vector, which must be
 * empty when CommitTransaction is called.
 */
#include <wallet/feebumper.h>

#include <addresstype.h>
#include <common/messages.h>
#include <interfaces/chain.h>
#include <policy/policy.h>
#include <primitives/coin.h>
#include <psvt.h>
#include <script/script.h>
#include <serialize.h>
#include <util/moneystr.h>
#include <util/rbf.h>
#include <util/strencodings.h>
#include <validation.h>
#include <wallet/coincontrol.h>
#include <wallet/fees.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <map>

namespace wallet {
namespace feebumper {

// Records the weight of one ECDSA signature as found, and a count that lets ExternalInputWeight
// compute the room left to the largest size. A base signature counts four times in both sums, as
// each of its bytes weighs four units: 71 bytes add 284 to the weight and 4 to the count, which
// leaves 72 * 4 - 284 = 4 units of growth. The same signature in a v0 witness adds 71 and 1,
// leaving 1 unit.
void SignatureWeightTally::AddSigWeight(size_t size, SigVersion sigversion)
{
    switch (sigversion) {
    case SigVersion::BASE:
        m_sig_weight += size * WITNESS_SCALE_FACTOR;
        m_sig_count += WITNESS_SCALE_FACTOR;
        return;
    case SigVersion::WITNESS_V0:
        m_sig_weight += size;
        m_sig_count++;
        return;
    // Taproot signatures are Schnorr signatures, which do not vary in length as DER-encoded ECDSA
    // ones do, so they have no place in this tally. Passing one is a programming error.
    case SigVersion::TAPROOT:
    case SigVersion::TAPSCRIPT:
        assert(false);
    }
    assert(false);
}

//! The first refusal appends its message and returns its code.
static Result CheckBumpPreconditions(const CWallet& wallet, const CWalletTx& wtx, bool require_mine, std::vector<bilingual_str>& errors)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // A replacement would make each transaction that spends the original's outputs invalid. The
    // wallet's own spends are looked up first, then those the mempool knows of, which may belong
    // to others.
    if (wallet.HasWalletSpend(wtx.m_tx)) {
        errors.push_back(Untranslated("Transaction has descendants in the wallet"));
        return Result::INVALID_PARAMETER;
    }
    if (wallet.chain().hasDescendantsInMempool(wtx.GetHash().ToUint256())) {
        errors.push_back(Untranslated("Transaction has descendants in the mempool"));
        return Result::INVALID_PARAMETER;
    }
    // Zero is the one depth that can be bumped: the transaction is neither in a block nor in
    // conflict with one that is.
    if (wallet.GetTxDepthInMainChain(wtx) != 0) {
        errors.push_back(Untranslated("Transaction has been mined, or is conflicted with a mined transaction"));
        return Result::WALLET_ERROR;
    }
    if (!SignalsOptInRBF(*wtx.m_tx)) {
        errors.push_back(Untranslated("Transaction is not VIP 125 replaceable"));
        return Result::WALLET_ERROR;
    }
    if (const auto it = wtx.mapValue.find("replaced_by_txid"); it != wtx.mapValue.end()) {
        errors.push_back(Untranslated(strprintf("Cannot bump transaction %s which was already bumped by transaction %s", wtx.GetHash().ToString(), it->second)));
        return Result::WALLET_ERROR;
    }
    // CommitTransaction passes false here, since ownership of the inputs was a question for the
    // building step and a replacement may spend inputs of another wallet.
    if (require_mine) {
        // A watch-only legacy wallet signs elsewhere: its inputs are its own when watched.
        const isminefilter filter{wallet.GetLegacyScriptPubKeyMan() && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) ? ISMINE_WATCH_ONLY : ISMINE_SPENDABLE};
        if (!AllInputsMine(wallet, *wtx.m_tx, filter)) {
            errors.push_back(Untranslated("Transaction contains inputs that don't belong to this wallet"));
            return Result::WALLET_ERROR;
        }
    }
    return Result::OK;
}

// Checks a fee rate the caller chose, before any coin selection. maxTxSize is the virtual size
// with the largest signatures, so the fees compared here are those of the fully signed
// transaction. The limits are tested from the mempool's minimum rate up to the wallet's own
// maximum fee, and the first one missed decides the code returned.
static Result CheckNewFeeRate(const CWallet& wallet, const CMutableTransaction& mtx, const CFeeRate& newFeerate, int64_t maxTxSize,
                              CAmount old_fee, std::vector<bilingual_str>& errors) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    const CFeeRate minMempoolFeeRate{wallet.chain().mempoolMinFee()};
    if (newFeerate.GetFeePerK() < minMempoolFeeRate.GetFeePerK()) {
        errors.push_back(Untranslated(strprintf("New fee rate (%s) is lower than the minimum fee rate (%s) to get into the mempool -- ",
                                                FormatMoney(newFeerate.GetFeePerK()), FormatMoney(minMempoolFeeRate.GetFeePerK()))));
        return Result::WALLET_ERROR;
    }

    // Unconfirmed parents that pay less than the new rate hold the replacement back, so the node
    // is asked what it would cost to lift them. All inputs go in one call, to get one combined
    // amount for the set. No value means the node could not work it out, and the bump is refused.
    std::vector<COutPoint> reused_inputs;
    reused_inputs.reserve(mtx.vin.size());
    for (const CTxIn& txin : mtx.vin) reused_inputs.push_back(txin.prevout);
    const std::optional<CAmount> combined_bump_fee{wallet.chain().calculateCombinedBumpFee(reused_inputs, newFeerate)};
    if (!combined_bump_fee) {
        errors.push_back(Untranslated("Failed to calculate bump fees, because unconfirmed UTXOs depend on enormous cluster of unconfirmed transactions."));
        return Result::WALLET_ERROR;
    }
    const CAmount new_total_fee{newFeerate.GetFee(maxTxSize) + *combined_bump_fee};

    const CFeeRate incrementalRelayFee{wallet.chain().relayIncrementalFee()};
    // The replacement has to pay the old fee and also its own relay at the incremental rate. With
    // an old fee of 1,000, an incremental rate of 1,000 per 1,000 vB and a size of 200 vB, the
    // minimum is 1,000 + 200 = 1,200. A new rate of 5,000 gives a fee of 1,000 and is refused;
    // 6,000 gives exactly 1,200 and passes.
    const CAmount minTotalFee{old_fee + incrementalRelayFee.GetFee(maxTxSize)};
    if (new_total_fee < minTotalFee) {
        errors.push_back(Untranslated(strprintf("Insufficient total fee %s, must be at least %s (oldFee %s + incrementalFee %s)", FormatMoney(new_total_fee),
                                                FormatMoney(minTotalFee), FormatMoney(old_fee), FormatMoney(incrementalRelayFee.GetFee(maxTxSize)))));
        return Result::INVALID_PARAMETER;
    }

    const CAmount requiredFee{GetRequiredFee(wallet, maxTxSize)};
    if (new_total_fee < requiredFee) {
        errors.push_back(Untranslated(strprintf("Insufficient total fee (cannot be less than required fee %s)", FormatMoney(requiredFee))));
        return Result::INVALID_PARAMETER;
    }

    // A fee equal to the maximum is still accepted. The bump fee for unconfirmed parents is part
    // of the total, so it can push a modest rate over this limit.
    if (new_total_fee > wallet.m_max_tx_fee) {
        errors.push_back(Untranslated(strprintf("Specified or calculated fee %s is too high (cannot be higher than -maxtxfee %s)", FormatMoney(new_total_fee),
                                                FormatMoney(wallet.m_max_tx_fee))));
        return Result::WALLET_ERROR;
    }
    return Result::OK;
}

static CFeeRate EstimateBumpFeeRate(const CWallet& wallet, const CWalletTx& wtx, CAmount old_fee, const CCoinControl& coin_control)
{
    // The old rate, plus one to be above it, plus the relay increment; at least 5 kel/vB more,
    // so that the bump is also worth relaying for nodes with a larger increment.
    CFeeRate feerate(old_fee, GetVirtualTransactionSize(*wtx.m_tx, 0, 0));
    feerate += CFeeRate(1);
    const CFeeRate node_incremental_relay_fee{wallet.chain().relayIncrementalFee()};
    const CFeeRate wallet_incremental_relay_fee{5000};
    feerate += std::max(node_incremental_relay_fee, wallet_incremental_relay_fee);
    const CFeeRate min_feerate{GetMinimumFeeRate(wallet, coin_control, /*fee_calc=*/nullptr)};
    return std::max(feerate, min_feerate);
}

// A quick answer that drops the messages. It tests neither the spent coins nor the fee, so
// CreateRateBumpTransaction can still refuse a transaction for which this returns true. An unknown
// txid gives false.
bool TransactionCanBeBumped(const CWallet& wallet, const uint256& txid)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    const CWalletTx* wtx{wallet.GetWalletTx(txid)};
    if (!wtx) return false;
    std::vector<bilingual_str> errors_dummy;
    return CheckBumpPreconditions(wallet, *wtx, /*require_mine=*/true, errors_dummy) == Result::OK;
}

/** The weight of an input another wallet signed, with room for its ECDSA signatures to grow to
 *  the largest size when signed again. */
static int64_t ExternalInputWeight(const CTransaction& tx, unsigned int index, const CTxOut& spent, const PrecomputedTransactionData& txdata)
{
    const CTxIn& txin{tx.vin[index]};
    SignatureWeightTally tally;
    const TransactionSignatureChecker tx_checker(&tx, index, spent.nValue, txdata, MissingDataBehavior::FAIL);
    const SignatureWeightChecker checker(tally, tx_checker);
    // Only the signatures met matter, not whether the input verifies.
    (void)VerifyScript(txin.scriptSig, spent.scriptPubKey, &txin.scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS, checker);

    // Outpoint, script length, script and sequence are not witness data, so each byte weighs four
    // units; witness bytes weigh one. With an empty scriptSig this is (32 + 4 + 1 + 0 + 4) * 4 =
    // 164. A witness of a 71-byte signature and a 33-byte key adds 1 + 72 + 34 = 107, making 271.
    // If the tally holds that one signature as 71, the last step adds 72 - 71 = 1, for 272.
    int64_t weight{(32 + 4 + GetSizeOfCompactSize(txin.scriptSig.size()) + txin.scriptSig.size() + 4) * WITNESS_SCALE_FACTOR};
    weight += GetSizeOfCompactSize(txin.scriptWitness.stack.size());
    for (const auto& item : txin.scriptWitness.stack) weight += GetSizeOfCompactSize(item.size()) + item.size();
    weight += 72 * tally.m_sig_count - tally.m_sig_weight;
    return weight;
}

Result CreateRateBumpTransaction(CWallet& wallet, const uint256& txid, const CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                                 CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx, bool require_mine,
                                 const std::vector<CTxOut>& outputs, std::optional<uint32_t> original_change_index)
{
    if (!outputs.empty() && original_change_index.has_value()) {
        errors.push_back(Untranslated("The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new set of outputs, "
                                      "or designate a change output to be recycled."));
        return Result::INVALID_PARAMETER;
    }

    // Work goes on in a copy, so that the inputs, change destination and rate set below do not
    // reach the caller's coin control.
    CCoinControl new_coin_control(coin_control);

    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    errors.clear();
    const auto it = wallet.mapWallet.find(txid);
    if (it == wallet.mapWallet.end()) {
        errors.push_back(Untranslated("Invalid or non-wallet transaction id"));
        return Result::INVALID_ADDRESS_OR_KEY;
    }
    const CWalletTx& wtx{it->second};

    // The index counts the original's outputs from zero: with two outputs, 0 and 1 are accepted
    // and 2 is refused.
    if (original_change_index.has_value() && *original_change_index >= wtx.m_tx->vout.size()) {
        errors.push_back(Untranslated("Change position is out of range"));
        return Result::INVALID_PARAMETER;
    }

    std::map<COutPoint, Coin> coins;
    // Indexing the map creates an empty coin for each input, which is how findCoins learns what to
    // look for. An entry still null afterwards was not found unspent. As each input has its entry,
    // the at() calls below cannot throw.
    for (const CTxIn& txin : wtx.m_tx->vin) coins[txin.prevout];
    wallet.chain().findCoins(coins);

    CAmount input_value{0};
    std::vector<CTxOut> spent_outputs;
    for (const CTxIn& txin : wtx.m_tx->vin) {
        const Coin& coin{coins.at(txin.prevout)};
        if (coin.out.IsNull()) {
            errors.push_back(Untranslated(strprintf("%s:%u is already spent", txin.prevout.hash.GetHex(), txin.prevout.n)));
            return Result::MISC_ERROR;
        }
        PreselectedInput& preset_txin{new_coin_control.Select(txin.prevout)};
        if (!wallet.IsMine(txin.prevout)) preset_txin.SetTxOut(coin.out);
        input_value += coin.out.nValue;
        spent_outputs.push_back(coin.out);
    }

    // Inputs of another wallet keep their signatures' weight, grown to the largest.
    PrecomputedTransactionData txdata;
    // The spent outputs must stand in the order of the inputs, one for each, as the loop above
    // left them. The vector is moved away here, so the weight loop takes its outputs from the
    // coins map.
    txdata.Init(*wtx.m_tx, std::move(spent_outputs), /*force=*/true);
    for (unsigned int i = 0; i < wtx.m_tx->vin.size(); ++i) {
        const CTxIn& txin{wtx.m_tx->vin[i]};
        if (!new_coin_control.IsExternalSelected(txin.prevout)) continue;
        new_coin_control.SetInputWeight(txin.prevout, ExternalInputWeight(*wtx.m_tx, i, coins.at(txin.prevout).out, txdata));
    }

    if (const Result res{CheckBumpPreconditions(wallet, wtx, require_mine, errors)}; res != Result::OK) return res;

    CAmount output_value{0};
    for (const CTxOut& out : wtx.m_tx->vout) output_value += out.nValue;
    // Both sums are in the same unit: inputs of 50,000 and outputs of 30,000 and 19,000 give an
    // old fee of 1,000. Returns before this point leave the caller's old_fee untouched.
    old_fee = input_value - output_value;

    // The original's change becomes change again, so that selection makes it at the new fee.
    std::vector<CRecipient> recipients;
    CAmount new_outputs_value{0};
    const std::vector<CTxOut>& txouts{outputs.empty() ? wtx.m_tx->vout : outputs};
    for (size_t i = 0; i < txouts.size(); ++i) {
        const CTxOut& output{txouts.at(i)};
        CTxDestination dest;
        ExtractDestination(output.scriptPubKey, dest);
        // A given index decides alone which output is change. Otherwise the wallet judges each
        // output, including those of a new set the caller supplied. A change output keeps its
        // destination but not its amount, and if several are found the last destination is used.
        const bool is_change{original_change_index.has_value() ? *original_change_index == i : OutputIsChange(wallet, output)};
        if (is_change) {
            new_coin_control.m_change_dest = dest;
        } else {
            recipients.push_back(CRecipient{dest, output.nValue, /*subtract_fee_from_amount=*/false});
        }
        new_outputs_value += output.nValue;
    }

    // With no recipient left, every output was taken for change. Their summed value goes to the
    // last change destination: a single change output of 40,000 becomes a recipient of 40,000 that
    // bears the fee. The change destination is then cleared, since that address now receives the
    // payment itself.
    if (recipients.empty()) {
        if (!std::get_if<CNoDestination>(&new_coin_control.m_change_dest)) {
            // A send to oneself pays the fee out of its one output.
            recipients.push_back(CRecipient{new_coin_control.m_change_dest, new_outputs_value, /*subtract_fee_from_amount=*/true});
            new_coin_control.m_change_dest = CNoDestination();
        } else {
            errors.push_back(Untranslated("Unable to create transaction. Transaction must have at least one recipient"));
            return Result::INVALID_PARAMETER;
        }
    }

    // A rate the caller set was copied into new_coin_control and has to pass CheckNewFeeRate.
    // Without one, the estimate starts from the old rate and adds an increment.
    if (!coin_control.m_fee_rate) {
        new_coin_control.m_fee_rate = EstimateBumpFeeRate(wallet, wtx, old_fee, new_coin_control);
    } else {
        // The old signatures are removed so that the size is computed afresh for the largest
        // signed form. It covers the original's inputs with the chosen outputs; inputs that coin
        // selection adds later are not counted.
        CMutableTransaction temp_mtx{*wtx.m_tx};
        for (CTxIn& txin : temp_mtx.vin) {
            txin.scriptSig.clear();
            txin.scriptWitness.SetNull();
        }
        temp_mtx.vout = txouts;
        const int64_t maxTxSize{CalculateMaximumSignedTxSize(CTransaction(temp_mtx), &wallet, &new_coin_control).vsize};
        if (const Result res{CheckNewFeeRate(wallet, temp_mtx, *new_coin_control.m_fee_rate, maxTxSize, old_fee, errors)}; res != Result::OK) return res;
    }

    // The replacement spends the original's inputs in their order first.
    for (const CTxIn& txin : wtx.m_tx->vin) new_coin_control.Select(txin.prevout);

    // More inputs may join, but only confirmed ones: an unconfirmed one would be a new
    // unconfirmed input, which a replacement may not add.
    new_coin_control.m_add_other_inputs = true;
    new_coin_control.m_min_depth = 1;

    // The result is unsigned, so the caller must pass mtx through SignTransaction before
    // committing it. new_fee and mtx are written only on success.
    auto res{CreateTransaction(wallet, recipients, /*change_pos=*/std::nullopt, new_coin_control, /*sign=*/false)};
    if (!res) {
        errors.push_back(Untranslated("Unable to create transaction.") + Untranslated(" ") + ResultErrorString(res));
        return Result::WALLET_ERROR;
    }
    new_fee = res->fee;
    mtx = CMutableTransaction(*res->tx);
    return Result::OK;
}

bool SignTransaction(CWallet& wallet, CMutableTransaction& mtx)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    if (wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        PartiallySignedTransaction psvtx(mtx);
        bool complete{false};
        // Derivation paths first, for the signer to find its keys; then the signer signs.
        (void)wallet.FillPSVT(psvtx, complete, SIGHASH_ALL, /*sign=*/false, /*vip32derivs=*/true, /*n_signed=*/nullptr, /*finalize=*/true);
        const std::optional<common::PSVTError> err{wallet.FillPSVT(psvtx, complete, SIGHASH_ALL, /*sign=*/true, /*vip32derivs=*/false,
                                                                   /*n_signed=*/nullptr, /*finalize=*/true)};
        if (err) return false;
        // Success depends on the finalizing step rather than on the complete flag: a signer that
        // reports no error but leaves an input unsigned still gives false.
        return FinalizeAndExtractPSVT(psvtx, mtx);
    }
    return wallet.SignTransaction(mtx);
}

Result CommitTransaction(CWallet& wallet, const uint256& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, uint256& bumped_txid)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    // Messages left by an earlier step stop the commit, so a caller that reuses its vector cannot
    // store a replacement whose building failed.
    if (!errors.empty()) return Result::MISC_ERROR;
    const auto it = txid.IsNull() ? wallet.mapWallet.end() : wallet.mapWallet.find(txid);
    if (it == wallet.mapWallet.end()) {
        errors.push_back(Untranslated("Invalid or non-wallet transaction id"));
        return Result::MISC_ERROR;
    }
    const CWalletTx& oldWtx{it->second};

    // The original may have gained descendants or been mined since the replacement was built.
    if (const Result res{CheckBumpPreconditions(wallet, oldWtx, /*require_mine=*/false, errors)}; res != Result::OK) return res;

    CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
    // The replacement inherits the original's notes and order form. If the original was itself a
    // replacement, its replaces_txid is overwritten, so the entry names the direct predecessor.
    CWalletTx::mapValue_t mapValue{oldWtx.mapValue};
    mapValue["replaces_txid"] = oldWtx.GetHash().ToString();
    wallet.CommitTransaction(tx, std::move(mapValue), oldWtx.vOrderForm);

    bumped_txid = tx->GetHash().ToUint256();
    // The replacement is already committed here, so a failure to mark the original adds a message
    // but still returns OK. A caller has to look at errors even then.
    if (!wallet.MarkReplaced(oldWtx.GetHash().ToUint256(), bumped_txid)) {
        errors.push_back(Untranslated("Created new bumpfee transaction but could not mark the original transaction as replaced"));
    }
    return Result::OK;
}

} // namespace feebumper
} // namespace wallet
