#include <crypto/chacha20.h>
#include <crypto/hex_base.h>
#include <test/crypto/bytes_from_hex.h>

#include <gtest/gtest.h>

#include <array>
#include <span>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::byte>;

struct StreamVector {
    const char* name;
    const char* key;
    ChaCha20::Nonce96 nonce;
    uint32_t counter;
    std::string plaintext; // empty: a run of zero bytes as long as the expected output
    const char* expected;  // ciphertext (keystream when the plaintext is zeros)
};

// RFC 8439, sections 2.3.2 and 2.4.2 and appendices A.1 and A.2, with each 12-byte
// nonce split into its 4-byte and 8-byte little-endian parts.
const std::vector<StreamVector> RFC8439_VECTORS{
    {"2.3.2 block function", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     {0x09000000, 0x4a000000}, 1, "",
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4ed2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"},
    {"2.4.2 encryption", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     {0, 0x4a000000}, 1,
     "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.",
     "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab77937365af90bbf74a35be6b40b8eedf2785e42874d"},
    {"A.1 #1", "0000000000000000000000000000000000000000000000000000000000000000", {0, 0}, 0, "",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"A.1 #2", "0000000000000000000000000000000000000000000000000000000000000000", {0, 0}, 1, "",
     "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {"A.1 #3", "0000000000000000000000000000000000000000000000000000000000000001", {0, 0}, 1, "",
     "3aeb5224ecf849929b9d828db1ced4dd832025e8018b8160b82284f3c949aa5a8eca00bbb4a73bdad192b5c42f73f2fd4e273644c8b36125a64addeb006c13a0"},
    {"A.1 #4", "00ff000000000000000000000000000000000000000000000000000000000000", {0, 0}, 2, "",
     "72d54dfbf12ec44b362692df94137f328fea8da73990265ec1bbbea1ae9af0ca13b25aa26cb4a648cb9b9d1be65b2c0924a66c54d545ec1b7374f4872e99f096"},
    {"A.1 #5", "0000000000000000000000000000000000000000000000000000000000000000", {0, 0x0200000000000000}, 0, "",
     "c2c64d378cd536374ae204b9ef933fcd1a8b2288b3dfa49672ab765b54ee27c78a970e0e955c14f3a88e741b97c286f75f8fc299e8148362fa198a39531bed6d"},
    {"A.2 #1", "0000000000000000000000000000000000000000000000000000000000000000", {0, 0}, 0, "",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"},
    {"A.2 #3", "1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0", {0, 0x0200000000000000}, 42,
     "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the borogoves,\nAnd the mome raths outgrabe.",
     "62e6347f95ed87a45ffae7426f27a1df5fb69110044c0d73118effa95b01e5cf166d3df2d721caf9b21e5fb14c616871fd84c54f9d65b283196c7fe4f60553ebf39c6402c42234e32a356b3e764312a61a5532055716ead6962568f87d3f3f7704c6a8d1bcd1bf4d50d6154b6da731b187b58dfd728afa36757a797ac188d1"},
};

Bytes PlaintextOf(const StreamVector& v, size_t size)
{
    return v.plaintext.empty() ? Bytes(size) : BytesOf(v.plaintext);
}

Bytes Xor(const Bytes& a, const Bytes& b)
{
    Bytes out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i];
    return out;
}

/** The whole keystream of `size` bytes from (nonce, counter) in a single call. */
Bytes KeystreamAt(Span<const std::byte> key, ChaCha20::Nonce96 nonce, uint32_t counter, size_t size)
{
    ChaCha20 c{key};
    c.Seek(nonce, counter);
    Bytes out(size);
    c.Keystream(out);
    return out;
}

} // namespace

