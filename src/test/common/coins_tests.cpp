/*
 * Exercises the coin cache in stacks of one to three layers, with a plain map at the bottom that
 * counts how often it is asked. Tests add, spend, sync or flush coins in an upper layer, then
 * inspect flags, list order, memory use and lookup counts through a probe subclass that reads the
 * protected members. The later tests use the same map and cache to feed transaction input checks
 * and signature operation counting. State lives in the fixture or in local objects, so no test
 * depends on another.
 */
#include <coins.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/verify_flags.h>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
// Different ids give different txids, so tests pick a small id per coin and use n when several
// outputs of one transaction are needed.
COutPoint CoinsTestOutPoint(uint8_t id, uint32_t n = 0) { return COutPoint{Txid::FromUint256(uint256{id}), n}; }

// The content is spendable, so the length alone matters: short scripts stay in the script's inline
// buffer, longer ones move to the heap, and above 10000 bytes the cache refuses the coin.
CScript CoinsTestScript(size_t len)
{
    const std::vector<unsigned char> bytes(len, OP_TRUE);
    return CScript(bytes.begin(), bytes.end());
}

Coin CoinsTestCoin(CAmount value, size_t script_len = 3, int height = 1, bool coinbase = false)
{
    return Coin{CTxOut{value, CoinsTestScript(script_len)}, height, coinbase};
}

/** A view that answers from a plain map and counts its lookups. */
class MapCoinsView : public CCoinsView
{
public:
    std::map<COutPoint, Coin> coins;
    // Mutable because GetCoin is const. Comparing this count before and after a call shows whether
    // a cache answered by itself or had to ask below.
    mutable int lookups{0};
    uint256 best;

    // A stored coin is returned even when it is spent, which lets a test play a parent that still
    // holds a spent entry. On a miss the output argument is left untouched.
    bool GetCoin(const COutPoint& outpoint, Coin& coin) const override
    {
        ++lookups;
        auto it = coins.find(outpoint);
        if (it == coins.end()) return false;
        coin = it->second;
        return true;
    }
    uint256 GetBestBlock() const override { return best; }
};

/** A cache over another cache, to look at flags after single operations. */
class CoinsCacheTest : public ::testing::Test
{
protected:
    // The order of these members matters: the caches hold pointers to the view beneath them, so
    // root is built first and destroyed last.
    MapCoinsView root;
    CCoinsViewCache parent{&root, /*fixed_hash_keys=*/true};
    CCoinsViewCache child{&parent, /*fixed_hash_keys=*/true};
};

/** Flags of an entry as the parent sees them after a Sync of the child. */
class FlagProbe : public CCoinsViewCache
{
public:
    using CCoinsViewCache::CCoinsViewCache;
    // Looks in the map directly and never fetches from the parent, so inspecting an entry cannot
    // create it. No value means no entry; otherwise the pair is the flags and whether the coin is
    // spent.
    std::optional<std::pair<uint8_t, bool>> Entry(const COutPoint& o) const
    {
        auto it = cacheCoins.find(o);
        if (it == cacheCoins.end()) return std::nullopt;
        return std::make_pair(it->second.GetFlags(), it->second.coin.IsSpent());
    }
    // The flagged entries form a ring through the sentinel. The walk starts behind the sentinel
    // and stops on returning to it, so an empty ring yields an empty vector.
    std::vector<COutPoint> FlaggedOrder() const
    {
        std::vector<COutPoint> out;
        for (auto p = m_flagged_sentinel.second.Next(); p != &m_flagged_sentinel; p = p->second.Next()) out.push_back(p->first);
        return out;
    }
    size_t Buckets() const { return cacheCoins.bucket_count(); }
    size_t Chunks() const { return m_node_pool.NumAllocatedChunks(); }
};

// Combining the two with | promotes to int, hence the casts back to uint8_t in the expectations.
constexpr uint8_t D = CCoinsCacheEntry::DIRTY;
constexpr uint8_t F = CCoinsCacheEntry::FRESH;
} // namespace

