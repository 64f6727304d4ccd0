// The application object, each run in a child test_qt of its own (it is the process's one
// QApplication): over a node the test holds for the start-up and shutdown order, and over the
// real node on a regtest directory for the ends a user meets, checked afterwards by vorlentd
// on the same directory. Qt's messages into the log run in this process.
#include <qt/vorlent.h>

#include <addresstype.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/init.h>
#include <init/daemon_init.h>
#include <init/init.h>
#include <interfaces/init.h>
#include <key_io.h>
#include <logging.h>
#include <qt/askpassphrasedialog.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/messagestyle.h>
#include <qt/networkstyle.h>
#include <qt/optionsmodel.h>
#include <qt/splashscreen.h>
#include <qt/vorlentgui.h>
#include <test/qt/util/app_child.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/qt_test_env.h>
#include <test/qt/util/real_node.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// --- in the children ---

/** A node whose main initialisation waits for a latch, recording the order of the jobs. */
class AppLatchNode : public qt_test::FakeNode
{
public:
    std::mutex mutex;
    std::condition_variable cv;
    bool open{false}, entered{false};
    std::vector<std::string> events;

    bool appInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        std::unique_lock lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        events.push_back("init");
        tip_info->block_height = 3;
        return true;
    }
    void appShutdown() override
    {
        std::lock_guard lock(mutex);
        events.push_back("shutdown");
    }
    void WaitEntered()
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return entered; });
    }
    void Open()
    {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

//! Counts the show events of a widget.
class AppShowCounter : public QObject
{
public:
    int shows{0};
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) ++shows;
        return QObject::eventFilter(watched, event);
    }
};

