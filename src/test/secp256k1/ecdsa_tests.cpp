// Public key and signature encodings, ECDSA signing and verification, key
// tweaks and public-key recovery.
#include <secp256k1/eckey.h>
#include <secp256k1/secp256k1.h>
#include <secp256k1/secp256k1_recovery.h>

#include <test/secp256k1/curve_hex.h>
#include <test/secp256k1/sig_fixture.h>
#include <test/secp256k1/sig_vectors.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The coordinates of the generator G and the negated y, p - y. kGy ends in b8 and is even, so
// prefix 02 selects it; kGyNeg ends in 77 and is odd, so it belongs to prefix 03.
const char* const kGx = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const char* const kGy = "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
const char* const kGyNeg = "b7c52588d95c3b9aa25b0403f1eef75702e84bb7597aabe663b82f6f04ef2777";
const char* const kNHalf = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0";  // (n - 1)/2
const char* const kNHalf1 = "7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1";  // (n + 1)/2

// Lets two string constants be joined, which + cannot do for two plain pointers.
std::string Cat(const std::string& a, const std::string& b) { return a + b; }

// The helpers convert between hex and the library's opaque types using the fixture's context. They
// expect success and print the offending hex otherwise, so they suit valid input; tests of refused
// input call the library directly.
class EcdsaTest : public CurveContextTest {
protected:
    secp256k1_pubkey Pub(const std::string& hex)
    {
        // The byte count goes to the parser, which tells the compressed form of 33 bytes from the
        // 65-byte ones by it.
        const std::vector<unsigned char> b = FromHex(hex.c_str());
        secp256k1_pubkey pk;
        EXPECT_EQ(secp256k1_ec_pubkey_parse(ctx, &pk, b.data(), b.size()), 1) << hex;
        return pk;
    }
    secp256k1_ecdsa_signature Sig(const std::string& hex64)
    {
        // The parser reads 64 bytes without being given a length, so the string must hold 128
        // digits: r, then s. A zero r or s passes here, and the verification tests depend on that.
        const std::vector<unsigned char> b = FromHex(hex64.c_str());
        secp256k1_ecdsa_signature sig;
        EXPECT_EQ(secp256k1_ecdsa_signature_parse_compact(ctx, &sig, b.data()), 1) << hex64;
        return sig;
    }
    std::string Compact(const secp256k1_ecdsa_signature& sig)
    {
        unsigned char out[64];
        EXPECT_EQ(secp256k1_ecdsa_signature_serialize_compact(ctx, out, &sig), 1);
        return ToHex(out, 64);
    }
    std::string Der(const secp256k1_ecdsa_signature& sig)
    {
        // 72 bytes is the longest DER form: a 2-byte header and two integers of 2 + 33 bytes each.
        // len goes in as the capacity and comes back as the size written.
        unsigned char out[72];
        size_t len = sizeof(out);
        EXPECT_EQ(secp256k1_ecdsa_signature_serialize_der(ctx, out, &len, &sig), 1);
        return ToHex(out, len);
    }
};

// Keys and hashes derived as in the table; OpenSSL's signatures verify here
// once normalised, the high-S originals do not; the library's own signatures
// are the model's RFC 6979 signatures, which OpenSSL verified; the key
// encodings written here are those OpenSSL wrote.
TEST_F(EcdsaTest, AgreesWithOpenssl)
{
    // Running hashes over the encodings of all keys, so the table needs one digest per format
    // instead of every key. The digests depend on the keys being visited in table order.
    secp256k1_sha256 all33, all65;
    secp256k1_sha256_initialize(&all33);
    secp256k1_sha256_initialize(&all65);
    size_t high = 0;
    for (size_t i = 0; i < kEcdsaOpensslCount; ++i) {
        const auto key = Derived("ecdsa key", (uint32_t)i), msg = Derived("ecdsa msg", (uint32_t)i);
        secp256k1_pubkey pk;
        ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, key.data()), 1);
        unsigned char enc[65];
        // The length is both capacity and result, so it is set again before each serialisation.
        size_t len = 33;
        ASSERT_EQ(secp256k1_ec_pubkey_serialize(ctx, enc, &len, &pk, SECP256K1_EC_COMPRESSED), 1);
        ASSERT_EQ(len, 33u);
        secp256k1_sha256_write(&all33, enc, len);
        len = 65;
        ASSERT_EQ(secp256k1_ec_pubkey_serialize(ctx, enc, &len, &pk, SECP256K1_EC_UNCOMPRESSED), 1);
        ASSERT_EQ(len, 65u);
        secp256k1_sha256_write(&all65, enc, len);

        secp256k1_ecdsa_signature sig;
        ASSERT_EQ(secp256k1_ecdsa_sign(ctx, &sig, msg.data(), key.data(), nullptr, nullptr), 1);
        ASSERT_EQ(Der(sig), kEcdsaOpenssl[i].der) << i;
        // With no output pointer, normalize only tells whether s was high. Zero here means that
        // the library already signs with the low s.
        EXPECT_EQ(secp256k1_ecdsa_signature_normalize(ctx, nullptr, &sig), 0);
        EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &sig, msg.data(), &pk), 1);

        // low is written whether or not s had to change, so the check after the if holds for both
        // kinds of signature.
        secp256k1_ecdsa_signature theirs = Sig(kEcdsaOpenssl[i].openssl_sig), low;
        if (secp256k1_ecdsa_signature_normalize(ctx, &low, &theirs)) {
            ++high;
            EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &theirs, msg.data(), &pk), 0) << i;
        }
        EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &low, msg.data(), &pk), 1) << i;
    }
    // OpenSSL leaves s as it comes: both halves must have been exercised.
    EXPECT_GT(high, 0u);
    EXPECT_LT(high, kEcdsaOpensslCount);
    unsigned char d33[32], d65[32];
    secp256k1_sha256_finalize(&all33, d33);
    secp256k1_sha256_finalize(&all65, d65);
    EXPECT_EQ(ToHex(d33, 32), kEcdsaOpensslKeys33Digest);
    EXPECT_EQ(ToHex(d65, 32), kEcdsaOpensslKeys65Digest);
    EXPECT_TRUE(Illegal().empty());
}

