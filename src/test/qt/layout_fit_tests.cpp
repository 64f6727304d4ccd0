// The main window and its send page as a person sees them on the screen they are shown on:
// the window's frame, title bar included, inside the screen's available area, its least size
// too, and one whole recipient on the send page with coin control and the fee section shown.
// The same tests run at twice the scale and with fonts at 1.25x and 1.5x as cases of their
// own (test_qt.Layout.*: the factor and the font's DPI are read before the application exists).

#include <qt/vorlentgui.h>

#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/optionsmodel.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/main_window_fixture.h>
#include <test/qt/util/screen_fit.h>

#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMargins>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>

#include <gtest/gtest.h>

using namespace qt_test;

namespace {

//! The window's frame as the window system draws it, or as much as it leaves room for.
QRect FramedGeometry(const QWidget& window)
{
    return window.geometry().marginsAdded(GUIUtil::WindowFrameMargins(window));
}

//! Why the shown window, settled, does not lie whole on its screen's available area.
QStringList OffScreen(QWidget& window)
{
    Settle(window);
    QStringList faults;
    const QRect available = window.screen()->availableGeometry();
    const QMargins frame = GUIUtil::WindowFrameMargins(window);
    const auto rect = [](const QRect& r) { return QString("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()); };
    if (!available.contains(FramedGeometry(window))) faults << "the frame is " + rect(FramedGeometry(window)) + " on " + rect(available);
    const QSize least = window.minimumSize().grownBy(frame);
    if (least.width() > available.width() || least.height() > available.height()) {
        faults << QString("the least size with its frame is %1x%2 on %3").arg(least.width()).arg(least.height()).arg(rect(available));
    }
    return faults;
}

//! The entry's controls a person types in or ticks, lying outside the area's viewport.
QStringList OutOfSight(const SendCoinsEntry& entry, const QScrollArea& area)
{
    QStringList faults;
    const QRect shown = area.viewport()->rect();
    for (const char* name : {"payTo", "addAsLabel", "payAmount", "checkboxSubtractFeeFromAmount", "useAvailableBalanceButton"}) {
        const auto* w = entry.findChild<QWidget*>(name);
        if (!w || !w->isVisibleTo(&entry)) {
            faults << QString("%1 is not shown").arg(name);
            continue;
        }
        const QRect at(w->mapTo(area.viewport(), QPoint(0, 0)), w->size());
        if (!shown.contains(at)) faults << QString("%1 at y %2..%3 of a %4 px area").arg(name).arg(at.top()).arg(at.bottom()).arg(shown.height());
    }
    return faults;
}

//! The window on its first start with a wallet, coin control on and the fee section open.
VorlentGUI& ShowWithCoinControl(MwFixture& f)
{
    QSettings().setValue("fFeeSectionMinimized", false);
    f.loader.AddLoaded("w1");
    f.options->setData(f.options->index(OptionsModel::CoinControlFeatures), true);
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    w.modalOverlayWidget()->hide();
    return w;
}

} // namespace

TEST(WindowPlacement, TheFrameAndTitleBarStayInsideTheAvailableArea)
{
    struct Case {
        const char* what;
        QSize wanted;
        QMargins frame;
        QRect available;
    };
    const Case cases[] = {
        {"fonts at 1.5x on 1600x1000, a 20 px title bar", {1478, 1000}, {1, 20, 1, 1}, {0, 0, 1600, 1000}},
        {"2x on 1280x800, its logical 640x400", {712, 491}, {1, 10, 1, 1}, {0, 0, 640, 400}},
        {"a panel on top of the screen", {900, 900}, {4, 24, 4, 4}, {0, 28, 1024, 740}},
        {"a second screen to the right", {700, 500}, {1, 20, 1, 1}, {1920, 0, 1280, 1024}},
        {"no frame at all", {800, 600}, {}, {0, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QRect client = GUIUtil::WindowPlacement(c.wanted, c.frame, c.available);
        const QRect outer = client.marginsAdded(c.frame);
        EXPECT_TRUE(c.available.contains(outer)) << outer.x() << "," << outer.y() << " " << outer.width() << "x" << outer.height();
        // As large as wanted where that fits, else as large as fits; centred.
        EXPECT_EQ(client.width(), std::min(c.wanted.width(), c.available.width() - c.frame.left() - c.frame.right()));
        EXPECT_EQ(client.height(), std::min(c.wanted.height(), c.available.height() - c.frame.top() - c.frame.bottom()));
        EXPECT_LE(std::abs((outer.left() - c.available.left()) - (c.available.right() - outer.right())), 1);
        EXPECT_LE(std::abs((outer.top() - c.available.top()) - (c.available.bottom() - outer.bottom())), 1);
    }
    // A window not yet framed by the window system leaves room for a title bar.
    QWidget unshown;
    EXPECT_GT(GUIUtil::WindowFrameMargins(unshown).top(), 0);
}

// Coin control on and the fee section open: the window on its first start, its frame and its
// least size inside the screen, on every page; where the pages need more than the screen
// leaves them, they scroll.
TEST(ScreenFit, TheMainWindowsFrameAndLeastSizeFitTheScreen)
{
    MwFixture f;
    VorlentGUI& w = ShowWithCoinControl(f);
    for (const char* page : {"overviewAction", "sendCoinsAction", "receiveCoinsAction", "historyAction"}) {
        SCOPED_TRACE(page);
        w.action(page)->trigger();
        EXPECT_EQ(OffScreen(w), QStringList{});
    }
}

// The send page with coin control shown, with and without the coin values a selection shows:
// at the main window's size on its first start the first recipient is whole in the entries'
// area, and so it is on the page at its least size.
TEST(SendPageFit, OneRecipientIsWholeWithCoinControlShown)
{
    MwFixture f;
    VorlentGUI& w = ShowWithCoinControl(f);
    w.action("sendCoinsAction")->trigger();
    SendCoinsDialog& page = *w.walletFrameWidget()->currentWalletView()->sendCoinsPage();
    auto* area = page.findChild<QScrollArea*>("scrollArea");
    ASSERT_TRUE(area);
    const auto first_entry = [&] { return page.findChildren<SendCoinsEntry*>().value(0); };
    for (const auto& [values, room_for_all] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(values ? "with the coin values of a selection" : "with nothing selected");
        SCOPED_TRACE(room_for_all ? "on a screen of any size" : "on the test's screen");
        // The offscreen screen is 800x600; a larger one leaves the pages all they need.
        if (room_for_all) w.walletFrameWidget()->setRoom(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        // What a selection of coins shows above the recipients.
        page.findChild<QWidget*>("widgetCoinControl")->setVisible(values);
        Settle(w);
        ASSERT_TRUE(page.findChild<QWidget*>("frameCoinControl")->isVisible());
        ASSERT_TRUE(first_entry());
        EXPECT_EQ(OutOfSight(*first_entry(), *area), QStringList{});
        // Where the screen has the room, the window grows for the page: the page does not scroll.
        if (room_for_all) EXPECT_GE(page.height(), page.minimumSizeHint().height());
        // The page as small as the window lets it be: still one whole recipient.
        const QSize page_size = page.size();
        page.resize(page.minimumSizeHint());
        EXPECT_EQ(OutOfSight(*first_entry(), *area), QStringList{});
        page.resize(page_size);
    }
}
