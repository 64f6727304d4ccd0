#include <qt/vorlent.h>

#include <clientversion.h>
#include <consensus/amount.h>
#include <interfaces/node.h>
#include <logging.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/paymentserver.h>
#include <qt/platformstyle.h>
#include <qt/splashscreen.h>
#include <qt/utilitydialog.h>
#include <qt/vorlentgui.h>
#include <qt/vorlentunits.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/types.h>

#include <QDialog>
#include <QMessageBox>
#include <QMetaType>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>
#include <vector>

namespace {
//! Qt sees only this argument vector; the real command line is the argument manager's.
int g_qt_argc{1};
char g_qt_arg0[] = "vorlentkiv-qt";
char* g_qt_argv[] = {g_qt_arg0, nullptr};

constexpr int SHUTDOWN_POLLING_DELAY_MS{200};
constexpr int PAYMENT_SERVER_READY_DELAY_MS{100};

//! The text of an exception box: the explanation, then the message with the address to
//! report to made a link.
QString ExceptionBoxText(const QString& explanation, const QString& message)
{
    return explanation + QStringLiteral("<br><br>") + GUIUtil::MakeHtmlLink(message, PACKAGE_BUGREPORT);
}

/** Ends a modal dialog as its Cancel would. A message box answers with the button that Esc
 *  presses (a Yes/No box No, a Yes/Cancel box Cancel), so that its caller reads that answer
 *  and not "no button" (reject's answer, which a caller that tests for Cancel would take for
 *  consent); any other dialog, and a box with no such button, through reject. A dialog that
 *  refuses (a passphrase dialog whose wallet call runs) stays. */
void CancelDialog(QDialog& dialog)
{
    if (qobject_cast<QMessageBox*>(&dialog)) {
        dialog.close();
        if (!dialog.isVisible()) return;
    }
    dialog.reject();
}
} // namespace

void RegisterGuiMetaTypes()
{
    qRegisterMetaType<bool*>("bool*");
    qRegisterMetaType<SynchronizationState>("SynchronizationState");
    qRegisterMetaType<SyncType>("SyncType");
    qRegisterMetaType<WalletModel*>("WalletModel*");
    qRegisterMetaType<wallet::AddressPurpose>("wallet::AddressPurpose");
    // Names of Qt's own 64-bit integer types (qlonglong, qulonglong), so no new type is made.
    qRegisterMetaType<qint64>("CAmount");
    qRegisterMetaType<quint64>("size_t");
    qRegisterMetaType<std::function<void()>>("std::function<void()>");
    qRegisterMetaType<QMessageBox::Icon>("QMessageBox::Icon");
    qRegisterMetaType<interfaces::BlockAndHeaderTipInfo>("interfaces::BlockAndHeaderTipInfo");
    qRegisterMetaType<VorlentUnits::Unit>("VorlentUnits::Unit");
    qRegisterMetaTypeStreamOperators<VorlentUnits::Unit>("VorlentUnit");
}

VorlentApplication::VorlentApplication() : QApplication(g_qt_argc, g_qt_argv)
{
    RegisterGuiMetaTypes();
    // Hiding or closing windows never ends the event loop; only the shutdown path does.
    setQuitOnLastWindowClosed(false);
    GUIUtil::FitWindowsToScreen(*this);
}

VorlentApplication::~VorlentApplication()
{
    m_executor.reset();
    delete m_main_window;
    m_main_window = nullptr;
    delete platformStyle;
    platformStyle = nullptr;
    m_node.reset();
    m_shutdown_window.reset();
}

void VorlentApplication::setupPlatformStyle(const std::string& platform_name)
{
    platformStyle = PlatformStyle::instantiate(QString::fromStdString(platform_name));
    if (!platformStyle) platformStyle = PlatformStyle::instantiate("other");
    Assert(platformStyle);
}

void VorlentApplication::setOptions(GuiOptions options)
{
    assert(!m_options);
    m_options = std::move(options);
}

