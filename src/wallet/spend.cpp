/*
 * Builds the wallet's transactions: it lists the coins, groups them, selects a set that covers the
 * recipients and the fee, and then assembles, sizes, fee-adjusts and optionally signs the result.
 * CreateTransactionInternal drives this and fills one CoinSelectionParams step by step; its sizes
 * and fee rates must be set before coins are fetched or selected, because effective values and
 * weight limits come from them. Coins go from AvailableCoins through SelectCoins to
 * AutomaticCoinSelection, which tries a list of eligibility filters in order over one GroupPool
 * whose lists hold positions instead of copies. The final fee rests on a fresh estimate of the
 * whole transaction, made from inferred descriptors. The wallet lock is held from the listing to
 * the signing, so the chosen coins stay as they were listed.
 */
#include <wallet/spend.h>

#include <common/messages.h>
#include <consensus/validation.h>
#include <interfaces/chain.h>
#include <logging.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <script/solver.h>
#include <serialize.h>
#include <util/check.h>
#include <util/hasher.h>
#include <util/rbf.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace wallet {

// Largest weight of any transaction the wallet makes; coin control may lower it for selection.
static constexpr int MAX_TX_WEIGHT{400000};
// The smallest weight limit a caller may set: a transaction without inputs weighs about this.
static constexpr int MIN_TX_WEIGHT{260};
// Coins per group when every coin to one script is spent together.
static constexpr size_t OUTPUT_GROUP_MAX_ENTRIES{100};
// Assumed input size of spending change whose script the wallet cannot size.
static constexpr int DUMMY_NESTED_P2WPKH_INPUT_SIZE{91};
// A block this much older than now leaves the chain too stale to date a lock time after it.
static constexpr int64_t MAX_ANTI_FEE_SNIPING_TIP_AGE{8 * 60 * 60};
// The sequence of a non-replaceable input that still enables the lock time.
static constexpr uint32_t MAX_SEQUENCE_NONFINAL{CTxIn::SEQUENCE_FINAL - 1};

// A descriptor without an output type counts as non-segwit, and any type other than LEGACY as
// segwit, so a witness program wrapped in P2SH is included.
static bool DescriptorIsSegwit(const Descriptor& desc)
{
    const std::optional<OutputType> type{desc.GetOutputType()};
    return type && *type != OutputType::LEGACY;
}

/** Weight of one input once signed. The input, when given, only decides the signature size: its
 *  own scripts are not counted. */
static std::optional<int64_t> MaxSignedInputWeight(const Descriptor& desc, const std::optional<CTxIn>& txin, const CCoinControl* coin_control,
                                                   bool tx_is_segwit, bool can_grind_r)
{
    // Starts from whether the signer can grind for a low R, which makes signatures one byte
    // shorter; the larger size is the cautious choice when somebody else may sign.
    bool use_max_sig{!can_grind_r};
    // A signature made elsewhere may not be ground to a low R.
    if (!use_max_sig && coin_control) {
        use_max_sig = coin_control->m_include_watch_only || (txin && coin_control->IsExternalSelected(txin->prevout));
    }
    // Either bound can be missing, for example for a script that cannot be satisfied. The empty
    // result then travels up as a size of -1 or an empty SignedTxSize.
    std::optional<int64_t> sat_weight{desc.MaxSatisfactionWeight(use_max_sig)};
    const std::optional<int64_t> elems{desc.MaxSatisfactionElems()};
    if (!sat_weight || !elems) return std::nullopt;
    // A taproot key-path satisfaction is sized with a hash-type byte after the 64-byte
    // signature. The wallet signs with the default hash type, which leaves that byte out, so
    // its own signatures weigh one unit less; one made elsewhere may carry the byte.
    if (!use_max_sig && desc.GetOutputType() == OutputType::BECH32M) --*sat_weight;
    // With two witness elements the fixed part of a segwit input is 41 * 4 + 1 = 165 units, to
    // which the satisfaction is added. In the legacy case the satisfaction weight divided by 4 is
    // the scriptSig's length in bytes, and the length prefix in front of it grows from 1 to 3
    // bytes once that reaches 253.
    if (DescriptorIsSegwit(desc)) {
        // Outpoint, sequence, the empty scriptSig's length; the witness stack count is witness data.
        return (32 + 4 + 4 + 1) * WITNESS_SCALE_FACTOR + GetSizeOfCompactSize(*elems) + *sat_weight;
    }
    // Without a witness of its own the input still carries an empty stack in a segwit transaction.
    return (32 + 4 + 4 + GetSizeOfCompactSize(*sat_weight / WITNESS_SCALE_FACTOR)) * WITNESS_SCALE_FACTOR + (tx_is_segwit ? 1 : 0) + *sat_weight;
}

/** The descriptor of a script as every manager that knows it, and coin control's solving
 *  data, describe it; null when they cannot. */
static std::unique_ptr<Descriptor> InferInputDescriptor(const CWallet* wallet, const CCoinControl* coin_control, const CScript& script)
{
    // The providers are merged, so a script can be solved when one source knows its redeem script
    // and another its keys. A null wallet or coin control simply adds nothing. The external data
    // is copied because the merged provider owns what it is given.
    MultiSigningProvider providers;
    if (wallet) {
        for (const ScriptPubKeyMan* spkm : wallet->GetScriptPubKeyMans(script)) {
            if (auto provider = spkm->GetSolvingProvider(script)) providers.AddProvider(std::move(provider));
        }
    }
    if (coin_control) providers.AddProvider(std::make_unique<FlatSigningProvider>(coin_control->m_external_solving_data));
    return InferDescriptor(script, providers);
}

/** CalculateMaximumSignedInputSize, handing back the descriptor it inferred (null when none). */
static int MaximumSignedInputSize(const CTxOut& txout, const SigningProvider* provider, bool can_grind_r, const CCoinControl* coin_control,
                                  std::unique_ptr<Descriptor>& desc)
{
    // -1 stands for an input that cannot be sized: no provider, no descriptor, or no bound on its
    // satisfaction. Any other result implies that both the provider and `desc` are non-null, which
    // AvailableCoins relies on when it dereferences them.
    if (!provider) return -1;
    desc = InferDescriptor(txout.scriptPubKey, *provider);
    if (!desc) return -1;
    // Sized as part of a segwit transaction, so a legacy input includes one unit for its empty
    // witness stack. The conversion to virtual bytes rounds up: a weight of 273 becomes 69.
    const std::optional<int64_t> weight{MaxSignedInputWeight(*desc, std::nullopt, coin_control, /*tx_is_segwit=*/true, can_grind_r)};
    if (!weight) return -1;
    return static_cast<int>(GetVirtualTransactionSize(*weight, 0, 0));
}

// Drops the descriptor. AvailableCoins calls the inner function instead, because it may keep the
// descriptor's text.
int CalculateMaximumSignedInputSize(const CTxOut& txout, const COutPoint& /*outpoint*/, const SigningProvider* provider, bool can_grind_r,
                                    const CCoinControl* coin_control)
{
    std::unique_ptr<Descriptor> desc;
    return MaximumSignedInputSize(txout, provider, can_grind_r, coin_control, desc);
}

// A packed text is the text without its checksum, each run of HEX_RUN_MIN or more hex digits
// (of an even count, HEX_RUN_MAX at most) written as HEX_RUN, its byte count and its bytes.
// Descriptor texts are printable: HEX_RUN appears in none.
static constexpr char HEX_RUN{'\x01'};
// Marker and count cost two bytes, so the shortest run of 8 digits shrinks to 2 + 4 = 6 bytes,
// while one of 4 digits would gain nothing.
static constexpr size_t HEX_RUN_MIN{8};
// The count is stored in a single byte, which caps a run at 255 bytes or 510 digits; longer hex is
// split over several runs.
static constexpr size_t HEX_RUN_MAX{2 * 255};
static constexpr size_t CHECKSUM_LENGTH{8};

// Rebuilds the text of the coin at `position` in the list of its type: m_coins gives the text's
// number, m_starts where its packed form begins. Positions agree with a CoinsResult only while its
// lists keep the order in which AvailableCoins filled them. False means an unknown type or
// position, or a coin stored without a text; `text` is then left alone.
bool InferredDescriptorTexts::Of(OutputType type, size_t position, std::string& text) const
{
    const auto list{m_coins.find(type)};
    if (list == m_coins.end() || position >= list->second.size()) return false;
    const uint32_t number{list->second[position]};
    if (number == NONE) return false;
    // A text ends where the next one starts, and the last one ends with the buffer.
    const size_t end{number + 1 < m_starts.size() ? m_starts[number + 1] : m_packed.size()};
    text.clear();
    for (size_t i = m_starts[number]; i < end;) {
        if (m_packed[i] != HEX_RUN) {
            text += m_packed[i++];
            continue;
        }
        // Read through unsigned char because a count above 127, such as the 150 bytes of a
        // 300-digit run, would be negative where char is signed and turn into a huge size.
        const size_t bytes{static_cast<unsigned char>(m_packed[i + 1])};
        text += HexStr(MakeUCharSpan(std::string_view{m_packed}.substr(i + 2, bytes)));
        i += 2 + bytes;
    }
    // The checksum is a function of the text, so it is computed again here instead of being
    // stored.
    const std::string checksum{DescriptorChecksum(text)};
    text += '#';
    text += checksum;
    return true;
}

// Packs one text at the end of m_packed and returns its number, or NONE for a text without a
// checksum in the expected place. The length test comes first because the subtraction after it
// would otherwise wrap for a short text.
uint32_t InferredDescriptorTexts::AddText(const std::string& text)
{
    // Only a text with its checksum, as descriptors write themselves, is kept.
    if (text.size() <= CHECKSUM_LENGTH + 1 || text.find('#') != text.size() - CHECKSUM_LENGTH - 1) return NONE;
    // Recorded before anything is appended, since the present end of the buffer is where this text
    // begins. Its number is therefore its index in m_starts.
    m_starts.push_back(m_packed.size());
    const std::string_view body{std::string_view{text}.substr(0, text.size() - CHECKSUM_LENGTH - 1)};
    // Upper-case digits are left as plain characters. HexStr writes lower case, so a packed
    // upper-case run would come back changed and with another checksum.
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    for (size_t i = 0; i < body.size();) {
        size_t run{0};
        while (i + run < body.size() && run < HEX_RUN_MAX && is_hex(body[i + run])) ++run;
        // Two digits make a byte, so an odd run gives up its last digit. Nine digits are packed as
        // eight, and the ninth is looked at again in the next round.
        run -= run % 2;
        if (run < HEX_RUN_MIN) {
            m_packed += body[i++];
            continue;
        }
        m_packed += HEX_RUN;
        m_packed += static_cast<char>(run / 2);
        // The high digit comes first, so "a1" becomes the byte 0xa1 and HexStr restores the same
        // two characters.
        for (size_t k = i; k < i + run; k += 2) m_packed += static_cast<char>(HexDigit(body[k]) << 4 | HexDigit(body[k + 1]));
        i += run;
    }
    return static_cast<uint32_t>(m_starts.size() - 1);
}

