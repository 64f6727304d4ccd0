/*
 * Checks how start-up options reach the process-wide logger: output targets and line prefixes,
 * categories, levels, help text and the first lines written at start. The table-driven tests parse
 * each row into a fresh LogArgs, pass its store to one init function and read the outcome back
 * through LogInstance(). The fixture brackets those tests with a save and a restore of the
 * logger's settings. The start tests work in child processes instead, where Start collects lines
 * and reports, Find locates them, and the exit code carries the verdict to the parent.
 */
#include <chainparamsbase.h>
#include <common/args.h>
#include <init/common.h>
#include <logging.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using test_util::TempDir;

namespace {
/** A store with the logging options and the few start-up options they read. */
struct LogArgs {
    ArgsManager args;
    LogArgs()
    {
        init::AddLoggingArgs(args);
        // The cases also pass these three, which are not logging options, so they are registered
        // by hand for the parser to know them.
        for (const char* name : {"-daemon", "-datadir", "-conf"}) {
            args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
        }
    }
    bool Parse(const std::vector<std::string>& tokens, std::string& error)
    {
        // The first slot stands for the program name, as in main's argv, so the real tokens start
        // at index 1. The pointers borrow from tokens, which must stay unchanged until the parse
        // returns.
        std::vector<const char*> argv{"vorlentd"};
        for (const std::string& t : tokens) argv.push_back(t.c_str());
        return args.ParseParameters(static_cast<int>(argv.size()), argv.data(), error);
    }
};

std::string Joined(const std::vector<std::string>& v)
{
    std::string out;
    // The separator goes before each element but the first: {"-debug", "-debugexclude=net"} gives
    // "-debug -debugexclude=net", and an empty list gives an empty string.
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
    return out;
}

/** Put the process-wide logger back to no categories and the default level. */
void ResetLogger()
{
    LogInstance().DisableCategory("all");
    LogInstance().SetLogLevel("debug");
}

/** These tests write the process-wide logger's settings; the other tests of the binary
 *  read lines through it afterwards, so each test leaves the settings as it found them. */
class LoggingOptions : public ::testing::Test
{
protected:
    // Declared first because the initializers below read through it, and members are initialized
    // in declaration order. GoogleTest builds a new fixture for each test, so the values are
    // captured before the test body runs.
    VLLog::Logger& m_logger{LogInstance()};
    const bool m_console{m_logger.m_console_output}, m_file{m_logger.m_file_output}, m_timestamps{m_logger.m_timestamps},
        m_micros{m_logger.m_timestamp_micros}, m_threads{m_logger.m_thread_names}, m_sources{m_logger.m_source_locations},
        m_level_always{m_logger.m_level_always}, m_ips{fLogIPs};
    const fs::path m_path{m_logger.m_file_path};
    // A copy of the list with each category's active flag at that moment; TearDown uses it to tell
    // which ones to switch on again.
    const std::vector<LogCategory> m_categories{m_logger.LogCategoriesList()};
    const VLLog::Level m_level{m_logger.LogLevel()};

