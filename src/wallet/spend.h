#ifndef VORLENT_WALLET_SPEND_H
#define VORLENT_WALLET_SPEND_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/script.h>
#include <util/result.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/recipient.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class SigningProvider;

namespace wallet {


/** The estimate of a signed transaction; both -1 when it cannot be sized. */
struct SignedTxSize {
    int64_t vsize{-1};
    int64_t weight{-1};
};

/** Virtual bytes of the input spending txout once signed, or -1 without a provider, a
 *  descriptor or a satisfaction. The outpoint plays no part in the estimate. */
int CalculateMaximumSignedInputSize(const CTxOut& txout, const COutPoint& outpoint, const SigningProvider* provider, bool can_grind_r,
                                    const CCoinControl* coin_control);
/** The largest size of tx once signed, txouts being the outputs its inputs spend in order. */
SignedTxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet* wallet, const std::vector<CTxOut>& txouts,
                                          const CCoinControl* coin_control = nullptr);
/** The same, the spent outputs looked up in the wallet, else among coin control's external
 *  outputs; {-1, -1} when one is found in neither. */
SignedTxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet* wallet, const CCoinControl* coin_control = nullptr)
    EXCLUSIVE_LOCKS_REQUIRED(wallet->m_wallet_mutex);

/** The wallet's available coins by output type, each list in the order the coins came. */
struct CoinsResult {
    std::map<OutputType, std::vector<COutput>> coins;

    //! Every coin, each type's list appended whole, in type order.
    std::vector<COutput> All() const;
    size_t Size() const;
    //! Shuffles each type's list by itself.
    void Shuffle(FastRandomContext& rng);
    void Add(OutputType type, const COutput& out);

    CAmount GetTotalAmount() const { return total_amount; }
    std::optional<CAmount> GetEffectiveTotalAmount() const { return total_effective_amount; }

    //! Raw output values summed.
    CAmount total_amount{0};
    //! Effective values summed, of the coins that carry one.
    std::optional<CAmount> total_effective_amount{0};
};

/** The descriptor text of each solvable coin a walk listed, but for native key hashes, from
 *  the descriptor its size estimate inferred over the wallet's solving provider for the script:
 *  a listing of the coins writes it without a second inference (a provider, and for a taproot
 *  coin a tweak of its key). Each script's text is kept once and packed (its checksum left to
 *  be computed again, its long runs of hex digits as bytes), and each coin holds only its
 *  text's number, so that a listing's peak grows by little beside its reply. */
class InferredDescriptorTexts
{
public:
    //! The text of the coin at `position` in its type's list of the walk's result into `text`;
    //! false when the coin is not solvable or pays a native key hash.
    bool Of(OutputType type, size_t position, std::string& text) const;

    //! For the walk: a script's text, and its number (NONE for a text without its checksum).
    uint32_t AddText(const std::string& text);
    //! For the walk: the next coin of the type, with its text's number or NONE.
    void AddCoin(OutputType type, uint32_t text) { m_coins[type].push_back(text); }
    //! For the walk: no more texts.
    void Done() { m_packed.shrink_to_fit(); }

    static constexpr uint32_t NONE{std::numeric_limits<uint32_t>::max()};

private:
    //! Every packed text, one after another.
    std::string m_packed;
    //! Where each text starts in m_packed; it ends where the next starts.
    std::vector<size_t> m_starts;
    //! Each type's coins, in their list's order: their texts' numbers.
    std::map<OutputType, std::vector<uint32_t>> m_coins;
};

/** The caller's limits on the coin walk. */
struct CoinFilterParams {
    CAmount min_amount{1};
    CAmount max_amount{MAX_MONEY};
    //! The walk stops once the raw total reaches it; MAX_MONEY: never.
    CAmount min_sum_amount{MAX_MONEY};
    //! The walk stops once this many coins are listed; 0: no limit.
    uint64_t max_count{0};
    bool only_spendable{true};
    bool include_immature_coinbase{false};
    bool skip_locked{true};
};

