/*
 * Exercises secp256k1 keys: range checks, locked memory, ECDSA and Schnorr signing, DER import and
 * export, key agreement and child derivation. The usual method is to set the two halves of a key
 * pair against each other, so that what the private half signs or derives must be accepted or
 * matched by the public half; exported DER is also read by the openssl program. The fixture keeps
 * the signing context alive for the length of a test and owns the seeded generator that NewKey
 * draws from, so the keys a test gets depend on the order of its draws.
 */
#include <key.h>
#include <pubkey.h>
#include <support/lockedpool.h>
#include <test/common/random_key.h>
#include <test/util/command_output.h>
#include <test/util/tempdir.h>
#include <test/util/seeded_random.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The order n of the secp256k1 group, big-endian. A secret must lie in 1 to n - 1, so this value
// is the first one too large.
const std::string ORDER_HEX = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// Does not report a refused secret: the caller gets an invalid key and has to look at IsValid.
CKey KeyFromHex(const std::string& hex, bool compressed)
{
    const auto b = ParseHex(hex);
    CKey key;
    key.Set(b.begin(), b.end(), compressed);
    return key;
}

class KeyTest : public ::testing::Test
{
protected:
    ECC_Context ecc;
    test_util::SeededRandom rng;
    CKey NewKey(bool compressed = true) { return test_common::RandomKey(rng, compressed); }
};

// Uses TEST and not the fixture, since the fixture would create the very context whose absence is
// tested. The DeathTest suffix makes gtest run this suite ahead of the others.
TEST(KeyDeathTest, SecretKeyNeedsTheSigningContext)
{
    const auto b = ParseHex(std::string(63, '0') + "1");
    // The bytes are the valid secret 1, so a bad range cannot be the cause of the abort. The key
    // is built inside the statement because that part runs in the child process.
    EXPECT_DEATH({ CKey key; key.Set(b.begin(), b.end(), true); }, "signing context");
}

TEST_F(KeyTest, CheckAndSet)
{
    // The edges of the valid range: 0, 1, n - 1, n, and the largest 32-byte number.
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, '0'), false},
        {std::string(63, '0') + "1", true},
        {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},
        {ORDER_HEX, false},
        {std::string(64, 'f'), false},
    };
    for (const auto& [hex, valid] : cases) {
        const CKey key = KeyFromHex(hex, true);
        EXPECT_EQ(key.IsValid(), valid) << hex;
        EXPECT_EQ(key.size(), valid ? 32u : 0u) << hex;
    }
    // Wrong lengths clear the key; a failed set keeps the compression flag.
    CKey key = KeyFromHex(std::string(63, '0') + "5", true);
    ASSERT_TRUE(key.IsValid());
    // A good secret with one byte too many. Dropping two bytes from the end further down leaves
    // 31, so lengths on both sides of 32 are tried.
    const auto b33 = ParseHex(std::string(63, '0') + "5" + "00");
    key.Set(b33.begin(), b33.end(), false);
    EXPECT_FALSE(key.IsValid());
    EXPECT_TRUE(key.IsCompressed());
    key.Set(b33.begin(), b33.end() - 2, false);
    EXPECT_FALSE(key.IsValid());
}

TEST_F(KeyTest, SecretLivesInLockedPool)
{
    // The counter covers the whole process, so the test compares with this starting value and not
    // with zero.
    const size_t before = LockedPoolManager::Instance().stats().used;
    {
        CKey key = NewKey();
        // At least 32 and not exactly 32, because the pool may round a request up. The copy must
        // take its own block, hence 64 below.
        EXPECT_GE(LockedPoolManager::Instance().stats().used, before + 32);
        CKey copy = key;
        EXPECT_GE(LockedPoolManager::Instance().stats().used, before + 64);
        EXPECT_EQ(copy, key);
    }
    // Exact equality is possible here because the scope has ended and both keys have given their
    // memory back.
    EXPECT_EQ(LockedPoolManager::Instance().stats().used, before);
}