const GuiOptions& VorlentApplication::options() const
{
    return *Assert(m_options);
}

interfaces::Node& VorlentApplication::node() const
{
    return *Assert(m_node);
}

void VorlentApplication::setNode(std::unique_ptr<interfaces::Node> node)
{
    assert(!m_node);
    m_node = std::move(node);
    if (m_splash) m_splash->setNode(*m_node);
}

void VorlentApplication::createSplashScreen(const NetworkStyle* networkStyle)
{
    assert(!m_splash);
    m_splash = new SplashScreen(networkStyle, options().wallet_enabled);
    m_splash->show();
}

bool VorlentApplication::createOptionsModel(bool resetSettings)
{
    m_options_model = new OptionsModel(node(), options(), this);
    if (resetSettings) m_options_model->Reset();
    bilingual_str error;
    if (m_options_model->Init(error)) return true;
    if (const auto& settings_path = options().settings_file) {
        // Quoted as the message boxes show paths: each quote mark and ampersand doubled up
        // with an ampersand before it.
        std::string quoted = "\"";
        for (const char c : fs::PathToString(*settings_path)) {
            if (c == '"' || c == '&') quoted += '&';
            quoted += c;
        }
        quoted += '"';
        error += Untranslated("\n");
        error.original += strprintf("Settings file %s might be corrupt or invalid.", quoted);
        error.translated += tr("Settings file %1 might be corrupt or invalid.").arg(QString::fromStdString(quoted)).toStdString();
    }
    if (m_init_error) m_init_error(error);
    GUIUtil::ShowPlainMessage(QMessageBox::Critical, nullptr, PACKAGE_NAME, QString::fromStdString(error.translated));
    return false;
}

void VorlentApplication::createWindow(const NetworkStyle* networkStyle)
{
    m_main_window = new VorlentGUI(node(), platformStyle, networkStyle, options(), nullptr);
    connect(m_main_window, &VorlentGUI::quitRequested, this, &VorlentApplication::requestShutdown);
    m_shutdown_poll_timer = new QTimer(m_main_window);
    // Polled under modal dialogs too: a stop asked for by a signal or over RPC ends them, as
    // the window's quit does, rather than wait for the person to close them.
    connect(m_shutdown_poll_timer, &QTimer::timeout, m_main_window, &VorlentGUI::detectShutdown);
}

void VorlentApplication::startThread()
{
    assert(!m_executor);
    m_executor.emplace(node());
    connect(&m_executor.value(), &InitExecutor::initializeResult, this, &VorlentApplication::initializeResult);
    connect(&m_executor.value(), &InitExecutor::shutdownResult, this, [] { QCoreApplication::exit(0); });
    connect(&m_executor.value(), &InitExecutor::runawayException, this, &VorlentApplication::handleRunawayException);
    connect(this, &VorlentApplication::requestedInitialize, &m_executor.value(), &InitExecutor::initialize);
    connect(this, &VorlentApplication::requestedShutdown, &m_executor.value(), &InitExecutor::shutdown);
}

void VorlentApplication::requestInitialize()
{
    LogCategoryMessage(VLLog::QT, VLLog::Level::Debug, "%s: Requesting initialize\n", __func__);
    registerExitShutdown();
    startThread();
    Q_EMIT requestedInitialize();
}

