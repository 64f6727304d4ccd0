/*
 * Drives a stack of two or three coin caches over an on-disk coins database with random operations
 * and compares it after each step with plain maps of outpoint to amount. Adds, spends and
 * best-block changes go to the top cache, while reads, uncaching and write-downs pick a layer at
 * random. A write-down copies that layer's model onto the one below, just as the coins move. The
 * harness also records the order in which each cache's entries were first flagged, and an
 * operation that may change flags has to refresh that record before the step's check compares it.
 */
#include <coins.h>
#include <dbwrapper.h>
#include <script/script.h>
#include <test/util/seeded_random.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <uint256.h>
#include <util/memusage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

namespace {
constexpr uint32_t DIFF_SPACE = 24;

// Three outputs share a txid, so the 24 outpoints fall on 8 txids: i = 7 gives the txid made from
// 3 and output index 1.
COutPoint DiffOutPoint(uint32_t i) { return COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(1 + i / 3)}), i % 3}; }

Coin DiffCoin(CAmount value)
{
    // Every fourth script leaves the inline buffer, so coin memory is counted too.
    const size_t len = value % 4 == 0 ? 40 : 5;
    // The script bytes run from 0x51 to 0x58, so no script begins with OP_RETURN, which would make
    // the coin unspendable and keep it out of the cache. Value 20 gives 40 bytes of 0x55, height
    // 20 and the coinbase flag.
    std::vector<unsigned char> bytes(len, static_cast<unsigned char>(0x51 + value % 8));
    return Coin{CTxOut{value, CScript(bytes.begin(), bytes.end())}, static_cast<int>(value % 500), value % 5 == 0};
}

/** A cache that lets the test look at its entries and flagged list. */
class DiffCache : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;
    struct Entry {
        uint8_t flags;
        bool spent;
        CAmount value;
        bool operator==(const Entry&) const = default;
    };
    std::map<COutPoint, Entry> Entries() const
    {
        std::map<COutPoint, Entry> out;
        for (const auto& [o, e] : cacheCoins) out[o] = Entry{e.GetFlags(), e.coin.IsSpent(), e.coin.IsSpent() ? -1 : e.coin.out.nValue};
        return out;
    }
    std::vector<COutPoint> FlaggedOrder() const
    {
        std::vector<COutPoint> out;
        // The flagged list is a ring closed by the sentinel: the walk begins after it and ends on
        // meeting it again, so an empty list gives an empty result.
        for (auto p = m_flagged_sentinel.second.Next(); p != &m_flagged_sentinel; p = p->second.Next()) out.push_back(p->first);
        return out;
    }
    /** The memory formula recomputed from the map itself. */
    size_t Formula() const
    {
        size_t coins = 0;
        for (const auto& [_, e] : cacheCoins) coins += e.coin.DynamicMemoryUsage();
        const size_t b = cacheCoins.bucket_count();
        return (b > 1 ? HeapAllocationUsage(8 * b) : 0) + 262208 * m_node_pool.NumAllocatedChunks() + coins;
    }
};

using DiffModel = std::map<COutPoint, CAmount>;

class CoinsDiffHarness
{
public:
    CoinsDiffHarness(const fs::path& path, int depth, uint64_t seed) : m_path{path}, m_rng{seed}
    {
        OpenDb();
        for (int i = 0; i < depth; ++i) {
            // The branches have different pointer types, hence the cast to the common base. Each
            // cache refers to the view below by address, which unique_ptr keeps fixed while the
            // vector grows.
            CCoinsView* below = i == 0 ? static_cast<CCoinsView*>(m_db.get()) : m_layers.back().get();
            m_layers.push_back(std::make_unique<DiffCache>(below));
        }
        // m_models[layer + 1] is what the cache at that layer shows, and m_models[layer] is what
        // lies below it.
        m_models.assign(depth + 1, DiffModel{}); // [0] is the database
        m_order.assign(depth, {});
    }

    void Run(int steps)
    {
        for (int step = 0; step < steps; ++step) {
            SCOPED_TRACE(step);
            OneStep();
            CheckAll();
            // ASSERT macros leave only the function they stand in, so the loop itself has to stop.
            // The flags belong to the whole test: a failure at depth 2 also ends the depth 3 run
            // after one step.
            if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
        }
    }

private:
    fs::path m_path;
    std::mt19937_64 m_rng;
    std::unique_ptr<CCoinsViewDB> m_db;
    std::vector<std::unique_ptr<DiffCache>> m_layers;
    std::vector<DiffModel> m_models;
    std::vector<std::vector<COutPoint>> m_order; // first-flag order per layer
    uint256 m_best;
    CAmount m_next_value{1};
    int m_reopens{0};

