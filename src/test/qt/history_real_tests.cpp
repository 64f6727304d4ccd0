// The transaction history over a real descriptor wallet of an in-process regtest node: blocks
// mined to it, coins received, sent, paid to itself, a coinbase orphaned by a reorganisation
// through the node's own invalidateblock, a payment reorganised out for a double spend, a send
// kept out of the pool and abandoned from the history page. Each row is checked against what the test works out from the transaction's
// bytes as the wallet stores them, not against the model's own fields.

#include <qt/transactiontablemodel.h>

#include <consensus/consensus.h>
#include <core_io.h>
#include <key_io.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/transactionview.h>
#include <test/qt/util/history_fixture.h>
#include <test/qt/util/real_pages.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <univalue/univalue.h>

#include <QAbstractItemModelTester>
#include <QAction>
#include <QMenu>
#include <QSettings>
#include <QTableView>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace qt_test;

namespace {
//! One history row as (txid, type, address, amount).
using RealHistoryRow = std::tuple<std::string, int, std::string, CAmount>;

//! Every row of the table as the views read it.
std::multiset<RealHistoryRow> RealHistoryRows(TransactionTableModel& table)
{
    std::multiset<RealHistoryRow> rows;
    for (int r = 0; r < table.rowCount({}); ++r) {
        const QModelIndex i{table.index(r, 0)};
        rows.insert({i.data(TransactionTableModel::TxIdRole).toString().toStdString(), i.data(TransactionTableModel::RecordTypeRole).toInt(),
                     i.data(TransactionTableModel::AddressRole).toString().toStdString(), i.data(TransactionTableModel::AmountRole).toLongLong()});
    }
    return rows;
}

//! The status code of the first row of the transaction (-1 without one).
int RealHistoryStatus(TransactionTableModel& table, const uint256& txid)
{
    for (int r = 0; r < table.rowCount({}); ++r) {
        const QModelIndex i{table.index(r, 0)};
        if (i.data(TransactionTableModel::TxIdRole).toString().toStdString() == txid.GetHex()) {
            return i.data(TransactionTableModel::StatusCodeRole).toInt();
        }
    }
    return -1;
}

/**
 * The rows a wallet transaction gives, worked out from its bytes: the test knows which
 * addresses are the wallet's (own) and which are foreign; an output to neither is change. A
 * coinbase paying an own address is one mined row per output; a transaction spending the
 * wallet's coins is a send row per non-change output (the fee, inputs less outputs, on the
 * first), and a receive row for each own output beside; a foreign transaction gives a
 * receive row per own output.
 */
struct RealHistoryLedger {
    std::set<std::string> own, foreign;
    std::map<uint256, CTransactionRef> txs;

