// The address book, the passphrase dialog and the sign/verify dialog over real descriptor
// wallets: entries written to and read back from the SQLite file, keys of the real managers,
// signatures checked by the node's verifymessage command.
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/askpassphrasedialog.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/signverifymessagedialog.h>
#include <qt/walletmodel.h>

#include <interfaces/handler.h>
#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/signmessage.h>
#include <support/allocators/secure.h>
#include <test/node/util/chain_builder.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/walletrpc/wallet_rpc_node.h>
#include <univalue/univalue.h>
#include <util/threadnames.h>
#include <wallet/wallet.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace qt_test;
using walletrpc_test::JsonArgs;

namespace {
//! An address of a key no wallet of the test holds.
std::string RealBookForeign(const std::string& who, OutputType type = OutputType::BECH32)
{
    const CPubKey key{test_chain::KeyFromText("realbook " + who).GetPubKey()};
    return EncodeDestination(type == OutputType::LEGACY ? CTxDestination{PKHash{key}} : CTxDestination{WitnessV0KeyHash{key}});
}

std::vector<QString> RealBookAddresses(AddressTableModel& table)
{
    std::vector<QString> out;
    for (int i = 0; i < table.rowCount(); ++i) out.push_back(table.index(i, AddressTableModel::AddressColumn).data().toString());
    return out;
}

//! The label record's value as the sqlite3 tool reads it; empty when the file has none.
std::string RealBookStoredLabel(RealWallets& real, const std::string& wallet, const std::string& address)
{
    return real.Sql(wallet, "SELECT hex(value) FROM main WHERE key = x'" + WalletKeyHex("name", address) + "';");
}
} // namespace

