#include <test/node/activation_fixture.h>
#include <test/node/util/built_once.h>

#include <arith_uint256.h>
#include <streams.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using activation_test::TestNode;
using test_chain::BlockOptions;
using test_chain::OutputKind;
using test_chain::TestChainBuilder;

namespace {

std::vector<std::string> Prefixed(const std::vector<std::string>& events, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& e : events) {
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    }
    return out;
}

std::vector<std::string> Numbered(const std::string& prefix, int from, int to)
{
    std::vector<std::string> out;
    for (int h = from; from <= to ? h <= to : h >= to; h += from <= to ? 1 : -1) out.push_back(prefix + " " + std::to_string(h));
    return out;
}

// The reference chain's tip and the depth of the reorganisation: the abandoned branch holds
// the halving at 150, spends of every kind and coinbases spent at exactly 100.
constexpr int REORG_TIP{160};
constexpr int REORG_DEPTH{12};
constexpr int REORG_FORK{REORG_TIP - REORG_DEPTH};

/**
 * The reference chain (every spend kind, coinbases spent at exactly 100) and a fork from
 * REORG_DEPTH below its tip, 10 blocks longer, whose first block confirms again a
 * transaction of the abandoned branch and whose second spends a coin of the abandoned
 * branch's second block another way. Mined once a build (BuiltOnce).
 */
struct ReorgChains {
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    std::vector<std::shared_ptr<const CBlock>> main_chain;
    std::vector<std::shared_ptr<const CBlock>> fork;
    uint256 fork_model_hash;
    CTransactionRef reconfirmed;
    CTransactionRef double_spent;

    ReorgChains()
    {
        AutoFile f{fsbridge::fopen(test_chain::BuiltOnce("reorg_chains", [this](AutoFile& out) {
                                       Mine();
                                       test_chain::WriteBlocks(out, main_chain);
                                       test_chain::WriteBlocks(out, fork);
                                       out << fork_model_hash;
                                   }),
                                   "rb")};
        main_chain = test_chain::ReadBlocks(f);
        fork = test_chain::ReadBlocks(f);
        f >> fork_model_hash;
        reconfirmed = main_chain[REORG_FORK]->vtx[1];
        double_spent = main_chain[REORG_FORK + 1]->vtx[1];
    }
    void Mine()
    {
        ECC_Context ecc;
        TestChainBuilder builder{*params};
        test_chain::MineReferenceChain(builder, REORG_TIP);
        main_chain = builder.ChainTo(builder.TipHash());
        builder.BuildOn(main_chain[REORG_FORK - 1]->GetHash());
        reconfirmed = main_chain[REORG_FORK]->vtx[1];
        double_spent = main_chain[REORG_FORK + 1]->vtx[1];
        fork.push_back(builder.Mine({reconfirmed}));
        const COutPoint taken = double_spent->vin[0].prevout;
        const CAmount value = builder.FindModelCoin(taken)->coin.out.nValue;
        fork.push_back(builder.Mine({builder.Spend({taken}, {{OutputKind::P2PKH, value - 3000}})}));
        for (int i = 0; i < REORG_DEPTH + 8; ++i) fork.push_back(builder.Mine());
        fork_model_hash = builder.ModelHash();
    }
};

const ReorgChains& SharedReorgChains()
{
    static const ReorgChains chains;
    return chains;
}

class ActivationEndToEndTest : public ::testing::TestWithParam<int>
{
};

} // namespace

