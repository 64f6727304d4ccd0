#include <wallet/coinselection.h>

#include <logging.h>
#include <util/moneystr.h>
#include <util/translation.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <limits>
#include <numeric>
#include <optional>
#include <queue>

namespace wallet {

// Both searches stop after this many steps, whatever the pool size.
static constexpr size_t TOTAL_TRIES{100000};

COutput::COutput(const COutPoint& outpoint, const CTxOut& txout, int depth, int input_bytes, bool spendable, bool solvable,
                 bool safe, int64_t time, bool from_me, const std::optional<CFeeRate>& feerate)
    : outpoint{outpoint}, txout{txout}, depth{depth}, input_bytes{input_bytes}, spendable{spendable}, solvable{solvable},
      safe{safe}, time{time}, from_me{from_me}
{
    if (feerate) {
        fee = input_bytes < 0 ? 0 : feerate->GetFee(input_bytes);
        effective_value = txout.nValue - *fee;
    }
}

void COutput::ApplyBumpFee(CAmount bump_fee)
{
    Assert(bump_fee >= 0);
    ancestor_bump_fees = bump_fee;
    Assert(fee);
    *fee += bump_fee;
    effective_value = txout.nValue - *fee;
}

void OutputGroup::Insert(const std::shared_ptr<COutput>& output, size_t ancestors, size_t descendants)
{
    m_outputs.push_back(output);
    COutput& coin = *m_outputs.back();
    m_fee += coin.GetFee();
    coin.long_term_fee = coin.input_bytes < 0 ? 0 : m_long_term_feerate.GetFee(coin.input_bytes);
    m_long_term_fee += coin.long_term_fee;
    m_effective_value += coin.GetEffectiveValue();
    m_from_me &= coin.from_me;
    m_value += coin.txout.nValue;
    m_depth = std::min(m_depth, coin.depth);
    m_ancestors += ancestors;
    m_descendants = std::max(m_descendants, descendants);
    if (coin.input_bytes > 0) m_weight += coin.input_bytes * 4;
}

bool OutputGroup::EligibleForSpending(const CoinEligibilityFilter& filter) const
{
    return m_depth >= (m_from_me ? filter.conf_mine : filter.conf_theirs) && m_ancestors <= filter.max_ancestors &&
           m_descendants <= filter.max_descendants;
}

void OutputGroupTypeMap::Push(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed)
{
    if (group.m_outputs.empty()) return;
    Groups& groups = groups_by_type[type];
    if (insert_positive && group.GetSelectionAmount() > 0) {
        groups.positive_group.push_back(group);
        all_groups.positive_group.push_back(group);
    }
    if (insert_mixed) {
        groups.mixed_group.push_back(group);
        all_groups.mixed_group.push_back(group);
    }
}

std::string GetAlgorithmName(SelectionAlgorithm algo)
{
    switch (algo) {
    case SelectionAlgorithm::BNB: return "bnb";
    case SelectionAlgorithm::KNAPSACK: return "knapsack";
    case SelectionAlgorithm::SRD: return "srd";
    case SelectionAlgorithm::CG: return "cg";
    case SelectionAlgorithm::MANUAL: return "manual";
    }
    assertion_fail(__FILE__, __LINE__, __func__, "false");
}

void SelectionResult::AddInput(const OutputGroup& group)
{
    InsertInputs(group.m_outputs);
    m_use_effective = !group.m_subtract_fee_outputs;
    m_weight += group.m_weight;
}

void SelectionResult::AddInputs(const std::set<std::shared_ptr<COutput>>& inputs, bool subtract_fee_outputs)
{
    InsertInputs(inputs);
    m_use_effective = !subtract_fee_outputs;
    for (const auto& coin : inputs) {
        if (coin->input_bytes > 0) m_weight += coin->input_bytes * 4;
    }
}

void SelectionResult::Merge(const SelectionResult& other)
{
    InsertInputs(other.m_selected_inputs);
    m_target += other.m_target;
    m_use_effective |= other.m_use_effective;
    if (m_algo == SelectionAlgorithm::MANUAL) m_algo = other.m_algo;
    m_weight += other.m_weight;
}

void SelectionResult::Clear()
{
    m_selected_inputs.clear();
    m_waste.reset();
    m_weight = 0;
}

std::vector<std::shared_ptr<COutput>> SelectionResult::GetShuffledInputVector() const
{
    std::vector<std::shared_ptr<COutput>> coins{m_selected_inputs.begin(), m_selected_inputs.end()};
    FastRandomContext rng;
    ShuffleWithRng(coins, rng);
    return coins;
}

CAmount SelectionResult::GetSelectedValue() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs) sum += coin->txout.nValue;
    return sum;
}