TEST(AddressTableModelReal, EntriesFromRpcAndTheGuiReachTheFileAndComeBackSorted)
{
    RealWallets real;
    WalletModel* model{real.Create("book")};
    ASSERT_TRUE(model);
    AddressTableModel* table{model->getAddressTableModel()};
    const int first_rows{table->rowCount()};

    // Labels set by RPC behind the GUI's back, on a thread of their own: each lands at its sorted place.
    const std::vector<std::string> names{"carol", "alice", "bob"};
    for (const std::string& name : names) {
        ASSERT_TRUE(OnOtherThread([&] { real.rpc().CallWallet("book", "setlabel", JsonArgs(RealBookForeign(name), name)); }));
        const auto rows{RealBookAddresses(*table)};
        EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end()));
    }
    ASSERT_EQ(table->rowCount(), first_rows + 3);
    const int alice{table->lookupAddress(QString::fromStdString(RealBookForeign("alice")))};
    ASSERT_GE(alice, 0);
    EXPECT_EQ(table->index(alice, AddressTableModel::LabelColumn).data(AddressTableModel::KindRole).toString(), AddressTableModel::Send);
    // A receiving address with a label, from the RPC too: the wallet owns it, so the row is "R".
    std::string own;
    ASSERT_TRUE(OnOtherThread([&] { own = real.rpc().CallWallet("book", "getnewaddress", JsonArgs("salary")).get_str(); }));
    const int own_row{table->lookupAddress(QString::fromStdString(own))};
    ASSERT_GE(own_row, 0);
    EXPECT_EQ(table->index(own_row, AddressTableModel::LabelColumn).data(AddressTableModel::KindRole).toString(), AddressTableModel::Receive);
    EXPECT_EQ(table->index(own_row, AddressTableModel::LabelColumn).data(Qt::EditRole).toString(), "salary");

    // Edits through the table: each refusal with its result and nothing written.
    struct Edit {
        const char* what;
        std::string row;
        int column;
        QString value;
        bool expect_ok;
        AddressTableModel::EditResult expect_result;
    };
    const Edit edits[] = {
        {"new label", RealBookForeign("alice"), AddressTableModel::LabelColumn, "Alice B.", true, AddressTableModel::EditOk},
        {"same label", RealBookForeign("alice"), AddressTableModel::LabelColumn, "Alice B.", false, AddressTableModel::EditNoChanges},
        {"invalid address", RealBookForeign("alice"), AddressTableModel::AddressColumn, "not an address", false, AddressTableModel::EditInvalidAddress},
        {"address of another sending entry", RealBookForeign("alice"), AddressTableModel::AddressColumn, QString::fromStdString(RealBookForeign("bob")), false,
         AddressTableModel::EditDuplicateAddress},
        {"the wallet's own receiving address", RealBookForeign("alice"), AddressTableModel::AddressColumn, QString::fromStdString(own), false,
         AddressTableModel::EditDuplicateAddress},
        {"moved to a new address", RealBookForeign("carol"), AddressTableModel::AddressColumn, QString::fromStdString(RealBookForeign("dave")), true,
         AddressTableModel::EditOk},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        const QModelIndex cell{table->index(table->lookupAddress(QString::fromStdString(e.row)), e.column)};
        EXPECT_EQ(table->setData(cell, e.value, Qt::EditRole), e.expect_ok);
        EXPECT_EQ(table->getEditResult(), e.expect_result);
    }
    EXPECT_EQ(table->lookupAddress(QString::fromStdString(RealBookForeign("carol"))), -1);
    EXPECT_EQ(table->labelForAddress(QString::fromStdString(RealBookForeign("dave"))), "carol");

    // Additions of both kinds; a sending one already in the book is refused.
    EXPECT_EQ(table->addRow(AddressTableModel::Send, "erin", QString::fromStdString(RealBookForeign("erin")), OutputType::BECH32),
              QString::fromStdString(RealBookForeign("erin")));
    EXPECT_TRUE(table->addRow(AddressTableModel::Send, "again", QString::fromStdString(RealBookForeign("erin")), OutputType::BECH32).isNull());
    EXPECT_EQ(table->getEditResult(), AddressTableModel::EditDuplicateAddress);
    const QString received{table->addRow(AddressTableModel::Receive, "rent", "", OutputType::LEGACY)};
    ASSERT_FALSE(received.isNull());
    EXPECT_TRUE(std::holds_alternative<PKHash>(DecodeDestination(received.toStdString())));
    EXPECT_TRUE(model->wallet().isSpendable(DecodeDestination(received.toStdString())));
    // Removing a sending row deletes the wallet's entry.
    ASSERT_TRUE(table->removeRows(table->lookupAddress(QString::fromStdString(RealBookForeign("bob"))), 1));
    EXPECT_EQ(table->lookupAddress(QString::fromStdString(RealBookForeign("bob"))), -1);
    const std::vector<QString> before_close{RealBookAddresses(*table)};
    EXPECT_TRUE(std::is_sorted(before_close.begin(), before_close.end()));

    // The file holds what the table showed.
    ASSERT_TRUE(real.Close(model));
    EXPECT_EQ(RealBookStoredLabel(real, "book", RealBookForeign("alice")), StoredStringHex("Alice B.") + "\n");
    EXPECT_EQ(RealBookStoredLabel(real, "book", RealBookForeign("dave")), StoredStringHex("carol") + "\n");
    EXPECT_EQ(RealBookStoredLabel(real, "book", RealBookForeign("carol")), "");
    EXPECT_EQ(RealBookStoredLabel(real, "book", RealBookForeign("bob")), "");
    EXPECT_EQ(RealBookStoredLabel(real, "book", received.toStdString()), StoredStringHex("rent") + "\n");
    EXPECT_EQ(real.Sql("book", "SELECT hex(value) FROM main WHERE key = x'" + WalletKeyHex("purpose", received.toStdString()) + "';"),
              StoredStringHex("receive") + "\n");

    // Loaded again from the file: the same rows, sorted by address.
    WalletModel* again{real.Open("book")};
    ASSERT_TRUE(again);
    EXPECT_EQ(RealBookAddresses(*again->getAddressTableModel()), before_close);

    // A blank wallet has no key to hand out: the addition fails as key generation.
    WalletModel* blank{real.Create("blank", "", wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET)};
    ASSERT_TRUE(blank);
    EXPECT_TRUE(blank->getAddressTableModel()->addRow(AddressTableModel::Receive, "none", "", OutputType::BECH32).isNull());
    EXPECT_EQ(blank->getAddressTableModel()->getEditResult(), AddressTableModel::EditKeyGenerationFailed);
}