// With and without script workers: the reorganisation goes through the undo data and
// ends with the coins of a node that only saw the winning chain, and with the events of
// each block in order.
TEST_P(ActivationEndToEndTest, ReorganisationEndsWithTheWinningChainsCoins)
{
    const ReorgChains& chains = SharedReorgChains();
    TestNode node{*chains.params, GetParam()};
    node.Start();

    ASSERT_TRUE(node.Submit(chains.main_chain[0]));
    EXPECT_EQ(node.m_log.Take(), (std::vector<std::string>{"checked", "connected 1", "updated 1", "tip 1", "active 1"}));
    for (size_t i = 1; i < chains.main_chain.size(); ++i) ASSERT_TRUE(node.Submit(chains.main_chain[i])) << i;
    ASSERT_EQ(node.Tip()->nHeight, REORG_TIP);
    ASSERT_EQ(node.Tip()->GetBlockHash(), chains.main_chain.back()->GetHash());
    node.m_log.Take();

    // Up to equal work the fork is only stored: the tip seen first stays.
    for (size_t i = 0; i < REORG_DEPTH; ++i) ASSERT_TRUE(node.Submit(chains.fork[i])) << i;
    EXPECT_EQ(node.Tip()->GetBlockHash(), chains.main_chain.back()->GetHash());
    EXPECT_TRUE(Prefixed(node.m_log.Take(), "connected").empty());

    ASSERT_TRUE(node.Submit(chains.fork[REORG_DEPTH]));
    EXPECT_EQ(node.Tip()->GetBlockHash(), chains.fork[REORG_DEPTH]->GetHash());
    const std::vector<std::string> events = node.m_log.Take();
    const std::string new_tip = std::to_string(REORG_TIP + 1);
    ASSERT_GE(events.size(), size_t{REORG_DEPTH});
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + REORG_DEPTH), Numbered("disconnected", REORG_TIP, REORG_FORK + 1));
    EXPECT_EQ(Prefixed(events, "connected"), Numbered("connected", REORG_FORK + 1, REORG_TIP + 1));
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()), (std::vector<std::string>{"updated " + new_tip, "tip " + new_tip, "active " + new_tip}));
    EXPECT_EQ(std::count(events.begin(), events.end(), "checked"), REORG_DEPTH + 1);
    // Each block is checked before any event of the blocks connected with it.
    EXPECT_EQ(events[REORG_DEPTH], "checked");

    for (size_t i = REORG_DEPTH + 1; i < chains.fork.size(); ++i) ASSERT_TRUE(node.Submit(chains.fork[i])) << i;
    ASSERT_EQ(node.Tip()->GetBlockHash(), chains.fork.back()->GetHash());
    const uint256 after_reorg = node.FlushedCoins();
    EXPECT_EQ(after_reorg, chains.fork_model_hash);

    TestNode fresh{*chains.params, GetParam()};
    fresh.Start();
    for (size_t i = 0; i < REORG_FORK; ++i) ASSERT_TRUE(fresh.Submit(chains.main_chain[i]));
    for (const auto& block : chains.fork) ASSERT_TRUE(fresh.Submit(block));
    ASSERT_EQ(fresh.Tip()->GetBlockHash(), chains.fork.back()->GetHash());
    EXPECT_EQ(fresh.FlushedCoins(), after_reorg);
}

INSTANTIATE_TEST_SUITE_P(Workers, ActivationEndToEndTest, ::testing::Values(0, 3));

namespace {

/** A node and a builder of small chains of empty blocks. */
class ActivationTest : public ::testing::Test
{
protected:
    void SetUp() override { m_node.Start(); }

    /** `n` blocks on the builder's tip. */
    std::vector<std::shared_ptr<const CBlock>> Mine(int n, const BlockOptions& opts = {})
    {
        std::vector<std::shared_ptr<const CBlock>> out;
        for (int i = 0; i < n; ++i) out.push_back(m_builder.Mine({}, opts));
        return out;
    }
    /** Stores the blocks without activating them. */
    void Store(const std::vector<std::shared_ptr<const CBlock>>& blocks)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        for (const auto& block : blocks) {
            BlockValidationState state;
            ASSERT_TRUE(m_node.m_chainman->AcceptBlock(block, state, nullptr, true, nullptr, nullptr, true)) << state.ToString();
        }
    }
    bool Activate(BlockValidationState& state) { return m_node.m_cs->ActivateBestChain(state); }
    int TipHeight() { return m_node.Tip()->nHeight; }
    uint32_t Status(const CBlock& block) { return m_node.Lookup(block.GetHash())->nStatus; }

    ECC_Context m_ecc;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    TestNode m_node{*m_params};
    TestChainBuilder m_builder{*m_params};
};

} // namespace