CAmount SelectionResult::GetSelectedEffectiveValue() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs) sum += coin->GetEffectiveValue();
    return sum + m_bump_fee_group_discount;
}

CAmount SelectionResult::GetTotalBumpFees() const
{
    CAmount sum{0};
    for (const auto& coin : m_selected_inputs) sum += coin->ancestor_bump_fees;
    return sum - m_bump_fee_group_discount;
}

void SelectionResult::SetBumpFeeDiscount(CAmount discount, bool allow_negative)
{
    if (!allow_negative) Assert(discount >= 0);
    m_bump_fee_group_discount = discount;
}

CAmount SelectionResult::GetChange(CAmount min_viable_change, CAmount change_fee) const
{
    // Without effective values the fee comes from the recipients, change pays nothing of it.
    const CAmount change{m_use_effective ? GetSelectedEffectiveValue() - change_fee - m_target : GetSelectedValue() - m_target};
    return change < min_viable_change ? 0 : change;
}

void SelectionResult::RecalculateWaste(CAmount min_viable_change, CAmount change_cost, CAmount change_fee)
{
    Assert(!m_selected_inputs.empty());
    CAmount waste{0};
    for (const auto& coin : m_selected_inputs) waste += coin->GetFee() - coin->long_term_fee;
    waste -= m_bump_fee_group_discount;
    if (GetChange(min_viable_change, change_fee) != 0) {
        waste += change_cost;
    } else {
        // With effective values the discount is in the selected amount too and cancels here.
        const CAmount selected_effective_value{m_use_effective ? GetSelectedEffectiveValue() : GetSelectedValue()};
        Assert(selected_effective_value >= m_target);
        waste += selected_effective_value - m_target;
    }
    m_waste = waste;
}

bool SelectionResult::operator<(SelectionResult other) const
{
    Assert(m_waste.has_value());
    Assert(other.m_waste.has_value());
    return *m_waste < *other.m_waste || (*m_waste == *other.m_waste && m_selected_inputs.size() > other.m_selected_inputs.size());
}

util::Error ErrorMaxWeightExceeded()
{
    return util::Error{TranslatedText("The inputs size exceeds the maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs")};
}

CAmount GenerateChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng)
{
    if (payment_value <= 25000) return change_fee + CHANGE_LOWER;
    const uint64_t upper{static_cast<uint64_t>(std::min(2 * payment_value, CHANGE_UPPER) - CHANGE_LOWER - 1)};
    // RandomRange draws the bit length of upper and redraws above it.
    return change_fee + CHANGE_LOWER + static_cast<CAmount>(rng.RandomRange(upper + 1));
}

util::Error ErrorSelectionInterrupted()
{
    return util::Error{TranslatedText("Shutting down")};
}

