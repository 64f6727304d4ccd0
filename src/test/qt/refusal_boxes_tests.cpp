// What the GUI tells the person when the wallet refuses a write (a full disk, by the write-fault
// layer over a real node and wallet, each case in a child process): the box with the GUI's
// words and the wallet's text beneath them, which names the wallet and the cause, and the
// wallet left as it was.

#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/editaddressdialog.h>
#include <qt/messagestyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/receiverequestdialog.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletmodel.h>
#include <qt/walletmodeltransaction.h>

#include <interfaces/wallet.h>
#include <key_io.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/wallet/util/write_fault.h>
#include <test/walletrpc/write_fault_sweep.h>
#include <txmempool.h>
#include <wallet/coincontrol.h>
#include <wallet/wallet.h>

#include <boost/signals2/connection.hpp>

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTableView>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace qt_test;
using wallet_test::FaultKind;
using wallet_test::WriteFault;
using walletrpc_test::SweepFixture;
using walletrpc_test::SweepNode;
using ChildResult = walletrpc_test::ChildResult;

namespace {
//! The fixture's descriptor wallet, opened through the loader over a node of its own.
struct RefusalCase {
    RealWallets real;
    WalletModel* model{nullptr};
    explicit RefusalCase(const SweepFixture& fixture) : real{std::make_unique<SweepNode>(fixture, ""), walletrpc_test::SweepArgs()}
    {
        model = real.Open("desc");
    }
    SweepNode& node() { return static_cast<SweepNode&>(real.rpc()); }
    AddressTableModel& book() { return *model->getAddressTableModel(); }
};

/** Runs body over a fresh case in a child; the payload: what body returned, by default the
 *  count of the writes seen since its ArmOrCount. */
ChildResult InCaseTelling(const std::function<std::string(RefusalCase&)>& body)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    return walletrpc_test::RunInChild([&]() -> std::string {
        RefusalCase c{fixture};
        if (!c.model) return "";
        return body(c);
    });
}
ChildResult InCase(const std::function<void(RefusalCase&)>& body)
{
    return InCaseTelling([&](RefusalCase& c) -> std::string {
        body(c);
        return std::to_string(WriteFault::Seen());
    });
}

//! The count of the writes body makes (from its ArmOrCount on) over a fresh case; 0 when it failed.
uint64_t CountedWrites(const std::function<void(RefusalCase&, std::optional<uint64_t>)>& body)
{
    const ChildResult dry{InCase([&](RefusalCase& c) { body(c, std::nullopt); })};
    EXPECT_TRUE(dry.passed) << dry.failures;
    return dry.passed ? std::stoull(dry.payload) : 0;
}

void ArmOrCount(std::optional<uint64_t> fault)
{
    if (fault) {
        WriteFault::Arm(*fault, FaultKind::DiskFull);
    } else {
        WriteFault::Count();
    }
}

//! Beneath the box's words, the wallet's text: it names the wallet and the cause.
void ExpectWalletCause(const Box& box)
{
    EXPECT_EQ(box.icon, QMessageBox::Critical);
    const std::string cause{box.informative.toStdString()};
    EXPECT_NE(cause.find("[desc]"), std::string::npos) << "the wallet is not named: " << cause;
    EXPECT_TRUE(walletrpc_test::NamesTheCause(cause, FaultKind::DiskFull)) << "no cause: " << cause;
}

//! The one box, with the GUI's words and the wallet's text.
void ExpectRefusalBox(const std::vector<Box>& boxes, const QString& words)
{
    ASSERT_EQ(boxes.size(), 1u) << "the person is not told";
    EXPECT_EQ(boxes[0].text, words);
    ExpectWalletCause(boxes[0]);
}

/** "Create new receiving address" for a bech32 address of the label, on a full disk from the
 *  k-th write on; the boxes it showed (answered OK). */
std::vector<Box> RequestOnFullDisk(ReceiveCoinsDialog& page, const QString& label, uint64_t k, const char* shot)
{
    auto* types{page.findChild<QComboBox*>("addressType")};
    types->setCurrentIndex(types->findData(int(OutputType::BECH32)));
    page.findChild<QLineEdit*>("reqLabel")->setText(label);
    auto boxes{std::make_shared<std::vector<Box>>()};
    AnswerBoxes(boxes, {"OK"}, shot);
    WriteFault::Arm(k, FaultKind::DiskFull);
    page.findChild<QPushButton*>("receiveButton")->click();
    QCoreApplication::processEvents();
    WriteFault::Lift();
    return *boxes;
}

