// The GUI's wallet calls with their k-th write failing, for every k (sampled in CI), each case in
// a child process over the sweep fixture's wallets: the GUI process lives, a refused call says
// so with its failure status and a text naming the wallet and the cause, the address book shows
// what the wallet holds, and what the wallet shows through its interface equals its reload's.

#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/receivecoinsdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <qt/walletmodeltransaction.h>

#include <interfaces/wallet.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <streams.h>
#include <support/allocators/secure.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/wallet/util/bdb_full_volume.h>
#include <test/wallet/util/write_fault.h>
#include <test/walletrpc/write_fault_sweep.h>
#include <txmempool.h>
#include <wallet/coincontrol.h>

#include <QAbstractItemDelegate>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace qt_test;
using wallet_test::FaultKind;
using wallet_test::WriteFault;
using walletrpc_test::ChildResult;
using walletrpc_test::RunInChild;
using walletrpc_test::SweepFixture;
using walletrpc_test::SweepNode;

namespace {


const SecureString FAULT_PASS{"sweep pass"};
const SecureString FAULT_NEW_PASS{"sweep new pass"};

//! The GUI over a case's node: the fixture's wallet of the name opened through the loader.
struct FaultCase {
    RealWallets real;
    std::string wallet;
    WalletModel* model{nullptr};
    //! What the preparation hands the call.
    std::string data;
    uint256 txid;

