// The desktop application's process: the node and its wallets under the Qt GUI. It composes
// the node's start-up (options, configuration, the UI signals' console handlers) with the GUI
// library, which itself reaches the node only through the interfaces.
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <common/init.h>
#include <common/system.h>
#include <init/daemon_init.h>
#include <init/init.h>
#include <interfaces/init.h>
#include <interfaces/node.h>
#include <node/interface_ui.h>
#include <node/noui.h>
#include <node/wallet_init_interface.h>
#include <qt/guiutil.h>
#include <qt/intro.h>
#include <qt/networkstyle.h>
#include <qt/optionsmodel.h>
#include <qt/paymentserver.h>
#include <qt/settingscheck.h>
#include <qt/splashscreen.h>
#include <qt/utilitydialog.h>
#include <qt/vorlent.h>
#include <qt/vorlentgui.h>
#include <tinyformat.h>
#include <util/exception.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <wallet/init.h>

#include <boost/signals2/connection.hpp>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QSettings>
#include <QTranslator>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// This binary has the wallet.
const WalletInitInterface& g_wallet_init_interface = wallet::g_wallet_init;

namespace {
//! Texts of the node, in the user's language once the translators are installed.
std::string TranslateWithQt(const char* psz)
{
    // Falls back to the text passed in when no installed translator knows it, so it can be called
    // before InstallTranslations has run.
    return QCoreApplication::translate("vorlent-core", psz, nullptr, -1).toStdString();
}

QString JoinAsBulletList(const std::vector<std::string>& items, const QString& separator)
{
    // Items "a" and "b" with a newline as separator give "- a", a newline, "- b"; an empty list
    // gives an empty string.
    QStringList lines;
    for (const std::string& item : items) lines.append("- " + QString::fromStdString(item));
    return lines.join(separator);
}

//! After a failed settings read: true (Abort) stops start-up, false (Reset) writes it anew.
bool ErrorSettingsRead(const bilingual_str& error, const std::vector<std::string>& details)
{
    QMessageBox box(QMessageBox::Critical, PACKAGE_NAME, QString::fromStdString(strprintf("%s.", error.translated)),
                    QMessageBox::Reset | QMessageBox::Abort, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setInformativeText(QObject::tr("Do you want to reset settings to default values, or to abort without making changes?"));
    box.setDetailedText(JoinAsBulletList(details, "\n"));
    GUIUtil::ShowTextsAsTyped(box);
    box.setDefaultButton(QMessageBox::Reset);
    // Abort is the box's one button with the reject role, so closing it with Escape also counts as
    // Abort and leaves the settings file alone. Only Enter on the default button, or a click on
    // it, resets.
    return box.exec() == QMessageBox::Abort;
}

// Picks the language in rising order of precedence: system locale, the "language" value of the
// current settings store, then -lang. It runs twice during start-up with the same four
// translators, because the second store may hold another language.
void InstallTranslations(QApplication& app, QTranslator& qtTranslatorBase, QTranslator& qtTranslator,
                         QTranslator& translatorBase, QTranslator& translator)
{
    // Drops what an earlier call installed, so that a translator whose file is not found this time
    // does not stay active with the old language.
    for (QTranslator* t : {&qtTranslatorBase, &qtTranslator, &translatorBase, &translator}) app.removeTranslator(t);
    QString lang_territory = QLocale::system().name();
    const QString lang_territory_qsettings = QSettings().value("language", "").toString();
    // An empty stored value counts as no choice and leaves the system locale in place.
    if (!lang_territory_qsettings.isEmpty()) lang_territory = lang_territory_qsettings;
    lang_territory = QString::fromStdString(gArgs.GetArg("-lang", lang_territory.toStdString()));
    QString lang = lang_territory;
    // Cuts the territory off: "de_DE" becomes "de", the base language whose texts fill in where
    // the territory has none.
    lang.truncate(lang_territory.lastIndexOf('_'));
    const QString qt_dir = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    // Qt searches the translator installed last first, so the order here is the precedence: the
    // territory's texts go before the base language's, and the application's own before Qt's.
    if (qtTranslatorBase.load("qt_" + lang, qt_dir)) app.installTranslator(&qtTranslatorBase);
    if (qtTranslator.load("qt_" + lang_territory, qt_dir)) app.installTranslator(&qtTranslator);
    if (translatorBase.load(lang, ":/translations/")) app.installTranslator(&translatorBase);
    if (translator.load(lang_territory, ":/translations/")) app.installTranslator(&translator);
}

// Adds the GUI's options to those of the node. It has to run before ParseParameters, so that they
// are registered when the command line is read.
void SetupGuiArgs(ArgsManager& args)
{
    args.AddArg("-choosedatadir", strprintf("Choose data directory on startup (default: %u)", false), ArgsManager::ANY_VALUE, OptionsCategory::UI_OPTIONS);
    args.AddArg("-lang=<lang>", "Set language, for example \"de_DE\" (default: system locale)", ArgsManager::ANY_VALUE, OptionsCategory::UI_OPTIONS);
    args.AddArg("-min", "Start minimized", ArgsManager::ANY_VALUE, OptionsCategory::UI_OPTIONS);
    args.AddArg("-resetguisettings", "Reset all settings changed in the GUI", ArgsManager::ANY_VALUE, OptionsCategory::UI_OPTIONS);
    args.AddArg("-splash", strprintf("Show splash screen on startup (default: %u)", true), ArgsManager::ANY_VALUE, OptionsCategory::UI_OPTIONS);
    args.AddArg("-uiplatform", strprintf("Select platform to customize UI for (one of windows, macosx, other; default: %s)", VorlentGUI::DEFAULT_UIPLATFORM),
                ArgsManager::ANY_VALUE | ArgsManager::DEBUG_HELP_ONLY, OptionsCategory::UI_OPTIONS);
}

//! A critical box of the product, before the translators exist or after.
void CriticalBox(const QString& text)
{
    GUIUtil::ShowPlainMessage(QMessageBox::Critical, nullptr, PACKAGE_NAME, text);
}
} // namespace

// Start-up is a strict sequence: command line, provisional settings store, data directory,
// configuration, the chain's own settings store, the hand-off to a running instance, and only then
// node, options model and window. Each stage reads what earlier ones settled, so moving one
// usually means checking all that follow.
int GuiMain(int argc, char* argv[])
{
    std::unique_ptr<interfaces::Init> init = interfaces::MakeGuiInit(argc, argv);
    SetupEnvironment();
    util::ThreadSetInternalName("main");
    // The connections are scoped, so the console handlers stay hooked until this function returns,
    // whichever return is taken.
    const boost::signals2::scoped_connection handler_message_box{uiInterface.ThreadSafeMessageBox_connect(noui_ThreadSafeMessageBox)};
    const boost::signals2::scoped_connection handler_question{uiInterface.ThreadSafeQuestion_connect(noui_ThreadSafeQuestion)};
    const boost::signals2::scoped_connection handler_init_message{uiInterface.InitMessage_connect(noui_InitMessage)};

    // Registers the compiled-in resources. The font and translation files loaded below have ":/"
    // paths, which resolve only after this.
    Q_INIT_RESOURCE(vorlent);
    Q_INIT_RESOURCE(vorlent_locale);

    // Qt reads the scaling attribute while the application object is constructed, so it must be
    // set before app exists.
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    VorlentApplication app;
    // Hands the GUI library the node's error reporting as a callback.
    app.setInitErrorReporter([](const bilingual_str& error) { InitError(error); });
    GUIUtil::LoadFont(QStringLiteral(":/fonts/monospace"));

    SetupServerArgs(gArgs);
    SetupGuiArgs(gArgs);
    std::string error;
    if (!gArgs.ParseParameters(argc, argv, error)) {
        InitError(Untranslated(strprintf("Error parsing command line arguments: %s", error)));
        // No translator exists yet: the box stays English.
        CriticalBox(QStringLiteral("Error parsing command line arguments: %1.").arg(QString::fromStdString(error)));
        return EXIT_FAILURE;
    }
    // Checks the raw arguments in order, since the parsed options no longer show where a URI
    // stood. "-min" followed by a URI passes; a URI followed by "-min" is refused, as is any token
    // that is neither an option nor a URI. The prefix is matched without regard to case.
    bool payment_uri_seen{false};
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromUtf8(argv[i]);
        const bool is_option = arg.startsWith("-");
        const bool is_uri = arg.startsWith(VORLENT_IPC_PREFIX, Qt::CaseInsensitive);
        if (is_uri) payment_uri_seen = true;
        if (payment_uri_seen && is_option) {
            InitError(Untranslated(strprintf("Options ('%s') cannot follow a VIP-21 payment URI", argv[i])));
            CriticalBox(QStringLiteral("Options ('%1') cannot follow a VIP-21 payment URI").arg(arg));
            return EXIT_FAILURE;
        }
        if (!is_option && !is_uri) {
            InitError(Untranslated(strprintf("Command line contains unexpected token '%s', see vorlentkiv-qt -h for a list of options.", argv[i])));
            CriticalBox(QStringLiteral("Command line contains unexpected token '%1', see vorlentkiv-qt -h for a list of options.").arg(arg));
            return EXIT_FAILURE;
        }
    }