TEST_F(EcdsaTest, PublicKeyParse)
{
    const std::string gx = kGx, gy = kGy, gyn = kGyNeg, p = kP;
    const std::string g33 = "02" + gx, g65 = "04" + gx + gy, ng33 = "03" + gx, ng65 = "04" + gx + gyn;
    struct Case {
        std::string in;
        const char* serialized33;  // null: parse fails
    };
    // The pointers in serialized33 refer to g33 and ng33, which therefore have to outlive the
    // table. In the hybrid forms the low bit of the prefix must agree with the parity of y: 06
    // goes with the even kGy, and 07 with the same y is refused.
    const Case cases[] = {
        {g33, g33.c_str()},
        {ng33, ng33.c_str()},
        {g65, g33.c_str()},
        {ng65, ng33.c_str()},
        {"06" + gx + gy, g33.c_str()},   // hybrid, even y
        {"07" + gx + gyn, ng33.c_str()},  // hybrid, odd y
        {"07" + gx + gy, nullptr},
        {"06" + gx + gyn, nullptr},
        {"05" + gx + gy, nullptr},
        {"04" + gx + kGx, nullptr},  // not on the curve
        {"02" + p, nullptr},         // x = p
        {"02" + std::string(64, 'f'), nullptr},
        {"02" + std::string(64, '0'), nullptr},  // x = 0 has no point
        {"04" + p + gy, nullptr},
        {"04" + gx + p, nullptr},
        {"01" + gx, nullptr},
        {"04" + gx, nullptr},
        {"02" + gx + "00", nullptr},      // 34 bytes
        {gx, nullptr},                    // 32 bytes
        {gx + gy, nullptr},               // 64 bytes
        {g65 + "00", nullptr},            // 66 bytes
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> b = FromHex(c.in.c_str());
        // data() of an empty vector may be null, and that would trip the null check instead of the
        // length check. The empty case passes this byte with length 0.
        static const unsigned char none[1] = {0x02};
        secp256k1_pubkey pk;
        // The filler makes a parser that leaves the output alone on failure distinguishable from
        // one that clears it.
        std::memset(&pk, 0xaa, sizeof(pk));
        const int ok = secp256k1_ec_pubkey_parse(ctx, &pk, b.empty() ? none : b.data(), b.size());
        ASSERT_EQ(ok, c.serialized33 != nullptr) << c.in;
        if (!ok) {
            EXPECT_TRUE(AllZero(&pk, sizeof(pk))) << c.in;
            continue;
        }
        EXPECT_EQ(Encode(pk, SECP256K1_EC_COMPRESSED), c.serialized33);
        // The uncompressed form parses back to the same key.
        EXPECT_EQ(Encode(Pub(Encode(pk, SECP256K1_EC_UNCOMPRESSED)), SECP256K1_EC_COMPRESSED), c.serialized33);
    }
    EXPECT_TRUE(Illegal().empty());
    // Hybrid is accepted as input but not kept: the same point is written with prefix 04.
    EXPECT_EQ(Encode(Pub("06" + gx + gy), SECP256K1_EC_UNCOMPRESSED), g65);
    secp256k1_pubkey pk;
    // A null input is misuse rather than a bad encoding, so unlike the failures in the table it
    // reaches the handler.
    EXPECT_EQ(secp256k1_ec_pubkey_parse(ctx, &pk, nullptr, 33), 0);
    EXPECT_EQ(Illegal(), std::vector<std::string>{"input != NULL"});
    EXPECT_TRUE(AllZero(&pk, sizeof(pk)));
}

