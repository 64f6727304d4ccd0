// A local transaction's way into the pool (the result codes, the error text, the pool, the
// unbroadcast set, the inv a real peer reads, the fee ceiling and the wait for the validation
// queue), and the lookups of transactions and coins.

#include <chain.h>
#include <index/txindex.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <policy/policy.h>
#include <primitives/coin.h>
#include <protocol.h>
#include <streams.h>
#include <test/init/service_node.h>
#include <test/net/peerman_test_util.h>
#include <test/util/log_capture.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <util/time.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using service_test::ServiceNode;

namespace broadcast_tests {

/** Records the pool additions the validation queue delivers. */
class AddedLog final : public CValidationInterface
{
public:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t) override
    {
        std::lock_guard lock{m_mutex};
        m_added.insert(tx.m_tx->GetHash().ToUint256());
    }
    bool Has(const uint256& txid)
    {
        std::lock_guard lock{m_mutex};
        return m_added.count(txid) > 0;
    }

private:
    std::mutex m_mutex;
    std::set<uint256> m_added;
};

/** The service node, its peer manager recording what it is asked to announce, with a
 *  transaction confirmed and then spent. */
class BroadcastNode : public ServiceNode
{
public:
    BroadcastNode()
    {
        // A transaction mined and then spent by the next block: all its outputs are spent.
        m_spent_in_chain = Spend(1, 1000);
        MineAndSubmit({m_spent_in_chain});
        MineAndSubmit({m_builder.SpendTo({COutPoint{m_spent_in_chain->GetHash(), 0}}, {test_chain::OutputKind::P2WPKH}, 1000)});
    }
    node::TransactionError Broadcast(const CTransactionRef& tx, std::string& error, CAmount max_fee = 0, bool relay = true,
                                     bool wait = false)
    {
        return node::BroadcastTransaction(m_context, tx, error, max_fee, relay, wait);
    }
    bool Pooled(const CTransactionRef& tx) { return Pool().get(tx->GetHash().ToUint256()) != nullptr; }

    CTransactionRef m_spent_in_chain;
};

CTransactionRef WithoutWitness(const CTransactionRef& tx)
{
    CMutableTransaction stripped{*tx};
    for (CTxIn& in : stripped.vin) in.scriptWitness.SetNull();
    return MakeTransactionRef(std::move(stripped));
}

using node::TransactionError;

/** 110 empty blocks, a block confirming a spend of the first coinbase and one spending its
 *  only output: that transaction is confirmed with every output spent. */
const test_chain::TestChainBuilder& PeerChain()
{
    static const test_chain::TestChainBuilder builder{[] {
        transport_test::SetupProcess();
        test_chain::TestChainBuilder b{peerman_test::SharedChain().Params()};
        b.MineEmpty(110);
        const CTransactionRef confirmed = b.SpendTo(b.CoinbaseOutputs(1), {test_chain::OutputKind::P2WPKH}, 1000);
        b.Mine({confirmed});
        b.Mine({b.SpendTo({COutPoint{confirmed->GetHash(), 0}}, {test_chain::OutputKind::P2WPKH}, 1000)});
        return b;
    }()};
    return builder;
}

/**
 * A node on the peer chain whose pool checks itself after every acceptance (so that its log
 * counts the acceptances), with one raw inbound peer relaying by wtxid, and the node's chain,
 * pool, signals and peer manager lent to a node context for the broadcast.
 */
