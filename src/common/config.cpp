#include <common/args.h>

#include <logging.h>
#include <tinyformat.h>
#include <util/file_kind.h>
#include <util/string.h>

#include <cassert>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

namespace {
/** Trimmed from both ends of every line, key and value. */
constexpr std::string_view CONF_WHITESPACE = " \t\r\n";

/** The rest of the stream in one string, allocated once when the stream tells its size (a
 *  file does): a line may be as long as the file, and every copy of it costs as much again. */
std::string ReadRest(std::istream& stream)
{
    // A directory (as -noconf names) tells a size of no meaning; no real file comes near this.
    constexpr std::streamoff MAX_RESERVE{std::streamoff{1} << 30};
    std::string text;
    const std::streampos start{stream.tellg()};
    if (start != std::streampos(-1) && stream.seekg(0, std::ios::end)) {
        const std::streampos end{stream.tellg()};
        if (end != std::streampos(-1) && end > start && end - start <= MAX_RESERVE) {
            text.reserve(static_cast<size_t>(end - start));
        }
        stream.seekg(start);
    }
    stream.clear();
    char chunk[65536];
    while (stream.read(chunk, sizeof(chunk)) || stream.gcount() > 0) text.append(chunk, static_cast<size_t>(stream.gcount()));
    return text;
}

/** A parse error names the file (filepath, as the caller names it) and the line. */
bool GetConfigOptions(std::istream& stream, const std::string& filepath, std::string& error,
                      std::vector<std::pair<std::string, std::string>>& options,
                      std::list<ConfigSection>& sections)
{
    const std::string text{ReadRest(stream)};
    std::string prefix;
    std::string_view rest{text};
    for (int linenr = 1; !rest.empty(); ++linenr) {
        // Lines as getline gives them: a last line without its line feed counts.
        const size_t end = rest.find('\n');
        std::string_view line{rest.substr(0, end)};
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);

        bool used_hash = false;
        if (const size_t pos = line.find('#'); pos != std::string_view::npos) {
            line = line.substr(0, pos);
            used_hash = true;
        }
        line = TrimStringView(line, CONF_WHITESPACE);
        if (line.empty()) continue;
        if (line.front() == '[' && line.back() == ']') {
            const std::string section{line.substr(1, line.size() - 2)};
            sections.emplace_back(ConfigSection{section, filepath, linenr});
            prefix = section + '.';
        } else if (line.front() == '-') {
            error = strprintf(
                "parse error on line %i of %s: %s, options in configuration file must be specified without leading -",
                linenr, filepath, std::string{line});
            return false;
        } else if (const size_t pos = line.find('='); pos != std::string_view::npos) {
            std::string name = prefix + std::string{TrimStringView(line.substr(0, pos), CONF_WHITESPACE)};
            if (used_hash && name.find("rpcpassword") != std::string::npos) {
                error = strprintf(
                    "parse error on line %i of %s, using # in rpcpassword can be ambiguous and should be avoided", linenr,
                    filepath);
                return false;
            }
            if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot >= prefix.size()) {
                sections.emplace_back(ConfigSection{name.substr(0, dot), filepath, linenr});
            }
            // The value's one copy: it is moved from here on.
            options.emplace_back(std::move(name), std::string{TrimStringView(line.substr(pos + 1), CONF_WHITESPACE)});
        } else {
            const std::string trimmed{line};
            error = strprintf("parse error on line %i of %s: %s", linenr, filepath, trimmed);
            if (trimmed.size() >= 2 && trimmed.starts_with("no")) {
                error += strprintf(", if you intended to specify a negated option, use %s=1 instead", trimmed);
            }
            return false;
        }
    }
    return true;
}

/** A configuration file's text: a regular file or a FIFO with a writer (a shell's process
 *  substitution), links followed, read within the bound; any other kind, a FIFO with no writer or
 *  a longer text is refused at once, naming the path. */
util::WholeFile ReadConfigFile(const fs::path& path)
{
    util::WholeFileOptions options;
    options.max_bytes = common::MAX_START_FILE_BYTES;
    options.fifo = true;
    return util::ReadWholeFile(path, options);
}

bool IsConfSupported(const KeyInfo& key, std::string& error)
{
    if (key.name == "conf") {
        error = "conf cannot be set in the configuration file; use includeconf= if you want to include additional "
                "config files";
        return false;
    }
    if (key.name == "reindex") {
        // Not refused: it stays valid, but is almost always left there by mistake.
        LogMessage(VLLog::Level::Warning,
                   "Warning: reindex=1 is set in the configuration file, which will significantly slow down "
                   "startup. Consider removing or commenting out this option for better performance, unless there "
                   "is currently a condition which makes rebuilding the indexes necessary\n");
    }
    return true;
}
} // namespace

