// The splash screen over a fake node and wallet loader: the node's messages from its own
// threads, progress lines, the stop requests by key and by closing, and the wallets' progress.
#include <qt/splashscreen.h>

#include <qt/networkstyle.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/fake_wallet.h>
#include <test/qt/util/qt_test_env.h>
#include <test/qt/util/wallet_fixture.h>

#include <QCloseEvent>
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// The node points at the loader beside it, so a splash that uses them must be gone before the
// fixture. The tests get this by declaring the splash after it or in an inner scope.
struct SplashFixture {
    std::unique_ptr<const NetworkStyle> style{NetworkStyle::instantiate(ChainType::REGTEST)};
    qt_test::FakeNode node;
    qt_test::FakeWalletLoader loader;
    SplashFixture() { node.wallet_loader = &loader; }
};

//! Waits until the queued message reaches the splash.
bool SplashShows(SplashScreen& splash, const QString& text)
{
    // qWaitFor runs the event loop while it polls; without that a message queued from another
    // thread would not arrive. After 30 seconds it gives up and returns false.
    return QTest::qWaitFor([&] { return splash.message() == text; }, 30000);
}

TEST(SplashScreen, TitleSizeAndMessagesFromOtherThreads)
{
    SplashFixture f;
    std::unique_ptr<const NetworkStyle> main_style(NetworkStyle::instantiate(ChainType::MAIN));
    EXPECT_EQ(SplashScreen(main_style.get(), true).windowTitle(), "Vorlent-Kiv Zuve (VKIV)");
    SplashScreen splash(f.style.get(), true);
    EXPECT_EQ(splash.windowTitle(), "Vorlent-Kiv Zuve (VKIV)" + f.style->getTitleAddText());
    EXPECT_FALSE(f.style->getTitleAddText().isEmpty());
    EXPECT_EQ(splash.size(), QSize(480, 320));
    // Equal minimum and maximum sizes mean that the window cannot be resized.
    EXPECT_EQ(splash.minimumSize(), splash.maximumSize());
    // Subscribes the splash to the node's signals, so it must come before any of them is fired.
    splash.setNode(f.node);
    // Each row fires a signal and gives the whole text to expect. Progress is shown as title, hint
    // and percentage on three lines, and the flag picks the hint: 45 with false gives the plain
    // one, 7 with true the one that says the work can be continued later.
    const struct {
        std::function<void()> fire;
        QString text;
    } cases[] = {
        {[&] { f.node.init_message.Fire(std::string("Loading block index\xe2\x80\xa6")); }, QString::fromUtf8("Loading block index\xe2\x80\xa6")},
        {[&] { f.node.show_progress.Fire(std::string("Verifying blocks"), 45, false); }, "Verifying blocks\npress q to shutdown\n45%"},
        {[&] { f.node.show_progress.Fire(std::string("Replaying"), 7, true); }, "Replaying\n(press q to shutdown and continue later)\n7%"},
    };
    for (const auto& c : cases) {
        std::thread t(c.fire);
        // Joined while this thread runs no event loop, so a handler that waited for the GUI thread
        // would hang here. The text appears only in the wait that follows.
        t.join();
        EXPECT_TRUE(SplashShows(splash, c.text)) << splash.message().toStdString();
    }
    // Painting the message over the image changes the window's pixels.
    const QImage shown = splash.grab().toImage();
    splash.showMessage("", Qt::AlignBottom | Qt::AlignHCenter, QColor(55, 55, 55));
    EXPECT_NE(splash.grab().toImage(), shown);
}

