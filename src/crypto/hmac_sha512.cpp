/*
 * Computes HMAC-SHA512 with an inner and an outer SHA-512 keyed over 128-byte blocks; message
 * bytes enter only inner.
 */
#include <crypto/hmac_sha512.h>

#include <crypto/hmac.h>

CHMAC_SHA512::CHMAC_SHA512(const unsigned char* key, size_t keylen)
{
    hmac_detail::Start<CSHA512, 128>(outer, inner, key, keylen);
}

CHMAC_SHA512::~CHMAC_SHA512()
{
    hmac_detail::Wipe(outer, inner);
}

void CHMAC_SHA512::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    hmac_detail::Finish(outer, inner, hash);
}
