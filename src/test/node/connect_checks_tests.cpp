#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <test/node/activation_fixture.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/node/util/chainstate_test.h>
#include <test/node/util/connect_by_checks.h>
#include <test/util/tempdir.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using test_chain::BlockOptions;
using test_chain::OutputKind;
using test_chain::OutputSpec;
using test_chain::TestChainBuilder;

namespace {

/** A chainstate on the genesis block with its coins in memory. cs_main. */
Chainstate& ConnectChecksStart(ChainstateManager& chainman, const CChainParams& params)
{
    Chainstate& cs = chainman.InitializeChainstate(nullptr);
    cs.InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
    cs.InitCoinsCache(1 << 20);
    BlockValidationState state;
    CBlockIndex* genesis = nullptr;
    EXPECT_TRUE(chainman.AcceptBlockHeader(params.GenesisBlock(), state, &genesis, true));
    // A tip is a block whose data is stored: the block tree check holds the index to that.
    chainman.ReceivedBlockTransactions(params.GenesisBlock(), genesis, FlatFilePos{0, 8});
    cs.m_chain.SetTip(*genesis);
    cs.CoinsTip().SetBestBlock(genesis->GetBlockHash());
    return cs;
}

/** Moves the chainstate onto the block by the checks of connecting alone. cs_main. */
void ConnectChecksAdvance(ChainstateManager& chainman, Chainstate& cs, const CBlock& block)
{
    ASSERT_EQ(test_chain::ConnectByChecks(chainman, cs, block), "");
    std::lock_guard<RecursiveMutex> lock{cs_main};
    CBlockIndex* index = cs.m_chain.Tip();
    // The block-tree walk wants the data the tip claims recorded.
    chainman.ReceivedBlockTransactions(block, index, FlatFilePos{0, 8});
    index->RaiseValidityTo(BLOCK_VALID_SCRIPTS_CHECKED);
    cs.PruneBlockIndexCandidates();
    chainman.CheckBlockIndex();
}

/** Submits the block to the node: it stores the block and connects it, failing it for
 *  `reason` (none: valid, then stepped back from) and keeping `base` as its tip. */
void ConnectChecksExpectVerdict(activation_test::TestNode& node, const std::shared_ptr<const CBlock>& block, const std::string& reason,
                                const uint256& base)
{
    node.m_log.TakeVerdicts();
    EXPECT_TRUE(node.Submit(block));
    const auto verdicts = node.m_log.TakeVerdicts();
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].second.rfind(reason.empty() ? "valid" : reason, 0), 0u) << verdicts[0].second;
    const CBlockIndex* index = node.Lookup(block->GetHash());
    ASSERT_NE(index, nullptr);
    EXPECT_TRUE(index->nStatus & BLOCK_HAVE_DATA);
    EXPECT_EQ(bool(index->nStatus & BLOCK_FAILED_VALID), !reason.empty());
    if (reason.empty()) {
        // The valid block becomes the tip; step back so that the next rows build on the base.
        BlockValidationState invalidate;
        ASSERT_TRUE(node.m_cs->InvalidateBlock(invalidate, node.Lookup(block->GetHash()))) << invalidate.ToString();
    }
    EXPECT_EQ(node.Tip()->GetBlockHash(), base);
}

/** A chainstate moved along builder blocks by the checks of connecting alone. */
class ConnectChecksTest : public test_chain::ChainstateTest
{
protected:
    void SetUp() override
    {
        ChainstateTest::SetUp();
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs = &ConnectChecksStart(*m_chainman, *m_params);
        for (OutputKind kind : test_chain::SpendableKinds()) {
            BlockOptions opts;
            opts.coinbase_kinds = {kind};
            Advance(*m_builder.Mine({}, opts));
        }
        for (int i = 0; i < 100; ++i) Advance(*m_builder.Mine());
    }

