/*
 * Checks how options are parsed, stored and looked up, through a manager that MakeArgs fills with
 * one fixed set of registered options. Parse loads the command line, ReadConf the configuration
 * text, SetRw a settings file value and SelectConfigNetwork the active section; the getters then
 * show which source won. Most tests walk a table of inputs and expected results. Where a table row
 * needs a manager it builds a new one, so no setting carries over from one row to the next.
 */
#include <common/args.h>
#include <test/common/args_fixture.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using test_common::Joined;
using test_common::TestArgs;

using test_common::ANY;

namespace {

TestArgs MakeArgs()
{
    // The last three options exist for their flags: -strict refuses the "no" form, -needs refuses
    // to appear without "=", and -port ignores default-section values off the main network. A test
    // that looks up an unknown option relies on names such as -bogus, -unknown and -nothing
    // staying out of this list.
    return TestArgs({{"-x", ANY},
                     {"-foo", ANY},
                     {"-includeconf", ANY},
                     {"-strict", ANY | ArgsManager::NO_NEGATION},
                     {"-needs", ANY | ArgsManager::VALUE_REQUIRED},
                     {"-port", ANY | ArgsManager::NETWORK_SECTION_ONLY}});
}

struct ParseCase {
    std::vector<std::string> tokens;
    bool ok;
    std::string error;
    // Comparing JSON text keeps apart results that look alike as strings: "false" without quotes
    // is a negated option, "null" is an unset one, and a quoted value is an ordinary string.
    std::string x_json;            // GetSetting("-x").write() after parsing
    // An empty first word shows up as a leading comma, so the tokens "" and "-x=w" give ",-x=w".
    std::string command_words;     // joined by ','
};

TEST(ArgsParse, CommandLineTokens)
{
    // Options end at the first token that is not one, and what follows becomes command words even
    // if it starts with a dash. A lone "-" also ends them but yields no words, so the later
    // "-bogus" raises no error. A negation stores the inverse of its value: "-nox=0" stores true,
    // while "-nox=" stores false because an empty value reads as true. For -includeconf a negation
    // clears what came before it, so the tokens a, negation, b, c report "b", the first value
    // still in force.
    const std::vector<ParseCase> cases{
        {{"-x=v"}, true, "", R"("v")", ""},
        {{"--x=v"}, true, "", R"("v")", ""},
        {{"-x=1", "-x=2"}, true, "", R"("2")", ""},
        {{"-x"}, true, "", R"("")", ""},
        {{"-x=a=b"}, true, "", R"("a=b")", ""},
        {{"-x=v", "-", "-x=w", "-bogus"}, true, "", R"("v")", ""},
        {{"-psn_0_1234", "-psn_", "-x=v"}, true, "", R"("v")", ""},
        {{"-nox"}, true, "", "false", ""},
        {{"-nox=1"}, true, "", "false", ""},
        {{"-nox="}, true, "", "false", ""},
        {{"-nox=0"}, true, "", "true", ""},
        {{"-nox=false"}, true, "", "true", ""},
        {{"-x=v", "cmd=1", "-x=w", "arg"}, true, "", R"("v")", "cmd,-x=w,arg"},
        {{"", "-x=w"}, true, "", "null", ",-x=w"},
        {{"-regtest.x=v"}, false, "Invalid parameter -regtest.x=v", "null", ""},
        {{"-x=1", "-unknown=5"}, false, "Invalid parameter -unknown=5", R"("1")", ""},
        {{"-nostrict"}, false, "Negating of -strict is meaningless and therefore forbidden", "null", ""},
        {{"-needs"}, false, "Can not set -needs with no value. Please specify value with -needs=value.", "null", ""},
        {{"-needs="}, true, "", "null", ""},
        {{"-includeconf=v"}, false, R"(-includeconf cannot be used from commandline; -includeconf="v")", "null", ""},
        {{"-includeconf=v", "-noincludeconf"}, true, "", "null", ""},
        {{"-noincludeconf", "-includeconf=v"}, false, R"(-includeconf cannot be used from commandline; -includeconf="v")", "null", ""},
        {{"-includeconf=a", "-noincludeconf", "-includeconf=b", "-includeconf=c"}, false,
         R"(-includeconf cannot be used from commandline; -includeconf="b")", "null", ""},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(Joined(c.tokens));
        TestArgs args = MakeArgs();
        std::string error;
        EXPECT_EQ(args.Parse(c.tokens, error), c.ok);
        EXPECT_EQ(error, c.error);
        // Checked for failing rows too: a bad token stops the parse but keeps what was stored
        // before it, so "-x=1" followed by "-unknown=5" still leaves "1".
        EXPECT_EQ(args.GetSetting("-x").write(), c.x_json);
        EXPECT_EQ(Joined(args.GetCommandWords()), c.command_words);
    }
}

TEST(ArgsParse, DoubleNegativeIsLogged)
{
    // The capture has to exist before Parse runs, because the warning is written during parsing.
    // The logged key is the one left once "no" is stripped, with the value as given, hence -x=0
    // for -nox=0.
    LogCapture log;
    TestArgs args = MakeArgs();
    std::string error;
    ASSERT_TRUE(args.Parse({"-nox=0"}, error));
    EXPECT_EQ(log.Matching("Warning: parsed potentially confusing double-negative -x=0").size(), 1u);
}

TEST(ArgsParse, ReparseReplacesOnlyTheCommandLine)
{
    TestArgs args = MakeArgs();
    std::string error;
    // Forced values are kept apart from command-line values, so this one outlives both parses
    // below.
    args.ForceSetArg("-foo", "forced");
    ASSERT_TRUE(args.Parse({"-x=1"}, error));
    ASSERT_TRUE(args.Parse({"-needs=2"}, error));
    // The second Parse starts from an empty command line instead of adding to the first, so -x is
    // gone although its own parse succeeded.
    EXPECT_FALSE(args.IsArgSet("-x"));
    EXPECT_EQ(args.GetArg("-needs", ""), "2");
    EXPECT_EQ(args.GetArg("-foo", ""), "forced");
}

TEST(ArgsKeys, InterpretKey)
{
    struct Case {
        std::string key, name, section;
        bool negated;
    };
    // The section is split off at the first dot, and only then is a leading "no" removed from the
    // name. So "a.nob" is a negated b in section a, "noa.b" keeps "noa" as its section, and
    // "a.b.c" leaves "b.c" as the name. A bare "no" gives a negated empty name, while "n" is too
    // short to be a prefix.
    const std::vector<Case> cases{
        {"foo", "foo", "", false},     {"nofoo", "foo", "", true},   {"no", "", "", true},
        {"n", "n", "", false},         {"a.b", "b", "a", false},     {"a.nob", "b", "a", true},
        {"a.b.c", "b.c", "a", false},  {"noa.b", "b", "noa", false}, {".x", "x", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const KeyInfo k = InterpretKey(c.key);
        EXPECT_EQ(k.name, c.name);
        EXPECT_EQ(k.section, c.section);
        EXPECT_EQ(k.negated, c.negated);
    }
}

TEST(ArgsConversions, TypedGetters)
{
    struct Case {
        std::string token; // given as -x...
        std::string str;
        int64_t num;
        bool flag;
    };
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    // Booleans go through the integer reading, so "true" counts as 0 and is false, whereas a bare
    // "-x" is empty and counts as true. Integers skip surrounding spaces, accept one sign, stop at
    // the first non-digit ("12abc" is 12) and clamp to the int64 limits when out of range. Negated
    // options convert as "0", doubly negated ones as "1".
    const std::vector<Case> cases{
        {"-x", "", 0, true},
        {"-x=1", "1", 1, true},
        {"-x=0", "0", 0, false},
        {"-x=true", "true", 0, false},
        {"-x=12abc", "12abc", 12, true},
        {"-x= 7 ", " 7 ", 7, true},
        {"-x=+5", "+5", 5, true},
        {"-x=+-5", "+-5", 0, false},
        {"-x=99999999999999999999", "99999999999999999999", max, true},
        {"-x=-99999999999999999999", "-99999999999999999999", min, true},
        {"-nox", "0", 0, false},
        {"-nox=0", "1", 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        TestArgs args = MakeArgs();
        std::string error;
        ASSERT_TRUE(args.Parse({c.token}, error));
        // The defaults passed here differ from what the row expects: no row expects "d" or -1, and
        // the boolean default is the opposite of the expected flag. A getter that wrongly fell
        // back to its default would therefore fail.
        EXPECT_EQ(args.GetArg("-x", "d"), c.str);
        EXPECT_EQ(args.GetIntArg("-x", -1), c.num);
        EXPECT_EQ(args.GetBoolArg("-x", !c.flag), c.flag);
        EXPECT_TRUE(args.IsArgSet("-x"));
    }
    // With nothing parsed, the overloads without a default return nullopt, which lets a caller
    // tell an absent option from one set to an empty string or 0.
    TestArgs unset = MakeArgs();
    EXPECT_EQ(unset.GetArg("-x"), std::nullopt);
    EXPECT_EQ(unset.GetIntArg("-x"), std::nullopt);
    EXPECT_EQ(unset.GetBoolArg("-x"), std::nullopt);
    EXPECT_EQ(unset.GetArg("-x", "d"), "d");
    EXPECT_FALSE(unset.IsArgSet("-x"));
}

TEST(ArgsConversions, SettingsFileValueTypes)
{
    // Command-line values are stored as strings or booleans, but a settings file can also hold
    // JSON numbers and arrays. The value in big is 2^64, a valid JSON number that does not fit in
    // int64_t, so reading it as an integer throws instead of clamping as the string
    // "99999999999999999999" does.
    UniValue num;
    ASSERT_TRUE(num.read("42"));
    UniValue big;
    ASSERT_TRUE(big.read("18446744073709551616"));
    UniValue arr;
    ASSERT_TRUE(arr.read("[1]"));
    EXPECT_EQ(SettingToString(num), "42");
    EXPECT_EQ(SettingToInt(num), 42);
    EXPECT_THROW(SettingToBool(num), std::runtime_error);
    EXPECT_THROW(SettingToInt(big), std::runtime_error);
    EXPECT_THROW(SettingToString(arr), std::runtime_error);
    EXPECT_THROW(SettingToInt(arr), std::runtime_error);
    EXPECT_EQ(SettingToBool(UniValue{true}, false), true);
    EXPECT_EQ(SettingToString(UniValue{true}), "1");

    TestArgs args = MakeArgs();
    // SetRw takes the name without its dash, while the getters take it with one. Building a list
    // throws for a number, even though SettingToString accepts the same value.
    args.SetRw("foo", num);
    EXPECT_THROW(args.GetArgs("-foo"), std::runtime_error);
}

TEST(ArgsSetters, SoftAndForced)
{
    TestArgs args = MakeArgs();
    std::string error;
    ASSERT_TRUE(args.Parse({"-nox"}, error));
    EXPECT_FALSE(args.SoftSetArg("-x", "v")); // a negation counts as set
    EXPECT_TRUE(args.IsArgNegated("-x"));
    // A soft set succeeds only while the option is unset. This one stores the string "1", which
    // makes the second attempt below return false and leave the value alone.
    EXPECT_TRUE(args.SoftSetBoolArg("-foo", true));
    EXPECT_EQ(args.GetSetting("-foo").write(), R"("1")");
    EXPECT_FALSE(args.SoftSetBoolArg("-foo", false));
    args.ForceSetArg("-foo", "2");
    // Forcing needs neither a registered option nor a leading dash: the value stored here is read
    // back as "-unregistered".
    args.ForceSetArg("unregistered", "3");
    EXPECT_EQ(args.GetArg("-foo", ""), "2");
    EXPECT_EQ(args.GetArg("-unregistered", ""), "3");
}

TEST(ArgsRegistry, FlagsFromLowestCategory)
{
    ArgsManager args;
    // The text from "=" on is help only, so both calls register "-dual", in different categories.
    // The lookup goes by category order and not by order of registration: the second entry wins,
    // and MASK_IN_LOG from the first is absent from the result.
    args.AddArg("-dual", "", ArgsManager::ANY_VALUE | ArgsManager::MASK_IN_LOG, OptionsCategory::RPC_OPTIONS);
    args.AddArg("-dual=<n>", "", ArgsManager::ANY_VALUE, OptionsCategory::CONNECTION_OPTIONS);
    args.AddHiddenArgs({"-secret"});
    EXPECT_EQ(args.GetArgFlags("-dual"), ArgsManager::ANY_VALUE);
    EXPECT_EQ(args.GetArgFlags("-secret"), ArgsManager::ANY_VALUE);
    EXPECT_EQ(args.GetArgFlags("-none"), std::nullopt);
}

TEST(ArgsRegistryDeathTest, ProgrammingErrors)
{
    // Each statement runs in a child process, so the abort does not end the test program. The
    // second argument is a regular expression matched against the error output, which is why the
    // parentheses are escaped.
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddArg("-c", "", ArgsManager::COMMAND, OptionsCategory::COMMAND_LIST);
        },
        "\\(flags & ArgsManager::COMMAND\\) == 0");
    // Both names reduce to "-a" in one category, which is fatal, unlike the same name in two
    // categories. The empty pattern accepts any message.
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.AddArg("-a", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
            args.AddArg("-a=<x>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
        },
        "");
    EXPECT_DEATH(
        {
            ArgsManager args;
            args.GetConfigFilePath();
        },
        "m_config_path");
}

// One option looked up through every source at once. Inputs: command line,
// configuration text, settings.json member, selected network.
struct PrecedenceCase {
    // Tokens are applied in order, and for a single value the last one wins.
    std::vector<std::string> cli;
    std::string conf;
    std::string rw_json; // "" for none
    std::string network;
    std::string option;
    std::string value_json;  // GetSetting
    std::string list;        // GetArgs joined
    // This lookup skips the command line and forced values, so with "-foo=l" on the command line
    // and "s" in the settings file it reports "s" while GetSetting reports "l".
    std::string persistent;  // GetPersistentSetting
};

TEST(ArgsPrecedence, SourcesMerged)
{
    // Two rows show when configuration values survive a negation in the settings file. With
    // "-foo=a", false in settings and foo=b in the configuration, the list already holds a when
    // the negation is met, so b is kept and the result is "a,b". Without the command-line value
    // the list is empty at that point and stays empty.
    const std::vector<PrecedenceCase> cases{
        // Command line: last wins. Configuration section: first wins.
        {{"-foo=1", "-foo=2"}, "", "", "", "-foo", R"("2")", "1,2", "null"},
        {{}, "foo=1\nfoo=2\n", "", "", "-foo", R"("1")", "1,2", R"("1")"},
        {{}, "foo=1\nnofoo=1\nfoo=3\n", "", "", "-foo", R"("3")", "3", R"("3")"},
        {{}, "foo=1\nnofoo=1\n", "", "", "-foo", "false", "", "false"},
        // Settings file: above the configuration file, below the command line.
        // Lists gather every source down to the first negation or forced value;
        // configuration values are kept unless a negation left the list empty.
        {{}, "foo=c\n", R"("s")", "", "-foo", R"("s")", "s,c", R"("s")"},
        {{"-foo=l"}, "foo=c\n", R"("s")", "", "-foo", R"("l")", "l,s,c", R"("s")"},
        {{}, "foo=c\n", R"(["x","y"])", "", "-foo", R"(["x","y"])", "x,y,c", R"(["x","y"])"},
        {{}, "", R"(["x","y"])", "", "-foo", R"(["x","y"])", "x,y", R"(["x","y"])"},
        // Network sections are read only once their network is selected, and first.
        {{}, "foo=d\n[regtest]\nfoo=r\n", "", "", "-foo", R"("d")", "d", R"("d")"},
        {{}, "foo=d\n[regtest]\nfoo=r\n", "", "regtest", "-foo", R"("r")", "r,d", R"("r")"},
        {{}, "foo=d\nregtest.foo=r\n", "", "signet", "-foo", R"("d")", "d", R"("d")"},
        // Network-only options ignore the default section off main, except its negation.
        {{}, "port=1234\n", "", "regtest", "-port", "null", "", "null"},
        {{}, "port=1234\n", "", "main-kiv", "-port", R"("1234")", "1234", R"("1234")"},
        {{}, "noport=1\n", "", "regtest", "-port", "false", "", "false"},
        {{}, "port=1\n[regtest]\nport=2\n", "", "regtest", "-port", R"("2")", "2", R"("2")"},
        // Lists: a command-line negation followed by values lets file values back in.
        {{"-nofoo"}, "foo=b\n", "", "", "-foo", "false", "", R"("b")"},
        {{"-nofoo", "-foo=a"}, "foo=b\n", "", "", "-foo", R"("a")", "a,b", R"("b")"},
        {{"-foo=a"}, "foo=b\n", "", "", "-foo", R"("a")", "a,b", R"("b")"},
        {{"-foo=a"}, "foo=b\n", R"(false)", "", "-foo", R"("a")", "a,b", "false"},
        {{}, "foo=b\n", R"(false)", "", "-foo", "false", "", "false"},
        {{"-foo=a", "-nofoo"}, "foo=b\n", "", "", "-foo", "false", "", R"("b")"},
        {{}, "nofoo=1\n[regtest]\nfoo=r\n", "", "regtest", "-foo", R"("r")", "r", R"("r")"},
        // Unknown options are simply absent.
        {{}, "", "", "", "-nothing", "null", "", "null"},
    };
    for (const PrecedenceCase& c : cases) {
        SCOPED_TRACE(Joined(c.cli) + " | " + c.conf + " | " + c.rw_json + " | " + c.network + " " + c.option);
        TestArgs args = MakeArgs();
        std::string error;
        ASSERT_TRUE(args.Parse(c.cli, error)) << error;
        ASSERT_TRUE(args.ReadConf(c.conf, error)) << error;
        // An empty string skips SetRw altogether, so the option has no settings entry at all,
        // which differs from storing a value such as false.
        if (!c.rw_json.empty()) {
            UniValue rw;
            ASSERT_TRUE(rw.read(c.rw_json));
            // Settings are keyed by bare name, so the leading dash is cut off here and again for
            // GetPersistentSetting below.
            args.SetRw(c.option.substr(1), rw);
        }
        if (!c.network.empty()) args.SelectConfigNetwork(c.network);
        EXPECT_EQ(args.GetSetting(c.option).write(), c.value_json);
        EXPECT_EQ(Joined(args.GetArgs(c.option)), c.list);
        EXPECT_EQ(args.GetPersistentSetting(c.option.substr(1)).write(), c.persistent);
    }
}

TEST(ArgsPrecedence, ForcedValueOutranksAllAndClosesTheList)
{
    TestArgs args = MakeArgs();
    std::string error;
    ASSERT_TRUE(args.Parse({"-foo=a"}, error));
    ASSERT_TRUE(args.ReadConf("foo=b\n", error));
    // The forced value takes the place of the command line's a in the list, while b from the file
    // still follows it.
    args.ForceSetArg("-foo", "f");
    EXPECT_EQ(args.GetArg("-foo", ""), "f");
    EXPECT_EQ(Joined(args.GetArgs("-foo")), "f,b"); // file values are revivable
    EXPECT_EQ(args.GetPersistentSetting("foo").write(), R"("b")");
}

TEST(ArgsPaths, GetPathArg)
{
    struct Case {
        std::vector<std::string> tokens;
        std::string expected;
    };
    // An empty value falls back to the default, but a negation gives an empty path. Other values
    // are normalised as text: in "a/./b/../c/" the "." disappears, "b/.." cancels out and the
    // trailing slash is dropped, leaving "a/c". The root keeps its slash, as removing it would
    // leave nothing.
    const std::vector<Case> cases{
        {{}, "def"},
        {{"-foo="}, "def"},
        {{"-nofoo"}, ""},
        {{"-foo=a/./b/../c/"}, "a/c"},
        {{"-foo=/x/y/"}, "/x/y"},
        {{"-foo=/"}, "/"},
        {{"-foo=rel"}, "rel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Joined(c.tokens));
        TestArgs args = MakeArgs();
        std::string error;
        ASSERT_TRUE(args.Parse(c.tokens, error));
        EXPECT_EQ(fs::PathToString(args.GetPathArg("-foo", "def")), c.expected);
    }
}
} // namespace
