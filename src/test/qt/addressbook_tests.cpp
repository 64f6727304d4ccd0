/*
 * Drives the address table model, the edit dialog, the CSV writer and the address book page
 * against a fake wallet state, and checks both what the user sees and what the wallet was asked to
 * do. A test usually fills the state's address book, opens a model on it, acts through the table
 * or a widget, and then compares rows, results, message boxes or files. The state counts its calls
 * and can be told to fail, so refusals are tested as closely as successes. Tables of cases often
 * share one book, so a case may rely on what the ones before it left behind. Helpers that answer a
 * modal box or file dialog are set up before the call that raises it.
 */
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/csvmodelwriter.h>
#include <qt/editaddressdialog.h>

#include <key_io.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <test/qt/util/history_fixture.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/util/tempdir.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using namespace qt_test;

namespace {
// Makes a key-hash destination whose bytes are all zero except the first, n, and the last, 0x5a.
// The same n gives an equal destination each time, so a test can name an entry by its number and
// look it up again later without keeping it.
CTxDestination Foreign(uint8_t n)
{
    uint160 h;
    h.data()[0] = n;
    h.data()[19] = 0x5a;
    return PKHash(h);
}

// A wallet state with the model opened on it. Entries written to state->address_book before Open()
// are there when the table loads; later ones need a notification. Members are destroyed in reverse
// order, so the model goes before this handle on the state, and both go before the fixture base.
struct Book : WalletFixture {
    std::shared_ptr<FakeWalletState> state{loader.AddLoaded("book")};
    std::unique_ptr<WalletModel> model;
    // The model is null until this runs, and table() and Addresses() dereference it, so call this
    // first.
    void Open() { model = Model(state); }
    //! Sending "one" and "two" (Foreign(1), Foreign(2)) and the wallet's own "mine", returned.
    CTxDestination OpenWithTwoSendingAndOneOwn()
    {
        state->address_book[Foreign(1)] = {"one", wallet::AddressPurpose::SEND};
        state->address_book[Foreign(2)] = {"two", wallet::AddressPurpose::SEND};
        const CTxDestination own = state->AddKey();
        state->address_book[own] = {"mine", wallet::AddressPurpose::RECEIVE};
        Open();
        return own;
    }
    AddressTableModel& table() { return *model->getAddressTableModel(); }
    // Reads the address column row by row through the model interface, so the result shows the
    // table's own order and includes rows that have no kind, such as a refund entry.
    std::vector<QString> Addresses()
    {
        std::vector<QString> out;
        for (int i = 0; i < table().rowCount(); ++i) out.push_back(table().index(i, AddressTableModel::AddressColumn).data().toString());
        return out;
    }
};

// Reads in binary mode so that line endings and a leading byte-order mark reach the checks
// unchanged. A file that cannot be opened gives an empty string rather than an error.
std::string Bytes(const fs::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}
} // namespace

