// The coins a send chooses, over a table of wallets: each case's inputs (as outpoints), its
// algorithm and its change against what the selection chose when these wallets were first
// recorded. A change in how groups are held or walked must not move one coin.
#include <test/walletnode/coin_shapes.h>
#include <test/walletnode/forward_chain.h>
#include <test/walletnode/spend_node.h>

#include <consensus/amount.h>
#include <hash.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::MakeCoins;
using walletnode_test::SendParams;
using walletnode_test::SpendNode;
using walletnode_test::WalletShape;

namespace {

struct Case {
    std::string name;
    WalletShape wallet;
    int64_t fee_rate;
    CAmount target;
    bool avoid_partial_spends;
    bool subtract_fee_outputs;
    //! What was chosen: algorithm, change, input count and a digest of the sorted outpoints.
    std::string chosen;
};

std::string Chosen(const util::Result<SelectionResult>& result, const CoinSelectionParams& params)
{
    if (!result) return "error:" + util::ResultErrorString(result).original;
    std::vector<COutPoint> outpoints;
    for (const auto& coin : result->GetInputSet()) outpoints.push_back(coin->outpoint);
    std::sort(outpoints.begin(), outpoints.end());
    HashWriter digest;
    for (const COutPoint& outpoint : outpoints) digest << outpoint;
    return GetAlgorithmName(result->m_algo) + " change=" + std::to_string(result->GetChange(params.m_min_viable_change, params.m_change_fee)) +
           " inputs=" + std::to_string(outpoints.size()) + " " + digest.GetSHA256().GetHex().substr(0, 16);
}

const std::vector<OutputType> ALL_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::BECH32M};
const std::vector<OutputType> TWO_TYPES{OutputType::BECH32, OutputType::BECH32M};
const std::vector<OutputType> ONE_TYPE{OutputType::BECH32};

// Exchange-like: many outputs a transaction, near-equal values, few scripts. User-like: an
// output or two a transaction, values over four orders of magnitude, scripts reused a little.
WalletShape Exchange(size_t coins, std::vector<OutputType> types = TWO_TYPES)
{
    return {coins, std::move(types), 30000, 50, 100000, 130000, 8, 0};
}
WalletShape User(size_t coins, std::vector<OutputType> types = ALL_TYPES)
{
    return {coins, std::move(types), 2, static_cast<uint32_t>(coins / 3 + 1), 10000, 100000000, 5, 1};
}

const std::vector<Case> CASES{
    {"ten coins, two coins' worth", User(10), 1000, 0, false, false, "srd change=81861197 inputs=3 c149862f5b82068f"},
    {"ten coins, most of them", User(10), 10000, 150000000, false, false, "knapsack change=4826532 inputs=2 93c79e62460ef4b1"},
    {"hundred coins, one type", User(100, ONE_TYPE), 5000, 3000000, false, false, "knapsack change=1008870 inputs=1 cc6328f215bfbcd4"},
    {"hundred coins, fee from the amount", User(100), 5000, 3000000, false, true, "knapsack change=6381323 inputs=1 2254504d8542568f"},
    {"hundred coins, high rate", User(100), 150000, 20000000, false, false, "cg change=3171972 inputs=1 1c0f8aeb7ebabf07"},
    {"thousand coins, four types", User(1000), 10000, 100000000, false, false, "bnb change=0 inputs=6 30ddd6fe752f8efc"},
    {"thousand coins, partial spends avoided", User(1000), 10000, 100000000, true, false, "bnb change=0 inputs=7 9bc317122feeeab1"},
    {"thousand coins, high rate", User(1000), 120000, 40000000, false, false, "cg change=99426 inputs=1 0a1f663900ae4379"},
    {"thousand coins, half unconfirmed", {1000, ALL_TYPES, 3, 200, 20000, 5000000, 4, 4}, 2000, 60000000, false, false, "srd change=1321877 inputs=30 757cf2def7f477fc"},
    {"ten thousand coins, few coins needed", Exchange(10000), 10000, 500000, false, false, "knapsack change=0 inputs=4 65232a4e3b9e9e62"},
    {"ten thousand coins, many needed", Exchange(10000), 10000, 100000000, false, false, "knapsack change=0 inputs=802 411d8102ef09d933"},
    {"ten thousand coins, four types, too heavy for one transaction", Exchange(10000, ALL_TYPES), 10000, 100000000, false, false, "error:The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs"},
    {"ten thousand coins, four types", Exchange(10000, ALL_TYPES), 10000, 30000000, false, false, "knapsack change=0 inputs=238 e7efd732aa72db61"},
    {"ten thousand coins, fee from the amount", Exchange(10000), 10000, 50000000, false, true, "knapsack change=0 inputs=392 9e1afec8ac548b88"},
    {"ten thousand coins, reused scripts grouped", Exchange(10000), 10000, 20000000, true, false, "srd change=2930630 inputs=200 b2a6cab76286f225"},
    {"ten thousand user coins", User(10000), 3000, 250000000, false, false, "bnb change=0 inputs=10 ef372fa314a18d4b"},
    {"hundred thousand coins, few needed", Exchange(100000), 10000, 500000, false, false, "bnb change=0 inputs=4 67092647d2a98aa4"},
    {"hundred thousand coins, many needed", Exchange(100000), 10000, 100000000, false, false, "knapsack change=0 inputs=776 3745f329472de393"},
    {"hundred thousand coins, partial spends avoided", Exchange(100000), 10000, 50000000, true, false, "knapsack change=7579058 inputs=500 082526d29ba168c5"},
    {"hundred thousand user coins", User(100000), 10000, 300000000, false, false, "knapsack change=0 inputs=4 53b08d486973145b"},
};

