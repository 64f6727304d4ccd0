#ifndef VORLENT_CRYPTO_RIPEMD160_H
#define VORLENT_CRYPTO_RIPEMD160_H

#include <cstddef>
#include <cstdint>

/** Streaming RIPEMD-160; one hasher serves one message. */
class CRIPEMD160
{
private:
    uint32_t s[5];
    unsigned char buf[64];
    /** Bytes written so far, padding included; buf holds bytes % 64 of them. */
    uint64_t bytes{0};

public:
    static constexpr size_t OUTPUT_SIZE = 20;

    CRIPEMD160();
    CRIPEMD160& Write(const unsigned char* data, size_t len);
    /** Pads and writes the digest; the hasher is finished afterwards. */
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
};

#endif // VORLENT_CRYPTO_RIPEMD160_H
