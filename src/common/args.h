#ifndef VORLENT_COMMON_ARGS_H
#define VORLENT_COMMON_ARGS_H

#include <common/settings.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <cstdint>
#include <istream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

class ArgsManager;

extern const char* const VORLENT_CONF_FILENAME;
extern const char* const VORLENT_SETTINGS_FILENAME;

/** The documented values of "-test". */
extern const std::vector<std::string> TEST_OPTIONS_DOC;

/** The process-wide option store. */
extern ArgsManager gArgs;

/** path when absolute, else path joined onto the (network) data directory. */
fs::path AbsPathForConfigVal(const ArgsManager& args, const fs::path& path, bool net_specific = true);

/** An option key taken apart: [section.][no]name. */
struct KeyInfo {
    std::string name;
    std::string section;
    bool negated{false};
};

/** key is written without its leading '-'. */
KeyInfo InterpretKey(std::string key);

/** The setting for key and its value text (null when the token had no '='),
 *  or nothing with error set. */
std::optional<common::SettingsValue> InterpretValue(const KeyInfo& key, const std::string* value, unsigned int flags,
                                                    std::string& error);

/** One section header (or section-qualified key) of a configuration file. */
struct ConfigSection {
    std::string name;
    std::string file;
    int line;
};

std::optional<std::string> SettingToString(const common::SettingsValue&);
std::string SettingToString(const common::SettingsValue&, const std::string&);
std::optional<int64_t> SettingToInt(const common::SettingsValue&);
int64_t SettingToInt(const common::SettingsValue&, int64_t);
std::optional<bool> SettingToBool(const common::SettingsValue&);
bool SettingToBool(const common::SettingsValue&, bool);

/** Help categories; their numeric order is the order of the help sections. */
enum class OptionsCategory {
    GENERAL_OPTIONS = 0,
    CONNECTION_OPTIONS = 1,
    WALLET_OPTIONS = 2,
    WALLET_DEBUG_OPTIONS = 3,
    ZEROMQ_OPTIONS = 4,
    DEBUG_OPTIONS = 5,
    CHAIN_OPTIONS = 6,
    RELAY_OPTIONS = 7,
    BLOCK_CREATION_OPTIONS = 8,
    RPC_OPTIONS = 9,
    UI_OPTIONS = 10,
    COMMAND_LIST = 11,
    REGISTER_COMMAND_LIST = 12,
    HIDDEN_OPTIONS = 13, //!< accepted, never listed
};

/** The system's option store: the registry, the command line, the
 *  configuration file, settings.json and forced values, merged on every
 *  lookup. Every member is guarded by one recursive lock; every lookup returns
 *  a copy, so any thread may read at any time. */
class ArgsManager
{
public:
    enum Flags : uint32_t {
        ANY_VALUE = 0x01,
        NO_NEGATION = 0x20,
        VALUE_REQUIRED = 0x40,
        DEBUG_HELP_ONLY = 0x100,
        NETWORK_SECTION_ONLY = 0x200,
        MASK_IN_LOG = 0x400,
        COMMAND = 0x800,
    };

    struct RegisteredOption {
        std::string help_parameter;
        std::string help_text;
        unsigned int flags;
    };

    //! A ChainType, or a -chain text that names no known chain.
    using ChainArg = std::variant<ChainType, std::string>;

    ArgsManager();
    ~ArgsManager();

    void AddArg(const std::string& name, const std::string& help, unsigned int flags, const OptionsCategory& cat);
    void AddHiddenArgs(const std::vector<std::string>& names);
    std::optional<unsigned int> GetArgFlags(const std::string& name) const;

    [[nodiscard]] bool ParseParameters(int argc, const char* const argv[], std::string& error);
    void SelectConfigNetwork(const std::string& network);
    std::vector<std::string> GetCommandWords() const;