TEST(ChaCha20, Rfc8439VectorsInOneCall)
{
    for (const auto& v : RFC8439_VECTORS) {
        SCOPED_TRACE(v.name);
        const Bytes key = BytesFromHex(v.key);
        const Bytes expected = BytesFromHex(v.expected);
        const Bytes plain = PlaintextOf(v, expected.size());
        ASSERT_EQ(plain.size(), expected.size());

        ChaCha20 c{key};
        c.Seek(v.nonce, v.counter);
        Bytes out(plain.size());
        c.Crypt(plain, out);
        EXPECT_EQ(HexStr(out), v.expected);

        // Decryption in place restores the plaintext.
        c.Seek(v.nonce, v.counter);
        c.Crypt(out, out);
        EXPECT_EQ(out, plain);

        EXPECT_EQ(Xor(KeystreamAt(key, v.nonce, v.counter, plain.size()), plain), expected);

        if (plain.size() % ChaCha20Aligned::BLOCKLEN == 0) {
            ChaCha20Aligned a{key};
            a.Seek(v.nonce, v.counter);
            Bytes aout(plain.size());
            a.Crypt(plain, aout);
            EXPECT_EQ(aout, expected);
            a.Seek(v.nonce, v.counter);
            a.Keystream(aout);
            EXPECT_EQ(Xor(aout, plain), expected);
        }
    }
}

TEST(ChaCha20, AnyTwoCallSplitContinuesTheStream)
{
    for (const auto& v : RFC8439_VECTORS) {
        SCOPED_TRACE(v.name);
        const Bytes key = BytesFromHex(v.key);
        const Bytes expected = BytesFromHex(v.expected);
        const Bytes plain = PlaintextOf(v, expected.size());
        const Bytes keystream = Xor(plain, expected);
        for (size_t split = 0; split <= plain.size(); ++split) {
            SCOPED_TRACE(split);
            ChaCha20 c{key};
            c.Seek(v.nonce, v.counter);
            Bytes out(plain.size());
            c.Crypt(std::span{plain}.first(split), std::span{out}.first(split));
            c.Crypt(std::span{plain}.subspan(split), std::span{out}.subspan(split));
            EXPECT_EQ(out, expected);

            c.Seek(v.nonce, v.counter);
            Bytes ks(plain.size());
            c.Keystream(std::span{ks}.first(split));
            c.Keystream(std::span{ks}.subspan(split));
            EXPECT_EQ(ks, keystream);
        }
    }
}

