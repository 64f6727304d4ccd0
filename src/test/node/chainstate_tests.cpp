/*
 * Checks Chainstate and its manager on chains of bare headers, then the free functions that spend,
 * restore and estimate, which need no manager. A manager starts without a chainstate, so its tests
 * call InitializeChainstate first and set a tip by hand where one is needed. The coins functions
 * work on a cache over an empty base view, and tables pair the inputs with their expected results.
 */
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <kernel/notifications_interface.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <test/node/util/regtest_chainman.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>

namespace {

/** A manager with the fully validated chainstate on a chain of headers only. */
class ChainstateManagerTest : public ::testing::Test, protected test_chain::RegtestChainman
{
protected:
    // The mock clock is shared by the whole process; left set, it would carry one test's time into
    // the next.
    void TearDown() override { SetMockTime(0); }

    /** Headers on genesis, spaced 600 s apart; returns the last entry. */
    CBlockIndex* AddHeaders(int n)
    {
        // The mutex is recursive, so a caller that already holds cs_main may call this.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CBlockHeader header = m_params->GenesisBlock().GetBlockHeader();
        // Genesis is the result for n = 0 and the parent of the first new entry. The headers go
        // straight into the index, so no nonce is searched for; with n = 3 the last one is 1800 s
        // after genesis.
        CBlockIndex* index = m_chainman->m_blockman.AddToBlockIndex(header, m_chainman->m_best_header);
        for (int i = 0; i < n; ++i) {
            header.hashPrevBlock = index->GetBlockHash();
            header.nTime += 600;
            index = m_chainman->m_blockman.AddToBlockIndex(header, m_chainman->m_best_header);
        }
        return index;
    }
};

Coin ChainstateTestCoin(CAmount value, int height, bool coinbase)
{
    return Coin{CTxOut{value, CScript() << OP_TRUE}, height, coinbase};
}

} // namespace

TEST_F(ChainstateManagerTest, ChainstatesAndTheirRoles)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    Chainstate& cs = m_chainman->InitializeChainstate(nullptr);
    EXPECT_EQ(&m_chainman->ActiveChainstate(), &cs);
    EXPECT_EQ(m_chainman->GetAll(), std::vector<Chainstate*>{&cs});
    EXPECT_EQ(cs.GetRole(), ChainstateRole::NORMAL);
    EXPECT_FALSE(m_chainman->IsSnapshotActive());
    EXPECT_EQ(&m_chainman->GetChainstateForIndexing(), &cs);
    EXPECT_EQ(cs.SnapshotBase(), nullptr);
    EXPECT_EQ(cs.ToString(), "Chainstate [ibd] @ height -1 (null)");
    CBlockIndex* tip = AddHeaders(5);
    cs.m_chain.SetTip(*tip);
    EXPECT_EQ(cs.ToString(), "Chainstate [ibd] @ height 5 (" + tip->GetBlockHash().ToString() + ")");
    // A disabled chainstate is not usable.
    cs.m_disabled = true;
    EXPECT_TRUE(m_chainman->GetAll().empty());
    // Destroys the chainstate behind cs, which must not be used from here on, and makes room for a
    // second InitializeChainstate.
    m_chainman->ResetChainstates();
    EXPECT_TRUE(m_chainman->GetAll().empty());
    Chainstate& again = m_chainman->InitializeChainstate(nullptr);
    EXPECT_EQ(&again, m_chainman->m_ibd_chainstate.get());
}

