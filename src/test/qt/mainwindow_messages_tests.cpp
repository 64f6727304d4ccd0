// The main window's messages: boxes and notifications by style, node messages and questions
// from a node thread, incoming-transaction notices, progress dialogs, dropped URIs, the dock
// menu and payment requests.
#include <qt/vorlentgui.h>

#include <qt/platform/desktop.h>
#include <qt/macdockiconhandler.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/vorlentunits.h>
#include <test/qt/util/main_window_fixture.h>
#include <util/translation.h>

#include <QAbstractButton>
#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qt_test;

namespace {
//! A box as the user saw it, and the button that answered it.
struct MwmBox {
    QString title;
    QString text;
    QString details;
    QMessageBox::Icon icon{QMessageBox::NoIcon};
    std::vector<QString> buttons;
};

//! Answers the next message box with the button of that text and records what it showed.
void MwmAnswer(std::shared_ptr<std::optional<MwmBox>> seen, QString answer)
{
    OnNextModalOf<QMessageBox>([seen, answer](QMessageBox* box) {
        MwmBox b{box->windowTitle(), box->text(), box->detailedText(), box->icon(), {}};
        QAbstractButton* press = nullptr;
        for (QAbstractButton* button : box->buttons()) {
            // The details toggle of a box with details is no answer.
            if (box->buttonRole(button) == QMessageBox::ActionRole) continue;
            b.buttons.push_back(button->text().remove('&'));
            if (button->text().remove('&') == answer) press = button;
        }
        std::sort(b.buttons.begin(), b.buttons.end());
        *seen = b;
        if (press) {
            press->click();
        } else {
            ADD_FAILURE() << "no button " << answer.toStdString();
            box->reject();
        }
    });
}

//! Notifications reach the recording centre while it lives.
struct MwmCentre {
    MwmCentre() { platform::SetNotificationCenterExists(true); }
    ~MwmCentre() { platform::SetNotificationCenterExists(false); }
    size_t start{platform::DeliveredNotifications().size()};
    std::vector<platform::Notification> New() const
    {
        auto all = platform::DeliveredNotifications();
        return {all.begin() + start, all.end()};
    }
};

const QString MWM_TITLE{"Vorlent-Kiv Zuve"};
} // namespace

TEST(MainWindowMessages, BoxesAndNotificationsByStyle)
{
    struct Row {
        QString title;
        unsigned int style;
        QString answer; // empty: a notification
        // Expected.
        QString shown_title;
        QString shown_text;
        QMessageBox::Icon icon;
        std::vector<QString> buttons;
        bool ret; // for notifications: the answer stays as it was (true here)
    };
    const std::vector<Row> rows{
        {"", 0x10000402, "OK", MWM_TITLE + " -(VKIV)- Error", "Error: disk full", QMessageBox::Critical, {"OK"}, true},
        {"", 0x10000401, "OK", MWM_TITLE + " -(VKIV)- Warning", "Warning: disk full", QMessageBox::Warning, {"OK"}, true},
        // Not one of the three fixed values: no type text, the text unchanged.
        {"", 0x10000001, "OK", MWM_TITLE, "disk full", QMessageBox::Warning, {"OK"}, true},
        {"", 0x10000000, "OK", MWM_TITLE, "disk full", QMessageBox::Information, {"OK"}, true},
        // A title replaces the type text and keeps the message as it is.
        {"Backup Failed", 0x10000402, "OK", MWM_TITLE + " -(VKIV)- Backup Failed", "disk full", QMessageBox::Critical, {"OK"}, true},
        // Yes and No: exactly those two; neither answers true.
        {"", 0x10014000, "Yes", MWM_TITLE, "disk full", QMessageBox::Information, {"No", "Yes"}, false},
        {"", 0x10014000, "No", MWM_TITLE, "disk full", QMessageBox::Information, {"No", "Yes"}, false},
        // The one question the node asks: OK and Abort.
        {"", 0x10040402, "OK", MWM_TITLE, "disk full", QMessageBox::Critical, {"Abort", "OK"}, true},
        {"", 0x10040402, "Abort", MWM_TITLE, "disk full", QMessageBox::Critical, {"Abort", "OK"}, false},
        {"", 0, "", MWM_TITLE + " -(VKIV)- Information", "disk full", QMessageBox::NoIcon, {}, true},
        {"Peers", 0, "", MWM_TITLE + " -(VKIV)- Peers", "disk full", QMessageBox::NoIcon, {}, true},
        {"", 1, "", MWM_TITLE, "disk full", QMessageBox::NoIcon, {}, true},
    };
    MwmCentre centre;
    MwFixture f;
    VorlentGUI& w = f.Build();
    f.Attach(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.shown_title.toStdString() + " " + row.answer.toStdString());
        bool ret = true;
        const size_t before = platform::DeliveredNotifications().size();
        if (row.answer.isEmpty()) {
            w.message(row.title, "disk full", row.style, &ret);
            const auto all = platform::DeliveredNotifications();
            ASSERT_EQ(all.size(), before + 1);
            EXPECT_EQ(all.back().title, row.shown_title);
            EXPECT_EQ(all.back().informative_text, row.shown_text);
        } else {
            auto seen = std::make_shared<std::optional<MwmBox>>();
            MwmAnswer(seen, row.answer);
            w.message(row.title, "disk full", row.style, &ret);
            ASSERT_TRUE(seen->has_value());
            EXPECT_EQ((*seen)->title, row.shown_title);
            EXPECT_EQ((*seen)->text, row.shown_text);
            EXPECT_EQ((*seen)->icon, row.icon);
            EXPECT_EQ((*seen)->buttons, row.buttons);
            EXPECT_EQ((*seen)->details, "");
            EXPECT_EQ(platform::DeliveredNotifications().size(), before);
        }
        EXPECT_EQ(ret, row.ret);
    }
}