    void Advance(const CBlock& block)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        ConnectChecksAdvance(*m_chainman, *m_cs, block);
    }

    BlockValidationState Test(const CBlock& block)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        BlockValidationState state;
        const bool ok = TestBlockValidity(state, *m_params, *m_cs, block, m_cs->m_chain.Tip());
        EXPECT_EQ(ok, state.IsValid());
        return state;
    }
};

std::function<void(CBlock&)> ConnectChecksAlterTx(size_t index, std::function<void(CMutableTransaction&)> change)
{
    return [index, change](CBlock& block) {
        CMutableTransaction tx{*block.vtx.at(index)};
        change(tx);
        block.vtx[index] = MakeTransactionRef(std::move(tx));
    };
}

} // namespace

TEST_P(ConnectChecksTest, ReasonsOfConnecting)
{
    const uint256 base = m_builder.TipHash();
    const int height = m_builder.TipHeight() + 1;
    const bool workers = GetParam() > 0;
    const auto coin = [&](OutputKind kind) { return m_builder.UnspentOfKind(kind).at(0); };

    // A node fed the same chain: a block failing here is at fault itself, so its entry
    // ends failed for good, and the block tree check walks after every submission.
    activation_test::TestNode node{*m_params, GetParam()};
    node.Start();
    for (const auto& block : m_builder.ChainTo(base)) ASSERT_TRUE(node.Submit(block));

    // Coins no chain of this size can hold, added to both coin sets: two of them paying
    // fees that each fit the money range while their sum does not.
    const CScript anyone = CScript() << OP_TRUE;
    const std::vector<COutPoint> rich{{Txid::FromUint256(uint256::ONE), 0}, {Txid::FromUint256(uint256::ONE), 1}};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        for (CCoinsViewCache* view : {&m_cs->CoinsTip(), &node.m_cs->CoinsTip()}) {
            for (const COutPoint& out : rich) view->AddCoin(out, Coin{CTxOut{MAX_MONEY / 2 + 1, anyone}, 1, false}, false);
        }
    }
    const auto spend_rich = [&](const COutPoint& out) {
        CMutableTransaction tx;
        tx.vin.emplace_back(out);
        tx.vout.emplace_back(0, CScript() << OP_RETURN);
        return MakeTransactionRef(std::move(tx));
    };

    struct Row {
        const char* name;
        std::function<std::vector<CTransactionRef>()> txs;
        std::function<void(CBlock&)> alter;
        std::string reason;
        std::string debug;
    };
    const std::vector<Row> rows{
        {"every kind spent, the coinbase taking exactly subsidy and fees",
         [&] {
             std::vector<COutPoint> all;
             for (OutputKind kind : test_chain::SpendableKinds()) all.push_back(coin(kind));
             return std::vector{m_builder.SpendTo(all, {OutputKind::P2WPKH}, 12345)};
         },
         nullptr, "", ""},
        {"one Kelmari over", [&] { return std::vector{m_builder.SpendTo({coin(OutputKind::P2PKH)}, {OutputKind::P2WPKH}, 1000)}; },
         ConnectChecksAlterTx(0, [](CMutableTransaction& cb) { cb.vout[0].nValue += 1; }), "bad-cb-amount", ""},
        {"missing input", [&] { return std::vector{m_builder.SpendTo({coin(OutputKind::P2PKH)}, {OutputKind::P2WPKH}, 1000)}; },
         ConnectChecksAlterTx(1, [](CMutableTransaction& tx) { tx.vin[0].prevout.n += 7; }), "bad-txns-inputs-missingorspent", "CheckTxInputs: inputs missing/spent"},
        {"coinbase spent at 99 confirmations",
         [&] { return std::vector{m_builder.SpendTo(m_builder.CoinbaseOutputs(height - 99), {OutputKind::P2WPKH}, 1000)}; }, nullptr,
         "bad-txns-premature-spend-of-coinbase", "tried to spend coinbase at depth 99"},
        {"fees over the money range together, each within it", [] { return std::vector<CTransactionRef>{}; },
         [&](CBlock& b) {
             for (const COutPoint& out : rich) b.vtx.push_back(spend_rich(out));
         },
         "bad-txns-accumulated-fee-outofrange", ""},
        {"one fee of over half the money range", [] { return std::vector<CTransactionRef>{}; },
         [&](CBlock& b) { b.vtx.push_back(spend_rich(rich[0])); },
         "", ""},
        {"relative lock not reached",
         [&] {
             const CTransactionRef parent = m_builder.Spend({coin(OutputKind::P2WPKH)}, {{OutputKind::CSV, COIN, 10}});
             return std::vector{parent, m_builder.SpendTo({COutPoint{parent->GetHash(), 0}}, {OutputKind::P2WPKH}, 1000)};
         },
         nullptr, "bad-txns-nonfinal", ""},
        {"signature operations over the cost limit",
         [&] { return std::vector{m_builder.SpendTo({coin(OutputKind::P2SH_MULTISIG)}, {OutputKind::P2WPKH}, 1000)}; },
         ConnectChecksAlterTx(1, [](CMutableTransaction& tx) {
             const std::vector<unsigned char> ops(20000, OP_CHECKSIG);
             tx.vout[0].scriptPubKey = CScript(ops.begin(), ops.end());
         }),
         "bad-blk-sigops", ""},
        // With workers the failure surfaces when the queue is drained, without the script's reason.
        {"a broken signature", [&] { return std::vector{m_builder.SpendTo({coin(OutputKind::P2WPKH)}, {OutputKind::P2PKH}, 1000)}; },
         ConnectChecksAlterTx(1, [](CMutableTransaction& tx) { tx.vin[0].scriptWitness.stack[0][5] ^= 1; }),
         workers ? "block-validation-failed" : "mandatory-script-verify-flag-failed (Script evaluated without error but finished with a false/empty top stack element)",
         ""},
    };
    const uint256 coins_best = m_cs->CoinsTip().GetBestBlock();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        m_builder.BuildOn(base);
        const std::vector<CTransactionRef> txs = row.txs();
        BlockOptions opts;
        if (row.alter) opts.alter = row.alter;
        const auto block = m_builder.Mine(txs, opts);
        const BlockValidationState state = Test(*block);
        EXPECT_EQ(state.GetRejectReason(), row.reason);
        EXPECT_EQ(state.GetDebugMessage(), row.debug);
        if (!row.reason.empty()) {
            EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS_FAILURE);
        }
        {
            // Nothing is stored: not the block, not its coins.
            std::lock_guard<RecursiveMutex> lock{cs_main};
            EXPECT_EQ(m_chainman->m_blockman.LookupBlockIndex(block->GetHash()), nullptr);
            EXPECT_EQ(m_cs->CoinsTip().GetBestBlock(), coins_best);
            EXPECT_FALSE(m_cs->CoinsTip().HaveCoin(COutPoint{block->vtx[0]->GetHash(), 0}));
        }

        // The node stores the block, fails it while connecting and keeps its tip.
        ConnectChecksExpectVerdict(node, block, row.reason, base);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, ConnectChecksTest, ::testing::Values(0, 3));