/** The node's chain, answering that the node stops from the question after `m_stop_after` on. */
class StoppingChain final : public walletnode_test::ForwardChain
{
public:
    using ForwardChain::ForwardChain;
    int m_stop_after{-1};
    std::atomic<int> m_questions{0};

    bool shutdownRequested() override
    {
        const int question{++m_questions};
        return m_stop_after >= 0 && question > m_stop_after;
    }
};

class SameCoinsChosen : public ::testing::Test
{
protected:
    SpendNode m_node{{.name = "choice"}, /*with_pool=*/false};

    std::string Select(const Case& c) { return Select(c, m_node.Wallet()); }
    std::string Select(const Case& c, CWallet& wallet)
    {
        const CFeeRate rate{c.fee_rate};
        CoinsResult coins{MakeCoins(c.wallet, rate)};
        FastRandomContext rng{true};
        CoinSelectionParams params{SendParams(rng, rate, c.target)};
        params.m_avoid_partial_spends = c.avoid_partial_spends;
        params.m_subtract_fee_outputs = c.subtract_fee_outputs;
        CAmount target{c.target};
        // Two coins' worth: the first two coins' effective values exactly, for branch and bound.
        if (target == 0) target = coins.coins.begin()->second.at(0).GetEffectiveValue() + coins.coins.begin()->second.at(1).GetEffectiveValue();
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return Chosen(AutomaticCoinSelection(wallet, coins, target, params), params);
    }
};

TEST_F(SameCoinsChosen, EveryWalletOfTheTable)
{
    std::set<std::string> algorithms;
    for (const Case& c : CASES) {
        const std::string chosen{Select(c)};
        EXPECT_EQ(chosen, c.chosen) << c.name << "\n    chosen now: \"" << chosen << "\"";
        if (chosen.rfind("error:", 0) != 0) algorithms.insert(chosen.substr(0, chosen.find(' ')));
    }
    // The table reaches each algorithm's choice at least once.
    EXPECT_EQ(algorithms, (std::set<std::string>{"bnb", "cg", "knapsack", "srd"}));
}