TEST(MainWindowMessages, NodeMessagesAndQuestionsFromANodeThread)
{
    MwmCentre centre;
    MwFixture f;
    VorlentGUI& w = f.Build();
    f.Attach(0);
    ASSERT_EQ(f.node.message_box.Size(), 1u);
    ASSERT_EQ(f.node.question.Size(), 1u);

    struct Row {
        const char* what;
        bilingual_str message;
        unsigned int style;
        bool question;
        QString answer;
        QString title, text, details;
        bool result;
    };
    const std::vector<Row> rows{
        // The secure bit is dropped before the window sees the style: it is the error style.
        {"secure error", {"Disk is full", "Disque plein"}, 0x40000000 | 0x10000402, false, "OK", MWM_TITLE + " -(VKIV)- Error",
         "Error: Disque plein", "Original message:\nDisk is full", true},
        {"untranslated warning", Untranslated("Low space"), 0x10000401, false, "OK", MWM_TITLE + " -(VKIV)- Warning", "Warning: Low space", "", true},
        {"question OK", Untranslated("Rebuild the block database?"), 0x10040402, true, "OK", MWM_TITLE, "Rebuild the block database?", "", true},
        {"question Abort", Untranslated("Rebuild the block database?"), 0x10040402, true, "Abort", MWM_TITLE, "Rebuild the block database?", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Through the window's subscription, as the node raises it.
        auto seen = std::make_shared<std::optional<MwmBox>>();
        MwmAnswer(seen, row.answer);
        ASSERT_TRUE(OnOtherThread([&] {
            if (row.question) {
                f.node.question.Fire(row.message, std::string("non-interactive text"), std::string(""), row.style);
            } else {
                f.node.message_box.Fire(row.message, std::string(""), row.style);
            }
        }));
        ASSERT_TRUE(seen->has_value());
        EXPECT_EQ((*seen)->title, row.title);
        EXPECT_EQ((*seen)->text, row.text);
        EXPECT_EQ((*seen)->details, row.details);
        // The answer the node thread gets back.
        auto again = std::make_shared<std::optional<MwmBox>>();
        MwmAnswer(again, row.answer);
        std::atomic<bool> result{!row.result};
        ASSERT_TRUE(OnOtherThread([&] { result = ThreadSafeMessageBox(&w, row.message, "", row.style); }));
        ASSERT_TRUE(again->has_value());
        EXPECT_EQ(result.load(), row.result);
    }

    // A notification does not wait: the node thread goes on, and the notice arrives.
    bool answered = true;
    std::thread node_thread{[&] { answered = ThreadSafeMessageBox(&w, Untranslated("Peer banned"), "Peers", 0x40000000); }};
    node_thread.join();
    EXPECT_FALSE(answered);
    EXPECT_TRUE(RunUntil([&] { return !centre.New().empty(); }));
    EXPECT_EQ(centre.New().back().title, MWM_TITLE + " -(VKIV)- Peers");
    EXPECT_EQ(centre.New().back().informative_text, "Peer banned");

    // Unsubscribed, the node's callbacks reach nothing.
    w.unsubscribeFromCoreSignals();
    EXPECT_EQ(f.node.message_box.Size(), 0u);
    EXPECT_EQ(f.node.question.Size(), 0u);
}

TEST(MainWindowMessages, IncomingTransactionTexts)
{
    struct Row {
        const char* what;
        CAmount amount;
        QString address, label, wallet;
        bool two_wallets;
        QString title, text;
    };
    const QString head{"Date: 2026-12-17 10:00\n"};
    const std::vector<Row> rows{
        {"label wins over the address", 150'000'000, "vk1qaddress", "Rent", "w1", false, "Incoming transaction",
         head + "Amount: +1.50000000 VKIV\nType: Received with\nLabel: Rent\n"},
        {"address without a label", 150'000'000, "vk1qaddress", "", "", false, "Incoming transaction",
         head + "Amount: +1.50000000 VKIV\nType: Received with\nAddress: vk1qaddress\n"},
        {"neither", 150'000'000, "", "", "", false, "Incoming transaction", head + "Amount: +1.50000000 VKIV\nType: Received with\n"},
        {"a wallet line only with several wallets", -25'000'000, "vk1qaddress", "", "w1", true, "Sent transaction",
         head + "Amount: -0.25000000 VKIV\nWallet: w1\nType: Received with\nAddress: vk1qaddress\n"},
        {"no wallet line without a name", -25'000'000, "", "", "", true, "Sent transaction", head + "Amount: -0.25000000 VKIV\nType: Received with\n"},
    };
    MwmCentre centre;
    MwFixture f;
    f.loader.AddLoaded("w1");
    VorlentGUI& w = f.Build();
    f.Attach(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // What the node's loader holds when the notice is made.
        f.loader.loaded.resize(1);
        if (row.two_wallets) f.loader.loaded.push_back(std::make_shared<FakeWalletState>());
        const size_t before = platform::DeliveredNotifications().size();
        w.incomingTransaction("2026-12-17 10:00", VorlentUnit::VNT, row.amount, "Received with", row.address, row.label, row.wallet);
        const auto all = platform::DeliveredNotifications();
        ASSERT_EQ(all.size(), before + 1);
        EXPECT_EQ(all.back().title, MWM_TITLE + " -(VKIV)- " + row.title);
        EXPECT_EQ(all.back().informative_text, row.text);
    }
}

TEST(MainWindowMessages, ProgressDialogsAndOverlappingReports)
{
    MwFixture f;
    VorlentGUI& w = f.Build();
    const auto open_dialogs = [] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int n = 0;
        for (QWidget* widget : QApplication::topLevelWidgets()) n += qobject_cast<QProgressDialog*>(widget) != nullptr;
        return n;
    };
    ASSERT_EQ(open_dialogs(), 0);
    // A report without a dialog changes nothing.
    w.showProgress("Verifying blocks", 50);
    EXPECT_EQ(w.progressDialog(), nullptr);
    w.showProgress("Verifying blocks", 0);
    QProgressDialog* dialog = w.progressDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->labelText(), "Verifying blocks");
    EXPECT_EQ(dialog->value(), 0);
    EXPECT_EQ(dialog->maximum(), 100);
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_FALSE(dialog->autoClose());
    // No cancel button: the node's work cannot be cancelled from here.
    EXPECT_TRUE(dialog->findChildren<QPushButton*>().isEmpty());
    w.showProgress("Verifying blocks", 50);
    EXPECT_EQ(dialog->value(), 50);
    w.showProgress("Verifying blocks", 100);
    EXPECT_EQ(w.progressDialog(), nullptr);
    EXPECT_EQ(open_dialogs(), 0);

    // A second start before the end: the first dialog goes, one remains, and the end closes it.
    w.showProgress("Loading wallet", 0);
    w.showProgress("Rescanning", 0);
    EXPECT_EQ(open_dialogs(), 1);
    EXPECT_EQ(w.progressDialog()->labelText(), "Rescanning");
    w.showProgress("Rescanning", 100);
    EXPECT_EQ(open_dialogs(), 0);
}

