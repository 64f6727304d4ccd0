/*
 * Checks the wallet's key derivation and AES encryption against independent programs run through
 * the shell, openssl and Python's hashlib. The helpers build a command line, read its text output
 * and return lowercase hex, which the tests compare with HexStr of what CCrypter produced. A tool
 * that prints nothing yields empty strings, so the comparison fails instead of passing unnoticed.
 * The later tests turn to refusals: bad salts, wrong key sizes, broken block lengths and public
 * keys that do not belong to the decrypted secret.
 */
#include <key.h>
#include <pubkey.h>
#include <random.h>
#include <test/util/command_output.h>
#include <uint256.h>
#include <util/strencodings.h>
#include <wallet/crypter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace wallet;

namespace {
// openssl prints the key and IV in upper case while HexStr gives lower case. The lambda takes
// unsigned char because std::tolower is undefined for negative values other than EOF.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

/** The key and IV of one SHA-512 round over pass phrase and salt, as openssl derives them. */
std::pair<std::string, std::string> OpensslOneRound(const std::string& pass, const std::string& salt_hex)
{
    // Without an iteration option openssl does a single hash round, and -P makes it print salt,
    // key and IV and stop without encrypting. The pass phrase sits inside single quotes in the
    // shell command, so it must not contain one. A failed run gives two empty strings, which the
    // caller's size checks catch.
    const std::string out = test_util::CommandOutput("openssl enc -aes-256-cbc -md sha512 -S " + salt_hex + " -P -pass 'pass:" + pass + "' 2>/dev/null").value_or("");
    std::string key, iv;
    for (size_t pos = 0; pos < out.size();) {
        const size_t end = out.find('\n', pos);
        const std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Both labels are four characters long, so the hex starts at offset 4 in either line.
        if (line.rfind("key=", 0) == 0) key = Lower(line.substr(4));
        if (line.rfind("iv =", 0) == 0) iv = Lower(line.substr(4));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return {key, iv};
}

/** Key and IV after count SHA-512 computations for each (pass phrase, count), from Python's
 *  hashlib in one run. */
std::vector<std::pair<std::string, std::string>> HashlibRounds(const std::vector<std::pair<std::string, unsigned>>& rows, const std::string& salt_hex)
{
    std::string program{"import hashlib\nfor p, n in ["};
    for (const auto& [pass, count] : rows) program += "(b'" + pass + "', " + std::to_string(count) + "),";
    // The first digest covers pass phrase plus salt, and the loop then hashes the digest alone n-1
    // times, so a count of 2 means one further pass. Bytes 0 to 31 become the key and 32 to 47 the
    // IV. The program quotes with single quotes because the shell wraps it in double ones.
    program += "]:\n d=hashlib.sha512(p+bytes.fromhex('" + salt_hex + "')).digest()\n for _ in range(n-1): d=hashlib.sha512(d).digest()\n print(d[:32].hex(), d[32:48].hex())";
    const std::string out = test_util::CommandOutput("python3 -c \"" + program + "\"").value_or("");
    std::vector<std::pair<std::string, std::string>> result;
    for (size_t pos = 0; pos < out.size();) {
        const size_t end = out.find('\n', pos);
        const std::string line = out.substr(pos, end - pos);
        const size_t sp = line.find(' ');
        if (sp != std::string::npos) result.emplace_back(line.substr(0, sp), line.substr(sp + 1));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return result;
}

/** AES-256-CBC with PKCS#7 padding by openssl, as hex. */
std::string OpensslEncrypt(const std::string& key_hex, const std::string& iv_hex, const std::string& plain_hex)
{
    // xxd -p wraps its output after 60 digits, so tr joins the lines: 48 bytes of ciphertext are
    // 96 digits on two lines.
    return Trim(test_util::CommandOutput("printf '%s' '" + plain_hex + "' | xxd -r -p | openssl enc -aes-256-cbc -K " + key_hex + " -iv " +
                                         iv_hex + " | xxd -p | tr -d '\\n'")
                    .value_or(""));
}

CKeyingMaterial Material(const std::string& hex)
{
    const auto v = ParseHex(hex);
    return {v.begin(), v.end()};
}

std::string HexOf(const CKeyingMaterial& m) { return HexStr(m); }

const std::string SALT_HEX{"0102030405060708"};
} // namespace

TEST(CrypterTest, DerivationMatchesTheOracles)
{
    struct Row {
        std::string pass;
        unsigned count;
    };
    // Rows with a count of 1 are checked against openssl, the others against hashlib, so multi
    // gets three entries. With the empty pass phrase the salt alone is hashed.
    const std::vector<Row> rows{{"pass phrase", 1}, {"", 1}, {"pass phrase", 2}, {"", 2}, {"pass phrase", 25000}};
    std::vector<std::pair<std::string, unsigned>> multi;
    for (const Row& row : rows) {
        if (row.count > 1) multi.emplace_back(row.pass, row.count);
    }
    const auto hashlib = HashlibRounds(multi, SALT_HEX);
    // Has to stop the test on a mismatch, since next_multi indexes hashlib without a bounds check.
    ASSERT_EQ(hashlib.size(), multi.size());
    size_t next_multi{0};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pass + " x" + std::to_string(row.count));
        // next_multi moves on only for rows that went into multi, which keeps the two lists in
        // step.
        const auto expected = row.count == 1 ? OpensslOneRound(row.pass, SALT_HEX) : hashlib[next_multi++];
        ASSERT_EQ(expected.first.size(), 64u);
        ASSERT_EQ(expected.second.size(), 32u);
        CCrypter crypter;
        unsigned char key[32], iv[16];
        const SecureString pass{row.pass.begin(), row.pass.end()};
        EXPECT_EQ(crypter.BytesToKeySHA512AES(ParseHex(SALT_HEX), pass, row.count, key, iv), 32);
        EXPECT_EQ(HexStr(key), expected.first);
        EXPECT_EQ(HexStr(iv), expected.second);

        // Keyed from the pass phrase, the crypter encrypts as openssl does under that key and IV.
        ASSERT_TRUE(crypter.SetKeyFromPassphrase(pass, ParseHex(SALT_HEX), row.count, 0));
        const std::string plain_hex{"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
        std::vector<unsigned char> cipher;
        ASSERT_TRUE(crypter.Encrypt(Material(plain_hex), cipher));
        EXPECT_EQ(HexStr(cipher), OpensslEncrypt(expected.first, expected.second, plain_hex));
    }
    CCrypter crypter;
    unsigned char key[32], iv[16];
    // The return value is the key length, 32 above, or 0 on refusal: for no rounds, or for a null
    // key or IV pointer.
    EXPECT_EQ(crypter.BytesToKeySHA512AES(ParseHex(SALT_HEX), SecureString{"x"}, 0, key, iv), 0);
    EXPECT_EQ(crypter.BytesToKeySHA512AES(ParseHex(SALT_HEX), SecureString{"x"}, 1, nullptr, iv), 0);
    EXPECT_EQ(crypter.BytesToKeySHA512AES(ParseHex(SALT_HEX), SecureString{"x"}, 1, key, nullptr), 0);
}

TEST(CrypterTest, KeyingRefusesBadParameters)
{
    const SecureString pass{"pass phrase"};
    struct Row {
        std::vector<unsigned char> salt;
        unsigned rounds;
        unsigned method;
    };
    // Each row spoils one thing: no rounds, a salt of 7 bytes, a salt of 9 bytes, and method 1 in
    // place of 0.
    for (const Row& row : std::vector<Row>{{ParseHex(SALT_HEX), 0, 0}, {ParseHex("01020304050607"), 1, 0}, {ParseHex("010203040506070809"), 1, 0}, {ParseHex(SALT_HEX), 1, 1}}) {
        SCOPED_TRACE(HexStr(row.salt) + " " + std::to_string(row.rounds) + " " + std::to_string(row.method));
        CCrypter crypter;
        EXPECT_FALSE(crypter.SetKeyFromPassphrase(pass, row.salt, row.rounds, row.method));
        // Still unkeyed: nothing is encrypted.
        std::vector<unsigned char> cipher{1, 2, 3};
        // The three bytes put in cipher beforehand show that a refused Encrypt leaves its output
        // alone.
        EXPECT_FALSE(crypter.Encrypt(Material("00"), cipher));
        EXPECT_EQ(cipher, (std::vector<unsigned char>{1, 2, 3}));
    }
    // A refused method leaves zeros in the key and IV: a later direct key still works from scratch.
    CCrypter crypter;
    EXPECT_FALSE(crypter.SetKeyFromPassphrase(pass, ParseHex(SALT_HEX), 1, 1));
    CKeyingMaterial plain_out{9};
    EXPECT_FALSE(crypter.Decrypt(std::vector<unsigned char>(16, 0), plain_out));
    EXPECT_EQ(plain_out, CKeyingMaterial{9});
    // 62 hex digits are a 31-byte key; the next call has the full 32 bytes but an IV one byte
    // short.
    EXPECT_FALSE(crypter.SetKey(Material(std::string(62, '1')), std::vector<unsigned char>(16)));
    EXPECT_FALSE(crypter.SetKey(Material(std::string(64, '1')), std::vector<unsigned char>(15)));
}

TEST(CrypterTest, EncryptionSizesAndDecryptionFailures)
{
    const std::string key_hex{"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"};
    const std::string iv_hex{"000102030405060708090a0b0c0d0e0f"};
    CCrypter crypter;
    ASSERT_TRUE(crypter.SetKey(Material(key_hex), ParseHex(iv_hex)));
    // PKCS#7 adds 1 to 16 bytes, so 5 bytes fill one block while 16 gain a whole extra one and
    // become 32. Empty input succeeds with empty output and no padding block.
    for (const auto& [size, expected] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {16, 32}, {32, 48}, {5, 16}}) {
        SCOPED_TRACE(size);
        CKeyingMaterial plain(size);
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<unsigned char>(i * 7 + 1);
        std::vector<unsigned char> cipher;
        ASSERT_TRUE(crypter.Encrypt(plain, cipher));
        EXPECT_EQ(cipher.size(), expected);
        if (size > 0) {
            EXPECT_EQ(HexStr(cipher), OpensslEncrypt(key_hex, iv_hex, HexOf(plain)));
        }
        CKeyingMaterial back;
        // The empty ciphertext from size 0 is refused, so an empty plaintext does not survive the
        // round trip.
        EXPECT_EQ(crypter.Decrypt(cipher, back), size > 0);
        if (size > 0) {
            EXPECT_EQ(back, plain);
        }
    }
    CKeyingMaterial out;
    EXPECT_FALSE(crypter.Decrypt(std::vector<unsigned char>(), out));
    EXPECT_FALSE(crypter.Decrypt(std::vector<unsigned char>(17, 1), out));
}

