#ifndef VORLENT_KERNEL_CHAINSTATEMANAGER_OPTS_H
#define VORLENT_KERNEL_CHAINSTATEMANAGER_OPTS_H

#include <arith_uint256.h>
#include <dbwrapper.h>
#include <kernel/disconnected_transactions.h>
#include <txdb.h>
#include <uint256.h>
#include <util/fs.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

class CChainParams;
class ValidationSignals;

namespace kernel {
class Notifications;

/** A tip older than this keeps the node in initial block download. */
inline constexpr std::chrono::seconds DEFAULT_MAX_TIP_AGE{24 * 60 * 60};

/** What the chainstate manager is built from; absent values take the chain's defaults. */
struct ChainstateManagerOpts {
    const CChainParams& chain_params;
    fs::path datadir;
    std::optional<int32_t> check_block_index{};
    bool use_checkpoints{true};
    std::optional<arith_uint256> minimum_chain_work{};
    std::optional<uint256> assumed_valid_block{};
    std::chrono::seconds tip_age_limit{DEFAULT_MAX_TIP_AGE};
    DBOptions block_index_db_options{};
    DBOptions coins_db_options{};
    CoinsViewOptions coins_view_options{};
    Notifications& kernel_notifications;
    //! Null: no validation events are raised.
    ValidationSignals* event_signals{nullptr};
    //! 0: scripts are verified on the calling thread only.
    int32_t script_threads{0};
    size_t script_exec_cache_bytes{0};
    size_t sig_cache_bytes{0};
    //! The memory bound of the transactions a reorganisation holds outside the pool.
    size_t disconnected_pool_bytes{MAX_DISCONNECTED_TX_POOL_BYTES};
};
} // namespace kernel

#endif // VORLENT_KERNEL_CHAINSTATEMANAGER_OPTS_H
