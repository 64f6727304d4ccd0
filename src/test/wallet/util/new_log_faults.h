#ifndef VORLENT_TEST_WALLET_UTIL_NEW_LOG_FAULTS_H
#define VORLENT_TEST_WALLET_UTIL_NEW_LOG_FAULTS_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace wallet_test {
//! A write of a counted run to refuse: what it is, and its k as WriteFault::Arm takes it.
struct NewLogFault {
    const char* refused;
    uint64_t k;
};

/** Of the ops a counted run made (WriteFault::Ops), those by which Berkeley DB starts the log
 *  file `log` (a file name, e.g. "log.0000000002"): its creation and the sync of its name into
 *  its folder after it. Empty when the run did not make that file, or did not sync its name. */
inline std::vector<NewLogFault> NewLogFaults(const std::vector<std::string>& ops, const std::string& log)
{
    const auto creation{std::find(ops.begin(), ops.end(), "create " + log)};
    if (creation == ops.end()) return {};
    const auto name_sync{std::find(creation, ops.end(), "sync database")};
    if (name_sync == ops.end()) return {};
    return {{"its creation", uint64_t(creation - ops.begin()) + 1}, {"the sync of its name", uint64_t(name_sync - ops.begin()) + 1}};
}
} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_NEW_LOG_FAULTS_H
