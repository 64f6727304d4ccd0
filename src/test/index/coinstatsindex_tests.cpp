#include <index/coinstatsindex.h>

#include <chain.h>
#include <crypto/common.h>
#include <crypto/muhash.h>
#include <crypto/sha256.h>
#include <kernel/coinstats.h>
#include <node/blockstorage.h>
#include <streams.h>
#include <test/index/index_fixture.h>
#include <test/node/util/snapshot_writer.h>
#include <test/util/log_capture.h>
#include <util/check.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

using index_test::IndexNode;
using index_test::SyncToEnd;

/** Reaches the coin statistics index's database. */
struct CoinStatsIndexTestAccess {
    static BaseIndex::DB& DB(CoinStatsIndex& index) { return index.GetDB(); }
};

namespace {

constexpr int MAIN_TIP{110};

/** The key of a height record: 't' and the height, big-endian. */
struct HeightKey {
    uint32_t height;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char buf[5]{'t'};
        WriteBE32(buf + 1, height);
        s.write(MakeByteSpan(buf));
    }
};
constexpr int REORG_DEPTH{20};

/** The reference chain to MAIN_TIP and a branch from REORG_DEPTH below its tip that
 *  overtakes it by one block; built once. */
struct ReorgChains {
    std::unique_ptr<test_chain::TestChainBuilder> builder;
    uint256 main_tip, fork_tip;

    ReorgChains()
    {
        ECC_Context ecc;
        builder = std::make_unique<test_chain::TestChainBuilder>(index_test::RegParams());
        test_chain::MineReferenceChain(*builder, MAIN_TIP);
        main_tip = builder->TipHash();
        const auto main_chain = builder->ChainTo(main_tip);
        builder->BuildOn(main_chain[MAIN_TIP - REORG_DEPTH - 1]->GetHash());
        test_chain::BlockOptions other;
        other.coinbase_extra = {0x09};
        for (int i = 0; i < REORG_DEPTH + 1; ++i) {
            std::vector<CTransactionRef> txs;
            const int mature = builder->TipHeight() - 99;
            const auto spendable = mature >= 1 ? builder->CoinbaseOutputs(mature) : std::vector<COutPoint>{};
            if (!spendable.empty()) txs.push_back(builder->SpendTo({spendable[0]}, {test_chain::OutputKind::P2WPKH, test_chain::OutputKind::TAPROOT_KEY}, 1000));
            builder->Mine(txs, other);
        }
        fork_tip = builder->TipHash();
    }
};

const ReorgChains& Chains()
{
    static const ReorgChains chains;
    return chains;
}

/** The digest of a set built by inserts alone: its denominator is one, so the digest is
 *  the hash of the reduced numerator and needs none of Finalize's costly inversion. */
uint256 DigestOfInserts(const MuHash3072& muhash)
{
    DataStream stream;
    stream << muhash;
    unsigned char numerator[Num3072::BYTE_SIZE], denominator[Num3072::BYTE_SIZE];
    stream.read(MakeWritableByteSpan(numerator));
    stream.read(MakeWritableByteSpan(denominator));
    unsigned char one[Num3072::BYTE_SIZE]{1};
    Assert(std::equal(std::begin(denominator), std::end(denominator), std::begin(one)));
    Num3072 value{numerator};
    if (value.IsOverflow()) value.FullReduce();
    value.ToBytes(numerator);
    uint256 out;
    CSHA256().Write(numerator, sizeof(numerator)).Finalize(out.data());
    return out;
}

/** The statistics of the builder's model at a block: MuHash, outputs, bogo size, amount. */
kernel::CCoinsStats ModelStats(test_chain::TestChainBuilder& builder, const uint256& block)
{
    builder.BuildOn(block);
    kernel::CCoinsStats stats;
    MuHash3072 muhash;
    CAmount total{0};
    for (const auto& [outpoint, coin] : builder.ModelCoins()) {
        kernel::ApplyCoinHash(muhash, outpoint, coin);
        ++stats.nTransactionOutputs;
        stats.nBogoSize += kernel::GetBogoSize(coin.out.scriptPubKey);
        total += coin.out.nValue;
    }
    stats.hashSerialized = DigestOfInserts(muhash);
    stats.total_amount = total;
    return stats;
}