TEST_F(KeyTest, GenerateRandomKeyDrawsFreshValidKeys)
{
    for (bool compressed : {true, false}) {
        // These keys do not come from the fixture's seeded generator. Two 32-byte secrets being
        // equal by chance is too unlikely to matter.
        const CKey a = GenerateRandomKey(compressed), b = GenerateRandomKey(compressed);
        EXPECT_TRUE(a.IsValid());
        EXPECT_EQ(a.IsCompressed(), compressed);
        EXPECT_TRUE(a.VerifyPubKey(a.GetPubKey()));
        EXPECT_NE(a, b);
    }
}

TEST_F(KeyTest, EcdsaSigning)
{
    for (bool compressed : {true, false}) {
        const CKey key = NewKey(compressed);
        const CPubKey pub = key.GetPubKey();
        EXPECT_EQ(pub.size(), compressed ? 33u : 65u);
        EXPECT_TRUE(pub.IsFullyValid());
        EXPECT_TRUE(key.VerifyPubKey(pub));
        CPubKey other_form = pub;
        if (compressed) {
            ASSERT_TRUE(other_form.Decompress());
            // The same point in the other encoding is refused: VerifyPubKey wants the form that
            // the key's own compression flag calls for.
            EXPECT_FALSE(key.VerifyPubKey(other_form));
        }
        // A signature made without grinding has a low R about half the time, so eight messages
        // make it very likely that the comparison of plain with sig is reached.
        for (int i = 0; i < 8; ++i) {
            const uint256 hash = Hash(std::string("message"), std::to_string(i));
            std::vector<unsigned char> sig, again, plain, nonce5;
            ASSERT_TRUE(key.Sign(hash, sig));
            ASSERT_TRUE(key.Sign(hash, again));
            // Signing is deterministic: the same key and hash give the same bytes, with no
            // randomness mixed in.
            EXPECT_EQ(sig, again);
            // The DER form is 30 len 02 len R 02 len S. With R and S of at most 32 bytes that is 2
            // + 2 + 32 + 2 + 32 = 70, and R starts at offset 4.
            EXPECT_LE(sig.size(), 70u);
            EXPECT_LT(sig[4], 0x80); // low R
            EXPECT_TRUE(pub.Verify(hash, sig));
            EXPECT_TRUE(CPubKey::CheckLowS(sig));
            // The false argument turns grinding for a low R off. The 5 in the next call is mixed
            // into the nonce, so that signature differs though key and hash are the same.
            ASSERT_TRUE(key.Sign(hash, plain, false));
            ASSERT_TRUE(key.Sign(hash, nonce5, false, 5));
            EXPECT_TRUE(pub.Verify(hash, plain));
            EXPECT_TRUE(pub.Verify(hash, nonce5));
            EXPECT_NE(plain, nonce5);
            // With grinding the first attempt uses no extra data, as the plain signature does.
            // Low R means a 32-byte R whose first byte is below 0x80; a padded 33-byte R
            // also shows 0x00 at that offset.
            if (plain[3] == 0x20 && plain[4] < 0x80) {
                EXPECT_EQ(plain, sig);
            }
            EXPECT_FALSE(pub.Verify(Hash(hash), sig));

            std::vector<unsigned char> compact;
            ASSERT_TRUE(key.SignCompact(hash, compact));
            ASSERT_EQ(compact.size(), 65u);
            // The header is 27 plus a recovery id from 0 to 3, plus 4 for a compressed key, which
            // gives 27 to 30 or 31 to 34.
            EXPECT_GE(compact[0], compressed ? 31 : 27);
            EXPECT_LE(compact[0], compressed ? 34 : 30);
            CPubKey recovered;
            ASSERT_TRUE(recovered.RecoverCompact(hash, compact));
            EXPECT_EQ(recovered, pub);
            // Moving the header into the other range recovers the other encoding.
            compact[0] += compressed ? -4 : 4;
            // The recovery id is unchanged by the shift: 32 becomes 28, still id 1, so the same
            // point comes back in the other encoding.
            ASSERT_TRUE(recovered.RecoverCompact(hash, compact));
            EXPECT_EQ(recovered.IsCompressed(), !compressed);
        }
    }
    CKey invalid;
    // Both signing calls must fail on a key without a secret and must not clear or resize the
    // caller's buffer.
    std::vector<unsigned char> untouched{1, 2, 3};
    EXPECT_FALSE(invalid.Sign(uint256::ONE, untouched));
    EXPECT_FALSE(invalid.SignCompact(uint256::ONE, untouched));
    EXPECT_EQ(untouched, (std::vector<unsigned char>{1, 2, 3}));
}

