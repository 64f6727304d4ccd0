// Help-example lines, address descriptions, the output-type list, warnings and the error
// maps of signing and submission failures.

#include <common/messages.h>
#include <rpc/util.h>
#include <test/rpc/decl_test_util.h>
#include <util/translation.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace rpc_examples_tests {
using rpc_test::Json;

TEST(RpcExamples, CommandLineLines)
{
    EXPECT_EQ(HelpExampleCli("getblockcount", ""), "> vorlent-cli getblockcount \n");
    EXPECT_EQ(HelpExampleCli("getblock", "\"00ff\" 2"), "> vorlent-cli getblock \"00ff\" 2\n");
    EXPECT_EQ(HelpExampleCliNamed("m", {}), "> vorlent-cli -named m\n");
    EXPECT_EQ(HelpExampleCliNamed("m", {{"n", 5}, {"b", true}, {"s", "plain"}, {"label", "two words"}, {"list", Json(R"(["a","b"])")}}),
              "> vorlent-cli -named m n=5 b=true s=plain label='two words' list='[\"a\",\"b\"]'\n");
    EXPECT_EQ(HelpExampleCliNamed("m", {{"name", "it's"}}), "> vorlent-cli -named m name='it'\\''s'\n");
}

/** What a POSIX shell makes of a word: the output of printf %s with it. */
std::string ShellReads(const std::string& word)
{
    FILE* pipe{popen(("printf %s " + word).c_str(), "r")};
    if (!pipe) return "<no shell>";
    std::string out;
    std::array<char, 256> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    EXPECT_EQ(pclose(pipe), 0) << word;
    return out;
}

TEST(RpcExamples, NamedValuesReadBackThroughAShell)
{
    const UniValue values[]{UniValue{"it's"}, UniValue{"a'b'c"}, UniValue{"two words"}, UniValue{"'"}, Json(R"(["a","b"])"),
                            Json(R"({"note":"don't","n":1})"), Json("5"), UniValue{"plain"}};
    for (const UniValue& value : values) {
        const std::string line{HelpExampleCliNamed("m", {{"name", value}})};
        const std::string head{"> vorlent-cli -named m name="};
        ASSERT_EQ(line.rfind(head, 0), 0u);
        ASSERT_EQ(line.back(), '\n');
        const std::string word{line.substr(head.size(), line.size() - head.size() - 1)};
        EXPECT_EQ(ShellReads(word), value.isStr() ? value.get_str() : value.write()) << word;
    }
}

TEST(RpcExamples, HttpLines)
{
    const std::string tail{"' -H 'content-type: application/json' http://127.0.0.1:8342/\n"};
    EXPECT_EQ(HelpExampleRpc("getblock", "\"x\", 1"),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"kivtest\", \"method\": \"getblock\", \"params\": [\"x\", 1]}" + tail);
    EXPECT_EQ(HelpExampleRpc("getblockcount", ""),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"kivtest\", \"method\": \"getblockcount\", \"params\": []}" + tail);
    EXPECT_EQ(HelpExampleRpcNamed("m", {}),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"kivtest\", \"method\": \"m\", \"params\": {}}" + tail);
    // A name given twice keeps one member, with the later value.
    EXPECT_EQ(HelpExampleRpcNamed("m", {{"a", 1}, {"b", "x"}, {"a", 2}}),
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"kivtest\", \"method\": \"m\", \"params\": {\"a\":2,\"b\":\"x\"}}" + tail);
}

TEST(RpcExamples, DescribeAddressOfEveryDestination)
{
    uint160 h20;
    uint256 h32;
    for (int i = 0; i < 32; ++i) {
        if (i < 20) h20.data()[i] = static_cast<unsigned char>(i);
        h32.data()[i] = static_cast<unsigned char>(0xa0 + i);
    }
    const std::string hex20{"000102030405060708090a0b0c0d0e0f10111213"};
    const std::string hex32{"a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf"};
    const std::pair<CTxDestination, std::string> cases[]{
        {CNoDestination{}, "{}"},
        {PubKeyDestination{CPubKey{}}, "{}"},
        {PKHash{h20}, R"({"isscript":false,"iswitness":false})"},
        {ScriptHash{h20}, R"({"isscript":true,"iswitness":false})"},
        {WitnessV0ScriptHash{h32}, R"({"isscript":true,"iswitness":true,"witness_version":0,"witness_program":")" + hex32 + "\"}"},
        {WitnessV0KeyHash{h20}, R"({"isscript":false,"iswitness":true,"witness_version":0,"witness_program":")" + hex20 + "\"}"},
        {WitnessV1Taproot{XOnlyPubKey{h32}}, R"({"isscript":true,"iswitness":true,"witness_version":1,"witness_program":")" + hex32 + "\"}"},
        {PayToAnchor{}, R"({"isscript":true,"iswitness":true})"},
        {WitnessUnknown{3, std::vector<unsigned char>{0xde, 0xad}}, R"({"iswitness":true,"witness_version":3,"witness_program":"dead"})"},
    };
    for (const auto& [dest, json] : cases) {
        EXPECT_EQ(DescribeAddress(dest).write(), json) << dest.index();
    }
}