TEST_F(EcdsaTest, PublicKeySerializeChecks)
{
    const secp256k1_pubkey g = Pub(Cat("02", kGx));
    unsigned char out[65];
    std::memset(out, 0xaa, sizeof(out));
    // One byte short of the 33 needed. The size is checked before anything is written, so both the
    // length and the buffer keep their old contents.
    size_t len = 32;
    EXPECT_EQ(secp256k1_ec_pubkey_serialize(ctx, out, &len, &g, SECP256K1_EC_COMPRESSED), 0);
    // Illegal returns the messages gathered since it was last called and starts afresh, which is
    // why each check here sees one message and not a growing list.
    EXPECT_EQ(Illegal(), std::vector<std::string>{"*outputlen >= ((flags & SECP256K1_FLAGS_BIT_COMPRESSION) ? 33u : 65u)"});
    EXPECT_EQ(len, 32u);
    EXPECT_EQ(out[0], 0xaa);
    len = 64;
    EXPECT_EQ(secp256k1_ec_pubkey_serialize(ctx, out, &len, &g, SECP256K1_EC_UNCOMPRESSED), 0);
    EXPECT_EQ(Illegal().size(), 1u);
    // Bad type bits: the buffer and the length were cleared first.
    len = 65;
    EXPECT_EQ(secp256k1_ec_pubkey_serialize(ctx, out, &len, &g, SECP256K1_FLAGS_BIT_COMPRESSION), 0);
    EXPECT_EQ(Illegal(), std::vector<std::string>{"(flags & SECP256K1_FLAGS_TYPE_MASK) == SECP256K1_FLAGS_TYPE_COMPRESSION"});
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(AllZero(out, sizeof(out)));
    secp256k1_pubkey zero;
    std::memset(&zero, 0, sizeof(zero));
    len = 65;
    std::memset(out, 0xaa, sizeof(out));
    // x = 0 belongs to no point on the curve, so an all-zero key can be recognised as never set.
    // The buffer is cleared before the key is loaded, hence the zero length and bytes.
    EXPECT_EQ(secp256k1_ec_pubkey_serialize(ctx, out, &len, &zero, SECP256K1_EC_COMPRESSED), 0);
    EXPECT_EQ(Illegal(), std::vector<std::string>{"!secp256k1_fe_is_zero(&ge->x)"});
    EXPECT_EQ(len, 0u);
    EXPECT_TRUE(AllZero(out, sizeof(out)));
    // A point stored from an unreduced x gives the bytes of the reduced one.
    secp256k1_ge ge = GeHex(kGx, kGy);
    secp256k1_fe pfe;
    secp256k1_fe_set_b32_mod(&pfe, FromHex(kP).data());  // p itself: zero, not normalized
    // x + p is the same field element in different limbs. Saving has to reduce it, or two equal
    // keys would differ in the byte comparison below.
    secp256k1_fe_add(&ge.x, &pfe);
    secp256k1_pubkey saved;
    secp256k1_pubkey_save(&saved, &ge);
    EXPECT_EQ(std::memcmp(&saved, &g, sizeof(g)), 0);
}

TEST_F(EcdsaTest, PublicKeyCompare)
{
    const secp256k1_pubkey g = Pub(Cat("02", kGx)), ng = Pub(Cat("03", kGx));
    secp256k1_pubkey zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(secp256k1_ec_pubkey_cmp(ctx, &g, &g), 0);
    // The order follows the compressed encodings: both share x, so the prefix decides, 02 before
    // 03.
    EXPECT_EQ(secp256k1_ec_pubkey_cmp(ctx, &g, &ng), -1);
    EXPECT_EQ(secp256k1_ec_pubkey_cmp(ctx, &ng, &g), 1);
    // An invalid key sorts below a valid one but is also reported to the handler.
    EXPECT_LT(secp256k1_ec_pubkey_cmp(ctx, &zero, &g), 0);
    EXPECT_GT(secp256k1_ec_pubkey_cmp(ctx, &g, &zero), 0);
    // Drops the messages of the two comparisons above, so that the count below covers a single
    // call.
    Illegal();
    EXPECT_EQ(secp256k1_ec_pubkey_cmp(ctx, &zero, &zero), 0);
    // Both operands are loaded even though the first one already failed, giving one message for
    // each.
    EXPECT_EQ(Illegal().size(), 2u);
    EXPECT_EQ(secp256k1_ec_pubkey_cmp(ctx, nullptr, &zero), 0);
    // The order of the messages shows that the first operand is loaded before the second.
    EXPECT_EQ(Illegal(), (std::vector<std::string>{"pubkey != NULL", "!secp256k1_fe_is_zero(&ge->x)"}));
}

TEST_F(EcdsaTest, CompactSignatureParse)
{
    const std::string n = kN, one = std::string(63, '0') + "1", zero(64, '0');
    const std::string nm1 = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    struct Case {
        std::string in;
        int ok;
    };
    // Parsing checks the range alone: 0 and n - 1 are accepted, while n and 2^256 - 1 are refused
    // in either half. Whether zero makes a usable signature is left to verification.
    const Case cases[] = {
        {zero + one, 1}, {one + zero, 1}, {nm1 + nm1, 1}, {n + one, 0}, {one + n, 0},
        {std::string(64, 'f') + one, 0}, {one + std::string(64, 'f'), 0},
    };
    for (const Case& c : cases) {
        const std::vector<unsigned char> b = FromHex(c.in.c_str());
        secp256k1_ecdsa_signature sig;
        // The filler shows that a refused parse clears the signature rather than leaving it
        // untouched.
        std::memset(&sig, 0xaa, sizeof(sig));
        ASSERT_EQ(secp256k1_ecdsa_signature_parse_compact(ctx, &sig, b.data()), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(Compact(sig), c.in);
        } else {
            EXPECT_TRUE(AllZero(&sig, sizeof(sig)));
        }
    }
    EXPECT_TRUE(Illegal().empty());
}

