/*
 * Fills the chainstate manager's options from the node's arguments. Most fields are written only
 * when their option is given, so the caller's values stand as defaults; the script thread count is
 * worked out and logged on every run that gets past the chain work check. ReadCoinsViewArgs is the
 * step for the coins view and can also be called alone.
 */
#include <node/chainstatemanager_args.h>

#include <arith_uint256.h>
#include <common/args.h>
#include <common/system.h>
#include <logging.h>
#include <node/kernel_notifications.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/overflow.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

namespace node {
util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::ChainstateManagerOpts& opts)
{
    if (const auto text = args.GetArg("-checkblockindex")) {
        // Given without a value it means: check after every operation.
        opts.check_block_index = text->empty() ? 1 : SaturatingCast<int32_t>(args.GetIntArg("-checkblockindex", 0));
    }

    if (const auto value = args.GetBoolArg("-checkpoints")) opts.use_checkpoints = *value;

    if (const auto text = args.GetArg("-minimumchainwork")) {
        // Checked before the conversion, so a rejected text leaves minimum_chain_work as it was.
        if (!IsHexNumber(*text)) {
            return util::Error{Untranslated(strprintf("Invalid non-hex (%s) minimum chain work value specified", *text))};
        }
        uint256 work;
        work.SetHexDeprecated(*text);
        opts.minimum_chain_work = UintToArith256(work);
    }

    if (const auto text = args.GetArg("-assumevalid")) {
        uint256 hash;
        hash.SetHexDeprecated(*text);
        opts.assumed_valid_block = hash;
    }

    if (const auto seconds = args.GetIntArg("-maxtipage")) opts.tip_age_limit = std::chrono::seconds{*seconds};

    ReadDatabaseArgs(args, opts.block_index_db_options);
    ReadDatabaseArgs(args, opts.coins_db_options);
    ReadCoinsViewArgs(args, opts.coins_view_options);

    int64_t threads{args.GetIntArg("-par", DEFAULT_SCRIPTCHECK_THREADS)};
    // 0 and below count back from the CPUs the process may run on; the validating thread is one of them.
    if (threads <= 0) threads += GetNumCores();
    // With 8 cores, 0 becomes 8 and gives 7 workers, -2 becomes 6 and gives 5, and 1 gives none;
    // -20 stays below zero and is clamped to none, 64 to the maximum of 15.
    opts.script_threads = static_cast<int32_t>(std::clamp<int64_t>(threads - 1, 0, MAX_SCRIPTCHECK_THREADS));
    LogMessage(VLLog::Level::Info, "Script verification uses %d additional threads\n", opts.script_threads);

    // A value of 32 gives 32 * 2^19 = 16777216 bytes, 16 MiB, to each cache; a negative one counts
    // as 0.
    if (const auto mib = args.GetIntArg("-maxsigcachesize")) {
        // Half of the size to each cache; a size beyond the address space saturates.
        const size_t half{SaturatingMul<size_t>(static_cast<size_t>(std::max<int64_t>(*mib, 0)), size_t{1} << 19)};
        opts.script_exec_cache_bytes = half;
        opts.sig_cache_bytes = half;
    }
    return {};
}

void ReadCoinsViewArgs(const ArgsManager& args, CoinsViewOptions& opts)
{
    // Raised to 0 first, since a negative number cast to size_t would become a huge limit.
    if (const auto bytes = args.GetIntArg("-dbbatchsize")) opts.batch_size_limit = static_cast<size_t>(std::max<int64_t>(*bytes, 0));
    if (const auto ratio = args.GetIntArg("-dbcrashratio")) opts.crash_ratio = SaturatingCast<int>(*ratio);
}
} // namespace node