TEST(CoinsCacheLifeTest, EntryTransitionsFollowTheTable)
{
    const COutPoint o = CoinsTestOutPoint(1);
    struct Row {
        const char* what;
        std::function<void(MapCoinsView&, FlagProbe&)> act;
        std::optional<std::pair<uint8_t, bool>> expect; // flags, spent
    };
    // FRESH says the parent has no unspent version of the coin, DIRTY that the entry differs from
    // the parent. A FRESH entry can therefore vanish when spent, while a spent coin the parent
    // still holds must stay as a DIRTY marker until it is written down.
    const std::vector<Row> rows{
        {"fetch, parent unspent", [&](MapCoinsView& r, FlagProbe& c) { r.coins[o] = CoinsTestCoin(5); c.AccessCoin(o); }, std::make_pair(uint8_t{0}, false)},
        {"fetch, parent spent", [&](MapCoinsView& r, FlagProbe& c) { r.coins[o] = Coin{}; c.AccessCoin(o); }, std::make_pair(F, true)},
        {"fetch, parent nothing", [&](MapCoinsView&, FlagProbe& c) { c.AccessCoin(o); }, std::nullopt},
        {"add to absent", [&](MapCoinsView&, FlagProbe& c) { c.AddCoin(o, CoinsTestCoin(5), false); }, std::make_pair(uint8_t(D | F), false)},
        {"add over spent DIRTY", [&](MapCoinsView& r, FlagProbe& c) {
             // The re-added coin must not become FRESH. The parent still holds the value 5
             // unspent; if the entry were FRESH, a later spend would erase it here and the parent
             // would keep the old coin.
             r.coins[o] = CoinsTestCoin(5);
             c.SpendCoin(o);
             c.AddCoin(o, CoinsTestCoin(6), false);
         },
         std::make_pair(D, false)},
        {"add with overwrite over clean", [&](MapCoinsView& r, FlagProbe& c) {
             r.coins[o] = CoinsTestCoin(5);
             c.AccessCoin(o);
             c.AddCoin(o, CoinsTestCoin(6), true);
         },
         std::make_pair(D, false)},
        {"add with overwrite keeps FRESH", [&](MapCoinsView&, FlagProbe& c) {
             // The parent has seen neither version, so replacing 5 by 6 leaves the entry FRESH and
             // a spend could still drop it without a trace.
             c.AddCoin(o, CoinsTestCoin(5), false);
             c.AddCoin(o, CoinsTestCoin(6), true);
         },
         std::make_pair(uint8_t(D | F), false)},
        {"spend FRESH", [&](MapCoinsView&, FlagProbe& c) { c.AddCoin(o, CoinsTestCoin(5), false); c.SpendCoin(o); }, std::nullopt},
        {"spend clean", [&](MapCoinsView& r, FlagProbe& c) { r.coins[o] = CoinsTestCoin(5); c.SpendCoin(o); }, std::make_pair(D, true)},
        {"uncache clean", [&](MapCoinsView& r, FlagProbe& c) { r.coins[o] = CoinsTestCoin(5); c.AccessCoin(o); c.Uncache(o); }, std::nullopt},
        {"uncache DIRTY stays", [&](MapCoinsView& r, FlagProbe& c) {
             // With overwriting allowed the coin may exist below, so the entry is DIRTY without
             // FRESH. Uncache has to leave it: dropping it would lose the value 6 and bring back 5
             // from the parent.
             r.coins[o] = CoinsTestCoin(5);
             c.AddCoin(o, CoinsTestCoin(6), true);
             c.Uncache(o);
         },
         std::make_pair(D, false)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        MapCoinsView root;
        // A new root and cache for each row, so the shared outpoint starts out absent.
        FlagProbe cache{&root, true};
        r.act(root, cache);
        EXPECT_EQ(cache.Entry(o), r.expect);
        cache.SanityCheck();
    }
}

TEST_F(CoinsCacheTest, SyncAndFlushLeaveTheDocumentedState)
{
    // Separate probes stand in for the fixture's parent and child, whose flags cannot be read from
    // outside.
    FlagProbe mid{&root, true};
    FlagProbe top{&mid, true};
    const COutPoint a = CoinsTestOutPoint(1), b = CoinsTestOutPoint(2), c = CoinsTestOutPoint(3);
    root.coins[b] = CoinsTestCoin(7);
    top.AddCoin(a, CoinsTestCoin(5), false);
    // Spending b fetches it through mid, which keeps a clean copy. That is why mid later shows b
    // as DIRTY and spent but not FRESH: root still has it unspent.
    top.SpendCoin(b);
    top.AddCoin(c, CoinsTestCoin(9), false);
    top.SpendCoin(c); // FRESH and spent: gone, never reaches the parent
    top.SetBestBlock(uint256{9});
    EXPECT_EQ(top.FlaggedOrder(), (std::vector<COutPoint>{a, b}));
    ASSERT_TRUE(top.Sync());
    // Sync keeps unspent coins and clears their flags, but erases spent ones once the parent has
    // them. Of a and b just a remains, hence the cache size of 1.
    EXPECT_EQ(top.Entry(a), std::make_pair(uint8_t{0}, false));
    EXPECT_EQ(top.Entry(b), std::nullopt);
    EXPECT_EQ(top.GetCacheSize(), 1U);
    // mid had no entry for a, so it takes over FRESH along with DIRTY: root does not know the coin
    // either.
    EXPECT_EQ(mid.Entry(a), std::make_pair(uint8_t(D | F), false));
    EXPECT_EQ(mid.Entry(b), std::make_pair(D, true));
    EXPECT_EQ(mid.Entry(c), std::nullopt);
    EXPECT_EQ(mid.FlaggedOrder(), (std::vector<COutPoint>{a, b}));
    EXPECT_EQ(mid.GetBestBlock(), uint256{9});
    top.SanityCheck();
    mid.SanityCheck();

    // A FRESH child entry over an unspent parent coin is a logic error.
    // AddCoin does not look below, so the entry is FRESH though mid holds the coin unspent.
    FlagProbe fresh_child{&mid, true};
    fresh_child.AddCoin(a, CoinsTestCoin(2), false);
    fresh_child.SetBestBlock(uint256{9});
    try {
        fresh_child.Flush();
        FAIL() << "no throw";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "FRESH flag misapplied to coin that exists in parent cache");
    }

    ASSERT_TRUE(mid.Flush() == false); // the plain map view's BatchWrite stores nothing
    // A flush the backend refuses must not empty the cache. Both a and the spent marker for b are
    // still present, so no change is lost.
    EXPECT_EQ(mid.GetCacheSize(), 2U);
}

