#ifndef VORLENT_CRYPTO_SHA512_H
#define VORLENT_CRYPTO_SHA512_H

#include <cstddef>
#include <cstdint>

/** Streaming SHA-512. A plain value: copying it forks the computation. */
class CSHA512
{
private:
    uint64_t s[8];
    unsigned char buf[128];
    /** Bytes written so far, padding included; buf holds bytes % 128 of them. */
    uint64_t bytes{0};

public:
    static constexpr size_t OUTPUT_SIZE = 64;

    CSHA512();
    CSHA512& Write(const unsigned char* data, size_t len);
    /** Pads and writes the digest; neither resets nor wipes the hasher. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA512& Reset();
    uint64_t ByteCount() const { return bytes; }
};

#endif // VORLENT_CRYPTO_SHA512_H