TEST_F(ChainstateManagerTest, CoinsViewsLiveUnderTheDataDirectory)
{
    // The lambda limits the lock to this one call; its explicit return type keeps the result a
    // reference.
    Chainstate& cs = [&]() -> Chainstate& {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_chainman->InitializeChainstate(nullptr);
    }();
    // Flushing needs both the database and the cache above it, so this turns true only after the
    // second Init call.
    EXPECT_FALSE(cs.CanFlushToDisk());
    cs.InitCoinsDB(1 << 20, /*in_memory=*/false, /*should_wipe=*/false);
    EXPECT_FALSE(cs.CanFlushToDisk());
    cs.InitCoinsCache(1 << 20);
    EXPECT_TRUE(cs.CanFlushToDisk());
    cs.CoinsTip().AddCoin(COutPoint{Txid::FromUint256(uint256::ONE), 0}, ChainstateTestCoin(5, 1, false), false);
    // The flush stores this hash together with the coins, and the database requires one that is
    // not null.
    cs.CoinsTip().SetBestBlock(uint256::ONE);
    ASSERT_TRUE(cs.CoinsTip().Flush());
    EXPECT_TRUE(fs::exists(m_dir.path() / "chainstate"));
    EXPECT_EQ(cs.CoinsDB().GetBestBlock(), uint256::ONE);
    cs.ResetCoinsViews();
    EXPECT_FALSE(cs.HasCoinsViews());
}

TEST_F(ChainstateManagerTest, InitialBlockDownloadLatches)
{
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_chainman->InitializeChainstate(nullptr);
    }
    CBlockIndex* tip = AddHeaders(3);
    const int64_t limit = m_chainman->m_options.tip_age_limit.count();
    EXPECT_EQ(limit, 86400);
    LogCapture log;
    // No tip: in download, whatever the clock.
    SetMockTime(tip->GetBlockTime());
    EXPECT_TRUE(m_chainman->IsInitialBlockDownload());
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_chainman->ActiveChain().SetTip(*tip);
    }
    struct Row {
        const char* name;
        int64_t now;
        bool importing;
        bool ibd;
    };
    // The rows share one manager and depend on their order: two stay in download, the third leaves
    // it, the fourth must not go back. With the limit of 86400 s a tip 86401 s old is too old and
    // one 86400 s old is not. In the importing row the tip is fresh, so the flag alone decides.
    for (const Row& row : std::vector<Row>{
             {"one second too old", tip->GetBlockTime() + limit + 1, false, true},
             {"importing", tip->GetBlockTime(), true, true},
             {"exactly the limit", tip->GetBlockTime() + limit, false, false},
             // Latched: neither an old tip nor an import brings it back.
             {"later, older", tip->GetBlockTime() + 10 * limit, true, false},
         }) {
        SetMockTime(row.now);
        m_chainman->m_blockman.m_importing = row.importing;
        EXPECT_EQ(m_chainman->IsInitialBlockDownload(), row.ibd) << row.name;
    }
    m_chainman->m_blockman.m_importing = false;
    EXPECT_EQ(log.Matching("Leaving InitialBlockDownload (latching to false)").size(), 1u);
}

