/*
 * Checks CSipHasher and the two uint256 shortcuts against fixed tables and against each other.
 * HashInPieces is the common yardstick: it feeds a byte string to a new hasher in chunks of a
 * chosen size and returns the final value. The table tests first tie that streaming path to
 * outside values; the later tests then use it as the expected result for word writes, for hashing
 * on after Finalize, and for SipHashUint256 and SipHashUint256Extra. A fault in the byte-wise path
 * would therefore show in several tests at once.
 */
#include <crypto/siphash.h>
#include <test/crypto/test_bytes.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

// SipHash-2-4 reference values: key 00 01 .. 0f, message i bytes 00 01 .. i-1.
const uint64_t REFERENCE[64] = {
// BEGIN GENERATED SIPHASH_REFERENCE (tools/gen_hash_tables.py)
    0x726fdb47dd0e0e31ull, 0x74f839c593dc67fdull, 0x0d6c8009d9a94f5aull, 0x85676696d7fb7e2dull,
    0xcf2794e0277187b7ull, 0x18765564cd99a68dull, 0xcbc9466e58fee3ceull, 0xab0200f58b01d137ull,
    0x93f5f5799a932462ull, 0x9e0082df0ba9e4b0ull, 0x7a5dbbc594ddb9f3ull, 0xf4b32f46226bada7ull,
    0x751e8fbc860ee5fbull, 0x14ea5627c0843d90ull, 0xf723ca908e7af2eeull, 0xa129ca6149be45e5ull,
    0x3f2acc7f57c29bdbull, 0x699ae9f52cbe4794ull, 0x4bc1b3f0968dd39cull, 0xbb6dc91da77961bdull,
    0xbed65cf21aa2ee98ull, 0xd0f2cbb02e3b67c7ull, 0x93536795e3a33e88ull, 0xa80c038ccd5ccec8ull,
    0xb8ad50c6f649af94ull, 0xbce192de8a85b8eaull, 0x17d835b85bbb15f3ull, 0x2f2e6163076bcfadull,
    0xde4daaaca71dc9a5ull, 0xa6a2506687956571ull, 0xad87a3535c49ef28ull, 0x32d892fad841c342ull,
    0x7127512f72f27cceull, 0xa7f32346f95978e3ull, 0x12e0b01abb051238ull, 0x15e034d40fa197aeull,
    0x314dffbe0815a3b4ull, 0x027990f029623981ull, 0xcadcd4e59ef40c4dull, 0x9abfd8766a33735cull,
    0x0e3ea96b5304a7d0ull, 0xad0c42d6fc585992ull, 0x187306c89bc215a9ull, 0xd4a60abcf3792b95ull,
    0xf935451de4f21df2ull, 0xa9538f0419755787ull, 0xdb9acddff56ca510ull, 0xd06c98cd5c0975ebull,
    0xe612a3cb9ecba951ull, 0xc766e62cfcadaf96ull, 0xee64435a9752fe72ull, 0xa192d576b245165aull,
    0x0a8787bf8ecb74b2ull, 0x81b3e73d20b49b6full, 0x7fa8220ba3b2eceaull, 0x245731c13ca42499ull,
    0xb78dbfaf3a8d83bdull, 0xea1ad565322a1a0bull, 0x60e61c23a3795013ull, 0x6606d7e446282b93ull,
    0x6ca4ecb15c5f91e1ull, 0x9f626da15c9625f3ull, 0xe51b38608ef25f57ull, 0x958a324ceb064572ull,
// END GENERATED SIPHASH_REFERENCE
};

// One expected result. len gives the message size and also seeds both the message and the key, so
// changing it without regenerating hash breaks the row.
struct OpensslRow {
    size_t len;
    uint64_t hash;
};
// `openssl mac SIPHASH` (8-byte output) over TestBytes(len, len), key TestBytes(16, 1000 + len).
const OpensslRow OPENSSL_ROWS[] = {
// BEGIN GENERATED SIPHASH_OPENSSL (tools/gen_hash_tables.py)
    {0, 0x8a40435f06daa836ull},
    {1, 0x2e0d9f234f332b0bull},
    {7, 0x2c3aafce8e9a8447ull},
    {8, 0xf9afaa655d3d4383ull},
    {9, 0xf38e4563b9942cc6ull},
    {15, 0xf887ebaaf57d91d5ull},
    {16, 0x0021137792aa392cull},
    {17, 0xd2bd8e819f3bb30aull},
    {31, 0x18fa0118fa5ede18ull},
    {32, 0x04980630d76155c4ull},
    {33, 0x7db135ee915c1022ull},
    {35, 0x964b9c8cb23d3363ull},
    {36, 0x9de6e94f7d91aee5ull},
    {37, 0x6e9e5b523a5c5130ull},
    {63, 0xb51c61a76bba2cc8ull},
    {64, 0xa4af9fda52cf8b68ull},
    {255, 0x63e3de2260ce9c1cull},
    {256, 0xdd1a2ea2d00020caull},
    {257, 0x642d438f4e982b24ull},
    {10007, 0x8b79e32accceff44ull},
// END GENERATED SIPHASH_OPENSSL
};

// The key bytes 00 to 0f read as two little-endian words: byte 00 is the lowest of K0 and byte 0f
// the highest of K1.
constexpr uint64_t K0 = 0x0706050403020100ull;
constexpr uint64_t K1 = 0x0F0E0D0C0B0A0908ull;

