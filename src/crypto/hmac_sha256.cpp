/*
 * Computes HMAC-SHA256 with an inner and an outer SHA-256 keyed over 64-byte blocks; message bytes
 * enter only inner.
 */
#include <crypto/hmac_sha256.h>

#include <crypto/hmac.h>

CHMAC_SHA256::CHMAC_SHA256(const unsigned char* key, size_t keylen)
{
    hmac_detail::Start<CSHA256, 64>(outer, inner, key, keylen);
}

CHMAC_SHA256::~CHMAC_SHA256()
{
    hmac_detail::Wipe(outer, inner);
}

void CHMAC_SHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    hmac_detail::Finish(outer, inner, hash);
}
