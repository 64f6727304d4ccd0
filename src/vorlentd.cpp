// The headless node: the GUI's start-up without its windows, running until the stop command or
// SIGTERM/SIGINT, in the foreground or (-daemon, -daemonwait) in the background.

#include <clientversion.h>
#include <common/args.h>
#include <common/init.h>
#include <common/system.h>
#include <init/background.h>
#include <init/daemon_init.h>
#include <init/init.h>
#include <interfaces/init.h>
#include <interfaces/mining.h>
#include <interfaces/node.h>
#include <node/context.h>
#include <node/interface_ui.h>
#include <node/noui.h>
#include <node/wallet_init_interface.h>
#include <tinyformat.h>
#include <util/threadnames.h>
#include <util/translation.h>
#include <wallet/init.h>

#include <boost/signals2/connection.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>


// This binary has the wallet.
const WalletInitInterface& g_wallet_init_interface = wallet::g_wallet_init;

namespace {
void PrintHelpOrVersion(const ArgsManager& args)
{
    std::string text{strprintf("%s version %s\n", PACKAGE_NAME, FormatFullVersion())};
    if (args.IsArgSet("-version")) {
        text += "\n" + LicenseInfo();
    } else {
        text += "\nUsage:  vorlentd [options]                     Start " PACKAGE_NAME "\n\n" + args.GetHelpMessage();
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
}

/** Everything up to the node's start; the exit status when the process must end first. */
std::optional<int> PrepareArguments(int argc, char* argv[])
{
    SetupServerArgs(gArgs);
    std::string error;
    if (!gArgs.ParseParameters(argc, argv, error)) {
        InitError(Untranslated(strprintf("Error parsing command line arguments: %s", error)));
        return EXIT_FAILURE;
    }
    for (int i = 1; i < argc; ++i) {
        if (std::string{argv[i]}.starts_with("-")) continue;
        InitError(Untranslated(strprintf("Command line contains unexpected token '%s', see vorlentd -h for a list of options.", argv[i])));
        return EXIT_FAILURE;
    }
    if (HelpRequested(gArgs) || gArgs.IsArgSet("-version")) {
        PrintHelpOrVersion(gArgs);
        return EXIT_SUCCESS;
    }
    if (auto failure{common::InitConfig(gArgs)}) {
        InitError(failure->message, failure->details);
        return EXIT_FAILURE;
    }
    // The daemon serves RPC unless told not to; the GUI's default is the other way round.
    gArgs.SoftSetBoolArg("-server", true);
    // Waiting for the start is a way of running in the background (no console log either).
    if (gArgs.GetBoolArg("-daemonwait", false)) gArgs.SoftSetBoolArg("-daemon", true);
    InitLogging(gArgs);
    InitParameterInteraction(gArgs);
    // Into the background once the options are read, before any thread or the data
    // directory's lock exists: a fork keeps only the calling thread, and the lock stays with
    // the process that took it.
    const bool wait_for_start{gArgs.GetBoolArg("-daemonwait", false)};
    if (wait_for_start || gArgs.GetBoolArg("-daemon", false)) {
        std::string error;
        if (const std::optional<int> status{init::Daemonize(wait_for_start, error)}) {
            if (!error.empty()) InitError(Untranslated(error));
            return *status;
        }
    }
    return std::nullopt;
}
} // namespace

int main(int argc, char* argv[])
{
    std::unique_ptr<interfaces::Init> init{interfaces::MakeDaemonInit(argc, argv)};
    SetupEnvironment();
    util::ThreadSetInternalName("main");
    const boost::signals2::scoped_connection message_box{uiInterface.ThreadSafeMessageBox_connect(noui_ThreadSafeMessageBox)};
    const boost::signals2::scoped_connection question{uiInterface.ThreadSafeQuestion_connect(noui_ThreadSafeQuestion)};
    const boost::signals2::scoped_connection init_message{uiInterface.InitMessage_connect(noui_InitMessage)};

    std::unique_ptr<interfaces::Node> node;
    try {
        if (const std::optional<int> status{PrepareArguments(argc, argv)}) return *status;
        node = init->makeNode();
        if (!node->baseInitialize()) return EXIT_FAILURE;
        const bool started{node->appInitMain()};
        ::init::ReportStartup(started);
        if (started) {
            // Until stop, SIGTERM or SIGINT raises the signal (or a fatal error does).
            Assert(node->context()->shutdown)->wait();
        }
        node->appShutdown();
        return node->getExitStatus();
    } catch (const std::exception& e) {
        InitError(Untranslated(e.what()));
    } catch (...) {
        InitError(Untranslated("unknown exception"));
    }
    if (node) node->appShutdown();
    return EXIT_FAILURE;
}