TEST(MainWindowMessages, DroppedUrlsBecomeUris)
{
    MwFixture f;
    VorlentGUI& w = f.Build();
    QSignalSpy uris{&w, &VorlentGUI::receivedURI};

    QMimeData two;
    two.setUrls({QUrl("vorlent-kiv:vk1qfirst?amount=1"), QUrl("vorlent-kiv:vk1qsecond")});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &two, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &two, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &drop);
    ASSERT_EQ(uris.count(), 2);
    EXPECT_EQ(uris[0][0].toString(), "vorlent-kiv:vk1qfirst?amount=1");
    EXPECT_EQ(uris[1][0].toString(), "vorlent-kiv:vk1qsecond");

    QMimeData text;
    text.setText("vorlent-kiv:vk1qplain");
    QDragEnterEvent enter_text(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    enter_text.ignore();
    QCoreApplication::sendEvent(&w, &enter_text);
    EXPECT_FALSE(enter_text.isAccepted());
    QDropEvent drop_text(QPointF(5, 5), Qt::CopyAction, &text, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &drop_text);
    EXPECT_EQ(uris.count(), 2);
}

TEST(MainWindowMessages, DockMenuAndDockClick)
{
    MwFixture f;
    f.loader.AddLoaded("");
    VorlentGUI& w = f.Build();
    EXPECT_TRUE(w.dockMenu()->isEmpty());
    f.Attach(1);
    const QString E{QChar(0x2026)};
    std::vector<QString> texts;
    for (QAction* a : w.dockMenu()->actions()) texts.push_back(a->isSeparator() ? QString("-") : a->text());
    EXPECT_EQ(texts, (std::vector<QString>{"&Send", "&Receive", "-", "Sign &message" + E, "&Verify message" + E, "-", "&Options" + E, "Node window"}));
    // Before the window was shown the options and node window are out of reach, in the menu too.
    Q_EMIT w.dockMenu()->aboutToShow();
    EXPECT_TRUE(w.dockMenu()->actions()[0]->isEnabled());
    EXPECT_FALSE(w.dockMenu()->actions()[6]->isEnabled());
    EXPECT_FALSE(w.dockMenu()->actions()[7]->isEnabled());
    w.show();
    Q_EMIT w.dockMenu()->aboutToShow();
    EXPECT_TRUE(w.dockMenu()->actions()[7]->isEnabled());
    // An item does what its action does.
    w.dockMenu()->actions()[1]->trigger();
    EXPECT_TRUE(w.action("receiveCoinsAction")->isChecked());

    // The dock icon brings a hidden window back, but not once the node is shutting down.
    w.hide();
    platform::ClickDockIcon();
    EXPECT_TRUE(w.isVisible());
    w.hide();
    f.node.shutdown_requested = true;
    platform::ClickDockIcon();
    EXPECT_FALSE(w.isVisible());
}

TEST(MainWindowMessages, PaymentRequestsNeedAWalletAndShowTheSendPage)
{
    MwFixture f;
    f.loader.AddLoaded("");
    VorlentGUI& w = f.Build();
    const SendCoinsRecipient recipient{"vk1qpayee", "Shop", 1000, "order 5"};
    // No wallet shown yet.
    EXPECT_FALSE(w.handlePaymentRequest(recipient));
    EXPECT_FALSE(w.action("sendCoinsAction")->isChecked());
    f.Attach(1);
    EXPECT_TRUE(w.handlePaymentRequest(recipient));
    EXPECT_TRUE(w.action("sendCoinsAction")->isChecked());
}
