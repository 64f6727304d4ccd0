#include <qt/sendcoinsdialog.h>

#include <common/args.h>
#include <psvt.h>
#include <qt/addresstablemodel.h>
#include <qt/coincontroldialog.h>
#include <qt/guiutil.h>
#include <qt/messagestyle.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/vorlentamountfield.h>
#include <streams.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/screen_fit.h>
#include <test/qt/util/send_fake_wallet.h>
#include <test/qt/util/send_page_fixture.h>
#include <test/qt/util/wallet_fixture.h>
#include <util/strencodings.h>
#include <wallet/coincontrol.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

using namespace qt_test;

namespace {
/** What the next confirmation box showed and how it was answered. */
struct SendPageConfirmSeen {
    QString title, text, informative, detailed;
    bool yes_enabled{false};
    bool has_save{false};
};

//! Answers the next confirmation: fires its countdown (no waiting) and presses button, or
//! closes it with Escape (-1).
void SendPageAnswer(std::shared_ptr<SendPageConfirmSeen> seen, int button, const char* screenshot = nullptr)
{
    OnNextModalOf<SendConfirmationDialog>([seen, button, screenshot](SendConfirmationDialog* d) {
        if (screenshot) Screenshot(*d, screenshot);
        seen->title = d->windowTitle();
        seen->text = d->text();
        seen->informative = d->informativeText();
        seen->detailed = d->detailedText();
        seen->has_save = d->button(QMessageBox::Save) != nullptr;
        for (int i = 0; i < SEND_CONFIRMATION_DELAY; ++i) QMetaObject::invokeMethod(d, "countDown");
        seen->yes_enabled = d->button(QMessageBox::Yes)->isEnabled();
        if (button == -1) {
            d->reject();
        } else {
            d->button(static_cast<QMessageBox::StandardButton>(button))->click();
        }
    });
}

//! Answers the next PSVT box ("psvt_copied_message") with Save or Discard.
void SendPageAnswerPsvtBox(std::shared_ptr<int> shown, QMessageBox::StandardButton button)
{
    OnNextModalOf<QMessageBox>([shown, button](QMessageBox* box) {
        if (box->objectName() != "psvt_copied_message") return;
        ++*shown;
        // Wide enough for its texts on one line each and for its title in a title bar.
        const QFontMetrics fm(box->font());
        EXPECT_GE(box->width(), fm.horizontalAdvance(box->informativeText()));
        EXPECT_GE(box->width(), fm.horizontalAdvance(QGuiApplication::applicationDisplayName()) + 8 * fm.height());
        EXPECT_EQ(UnreadableLabels(*box), QStringList{});
        Screenshot(*box, "psvt_copied_box");
        box->button(button)->click();
    });
}
} // namespace