void ExpectBalanced(const kernel::CCoinsStats& s, int height)
{
    EXPECT_EQ(s.total_unspendable_amount, s.total_unspendables_genesis_block + s.total_unspendables_vip30 +
                                              s.total_unspendables_scripts + s.total_unspendables_unclaimed_rewards)
        << height;
    EXPECT_EQ(s.total_subsidy + s.total_prevout_spent_amount,
              s.total_new_outputs_ex_coinbase_amount + s.total_coinbase_amount + s.total_unspendable_amount)
        << height;
}

/** The index's statistics at the node's tip against the Python model's reading of a snapshot
 *  file of the tip's coins. */
void ExpectSnapshotMuHash(IndexNode& node, CoinStatsIndex& index, const std::string& name)
{
    const fs::path file = node.DataDir() / name;
    const test_chain::SnapshotWritten written = test_chain::WriteChainstateSnapshot(node.Cs(), file);
    ASSERT_EQ(written.base_hash, node.Tip()->GetBlockHash());
    const auto stats = index.LookUpStats(*node.Tip());
    ASSERT_TRUE(stats);
    const test_chain::SnapshotOracleHashes model = test_chain::SnapshotOracleHash(file);
    EXPECT_EQ(model.coins, stats->nTransactionOutputs) << name;
    EXPECT_EQ(model.muhash, stats->hashSerialized) << name;
}

} // namespace

TEST(CoinStatsIndexTest, EveryHeightOfBothBranchesOfAReorganisation)
{
    const ReorgChains& chains = Chains();
    ECC_Context ecc;
    test_chain::TestChainBuilder& builder = *chains.builder;
    IndexNode node;
    node.Start();
    node.SubmitChain(builder, chains.main_tip);
    node.SyncEvents();
    CoinStatsIndex index{node.MakeChain(), 0};
    ASSERT_TRUE(index.Init());
    SyncToEnd(index);
    // The independent model's MuHash of a snapshot file of the coins at the tip, on either branch.
    ExpectSnapshotMuHash(node, index, "main.dat");
    // The fork takes over while the index follows the events: a 20-block rewind.
    node.SubmitChain(builder, chains.fork_tip);
    node.SyncEvents();
    ASSERT_EQ(node.Tip()->GetBlockHash(), chains.fork_tip);
    ASSERT_TRUE(index.BlockUntilSyncedToCurrentChain());
    ExpectSnapshotMuHash(node, index, "fork.dat");

    // Every height of the main chain, and of the branch down to the fork point.
    const CBlockIndex* fork_point = node.Lookup(chains.fork_tip)->GetAncestor(MAIN_TIP - REORG_DEPTH - 1);
    ASSERT_EQ(node.Lookup(chains.main_tip)->GetAncestor(fork_point->nHeight), fork_point);
    for (const auto& [tip, last] : {std::pair{chains.main_tip, static_cast<const CBlockIndex*>(nullptr)}, std::pair{chains.fork_tip, fork_point}}) {
        for (const CBlockIndex* b = node.Lookup(tip); b != last; b = b->pprev) {
            const auto stats = index.LookUpStats(*b);
            ASSERT_TRUE(stats) << b->nHeight;
            EXPECT_TRUE(stats->index_used);
            EXPECT_EQ(stats->nHeight, b->nHeight);
            EXPECT_EQ(stats->hashBlock, b->GetBlockHash());
            const kernel::CCoinsStats expected = ModelStats(builder, b->GetBlockHash());
            EXPECT_EQ(stats->hashSerialized, expected.hashSerialized) << b->nHeight;
            EXPECT_EQ(stats->nTransactionOutputs, expected.nTransactionOutputs) << b->nHeight;
            EXPECT_EQ(stats->nBogoSize, expected.nBogoSize) << b->nHeight;
            EXPECT_EQ(stats->total_amount, expected.total_amount) << b->nHeight;
            ExpectBalanced(*stats, b->nHeight);
        }
    }
    // The genesis block: its subsidy is unspendable, the set empty.
    const auto genesis = index.LookUpStats(*node.Cs().m_chain.Genesis());
    ASSERT_TRUE(genesis);
    const CAmount subsidy = GetBlockSubsidy(0, index_test::RegParams().GetConsensus());
    EXPECT_EQ(genesis->total_subsidy, subsidy);
    EXPECT_EQ(genesis->total_unspendables_genesis_block, subsidy);
    EXPECT_EQ(genesis->total_unspendable_amount, subsidy);
    EXPECT_EQ(genesis->nTransactionOutputs, 0u);
    uint256 empty;
    MuHash3072{}.Finalize(empty);
    EXPECT_EQ(genesis->hashSerialized, empty);
    EXPECT_EQ(DigestOfInserts(MuHash3072{}), empty);
    {
        // The shortcut agrees with Finalize on a set of the model's coins.
        MuHash3072 some;
        for (const auto& [outpoint, coin] : builder.ModelCoins()) kernel::ApplyCoinHash(some, outpoint, coin);
        const uint256 shortcut = DigestOfInserts(some);
        uint256 finalized;
        some.Finalize(finalized);
        EXPECT_EQ(shortcut, finalized);
    }

    // The tip's statistics equal the node's walk of its coins.
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        node.Cs().ForceFlushStateToDisk();
    }
    const auto walked = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::MUHASH, &node.Cs().CoinsDB(), node.Chainman().m_blockman);
    ASSERT_TRUE(walked);
    const auto at_tip = index.LookUpStats(*node.Tip());
    EXPECT_EQ(at_tip->hashSerialized, walked->hashSerialized);
    EXPECT_EQ(at_tip->nTransactionOutputs, walked->nTransactionOutputs);
    EXPECT_EQ(at_tip->nBogoSize, walked->nBogoSize);
    EXPECT_EQ(at_tip->total_amount, walked->total_amount);

}

