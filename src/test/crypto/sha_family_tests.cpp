/*
 * Checks four hash classes against known digests, then tests the byte count and reuse of SHA-512
 * and the output size check of SHA3-256. Overloads of Feed and Finish give the classes one calling
 * form, which lets HexDigest work with each of them. CheckVectors hashes fixed messages in one
 * write, while CheckRows hashes generated data in one write and again in several splits and
 * expects the same digest each time. The tables and messages are constants and HexDigest makes a
 * new hasher per call, so the tests share no changing state.
 */
#include <crypto/hex_base.h>
#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha3.h>
#include <crypto/sha512.h>
#include <test/crypto/test_bytes.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One expected digest. The input is not stored: CheckRows rebuilds it from len, so a change to
// what TestBytes returns invalidates the tables.
struct DigestRow {
    size_t len;
    // Compared as text with the output of HexStr, so letter case matters.
    const char* hex;
};

// Digests by Python's hashlib of TestBytes(len, len).
const DigestRow SHA1_ROWS[] = {
// BEGIN GENERATED SHA1 (tools/gen_hash_tables.py)
    {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {1, "cb46c744c83541a0900e1e61780c18d43031a08b"},
    {55, "e49723897066ae12a4eccc440cb7654161433a4f"},
    {56, "439d70b4d8f0ae75e693e21e0ff1d794ea711949"},
    {57, "aef7b21b706f8154ba27e969d8b8f5687e7e66b3"},
    {63, "4c1360cce99452cd035d0ae15615bd19d403b348"},
    {64, "3d8ecfc697407a61a39e0a40da8639992b5eccff"},
    {65, "7c248150d063335e0c878592bdc4f852198e1eaa"},
    {119, "47a558477fe5f894a0f2b5cc7347f1a7bbc94600"},
    {120, "5280a25df02bdda7da451414b304f35cbd53f1d9"},
    {127, "b2bbd897850f88cfb6ca33c6659669475aedec53"},
    {128, "65de550d4f58e166806af874d92090e4d418ab4e"},
    {129, "1b364a9c366915f48f571d0bff7b2e498d50dbf2"},
    {100003, "11a39d101de178a983db973dc9cbb0a71c466456"},
// END GENERATED SHA1
};
// Same lengths as for SHA-1, since both hashes use 64-byte blocks and end with a 0x80 byte and an
// 8-byte length. 55 + 1 + 8 = 64 just fits one block and 56 spills into a second; 119 and 120 are
// the same edge one block later.
const DigestRow RIPEMD160_ROWS[] = {
// BEGIN GENERATED RIPEMD160 (tools/gen_hash_tables.py)
    {0, "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {1, "b5b2494e86c52bea653a23ddd68eb10b344fa1e3"},
    {55, "d6f3595ded40d2912ba4a86fcfc1c675bf48167c"},
    {56, "df06e753e8acfd0e7e6834cc65f8d5ea191813e1"},
    {57, "4e78baa43136942d80b1c1137e6904f9a3a8ec3e"},
    {63, "cd37707a5c30b87d9b038666a23d27ca3257ca0a"},
    {64, "d7e5c98947131580e8448177365f748387a81985"},
    {65, "f6d76f6301066792417849f14308b49239071a38"},
    {119, "26f0d149d0f40da0e81003f71c64f2a799ef893b"},
    {120, "49860f101406087af9d423ecc6321c67653aaf69"},
    {127, "b6af238c64301530c60c056d5547844ba99031dc"},
    {128, "6856c19f018a49bcd3a55d845e1cd65aecba343e"},
    {129, "e17c421db04763bfc3c027e783998d04d1cf935c"},
    {100003, "efc5d2c0be87252d3827a7c290a00a5db80fbe69"},
// END GENERATED RIPEMD160
};
// Blocks are 128 bytes here and the length field takes 16, so the edge is at 111 + 1 + 16 = 128,
// and again at 239 for two blocks.
const DigestRow SHA512_ROWS[] = {
// BEGIN GENERATED SHA512 (tools/gen_hash_tables.py)
    {0, "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    {1, "69e7660ca6a1843b93edbc12bc01e5594f3c83921b744893052e1109efdc62040d7d06a088a9d3643d77175f4fd81cc2e854d471fc743da47ab0ff6e029552eb"},
    {110, "49a2127480e93c6af284fbb4507f0f2d051c2a684bce8df1dfd295d048d91b76a60af545399029eaac2cfd5dcd76018955c29c9df2f299889522f68ef585b38d"},
    {111, "821d0a09edd2e11a9e092465045155d5f5118b7fc63d9c064b04cc04dbc10c8a60c136e7762b2d237561a434744356db483a96235290d1a27eafaadf9c21cfd2"},
    {112, "c86e2e856c76704d7d9e6bf2799b4debdfce517a29372a3029cea8170dd0ff4e3283947b8ec4a59a733f743afa30e9a18be138521936c2124516635fb97e1c32"},
    {113, "ba73c1d0b0ed0fd4df0bd2d2ad0afa515628a2a1ca9aa10be1c3aa9a570fc457e3bd272fa48248c4a4b5275a6b2f079464ebc56fab1e8d12398ba55c8ae135bb"},
    {127, "9297564ca551284009725e94cd5bc5ea4a4ff7a3b308fe4bf57819664166484320981c59cf838065d2ab2afd23d15ac634aefc1417ba055e58bbb8c46fe17006"},
    {128, "f933891c33519565e70604f114379c1fe112dd9ad83a7f622f335c87f6b68d019c270dc7d3a371911eb2c251009cde84bb26782eb974d2150975b7bc1f3555c4"},
    {129, "44bf78d005bac92f4aa28aea9955b09bba4ac11764e5627d3f138cf831ece2675af0986a08a745e871c958602816656905464dca5b42855785a5e0afaa82f5d9"},
    {239, "6bef57f815411bb6fb7842068cc455974093cb77e8f48d57bc99256601ccaad8f7a033d99c294239a923d0d6ac5596508b791503f2f94a1f9747021d13fc6197"},
    {240, "12b36f153bba5122ac182ba0eb5e97897b82b8322598b23b707d1fbfbb11666a7e8d78316d1469afcb4494432dd88073e0e85d5a52aa429855594c32ba46fdaf"},
    {255, "2d489679573dd3a532c0394c7bec6e01824817dd6c57ea90390cfc9e1db39a8343e262a0feda797fd5e235ed570812b2b9a8f53e7e2d0911b022fbbe5274e4af"},
    {256, "9b3afb5636637a0ce2ffd0cda2a09a59d25c3f8fa3f834b1042498bb54ce1f787502ef6993bca4c3acbd0adf17ea0cc4e7cebded8f221a826284cfcce60d6b24"},
    {257, "daf09432c9cc45bc9cc7a51bf4d5b8b90cf08c66d76e8036dffe945e4ebcaed9457332fde16a5c8a7c2a2bfecca01185942c07136da309acae8f9e1ab7f14fe9"},
    {100003, "4222731ae5729323db420335337a39df0158e0e551eac1c6df6bbb5fd3e1cc33d6389f2e63168fb65a7a23e10fc2fa0ee8add75f65c0cc7b3e2a10f4df7347f0"},
// END GENERATED SHA512
};
// SHA3-256 absorbs 136 bytes per block and appends no length. At 135 bytes the padding has to fit
// in a single byte, and at 136 it takes a whole further block. Lengths 7 to 9 surround one 8-byte
// lane of the state.
const DigestRow SHA3_256_ROWS[] = {
// BEGIN GENERATED SHA3_256 (tools/gen_hash_tables.py)
    {0, "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
    {1, "1932a86fa2a930e3a1e8c09d96e6aa168a5e07ca7a553b285fa2188f88932968"},
    {7, "24e153817b113d4c9ff3b891a63ee1bebd250eb6130cda302f957cc3856fd9bd"},
    {8, "0fdc76ea3195320567385626efd74018822c84a3b0fa135ab91c7483a6791b1a"},
    {9, "07be4767794e2f7676b5fb2cc1b9b347757a66f1dddcd61676c2ef612c672bd3"},
    {134, "2e859cfc4f0ffa6b1fce76d0447165ea192eb760509609930138fe0cb54d9aac"},
    {135, "d58ed87da6efbcaffb9498e3c71e65e7978f9dee762481fab4c55603a6066366"},
    {136, "4456ea8ac242affd8e1b4177e5a2223e04f2fcc8140c35a7e3f249b4b00d4d04"},
    {137, "e2a4b333bc1f0633c9d2181be59015bf87c1970add757e190693bdf16a53ef94"},
    {143, "74ab1b9b68bc35bb55de8565a9a0e889a539531ad7b18dab3376e99b0d04aee8"},
    {144, "ec59f5af9be39876d532939f8e5a6f9ee1f280ccd64a9bbcc1f9866bad577199"},
    {271, "3c4cc8e1ca6da3045acf77d507b301f3355f325aa6c87eb609d8891259929942"},
    {272, "3771283d07796c272a6fdde40135a2ddcb456286e2bbedb0e32d270f82793dc1"},
    {273, "706bb174ccdf4a20acf3ab8aa74b92f6604062e44c912bbba228aea0d68920f0"},
    {100003, "acb8421885984d559b2b7f8fb7b68942967519133c1d724d5cfa2b9c4e51a456"},
// END GENERATED SHA3_256
};

// Overload resolution on the hasher type picks the right call, because SHA3_256 takes a span where
// the other three take a pointer and a length. A further hash class needs its own Feed and Finish
// before HexDigest can use it.
void Feed(CSHA1& h, Span<const unsigned char> d) { h.Write(d.data(), d.size()); }
void Feed(CRIPEMD160& h, Span<const unsigned char> d) { h.Write(d.data(), d.size()); }
void Feed(CSHA512& h, Span<const unsigned char> d) { h.Write(d.data(), d.size()); }
void Feed(SHA3_256& h, Span<const unsigned char> d) { h.Write(d); }
// out must have room for OUTPUT_SIZE bytes of the hasher's class, as a bare pointer carries no
// length to check.
void Finish(CSHA1& h, unsigned char* out) { h.Finalize(out); }
void Finish(CRIPEMD160& h, unsigned char* out) { h.Finalize(out); }
void Finish(CSHA512& h, unsigned char* out) { h.Finalize(out); }
// Finalize checks the span's length, so the span is built with exactly the digest size.
void Finish(SHA3_256& h, unsigned char* out) { h.Finalize(Span<unsigned char>{out, SHA3_256::OUTPUT_SIZE}); }

/** Hex digest of data, written in pieces whose sizes cycle through chunks (all at once if empty). */
template <typename H>
std::string HexDigest(Span<const unsigned char> data, const std::vector<size_t>& chunks = {})
{
    H h;
    size_t next = 0;
    // Empty data skips the loop, so the hasher is finalized without a single write.
    while (!data.empty()) {
        // With chunks {7, 1, 200}, 257 bytes are written as 7, 1, 200, 7, 1 and 41; the minimum
        // cuts the last piece to what is left. Testing for an empty list first avoids a modulo by
        // zero. A list needs a nonzero size, or data would never shrink and the loop would not
        // end.
        const size_t n = chunks.empty() ? data.size() : std::min(chunks[next++ % chunks.size()], data.size());
        Feed(h, data.first(n));
        data = data.subspan(n);
    }
    unsigned char out[H::OUTPUT_SIZE];
    Finish(h, out);
    return HexStr(out);
}


// A message given as a literal ends at its first NUL, because it is converted to std::string from
// a character pointer.
struct VectorRow {
    std::string message;
    const char* hex;
};

template <typename H>
void CheckVectors(const std::vector<VectorRow>& rows)
{
    for (const auto& row : rows) {
        // A mismatch is recorded and the loop goes on to the next row. The message is cut to 60
        // characters so that a failure on the million-byte input stays readable.
        EXPECT_EQ(HexDigest<H>(TextBytes(row.message)), row.hex) << row.message.substr(0, 60);
    }
}

// Parentheses select the count-and-character constructor; braces would be read as a list of
// characters. The length is exactly 15625 blocks of 64 bytes, so for SHA-1 and RIPEMD-160 the
// padding forms a block of its own.
const std::string MILLION_A(1000000, 'a');
// 56 bytes, or 448 bits: the shortest length whose padding no longer fits in one 64-byte block.
const std::string TWO_BLOCKS_448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, or 896 bits: the same edge for 128-byte blocks, as 112 + 1 + 16 = 129.
const std::string TWO_BLOCKS_896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// Split patterns that reach every path of the writers: single bytes, a partial
// head completed by the next write, and writes of several blocks at once.
const std::vector<std::vector<size_t>> SPLITS = {{1}, {7, 1, 200}, {127, 1, 200}, {63, 65, 1000}};

// Hashes each row in the half-open range [begin, end) five times: once whole and once per split
// pattern.
template <typename H>
void CheckRows(const DigestRow* begin, const DigestRow* end)
{
    for (const DigestRow* row = begin; row != end; ++row) {
        const auto data = TestBytes(row->len, row->len);
        EXPECT_EQ(HexDigest<H>(data), row->hex) << "length " << row->len;
        for (const auto& split : SPLITS) {
            // The first chunk size identifies the pattern in the message, so a new pattern should
            // start with a size not yet used.
            EXPECT_EQ(HexDigest<H>(data, split), row->hex) << "length " << row->len << " split " << split[0];
        }
    }
}

} // namespace

TEST(Sha1, StandardVectors)
{
    CheckVectors<CSHA1>({
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {TWO_BLOCKS_448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {MILLION_A, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    });
}

TEST(Ripemd160, ReferenceVectors)
{
    // The 62-character message needs a second block just for its padding, while the 80-digit one
    // fills a block and leaves 16 bytes.
    CheckVectors<CRIPEMD160>({
        {"", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
        {"a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
        {"abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {"message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
        {"abcdefghijklmnopqrstuvwxyz", "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
        {TWO_BLOCKS_448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "b0e20b6e3116640286ed3a87a5713079b21f5189"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
        {MILLION_A, "52783243c1697bdbe16d37f97f68f08325dc1528"},
    });
}

TEST(Sha512, StandardVectors)
{
    // Uses the 112-byte message because the 56-byte one would fit, with its padding, in a single
    // 128-byte block.
    CheckVectors<CSHA512>({
        {"", "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {TWO_BLOCKS_896, "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {MILLION_A, "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
    });
}

TEST(Sha3_256, StandardVectors)
{
    // The 56-byte message stays below the 136-byte block here, so in this list the million-byte
    // input alone covers absorbing several blocks.
    CheckVectors<SHA3_256>({
        {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {TWO_BLOCKS_448, "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
        {MILLION_A, "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
    });
}

// Boundary lengths: block size and padding threshold, one either side, and a large
// input, each written whole and in several splits.
TEST(Sha1, AgreesWithHashlib) { CheckRows<CSHA1>(std::begin(SHA1_ROWS), std::end(SHA1_ROWS)); }
TEST(Ripemd160, AgreesWithHashlib) { CheckRows<CRIPEMD160>(std::begin(RIPEMD160_ROWS), std::end(RIPEMD160_ROWS)); }
TEST(Sha512, AgreesWithHashlib) { CheckRows<CSHA512>(std::begin(SHA512_ROWS), std::end(SHA512_ROWS)); }
TEST(Sha3_256, AgreesWithHashlib) { CheckRows<SHA3_256>(std::begin(SHA3_256_ROWS), std::end(SHA3_256_ROWS)); }

// Before Finalize the count equals the message length; afterwards it is len + 17 rounded up to a
// multiple of 128. For 240 bytes, 257 rounds up to 384.
TEST(Sha512, ByteCountIncludesPadding)
{
    // 111 bytes leave room for one padding byte and the length; 112 need a block more.
    const std::vector<std::pair<size_t, uint64_t>> cases{{0, 128}, {111, 128}, {112, 256}, {127, 256}, {128, 256}, {239, 256}, {240, 384}};
    for (const auto& [len, counted] : cases) {
        const auto data = TestBytes(len, 1);
        CSHA512 h;
        h.Write(data.data(), data.size());
        EXPECT_EQ(h.ByteCount(), len);
        unsigned char out[CSHA512::OUTPUT_SIZE];
        h.Finalize(out);
        EXPECT_EQ(h.ByteCount(), counted) << len;
    }
}

TEST(Sha512, ResetAndContinuation)
{
    // 300 = 2 * 128 + 44, so Finalize starts with a partly filled block.
    const auto msg = TestBytes(300, 5);
    const auto more = TestBytes(50, 6);
    unsigned char first[CSHA512::OUTPUT_SIZE], again[CSHA512::OUTPUT_SIZE], cont[CSHA512::OUTPUT_SIZE];

    CSHA512 h;
    h.Write(msg.data(), msg.size()).Finalize(first);
    EXPECT_EQ(HexStr(first), HexDigest<CSHA512>(msg));

    // Finalize does not reset: further writes continue the padded stream.
    h.Write(more.data(), more.size()).Finalize(cont);
    // Builds by hand the stream the hasher has now taken in: 300 message bytes, 0x80, 67 zeros up
    // to offset 368, and 16 length bytes, 384 in all. The 50 further bytes make 434, and HexDigest
    // then adds the second padding itself.
    std::vector<unsigned char> padded = msg;
    padded.push_back(0x80);
    while (padded.size() % 128 != 112) padded.push_back(0);
    // Upper half of the 128-bit length field, zero for a message this short.
    for (int i = 0; i < 8; ++i) padded.push_back(0);
    // Lower half, the length in bits with the highest byte first: 300 * 8 = 2400 = 0x960 ends in
    // the bytes 09 60.
    for (int i = 7; i >= 0; --i) padded.push_back(static_cast<unsigned char>((msg.size() * 8) >> (8 * i)));
    padded.insert(padded.end(), more.begin(), more.end());
    EXPECT_EQ(HexStr(cont), HexDigest<CSHA512>(padded));

    // Reset, Write and Finalize chain on one object.
    h.Reset().Write(msg.data(), msg.size()).Finalize(again);
    EXPECT_EQ(HexStr(again), HexStr(first));
    // Shows that Reset cleared the count too: 300 + 17 rounds up to 384, as for a new object.
    EXPECT_EQ(h.ByteCount(), 384u);
}

// Each EXPECT_DEATH statement runs in a child process, so the abort does not end the test run. The
// pattern is matched against the child's error output, and the escaped parentheses stand for
// literal ones.
TEST(Sha3_256, RejectsWrongOutputSize)
{
    // One byte more than a digest, so the spans of 31 and 33 bytes both lie inside the array and
    // differ from a valid call in length alone.
    unsigned char out[33];
    EXPECT_DEATH(SHA3_256{}.Finalize(Span<unsigned char>{out, 31}), "output.size\\(\\) == OUTPUT_SIZE");
    EXPECT_DEATH(SHA3_256{}.Finalize(out), "output.size\\(\\) == OUTPUT_SIZE");
}
