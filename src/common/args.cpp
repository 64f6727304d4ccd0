#include <common/args.h>

#include <chainparamsbase.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <cassert>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

const char* const VORLENT_CONF_FILENAME = "vorlentkiv.conf";
const char* const VORLENT_SETTINGS_FILENAME = "settings.json";

const std::vector<std::string> TEST_OPTIONS_DOC{
    "addrman (use deterministic addrman)",
};

ArgsManager gArgs;

namespace {
/** The stored name of an option: without one leading '-'. */
std::string SettingKey(const std::string& arg) { return arg.starts_with('-') ? arg.substr(1) : arg; }

/** Lexically normal, without a trailing separator. */
fs::path NormalizedPath(const fs::path& path)
{
    fs::path result = path.lexically_normal();
    if (!result.has_filename()) result = result.parent_path();
    return result;
}
} // namespace

KeyInfo InterpretKey(std::string key)
{
    KeyInfo result;
    if (const size_t dot = key.find('.'); dot != std::string::npos) {
        result.section = key.substr(0, dot);
        key.erase(0, dot + 1);
    }
    if (key.size() >= 2 && key.starts_with("no")) {
        key.erase(0, 2);
        result.negated = true;
    }
    result.name = std::move(key);
    return result;
}

std::optional<common::SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value, unsigned int flags,
                                                    std::string& error)
{
    if (key.negated) {
        if (flags & ArgsManager::NO_NEGATION) {
            error = strprintf("Negating of -%s is meaningless and therefore forbidden", key.name);
            return std::nullopt;
        }
        // -nofoo=0 reads as foo=1, the way a double negative would.
        if (value && !value->empty() && ParseIntLocaleIndependent<int>(*value) == 0) {
            LogMessage(VLLog::Level::Warning, "Warning: parsed potentially confusing double-negative -%s=%s\n", key.name,
                       *value);
            return common::SettingsValue{true};
        }
        return common::SettingsValue{false};
    }
    if (!value && (flags & ArgsManager::VALUE_REQUIRED)) {
        error = strprintf("Can not set -%s with no value. Please specify value with -%s=value.", key.name, key.name);
        return std::nullopt;
    }
    return common::SettingsValue{value ? *value : std::string{}};
}

std::optional<std::string> SettingToString(const common::SettingsValue& value)
{
    if (value.isNull()) return std::nullopt;
    if (value.isFalse()) return "0";
    if (value.isTrue()) return "1";
    if (value.isNum()) return value.getValStr();
    return value.get_str();
}

std::string SettingToString(const common::SettingsValue& value, const std::string& default_value)
{
    return SettingToString(value).value_or(default_value);
}

std::optional<int64_t> SettingToInt(const common::SettingsValue& value)
{
    if (value.isNull()) return std::nullopt;
    if (value.isFalse()) return 0;
    if (value.isTrue()) return 1;
    if (value.isNum()) return value.getInt<int64_t>();
    return ParseIntLocaleIndependent<int64_t>(value.get_str());
}

int64_t SettingToInt(const common::SettingsValue& value, int64_t default_value)
{
    return SettingToInt(value).value_or(default_value);
}

std::optional<bool> SettingToBool(const common::SettingsValue& value)
{
    if (value.isNull()) return std::nullopt;
    if (value.isBool()) return value.get_bool();
    const std::string& text = value.get_str();
    return text.empty() || ParseIntLocaleIndependent<int>(text) != 0;
}

bool SettingToBool(const common::SettingsValue& value, bool default_value)
{
    return SettingToBool(value).value_or(default_value);
}

ArgsManager::ArgsManager() = default;
ArgsManager::~ArgsManager() = default;

void ArgsManager::AddArg(const std::string& name, const std::string& help, unsigned int flags,
                         const OptionsCategory& cat)
{
    Assert((flags & ArgsManager::COMMAND) == 0);

    const size_t eq_index = name.find('=');
    std::string arg_name = name.substr(0, eq_index);
    std::string help_parameter = eq_index == std::string::npos ? std::string{} : name.substr(eq_index);

    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    auto& arg_map = m_registered_options[cat];
    const bool inserted = arg_map.emplace(arg_name, RegisteredOption{help_parameter, help, flags}).second;
    assert(inserted); // one name registered twice in one category
    if (flags & ArgsManager::NETWORK_SECTION_ONLY) m_network_section_only_names.emplace(arg_name);
}

void ArgsManager::AddHiddenArgs(const std::vector<std::string>& names)
{
    for (const std::string& name : names) AddArg(name, "", ArgsManager::ANY_VALUE, OptionsCategory::HIDDEN_OPTIONS);
}