// Here txouts[i] must be the output that tx.vin[i] spends. Two passes are needed: whether the
// transaction is segwit depends on all the inputs together, and each legacy input weighs one unit
// more if it is. One input that can't be sized empties the whole result, which callers recognise
// by a vsize of -1.
SignedTxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet* wallet, const std::vector<CTxOut>& txouts,
                                          const CCoinControl* coin_control)
{
    // Version, lock time and the two counts.
    int64_t weight{(4 + 4 + GetSizeOfCompactSize(tx.vin.size()) + GetSizeOfCompactSize(tx.vout.size())) * WITNESS_SCALE_FACTOR};

    // Each spent output's descriptor once: it decides the marker and then its input's weight.
    std::vector<std::unique_ptr<Descriptor>> descriptors;
    descriptors.reserve(txouts.size());
    bool is_segwit{false};
    for (const CTxOut& txout : txouts) {
        // A null entry is kept in the list so that the indexes stay in step with the inputs; it
        // matters later only if the caller gave no weight for that input.
        descriptors.push_back(InferInputDescriptor(wallet, coin_control, txout.scriptPubKey));
        if (descriptors.back() && DescriptorIsSegwit(*descriptors.back())) is_segwit = true;
    }
    // Marker and flag.
    if (is_segwit) weight += 2;

    for (const CTxOut& txout : tx.vout) {
        // The 8 bytes are the amount. A P2WPKH output with its 22-byte script weighs (8 + 1 + 22)
        // * 4 = 124 units.
        weight += (8 + GetSizeOfCompactSize(txout.scriptPubKey.size()) + txout.scriptPubKey.size()) * WITNESS_SCALE_FACTOR;
    }

    for (size_t i = 0; i < txouts.size(); ++i) {
        const CTxIn& txin{tx.vin.at(i)};
        std::optional<int64_t> txin_weight;
        // A weight set by the caller takes precedence, and it lets an input be counted whose
        // script nobody here can solve.
        if (coin_control) txin_weight = coin_control->GetInputWeight(txin.prevout);
        if (!txin_weight) {
            if (!descriptors[i]) return {};
            // The real input is passed so that an externally selected one gets the larger
            // signature size. Without a wallet a low R is assumed.
            txin_weight = MaxSignedInputWeight(*descriptors[i], txin, coin_control, is_segwit, wallet ? wallet->CanGrindR() : true);
            if (!txin_weight) return {};
        }
        assert(*txin_weight > -1);
        weight += *txin_weight;
    }
    return SignedTxSize{GetVirtualTransactionSize(weight, 0, 0), weight};
}

// Collects the spent outputs in input order, from the wallet's transactions first and then from
// coin control, and gives them to the overload above. An input found in neither place yields the
// empty result. The wallet is dereferenced for any input, so unlike in the other overload it must
// not be null.
SignedTxSize CalculateMaximumSignedTxSize(const CTransaction& tx, const CWallet* wallet, const CCoinControl* coin_control)
{
    std::vector<CTxOut> txouts;
    txouts.reserve(tx.vin.size());
    for (const CTxIn& input : tx.vin) {
        const auto mi = wallet->mapWallet.find(input.prevout.hash.ToUint256());
        if (mi != wallet->mapWallet.end()) {
            // An index past the outputs of one of the wallet's own transactions is treated as a
            // broken precondition, not as a missing output.
            assert(input.prevout.n < mi->second.m_tx->vout.size());
            txouts.push_back(mi->second.m_tx->vout.at(input.prevout.n));
            continue;
        }
        if (!coin_control) return {};
        const std::optional<CTxOut> txout{coin_control->GetExternalOutput(input.prevout)};
        if (!txout) return {};
        txouts.push_back(*txout);
    }
    return CalculateMaximumSignedTxSize(tx, wallet, txouts, coin_control);
}

// Copies the coins type by type, keeping the order inside each type's list.
std::vector<COutput> CoinsResult::All() const
{
    std::vector<COutput> all;
    all.reserve(Size());
    for (const auto& [type, list] : coins) all.insert(all.end(), list.begin(), list.end());
    return all;
}

size_t CoinsResult::Size() const
{
    size_t size{0};
    for (const auto& [type, list] : coins) size += list.size();
    return size;
}

// Coins are reordered within the list of their type and never change lists, so the totals stay
// valid.
void CoinsResult::Shuffle(FastRandomContext& rng)
{
    for (auto& [type, list] : coins) ShuffleWithRng(list, rng);
}

void CoinsResult::Add(OutputType type, const COutput& out)
{
    coins[type].push_back(out);
    total_amount += out.txout.nValue;
    // The effective total stays empty until a coin with an effective value arrives. A listing
    // without a fee rate thus has no effective total at all, as opposed to one of zero.
    if (out.effective_value) total_effective_amount = total_effective_amount.value_or(0) + *out.effective_value;
}

// When recipients pay the fee, a coin counts with its full value; otherwise with what is left
// after paying for its own input. A coin of 10000 with an input of 68 vbytes at 10 per vbyte then
// counts 9320. The amount is read and the coin copied here, so later changes to `output` have no
// effect.
void PreSelectedInputs::Insert(const COutput& output, bool subtract_fee_outputs)
{
    total_amount += subtract_fee_outputs ? output.txout.nValue : output.GetEffectiveValue();
    coins.insert(std::make_shared<COutput>(output));
}

util::Result<PreSelectedInputs> FetchSelectedInputs(const CWallet& wallet, const CCoinControl& coin_control,
                                                    const CoinSelectionParams& coin_selection_params)
{
    PreSelectedInputs result;
    const bool can_grind_r{wallet.CanGrindR()};
    const std::vector<COutPoint> selected{coin_control.ListSelected()};
    // One chain call covers all selected outpoints, and the lookup with at() further down needs an
    // entry for each of them.
    const std::map<COutPoint, CAmount> bump_fees{wallet.chain().calculateIndividualBumpFees(selected, coin_selection_params.m_effective_feerate)};
    for (const COutPoint& outpoint : selected) {
        // The size is sought in three places: the weight the caller set, the wallet's solving
        // data, and the external solving data. It stays -1 until one of them answers, and the
        // input is refused when none does.
        int input_bytes{-1};
        if (const std::optional<int64_t> weight{coin_control.GetInputWeight(outpoint)}) {
            input_bytes = static_cast<int>(GetVirtualTransactionSize(*weight, 0, 0));
        }
        CTxOut txout;
        if (const CWalletTx* wtx{wallet.GetWalletTx(outpoint.hash.ToUint256())}) {
            if (wtx->m_tx->vout.size() <= outpoint.n) {
                return util::Error{strprintf(TranslatedText("Invalid pre-selected input %s"), outpoint.ToString())};
            }
            txout = wtx->m_tx->vout.at(outpoint.n);
            if (input_bytes == -1) {
                input_bytes = CalculateMaximumSignedInputSize(txout, outpoint, wallet.GetSolvingProvider(txout.scriptPubKey).get(), can_grind_r,
                                                              &coin_control);
            }
        } else {
            // An output of a transaction the wallet does not have must have been supplied with the
            // selection, as FundTransaction does through SetTxOut.
            const std::optional<CTxOut> external{coin_control.GetExternalOutput(outpoint)};
            if (!external) return util::Error{strprintf(TranslatedText("Not found pre-selected input %s"), outpoint.ToString())};
            txout = *external;
        }
        // This also serves an output of one of the wallet's transactions that the wallet itself
        // could not size.
        if (input_bytes == -1) {
            input_bytes = CalculateMaximumSignedInputSize(txout, outpoint, &coin_control.m_external_solving_data, can_grind_r, &coin_control);
        }
        if (input_bytes == -1) return util::Error{strprintf(TranslatedText("Not solvable pre-selected input %s"), outpoint.ToString())};

        // The flags are fixed instead of looked up: the caller picked this coin, and preselected
        // coins go into the result without passing the eligibility filters.
        COutput output{outpoint, txout, /*depth=*/0, input_bytes, /*spendable=*/true, /*solvable=*/true, /*safe=*/true,
                       /*time=*/0, /*from_me=*/false, coin_selection_params.m_effective_feerate};
        // Has to precede Insert, which adds the effective value to the total and stores a copy.
        output.ApplyBumpFee(bump_fees.at(outpoint));
        result.Insert(output, coin_selection_params.m_subtract_fee_outputs);
    }
    return result;
}