    // Read before the configuration file: only the command line chooses the platform style.
    app.setupPlatformStyle(gArgs.GetArg("-uiplatform", VorlentGUI::DEFAULT_UIPLATFORM));
    // The Qt settings store lives under these names, and is checked before anything reads it.
    QApplication::setOrganizationName(QStringLiteral("VorlentKiv"));
    QApplication::setOrganizationDomain(QStringLiteral("invalid.vorlentkiv"));
    // A provisional store: the chain may still come from the configuration file, so the chain's
    // own store can be selected only further down. Until then the language is read from this one.
    SelectSettingsStore(QStringLiteral("Vorlent-Kiv-Qt"));

    // Installing a translator does not pass ownership to the application. These locals therefore
    // have to live in this scope, which lasts until the event loop has ended.
    QTranslator qtTranslatorBase, qtTranslator, translatorBase, translator;
    InstallTranslations(app, qtTranslatorBase, qtTranslator, translatorBase, translator);

    // Answered before the data directory is asked for or created, so asking for help or the
    // version leaves nothing behind on disk.
    if (HelpRequested(gArgs) || gArgs.IsArgSet("-version")) {
        HelpMessageDialog help(nullptr, gArgs.IsArgSet("-version"), gArgs.GetHelpMessage());
        help.showOrPrint();
        return EXIT_SUCCESS;
    }

