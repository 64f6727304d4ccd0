#include <wallet/coinselection.h>

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <test/util/log_capture.h>
#include <util/result.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {

const std::string SELECTION_WEIGHT_ERROR{"The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs"};

/** Outpoints that sort in the order they were made. */
COutPoint SelectionOutPoint()
{
    static uint32_t counter{0};
    ++counter;
    uint256 hash;
    for (int i = 0; i < 4; ++i) hash.begin()[i] = static_cast<unsigned char>(counter >> (24 - 8 * i));
    return COutPoint{Txid::FromUint256(hash), 0};
}

/** Coins at m_rate (zero unless a test sets it), grouped at the parameters' long-term rate. */
class CoinSelectionTest : public ::testing::Test
{
protected:
    FastRandomContext m_rng{true};
    CoinSelectionParams m_params{m_rng};
    CFeeRate m_rate{0};

    std::shared_ptr<COutput> Coin(CAmount value, int input_bytes = 0, int depth = 6, bool from_me = true)
    {
        return std::make_shared<COutput>(SelectionOutPoint(), CTxOut{value, CScript{}}, depth, input_bytes, true, true, true, 0, from_me, m_rate);
    }
    /** One coin; its weight is four times input_bytes. */
    OutputGroup Group(CAmount value, int input_bytes = 0)
    {
        OutputGroup group{m_params};
        group.Insert(Coin(value, input_bytes), 0, 0);
        return group;
    }
    /** A result holding the groups, scored with no change ever viable: its waste is the excess. */
    SelectionResult Scored(SelectionAlgorithm algo, std::vector<OutputGroup> groups, CAmount target)
    {
        SelectionResult result{target, algo};
        for (const auto& g : groups) result.AddInput(g);
        result.RecalculateWaste(MAX_MONEY, 0, 0);
        return result;
    }
    static std::set<CAmount> Values(const SelectionResult& result)
    {
        std::multiset<CAmount> values;
        for (const auto& coin : result.GetInputSet()) values.insert(coin->txout.nValue);
        return {values.begin(), values.end()};
    }
    static std::set<COutPoint> OutPoints(const SelectionResult& result)
    {
        std::set<COutPoint> outpoints;
        for (const auto& coin : result.GetInputSet()) outpoints.insert(coin->outpoint);
        return outpoints;
    }
};

TEST_F(CoinSelectionTest, CoinFeesAndWeightsBySize)
{
    struct Row {
        int64_t rate, long_term_rate;
        int input_bytes;
        CAmount fee, long_term_fee;
        int weight;
    };
    // Sizes that cannot be estimated or are empty cost nothing and weigh nothing; a positive
    // size at a positive rate never costs 0.
    for (const Row& row : {Row{1000, 2000, -1, 0, 0, 0}, Row{1000, 2000, 0, 0, 0, 0}, Row{1000, 2000, 68, 68, 136, 272},
                           Row{1500, 2000, 91, 137, 182, 364}, Row{1, 1000, 148, 1, 148, 592}}) {
        SCOPED_TRACE(row.input_bytes);
        m_rate = CFeeRate{row.rate};
        m_params.m_long_term_feerate = CFeeRate{row.long_term_rate};
        const auto coin = Coin(50000, row.input_bytes);
        EXPECT_EQ(coin->GetFee(), row.fee);
        EXPECT_EQ(coin->GetEffectiveValue(), 50000 - row.fee);
        OutputGroup group{m_params};
        group.Insert(coin, 0, 0);
        EXPECT_EQ(coin->long_term_fee, row.long_term_fee);
        EXPECT_EQ(group.m_long_term_fee, row.long_term_fee);
        EXPECT_EQ(group.m_weight, row.weight);
        EXPECT_EQ(group.GetSelectionAmount(), 50000 - row.fee);
    }
    const COutput unpriced{SelectionOutPoint(), CTxOut{1000, CScript{}}, 1, 68, true, true, true, 0, true};
    EXPECT_FALSE(unpriced.fee.has_value());
    EXPECT_FALSE(unpriced.effective_value.has_value());

    m_rate = CFeeRate{1000};
    const auto bumped = Coin(10000, 68);
    bumped->ApplyBumpFee(30);
    EXPECT_EQ(bumped->ancestor_bump_fees, 30);
    EXPECT_EQ(bumped->GetFee(), 98);
    EXPECT_EQ(bumped->GetEffectiveValue(), 10000 - 98);
}