namespace {
/** The chain of the assumed-valid cases: a base, then a block with a broken signature
 *  (and one that also overpays) each with 2,017 blocks above it, and a sibling with a
 *  longer branch of 2,019 blocks above it. */
struct AssumedValidChains {
    std::vector<std::shared_ptr<const CBlock>> base;
    std::shared_ptr<const CBlock> broken, overpaying, sibling;
    std::vector<std::shared_ptr<const CBlock>> above_broken, above_overpaying, above_sibling;
};

AssumedValidChains MakeAssumedValidChains(TestChainBuilder& b)
{
    AssumedValidChains c;
    for (int i = 0; i < 101; ++i) c.base.push_back(b.Mine());
    const uint256 tip = b.TipHash();
    const auto broken_block = [&](bool overpay) {
        b.BuildOn(tip);
        const CTransactionRef tx = b.SpendTo({b.UnspentOfKind(OutputKind::P2WPKH).at(0)}, {OutputKind::P2PKH}, 1000);
        BlockOptions opts;
        opts.alter = [overpay](CBlock& block) {
            ConnectChecksAlterTx(1, [](CMutableTransaction& t) { t.vin[0].scriptWitness.stack[0][5] ^= 1; })(block);
            if (overpay) ConnectChecksAlterTx(0, [](CMutableTransaction& cb) { cb.vout[0].nValue += 1; })(block);
        };
        return b.Mine({tx}, opts);
    };
    const auto above = [&](std::vector<std::shared_ptr<const CBlock>>& out) {
        for (int i = 0; i < 2017; ++i) out.push_back(b.Mine());
    };
    c.broken = broken_block(false);
    above(c.above_broken);
    c.overpaying = broken_block(true);
    above(c.above_overpaying);
    b.BuildOn(tip);
    c.sibling = b.Mine();
    for (int i = 0; i < 2019; ++i) c.above_sibling.push_back(b.Mine());
    return c;
}
} // namespace