namespace {

// Groups equal in every sort key keep the order of their first coins' outpoints, so that a pool
// sorts the same whatever order it came in.
bool FirstOutPointLess(const OutputGroup& a, const OutputGroup& b)
{
    if (a.m_outputs.empty() || b.m_outputs.empty()) return a.m_outputs.size() < b.m_outputs.size();
    return a.m_outputs.front()->outpoint < b.m_outputs.front()->outpoint;
}

/** What a sort reads of a group, packed beside the others, so that the sort touches no group. */
struct SortKey {
    CAmount amount;
    int64_t second;
    COutPoint first;
    bool has_first;
    GroupIndex index;
};

// Descending selection amount, then the second key ascending, then the first outpoint.
struct KeyLess {
    bool operator()(const SortKey& a, const SortKey& b) const
    {
        if (a.amount != b.amount) return a.amount > b.amount;
        if (a.second != b.second) return a.second < b.second;
        if (!a.has_first || !b.has_first) return a.has_first < b.has_first;
        return a.first < b.first;
    }
};

// The fee above the long-term fee: branch and bound's and the knapsack solver's second key.
int64_t WasteOf(const OutputGroup& group) { return group.m_fee - group.m_long_term_fee; }
// CoinGrinder's second key.
int64_t WeightOf(const OutputGroup& group) { return group.m_weight; }

/** Sorts the list by KeyLess. Every group of a list has its own first coin, so the order is
 *  total and no sort's own choice among equals shows. */
void SortList(const std::vector<OutputGroup>& groups, std::vector<GroupIndex>& list, int64_t (*second)(const OutputGroup&))
{
    std::vector<SortKey> keys;
    keys.reserve(list.size());
    for (const GroupIndex i : list) {
        const OutputGroup& group{groups[i]};
        const bool has_first{!group.m_outputs.empty()};
        keys.push_back({group.GetSelectionAmount(), second(group), has_first ? group.m_outputs.front()->outpoint : COutPoint{}, has_first, i});
    }
    std::sort(keys.begin(), keys.end(), KeyLess{});
    for (size_t k = 0; k < keys.size(); ++k) list[k] = keys[k].index;
}

// Heap order with the smallest selection amount on top; equal amounts by first outpoint.
struct SmallestAmountOnTop {
    const std::vector<OutputGroup>* groups;
    bool operator()(GroupIndex ia, GroupIndex ib) const
    {
        const OutputGroup& a{(*groups)[ia]};
        const OutputGroup& b{(*groups)[ib]};
        if (a.GetSelectionAmount() != b.GetSelectionAmount()) return a.GetSelectionAmount() > b.GetSelectionAmount();
        return FirstOutPointLess(b, a);
    }
};

/** The places 0 to n - 1 of a caller's own vector. */
std::vector<GroupIndex> Places(const std::vector<OutputGroup>& groups)
{
    Assert(groups.size() <= std::numeric_limits<GroupIndex>::max());
    std::vector<GroupIndex> places(groups.size());
    std::iota(places.begin(), places.end(), GroupIndex{0});
    return places;
}

/** The caller's vector put in the order its places were given, as sorting or shuffling the
 *  vector itself would have left it. */
void Reorder(std::vector<OutputGroup>& groups, const std::vector<GroupIndex>& places)
{
    std::vector<OutputGroup> reordered;
    reordered.reserve(places.size());
    for (const GroupIndex i : places) reordered.push_back(std::move(groups[i]));
    groups = std::move(reordered);
}

} // namespace

util::Result<SelectionResult> SelectCoinsBnB(const std::vector<OutputGroup>& groups, std::vector<GroupIndex>& utxo_pool,
                                             const CAmount& selection_target, const CAmount& cost_of_change, int max_selection_weight)
{
    const auto group_at = [&](size_t i) -> const OutputGroup& { return groups[utxo_pool.at(i)]; };
    CAmount curr_available_value{0};
    for (const GroupIndex i : utxo_pool) {
        Assert(groups[i].GetSelectionAmount() > 0);
        curr_available_value += groups[i].GetSelectionAmount();
    }
    if (curr_available_value < selection_target) return util::Error{};

    SortList(groups, utxo_pool, WasteOf);
    // At a low rate every coin costs less now than later: more inputs lower the waste, so a
    // waste above the best proves nothing about the branch.
    const bool is_feerate_high{group_at(0).m_fee > group_at(0).m_long_term_fee};

    std::vector<size_t> curr_selection;
    std::vector<size_t> best_selection;
    CAmount curr_value{0};
    CAmount curr_waste{0};
    int curr_weight{0};
    CAmount best_waste{MAX_MONEY};
    bool max_tx_weight_exceeded{false};

    for (size_t curr_try = 0, utxo_pool_index = 0; curr_try < TOTAL_TRIES; ++curr_try, ++utxo_pool_index) {
        bool backtrack{false};
        if (curr_value + curr_available_value < selection_target || curr_value > selection_target + cost_of_change ||
            (curr_waste > best_waste && is_feerate_high)) {
            backtrack = true;
        } else if (curr_weight > max_selection_weight) {
            max_tx_weight_exceeded = true;
            backtrack = true;
        } else if (curr_value >= selection_target) {
            // The excess goes to the fee; of equal wastes the later solution wins.
            const CAmount waste{curr_waste + (curr_value - selection_target)};
            if (waste <= best_waste) {
                best_selection = curr_selection;
                best_waste = waste;
            }
            backtrack = true;
        }

        if (backtrack) {
            if (curr_selection.empty()) break;
            // The groups left out since the last selected one are available again.
            for (--utxo_pool_index; utxo_pool_index > curr_selection.back(); --utxo_pool_index) {
                curr_available_value += group_at(utxo_pool_index).GetSelectionAmount();
            }
            Assert(utxo_pool_index == curr_selection.back());
            const OutputGroup& utxo{group_at(utxo_pool_index)};
            curr_value -= utxo.GetSelectionAmount();
            curr_waste -= utxo.m_fee - utxo.m_long_term_fee;
            curr_weight -= utxo.m_weight;
            curr_selection.pop_back();
        } else {
            const OutputGroup& utxo{group_at(utxo_pool_index)};
            curr_available_value -= utxo.GetSelectionAmount();
            // Leaving out a group and taking its equal twin searches a branch already searched.
            const bool equal_to_left_out{!curr_selection.empty() && curr_selection.back() != utxo_pool_index - 1 &&
                                         utxo.GetSelectionAmount() == group_at(utxo_pool_index - 1).GetSelectionAmount() &&
                                         utxo.m_fee == group_at(utxo_pool_index - 1).m_fee};
            if (!equal_to_left_out) {
                curr_selection.push_back(utxo_pool_index);
                curr_value += utxo.GetSelectionAmount();
                curr_waste += utxo.m_fee - utxo.m_long_term_fee;
                curr_weight += utxo.m_weight;
            }
        }
    }

    if (best_selection.empty()) return max_tx_weight_exceeded ? util::Result<SelectionResult>{ErrorMaxWeightExceeded()} : util::Error{};

    SelectionResult result(selection_target, SelectionAlgorithm::BNB);
    for (const size_t i : best_selection) result.AddInput(group_at(i));
    result.RecalculateWaste(cost_of_change, cost_of_change, 0);
    Assert(best_waste == result.GetWaste());
    return result;
}

