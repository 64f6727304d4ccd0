// The four command tables in the help listing, and the message, address, multisig and
// descriptor commands: their error rows and the cases the models in tools/ cannot reach
// (rpc_util_model.py recomputes the answers themselves from the bytes).
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>

#include <base58.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <rpc/node.h>
#include <rpc/output_script.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/signmessage.h>
#include <rpc/txoutproof.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/node/util/chain_builder.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace rpc_util_tests {
using rpc_test::RpcNodeOptions;
using rpc_test::Answer;
using rpc_test::AnswerOf;
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::RpcTestNode;

// Builds the params array from values instead of JSON text, so strings holding quotes or a NUL
// byte reach the command without escaping. The list is taken by value because a braced list is
// copied into the vector anyway, and each element is then moved into the array.
UniValue Params(std::vector<UniValue> values)
{
    UniValue params{UniValue::VType::Array};
    for (UniValue& v : values) params.push_back(std::move(v));
    return params;
}

// One registration function and what it must add: `listed` names appear in the help listing under
// `heading`, `hidden` names are registered but left out of it. The heading is stored without its
// newline, which the search adds.
struct TableRow {
    void (*reg)(CRPCTable&);
    std::vector<std::string> listed;
    std::vector<std::string> hidden;
    std::string heading;
};

// Each table holds its rows; the listing shows the listed ones under their category's
// heading and none of the five hidden ones, which still answer help by name.
TEST(RpcUtilTables, RowsCategoriesAndHiddenCommands)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const std::vector<TableRow> rows{
        {&RegisterNodeRPCCommands, {"getmemoryinfo", "logging"}, {"setmocktime", "mockscheduler", "echo", "echojson", "echoipc"}, "== Control =="},
        {&RegisterOutputScriptRPCCommands, {"validateaddress", "createmultisig", "deriveaddresses", "getdescriptorinfo"}, {}, "== Util =="},
        {&RegisterSignMessageRPCCommands, {"verifymessage", "signmessagewithprivkey"}, {}, "== Util =="},
        {&RegisterTxoutProofRPCCommands, {"gettxoutproof", "verifytxoutproof"}, {}, "== Blockchain =="},
    };
    const std::string listing{node.Call("help").get_str()};
    for (const TableRow& row : rows) {
        // A fresh table filled by one function alone, so the equality below fails on an extra
        // command as well as on a missing one.
        CRPCTable table;
        row.reg(table);
        std::vector<std::string> want{row.listed};
        want.insert(want.end(), row.hidden.begin(), row.hidden.end());
        // getindexinfo is registered with the node commands but listed under Util. In the row's
        // `listed` it would be searched for under Control and fail, so it is added here and its
        // place is checked after the loop.
        if (row.reg == &RegisterNodeRPCCommands) want.push_back("getindexinfo");
        // The comparison is sensitive to order, and the row's names are not alphabetical:
        // "setmocktime" comes before "echo" in the hidden ones.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(table.listCommands(), want);
        const size_t heading{listing.find(row.heading + "\n")};
        ASSERT_NE(heading, std::string::npos) << row.heading;
        // A section runs to the next blank line. For the last one find gives npos, and the huge
        // count that results is cut by substr to the end of the text.
        const std::string section{listing.substr(heading, listing.find("\n\n", heading) - heading)};
        for (const std::string& name : row.listed) EXPECT_NE(section.find("\n" + name), std::string::npos) << name;
        for (const std::string& name : row.hidden) {
            // A listed command is followed by its arguments or by the end of its line, so both
            // endings are tried. The character after the name also keeps "echo" from matching a
            // line that starts with "echojson".
            EXPECT_EQ(listing.find("\n" + name + " "), std::string::npos) << name;
            EXPECT_EQ(listing.find("\n" + name + "\n"), std::string::npos) << name;
            // rfind with position 0 can match only at the start, so the help text must begin with
            // the command's name.
            EXPECT_EQ(node.Call("help", Json("[\"" + name + "\"]")).get_str().rfind(name, 0), 0u) << name;
        }
    }
    // The search starts at the Util heading, so an entry above it would not count. If the heading
    // is absent, `util` is npos and the second find fails as well.
    const size_t util{listing.find("== Util ==\n")};
    EXPECT_NE(listing.find("\ngetindexinfo", util), std::string::npos);
}

// --- Messages ------------------------------------------------------------------------------