    uint32_t Pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>{0, n - 1}(m_rng); }
    DiffCache& Top() { return *m_layers.back(); }
    size_t Depth() const { return m_layers.size(); }

    void OpenDb()
    {
        m_db = std::make_unique<CCoinsViewDB>(DBParams{.path = m_path, .cache_size = 8 << 20, .obfuscate = true},
                                              CoinsViewOptions{.batch_size_limit = 200});
    }

    /** Keeps the recorded first-flag order of a layer after an operation on it; new flags
     *  appear in the order given (the child's walk for a batch write). */
    void UpdateOrder(size_t layer, const std::vector<COutPoint>& arrival = {})
    {
        const auto entries = m_layers[layer]->Entries();
        std::set<COutPoint> flagged;
        for (const auto& [o, e] : entries) {
            if (e.flags) flagged.insert(o);
        }
        auto& order = m_order[layer];
        // Entries that lost their flags leave and the rest keep their places; one flagged again
        // later counts as new. With a, b, c recorded, b cleaned and d arriving, the order becomes
        // a, c, d.
        order.erase(std::remove_if(order.begin(), order.end(), [&](const COutPoint& o) { return !flagged.count(o); }), order.end());
        std::set<COutPoint> known(order.begin(), order.end());
        for (const COutPoint& o : arrival) {
            if (flagged.count(o) && !known.count(o)) {
                order.push_back(o);
                known.insert(o);
            }
        }
        for (const COutPoint& o : flagged) {
            if (!known.count(o)) order.push_back(o);
        }
    }

    void WriteDown(size_t layer, bool flush)
    {
        DiffCache& child = *m_layers[layer];
        // Both snapshots are taken before the write, which clears flags and, on a flush, empties
        // the cache.
        const auto child_entries = child.Entries();
        const auto walk = child.FlaggedOrder();
        EXPECT_EQ(walk, m_order[layer]) << "flagged list out of first-flag order";
        for (const auto& [o, e] : child_entries) {
            // A coin both created and spent in this cache is unknown below, so its entry should be
            // gone rather than wait to be written.
            EXPECT_FALSE(e.spent && (e.flags & CCoinsCacheEntry::FRESH) && (e.flags & CCoinsCacheEntry::DIRTY));
        }
        std::optional<std::map<COutPoint, DiffCache::Entry>> parent_before;
        if (layer > 0) parent_before = m_layers[layer - 1]->Entries();
        DiffModel db_before;
        if (layer == 0) db_before = ReadDb();
        // A write to the coins database has to name a block, and none is set until the first
        // best-block step or write-down.
        if (child.GetBestBlock().IsNull()) child.SetBestBlock(uint256{1});
        ASSERT_TRUE(flush ? child.Flush() : child.Sync());
        // The layer below now shows what this one shows. The models above stay as they are, since
        // a write-down moves coins without changing what higher layers see.
        m_models[layer] = m_models[layer + 1];
        // The parent changed only where the child had a DIRTY entry.
        std::set<COutPoint> dirty;
        for (const auto& [o, e] : child_entries) {
            if (e.flags & CCoinsCacheEntry::DIRTY) dirty.insert(o);
        }
        if (layer > 0) {
            const auto after = m_layers[layer - 1]->Entries();
            for (uint32_t i = 0; i < DIFF_SPACE; ++i) {
                const COutPoint o = DiffOutPoint(i);
                if (dirty.count(o)) continue;
                const auto b = parent_before->find(o);
                const auto a = after.find(o);
                EXPECT_EQ(b == parent_before->end(), a == after.end());
                if (b != parent_before->end() && a != after.end()) {
                    EXPECT_TRUE(a->second == b->second);
                }
            }
            UpdateOrder(layer - 1, walk);
        } else {
            const DiffModel db_after = ReadDb();
            for (uint32_t i = 0; i < DIFF_SPACE; ++i) {
                const COutPoint o = DiffOutPoint(i);
                if (!dirty.count(o)) {
                    EXPECT_EQ(db_before.count(o), db_after.count(o));
                }
            }
        }
        UpdateOrder(layer);
        if (!flush) {
            EXPECT_TRUE(child.FlaggedOrder().empty());
        }
    }

    DiffModel ReadDb() const
    {
        DiffModel out;
        for (uint32_t i = 0; i < DIFF_SPACE; ++i) {
            Coin c;
            if (m_db->GetCoin(DiffOutPoint(i), c)) out[DiffOutPoint(i)] = c.out.nValue;
        }
        return out;
    }

    void OneStep()
    {
        const uint32_t op = Pick(100);
        const COutPoint o = DiffOutPoint(Pick(DIFF_SPACE));
        DiffModel& top = m_models.back();
        const size_t top_layer = Depth() - 1;
        if (op < 25) {
            // Add without overwrite: only allowed where nothing unspent is visible.
            const CAmount v = m_next_value++;
            if (top.count(o)) {
                // CheckAll has read each outpoint through the top cache after the previous step,
                // so an unspent coin from below is already held there when the add is refused.
                EXPECT_THROW(Top().AddCoin(o, DiffCoin(v), false), std::logic_error);
            } else {
                Top().AddCoin(o, DiffCoin(v), false);
                top[o] = v;
            }
            UpdateOrder(top_layer);
        } else if (op < 40) {
            const CAmount v = m_next_value++;
            Top().AddCoin(o, DiffCoin(v), true);
            top[o] = v;
            UpdateOrder(top_layer);
        } else if (op < 60) {
            // True whenever the top cache finds an entry: an unspent coin anywhere below, or a
            // spent entry the top already holds.
            const bool had = top.count(o);
            // Taken before the spend, which can remove the entry. A coin spent here but still
            // unspent in a lower layer stays as a spent entry, so a second spend reports true
            // although the model has nothing.
            const bool held = Top().Entries().count(o) > 0;
            const bool r = Top().SpendCoin(o);
            EXPECT_EQ(r, had || held);
            top.erase(o);
            UpdateOrder(top_layer);
        } else if (op < 72) {
            const size_t layer = Pick(Depth());
            const Coin& c = m_layers[layer]->AccessCoin(o);
            const auto it = m_models[layer + 1].find(o);
            EXPECT_EQ(!c.IsSpent(), it != m_models[layer + 1].end());
            if (!c.IsSpent() && it != m_models[layer + 1].end()) {
                EXPECT_EQ(c.out.nValue, it->second);
            }
        } else if (op < 80) {
            const size_t layer = Pick(Depth());
            m_layers[layer]->Uncache(o);
            UpdateOrder(layer);
        } else if (op < 84) {
            m_best = uint256{static_cast<uint8_t>(1 + Pick(200))};
            Top().SetBestBlock(m_best);
        } else if (op < 97) {
            WriteDown(Pick(Depth()), Pick(2) == 0);
        } else {
            // Everything down, then the database is closed and opened again.
            for (size_t layer = Depth(); layer-- > 0;) WriteDown(layer, true);
            // LevelDB locks its directory, so the old handle has to go before the new one opens;
            // assigning over it would open first and close second.
            m_db.reset();
            OpenDb();
            // Only the bottom cache points at the database, and that pointer is stale until this
            // call.
            m_layers[0]->SetBackend(*m_db);
            ++m_reopens;
        }
    }

    void CheckAll()
    {
        for (size_t layer = 0; layer < Depth(); ++layer) {
            SCOPED_TRACE(layer);
            DiffCache& cache = *m_layers[layer];
            cache.SanityCheck();
            EXPECT_EQ(cache.DynamicMemoryUsage(), cache.Formula());
            EXPECT_EQ(cache.FlaggedOrder(), m_order[layer]);
            // FRESH: nothing unspent below.
            for (const auto& [o, e] : cache.Entries()) {
                if (e.flags & CCoinsCacheEntry::FRESH) {
                    // A FRESH coin that gets spent is dropped without telling the layer below, so
                    // an unspent coin there would come back to life.
                    EXPECT_FALSE(m_models[layer].count(o));
                }
            }
        }
        EXPECT_EQ(ReadDb(), m_models[0]);
        // What the top shows equals the model (reads load entries, as callers' reads do).
        for (uint32_t i = 0; i < DIFF_SPACE; ++i) {
            const COutPoint o = DiffOutPoint(i);
            Coin c;
            const bool have = Top().GetCoin(o, c);
            const auto it = m_models.back().find(o);
            ASSERT_EQ(have, it != m_models.back().end()) << i;
            if (have) {
                ASSERT_EQ(c.out.nValue, it->second);
            }
        }
        UpdateOrder(Depth() - 1);
    }
};
} // namespace

TEST(CoinsDiffTest, CachesOverTheDatabaseMatchTheModel)
{
    test_util::SeededRandom random;
    const uint64_t seed = random.Seed();
    for (int depth : {2, 3}) {
        SCOPED_TRACE(depth);
        const test_util::TempDir dir;
        CoinsDiffHarness harness{dir.path() / "chainstate", depth, seed + depth};
        harness.Run(1000);
    }
}
