#ifndef VORLENT_NODE_MINER_H
#define VORLENT_NODE_MINER_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <txmempool.h>
#include <util/hasher.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

class ArgsManager;
class CBlockIndex;
class CChainParams;
class Chainstate;
class ChainstateManager;
class CScript;
namespace Consensus {
struct Params;
}

namespace node {

/** Default and upper bound of a template's weight; also bounds the coinbase reserve. */
static constexpr size_t DEFAULT_BLOCK_MAX_WEIGHT{3'996'000};
/** Packages paying less than this many kelmaris per 1,000 vbytes are left out. */
static constexpr CAmount DEFAULT_BLOCK_MIN_TX_FEE{1'000};
static constexpr bool DEFAULT_PRINTPRIORITY{false};

/** A candidate block and what a miner needs to finish it. */
struct CBlockTemplate {
    CBlock block;
    /** Base fee per transaction; entry 0 is minus the sum of the others. */
    std::vector<CAmount> tx_fees;
    /** Signature-operation cost per transaction. */
    std::vector<int64_t> tx_sigops_costs;
    /** The witness commitment script added to the coinbase. */
    std::vector<unsigned char> coinbase_commitment;
};

/** A pool entry's package once the ancestors already in the block are taken out. */
struct AdjustedPackage {
    CTxMemPool::txiter entry;
    uint64_t size_with_ancestors;
    CAmount fees_with_ancestors;
    int64_t sigops_with_ancestors;
};

/** SaltedTxidHasher over the typed txid. */
struct SaltedTxidKeyHasher : private SaltedTxidHasher {
    size_t operator()(const Txid& txid) const noexcept { return SaltedTxidHasher::operator()(txid.ToUint256()); }
};

/** Parents before children: fewer in-pool ancestors first, then txid bytes. */
struct CompareIteratorByAncestorCount {
    bool operator()(CTxMemPool::txiter a, CTxMemPool::txiter b) const
    {
        if (a->GetCountWithAncestors() != b->GetCountWithAncestors()) {
            return uint64_t(a->GetCountWithAncestors()) < uint64_t(b->GetCountWithAncestors());
        }
        return a->GetTx().GetHash() < b->GetTx().GetHash();
    }
};

/**
 * Builds block templates on a chainstate's tip from its memory pool. One thread uses an
 * object at a time; each CreateNewBlock starts afresh.
 */
class BlockAssembler
{
public:
    struct Options {
        bool include_mempool{true};
        size_t coinbase_max_additional_weight{4'000};
        size_t coinbase_output_max_additional_sigops{400};
        size_t block_max_weight{DEFAULT_BLOCK_MAX_WEIGHT};
        CFeeRate block_min_fee_rate{DEFAULT_BLOCK_MIN_TX_FEE};
        bool test_validity{true};
        bool log_fee_rates{DEFAULT_PRINTPRIORITY};
    };

    /** The reserves must lie within the block limits; the pool may be null. */
    BlockAssembler(Chainstate& chainstate, const CTxMemPool* mempool, const Options& options);

    /** The template on the tip, paying script_pub_key. Throws std::runtime_error when it
     *  fails its validity test. Takes cs_main, then the pool's lock. */
    std::unique_ptr<CBlockTemplate> CreateNewBlock(const CScript& script_pub_key);

    /** Transaction count and weight of the latest template, for getmininginfo; cs_main. */
    static std::optional<int64_t> m_last_block_num_txs;
    static std::optional<int64_t> m_last_block_weight;

    // Exposed for the selection's own tests.
    void addPackageTxs(const CTxMemPool& mempool, int& packages_selected, int& descendants_updated);
    void onlyUnconfirmed(CTxMemPool::setEntries& test_set) const;
    void AddToBlock(CTxMemPool::txiter iter);

    const Options& GetOptions() const { return options; }
    uint64_t BlockWeight() const { return block_weight; }
    uint64_t BlockSigOpsCost() const { return block_sigops_cost; }

private:
    void ResetBlock();
    bool TestPackageFinal(const std::vector<CTxMemPool::txiter>& package) const;

    std::unique_ptr<CBlockTemplate> block_template;
    uint64_t block_weight{0};
    uint64_t block_tx_count{0};
    uint64_t block_sigops_cost{0};
    CAmount block_fees{0};
    std::unordered_set<Txid, SaltedTxidKeyHasher> inBlock;
    int height{0};
    int64_t lock_time_cutoff{0};
    const CChainParams& chain_params;
    const CTxMemPool* const mempool;
    Chainstate& chainstate;
    const Options options;
};

/** Overlays "-blockmaxweight", "-blockmintxfee" and "-printpriority" where set. */
void ApplyArgsManOptions(const ArgsManager& args, BlockAssembler::Options& options);

/** Moves the header time up to the earliest the rules allow and at least the clock, and
 *  on minimum-difficulty chains recomputes the target. Returns the new bound minus the old
 *  time. */
int64_t UpdateTime(CBlockHeader* header, const Consensus::Params& params, const CBlockIndex* pindexPrev);

/** Rebuilds the witness commitment and the merkle root after the transactions changed.
 *  Takes cs_main for the parent lookup. */
void RegenerateCommitments(CBlock& block, ChainstateManager& chainman);

} // namespace node

#endif // VORLENT_NODE_MINER_H
