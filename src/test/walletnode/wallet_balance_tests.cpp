#include <test/walletnode/track_node.h>

#include <wallet/receive.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::TrackNode;

namespace {
CTxDestination Dest(const CScript& script)
{
    CTxDestination dest;
    EXPECT_TRUE(ExtractDestination(script, dest));
    return dest;
}

/** The balances the chain and the pool say: the builder's confirmed coins and the pooled
 *  own spends' outputs that pay the scripts, less what those spends spend. */
struct Expected {
    CAmount trusted{0};
    std::map<CTxDestination, CAmount> by_address;
};
Expected FromModel(const TrackNode& node, const std::set<CScript>& own, const std::vector<CTransactionRef>& own_spends, const std::set<CScript>& spent_scripts)
{
    std::set<COutPoint> spent;
    for (const auto& tx : own_spends) {
        for (const CTxIn& in : tx->vin) spent.insert(in.prevout);
    }
    Expected e;
    const auto count = [&](const COutPoint& out, const CTxOut& txout) {
        if (!own.count(txout.scriptPubKey)) return;
        const bool unspent{!spent.count(out)};
        e.trusted += unspent ? txout.nValue : 0;
        e.by_address[Dest(txout.scriptPubKey)] += unspent ? txout.nValue : 0;
    };
    for (const auto& [out, coin] : node.m_builder.Model()) count(out, coin.coin.out);
    for (const auto& tx : own_spends) {
        for (uint32_t i = 0; i < tx->vout.size(); ++i) count({tx->GetHash(), i}, tx->vout[i]);
    }
    // Addresses spent out entirely stay with 0.
    for (const CScript& script : spent_scripts) e.by_address.try_emplace(Dest(script), 0);
    return e;
}
} // namespace

TEST(WalletBalances, AgainstTheChainsOwnCoins)
{
    TrackNode node;
    CWallet& w = node.W();
    const CScript foreign{test_chain::ScriptFor(test_chain::OutputKind::P2PKH)};
    const CScript a{node.Receive()};
    const CScript c{node.Change()};
    const CScript b{node.Receive()};
    const CScript kept{node.Receive()};
    std::set<CScript> own{a, b, c, kept};

    const auto pay = node.Pay({{a, 10 * COIN}, {c, 5 * COIN}, {kept, 2 * COIN}});
    node.Mine({pay});
    // A record outside the pool and the chain counts nowhere; a payment from others in the
    // pool is pending.
    ASSERT_TRUE(w.AddToWallet(node.Pay({{kept, 7 * COIN}}), TxStateInactive{}));
    const auto from_others = node.Pay({{b, 3 * COIN}});
    ASSERT_TRUE(node.Broadcast(from_others));

    // Own spends in the pool: a from a to its change, then c with that change to a third.
    const CScript c2{node.Change()};
    const CScript c3{node.Change()};
    own.insert(c2);
    own.insert(c3);
    const auto spend = node.SignedSpend(w, {{pay->GetHash(), 0}}, {{foreign, 4 * COIN}, {c2, 6 * COIN - 2000}});
    ASSERT_TRUE(node.Broadcast(spend)) << "the wallet's signature";
    const auto spend2 = node.SignedSpend(w, {{pay->GetHash(), 1}, {spend->GetHash(), 1}}, {{foreign, COIN}, {c3, 10 * COIN - 4000}});
    ASSERT_TRUE(node.Broadcast(spend2));
    EXPECT_EQ(node.State(spend2), "InMempool");

    const Expected expected{FromModel(node, own, {spend, spend2}, {a, c, c2})};
    const Balance balance{GetBalance(w)};
    EXPECT_EQ(balance.m_mine_trusted, expected.trusted);
    EXPECT_EQ(balance.m_mine_trusted, 2 * COIN + 10 * COIN - 4000);
    EXPECT_EQ(balance.m_mine_untrusted_pending, 3 * COIN);
    EXPECT_EQ(balance.m_mine_immature, 0);
    // At depth 1 only the confirmed coins that are still unspent count.
    EXPECT_EQ(GetBalance(w, 1).m_mine_trusted, 2 * COIN);

    // Per address: the pending payment from others is left out, the own change is in, spent
    // addresses stay with 0.
    const std::map<CTxDestination, CAmount> by_address{GetAddressBalances(w)};
    EXPECT_EQ(by_address, expected.by_address);
    EXPECT_EQ(by_address.count(Dest(b)), 0u);

    // Spent together: a with its change, c with it and the next change; b and kept alone.
    std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
    const std::set<std::set<CTxDestination>> groups{GetAddressGroupings(w)};
    const std::set<std::set<CTxDestination>> expected_groups{{Dest(a), Dest(c), Dest(c2), Dest(c3)}, {Dest(b)}, {Dest(kept)}};
    EXPECT_EQ(groups, expected_groups);

    // Without zero-confirmation change the own spends are pending, not trusted.
    w.m_spend_zeroconf_change = false;
    w.MarkDirty();
    const Balance strict{GetBalance(w)};
    EXPECT_EQ(strict.m_mine_trusted, 2 * COIN);
    EXPECT_EQ(strict.m_mine_untrusted_pending, 3 * COIN + 10 * COIN - 4000);
    w.m_spend_zeroconf_change = true;
}

