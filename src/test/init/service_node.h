#ifndef VORLENT_TEST_INIT_SERVICE_NODE_H
#define VORLENT_TEST_INIT_SERVICE_NODE_H

// A node for the node services and interfaces: the index tests' node (LevelDB coins and
// block files in a temporary directory, validation signals on a scheduler thread) with a
// pool, its own argument manager and a peer manager that records what it is asked to
// announce; and a chain whose first coinbases can be spent.

#include <common/args.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <test/index/index_fixture.h>
#include <test/net/null_peerman.h>
#include <txmempool.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace service_test {

/** Blocks after genesis: the coinbases of heights 1 to 11 can be spent by the next one. */
inline constexpr int MATURE_HEIGHT{111};

/** A chain of MATURE_HEIGHT empty blocks, built once. */
inline const test_chain::TestChainBuilder& MatureChain()
{
    static const std::unique_ptr<test_chain::TestChainBuilder> builder = [] {
        ECC_Context ecc;
        auto b = std::make_unique<test_chain::TestChainBuilder>(index_test::RegParams());
        b->MineEmpty(MATURE_HEIGHT);
        return b;
    }();
    return *builder;
}

/** A peer manager that only records the announcements it is asked for; the node's peers
 *  are not part of these tests. */
class RelayLog : public test_net::NullPeerManager
{
public:
    std::vector<std::pair<uint256, uint256>> Take()
    {
        std::lock_guard lock{m_mutex};
        return std::exchange(m_relayed, {});
    }
    void RelayTransaction(const uint256& txid, const uint256& wtxid) override
    {
        std::lock_guard lock{m_mutex};
        m_relayed.emplace_back(txid, wtxid);
    }

private:
    std::mutex m_mutex;
    std::vector<std::pair<uint256, uint256>> m_relayed;
};

/**
 * The index node with, when asked, a pool fed by its signals, and always its own argument
 * manager over the data directory and the recording peer manager. Its builder is a copy of
 * the mature chain's, so a test may spend and mine on it. Given a data directory that an
 * earlier node of this chain left, it starts on what that holds, as a restart does, and
 * submits only the blocks it lacks.
 */
class ServiceNode : public index_test::IndexNode
{
public:
    explicit ServiceNode(bool with_pool = true, bool submit_chain = true, const fs::path* datadir = nullptr)
        : IndexNode{{}, datadir}, m_builder{MatureChain()}
    {
        m_args.ForceSetArg("-datadir", fs::PathToString(DataDir()));
        m_args.SelectConfigNetwork("regtest");
        fs::create_directories(DataDir() / "regtest");
        m_context.args = &m_args;
        if (with_pool) {
            kernel::MemPoolOptions options;
            options.signals = m_context.validation_signals.get();
            bilingual_str error;
            m_context.mempool = std::make_unique<CTxMemPool>(options, error);
            std::lock_guard<RecursiveMutex> lock{cs_main};
            Cs().m_mempool = m_context.mempool.get();
        }
        auto relay = std::make_unique<RelayLog>();
        m_relay = relay.get();
        m_context.peerman = std::move(relay);
        if (datadir) Load();
        Start();
        if (submit_chain) {
            SubmitChain(m_builder, m_builder.TipHash());
            SyncEvents();
        }
    }
    ~ServiceNode()
    {
        SyncEvents();
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            Cs().m_mempool = nullptr;
        }
        m_context.mempool.reset();
        m_context.peerman.reset();
        m_context.args = nullptr;
    }

    CTxMemPool& Pool() { return *m_context.mempool; }
    /** A one-input P2WPKH spend of the coinbase at the height, paying the fee. */
    CTransactionRef Spend(int height, CAmount fee)
    {
        return m_builder.SpendTo(m_builder.CoinbaseOutputs(height), {test_chain::OutputKind::P2WPKH}, fee);
    }
    /** Mines the transactions on the builder's tip and submits the block. */
    std::shared_ptr<const CBlock> MineAndSubmit(const std::vector<CTransactionRef>& txs, const test_chain::BlockOptions& opts = {})
    {
        auto block = m_builder.Mine(txs, opts);
        EXPECT_TRUE(Submit(block));
        SyncEvents();
        return block;
    }

    ArgsManager m_args;
    RelayLog* m_relay{nullptr};
    test_chain::TestChainBuilder m_builder;
    ECC_Context m_ecc;
};

} // namespace service_test

#endif // VORLENT_TEST_INIT_SERVICE_NODE_H