// Walks the wallet's transactions, rejecting whole transactions first and then single outputs, and
// files each remaining coin under its output type. The work of solving a script is done once and
// its results reused for further coins paid to it. With a fee rate the coins get effective values
// and, at the end, their bump fees; without one they are only listed.
CoinsResult AvailableCoins(const CWallet& wallet, const CCoinControl* coin_control, std::optional<CFeeRate> feerate, const CoinFilterParams& params,
                           InferredDescriptorTexts* texts)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    CoinsResult result;
    // Coins on already spent-from addresses are left out only if the wallet has the flag and coin
    // control does not lift it. Without coin control the wallet's flag decides.
    const bool allow_used_addresses{!wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE) || (coin_control && !coin_control->m_avoid_reuse)};
    const int min_depth{coin_control ? coin_control->m_min_depth : DEFAULT_MIN_DEPTH};
    const int max_depth{coin_control ? coin_control->m_max_depth : DEFAULT_MAX_DEPTH};
    // Without coin control only safe coins are returned; including others takes an explicit
    // request.
    const bool only_safe{coin_control ? !coin_control->m_use_unsafe_inputs : true};
    const bool can_grind_r{wallet.CanGrindR()};
    std::vector<COutPoint> outpoints;
    // One walk proves each parent trusted once.
    std::set<uint256> trusted_parents;
    // The outputs paid to one script share what its solving provider tells of it: a provider
    // and a size estimate cost more than the rest of an output's checks. Only the answers are
    // kept, not the provider, whose keys and scripts would hold kilobytes a script.
    struct ScriptFacts {
        int input_bytes;
        TxoutType type;
        bool is_from_p2sh;
        //! A script hash whose redeem script the provider lacks.
        bool unknown_redeem;
        //! Its descriptor's text in `texts`, when asked for.
        uint32_t text;
    };
    // Found and inserted only, once a coin: an ordered search of a large wallet's scripts costs
    // a cache miss a step.
    std::unordered_map<CScript, ScriptFacts, SaltedSipHasher> by_script;

    for (const auto& [txid, wtx] : wallet.mapWallet) {
        if (wallet.IsTxImmatureCoinBase(wtx) && !params.include_immature_coinbase) continue;
        const int depth{wallet.GetTxDepthInMainChain(wtx)};
        if (depth < 0) continue;
        // An unconfirmed transaction outside the pool cannot be built on.
        if (depth == 0 && !wtx.InMempool()) continue;

        bool safe{CachedTxIsTrusted(wallet, wtx, trusted_parents)};
        // One side of a replacement may still vanish: neither is safe until one confirms.
        if (depth == 0 && (wtx.mapValue.count("replaces_txid") || wtx.mapValue.count("replaced_by_txid"))) safe = false;
        // Checked after the replacement rule above, which can turn a trusted transaction unsafe.
        if (only_safe && !safe) continue;
        if (depth < min_depth || depth > max_depth) continue;
        const bool from_me{CachedTxIsFromMe(wallet, wtx, ISMINE_ALL)};

        for (uint32_t i = 0; i < wtx.m_tx->vout.size(); ++i) {
            const CTxOut& output{wtx.m_tx->vout[i]};
            const COutPoint outpoint{Txid::FromUint256(txid), i};
            // Both bounds are inclusive: an output of exactly min_amount or max_amount is kept.
            if (output.nValue < params.min_amount || output.nValue > params.max_amount) continue;
            // Preselected coins are priced by FetchSelectedInputs.
            if (coin_control && coin_control->HasSelected() && coin_control->IsSelected(outpoint)) continue;
            if (wallet.IsLockedCoin(outpoint) && params.skip_locked) continue;
            if (wallet.IsSpent(outpoint)) continue;
            const IsMineType mine{wallet.IsMine(output)};
            if (mine == ISMINE_NO) continue;
            if (!allow_used_addresses && wallet.IsSpentKey(output.scriptPubKey)) continue;

            // For a script met before, `first` is false and the stored facts are used as they are.
            // For a new one the block below has to set each field, as later coins of that script
            // depend on them.
            auto [known, first]{by_script.try_emplace(output.scriptPubKey)};
            ScriptFacts& facts{known->second};
            if (first) {
                const std::unique_ptr<SigningProvider> provider{wallet.GetSolvingProvider(output.scriptPubKey)};
                std::unique_ptr<Descriptor> desc;
                facts.input_bytes = MaximumSignedInputSize(output, provider.get(), can_grind_r, coin_control, desc);
                std::vector<std::vector<uint8_t>> solutions;
                facts.type = Solver(output.scriptPubKey, solutions);
                facts.is_from_p2sh = false;
                facts.unknown_redeem = false;
                // A size above -1 implies a provider, which makes the dereference below valid.
                if (facts.type == TxoutType::SCRIPTHASH && facts.input_bytes > -1) {
                    CScript script;
                    // The script is solved a second time with the redeem script, so the type
                    // becomes that of the inner script. For P2SH-wrapped P2WPKH it changes from
                    // SCRIPTHASH to WITNESS_V0_KEYHASH, and is_from_p2sh remembers the wrapping,
                    // which the output type needs.
                    if (provider->GetCScript(CScriptID(uint160(solutions[0])), script)) {
                        facts.type = Solver(script, solutions);
                        facts.is_from_p2sh = true;
                    } else {
                        facts.unknown_redeem = true;
                    }
                }
                // A native key hash's descriptor costs the least to infer again, and is the most
                // common: kept, its texts would raise a listing's peak more than they save.
                const bool native_key_hash{facts.type == TxoutType::WITNESS_V0_KEYHASH && !facts.is_from_p2sh};
                // The descriptor is non-null here because the size is above -1. Coins without a
                // stored text carry NONE, and Of then returns false for them.
                facts.text = texts && facts.input_bytes > -1 && !native_key_hash ? texts->AddText(desc->ToString()) : InferredDescriptorTexts::NONE;
            }
            const int input_bytes{facts.input_bytes};
            const bool solvable{input_bytes > -1};
            // A watch-only coin counts as spendable only when coin control asks for such coins and
            // the input can be sized.
            const bool spendable{(mine & ISMINE_SPENDABLE) != ISMINE_NO ||
                                 ((mine & ISMINE_WATCH_ONLY) != ISMINE_NO && coin_control && coin_control->m_include_watch_only && solvable)};
            if (!spendable && params.only_spendable) continue;
            // Tested for each coin and not where the fact is found, since a later coin to the same
            // script skips that block and must be dropped too.
            if (facts.unknown_redeem) continue;
            const TxoutType type{facts.type};
            const bool is_from_p2sh{facts.is_from_p2sh};
            OutputType output_type;
            switch (type) {
            case TxoutType::PUBKEYHASH:
            // A script hash whose input could not be sized keeps this type, as its redeem script
            // was not looked at, and is listed as LEGACY. A P2SH output around a key-hash script
            // ends up here as well.
            case TxoutType::SCRIPTHASH:
                output_type = OutputType::LEGACY;
                break;
            case TxoutType::WITNESS_V0_KEYHASH:
            case TxoutType::WITNESS_V0_SCRIPTHASH:
                // Both version 0 programs are told apart by their wrapping alone: native ones are
                // BECH32, those inside a script hash P2SH_SEGWIT.
                output_type = is_from_p2sh ? OutputType::P2SH_SEGWIT : OutputType::BECH32;
                break;
            case TxoutType::WITNESS_V1_TAPROOT:
                output_type = OutputType::BECH32M;
                break;
            default:
                output_type = OutputType::UNKNOWN;
                break;
            }

            result.Add(output_type, COutput{outpoint, output, depth, input_bytes, spendable, solvable, safe, wtx.GetTxTime(), from_me, feerate});
            // Has to follow each Add with the same type, or the positions in the two structures
            // drift apart and coins get the texts of others.
            if (texts) texts->AddCoin(output_type, facts.text);
            // Only a fee rate prices them (a listing has none).
            if (feerate) outpoints.push_back(outpoint);

            // A sum of MAX_MONEY and a count of 0 mean no limit. Otherwise the walk stops with the
            // coin that reaches the limit: max_count 5 returns as soon as the fifth coin is in, so
            // which coins are returned depends on the order of mapWallet.
            if (params.min_sum_amount != MAX_MONEY && result.GetTotalAmount() >= params.min_sum_amount) return result;
            if (params.max_count > 0 && result.Size() >= params.max_count) return result;
        }
    }

    if (feerate) {
        // One chain call prices the whole list.
        const std::map<COutPoint, CAmount> bump_fees{wallet.chain().calculateIndividualBumpFees(outpoints, *feerate)};
        for (auto& [type, list] : result.coins) {
            // Each coin in the lists has an entry, because its outpoint was recorded whenever a
            // fee rate is given.
            for (COutput& coin : list) coin.ApplyBumpFee(bump_fees.at(coin.outpoint));
        }
    }
    return result;
}

// Overrides only_spendable in its own copy of the parameters, so coins the wallet cannot sign for
// are listed too. There is no fee rate, hence no effective values and no bump fees. Done is called
// once the last text has been added.
CoinsResult AvailableCoinsListUnspent(const CWallet& wallet, const CCoinControl* coin_control, CoinFilterParams params, InferredDescriptorTexts* texts)
{
    params.only_spendable = false;
    CoinsResult coins{AvailableCoins(wallet, coin_control, /*feerate=*/std::nullopt, params, texts)};
    if (texts) texts->Done();
    return coins;
}

// Follows change back to the payment it came from, along the first input of each transaction. If a
// coin received on A was spent with change to B, and B with change to C, then C resolves to A. The
// walk also stops at a transaction without inputs. The outpoint must belong to a wallet
// transaction, and the reference returned points into that wallet's transaction data.
const CTxOut& FindNonChangeParentOutput(const CWallet& wallet, const COutPoint& outpoint)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    const CWalletTx* wtx{Assert(wallet.GetWalletTx(outpoint.hash.ToUint256()))};
    const CTransaction* ptx{wtx->m_tx.get()};
    int n = outpoint.n;
    while (OutputIsChange(wallet, ptx->vout[n]) && !ptx->vin.empty()) {
        const COutPoint& prevout{ptx->vin[0].prevout};
        const CWalletTx* prev{wallet.GetWalletTx(prevout.hash.ToUint256())};
        // Stops at the last output known to be the wallet's own. The index is tested before IsMine
        // reads the output at that position.
        if (!prev || prev->m_tx->vout.size() <= prevout.n || !wallet.IsMine(prev->m_tx->vout[prevout.n])) break;
        ptx = prev->m_tx.get();
        n = prevout.n;
    }
    return ptx->vout[n];
}

// Files each coin under the address its money first came to, not the change address it may sit on
// now, so a payment and the change left over from it appear together. Locked coins are included.
std::map<CTxDestination, std::vector<COutput>> ListCoins(const CWallet& wallet)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    std::map<CTxDestination, std::vector<COutput>> result;
    CCoinControl coin_control;
    // A legacy watch-only wallet lists its solvable coins.
    coin_control.m_include_watch_only = wallet.GetLegacyScriptPubKeyMan() && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    CoinFilterParams params;
    params.only_spendable = false;
    params.skip_locked = false;
    for (const COutput& coin : AvailableCoins(wallet, &coin_control, /*feerate=*/std::nullopt, params).All()) {
        // In a wallet without private keys a coin that can be solved is enough, as signing happens
        // elsewhere.
        if (!coin.spendable && !(coin.solvable && wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS))) continue;
        CTxDestination address;
        if (!ExtractDestination(FindNonChangeParentOutput(wallet, coin.outpoint).scriptPubKey, address)) {
            // A bare key has no address; its key hash stands for it.
            if (const auto* pk = std::get_if<PubKeyDestination>(&address)) {
                address = PKHash(pk->GetPubKey());
            } else {
                continue;
            }
        }
        result[address].emplace_back(coin);
    }
    return result;
}

// Two filters count as the same when neither is less than the other; GroupPool finds repeated
// filters that way.
bool FilterLess::operator()(const CoinEligibilityFilter& a, const CoinEligibilityFilter& b) const
{
    // A field missing from these two lists would make filters that differ only in it look equal,
    // and GroupPool would merge their steps.
    return std::tie(a.conf_mine, a.conf_theirs, a.max_ancestors, a.max_descendants, a.m_include_partial_groups) <
           std::tie(b.conf_mine, b.conf_theirs, b.max_ancestors, b.max_descendants, b.m_include_partial_groups);
}

namespace {
/** Groups by (script, type): script length first, then bytes, then type. */
struct ScriptTypeLess {
    bool operator()(const std::pair<CScript, OutputType>& a, const std::pair<CScript, OutputType>& b) const
    {
        // A 22-byte script sorts before a 25-byte one whatever their bytes. GroupPool files its
        // groups while walking a map in this order, so the order of the groups follows from it.
        if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
        if (a.first != b.first) return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end());
        return a.second < b.second;
    }
};
using ScriptGroups = std::map<std::pair<CScript, OutputType>, std::vector<OutputGroup>, ScriptTypeLess>;
} // namespace

namespace {
// One slot per output type, for the lists of a step.
constexpr size_t TYPE_SLOTS{static_cast<size_t>(OutputType::UNKNOWN) + 1};
// The enumerator's value is the slot itself, so UNKNOWN has to have the highest one; File asserts
// that a type fits.
size_t SlotOf(OutputType type) { return static_cast<size_t>(type); }
} // namespace