TEST(WalletBalances, AvoidReuseAndTheCreditCache)
{
    TrackNode node;
    auto reuse = node.MakeWallet("reuse", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_AVOID_REUSE);
    const CScript r{node.Receive(*reuse)};
    const CScript change{GetScriptForDestination(*reuse->GetNewChangeDestination(OutputType::BECH32))};
    const auto first = node.Pay({{r, 2 * COIN}});
    const auto second = node.Pay({{r, 3 * COIN}});
    node.Mine({first, second});
    const CWalletTx* second_wtx = node.Record(second, reuse.get());
    ASSERT_TRUE(second_wtx);
    {
        std::lock_guard<RecursiveMutex> lock(reuse->m_wallet_mutex);
        EXPECT_EQ(CachedTxGetAvailableCredit(*reuse, *second_wtx, ISMINE_SPENDABLE), 3 * COIN);
    }

    // Spending from r marks it used: its other coin leaves the avoid-reuse credit.
    const auto spend = node.SignedSpend(*reuse, {{first->GetHash(), 0}}, {{change, 2 * COIN - 1000}});
    ASSERT_TRUE(node.Broadcast(spend));
    {
        std::lock_guard<RecursiveMutex> lock(reuse->m_wallet_mutex);
        EXPECT_TRUE(reuse->IsSpentKey(r));
        EXPECT_EQ(CachedTxGetAvailableCredit(*reuse, *second_wtx, ISMINE_SPENDABLE), 0);
        EXPECT_EQ(CachedTxGetAvailableCredit(*reuse, *second_wtx, ISMINE_SPENDABLE | ISMINE_USED), 3 * COIN);
        EXPECT_EQ(CachedTxGetAvailableCredit(*reuse, *second_wtx, ISMINE_ALL), 0);
        // One slot per single-kind filter, the used bit apart; the mixed filter never cached.
        const CachedAmount& slot = second_wtx->m_cached_amounts[CWalletTx::AMOUNT_AVAILABLE_CREDIT];
        EXPECT_TRUE(slot.m_cached_filters[ISMINE_SPENDABLE]);
        EXPECT_TRUE(slot.m_cached_filters[ISMINE_SPENDABLE | ISMINE_USED]);
        EXPECT_EQ(slot.m_values[ISMINE_SPENDABLE], 0);
        EXPECT_EQ(slot.m_values[ISMINE_SPENDABLE | ISMINE_USED], 3 * COIN);
        EXPECT_FALSE(slot.m_cached_filters[ISMINE_ALL]);
        EXPECT_FALSE(slot.m_cached_filters[ISMINE_ALL | ISMINE_USED]);
    }
    EXPECT_EQ(GetBalance(*reuse, 0, /*avoid_reuse=*/true).m_mine_trusted, 2 * COIN - 1000);
    EXPECT_EQ(GetBalance(*reuse, 0, /*avoid_reuse=*/false).m_mine_trusted, 5 * COIN - 1000);
    {
        // No destination, no mark.
        std::lock_guard<RecursiveMutex> lock(reuse->m_wallet_mutex);
        WalletBatch batch(reuse->GetDatabase());
        const int marks{node.Faults("reuse").Writes("destdata")};
        EXPECT_FALSE(reuse->SetAddressPreviouslySpent(batch, CNoDestination(), true));
        EXPECT_EQ(node.Faults("reuse").Writes("destdata"), marks);
    }
    // The mark is stored.
    EXPECT_EQ(TrimString(wallet_test::SqlOnCopy(node.File("reuse"), "select count(*) from main where hex(key) like '086465737464617461%';")), "1");
}

TEST(WalletBalances, WatchOnlyInputIsNotTrusted)
{
    TrackNode node;
    auto watcher = node.MakeWallet("watcher", WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    const CScript watched{test_chain::ScriptFor(test_chain::OutputKind::P2PKH)};
    {
        std::lock_guard<RecursiveMutex> lock(watcher->m_wallet_mutex);
        ASSERT_TRUE(watcher->GetLegacyScriptPubKeyMan()->LoadWatchOnly(watched));
    }
    const COutPoint coin{node.FreshCoin()};
    const auto pay = node.Keep(node.m_builder.Spend({coin}, {{test_chain::OutputKind::P2PKH, 2 * COIN}, {test_chain::OutputKind::P2WPKH, node.Value(coin) - 2 * COIN - 1000}}));
    node.Mine({pay});
    const auto onward = node.Keep(node.m_builder.Spend({{pay->GetHash(), 0}}, {{test_chain::OutputKind::P2PKH, 2 * COIN - 1000}}));
    ASSERT_TRUE(node.Broadcast(onward));
    const CWalletTx* wtx = node.Record(onward, watcher.get());
    ASSERT_TRUE(wtx);
    ASSERT_TRUE(watcher->m_spend_zeroconf_change);
    EXPECT_FALSE(CachedTxIsTrusted(*watcher, *wtx));
    const Balance balance{GetBalance(*watcher)};
    EXPECT_EQ(balance.m_watchonly_untrusted_pending, 2 * COIN - 1000);
    EXPECT_EQ(balance.m_watchonly_trusted, 0);
    EXPECT_EQ(balance.m_mine_untrusted_pending + balance.m_mine_trusted, 0);
}