TEST(CoinStatsIndexTest, UnspendableOutputsAndUnclaimedRewards)
{
    ECC_Context ecc;
    IndexNode node;
    node.Start();
    test_chain::TestChainBuilder builder{index_test::RegParams()};
    builder.MineEmpty(2);
    // One Kelmari short of the subsidy; outputs to a data script, a 10,001-byte script and
    // an empty script.
    test_chain::BlockOptions odd;
    odd.alter = [](CBlock& b) {
        CMutableTransaction cb{*b.vtx[0]};
        cb.vout[0].nValue -= 3001;
        cb.vout.emplace_back(1000, CScript() << OP_RETURN << std::vector<unsigned char>{1, 2});
        const std::vector<unsigned char> long_script(10001, 0x51);
        cb.vout.emplace_back(1000, CScript(long_script.begin(), long_script.end()));
        cb.vout.emplace_back(1000, CScript());
        b.vtx[0] = MakeTransactionRef(std::move(cb));
    };
    builder.Mine({}, odd);
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    ASSERT_EQ(node.Tip()->nHeight, 3);

    CoinStatsIndex index{node.MakeChain(), 0};
    ASSERT_TRUE(index.Init());
    SyncToEnd(index);
    const auto before = index.LookUpStats(*node.Tip()->pprev);
    const auto after = index.LookUpStats(*node.Tip());
    ASSERT_TRUE(before && after);
    EXPECT_EQ(after->total_unspendables_unclaimed_rewards - before->total_unspendables_unclaimed_rewards, 1);
    EXPECT_EQ(after->total_unspendables_scripts - before->total_unspendables_scripts, 2000);
    EXPECT_EQ(after->total_unspendable_amount - before->total_unspendable_amount, 2001);
    const CAmount subsidy = GetBlockSubsidy(3, index_test::RegParams().GetConsensus());
    EXPECT_EQ(after->total_coinbase_amount - before->total_coinbase_amount, subsidy - 2001);
    // The coinbase's own output and the empty script's: two outputs, the latter of bogo size 50.
    EXPECT_EQ(after->nTransactionOutputs - before->nTransactionOutputs, 2u);
    const CScript& paid = builder.Block(builder.TipHash())->vtx[0]->vout[0].scriptPubKey;
    EXPECT_EQ(after->nBogoSize - before->nBogoSize, kernel::GetBogoSize(paid) + 50);
    for (const CBlockIndex* b = node.Tip(); b; b = b->pprev) ExpectBalanced(*index.LookUpStats(*b), b->nHeight);
}

