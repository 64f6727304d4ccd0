#ifndef VORLENT_COMMON_INIT_H
#define VORLENT_COMMON_INIT_H

#include <util/translation.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class ArgsManager;

namespace common {
enum class ConfigInitStatus {
    FAILURE = 0,
    SETTINGS_WRITE_FAILURE = 1,
    USER_ABORT = 2, //!< reading the settings file failed and the user chose to stop
};

struct ConfigInitError {
    ConfigInitStatus status;
    bilingual_str message{};
    //! the settings reader's or writer's messages; empty for other failures
    std::vector<std::string> details{};
};

/** Asked after a failed settings read; true stops start-up. */
using SettingsErrorCallback =
    std::function<bool(const bilingual_str& message, const std::vector<std::string>& details)>;

/** Read the configuration files, select the chain, create the data
 *  directories and load and rewrite the settings file. Never ends the process:
 *  a failure is returned for the caller to show. */
std::optional<ConfigInitError> InitConfig(ArgsManager& args, SettingsErrorCallback settings_error_callback = nullptr);
} // namespace common

#endif // VORLENT_COMMON_INIT_H
