#include <common/settings.h>

#include <tinyformat.h>
#include <util/file_kind.h>
#include <util/fs_helpers.h>
#include <util/replace_file.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

namespace common {
namespace {

/** Hand every source that has values for name to fn, in SettingSource order. */
template <typename Fn>
void MergeSettings(const Settings& settings, const std::string& section, const std::string& name, Fn&& fn)
{
    if (auto it = settings.forced_values.find(name); it != settings.forced_values.end()) {
        fn(SettingsSpan(it->second), SettingSource::FORCED_VALUE);
    }
    if (auto it = settings.command_line_values.find(name); it != settings.command_line_values.end()) {
        fn(SettingsSpan(it->second), SettingSource::COMMAND_LINE_VALUE);
    }
    if (auto it = settings.rw_settings.find(name); it != settings.rw_settings.end()) {
        fn(SettingsSpan(it->second), SettingSource::RW_SETTING);
    }
    if (!section.empty()) {
        if (auto sec = settings.config_values.find(section); sec != settings.config_values.end()) {
            if (auto it = sec->second.find(name); it != sec->second.end()) {
                fn(SettingsSpan(it->second), SettingSource::CONFIG_NETWORK_SECTION);
            }
        }
    }
    if (auto sec = settings.config_values.find(""); sec != settings.config_values.end()) {
        if (auto it = sec->second.find(name); it != sec->second.end()) {
            fn(SettingsSpan(it->second), SettingSource::CONFIG_DEFAULT_SECTION);
        }
    }
}

bool IsConfigSource(SettingSource source)
{
    return source == SettingSource::CONFIG_NETWORK_SECTION || source == SettingSource::CONFIG_DEFAULT_SECTION;
}

} // namespace

SettingsSpan::SettingsSpan(const std::vector<SettingsValue>& vec) noexcept : SettingsSpan(vec.data(), vec.size()) {}
const SettingsValue* SettingsSpan::begin() const { return data + negated(); }
const SettingsValue* SettingsSpan::end() const { return data + size; }
bool SettingsSpan::empty() const { return size == 0 || last_negated(); }
bool SettingsSpan::last_negated() const { return size > 0 && data[size - 1].isFalse(); }
size_t SettingsSpan::negated() const
{
    for (size_t i = size; i > 0; --i) {
        if (data[i - 1].isFalse()) return i;
    }
    return 0;
}

SettingsValue GetSetting(const Settings& settings, const std::string& section, const std::string& name,
                         bool skip_default_section, bool persistent_only, bool chain_switch)
{
    SettingsValue result;
    bool done = false;
    MergeSettings(settings, section, name, [&](SettingsSpan span, SettingSource source) {
        if (done) return;
        // A negation in the default section still reaches network-only options.
        if (skip_default_section && source == SettingSource::CONFIG_DEFAULT_SECTION && !span.last_negated()) return;
        if (persistent_only &&
            (source == SettingSource::FORCED_VALUE || source == SettingSource::COMMAND_LINE_VALUE)) {
            return;
        }
        if (span.size == 0) return;
        // -notestnet neither selects nor hides a lower source's switch.
        if (chain_switch && span.last_negated()) return;
        if (span.last_negated()) {
            result = false;
        } else if (IsConfigSource(source) && !chain_switch) {
            result = *span.begin();
        } else {
            result = span.data[span.size - 1];
        }
        done = true;
    });
    return result;
}

std::vector<SettingsValue> GetSettingsList(const Settings& settings, const std::string& section,
                                           const std::string& name, bool skip_default_section)
{
    std::vector<SettingsValue> result;
    bool done = false;
    bool negated_empty = false;
    MergeSettings(settings, section, name, [&](SettingsSpan span, SettingSource source) {
        const bool revivable = IsConfigSource(source) && !negated_empty;
        if (skip_default_section && source == SettingSource::CONFIG_DEFAULT_SECTION) return;
        if (!done || revivable) {
            for (const SettingsValue* v = span.begin(); v != span.end(); ++v) {
                if (v->isArray()) {
                    for (const auto& item : v->getValues()) result.push_back(item);
                } else {
                    result.push_back(*v);
                }
            }
        }
        if (span.negated() > 0 || source == SettingSource::FORCED_VALUE) done = true;
        if (span.last_negated() && result.empty()) negated_empty = true;
    });
    return result;
}

bool OnlyHasDefaultSectionSetting(const Settings& settings, const std::string& section, const std::string& name)
{
    bool has_default_section_setting = false;
    bool has_other_setting = false;
    MergeSettings(settings, section, name, [&](SettingsSpan span, SettingSource source) {
        if (span.empty()) return;
        if (source == SettingSource::CONFIG_DEFAULT_SECTION) {
            has_default_section_setting = true;
        } else {
            has_other_setting = true;
        }
    });
    return has_default_section_setting && !has_other_setting;
}

bool ReadSettings(const fs::path& path, std::map<std::string, SettingsValue>& values,
                  std::vector<std::string>& errors)
{
    values.clear();
    errors.clear();

    // Only "not found" means an empty set; any other failure to look reaches the caller. The
    // file is replaced at every write, so it must be a regular file, never a link (the write
    // would replace the link), a FIFO or a device; read within a bound.
    util::WholeFileOptions options;
    options.max_bytes = MAX_START_FILE_BYTES;
    options.follow_links = false;
    const util::WholeFile file{util::ReadWholeFile(path, options)};
    if (file.missing) return true;
    if (!file.content) {
        if (file.error == EACCES || file.error == EPERM) {
            errors.emplace_back(strprintf("%s. Please check permissions.", fs::PathToString(path)));
        } else {
            errors.emplace_back("-settings: " + file.refusal);
        }
        return false;
    }

    SettingsValue in;
    if (!in.read(*file.content)) {
        errors.emplace_back(strprintf("Settings file %s does not contain valid JSON. This is probably caused by "
                                      "disk corruption or a crash, and can be fixed by removing the file, which "
                                      "will reset settings to default values.",
                                      fs::PathToString(path)));
        return false;
    }

    if (!in.isObject()) {
        errors.emplace_back(
            strprintf("Found non-object value %s in settings file %s", in.write(), fs::PathToString(path)));
        return false;
    }

    const std::vector<std::string>& in_keys = in.getKeys();
    const std::vector<SettingsValue>& in_values = in.getValues();
    for (size_t i = 0; i < in_keys.size(); ++i) {
        if (!values.emplace(in_keys[i], in_values[i]).second) {
            errors.emplace_back(
                strprintf("Found duplicate key %s in settings file %s", in_keys[i], fs::PathToString(path)));
            values.clear();
            break;
        }
    }
    values.erase(SETTINGS_COMMENT_KEY);
    return errors.empty();
}

namespace {
std::string SettingsText(const std::map<std::string, SettingsValue>& values)
{
    SettingsValue out(SettingsValue::VType::Object);
    out.pushKVEnd(SETTINGS_COMMENT_KEY,
                  strprintf("This file is automatically generated and updated by %s. Please do not edit this file "
                            "while the node is running, as any changes might be ignored or overwritten.",
                            "Vorlent-Kiv Zuve"));
    for (const auto& [name, value] : values) out.pushKVEnd(name, value);
    return out.write(/*prettyIndent=*/4, /*indentLevel=*/1) + "\n";
}
} // namespace

bool WriteSettings(const fs::path& path, const std::map<std::string, SettingsValue>& values,
                   std::vector<std::string>& errors)
{
    const std::string text = SettingsText(values);
    FILE* file = fsbridge::fopen(path, "wb");
    if (file == nullptr) {
        errors.emplace_back(strprintf("Error: Unable to open settings file %s for writing", fs::PathToString(path)));
        return false;
    }
    // A settings file cut short by a full disk or a crash would be refused as
    // invalid JSON at the next start, so nothing short of a synced, fully
    // closed file counts as written.
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = FileCommit(file) && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        std::error_code ec;
        fs::remove(path, ec);
        errors.emplace_back(strprintf("Failed writing settings file %s", fs::PathToString(path)));
        return false;
    }
    return true;
}

