// The address book, the passphrase dialog and the sign/verify dialog over real descriptor
// wallets: entries written to and read back from the SQLite file, keys of the real managers,
// signatures checked by the node's verifymessage command.
#include <qt/addresstablemodel.h>
#include <qt/askpassphrasedialog.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/signverifymessagedialog.h>
#include <qt/walletmodel.h>

#include <key_io.h>
#include <outputtype.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/signmessage.h>
#include <support/allocators/secure.h>
#include <test/node/util/chain_builder.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/walletrpc/wallet_rpc_node.h>
#include <univalue/univalue.h>

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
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

TEST(AskPassphraseDialogReal, ModesOverARealEncryptedWallet)
{
    struct Case {
        const char* what;
        AskPassphraseDialog::Mode mode;
        std::string p1, p2, p3;
        std::vector<QString> answers;
        std::vector<QString> expect_titles;
        bool expect_accepted;
        std::string expect_passphrase; // what unlocks the wallet afterwards
        bool expect_locked;
    };
    const std::string nul{"wr\0ng", 5};
    const Case cases[] = {
        {"unlock", AskPassphraseDialog::Unlock, "pw", "", "", {}, {}, true, "pw", false},
        {"unlock, wrong", AskPassphraseDialog::Unlock, "bad", "", "", {"OK"}, {"Wallet unlock failed"}, false, "pw", true},
        {"unlock, wrong with a zero byte", AskPassphraseDialog::Unlock, nul, "", "", {"OK"}, {"Wallet unlock failed"}, false, "pw", true},
        {"change", AskPassphraseDialog::ChangePassphrase, "pw", "n2", "n2", {"OK"}, {"Wallet encrypted"}, true, "n2", true},
        {"change, wrong old", AskPassphraseDialog::ChangePassphrase, "bad", "n2", "n2", {"OK"}, {"Passphrase change failed"}, false, "pw", true},
        {"change, mismatch", AskPassphraseDialog::ChangePassphrase, "pw", "n2", "n3", {"OK"}, {"Wallet encryption failed"}, false, "pw", true},
    };
    RealWallets real;
    int n{0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name{"w" + std::to_string(n++)};
        WalletModel* model{real.Create(name, "pw")};
        ASSERT_TRUE(model);
        auto boxes{std::make_shared<std::vector<Box>>()};
        AnswerBoxes(boxes, c.answers);
        {
            AskPassphraseDialog dialog{c.mode, nullptr};
            dialog.setModel(model);
            dialog.findChild<QLineEdit*>("passEdit1")->setText(QString::fromUtf8(c.p1.data(), c.p1.size()));
            dialog.findChild<QLineEdit*>("passEdit2")->setText(QString::fromStdString(c.p2));
            dialog.findChild<QLineEdit*>("passEdit3")->setText(QString::fromStdString(c.p3));
            dialog.open();
            dialog.accept();
            EXPECT_EQ(dialog.result() == QDialog::Accepted && !dialog.isVisible(), c.expect_accepted);
        }
        std::vector<QString> titles;
        for (const Box& b : *boxes) titles.push_back(b.title);
        EXPECT_EQ(titles, c.expect_titles);
        EXPECT_EQ(model->wallet().isLocked(), c.expect_locked);
        // The passphrase the wallet now takes, checked on its own.
        model->wallet().lock();
        EXPECT_TRUE(model->wallet().unlock(SecureString{c.expect_passphrase.begin(), c.expect_passphrase.end()}));
    }
}

TEST(SignVerifyMessageDialogReal, SignedWithAWalletKeyAcceptedByTheVerifyCommand)
{
    RealWallets real;
    WalletModel* model{real.Create("signer", "pw")};
    ASSERT_TRUE(model);
    util::Result<CTxDestination> key{model->wallet().getNewDestination(OutputType::LEGACY, "")};
    ASSERT_TRUE(key) << util::ResultErrorString(key).original;
    const std::string address{EncodeDestination(*key)};
    // As the wallet view answers the request: the unlock dialog, run modally.
    int unlock_requests{0};
    QObject::connect(model, &WalletModel::requireUnlock, [&] {
        ++unlock_requests;
        OnNextModalOf<AskPassphraseDialog>([](AskPassphraseDialog* ask) {
            ask->findChild<QLineEdit*>("passEdit1")->setText("pw");
            ask->accept();
        });
        AskPassphraseDialog dlg{AskPassphraseDialog::Unlock, nullptr};
        dlg.setModel(model);
        dlg.exec();
    });
    const std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    SignVerifyMessageDialog dialog{style.get(), nullptr};
    dialog.setModel(model);
    const std::string text{"Pay 1 VKIV to Bob\nline two "};
    dialog.setAddress_SM(QString::fromStdString(address));
    dialog.findChild<QPlainTextEdit*>("messageIn_SM")->setPlainText(QString::fromStdString(text));
    QMetaObject::invokeMethod(&dialog, "on_signMessageButton_SM_clicked");
    EXPECT_EQ(dialog.findChild<QLabel*>("statusLabel_SM")->text(), "<nobr>Message signed.</nobr>");
    EXPECT_EQ(unlock_requests, 1);
    EXPECT_TRUE(model->wallet().isLocked()); // relocked after signing
    const std::string signature{dialog.findChild<QLineEdit*>("signatureOut_SM")->text().toStdString()};

    // The node's command, from a table of its own.
    CRPCTable table;
    RegisterSignMessageRPCCommands(table);
    const auto verify = [&](const std::string& message) {
        JSONRPCRequest request;
        request.method = "verifymessage";
        request.params = JsonArgs(address, signature, message);
        return table.execute(request);
    };
    EXPECT_EQ(verify(text).write(), "true");
    EXPECT_EQ(verify(text + ".").write(), "false");

    // And the verify tab, with the same texts: green for the signed one, red for a change.
    dialog.showTab_VM(false);
    const auto verify_tab = [&](const std::string& message) {
        QMetaObject::invokeMethod(&dialog, "on_clearButton_VM_clicked");
        dialog.setAddress_VM(QString::fromStdString(address));
        dialog.findChild<QValidatedLineEdit*>("signatureIn_VM")->setText(QString::fromStdString(signature));
        dialog.findChild<QPlainTextEdit*>("messageIn_VM")->setPlainText(QString::fromStdString(message));
        QMetaObject::invokeMethod(&dialog, "on_verifyMessageButton_VM_clicked");
        const QLabel* status{dialog.findChild<QLabel*>("statusLabel_VM")};
        return status->text() + " " + status->styleSheet();
    };
    EXPECT_EQ(verify_tab(text), "<nobr>Message verified.</nobr> QLabel { color: green; }");
    EXPECT_EQ(verify_tab(text + "."), "<nobr>Message verification failed.</nobr> QLabel { color: red; }");

    // A key-hash address of a key the wallet does not hold: red status, nothing signed.
    dialog.setAddress_SM(QString::fromStdString(RealBookForeign("stranger", OutputType::LEGACY)));
    QMetaObject::invokeMethod(&dialog, "on_signMessageButton_SM_clicked");
    EXPECT_EQ(dialog.findChild<QLabel*>("statusLabel_SM")->text(), "<nobr>Private key for the entered address is not available.</nobr>");
    EXPECT_TRUE(dialog.findChild<QLineEdit*>("signatureOut_SM")->text().isEmpty());
}