// For a valid signature (r, s) the pair (r, n - s) satisfies the same equation. Verify has to
// accept both, while CheckLowS accepts just the one in the lower half.
TEST_F(KeyTest, HighSVerifiesButIsNotLow)
{
    const CKey key = NewKey();
    const uint256 hash = Hash(std::string("high s"));
    std::vector<unsigned char> sig;
    ASSERT_TRUE(key.Sign(hash, sig));
    // Re-encode with s' = n - s.
    secp256k1_ecdsa_signature parsed;
    ASSERT_EQ(ecdsa_signature_parse_der_lax(&parsed, sig.data(), sig.size()), 1);
    unsigned char compact[64];
    secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &parsed);
    const auto n = ParseHex(ORDER_HEX);
    int borrow = 0;
    // Byte-wise subtraction from the lowest byte up; S fills bytes 32 to 63. If the last byte of s
    // is 0x50, then 0x41 - 0x50 is -15, so 241 is stored and 1 is borrowed from the next byte.
    // Nothing is left to borrow at the end because s is below n.
    for (int i = 31; i >= 0; --i) {
        int d = n[i] - compact[32 + i] - borrow;
        borrow = d < 0;
        compact[32 + i] = static_cast<unsigned char>(d + (borrow ? 256 : 0));
    }
    secp256k1_ecdsa_signature high;
    ASSERT_TRUE(secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &high, compact));
    std::vector<unsigned char> high_der(72);
    // Goes in as the room available and comes out as the length written. 72 bytes are enough even
    // when R and S both need a leading zero byte: 2 + 35 + 35.
    size_t len = high_der.size();
    ASSERT_TRUE(secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, high_der.data(), &len, &high));
    high_der.resize(len);
    EXPECT_TRUE(key.GetPubKey().Verify(hash, high_der));
    EXPECT_FALSE(CPubKey::CheckLowS(high_der));
}

// Writes the DER to a temporary file, has openssl print the key, and picks the secret out of that
// text as 64 hex digits. Returns an empty string when the output lacks the expected markers, for
// instance because openssl could not run, which then fails the caller's comparison.
std::string OpenSslSecret(const CPrivKey& der)
{
    const test_util::TempDir dir; // made by mkdtemp: no other run can share the file
    const fs::path path = dir.path() / "key.der";
    test_util::WriteText(path, std::string(der.begin(), der.end()));
    // The quotes keep a path with spaces in one piece, and error output is dropped so that it
    // cannot mix with the text that is searched.
    const std::string command = "openssl ec -inform DER -in '" + fs::PathToString(path) + "' -text -noout 2>/dev/null";
    const std::string out = test_util::CommandOutput(command).value_or("");
    // The "priv:" block: hex bytes separated by colons and white space, ending at "pub:".
    const size_t start = out.find("priv:");
    const size_t stop = out.find("pub:");
    if (start == std::string::npos || stop == std::string::npos) return "";
    std::string hex;
    for (size_t i = start + 5; i < stop; ++i) {
        if (HexDigit(out[i]) >= 0) hex += out[i];
    }
    // OpenSSL may print a leading 00 for a top bit set.
    while (hex.size() > 64 && hex.compare(0, 2, "00") == 0) hex.erase(0, 2);
    // A shorter number gets its leading zeros back: 62 digits are preceded by 00. The loop above
    // stops at 64 digits, so a secret that really begins with a zero byte keeps it.
    return std::string(64 - std::min<size_t>(64, hex.size()), '0') + hex;
}

