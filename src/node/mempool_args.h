#ifndef VORLENT_NODE_MEMPOOL_ARGS_H
#define VORLENT_NODE_MEMPOOL_ARGS_H

#include <kernel/mempool_options.h>
#include <util/result.h>

class ArgsManager;
class CChainParams;

/** Only standard transactions enter the pool unless the chain allows otherwise. */
inline constexpr bool DEFAULT_ACCEPT_NON_STD_TXN{false};

/** Overwrite the fields whose options are given; on error the fields read before the
 *  failing option keep their new values. */
[[nodiscard]] util::Result<void> ApplyArgsManOptions(const ArgsManager& args, const CChainParams& chainparams,
                                                     kernel::MemPoolOptions& opts);

#endif // VORLENT_NODE_MEMPOOL_ARGS_H
