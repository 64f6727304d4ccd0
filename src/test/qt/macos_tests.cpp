#include <qt/guiutil.h>
#include <qt/macdockiconhandler.h>
#include <qt/macnotificationhandler.h>
#include <qt/macos_appnap.h>
#include <qt/platform/desktop.h>

#include <test/qt/util/qt_test_env.h>

#include <QDialog>
#include <QMenu>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(DockIcon, ClickEmitsOnceAndAnswersNo)
{
    // As at a start: a main window made earlier in the process left its method installed.
    platform::ReplaceReopenHandler(nullptr);
    EXPECT_TRUE(platform::ClickDockIcon()); // nothing installed: the system handles it
    MacDockIconHandler* handler = MacDockIconHandler::instance();
    EXPECT_EQ(MacDockIconHandler::instance(), handler);
    EXPECT_EQ(handler->parent(), nullptr);
    QSignalSpy clicks(handler, &MacDockIconHandler::dockIconClicked);
    EXPECT_FALSE(platform::ClickDockIcon());
    EXPECT_EQ(clicks.count(), 1);
    MacDockIconHandler::cleanup();
    // The replaced method stays; a click after cleanup reaches no handler.
    EXPECT_FALSE(platform::ClickDockIcon());
    MacDockIconHandler* again = MacDockIconHandler::instance();
    QSignalSpy later(again, &MacDockIconHandler::dockIconClicked);
    EXPECT_FALSE(platform::ClickDockIcon());
    EXPECT_EQ(later.count(), 1);
    MacDockIconHandler::cleanup();
    MacDockIconHandler::cleanup(); // twice is harmless
}

TEST(AppNap, OneActivityHeldAtMost)
{
    const int before = platform::OpenActivities();
    {
        CAppNapInhibitor inhibitor;
        EXPECT_EQ(platform::OpenActivities(), before);
        inhibitor.disableAppNap();
        inhibitor.disableAppNap();
        EXPECT_EQ(platform::OpenActivities(), before + 1);
        EXPECT_EQ(platform::LastActivityOptions(), 0xEF3FFFu);
        EXPECT_EQ(platform::LastActivityReason(), "Temporarily disable App Nap for vorlent-qt.");
        inhibitor.enableAppNap();
        EXPECT_EQ(platform::OpenActivities(), before);
        inhibitor.enableAppNap();
        EXPECT_EQ(platform::OpenActivities(), before);
        inhibitor.disableAppNap();
        EXPECT_EQ(platform::OpenActivities(), before + 1);
    }
    // Destroyed while holding one: the activity ended.
    EXPECT_EQ(platform::OpenActivities(), before);
}

TEST(Notifications, CentreAndBundleIdentifier)
{
    // The system's own method knows nothing of ours; once the handler exists, the exchanged
    // method answers for the main bundle and asks the system's for every other.
    EXPECT_NE(platform::SystemBundleIdentifier(platform::Bundle::Main), "invalid.vorlentkiv.Vorlent-Kiv-Qt");
    MacNotificationHandler* handler = MacNotificationHandler::instance();
    EXPECT_EQ(MacNotificationHandler::instance(), handler);
    EXPECT_EQ(platform::BundleIdentifier(platform::Bundle::Main), "invalid.vorlentkiv.Vorlent-Kiv-Qt");
    EXPECT_TRUE(platform::BundleIdentifier(platform::Bundle::Main).endsWith(".Vorlent-Kiv-Qt"));
    EXPECT_EQ(platform::BundleIdentifier(platform::Bundle::Framework), "invalid.platform.framework");

    platform::SetNotificationCenterExists(false);
    EXPECT_FALSE(handler->hasUserNotificationCenterSupport());
    const size_t before = platform::DeliveredNotifications().size();
    handler->showNotification("dropped", "nowhere to go");
    EXPECT_EQ(platform::DeliveredNotifications().size(), before);
    platform::SetNotificationCenterExists(true);
    EXPECT_TRUE(handler->hasUserNotificationCenterSupport());
    handler->showNotification("Title", "Text");
    platform::SetNotificationCenterExists(false);
    const auto delivered = platform::DeliveredNotifications();
    ASSERT_EQ(delivered.size(), before + 1);
    EXPECT_EQ(delivered.back().title, "Title");
    EXPECT_EQ(delivered.back().informative_text, "Text");
}

TEST(BringToFront, ShowsActivatesAndRaises)
{
    GUIUtil::bringToFront(nullptr); // nothing happens
    QWidget w;
    w.resize(100, 80);
    w.showMinimized();
    GUIUtil::bringToFront(&w);
    EXPECT_TRUE(w.isVisible());
    EXPECT_FALSE(w.isMinimized());
    QWidget hidden;
    GUIUtil::bringToFront(&hidden);
    EXPECT_TRUE(hidden.isVisible());
}
} // namespace

namespace {
TEST(Windows, ObscuredWhenAnyOfFivePointsIsCovered)
{
    QWidget w;
    w.setGeometry(100, 100, 200, 200);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_FALSE(GUIUtil::isObscured(&w));
    QWidget cover(nullptr, Qt::WindowStaysOnTopHint);
    cover.setGeometry(180, 180, 40, 40); // the centre only, every corner free
    cover.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&cover));
    cover.raise();
    EXPECT_TRUE(GUIUtil::isObscured(&w));
}

TEST(Windows, ShortcutsAndDialogs)
{
    QWidget w;
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    auto* button = new QPushButton("Go", &w);
    QSignalSpy clicked(button, &QPushButton::clicked);
    GUIUtil::AddButtonShortcut(button, QKeySequence(Qt::Key_F5));
    GUIUtil::handleCloseWindowShortcut(&w);
    const auto go = button->findChildren<QShortcut*>();
    ASSERT_EQ(go.size(), 1);
    EXPECT_EQ(go[0]->key(), QKeySequence(Qt::Key_F5));
    Q_EMIT go[0]->activated();
    EXPECT_TRUE(clicked.count() == 1 || clicked.wait(10000)); // the click comes at the end of its animation
    QShortcut* close = nullptr;
    for (QShortcut* s : w.findChildren<QShortcut*>()) {
        if (s->parent() == &w) close = s;
    }
    ASSERT_TRUE(close);
    EXPECT_EQ(close->key(), QKeySequence("Ctrl+W"));
    Q_EMIT close->activated();
    EXPECT_FALSE(w.isVisible());

    QPointer<QDialog> dialog = new QDialog;
    GUIUtil::ShowModalDialogAsynchronously(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    dialog->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull()); // deleted on close

    QMenu menu;
    menu.addAction("Copy");
    GUIUtil::PopupMenu(&menu, QPoint(10, 10));
    EXPECT_TRUE(menu.isVisible()); // the offscreen platform has windows for it
    menu.close();

    QProgressDialog progress;
    const int width = progress.width();
    GUIUtil::PolishProgressDialog(&progress);
    EXPECT_EQ(progress.width(), width + 2 * GUIUtil::TextWidth(progress.fontMetrics(), "X"));
    EXPECT_EQ(progress.minimumDuration(), 0);
}
} // namespace
