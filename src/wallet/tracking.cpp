// How transactions enter the wallet and how its records follow the chain: adding and loading
// records, the spends index, order and smart times, avoid-reuse marks, conflicts and
// abandonment, and the chain's notifications.

#include <wallet/wallet.h>

#include <common/system.h>
#include <key_io.h>
#include <logging.h>
#include <script/solver.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/walletdb.h>
#include <wallet/walletnotify.h>

#include <algorithm>
#include <map>
#include <stdexcept>

namespace wallet {
namespace {
// Replaces matches from left to right and resumes after each inserted text. With search "%s" and
// replacement "ab", "x%s%s" becomes "xab%s" and then "xabab".
void ReplaceAllIn(std::string& text, const std::string& search, const std::string& replacement)
{
    // An empty search string matches at each position, so the loop below would never run out of
    // matches.
    if (search.empty()) return;
    size_t pos{0};
    while ((pos = text.find(search, pos)) != std::string::npos) {
        text.replace(pos, search.size(), replacement);
        // Skipping the inserted text keeps a replacement that contains the search string from
        // being expanded again, which would never end.
        pos += replacement.size();
    }
}

/** The pool status the chain reports, in memory only. */
void RefreshMempoolStatus(CWalletTx& wtx, interfaces::Chain& chain)
{
    // A record in the chain's pool becomes in-mempool whatever it was before. One that is absent
    // from the pool falls back to inactive only if it was marked in-mempool, so confirmed,
    // conflicted and abandoned states survive the call.
    if (chain.isInMempool(wtx.GetHash().ToUint256())) {
        wtx.m_state = TxStateInMempool();
    } else if (wtx.InMempool()) {
        wtx.m_state = TxStateInactive();
    }
}
} // namespace

// Fills in the placeholders of the notify command. A record confirmed at height 120 turns "%h"
// into "120" and "%b" into the block hash. In any other state, conflicted and abandoned included,
// they become "-1" and "unconfirmed".
std::string WalletNotifyCommandText(const std::string& command, const CWalletTx& wtx, const std::string& wallet_name)
{
    std::string text{command};
    ReplaceAllIn(text, "%s", wtx.GetHash().ToString());
    if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
        ReplaceAllIn(text, "%b", conf->confirmed_block_hash.ToString());
        ReplaceAllIn(text, "%h", std::to_string(conf->confirmed_block_height));
    } else {
        ReplaceAllIn(text, "%b", "unconfirmed");
        ReplaceAllIn(text, "%h", "-1");
    }
    // Last, so that a "%s" or "%b" inside the name stays as it is.
    ReplaceAllIn(text, "%w", ShellEscape(wallet_name));
    return text;
}

// Inserts a new record or merges new facts into the one held under the same txid, then stores it.
// Returns the record inside mapWallet, or null when the write was refused; by then UndoRecord has
// put the maps, the state and the transaction back, and m_last_write_error holds the cause.
CWalletTx* CWallet::AddToWallet(CTransactionRef tx, const WalletTxState& state, const UpdateWalletTxFn& update_wtx, bool flush_on_close,
                                bool rescanning_old_block)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    WalletBatch batch(GetDatabase(), flush_on_close);
    const uint256 hash{tx->GetHash().ToUint256()};

    // In an avoid-reuse wallet, spending a coin marks its address as used. SetSpentKeyState
    // collects just the newly marked addresses, so that the records paying them drop cached
    // amounts that no longer hold.
    if (IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)) {
        std::set<CTxDestination> tx_destinations;
        for (const CTxIn& txin : tx->vin) {
            SetSpentKeyState(batch, txin.prevout.hash.ToUint256(), txin.prevout.n, /*used=*/true, tx_destinations);
        }
        MarkDestinationsDirty(tx_destinations);
    }

    const auto [it, inserted] = mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(hash), std::forward_as_tuple(tx, state));
    CWalletTx& wtx = it->second;
    // What memory goes back to when the record cannot be stored.
    std::optional<std::pair<WalletTxState, CTransactionRef>> before;
    // Taken before update_wtx runs, as the callback may change the record too. It stays empty for
    // a new record, which tells UndoRecord to remove the entry instead of restoring it.
    if (!inserted) before.emplace(wtx.m_state, wtx.m_tx);
    bool updated{update_wtx && update_wtx(wtx, inserted)};

    if (inserted) {
        wtx.nReceivedTime = static_cast<unsigned int>(GetTime());
        // The record takes the current counter value and the counter moves on. UndoRecord does not
        // give a number back, so positions may have gaps; what counts is their order.
        wtx.nOrderPosition = m_next_order_pos++;
        // A lost counter write is repaired by the next one, or by renumbering at load. A scan's
        // group writes the counter once, before its commit.
        if (m_scan_group) {
            m_scan_group->order_pos = true;
        } else {
            batch.WriteOrderPosNext(m_next_order_pos);
        }
        // The order index holds the address of the record in mapWallet, and the record holds its
        // iterator in the index. Neither may be removed without the other.
        wtx.m_ordered_it = m_txs_by_order.insert(std::make_pair(wtx.nOrderPosition, &wtx));
        wtx.nSmartTime = ComputeTimeSmart(wtx, rescanning_old_block);
        // Must follow the smart time. AddToSpends ends in SyncMetaData, which may replace that
        // time with the one of an older equivalent transaction; computed afterwards, it would
        // overwrite the copied value.
        AddToSpends(wtx, &batch);
        MaybeUpdateBirthTime(wtx.GetTxTime());
    } else {
        // A different kind of state simply replaces the old one. Within the same kind, the asserts
        // demand the same serialized index and block hash, so a record confirmed in one block
        // cannot jump straight to another: it has to become inactive first, as DisconnectBlock
        // makes it.
        if (state.index() != wtx.m_state.index()) {
            wtx.m_state = state;
            updated = true;
        } else {
            assert(TxStateSerializedIndex(wtx.m_state) == TxStateSerializedIndex(state));
            assert(TxStateSerializedBlockHash(wtx.m_state) == TxStateSerializedBlockHash(state));
        }
        // The txid does not cover witness data, so a copy without it can be known first under the
        // same hash. It is exchanged for the complete one, never the other way round.
        if (tx->HasWitness() && !wtx.m_tx->HasWitness()) {
            wtx.m_tx = tx;
            updated = true;
        }
    }

    // A coinbase whose block left the chain can never confirm elsewhere: it and every wallet
    // transaction below it are given up.
    if (wtx.IsCoinBase() && std::holds_alternative<TxStateInactive>(wtx.m_state)) {
        // Walks down with an explicit stack, finding children through the spends index of each
        // output. A child that spends two outputs of the same parent is handled twice, which
        // leaves the same result.
        std::vector<CWalletTx*> stack{&wtx};
        while (!stack.empty()) {
            CWalletTx* desc_tx = stack.back();
            stack.pop_back();
            desc_tx->m_state = TxStateInactive(/*abandoned=*/true);
            desc_tx->MarkDirty();
            batch.WriteTx(*desc_tx);
            MarkInputsDirty(desc_tx->m_tx);
            const Txid desc_hash{desc_tx->GetHash()};
            for (unsigned int i = 0; i < desc_tx->m_tx->vout.size(); ++i) {
                const auto range = m_spends_by_outpoint.equal_range(COutPoint(desc_hash, i));
                for (auto spend = range.first; spend != range.second; ++spend) {
                    const auto child = mapWallet.find(spend->second);
                    if (child != mapWallet.end()) stack.push_back(&child->second);
                }
            }
        }
    }

    WalletLogPrintf("AddToWallet %s  %s%s %s\n", hash.ToString(), inserted ? "new" : "", updated ? "update" : "", TxStateString(state));

    // A repeated call that changed nothing writes nothing. The undo sends no notification because
    // none has gone out for this change yet.
    if ((inserted || updated) && !batch.WriteTx(wtx)) {
        m_last_write_error = batch.LastError();
        UndoRecord(hash, before, /*notify=*/false);
        return nullptr;
    }
    // Reached only after a successful write, since a refused one is already undone. While a list
    // is open, as blockConnected opens one, a later failure can take this record back as well.
    if ((inserted || updated) && m_written_records) m_written_records->push_back({hash, std::move(before)});

    // From here on the call treats an unchanged record like a changed one: its cache is cleared,
    // and listeners and the notify command hear of it as an update.
    wtx.MarkDirty();
    NotifyTransactionChanged(hash, inserted ? CT_NEW : CT_UPDATED);

    if (!m_walletnotify_command.empty()) {
        QueueWalletNotify(WalletNotifyCommandText(m_walletnotify_command, wtx, GetName()));
    }
    return &wtx;
}

