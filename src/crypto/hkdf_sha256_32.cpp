/*
 * Derives 32-byte outputs in two steps: the constructor condenses the key material into m_prk, and
 * Expand32 mixes that with a label for each output.
 */
#include <crypto/hkdf_sha256_32.h>

#include <crypto/hmac_sha256.h>

#include <cassert>

CHKDF_HMAC_SHA256_L32::CHKDF_HMAC_SHA256_L32(const unsigned char* ikm, size_t ikmlen, const std::string& salt)
{
    CHMAC_SHA256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()).Write(ikm, ikmlen).Finalize(m_prk);
}

void CHKDF_HMAC_SHA256_L32::Expand32(const std::string& info, unsigned char hash[OUTPUT_SIZE])
{
    // T(1) of the expand step: the only block a 32-byte output needs.
    assert(info.size() <= 128);
    // The block number HKDF appends after info; numbering starts at 1.
    static const unsigned char one[1] = {1};
    CHMAC_SHA256(m_prk, sizeof(m_prk)).Write(reinterpret_cast<const unsigned char*>(info.data()), info.size()).Write(one, 1).Finalize(hash);
}