std::optional<unsigned int> ArgsManager::GetArgFlags(const std::string& name) const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    for (const auto& [category, options] : m_registered_options) {
        if (auto it = options.find(name); it != options.end()) return it->second.flags;
    }
    return std::nullopt;
}

bool ArgsManager::ParseParameters(int argc, const char* const argv[], std::string& error)
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    m_setting_sources.command_line_values.clear();

    for (int i = 1; i < argc; ++i) {
        std::string key(argv[i]);
        // Process serial numbers that a desktop launcher may append.
        if (key.size() >= 5 && key.starts_with("-psn_")) continue;
        if (key == "-") break;

        std::optional<std::string> val;
        if (const size_t is_index = key.find('='); is_index != std::string::npos) {
            val = key.substr(is_index + 1);
            key.erase(is_index);
        }

        if (!key.starts_with('-')) {
            m_command_words.push_back(key);
            for (int j = i + 1; j < argc; ++j) m_command_words.emplace_back(argv[j]);
            break;
        }

        if (key.starts_with("--")) key.erase(0, 1);
        key.erase(0, 1);
        const KeyInfo keyinfo = InterpretKey(key);
        const std::optional<unsigned int> flags = GetArgFlags('-' + keyinfo.name);
        if (!flags || !keyinfo.section.empty()) {
            error = strprintf("Invalid parameter %s", argv[i]);
            return false;
        }

        std::optional<common::SettingsValue> value = InterpretValue(keyinfo, val ? &*val : nullptr, *flags, error);
        if (!value) return false;
        m_setting_sources.command_line_values[keyinfo.name].push_back(std::move(*value));
    }

    if (auto it = m_setting_sources.command_line_values.find("includeconf");
        it != m_setting_sources.command_line_values.end()) {
        const common::SettingsSpan values{it->second};
        if (!values.empty()) {
            error = "-includeconf cannot be used from commandline; -includeconf=" + values.begin()->write();
            return false;
        }
    }
    return true;
}

void ArgsManager::SelectConfigNetwork(const std::string& network)
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    m_selected_network = network;
}

std::vector<std::string> ArgsManager::GetCommandWords() const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    return m_command_words;
}

bool ArgsManager::UseDefaultSection(const std::string& arg) const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    return m_selected_network == ChainTypeToString(ChainType::MAIN) || !m_network_section_only_names.contains(arg);
}

common::SettingsValue ArgsManager::GetSetting(const std::string& arg) const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    return common::GetSetting(m_setting_sources, m_selected_network, SettingKey(arg), !UseDefaultSection(arg),
                              /*persistent_only=*/false, /*chain_switch=*/false);
}

std::vector<common::SettingsValue> ArgsManager::GetSettingsList(const std::string& arg) const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    return common::GetSettingsList(m_setting_sources, m_selected_network, SettingKey(arg), !UseDefaultSection(arg));
}

std::optional<std::string> ArgsManager::GetArg(const std::string& arg) const { return SettingToString(GetSetting(arg)); }
std::string ArgsManager::GetArg(const std::string& arg, const std::string& default_value) const
{
    return SettingToString(GetSetting(arg), default_value);
}
std::optional<int64_t> ArgsManager::GetIntArg(const std::string& arg) const { return SettingToInt(GetSetting(arg)); }
int64_t ArgsManager::GetIntArg(const std::string& arg, int64_t default_value) const
{
    return SettingToInt(GetSetting(arg), default_value);
}
std::optional<bool> ArgsManager::GetBoolArg(const std::string& arg) const { return SettingToBool(GetSetting(arg)); }
bool ArgsManager::GetBoolArg(const std::string& arg, bool default_value) const
{
    return SettingToBool(GetSetting(arg), default_value);
}

std::vector<std::string> ArgsManager::GetArgs(const std::string& arg) const
{
    std::vector<std::string> result;
    for (const common::SettingsValue& value : GetSettingsList(arg)) {
        result.push_back(value.isFalse() ? "0" : value.isTrue() ? "1" : value.get_str());
    }
    return result;
}

fs::path ArgsManager::GetPathArg(const std::string& arg, const fs::path& default_value) const
{
    if (IsArgNegated(arg)) return fs::path{};
    const std::string path_str = GetArg(arg, "");
    if (path_str.empty()) return default_value;
    return NormalizedPath(fs::PathFromString(path_str));
}

bool ArgsManager::IsArgSet(const std::string& arg) const { return !GetSetting(arg).isNull(); }
bool ArgsManager::IsArgNegated(const std::string& arg) const { return GetSetting(arg).isFalse(); }