class PeerBroadcastNode
{
public:
    PeerBroadcastNode()
    {
        peerman_test::NodeSetup setup;
        setup.shared_blocks = 0;
        setup.pool_check_ratio = 1;
        m_node = std::make_unique<peerman_test::TestPeerNode>("127.0.0.1", 521, PeerManager::Options{}, peerman_test::NODE_SERVICES,
                                                              NetPermissionFlags::None, setup);
        // Recent enough to leave initial block download, which holds announcements back.
        SetMockTime(m_builder.Block(m_builder.TipHash())->GetBlockTime() + 60);
        for (const auto& block : m_builder.ChainTo(m_builder.TipHash())) m_node->PlaceBlock(*block);
        {
            const std::lock_guard lock{cs_main};
            const CBlockIndex* tip = m_node->m_cs->m_chain.Tip();
            m_node->m_peerman->SetBestBlock(tip->nHeight, std::chrono::seconds{tip->GetBlockTime()});
        }
        m_peer = std::make_unique<peerman_test::WirePeer>("127.0.0.7", *m_node);
        CNode* in = peerman_test::RawHandshake(*m_node, *m_peer, {}, /*wtxid_relay=*/true);
        EXPECT_NE(in, nullptr);
        m_peer_id = in ? in->GetId() : -1;
        m_context.chainman = std::move(m_node->m_chainman);
        m_context.mempool = std::move(m_node->m_pool);
        m_context.peerman = std::move(m_node->m_peerman);
        m_context.validation_signals = std::move(m_node->m_signals);
        LogInstance().EnableCategory("mempool");
    }
    ~PeerBroadcastNode()
    {
        LogInstance().DisableCategory("mempool");
        m_node->m_chainman = std::move(m_context.chainman);
        m_node->m_pool = std::move(m_context.mempool);
        m_node->m_peerman = std::move(m_context.peerman);
        m_node->m_signals = std::move(m_context.validation_signals);
        m_peer.reset();
        m_node.reset();
        SetMockTime(0);
    }
    PeerBroadcastNode(const PeerBroadcastNode&) = delete;
    PeerBroadcastNode& operator=(const PeerBroadcastNode&) = delete;

    CTransactionRef Spend(int height, CAmount fee)
    {
        return m_builder.SpendTo(m_builder.CoinbaseOutputs(height), {test_chain::OutputKind::P2WPKH}, fee);
    }
    /** The transaction after the coinbase of the block at the height. */
    CTransactionRef Mined(int height) const { return m_builder.ChainTo(m_builder.TipHash()).at(height - 1)->vtx.at(1); }
    CTxMemPool& Pool() { return *m_context.mempool; }
    /** The pool's transactions by txid, each with its wtxid. */
    std::map<uint256, uint256> Pooled()
    {
        std::map<uint256, uint256> pooled;
        std::lock_guard lock{Pool().cs};
        for (const CTxMemPoolEntry& entry : Pool().entryAll()) {
            pooled.emplace(entry.GetTx().GetHash().ToUint256(), entry.GetTx().GetWitnessHash().ToUint256());
        }
        return pooled;
    }
    bool Connected() const { return m_peer_id >= 0; }
    /** What the peer manager holds for the peer's next announcement. */
    std::set<uint256> Queued() const { return m_context.peerman->TestPeerView(m_peer_id)->txs_to_announce; }
    /** Steps the node with the clock a second further each round until the peer read an inv;
     *  that inv's items, none when it never came. */
    std::vector<CInv> NextInv()
    {
        m_peer->Reader().Clear();
        const bool read = peerman_test::StepUntil(
            {m_node.get()},
            [&] {
                if (m_peer->Has("inv")) return true;
                SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{1});
                return false;
            },
            peerman_test::STEPS);
        if (!read) return {};
        DataStream stream{MakeByteSpan(m_peer->Reader().Find("inv")->payload)};
        std::vector<CInv> items;
        stream >> items;
        return items;
    }

    node::NodeContext m_context;
    test_chain::TestChainBuilder m_builder{PeerChain()};
    LogCapture m_log;

private:
    std::unique_ptr<peerman_test::TestPeerNode> m_node;
    std::unique_ptr<peerman_test::WirePeer> m_peer;
    NodeId m_peer_id{-1};
};

/** The state's text of a fee below the relay minimum of 1,000 kelmaris per 1,000 vbytes. */
std::string BelowRelayFee(const CTransaction& tx, CAmount fee)
{
    return strprintf("min relay fee not met, %d < %d", fee, GetVirtualTransactionSize(tx, /*sigop_cost=*/0, ::nBytesPerSigOp));
}

