#ifndef VORLENT_WALLET_PROVIDERCACHE_H
#define VORLENT_WALLET_PROVIDERCACHE_H

#include <cstddef>
#include <cstdint>
#include <vector>

class FlatSigningProvider;

namespace wallet {
/**
 * The public data that expanding a descriptor gives at each range index (scripts, public keys,
 * key origins, taproot trees), each index's entry packed into bytes of one shared store. As a
 * provider of five ordered maps an address of one key holds some 600 bytes of nodes, as much as
 * its entry in a listing's reply; packed, under a hundred. Entries are only added, never
 * changed or removed, and never hold private keys.
 */
class SigningProviderCache
{
public:
    //! Adds the index's entry to out, keeping what out already has; false when there is none.
    bool Get(int32_t index, FlatSigningProvider& out) const;
    //! Records the provider as the index's entry unless it has one. One holding private keys
    //! is not recorded.
    void Add(int32_t index, const FlatSigningProvider& provider);
    size_t size() const { return m_size; }
    //! The bytes the cache holds, its packed entries and its index.
    size_t MemoryUsage() const;

private:
    static constexpr uint32_t EMPTY{UINT32_MAX};
    struct Slot {
        int32_t index{0};
        uint32_t chunk{EMPTY}; //!< EMPTY marks a free slot
        uint32_t offset{0};
    };
    //! Open addressing with linear probing, at most three quarters full; a power of two long.
    std::vector<Slot> m_slots;
    size_t m_size{0};
    //! The packed entries, appended. A chunk is never reallocated, so growing the store never
    //! holds two copies of it.
    std::vector<std::vector<unsigned char>> m_chunks;
    size_t m_bytes{0};

    size_t SlotOf(int32_t index) const;
};
} // namespace wallet

#endif // VORLENT_WALLET_PROVIDERCACHE_H
