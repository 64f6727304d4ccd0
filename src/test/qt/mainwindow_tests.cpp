// The main window: its actions, menus, tool bar and title, its stored geometry, and closing
// it, over a fake node and fake wallets loaded through the real wallet controller.
#include <qt/vorlentgui.h>

#include <common/args.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <test/qt/util/main_window_fixture.h>

#include <QAction>
#include <QComboBox>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QToolBar>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace qt_test;

namespace {
//! A menu's entries: each action's text, "-" for a separator, a submenu's title in brackets.
std::vector<QString> MwMenuTexts(QMenu* menu)
{
    // Texts are taken raw, with the "&" that marks a mnemonic, so the expected lists spell "E&xit"
    // and not "Exit". Entries come in menu order, separators included, which lets callers use the
    // same positions as actions().at(i).
    std::vector<QString> texts;
    for (QAction* a : menu->actions()) texts.push_back(a->isSeparator() ? QString("-") : a->text());
    return texts;
}

QMenu* MwMenu(VorlentGUI& w, const QString& title)
{
    // The title is compared with its mnemonic, so "&File" matches and "File" does not. The callers
    // use the result without a null check: pass a title that is on the menu bar.
    for (QAction* a : w.menuBar()->actions()) {
        if (a->text() == title) return a->menu();
    }
    return nullptr;
}
} // namespace