TEST(CrypterTest, SecretsAndKeys)
{
    // Making keys and computing public keys needs the secp256k1 context, which lives as long as
    // this object.
    ECC_Context ecc;
    const CKeyingMaterial master = Material("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
    for (bool compressed : {true, false}) {
        SCOPED_TRACE(compressed);
        CKey key;
        key.MakeNewKey(compressed);
        const CPubKey pub = key.GetPubKey();
        const CKeyingMaterial secret{UCharCast(key.begin()), UCharCast(key.end())};
        std::vector<unsigned char> crypted;
        ASSERT_TRUE(EncryptSecret(master, secret, pub.GetHash(), crypted));
        ASSERT_EQ(crypted.size(), 48u);
        // The IV is the first 16 stored bytes of the public key's double SHA-256.
        const uint256 h = pub.GetHash();
        EXPECT_EQ(HexStr(crypted), OpensslEncrypt(HexOf(master), HexStr(Span<const unsigned char>{h.data(), 16}), HexOf(secret)));

        CKey back;
        ASSERT_TRUE(DecryptKey(master, crypted, pub, back));
        EXPECT_EQ(back, key);
        // The ciphertext holds just the 32 secret bytes plus padding, so the compression flag has
        // to come from the public key passed in.
        EXPECT_EQ(back.IsCompressed(), compressed);

        CKeyingMaterial wrong = master;
        wrong[0] ^= 1;
        EXPECT_FALSE(DecryptKey(wrong, crypted, pub, back));
        CKey other;
        other.MakeNewKey(compressed);
        // In CBC the IV alters the first decrypted block alone, so with another key's hash as IV
        // the padding still checks out. The refusal has to come from comparing the decrypted
        // secret with the given public key.
        EXPECT_FALSE(DecryptKey(master, crypted, other.GetPubKey(), back));
    }
    CKey key;
    key.MakeNewKey(true);
    const CPubKey pub = key.GetPubKey();
    // Secrets of 16 and 48 bytes encrypt without complaint; it is DecryptKey that insists on 32
    // bytes.
    for (size_t size : {16, 48}) {
        std::vector<unsigned char> crypted;
        ASSERT_TRUE(EncryptSecret(master, CKeyingMaterial(size, 0x11), pub.GetHash(), crypted));
        CKey back;
        EXPECT_FALSE(DecryptKey(master, crypted, pub, back)) << size;
    }
    // A master key one byte short or long is refused in both directions. The 48 bytes of
    // ciphertext are three whole blocks, so their length is not the cause.
    for (size_t size : {31, 33}) {
        std::vector<unsigned char> crypted;
        CKeyingMaterial plain;
        EXPECT_FALSE(EncryptSecret(CKeyingMaterial(size, 1), CKeyingMaterial(32, 2), pub.GetHash(), crypted)) << size;
        EXPECT_FALSE(DecryptSecret(CKeyingMaterial(size, 1), std::vector<unsigned char>(48, 2), pub.GetHash(), plain)) << size;
    }
}