    // Runs even when an ASSERT ends the test body early, so a failing row does not leak its
    // settings into later tests.
    void TearDown() override
    {
        m_logger.m_console_output = m_console;
        m_logger.m_file_output = m_file;
        m_logger.m_timestamps = m_timestamps;
        m_logger.m_timestamp_micros = m_micros;
        m_logger.m_thread_names = m_threads;
        m_logger.m_source_locations = m_sources;
        m_logger.m_level_always = m_level_always;
        m_logger.m_file_path = m_path;
        fLogIPs = m_ips;
        // Everything goes off before the saved ones come back on. Enabling alone would leave on a
        // category that the test switched on but that was off before, such as tor.
        m_logger.DisableCategory("all");
        for (const LogCategory& category : m_categories) {
            if (category.active) m_logger.EnableCategory(category.name);
        }
        // The one category level these tests set goes back to following the global one.
        m_logger.SetCategoryLogLevel("net", VLLog::Logger::LogLevelToStr(m_level));
        // The level was saved as an enum value while the setter takes text, hence the conversion.
        m_logger.SetLogLevel(VLLog::Logger::LogLevelToStr(m_level));
    }
};

TEST_F(LoggingOptions, CopiedIntoTheLogger)
{
    TempDir dir;
    // The selected chain decides the subdirectory below the data directory, which is why the
    // expected paths start at testnet3.
    SelectBaseParams(ChainType::TESTNET);
    const std::string datadir = "-datadir=" + fs::PathToString(dir.path());
    const fs::path net = dir.path() / "testnet3";
    struct Case {
        // Rows fill these fields by position, and seven bools in a row convert silently into one
        // another. A new or moved field needs the same change in every row.
        std::vector<std::string> cli;
        bool file;
        fs::path path;
        bool console, timestamps, micros, threads, sources, level_always, ips;
    };
    // A relative log name is joined to the network directory, while /tmp/x.log is kept as given.
    // With -nodebuglogfile the path is the bare network directory and file output is off. Console
    // output defaults to on, -daemon turns that default off, and an explicit -printtoconsole wins
    // over -daemon.
    const std::vector<Case> cases{
        {{}, true, net / "debug.log", true, true, false, false, false, false, false},
        {{"-nodebuglogfile"}, false, net, true, true, false, false, false, false, false},
        {{"-debuglogfile=other.log"}, true, net / "other.log", true, true, false, false, false, false, false},
        {{"-debuglogfile=/tmp/x.log"}, true, "/tmp/x.log", true, true, false, false, false, false, false},
        {{"-daemon"}, true, net / "debug.log", false, true, false, false, false, false, false},
        {{"-daemon", "-printtoconsole"}, true, net / "debug.log", true, true, false, false, false, false, false},
        {{"-printtoconsole=0"}, true, net / "debug.log", false, true, false, false, false, false, false},
        {{"-logtimestamps=0", "-logtimemicros", "-logthreadnames", "-logsourcelocations", "-loglevelalways",
          "-logips"},
         true, net / "debug.log", true, false, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.cli));
        LogArgs a;
        std::vector<std::string> cli = c.cli;
        // Only the copy gets the data directory, so the trace shows just the tokens that set the
        // row apart.
        cli.insert(cli.begin(), datadir);
        std::string error;
        ASSERT_TRUE(a.Parse(cli, error)) << error;
        // The logger is not reset between rows, so each call must overwrite what the row before
        // left. After the plain -daemon row console output is false, and the next row, with
        // -printtoconsole added, needs it true again.
        init::SetLoggingOptions(a.args);
        const VLLog::Logger& logger = LogInstance();
        EXPECT_EQ(logger.m_file_output, c.file);
        EXPECT_EQ(logger.m_file_path, c.path);
        EXPECT_EQ(logger.m_console_output, c.console);
        EXPECT_EQ(logger.m_timestamps, c.timestamps);
        EXPECT_EQ(logger.m_timestamp_micros, c.micros);
        EXPECT_EQ(logger.m_thread_names, c.threads);
        EXPECT_EQ(logger.m_source_locations, c.sources);
        EXPECT_EQ(logger.m_level_always, c.level_always);
        EXPECT_EQ(fLogIPs, c.ips);
    }
}