// A suite of its own: the peer node leaves the process with its signing context and the main
// network's parameters selected. No row gives MEMPOOL_ERROR: acceptance gives an error-mode
// state only on an internal failure that no chain or pool here can cause.
TEST(BroadcastToPeer, CodesTextsPoolUnbroadcastSetAndWhatThePeerReads)
{
    PeerBroadcastNode node;
    ASSERT_TRUE(node.Connected());
    const CTransactionRef fresh = node.Spend(2, 1000);
    const CTransactionRef quiet = node.Spend(3, 1000);
    const CTransactionRef free = node.Spend(4, 0);
    const CTransactionRef fee_5000 = node.Spend(5, 5000);
    const CTransactionRef costly = node.Spend(6, 1'000'000);
    const CTransactionRef free_checked = node.Spend(7, 0);
    const CTransactionRef confirmed_spent = node.Mined(111);
    const CTransactionRef confirmed_unspent = node.Mined(112);
    const CTransactionRef stripped = WithoutWitness(quiet);
    const auto txid = [](const CTransactionRef& tx) { return tx->GetHash().ToUint256(); };
    const auto wtxid = [](const CTransactionRef& tx) { return tx->GetWitnessHash().ToUint256(); };
    ASSERT_NE(wtxid(stripped), wtxid(quiet));

    struct Row {
        const char* name;
        CTransactionRef tx;
        CAmount max_fee;
        bool relay;
        TransactionError code;
        std::string text; // after the call; "keep" is what it held before
        std::vector<CTransactionRef> pool_adds;
        std::vector<uint256> unbroadcast_adds;
        //! The wtxid the peer reads in its next inv; null: nothing is queued for it.
        uint256 announced;
        //! Acceptance runs, each counted by the pool's check after it.
        size_t acceptances;
    };
    const Row rows[]{
        {"accepted, relayed", fresh, 0, true, TransactionError::OK, "keep", {fresh}, {txid(fresh)}, wtxid(fresh), 1},
        {"accepted, relay off", quiet, 0, false, TransactionError::OK, "keep", {quiet}, {}, {}, 1},
        // Neither submitted nor fee-tested (the ceiling of 1 would refuse it): announced by
        // the pooled witness, the one peers can fetch, and not tracked as unbroadcast.
        {"pooled txid, other witness", stripped, 1, true, TransactionError::OK, "keep", {}, {}, wtxid(quiet), 0},
        // The peer was told of it in the first row: the peer manager drops the repeat.
        {"pooled txid, same witness", fresh, 1, true, TransactionError::OK, "keep", {}, {}, {}, 0},
        {"an output unspent in the chain", confirmed_unspent, 0, true, TransactionError::ALREADY_IN_UTXO_SET, "keep", {}, {}, {}, 0},
        {"confirmed with all outputs spent", confirmed_spent, 0, true, TransactionError::MISSING_INPUTS,
         "bad-txns-inputs-missingorspent", {}, {}, {}, 1},
        {"refused: reason, debug message", free, 0, true, TransactionError::MEMPOOL_REJECTED, BelowRelayFee(*free, 0), {}, {}, {}, 1},
        {"refused by the test acceptance", free_checked, 1'000'000, true, TransactionError::MEMPOOL_REJECTED,
         BelowRelayFee(*free_checked, 0), {}, {}, {}, 1},
        {"fee one kelmari above the maximum", fee_5000, 4999, true, TransactionError::MAX_FEE_EXCEEDED, "keep", {}, {}, {}, 1},
        {"fee equal to the maximum", fee_5000, 5000, true, TransactionError::OK, "keep", {fee_5000}, {txid(fee_5000)}, wtxid(fee_5000), 2},
        {"maximum below 0: no fee test", costly, -1, true, TransactionError::OK, "keep", {costly}, {txid(costly)}, wtxid(costly), 1},
    };
    std::map<uint256, uint256> pool;
    std::set<uint256> unbroadcast;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const size_t checks_before = node.m_log.Matching("Checking mempool with").size();
        std::string error{"keep"};
        EXPECT_EQ(node::BroadcastTransaction(node.m_context, row.tx, error, row.max_fee, row.relay, /*wait_callback=*/false), row.code);
        EXPECT_EQ(node.m_log.Matching("Checking mempool with").size() - checks_before, row.acceptances);
        EXPECT_EQ(error, row.text);
        for (const CTransactionRef& tx : row.pool_adds) pool.emplace(txid(tx), wtxid(tx));
        EXPECT_EQ(node.Pooled(), pool);
        unbroadcast.insert(row.unbroadcast_adds.begin(), row.unbroadcast_adds.end());
        EXPECT_EQ(node.Pool().GetUnbroadcastTxs(), unbroadcast);
        if (row.announced.IsNull()) {
            EXPECT_TRUE(node.Queued().empty());
            continue;
        }
        EXPECT_EQ(node.Queued(), std::set<uint256>{row.announced});
        const std::vector<CInv> inv = node.NextInv();
        ASSERT_EQ(inv.size(), 1u);
        EXPECT_EQ(inv[0].type, uint32_t{MSG_WTX});
        EXPECT_EQ(inv[0].hash, row.announced);
    }
}

