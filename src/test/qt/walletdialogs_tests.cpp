#include <qt/askpassphrasedialog.h>
#include <qt/createwalletdialog.h>
#include <qt/signverifymessagedialog.h>

#include <common/signmessage.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <test/qt/util/wallet_fixture.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

using namespace qt_test;

namespace {
//! Enabled and ticked, as E/e (enabled) and T/t (ticked) per box: encrypt, no keys, blank, signer.
std::string States(QDialog& d)
{
    std::string out;
    for (const char* name : {"encrypt_wallet_checkbox", "disable_privkeys_checkbox", "blank_wallet_checkbox", "external_signer_checkbox"}) {
        auto* box = d.findChild<QCheckBox*>(name);
        out += box->isEnabled() ? 'E' : 'e';
        out += box->isChecked() ? 'T' : 't';
        out += ' ';
    }
    out.pop_back();
    return out;
}
} // namespace

TEST(CreateWalletDialog, TickSequencesKeepTheOptionsConsistent)
{
    struct Case {
        const char* what;
        bool signer;
        std::vector<std::pair<const char*, bool>> ticks; // box, new state (as a user click)
        std::string expect;
    };
    const Case cases[] = {
        {"no signer, as opened", false, {}, "Et Et Et et"},
        {"one signer, as opened", true, {}, "et eT et ET"},
        {"encrypt excludes no-keys", false, {{"encrypt_wallet_checkbox", true}, {"disable_privkeys_checkbox", true}}, "ET et Et et"},
        {"encrypt on and off never enables the signer box", false, {{"encrypt_wallet_checkbox", true}, {"encrypt_wallet_checkbox", false}}, "Et Et Et et"},
        {"no keys excludes encrypt and blank", false, {{"disable_privkeys_checkbox", true}, {"blank_wallet_checkbox", true}}, "et ET et et"},
        {"blank excludes no keys", false, {{"blank_wallet_checkbox", true}, {"disable_privkeys_checkbox", true}}, "Et et ET et"},
        {"blank excludes no keys; unticked enables it again", false, {{"blank_wallet_checkbox", true}}, "Et et ET et"},
        {"blank off again", false, {{"blank_wallet_checkbox", true}, {"blank_wallet_checkbox", false}}, "Et Et Et et"},
        {"signer off: all three enabled and unticked", true, {{"external_signer_checkbox", false}}, "Et Et Et Et"},
        {"signer on again", true, {{"external_signer_checkbox", false}, {"external_signer_checkbox", true}}, "et eT et ET"},
        {"signer off, encrypt on: signer disabled", true, {{"external_signer_checkbox", false}, {"encrypt_wallet_checkbox", true}}, "ET et Et et"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CreateWalletDialog dialog(nullptr);
        std::vector<std::unique_ptr<interfaces::ExternalSigner>> signers;
        if (c.signer) signers.push_back(std::make_unique<NamedSigner>());
        dialog.setSigners(signers);
        for (const auto& [name, state] : c.ticks) {
            auto* box = dialog.findChild<QCheckBox*>(name);
            if (box->isChecked() != state) box->click(); // a disabled box takes no click
        }
        EXPECT_EQ(States(dialog), c.expect);
        if (c.signer && c.ticks.empty()) Screenshot(dialog, "create_wallet_signer");
        if (!c.signer && c.ticks.empty()) Screenshot(dialog, "create_wallet");
        auto* ok = dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
        EXPECT_EQ(ok->text(), "Create");
        EXPECT_EQ(ok->isEnabled(), c.signer);
        EXPECT_EQ(dialog.walletName(), c.signer ? "Ledger Nano" : "");
    }
    // Typing enables "Create"; deleting the last character disables it again.
    CreateWalletDialog dialog(nullptr);
    auto* name = dialog.findChild<QLineEdit*>("wallet_name_line_edit");
    auto* ok = dialog.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
    QTest::keyClick(name, Qt::Key_W);
    EXPECT_TRUE(ok->isEnabled());
    QTest::keyClick(name, Qt::Key_Backspace);
    EXPECT_FALSE(ok->isEnabled());
}

TEST(AskPassphraseDialog, ModesOutcomesAndWipedFields)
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
        std::string expect_wallet_pass;  // the wallet's passphrase afterwards ("" unencrypted)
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WalletFixture f;
        auto state = f.loader.AddLoaded("w");
        if (c.mode != AskPassphraseDialog::Encrypt) {
            state->crypted = state->locked = true;
            state->passphrase = "pw";
        }
        auto model = f.Model(state);
        SecureString out;
        auto boxes = std::make_shared<std::vector<Box>>();
        AnswerBoxes(boxes, c.answers);
        {
            AskPassphraseDialog dialog(c.mode, nullptr, c.with_output ? &out : nullptr);
            dialog.setModel(model.get());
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
            EXPECT_EQ(dialog.result() == QDialog::Accepted && !dialog.isVisible(), c.expect_accepted);
            EXPECT_TRUE(e1->text().isEmpty() && e2->text().isEmpty() && e3->text().isEmpty()); // wiped whatever the outcome
        }
        std::vector<QString> titles;
        for (const auto& b : *boxes) titles.push_back(b.title);
        EXPECT_EQ(titles, c.expect_titles);
        if (c.expect_text) EXPECT_EQ(boxes->back().text, *c.expect_text);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.expect_output);
        EXPECT_EQ(std::string(state->passphrase.begin(), state->passphrase.end()), c.expect_wallet_pass);
        EXPECT_EQ(state->crypted && state->locked, c.expect_locked);
    }

    // 1024 characters fit; a 1025th is refused by the field.
    AskPassphraseDialog dialog(AskPassphraseDialog::Unlock, nullptr);
    auto* e1 = dialog.findChild<QLineEdit*>("passEdit1");
    e1->setText(QString(1024, 'x'));
    QTest::keyClick(e1, Qt::Key_Y);
    EXPECT_EQ(e1->text().size(), 1024);
    // Caps Lock: a lower-case letter with Shift shows it, a digit leaves it, a letter without Shift clears it.
    auto* caps = dialog.findChild<QLabel*>("capsLabel");
    QKeyEvent shifted_upper(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, "A");
    QCoreApplication::sendEvent(e1, &shifted_upper);
    EXPECT_TRUE(caps->text().isEmpty());
    QKeyEvent shifted_lower(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, "a");
    QCoreApplication::sendEvent(e1, &shifted_lower);
    EXPECT_EQ(caps->text(), "Warning: The Caps Lock key is on!");
    QTest::keyClick(e1, Qt::Key_1);
    EXPECT_EQ(caps->text(), "Warning: The Caps Lock key is on!");
    QTest::keyClick(e1, Qt::Key_A); // "a" without Shift
    EXPECT_TRUE(caps->text().isEmpty());
}

