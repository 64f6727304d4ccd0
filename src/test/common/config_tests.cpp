#include <chainparamsbase.h>
#include <common/args.h>
#include <test/common/args_fixture.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_common::Joined;
using test_common::TestArgs;
using test_util::TempDir;
using test_util::WriteText;

using test_common::ANY;

namespace {

TestArgs MakeConfigArgs()
{
    return TestArgs({{"-foo", ANY},
                   {"-port", ANY | ArgsManager::NETWORK_SECTION_ONLY},
                   {"-a", ANY},
                   {"-rpcpassword", ANY},
                   {"-myrpcpassword", ANY},
                   {"-strict", ANY | ArgsManager::NO_NEGATION},
                   {"-needs", ANY | ArgsManager::VALUE_REQUIRED},
                   {"-reindex", ANY},
                   {"-conf", ANY},
                   {"-includeconf", ANY},
                     {"-datadir", ANY}},
                    /*chain_options=*/true);
}

struct StreamCase {
    std::string text;
    bool ok;
    std::string error;
    std::string network;
    std::string option;
    std::string value_json;
};

TEST(ConfigStream, Lines)
{
    const std::vector<StreamCase> cases{
        {"# c\n\n\t# c\n   \nfoo=1\n", true, "", "", "-foo", R"("1")"},
        {"#1\n#2\n#3\n#4\nbad line\n", false, "parse error on line 5 of test.conf: bad line", "", "-foo", "null"},
        {"port = 8\r\n", true, "", "main-kiv", "-port", R"("8")"},
        {"a=b=c\n", true, "", "", "-a", R"("b=c")"},
        {"a=\n", true, "", "", "-a", R"("")"},
        {"needs=\n", true, "", "", "-needs", R"("")"},
        {"foo=1 # note\n", true, "", "", "-foo", R"("1")"},
        {"foo=a#b\n", true, "", "", "-foo", R"("a")"},
        {"rpcpassword=ab#cd\n", false,
         "parse error on line 1 of test.conf, using # in rpcpassword can be ambiguous and should be avoided", "", "-rpcpassword",
         "null"},
        {"main-kiv.rpcpassword=ab#cd\n", false,
         "parse error on line 1 of test.conf, using # in rpcpassword can be ambiguous and should be avoided", "", "-rpcpassword",
         "null"},
        {"myrpcpassword=a#\n", false,
         "parse error on line 1 of test.conf, using # in rpcpassword can be ambiguous and should be avoided", "", "-myrpcpassword",
         "null"},
        {"rpcpassword=abcd\n", true, "", "", "-rpcpassword", R"("abcd")"},
        {"-foo=1\n", false,
         "parse error on line 1 of test.conf: -foo=1, options in configuration file must be specified without leading -", "",
         "-foo", "null"},
        {"nofoo\n", false,
         "parse error on line 1 of test.conf: nofoo, if you intended to specify a negated option, use nofoo=1 instead", "", "-foo",
         "null"},
        {"no\n", false, "parse error on line 1 of test.conf: no, if you intended to specify a negated option, use no=1 instead", "",
         "-foo", "null"},
        {"n\n", false, "parse error on line 1 of test.conf: n", "", "-foo", "null"},
        {"[regtest]\nport=1\n", true, "", "regtest", "-port", R"("1")"},
        {"main-kiv.port=1\n", true, "", "main-kiv", "-port", R"("1")"},
        {"nofoo=1\n", true, "", "", "-foo", "false"},
        {"nofoo=0\n", true, "", "", "-foo", "true"},
        {"nostrict=1\n", false, "Negating of -strict is meaningless and therefore forbidden", "", "-strict", "null"},
        {"conf=x.conf\n", false,
         "conf cannot be set in the configuration file; use includeconf= if you want to include additional config "
         "files",
         "", "-conf", "null"},
        {"[regtest]\nnoconf=1\n", false,
         "conf cannot be set in the configuration file; use includeconf= if you want to include additional config "
         "files",
         "", "-conf", "null"},
        {"foo=1\nfoo123=1\n", false, "Invalid configuration value foo123", "", "-foo", R"("1")"},
        {"[s]\nfoo=1\n", true, "", "", "-foo", "null"},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.text);
        TestArgs args = MakeConfigArgs();
        std::string error;
        EXPECT_EQ(args.ReadConf(c.text, error), c.ok);
        EXPECT_EQ(error, c.error);
        if (!c.network.empty()) args.SelectConfigNetwork(c.network);
        EXPECT_EQ(args.GetSetting(c.option).write(), c.value_json);
    }
}