TEST_F(EcdsaTest, DerEncoding)
{
    for (const DerCase& c : kDerCases) {
        const secp256k1_ecdsa_signature sig = Sig(std::string(c.r) + c.s);
        const std::vector<unsigned char> want = FromHex(c.der);
        EXPECT_EQ(Der(sig), c.der);
        // Exactly the needed size is enough; one byte less is refused without writing.
        std::vector<unsigned char> buf(want.size(), 0xaa);
        size_t len = buf.size();
        EXPECT_EQ(secp256k1_ecdsa_signature_serialize_der(ctx, buf.data(), &len, &sig), 1);
        EXPECT_EQ(buf, want);
        // Filled again so that the last comparison proves the refused call wrote nothing.
        std::fill(buf.begin(), buf.end(), 0xaa);
        len = want.size() - 1;
        EXPECT_EQ(secp256k1_ecdsa_signature_serialize_der(ctx, buf.data(), &len, &sig), 0);
        // On refusal the length comes back as the size needed, so a caller can enlarge the buffer
        // and call again.
        EXPECT_EQ(len, want.size());
        EXPECT_EQ(buf, std::vector<unsigned char>(want.size(), 0xaa));
    }
    // The shortest and the longest forms.
    EXPECT_EQ(FromHex(kDerCases[0].der).size(), 8u);
    // The shortest form is 2 + 3 + 3 = 8 bytes, with one-byte integers. The longest is 2 + 35 + 35
    // = 72, where each integer needs 32 bytes and a leading zero to stay positive.
    EXPECT_EQ(FromHex(kDerCases[7].der).size(), 72u);
    EXPECT_TRUE(Illegal().empty());
}

TEST_F(EcdsaTest, Normalize)
{
    const std::string r = std::string(63, '0') + "7";
    struct Case {
        const char* s;
        int high;
        const char* s_out;
    };
    // The first two rows sit on either side of the limit: (n - 1)/2 is still low, while (n + 1)/2
    // is high and becomes n - (n + 1)/2 = (n - 1)/2. In the third row n - 1 becomes 1.
    const Case cases[] = {
        {kNHalf, 0, kNHalf},
        {kNHalf1, 1, kNHalf},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", 1,
         "0000000000000000000000000000000000000000000000000000000000000001"},
        {"0000000000000000000000000000000000000000000000000000000000000001", 0,
         "0000000000000000000000000000000000000000000000000000000000000001"},
    };
    for (const Case& c : cases) {
        secp256k1_ecdsa_signature sig = Sig(r + c.s), out;
        EXPECT_EQ(secp256k1_ecdsa_signature_normalize(ctx, nullptr, &sig), c.high);
        EXPECT_EQ(secp256k1_ecdsa_signature_normalize(ctx, &out, &sig), c.high);
        EXPECT_EQ(Compact(out), r + c.s_out);
        // Input and output may be the same object, and a signature already normalised reports 0.
        EXPECT_EQ(secp256k1_ecdsa_signature_normalize(ctx, &out, &out), 0);
        // Normalising in place overwrites sig, so this comes after the calls that need the
        // original s.
        EXPECT_EQ(secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig), c.high);
        EXPECT_EQ(Compact(sig), r + c.s_out);
    }
}

// Script and call record for ScriptedNonce, handed through the signer's nonce data pointer. Calls
// are numbered from 0, so the default refuse_at of -1 matches none and nothing is refused.
struct NonceScript {
    int calls = 0;
    int refuse_at = -1;       // the call that returns 0
    int zero_until = 0;       // calls before this one yield 32 zero bytes
    bool overflow_first = false;  // the first call yields n
};

// Ignores the message and the key: what it returns depends on the script and the call number
// alone. Two signings that succeed on the same call therefore use the same nonce, which
// SigningEdges relies on to compare signatures.
int ScriptedNonce(unsigned char* nonce32, const unsigned char* msg32, const unsigned char* key32,
                  const unsigned char* algo16, void* data, unsigned int counter)
{
    NonceScript* s = (NonceScript*)data;
    // Holds the signer to its side of the contract: the counter starts at 0 and rises by one with
    // each retry.
    EXPECT_EQ(counter, (unsigned int)s->calls);
    const int call = s->calls++;
    // Refusal is tested first, so it wins over the other settings when they name the same call.
    if (call == s->refuse_at) return 0;
    if (call < s->zero_until) {
        std::memset(nonce32, 0, 32);
    } else if (call == 0 && s->overflow_first) {
        const std::vector<unsigned char> n = FromHex(kN);
        std::memcpy(nonce32, n.data(), 32);
    } else {
        std::memset(nonce32, 0, 32);
        // A small valid nonce: call 0 gives 2 and call 1 gives 3.
        nonce32[31] = (unsigned char)(call + 2);
    }
    return 1;
}