TEST(SendCoinsEntry, ValidateMarksTheBadFieldsAndTheDustAmount)
{
    SendPageFixture f;
    SendCoinsEntry* e = f.Entries().at(0);
    const QString payee = SendPagePayee();
    struct Case {
        const char* what;
        QString address;
        CAmount amount;
        bool expect;
        bool expect_address_valid;
        bool expect_amount_valid;
    };
    // P2WPKH: a 31-byte output whose spend counts 67 bytes, at 3,000 Kelmari per kvB.
    const CAmount dust_threshold = (31 + 67) * f.node.dust_relay_fee.GetFeePerK() / 1000;
    ASSERT_EQ(dust_threshold, 294);
    const Case cases[] = {
        {"bad address and zero amount: both marked", "nonsense", 0, false, false, false},
        {"bad address, good amount: no dust test", "nonsense", 1, false, false, true},
        {"one Kelmari below the dust threshold", payee, dust_threshold - 1, false, true, false},
        {"at the dust threshold", payee, dust_threshold, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        e->clear();
        e->form()->payTo->setText(c.address);
        e->setAmount(c.amount);
        EXPECT_EQ(e->validate(f.node), c.expect);
        EXPECT_EQ(e->form()->payTo->isValid(), c.expect_address_valid);
        EXPECT_EQ(e->form()->payAmount->findChild<QAbstractSpinBox*>()->styleSheet().isEmpty(), c.expect_amount_valid);
    }
    SendCoinsEntry orphan(f.style.get());
    orphan.form()->payTo->setText(payee);
    orphan.setAmount(1);
    EXPECT_FALSE(orphan.validate(f.node)); // no model: false, nothing marked
    EXPECT_TRUE(orphan.form()->payAmount->findChild<QAbstractSpinBox*>()->styleSheet().isEmpty());
}

TEST(SendCoinsEntry, LabelsComeFromTheAddressBookAndARequestShowsItsMessage)
{
    SendPageFixture f;
    CKey key;
    key.MakeNewKey(true);
    const CTxDestination known = PKHash(key.GetPubKey());
    ASSERT_TRUE(f.model->wallet().setAddressBook(known, "Grocer", wallet::AddressPurpose::SEND));
    QCoreApplication::processEvents();
    SendCoinsEntry* e = f.Entries().at(0);

    e->form()->payTo->setText(Addr(known));
    EXPECT_EQ(e->form()->addAsLabel->text(), "Grocer");

    // The address book button fills the entry with the chosen address.
    OnNextModal([&](QWidget* w) {
        auto* dialog = qobject_cast<QDialog*>(w);
        ASSERT_TRUE(dialog);
        auto* view = dialog->findChild<QTableView*>();
        ASSERT_TRUE(view);
        view->selectRow(0);
        dialog->accept();
    });
    e->clear();
    QMetaObject::invokeMethod(e->form()->addressBookButton, "click", Qt::QueuedConnection);
    ASSERT_TRUE(RunUntil([&] { return !e->form()->payTo->text().isEmpty(); }));
    EXPECT_EQ(e->form()->payTo->text(), Addr(known));

    SendCoinsRecipient request(SendPagePayee(), "", 5 * COIN, "<b>Invoice</b> 42");
    e->clear();
    e->setValue(request);
    EXPECT_FALSE(e->form()->messageTextLabel->isHidden());
    EXPECT_EQ(e->form()->messageTextLabel->text(), "<b>Invoice</b> 42");
    EXPECT_EQ(e->form()->messageTextLabel->textFormat(), Qt::PlainText);
    EXPECT_EQ(e->getValue().message, "<b>Invoice</b> 42");
    e->setValue(SendCoinsRecipient(Addr(known), "", 1, ""));
    EXPECT_EQ(e->form()->addAsLabel->text(), "Grocer"); // an empty label keeps the book's
    EXPECT_TRUE(e->form()->messageTextLabel->isHidden());
}

TEST(SendCoinsDialog, EntriesAreReusedAddedAndRemovedButNeverNone)
{
    SendPageFixture f;
    ASSERT_EQ(f.Entries().size(), 1u);
    const QString a = SendPagePayee();
    // A payment request fills the one empty entry; the next one gets an entry of its own.
    SendCoinsRecipient request(a, "Shop", 3 * COIN, "order 7");
    EXPECT_TRUE(f.page->handlePaymentRequest(request));
    ASSERT_EQ(f.Entries().size(), 1u);
    EXPECT_EQ(f.Entries()[0]->getValue().address, a);
    f.page->setAddress(SendPagePayee());
    EXPECT_EQ(f.Entries().size(), 2u);

    Q_EMIT f.Entries()[1]->removeEntry(f.Entries()[1]);
    f.Settle();
    ASSERT_EQ(f.Entries().size(), 1u);
    Q_EMIT f.Entries()[0]->removeEntry(f.Entries()[0]);
    f.Settle();
    ASSERT_EQ(f.Entries().size(), 1u);
    EXPECT_TRUE(f.Entries()[0]->isClear());
}

TEST(SendCoinsDialog, UseAvailableBalanceTakesWhatTheOtherEntriesLeave)
{
    SendPageFixture f;
    SendCoinsEntry* target = f.Entries()[0];
    f.Fill(f.page->addEntry(), SendPagePayee(), 1 * COIN);
    f.Fill(f.page->addEntry(), SendPagePayee(), 2 * COIN);
    SendCoinsEntry* hidden = f.Fill(f.page->addEntry(), SendPagePayee(), 5 * COIN);
    hidden->hide(); // being removed: does not count
    Q_EMIT target->useAvailableBalance(target);
    EXPECT_EQ(target->getValue().amount, 7 * COIN);
    EXPECT_TRUE(target->getValue().fSubtractFeeFromAmount);

    target->form()->checkboxSubtractFeeFromAmount->setChecked(false);
    f.Fill(f.page->addEntry(), SendPagePayee(), 8 * COIN);
    Q_EMIT target->useAvailableBalance(target);
    EXPECT_EQ(target->getValue().amount, 0);
    EXPECT_FALSE(target->getValue().fSubtractFeeFromAmount);
}

// The coin control the page hands the wallet: it may add inputs of its own choosing, with the
// panel on or off (what the confirmed send then shows and pays runs over a real wallet).
TEST(SendCoinsDialog, ConfirmedSendLetsTheWalletChooseItsInputs)
{
    for (const bool coin_control_features : {false, true}) {
        SCOPED_TRACE(coin_control_features ? "coin control panel on" : "coin control panel off");
        SendPageFixture f(coin_control_features);
        f.Fill(f.Entries()[0], SendPagePayee(), 1 * COIN);
        auto seen = std::make_shared<SendPageConfirmSeen>();
        SendPageAnswer(seen, QMessageBox::Yes);
        f.page->form()->sendButton->click();
        ASSERT_EQ(f.send->commits.size(), 1u);
        ASSERT_EQ(f.created_with.size(), 1u);
        EXPECT_TRUE(f.created_with[0].m_add_other_inputs);
    }
}

// A commit the wallet refuses (a full disk): the wallet's text in an error message, the page
// still filled in, and nothing reported as sent.
TEST(SendCoinsDialog, ARefusedCommitShowsTheWalletsTextAndKeepsThePage)
{
    SendPageFixture f(false);
    const std::string refusal{"CommitTransaction: Wallet db error, transaction commit failed for wallet [w] (database or disk is full)"};
    f.send->commit_refusal = refusal;
    std::vector<std::pair<QString, unsigned int>> messages;
    QObject::connect(f.page.get(), &SendCoinsDialog::message,
                     [&](const QString& title, const QString& text, unsigned int style) { messages.emplace_back(title + ": " + text, style); });
    int sent{0};
    QObject::connect(f.page.get(), &SendCoinsDialog::coinsSent, [&] { ++sent; });
    f.Fill(f.Entries()[0], SendPagePayee(), 1 * COIN);
    const int book_calls{f.state->set_address_book_calls};
    auto seen = std::make_shared<SendPageConfirmSeen>();
    SendPageAnswer(seen, QMessageBox::Yes);
    f.page->form()->sendButton->click();
    f.Settle();

    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first.toStdString(), "Send Coins: " + refusal);
    EXPECT_EQ(messages[0].second, MessageStyle::ERROR);
    EXPECT_TRUE(f.send->commits.empty());
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(f.state->set_address_book_calls, book_calls); // no payee filed for a payment that was not made
    EXPECT_FALSE(f.Entries()[0]->isClear());
    EXPECT_EQ(f.Entries()[0]->getValue().amount, 1 * COIN);
    EXPECT_TRUE(f.page->form()->sendButton->isEnabled());

    // With room again the same page sends.
    f.send->commit_refusal.reset();
    SendPageAnswer(seen, QMessageBox::Yes);
    f.page->form()->sendButton->click();
    f.Settle();
    EXPECT_EQ(f.send->commits.size(), 1u);
    EXPECT_EQ(sent, 1);
}