TEST_F(LoggingOptions, Categories)
{
    const std::string bad = "Unsupported logging category %s=%s.";
    struct Case {
        std::vector<std::string> cli;
        std::string error;
        // Categories that must be enabled and disabled after the call; those in neither list are
        // not checked.
        std::vector<VLLog::LogFlags> on, off;
    };
    // A 0 or none among the -debug values cancels them all, wherever it stands: "-debug=0
    // -debug=bogus" gives no error because bogus is not looked at. Exclusions are still checked
    // then, so foo fails. Without a 0, values apply in order up to the first unknown one: in the
    // last row tor is already on, bogus stops the run, and net stays off.
    const std::vector<Case> cases{
        {{}, "", {}, {VLLog::NET}},
        {{"-debug=net"}, "", {VLLog::NET}, {VLLog::TOR}},
        {{"-debug=net", "-debug=0"}, "", {}, {VLLog::NET}},
        {{"-debug=net", "-debug=none"}, "", {}, {VLLog::NET}},
        {{"-debug=0", "-debug=bogus"}, "", {}, {VLLog::NET}},
        {{"-debug=0", "-debugexclude=foo"}, "Unsupported logging category -debugexclude=foo.", {}, {VLLog::NET}},
        {{"-debug"}, "", {VLLog::NET, VLLog::TOR, VLLog::LEVELDB}, {}},
        {{"-debug", "-debugexclude=net"}, "", {VLLog::TOR, VLLog::LEVELDB}, {VLLog::NET}},
        {{"-debug=net", "-nodebug"}, "", {}, {VLLog::NET}},
        {{"-debug=tor", "-debug=bogus", "-debug=net"}, "Unsupported logging category -debug=bogus.", {VLLog::TOR},
         {VLLog::NET}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.cli));
        // Without this, net switched on by "-debug=net" could still be on in the next row, which
        // expects it off.
        ResetLogger();
        LogArgs a;
        std::string error;
        ASSERT_TRUE(a.Parse(c.cli, error)) << error;
        const util::Result<void> result = init::SetLoggingCategories(a.args);
        // Rows that should succeed hold an empty error text.
        EXPECT_EQ(ResultErrorString(result).original, c.error);
        for (VLLog::LogFlags f : c.on) EXPECT_TRUE(LogInstance().WillLogCategory(f)) << f;
        for (VLLog::LogFlags f : c.off) EXPECT_FALSE(LogInstance().WillLogCategory(f)) << f;
    }
    ResetLogger();
}

TEST_F(LoggingOptions, Levels)
{
    // Both lists come from the logger itself, so the expected messages follow its set of levels
    // and categories without a second copy here.
    const std::string levels = LogInstance().LogLevelsString();
    const std::string categories = LogInstance().LogCategoriesString();
    const auto global_err = [&](const std::string& v) {
        return "Unsupported global logging level -loglevel=" + v + ". Valid values: " + levels + ".";
    };
    const auto category_err = [&](const std::string& v) {
        return "Unsupported category-specific logging level -loglevel=" + v +
               ". Expected -loglevel=<category>:<loglevel>. Valid categories: " + categories +
               ". Valid loglevels: " + levels + ".";
    };
    struct Case {
        std::vector<std::string> cli;
        std::string error;
        VLLog::Level global;
    };
    // The place of the colon picks the message: "ab:trace", with two characters before it, is
    // refused as a global level, while "net:bogus" is refused as a category pair. Values apply in
    // order, so "info" stays in force as the global level after "bogus" fails. The net:trace row
    // must stay last, since the checks after the loop rely on the level it sets.
    const std::vector<Case> cases{
        {{}, "", VLLog::Level::Debug},
        {{"-loglevel=trace"}, "", VLLog::Level::Trace},
        {{"-loglevel=ab:trace"}, global_err("ab:trace"), VLLog::Level::Debug},
        {{"-loglevel=net:trace:x"}, category_err("net:trace:x"), VLLog::Level::Debug},
        {{"-loglevel=net:bogus"}, category_err("net:bogus"), VLLog::Level::Debug},
        {{"-loglevel=bogus:trace"}, category_err("bogus:trace"), VLLog::Level::Debug},
        {{"-loglevel=info", "-loglevel=bogus"}, global_err("bogus"), VLLog::Level::Info},
        {{"-loglevel=net:trace"}, "", VLLog::Level::Debug},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.cli));
        ResetLogger();
        LogArgs a;
        std::string error;
        ASSERT_TRUE(a.Parse(c.cli, error)) << error;
        const util::Result<void> result = init::SetLoggingLevel(a.args);
        EXPECT_EQ(ResultErrorString(result).original, c.error);
        // A category-specific value must leave the global level alone, so the net:trace row still
        // expects Debug.
        EXPECT_EQ(LogInstance().LogLevel(), c.global);
    }
    // The last case set a level for net alone.
    LogInstance().EnableCategory("net");
    // With tor enabled too, its refusal of trace below comes from the global Debug level and not
    // from the category being off.
    LogInstance().EnableCategory("tor");
    EXPECT_TRUE(LogInstance().WillLogCategoryLevel(VLLog::NET, VLLog::Level::Trace));
    EXPECT_FALSE(LogInstance().WillLogCategoryLevel(VLLog::TOR, VLLog::Level::Trace));
    ResetLogger();

    // The option parser refuses the negated and the bare form first.
    LogArgs a;
    std::string error;
    EXPECT_FALSE(a.Parse({"-nologlevel"}, error));
    EXPECT_EQ(error, "Negating of -loglevel is meaningless and therefore forbidden");
    EXPECT_FALSE(a.Parse({"-loglevel"}, error));
    EXPECT_EQ(error, "Can not set -loglevel with no value. Please specify value with -loglevel=value.");
}

