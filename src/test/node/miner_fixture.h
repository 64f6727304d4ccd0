#ifndef VORLENT_TEST_NODE_MINER_FIXTURE_H
#define VORLENT_TEST_NODE_MINER_FIXTURE_H

#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/miner.h>
#include <primitives/block.h>
#include <test/node/txmempool_fixture.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/node/util/connect_by_checks.h>
#include <test/util/tempdir.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

/**
 * A chainstate whose active chain is a run of bare block index entries: enough for the
 * assembler's header, version and coinbase work at any height, without blocks or coins
 * (templates are built with the validity test off).
 */
class MinerIndexChain
{
public:
    explicit MinerIndexChain(std::unique_ptr<const CChainParams> params, int tip_height, int64_t spacing = 600)
        : m_params{std::move(params)}
    {
        m_chainman = test_chain::MakeChainman(m_interrupt, *m_params, m_dir.path(), m_notifications);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs = &m_chainman->InitializeChainstate(m_pool.get());
        const CBlock& genesis = m_params->GenesisBlock();
        for (int h = 0; h <= tip_height; ++h) {
            auto index = std::make_unique<CBlockIndex>();
            index->nHeight = h;
            index->pprev = m_index.empty() ? nullptr : m_index.back().get();
            index->nTime = uint32_t(genesis.nTime + spacing * h);
            index->nBits = genesis.nBits;
            index->nVersion = genesis.nVersion;
            auto hash = std::make_unique<uint256>();
            std::copy_n(reinterpret_cast<const unsigned char*>(&h), sizeof(h), hash->begin());
            hash->begin()[31] = 0x5e;
            index->phashBlock = hash.get();
            m_hashes.push_back(std::move(hash));
            m_index.push_back(std::move(index));
        }
        m_cs->m_chain.SetTip(*m_index.back());
    }

    CBlockIndex& Tip() { return *m_index.back(); }
    Chainstate& Cs() { return *m_cs; }
    CTxMemPool& Pool() { return *m_pool; }
    const CChainParams& Params() const { return *m_params; }

    /** A template with the validity test off; the options otherwise as given. */
    std::unique_ptr<node::CBlockTemplate> Assemble(node::BlockAssembler::Options opts = {}, bool with_pool = true)
    {
        opts.test_validity = false;
        node::BlockAssembler assembler{*m_cs, with_pool ? m_pool.get() : nullptr, opts};
        return assembler.CreateNewBlock(CScript() << OP_TRUE);
    }

private:
    test_util::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<const CChainParams> m_params;
    std::unique_ptr<CTxMemPool> m_pool{MakeTestPool()};
    std::unique_ptr<ChainstateManager> m_chainman;
    std::vector<std::unique_ptr<uint256>> m_hashes;
    std::vector<std::unique_ptr<CBlockIndex>> m_index;
    Chainstate* m_cs{nullptr};
};

/**
 * A regtest chainstate moved along builder blocks by the checks of connecting, with coins
 * in memory and a pool filled through its direct add, so that templates face the full
 * validity test. The pool's fees are the transactions' real fees.
 */
class MinerCoinChain
{
public:
    explicit MinerCoinChain(int blocks = 110)
    {
        m_chainman = test_chain::MakeChainman(m_interrupt, *m_params, m_dir.path(), m_notifications);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs = &m_chainman->InitializeChainstate(m_pool.get());
        test_chain::StartOnGenesis(*m_chainman, *m_cs, 1 << 22);
        for (int i = 0; i < blocks; ++i) Advance(*m_builder.Mine());
    }

    /** Connects a block of the builder on the tip. */
    void Advance(const CBlock& block) { ASSERT_EQ(test_chain::ConnectByChecks(*m_chainman, *m_cs, block), ""); }

    /** A signed P2WPKH spend of the inputs into `outputs` equal outputs, paying `fee`,
     *  added to the pool with that fee and one sigop per input. */
    CTransactionRef AddSpend(const std::vector<COutPoint>& inputs, CAmount fee, int outputs = 1, const test_chain::TxOptions& opts = {})
    {
        const std::vector<test_chain::OutputKind> kinds(size_t(outputs), test_chain::OutputKind::P2WPKH);
        CTransactionRef tx = m_builder.SpendTo(inputs, kinds, fee, opts);
        PoolAdd(*m_pool, PoolEntry(tx, fee, /*time=*/0, /*sequence=*/1, /*height=*/uint32_t(m_builder.TipHeight()),
                                   /*sigops=*/int64_t(inputs.size())));
        return tx;
    }

    /** The same spend offered to the pool's acceptance at the node time; null when refused. */
    CTransactionRef AcceptSpend(const std::vector<COutPoint>& inputs, CAmount fee, int outputs = 1, const test_chain::TxOptions& opts = {})
    {
        const std::vector<test_chain::OutputKind> kinds(size_t(outputs), test_chain::OutputKind::P2WPKH);
        CTransactionRef tx = m_builder.SpendTo(inputs, kinds, fee, opts);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const auto res = AcceptToMemoryPool(*m_cs, tx, GetTime(), /*bypass_limits=*/false, /*test_accept=*/false);
        return res.m_result_type == MempoolAcceptResult::ResultType::VALID ? tx : nullptr;
    }

    /** A mature coinbase output of the chain, a different one per call. */
    COutPoint MatureCoin()
    {
        return m_builder.CoinbaseOutputs(++m_next_coinbase).at(0);
    }

    std::unique_ptr<node::CBlockTemplate> Assemble(node::BlockAssembler::Options opts = {})
    {
        node::BlockAssembler assembler{*m_cs, m_pool.get(), opts};
        return assembler.CreateNewBlock(test_chain::ScriptFor(test_chain::OutputKind::P2WPKH));
    }

    /** The template's validity on the tip, its merkle root filled in first. */
    BlockValidationState Validity(CBlock block)
    {
        block.hashMerkleRoot = BlockMerkleRoot(block);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        BlockValidationState state;
        TestBlockValidity(state, *m_params, *m_cs, block, m_cs->m_chain.Tip(), /*check_pow=*/false);
        return state;
    }

    ECC_Context m_ecc;
    test_util::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    std::unique_ptr<CTxMemPool> m_pool{MakeTestPool()};
    std::unique_ptr<ChainstateManager> m_chainman;
    test_chain::TestChainBuilder m_builder{*m_params};
    Chainstate* m_cs{nullptr};
    int m_next_coinbase{0};
};

#endif // VORLENT_TEST_NODE_MINER_FIXTURE_H