TEST(BroadcastTransaction, WaitReturnsAfterTheListenersHaveTheAddition)
{
    BroadcastNode node;
    auto log = std::make_shared<AddedLog>();
    node.m_context.validation_signals->RegisterSharedValidationInterface(log);
    const CTransactionRef tx = node.Spend(2, 1000);
    std::string error;
    EXPECT_EQ(node.Broadcast(tx, error, 0, /*relay=*/false, /*wait=*/true), TransactionError::OK);
    EXPECT_TRUE(log->Has(tx->GetHash().ToUint256()));
    node.m_context.validation_signals->UnregisterSharedValidationInterface(log);

    // Without validation signals a wait is not due, and the call still succeeds.
    auto signals = std::move(node.m_context.validation_signals);
    const CTransactionRef other = node.Spend(3, 1000);
    EXPECT_EQ(node.Broadcast(other, error, 0, /*relay=*/true, /*wait=*/true), TransactionError::OK);
    EXPECT_TRUE(node.Pooled(other));
    node.m_context.validation_signals = std::move(signals);
    EXPECT_EQ(node.m_relay->Take().size(), 1u);
}


TEST(GetTransaction, PoolIndexAndGivenBlock)
{
    BroadcastNode node;
    const CTransactionRef pooled = node.Spend(2, 1000);
    std::string error;
    ASSERT_EQ(node.Broadcast(pooled, error), TransactionError::OK);
    const uint256 sentinel = uint256::ONE;
    const node::BlockManager& blockman = node.Chainman().m_blockman;
    const CBlockIndex* tip = node.Tip();
    const CBlockIndex* mined_in = tip->pprev;
    const uint256 mined = node.m_spent_in_chain->GetHash().ToUint256();
    const uint256 pooled_id = pooled->GetHash().ToUint256();

    // The pool answers only when no block is given; the hash stays as it was.
    uint256 hash = sentinel;
    EXPECT_EQ(node::GetTransaction(nullptr, &node.Pool(), pooled_id, hash, blockman), pooled);
    EXPECT_EQ(hash, sentinel);
    EXPECT_EQ(node::GetTransaction(tip, &node.Pool(), pooled_id, hash, blockman), nullptr);
    EXPECT_EQ(hash, sentinel);
    // A mined one without an index: only in the given block, with that block's hash.
    EXPECT_EQ(node::GetTransaction(nullptr, &node.Pool(), mined, hash, blockman), nullptr);
    EXPECT_EQ(node::GetTransaction(tip, nullptr, mined, hash, blockman), nullptr);
    EXPECT_EQ(hash, sentinel);
    const CTransactionRef read = node::GetTransaction(mined_in, nullptr, mined, hash, blockman);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetWitnessHash(), node.m_spent_in_chain->GetWitnessHash());
    EXPECT_EQ(hash, mined_in->GetBlockHash());

    // With the index: found without a block; with a block, only in the block that holds it.
    g_txindex = std::make_unique<TxIndex>(node.MakeChain(), 1 << 20, /*f_memory=*/true);
    ASSERT_TRUE(g_txindex->Init());
    index_test::SyncToEnd(*g_txindex);
    hash = sentinel;
    const CTransactionRef found = node::GetTransaction(nullptr, nullptr, mined, hash, blockman);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetWitnessHash(), node.m_spent_in_chain->GetWitnessHash());
    EXPECT_EQ(hash, mined_in->GetBlockHash());
    hash = sentinel;
    EXPECT_EQ(node::GetTransaction(tip, nullptr, mined, hash, blockman), nullptr);
    EXPECT_EQ(hash, sentinel);
    EXPECT_NE(node::GetTransaction(mined_in, nullptr, mined, hash, blockman), nullptr);
    EXPECT_EQ(hash, mined_in->GetBlockHash());
    g_txindex->Interrupt();
    g_txindex->Stop();
    g_txindex.reset();

    // A block that cannot be read is not found, and the hash stays.
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        node.Cs().ForceFlushStateToDisk();
    }
    const fs::path file = node.DataDir() / "blocks" / strprintf("blk%05u.dat", mined_in->nFile);
    fs::resize_file(file, mined_in->nBlockDataPos + 10);
    hash = sentinel;
    EXPECT_EQ(node::GetTransaction(mined_in, nullptr, mined, hash, blockman), nullptr);
    EXPECT_EQ(hash, sentinel);
}