TEST(MainWindow, EveryActionBeforeAndAfterTheModelsArrive)
{
    // One row serves two passes over the same window: the texts, roles and the enabled state
    // before the models arrive, then the enabled state alone afterwards.
    struct Row {
        const char* name;
        QString text;
        QString tip;
        QString shortcut;
        QAction::MenuRole role;
        bool checkable;
        bool before; // constructed, never shown
        bool after;  // shown, client model and controller given, one wallet loaded
    };
    // The one-character ellipsis, written by its code point. Three full stops would not compare
    // equal.
    const QString E{QChar(0x2026)};
    // Six rows are usable before the models arrive: quit, about Qt, the two PSVT loaders, the
    // command-line help and masking. After that a single row stays off, the passphrase change.
    const std::vector<Row> rows{
        {"overviewAction", "&Overview", "Show general overview of wallet", "Alt+1", QAction::TextHeuristicRole, true, false, true},
        {"sendCoinsAction", "&Send", "Send coins to a Vorlent address", "Alt+2", QAction::TextHeuristicRole, true, false, true},
        {"receiveCoinsAction", "&Receive", "Request payments (generates QR codes and vorlent-kiv: URIs)", "Alt+3", QAction::TextHeuristicRole, true, false, true},
        {"historyAction", "&Transactions", "Browse transaction history", "Alt+4", QAction::TextHeuristicRole, true, false, true},
        {"quitAction", "E&xit", "Quit application", "Ctrl+Q", QAction::QuitRole, false, true, true},
        {"aboutAction", "&About " + MW_PRODUCT, "Show information about " + MW_PRODUCT, "", QAction::AboutRole, false, false, true},
        {"aboutQtAction", "About &Qt", "Show information about Qt", "", QAction::AboutQtRole, false, true, true},
        {"optionsAction", "&Options" + E, "Modify configuration options for " + MW_PRODUCT, "", QAction::PreferencesRole, false, false, true},
        {"encryptWalletAction", "&Encrypt Wallet" + E, "Encrypt the private keys that belong to your wallet", "", QAction::TextHeuristicRole, true, false, true},
        {"backupWalletAction", "&Backup Wallet" + E, "Backup wallet to another location", "", QAction::TextHeuristicRole, false, false, true},
        // An unencrypted wallet has no passphrase to change.
        {"changePassphraseAction", "&Change Passphrase" + E, "Change the passphrase used for wallet encryption", "", QAction::TextHeuristicRole, false, false, false},
        {"signMessageAction", "Sign &message" + E, "Sign messages with your Vorlent addresses to prove you own them", "", QAction::TextHeuristicRole, false, false, true},
        {"verifyMessageAction", "&Verify message" + E, "Verify messages to ensure they were signed with specified Vorlent addresses", "", QAction::TextHeuristicRole, false, false, true},
        {"loadPsvtAction", "&Load PSVT from file" + E, "Load Partially Signed Vorlent Transaction", "", QAction::TextHeuristicRole, false, true, true},
        {"loadPsvtClipboardAction", "Load PSVT from &clipboard" + E, "Load Partially Signed Vorlent Transaction from clipboard", "", QAction::TextHeuristicRole, false, true, true},
        {"openRPCConsoleAction", "Node window", "Open node debugging and diagnostic console", "", QAction::TextHeuristicRole, false, false, true},
        {"usedSendingAddressesAction", "&Sending addresses", "Show the list of used sending addresses and labels", "", QAction::TextHeuristicRole, false, false, true},
        {"usedReceivingAddressesAction", "&Receiving addresses", "Show the list of used receiving addresses and labels", "", QAction::TextHeuristicRole, false, false, true},
        {"openAction", "Open &URI" + E, "Open a vorlent-kiv: URI", "", QAction::TextHeuristicRole, false, false, true},
        {"openWalletAction", "Open Wallet", "Open a wallet", "", QAction::TextHeuristicRole, false, false, true},
        {"closeWalletAction", "Close Wallet" + E, "Close wallet", "", QAction::TextHeuristicRole, false, false, true},
        {"createWalletAction", "Create Wallet" + E, "Create a new wallet", "", QAction::TextHeuristicRole, false, false, true},
        {"restoreWalletAction", "Restore Wallet" + E, "Restore a wallet from a backup file", "", QAction::TextHeuristicRole, false, false, true},
        {"closeAllWalletsAction", "Close All Wallets" + E, "Close all wallets", "", QAction::TextHeuristicRole, false, false, true},
        {"migrateWalletAction", "Migrate Wallet", "Migrate a wallet", "", QAction::TextHeuristicRole, false, false, true},
        {"showHelpMessageAction", "&Command-line options", "Show the " + MW_PRODUCT + " help message to get a list with possible Vorlent command-line options", "", QAction::NoRole, false, true, true},
        {"maskValuesAction", "&Mask values", "Mask the values in the Overview tab", "Ctrl+Shift+M", QAction::TextHeuristicRole, true, true, true},
    };
    // The wallet is put in the loader before the window is built, but reaches the window only with
    // Attach below, so the first pass still sees the state without a wallet.
    MwFixture f;
    f.loader.AddLoaded("");
    VorlentGUI& w = f.Build();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QAction* a = w.action(row.name);
        // An assertion that ends the test, because the lines below dereference the action. The
        // second loop relies on it and looks the same names up without checking again.
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->text(), row.text);
        EXPECT_EQ(a->statusTip(), row.tip);
        // The portable form gives "Ctrl+Q" on every platform, where the native form would use the
        // platform's own symbols. An action without a shortcut gives an empty string.
        EXPECT_EQ(a->shortcut().toString(QKeySequence::PortableText), row.shortcut);
        EXPECT_EQ(a->menuRole(), row.role);
        EXPECT_EQ(a->isCheckable(), row.checkable);
        EXPECT_EQ(a->isEnabled(), row.before);
        // Both conditions are needed to pick the four tab actions: encrypting is checkable but has
        // no shortcut, and masking is checkable with a shortcut that starts with "Ctrl".
        if (row.checkable && row.shortcut.startsWith("Alt")) EXPECT_EQ(a->toolTip(), row.tip);
    }
    // The submenus come with the controller.
    EXPECT_EQ(w.action("openWalletAction")->menu(), nullptr);
    w.show();
    f.Attach(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Only the enabled state is compared again; a row with before false and after true, such
        // as "optionsAction", shows that attaching the models switched it on.
        EXPECT_EQ(w.action(row.name)->isEnabled(), row.after);
    }
    EXPECT_EQ(w.action("openWalletAction")->menu(), w.openWalletMenu());
    EXPECT_EQ(w.action("migrateWalletAction")->menu(), w.migrateWalletMenu());
    EXPECT_TRUE(w.action("overviewAction")->isChecked());
    Screenshot(w, "mainwindow");
    w.action("sendCoinsAction")->trigger();
    // Lets the page change and its repaint go through before the picture is taken.
    QCoreApplication::processEvents();
    Screenshot(w, "mainwindow-send");
}