TEST_F(KeyTest, DerExportReadByOpenSsl)
{
    for (bool compressed : {true, false}) {
        const CKey key = NewKey(compressed);
        const CPrivKey der = key.GetPrivKey();
        ASSERT_EQ(der.size(), compressed ? CKey::COMPRESSED_SIZE : CKey::SIZE);
        EXPECT_EQ(OpenSslSecret(der), HexStr(Span<const std::byte>(key.begin(), key.size())));
        CKey back;
        // With false as the last argument the loaded secret is checked against the given public
        // key.
        ASSERT_TRUE(back.Load(der, key.GetPubKey(), false));
        EXPECT_EQ(back, key);
        // The compression follows the given public key, not the DER layout.
        if (!compressed) {
            const CPubKey comp = NewKey(true).GetPubKey();
            // The public key here belongs to another secret, so this load can succeed just because
            // the check is skipped; the compression flag is all that is taken from it.
            ASSERT_TRUE(back.Load(der, comp, true));
            EXPECT_TRUE(back.IsCompressed());
        }
    }
}

TEST_F(KeyTest, DerImportRules)
{
    const std::string secret = "0102030405060708091011121314151617181920212223242526272829303132";
    const std::string rest = "a0";
    struct Case {
        std::string der;
        bool ok;
        std::string secret;
    };
    // The accepted layout is 30, a long-form length of one or two bytes, version 020101, then an
    // octet string of up to 32 bytes. In the first row 0x26 = 38 counts 3 version bytes, 2 octet
    // string header bytes, 32 secret bytes and the trailing a0. The third row has a 3-byte secret,
    // which is filled with zeros on the left.
    const Case cases[] = {
        {"3081260201010420" + secret + rest, true, secret},
        {"308200250201010420" + secret, true, secret},
        {"3081080201010403010203", true, std::string(58, '0') + "010203"},
        {"30260201010420" + secret, false, ""},                    // short-form length
        {"3080020101", false, ""},                                   // no length bytes
        {"30830000260201010420" + secret, false, ""},             // three length bytes
        {"3081ff0201010420" + secret, false, ""},                  // length beyond the data
        {"3081260201020420" + secret, false, ""},                  // version 2
        {"3081260201010421" + secret + "33", false, ""},           // 33-byte octet string
        {"3081260201010420" + std::string(64, '0'), false, ""},    // zero secret
        {"3081260201010420" + ORDER_HEX, false, ""},               // not below the order
        {"3081060201010420", false, ""},                            // octet string cut short
        {"30", false, ""},
    };
    for (const auto& c : cases) {
        const auto bytes = ParseHex(c.der);
        const CPrivKey der(bytes.begin(), bytes.end());
        // Starting from a valid key shows that a failed Load clears it and does not leave the
        // former secret in place.
        CKey key = NewKey();
        EXPECT_EQ(key.Load(der, CPubKey{}, true), c.ok) << c.der;
        EXPECT_EQ(key.IsValid(), c.ok) << c.der;
        if (c.ok) EXPECT_EQ(HexStr(Span<const std::byte>(key.begin(), key.size())), c.secret);
    }
}