TEST(ChaCha20, KeystreamAndCryptShareOneStream)
{
    const Bytes key = BytesFromHex(RFC8439_VECTORS[0].key);
    const Bytes ref = KeystreamAt(key, {7, 9}, 3, 200);

    // Crypt of 5 zero bytes, then Keystream of 5: bytes 0-4, then 5-9.
    ChaCha20 c{key};
    c.Seek({7, 9}, 3);
    Bytes first(5), second(5);
    c.Crypt(Bytes(5), first);
    c.Keystream(second);
    EXPECT_EQ(first, Bytes(ref.begin(), ref.begin() + 5));
    EXPECT_EQ(second, Bytes(ref.begin() + 5, ref.begin() + 10));

    // Alternating odd-sized pieces across several blocks.
    c.Seek({7, 9}, 3);
    Bytes joined;
    const size_t sizes[] = {1, 63, 64, 3, 65, 4};
    for (size_t i = 0; i < std::size(sizes); ++i) {
        Bytes piece(sizes[i]);
        if (i % 2) c.Keystream(piece); else c.Crypt(Bytes(sizes[i]), piece);
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(joined, ref);
}

TEST(ChaCha20, SeekDropsBufferedKeystream)
{
    const Bytes key = BytesFromHex(RFC8439_VECTORS[0].key);
    ChaCha20 c{key};
    Bytes a(10), b(10);
    c.Seek({1, 2}, 0);
    c.Keystream(a);
    c.Seek({1, 2}, 0);
    c.Keystream(b);
    EXPECT_EQ(a, b);

    // SetKey also restarts at nonce (0, 0), block 0.
    c.Keystream(b);
    c.SetKey(key);
    c.Keystream(b);
    EXPECT_EQ(b, Bytes(KeystreamAt(key, {0, 0}, 0, 10)));
}

// Many blocks in one call (which take the multi-block path) must equal the same
// blocks produced one at a time, also where the block counter carries into the
// nonce's first part and where that part wraps around.
TEST(ChaCha20Aligned, MultiBlockCallsMatchSingleBlocksAcrossCounterCarry)
{
    const Bytes key = BytesFromHex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    struct Start {
        ChaCha20::Nonce96 nonce;
        uint32_t counter;
    };
    const Start starts[] = {{{0, 0}, 0}, {{5, 77}, 0xFFFFFFFF}, {{5, 77}, 0xFFFFFFFD}, {{0xFFFFFFFF, 1}, 0xFFFFFFFE}};
    for (const auto& s : starts) {
        for (size_t blocks : {1u, 2u, 3u, 4u, 5u, 8u, 9u}) {
            SCOPED_TRACE(testing::Message() << s.nonce.first << "/" << s.counter << " blocks " << blocks);
            ChaCha20Aligned bulk{key};
            bulk.Seek(s.nonce, s.counter);
            Bytes out(blocks * ChaCha20Aligned::BLOCKLEN);
            bulk.Keystream(out);

            ChaCha20Aligned single{key};
            uint64_t pos = s.counter | uint64_t{s.nonce.first} << 32;
            for (size_t i = 0; i < blocks; ++i, ++pos) {
                single.Seek({uint32_t(pos >> 32), s.nonce.second}, uint32_t(pos));
                Bytes block(ChaCha20Aligned::BLOCKLEN);
                single.Keystream(block);
                EXPECT_EQ(Bytes(out.begin() + i * 64, out.begin() + (i + 1) * 64), block) << i;
            }

            // The object continues right after the last block it produced.
            Bytes next(ChaCha20Aligned::BLOCKLEN), want(ChaCha20Aligned::BLOCKLEN);
            bulk.Keystream(next);
            single.Seek({uint32_t(pos >> 32), s.nonce.second}, uint32_t(pos));
            single.Keystream(want);
            EXPECT_EQ(next, want);

            // Crypt takes the same path with XOR.
            const Bytes plain = [&] { Bytes p(out.size()); for (size_t i = 0; i < p.size(); ++i) p[i] = std::byte(i * 7); return p; }();
            Bytes enc(plain.size());
            bulk.Seek(s.nonce, s.counter);
            bulk.Crypt(plain, enc);
            EXPECT_EQ(enc, Xor(plain, out));
        }
    }
}

TEST(ChaCha20Aligned, CounterWrapMovesIntoFirstNoncePart)
{
    const Bytes key = BytesFromHex(RFC8439_VECTORS[0].key);
    ChaCha20 c{key};
    c.Seek({41, 99}, 0xFFFFFFFF);
    Bytes two(128);
    c.Keystream(two);
    EXPECT_EQ(Bytes(two.begin(), two.begin() + 64), KeystreamAt(key, {41, 99}, 0xFFFFFFFF, 64));
    EXPECT_EQ(Bytes(two.begin() + 64, two.end()), KeystreamAt(key, {42, 99}, 0, 64));
}

TEST(ChaCha20Aligned, EmptyKeystreamChangesNothing)
{
    const Bytes key = BytesFromHex(RFC8439_VECTORS[0].key);
    ChaCha20Aligned a{key};
    a.Seek({3, 4}, 5);
    a.Keystream({});
    a.Crypt({}, {});
    Bytes block(64);
    a.Keystream(block);
    EXPECT_EQ(block, KeystreamAt(key, {3, 4}, 5, 64));
}

using ChaCha20DeathTest = testing::Test;

TEST(ChaCha20DeathTest, SizeRulesAreAsserted)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Bytes key(32), short_key(31);
    EXPECT_DEATH(ChaCha20Aligned{short_key}, "key.size\\(\\) == KEYLEN");
    EXPECT_DEATH(ChaCha20{short_key}, "key.size\\(\\) == KEYLEN");
    const auto aligned_keystream = [&](size_t size) {
        ChaCha20Aligned a{key};
        Bytes out(size);
        a.Keystream(out);
    };
    const auto aligned_crypt = [&](size_t in_size, size_t out_size) {
        ChaCha20Aligned a{key};
        Bytes in(in_size), out(out_size);
        a.Crypt(in, out);
    };
    const auto stream_crypt = [&](size_t in_size, size_t out_size) {
        ChaCha20 c{key};
        Bytes in(in_size), out(out_size);
        c.Crypt(in, out);
    };
    EXPECT_DEATH(aligned_keystream(65), "blocks \\* BLOCKLEN == output.size\\(\\)");
    EXPECT_DEATH(aligned_crypt(64, 128), "in_bytes.size\\(\\) == out_bytes.size\\(\\)");
    EXPECT_DEATH(aligned_crypt(63, 63), "blocks \\* BLOCKLEN == out_bytes.size\\(\\)");
    EXPECT_DEATH(stream_crypt(5, 6), "input.size\\(\\) == output.size\\(\\)");
}