void ArgsManager::ForceSetArg(const std::string& arg, const std::string& value)
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    m_setting_sources.forced_values[SettingKey(arg)] = value;
}

bool ArgsManager::SoftSetArg(const std::string& arg, const std::string& value)
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    if (IsArgSet(arg)) return false;
    ForceSetArg(arg, value);
    return true;
}

bool ArgsManager::SoftSetBoolArg(const std::string& arg, bool value) { return SoftSetArg(arg, value ? "1" : "0"); }

fs::path DefaultDataDirUnder(const char* home, DataDirPlatform platform)
{
    const fs::path home_path = (home == nullptr || home[0] == '\0') ? fs::path("/") : fs::path(home);
    switch (platform) {
    case DataDirPlatform::MACOS: return home_path / "Library/Application Support/Vorlent-Kiv";
    case DataDirPlatform::UNIX: return home_path / ".vorlentkiv";
    }
    assert(false);
}

fs::path GetDefaultDataDir()
{
#ifdef __APPLE__
    constexpr DataDirPlatform platform{DataDirPlatform::MACOS};
#else
    // Not the macOS place: a directory found there on this system is neither used nor moved.
    constexpr DataDirPlatform platform{DataDirPlatform::UNIX};
#endif
    return DefaultDataDirUnder(std::getenv("HOME"), platform);
}

fs::path ArgsManager::GetDataDir(bool net_specific) const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    fs::path& path = net_specific ? m_network_dir_cache : m_base_dir_cache;
    if (!path.empty()) return path;

    const fs::path datadir = GetPathArg("-datadir");
    if (!datadir.empty()) {
        path = fs::absolute(datadir);
        std::error_code ec; // a name that cannot be looked at is no folder either
        if (!fs::is_directory(path, ec)) {
            path = fs::path{};
            return path;
        }
    } else {
        path = GetDefaultDataDir();
    }
    if (net_specific && !BaseParams().DataDir().empty()) path /= fs::PathFromString(BaseParams().DataDir());
    return path;
}

fs::path ArgsManager::GetBlocksDirPath() const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    fs::path& path = m_blocks_dir_cache;
    if (!path.empty()) return path;

    if (IsArgSet("-blocksdir")) {
        path = fs::absolute(GetPathArg("-blocksdir"));
        std::error_code ec;
        if (!fs::is_directory(path, ec)) {
            path = fs::path{};
            return path;
        }
    } else {
        path = GetDataDir(false);
    }
    path /= fs::PathFromString(BaseParams().DataDir());
    path /= "blocks";
    fs::create_directories(path);
    return path;
}

void ArgsManager::ClearPathCache()
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    m_base_dir_cache = fs::path{};
    m_network_dir_cache = fs::path{};
    m_blocks_dir_cache = fs::path{};
}

fs::path ArgsManager::GetConfigFilePath() const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    return *Assert(m_config_path);
}

bool CheckDataDirOption(const ArgsManager& args)
{
    const fs::path datadir = args.GetPathArg("-datadir");
    std::error_code ec;
    return datadir.empty() || fs::is_directory(fs::absolute(datadir), ec);
}

fs::path AbsPathForConfigVal(const ArgsManager& args, const fs::path& path, bool net_specific)
{
    if (path.is_absolute()) return path;
    return fsbridge::AbsPathJoin(args.GetDataDir(net_specific), path);
}

std::string HelpMessageGroup(const std::string& message) { return message + "\n\n"; }

std::string HelpMessageOpt(const std::string& option, const std::string& message)
{
    constexpr size_t screen_width = 79;
    constexpr size_t opt_indent = 2;
    constexpr size_t msg_indent = 7;
    return std::string(opt_indent, ' ') + option + "\n" + std::string(msg_indent, ' ') +
           FormatParagraph(message, screen_width - msg_indent, msg_indent) + "\n\n";
}