// Builds every group once and notes for each which filters admit it, so that Lists can later
// assemble the groups of a step without copying. groups[i] and m_filings[i] describe the same
// group; both grow together, and nothing is removed. The chain is asked for the ancestry of each
// coin, since the filters judge by it.
GroupPool::GroupPool(const CWallet& wallet, const CoinsResult& coins, const CoinSelectionParams& coin_sel_params,
                     const std::vector<SelectionFilter>& filters)
{
    // A filing keeps one bit per filter in a 32-bit mask.
    Assert(filters.size() <= 32);
    // With partial spends avoided, a coin can end up in two groups, one mixed and one positive, so
    // there may be twice as many groups as coins to index.
    Assert(coins.Size() < std::numeric_limits<GroupIndex>::max() / 2);
    for (size_t k = 0; k < filters.size(); ++k) {
        // Finds the first filter equal to this one, at the latest the filter itself. For filters
        // A, B, A the entries become 0, 1, 0, and the third step reuses the bit of the first.
        size_t first{0};
        while (FilterLess{}(filters[first].filter, filters[k].filter) || FilterLess{}(filters[k].filter, filters[first].filter)) ++first;
        m_first_of_filter.push_back(first);
    }
    // Reserved whole, so that no pointer into it moves.
    const auto store{std::make_shared<std::vector<COutput>>()};
    store->reserve(coins.Size());
    // The returned pointer shares ownership of the whole vector while pointing at one element. The
    // coins therefore live as long as any group or selection result still holds one of them, even
    // after the pool is gone.
    const auto share = [&](const COutput& output) {
        store->push_back(output);
        return std::shared_ptr<COutput>{store, &store->back()};
    };
    // Returns a mask with bit k set when filter k admits the group; admitted by filters 0 and 2 it
    // is 1 + 4 = 5. Repeated filters get no bit of their own. A partial group also needs a filter
    // that accepts partial groups.
    const auto admitting = [&](const OutputGroup& group, bool is_partial) {
        uint32_t steps{0};
        for (size_t k = 0; k < filters.size(); ++k) {
            if (m_first_of_filter[k] != k || !group.EligibleForSpending(filters[k].filter)) continue;
            if (is_partial && !filters[k].filter.m_include_partial_groups) continue;
            steps |= uint32_t{1} << k;
        }
        return steps;
    };

    if (!coin_sel_params.m_avoid_partial_spends) {
        groups.reserve(coins.Size());
        m_filings.reserve(coins.Size());
        for (const auto& [type, outputs] : coins.coins) {
            for (const COutput& output : outputs) {
                size_t ancestors, descendants;
                wallet.chain().getTransactionAncestry(output.outpoint.hash.ToUint256(), ancestors, descendants);
                OutputGroup& group{groups.emplace_back(coin_sel_params)};
                group.Insert(share(output), ancestors, descendants);
                // Called after Insert, because eligibility and the selection amount depend on the
                // coin. The single group serves both lists; File keeps it out of the positive one
                // if its amount is not above zero.
                File(type, /*insert_positive=*/true, /*insert_mixed=*/true, admitting(group, /*is_partial=*/false));
            }
        }
        return;
    }

    // Each script is grouped twice: once with all of its coins, and once with those worth more
    // than their own input. The groups of 100 are cut separately, so a positive group need not
    // match a mixed one.
    ScriptGroups spk_to_groups;
    ScriptGroups spk_to_positive_groups;
    size_t group_count{0};
    const auto insert_output = [&](const std::shared_ptr<COutput>& output, OutputType type, size_t ancestors, size_t descendants,
                                   ScriptGroups& groups_map) {
        std::vector<OutputGroup>& key_groups{groups_map[std::make_pair(output->txout.scriptPubKey, type)]};
        // 250 coins to one script of one type make groups of 100, 100 and 50.
        if (key_groups.empty() || key_groups.back().m_outputs.size() >= OUTPUT_GROUP_MAX_ENTRIES) {
            key_groups.emplace_back(coin_sel_params);
            ++group_count;
        }
        key_groups.back().Insert(output, ancestors, descendants);
    };
    for (const auto& [type, outputs] : coins.coins) {
        for (const COutput& output : outputs) {
            size_t ancestors, descendants;
            wallet.chain().getTransactionAncestry(output.outpoint.hash.ToUint256(), ancestors, descendants);
            const auto shared_output{share(output)};
            // The test reads the effective value, so the coins must have been listed with a fee
            // rate.
            if (output.GetEffectiveValue() > 0) insert_output(shared_output, type, ancestors, descendants, spk_to_positive_groups);
            insert_output(shared_output, type, ancestors, descendants, spk_to_groups);
        }
    }

    // Counts the groups of both maps, so the vector is allocated once.
    groups.reserve(group_count);
    m_filings.reserve(group_count);
    const auto file_groups = [&](ScriptGroups& groups_map, bool positive_only) {
        for (auto& [key, key_groups] : groups_map) {
            // The last group is the partial one, when there are several.
            for (auto group_it = key_groups.rbegin(); group_it != key_groups.rend(); ++group_it) {
                // Walking backwards visits the last group first. Of the groups 100, 100 and 50 it
                // is the 50 that is marked partial; a script with a single group has no partial
                // one.
                const bool is_partial{key_groups.size() > 1 && group_it == key_groups.rbegin()};
                // The group has to be in the vector first, as both the eligibility check and File
                // look at its last element.
                groups.push_back(std::move(*group_it));
                File(key.second, positive_only, /*insert_mixed=*/!positive_only, admitting(groups.back(), is_partial));
            }
        }
    };
    file_groups(spk_to_groups, /*positive_only=*/false);
    file_groups(spk_to_positive_groups, /*positive_only=*/true);
}

// Files the group that was just appended to `groups`. It must be called exactly once for each, or
// the indexes of groups and filings stop matching.
void GroupPool::File(OutputType type, bool insert_positive, bool insert_mixed, uint32_t steps)
{
    Assert(SlotOf(type) < TYPE_SLOTS);
    // A group whose selection amount is zero or less is never marked positive, even when the
    // caller allows it.
    m_filings.push_back({type, insert_positive && groups.back().GetSelectionAmount() > 0, insert_mixed, steps});
    // No filter admits this group, so no step can use it. AutomaticCoinSelection subtracts such
    // groups from the available total.
    if (steps == 0) discarded.push_back(static_cast<GroupIndex>(groups.size() - 1));
}

// Assembles the lists of one step from the filings that carry its bit. A step that repeats an
// earlier filter gives the same lists as that one. The vectors belong to the caller, who may
// reorder them without touching the pool.
IndexedGroupTypeMap GroupPool::Lists(size_t step) const
{
    const uint32_t bit{uint32_t{1} << m_first_of_filter.at(step)};
    // Counted first, so that each list is sized once.
    std::array<bool, TYPE_SLOTS> present{};
    std::array<size_t, TYPE_SLOTS> positive{}, mixed{};
    for (const Filing& filing : m_filings) {
        if (!(filing.steps & bit)) continue;
        const size_t slot{SlotOf(filing.type)};
        present[slot] = true;
        // A flag adds 1 or 0, which turns the filings into list lengths.
        positive[slot] += filing.positive;
        mixed[slot] += filing.mixed;
    }
    IndexedGroupTypeMap lists;
    std::array<GroupIndexLists*, TYPE_SLOTS> by_slot{};
    size_t all_positive{0}, all_mixed{0};
    for (size_t slot = 0; slot < TYPE_SLOTS; ++slot) {
        if (!present[slot]) continue;
        by_slot[slot] = &lists.groups_by_type[static_cast<OutputType>(slot)];
        by_slot[slot]->positive_group.reserve(positive[slot]);
        by_slot[slot]->mixed_group.reserve(mixed[slot]);
        all_positive += positive[slot];
        all_mixed += mixed[slot];
    }
    lists.all_groups.positive_group.reserve(all_positive);
    lists.all_groups.mixed_group.reserve(all_mixed);
    // The filings are visited in index order, so each list starts out sorted. Mixed filings 0 and
    // 2 of BECH32 and 1 of LEGACY give the lists {0, 2} and {1}, and {0, 1, 2} for all types.
    for (GroupIndex i = 0; i < m_filings.size(); ++i) {
        const Filing& filing{m_filings[i]};
        if (!(filing.steps & bit)) continue;
        GroupIndexLists& of_type{*by_slot[SlotOf(filing.type)]};
        if (filing.positive) {
            of_type.positive_group.push_back(i);
            lists.all_groups.positive_group.push_back(i);
        }
        if (filing.mixed) {
            of_type.mixed_group.push_back(i);
            lists.all_groups.mixed_group.push_back(i);
        }
    }
    return lists;
}

// Gives the caller its own copies of the groups for each filter. AutomaticCoinSelection avoids
// that cost by working on the pool directly. The groups no filter admits are appended to
// ret_discarded_groups, which is not cleared first.
FilteredOutputGroups GroupOutputs(const CWallet& wallet, const CoinsResult& coins, const CoinSelectionParams& coin_sel_params,
                                  const std::vector<SelectionFilter>& filters, std::vector<OutputGroup>& ret_discarded_groups)
{
    const GroupPool pool{wallet, coins, coin_sel_params, filters};
    const auto copies = [&](const std::vector<GroupIndex>& list) {
        std::vector<OutputGroup> groups;
        groups.reserve(list.size());
        for (const GroupIndex i : list) groups.push_back(pool.groups[i]);
        return groups;
    };
    FilteredOutputGroups filtered_groups;
    for (size_t step = 0; step < filters.size(); ++step) {
        // A repeated filter would yield the same groups again, so its first entry stands.
        if (filtered_groups.count(filters[step].filter)) continue;
        const IndexedGroupTypeMap lists{pool.Lists(step)};
        // A filter that admits nothing gets no entry in the result.
        if (lists.groups_by_type.empty()) continue;
        OutputGroupTypeMap& map{filtered_groups[filters[step].filter]};
        for (const auto& [type, of_type] : lists.groups_by_type) map.groups_by_type[type] = {copies(of_type.positive_group), copies(of_type.mixed_group)};
        map.all_groups = {copies(lists.all_groups.positive_group), copies(lists.all_groups.mixed_group)};
    }
    for (const GroupIndex i : pool.discarded) ret_discarded_groups.push_back(pool.groups[i]);
    return filtered_groups;
}

// Separates the two kinds of failure used below. An error without text means that no selection was
// found and the next attempt may go on; one with text has a reason worth passing on to the user.
static bool HasErrorMessage(const util::Result<SelectionResult>& result)
{
    return !ResultErrorString(result).original.empty();
}

namespace {
// A caller's lists of groups moved into one vector, and back in the orders the selection left.
GroupIndexLists MoveIn(std::vector<OutputGroup>& pool, Groups& groups)
{
    // Each index is the pool's size before the group is added, so several calls can fill the same
    // pool: with three groups in it, the next list starts at 3.
    GroupIndexLists lists;
    for (auto [from, to] : {std::pair{&groups.positive_group, &lists.positive_group}, std::pair{&groups.mixed_group, &lists.mixed_group}}) {
        for (OutputGroup& group : *from) {
            to->push_back(static_cast<GroupIndex>(pool.size()));
            pool.push_back(std::move(group));
        }
    }
    return lists;
}
// Takes the groups in the order of the index lists, which the solvers may have changed, so the
// caller sees that order. The groups are moved out of the pool; an index must therefore occur only
// once across all lists given back.
void MoveOut(std::vector<OutputGroup>& pool, const GroupIndexLists& lists, Groups& groups)
{
    for (auto [from, to] : {std::pair{&lists.positive_group, &groups.positive_group}, std::pair{&lists.mixed_group, &groups.mixed_group}}) {
        to->clear();
        for (const GroupIndex i : *from) to->push_back(std::move(pool[i]));
    }
}
} // namespace

// Adapter for callers that hold whole groups: they are moved into one pool, selected by index and
// moved back. The way back is taken whether or not a selection was found. The empty interrupt
// means the selection can't be stopped early.
util::Result<SelectionResult> AttemptSelection(interfaces::Chain& chain, const CAmount& nTargetValue, OutputGroupTypeMap& groups,
                                               const CoinSelectionParams& coin_selection_params, bool allow_mixed_output_types)
{
    std::vector<OutputGroup> pool;
    IndexedGroupTypeMap lists;
    for (auto& [type, of_type] : groups.groups_by_type) lists.groups_by_type[type] = MoveIn(pool, of_type);
    lists.all_groups = MoveIn(pool, groups.all_groups);
    auto result{AttemptSelection(chain, nTargetValue, pool, lists, coin_selection_params, allow_mixed_output_types, {})};
    for (auto& [type, of_type] : groups.groups_by_type) MoveOut(pool, lists.groups_by_type.at(type), of_type);
    MoveOut(pool, lists.all_groups, groups.all_groups);
    return result;
}

// The same adapter for the lists of a single type.
util::Result<SelectionResult> ChooseSelectionResult(interfaces::Chain& chain, const CAmount& nTargetValue, Groups& groups,
                                                    const CoinSelectionParams& coin_selection_params)
{
    std::vector<OutputGroup> pool;
    GroupIndexLists lists{MoveIn(pool, groups)};
    auto result{ChooseSelectionResult(chain, nTargetValue, pool, lists, coin_selection_params, {})};
    MoveOut(pool, lists, groups);
    return result;
}

// Tries each output type by itself and takes the best of the results. Types are mixed only when
// none suffices alone: with a target of 5 and coins worth 3 in each of two types, both single
// attempts fail and the combined list is used.
util::Result<SelectionResult> AttemptSelection(interfaces::Chain& chain, const CAmount& nTargetValue, const std::vector<OutputGroup>& groups,
                                               IndexedGroupTypeMap& lists, const CoinSelectionParams& coin_selection_params,
                                               bool allow_mixed_output_types, const SelectionInterrupt& interrupted)
{
    std::vector<SelectionResult> results;
    for (auto& [type, of_type] : lists.groups_by_type) {
        auto result{ChooseSelectionResult(chain, nTargetValue, groups, of_type, coin_selection_params, interrupted)};
        // An error with a message ends the attempt, even if another type has already given a
        // result. One without a message just leaves this type out.
        if (HasErrorMessage(result)) return result;
        if (result) results.push_back(*result);
    }
    if (!results.empty()) return *std::min_element(results.begin(), results.end());
    // With a single type the combined list would hold the same groups and fail again.
    if (allow_mixed_output_types && lists.groups_by_type.size() >= 2) {
        return ChooseSelectionResult(chain, nTargetValue, groups, lists.all_groups, coin_selection_params, interrupted);
    }
    // No text, so the caller goes on with its next filter.
    return util::Error();
}