TEST(ConnectChecksAssumedValid, ScriptsSkipOnlyDeepOnTheAssumedChain)
{
    const ECC_Context ecc;
    const auto params = CChainParams::RegTest({});
    TestChainBuilder builder{*params};
    const AssumedValidChains c = MakeAssumedValidChains(builder);
    const std::string script_failure = "mandatory-script-verify-flag-failed (Script evaluated without error but finished with a false/empty top stack element)";
    struct Row {
        const char* name;
        std::shared_ptr<const CBlock> block;
        const std::vector<std::shared_ptr<const CBlock>>* above;
        size_t headers_above; //!< of `above`, accepted: the best header is that many above
        std::optional<uint256> assumed;
        std::string reason;
        //! The sibling's longer branch is accepted too: the best header is off the block's chain.
        bool best_elsewhere{false};
    };
    const std::vector<Row> rows{
        {"2,017 below the best header", c.broken, &c.above_broken, 2017, c.above_broken.back()->GetHash(), ""},
        {"exactly 2,016 below", c.broken, &c.above_broken, 2016, c.above_broken[2014]->GetHash(), script_failure},
        {"no assumed block", c.broken, &c.above_broken, 2017, uint256{}, script_failure},
        {"an unknown assumed block", c.broken, &c.above_broken, 2017, uint256::ONE, script_failure},
        {"assumed block not above it", c.broken, &c.above_broken, 2017, c.sibling->GetHash(), script_failure},
        {"the best header on another branch", c.broken, &c.above_broken, 2017, c.above_broken.back()->GetHash(), script_failure, true},
        {"the coinbase amount is still checked", c.overpaying, &c.above_overpaying, 2017, c.above_overpaying.back()->GetHash(), "bad-cb-amount"},
    };
    for (const Row& row : rows) {
        const test_util::TempDir dir;
        const util::SignalInterrupt interrupt;
        kernel::Notifications notifications;
        const auto chainman = test_chain::MakeChainman(interrupt, *params, dir.path(), notifications, 0,
                                                       [&](kernel::ChainstateManagerOpts& o) { o.assumed_valid_block = row.assumed; });
        std::lock_guard<RecursiveMutex> lock{cs_main};
        Chainstate& cs = ConnectChecksStart(*chainman, *params);
        for (const auto& block : c.base) ConnectChecksAdvance(*chainman, cs, *block);
        BlockValidationState state;
        ASSERT_TRUE(chainman->AcceptBlockHeader(*c.sibling, state, nullptr, true));
        CBlockIndex* target = nullptr;
        ASSERT_TRUE(chainman->AcceptBlockHeader(*row.block, state, &target, true));
        for (size_t i = 0; i < row.headers_above; ++i) ASSERT_TRUE(chainman->AcceptBlockHeader(*(*row.above)[i], state, nullptr, true));
        ASSERT_EQ(chainman->m_best_header->nHeight, target->nHeight + static_cast<int>(row.headers_above)) << row.name;
        if (row.best_elsewhere) {
            for (const auto& block : c.above_sibling) ASSERT_TRUE(chainman->AcceptBlockHeader(*block, state, nullptr, true));
            ASSERT_EQ(chainman->m_best_header->GetBlockHash(), c.above_sibling.back()->GetHash()) << row.name;
            ASSERT_NE(chainman->m_best_header->GetAncestor(target->nHeight), target) << row.name;
        }

        CCoinsViewCache scratch{&cs.CoinsTip()};
        CBlockUndo undo;
        cs.ConnectBlockChecks(*row.block, state, target, scratch, undo, false);
        EXPECT_EQ(state.GetRejectReason(), row.reason) << row.name;
    }
}