TEST(CoinStatsIndexTest, InitRefusesAStateThatDoesNotMatch)
{
    ECC_Context ecc;
    IndexNode node;
    node.Start();
    test_chain::TestChainBuilder builder{index_test::RegParams()};
    builder.MineEmpty(3);
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    // The index commits its state only for a block the chainstate has flushed.
    node.Flush();
    struct Row {
        const char* name;
        std::function<void(CDBBatch&)> spoil;
    };
    const Row rows[] = {
        {"an unreadable MuHash state", [](CDBBatch& batch) { batch.Write(uint8_t{'M'}, uint8_t{1}); }},
        {"another MuHash state",
         [](CDBBatch& batch) {
             MuHash3072 other;
             other.Insert(std::vector<unsigned char>{1});
             batch.Write(uint8_t{'M'}, other);
         }},
        {"no entry of the best block",
         [](CDBBatch& batch) {
             batch.Erase(HeightKey{3});
         }},
    };
    for (const Row& row : rows) {
        {
            CoinStatsIndex index{node.MakeChain(), 0, false, /*f_wipe=*/true};
            ASSERT_TRUE(index.Init());
            SyncToEnd(index);
            index.Stop();
            CDBBatch batch{CoinStatsIndexTestAccess::DB(index)};
            row.spoil(batch);
            CoinStatsIndexTestAccess::DB(index).WriteBatch(batch);
        }
        LogCapture log;
        CoinStatsIndex index{node.MakeChain(), 0};
        EXPECT_FALSE(index.Init()) << row.name;
        EXPECT_EQ(log.Matching("CustomInit: Cannot read current coinstatsindex state; index may be corrupted\n").size(), 1u) << row.name;
    }
}

namespace {
/** A height record read raw: the block hash, the MuHash digest and the rest unparsed. */
struct RawStatsRecord {
    uint256 hash, muhash;
    std::vector<std::byte> rest;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << hash << muhash;
        s.write(rest);
    }
    void Unserialize(DataStream& s)
    {
        s >> hash >> muhash;
        rest.resize(s.size());
        s.read(rest);
    }
};
} // namespace

TEST(CoinStatsIndexDeathTest, ReversalThatMissesTheParentsRecordStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ECC_Context ecc;
    IndexNode node;
    node.Start();
    test_chain::TestChainBuilder builder{index_test::RegParams()};
    builder.MineEmpty(3);
    node.SubmitChain(builder, builder.TipHash());
    node.SyncEvents();
    CoinStatsIndex index{node.MakeChain(), 0};
    ASSERT_TRUE(index.Init());
    SyncToEnd(index);

    // The parent's record names another set than reversing the tip leaves.
    RawStatsRecord parent;
    ASSERT_TRUE(CoinStatsIndexTestAccess::DB(index).Read(HeightKey{2}, parent));
    parent.muhash = uint256::ONE;
    ASSERT_TRUE(CoinStatsIndexTestAccess::DB(index).Write(HeightKey{2}, parent));

    builder.BuildOn(node.Tip()->pprev->GetBlockHash());
    builder.MineEmpty(2, index_test::WithExtra(0x0d));
    EXPECT_DEATH(
        {
            node.SubmitChain(builder, builder.TipHash());
            node.SyncEvents();
            (void)index.BlockUntilSyncedToCurrentChain();
        },
        "read_out.second.muhash == out");
}