TEST(AskPassphraseDialogReal, ModesOutcomesAndWipedFields)
{
    struct Case {
        const char* what;
        AskPassphraseDialog::Mode mode;
        bool with_output;
        std::string p1, p2, p3;          // typed into the three fields
        std::vector<QString> answers;     // buttons pressed on the boxes that follow
        std::vector<QString> expect_titles;
        std::optional<QString> expect_text; // of the last box
        bool expect_accepted;
        std::string expect_output;       // the output passphrase afterwards
        std::string expect_wallet_pass;  // what unlocks the wallet afterwards ("" unencrypted)
        bool expect_locked;
    };
    const std::string k1024(1024, 'k');
    const std::string nul{"wr\0ng", 5};
    const Case cases[] = {
        {"encrypt through the model", AskPassphraseDialog::Encrypt, false, "", "new", "new", {"Continue", "OK"},
         {"Confirm wallet encryption", "Wallet encrypted"}, {}, true, "", "new", true},
        {"encrypt: Back keeps the dialog open", AskPassphraseDialog::Encrypt, false, "", "new", "new", {"Back"}, {"Confirm wallet encryption"}, {}, false, "", "", false},
        {"encrypt: mismatch", AskPassphraseDialog::Encrypt, false, "", "new", "other", {"Continue", "OK"},
         {"Confirm wallet encryption", "Wallet encryption failed"}, "The supplied passphrases do not match.", false, "", "", false},
        {"encrypt with output: handed back, nothing encrypted", AskPassphraseDialog::Encrypt, true, "", k1024, k1024, {"Continue", "Yes"},
         {"Confirm wallet encryption", "Wallet to be encrypted"}, {}, true, k1024, "", false},
        {"encrypt with output: Cancel rejects, output already filled", AskPassphraseDialog::Encrypt, true, "", "p", "p", {"Continue", "Cancel"},
         {"Confirm wallet encryption", "Wallet to be encrypted"}, {}, false, "p", "", false},
        {"unlock", AskPassphraseDialog::Unlock, true, "pw", "", "", {}, {}, {}, true, "pw", "pw", false},
        {"unlock, wrong: output untouched", AskPassphraseDialog::Unlock, true, "bad", "", "", {"OK"}, {"Wallet unlock failed"},
         "The passphrase entered for the wallet decryption was incorrect.", false, "", "pw", true},
        {"unlock, wrong with a zero byte", AskPassphraseDialog::Unlock, false, nul, "", "", {"OK"}, {"Wallet unlock failed"},
         "The passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with an earlier version of this software, please try again with only the characters up to — but not including — the first null character. If this is successful, please set a new passphrase to avoid this issue in the future.",
         false, "", "pw", true},
        {"change", AskPassphraseDialog::ChangePassphrase, false, "pw", "n2", "n2", {"OK"}, {"Wallet encrypted"}, "Wallet passphrase was successfully changed.", true, "", "n2", true},
        {"change, wrong old", AskPassphraseDialog::ChangePassphrase, false, "bad", "n2", "n2", {"OK"}, {"Passphrase change failed"},
         "The passphrase entered for the wallet decryption was incorrect.", false, "", "pw", true},
        {"change, mismatch", AskPassphraseDialog::ChangePassphrase, false, "pw", "n2", "n3", {"OK"}, {"Wallet encryption failed"},
         "The supplied passphrases do not match.", false, "", "pw", true},
        {"migration: handed back unchecked", AskPassphraseDialog::UnlockForMigration, true, "anything", "", "", {}, {}, {}, true, "anything", "pw", true},
    };
    RealWallets real;
    // Encrypt starts from an unencrypted wallet, every other mode from one encrypted with "pw"
    // and locked; a wallet that a row leaves as it found it serves the next row of its kind.
    WalletModel* unencrypted{nullptr};
    WalletModel* encrypted{nullptr};
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool encrypt{c.mode == AskPassphraseDialog::Encrypt};
        WalletModel*& spare{encrypt ? unencrypted : encrypted};
        if (!spare) spare = real.Create("w" + std::to_string(n++), encrypt ? "" : "pw");
        WalletModel* model{spare};
        ASSERT_TRUE(model);
        SecureString out;
        auto boxes{std::make_shared<std::vector<Box>>()};
        AnswerBoxes(boxes, c.answers);
        {
            AskPassphraseDialog dialog{c.mode, nullptr, c.with_output ? &out : nullptr};
            dialog.setModel(model);
            auto* e1 = dialog.findChild<QLineEdit*>("passEdit1");
            auto* e2 = dialog.findChild<QLineEdit*>("passEdit2");
            auto* e3 = dialog.findChild<QLineEdit*>("passEdit3");
            auto* ok = dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
            EXPECT_FALSE(ok->isEnabled());
            e1->setText(QString::fromUtf8(c.p1.data(), c.p1.size()));
            e2->setText(QString::fromStdString(c.p2));
            e3->setText(QString::fromStdString(c.p3));
            EXPECT_TRUE(ok->isEnabled());
            if (&c == cases) Screenshot(dialog, "passphrase_encrypt");
            if (&c == cases + 8) Screenshot(dialog, "passphrase_change");
            dialog.open();
            dialog.accept();
            ASSERT_TRUE(PassphraseWorkDone(dialog));
            EXPECT_EQ(dialog.result() == QDialog::Accepted && !dialog.isVisible(), c.expect_accepted);
            EXPECT_TRUE(e1->text().isEmpty() && e2->text().isEmpty() && e3->text().isEmpty()); // wiped whatever the outcome
        }
        std::vector<QString> titles;
        for (const Box& b : *boxes) titles.push_back(b.title);
        EXPECT_EQ(titles, c.expect_titles);
        if (c.expect_text) EXPECT_EQ(boxes->back().text, *c.expect_text);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expect_output);
        EXPECT_EQ(model->wallet().isLocked(), c.expect_locked);
        // The passphrase the wallet now takes, checked on its own.
        EXPECT_EQ(model->wallet().isCrypted(), !c.expect_wallet_pass.empty());
        if (!c.expect_wallet_pass.empty()) {
            model->wallet().lock();
            EXPECT_TRUE(model->wallet().unlock(SecureString{c.expect_wallet_pass.begin(), c.expect_wallet_pass.end()}));
            model->wallet().lock();
        }
        if (c.expect_wallet_pass != (encrypt ? "" : "pw")) spare = nullptr;
    }
}

