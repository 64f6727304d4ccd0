/*
 * Supplies a fast non-cryptographic 32-bit hash and several SHA-2 helpers. The tagged writers at
 * the end are built once, during static initialization, through TaggedHash.
 */
#include <hash.h>

#include <crypto/common.h>
#include <crypto/hmac_sha512.h>

#include <bit>

unsigned int MurmurHash3(unsigned int nHashSeed, Span<const unsigned char> vDataToHash)
{
    uint32_t h1 = nHashSeed;
    const uint32_t c1 = 0xcc9e2d51;
    const uint32_t c2 = 0x1b873593;

    // Whole 4-byte blocks go through the loop and the remaining 0 to 3 bytes through the switch: 7
    // bytes make one block and a tail of 3.
    const size_t nblocks = vDataToHash.size() / 4;

    const uint8_t* blocks = vDataToHash.data();
    for (size_t i = 0; i < nblocks; ++i) {
        uint32_t k1 = ReadLE32(blocks + i * 4);
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = std::rotl(h1, 13);
        h1 = h1 * 5 + 0xe6546b64;
    }

    const uint8_t* tail = vDataToHash.data() + nblocks * 4;
    uint32_t k1 = 0;
    switch (vDataToHash.size() & 3) {
    case 3:
        k1 ^= tail[2] << 16;
        [[fallthrough]];
    case 2:
        k1 ^= tail[1] << 8;
        [[fallthrough]];
    case 1:
        k1 ^= tail[0];
        k1 *= c1;
        k1 = std::rotl(k1, 15);
        k1 *= c2;
        h1 ^= k1;
    }

    // Without the length, a tail of zero bytes would leave no trace in the result.
    h1 ^= static_cast<uint32_t>(vDataToHash.size());
    h1 ^= h1 >> 16;
    h1 *= 0x85ebca6b;
    h1 ^= h1 >> 13;
    h1 *= 0xc2b2ae35;
    h1 ^= h1 >> 16;
    return h1;
}

void VIP32Hash(const unsigned char chain_code[32], unsigned int nChild, unsigned char header, const unsigned char data[32], unsigned char output[64])
{
    unsigned char num[4];
    WriteBE32(num, nChild);
    // HMAC keyed with the chain code over 37 bytes: header, data and big-endian child number.
    CHMAC_SHA512(chain_code, 32).Write(&header, 1).Write(data, 32).Write(num, 4).Finalize(output);
}

uint256 SHA256Uint256(const uint256& input)
{
    uint256 result;
    CSHA256().Write(input.begin(), 32).Finalize(result.begin());
    return result;
}

HashWriter TaggedHash(const std::string& tag)
{
    HashWriter writer{};
    uint256 taghash;
    CSHA256().Write(UCharCast(tag.data()), tag.size()).Finalize(taghash.begin());
    // The tag hash written twice is 64 bytes, exactly one SHA256 block, so the message starts on a
    // block boundary.
    writer << taghash << taghash;
    return writer;
}

const HashWriter HASHER_TAPTWEAK{TaggedHash("TapTweak")};
const HashWriter HASHER_TX_RELAY_SALTING{TaggedHash("Tx Relay Salting")};