TEST_F(KeyTest, SchnorrWithTaprootTweak)
{
    const CKey key = NewKey();
    const XOnlyPubKey internal{key.GetPubKey()};
    const uint256 msg = Hash(std::string("schnorr"));
    const uint256 aux = Hash(std::string("aux"));
    const uint256 root = Hash(std::string("root"));
    unsigned char sig[64];

    ASSERT_TRUE(key.SignSchnorr(msg, sig, nullptr, aux));
    EXPECT_TRUE(internal.VerifySchnorr(msg, sig));

    // A null root, as in the call above, signs with the untweaked key. A pointer to a root asks
    // for the tweaked key, even when the root is zero, so afterwards the internal key must no
    // longer verify.
    for (const uint256* merkle_root : {&root, &uint256::ZERO}) {
        ASSERT_TRUE(key.SignSchnorr(msg, sig, merkle_root, aux));
        // The zero root tweaks by the key alone.
        const auto tweaked = internal.CreateTapTweak(merkle_root->IsNull() ? nullptr : merkle_root);
        ASSERT_TRUE(tweaked.has_value());
        EXPECT_TRUE(tweaked->first.VerifySchnorr(msg, sig));
        EXPECT_FALSE(internal.VerifySchnorr(msg, sig));
        // CheckTapTweak is given root here, so it fits just the pass that signed with root. The
        // flipped parity flag must make it fail.
        if (!merkle_root->IsNull()) {
            EXPECT_TRUE(tweaked->first.CheckTapTweak(internal, root, tweaked->second));
            EXPECT_FALSE(tweaked->first.CheckTapTweak(internal, root, !tweaked->second));
        }
    }
    // For this function null means hashing the key alone, whereas a pointer to zero hashes 32 more
    // zero bytes. That is why the loop above turns a zero root into null before calling
    // CreateTapTweak.
    EXPECT_NE(internal.ComputeTapTweakHash(nullptr), internal.ComputeTapTweakHash(&uint256::ZERO));
    EXPECT_TRUE(XOnlyPubKey::NUMS_H.IsFullyValid());
    const auto not_on_curve = ParseHex(std::string(62, '0') + "05");
    EXPECT_FALSE(XOnlyPubKey(not_on_curve).IsFullyValid());
    EXPECT_FALSE(XOnlyPubKey(not_on_curve).VerifySchnorr(msg, sig));
    // An x-only key has lost the parity of y, so both full keys it could stand for are listed, and
    // the real one must be among them.
    const auto ids = internal.GetKeyIDs();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_TRUE(ids[0] == key.GetPubKey().GetID() || ids[1] == key.GetPubKey().GetID());
    EXPECT_EQ(internal.GetEvenCorrespondingCPubKey()[0], 0x02);
}

TEST_F(KeyTest, EllSwiftSharedSecret)
{
    for (int i = 0; i < 4; ++i) {
        const CKey a = NewKey(), b = NewKey();
        std::array<std::byte, 32> ent_a, ent_b;
        rng.Fill(ent_a);
        rng.Fill(ent_b);
        const EllSwiftPubKey ell_a = a.EllSwiftCreate(ent_a), ell_b = b.EllSwiftCreate(ent_b);
        // Each side passes the other's encoding, its own encoding, and whether it is the
        // initiator. The roles fix the order in which the encodings enter the secret, so the two
        // flags must be opposite; with the wrong role the result changes.
        const auto secret_a = a.ComputeVIP324ECDHSecret(ell_b, ell_a, true);
        const auto secret_b = b.ComputeVIP324ECDHSecret(ell_a, ell_b, false);
        EXPECT_EQ(secret_a, secret_b);
        EXPECT_NE(a.ComputeVIP324ECDHSecret(ell_b, ell_a, false), secret_a);
    }
}

TEST_F(KeyTest, PublicKeyEncodings)
{
    const CKey key = NewKey(false);
    const CPubKey full = key.GetPubKey();
    ASSERT_EQ(full.size(), 65u);
    std::vector<unsigned char> hybrid(full.begin(), full.end());
    // Hybrid keys begin with 06 for an even y and 07 for an odd one. Byte 64 is the last byte of
    // y, so its low bit gives the parity.
    hybrid[0] = 0x06 | (full[64] & 1);
    const CPubKey hybrid_key(hybrid);
    EXPECT_TRUE(hybrid_key.IsFullyValid());
    const uint256 hash = Hash(std::string("hybrid"));
    std::vector<unsigned char> sig;
    ASSERT_TRUE(key.Sign(hash, sig));
    EXPECT_TRUE(hybrid_key.Verify(hash, sig));
    CPubKey decompressed = hybrid_key;
    ASSERT_TRUE(decompressed.Decompress());
    EXPECT_EQ(decompressed, full);
    hybrid[0] ^= 1; // the wrong parity
    EXPECT_FALSE(CPubKey(hybrid).IsFullyValid());

    // Header 04 announces 65 bytes but 33 are given. The mismatch makes the key invalid, which is
    // stored as 0xFF in the first byte.
    const auto bad33 = ParseHex("04" + std::string(64, '1'));
    EXPECT_FALSE(CPubKey(bad33).IsValid());
    EXPECT_EQ(CPubKey(bad33)[0], 0xFF);
    for (unsigned char header : {0x00, 0x05, 0xFF}) {
        std::vector<unsigned char> b(33, 1);
        b[0] = header;
        EXPECT_FALSE(CPubKey(b).IsValid());
        EXPECT_FALSE(CPubKey(b).Verify(hash, sig));
    }
    // Header 0 reads as recovery id 1 with a compressed key.
    std::vector<unsigned char> compact;
    ASSERT_TRUE(key.SignCompact(hash, compact));
    // The key is uncompressed, so its header has no added 4. Header 28 gives id 1 and is rewritten
    // as 32, the compressed form of the same id.
    const int recid = compact[0] - 27;
    compact[0] = static_cast<unsigned char>(27 + 4 + recid);
    CPubKey r;
    ASSERT_TRUE(r.RecoverCompact(hash, compact));
    EXPECT_TRUE(r.IsCompressed());
    CPubKey unchanged = full;
    // 64 bytes are one too few. The failed recovery must leave the key object as it was.
    compact.pop_back();
    EXPECT_FALSE(unchanged.RecoverCompact(hash, compact));
    EXPECT_EQ(unchanged, full);
}

