#ifndef VORLENT_UTIL_HASHER_H
#define VORLENT_UTIL_HASHER_H

#include <crypto/siphash.h>
#include <span.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>

// Hash functions for in-memory maps whose keys come from other parties: each
// object draws its own secret SipHash key, so bucket placement cannot be predicted
// from outside. Immutable after construction; usable from any thread. Copies share
// their keys. The keys are not const members, so that maps using these hashers can
// be assigned and swapped (which assigns their hashers).

/** Transaction ids and witness transaction ids. */
class SaltedTxidHasher
{
public:
    SaltedTxidHasher();
    size_t operator()(const uint256& txid) const noexcept { return SipHashUint256(k0, k1, txid); }

private:
    uint64_t k0, k1;
};

/** Transaction outputs: the transaction id and the output index. */
class SaltedOutpointHasher
{
public:
    /** Keys of the deterministic mode: the same in every run, so that iteration
     *  order and bucket layout repeat exactly. */
    static constexpr uint64_t FIXED_K0{0x8e819f2607a18de6};
    static constexpr uint64_t FIXED_K1{0xf4020d2e3983b0eb};

    explicit SaltedOutpointHasher(bool deterministic = false);

    size_t operator()(const uint256& txid, uint32_t index) const noexcept
    {
        return SipHashUint256Extra(k0, k1, txid, index);
    }
    /** Any outpoint type with a transaction id `hash` and an output index `n`. */
    template <typename OutPoint>
        requires requires(const OutPoint& o) {
            { o.hash } -> std::convertible_to<const uint256&>;
            { o.n } -> std::convertible_to<uint32_t>;
        }
    size_t operator()(const OutPoint& outpoint) const noexcept
    {
        return (*this)(outpoint.hash, outpoint.n);
    }
    /** The same for outpoints whose id is a typed wrapper of a uint256. */
    template <typename OutPoint>
        requires requires(const OutPoint& o) {
            { o.hash.ToUint256() } -> std::convertible_to<const uint256&>;
            { o.n } -> std::convertible_to<uint32_t>;
        }
    size_t operator()(const OutPoint& outpoint) const noexcept
    {
        return (*this)(outpoint.hash.ToUint256(), outpoint.n);
    }

private:
    uint64_t k0, k1;
};

/** Byte strings (scripts): SipHash-2-4 over exactly the given bytes. */
class SaltedSipHasher
{
public:
    SaltedSipHasher();
    size_t operator()(Span<const unsigned char> bytes) const noexcept;

private:
    uint64_t k0, k1;
};

#endif // VORLENT_UTIL_HASHER_H