/** The coin control's preselected inputs, priced. */
struct PreSelectedInputs {
    std::set<std::shared_ptr<COutput>> coins;
    //! Effective values summed, raw values when the fee comes from the recipients.
    CAmount total_amount{0};

    void Insert(const COutput& output, bool subtract_fee_outputs);
};

/** Prices coin control's preselected inputs at the effective rate, with their bump fees; the
 *  first outpoint that is invalid, unknown or unsolvable fails the call. */
util::Result<PreSelectedInputs> FetchSelectedInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                    const CoinSelectionParams& coin_selection_params)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The wallet's coins that pass the filters; with a fee rate each carries its fee, effective
 *  value and the chain's bump fee for its unconfirmed ancestors. With `texts`, the listed
 *  coins' descriptor texts go there. */
CoinsResult AvailableCoins(const CWallet& wallet, const CCoinControl* coin_control = nullptr, std::optional<CFeeRate> feerate = std::nullopt,
                           const CoinFilterParams& params = {}, InferredDescriptorTexts* texts = nullptr)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
/** Spendable or not, without a fee rate: the unspent-output listing. */
CoinsResult AvailableCoinsListUnspent(const CWallet& wallet, const CCoinControl* coin_control = nullptr, CoinFilterParams params = {},
                                      InferredDescriptorTexts* texts = nullptr) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The output reached by following change back through first inputs to a non-change output
 *  of the wallet (or the last change output found). */