TEST(RpcSignMessage, SignedMessagesVerifyAndAnyChangeFails)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    // Both key forms are run because the address hashes the serialized public key, 33 bytes
    // compressed or 65 uncompressed, and the signature has to carry which form was used.
    for (const bool compressed : {true, false}) {
        const CKey key{test_chain::KeyFromText("message signer", compressed)};
        const std::string wif{EncodeSecret(key)};
        const std::string address{EncodeDestination(PKHash(key.GetPubKey()))};
        // The length 10 is given explicitly (3 letters, the NUL, 6 letters). Built from the
        // literal alone, the string would stop at the NUL and test only "nul".
        for (const std::string& message : std::vector<std::string>{"", "a message", std::string("nul\0inside", 10)}) {
            const UniValue sig{node.Call("signmessagewithprivkey", Params({wif, message}))};
            ASSERT_TRUE(sig.isStr());
            // A compact recoverable signature is one header byte, with the recovery id and the
            // compression flag, followed by 64 bytes of signature.
            EXPECT_EQ(DecodeBase64(sig.get_str())->size(), 65u);
            EXPECT_EQ(AnswerOf(node, "verifymessage", Params({address, sig, message})), "true") << compressed;
            std::string changed{message + "x"};
            // Flipping the lowest bit of the first byte changes the content and keeps the length:
            // "a message" starts with a backquote instead of 'a'. The empty message has no byte to
            // flip, so it becomes "x".
            if (!message.empty()) changed = message, changed[0] ^= 1;
            EXPECT_EQ(AnswerOf(node, "verifymessage", Params({address, sig, changed})), "false") << compressed;
        }
        // The other form of the same key has another address.
        const CKey other{test_chain::KeyFromText("message signer", !compressed)};
        // The signature itself is valid, but the key recovered from it is serialized in the other
        // form and hashes to another address. The answer is therefore false and not an error.
        const UniValue sig{node.Call("signmessagewithprivkey", Params({EncodeSecret(other), "m"}))};
        EXPECT_EQ(AnswerOf(node, "verifymessage", Params({address, sig, "m"})), "false");
    }
}

// Each row spoils one argument of a call that is otherwise well formed, so the expected error can
// come only from that argument. A signature that decodes but does not fit gives false; an address
// or text of the wrong kind gives an error.
TEST(RpcSignMessage, ErrorRows)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const CKey key{test_chain::KeyFromText("message signer")};
    const CPubKey pub{key.GetPubKey()};
    const std::string address{EncodeDestination(PKHash(pub))};
    const std::string sig{node.Call("signmessagewithprivkey", Params({EncodeSecret(key), "m"})).get_str()};
    const std::unique_ptr<const CChainParams> main{CChainParams::Main()};
    // The same key hash under the main chain's prefix. The Base58 checksum is valid, so the
    // refusal comes from the prefix and not from a damaged text.
    std::vector<unsigned char> main_address{main->Base58Prefix(CChainParams::PUBKEY_ADDRESS)};
    const CKeyID id{pub.GetID()};
    main_address.insert(main_address.end(), id.begin(), id.end());
    std::vector<unsigned char> main_wif{main->Base58Prefix(CChainParams::SECRET_KEY)};
    main_wif.insert(main_wif.end(), UCharCast(key.begin()), UCharCast(key.end()));
    // The trailing byte 1 marks a compressed key in the private key encoding. With it the payload
    // is well formed apart from the chain prefix.
    main_wif.push_back(1);

    const std::string no_key{Err(-3, "Address does not refer to key")};
    struct Row {
        std::string method;
        UniValue params;
        std::string want;
    };
    // Script hash, witness key hash and taproot addresses all decode, yet share one error: only a
    // plain key hash address can be compared with the recovered key, even though a witness key
    // hash also hashes a key.
    const std::vector<Row> rows{
        {"verifymessage", Params({"not an address", sig, "m"}), Err(-5, "Invalid address")},
        {"verifymessage", Params({EncodeBase58Check(main_address), sig, "m"}), Err(-5, "Invalid address")},
        {"verifymessage", Params({EncodeDestination(ScriptHash(CScript{})), sig, "m"}), no_key},
        {"verifymessage", Params({EncodeDestination(WitnessV0KeyHash(pub)), sig, "m"}), no_key},
        {"verifymessage", Params({EncodeDestination(WitnessV1Taproot(XOnlyPubKey(pub))), sig, "m"}), no_key},
        {"verifymessage", Params({address, "not base64!", "m"}), Err(-3, "Malformed base64 encoding")},
        // Valid Base64 of a signature one byte short.
        {"verifymessage", Params({address, EncodeBase64(std::string(64, 'A')), "m"}), "false"},
        {"signmessagewithprivkey", Params({EncodeBase58Check(main_wif), "m"}), Err(-5, "Invalid private key")},
        {"signmessagewithprivkey", Params({"", "m"}), Err(-5, "Invalid private key")},
    };
    for (const Row& row : rows) EXPECT_EQ(AnswerOf(node, row.method, row.params), row.want) << row.params.write();
}