TEST_F(EcdsaTest, SigningEdges)
{
    const auto msg = Derived("edge msg", 0);
    const auto key = Derived("edge key", 0);
    secp256k1_pubkey pk;
    ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, key.data()), 1);
    secp256k1_ecdsa_signature sig;

    // Invalid keys: no signature and no public key, whatever the nonce loop did.
    const std::string bad_keys[] = {std::string(64, '0'), kN, "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142",
                                    std::string(64, 'f')};
    // The keys are zero, n, n + 1 and 2^256 - 1. Each is tried for signing, key derivation and the
    // plain validity check, which must agree.
    for (const std::string& k : bad_keys) {
        const std::vector<unsigned char> kb = FromHex(k.c_str());
        std::memset(&sig, 0xaa, sizeof(sig));
        EXPECT_EQ(secp256k1_ecdsa_sign(ctx, &sig, msg.data(), kb.data(), nullptr, nullptr), 0) << k;
        EXPECT_TRUE(AllZero(&sig, sizeof(sig)));
        secp256k1_pubkey bad;
        EXPECT_EQ(secp256k1_ec_pubkey_create(ctx, &bad, kb.data()), 0);
        EXPECT_TRUE(AllZero(&bad, sizeof(bad)));
        EXPECT_EQ(secp256k1_ec_seckey_verify(ctx, kb.data()), 0);
    }
    EXPECT_EQ(secp256k1_ec_seckey_verify(ctx, key.data()), 1);
    // The nonce loop runs for an invalid key too, signing with 1 in its place.
    NonceScript for_bad_key;
    // Call 0 yields a zero nonce and is retried, and call 1 yields 3. Two calls show that the loop
    // was not cut short because of the key, although the result is still 0.
    for_bad_key.zero_until = 1;
    EXPECT_EQ(secp256k1_ecdsa_sign(ctx, &sig, msg.data(), FromHex(kN).data(), ScriptedNonce, &for_bad_key), 0);
    EXPECT_EQ(for_bad_key.calls, 2);
    EXPECT_TRUE(AllZero(&sig, sizeof(sig)));

    NonceScript refuse;
    // A nonce function that returns 0 ends signing at once; a single call shows that there is no
    // retry.
    refuse.refuse_at = 0;
    EXPECT_EQ(secp256k1_ecdsa_sign(ctx, &sig, msg.data(), key.data(), ScriptedNonce, &refuse), 0);
    EXPECT_EQ(refuse.calls, 1);
    EXPECT_TRUE(AllZero(&sig, sizeof(sig)));

    // Rejected nonces are retried with the next counter.
    NonceScript zero_first;
    zero_first.zero_until = 1;
    EXPECT_EQ(secp256k1_ecdsa_sign(ctx, &sig, msg.data(), key.data(), ScriptedNonce, &zero_first), 1);
    EXPECT_EQ(zero_first.calls, 2);
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &sig, msg.data(), &pk), 1);
    NonceScript over_first;
    // The value n is out of range, so call 0 is rejected just like a zero nonce and call 1
    // supplies 3.
    over_first.overflow_first = true;
    secp256k1_ecdsa_signature sig2;
    EXPECT_EQ(secp256k1_ecdsa_sign(ctx, &sig2, msg.data(), key.data(), ScriptedNonce, &over_first), 1);
    EXPECT_EQ(over_first.calls, 2);
    EXPECT_EQ(Compact(sig2), Compact(sig));  // both signed with the nonce of call 1

    // A hash of n or more signs as the hash minus n.
    const std::vector<unsigned char> big = FromHex("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364145");
    // big is n + 4, so both hashes stand for 4 modulo n. Identical signatures also require the
    // nonce to be derived from the reduced hash; with the raw bytes the two nonces would differ.
    const std::vector<unsigned char> small = FromHex("0000000000000000000000000000000000000000000000000000000000000004");
    secp256k1_ecdsa_signature sb, ss;
    ASSERT_EQ(secp256k1_ecdsa_sign(ctx, &sb, big.data(), key.data(), nullptr, nullptr), 1);
    ASSERT_EQ(secp256k1_ecdsa_sign(ctx, &ss, small.data(), key.data(), nullptr, nullptr), 1);
    EXPECT_EQ(Compact(sb), Compact(ss));
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &sb, small.data(), &pk), 1);
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &ss, big.data(), &pk), 1);

    // Extra nonce data changes the signature, which still verifies.
    const auto extra = Derived("edge extra", 0);
    ASSERT_EQ(secp256k1_ecdsa_sign(ctx, &sig2, msg.data(), key.data(), nullptr, extra.data()), 1);
    EXPECT_NE(Compact(sig2), Compact(sig));
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &sig2, msg.data(), &pk), 1);
    EXPECT_TRUE(Illegal().empty());

    // A context without generator tables cannot sign or derive keys.
    secp256k1_context copy = *secp256k1_context_static;
    // Takes over the recording handler, because the static context's own handler would abort the
    // test.
    copy.illegal_callback = ctx->illegal_callback;
    EXPECT_EQ(secp256k1_ecdsa_sign(&copy, &sig, msg.data(), key.data(), nullptr, nullptr), 0);
    EXPECT_EQ(secp256k1_ec_pubkey_create(&copy, &pk, key.data()), 0);
    EXPECT_EQ(Illegal(), (std::vector<std::string>{"secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx)",
                                                   "secp256k1_ecmult_gen_context_is_built(&ctx->ecmult_gen_ctx)"}));
    EXPECT_EQ(secp256k1_ecdsa_sign(ctx, &sig, nullptr, key.data(), nullptr, nullptr), 0);
    EXPECT_EQ(secp256k1_ecdsa_sign(ctx, nullptr, msg.data(), key.data(), nullptr, nullptr), 0);
    EXPECT_EQ(secp256k1_ecdsa_sign(ctx, &sig, msg.data(), nullptr, nullptr, nullptr), 0);
    // One message per call, in the order of the calls, naming the argument that was null.
    EXPECT_EQ(Illegal(), (std::vector<std::string>{"msghash32 != NULL", "signature != NULL", "seckey != NULL"}));
}