std::string AppJoin(const std::vector<std::string>& items)
{
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

//! The node's jobs in their order, as the child's "jobs" line.
void AppReportJobs(AppLatchNode& node)
{
    std::lock_guard lock(node.mutex);
    qt_test::Report("jobs", AppJoin(node.events));
}

// A shutdown asked for while the node still starts: the start's result makes no models and
// shows no window, and the loop ends through the shutdown that was queued behind it.
QT_APP_CHILD(ShutdownDuringStartUp)
{
    VorlentApplication app;
    app.setupPlatformStyle(VorlentGUI::DEFAULT_UIPLATFORM);
    app.setOptions(GuiOptions{});
    std::unique_ptr<const NetworkStyle> style(NetworkStyle::instantiate(ChainType::REGTEST));
    app.createSplashScreen(style.get());
    auto owned = std::make_unique<AppLatchNode>();
    AppLatchNode& node = *owned;
    app.setNode(std::move(owned));
    if (!app.createOptionsModel(false)) return 2;
    app.createWindow(style.get());
    AppShowCounter shows;
    app.mainWindow()->installEventFilter(&shows);
    int shown_signals{0};
    QObject::connect(&app, &VorlentApplication::windowShown, [&] { ++shown_signals; });
    QObject::connect(&app, &VorlentApplication::requestedShutdown, [&] { qt_test::Report("splash_at_shutdown", app.splashScreen() ? "1" : "0"); });
    app.requestInitialize();
    QTimer::singleShot(0, &app, [&] {
        node.WaitEntered();
        app.requestShutdown();
        node.Open();
    });
    const int rc = app.exec();
    qt_test::Report("exec", std::to_string(rc));
    qt_test::Report("window_shown_signals", std::to_string(shown_signals));
    qt_test::Report("window_show_events", std::to_string(shows.shows));
    qt_test::Report("window_visible", app.mainWindow()->isVisible() ? "1" : "0");
    qt_test::Report("client_model", app.clientModel() ? "1" : "0");
    qt_test::Report("splash", app.splashScreen() ? "1" : "0");
    qt_test::Report("node_shutdown_requested", node.shutdown_requested ? "1" : "0");
    AppReportJobs(node);
    return 0;
}

//! The set-up of an application over a fake node: the default platform, no wallets; the
//! regtest style for its window.
std::unique_ptr<const NetworkStyle> AppWithoutWallets(VorlentApplication& app)
{
    app.setupPlatformStyle(VorlentGUI::DEFAULT_UIPLATFORM);
    GuiOptions options;
    options.wallet_enabled = false;
    app.setOptions(options);
    return std::unique_ptr<const NetworkStyle>(NetworkStyle::instantiate(ChainType::REGTEST));
}

/** A dialog that refuses its first reject, as a passphrase dialog does while its wallet call
 *  runs. */
class AppRefusingDialog : public QDialog
{
public:
    using QDialog::QDialog;
    int rejects{0};
    void reject() override
    {
        if (++rejects > 1) QDialog::reject();
    }
};

// A quit while modal dialogs are open: a passphrase dialog shown (heard through its signals),
// one run by exec on top, over that one a dialog that refuses the first reject, and over all a
// context menu, in whose loop the quit arrives. The menu closes, the dialogs end through
// reject (the refusing one when asked again), and the models that the callers of exec may
// still use outlive their returns.
QT_APP_CHILD(ShutdownUnderDialogs)
{
    VorlentApplication app;
    const auto style = AppWithoutWallets(app);
    auto owned = std::make_unique<AppLatchNode>();
    AppLatchNode& node = *owned;
    node.Open();
    app.setNode(std::move(owned));
    if (!app.createOptionsModel(false)) return 2;
    app.createWindow(style.get());
    int shutdowns{0};
    QObject::connect(&app, &VorlentApplication::requestedShutdown, [&] { ++shutdowns; });
    SecureString shown_pass, exec_pass;
    QObject trigger;
    QObject::connect(&app, &VorlentApplication::windowShown, [&](VorlentGUI* window) {
        auto* shown = new AskPassphraseDialog(AskPassphraseDialog::Encrypt, window, &shown_pass);
        QObject::connect(shown, &QDialog::rejected, [] { qt_test::Report("shown_rejected", "1"); });
        QObject::connect(shown, &QDialog::accepted, [] { qt_test::Report("shown_accepted", "1"); });
        GUIUtil::ShowModalDialogAsynchronously(shown);
        QTimer::singleShot(0, &trigger, [&, window] {
            AskPassphraseDialog dialog(AskPassphraseDialog::UnlockForMigration, window, &exec_pass);
            int rejected_signals{0};
            QObject::connect(&dialog, &QDialog::rejected, [&] { ++rejected_signals; });
            QTimer::singleShot(0, &dialog, [&, window] {
                AppRefusingDialog refusing(window);
                QTimer::singleShot(0, &refusing, [&, window] {
                    QMenu menu(window);
                    menu.addAction(QStringLiteral("an item"));
                    QTimer::singleShot(0, &menu, [] { QCoreApplication::postEvent(qApp, new QEvent(QEvent::Quit)); });
                    const QAction* chosen = menu.exec(window->geometry().center());
                    qt_test::Report("menu_chosen", chosen ? "1" : "0");
                    qt_test::Report("client_model_at_menu_return", app.clientModel() ? "1" : "0");
                });
                const int refusing_result = refusing.exec();
                qt_test::Report("refusing_result", std::to_string(refusing_result));
                qt_test::Report("refusing_rejects", std::to_string(refusing.rejects));
                qt_test::Report("client_model_at_refusing_return", app.clientModel() ? "1" : "0");
            });
            const int result = dialog.exec();
            qt_test::Report("exec_result", std::to_string(result));
            qt_test::Report("exec_rejected_signals", std::to_string(rejected_signals));
            qt_test::Report("shutdowns_at_exec_return", std::to_string(shutdowns));
            qt_test::Report("client_model_at_exec_return", app.clientModel() ? "1" : "0");
        });
    });
    app.requestInitialize();
    const int rc = app.exec();
    qt_test::Report("exec", std::to_string(rc));
    qt_test::Report("shutdowns", std::to_string(shutdowns));
    qt_test::Report("client_model", app.clientModel() ? "1" : "0");
    AppReportJobs(node);
    return 0;
}

/** A node whose main initialisation asks the window's modal box, as the node's start does
 *  for an error, and fails. */
class AppBoxNode : public qt_test::FakeNode
{
public:
    bool appInitMain(interfaces::BlockAndHeaderTipInfo*) override
    {
        message_box.Fire(Untranslated("the disk is on fire"), std::string{}, MessageStyle::ERROR);
        return false;
    }
};

// exit() from the loop of a modal box that the init thread waits for: the node's shutdown
// would wait for that thread for ever, so the process ends at once.
QT_APP_CHILD(ExitUnderANodeBox)
{
    std::atexit([] { qt_test::Report("exit_handlers", "ran"); });
    VorlentApplication app;
    const auto style = AppWithoutWallets(app);
    app.setNode(std::make_unique<AppBoxNode>());
    if (!app.createOptionsModel(false)) return 2;
    app.createWindow(style.get());
    qt_test::OnNextModal([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        qt_test::Report("box_text", box ? box->text().toStdString() : "(not a box)");
        std::exit(1);
    });
    app.requestInitialize();
    app.exec();
    return 0;
}

/** A node whose main initialisation waits until it is asked to stop, and then fails, as the
 *  node's start does when its shutdown is requested. */
class AppStoppableNode : public AppLatchNode
{
public:
    void startShutdown() override
    {
        AppLatchNode::startShutdown();
        Open();
    }
    bool appInitMain(interfaces::BlockAndHeaderTipInfo* tip_info) override
    {
        AppLatchNode::appInitMain(tip_info);
        return false;
    }
};

// Q on the splash while the node starts: the start ends unsuccessfully and the application
// goes into its shutdown, with no window.
QT_APP_CHILD(SplashStopsStartUp)
{
    VorlentApplication app;
    app.setupPlatformStyle(VorlentGUI::DEFAULT_UIPLATFORM);
    app.setOptions(GuiOptions{});
    std::unique_ptr<const NetworkStyle> style(NetworkStyle::instantiate(ChainType::REGTEST));
    app.createSplashScreen(style.get());
    auto owned = std::make_unique<AppStoppableNode>();
    AppStoppableNode& node = *owned;
    app.setNode(std::move(owned));
    if (!app.createOptionsModel(false)) return 2;
    app.createWindow(style.get());
    int shown_signals{0};
    QObject::connect(&app, &VorlentApplication::windowShown, [&] { ++shown_signals; });
    QObject::connect(&app, &VorlentApplication::requestedShutdown, [&] { qt_test::Report("shutdown_requested", "1"); });
    app.requestInitialize();
    QTimer::singleShot(0, &app, [&] {
        node.WaitEntered();
        qt_test::Report("splash_visible", app.splashScreen() && app.splashScreen()->isVisible() ? "1" : "0");
        QKeyEvent q(QEvent::KeyPress, Qt::Key_Q, Qt::NoModifier, "q");
        QCoreApplication::sendEvent(app.splashScreen(), &q);
    });
    const int rc = app.exec();
    qt_test::Report("exec", std::to_string(rc));
    qt_test::Report("window_shown_signals", std::to_string(shown_signals));
    qt_test::Report("splash", app.splashScreen() ? "1" : "0");
    AppReportJobs(node);
    return 0;
}

// The options model refuses the node's settings: the box names the settings file, quoted.
QT_APP_CHILD(OptionsModelRefused)
{
    VorlentApplication app;
    app.setupPlatformStyle(VorlentGUI::DEFAULT_UIPLATFORM);
    gArgs.ForceSetArg("-datadir", args.at(0));
    std::string conf_error;
    if (!gArgs.ReadConfigFiles(conf_error, /*ignore_invalid_keys=*/true)) return 3;
    app.setOptions(GuiOptionsFromArgs(gArgs));
    auto owned = std::make_unique<qt_test::FakeNode>();
    owned->rw_settings["listen"] = 5;
    app.setNode(std::move(owned));
    app.setInitErrorReporter([](const bilingual_str& error) { qt_test::Report("init_error", error.original); });
    qt_test::OnNextModal([](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        qt_test::Report("box_title", box ? box->windowTitle().toStdString() : "(not a box)");
        qt_test::Report("box_text", box ? box->text().toStdString() : "");
        modal->close();
    });
    qt_test::Report("created", app.createOptionsModel(false) ? "1" : "0");
    return 0;
}

/** A receiver whose member throws what it is told to. */
class AppThrower : public QObject
{
public:
    bool fatal{false};
    void Throw(bool)
    {
        if (fatal) throw std::runtime_error("the ledger is upside down");
        throw NonFatalCheckError("a check that failed", __FILE__, __LINE__, __func__);
    }
};

/** Answers every message box as it is shown (OK or the default button), reporting its title
 *  and text as box1_title, box1_text, box2_... */
class AppBoxAnswerer : public QObject
{
public:
    int count{0};
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* box = event->type() == QEvent::Show ? qobject_cast<QMessageBox*>(watched) : nullptr;
        if (box && !box->property("answered").toBool()) {
            box->setProperty("answered", true);
            const std::string key = "box" + std::to_string(++count);
            qt_test::Report(key + "_title", box->windowTitle().toStdString());
            qt_test::Report(key + "_text", box->text().toStdString());
            // From the box's own loop, once it runs.
            QTimer::singleShot(0, box, [box] {
                QAbstractButton* button = box->defaultButton() ? static_cast<QAbstractButton*>(box->defaultButton()) : box->buttons().value(0);
                if (button) button->click();
            });
        }
        return QObject::eventFilter(watched, event);
    }
};