TEST_F(KeyTest, DerivationHalvesAgree)
{
    // More parents than a thread keeps, each under two chain codes, taken in turn and once twice
    // running: the public half must never answer with what it kept for another parent or code.
    std::vector<CKey> parents;
    for (int i = 0; i < 6; ++i) parents.push_back(NewKey());
    const ChainCode codes[] = {Hash(std::string("chain")), Hash(std::string("other chain"))};
    std::vector<unsigned int> indices{0u, 1u, 0x7fffffffu};
    // The mask clears the top bit, which marks hardened children; those cannot be derived from a
    // public key. 0x7fffffff is the last index open to both halves.
    for (int i = 0; i < 12; ++i) indices.push_back(static_cast<unsigned int>(rng.Next()) & 0x7fffffffu);
    for (unsigned int index : indices) {
        // Runs one step past the end to take the last parent twice in a row: with six parents, p =
        // 5 and p = 6 both select parents[5].
        for (size_t p = 0; p <= parents.size(); ++p) {
            const CKey& from = parents[p == parents.size() ? p - 1 : p];
            for (const ChainCode& cc : codes) {
                CKey child;
                ChainCode cc_priv, cc_pub;
                ASSERT_TRUE(from.Derive(child, cc_priv, index, cc));
                CPubKey pub_child;
                ASSERT_TRUE(from.GetPubKey().Derive(pub_child, cc_pub, index, cc));
                EXPECT_EQ(child.GetPubKey(), pub_child) << p << " " << index;
                EXPECT_EQ(cc_priv, cc_pub) << p << " " << index;
            }
        }
    }
    const CKey& parent = parents[0];
    const ChainCode& cc = codes[0];
    // A parent off the curve derives nothing, and leaves the kept parents as they were.
    unsigned char off[CPubKey::COMPRESSED_SIZE] = {0x02};
    CPubKey bad;
    do {
        // Tries x = 1, 2, 3 and so on until no curve point has that x. It ends at 5 at the latest,
        // the value SchnorrWithTaprootTweak shows to be off the curve.
        ++off[32];
        bad.Set(off, off + sizeof(off));
    } while (bad.IsFullyValid());
    CPubKey pub_child;
    ChainCode cc_pub;
    EXPECT_FALSE(bad.Derive(pub_child, cc_pub, 1, cc));
    CKey child;
    ChainCode cc_priv;
    ASSERT_TRUE(parent.Derive(child, cc_priv, 1, cc));
    ASSERT_TRUE(parent.GetPubKey().Derive(pub_child, cc_pub, 1, cc));
    EXPECT_EQ(child.GetPubKey(), pub_child);
    CKey hardened;
    ChainCode cc_h;
    // An index with the top bit set is derived from the private half alone, so there is no public
    // child to compare.
    ASSERT_TRUE(parent.Derive(hardened, cc_h, 0x80000000u, cc));
    EXPECT_TRUE(hardened.IsCompressed());
}

} // namespace
