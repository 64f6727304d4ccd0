/*
 * Checks the mapping between output scripts, destinations and output types in both directions.
 * Scripts in hex go through ExtractDestination and back through GetScriptForDestination, while
 * keys go through the script templates and GetDestinationForKey. Fixed hex strings serve where
 * only lengths and prefixes matter; the output type test derives real public keys and so needs a
 * live ECC_Context.
 */
#include <addresstype.h>
#include <key.h>
#include <outputtype.h>
#include <test/common/random_key.h>
#include <test/util/seeded_random.h>
#include <util/strencodings.h>

#include <test/script/script_helpers.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string H20 = "0102030405060708090a0b0c0d0e0f1011121314";
const std::string H32 = "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20";
const std::string KEY33_HEX = "02" + H32;

TEST(DestinationTest, ScriptsAndDestinations)
{
    struct Case {
        std::string script;
        // Counts from 0 for CNoDestination to 8 for WitnessUnknown, so reordering the variant's
        // alternatives breaks the table.
        size_t index; // alternative of CTxDestination
        bool address;
    };
    // Changing the last byte of the anchor script 51024e73 to 74 turns it into an unknown witness
    // program. A bare key script fills in index 1 yet yields no address. A key starting with 05
    // has no valid prefix, so that script falls to index 0.
    const Case cases[] = {
        {"", 0, false},
        {"76a914" + H20 + "88ac", 2, true},
        {"a914" + H20 + "87", 3, true},
        {"0020" + H32, 4, true},
        {"0014" + H20, 5, true},
        {"5120" + H32, 6, true},
        {"51024e73", 7, true},
        {"51024e74", 8, true},
        {"6002" + H20.substr(0, 4), 8, true},
        {"21" + KEY33_HEX + "ac", 1, false},
        {"2105" + H32 + "ac", 0, false},
        {"5121" + KEY33_HEX + "51ae", 0, false},
        {"6a0101", 0, false},
    };
    for (const auto& c : cases) {
        const CScript script = ScriptFromHex(c.script);
        CTxDestination dest;
        EXPECT_EQ(ExtractDestination(script, dest), c.address) << c.script;
        EXPECT_EQ(dest.index(), c.index) << c.script;
        EXPECT_EQ(IsValidDestination(dest), c.address) << c.script;
        // Every destination rebuilds the script it came from.
        EXPECT_EQ(HexStr(GetScriptForDestination(dest)), c.script) << c.script;
    }
    EXPECT_EQ(HexStr(GetScriptForDestination(WitnessUnknown{16, ParseHex("0011")})), "60020011");
    EXPECT_EQ(HexStr(GetScriptForRawPubKey(CPubKey{})), "00ac");
    EXPECT_EQ(GetScriptForDestination(CTxDestination{}), CScript());

    const CScript s = ScriptFromHex("51");
    // The two hashes differ in algorithm, not just in length: SHA256 against RIPEMD160 of SHA256.
    // Comparing the first 40 hex digits rules out plain truncation.
    EXPECT_NE(HexStr(WitnessV0ScriptHash(s)).substr(0, 40), HexStr(ScriptHash(s)));
    EXPECT_EQ(WitnessV0ScriptHash(s).size(), 32u);
    EXPECT_EQ(ScriptHash(s).size(), 20u);
}

TEST(DestinationTest, ScriptTemplatesFromKeys)
{
    const auto k = ParseHex(KEY33_HEX);
    const CPubKey key(k);
    EXPECT_EQ(HexStr(GetScriptForRawPubKey(key)), "21" + KEY33_HEX + "ac");
    EXPECT_EQ(HexStr(GetScriptForMultisig(1, {key, key})), "5121" + KEY33_HEX + "21" + KEY33_HEX + "52ae");
    // OP_16 is the highest small-number opcode, so 17 must be written as the one-byte push 01 11,
    // both before the keys and before the closing ae.
    std::vector<CPubKey> many(17, key);
    const std::string multi = HexStr(GetScriptForMultisig(17, many));
    EXPECT_EQ(multi.substr(0, 4), "0111");
    EXPECT_EQ(multi.substr(multi.size() - 6), "0111ae");
}