TEST(AddressTableModel, LoadsSortedThenChangesOnlyThroughNotifications)
{
    Book f;
    // The numbers are out of order on purpose for the sorting check below, which compares the
    // address texts and not these numbers or the labels.
    for (uint8_t n : {9, 3, 7}) f.state->address_book[Foreign(n)] = {"n" + std::to_string(n), wallet::AddressPurpose::SEND};
    f.state->address_book[Foreign(5)] = {"refund", wallet::AddressPurpose::REFUND};
    const CTxDestination own = f.state->AddKey();
    f.state->address_book[own] = {"", std::nullopt}; // no stored purpose: receive, as the wallet's own
    f.Open();
    auto sorted = f.Addresses();
    // Three sending entries, the refund and the wallet's own make 3 + 1 + 1 = 5: the refund entry
    // takes up a row although views are not meant to show it.
    ASSERT_EQ(sorted.size(), 5u);
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));

    auto& t = f.table();
    // Rows are found by address because their position follows from the sorted address text, which
    // a test cannot easily foretell.
    const int refund_row = t.lookupAddress(Addr(Foreign(5)));
    ASSERT_GE(refund_row, 0);
    EXPECT_FALSE(t.index(refund_row, 0).data(AddressTableModel::KindRole).isValid()); // hidden row
    const int own_row = t.lookupAddress(Addr(own));
    EXPECT_EQ(t.index(own_row, 0).data(AddressTableModel::KindRole).toString(), "R");
    // An empty label has two faces: the display role gives a placeholder for people, the edit role
    // the stored empty text. Code that saves, copies or exports a label has to use the edit role.
    EXPECT_EQ(t.index(own_row, 0).data(Qt::DisplayRole).toString(), "(no label)");
    EXPECT_EQ(t.index(own_row, 0).data(Qt::EditRole).toString(), "");
    EXPECT_EQ(t.index(t.lookupAddress(Addr(Foreign(3))), 0).data(AddressTableModel::KindRole).toString(), "S");
    // The lookup compares exact text, so the same address in lower case is not found.
    EXPECT_EQ(t.lookupAddress(Addr(Foreign(3)).toLower()), -1);
    EXPECT_EQ(t.flags(t.index(own_row, 1)) & Qt::ItemIsEditable, Qt::NoItemFlags);
    EXPECT_NE(t.flags(t.index(own_row, 0)) & Qt::ItemIsEditable, Qt::NoItemFlags);

    // Changes arrive only as notifications from a wallet thread; a new row lands at its place.
    // A notification that does not fit the rows leaves them and says so in Qt's log.
    struct Step {
        const char* what;
        CTxDestination dest;
        const char* label;
        wallet::AddressPurpose purpose;
        ChangeType change;
        // The row count after this step, with the steps before it already applied.
        int expect_rows;
        const char* expect_warning; // null: none
    };
    // The steps build on one another and cannot be reordered. From 5 rows, adding Foreign(6) gives
    // 6; the repeated addition, the update and the update of an absent entry keep 6; deleting
    // Foreign(3) gives 5, and deleting it again keeps 5.
    const Step steps[] = {
        {"new entry between rows", Foreign(6), "six", wallet::AddressPurpose::SEND, CT_NEW, 6, nullptr},
        {"new entry already present: only logged", Foreign(6), "again", wallet::AddressPurpose::SEND, CT_NEW, 6,
         "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model"},
        {"updated entry: kind and label change", Foreign(6), "renamed", wallet::AddressPurpose::RECEIVE, CT_UPDATED, 6, nullptr},
        {"update of an absent entry: only logged", Foreign(8), "x", wallet::AddressPurpose::SEND, CT_UPDATED, 6,
         "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model"},
        {"deleted entry", Foreign(3), "", wallet::AddressPurpose::SEND, CT_DELETED, 5, nullptr},
        {"deletion of an absent entry: only logged", Foreign(3), "", wallet::AddressPurpose::SEND, CT_DELETED, 5,
         "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const std::vector<QString> before = f.Addresses();
        // Must exist before the notification is fired and handled, or the warning would be missed.
        // A new one for each step keeps earlier warnings out of the comparison.
        QtMessages messages;
        // The join makes sure the notification has been sent before this thread processes its
        // events, and lets the lambda use the loop variable by reference. Without processEvents()
        // a change queued to this thread would not yet show in the rows.
        std::thread{[&] { f.state->address_book_changed.Fire(s.dest, std::string{s.label}, false, s.purpose, s.change); }}.join();
        QCoreApplication::processEvents();
        EXPECT_EQ(t.rowCount(), s.expect_rows);
        auto now = f.Addresses();
        EXPECT_TRUE(std::is_sorted(now.begin(), now.end()));
        const QStringList warnings = messages.Matching("AddressTablePriv::updateEntry");
        if (s.expect_warning) {
            EXPECT_EQ(warnings, QStringList{s.expect_warning});
            EXPECT_EQ(now, before);
        } else {
            EXPECT_TRUE(warnings.isEmpty()) << warnings.join("\n").toStdString();
        }
    }
    // The label went from "six" to "renamed"; "again", from the refused addition, left no trace.
    // The kind followed the update too, from sending to receiving.
    const int six = t.lookupAddress(Addr(Foreign(6)));
    EXPECT_EQ(t.index(six, 0).data(Qt::EditRole).toString(), "renamed");
    EXPECT_EQ(t.index(six, 0).data(AddressTableModel::KindRole).toString(), "R");
    EXPECT_EQ(t.lookupAddress(Addr(Foreign(3))), -1);

    // A picker's table of key hashes only leaves out other kinds; the shared table keeps them.
    f.state->address_book[WitnessV0KeyHash(uint160{})] = {"segwit", wallet::AddressPurpose::SEND};
    QObject owner;
    // The witness entry above went straight into the state with no notification, so a table has to
    // be built after it to meet it. That is why the picker is made here and not at the start.
    AddressTableModel* picker{f.model->makeAddressTable(/*pk_hash_only=*/true, &owner)};
    // An empty picker would let the loop below pass without checking anything.
    ASSERT_GT(picker->rowCount(), 0);
    for (int i = 0; i < picker->rowCount(); ++i) {
        const QString a{picker->index(i, AddressTableModel::AddressColumn).data().toString()};
        EXPECT_TRUE(std::holds_alternative<PKHash>(DecodeDestination(a.toStdString()))) << a.toStdString();
    }
    // Making a picker neither replaces nor returns the shared table.
    EXPECT_EQ(&f.table(), f.model->getAddressTableModel());
}

