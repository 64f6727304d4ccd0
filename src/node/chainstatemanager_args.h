#ifndef VORLENT_NODE_CHAINSTATEMANAGER_ARGS_H
#define VORLENT_NODE_CHAINSTATEMANAGER_ARGS_H

#include <kernel/chainstatemanager_opts.h>
#include <util/result.h>

class ArgsManager;

namespace node {
/** The most script-check workers beside the validating thread. */
inline constexpr int MAX_SCRIPTCHECK_THREADS{15};
/** 0: as many script-check threads as the machine has cores. */
inline constexpr int DEFAULT_SCRIPTCHECK_THREADS{0};
/** Both script caches together, in MiB; each gets half. */
inline constexpr int64_t DEFAULT_MAX_SIG_CACHE_BYTES_MIB{32};

/** Overwrite the fields whose options are given, and log the script-check thread count.
 *  On error the fields read before the failing option keep their new values. */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, kernel::ChainstateManagerOpts& opts);

/** -dbbatchsize and -dbcrashratio, the latter a crash test switch. */
void ReadCoinsViewArgs(const ArgsManager& args, CoinsViewOptions& opts);
} // namespace node

#endif // VORLENT_NODE_CHAINSTATEMANAGER_ARGS_H