namespace {
//! The bytes where a released passphrase lay are all zero (the pool keeps its pages).
bool Wiped(const HandedPassphrase& h)
{
    const volatile char* p = h.data;
    for (size_t i = 0; i < h.size; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}
} // namespace

// Whatever its length and characters, every passphrase the dialog hands on lies in secure
// memory and holds the field's text as Qt encodes it in UTF-8; the dialog's own strings, which
// the wallet calls receive, read as zeros once the dialog is done, and so does the caller's copy
// once released.
TEST(AskPassphraseDialog, HandsOnlySecureCopiesAndWipesItsOwn)
{
    struct Mode {
        const char* what;
        AskPassphraseDialog::Mode mode;
        bool with_output;
        std::vector<QString> answers;
        size_t wallet_calls; // passphrases handed to the wallet
    };
    const Mode modes[] = {
        {"encrypt through the model", AskPassphraseDialog::Encrypt, false, {"Continue", "OK"}, 1},
        {"encrypt for a new wallet", AskPassphraseDialog::Encrypt, true, {"Continue", "Yes"}, 0},
        {"unlock", AskPassphraseDialog::Unlock, false, {}, 1},
        {"unlock with output", AskPassphraseDialog::Unlock, true, {}, 1},
        {"change", AskPassphraseDialog::ChangePassphrase, false, {"OK"}, 2},
        {"unlock for a migration", AskPassphraseDialog::UnlockForMigration, true, {}, 0},
    };
    const QString texts[] = {
        "pw", // short enough for a string's inline storage
        QString::fromUtf8("p\xC3\xA4ssw\xC3\xB6rd \xE2\x82\xAC \xF0\x9D\x84\x9E"),
        QString(QChar(0xD800)) + "x" + QChar(0xDC00), // lone surrogates
        QString(1024, QChar(0xE9)), // 2048 bytes: more than the room reserved first
    };
    for (const auto& m : modes) {
        for (const QString& text : texts) {
            SCOPED_TRACE(std::string{m.what} + ", " + std::to_string(text.size()) + " characters");
            const QByteArray utf8{text.toUtf8()};
            const std::string expect{utf8.constData(), size_t(utf8.size())};
            WalletFixture f;
            auto state = f.loader.AddLoaded("w");
            if (m.mode != AskPassphraseDialog::Encrypt) {
                state->crypted = state->locked = true;
                state->passphrase.assign(expect.begin(), expect.end());
            }
            auto model = f.Model(state);
            auto out = std::make_unique<SecureString>();
            auto boxes = std::make_shared<std::vector<Box>>();
            AnswerBoxes(boxes, m.answers);
            {
                AskPassphraseDialog dialog(m.mode, nullptr, m.with_output ? out.get() : nullptr);
                dialog.setModel(model.get());
                for (const char* name : {"passEdit1", "passEdit2", "passEdit3"}) dialog.findChild<QLineEdit*>(name)->setText(text);
                dialog.open();
                dialog.accept();
                EXPECT_EQ(dialog.result(), QDialog::Accepted);
            }
            ASSERT_EQ(state->handed.size(), m.wallet_calls);
            for (const auto& h : state->handed) {
                EXPECT_FALSE(h.inline_storage);
                EXPECT_EQ(h.value, expect);
                EXPECT_TRUE(Wiped(h));
            }
            if (m.with_output) {
                const HandedPassphrase h{Handed(*out)};
                EXPECT_FALSE(h.inline_storage);
                EXPECT_EQ(h.value, expect);
                out.reset();
                EXPECT_TRUE(Wiped(h));
            }
        }
    }
}

TEST(SignVerifyMessageDialog, SignWithAWalletKeyVerifyAndEachFailureInRed)
{
    WalletFixture f;
    auto state = f.loader.AddLoaded("w");
    const CTxDestination key = state->AddKey();
    state->crypted = state->locked = true;
    state->passphrase = "pw";
    auto model = f.Model(state);
    const char* typed = "pw";
    int unlock_requests = 0;
    // As the wallet view answers the request: the unlock dialog, run modally.
    QObject::connect(model.get(), &WalletModel::requireUnlock, [&] {
        ++unlock_requests;
        OnNextModalOf<AskPassphraseDialog>([&](AskPassphraseDialog* ask) {
            if (!typed) return ask->reject();
            ask->findChild<QLineEdit*>("passEdit1")->setText(typed);
            ask->accept();
        });
        AskPassphraseDialog dlg(AskPassphraseDialog::Unlock, nullptr);
        dlg.setModel(model.get());
        dlg.exec();
    });
    const std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    SignVerifyMessageDialog dialog(style.get(), nullptr);
    dialog.setModel(model.get());
    auto* address = dialog.findChild<QValidatedLineEdit*>("addressIn_SM");
    auto* message = dialog.findChild<QPlainTextEdit*>("messageIn_SM");
    auto* signature = dialog.findChild<QLineEdit*>("signatureOut_SM");
    auto* status = dialog.findChild<QLabel*>("statusLabel_SM");
    auto sign = [&] { QMetaObject::invokeMethod(&dialog, "on_signMessageButton_SM_clicked"); };
    const std::string text = "Pay 1 VKIV to Bob\nline two ";

    dialog.setAddress_SM(Addr(key));
    message->setPlainText(QString::fromStdString(text));
    sign();
    EXPECT_EQ(status->text(), "<nobr>Message signed.</nobr>");
    EXPECT_EQ(status->styleSheet(), "QLabel { color: green; }");
    EXPECT_EQ(unlock_requests, 1);
    EXPECT_TRUE(state->locked); // relocked after the step
    dialog.resize(700, 380);
    Screenshot(dialog, "sign_message");
    const std::string sig = signature->text().toStdString();
    // The check of the node's verifymessage command accepts it; a changed message it refuses.
    // (The command table itself serves only once the process's RPC warm-up has ended.)
    EXPECT_EQ(MessageVerify(EncodeDestination(key), sig, text), MessageVerificationResult::OK);
    EXPECT_EQ(MessageVerify(EncodeDestination(key), sig, text + "."), MessageVerificationResult::NOT_SIGNED);

    struct SignCase {
        const char* what;
        QString address;
        const char* typed;
        QString expect_status;
        bool expect_address_invalid;
    };
    const QString not_pkh = "The entered address does not refer to a legacy (P2PKH) key. Message signing for SegWit and other non-P2PKH address types is not supported in this version of Vorlent-Kiv Zuve. Please check the address and try again.";
    const SignCase sign_cases[] = {
        {"empty address", "", "pw", "The entered address is invalid. Please check the address and try again.", false},
        {"segwit address", Addr(WitnessV0KeyHash(uint160{})), "pw", not_pkh, true},
        {"unlock cancelled", Addr(key), nullptr, "Wallet unlock was cancelled.", false},
        {"a key the wallet does not hold", Addr(PKHash(uint160{})), "pw", "<nobr>Private key for the entered address is not available.</nobr>", false},
    };
    for (const auto& c : sign_cases) {
        SCOPED_TRACE(c.what);
        signature->setText("old signature");
        typed = c.typed;
        dialog.setAddress_SM(c.address);
        sign();
        EXPECT_EQ(status->text(), c.expect_status);
        EXPECT_EQ(status->styleSheet(), "QLabel { color: red; }");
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
    };
    const VerifyCase verify_cases[] = {
        {"good", Addr(key), QString::fromStdString(sig), QString::fromStdString(text), "<nobr>Message verified.</nobr>", true, nullptr},
        {"changed message", Addr(key), QString::fromStdString(sig), "Pay 2 VKIV to Bob", "<nobr>Message verification failed.</nobr>", false, nullptr},
        // The field's own address check marks the text; the dialog adds nothing.
        {"invalid address", "nope", QString::fromStdString(sig), "", "The entered address is invalid. Please check the address and try again.", false, "addressIn_VM"},
        {"not a key hash", Addr(WitnessV0KeyHash(uint160{})), QString::fromStdString(sig), "", not_pkh, false, "addressIn_VM"},
        {"not Base64", Addr(key), "not base64!", "", "The signature could not be decoded. Please check the signature and try again.", false, "signatureIn_VM"},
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
        if (c.ok) Screenshot(dialog, "verify_message");
        EXPECT_EQ(vstatus->text(), c.expect_status);
        EXPECT_EQ(vstatus->styleSheet(), c.ok ? "QLabel { color: green; }" : "QLabel { color: red; }");
        for (const char* field : {"addressIn_VM", "signatureIn_VM"}) {
            EXPECT_EQ(!dialog.findChild<QValidatedLineEdit*>(field)->styleSheet().isEmpty(), c.invalid_field && std::string(field) == c.invalid_field) << field;
        }
    }
}