    FaultCase(const SweepFixture& fixture, const std::string& name)
        : real{std::make_unique<SweepNode>(fixture, ""), walletrpc_test::SweepArgs()}, wallet{name}
    {
        model = real.Open(name);
    }
    SweepNode& node() { return static_cast<SweepNode&>(real.rpc()); }
    interfaces::Wallet& w() { return model->wallet(); }
    AddressTableModel& book() { return *model->getAddressTableModel(); }
    //! The row of the address in the model's address book; -1 when none.
    int Row(const std::string& address) { return book().lookupAddress(QString::fromStdString(address)); }
    //! The wallet closed as the GUI closes it and opened again; `closed` runs between.
    bool Reload(const std::function<void()>& closed = {})
    {
        if (!real.Close(model)) return false;
        model = nullptr;
        if (closed) closed();
        model = real.Open(wallet);
        return model != nullptr;
    }
    wallet::CWallet& Held() { return *node().GetWallet(wallet); }
};

//! What a call answered: refused or not, the text it gave (empty where it gives none).
struct FaultOutcome {
    bool refused{false};
    std::string text;
    //! A refusal of this call carries a text that must name the wallet and the system's reason.
    bool texted{false};
    //! The text names a file the person chose instead of the wallet (a backup's).
    bool names_file{false};
};

/** What the wallet shows through its interface: the same in memory as after a reload (the
 *  lock state aside: a reload locks). */
std::string FaultSnapshot(interfaces::Wallet& w)
{
    std::ostringstream out;
    out << "crypted " << w.isCrypted() << "\n";
    const interfaces::WalletBalances balances{w.getBalances()};
    out << "balances " << balances.trusted << " " << balances.untrusted_pending << " " << balances.immature << "\n";
    std::vector<std::string> lines;
    for (const interfaces::WalletAddressEntry& entry : w.getAddresses()) {
        lines.push_back(strprintf("address %s %d %s", EncodeDestination(entry.destination), static_cast<int>(entry.purpose), entry.label));
    }
    for (const interfaces::WalletTx& tx : w.getWalletTxs()) {
        interfaces::WalletTxStatus status;
        interfaces::WalletOrderForm form;
        bool in_mempool;
        int blocks;
        w.getWalletTxDetails(tx.transaction->GetHash().ToUint256(), status, form, in_mempool, blocks);
        lines.push_back(strprintf("tx %s depth %d abandoned %d form %d", tx.transaction->GetHash().ToString(), status.depth_in_main_chain, status.is_abandoned, form.size()));
    }
    std::vector<COutPoint> locked;
    w.listLockedCoins(locked);
    for (const COutPoint& out : locked) lines.push_back("locked " + out.ToString());
    for (const std::string& request : w.getAddressReceiveRequests()) lines.push_back("request " + HexStr(MakeUCharSpan(request)));
    std::sort(lines.begin(), lines.end());
    for (const std::string& line : lines) out << line << "\n";
    return out.str();
}

//! The address book's rows against the wallet's entries: the table shows what the wallet holds.
void ExpectBookShowsTheWallet(FaultCase& c)
{
    std::vector<std::string> table, wallet;
    AddressTableModel& book{c.book()};
    for (int row = 0; row < book.rowCount(); ++row) {
        const QString kind{book.index(row, 0).data(AddressTableModel::KindRole).toString()};
        if (kind.isEmpty()) continue;
        table.push_back(strprintf("%s %s %s", book.index(row, AddressTableModel::AddressColumn).data(Qt::EditRole).toString().toStdString(),
                                  kind.toStdString(), book.index(row, AddressTableModel::LabelColumn).data(Qt::EditRole).toString().toStdString()));
    }
    for (const interfaces::WalletAddressEntry& entry : c.w().getAddresses()) {
        if (entry.purpose == wallet::AddressPurpose::REFUND) continue;
        wallet.push_back(strprintf("%s %s %s", EncodeDestination(entry.destination), entry.purpose == wallet::AddressPurpose::SEND ? "S" : "R", entry.label));
    }
    std::sort(table.begin(), table.end());
    std::sort(wallet.begin(), wallet.end());
    EXPECT_EQ(table, wallet) << "the address book's rows are not the wallet's entries";
}

//! The label the wallet holds for the address; nullopt when it has no entry.
std::optional<std::string> FaultLabelOf(FaultCase& c, const std::string& address)
{
    std::string label;
    if (!c.w().getAddress(DecodeDestination(address), &label, nullptr, nullptr)) return std::nullopt;
    return label;
}

//! A send of the model: prepared, then committed; the status and the text the model gave.
FaultOutcome FaultSend(FaultCase& c, const std::string& to, const QString& label, CAmount amount)
{
    QString shown;
    const QMetaObject::Connection heard{QObject::connect(c.model, &WalletModel::message, [&](const QString&, const QString& text, unsigned int) { shown = text; })};
    WalletModelTransaction tx{{SendCoinsRecipient{QString::fromStdString(to), label, amount, ""}}};
    wallet::CCoinControl control;
    const WalletModel::SendCoinsReturn prepared{c.model->prepareTransaction(tx, control)};
    FaultOutcome outcome;
    outcome.texted = true;
    if (prepared.status != WalletModel::OK) {
        // A refused preparation tells through the model's message.
        EXPECT_EQ(prepared.status, WalletModel::TransactionCreationFailed);
        QObject::disconnect(heard);
        return {true, shown.toStdString(), true};
    }
    const WalletModel::SendCoinsReturn sent{c.model->sendCoins(tx)};
    QObject::disconnect(heard);
    if (sent.status != WalletModel::OK) {
        EXPECT_EQ(sent.status, WalletModel::TransactionCommitFailed);
        return {true, sent.reasonCommitFailed.toStdString(), true};
    }
    c.txid = tx.getWtx()->GetHash().ToUint256();
    // The payment went; a note the model gave besides is its warning.
    outcome.text = shown.toStdString();
    return outcome;
}

enum FaultBackends { FAULT_DESC = walletrpc_test::SWEEP_DESC, FAULT_LEGACY = walletrpc_test::SWEEP_LEGACY, FAULT_BOTH = FAULT_DESC | FAULT_LEGACY };

struct FaultOperation {
    std::string name;
    FaultBackends backends;
    std::function<void(FaultCase&)> prepare;
    std::function<FaultOutcome(FaultCase&)> call;
    //! After the reload: what the outcome says was stored is there (or was not, is not).
    std::function<void(FaultCase&, const FaultOutcome&)> stored;
    //! A refusal leaves the file as it was; a move may keep both entries instead (stored checks).
    bool refusal_keeps_file{true};
    //! Every k in CI mode too: a commit's fault lies at no fixed k of these.
    bool every_k{false};
    //! The back-ends on which the call writes nothing (its dry run must count 0 there).
    int writes_nothing{0};
};

//! The first coin the wallet lists.
COutPoint FirstCoin(FaultCase& c)
{
    for (const auto& [dest, coins] : c.w().listCoins()) {
        if (!coins.empty()) return coins.front().first;
    }
    ADD_FAILURE() << "the wallet lists no coin";
    return {};
}

//! Whether the wallet holds the coin locked.
bool Locked(FaultCase& c, const COutPoint& out)
{
    std::vector<COutPoint> locked;
    c.w().listLockedCoins(locked);
    return std::find(locked.begin(), locked.end(), out) != locked.end();
}

// Made where the signing context exists: in a case's node.
std::string FaultPayee() { return walletrpc_test::OutsideAddress(0x51); }
std::string FaultFriend() { return walletrpc_test::OutsideAddress(0x52); }
std::string FaultMoved() { return walletrpc_test::OutsideAddress(0x53); }

//! FaultEncrypted and locked, outside any fault.
void FaultEncrypted(FaultCase& c)
{
    EXPECT_TRUE(c.model->setWalletEncrypted(FAULT_PASS));
    EXPECT_TRUE(c.model->setWalletLocked(true, {}));
}

/** The box a widget's action showed the person (answered OK); none when it showed none. A
 *  refusal is one box: a second fails the case. */
std::optional<Box> BoxOf(const std::function<void()>& act)
{
    auto boxes{std::make_shared<std::vector<Box>>()};
    AnswerBoxes(boxes, {"OK", "OK"});
    act();
    QCoreApplication::processEvents();
    EXPECT_LE(boxes->size(), 1u) << "more than one box for one action";
    if (boxes->empty()) return std::nullopt;
    return boxes->front();
}

//! A refusal as the box told it: the GUI's words, and beneath them the wallet's text.
FaultOutcome ToldIn(const std::optional<Box>& box, const QString& words)
{
    if (!box) return {};
    EXPECT_EQ(box->text, words);
    EXPECT_EQ(box->icon, QMessageBox::Critical);
    return {true, box->informative.toStdString(), true};
}

//! A send of the wallet's taken out of the pool: one the history offers to abandon.
void FaultPoolLessSend(FaultCase& c)
{
    c.txid.SetHexDeprecated(c.node().CallWallet(c.wallet, "sendtoaddress", walletrpc_test::JsonArgs(FaultPayee(), "1")).get_str());
    walletrpc_test::TakeOutOfPool(c.node(), c.txid);
    QCoreApplication::processEvents();
    EXPECT_TRUE(c.w().transactionCanBeAbandoned(c.txid));
}

//! "Abandon transaction" from the history's menu over the transaction's row.
FaultOutcome AbandonFromHistory(FaultCase& c)
{
    QSettings().remove("TransactionViewHeaderState");
    TransactionView view{nullptr};
    view.setModel(c.model);
    view.show();
    QCoreApplication::processEvents();
    auto* table{view.findChild<QTableView*>("transactionView")};
    auto* menu{view.findChild<QMenu*>("contextMenu")};
    QAction* abandon{nullptr};
    for (QAction* action : menu->actions()) {
        if (action->text() == "A&bandon transaction") abandon = action;
    }
    bool shown{false};
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        if (table->model()->index(row, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() != c.txid.GetHex()) continue;
        shown = true;
        table->selectRow(row);
        Q_EMIT table->customContextMenuRequested(table->visualRect(table->model()->index(row, 2)).center());
        menu->hide();
    }
    if (!shown || !abandon || !abandon->isEnabled()) {
        ADD_FAILURE() << "the history offers no abandon of the transaction";
        return {};
    }
    return ToldIn(BoxOf([&] { abandon->trigger(); }), "The wallet could not abandon this transaction. It stays as it was.");
}

//! Whether the wallet holds the case's transaction abandoned.
bool Abandoned(FaultCase& c)
{
    interfaces::WalletTxStatus status;
    interfaces::WalletOrderForm form;
    bool in_mempool;
    int blocks;
    EXPECT_TRUE(c.w().getWalletTxDetails(c.txid, status, form, in_mempool, blocks).transaction) << "the transaction left the wallet";
    return status.is_abandoned;
}

//! The sending address book's Delete over the friend's row.
FaultOutcome DeleteFromBook(FaultCase& c)
{
    AddressBookPage page{nullptr, AddressBookPage::ManageAddresses, AddressBookPage::SendingList};
    page.setModel(&c.book());
    page.show();
    auto* view{page.findChild<QTableView*>("tableView")};
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        if (view->model()->index(row, AddressTableModel::AddressColumn).data(Qt::EditRole).toString().toStdString() == FaultFriend()) view->selectRow(row);
    }
    EXPECT_TRUE(view->selectionModel()->hasSelection()) << "no row of the friend's address";
    return ToldIn(BoxOf([&] { page.findChild<QPushButton*>("deleteAddress")->click(); }), "The wallet could not delete the address book entry. The entry is kept.");
}