std::string ArgsManager::GetHelpMessage() const
{
    const bool show_debug = GetBoolArg("-help-debug", false);

    std::string usage;
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    for (const auto& [category, options] : m_registered_options) {
        switch (category) {
        case OptionsCategory::GENERAL_OPTIONS: usage += HelpMessageGroup("Options:"); break;
        case OptionsCategory::CONNECTION_OPTIONS: usage += HelpMessageGroup("Connection options:"); break;
        case OptionsCategory::WALLET_OPTIONS: usage += HelpMessageGroup("Wallet options:"); break;
        case OptionsCategory::WALLET_DEBUG_OPTIONS:
            if (show_debug) usage += HelpMessageGroup("Wallet debugging/testing options:");
            break;
        case OptionsCategory::ZEROMQ_OPTIONS: usage += HelpMessageGroup("ZeroMQ notification options:"); break;
        case OptionsCategory::DEBUG_OPTIONS: usage += HelpMessageGroup("Debugging/Testing options:"); break;
        case OptionsCategory::CHAIN_OPTIONS: usage += HelpMessageGroup("Chain selection options:"); break;
        case OptionsCategory::RELAY_OPTIONS: usage += HelpMessageGroup("Node relay options:"); break;
        case OptionsCategory::BLOCK_CREATION_OPTIONS: usage += HelpMessageGroup("Block creation options:"); break;
        case OptionsCategory::RPC_OPTIONS: usage += HelpMessageGroup("RPC server options:"); break;
        case OptionsCategory::UI_OPTIONS: usage += HelpMessageGroup("UI Options:"); break;
        case OptionsCategory::COMMAND_LIST: usage += HelpMessageGroup("Commands:"); break;
        case OptionsCategory::REGISTER_COMMAND_LIST: usage += HelpMessageGroup("Register Commands:"); break;
        case OptionsCategory::HIDDEN_OPTIONS: return usage;
        }
        for (const auto& [name, option] : options) {
            if (!show_debug && (option.flags & ArgsManager::DEBUG_HELP_ONLY)) continue;
            usage += HelpMessageOpt(name + option.help_parameter, option.help_text);
        }
    }
    return usage;
}

bool HelpRequested(const ArgsManager& args)
{
    return args.IsArgSet("-?") || args.IsArgSet("-h") || args.IsArgSet("-help") || args.IsArgSet("-help-debug");
}

void SetupHelpOptions(ArgsManager& args)
{
    args.AddArg("-?", "Print this help message and exit", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
    args.AddHiddenArgs({"-h", "-help"});
}

std::set<std::string> ArgsManager::GetUnsuitableSectionOnlyArgs() const
{
    std::set<std::string> unsuitables;
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    if (m_selected_network.empty() || m_selected_network == ChainTypeToString(ChainType::MAIN)) return unsuitables;
    for (const std::string& arg : m_network_section_only_names) {
        if (common::OnlyHasDefaultSectionSetting(m_setting_sources, m_selected_network, SettingKey(arg))) {
            unsuitables.insert(arg);
        }
    }
    return unsuitables;
}

std::list<ConfigSection> ArgsManager::GetUnrecognizedSections() const
{
    static const std::set<std::string> available_sections{
        ChainTypeToString(ChainType::REGTEST), ChainTypeToString(ChainType::SIGNET),
        ChainTypeToString(ChainType::TESTNET), ChainTypeToString(ChainType::TESTNET4),
        ChainTypeToString(ChainType::MAIN),
    };
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    std::list<ConfigSection> unrecognized = m_seen_sections;
    unrecognized.remove_if([](const ConfigSection& s) { return available_sections.contains(s.name); });
    return unrecognized;
}

ArgsManager::ChainArg ArgsManager::GetChainArg() const
{
    const auto get_net = [&](const std::string& arg) {
        std::lock_guard<RecursiveMutex> lock(m_args_lock);
        const common::SettingsValue value =
            common::GetSetting(m_setting_sources, /*section=*/"", SettingKey(arg), /*skip_default_section=*/false,
                               /*persistent_only=*/false, /*chain_switch=*/true);
        return value.isNull() ? false
               : value.isBool() ? value.get_bool()
                                : (value.get_str().empty() || ParseIntLocaleIndependent<int>(value.get_str()) != 0);
    };

    const bool fRegTest = get_net("-regtest");
    const bool fSigNet = get_net("-signet");
    const bool fTestNet = get_net("-testnet");
    const bool fTestNet4 = get_net("-testnet4");
    const std::optional<std::string> chain_arg = GetArg("-chain");

    if (int{chain_arg.has_value()} + fRegTest + fSigNet + fTestNet + fTestNet4 > 1) {
        throw std::runtime_error(
            "Invalid combination of -regtest, -signet, -testnet, -testnet4 and -chain. Can use at most one.");
    }
    if (chain_arg) {
        if (std::optional<ChainType> parsed = ChainTypeFromString(*chain_arg)) return *parsed;
        return *chain_arg;
    }
    if (fRegTest) return ChainType::REGTEST;
    if (fSigNet) return ChainType::SIGNET;
    if (fTestNet) return ChainType::TESTNET;
    if (fTestNet4) return ChainType::TESTNET4;
    return ChainType::MAIN;
}

ChainType ArgsManager::GetChainType() const
{
    const ChainArg arg = GetChainArg();
    if (const ChainType* parsed = std::get_if<ChainType>(&arg)) return *parsed;
    throw std::runtime_error(strprintf("Unknown chain %s.", std::get<std::string>(arg)));
}

std::string ArgsManager::GetChainTypeString() const
{
    const ChainArg arg = GetChainArg();
    if (const ChainType* parsed = std::get_if<ChainType>(&arg)) return ChainTypeToString(*parsed);
    return std::get<std::string>(arg);
}

void ArgsManager::logArgsPrefix(const std::string& prefix, const std::string& section,
                                const std::map<std::string, std::vector<common::SettingsValue>>& args) const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    const std::string section_str = section.empty() ? "" : "[" + section + "] ";
    for (const auto& [name, values] : args) {
        for (const common::SettingsValue& value : values) {
            const std::optional<unsigned int> flags = GetArgFlags('-' + name);
            if (!flags) continue;
            const std::string value_str = (*flags & ArgsManager::MASK_IN_LOG) ? "****" : value.write();
            LogMessage(VLLog::Level::Info, "%s %s%s=%s\n", prefix, section_str, name, value_str);
        }
    }
}