void VorlentApplication::requestShutdown()
{
    // Asked once: from here on this function asks again by itself until the dialogs are gone.
    if (m_shutdown_poll_timer) m_shutdown_poll_timer->stop();
    cancelModalDialogs();
    // The caller of a dialog's exec goes on only once the dialog's loop has returned, and may
    // still use the models deleted below: the shutdown goes on from the outermost loop. A
    // dialog that does not end yet (a passphrase dialog whose wallet call runs) is asked again.
    if (QThread::currentThread()->loopLevel() > 1) {
        // A menu's loop (a context menu's exec) ends as the menu closes.
        for (QWidget* w : topLevelWidgets()) {
            if (w->windowType() == Qt::Popup && w->isVisible()) w->hide();
        }
        QTimer::singleShot(SHUTDOWN_POLLING_DELAY_MS, this, &VorlentApplication::requestShutdown);
        return;
    }
    for (QWidget* w : topLevelWidgets()) w->hide();
    delete m_splash;
    m_splash = nullptr;
    m_shutdown_window.reset(ShutdownWindow::showShutdownWindow(m_main_window));
    LogCategoryMessage(VLLog::QT, VLLog::Level::Debug, "%s: Requesting shutdown\n", __func__);
    // A second request (the window's quit after a node-side stop, say) has nothing left to do.
    if (m_shutdown_requested) return;
    releaseNode();
    Q_EMIT requestedShutdown();
}

void VorlentApplication::cancelModalDialogs()
{
    // A modal dialog ends as refused: its caller and those who hear its rejected signal see a
    // refusal, as for Cancel, not a dialog merely hidden.
    std::vector<QPointer<QDialog>> dialogs;
    for (QWidget* w : topLevelWidgets()) {
        auto* dialog = qobject_cast<QDialog*>(w);
        if (dialog && dialog->isVisible() && dialog->isModal()) dialogs.emplace_back(dialog);
    }
    for (const QPointer<QDialog>& dialog : dialogs) {
        if (dialog && dialog->isVisible()) CancelDialog(*dialog);
    }
}

bool VorlentApplication::baseInitialize()
{
    // The start's error boxes (a data directory another process holds, say) wait for an answer
    // that a signal's stop gives in the person's place.
    if (!m_start_poll_timer) {
        m_start_poll_timer = new QTimer(this);
        connect(m_start_poll_timer, &QTimer::timeout, this, [this] {
            if (node().shutdownRequested()) cancelModalDialogs();
        });
    }
    m_start_poll_timer->start(SHUTDOWN_POLLING_DELAY_MS);
    const bool initialized{node().baseInitialize()};
    if (!initialized) m_start_poll_timer->stop();
    return initialized;
}

void VorlentApplication::releaseNode()
{
    m_shutdown_requested = true;
    m_main_window->unsubscribeFromCoreSignals();
    node().startShutdown();
    if (m_client_model) m_client_model->stop();
    m_main_window->setClientModel(nullptr, nullptr);
    m_shutdown_poll_timer->stop();
    delete m_wallet_controller;
    m_wallet_controller = nullptr;
    delete m_client_model;
    m_client_model = nullptr;
}

void VorlentApplication::shutdownAtExit()
{
    // Nothing of the node runs before the initialisation is asked for; a foreign thread
    // cannot touch the GUI's objects.
    if (!m_executor || QThread::currentThread() != thread()) return;
    if (m_main_window->nodeAwaitsBox()) {
        // The box's answer never comes, and the shutdown would wait for that node thread for
        // ever: the process ends at once, as after a runaway exception.
        LogMessage(VLLog::Level::Warning, "Process exit under the running GUI while the node awaits a box: ending without the node's shutdown\n");
        std::fflush(nullptr);
        std::_Exit(EXIT_FAILURE);
    }
    LogMessage(VLLog::Level::Warning, "Process exit under the running GUI (its display lost, say): shutting down the node first\n");
    // The splash and the models hold wallets, which the shutdown waits to be released, and
    // the node's boxes would wait for a loop that no longer runs.
    delete m_splash;
    m_splash = nullptr;
    if (!m_shutdown_requested) releaseNode();
    m_executor->shutdownAndWait();
}

void VorlentApplication::registerExitShutdown()
{
    std::atexit([] {
        // Registered more than once: the first to run does the work.
        static bool ran{false};
        if (std::exchange(ran, true)) return;
        if (auto* app = qobject_cast<VorlentApplication*>(QCoreApplication::instance())) app->shutdownAtExit();
    });
}

