/*
 * Brings the process-wide gArgs, chain parameters and Qt store to the state of a regtest start-up
 * over a temporary directory, then builds the real node interface on them. The order matters:
 * options are registered before the command line is parsed, and the directory is set before the
 * configuration file and settings.json are read from it. The destructor releases the node and
 * selects the main network again. The stored values are read back from settings.json itself, not
 * from gArgs.
 */
#include <test/qt/util/real_node.h>

#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <common/settings.h>
#include <init/init.h>
#include <node/interface_ui.h>
#include <node/warnings.h>

#include <QCoreApplication>
#include <QSettings>

#include <gtest/gtest.h>

#include <map>

namespace qt_test {

void AddGuiReadOptions()
{
    for (const char* name : {"-regtest", "-dbcache=<n>", "-listen", "-signer=<cmd>", "-prune=<n>", "-proxy=<ip:port>"}) {
        // "-dbcache=<n>" gives "-dbcache"; "-listen" has no '=', so find returns npos and the
        // whole name is kept.
        const std::string bare{std::string{name}.substr(0, std::string{name}.find('='))};
        // gArgs outlives a RealNode, so the second one in a process finds these names already
        // registered.
        if (!gArgs.GetArgFlags(bare)) gArgs.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
    }
}

void AddStartOptions(ArgsManager& args)
{
    SetupServerArgs(args);
    for (const char* name : {"-choosedatadir", "-lang=<lang>", "-min", "-resetguisettings", "-splash", "-uiplatform"}) {
        args.AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::UI_OPTIONS);
    }
}

RealNode::RealNode(const std::vector<std::string>& extra_args, bool with_banman)
{
    AddGuiReadOptions();
    std::vector<const char*> argv{"vorlentkiv-qt", "-regtest"};
    for (const auto& arg : extra_args) argv.push_back(arg.c_str());
    std::string error;
    EXPECT_TRUE(gArgs.ParseParameters(int(argv.size()), argv.data(), error)) << error;
    SelectParams(ChainType::REGTEST);
    gArgs.SelectConfigNetwork("regtest");
    gArgs.ForceSetArg("-datadir", fs::PathToString(m_dir.path()));
    gArgs.ClearPathCache();
    fs::create_directories(NetDir());
    // The directory's own configuration file, whatever an earlier test named.
    gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("conf"); });
    std::string conf_error;
    EXPECT_TRUE(gArgs.ReadConfigFiles(conf_error, /*ignore_invalid_keys=*/true)) << conf_error;
    EXPECT_TRUE(gArgs.ReadSettingsFile());
    m_context.args = &gArgs;
    m_context.warnings = std::make_unique<node::Warnings>();
    if (with_banman) m_context.banman = std::make_unique<BanMan>(NetDir() / "banlist", &uiInterface, 24 * 60 * 60);
    m_node = interfaces::MakeNode(m_context);

    QCoreApplication::setOrganizationName("VorlentKiv");
    QCoreApplication::setApplicationName("VorlentKiv-Qt-regtest");
    QSettings{}.clear();
}

RealNode::~RealNode()
{
    // The interface works on m_context, so it goes before the ban manager and the warnings it may
    // use.
    m_node.reset();
    m_context.banman.reset();
    m_context.warnings.reset();
    QSettings{}.clear();
    gArgs.ForceSetArg("-datadir", "");
    gArgs.ClearPathCache();
    gArgs.SelectConfigNetwork("main");
    SelectParams(ChainType::MAIN);
}

namespace {
std::map<std::string, common::SettingsValue> ReadAll(const fs::path& file)
{
    std::map<std::string, common::SettingsValue> values;
    std::vector<std::string> errors;
    if (fs::exists(file)) {
        EXPECT_TRUE(common::ReadSettings(file, values, errors));
    }
    values.erase(common::SETTINGS_COMMENT_KEY);
    return values;
}
} // namespace

std::string RealNode::StoredAll() const
{
    std::string text;
    // Values are JSON text in the map's order: prune 550 and lang "de" give lang="de";prune=550;
    for (const auto& [name, value] : ReadAll(NetDir() / "settings.json")) text += name + "=" + value.write() + ";";
    return text;
}

std::string RealNode::Stored(const std::string& name) const
{
    const auto values = ReadAll(NetDir() / "settings.json");
    const auto it = values.find(name);
    // A stored empty string comes back as two quote characters, which tells it from an absent
    // name.
    return it == values.end() ? "" : it->second.write();
}

} // namespace qt_test