// Runs several solvers over the same groups, corrects each result for shared bump fees and returns
// the best by the ordering of SelectionResult. The solvers may reorder the index lists; the groups
// themselves are const.
util::Result<SelectionResult> ChooseSelectionResult(interfaces::Chain& chain, const CAmount& nTargetValue, const std::vector<OutputGroup>& groups,
                                                    GroupIndexLists& lists, const CoinSelectionParams& coin_selection_params,
                                                    const SelectionInterrupt& interrupted)
{
    std::vector<SelectionResult> results;
    std::vector<util::Result<SelectionResult>> errors;
    // Failures without text are dropped here, so only those with a reason can be reported.
    const auto append_error = [&](util::Result<SelectionResult>&& result) {
        if (HasErrorMessage(result)) errors.emplace_back(std::move(result));
    };

    // What remains for inputs. With the limit of 400000 and 42 bytes for everything else, as for
    // one P2WPKH recipient, it is 400000 - 42 * 4 = 399832.
    int max_selection_weight{coin_selection_params.m_max_tx_weight.value_or(MAX_TX_WEIGHT) -
                             coin_selection_params.m_tx_noinputs_size * WITNESS_SCALE_FACTOR};
    if (max_selection_weight <= 0) {
        return util::Error{TranslatedText("Maximum transaction weight is less than transaction weight without inputs")};
    }

    // Branch and bound looks for a selection without change, which the fee from the recipients rules out.
    if (!coin_selection_params.m_subtract_fee_outputs) {
        if (auto bnb_result{SelectCoinsBnB(groups, lists.positive_group, nTargetValue, coin_selection_params.m_cost_of_change, max_selection_weight)}) {
            results.push_back(*bnb_result);
        } else {
            append_error(std::move(bnb_result));
        }
    }

    // The others make change.
    max_selection_weight -= coin_selection_params.m_change_output_size * WITNESS_SCALE_FACTOR;
    // A result without change needs no room for a change output, so having one keeps this from
    // being an error.
    if (max_selection_weight < 0 && results.empty()) {
        return util::Error{TranslatedText("Maximum transaction weight is too low, can not accommodate change output")};
    }

    // This solver is given the mixed list, so groups that cost more than they bring can take part;
    // the others here get the positive list. It is also the one that receives the interrupt.
    if (auto knapsack_result{KnapsackSolver(groups, lists.mixed_group, nTargetValue, coin_selection_params.m_change_target,
                                            coin_selection_params.m_rng, max_selection_weight, interrupted)}) {
        results.push_back(*knapsack_result);
    } else {
        append_error(std::move(knapsack_result));
    }
    // A stop asked for during the rounds ends the selection with nothing chosen.
    if (interrupted && interrupted()) return ErrorSelectionInterrupted();

    // Minimising input weight is worth its time only when fees are high: with a long-term rate of
    // 10 per vbyte it runs above 30, and not at exactly 30.
    if (coin_selection_params.m_effective_feerate > CFeeRate{3 * coin_selection_params.m_long_term_feerate.GetFeePerK()}) {
        if (auto cg_result{CoinGrinder(groups, lists.positive_group, nTargetValue, coin_selection_params.m_change_target, max_selection_weight)}) {
            cg_result->RecalculateWaste(coin_selection_params.m_min_viable_change, coin_selection_params.m_cost_of_change,
                                        coin_selection_params.m_change_fee);
            results.push_back(*cg_result);
        } else {
            append_error(std::move(cg_result));
        }
    }

    if (auto srd_result{SelectCoinsSRD(groups, lists.positive_group, nTargetValue, coin_selection_params.m_change_fee, coin_selection_params.m_rng,
                                       max_selection_weight)}) {
        results.push_back(*srd_result);
    } else {
        append_error(std::move(srd_result));
    }

    // Of several messages the one from the solver that ran first is returned.
    if (results.empty()) {
        return errors.empty() ? util::Error() : std::move(errors.front());
    }

    std::vector<SelectionResult> priced;
    for (SelectionResult& result : results) {
        std::vector<COutPoint> outpoints;
        CAmount summed_bump_fees{0};
        CAmount effective_value{0};
        for (const auto& coin : result.GetInputSet()) {
            effective_value += coin->GetEffectiveValue();
            // The chain is asked only about unconfirmed coins. Confirmed ones still count towards
            // the effective value above.
            if (coin->depth > 0) continue;
            outpoints.push_back(coin->outpoint);
            summed_bump_fees += coin->ancestor_bump_fees;
        }
        // Coins can share an unconfirmed ancestor whose fee needs raising just once. If two coins
        // were each charged 500 for the same parent and the combined fee is 500, the discount is
        // 1000 - 500 = 500.
        const std::optional<CAmount> combined_bump_fee{chain.calculateCombinedBumpFee(outpoints, coin_selection_params.m_effective_feerate)};
        if (!combined_bump_fee) {
            return util::Error{TranslatedText("Failed to calculate bump fees, because unconfirmed UTXOs depend on enormous cluster of unconfirmed transactions.")};
        }
        // The individual fees were asked when the coins were listed and the combined one now, each
        // under its own pool lock: a pool change in between can make the combined fee the larger,
        // and then the discount is negative. The pool's latest answer is what the result pays.
        const CAmount discount{summed_bump_fees - *combined_bump_fee};
        if (discount != 0) result.SetBumpFeeDiscount(discount, /*allow_negative=*/true);
        // A result the larger fee leaves short of the target is no selection any more.
        if (result.m_use_effective && effective_value + discount < nTargetValue) continue;
        // Follows the discount, so that the waste by which the results are compared takes it into
        // account.
        result.RecalculateWaste(coin_selection_params.m_min_viable_change, coin_selection_params.m_cost_of_change, coin_selection_params.m_change_fee);
        priced.push_back(std::move(result));
    }
    // There were results, but the larger bump fees left all of them short. Without a text this
    // counts as nothing found, and the next filter is tried.
    if (priced.empty()) return util::Error();
    return *std::min_element(priced.begin(), priced.end());
}

// Looks for a selection by trying filters in order of preference, and the first step that gives
// one ends the search. The groups are built once for all steps. Before any solver runs, the amount
// that some filter admits is compared with the target.
util::Result<SelectionResult> AutomaticCoinSelection(const CWallet& wallet, CoinsResult& available_coins, const CAmount& value_to_select,
                                                     const CoinSelectionParams& coin_selection_params)
{
    unsigned int limit_ancestor_count{0};
    unsigned int limit_descendant_count{0};
    wallet.chain().getPackageLimits(limit_ancestor_count, limit_descendant_count);
    // At least 1, because the filters below subtract one, which would wrap to a huge unsigned
    // number for a limit of 0.
    const size_t max_ancestors{std::max<size_t>(1, limit_ancestor_count)};
    const size_t max_descendants{std::max<size_t>(1, limit_descendant_count)};
    const bool reject_long_chains{wallet.m_reject_long_chains};

    // Groups of 100 are filled in list order: a shuffle spreads the coins of a script over them.
    if (coin_selection_params.m_avoid_partial_spends && available_coins.Size() > OUTPUT_GROUP_MAX_ENTRIES) {
        available_coins.Shuffle(coin_selection_params.m_rng);
    }

    // The first number is the confirmations asked of the wallet's own coins, the second that of
    // coins from others. The strict first step does not combine output types; a later step may,
    // before coins of lower quality are considered.
    std::vector<SelectionFilter> ordered_filters{
        {CoinEligibilityFilter{1, 6, 0, 0}, /*allow_mixed_types=*/false},
        {CoinEligibilityFilter{1, 1, 0, 0}},
    };
    if (wallet.m_spend_zeroconf_change) {
        ordered_filters.push_back({CoinEligibilityFilter{0, 1, 2, 2}});
        // Chains are allowed to grow step by step. With limits of 25, the three filters from here
        // on accept 4, 12 and 24; with limits of 6 they accept 2, 3 and 5.
        ordered_filters.push_back({CoinEligibilityFilter{0, 1, std::min<uint64_t>(4, max_ancestors / 3), std::min<uint64_t>(4, max_descendants / 3)}});
        ordered_filters.push_back({CoinEligibilityFilter{0, 1, max_ancestors / 2, max_descendants / 2}});
        ordered_filters.push_back({CoinEligibilityFilter{0, 1, max_ancestors - 1, max_descendants - 1, /*m_include_partial_groups=*/true}});
        // Zero confirmations for coins from others are accepted only when the caller asked for
        // unsafe inputs.
        if (coin_selection_params.m_include_unsafe_inputs) {
            ordered_filters.push_back({CoinEligibilityFilter{0, 0, max_ancestors - 1, max_descendants - 1, /*m_include_partial_groups=*/true}});
        }
        // Ignoring the chain limits makes sense only if the finished transaction is not tested
        // against them, which SignAndCheckTransaction does under the same setting.
        if (!reject_long_chains) {
            ordered_filters.push_back({CoinEligibilityFilter{0, 1, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(),
                                                             /*m_include_partial_groups=*/true}});
        }
    }

    // The send's selection holds each group once from here on, its lists as places.
    const GroupPool pool{wallet, available_coins, coin_selection_params, ordered_filters};

    CAmount total_discarded{0};
    CAmount total_unconf_long_chain{0};
    for (const GroupIndex i : pool.discarded) {
        const OutputGroup& group{pool.groups[i]};
        total_discarded += group.GetSelectionAmount();
        // The highest limited filters admit at most one below the limit, so a discarded group at
        // or above it failed, at least in part, because of its chain.
        if (group.m_ancestors >= max_ancestors || group.m_descendants >= max_descendants) total_unconf_long_chain += group.GetSelectionAmount();
    }
    // Reports a shortage without running a solver. With 10 available and 8 of it discarded, a
    // target of 5 cannot be met; if those 8 all sit in long chains, the message names the chains
    // as the reason.
    if (CAmount total_amount{available_coins.GetTotalAmount() - total_discarded}; total_amount < value_to_select) {
        if (total_unconf_long_chain >= value_to_select) {
            return util::Error{TranslatedText("Unconfirmed UTXOs are available, but spending them creates a chain of transactions that will be rejected by the mempool")};
        }
        return util::Error();
    }

    const SelectionInterrupt interrupted{[&wallet] { return wallet.chain().shutdownRequested(); }};
    std::optional<util::Result<SelectionResult>> first_error;
    for (size_t step = 0; step < ordered_filters.size(); ++step) {
        // Made anew for each step, since the solvers reorder the lists they are given.
        IndexedGroupTypeMap lists{pool.Lists(step)};
        if (lists.groups_by_type.empty()) continue;
        auto result{AttemptSelection(wallet.chain(), value_to_select, pool.groups, lists, coin_selection_params, ordered_filters[step].allow_mixed_types,
                                     interrupted)};
        if (result) return result;
        if (interrupted()) return ErrorSelectionInterrupted();
        // A later filter may still succeed, so the error is only remembered. The first one is kept
        // because it belongs to the preferred coins.
        if (HasErrorMessage(result) && !first_error) first_error = std::move(result);
    }
    if (first_error) return std::move(*first_error);
    return util::Error();
}