TEST(SplashScreen, TextsLieClearOfTheLogoOnEveryNetwork)
{
    const struct {
        ChainType chain;
        const char* shot;
    } cases[] = {{ChainType::MAIN, "splash_main"}, {ChainType::TESTNET, "splash_testnet"}, {ChainType::TESTNET4, "splash_testnet4"},
                 {ChainType::SIGNET, "splash_signet"}, {ChainType::REGTEST, "splash_regtest"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shot);
        std::unique_ptr<const NetworkStyle> style(NetworkStyle::instantiate(c.chain));
        SplashScreen splash(style.get(), true);
        // Converted to the same format as the pictures below, so that pixels can be compared as
        // plain values.
        const QImage shown = splash.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        // The picture without its texts: the background and the logo in the logo's square.
        const QRect square(-150, -122, 430, 430);
        const QPixmap icon = style->getAppIcon().pixmap(QSize(1024, 1024));
        QPixmap bare(480, 320);
        {
            // The inner scope ends the painter before the pixmap is turned into an image.
            QPainter p(&bare);
            QRadialGradient gradient(QPoint(0, 0), 480);
            gradient.setColorAt(0, Qt::white);
            gradient.setColorAt(1, QColor(247, 247, 247));
            p.fillRect(QRect(0, 0, 480, 320), gradient);
            p.drawPixmap(square, icon);
        }
        // The logo alone on a transparent ground: a pixel with any alpha belongs to it, edges
        // included.
        QImage logo(480, 320, QImage::Format_ARGB32);
        logo.fill(Qt::transparent);
        {
            QPainter p(&logo);
            p.drawPixmap(square, icon);
        }
        const QImage without_texts = bare.toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(shown.size(), without_texts.size());
        int text_pixels = 0;
        int on_the_logo = 0;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = 0; x < shown.width(); ++x) {
                // What differs from the picture without texts is text.
                if (shown.pixel(x, y) == without_texts.pixel(x, y)) continue;
                ++text_pixels;
                if (qAlpha(logo.pixel(x, y)) > 0) ++on_the_logo;
            }
        }
        // Guards the next check, which would also hold for a splash that painted no text.
        EXPECT_GT(text_pixels, 1000); // title, version, copyright (and the network's name)
        EXPECT_EQ(on_the_logo, 0);
        qt_test::Screenshot(splash, c.shot);
    }
}

TEST(SplashScreen, StopRequestsBeforeAndAfterTheNode)
{
    SplashFixture f;
    {
        SplashScreen splash(f.style.get(), true);
        // Shift is held, so a capital Q counts as well. The event is sent directly and handled
        // before the call returns, without an event loop.
        QKeyEvent q(QEvent::KeyPress, Qt::Key_Q, Qt::ShiftModifier);
        QCoreApplication::sendEvent(&splash, &q);
        // Remembered until the node exists.
        EXPECT_FALSE(f.node.shutdown_requested);
        splash.setNode(f.node);
        EXPECT_TRUE(f.node.shutdown_requested);
    }
    // Cleared before each new request, so that each check sees only the request just made.
    f.node.shutdown_requested = false;
    SplashScreen splash(f.style.get(), true);
    splash.setNode(f.node);
    splash.show();
    QKeyEvent other(QEvent::KeyPress, Qt::Key_W, Qt::NoModifier);
    QCoreApplication::sendEvent(&splash, &other);
    EXPECT_FALSE(f.node.shutdown_requested);
    // Closing (Ctrl+W too) only asks; the window stays.
    EXPECT_FALSE(splash.close());
    EXPECT_TRUE(splash.isVisible());
    EXPECT_TRUE(f.node.shutdown_requested);
    f.node.shutdown_requested = false;
    QApplication::setActiveWindow(&splash);
    // The key click below needs an active window, as a shortcut is not given to an inactive one.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&splash));
    QTest::keyClick(&splash, Qt::Key_W, Qt::ControlModifier);
    EXPECT_TRUE(splash.isVisible());
    EXPECT_TRUE(f.node.shutdown_requested);
}

TEST(SplashScreen, WalletProgressWhileTheSplashLives)
{
    SplashFixture f;
    auto state = std::make_shared<qt_test::FakeWalletState>();
    state->name = "w1";
    {
        SplashScreen splash(f.style.get(), true);
        splash.setNode(f.node);
        // The node's wallet set-up, then a wallet loaded on the loading thread.
        std::thread([&] {
            f.node.init_wallet.Fire();
            f.loader.Announce(state);
        }).join();
        // Exactly one, since a second subscription would handle each progress signal twice.
        ASSERT_EQ(state->show_progress.Size(), 1u);
        std::thread([&] { state->show_progress.Fire(std::string("Rescanning"), 12); }).join();
        EXPECT_TRUE(SplashShows(splash, "Rescanning\npress q to shutdown\n12%")) << splash.message().toStdString();
    }
    // Gone with the splash: no subscription stays behind.
    EXPECT_EQ(state->show_progress.Size(), 0u);
    EXPECT_EQ(f.loader.load_wallet.Size(), 0u);
    EXPECT_EQ(f.node.init_message.Size(), 0u);
    EXPECT_EQ(f.node.init_wallet.Size(), 0u);

    // With wallets disabled nothing subscribes.
    {
        SplashScreen splash(f.style.get(), /*wallets_enabled=*/false);
        splash.setNode(f.node);
        // Fired all the same, to show that the signal which led to the loader above has no effect
        // here.
        f.node.init_wallet.Fire();
        EXPECT_EQ(f.loader.load_wallet.Size(), 0u);
    }
}

} // namespace
