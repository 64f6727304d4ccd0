/*
 * Builds and runs the main window: menus, tab toolbar, status bar, wallet selector, node window
 * and the boxes and dialogs that report to the user. The constructor creates the widgets in
 * dependency order; setClientModel then feeds them node state and setWalletController lets wallets
 * in. Wallets arrive through addWallet and are shown by walletFrame, while the selector and window
 * title follow the current one. Node callbacks enter through ThreadSafeMessageBox, which hands
 * them to the window's message method. Much of the code branches on walletFrame, which is set only
 * when wallets are enabled. The status bar's unit selector is implemented at the end.
 */
#include <qt/vorlentgui.h>

#include <chainparams.h>
#include <clientversion.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/clientmodel.h>
#include <qt/macdockiconhandler.h>
#include <qt/macos_appnap.h>
#include <qt/messagestyle.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/notificator.h>
#include <qt/openuridialog.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/utilitydialog.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletselector.h>
#include <qt/walletview.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDateTime>
#include <QDragEnterEvent>
#include <QInputDialog>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QProgressDialog>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QSizePolicy>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QStyle>
#include <QToolBar>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cassert>

const std::string VorlentGUI::DEFAULT_UIPLATFORM = "macosx";

namespace {
const QString GUI_PRODUCT_NAME{QStringLiteral(PACKAGE_NAME)};
constexpr int STATUSBAR_ICONSIZE{16};
//! A tip younger than this counts as up to date (90 minutes).
constexpr int64_t MAX_BLOCK_AGE_SECS{90 * 60};
// Number of spinner images; spinnerFrame runs from 0 to 35 and wraps, so the resources have to
// provide spinner-000 to spinner-035.
constexpr int SPINNER_FRAMES{36};
// Verification progress is a fraction, and the bar counts in int steps: 0.25 becomes 250,000,000.
// The maximum has to stay below 2,147,483,647 to fit a 32-bit int.
constexpr int PROGRESS_BAR_MAX{1'000'000'000};
// The part of a message style that is handed to QMessageBox as its standard buttons.
constexpr unsigned int STYLE_BUTTON_MASK{0x07FD4400};
constexpr unsigned int STYLE_SECURE{0x40000000};
// The state in which setNumBlocks lets App Nap act again; any other state holds it off.
constexpr SynchronizationState SYNC_POST_INIT{2};
constexpr SynchronizationState SYNC_INIT_DOWNLOAD{1};
// Written by the destructor and read back by the constructor, so both have to use the same key.
const char* const GEOMETRY_KEY = "MainWindowGeometry";

// The header estimates divide a tip's age in seconds by this value, so it must never be zero.
int64_t GuiTargetSpacing()
{
    return Params().GetConsensus().target_spacing;
}
} // namespace

// The order of construction matters: the overlay needs the central widget, the page actions
// connect to the overlay, and the menus and toolbar need the actions and the console's tabs. The
// event filter and the node's callbacks come after the status bar widgets and the notificator they
// use.
VorlentGUI::VorlentGUI(interfaces::Node& node, const PlatformStyle* _platformStyle, const NetworkStyle* networkStyle,
                       const GuiOptions& options, QWidget* parent)
    : QMainWindow(parent), m_node(node), trayIconMenu{new QMenu()}, platformStyle(_platformStyle), m_network_style(networkStyle)
{
    // ThreadSafeMessageBox passes a bool* through a queued invokeMethod, and Qt has to know an
    // argument's type by name to queue it.
    qRegisterMetaType<bool*>("bool*");
    m_network_context_menu = new QMenu(this);

    QSettings settings;
    // False on a first start, when the settings hold an empty value, and also when Qt cannot use
    // the stored one; the end of the constructor then picks a size and position.
    const bool geometry_restored = restoreGeometry(settings.value(GEOMETRY_KEY).toByteArray());

    // Without this, a right click would open QMainWindow's own menu, which can hide the toolbar.
    setContextMenuPolicy(Qt::PreventContextMenu);

    enableWallet = options.wallet_enabled;

    QApplication::setWindowIcon(m_network_style->getTrayAndWindowIcon());
    setWindowIcon(m_network_style->getTrayAndWindowIcon());
    updateWindowTitle();

    // Created without a parent, so that it is a window of its own; the destructor therefore
    // deletes it explicitly.
    rpcConsole = new RPCConsole(node, _platformStyle, options, nullptr);
    helpMessageDialog = new HelpMessageDialog(this, false, options.options_help);

    if (enableWallet) {
        walletFrame = new WalletFrame(_platformStyle, this);
        connect(walletFrame, &WalletFrame::createWalletButtonClicked, this, &VorlentGUI::createWallet);
        connect(walletFrame, &WalletFrame::message, [this](const QString& title, const QString& message, unsigned int style) {
            this->message(title, message, style);
        });
        connect(walletFrame, &WalletFrame::currentWalletSet, [this] { updateWalletStatus(); });
        setCentralWidget(walletFrame);
    } else {
        setCentralWidget(rpcConsole);
        Q_EMIT consoleShown(rpcConsole);
    }

    // Takes the central widget as its parent, so it has to follow both setCentralWidget branches,
    // and it has to precede createActions, which connects to it.
    modalOverlay = new ModalOverlay(enableWallet, this->centralWidget());

    setAcceptDrops(true);

    createActions();
    createMenuBar();
    createToolBars();

    notificator = new Notificator(QApplication::applicationName(), nullptr, this);

    // Status bar: unit, wallet state, proxy, connections, blocks on the right; the sync
    // label and bar on the left.
    statusBar()->setSizeGripEnabled(false);
    auto* frameBlocks = new QFrame();
    frameBlocks->setObjectName("statusIcons");
    frameBlocks->setContentsMargins(0, 0, 0, 0);
    frameBlocks->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    auto* frameBlocksLayout = new QHBoxLayout(frameBlocks);
    frameBlocksLayout->setContentsMargins(3, 0, 3, 0);
    frameBlocksLayout->setSpacing(3);
    // The wallet's three are placed only with the wallet; without it they stay hidden children.
    m_unit_display_control = new UnitDisplayStatusBarControl(platformStyle);
    m_unit_display_control->setParent(frameBlocks);
    labelWalletEncryptionIcon = new GUIUtil::ThemedLabel(platformStyle, frameBlocks);
    labelWalletHDStatusIcon = new GUIUtil::ThemedLabel(platformStyle, frameBlocks);
    // A child that no layout places would otherwise be drawn in the frame's top left corner.
    if (!enableWallet) {
        m_unit_display_control->hide();
        labelWalletEncryptionIcon->hide();
        labelWalletHDStatusIcon->hide();
    }
    labelProxyIcon = new GUIUtil::ClickableLabel(platformStyle);
    connectionsControl_ = new GUIUtil::ClickableLabel(platformStyle);
    labelBlocksIcon = new GUIUtil::ClickableLabel(platformStyle);
    if (enableWallet) {
        frameBlocksLayout->addStretch();
        frameBlocksLayout->addWidget(m_unit_display_control);
        frameBlocksLayout->addStretch();
        frameBlocksLayout->addWidget(labelWalletEncryptionIcon);
        // Both wallet icons stay hidden until updateWalletStatus has a current wallet to describe.
        labelWalletEncryptionIcon->hide();
        frameBlocksLayout->addWidget(labelWalletHDStatusIcon);
        labelWalletHDStatusIcon->hide();
    }
    frameBlocksLayout->addWidget(labelProxyIcon);
    frameBlocksLayout->addStretch();
    frameBlocksLayout->addWidget(connectionsControl_);
    frameBlocksLayout->addStretch();
    frameBlocksLayout->addWidget(labelBlocksIcon);
    frameBlocksLayout->addStretch();

    progressBarLabel = new QLabel();
    progressBarLabel->setVisible(false);
    progressBar_ = new GUIUtil::ClickableProgressBar();
    progressBar_->setAlignment(Qt::AlignCenter);
    // The bar's visibility doubles as the sign that a sync is running: eventFilter and
    // showModalOverlay both test it.
    progressBar_->setVisible(false);

    // The style is recognised by the class name its meta object reports; with any other style the
    // bar keeps its native look.
    const QString curStyle = QApplication::style()->metaObject()->className();
    if (curStyle == "QWindowsStyle" || curStyle == "QWindowsXPStyle") {
        progressBar_->setStyleSheet("QProgressBar { background-color: #e8e8e8; border: 1px solid grey; border-radius: 7px; padding: 1px; text-align: center; } "
                                    "QProgressBar::chunk { background: QLinearGradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 #FF8000, stop: 1 orange); border-radius: 7px; margin: 0px; }");
    }

    // Widgets added with addWidget are covered while the bar shows a temporary message, whereas
    // permanent ones stay visible. That is why the icons go in as permanent and why setNumBlocks
    // clears messages before it updates the progress text.
    statusBar()->addWidget(progressBarLabel);
    statusBar()->addWidget(progressBar_);
    statusBar()->addPermanentWidget(frameBlocks);

    // The window filters its own events, so that eventFilter sees the status tips sent to it
    // before QMainWindow handles them.
    this->installEventFilter(this);

    // No wallet is loaded yet; addWallet turns these on with the first one.
    setWalletActionsEnabled(false);

    subscribeToCoreSignals();

    connect(labelProxyIcon, &GUIUtil::ClickableLabel::clicked, [this] { openOptionsDialogWithTab(OptionsDialog::NetworkTab); });
    connect(labelBlocksIcon, &GUIUtil::ClickableLabel::clicked, this, &VorlentGUI::showModalOverlay);
    connect(progressBar_, &GUIUtil::ClickableProgressBar::clicked, this, &VorlentGUI::showModalOverlay);

    // setNumBlocks uses this without a null check, so it has to exist before a client model is
    // attached.
    m_app_nap_inhibitor = std::make_unique<CAppNapInhibitor>();

    GUIUtil::handleCloseWindowShortcut(this);

    // A restored window is measured against the screen it came back on, a new one against the
    // primary screen, where it is placed just below.
    fitPagesToScreen(geometry_restored ? screen() : QGuiApplication::primaryScreen());
    if (!geometry_restored) {
        // First start (or an unusable value): large enough for the sync overlay's text over the
        // central area (the window's own hint leaves it clipped), then centred on the primary
        // screen with its frame, title bar included, inside the screen's available area.
        const QSize around = sizeHint() - centralWidget()->sizeHint();
        // The size is the larger, per dimension, of the window's own hint and the overlay's hint
        // plus what surrounds the central area. With a window hint of 850x550 and a central hint
        // of 800x450, the surroundings take 50x100; an overlay hint of 900x500 then asks for
        // 950x600, and 950x600 is used.
        setGeometry(GUIUtil::WindowPlacement(sizeHint().expandedTo(around + modalOverlay->sizeHint()), GUIUtil::WindowFrameMargins(*this),
                                             QGuiApplication::primaryScreen()->availableGeometry()));
    }
}

// Tells the wallet frame how much of the screen its pages may fill, once the window's borders and
// bars are taken off. Without a wallet frame or a screen there is nothing to limit.
void VorlentGUI::fitPagesToScreen(const QScreen* on)
{
    if (!walletFrame || !on) return;
    // Whatever the pages need beyond the room the screen leaves them, they scroll: the menu,
    // tool and status bars and the frame stay in sight.
    const QMargins frame{GUIUtil::WindowFrameMargins(*this)};
    // The layout's minimum height less the frame's own minimum leaves the height of the bars: 400
    // in total with 300 for the frame means 100 for the bars.
    const int bars{layout()->totalMinimumSize().height() - walletFrame->minimumSizeHint().height()};
    const QRect available{on->availableGeometry()};
    // For example, an available height of 900 with a 28 pixel title bar, no bottom border and 100
    // pixels of bars leaves the pages 772. The bars are stacked above and below, so they reduce
    // only the height.
    walletFrame->setRoom(QSize(available.width() - frame.left() - frame.right(), available.height() - frame.top() - frame.bottom() - bars));
}

VorlentGUI::~VorlentGUI()
{
    // The node's handlers hold a pointer to this window, so they are disconnected before anything
    // they could reach is taken apart.
    unsubscribeFromCoreSignals();

    QSettings settings;
    settings.setValue(GEOMETRY_KEY, saveGeometry());
    m_app_nap_inhibitor.reset();
    MacDockIconHandler::cleanup();

    // A console still attached runs its executor thread, which must end before it goes.
    if (clientModel) rpcConsole->setClientModel(nullptr);
    // When the console is the central widget it is also a child of this window; deleting it here
    // removes it from the parent first, so it is not deleted a second time.
    delete rpcConsole;
}

// Finds an action by the object name that page_action or plain_action gave it; gives null for an
// unknown name. Entries added to a menu by text alone carry no name and cannot be found this way.
QAction* VorlentGUI::action(const char* name) const
{
    return findChild<QAction*>(QString::fromLatin1(name));
}

// Creates all actions before connecting any, because the connections use the action pointers. The
// actions exist even without a wallet; only their wallet connections are left out.
void VorlentGUI::createActions()
{
    createPageActions();
    createMenuActions();
    connectMenuActions();
    if (walletFrame) connectWalletActions();

    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C), this), &QShortcut::activated, this, &VorlentGUI::showDebugWindowActivateConsole);
    connect(new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_D), this), &QShortcut::activated, this, &VorlentGUI::showDebugWindow);
}