namespace {
//! The names of the threads on which the steps of the real wallet's work that call back ran.
struct CallThreads {
    std::mutex mutex;
    std::vector<std::string> names;
    void Record()
    {
        std::lock_guard lock{mutex};
        names.push_back(util::ThreadGetInternalName());
    }
    std::vector<std::string> Take()
    {
        std::lock_guard lock{mutex};
        return std::exchange(names, {});
    }
};

/** Where the encryption is held: at its first reading of the calibration clock, before it takes
 *  any wallet lock. Off the GUI thread it waits there for `go`: set by an event it queues to the
 *  GUI thread, which runs `at_hold` first, or by the test when there is no `at_hold`. */
struct EncryptionGate {
    std::atomic<bool> first{true};
    std::atomic<bool> held{false};
    std::promise<void> go;
    std::function<void()> at_hold;
};

//! The wallet's clock records its thread and holds the first reading at the gate.
void HoldEncryption(wallet::CWallet& wallet, std::shared_ptr<CallThreads> seen, std::shared_ptr<EncryptionGate> gate)
{
    const std::thread::id gui{std::this_thread::get_id()};
    wallet.m_calibration_clock = [seen, self = gate, gui] {
        seen->Record();
        if (!self->first.exchange(false)) return std::chrono::steady_clock::now();
        // On the GUI thread, the old way, nothing can be waited for.
        if (std::this_thread::get_id() == gui) {
            self->held = true;
        } else {
            std::future<void> go{self->go.get_future()};
            self->held = true;
            if (self->at_hold) {
                QMetaObject::invokeMethod(QCoreApplication::instance(), [self] {
                    self->at_hold();
                    self->go.set_value();
                }, Qt::QueuedConnection);
            }
            go.wait();
        }
        return std::chrono::steady_clock::now();
    };
}

//! The busy row's text while it shows; empty otherwise.
QString BusyText(QWidget& dialog)
{
    auto* label = dialog.findChild<QLabel*>("workLabel");
    auto* bar = dialog.findChild<QProgressBar*>("workBar");
    return label && bar && !label->isHidden() && !bar->isHidden() ? label->text() : QString{};
}

//! Types the passphrases of the mode into a dialog over the model, then shows it and presses OK.
void TypeAndAccept(AskPassphraseDialog& dialog, WalletModel* model, const QString& p1, const QString& p2, const QString& p3)
{
    dialog.setModel(model);
    dialog.findChild<QLineEdit*>("passEdit1")->setText(p1);
    dialog.findChild<QLineEdit*>("passEdit2")->setText(p2);
    dialog.findChild<QLineEdit*>("passEdit3")->setText(p3);
    dialog.open();
    dialog.accept();
}
} // namespace