util::Result<SelectionResult> SelectCoinsBnB(std::vector<OutputGroup>& utxo_pool, const CAmount& selection_target,
                                             const CAmount& cost_of_change, int max_selection_weight)
{
    std::vector<GroupIndex> places{Places(utxo_pool)};
    auto result{SelectCoinsBnB(utxo_pool, places, selection_target, cost_of_change, max_selection_weight)};
    Reorder(utxo_pool, places);
    return result;
}

util::Result<SelectionResult> CoinGrinder(const std::vector<OutputGroup>& groups, std::vector<GroupIndex>& utxo_pool,
                                          const CAmount& selection_target, CAmount change_target, int max_selection_weight)
{
    SortList(groups, utxo_pool, WeightOf);
    const auto group_at = [&](size_t i) -> const OutputGroup& { return groups[utxo_pool[i]]; };
    const size_t n{utxo_pool.size()};

    // lookahead[i]: the amounts after i summed; min_tail_weight[i]: the lightest group after i.
    std::vector<CAmount> lookahead(n);
    std::vector<int> min_tail_weight(n);
    CAmount total_available{0};
    int min_group_weight{std::numeric_limits<int>::max()};
    for (size_t i = n; i-- > 0;) {
        lookahead[i] = total_available;
        min_tail_weight[i] = min_group_weight;
        total_available += group_at(i).GetSelectionAmount();
        min_group_weight = std::min(min_group_weight, group_at(i).m_weight);
    }

    const CAmount total_target{selection_target + change_target};
    if (total_available < total_target) return util::Error{};

    std::vector<size_t> curr_selection;
    std::vector<size_t> best_selection;
    CAmount curr_amount{0};
    int64_t curr_weight{0};
    CAmount best_selection_amount{MAX_MONEY};
    int64_t best_selection_weight{max_selection_weight};
    bool max_tx_weight_exceeded{false};
    size_t next_utxo{0};
    size_t curr_try{0};

    const auto deselect_last = [&] {
        const OutputGroup& utxo{group_at(curr_selection.back())};
        curr_amount -= utxo.GetSelectionAmount();
        curr_weight -= utxo.m_weight;
        curr_selection.pop_back();
    };

    while (true) {
        curr_selection.push_back(next_utxo);
        const size_t last{next_utxo};
        const OutputGroup& utxo{group_at(last)};
        curr_amount += utxo.GetSelectionAmount();
        curr_weight += utxo.m_weight;
        ++curr_try;

        bool should_shift{false};
        bool should_cut{false};
        // When the last group is no heavier than any after it, swapping it for a later one
        // cannot make the branch lighter: the whole branch goes.
        const auto cut_or_shift = [&] {
            if (utxo.m_weight <= min_tail_weight[last]) {
                should_cut = true;
            } else {
                should_shift = true;
            }
        };
        if (curr_amount + lookahead[last] < total_target) {
            should_cut = true;
        } else if (curr_weight > best_selection_weight) {
            if (curr_weight > max_selection_weight) max_tx_weight_exceeded = true;
            cut_or_shift();
        } else if (curr_amount < total_target) {
            // Every later group has at most the last one's amount and at least the tail's
            // lightest weight: at least this much weight still has to come.
            const CAmount amount{utxo.GetSelectionAmount()};
            const int64_t groups_needed{(total_target - curr_amount + amount - 1) / amount};
            if (!best_selection.empty() && curr_weight + int64_t{min_tail_weight[last]} * groups_needed > best_selection_weight) {
                cut_or_shift();
            }
        } else {
            if (curr_weight < best_selection_weight || (curr_weight == best_selection_weight && curr_amount < best_selection_amount)) {
                best_selection = curr_selection;
                best_selection_weight = curr_weight;
                best_selection_amount = curr_amount;
            }
            should_shift = true;
        }

        if (curr_try >= TOTAL_TRIES) break;

        ++next_utxo;
        if (next_utxo == n || should_cut) {
            deselect_last();
            should_shift = true;
        }
        if (!should_shift) continue;

        bool done{false};
        while (true) {
            if (curr_selection.empty()) {
                done = true;
                break;
            }
            next_utxo = curr_selection.back() + 1;
            deselect_last();
            // Groups equal in amount to the one just left out come after it, no lighter.
            while (next_utxo < n - 1 && group_at(next_utxo).GetSelectionAmount() == group_at(next_utxo - 1).GetSelectionAmount()) {
                ++next_utxo;
            }
            if (group_at(next_utxo).GetSelectionAmount() != group_at(next_utxo - 1).GetSelectionAmount()) break;
        }
        if (done) break;
    }

    if (best_selection.empty()) return max_tx_weight_exceeded ? util::Result<SelectionResult>{ErrorMaxWeightExceeded()} : util::Error{};

    SelectionResult result(selection_target, SelectionAlgorithm::CG);
    for (const size_t i : best_selection) result.AddInput(group_at(i));
    return result;
}