TEST_F(CoinSelectionTest, GroupSumsAndEligibility)
{
    OutputGroup group{m_params};
    EXPECT_EQ(group.m_depth, 999);
    EXPECT_TRUE(group.m_from_me);
    group.Insert(Coin(1000, 68, 5, false), 3, 3);
    group.Insert(Coin(2000, 91, 8, true), 2, 2);
    EXPECT_EQ(group.m_value, 3000);
    EXPECT_EQ(group.m_depth, 5);
    EXPECT_FALSE(group.m_from_me);
    EXPECT_EQ(group.m_ancestors, 5u);
    EXPECT_EQ(group.m_descendants, 3u);
    EXPECT_EQ(group.m_weight, 4 * (68 + 91));

    struct Row {
        CoinEligibilityFilter filter;
        bool eligible;
    };
    // Not all coins are the wallet's own: conf_theirs applies.
    for (const Row& row : {Row{{1, 5, 5, 3}, true}, Row{{1, 6, 5, 3}, false}, Row{{9, 5, 5, 3}, true},
                           Row{{1, 5, 4, 3}, false}, Row{{1, 5, 5, 2}, false}}) {
        EXPECT_EQ(group.EligibleForSpending(row.filter), row.eligible)
            << row.filter.conf_mine << " " << row.filter.conf_theirs << " " << row.filter.max_ancestors << " " << row.filter.max_descendants;
    }
    OutputGroup mine{m_params};
    mine.Insert(Coin(1000, 68, 2, true), 0, 0);
    EXPECT_TRUE(mine.EligibleForSpending({2, 6, 0, 0}));
    EXPECT_FALSE(mine.EligibleForSpending({3, 1, 0, 0}));
}

TEST_F(CoinSelectionTest, PushFilesGroupsByAmountAndFlags)
{
    m_rate = CFeeRate{1000};
    OutputGroupTypeMap map;
    map.Push(OutputGroup{m_params}, OutputType::LEGACY, true, true);
    EXPECT_TRUE(map.groups_by_type.empty());

    OutputGroup zero{m_params};
    zero.Insert(Coin(68, 68), 0, 0);
    ASSERT_EQ(zero.GetSelectionAmount(), 0);
    map.Push(zero, OutputType::BECH32, true, true);
    map.Push(Group(5000, 68), OutputType::BECH32, true, true);
    map.Push(Group(6000, 68), OutputType::LEGACY, false, true);
    map.Push(Group(7000, 68), OutputType::LEGACY, true, false);

    const Groups& bech32{map.groups_by_type.at(OutputType::BECH32)};
    EXPECT_EQ(bech32.positive_group.size(), 1u);
    EXPECT_EQ(bech32.mixed_group.size(), 2u);
    const Groups& legacy{map.groups_by_type.at(OutputType::LEGACY)};
    ASSERT_EQ(legacy.positive_group.size(), 1u);
    EXPECT_EQ(legacy.positive_group[0].m_value, 7000);
    ASSERT_EQ(legacy.mixed_group.size(), 1u);
    EXPECT_EQ(legacy.mixed_group[0].m_value, 6000);
    std::vector<CAmount> all_positive, all_mixed;
    for (const auto& g : map.all_groups.positive_group) all_positive.push_back(g.m_value);
    for (const auto& g : map.all_groups.mixed_group) all_mixed.push_back(g.m_value);
    EXPECT_EQ(all_positive, (std::vector<CAmount>{5000, 7000}));
    EXPECT_EQ(all_mixed, (std::vector<CAmount>{68, 5000, 6000}));
}

