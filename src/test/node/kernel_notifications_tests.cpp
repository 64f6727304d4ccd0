/*
 * Drives the node's notification receiver, its warnings registry and its abort path, and compares
 * what reaches the UI signals, the log, the exit status and the shutdown signal. Handlers run
 * inside the call that raises their signal, so they fill local lists that the expectations read
 * straight afterwards. Table rows build their state afresh, since a raised shutdown or a recorded
 * warning would carry over into the next row. uiInterface and gArgs are shared by the whole
 * process: handlers hang on scoped connections that detach with their scope, and the alert option
 * is emptied again at the end.
 */
#include <chain.h>
#include <common/args.h>
#include <common/system.h>
#include <dbwrapper.h>
#include <kernel/context.h>
#include <node/abort.h>
#include <node/interface_ui.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <univalue/univalue.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>

#include <boost/signals2/connection.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace {

/** A notifications receiver with its own shutdown signal, exit status and warnings. */
struct NotificationsRig {
    util::SignalInterrupt shutdown;
    std::atomic<int> exit_status{0};
    node::Warnings warnings;
    // Must stay the last member: it is built on the three above and works on them directly, and
    // reverse destruction order ends it before them.
    node::KernelNotifications notifications{shutdown, exit_status, warnings};
};

/** The texts the message box was raised with while this lives. */
struct MessageBoxRecorder {
    std::vector<std::pair<std::string, unsigned int>> shown;
    // The handler holds this, so a recorder must stay at its address while connected. Declared
    // after the list, the connection is cut before the list is destroyed.
    boost::signals2::scoped_connection conn{uiInterface.ThreadSafeMessageBox_connect(
        [this](const bilingual_str& message, const std::string&, unsigned int style) {
            shown.emplace_back(message.original, style);
            return true;
        })};
};

bool Interrupts(const kernel::ResultOrInterrupt& result) { return std::holds_alternative<kernel::Interruption>(result); }

} // namespace

