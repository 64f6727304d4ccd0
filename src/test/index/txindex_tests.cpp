/*
 * Checks the transaction index on real block files: each test submits blocks made by a
 * TestChainBuilder to an IndexNode, lets a TxIndex catch up through SyncToEnd and compares FindTx
 * with the builder's blocks. Two tests also open the index's database themselves, one to read a
 * record and one to forge some. They do so only while no TxIndex is alive, since LevelDB lets a
 * directory be open once. After each submission SyncEvents runs before the tip or the index is
 * read.
 */
#include <index/txindex.h>

#include <chain.h>
#include <dbwrapper.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <test/index/index_fixture.h>
#include <test/util/log_capture.h>
#include <util/strencodings.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using index_test::IndexNode;
using index_test::SyncToEnd;
using index_test::WithExtra;

namespace {

constexpr int REFERENCE_HEIGHT{320};

/** The reference chain, built once for every test of the run. */
const test_chain::TestChainBuilder& ReferenceChain()
{
    // Built on the first call only. The signing context ends with the build, so a test that makes
    // further blocks holds an ECC_Context of its own.
    static const std::unique_ptr<test_chain::TestChainBuilder> builder = [] {
        ECC_Context ecc;
        auto b = std::make_unique<test_chain::TestChainBuilder>(index_test::RegParams());
        test_chain::MineReferenceChain(*b, REFERENCE_HEIGHT);
        return b;
    }();
    return *builder;
}

fs::path TxIndexPath() { return gArgs.GetDataDir(true) / "indexes" / "txindex"; }

/** A database value taken as its bytes. */
struct TxRawValue {
    std::vector<unsigned char> bytes;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(MakeByteSpan(bytes));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        // No length prefix is written or expected: what is left in the stream is the whole value,
        // so its size gives the length.
        bytes.resize(s.size());
        s.read(MakeWritableByteSpan(bytes));
    }
};

/** The stored value of one transaction's record, read with the index closed. */
std::string RecordHex(const uint256& txid)
{
    CDBWrapper db{DBParams{.path = TxIndexPath(), .cache_size = 1 << 20}};
    TxRawValue raw;
    // The key is the byte 't' followed by the txid. The word returned on a miss is not hex, so it
    // cannot equal an expected record.
    if (!db.Read(std::make_pair(uint8_t{'t'}, txid), raw)) return "absent";
    return HexStr(raw.bytes);
}


} // namespace

TEST(TxIndexTest, FindsEveryTransactionOfTheReferenceChain)
{
    const auto& builder = ReferenceChain();
    IndexNode node;
    node.Start();
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    {
        // This scope ends the index before RecordHex opens the same database.
        TxIndex index{node.MakeChain(), 1 << 20};
        ASSERT_TRUE(index.Init());
        SyncToEnd(index);
        EXPECT_TRUE(index.GetSummary().synced);
        EXPECT_EQ(index.GetSummary().best_block_height, REFERENCE_HEIGHT);
        // ChainTo begins at height 1, so genesis is not met here and is tried on its own below.
        for (const auto& block : builder.ChainTo(builder.TipHash())) {
            for (const auto& tx : block->vtx) {
                uint256 block_hash;
                CTransactionRef found;
                ASSERT_TRUE(index.FindTx(tx->GetHash().ToUint256(), block_hash, found)) << tx->GetHash().ToString();
                EXPECT_EQ(block_hash, block->GetHash());
                // Equal txids would not show a lost witness; the witness hash covers it.
                EXPECT_EQ(found->GetWitnessHash(), tx->GetWitnessHash());
            }
        }
        // The genesis coinbase is not indexed.
        uint256 block_hash;
        CTransactionRef found;
        EXPECT_FALSE(index.FindTx(builder.Genesis().vtx[0]->GetHash().ToUint256(), block_hash, found));
    }
    // The record of a block's first transaction: file, block position, offset 1.
    const CBlockIndex* tip = node.Tip();
    const auto tip_block = builder.Block(tip->GetBlockHash());
    // The transaction count is a compact size of one byte below 253, so the first transaction
    // begins 1 byte after the header, where the record's offset starts counting.
    ASSERT_LT(tip_block->vtx.size(), 253u);
    DataStream expected{};
    expected << VARINT_MODE(tip->nFile, VarIntMode::NONNEGATIVE_SIGNED) << VARINT(tip->nBlockDataPos) << VARINT(uint32_t{1});
    EXPECT_EQ(RecordHex(tip_block->vtx[0]->GetHash().ToUint256()), HexStr(expected));
}