// Combines the caller's preselected coins with an automatic selection for whatever they leave
// uncovered.
util::Result<SelectionResult> SelectCoins(const CWallet& wallet, CoinsResult& available_coins, const PreSelectedInputs& pre_set_inputs,
                                          const CAmount& nTargetValue, const CCoinControl& coin_control,
                                          const CoinSelectionParams& coin_selection_params)
{
    // If the target is 100000 and the preselected coins count 30000, the wallet has to find 70000.
    // Zero or less means that they suffice.
    const CAmount selection_target{nTargetValue - pre_set_inputs.total_amount};
    if (!coin_control.m_add_other_inputs && selection_target > 0) {
        return util::Error{TranslatedText("The preselected coins total amount does not cover the transaction target. "
                             "Please allow other inputs to be automatically selected or include more coins manually")};
    }

    // No further coin is added when the preselected ones cover the target, even if the caller
    // would allow it.
    if (selection_target <= 0) {
        SelectionResult result{nTargetValue, SelectionAlgorithm::MANUAL};
        result.AddInputs(pre_set_inputs.coins, coin_selection_params.m_subtract_fee_outputs);
        result.RecalculateWaste(coin_selection_params.m_min_viable_change, coin_selection_params.m_cost_of_change, coin_selection_params.m_change_fee);
        return result;
    }

    // Compared in the same terms as the target: full values when recipients pay the fee, otherwise
    // values after input fees. A shortage is thus found before any group is built.
    const CAmount available_coins_total_amount{coin_selection_params.m_subtract_fee_outputs ? available_coins.GetTotalAmount()
                                                                                            : available_coins.GetEffectiveTotalAmount().value_or(0)};
    if (selection_target > available_coins_total_amount) return util::Error();

    auto op_selection_result{AutomaticCoinSelection(wallet, available_coins, selection_target, coin_selection_params)};
    if (!op_selection_result) return op_selection_result;

    if (!pre_set_inputs.coins.empty()) {
        // Its target is its own amount, so this target and that of the automatic selection add up
        // to nTargetValue.
        SelectionResult preselected{pre_set_inputs.total_amount, SelectionAlgorithm::MANUAL};
        preselected.AddInputs(pre_set_inputs.coins, coin_selection_params.m_subtract_fee_outputs);
        op_selection_result->Merge(preselected);
        op_selection_result->RecalculateWaste(coin_selection_params.m_min_viable_change, coin_selection_params.m_cost_of_change,
                                              coin_selection_params.m_change_fee);
        const int max_inputs_weight{coin_selection_params.m_max_tx_weight.value_or(MAX_TX_WEIGHT) -
                                    coin_selection_params.m_tx_noinputs_size * WITNESS_SCALE_FACTOR};
        // The solvers limited only the weight of the inputs they picked themselves. The
        // preselected ones come on top of that, so the sum has to be tested after the merge.
        if (op_selection_result->m_weight > max_inputs_weight) {
            return util::Error{TranslatedText("The combination of the pre-selected inputs and the wallet automatic inputs selection exceeds the transaction "
                                 "maximum weight. Please try sending a smaller amount or manually consolidating your wallet's UTXOs")};
        }
    }
    return op_selection_result;
}

// Amount, script length and script: 8 + 1 + 22 = 31 bytes for P2WPKH.
size_t GetSerializeSizeForRecipient(const CRecipient& recipient)
{
    const CScript script{GetScriptForDestination(recipient.destination)};
    return 8 + GetSizeOfCompactSize(script.size()) + script.size();
}

bool IsDust(const CRecipient& recipient, const CFeeRate& dust_relay_fee)
{
    return ::IsDust(CTxOut(recipient.amount, GetScriptForDestination(recipient.destination)), dust_relay_fee);
}

static bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash)
{
    // During the initial download the tip says nothing about the current height, so its age is not
    // even looked at.
    if (chain.isInitialBlockDownload()) return false;
    int64_t block_time;
    // Writes the block's time into block_time; if the block is not found, the check throws and the
    // variable is not read.
    CHECK_NONFATAL(chain.findBlock(block_hash, interfaces::FoundBlock().time(block_time)));
    return block_time >= GetTime() - MAX_ANTI_FEE_SNIPING_TIP_AGE;
}

// Sets the lock time to the tip's height, so the transaction can be mined in the next block at the
// earliest. The asserts at the end tie the result to a block height, not a time, and to no more
// than the present height.
void DiscourageFeeSniping(CMutableTransaction& tx, FastRandomContext& rng_fast, interfaces::Chain& chain, const uint256& block_hash,
                          int block_height)
{
    // A lock time needs an input that is not final.
    Assert(!tx.vin.empty());
    for (const CTxIn& in : tx.vin) {
        // Both values leave the lock time in force. Any other sequence is refused, which is why
        // AddInputs does not call this once the caller has set one.
        Assert(in.nSequence == MAX_SEQUENCE_NONFINAL || in.nSequence == MAX_VIP125_RBF_SEQUENCE);
    }
    if (IsCurrentForAntiFeeSniping(chain, block_hash)) {
        // A miner reorganising the tip cannot take it; now and then a lower height hides the
        // transactions that were held back (privacy among those delayed for other reasons).
        tx.nLockTime = block_height;
        if (rng_fast.RandomRange(10) == 0) {
            // Goes back by 0 to 99 blocks. The subtraction is done in signed numbers so that near
            // the start of the chain, at height 50 with a step of 70, the result is capped at 0
            // instead of wrapping.
            tx.nLockTime = std::max(0, int(tx.nLockTime) - int(rng_fast.RandomRange(100)));
        }
    } else {
        // A lagging chain would give its height away.
        tx.nLockTime = 0;
    }
    assert(tx.nLockTime < LOCKTIME_THRESHOLD);
    assert(tx.nLockTime <= uint64_t(block_height));
}

// Internal bugs name this file, the line and the function.
#define SPEND_INTERNAL_BUG(msg) util::Error{Untranslated(StrFormatInternalBug((msg), "wallet/spend.cpp", __LINE__, __func__))}

/** What the recipients ask for: the sum of their amounts, and how many pay the fee from theirs. */
struct RecipientsTotal {
    CAmount amount{0};
    unsigned int subtract_fee_from{0};
};

/** The selection parameters that follow from the options and the recipients alone. Fails on a
 *  weight limit out of range or on a recipient's dust amount. */
static util::Result<RecipientsTotal> SetRecipientParams(const CWallet& wallet, const std::vector<CRecipient>& vecSend,
                                                        const CCoinControl& coin_control, const CFeeRate& dust_relay_fee,
                                                        CoinSelectionParams& params)
{
    // The caller's limit may lie anywhere from MIN_TX_WEIGHT to MAX_TX_WEIGHT, both included.
    // Without one the largest applies.
    const int max_weight{coin_control.m_max_weight.value_or(MAX_TX_WEIGHT)};
    if (max_weight < MIN_TX_WEIGHT || max_weight > MAX_TX_WEIGHT) {
        return util::Error{strprintf(TranslatedText("Maximum transaction weight must be between %d and %d"), MIN_TX_WEIGHT, MAX_TX_WEIGHT)};
    }
    params.m_long_term_feerate = wallet.m_consolidate_fee_rate;
    params.m_avoid_partial_spends = coin_control.m_avoid_partial_spends.value_or(wallet.m_avoid_partial_spends);
    params.m_include_unsafe_inputs = coin_control.m_use_unsafe_inputs;
    params.m_max_tx_weight = max_weight;
    // Version, lock time, the input and output counts, and the output count once more.
    params.m_tx_noinputs_size = 10 + GetSizeOfCompactSize(vecSend.size());
    params.m_subtract_fee_outputs = false;

    RecipientsTotal total;
    for (const CRecipient& recipient : vecSend) {
        // Tested on the full amount, before any fee is taken from it; SubtractFeeFromRecipients
        // repeats the test on the reduced output.
        if (IsDust(recipient, dust_relay_fee)) return util::Error{TranslatedText("Transaction amount too small")};
        // A single P2WPKH recipient brings the size to 10 + 1 + 31 = 42 bytes.
        params.m_tx_noinputs_size += GetSerializeSizeForRecipient(recipient);
        total.amount += recipient.amount;
        if (recipient.subtract_fee_from_amount) {
            ++total.subtract_fee_from;
            // One such recipient switches the whole selection to full coin values. It is set
            // together with the count, so the division in SubtractFeeFromRecipients never has a
            // divisor of zero.
            params.m_subtract_fee_outputs = true;
        }
    }
    return total;
}

/** The change output's script, the caller's or a newly reserved one, and its sizes in the
 *  parameters. A failed reservation is no error yet: `error` keeps it for when change turns out
 *  to be needed. */
static CScript PrepareChangeScript(const CWallet& wallet, const CCoinControl& coin_control, ReserveDestination& reservedest,
                                   CoinSelectionParams& params, bilingual_str& error)
{
    CScript scriptChange;
    // With a destination from the caller nothing is reserved from the wallet.
    if (!std::get_if<CNoDestination>(&coin_control.m_change_dest)) {
        scriptChange = GetScriptForDestination(coin_control.m_change_dest);
    } else {
        const auto op_dest{reservedest.GetReservedDestination(true)};
        if (!op_dest) {
            error = TranslatedText("Transaction needs a change address, but we can't generate it.") + Untranslated(" ") + ResultErrorString(op_dest);
        } else {
            scriptChange = GetScriptForDestination(*op_dest);
            // A valid destination and a non-empty script must go together, because an empty script
            // is later taken as the sign of a failed reservation.
            CHECK_NONFATAL(IsValidDestination(*op_dest) != scriptChange.empty());
        }
    }
    // The amount takes 8 bytes whatever its value, so a prototype of 0 has the right size. After a
    // failed reservation the script is empty and the size is 9 bytes.
    const CTxOut change_prototype_txout(0, scriptChange);
    params.m_change_output_size = GetSerializeSize(change_prototype_txout);

    // Sized without coin control, as an input the wallet would sign itself. The result is -1 when
    // the wallet has no solving data for the script, for example when the caller's change address
    // belongs to someone else.
    int change_spend_size{CalculateMaximumSignedInputSize(change_prototype_txout, COutPoint(), wallet.GetSolvingProvider(scriptChange).get(),
                                                          wallet.CanGrindR(), nullptr)};
    params.m_change_spend_size = change_spend_size == -1 ? DUMMY_NESTED_P2WPKH_INPUT_SIZE : change_spend_size;
    return scriptChange;
}

/** The fee rates, and what change costs at them. Fails on a requested rate below the wallet's
 *  minimum, or when the rate would be the fallback fee and that is disabled. */
static util::Result<void> SetFeeParams(const CWallet& wallet, const CCoinControl& coin_control, const CScript& scriptChange,
                                       const CAmount recipients_average, CoinSelectionParams& params, FeeCalculation& feeCalc)
{
    params.m_discard_feerate = GetDiscardRate(wallet);
    // Also fills feeCalc, whose reason is examined below and which ends up in the log and in the
    // result.
    params.m_effective_feerate = GetMinimumFeeRate(wallet, coin_control, &feeCalc);
    // The effective rate can be higher than the requested one. The request is then refused instead
    // of silently paying more.
    if (coin_control.m_fee_rate && *coin_control.m_fee_rate < params.m_effective_feerate) {
        return util::Error{strprintf(TranslatedText("Fee rate (%s) is lower than the minimum fee rate setting (%s)"),
                                     coin_control.m_fee_rate->ToString(FeeEstimateMode::KEL_VB),
                                     params.m_effective_feerate.ToString(FeeEstimateMode::KEL_VB))};
    }
    if (feeCalc.reason == FeeReason::FallbackFee && !wallet.m_fallback_fee_allowed) {
        return util::Error{strprintf(TranslatedText("Fee estimation failed. Fallbackfee is disabled. Wait a few blocks or enable %s."), "-fallbackfee")};
    }

    // Depends on the change sizes, so PrepareChangeScript has to run first. A 31-byte change
    // output at 10 per vbyte costs 310.
    params.m_change_fee = params.m_effective_feerate.GetFee(params.m_change_output_size);
    // Making the change now plus spending it later at the discard rate: with the 310 above, 68
    // vbytes at 3 per vbyte add 204, which gives 514.
    params.m_cost_of_change = params.m_discard_feerate.GetFee(params.m_change_spend_size) + params.m_change_fee;
    params.m_change_target = GenerateChangeTarget(recipients_average, params.m_change_fee, params.m_rng);
    // Change below this costs more to spend later than it is worth, or is dust.
    const CAmount dust{GetDustThreshold(CTxOut(0, scriptChange), params.m_discard_feerate)};
    const CAmount change_spend_fee{params.m_discard_feerate.GetFee(params.m_change_spend_size)};
    // Plus one because change worth exactly its own spending fee has no value left. With a
    // spending fee of 204 the least is 205, or the dust threshold if that is higher.
    params.m_min_viable_change = std::max(change_spend_fee + 1, dust);
    return {};
}