// Puts one record back in memory; it writes nothing to the database. With a previous state given,
// that state and transaction return. Without one the record was new, so it leaves the spends
// index, the order index and mapWallet.
void CWallet::UndoRecord(const uint256& hash, const std::optional<std::pair<WalletTxState, CTransactionRef>>& before, bool notify)
{
    AssertLockHeld(m_wallet_mutex);
    const auto it = mapWallet.find(hash);
    if (it == mapWallet.end()) return;
    CWalletTx& wtx = it->second;
    // Done first, while the record and its inputs can still be read. The parents' cached amounts
    // were computed with this spend counted.
    MarkInputsDirty(wtx.m_tx);
    if (before) {
        wtx.m_state = before->first;
        wtx.m_tx = before->second;
        wtx.MarkDirty();
        if (notify) NotifyTransactionChanged(hash, CT_UPDATED);
        return;
    }
    // AddToSpends does not index coinbase inputs, so there is nothing to take out for them.
    if (!wtx.IsCoinBase()) {
        for (const CTxIn& txin : wtx.m_tx->vin) {
            const auto [first, last] = m_spends_by_outpoint.equal_range(txin.prevout);
            for (auto spend = first; spend != last; ++spend) {
                // Other transactions may be listed as spending the same output, so only the entry
                // with this hash goes. The loop must stop after the erase, which invalidates the
                // iterator.
                if (spend->second == hash) {
                    m_spends_by_outpoint.erase(spend);
                    break;
                }
            }
        }
    }
    // Has to come before the erase from mapWallet, which destroys the record and the iterator
    // stored in it.
    m_txs_by_order.erase(wtx.m_ordered_it);
    mapWallet.erase(it);
    if (notify) NotifyTransactionChanged(hash, CT_DELETED);
}

// Takes back what was listed since m_written_records was opened. The list itself stays open but
// empty; closing it or restoring an outer one is up to the caller.
void CWallet::UndoWrittenRecords()
{
    AssertLockHeld(m_wallet_mutex);
    if (!m_written_records) return;
    // Newest first, so that a record listed twice ends in its earliest state. If it went from
    // in-mempool to confirmed to inactive, the steps back give confirmed and then in-mempool; the
    // other direction would leave it confirmed.
    for (auto it = m_written_records->rbegin(); it != m_written_records->rend(); ++it) UndoRecord(it->hash, it->record, /*notify=*/true);
    m_written_records->clear();
}

// Builds a record from the database. The entry starts with a null transaction, and fill_wtx has to
// supply the transaction and the order position, because the index steps below read both.
bool CWallet::LoadToWallet(const uint256& hash, const UpdateWalletTxFn& fill_wtx)
{
    AssertLockHeld(m_wallet_mutex);
    const auto [it, inserted] = mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(hash),
                                                  std::forward_as_tuple(nullptr, TxStateInactive{}));
    CWalletTx& wtx = it->second;
    if (!fill_wtx(wtx, inserted)) return false;
    // Without a chain there is nothing to check the stored state against, so it stays as loaded.
    if (HaveChain()) wtx.updateState(chain());
    if (inserted) {
        wtx.m_ordered_it = m_txs_by_order.insert(std::make_pair(wtx.nOrderPosition, &wtx));
    }
    AddToSpends(wtx);
    // A transaction that spends an output of a block-conflicted parent cannot confirm either, so
    // it takes over the parent's conflict. MarkConflicted also carries it to descendants already
    // loaded.
    for (const CTxIn& txin : wtx.m_tx->vin) {
        const auto parent = mapWallet.find(txin.prevout.hash.ToUint256());
        if (parent == mapWallet.end()) continue;
        if (const auto* conflicted = std::get_if<TxStateBlockConflicted>(&parent->second.m_state)) {
            MarkConflicted(conflicted->conflicting_block_hash, conflicted->conflicting_block_height, hash);
        }
    }
    MaybeUpdateBirthTime(wtx.GetTxTime());
    return true;
}

// Decides whether a transaction concerns the wallet and, if so, stores it. Returns false when it
// was left alone and true when it was added or updated; a refused write comes out as an exception.
bool CWallet::AddToWalletIfInvolvingMe(const CTransactionRef& ptx, const SyncedTxState& state, bool update_existing, bool rescanning_old_block)
{
    AssertLockHeld(m_wallet_mutex);
    const CTransaction& tx{*ptx};
    const uint256 hash{tx.GetHash().ToUint256()};

    // Runs before the test of ownership. A confirmed transaction that neither pays the wallet nor
    // is known to it can still spend an output that a wallet transaction spends, and that one must
    // then be marked as conflicted.
    if (const auto* conf = std::get_if<TxStateConfirmed>(&state)) {
        for (const CTxIn& txin : tx.vin) {
            const auto range = m_spends_by_outpoint.equal_range(txin.prevout);
            // Marking changes states, not the index, so the range stays valid.
            for (auto spend = range.first; spend != range.second; ++spend) {
                if (spend->second == hash) continue;
                WalletLogPrintf("Transaction %s (in block %s) conflicts with wallet transaction %s (both spend %s:%i)\n", hash.ToString(),
                                conf->confirmed_block_hash.ToString(), spend->second.ToString(), spend->first.hash.ToString(), spend->first.n);
                MarkConflicted(conf->confirmed_block_hash, conf->confirmed_block_height, spend->second);
            }
        }
    }

    const bool known{mapWallet.count(hash) > 0};
    if (known && !update_existing) return false;
    // An unknown transaction matters if it pays the wallet or if its inputs take something from
    // it. Watch-only coins count for the debit, through ISMINE_ALL.
    if (!known && !IsMine(tx) && GetDebit(tx, ISMINE_ALL) <= 0) return false;

    for (const CTxOut& txout : tx.vout) {
        for (ScriptPubKeyMan* spk_man : GetScriptPubKeyMans(txout.scriptPubKey)) {
            // An address from the wallet's unused ones has now been paid. If it is a receiving
            // address without a label, it gets an address book entry with an empty one. Change
            // addresses, and addresses whose kind stays unknown, are passed over.
            for (WalletDestination& dest : spk_man->MarkUnusedAddresses(txout.scriptPubKey)) {
                if (!dest.internal.has_value()) dest.internal = IsInternalScriptPubKeyMan(spk_man);
                if (!dest.internal.has_value() || *dest.internal) continue;
                // With allow_change an entry without a label is returned as well, and the label is
                // then tested explicitly. An entry that already has one is left untouched.
                const CAddressBookEntry* entry{FindAddressBookEntry(dest.dest, /*allow_change=*/true)};
                if (!entry || !entry->m_label.has_value()) {
                    WalletBatch batch(GetDatabase());
                    SetAddressBookWithDB(batch, dest.dest, "", AddressPurpose::RECEIVE);
                }
            }
        }
    }

    // A null result becomes an exception here, so that a failed write passes through the sync
    // loops of a block up to RunChainNotification, which stops the wallet.
    if (!AddToWallet(std::make_shared<const CTransaction>(tx), ToWalletTxState(state), /*update_wtx=*/nullptr, /*flush_on_close=*/false,
                     rescanning_old_block)) {
        throw TransactionWriteError(m_last_write_error);
    }
    return true;
}

