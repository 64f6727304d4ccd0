/*
 * Checks what parsed options turn into: data and block directories, help text, the choice of
 * chain, and log lines. A test registers the options it needs, feeds in a command line or config
 * text, and compares the result with a table or a fixed text. Directory results also depend on two
 * things shared by the whole process, the HOME variable and the selected base chain, so these are
 * set before a path that depends on them is asked for. Tests that create files or directories do
 * so below a temporary directory.
 */
#include <chainparamsbase.h>
#include <common/args.h>
#include <test/common/args_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using test_common::Joined;
using test_common::ScopedEnv;
using test_common::TestArgs;
using test_util::TempDir;
using test_util::WriteText;

namespace {
// An unset HOME and an empty one both count as the root directory, and a trailing slash must not
// lead to a double one.
TEST(DataDir, DefaultFromHome)
{
    struct Case {
        std::optional<std::string> home;
        DataDirPlatform platform;
        std::string expected;
    };
    const std::vector<Case> cases{
        {std::nullopt, DataDirPlatform::MACOS, "/Library/Application Support/Vorlent-Kiv"},
        {"", DataDirPlatform::MACOS, "/Library/Application Support/Vorlent-Kiv"},
        {"/home/u", DataDirPlatform::MACOS, "/home/u/Library/Application Support/Vorlent-Kiv"},
        {"/home/u/", DataDirPlatform::MACOS, "/home/u/Library/Application Support/Vorlent-Kiv"},
        {std::nullopt, DataDirPlatform::UNIX, "/.vorlentkiv"},
        {"", DataDirPlatform::UNIX, "/.vorlentkiv"},
        {"/home/u", DataDirPlatform::UNIX, "/home/u/.vorlentkiv"},
        {"/home/u/", DataDirPlatform::UNIX, "/home/u/.vorlentkiv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home.value_or("<unset>"));
        EXPECT_EQ(fs::PathToString(DefaultDataDirUnder(c.home ? c.home->c_str() : nullptr, c.platform)), c.expected);
        // GetDefaultDataDir reads HOME itself and is held to the Unix form, so just those rows are
        // run through it.
        if (c.platform == DataDirPlatform::UNIX) {
            ScopedEnv env("HOME", c.home);
            EXPECT_EQ(fs::PathToString(GetDefaultDataDir()), c.expected);
        }
    }
}

TEST(DataDir, MacPlaceOnLinuxIsNeitherUsedNorMoved)
{
    TempDir tmp;
    const fs::path home = tmp.path() / "home";
    const fs::path mac = home / "Library/Application Support/Vorlent-Kiv";
    // A filled directory at the macOS place is the bait: the default must still be .vorlentkiv,
    // and the old content must be where it was afterwards.
    fs::create_directories(mac / "regtest");
    WriteText(mac / "vorlentkiv.conf", "regtest=1\n");
    const ScopedEnv env("HOME", fs::PathToString(home));
    SelectBaseParams(ChainType::REGTEST);
    TestArgs args({{"-datadir", ArgsManager::ANY_VALUE}});
    std::string error;
    ASSERT_TRUE(args.Parse({}, error));
    EXPECT_EQ(args.GetDataDir(false), home / ".vorlentkiv");
    EXPECT_EQ(args.GetDataDir(true), home / ".vorlentkiv" / "regtest");
    EXPECT_TRUE(fs::is_directory(mac / "regtest"));
    EXPECT_TRUE(fs::exists(mac / "vorlentkiv.conf"));
}

TestArgs PathArgs()
{
    return TestArgs({{"-datadir", ArgsManager::ANY_VALUE}, {"-blocksdir", ArgsManager::ANY_VALUE}});
}

TEST(DataDir, DataAndBlocksDirectories)
{
    TempDir tmp;
    const fs::path B = tmp.path() / "b";
    const fs::path D = tmp.path() / "d";
    fs::create_directories(B);
    fs::create_directories(D);
    WriteText(tmp.path() / "file", "x");
    const std::string b = fs::PathToString(B), d = fs::PathToString(D);
    const ScopedEnv home("HOME", fs::PathToString(tmp.path() / "home"));
    const fs::path def = tmp.path() / "home" / ".vorlentkiv";

    // base is the result without the chain's subdirectory and net the one with it. An empty path
    // stands for a failed lookup, except in the -nodatadir row, where blocks is left empty because
    // it is not compared.
    struct Case {
        ChainType chain;
        std::vector<std::string> cli;
        fs::path base, net, blocks;
        bool datadir_ok;
    };
    // Covers a trailing slash and a /../ part, which must disappear from the result, and
    // -nodatadir, which cancels the -datadir before it and brings back the default. A missing
    // directory or a plain file as -datadir gives empty paths, whereas a plain file as -blocksdir
    // spoils just the blocks path.
    const std::vector<Case> cases{
        {ChainType::MAIN, {"-datadir=" + b}, B, B, B / "blocks", true},
        {ChainType::REGTEST, {"-datadir=" + b}, B, B / "regtest", B / "regtest" / "blocks", true},
        {ChainType::TESTNET, {"-datadir=" + b + "/"}, B, B / "testnet3", B / "testnet3" / "blocks", true},
        {ChainType::REGTEST, {"-datadir=" + b, "-blocksdir=" + d}, B, B / "regtest", D / "regtest" / "blocks", true},
        {ChainType::SIGNET, {"-datadir=" + b + "/../b"}, B, B / "signet", B / "signet" / "blocks", true},
        {ChainType::TESTNET4, {"-datadir=" + b, "-nodatadir"}, def, def / "testnet4", {}, true},
        {ChainType::REGTEST, {"-datadir=" + b, "-blocksdir=" + fs::PathToString(tmp.path() / "file")}, B,
         B / "regtest", fs::path{}, true},
        {ChainType::REGTEST, {"-datadir=" + fs::PathToString(tmp.path() / "missing")}, {}, {}, {}, false},
        {ChainType::REGTEST, {"-datadir=" + fs::PathToString(tmp.path() / "file")}, {}, {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.cli) + " " + ChainTypeToString(c.chain));
        // Has to come before the lookups, since the subdirectory follows from the selected chain:
        // regtest adds "regtest", main adds nothing.
        SelectBaseParams(c.chain);
        TestArgs args = PathArgs();
        std::string error;
        ASSERT_TRUE(args.Parse(c.cli, error));
        EXPECT_EQ(CheckDataDirOption(args), c.datadir_ok);
        EXPECT_EQ(args.GetDataDir(false), c.base);
        EXPECT_EQ(args.GetDataDir(true), c.net);
        // Compares the blocks path when one is expected, or when base is b. The second half lets
        // the row with a file as -blocksdir through, where the empty result is itself the
        // expectation, and keeps out the rows with a bad -datadir or the default directory.
        if (!c.blocks.empty() || fs::PathToString(c.base) == b) {
            EXPECT_EQ(args.GetBlocksDirPath(), c.blocks);
            // GetBlocksDirPath also creates the directory, which nothing above has done.
            if (!c.blocks.empty()) EXPECT_TRUE(fs::is_directory(c.blocks));
        }
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "file" / "regtest"));
}

TEST(DataDir, CachesUntilCleared)
{
    TempDir tmp;
    SelectBaseParams(ChainType::REGTEST);
    TestArgs args = PathArgs();
    std::string error;
    ASSERT_TRUE(args.Parse({"-datadir=" + fs::PathToString(tmp.path())}, error));
    const fs::path blocks = args.GetBlocksDirPath();
    ASSERT_TRUE(fs::is_directory(blocks));
    // The directory made by the first call is removed to see which later call does the work again.
    // The cached answer comes back without touching the disk; after ClearPathCache the path is
    // worked out anew and the directory created once more.
    fs::remove_all(tmp.path() / "regtest");
    EXPECT_EQ(args.GetBlocksDirPath(), blocks);
    EXPECT_FALSE(fs::exists(blocks)); // not noticed while cached
    args.ClearPathCache();
    EXPECT_EQ(args.GetBlocksDirPath(), blocks);
    EXPECT_TRUE(fs::is_directory(blocks));

    // A relative -datadir is made absolute against the working directory of the first call.
    const fs::path cwd = fs::current_path();
    fs::current_path(tmp.path());
    TestArgs rel = PathArgs();
    // The name regtest exists below the temporary directory because the step above created it
    // again. Without it the lookup would give an empty path, as the missing directory does in
    // DataAndBlocksDirectories.
    ASSERT_TRUE(rel.Parse({"-datadir=regtest"}, error));
    EXPECT_EQ(rel.GetDataDir(false), tmp.path() / "regtest");
    // Goes back before the second lookup, so a path worked out afresh would now point elsewhere.
    // It also keeps the changed working directory from reaching later tests.
    fs::current_path(cwd);
    EXPECT_EQ(rel.GetDataDir(false), tmp.path() / "regtest");
    // The false argument leaves out the chain's subdirectory. A relative value is joined to the
    // data directory, and an absolute one is returned as it is.
    EXPECT_EQ(AbsPathForConfigVal(rel, "x.log", false), tmp.path() / "regtest" / "x.log");
    EXPECT_EQ(AbsPathForConfigVal(rel, "/y/x.log", false), fs::path("/y/x.log"));
}

TEST(Help, MessageLayout)
{
    const std::string long_word(100, 'x');
    // 60 + 1 + 20 = 81 characters, too long for one indented line, so the text must break at the
    // space. The 100-letter word above has no space to break at and must get a line to itself,
    // uncut.
    const std::string wrapped = std::string(60, 'a') + " " + std::string(20, 'b');
    ArgsManager args;
    SetupHelpOptions(args);
    const auto add = [&](const std::string& name, const std::string& help, OptionsCategory cat,
                         unsigned int extra = 0) { args.AddArg(name, help, ArgsManager::ANY_VALUE | extra, cat); };
    add("-empty", "", OptionsCategory::GENERAL_OPTIONS);
    add("-conn=<n>", "Connect.", OptionsCategory::CONNECTION_OPTIONS);
    // The help text has its own line break. The expected output shows that the line after it is
    // not indented.
    add("-wal", "Line one.\nLine two.", OptionsCategory::WALLET_OPTIONS);
    add("-wdbg", "Wallet debug.", OptionsCategory::WALLET_DEBUG_OPTIONS, ArgsManager::DEBUG_HELP_ONLY);
    add("-wplain", "Shown.", OptionsCategory::WALLET_DEBUG_OPTIONS);
    add("-zmq", "Z.", OptionsCategory::ZEROMQ_OPTIONS);
    add("-dbgonly", "Only in debug help.", OptionsCategory::DEBUG_OPTIONS, ArgsManager::DEBUG_HELP_ONLY);
    add("-long", "Start " + long_word + " end.", OptionsCategory::CHAIN_OPTIONS);
    add("-relay", wrapped, OptionsCategory::RELAY_OPTIONS);
    add("-blk", "B.", OptionsCategory::BLOCK_CREATION_OPTIONS);
    add("-rpc", "R.", OptionsCategory::RPC_OPTIONS);
    add("-ui", "U.", OptionsCategory::UI_OPTIONS);
    add("-cmd", "C.", OptionsCategory::COMMAND_LIST);
    add("-reg", "Reg.", OptionsCategory::REGISTER_COMMAND_LIST);
    add("-hidden", "Never listed.", OptionsCategory::HIDDEN_OPTIONS);

    // Builds the expected text for both modes. The wallet debugging heading is shown in debug mode
    // only, so without it -wplain follows the wallet options directly. The Debugging/Testing
    // heading stays in both modes, even though its one option here is left out of the normal help.
    const auto text = [&](bool debug) {
        return std::string("Options:\n\n") +
               "  -?\n       Print this help message and exit\n\n"
               "  -empty\n       \n\n"
               "Connection options:\n\n"
               "  -conn=<n>\n       Connect.\n\n"
               "Wallet options:\n\n"
               "  -wal\n       Line one.\nLine two.\n\n" +
               (debug ? "Wallet debugging/testing options:\n\n  -wdbg\n       Wallet debug.\n\n" : "") +
               "  -wplain\n       Shown.\n\n"
               "ZeroMQ notification options:\n\n"
               "  -zmq\n       Z.\n\n"
               "Debugging/Testing options:\n\n" +
               (debug ? "  -dbgonly\n       Only in debug help.\n\n" : "") +
               "Chain selection options:\n\n"
               "  -long\n       Start\n       " + long_word + "\n       end.\n\n"
               "Node relay options:\n\n"
               "  -relay\n       " + std::string(60, 'a') + "\n       " + std::string(20, 'b') + "\n\n"
               "Block creation options:\n\n  -blk\n       B.\n\n"
               "RPC server options:\n\n  -rpc\n       R.\n\n"
               "UI Options:\n\n  -ui\n       U.\n\n"
               "Commands:\n\n  -cmd\n       C.\n\n"
               "Register Commands:\n\n  -reg\n       Reg.\n\n";
    };
    EXPECT_EQ(args.GetHelpMessage(), text(false));
    // The same object is asked again, so the two texts differ by this setting alone.
    args.ForceSetArg("-help-debug", "1");
    EXPECT_EQ(args.GetHelpMessage(), text(true));

    // With nothing but hidden options there is no "Options:" heading either.
    ArgsManager hidden_only;
    hidden_only.AddHiddenArgs({"-a"});
    EXPECT_EQ(hidden_only.GetHelpMessage(), "");
    EXPECT_EQ(HelpMessageOpt("-o", ""), "  -o\n       \n\n");
    EXPECT_EQ(HelpMessageGroup("G:"), "G:\n\n");
}

TEST(Help, Requested)
{
    struct Case {
        std::vector<std::string> cli;
        bool requested;
    };
    // -help-debug=0 still asks for help: being given is what counts, not the value.
    const std::vector<Case> cases{
        {{}, false}, {{"-?"}, true}, {{"-h"}, true}, {{"-help"}, true}, {{"-help-debug=0"}, true}, {{"-x"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.cli));
        TestArgs args({{"-help-debug", ArgsManager::ANY_VALUE}, {"-x", ArgsManager::ANY_VALUE}});
        SetupHelpOptions(args);
        std::string error;
        ASSERT_TRUE(args.Parse(c.cli, error));
        EXPECT_EQ(HelpRequested(args), c.requested);
    }
}

TEST(ChainChoice, FromSwitchesAndChain)
{
    // The two results are kept apart because an unknown -chain text passes GetChainTypeString
    // unchanged and is refused only by GetChainType, as with "testnet". A conflict between
    // switches fails in both.
    struct Case {
        std::vector<std::string> cli;
        std::string conf;
        std::string type_string; // GetChainTypeString, or the error
        std::string type;        // GetChainType as a name, or the error
    };
    const std::string combo =
        "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.";
    // -nochain reads as the text "0" and still counts as a use of -chain, so it conflicts with
    // -regtest. An empty -testnet= turns the switch on. -notestnet on the command line does not
    // cancel testnet=1 from the config text, and with testnet=0 followed by testnet=1 the switch
    // ends up on.
    const std::vector<Case> cases{
        {{}, "", "main-kiv", "main-kiv"},
        {{"-chain=main"}, "", "main-kiv", "main-kiv"},
        {{"-chain=main-kiv"}, "", "main-kiv", "main-kiv"},
        {{"-chain=testnet"}, "", "testnet", "Unknown chain testnet."},
        {{"-chain=test"}, "", "test", "Unknown chain test."},
        {{"-testnet"}, "", "test-kiv", "test-kiv"},
        {{"-testnet4"}, "", "testnet4", "testnet4"},
        {{"-signet"}, "", "signet", "signet"},
        {{"-regtest"}, "", "regtest", "regtest"},
        {{"-nochain"}, "", "0", "Unknown chain 0."},
        {{"-nochain", "-regtest"}, "", combo, combo},
        {{"-regtest", "-chain=regtest"}, "", combo, combo},
        {{"-regtest", "-signet"}, "", combo, combo},
        {{"-notestnet"}, "testnet=1\n", "test-kiv", "test-kiv"},
        {{"-testnet=0"}, "", "main-kiv", "main-kiv"},
        {{"-testnet="}, "", "test-kiv", "test-kiv"},
        {{}, "testnet=0\ntestnet=1\n", "test-kiv", "test-kiv"},
        {{}, "[regtest]\nsignet=1\n[signet]\ntestnet=1\n", "main-kiv", "main-kiv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.cli) + " | " + c.conf);
        TestArgs args({}, /*chain_options=*/true);
        std::string error;
        ASSERT_TRUE(args.Parse(c.cli, error));
        ASSERT_TRUE(args.ReadConf(c.conf, error));
        // For ordinary options this would bring the [regtest] section into effect. The last row
        // has signet=1 there and must still give main-kiv.
        args.SelectConfigNetwork("regtest"); // sections never count for the choice
        // Turns a thrown error into its message, so that a result and a failure can be compared
        // with the same string field.
        const auto run = [](auto fn) {
            try {
                return fn();
            } catch (const std::runtime_error& e) {
                return std::string(e.what());
            }
        };
        EXPECT_EQ(run([&] { return args.GetChainTypeString(); }), c.type_string);
        EXPECT_EQ(run([&] { return ChainTypeToString(args.GetChainType()); }), c.type);
    }
}

TEST(LogArgs, LinesAndMasking)
{
    TestArgs args({{"-foo", ArgsManager::ANY_VALUE},
                   {"-rpcpassword", ArgsManager::ANY_VALUE | ArgsManager::MASK_IN_LOG},
                   {"-test", ArgsManager::ANY_VALUE}});
    std::string error;
    ASSERT_TRUE(args.Parse({"-foo=c", "-nofoo", "-rpcpassword=p1", "-test=addrman"}, error));
    // "unknown" is not a registered option; with true as the last argument the read succeeds all
    // the same.
    ASSERT_TRUE(args.ReadConf("foo=1\nrpcpassword=p2\nunknown=3\n[regtest]\nfoo=r\n", error, true));
    args.SetRw("rpcpassword", "p3");
    args.SetRw("foo", 7);
    LogCapture log;
    args.LogArgs();
    // The sources come in the order config text, settings, command line. The settings are listed
    // by name, foo before rpcpassword, although they were set the other way round. The password is
    // masked in each source, -nofoo appears as foo=false, and the number 7 has no quotes.
    const std::vector<std::string> expected{
        "Config file arg: foo=\"1\"",        "Config file arg: rpcpassword=****",
        "Config file arg: [regtest] foo=\"r\"", "Setting file arg: foo = 7",
        "Setting file arg: rpcpassword = ****", "Command-line arg: foo=\"c\"",
        "Command-line arg: foo=false",       "Command-line arg: rpcpassword=****",
        "Command-line arg: test=\"addrman\"",
    };
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
        // A log line may have other text, such as a time, in front, so it is cut at the known
        // prefix and stripped of line ends. Lines without one of the three prefixes are ignored.
        for (const char* prefix : {"Config file arg:", "Setting file arg:", "Command-line arg:"}) {
            if (const size_t at = line.find(prefix); at != std::string::npos) {
                std::string rest = line.substr(at);
                while (!rest.empty() && rest.back() == '\n') rest.pop_back();
                lines.push_back(rest);
            }
        }
    }
    EXPECT_EQ(lines, expected);
    // A name that is not registered must not be logged, since nothing tells whether its value
    // ought to be masked.
    EXPECT_TRUE(log.Matching("unknown").empty());

    EXPECT_TRUE(HasTestOption(args, "addrman"));
    // The value has to match as a whole: neither a shorter nor a longer name counts.
    EXPECT_FALSE(HasTestOption(args, "addr"));
    EXPECT_FALSE(HasTestOption(args, "addrman2"));
}
} // namespace