const char* const FAULT_REQUEST_LABEL{"sweep request"};

//! The wallet's address of the label; empty when none.
std::string AddressLabelled(FaultCase& c, const std::string& label)
{
    for (const interfaces::WalletAddressEntry& entry : c.w().getAddresses()) {
        if (entry.label == label) return EncodeDestination(entry.destination);
    }
    return "";
}

//! The wallet's payment requests, each as "address label", sorted.
std::vector<std::string> WalletRequests(FaultCase& c)
{
    std::vector<std::string> requests;
    for (const std::string& stored : c.w().getAddressReceiveRequests()) {
        DataStream ss{MakeByteSpan(stored)};
        RecentRequestRecord record;
        ss >> record;
        requests.push_back(record.recipient.address.toStdString() + " " + record.recipient.label.toStdString());
    }
    std::sort(requests.begin(), requests.end());
    return requests;
}

//! The requested payments history's rows against the wallet's requests.
void ExpectHistoryShowsTheRequests(FaultCase& c)
{
    const RecentRequestsTableModel& history{*c.model->getRecentRequestsTableModel()};
    std::vector<std::string> rows;
    for (int row = 0; row < history.rowCount(); ++row) {
        const SendCoinsRecipient& shown{history.record(row).recipient};
        rows.push_back(shown.address.toStdString() + " " + shown.label.toStdString());
    }
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, WalletRequests(c)) << "the requested payments history's rows are not the wallet's requests";
}