// After a record was stored, the transactions it spends from must recompute their amounts.
// Transactions that do not concern the wallet leave the caches alone.
void CWallet::SyncTransaction(const CTransactionRef& ptx, const SyncedTxState& state, bool update_tx, bool rescanning_old_block)
{
    AssertLockHeld(m_wallet_mutex);
    if (!AddToWalletIfInvolvingMe(ptx, state, update_tx, rescanning_old_block)) return;
    MarkInputsDirty(ptx);
}

// Clears the caches of the wallet transactions whose outputs tx spends, because their available
// amounts depend on the state of the spender. Inputs from outside the wallet are skipped.
void CWallet::MarkInputsDirty(const CTransactionRef& tx)
{
    AssertLockHeld(m_wallet_mutex);
    for (const CTxIn& txin : tx->vin) {
        const auto it = mapWallet.find(txin.prevout.hash.ToUint256());
        if (it != mapWallet.end()) it->second.MarkDirty();
    }
}

// Records txid as a spender of outpoint. The index takes several spenders for one output, and that
// is how conflicts are found. The record must already be in mapWallet, since SyncMetaData looks up
// each spender with at().
void CWallet::AddToSpends(const COutPoint& outpoint, const uint256& txid, WalletBatch* batch)
{
    AssertLockHeld(m_wallet_mutex);
    m_spends_by_outpoint.insert(std::make_pair(outpoint, txid));
    // A coin that a wallet transaction spends no longer needs its manual lock. At load no batch is
    // passed, so one is opened just for this.
    if (IsLockedCoin(outpoint)) {
        if (batch) {
            UnlockCoin(outpoint, batch);
        } else {
            WalletBatch temp_batch(GetDatabase());
            UnlockCoin(outpoint, &temp_batch);
        }
    }
    SyncMetaData(m_spends_by_outpoint.equal_range(outpoint));
}

void CWallet::AddToSpends(const CWalletTx& wtx, WalletBatch* batch)
{
    AssertLockHeld(m_wallet_mutex);
    // The single input of a coinbase names no real output. Indexed, all coinbases would share one
    // key and look like conflicts of each other.
    if (wtx.IsCoinBase()) return;
    for (const CTxIn& txin : wtx.m_tx->vin) AddToSpends(txin.prevout, wtx.GetHash().ToUint256(), batch);
}

// Lets equivalent transactions that spend the same output share their metadata. The one with the
// lowest order position is the source: with positions 4 and 9, the record at 9 takes the values of
// the one at 4. Order position and received time stay each record's own.
void CWallet::SyncMetaData(std::pair<TxSpends::iterator, TxSpends::iterator> range)
{
    AssertLockHeld(m_wallet_mutex);
    int64_t oldest_pos{std::numeric_limits<int64_t>::max()};
    const CWalletTx* copy_from{nullptr};
    for (auto it = range.first; it != range.second; ++it) {
        const CWalletTx& wtx = mapWallet.at(it->second);
        if (wtx.nOrderPosition < oldest_pos) {
            oldest_pos = wtx.nOrderPosition;
            copy_from = &wtx;
        }
    }
    // An empty range has no source to copy from.
    if (!copy_from) return;
    for (auto it = range.first; it != range.second; ++it) {
        CWalletTx& copy_to = mapWallet.at(it->second);
        if (copy_from == &copy_to || !copy_from->IsEquivalentTo(copy_to)) continue;
        copy_to.mapValue = copy_from->mapValue;
        copy_to.vOrderForm = copy_from->vOrderForm;
        copy_to.nSmartTime = copy_from->nSmartTime;
        copy_to.fIsFromMe = copy_from->fIsFromMe;
    }
}

// An output is spent as soon as one spender still counts. Spenders that are conflicted by a block,
// abandoned, or in conflict with a pool transaction do not. An inactive spender that was not
// abandoned does count, so its coins are not offered again.
bool CWallet::IsSpent(const COutPoint& outpoint) const
{
    AssertLockHeld(m_wallet_mutex);
    const auto range = m_spends_by_outpoint.equal_range(outpoint);
    for (auto it = range.first; it != range.second; ++it) {
        const auto mit = mapWallet.find(it->second);
        if (mit == mapWallet.end()) continue;
        const CWalletTx& spender = mit->second;
        if (std::holds_alternative<TxStateBlockConflicted>(spender.m_state)) continue;
        if (const auto* inactive = std::get_if<TxStateInactive>(&spender.m_state); inactive && inactive->abandoned) continue;
        if (!spender.m_mempool_conflicts.empty()) continue;
        return true;
    }
    return false;
}

bool CWallet::HasWalletSpend(const CTransactionRef& tx) const
{
    AssertLockHeld(m_wallet_mutex);
    const Txid& txid{tx->GetHash()};
    for (unsigned int i = 0; i < tx->vout.size(); ++i) {
        if (IsSpent(COutPoint(txid, i))) return true;
    }
    return false;
}

// Returns the wallet transactions that share an input with txid, including txid itself. If A and B
// both spend X, the result for A is {A, B}, and GetTxConflicts reduces it to {B}. Without a shared
// input, or for an unknown txid, it is empty.
std::set<uint256> CWallet::GetConflicts(const uint256& txid) const
{
    AssertLockHeld(m_wallet_mutex);
    std::set<uint256> result;
    const auto it = mapWallet.find(txid);
    if (it == mapWallet.end()) return result;
    for (const CTxIn& txin : it->second.m_tx->vin) {
        // A single entry is the transaction's own spend, which is no conflict.
        if (m_spends_by_outpoint.count(txin.prevout) <= 1) continue;
        const auto range = m_spends_by_outpoint.equal_range(txin.prevout);
        for (auto spend = range.first; spend != range.second; ++spend) result.insert(spend->second);
    }
    return result;
}