// Which blocks are stored at all: an unrequested block only when it could soon extend the
// best chain; a block already stored is never written twice.
TEST_F(ActivationTest, UnrequestedBlocksAreStoredOnlyWhenTheyCanSoonExtendTheChain)
{
    const auto chain = Mine(289);
    {
        std::vector<CBlockHeader> headers;
        for (const auto& b : chain) headers.push_back(b->GetBlockHeader());
        BlockValidationState state;
        ASSERT_TRUE(m_node.m_chainman->ProcessNewBlockHeaders(headers, true, state)) << state.ToString();
    }
    struct Row {
        const char* name;
        std::shared_ptr<const CBlock> block;
        bool requested;
        bool stored;
    };
    const std::vector<Row> far{
        {"288 above the tip", chain[287], false, true},
        {"289 above the tip", chain[288], false, false},
        {"289 above the tip, asked for", chain[288], true, true},
    };
    for (const Row& row : far) {
        bool new_block = true;
        EXPECT_TRUE(m_node.Submit(row.block, row.requested, &new_block)) << row.name;
        EXPECT_EQ(new_block, row.stored) << row.name;
        EXPECT_EQ(bool(Status(*row.block) & BLOCK_HAVE_DATA), row.stored) << row.name;
    }
    // Nothing connects above a block without data.
    EXPECT_EQ(TipHeight(), 0);

    for (int i = 0; i < 3; ++i) ASSERT_TRUE(m_node.Submit(chain[i]));
    ASSERT_EQ(TipHeight(), 3);
    m_builder.BuildOn(chain[0]->GetHash());
    const auto weaker = m_builder.Mine();
    bool new_block = true;
    EXPECT_TRUE(m_node.Submit(weaker, false, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_FALSE(Status(*weaker) & BLOCK_HAVE_DATA);
    EXPECT_TRUE(m_node.Submit(chain[1], true, &new_block));
    EXPECT_FALSE(new_block);

    // Below the minimum chain work an unrequested block is dropped however close it is.
    TestNode strict{*m_params, 0, [](kernel::ChainstateManagerOpts& o) { o.minimum_chain_work = UintToArith256(uint256::ONE) << 200; }};
    strict.Start();
    EXPECT_TRUE(strict.Submit(chain[0], false, &new_block));
    EXPECT_FALSE(new_block);
    EXPECT_EQ(strict.Tip()->nHeight, 0);
}

// A block that fails connecting in the middle of a batch: marked, the batch's state stays
// valid, the tip on the valid part, its descendants failed once met, and new headers on
// them refused.
TEST_F(ActivationTest, InvalidBlockMidBatchLeavesTheTipOnTheValidPart)
{
    auto chain = Mine(2);
    BlockOptions overpay;
    overpay.alter = [](CBlock& b) {
        CMutableTransaction cb{*b.vtx[0]};
        cb.vout[0].nValue += 1;
        b.vtx[0] = MakeTransactionRef(std::move(cb));
    };
    chain.push_back(m_builder.Mine({}, overpay));
    for (const auto& b : Mine(2)) chain.push_back(b);
    Store(chain);
    m_node.m_log.TakeVerdicts();

    BlockValidationState state;
    EXPECT_TRUE(Activate(state));
    EXPECT_TRUE(state.IsValid()) << state.ToString();
    EXPECT_EQ(TipHeight(), 2);
    EXPECT_TRUE(Status(*chain[2]) & BLOCK_FAILED_VALID);
    for (int i : {3, 4}) EXPECT_TRUE(Status(*chain[i]) & BLOCK_FAILED_PARENT) << i;
    const auto verdicts = m_node.m_log.TakeVerdicts();
    ASSERT_EQ(verdicts.size(), 3u);
    EXPECT_EQ(verdicts[2].first, chain[2]->GetHash());
    EXPECT_EQ(verdicts[2].second.rfind("bad-cb-amount", 0), 0u) << verdicts[2].second;

    const auto child = m_builder.Mine();
    BlockValidationState header_state;
    EXPECT_FALSE(m_node.m_chainman->ProcessNewBlockHeaders({*child}, true, header_state));
    EXPECT_EQ(header_state.GetRejectReason(), "bad-prevblk");
}

// The failure flag a rejected block ends with: none where the same block may arrive intact
// (context-free failures, a mutated copy, a time in the future), set where the block
// itself is at fault.
TEST_F(ActivationTest, OnlyBlocksAtFaultAreMarkedFailed)
{
    const auto base = Mine(1);
    ASSERT_TRUE(m_node.Submit(base[0]));
    const auto tweak_coinbase = [](std::function<void(CMutableTransaction&)> change) {
        return [change](CBlock& b) {
            CMutableTransaction cb{*b.vtx[0]};
            change(cb);
            b.vtx[0] = MakeTransactionRef(std::move(cb));
        };
    };
    struct Row {
        const char* name;
        std::function<void(BlockOptions&)> options;
        std::string reason;
        bool marked;
    };
    const std::vector<Row> rows{
        {"no transactions (context-free)", [](BlockOptions& o) {
             o.refresh_commitment = false;
             o.alter = [](CBlock& b) { b.vtx.clear(); };
         },
         "bad-blk-length", false},
        {"merkle root not of the transactions (mutated)", [](BlockOptions& o) {
             o.refresh_merkle_root = false;
             o.alter = [](CBlock& b) { b.hashMerkleRoot = uint256::ONE; };
         },
         "bad-txnmrklroot", false},
        {"witness commitment not of the witnesses (mutated)", [](BlockOptions& o) {
             o.refresh_commitment = false;
             o.alter = [](CBlock& b) {
                 CMutableTransaction cb{*b.vtx[0]};
                 cb.vout.back().scriptPubKey.back() ^= 1;
                 b.vtx[0] = MakeTransactionRef(std::move(cb));
             };
         },
         "bad-witness-merkle-match", false},
        {"time too far ahead", [](BlockOptions& o) { o.time = static_cast<uint32_t>(GetTime() + MAX_FUTURE_BLOCK_TIME + 600); }, "time-too-new", false},
        {"wrong height in the coinbase (contextual)", [&](BlockOptions& o) {
             o.alter = tweak_coinbase([](CMutableTransaction& cb) { cb.vin[0].scriptSig = CScript() << 7 << OP_0; });
         },
         "bad-cb-height", true},
        {"coinbase pays too much (connecting)", [&](BlockOptions& o) {
             o.alter = tweak_coinbase([](CMutableTransaction& cb) { cb.vout[0].nValue += 1; });
         },
         "bad-cb-amount", true},
    };
    for (const Row& row : rows) {
        m_builder.BuildOn(base[0]->GetHash());
        BlockOptions opts;
        row.options(opts);
        const auto block = m_builder.Mine({}, opts);
        m_node.m_log.TakeVerdicts();
        // Submitting answers false only when the block was refused before activation.
        m_node.Submit(block);
        const auto verdicts = m_node.m_log.TakeVerdicts();
        ASSERT_EQ(verdicts.size(), 1u) << row.name;
        EXPECT_EQ(verdicts[0].second.rfind(row.reason, 0), 0u) << row.name << ": " << verdicts[0].second;
        const CBlockIndex* index = m_node.Lookup(block->GetHash());
        EXPECT_EQ(index != nullptr && (index->nStatus & BLOCK_FAILED_VALID), row.marked) << row.name;
        EXPECT_EQ(TipHeight(), 1) << row.name;
    }
}

// Invalidating, resetting and activating again returns to the same tip; the user's
// choices between equal-work tips follow PreciousBlock.
TEST_F(ActivationTest, InvalidatePreciousAndResetSteerTheTip)
{
    const auto main_chain = Mine(5);
    for (const auto& b : main_chain) ASSERT_TRUE(m_node.Submit(b));
    m_builder.BuildOn(main_chain[2]->GetHash());
    const auto side = Mine(2);
    for (const auto& b : side) ASSERT_TRUE(m_node.Submit(b));
    ASSERT_EQ(m_node.Tip()->GetBlockHash(), main_chain[4]->GetHash());
    m_node.m_log.Take();

    CBlockIndex* main5 = m_node.Lookup(main_chain[4]->GetHash());
    CBlockIndex* side5 = m_node.Lookup(side[1]->GetHash());
    CBlockIndex* main3 = m_node.Lookup(main_chain[2]->GetHash());
    BlockValidationState state;
    struct Step {
        CBlockIndex* precious;
        CBlockIndex* tip_after;
    };
    for (const Step& step : {Step{side5, side5}, Step{main5, main5}, Step{main3, main5}, Step{side5, side5}}) {
        EXPECT_TRUE(m_node.m_cs->PreciousBlock(state, step.precious));
        EXPECT_EQ(m_node.Tip(), step.tip_after);
    }
    // A block more on the chain spends the preferences: the next one starts again at -1.
    m_builder.BuildOn(side[1]->GetHash());
    ASSERT_TRUE(m_node.Submit(m_builder.Mine()));
    m_builder.BuildOn(main_chain[4]->GetHash());
    const auto main6 = m_builder.Mine();
    ASSERT_TRUE(m_node.Submit(main6));
    CBlockIndex* main6_index = m_node.Lookup(main6->GetHash());
    EXPECT_TRUE(m_node.m_cs->PreciousBlock(state, main6_index));
    EXPECT_EQ(m_node.Tip(), main6_index);
    EXPECT_EQ(main6_index->nSequenceId, -1);
    m_node.m_log.Take();

    EXPECT_FALSE(m_node.m_cs->InvalidateBlock(state, m_node.Lookup(m_params->GenesisBlock().GetHash())));
    // A block outside the chain is only marked.
    EXPECT_TRUE(m_node.m_cs->InvalidateBlock(state, side5));
    EXPECT_TRUE(side5->nStatus & BLOCK_FAILED_VALID);
    EXPECT_TRUE(Prefixed(m_node.m_log.Take(), "tip").empty());

    CBlockIndex* main4 = m_node.Lookup(main_chain[3]->GetHash());
    EXPECT_TRUE(m_node.m_cs->InvalidateBlock(state, main4));
    EXPECT_TRUE(state.IsValid());
    EXPECT_EQ(m_node.Tip(), main3);
    EXPECT_EQ(Prefixed(m_node.m_log.Take(), "disconnected"), Numbered("disconnected", 6, 4));
    EXPECT_TRUE(main4->nStatus & BLOCK_FAILED_VALID);
    for (const CBlockIndex* above : {main5, main6_index}) {
        EXPECT_FALSE(above->nStatus & BLOCK_FAILED_VALID);
        EXPECT_TRUE(above->nStatus & BLOCK_FAILED_PARENT);
    }
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        EXPECT_TRUE(m_node.m_chainman->m_invalid_blocks.count(main4));
        EXPECT_FALSE(m_node.m_chainman->m_invalid_blocks.count(main5) || m_node.m_chainman->m_invalid_blocks.count(main6_index));
    }
    // The side branch below the marked block is the best valid one left.
    EXPECT_TRUE(Activate(state));
    EXPECT_EQ(m_node.Tip()->GetBlockHash(), side[0]->GetHash());

    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_node.m_cs->ResetBlockFailureFlags(main4);
        m_node.m_cs->ResetBlockFailureFlags(side5);
    }
    EXPECT_TRUE(Activate(state));
    EXPECT_EQ(m_node.Tip(), main6_index);
    for (const CBlockIndex* entry : {main4, main5, main6_index, side5}) EXPECT_FALSE(entry->nStatus & BLOCK_FAILED_MASK);
}