//! The four page actions, one checkable group the sync overlay enables and disables.
void VorlentGUI::createPageActions()
{
    // An action group is exclusive by default: checking one page action unchecks the others, so
    // the goto methods only ever set their own.
    auto* tabGroup = new QActionGroup(this);
    connect(modalOverlay, &ModalOverlay::triggered, tabGroup, &QActionGroup::setEnabled);

    const auto page_action = [&](const char* name, const QString& icon, const QString& text, const QString& tip, const char* key) {
        auto* a = new QAction(platformStyle->SingleColorIcon(icon), text, this);
        a->setObjectName(name);
        a->setStatusTip(tip);
        a->setToolTip(a->statusTip());
        a->setCheckable(true);
        a->setShortcut(QKeySequence(QString::fromLatin1(key)));
        tabGroup->addAction(a);
        return a;
    };
    overviewAction = page_action("overviewAction", ":/icons/overview", tr("&Overview"), tr("Show general overview of wallet"), "Alt+1");
    sendCoinsAction = page_action("sendCoinsAction", ":/icons/send", tr("&Send"), tr("Send coins to a Vorlent address"), "Alt+2");
    receiveCoinsAction = page_action("receiveCoinsAction", ":/icons/receiving_addresses", tr("&Receive"),
                                     tr("Request payments (generates QR codes and vorlent-kiv: URIs)"), "Alt+3");
    historyAction = page_action("historyAction", ":/icons/history", tr("&Transactions"), tr("Browse transaction history"), "Alt+4");

    // Each page action first brings the window back, then switches every wallet's page.
    connect(overviewAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
    // Slots of one signal run in the order they were connected, so this connection has to stay
    // behind the one that brings the window up.
    connect(overviewAction, &QAction::triggered, this, &VorlentGUI::gotoOverviewPage);
    connect(sendCoinsAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
    // The lambda drops the bool that triggered carries and lets the address take its default.
    connect(sendCoinsAction, &QAction::triggered, [this] { gotoSendCoinsPage(); });
    connect(receiveCoinsAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
    connect(receiveCoinsAction, &QAction::triggered, this, &VorlentGUI::gotoReceiveCoinsPage);
    connect(historyAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
    connect(historyAction, &QAction::triggered, this, &VorlentGUI::gotoHistoryPage);
}

// Makes every menu action whether or not wallets are enabled, since setWalletActionsEnabled and
// setWalletController use the pointers without a check. About, options and node window start
// disabled until showEvent; opening, creating, restoring and migrating wallets wait for
// setWalletController.
void VorlentGUI::createMenuActions()
{
    const auto plain_action = [&](const char* name, const QString& text, const QString& tip) {
        auto* a = new QAction(text, this);
        a->setObjectName(name);
        a->setStatusTip(tip);
        return a;
    };

    quitAction = plain_action("quitAction", tr("E&xit"), tr("Quit application"));
    quitAction->setShortcut(QKeySequence(tr("Ctrl+Q")));
    // On macOS, Qt uses the role to move an action into the application menu, wherever it was
    // added.
    quitAction->setMenuRole(QAction::QuitRole);
    aboutAction = plain_action("aboutAction", tr("&About %1").arg(GUI_PRODUCT_NAME), tr("Show information about %1").arg(GUI_PRODUCT_NAME));
    aboutAction->setMenuRole(QAction::AboutRole);
    aboutAction->setEnabled(false);
    aboutQtAction = plain_action("aboutQtAction", tr("About &Qt"), tr("Show information about Qt"));
    aboutQtAction->setMenuRole(QAction::AboutQtRole);
    optionsAction = plain_action("optionsAction", tr("&Options…"), tr("Modify configuration options for %1").arg(GUI_PRODUCT_NAME));
    optionsAction->setMenuRole(QAction::PreferencesRole);
    optionsAction->setEnabled(false);

    encryptWalletAction = plain_action("encryptWalletAction", tr("&Encrypt Wallet…"), tr("Encrypt the private keys that belong to your wallet"));
    // The check mark displays whether the current wallet is encrypted; setEncryptionStatus puts it
    // in line with the wallet after a click has flipped it.
    encryptWalletAction->setCheckable(true);
    backupWalletAction = plain_action("backupWalletAction", tr("&Backup Wallet…"), tr("Backup wallet to another location"));
    changePassphraseAction = plain_action("changePassphraseAction", tr("&Change Passphrase…"), tr("Change the passphrase used for wallet encryption"));
    signMessageAction = plain_action("signMessageAction", tr("Sign &message…"), tr("Sign messages with your Vorlent addresses to prove you own them"));
    verifyMessageAction = plain_action("verifyMessageAction", tr("&Verify message…"),
                                       tr("Verify messages to ensure they were signed with specified Vorlent addresses"));
    m_load_psvt_action = plain_action("loadPsvtAction", tr("&Load PSVT from file…"), tr("Load Partially Signed Vorlent Transaction"));
    m_load_psvt_clipboard_action = plain_action("loadPsvtClipboardAction", tr("Load PSVT from &clipboard…"),
                                                tr("Load Partially Signed Vorlent Transaction from clipboard"));

    openRPCConsoleAction = plain_action("openRPCConsoleAction", tr("Node window"), tr("Open node debugging and diagnostic console"));
    openRPCConsoleAction->setEnabled(false);

    usedSendingAddressesAction = plain_action("usedSendingAddressesAction", tr("&Sending addresses"), tr("Show the list of used sending addresses and labels"));
    usedReceivingAddressesAction = plain_action("usedReceivingAddressesAction", tr("&Receiving addresses"), tr("Show the list of used receiving addresses and labels"));

    openAction = plain_action("openAction", tr("Open &URI…"), tr("Open a vorlent-kiv: URI"));

    m_open_wallet_action = plain_action("openWalletAction", tr("Open Wallet"), tr("Open a wallet"));
    m_open_wallet_action->setEnabled(false);
    // Attached to its action only in setWalletController, because filling it asks the controller
    // for the wallet list.
    m_open_wallet_menu = new QMenu(this);

    m_close_wallet_action = plain_action("closeWalletAction", tr("Close Wallet…"), tr("Close wallet"));

    m_create_wallet_action = plain_action("createWalletAction", tr("Create Wallet…"), tr("Create a new wallet"));
    m_create_wallet_action->setEnabled(false);

    m_restore_wallet_action = plain_action("restoreWalletAction", tr("Restore Wallet…"), tr("Restore a wallet from a backup file"));
    m_restore_wallet_action->setEnabled(false);

    m_close_all_wallets_action = plain_action("closeAllWalletsAction", tr("Close All Wallets…"), tr("Close all wallets"));

    m_migrate_wallet_action = plain_action("migrateWalletAction", tr("Migrate Wallet"), tr("Migrate a wallet"));
    m_migrate_wallet_action->setEnabled(false);
    m_migrate_wallet_menu = new QMenu(this);

    showHelpMessageAction = plain_action("showHelpMessageAction", tr("&Command-line options"),
                                         tr("Show the %1 help message to get a list with possible Vorlent command-line options").arg(GUI_PRODUCT_NAME));
    // By default Qt guesses a role from an action's text, and a word such as "options" could send
    // this entry to the place of the preferences on macOS.
    showHelpMessageAction->setMenuRole(QAction::NoRole);

    m_mask_values_action = plain_action("maskValuesAction", tr("&Mask values"), tr("Mask the values in the Overview tab"));
    m_mask_values_action->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_M));
    // The single record of whether values are masked: isPrivacyModeActivated reads it, and
    // setClientModel sets it from the saved option.
    m_mask_values_action->setCheckable(true);
}

void VorlentGUI::connectMenuActions()
{
    // The console can be a window of its own, so it is hidden here rather than left on screen
    // while the application shuts down.
    connect(quitAction, &QAction::triggered, this, [this] {
        if (rpcConsole) rpcConsole->hide();
        Q_EMIT quitRequested();
    });
    connect(aboutAction, &QAction::triggered, this, &VorlentGUI::aboutClicked);
    connect(aboutQtAction, &QAction::triggered, qApp, QApplication::aboutQt);
    connect(optionsAction, &QAction::triggered, this, &VorlentGUI::optionsClicked);
    connect(showHelpMessageAction, &QAction::triggered, this, &VorlentGUI::showHelpMessageClicked);
    connect(openRPCConsoleAction, &QAction::triggered, this, &VorlentGUI::showDebugWindow);
}

//! A window without a wallet frame leaves these unconnected.
void VorlentGUI::connectWalletActions()
{
    connect(encryptWalletAction, &QAction::triggered, walletFrame, &WalletFrame::encryptWallet);
    connect(backupWalletAction, &QAction::triggered, walletFrame, &WalletFrame::backupWallet);
    connect(changePassphraseAction, &QAction::triggered, walletFrame, &WalletFrame::changePassphrase);
    connect(signMessageAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
    connect(signMessageAction, &QAction::triggered, [this] { gotoSignMessageTab(); });
    // Connected through a lambda so that the bool triggered carries is not taken for
    // from_clipboard.
    connect(m_load_psvt_action, &QAction::triggered, [this] { gotoLoadPSVT(); });
    connect(m_load_psvt_clipboard_action, &QAction::triggered, [this] { gotoLoadPSVT(true); });
    connect(verifyMessageAction, &QAction::triggered, [this] { showNormalIfMinimized(); });
    connect(verifyMessageAction, &QAction::triggered, [this] { gotoVerifyMessageTab(); });
    connect(usedSendingAddressesAction, &QAction::triggered, walletFrame, &WalletFrame::usedSendingAddresses);
    connect(usedReceivingAddressesAction, &QAction::triggered, walletFrame, &WalletFrame::usedReceivingAddresses);
    connect(openAction, &QAction::triggered, this, &VorlentGUI::openClicked);

    // Refilled each time it is about to open, so that wallets loaded, closed or added since the
    // last time are listed correctly.
    connect(m_open_wallet_menu, &QMenu::aboutToShow, [this] { fillOpenWalletMenu(); });
    connect(m_restore_wallet_action, &QAction::triggered, [this] { restoreWalletFromBackup(); });
    // Works on whichever wallet is current at the moment of the click.
    connect(m_close_wallet_action, &QAction::triggered, [this] {
        m_wallet_controller->closeWallet(walletFrame->currentWalletModel(), this);
    });
    connect(m_create_wallet_action, &QAction::triggered, this, &VorlentGUI::createWallet);
    connect(m_close_all_wallets_action, &QAction::triggered, [this] {
        m_wallet_controller->closeAllWallets(this);
    });
    connect(m_migrate_wallet_menu, &QMenu::aboutToShow, [this] { fillMigrateWalletMenu(); });
    // setPrivacy is itself a signal: addWallet connects it to each wallet view, so one toggle
    // reaches all of them.
    connect(m_mask_values_action, &QAction::toggled, this, &VorlentGUI::setPrivacy);
    connect(m_mask_values_action, &QAction::toggled, this, &VorlentGUI::enableHistoryAction);
}

// Lists the wallets the controller finds in the wallet directory. Those already loaded appear
// greyed out, and a click on another one starts an activity that opens it and makes it current
// here and in the console.
void VorlentGUI::fillOpenWalletMenu()
{
    // Clearing also deletes the entries the menu owns, and their connections with them.
    m_open_wallet_menu->clear();
    for (const auto& [path, info] : m_wallet_controller->listWalletDir()) {
        const auto& [loaded, format] = info;
        QString name = GUIUtil::WalletDisplayName(path);
        // A "&" in a name is shown, not taken for a shortcut marker.
        name.replace(QChar('&'), QString("&&"));
        QAction* item = m_open_wallet_menu->addAction(name);
        if (loaded) {
            item->setEnabled(false);
            continue;
        }
        // The path is copied into the lambda, because the click comes long after the loop and its
        // list are gone.
        connect(item, &QAction::triggered, [this, path = path] {
            auto* activity = new OpenWalletActivity(m_wallet_controller, this);
            // Connected before open is called, so the result cannot be missed. Being queued, the
            // slots run from the event loop rather than inside the activity's own emission.
            connect(activity, &OpenWalletActivity::opened, this, &VorlentGUI::setCurrentWallet, Qt::QueuedConnection);
            connect(activity, &OpenWalletActivity::opened, rpcConsole, &RPCConsole::setCurrentWallet, Qt::QueuedConnection);
            activity->open(path);
        });
    }
    // An empty menu would look broken or not open at all, so a greyed entry says why there is
    // nothing to choose.
    if (m_open_wallet_menu->isEmpty()) {
        QAction* action = m_open_wallet_menu->addAction(tr("No wallets available"));
        action->setEnabled(false);
    }
}

// Asks for a backup file and then for a wallet name, and hands both to an activity. Cancelling
// either dialog ends the method with nothing started.
void VorlentGUI::restoreWalletFromBackup()
{
    //: Name of the wallet data file format.
    const QString name_data_file = tr("Wallet Data");
    const QString title_windows = tr("Load Wallet Backup");
    const QString backup_file = GUIUtil::getOpenFileName(this, title_windows, QString(), name_data_file + QLatin1String(" (*.dat)"), nullptr);
    if (backup_file.isEmpty()) return;

    bool wallet_name_ok;
    //: Title of pop-up window shown when the user is attempting to restore a wallet.
    const QString title = tr("Restore Wallet");
    //: Label of the input field where the name of the wallet is entered.
    const QString label = tr("Wallet Name");
    const QString wallet_name = QInputDialog::getText(this, title, label, QLineEdit::Normal, "", &wallet_name_ok);
    // The flag tells a cancelled dialog from a confirmed one; a confirmed but empty name is turned
    // down as well.
    if (!wallet_name_ok || wallet_name.isEmpty()) return;

    auto* activity = new RestoreWalletActivity(m_wallet_controller, this);
    // Both receivers are connected before restore starts, so the window and the console switch to
    // the same wallet when it is done.
    connect(activity, &RestoreWalletActivity::restored, this, &VorlentGUI::setCurrentWallet, Qt::QueuedConnection);
    connect(activity, &RestoreWalletActivity::restored, rpcConsole, &RPCConsole::setCurrentWallet, Qt::QueuedConnection);

    const auto backup_file_path = GUIUtil::QStringToPath(backup_file);
    activity->restore(backup_file_path, wallet_name.toStdString());
}

// Works like fillOpenWalletMenu, but lists by format and not by load state: a wallet that is
// already loaded can be chosen too.
void VorlentGUI::fillMigrateWalletMenu()
{
    m_migrate_wallet_menu->clear();
    for (const auto& [wallet_name, info] : m_wallet_controller->listWalletDir()) {
        const auto& [loaded, format] = info;
        if (format != "bdb") continue;
        QString name = GUIUtil::WalletDisplayName(wallet_name);
        // Doubles each ampersand, so that "a&b" is passed as "a&&b" and displayed as "a&b".
        name.replace(QChar('&'), QString("&&"));
        QAction* item = m_migrate_wallet_menu->addAction(name);
        connect(item, &QAction::triggered, [this, wallet_name = wallet_name] {
            auto* activity = new MigrateWalletActivity(m_wallet_controller, this);
            connect(activity, &MigrateWalletActivity::migrated, this, &VorlentGUI::setCurrentWallet);
            activity->migrate(wallet_name);
        });
    }
    if (m_migrate_wallet_menu->isEmpty()) {
        QAction* action = m_migrate_wallet_menu->addAction(tr("No wallets available"));
        action->setEnabled(false);
    }
}

// Puts the actions into menus. The wallet entries are added only with a wallet frame, the same
// condition under which createActions connects them. The console has to exist already, as it
// supplies the titles and shortcuts of its tabs.
void VorlentGUI::createMenuBar()
{
    appMenuBar = menuBar();

    QMenu* file = appMenuBar->addMenu(tr("&File"));
    if (walletFrame) {
        file->addAction(m_create_wallet_action);
        file->addAction(m_open_wallet_action);
        file->addAction(m_close_wallet_action);
        file->addAction(m_close_all_wallets_action);
        file->addAction(m_migrate_wallet_action);
        file->addSeparator();
        file->addAction(backupWalletAction);
        file->addAction(m_restore_wallet_action);
        file->addSeparator();
        file->addAction(openAction);
        file->addAction(signMessageAction);
        file->addAction(verifyMessageAction);
        file->addAction(m_load_psvt_action);
        file->addAction(m_load_psvt_clipboard_action);
        file->addSeparator();
    }
    file->addAction(quitAction);

    QMenu* settings = appMenuBar->addMenu(tr("&Settings"));
    if (walletFrame) {
        settings->addAction(encryptWalletAction);
        settings->addAction(changePassphraseAction);
        settings->addSeparator();
        settings->addAction(m_mask_values_action);
        settings->addSeparator();
    }
    settings->addAction(optionsAction);

    QMenu* window_menu = appMenuBar->addMenu(tr("&Window"));

    QAction* minimize_action = window_menu->addAction(tr("&Minimize"));
    minimize_action->setShortcut(QKeySequence(tr("Ctrl+M")));
    // Acts on the window that has the focus, which may be the node window and not this one.
    connect(minimize_action, &QAction::triggered, [] {
        if (QWindow* window = QApplication::focusWindow()) window->showMinimized();
    });
    // The application object outlives this window; naming the window as context ends the
    // connection when the window goes, before the lambda could touch a deleted action.
    connect(qApp, &QApplication::focusWindowChanged, this, [minimize_action](QWindow* window) {
        minimize_action->setEnabled(window != nullptr && (window->flags() & Qt::Dialog) != Qt::Dialog && window->windowState() != Qt::WindowMinimized);
    });

    QAction* zoom_action = window_menu->addAction(tr("Zoom"));
    connect(zoom_action, &QAction::triggered, [] {
        QWindow* window = QApplication::focusWindow();
        if (!window) return;
        if (window->windowState() != Qt::WindowMaximized) {
            window->showMaximized();
        } else {
            window->showNormal();
        }
    });
    connect(qApp, &QApplication::focusWindowChanged, this, [zoom_action](QWindow* window) {
        zoom_action->setEnabled(window != nullptr);
    });
    // focusWindowChanged reports changes only, so the state at the start is set by hand.
    minimize_action->setEnabled(QApplication::focusWindow() != nullptr);
    zoom_action->setEnabled(QApplication::focusWindow() != nullptr);

    if (walletFrame) {
        window_menu->addSeparator();
        QAction* main_window_action = window_menu->addAction(tr("Main Window"));
        connect(main_window_action, &QAction::triggered, [this] { GUIUtil::bringToFront(this); });
        window_menu->addSeparator();
        window_menu->addAction(usedSendingAddressesAction);
        window_menu->addAction(usedReceivingAddressesAction);
    }

    window_menu->addSeparator();
    for (RPCConsole::TabTypes tab_type : {RPCConsole::TabTypes::TAB_INFO, RPCConsole::TabTypes::TAB_CONSOLE,
                                          RPCConsole::TabTypes::TAB_GRAPH, RPCConsole::TabTypes::TAB_PEERS}) {
        QAction* tab_action = window_menu->addAction(rpcConsole->tabTitle(tab_type));
        tab_action->setShortcut(rpcConsole->tabShortcut(tab_type));
        connect(tab_action, &QAction::triggered, [this, tab_type] {
            // The tab is selected first, so the node window comes to the front already showing it.
            rpcConsole->setTabFocus(tab_type);
            showDebugWindow();
        });
    }

    QMenu* help = appMenuBar->addMenu(tr("&Help"));
    help->addAction(showHelpMessageAction);
    help->addSeparator();
    help->addAction(aboutAction);
    help->addAction(aboutQtAction);
}

// Without a wallet frame there is no toolbar and no wallet selector either, so methods that use
// the selector return early when walletFrame is null.
void VorlentGUI::createToolBars()
{
    if (!walletFrame) return;
    QToolBar* toolbar = addToolBar(tr("Tabs toolbar"));
    appToolBar = toolbar;
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toolbar->addAction(overviewAction);
    toolbar->addAction(sendCoinsAction);
    toolbar->addAction(receiveCoinsAction);
    toolbar->addAction(historyAction);
    overviewAction->setChecked(true);

    auto* spacer = new QWidget();
    // The empty expanding widget takes up the spare width and pushes the wallet selector to the
    // far end of the toolbar.
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    toolbar->addWidget(spacer);

    m_wallet_selector = new WalletSelector();
    // This fires for changes made by code as well as by the user; setCurrentWallet relies on the
    // signal staying silent when the index does not change.
    connect(m_wallet_selector, qOverload<int>(&QComboBox::currentIndexChanged), this, &VorlentGUI::setCurrentWalletBySelectorIndex);

    m_wallet_selector_label = new QLabel();
    m_wallet_selector_label->setText(tr("Wallet:") + " ");
    m_wallet_selector_label->setBuddy(m_wallet_selector);

    // A widget in a toolbar is shown and hidden through the action addWidget returns, so both
    // actions are kept. They start hidden and appear once there are two wallets to choose between.
    m_wallet_selector_label_action = appToolBar->addWidget(m_wallet_selector_label);
    m_wallet_selector_action = appToolBar->addWidget(m_wallet_selector);

    m_wallet_selector_label_action->setVisible(false);
    m_wallet_selector_action->setVisible(false);
}

// With a model, shows its current state and then follows its signals; with null, lets go of it at
// shutdown. Attaching needs tip_info. The connections are not undone on detach, so a model is to
// be attached once.
void VorlentGUI::setClientModel(ClientModel* _clientModel, interfaces::BlockAndHeaderTipInfo* tip_info)
{
    this->clientModel = _clientModel;
    if (_clientModel) {
        createTrayIconMenu();

        // Fills the network menu before a click on the connections icon can open it.
        setNetworkActive(m_node.getNetworkActive());
        connect(connectionsControl_, &GUIUtil::ClickableLabel::clicked, [this] {
            GUIUtil::PopupMenu(m_network_context_menu, QCursor::pos());
        });
        connect(_clientModel, &ClientModel::numConnectionsChanged, this, &VorlentGUI::setNumConnections);
        connect(_clientModel, &ClientModel::networkActiveChanged, this, &VorlentGUI::setNetworkActive);

        // Needed for the first heights and times shown below; only a detaching call may leave it
        // null.
        assert(tip_info);
        modalOverlay->setKnownBestHeight(tip_info->header_height, QDateTime::fromSecsSinceEpoch(tip_info->header_time), /*presync=*/false);
        // Depends on clientModel being set above, since setNumBlocks stops early without it.
        // Giving the initial download state holds App Nap off until the node reports otherwise.
        setNumBlocks(tip_info->block_height, QDateTime::fromSecsSinceEpoch(tip_info->block_time), tip_info->verification_progress,
                     SyncType::BlockSync, SYNC_INIT_DOWNLOAD);
        connect(_clientModel, &ClientModel::numBlocksChanged, this, &VorlentGUI::setNumBlocks);

        connect(_clientModel, &ClientModel::message, [this](const QString& title, const QString& message, unsigned int style) {
            this->message(title, message, style);
        });
        connect(_clientModel, &ClientModel::showProgress, this, &VorlentGUI::showProgress);

        rpcConsole->setClientModel(_clientModel, tip_info->block_height, tip_info->block_time, tip_info->verification_progress);

        // Reads clientModel without a null check, so it belongs in this branch.
        updateProxyIcon();

        if (walletFrame) walletFrame->setClientModel(_clientModel);
        m_unit_display_control->setOptionsModel(_clientModel->getOptionsModel());

        OptionsModel* optionsModel = _clientModel->getOptionsModel();
        // Checking the action emits toggled only if its state changes; a saved "masked" then
        // reaches the views through setPrivacy as a click would.
        if (optionsModel) m_mask_values_action->setChecked(optionsModel->getOption(OptionsModel::OptionID::MaskValues).toBool());
    } else {
        // Shutdown: nothing of the menus may start work any more.
        if (trayIconMenu) trayIconMenu->clear();
        rpcConsole->setClientModel(nullptr);
        if (walletFrame) walletFrame->setClientModel(nullptr);
        appMenuBar->clear();
    }
}

// Takes the controller, once, and opens the window to wallets. The actions that need a controller
// are enabled here and the signals connected before loading starts, so that wallets found at
// startup arrive through addWallet.
void VorlentGUI::setWalletController(WalletController* wallet_controller, bool show_loading_minimized)
{
    assert(!m_wallet_controller);
    assert(wallet_controller);

    m_wallet_controller = wallet_controller;

    m_create_wallet_action->setEnabled(true);
    m_open_wallet_action->setEnabled(true);
    // The menu is attached now because its aboutToShow handler uses the controller without a null
    // check.
    m_open_wallet_action->setMenu(m_open_wallet_menu);
    m_restore_wallet_action->setEnabled(true);
    m_migrate_wallet_action->setEnabled(true);
    m_migrate_wallet_action->setMenu(m_migrate_wallet_menu);

    GUIUtil::ExceptionSafeConnect(wallet_controller, &WalletController::walletAdded, this, &VorlentGUI::addWallet);
    connect(wallet_controller, &WalletController::walletRemoved, this, &VorlentGUI::removeWallet);
    // Once the controller is gone, the null pointer makes addWallet and setCurrentWallet return
    // without doing anything.
    connect(wallet_controller, &WalletController::destroyed, this, [this] { m_wallet_controller = nullptr; });

    auto* activity = new LoadWalletsActivity(m_wallet_controller, this);
    activity->load(show_loading_minimized);
}

WalletController* VorlentGUI::getWalletController()
{
    return m_wallet_controller;
}

// Gives a wallet its view, then enters it in the frame, the console and the selector. The view
// goes first because the frame may refuse it, and then nothing else may know of the wallet.
void VorlentGUI::addWallet(WalletModel* walletModel)
{
    if (!walletFrame || !m_wallet_controller) return;

    auto* wallet_view = new WalletView(walletModel, platformStyle, walletFrame);
    if (!walletFrame->addView(wallet_view)) {
        // The frame refused it and left it to us.
        delete wallet_view;
        return;
    }

    rpcConsole->addWallet(walletModel);
    // The count is read before this wallet is added below: 0 means it is the first, which enables
    // the wallet actions; 1 means it is the second, which makes the selector worth showing.
    if (m_wallet_selector->count() == 0) {
        setWalletActionsEnabled(true);
    } else if (m_wallet_selector->count() == 1) {
        m_wallet_selector_label_action->setVisible(true);
        m_wallet_selector_action->setVisible(true);
    }

    connect(wallet_view, &WalletView::outOfSyncWarningClicked, this, &VorlentGUI::showModalOverlay);
    connect(wallet_view, &WalletView::transactionClicked, this, &VorlentGUI::gotoHistoryPage);
    connect(wallet_view, &WalletView::coinsSent, this, &VorlentGUI::gotoHistoryPage);
    connect(wallet_view, &WalletView::message, [this](const QString& title, const QString& message, unsigned int style) {
        this->message(title, message, style);
    });
    connect(wallet_view, &WalletView::encryptionStatusChanged, this, &VorlentGUI::updateWalletStatus);
    connect(wallet_view, &WalletView::incomingTransaction, this, &VorlentGUI::incomingTransaction);
    connect(this, &VorlentGUI::setPrivacy, wallet_view, &WalletView::setPrivacy);
    const bool privacy = isPrivacyModeActivated();
    // The setPrivacy signal tells of changes only, so a new view is given the present state
    // directly.
    wallet_view->setPrivacy(privacy);
    enableHistoryAction(privacy);
    const QString display_name = walletModel->getDisplayName();
    // Kept last: adding an entry can change the selector's current index and so lead to
    // setCurrentWallet, which needs the view to be in the frame already.
    m_wallet_selector->addWallet(display_name, QVariant::fromValue(walletModel));
}

// Undoes addWallet in the selector, the console and the frame. Without a wallet frame there is
// nothing to undo.
void VorlentGUI::removeWallet(WalletModel* walletModel)
{
    if (!walletFrame) return;

    // The icons show the current wallet's state: another wallet's going leaves them as they are.
    if (walletFrame->currentWalletModel() == walletModel) {
        labelWalletHDStatusIcon->hide();
        labelWalletEncryptionIcon->hide();
    }

    int index = m_wallet_selector->findData(QVariant::fromValue(walletModel));
    // findData gives -1 for a wallet that is not listed. Removing the current entry moves the
    // selector to another one, whose signal makes that wallet current.
    if (index >= 0) m_wallet_selector->removeItem(index);
    // Unlike in addWallet, the count is read after the change: 0 means the last wallet has gone, 1
    // means there is no longer a choice to offer.
    if (m_wallet_selector->count() == 0) {
        setWalletActionsEnabled(false);
        overviewAction->setChecked(true);
    } else if (m_wallet_selector->count() == 1) {
        m_wallet_selector_label_action->setVisible(false);
        m_wallet_selector_action->setVisible(false);
    }
    rpcConsole->removeWallet(walletModel);
    walletFrame->removeWallet(walletModel);
    // Comes after the frame has dropped the wallet, so the title is built from the wallet that is
    // current now.
    updateWindowTitle();
}

// Switches the frame first and then brings the selector and the title in line. It can be called by
// an activity, by code or, through setCurrentWalletBySelectorIndex, by the selector itself.
void VorlentGUI::setCurrentWallet(WalletModel* wallet_model)
{
    if (!walletFrame || !m_wallet_controller) return;
    walletFrame->setCurrentWallet(wallet_model);
    for (int index = 0; index < m_wallet_selector->count(); ++index) {
        if (m_wallet_selector->itemData(index).value<WalletModel*>() == wallet_model) {
            // A changed index emits a signal that calls setCurrentWallet once more; on that second
            // pass the index is already right, no signal follows, and the recursion ends.
            m_wallet_selector->setCurrentIndex(index);
            break;
        }
    }
    updateWindowTitle();
}

// An emptied selector reports index -1, whose data converts to a null pointer; that case is
// ignored.
void VorlentGUI::setCurrentWalletBySelectorIndex(int index)
{
    WalletModel* wallet_model = m_wallet_selector->itemData(index).value<WalletModel*>();
    if (wallet_model) setCurrentWallet(wallet_model);
}

// Switches the actions that need a loaded wallet, all together. Called with true for the first
// wallet and with false at the start and when the last one goes; createActions has to have run.
void VorlentGUI::setWalletActionsEnabled(bool enabled)
{
    overviewAction->setEnabled(enabled);
    sendCoinsAction->setEnabled(enabled);
    receiveCoinsAction->setEnabled(enabled);
    historyAction->setEnabled(enabled);
    encryptWalletAction->setEnabled(enabled);
    backupWalletAction->setEnabled(enabled);
    changePassphraseAction->setEnabled(enabled);
    signMessageAction->setEnabled(enabled);
    verifyMessageAction->setEnabled(enabled);
    usedSendingAddressesAction->setEnabled(enabled);
    usedReceivingAddressesAction->setEnabled(enabled);
    openAction->setEnabled(enabled);
    m_close_wallet_action->setEnabled(enabled);
    m_close_all_wallets_action->setEnabled(enabled);
}

void VorlentGUI::createTrayIconMenu()
{
    // The dock's menu, built once; this build has no dock to attach it to.
    if (!trayIconMenu->isEmpty()) return;
    // These stay null without a wallet; the aboutToShow handler below uses them under the same
    // enableWallet test.
    QAction* send_action{nullptr};
    QAction* receive_action{nullptr};
    QAction* sign_action{nullptr};
    QAction* verify_action{nullptr};
    if (enableWallet) {
        // The menu holds its own entries, which pass a click on to the window's actions; the work
        // is connected in one place only.
        send_action = trayIconMenu->addAction(sendCoinsAction->text(), sendCoinsAction, &QAction::trigger);
        receive_action = trayIconMenu->addAction(receiveCoinsAction->text(), receiveCoinsAction, &QAction::trigger);
        trayIconMenu->addSeparator();
        sign_action = trayIconMenu->addAction(signMessageAction->text(), signMessageAction, &QAction::trigger);
        verify_action = trayIconMenu->addAction(verifyMessageAction->text(), verifyMessageAction, &QAction::trigger);
        trayIconMenu->addSeparator();
    }
    QAction* options_action = trayIconMenu->addAction(optionsAction->text(), optionsAction, &QAction::trigger);
    options_action->setMenuRole(QAction::PreferencesRole);
    QAction* node_window_action = trayIconMenu->addAction(openRPCConsoleAction->text(), openRPCConsoleAction, &QAction::trigger);

    connect(MacDockIconHandler::instance(), &MacDockIconHandler::dockIconClicked, [this] {
        // Once shutdown has been requested, a click on the dock icon must not bring the window
        // back.
        if (m_node.shutdownRequested()) return;
        show();
        activateWindow();
    });

    // The entries are separate actions and do not follow the state of those they stand for, so the
    // state is copied each time the menu is about to open.
    connect(trayIconMenu.get(), &QMenu::aboutToShow,
            [this, send_action, receive_action, sign_action, verify_action, options_action, node_window_action] {
                if (m_node.shutdownRequested()) return;
                // While a modal dialog is open, nothing here may start a second piece of work, so
                // every entry is greyed; the next opening without such a dialog copies the real
                // states again.
                if (QApplication::activeModalWidget()) {
                    for (QAction* a : trayIconMenu->actions()) a->setEnabled(false);
                    return;
                }
                if (enableWallet) {
                    send_action->setEnabled(sendCoinsAction->isEnabled());
                    receive_action->setEnabled(receiveCoinsAction->isEnabled());
                    sign_action->setEnabled(signMessageAction->isEnabled());
                    verify_action->setEnabled(verifyMessageAction->isEnabled());
                }
                options_action->setEnabled(optionsAction->isEnabled());
                node_window_action->setEnabled(openRPCConsoleAction->isEnabled());
            });
}

void VorlentGUI::optionsClicked()
{
    openOptionsDialogWithTab(OptionsDialog::MainTab);
}

void VorlentGUI::aboutClicked()
{
    if (!clientModel) return;
    auto* dlg = new HelpMessageDialog(this, /*about=*/true);
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

void VorlentGUI::showDebugWindow()
{
    GUIUtil::bringToFront(rpcConsole);
    Q_EMIT consoleShown(rpcConsole);
}

void VorlentGUI::showDebugWindowActivateConsole()
{
    rpcConsole->setTabFocus(RPCConsole::TabTypes::TAB_CONSOLE);
    showDebugWindow();
}

void VorlentGUI::showHelpMessageClicked()
{
    GUIUtil::bringToFront(helpMessageDialog);
}

void VorlentGUI::openClicked()
{
    OpenURIDialog dlg(platformStyle, this);
    // An accepted URI leaves through the same signal as one dropped on the window, so both take
    // the same route from there.
    if (dlg.exec()) Q_EMIT receivedURI(dlg.getURI());
}

// setChecked emits toggled and not triggered, so calling this from code does not run the action's
// own connections and cannot loop. The same holds for the other page methods.
void VorlentGUI::gotoOverviewPage()
{
    overviewAction->setChecked(true);
    if (walletFrame) walletFrame->gotoOverviewPage();
}

void VorlentGUI::gotoHistoryPage()
{
    historyAction->setChecked(true);
    if (walletFrame) walletFrame->gotoHistoryPage();
}

void VorlentGUI::gotoReceiveCoinsPage()
{
    receiveCoinsAction->setChecked(true);
    if (walletFrame) walletFrame->gotoReceiveCoinsPage();
}

void VorlentGUI::gotoSendCoinsPage(QString addr)
{
    sendCoinsAction->setChecked(true);
    if (walletFrame) walletFrame->gotoSendCoinsPage(addr);
}

void VorlentGUI::gotoSignMessageTab(QString addr)
{
    if (walletFrame) walletFrame->gotoSignMessageTab(addr);
}

void VorlentGUI::gotoVerifyMessageTab(QString addr)
{
    if (walletFrame) walletFrame->gotoVerifyMessageTab(addr);
}

void VorlentGUI::gotoLoadPSVT(bool from_clipboard)
{
    if (walletFrame) walletFrame->gotoLoadPSVT(from_clipboard);
}

// Rebuilds the connections icon and its tooltip from the node's current state; the slots for both
// kinds of change call it, so they cannot show different things.
void VorlentGUI::updateNetworkState()
{
    if (!clientModel) return;
    const int count = clientModel->getNumConnections();
    QString icon;
    // Picks one of five icons by range: 0 has its own, 5 falls in 4 to 6 and gives connect_2, and
    // 10 or more gives connect_4.
    switch (count) {
    case 0: icon = ":/icons/connect_0"; break;
    case 1: case 2: case 3: icon = ":/icons/connect_1"; break;
    case 4: case 5: case 6: icon = ":/icons/connect_2"; break;
    case 7: case 8: case 9: icon = ":/icons/connect_3"; break;
    default: icon = ":/icons/connect_4"; break;
    }

    QString tooltip;
    if (m_node.getNetworkActive()) {
        //: A substring of the tooltip.
        tooltip = tr("%n active connection(s) to Vorlent network.", "", count);
    } else {
        //: A substring of the tooltip.
        tooltip = tr("Network activity disabled.");
        // Replaces the icon chosen above, whatever the count: with the network off, connections
        // still closing down are not shown as bars.
        icon = ":/icons/network_disabled";
    }

    // Kept on one line: "Click for more actions." is a substring of the tooltip.
    tooltip = QLatin1String("<nobr>") + tooltip + QLatin1String("<br>") + tr("Click for more actions.") + QLatin1String("</nobr>");
    connectionsControl_->setToolTip(tooltip);
    connectionsControl_->setThemedPixmap(icon, STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
}

// updateNetworkState asks the model for the count itself, so this slot only has to trigger it.
void VorlentGUI::setNumConnections(int count)
{
    updateNetworkState();
}

// Rebuilds the whole menu, because its second entry depends on the state. While the network is
// active the entry reads "Disable network activity" and carries false; choosing it asks the node
// to switch off, and the networkActiveChanged signal brings the control back here to offer the
// opposite.
void VorlentGUI::setNetworkActive(bool network_active)
{
    updateNetworkState();
    m_network_context_menu->clear();
    m_network_context_menu->addAction(
        //: A context menu item. The "Peers tab" is an element of the "Node window".
        tr("Show Peers tab"),
        [this] {
            rpcConsole->setTabFocus(RPCConsole::TabTypes::TAB_PEERS);
            showDebugWindow();
        });
    m_network_context_menu->addAction(
        network_active ?
            //: A context menu item.
            tr("Disable network activity") :
            //: A context menu item. The network activity was disabled previously.
            tr("Enable network activity"),
        [this, new_state = !network_active] { m_node.setNetworkActive(new_state); });
}

// Estimates progress by time, as the final height is unknown. With a spacing of 600 seconds, a tip
// at height 9000 that is 600,000 seconds old has about 1000 headers to go, and 9000 of 10,000
// reads as 90.0%. Needs clientModel.
void VorlentGUI::updateHeadersSyncProgressLabel()
{
    const int64_t headersTipTime = clientModel->getHeaderTipTime();
    const int headersTipHeight = clientModel->getHeaderTipHeight();
    const int estHeadersLeft = (GetTime() - headersTipTime) / GuiTargetSpacing();
    // Close to the end the estimate says little, so the label keeps its present text. The test
    // also keeps a tip dated in the future, with its negative estimate, out of the division.
    if (estHeadersLeft > HEADER_HEIGHT_DELTA_SYNC) {
        progressBarLabel->setText(tr("Syncing Headers (%1%)…").arg(QString::number(100.0 / (headersTipHeight + estHeadersLeft) * headersTipHeight, 'f', 1)));
    }
}

// The same estimate as for the headers sync, but made from the height and date the signal delivers
// and not from the model's header tip.
void VorlentGUI::updateHeadersPresyncProgressLabel(int64_t height, const QDateTime& blockDate)
{
    const int estHeadersLeft = blockDate.secsTo(QDateTime::currentDateTime()) / GuiTargetSpacing();
    if (estHeadersLeft > HEADER_HEIGHT_DELTA_SYNC) {
        progressBarLabel->setText(tr("Pre-syncing Headers (%1%)…").arg(QString::number(100.0 / (height + estHeadersLeft) * height, 'f', 1)));
    }
}

// Shared by the menu and the proxy icon, which opens the network tab. Each call creates a new
// dialog, and the call returns while the dialog is still open.
void VorlentGUI::openOptionsDialogWithTab(OptionsDialog::Tab tab)
{
    if (!clientModel || !clientModel->getOptionsModel()) return;

    auto* dlg = new OptionsDialog(this, enableWallet);
    connect(dlg, &OptionsDialog::quitOnReset, this, &VorlentGUI::quitRequested);
    dlg->setCurrentTab(tab);
    dlg->setClientModel(clientModel);
    dlg->setModel(clientModel->getOptionsModel());
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

// Takes every progress report, for blocks as well as headers. The overlay is updated first; header
// reports from the network then change only the label and stop, while block reports go on to the
// icon, the bar and the tooltips. The age of the tip, not the count, decides between "up to date"
// and "behind".
void VorlentGUI::setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype, SynchronizationState sync_state)
{
    // Keep the system from throttling the process while it catches up.
    if (sync_state == SYNC_POST_INIT) {
        m_app_nap_inhibitor->enableAppNap();
    } else {
        m_app_nap_inhibitor->disableAppNap();
    }

    // Done ahead of the early returns below, so the overlay learns of header progress too.
    if (modalOverlay) {
        if (synctype == SyncType::BlockSync) {
            modalOverlay->tipUpdate(count, blockDate, nVerificationProgress);
        } else {
            modalOverlay->setKnownBestHeight(count, blockDate, synctype == SyncType::HeaderPresync);
        }
    }
    if (!clientModel) return;

    // A temporary message would cover the progress label and bar that are about to change.
    statusBar()->clearMessage();

    switch (clientModel->getBlockSource()) {
    case BlockSource::Network:
        if (synctype == SyncType::HeaderPresync) {
            updateHeadersPresyncProgressLabel(count, blockDate);
            return;
        } else if (synctype == SyncType::HeaderSync) {
            updateHeadersSyncProgressLabel();
            return;
        }
        // The general text is set first and is replaced by the header percentage only if many
        // headers are still to come.
        progressBarLabel->setText(tr("Synchronizing with network…"));
        updateHeadersSyncProgressLabel();
        break;
    case BlockSource::Disk:
        if (synctype == SyncType::BlockSync) {
            progressBarLabel->setText(tr("Processing blocks on disk…"));
        } else {
            progressBarLabel->setText(tr("Indexing blocks on disk…"));
        }
        break;
    case BlockSource::None:
        // Without a block source, header reports have nothing to add to the display.
        if (synctype != SyncType::BlockSync) return;
        progressBarLabel->setText(tr("Connecting to peers…"));
        break;
    }

    QString tooltip;

    const QDateTime currentDate = QDateTime::currentDateTime();
    // Negative if the block's time is ahead of the local clock; that counts as up to date in the
    // test below.
    const qint64 secs = blockDate.secsTo(currentDate);

    tooltip = tr("Processed %n block(s) of transaction history.", "", count);

    // A tip 5399 seconds old is up to date, one of 5400 seconds is behind.
    if (secs < MAX_BLOCK_AGE_SECS) {
        tooltip = tr("Up to date") + QString(".<br>") + tooltip;
        labelBlocksIcon->setThemedPixmap(QStringLiteral(":/icons/synced"), STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
        if (walletFrame) {
            walletFrame->showOutOfSyncWarning(false);
            modalOverlay->showHide(true, true);
        }
        progressBarLabel->setVisible(false);
        progressBar_->setVisible(false);
    } else {
        const QString timeBehindText = GUIUtil::formatNiceTimeOffset(secs);

        progressBarLabel->setVisible(true);
        progressBar_->setFormat(tr("%1 behind").arg(timeBehindText));
        // Room for the whole text on one line, even in a narrow window.
        progressBar_->setMinimumWidth(GUIUtil::TextWidth(progressBar_->fontMetrics(), progressBar_->format()) + 4 * progressBar_->fontMetrics().averageCharWidth());
        progressBar_->setMaximum(PROGRESS_BAR_MAX);
        // The added 0.5 rounds to the nearest step, since the conversion to int cuts off the
        // fraction. A progress of 1.0 fills the bar exactly.
        progressBar_->setValue(int(nVerificationProgress * PROGRESS_BAR_MAX + 0.5));
        progressBar_->setVisible(true);

        tooltip = tr("Catching up…") + QString("<br>") + tooltip;
        // The spinner moves on only when the block count has changed, so a standing spinner shows
        // that no new block has come in.
        if (count != prevBlocks) {
            labelBlocksIcon->setThemedPixmap(
                QString(":/animation/spinner-%1").arg(spinnerFrame, 3, 10, QChar('0')), STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
            // The number is padded to three digits, so frame 7 is taken from spinner-007; after 35
            // the count starts again at 0.
            spinnerFrame = (spinnerFrame + 1) % SPINNER_FRAMES;
        }
        prevBlocks = count;

        if (walletFrame) {
            walletFrame->showOutOfSyncWarning(true);
            modalOverlay->showHide();
        }

        tooltip += QString("<br>");
        tooltip += tr("Last received block was generated %1 ago.").arg(timeBehindText);
        tooltip += QString("<br>");
        tooltip += tr("Transactions after this will not yet be visible.");
    }

    // Kept on one line.
    tooltip = QString("<nobr>") + tooltip + QString("</nobr>");

    labelBlocksIcon->setToolTip(tooltip);
    progressBarLabel->setToolTip(tooltip);
    progressBar_->setToolTip(tooltip);
}

// Reached both from the menu and from the wallet frame's button. The receivers are connected
// before create runs, so the new wallet becomes current in the window and in the console.
void VorlentGUI::createWallet()
{
    auto* activity = new CreateWalletActivity(getWalletController(), this);
    connect(activity, &CreateWalletActivity::created, this, &VorlentGUI::setCurrentWallet);
    connect(activity, &CreateWalletActivity::created, rpcConsole, &RPCConsole::setCurrentWallet);
    activity->create();
}

// Shows a message as a modal box or as a notification, depending on the style. The box blocks
// until it is answered and writes the answer to ret; a notification returns at once and leaves ret
// untouched. ThreadSafeMessageBox calls this method by name.
void VorlentGUI::message(const QString& title, QString message, unsigned int style, bool* ret, const QString& detailed_message)
{
    QString strTitle{GUI_PRODUCT_NAME};
    int nMBoxIcon = QMessageBox::Information;
    int nNotifyIcon = Notificator::Information;

    QString msgType;
    if (!title.isEmpty()) {
        msgType = title;
    } else {
        // Compares the whole style and not single bits, so only the three plain styles give a
        // heading and, for errors and warnings, a prefix. Any other style without a title leaves
        // the heading at the product name. A given title skips the prefix too.
        switch (style) {
        case MessageStyle::ERROR:
            msgType = tr("Error");
            message = tr("Error: %1").arg(message);
            break;
        case MessageStyle::WARNING:
            msgType = tr("Warning");
            message = tr("Warning: %1").arg(message);
            break;
        case MessageStyle::INFORMATION:
            msgType = tr("Information");
            break;
        default:
            break;
        }
    }

    if (!msgType.isEmpty()) strTitle += " -(VKIV)- " + msgType;

    // The icon comes from single bits, so it is right even for combined styles and for messages
    // with their own title. The error bit wins if both are set.
    if (style & MessageStyle::ICON_ERROR) {
        nMBoxIcon = QMessageBox::Critical;
        nNotifyIcon = Notificator::Critical;
    } else if (style & MessageStyle::ICON_WARNING) {
        nMBoxIcon = QMessageBox::Warning;
        nNotifyIcon = Notificator::Warning;
    }

    if (style & MessageStyle::MODAL) {
        QMessageBox::StandardButton buttons;
        // Keeps just the button bits of the style; if none is set the box gets an Ok button, so
        // there is a way to answer it.
        if (!(buttons = (QMessageBox::StandardButton)(style & STYLE_BUTTON_MASK))) buttons = QMessageBox::Ok;

        showNormalIfMinimized();
        QMessageBox mBox(static_cast<QMessageBox::Icon>(nMBoxIcon), strTitle, message, buttons, this);
        // Plain text keeps markup inside a message from being rendered.
        mBox.setTextFormat(Qt::PlainText);
        mBox.setDetailedText(detailed_message);
        int r = mBox.exec();
        // Only Ok counts as consent; any other button, or closing the box, gives false.
        if (ret != nullptr) *ret = r == QMessageBox::Ok;
    } else {
        notificator->notify(static_cast<Notificator::Class>(nNotifyIcon), strTitle, message);
    }
}

// The page icons are coloured from the palette when they are made, so a switch between light and
// dark needs new ones. The resource names have to match those in createPageActions.
void VorlentGUI::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) {
        overviewAction->setIcon(platformStyle->SingleColorIcon(QStringLiteral(":/icons/overview")));
        sendCoinsAction->setIcon(platformStyle->SingleColorIcon(QStringLiteral(":/icons/send")));
        receiveCoinsAction->setIcon(platformStyle->SingleColorIcon(QStringLiteral(":/icons/receiving_addresses")));
        historyAction->setIcon(platformStyle->SingleColorIcon(QStringLiteral(":/icons/history")));
    }
    QMainWindow::changeEvent(e);
}

void VorlentGUI::closeEvent(QCloseEvent* event)
{
    // Without a dock or tray icon a hidden window could never come back: closing it quits,
    // as "Exit" does, and the node shuts down in order.
    QMainWindow::closeEvent(event);
    // If the base class refused the close, the window stays open and nothing may quit.
    if (!event->isAccepted()) return;
    if (rpcConsole) rpcConsole->hide();
    Q_EMIT quitRequested();
}

void VorlentGUI::showEvent(QShowEvent* event)
{
    // Usable only once the window has been shown.
    openRPCConsoleAction->setEnabled(true);
    aboutAction->setEnabled(true);
    optionsAction->setEnabled(true);
    QMainWindow::showEvent(event);
}

// Composes the notification text for a transaction, one field per line. A label takes the place of
// the address; a transaction with neither shows no such line.
void VorlentGUI::incomingTransaction(const QString& date, VorlentUnit unit, const CAmount& amount, const QString& type,
                                     const QString& address, const QString& label, const QString& walletName)
{
    QString msg = tr("Date: %1\n").arg(date) +
                  tr("Amount: %1\n").arg(VorlentUnits::formatWithUnit(unit, amount, true));
    // The wallet is named only when several are loaded, as otherwise the line would tell the user
    // nothing.
    if (m_node.walletLoader().getWallets().size() > 1 && !walletName.isEmpty()) {
        msg += tr("Wallet: %1\n").arg(walletName);
    }
    msg += tr("Type: %1\n").arg(type);
    if (!label.isEmpty()) {
        msg += tr("Label: %1\n").arg(label);
    } else if (!address.isEmpty()) {
        msg += tr("Address: %1\n").arg(address);
    }
    // The sign of the amount tells the direction: below zero is sent, zero or more is incoming.
    message(amount < 0 ? tr("Sent transaction") : tr("Incoming transaction"), msg, MessageStyle::INFORMATION);
}

void VorlentGUI::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void VorlentGUI::dropEvent(QDropEvent* event)
{
    if (event->mimeData()->hasUrls()) {
        // Several URLs dropped together are passed on one by one, each in a signal of its own.
        for (const QUrl& uri : event->mimeData()->urls()) Q_EMIT receivedURI(uri.toString());
    }
    event->acceptProposedAction();
}

//! Where the status bar starts drawing a message, from its left edge.
constexpr int STATUS_MESSAGE_LEFT{6};

// Handles status tips only; all other events go on to QMainWindow. Returning true ends an event
// here, so the default code that would show the tip in full never runs.
bool VorlentGUI::eventFilter(QObject* object, QEvent* event)
{
    // Hovering menus must not replace the synchronisation text.
    if (event->type() == QEvent::StatusTip) {
        if (progressBarLabel->isVisible() || progressBar_->isVisible()) return true;
        if (object == this) {
            // The bar draws a message only left of its icons, cut where they start: a longer
            // tip ends in an ellipsis instead.
            QStatusBar* bar = statusBar();
            // Found by the object name the constructor gives the icon frame; the two names have to
            // stay the same. Adding the frame to the status bar made it a direct child, so the
            // search need not go deeper.
            const auto* icons = bar->findChild<QWidget*>("statusIcons", Qt::FindDirectChildrenOnly);
            const int right{icons && icons->isVisible() ? icons->x() - 2 : bar->width() - 12};
            // With the icons starting at 500, the text may run to 498, which leaves 492 pixels
            // from its left edge at 6. In a very narrow window the difference could be negative,
            // hence the floor of 0.
            const int room{std::max(0, right - STATUS_MESSAGE_LEFT)};
            bar->showMessage(bar->fontMetrics().elidedText(static_cast<QStatusTipEvent*>(event)->tip(), Qt::ElideRight, room));
            return true;
        }
    }
    return QMainWindow::eventFilter(object, event);
}

// The window comes forward on the send page only if the frame accepted the request; false tells
// the caller that nobody took it, as when there is no wallet frame.
bool VorlentGUI::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    if (walletFrame && walletFrame->handlePaymentRequest(recipient)) {
        showNormalIfMinimized();
        gotoSendCoinsPage();
        return true;
    }
    return false;
}

// Disabled private keys take precedence: such a wallet gets the eye icon whatever hdEnabled says.
// Otherwise any nonzero hdEnabled counts as on.
void VorlentGUI::setHDStatus(bool privkeyDisabled, int hdEnabled)
{
    labelWalletHDStatusIcon->setThemedPixmap(privkeyDisabled ? QStringLiteral(":/icons/eye") :
                                             hdEnabled ? QStringLiteral(":/icons/hd_enabled") : QStringLiteral(":/icons/hd_disabled"),
                                             STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
    labelWalletHDStatusIcon->setToolTip(privkeyDisabled ? tr("Private key <b>disabled</b>") :
                                        hdEnabled ? tr("HD key generation is <b>enabled</b>") : tr("HD key generation is <b>disabled</b>"));
    labelWalletHDStatusIcon->show();
}

// Aligns the lock icon, the check mark and two actions with the wallet's state. Encrypting is
// offered only to an unencrypted wallet, and changing the passphrase only to an encrypted one,
// locked or not. setChecked does not emit triggered, so moving the check mark here does not start
// an encryption.
void VorlentGUI::setEncryptionStatus(int status)
{
    switch (status) {
    case WalletModel::NoPrivateKeys:
        labelWalletEncryptionIcon->hide();
        encryptWalletAction->setChecked(false);
        changePassphraseAction->setEnabled(false);
        encryptWalletAction->setEnabled(false);
        break;
    case WalletModel::Unencrypted:
        labelWalletEncryptionIcon->hide();
        encryptWalletAction->setChecked(false);
        changePassphraseAction->setEnabled(false);
        encryptWalletAction->setEnabled(true);
        break;
    case WalletModel::Unlocked:
        labelWalletEncryptionIcon->show();
        labelWalletEncryptionIcon->setThemedPixmap(QStringLiteral(":/icons/lock_open"), STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
        labelWalletEncryptionIcon->setToolTip(tr("Wallet is <b>encrypted</b> and currently <b>unlocked</b>"));
        encryptWalletAction->setChecked(true);
        changePassphraseAction->setEnabled(true);
        encryptWalletAction->setEnabled(false);
        break;
    case WalletModel::Locked:
        labelWalletEncryptionIcon->show();
        labelWalletEncryptionIcon->setThemedPixmap(QStringLiteral(":/icons/lock_closed"), STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
        labelWalletEncryptionIcon->setToolTip(tr("Wallet is <b>encrypted</b> and currently <b>locked</b>"));
        encryptWalletAction->setChecked(true);
        changePassphraseAction->setEnabled(true);
        encryptWalletAction->setEnabled(false);
        break;
    }
}

// Runs when another wallet becomes current and when a wallet's encryption changes; it always
// describes the current one. The assert holds because both signals are connected only where a
// wallet frame exists.
void VorlentGUI::updateWalletStatus()
{
    assert(walletFrame);

    WalletView* const walletView = walletFrame->currentWalletView();
    // With no current view there is no state to show, and the icons stay as removeWallet left
    // them.
    if (!walletView) return;
    WalletModel* const walletModel = walletView->getWalletModel();
    setEncryptionStatus(walletModel->getEncryptionStatus());
    setHDStatus(walletModel->wallet().privateKeysDisabled(), walletModel->wallet().hdEnabled());
}

// Sets the icon and tooltip the first time a proxy is found enabled; after that it only shows or
// hides the label. Needs clientModel, which it uses without a check.
void VorlentGUI::updateProxyIcon()
{
    std::string ip_port;
    const bool proxy_enabled = clientModel->getProxyInfo(ip_port);

    if (proxy_enabled) {
        if (!GUIUtil::HasPixmap(labelProxyIcon)) {
            const QString ip_port_q = QString::fromStdString(ip_port);
            labelProxyIcon->setThemedPixmap(QStringLiteral(":/icons/proxy"), STATUSBAR_ICONSIZE, STATUSBAR_ICONSIZE);
            labelProxyIcon->setToolTip(tr("Proxy is <b>enabled</b>: %1").arg(ip_port_q));
        } else {
            labelProxyIcon->show();
        }
    } else {
        labelProxyIcon->hide();
    }
}

// Puts the title together from the product name, the current wallet and the network's addition. A
// wallet displayed as "savings" under a product named P, with no addition, gives "(VKIV) P (VKIV)
// savings"; a wallet with an empty name adds nothing. The constructor calls this before the wallet
// frame exists.
void VorlentGUI::updateWindowTitle()
{
    QString window_title = GUI_PRODUCT_NAME;
    if (walletFrame) {
        WalletModel* const wallet_model = walletFrame->currentWalletModel();
        if (wallet_model && !wallet_model->getWalletName().isEmpty()) {
            window_title += " (VKIV) " + wallet_model->getDisplayName();
        }
    }
    if (!m_network_style->getTitleAddText().isEmpty()) {
        window_title += m_network_style->getTitleAddText();
    }
    setWindowTitle("(VKIV) " + window_title);
}

// Brings the window to the front, or, if toggling is asked for, hides it when it is already in
// plain view. A minimised, hidden or covered window is raised even then, since the user cannot see
// it. Does nothing without a client model, so a window being shut down is not brought back.
void VorlentGUI::showNormalIfMinimized(bool fToggleHidden)
{
    if (!clientModel) return;

    if (!isHidden() && !isMinimized() && !GUIUtil::isObscured(this) && fToggleHidden) {
        hide();
    } else {
        GUIUtil::bringToFront(this);
    }
}

void VorlentGUI::toggleHidden()
{
    showNormalIfMinimized(true);
}

// A shutdown requested elsewhere, for instance through the node, leads to the same signal as the
// quit action.
void VorlentGUI::detectShutdown()
{
    if (m_node.shutdownRequested()) {
        if (rpcConsole) rpcConsole->hide();
        Q_EMIT quitRequested();
    }
}

// One dialog follows an operation from start to end: 0 opens it, 1 to 99 move it and 100 closes
// it. Values that come without a preceding 0 find no dialog and are ignored.
void VorlentGUI::showProgress(const QString& title, int nProgress)
{
    if (nProgress == 0) {
        // An operation whose end never came: its dialog goes, not left modal on screen.
        if (progressDialog_) {
            progressDialog_->close();
            progressDialog_->deleteLater();
        }
        // The null string in place of a button text leaves the dialog without a cancel button.
        progressDialog_ = new QProgressDialog(title, QString(), 0, 100);
        GUIUtil::PolishProgressDialog(progressDialog_);
        progressDialog_->setWindowModality(Qt::ApplicationModal);
        // The dialog must not close itself on reaching its maximum, as the branch for 100 does
        // that and also resets the pointer.
        progressDialog_->setAutoClose(false);
        progressDialog_->setValue(0);
    } else if (nProgress == 100) {
        if (progressDialog_) {
            progressDialog_->close();
            progressDialog_->deleteLater();
            // deleteLater frees the dialog from the event loop; resetting the pointer now keeps a
            // further 100 or the next 0 from using it.
            progressDialog_ = nullptr;
        }
    } else if (progressDialog_) {
        progressDialog_->setValue(nProgress);
    }
}

// Opens the overlay only while the progress bar shows a sync under way, but lets it be closed at
// any time: a visible overlay can be dismissed even after the bar has gone.
void VorlentGUI::showModalOverlay()
{
    if (modalOverlay && (progressBar_->isVisible() || modalOverlay->isLayerVisible())) modalOverlay->toggleVisibility();
}

// Carries a node message over to the GUI thread. A modal one waits there for the answer and
// returns whether it was Ok; any other is queued, and the return value is false at once.
bool ThreadSafeMessageBox(VorlentGUI* gui, const bilingual_str& message, const std::string& caption, unsigned int style)
{
    const bool modal = (style & MessageStyle::MODAL);
    // The secure bit only keeps the text out of logs; the window has no use for it.
    style &= ~STYLE_SECURE;
    bool ret = false;

    QString detailed_message;
    // Only a message that was really translated gets the original as detail text; otherwise the
    // box would say the same thing twice.
    if (message.original != message.translated) {
        detailed_message = VorlentGUI::tr("Original message:") + "\n" + QString::fromStdString(message.original);
    }

    // The answer pointer is written only for modal styles, whose call waits for it.
    const Qt::ConnectionType connection = modal ? GUIUtil::blockingGUIThreadConnection() : Qt::QueuedConnection;
    const bool awaits = connection == Qt::BlockingQueuedConnection;
    // Counts the threads that stand waiting for a box. It rises before the blocking call and falls
    // after it, so it has to be adjusted on both sides or on neither.
    if (awaits) ++gui->m_node_boxes_awaited;
    // The method is looked up at run time by name and argument types, in this order. A change to
    // the signature of message still compiles but makes the lookup fail, which the assert below
    // catches.
    bool invoked = QMetaObject::invokeMethod(gui, "message", connection,
                                             Q_ARG(QString, QString::fromStdString(caption)),
                                             Q_ARG(QString, QString::fromStdString(message.translated)),
                                             Q_ARG(unsigned int, style),
                                             Q_ARG(bool*, &ret),
                                             Q_ARG(QString, detailed_message));
    if (awaits) --gui->m_node_boxes_awaited;
    assert(invoked);
    return ret;
}

// Registers this window for the node's messages and questions. Both go the same way; the text a
// question brings for use without a user is dropped, as here there is someone to ask.
void VorlentGUI::subscribeToCoreSignals()
{
    m_handler_message_box = m_node.handleMessageBox(
        [this](const bilingual_str& message, const std::string& caption, unsigned int style) {
            return ThreadSafeMessageBox(this, message, caption, style);
        });
    m_handler_question = m_node.handleQuestion(
        [this](const bilingual_str& message, const std::string& /*non_interactive_message*/, const std::string& caption, unsigned int style) {
            return ThreadSafeMessageBox(this, message, caption, style);
        });
}

// Expects subscribeToCoreSignals to have run, since it uses both handlers without a check; the
// constructor sees to that.
void VorlentGUI::unsubscribeFromCoreSignals()
{
    m_handler_message_box->disconnect();
    m_handler_question->disconnect();
}

// Can be asked only after createActions has made the action, which the assert enforces.
bool VorlentGUI::isPrivacyModeActivated() const
{
    assert(m_mask_values_action);
    return m_mask_values_action->isChecked();
}

// Masked values and an open transaction list do not go together, so the history action follows the
// opposite of privacy, and a user on that page is taken to the overview. Without a current wallet
// the action stays as setWalletActionsEnabled left it.
void VorlentGUI::enableHistoryAction(bool privacy)
{
    if (walletFrame && walletFrame->currentWalletModel()) {
        historyAction->setEnabled(!privacy);
        if (historyAction->isChecked()) gotoOverviewPage();
    }
}

// A label in the status bar that names the display unit and opens a menu to change it. It shows no
// unit until setOptionsModel connects it to the options.
UnitDisplayStatusBarControl::UnitDisplayStatusBarControl(const PlatformStyle* platformStyle)
    : m_platform_style{platformStyle}
{
    createContextMenu();
    setToolTip(tr("Unit to show amounts in. Click to select another unit."));
    QList<VorlentUnit> units = VorlentUnits::availableUnits();
    int max_width = 0;
    const QFontMetrics fm(font());
    // Takes the width of the longest unit name as the minimum, so the status bar does not shift
    // when the unit changes.
    for (const VorlentUnit unit : units) max_width = qMax(max_width, GUIUtil::TextWidth(fm, VorlentUnits::longName(unit)));
    setMinimumSize(max_width, 0);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setStyleSheet(QString("QLabel { color : %1 }").arg(m_platform_style->SingleColor().name()));
}

// Opens the menu on a press of any mouse button, at the pointer's position on the screen.
void UnitDisplayStatusBarControl::mousePressEvent(QMouseEvent* event)
{
    GUIUtil::PopupMenu(menu, event->globalPos());
}

void UnitDisplayStatusBarControl::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) {
        QString style = QString("QLabel { color : %1 }").arg(m_platform_style->SingleColor().name());
        // Setting a style sheet can itself cause a palette change event; the comparison stops this
        // from calling itself without end.
        if (style != styleSheet()) setStyleSheet(style);
    }
    QLabel::changeEvent(e);
}

// Each entry carries its unit as data, which onMenuSelection reads back; the displayed names can
// therefore change freely.
void UnitDisplayStatusBarControl::createContextMenu()
{
    menu = new QMenu(this);
    for (const VorlentUnit u : VorlentUnits::availableUnits()) {
        menu->addAction(VorlentUnits::longName(u))->setData(QVariant::fromValue(u));
    }
    connect(menu, &QMenu::triggered, this, &UnitDisplayStatusBarControl::onMenuSelection);
}

// Follows the model's unit and then shows the present one, as the signal reports later changes
// only. Null is ignored and leaves an earlier model in place.
void UnitDisplayStatusBarControl::setOptionsModel(OptionsModel* _optionsModel)
{
    if (!_optionsModel) return;
    this->optionsModel = _optionsModel;
    connect(_optionsModel, &OptionsModel::displayUnitChanged, this, &UnitDisplayStatusBarControl::updateDisplayUnit);
    updateDisplayUnit(_optionsModel->getDisplayUnit());
}

void UnitDisplayStatusBarControl::updateDisplayUnit(VorlentUnit newUnits)
{
    setText(VorlentUnits::longName(newUnits));
}

// Changes only the model. The label follows when the model's displayUnitChanged reaches
// updateDisplayUnit, so a unit changed elsewhere is shown in the same way.
void UnitDisplayStatusBarControl::onMenuSelection(QAction* action)
{
    if (action && optionsModel) optionsModel->setDisplayUnit(action->data());
}
