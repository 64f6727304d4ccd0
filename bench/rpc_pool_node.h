#ifndef VK_BENCH_RPC_POOL_NODE_H
#define VK_BENCH_RPC_POOL_NODE_H

#include "timing.h"

#include <test/init/rpc_test_node.h>
#include <util/time.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

/**
 * A node on a fresh regtest chain as it runs (answers not checked against their documentation),
 * out of initial download, with `coins` confirmed P2WPKH outputs of its own to spend. The clock
 * is mocked just after the tip while it lives.
 */
class RpcPoolNode
{
public:
    explicit RpcPoolNode(int coins)
    {
        rpc_test::RpcNodeOptions options{rpc_test::RpcNodeOptions::Genesis()};
        options.args = {{"-rpcdoccheck", "0"}};
        m_node = std::make_unique<rpc_test::RpcTestNode>(options);
        // A coinbase splits into 1,000 outputs; each one it spends has matured by the funding block.
        constexpr int SPLIT{1000};
        const int bases{(coins + SPLIT - 1) / SPLIT};
        m_node->Mine(100 + bases);
        test_chain::TestChainBuilder& builder{m_node->m_builder};
        std::vector<CTransactionRef> funding;
        for (int h = 1; h <= bases; ++h) {
            const int outputs{h < bases ? SPLIT : coins - SPLIT * (bases - 1)};
            funding.push_back(builder.SpendTo(builder.CoinbaseOutputs(h), std::vector<test_chain::OutputKind>(outputs, test_chain::OutputKind::P2WPKH), 100'000));
        }
        m_node->Mine(1, funding);
        for (const CTransactionRef& tx : funding) {
            for (uint32_t n = 0; n < tx->vout.size(); ++n) m_coins.emplace_back(tx->GetHash(), n);
        }
        if (m_node->Tip()->nHeight != 101 + bases) std::abort();
        SetMockTime(m_node->Tip()->GetBlockTime() + 60);
    }
    ~RpcPoolNode()
    {
        m_node.reset();
        SetMockTime(0);
    }

    rpc_test::RpcTestNode& Node() { return *m_node; }
    CTxMemPool& Pool() { return *m_node->m_context.mempool; }
    const std::vector<COutPoint>& Coins() const { return m_coins; }
    /** One P2WPKH output of the input's value less fee. */
    CTransactionRef Spend(const COutPoint& in, CAmount fee) { return m_node->m_builder.SpendTo({in}, {test_chain::OutputKind::P2WPKH}, fee); }
    void Accept(const CTransactionRef& tx)
    {
        if (!m_node->AcceptToPool(tx)) std::abort();
    }

private:
    std::unique_ptr<rpc_test::RpcTestNode> m_node;
    std::vector<COutPoint> m_coins;
};

/** Each iteration of the row times a, then b, on this thread; the median of the ratios a / b. */
template <typename A, typename B>
double IterationRatio(benchmark::State& state, const A& a, const B& b)
{
    std::vector<double> ratios;
    for (auto _ : state) {
        double start{ThreadSeconds()};
        a();
        const double ta{ThreadSeconds() - start};
        start = ThreadSeconds();
        b();
        ratios.push_back(ta / (ThreadSeconds() - start));
    }
    return MedianRatio(ratios);
}

#endif // VK_BENCH_RPC_POOL_NODE_H