TEST_F(SameCoinsChosen, AStopEndsTheSelectionAtTheNextRound)
{
    StoppingChain chain{m_node.m_node.Chain()};
    const auto wallet{m_node.m_node.NewWallet({.name = "stopping", .chain = &chain})};
    const Case& many_needed{CASES.at(10)};
    ASSERT_EQ(many_needed.chosen.substr(0, 9), "knapsack ");
    // Never stopped: the choice of the table, after a question a round.
    EXPECT_EQ(Select(many_needed, *wallet), many_needed.chosen);
    const int questions{chain.m_questions};
    ASSERT_GT(questions, 6);
    // Stopped before the first round, a few rounds in, and halfway.
    for (const int stop_after : {0, 3, questions / 2}) {
        SCOPED_TRACE(stop_after);
        chain.m_stop_after = stop_after;
        chain.m_questions = 0;
        EXPECT_EQ(Select(many_needed, *wallet), "error:Shutting down");
        // Every round asks first: after the first yes only the drivers ask, on their way out.
        EXPECT_LE(chain.m_questions - stop_after, 3);
    }
}

TEST_F(SameCoinsChosen, ASendDuringTheStopFailsAndKeepsNothing)
{
    StoppingChain chain{m_node.m_node.Chain()};
    // Attached here, not through the node's list: the wallet must end before its chain.
    const auto wallet{m_node.m_node.NewWallet({.name = "stopping send", .chain = &chain})};
    wallet->m_fallback_fee_rate = CFeeRate{10000};
    wallet->m_chain_handler = wallet->chain().handleNotifications(wallet);
    std::vector<std::pair<CScript, CAmount>> outputs;
    for (int i = 0; i < 40; ++i) outputs.emplace_back(m_node.NewScript(OutputType::BECH32, wallet.get()), 100000 + 1000 * i);
    m_node.Pay(outputs);
    const CTxDestination payee{*Assert(m_node.Wallet().GetNewDestination(OutputType::BECH32, ""))};
    const auto send = [&] { return CreateTransaction(*wallet, {{payee, 1234567, false}}, std::nullopt, CCoinControl{}, /*sign=*/true); };
    const auto transactions = [&] {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        return wallet->mapWallet.size();
    };
    const size_t before{transactions()};

    chain.m_stop_after = 0;
    const auto stopped{send()};
    ASSERT_FALSE(stopped);
    EXPECT_EQ(util::ResultErrorString(stopped).original, "Shutting down");
    EXPECT_EQ(transactions(), before);

    chain.m_stop_after = -1;
    EXPECT_TRUE(send());
    m_node.m_node.SyncEvents();
    wallet->m_chain_handler.reset();
}

TEST_F(SameCoinsChosen, AFilterTwiceInTheLadderOffersEachGroupOnce)
{
    // Small package limits make two steps of the ladder one filter; its lists hold each coin once.
    const Case& c{CASES.at(8)};
    const CFeeRate rate{c.fee_rate};
    const CoinsResult coins{MakeCoins(c.wallet, rate)};
    FastRandomContext rng{true};
    CoinSelectionParams params{rng};
    params.m_effective_feerate = rate;
    const std::vector<SelectionFilter> ladder{{{1, 6, 0, 0}, false}, {{0, 1, 2, 2}}, {{0, 1, 2, 2}}, {{0, 1, 3, 3, true}}};
    std::vector<OutputGroup> discarded;
    std::lock_guard<RecursiveMutex> lock(m_node.Wallet().m_wallet_mutex);
    const FilteredOutputGroups filtered{GroupOutputs(m_node.Wallet(), coins, params, ladder, discarded)};
    ASSERT_EQ(filtered.size(), 3u);
    for (const auto& [filter, map] : filtered) {
        for (const std::vector<OutputGroup>* list : {&map.all_groups.positive_group, &map.all_groups.mixed_group}) {
            std::set<COutPoint> firsts;
            for (const OutputGroup& group : *list) firsts.insert(group.m_outputs.front()->outpoint);
            EXPECT_EQ(firsts.size(), list->size()) << filter.max_ancestors;
            EXPECT_FALSE(list->empty());
        }
    }
    // The repeated step runs over the groups once: no coin is offered, nor chosen, twice.
    GroupPool pool{m_node.Wallet(), coins, params, ladder};
    IndexedGroupTypeMap lists{pool.Lists(2)};
    EXPECT_EQ(lists.all_groups.mixed_group, pool.Lists(1).all_groups.mixed_group);
}

} // namespace
