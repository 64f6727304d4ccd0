#ifndef VORLENT_QT_VORLENTGUI_H
#define VORLENT_QT_VORLENTGUI_H

#include <consensus/amount.h>
#include <qt/guioptions.h>
#include <qt/guiutil.h>
#include <qt/optionsdialog.h>
#include <qt/vorlentunits.h>
#include <qt/walletselector.h>

#include <QLabel>
#include <QMainWindow>
#include <QMap>
#include <QPoint>

#include <atomic>
#include <memory>
#include <string>

class CAppNapInhibitor;
class ClientModel;
class HelpMessageDialog;
class ModalOverlay;
class NetworkStyle;
class Notificator;
class OptionsModel;
class PlatformStyle;
class RPCConsole;
class SendCoinsRecipient;
class UnitDisplayStatusBarControl;
class WalletController;
class WalletFrame;
class WalletModel;
struct bilingual_str;
enum class SyncType;
enum class SynchronizationState;

namespace interfaces {
class Handler;
class Node;
struct BlockAndHeaderTipInfo;
} // namespace interfaces

QT_BEGIN_NAMESPACE
class QAction;
class QScreen;
class QActionGroup;
class QComboBox;
class QDateTime;
class QMenu;
class QProgressDialog;
class QToolBar;
QT_END_NAMESPACE

/** The application's main window: the wallets' pages, the menus and tool bar, the node's
 *  state in the status bar and the sync overlay, and the node's messages and questions.
 *
 *  Owned by the application, which deletes it once the init thread has ended. Owns the wallet
 *  frame with its views, the sync overlay, the help and notification objects (children), the
 *  node window (no parent: deleted in the destructor once its client model is detached) and
 *  the node's message-box and question handlers. The node is borrowed; the client model and the wallet
 *  controller are borrowed from setClientModel and setWalletController until shutdown (the
 *  controller's pointer is dropped when it is destroyed).
 *
 *  GUI thread only. The two node handlers run on node threads and reach message only through
 *  ThreadSafeMessageBox: queued for a notice, blocking for a modal box, so that the node
 *  thread gets its answer. The client model's and the controller's signals may be sent on
 *  other threads and arrive queued, so addWallet makes each wallet's view on the GUI thread.
 *
 *  Hears the client model (connections, network activity, tips, progress), the controller
 *  (walletAdded, walletRemoved), the activities' created, opened, restored and migrated, and
 *  every wallet view's signals. Sends quitRequested to the application, receivedURI to the
 *  payment server, setPrivacy to every wallet view and consoleShown when the node window
 *  opens. */
class VorlentGUI : public QMainWindow
{
    Q_OBJECT

public:
    static const std::string DEFAULT_UIPLATFORM;

    //! The options give whether wallets are enabled, the option list of the help and what the node window needs.
    VorlentGUI(interfaces::Node& node, const PlatformStyle* platformStyle, const NetworkStyle* networkStyle,
               const GuiOptions& options, QWidget* parent = nullptr);
    ~VorlentGUI() override;

    /** Attaches the node's model after start-up; tip_info is needed with a model. A null
     *  model (shutdown) detaches it and empties the menus. */
    void setClientModel(ClientModel* clientModel = nullptr, interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);
    //! Once, with a controller; it starts loading the node's wallets.
    void setWalletController(WalletController* wallet_controller, bool show_loading_minimized);
    WalletController* getWalletController();

    void addWallet(WalletModel* walletModel);
    void removeWallet(WalletModel* walletModel);

    bool isPrivacyModeActivated() const;
    //! This build has no system-tray icon (nor a dock): see closeEvent.
    bool hasTrayIcon() const { return false; }
    void unsubscribeFromCoreSignals();
    //! Whether a node thread now waits for a modal box of this window to be answered.
    bool nodeAwaitsBox() const { return m_node_boxes_awaited.load() > 0; }