//! A receive page over the case's model, shown.
struct CaseReceivePage {
    ReceiveCoinsDialog page{nullptr};
    explicit CaseReceivePage(RefusalCase& c)
    {
        QSettings().remove("RecentRequestsViewHeaderState");
        page.setModel(c.model);
        page.show();
    }
};

//! A send of the wallet's kept out of the pool: one it can abandon. Its txid.
uint256 RefusalPoolLessSend(RefusalCase& c)
{
    uint256 txid;
    txid.SetHexDeprecated(c.node().CallWallet("desc", "sendtoaddress", walletrpc_test::JsonArgs(walletrpc_test::OutsideAddress(0x61), "1")).get_str());
    walletrpc_test::TakeOutOfPool(c.node(), txid);
    return txid;
}
} // namespace

/** "Abandon transaction" in the history on a full disk: the box tells the person, with the
 *  wallet's text; the transaction stays as the file has it, still to be abandoned. */
TEST(GuiRefusalBoxes, AnAbandonTheWalletCannotStoreIsToldAndTheTransactionStays)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    ASSERT_TRUE(fixture.Built()) << fixture.Failures();
    const ChildResult run{InCase([](RefusalCase& c) {
        const uint256 txid{RefusalPoolLessSend(c)};
        ASSERT_TRUE(c.model->wallet().transactionCanBeAbandoned(txid));
        QSettings().remove("TransactionViewHeaderState");
        TransactionView view(nullptr);
        view.setModel(c.model);
        view.show();
        QCoreApplication::processEvents();
        auto* table = view.findChild<QTableView*>("transactionView");
        auto* menu = view.findChild<QMenu*>("contextMenu");
        ASSERT_TRUE(table && menu);
        int row{-1};
        for (int r = 0; r < table->model()->rowCount(); ++r) {
            if (table->model()->index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() == txid.GetHex()) row = r;
        }
        ASSERT_GE(row, 0);
        table->selectRow(row);
        Q_EMIT table->customContextMenuRequested(table->visualRect(table->model()->index(row, 2)).center());
        menu->hide();
        QAction* abandon{nullptr};
        for (QAction* a : menu->actions()) {
            if (a->text() == "A&bandon transaction") abandon = a;
        }
        ASSERT_TRUE(abandon && abandon->isEnabled());
        auto boxes{std::make_shared<std::vector<Box>>()};
        AnswerBoxes(boxes, {"OK"}, "abandon_refused");
        WriteFault::Arm(1, FaultKind::DiskFull);
        abandon->trigger();
        QCoreApplication::processEvents();
        WriteFault::Lift();
        ExpectRefusalBox(*boxes, "The wallet could not abandon this transaction. It stays as it was.");
        if (!boxes->empty()) EXPECT_EQ(boxes->at(0).title, "Abandon transaction");
        interfaces::WalletTxStatus status;
        interfaces::WalletOrderForm form;
        bool in_mempool;
        int blocks;
        EXPECT_TRUE(c.model->wallet().getWalletTxDetails(txid, status, form, in_mempool, blocks).transaction != nullptr);
        EXPECT_FALSE(status.is_abandoned) << "the refused abandon changed the transaction";
    })};
    EXPECT_TRUE(run.passed) << run.failures;
}

/** The address book's Delete on a full disk: the box tells the person, the entry stays in the
 *  table and the wallet. The model's call answers false, the wallet's text its edit error. */
TEST(GuiRefusalBoxes, ADeletionTheWalletCannotStoreIsToldAndTheEntryStays)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    ASSERT_TRUE(fixture.Built()) << fixture.Failures();
    const ChildResult run{InCase([](RefusalCase& c) {
        const QString friend_address{QString::fromStdString(walletrpc_test::OutsideAddress(0x62))};
        ASSERT_FALSE(c.book().addRow(AddressTableModel::Send, "friend", friend_address, OutputType::BECH32).isEmpty());
        AddressBookPage page{nullptr, AddressBookPage::ManageAddresses, AddressBookPage::SendingList};
        page.setModel(&c.book());
        page.show();
        auto* view{page.findChild<QTableView*>("tableView")};
        ASSERT_TRUE(view);
        int row{-1};
        for (int r = 0; r < view->model()->rowCount(); ++r) {
            if (view->model()->index(r, AddressTableModel::AddressColumn).data(Qt::EditRole).toString() == friend_address) row = r;
        }
        ASSERT_GE(row, 0);
        view->selectRow(row);
        auto boxes{std::make_shared<std::vector<Box>>()};
        AnswerBoxes(boxes, {"OK"}, "delete_address_refused");
        WriteFault::Arm(1, FaultKind::DiskFull);
        page.findChild<QPushButton*>("deleteAddress")->click();
        QCoreApplication::processEvents();
        WriteFault::Lift();
        ExpectRefusalBox(*boxes, "The wallet could not delete the address book entry. The entry is kept.");
        EXPECT_GE(c.book().lookupAddress(friend_address), 0) << "the row left the table";
        std::string label;
        EXPECT_TRUE(c.model->wallet().getAddress(DecodeDestination(friend_address.toStdString()), &label, nullptr, nullptr));
        EXPECT_EQ(label, "friend");
    })};
    EXPECT_TRUE(run.passed) << run.failures;
}