TEST(TxIndexTest, OffsetsOfALargeBlockAndAReorganisation)
{
    ECC_Context ecc;
    IndexNode node;
    node.Start();
    test_chain::TestChainBuilder builder{index_test::RegParams()};
    // A coinbase can be spent 100 blocks later: the big block at height 102 may spend that of
    // block 1, and the stale block at 103 that of block 2.
    builder.MineEmpty(101);
    // 300 transactions: a coinbase, a fan-out of 298 outputs and one spend of each.
    const auto fan = builder.SpendTo(builder.CoinbaseOutputs(1), std::vector<test_chain::OutputKind>(298, test_chain::OutputKind::P2WPKH), 10000);
    std::vector<CTransactionRef> txs{fan};
    for (uint32_t i = 0; i < fan->vout.size(); ++i) {
        txs.push_back(builder.SpendTo({COutPoint{fan->GetHash(), i}}, {test_chain::OutputKind::P2WPKH}, 1000));
    }
    const auto big = builder.Mine(txs);
    // At 300 the count takes three bytes instead of one, so each offset in this block is two
    // higher than a one-byte count would give.
    ASSERT_EQ(big->vtx.size(), 300u);
    const uint256 fork_base = builder.TipHash();
    // One transaction confirmed on both branches: first on a block that is then reorganised away.
    const auto spend = builder.SpendTo(builder.CoinbaseOutputs(2), {test_chain::OutputKind::P2WPKH}, 1000);
    const auto stale = builder.Mine({spend});
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();

    TxIndex index{node.MakeChain(), 1 << 20};
    ASSERT_TRUE(index.Init());
    SyncToEnd(index);
    for (const auto& tx : big->vtx) {
        uint256 block_hash;
        CTransactionRef found;
        ASSERT_TRUE(index.FindTx(tx->GetHash().ToUint256(), block_hash, found));
        EXPECT_EQ(block_hash, big->GetHash());
    }
    uint256 block_hash;
    CTransactionRef found;
    ASSERT_TRUE(index.FindTx(spend->GetHash().ToUint256(), block_hash, found));
    EXPECT_EQ(block_hash, stale->GetHash());

    builder.BuildOn(fork_base);
    // The branch reaches height 104 against the stale block's 103, so it has more work and becomes
    // the tip.
    builder.MineEmpty(1, WithExtra(0x07));
    const auto reconfirming = builder.Mine({spend});
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    ASSERT_EQ(node.Tip()->GetBlockHash(), reconfirming->GetHash());
    // Records are keyed by txid alone, so the second confirmation has replaced the first record.
    ASSERT_TRUE(index.FindTx(spend->GetHash().ToUint256(), block_hash, found));
    EXPECT_EQ(block_hash, reconfirming->GetHash());
    // A transaction of the abandoned block alone stays findable with its block.
    ASSERT_TRUE(index.FindTx(stale->vtx[0]->GetHash().ToUint256(), block_hash, found));
    EXPECT_EQ(block_hash, stale->GetHash());
}

TEST(TxIndexTest, RecordsThatCannotBeFollowed)
{
    ECC_Context ecc;
    IndexNode node;
    node.Start();
    test_chain::TestChainBuilder builder{index_test::RegParams()};
    builder.MineEmpty(3);
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    const CBlockIndex* b1 = node.Tip()->GetAncestor(1);
    const CBlockIndex* b2 = node.Tip()->GetAncestor(2);
    const uint256 tx1 = builder.Block(b1->GetBlockHash())->vtx[0]->GetHash().ToUint256();
    const uint256 tx2 = builder.Block(b2->GetBlockHash())->vtx[0]->GetHash().ToUint256();
    {
        TxIndex index{node.MakeChain(), 1 << 20};
        ASSERT_TRUE(index.Init());
        SyncToEnd(index);
    }
    // Writes a record in the index's own layout (file, block position, offset) over whatever the
    // txid had. Each call opens and closes the database, so no TxIndex may be open meanwhile.
    const auto forge = [&](const uint256& txid, int file, uint32_t pos, uint32_t offset) {
        CDBWrapper db{DBParams{.path = TxIndexPath(), .cache_size = 1 << 20}};
        DataStream value{};
        value << VARINT_MODE(file, VarIntMode::NONNEGATIVE_SIGNED) << VARINT(pos) << VARINT(offset);
        db.Write(std::make_pair(uint8_t{'t'}, txid), TxRawValue{std::vector<unsigned char>(UCharCast(value.data()), UCharCast(value.data() + value.size()))});
    };
    const uint256 absent = uint256::ONE;
    forge(tx1, b2->nFile, b2->nBlockDataPos, 1);   // another block's transaction
    forge(tx2, b2->nFile, b2->nBlockDataPos, 50000000); // past the end of the file
    forge(absent, 7, 0, 1);                          // a block file that does not exist

    TxIndex index{node.MakeChain(), 1 << 20};
    ASSERT_TRUE(index.Init());
    struct Case {
        uint256 txid;
        std::string line;
    };
    const Case cases[] = {
        {tx1, "FindTx: txid mismatch\n"},
        {tx2, "FindTx: Deserialize or I/O error - "},
        {absent, "FindTx: OpenBlockFile failed\n"},
        {uint256{2}, ""},
    };
    // Each case has its own capture, so one lookup's line is not counted for another. An empty
    // line stands for a txid with no record, a plain miss that logs nothing.
    for (const Case& c : cases) {
        LogCapture log;
        uint256 block_hash;
        CTransactionRef found;
        EXPECT_FALSE(index.FindTx(c.txid, block_hash, found)) << c.line;
        if (c.line.empty()) {
            EXPECT_TRUE(log.Matching("FindTx").empty());
        } else {
            EXPECT_EQ(log.Matching(c.line).size(), 1u) << c.line;
        }
    }
}
