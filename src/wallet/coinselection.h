#ifndef VORLENT_WALLET_COINSELECTION_H
#define VORLENT_WALLET_COINSELECTION_H

#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <random.h>
#include <util/check.h>
#include <util/result.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet {

//! Smallest change a randomised change target aims at, above the change fee.
static constexpr CAmount CHANGE_LOWER{50000};
//! Change targets stay below this, above the change fee.
static constexpr CAmount CHANGE_UPPER{1000000};

/** Uniform Fisher-Yates over the whole vector: position i swaps with i + RandomRange(n - i),
 *  from the first position to the last but one. Every shuffle of coins and groups uses it, so
 *  that a seeded context fixes the order. */
template <typename T>
void ShuffleWithRng(std::vector<T>& items, FastRandomContext& rng)
{
    if (items.size() < 2) return;
    for (size_t i = 0; i + 1 < items.size(); ++i) {
        const size_t j = i + rng.RandomRange(items.size() - i);
        if (j != i) std::swap(items[i], items[j]);
    }
}

/** One spendable coin with its fee-adjusted value. Shared by pointer once grouped, so that the
 *  long-term fee an OutputGroup writes is seen by every holder. */
struct COutput {
    COutPoint outpoint;
    CTxOut txout;
    //! Confirmation depth of the coin's transaction.
    int depth;
    //! Estimated virtual size of spending the coin; -1 when it cannot be estimated.
    int input_bytes;
    bool spendable;
    bool solvable;
    //! The coin lister judged the coin safe to spend.
    bool safe;
    int64_t time;
    //! The coin's transaction was sent by this wallet.
    bool from_me;
    //! Fee of spending the coin at the effective fee rate.
    std::optional<CAmount> fee;
    //! Output value minus fee.
    std::optional<CAmount> effective_value;
    //! Fee of spending the coin at the long-term fee rate; written by OutputGroup::Insert.
    CAmount long_term_fee{0};
    //! Fee raising the coin's unconfirmed ancestors to the target rate.
    CAmount ancestor_bump_fees{0};

    COutput(const COutPoint& outpoint, const CTxOut& txout, int depth, int input_bytes, bool spendable, bool solvable,
            bool safe, int64_t time, bool from_me, const std::optional<CFeeRate>& feerate = std::nullopt);

    CAmount GetEffectiveValue() const
    {
        Assert(effective_value.has_value());
        return *effective_value;
    }
    CAmount GetFee() const
    {
        Assert(fee.has_value());
        return *fee;
    }
    void ApplyBumpFee(CAmount bump_fee);
};

/** Limits a group has to meet in one selection attempt. */
struct CoinEligibilityFilter {
    //! Confirmations required of a group whose coins all come from the wallet's own transactions.
    int conf_mine;
    //! Confirmations required of any other group.
    int conf_theirs;
    uint64_t max_ancestors;
    uint64_t max_descendants;
    //! The output grouping also offers an address's incomplete last group.
    bool m_include_partial_groups{false};
};

/** The parameters of one selection run, filled by transaction creation. */
struct CoinSelectionParams {
    FastRandomContext& m_rng;
    //! Serialized size of the change output.
    int m_change_output_size{0};
    //! Estimated virtual size of spending the change output later.
    int m_change_spend_size{0};
    //! Randomised lower bound of the change aimed at.
    CAmount m_change_target{0};
    //! Smaller change is left to the fee.
    CAmount m_min_viable_change{0};
    //! Fee of the change output at the effective rate.
    CAmount m_change_fee{0};
    //! The change fee plus the fee of spending the change later at the discard rate.
    CAmount m_cost_of_change{0};
    CFeeRate m_effective_feerate;
    CFeeRate m_long_term_feerate;
    CFeeRate m_discard_feerate;
    //! Size of the transaction without inputs.
    int m_tx_noinputs_size{0};
    //! The fee is taken from the recipients' outputs.
    bool m_subtract_fee_outputs{false};
    bool m_avoid_partial_spends{false};
    bool m_include_unsafe_inputs{false};
    //! Largest transaction weight; 400000 when unset.
    std::optional<int> m_max_tx_weight;

    explicit CoinSelectionParams(FastRandomContext& rng) : m_rng{rng} {}
};