TEST_F(LoggingOptions, VersionLineAndHelpDefaults)
{
    LogArgs a;
    const std::string help = a.args.GetHelpMessage();
    EXPECT_NE(help.find("  -logtimestamps\n       Prepend debug output with timestamp (default: 1)\n\n"),
              std::string::npos);
    EXPECT_NE(help.find("  -logips\n       Include IP addresses in debug output (default: 0)\n\n"), std::string::npos);
    EXPECT_EQ(help.find("-loglevel="), std::string::npos); // debug help only
    // Flags are stored under the bare name: the text from the equals sign on is only a hint for
    // the help output, so looking up the full string finds nothing.
    EXPECT_EQ(a.args.GetArgFlags("-loglevel=<level>|<category>:<level>"), std::nullopt);
    EXPECT_EQ(a.args.GetArgFlags("-loglevel"), ArgsManager::NO_NEGATION | ArgsManager::VALUE_REQUIRED |
                                                    ArgsManager::DEBUG_HELP_ONLY);
}

/** Lines the started logger writes, and what start-up reported. */
struct StartRun {
    std::vector<std::string> lines;
    std::vector<std::string> errors, warnings;
    bool ok;
};

/** Start the process-wide logger (possible once per process). */
StartRun Start(const ArgsManager& args)
{
    StartRun run;
    // Registered before StartLogging so that the earliest lines are caught. The first case below
    // logs the version before calling Start and still expects it in lines.
    auto handle = LogInstance().PushBackCallback([&](const std::string& line) { run.lines.push_back(line); });
    // Only the untranslated text is kept, so comparisons do not depend on the language in use.
    const init::InitReports reports{[&](const bilingual_str& m) { run.errors.push_back(m.original); },
                                    [&](const bilingual_str& m) { run.warnings.push_back(m.original); }};
    run.ok = init::StartLogging(args, reports);
    return run;
}

// Returns the index of the first line holding text, or lines.size() when there is none. A missing
// line thus ranks after every found one, which lets callers test order and presence together.
size_t Find(const StartRun& run, const std::string& text)
{
    for (size_t i = 0; i < run.lines.size(); ++i) {
        if (run.lines[i].find(text) != std::string::npos) return i;
    }
    return run.lines.size();
}