/** "Create new receiving address" on the receive page: an address refused is told with the
 *  address's words, a request refused (its address kept) with the request's. The address goes
 *  to `data`. */
FaultOutcome RequestFromPage(FaultCase& c)
{
    QSettings().remove("RecentRequestsViewHeaderState");
    ReceiveCoinsDialog page{nullptr};
    page.setModel(c.model);
    page.show();
    auto* types{page.findChild<QComboBox*>("addressType")};
    types->setCurrentIndex(types->findData(int(OutputType::BECH32)));
    page.findChild<QLineEdit*>("reqLabel")->setText(FAULT_REQUEST_LABEL);
    const std::optional<Box> box{BoxOf([&] { page.findChild<QPushButton*>("receiveButton")->click(); })};
    c.data = AddressLabelled(c, FAULT_REQUEST_LABEL);
    ExpectHistoryShowsTheRequests(c);
    if (c.data.empty()) return ToldIn(box, "Could not generate new bech32 address");
    return ToldIn(box, QString{"The wallet could not keep this payment request: it is not in the requested payments history. The address %1 is kept."}.arg(
                           QString::fromStdString(c.data)));
}

const std::vector<FaultOperation>& FaultOperations()
{
    static const std::vector<FaultOperation> operations{
        {"send", FAULT_BOTH, nullptr, [](FaultCase& c) { return FaultSend(c, FaultPayee(), "sweep payee", COIN); },
         [](FaultCase& c, const FaultOutcome& o) {
             if (o.refused) return;
             EXPECT_TRUE(c.w().getTx(c.txid)) << "the sent transaction is not in the wallet";
             // A payee whose label could not be stored was told about.
             if (FaultLabelOf(c, FaultPayee()) != "sweep payee") EXPECT_FALSE(o.text.empty()) << "the payee's label was lost unsaid";
         },
         /*refusal_keeps_file=*/true, /*every_k=*/true},
        {"label edit", FAULT_BOTH, nullptr,
         [](FaultCase& c) {
             int row{-1};
             for (int r = 0; r < c.book().rowCount(); ++r) {
                 if (c.book().index(r, AddressTableModel::LabelColumn).data(Qt::EditRole).toString() == SweepFixture::LABEL) row = r;
             }
             EXPECT_GE(row, 0);
             c.data = c.book().index(row, AddressTableModel::AddressColumn).data(Qt::EditRole).toString().toStdString();
             const bool set{c.book().setData(c.book().index(row, AddressTableModel::LabelColumn), "renamed", Qt::EditRole)};
             if (!set) EXPECT_EQ(c.book().getEditResult(), AddressTableModel::EditStoreFailed);
             return FaultOutcome{!set, "", false};
         },
         [](FaultCase& c, const FaultOutcome& o) { EXPECT_EQ(FaultLabelOf(c, c.data), o.refused ? SweepFixture::LABEL : "renamed"); }},
        {"new receiving address", FAULT_BOTH, nullptr,
         [](FaultCase& c) {
             c.data = c.book().addRow(AddressTableModel::Receive, "fresh", "", c.book().GetDefaultAddressType()).toStdString();
             if (c.data.empty()) EXPECT_EQ(c.book().getEditResult(), AddressTableModel::EditKeyGenerationFailed);
             return FaultOutcome{c.data.empty(), "", false};
         },
         [](FaultCase& c, const FaultOutcome& o) {
             if (!o.refused) EXPECT_EQ(FaultLabelOf(c, c.data), "fresh");
         }},
        {"new sending address", FAULT_BOTH, nullptr,
         [](FaultCase& c) {
             const QString added{c.book().addRow(AddressTableModel::Send, "friend", QString::fromStdString(FaultFriend()), OutputType::BECH32)};
             if (added.isEmpty()) EXPECT_EQ(c.book().getEditResult(), AddressTableModel::EditStoreFailed);
             return FaultOutcome{added.isEmpty(), "", false};
         },
         [](FaultCase& c, const FaultOutcome& o) { EXPECT_EQ(FaultLabelOf(c, FaultFriend()), o.refused ? std::nullopt : std::optional<std::string>{"friend"}); }},
        {"sending address moved", FAULT_BOTH,
         [](FaultCase& c) { EXPECT_FALSE(c.book().addRow(AddressTableModel::Send, "friend", QString::fromStdString(FaultFriend()), OutputType::BECH32).isEmpty()); },
         [](FaultCase& c) {
             const int row{c.Row(FaultFriend())};
             EXPECT_GE(row, 0);
             const bool set{c.book().setData(c.book().index(row, AddressTableModel::AddressColumn), QString::fromStdString(FaultMoved()), Qt::EditRole)};
             if (!set) EXPECT_EQ(c.book().getEditResult(), AddressTableModel::EditStoreFailed);
             return FaultOutcome{!set, "", false};
         },
         [](FaultCase& c, const FaultOutcome& o) {
             if (o.refused) {
                 // Kept as the wallet has it: under one of its addresses at least, with its label.
                 EXPECT_TRUE(FaultLabelOf(c, FaultFriend()) == "friend" || FaultLabelOf(c, FaultMoved()) == "friend") << "the refused move lost the entry";
             } else {
                 EXPECT_EQ(FaultLabelOf(c, FaultFriend()), std::nullopt);
                 EXPECT_EQ(FaultLabelOf(c, FaultMoved()), "friend");
             }
         },
         /*refusal_keeps_file=*/false},
        {"encrypt", FAULT_BOTH, nullptr, [](FaultCase& c) { return FaultOutcome{!c.model->setWalletEncrypted(FAULT_PASS), "", false}; },
         [](FaultCase& c, const FaultOutcome& o) {
             EXPECT_EQ(c.w().isCrypted(), !o.refused);
             if (c.w().isCrypted()) EXPECT_TRUE(c.model->setWalletLocked(false, FAULT_PASS));
         }},
        // The GUI's unlock tops up no pool, and the encryption left nothing due: it writes nothing.
        {"unlock", FAULT_BOTH, FaultEncrypted, [](FaultCase& c) { return FaultOutcome{!c.model->setWalletLocked(false, FAULT_PASS), "", false}; },
         [](FaultCase& c, const FaultOutcome&) {
             EXPECT_TRUE(c.w().isCrypted());
             EXPECT_TRUE(c.model->setWalletLocked(false, FAULT_PASS));
         },
         /*refusal_keeps_file=*/true, /*every_k=*/false, /*writes_nothing=*/FAULT_BOTH},
        {"change passphrase", FAULT_BOTH, FaultEncrypted,
         [](FaultCase& c) {
             const util::Result<bool> changed{c.model->changePassphrase(FAULT_PASS, FAULT_NEW_PASS)};
             if (changed) EXPECT_TRUE(*changed) << "the right passphrase was refused";
             return FaultOutcome{!changed || !*changed, changed ? "" : util::ResultErrorString(changed).original, true};
         },
         [](FaultCase& c, const FaultOutcome& o) { EXPECT_TRUE(c.model->setWalletLocked(false, o.refused ? FAULT_PASS : FAULT_NEW_PASS)); }},
        {"fee bump", FAULT_BOTH, [](FaultCase& c) { EXPECT_FALSE(FaultSend(c, FaultPayee(), "", COIN).refused); },
         [](FaultCase& c) {
             wallet::CCoinControl control;
             control.m_replaceable = true;
             std::vector<bilingual_str> errors;
             CAmount old_fee, new_fee;
             CMutableTransaction mtx;
             const uint256 original{c.txid};
             if (!c.w().createBumpTransaction(original, control, errors, old_fee, new_fee, mtx)) {
                 return FaultOutcome{true, errors.empty() ? "" : errors[0].original, true};
             }
             EXPECT_TRUE(c.w().signBumpTransaction(mtx));
             uint256 bumped;
             if (!c.w().commitBumpTransaction(original, std::move(mtx), errors, bumped)) return FaultOutcome{true, errors.empty() ? "" : errors[0].original, true};
             c.txid = bumped;
             return FaultOutcome{false, "", true};
         },
         [](FaultCase& c, const FaultOutcome& o) {
             if (!o.refused) EXPECT_TRUE(c.w().getTx(c.txid)) << "the replacement is not in the wallet";
         },
         /*refusal_keeps_file=*/true, /*every_k=*/true},
        // The coin control dialog's lock and unlock of a coin (stored, as the dialog asks).
        {"coin lock", FAULT_BOTH, [](FaultCase& c) { c.data = FirstCoin(c).ToString(); },
         [](FaultCase& c) { return FaultOutcome{!c.w().lockCoin(FirstCoin(c), /*write_to_db=*/true), "", false}; },
         [](FaultCase& c, const FaultOutcome& o) { EXPECT_EQ(Locked(c, FirstCoin(c)), !o.refused); }},
        {"coin unlock", FAULT_BOTH, [](FaultCase& c) { EXPECT_TRUE(c.w().lockCoin(FirstCoin(c), /*write_to_db=*/true)); },
         [](FaultCase& c) { return FaultOutcome{!c.w().unlockCoin(FirstCoin(c)), "", false}; },
         [](FaultCase& c, const FaultOutcome& o) { EXPECT_EQ(Locked(c, FirstCoin(c)), o.refused); }},
        // The wallet view's backup: a refusal's reason is shown after the file's name.
        {"backup now", FAULT_BOTH, nullptr,
         [](FaultCase& c) {
             c.data = fs::PathToString(c.real.WalletDir() / "backup.dat");
             std::string reason;
             const bool done{c.w().backupWallet(c.data, reason)};
             return FaultOutcome{!done, reason, true, /*names_file=*/true};
         },
         [](FaultCase& c, const FaultOutcome& o) {
             if (!o.refused) walletrpc_test::ExpectRestoresAs(c.node(), c.wallet, fs::PathFromString(c.data));
         }},
        // The history's "Abandon transaction" of a send the pool dropped.
        {"abandon", FAULT_BOTH, FaultPoolLessSend, AbandonFromHistory, [](FaultCase& c, const FaultOutcome& o) { EXPECT_EQ(Abandoned(c), !o.refused); }},
        // The sending address book's Delete.
        {"address deletion", FAULT_BOTH,
         [](FaultCase& c) { EXPECT_FALSE(c.book().addRow(AddressTableModel::Send, "friend", QString::fromStdString(FaultFriend()), OutputType::BECH32).isEmpty()); },
         DeleteFromBook,
         [](FaultCase& c, const FaultOutcome& o) { EXPECT_EQ(FaultLabelOf(c, FaultFriend()), o.refused ? std::optional<std::string>{"friend"} : std::nullopt); }},
        // "Create new receiving address": the address, then its request in the wallet.
        {"receive request", FAULT_BOTH, nullptr, RequestFromPage,
         [](FaultCase& c, const FaultOutcome& o) {
             ExpectHistoryShowsTheRequests(c);
             EXPECT_EQ(AddressLabelled(c, FAULT_REQUEST_LABEL), c.data) << "the address handed out is not the one kept";
             const std::vector<std::string> kept{o.refused ? std::vector<std::string>{} : std::vector<std::string>{c.data + " " + FAULT_REQUEST_LABEL}};
             EXPECT_EQ(WalletRequests(c), kept) << "the requests are not what the page said";
         }},
    };
    return operations;
}

