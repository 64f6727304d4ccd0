/*
 * Keeps the active warnings under a lock and renders them for RPC. Set and Unset raise the UI
 * signal only when an entry was really added or removed, so repeating either call stays silent.
 */
#include <node/warnings.h>

#include <node/interface_ui.h>
#include <univalue/univalue.h>

namespace node {
bool Warnings::Set(Id id, bilingual_str message)
{
    bool inserted;
    {
        std::lock_guard<Mutex> lock{m_mutex};
        inserted = m_warnings.emplace(id, std::move(message)).second;
    }
    if (inserted) uiInterface.NotifyAlertChanged();
    return inserted;
}

bool Warnings::Unset(Id id)
{
    bool erased;
    {
        std::lock_guard<Mutex> lock{m_mutex};
        erased = m_warnings.erase(id) > 0;
    }
    if (erased) uiInterface.NotifyAlertChanged();
    return erased;
}

std::vector<bilingual_str> Warnings::GetMessages() const
{
    std::lock_guard<Mutex> lock{m_mutex};
    std::vector<bilingual_str> messages;
    messages.reserve(m_warnings.size());
    for (const auto& [id, message] : m_warnings) messages.push_back(message);
    return messages;
}

UniValue GetWarningsForRpc(const Warnings& warnings, bool use_deprecated)
{
    const std::vector<bilingual_str> messages = warnings.GetMessages();
    // The last message is the one with the highest id, not the newest: with CLOCK_SKEW and
    // FATAL_ERROR_SEEN active it is the latter's, whichever was set first.
    if (use_deprecated) return UniValue{messages.empty() ? std::string{} : messages.back().original};
    UniValue list{UniValue::VType::Array};
    for (const auto& message : messages) list.push_back(UniValue{message.original});
    return list;
}
} // namespace node