TEST(MainWindow, MenusAndTheTabsToolBarWithTheWalletSelector)
{
    // Nothing is attached in this test: the menus, their order and the tool bar must be complete
    // once the window is constructed.
    MwFixture f;
    VorlentGUI& w = f.Build();
    const QString E{QChar(0x2026)};
    std::vector<QString> titles;
    for (QAction* a : w.menuBar()->actions()) titles.push_back(a->text());
    EXPECT_EQ(titles, (std::vector<QString>{"&File", "&Settings", "&Window", "&Help"}));
    EXPECT_EQ(MwMenuTexts(MwMenu(w, "&File")),
              (std::vector<QString>{"Create Wallet" + E, "Open Wallet", "Close Wallet" + E, "Close All Wallets" + E, "Migrate Wallet", "-",
                                    "&Backup Wallet" + E, "Restore Wallet" + E, "-", "Open &URI" + E, "Sign &message" + E,
                                    "&Verify message" + E, "&Load PSVT from file" + E, "Load PSVT from &clipboard" + E, "-", "E&xit"}));
    EXPECT_EQ(MwMenuTexts(MwMenu(w, "&Settings")),
              (std::vector<QString>{"&Encrypt Wallet" + E, "&Change Passphrase" + E, "-", "&Mask values", "-", "&Options" + E}));
    // The debug window's own titles and shortcuts are the expected values for the Window menu, so
    // renaming a tab there needs no change here.
    RPCConsole& console = *w.rpcConsoleWidget();
    using Tab = RPCConsole::TabTypes;
    EXPECT_EQ(MwMenuTexts(MwMenu(w, "&Window")),
              (std::vector<QString>{"&Minimize", "Zoom", "-", "Main Window", "-", "&Sending addresses", "&Receiving addresses", "-",
                                    console.tabTitle(Tab::TAB_INFO), console.tabTitle(Tab::TAB_CONSOLE),
                                    console.tabTitle(Tab::TAB_GRAPH), console.tabTitle(Tab::TAB_PEERS)}));
    EXPECT_EQ(MwMenu(w, "&Window")->actions().at(0)->shortcut().toString(QKeySequence::PortableText), "Ctrl+M");
    // Positions count the separators: 0 is "&Minimize", 3 "Main Window", 8 the first debug-window
    // tab, 9 the console and 11 the peers tab that is triggered below. An entry inserted above
    // them shifts these numbers.
    EXPECT_EQ(MwMenu(w, "&Window")->actions().at(9)->shortcut(), console.tabShortcut(Tab::TAB_CONSOLE));
    EXPECT_EQ(MwMenuTexts(MwMenu(w, "&Help")), (std::vector<QString>{"&Command-line options", "-", "&About " + MW_PRODUCT, "About &Qt"}));

    // A Window-menu tab entry opens the debug window on that tab.
    MwMenu(w, "&Window")->actions().at(11)->trigger();
    EXPECT_TRUE(console.isVisible());
    // Hidden again, so that the tool bar checks run with the debug window closed as at the start.
    console.hide();

    QToolBar* bar = w.tabsToolBar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->windowTitle(), "Tabs toolbar");
    EXPECT_FALSE(bar->isMovable());
    EXPECT_EQ(bar->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    const QList<QAction*> items = bar->actions();
    // The size must hold before the items are indexed. Item 4, between the tabs and the selector's
    // label, is counted but not compared with anything.
    ASSERT_EQ(items.size(), 7);
    EXPECT_EQ(items[0], w.action("overviewAction"));
    EXPECT_EQ(items[1], w.action("sendCoinsAction"));
    EXPECT_EQ(items[2], w.action("receiveCoinsAction"));
    EXPECT_EQ(items[3], w.action("historyAction"));
    EXPECT_EQ(items[5], w.walletSelectorLabelAction());
    EXPECT_EQ(items[6], w.walletSelectorAction());
    // Asked of the actions and not of the widgets: an action keeps its own visible flag, so the
    // answer holds although the window was never shown. With no wallet loaded both are hidden.
    EXPECT_FALSE(w.walletSelectorAction()->isVisible());
    EXPECT_FALSE(w.walletSelectorLabelAction()->isVisible());
}