// Starting the logger is once per process, so each case runs in a child.
TEST(LoggingStartDeathTest, FirstLines)
{
    TempDir dir;
    const std::string datadir = "-datadir=" + fs::PathToString(dir.path());
    const std::string net = fs::PathToString(dir.path() / "regtest");
    fs::create_directories(dir.path() / "regtest");

    // Child exit codes: 1 for a failed parse, 2 for a failed configuration read, 3 for a failed
    // check. The strict chain of indexes ending below lines.size() proves that all six lines exist
    // and are in order. Comparing the release text's index with version proves that both are on
    // the same line. With the default fork style the children share dir, so this case, which
    // expects no debug.log, must precede the next, which creates one.
    EXPECT_EXIT(
        {
            SelectBaseParams(ChainType::REGTEST);
            // A different data directory in the global store: the line must come from the given store.
            fs::create_directories(dir.path() / "decoy" / "regtest");
            gArgs.ForceSetArg("-datadir", fs::PathToString(dir.path() / "decoy"));
            LogArgs a;
            std::string error;
            if (!a.Parse({datadir, "-logtimestamps=0", "-printtoconsole=0", "-nodebuglogfile"}, error)) std::exit(1);
            if (!a.args.ReadConfigFiles(error)) std::exit(2);
            init::SetLoggingOptions(a.args);
            init::LogPackageVersion();
            const StartRun run = Start(a.args);
            const size_t version = Find(run, "Vorlent-Kiv Zuve (VKIV) version ");
            const size_t startup = Find(run, "Startup time: ");
            const size_t def = Find(run, "Default data directory ");
            const size_t using_dir = Find(run, "Using data directory " + net + "\n");
            const size_t conf = Find(run, "Config file: " + fs::PathToString(dir.path() / "vorlentkiv.conf") +
                                              " (not found, skipping)\n");
            const size_t arg = Find(run, "Command-line arg: logtimestamps=\"0\"");
            const bool ordered = version < startup && startup < def && def < using_dir && using_dir < conf &&
                                 conf < arg && arg < run.lines.size();
            const bool release = Find(run, " (release build)\n") == version;
            std::exit(run.ok && ordered && release && run.warnings.empty() && run.errors.empty() &&
                              !fs::exists(dir.path() / "regtest" / "debug.log")
                          ? 0
                          : 3);
        },
        ::testing::ExitedWithCode(0), "");

    // A missing configuration file named by -conf is only a warning: the start succeeds and
    // debug.log is created. Timestamps stay on here, so the separate "Startup time" line, present
    // above under -logtimestamps=0, must be absent; Find signals that by returning lines.size().
    EXPECT_EXIT(
        {
            SelectBaseParams(ChainType::REGTEST);
            LogArgs a;
            std::string error;
            const std::string conf = fs::PathToString(dir.path() / "missing.conf");
            if (!a.Parse({datadir, "-printtoconsole=0", "-conf=" + conf}, error)) std::exit(1);
            a.args.ForceSetArg("-conf", conf);
            // The file is absent: the configuration path is still fixed by the read's first step.
            (void)a.args.ReadConfigFiles(error);
            init::SetLoggingOptions(a.args);
            const StartRun run = Start(a.args);
            const bool warned = run.warnings == std::vector<std::string>{"The specified config file " + conf +
                                                                         " does not exist"};
            std::exit(run.ok && warned && Find(run, "Startup time: ") == run.lines.size() &&
                              fs::exists(dir.path() / "regtest" / "debug.log")
                          ? 0
                          : 3);
        },
        ::testing::ExitedWithCode(0), "");

    // The parent directories no/such are never created, so the log file cannot be opened. Start
    // must then return ok as false with exactly one error naming the full path.
    EXPECT_EXIT(
        {
            SelectBaseParams(ChainType::REGTEST);
            LogArgs a;
            std::string error;
            const std::string log = fs::PathToString(dir.path() / "no" / "such" / "debug.log");
            if (!a.Parse({datadir, "-printtoconsole=0", "-debuglogfile=" + log}, error)) std::exit(1);
            if (!a.args.ReadConfigFiles(error)) std::exit(2);
            init::SetLoggingOptions(a.args);
            const StartRun run = Start(a.args);
            std::exit(!run.ok && run.errors == std::vector<std::string>{"Could not open debug log file " + log} ? 0
                                                                                                                : 3);
        },
        ::testing::ExitedWithCode(0), "");
}
} // namespace