TEST_F(EcdsaTest, VerificationEdges)
{
    const auto msg = Derived("edge msg", 1);
    const auto key = Derived("edge key", 1);
    secp256k1_pubkey pk;
    ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, key.data()), 1);
    secp256k1_ecdsa_signature sig;
    ASSERT_EQ(secp256k1_ecdsa_sign(ctx, &sig, msg.data(), key.data(), nullptr, nullptr), 1);
    const std::string c = Compact(sig);

    // s -> n - s: refused until normalised.
    secp256k1_scalar s = ScHex(c.substr(64).c_str());
    // The second half of the compact form is s. (r, n - s) satisfies the same equation, so it is
    // refused for its form and not for its arithmetic.
    secp256k1_scalar_negate(&s, &s);
    secp256k1_ecdsa_signature high = Sig(c.substr(0, 64) + ScStr(s));
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &high, msg.data(), &pk), 0);
    EXPECT_EQ(secp256k1_ecdsa_signature_normalize(ctx, &high, &high), 1);
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &high, msg.data(), &pk), 1);

    const std::string zero(64, '0');
    // Both parse, since zero is within the encoding's range, so verification itself has to refuse
    // them.
    const secp256k1_ecdsa_signature rzero = Sig(zero + c.substr(64)), szero = Sig(c.substr(0, 64) + zero);
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &rzero, msg.data(), &pk), 0);
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &szero, msg.data(), &pk), 0);
    auto other = msg;
    // A single flipped bit in the hash must be enough to make the signature fail.
    other[5] ^= 1;
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &sig, other.data(), &pk), 0);
    // A valid key, but not the signer's.
    const secp256k1_pubkey g = Pub(Cat("02", kGx));
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &sig, msg.data(), &g), 0);

    // x(R) in [n, p - 1]: only the second comparison, with r + n, matches.
    const secp256k1_pubkey hx = Pub(kHighXPub);
    // r holds x(R) - n here, because x(R) was reduced modulo n when signing. Comparing x(R) with r
    // alone would refuse this valid signature.
    const secp256k1_ecdsa_signature hs = Sig(kHighXSig);
    const std::vector<unsigned char> hm = FromHex(kHighXMsg);
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &hs, hm.data(), &hx), 1);
    EXPECT_TRUE(Illegal().empty());

    secp256k1_pubkey zpk;
    std::memset(&zpk, 0, sizeof(zpk));
    // A key that was never set fails verification and is reported as misuse, unlike a signature
    // that merely does not match.
    EXPECT_EQ(secp256k1_ecdsa_verify(ctx, &sig, msg.data(), &zpk), 0);
    EXPECT_EQ(Illegal(), std::vector<std::string>{"!secp256k1_fe_is_zero(&ge->x)"});
    // Verification needs no generator tables.
    EXPECT_EQ(secp256k1_ecdsa_verify(secp256k1_context_static, &sig, msg.data(), &pk), 1);
}

TEST_F(EcdsaTest, KeyTweaks)
{
    for (const XonlyCase& c : kXonlyCases) {
        // A copy that is tweaked in place, so the public key has to be derived before the tweak is
        // applied.
        auto key = B32(c.seckey);
        const auto tweak = B32(c.tweak);
        secp256k1_pubkey pk;
        ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, key.data()), 1);
        ASSERT_EQ(secp256k1_ec_seckey_tweak_add(ctx, key.data(), tweak.data()), 1);
        EXPECT_EQ(ToHex(key.data(), 32), c.seckey_tweaked);
        // Tweaking the public key must land on the key of the tweaked secret, as (d + t)G = dG +
        // tG; the table holds both results.
        ASSERT_EQ(secp256k1_ec_pubkey_tweak_add(ctx, &pk, tweak.data()), 1);
        EXPECT_EQ(Encode(pk, SECP256K1_EC_COMPRESSED), c.pub_tweaked33);
    }
    // The tweak that reaches zero, and tweaks of n or more, fail and clear the output.
    auto key = B32(kXonlyCases[1].seckey);
    secp256k1_pubkey pk;
    ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, key.data()), 1);
    secp256k1_scalar neg = ScHex(kXonlyCases[1].seckey);
    // With t = n - d the secret sum is zero and the public sum is the point at infinity, neither
    // of which is a valid key.
    secp256k1_scalar_negate(&neg, &neg);
    unsigned char negb[32];
    secp256k1_scalar_get_b32(negb, &neg);
    // The failing call clears pk in place, so the original is kept for the next case.
    const secp256k1_pubkey pk_saved = pk;
    EXPECT_EQ(secp256k1_ec_pubkey_tweak_add(ctx, &pk, negb), 0);
    EXPECT_TRUE(AllZero(&pk, sizeof(pk)));
    EXPECT_EQ(secp256k1_ec_seckey_tweak_add(ctx, key.data(), negb), 0);
    EXPECT_TRUE(AllZero(key.data(), 32));
    const auto n = B32(kN);
    key = B32(kXonlyCases[1].seckey);
    pk = pk_saved;
    EXPECT_EQ(secp256k1_ec_seckey_tweak_add(ctx, key.data(), n.data()), 0);
    EXPECT_TRUE(AllZero(key.data(), 32));
    EXPECT_EQ(secp256k1_ec_pubkey_tweak_add(ctx, &pk, n.data()), 0);
    EXPECT_TRUE(AllZero(&pk, sizeof(pk)));
    // An invalid key stays invalid under any tweak.
    const auto one = B32("0000000000000000000000000000000000000000000000000000000000000001");
    // key is all zero after the failure above. 0 + 1 would be a valid secret, so the refusal shows
    // that the input key is checked and not just the sum.
    EXPECT_EQ(secp256k1_ec_seckey_tweak_add(ctx, key.data(), one.data()), 0);
    EXPECT_TRUE(Illegal().empty());
    // A cleared public key is reported to the handler, whereas the cleared secret key above fails
    // without a message.
    EXPECT_EQ(secp256k1_ec_pubkey_tweak_add(ctx, &pk, one.data()), 0);
    EXPECT_EQ(Illegal(), std::vector<std::string>{"!secp256k1_fe_is_zero(&ge->x)"});
}