    CAmount ValueOf(const COutPoint& out) const
    {
        const auto it = txs.find(out.hash.ToUint256());
        return it == txs.end() ? -1 : it->second->vout[out.n].nValue;
    }
    bool SpendsOwn(const CTransaction& tx) const
    {
        for (const CTxIn& in : tx.vin) {
            const auto it = txs.find(in.prevout.hash.ToUint256());
            if (it == txs.end()) continue;
            CTxDestination d;
            if (ExtractDestination(it->second->vout[in.prevout.n].scriptPubKey, d) && own.count(EncodeDestination(d))) return true;
        }
        return false;
    }
    std::multiset<RealHistoryRow> Rows(const CTransaction& tx) const
    {
        std::multiset<RealHistoryRow> rows;
        const std::string id{tx.GetHash().GetHex()};
        const bool from_me{!tx.IsCoinBase() && SpendsOwn(tx)};
        CAmount fee{0};
        if (from_me) {
            for (const CTxIn& in : tx.vin) fee += ValueOf(in.prevout);
            fee -= tx.GetValueOut();
        }
        for (const CTxOut& out : tx.vout) {
            CTxDestination d;
            if (!ExtractDestination(out.scriptPubKey, d)) continue;
            const std::string address{EncodeDestination(d)};
            const bool mine{own.count(address) > 0};
            if (from_me && (mine || foreign.count(address))) {
                rows.insert({id, TransactionRecord::SentToAddress, address, -(out.nValue + fee)});
                fee = 0;
            }
            if (mine) {
                const int type{tx.IsCoinBase() ? TransactionRecord::Mined : TransactionRecord::ReceivedWithAddress};
                rows.insert({id, type, address, out.nValue});
            }
        }
        return rows;
    }
    std::multiset<RealHistoryRow> AllRows() const
    {
        std::multiset<RealHistoryRow> rows;
        for (const auto& [id, tx] : txs) {
            for (const RealHistoryRow& r : Rows(*tx)) rows.insert(r);
        }
        return rows;
    }
};

//! The wallet's stored bytes of a transaction, decoded here.
CTransactionRef RealHistoryStored(WalletModel& model, const uint256& txid)
{
    const interfaces::WalletTx wtx{model.wallet().getWalletTx(txid)};
    EXPECT_TRUE(wtx.transaction) << txid.GetHex();
    if (!wtx.transaction) return nullptr;
    DataStream bytes;
    bytes << SER_WITH_WITNESS(*wtx.transaction);
    CMutableTransaction decoded;
    bytes >> SER_WITH_WITNESS(decoded);
    return MakeTransactionRef(std::move(decoded));
}

std::string RealHistoryAddress(walletrpc_test::WalletRpcNode& node, const std::string& wallet, const std::string& label = "")
{
    return node.CallWallet(wallet, "getnewaddress", walletrpc_test::JsonArgs(label, "bech32")).get_str();
}

uint256 RealHistoryTxid(const UniValue& value)
{
    uint256 id;
    id.SetHexDeprecated(value.get_str());
    return id;
}

//! The transaction id of a row of the table.
uint256 RealHistoryIdOf(TransactionTableModel& table, int row)
{
    uint256 id;
    id.SetHexDeprecated(table.index(row, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
    return id;
}
/** The wallet "h" whose history is shown, beside a "miner" wallet, on a node whose own
 *  commands are in the table. */
struct RealHistoryWallets {
    RealWallets real{{.args = {{"-fallbackfee", "0.0002"}}}};
    walletrpc_test::WalletRpcNode& node{real.rpc()};
    WalletModel* model{nullptr};
    RealHistoryWallets()
    {
        RealPagesNodeCommands();
        model = real.Create("h");
        EXPECT_TRUE(real.Create("miner"));
    }
};
} // namespace

TEST(HistoryRealWallet, RowsAndStatusFollowTheChainAndTheTransactionBytes)
{
    RealHistoryWallets w;
    ASSERT_TRUE(w.model);
    walletrpc_test::WalletRpcNode& node{w.node};
    WalletModel* model{w.model};
    TransactionTableModel& table{*model->getTransactionTableModel()};
    QAbstractItemModelTester tester{&table, QAbstractItemModelTester::FailureReportingMode::Warning};
    RealHistoryLedger ledger;
    auto track = [&](const uint256& txid) {
        const CTransactionRef tx{RealHistoryStored(*model, txid)};
        if (tx) ledger.txs[txid] = tx;
        return tx;
    };
    auto settle = [&] {
        node.SyncEvents();
        QCoreApplication::processEvents();
        model->pollBalanceChanged();
    };

    // A coinbase of the wallet: immature, with the blocks left until it matures.
    const CTxDestination mined{node.MineTo("h", 1)};
    ledger.own.insert(EncodeDestination(mined));
    settle();
    ASSERT_EQ(table.rowCount({}), 1);
    const uint256 coinbase{RealHistoryIdOf(table, 0)};
    ASSERT_TRUE(track(coinbase));
    EXPECT_TRUE(ledger.txs[coinbase]->IsCoinBase());
    EXPECT_EQ(RealHistoryStatus(table, coinbase), TransactionRecord::Immature);
    EXPECT_TRUE(table.index(0, 0).data(Qt::ToolTipRole).toString().startsWith(
        QString("Immature (1 confirmations, will be available after %1)").arg(COINBASE_MATURITY + 1)))
        << table.index(0, 0).data(Qt::ToolTipRole).toString().toStdString();

    // The miner's coins mature; it pays a labelled and an unlabelled address of the wallet.
    node.MineTo("miner", 101);
    settle();
    EXPECT_EQ(RealHistoryStatus(table, coinbase), TransactionRecord::Confirmed);
    const std::string salary{RealHistoryAddress(node, "h", "Salary")};
    const std::string plain{RealHistoryAddress(node, "h")};
    ledger.own.insert({salary, plain});
    const uint256 paid_salary{RealHistoryTxid(node.CallWallet("miner", "sendtoaddress", walletrpc_test::JsonArgs(salary, "10")))};
    const uint256 paid_plain{RealHistoryTxid(node.CallWallet("miner", "sendtoaddress", walletrpc_test::JsonArgs(plain, "2")))};
    settle();
    // In the pool, not in a block: unconfirmed.
    ASSERT_TRUE(RunUntil([&] { return table.rowCount({}) == 3; }));
    track(paid_salary);
    track(paid_plain);
    EXPECT_EQ(RealHistoryStatus(table, paid_salary), TransactionRecord::Unconfirmed);
    RealPagesMinePool(node);
    settle();

    // The wallet pays a foreign address (with change) and itself.
    CKey key;
    key.MakeNewKey(true);
    const std::string outside{EncodeDestination(WitnessV0KeyHash(key.GetPubKey()))};
    ledger.foreign.insert(outside);
    const std::string self{RealHistoryAddress(node, "h", "Savings")};
    ledger.own.insert(self);
    const uint256 sent{RealHistoryTxid(node.CallWallet("h", "sendtoaddress", walletrpc_test::JsonArgs(outside, "3")))};
    const uint256 to_self{RealHistoryTxid(node.CallWallet("h", "sendtoaddress", walletrpc_test::JsonArgs(self, "1")))};
    settle();
    ASSERT_TRUE(RunUntil([&] { return table.rowCount({}) == 6; }));
    track(sent);
    track(to_self);
    RealPagesMinePool(node);
    settle();

    // Every row against the bytes, labels from the wallet's book.
    EXPECT_EQ(RealHistoryRows(table), ledger.AllRows());
    for (int r = 0; r < table.rowCount({}); ++r) {
        const QModelIndex i{table.index(r, 0)};
        const std::string address{i.data(TransactionTableModel::AddressRole).toString().toStdString()};
        const QString label{i.data(TransactionTableModel::LabelRole).toString()};
        EXPECT_EQ(label, address == salary ? "Salary" : address == self ? "Savings" : "") << address;
    }

    // Confirming for five blocks, confirmed from the sixth.
    for (int depth = 1; depth <= 6; ++depth) {
        SCOPED_TRACE(depth);
        EXPECT_EQ(RealHistoryStatus(table, sent), depth < 6 ? TransactionRecord::Confirming : TransactionRecord::Confirmed);
        node.MineTo("miner", 1);
        settle();
    }

    // A new coinbase of the wallet, then its block reorganised away: the row says it was not
    // accepted; the block considered again, immature once more.
    ledger.own.insert(EncodeDestination(node.MineTo("h", 1)));
    settle();
    uint256 orphan;
    for (int r = 0; r < table.rowCount({}); ++r) {
        const uint256 id{RealHistoryIdOf(table, r)};
        if (!ledger.txs.count(id)) orphan = id;
    }
    ASSERT_FALSE(orphan.IsNull());
    track(orphan);
    EXPECT_EQ(RealHistoryStatus(table, orphan), TransactionRecord::Immature);
    const std::string tip{node.Tip()->GetBlockHash().GetHex()};
    node.Call("invalidateblock", walletrpc_test::JsonArgs(tip));
    node.SyncEvents();
    node.GetWallet("h")->BlockUntilSyncedToCurrentChain();
    settle();
    EXPECT_EQ(RealHistoryStatus(table, orphan), TransactionRecord::NotAccepted);
    node.Call("reconsiderblock", walletrpc_test::JsonArgs(tip));
    node.SyncEvents();
    node.GetWallet("h")->BlockUntilSyncedToCurrentChain();
    settle();
    EXPECT_EQ(RealHistoryStatus(table, orphan), TransactionRecord::Immature);
    EXPECT_EQ(RealHistoryRows(table), ledger.AllRows());
}

TEST(HistoryRealWallet, ASendKeptOutOfThePoolIsAbandonedFromThePage)
{
    RealWallets real{{.args = {{"-walletbroadcast", "0"}, {"-fallbackfee", "0.0002"}}}};
    walletrpc_test::WalletRpcNode& node{real.rpc()};
    WalletModel* model{real.Create("h")};
    ASSERT_TRUE(model);
    node.MineTo("h", 101);
    model->pollBalanceChanged();
    const CAmount before{model->wallet().getBalances().trusted};
    CKey key;
    key.MakeNewKey(true);
    const std::string outside{EncodeDestination(WitnessV0KeyHash(key.GetPubKey()))};
    const uint256 pending{RealHistoryTxid(node.CallWallet("h", "sendtoaddress", walletrpc_test::JsonArgs(outside, "4")))};
    node.SyncEvents();
    EXPECT_EQ(node.Pool().size(), 0u); // never broadcast
    model->pollBalanceChanged();
    EXPECT_LT(model->wallet().getBalances().trusted, before);

    QSettings().remove("TransactionViewHeaderState");
    TransactionView view(nullptr);
    view.setModel(model);
    view.show();
    QCoreApplication::processEvents();
    auto* table = view.findChild<QTableView*>("transactionView");
    auto* menu = view.findChild<QMenu*>("contextMenu");
    ASSERT_TRUE(table && menu);
    auto action = [&](const QString& text) -> QAction* {
        for (QAction* a : menu->actions()) {
            if (a->text() == text) return a;
        }
        return nullptr;
    };
    auto select = [&](const uint256& txid) {
        for (int r = 0; r < table->model()->rowCount(); ++r) {
            if (table->model()->index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() == txid.GetHex()) {
                table->clearSelection();
                table->selectRow(r);
                Q_EMIT table->customContextMenuRequested(table->visualRect(table->model()->index(r, 2)).center());
                menu->hide();
                return r;
            }
        }
        ADD_FAILURE() << "no row of " << txid.GetHex();
        return -1;
    };

    // A confirmed coinbase cannot be abandoned; the pool-less send can.
    const int pending_row{select(pending)};
    ASSERT_GE(pending_row, 0);
    EXPECT_EQ(table->model()->index(pending_row, 0).data(TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Unconfirmed);
    ASSERT_TRUE(action("A&bandon transaction"));
    EXPECT_TRUE(action("A&bandon transaction")->isEnabled());
    action("A&bandon transaction")->trigger();
    QCoreApplication::processEvents();

    // Abandoned in the wallet (as gettransaction reports it), so marked, its coins back.
    const UniValue got{node.CallWallet("h", "gettransaction", walletrpc_test::JsonArgs(pending.GetHex()))};
    EXPECT_TRUE(got["details"][0]["abandoned"].get_bool()) << got.write();
    const int row{select(pending)};
    EXPECT_EQ(table->model()->index(row, 0).data(TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Abandoned);
    EXPECT_FALSE(action("A&bandon transaction")->isEnabled());
    model->pollBalanceChanged();
    EXPECT_EQ(model->wallet().getBalances().trusted, before);
    EXPECT_EQ(model->getCachedBalance().trusted, before);
}

TEST(HistoryRealWallet, AFeeBumpFromThePageShowsTheReplacementAndThenTheConflict)
{
    RealWallets real{{.args = {{"-fallbackfee", "0.0002"}}}};
    walletrpc_test::WalletRpcNode& node{real.rpc()};
    WalletModel* model{real.Create("h")};
    ASSERT_TRUE(model);
    node.MineTo("h", 101);
    QCoreApplication::processEvents();
    CKey key;
    key.MakeNewKey(true);
    const std::string outside{EncodeDestination(WitnessV0KeyHash(key.GetPubKey()))};
    const uint256 original{RealHistoryTxid(
        node.CallWallet("h", "sendtoaddress", walletrpc_test::JsonArgs(outside, "6", "", "", false, /*replaceable=*/true)))};
    node.SyncEvents();
    QCoreApplication::processEvents();

    // Qt's model tester on the history table; its reports are recorded, not shown.
    QtMessages messages;
    QAbstractItemModelTester tester{model->getTransactionTableModel(), QAbstractItemModelTester::FailureReportingMode::Warning};
    QSettings().remove("TransactionViewHeaderState");
    TransactionView view(nullptr);
    view.setModel(model);
    view.show();
    auto* table = view.findChild<QTableView*>("transactionView");
    auto* bump = view.findChild<QAction*>("bumpFeeAction");
    ASSERT_TRUE(table && bump);
    EXPECT_EQ(bump->text(), "Increase transaction &fee");
    auto row_of = [&](const uint256& txid) {
        for (int r = 0; r < table->model()->rowCount(); ++r) {
            if (table->model()->index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() == txid.GetHex()) return r;
        }
        return -1;
    };
    auto menu_over = [&](int r) {
        table->clearSelection();
        table->selectRow(r);
        Q_EMIT table->customContextMenuRequested(table->visualRect(table->model()->index(r, 2)).center());
        view.findChild<QMenu*>("contextMenu")->hide();
    };
    auto answer = [](QMessageBox::StandardButton button) {
        OnNextModalOf<SendConfirmationDialog>([button](SendConfirmationDialog* d) {
            for (int i = 0; i < SEND_CONFIRMATION_DELAY; ++i) QMetaObject::invokeMethod(d, "countDown");
            d->button(button)->click();
        });
    };
    // Only a transaction the wallet can bump offers it: a mined coinbase does not.
    int mined{-1};
    for (int r = 0; r < table->model()->rowCount() && mined < 0; ++r) {
        if (table->model()->index(r, 0).data(TransactionTableModel::RecordTypeRole).toInt() == TransactionRecord::Mined) mined = r;
    }
    ASSERT_GE(mined, 0);
    menu_over(mined);
    EXPECT_FALSE(bump->isEnabled());
    const int row{row_of(original)};
    ASSERT_GE(row, 0);
    menu_over(row);
    ASSERT_TRUE(bump->isEnabled());
    std::vector<uint256> bumps;
    QObject::connect(&view, &TransactionView::bumpedFee, [&](const uint256& id) { bumps.push_back(id); });

    // Declined: nothing replaced, the selection kept.
    answer(QMessageBox::Cancel);
    bump->trigger();
    EXPECT_TRUE(bumps.empty());
    EXPECT_TRUE(node.Pool().exists(GenTxid::Txid(original)));
    ASSERT_EQ(table->selectionModel()->selectedRows().size(), 1) << "a declined bump keeps the selection";

    const int rows{table->model()->rowCount()};
    answer(QMessageBox::Yes);
    bump->trigger();
    ASSERT_EQ(bumps.size(), 1u);
    const std::optional<uint256> bumped{bumps[0]};
    // The replacement has a row of its own, and it is the one selected.
    EXPECT_EQ(table->model()->rowCount(), rows + 1);
    const auto selected = table->selectionModel()->selectedRows();
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].data(TransactionTableModel::TxIdRole).toString().toStdString(), bumped->GetHex());

    // The replacement is the pool's and has its row; the original is gone from the pool.
    EXPECT_TRUE(node.Pool().exists(GenTxid::Txid(*bumped)));
    EXPECT_FALSE(node.Pool().exists(GenTxid::Txid(original)));
    QCoreApplication::processEvents();
    ASSERT_GE(row_of(*bumped), 0);
    const CTransactionRef replacement{RealHistoryStored(*model, *bumped)};
    ASSERT_TRUE(replacement);
    const CScript payee_script{GetScriptForDestination(DecodeDestination(outside))};
    const auto pays = [&](const CTransaction& tx) {
        for (const CTxOut& out : tx.vout) {
            if (out.scriptPubKey == payee_script) return out.nValue;
        }
        return CAmount{-1};
    };
    EXPECT_EQ(pays(*replacement), 6 * COIN);

    // Once the replacement confirms, the original reads as conflicted.
    RealPagesMinePool(node);
    QCoreApplication::processEvents();
    model->pollBalanceChanged();
    const QModelIndex first{table->model()->index(row_of(original), 0)};
    EXPECT_EQ(first.data(TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Conflicted);
    const QModelIndex second{table->model()->index(row_of(*bumped), 0)};
    EXPECT_EQ(second.data(TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Confirming);
    EXPECT_TRUE(App().non_fatal.isEmpty());
    EXPECT_TRUE(messages.Matching("FAIL!").isEmpty()) << messages.Matching("FAIL!").join("\n").toStdString();
}

TEST(HistoryRealWallet, ATransactionOfOwnAndForeignInputsIsOneNetRow)
{
    RealWallets real{{.args = {{"-fallbackfee", "0.0002"}}}};
    RealPagesNodeCommands();
    walletrpc_test::WalletRpcNode& node{real.rpc()};
    WalletModel* model{real.Create("h")};
    WalletModel* other{real.Create("other")};
    ASSERT_TRUE(model && other);
    node.MineTo("h", 1);
    node.MineTo("other", 101);
    QCoreApplication::processEvents();
    // One mature coin of each wallet, joined in one transaction paying a stranger; each
    // wallet signs its own input.
    auto mature_coin = [](WalletModel& m) {
        for (const auto& [dest, coins] : m.wallet().listCoins()) {
            for (const auto& [outpoint, coin] : coins) {
                if (coin.depth > 100) return std::pair{outpoint, coin.output.nValue};
            }
        }
        ADD_FAILURE() << "no mature coin";
        return std::pair{COutPoint{}, CAmount{0}};
    };
    const auto [mine, mine_value] = mature_coin(*model);
    const auto [theirs, their_value] = mature_coin(*other);
    CKey key;
    key.MakeNewKey(true);
    const std::string outside{EncodeDestination(WitnessV0KeyHash(key.GetPubKey()))};
    UniValue inputs{UniValue::VType::Array};
    for (const COutPoint& out : {mine, theirs}) {
        UniValue in{UniValue::VType::Object};
        in.pushKV("txid", out.hash.GetHex());
        in.pushKV("vout", int(out.n));
        inputs.push_back(in);
    }
    UniValue outputs{UniValue::VType::Object};
    const CAmount paid{mine_value + their_value - 10'000};
    outputs.pushKV(outside, ValueFromAmount(paid));
    std::string hex{node.Call("createrawtransaction", walletrpc_test::JsonArgs(inputs, outputs)).get_str()};
    hex = node.CallWallet("h", "signrawtransactionwithwallet", walletrpc_test::JsonArgs(hex))["hex"].get_str();
    const UniValue signed_both{node.CallWallet("other", "signrawtransactionwithwallet", walletrpc_test::JsonArgs(hex))};
    ASSERT_TRUE(signed_both["complete"].get_bool()) << signed_both.write();
    const uint256 joint{RealHistoryTxid(node.Call("sendrawtransaction", walletrpc_test::JsonArgs(signed_both["hex"].get_str())))};
    node.SyncEvents();
    QCoreApplication::processEvents();

    // The wallet cannot say whose outputs are whose: one row of its net, no address.
    TransactionTableModel& table{*model->getTransactionTableModel()};
    ASSERT_TRUE(RunUntil([&] { return table.rowCount({}) == 2; }));
    const CTransactionRef stored{RealHistoryStored(*model, joint)};
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->vin.size(), 2u);
    int rows_of_joint{0};
    for (int r = 0; r < table.rowCount({}); ++r) {
        if (RealHistoryIdOf(table, r) != joint) continue;
        ++rows_of_joint;
        const QModelIndex i{table.index(r, 0)};
        EXPECT_EQ(i.data(TransactionTableModel::RecordTypeRole).toInt(), TransactionRecord::Other);
        EXPECT_EQ(i.data(TransactionTableModel::AmountRole).toLongLong(), -mine_value); // credit 0 less the own input
        EXPECT_EQ(i.data(TransactionTableModel::AddressRole).toString(), "");
    }
    EXPECT_EQ(rows_of_joint, 1);
}

TEST(HistoryRealWallet, APaymentReorganisedOutForADoubleSpendIsConflicted)
{
    RealHistoryWallets w;
    ASSERT_TRUE(w.model);
    walletrpc_test::WalletRpcNode& node{w.node};
    WalletModel* model{w.model};
    node.MineTo("miner", 101);
    QCoreApplication::processEvents();
    TransactionTableModel& table{*model->getTransactionTableModel()};

    // The miner pays the wallet; the payment is mined.
    const std::string to{RealHistoryAddress(node, "h", "from the miner")};
    const uint256 paid{RealHistoryTxid(node.CallWallet("miner", "sendtoaddress", walletrpc_test::JsonArgs(to, "5")))};
    RealPagesMinePool(node);
    QCoreApplication::processEvents();
    ASSERT_TRUE(RunUntil([&] { return table.rowCount({}) == 1; }));
    EXPECT_EQ(RealHistoryStatus(table, paid), TransactionRecord::Confirming);

    // Its block is taken away and a block of the miner's double spend of the same inputs, to
    // itself, takes its place.
    const CTransactionRef payment{RealHistoryStored(*model, paid)};
    ASSERT_TRUE(payment);
    UniValue inputs{UniValue::VType::Array};
    UniValue spent_outputs{UniValue::VType::Array}; // the coins are spent on this chain: named to the signer
    CAmount spent{0};
    for (const CTxIn& in : payment->vin) {
        UniValue input{UniValue::VType::Object};
        input.pushKV("txid", in.prevout.hash.GetHex());
        input.pushKV("vout", int(in.prevout.n));
        inputs.push_back(input);
        const UniValue prev{node.CallWallet("miner", "gettransaction", walletrpc_test::JsonArgs(in.prevout.hash.GetHex()))};
        CMutableTransaction prev_tx;
        ASSERT_TRUE(DecodeHexTx(prev_tx, prev["hex"].get_str()));
        const CTxOut& coin{prev_tx.vout[in.prevout.n]};
        spent += coin.nValue;
        UniValue spent_output{input};
        spent_output.pushKV("scriptPubKey", HexStr(coin.scriptPubKey));
        spent_output.pushKV("amount", ValueFromAmount(coin.nValue));
        spent_outputs.push_back(spent_output);
    }
    UniValue outputs{UniValue::VType::Object};
    outputs.pushKV(node.CallWallet("miner", "getnewaddress").get_str(), ValueFromAmount(spent - 20'000));
    const std::string raw{node.Call("createrawtransaction", walletrpc_test::JsonArgs(inputs, outputs)).get_str()};
    const UniValue signed_tx{node.CallWallet("miner", "signrawtransactionwithwallet", walletrpc_test::JsonArgs(raw, spent_outputs))};
    ASSERT_TRUE(signed_tx["complete"].get_bool()) << signed_tx.write();
    node.Call("invalidateblock", walletrpc_test::JsonArgs(node.Tip()->GetBlockHash().GetHex()));
    node.SyncEvents();
    // The block maker builds on the tip the reorganisation left.
    node.m_builder.BuildOn(node.Tip()->GetBlockHash());
    CMutableTransaction double_spend;
    ASSERT_TRUE(DecodeHexTx(double_spend, signed_tx["hex"].get_str()));
    test_chain::BlockOptions opts;
    opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), node.Tip()->GetBlockTime() + 1));
    node.MineAndSubmit({MakeTransactionRef(std::move(double_spend))}, opts);
    node.SyncEvents();
    node.GetWallet("h")->BlockUntilSyncedToCurrentChain();
    QCoreApplication::processEvents();
    model->pollBalanceChanged();

    // The row stays, conflicted, with nothing of it counted.
    EXPECT_FALSE(node.Pool().exists(GenTxid::Txid(paid)));
    EXPECT_EQ(RealHistoryStatus(table, paid), TransactionRecord::Conflicted);
    EXPECT_EQ(node.CallWallet("h", "gettransaction", walletrpc_test::JsonArgs(paid.GetHex()))["confirmations"].getInt<int>(), -1);
    EXPECT_EQ(model->wallet().getBalances().trusted, 0);
}