/** The inputs: the caller's preselected ones, and the wallet's own to cover the recipients and
 *  the fee of everything but the inputs when the caller allows them. */
static util::Result<SelectionResult> SelectInputs(const CWallet& wallet, const CCoinControl& coin_control, const CAmount recipients_sum,
                                                  const CoinSelectionParams& params) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // Fees for inputs are not part of the target, since each coin's effective value already has
    // them taken out. One recipient of 100000 with 42 bytes at 10 per vbyte gives a target of
    // 100420. When recipients pay the fee, the target is the plain sum.
    const CAmount selection_target{recipients_sum + params.m_effective_feerate.GetFee(params.m_subtract_fee_outputs ? 0 : params.m_tx_noinputs_size)};
    // A target of zero would be met by no inputs at all, and a transaction needs at least one.
    if (selection_target == 0 && !coin_control.HasSelected()) {
        return util::Error{TranslatedText("Transaction requires one destination of non-0 value, a non-0 feerate, or a pre-selected input")};
    }

    PreSelectedInputs preset_inputs;
    if (coin_control.HasSelected()) {
        // Needs the effective fee rate and the subtract-fee flag, so the parameters must be
        // complete by now.
        auto res_fetch_inputs{FetchSelectedInputs(wallet, coin_control, params)};
        if (!res_fetch_inputs) return util::Error{ResultErrorString(res_fetch_inputs)};
        preset_inputs = *res_fetch_inputs;
    }

    CoinsResult available_coins;
    // Without this permission the list stays empty, and SelectCoins explains what is missing if
    // the preselected coins fall short.
    if (coin_control.m_add_other_inputs) {
        available_coins = AvailableCoins(wallet, &coin_control, params.m_effective_feerate, CoinFilterParams{});
    }

    auto select_coins_res{SelectCoins(wallet, available_coins, preset_inputs, selection_target, coin_control, params)};
    if (!select_coins_res) {
        const bilingual_str& err{ResultErrorString(select_coins_res)};
        // An error without text means that no filter led to a selection, which the user sees as a
        // lack of funds.
        return util::Error{err.empty() ? TranslatedText("Insufficient funds") : err};
    }
    return select_coins_res;
}

/** The recipients' outputs, and the change output at the caller's position or a random one;
 *  without change `change_pos` is cleared. */
static util::Result<void> AddOutputs(CMutableTransaction& tx, const std::vector<CRecipient>& vecSend, const SelectionResult& result,
                                     const CoinSelectionParams& params, const CScript& scriptChange, std::optional<unsigned int>& change_pos)
{
    // First the recipients alone, in the caller's order. SubtractFeeFromRecipients depends on that
    // order, with the change output as the only one in between.
    for (const CRecipient& recipient : vecSend) {
        tx.vout.emplace_back(recipient.amount, GetScriptForDestination(recipient.destination));
    }

    const CAmount change_amount{result.GetChange(params.m_min_viable_change, params.m_change_fee)};
    // With no change output the amount that is left over stays in the fee.
    if (change_amount > 0) {
        const CTxOut newTxOut(change_amount, scriptChange);
        if (!change_pos) {
            // Two recipients offer the positions 0, 1 and 2, the last one meaning after both. A
            // position from the caller may likewise equal the number of recipients, but not exceed
            // it.
            change_pos = params.m_rng.RandomRange(vecSend.size() + 1);
        } else if (*change_pos > vecSend.size()) {
            return util::Error{TranslatedText("Transaction change output index out of range")};
        }
        tx.vout.insert(tx.vout.begin() + *change_pos, newTxOut);
    } else {
        change_pos = std::nullopt;
    }
    return {};
}

/** The selected coins as inputs, the preselected ones first in their order, each with the
 *  caller's sequence and scripts; then the lock time: the caller's, or one that discourages fee
 *  sniping. */
static void AddInputs(const CWallet& wallet, CMutableTransaction& tx, const SelectionResult& result, const CCoinControl& coin_control,
                      FastRandomContext& rng_fast) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    std::vector<std::shared_ptr<COutput>> selected_coins{result.GetShuffledInputVector()};
    if (coin_control.HasSelected()) {
        // Inputs in the order they were selected, the rest after them in random order. Sorting
        // when nothing has a position keeps the random order.
        std::stable_sort(selected_coins.begin(), selected_coins.end(), [&coin_control](const auto& a, const auto& b) {
            // If A was selected first and B second, a shuffled D, B, C, A becomes A, B, D, C. Two
            // coins without a position compare as equal, and the stable sort leaves them as
            // shuffled.
            const std::optional<unsigned int> pos_a{coin_control.GetSelectionPos(a->outpoint)};
            const std::optional<unsigned int> pos_b{coin_control.GetSelectionPos(b->outpoint)};
            if (pos_a && pos_b) return *pos_a < *pos_b;
            return pos_a.has_value() && !pos_b.has_value();
        });
    }

    // A caller's sequence or lock time makes a lock time of its own pointless.
    bool use_anti_fee_sniping{true};
    // Coin control decides whether the transaction signals replacement, and the wallet's setting
    // applies if it is silent. Either sequence keeps the lock time in force.
    const uint32_t default_sequence{coin_control.m_replaceable.value_or(wallet.m_wallet_rbf) ? MAX_VIP125_RBF_SEQUENCE : MAX_SEQUENCE_NONFINAL};
    for (const auto& coin : selected_coins) {
        std::optional<uint32_t> sequence{coin_control.GetSequence(coin->outpoint)};
        // A sequence from the caller, even on one input, rules out the automatic lock time;
        // DiscourageFeeSniping would assert on an arbitrary value.
        if (sequence) use_anti_fee_sniping = false;
        tx.vin.emplace_back(coin->outpoint, CScript{}, sequence.value_or(default_sequence));
        // Carries over scripts that the caller already has for this input. Inputs without any keep
        // an empty scriptSig and witness.
        const auto [script_sig, script_witness]{coin_control.GetScripts(coin->outpoint)};
        if (script_sig) tx.vin.back().scriptSig = *script_sig;
        if (script_witness) tx.vin.back().scriptWitness = *script_witness;
    }
    // A lock time of 0 counts as the caller's choice too. FundTransaction always passes one, so
    // its transactions do not get an automatic lock time.
    if (coin_control.m_lock_time) {
        tx.nLockTime = *coin_control.m_lock_time;
        use_anti_fee_sniping = false;
    }
    if (use_anti_fee_sniping) {
        // The wallet must have processed a block, as its height and hash are about to be used.
        Assert(wallet.m_last_block_processed_height >= 0);
        DiscourageFeeSniping(tx, rng_fast, wallet.chain(), wallet.m_last_block_processed_hash, wallet.m_last_block_processed_height);
    }
}

/** Takes `to_reduce` from the recipients that pay the fee, in equal parts, the first of them also
 *  what the division leaves. Fails when one of them is left with dust. */
static util::Result<void> SubtractFeeFromRecipients(CMutableTransaction& tx, const std::vector<CRecipient>& vecSend,
                                                    const std::optional<unsigned int> change_pos, const CAmount to_reduce,
                                                    const unsigned int outputs_to_subtract_fee_from, const CFeeRate& dust_relay_fee)
{
    // Index into the outputs, which runs ahead of the recipients by one after the change output.
    // With change at 1, the recipients 0 and 1 are found at outputs 0 and 2.
    unsigned int i{0};
    bool first{true};
    for (const CRecipient& recipient : vecSend) {
        if (change_pos && i == *change_pos) ++i;
        CTxOut& txout{tx.vout[i]};
        if (recipient.subtract_fee_from_amount) {
            // A fee of 100 shared by three recipients takes 34, 33 and 33. A negative `to_reduce`
            // works the same way and hands a surplus back: -100 adds 34, 33 and 33.
            txout.nValue -= to_reduce / outputs_to_subtract_fee_from;
            if (first) {
                txout.nValue -= to_reduce % outputs_to_subtract_fee_from;
                first = false;
            }
            if (::IsDust(txout, dust_relay_fee)) {
                // A negative amount is dust as well, so it is singled out here to give the more
                // exact message.
                if (txout.nValue < 0) return util::Error{TranslatedText("The transaction amount is too small to pay the fee")};
                return util::Error{TranslatedText("The transaction amount is too small to send after the fee has been deducted")};
            }
        }
        ++i;
    }
    return {};
}

/** Makes the transaction pay exactly `fee_needed`: a surplus goes to the change, and recipients
 *  that pay the fee give up what is missing or left over. Returns the fee paid. */
static util::Result<CAmount> PayFeeNeeded(CMutableTransaction& tx, const std::vector<CRecipient>& vecSend, const SelectionResult& result,
                                          const CoinSelectionParams& params, const std::optional<unsigned int> change_pos,
                                          const RecipientsTotal& recipients, const CFeeRate& dust_relay_fee, const CAmount fee_needed)
{
    // Derived from the outputs as they stand, so calling it after an adjustment verifies the
    // adjustment itself.
    const auto fee_paid = [&] {
        CAmount sum{0};
        for (const CTxOut& out : tx.vout) sum += out.nValue;
        return result.GetSelectedValue() - sum;
    };
    CAmount current_fee{fee_paid()};
    if (current_fee < 0) return SPEND_INTERNAL_BUG("Fee paid < 0");

    // With inputs of 100000, a payment of 60000 and change of 39000 the fee is 1000; if 800 are
    // needed, the change grows to 39200. Without a change output this step is skipped.
    if (change_pos && fee_needed < current_fee) {
        // The estimate is the exact size, not the selection's: the difference goes to change.
        tx.vout[*change_pos].nValue += current_fee - fee_needed;
        current_fee = fee_paid();
        if (fee_needed != current_fee) return SPEND_INTERNAL_BUG("Change adjustment: Fee needed != fee paid");
    }

    if (params.m_subtract_fee_outputs) {
        // The difference may have either sign. It is zero if the change has just absorbed a
        // surplus, and negative if there was a surplus but no change output to take it.
        auto subtracted{SubtractFeeFromRecipients(tx, vecSend, change_pos, fee_needed - current_fee, recipients.subtract_fee_from, dust_relay_fee)};
        if (!subtracted) return util::Error{ResultErrorString(subtracted)};
        current_fee = fee_paid();
        if (fee_needed != current_fee) return SPEND_INTERNAL_BUG("SFFO: Fee needed != fee paid");
    }

    // The selection was meant to cover the fee, so a shortage here is a bug, not a user error. The
    // reverse is allowed: without change and without recipients that pay the fee, a surplus stays
    // in the fee, and the amount returned exceeds fee_needed.
    if (fee_needed > current_fee) return SPEND_INTERNAL_BUG("Fee needed > fee paid");
    return current_fee;
}

/** Signs when asked, then holds the finished transaction to the standard weight, the wallet's
 *  fee cap and the pool's chain limits. Unsigned, the weight is the estimate of the signed one. */