// --- Addresses and multisig ----------------------------------------------------------------

TEST(RpcValidateAddress, InvalidTextsNameTheirErrors)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const std::string hrp{node.Params().Bech32HRP()};
    const std::string good{EncodeDestination(WitnessV0KeyHash(test_chain::KeyFromText("a").GetPubKey()))};
    // One changed character: the decoder locates it.
    std::string bad{good};
    // An index inside the data part: the separator is at hrp.size() and the witness version one
    // after it, so +5 is the fourth character of the program. With a four-character prefix that is
    // index 9, counted from zero as in the expected error_locations.
    const size_t pos{hrp.size() + 5};
    // The replacement must differ from the old character and stay in the Bech32 alphabet.
    // Otherwise the text would still be valid, or would fail for its character set and not its
    // checksum.
    bad[pos] = bad[pos] == 'q' ? 'p' : 'q';
    const UniValue answer{node.Call("validateaddress", Params({bad}))};
    EXPECT_EQ(answer.write(), "{\"isvalid\":false,\"error_locations\":[" + std::to_string(pos) + "],\"error\":\"Invalid Bech32 checksum\"}");
    EXPECT_EQ(Answer(node, "validateaddress", "[\"\"]"),
              "{\"isvalid\":false,\"error_locations\":[],\"error\":\"Invalid checksum or length of Base58 address (P2PKH or P2SH)\"}");
    // 34 characters with this chain's prefix are read as Base58.
    std::string b58_length{hrp + "1" + std::string(33 - hrp.size(), 'q')};
    const UniValue judged{node.Call("validateaddress", Params({b58_length}))};
    EXPECT_FALSE(judged["isvalid"].get_bool());
    EXPECT_NE(judged["error"].get_str().find("Base58"), std::string::npos) << judged.write();
    // Upper case in, the canonical lower case out.
    std::string upper{good};
    // The whole text is raised, prefix included, because Bech32 refuses mixed case.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return ToUpper(c); });
    EXPECT_EQ(node.Call("validateaddress", Params({upper}))["address"].get_str(), good);
}

