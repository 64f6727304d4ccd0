// The shared value readers of command bodies, each failing with its own code and message.

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/rpc/decl_test_util.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace rpc_parse_tests {
using rpc_test::Json;

/** A scan object {"desc": desc, "range": range}, the range left out when it is empty text. */
UniValue ScanObject(const std::string& desc, const std::string& range = "")
{
    // The range is JSON text, not a value: "[2,4]" becomes an array and "null" a member that is
    // present but null, which is not the same input as a missing member.
    UniValue obj(UniValue::VType::Object);
    obj.pushKV("desc", desc);
    if (!range.empty()) obj.pushKV("range", Json(range));
    return obj;
}

// An amount is read in three steps, each with its own message: the JSON type, the fixed-point
// text, then the money range. A case placed in the table should fail at exactly one of them.
TEST(RpcParse, AmountFromValue)
{
    struct Case {
        UniValue value;
        int decimals;
        CAmount amount; //!< -1: refused with `error`
        const char* error;
    };
    // A number and a string with the same digits are equal input. The decimals set the unit: at 3
    // decimals 0.001 is 1 unit and 0.0001 has no whole unit, so it is invalid rather than rounded.
    // The upper bound is inclusive: 21000000 passes and one unit more is out of range. Text too
    // long for the reader is invalid, while a readable amount beyond the bound is out of range.
    const Case cases[]{
        {Json("1"), 8, 100000000, ""},
        {UniValue{"1"}, 8, 100000000, ""},
        {Json("0"), 8, 0, ""},
        {Json("0.00000001"), 8, 1, ""},
        {Json("1e-8"), 8, 1, ""},
        {Json("21000000"), 8, 2100000000000000, ""},
        {UniValue{"20999999.99999999"}, 8, 2099999999999999, ""},
        {Json("0.001"), 3, 1, ""},
        {Json("true"), 8, -1, "Amount is not a number or string"},
        {Json("null"), 8, -1, "Amount is not a number or string"},
        {Json("[1]"), 8, -1, "Amount is not a number or string"},
        {Json("0.000000001"), 8, -1, "Invalid amount"},
        {Json("0.0001"), 3, -1, "Invalid amount"},
        {UniValue{"1 "}, 8, -1, "Invalid amount"},
        {UniValue{""}, 8, -1, "Invalid amount"},
        // The largest text the fixed-point reader takes at 8 decimals is 10^18 - 1 units.
        {UniValue{"9999999999.99999999"}, 8, -1, "Amount out of range"},
        {UniValue{"10000000000"}, 8, -1, "Invalid amount"},
        {Json("-1"), 8, -1, "Amount out of range"},
        {Json("-0.00000001"), 8, -1, "Amount out of range"},
        {Json("21000000.00000001"), 8, -1, "Amount out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.write() + " at " + std::to_string(c.decimals));
        // Zero is a valid amount, so the marker for a refused case has to be negative and the test
        // must include 0.
        if (c.amount >= 0) {
            EXPECT_EQ(AmountFromValue(c.value, c.decimals), c.amount);
        } else {
            // The three messages share one error code, so the text alone tells a caller which step
            // refused the value.
            rpc_test::ExpectRpcError([&] { AmountFromValue(c.value, c.decimals); }, RPC_ERR_TYPE, c.error);
        }
    }
}

// The rate is first read as an amount, hence 0.00001 gives 1000 units, and only then held against
// the limit. That is why -1 fails with the amount's code and message and not with those of the
// limit. The limit itself is refused: 0.99999999 is the largest rate accepted.
TEST(RpcParse, FeeRateStaysBelowOneWholeUnitPerKvB)
{
    EXPECT_EQ(ParseFeeRate(Json("0.99999999")), CFeeRate{99999999});
    EXPECT_EQ(ParseFeeRate(UniValue{"0.00001"}), CFeeRate{1000});
    for (const char* refused : {"1", "1.5"}) {
        rpc_test::ExpectRpcError([&] { ParseFeeRate(Json(refused)); }, RPC_ERR_INVALID_PARAMETER,
                                 "Fee rates larger than or equal to 1VNT/kvB are not accepted");
    }
    rpc_test::ExpectRpcError([] { ParseFeeRate(Json("-1")); }, RPC_ERR_TYPE, "Amount out of range");
}

TEST(RpcParse, HashesAndHex)
{
    const std::string h64{"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"};
    const uint256 hash{ParseHashV(UniValue{h64}, "blockhash")};
    // Display order: the text's last two digits are the first byte.
    EXPECT_EQ(hash.data()[0], 0xff);
    EXPECT_EQ(hash.data()[31], 0x00);
    EXPECT_EQ(hash.GetHex(), h64);

    // One digit too few and one too many, 63 and 65. Both are still hexadecimal, so only the
    // length can be at fault.
    for (const std::string& text : {h64.substr(1), h64 + "0"}) {
        rpc_test::ExpectRpcError([&] { ParseHashV(UniValue{text}, "blockhash"); }, RPC_ERR_INVALID_PARAMETER,
                                 "blockhash must be of length 64 (not " + std::to_string(text.size()) + ", for '" + text + "')");
    }
    // The length stays 64, so the text gets past the length check and reaches the one for digits.
    const std::string with_g{h64.substr(0, 63) + "g"};
    rpc_test::ExpectRpcError([&] { ParseHashV(UniValue{with_g}, "txid"); }, RPC_ERR_INVALID_PARAMETER,
                             "txid must be hexadecimal string (not '" + with_g + "')");
    // A value that is not a string ends in the type_error of UniValue, not in an RPC error. A
    // missing member, as in the ParseHashO case below, ends the same way.
    EXPECT_THROW(ParseHashV(Json("5"), "txid"), UniValue::type_error);
    EXPECT_EQ(ParseHashO(Json(R"({"txid":")" + h64 + "\"}"), "txid"), hash);
    EXPECT_THROW(ParseHashO(Json("{}"), "txid"), UniValue::type_error);

    EXPECT_EQ(ParseHexV(UniValue{"00ff"}, "data"), (std::vector<unsigned char>{0x00, 0xff}));
    EXPECT_EQ(ParseHexV(UniValue{"A0fB"}, "data"), (std::vector<unsigned char>{0xa0, 0xfb}));
    EXPECT_EQ(ParseHexO(Json(R"({"data":"0a"})"), "data"), std::vector<unsigned char>{0x0a});
    // Unlike the hash reader, this one treats a value that is not a string as empty text, so the
    // number 5 is reported as ''. The other texts cover an odd number of digits, a wrong digit at
    // either end and surrounding spaces, which are not trimmed.
    for (const auto& [value, shown] : std::vector<std::pair<UniValue, std::string>>{
             {UniValue{""}, ""}, {Json("5"), ""}, {UniValue{"abc"}, "abc"}, {UniValue{"zz"}, "zz"},
             {UniValue{"00ff0g"}, "00ff0g"}, {UniValue{"0g00"}, "0g00"}, {UniValue{" 0a"}, " 0a"}, {UniValue{"0a "}, "0a "}}) {
        // The init capture gives the lambda a plain variable, as not every compiler lets a lambda
        // capture a structured binding directly.
        rpc_test::ExpectRpcError([&value = value] { ParseHexV(value, "data"); }, RPC_ERR_INVALID_PARAMETER,
                                 "data must be hexadecimal string (not '" + shown + "')");
    }
    // A missing member takes the same path as a value of the wrong type. Callers thus get an RPC
    // error here, where ParseHashO throws a type_error.
    rpc_test::ExpectRpcError([] { ParseHexO(Json("{}"), "data"); }, RPC_ERR_INVALID_PARAMETER, "data must be hexadecimal string (not '')");
}

TEST(RpcParse, ConfirmTargetAndSighash)
{
    // Both ends of the range are valid, and the upper one comes from the caller. The result is
    // unsigned, so -1 must be refused before conversion or it would turn into a huge target.
    EXPECT_EQ(ParseConfirmTarget(Json("1"), 1008), 1u);
    EXPECT_EQ(ParseConfirmTarget(Json("1008"), 1008), 1008u);
    for (const char* refused : {"0", "1009", "-1"}) {
        rpc_test::ExpectRpcError([&] { ParseConfirmTarget(Json(refused), 1008); }, RPC_ERR_INVALID_PARAMETER,
                                 "Invalid conf_target, must be between 1 and 1008");
    }
    EXPECT_THROW(ParseConfirmTarget(UniValue{"6"}, 1008), UniValue::type_error);

    // Null stands for an argument left out and gives the same 0 as "DEFAULT".
    EXPECT_EQ(ParseSighashString(UniValue{}), 0);
    EXPECT_EQ(ParseSighashString(UniValue{"DEFAULT"}), 0);
    EXPECT_EQ(ParseSighashString(UniValue{"ALL"}), 0x01);
    // ANYONECANPAY is the bit 0x80 added to the base type: 0x01 with it is 0x81, and 0x03 for
    // SINGLE becomes 0x83. Names are matched with their case, so "all" is refused below.
    EXPECT_EQ(ParseSighashString(UniValue{"ALL|ANYONECANPAY"}), 0x81);
    EXPECT_EQ(ParseSighashString(UniValue{"SINGLE|ANYONECANPAY"}), 0x83);
    rpc_test::ExpectRpcError([] { ParseSighashString(UniValue{"all"}); }, RPC_ERR_INVALID_PARAMETER, "'all' is not a valid sighash parameter.");
    EXPECT_THROW(ParseSighashString(Json("1")), UniValue::type_error);
}

TEST(RpcParse, RangesOfDescriptors)
{
    using Range = std::pair<int64_t, int64_t>;
    // A single number is the end of a range that begins at 0, and both ends belong to the range,
    // so 5 means six positions.
    EXPECT_EQ(ParseDescriptorRange(Json("5")), (Range{0, 5}));
    EXPECT_EQ(ParseDescriptorRange(Json("[2,2]")), (Range{2, 2}));
    // Exactly 1000000 positions, the most that is accepted. The next line shows that the limit is
    // on the size and not on the end, and the one after it that the end may reach 2147483647.
    EXPECT_EQ(ParseDescriptorRange(Json("[0,999999]")), (Range{0, 999999}));
    EXPECT_EQ(ParseDescriptorRange(Json("[1000,1000999]")), (Range{1000, 1000999}));
    EXPECT_EQ(ParseDescriptorRange(Json("[2147000000,2147483647]")), (Range{2147000000, 2147483647}));
    // The order of the checks shows in the messages: 2147483648 fails for its end, while
    // 2147483647 is a valid end but makes the range from 0 too large. A lone -1 is an end and is
    // reported as one, whereas -1 as the beginning of a pair has its own message.
    const std::pair<const char*, const char*> refused[]{
        {"[3,2]", "Range specified as [begin,end] must not have begin after end"},
        {"[-1,5]", "Range should be greater or equal than 0"},
        {"-1", "End of range is too high"},
        {"2147483648", "End of range is too high"},
        {"[0,1000000]", "Range is too large"},
        {"2147483647", "Range is too large"},
        {"[1,2,3]", "Range must be specified as end or as [begin,end]"},
        {"\"5\"", "Range must be specified as end or as [begin,end]"},
        {"[\"1\",2]", "Range must be specified as end or as [begin,end]"},
        {"{}", "Range must be specified as end or as [begin,end]"},
    };
    for (const auto& [text, error] : refused) {
        SCOPED_TRACE(text);
        rpc_test::ExpectRpcError([&text = text] { ParseDescriptorRange(Json(text)); }, RPC_ERR_INVALID_PARAMETER, error);
    }
}

TEST(RpcParse, TypeCheckOfObjectMembers)
{
    // A default UniValueType accepts every type, so "c" may be an array or a number, but it still
    // has to be present. The map sorts by name, so "a" is checked before "b" whatever the order
    // written here.
    const std::map<std::string, UniValueType> expected{{"b", UniValue::VType::Number}, {"a", UniValue::VType::String}, {"c", UniValueType{}}};
    EXPECT_NO_THROW(RPCTypeCheckObj(Json(R"({"a":"x","b":1,"c":[]})"), expected));
    rpc_test::ExpectRpcError([&] { RPCTypeCheckObj(Json(R"({"b":1,"c":1})"), expected); }, RPC_ERR_TYPE, "Missing a");
    // Members are tested in the sorted order of the expected names.
    rpc_test::ExpectRpcError([&] { RPCTypeCheckObj(Json(R"({"b":"x","a":1,"c":1})"), expected); }, RPC_ERR_TYPE,
                             "JSON value of type number for field a is not of expected type string");
    // With fAllowNull the absent "a" and "b" pass. Without it a member that is null counts as
    // missing, as the next check shows.
    EXPECT_NO_THROW(RPCTypeCheckObj(Json(R"({"c":1})"), expected, /*fAllowNull=*/true));
    rpc_test::ExpectRpcError([&] { RPCTypeCheckObj(Json(R"({"a":"x","b":null,"c":1})"), expected); }, RPC_ERR_TYPE, "Missing b");
    // Unexpected keys are reported in the order of the object, not sorted: "z" stands before "y"
    // and is the one named.
    rpc_test::ExpectRpcError([&] { RPCTypeCheckObj(Json(R"({"a":"x","b":1,"c":1,"z":1,"y":1})"), expected, false, /*fStrict=*/true); },
                             RPC_ERR_TYPE, "Unexpected key z");
    EXPECT_NO_THROW(RPCTypeCheckObj(Json(R"({"a":"x","b":1,"c":1,"z":1})"), expected, false, /*fStrict=*/false));
}

// Fixture for tests that need working keys and addresses. Keys come from small fixed secrets, so
// each run sees the same keys, addresses and scripts.
class RpcKeysTest : public ::testing::Test
{
protected:
    // Addresses and extended keys are written and read with the prefixes of the selected chain, so
    // it has to be set before a test encodes one.
    void SetUp() override { SelectParams(ChainType::REGTEST); }

    /** The key of secret n (n > 0), compressed or not. */
    static CKey Key(unsigned char n, bool compressed = true)
    {
        // The secret is a big-endian number, so zeros with n in the last byte make the value n.
        // Zero is not a valid private key, hence n > 0.
        std::array<unsigned char, 32> secret{};
        secret[31] = n;
        CKey key;
        key.Set(secret.begin(), secret.end(), compressed);
        return key;
    }

    static std::vector<CPubKey> Keys(int count)
    {
        // Secrets 1 to count, so a shorter list is always the beginning of a longer one and the
        // keys differ from each other. The index is narrowed to one byte, which limits count to
        // 255.
        std::vector<CPubKey> keys;
        for (int i = 1; i <= count; ++i) keys.push_back(Key(i).GetPubKey());
        return keys;
    }

    // Holds the elliptic curve state that key operations rely on. As a member it is created before
    // SetUp and outlives the test body.
    ECC_Context m_ecc;
};

TEST_F(RpcKeysTest, PublicKeysFromHex)
{
    const CPubKey compressed{Key(1).GetPubKey()};
    EXPECT_EQ(HexToPubKey(HexStr(compressed)), compressed);
    const CPubKey full{Key(1, false).GetPubKey()};
    EXPECT_EQ(HexToPubKey(HexStr(full)), full);

    // The checks run in the order hex, length, validity, and each text gets past those before its
    // own. 64 digits are 32 bytes, one short of a compressed key. The last three have the accepted
    // 33 bytes, but 04 announces a key of 65 bytes and 05 is no key prefix.
    const std::string not_hex{"02zz"};
    const std::string short_hex{HexStr(compressed).substr(0, 64)};
    const std::string bad_point{"04" + std::string(64, '0')};
    const std::string wrong_prefix{"05" + HexStr(compressed).substr(2)};
    const std::pair<std::string, std::string> refused[]{
        {not_hex, " must be a hex string"},
        {"", " must be a hex string"},
        {short_hex, " must have a length of either 33 or 65 bytes"},
        {bad_point, " must be cryptographically valid."},
        {wrong_prefix, " must be cryptographically valid."},
        {"04" + HexStr(compressed).substr(2), " must be cryptographically valid."},
    };
    for (const auto& [hex, ending] : refused) {
        SCOPED_TRACE(hex);
        rpc_test::ExpectRpcError([&hex = hex] { HexToPubKey(hex); }, RPC_ERR_INVALID_ADDRESS_OR_KEY, "Pubkey \"" + hex + "\"" + ending);
    }
}

TEST_F(RpcKeysTest, PublicKeysOfAddresses)
{
    FillableSigningProvider keystore;
    const CKey key{Key(3)};
    const std::string pkh{EncodeDestination(PKHash{key.GetPubKey()})};
    // The address is well formed and names a key, but the provider does not hold that key yet. An
    // address contains only a hash, from which the public key cannot be computed.
    rpc_test::ExpectRpcError([&] { AddrToPubKey(keystore, pkh); }, RPC_ERR_INVALID_ADDRESS_OR_KEY, "no full public key for address " + pkh);
    ASSERT_TRUE(keystore.AddKey(key));
    EXPECT_EQ(AddrToPubKey(keystore, pkh), key.GetPubKey());
    // The legacy and the witness address carry the same key hash, so one stored key answers for
    // both.
    EXPECT_EQ(AddrToPubKey(keystore, EncodeDestination(WitnessV0KeyHash{key.GetPubKey()})), key.GetPubKey());

    const std::string p2sh{EncodeDestination(ScriptHash{CScript{} << OP_TRUE})};
    rpc_test::ExpectRpcError([&] { AddrToPubKey(keystore, p2sh); }, RPC_ERR_INVALID_ADDRESS_OR_KEY, "'" + p2sh + "' does not refer to a key");
    rpc_test::ExpectRpcError([&] { AddrToPubKey(keystore, "nonsense"); }, RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid address: nonsense");
}

TEST_F(RpcKeysTest, MultisigDestinations)
{
    FlatSigningProvider keystore;
    CScript script;
    // The script and the provider are shared by all calls in this test, so a refused call may
    // leave its traces in them.
    const auto refused = [&](int required, int count, OutputType type, const std::string& error) {
        rpc_test::ExpectRpcError([&] { AddAndGetMultisigDestination(required, Keys(count), type, keystore, script); },
                                 RPC_ERR_INVALID_PARAMETER, error);
    };
    refused(0, 1, OutputType::LEGACY, "a multisignature address must require at least one key to redeem");
    refused(2, 1, OutputType::LEGACY, "not enough keys supplied (got 1 keys, but need at least 2 to redeem)");
    refused(1, 21, OutputType::BECH32, "Number of keys involved in the multisignature address creation > 20\nReduce the number");

    // 15 compressed keys: the small-number counts, 15 pushes of 34 bytes and the opcode.
    const CTxDestination fifteen{AddAndGetMultisigDestination(2, Keys(15), OutputType::LEGACY, keystore, script)};
    EXPECT_EQ(script.size(), 513u);
    EXPECT_EQ(fifteen, CTxDestination{ScriptHash{script}});
    CScript stored;
    EXPECT_TRUE(keystore.GetCScript(CScriptID{script}, stored));

    // One more key adds 34 bytes to 513. The script of a legacy address is later pushed as a
    // single element, and 520 bytes is the most such an element may have.
    refused(2, 16, OutputType::LEGACY, "redeemScript exceeds size limit: 547 > 520");
    EXPECT_EQ(script.size(), 547u) << "the script is set before the size check";
    // Only the legacy form has that limit.
    EXPECT_EQ(AddAndGetMultisigDestination(2, Keys(16), OutputType::BECH32, keystore, script), CTxDestination{WitnessV0ScriptHash{script}});
    // Here the script hash covers only the short witness program, not the multisig script, so the
    // 520-byte limit is not met even with 16 keys.
    EXPECT_TRUE(std::holds_alternative<ScriptHash>(AddAndGetMultisigDestination(2, Keys(16), OutputType::P2SH_SEGWIT, keystore, script)));

    // An uncompressed key forces the legacy form, whatever was asked for.
    const std::vector<CPubKey> mixed{Key(1).GetPubKey(), Key(2, false).GetPubKey()};
    // The call is made before the comparison because it fills the script that the expected address
    // is computed from, and C++ does not fix the order in which function arguments are evaluated.
    const CTxDestination dest{AddAndGetMultisigDestination(1, mixed, OutputType::BECH32, keystore, script)};
    EXPECT_EQ(dest, CTxDestination{ScriptHash{script}});
}

TEST_F(RpcKeysTest, ScriptsOfDescriptors)
{
    CExtKey root;
    // The first byte is 7 and the rest are zero: a fixed seed, so the derived keys are the same in
    // each run.
    const std::array<std::byte, 32> seed{std::byte{7}};
    root.SetSeed(seed);
    const std::string xprv{EncodeExtKey(root)};
    const std::string xpub{EncodeExtPubKey(root.Neuter())};

    {
        // A ranged descriptor given as a string covers positions 0 to 1000.
        FlatSigningProvider provider;
        const std::vector<CScript> scripts{EvalDescriptorStringOrObject(UniValue{"wpkh(" + xpub + "/*)"}, provider)};
        ASSERT_EQ(scripts.size(), 1001u);
        FlatSigningProvider check;
        std::string error;
        const auto desc{Parse("wpkh(" + xpub + "/*)", check, error)};
        ASSERT_TRUE(desc);
        std::vector<CScript> at_1000;
        // Position 1000 is derived separately and compared with the last script, which shows that
        // the scripts are in order of position and that the end is included.
        ASSERT_TRUE(desc->Expand(1000, check, at_1000, check));
        EXPECT_EQ(scripts.back(), at_1000.at(0));
    }
    {
        FlatSigningProvider provider;
        const UniValue obj{ScanObject("pkh(" + xpub + "/*)", "[2,4]")};
        EXPECT_EQ(EvalDescriptorStringOrObject(obj, provider).size(), 3u);
        EXPECT_TRUE(provider.keys.empty());
        // Private keys of each position join the provider only when asked for.
        FlatSigningProvider with_keys;
        const UniValue priv{ScanObject("pkh(" + xprv + "/*)", "[2,4]")};
        EXPECT_EQ(EvalDescriptorStringOrObject(priv, with_keys).size(), 3u);
        // Parsing a private descriptor may itself put keys into the provider, so the count without
        // expansion serves as the baseline. The three positions 2, 3 and 4 must then add exactly
        // three.
        const size_t keys_without{with_keys.keys.size()};
        FlatSigningProvider expanded;
        EXPECT_EQ(EvalDescriptorStringOrObject(priv, expanded, /*expand_priv=*/true).size(), 3u);
        EXPECT_EQ(expanded.keys.size(), keys_without + 3);
        // The interruption point is asked at each position: a shutdown ends a long expansion.
        int asked{0};
        const auto interrupt{[&] {
            if (++asked == 3) throw std::runtime_error("interrupted");
        }};
        // The range has a million positions, yet the callback is asked three times: its exception
        // leaves the function at once and is not swallowed.
        EXPECT_THROW(EvalDescriptorStringOrObject(ScanObject("pkh(" + xpub + "/*)", "[0,999999]"), provider, false, interrupt), std::runtime_error);
        EXPECT_EQ(asked, 3);
    }
    {
        // An unranged descriptor takes position 0 alone, but its range is still read first.
        const std::string single{"wpkh(" + HexStr(Key(5).GetPubKey()) + ")"};
        FlatSigningProvider provider;
        // The range would give six scripts for a ranged descriptor. Here it is checked and then
        // has no effect, which is why the backward range below is still refused.
        EXPECT_EQ(EvalDescriptorStringOrObject(ScanObject(single, "[5,10]"), provider).size(), 1u);
        EXPECT_EQ(EvalDescriptorStringOrObject(UniValue{single}, provider).size(), 1u);
        rpc_test::ExpectRpcError([&] { EvalDescriptorStringOrObject(ScanObject(single, "[3,2]"), provider); },
                                 RPC_ERR_INVALID_PARAMETER, "Range specified as [begin,end] must not have begin after end");
        // A null range counts as no range and not as a malformed one.
        EXPECT_EQ(EvalDescriptorStringOrObject(ScanObject(single, "null"), provider).size(), 1u);
    }
    FlatSigningProvider provider;
    rpc_test::ExpectRpcError([&] { EvalDescriptorStringOrObject(Json(R"({"range":1})"), provider); }, RPC_ERR_INVALID_PARAMETER,
                             "Descriptor needs to be provided in scan object");
    rpc_test::ExpectRpcError([&] { EvalDescriptorStringOrObject(Json(R"({"desc":null})"), provider); }, RPC_ERR_INVALID_PARAMETER,
                             "Descriptor needs to be provided in scan object");
    for (const char* other : {"5", "[]", "null"}) {
        rpc_test::ExpectRpcError([&] { EvalDescriptorStringOrObject(Json(other), provider); }, RPC_ERR_INVALID_PARAMETER,
                                 "Scan object needs to be either a string or an object");
    }
    // The parser's own message is fetched first and used as the expected text, so its wording can
    // change without breaking this test.
    std::string parse_error;
    FlatSigningProvider scratch;
    ASSERT_FALSE(Parse("nope()", scratch, parse_error));
    rpc_test::ExpectRpcError([&] { EvalDescriptorStringOrObject(UniValue{"nope()"}, provider); }, RPC_ERR_INVALID_ADDRESS_OR_KEY, parse_error);
    // The descriptor parses, so the failure comes from the derivation: hardened children need the
    // private key, and an extended public key has none.
    const std::string hardened{"wpkh(" + xpub + "/*h)"};
    rpc_test::ExpectRpcError([&] { EvalDescriptorStringOrObject(UniValue{hardened}, provider); }, RPC_ERR_INVALID_ADDRESS_OR_KEY,
                             "Cannot derive script without private keys: '" + hardened + "'");
}
} // namespace rpc_parse_tests
