#ifndef VORLENT_CRYPTO_HKDF_SHA256_32_H
#define VORLENT_CRYPTO_HKDF_SHA256_32_H

#include <cstddef>
#include <cstdint>
#include <string>

/** HKDF (RFC 5869) over HMAC-SHA256, for single 32-byte outputs. */
class CHKDF_HMAC_SHA256_L32
{
private:
    unsigned char m_prk[32];

public:
    static constexpr size_t OUTPUT_SIZE = 32;

    /** Extract: the pseudorandom key of ikm under salt (an empty salt equals 32 zero bytes). */
    CHKDF_HMAC_SHA256_L32(const unsigned char* ikm, size_t ikmlen, const std::string& salt);
    /** Expand: the first 32 output bytes for label info, which must be at most 128 bytes. */
    void Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE]);
};

#endif // VORLENT_CRYPTO_HKDF_SHA256_32_H
