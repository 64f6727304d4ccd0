/*
 * Turns one wallet transaction into the rows the history shows and works out each row's status and
 * sort values. decomposeTransaction() sets the lasting part (type, address, amounts, output index)
 * once; updateStatus() later fills the part that depends on the chain tip. statusUpdateNeeded()
 * tells the caller when that is due, and makeSortKeys() derives its texts from the latest status,
 * so updateStatus() clears them.
 */
#include <qt/transactionrecord.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <tinyformat.h>
#include <wallet/types.h>

#include <cassert>

bool TransactionRecord::showTransaction()
{
    return true;
}

QList<TransactionRecord> TransactionRecord::decomposeTransaction(const interfaces::WalletTx& wtx)
{
    QList<TransactionRecord> parts;
    const int64_t time = wtx.time;
    const CAmount credit = wtx.credit;
    const CAmount debit = wtx.debit;
    const CAmount net = credit - debit;
    const uint256 hash = wtx.transaction->GetHash().ToUint256();
    const interfaces::WalletValueMap value_map = wtx.value_map;
    auto value = [&](const char* key) {
        const auto it = value_map.find(key);
        return it == value_map.end() ? std::string{} : it->second;
    };

    bool watch = false;
    // Ends as the least value among the inputs, so the tests below need ISMINE_NO to be the lowest
    // enumerator: a single foreign input brings it down to that.
    wallet::IsMineType all_from_me = wallet::ISMINE_SPENDABLE;
    bool any_from_me = false;
    if (wtx.is_coinbase) {
        all_from_me = wallet::ISMINE_NO;
    } else {
        for (const wallet::IsMineType mine : wtx.inputs_mine) {
            if (mine & wallet::ISMINE_WATCH_ONLY) watch = true;
            if (all_from_me > mine) all_from_me = mine;
            if (mine) any_from_me = true;
        }
    }

    if (all_from_me == wallet::ISMINE_NO && any_from_me) {
        // Own and foreign inputs: the wallet cannot say which outputs are whose, so one net row.
        TransactionRecord sub(hash, time);
        sub.type = Other;
        // net carries its own sign, and readers show credit + debit, so it can stand in debit
        // alone.
        sub.debit = net;
        sub.involvesWatchOnly = watch;
        parts.append(sub);
        return parts;
    }

    for (const wallet::IsMineType mine : wtx.outputs_mine) {
        if (mine & wallet::ISMINE_WATCH_ONLY) watch = true;
    }
    // Own inputs of 10 paying 7 and returning 2 as change: 10 - 9 leaves a fee of 1, and the
    // payee's row shows -(7 + 1) = -8, which equals net. Without own inputs the value is not used.
    CAmount fee = debit - wtx.transaction->GetValueOut();

    for (unsigned int i = 0; i < wtx.transaction->vout.size(); i++) {
        const CTxOut& txout = wtx.transaction->vout[i];

        if (all_from_me != wallet::ISMINE_NO) {
            // Leaves out the receiving row below as well, so change gives no row at all.
            if (wtx.outputs_change[i]) continue;
            TransactionRecord sub(hash, time);
            sub.outputIndex = i;
            sub.involvesWatchOnly = watch;
            if (IsValidDestination(wtx.output_destinations[i])) {
                sub.type = SentToAddress;
                sub.address = EncodeDestination(wtx.output_destinations[i]);
            } else {
                sub.type = SentToOther;
                sub.address = value("to");
            }
            CAmount amount = txout.nValue;
            // The fee goes on the first payee's row only.
            if (fee > 0) {
                amount += fee;
                fee = 0;
            }
            sub.debit = -amount;
            parts.append(sub);
        }

        // Reached for sent outputs too: a payment to an own address that is not change gives two
        // rows, one out and one in.
        const wallet::IsMineType mine = wtx.outputs_mine[i];
        if (mine) {
            TransactionRecord sub(hash, time);
            sub.outputIndex = i;
            sub.credit = txout.nValue;
            sub.involvesWatchOnly = mine & wallet::ISMINE_WATCH_ONLY;
            if (wtx.output_destinations_mine[i]) {
                sub.type = ReceivedWithAddress;
                sub.address = EncodeDestination(wtx.output_destinations[i]);
            } else {
                sub.type = ReceivedFromOther;
                sub.address = value("from");
            }
            if (wtx.is_coinbase) sub.type = Mined;
            parts.append(sub);
        }
    }
    return parts;
}

void TransactionRecord::updateStatus(const interfaces::WalletTxStatus& wtx, const uint256& block_hash, int numBlocks, int64_t block_time)
{
    int type_order;
    switch (type) {
    case SentToAddress:
    case SentToOther:
        type_order = 2;
        break;
    case ReceivedWithAddress:
    case ReceivedFromOther:
        type_order = 3;
        break;
    default:
        type_order = 9;
    }
    // Zero-padded so that comparing text orders numbers of up to the given width. The last digit
    // parts the two rows that a payment to oneself makes for the same output: sent (2) before
    // received (3).
    status.sortKey = strprintf("%010d-%01d-%010u-%03d-%d", wtx.block_height, wtx.is_coinbase ? 1 : 0, wtx.time_received, outputIndex, type_order);
    status.statusSortKey.clear();
    status.dateSortKey.clear();
    status.countsTowardBalance = wtx.is_trusted && !(wtx.blocks_to_maturity > 0);
    status.depth = wtx.depth_in_main_chain;
    status.blockHash = block_hash;

    if (type == Mined) {
        if (wtx.blocks_to_maturity > 0) {
            if (wtx.is_in_main_chain) {
                status.maturesIn = wtx.blocks_to_maturity;
                status.code = Immature;
            } else {
                status.code = NotAccepted;
            }
        } else {
            status.code = Confirmed;
        }
    } else if (status.depth < 0) {
        status.code = Conflicted;
    } else if (status.depth == 0) {
        status.code = wtx.is_abandoned ? Abandoned : Unconfirmed;
    } else if (status.depth < RecommendedConfirmations) {
        status.code = Confirming;
    } else {
        status.code = Confirmed;
    }
    status.needsUpdate = false;
}

bool TransactionRecord::statusUpdateNeeded(const uint256& block_hash) const
{
    // A null hash equals the blockHash of a row never refreshed, which would then pass as current.
    assert(!block_hash.IsNull());
    return status.blockHash != block_hash || status.needsUpdate;
}

void TransactionRecord::makeSortKeys()
{
    if (!status.dateSortKey.isEmpty()) return; // never empty once made
    status.statusSortKey = QString::fromStdString(status.sortKey);
    // Padding is needed for text order: unpadded, 950 would come after 1200.
    status.dateSortKey = QString::fromStdString(strprintf("%020s-%s", time, status.sortKey));
}

QString TransactionRecord::getTxHash() const
{
    return QString::fromStdString(hash.ToString());
}