TEST_F(CoinsCacheTest, LogicErrorTexts)
{
    const COutPoint o = CoinsTestOutPoint(1);
    child.AddCoin(o, CoinsTestCoin(5), false);
    try {
        child.AddCoin(o, CoinsTestCoin(6), false);
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "Attempted to overwrite an unspent coin (when possible_overwrite is false)");
    }
    // The refused overwrite leaves the first coin in place, with value 5 and not 6.
    EXPECT_EQ(child.AccessCoin(o).out.nValue, 5);
    try {
        child.Cursor();
        FAIL();
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "CCoinsViewCache cursor iteration not supported.");
    }
}

TEST_F(CoinsCacheTest, UnspendableScriptsAreNeverCached)
{
    const COutPoint o1 = CoinsTestOutPoint(1), o2 = CoinsTestOutPoint(2), o3 = CoinsTestOutPoint(3);
    // Two reasons make a script unspendable here: a leading OP_RETURN, or a size over the
    // 10000-byte limit, missed by one in the next line. The empty script is neither, so its coin
    // is kept.
    child.AddCoin(o1, Coin{CTxOut{1, CScript() << OP_RETURN}, 1, false}, false);
    child.AddCoin(o2, Coin{CTxOut{1, CoinsTestScript(10001)}, 1, false}, false);
    child.AddCoin(o3, Coin{CTxOut{1, CScript()}, 1, false}, false);
    EXPECT_FALSE(child.HaveCoinInCache(o1));
    EXPECT_FALSE(child.HaveCoinInCache(o2));
    EXPECT_TRUE(child.HaveCoinInCache(o3));
}