TEST(ChainstateCoinsTest, UpdateCoinsAndRestoreFromUndo)
{
    CCoinsView base;
    CCoinsViewCache view{&base};
    const COutPoint a{Txid::FromUint256(uint256::ONE), 0};
    const COutPoint a1{Txid::FromUint256(uint256::ONE), 1};
    view.AddCoin(a, ChainstateTestCoin(7, 3, true), false);
    view.AddCoin(a1, ChainstateTestCoin(8, 3, true), false);

    CMutableTransaction spend;
    spend.vin.emplace_back(a);
    spend.vin.emplace_back(a1);
    spend.vout.emplace_back(15, CScript() << OP_TRUE);
    const CTransaction tx{spend};
    CTxUndo undo;
    // Moves both spent coins into undo in input order and adds the output at height 9. It checks
    // neither maturity nor scripts, so coinbase outputs of height 3 can be spent here.
    UpdateCoins(tx, view, undo, 9);
    ASSERT_EQ(undo.vprevout.size(), 2u);
    EXPECT_EQ(undo.vprevout[0].out.nValue, 7);
    EXPECT_EQ(undo.vprevout[1].out.nValue, 8);
    EXPECT_FALSE(view.HaveCoin(a));
    EXPECT_EQ(view.AccessCoin(COutPoint{tx.GetHash(), 0}).nHeight, 9u);

    struct Row {
        const char* name;
        Coin coin;
        bool occupied;      //!< an unspent coin already sits at the outpoint
        bool sibling;       //!< another unspent output of the same transaction exists
        DisconnectOutcome outcome;
        uint32_t height;    //!< of the restored coin
    };
    const Txid id = Txid::FromUint256(uint256{std::vector<unsigned char>(32, 0x42)});
    // Height 0 means that the undo data lacks the height and the coinbase flag; both are then
    // taken from another unspent output of the same transaction, here height 11, and without one
    // the restore fails. Over an unspent coin the restore still goes ahead, and the outcome
    // reports it.
    for (const Row& row : std::vector<Row>{
             {"plain", ChainstateTestCoin(5, 4, false), false, false, DISCONNECT_CLEAN, 4},
             {"over an unspent coin", ChainstateTestCoin(5, 4, false), true, false, DISCONNECT_INCONSISTENT, 4},
             {"height 0 from a sibling", ChainstateTestCoin(5, 0, false), false, true, DISCONNECT_CLEAN, 11},
             {"height 0 without a sibling", ChainstateTestCoin(5, 0, false), false, false, DISCONNECT_ERROR, 0},
         }) {
        CCoinsViewCache scratch{&base};
        const COutPoint out{id, 0};
        if (row.occupied) scratch.AddCoin(out, ChainstateTestCoin(99, 2, false), false);
        if (row.sibling) scratch.AddCoin(COutPoint{id, 1}, ChainstateTestCoin(1, 11, true), false);
        Coin coin = row.coin;
        EXPECT_EQ(RestoreCoinFromUndo(std::move(coin), scratch, out), row.outcome) << row.name;
        if (row.outcome == DISCONNECT_ERROR) {
            EXPECT_FALSE(scratch.HaveCoin(out)) << row.name;
            continue;
        }
        const Coin& restored = scratch.AccessCoin(out);
        EXPECT_EQ(restored.out.nValue, 5) << row.name;
        EXPECT_EQ(restored.nHeight, row.height) << row.name;
        // Only the sibling is a coinbase, so the flag is true exactly where it was copied from
        // there.
        EXPECT_EQ(restored.fCoinBase, row.sibling) << row.name;
    }
}

TEST(ChainstateProgressTest, GuessVerificationProgress)
{
    // The real clock, because the function compares with the current time itself; the bounds below
    // allow for the seconds in between.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const uint256 hash = uint256::ONE;
    const auto at = [&](CBlockIndex& index, uint64_t chain_tx, int64_t time) -> const CBlockIndex& {
        index.phashBlock = &hash;
        index.m_chain_tx_count = chain_tx;
        index.nTime = static_cast<uint32_t>(time);
        return index;
    };
    EXPECT_EQ(GuessVerificationProgress({now, 1000, 0.0}, nullptr), 0.0);
    CBlockIndex unset;
    // A transaction count of 0 means unknown, which gives no progress rather than a guess.
    EXPECT_EQ(GuessVerificationProgress({now, 1000, 0.0}, &at(unset, 0, now)), 0.0);
    struct Row {
        const char* name;
        ChainTxData data;
        uint64_t chain_tx;
        double low, high;
    };
    // The total is the statistics' count plus rate times the time since they were taken; a block
    // beyond that count starts from its own count and time instead, 5000 here. 500 of about 87400
    // lies between the two bounds, 250 of 1000 is 0.25, and 10 - 1000000 is negative, so the
    // result is held to 1.
    for (const Row& row : std::vector<Row>{
             // Statistics from a day ago at 1 tx/s: about 1000 + 86400 in total.
             {"half the statistics", {now - 86400, 1000, 1.0}, 500, 500.0 / 87500, 500.0 / 87300},
             {"beyond the statistics, fresh block", {now - 86400, 1000, 1.0}, 5000, 0.999, 1.0},
             {"no rate", {now, 1000, 0.0}, 250, 0.25, 0.25},
             {"total at the block's count", {now, 0, 0.0}, 5, 1.0, 1.0},
             {"negative total", {now + 1000000, 10, 1.0}, 5, 1.0, 1.0},
         }) {
        CBlockIndex index;
        const double p = GuessVerificationProgress(row.data, &at(index, row.chain_tx, now));
        EXPECT_GE(p, row.low) << row.name;
        EXPECT_LE(p, row.high) << row.name;
    }
}