// Many tweaks of one key at once give what each single tweak gives, the failing ones (a sum at
// infinity, a tweak of n or more) in their places, and the rest around them still right.
TEST_F(EcdsaTest, ManyTweaksOfOneKey)
{
    const auto key = B32(kXonlyCases[1].seckey);
    secp256k1_pubkey pk;
    ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, key.data()), 1);
    secp256k1_scalar neg = ScHex(kXonlyCases[1].seckey);
    secp256k1_scalar_negate(&neg, &neg);
    std::array<unsigned char, 32> negb;
    secp256k1_scalar_get_b32(negb.data(), &neg);
    // Failing tweaks stand at the start, near the end and at the very end, with valid ones between
    // them, so a failure that disturbed its neighbours in the batch would show. The second entry
    // is zero, which is a valid tweak and leaves the key as it is.
    std::vector<std::array<unsigned char, 32>> tweaks{B32(kN), B32(std::string(64, '0').c_str())};
    for (const XonlyCase& c : kXonlyCases) tweaks.push_back(B32(c.tweak));
    tweaks.push_back(negb);
    tweaks.push_back(B32(kXonlyCases[0].tweak));
    tweaks.push_back(B32(std::string(64, 'f').c_str()));
    std::vector<unsigned char> joined;
    for (const auto& t : tweaks) joined.insert(joined.end(), t.begin(), t.end());
    std::vector<secp256k1_pubkey> out(tweaks.size());
    // 7 is neither of the two results, so an entry that was not written stands out.
    std::vector<int> ok(tweaks.size(), 7);
    // The return value of 1 covers the call as a whole; failures of single tweaks are reported
    // through ok.
    ASSERT_EQ(secp256k1_ec_pubkey_tweak_add_many(ctx, &pk, joined.data(), tweaks.size(), out.data(), ok.data()), 1);
    int failed = 0;
    for (size_t i = 0; i < tweaks.size(); ++i) {
        // A fresh copy each time, because the single call works in place. When it fails it clears
        // the copy, so the comparison below also requires the batch to clear that output.
        secp256k1_pubkey one = pk;
        const int single = secp256k1_ec_pubkey_tweak_add(ctx, &one, tweaks[i].data());
        EXPECT_EQ(ok[i], single) << i;
        EXPECT_EQ(std::memcmp(&out[i], &one, sizeof(one)), 0) << i;
        failed += !single;
    }
    // The three are n, the negated key and 2^256 - 1; the tweaks from the table all succeed.
    EXPECT_EQ(failed, 3);
    // None at all, or only failing ones: nothing to invert.
    EXPECT_EQ(secp256k1_ec_pubkey_tweak_add_many(ctx, &pk, nullptr, 0, nullptr, nullptr), 1);
    ASSERT_EQ(secp256k1_ec_pubkey_tweak_add_many(ctx, &pk, negb.data(), 1, out.data(), ok.data()), 1);
    EXPECT_EQ(ok[0], 0);
    EXPECT_TRUE(AllZero(&out[0], sizeof(out[0])));
    EXPECT_TRUE(Illegal().empty());
}