    app.installEventFilter(new GUIUtil::ToolTipToRichTextFilter(80, &app));

    bool did_show_intro{false};
    int64_t prune_MiB{0};
    fs::path chosen_data_dir;
    // A user who leaves the chooser has made a choice, not met an error, hence the success status.
    if (!Intro::showIfNeeded(IntroOptionsFromArgs(gArgs), did_show_intro, prune_MiB, chosen_data_dir)) return EXIT_SUCCESS;
    // Must come before InitConfig, which needs the directory to find the configuration. An empty
    // path leaves -datadir unset, and the default directory applies.
    if (!chosen_data_dir.empty()) gArgs.SoftSetArg("-datadir", fs::PathToString(chosen_data_dir));

    // ErrorSettingsRead is called back from inside this step when the settings file cannot be
    // read, so a dialog may open here.
    if (auto failure = common::InitConfig(gArgs, ErrorSettingsRead)) {
        InitError(failure->message, failure->details);
        if (failure->status == common::ConfigInitStatus::SETTINGS_WRITE_FAILURE) {
            QMessageBox box(QMessageBox::Critical, PACKAGE_NAME, QString::fromStdString(strprintf("%s.", failure->message.translated)),
                            QMessageBox::Ok, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
            box.setInformativeText(QObject::tr("A fatal error occurred. Check that settings file is writable, or try running with -nosettings."));
            box.setDetailedText(JoinAsBulletList(failure->details, "\n"));
            GUIUtil::ShowTextsAsTyped(box);
            box.setDefaultButton(QMessageBox::Ok);
            box.exec();
        } else if (failure->status == common::ConfigInitStatus::FAILURE) {
            CriticalBox(QObject::tr("Error: %1").arg(QString::fromStdString(failure->message.translated)));
        }
        // Any status other than the two above gets no box here, only the InitError report, but
        // start-up still ends as failed.
        return EXIT_FAILURE;
    }

    // The configuration and the settings are read: the GUI takes its options once, here.
    app.setOptions(GuiOptionsFromArgs(gArgs));
    PaymentServer::ipcParseCommandLine(argc, argv);

    // Waits for InitConfig because the chain may be set in the configuration file as well as on
    // the command line.
    std::unique_ptr<const NetworkStyle> networkStyle(NetworkStyle::instantiate(Params().GetChainType()));
    Assert(networkStyle);
    // Each test chain keeps GUI settings of its own, and the language is read from them.
    SelectSettingsStore(networkStyle->getAppName());
    InstallTranslations(app, qtTranslatorBase, qtTranslator, translatorBase, translator);

    // Another instance took the URIs. Nothing of the node has started here, so the routine's
    // objects go in order as on any return (the leak check at exit sees none held).
    if (PaymentServer::ipcSendCommandLine(app.options().data_dir)) return EXIT_SUCCESS;

    // Comes after the hand-off: a process whose URIs were taken by another instance has already
    // returned and never sets up a server of its own.
    if (app.options().wallet_enabled) app.setPaymentServer(new PaymentServer(&app, app.options().data_dir, true));

    app.installEventFilter(new GUIUtil::LabelOutOfFocusEventFilter(&app));
    qInstallMessageHandler(DebugMessageHandler);
    // The log goes to the console only when asked for.
    gArgs.SoftSetBoolArg("-printtoconsole", false);
    InitLogging(gArgs);
    InitParameterInteraction(gArgs);
    GUIUtil::LogQtInfo();

    // A settings store that could not be mended is told at every start, over the window.
    QObject::connect(&app, &VorlentApplication::windowShown, [](VorlentGUI* window) { ShowUnsavedSettingsBox(window); });
    if (app.options().show_splash) app.createSplashScreen(networkStyle.get());
    // The node object must exist before the options model, the window and the exit status at the
    // end, which is read from it.
    app.setNode(init->makeNode());
    if (!app.createOptionsModel(app.options().reset_settings)) return EXIT_FAILURE;
    // Applied only if the chooser was shown; otherwise a stored prune setting would be overwritten
    // with the initial 0. A choice of 10000 MiB is 10,485,760,000 bytes and becomes 11 GB; an
    // unticked box gives 0.
    if (did_show_intro) app.optionsModel()->SetPruneTargetGB(static_cast<int>(PruneMiBToGB(prune_MiB)));

    try {
        app.createWindow(networkStyle.get());
        if (!app.baseInitialize()) return EXIT_FAILURE;
        // Requested before exec, because exec does not return until the event loop ends.
        app.requestInitialize();
        app.exec();
    } catch (const std::exception& e) {
        PrintExceptionContinue(&e, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(app.node().getWarnings().translated));
    } catch (...) {
        // Something other than a std::exception was thrown, so there is no object to describe and
        // a null pointer is passed.
        PrintExceptionContinue(nullptr, "Runaway exception");
        app.handleRunawayException(QString::fromStdString(app.node().getWarnings().translated));
    }
    // The value returned by exec is not used: the status comes from the node, so a failure there
    // reaches the calling shell even if the event loop ended normally.
    return app.node().getExitStatus();
}

int main(int argc, char* argv[])
{
    // Set before GuiMain so that node texts go through Qt from the very first message.
    G_TRANSLATION_FUN = TranslateWithQt;
    return GuiMain(argc, argv);
}