std::set<uint256> CWallet::GetTxConflicts(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    std::set<uint256> result{GetConflicts(wtx.GetHash().ToUint256())};
    result.erase(wtx.GetHash().ToUint256());
    return result;
}

// Notes in the original which transaction replaced it. The original must be in the wallet and not
// yet replaced, as the asserts demand. The result tells whether the record was stored; the mark in
// memory and the notification happen either way.
bool CWallet::MarkReplaced(const uint256& original_hash, const uint256& new_hash)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    const auto it = mapWallet.find(original_hash);
    assert(it != mapWallet.end());
    CWalletTx& wtx = it->second;
    assert(wtx.mapValue.count("replaced_by_txid") == 0);
    wtx.mapValue["replaced_by_txid"] = new_hash.ToString();
    // The replacement may have pushed the original out of the pool already, so its status is asked
    // for before the record is written.
    RefreshMempoolStatus(wtx, chain());

    WalletBatch batch(GetDatabase());
    bool success{true};
    if (!batch.WriteTx(wtx)) {
        WalletLogPrintf(VLLog::Level::Error, "%s: Updating batch tx %s failed\n", "MarkReplaced", wtx.GetHash().ToString());
        success = false;
    }
    NotifyTransactionChanged(original_hash, CT_UPDATED);
    return success;
}

// Gives a position to the records that have none (-1), in the order of their received times, and
// moves the others up to make room. With positions 0, -1 and 1 in time order, the second becomes 1
// and the third moves from 1 to 2, leaving the counter at 3.
DBErrors CWallet::ReorderTransactions()
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    WalletBatch batch(GetDatabase());

    // Equal times keep the map's iteration order: a multimap inserts equal keys at the end.
    std::multimap<int64_t, CWalletTx*> by_time;
    for (auto& [id, wtx] : mapWallet) by_time.emplace(static_cast<int64_t>(wtx.nReceivedTime), &wtx);

    m_next_order_pos = 0;
    std::vector<int64_t> assigned;
    for (auto& [time, wtx] : by_time) {
        int64_t& position = wtx->nOrderPosition;
        if (position == -1) {
            position = m_next_order_pos++;
            assigned.push_back(position);
            if (!batch.WriteTx(*wtx)) return DBErrors::FAILED;
        } else {
            // Counts the newly assigned positions at or below this record's old one. Each of them
            // pushed it up by one place. In the example above, fresh position 1 shifts old
            // position 1 by one.
            int64_t shift{0};
            for (const int64_t fresh : assigned) {
                if (position >= fresh) ++shift;
            }
            position += shift;
            // The counter has to stay above each position handed out or kept, or a later record
            // would get a place that is already taken.
            m_next_order_pos = std::max(m_next_order_pos, position + 1);
            if (shift && !batch.WriteTx(*wtx)) return DBErrors::FAILED;
        }
    }
    // Positions changed: the order index follows.
    m_txs_by_order.clear();
    // Clearing the index invalidated the iterators kept in the records. UndoRecord erases through
    // them, so each record gets a new one.
    for (auto& [id, wtx] : mapWallet) wtx.m_ordered_it = m_txs_by_order.insert(std::make_pair(wtx.nOrderPosition, &wtx));
    batch.WriteOrderPosNext(m_next_order_pos);
    return DBErrors::LOADED;
}

// Picks the time shown for a transaction: the block's time, but not later than the newest time
// known here and not earlier than the preceding record's. Received at 1000, block time 900,
// previous record 950 gives max(950, min(900, 1000)) = 950. With block time 5000 it gives 1000.
unsigned int CWallet::ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const
{
    AssertLockHeld(m_wallet_mutex);
    std::optional<uint256> block_hash;
    if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
        block_hash = conf->confirmed_block_hash;
    } else if (const auto* conflict = std::get_if<TxStateBlockConflicted>(&wtx.m_state)) {
        block_hash = conflict->conflicting_block_hash;
    }
    const int64_t received{static_cast<int64_t>(wtx.nReceivedTime)};
    // Without a confirming or conflicting block, the time of receipt is the best there is.
    if (!block_hash) return wtx.nReceivedTime;

    int64_t block_time{0};
    int64_t block_max_time{0};
    if (!chain().findBlock(*block_hash, interfaces::FoundBlock().time(block_time).maxTime(block_max_time))) {
        WalletLogPrintf("%s: found %s in block %s not in index\n", "ComputeTimeSmart", wtx.GetHash().ToString(), block_hash->ToString());
        return wtx.nReceivedTime;
    }
    // In a scan of old blocks the received time is that of the scan and says nothing about the
    // payment, so the chain's time at that block is used.
    if (rescanning_old_block) return static_cast<unsigned int>(block_max_time);

    int64_t latest_now{received};
    int64_t latest_entry{0};
    // Far-off clocks must not drag the time too far ahead.
    const int64_t latest_tolerated{received + 300};
    // Goes from the newest position backwards and takes the first record within the tolerance.
    // With received at 1000 the limit is 1300: a record at 1500 is passed over, and an older one
    // at 950 is used.
    for (auto it = m_txs_by_order.rbegin(); it != m_txs_by_order.rend(); ++it) {
        const CWalletTx* const other = it->second;
        // AddToWallet puts the record into the order index before it calls this, so it would meet
        // itself first.
        if (other == &wtx) continue;
        const int64_t other_time{other->nSmartTime ? static_cast<int64_t>(other->nSmartTime) : static_cast<int64_t>(other->nReceivedTime)};
        if (other_time <= latest_tolerated) {
            latest_entry = other_time;
            latest_now = std::max(latest_now, other_time);
            break;
        }
    }
    return static_cast<unsigned int>(std::max(latest_entry, std::min(block_time, latest_now)));
}

void CWallet::MarkDirty()
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    for (auto& [id, wtx] : mapWallet) wtx.MarkDirty();
}

void CWallet::MarkDestinationsDirty(const std::set<CTxDestination>& destinations)
{
    AssertLockHeld(m_wallet_mutex);
    if (destinations.empty()) return;
    for (auto& [id, wtx] : mapWallet) {
        // Nothing is cached for this record, so the costlier look at its outputs can be skipped.
        if (wtx.m_cache_empty) continue;
        for (const CTxOut& txout : wtx.m_tx->vout) {
            CTxDestination dest;
            if (ExtractDestination(txout.scriptPubKey, dest) && destinations.count(dest)) {
                wtx.MarkDirty();
                break;
            }
        }
    }
}