TEST(RpcExamples, OutputTypesAndWarnings)
{
    EXPECT_EQ(GetAllOutputTypes(), "nonstandard, anchor, pubkey, pubkeyhash, scripthash, multisig, nulldata, "
                                   "witness_v0_scripthash, witness_v0_keyhash, witness_v1_taproot, witness_unknown");

    UniValue result(UniValue::VType::Object);
    PushWarnings(UniValue{UniValue::VType::Array}, result);
    PushWarnings(std::vector<bilingual_str>{}, result);
    EXPECT_EQ(result.write(), "{}");
    PushWarnings(Json(R"(["w1"])"), result);
    EXPECT_EQ(result.write(), R"({"warnings":["w1"]})");
    PushWarnings(std::vector<bilingual_str>{{"first", "erste"}, {"second", "zweite"}}, result);
    EXPECT_EQ(result.write(), R"({"warnings":["first","second"]})");
}

TEST(RpcExamples, ErrorMapsOfSigningAndSubmission)
{
    using common::PSVTError;
    const std::pair<PSVTError, int> psvt[]{
        {PSVTError::MISSING_INPUTS, RPC_ERR_VERIFY},
        {PSVTError::SIGHASH_MISMATCH, RPC_ERR_DESERIALIZATION},
        {PSVTError::EXTERNAL_SIGNER_NOT_FOUND, RPC_ERR_VERIFY},
        {PSVTError::EXTERNAL_SIGNER_FAILED, RPC_ERR_VERIFY},
        {PSVTError::UNSUPPORTED, RPC_ERR_INVALID_PARAMETER},
    };
    for (const auto& [err, code] : psvt) {
        EXPECT_EQ(JSONRPCPSVTError(err).write(), JSONRPCError(code, common::PSVTErrorString(err).original).write());
    }
    EXPECT_EQ(JSONRPCPSVTError(PSVTError::SIGHASH_MISMATCH).write(),
              R"({"code":-22,"message":"Specified sighash value does not match value stored in PSVT"})");

    using node::TransactionError;
    const std::pair<TransactionError, int> tx[]{
        {TransactionError::OK, -25},
        {TransactionError::MISSING_INPUTS, -25},
        {TransactionError::ALREADY_IN_UTXO_SET, -27},
        {TransactionError::MEMPOOL_REJECTED, -26},
        {TransactionError::MEMPOOL_ERROR, -25},
        {TransactionError::MAX_FEE_EXCEEDED, -25},
        {TransactionError::MAX_BURN_EXCEEDED, -25},
        {TransactionError::INVALID_PACKAGE, -25},
    };
    for (const auto& [err, code] : tx) {
        EXPECT_EQ(JSONRPCTransactionError(err).write(), JSONRPCError(code, common::TransactionErrorString(err).original).write());
        EXPECT_EQ(JSONRPCTransactionError(err, "reason").write(), JSONRPCError(code, "reason").write());
    }
    EXPECT_EQ(JSONRPCTransactionError(TransactionError::MEMPOOL_REJECTED).write(), R"({"code":-26,"message":"Transaction rejected by mempool"})");
}
} // namespace rpc_examples_tests