TEST_F(CoinSelectionTest, ChangeAndWaste)
{
    // Two coins of 68 bytes at twice the long-term rate: each costs 136 now and 68 later.
    m_rate = CFeeRate{2000};
    m_params.m_long_term_feerate = CFeeRate{1000};
    struct Row {
        bool subtract_fee_outputs;
        CAmount discount, min_viable_change, change, waste;
    };
    // Effective values 9864 + 19864 = 29728 against a target of 29000 and a change fee of
    // 100; raw values 30000. The change cost is 500.
    for (const Row& row : {Row{false, 0, 628, 628, 136 + 500}, Row{false, 0, 629, 0, 136 + 728},
                           Row{true, 0, 1000, 1000, 136 + 500}, Row{true, 0, 1001, 0, 136 + 1000},
                           // The discount adds to the effective value and cancels in the excess...
                           Row{false, 50, 700, 0, 136 - 50 + 778},
                           // ...while raw values count it once.
                           Row{true, 50, 2000, 0, 136 - 50 + 1000}}) {
        SCOPED_TRACE(testing::Message() << row.subtract_fee_outputs << " " << row.discount << " " << row.min_viable_change);
        m_params.m_subtract_fee_outputs = row.subtract_fee_outputs;
        OutputGroup group{m_params};
        group.Insert(Coin(10000, 68), 0, 0);
        group.Insert(Coin(20000, 68), 0, 0);
        SelectionResult result{29000, SelectionAlgorithm::KNAPSACK};
        result.AddInput(group);
        result.SetBumpFeeDiscount(row.discount);
        EXPECT_EQ(result.GetChange(row.min_viable_change, 100), row.change);
        result.RecalculateWaste(row.min_viable_change, 500, 100);
        EXPECT_EQ(result.GetWaste(), row.waste);
        EXPECT_EQ(result.GetSelectedValue(), 30000);
        EXPECT_EQ(result.GetTotalBumpFees(), -row.discount);
    }
}

TEST_F(CoinSelectionTest, OrderingByWasteThenCount)
{
    struct Row {
        CAmount waste_a;
        int coins_a;
        CAmount waste_b;
        int coins_b;
        bool a_first;
    };
    for (const Row& row : {Row{10, 1, 10, 2, false}, Row{10, 2, 10, 1, true}, Row{10, 2, 10, 2, false},
                           Row{5, 1, 10, 3, true}, Row{10, 3, 5, 1, false}}) {
        const auto make = [&](CAmount waste, int coins) {
            std::vector<OutputGroup> groups;
            for (int i = 0; i < coins; ++i) groups.push_back(Group(100));
            return Scored(SelectionAlgorithm::SRD, groups, 100 * coins - waste);
        };
        const SelectionResult a{make(row.waste_a, row.coins_a)}, b{make(row.waste_b, row.coins_b)};
        ASSERT_EQ(a.GetWaste(), row.waste_a);
        EXPECT_EQ(a < b, row.a_first) << row.waste_a << "/" << row.coins_a << " against " << row.waste_b << "/" << row.coins_b;
    }
}

TEST_F(CoinSelectionTest, MergeAndClear)
{
    struct Row {
        SelectionAlgorithm mine, other, merged;
    };
    for (const Row& row : {Row{SelectionAlgorithm::MANUAL, SelectionAlgorithm::KNAPSACK, SelectionAlgorithm::KNAPSACK},
                           Row{SelectionAlgorithm::BNB, SelectionAlgorithm::MANUAL, SelectionAlgorithm::BNB},
                           Row{SelectionAlgorithm::BNB, SelectionAlgorithm::CG, SelectionAlgorithm::BNB},
                           Row{SelectionAlgorithm::MANUAL, SelectionAlgorithm::MANUAL, SelectionAlgorithm::MANUAL}}) {
        SelectionResult mine{1000, row.mine};
        mine.AddInputs({Coin(1200, 68)}, true);
        EXPECT_FALSE(mine.m_use_effective);
        SelectionResult other{500, row.other};
        other.AddInput(Group(900, 91));
        mine.RecalculateWaste(0, 0, 0);
        mine.Merge(other);
        EXPECT_EQ(mine.m_algo, row.merged);
        EXPECT_EQ(mine.m_target, 1500);
        EXPECT_EQ(mine.m_weight, 4 * (68 + 91));
        EXPECT_TRUE(mine.m_use_effective);
        EXPECT_EQ(mine.GetInputSet().size(), 2u);
        EXPECT_EQ(mine.GetWaste(), 0); // kept as it was: scores are recomputed by the caller

        mine.Clear();
        EXPECT_TRUE(mine.GetInputSet().empty());
        EXPECT_EQ(mine.m_weight, 0);
        EXPECT_EQ(mine.m_target, 1500);
        EXPECT_EQ(mine.m_algo, row.merged);
    }
}

