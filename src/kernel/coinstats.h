#ifndef VORLENT_KERNEL_COINSTATS_H
#define VORLENT_KERNEL_COINSTATS_H

#include <consensus/amount.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>

class CCoinsView;
class MuHash3072;
namespace node {
class BlockManager;
}

namespace kernel {

enum class CoinStatsHashType {
    HASH_SERIALIZED = 0, //!< "hash_serialized_3"
    MUHASH = 1,          //!< "muhash"
    NONE = 2,            //!< "none"
};

/** The running totals that only the blocks tell, as the coin statistics index keeps them for
 *  every block (in this order in its records). The unspendable total is the sum of its four
 *  causes. */
struct CoinStatsTotals {
    CAmount total_subsidy{0};
    CAmount total_unspendable_amount{0};
    CAmount total_prevout_spent_amount{0};
    CAmount total_new_outputs_ex_coinbase_amount{0};
    CAmount total_coinbase_amount{0};
    CAmount total_unspendables_genesis_block{0};
    CAmount total_unspendables_vip30{0};
    CAmount total_unspendables_scripts{0};
    CAmount total_unspendables_unclaimed_rewards{0};

    SERIALIZE_METHODS(CoinStatsTotals, obj)
    {
        READWRITE(obj.total_subsidy, obj.total_unspendable_amount, obj.total_prevout_spent_amount,
                  obj.total_new_outputs_ex_coinbase_amount, obj.total_coinbase_amount, obj.total_unspendables_genesis_block,
                  obj.total_unspendables_vip30, obj.total_unspendables_scripts, obj.total_unspendables_unclaimed_rewards);
    }

    bool operator==(const CoinStatsTotals&) const = default;
};

/** The unspent-output set at one block. The index-only totals stay zero unless the coin
 *  statistics index filled the record. */
struct CCoinsStats : CoinStatsTotals {
    int nHeight{0};
    uint256 hashBlock{};
    uint64_t nTransactions{0};
    uint64_t nTransactionOutputs{0};
    uint64_t nBogoSize{0};
    uint256 hashSerialized{};
    uint64_t nDiskSize{0};
    //! Absent once the sum has overflowed.
    std::optional<CAmount> total_amount{0};
    uint64_t coins_count{0};
    bool index_used{false};

    CCoinsStats() = default;
    CCoinsStats(int block_height, const uint256& block_hash) : nHeight{block_height}, hashBlock{block_hash} {}
};

/** A database-independent size measure of one output: 50 plus its script's length. */
uint64_t GetBogoSize(const CScript& script_pub_key);

/** Insert or remove one output's TxOutSer bytes as one element of the set's MuHash. */
void ApplyCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);
void RemoveCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin);

/**
 * The statistics of the view at its best block, walking its cursor; none when an entry
 * cannot be read. `interruption_point` (may be empty) is called before each entry; what it
 * throws reaches the caller. Takes cs_main only for the best block's lookup: the view must
 * not change during the walk.
 */
std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point = {});

} // namespace kernel

/**
 * The serialisation of one unspent output that every hash of the set is built from:
 * txid, index (LE32), height * 2 + coinbase (LE32), amount (LE64), script with its
 * CompactSize length.
 */
template <typename Stream>
void TxOutSer(Stream& ss, const COutPoint& outpoint, const Coin& coin)
{
    ss << outpoint;
    ss << static_cast<uint32_t>(coin.nHeight * uint32_t{2} + coin.fCoinBase);
    ss << coin.out;
}

/** Adds one transaction's unspent outputs (never empty) to the counters. */
void ApplyStats(kernel::CCoinsStats& stats, const std::map<uint32_t, Coin>& outputs);

#endif // VORLENT_KERNEL_COINSTATS_H
