// Every window and dialog as a person opens it from the main window's menus on a 640x400
// screen, the logical screen of twice the scale on 1280x800: inside the screen's available
// area, every button of it in sight or brought into sight by a scroll area, every label whole.
// The same tests run at twice the scale (test_qt.Layout.scale2), on a screen reported as
// 1280x800 of native pixels, and the menus' windows with fonts at 1.5x on a 640x400 screen
// (test_qt.WindowFit.dpi144), where a window's content scrolls and its buttons stay in sight.

#include <qt/askpassphrasedialog.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/receiverequestdialog.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/sendconfirmationdialog.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/vorlentgui.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/main_window_fixture.h>
#include <test/qt/util/screen_fit.h>
#include <test/qt/util/send_page_fixture.h>

#include <key_io.h>
#include <outputtype.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QFontDialog>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

using namespace qt_test;

namespace {

//! The top-level windows shown now.
std::set<QWidget*> ShownWindows()
{
    std::set<QWidget*> shown;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->isVisible()) shown.insert(w);
    }
    return shown;
}

/** Triggers the action and finds the window it opens, modal or not, from the event loop
 *  that shows it: why it does not fit (AvailableAreaMisfits) as it opens, and why it cannot
 *  be read at its least size (LeastSizeMisfits), then closes it. */
QStringList OpenedWindowMisfits(QAction& action, const std::string& shot)
{
    const std::set<QWidget*> before{ShownWindows()};
    QStringList faults;
    bool seen{false};
    QTimer poll;
    poll.setInterval(0);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : ShownWindows()) {
            if (before.count(w) || (w->windowType() != Qt::Window && w->windowType() != Qt::Dialog)) continue;
            poll.stop();
            seen = true;
            faults = AvailableAreaMisfits(*w);
            // A dialog of the main window opens centred over it, where that leaves it inside the screen.
            if (qobject_cast<QDialog*>(w) && w->parentWidget() && w->parentWidget()->window() != w) {
                const QRect over{w->parentWidget()->window()->geometry()};
                QRect centred{w->geometry()};
                centred.moveCenter(over.center());
                const QPoint off{w->geometry().center() - over.center()};
                if (w->screen()->availableGeometry().contains(centred.marginsAdded(GUIUtil::WindowFrameMargins(*w))) && off.manhattanLength() > 2) {
                    faults << QString("%1 opens %2,%3 off the middle of its parent's window").arg(w->objectName()).arg(off.x()).arg(off.y());
                }
            }
            Screenshot(*w, shot.c_str());
            faults << LeastSizeMisfits(*w);
            SettleAt(*w, QSize(0, 0));
            Screenshot(*w, (shot + "-least").c_str());
            w->close();
            return;
        }
    });
    poll.start();
    action.trigger();
    if (!RunUntil([&] { return seen; })) faults << action.objectName() + " opened no window";
    poll.stop();
    return faults;
}

} // namespace

namespace {
//! The main window over a wallet with a labelled address of its own, shown.
struct SmallScreenWindow {
    MwFixture f;
    std::shared_ptr<FakeWalletState> state{f.loader.AddLoaded("w1")};
    CTxDestination own{state->AddKey(OutputType::BECH32)};
    VorlentGUI& w;

    SmallScreenWindow() : w{[this]() -> VorlentGUI& {
        state->address_book[own] = {"A label as long as a person may give a payment they expect", wallet::AddressPurpose::RECEIVE};
        return f.Build();
    }()}
    {
        w.show();
        f.Attach(1);
    }
};
} // namespace