/** Answers the encryption's first question with Continue; under its second, once that box
 *  runs, asks the node to stop (over RPC, or by SIGTERM as a service manager does). A box
 *  still open ten polls of the shutdown timer later is closed here, and said so. */
class AppStopUnderBox : public QObject
{
public:
    AppStopUnderBox(VorlentApplication& app, QTimer* poll, bool by_signal) : m_app{app}, m_poll{poll}, m_by_signal{by_signal} {}
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* box = event->type() == QEvent::Show ? qobject_cast<QMessageBox*>(watched) : nullptr;
        if (!box || box->property("answered").toBool()) return QObject::eventFilter(watched, event);
        box->setProperty("answered", true);
        if (box->windowTitle() == "Confirm wallet encryption") {
            QTimer::singleShot(0, box, [box] { box->button(QMessageBox::Yes)->click(); });
        } else {
            qt_test::Report("box_at_stop", box->windowTitle().toStdString());
            QTimer::singleShot(0, box, [this, box] {
                if (m_by_signal) {
                    std::raise(SIGTERM);
                } else {
                    qt_test::Report("stop_answer", m_app.node().executeRpc("stop", UniValue(UniValue::VType::Array), "").get_str());
                }
                auto ticks = std::make_shared<int>(0);
                QObject::connect(m_poll, &QTimer::timeout, box, [box, ticks] {
                    if (++*ticks < 10 || !box->isVisible()) return;
                    qt_test::Report("box_open_after_polls", "1");
                    box->button(QMessageBox::Cancel)->click();
                });
            });
        }
        return QObject::eventFilter(watched, event);
    }