TEST(SendCoinsDialog, OneLabelledRecipientIsNamedInTheQuestion)
{
    SendPageFixture f;
    f.state->name = "<w&1>";
    f.loader.AddLoaded("second"); // two wallets: the wallet is named
    const QString a = SendPagePayee();
    f.Fill(f.Entries()[0], a, 1 * COIN, "Rent");
    f.fee = 0;
    auto seen = std::make_shared<SendPageConfirmSeen>();
    SendPageAnswer(seen, QMessageBox::Cancel);
    f.page->form()->sendButton->click();
    EXPECT_TRUE(seen->text.contains("<br /><br />1.00000000 VKIV from wallet '&lt;w&amp;1&gt;' to 'Rent' (" + a + ")"))
        << seen->text.toStdString();
    EXPECT_FALSE(seen->text.contains("Transaction fee")); // no fee, no fee section
    EXPECT_TRUE(seen->informative.isEmpty());
    EXPECT_TRUE(seen->detailed.isEmpty());
}

TEST(SendCoinsDialog, LongLabelsLeaveTheQuestionAndItsButtonsOnTheScreen)
{
    const int max_width = MainWindowDefaultWidth();
    const QString words = QString("word ").repeated(2000).trimmed();
    for (const QString& label : {QString(10000, 'l'), words}) {
        SendPageFixture f;
        const QString a = SendPagePayee();
        f.Fill(f.Entries()[0], a, 1 * COIN, label);
        bool seen = false;
        OnNextModalOf<SendConfirmationDialog>([&](SendConfirmationDialog* d) {
            seen = true;
            [&] {
                // As it settles in the countdown, and once Send can be pressed: the recipient's
                // line is whole in a view that scrolls, and Send waits until it has been
                // scrolled to its end.
                EXPECT_EQ(ScreenMisfits(*d, SMALL_SCREEN, max_width), QStringList{});
                for (int s = 0; s < SEND_CONFIRMATION_DELAY; ++s) QMetaObject::invokeMethod(d, "countDown");
                EXPECT_FALSE(d->button(QMessageBox::Yes)->isEnabled());
                auto* view = d->findChild<QTextEdit*>("qt_msgbox_label_values");
                ASSERT_NE(view, nullptr);
                EXPECT_TRUE(view->isVisible());
                EXPECT_TRUE(view->toPlainText().contains(label));
                EXPECT_TRUE(view->toPlainText().contains(a));
                EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
                QTest::keyClick(view, Qt::Key_End);
                ASSERT_TRUE(d->button(QMessageBox::Yes)->isEnabled());
                EXPECT_EQ(ScreenMisfits(*d, SMALL_SCREEN, max_width), QStringList{});
                EXPECT_EQ(d->text().count(label), 1);
                Screenshot(*d, "send_confirmation_long_label");
            }();
            d->button(QMessageBox::Cancel)->click();
        });
        f.page->form()->sendButton->click();
        EXPECT_TRUE(seen);
    }
}

