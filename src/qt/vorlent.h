#ifndef VORLENT_QT_VORLENT_H
#define VORLENT_QT_VORLENT_H

#include <interfaces/node.h>
#include <qt/guioptions.h>
#include <qt/initexecutor.h>

#include <QApplication>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ClientModel;
class NetworkStyle;
class OptionsModel;
class PaymentServer;
class PlatformStyle;
class SplashScreen;
class VorlentGUI;
class WalletController;

QT_BEGIN_NAMESPACE
class QTimer;
QT_END_NAMESPACE

/** The process's application object: it owns the node interface, the options read from the
 *  arguments, the init executor and the main window, and drives start-up (node up, window shown with its models) and shutdown
 *  (models gone, node stopped, event loop ended) through the init thread.
 *
 *  Also owns the options model, the payment server (children), the splash, the client model
 *  and the wallet controller; the last two go in requestShutdown, before the node's shutdown
 *  runs, and the destructor ends the init thread, then deletes the window, then the node
 *  interface. GUI thread only: the init executor runs the node's start and stop on its own
 *  thread and reports back through queued signals; the shutdown poll timer, a child of the
 *  window, asks the window every SHUTDOWN_POLLING_DELAY_MS whether the node stopped itself
 *  (not while a modal dialog is up).
 *
 *  Sends requestedInitialize and requestedShutdown to the executor, and windowShown once the
 *  window has its models. Hears the executor's initializeResult, shutdownResult (which ends
 *  the event loop) and runawayException, and the window's quitRequested; connects the payment
 *  server to the window once the window is up.
 *
 *  An exit() of the process while the node runs and its loop does not end (Qt's X11 connection
 *  calls it once the display is gone) still shuts the node down in order, from an exit
 *  handler, without the widgets. */
class VorlentApplication : public QApplication
{
    Q_OBJECT

public:
    VorlentApplication();
    ~VorlentApplication() override;

    //! The platform style of that name, or "other" for a name it does not know.
    void setupPlatformStyle(const std::string& platform_name);
    //! Once, before the splash, the options model and the window are made.
    void setOptions(GuiOptions options);
    const GuiOptions& options() const;
    [[nodiscard]] bool createOptionsModel(bool resetSettings);
    void createWindow(const NetworkStyle* networkStyle);
    void createSplashScreen(const NetworkStyle* networkStyle);
    //! Once; the splash, if any, gets it too.
    void setNode(std::unique_ptr<interfaces::Node> node);
    interfaces::Node& node() const;
    void setPaymentServer(PaymentServer* payment_server) { m_payment_server = payment_server; }
    //! Where start-up errors go besides their box (the node's UI signal in the executable).
    void setInitErrorReporter(std::function<void(const bilingual_str&)> reporter) { m_init_error = std::move(reporter); }
    /** The node's first initialisation, on this thread. From here until the main
     *  initialisation's result a stop (a signal) ends the start's modal boxes, as their Cancel
     *  would: the start then fails as after their answer. */
    bool baseInitialize();
    //! Starts the init thread and has it run the node's main initialisation.
    void requestInitialize();

    VorlentGUI* mainWindow() const { return m_main_window; }
    OptionsModel* optionsModel() const { return m_options_model; }
    ClientModel* clientModel() const { return m_client_model; }
    SplashScreen* splashScreen() const { return m_splash; }

    bool event(QEvent* e) override;

    //! Registers the exit handler that calls shutdownAtExit while the application exists
    //! (the latest registration runs first; the others then do nothing).
    static void registerExitShutdown();

public Q_SLOTS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    /** Ends the modal dialogs as their Cancel would (refused, for their callers and
     *  listeners); under a dialog's or a menu's loop it closes the menus and goes on from the
     *  outermost loop, asking again meanwhile. The window's quit and a stop asked for by a
     *  signal or over RPC (polled, under modal dialogs too) both come here. */
    void requestShutdown();
    //! The fatal box; the process ends with status 1 once it closes.
    [[noreturn]] void handleRunawayException(const QString& message);
    void handleNonFatalException(const QString& message);

Q_SIGNALS:
    void requestedInitialize();
    void requestedShutdown();
    void windowShown(VorlentGUI* window);

private:
    void startThread();
    //! The part of the shutdown that asks the node to stop and drops what listens to it or
    //! holds its wallets; no window is hidden or shown.
    void releaseNode();
    //! Ends the visible modal dialogs as their Cancel would; one that refuses stays.
    void cancelModalDialogs();
    /** At the process's exit under the running event loop (Qt's X11 connection, once its
     *  server is gone, calls exit): the node shut down in order, on the init thread, waited
     *  for here, before the statics it uses are destroyed. GUI thread only. */
    void shutdownAtExit();

    std::optional<GuiOptions> m_options;
    std::optional<InitExecutor> m_executor;
    OptionsModel* m_options_model{nullptr};
    ClientModel* m_client_model{nullptr};
    VorlentGUI* m_main_window{nullptr};
    QTimer* m_shutdown_poll_timer{nullptr};
    //! Polls for a stop while the node starts, before the window's own poll runs.
    QTimer* m_start_poll_timer{nullptr};
    PaymentServer* m_payment_server{nullptr};
    WalletController* m_wallet_controller{nullptr};
    const PlatformStyle* platformStyle{nullptr};
    std::unique_ptr<QWidget> m_shutdown_window;
    SplashScreen* m_splash{nullptr};
    std::unique_ptr<interfaces::Node> m_node;
    //! Set by requestShutdown: an initialisation that ends afterwards makes nothing new.
    bool m_shutdown_requested{false};
    std::function<void(const bilingual_str&)> m_init_error;
};

//! Qt's own messages into the debug log.
void DebugMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);

//! The value types that travel through queued connections and variants, under their names.
void RegisterGuiMetaTypes();

#endif // VORLENT_QT_VORLENT_H
