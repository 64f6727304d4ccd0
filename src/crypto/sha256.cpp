#include <crypto/sha256.h>

#include <crypto/common.h>
#include <crypto/sha256_impl.h>
#include <crypto/sha256_rounds.h>

#include <cstring>

namespace sha256_standard {
namespace {
using namespace sha256_rounds;

Block<uint32_t> LoadBlock(const unsigned char* p)
{
    return {ReadBE32(p), ReadBE32(p + 4), ReadBE32(p + 8), ReadBE32(p + 12),
            ReadBE32(p + 16), ReadBE32(p + 20), ReadBE32(p + 24), ReadBE32(p + 28),
            ReadBE32(p + 32), ReadBE32(p + 36), ReadBE32(p + 40), ReadBE32(p + 44),
            ReadBE32(p + 48), ReadBE32(p + 52), ReadBE32(p + 56), ReadBE32(p + 60)};
}
} // namespace

void Transform(uint32_t* state, const unsigned char* data, size_t count)
{
    State<uint32_t> s{state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7]};
    for (size_t i = 0; i < count; ++i, data += 64) Compress(s, LoadBlock(data));
    const uint32_t words[8] = {s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h};
    std::memcpy(state, words, sizeof(words));
}

void TransformD64(unsigned char* out, const unsigned char* in)
{
    const State<uint32_t> s = DoubleHash64(LoadBlock(in));
    WriteBE32(out, s.a);
    WriteBE32(out + 4, s.b);
    WriteBE32(out + 8, s.c);
    WriteBE32(out + 12, s.d);
    WriteBE32(out + 16, s.e);
    WriteBE32(out + 20, s.f);
    WriteBE32(out + 24, s.g);
    WriteBE32(out + 28, s.h);
}
} // namespace sha256_standard

// Static initial values: hashing works before (and without) SHA256AutoDetect.
SHA256TransformFn g_sha256_transform = sha256_standard::Transform;
SHA256TransformD64Fn g_sha256_transform_d64 = sha256_standard::TransformD64;
SHA256TransformD64Fn g_sha256_transform_d64_2way = nullptr;
SHA256TransformD64Fn g_sha256_transform_d64_4way = nullptr;
SHA256TransformD64Fn g_sha256_transform_d64_8way = nullptr;

CSHA256::CSHA256()
{
    Reset();
}

CSHA256& CSHA256::Reset()
{
    std::memcpy(s, sha256_rounds::IV, sizeof(s));
    bytes = 0;
    return *this;
}

CSHA256& CSHA256::Write(const unsigned char* data, size_t len)
{
    const unsigned char* end = data + len;
    size_t r = bytes % 64;
    if (r && r + len >= 64) {
        // Complete the buffered block.
        std::memcpy(buf + r, data, 64 - r);
        bytes += 64 - r;
        data += 64 - r;
        g_sha256_transform(s, buf, 1);
        r = 0;
    }
    if (end - data >= 64) {
        // Whole blocks straight from the caller's memory, in one call.
        const size_t blocks = (end - data) / 64;
        g_sha256_transform(s, data, blocks);
        data += 64 * blocks;
        bytes += 64 * blocks;
    }
    if (end > data) {
        std::memcpy(buf + r, data, end - data);
        bytes += end - data;
    }
    return *this;
}

void CSHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    static const unsigned char pad[64] = {0x80};
    unsigned char sizedesc[8];
    WriteBE64(sizedesc, bytes << 3);
    Write(pad, 1 + ((119 - (bytes % 64)) % 64));
    Write(sizedesc, 8);
    for (int i = 0; i < 8; ++i) WriteBE32(hash + 4 * i, s[i]);
}

void SHA256D64(unsigned char* out, const unsigned char* in, size_t blocks)
{
    // Widest routine first. out advances half as fast as in, so every call
    // overwrites only input that has already been consumed.
    if (g_sha256_transform_d64_8way) {
        while (blocks >= 8) {
            g_sha256_transform_d64_8way(out, in);
            out += 256;
            in += 512;
            blocks -= 8;
        }
    }
    if (g_sha256_transform_d64_4way) {
        while (blocks >= 4) {
            g_sha256_transform_d64_4way(out, in);
            out += 128;
            in += 256;
            blocks -= 4;
        }
    }
    if (g_sha256_transform_d64_2way) {
        while (blocks >= 2) {
            g_sha256_transform_d64_2way(out, in);
            out += 64;
            in += 128;
            blocks -= 2;
        }
    }
    while (blocks) {
        g_sha256_transform_d64(out, in);
        out += 32;
        in += 64;
        --blocks;
    }
}