// k must hold at least 16 bytes, since the second read covers bytes 8 to 15.
std::pair<uint64_t, uint64_t> KeyOf(const std::vector<unsigned char>& k) { return {ReadLE64(k.data()), ReadLE64(k.data() + 8)}; }

// piece must not be zero, or data would never shrink and the loop would not end. Empty data skips
// the loop, giving the hash of a hasher that was never written to.
uint64_t HashInPieces(uint64_t k0, uint64_t k1, Span<const unsigned char> data, size_t piece)
{
    CSipHasher h{k0, k1};
    while (!data.empty()) {
        // The last chunk may be shorter: 35 bytes in pieces of 13 go in as 13, 13 and 9.
        const size_t n = std::min(piece, data.size());
        h.Write(data.first(n));
        data = data.subspan(n);
    }
    return h.Finalize();
}

} // namespace

TEST(SipHash, ReferenceValues)
{
    std::vector<unsigned char> msg;
    for (size_t i = 0; i < 64; ++i) {
        // msg holds exactly i bytes here because the push comes after the checks. It never exceeds
        // 63 bytes, so a piece of 64 means a single write.
        EXPECT_EQ(HashInPieces(K0, K1, msg, 64), REFERENCE[i]) << i;
        EXPECT_EQ(HashInPieces(K0, K1, msg, 1), REFERENCE[i]) << i;
        msg.push_back(static_cast<unsigned char>(i));
    }
}

TEST(SipHash, AgreesWithOpenssl)
{
    // Word boundaries, the 32- and 36-byte shapes, and lengths whose length byte wraps.
    for (const auto& row : OPENSSL_ROWS) {
        const auto [k0, k1] = KeyOf(TestBytes(16, 1000 + row.len));
        const auto data = TestBytes(row.len, row.len);
        // Pieces of 3 and 13 straddle the 8-byte words, while 8 keeps to them. The last size takes
        // the whole message in one write, and its + 1 keeps it above zero for the empty row.
        for (const size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{13}, data.size() + 1}) {
            EXPECT_EQ(HashInPieces(k0, k1, data, piece), row.hash) << row.len << " in pieces of " << piece;
        }
    }
}

TEST(SipHash, WordWritesEqualByteWrites)
{
    const auto data = TestBytes(40, 9);
    CSipHasher words{K0, K1};
    // Reading little-endian makes each word stand for the same eight bytes that a byte write would
    // feed.
    for (size_t i = 0; i < 32; i += 8) words.Write(ReadLE64(data.data() + i));
    // A word write is allowed again after byte writes that add up to a multiple of 8.
    words.Write(std::span{data}.subspan(32, 3)).Write(std::span{data}.subspan(35, 5));
    EXPECT_EQ(words.Finalize(), HashInPieces(K0, K1, data, 64));
    // The count is 40 here, a multiple of 8, so a word is accepted even after Finalize; the result
    // must match the 48-byte message.
    words.Write(ReadLE64(data.data()));
    std::vector<unsigned char> longer = data;
    longer.insert(longer.end(), data.begin(), data.begin() + 8);
    EXPECT_EQ(words.Finalize(), HashInPieces(K0, K1, longer, 64));

    CSipHasher misaligned{K0, K1};
    misaligned.Write(std::span{data}.first(3));
    // Three bytes are pending, so the word write must abort. The death test runs it in a child
    // process and matches the assertion text.
    EXPECT_DEATH(misaligned.Write(uint64_t{1}), "count % 8 == 0");
}

TEST(SipHash, FinalizeLeavesHasherWritable)
{
    const auto data = TestBytes(77, 3);
    CSipHasher h{K0, K1};
    // 30 bytes are three full words and six left over, so Finalize is called with a partial word
    // that the next write must still complete.
    h.Write(std::span{data}.first(30));
    const uint64_t first = h.Finalize();
    EXPECT_EQ(h.Finalize(), first);
    EXPECT_EQ(first, HashInPieces(K0, K1, std::span{data}.first(30), 30));
    h.Write(std::span{data}.subspan(30));
    EXPECT_EQ(h.Finalize(), HashInPieces(K0, K1, data, 77));
}

TEST(SipHash, Uint256FormsEqualTheStreamingHasher)
{
    for (uint64_t seed = 0; seed < 8; ++seed) {
        const auto [k0, k1] = KeyOf(TestBytes(16, seed));
        const auto bytes = TestBytes(32, seed + 100);
        const uint256 val{bytes};
        EXPECT_EQ(SipHashUint256(k0, k1, val), HashInPieces(k0, k1, bytes, 32)) << seed;
        const uint32_t extra = static_cast<uint32_t>(ReadLE64(TestBytes(8, seed + 200).data()));
        std::vector<unsigned char> ext = bytes;
        // Appends extra lowest byte first, the order in which SipHash loads it into the low half
        // of the fifth word.
        for (int i = 0; i < 4; ++i) ext.push_back(static_cast<unsigned char>(extra >> (8 * i)));
        EXPECT_EQ(SipHashUint256Extra(k0, k1, val, extra), HashInPieces(k0, k1, ext, 36)) << seed;
    }
    // Extra with its top bit set must not reach into the length byte.
    const uint256 one{uint256::ONE};
    std::vector<unsigned char> ext(one.begin(), one.end());
    ext.insert(ext.end(), {0xff, 0xff, 0xff, 0xff});
    EXPECT_EQ(SipHashUint256Extra(K0, K1, one, 0xFFFFFFFFu), HashInPieces(K0, K1, ext, 36));
}
