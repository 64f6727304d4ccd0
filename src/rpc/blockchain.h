#ifndef VORLENT_RPC_BLOCKCHAIN_H
#define VORLENT_RPC_BLOCKCHAIN_H

#include <consensus/amount.h>
#include <blockfilter.h>
#include <core_io.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <threadsafety.h>
#include <util/fs.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CBlock;
class CBlockIndex;
class CChain;
class CRPCTable;
class UniValue;
class AutoFile;
class BlockFilterIndex;
class Chainstate;
class RPCHelpMan;
namespace node {
class BlockManager;
struct NodeContext;
} // namespace node

//! The fee-rate percentiles of getblockstats: 10th, 25th, 50th, 75th and 90th.
static constexpr int NUM_GETBLOCKSTATS_PERCENTILES{5};

/** The block's proof-of-work difficulty as a multiple of the minimum difficulty. */
double GetDifficulty(const CBlockIndex& blockindex);

/** The height of the highest block below the tip whose block or undo data is missing; none
 *  when nothing above the genesis block is missing. */
std::optional<int> GetPruneHeight(const node::BlockManager& blockman, const CChain& chain) EXCLUSIVE_LOCKS_REQUIRED(::cs_main);

/** The hash type a name of gettxoutsetinfo's and dumptxoutset's selects; -8 for any other text. */
kernel::CoinStatsHashType ParseHashType(const std::string& hash_type_input);

/** Records a new tip for the block waits (when not null) and wakes every waiter. Takes no
 *  lock but the waits' own, so validation may call it with cs_main held. */
void RPCNotifyBlockChange(const CBlockIndex* pindex);

/** The header fields of blockindex and its place relative to the chain ending at tip. */
UniValue blockheaderToJSON(const CBlockIndex& tip, const CBlockIndex& blockindex);
/** The header object with sizes, weight and the transactions at the given detail; takes cs_main
 *  itself for the pruning test of the undo read. With write_only the transactions' details
 *  come written already (UniValue::Written), for a caller that only writes the result out. */
UniValue blockToJSON(node::BlockManager& blockman, const CBlock& block, const CBlockIndex& tip, const CBlockIndex& blockindex,
                     TxVerbosity verbosity, bool write_only = false);

/** The fee rates at the five percentile weights of scores (sorted in place); result keeps its
 *  values when scores is empty. */
void CalculatePercentilesByWeight(CAmount result[NUM_GETBLOCKSTATS_PERCENTILES], std::vector<std::pair<CAmount, int64_t>>& scores,
                                  int64_t total_weight);

/** Writes the snapshot of the chainstate's coins at its flushed tip into afile (open on
 *  temppath), commits and closes it; the result names path, where the caller moves it. */
UniValue CreateUTXOSnapshot(node::NodeContext& node, Chainstate& chainstate, AutoFile& afile, const fs::path& path,
                            const fs::path& temppath);

//! The heights one filter lookup of scanblocks covers beyond its first.
static constexpr int FILTER_SCAN_RANGE{10000};

/**
 * The scripts a filter scan looks for, each once, in a few allocations however many there are:
 * their bytes one after another, where each ends, a table of their positions in which each is
 * looked up (open addressing, at most half full), and, sealed, views of them. A scan of
 * millions of positions that a stop ends frees them at once, not one by one.
 */
class FilterScanNeedles
{
public:
    //! A script already held is not added again.
    void Add(Span<const unsigned char> script);
    //! After the last Add: the views.
    void Seal();
    Span<const Span<const unsigned char>> Views() const { return m_views; }
    bool Contains(Span<const unsigned char> script) const;

private:
    Span<const unsigned char> Needle(size_t n) const;
    //! The slot of the script: the one holding it, or the empty one where it would go.
    size_t SlotOf(Span<const unsigned char> script) const;
    void Grow();

    std::vector<unsigned char> m_bytes;
    std::vector<size_t> m_ends;
    //! A needle's number plus one; 0 in an empty slot. A power of two in size.
    std::vector<size_t> m_slots;
    std::vector<Span<const unsigned char>> m_views;
};

/**
 * The filter scan of scanblocks from start to stop (blocks of the active chain), in ranges of
 * range_size + 1 blocks: the interruption point and the abort flag are checked before each,
 * and the interruption point at each block; candidates are confirmed from the block and undo
 * data when filter_false_positives is set. The caller holds the scan slot. Returns the
 * command's result object.
 */
UniValue ScanBlockFilters(node::NodeContext& node, const BlockFilterIndex& index, const FilterScanNeedles& needles,
                          const CBlockIndex& start, const CBlockIndex& stop, bool filter_false_positives, int range_size);

/** The commands whose answers REST serves as well. */
RPCHelpMan getblockchaininfo();
RPCHelpMan getdeploymentinfo();

/** Appends the blockchain commands to t; before the RPC server starts. */
void RegisterBlockchainRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_BLOCKCHAIN_H
