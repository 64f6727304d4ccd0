#ifndef VORLENT_TEST_NODE_MEMPOOL_ACCEPT_FIXTURE_H
#define VORLENT_TEST_NODE_MEMPOOL_ACCEPT_FIXTURE_H

#include <chain.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/in_process_node.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

/** Records pool events in arrival order: "add:<sequence>:<txid prefix>" and
 *  "<reason>:<sequence>:<txid prefix>". */
class AdmissionEventLog : public CValidationInterface
{
public:
    std::vector<std::string> Take()
    {
        std::lock_guard lock{m_mutex};
        return std::exchange(m_events, {});
    }
    std::vector<NewMempoolTransactionInfo> TakeAdded()
    {
        std::lock_guard lock{m_mutex};
        return std::exchange(m_added, {});
    }
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t sequence) override
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back("add:" + std::to_string(sequence) + ":" + Short(*info.m_tx));
        m_added.push_back(info);
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t sequence) override
    {
        std::lock_guard lock{m_mutex};
        m_events.push_back(RemovalReasonToString(reason) + ":" + std::to_string(sequence) + ":" + Short(*tx));
    }
    static std::string Short(const CTransaction& tx) { return tx.GetHash().ToString().substr(0, 8); }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
    std::vector<NewMempoolTransactionInfo> m_added;
};

/**
 * A regtest chain of matured P2WPKH coinbases with a fan-out of small confirmed coins, a
 * chainstate over it and a pool whose events a real scheduler thread delivers. The coins
 * cache is flushed empty after the chain is in place, so a test sees which coins an
 * admission pulled in.
 */
class MempoolAcceptFixture : public testing::Test, public test_chain::InProcessNode
{
public:
    static constexpr int FANOUT_OUTPUTS{80};
    static constexpr CAmount FANOUT_VALUE{100'000};

    /** Builds the chain with chainman_params (the builder's by default), then a pool. */
    void StartChain(const CChainParams* chainman_params = nullptr, int fanouts = 1)
    {
        // Validation's own events stay off the signals: the log hears the pool's alone.
        Open(m_notifications, {.params = chainman_params ? chainman_params : m_params.get(),
                               .chain_events = false,
                               .block_tree_db = false,
                               .coins_in_memory = true,
                               .coins_db_cache = 1 << 20,
                               .coins_cache = 1 << 23,
                               .cache_budget = false});
        m_signals->RegisterValidationInterface(&m_log);
        PlaceBlock(m_builder.Genesis());
        for (int i = 0; i < 101 + fanouts; ++i) PlaceBlock(*m_builder.Mine());
        for (int f = 0; f < fanouts; ++f) {
            const std::vector<OutputKind> kinds(FANOUT_OUTPUTS, OutputKind::P2WPKH);
            std::vector<test_chain::OutputSpec> outs(FANOUT_OUTPUTS, {OutputKind::P2WPKH, FANOUT_VALUE});
            const COutPoint cb = m_builder.CoinbaseOutputs(1 + f).at(0);
            m_fanout_txs.push_back(m_builder.Spend({cb}, outs));
            PlaceBlock(*m_builder.Mine({m_fanout_txs.back()}));
        }
        for (const auto& tx : m_fanout_txs) {
            for (uint32_t n = 0; n < tx->vout.size(); ++n) m_coins.emplace_back(tx->GetHash(), n);
        }
        std::lock_guard<RecursiveMutex> lock{cs_main};
        EXPECT_TRUE(m_cs->CoinsTip().Flush());
        // The node clock just after the tip, so the chain counts as current.
        SetMockTime(m_cs->m_chain.Tip()->GetBlockTime() + 60);
    }

    /** A fresh pool (check ratio 1 unless the options say otherwise) for the chainstate. */
    CTxMemPool& NewPool(kernel::MemPoolOptions opts = {})
    {
        opts.signals = m_signals.get();
        if (opts.check_ratio == 0) opts.check_ratio = 1;
        bilingual_str error;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            m_cs->m_mempool = nullptr;
        }
        m_pool.reset();
        m_pool = std::make_unique<CTxMemPool>(opts, error);
        EXPECT_TRUE(error.empty()) << error.original;
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs->m_mempool = m_pool.get();
        return *m_pool;
    }

    void TearDown() override
    {
        Close();
        SetMockTime(0);
    }

    MempoolAcceptResult Submit(const CTransactionRef& tx, bool test_accept = false)
    {
        return m_chainman->ProcessTransaction(tx, test_accept);
    }
    std::vector<std::string> Events()
    {
        m_signals->SyncWithValidationInterfaceQueue();
        return m_log.Take();
    }
    CAmount ValueOf(const COutPoint& out) const { return m_builder.FindModelCoin(out)->coin.out.nValue; }
    /** A P2WPKH spend of the inputs into `outputs` equal outputs, paying `fee`. */
    CTransactionRef Pay(const std::vector<COutPoint>& ins, CAmount fee, int outputs = 1, const test_chain::TxOptions& opts = {})
    {
        CAmount total{0};
        for (const auto& in : ins) total += ValueOf(in);
        std::vector<test_chain::OutputSpec> outs;
        const CAmount each = (total - fee) / outputs;
        for (int i = 0; i < outputs; ++i) outs.push_back({OutputKind::P2WPKH, i == 0 ? total - fee - each * (outputs - 1) : each});
        return m_builder.Spend(ins, outs, opts);
    }
    bool Cached(const COutPoint& out)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_cs->CoinsTip().HaveCoinInCache(out);
    }

    using OutputKind = test_chain::OutputKind;

    ECC_Context m_ecc;
    kernel::Notifications m_notifications;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    test_chain::TestChainBuilder m_builder{*m_params};
    AdmissionEventLog m_log;
    std::vector<CTransactionRef> m_fanout_txs;
    //! The confirmed fan-out coins, FANOUT_VALUE each.
    std::vector<COutPoint> m_coins;
};

#endif // VORLENT_TEST_NODE_MEMPOOL_ACCEPT_FIXTURE_H
