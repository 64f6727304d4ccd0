#ifndef VORLENT_COMMON_SETTINGS_H
#define VORLENT_COMMON_SETTINGS_H

#include <univalue/univalue.h>
#include <util/fs.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace common {

/** One option value: a JSON string from the command line or the configuration
 *  file, boolean false for a negation ("-nofoo"), any JSON from settings.json. */
using SettingsValue = UniValue;

/** The four places option values come from. Names are stored without '-'. */
struct Settings {
    std::map<std::string, SettingsValue> forced_values;
    std::map<std::string, std::vector<SettingsValue>> command_line_values;
    std::map<std::string, SettingsValue> rw_settings;
    //! section ("" outside any section) -> name -> values in file order
    std::map<std::string, std::map<std::string, std::vector<SettingsValue>>> config_values;
};

/** The values of one source. A single value is a span of one, even an array. */
struct SettingsSpan {
    explicit SettingsSpan() = default;
    explicit SettingsSpan(const SettingsValue& value) noexcept : SettingsSpan(&value, 1) {}
    explicit SettingsSpan(const SettingsValue* d, size_t s) noexcept : data(d), size(s) {}
    explicit SettingsSpan(const std::vector<SettingsValue>& vec) noexcept;
    const SettingsValue* begin() const; //!< first value after the last negation
    const SettingsValue* end() const;
    bool empty() const;        //!< no values, or the last one is a negation
    bool last_negated() const; //!< the last value is a negation
    size_t negated() const;    //!< values up to and including the last negation

    const SettingsValue* data = nullptr;
    size_t size = 0;
};

/** The sources in the order every lookup visits them. */
enum class SettingSource {
    FORCED_VALUE,
    COMMAND_LINE_VALUE,
    RW_SETTING,
    CONFIG_NETWORK_SECTION,
    CONFIG_DEFAULT_SECTION,
};

/** The one effective value of name (null when unset). Inside a configuration
 *  section the first value after the last negation wins, elsewhere the last;
 *  chain switches take the last everywhere and ignore negations. */
SettingsValue GetSetting(const Settings& settings, const std::string& section, const std::string& name,
                         bool skip_default_section, bool persistent_only, bool chain_switch);

/** Every value of a list option: from the highest source that has values,
 *  plus configuration values after a command line that negates and then adds. */
std::vector<SettingsValue> GetSettingsList(const Settings& settings, const std::string& section,
                                           const std::string& name, bool skip_default_section);

/** Whether only the configuration file's default section sets name. */
bool OnlyHasDefaultSectionSetting(const Settings& settings, const std::string& section, const std::string& name);

/** Name of the comment member every settings file begins with. */
inline constexpr const char* SETTINGS_COMMENT_KEY = "_warning_";
/** The most read of a configuration or settings file: a name that gives bytes without end (a
 *  device, a FIFO fed forever) is refused at this length, never held in memory whole. */
inline constexpr uint64_t MAX_START_FILE_BYTES{uint64_t{32} << 20};

/** Read a settings file into values; an absent file is an empty set. Clears
 *  both outputs first; false with messages in errors on failure. */
bool ReadSettings(const fs::path& path, std::map<std::string, SettingsValue>& values,
                  std::vector<std::string>& errors);

/** Write values as a settings file at path, durably: every write, the close
 *  and the sync are checked, and a failed file is removed again. Appends to
 *  errors (not cleared) and returns false on failure. */
bool WriteSettings(const fs::path& path, const std::map<std::string, SettingsValue>& values,
                   std::vector<std::string>& errors);

/** Replace the settings file at path without ever leaving it cut short: the values go to
 *  tmp_path, which is then renamed over path and the directory synced (util::ReplaceFile).
 *  On failure the file at path is as it was, a temporary file this call wrote is removed, one
 *  line per problem is appended to errors, and the result is false. */
bool WriteSettingsDurably(const fs::path& path, const fs::path& tmp_path,
                          const std::map<std::string, SettingsValue>& values, std::vector<std::string>& errors);

} // namespace common

#endif // VORLENT_COMMON_SETTINGS_H