// A notification handler that asks to stop ends activation after that tip: success, and
// the next activation goes on.
TEST_F(ActivationTest, InterruptionFromBlockTipStopsActivation)
{
    const auto chain = Mine(5);
    Store(chain);
    m_node.m_log.m_interrupt_at = 2;
    BlockValidationState state;
    EXPECT_TRUE(Activate(state));
    EXPECT_EQ(TipHeight(), 2);
    m_node.m_log.m_interrupt_at.reset();
    EXPECT_TRUE(Activate(state));
    EXPECT_EQ(TipHeight(), 5);
}

// A block whose witness changed on disk fails its commitment when connected again: a
// hardware fault, reported as such, and the block stays unmarked in memory and on disk.
TEST_F(ActivationTest, CorruptStoredWitnessIsNotMarkedInvalid)
{
    for (const auto& b : Mine(101)) ASSERT_TRUE(m_node.Submit(b));
    const auto spend = m_builder.Mine({m_builder.SpendTo({m_builder.UnspentOfKind(OutputKind::P2WPKH).at(0)}, {OutputKind::P2WPKH}, 1000)});
    ASSERT_TRUE(m_node.Submit(spend));
    CBlockIndex* tip = m_node.Tip();
    ASSERT_EQ(tip->GetBlockHash(), spend->GetHash());

    // The signature sits in the serialized block; flipping the stored bit flips it
    // whatever the file's XOR key is.
    DataStream plain;
    plain << SER_WITH_WITNESS(*spend);
    const std::vector<unsigned char>& sig = spend->vtx[1]->vin[0].scriptWitness.stack[0];
    const auto bytes = MakeUCharSpan(plain);
    const auto at = std::search(bytes.begin(), bytes.end(), sig.begin(), sig.end());
    ASSERT_NE(at, bytes.end());
    const size_t offset = static_cast<size_t>(at - bytes.begin()) + 10;
    {
        std::fstream file(fs::PathToString(m_node.m_datadir / "blocks" / strprintf("blk%05u.dat", tip->nFile)),
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(tip->nBlockDataPos + offset);
        char c = 0;
        file.read(&c, 1);
        c ^= 0x10;
        file.seekp(tip->nBlockDataPos + offset);
        file.write(&c, 1);
    }
    BlockValidationState state;
    ASSERT_TRUE(m_node.m_cs->InvalidateBlock(state, tip));
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_node.m_cs->ResetBlockFailureFlags(tip);
    }
    EXPECT_FALSE(Activate(state));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "Corrupt block found indicating potential hardware failure.");
    EXPECT_EQ(m_node.m_log.Fatal(), std::vector<std::string>{"Corrupt block found indicating potential hardware failure."});
    EXPECT_EQ(TipHeight(), 101);
    EXPECT_FALSE(tip->nStatus & BLOCK_FAILED_MASK);
    // The index as a restart reads it.
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        ASSERT_TRUE(m_node.m_chainman->m_blockman.WriteBlockIndexDB());
        m_node.m_chainman->m_blockman.m_index_db.reset();
    }
    util::SignalInterrupt interrupt;
    kernel::Notifications quiet;
    node::BlockManager reopened{interrupt, {.chain_params = *m_params, .blocks_directory = m_node.m_datadir / "blocks", .kernel_notifications = quiet}};
    reopened.m_index_db = std::make_unique<kernel::BlockTreeDB>(DBParams{.path = m_node.m_datadir / "blocks" / "index", .cache_size = 1 << 20});
    std::lock_guard<RecursiveMutex> lock{cs_main};
    ASSERT_TRUE(reopened.LoadBlockIndexDB({}));
    const CBlockIndex* stored = reopened.LookupBlockIndex(spend->GetHash());
    ASSERT_NE(stored, nullptr);
    EXPECT_FALSE(stored->nStatus & BLOCK_FAILED_MASK);
}

// A tip whose undo data cannot be read cannot be invalidated: a fatal error in the state,
// not a success, and the tip stays.
TEST_F(ActivationTest, InvalidatingATipWithoutReadableUndoIsFatal)
{
    for (const auto& b : Mine(3)) ASSERT_TRUE(m_node.Submit(b));
    CBlockIndex* tip = m_node.Tip();
    {
        std::fstream file(fs::PathToString(m_node.m_datadir / "blocks" / strprintf("rev%05u.dat", tip->nFile)),
                          std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(tip->nUndoDataPos);
        file.write("\xff\xff\xff\xff", 4);
    }
    BlockValidationState state;
    EXPECT_FALSE(m_node.m_cs->InvalidateBlock(state, tip));
    EXPECT_TRUE(state.IsError());
    EXPECT_EQ(state.GetRejectReason(), "Failed to disconnect block.");
    EXPECT_EQ(m_node.m_log.Fatal(), std::vector<std::string>{"Failed to disconnect block."});
    EXPECT_EQ(m_node.Tip(), tip);
    EXPECT_FALSE(tip->nStatus & BLOCK_FAILED_MASK);
}