TEST(MainWindow, WithoutTheWalletTheDebugWindowIsTheCentralWidget)
{
    {
        // The fixture lives in this inner block, so its teardown, with the debug window now
        // belonging to the main window, is part of the test.
        MwFixture f;
        // Has to be set before Build, which constructs the window from these options.
        f.gui_options.wallet_enabled = false;
        VorlentGUI& w = f.Build();
        EXPECT_EQ(w.centralWidget(), w.rpcConsoleWidget());
        EXPECT_EQ(w.walletFrameWidget(), nullptr);
        EXPECT_EQ(w.tabsToolBar(), nullptr);
        EXPECT_EQ(MwMenuTexts(MwMenu(w, "&File")), (std::vector<QString>{"E&xit"}));
        EXPECT_EQ(MwMenuTexts(MwMenu(w, "&Settings")), (std::vector<QString>{"&Options" + QString(QChar(0x2026))}));
        // Position 3 is where "Main Window" stands when the wallet is enabled. at() throws when
        // out of range, so the menu must also have at least four entries here.
        EXPECT_FALSE(MwMenuTexts(MwMenu(w, "&Window")).at(3) == "Main Window");
        // The node window was handed to the window, which shows it as its own.
        w.show();
        EXPECT_TRUE(w.rpcConsoleWidget()->isVisible());
        // The client model is given directly, without Attach: this window has no wallet part that
        // would need a controller.
        w.setClientModel(f.client.get(), &f.tip);
        EXPECT_EQ(w.dockMenu()->actions().size(), 2);
        // The fixture owns the client model and lends the window a raw pointer, so the window lets
        // go of it before either is destroyed.
        w.setClientModel(nullptr);
        w.hide();
        // The window owns it now: it must not be deleted twice.
        w.takeCentralWidget();
    }
}

