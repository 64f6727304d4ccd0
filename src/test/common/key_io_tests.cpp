/*
 * Checks the text forms of addresses, private keys and extended keys: what is encoded must decode
 * to the same value, and malformed input must be refused with a fitting error. To5 and Witness
 * assemble Bech32 strings by hand, so the failure table can hold addresses that EncodeDestination
 * answers with an empty string. SelectParams sets one chain for the whole process, and a text is
 * read under the chain selected at that moment, so the order of SelectParams, encode and decode
 * calls matters. The fixture puts main back after each test.
 */
#include <base58.h>
#include <bech32.h>
#include <chainparams.h>
#include <key_io.h>
#include <test/common/random_key.h>
#include <test/util/seeded_random.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Regroups 8-bit bytes into 5-bit values, highest bits first, and fills the last value with zero
// bits on the right. Bytes 9, 9 are 00001 00100 00100 1, giving 1, 4, 4 and then 1 << 4 = 16.
// Twenty bytes are 160 bits and give exactly 32 values with no filling.
std::vector<uint8_t> To5(const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> out;
    int acc = 0, bits = 0;
    for (uint8_t b : bytes) {
        acc = (acc << 8) | b;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back((acc >> bits) & 31);
        }
    }
    if (bits) out.push_back((acc << (5 - bits)) & 31);
    return out;
}

// The version goes in front as a 5-bit value of its own and is not regrouped with the program.
// Checksum kind, version and program size are not checked against each other, which lets callers
// combine them wrongly on purpose.
std::string Witness(bech32::Encoding enc, const std::string& hrp, int version, const std::vector<uint8_t>& program)
{
    std::vector<uint8_t> values{static_cast<uint8_t>(version)};
    const auto rest = To5(program);
    values.insert(values.end(), rest.begin(), rest.end());
    return bech32::Encode(enc, hrp, values);
}

class KeyIoTest : public ::testing::Test
{
protected:
    ECC_Context ecc;
    test_util::SeededRandom rng;
    void TearDown() override { SelectParams(ChainType::MAIN); }
};

TEST_F(KeyIoTest, RoundTripsOnEveryChain)
{
    const CKey key = test_common::RandomKey(rng);
    const CKey ukey = test_common::RandomKey(rng, false);
    const CPubKey pub = key.GetPubKey();
    const CScript script = CScript() << OP_1;
    // The two WitnessUnknown entries sit at the ends of what can be encoded: version 2 with 40
    // bytes and version 16 with 2 bytes.
    const CTxDestination dests[] = {
        PKHash(pub), ScriptHash(script), WitnessV0KeyHash(pub), WitnessV0ScriptHash(script),
        WitnessV1Taproot(XOnlyPubKey(pub)), PayToAnchor(), WitnessUnknown{2, std::vector<unsigned char>(40, 7)},
        WitnessUnknown{16, {1, 2}},
    };
    for (ChainType chain : {ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4}) {
        SelectParams(chain);
        for (const auto& dest : dests) {
            const std::string text = EncodeDestination(dest);
            ASSERT_FALSE(text.empty()) << dest.index();
            std::string error;
            EXPECT_EQ(DecodeDestination(text, error), dest) << text;
            EXPECT_EQ(error, "") << text;
            EXPECT_TRUE(IsValidDestinationString(text));
            // Picks the witness kinds, which are written in Bech32 and may be given wholly in
            // upper case. Base58 is case sensitive, so PKHash and ScriptHash texts must not be
            // changed this way.
            if (dest.index() >= 4) {
                std::string upper = text;
                for (char& c : upper) c = ToUpper(c);
                EXPECT_EQ(DecodeDestination(upper), dest) << upper;
            }
        }
        for (const CKey& k : {key, ukey}) {
            const CKey back = DecodeSecret(EncodeSecret(k));
            EXPECT_EQ(back, k);
        }
        CExtKey ext;
        std::vector<std::byte> seed(32, std::byte{3});
        ext.SetSeed(seed);
        EXPECT_EQ(DecodeExtKey(EncodeExtKey(ext)), ext);
        EXPECT_EQ(DecodeExtPubKey(EncodeExtPubKey(ext.Neuter())), ext.Neuter());
        // Private and public extended keys carry different prefixes. Reading one as the other must
        // give an invalid key.
        EXPECT_FALSE(DecodeExtPubKey(EncodeExtKey(ext)).pubkey.IsValid());
        EXPECT_FALSE(DecodeExtKey(EncodeExtPubKey(ext.Neuter())).key.IsValid());
    }
    EXPECT_EQ(EncodeDestination(CNoDestination{}), "");
    EXPECT_EQ(EncodeDestination(PubKeyDestination{pub}), "");
    // One step outside each limit: a version 0 program that is neither 20 nor 32 bytes, version
    // 17, then programs of 1 and 41 bytes.
    for (const auto& w : {WitnessUnknown{0, {1, 2}}, WitnessUnknown{17, {1, 2}}, WitnessUnknown{2, {1}},
                          WitnessUnknown{2, std::vector<unsigned char>(41, 1)}}) {
        EXPECT_EQ(EncodeDestination(w), "");
    }
}

