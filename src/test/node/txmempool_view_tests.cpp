/*
 * Checks which layer of a CCoinsViewMemPool answers for an outpoint, and that the pool's
 * self-check stops on a broken invariant. The lookup tests stack the view on a base and a pool,
 * add a package transaction, and ask GetCoin again once the package coins or the pool entry are
 * gone. The check tests fund a PoolViewTip, fill a pool that spends from it and call check() with
 * spend height 6, one above the height of the funded coins.
 */
#include <test/node/txmempool_fixture.h>
#include <test/util/log_capture.h>

#include <coins.h>
#include <logging.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

/** A chain tip holding the confirmed outpoints the tests spend, 10,000 kel each. */
struct PoolViewTip {
    // Declared before coins, which holds a pointer to it: members are built in declaration order
    // and destroyed in reverse.
    CCoinsView empty;
    CCoinsViewCache coins{&empty};
    explicit PoolViewTip(const std::vector<COutPoint>& funded)
    {
        for (const auto& o : funded) coins.AddCoin(o, Coin(CTxOut(10000, CScript() << OP_TRUE), 5, false), false);
    }
};

kernel::MemPoolOptions PoolViewOptions(int check_ratio)
{
    kernel::MemPoolOptions opts;
    opts.check_ratio = check_ratio;
    return opts;
}