TEST(KernelNotificationsTest, StopHeightFromTheOption)
{
    struct Row {
        std::optional<std::string> option;
        int32_t stop_at;
        int height;
        bool interrupts;
    };
    // A stop height of 0 means no stop, so even height 2,000,000 passes. Any other value
    // interrupts from that height on: with 100, height 99 passes while 100 and 101 stop.
    const Row rows[]{
        {std::nullopt, 0, 5, false},
        {"0", 0, 2'000'000, false},
        {"100", 100, 99, false},
        {"100", 100, 100, true},
        {"100", 100, 101, true},
        {"-5", -5, 0, true}, // every height is at least a negative stop height
        // Kept in 32 bits by saturation: 4294967396 would wrap to 100.
        {"4294967396", 2'147'483'647, 100, false},
        {"4294967396", 2'147'483'647, 2'147'483'647, true},
        {"-4294967396", -2'147'483'647 - 1, 0, true},
    };
    for (const auto& row : rows) {
        const std::string what = row.option.value_or("(absent)") + " at " + std::to_string(row.height);
        NotificationsRig rig;
        ArgsManager args;
        // The absent row makes no call at all, so the reader meets an unset option and not an
        // empty or zero one.
        if (row.option) args.ForceSetArg("-stopatheight", *row.option);
        node::ReadNotificationArgs(args, rig.notifications);
        EXPECT_EQ(rig.notifications.m_stop_at_height, row.stop_at) << what;

        std::vector<const CBlockIndex*> tips;
        boost::signals2::scoped_connection conn{uiInterface.NotifyBlockTip_connect(
            [&](SynchronizationState, const CBlockIndex* index) { tips.push_back(index); })};
        CBlockIndex index;
        index.nHeight = row.height;
        EXPECT_EQ(Interrupts(rig.notifications.blockTip(SynchronizationState::POST_INIT, index)), row.interrupts) << what;
        EXPECT_EQ(static_cast<bool>(rig.shutdown), row.interrupts) << what;
        // Holds for the interrupting rows too: the UI hears of the tip exactly once whether or not
        // the node stops there.
        EXPECT_EQ(tips, std::vector<const CBlockIndex*>{&index}) << what;
    }
}

TEST(KernelNotificationsTest, StopHeightWithAFailingShutdownSignalStillInterrupts)
{
    // Default-built pipe ends give the signal nothing to write to, so raising it fails.
    util::SignalInterrupt broken{TokenPipeEnd{}, TokenPipeEnd{}};
    std::atomic<int> exit_status{0};
    node::Warnings warnings;
    node::KernelNotifications notifications{broken, exit_status, warnings};
    notifications.m_stop_at_height = 1;
    LogCapture log;
    CBlockIndex index;
    index.nHeight = 1;
    // The answer depends on the height alone. If it depended on the signal being sent, a failed
    // send would let the caller carry on past the stop height.
    EXPECT_TRUE(Interrupts(notifications.blockTip(SynchronizationState::POST_INIT, index)));
    EXPECT_EQ(log.Matching("Failed to send shutdown signal after reaching stop height").size(), 1u);
}

TEST(KernelNotificationsTest, HeaderTipAndProgressReachTheUi)
{
    NotificationsRig rig;
    // Both handlers append to one list, so the final comparison also proves the order and that
    // each call raised only its own signal.
    std::vector<std::string> seen;
    boost::signals2::scoped_connection header{uiInterface.NotifyHeaderTip_connect(
        [&](SynchronizationState s, int64_t height, int64_t time, bool presync) {
            seen.push_back(strprintf("header %d %d %d %d", static_cast<int>(s), height, time, presync));
        })};
    boost::signals2::scoped_connection progress{uiInterface.ShowProgress_connect(
        [&](const std::string& title, int percent, bool resume) { seen.push_back(strprintf("%s %d %d", title, percent, resume)); })};
    rig.notifications.headerTip(SynchronizationState::INIT_DOWNLOAD, 7, 1234, true);
    // The two texts differ to show which one is passed on: the UI gets the translated title, not
    // the original.
    rig.notifications.progress(bilingual_str{"Verifying", "Prüfen"}, 40, false);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        strprintf("header %d 7 1234 1", static_cast<int>(SynchronizationState::INIT_DOWNLOAD)),
                        "Prüfen 40 0"}));
}

TEST(WarningsTest, RegistryKeepsFirstMessageAndOrdersKernelKindsFirst)
{
    node::Warnings warnings;
    int changes = 0;
    std::vector<size_t> seen_sizes;
    // A handler may read the registry: the signal comes after the lock is released.
    boost::signals2::scoped_connection conn{uiInterface.NotifyAlertChanged_connect([&] {
        ++changes;
        seen_sizes.push_back(warnings.GetMessages().size());
    })};

    // The flag picks the form: true gives a single string, false an array. With nothing recorded
    // these are an empty string and an empty array, not null.
    EXPECT_EQ(node::GetWarningsForRpc(warnings, true).write(), "\"\"");
    EXPECT_EQ(node::GetWarningsForRpc(warnings, false).write(), "[]");

    EXPECT_TRUE(warnings.Set(node::Warning::CLOCK_SKEW, Untranslated("clock")));
    EXPECT_TRUE(warnings.Set(node::Warning::FATAL_ERROR_SEEN, Untranslated("fatal")));
    EXPECT_TRUE(warnings.Set(kernel::Warning::INVALID_CHAIN_MORE_WORK, Untranslated("fork")));
    EXPECT_TRUE(warnings.Set(kernel::Warning::UNKNOWN_RULES_ACTIVE, bilingual_str{"rules", "Regeln"}));
    // A kind that is already recorded keeps its first text, and the refused call raises no signal:
    // five calls, four changes.
    EXPECT_FALSE(warnings.Set(node::Warning::CLOCK_SKEW, Untranslated("later clock")));
    EXPECT_EQ(changes, 4);
    // Each message is stored before its signal goes out. Signalling first would have given 0, 1,
    // 2, 3.
    EXPECT_EQ(seen_sizes, (std::vector<size_t>{1, 2, 3, 4}));

    std::vector<std::string> texts;
    for (const auto& m : warnings.GetMessages()) texts.push_back(m.original);
    // The order follows the kind and not the time of the call: the messages were set as clock,
    // fatal, fork, rules.
    EXPECT_EQ(texts, (std::vector<std::string>{"rules", "fork", "clock", "fatal"}));
    EXPECT_EQ(node::GetWarningsForRpc(warnings, false).write(), R"(["rules","fork","clock","fatal"])");
    // The single-string form takes the last message in that order, so once the fatal one is
    // removed below, it falls back to the clock message.
    EXPECT_EQ(node::GetWarningsForRpc(warnings, true).write(), "\"fatal\"");

    EXPECT_TRUE(warnings.Unset(node::Warning::FATAL_ERROR_SEEN));
    EXPECT_FALSE(warnings.Unset(node::Warning::FATAL_ERROR_SEEN));
    // Removing a kind that is not recorded returns false and raises no signal, so three calls here
    // add only one change, from 4 to 5.
    EXPECT_FALSE(warnings.Unset(node::Warning::TEST_BUILD));
    EXPECT_EQ(changes, 5);
    EXPECT_EQ(node::GetWarningsForRpc(warnings, true).write(), "\"clock\"");
}