TEST_F(CoinSelectionTest, SameCoinTwiceIsAnInternalBug)
{
    const OutputGroup group{Group(1000, 68)};
    SelectionResult result{1000, SelectionAlgorithm::BNB};
    result.AddInput(group);
    OutputGroup overlapping{m_params};
    overlapping.Insert(Coin(500, 68), 0, 0);
    overlapping.Insert(group.m_outputs[0], 0, 0);
    for (const OutputGroup& again : {group, overlapping}) {
        try {
            result.AddInput(again);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            const std::string text{e.what()};
            EXPECT_EQ(text.rfind("Internal bug detected: Shared UTXOs among selection results\nwallet/coinselection.h:", 0), 0u) << text;
            EXPECT_NE(text.find(" (InsertInputs)\n"), std::string::npos) << text;
        }
    }
    // The coin of the overlapping group inserted before the duplicate stays.
    EXPECT_EQ(result.GetInputSet().size(), 2u);

    SelectionResult other{1000, SelectionAlgorithm::MANUAL};
    other.AddInput(group);
    EXPECT_THROW(other.Merge(result), std::runtime_error);
}

TEST_F(CoinSelectionTest, AlgorithmNamesAndShuffledInputs)
{
    EXPECT_EQ(GetAlgorithmName(SelectionAlgorithm::BNB), "bnb");
    EXPECT_EQ(GetAlgorithmName(SelectionAlgorithm::KNAPSACK), "knapsack");
    EXPECT_EQ(GetAlgorithmName(SelectionAlgorithm::SRD), "srd");
    EXPECT_EQ(GetAlgorithmName(SelectionAlgorithm::CG), "cg");
    EXPECT_EQ(GetAlgorithmName(SelectionAlgorithm::MANUAL), "manual");

    SelectionResult result{0, SelectionAlgorithm::SRD};
    for (int i = 0; i < 20; ++i) result.AddInput(Group(1000 + i));
    const auto shuffled = result.GetShuffledInputVector();
    EXPECT_EQ(std::set(shuffled.begin(), shuffled.end()), result.GetInputSet());
}

TEST(GenerateChangeTargetTest, RangeByPayment)
{
    FastRandomContext rng{true};
    EXPECT_EQ(GenerateChangeTarget(25000, 300, rng), 50300);
    EXPECT_EQ(GenerateChangeTarget(0, 0, rng), 50000);
    struct Row {
        CAmount payment, lowest, highest;
    };
    // Above 25000 a draw lies between 50000 and the smaller of twice the payment and 1000000,
    // less one, above the change fee.
    for (const Row& row : {Row{25001, 50000, 50001}, Row{200000, 50000, 399999}, Row{500000, 50000, 999999},
                           Row{MAX_MONEY, 50000, 999999}}) {
        CAmount low{MAX_MONEY}, high{0};
        std::set<CAmount> seen;
        for (int i = 0; i < 10000; ++i) {
            const CAmount target{GenerateChangeTarget(row.payment, 700, rng) - 700};
            ASSERT_GE(target, row.lowest) << row.payment;
            ASSERT_LE(target, row.highest) << row.payment;
            low = std::min(low, target);
            high = std::max(high, target);
            seen.insert(target);
        }
        // 10,000 uniform draws come within a thousandth of the range of both ends.
        const CAmount slack{(row.highest - row.lowest) / 1000};
        EXPECT_LE(low, row.lowest + slack) << row.payment;
        EXPECT_GE(high, row.highest - slack) << row.payment;
        if (row.payment == 25001) {
            EXPECT_EQ(seen, (std::set<CAmount>{50000, 50001}));
        }
    }
}