TEST(SendCoinsDialog, StatusMessagesNameTheProblem)
{
    SendPageFixture f;
    QSignalSpy messages(f.page.get(), &SendCoinsDialog::message);
    const QString a = SendPagePayee();
    f.Fill(f.Entries()[0], a, 11 * COIN); // above the 10 VKIV balance
    f.page->form()->sendButton->click();
    ASSERT_EQ(messages.size(), 1);
    EXPECT_EQ(messages[0][1].toString(), "The amount exceeds your balance.");
    EXPECT_EQ(messages[0][2].toUInt(), 0x10000401u);

    f.fee = 20'000'000; // above the wallet's maximum
    f.Fill(f.Entries()[0], a, 1 * COIN);
    f.page->form()->sendButton->click();
    ASSERT_EQ(messages.size(), 2);
    EXPECT_EQ(messages[1][1].toString(), "A fee higher than 0.10000000 VKIV is considered an absurdly high fee.");
    EXPECT_TRUE(f.send->commits.empty());
}

namespace {
//! The PSVT the clipboard holds, decoded; fails the test when it does not decode.
PartiallySignedTransaction SendPageClipboardPsvt(std::string* raw = nullptr)
{
    PartiallySignedTransaction psvt;
    std::string error;
    const std::string text = QApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(DecodeBase64PSVT(psvt, text, error)) << error;
    if (raw) {
        const auto bytes = DecodeBase64(text);
        EXPECT_TRUE(bytes);
        if (bytes) raw->assign(bytes->begin(), bytes->end());
    }
    return psvt;
}
} // namespace