// The main window itself: the sync overlay and each page.
TEST(WindowFit, TheMainWindowFitsASmallScreen)
{
    const ScreenOfSize small{QSize(640, 400)};
    SmallScreenWindow s;
    VorlentGUI& w = s.w;
    // First with the sync overlay a start shows over the window: its texts whole, its Hide reachable.
    ModalOverlay& overlay = *w.modalOverlayWidget();
    overlay.showHide(false, true);
    ASSERT_TRUE(RunUntil([&] { return overlay.isVisible() && overlay.pos().y() == 0; }));
    Settle(w);
    EXPECT_EQ(UnreadableLabels(overlay), QStringList{});
    const QWidget& hide = *overlay.findChild<QWidget*>("closeButton");
    EXPECT_TRUE(overlay.rect().contains(QRect(hide.mapTo(&overlay, QPoint(0, 0)), hide.size())));
    Screenshot(w, "fit-640x400-overlay");
    overlay.hide();
    EXPECT_EQ(AvailableAreaMisfits(w), QStringList{});
    // Each page at the window's least size.
    for (const char* page : {"overviewAction", "sendCoinsAction", "receiveCoinsAction", "historyAction"}) {
        SCOPED_TRACE(page);
        w.action(page)->trigger();
        EXPECT_EQ(LeastSizeMisfits(w), QStringList{});
        const QSize opened{w.size()};
        if (SettleAt(w, QSize(0, 0))) Screenshot(w, (std::string("fit-640x400-least-") + page).c_str());
        SettleAt(w, opened);
    }
    w.action("overviewAction")->trigger();
}

// Every window the menus open, and those the pages open: at the size each opens at and at its
// least size.
TEST(WindowFit, EveryWindowOpensInsideASmallScreen)
{
    const ScreenOfSize small{QSize(640, 400)};
    SmallScreenWindow s;
    VorlentGUI& w = s.w;
    const CTxDestination& own = s.own;
    for (const char* name : {"usedSendingAddressesAction", "usedReceivingAddressesAction", "openRPCConsoleAction", "signMessageAction",
                             "verifyMessageAction", "optionsAction", "aboutAction", "showHelpMessageAction", "openAction",
                             "createWalletAction", "encryptWalletAction", "backupWalletAction"}) {
        SCOPED_TRACE(name);
        QAction* action = w.action(name);
        ASSERT_TRUE(action);
        QStringList faults{OpenedWindowMisfits(*action, std::string("fit-640x400-") + name)};
        // Qt's own file dialog: its folder choice, squeezed by Qt's tool buttons beside it in
        // large fonts, shows the start of the path, the whole path in the file name's field.
        if (std::string(name) == "backupWalletAction") {
            faults.erase(std::remove_if(faults.begin(), faults.end(), [](const QString& f) { return f.endsWith("(lookInCombo) is cut"); }), faults.end());
        }
        EXPECT_EQ(faults, QStringList{});
    }

    // The passphrase change of an encrypted wallet, the tallest of the passphrase dialogs.
    {
        SCOPED_TRACE("change passphrase");
        AskPassphraseDialog change{AskPassphraseDialog::ChangePassphrase, &w};
        change.show();
        EXPECT_EQ(AvailableAreaMisfits(change), QStringList{});
        Screenshot(change, "fit-640x400-changePassphrase");
        EXPECT_EQ(LeastSizeMisfits(change), QStringList{});
    }
    // A transaction's details, as the history opens them, with lines longer than the screen.
    {
        SCOPED_TRACE("transaction details");
        QStandardItemModel rows{1, 1};
        QStandardItem* row = rows.item(0, 0);
        if (!row) rows.setItem(0, 0, row = new QStandardItem);
        const QString txid{QString("0123456789abcdef").repeated(4)};
        row->setData(txid, TransactionTableModel::TxIdRole);
        row->setData("<html><b>Status:</b> 6 confirmations<br><b>Date:</b> 2026-12-31 19:37<br><b>Transaction ID:</b> " + txid +
                         "<br><b>Comment:</b> " + QString("A comment a person gave the payment, with words enough for lines. ").repeated(4) + "</html>",
                     TransactionTableModel::DetailsHtmlRole);
        TransactionDescDialog details{rows.index(0, 0), &w};
        details.show();
        EXPECT_EQ(AvailableAreaMisfits(details), QStringList{});
        EXPECT_EQ(LeastSizeMisfits(details), QStringList{});
        Screenshot(details, "fit-640x400-transaction-details");
    }

    // The request the receive page shows for a new address, with every row filled in.
    SCOPED_TRACE("request dialog");
    ReceiveRequestDialog request{&w};
    request.setModel(w.walletFrameWidget()->currentWalletView()->getWalletModel());
    request.setInfo(SendCoinsRecipient(QString::fromStdString(EncodeDestination(own)), "A label as long as a person may give a payment they expect",
                                       1'234'567'891'234, "A message as long as the label, for the one who pays"));
    request.show();
    EXPECT_EQ(AvailableAreaMisfits(request), QStringList{});
    Screenshot(request, "fit-640x400-request");
    EXPECT_EQ(LeastSizeMisfits(request), QStringList{});
}