TEST(ConfigStream, LoggedLines)
{
    LogCapture log;
    TestArgs args = MakeConfigArgs();
    std::string error;
    ASSERT_TRUE(args.ReadConf("foo123=1\n[regtest]\nbar=2\nreindex=1\n", error, /*tolerate_unknown=*/true));
    EXPECT_EQ(log.Matching("Ignoring unknown configuration value foo123").size(), 1u);
    EXPECT_EQ(log.Matching("Ignoring unknown configuration value regtest.bar").size(), 1u);
    EXPECT_EQ(log.Matching("Warning: reindex=1 is set in the configuration file").size(), 1u);
    args.SelectConfigNetwork("regtest");
    EXPECT_EQ(args.GetArg("-reindex", ""), "1");
}

TEST(ConfigStream, SectionsReported)
{
    TestArgs args = MakeConfigArgs();
    std::string error;
    ASSERT_TRUE(args.ReadConf("[main]\nfoo=1\n[test]\n[foo]\n[regtest]\nmain-kiv.foo=2\n[foo]\n[]\n[ a b ]\n"
                              "x.y.foo=3\n",
                              error, /*tolerate_unknown=*/true));
    std::string got;
    for (const ConfigSection& s : args.GetUnrecognizedSections()) {
        got += s.file + ":" + std::to_string(s.line) + " [" + s.name + "]\n";
    }
    EXPECT_EQ(got, "test.conf:1 [main]\ntest.conf:3 [test]\ntest.conf:4 [foo]\ntest.conf:6 [regtest.main-kiv]\n"
                   "test.conf:7 [foo]\ntest.conf:8 []\ntest.conf:9 [ a b ]\ntest.conf:10 [ a b .x.y]\n");
}

TEST(ConfigStream, UnsuitableSectionOnlyArgs)
{
    TestArgs args = MakeConfigArgs();
    std::string error;
    ASSERT_TRUE(args.ReadConf("port=1\n", error));
    EXPECT_TRUE(args.GetUnsuitableSectionOnlyArgs().empty()); // no network yet
    args.SelectConfigNetwork("main-kiv");
    EXPECT_TRUE(args.GetUnsuitableSectionOnlyArgs().empty());
    args.SelectConfigNetwork("regtest");
    EXPECT_EQ(args.GetUnsuitableSectionOnlyArgs(), std::set<std::string>{"-port"});

    TestArgs negated = MakeConfigArgs();
    ASSERT_TRUE(negated.ReadConf("noport=1\n", error));
    negated.SelectConfigNetwork("regtest");
    EXPECT_TRUE(negated.GetUnsuitableSectionOnlyArgs().empty());

    TestArgs also_cli = MakeConfigArgs();
    ASSERT_TRUE(also_cli.Parse({"-port=2"}, error));
    ASSERT_TRUE(also_cli.ReadConf("port=1\n", error));
    also_cli.SelectConfigNetwork("regtest");
    EXPECT_TRUE(also_cli.GetUnsuitableSectionOnlyArgs().empty());

    TestArgs in_section = MakeConfigArgs();
    ASSERT_TRUE(in_section.ReadConf("port=1\n[regtest]\nport=2\n", error));
    in_section.SelectConfigNetwork("regtest");
    EXPECT_TRUE(in_section.GetUnsuitableSectionOnlyArgs().empty());
}

/** A data directory with configuration files; the command line names it. */
struct ConfFiles {
    TempDir dir;
    bool Read(TestArgs& args, std::vector<std::string> cli, std::string& error, bool name_datadir = true)
    {
        if (name_datadir) cli.insert(cli.begin(), "-datadir=" + fs::PathToString(dir.path()));
        if (!args.Parse(cli, error)) return false;
        return args.ReadConfigFiles(error);
    }
    void Write(const std::string& name, const std::string& text) { WriteText(dir.path() / name, text); }
};