TEST(AbortNodeTest, FatalErrorsReportRecordAndRequestShutdown)
{
    const std::string shown_text = "A fatal internal error occurred, see debug.log for details: disk gone";
    struct Row {
        const char* what;
        bool with_shutdown;
        bool with_warnings;
    };
    // The shutdown signal and the registry are optional pointers, and each row leaves out a
    // different set. The message box and the exit status must not depend on either.
    for (const Row& row : {Row{"all given", true, true}, Row{"nothing given", false, false},
                           Row{"no shutdown", false, true}, Row{"no warnings", true, false}}) {
        util::SignalInterrupt shutdown;
        std::atomic<int> exit_status{0};
        node::Warnings warnings;
        MessageBoxRecorder box;
        node::AbortNode(row.with_shutdown ? &shutdown : nullptr, exit_status, Untranslated("disk gone"),
                        row.with_warnings ? &warnings : nullptr);
        // Stops the test on a mismatch, because the next lines index the first entry.
        ASSERT_EQ(box.shown.size(), 1u) << row.what;
        EXPECT_EQ(box.shown[0].first, shown_text) << row.what;
        EXPECT_EQ(box.shown[0].second, CClientUIInterface::MSG_ERROR) << row.what;
        EXPECT_EQ(exit_status.load(), 1) << row.what;
        EXPECT_EQ(static_cast<bool>(shutdown), row.with_shutdown) << row.what;
        EXPECT_EQ(warnings.GetMessages().size(), row.with_warnings ? 1u : 0u) << row.what;
    }

    util::SignalInterrupt broken{TokenPipeEnd{}, TokenPipeEnd{}};
    std::atomic<int> exit_status{0};
    LogCapture log;
    // A shutdown signal that cannot be sent is only logged; the exit status is still set to 1.
    node::AbortNode(&broken, exit_status, Untranslated("x"), nullptr);
    EXPECT_EQ(exit_status.load(), 1);
    EXPECT_EQ(log.Matching("Failed to send shutdown signal").size(), 1u);
}

TEST(AbortNodeTest, FlushAndFatalErrorsOfTheKernel)
{
    struct Row {
        const char* what;
        bool flush;
        bool shutdown_on_fatal;
        bool expect_shutdown;
    };
    // The fatal-error switch governs fatalError alone: a flush error requests shutdown even with
    // it off. Only the last row leaves the node running.
    for (const Row& row : {Row{"flush", true, true, true}, Row{"flush, fatal shutdown off", true, false, true},
                           Row{"fatal", false, true, true}, Row{"fatal, shutdown off", false, false, false}}) {
        NotificationsRig rig;
        rig.notifications.m_shutdown_on_fatal_error = row.shutdown_on_fatal;
        MessageBoxRecorder box;
        if (row.flush) {
            rig.notifications.flushError(Untranslated("first"));
            rig.notifications.flushError(Untranslated("second"));
        } else {
            rig.notifications.fatalError(Untranslated("first"));
            rig.notifications.fatalError(Untranslated("second"));
        }
        // Both errors are shown to the user, although the registry below keeps just one.
        EXPECT_EQ(box.shown.size(), 2u) << row.what;
        EXPECT_EQ(rig.exit_status.load(), 1) << row.what;
        EXPECT_EQ(static_cast<bool>(rig.shutdown), row.expect_shutdown) << row.what;
        // The first fatal message stays recorded.
        const auto messages = rig.warnings.GetMessages();
        ASSERT_EQ(messages.size(), 1u) << row.what;
        EXPECT_EQ(messages[0].original, "first") << row.what;
    }
}