TEST(SendCoinsDialog, CreateUnsignedOnAWalletWithKeysClearsTheInputScripts)
{
    SendPageFixture f;
    f.options->setOption(OptionsModel::EnablePSVTControls, true);
    f.Fill(f.Entries()[0], SendPagePayee(), 1 * COIN);
    auto seen = std::make_shared<SendPageConfirmSeen>();
    auto boxes = std::make_shared<int>(0);
    SendPageAnswer(seen, QMessageBox::Save);
    SendPageAnswerPsvtBox(boxes, QMessageBox::Discard);
    f.page->form()->sendButton->click();

    EXPECT_TRUE(seen->has_save);
    EXPECT_EQ(*boxes, 1);
    EXPECT_TRUE(f.send->commits.empty()); // nothing broadcast
    ASSERT_EQ(f.send->fills.size(), 1u);
    EXPECT_FALSE(f.send->fills[0].sign);
    const PartiallySignedTransaction psvt = SendPageClipboardPsvt();
    for (const CTxIn& in : psvt.tx->vin) {
        EXPECT_TRUE(in.scriptSig.empty());
        EXPECT_TRUE(in.scriptWitness.IsNull());
    }
    f.Settle();
    EXPECT_TRUE(f.Entries()[0]->isClear()); // a PSVT clears the page as a send does
}

TEST(SendCoinsDialog, SavedPsvtHoldsTheClipboardBytesOrTheFailureIsShown)
{
    const fs::path dir = Home() / "psvt_save";
    fs::create_directories(dir);
    // A file on a full disk: every write fails for want of space. It exists, so the file
    // dialog asks before it is replaced.
    std::error_code ec;
    std::filesystem::remove(dir / "full.psvt", ec);
    std::filesystem::create_symlink("/dev/full", dir / "full.psvt");
    struct Case {
        const char* what;
        QString name;
        bool expect_saved;
        bool replaces{false};
    };
    const Case cases[] = {
        {"a good path", "plain.psvt", true},
        {"Cyrillic letters in the name", QString::fromUtf8("счёт.psvt"), true},
        {"a directory that does not exist", "missing/sub/x.psvt", false},
        {"a full disk", "full.psvt", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SendPageFixture f;
        f.state->private_keys_disabled = true; // Create Unsigned is the only way
        f.Fill(f.Entries()[0], SendPagePayee(), 1 * COIN, "Rent");
        const QString target = GUIUtil::PathToQString(dir) + "/" + c.name;
        QSignalSpy messages(f.page.get(), &SendCoinsDialog::message);
        auto seen = std::make_shared<SendPageConfirmSeen>();
        auto boxes = std::make_shared<int>(0);
        SendPageAnswer(seen, QMessageBox::Save);
        SendPageAnswerPsvtBox(boxes, QMessageBox::Save);
        auto replace_asked = std::make_shared<std::vector<Box>>();
        if (c.replaces) {
            OnNextModal([target, replace_asked](QWidget* modal) {
                auto* dialog = qobject_cast<QFileDialog*>(modal);
                ASSERT_TRUE(dialog);
                AnswerBoxes(replace_asked, {"Yes"}); // the next box is the dialog's question
                dialog->selectFile(target);
                QMetaObject::invokeMethod(dialog, "accept");
            });
        } else {
            FillNextFileDialog("", target);
        }
        f.page->form()->sendButton->click();

        EXPECT_EQ(replace_asked->size(), c.replaces ? 1u : 0u);
        EXPECT_FALSE(seen->yes_enabled); // no keys, no signer: Send never enables
        ASSERT_EQ(messages.size(), 1);
        std::string raw;
        SendPageClipboardPsvt(&raw);
        if (c.expect_saved) {
            EXPECT_EQ(messages[0][0].toString(), "PSVT saved");
            std::ifstream in(GUIUtil::QStringToPath(target), std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), {}};
            EXPECT_EQ(bytes, raw);
            EXPECT_EQ(bytes.substr(0, 5), "psvt\xff");
        } else {
            EXPECT_TRUE(messages[0][1].toString().startsWith("Could not save the PSVT to "));
            EXPECT_TRUE(messages[0][1].toString().endsWith("psvt_save/" + c.name + ".")) << messages[0][1].toString().toStdString();
            EXPECT_EQ(messages[0][2].toUInt(), 0x10000402u);
        }
    }
}