/** An address-book entry the wallet cannot store: the dialog's box keeps its words and gives
 *  the wallet's text beneath them. */
TEST(GuiRefusalBoxes, AnAddressBookEntryTheWalletCannotStoreNamesTheWalletAndTheCause)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    ASSERT_TRUE(fixture.Built()) << fixture.Failures();
    const ChildResult run{InCase([](RefusalCase& c) {
        EditAddressDialog dialog{EditAddressDialog::AddSendingAddress, nullptr};
        dialog.setModel(&c.book());
        dialog.show();
        dialog.findChild<QLineEdit*>("labelEdit")->setText("friend");
        dialog.findChild<QLineEdit*>("addressEdit")->setText(QString::fromStdString(walletrpc_test::OutsideAddress(0x63)));
        auto boxes{std::make_shared<std::vector<Box>>()};
        AnswerBoxes(boxes, {"OK"}, "address_book_entry_refused");
        WriteFault::Arm(1, FaultKind::DiskFull);
        dialog.accept();
        QCoreApplication::processEvents();
        WriteFault::Lift();
        ExpectRefusalBox(*boxes, "The wallet could not store the address book entry. Nothing was changed.");
        EXPECT_EQ(c.book().getEditError(), boxes->empty() ? QString{} : boxes->at(0).informative);
    })};
    EXPECT_TRUE(run.passed) << run.failures;
}

/** "Create new receiving address" whose request record the wallet refuses (the disk full from
 *  the first write after the address's): the request window opens for the address, which is
 *  kept, and a box says the request could not be kept; the history has no row of it. */
TEST(GuiRefusalBoxes, AReceiveRequestTheWalletCannotKeepIsToldAndItsAddressStays)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    ASSERT_TRUE(fixture.Built()) << fixture.Failures();
    // The address's writes, as the button makes them.
    const uint64_t address_writes{CountedWrites([](RefusalCase& c, std::optional<uint64_t> fault) {
        ArmOrCount(fault);
        EXPECT_FALSE(c.book().addRow(AddressTableModel::Receive, "r59", "", OutputType::BECH32).isEmpty());
    })};
    ASSERT_GT(address_writes, 0u);
    const ChildResult run{InCase([&](RefusalCase& c) {
        CaseReceivePage shown{c};
        ReceiveCoinsDialog& page{shown.page};
        const int rows_before{c.model->getRecentRequestsTableModel()->rowCount({})};
        const std::vector<Box> boxes{RequestOnFullDisk(page, "r59", address_writes + 1, "receive_request_refused")};
        const QList<ReceiveRequestDialog*> windows{page.findChildren<ReceiveRequestDialog*>()};
        EXPECT_EQ(windows.size(), 1) << "no request window for the kept address";
        EXPECT_EQ(c.model->getRecentRequestsTableModel()->rowCount({}), rows_before) << "a row of a request the wallet does not hold";
        ASSERT_EQ(boxes.size(), 1u) << "the person is not told";
        const QString text{boxes.at(0).text};
        EXPECT_TRUE(text.startsWith("The wallet could not keep this payment request: it is not in the requested payments history. The address "))
            << text.toStdString();
        EXPECT_TRUE(text.endsWith(" is kept.")) << text.toStdString();
        ExpectWalletCause(boxes.at(0));
        // The address is the wallet's, with its label.
        int row{-1};
        for (int r = 0; r < c.book().rowCount(); ++r) {
            if (c.book().index(r, AddressTableModel::LabelColumn).data(Qt::EditRole).toString() == "r59") row = r;
        }
        EXPECT_GE(row, 0) << "the address was not kept";
        for (ReceiveRequestDialog* w : windows) delete w;
    })};
    EXPECT_TRUE(run.passed) << run.failures;
}

