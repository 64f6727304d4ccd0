/*
 * Checks the coin set statistics against hand-made coin lists: the hash types, the counters, the
 * failure and interruption paths, the block a record names, and the MuHash element of a single
 * coin. The fixture supplies a block index and a view that serves a list through a cursor, and
 * Stats runs the calculation over it. The block named by the cursor must be in that index, since
 * the height comes from there; the fixture's own view names genesis, and a test that needs another
 * block adds its header first.
 */
#include <chain.h>
#include <chainparams.h>
#include <crypto/muhash.h>
#include <hash.h>
#include <kernel/coinstats.h>
#include <kernel/cs_main.h>
#include <key.h>
#include <node/blockstorage.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/snapshot_writer.h>
#include <test/util/log_capture.h>
#include <test/util/thrown_text.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using test_chain::ListCoinsCursor;

class CoinStatsTest : public ::testing::Test
{
protected:
    // Must come before blocks, whose initialiser reads it.
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    test_chain::GenesisOnlyBlocks blocks{*params};

    std::optional<kernel::CCoinsStats> Stats(kernel::CoinStatsHashType type, std::vector<ListCoinsCursor::Entry> entries,
                                             const std::function<void()>& interruption_point = {})
    {
        test_chain::ListCoinsView view{std::move(entries), blocks.GenesisHash()};
        return kernel::ComputeUTXOStats(type, &view, blocks.Blockman(), interruption_point);
    }
};

ListCoinsCursor::Entry StatsEntry(uint8_t tag, uint32_t n, CAmount value)
{
    return {COutPoint{Txid::FromUint256(uint256{std::vector<unsigned char>(32, tag)}), n}, Coin{CTxOut{value, CScript{} << OP_TRUE}, 7, false}};
}

TEST_F(CoinStatsTest, EmptyViewAtItsBestBlock)
{
    HashWriter nothing{};
    // A writer that was fed nothing gives the expected hash of a set with no coins, so no constant
    // is needed here.
    const uint256 empty_serialized{nothing.GetHash()};
    uint256 empty_muhash;
    MuHash3072{}.Finalize(empty_muhash);
    for (const auto& [type, hash] : std::vector<std::pair<kernel::CoinStatsHashType, uint256>>{
             {kernel::CoinStatsHashType::HASH_SERIALIZED, empty_serialized},
             {kernel::CoinStatsHashType::MUHASH, empty_muhash},
             {kernel::CoinStatsHashType::NONE, uint256{}}}) {
        const std::optional<kernel::CCoinsStats> stats{Stats(type, {})};
        ASSERT_TRUE(stats);
        EXPECT_EQ(stats->nHeight, 0);
        EXPECT_EQ(stats->hashBlock, blocks.GenesisHash());
        EXPECT_EQ(stats->hashSerialized, hash);
        EXPECT_EQ(stats->total_amount, CAmount{0});
        EXPECT_EQ(stats->coins_count + stats->nTransactions + stats->nTransactionOutputs + stats->nBogoSize, 0u);
    }
}

TEST_F(CoinStatsTest, UnreadableEntryGivesNothingAndOneErrorLine)
{
    LogCapture log;
    std::vector<ListCoinsCursor::Entry> entries{StatsEntry(1, 0, 5), StatsEntry(2, 0, 5)};
    // The entry's coin is optional; emptying the last one makes the read fail there, after one
    // good entry has already been taken in. No partial result may come back.
    entries.back().second.reset();
    EXPECT_FALSE(Stats(kernel::CoinStatsHashType::MUHASH, entries));
    const std::vector<std::string> lines{log.Matching("unable to read value")};
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("ComputeUTXOStats: unable to read value"), std::string::npos);
}

TEST_F(CoinStatsTest, InterruptionBeforeEachEntryPassesThrough)
{
    const std::vector<ListCoinsCursor::Entry> entries{StatsEntry(1, 0, 5), StatsEntry(1, 1, 5), StatsEntry(2, 0, 5)};
    int calls{0};
    ASSERT_TRUE(Stats(kernel::CoinStatsHashType::HASH_SERIALIZED, entries, [&] { ++calls; }));
    // Two of the three entries share a txid, so 3 shows that the call is made per output and not
    // per transaction.
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_EQ(ThrownText<std::runtime_error>([&] {
                  Stats(kernel::CoinStatsHashType::HASH_SERIALIZED, entries, [&] {
                      if (++calls == 2) throw std::runtime_error("stop");
                  });
              }),
              "stop");
    // The throw on the second call ends the walk, so the third entry is never reached.
    EXPECT_EQ(calls, 2);
}