// The one signer failure no real wallet reports (a device that vanished between the unsigned
// and the signing fill); the others run over a real device wallet.
TEST(SendCoinsDialog, SignerNotFoundIsShownOnceAndKeepsThePage)
{
    SendPageFixture f(false, [](FakeWalletState& s) {
        s.private_keys_disabled = true;
        s.external_signer = true;
    });
    f.options->setOption(OptionsModel::ExternalSignerPath, "/bin/true"); // a signer command is configured
    f.page = std::make_unique<SendCoinsDialog>(f.style.get());
    f.page->setModel(f.model.get());
    // The unsigned fill succeeds; the error is reported only to the signing fill.
    f.send->fill = [send = f.send.get()](PartiallySignedTransaction&, bool sign) {
        send->fill_error = sign ? std::optional{common::PSVTError::EXTERNAL_SIGNER_NOT_FOUND} : std::nullopt;
    };
    f.Fill(f.Entries()[0], SendPagePayee(), 1 * COIN);
    auto seen = std::make_shared<SendPageConfirmSeen>();
    auto log = std::make_shared<std::vector<Box>>();
    SendPageAnswer(seen, QMessageBox::Yes);
    AnswerBoxes(log, {"OK"});
    f.page->form()->sendButton->click();
    f.Settle();

    EXPECT_EQ(f.page->form()->sendButton->text(), "Sign on device");
    EXPECT_TRUE(seen->yes_enabled);
    std::vector<QString> shown;
    for (const auto& b : *log) shown.push_back(b.title + ": " + b.text);
    EXPECT_EQ(shown, std::vector<QString>{"External signer not found: External signer not found"});
    EXPECT_TRUE(f.send->commits.empty());
    EXPECT_FALSE(f.Entries()[0]->isClear()); // a failure keeps the page filled in
}