/** Pairs known to fail in the wallet beneath the GUI until its own mends land. */
const std::vector<walletrpc_test::KnownFailure> GUI_KNOWN_FAILURES{
};

const walletrpc_test::KnownFailure* GuiKnown(const std::string& operation, const std::string& backend, uint64_t k)
{
    return walletrpc_test::FindKnown(GUI_KNOWN_FAILURES, operation, backend, k);
}

struct GuiSweepParam {
    size_t operation;
    std::string backend;
};

void PrintTo(const GuiSweepParam& param, std::ostream* os) { *os << FaultOperations().at(param.operation).name << "/" << param.backend; }

class GuiWriteFaultSweep : public ::testing::TestWithParam<GuiSweepParam>
{
protected:
    const FaultOperation& Op() const { return FaultOperations().at(GetParam().operation); }
    std::string Name() const { return "gui " + Op().name + "/" + GetParam().backend; }

    /** One run in a child: armed at k (none: counted). The dry run's payload: DryRunLine, then
     *  the scripts the call added (`watch` of the other runs). */
    ChildResult Run(std::optional<std::pair<uint64_t, FaultKind>> fault, const walletrpc_test::WatchList& watch) const
    {
        const SweepFixture& fixture{SweepFixture::Get()};
        const FaultOperation& op{Op()};
        const std::string backend{GetParam().backend};
        return RunInChild([&]() -> std::string {
            FaultCase c{fixture, backend};
            if (!c.model) return "";
            if (op.prepare) op.prepare(c);
            if (walletrpc_test::ChildFailed()) return "";
            // The preparation's queued notifications are done before the count.
            c.node().SyncEvents();
            const std::string before{FaultSnapshot(c.w())};
            const walletrpc_test::KeyPositions positions{walletrpc_test::Positions(c.Held())};
            if (fault) {
                WriteFault::Arm(fault->first, fault->second);
            } else {
                WriteFault::Count();
            }
            const FaultOutcome outcome{op.call(c)};
            // The call's queued notifications write under the same fault, and reach the
            // models, before memory and the file are compared.
            c.node().SyncEvents();
            QCoreApplication::processEvents();
            const bool fired{WriteFault::Fired()};
            WriteFault::Lift();
            if (!fault) {
                EXPECT_FALSE(outcome.refused) << "refused with no fault: " << outcome.text;
                // Of each shape of commit: each action's wallet call, whose own commits the
                // command table's sweep meets by place, is the GUI's to report.
                return walletrpc_test::DryRunLine(/*by_place=*/false) + "\n" + walletrpc_test::EncodeWatchList(walletrpc_test::AddedScripts(c.Held(), positions, UniValue{}));
            }
            if (outcome.refused) {
                EXPECT_TRUE(fired) << "refused with no fault met: " << outcome.text;
                if (outcome.texted) {
                    if (!outcome.names_file) {
                        EXPECT_TRUE(walletrpc_test::NamesWallet(outcome.text, backend, c.real.WalletDir())) << "the refusal does not name the wallet [" << backend << "]: " << outcome.text;
                    }
                    EXPECT_TRUE(walletrpc_test::NamesTheCause(outcome.text, fault->second))
                        << "the refusal does not carry the system's reason (" << walletrpc_test::SystemReason(fault->second) << "): " << outcome.text;
                }
            }
            ExpectBookShowsTheWallet(c);
            const std::string in_memory{FaultSnapshot(c.w())};
            const std::string memory_keys{walletrpc_test::KeyState(c.Held())};
            const std::vector<bool> memory_answers{walletrpc_test::WalletAnswers(c.Held(), watch)};
            walletrpc_test::FileRecords file;
            if (!c.Reload([&] { file = walletrpc_test::ReadFileRecords(c.real.WalletDir() / fs::PathFromString(backend)); })) {
                ADD_FAILURE() << "the wallet does not load again";
                return "";
            }
            const std::string outcome_text{outcome.refused ? "refused: " + outcome.text : "returned"};
            const std::string file_keys{walletrpc_test::FileKeyState(file)};
            EXPECT_TRUE(memory_keys == file_keys) << "memory's keys (-) differ from the file's records (+), " << outcome_text << ":\n" << walletrpc_test::LineDiff(memory_keys, file_keys);
            walletrpc_test::ExpectAnswers(memory_answers, walletrpc_test::FileAnswers(file, watch), watch, /*exact=*/true, "memory, " + outcome_text + ",");
            walletrpc_test::ExpectAnswers(walletrpc_test::WalletAnswers(c.Held(), watch), walletrpc_test::FileAnswers(file, watch), watch, /*exact=*/false,
                                          "the reload, " + outcome_text + ",");
            const std::string file_next{walletrpc_test::NextIndexes(file_keys)}, reloaded_next{walletrpc_test::NextIndexes(walletrpc_test::KeyState(c.Held()))};
            EXPECT_TRUE(file_next == reloaded_next) << "the reload's next indexes (+) are not the file's (-):\n" << walletrpc_test::LineDiff(file_next, reloaded_next);
            const std::string reloaded{FaultSnapshot(c.w())};
            EXPECT_EQ(in_memory, reloaded) << "memory differs from the file, " << outcome_text;
            if (outcome.refused && !outcome.texted && op.refusal_keeps_file) {
                // A plain false changed nothing the person could not see: the file is as before.
                EXPECT_EQ(before, reloaded) << "a refused call changed the wallet";
            }
            ExpectBookShowsTheWallet(c);
            if (op.stored) op.stored(c, outcome);
            EXPECT_TRUE(c.node().ConnectNextBlock()) << "a wallet does not follow the next block";
            return "";
        });
    }
};