/** "Create new receiving address" on a full disk before the address is made: the box keeps its
 *  words and gives the wallet's text beneath them; no window and no address. */
TEST(GuiRefusalBoxes, ANewAddressTheWalletCannotMakeNamesTheWalletAndTheCause)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    ASSERT_TRUE(fixture.Built()) << fixture.Failures();
    const ChildResult run{InCase([](RefusalCase& c) {
        CaseReceivePage shown{c};
        ExpectRefusalBox(RequestOnFullDisk(shown.page, "never", 1, "new_address_refused"), "Could not generate new bech32 address");
        EXPECT_TRUE(shown.page.findChildren<ReceiveRequestDialog*>().isEmpty());
    })};
    EXPECT_TRUE(run.passed) << run.failures;
}

/** A fee bump whose replacement is stored but whose original's mark is not (the disk full from
 *  the first write after the replacement's): the bump succeeds and the model tells the
 *  wallet's warning with it. */
TEST(GuiRefusalBoxes, AFeeBumpWhoseOriginalCannotBeMarkedShowsTheWarning)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    ASSERT_TRUE(fixture.Built()) << fixture.Failures();
    //! The bump through the model; the writes seen when the replacement was stored (its new-
    //! transaction notification comes right after its record).
    const auto bump{[](RefusalCase& c, std::optional<uint64_t> fault) -> std::string {
        const SendCoinsRecipient to{QString::fromStdString(walletrpc_test::OutsideAddress(0x64)), "", COIN, ""};
        WalletModelTransaction tx{{to}};
        wallet::CCoinControl control;
        control.m_replaceable = true;
        EXPECT_EQ(c.model->prepareTransaction(tx, control).status, WalletModel::OK);
        EXPECT_EQ(c.model->sendCoins(tx).status, WalletModel::OK);
        // The pool's news of the send reach the wallet before the counted writes.
        c.node().SyncEvents();
        if (!tx.getWtx()) return "";
        const uint256 original{tx.getWtx()->GetHash().ToUint256()};
        auto messages{std::make_shared<std::vector<std::pair<QString, unsigned int>>>()};
        QObject::connect(c.model, &WalletModel::message, [messages](const QString&, const QString& text, unsigned int style) { messages->emplace_back(text, style); });
        OnNextModalOf<SendConfirmationDialog>([](SendConfirmationDialog* d) {
            for (int i = 0; i < SEND_CONFIRMATION_DELAY; ++i) QMetaObject::invokeMethod(d, "countDown");
            d->button(QMessageBox::Yes)->click();
        });
        // Heard on the thread of the call, and on the scheduler's too: held by the slot.
        auto stored_at{std::make_shared<std::optional<uint64_t>>()};
        const std::shared_ptr<wallet::CWallet> w{c.node().GetWallet("desc")};
        EXPECT_TRUE(w);
        if (!w) return "";
        const boost::signals2::scoped_connection heard{w->NotifyTransactionChanged.connect([stored_at](const uint256&, ChangeType change) {
            if (change == CT_NEW && !*stored_at) *stored_at = WriteFault::Seen();
        })};
        ArmOrCount(fault);
        uint256 bumped;
        const bool done{c.model->bumpFee(original, bumped)};
        WriteFault::Lift();
        c.node().SyncEvents();
        EXPECT_TRUE(done) << "the stored replacement reads as a failure";
        EXPECT_TRUE(c.model->wallet().getTx(bumped) != nullptr) << "the replacement is not in the wallet";
        if (!fault) {
            EXPECT_TRUE(messages->empty());
            EXPECT_TRUE(*stored_at);
            return *stored_at ? std::to_string(**stored_at) : "";
        }
        EXPECT_TRUE(WriteFault::Fired()) << "the mark was not refused";
        EXPECT_EQ(messages->size(), 1u) << "the warning is not told";
        if (messages->size() == 1) {
            EXPECT_EQ(messages->at(0).first, "Created new bumpfee transaction but could not mark the original transaction as replaced");
            EXPECT_EQ(messages->at(0).second, MessageStyle::WARNING);
        }
        return "";
    }};
    const ChildResult dry{InCaseTelling([&](RefusalCase& c) { return bump(c, std::nullopt); })};
    ASSERT_TRUE(dry.passed) << dry.failures;
    ASSERT_FALSE(dry.payload.empty());
    const uint64_t mark_write{std::stoull(dry.payload) + 1};
    const ChildResult run{InCaseTelling([&](RefusalCase& c) { return bump(c, mark_write); })};
    EXPECT_TRUE(run.passed) << run.failures;
}