util::Result<SelectionResult> CoinGrinder(std::vector<OutputGroup>& utxo_pool, const CAmount& selection_target, CAmount change_target,
                                          int max_selection_weight)
{
    std::vector<GroupIndex> places{Places(utxo_pool)};
    auto result{CoinGrinder(utxo_pool, places, selection_target, change_target, max_selection_weight)};
    Reorder(utxo_pool, places);
    return result;
}

util::Result<SelectionResult> SelectCoinsSRD(const std::vector<OutputGroup>& groups, const std::vector<GroupIndex>& utxo_pool,
                                             CAmount target_value, CAmount change_fee, FastRandomContext& rng, int max_selection_weight)
{
    SelectionResult result(target_value, SelectionAlgorithm::SRD);
    const CAmount goal{target_value + change_fee + CHANGE_LOWER};

    // Shuffling the list's copy makes the same swaps as shuffling its positions.
    std::vector<GroupIndex> indexes{utxo_pool};
    ShuffleWithRng(indexes, rng);

    std::priority_queue<GroupIndex, std::vector<GroupIndex>, SmallestAmountOnTop> heap{SmallestAmountOnTop{&groups}};
    CAmount selected{0};
    int64_t weight{0};
    bool max_tx_weight_exceeded{false};
    for (const GroupIndex i : indexes) {
        const OutputGroup& group{groups[i]};
        heap.push(i);
        selected += group.GetSelectionAmount();
        weight += group.m_weight;
        if (weight > max_selection_weight) {
            max_tx_weight_exceeded = true;
            do {
                const OutputGroup& smallest{groups[heap.top()]};
                selected -= smallest.GetSelectionAmount();
                weight -= smallest.m_weight;
                heap.pop();
            } while (!heap.empty() && weight > max_selection_weight);
        }
        if (selected >= goal) {
            for (; !heap.empty(); heap.pop()) result.AddInput(groups[heap.top()]);
            return result;
        }
    }
    return max_tx_weight_exceeded ? util::Result<SelectionResult>{ErrorMaxWeightExceeded()} : util::Error{};
}

util::Result<SelectionResult> SelectCoinsSRD(const std::vector<OutputGroup>& utxo_pool, CAmount target_value, CAmount change_fee,
                                             FastRandomContext& rng, int max_selection_weight)
{
    return SelectCoinsSRD(utxo_pool, Places(utxo_pool), target_value, change_fee, rng, max_selection_weight);
}