/** Chains from before the height rules, so that a block can carry an earlier coinbase again
 *  (and without witnesses, so that no commitment ties a coinbase to its block), connected by
 *  the checks of connecting alone and by a node, both with the parameter's script workers. */
class ConnectChecksVIP30 : public ::testing::TestWithParam<int>
{
protected:
    static std::unique_ptr<const CChainParams> Params()
    {
        CChainParams::RegTestOptions opts;
        opts.test_activation_heights[Consensus::DEPLOYMENT_HEIGHTINCB] = 1000;
        opts.test_activation_heights[Consensus::DEPLOYMENT_SEGWIT] = 1000;
        return CChainParams::RegTest(opts);
    }

    ConnectChecksVIP30() { m_legacy.coinbase_kinds = {OutputKind::P2PKH}; }

    /** Both sides moved along the builder's blocks up to base. */
    void Load(const uint256& base)
    {
        m_chainman = test_chain::MakeChainman(m_interrupt, *m_params, m_dir.path(), m_notifications, GetParam());
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            m_cs = &ConnectChecksStart(*m_chainman, *m_params);
        }
        m_node = std::make_unique<activation_test::TestNode>(*m_params, GetParam());
        m_node->Start();
        for (const auto& block : m_builder.ChainTo(base)) {
            {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                ConnectChecksAdvance(*m_chainman, *m_cs, *block);
            }
            ASSERT_TRUE(m_node->Submit(block));
        }
    }

    /** The block tested on the tip of the checks' side: it fails for reason (none: valid). */
    void ExpectTested(const CBlock& block, const std::string& reason)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        BlockValidationState state;
        bool valid = !reason.empty();
        EXPECT_NO_THROW(valid = TestBlockValidity(state, *m_params, *m_cs, block, m_cs->m_chain.Tip()));
        EXPECT_EQ(valid, reason.empty());
        EXPECT_EQ(state.GetRejectReason(), reason);
        EXPECT_EQ(state.GetDebugMessage(), "");
    }

    const ECC_Context m_ecc;
    const std::unique_ptr<const CChainParams> m_params{Params()};
    TestChainBuilder m_builder{*m_params};
    BlockOptions m_legacy;
    const test_util::TempDir m_dir;
    const util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
    Chainstate* m_cs{nullptr};
    std::unique_ptr<activation_test::TestNode> m_node;
};

