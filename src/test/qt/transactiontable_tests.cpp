/*
 * Drives the transaction history from wallet transaction to screen: decomposition into records,
 * their status, the table model, the sorting and filtering proxy and the overview list.
 * Transactions go into a fake wallet's shared state first, then the fixture's Open loads the
 * table. Later changes are fired from a second thread and reach the rows only when the test runs
 * the event loop. Where rows must be announced for a new tip, the tip is fired, the wallet's
 * last_block_hash is set to match, and pollBalanceChanged is called, in that order. Statuses are
 * fetched separately from the rows, as a row is asked for.
 */
#include <qt/transactiontablemodel.h>

#include <consensus/amount.h>
#include <interfaces/wallet.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionoverviewwidget.h>
#include <qt/transactionrecord.h>
#include <qt/vorlentunits.h>
#include <test/qt/util/history_fixture.h>

#include <QColor>
#include <QDateTime>
#include <QIcon>
#include <QIdentityProxyModel>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace qt_test;

namespace {
constexpr SynchronizationState TXTABLE_SYNCED{2};

// One number gives the height, the time and the hash, so a test can set the wallet's last block to
// HistoryBlock(n) and have it agree with the tip it just fired.
interfaces::BlockTip TxTableTip(uint8_t n)
{
    return {n, 1'700'000'000 + n, HistoryBlock(n)};
}

//! Fires on a thread of its own, as the wallet's threads do.
template <typename Fn>
void FromTxTableWalletThread(Fn fn)
{
    // Joining at once means the signal's handlers have run on that thread before the test goes on.
    // What they queue for the GUI thread still waits for processEvents.
    std::thread{fn}.join();
}

// The height follows from the depth as if the tip were 100: depth 3 gives 97. Depth 0 and below
// get the largest int, so such rows sort after every confirmed one. A negative depth, a conflict,
// also clears the main chain flag.
interfaces::WalletTxStatus TxTableStatus(int depth, bool trusted = true)
{
    // Positional: height, blocks to maturity, depth, time received, a zero, then the trusted,
    // abandoned, coinbase and main chain flags.
    interfaces::WalletTxStatus s{depth > 0 ? 100 - depth : 2147483647, 0, depth, 1000, 0, trusted, false, false, depth >= 0};
    return s;
}

// The parts of a record that decomposition decides. Hash, time and status are left out here and
// checked on the records themselves.
struct TxTableRow {
    TransactionRecord::RecordType type;
    std::string address;
    CAmount debit;
    CAmount credit;
    int output;
    bool watch;
};

// Lets EXPECT_EQ compare whole vectors of rows, so a wrong count or order fails as well as a wrong
// field.
bool operator==(const TxTableRow& a, const TxTableRow& b)
{
    return a.type == b.type && a.address == b.address && a.debit == b.debit && a.credit == b.credit && a.output == b.output && a.watch == b.watch;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TxTableRow; without it a failure would print raw bytes.
void PrintTo(const TxTableRow& r, std::ostream* os)
{
    *os << "{type " << r.type << ", " << r.address << ", debit " << r.debit << ", credit " << r.credit << ", out " << r.output << ", watch "
        << r.watch << "}";
}

// Keeps the records' order, which makes the order of the rows part of what the cases check.
std::vector<TxTableRow> TxTableRows(const QList<TransactionRecord>& records)
{
    std::vector<TxTableRow> out;
    for (const auto& r : records) out.push_back({r.type, r.address, r.debit, r.credit, r.outputIndex, r.involvesWatchOnly});
    return out;
}
} // namespace

// Each kind of wallet transaction decomposes into the rows a user expects; the amounts are
// the ones the transactions were built with, the fee the difference of inputs and outputs.
TEST(TransactionRecord, DecomposesEachKindOfTransactionIntoItsRows)
{
    // Each case names a tracked transaction and the rows it must give. They are checked twice:
    // directly on the decomposed records, and again through the table's roles after the load.
    HistoryFixture f;
    auto& s = *f.state;
    const std::string lab = EncodeDestination(f.labelled);
    const std::string unl = EncodeDestination(f.unlabelled);
    const std::string foreign1 = EncodeDestination(HistoryForeign(1));
    const std::string foreign2 = EncodeDestination(HistoryForeign(2));
    const CTxDestination change = s.AddKey(); // own, outside the address book: change

    // Coins the sends spend: 10 VKIV to the labelled address, 2 to the unlabelled one.
    const auto coin = f.Receive(f.labelled, 10 * COIN, 100, 1);
    const auto coin2 = f.Receive(f.unlabelled, 2 * COIN, 101, 2);
    // c0 is worth 10 and c1 is worth 2. Several cases spend the same one, so each can be reckoned
    // on its own.
    const COutPoint c0{coin->GetHash(), 0};
    const COutPoint c1{coin2->GetHash(), 0};

    struct Case {
        const char* what;
        CTransactionRef tx;
        std::vector<TxTableRow> rows;
    };
    std::vector<Case> cases;
    cases.push_back({"received to a labelled own address", coin, {{TransactionRecord::ReceivedWithAddress, lab, 0, 10 * COIN, 0, false}}});
    cases.push_back({"received to an unlabelled own address", coin2, {{TransactionRecord::ReceivedWithAddress, unl, 0, 2 * COIN, 0, false}}});
    {
        const auto tx = HistoryTx({HistoryOutside(3)}, {{HistoryPay(f.unlabelled), 1 * COIN}, {HistoryPay(HistoryForeign(9)), 5 * COIN}, {HistoryPay(f.labelled), 3 * COIN}});
        s.Track(tx, 102);
        // The second row carries output 2, not 1: the number is the position in the transaction,
        // and the foreign output in between keeps its place though it makes no row.
        cases.push_back({"received in two own outputs: one row each, foreign output none",
                         tx,
                         {{TransactionRecord::ReceivedWithAddress, unl, 0, 1 * COIN, 0, false},
                          {TransactionRecord::ReceivedWithAddress, lab, 0, 3 * COIN, 2, false}}});
    }
    {
        // 10 in; 3 to foreign1, 6.9 change: fee 0.1 on the payee's row, change no row.
        const auto tx = HistoryTx({c0}, {{HistoryPay(HistoryForeign(1)), 3 * COIN}, {HistoryPay(change), 69 * COIN / 10}});
        s.Track(tx, 103);
        cases.push_back({"sent to a foreign address with change", tx, {{TransactionRecord::SentToAddress, foreign1, -(3 * COIN + COIN / 10), 0, 0, false}}});
    }
    {
        // 10 + 2 in; 1 to foreign1, 4 to foreign2, 6.5 change: fee 0.5 on the first payee only.
        const auto tx = HistoryTx({c0, c1}, {{HistoryPay(HistoryForeign(1)), 1 * COIN}, {HistoryPay(change), 65 * COIN / 10}, {HistoryPay(HistoryForeign(2)), 4 * COIN}});
        s.Track(tx, 104);
        cases.push_back({"two payees: the whole fee on the first",
                         tx,
                         {{TransactionRecord::SentToAddress, foreign1, -(1 * COIN + COIN / 2), 0, 0, false},
                          {TransactionRecord::SentToAddress, foreign2, -4 * COIN, 0, 2, false}}});
    }
    {
        // 10 in; 4 to the own labelled address, 5.99 change: a debit and a credit row.
        const auto tx = HistoryTx({c0}, {{HistoryPay(f.labelled), 4 * COIN}, {HistoryPay(change), 599 * COIN / 100}});
        s.Track(tx, 105);
        // The fee of 0.01 goes on the debit row alone. With -4.01 and +4 the two rows add up to
        // what the payment really cost.
        cases.push_back({"to self",
                         tx,
                         {{TransactionRecord::SentToAddress, lab, -(4 * COIN + COIN / 100), 0, 0, false},
                          {TransactionRecord::ReceivedWithAddress, lab, 0, 4 * COIN, 0, false}}});
    }
    {
        // An own 2 and a foreign input; 1.5 back to the wallet: one summary row of the net.
        const auto tx = HistoryTx({c1, HistoryOutside(4)}, {{HistoryPay(HistoryForeign(1)), 7 * COIN}, {HistoryPay(f.labelled), 15 * COIN / 10}});
        s.Track(tx, 106);
        // The wallet put in 2 and got back 1.5, so the net is -0.5. With a foreign input no single
        // payee can be named, hence the empty address.
        cases.push_back({"mixed own and foreign inputs", tx, {{TransactionRecord::Other, "", -(COIN / 2), 0, 0, false}}});
    }
    {
        // No inputs make a coinbase. Its foreign output of 1 gives no row, just as in an ordinary
        // receipt.
        const auto tx = HistoryTx({}, {{HistoryPay(f.labelled), 50 * COIN}, {HistoryPay(HistoryForeign(3)), 1 * COIN}}, 7);
        s.Track(tx, 107);
        cases.push_back({"coinbase: a mined row per own output", tx, {{TransactionRecord::Mined, lab, 0, 50 * COIN, 0, false}}});
    }
    {
        const auto tx = HistoryTx({HistoryOutside(5)}, {{HistoryPay(f.watched), 8 * COIN}});
        s.Track(tx, 108);
        cases.push_back({"received to a watched address", tx, {{TransactionRecord::ReceivedWithAddress, EncodeDestination(f.watched), 0, 8 * COIN, 0, true}}});
    }
    {
        // 2 in, 1.99 to change only: nothing the user paid anyone.
        const auto tx = HistoryTx({c1}, {{HistoryPay(change), 199 * COIN / 100}});
        s.Track(tx, 109);
        // The fee of 0.01 is paid all the same, but no row is left to carry it, so the history
        // shows nothing for this transaction.
        cases.push_back({"a send whose outputs are all change", tx, {}});
    }
    {
        // No decodable destination: the address comes from the "to" entry.
        const auto tx = HistoryTx({c1}, {{CScript() << OP_TRUE << OP_DROP << OP_TRUE, 1 * COIN}, {HistoryPay(change), 99 * COIN / 100}});
        s.Track(tx, 110, {{"to", "Ann's shop"}});
        // 2 in and 1.99 out: the fee of 0.01 is added to the payment of 1 just as for a payee with
        // an address.
        cases.push_back({"sent to a script without destination", tx, {{TransactionRecord::SentToOther, "Ann's shop", -(1 * COIN + COIN / 100), 0, 0, false}}});
    }
    {
        // An own output whose destination the wallet does not hold as an address.
        const auto tx = HistoryTx({HistoryOutside(6)}, {{HistoryPay(f.unlabelled), 3 * COIN}});
        auto& entry = s.Track(tx, 111, {{"from", "Bob"}});
        // The output itself still counts as the wallet's; only its destination is disowned. That
        // split is what selects the row type without an own address, named by the "from" entry.
        entry.wtx.output_destinations_mine[0] = wallet::ISMINE_NO;
        cases.push_back({"own output to no own address", tx, {{TransactionRecord::ReceivedFromOther, "Bob", 0, 3 * COIN, 0, false}}});
    }
    {
        // Fewer debits than outputs (a negative fee): no row carries a fee.
        const auto tx = HistoryTx({c1}, {{HistoryPay(HistoryForeign(1)), 3 * COIN}});
        s.Track(tx, 112);
        // 2 in and 3 out would make a fee of -1. Adding it would turn the payment into -2, so the
        // row must show the plain -3.
        cases.push_back({"negative fee", tx, {{TransactionRecord::SentToAddress, foreign1, -3 * COIN, 0, 0, false}}});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The entry is read back from the wallet state by txid, which throws if a case forgot to
        // track its transaction.
        const auto& wtx = s.txs.at(c.tx->GetHash().ToUint256()).wtx;
        const auto records = TransactionRecord::decomposeTransaction(wtx);
        EXPECT_EQ(TxTableRows(records), c.rows);
        for (const auto& r : records) {
            EXPECT_EQ(r.hash, c.tx->GetHash().ToUint256());
            EXPECT_EQ(r.time, wtx.time);
            // Decomposition does not ask for a status. Each record starts out unconfirmed with a
            // null block hash, which is what later marks it as in need of one.
            EXPECT_EQ(r.status.code, TransactionRecord::Unconfirmed);
            EXPECT_TRUE(r.status.blockHash.IsNull());
        }
    }

    // The table holds exactly these rows, each transaction's contiguous, ordered by txid bytes.
    f.Open();
    // A std::map keyed by uint256 iterates in the order the table is expected to keep, so walking
    // it gives the rows from first to last.
    std::map<uint256, std::vector<TxTableRow>> expected;
    size_t total{0};
    for (const auto& c : cases) {
        // The transaction made up of change alone adds an empty list here and nothing to the
        // total, so the row count also proves that it made no row.
        expected[c.tx->GetHash().ToUint256()] = c.rows;
        total += c.rows.size();
    }
    ASSERT_EQ(f.Table().rowCount(), int(total));
    int row = 0;
    for (const auto& [txid, rows] : expected) {
        for (const auto& r : rows) {
            const QModelIndex idx = f.Table().index(row++, 0);
            EXPECT_EQ(idx.data(TransactionTableModel::TxIdRole).toString().toStdString(), txid.ToString());
            EXPECT_EQ(idx.data(TransactionTableModel::RecordTypeRole).toInt(), r.type);
            EXPECT_EQ(idx.data(TransactionTableModel::AddressRole).toString().toStdString(), r.address);
            // The table shows debit and credit as one signed sum. In these cases one of the two is
            // always 0.
            EXPECT_EQ(idx.data(TransactionTableModel::AmountRole).toLongLong(), r.debit + r.credit);
        }
    }
    EXPECT_TRUE(f.TesterFailures().isEmpty()) << f.TesterFailures().join("\n").toStdString();
}

TEST(TransactionRecord, StatusFollowsDepthMaturityAndAbandonment)
{
    // Depth, maturity and the flags are the input; the last three fields are the expected code,
    // blocks left to maturity and whether the amount counts toward the balance.
    struct Case {
        const char* what;
        TransactionRecord::RecordType type;
        int depth;
        int to_maturity;
        bool in_main_chain;
        bool abandoned;
        bool trusted;
        TransactionRecord::StatusCode code;
        int matures_in;
        bool counts;
    };
    // Two rows are easy to misread. The immature coinbase is trusted and yet does not count, and
    // the matured coinbase reads as confirmed at depth 2 because the six confirmation rule is not
    // applied to mined rows.
    const Case cases[] = {
        {"unconfirmed", TransactionRecord::ReceivedWithAddress, 0, 0, false, false, false, TransactionRecord::Unconfirmed, 0, false},
        {"abandoned", TransactionRecord::SentToAddress, 0, 0, false, true, false, TransactionRecord::Abandoned, 0, false},
        {"conflicted", TransactionRecord::SentToAddress, -1, 0, false, false, false, TransactionRecord::Conflicted, 0, false},
        {"1 confirmation", TransactionRecord::ReceivedWithAddress, 1, 0, true, false, true, TransactionRecord::Confirming, 0, true},
        {"5 confirmations", TransactionRecord::ReceivedWithAddress, 5, 0, true, false, true, TransactionRecord::Confirming, 0, true},
        {"6 confirmations", TransactionRecord::ReceivedWithAddress, 6, 0, true, false, true, TransactionRecord::Confirmed, 0, true},
        {"immature coinbase", TransactionRecord::Mined, 10, 91, true, false, true, TransactionRecord::Immature, 91, false},
        {"coinbase orphaned", TransactionRecord::Mined, 0, 101, false, false, false, TransactionRecord::NotAccepted, 0, false},
        {"matured coinbase at any depth", TransactionRecord::Mined, 2, 0, true, false, true, TransactionRecord::Confirmed, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TransactionRecord rec;
        rec.type = c.type;
        interfaces::WalletTxStatus s{7, c.to_maturity, c.depth, 99, 0, c.trusted, c.abandoned, c.type == TransactionRecord::Mined, c.in_main_chain};
        // A fresh record has seen no block, so it needs a status for any tip. updateStatus then
        // remembers the block it was given, which settles that tip and no other.
        EXPECT_TRUE(rec.statusUpdateNeeded(HistoryBlock(1)));
        rec.updateStatus(s, HistoryBlock(1), 0, 0);
        EXPECT_EQ(rec.status.code, c.code);
        EXPECT_EQ(rec.status.maturesIn, c.matures_in);
        EXPECT_EQ(rec.status.countsTowardBalance, c.counts);
        EXPECT_EQ(rec.status.depth, c.depth);
        EXPECT_FALSE(rec.statusUpdateNeeded(HistoryBlock(1)));
        EXPECT_TRUE(rec.statusUpdateNeeded(HistoryBlock(2)));
        // The flag overrules the remembered block, so a change the wallet reports is picked up
        // without waiting for a new tip.
        rec.status.needsUpdate = true;
        EXPECT_TRUE(rec.statusUpdateNeeded(HistoryBlock(1)));
    }

    // The sort key: block height, coinbase flag, time received, output index (at least three
    // digits), type order.
    TransactionRecord rec;
    rec.type = TransactionRecord::ReceivedFromOther;
    rec.outputIndex = 1;
    rec.updateStatus({7, 0, 3, 99, 0, true, false, false, true}, HistoryBlock(1), 0, 0);
    // Zero padding makes comparing the texts the same as comparing the numbers: height and time
    // take ten digits each, the output index at least three.
    EXPECT_EQ(rec.status.sortKey, "0000000007-0-0000000099-001-3");
    rec.type = TransactionRecord::Mined;
    rec.outputIndex = 1000;
    // Widest values: the largest int as height and a time above the signed 32-bit range both fill
    // ten digits exactly, and the index 1000 grows to four digits instead of being cut.
    rec.updateStatus({2147483647, 5, 0, 4000000000u, 0, false, false, true, false}, HistoryBlock(1), 0, 0);
    EXPECT_EQ(rec.status.sortKey, "2147483647-1-4000000000-1000-9");
    // The record has no hash set, yet the text is 64 characters long, two for each of the 32
    // bytes.
    EXPECT_EQ(rec.getTxHash().size(), 64);
}

// A record's status is asked for only when its row is fetched, once per tip, never waiting:
// with the wallet's lock busy the old status stays and the next fetch asks again.
TEST(TransactionTableModel, StatusIsRefreshedLazilyOncePerTipWithoutWaiting)
{
    HistoryFixture f;
    const auto a = f.Receive(f.labelled, 1 * COIN, 100, 1);
    const auto b = f.Receive(f.labelled, 2 * COIN, 101, 2);
    const auto c = f.Receive(f.labelled, 3 * COIN, 102, 3);
    // One confirmation for all three, so a row that is still showing Confirming later on can be
    // told from one refreshed to six.
    for (const auto& tx : {a, b, c}) f.state->txs[tx->GetHash().ToUint256()].status = TxTableStatus(1);
    f.model = f.Model(f.state); // no model tester: it fetches rows of its own
    auto& table = f.Table();
    // A reference to the wallet's own counter, so each check below sees the number of status
    // requests made up to then.
    auto& calls = f.state->try_get_tx_status_calls;
    ASSERT_EQ(table.rowCount(), 3);
    EXPECT_EQ(calls, 0) << "the load asks for no status";

    // Making the index is what fetches the row and asks for its status; reading a role from it
    // only shows what was stored.
    EXPECT_EQ(table.index(0, 0).data(TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Confirming);
    EXPECT_EQ(calls, 1);
    table.index(0, 3);
    table.index(0, 5).data(Qt::DisplayRole);
    EXPECT_EQ(calls, 1) << "same row, same tip";
    table.index(2, 0);
    EXPECT_EQ(calls, 2) << "row 1 never fetched, never asked";

    // A new tip with the lock busy: asked, old status kept; asked again once it is free.
    for (auto& [txid, tx] : f.state->txs) tx.status = TxTableStatus(6);
    f.node.block_tip.Fire(TXTABLE_SYNCED, TxTableTip(2), 1.0);
    {
        // While this holds the wallet's mutex a try-lock cannot succeed. Both fetches still ask,
        // which takes the count from 2 to 4, and both must return at once with the old status.
        BusyLock busy{f.state->mutex};
        EXPECT_EQ(table.index(0, 0).data(TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Confirming);
        EXPECT_EQ(table.index(0, 0).data(TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Confirming);
    }
    EXPECT_EQ(calls, 4);
    // The lock is free again, so this fetch gets the six confirmations as the fifth request. The
    // next one finds the tip settled and asks nothing.
    EXPECT_EQ(table.index(0, 0).data(Qt::ToolTipRole).toString().section('\n', 0, 0), "Confirmed (6 confirmations)");
    EXPECT_EQ(calls, 5);
    table.index(0, 0);
    EXPECT_EQ(calls, 5);

    // A reported change marks the rows stale: the next fetch asks though the tip is the same.
    f.state->txs[a->GetHash().ToUint256()].status = TxTableStatus(0);
    // match walks the table and so may fetch rows itself. value(0) gives an invalid index, row -1,
    // if nothing is found.
    const int row_a = table.match(table.index(0, 0), TransactionTableModel::TxIdRole, QString::fromStdString(a->GetHash().ToString()))
                          .value(0)
                          .row();
    // Read after the search above, so that requests made by the search are not taken for the one
    // the update must cause.
    const int before = calls;
    table.updateTransaction(QString::fromStdString(a->GetHash().GetHex()), CT_UPDATED, true);
    EXPECT_EQ(table.index(row_a, 0).data(TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Unconfirmed);
    EXPECT_GE(calls, before + 1);
}

// Changes from wallet threads reach the rows in place: new rows at their bisected position,
// removed rows announced as such, an update only marks; never a reset.
TEST(TransactionTableModel, WalletChangesInsertUpdateAndRemoveRowsInPlace)
{
    // After the sort txs[i] belongs at row i. Numbers 1 and 4 are held back, so the load shows 0,
    // 2, 3 and 5 in rows 0 to 3, and each later step can state its row beforehand.
    HistoryFixture f;
    std::vector<CTransactionRef> txs;
    for (uint8_t i = 0; i < 6; ++i) txs.push_back(f.Receive(f.labelled, (i + 1) * COIN, 100 + i, 10 + i));
    // Two are held back from the load, to arrive later.
    std::sort(txs.begin(), txs.end(), [](const auto& x, const auto& y) { return x->GetHash() < y->GetHash(); });
    // extract takes the whole map node out, so the entry can be put back later with its data
    // unchanged.
    auto later1 = f.state->txs.extract(txs[1]->GetHash().ToUint256());
    auto later4 = f.state->txs.extract(txs[4]->GetHash().ToUint256());
    f.Open();
    auto& table = f.Table();
    // The spies are made after Open, so what the load itself emits is not counted and any later
    // reset is one too many.
    QSignalSpy resets(&table, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&table, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&table, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&table, &QAbstractItemModel::dataChanged);
    ASSERT_EQ(table.rowCount(), 4);

    // The signal is sent from another thread and only queued for the table, so the event loop must
    // run before the rows can be looked at.
    auto fire = [&](const CTransactionRef& tx, ChangeType ct) {
        FromTxTableWalletThread([&] { f.state->transaction_changed.Fire(tx->GetHash().ToUint256(), ct); });
        QCoreApplication::processEvents();
    };
    // Searches the table as a view would see it, by the txid role, and gives -1 when no row
    // matches.
    auto row_of = [&](const CTransactionRef& tx) {
        for (int r = 0; r < table.rowCount(); ++r) {
            if (table.index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() == tx->GetHash().ToString()) return r;
        }
        return -1;
    };

    f.state->txs.insert(std::move(later4));
    fire(txs[4], CT_NEW);
    ASSERT_EQ(inserted.count(), 1);
    // Three loaded transactions, 0, 2 and 3, sort before number 4, so it goes in at row 3 and the
    // old last row moves down.
    EXPECT_EQ(inserted.last().at(1).toInt(), 3);
    EXPECT_EQ(inserted.last().at(2).toInt(), 3);
    EXPECT_EQ(row_of(txs[4]), 3);

    // An update for a transaction without rows that is to be shown inserts it.
    f.state->txs.insert(std::move(later1));
    fire(txs[1], CT_UPDATED);
    ASSERT_EQ(inserted.count(), 2);
    // Only number 0 sorts before it. With this insert the rows run through all six in order.
    EXPECT_EQ(inserted.last().at(1).toInt(), 1);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(row_of(txs[i]), i);

    fire(txs[2], CT_UPDATED);
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(removed.count(), 0);
    EXPECT_EQ(changed.count(), 0) << "an update only marks the rows";

    // The entry stays in the fake wallet's map; the notice alone has to remove the row.
    fire(txs[0], CT_DELETED);
    ASSERT_EQ(removed.count(), 1);
    EXPECT_EQ(removed.last().at(1).toInt(), 0);
    EXPECT_EQ(removed.last().at(2).toInt(), 0);
    EXPECT_EQ(table.rowCount(), 5);

    // Contradictions are logged and change nothing.
    fire(txs[3], CT_NEW);
    fire(txs[0], CT_DELETED);
    // Built but never tracked, so the wallet cannot supply it when the table asks.
    const auto missing = HistoryTx({HistoryOutside(99)}, {{HistoryPay(f.labelled), COIN}});
    fire(missing, CT_NEW);
    EXPECT_EQ(f.messages.Matching("Got CT_NEW, but transaction is already in model").size(), 1);
    EXPECT_EQ(f.messages.Matching("Got CT_DELETED, but transaction is not in model").size(), 1);
    EXPECT_EQ(f.messages.Matching("Got CT_NEW, but transaction is not in wallet").size(), 1);
    EXPECT_EQ(table.rowCount(), 5);
    EXPECT_EQ(inserted.count(), 2);
    EXPECT_EQ(removed.count(), 1);

    // A new transaction that makes no row (all change) announces nothing.
    const CTxDestination change = f.state->AddKey();
    // Whichever coin ended up as number 2 after the sort is worth at least 1 COIN, so half a COIN
    // of change is always covered.
    const auto all_change = HistoryTx({COutPoint(txs[2]->GetHash(), 0)}, {{HistoryPay(change), COIN / 2}});
    f.state->Track(all_change, 200);
    fire(all_change, CT_NEW);
    EXPECT_EQ(inserted.count(), 2);

    EXPECT_EQ(resets.count(), 0);
    EXPECT_TRUE(f.TesterFailures().isEmpty()) << f.TesterFailures().join("\n").toStdString();
}

// What the wallet reports while the table loads is applied after the load, in order; a
// change about a transaction the load already took is logged.
TEST(TransactionTableModel, ChangesDuringTheLoadAreAppliedAfterItInOrder)
{
    // One transaction is in the wallet before the load, two appear in the middle of it, and one of
    // those two is deleted again before the load ends.
    HistoryFixture f;
    const auto loaded = f.Receive(f.labelled, 1 * COIN, 100, 1);
    const auto gone = HistoryTx({HistoryOutside(2)}, {{HistoryPay(f.labelled), 2 * COIN}});
    const auto kept = HistoryTx({HistoryOutside(3)}, {{HistoryPay(f.labelled), 3 * COIN}});
    // The hook runs once the wallet's list has been handed out, so the two transactions tracked
    // here are missing from that list and can only arrive by their notices.
    f.state->after_get_wallet_txs = [&] {
        f.state->Track(gone, 101);
        f.state->Track(kept, 102);
        FromTxTableWalletThread([&] {
            f.state->transaction_changed.Fire(loaded->GetHash().ToUint256(), CT_NEW);
            f.state->transaction_changed.Fire(gone->GetHash().ToUint256(), CT_NEW);
            f.state->transaction_changed.Fire(kept->GetHash().ToUint256(), CT_NEW);
            // The order matters: the deletion has to follow the insert of the same transaction.
            // Applied first, it would find no row, and the later insert would leave one behind.
            f.state->transaction_changed.Fire(gone->GetHash().ToUint256(), CT_DELETED);
        });
    };
    f.Open();
    EXPECT_EQ(f.Table().rowCount(), 1) << "nothing applied during the load";
    QCoreApplication::processEvents();
    // The loaded row and the kept one remain. The notice for the loaded one adds no second row and
    // ends up in the log.
    ASSERT_EQ(f.Table().rowCount(), 2);
    QStringList ids;
    for (int r = 0; r < 2; ++r) ids << f.Table().index(r, 0).data(TransactionTableModel::TxIdRole).toString();
    EXPECT_TRUE(ids.contains(QString::fromStdString(loaded->GetHash().ToString())));
    EXPECT_TRUE(ids.contains(QString::fromStdString(kept->GetHash().ToString())));
    EXPECT_EQ(f.messages.Matching("Got CT_NEW, but transaction is already in model").size(), 1);
    EXPECT_TRUE(f.TesterFailures().isEmpty()) << f.TesterFailures().join("\n").toStdString();
}

namespace {
/** Records, for each queued call the table receives, what it changed: "on"/"off" for the
 *  processing flag, "change" for inserted rows. */
class TxTableCallLog : public QObject
{
public:
    // As an event filter on the table it sees each queued call just before it is delivered, with
    // no change to the model itself.
    explicit TxTableCallLog(TransactionTableModel& table) : m_table(table) { table.installEventFilter(this); }
    // The filter runs ahead of each call, so the effect of the last one has not been noted yet.
    // This takes it in, and must be called after the events have been processed.
    QStringList Finish()
    {
        Note();
        return m_log;
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Queued signals and invocations arrive as MetaCall events; other events are ignored.
        // Returning false lets every event go on to the table.
        if (event->type() == QEvent::MetaCall) Note();
        return false;
    }

private:
    // Compares the table with its state at the previous note, which gives the effect of the call
    // in between. A changed row count goes in as "change", otherwise the flag's value is logged.
    // The first note has nothing to compare with and only sets the starting point.
    void Note()
    {
        const int rows = m_table.rowCount();
        const bool flag = m_table.processingQueuedTransactions();
        if (m_started) m_log << (rows != m_rows ? "change" : flag ? "on" : "off");
        m_started = true;
        m_rows = rows;
    }
    TransactionTableModel& m_table;
    bool m_started{false};
    int m_rows{0};
    QStringList m_log;
};
} // namespace

// A rescan holds changes back until its progress reaches 100; a burst of more than ten is
// forwarded with the processing flag on for all but the last ten.
TEST(TransactionTableModel, HeldBackChangesCarryTheProcessingFlagForAllButTheLastTen)
{
    // The two counts sit on either side of the limit: eleven is the smallest burst that turns the
    // flag on, ten must do without it.
    for (const int n : {11, 10}) {
        SCOPED_TRACE(n);
        HistoryFixture f;
        f.Open();
        std::vector<CTransactionRef> txs;
        // A progress between 0 and 100 opens the rescan, so it has to be fired before the first
        // transaction change.
        FromTxTableWalletThread([&] { f.state->show_progress.Fire("Rescanning…", 50); });
        for (int i = 0; i < n; ++i) {
            txs.push_back(f.Receive(f.labelled, COIN, 100 + i, uint8_t(i + 1)));
            FromTxTableWalletThread([&] { f.state->transaction_changed.Fire(txs.back()->GetHash().ToUint256(), CT_NEW); });
        }
        QCoreApplication::processEvents();
        EXPECT_EQ(f.Table().rowCount(), 0) << "held while the rescan runs";
        // 99 is not the end yet: the changes must still be held.
        FromTxTableWalletThread([&] { f.state->show_progress.Fire("Rescanning…", 99); });
        QCoreApplication::processEvents();
        EXPECT_EQ(f.Table().rowCount(), 0);

        FromTxTableWalletThread([&] { f.state->show_progress.Fire("", 100); });
        // Installed between the final progress signal and processEvents: by now the held changes
        // are queued but not delivered, so the log sees every call from the first.
        TxTableCallLog log{f.Table()};
        QCoreApplication::processEvents();
        // For eleven changes this gives "on change" and then "off change" ten times: at i = 0
        // eleven are left and no "off" is due, from i = 1 on ten or fewer are. For ten changes it
        // is "off change" throughout.
        QStringList expected;
        if (n > 10) expected << "on";
        for (int i = 0; i < n; ++i) {
            if (n - i <= 10) expected << "off";
            expected << "change";
        }
        EXPECT_EQ(log.Finish().join(' '), expected.join(' '));
        EXPECT_EQ(f.Table().rowCount(), n);
        // The flag must not stay on after the burst, or later changes would be taken for part of
        // it.
        EXPECT_FALSE(f.Table().processingQueuedTransactions());
        // In the byte order of the ids, whatever order they came in.
        for (int r = 1; r < n; ++r) {
            uint256 prev, cur;
            // The txid role gives hex in display order, which runs backwards through the bytes.
            // Parsing it back into a uint256 allows the comparison in the order the table sorts
            // by.
            prev.SetHexDeprecated(f.Table().index(r - 1, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
            cur.SetHexDeprecated(f.Table().index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
            EXPECT_LT(prev, cur);
        }
        EXPECT_TRUE(f.TesterFailures().isEmpty()) << f.TesterFailures().join("\n").toStdString();
    }
}

// A new tip announces the status and address columns only; the wallet model's poll does it
// once it has fetched the balances of that tip.
TEST(TransactionTableModel, ANewBlockAnnouncesOnlyTheStatusAndAddressColumns)
{
    HistoryFixture f;
    for (uint8_t i = 0; i < 3; ++i) f.Receive(f.labelled, COIN, 100 + i, i + 1);
    f.Open();
    QSignalSpy changed(&f.Table(), &QAbstractItemModel::dataChanged);
    f.node.block_tip.Fire(TXTABLE_SYNCED, TxTableTip(2), 1.0);
    // The wallet has to report the same block as the node's tip before the poll, as the
    // announcement waits for balances that belong to that tip.
    f.state->last_block_hash = HistoryBlock(2);
    f.model->pollBalanceChanged();
    // Two announcements, status first and address second, each a single column from row 0 to row
    // 2. One range over both would also redraw the columns in between.
    ASSERT_EQ(changed.count(), 2);
    for (int i = 0; i < 2; ++i) {
        const auto tl = changed.at(i).at(0).toModelIndex();
        const auto br = changed.at(i).at(1).toModelIndex();
        const int column = i == 0 ? TransactionTableModel::StatusColumn : TransactionTableModel::AddressColumn;
        EXPECT_EQ(tl.row(), 0);
        EXPECT_EQ(br.row(), 2);
        EXPECT_EQ(tl.column(), column);
        EXPECT_EQ(br.column(), column);
    }
    f.model->pollBalanceChanged(); // same tip: nothing
    EXPECT_EQ(changed.count(), 2);

    // An empty table announces nothing, not even between invalid indexes.
    HistoryFixture empty;
    empty.Open();
    QSignalSpy none(&empty.Table(), &QAbstractItemModel::dataChanged);
    // Called directly, since with no rows there is no valid corner index that a dataChanged signal
    // could carry.
    empty.Table().updateConfirmations();
    empty.Table().updateDisplayUnit();
    EXPECT_EQ(none.count(), 0);
    EXPECT_TRUE(empty.TesterFailures().isEmpty()) << empty.TesterFailures().join("\n").toStdString();
}

// The history sorted by date: the time first, then the status (block height, coinbase, time
// received, output, type); sorted by status, the status alone. A new tip that confirms a row
// sorts it by its new status.
TEST(TransactionFilterProxy, SortsByDateAndStatusAndFollowsANewTip)
{
    HistoryFixture f;
    // Maps each txid to its letter, so that a whole sort order can be compared as one short
    // string.
    std::map<std::string, std::string> names;
    // The number n makes the transaction distinct and also sets its time received to 1000 + n,
    // which separates d from e when both are unconfirmed.
    auto receive = [&](const char* name, int64_t time, uint8_t n, int depth) {
        const auto tx = f.Receive(f.labelled, COIN, time, n);
        auto& status = f.state->txs[tx->GetHash().ToUint256()].status;
        status = TxTableStatus(depth);
        status.time_received = 1000 + n;
        names[tx->GetHash().ToString()] = name;
        return tx;
    };
    receive("a", 400, 1, 3);                 // height 97
    receive("b", 500, 2, 5);                 // height 95
    receive("c", 500, 3, 1);                 // height 99
    const auto d = receive("d", 500, 4, 0);  // unconfirmed
    receive("e", 600, 5, 0);                 // unconfirmed, received later than d
    f.Open();
    TransactionFilterProxy proxy;
    proxy.setSourceModel(&f.Table());
    proxy.setDynamicSortFilter(true);
    // The edit role supplies values made for sorting, while the display role holds formatted text
    // that would sort by its letters.
    proxy.setSortRole(Qt::EditRole);
    auto order = [&](int column, Qt::SortOrder sort_order) {
        proxy.sort(column, sort_order);
        std::string out;
        for (int r = 0; r < proxy.rowCount(); ++r) out += names[proxy.index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString()];
        return out;
    };
    // a has the earliest time and e the latest. The three at time 500 follow their heights: b at
    // 95, c at 99 and the unconfirmed d last.
    EXPECT_EQ(order(TransactionTableModel::DateColumn, Qt::AscendingOrder), "abcde");
    EXPECT_EQ(order(TransactionTableModel::DateColumn, Qt::DescendingOrder), "edcba");
    // By height alone: b 95, a 97, c 99. d and e share the largest height and are split by time
    // received, 1004 before 1005.
    EXPECT_EQ(order(TransactionTableModel::StatusColumn, Qt::AscendingOrder), "bacde");

    // d is confirmed at height 90.
    f.state->txs[d->GetHash().ToUint256()].status = TxTableStatus(10);
    // The new status object brings the helper's default time, so d's own value is set again and
    // only the height differs from before.
    f.state->txs[d->GetHash().ToUint256()].status.time_received = 1004;
    f.node.block_tip.Fire(TXTABLE_SYNCED, TxTableTip(2), 1.0);
    f.state->last_block_hash = HistoryBlock(2);
    f.model->pollBalanceChanged();
    // Height 90 puts d in front by status. By date it moves only within the three at time 500, so
    // a stays first and e last.
    EXPECT_EQ(order(TransactionTableModel::StatusColumn, Qt::AscendingOrder), "dbace");
    EXPECT_EQ(order(TransactionTableModel::DateColumn, Qt::AscendingOrder), "adbce");
}

// Every role for one row of each kind, with the texts, colours, icons and tool tips a user
// sees.
TEST(TransactionTableModel, RolesColoursAndToolTipsOfEachKindOfRow)
{
    // Builds one transaction for each look a row can have, then reads the table cell by cell. The
    // roles carry both what a view paints and what other code takes without formatting.
    HistoryFixture f;
    auto& s = *f.state;
    const QString lab = Addr(f.labelled);
    const QString unl = Addr(f.unlabelled);
    const auto confirmed = f.Receive(f.labelled, 12 * COIN, 1'600'000'000, 1);
    s.txs[confirmed->GetHash().ToUint256()].status = TxTableStatus(3);
    const auto pending = f.Receive(f.unlabelled, 2 * COIN, 1'600'000'100, 2);
    // Not trusted and unconfirmed, so the amount does not count toward the balance. That is what
    // brings the brackets and the grey further down.
    s.txs[pending->GetHash().ToUint256()].status = TxTableStatus(0, /*trusted=*/false);
    // 12 in, 5 paid and 6.9 back: the fee of 0.1 makes the row -5.1.
    const auto sent = HistoryTx({COutPoint(confirmed->GetHash(), 0)}, {{HistoryPay(HistoryForeign(1)), 5 * COIN}, {HistoryPay(s.AddKey()), 69 * COIN / 10}});
    s.Track(sent, 1'600'000'200).status = TxTableStatus(7);
    // 2 in, 1 paid and 0.99 back: with the fee of 0.01 the row is -1.01.
    const auto unconf_sent = HistoryTx({COutPoint(pending->GetHash(), 0)}, {{HistoryPay(HistoryForeign(2)), 1 * COIN}, {HistoryPay(s.AddKey()), 99 * COIN / 100}});
    s.Track(unconf_sent, 1'600'000'250).status = TxTableStatus(0, /*trusted=*/true);
    const auto abandoned = HistoryTx({COutPoint(confirmed->GetHash(), 0)}, {{HistoryPay(HistoryForeign(3)), 4 * COIN}});
    auto& ab = s.Track(abandoned, 1'600'000'300);
    ab.status = TxTableStatus(0, false);
    ab.status.is_abandoned = true;
    const auto watched = f.Receive(f.watched, 1 * COIN, 1'600'000'400, 3);
    s.txs[watched->GetHash().ToUint256()].status = TxTableStatus(6);
    const auto mined = HistoryTx({}, {{HistoryPay(f.unlabelled), 50 * COIN}}, 9);
    // Depth 10 with 91 blocks still to go; the tool tip adds the two up to "available after 101".
    s.Track(mined, 1'600'000'500).status = {90, 91, 10, 0, 0, true, false, true, true};
    const auto mixed = HistoryTx({COutPoint(pending->GetHash(), 0), HistoryOutside(4)}, {{HistoryPay(HistoryForeign(5)), 3 * COIN}});
    s.Track(mixed, 0).status = TxTableStatus(-1, false);
    f.Open();
    auto& t = f.Table();

    // Finds every row of a transaction and sorts the numbers, so n counts from the top of the
    // table. at() throws if there are fewer rows than asked for.
    auto row = [&](const CTransactionRef& tx, int n = 0) {
        const auto hits = t.match(t.index(0, 0), TransactionTableModel::TxIdRole, QString::fromStdString(tx->GetHash().ToString()), -1,
                                  Qt::MatchExactly | Qt::MatchWrap);
        std::vector<int> rows;
        for (const auto& h : hits) rows.push_back(h.row());
        std::sort(rows.begin(), rows.end());
        return rows.at(n);
    };
    auto cell = [&](const CTransactionRef& tx, int column, int role, int n = 0) { return t.index(row(tx, n), column).data(role); };
    // An invalid value means the model leaves the colour to the view; it is turned into "none" so
    // that it can be compared like a colour name.
    auto colour = [&](const CTransactionRef& tx, int column) {
        const QVariant v = cell(tx, column, Qt::ForegroundRole);
        return v.isValid() ? v.value<QColor>().name() : QString("none");
    };
    // QIcon has no comparison of its own, so both icons are drawn at 16 by 16 and compared pixel
    // by pixel.
    auto icon_is = [&](const CTransactionRef& tx, int column, const char* path) {
        const QIcon want(path);
        const QIcon got = qvariant_cast<QIcon>(cell(tx, column, TransactionTableModel::PlainIconRole));
        return got.pixmap(16, 16).toImage() == want.pixmap(16, 16).toImage();
    };
    const auto vnt = [](CAmount a, VorlentUnits::SeparatorStyle sep) { return VorlentUnits::format(VorlentUnits::Unit::VNT, a, false, sep); };

    // Confirming receipt to a labelled address.
    EXPECT_EQ(cell(confirmed, 0, TransactionTableModel::RecordTypeRole).toInt(), TransactionRecord::ReceivedWithAddress);
    EXPECT_EQ(cell(confirmed, 0, TransactionTableModel::DateRole).toDateTime(), QDateTime::fromSecsSinceEpoch(1'600'000'000));
    EXPECT_FALSE(cell(confirmed, 0, TransactionTableModel::WatchOnlyRole).toBool());
    EXPECT_FALSE(cell(confirmed, 0, TransactionTableModel::WatchOnlyIconRole).isValid());
    EXPECT_EQ(cell(confirmed, 0, TransactionTableModel::AddressRole).toString(), lab);
    EXPECT_EQ(cell(confirmed, 0, TransactionTableModel::LabelRole).toString(), "Salary");
    EXPECT_EQ(cell(confirmed, 0, TransactionTableModel::AmountRole).toLongLong(), 12 * COIN);
    EXPECT_EQ(cell(confirmed, 0, TransactionTableModel::TxIdRole).toString().size(), 64);
    EXPECT_TRUE(cell(confirmed, 0, TransactionTableModel::ConfirmedRole).toBool());
    EXPECT_EQ(cell(confirmed, 0, TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Confirming);
    EXPECT_EQ(cell(confirmed, 0, TransactionTableModel::AmountTextRole).toString(), vnt(12 * COIN, VorlentUnits::SeparatorStyle::Never));
    EXPECT_EQ(cell(confirmed, 0, TransactionTableModel::RawTxHexRole).toString().toStdString(), EncodeHexTx(*confirmed));
    EXPECT_TRUE(cell(confirmed, 0, TransactionTableModel::DetailsHtmlRole).toString().contains(QString::fromStdString(confirmed->GetHash().ToString())));
    // The summary joins date, status, type, label, address and amount in one line. The amount
    // comes without separators here, unlike in the amount column.
    EXPECT_EQ(cell(confirmed, 0, TransactionTableModel::SummaryTextRole).toString(),
              QDateTime::fromSecsSinceEpoch(1'600'000'000).toString("M/d/yy HH:mm") + " Confirming (3 of 6 recommended confirmations). Received with (Salary) " +
                  lab + " " + vnt(12 * COIN, VorlentUnits::SeparatorStyle::Never));
    EXPECT_TRUE(icon_is(confirmed, TransactionTableModel::StatusColumn, ":/icons/transaction_3"));
    EXPECT_TRUE(icon_is(confirmed, TransactionTableModel::AddressColumn, ":/icons/tx_input"));
    EXPECT_FALSE(cell(confirmed, TransactionTableModel::DateColumn, TransactionTableModel::PlainIconRole).isValid());
    EXPECT_EQ(cell(confirmed, TransactionTableModel::AddressColumn, Qt::DisplayRole).toString(), "Salary");
    EXPECT_EQ(cell(confirmed, TransactionTableModel::AddressColumn, Qt::EditRole).toString(), "Salary (" + lab + ")");
    EXPECT_EQ(cell(confirmed, TransactionTableModel::TypeColumn, Qt::DisplayRole).toString(), "Received with");
    EXPECT_EQ(cell(confirmed, TransactionTableModel::AmountColumn, Qt::DisplayRole).toString(), vnt(12 * COIN, VorlentUnits::SeparatorStyle::Always));
    // The plain number, so that sorting this column compares values and not formatted text.
    EXPECT_EQ(cell(confirmed, TransactionTableModel::AmountColumn, Qt::EditRole).toLongLong(), 12 * COIN);
    EXPECT_EQ(cell(confirmed, TransactionTableModel::DateColumn, Qt::DisplayRole).toString(), GUIUtil::dateTimeStr(1'600'000'000));
    // 0x82 is Qt's right alignment with vertical centring, 0x81 below the left one: only the
    // amounts are set to the right.
    EXPECT_EQ(cell(confirmed, TransactionTableModel::AmountColumn, Qt::TextAlignmentRole).toInt(), 0x82);
    EXPECT_EQ(cell(confirmed, TransactionTableModel::TypeColumn, Qt::TextAlignmentRole).toInt(), 0x81);
    EXPECT_EQ(cell(confirmed, 3, Qt::ToolTipRole).toString(), "Confirming (3 of 6 recommended confirmations)\nReceived with Salary (" + lab + ")");
    for (int c = 0; c < 6; ++c) EXPECT_EQ(colour(confirmed, c), "none") << c;
    EXPECT_FALSE(cell(confirmed, 0, Qt::FontRole).isValid());

    // Unconfirmed receipt from someone else: brackets, grey in every column; unlabelled.
    EXPECT_EQ(cell(pending, TransactionTableModel::AmountColumn, Qt::DisplayRole).toString(), "[" + vnt(2 * COIN, VorlentUnits::SeparatorStyle::Always) + "]");
    // The amount text role leaves the brackets out even though the displayed amount has them.
    EXPECT_EQ(cell(pending, 0, TransactionTableModel::AmountTextRole).toString(), vnt(2 * COIN, VorlentUnits::SeparatorStyle::Never));
    for (int c = 0; c < 6; ++c) EXPECT_EQ(colour(pending, c), "#808080") << c;
    // An address without a label leaves the label part empty, which is why the text starts with a
    // space.
    EXPECT_EQ(cell(pending, TransactionTableModel::AddressColumn, Qt::DisplayRole).toString(), " (" + unl + ")");
    // section drops everything up to the first ". ", which takes off the date and the status and
    // leaves the part that depends on the missing label.
    EXPECT_EQ(cell(pending, 0, TransactionTableModel::SummaryTextRole).toString().section(". ", 1), "Received with (no label) " + unl + " " + vnt(2 * COIN, VorlentUnits::SeparatorStyle::Never));
    EXPECT_TRUE(icon_is(pending, TransactionTableModel::StatusColumn, ":/icons/transaction_0"));
    EXPECT_FALSE(cell(pending, 0, TransactionTableModel::ConfirmedRole).toBool());

    // Counted payment: red amount only; its foreign address unlabelled grey.
    EXPECT_EQ(colour(sent, TransactionTableModel::AmountColumn), "#ff0000");
    EXPECT_EQ(colour(sent, TransactionTableModel::AddressColumn), "#8c8c8c");
    EXPECT_EQ(colour(sent, TransactionTableModel::DateColumn), "none");
    EXPECT_EQ(cell(sent, TransactionTableModel::TypeColumn, Qt::DisplayRole).toString(), "Sent to");
    EXPECT_TRUE(icon_is(sent, TransactionTableModel::StatusColumn, ":/icons/transaction_confirmed"));
    EXPECT_TRUE(icon_is(sent, TransactionTableModel::AddressColumn, ":/icons/tx_output"));
    EXPECT_EQ(cell(sent, 0, TransactionTableModel::AmountTextRole).toString(), vnt(-(5 * COIN + COIN / 10), VorlentUnits::SeparatorStyle::Never));
    EXPECT_EQ(cell(sent, 0, Qt::ToolTipRole).toString().section('\n', 0, 0), "Confirmed (7 confirmations)");
    // An own unconfirmed payment the wallet trusts: no brackets, not grey.
    EXPECT_EQ(cell(unconf_sent, TransactionTableModel::AmountColumn, Qt::DisplayRole).toString(), vnt(-(1 * COIN + COIN / 100), VorlentUnits::SeparatorStyle::Always));
    // Red because the amount is negative. Without the wallet's trust this row would have been grey
    // like the pending receipt.
    EXPECT_EQ(colour(unconf_sent, TransactionTableModel::AmountColumn), "#ff0000");

    // Abandoned: (200, 100, 100) everywhere, the amount included.
    for (int c = 0; c < 6; ++c) EXPECT_EQ(colour(abandoned, c), QColor(200, 100, 100).name()) << c;
    EXPECT_EQ(cell(abandoned, 0, Qt::ToolTipRole).toString().section('\n', 0, 0), "Abandoned");
    EXPECT_TRUE(icon_is(abandoned, TransactionTableModel::StatusColumn, ":/icons/transaction_abandoned"));

    // Watch-only: its flag and eye, and the tool tip's suffix that the display text lacks.
    EXPECT_TRUE(cell(watched, 0, TransactionTableModel::WatchOnlyRole).toBool());
    EXPECT_TRUE(icon_is(watched, TransactionTableModel::WatchOnlyColumn, ":/icons/eye"));
    EXPECT_TRUE(cell(watched, 0, TransactionTableModel::WatchOnlyIconRole).isValid());
    // The edit role gives the flag as a number, so the column can be sorted though it shows only
    // an icon.
    EXPECT_EQ(cell(watched, TransactionTableModel::WatchOnlyColumn, Qt::EditRole).toInt(), 1);
    EXPECT_EQ(cell(watched, TransactionTableModel::AddressColumn, Qt::DisplayRole).toString(), " (" + Addr(f.watched) + ")");
    EXPECT_TRUE(cell(watched, 0, Qt::ToolTipRole).toString().endsWith(" (" + Addr(f.watched) + ") (watch-only)"));

    // Immature coinbase: brackets but not grey; the status and icon of its maturing.
    EXPECT_EQ(cell(mined, TransactionTableModel::AmountColumn, Qt::DisplayRole).toString(), "[" + vnt(50 * COIN, VorlentUnits::SeparatorStyle::Always) + "]");
    // Having brackets does not imply grey: the immature amount does not count yet either, but
    // keeps the default colour.
    EXPECT_EQ(colour(mined, TransactionTableModel::AmountColumn), "none");
    EXPECT_EQ(colour(mined, TransactionTableModel::AddressColumn), "#8c8c8c");
    EXPECT_EQ(cell(mined, 0, Qt::ToolTipRole).toString(), "Immature (10 confirmations, will be available after 101)\nMined");
    EXPECT_TRUE(icon_is(mined, TransactionTableModel::StatusColumn, ":/icons/transaction_1"));
    EXPECT_TRUE(icon_is(mined, TransactionTableModel::AddressColumn, ":/icons/tx_mined"));
    EXPECT_EQ(cell(mined, TransactionTableModel::TypeColumn, Qt::DisplayRole).toString(), "Mined");

    // Mixed, conflicted, time 0: "(n/a)", no date, the date key of twenty zeros.
    EXPECT_EQ(cell(mixed, TransactionTableModel::AddressColumn, Qt::DisplayRole).toString(), "(n/a)");
    EXPECT_EQ(cell(mixed, TransactionTableModel::DateColumn, Qt::DisplayRole).toString(), "");
    EXPECT_TRUE(cell(mixed, TransactionTableModel::DateColumn, Qt::EditRole).toString().startsWith("00000000000000000000-"));
    // The second line would hold type and address. This kind of row has neither, so only the line
    // break is left.
    EXPECT_EQ(cell(mixed, 0, Qt::ToolTipRole).toString(), "Conflicted\n");
    EXPECT_TRUE(icon_is(mixed, TransactionTableModel::StatusColumn, ":/icons/transaction_conflicted"));
    EXPECT_TRUE(icon_is(mixed, TransactionTableModel::AddressColumn, ":/icons/tx_inout"));
    EXPECT_EQ(cell(mixed, TransactionTableModel::TypeColumn, Qt::DisplayRole).toString(), "");

    // A label given later: the label alone, in the default colour; the tool tip keeps the address.
    f.model->wallet().setAddressBook(f.unlabelled, "Savings", std::nullopt);
    // The address book change reaches the table through a queued call, so the old text would still
    // show without this.
    QCoreApplication::processEvents();
    // The same cell now drops the address it would show for want of a label, while the edit role
    // below still gives both for sorting and searching.
    EXPECT_EQ(cell(mined, TransactionTableModel::AddressColumn, Qt::DisplayRole).toString(), "Savings");
    EXPECT_EQ(colour(mined, TransactionTableModel::AddressColumn), "none");
    EXPECT_EQ(cell(mined, TransactionTableModel::AddressColumn, Qt::EditRole).toString(), "Savings (" + unl + ")");

    // Headers.
    EXPECT_EQ(t.headerData(2, Qt::Horizontal, Qt::DisplayRole).toString(), "Date");
    EXPECT_EQ(t.headerData(4, Qt::Horizontal, Qt::DisplayRole).toString(), "Label");
    EXPECT_EQ(t.headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), "");
    EXPECT_EQ(t.headerData(0, Qt::Horizontal, Qt::ToolTipRole).toString(), "Transaction status. Hover over this field to show number of confirmations.");
    EXPECT_EQ(t.headerData(5, Qt::Horizontal, Qt::TextAlignmentRole).toInt(), 0x82);
    EXPECT_FALSE(t.headerData(0, Qt::Vertical, Qt::DisplayRole).isValid());
    EXPECT_EQ(t.columnCount(), 6);
    // Asked for the children of a cell, the model must answer 0: it is a flat table, and a view or
    // the model tester would otherwise descend into it.
    EXPECT_EQ(t.rowCount(t.index(0, 0)), 0);
    EXPECT_TRUE(f.TesterFailures().isEmpty()) << f.TesterFailures().join("\n").toStdString();
}

TEST(TransactionTableModel, DisplayUnitChangeRetitlesAndRedrawsTheAmounts)
{
    HistoryFixture f;
    // The odd 34,567 base units at the end make the digits move visibly when the unit changes; a
    // round amount would show less.
    f.Receive(f.labelled, 12 * COIN + 34'567, 100, 1);
    f.Open();
    auto& t = f.Table();
    EXPECT_EQ(t.headerData(5, Qt::Horizontal, Qt::DisplayRole).toString(), VorlentUnits::getAmountColumnTitle(VorlentUnits::Unit::VNT));
    QSignalSpy header(&t, &QAbstractItemModel::headerDataChanged);
    QSignalSpy changed(&t, &QAbstractItemModel::dataChanged);
    f.options->setDisplayUnit(QVariant::fromValue(VorlentUnits::Unit::mVNT));
    // One header signal for section 5 and one data range in the amount column: a change of unit
    // must not redraw the rest.
    ASSERT_EQ(header.count(), 1);
    EXPECT_EQ(header.last().at(1).toInt(), 5);
    EXPECT_EQ(header.last().at(2).toInt(), 5);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.last().at(0).toModelIndex().column(), TransactionTableModel::AmountColumn);
    EXPECT_EQ(t.headerData(5, Qt::Horizontal, Qt::DisplayRole).toString(), VorlentUnits::getAmountColumnTitle(VorlentUnits::Unit::mVNT));
    EXPECT_EQ(t.index(0, 5).data().toString(), VorlentUnits::format(VorlentUnits::Unit::mVNT, 12 * COIN + 34'567, false, VorlentUnits::SeparatorStyle::Always));
    EXPECT_EQ(t.index(0, 0).data(TransactionTableModel::AmountTextRole).toString(),
              VorlentUnits::format(VorlentUnits::Unit::mVNT, 12 * COIN + 34'567, false, VorlentUnits::SeparatorStyle::Never));
    // Back to the unit that the expected texts of the other tests are written in.
    f.options->setDisplayUnit(QVariant::fromValue(VorlentUnits::Unit::VNT));
    EXPECT_TRUE(f.TesterFailures().isEmpty()) << f.TesterFailures().join("\n").toStdString();
}

// A wallet record with an output value outside the money range (only a damaged file holds
// one) is skipped with a log line; the other rows load and the GUI goes on.
TEST(TransactionTableModel, ADamagedTransactionIsSkippedAndTheRestLoads)
{
    HistoryFixture f;
    f.Receive(f.labelled, 1 * COIN, 100, 1);
    // One base unit above MAX_MONEY is the smallest value outside the range.
    const auto bad = HistoryTx({HistoryOutside(2)}, {{HistoryPay(f.labelled), MAX_MONEY + 1}});
    f.state->Track(bad, 101);
    f.Receive(f.labelled, 3 * COIN, 102, 3);
    f.Open();
    EXPECT_EQ(f.Table().rowCount(), 2);
    // The line is matched by its start, with the txid and the colon; the reason that follows is
    // left open.
    const QString line = QString::fromStdString("Skipping wallet transaction " + bad->GetHash().ToString() + ": ");
    EXPECT_EQ(f.messages.Matching(line).size(), 1) << f.messages.All().join("\n").toStdString();

    // The same when it arrives later.
    const auto bad2 = HistoryTx({HistoryOutside(4)}, {{HistoryPay(f.labelled), COIN}, {HistoryPay(f.labelled), MAX_MONEY}});
    f.state->Track(bad2, 103);
    FromTxTableWalletThread([&] { f.state->transaction_changed.Fire(bad2->GetHash().ToUint256(), CT_NEW); });
    QCoreApplication::processEvents();
    EXPECT_EQ(f.Table().rowCount(), 2);
    EXPECT_EQ(f.messages.Matching(QString::fromStdString("Skipping wallet transaction " + bad2->GetHash().ToString())).size(), 1);
}

namespace {
//! Counts the amount-role reads the filter makes through it.
class TxTableRoleCounter : public QIdentityProxyModel
{
public:
    // Mutable because data() is const and has to count all the same.
    mutable int amount_reads{0};
    // Counts and passes the request on unchanged, so the filter sees the table's real values and
    // the test learns how often it asked for an amount.
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (role == TransactionTableModel::AmountRole) ++amount_reads;
        return QIdentityProxyModel::data(index, role);
    }
};
} // namespace

TEST(TransactionFilterProxy, FiltersByTypeWatchOnlyDateSearchAndAmount)
{
    // The six transactions are spread so that each filter splits them differently: times on both
    // edges of one day, one watched address, two payments, and one row each that is conflicted and
    // abandoned.
    HistoryFixture f;
    auto& s = *f.state;
    const QDateTime day = QDateTime(QDate(2024, 3, 6), QTime(0, 0));
    const int64_t t0 = day.toSecsSinceEpoch();
    const auto recv = f.Receive(f.labelled, 10 * COIN, t0, 1);                  // start of the day
    const auto late = f.Receive(f.unlabelled, 2 * COIN, t0 + 86'399, 2);        // last second of it
    const auto watch = f.Receive(f.watched, 7 * COIN, t0 + 86'400, 3);          // next day
    // 10 in, 5 paid and 4.9 back: the fee of 0.1 makes the row -5.1, the value the minimum amount
    // is tried on below.
    const auto sent = HistoryTx({COutPoint(recv->GetHash(), 0)}, {{HistoryPay(HistoryForeign(1)), 5 * COIN}, {HistoryPay(s.AddKey()), 49 * COIN / 10}});
    s.Track(sent, t0 - 1); // the day before; -5.1
    const auto conflicted = f.Receive(f.labelled, 6 * COIN, t0 + 10, 4);
    s.txs[conflicted->GetHash().ToUint256()].status = TxTableStatus(-2);
    const auto abandoned = HistoryTx({COutPoint(late->GetHash(), 0)}, {{HistoryPay(HistoryForeign(2)), 1 * COIN}});
    s.Track(abandoned, t0 + 20).status.is_abandoned = true;
    s.txs[abandoned->GetHash().ToUint256()].status.is_trusted = false;
    f.Open();

    // Sits between table and filter, so every value the filter reads passes through it.
    TxTableRoleCounter counter;
    counter.setSourceModel(&f.Table());
    TransactionFilterProxy proxy;
    proxy.setSourceModel(&counter);
    // Collects the visible txids in a set, so these checks depend on which rows pass and not on
    // their order.
    auto shown = [&] {
        std::set<std::string> ids;
        for (int r = 0; r < proxy.rowCount(); ++r) ids.insert(proxy.index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
        return ids;
    };
    auto ids = [](std::initializer_list<CTransactionRef> txs) {
        std::set<std::string> out;
        for (const auto& tx : txs) out.insert(tx->GetHash().ToString());
        return out;
    };
    const auto all = ids({recv, late, watch, sent, conflicted, abandoned});
    EXPECT_EQ(shown(), all) << "the initial values show every row";

    proxy.setShowInactive(false);
    EXPECT_EQ(shown(), ids({recv, late, watch, sent, abandoned})) << "conflicted hidden, abandoned kept";
    proxy.setShowInactive(true);

    // With no type bit set no row can match; an empty mask does not mean "all".
    proxy.setTypeFilter(0);
    EXPECT_EQ(proxy.rowCount(), 0);
    proxy.setTypeFilter(TransactionFilterProxy::typeBit(TransactionRecord::SentToAddress) | TransactionFilterProxy::typeBit(TransactionRecord::SentToOther));
    EXPECT_EQ(shown(), ids({sent, abandoned}));
    proxy.setTypeFilter(TransactionFilterProxy::AllTypes);

    proxy.setWatchOnlyFilter(TransactionFilterProxy::OnlyWatchOnly);
    EXPECT_EQ(shown(), ids({watch}));
    proxy.setWatchOnlyFilter(TransactionFilterProxy::HideWatchOnly);
    EXPECT_EQ(shown().count(watch->GetHash().ToString()), 0u);
    EXPECT_EQ(shown().size(), 5u);
    proxy.setWatchOnlyFilter(TransactionFilterProxy::ShowAll);

    // Both bounds inclusive: the day from its first to its last second.
    proxy.setDateRange(day, day.addSecs(86'399));
    EXPECT_EQ(shown(), ids({recv, late, conflicted, abandoned}));
    // A missing bound leaves that side open, so only the upper limit of the day before applies
    // here.
    proxy.setDateRange(std::nullopt, day.addSecs(-1));
    EXPECT_EQ(shown(), ids({sent}));
    proxy.setDateRange(day.addDays(1), std::nullopt);
    EXPECT_EQ(shown(), ids({watch}));
    proxy.setDateRange(std::nullopt, std::nullopt);

    // Search over address, label and txid, letter case aside.
    proxy.setSearchString("salary");
    EXPECT_EQ(shown(), ids({recv, conflicted}));
    // A piece from the middle of the address is enough: the search is for a part of the text, not
    // for its start.
    proxy.setSearchString(Addr(HistoryForeign(2)).mid(3, 12));
    EXPECT_EQ(shown(), ids({abandoned}));
    proxy.setSearchString(QString::fromStdString(watch->GetHash().ToString().substr(10, 20)).toUpper());
    EXPECT_EQ(shown(), ids({watch}));
    // The spies are set while the filter already holds this text. Setting it again must then
    // neither relayout nor remove rows.
    QSignalSpy layout(&proxy, &QAbstractItemModel::layoutChanged);
    QSignalSpy removed(&proxy, &QAbstractItemModel::rowsRemoved);
    proxy.setSearchString(QString::fromStdString(watch->GetHash().ToString().substr(10, 20)).toUpper());
    EXPECT_EQ(layout.count() + removed.count(), 0) << "the same text does not filter again";
    proxy.setSearchString("");

    // Minimum amount on the absolute value; the amount read only for rows that passed the rest.
    proxy.setMinAmount(51 * COIN / 10);
    EXPECT_EQ(shown(), ids({recv, watch, sent, conflicted}));
    proxy.setMinAmount(52 * COIN / 10);
    EXPECT_EQ(shown(), ids({recv, watch, conflicted}));
    proxy.setTypeFilter(TransactionFilterProxy::typeBit(TransactionRecord::ReceivedWithAddress));
    proxy.setWatchOnlyFilter(TransactionFilterProxy::HideWatchOnly);
    // Reset here because every earlier filter change has read amounts too; only the next search is
    // to be counted.
    counter.amount_reads = 0;
    proxy.setSearchString("Salary"); // recv and conflicted pass everything before the amount
    // The payments fail on type, the watched receipt on the watch-only filter and the unlabelled
    // receipt on the search. Two rows are left, with one amount read each.
    EXPECT_EQ(counter.amount_reads, 2);
    EXPECT_EQ(shown(), ids({recv, conflicted}));
    EXPECT_TRUE(f.TesterFailures().isEmpty()) << f.TesterFailures().join("\n").toStdString();
}

// The overview's list is as wide as the table's address column asks and as high as a list
// view; once shown it may grow wider but not shrink below that.
TEST(TransactionOverviewWidget, SizesItselfFromTheAddressColumn)
{
    HistoryFixture f;
    f.Receive(f.labelled, COIN, 100, 1);
    f.Receive(f.unlabelled, COIN, 101, 2);
    f.Open();
    TransactionOverviewWidget list;
    // An ordinary list view over the same model supplies the height that the overview list has to
    // agree with.
    QListView plain;
    list.setModel(&f.Table());
    plain.setModel(&f.Table());
    // The width is worked out from this column, so it has to be chosen before the size hint is
    // compared.
    list.setModelColumn(TransactionTableModel::AddressColumn);
    EXPECT_EQ(list.sizeHint().width(), list.sizeHintForColumn(TransactionTableModel::AddressColumn));
    EXPECT_GT(list.sizeHint().width(), 0);
    EXPECT_EQ(list.sizeHint().height(), plain.sizeHint().height());
    // Set to something else beforehand, so the checks after show() prove that showing the list
    // changes the horizontal policy and leaves the vertical one alone.
    list.setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    list.show();
    EXPECT_EQ(list.sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
    EXPECT_EQ(list.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
}
