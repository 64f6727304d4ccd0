#ifndef VORLENT_NODE_CHAINSTATE_H
#define VORLENT_NODE_CHAINSTATE_H

#include <util/fs.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>

class ArgsManager;
class ChainstateManager;
class CTxMemPool;

namespace node {
//! -dbcache in MiB: the default and the bounds the budget is held to.
static constexpr int64_t DEFAULT_DB_CACHE_MIB{450};
static constexpr int64_t MIN_DB_CACHE_MIB{4};
static constexpr int64_t MAX_DB_CACHE_MIB{16384};

/** The -dbcache budget split among the databases and the in-memory coins cache, in bytes. */
struct CacheSizes {
    int64_t block_index_db_bytes{0};
    int64_t coins_db_bytes{0};
    int64_t coins_tip_bytes{0};
    int64_t tx_index_bytes{0};
    //! Each enabled filter type gets this much.
    int64_t filter_index_bytes{0};
};

/** The split for -dbcache and -txindex; n_indexes counts the enabled block filter types. */
CacheSizes CalculateCacheSizes(const ArgsManager& args, size_t n_indexes);

struct ChainstateLoadOptions {
    CTxMemPool* mempool{nullptr};
    bool block_index_in_memory{false};
    bool coins_db_in_memory{false};
    bool wipe_block_index{false};
    bool wipe_coins_db{false};
    bool prune{false};
    //! Level-3 checks skipped for want of cache count as a failure.
    bool require_full_verification{true};
    int64_t check_blocks{6};
    int64_t check_level{3};
    std::function<void()> coins_error_callback;
};

enum class ChainstateLoadOutcome {
    SUCCESS = 0,
    //! A rebuild of the databases may cure it.
    FAILURE = 1,
    FATAL = 2,
    INCOMPATIBLE_DATABASE = 3,
    INSUFFICIENT_CACHE = 4,
    INTERRUPTED = 5,
};

using ChainstateLoadResult = std::tuple<ChainstateLoadOutcome, bilingual_str>;

/**
 * A reindex wipes the block index, the coins and the indexes, one file after another, before
 * the block index carries its own reindexing flag. The marker file in the network's data
 * directory keeps the decision across a crash in that span: it is written to the disk
 * before the first file goes and removed once every database is wiped, and a start that
 * finds it reindexes as if -reindex were given.
 */
fs::path ReindexMarkerPath(const fs::path& datadir);
bool ReindexMarkerPresent(const fs::path& datadir);
/** Writes the marker and forces it to the disk; false (logged) on failure. */
bool WriteReindexMarker(const fs::path& datadir);
void RemoveReindexMarker(const fs::path& datadir);

/** Opens the block index and the chainstates of a freshly made manager; every failure the
 *  files, the options or a shutdown request can cause comes back as the outcome. Takes
 *  cs_main; storage exceptions pass through. */
ChainstateLoadResult LoadChainstate(ChainstateManager& chainman, const CacheSizes& cache_sizes, const ChainstateLoadOptions& options);
/** After a successful load with the same options: no tip from the future, the last blocks
 *  verified at the asked depth and level. Takes cs_main. */
ChainstateLoadResult VerifyLoadedChainstate(ChainstateManager& chainman, const ChainstateLoadOptions& options);
} // namespace node

#endif // VORLENT_NODE_CHAINSTATE_H
