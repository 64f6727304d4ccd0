/*
 * Copies the block storage options that were given into the options struct and turns the prune
 * size from MiB into a byte target, refusing sizes it cannot use.
 */
#include <node/blockmanager_args.h>

#include <common/args.h>
#include <tinyformat.h>
#include <util/overflow.h>
#include <util/translation.h>

#include <algorithm>
#include <cstdint>

namespace node {
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::BlockManagerOpts& opts)
{
    if (const auto value = args.GetBoolArg("-blocksxor")) opts.blocks_xor = *value;

    // An absent option reads as 0, which passes the checks below and is stored as 0; 2000 gives
    // 2,097,152,000 bytes to compare with the minimum.
    const int64_t prune_mib{args.GetIntArg("-prune", 0)};
    if (prune_mib < 0) return util::Error{TranslatedText("Prune cannot be configured with a negative value.")};
    // 1 is a marker and not a size, so it is handled before the multiplication.
    if (prune_mib == 1) {
        opts.prune_target_bytes = PRUNE_TARGET_MANUAL;
    } else {
        // A huge size saturates to the largest target: never a small one, no pruning, or the
        // manual-pruning marker just above it.
        const uint64_t target{std::min(SaturatingMul<uint64_t>(static_cast<uint64_t>(prune_mib), 1024 * 1024),
                                       PRUNE_TARGET_MANUAL - 1)};
        if (target != 0 && target < MIN_PRUNE_TARGET_BYTES) {
            return util::Error{strprintf(TranslatedText("Prune configured below the minimum of %d MiB.  Please use a higher number."),
                                         MIN_PRUNE_TARGET_BYTES / 1024 / 1024)};
        }
        opts.prune_target_bytes = target;
    }

    if (const auto value = args.GetBoolArg("-fastprune")) opts.fastprune = *value;
    return {};
}
} // namespace node