TEST(AddressTableModel, EditsAndAdditionsReportTheirResult)
{
    Book f;
    const CTxDestination own = f.OpenWithTwoSendingAndOneOwn();
    auto& t = f.table();
    // Looks the row up anew at each use, because moving an entry to another address or removing
    // one shifts the row numbers.
    auto cell = [&](const CTxDestination& d, int column) { return t.index(t.lookupAddress(Addr(d)), column); };

    struct Edit {
        const char* what;
        CTxDestination row;
        int column;
        QString value;
        bool expect_ok;
        AddressTableModel::EditResult expect_result;
        int expect_wallet_calls; // setAddressBook + delAddressBook
    };
    // Run in order on one table: Foreign(1) has to stay in place until the case that moves it to
    // Foreign(4). That move costs two wallet calls, one deletion and one store. In the last case
    // setData() returns true with EditOk and no wallet call, so success there does not mean that
    // something changed.
    const Edit edits[] = {
        {"same label", Foreign(1), 0, "one", false, AddressTableModel::EditNoChanges, 0},
        {"new label", Foreign(1), 0, "uno", true, AddressTableModel::EditOk, 1},
        {"invalid address", Foreign(1), 1, "not an address", false, AddressTableModel::EditInvalidAddress, 0},
        {"own address", Foreign(1), 1, Addr(Foreign(1)), false, AddressTableModel::EditNoChanges, 0},
        {"address of another sending entry", Foreign(1), 1, Addr(Foreign(2)), false, AddressTableModel::EditDuplicateAddress, 0},
        {"address of a receiving entry", Foreign(1), 1, Addr(own), false, AddressTableModel::EditDuplicateAddress, 0},
        {"moved to a new address", Foreign(1), 1, Addr(Foreign(4)), true, AddressTableModel::EditOk, 2},
        {"receiving address cannot move", own, 1, Addr(Foreign(5)), true, AddressTableModel::EditOk, 0},
    };
    for (const auto& e : edits) {
        SCOPED_TRACE(e.what);
        // The counters run on through the whole test, so each case measures its own share as a
        // difference from here.
        const int calls = f.state->set_address_book_calls + f.state->del_address_book_calls;
        EXPECT_EQ(t.setData(cell(e.row, e.column), e.value, Qt::EditRole), e.expect_ok);
        EXPECT_EQ(t.getEditResult(), e.expect_result);
        EXPECT_EQ(f.state->set_address_book_calls + f.state->del_address_book_calls - calls, e.expect_wallet_calls);
    }
    // The moved entry came back as a deletion and an addition, with its label.
    EXPECT_EQ(t.lookupAddress(Addr(Foreign(1))), -1);
    EXPECT_EQ(cell(Foreign(4), 0).data(Qt::EditRole).toString(), "uno");

    // Removing: one sending row only.
    const int calls = f.state->del_address_book_calls;
    // Three refusals: two rows at once, a receiving row, and the row number just past the end. The
    // unchanged deletion count shows that they are turned down before the wallet is asked.
    EXPECT_FALSE(t.removeRows(t.lookupAddress(Addr(Foreign(2))), 2));
    EXPECT_FALSE(t.removeRows(t.lookupAddress(Addr(own)), 1));
    EXPECT_FALSE(t.removeRows(t.rowCount(), 1));
    EXPECT_EQ(f.state->del_address_book_calls, calls);
    EXPECT_TRUE(t.removeRows(t.lookupAddress(Addr(Foreign(2))), 1));
    EXPECT_EQ(t.lookupAddress(Addr(Foreign(2))), -1);

    struct Add {
        const char* what;
        QString kind;
        QString address;
        int key_failures;   // new-address requests that fail
        const char* unlock; // passphrase typed at the unlock request; null: cancelled
        bool expect_address;
        AddressTableModel::EditResult expect_result;
        int expect_requests;
    };
    // A receiving address is requested once, and a second time only after an unlock. With one
    // failure and "pw" the second request succeeds, giving 2 requests; with two failures the
    // second fails as well, giving 2 requests and EditKeyGenerationFailed; a cancelled unlock
    // stops at 1. An unknown kind returns no address yet leaves EditOk, so the returned string has
    // to be checked as well as the result.
    const Add adds[] = {
        {"sending", "S", Addr(Foreign(7)), 0, nullptr, true, AddressTableModel::EditOk, 0},
        {"sending, invalid", "S", "nonsense", 0, nullptr, false, AddressTableModel::EditInvalidAddress, 0},
        {"sending, already receiving", "S", Addr(own), 0, nullptr, false, AddressTableModel::EditDuplicateAddress, 0},
        {"receiving", "R", "", 0, nullptr, true, AddressTableModel::EditOk, 1},
        {"receiving, unlock cancelled: no second request", "R", "", 1, nullptr, false, AddressTableModel::EditUnlockFailed, 1},
        {"receiving, unlocked, still no key", "R", "", 2, "pw", false, AddressTableModel::EditKeyGenerationFailed, 2},
        {"receiving after unlocking", "R", "", 1, "pw", true, AddressTableModel::EditOk, 2},
        {"another kind", "X", Addr(Foreign(8)), 0, nullptr, false, AddressTableModel::EditOk, 0},
    };
    f.state->crypted = true;
    f.state->passphrase = "pw";
    const char* typed = nullptr;
    // Stands in for the passphrase prompt. A functor connected without a context object runs
    // directly inside the emit, so the wallet is already unlocked when addRow() carries on. It
    // reads the variable by reference, so one connection serves all the cases; null does nothing,
    // which acts as a cancelled prompt.
    QObject::connect(f.model.get(), &WalletModel::requireUnlock, [&] {
        if (typed) f.model->setWalletLocked(false, SecureString{typed});
    });
    for (const auto& a : adds) {
        SCOPED_TRACE(a.what);
        f.state->locked = true;
        f.state->new_destination_failures = a.key_failures;
        typed = a.unlock;
        const int requests = f.state->new_destination_calls;
        const int rows = t.rowCount();
        const QString got = t.addRow(a.kind, "label", a.address, OutputType::LEGACY);
        // A null string, not merely an empty one, is how addRow() reports that no address was
        // added.
        EXPECT_EQ(!got.isNull(), a.expect_address);
        EXPECT_EQ(t.getEditResult(), a.expect_result);
        EXPECT_EQ(f.state->new_destination_calls - requests, a.expect_requests);
        EXPECT_EQ(t.rowCount(), rows + (a.expect_address ? 1 : 0));
        if (a.expect_address) EXPECT_GE(t.lookupAddress(got), 0);
        EXPECT_TRUE(f.state->locked); // relocked when the addition unlocked it
    }
}