bool ArgsManager::ReadConfigStream(std::istream& stream, const std::string& filepath, std::string& error,
                                   bool ignore_invalid_keys)
{
    std::lock_guard<RecursiveMutex> lock(m_args_lock);
    std::vector<std::pair<std::string, std::string>> options;
    if (!GetConfigOptions(stream, filepath, error, options, m_seen_sections)) return false;
    for (auto& [name, value] : options) {
        const KeyInfo key = InterpretKey(name);
        const std::optional<unsigned int> flags = GetArgFlags('-' + key.name);
        if (!IsConfSupported(key, error)) return false;
        if (flags && !key.negated) {
            // A plain assignment is its text; moved, since a line may be as long as the file.
            m_setting_sources.config_values[key.section][key.name].emplace_back(std::move(value));
        } else if (flags) {
            std::optional<common::SettingsValue> setting = InterpretValue(key, &value, *flags, error);
            if (!setting) return false;
            m_setting_sources.config_values[key.section][key.name].push_back(std::move(*setting));
        } else if (ignore_invalid_keys) {
            LogMessage(VLLog::Level::Info, "Ignoring unknown configuration value %s\n", name);
        } else {
            error = strprintf("Invalid configuration value %s", name);
            return false;
        }
    }
    return true;
}

bool ArgsManager::ReadConfigFiles(std::string& error, bool ignore_invalid_keys)
{
    {
        std::lock_guard<RecursiveMutex> lock(m_args_lock);
        m_setting_sources.config_values.clear();
        m_seen_sections.clear();
        m_config_path = AbsPathForConfigVal(*this, GetPathArg("-conf", VORLENT_CONF_FILENAME), /*net_specific=*/false);
    }

    const fs::path conf_path = GetConfigFilePath();
    // -noconf names the data directory itself: no file is read.
    std::optional<std::string> conf_text;
    if (!IsArgNegated("-conf")) {
        util::WholeFile conf{ReadConfigFile(conf_path)};
        if (conf.content) {
            conf_text = std::move(conf.content);
        } else if (!conf.missing && conf.error == 0) {
            // Of a kind no configuration file is, or too long: refused, set or not.
            error = "-conf: " + conf.refusal;
            return false;
        } else if (IsArgSet("-conf")) {
            error = strprintf("specified config file \"%s\" could not be opened.", fs::PathToString(conf_path));
            return false;
        }
    }
    if (conf_text) {
        std::istringstream stream{std::move(*conf_text)};
        if (!ReadConfigStream(stream, fs::PathToString(conf_path), error, ignore_invalid_keys)) return false;

        bool use_conf_file;
        {
            std::lock_guard<RecursiveMutex> lock(m_args_lock);
            if (auto it = m_setting_sources.command_line_values.find("includeconf");
                it != m_setting_sources.command_line_values.end()) {
                // ParseParameters refuses every other command-line use.
                assert(common::SettingsSpan(it->second).last_negated());
                use_conf_file = false;
            } else {
                use_conf_file = true;
            }
        }
        if (use_conf_file) {
            std::string chain_id = GetChainTypeString();
            std::vector<std::string> conf_file_names;

            const auto add_includes = [&](const std::string& network, size_t skip = 0) {
                size_t num_values = 0;
                std::lock_guard<RecursiveMutex> lock(m_args_lock);
                if (auto section = m_setting_sources.config_values.find(network);
                    section != m_setting_sources.config_values.end()) {
                    if (auto values = section->second.find("includeconf"); values != section->second.end()) {
                        for (size_t i = std::max(skip, common::SettingsSpan(values->second).negated());
                             i < values->second.size(); ++i) {
                            conf_file_names.push_back(values->second[i].get_str());
                        }
                        num_values = values->second.size();
                    }
                }
                return num_values;
            };

            // The chain's own section first, then the default section.
            const size_t chain_includes = add_includes(chain_id);
            const size_t default_includes = add_includes({});

            for (const std::string& conf_file_name : conf_file_names) {
                util::WholeFile included{ReadConfigFile(AbsPathForConfigVal(*this, fs::PathFromString(conf_file_name),
                                                                                   /*net_specific=*/false))};
                if (included.content) {
                    std::istringstream conf_file_stream{std::move(*included.content)};
                    if (!ReadConfigStream(conf_file_stream, conf_file_name, error, ignore_invalid_keys)) return false;
                    LogMessage(VLLog::Level::Info, "Included configuration file %s\n", conf_file_name);
                } else {
                    error = "Failed to include configuration file " + conf_file_name;
                    if (!included.missing && included.error == 0) error += ": -includeconf: " + included.refusal;
                    return false;
                }
            }

            // Includes are not followed into included files.
            conf_file_names.clear();
            add_includes(chain_id, /*skip=*/chain_includes);
            add_includes({}, /*skip=*/default_includes);
            const std::string chain_id_final = GetChainTypeString();
            if (chain_id_final != chain_id) add_includes(chain_id_final);
            for (const std::string& conf_file_name : conf_file_names) {
                std::cerr << "warning: -includeconf cannot be used from included files; ignoring -includeconf="
                          << conf_file_name << std::endl;
            }
        }
    }

    // A datadir= line must take effect from here on.
    ClearPathCache();
    if (!CheckDataDirOption(*this)) {
        if (const auto refusal{util::FolderRefusal(fs::absolute(GetPathArg("-datadir")))}) {
            error = "-datadir: " + *refusal;
            return false;
        }
        error = strprintf("specified data directory \"%s\" does not exist.", GetArg("-datadir", ""));
        return false;
    }
    return true;
}