namespace {

/** What the subset search reads of the sorted applicable groups, packed apart from them. */
struct Candidates {
    std::vector<CAmount> amounts;
    std::vector<int> weights;
};

// A first pass takes its random bits in words of this many: RandomBits of up to 63 bits hands
// them out of the context's bit buffer low bit first, as that many RandomBool calls would
// (RandomBits(64) would skip the buffer). Marks are kept in words of the same width.
constexpr size_t WORD_BITS{63};

// Up to iterations rounds of two passes over the groups: the first takes each group on a random
// bit, the second every group the first left out. A group whose taking reaches the target within
// the weight is put back after the total is scored, so a pass goes on looking for a smaller one.
// False when `interrupted` ended the search.
bool RandomSubsetSearch(FastRandomContext& rng, const Candidates& groups, const CAmount& total_lower, const CAmount& target_value,
                        std::vector<char>& best_included, CAmount& best_value, int max_selection_weight, int iterations,
                        const SelectionInterrupt& interrupted)
{
    const size_t n{groups.amounts.size()};
    const size_t words{(n + WORD_BITS - 1) / WORD_BITS};
    // Two sets of a round's marks, a word list per pass: the set of the round that found the best
    // total is left as that round ended, and the next rounds write the other; the best subset is
    // read from it once, at the end, instead of copied at each improvement.
    std::vector<uint64_t> marks[2][2];
    for (auto& set : marks) {
        for (auto& pass : set) pass.resize(words);
    }
    // The best subset: the marks of `set` up to `group` of `pass`, `group` itself, and in the
    // second pass every mark of the first.
    struct BestAt {
        size_t set;
        int pass;
        size_t group;
    };
    std::optional<BestAt> best;
    size_t current{0};
    // Held in registers through the rounds: the references could alias the arrays.
    const CAmount target{target_value};
    CAmount best_total{total_lower};
    for (int round = 0; round < iterations && best_total != target; ++round) {
        if (interrupted && interrupted()) return false;
        CAmount total{0};
        int64_t weight{0};
        uint64_t reached{0};
        std::optional<BestAt> improved;
        for (int pass = 0; pass < 2 && !reached; ++pass) {
            std::vector<uint64_t>& taken{marks[current][pass]};
            const std::vector<uint64_t>& first{marks[current][0]};
            for (size_t w = 0; w < words; ++w) {
                const size_t base{w * WORD_BITS};
                const int bits{static_cast<int>(std::min(WORD_BITS, n - base))};
                const uint64_t offered{pass == 0 ? rng.RandomBits(bits) : ~first[w] & ((uint64_t{1} << bits) - 1)};
                const CAmount* const amounts{groups.amounts.data() + base};
                const int* const weights{groups.weights.data() + base};
                uint64_t kept{0}, word_reached{0};
                uint64_t rest{offered};
                // No branch on the bit: below the target a group offered is kept; at or above it,
                // within the weight, it is scored and put back. Which side a group falls on seldom
                // changes along a pass, so that branch is foreseen.
                for (int b = 0; b < bits; ++b, rest >>= 1) {
                    const uint64_t bit{rest & 1};
                    const CAmount next_total{total + amounts[b]};
                    const int64_t next_weight{weight + weights[b]};
                    uint64_t keep{bit};
                    if (next_total >= target) {
                        const uint64_t hit{bit & uint64_t{next_weight <= max_selection_weight}};
                        keep = bit ^ hit;
                        word_reached |= hit;
                        if ((hit & uint64_t{next_total < best_total}) != 0) {
                            best_total = next_total;
                            improved = BestAt{current, pass, base + static_cast<size_t>(b)};
                        }
                    }
                    total = keep ? next_total : total;
                    weight = keep ? next_weight : weight;
                    kept |= keep << b;
                }
                taken[w] = kept;
                reached |= word_reached;
            }
        }
        if (improved) {
            best = improved;
            current ^= 1;
        }
    }
    best_value = best_total;

    best_included.assign(n, true);
    if (best) {
        const auto marked = [&](int pass, size_t i) { return (marks[best->set][pass][i / WORD_BITS] >> (i % WORD_BITS)) & 1; };
        for (size_t i = 0; i < n; ++i) {
            const bool before{i < best->group};
            best_included[i] = i == best->group || (best->pass == 0 ? before && marked(0, i) : marked(0, i) || (before && marked(1, i)));
        }
    }
    return true;
}

} // namespace

