/*
 * Merges the wallets' texts into one message for the chain, which is told again only when a
 * wallet's text is added, changed or removed.
 */
#include <wallet/context.h>

#include <interfaces/chain.h>
#include <wallet/wallet.h>

namespace wallet {
void WalletConditions::Update(interfaces::Chain& chain, const std::string& wallet_name, const std::optional<bilingual_str>& text)
{
    std::lock_guard<Mutex> lock(m_mutex);
    if (text) {
        const auto it = m_texts.find(wallet_name);
        if (it != m_texts.end() && it->second.original == text->original && it->second.translated == text->translated) return;
        m_texts.insert_or_assign(wallet_name, *text);
    } else if (m_texts.erase(wallet_name) == 0) {
        // Nothing was stored under this name, so the message already given still holds.
        return;
    }
    bilingual_str message;
    for (const auto& [name, wallet_text] : m_texts) {
        if (!message.empty()) message += Untranslated(" ");
        message += wallet_text;
    }
    // Still reached when the last text was erased: the message is then empty.
    chain.setWalletWarning(message);
}

WalletContext::WalletContext() = default;
WalletContext::~WalletContext() = default;
} // namespace wallet
