#ifndef VORLENT_CRYPTO_SIPHASH_H
#define VORLENT_CRYPTO_SIPHASH_H

#include <span.h>
#include <uint256.h>

#include <cstdint>

/** Streaming SipHash-2-4 under a 128-bit key (k0, k1). */
class CSipHasher
{
private:
    uint64_t v[4];
    /** Bytes of the incomplete word, first byte lowest. */
    uint64_t tmp{0};
    /** Message length modulo 256: all that SipHash's final word keeps of it. */
    uint8_t count{0};

public:
    CSipHasher(uint64_t k0, uint64_t k1);
    /** Appends eight little-endian bytes. Only at a multiple of 8 bytes written so far. */
    CSipHasher& Write(uint64_t data);
    CSipHasher& Write(Span<const unsigned char> data);
    /** Hash of everything written so far; the hasher may go on being written. */
    uint64_t Finalize() const;
};

/** SipHash-2-4 of the 32 bytes of val, straight-line for hash-table keys. */
uint64_t SipHashUint256(uint64_t k0, uint64_t k1, const uint256& val);
/** SipHash-2-4 of the 32 bytes of val followed by extra as 4 little-endian bytes. */
uint64_t SipHashUint256Extra(uint64_t k0, uint64_t k1, const uint256& val, uint32_t extra);

#endif // VORLENT_CRYPTO_SIPHASH_H