util::Result<SelectionResult> KnapsackSolver(const std::vector<OutputGroup>& groups, std::vector<GroupIndex>& utxo_pool,
                                             const CAmount& target_value, CAmount change_target, FastRandomContext& rng,
                                             int max_selection_weight, const SelectionInterrupt& interrupted)
{
    SelectionResult result(target_value, SelectionAlgorithm::KNAPSACK);
    bool max_weight_exceeded{false};
    std::optional<GroupIndex> lowest_larger;
    std::vector<GroupIndex> applicable_groups;
    CAmount total_lower{0};

    ShuffleWithRng(utxo_pool, rng);
    for (const GroupIndex i : utxo_pool) {
        const OutputGroup& group{groups[i]};
        if (group.m_weight > max_selection_weight) {
            max_weight_exceeded = true;
            continue;
        }
        const CAmount amount{group.GetSelectionAmount()};
        if (amount == target_value) {
            result.AddInput(group);
            return result;
        } else if (amount < target_value + change_target) {
            applicable_groups.push_back(i);
            total_lower += amount;
        } else if (!lowest_larger || amount < groups[*lowest_larger].GetSelectionAmount()) {
            lowest_larger = i;
        }
    }

    if (total_lower == target_value) {
        for (const GroupIndex i : applicable_groups) result.AddInput(groups[i]);
        if (result.m_weight <= max_selection_weight) return result;
        max_weight_exceeded = true;
        result.Clear();
    }

    if (total_lower < target_value) {
        if (!lowest_larger) return max_weight_exceeded ? util::Result<SelectionResult>{ErrorMaxWeightExceeded()} : util::Error{};
        result.AddInput(groups[*lowest_larger]);
        return result;
    }

    SortList(groups, applicable_groups, WasteOf);
    Candidates candidates;
    candidates.amounts.reserve(applicable_groups.size());
    candidates.weights.reserve(applicable_groups.size());
    for (const GroupIndex i : applicable_groups) {
        candidates.amounts.push_back(groups[i].GetSelectionAmount());
        candidates.weights.push_back(groups[i].m_weight);
    }
    std::vector<char> best_included;
    CAmount best_value;
    if (!RandomSubsetSearch(rng, candidates, total_lower, target_value, best_included, best_value, max_selection_weight, 1000, interrupted)) {
        return ErrorSelectionInterrupted();
    }
    if (best_value != target_value && total_lower >= target_value + change_target &&
        !RandomSubsetSearch(rng, candidates, total_lower, target_value + change_target, best_included, best_value, max_selection_weight, 1000,
                            interrupted)) {
        return ErrorSelectionInterrupted();
    }

    // A subset that misses the change target, or one no smaller than the lowest larger group,
    // loses to that group.
    if (lowest_larger && ((best_value != target_value && best_value < target_value + change_target) ||
                          groups[*lowest_larger].GetSelectionAmount() <= best_value)) {
        result.AddInput(groups[*lowest_larger]);
    } else {
        for (size_t i = 0; i < applicable_groups.size(); ++i) {
            if (best_included[i]) result.AddInput(groups[applicable_groups[i]]);
        }
        if (result.m_weight > max_selection_weight) {
            if (!lowest_larger) return ErrorMaxWeightExceeded();
            result.Clear();
            result.AddInput(groups[*lowest_larger]);
        }
    }

    if (LogInstance().WillLogCategoryLevel(VLLog::SELECTCOINS, VLLog::Level::Debug)) {
        std::string log_message{"Coin selection best subset: "};
        for (size_t i = 0; i < applicable_groups.size(); ++i) {
            if (best_included[i]) log_message += FormatMoney(groups[applicable_groups[i]].m_value) + " ";
        }
        LogCategoryMessage(VLLog::SELECTCOINS, VLLog::Level::Debug, "%stotal %s\n", log_message, FormatMoney(best_value));
    }
    return result;
}

util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& utxo_pool, const CAmount& target_value, CAmount change_target,
                                             FastRandomContext& rng, int max_selection_weight)
{
    std::vector<GroupIndex> places{Places(utxo_pool)};
    auto result{KnapsackSolver(utxo_pool, places, target_value, change_target, rng, max_selection_weight)};
    Reorder(utxo_pool, places);
    return result;
}

} // namespace wallet
