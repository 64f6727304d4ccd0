#ifndef VORLENT_CRYPTO_HMAC_SHA512_H
#define VORLENT_CRYPTO_HMAC_SHA512_H

#include <crypto/sha512.h>

#include <cstddef>
#include <cstdint>

/** HMAC-SHA512 (RFC 2104). One object computes one MAC; it wipes its state when destroyed. */
class CHMAC_SHA512
{
private:
    CSHA512 outer;
    CSHA512 inner;

public:
    static constexpr size_t OUTPUT_SIZE = 64;

    CHMAC_SHA512(const unsigned char* key, size_t keylen);
    ~CHMAC_SHA512();
    CHMAC_SHA512(const CHMAC_SHA512&) = default;
    CHMAC_SHA512& operator=(const CHMAC_SHA512&) = default;

    CHMAC_SHA512& Write(const unsigned char* data, size_t len)
    {
        inner.Write(data, len);
        return *this;
    }
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
};

#endif // VORLENT_CRYPTO_HMAC_SHA512_H
