/*
 * Keeps what a caller fixed about preselected inputs in one map keyed by outpoint. The getters go
 * through Find and answer empty both for an input without an entry and for one whose value was
 * never set.
 */
#include <wallet/coincontrol.h>

namespace wallet {

// The pointer leads into the map and holds until that entry is erased; adding other entries does
// not disturb it.
const PreselectedInput* CCoinControl::Find(const COutPoint& outpoint) const
{
    const auto it = m_preselected.find(outpoint);
    return it == m_preselected.end() ? nullptr : &it->second;
}

bool CCoinControl::IsExternalSelected(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    return input && input->m_prev_out.has_value();
}

std::optional<CTxOut> CCoinControl::GetExternalOutput(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    return input ? input->m_prev_out : std::nullopt;
}

// Selecting A, B and then A again leaves B at position 1 and A at 2; position 0 is not reused.
// Values already set on the entry are kept.
PreselectedInput& CCoinControl::Select(const COutPoint& outpoint)
{
    PreselectedInput& input{m_preselected[outpoint]};
    input.m_position = m_next_position++;
    return input;
}

std::vector<COutPoint> CCoinControl::ListSelected() const
{
    std::vector<COutPoint> outpoints;
    outpoints.reserve(m_preselected.size());
    for (const auto& [outpoint, input] : m_preselected) outpoints.push_back(outpoint);
    return outpoints;
}

std::optional<int64_t> CCoinControl::GetInputWeight(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    return input ? input->m_input_weight : std::nullopt;
}

std::optional<uint32_t> CCoinControl::GetSequence(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    return input ? input->m_sequence : std::nullopt;
}

std::pair<std::optional<CScript>, std::optional<CScriptWitness>> CCoinControl::GetScripts(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    if (!input) return {std::nullopt, std::nullopt};
    return {input->m_script_sig, input->m_witness};
}

// Also empty for an entry that only SetInputWeight made.
std::optional<unsigned int> CCoinControl::GetSelectionPos(const COutPoint& outpoint) const
{
    const PreselectedInput* input{Find(outpoint)};
    return input ? input->m_position : std::nullopt;
}

} // namespace wallet