TEST(EditAddressDialog, ARefusedEditKeepsTheDialogOpenWithItsFields)
{
    struct Case {
        const char* what;
        EditAddressDialog::Mode mode;
        QString label, address; // typed into the fields
        bool expect_accepted;
        std::optional<QString> expect_box; // the warning shown
    };
    Book f;
    const CTxDestination own = f.OpenWithTwoSendingAndOneOwn();
    // The cases share the book, so their order matters. The third restores "uno" at Foreign(1),
    // which makes the fourth a true no-change, and that still closes the dialog as accepted.
    // Renaming the receiving entry to "ours" comes last because earlier warnings quote its label
    // "mine".
    const Case cases[] = {
        {"edit: label only", EditAddressDialog::ChangeSendingAddress, "uno", Addr(Foreign(1)), true, {}},
        {"edit: label and address together", EditAddressDialog::ChangeSendingAddress, "moved", Addr(Foreign(3)), true, {}},
        {"edit: back to the first address", EditAddressDialog::ChangeSendingAddress, "uno", Addr(Foreign(1)), true, {}},
        {"edit: unchanged", EditAddressDialog::ChangeSendingAddress, "uno", Addr(Foreign(1)), true, {}},
        {"edit: invalid address", EditAddressDialog::ChangeSendingAddress, "uno", "bad", false,
         "The entered address \"bad\" is not a valid Vorlent address."},
        {"edit: empty address", EditAddressDialog::ChangeSendingAddress, "uno", "", false, "The entered address \"\" is not a valid Vorlent address."},
        {"edit: duplicate of a sending entry", EditAddressDialog::ChangeSendingAddress, "uno", Addr(Foreign(2)), false,
         QString("The entered address \"%1\" is already in the address book with label \"two\".").arg(Addr(Foreign(2)))},
        {"edit: duplicate of a receiving entry", EditAddressDialog::ChangeSendingAddress, "uno", Addr(own), false,
         QString("Address \"%1\" already exists as a receiving address with label \"mine\" and so cannot be added as a sending address.").arg(Addr(own))},
        {"add: receiving address", EditAddressDialog::AddSendingAddress, "x", Addr(own), false,
         QString("Address \"%1\" already exists as a receiving address with label \"mine\" and so cannot be added as a sending address.").arg(Addr(own))},
        {"add: invalid", EditAddressDialog::AddSendingAddress, "x", "bad", false, "The entered address \"bad\" is not a valid Vorlent address."},
        {"add: new", EditAddressDialog::AddSendingAddress, "x", Addr(Foreign(9)), true, {}},
        {"edit receiving: label only", EditAddressDialog::ChangeReceivingAddress, "ours", Addr(own), true, {}},
    };
    CTxDestination sending = Foreign(1); // the sending row the editing cases work on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto boxes = std::make_shared<std::vector<Box>>();
        EditAddressDialog dialog(c.mode);
        dialog.setModel(&f.table());
        const CTxDestination row = c.mode == EditAddressDialog::ChangeReceivingAddress ? own : sending;
        // An addition has no row to load and starts from the fields typed below.
        if (c.mode != EditAddressDialog::AddSendingAddress) dialog.loadRow(f.table().lookupAddress(Addr(row)));
        dialog.findChild<QLineEdit*>("labelEdit")->setText(c.label);
        if (c.mode != EditAddressDialog::ChangeReceivingAddress) dialog.findChild<QValidatedLineEdit*>("addressEdit")->setText(c.address);
        // Has to be in place before accept(), since the warning is raised and answered inside that
        // call.
        if (c.expect_box) AnswerBoxes(boxes, {"OK"});
        dialog.open();
        if (c.mode == EditAddressDialog::AddSendingAddress && c.expect_accepted) Screenshot(dialog, "edit_address");
        dialog.accept();
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.expect_accepted);
        EXPECT_EQ(dialog.isVisible(), !c.expect_accepted);
        if (c.expect_box) {
            ASSERT_EQ(boxes->size(), 1u);
            EXPECT_EQ(boxes->at(0).text, *c.expect_box);
            EXPECT_EQ(boxes->at(0).title, dialog.windowTitle());
            EXPECT_EQ(dialog.findChild<QValidatedLineEdit*>("addressEdit")->text(), c.address); // fields kept
        } else {
            EXPECT_TRUE(boxes->empty());
        }
        if (c.expect_accepted) {
            EXPECT_EQ(dialog.getAddress(), c.address);
            // Looks the entry up by its new address, so this covers both the move and the label:
            // after the second case Foreign(3) must carry "moved".
            EXPECT_EQ(f.table().index(f.table().lookupAddress(c.address), 0).data(Qt::EditRole).toString(), c.label);
            // Keeps the next editing case on the entry's present address. After the move to
            // Foreign(3), the third case loads that row and moves it back to Foreign(1); a refused
            // edit leaves the value alone.
            if (c.mode == EditAddressDialog::ChangeSendingAddress) sending = DecodeDestination(c.address.toStdString());
        }
    }

    // Escape in either field closes the dialog and saves nothing; before any save the dialog's
    // address is the one it was given.
    for (const char* field : {"labelEdit", "addressEdit"}) {
        SCOPED_TRACE(field);
        EditAddressDialog dialog(EditAddressDialog::AddSendingAddress);
        dialog.setModel(&f.table());
        dialog.setAddress(Addr(Foreign(8)));
        EXPECT_EQ(dialog.getAddress(), Addr(Foreign(8)));
        dialog.findChild<QLineEdit*>("labelEdit")->setText("unsaved");
        const int calls = f.state->set_address_book_calls;
        dialog.open();
        // The key goes to the field that would have the focus, not to the dialog, so this also
        // shows that the field does not swallow it.
        QTest::keyClick(dialog.findChild<QLineEdit*>(field), Qt::Key_Escape);
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(f.state->set_address_book_calls, calls);
        EXPECT_EQ(f.table().lookupAddress(Addr(Foreign(8))), -1);
    }
}