    // For the shell and tests: parts of the window that have no other way in.
    WalletFrame* walletFrameWidget() const { return walletFrame; }
    ModalOverlay* modalOverlayWidget() const { return modalOverlay; }
    RPCConsole* rpcConsoleWidget() const { return rpcConsole; }
    HelpMessageDialog* helpMessageWidget() const { return helpMessageDialog; }
    QMenu* dockMenu() const { return trayIconMenu.get(); }
    QMenu* networkContextMenu() const { return m_network_context_menu; }
    QComboBox* walletSelector() const { return m_wallet_selector; }
    QAction* walletSelectorAction() const { return m_wallet_selector_action; }
    QAction* walletSelectorLabelAction() const { return m_wallet_selector_label_action; }
    QMenu* openWalletMenu() const { return m_open_wallet_menu; }
    QMenu* migrateWalletMenu() const { return m_migrate_wallet_menu; }
    QToolBar* tabsToolBar() const { return appToolBar; }
    UnitDisplayStatusBarControl* unitDisplayControl() const { return m_unit_display_control; }
    GUIUtil::ThemedLabel* encryptionIcon() const { return labelWalletEncryptionIcon; }
    GUIUtil::ThemedLabel* hdStatusIcon() const { return labelWalletHDStatusIcon; }
    GUIUtil::ClickableLabel* proxyIcon() const { return labelProxyIcon; }
    GUIUtil::ClickableLabel* connectionsControl() const { return connectionsControl_; }
    GUIUtil::ClickableLabel* blocksIcon() const { return labelBlocksIcon; }
    QLabel* progressLabel() const { return progressBarLabel; }
    QProgressBar* progressBar() const { return progressBar_; }
    QProgressDialog* progressDialog() const { return progressDialog_; }
    int spinnerFrameIndex() const { return spinnerFrame; }
    //! All actions of the window, by their object names (see createActions).
    QAction* action(const char* name) const;

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    interfaces::Node& m_node;
    WalletController* m_wallet_controller{nullptr};
    std::unique_ptr<interfaces::Handler> m_handler_message_box;
    std::unique_ptr<interfaces::Handler> m_handler_question;
    //! The node threads in ThreadSafeMessageBox waiting for the GUI thread's answer.
    std::atomic<int> m_node_boxes_awaited{0};
    friend bool ThreadSafeMessageBox(VorlentGUI* gui, const bilingual_str& message, const std::string& caption, unsigned int style);
    ClientModel* clientModel{nullptr};
    WalletFrame* walletFrame{nullptr};
    bool enableWallet{false};

    UnitDisplayStatusBarControl* m_unit_display_control{nullptr};
    GUIUtil::ThemedLabel* labelWalletEncryptionIcon{nullptr};
    GUIUtil::ThemedLabel* labelWalletHDStatusIcon{nullptr};
    GUIUtil::ClickableLabel* labelProxyIcon{nullptr};
    GUIUtil::ClickableLabel* connectionsControl_{nullptr};
    GUIUtil::ClickableLabel* labelBlocksIcon{nullptr};
    QLabel* progressBarLabel{nullptr};
    GUIUtil::ClickableProgressBar* progressBar_{nullptr};
    QProgressDialog* progressDialog_{nullptr};

    QMenuBar* appMenuBar{nullptr};
    QToolBar* appToolBar{nullptr};
    QAction* overviewAction{nullptr};
    QAction* historyAction{nullptr};
    QAction* quitAction{nullptr};
    QAction* sendCoinsAction{nullptr};
    QAction* usedSendingAddressesAction{nullptr};
    QAction* usedReceivingAddressesAction{nullptr};
    QAction* signMessageAction{nullptr};
    QAction* verifyMessageAction{nullptr};
    QAction* m_load_psvt_action{nullptr};
    QAction* m_load_psvt_clipboard_action{nullptr};
    QAction* aboutAction{nullptr};
    QAction* receiveCoinsAction{nullptr};
    QAction* optionsAction{nullptr};
    QAction* encryptWalletAction{nullptr};
    QAction* backupWalletAction{nullptr};
    QAction* changePassphraseAction{nullptr};
    QAction* aboutQtAction{nullptr};
    QAction* openRPCConsoleAction{nullptr};
    QAction* openAction{nullptr};
    QAction* showHelpMessageAction{nullptr};
    QAction* m_create_wallet_action{nullptr};
    QAction* m_open_wallet_action{nullptr};
    QMenu* m_open_wallet_menu{nullptr};
    QAction* m_restore_wallet_action{nullptr};
    QAction* m_close_wallet_action{nullptr};
    QAction* m_close_all_wallets_action{nullptr};
    QAction* m_migrate_wallet_action{nullptr};
    QMenu* m_migrate_wallet_menu{nullptr};
    QAction* m_wallet_selector_label_action{nullptr};
    QAction* m_wallet_selector_action{nullptr};
    QAction* m_mask_values_action{nullptr};