private:
    VorlentApplication& m_app;
    QTimer* m_poll;
    bool m_by_signal;
};

// The real node on a regtest directory under the application object, then, once the window
// is up, what the mode says: "throw" mines and throws through a safe connection (non-fatal,
// then fatal), "exit" mines and ends the process by exit() from the loop, "modal-stop" and "modal-sigterm" ask for the stop under an encryption's boxes, "quit" sends a quit
// event; "none" does nothing (for starts that fail).
QT_APP_CHILD(RealStart)
{
    const std::string mode = args.at(0);
    // What an end through the system's exit would run, beside the destructors of statics.
    std::atexit([] { qt_test::Report("exit_handlers", "ran"); });
    std::vector<const char*> argv{"vorlentkiv-qt"};
    for (size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].c_str());
    std::unique_ptr<interfaces::Init> init = interfaces::MakeGuiInit(0, nullptr);
    VorlentApplication app;
    qt_test::AddStartOptions(gArgs);
    std::string error;
    if (!gArgs.ParseParameters(int(argv.size()), argv.data(), error)) {
        qt_test::Report("parse_error", error);
        return 3;
    }
    app.setupPlatformStyle(gArgs.GetArg("-uiplatform", VorlentGUI::DEFAULT_UIPLATFORM));
    if (auto failure = common::InitConfig(gArgs, [](const bilingual_str&, const std::vector<std::string>&) { return true; })) {
        qt_test::Report("config_error", failure->message.original);
        return 4;
    }
    app.setOptions(GuiOptionsFromArgs(gArgs));
    std::unique_ptr<const NetworkStyle> style(NetworkStyle::instantiate(Params().GetChainType()));
    qInstallMessageHandler(DebugMessageHandler);
    gArgs.SoftSetBoolArg("-printtoconsole", false);
    InitLogging(gArgs);
    InitParameterInteraction(gArgs);
    AppBoxAnswerer answerer;
    app.installEventFilter(&answerer);
    app.setNode(init->makeNode());
    if (!app.createOptionsModel(false)) return 5;
    app.createWindow(style.get());
    int shown_signals{0};
    AppThrower thrower;
    QObject trigger;
    QObject::connect(&app, &VorlentApplication::windowShown, [&](VorlentGUI* window) {
        ++shown_signals;
        qt_test::Report("window_minimized", window->isMinimized() ? "1" : "0");
        qt_test::Report("window_title", window->windowTitle().toStdString());
        qt_test::Report("client_model", app.clientModel() ? "1" : "0");
        if (mode == "throw" || mode == "exit") {
            const std::string to = EncodeDestination(WitnessV0KeyHash(uint160(std::vector<unsigned char>(20, 0x5a))));
            UniValue params(UniValue::VType::Array);
            params.push_back(3);
            params.push_back(to);
            app.node().executeRpc("generatetoaddress", params, "");
            qt_test::Report("height", app.node().executeRpc("getblockcount", UniValue(UniValue::VType::Array), "").write());
        }
        if (mode == "exit") {
            // What Qt's X11 connection does from the loop once its display has gone.
            QTimer::singleShot(0, &trigger, [] { std::exit(1); });
        } else if (mode == "throw") {
            // Written out, as the node does from time to time: the state a later start finds.
            app.node().executeRpc("gettxoutsetinfo", UniValue(UniValue::VType::Array), "");
            auto* action = new QAction(&trigger);
            GUIUtil::ExceptionSafeConnect(action, &QAction::triggered, &thrower, &AppThrower::Throw);
            // The non-fatal box, then the application goes on: the fatal one ends it.
            QTimer::singleShot(0, &trigger, [&, action] {
                action->trigger();
                qt_test::Report("after_non_fatal", "1");
                thrower.fatal = true;
                action->trigger();
            });
        } else if (mode == "modal-stop" || mode == "modal-sigterm") {
            QTimer::singleShot(0, &trigger, [&, window] {
                QTimer* poll{nullptr};
                for (QTimer* t : window->findChildren<QTimer*>(QString(), Qt::FindDirectChildrenOnly)) {
                    if (t->isActive() && t->interval() == 200) poll = t;
                }
                qt_test::Report("poll_timer", poll ? "1" : "0");
                if (!poll) return;
                // An encryption a person has confirmed once, its last question open when the
                // stop comes: what the shutdown ends, it ends as Back and Cancel would.
                SecureString passphrase;
                AskPassphraseDialog dialog(AskPassphraseDialog::Encrypt, window, &passphrase);
                AppStopUnderBox stop(app, poll, mode == "modal-sigterm");
                app.installEventFilter(&stop);
                QTimer::singleShot(0, &dialog, [&dialog] {
                    for (const char* field : {"passEdit2", "passEdit3"}) dialog.findChild<QLineEdit*>(field)->setText("a new passphrase");
                    dialog.accept();
                });
                const int result = dialog.exec();
                app.removeEventFilter(&stop);
                qt_test::Report("dialog_result", std::to_string(result));
                qt_test::Report("client_model_at_dialog_return", app.clientModel() ? "1" : "0");
            });
        } else if (mode == "quit") {
            QCoreApplication::postEvent(&app, new QEvent(QEvent::Quit));
        }
    });
    QObject::connect(&app, &VorlentApplication::requestedShutdown, [&] { qt_test::Report("shutdown_requested", "1"); });
    if (!app.node().baseInitialize()) {
        qt_test::Report("base_initialize", "0");
        return 1;
    }
    app.requestInitialize();
    const int rc = app.exec();
    qt_test::Report("exec", std::to_string(rc));
    qt_test::Report("window_shown_signals", std::to_string(shown_signals));
    return app.node().getExitStatus();
}