/** Coins spent together as a whole; copies share the coins. */
struct OutputGroup {
    std::vector<std::shared_ptr<COutput>> m_outputs;
    //! True while every coin was sent by this wallet.
    bool m_from_me{true};
    CAmount m_value{0};
    //! Smallest depth of the coins.
    int m_depth{999};
    //! Sum of the ancestor counts passed to Insert.
    size_t m_ancestors{0};
    //! Largest descendant count passed to Insert.
    size_t m_descendants{0};
    CAmount m_effective_value{0};
    CAmount m_fee{0};
    CAmount m_long_term_fee{0};
    CFeeRate m_long_term_feerate{0};
    //! Fees come from the recipients: selection counts raw values.
    bool m_subtract_fee_outputs{false};
    //! Sum of the coins' input weights.
    int m_weight{0};

    explicit OutputGroup(const CoinSelectionParams& params)
        : m_long_term_feerate{params.m_long_term_feerate}, m_subtract_fee_outputs{params.m_subtract_fee_outputs}
    {
    }

    void Insert(const std::shared_ptr<COutput>& output, size_t ancestors, size_t descendants);
    bool EligibleForSpending(const CoinEligibilityFilter& filter) const;
    //! What every algorithm measures a group by.
    CAmount GetSelectionAmount() const { return m_subtract_fee_outputs ? m_value : m_effective_value; }
};

/** Two lists of groups of one kind. */
struct Groups {
    //! Groups whose selection amount is above zero: branch and bound, CoinGrinder, single random draw.
    std::vector<OutputGroup> positive_group;
    //! Every group offered: the knapsack solver.
    std::vector<OutputGroup> mixed_group;
};

/** The groups of one selection attempt, by output type and all together. */
struct OutputGroupTypeMap {
    std::map<OutputType, Groups> groups_by_type;
    //! Every group pushed, in push order.
    Groups all_groups;

    void Push(const OutputGroup& group, OutputType type, bool insert_positive, bool insert_mixed);
};

/** A group's place in the one vector of a selection's groups. */
using GroupIndex = uint32_t;

/** Two lists of one kind, as places in one vector of groups; each list has its own order, which
 *  the algorithms change in place as they would the groups themselves. */
struct GroupIndexLists {
    std::vector<GroupIndex> positive_group;
    std::vector<GroupIndex> mixed_group;
};

/** One selection attempt's lists, by output type and all together, over one vector of groups. */
struct IndexedGroupTypeMap {
    std::map<OutputType, GroupIndexLists> groups_by_type;
    GroupIndexLists all_groups;
};

/** Asked between the rounds of a long search; true ends the selection. Empty: never. */
using SelectionInterrupt = std::function<bool()>;

enum class SelectionAlgorithm : uint8_t {
    BNB = 0,
    KNAPSACK = 1,
    SRD = 2,
    CG = 3,
    //! Only the inputs preselected by coin control.
    MANUAL = 4,
};

std::string GetAlgorithmName(SelectionAlgorithm algo);

/** The coins one algorithm chose, with its waste score. */
struct SelectionResult {
private:
    std::set<std::shared_ptr<COutput>> m_selected_inputs;
    std::optional<CAmount> m_waste;
    //! How much less the shared unconfirmed ancestors cost to bump than the coins' bump fees summed.
    CAmount m_bump_fee_group_discount{0};

    template <typename T>
    void InsertInputs(const T& inputs)
    {
        const size_t expected = m_selected_inputs.size() + inputs.size();
        m_selected_inputs.insert(inputs.begin(), inputs.end());
        if (m_selected_inputs.size() != expected) {
            throw std::runtime_error(StrFormatInternalBug("Shared UTXOs among selection results", "wallet/coinselection.h", __LINE__, "InsertInputs"));
        }
    }
    //! Effective values summed, plus the bump fee discount.
    CAmount GetSelectedEffectiveValue() const;

public:
    //! The amount the selection had to reach.
    CAmount m_target;
    SelectionAlgorithm m_algo;
    //! Amounts are effective values; the last group added decides.
    bool m_use_effective{false};
    //! Summed input weight.
    int m_weight{0};

    SelectionResult(CAmount target, SelectionAlgorithm algo) : m_target{target}, m_algo{algo} {}

    void AddInput(const OutputGroup& group);
    void AddInputs(const std::set<std::shared_ptr<COutput>>& inputs, bool subtract_fee_outputs);
    //! Adds the other's coins, target and weight; a MANUAL result takes the other's algorithm.
    void Merge(const SelectionResult& other);
    //! Drops the coins, the waste and the weight; target, algorithm and discount stay.
    void Clear();