TEST_P(GuiWriteFaultSweep, EveryWriteFails)
{
    std::string added;
    walletrpc_test::WatchList watch;
    const size_t skipped{walletrpc_test::SweepCase(
        Name(), __FILE__, [&](uint64_t k) { return GuiKnown(Op().name, GetParam().backend, k); },
        [&](auto fault) {
            if (fault && watch.empty() && !added.empty()) watch = walletrpc_test::DecodeWatchList(added);
            return Run(fault, watch);
        },
        &added, {.writes_nothing = (Op().writes_nothing & (GetParam().backend == "desc" ? FAULT_DESC : FAULT_LEGACY)) != 0, .every_k = Op().every_k})};
    if (skipped > 0 && !HasFailure()) GTEST_SKIP() << skipped << " known failures skipped (see above)";
}

INSTANTIATE_TEST_SUITE_P(Gui, GuiWriteFaultSweep,
                         ::testing::ValuesIn(walletrpc_test::SweepParams<GuiSweepParam>(FaultOperations().size(),
                                                                                         [](size_t i) { return FaultOperations()[i].backends; })),
                         [](const auto& info) { return walletrpc_test::SweepCaseName(FaultOperations().at(info.param.operation).name, info.param.backend); });

} // namespace

namespace {
//! The row of the fixture's labelled receiving address in the page's table; invalid when none.
QModelIndex PayeeLabel(QTableView& view)
{
    QAbstractItemModel& shown{*view.model()};
    for (int row = 0; row < shown.rowCount(); ++row) {
        const QModelIndex label{shown.index(row, AddressTableModel::LabelColumn)};
        if (label.data(Qt::EditRole).toString() == SweepFixture::LABEL) return label;
    }
    return {};
}
} // namespace

