// enumeratesigners through a table of its own, against a stand-in device program.

#include <chainparamsbase.h>
#include <common/args.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/signer.h>
#include <test/rpc/decl_test_util.h>
#include <test/util/signer_script.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <string>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace rpc_signer_tests {

// Each test has its own table and script, but -signer and the warm-up flag belong to the process.
// Members are built before the constructor body, so script.command() is ready when the option is
// set; the destructor resets the option so that later tests do not name this test's script.
class EnumerateSigners : public ::testing::Test
{
protected:
    EnumerateSigners()
    {
        RegisterSignerRPCCommands(table);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        gArgs.ForceSetArg("-signer", script.command());
    }
    ~EnumerateSigners() override { gArgs.ForceSetArg("-signer", ""); }

    UniValue Run() const
    {
        JSONRPCRequest request;
        request.method = "enumeratesigners";
        request.params = UniValue{UniValue::VType::Array};
        return table.execute(request);
    }

    CRPCTable table;
    test_util::SignerScript script;
};

TEST_F(EnumerateSigners, ListsTheDevicesInOrder)
{
    // The device's "model" comes out as "name". The second device gives no model and is still
    // listed, in its place.
    script.Reply("enumerate", R"([{"fingerprint": "0badf00d", "model": "first"}, {"fingerprint": "12345678"}, {"fingerprint": "aabbccdd", "model": ""}])");
    EXPECT_EQ(Run().write(), R"({"signers":[{"fingerprint":"0badf00d","name":"first"},{"fingerprint":"12345678","name":""},{"fingerprint":"aabbccdd","name":""}]})");
    EXPECT_EQ(script.Calls(), std::vector<std::string>{R"(["enumerate"])"});
    script.Reply("enumerate", "[]");
    EXPECT_EQ(Run().write(), R"({"signers":[]})");
}

TEST_F(EnumerateSigners, EveryFailureIsCodeMinusOne)
{
    const std::string cmd = script.command();
    gArgs.ForceSetArg("-signer", "");
    rpc_test::ExpectRpcError([&] { Run(); }, -1, "Error: restart vorlentd with -signer=<cmd>");
    // The refusal comes before a program is run, so the script has recorded no call.
    EXPECT_TRUE(script.Calls().empty());

    gArgs.ForceSetArg("-signer", cmd);
    // The reply itself is valid here, so the exit status alone causes the failure. The message
    // carries the script's standard error, newline included.
    script.Reply("enumerate", "[]");
    script.Status(1);
    script.Stderr("no device bus\n");
    rpc_test::ExpectRpcError([&] { Run(); }, -1, "RunCommandParseJSON error: process(" + cmd + " enumerate) returned 1: no device bus\n");
    // The status goes back to 0 first, or the next replies would fail on it before their content
    // was looked at.
    script.Status(0);
    // Valid JSON, but an object where an array is expected.
    script.Reply("enumerate", R"({"fingerprint": "00"})");
    rpc_test::ExpectRpcError([&] { Run(); }, -1, "'" + cmd + "' received invalid response, expected array of signers");
    script.Reply("enumerate", "");
    rpc_test::ExpectRpcError([&] { Run(); }, -1, "Unable to parse JSON: ");
    gArgs.ForceSetArg("-signer", cmd + "-missing");
    try {
        Run();
        ADD_FAILURE() << "ran a missing program";
    } catch (const UniValue& e) {
        EXPECT_EQ(e.find_value("code").getInt<int>(), -1);
        // rfind with position 0 tests for a prefix. The rest of the message is the system's own
        // wording and is not compared.
        EXPECT_EQ(e.find_value("message").get_str().rfind("execve failed: ", 0), 0u) << e.write();
    }
}

TEST_F(EnumerateSigners, HelpAndResultDocumentation)
{
    // The text is compared whole, so column padding and the blank after the command name in the
    // first example count too.
    EXPECT_EQ(table.help("enumeratesigners", JSONRPCRequest{}),
              "enumeratesigners\n"
              "\n"
              "Returns a list of external signers from -signer.\n"
              "\n"
              "Result:\n"
              "{                               (json object)\n"
              "  \"signers\" : [                 (json array)\n"
              "    {                           (json object)\n"
              "      \"fingerprint\" : \"hex\",    (string) Master key fingerprint\n"
              "      \"name\" : \"str\"            (string) Device name\n"
              "    },\n"
              "    ...\n"
              "  ]\n"
              "}\n"
              "\n"
              "Examples:\n"
              "> vorlent-cli enumeratesigners \n"
              "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"kivtest\", \"method\": \"enumeratesigners\", \"params\": []}' -H 'content-type: application/json' http://127.0.0.1:8342/\n");
    EXPECT_EQ(table.listCommands(), std::vector<std::string>{"enumeratesigners"});
}
} // namespace rpc_signer_tests