    const std::set<std::shared_ptr<COutput>>& GetInputSet() const { return m_selected_inputs; }
    //! The coins in a fresh random order.
    std::vector<std::shared_ptr<COutput>> GetShuffledInputVector() const;
    CAmount GetSelectedValue() const;
    CAmount GetTotalBumpFees() const;
    /** A negative discount is a caller bug, except where the discount comes from two answers of
     *  the pool taken at different times (allow_negative): the pool may have changed between. */
    void SetBumpFeeDiscount(CAmount discount, bool allow_negative = false);

    //! The change the selection leaves, or 0 when it is below min_viable_change.
    CAmount GetChange(CAmount min_viable_change, CAmount change_fee) const;
    void RecalculateWaste(CAmount min_viable_change, CAmount change_cost, CAmount change_fee);
    CAmount GetWaste() const { return *Assert(m_waste); }

    //! Less waste first; at equal waste, more coins first.
    bool operator<(SelectionResult other) const;
};

/** The error of a search that a candidate over the weight limit stood in the way of. */
util::Error ErrorMaxWeightExceeded();

/** Change between CHANGE_LOWER and the smaller of twice the payment and CHANGE_UPPER, less one,
 *  above the change fee; the bare lower bound for payments up to 25000. */
CAmount GenerateChangeTarget(CAmount payment_value, CAmount change_fee, FastRandomContext& rng);

/** The selection with the least waste whose amount lies in [selection_target, selection_target +
 *  cost_of_change]. Sorts the pool; every group must have a positive selection amount. */
util::Result<SelectionResult> SelectCoinsBnB(std::vector<OutputGroup>& utxo_pool, const CAmount& selection_target,
                                             const CAmount& cost_of_change, int max_selection_weight);

/** The lightest selection reaching selection_target + change_target, of equal weights the
 *  smallest amount. Sorts the pool; every group must have a positive selection amount. */
util::Result<SelectionResult> CoinGrinder(std::vector<OutputGroup>& utxo_pool, const CAmount& selection_target,
                                          CAmount change_target, int max_selection_weight);

/** Groups in random order until they cover the target, the change fee and CHANGE_LOWER,
 *  dropping the smallest while the weight is over the limit. */
util::Result<SelectionResult> SelectCoinsSRD(const std::vector<OutputGroup>& utxo_pool, CAmount target_value,
                                             CAmount change_fee, FastRandomContext& rng, int max_selection_weight);

/** An exact match, else the subset closest above the target by random inclusion, else the
 *  smallest larger group. Shuffles the pool in place. */
util::Result<SelectionResult> KnapsackSolver(std::vector<OutputGroup>& utxo_pool, const CAmount& target_value,
                                             CAmount change_target, FastRandomContext& rng, int max_selection_weight);

/** The error of a selection ended by its interruption. */
util::Error ErrorSelectionInterrupted();

// The same algorithms over the groups a list names: the list is sorted or shuffled in place, the
// groups never move. The forms above run these over the places of their own vector.
util::Result<SelectionResult> SelectCoinsBnB(const std::vector<OutputGroup>& groups, std::vector<GroupIndex>& utxo_pool,
                                             const CAmount& selection_target, const CAmount& cost_of_change, int max_selection_weight);
util::Result<SelectionResult> CoinGrinder(const std::vector<OutputGroup>& groups, std::vector<GroupIndex>& utxo_pool,
                                          const CAmount& selection_target, CAmount change_target, int max_selection_weight);
util::Result<SelectionResult> SelectCoinsSRD(const std::vector<OutputGroup>& groups, const std::vector<GroupIndex>& utxo_pool,
                                             CAmount target_value, CAmount change_fee, FastRandomContext& rng, int max_selection_weight);
/** Ends with ErrorSelectionInterrupted() when `interrupted` answers true before a round. */
util::Result<SelectionResult> KnapsackSolver(const std::vector<OutputGroup>& groups, std::vector<GroupIndex>& utxo_pool,
                                             const CAmount& target_value, CAmount change_target, FastRandomContext& rng,
                                             int max_selection_weight, const SelectionInterrupt& interrupted = {});

} // namespace wallet

#endif // VORLENT_WALLET_COINSELECTION_H