TEST_F(CoinsCacheTest, MemoryFormula)
{
    FlagProbe cache{&root, true};
    // One pool chunk and nothing else: 262,160 for the chunk and 48 for its record.
    EXPECT_EQ(cache.DynamicMemoryUsage(), 262208U);
    size_t script_bytes = 0;
    for (uint32_t i = 0; i < 3000; ++i) {
        const size_t len = i % 3 == 0 ? 40 : 10; // 40 bytes leave the inline buffer
        cache.AddCoin(CoinsTestOutPoint(1, i), CoinsTestCoin(1, len), false);
        // Scripts up to 28 bytes sit inside the coin and add no heap use. Of the 3000 coins, the
        // 1000 with i divisible by 3 have 40 bytes and count here.
        if (len > 28) script_bytes += HeapAllocationUsage(len);
    }
    const size_t buckets = cache.Buckets();
    EXPECT_GE(buckets, 3000U); // load factor at most 1
    const size_t chunks = cache.Chunks();
    // Three parts add up: the bucket array at 8 bytes per pointer, the pool chunks with their
    // records, and the scripts on the heap. The nodes themselves are not added, since they live
    // inside the chunks.
    EXPECT_EQ(cache.DynamicMemoryUsage(), HeapAllocationUsage(8 * buckets) + 262208 * chunks + script_bytes);
    EXPECT_GE(chunks, 2U);
    cache.SetBestBlock(uint256{1});
    // Flush needs a backend that accepts the write, which the plain map does not, so an empty
    // cache is put underneath first. Afterwards the usage must be back at the figure of a new
    // cache.
    CCoinsViewCache below{&root};
    cache.SetBackend(below);
    ASSERT_TRUE(cache.Flush());
    EXPECT_EQ(cache.DynamicMemoryUsage(), 262208U);
}

TEST_F(CoinsCacheTest, AccessByTxidAndHaveInputs)
{
    const Txid txid = Txid::FromUint256(uint256{7});
    root.coins[COutPoint{txid, 5}] = CoinsTestCoin(55);
    root.lookups = 0;
    // Output indexes are tried upward from 0 until an unspent coin turns up, here at index 5.
    EXPECT_EQ(AccessByTxid(child, txid).out.nValue, 55);
    // Six probes reach the bottom (the middle cache asks once per index).
    EXPECT_EQ(root.lookups, 6);
    EXPECT_TRUE(AccessByTxid(child, Txid::FromUint256(uint256{8})).IsSpent());
    // Compares addresses, not contents: a failed search returns a reference to the one shared
    // empty coin.
    EXPECT_EQ(&AccessByTxid(child, Txid::FromUint256(uint256{8})), &EMPTY_COIN);

    // A single default input has a null prevout, which makes this a coinbase. It spends nothing,
    // so HaveInputs succeeds without a lookup.
    CMutableTransaction cb;
    cb.vin.resize(1);
    cb.vout.emplace_back(1, CScript() << OP_TRUE);
    root.lookups = 0;
    EXPECT_TRUE(child.HaveInputs(CTransaction{cb}));
    EXPECT_EQ(root.lookups, 0);

    CMutableTransaction spend;
    spend.vin.emplace_back(COutPoint{txid, 5});
    spend.vin.emplace_back(COutPoint{txid, 6});
    spend.vin.emplace_back(COutPoint{txid, 7});
    root.lookups = 0;
    EXPECT_FALSE(child.HaveInputs(CTransaction{spend}));
    EXPECT_EQ(root.lookups, 1); // index 5 is cached; index 6 misses and ends the test
    spend.vin.resize(1);
    EXPECT_TRUE(child.HaveInputs(CTransaction{spend}));
}

TEST_F(CoinsCacheTest, WarmUpChangesNothing)
{
    // Cached, flagged, spent-in-cache and absent outpoints, more of them than one pass takes,
    // on an empty cache too: nothing is added, read from below, moved or flagged.
    FlagProbe cache{&root, true};
    std::vector<COutPoint> outpoints{CoinsTestOutPoint(9, 0)};
    EXPECT_EQ(root.lookups, 0);
    cache.WarmUp(outpoints);
    EXPECT_EQ(cache.GetCacheSize(), 0U);
    EXPECT_EQ(root.lookups, 0);
    // Id 2 is in root, with every third coin cached and every seventh spent; id 3 exists in the
    // cache for every fifth index; id 4 exists nowhere. That gives 50 + 22 - 8 = 64 entries for id
    // 2 and 30 for id 3, against 451 outpoints passed to WarmUp.
    for (uint32_t i = 0; i < 150; ++i) {
        root.coins[CoinsTestOutPoint(2, i)] = CoinsTestCoin(10 + i);
        if (i % 3 == 0) EXPECT_EQ(cache.AccessCoin(CoinsTestOutPoint(2, i)).out.nValue, 10 + i);
        if (i % 5 == 0) cache.AddCoin(CoinsTestOutPoint(3, i), CoinsTestCoin(i), false);
        if (i % 7 == 0) EXPECT_TRUE(cache.SpendCoin(CoinsTestOutPoint(2, i)));
        for (uint8_t id : {2, 3, 4}) outpoints.push_back(CoinsTestOutPoint(id, i));
    }
    // Gathers what WarmUp could disturb. Entry does not fetch, so taking the snapshot leaves the
    // cache and the lookup count as they were.
    const auto snapshot = [&cache] {
        std::vector<std::tuple<COutPoint, std::optional<std::pair<uint8_t, bool>>>> entries;
        for (uint32_t i = 0; i < 150; ++i) {
            for (uint8_t id : {2, 3, 4}) entries.emplace_back(CoinsTestOutPoint(id, i), cache.Entry(CoinsTestOutPoint(id, i)));
        }
        return std::make_tuple(entries, cache.FlaggedOrder(), cache.GetCacheSize(), cache.DynamicMemoryUsage(), cache.Buckets());
    };
    const auto before = snapshot();
    const int lookups = root.lookups;
    cache.WarmUp(outpoints);
    cache.WarmUp({});
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(root.lookups, lookups);
    cache.SanityCheck();
}

