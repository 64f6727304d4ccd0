/*
 * Computes statistics, and optionally a hash, over the unspent-output set. ComputeUTXOStats opens
 * a cursor under cs_main, then picks an accumulator by hash type; CoinStatsWalk collects
 * consecutive coins of one txid into a group, and each closed group is normalised, counted and fed
 * to the accumulator. Overloads on the accumulator's type select between a serialised hash, a
 * MuHash and no hash. ApplyCoinHash and RemoveCoinHash give other code the same per-coin element
 * bytes.
 */
#include <kernel/coinstats.h>

#include <chain.h>
#include <coins.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <sync.h>
#include <util/check.h>
#include <util/overflow.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

namespace {
/** One transaction's outputs of a walk, by index. */
using CoinGroup = std::vector<std::pair<uint32_t, Coin>>;

/** What a map of the group by index would hold: ascending indexes, the last coin of a repeated
 *  index kept. The coins database's cursor gives them so already; the vector spares the walk a
 *  node allocation per coin. */
void NormaliseGroup(CoinGroup& outputs)
{
    // Looks for a neighbouring pair that is not strictly ascending. Indexes 0, 1, 4 return here
    // untouched, as does an empty or single-coin group; 0, 2, 2 goes on.
    if (std::adjacent_find(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) { return a.first >= b.first; }) ==
        outputs.end()) {
        return;
    }
    // Must be stable: equal indexes keep their arrival order, so the last of a run is the last
    // that arrived. For example (2,A), (0,B), (2,C) sorts to (0,B), (2,A), (2,C) and ends as
    // (0,B), (2,C).
    std::stable_sort(outputs.begin(), outputs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    CoinGroup kept;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (i + 1 < outputs.size() && outputs[i + 1].first == outputs[i].first) continue;
        kept.push_back(std::move(outputs[i]));
    }
    outputs = std::move(kept);
}

/** Adds one transaction's outputs, in ascending index, to the counters. */
template <typename Outputs>
void AddGroupStats(kernel::CCoinsStats& stats, const Outputs& outputs)
{
    Assert(!outputs.empty());
    ++stats.nTransactions;
    for (const auto& [n, coin] : outputs) {
        ++stats.nTransactionOutputs;
        // Once an addition overflows the total is empty, and this test keeps it so for the rest of
        // the walk.
        if (stats.total_amount.has_value()) {
            stats.total_amount = CheckedAdd(*stats.total_amount, coin.out.nValue);
        }
        stats.nBogoSize += kernel::GetBogoSize(coin.out.scriptPubKey);
    }
}
} // namespace