// An entry the wallet refuses to store: the dialog says so and stays open with what was typed,
// and the table keeps what the wallet holds.
TEST(EditAddressDialog, AnEntryTheWalletCannotStoreIsShownAsRefused)
{
    Book f;
    const CTxDestination own = f.OpenWithTwoSendingAndOneOwn();
    struct Case {
        const char* what;
        EditAddressDialog::Mode mode;
        CTxDestination row; // edited, or for an addition the new address
        QString held;       // the label the table shows afterwards; none for an addition
    };
    const Case cases[] = {
        {"sending label", EditAddressDialog::ChangeSendingAddress, Foreign(1), "one"},
        {"receiving label", EditAddressDialog::ChangeReceivingAddress, own, "mine"},
        {"new sending address", EditAddressDialog::AddSendingAddress, Foreign(9), ""},
    };
    // Set after the book is opened, so the entries load normally and just the later changes are
    // refused.
    f.state->refuse_address_book = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto boxes = std::make_shared<std::vector<Box>>();
        EditAddressDialog dialog(c.mode);
        dialog.setModel(&f.table());
        if (c.mode != EditAddressDialog::AddSendingAddress) dialog.loadRow(f.table().lookupAddress(Addr(c.row)));
        // Differs from the labels held by the table, because an unchanged label is settled without
        // asking the wallet and would never meet the refusal.
        dialog.findChild<QLineEdit*>("labelEdit")->setText("typed");
        const QString typed_address{Addr(c.row)};
        if (c.mode != EditAddressDialog::ChangeReceivingAddress) dialog.findChild<QValidatedLineEdit*>("addressEdit")->setText(typed_address);
        AnswerBoxes(boxes, {"OK"});
        dialog.open();
        dialog.accept();
        EXPECT_TRUE(dialog.isVisible());
        ASSERT_EQ(boxes->size(), 1u);
        EXPECT_EQ(boxes->at(0).title, dialog.windowTitle());
        EXPECT_EQ(boxes->at(0).text, "The wallet could not store the address book entry. Nothing was changed.");
        EXPECT_EQ(boxes->at(0).icon, QMessageBox::Critical);
        EXPECT_EQ(dialog.findChild<QLineEdit*>("labelEdit")->text(), "typed");
        if (c.mode == EditAddressDialog::AddSendingAddress) {
            EXPECT_EQ(f.table().lookupAddress(typed_address), -1);
        } else {
            EXPECT_EQ(f.table().index(f.table().lookupAddress(Addr(c.row)), 0).data(Qt::EditRole).toString(), c.held);
        }
        // The refused dialog is still open, so it is closed here before the next case makes its
        // own.
        dialog.reject();
    }
}

