// A local transaction's way into the pool (the result codes, the error text, the pool, the
// unbroadcast set, the identifiers handed to the peer manager, the fee ceiling and the wait
// for the validation queue), and the lookups of transactions and coins.

#include <chain.h>
#include <index/txindex.h>
#include <node/blockstorage.h>
#include <node/transaction.h>
#include <primitives/coin.h>
#include <test/init/service_node.h>
#include <tinyformat.h>
#include <util/fs.h>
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

namespace {

/** Records the pool additions the validation queue delivers. */
class AddedLog : public CValidationInterface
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

/** The service node with the broadcast's view of it. */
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
    std::set<uint256> Unbroadcast() { return Pool().GetUnbroadcastTxs(); }

    CTransactionRef m_spent_in_chain;
};

CTransactionRef WithoutWitness(const CTransactionRef& tx)
{
    CMutableTransaction stripped{*tx};
    for (CTxIn& in : stripped.vin) in.scriptWitness.SetNull();
    return MakeTransactionRef(std::move(stripped));
}

using node::TransactionError;

TEST(BroadcastTransaction, CodesTextsPoolAndUnbroadcastSet)
{
    BroadcastNode node;
    const CTransactionRef fresh = node.Spend(2, 1000);
    const CTransactionRef quiet = node.Spend(3, 1000);
    const CTransactionRef free = node.Spend(4, 0);
    const CTransactionRef coinbase = node.m_builder.Block(node.m_builder.TipHash())->vtx[0];
    const auto txid = [](const CTransactionRef& tx) { return tx->GetHash().ToUint256(); };
    const auto wtxid = [](const CTransactionRef& tx) { return tx->GetWitnessHash().ToUint256(); };

    struct Row {
        const char* name;
        CTransactionRef tx;
        bool relay;
        TransactionError code;
        std::string text; // after the call; "keep" is what it held before
        bool pooled;
        bool unbroadcast;
        bool announced;
    };
    const Row rows[]{
        {"accepted, relayed", fresh, true, TransactionError::OK, "keep", true, true, true},
        {"accepted, relay off", quiet, false, TransactionError::OK, "keep", true, false, false},
        {"an output unspent in the chain", coinbase, true, TransactionError::ALREADY_IN_UTXO_SET, "keep", false, false, false},
        {"confirmed with all outputs spent", node.m_spent_in_chain, true, TransactionError::MISSING_INPUTS,
         "bad-txns-inputs-missingorspent", false, false, false},
        {"refused with a debug message", free, true, TransactionError::MEMPOOL_REJECTED, "min relay fee not met, 0 < ", false, false,
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error{"keep"};
        EXPECT_EQ(node.Broadcast(row.tx, error, 0, row.relay), row.code);
        EXPECT_EQ(error.substr(0, row.text.size()), row.text);
        EXPECT_EQ(node.Pooled(row.tx), row.pooled);
        EXPECT_EQ(node.Unbroadcast().count(txid(row.tx)), row.unbroadcast ? 1u : 0u);
        using Relayed = std::vector<std::pair<uint256, uint256>>;
        EXPECT_EQ(node.m_relay->Take(), (row.announced ? Relayed{{txid(row.tx), wtxid(row.tx)}} : Relayed{}));
    }
    EXPECT_EQ(node.Pool().size(), 2u);

    // The pooled txid with another witness is not submitted: success, and it is not tracked
    // as unbroadcast again (the quiet one never was).
    std::string error{"keep"};
    const CTransactionRef stripped = WithoutWitness(quiet);
    ASSERT_NE(wtxid(stripped), wtxid(quiet));
    EXPECT_EQ(node.Broadcast(stripped, error, 1, /*relay=*/true), TransactionError::OK);
    EXPECT_EQ(error, "keep");
    // Announced by the witness the pool holds, which is the one peers can fetch.
    EXPECT_EQ(node.m_relay->Take(), (std::vector<std::pair<uint256, uint256>>{{txid(quiet), wtxid(quiet)}}));
    EXPECT_EQ(node.Unbroadcast().count(quiet->GetHash().ToUint256()), 0u);
    EXPECT_EQ(node.Pool().get(quiet->GetHash().ToUint256())->GetWitnessHash(), quiet->GetWitnessHash());
    EXPECT_EQ(node.Pool().size(), 2u);
}

TEST(BroadcastTransaction, FeeCeilingIsInclusiveAndZeroSwitchesItOff)
{
    BroadcastNode node;
    const CTransactionRef tx = node.Spend(2, 5000);
    std::string error{"keep"};
    EXPECT_EQ(node.Broadcast(tx, error, 4999), TransactionError::MAX_FEE_EXCEEDED);
    EXPECT_EQ(error, "keep");
    EXPECT_EQ(node.Pool().size(), 0u);
    EXPECT_TRUE(node.Unbroadcast().empty());
    EXPECT_EQ(node.Broadcast(tx, error, 5000), TransactionError::OK);
    EXPECT_TRUE(node.Pooled(tx));

    // A ceiling at or below 0 lets any fee through.
    const CTransactionRef costly = node.Spend(3, 1'000'000);
    EXPECT_EQ(node.Broadcast(costly, error, 0), TransactionError::OK);
    const CTransactionRef costlier = node.Spend(4, 2'000'000);
    EXPECT_EQ(node.Broadcast(costlier, error, -1), TransactionError::OK);
    EXPECT_EQ(node.Pool().size(), 3u);
    EXPECT_EQ(error, "keep");

    // A refusal of the test acceptance gives the acceptance's code and text.
    EXPECT_EQ(node.Broadcast(node.Spend(5, 0), error, 1'000'000), TransactionError::MEMPOOL_REJECTED);
    EXPECT_EQ(error.rfind("min relay fee not met, 0 < ", 0), 0u) << error;
    EXPECT_EQ(node.Pool().size(), 3u);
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

} // namespace