// Sets or clears the used mark on the address behind output n of transaction hash. Nothing happens
// if the wallet lacks that transaction, n is out of range, the script has no address or the
// address is not the wallet's own.
void CWallet::SetSpentKeyState(WalletBatch& batch, const uint256& hash, unsigned int n, bool used, std::set<CTxDestination>& tx_destinations)
{
    AssertLockHeld(m_wallet_mutex);
    const CWalletTx* srctx = GetWalletTx(hash);
    if (!srctx || n >= srctx->m_tx->vout.size()) return;
    CTxDestination dest;
    if (!ExtractDestination(srctx->m_tx->vout[n].scriptPubKey, dest)) return;
    if (IsMine(dest) == ISMINE_NO) return;
    const auto entry = m_address_book.find(dest);
    const bool previously{entry != m_address_book.end() && entry->second.m_previously_spent};
    // An unchanged mark causes neither a write nor an entry in tx_destinations, which spares the
    // caller a pass over all records.
    if (used == previously) return;
    if (used) tx_destinations.insert(dest);
    SetAddressPreviouslySpent(batch, dest, used);
}

bool CWallet::SetAddressPreviouslySpent(WalletBatch& batch, const CTxDestination& dest, bool used)
{
    AssertLockHeld(m_wallet_mutex);
    if (std::holds_alternative<CNoDestination>(dest)) return false;
    // Marking creates the address book entry if there is none. Clearing changes an existing entry
    // only, so it leaves no empty ones behind.
    if (used) {
        m_address_book[dest].m_previously_spent = true;
    } else if (const auto it = m_address_book.find(dest); it != m_address_book.end()) {
        it->second.m_previously_spent = false;
    }
    return batch.WriteAddressPreviouslySpent(dest, used);
}

// Tells whether the script pays an address already marked as used. In a legacy wallet one key can
// be paid through several address forms, so a mark on any of them counts: once the PKHash form is
// marked, an output to the WitnessV0KeyHash form of the same key is reported too.
bool CWallet::IsSpentKey(const CScript& scriptPubKey) const
{
    AssertLockHeld(m_wallet_mutex);
    const auto marked = [&](const CTxDestination& dest) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        const auto it = m_address_book.find(dest);
        return it != m_address_book.end() && it->second.m_previously_spent;
    };
    CTxDestination dest;
    if (!ExtractDestination(scriptPubKey, dest)) return false;
    if (marked(dest)) return true;
    if (IsLegacy()) {
        if (const LegacyScriptPubKeyMan* spk_man = GetLegacyScriptPubKeyMan()) {
            for (const CKeyID& keyid : GetAffectedKeys(scriptPubKey, *spk_man)) {
                const WitnessV0KeyHash wpkh_dest(keyid);
                if (marked(wpkh_dest)) return true;
                const ScriptHash sh_wpkh_dest(GetScriptForDestination(wpkh_dest));
                if (marked(sh_wpkh_dest)) return true;
                const PKHash pkh_dest(keyid);
                if (marked(pkh_dest)) return true;
            }
        }
    }
    return false;
}

// The variant without a batch changes records in memory only. The pool conflicts use it, and they
// are neither stored nor listed for an undo.
void CWallet::RecursiveUpdateTxState(const uint256& tx_hash, const TryUpdatingStateFn& try_updating_state)
{
    RecursiveUpdateTxState(/*batch=*/nullptr, tx_hash, try_updating_state);
}

// Applies the callback to a transaction and then to the wallet transactions that spend its
// outputs, each at most once. Returns false if a write was refused; the walk still goes on to its
// end, and m_last_write_error keeps the first cause.
bool CWallet::RecursiveUpdateTxState(WalletBatch* batch, const uint256& tx_hash, const TryUpdatingStateFn& try_updating_state)
{
    AssertLockHeld(m_wallet_mutex);
    bool all_written{true};
    std::set<uint256> todo{tx_hash};
    std::set<uint256> done;
    while (!todo.empty()) {
        const uint256 now{*todo.begin()};
        todo.erase(todo.begin());
        done.insert(now);
        const auto it = mapWallet.find(now);
        // The start transaction and each txid in the spends index must have a record. Code that
        // removes a record must clear its index entries first, as UndoRecord does.
        assert(it != mapWallet.end());
        CWalletTx& wtx = it->second;

        // Copied before the callback, which changes the record in place.
        std::pair<WalletTxState, CTransactionRef> before{wtx.m_state, wtx.m_tx};
        const TxUpdate update_state{try_updating_state(wtx)};
        // KEEP also ends the walk on this branch. A callback may return it only when the
        // descendants need no change on this transaction's account.
        if (update_state == TxUpdate::KEEP) continue;

        wtx.MarkDirty();
        if (batch) {
            if (!batch->WriteTx(wtx) && all_written) {
                all_written = false;
                m_last_write_error = batch->LastError();
            }
            // Listed even if the write was refused, because memory has changed and must be able to
            // go back.
            if (m_written_records) m_written_records->push_back({now, std::move(before)});
        }
        const Txid txid{wtx.GetHash()};
        for (unsigned int i = 0; i < wtx.m_tx->vout.size(); ++i) {
            const auto range = m_spends_by_outpoint.equal_range(COutPoint(txid, i));
            for (auto spend = range.first; spend != range.second; ++spend) {
                // Without the check, a descendant reached along two paths could be processed again
                // after it was done.
                if (!done.count(spend->second)) todo.insert(spend->second);
            }
        }
        if (update_state == TxUpdate::SAVE_AND_NOTIFY) NotifyTransactionChanged(wtx.GetHash().ToUint256(), CT_UPDATED);
        // What this transaction spends counts differently now.
        MarkInputsDirty(wtx.m_tx);
    }
    return all_written;
}

// Marks a transaction and its descendants as conflicted by a block. The depth is negative and
// counts from the last processed block: at height 105 a conflict at 103 has depth -(105 - 103 + 1)
// = -3, and one at 105 has -1.
void CWallet::MarkConflicted(const uint256& hash_block, int conflicting_height, const uint256& hash_tx)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    const int last_height{m_last_block_processed_height};
    // The conflict's place cannot be judged before a block was processed.
    if (last_height < 0 || conflicting_height < 0) return;
    const int conflict_depth{-(last_height - conflicting_height + 1)};
    // A conflicting block above the last processed one gives zero or more, for example -(105 - 106
    // + 1) = 0, and cannot be judged yet.
    if (conflict_depth >= 0) return;

    WalletBatch batch(GetDatabase(), /*flush_on_close=*/false);
    RecursiveUpdateTxState(&batch, hash_tx, [&](CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        // The deeper conflict wins. At depth -3, an unconfirmed record at 0 is marked, while one
        // already conflicted at -5 stays as it is.
        if (conflict_depth >= GetTxDepthInMainChain(wtx)) return TxUpdate::KEEP;
        wtx.m_state = TxStateBlockConflicted(hash_block, conflicting_height);
        return TxUpdate::SAVE;
    });
}