TEST(CsvModelWriter, FieldsReadBackByPythonsCsvModuleUnderEveryLocale)
{
    test_util::TempDir dir;
    QStandardItemModel model(0, 2);
    const QStringList labels{"plain", "with \"quotes\"", "a, comma", "two\nlines", "", "Привет 👋 мир", "=1+1"};
    for (const auto& l : labels) model.appendRow({new QStandardItem(l), new QStandardItem("x")});
    // Items without data hold invalid values, which are expected in the file as empty fields, the
    // same as an empty label.
    model.appendRow({new QStandardItem(), new QStandardItem()}); // invalid values

    // The process's locale codec is fixed at start-up: a C locale is made by its codec, ASCII
    // only, as a service's environment has it.
    QTextCodec* const keep = QTextCodec::codecForLocale();
    struct Case {
        const char* what;
        const char* codec;
        bool with_model;
        bool with_columns;
        std::string expect_json;
    };
    // The expected text is JSON limited to ASCII, so letters outside it appear as escapes. The
    // emoji U+1F44B lies above U+FFFF and takes a surrogate pair: less 0x10000 it is 0xF44B, whose
    // upper bits give d83d and lower ten bits dc4b. "=1+1" is expected back exactly as it was put
    // in.
    const std::string rows = R"([["Label", "Address"], ["plain", "x"], ["with \"quotes\"", "x"], ["a, comma", "x"], ["two\nlines", "x"], ["", "x"], )"
                             R"(["\u041f\u0440\u0438\u0432\u0435\u0442 \ud83d\udc4b \u043c\u0438\u0440", "x"], ["=1+1", "x"], ["", ""]])";
    // Seven labels and the row of invalid values make 8 rows, and the header makes 9 lines, hence
    // nine empty lists when no columns are set.
    const Case cases[] = {
        {"under a C locale", "US-ASCII", true, true, rows + "\n"},
        {"under a Latin-1 locale", "ISO-8859-1", true, true, rows + "\n"},
        {"under a UTF-8 locale", "UTF-8", true, true, rows + "\n"},
        {"no model: the header only", "US-ASCII", false, true, "[[\"Label\", \"Address\"]]\n"},
        {"no columns: empty lines", "US-ASCII", true, false, "[" + std::string("[], [], [], [], [], [], [], [], []").substr(0) + "]\n"},
    };
    std::string first_bytes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A null codec would reset the locale to its default, and the case would then pass without
        // testing the one it names.
        ASSERT_TRUE(QTextCodec::codecForName(c.codec));
        QTextCodec::setCodecForLocale(QTextCodec::codecForName(c.codec));
        // The loop variable is a reference into the array, so the pointer difference is the case's
        // index and each case gets a file of its own.
        const fs::path file = dir.path() / (std::to_string(&c - cases) + ".csv");
        CSVModelWriter writer(QString::fromStdString(file.string()));
        if (c.with_model) writer.setModel(&model);
        if (c.with_columns) {
            writer.addColumn("Label", 0, Qt::EditRole);
            writer.addColumn("Address", 1, Qt::EditRole);
        }
        ASSERT_TRUE(writer.write());
        EXPECT_EQ(ReadCsv(file), c.expect_json);
        const std::string bytes = Bytes(file);
        EXPECT_NE(bytes.substr(0, 3), "\xEF\xBB\xBF"); // no byte-order mark
        if (c.with_model && c.with_columns) {
            // A quote inside a field is doubled and the field itself is quoted, so the label's
            // last quote is followed by two more characters of the same kind.
            EXPECT_NE(bytes.find("\"with \"\"quotes\"\"\""), std::string::npos);
            // The first full export becomes the reference, and the later full exports are compared
            // with it byte by byte. The cases without a model or columns have other contents and
            // take no part.
            if (first_bytes.empty()) {
                first_bytes = bytes;
            } else {
                EXPECT_EQ(bytes, first_bytes); // identical under every locale
            }
        }
    }
    // The locale codec belongs to the whole process, so it is put back for the tests that run
    // afterwards.
    QTextCodec::setCodecForLocale(keep);

    // The parent directory does not exist: write() has to report failure and not create it.
    CSVModelWriter unwritable(QString::fromStdString((dir.path() / "missing" / "out.csv").string()));
    EXPECT_FALSE(unwritable.write());
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(AddressBookPage, ExportWritesTheVisibleRowsOrFailsNamingTheFile)
{
    Book f;
    f.state->address_book[Foreign(1)] = {"Zeta", wallet::AddressPurpose::SEND};
    f.state->address_book[Foreign(2)] = {"alpha", wallet::AddressPurpose::SEND};
    f.state->address_book[Foreign(3)] = {"", wallet::AddressPurpose::SEND};
    f.state->address_book[f.state->AddKey()] = {"mine", wallet::AddressPurpose::RECEIVE};
    f.Open();
    test_util::TempDir dir;
    // Declared before the page, so it is destroyed after the page that was given a pointer to it.
    const std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    AddressBookPage page(style.get(), AddressBookPage::ManageAddresses, AddressBookPage::SendingList);
    page.setModel(&f.table());
    EXPECT_EQ(page.windowTitle(), "Sending VKIV-addresses - book");
    auto* view = page.findChild<QTableView*>("tableView");
    EXPECT_EQ(view->model()->rowCount(), 3); // the receiving row is on the other list

    struct Case {
        const char* what;
        QString search;
        std::string expect_json;
    };
    // Ignoring case puts "alpha" before "Zeta"; by character code Z, 90, would come before a, 97.
    // In "al?h*" the question mark stands for the p and the star for the final a. "no lab" finds
    // the unlabelled row through its "(no label)" display, yet the file gets the empty label.
    const Case cases[] = {
        {"all rows, sorted by label without case", "",
         "[[\"Label\", \"Address\"], [\"\", \"" + Addr(Foreign(3)).toStdString() + "\"], [\"alpha\", \"" + Addr(Foreign(2)).toStdString() + "\"], [\"Zeta\", \"" +
             Addr(Foreign(1)).toStdString() + "\"]]\n"},
        {"a search matches inside the label, without case", "ET", "[[\"Label\", \"Address\"], [\"Zeta\", \"" + Addr(Foreign(1)).toStdString() + "\"]]\n"},
        {"rows without a label match the text of their display", "no lab", "[[\"Label\", \"Address\"], [\"\", \"" + Addr(Foreign(3)).toStdString() + "\"]]\n"},
        {"wildcards", "al?h*", "[[\"Label\", \"Address\"], [\"alpha\", \"" + Addr(Foreign(2)).toStdString() + "\"]]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        page.findChild<QLineEdit*>("searchLineEdit")->setText(c.search);
        if (c.search.isEmpty()) Screenshot(page, "address_book");
        const fs::path file = dir.path() / (std::string("book") + std::to_string(&c - cases) + ".csv");
        FillNextFileDialog("Comma separated file (*.csv)", QString::fromStdString(file.string()));
        // Invoked by name on the page's own thread, the slot runs to its end before this returns,
        // so the file can be read straight away. The file dialog's answer therefore has to be
        // prepared first.
        QMetaObject::invokeMethod(&page, "on_exportButton_clicked");
        EXPECT_EQ(ReadCsv(file), c.expect_json);
    }

    // Copying from a row without a label: the label is the empty text, not the display's
    // "(no label)"; the address is the row's.
    page.findChild<QLineEdit*>("searchLineEdit")->setText("");
    // With the search cleared all three rows are back, and the empty label sorts first, so row 0
    // is Foreign(3). The next check confirms this before the copies rely on it.
    view->selectRow(0);
    ASSERT_EQ(view->selectionModel()->selectedRows(AddressTableModel::AddressColumn).at(0).data().toString(), Addr(Foreign(3)));
    const auto trigger = [&](const QString& text) {
        for (auto* menu : page.findChildren<QMenu*>()) {
            for (auto* action : menu->actions()) {
                if (action->text() == text) action->trigger();
            }
        }
    };
    // Gives the clipboard a known text, so that finding it empty afterwards proves the copy
    // replaced it and did not simply do nothing.
    QApplication::clipboard()->setText("before");
    trigger("Copy &Label");
    EXPECT_EQ(QApplication::clipboard()->text(), "");
    trigger("&Copy Address");
    EXPECT_EQ(QApplication::clipboard()->text(), Addr(Foreign(3)));

    // A file that cannot be made, even by root.
    auto boxes = std::make_shared<std::vector<Box>>();
    const QString target = "/proc/vk.csv";
    FillNextFileDialog("Comma separated file (*.csv)", target);
    AnswerBoxes(boxes, {"OK"});
    QMetaObject::invokeMethod(&page, "on_exportButton_clicked");
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ(boxes->at(0).title, "Exporting Failed");
    EXPECT_EQ(boxes->at(0).text, QString("There was an error trying to save the address list to %1. Please try again.").arg(target));
}

TEST(AddressBookPage, ChooserAndReceivingList)
{
    Book f;
    f.state->address_book[Foreign(1)] = {"one", wallet::AddressPurpose::SEND};
    const CTxDestination own = f.state->AddKey();
    f.state->address_book[own] = {"mine", wallet::AddressPurpose::RECEIVE};
    f.Open();

    {   // The receiving list offers no new or delete, not even with a row selected.
        AddressBookPage page(nullptr, AddressBookPage::ManageAddresses, AddressBookPage::ReceivingList);
        page.setModel(&f.table());
        // Widgets in a window that is not shown report themselves as not visible, so without this
        // the checks on the two hidden buttons would pass whatever the page did.
        page.show();
        EXPECT_EQ(page.windowTitle(), "Receiving VKIV-addresses - book");
        auto* view = page.findChild<QTableView*>("tableView");
        ASSERT_EQ(view->model()->rowCount(), 1);
        view->selectRow(0);
        EXPECT_FALSE(page.findChild<QPushButton*>("newAddress")->isVisible());
        EXPECT_FALSE(page.findChild<QPushButton*>("deleteAddress")->isVisible());
        EXPECT_TRUE(page.findChild<QPushButton*>("copyAddress")->isEnabled());
        QStringList actions;
        for (auto* menu : page.findChildren<QMenu*>()) {
            for (auto* a : menu->actions()) actions << a->text();
        }
        EXPECT_EQ(actions, (QStringList{"&Copy Address", "Copy &Label", "&Edit"}));
    }
    struct Case {
        const char* what;
        bool select;
        bool accept; // else rejected (Escape)
        int expect_result;
        QString expect_chosen;
    };
    // The list holds one sending row, so row 0 is Foreign(1). Choosing with nothing selected ends
    // as rejected, although the same button was clicked. After Escape the address is filled all
    // the same, so a caller has to look at the result of exec() before using it.
    const Case cases[] = {
        {"choose with no row selected: rejected", false, true, QDialog::Rejected, ""},
        {"choose a row", true, true, QDialog::Accepted, Addr(Foreign(1))},
        {"Escape with a row selected: rejected, the address still filled", true, false, QDialog::Rejected, Addr(Foreign(1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AddressBookPage page(nullptr, AddressBookPage::ChooseAddress, AddressBookPage::SendingList);
        page.setModel(&f.table());
        EXPECT_EQ(page.windowTitle(), "Choose the address to send coins to");
        EXPECT_EQ(page.findChild<QPushButton*>("closeButton")->text(), "C&hoose");
        // Registered before exec(), which does not return until the page is closed; the selection
        // and the closing key or click have to happen from inside it.
        OnNextModalOf<AddressBookPage>([&](AddressBookPage* p) {
            auto* view = p->findChild<QTableView*>("tableView");
            if (c.select) view->selectRow(0);
            if (c.accept) {
                p->findChild<QPushButton*>("closeButton")->click();
            } else {
                QTest::keyClick(view, Qt::Key_Escape);
            }
        });
        EXPECT_EQ(page.exec(), c.expect_result);
        EXPECT_EQ(page.getChosenAddress(), c.expect_chosen);
    }
}
