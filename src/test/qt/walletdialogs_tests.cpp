#include <qt/askpassphrasedialog.h>
#include <qt/createwalletdialog.h>

#include <interfaces/node.h>
#include <test/qt/util/wallet_fixture.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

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

TEST(AskPassphraseDialog, FieldLengthAndCapsLockWarning)
{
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
// the wallet calls receive off the GUI thread, are still whole after accept has returned, while
// the call holds them, and read as zeros once the dialog is done, and so does the caller's copy
// once released.
TEST(AskPassphraseDialog, HandsOnlySecureCopiesAndWipesItsOwn)
{
    const std::thread::id gui{std::this_thread::get_id()};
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
            // The wallet call reads its passphrases only once accept has returned; one on the
            // GUI thread, inside accept, cannot wait for that.
            std::promise<void> accept_returned;
            std::atomic<bool> called_on_gui{false};
            state->while_passphrase_held = [&, returned = accept_returned.get_future().share()] {
                if (std::this_thread::get_id() == gui) {
                    called_on_gui = true;
                } else {
                    returned.wait();
                }
            };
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
                accept_returned.set_value();
                ASSERT_TRUE(PassphraseWorkDone(dialog));
                EXPECT_EQ(dialog.result(), QDialog::Accepted);
            }
            EXPECT_FALSE(called_on_gui);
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

// The encryption's and the passphrase change's reports say what the wallet said: an encryption
// stored while the wallet goes on with its earlier keys reads as done, with the backup reminder
// and the wallet's warning; a refusal shows the wallet's own text; a wallet call that throws
// shows its cause, and the dialog stays open for another try.
TEST(AskPassphraseDialog, EncryptAndChangeReportTheWalletsOwnOutcome)
{
    const QString reminder{"Remember that encrypting your wallet cannot fully protect your vorlents from being stolen by malware infecting your computer."};
    const QString done{"<qt>Your wallet is now encrypted. " + reminder +
                       "<br><br><b>IMPORTANT: Any previous backups you have made of your wallet file should be replaced with the newly generated, encrypted wallet "
                       "file. For security reasons, previous backups of the unencrypted wallet file will become useless as soon as you start using the new, "
                       "encrypted wallet.</b>"};
    const std::string earlier_keys{"Wallet [w] still uses keys that were stored unencrypted: its new keys are made at its next unlock that can store them."};
    const std::string refusal{"Error: Failed to encrypt wallet [w]: writing to its database failed (database or disk is full). The wallet stays unencrypted."};
    const std::string change_refusal{"Error: wallet [w] could not store its new passphrase (database or disk is full). The passphrase was not changed: the old passphrase still holds."};
    struct Case {
        const char* what;
        AskPassphraseDialog::Mode mode;
        std::function<void(FakeWalletState&)> wallet;
        std::vector<QString> answers;
        Box expect; // the last box
        bool expect_accepted;
        bool expect_crypted;
    };
    const Case cases[] = {
        {"encrypted", AskPassphraseDialog::Encrypt, [](FakeWalletState&) {}, {"Continue", "OK"},
         {"Wallet encrypted", done + "</qt>", QMessageBox::Warning}, true, true},
        {"encrypted, on its earlier keys", AskPassphraseDialog::Encrypt, [&](FakeWalletState& w) { w.encrypt_warning = Untranslated(earlier_keys); },
         {"Continue", "OK"}, {"Wallet encrypted", done + "<br><br>" + QString::fromStdString(earlier_keys) + "</qt>", QMessageBox::Warning}, true, true},
        {"refused", AskPassphraseDialog::Encrypt, [&](FakeWalletState& w) { w.encrypt_refusal = Untranslated(refusal); }, {"Continue", "OK"},
         {"Wallet encryption failed", QString::fromStdString(refusal), QMessageBox::Critical}, true, false},
        {"encryption throws", AskPassphraseDialog::Encrypt, [](FakeWalletState& w) { w.while_passphrase_held = [] { throw std::runtime_error("the wallet's call threw"); }; },
         {"Continue", "OK"}, {"Wallet encryption failed", "the wallet's call threw", QMessageBox::Critical}, false, false},
        {"change throws", AskPassphraseDialog::ChangePassphrase,
         [](FakeWalletState& w) {
             w.crypted = w.locked = true;
             w.while_passphrase_held = [] { throw std::runtime_error("the wallet's call threw"); };
         },
         {"OK"}, {"Passphrase change failed", "the wallet's call threw", QMessageBox::Critical}, false, true},
        // The right passphrase whose new record the wallet could not store: its own text, not a wrong passphrase.
        {"change not stored", AskPassphraseDialog::ChangePassphrase,
         [&](FakeWalletState& w) {
             w.crypted = w.locked = true;
             w.passphrase = "pw";
             w.change_refusal = change_refusal;
         },
         {"OK"}, {"Passphrase change failed", QString::fromStdString(change_refusal), QMessageBox::Critical}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WalletFixture f;
        auto state = f.loader.AddLoaded("w");
        c.wallet(*state);
        auto model = f.Model(state);
        auto boxes = std::make_shared<std::vector<Box>>();
        AnswerBoxes(boxes, c.answers, &c == cases + 1 ? "passphrase_encrypted_earlier_keys" : nullptr);
        AskPassphraseDialog dialog(c.mode, nullptr);
        dialog.setModel(model.get());
        for (const char* name : {"passEdit1", "passEdit2", "passEdit3"}) dialog.findChild<QLineEdit*>(name)->setText("pw");
        dialog.open();
        dialog.accept();
        ASSERT_TRUE(PassphraseWorkDone(dialog));
        ASSERT_EQ(boxes->size(), c.answers.size());
        EXPECT_EQ(boxes->back().title, c.expect.title);
        EXPECT_EQ(boxes->back().text, c.expect.text);
        EXPECT_EQ(boxes->back().icon, c.expect.icon);
        EXPECT_EQ(dialog.result() == QDialog::Accepted && !dialog.isVisible(), c.expect_accepted);
        EXPECT_EQ(state->crypted, c.expect_crypted);
        EXPECT_EQ(state->crypted && state->locked, c.expect_crypted);
        // Still open after a throw: the next OK works again.
        if (dialog.isVisible()) {
            state->while_passphrase_held = nullptr;
            AnswerBoxes(boxes, c.answers);
            for (const char* name : {"passEdit1", "passEdit2", "passEdit3"}) dialog.findChild<QLineEdit*>(name)->setText("pw");
            dialog.accept();
            ASSERT_TRUE(PassphraseWorkDone(dialog));
            EXPECT_EQ(boxes->size(), 2 * c.answers.size());
        }
    }
}
