// Committing the wallet's own transactions, submitting them to the pool, and removing records.

#include <wallet/wallet.h>

#include <tinyformat.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <stdexcept>

namespace wallet {
namespace {
//! What a refused removal adds to its text: the wallet and the database's cause.
bilingual_str RemovalWriteCause(const CWallet& wallet, const WalletBatch& batch)
{
    return Untranslated(strprintf(": wallet %s could not write to its file (%s)", wallet.GetDisplayName(), WriteFailureCause(batch.LastError())));
}
} // namespace

void CWallet::CommitTransaction(CTransactionRef tx, CWalletTx::mapValue_t mapValue, std::vector<std::pair<std::string, std::string>> orderForm)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    std::string text{tx->ToString()};
    if (!text.empty() && text.back() == '\n') text.pop_back();
    WalletLogPrintf("CommitTransaction:\n%s\n", text);
    // Committed again (a bump rebuilt byte for byte, a payment sent twice): the record and its
    // notes stay as they are, and the caller learns why.
    if (mapWallet.contains(tx->GetHash().ToUint256())) {
        throw std::runtime_error(strprintf("%s: transaction %s was not committed to wallet %s: the wallet already holds this transaction", __func__,
                                           tx->GetHash().ToString(), GetDisplayName()));
    }

    CWalletTx* wtx = AddToWallet(
        tx, TxStateInactive{}, [&](CWalletTx& new_tx, bool /*new_tx*/) {
            CHECK_NONFATAL(new_tx.mapValue.empty());
            CHECK_NONFATAL(new_tx.vOrderForm.empty());
            new_tx.mapValue = std::move(mapValue);
            new_tx.vOrderForm = std::move(orderForm);
            new_tx.fReceivedTimeIsTxTime = true;
            new_tx.fIsFromMe = true;
            return true;
        },
        /*flush_on_close=*/true, /*rescanning_old_block=*/false);
    if (!wtx) {
        // Nothing was stored: the caller must not think the payment went out.
        throw std::runtime_error(strprintf("%s: Wallet db error, transaction commit failed for wallet %s (%s)", __func__, GetDisplayName(),
                                           WriteFailureCause(m_last_write_error)));
    }

    // The parents' available credit changed.
    for (const CTxIn& txin : tx->vin) {
        const auto it = mapWallet.find(txin.prevout.hash.ToUint256());
        if (it == mapWallet.end()) throw std::out_of_range("unordered_map::at: key not found");
        it->second.MarkDirty();
        NotifyTransactionChanged(it->first, CT_UPDATED);
    }

    if (!m_broadcast_transactions) return;

    std::string err_string;
    if (!SubmitTxMemoryPoolAndRelay(*wtx, err_string, /*relay=*/true)) {
        // Kept inactive in the wallet; resubmission tries it again.
        WalletLogPrintf(VLLog::Level::Warning, "CommitTransaction(): Transaction cannot be broadcast immediately, %s\n", err_string);
    }
}

bool CWallet::SubmitTxMemoryPoolAndRelay(CWalletTx& wtx, std::string& err_string, bool relay) const
{
    AssertLockHeld(m_wallet_mutex);
    if (!m_broadcast_transactions) return false;
    if (const auto* inactive = std::get_if<TxStateInactive>(&wtx.m_state); inactive && inactive->abandoned) return false;
    if (wtx.IsCoinBase()) return false;
    if (GetTxDepthInMainChain(wtx) != 0) return false;

    WalletLogPrintf("Submitting wtx %s to mempool for relay\n", wtx.GetHash().ToString());
    // The broadcast does not wait for the validation queue, so holding the wallet lock here
    // cannot deadlock with a queued wallet callback.
    const bool ret{chain().broadcastTransaction(wtx.m_tx, m_max_tx_fee, relay, err_string)};
    // In the pool now; the pool's notification may come later and finds nothing to change.
    if (ret && !wtx.InMempool()) wtx.m_state = TxStateInMempool{};
    return ret;
}

util::Result<void> CWallet::RemoveTxs(std::vector<uint256>& txs_to_remove)
{
    AssertLockHeld(m_wallet_mutex);
    WalletBatch batch(GetDatabase());
    if (!batch.TxnBegin()) return util::Error{TranslatedText("Error starting db txn for wallet transactions removal") + RemovalWriteCause(*this, batch)};

    std::vector<decltype(mapWallet)::const_iterator> erased;
    for (const uint256& hash : txs_to_remove) {
        const auto it = mapWallet.find(hash);
        std::optional<bilingual_str> error;
        if (it == mapWallet.end()) {
            error = strprintf(TranslatedText("Transaction %s does not belong to this wallet"), hash.GetHex());
        } else if (!batch.EraseTx(hash)) {
            error = strprintf(TranslatedText("Failure removing transaction: %s"), hash.GetHex()) + RemovalWriteCause(*this, batch);
        }
        if (error) {
            // Memory is untouched until the database has committed.
            batch.TxnAbort();
            return util::Error{*error};
        }
        erased.emplace_back(it);
    }

    if (!batch.TxnCommit()) {
        const bilingual_str error{TranslatedText("Error committing db txn for wallet transactions removal") + RemovalWriteCause(*this, batch)};
        batch.TxnAbort();
        return util::Error{error};
    }

    for (const auto& it : erased) {
        const uint256 hash{it->first};
        // Located by value: a loaded record's order iterator is not relied on.
        const auto [first, last] = m_txs_by_order.equal_range(it->second.nOrderPosition);
        for (auto pos = first; pos != last; ++pos) {
            if (pos->second == &it->second) {
                m_txs_by_order.erase(pos);
                break;
            }
        }
        for (const CTxIn& txin : it->second.m_tx->vin) m_spends_by_outpoint.erase(txin.prevout);
        mapWallet.erase(it);
        NotifyTransactionChanged(hash, CT_DELETED);
    }
    MarkDirty();
    return {};
}

void CWallet::ResubmitWalletTransactions(bool relay, bool force)
{
    // Even a forced resubmission respects -walletbroadcast=0.
    if (!m_broadcast_transactions) return;

    int submitted_tx_count{0};
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        // Parents go before children: order positions grow as records are added.
        std::map<int64_t, CWalletTx*> to_submit;
        for (auto& [txid, wtx] : mapWallet) {
            if (wtx.isConfirmed() || std::holds_alternative<TxStateBlockConflicted>(wtx.m_state)) continue;
            if (const auto* inactive = std::get_if<TxStateInactive>(&wtx.m_state); inactive && inactive->abandoned) continue;
            if (!wtx.m_mempool_conflicts.empty()) continue;
            // Younger ones may simply not have reached the pool or the peers yet.
            if (!force && static_cast<int64_t>(wtx.nReceivedTime) > m_tip_received_time - 5 * 60) continue;
            to_submit.emplace(wtx.nOrderPosition, &wtx);
        }
        for (const auto& [pos, wtx] : to_submit) {
            std::string unused_err_string;
            if (SubmitTxMemoryPoolAndRelay(*wtx, unused_err_string, relay)) ++submitted_tx_count;
        }
    }
    if (submitted_tx_count > 0) {
        WalletLogPrintf("%s: resubmit %u unconfirmed transactions\n", __func__, submitted_tx_count);
    }
}

} // namespace wallet