/** A view flushed once more after its cursor was made: the view names the cursor's parent. */
class MovedOnView : public test_chain::ListCoinsView
{
public:
    // The base serves cursor_block through the cursor; only the view's own answer is overridden.
    MovedOnView(std::vector<ListCoinsCursor::Entry> entries, const uint256& cursor_block, const uint256& view_block)
        : ListCoinsView{std::move(entries), cursor_block}, m_view_block{view_block}
    {
    }
    uint256 GetBestBlock() const override { return m_view_block; }

private:
    uint256 m_view_block;
};

// The record names the block of the set it hashed, the cursor's, whatever the view says later.
TEST_F(CoinStatsTest, RecordNamesTheCursorsBlock)
{
    CBlockHeader child;
    child.hashPrevBlock = blocks.GenesisHash();
    child.nTime = 1;
    child.nBits = 0x207fffff;
    {
        // Without an index entry for the child its height could not be looked up. The index is
        // changed under cs_main.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CBlockIndex* best{nullptr};
        ASSERT_NE(blocks.Blockman().AddToBlockIndex(child, best), nullptr);
    }
    const std::vector<ListCoinsCursor::Entry> entries{StatsEntry(1, 0, 5), StatsEntry(2, 1, 7)};
    test_chain::ListCoinsView at_child{entries, child.GetHash()};
    const auto want{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, &at_child, blocks.Blockman())};
    MovedOnView moved{entries, child.GetHash(), blocks.GenesisHash()};
    const auto stats{kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, &moved, blocks.Blockman())};
    ASSERT_TRUE(want && stats);
    // Following the view instead would give genesis and height 0.
    EXPECT_EQ(stats->nHeight, 1);
    EXPECT_EQ(stats->hashBlock, child.GetHash());
    EXPECT_EQ(stats->hashSerialized, want->hashSerialized);
    EXPECT_EQ(stats->nTransactionOutputs, 2u);
}

TEST(CoinStatsElements, MuHashElementsInsertRemoveInAnyOrder)
{
    ECC_Context ecc;
    const COutPoint a{Txid::FromUint256(uint256{std::vector<unsigned char>(32, 1)}), 0};
    const COutPoint b{a.hash, 1};
    const Coin coin_a{CTxOut{50 * COIN, test_chain::ScriptFor(test_chain::OutputKind::P2PKH)}, 100, true};
    const Coin coin_b{CTxOut{COIN, CScript{}}, 100, false};

    MuHash3072 ab, ba, inserted_removed;
    kernel::ApplyCoinHash(ab, a, coin_a);
    kernel::ApplyCoinHash(ab, b, coin_b);
    kernel::ApplyCoinHash(ba, b, coin_b);
    kernel::ApplyCoinHash(ba, a, coin_a);
    kernel::ApplyCoinHash(inserted_removed, a, coin_a);
    // Removing an element undoes its insertion, so the state must finalize like an untouched one.
    kernel::RemoveCoinHash(inserted_removed, a, coin_a);
    uint256 h_ab, h_ba, h_ir, h_empty;
    ab.Finalize(h_ab);
    ba.Finalize(h_ba);
    inserted_removed.Finalize(h_ir);
    MuHash3072{}.Finalize(h_empty);
    EXPECT_EQ(h_ab, h_ba);
    EXPECT_EQ(h_ir, h_empty);
    EXPECT_NE(h_ab, h_empty);

    // The element is the output's TxOutSer bytes: the coinbase flag is in the height word.
    DataStream coinbase{}, plain{};
    TxOutSer(coinbase, a, coin_a);
    TxOutSer(plain, a, Coin{coin_a.out, 100, false});
    // The txid fills the first 64 hex digits, then come four bytes of output index and four of
    // height word, both little-endian. The word is height * 2 + coinbase: height 100 gives 201 =
    // 0xc9 with the flag and 200 = 0xc8 without.
    EXPECT_EQ(HexStr(coinbase).substr(64, 16), "00000000" "c9000000");
    EXPECT_EQ(HexStr(plain).substr(64, 16), "00000000" "c8000000");
    // The size is 50 bytes plus the script's length, and a P2PKH script has 25, hence 75.
    EXPECT_EQ(kernel::GetBogoSize(CScript{}), 50u);
    EXPECT_EQ(kernel::GetBogoSize(coin_a.out.scriptPubKey), 75u);
}

} // namespace