TEST_F(KeyIoTest, SecretsOfOtherFormsAreRefused)
{
    SelectParams(ChainType::MAIN);
    const CKey key = test_common::RandomKey(rng);
    const auto prefix = Params().Base58Prefix(CChainParams::SECRET_KEY);
    std::vector<unsigned char> payload = prefix;
    payload.insert(payload.end(), UCharCast(key.begin()), UCharCast(key.end()));
    // After the prefix come 32 secret bytes and one more. That extra byte marks a compressed key
    // and has to be 1, so 2 is refused.
    payload.push_back(2);
    EXPECT_FALSE(DecodeSecret(EncodeBase58Check(payload)).IsValid());
    payload.pop_back();
    // Now 32 bytes follow the prefix and the last secret byte happens to be 1. The length must
    // decide, otherwise this byte would be taken for the compression mark and the secret cut
    // short.
    payload.back() = 1;
    const CKey ends_in_01 = DecodeSecret(EncodeBase58Check(payload));
    ASSERT_TRUE(ends_in_01.IsValid());
    EXPECT_FALSE(ends_in_01.IsCompressed());
    const std::string text = EncodeSecret(key);
    SelectParams(ChainType::TESTNET);
    EXPECT_FALSE(DecodeSecret(text).IsValid());
}

TEST_F(KeyIoTest, DecodeFailuresExplainThemselves)
{
    SelectParams(ChainType::MAIN);
    const std::string hrp = Params().Bech32HRP();
    const auto pkh_prefix = Params().Base58Prefix(CChainParams::PUBKEY_ADDRESS);
    std::vector<unsigned char> long_pkh = pkh_prefix; // one byte short
    long_pkh.resize(pkh_prefix.size() + 19, 1);
    std::vector<unsigned char> other(21, 1);
    other[0] = 0xee;
    const std::string good_v0 = Witness(bech32::Encoding::BECH32, hrp, 0, std::vector<uint8_t>(20, 9));
    std::string bad_checksum = good_v0;
    // Both letters belong to the Bech32 alphabet, and the choice guarantees a real change, so the
    // checksum is the one thing that fails.
    bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
    std::vector<uint8_t> bad_pad{0};
    for (uint8_t v : To5(std::vector<uint8_t>(20, 9))) bad_pad.push_back(v);
    // The 32 values before it already hold the full 20 bytes. One more value leaves 5 spare bits,
    // while padding may have at most 4 and they must be zero.
    bad_pad.push_back(1);

    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "Invalid checksum or length of Base58 address (P2PKH or P2SH)"},
        {EncodeBase58Check(long_pkh), "Invalid length for Base58 address (P2PKH or P2SH)"},
        {EncodeBase58Check(other), "Invalid or unsupported Base58-encoded address."},
        {"1111111111111111111111111111111111111O", "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        {Witness(bech32::Encoding::BECH32, "tt", 0, std::vector<uint8_t>(20, 9)),
         "Invalid or unsupported Segwit (Bech32) or Base58 encoding."},
        {bech32::Encode(bech32::Encoding::BECH32, hrp, {}), "Empty Bech32 data section"},
        {Witness(bech32::Encoding::BECH32M, hrp, 0, std::vector<uint8_t>(20, 9)), "Version 0 witness address must use Bech32 checksum"},
        {Witness(bech32::Encoding::BECH32, hrp, 1, std::vector<uint8_t>(32, 9)), "Version 1+ witness address must use Bech32m checksum"},
        {bech32::Encode(bech32::Encoding::BECH32, hrp, bad_pad), "Invalid padding in Bech32 data section"},
        {Witness(bech32::Encoding::BECH32, hrp, 0, std::vector<uint8_t>(21, 9)), "Invalid Bech32 v0 address program size (21 bytes), per VIP141"},
        {Witness(bech32::Encoding::BECH32M, hrp, 17, std::vector<uint8_t>(2, 9)), "Invalid Bech32 address witness version"},
        {Witness(bech32::Encoding::BECH32M, hrp, 2, std::vector<uint8_t>(1, 9)), "Invalid Bech32 address program size (1 byte)"},
        {Witness(bech32::Encoding::BECH32M, hrp, 2, std::vector<uint8_t>(41, 9)), "Invalid Bech32 address program size (41 bytes)"},
    };
    for (const auto& c : cases) {
        // Both outputs start with old content. The error must be overwritten, but the positions
        // must keep 42, because none of these failures points at a place in the text.
        std::string error = "not reset";
        std::vector<int> positions{42};
        const CTxDestination dest = DecodeDestination(c.text, error, &positions);
        EXPECT_FALSE(IsValidDestination(dest)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(positions, std::vector<int>{42}) << c.text;
    }
    // A bad checksum: the locator's message and positions.
    std::string error;
    std::vector<int> positions;
    EXPECT_FALSE(IsValidDestination(DecodeDestination(bad_checksum, error, &positions)));
    const auto located = bech32::LocateErrors(bad_checksum);
    EXPECT_EQ(error, located.first);
    EXPECT_EQ(positions, located.second);
    EXPECT_FALSE(positions.empty());
    // A 34-character text is Base58 even when it starts with the HRP.
    const std::string text34 = hrp + std::string(34 - hrp.size(), '1');
    EXPECT_FALSE(IsValidDestination(DecodeDestination(text34, error)));
    EXPECT_TRUE(error.find("Base58") != std::string::npos) << error;
}

} // namespace