void VorlentApplication::initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info)
{
    LogCategoryMessage(VLLog::QT, VLLog::Level::Debug, "%s: Initialization result: %s\n", __func__, success ? "true" : "false");
    // The window's poll takes over (or the shutdown below).
    if (m_start_poll_timer) m_start_poll_timer->stop();
    if (!success) {
        requestShutdown();
        return;
    }
    // Statics first made during the start are destroyed at exit before the handlers
    // registered ahead of them: the node's shutdown may still use them.
    registerExitShutdown();
    delete m_splash;
    m_splash = nullptr;
    // A shutdown asked for while the node started has already dropped the models: nothing
    // new is made and no window shown; the queued shutdown job ends the loop.
    if (m_shutdown_requested) return;
    LogMessage(VLLog::Level::Info, "Platform customization: %s\n", platformStyle->getName().toStdString());
    m_client_model = new ClientModel(node(), m_options_model);
    m_main_window->setClientModel(m_client_model, &tip_info);
    const bool start_minimized = options().start_minimized;
    if (options().wallet_enabled) {
        m_wallet_controller = new WalletController(*m_client_model, platformStyle, this);
        m_main_window->setWalletController(m_wallet_controller, start_minimized);
        if (m_payment_server) m_payment_server->setOptionsModel(m_options_model);
    }
    if (!start_minimized) {
        m_main_window->show();
    } else if (m_options_model->getMinimizeToTray() && m_main_window->hasTrayIcon()) {
        // the tray icon brings it back
    } else {
        m_main_window->showMinimized();
    }
    Q_EMIT windowShown(m_main_window);
    if (m_payment_server) {
        connect(m_payment_server, &PaymentServer::receivedPaymentRequest, m_main_window, &VorlentGUI::handlePaymentRequest);
        connect(m_main_window, &VorlentGUI::receivedURI, m_payment_server, &PaymentServer::handleURIOrFile);
        connect(m_payment_server, &PaymentServer::message, [this](const QString& title, const QString& message, unsigned int style) {
            m_main_window->message(title, message, style);
        });
        QTimer::singleShot(PAYMENT_SERVER_READY_DELAY_MS, m_payment_server, &PaymentServer::uiReady);
    }
    m_shutdown_poll_timer->start(SHUTDOWN_POLLING_DELAY_MS);
}

void VorlentApplication::handleRunawayException(const QString& message)
{
    QMessageBox::critical(nullptr, tr("Runaway exception"),
                          ExceptionBoxText(tr("A fatal error occurred. %1 can no longer continue safely and will quit.").arg(PACKAGE_NAME), message));
    // The node's threads still run: destructors of statics would pull things from under
    // them. The log goes out first; the stores survive an abrupt end.
    std::fflush(nullptr);
    std::_Exit(EXIT_FAILURE);
}

void VorlentApplication::handleNonFatalException(const QString& message)
{
    assert(QThread::currentThread() == thread());
    QMessageBox::warning(nullptr, tr("Internal error"),
                         ExceptionBoxText(tr("An internal error occurred. %1 will attempt to continue safely. This is an unexpected bug which can be reported as described below.").arg(PACKAGE_NAME), message));
}

bool VorlentApplication::event(QEvent* e)
{
    if (e->type() == QEvent::Quit) {
        requestShutdown();
        return true;
    }
    return QApplication::event(e);
}

void DebugMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    Q_UNUSED(context);
    // Qt's X11 connection says so just before it calls exit(). Registered now, the exit
    // handler runs before the destructors of every static made so far, Qt's own among them
    // (a widget deleted in the node's release uses some).
    if (type == QtWarningMsg && msg.startsWith(QLatin1String("The X11 connection broke"))) VorlentApplication::registerExitShutdown();
    if (type == QtDebugMsg) {
        LogCategoryMessage(VLLog::QT, VLLog::Level::Debug, "GUI: %s\n", msg.toStdString());
    } else {
        LogMessage(VLLog::Level::Info, "GUI: %s\n", msg.toStdString());
    }
}