    QLabel* m_wallet_selector_label{nullptr};
    WalletSelector* m_wallet_selector{nullptr};

    std::unique_ptr<QMenu> trayIconMenu;
    Notificator* notificator{nullptr};
    RPCConsole* rpcConsole{nullptr};
    HelpMessageDialog* helpMessageDialog{nullptr};
    ModalOverlay* modalOverlay{nullptr};
    QMenu* m_network_context_menu{nullptr};
    std::unique_ptr<CAppNapInhibitor> m_app_nap_inhibitor;

    int prevBlocks{0};
    int spinnerFrame{0};

    const PlatformStyle* platformStyle;
    const NetworkStyle* const m_network_style;

    void createActions();
    void createPageActions();
    void createMenuActions();
    void connectMenuActions();
    void connectWalletActions();
    void fillOpenWalletMenu();
    void fillMigrateWalletMenu();
    void restoreWalletFromBackup();
    void createMenuBar();
    void createToolBars();
    void createTrayIconMenu();

    void setWalletActionsEnabled(bool enabled);
    //! Bounds what the wallet's pages ask of the window by the room that screen leaves them.
    void fitPagesToScreen(const QScreen* on);
    void subscribeToCoreSignals();
    void updateNetworkState();
    void updateHeadersSyncProgressLabel();
    void updateHeadersPresyncProgressLabel(int64_t height, const QDateTime& blockDate);
    void openOptionsDialogWithTab(OptionsDialog::Tab tab);
    void updateProxyIcon();
    void updateWindowTitle();
    void setHDStatus(bool privkeyDisabled, int hdEnabled);
    void setEncryptionStatus(int status);

Q_SIGNALS:
    void quitRequested();
    void receivedURI(const QString& uri);
    void consoleShown(RPCConsole* console);
    void setPrivacy(bool privacy);

public Q_SLOTS:
    void setNumConnections(int count);
    void setNetworkActive(bool network_active);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype, SynchronizationState sync_state);
    void createWallet();
    /** Shows a box for modal styles (ret, when given, says whether it was answered with OK),
     *  otherwise a notification. */
    void message(const QString& title, QString message, unsigned int style, bool* ret = nullptr, const QString& detailed_message = QString());
    void setCurrentWallet(WalletModel* wallet_model);
    void setCurrentWalletBySelectorIndex(int index);
    void updateWalletStatus();
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    void incomingTransaction(const QString& date, VorlentUnit unit, const CAmount& amount, const QString& type,
                             const QString& address, const QString& label, const QString& walletName);
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = "");
    void gotoSignMessageTab(QString addr = "");
    void gotoVerifyMessageTab(QString addr = "");
    void gotoLoadPSVT(bool from_clipboard = false);
    void enableHistoryAction(bool privacy);
    void openClicked();
    void optionsClicked();
    void aboutClicked();
    void showDebugWindow();
    void showDebugWindowActivateConsole();
    void showHelpMessageClicked();
    void showNormalIfMinimized() { showNormalIfMinimized(false); }
    void showNormalIfMinimized(bool fToggleHidden);
    void toggleHidden();
    void detectShutdown();
    void showProgress(const QString& title, int nProgress);
    void showModalOverlay();
};

/** The status bar's unit: shows the display unit's name, and a click picks another. */
class UnitDisplayStatusBarControl : public QLabel
{
    Q_OBJECT

public:
    explicit UnitDisplayStatusBarControl(const PlatformStyle* platformStyle);
    void setOptionsModel(OptionsModel* optionsModel);
    QMenu* unitMenu() const { return menu; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    OptionsModel* optionsModel{nullptr};
    QMenu* menu;
    const PlatformStyle* m_platform_style;

    void createContextMenu();

private Q_SLOTS:
    void updateDisplayUnit(VorlentUnit newUnits);
    void onMenuSelection(QAction* action);
};

/** Shows a node message or question from any thread; blocks a modal one until answered. */
bool ThreadSafeMessageBox(VorlentGUI* gui, const bilingual_str& message, const std::string& caption, unsigned int style);

#endif // VORLENT_QT_VORLENTGUI_H
