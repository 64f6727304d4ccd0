/*
 * Runs the random number source's self-check and turns a failure into an untranslated error
 * result.
 */
#include <kernel/checks.h>

#include <random.h>
#include <util/translation.h>

namespace kernel {
util::Result<void> SanityChecks(const Context&)
{
    if (!Random_SanityCheck()) {
        return util::Error{Untranslated("OS cryptographic RNG sanity check failure. Aborting.")};
    }
    return {};
}
} // namespace kernel