void ArgsManager::LogArgs() const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    for (const auto& [section, args] : m_setting_sources.config_values) {
        logArgsPrefix("Config file arg:", section, args);
    }
    for (const auto& [name, value] : m_setting_sources.rw_settings) {
        const std::optional<unsigned int> flags = GetArgFlags('-' + name);
        const std::string value_str = (flags && (*flags & ArgsManager::MASK_IN_LOG)) ? "****" : value.write();
        LogMessage(VLLog::Level::Info, "Setting file arg: %s = %s\n", name, value_str);
    }
    logArgsPrefix("Command-line arg:", "", m_setting_sources.command_line_values);
}

bool HasTestOption(const ArgsManager& args, const std::string& option)
{
    const std::vector<std::string> options = args.GetArgs("-test");
    return std::find(options.begin(), options.end(), option) != options.end();
}

bool ArgsManager::GetSettingsPath(fs::path* filepath, bool temp, bool backup) const
{
    fs::path settings = GetPathArg("-settings", VORLENT_SETTINGS_FILENAME);
    if (settings.empty()) return false;
    if (backup) settings += ".bak";
    if (filepath) {
        if (temp) settings += ".tmp";
        *filepath = fsbridge::AbsPathJoin(GetDataDir(/*net_specific=*/true), settings);
    }
    return true;
}

namespace {
void SaveErrors(const std::vector<std::string>& errors, std::vector<std::string>* error_out)
{
    for (const std::string& error : errors) {
        if (error_out) {
            error_out->emplace_back(error);
        } else {
            LogMessage(VLLog::Level::Error, "%s\n", error);
        }
    }
}
} // namespace

bool ArgsManager::ReadSettingsFile(std::vector<std::string>* errors)
{
    fs::path path;
    if (!GetSettingsPath(&path, /*temp=*/false)) return true; // settings disabled

    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    m_setting_sources.rw_settings.clear();
    std::vector<std::string> read_errors;
    if (!common::ReadSettings(path, m_setting_sources.rw_settings, read_errors)) {
        SaveErrors(read_errors, errors);
        return false;
    }
    for (const auto& [name, value] : m_setting_sources.rw_settings) {
        const KeyInfo key = InterpretKey(name);
        if (!GetArgFlags('-' + key.name)) LogMessage(VLLog::Level::Info, "Ignoring unknown rw_settings value %s\n", name);
    }
    return true;
}

bool ArgsManager::WriteSettingsFile(std::vector<std::string>* errors, bool backup) const
{
    fs::path path, path_tmp;
    if (!GetSettingsPath(&path, /*temp=*/false, backup) || !GetSettingsPath(&path_tmp, /*temp=*/true, backup)) {
        throw std::logic_error("Attempt to write settings file when dynamic settings are disabled.");
    }

    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    std::vector<std::string> write_errors;
    if (!common::WriteSettingsDurably(path, path_tmp, m_setting_sources.rw_settings, write_errors)) {
        SaveErrors(write_errors, errors);
        return false;
    }
    return true;
}

common::SettingsValue ArgsManager::GetPersistentSetting(const std::string& name) const
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    return common::GetSetting(m_setting_sources, m_selected_network, name, !UseDefaultSection("-" + name),
                              /*persistent_only=*/true, /*chain_switch=*/false);
}