// Over an estimator that has an estimate (reason 2) and a required fee of 1,000 Kelmari per kvB;
// the first run without estimates, its fallback fee and a stored custom fee below the required
// one run over a real wallet.
TEST(SendCoinsDialog, FeeSectionRestoresAndClampsTheStoredChoices)
{
    struct Case {
        const char* what;
        std::map<QString, QVariant> stored;
        bool expect_custom;
        CAmount expect_custom_fee;
        int expect_target;
    };
    const Case cases[] = {
        {"old custom fee only", {{"nTransactionFee", qint64{5000}}}, true, 5000, 6},
        {"old slider position migrates", {{"nSmartFeeSliderPosition", 19}}, false, 1000, 6},
        {"target above the table clamps to its end", {{"nConfTarget", 2000}}, false, 1000, 1008},
        {"target below the table", {{"nConfTarget", 1}}, false, 1000, 2},
        {"out-of-range fee button", {{"nFeeRadio", 7}}, true, 1000, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QSettings().clear();
        for (const auto& [k, v] : c.stored) QSettings().setValue(k, v);
        SendPageFixture f;
        f.page.reset(); // it stored its own choices
        QSettings().clear();
        for (const auto& [k, v] : c.stored) QSettings().setValue(k, v);
        f.send->required_fee_per_kvb = 1000;
        f.send->minimum_fee_reason = 2;
        f.page = std::make_unique<SendCoinsDialog>(f.style.get());
        f.page->setModel(f.model.get());
        auto* ui = f.page->form();
        EXPECT_EQ(ui->radioCustomFee->isChecked(), c.expect_custom);
        EXPECT_EQ(ui->customFee->value(), c.expect_custom_fee);
        EXPECT_EQ(getConfTargetForIndex(ui->confTargetSelector->currentIndex()), c.expect_target);
        EXPECT_EQ(ui->confTargetSelector->count(), 9);
        EXPECT_EQ(ui->labelFeeMinimized->isHidden(), false); // starts collapsed
        EXPECT_TRUE(ui->fallbackFeeWarningLabel->isHidden());
        EXPECT_EQ(ui->labelSmartFee->text(), "0.00001000 VKIV/kvB");
        EXPECT_EQ(ui->labelFeeEstimation->text(), "Estimated to begin confirmation within 6 block(s).");
        if (c.stored.count("nSmartFeeSliderPosition")) {
            EXPECT_EQ(QSettings().value("nConfTarget").toInt(), 6);
            EXPECT_FALSE(QSettings().contains("nSmartFeeSliderPosition"));
        }
        f.page.reset();
        EXPECT_EQ(QSettings().value("nConfTarget").toInt(), c.expect_target);
    }
    EXPECT_EQ(getIndexForConfTarget(0), 0);
    EXPECT_EQ(getIndexForConfTarget(7), 3);
    EXPECT_EQ(getConfTargetForIndex(-1), 2);
    EXPECT_EQ(getConfTargetForIndex(9), 1008);
}

// Without an estimate the fee section shows its two longest texts, the fallback warning and the
// note that the smart fee is not ready. Wrapped, they take the page's width rather than set it:
// on one line they made the window wider than a small screen at twice the scale.
TEST(SendCoinsDialog, FeeSectionTextsWrapRatherThanWidenThePage)
{
    SendPageFixture f;
    f.page.reset();
    f.send->minimum_fee_reason = 7; // the fallback fee
    f.page = std::make_unique<SendCoinsDialog>(f.style.get());
    f.page->setModel(f.model.get());
    auto* ui = f.page->form();
    for (const bool minimized : {true, false}) {
        SCOPED_TRACE(minimized ? "fee section hidden" : "fee section open");
        (minimized ? ui->buttonMinimizeFee : ui->buttonChooseFee)->click();
        f.page->show();
        QCoreApplication::processEvents();
        ASSERT_TRUE(ui->fallbackFeeWarningLabel->isVisible());
        ASSERT_EQ(ui->labelSmartFee2->isVisibleTo(f.page.get()), !minimized);
        const int with_texts = f.page->minimumSizeHint().width();
        ui->fallbackFeeWarningLabel->hide();
        ui->labelSmartFee2->hide();
        QCoreApplication::processEvents(); // the layouts above them take the change
        EXPECT_EQ(with_texts, f.page->minimumSizeHint().width());
        ui->fallbackFeeWarningLabel->show();
        ui->labelSmartFee2->show();

        // At the page's narrowest every line of them still shows.
        const int narrowest = f.page->minimumSizeHint().width();
        f.page->resize(narrowest, std::max(f.page->sizeHint().height(), f.page->heightForWidth(narrowest)));
        QCoreApplication::processEvents();
        for (QLabel* label : {ui->fallbackFeeWarningLabel, ui->labelSmartFee2}) {
            if (!label->isVisible()) continue;
            EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->objectName().toStdString();
        }
        f.page->hide();
    }
}