TEST_F(CoinsCacheTest, BestBlockAsksWhileNull)
{
    EXPECT_TRUE(child.GetBestBlock().IsNull());
    // The null answer was not kept as final: once root knows a block, the next call asks down
    // through both caches and finds it.
    root.best = uint256{3};
    EXPECT_EQ(child.GetBestBlock(), uint256{3});
}

namespace {
struct TxInputsCase {
    const char* name;
    std::vector<Coin> coins;
    std::vector<CAmount> outputs;
    int spend_height;
    bool ok;
    TxValidationResult result;
    const char* reason;
    const char* debug;
    // Compared for accepted cases only; after a rejection the caller's fee must still be -1.
    CAmount fee;
};
} // namespace

TEST(CheckTxInputsTest, ReasonsAndDebugTexts)
{
    // Depth is spend height minus coin height: 100 - 1 = 99 is one block too early, 101 - 1 = 100
    // is enough. The range rule applies to single values and to the running total, so MAX_MONEY
    // plus 1 fails even though both coins are valid. Equal sums pass with a fee of 0.
    const std::vector<TxInputsCase> cases{
        {"missing", {}, {1}, 10, false, TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent", "CheckTxInputs: inputs missing/spent", 0},
        {"depth 99", {CoinsTestCoin(10, 3, 1, true)}, {1}, 100, false, TxValidationResult::TX_NOT_YET_FINAL, "bad-txns-premature-spend-of-coinbase", "tried to spend coinbase at depth 99", 0},
        {"depth 100", {CoinsTestCoin(10, 3, 1, true)}, {1}, 101, true, TxValidationResult::TX_UNSET, "", "", 9},
        {"value range", {CoinsTestCoin(MAX_MONEY + 1)}, {1}, 10, false, TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange", "", 0},
        {"total range", {CoinsTestCoin(MAX_MONEY), CoinsTestCoin(1)}, {1}, 10, false, TxValidationResult::TX_CONSENSUS, "bad-txns-inputvalues-outofrange", "", 0},
        {"below out", {CoinsTestCoin(2), CoinsTestCoin(3)}, {6}, 10, false, TxValidationResult::TX_CONSENSUS, "bad-txns-in-belowout", "value in (0.00000005) < value out (0.00000006)", 0},
        {"equal", {CoinsTestCoin(2), CoinsTestCoin(3)}, {5}, 10, true, TxValidationResult::TX_UNSET, "", "", 0},
    };
    for (const TxInputsCase& c : cases) {
        SCOPED_TRACE(c.name);
        MapCoinsView root;
        CCoinsViewCache view{&root};
        CMutableTransaction tx;
        // The missing case still needs an input, or there would be nothing to miss. It names an
        // outpoint that root does not hold.
        if (c.coins.empty()) tx.vin.emplace_back(CoinsTestOutPoint(1));
        for (size_t i = 0; i < c.coins.size(); ++i) {
            root.coins[CoinsTestOutPoint(1, i)] = c.coins[i];
            tx.vin.emplace_back(CoinsTestOutPoint(1, i));
        }
        for (CAmount v : c.outputs) tx.vout.emplace_back(v, CScript() << OP_TRUE);
        TxValidationState state;
        CAmount fee = -1;
        EXPECT_EQ(Consensus::CheckTxInputs(CTransaction{tx}, state, view, c.spend_height, fee), c.ok);
        EXPECT_EQ(state.GetResult(), c.result);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(state.GetDebugMessage(), c.debug);
        EXPECT_EQ(fee, c.ok ? c.fee : -1);
    }
}

TEST(SigOpCostTest, CountsOfCommonShapes)
{
    const std::vector<unsigned char> key(33, 0x02);
    // Accurate counting reads the OP_3 before OP_CHECKMULTISIG and gives 3 operations, the number
    // used for both the redeem script and the witness script.
    const CScript multisig = CScript() << OP_2 << key << key << key << OP_3 << OP_CHECKMULTISIG;
    unsigned char h[32];
    CSHA256().Write(multisig.data(), multisig.size()).Finalize(h);
    const std::vector<unsigned char> h20(20, 0x33);
    const CScript p2wpkh_program = CScript() << OP_0 << h20;

    // The redeem scripts' hashes are not checked by the counting: dummy hashes do.
    const CScript p2sh = CScript() << OP_HASH160 << h20 << OP_EQUAL;
    const CScript p2wsh = CScript() << OP_0 << std::vector<unsigned char>(h, h + 32);
    const CScript pay_out = CScript() << OP_DUP << OP_HASH160 << h20 << OP_EQUALVERIFY << OP_CHECKSIG; // 1 legacy

    struct Case {
        const char* name;
        CScript spk;
        CScript script_sig;
        std::vector<std::vector<unsigned char>> witness;
        int64_t with_flags;
        int64_t without;
    };
    // Legacy and P2SH operations weigh 4, witness ones 1. The output pay_out adds 1 x 4 to each
    // row, and without flags nothing else is counted. In the nested case the redeem script is a
    // bare witness program with no operation of its own, so it adds 0 and its witness 1.
    const std::vector<Case> cases{
        // legacy output 1 x 4, plus the redeem script's accurate 3 x 4
        {"p2sh multisig", p2sh, CScript() << OP_0 << std::vector<unsigned char>(multisig.begin(), multisig.end()), {}, 4 + 12, 4},
        // plus one witness sigop, unscaled
        {"p2wpkh", p2wpkh_program, CScript(), {{0x01}, key}, 4 + 1, 4},
        {"p2wsh multisig", p2wsh, CScript(), {{}, {0x01}, {0x01}, std::vector<unsigned char>(multisig.begin(), multisig.end())}, 4 + 3, 4},
        {"p2sh-p2wpkh", p2sh, CScript() << std::vector<unsigned char>(p2wpkh_program.begin(), p2wpkh_program.end()), {{0x01}, key}, 4 + 0 + 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapCoinsView root;
        CCoinsViewCache view{&root};
        root.coins[CoinsTestOutPoint(9)] = Coin{CTxOut{1000, c.spk}, 1, false};
        CMutableTransaction tx;
        tx.vin.emplace_back(CoinsTestOutPoint(9), c.script_sig);
        tx.vin[0].scriptWitness.stack = c.witness;
        tx.vout.emplace_back(900, pay_out);
        const CTransaction t{tx};
        EXPECT_EQ(GetTransactionSigOpCost(t, view, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS), c.with_flags);
        EXPECT_EQ(GetTransactionSigOpCost(t, view, 0), c.without);
    }
    CMutableTransaction cb;
    cb.vin.resize(1);
    cb.vin[0].scriptSig = CScript() << OP_1 << OP_1;
    cb.vout.emplace_back(1, pay_out);
    // With no key count in front, OP_CHECKMULTISIG is charged the maximum of 20. The total is (1 +
    // 20) * 4 = 84 although both flags are set: a coinbase spends no coins, so there is no P2SH or
    // witness part, and the empty view does no harm.
    cb.vout.emplace_back(1, CScript() << OP_CHECKMULTISIG); // 20 legacy
    MapCoinsView root;
    CCoinsViewCache view{&root};
    EXPECT_EQ(GetTransactionSigOpCost(CTransaction{cb}, view, SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS), (1 + 20) * 4);
    EXPECT_EQ(GetP2SHSigOpCount(CTransaction{cb}, view), 0U);
}