/** The address book's own table edits a label in place: a label the wallet cannot store is told
 *  in a box and the row shows the label the wallet holds; one it stores shows with no box. */
TEST(GuiAddressBookFault, AnInlineLabelEditTheWalletRefusesIsToldAndTheRowKeepsItsLabel)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    ASSERT_TRUE(fixture.Built()) << fixture.Failures();
    struct Row {
        const char* name;
        bool full;
        const char* shown; //!< the label the row and the wallet hold after the edit
    };
    for (const Row& row : {Row{"the disk is full", true, SweepFixture::LABEL}, Row{"there is room", false, "renamed"}}) {
        SCOPED_TRACE(row.name);
        const ChildResult run{RunInChild([&]() -> std::string {
            FaultCase c{fixture, "desc"};
            if (!c.model) return "";
            AddressBookPage page{nullptr, AddressBookPage::ManageAddresses, AddressBookPage::ReceivingList};
            page.setModel(&c.book());
            page.show();
            auto* view{page.findChild<QTableView*>("tableView")};
            const QModelIndex label{PayeeLabel(*view)};
            if (!label.isValid()) {
                ADD_FAILURE() << "no row of the labelled address";
                return "";
            }
            const std::string address{label.siblingAtColumn(AddressTableModel::AddressColumn).data(Qt::EditRole).toString().toStdString()};
            auto boxes{std::make_shared<std::vector<Box>>()};
            if (row.full) {
                WriteFault::Arm(1, FaultKind::DiskFull);
                AnswerBoxes(boxes, {"OK"}, "addressbook_inline_refused");
            }
            view->edit(label);
            auto* editor{view->findChild<QLineEdit*>()};
            if (!editor) {
                ADD_FAILURE() << "the table opened no editor";
                return "";
            }
            editor->selectAll();
            QTest::keyClicks(editor, "renamed");
            QTest::keyClick(editor, Qt::Key_Return);
            if (row.full) EXPECT_TRUE(RunUntil([&] { return boxes->size() == 1; }));
            QCoreApplication::processEvents();
            WriteFault::Lift();
            if (row.full) Screenshot(page, "addressbook_inline_refused_page");
            if (row.full && boxes->size() == 1) {
                EXPECT_EQ(boxes->at(0).text, "The wallet could not store the address book entry. Nothing was changed.");
                EXPECT_EQ(boxes->at(0).icon, QMessageBox::Critical);
            }
            EXPECT_EQ(FaultLabelOf(c, address), row.shown);
            bool found{false};
            for (int r = 0; r < view->model()->rowCount(); ++r) {
                if (view->model()->index(r, AddressTableModel::AddressColumn).data(Qt::EditRole).toString().toStdString() != address) continue;
                found = true;
                EXPECT_EQ(view->model()->index(r, AddressTableModel::LabelColumn).data(Qt::DisplayRole).toString().toStdString(), row.shown);
            }
            EXPECT_TRUE(found) << "the address left the table";
            return "";
        })};
        EXPECT_TRUE(run.passed) << run.failures;
    }
}

