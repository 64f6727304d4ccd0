/*
 * Runs common::InitConfig on throwaway data directories and checks both the error it returns and
 * the files it leaves behind. Each scenario prepares directories and configuration files, passes
 * command line options through StartUp, and then inspects the result, where an empty optional
 * means success. The cases cover a fresh directory, bad options, a configuration file that would
 * be ignored, and settings that cannot be read or written.
 */
#include <common/args.h>
#include <common/init.h>
#include <test/common/args_fixture.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using test_common::ScopedEnv;
using test_common::TestArgs;
using test_util::ReadText;
using test_util::TempDir;
using test_util::WriteText;

namespace {
// One simulated start with its own directory and its own arguments. Parsed options and loaded
// configuration stay in args, so a further scenario takes a new StartUp instead of a second Run.
struct StartUp {
    TempDir tmp;
    TestArgs args{{{"-datadir", ArgsManager::ANY_VALUE},
                   {"-conf", ArgsManager::ANY_VALUE},
                   {"-includeconf", ArgsManager::ANY_VALUE},
                   {"-allowignoredconf", ArgsManager::ANY_VALUE},
                   {"-settings", ArgsManager::ANY_VALUE}},
                  /*chain_options=*/true};

    std::optional<common::ConfigInitError> Run(const std::vector<std::string>& cli,
                                               common::SettingsErrorCallback cb = nullptr)
    {
        std::string error;
        // A parse error is recorded as a failure but does not stop the run, so InitConfig is still
        // called.
        if (!args.Parse(cli, error)) ADD_FAILURE() << error;
        return common::InitConfig(args, cb);
    }
    std::string Dir(const std::string& sub = "") const
    {
        // The empty case is separate because joining an empty path would add a trailing separator,
        // and the expected messages are compared character by character.
        return fs::PathToString(sub.empty() ? tmp.path() : tmp.path() / sub);
    }
};

// How a newly written settings file begins when it holds no settings, only the warning entry.
const std::string COMMENT_ONLY_START = "{\n    \"_warning_\": ";

TEST(InitConfig, FreshDataDirectory)
{
    StartUp s;
    fs::create_directories(s.tmp.path() / "existing");
    const auto result = s.Run({"-datadir=" + s.Dir("existing"), "-testnet"});
    // The message is streamed only when the assertion fails, which is when result holds a value,
    // so the dereference cannot reach an empty optional.
    ASSERT_FALSE(result) << result->message.original;
    EXPECT_FALSE(fs::exists(s.tmp.path() / "existing" / "wallets")); // existing directory: no wallets
    EXPECT_TRUE(fs::is_directory(s.tmp.path() / "existing" / "testnet3" / "wallets"));
    const std::string settings = ReadText(s.tmp.path() / "existing" / "testnet3" / "settings.json");
    EXPECT_TRUE(settings.starts_with(COMMENT_ONLY_START));
    // Three newlines mean three lines: the opening brace, the warning and the closing brace. Any
    // stored setting would add another.
    EXPECT_EQ(std::count(settings.begin(), settings.end(), '\n'), 3);
}

TEST(InitConfig, Failures)
{
    struct Case {
        std::vector<std::string> cli; // %d is the temporary directory
        std::string conf;              // written as %d/vorlentkiv.conf when not empty
        std::string message;
    };
    // The missing directory appears twice because the source matters: given on the command line it
    // has its own message, while from the file it is reported as a configuration reading error.
    const std::vector<Case> cases{
        {{"-datadir=%d/missing"}, "", "Specified data directory \"%d/missing\" does not exist."},
        {{"-datadir=%d"}, "bad\n", "Error reading configuration file: parse error on line 1 of %d/vorlentkiv.conf: bad"},
        {{"-conf=%d/vorlentkiv.conf"}, "datadir=%d/missing\n",
         "Error reading configuration file: specified data directory \"%d/missing\" does not exist."},
        {{"-datadir=%d", "-chain=foo"}, "", "Unknown chain foo."},
        {{"-datadir=%d", "-testnet", "-regtest"}, "",
         "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one."},
    };
    for (const Case& c : cases) {
        StartUp s;
        // The directory is known only once StartUp exists, so %d is filled in here for each case,
        // in the options, the file text and the expected message alike.
        const auto fill = [&](std::string text) {
            for (size_t at; (at = text.find("%d")) != std::string::npos;) text.replace(at, 2, s.Dir());
            return text;
        };
        std::vector<std::string> cli;
        for (const auto& t : c.cli) cli.push_back(fill(t));
        if (!c.conf.empty()) WriteText(s.tmp.path() / "vorlentkiv.conf", fill(c.conf));
        const auto result = s.Run(cli);
        ASSERT_TRUE(result) << fill(c.message);
        EXPECT_EQ(result->status, common::ConfigInitStatus::FAILURE);
        EXPECT_EQ(result->message.original, fill(c.message));
        EXPECT_TRUE(result->details.empty());
    }
}

TEST(InitConfig, IgnoredConfigurationFile)
{
    StartUp s;
    fs::create_directories(s.tmp.path() / "x");
    // The file is empty because its presence in the data directory is enough to raise the error.
    WriteText(s.tmp.path() / "x" / "vorlentkiv.conf", "");
    WriteText(s.tmp.path() / "a.conf", "");
    // The shared ending of the message. It names x, since that is the directory whose own file
    // would go unread.
    const std::string tail =
        " is being used instead. Possible ways to address this would be to:\n"
        "- Delete or rename the \"vorlentkiv.conf\" file in data directory \"" + s.Dir("x") + "\".\n"
        "- Change datadir= or conf= options to specify one configuration file, not two, and use includeconf= to "
        "include any other configuration files.\n"
        "- Set allowignoredconf=1 option to treat this condition as a warning, not an error.";
    {
        // The default data directory's file moves the data directory to x.
        const ScopedEnv home("HOME", s.Dir("home"));
        // HOME has to be replaced before this call, so that the default directory falls inside the
        // temporary one and not in the user's own.
        const fs::path def = GetDefaultDataDir();
        fs::create_directories(def);
        WriteText(def / "vorlentkiv.conf", "datadir=" + s.Dir("x") + "\n");
        const auto result = s.Run({});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->message.original, "Data directory \"" + s.Dir("x") +
                                                "\" contains a \"vorlentkiv.conf\" file which is ignored, because a "
                                                "different configuration file \"" + fs::PathToString(def / "vorlentkiv.conf") +
                                                "\" from data directory \"" + fs::PathToString(def) + "\"" + tail);
    }
    {
        // A new StartUp is needed because s has already loaded its configuration. Only the
        // arguments are new, as the files still lie in the directory of s.
        StartUp t;
        WriteText(s.tmp.path() / "a.conf", "datadir=" + s.Dir("x") + "\n");
        const auto result = t.Run({"-conf=" + s.Dir("a.conf")});
        ASSERT_TRUE(result);
        EXPECT_NE(result->message.original.find("\" from command line argument \"-conf=" + s.Dir("a.conf") + "\"" +
                                                tail),
                  std::string::npos)
            << result->message.original;
        // The same conflict is accepted once -allowignoredconf is given. The -settings path keeps
        // the settings file in this scenario's own directory and out of x.
        StartUp allowed;
        EXPECT_FALSE(allowed.Run({"-conf=" + s.Dir("a.conf"), "-allowignoredconf", "-settings=" + allowed.Dir("s.json")}));
    }
    {
        // The same file reached through a link is not a second file.
        StartUp t;
        // The two paths differ as text but lead to one file, so the check has to compare the files
        // themselves.
        fs::create_symlink(s.tmp.path() / "x" / "vorlentkiv.conf", s.tmp.path() / "link.conf");
        WriteText(s.tmp.path() / "x" / "vorlentkiv.conf", "");
        const auto result = t.Run({"-datadir=" + s.Dir("x"), "-conf=" + s.Dir("link.conf")});
        EXPECT_FALSE(result) << result->message.original;
    }
}