TEST(MainWindow, TitleByChainAndCurrentWallet)
{
    // The wallet has three cases: nullopt loads none, "" loads the default wallet, which adds
    // nothing to the title, and a name is appended to it.
    struct Row {
        ChainType chain;
        std::optional<std::string> wallet;
        QString title;
    };
    // The chain's suffix comes last and without a space, after the wallet's name if there is one:
    // "savings" on regtest ends in "savings[regtest]". The main chain has no suffix.
    const std::vector<Row> rows{
        {ChainType::MAIN, std::nullopt, "(VKIV) Vorlent-Kiv Zuve"},
        {ChainType::MAIN, "", "(VKIV) Vorlent-Kiv Zuve"},
        {ChainType::MAIN, "savings", "(VKIV) Vorlent-Kiv Zuve (VKIV) savings"},
        {ChainType::REGTEST, std::nullopt, "(VKIV) Vorlent-Kiv Zuve[regtest]"},
        {ChainType::REGTEST, "", "(VKIV) Vorlent-Kiv Zuve[regtest]"},
        {ChainType::REGTEST, "savings", "(VKIV) Vorlent-Kiv Zuve (VKIV) savings[regtest]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.title.toStdString());
        // The chain is fixed when the fixture is constructed, so each row needs its own fixture
        // and window.
        MwFixture f(row.chain);
        // This tests the optional and not the string: an empty name still counts as a wallet, so
        // it is loaded and Attach below is given 1.
        if (row.wallet) f.loader.AddLoaded(*row.wallet);
        VorlentGUI& w = f.Build();
        f.Attach(row.wallet ? 1 : 0);
        EXPECT_EQ(w.windowTitle(), row.title);
    }
}

TEST(MainWindow, GeometryIsStoredAndRestoredAndTheFirstWindowIsCentred)
{
    MwFixture f;
    // Kept outside the block, because it is compared with the second window after the first is
    // gone.
    QRect placed;
    {
        VorlentGUI& w = f.Build();
        // Centred with the frame it leaves room for, title bar included, before it is shown.
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        // geometry() leaves out the title bar and borders. Adding their margins gives the outer
        // rectangle, which is the one that has to be centred.
        const QRect frame = w.geometry().marginsAdded(GUIUtil::WindowFrameMargins(w));
        EXPECT_TRUE(screen.contains(frame));
        // One pixel of difference is allowed because an odd remainder cannot be halved: with 101
        // pixels free the gaps are 50 and 51.
        EXPECT_LE(std::abs((frame.left() - screen.left()) - (screen.right() - frame.right())), 1);
        EXPECT_LE(std::abs((frame.top() - screen.top()) - (screen.bottom() - frame.bottom())), 1);
        // Large enough that the sync overlay's text is not cut off over the central area, as far
        // as the screen leaves room for the window and its title bar (the test's is 800x600).
        const bool bounded{frame.height() >= screen.height() - 1};
        w.show();
        // The overlay gets its size from layout and resize events, which must be delivered before
        // it is measured.
        QCoreApplication::processEvents();
        const QSize overlay = w.modalOverlayWidget()->size();
        EXPECT_EQ(overlay, w.centralWidget()->size());
        // Holds exactly when the width is at least the hinted one. It is checked on a small screen
        // too, since only the height may fall short there.
        EXPECT_EQ(overlay.width(), std::max(overlay.width(), w.modalOverlayWidget()->sizeHint().width()));
        // expandedTo takes the larger of each dimension, so equality means that neither width nor
        // height is below the hint.
        if (!bounded) EXPECT_EQ(overlay.expandedTo(w.modalOverlayWidget()->sizeHint()), overlay);
        w.setGeometry(40, 60, 700, 500);
        // Read back instead of repeating the numbers, so the comparison uses the geometry the
        // window really took.
        placed = w.geometry();
        // Destroys the window, after which its geometry must be in the settings. The reference w
        // is dangling from here on, so the block ends with it.
        f.window.reset();
    }
    EXPECT_FALSE(QSettings().value("MainWindowGeometry").toByteArray().isEmpty());
    // Built by the same fixture over the same settings, and compared before it is shown, so the
    // geometry must be restored during construction.
    VorlentGUI& second = f.Build();
    EXPECT_EQ(second.geometry(), placed);
}

TEST(MainWindow, ClosingTheWindowQuitsInOrderAsExitDoes)
{
    MwFixture f;
    f.loader.AddLoaded("");
    VorlentGUI& w = f.Build();
    f.Attach(1);
    // Connected before the first close. The count runs on through the whole test: 1 after closing,
    // 2 after Exit, 3 after the node's request.
    QSignalSpy quit{&w, &VorlentGUI::quitRequested};

    w.show();
    w.rpcConsoleWidget()->show();
    // close() returns true only if the window accepted the close event. The debug window is a
    // separate top-level window and must go along with it.
    EXPECT_TRUE(w.close());
    EXPECT_EQ(quit.count(), 1);
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.rpcConsoleWidget()->isVisible());

    // Closing hid the window without destroying it, so the same object can be shown again for the
    // second way out.
    w.show();
    w.rpcConsoleWidget()->show();
    w.action("quitAction")->trigger();
    EXPECT_EQ(quit.count(), 2);
    EXPECT_FALSE(w.rpcConsoleWidget()->isVisible());

    // The shell's poll: nothing until the node asks for the shutdown.
    w.rpcConsoleWidget()->show();
    // The node has not asked yet, so the poll must leave the count at 2.
    w.detectShutdown();
    EXPECT_EQ(quit.count(), 2);
    f.node.shutdown_requested = true;
    // The same call, now with the fake node's flag set, takes the path of the other two exits: one
    // more request and the debug window hidden.
    w.detectShutdown();
    EXPECT_EQ(quit.count(), 3);
    EXPECT_FALSE(w.rpcConsoleWidget()->isVisible());

    // Shutdown detaches the model: no menu is usable any more.
    w.setClientModel(nullptr);
    EXPECT_TRUE(w.menuBar()->actions().isEmpty());
    EXPECT_TRUE(w.dockMenu()->actions().isEmpty());
}