/** A legacy wallet closed from the GUI when its file cannot be written keeps its records in its
 *  log: the GUI says so in a box after the close, and the records are there at the next load. A
 *  close that writes the file shows no box. */
TEST(GuiCloseWalletFault, ALegacyWalletClosedOnAFullDiskShowsTheWarningOfItsRelease)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    ASSERT_TRUE(fixture.Built()) << fixture.Failures();
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full ? "the disk is full" : "there is room");
        const ChildResult run{RunInChild([&]() -> std::string {
            FaultCase c{fixture, "leg"};
            if (!c.model) return "";
            // A record in the log that the close is to write into the file.
            EXPECT_FALSE(c.book().addRow(AddressTableModel::Send, "friend", QString::fromStdString(FaultFriend()), OutputType::BECH32).isEmpty());
            // Berkeley DB's writes fail as on a full volume; the fault layer's hooks go with it.
            std::optional<wallet_test::BerkeleyFullVolume> volume;
            if (full) {
                volume.emplace();
                volume->Fill(c.real.WalletDir());
            }
            auto boxes{std::make_shared<std::vector<Box>>()};
            AnswerBoxes(boxes, full ? std::vector<QString>{"Yes", "OK"} : std::vector<QString>{"Yes"}, full ? "close_wallet_full_disk" : nullptr);
            QPointer<WalletModel> closing{c.model};
            c.real.controller().closeWallet(c.model, nullptr);
            EXPECT_TRUE(RunUntil([&] { return closing.isNull() && boxes->size() == (full ? 2u : 1u); }));
            // A box that should not come would come from the wait's answer, which this waits for.
            EXPECT_TRUE(c.real.loader().waitForRelease("leg").empty());
            QCoreApplication::processEvents();
            volume.reset();
            EXPECT_EQ(boxes->size(), full ? 2u : 1u);
            if (full && boxes->size() == 2) {
                const std::string text{boxes->at(1).text.toStdString()};
                EXPECT_EQ(boxes->at(1).title, "Close wallet");
                EXPECT_EQ(boxes->at(1).icon, QMessageBox::Warning);
                EXPECT_NE(text.find("Wallet [leg] could not write its records into its file ("), std::string::npos) << text;
                EXPECT_NE(text.find("they are kept in its log, and the file is recovered from it at its next load."), std::string::npos) << text;
                EXPECT_TRUE(walletrpc_test::NamesTheCause(text, FaultKind::DiskFull)) << text;
            }
            c.model = c.real.Open("leg");
            if (c.model) EXPECT_EQ(FaultLabelOf(c, FaultFriend()), "friend");
            return "";
        })};
        EXPECT_TRUE(run.passed) << run.failures;
    }
}
