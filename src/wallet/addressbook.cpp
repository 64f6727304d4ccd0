#include <wallet/addressbook.h>

#include <span.h>

#include <type_traits>
#include <variant>

namespace wallet {
size_t SaltedDestinationHasher::operator()(const CTxDestination& dest) const noexcept
{
    // Alternatives of equal payloads (a key hash and a script hash) only share a bucket.
    const size_t payload{std::visit(
        [&](const auto& alternative) -> size_t {
            using T = std::decay_t<decltype(alternative)>;
            if constexpr (std::is_same_v<T, CNoDestination>) {
                return m_bytes(alternative.GetScript());
            } else if constexpr (std::is_same_v<T, PubKeyDestination>) {
                return m_bytes(Span<const unsigned char>{alternative.GetPubKey().data(), alternative.GetPubKey().size()});
            } else if constexpr (std::is_base_of_v<WitnessUnknown, T>) {
                return m_bytes(alternative.GetWitnessProgram()) + alternative.GetWitnessVersion();
            } else {
                return m_bytes(Span<const unsigned char>{alternative.data(), alternative.size()});
            }
        },
        dest)};
    return payload + dest.index();
}

std::pair<AddressBook::iterator, bool> AddressBook::try_emplace(const CTxDestination& dest)
{
    // One hash and one probe of the index, found or fresh: a load enters every address.
    const auto [slot, fresh]{m_index.try_emplace(dest, m_entries.end())};
    if (!fresh) return {slot->second, false};
    try {
        slot->second = m_entries.try_emplace(dest).first;
    } catch (...) {
        m_index.erase(slot);
        throw;
    }
    return {slot->second, true};
}

size_t AddressBook::erase(const CTxDestination& dest)
{
    const auto known{m_index.find(dest)};
    if (known == m_index.end()) return 0;
    m_entries.erase(known->second);
    m_index.erase(known);
    return 1;
}
} // namespace wallet