// Qt's font dialog, that Options' Display tab opens for a custom font: inside the small
// screen with its OK and Cancel in sight, its lists and sample scrolling above them.
TEST(WindowFit, TheFontDialogOfTheOptionsFitsASmallScreen)
{
    const ScreenOfSize small{QSize(640, 400)};
    SmallScreenWindow s;
    QStringList faults;
    bool seen{false};
    OnNextModal([&](QWidget* options) {
        auto* fonts = options->findChild<QComboBox*>("moneyFont");
        ASSERT_NE(fonts, nullptr);
        OnNextModal([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFontDialog*>(modal);
            seen = dialog;
            if (dialog) {
                faults = AvailableAreaMisfits(*dialog);
                Screenshot(*dialog, "fit-640x400-fontDialog");
                faults << LeastSizeMisfits(*dialog);
            }
            static_cast<QDialog*>(modal)->reject();
        });
        fonts->setCurrentIndex(fonts->findText("Custom…"));
        static_cast<QDialog*>(options)->reject();
    });
    s.w.action("optionsAction")->trigger();
    EXPECT_TRUE(RunUntil([&] { return seen; }));
    EXPECT_EQ(faults, QStringList{});
}

// The send confirmation on the small screen, where its address line is wider than a box's
// usual text: the amount, the address, the fee and the total in sight without scrolling while
// the screen has room for them; a label longer than the screen scrolls, and the amount, the
// fee and the total stay in sight above and beneath it.
TEST(WindowFit, TheSendConfirmationShowsWhatAPersonDecidesOn)
{
    const ScreenOfSize small{QSize(640, 400)};
    struct Case {
        const char* what;
        QString label;
        bool longer_than_the_screen;
    };
    const Case cases[] = {
        {"no label", "", false},
        {"a label", "Rent for March", false},
        {"a label longer than the screen", QString("word ").repeated(600).trimmed(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendPageFixture f;
        const QString payee{SendPagePayee()};
        f.Fill(f.Entries()[0], payee, 1 * COIN, c.label);
        bool seen{false};
        OnNextModalOf<SendConfirmationDialog>([&](SendConfirmationDialog* d) {
            seen = true;
            [&] {
                EXPECT_EQ(AvailableAreaMisfits(*d), QStringList{});
                QStringList decided{"1.00000000 VKIV", "Transaction fee", "Total Amount"};
                if (!c.longer_than_the_screen) decided << payee;
                for (const QString& text : decided) EXPECT_TRUE(InSight(*d, text)) << text.toStdString();
                // All of it is there to read, by scrolling where it must.
                const QString shown{ShownTexts(*d)};
                for (const QString& text : {c.label, payee}) EXPECT_TRUE(shown.contains(text)) << text.left(40).toStdString();
                Screenshot(*d, (std::string("fit-640x400-confirm-") + c.what).c_str());
            }();
            d->button(QMessageBox::Cancel)->click();
        });
        f.page->form()->sendButton->click();
        EXPECT_TRUE(seen);
    }
}
