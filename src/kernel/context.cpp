/*
 * Installs the SHA-256 routines and initialises randomness once per process; call_once makes
 * concurrent constructions wait until the first has finished.
 */
#include <kernel/context.h>

#include <crypto/sha256.h>
#include <logging.h>
#include <random.h>

#include <mutex>
#include <string>

namespace kernel {
Context::Context()
{
    static std::once_flag set_up;
    std::call_once(set_up, [] {
        const std::string sha256_algo = SHA256AutoDetect(sha256_implementation::USE_ALL);
        LogMessage(VLLog::Level::Info, "Using the '%s' SHA256 implementation\n", sha256_algo);
        RandomInit();
    });
}
} // namespace kernel