TEST(OutputTypeTest, NamesAndDestinations)
{
    const std::pair<std::string, std::optional<OutputType>> parses[] = {
        {"legacy", OutputType::LEGACY}, {"p2sh-segwit", OutputType::P2SH_SEGWIT}, {"bech32", OutputType::BECH32},
        {"bech32m", OutputType::BECH32M}, {"BECH32", std::nullopt}, {"unknown", std::nullopt}, {"", std::nullopt},
        {"Legacy", std::nullopt},
    };
    for (const auto& [text, type] : parses) EXPECT_EQ(ParseOutputType(text), type) << text;
    for (OutputType t : OUTPUT_TYPES) EXPECT_EQ(ParseOutputType(FormatOutputType(t)), t);
    // Formatting UNKNOWN works one way only, since the table above expects "unknown" to be refused
    // when parsed.
    EXPECT_EQ(FormatOutputType(OutputType::UNKNOWN), "unknown");

    // Must outlive the key operations below, because deriving a public key needs the signing
    // context.
    ECC_Context ecc;
    test_util::SeededRandom rng;
    const CPubKey comp = test_common::RandomKey(rng, true).GetPubKey();
    const CPubKey uncomp = test_common::RandomKey(rng, false).GetPubKey();
    EXPECT_EQ(GetDestinationForKey(comp, OutputType::LEGACY), CTxDestination{PKHash(comp)});
    EXPECT_EQ(GetDestinationForKey(comp, OutputType::BECH32), CTxDestination{WitnessV0KeyHash(comp)});
    const CScript wrapped = CScript() << OP_0 << Span<const unsigned char>{WitnessV0KeyHash(comp)};
    EXPECT_EQ(GetDestinationForKey(comp, OutputType::P2SH_SEGWIT), CTxDestination{ScriptHash(wrapped)});
    // Witness programs require compressed keys, so an uncompressed key falls back to its legacy
    // destination.
    EXPECT_EQ(GetDestinationForKey(uncomp, OutputType::BECH32), CTxDestination{PKHash(uncomp)});
    EXPECT_EQ(GetDestinationForKey(uncomp, OutputType::P2SH_SEGWIT), CTxDestination{PKHash(uncomp)});

    const auto all = GetAllDestinationsForKey(comp);
    // Stops the test here on a wrong count, as the lines below index the result.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], CTxDestination{PKHash(comp)});
    EXPECT_EQ(all[1], CTxDestination{ScriptHash(wrapped)});
    EXPECT_EQ(all[2], CTxDestination{WitnessV0KeyHash(comp)});
    EXPECT_EQ(GetAllDestinationsForKey(uncomp).size(), 1u);

    // A script hash counts as LEGACY even when it wraps a witness program, because the hash does
    // not reveal what it commits to.
    const std::pair<CTxDestination, std::optional<OutputType>> types[] = {
        {CNoDestination{}, std::nullopt},
        {PubKeyDestination{comp}, std::nullopt},
        {PKHash(comp), OutputType::LEGACY},
        {ScriptHash(wrapped), OutputType::LEGACY},
        {WitnessV0ScriptHash(wrapped), OutputType::BECH32},
        {WitnessV0KeyHash(comp), OutputType::BECH32},
        {WitnessV1Taproot(XOnlyPubKey(comp)), OutputType::BECH32M},
        {PayToAnchor(), std::nullopt},
        {WitnessUnknown{2, {1, 2}}, OutputType::BECH32M},
    };
    for (const auto& [dest, type] : types) EXPECT_EQ(OutputTypeFromDestination(dest), type) << dest.index();
}

TEST(OutputTypeDeathTest, NoKeyDestinationForTaproot)
{
    const CPubKey key(ParseHex(KEY33_HEX));
    // The pattern "false" has to appear in the output of the dying child process.
    EXPECT_DEATH(GetDestinationForKey(key, OutputType::BECH32M), "false");
}

} // namespace