TEST_P(ConnectChecksVIP30, AnUnspentOutputIsNotRecreatedWhateverElseTheBlockGetsWrong)
{
    // A block can carry an earlier coinbase again, and a transaction can come back: neither
    // may recreate an output that is still unspent, and that failure outranks every other the
    // block has, with script workers as without.
    TestChainBuilder& builder = m_builder;
    const BlockOptions& legacy = m_legacy;
    const auto first = builder.Mine({}, legacy);
    while (builder.TipHeight() < 101) builder.Mine({}, legacy);
    const CTransactionRef again = builder.SpendTo(builder.CoinbaseOutputs(2), {OutputKind::P2PKH, OutputKind::P2PKH}, 1000);
    builder.Mine({again}, legacy);
    const uint256 base = builder.TipHash();
    const COutPoint first_out{first->vtx[0]->GetHash(), 0};
    Load(base);

    // Made before any row is mined: a block repeating a coinbase leaves the builder's model
    // without that coinbase's output once the builder steps back over it.
    const CTransactionRef spend_first = builder.SpendTo({first_out}, {OutputKind::P2PKH}, 1000);
    const CTransactionRef spend_other = builder.SpendTo(builder.CoinbaseOutputs(3), {OutputKind::P2PKH}, 1000);
    struct Row {
        const char* name;
        std::vector<CTransactionRef> txs;
        bool repeat_coinbase;
        bool break_signature;
        std::string reason;
    };
    const std::vector<Row> rows{
        {"the first coinbase's output spent, nothing recreated", {spend_first}, false, false, ""},
        {"the first coinbase again", {}, true, false, "bad-txns-VIP30"},
        // Unspent before the block, spent within it: what counts is the coins the block started from.
        {"the first coinbase again, its output spent in the block", {spend_first}, true, false, "bad-txns-VIP30"},
        {"a transaction again, its inputs long spent", {again}, false, false, "bad-txns-VIP30"},
        {"the first coinbase again and a broken signature", {spend_other}, true, true, "bad-txns-VIP30"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        builder.BuildOn(base);
        BlockOptions opts = legacy;
        opts.alter = [&](CBlock& block) {
            if (row.repeat_coinbase) block.vtx[0] = first->vtx[0];
            if (row.break_signature) {
                CMutableTransaction tx{*block.vtx[1]};
                tx.vin[0].scriptSig[10] ^= 1;
                block.vtx[1] = MakeTransactionRef(std::move(tx));
            }
        };
        const auto block = builder.Mine(row.txs, opts);
        EXPECT_EQ(block->vtx[0]->GetHash() == first->vtx[0]->GetHash(), row.repeat_coinbase);
        ExpectTested(*block, row.reason);
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            EXPECT_TRUE(m_cs->CoinsTip().HaveCoin(first_out));
        }

        ConnectChecksExpectVerdict(*m_node, block, row.reason, base);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, ConnectChecksVIP30, ::testing::Values(0, 3));

namespace {
/** Records fatal errors. */
class ConnectChecksFatalRecorder : public kernel::Notifications
{
public:
    void fatalError(const bilingual_str& message) override { m_messages.push_back(message.original); }
    std::vector<std::string> m_messages;
};
} // namespace

TEST(ConnectChecksCorruption, AStoredBlockFailingItsCommitmentsIsCorruption)
{
    // A real connect re-reads a stored block: a changed transaction or a changed witness
    // byte (which leaves every txid alone) both mean the disk changed, not that the block
    // is invalid. The check-only connect of a new block leaves the commitments to others.
    const ECC_Context ecc;
    const auto params = CChainParams::RegTest({});
    TestChainBuilder builder{*params};
    for (int i = 0; i < 101; ++i) builder.Mine();
    const CTransactionRef tx = builder.SpendTo({builder.UnspentOfKind(OutputKind::P2WPKH).at(0)}, {OutputKind::P2PKH}, 1000);
    const auto good = builder.Mine({tx});
    struct Row {
        const char* name;
        std::function<void(CMutableTransaction&)> change;
    };
    for (const Row& row : std::vector<Row>{
             {"a witness byte", [](CMutableTransaction& t) { t.vin[0].scriptWitness.stack[0][5] ^= 1; }},
             {"an output amount", [](CMutableTransaction& t) { t.vout[0].nValue -= 1; }},
         }) {
        const test_util::TempDir dir;
        const util::SignalInterrupt interrupt;
        ConnectChecksFatalRecorder notifications;
        const auto chainman = test_chain::MakeChainman(interrupt, *params, dir.path(), notifications);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        Chainstate& cs = ConnectChecksStart(*chainman, *params);
        const auto chain = builder.ChainTo(good->GetHash());
        for (size_t i = 0; i + 1 < chain.size(); ++i) ConnectChecksAdvance(*chainman, cs, *chain[i]);
        BlockValidationState state;
        CBlockIndex* index = nullptr;
        ASSERT_TRUE(chainman->AcceptBlockHeader(*good, state, &index, true));
        CBlock stored = *good;
        CMutableTransaction changed{*stored.vtx[1]};
        row.change(changed);
        stored.vtx[1] = MakeTransactionRef(std::move(changed));

        CCoinsViewCache scratch{&cs.CoinsTip()};
        CBlockUndo undo;
        EXPECT_FALSE(cs.ConnectBlockChecks(stored, state, index, scratch, undo, /*just_check=*/false)) << row.name;
        EXPECT_TRUE(state.IsError()) << row.name;
        EXPECT_EQ(state.GetRejectReason(), "Corrupt block found indicating potential hardware failure.") << row.name;
        EXPECT_EQ(notifications.m_messages, std::vector<std::string>{"Corrupt block found indicating potential hardware failure."}) << row.name;
        EXPECT_EQ(index->nStatus & BLOCK_FAILED_MASK, 0u) << row.name;
    }
}

TEST_P(ConnectChecksVIP30, AnOutputRecreatedAndSpentInTheBlockDoesNotComeBack)
{
    // A transaction comes back whose input came back with a repeated coinbase; the block
    // spends its recreated output, then carries the spender again. Connecting must fail the
    // recreation, not spend the recreated output twice and trip over the spender's outputs.
    TestChainBuilder& builder = m_builder;
    const BlockOptions& legacy = m_legacy;
    builder.Mine({}, legacy);
    const auto second = builder.Mine({}, legacy);
    while (builder.TipHeight() < 101) builder.Mine({}, legacy);
    const CTransactionRef again = builder.SpendTo(builder.CoinbaseOutputs(2), {OutputKind::P2PKH, OutputKind::P2PKH}, 1000);
    builder.Mine({again}, legacy);
    BlockOptions repeat = legacy;
    repeat.alter = [&](CBlock& block) { block.vtx[0] = second->vtx[0]; };
    builder.Mine({}, repeat);
    while (builder.TipHeight() < 203) builder.Mine({}, legacy);
    const uint256 base = builder.TipHash();
    const int base_height = builder.TipHeight();
    Load(base);

    const CTransactionRef spender = builder.SpendTo({COutPoint{again->GetHash(), 0}}, {OutputKind::P2PKH}, 1000);
    const CTransactionRef other = builder.SpendTo(builder.CoinbaseOutputs(3), {OutputKind::P2PKH}, 1000);
    BlockOptions twice = legacy;
    // Not beside its first copy: the merkle tree would show the repetition.
    twice.alter = [&](CBlock& block) { block.vtx.push_back(spender); };
    const auto block = builder.Mine({again, spender, other}, twice);
    ExpectTested(*block, "bad-txns-VIP30");
    EXPECT_NO_THROW(ConnectChecksExpectVerdict(*m_node, block, "bad-txns-VIP30", base));

    // Past the first halving the repeated coinbase also pays more than the block may: the
    // recreation still decides.
    builder.BuildOn(base);
    const auto overpaying = builder.Mine({}, repeat);
    ASSERT_GT(overpaying->vtx[0]->GetValueOut(), GetBlockSubsidy(base_height + 1, m_params->GetConsensus()));
    ExpectTested(*overpaying, "bad-txns-VIP30");
    ConnectChecksExpectVerdict(*m_node, overpaying, "bad-txns-VIP30", base);
}
