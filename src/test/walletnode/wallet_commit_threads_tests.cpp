// Committing own spends while the scheduler thread delivers blocks to the wallet and other
// threads read its balance and wait for it to catch up with the chain.

#include <test/walletnode/attached_wallet.h>

#include <wallet/receive.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace wallet;
using walletnode_test::Attacher;
using walletnode_test::NewScript;
using walletnode_test::PayAndMine;

// Funds a wallet with one block, then runs three threads against it while the main thread submits
// blocks: one signs and commits spends, one reads the balance, and one waits for the wallet to
// catch up. The latter two loop until the done flag is set, after the committer has joined and
// pending events are drained. Final heights, pool membership and balance are checked once all
// threads have ended.
TEST(WalletTrackThreads, CommitsWhileBlocksArriveAndBalancesAreRead)
{
    constexpr int SPENDS{20};
    walletnode_test::WalletNode node;
    Attacher attacher{node, &node.Chain()};
    auto wallet = attacher.Create("threads");
    ASSERT_TRUE(wallet) << attacher.m_error.original;
    std::vector<std::pair<CScript, CAmount>> outputs;
    // Twice as many one-coin outputs as spends, so 20 of the 40 stay untouched and give the final
    // balance.
    for (int i = 0; i < 2 * SPENDS; ++i) outputs.emplace_back(NewScript(*wallet), COIN);
    const CTransactionRef funding{PayAndMine(node, 1, outputs)};
    ASSERT_EQ(GetBalance(*wallet).m_mine_trusted, 2 * SPENDS * COIN);

    const CScript foreign{GetScriptForDestination(WitnessV0KeyHash(test_chain::KeyFromText("foreign").GetPubKey()))};
    std::atomic<bool> done{false};
    std::atomic<int> balance_reads{0};
    std::vector<CTransactionRef> spends;
    std::thread balances([&] {
        while (!done) {
            // Own spends without change only ever lower it.
            EXPECT_LE(GetBalance(*wallet).m_mine_trusted, 2 * SPENDS * COIN);
            ++balance_reads;
        }
    });
    std::thread syncing([&] {
        while (!done) wallet->BlockUntilSyncedToCurrentChain();
    });
    std::thread committer([&] {
        for (uint32_t n = 0; n < SPENDS; ++n) {
            CMutableTransaction mtx;
            // Each pass takes a different funding output, so no two spends conflict.
            mtx.vin.emplace_back(COutPoint{funding->GetHash(), n});
            mtx.vout.emplace_back(COIN - 10'000, foreign);
            {
                std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
                EXPECT_TRUE(wallet->SignTransaction(mtx));
            }
            // Only the committer touches this vector until it is joined, so it needs no lock.
            spends.push_back(MakeTransactionRef(mtx));
            wallet->CommitTransaction(spends.back(), {}, {});
        }
    });
    // The blocks' events reach the wallet on the scheduler thread meanwhile.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(node.Submit(node.m_builder.Mine()));
    }
    committer.join();
    // Blocks are processed by the wallet asynchronously; the height check below relies on this
    // wait.
    node.SyncEvents();
    done = true;
    balances.join();
    syncing.join();

    EXPECT_GT(balance_reads, 0);
    {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        // The funding block plus the ten mined above.
        EXPECT_EQ(wallet->m_last_block_processed_height, service_test::MATURE_HEIGHT + 11);
        for (const CTransactionRef& spend : spends) {
            EXPECT_TRUE(wallet->mapWallet.at(spend->GetHash().ToUint256()).InMempool());
            EXPECT_TRUE(node.Pool().exists(GenTxid::Txid(spend->GetHash().ToUint256())));
        }
    }
    // 40 coins less 20 spent whole; the 10,000 fee comes out of each spent coin.
    EXPECT_EQ(GetBalance(*wallet).m_mine_trusted, SPENDS * COIN);
    Attacher::Release(wallet, node);
}
