#include <consensus/validation.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/mempool_options.h>
#include <test/node/activation_fixture.h>
#include <test/node/mempool_accept_fixture.h>
#include <txmempool.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using activation_test::TestNode;
using test_chain::OutputKind;
using test_chain::OutputSpec;

// The holding area of a reorganisation keeps this much here, so that a few blocks of tens of
// kilobytes overflow it.
constexpr size_t HOLDING_AREA_BYTES{100'000};

/**
 * A node with a pool checked after every change (ratio 1) over a chain of 110 blocks, so the
 * coinbases of the first blocks are mature; tests reorganise it and read the pool events.
 */
class ReorgPoolTest : public testing::Test
{
protected:
    void SetUp() override
    {
        m_node.Start();
        kernel::MemPoolOptions opts;
        opts.check_ratio = 1;
        opts.signals = m_node.m_signals.get();
        bilingual_str error;
        m_pool = std::make_unique<CTxMemPool>(opts, error);
        ASSERT_TRUE(error.empty()) << error.original;
        m_node.m_signals->RegisterValidationInterface(&m_events);
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            m_node.m_cs->m_mempool = m_pool.get();
        }
        for (int i = 0; i < 110; ++i) Connect(m_builder.Mine());
    }
    void TearDown() override
    {
        m_node.m_signals->SyncWithValidationInterfaceQueue();
        m_node.m_signals->UnregisterValidationInterface(&m_events);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_node.m_cs->m_mempool = nullptr;
    }

    void Connect(const std::shared_ptr<const CBlock>& block)
    {
        ASSERT_TRUE(m_node.Submit(block));
        ASSERT_EQ(m_node.Tip()->GetBlockHash(), block->GetHash());
    }
    /** A block of a branch that has not yet overtaken the tip (or just does). */
    void Offer(const std::shared_ptr<const CBlock>& block) { ASSERT_TRUE(m_node.Submit(block)); }
    /** A P2WPKH spend of the outpoints less a small fee, in `outputs` outputs. */
    CTransactionRef Pay(const std::vector<COutPoint>& ins, int outputs = 1, const test_chain::TxOptions& opts = {})
    {
        CAmount total{0};
        for (const auto& in : ins) total += Value(in);
        const CAmount each = (total - 10'000) / outputs;
        return m_builder.Spend(ins, std::vector<OutputSpec>(outputs, {OutputKind::P2WPKH, each}), opts);
    }
    CAmount Value(const COutPoint& out)
    {
        if (const auto coin = m_builder.FindModelCoin(out)) return coin->coin.out.nValue;
        for (const auto& [txid, tx] : m_made) {
            if (txid == out.hash.ToUint256()) return tx->vout.at(out.n).nValue;
        }
        ADD_FAILURE() << "unknown outpoint";
        return 0;
    }
    /** Names a transaction for the event list. */
    CTransactionRef Named(const std::string& name, CTransactionRef tx)
    {
        m_names[AdmissionEventLog::Short(*tx)] = name;
        m_made.emplace_back(tx->GetHash().ToUint256(), tx);
        return tx;
    }
    void Admit(const CTransactionRef& tx)
    {
        const MempoolAcceptResult result = m_node.m_chainman->ProcessTransaction(tx);
        ASSERT_EQ(result.m_result_type, MempoolAcceptResult::ResultType::VALID) << result.m_state.ToString();
    }
    bool InPool(const CTransactionRef& tx) const { return m_pool->exists(GenTxid::Txid(tx->GetHash().ToUint256())); }
    /** The pool events since the last call as "add a" and "<reason> a". */
    std::vector<std::string> Events()
    {
        m_node.m_signals->SyncWithValidationInterfaceQueue();
        std::vector<std::string> out;
        for (const std::string& event : m_events.Take()) {
            const std::string kind = event.substr(0, event.find(':'));
            const std::string id = event.substr(event.rfind(':') + 1);
            const auto name = m_names.find(id);
            out.push_back(kind + " " + (name == m_names.end() ? id : name->second));
        }
        return out;
    }
    COutPoint Coinbase(int height) const { return m_builder.CoinbaseOutputs(height).at(0); }

    ECC_Context m_ecc;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    test_chain::TestChainBuilder m_builder{*m_params};
    TestNode m_node{*m_params, 0, [](kernel::ChainstateManagerOpts& o) { o.disconnected_pool_bytes = HOLDING_AREA_BYTES; }};
    AdmissionEventLog m_events;
    std::unique_ptr<CTxMemPool> m_pool;
    std::map<std::string, std::string> m_names;
    std::vector<std::pair<uint256, CTransactionRef>> m_made;
};

TEST_F(ReorgPoolTest, DisconnectedTransactionsReturnInBlockOrderAndConflictsLeave)
{
    const uint256 fork = m_builder.TipHash();
    const auto a = Named("a", Pay({Coinbase(1)}, 2));
    const auto b = Named("b", Pay({{a->GetHash(), 0}}));
    const auto c = Named("c", Pay({Coinbase(2)}));
    const auto d = Named("d", Pay({Coinbase(3)}));
    Connect(m_builder.Mine({a, b, c, d}));
    const auto e = Named("e", Pay({{b->GetHash(), 0}}));
    const auto f = Named("f", Pay({{c->GetHash(), 0}}));
    Admit(e);
    Admit(f);
    Events();

    // The new branch spends c's input otherwise and confirms d again.
    m_builder.BuildOn(fork);
    const auto c2 = Named("c2", Pay({Coinbase(2)}, 2));
    Offer(m_builder.Mine({c2, d}));
    Connect(m_builder.Mine());

    EXPECT_EQ(Events(), (std::vector<std::string>{"add a", "add b", "reorg f"}));
    for (const auto& [tx, held] : std::vector<std::pair<CTransactionRef, bool>>{{a, true}, {b, true}, {e, true}, {c, false}, {f, false}, {d, false}}) {
        EXPECT_EQ(InPool(tx), held) << m_names[AdmissionEventLog::Short(*tx)];
    }
    // e, admitted before its parents returned, now counts them as ancestors.
    std::lock_guard<RecursiveMutex> lock{m_pool->cs};
    EXPECT_EQ((*m_pool->GetIter(e->GetHash().ToUint256()))->GetCountWithAncestors(), 3);
}

TEST_F(ReorgPoolTest, CoinbaseSpendsThatFallBelowMaturityLeave)
{
    // At the tip 110 the next block is 111: coinbase 11 is exactly 100 deep, coinbase 10 101.
    const auto at99 = Named("at99", Pay({Coinbase(11)}));
    const auto child = Named("child", Pay({{at99->GetHash(), 0}}));
    const auto at100 = Named("at100", Pay({Coinbase(10)}));
    Admit(at99);
    Admit(child);
    Admit(at100);
    Events();

    BlockValidationState state;
    ASSERT_TRUE(m_node.m_cs->InvalidateBlock(state, m_node.Tip())) << state.ToString();
    ASSERT_EQ(m_node.Tip()->nHeight, 109);

    std::vector<std::string> events = Events();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"reorg at99", "reorg child"}));
    EXPECT_TRUE(InPool(at100));
    EXPECT_EQ(m_pool->size(), 1u);
}

