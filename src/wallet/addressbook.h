#ifndef VORLENT_WALLET_ADDRESSBOOK_H
#define VORLENT_WALLET_ADDRESSBOOK_H

#include <addresstype.h>
#include <util/hasher.h>
#include <wallet/types.h>

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace wallet {
/** One address-book entry; one without a label is a change entry (data stored for an address
 *  that was never named). */
struct CAddressBookEntry {
    std::optional<std::string> m_label;
    std::optional<AddressPurpose> m_purpose;
    //! The address was spent from before; kept for the avoid-reuse check.
    bool m_previously_spent{false};
    //! Receive requests by id, as the GUI stored them.
    std::map<std::string, std::string> m_receive_requests{};

    bool IsChange() const { return !m_label.has_value(); }
    std::string GetLabel() const { return m_label.value_or(""); }
    void SetLabel(std::string name) { m_label = std::move(name); }
};

/** Destinations for in-memory hash maps: SipHash of the alternative's payload under keys of
 *  the hasher's own. */
class SaltedDestinationHasher
{
public:
    size_t operator()(const CTxDestination& dest) const noexcept;

private:
    SaltedSipHasher m_bytes;
};

/**
 * The address book: its entries in destination order, which the listings and migration read,
 * and a hash index beside them, since each coin or entry of a listing looks its address up
 * and an ordered search of a large book costs a cache miss a step. Iterators stay valid until
 * their entry is erased.
 */
class AddressBook
{
public:
    using Entries = std::map<CTxDestination, CAddressBookEntry>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    AddressBook() = default;
    AddressBook(const AddressBook&) = delete;
    AddressBook& operator=(const AddressBook&) = delete;

    iterator begin() { return m_entries.begin(); }
    iterator end() { return m_entries.end(); }
    const_iterator begin() const { return m_entries.begin(); }
    const_iterator end() const { return m_entries.end(); }
    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }

    iterator find(const CTxDestination& dest)
    {
        const auto it{m_index.find(dest)};
        return it == m_index.end() ? m_entries.end() : it->second;
    }
    const_iterator find(const CTxDestination& dest) const
    {
        const auto it{m_index.find(dest)};
        return it == m_index.end() ? m_entries.end() : const_iterator{it->second};
    }
    size_t count(const CTxDestination& dest) const { return m_index.count(dest); }

    //! The entry of the destination, a fresh one when it has none; true when it is fresh.
    std::pair<iterator, bool> try_emplace(const CTxDestination& dest);
    CAddressBookEntry& operator[](const CTxDestination& dest) { return try_emplace(dest).first->second; }
    //! How many entries went: 0 or 1.
    size_t erase(const CTxDestination& dest);

private:
    Entries m_entries;
    std::unordered_map<CTxDestination, iterator, SaltedDestinationHasher> m_index;
};
} // namespace wallet

#endif // VORLENT_WALLET_ADDRESSBOOK_H