// Gives up an unconfirmed transaction and its descendants, so that their inputs count as unspent
// again. The transaction must be in the wallet. Returns false if it is confirmed, conflicted or in
// the pool, and throws if the change could not be stored.
bool CWallet::AbandonTransaction(const uint256& hash_tx)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    const auto it = mapWallet.find(hash_tx);
    assert(it != mapWallet.end());
    const CWalletTx& origtx = it->second;
    if (GetTxDepthInMainChain(origtx) != 0 || origtx.InMempool()) return false;

    // Flushed at its close: an abandon the call reported must outlast a power cut.
    WalletBatch batch(GetDatabase());
    // The records go in together or not at all: a part of them stored would leave the next
    // load with some of the descendants abandoned and their parent not.
    if (!batch.TxnBegin()) throw AbandonWriteError(hash_tx, batch.LastError());
    // The walk's records as they were, for memory to go back to; a scan's own list waits.
    std::optional<std::vector<RecordBefore>> outer{std::exchange(m_written_records, std::vector<RecordBefore>{})};
    // Nothing that descends from an unconfirmed transaction outside the pool can be confirmed or
    // in the pool itself, which is what the asserts hold on to. Conflicted and already abandoned
    // records end their branch of the walk.
    const bool written{RecursiveUpdateTxState(&batch, hash_tx, [](CWalletTx& wtx) {
        assert(!wtx.isConfirmed());
        assert(!wtx.InMempool());
        if (std::holds_alternative<TxStateBlockConflicted>(wtx.m_state)) return TxUpdate::KEEP;
        if (const auto* inactive = std::get_if<TxStateInactive>(&wtx.m_state); inactive && inactive->abandoned) return TxUpdate::KEEP;
        wtx.m_state = TxStateInactive(/*abandoned=*/true);
        return TxUpdate::SAVE_AND_NOTIFY;
    })};
    std::string cause{written ? std::string{} : m_last_write_error};
    // A refused write skips the commit altogether, so a partial set is never committed.
    const bool committed{written && batch.TxnCommit()};
    if (committed) {
        // The walk's own list is dropped here. The changes are committed, and an undo of the outer
        // list must not touch them.
        m_written_records = std::move(outer);
        return true;
    }
    // The writes went through, so it was the commit that failed, and its cause comes from the
    // batch.
    if (written) cause = batch.LastError();
    batch.TxnAbort();
    // Parents before children, as their order positions go.
    std::multimap<int64_t, uint256> pending;
    // Has to be built before UndoWrittenRecords, which empties the list.
    for (const RecordBefore& record : *m_written_records) pending.emplace(mapWallet.at(record.hash).nOrderPosition, record.hash);
    UndoWrittenRecords();
    m_written_records = std::move(outer);
    // Pending again, as the file holds them: offered to the pool as the next load would.
    for (const auto& [pos, hash] : pending) {
        std::string unused_err_string;
        // The lookup cannot fail, because the walk changed existing records only and the undo
        // therefore removed none. Without relay the transaction is offered to this node's pool and
        // not announced.
        SubmitTxMemoryPoolAndRelay(mapWallet.at(hash), unused_err_string, /*relay=*/false);
    }
    throw AbandonWriteError(hash_tx, cause);
}

WalletWriteError CWallet::AbandonWriteError(const uint256& hash_tx, const std::string& db_error) const
{
    return WalletWriteError{strprintf("Error: wallet %s could not store the abandonment of transaction %s (%s)", GetDisplayName(), hash_tx.GetHex(),
                                      WriteFailureCause(db_error))};
}

// Makes the same tests as AbandonTransaction but changes nothing. An unknown or already abandoned
// transaction gives false, so callers can ask about any hash.
bool CWallet::TransactionCanBeAbandoned(const uint256& hash_tx) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    const CWalletTx* wtx = GetWalletTx(hash_tx);
    if (!wtx) return false;
    if (const auto* inactive = std::get_if<TxStateInactive>(&wtx->m_state); inactive && inactive->abandoned) return false;
    return GetTxDepthInMainChain(*wtx) == 0 && !wtx->InMempool();
}

// Returns true if the wallet is to skip this event, after noting what it needs to catch up. It
// takes only the mutex of the chain events, so it does not wait for a long operation under the
// wallet lock.
bool CWallet::PassOverChainEvent(const interfaces::BlockInfo* block, bool disconnected, bool stopped)
{
    std::lock_guard<Mutex> lock(m_chain_events_mutex);
    // With stopped set, the caller has already seen under the wallet lock that the wallet stopped,
    // and the flag is not asked again.
    if (!stopped && !m_pass_over_chain_events) return false;
    if (block && disconnected) {
        assert(block->data && block->prev_hash);
        // A disconnected block is kept with its transactions, because undoing it later needs them.
        // For a connected block a flag is enough, as the catch-up goes through the chain itself.
        // Pool events come without a block and leave no trace.
        m_missed_disconnects.push_back({block->hash, *block->prev_hash, block->height, block->data->vtx});
    } else if (block) {
        m_catch_up_due = true;
    }
    return true;
}

// Replays the disconnects that were passed over, in the order they came. Returns false if one
// failed, after stopping the wallet again.
bool CWallet::TakeOutMissedDisconnects()
{
    AssertLockHeld(m_wallet_mutex);
    std::vector<MissedDisconnect> missed;
    {
        std::lock_guard<Mutex> lock(m_chain_events_mutex);
        // Swapped out, so that the events mutex is free during the replay and new events can still
        // be noted.
        missed.swap(m_missed_disconnects);
    }
    for (auto it = missed.begin(); it != missed.end(); ++it) {
        std::optional<std::string> cause;
        bool write_refused{false};
        try {
            DisconnectBlock(it->hash, it->prev_hash, it->height, it->txs);
        } catch (const WalletWriteError&) {
            cause = strprintf("a transaction could not be stored (%s)", WriteFailureCause(m_last_write_error));
            write_refused = true;
        } catch (const std::exception& e) {
            cause = strprintf("its processing of a disconnected block failed (%s)", e.what());
        }
        if (!cause) continue;
        // Kept, with the ones after it, for the next try, before any that came meanwhile.
        {
            std::lock_guard<Mutex> lock(m_chain_events_mutex);
            // If B fails out of A, B, C and D has arrived meanwhile, the list becomes B, C, D. The
            // order matters, because each disconnect moves the last processed block to its parent.
            m_missed_disconnects.insert(m_missed_disconnects.begin(), std::make_move_iterator(it), std::make_move_iterator(missed.end()));
        }
        StopFollowingChain(*cause, write_refused);
        return false;
    }
    return true;
}

// The entry for chain events that change records: runs work under the wallet lock and turns
// standard exceptions into a stopped wallet.
void CWallet::RunChainNotification(const std::function<void()>& work, const interfaces::BlockInfo* block, bool disconnected)
{
    // Asked before the lock is taken, so that a wallet that stopped does not hold up the thread
    // delivering events to the others.
    if (PassOverChainEvent(block, disconnected, /*stopped=*/false)) return;
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    // The wallet may have stopped while this thread waited for the lock. The event is then noted
    // for the catch-up instead of processed.
    if (m_chain_sync_stopped) {
        PassOverChainEvent(block, disconnected, /*stopped=*/true);
        return;
    }
    // blockConnected calls transactionRemovedFromMempool from within its own work. The inner call
    // runs directly, and its exceptions go to the outer one, which has to undo the whole block.
    if (m_in_chain_notification) return work();
    m_in_chain_notification = true;
    try {
        work();
    } catch (const WalletWriteError&) {
        m_in_chain_notification = false;
        StopFollowingChainAfterWriteError(m_last_write_error);
        return;
    } catch (const std::exception& e) {
        // Anything else (a file that could not even be opened, a fault of the program): nothing
        // may reach the scheduler's thread, so the wallet stops, saying what failed.
        m_in_chain_notification = false;
        StopFollowingChain(strprintf("its processing of a chain event failed (%s)", e.what()), /*write_refused=*/false);
        return;
    } catch (...) {
        m_in_chain_notification = false;
        throw;
    }
    m_in_chain_notification = false;
}