// Encrypting, unlocking and re-keying a real wallet through the dialog: every step of the
// wallet's work that calls back (the key derivation's calibration clock, the status
// notifications) runs on the model's passphrase thread. While the encryption is held there, an
// event queued to the GUI thread is delivered; the dialog then shows its busy row with its
// controls off, and a second OK, Cancel and closing change nothing.
TEST(AskPassphraseDialogThreads, WalletCallsRunOffTheGuiThreadWhileItsEventsGoOn)
{
    const auto seen{std::make_shared<CallThreads>()};
    const auto gate{std::make_shared<EncryptionGate>()};
    RealWallets real;
    WalletModel* model{real.Create("w")};
    ASSERT_TRUE(model);
    const std::unique_ptr<interfaces::Handler> status{model->wallet().handleStatusChanged([seen] { seen->Record(); })};
    HoldEncryption(*real.rpc().GetWallet("w"), seen, gate);
    const auto all_on_passphrase_thread = [&](const std::vector<std::string>& names) {
        return !names.empty() && std::all_of(names.begin(), names.end(), [](const std::string& n) { return n == "qt-walletpass"; });
    };

    auto boxes{std::make_shared<std::vector<Box>>()};
    bool delivered_while_held{false};
    {
        AskPassphraseDialog dialog{AskPassphraseDialog::Encrypt, nullptr};
        gate->at_hold = [&] {
            delivered_while_held = true;
            EXPECT_TRUE(dialog.findChild<QProgressBar*>("workBar")->isVisible());
            EXPECT_EQ(BusyText(dialog), "Encrypting wallet…");
            EXPECT_FALSE(dialog.findChild<QDialogButtonBox*>("buttonBox")->isEnabled());
            EXPECT_FALSE(dialog.findChild<QLineEdit*>("passEdit2")->isEnabled());
            Screenshot(dialog, "passphrase_encrypting");
            dialog.accept();
            dialog.reject();
            dialog.close();
            EXPECT_TRUE(dialog.isVisible());
        };
        AnswerBoxes(boxes, {"Continue", "OK"});
        TypeAndAccept(dialog, model, "", "pw", "pw");
        ASSERT_TRUE(PassphraseWorkDone(dialog));
        EXPECT_TRUE(delivered_while_held);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_FALSE(dialog.isVisible());
    }
    ASSERT_EQ(boxes->size(), 2u);
    EXPECT_EQ(boxes->back().title, "Wallet encrypted");
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    EXPECT_TRUE(all_on_passphrase_thread(seen->Take()));

    {
        AskPassphraseDialog dialog{AskPassphraseDialog::Unlock, nullptr};
        TypeAndAccept(dialog, model, "pw", "", "");
        EXPECT_EQ(BusyText(dialog), "Unlocking wallet…");
        ASSERT_TRUE(PassphraseWorkDone(dialog));
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Unlocked);
    EXPECT_TRUE(all_on_passphrase_thread(seen->Take()));

    boxes->clear();
    {
        AskPassphraseDialog dialog{AskPassphraseDialog::ChangePassphrase, nullptr};
        AnswerBoxes(boxes, {"OK"});
        TypeAndAccept(dialog, model, "pw", "n2", "n2");
        EXPECT_EQ(BusyText(dialog), "Changing passphrase…");
        ASSERT_TRUE(PassphraseWorkDone(dialog));
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ(boxes->back().text, "Wallet passphrase was successfully changed.");
    EXPECT_TRUE(all_on_passphrase_thread(seen->Take()));
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    EXPECT_TRUE(model->setWalletLocked(false, "n2"));
}

// The dialog deleted, or its model, while the encryption is held on the passphrase thread:
// the call goes on with what it holds and stores the encryption, and no report reaches a
// dialog that is gone or one whose model went (the shutdown's order: the models, then the
// windows).
TEST(AskPassphraseDialogThreads, TheDialogOrItsModelGoingWhileTheWalletWorks)
{
    for (const bool model_goes : {false, true}) {
        SCOPED_TRACE(model_goes ? "the model goes" : "the dialog goes");
        const auto seen{std::make_shared<CallThreads>()};
        const auto gate{std::make_shared<EncryptionGate>()};
        RealWallets real;
        ASSERT_TRUE(real.Create("w"));
        HoldEncryption(*real.rpc().GetWallet("w"), seen, gate);
        // A model of the test's own over the same wallet, as the controller would make it.
        std::unique_ptr<interfaces::Wallet> interface;
        for (auto& wallet : real.loader().getWallets()) {
            if (wallet->getWalletName() == "w") interface = std::move(wallet);
        }
        ASSERT_TRUE(interface);
        auto model{std::make_unique<WalletModel>(std::move(interface), real.client(), nullptr)};

        auto boxes{std::make_shared<std::vector<Box>>()};
        AnswerBoxes(boxes, {"Continue", "OK"});
        auto dialog{std::make_unique<AskPassphraseDialog>(AskPassphraseDialog::Encrypt, nullptr)};
        TypeAndAccept(*dialog, model.get(), "", "pw", "pw");
        ASSERT_TRUE(RunUntil([&] { return gate->held.load(); }));
        if (model_goes) {
            gate->go.set_value();
            model.reset(); // waits for the call
            QCoreApplication::processEvents();
            EXPECT_EQ(BusyText(*dialog), "Encrypting wallet…");
            dialog.reset();
        } else {
            dialog.reset();
            gate->go.set_value();
            model.reset();
            QCoreApplication::processEvents();
        }
        ASSERT_EQ(boxes->size(), 1u); // the confirmation only
        EXPECT_EQ(boxes->front().title, "Confirm wallet encryption");
        const std::shared_ptr<wallet::CWallet> stored{real.rpc().GetWallet("w")};
        EXPECT_TRUE(stored->IsCrypted());
        EXPECT_TRUE(stored->IsLocked());
        EXPECT_TRUE(real.Model("w")->setWalletLocked(false, "pw"));
    }
}

TEST(SignVerifyMessageDialogReal, SignWithAWalletKeyVerifyAndEachFailureInRed)
{
    RealWallets real;
    WalletModel* model{real.Create("signer", "pw")};
    ASSERT_TRUE(model);
    util::Result<CTxDestination> got{model->wallet().getNewDestination(OutputType::LEGACY, "")};
    ASSERT_TRUE(got) << util::ResultErrorString(got).original;
    const CTxDestination key{*got};
    const char* typed = "pw";
    int unlock_requests = 0;
    // As the wallet view answers the request: the unlock dialog, run modally.
    QObject::connect(model, &WalletModel::requireUnlock, [&] {
        ++unlock_requests;
        OnNextModalOf<AskPassphraseDialog>([&](AskPassphraseDialog* ask) {
            if (!typed) return ask->reject();
            ask->findChild<QLineEdit*>("passEdit1")->setText(typed);
            ask->accept();
        });
        AskPassphraseDialog dlg{AskPassphraseDialog::Unlock, nullptr};
        dlg.setModel(model);
        dlg.exec();
    });
    const std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    SignVerifyMessageDialog dialog{style.get(), nullptr};
    dialog.setModel(model);
    const QSize default_size{dialog.size()};
    dialog.setAttribute(Qt::WA_ShowWithoutActivating);
    dialog.show();
    // Each status is read whole at the dialog's default size and at its smallest, which is no
    // wider than the default.
    const auto readable = [&](const char* shot) {
        for (const bool smallest : {false, true}) {
            SCOPED_TRACE(smallest ? "smallest" : "default size");
            EXPECT_TRUE(SettleAt(dialog, smallest ? QSize{0, 0} : default_size));
            EXPECT_LE(dialog.width(), default_size.width());
            EXPECT_EQ(UnreadableLabels(dialog), QStringList{}) << dialog.width() << "x" << dialog.height();
            if (shot) Screenshot(dialog, (std::string{shot} + (smallest ? "_smallest" : "")).c_str());
        }
    };
    auto* address = dialog.findChild<QValidatedLineEdit*>("addressIn_SM");
    auto* message = dialog.findChild<QPlainTextEdit*>("messageIn_SM");
    auto* signature = dialog.findChild<QLineEdit*>("signatureOut_SM");
    auto* status = dialog.findChild<QLabel*>("statusLabel_SM");
    auto sign = [&] { QMetaObject::invokeMethod(&dialog, "on_signMessageButton_SM_clicked"); };
    const std::string text{"Pay 1 VKIV to Bob\nline two "};

    dialog.setAddress_SM(Addr(key));
    message->setPlainText(QString::fromStdString(text));
    sign();
    EXPECT_EQ(status->text(), "Message signed.");
    EXPECT_EQ(status->styleSheet(), "QLabel { color: green; }");
    EXPECT_EQ(unlock_requests, 1);
    EXPECT_TRUE(model->wallet().isLocked()); // relocked after signing
    readable("sign_message");
    const std::string sig{signature->text().toStdString()};

    // The node's command, from a table of its own, accepts it; a changed message it refuses.
    CRPCTable table;
    RegisterSignMessageRPCCommands(table);
    const auto verify = [&](const std::string& signed_text) {
        JSONRPCRequest request;
        request.method = "verifymessage";
        request.params = JsonArgs(EncodeDestination(key), sig, signed_text);
        return table.execute(request);
    };
    EXPECT_EQ(verify(text).write(), "true");
    EXPECT_EQ(verify(text + ".").write(), "false");

    struct SignCase {
        const char* what;
        QString address;
        const char* typed;
        QString expect_status;
        bool expect_address_invalid;
        const char* shot;
    };
    const QString not_pkh = "The entered address does not refer to a legacy (P2PKH) key. Message signing for SegWit and other non-P2PKH address types is not supported in this version of Vorlent-Kiv Zuve. Please check the address and try again.";
    const SignCase sign_cases[] = {
        {"empty address", "", "pw", "The entered address is invalid. Please check the address and try again.", false, nullptr},
        {"segwit address", Addr(WitnessV0KeyHash(uint160{})), "pw", not_pkh, true, "sign_not_key_hash"},
        {"unlock cancelled", Addr(key), nullptr, "Wallet unlock was cancelled.", false, nullptr},
        {"a key the wallet does not hold", QString::fromStdString(RealBookForeign("stranger", OutputType::LEGACY)), "pw",
         "Private key for the entered address is not available.", false, "sign_no_private_key"},
    };
    for (const auto& c : sign_cases) {
        SCOPED_TRACE(c.what);
        signature->setText("old signature");
        typed = c.typed;
        dialog.setAddress_SM(c.address);
        sign();
        EXPECT_EQ(status->text(), c.expect_status);
        EXPECT_EQ(status->styleSheet(), "QLabel { color: red; }");
        readable(c.shot);
        EXPECT_TRUE(signature->text().isEmpty());
        EXPECT_EQ(!address->styleSheet().isEmpty(), c.expect_address_invalid); // shown as invalid
    }

    // Clicking into the signature output selects it and clears the status.
    signature->setText("abc");
    QTest::mouseClick(signature, Qt::LeftButton);
    EXPECT_TRUE(status->text().isEmpty());
    EXPECT_EQ(signature->selectedText(), "abc");

    struct VerifyCase {
        const char* what;
        QString address, signature, message;
        QString expect_status;
        bool ok;
        const char* invalid_field; // object name of the field marked invalid, or null
        const char* shot;
    };
    const VerifyCase verify_cases[] = {
        {"good", Addr(key), QString::fromStdString(sig), QString::fromStdString(text), "Message verified.", true, nullptr, "verify_message"},
        {"changed message", Addr(key), QString::fromStdString(sig), QString::fromStdString(text + "."), "Message verification failed.", false, nullptr, nullptr},
        {"another message", Addr(key), QString::fromStdString(sig), "Pay 2 VKIV to Bob", "Message verification failed.", false, nullptr, nullptr},
        // The field's own address check marks the text; the dialog adds nothing.
        {"invalid address", "nope", QString::fromStdString(sig), "", "The entered address is invalid. Please check the address and try again.", false, "addressIn_VM", nullptr},
        {"not a key hash", Addr(WitnessV0KeyHash(uint160{})), QString::fromStdString(sig), "", not_pkh, false, "addressIn_VM", "verify_not_key_hash"},
        {"not Base64", Addr(key), "not base64!", "", "The signature could not be decoded. Please check the signature and try again.", false, "signatureIn_VM", nullptr},
    };
    dialog.showTab_VM(false);
    for (const auto& c : verify_cases) {
        SCOPED_TRACE(c.what);
        QMetaObject::invokeMethod(&dialog, "on_clearButton_VM_clicked");
        dialog.setAddress_VM(c.address);
        dialog.findChild<QValidatedLineEdit*>("signatureIn_VM")->setText(c.signature);
        dialog.findChild<QPlainTextEdit*>("messageIn_VM")->setPlainText(c.message);
        QMetaObject::invokeMethod(&dialog, "on_verifyMessageButton_VM_clicked");
        auto* vstatus = dialog.findChild<QLabel*>("statusLabel_VM");
        EXPECT_EQ(vstatus->text(), c.expect_status);
        readable(c.shot);
        EXPECT_EQ(vstatus->styleSheet(), c.ok ? "QLabel { color: green; }" : "QLabel { color: red; }");
        for (const char* field : {"addressIn_VM", "signatureIn_VM"}) {
            EXPECT_EQ(!dialog.findChild<QValidatedLineEdit*>(field)->styleSheet().isEmpty(), c.invalid_field && std::string(field) == c.invalid_field) << field;
        }
    }
}

// The sign tab's picker offers key-hash addresses only, from a table of its own: the wallet's
// shared table, which the address book pages, the history and the send entries read, keeps every
// kind of address and goes on hearing the wallet.
TEST(SignVerifyMessageDialogReal, SignTabPickerLeavesTheSharedAddressBookWhole)
{
    RealWallets real;
    WalletModel* model{real.Create("w")};
    ASSERT_TRUE(model);
    const auto receive = [&](OutputType type, const std::string& label) {
        util::Result<CTxDestination> got{model->wallet().getNewDestination(type, label)};
        EXPECT_TRUE(got) << util::ResultErrorString(got).original;
        return got ? Addr(*got) : QString{};
    };
    const QString legacy{receive(OutputType::LEGACY, "legacy")};
    const QString segwit{receive(OutputType::BECH32, "segwit before")};
    AddressTableModel* shared{model->getAddressTableModel()};
    ASSERT_TRUE(RunUntil([&] { return shared->lookupAddress(segwit) >= 0 && shared->lookupAddress(legacy) >= 0; }));

    const std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    AddressBookPage receiving{style.get(), AddressBookPage::ManageAddresses, AddressBookPage::ReceivingList, nullptr};
    receiving.setModel(shared);
    const auto listed = [](QWidget* page) {
        QStringList out;
        const QAbstractItemModel* rows{page->findChild<QTableView*>("tableView")->model()};
        for (int i = 0; i < rows->rowCount(); ++i) out << rows->index(i, AddressTableModel::AddressColumn).data().toString();
        return out;
    };

    SignVerifyMessageDialog dialog{style.get(), nullptr};
    dialog.setModel(model);
    for (int click = 0; click < 2; ++click) {
        SCOPED_TRACE(click);
        QStringList offered;
        OnNextModalOf<AddressBookPage>([&](AddressBookPage* picker) {
            offered = listed(picker);
            picker->reject();
        });
        QMetaObject::invokeMethod(&dialog, "on_addressBookButton_SM_clicked");
        EXPECT_EQ(offered, QStringList{legacy});
        EXPECT_EQ(model->getAddressTableModel(), shared);
    }

    // A new receiving address of another kind reaches the shared table with its label, and the
    // receiving page over it; the earlier one's label is still found.
    const QString fresh{receive(OutputType::BECH32, "segwit after")};
    EXPECT_TRUE(RunUntil([&] { return shared->lookupAddress(fresh) >= 0; }));
    EXPECT_TRUE(listed(&receiving).contains(fresh));
    EXPECT_TRUE(listed(&receiving).contains(segwit));
    for (const auto& [address, label] : {std::pair{segwit, "segwit before"}, std::pair{fresh, "segwit after"}, std::pair{legacy, "legacy"}}) {
        SCOPED_TRACE(address.toStdString());
        const int row{shared->lookupAddress(address)};
        ASSERT_GE(row, 0);
        EXPECT_EQ(shared->index(row, AddressTableModel::LabelColumn).data(Qt::EditRole).toString(), label);
        EXPECT_EQ(shared->labelForAddress(address), label);
    }
}