// Branch and bound: amounts are effective values; at a zero rate they are the coins' values.

TEST_F(CoinSelectionTest, BnbTooLittleValueAndWeightLimit)
{
    std::vector<OutputGroup> pool{Group(10, 68), Group(20, 68)};
    auto result = SelectCoinsBnB(pool, 31, 100, 400000);
    ASSERT_FALSE(result);
    EXPECT_EQ(ResultErrorString(result).original, "");

    result = SelectCoinsBnB(pool, 30, 0, 4 * 68 - 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(ResultErrorString(result).original, SELECTION_WEIGHT_ERROR);
    EXPECT_EQ(ResultErrorString(SelectCoinsBnB(pool, 30, 0, 2 * 4 * 68 - 1)).original, SELECTION_WEIGHT_ERROR);
    EXPECT_TRUE(SelectCoinsBnB(pool, 30, 0, 2 * 4 * 68));
}

TEST_F(CoinSelectionTest, BnbExactMatchWastesItsFeesOnly)
{
    m_rate = CFeeRate{1000};
    m_params.m_long_term_feerate = CFeeRate{500};
    std::vector<OutputGroup> pool{Group(1068, 68), Group(2068, 68), Group(5068, 68)};
    const auto result = SelectCoinsBnB(pool, 3000, 500, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->m_algo, SelectionAlgorithm::BNB);
    EXPECT_EQ(Values(*result), (std::set<CAmount>{1068, 2068}));
    EXPECT_EQ(result->GetWaste(), 2 * (68 - 34));
    // The caller's pool stays sorted, largest first.
    EXPECT_EQ(pool[0].m_value, 5068);
    EXPECT_EQ(pool[2].m_value, 1068);
}

TEST_F(CoinSelectionTest, BnbLaterEqualWasteWinsAndLowRatesDoNotPrune)
{
    // {30} is found first, {20, 10} later with the same waste: the later wins.
    std::vector<OutputGroup> pool{Group(10), Group(20), Group(30)};
    auto result = SelectCoinsBnB(pool, 30, 0, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), (std::set<CAmount>{10, 20}));

    // Below the long-term rate each input lowers the waste: after {A} the branch of B alone
    // wastes more than the best so far, yet B and C together waste less.
    m_rate = CFeeRate{1000};
    m_params.m_long_term_feerate = CFeeRate{2000};
    const OutputGroup a{Group(100 + 68, 68)}, b{Group(60, -1)}, c{Group(40 + 148, 148)};
    pool = {a, b, c};
    result = SelectCoinsBnB(pool, 100, 0, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), (std::set<CAmount>{60, 188}));
    EXPECT_EQ(result->GetWaste(), 148 - 296);
}

TEST_F(CoinSelectionTest, BnbSkipsTheTwinOfALeftOutGroup)
{
    const OutputGroup twin_first{Group(10, 68)}, twin_second{Group(10, 68)}, large{Group(20, 68)};
    std::vector<OutputGroup> pool{twin_second, large, twin_first};
    const auto result = SelectCoinsBnB(pool, 30, 0, 400000);
    ASSERT_TRUE(result);
    // Leaving out the first twin and taking the second would find an equal solution later,
    // which would win: that branch is never searched.
    EXPECT_EQ(OutPoints(*result), (std::set<COutPoint>{large.m_outputs[0]->outpoint, twin_first.m_outputs[0]->outpoint}));
}