// --- in the tests ---

//! The options of a quiet regtest node on datadir, as both binaries take them. This binary
//! has no wallet support (the wallet pages have tests of their own over real wallets).
std::vector<std::string> AppNodeArgs(const fs::path& datadir)
{
    return {"-regtest", "-datadir=" + fs::PathToString(datadir), "-listen=0", "-listenonion=0", "-connect=0", "-dnsseed=0",
            "-fixedseeds=0", "-discover=0", "-upnp=0", "-natpmp=0", "-server=0", "-debug=qt", "-disablewallet"};
}

std::vector<std::string> AppWith(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string AppReadFile(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

//! What the child said, for a failure's message.
std::string AppShown(const qt_test::AppChildResult& r)
{
    return "status " + std::to_string(r.status) + "\n--- out\n" + r.out + "--- err\n" + r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
}

//! The child's run, which must have ended by exit with that status (the values follow).
qt_test::AppChildResult AppRunEnding(const std::string& name, const std::vector<std::string>& args, int status)
{
    auto r = qt_test::RunAppChild(name, args);
    EXPECT_TRUE(r.exited) << AppShown(r);
    EXPECT_EQ(r.status, status) << AppShown(r);
    return r;
}

/** vorlentd on datadir until it is done loading: the best height it logged, or -1. It must
 *  then stop cleanly on SIGTERM. */
int AppVorlentdHeight(const fs::path& datadir)
{
    QProcess node;
    QStringList arguments{"-printtoconsole=1"};
    for (const auto& a : AppNodeArgs(datadir)) arguments.append(QString::fromStdString(a));
    node.start(VK_VORLENTD, arguments);
    if (!node.waitForStarted(30'000)) return -1;
    int height{-1};
    QByteArray pending;
    bool done{false};
    while (!done && node.state() == QProcess::Running) {
        if (!node.waitForReadyRead(120'000)) break;
        pending += node.readAllStandardOutput();
        int nl;
        while ((nl = pending.indexOf('\n')) >= 0) {
            const std::string line = pending.left(nl).toStdString();
            pending.remove(0, nl + 1);
            const auto at = line.find("nBestHeight = ");
            if (at != std::string::npos) height = std::stoi(line.substr(at + 14));
            if (line.find("init message: Done loading") != std::string::npos) done = true;
        }
    }
    node.terminate();
    const bool ended = node.waitForFinished(120'000);
    if (!done || !ended || node.exitStatus() != QProcess::NormalExit || node.exitCode() != 0) return -1;
    return height;
}

TEST(VorlentApplication, ShutdownDuringStartUpMakesNoModelsAndShowsNoWindow)
{
    const auto r = qt_test::RunAppChild("ShutdownDuringStartUp", {});
    ASSERT_TRUE(r.exited) << AppShown(r);
    EXPECT_EQ(r.status, 0) << AppShown(r);
    EXPECT_EQ(r.Value("exec"), "0");
    EXPECT_EQ(r.Value("jobs"), "init,shutdown");
    EXPECT_EQ(r.Value("node_shutdown_requested"), "1");
    EXPECT_EQ(r.Value("splash_at_shutdown"), "0");
    EXPECT_EQ(r.Value("window_shown_signals"), "0");
    EXPECT_EQ(r.Value("window_show_events"), "0");
    EXPECT_EQ(r.Value("window_visible"), "0");
    EXPECT_EQ(r.Value("client_model"), "0");
    EXPECT_EQ(r.Value("splash"), "0");
}

TEST(VorlentApplication, QuitUnderModalDialogsRejectsThemBeforeTheModelsGo)
{
    const auto r = AppRunEnding("ShutdownUnderDialogs", {}, 0);
    const std::string rejected = std::to_string(QDialog::Rejected);
    const std::pair<const char*, std::string> expected[] = {
        {"shown_rejected", "1"},
        {"shown_accepted", "(none)"},
        {"exec_result", rejected},
        {"exec_rejected_signals", "1"},
        {"shutdowns_at_exec_return", "0"},
        {"client_model_at_exec_return", "1"},
        {"menu_chosen", "0"},
        {"client_model_at_menu_return", "1"},
        {"refusing_result", rejected},
        {"refusing_rejects", "2"},
        {"client_model_at_refusing_return", "1"},
        // The shutdown followed from the outer loop, once.
        {"exec", "0"},
        {"shutdowns", "1"},
        {"client_model", "0"},
        {"jobs", "init,shutdown"},
    };
    for (const auto& [key, value] : expected) EXPECT_EQ(r.Value(key), value) << key;
}

TEST(VorlentApplication, QOnTheSplashStopsTheStartIntoShutdown)
{
    const auto r = qt_test::RunAppChild("SplashStopsStartUp", {});
    ASSERT_TRUE(r.exited) << AppShown(r);
    EXPECT_EQ(r.status, 0) << AppShown(r);
    EXPECT_EQ(r.Value("splash_visible"), "1");
    EXPECT_EQ(r.Value("exec"), "0");
    EXPECT_EQ(r.Value("jobs"), "init,shutdown");
    EXPECT_EQ(r.Value("shutdown_requested"), "1");
    EXPECT_EQ(r.Value("window_shown_signals"), "0");
    EXPECT_EQ(r.Value("splash"), "0");
}

TEST(VorlentApplication, RefusedOptionsNameTheSettingsFileQuoted)
{
    test_util::TempDir dir;
    const fs::path datadir = dir.path() / fs::PathFromString("a\"b&c");
    fs::create_directories(datadir);
    const auto r = qt_test::RunAppChild("OptionsModelRefused", {fs::PathToString(datadir)});
    ASSERT_TRUE(r.exited) << AppShown(r);
    EXPECT_EQ(r.Value("created"), "0") << AppShown(r);
    const std::string quoted = "\"" + fs::PathToString(dir.path()) + "/a&\"b&&c/settings.json\"";
    const std::string first = r.Value("init_error").substr(0, r.Value("init_error").find('|'));
    EXPECT_TRUE(first.starts_with("Could not read setting \"listen\", ")) << first;
    EXPECT_EQ(r.Value("init_error"), first + "|Settings file " + quoted + " might be corrupt or invalid.");
    EXPECT_EQ(r.Value("box_title"), "Vorlent-Kiv Zuve");
    EXPECT_EQ(r.Value("box_text"), r.Value("init_error"));
}

TEST(VorlentApplication, RunawayExceptionEndsAtOnceAndLeavesAUsableDirectory)
{
    test_util::TempDir dir;
    const auto r = qt_test::RunAppChild("RealStart", AppWith({"throw"}, AppNodeArgs(dir.path())));
    ASSERT_TRUE(r.exited) << AppShown(r);
    EXPECT_EQ(r.status, 1) << AppShown(r);
    EXPECT_EQ(r.Value("height"), "3") << AppShown(r);
    EXPECT_EQ(r.Value("box1_title"), "Internal error");
    // The check's text, with the address to report to made a link.
    const std::string report_to = PACKAGE_BUGREPORT;
    EXPECT_TRUE(r.Value("box1_text").starts_with("An internal error occurred. Vorlent-Kiv Zuve will attempt to continue safely. This is an unexpected "
                                                 "bug which can be reported as described below.<br><br>Internal bug detected: a check that failed|"))
        << r.Value("box1_text");
    EXPECT_NE(r.Value("box1_text").find("Please report this issue here: <a href=\"" + report_to + "\">" + report_to + "</a>"), std::string::npos)
        << r.Value("box1_text");
    EXPECT_EQ(r.Value("after_non_fatal"), "1");
    EXPECT_EQ(r.Value("box2_title"), "Runaway exception");
    EXPECT_EQ(r.Value("box2_text"), "A fatal error occurred. Vorlent-Kiv Zuve can no longer continue safely and will quit.<br><br>the ledger is upside down");
    // No shutdown ran and nothing of the process's end: it ended at the box, under the
    // node's running threads.
    EXPECT_EQ(r.Value("exit_handlers"), "(none)");
    EXPECT_EQ(r.Value("shutdown_requested"), "(none)");
    EXPECT_EQ(r.Value("exec"), "(none)");
    // The log got the exception before the end, and no shutdown.
    const std::string log = AppReadFile(dir.path() / "regtest" / "debug.log");
    EXPECT_NE(log.find("the ledger is upside down"), std::string::npos);
    EXPECT_EQ(log.find("Shutdown: In progress"), std::string::npos);
    // The daemon starts on the directory as it was left, without a reindex, at the tip it held.
    EXPECT_EQ(AppVorlentdHeight(dir.path()), 3);
}

TEST(VorlentApplication, ExitFromTheLoopShutsTheNodeDownFirst)
{
    // The RPC server's threads are among those the node's shutdown ends.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
    const std::string rpc_port = "-rpcport=" + std::to_string(probe.serverPort());
    probe.close();
    test_util::TempDir dir;
    auto args = AppWith({"exit"}, AppNodeArgs(dir.path()));
    args.erase(std::find(args.begin(), args.end(), "-server=0"));
    const auto r = AppRunEnding("RealStart", AppWith(args, {"-server=1", rpc_port}), 1);
    EXPECT_EQ(r.err.find("terminate called"), std::string::npos) << AppShown(r);
    EXPECT_EQ(r.Value("height"), "3") << AppShown(r);
    EXPECT_EQ(r.Value("exec"), "(none)");
    // The exit's other handlers still ran after the node's shutdown.
    EXPECT_EQ(r.Value("exit_handlers"), "ran");
    const std::string log = AppReadFile(dir.path() / "regtest" / "debug.log");
    const auto exit_at = log.find("Process exit under the running GUI");
    EXPECT_NE(exit_at, std::string::npos);
    EXPECT_NE(log.find("Shutdown: done", exit_at), std::string::npos) << log.substr(exit_at == std::string::npos ? 0 : exit_at);
    EXPECT_FALSE(fs::exists(dir.path() / "regtest" / ".cookie"));
    // The chain state was flushed: the daemon starts at the tip the GUI mined, nothing lost.
    EXPECT_EQ(AppVorlentdHeight(dir.path()), 3);
}

TEST(VorlentApplication, ExitUnderABoxTheNodeAwaitsEndsAtOnce)
{
    const auto r = AppRunEnding("ExitUnderANodeBox", {}, 1);
    EXPECT_EQ(r.Value("box_text"), "Error: the disk is on fire");
    // Ended from the first exit handler, before the others.
    EXPECT_EQ(r.Value("exit_handlers"), "(none)");
}

TEST(VorlentApplication, StartsThatEndEarly)
{
    // A port in use for -bind: the node's start fails, the window never shows.
    QTcpServer taken;
    ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
    const std::string bind = "-bind=127.0.0.1:" + std::to_string(taken.serverPort());
    {
        test_util::TempDir dir;
        auto args = AppWith({"none"}, AppNodeArgs(dir.path()));
        args.erase(std::find(args.begin(), args.end(), "-listen=0"));
        const auto r = qt_test::RunAppChild("RealStart", AppWith(args, {"-listen=1", bind}));
        ASSERT_TRUE(r.exited) << AppShown(r);
        EXPECT_EQ(r.status, 1) << AppShown(r);
        EXPECT_EQ(r.Value("exec"), "0");
        EXPECT_EQ(r.Value("window_shown_signals"), "0");
        EXPECT_EQ(r.Value("shutdown_requested"), "1");
        EXPECT_NE(r.Value("box1_text").find("127.0.0.1:" + std::to_string(taken.serverPort())), std::string::npos) << AppShown(r);
    }
    // A directory another process holds: the basic initialisation refuses it.
    {
        test_util::TempDir dir;
        fs::create_directories(dir.path() / "regtest");
        ASSERT_EQ(util::LockDirectory(dir.path() / "regtest", ".lock"), util::LockResult::Success);
        const auto r = qt_test::RunAppChild("RealStart", AppWith({"none"}, AppNodeArgs(dir.path())));
        UnlockDirectory(dir.path() / "regtest", ".lock");
        ASSERT_TRUE(r.exited) << AppShown(r);
        EXPECT_EQ(r.status, 1) << AppShown(r);
        EXPECT_EQ(r.Value("base_initialize"), "0");
        EXPECT_NE(r.Value("box1_text").find("lock"), std::string::npos) << AppShown(r);
        EXPECT_EQ(r.Value("exec"), "(none)");
    }
}

TEST(VorlentApplication, ShutdownPathsOverTheRealNode)
{
    const struct {
        const char* mode;
        std::vector<std::string> extra;
        const char* minimized;
        const char* platform;
    } cases[] = {
        // A quit event, as from the desktop's session: the same shutdown as the window's quit.
        {"quit", {"-min", "-uiplatform=nosuch"}, "1", "other"},
        // A stop over RPC or by SIGTERM while modal dialogs are open: they end, the shutdown runs.
        {"modal-stop", {"-uiplatform=windows"}, "0", "windows"},
        {"modal-sigterm", {}, "0", "macosx"},
    };
    for (const auto& c : cases) {
        test_util::TempDir dir;
        const auto r = qt_test::RunAppChild("RealStart", AppWith(AppWith({c.mode}, AppNodeArgs(dir.path())), c.extra));
        ASSERT_TRUE(r.exited) << c.mode << AppShown(r);
        EXPECT_EQ(r.status, 0) << c.mode << AppShown(r);
        EXPECT_EQ(r.Value("exec"), "0") << c.mode;
        EXPECT_EQ(r.Value("window_shown_signals"), "1") << c.mode;
        EXPECT_EQ(r.Value("window_title"), "(VKIV) Vorlent-Kiv Zuve[regtest]") << c.mode;
        EXPECT_EQ(r.Value("client_model"), "1") << c.mode;
        EXPECT_EQ(r.Value("window_minimized"), c.minimized) << c.mode;
        EXPECT_EQ(r.Value("shutdown_requested"), "1") << c.mode;
        EXPECT_EQ(r.Value("exit_handlers"), "ran") << c.mode;
        const std::string log = AppReadFile(dir.path() / "regtest" / "debug.log");
        EXPECT_NE(log.find(std::string("Platform customization: ") + c.platform + "\n"), std::string::npos) << c.mode;
        EXPECT_NE(log.find("Running initialization in thread"), std::string::npos) << c.mode;
        EXPECT_NE(log.find("requestShutdown: Requesting shutdown"), std::string::npos) << c.mode;
        EXPECT_NE(log.find("Shutdown: done"), std::string::npos) << c.mode;
        if (std::string(c.mode).starts_with("modal-")) {
            EXPECT_EQ(r.Value("poll_timer"), "1") << c.mode;
            EXPECT_EQ(r.Value("box_at_stop"), "Wallet to be encrypted") << c.mode;
            EXPECT_EQ(r.Value("stop_answer"), std::string(c.mode) == "modal-stop" ? "Vorlent-Kiv Zuve stopping" : "(none)") << c.mode;
            EXPECT_EQ(r.Value("box_open_after_polls"), "(none)") << c.mode;
            // Ended as Cancel, so its caller encrypts nothing; the models still there for it.
            EXPECT_EQ(r.Value("dialog_result"), std::to_string(QDialog::Rejected)) << c.mode;
            EXPECT_EQ(r.Value("client_model_at_dialog_return"), "1") << c.mode;
        }
    }
}

TEST(VorlentApplication, QtMessagesGoToTheLog)
{
    const QMessageLogContext context;
    const struct {
        QtMsgType type;
        bool category_on;
        const char* text;
        bool logged;
    } cases[] = {
        {QtDebugMsg, false, "a debug note", false},
        {QtDebugMsg, true, "a debug note", true},
        {QtWarningMsg, false, "a warning", true},
        {QtCriticalMsg, false, "a critical one", true},
        {QtInfoMsg, false, "some info", true},
    };
    for (const auto& c : cases) {
        if (c.category_on) LogInstance().EnableCategory("qt");
        LogCapture log;
        DebugMessageHandler(c.type, context, QString::fromUtf8(c.text));
        LogInstance().DisableCategory("qt");
        const auto lines = log.Matching(std::string("GUI: ") + c.text);
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.text;
        if (!c.logged) continue;
        // Debug lines carry their category; the others are plain info lines.
        EXPECT_EQ(lines[0].find("[qt] GUI: ") != std::string::npos, c.type == QtDebugMsg) << lines[0];
        EXPECT_EQ(lines[0].find('[') == std::string::npos, c.type != QtDebugMsg) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(std::string("GUI: ") + c.text + "\n")) << lines[0];
    }
}

} // namespace
