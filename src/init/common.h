#ifndef VORLENT_INIT_COMMON_H
#define VORLENT_INIT_COMMON_H

#include <util/result.h>

#include <functional>

class ArgsManager;

namespace init {
/** How start-up reports an initialisation error or warning to the user. */
struct InitReports {
    std::function<void(const bilingual_str&)> error;
    std::function<void(const bilingual_str&)> warning;
};

void AddLoggingArgs(ArgsManager& argsman);
void SetLoggingOptions(const ArgsManager& args);
[[nodiscard]] util::Result<void> SetLoggingCategories(const ArgsManager& args);
[[nodiscard]] util::Result<void> SetLoggingLevel(const ArgsManager& args);
/** Open the log file and write the first facts of the run; false after
 *  reporting an error through reports. */
[[nodiscard]] bool StartLogging(const ArgsManager& args, const InitReports& reports);
void LogPackageVersion();
} // namespace init

#endif // VORLENT_INIT_COMMON_H