TEST_F(CoinSelectionTest, CoinGrinderLightestThenSmallest)
{
    // Twins of 10 weighing 100 and 200: the light one.
    const OutputGroup light{Group(10, 25)}, heavy{Group(10, 50)};
    std::vector<OutputGroup> pool{heavy, light};
    auto result = CoinGrinder(pool, 6, 4, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->m_algo, SelectionAlgorithm::CG);
    EXPECT_EQ(OutPoints(*result), std::set<COutPoint>{light.m_outputs[0]->outpoint});
    EXPECT_EQ(result->m_weight, 100);

    // Two light groups beat one heavy group that reaches the target alone, while they weigh less.
    pool = {Group(100, 250), Group(50, 50), Group(50, 50)};
    result = CoinGrinder(pool, 100, 0, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->m_weight, 400);
    EXPECT_EQ(result->GetInputSet().size(), 2u);
    pool = {Group(100, 250), Group(50, 150), Group(50, 150)};
    result = CoinGrinder(pool, 100, 0, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), std::set<CAmount>{100});

    // Equal weights: the smaller amount.
    pool = {Group(120, 100), Group(110, 100)};
    result = CoinGrinder(pool, 90, 10, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), std::set<CAmount>{110});
}

TEST_F(CoinSelectionTest, CoinGrinderErrors)
{
    // Enough for the selection target alone is not enough.
    std::vector<OutputGroup> pool{Group(60, 68), Group(40, 68)};
    auto result = CoinGrinder(pool, 90, 20, 400000);
    ASSERT_FALSE(result);
    EXPECT_EQ(ResultErrorString(result).original, "");
    result = CoinGrinder(pool, 90, 10, 2 * 4 * 68 - 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(ResultErrorString(result).original, SELECTION_WEIGHT_ERROR);
    result = CoinGrinder(pool, 90, 10, 2 * 4 * 68);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->m_weight, 2 * 4 * 68);
}

TEST_F(CoinSelectionTest, SingleRandomDrawGoalAndWeight)
{
    // The goal is the target, the change fee and 50000.
    std::vector<OutputGroup> pool{Group(1000 + 300 + 50000, 68)};
    auto result = SelectCoinsSRD(pool, 1000, 300, m_rng, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->m_algo, SelectionAlgorithm::SRD);
    EXPECT_EQ(result->m_target, 1000);
    result = SelectCoinsSRD(pool, 1001, 300, m_rng, 400000);
    ASSERT_FALSE(result);
    EXPECT_EQ(ResultErrorString(result).original, "");

    pool = {Group(90000, 68), Group(80000, 68), Group(70000, 68)};
    result = SelectCoinsSRD(pool, 1, 0, m_rng, 4 * 68 - 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(ResultErrorString(result).original, SELECTION_WEIGHT_ERROR);
    EXPECT_EQ(pool[0].m_value, 90000); // the pool is left as it was
}

TEST_F(CoinSelectionTest, SingleRandomDrawDropsTheSmallestOverTheLimit)
{
    // Room for two of three equal weights; only 40000 + 50000 reach the goal of 85000. Whatever
    // the order, the smallest goes when a third is added.
    for (int draw = 0; draw < 8; ++draw) {
        std::vector<OutputGroup> pool{Group(30000, 68), Group(40000, 68), Group(50000, 68)};
        const auto result = SelectCoinsSRD(pool, 35000, 0, m_rng, 2 * 4 * 68);
        ASSERT_TRUE(result);
        EXPECT_EQ(Values(*result), (std::set<CAmount>{40000, 50000}));
        EXPECT_EQ(result->m_weight, 2 * 4 * 68);
    }
}

/** True when rng's next draw is that of a fresh deterministic context that shuffled n items. */
bool DrewOnlyTheShuffle(FastRandomContext& rng, size_t n)
{
    FastRandomContext fresh{true};
    std::vector<size_t> items(n);
    ShuffleWithRng(items, fresh);
    // Bits come from a buffer that a few draws leave non-empty: compare through it.
    return rng.RandomBits(63) == fresh.RandomBits(63);
}

TEST_F(CoinSelectionTest, KnapsackWithoutSearch)
{
    // A group equal to the target is taken alone at once.
    std::vector<OutputGroup> pool{Group(10), Group(25), Group(40), Group(60)};
    auto result = KnapsackSolver(pool, 40, 15, m_rng, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->m_algo, SelectionAlgorithm::KNAPSACK);
    EXPECT_EQ(Values(*result), std::set<CAmount>{40});
    EXPECT_TRUE(DrewOnlyTheShuffle(m_rng, 4));

    // Groups below target + change target that sum to the target exactly: all of them.
    FastRandomContext rng{true};
    pool = {Group(10), Group(20), Group(35), Group(1000)};
    result = KnapsackSolver(pool, 65, 10, rng, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), (std::set<CAmount>{10, 20, 35}));
    EXPECT_TRUE(DrewOnlyTheShuffle(rng, 4));

    // Short of the target: the lowest larger group, else nothing.
    pool = {Group(10), Group(20), Group(100), Group(90)};
    result = KnapsackSolver(pool, 50, 10, m_rng, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), std::set<CAmount>{90});
    pool = {Group(10), Group(20)};
    result = KnapsackSolver(pool, 50, 10, m_rng, 400000);
    ASSERT_FALSE(result);
    EXPECT_EQ(ResultErrorString(result).original, "");
}

