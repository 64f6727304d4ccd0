// The GUI's option structs against what the command line, the configuration file and
// settings.json give, each read as start-up reads it: the chooser's options from the command
// line alone, the GUI's options once the configuration is read.
#include <qt/guioptions.h>

#include <chainparams.h>
#include <common/args.h>
#include <common/init.h>
#include <qt/intro.h>
#include <qt/optionsmodel.h>
#include <test/qt/util/real_node.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

//! Parses the command line (the program name first) into a fresh manager of every start-up option.
void ParseInto(ArgsManager& args, const std::vector<std::string>& command_line)
{
    qt_test::AddStartOptions(args);
    std::vector<const char*> argv{"vorlentkiv-qt"};
    for (const std::string& arg : command_line) argv.push_back(arg.c_str());
    std::string error;
    ASSERT_TRUE(args.ParseParameters(int(argv.size()), argv.data(), error)) << error;
}

TEST(GuiOptions, ReadFromTheCommandLineTheConfigurationAndTheSettings)
{
    struct Case {
        const char* what;
        std::vector<std::string> command_line; // -datadir is added
        const char* conf_name;                 // the configuration file written in the data directory
        std::string conf;
        std::string settings_json; // written as the chain's settings.json; empty for none
        bool wallet_enabled, start_minimized, show_splash, reset_settings;
        const char* net_dir;    // the chain's directory under the data directory
        bool own_blocks_dir;    // -blocksdir names a directory of its own
        bool settings_file;     // a settings file is in use
        std::map<std::string, std::string> node_settings; // among the values read
    };
    const Case cases[] = {
        {"nothing given", {}, "vorlentkiv.conf", "", "",
         true, false, true, false, "", false, true, {{"dbcache", ""}, {"signer", ""}, {"listen", ""}}},
        {"the command line", {"-disablewallet", "-min", "-resetguisettings", "-dbcache=300", "-signer=/usr/bin/sign", "-nolisten"},
         "vorlentkiv.conf", "", "",
         false, true, false, true, "", false, true, {{"dbcache", "300"}, {"signer", "/usr/bin/sign"}, {"listen", "0"}}},
        {"the configuration file", {}, "vorlentkiv.conf", "disablewallet=1\nsplash=0\nresetguisettings=1\nsigner=/opt/sign\n", "",
         false, false, false, true, "", false, true, {{"signer", "/opt/sign"}}},
        {"the command line over settings.json over the file", {"-dbcache=200"}, "vorlentkiv.conf",
         "dbcache=100\nsigner=/conf/sign\nmin=1\n", R"({"dbcache": "75", "signer": "/stored/sign"})",
         true, true, false, false, "", false, true, {{"dbcache", "200"}, {"signer", "/stored/sign"}}},
        {"a test chain, a blocks directory elsewhere, a named file, no settings",
         {"-regtest", "-nosettings", "-conf=other.conf", "-splash=0"}, "other.conf", "[regtest]\ndbcache=64\n", "",
         true, false, false, false, "regtest", true, false, {{"dbcache", "64"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_util::TempDir data;
        test_util::TempDir blocks;
        test_util::WriteText(data.path() / c.conf_name, c.conf);
        const auto in = [&](const fs::path& dir) { return *c.net_dir ? dir / c.net_dir : dir; };
        const fs::path net = in(data.path());
        if (!c.settings_json.empty()) {
            fs::create_directories(net);
            test_util::WriteText(net / "settings.json", c.settings_json);
        }
        std::vector<std::string> command_line{c.command_line};
        command_line.push_back("-datadir=" + fs::PathToString(data.path()));
        if (c.own_blocks_dir) command_line.push_back("-blocksdir=" + fs::PathToString(blocks.path()));
        ArgsManager args;
        ParseInto(args, command_line);
        const auto failure = common::InitConfig(args);
        ASSERT_FALSE(failure) << failure->message.original;
        // The chain's section, as the chain selection gives it for the process's own manager.
        args.SelectConfigNetwork(args.GetChainTypeString());

        const GuiOptions options = GuiOptionsFromArgs(args);
        EXPECT_EQ(options.wallet_enabled, c.wallet_enabled);
        EXPECT_EQ(options.start_minimized, c.start_minimized);
        EXPECT_EQ(options.show_splash, c.show_splash);
        EXPECT_EQ(options.reset_settings, c.reset_settings);
        EXPECT_EQ(options.data_dir, net);
        EXPECT_EQ(options.blocks_dir, in(c.own_blocks_dir ? blocks.path() : data.path()) / "blocks");
        EXPECT_TRUE(fs::is_directory(options.blocks_dir));
        EXPECT_EQ(options.config_file, data.path() / c.conf_name);
        EXPECT_EQ(options.settings_file, c.settings_file ? std::optional{net / "settings.json"} : std::nullopt);
        EXPECT_EQ(options.options_help, args.GetHelpMessage());
        EXPECT_FALSE(options.options_help.empty());
        // Every node setting the options model shows has its value, and only those.
        std::vector<std::string> names;
        for (const auto& [name, value] : options.node_settings) names.push_back(name);
        std::vector<std::string> shown{OptionsModel::NodeSettingNames()};
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(names, shown);
        for (const auto& [name, value] : c.node_settings) EXPECT_EQ(options.node_settings.at(name), value) << name;
        SelectParams(ChainType::MAIN);
    }
}

TEST(IntroOptions, ReadFromTheCommandLine)
{
    struct Case {
        std::vector<std::string> command_line;
        bool datadir_given, choose_datadir, reset_gui_settings;
        int64_t prune_mib;
        bool prune_given;
        std::optional<ChainType> chain;
    };
    const Case cases[] = {
        {{}, false, false, false, 0, false, ChainType::MAIN},
        {{"-datadir=/some/where", "-choosedatadir", "-resetguisettings", "-prune=550"}, true, true, true, 550, true, ChainType::MAIN},
        // An empty -datadir names nothing; a negated prune is given, as no pruning.
        {{"-datadir=", "-noprune", "-regtest"}, false, false, false, 0, true, ChainType::REGTEST},
        {{"-prune=1", "-choosedatadir=0", "-chain=signet"}, false, false, false, 1, true, ChainType::SIGNET},
        // Two chains: none, and the chooser stops start-up.
        {{"-regtest", "-testnet"}, false, false, false, 0, false, std::nullopt},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& arg : c.command_line) shown += arg + " ";
        SCOPED_TRACE(shown);
        ArgsManager args;
        ParseInto(args, c.command_line);
        const IntroOptions options = IntroOptionsFromArgs(args);
        EXPECT_EQ(options.datadir_given, c.datadir_given);
        EXPECT_EQ(options.choose_datadir, c.choose_datadir);
        EXPECT_EQ(options.reset_gui_settings, c.reset_gui_settings);
        EXPECT_EQ(options.prune_mib, c.prune_mib);
        EXPECT_EQ(options.prune_given, c.prune_given);
        EXPECT_EQ(options.chain, c.chain);
    }
}

} // namespace