bool WriteSettingsDurably(const fs::path& path, const fs::path& tmp_path,
                          const std::map<std::string, SettingsValue>& values, std::vector<std::string>& errors)
{
    const std::string text = SettingsText(values);
    // The texts a settings write has always reported (the ban list's too), with the kind that
    // refused it.
    const auto open_refused = [&](const std::string& why) {
        return strprintf("Error: Unable to open settings file %s for writing: %s", fs::PathToString(tmp_path), why);
    };
    const auto rename_refused = [&](const std::string& why) {
        return strprintf("Failed renaming settings file %s to %s: %s\n", fs::PathToString(tmp_path), fs::PathToString(path), why);
    };
    // Only a regular file is replaced: a link, a folder, a FIFO or a device at either name
    // stays, and the write is refused naming it.
    if (const auto refusal = util::DestinationRefusal(tmp_path, /*follow_links=*/false)) {
        errors.emplace_back(open_refused(*refusal));
        return false;
    }
    if (const auto refusal = util::DestinationRefusal(path, /*follow_links=*/false)) {
        errors.emplace_back(rename_refused(*refusal));
        return false;
    }
    util::ReplaceOptions options;
    options.only_over_regular = true;
    const auto error = util::ReplaceFile(path, tmp_path, MakeByteSpan(text), options);
    if (!error) return true;
    if (error->step == util::ReplaceStep::Rename && error->error == 0) {
        errors.emplace_back(rename_refused(error->message));
        return false;
    }
    // The texts of the steps a settings write has always reported; the replace has removed
    // its temporary file, and left alone whatever it did not create (a directory in the way).
    switch (error->step) {
    case util::ReplaceStep::Open:
        errors.emplace_back(strprintf("Error: Unable to open settings file %s for writing", fs::PathToString(tmp_path)));
        break;
    case util::ReplaceStep::Write:
    case util::ReplaceStep::Sync:
    case util::ReplaceStep::Close:
        errors.emplace_back(strprintf("Failed writing settings file %s", fs::PathToString(tmp_path)));
        break;
    case util::ReplaceStep::Rename:
        errors.emplace_back(strprintf("Failed renaming settings file %s to %s\n", fs::PathToString(tmp_path),
                                      fs::PathToString(path)));
        break;
    case util::ReplaceStep::SyncDirectory:
        errors.emplace_back(error->message);
        break;
    }
    return false;
}

} // namespace common
