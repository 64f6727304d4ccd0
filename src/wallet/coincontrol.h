#ifndef VORLENT_WALLET_COINCONTROL_H
#define VORLENT_WALLET_COINCONTROL_H

#include <addresstype.h>
#include <common/messages.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <script/signingprovider.h>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace wallet {

//! Fewest confirmations a coin needs by default.
static constexpr int DEFAULT_MIN_DEPTH{0};
//! Most confirmations a coin may have by default.
static constexpr int DEFAULT_MAX_DEPTH{9999999};

/** What the caller fixed about one preselected input; every member starts unset. */
class PreselectedInput
{
private:
    friend class CCoinControl;
    //! The spent output, set only for an input the wallet does not own.
    std::optional<CTxOut> m_prev_out;
    //! Known weight of the whole input; replaces size estimation.
    std::optional<int64_t> m_input_weight;
    std::optional<uint32_t> m_sequence;
    std::optional<CScript> m_script_sig;
    std::optional<CScriptWitness> m_witness;
    //! The order in which the input was selected.
    std::optional<unsigned int> m_position;

public:
    void SetTxOut(const CTxOut& txout) { m_prev_out = txout; }
    void SetSequence(uint32_t sequence) { m_sequence = sequence; }
    void SetScriptSig(const CScript& script) { m_script_sig = script; }
    void SetScriptWitness(const CScriptWitness& witness) { m_witness = witness; }
    std::optional<unsigned int> GetPosition() const { return m_position; }
};

/** One caller's choices for one new transaction: change, inputs, eligible coins and fee rate. */
class CCoinControl
{
public:
    //! Where change goes; when it holds a destination no change address is reserved.
    CTxDestination m_change_dest{CNoDestination{}};
    //! Type of the change address to reserve; unset: the wallet's change type.
    std::optional<OutputType> m_change_output_type;
    //! Also spend coins the coin lister judges not safe.
    bool m_use_unsafe_inputs{false};
    //! Selection may add wallet coins besides the preselected ones.
    bool m_add_other_inputs{true};
    //! Solvable watch-only coins count as spendable; sizes assume maximum-size signatures.
    bool m_include_watch_only{false};
    //! m_fee_rate is paid as it is, without the required-rate floor.
    bool m_exact_fee_rate{false};
    std::optional<CFeeRate> m_fee_rate;
    //! Confirmation target for estimation; unset: the wallet's.
    std::optional<unsigned int> m_conf_target;
    //! Whether to signal replaceability; unset: the wallet's.
    std::optional<bool> m_replaceable;
    //! Spend every coin sent to one destination together; unset: the wallet's.
    std::optional<bool> m_avoid_partial_spends;
    //! Leave out coins of destinations already spent from (avoid-reuse wallets).
    bool m_avoid_reuse{false};
    FeeEstimateMode m_estimate_mode{FeeEstimateMode::UNSET};
    int m_min_depth{DEFAULT_MIN_DEPTH};
    int m_max_depth{DEFAULT_MAX_DEPTH};
    //! Scripts and keys that size inputs the wallet does not own.
    FlatSigningProvider m_external_solving_data;
    //! When set, no anti-fee-sniping lock time is applied.
    std::optional<uint32_t> m_lock_time;
    std::optional<uint32_t> m_tx_version;
    //! Largest weight coin selection may build; unset: 400000.
    std::optional<int> m_max_weight;

    bool HasSelected() const { return !m_preselected.empty(); }
    bool IsSelected(const COutPoint& outpoint) const { return m_preselected.contains(outpoint); }
    bool IsExternalSelected(const COutPoint& outpoint) const;
    std::optional<CTxOut> GetExternalOutput(const COutPoint& outpoint) const;

    /** The input's entry, made when missing, with the next position (also when it had one). */
    PreselectedInput& Select(const COutPoint& outpoint);
    //! Positions handed out are never handed out again.
    void UnSelect(const COutPoint& outpoint) { m_preselected.erase(outpoint); }
    void UnSelectAll() { m_preselected.clear(); }
    //! In outpoint order.
    std::vector<COutPoint> ListSelected() const;

    //! Makes an entry without a position when there is none.
    void SetInputWeight(const COutPoint& outpoint, int64_t weight) { m_preselected[outpoint].m_input_weight = weight; }
    std::optional<int64_t> GetInputWeight(const COutPoint& outpoint) const;
    std::optional<uint32_t> GetSequence(const COutPoint& outpoint) const;
    std::pair<std::optional<CScript>, std::optional<CScriptWitness>> GetScripts(const COutPoint& outpoint) const;
    std::optional<unsigned int> GetSelectionPos(const COutPoint& outpoint) const;

private:
    std::map<COutPoint, PreselectedInput> m_preselected;
    //! Number of Select calls so far.
    unsigned int m_next_position{0};

    const PreselectedInput* Find(const COutPoint& outpoint) const;
};

} // namespace wallet

#endif // VORLENT_WALLET_COINCONTROL_H