namespace kernel {

uint64_t GetBogoSize(const CScript& script_pub_key)
{
    // A 25-byte script counts as 75.
    return 50 + script_pub_key.size();
}

namespace {
std::vector<unsigned char> CoinStatsElementBytes(const COutPoint& outpoint, const Coin& coin)
{
    DataStream ss{};
    TxOutSer(ss, outpoint, coin);
    return {UCharCast(ss.data()), UCharCast(ss.data() + ss.size())};
}

// The three accumulators; a group's outputs go in ascending index.
void CoinStatsAddGroup(HashWriter& ss, const Txid& txid, const CoinGroup& outputs)
{
    // This hash depends on the order of the bytes written, which is why groups are sorted first.
    for (const auto& [n, coin] : outputs) TxOutSer(ss, COutPoint{txid, n}, coin);
}
void CoinStatsAddGroup(MuHash3072& muhash, const Txid& txid, const CoinGroup& outputs)
{
    for (const auto& [n, coin] : outputs) ApplyCoinHash(muhash, COutPoint{txid, n}, coin);
}
// Without a hash only the counters are filled and hashSerialized keeps its zero value.
void CoinStatsAddGroup(std::nullptr_t, const Txid&, const CoinGroup&) {}

void CoinStatsFinish(HashWriter& ss, CCoinsStats& stats) { stats.hashSerialized = ss.GetHash(); }
void CoinStatsFinish(MuHash3072& muhash, CCoinsStats& stats) { muhash.Finalize(stats.hashSerialized); }
void CoinStatsFinish(std::nullptr_t, CCoinsStats&) {}

template <typename Accumulator>
bool CoinStatsWalk(CCoinsStats& stats, Accumulator& acc, const CCoinsView& view, std::unique_ptr<CCoinsViewCursor> cursor,
                   const std::function<void()>& interruption_point)
{
    CoinGroup outputs;
    // Has meaning only while outputs is non-empty, so its initial value is never compared or
    // hashed.
    Txid prev_txid{};
    const auto close_group = [&] {
        NormaliseGroup(outputs);
        AddGroupStats(stats, outputs);
        CoinStatsAddGroup(acc, prev_txid, outputs);
        outputs.clear();
    };
    for (; cursor->Valid(); cursor->Next()) {
        if (interruption_point) interruption_point();
        COutPoint key;
        Coin coin;
        if (!cursor->GetKey(key) || !cursor->GetValue(coin)) {
            LogMessage(VLLog::Level::Error, "%s: unable to read value\n", "ComputeUTXOStats");
            // The counters are partly filled at this point; ComputeUTXOStats discards them.
            return false;
        }
        // Close the group before prev_txid is overwritten, since close_group hashes under the old
        // txid. This relies on the cursor giving a transaction's coins consecutively; a txid that
        // came back later would count as another transaction.
        if (!outputs.empty() && key.hash != prev_txid) close_group();
        prev_txid = key.hash;
        outputs.emplace_back(key.n, std::move(coin));
        // Counts every entry read, whereas nTransactionOutputs counts after repeated indexes are
        // dropped.
        ++stats.coins_count;
    }
    // No later key closes the last group. An empty set must skip this, as AddGroupStats asserts a
    // non-empty group.
    if (!outputs.empty()) close_group();
    CoinStatsFinish(acc, stats);
    stats.nDiskSize = view.EstimateSize();
    return true;
}
} // namespace

void ApplyCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    muhash.Insert(CoinStatsElementBytes(outpoint, coin));
}

void RemoveCoinHash(MuHash3072& muhash, const COutPoint& outpoint, const Coin& coin)
{
    // The coin must match the inserted one in height and coinbase flag too, since both are part of
    // the element's bytes; otherwise the removal does not cancel the insertion.
    muhash.Remove(CoinStatsElementBytes(outpoint, coin));
}

std::optional<CCoinsStats> ComputeUTXOStats(CoinStatsHashType hash_type, CCoinsView* view, node::BlockManager& blockman,
                                            const std::function<void()>& interruption_point)
{
    Assert(view);
    std::optional<CCoinsStats> stats;
    std::unique_ptr<CCoinsViewCursor> cursor;
    {
        // The cursor is opened under the same hold as the lookup and names its own block: a
        // flush between the two would otherwise label one block with the set of the next.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        cursor = Assert(view->Cursor());
        const CBlockIndex* pindex = Assert(blockman.LookupBlockIndex(cursor->GetBestBlock()));
        // Height and hash are copied into the record here, so the walk below needs neither the
        // index entry nor the lock.
        stats.emplace(pindex->nHeight, pindex->GetBlockHash());
    }
    bool ok{false};
    switch (hash_type) {
    case CoinStatsHashType::HASH_SERIALIZED: {
        HashWriter ss{};
        ok = CoinStatsWalk(*stats, ss, *view, std::move(cursor), interruption_point);
        break;
    }
    case CoinStatsHashType::MUHASH: {
        MuHash3072 muhash;
        ok = CoinStatsWalk(*stats, muhash, *view, std::move(cursor), interruption_point);
        break;
    }
    case CoinStatsHashType::NONE: {
        std::nullptr_t none{};
        ok = CoinStatsWalk(*stats, none, *view, std::move(cursor), interruption_point);
        break;
    }
    default:
        Assert(false);
    }
    if (!ok) return std::nullopt;
    return stats;
}

} // namespace kernel

// The map is already ascending and free of duplicates, so the group needs no normalising.
void ApplyStats(kernel::CCoinsStats& stats, const std::map<uint32_t, Coin>& outputs)
{
    AddGroupStats(stats, outputs);
}
