#include <common/init.h>

#include <chainparams.h>
#include <common/args.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/file_kind.h>
#include <util/fs.h>

#include <exception>
#include <system_error>

namespace common {
std::optional<ConfigInitError> InitConfig(ArgsManager& args, SettingsErrorCallback settings_error_callback)
{
    try {
        if (!CheckDataDirOption(args)) {
            if (const auto refusal{util::FolderRefusal(fs::absolute(args.GetPathArg("-datadir")))}) {
                return ConfigInitError{ConfigInitStatus::FAILURE, Untranslated("-datadir: " + *refusal)};
            }
            return ConfigInitError{ConfigInitStatus::FAILURE,
                                   tinyformat::format(TranslatedText("Specified data directory \"%s\" does not exist."),
                                                      args.GetArg("-datadir", ""))};
        }

        // Taken before the configuration file can move -datadir.
        const fs::path orig_datadir_path{args.GetDataDir(false)};
        const fs::path orig_config_path{
            AbsPathForConfigVal(args, args.GetPathArg("-conf", VORLENT_CONF_FILENAME), /*net_specific=*/false)};

        std::string error;
        if (!args.ReadConfigFiles(error, true)) {
            return ConfigInitError{ConfigInitStatus::FAILURE,
                                   tinyformat::format(TranslatedText("Error reading configuration file: %s"), error)};
        }

        SelectParams(args.GetChainType());

        // A new data directory gets its "wallets" subdirectory; an existing one never does.
        for (const fs::path& dir : {args.GetDataDir(false), args.GetDataDir(true)}) {
            if (!fs::exists(dir)) fs::create_directories(dir / "wallets");
        }

        const fs::path base_path = args.GetDataDir(false);
        const fs::path base_config_path = base_path / VORLENT_CONF_FILENAME;
        std::error_code ec; // an initial path that does not exist is simply another file
        if (fs::exists(base_config_path) && !fs::equivalent(orig_config_path, base_config_path, ec)) {
            const std::string cli_config_path = args.GetArg("-conf", "");
            const std::string config_source =
                cli_config_path.empty()
                    ? strprintf("data directory %s", fs::quoted(orig_datadir_path))
                    : strprintf("command line argument %s", fs::quoted(fs::path("-conf=" + cli_config_path)));
            const std::string msg = strprintf(
                "Data directory %1$s contains a %2$s file which is ignored, because a different configuration file "
                "%3$s from %4$s is being used instead. Possible ways to address this would be to:\n"
                "- Delete or rename the %2$s file in data directory %1$s.\n"
                "- Change datadir= or conf= options to specify one configuration file, not two, and use "
                "includeconf= to include any other configuration files.\n"
                "- Set allowignoredconf=1 option to treat this condition as a warning, not an error.",
                fs::quoted(base_path), fs::quoted(fs::path(VORLENT_CONF_FILENAME)), fs::quoted(orig_config_path),
                config_source);
            if (args.GetBoolArg("-allowignoredconf", false)) {
                LogMessage(VLLog::Level::Warning, "Warning: %s\n", msg);
            } else {
                return ConfigInitError{ConfigInitStatus::FAILURE, Untranslated(msg)};
            }
        }

        if (args.GetSettingsPath()) {
            std::vector<std::string> details;
            if (!args.ReadSettingsFile(&details)) {
                const bilingual_str message = TranslatedText("Settings file could not be read");
                if (!settings_error_callback) {
                    return ConfigInitError{ConfigInitStatus::FAILURE, message, details};
                } else if (settings_error_callback(message, details)) {
                    return ConfigInitError{ConfigInitStatus::USER_ABORT, message, details};
                } else {
                    details.clear(); // continue with empty settings
                }
            }
            if (!args.WriteSettingsFile(&details)) {
                const bilingual_str message = TranslatedText("Settings file could not be written");
                return ConfigInitError{ConfigInitStatus::SETTINGS_WRITE_FAILURE, message, details};
            }
        }
    } catch (const std::exception& e) {
        return ConfigInitError{ConfigInitStatus::FAILURE, Untranslated(e.what())};
    }
    return {};
}
} // namespace common