// The rows fix the order of the checks as well as their texts. Those with a bad key also ask for 0
// signatures and still get the key's error, so keys are read before the count is judged.
TEST(RpcCreateMultisig, ErrorOrderSizesAndWarnings)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    std::vector<std::string> keys;
    // 21 keys, one more than the limit of 20, so that both sides of the limit can be tested.
    for (int i = 0; i < 21; ++i) keys.push_back(HexStr(test_chain::KeyFromText("multisig " + std::to_string(i)).GetPubKey()));
    const std::string uncompressed{HexStr(test_chain::KeyFromText("multisig u", /*compressed=*/false).GetPubKey())};
    // JSON text of an array with the first n keys, n at most 21, then `extra` as it stands. The
    // caller supplies any quotes in `extra`, which lets a row pass a bare number: list(1, "2")
    // gives one quoted key and then 2.
    const auto list = [&](size_t n, const std::string& extra = "") {
        std::string text{"["};
        for (size_t i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + keys[i] + "\"";
        if (!extra.empty()) text += (n ? "," : "") + extra;
        return text + "]";
    };
    const std::string limit{Err(-8, "Number of keys involved in the multisignature address creation > 20\nReduce the number")};
    struct Row {
        std::string params;
        std::string want; //!< the error, or "" for success
    };
    // The default type is legacy, where the script must fit 520 bytes. Each compressed key takes
    // 34 bytes with its push and three opcodes surround them: 16 keys make 16 * 34 + 3 = 547,
    // refused, and 15 make 513, accepted. The bech32 row with 20 keys is larger still and passes,
    // so that limit does not apply to it.
    const std::vector<Row> rows{
        {"[1.5, " + list(1) + "]", Err(-1, "JSON integer out of range")},
        {"[0, " + list(1, "\"02zz\"") + "]", Err(-5, "Pubkey \"02zz\" must be a hex string")},
        {"[0, " + list(1, "\"0102\"") + "]", Err(-5, "Pubkey \"0102\" must have a length of either 33 or 65 bytes")},
        {"[0, " + list(1, "\"05" + keys[0].substr(2) + "\"") + "]", Err(-5, "Pubkey \"05" + keys[0].substr(2) + "\" must be cryptographically valid.")},
        {"[0, " + list(1, "2") + "]", Err(-3, "JSON value of type number is not of expected type string")},
        {"[1, " + list(1) + ", \"Legacy\"]", Err(-5, "Unknown address type 'Legacy'")},
        {"[1, " + list(1) + ", \"bech32m\"]", Err(-5, "createmultisig cannot create bech32m multisig addresses")},
        {"[0, " + list(1) + "]", Err(-8, "a multisignature address must require at least one key to redeem")},
        {"[3, " + list(2) + "]", Err(-8, "not enough keys supplied (got 2 keys, but need at least 3 to redeem)")},
        {"[1, []]", Err(-8, "not enough keys supplied (got 0 keys, but need at least 1 to redeem)")},
        {"[1, " + list(21) + ", \"bech32\"]", limit},
        {"[1, " + list(20) + ", \"bech32\"]", ""},
        {"[16, " + list(16) + "]", Err(-8, "redeemScript exceeds size limit: 547 > 520")},
        {"[15, " + list(15) + "]", ""},
        {"[1, " + list(1) + ", null]", ""},
    };
    for (const Row& row : rows) {
        const UniValue params{Json(row.params)};
        if (row.want.empty()) {
            EXPECT_NO_THROW(node.Call("createmultisig", params)) << row.params;
        } else {
            EXPECT_EQ(AnswerOf(node, "createmultisig", params), row.want) << row.params;
        }
    }
    const UniValue fifteen{node.Call("createmultisig", Json("[15, " + list(15) + "]"))};
    // 513 bytes as computed above, at two hex digits a byte.
    EXPECT_EQ(fifteen["redeemScript"].get_str().size(), 2 * 513u);
    EXPECT_EQ(fifteen["descriptor"].get_str().rfind("sh(multi(15,", 0), 0u);
    // An uncompressed key with bech32: legacy, and the warning.
    const UniValue forced{node.Call("createmultisig", Json("[2, " + list(2, "\"" + uncompressed + "\"") + ", \"bech32\"]"))};
    EXPECT_EQ(forced["descriptor"].get_str().rfind("sh(multi(2,", 0), 0u);
    EXPECT_EQ(forced["warnings"].write(), "[\"Unable to make chosen address type, please ensure no uncompressed public keys are present.\"]");
    // Reading a missing key of a UniValue object gives null, so this holds when the answer has no
    // warnings entry.
    EXPECT_TRUE(node.Call("createmultisig", Json("[1, " + list(1) + "]"))["warnings"].isNull());

    // The help example's call succeeds as written in its JSON-RPC form.
    const std::string help{node.Call("help", Json("[\"createmultisig\"]")).get_str()};
    const size_t call{help.find("\"params\": [2, [")};
    ASSERT_NE(call, std::string::npos) << help;
    // Skips the label so that the cut starts at the outer bracket. The first "]]" closes the key
    // list and the params together, and + 2 keeps both brackets, which leaves a complete JSON
    // array to parse.
    const size_t begin{call + std::string{"\"params\": "}.size()};
    const std::string example{help.substr(begin, help.find("]]", call) + 2 - begin)};
    const UniValue made{node.Call("createmultisig", Json(example))};
    EXPECT_EQ(made["descriptor"].get_str().rfind("sh(multi(2,02", 0), 0u) << made.write();
}

// --- Descriptors ---------------------------------------------------------------------------

/** The text with its checksum, as the descriptor code computes it. */
std::string WithChecksum(const std::string& desc) { return desc + "#" + GetDescriptorChecksum(desc); }