TEST(InitConfig, SettingsFileReadFailure)
{
    // Runs once for each answer the callback can give: true stops the start, false carries on
    // without the old settings.
    for (const bool abort : {false, true}) {
        StartUp s;
        // Settings belong to the chain, so with -regtest the file is looked for in the regtest
        // subdirectory, which must exist before the file can be placed there.
        fs::create_directories(s.tmp.path() / "regtest");
        const fs::path settings = s.tmp.path() / "regtest" / "settings.json";
        WriteText(settings, "not json");
        int asked = 0;
        const auto result = s.Run({"-datadir=" + s.Dir(), "-regtest"}, [&](const bilingual_str& m, const auto& d) {
            ++asked;
            EXPECT_EQ(m.original, "Settings file could not be read");
            EXPECT_EQ(d.size(), 1u);
            return abort;
        });
        EXPECT_EQ(asked, 1);
        if (abort) {
            ASSERT_TRUE(result);
            EXPECT_EQ(result->status, common::ConfigInitStatus::USER_ABORT);
            // Stopping must leave the unreadable file as it was, so that the user can still repair
            // it.
            EXPECT_EQ(ReadText(settings), "not json");
        } else {
            EXPECT_FALSE(result);
            // Carrying on replaces the unreadable file with a fresh one that holds only the
            // warning.
            EXPECT_TRUE(ReadText(settings).starts_with(COMMENT_ONLY_START));
        }
    }
    StartUp s;
    fs::create_directories(s.tmp.path() / "regtest");
    // Valid JSON, but an array where an object is needed. With no callback to ask, the read error
    // becomes a plain FAILURE.
    WriteText(s.tmp.path() / "regtest" / "settings.json", "[]");
    const auto result = s.Run({"-datadir=" + s.Dir(), "-regtest"});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, common::ConfigInitStatus::FAILURE);
    EXPECT_EQ(result->details.size(), 1u);

    StartUp w;
    // Settings are written to a .tmp file first. A directory of that name blocks the write, while
    // reading is unaffected because there is no settings.json yet.
    fs::create_directories(w.tmp.path() / "regtest" / "settings.json.tmp");
    const auto write = w.Run({"-datadir=" + w.Dir(), "-regtest"});
    ASSERT_TRUE(write);
    EXPECT_EQ(write->status, common::ConfigInitStatus::SETTINGS_WRITE_FAILURE);
    EXPECT_EQ(write->message.original, "Settings file could not be written");
    EXPECT_EQ(write->details.size(), 1u);

    StartUp off;
    // No chain is chosen, so the main chain's file lies directly in the data directory. With
    // -nosettings the bad content goes unnoticed, whereas reading it would have failed for want of
    // a callback.
    WriteText(off.tmp.path() / "settings.json", "not json");
    EXPECT_FALSE(off.Run({"-datadir=" + off.Dir(), "-nosettings"}));
}
} // namespace