// Recovery returns the signer's key for its own id and fails or gives another key for the rest.
TEST_F(EcdsaTest, Recovery)
{
    for (uint32_t i = 0; i < 16; ++i) {
        const auto key = Derived("recovery key", i), msg = Derived("recovery msg", i);
        secp256k1_pubkey pk, got;
        ASSERT_EQ(secp256k1_ec_pubkey_create(ctx, &pk, key.data()), 1);
        secp256k1_ecdsa_recoverable_signature rsig;
        secp256k1_ecdsa_signature sig;
        ASSERT_EQ(secp256k1_ecdsa_sign_recoverable(ctx, &rsig, msg.data(), key.data(), nullptr, nullptr), 1);
        ASSERT_EQ(secp256k1_ecdsa_sign(ctx, &sig, msg.data(), key.data(), nullptr, nullptr), 1);
        unsigned char c64[64];
        // Starts outside the valid range 0 to 3, so an id that was not written would fail the
        // check below.
        int recid = -1;
        ASSERT_EQ(secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, c64, &recid, &rsig), 1);
        // Recoverable signing makes the same r and s as ordinary signing; it merely adds the id.
        EXPECT_EQ(ToHex(c64, 64), Compact(sig));
        ASSERT_TRUE(recid == 0 || recid == 1);  // x(R) >= n is out of reach for random nonces
        // Bit 0 of the id gives the parity of y(R), and bit 1 says that x(R) is r + n rather than
        // r. With a true id of 0, id 1 takes -R and yields another key, while ids 2 and 3 ask for
        // an x that does not exist.
        for (int id = 0; id < 4; ++id) {
            secp256k1_ecdsa_recoverable_signature other;
            ASSERT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &other, c64, id), 1);
            const int ok = secp256k1_ecdsa_recover(ctx, &got, &other, msg.data());
            if (id == recid) {
                ASSERT_EQ(ok, 1);
                EXPECT_EQ(secp256k1_ec_pubkey_cmp(ctx, &got, &pk), 0);
            } else if (id == (recid ^ 1)) {
                ASSERT_EQ(ok, 1);
                EXPECT_NE(secp256k1_ec_pubkey_cmp(ctx, &got, &pk), 0);
            } else {
                EXPECT_EQ(ok, 0);  // r + n would reach p
                EXPECT_TRUE(AllZero(&got, sizeof(got)));
            }
        }
        auto other_msg = msg;
        other_msg[0] ^= 1;
        // Recovery succeeds for a wrong message too and simply gives another key. Success proves
        // nothing until the key is compared with the expected one.
        ASSERT_EQ(secp256k1_ecdsa_recover(ctx, &got, &rsig, other_msg.data()), 1);
        EXPECT_NE(secp256k1_ec_pubkey_cmp(ctx, &got, &pk), 0);
        // The high-S twin recovers the same key with bit 0 flipped.
        secp256k1_scalar s = ScHex(ToHex(c64 + 32, 32).c_str());
        // Negating s has the same effect as negating R, which turns the parity of y(R) over. The
        // id must therefore change along with s, or another key would come out.
        secp256k1_scalar_negate(&s, &s);
        secp256k1_scalar_get_b32(c64 + 32, &s);
        secp256k1_ecdsa_recoverable_signature twin;
        ASSERT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &twin, c64, recid ^ 1), 1);
        ASSERT_EQ(secp256k1_ecdsa_recover(ctx, &got, &twin, msg.data()), 1);
        EXPECT_EQ(secp256k1_ec_pubkey_cmp(ctx, &got, &pk), 0);
    }

    // x(R) in [n, p - 1]: only an id with bit 1 recovers the key.
    const std::vector<unsigned char> hs = FromHex(kHighXSig), hm = FromHex(kHighXMsg);
    const secp256k1_pubkey hx = Pub(kHighXPub);
    secp256k1_ecdsa_recoverable_signature rsig;
    secp256k1_pubkey got;
    for (int id = 0; id < 4; ++id) {
        ASSERT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, hs.data(), id), 1);
        const int ok = secp256k1_ecdsa_recover(ctx, &got, &rsig, hm.data());
        // Ids other than the right one may fail or give a different key; both count as no match,
        // so the test does not fix which of the two happens.
        EXPECT_EQ(ok && secp256k1_ec_pubkey_cmp(ctx, &got, &hx) == 0, id == kHighXRecid) << id;
    }

    // Zero r or s, and out-of-range parses.
    const std::vector<unsigned char> zr = FromHex(Cat(std::string(64, '0'), std::string(kHighXSig).substr(64)).c_str());
    // A zero r parses, as it does for plain signatures, and is refused at recovery, which also
    // clears the key.
    ASSERT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, zr.data(), 0), 1);
    EXPECT_EQ(secp256k1_ecdsa_recover(ctx, &got, &rsig, hm.data()), 0);
    EXPECT_TRUE(AllZero(&got, sizeof(got)));
    const std::vector<unsigned char> big = FromHex(Cat(kN, kN).c_str());
    std::memset(&rsig, 0xaa, sizeof(rsig));
    // r = s = n is bad data rather than misuse: the parse fails, clears the output and reports
    // nothing to the handler.
    EXPECT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, big.data(), 1), 0);
    EXPECT_TRUE(AllZero(&rsig, sizeof(rsig)));
    EXPECT_TRUE(Illegal().empty());
    std::memset(&rsig, 0xaa, sizeof(rsig));
    // An id outside 0 to 3 is misuse and is caught before the output is touched, so the filler is
    // still there below.
    EXPECT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, hs.data(), 4), 0);
    EXPECT_EQ(secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &rsig, hs.data(), -1), 0);
    EXPECT_EQ(Illegal(), (std::vector<std::string>{"recid >= 0 && recid <= 3", "recid >= 0 && recid <= 3"}));
    EXPECT_EQ(rsig.data[0], 0xaa);
    // Invalid keys sign nothing, recovery id included.
    const auto zero_key = B32(std::string(64, '0').c_str());
    std::memset(&rsig, 0xaa, sizeof(rsig));
    EXPECT_EQ(secp256k1_ecdsa_sign_recoverable(ctx, &rsig, hm.data(), zero_key.data(), nullptr, nullptr), 0);
    EXPECT_TRUE(AllZero(&rsig, sizeof(rsig)));
}

} // namespace