TEST_F(CoinSelectionTest, KnapsackNeverTakesGroupsOverTheWeightLimit)
{
    // Two groups of 68 bytes fit, one of 137 does not: not as the exact match, not as the
    // lowest larger group.
    const int limit{2 * 4 * 68};
    std::vector<OutputGroup> pool{Group(50, 137), Group(30, 68), Group(30, 68)};
    auto result = KnapsackSolver(pool, 50, 10, m_rng, limit);
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), std::set<CAmount>{30});
    EXPECT_EQ(result->GetInputSet().size(), 2u);
    EXPECT_EQ(result->GetSelectedValue(), 60);

    pool = {Group(10, 68), Group(20, 68), Group(100, 137)};
    result = KnapsackSolver(pool, 50, 10, m_rng, limit);
    ASSERT_FALSE(result);
    EXPECT_EQ(ResultErrorString(result).original, SELECTION_WEIGHT_ERROR);

    // Light groups summing to the target but too heavy together: the lowest larger group.
    pool = {Group(20, 68), Group(30, 68), Group(70, 68)};
    result = KnapsackSolver(pool, 50, 10, m_rng, limit - 1);
    ASSERT_TRUE(result);
    EXPECT_EQ(Values(*result), std::set<CAmount>{70});
}

TEST_F(CoinSelectionTest, KnapsackPrefersALowestLargerGroupEqualToTheBestSubset)
{
    // The best subset of the applicable 30 and 30 is 60, and the lowest larger group is 60.
    const OutputGroup larger{Group(60)};
    std::vector<OutputGroup> pool{Group(30), Group(30), larger, Group(70)};
    auto result = KnapsackSolver(pool, 50, 10, m_rng, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(OutPoints(*result), std::set<COutPoint>{larger.m_outputs[0]->outpoint});

    // A larger group of 61 loses to the subset.
    pool = {Group(30), Group(30), Group(61)};
    result = KnapsackSolver(pool, 50, 10, m_rng, 400000);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetSelectedValue(), 60);
    EXPECT_EQ(result->GetInputSet().size(), 2u);
}

TEST_F(CoinSelectionTest, KnapsackLogsTheBestSubsetEvenWhenALargerGroupWins)
{
    LogCapture log;
    ASSERT_TRUE(LogInstance().EnableCategory("selectcoins"));
    std::vector<OutputGroup> pool{Group(3000000), Group(3000000), Group(6000000)};
    const auto result = KnapsackSolver(pool, 5000000, 1000000, m_rng, 400000);
    LogInstance().DisableCategory("selectcoins");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->GetSelectedValue(), 6000000);
    EXPECT_EQ(result->GetInputSet().size(), 1u);
    const auto lines = log.Matching("Coin selection best subset: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Coin selection best subset: 0.03 0.03 total 0.06\n"), std::string::npos) << lines[0];

    // Not enabled: no line.
    pool = {Group(3000000), Group(3000000), Group(6000000)};
    ASSERT_TRUE(KnapsackSolver(pool, 5000000, 1000000, m_rng, 400000));
    EXPECT_EQ(log.Matching("Coin selection best subset: ").size(), 1u);
}

} // namespace