static util::Result<CTransactionRef> SignAndCheckTransaction(CWallet& wallet, CMutableTransaction&& tx, const bool sign,
                                                             const int64_t estimated_weight, const CAmount fee)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    if (sign && !wallet.SignTransaction(tx)) return util::Error{TranslatedText("Signing transaction failed")};

    // The transaction is moved from here on, so the checks below read tx_ref.
    CTransactionRef tx_ref{MakeTransactionRef(std::move(tx))};
    // The limit of standard transactions, whatever the selection was allowed.
    if ((sign && GetTransactionWeight(*tx_ref) > MAX_STANDARD_TX_WEIGHT) || (!sign && estimated_weight > MAX_STANDARD_TX_WEIGHT)) {
        return util::Error{TranslatedText("Transaction too large")};
    }

    if (fee > wallet.m_max_tx_fee) return util::Error{common::TransactionErrorString(node::TransactionError::MAX_FEE_EXCEEDED)};

    // Needs the finished transaction, because the chain judges it together with its unconfirmed
    // ancestors.
    if (wallet.m_reject_long_chains) {
        if (auto result_limits{wallet.chain().checkChainLimits(tx_ref)}; !result_limits) return util::Error{ResultErrorString(result_limits)};
    }
    return tx_ref;
}

/** The log lines of the selection and of the fee calculation behind the transaction. */
static void LogSelectionAndFee(const CWallet& wallet, const SelectionResult& result, const FeeCalculation& feeCalc, const CAmount fee,
                               const int64_t bytes)
{
    wallet.WalletLogPrintf("Coin Selection: Algorithm:%s, Waste Metric Score:%d\n", GetAlgorithmName(result.m_algo), result.GetWaste());
    const auto percent = [](const FeeBucketRange& b) {
        // A range without any data has a total of 0, and the percentage is then given as 0 instead
        // of dividing by it. With 90 within target out of 95 + 3 + 2 the result is 90%.
        const double total{b.totalConfirmed + b.inMempool + b.leftMempool};
        return total > 0 ? 100 * b.withinTarget / total : 0.0;
    };
    const FeeBucketRange& pass{feeCalc.estimation.pass};
    const FeeBucketRange& fail{feeCalc.estimation.fail};
    // Info level: "Fail" names the estimate's failing fee range; nothing failed.
    wallet.WalletLogPrintf("Fee Calculation: Fee:%d Bytes:%u Tgt:%d (requested %d) Reason:\"%s\" Decay %.5f: Estimation: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) "
                           "Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
                           fee, bytes, feeCalc.returnedTarget, feeCalc.desiredTarget, common::StringForFeeReason(feeCalc.reason),
                           feeCalc.estimation.decay, pass.startRange, pass.endRange, percent(pass), pass.withinTarget, pass.totalConfirmed,
                           pass.inMempool, pass.leftMempool, fail.startRange, fail.endRange, percent(fail), fail.withinTarget,
                           fail.totalConfirmed, fail.inMempool, fail.leftMempool);
}

// Makes one attempt at the transaction. The order is fixed by what each step needs: recipients and
// change script give the sizes, these the change costs, these the selection; outputs and inputs
// must be in place before the size is estimated and the fee settled. The caller's change_pos is a
// wish until AddOutputs replaces it with the actual position.
static util::Result<CreatedTransactionResult> CreateTransactionInternal(CWallet& wallet, const std::vector<CRecipient>& vecSend,
                                                                        std::optional<unsigned int> change_pos, const CCoinControl& coin_control,
                                                                        bool sign) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    AssertLockHeld(wallet.m_wallet_mutex);

    FastRandomContext rng_fast;
    CMutableTransaction txNew;
    if (coin_control.m_tx_version) txNew.version = *coin_control.m_tx_version;

    CoinSelectionParams coin_selection_params{rng_fast};
    const CFeeRate dust_relay_fee{wallet.chain().relayDustFee()};
    const auto recipients{SetRecipientParams(wallet, vecSend, coin_control, dust_relay_fee, coin_selection_params)};
    if (!recipients) return util::Error{ResultErrorString(recipients)};

    // Coin control's type comes first, then the wallet's. If neither is set, TransactionChangeType
    // decides by the recipients.
    const OutputType change_type{wallet.TransactionChangeType(coin_control.m_change_output_type ? coin_control.m_change_output_type : wallet.m_change_type, vecSend)};
    ReserveDestination reservedest(&wallet, change_type);
    bilingual_str error; // kept for when change turns out to be needed
    const CScript scriptChange{PrepareChangeScript(wallet, coin_control, reservedest, coin_selection_params, error)};

    FeeCalculation feeCalc;
    // CreateTransaction has made sure that there is at least one recipient and no negative amount,
    // which the division and the cast to unsigned rely on.
    const CAmount recipients_average{static_cast<CAmount>(static_cast<uint64_t>(recipients->amount) / vecSend.size())};
    if (auto fee_params{SetFeeParams(wallet, coin_control, scriptChange, recipients_average, coin_selection_params, feeCalc)}; !fee_params) {
        return util::Error{ResultErrorString(fee_params)};
    }

    const auto select_coins_res{SelectInputs(wallet, coin_control, recipients->amount, coin_selection_params)};
    if (!select_coins_res) return util::Error{ResultErrorString(select_coins_res)};
    const SelectionResult& result{*select_coins_res};

    if (auto outputs{AddOutputs(txNew, vecSend, result, coin_selection_params, scriptChange, change_pos)}; !outputs) {
        return util::Error{ResultErrorString(outputs)};
    }
    AddInputs(wallet, txNew, result, coin_control, rng_fast);

    // Estimated again from the real inputs and outputs, since the selection worked with separately
    // rounded sizes for each input.
    const SignedTxSize tx_sizes{CalculateMaximumSignedTxSize(CTransaction(txNew), &wallet, &coin_control)};
    const int64_t nBytes{tx_sizes.vsize};
    if (nBytes == -1) return util::Error{TranslatedText("Missing solving data for estimating transaction size")};
    // For 141 vbytes at 10 per vbyte and bump fees of 500 this is 1410 + 500 = 1910.
    const CAmount fee_needed{coin_selection_params.m_effective_feerate.GetFee(nBytes) + result.GetTotalBumpFees()};
    const auto fee{PayFeeNeeded(txNew, vecSend, result, coin_selection_params, change_pos, *recipients, dust_relay_fee, fee_needed)};
    if (!fee) return util::Error{ResultErrorString(fee)};

    // Here it is known that change is needed, so a failed reservation becomes an error. It has to
    // stop before signing, as the change output has an empty script.
    if (change_pos && scriptChange.empty()) return util::Error{error};

    const auto tx{SignAndCheckTransaction(wallet, std::move(txNew), sign, tx_sizes.weight, *fee)};
    if (!tx) return util::Error{ResultErrorString(tx)};

    // Placed after the last step that can fail, so an attempt that returns an error does not keep
    // its change address.
    reservedest.KeepDestination();
    LogSelectionAndFee(wallet, result, feeCalc, *fee, nBytes);
    return CreatedTransactionResult(*tx, *fee, change_pos, feeCalc);
}

// Validates the recipients, makes one transaction and, where the settings allow, a second that
// spends the coins of a script together. The second is returned if its fee stays within the
// permitted extra. Both attempts run under one lock and so choose from the same wallet state.
util::Result<CreatedTransactionResult> CreateTransaction(CWallet& wallet, const std::vector<CRecipient>& vecSend,
                                                         std::optional<unsigned int> change_pos, const CCoinControl& coin_control, bool sign)
{
    if (vecSend.empty()) return util::Error{TranslatedText("Transaction must have at least one recipient")};
    if (std::any_of(vecSend.cbegin(), vecSend.cend(), [](const auto& recipient) { return recipient.amount < 0; })) {
        return util::Error{TranslatedText("Transaction amounts must not be negative")};
    }

    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    auto res{CreateTransactionInternal(wallet, vecSend, change_pos, coin_control, sign)};
    if (!res) return res;
    const CreatedTransactionResult& txr_ungrouped{*res};
    // A second attempt is pointless when no fee was paid, when a negative maximum switches it off,
    // or when the first one already avoided partial spends.
    if (txr_ungrouped.fee <= 0 || wallet.m_max_aps_fee_amount < 0 || coin_control.m_avoid_partial_spends.value_or(wallet.m_avoid_partial_spends)) return res;

    // Spending all coins of an address together may cost a little more and is worth it up to -maxapsfee.
    CCoinControl tmp_cc{coin_control};
    tmp_cc.m_avoid_partial_spends = true;
    // The first attempt kept its change address: the second reuses it.
    if (txr_ungrouped.change_pos) ExtractDestination(txr_ungrouped.tx->vout[*txr_ungrouped.change_pos].scriptPubKey, tmp_cc.m_change_dest);
    // Gets the position the caller asked for, not the one the first attempt ended up with, so an
    // unspecified position is drawn again.
    auto txr_grouped{CreateTransactionInternal(wallet, vecSend, change_pos, tmp_cc, sign)};
    // The first transaction is valid by itself, so a failure of the grouped attempt is not
    // reported.
    if (!txr_grouped) return res;
    // With an ungrouped fee of 1000 and a maximum extra of 500, a grouped fee of 1300 is accepted
    // and one of 1501 is not.
    const bool use_aps{txr_grouped->fee <= txr_ungrouped.fee + wallet.m_max_aps_fee_amount};
    wallet.WalletLogPrintf("Fee non-grouped = %lld, grouped = %lld, using %s\n", txr_ungrouped.fee, txr_grouped->fee, use_aps ? "grouped" : "non-grouped");
    return use_aps ? std::move(txr_grouped) : std::move(res);
}

// Completes a transaction that already has inputs: they become preselected coins with their
// sequence and scripts, and CreateTransaction adds what is missing. The result is unsigned.
// coinControl is taken by value, so the caller's object remains as it was.
util::Result<CreatedTransactionResult> FundTransaction(CWallet& wallet, const CMutableTransaction& tx, const std::vector<CRecipient>& vecSend,
                                                       std::optional<unsigned int> change_pos, bool lockUnspents, CCoinControl coinControl)
{
    // The outputs come as recipients.
    Assert(tx.vout.empty());
    coinControl.m_lock_time = tx.nLockTime;
    coinControl.m_tx_version = tx.version;

    // No other call may spend the inputs before they are locked.
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);

    std::map<COutPoint, Coin> coins;
    // Naming the key inserts an empty coin, which tells findCoins what to look up. An entry that
    // is still null afterwards was not found.
    for (const CTxIn& txin : tx.vin) coins[txin.prevout];
    wallet.chain().findCoins(coins);

    for (const CTxIn& txin : tx.vin) {
        // Selecting in input order gives the coins their positions, which AddInputs uses to keep
        // the caller's order.
        PreselectedInput& preset_txin{coinControl.Select(txin.prevout)};
        // The wallet's own outputs need no lookup, because FetchSelectedInputs finds them in the
        // wallet's transactions.
        if (!wallet.IsMine(txin.prevout)) {
            const Coin& coin{coins.at(txin.prevout)};
            if (coin.out.IsNull()) return util::Error{TranslatedText("Unable to find UTXO for external input")};
            preset_txin.SetTxOut(coin.out);
        }
        // Preserves the caller's sequence, which would otherwise be replaced by the default in
        // AddInputs.
        preset_txin.SetSequence(txin.nSequence);
        preset_txin.SetScriptSig(txin.scriptSig);
        preset_txin.SetScriptWitness(txin.scriptWitness);
    }

    // Takes the wallet lock once more, which works because the mutex is recursive.
    auto res{CreateTransaction(wallet, vecSend, change_pos, coinControl, /*sign=*/false)};
    if (!res) return res;
    if (lockUnspents) {
        // Locks all inputs of the result, those the caller brought as well as those that were
        // added. If the funding failed, nothing has been locked.
        for (const CTxIn& txin : res->tx->vin) wallet.LockCoin(txin.prevout);
    }
    return res;
}

} // namespace wallet