void CWallet::StopFollowingChain(const std::string& cause, bool write_refused)
{
    AssertLockHeld(m_wallet_mutex);
    // Following the chain on would store a best block beyond the records: the next load would
    // skip what was lost. Stopping here keeps the node and the other wallets running.
    const bool stopped_before{m_chain_sync_stopped.exchange(true)};
    {
        // From here on the chain's events pass over it without waiting for its lock.
        std::lock_guard<Mutex> lock(m_chain_events_mutex);
        m_pass_over_chain_events = true;
    }
    m_stop_cause = cause;
    m_stop_after_write = write_refused;
    UpdateNodeWarning();
    // A repeated failure, for instance in a later attempt to catch up, updates the cause and the
    // warning above but goes to the log only. The message to the user below is sent for the first
    // stop.
    if (stopped_before) {
        LogMessage(VLLog::Level::Error, "Error: Wallet %s still does not follow the chain: %s.\n", GetDisplayName(), cause);
        return;
    }
    const bilingual_str message{
        write_refused ? strprintf(TranslatedText("Wallet %s stopped following the chain: %s. It catches up from its last stored block by itself once "
                                                 "its file can be written again, or when it is loaded again."),
                                  GetDisplayName(), cause)
                      : strprintf(TranslatedText("Wallet %s stopped following the chain: %s. It tries to catch up from its last stored block at the "
                                                 "next block, and when it is loaded again."),
                                  GetDisplayName(), cause)};
    LogMessage(VLLog::Level::Error, "Error: %s\n", message.original);
    if (HaveChain()) chain().initWarning(message);
}

// Builds the wallet's warning anew from its current conditions, so it can be called after any of
// them changes. If none holds, it passes on no text.
void CWallet::UpdateNodeWarning()
{
    AssertLockHeld(m_wallet_mutex);
    if (!m_conditions || !HaveChain()) return;
    std::optional<bilingual_str> text;
    // Joins several conditions into one text with a space between them.
    const auto add = [&](const bilingual_str& part) { text = text ? *text + Untranslated(" ") + part : part; };
    if (m_chain_sync_stopped) {
        add(m_stop_after_write ? strprintf(TranslatedText("Wallet %s stopped following the chain: %s. Its balance and history may lack what the chain "
                                                          "brought since; it catches up by itself once its file can be written again."),
                                           GetDisplayName(), m_stop_cause)
                               : strprintf(TranslatedText("Wallet %s stopped following the chain: %s. Its balance and history may lack what the chain "
                                                          "brought since; it tries to catch up at the next block."),
                                           GetDisplayName(), m_stop_cause));
    }
    if (m_new_keys_due) add(NewKeysDueWarning());
    m_conditions->Update(chain(), GetName(), text);
}

std::string WriteFailureCause(const std::string& db_error)
{
    return db_error.empty() ? "the write was refused" : db_error;
}

// Composes the message for a refused write: "Error", "w1", "the label" and "disk full" give
// "Error: wallet w1 could not store the label (disk full)".
std::string WriteRefusal(const std::string& text, const std::string& wallet_name, const std::string& what, const std::string& db_error)
{
    return strprintf("%s: wallet %s could not store %s (%s)", text, wallet_name, what, WriteFailureCause(db_error));
}

void CWallet::StopFollowingChainAfterWriteError(const std::string& db_error)
{
    StopFollowingChain(strprintf("a transaction could not be stored (%s)", WriteFailureCause(db_error)), /*write_refused=*/true);
}

// Only builds the exception; AddToWalletIfInvolvingMe throws it.
WalletWriteError CWallet::TransactionWriteError(const std::string& db_error) const
{
    return WalletWriteError{strprintf("DB error adding transaction to wallet %s, write failed (%s)", GetDisplayName(), WriteFailureCause(db_error))};
}

void CWallet::transactionAddedToMempool(const CTransactionRef& tx)
{
    RunChainNotification([&]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        SyncTransaction(tx, TxStateInMempool{});

        const uint256 hash{tx->GetHash().ToUint256()};
        // The event may be handled after the transaction has left the pool again, so the pool's
        // present answer replaces the state just set.
        if (const auto it = mapWallet.find(hash); it != mapWallet.end()) RefreshMempoolStatus(it->second, chain());

        for (const CTxIn& txin : tx->vin) {
            // Copied first: the walk does not change the index, but the callback runs wallet code.
            std::vector<uint256> spenders;
            const auto range = m_spends_by_outpoint.equal_range(txin.prevout);
            for (auto spend = range.first; spend != range.second; ++spend) {
                if (spend->second != hash) spenders.push_back(spend->second);
            }
            for (const uint256& spender : spenders) {
                RecursiveUpdateTxState(spender, [&hash](CWalletTx& wtx) {
                    // Wallet transactions that spend the same output, and their descendants, note
                    // the rival's hash. While that set is not empty, IsSpent ignores them as
                    // spenders. A hash already present ends the walk there.
                    return wtx.m_mempool_conflicts.insert(hash).second ? TxUpdate::SAVE : TxUpdate::KEEP;
                });
            }
        }
    });
}

// The counterpart of transactionAddedToMempool: refreshes the pool status and takes the
// transaction's hash out of the conflict sets of its rivals.
void CWallet::transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason)
{
    RunChainNotification([&]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        const uint256 hash{tx->GetHash().ToUint256()};
        if (const auto it = mapWallet.find(hash); it != mapWallet.end()) RefreshMempoolStatus(it->second, chain());

        // A transaction confirmed in a block gets its state from the block's own notification.
        if (reason == MemPoolRemovalReason::CONFLICT) SyncTransaction(tx, TxStateInactive{});

        for (const CTxIn& txin : tx->vin) {
            std::vector<uint256> spenders;
            const auto range = m_spends_by_outpoint.equal_range(txin.prevout);
            // The transaction itself may be in this list. That does no harm, as its own hash is
            // not in its set and the walk ends with KEEP.
            for (auto spend = range.first; spend != range.second; ++spend) spenders.push_back(spend->second);
            for (const uint256& spender : spenders) {
                RecursiveUpdateTxState(spender, [&hash](CWalletTx& wtx) {
                    return wtx.m_mempool_conflicts.erase(hash) ? TxUpdate::SAVE : TxUpdate::KEEP;
                });
            }
        }
    });
}

