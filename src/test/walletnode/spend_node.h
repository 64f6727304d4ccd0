#ifndef VORLENT_TEST_WALLETNODE_SPEND_NODE_H
#define VORLENT_TEST_WALLETNODE_SPEND_NODE_H

// A wallet that follows the node's chain and pool, for the send path: coins paid to it in
// blocks or in the pool, transactions it makes submitted to the real pool and mined.

#include <test/walletnode/wallet_node.h>

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/node/util/chain_builder.h>
#include <txmempool.h>
#include <util/time.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace walletnode_test {

class SpendNode
{
public:
    explicit SpendNode(const WalletOptions& options = {.name = "spend"}, bool with_pool = true) : m_node{WalletOptions{}, with_pool}
    {
        // Recent enough to leave initial block download.
        SetMockTime(m_node.m_builder.Block(m_node.m_builder.TipHash())->GetBlockTime() + 60);
        m_wallet = Attach(m_node.NewWallet(options));
    }
    ~SpendNode()
    {
        m_node.SyncEvents();
        for (auto& wallet : m_attached) wallet->m_chain_handler.reset();
        m_attached.clear();
        m_wallet.reset();
        SetMockTime(0);
    }
    SpendNode(const SpendNode&) = delete;
    SpendNode& operator=(const SpendNode&) = delete;

    /** The wallet receives the node's events and broadcasts from now on; a fallback rate of 10 kel/vB, since
     *  the fresh node has no estimates. */
    std::shared_ptr<wallet::CWallet> Attach(std::shared_ptr<wallet::CWallet> wallet)
    {
        wallet->m_fallback_fee_rate = CFeeRate{10000};
        wallet->m_broadcast_transactions = true;
        wallet->m_chain_handler = wallet->chain().handleNotifications(wallet);
        m_attached.push_back(wallet);
        return wallet;
    }

    wallet::CWallet& Wallet() { return *m_wallet; }

    CScript NewScript(OutputType type, wallet::CWallet* wallet = nullptr)
    {
        auto dest{(wallet ? *wallet : *m_wallet).GetNewDestination(type, "")};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    /** One transaction from a fresh coinbase paying each (script, value), the rest back to
     *  the builder; mined when `confirm`, else handed to the pool. */
    CTransactionRef Pay(const std::vector<std::pair<CScript, CAmount>>& outputs, bool confirm = true)
    {
        const std::vector<COutPoint> coinbase{m_node.m_builder.CoinbaseOutputs(m_next_coinbase++)};
        EXPECT_FALSE(coinbase.empty());
        CAmount in{0};
        for (const COutPoint& out : coinbase) in += m_node.m_builder.FindModelCoin(out)->coin.out.nValue;
        std::vector<test_chain::OutputSpec> specs;
        CAmount out_sum{0};
        for (const auto& [script, value] : outputs) {
            specs.push_back({test_chain::OutputKind::UNKNOWN, value, 0, {}, script});
            out_sum += value;
        }
        specs.push_back({test_chain::OutputKind::P2WPKH, in - out_sum - 10000});
        const CTransactionRef tx{m_node.m_builder.Spend(coinbase, specs)};
        if (confirm) {
            Mine({tx});
        } else {
            Broadcast(tx);
        }
        return tx;
    }

    /** Values to new addresses of the type, in one transaction. */
    CTransactionRef Fund(const std::vector<CAmount>& values, OutputType type = OutputType::BECH32, bool confirm = true)
    {
        std::vector<std::pair<CScript, CAmount>> outputs;
        for (const CAmount value : values) outputs.emplace_back(NewScript(type), value);
        return Pay(outputs, confirm);
    }

    /** Into the pool; true when it was accepted. */
    bool Broadcast(const CTransactionRef& tx, std::string* error = nullptr)
    {
        std::string err;
        const bool ok{m_node.Chain().broadcastTransaction(tx, /*max_tx_fee=*/0, /*relay=*/false, err)};
        m_node.SyncEvents();
        if (error) *error = err;
        return ok;
    }

    bool InPool(const uint256& txid) { return m_node.Pool().get(txid) != nullptr; }

    /** Committed by the wallet; true when the pool took it. */
    bool Commit(wallet::CWallet& wallet, const CTransactionRef& tx)
    {
        wallet.CommitTransaction(tx, {}, {});
        m_node.SyncEvents();
        return InPool(tx->GetHash().ToUint256());
    }

    /** Mines the transactions on the builder's tip and submits the block, the clock following
     *  the blocks so that none is too far ahead of it. */
    std::shared_ptr<const CBlock> Mine(const std::vector<CTransactionRef>& txs, const test_chain::BlockOptions& opts = {})
    {
        auto block = m_node.m_builder.Mine(txs, opts);
        SetMockTime(block->GetBlockTime() + 60);
        EXPECT_TRUE(m_node.Submit(block));
        m_node.SyncEvents();
        return block;
    }

    /** A block of the pool's transactions, in an order the block accepts. */
    void MinePool()
    {
        std::vector<CTransactionRef> txs;
        {
            std::lock_guard<RecursiveMutex> lock(m_node.Pool().cs);
            for (const auto& entry : m_node.Pool().infoAll()) txs.push_back(entry.tx);
        }
        // Parents before children: a transaction waits until every pool parent is placed.
        std::vector<CTransactionRef> ordered;
        std::set<uint256> placed;
        while (ordered.size() < txs.size()) {
            for (const auto& tx : txs) {
                if (placed.count(tx->GetHash().ToUint256())) continue;
                bool ready{true};
                for (const CTxIn& in : tx->vin) {
                    const uint256 parent{in.prevout.hash.ToUint256()};
                    if (!placed.count(parent) && std::any_of(txs.begin(), txs.end(), [&](const auto& t) { return t->GetHash().ToUint256() == parent; })) ready = false;
                }
                if (!ready) continue;
                ordered.push_back(tx);
                placed.insert(tx->GetHash().ToUint256());
            }
        }
        Mine(ordered);
    }

    WalletNode m_node;
    std::shared_ptr<wallet::CWallet> m_wallet;

private:
    std::vector<std::shared_ptr<wallet::CWallet>> m_attached;
    //! Coinbases from height 1 on are mature and unspent.
    int m_next_coinbase{1};
};

} // namespace walletnode_test

#endif // VORLENT_TEST_WALLETNODE_SPEND_NODE_H