TEST(RpcDeriveAddresses, RangeRowsAndScriptsWithoutAddress)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const CKey key{test_chain::KeyFromText("descriptor key")};
    const std::string pub{HexStr(key.GetPubKey())};
    const std::string uncompressed{HexStr(test_chain::KeyFromText("descriptor key", false).GetPubKey())};
    CExtKey master;
    // A constant seed gives the same master key on every run. 16 bytes is the shortest seed length
    // BIP32 allows.
    const std::vector<std::byte> seed(16, std::byte{7});
    master.SetSeed(seed);
    const std::string xprv{EncodeExtKey(master)};
    const std::string xpub{EncodeExtPubKey(master.Neuter())};
    const std::string ranged{WithChecksum("wpkh(" + xpub + "/0/*)")};
    const std::string single{WithChecksum("wpkh(" + pub + ")")};
    const auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
    struct Row {
        std::string params;
        std::string want; //!< an error, or the count of addresses as "n"
    };
    // The end of a range is included: 2 gives positions 0, 1 and 2, so "3". An explicit null
    // counts as a given range, unlike a missing argument: it is refused for the single descriptor
    // and gives one address for the ranged one. combo of a compressed key makes four scripts, but
    // the bare key script has no address, which leaves "3"; an uncompressed key has no witness
    // forms, which leaves "1".
    const std::vector<Row> rows{
        {"[" + quoted(single) + "]", "1"},
        {"[" + quoted("wpkh(" + pub + ")") + "]", Err(-5, "Missing checksum")},
        {"[" + quoted(single) + ", null]", Err(-8, "Range should not be specified for an un-ranged descriptor")},
        {"[" + quoted(single) + ", 2]", Err(-8, "Range should not be specified for an un-ranged descriptor")},
        {"[" + quoted(ranged) + "]", Err(-8, "Range must be specified for a ranged descriptor")},
        {"[" + quoted(ranged) + ", null]", "1"},
        {"[" + quoted(ranged) + ", 2]", "3"},
        {"[" + quoted(ranged) + ", [5,5]]", "1"},
        {"[" + quoted(ranged) + ", [0,1000000]]", Err(-8, "Range is too large")},
        {"[" + quoted(ranged) + ", -1]", Err(-8, "End of range is too high")},
        {"[" + quoted(ranged) + ", [-1,5]]", Err(-8, "Range should be greater or equal than 0")},
        {"[" + quoted(ranged) + ", [3,2]]", Err(-8, "Range specified as [begin,end] must not have begin after end")},
        {"[" + quoted(ranged) + ", [1]]", Err(-8, "Range must be specified as end or as [begin,end]")},
        {"[" + quoted(ranged) + ", \"[0,2]\"]", Err(-8, "Range must be specified as end or as [begin,end]")},
        {"[" + quoted(ranged) + ", 1.5]", Err(-1, "JSON integer out of range")},
        {"[" + quoted(WithChecksum("combo(" + pub + ")")) + "]", "3"},
        {"[" + quoted(WithChecksum("combo(" + uncompressed + ")")) + "]", "1"},
        {"[" + quoted(WithChecksum("pk(" + pub + ")")) + "]", Err(-5, "Descriptor does not have a corresponding address")},
        {"[" + quoted(WithChecksum("raw(6a)")) + "]", Err(-5, "Descriptor does not have a corresponding address")},
        {"[" + quoted(WithChecksum("wpkh(" + xpub + "/0/*h)")) + ", 1]", Err(-5, "Cannot derive script without private keys")},
        {"[" + quoted(WithChecksum("wpkh(" + xprv + "/0/*h)")) + ", 1]", "2"},
    };
    for (const Row& row : rows) {
        const std::string got{Answer(node, "deriveaddresses", row.params)};
        // Counts are one digit here and error texts far longer, so the length tells the two kinds
        // of row apart.
        if (row.want.size() > 2) {
            EXPECT_EQ(got, row.want) << row.params;
        } else {
            // If an error object comes back instead of addresses, it parses too but is no array,
            // and the message prints it.
            const UniValue value{Json(got)};
            EXPECT_TRUE(value.isArray() && value.size() == std::stoul(row.want)) << row.params << " " << got;
        }
    }
    // combo: key hash, witness key hash, and that witness script behind a script hash.
    const CPubKey pk{key.GetPubKey()};
    // Compared as text, so the order of the addresses is checked along with their values.
    const std::string combo{AnswerOf(node, "deriveaddresses", Params({WithChecksum("combo(" + pub + ")")}))};
    EXPECT_EQ(combo, "[\"" + EncodeDestination(PKHash(pk)) + "\",\"" + EncodeDestination(WitnessV0KeyHash(pk)) + "\",\"" +
                         EncodeDestination(ScriptHash(GetScriptForDestination(WitnessV0KeyHash(pk)))) + "\"]");
    // [5,5] is position 5 of the range [0,5].
    const UniValue six{node.Call("deriveaddresses", Params({ranged, 5}))};
    EXPECT_EQ(node.Call("deriveaddresses", Json("[\"" + ranged + "\", [5,5]]"))[0].get_str(), six[5].get_str());
    // An address descriptor gives its address in canonical form.
    const std::string address{EncodeDestination(WitnessV0KeyHash(pk))};
    std::string upper{address};
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return ToUpper(c); });
    // The checksum is computed over the upper-case text, since it covers the descriptor exactly as
    // written.
    EXPECT_EQ(AnswerOf(node, "deriveaddresses", Params({WithChecksum("addr(" + upper + ")")})), "[\"" + address + "\"]");
}