    [[nodiscard]] bool ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                                        bool ignore_invalid_keys = false);
    [[nodiscard]] bool ReadConfigFiles(std::string& error, bool ignore_invalid_keys = false);

    common::SettingsValue GetSetting(const std::string& arg) const;
    std::vector<common::SettingsValue> GetSettingsList(const std::string& arg) const;
    bool UseDefaultSection(const std::string& arg) const;

    std::optional<std::string> GetArg(const std::string& arg) const;
    std::string GetArg(const std::string& arg, const std::string& default_value) const;
    std::optional<int64_t> GetIntArg(const std::string& arg) const;
    int64_t GetIntArg(const std::string& arg, int64_t default_value) const;
    std::optional<bool> GetBoolArg(const std::string& arg) const;
    bool GetBoolArg(const std::string& arg, bool default_value) const;
    std::vector<std::string> GetArgs(const std::string& arg) const;
    fs::path GetPathArg(const std::string& arg, const fs::path& default_value = {}) const;
    bool IsArgSet(const std::string& arg) const;
    bool IsArgNegated(const std::string& arg) const;

    void ForceSetArg(const std::string& arg, const std::string& value);
    bool SoftSetArg(const std::string& arg, const std::string& value);
    bool SoftSetBoolArg(const std::string& arg, bool value);

    /** Empty when -datadir names no existing directory. Needs the base
     *  parameters selected when net_specific. */
    fs::path GetDataDir(bool net_specific) const;
    /** Created when missing; empty when -blocksdir names no existing directory. */
    fs::path GetBlocksDirPath() const;
    void ClearPathCache();
    fs::path GetConfigFilePath() const;

    std::string GetHelpMessage() const;

    std::set<std::string> GetUnsuitableSectionOnlyArgs() const;
    std::list<ConfigSection> GetUnrecognizedSections() const;
    ChainArg GetChainArg() const;
    /** Throws std::runtime_error for conflicting switches or an unknown chain. */
    ChainType GetChainType() const;
    std::string GetChainTypeString() const;
    void LogArgs() const;

    /** False when settings are disabled (-nosettings); path gets the absolute file name. */
    bool GetSettingsPath(fs::path* filepath = nullptr, bool temp = false, bool backup = false) const;
    bool ReadSettingsFile(std::vector<std::string>* errors = nullptr);
    /** Throws std::logic_error when settings are disabled. */
    bool WriteSettingsFile(std::vector<std::string>* errors = nullptr, bool backup = false) const;
    common::SettingsValue GetPersistentSetting(const std::string& name) const;

    /** Run fn on the setting sources under the lock (for editing rw_settings). */
    template <typename Fn>
    void LockSettings(Fn&& fn)
    {
        std::lock_guard<std::recursive_mutex> lock(m_args_lock);
        fn(m_setting_sources);
    }

private:
    void logArgsPrefix(const std::string& prefix, const std::string& section,
                       const std::map<std::string, std::vector<common::SettingsValue>>& args) const;

    mutable std::recursive_mutex m_args_lock;
    common::Settings m_setting_sources;
    std::vector<std::string> m_command_words;
    std::string m_selected_network;
    std::set<std::string> m_network_section_only_names;
    std::map<OptionsCategory, std::map<std::string, RegisteredOption>> m_registered_options;
    std::list<ConfigSection> m_seen_sections;
    std::optional<fs::path> m_config_path;
    mutable fs::path m_blocks_dir_cache;
    mutable fs::path m_base_dir_cache;
    mutable fs::path m_network_dir_cache;
};

enum class DataDirPlatform { MACOS, UNIX };

/** The default data directory under the home directory home ("/" when null or empty):
 *  "Library/Application Support/Vorlent-Kiv" on macOS, ".vorlentkiv" elsewhere. */
fs::path DefaultDataDirUnder(const char* home, DataDirPlatform platform);

/** DefaultDataDirUnder($HOME) for the platform of this build. */
fs::path GetDefaultDataDir();

/** False exactly when -datadir is given and names no existing directory. */
bool CheckDataDirOption(const ArgsManager& args);

std::string HelpMessageGroup(const std::string& message);
std::string HelpMessageOpt(const std::string& option, const std::string& message);
bool HelpRequested(const ArgsManager& args);
void SetupHelpOptions(ArgsManager& args);

/** Whether "-test" holds exactly option. */
bool HasTestOption(const ArgsManager& args, const std::string& option);

#endif // VORLENT_COMMON_ARGS_H
