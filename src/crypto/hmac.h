#ifndef VORLENT_CRYPTO_HMAC_H
#define VORLENT_CRYPTO_HMAC_H

#include <support/cleanse.h>

#include <cstddef>
#include <cstring>

// The HMAC construction shared by CHMAC_SHA256 and CHMAC_SHA512, over any hasher
// with Write(ptr, len) and Finalize(out) and a block of BLOCK bytes.
namespace hmac_detail {

/** Feeds the outer and inner key pads of key into the two hashers. */
template <typename Hash, size_t BLOCK>
void Start(Hash& outer, Hash& inner, const unsigned char* key, size_t keylen)
{
    static_assert(Hash::OUTPUT_SIZE <= BLOCK);
    unsigned char rkey[BLOCK];
    if (keylen <= BLOCK) {
        if (keylen) std::memcpy(rkey, key, keylen);
        std::memset(rkey + keylen, 0, BLOCK - keylen);
    } else {
        Hash().Write(key, keylen).Finalize(rkey);
        std::memset(rkey + Hash::OUTPUT_SIZE, 0, BLOCK - Hash::OUTPUT_SIZE);
    }
    for (unsigned char& c : rkey) c ^= 0x5c;
    outer.Write(rkey, BLOCK);
    // 0x5c ^ 0x36: turns the outer pad into the inner one in place.
    for (unsigned char& c : rkey) c ^= 0x5c ^ 0x36;
    inner.Write(rkey, BLOCK);
    memory_cleanse(rkey, sizeof(rkey));
}

template <typename Hash>
void Finish(Hash& outer, Hash& inner, unsigned char* out)
{
    unsigned char temp[Hash::OUTPUT_SIZE];
    inner.Finalize(temp);
    outer.Write(temp, sizeof(temp)).Finalize(out);
    memory_cleanse(temp, sizeof(temp));
}

/** Both hashers carry state derived from the key; they are wiped on destruction. */
template <typename Hash>
void Wipe(Hash& outer, Hash& inner)
{
    memory_cleanse(&outer, sizeof(outer));
    memory_cleanse(&inner, sizeof(inner));
}

} // namespace hmac_detail

#endif // VORLENT_CRYPTO_HMAC_H