// Each position asks the node's interruption point: a shutdown ends a long range there with
// the interruption's error.
TEST(RpcDeriveAddresses, ShutdownEndsALongRange)
{
    // Not const, unlike the nodes of the other tests here, because the interruption point is
    // replaced below.
    RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(16, std::byte{7}));
    const std::string ranged{WithChecksum("wpkh(" + EncodeExtPubKey(master.Neuter()) + "/0/*)")};
    int checks{0};
    node.m_context.rpc_interruption_point = [&] {
        // Throws on the 50th ask only. A command that swallowed the error would go on asking and
        // push the count past 50, which the last check would catch.
        if (++checks == 50) throw JSONRPCError(RPC_ERR_NOT_CONNECTED, "Shutting down");
    };
    // Only the head: an answer of 100,000 addresses would fill the log.
    EXPECT_EQ(Answer(node, "deriveaddresses", "[\"" + ranged + "\", [0,99999]]").substr(0, 80), Err(-9, "Shutting down"));
    EXPECT_EQ(checks, 50);
}

TEST(RpcGetDescriptorInfo, PublicFormChecksumsAndFlags)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const CKey key{test_chain::KeyFromText("descriptor key")};
    const std::string priv{"wpkh(" + EncodeSecret(key) + ")"};
    const std::string pub{"wpkh(" + HexStr(key.GetPubKey()) + ")"};
    // The private key goes in and the public form comes out. `descriptor` carries the checksum of
    // that public form, while `checksum` is the one of the text that was given.
    const UniValue info{node.Call("getdescriptorinfo", Params({priv}))};
    EXPECT_EQ(info.write(), "{\"descriptor\":\"" + WithChecksum(pub) + "\",\"checksum\":\"" + GetDescriptorChecksum(priv) +
                                "\",\"isrange\":false,\"issolvable\":true,\"hasprivatekeys\":true}");
    // The two checksums must differ, or the comparison above could not tell which of them each
    // field holds.
    EXPECT_NE(GetDescriptorChecksum(priv), GetDescriptorChecksum(pub));
    // Eight characters from the checksum alphabet, so the text is well formed and is refused for
    // its value and not for its shape.
    const std::string given{"aaaaaaaa"};
    EXPECT_EQ(AnswerOf(node, "getdescriptorinfo", Params({pub + "#" + given})),
              Err(-5, "Provided checksum '" + given + "' does not match computed checksum '" + GetDescriptorChecksum(pub) + "'"));
    const std::string address{EncodeDestination(PKHash(key.GetPubKey()))};
    // Both forms name an output without the keys or script needed to spend it, so they are neither
    // solvable nor holders of private keys.
    for (const std::string& unsolvable : std::vector<std::string>{"raw(6a)", "addr(" + address + ")"}) {
        EXPECT_FALSE(node.Call("getdescriptorinfo", Params({unsolvable}))["issolvable"].get_bool()) << unsolvable;
        EXPECT_FALSE(node.Call("getdescriptorinfo", Params({unsolvable}))["hasprivatekeys"].get_bool()) << unsolvable;
    }
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(16, std::byte{7}));
    EXPECT_TRUE(node.Call("getdescriptorinfo", Params({"pkh(" + EncodeExtPubKey(master.Neuter()) + "/1/*)"}))["isrange"].get_bool());
}

} // namespace rpc_util_tests