TEST(FindCoins, PoolOverChainAndClearedMisses)
{
    BroadcastNode node;
    const CTransactionRef pooled = node.Spend(2, 1000);
    std::string error;
    ASSERT_EQ(node.Broadcast(pooled, error), TransactionError::OK);
    const COutPoint chain_coin = pooled->vin[0].prevout;
    const COutPoint pool_output{pooled->GetHash(), 0};
    const COutPoint past_outputs{pooled->GetHash(), 1};
    const COutPoint unknown{Txid::FromUint256(uint256::ONE), 0};
    const COutPoint spent_in_chain{node.m_spent_in_chain->GetHash(), 0};

    std::map<COutPoint, Coin> none;
    node::FindCoins(node.m_context, none);
    EXPECT_TRUE(none.empty());

    const Coin stale{CTxOut{5, CScript() << OP_TRUE}, 7, true};
    std::map<COutPoint, Coin> coins{{chain_coin, stale}, {pool_output, stale}, {past_outputs, stale}, {unknown, stale}, {spent_in_chain, stale}};
    node::FindCoins(node.m_context, coins);
    ASSERT_EQ(coins.size(), 5u);
    // The pool's output, at the pool's height marker, not a coinbase.
    EXPECT_EQ(coins[pool_output].out, pooled->vout[0]);
    EXPECT_EQ(coins[pool_output].nHeight, uint32_t{std::numeric_limits<int32_t>::max()});
    EXPECT_FALSE(coins[pool_output].IsCoinBase());
    // The chain coin the pooled transaction spends is still the chain's.
    EXPECT_EQ(coins[chain_coin].nHeight, 2u);
    EXPECT_TRUE(coins[chain_coin].IsCoinBase());
    EXPECT_FALSE(coins[chain_coin].IsSpent());
    for (const COutPoint& miss : {past_outputs, unknown, spent_in_chain}) {
        SCOPED_TRACE(miss.ToString());
        EXPECT_EQ(coins[miss].out.nValue, -1);
        EXPECT_TRUE(coins[miss].out.scriptPubKey.empty());
        EXPECT_EQ(coins[miss].nHeight, 0u);
        EXPECT_FALSE(coins[miss].IsCoinBase());
    }
}

} // namespace broadcast_tests
