#ifndef VORLENT_VALIDATION_H
#define VORLENT_VALIDATION_H

#include <consensus/params.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <versionbits.h>

#include <array>
#include <cstddef>
#include <exception>
#include <string_view>
#include <vector>

class CBlockIndex;

/** The levels of the start-up block verification, for the help of -checklevel (joined
 *  with ", ") and of verifychain (joined with "\n"). */
inline constexpr std::array<std::string_view, 6> CHECKLEVEL_DOC{
    "level 0 reads the blocks from disk",
    "level 1 verifies block validity",
    "level 2 verifies undo data",
    "level 3 checks disconnection of tip blocks",
    "level 4 tries to reconnect the blocks",
    "each level includes the checks of the previous levels",
};

/** File in a snapshot chainstate's directory that records its base block hash. */
inline const fs::path SNAPSHOT_BLOCKHASH_FILENAME{"base_blockhash"};

/**
 * Writes the line (info level, no category) with which a chainstate reports a new tip:
 * prefix and operation name, then hash, height, version, log2 of the chain work, chain
 * transaction count, block time, progress, the coins cache in MiB and its coin count,
 * and the warnings (untranslated, joined with ", ") when there are any.
 */
void LogTipUpdate(std::string_view prefix, std::string_view func_name, const CBlockIndex& tip, double progress,
                  size_t coins_cache_bytes, size_t coins_cache_count, const std::vector<bilingual_str>& warnings);

/** A version bit that blocks signal and this node does not know, locked in or active. */
struct UnknownRuleWarning {
    int bit;
    ThresholdState state;
    //! "Unknown new rules activated (versionbit %i)"
    bilingual_str text;
};

/**
 * The unknown version bits (0 to 28, in order) that are locked in or active for the
 * block after tip, each evaluated with its own cache. The tip update asks this outside
 * initial block download: active bits become node warnings, locked-in ones go into its
 * log line.
 */
std::vector<UnknownRuleWarning> CheckUnknownRules(const CBlockIndex* tip, const Consensus::Params& params,
                                                  VersionBitsCache& versionbitscache,
                                                  std::array<ThresholdStateCache, VERSIONBITS_NUM_BITS>& warning_caches);

/** Ends a walk over the coins when shutdown is requested during snapshot hashing. */
class StopHashingException : public std::exception
{
public:
    const char* what() const noexcept override { return "ComputeUTXOStats interrupted."; }
};

/** The interruption point of snapshot UTXO hashing: throws StopHashingException once the
 *  interrupt is set. Only reads the flag, so another thread may set it at any time. */
class SnapshotHashingInterruption
{
public:
    explicit SnapshotHashingInterruption(const util::SignalInterrupt& interrupt) : m_interrupt{interrupt} {}
    void operator()() const
    {
        if (m_interrupt) throw StopHashingException();
    }

private:
    const util::SignalInterrupt& m_interrupt;
};

#endif // VORLENT_VALIDATION_H