TEST_F(ReorgPoolTest, StaleLockPointsAreRecomputedOnTheNewBranch)
{
    struct Row {
        const char* name;
        int empty_before_parent; // on the new branch, so the parent confirms this much later
        bool stays;
    };
    for (const Row& row : std::vector<Row>{{"same height", 0, true}, {"one later, lock just met", 1, true}, {"two later", 2, false}}) {
        SCOPED_TRACE(row.name);
        const uint256 fork = m_builder.TipHash();
        const int fork_height = m_builder.TipHeight();
        // The parent's output needs three confirmations before it may be spent.
        const auto parent = m_builder.Spend({Coinbase(1 + fork_height % 50)}, {{OutputKind::CSV, 1'000'000'000, 3}});
        Connect(m_builder.Mine({parent}));
        Connect(m_builder.Mine());
        Connect(m_builder.Mine());
        const auto child = m_builder.Spend({{parent->GetHash(), 0}}, {{OutputKind::P2WPKH, 999'990'000}});
        Admit(child);
        CBlockIndex* old_parent_block = m_node.Tip()->GetAncestor(fork_height + 1);
        {
            std::lock_guard<RecursiveMutex> lock{m_pool->cs};
            ASSERT_EQ((*m_pool->GetIter(child->GetHash().ToUint256()))->GetLockPoints().max_input_block, old_parent_block);
        }

        m_builder.BuildOn(fork);
        for (int i = 0; i < row.empty_before_parent; ++i) Offer(m_builder.Mine());
        Offer(m_builder.Mine({parent}));
        const uint256 new_parent_block = m_builder.TipHash();
        while (m_builder.TipHeight() < fork_height + 4) Offer(m_builder.Mine());
        ASSERT_EQ(m_node.Tip()->GetBlockHash(), m_builder.TipHash());

        ASSERT_EQ(InPool(child), row.stays);
        if (row.stays) {
            // cs_main is taken before the pool's lock, never inside it.
            CBlockIndex* const parent_index = m_node.Lookup(new_parent_block);
            std::lock_guard<RecursiveMutex> lock{m_pool->cs};
            EXPECT_EQ((*m_pool->GetIter(child->GetHash().ToUint256()))->GetLockPoints().max_input_block, parent_index);
            m_pool->removeRecursive(*child, MemPoolRemovalReason::REORG);
        }
    }
}

TEST_F(ReorgPoolTest, InvalidationDeeperThanTenBlocksReAddsOnlyTheTopTen)
{
    // Coinbase spends would fall immature as the tip goes down; these spend a fan-out.
    const auto fan = Named("fan", Pay({Coinbase(1)}, 12));
    Connect(m_builder.Mine({fan}));
    std::vector<CTransactionRef> txs;
    std::vector<CBlockIndex*> blocks;
    for (int i = 1; i <= 12; ++i) {
        std::vector<CTransactionRef> block_txs{Named("t" + std::to_string(i), Pay({{fan->GetHash(), uint32_t(i - 1)}}, 2))};
        txs.push_back(block_txs[0]);
        if (i == 12) block_txs.push_back(Named("t12b", Pay({{txs[0]->GetHash(), 1}})));
        Connect(m_builder.Mine(block_txs));
        blocks.push_back(m_node.Tip());
    }
    Events();

    BlockValidationState state;
    ASSERT_TRUE(m_node.m_cs->InvalidateBlock(state, blocks.front())) << state.ToString();
    ASSERT_EQ(m_node.Tip()->nHeight, 111);

    // The ten highest blocks come back; t12b then leaves with t1, whose block was the twelfth.
    std::vector<std::string> expected{"add t12", "add t12b"};
    for (int i = 11; i >= 3; --i) expected.push_back("add t" + std::to_string(i));
    expected.push_back("reorg t12b");
    EXPECT_EQ(Events(), expected);
    EXPECT_EQ(m_pool->size(), 10u);
    EXPECT_FALSE(InPool(txs[0]));
    EXPECT_FALSE(InPool(txs[1]));
}

TEST_F(ReorgPoolTest, OverfullHoldingAreaDropsTheHighestBlocksFirst)
{
    const uint256 fork = m_builder.TipHash();
    const auto low = Named("low", Pay({Coinbase(1)}));
    Connect(m_builder.Mine({low}));
    // Five blocks of a quarter of the holding area each overflow it.
    for (int i = 0; i < 5; ++i) {
        const auto big = m_builder.Spend({Coinbase(2 + i)}, {{OutputKind::OP_RETURN, 0, 0, std::vector<unsigned char>(HOLDING_AREA_BYTES / 4, 0x5a)}});
        Connect(m_builder.Mine({big}));
    }
    const auto high = Named("high", Pay({Coinbase(7)}));
    Connect(m_builder.Mine({high}));
    const auto low_child = Named("low_child", Pay({{low->GetHash(), 0}}));
    const auto high_child = Named("high_child", Pay({{high->GetHash(), 0}}));
    Admit(low_child);
    Admit(high_child);
    Events();

    m_builder.BuildOn(fork);
    for (int i = 0; i < 8; ++i) Offer(m_builder.Mine());
    ASSERT_EQ(m_node.Tip()->GetBlockHash(), m_builder.TipHash());

    // high was evicted while blocks were disconnected, and its child with it; the big
    // transactions are not standard and fail to return.
    EXPECT_EQ(Events(), (std::vector<std::string>{"reorg high_child", "add low"}));
    EXPECT_TRUE(InPool(low));
    EXPECT_TRUE(InPool(low_child));
    EXPECT_FALSE(InPool(high));
    EXPECT_EQ(m_pool->size(), 2u);
}

} // namespace