void CWallet::blockConnected(ChainstateRole role, const interfaces::BlockInfo& block)
{
    // A background chainstate works through old blocks that the wallet's records do not follow.
    if (role == ChainstateRole::BACKGROUND) return;
    assert(block.data);
    RunChainNotification(
        [&]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
            // Queued before a scan that took the wallet to a later tip (a load, a catch-up), which
            // stored its block already: the last processed block must not go back.
            if (InProcessedChain(block.hash, block.height)) return;
            // The block is the last processed one while its records are stored (their conflicts
            // are judged against it), and only if all of them are.
            const uint256 prev_hash{m_last_block_processed_hash};
            const int prev_height{m_last_block_processed_height};
            // Set before the age check below, so blocks too old to concern the wallet still move
            // the last processed block on. With an earliest key time of 1000000, blocks whose
            // chain time is below 1000000 - 14400 = 985600 take that way out.
            m_last_block_processed_height = block.height;
            m_last_block_processed_hash = block.hash;

            // Blocks well before the oldest key cannot concern the wallet.
            if (static_cast<int64_t>(block.max_chain_time) < m_earliest_key_time - 2 * 7200) return;

            // Opens the list to which AddToWallet and RecursiveUpdateTxState add what they change,
            // so that the block takes effect in memory as a whole or not at all.
            m_written_records.emplace();
            try {
                for (size_t index = 0; index < block.data->vtx.size(); ++index) {
                    SyncTransaction(block.data->vtx[index], TxStateConfirmed{block.hash, block.height, static_cast<int>(index)});
                    // Clears this transaction from the conflict sets of its rivals. By now they
                    // carry the block conflict, set while the confirmed transaction was synced.
                    transactionRemovedFromMempool(block.data->vtx[index], MemPoolRemovalReason::BLOCK);
                }
            } catch (...) {
                // The records go back first, then the last processed block. The exception goes on
                // to RunChainNotification, which stops the wallet before this block.
                UndoWrittenRecords();
                m_written_records.reset();
                m_last_block_processed_height = prev_height;
                m_last_block_processed_hash = prev_hash;
                throw;
            }
            m_written_records.reset();
        },
        &block);
}

void CWallet::blockDisconnected(const interfaces::BlockInfo& block)
{
    assert(block.data);
    RunChainNotification(
        [&]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
            assert(block.prev_hash);
            DisconnectBlock(block.hash, *block.prev_hash, block.height, block.data->vtx);
        },
        &block, /*disconnected=*/true);
}

// Takes a block's transactions back to inactive and revives the records it had conflicted. Both
// blockDisconnected and the replay in TakeOutMissedDisconnects come through here.
void CWallet::DisconnectBlock(const uint256& hash, const uint256& prev_hash, int height, const std::vector<CTransactionRef>& txs)
{
    AssertLockHeld(m_wallet_mutex);
    if (!InProcessedChain(hash, height)) {
        // Queued before a scan that followed the chain past the block's branch: only what
        // the wallet still holds as confirmed in it leaves it.
        for (const CTransactionRef& ptx : txs) {
            const auto it = mapWallet.find(ptx->GetHash().ToUint256());
            if (it == mapWallet.end()) continue;
            const auto* conf = std::get_if<TxStateConfirmed>(&it->second.m_state);
            if (conf && conf->confirmed_block_hash == hash) SyncTransaction(ptx, TxStateInactive{});
        }
        return;
    }
    // Moved back before the records change, so that depths computed during the sync are measured
    // from the parent block.
    m_last_block_processed_height = height - 1;
    m_last_block_processed_hash = prev_hash;

    const int disconnect_height{height};
    for (const CTransactionRef& ptx : txs) {
        // A coinbase of this block ends up abandoned together with its descendants, which
        // AddToWallet takes care of.
        SyncTransaction(ptx, TxStateInactive{});
        for (const CTxIn& txin : ptx->vin) {
            // The txids are collected first, because the updates below change the states this loop
            // tests.
            std::vector<uint256> conflicted;
            const auto range = m_spends_by_outpoint.equal_range(txin.prevout);
            for (auto spend = range.first; spend != range.second; ++spend) {
                const auto it = mapWallet.find(spend->second);
                if (it != mapWallet.end() && std::holds_alternative<TxStateBlockConflicted>(it->second.m_state)) conflicted.push_back(spend->second);
            }
            for (const uint256& txid : conflicted) {
                WalletBatch batch(GetDatabase(), /*flush_on_close=*/false);
                RecursiveUpdateTxState(&batch, txid, [disconnect_height](CWalletTx& wtx) {
                    const auto* state = std::get_if<TxStateBlockConflicted>(&wtx.m_state);
                    // Only conflicts from this height or above are lifted. When block 200 is
                    // disconnected, a conflict at 200 becomes inactive and one at 199 stays.
                    if (!state || state->conflicting_block_height < disconnect_height) return TxUpdate::KEEP;
                    wtx.m_state = TxStateInactive{};
                    return TxUpdate::SAVE;
                });
            }
        }
    }
}

// Tells whether a block is the last processed one or one of its ancestors. Before any block was
// processed, and for heights above the last one, the answer is no.
bool CWallet::InProcessedChain(const uint256& block_hash, int height) const
{
    AssertLockHeld(m_wallet_mutex);
    if (height > m_last_block_processed_height || m_last_block_processed_hash.IsNull()) return false;
    if (height == m_last_block_processed_height) return block_hash == m_last_block_processed_hash;
    uint256 ancestor;
    // The ancestor is looked up from the wallet's own last block, not from the chain's tip, which
    // may already be on another branch.
    return chain().findAncestorByHeight(m_last_block_processed_hash, height, interfaces::FoundBlock().hash(ancestor)) && ancestor == block_hash;
}

void CWallet::updatedBlockTip()
{
    m_tip_received_time = GetTime();
}

void CWallet::chainStateFlushed(ChainstateRole role, const CBlockLocator& loc)
{
    // While attaching, the start-up scan writes the locator itself once it is done.
    if (role == ChainstateRole::BACKGROUND || m_attaching_to_chain) return;
    // A scan's hold of an earlier best block may not be overwritten.
    std::lock_guard<Mutex> lock(m_best_block_mutex);
    // A wallet that stopped must keep its older locator, since the catch-up starts from there.
    if (m_chain_sync_stopped || m_scan_holds_best_block) return;
    StoreBestBlock(loc);
}

void CWallet::StoreBestBlock(const CBlockLocator& locator) const
{
    // Called from the chain's flushes (the scheduler, the shutdown) and the catch-up's thread:
    // an older best block only makes the next load scan more.
    std::string cause;
    // The failure can come as an exception when the database is opened or as a refused write. Both
    // end in the log line below, and nothing is thrown at the callers.
    try {
        WalletBatch batch(GetDatabase());
        if (batch.WriteBestBlock(locator)) return;
        cause = WriteFailureCause(batch.LastError());
    } catch (const std::exception& e) {
        cause = e.what();
    }
    LogMessage(VLLog::Level::Error, "Error: Wallet %s could not store its best block (%s): it is tried again at the next flush\n", GetDisplayName(), cause);
}

void CWallet::BlockUntilSyncedToCurrentChain() const
{
    // The notifications waited for below take the wallet lock in RunChainNotification. Waiting
    // with the lock held would block both sides for good.
    AssertLockNotHeld(m_wallet_mutex);
    uint256 last_block_hash;
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        // Copied under the lock, which is released again before the wait.
        last_block_hash = m_last_block_processed_hash;
    }
    chain().waitForNotificationsIfTipChanged(last_block_hash);
}
} // namespace wallet