TEST(KernelNotificationsAlert, CommandRunsThroughTheShellWithTheSafeText)
{
    // The command writes into a pipe that this test reads: opening it waits for the writer,
    // so no sleeping is needed, and a command that should not run leaves nothing to read.
    const test_util::TempDir dir;
    const std::string fifo = (dir.path() / "alert").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Reads until the writing end is closed, so it returns the command's whole output. It would
    // block for good if no command ever opened the pipe, so call it only after a warning that must
    // run one.
    const auto read_alert = [&] {
        std::ifstream in{fifo};
        return std::string{std::istreambuf_iterator<char>{in}, {}};
    };
    // The placeholder stands twice to show that every occurrence is replaced. The path is escaped
    // because the shell parses this line.
    gArgs.ForceSetArg("-alertnotify", "echo %s %s > " + ShellEscape(fifo));

    NotificationsRig rig;
    rig.notifications.warningSet(kernel::Warning::UNKNOWN_RULES_ACTIVE,
                                 Untranslated("Rule's $HOME `id` \"x\" ok: a-b_c/d,e;f?g@h (9)."));
    // The quote marks, the dollar sign and the backticks are dropped, so nothing is expanded:
    // $HOME arrives as HOME. The semicolon, ampersand-free punctuation and parentheses survive as
    // plain text, which an unquoted argument would not allow.
    EXPECT_EQ(read_alert(), "Rules HOME id x ok: a-b_c/d,e;f?g@h (9). Rules HOME id x ok: a-b_c/d,e;f?g@h (9).\n");

    // Already recorded: no command. Cleared and raised again: the command runs once more.
    rig.notifications.warningSet(kernel::Warning::UNKNOWN_RULES_ACTIVE, Untranslated("second"));
    rig.notifications.warningUnset(kernel::Warning::UNKNOWN_RULES_ACTIVE);
    EXPECT_TRUE(rig.warnings.GetMessages().empty());
    rig.notifications.warningSet(kernel::Warning::UNKNOWN_RULES_ACTIVE, Untranslated("third"));
    // Had "second" started a command, it would have been waiting to open the pipe and its text
    // could turn up in this read.
    EXPECT_EQ(read_alert(), "third third\n");

    // gArgs outlives this test while the pipe's directory does not: a later warning would
    // otherwise run a command aimed at a path that is gone.
    gArgs.ForceSetArg("-alertnotify", "");
}

TEST(KernelNotificationsTest, DatabaseCompactionOption)
{
    // An option given with an empty value counts as switched on, unlike an absent one.
    for (const auto& [option, expected] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"1", true}, {"0", false}, {"", true}}) {
        ArgsManager args;
        if (option) args.ForceSetArg("-forcecompactdb", *option);
        DBOptions options;
        node::ReadDatabaseArgs(args, options);
        EXPECT_EQ(options.compact_on_open, expected) << option.value_or("(absent)");
    }
}

TEST(KernelContextTest, SetUpRunsOnce)
{
    // In a fresh process, so that no earlier construction has used up the set-up.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child's exit code is the number of matching log lines. Set-up on each construction would
    // give 2, none at all 0. The first context is destroyed before the second is built, so the
    // set-up is shown to run once per process, not once per living object.
    EXPECT_EXIT(
        {
            LogCapture log;
            { const kernel::Context first; }
            const kernel::Context second;
            std::exit(static_cast<int>(log.Matching("SHA256 implementation").size()));
        },
        testing::ExitedWithCode(1), "");
}
