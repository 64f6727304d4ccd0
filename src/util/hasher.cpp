#include <util/hasher.h>

#include <random.h>

namespace {
/** The first 64-bit value of a freshly seeded context; one context per key word. */
uint64_t FreshKeyWord() { return FastRandomContext().Random64(); }
} // namespace

SaltedTxidHasher::SaltedTxidHasher() : k0{FreshKeyWord()}, k1{FreshKeyWord()} {}

SaltedOutpointHasher::SaltedOutpointHasher(bool deterministic)
    : k0{deterministic ? FIXED_K0 : FreshKeyWord()}, k1{deterministic ? FIXED_K1 : FreshKeyWord()}
{
}

SaltedSipHasher::SaltedSipHasher() : k0{FreshKeyWord()}, k1{FreshKeyWord()} {}

size_t SaltedSipHasher::operator()(Span<const unsigned char> bytes) const noexcept
{
    return CSipHasher(k0, k1).Write(bytes).Finalize();
}