TEST(TxMempoolViewTest, CoinsComeFromPackageThenPoolThenBase)
{
    auto pool = MakeTestPool();
    const auto in_pool = PoolTx({PoolConfirmed(1)}, 2);
    PoolAdd(*pool, PoolEntry(in_pool, 1000));
    const auto packaged = PoolTx({PoolOut(in_pool, 1)}, 3);

    // The base holds rival coins at the pool's and the package's outpoints, and one more.
    CCoinsView empty;
    CCoinsViewCache base{&empty};
    // Differs from a pool coin in value, height and coinbase flag, so a matching row proves which
    // layer answered.
    const Coin rival{CTxOut(77, CScript() << OP_FALSE), 3, true};
    for (const auto& o : {PoolOut(in_pool, 0), PoolOut(in_pool, 5), PoolOut(packaged, 0), PoolConfirmed(9)}) {
        base.AddCoin(o, Coin(rival), false);
    }

    CCoinsViewMemPool view{&base, *pool};
    view.PackageAddTransaction(packaged);
    struct Row {
        const char* what;
        COutPoint outpoint;
        bool found;
        CAmount value;
        uint32_t height;
        bool coinbase;
    };
    // A pool transaction settles its whole id: index 5 is reported missing although the base has a
    // coin there. The base is asked only for ids the pool does not hold.
    const std::vector<Row> rows{
        {"pool output over the base's", PoolOut(in_pool, 0), true, 1000, MEMPOOL_COIN_HEIGHT, false},
        {"pool output spent in the pool", PoolOut(in_pool, 1), true, 1000, MEMPOOL_COIN_HEIGHT, false},
        {"index past the pool outputs", PoolOut(in_pool, 2), false, 0, 0, false},
        {"index past, the base has one", PoolOut(in_pool, 5), false, 0, 0, false},
        {"package output over the base's", PoolOut(packaged, 0), true, 1000, MEMPOOL_COIN_HEIGHT, false},
        {"package output", PoolOut(packaged, 2), true, 1000, MEMPOOL_COIN_HEIGHT, false},
        {"index past the package outputs", PoolOut(packaged, 3), false, 0, 0, false},
        {"base only", PoolConfirmed(9), true, 77, 3, true},
        {"nowhere", PoolConfirmed(10), false, 0, 0, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Coin coin;
        ASSERT_EQ(view.GetCoin(row.outpoint, coin), row.found);
        if (!row.found) continue;
        EXPECT_EQ(coin.out.nValue, row.value);
        EXPECT_EQ(coin.nHeight, row.height);
        EXPECT_EQ(coin.IsCoinBase(), row.coinbase);
    }
    EXPECT_EQ(MEMPOOL_COIN_HEIGHT, 2'147'483'647U);
    // Served from the pool or added from the package; nothing the base served.
    const std::unordered_set<COutPoint, SaltedOutpointHasher> non_base{
        PoolOut(in_pool, 0), PoolOut(in_pool, 1), PoolOut(packaged, 0), PoolOut(packaged, 1), PoolOut(packaged, 2)};
    // Output 1 of the package transaction is listed though no row asked for it; the pool's two are
    // there because the rows asked, so this comparison has to follow the loop.
    EXPECT_EQ(view.GetNonBaseCoins(), non_base);
    // HaveCoin is the base's alone.
    EXPECT_FALSE(view.HaveCoin(PoolOut(in_pool, 1)));
    EXPECT_TRUE(view.HaveCoin(PoolOut(in_pool, 5)));

    view.Reset();
    EXPECT_TRUE(view.GetNonBaseCoins().empty());
    Coin coin;
    // With the package gone, this outpoint falls through to the rival coin in the base; output 2
    // has no rival there and is found nowhere.
    ASSERT_TRUE(view.GetCoin(PoolOut(packaged, 0), coin));
    EXPECT_EQ(coin.out.nValue, 77); // the package coin is gone
    EXPECT_FALSE(view.GetCoin(PoolOut(packaged, 2), coin));
}

TEST(TxMempoolViewTest, PackageCoinsOutliveThePoolEntry)
{
    auto pool = MakeTestPool();
    // The same transaction in the pool and in the package, the pool's copy with a witness.
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.emplace_back(PoolConfirmed(1));
    mtx.vout.emplace_back(500, CScript() << OP_TRUE);
    const auto bare = MakeTransactionRef(mtx);
    // A witness is not part of the txid, so the two transactions share one id while being separate
    // objects.
    mtx.vin[0].scriptWitness.stack.emplace_back(3, 1);
    const auto witnessed = MakeTransactionRef(mtx);
    ASSERT_EQ(bare->GetHash(), witnessed->GetHash());
    PoolAdd(*pool, PoolEntry(witnessed, 1000));

    CCoinsView empty;
    // The base is empty, so after the removal a coin can come from nothing but the package.
    CCoinsViewMemPool view{&empty, *pool};
    view.PackageAddTransaction(bare);
    {
        std::lock_guard lock{pool->cs};
        pool->removeRecursive(*witnessed, MemPoolRemovalReason::REPLACED);
    }
    // Still served: the package coin is looked up before the pool.
    Coin coin;
    ASSERT_TRUE(view.GetCoin(PoolOut(bare), coin));
    EXPECT_EQ(coin.out.nValue, 500);

}

TEST(TxMempoolViewTest, CheckPassesOnAConsistentPoolAndLogs)
{
    LogCapture log;
    StartedLogInstance().EnableCategory("mempool");
    auto pool = MakeTestPool(PoolViewOptions(1));
    const PoolViewTip tip{{PoolConfirmed(1), PoolConfirmed(2)}};
    // A diamond: root feeds left and right, and join spends both plus a confirmed coin. The inputs
    // add up to 1 + 1 + 1 + 3 = 6, the number the log line is matched against.
    const auto root = PoolTx({PoolConfirmed(1)}, 2);
    const auto left = PoolTx({PoolOut(root, 0)});
    const auto right = PoolTx({PoolOut(root, 1)});
    const auto join = PoolTx({PoolOut(left), PoolOut(right), PoolConfirmed(2)});
    for (const auto& tx : {root, left, right, join}) PoolAdd(*pool, PoolEntry(tx, 1000, 0, 1, 1, 2));
    pool->PrioritiseTransaction(left->GetHash().ToUint256(), -5000);
    pool->check(tip.coins, 6);
    pool->check(tip.coins, 6);
    StartedLogInstance().DisableCategory("mempool");
    EXPECT_EQ(log.Matching("Checking mempool with 4 transactions and 6 inputs\n").size(), 2U);
    // The scratch view leaves the tip untouched.
    EXPECT_TRUE(tip.coins.HaveCoinInCache(PoolConfirmed(1)));
    EXPECT_FALSE(tip.coins.HaveCoinInCache(PoolOut(root, 0)));
}

// Turns text into a regular expression that matches it literally, by putting a backslash before
// special characters: end() becomes end\(\). Without it, the brackets in the expected conditions
// would be read as groups and character classes.
std::string PoolViewEscaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (std::string{"()[]{}.*+?^$|\\"}.find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}

TEST(TxMempoolViewDeathTest, CheckStopsOnABrokenInvariant)
{
    const auto parent = PoolTx({PoolConfirmed(1)});
    const auto parent_copy = MakeTransactionRef(CMutableTransaction{*parent}); // same txid, another object
    struct Row {
        const char* what;
        // Called twice for a row, on a checked and an unchecked pool, so it must put what it needs
        // into the pool it is given.
        std::function<void(CTxMemPool&)> build;
        std::string condition;
    };
    // In the third row, eleven outputs of 1000 pay out 11,000 against an input of 10,000.
    const std::vector<Row> rows{
        {"input coin nowhere", [&](CTxMemPool& pool) { PoolAdd(pool, PoolEntry(PoolTx({PoolConfirmed(7)}), 1000)); },
         "mempoolDuplicate.HaveCoin(txin.prevout)"},
        {"spends a missing pool output",
         [&](CTxMemPool& pool) {
             PoolAdd(pool, PoolEntry(parent, 1000));
             PoolAdd(pool, PoolEntry(PoolTx({PoolOut(parent, 3)}), 1000));
         },
         "tx2.vout.size() > txin.prevout.n && !tx2.vout[txin.prevout.n].IsNull()"},
        {"pays out more than it takes", [&](CTxMemPool& pool) { PoolAdd(pool, PoolEntry(PoolTx({PoolConfirmed(1)}, 11), 1000)); },
         "Consensus::CheckTxInputs(tx, dummy_state, mempoolDuplicate, spendheight, txfee)"},
        {"spent index lost",
         [&](CTxMemPool& pool) {
             PoolAdd(pool, PoolEntry(parent, 1000));
             std::lock_guard lock{pool.cs};
             pool.mapNextTx.clear();
         },
         "it3 != mapNextTx.end()"},
        {"spent index names another transaction",
         [&](CTxMemPool& pool) {
             PoolAdd(pool, PoolEntry(parent, 1000));
             std::lock_guard lock{pool.cs};
             // The copy has the same id and contents at another address, which shows that the
             // check compares pointers.
             pool.mapNextTx.begin()->second = &*parent_copy;
         },
         "it3->second == &tx"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto pool = MakeTestPool(PoolViewOptions(1));
        const PoolViewTip tip{{PoolConfirmed(1)}};
        row.build(*pool);
        // The statement runs in a child process, so the death does not end the loop; the escaped
        // condition is searched for in what the child wrote to stderr.
        EXPECT_DEATH(pool->check(tip.coins, 6), PoolViewEscaped(row.condition));
        // At ratio 0 the same pool goes unchecked.
        auto unchecked = MakeTestPool(PoolViewOptions(0));
        row.build(*unchecked);
        unchecked->check(tip.coins, 6);
    }
}

} // namespace
