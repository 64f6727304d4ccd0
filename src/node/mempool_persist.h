#ifndef VORLENT_NODE_MEMPOOL_PERSIST_H
#define VORLENT_NODE_MEMPOOL_PERSIST_H

#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <functional>

class ArgsManager;
class Chainstate;
class CTxMemPool;

namespace node {
/** mempool.dat without obfuscation. */
static constexpr uint64_t MEMPOOL_DUMP_VERSION_NO_XOR_KEY{1};
/** mempool.dat with a random XOR key in its header. */
static constexpr uint64_t MEMPOOL_DUMP_VERSION{2};
static constexpr bool DEFAULT_PERSIST_MEMPOOL{true};

using FopenFn = std::function<FILE*(const fs::path&, const char*)>;

/** How a load applies a file to the pool. */
struct ImportMempoolOptions {
    FopenFn open_file{fsbridge::fopen};
    //! Every record counts as entering the pool now instead of at its stored time.
    bool use_current_time{false};
    bool apply_fee_delta_priority{true};
    bool apply_unbroadcast_set{true};
};

/** Writes the pool to path + ".new" and renames it over path. False on any failure, which
 *  leaves an existing file at path untouched. */
bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, FopenFn mockable_fopen_function = fsbridge::fopen,
                 bool skip_file_commit = false);

/** Offers every transaction of the file to the pool through normal acceptance. True when
 *  the whole file was read and applied; what was applied before a failure stays. */
bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts);

/** "-persistmempool". */
bool ShouldPersistMempool(const ArgsManager& argsman);
/** mempool.dat in the network's data directory. */
fs::path MempoolPath(const ArgsManager& argsman);
} // namespace node

#endif // VORLENT_NODE_MEMPOOL_PERSIST_H