const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** The spendable coins by the address of their nearest non-change ancestor output. */
std::map<CTxDestination, std::vector<COutput>> ListCoins(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** One step of the eligibility ladder. */
struct SelectionFilter {
    CoinEligibilityFilter filter;
    bool allow_mixed_types{true};
};

/** Orders filters member by member, so that the grouping can be looked up by step. */
struct FilterLess {
    bool operator()(const CoinEligibilityFilter& a, const CoinEligibilityFilter& b) const;
};
using FilteredOutputGroups = std::map<CoinEligibilityFilter, OutputGroupTypeMap, FilterLess>;

/** The groups of one selection, each made once and held once, in the order GroupOutputs files
 *  them, with the ladder steps that admit each; a step's lists are places in `groups`, made when
 *  the step is tried. The coins are copied once, into one block that every group's and every
 *  result's pointer shares, so that freeing the pool walks no block a coin. */
class GroupPool
{
public:
    GroupPool(const CWallet& wallet, const CoinsResult& coins, const CoinSelectionParams& coin_sel_params,
              const std::vector<SelectionFilter>& filters);

    std::vector<OutputGroup> groups;
    //! The groups no step admits, in filing order.
    std::vector<GroupIndex> discarded;

    /** The lists of the ladder's step: the groups it admits, in filing order, by output type and
     *  all together; no entry of a type none of them has. A step whose filter an earlier step
     *  has offers that step's groups, each once. */
    IndexedGroupTypeMap Lists(size_t step) const;

private:
    struct Filing {
        OutputType type;
        bool positive;
        bool mixed;
        //! Bit k: step k admits the group; a repeated filter counts under its first step.
        uint32_t steps;
    };
    std::vector<Filing> m_filings;
    //! For each step, the first step of the same filter.
    std::vector<size_t> m_first_of_filter;

    void File(OutputType type, bool insert_positive, bool insert_mixed, uint32_t steps);
};

/** The groups each ladder step admits, by output type; groups no step admits are appended to
 *  ret_discarded_groups. */
FilteredOutputGroups GroupOutputs(const CWallet& wallet, const CoinsResult& coins, const CoinSelectionParams& coin_sel_params,
                                  const std::vector<SelectionFilter>& filters, std::vector<OutputGroup>& ret_discarded_groups);

/** Each output type alone, the least result winning; then, when allowed, all types together. */
util::Result<SelectionResult> AttemptSelection(interfaces::Chain& chain, const CAmount& nTargetValue, OutputGroupTypeMap& groups,
                                               const CoinSelectionParams& coin_selection_params, bool allow_mixed_output_types);

/** Runs the selection algorithms over one set of groups and keeps the least wasteful result,
 *  its bump fees set to what the chain charges for the shared unconfirmed ancestry. */
util::Result<SelectionResult> ChooseSelectionResult(interfaces::Chain& chain, const CAmount& nTargetValue, Groups& groups,
                                                    const CoinSelectionParams& coin_selection_params);

/** AttemptSelection and ChooseSelectionResult over lists of places in `groups`; a send's
 *  selection runs these. The lists are left in the orders the algorithms gave them. After an
 *  `interrupted` answer of true they end with ErrorSelectionInterrupted(). */
util::Result<SelectionResult> AttemptSelection(interfaces::Chain& chain, const CAmount& nTargetValue, const std::vector<OutputGroup>& groups,
                                               IndexedGroupTypeMap& lists, const CoinSelectionParams& coin_selection_params,
                                               bool allow_mixed_output_types, const SelectionInterrupt& interrupted);
util::Result<SelectionResult> ChooseSelectionResult(interfaces::Chain& chain, const CAmount& nTargetValue, const std::vector<OutputGroup>& groups,
                                                    GroupIndexLists& lists, const CoinSelectionParams& coin_selection_params,
                                                    const SelectionInterrupt& interrupted);

/** Walks the eligibility ladder from the strictest step to the loosest; with partial spends
 *  avoided and more than 100 coins the caller's coins are left shuffled. */
util::Result<SelectionResult> AutomaticCoinSelection(const CWallet& wallet, CoinsResult& available_coins, const CAmount& nTargetValue,
                                                     const CoinSelectionParams& coin_selection_params);

/** The preselected inputs, completed by an automatic selection where they fall short. */
util::Result<SelectionResult> SelectCoins(const CWallet& wallet, CoinsResult& available_coins, const PreSelectedInputs& pre_set_inputs,
                                          const CAmount& nTargetValue, const CCoinControl& coin_control,
                                          const CoinSelectionParams& coin_selection_params);

/** What a created transaction is. */
struct CreatedTransactionResult {
    CTransactionRef tx;
    //! Selected input value minus output value.
    CAmount fee;
    FeeCalculation fee_calc;
    std::optional<unsigned int> change_pos;

    CreatedTransactionResult(CTransactionRef _tx, CAmount _fee, std::optional<unsigned int> _change_pos, const FeeCalculation& _fee_calc)
        : tx(_tx), fee(_fee), fee_calc(_fee_calc), change_pos(_change_pos)
    {
    }
};

/** Serialized size of the recipient's output. */
size_t GetSerializeSizeForRecipient(const CRecipient& recipient);
bool IsDust(const CRecipient& recipient, const CFeeRate& dust_relay_fee);

/** Sets the lock time against fee sniping: the tip's height when the chain is current, now and
 *  then up to 99 blocks lower; 0 otherwise. Every input must be added and non-final. */
void DiscourageFeeSniping(CMutableTransaction& tx, FastRandomContext& rng_fast, interfaces::Chain& chain, const uint256& block_hash,
                          int block_height);

/** A new transaction paying the recipients from the wallet's coins; with a -maxapsfee of 0 or
 *  more a second attempt with partial spends avoided wins when it costs at most that much more.
 *  A failure gives the reserved change address back. Takes the wallet lock. */
util::Result<CreatedTransactionResult> CreateTransaction(CWallet& wallet, const std::vector<CRecipient>& vecSend,
                                                         std::optional<unsigned int> change_pos, const CCoinControl& coin_control,
                                                         bool sign = true);

/** Funds tx's inputs (kept, in their order) and the recipients as an unsigned transaction;
 *  tx must have no outputs. The inputs are locked in memory on success when asked. */
util::Result<CreatedTransactionResult> FundTransaction(CWallet& wallet, const CMutableTransaction& tx, const std::vector<CRecipient>& vecSend,
                                                       std::optional<unsigned int> change_pos, bool lockUnspents, CCoinControl coinControl);

} // namespace wallet

#endif // VORLENT_WALLET_SPEND_H