TEST(ConfigFiles, Includes)
{
    struct Case {
        std::string main_conf;
        std::vector<std::string> cli;
        bool ok;
        std::string error;
        std::string foo_list; // GetArgs("-foo") with the chosen chain's section selected
    };
    const std::vector<Case> cases{
        {"foo=m\nincludeconf=a.conf\n", {}, true, "", "m,a"},
        {"includeconf=a.conf\n[regtest]\nincludeconf=b.conf\n", {"-regtest"}, true, "", "b,a"},
        {"includeconf=a.conf\n[regtest]\nincludeconf=b.conf\n", {}, true, "", "a"},
        {"includeconf=a.conf\nnoincludeconf=1\n", {}, true, "", ""},
        {"noincludeconf=1\nincludeconf=b.conf\n", {}, true, "", "b"},
        {"includeconf=a.conf\n", {"-noincludeconf"}, true, "", ""},
        {"[regtest]\nincludeconf=a.conf\n", {"-regtest"}, true, "", "a"},
        {"includeconf=missing.conf\n", {}, false, "Failed to include configuration file missing.conf", ""},
        {"includeconf=bad.conf\n", {}, false, "parse error on line 2 of bad.conf: junk", ""},
        {"includeconf=nested.conf\n", {}, true, "", "n"},
        {"regtest=1\nsignet=1\nincludeconf=a.conf\n", {}, false,
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main_conf + Joined(c.cli));
        ConfFiles files;
        files.Write("vorlentkiv.conf", c.main_conf);
        files.Write("a.conf", "foo=a\n");
        // The section of an including line does not carry over into the included file.
        files.Write("b.conf", "foo=b\n");
        files.Write("bad.conf", "foo=x\njunk\n");
        files.Write("nested.conf", "foo=n\nincludeconf=a.conf\n");
        TestArgs args = MakeConfigArgs();
        std::string error;
        bool ok;
        testing::internal::CaptureStderr();
        try {
            ok = files.Read(args, c.cli, error);
        } catch (const std::runtime_error& e) {
            ok = false;
            error = e.what();
        }
        // Includes inside included files are refused, one warning line each.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.main_conf == "includeconf=nested.conf\n"
                      ? "warning: -includeconf cannot be used from included files; ignoring -includeconf=a.conf\n"
                      : "");
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(error, c.error);
        if (ok) {
            args.SelectConfigNetwork(args.GetChainTypeString());
            EXPECT_EQ(Joined(args.GetArgs("-foo")), c.foo_list);
        }
    }
}

TEST(ConfigFiles, ConfPathAndDataDir)
{
    ConfFiles files;
    fs::create_directories(files.dir.path() / "sub");
    files.Write("other.conf", "foo=o\n");
    files.Write("sub/vorlentkiv.conf", "foo=sub\n");
    {
        // No configuration file at all is normal; its path is still known.
        TestArgs args = MakeConfigArgs();
        std::string error;
        ASSERT_TRUE(files.Read(args, {}, error)) << error;
        EXPECT_EQ(args.GetConfigFilePath(), files.dir.path() / "vorlentkiv.conf");
        EXPECT_FALSE(args.IsArgSet("-foo"));
    }
    {
        TestArgs args = MakeConfigArgs();
        std::string error;
        ASSERT_TRUE(files.Read(args, {"-conf=other.conf"}, error)) << error;
        EXPECT_EQ(args.GetArg("-foo", ""), "o");
        EXPECT_EQ(args.GetConfigFilePath(), files.dir.path() / "other.conf");
    }
    {
        TestArgs args = MakeConfigArgs();
        std::string error;
        EXPECT_FALSE(files.Read(args, {"-conf=none.conf"}, error));
        EXPECT_EQ(error, "specified config file \"" + fs::PathToString(files.dir.path() / "none.conf") +
                             "\" could not be opened.");
    }
    {
        // -noconf reads nothing; a -conf naming a folder is refused by its kind.
        TestArgs args = MakeConfigArgs();
        std::string error;
        files.Write("vorlentkiv.conf", "foo=main\n");
        ASSERT_TRUE(files.Read(args, {"-noconf"}, error)) << error;
        EXPECT_FALSE(args.IsArgSet("-foo"));
        EXPECT_EQ(args.GetConfigFilePath(), files.dir.path());
        EXPECT_FALSE(files.Read(args, {"-conf=sub"}, error));
        EXPECT_EQ(error, "-conf: " + fs::PathToString(files.dir.path() / "sub") + " is a folder, not a regular file");
        EXPECT_FALSE(args.IsArgSet("-foo"));
    }
    {
        TestArgs args = MakeConfigArgs();
        std::string error;
        files.Write("vorlentkiv.conf", "datadir=/nonexistent/dir\n");
        const std::string conf = "-conf=" + fs::PathToString(files.dir.path() / "vorlentkiv.conf");
        EXPECT_FALSE(files.Read(args, {conf}, error, /*name_datadir=*/false));
        EXPECT_EQ(error, "specified data directory \"/nonexistent/dir\" does not exist.");
    }
    {
        // A datadir= line takes effect once the files are read.
        TestArgs args = MakeConfigArgs();
        std::string error;
        files.Write("vorlentkiv.conf", "datadir=" + fs::PathToString(files.dir.path() / "sub") + "\nincludeconf=" +
                                           fs::PathToString(files.dir.path() / "other.conf") + "\n");
        const std::string conf = "-conf=" + fs::PathToString(files.dir.path() / "vorlentkiv.conf");
        ASSERT_TRUE(files.Read(args, {conf}, error, /*name_datadir=*/false)) << error;
        EXPECT_EQ(args.GetArg("-foo", ""), "o");
        EXPECT_EQ(args.GetDataDir(false), files.dir.path() / "sub");
    }
}
} // namespace
