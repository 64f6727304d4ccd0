// The server's own commands in tableRPC: their help texts written out by hand, the listing,
// the argument map against the client's conversion rows, and the four answering curl.

#include <common/system.h>
#include <logging.h>
#include <rpc/client.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <test/rpc/decl_test_util.h>
#include <test/rpc/rpc_test_util.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace rpc_control_tests {

const std::string kCurlHead{"> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"kivtest\", \"method\": \""};
const std::string kCurlTail{"\", \"params\": []}' -H 'content-type: application/json' http://127.0.0.1:8342/\n"};

const std::string kGetRpcInfoHelp{
    "getrpcinfo\n"
    "\n"
    "Returns details of the RPC server.\n"
    "\n"
    "Result:\n"
    "{                          (json object)\n"
    "  \"active_commands\" : [    (json array) All active commands\n"
    "    {                      (json object) Information about an active command\n"
    "      \"method\" : \"str\",    (string) The name of the RPC command\n"
    "      \"duration\" : n       (numeric) The running time in microseconds\n"
    "    },\n"
    "    ...\n"
    "  ],\n"
    "  \"logpath\" : \"str\"        (string) The complete file path to the debug log\n"
    "}\n"
    "\n"
    "Examples:\n"
    "> vorlent-cli getrpcinfo \n" +
    kCurlHead + "getrpcinfo" + kCurlTail};

const std::string kHelpHelp{
    "help ( \"command\" )\n"
    "\n"
    "List all commands, or get help for a specified command.\n"
    "\n"
    "Arguments:\n"
    "1. command    (string, optional, default=all commands) The command to get help on\n"
    "\n"
    "Result:\n"
    "\"str\"    (string) The help text\n"};

// The hidden "wait" leaves no synopsis and no arguments block.
const std::string kStopHelp{
    "stop\n"
    "\n"
    "Request a graceful shutdown of Vorlent-Kiv Zuve.\n"
    "\n"
    "Result:\n"
    "\"str\"    (string) A string with the content 'Vorlent-Kiv Zuve stopping'\n"};

const std::string kUptimeHelp{
    "uptime\n"
    "\n"
    "Returns the total uptime of the server.\n"
    "\n"
    "Result:\n"
    "n    (numeric) The number of seconds that the server has been running\n"
    "\n"
    "Examples:\n"
    "> vorlent-cli uptime \n" +
    kCurlHead + "uptime" + kCurlTail};

const std::string kListing{
    "== Control ==\n"
    "getrpcinfo\n"
    "help ( \"command\" )\n"
    "stop\n"
    "uptime"};

void EndWarmup()
{
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
}

TEST(RpcControl, HelpOfEachCommandAndTheListingByteForByte)
{
    const std::pair<std::string, std::string> cases[]{
        {"getrpcinfo", kGetRpcInfoHelp},
        {"help", kHelpHelp},
        {"stop", kStopHelp},
        {"uptime", kUptimeHelp},
        {"", kListing},
        {"nosuchcommand", "help: unknown command: nosuchcommand"},
    };
    for (const auto& [command, text] : cases) {
        EXPECT_EQ(tableRPC.help(command, JSONRPCRequest{}), text) << command;
    }
}

UniValue One(const RPCHelpMan&, const JSONRPCRequest&) { return 1; }

RPCHelpMan alpha()
{
    return RPCHelpMan{"alpha", "Alpha.", {{"n", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "A number"}},
                      RPCResult{RPCResult::Type::NUM, "", ""}, RPCExamples{""}, One};
}

RPCHelpMan secret()
{
    return RPCHelpMan{"secret", "Secret.", {}, RPCResult{RPCResult::Type::NUM, "", ""}, RPCExamples{""}, One};
}

// Headings with an empty line between groups, the hidden category, one builder under two names
// listed once, and names whose entries were removed.
TEST(RpcControl, ListingGroupsCategoriesAndDocumentsEachBuilderOnce)
{
    const CRPCCommand aliased{"zeta", &alpha};
    const CRPCCommand hidden{"hidden", &secret};
    EXPECT_EQ(aliased.name, "alpha");
    EXPECT_EQ(aliased.param_names, (std::vector<std::pair<std::string, bool>>{{"n", false}}));
    tableRPC.appendCommand("alpha", &aliased);
    tableRPC.appendCommand("alias", &aliased);
    tableRPC.appendCommand("secret", &hidden);
    EXPECT_EQ(tableRPC.help("", JSONRPCRequest{}), kListing + "\n\n== Zeta ==\nalpha n");
    EXPECT_EQ(tableRPC.help("secret", JSONRPCRequest{}), "secret\n\nSecret.\n\nResult:\nn    (numeric)\n");
    tableRPC.removeCommand("alpha", &aliased);
    tableRPC.removeCommand("alias", &aliased);
    tableRPC.removeCommand("secret", &hidden);
    EXPECT_EQ(tableRPC.help("", JSONRPCRequest{}), kListing);
}

// Every position the client converts for a registered command is a non-string argument there,
// and every non-string argument of a registered command is converted.
TEST(RpcControl, ArgumentMapAgreesWithTheConversionRows)
{
    const UniValue map = tableRPC.dumpArgMap(JSONRPCRequest{});
    std::set<std::string> registered;
    std::set<std::tuple<std::string, int, std::string>> non_string;
    for (const UniValue& entry : map.getValues()) {
        registered.insert(entry[0].get_str());
        if (!entry[3].get_bool()) non_string.emplace(entry[0].get_str(), entry[1].getInt<int>(), entry[2].get_str());
    }
    EXPECT_EQ(registered, (std::set<std::string>{"help", "stop"}));
    EXPECT_EQ(map.write(), R"([["help",0,"command",true],["stop",0,"wait",false]])");
    std::set<std::tuple<std::string, int, std::string>> converted;
    for (const RPCArgConversionRow& row : RPCConversionRows()) {
        if (registered.count(row.methodName)) converted.emplace(row.methodName, row.paramIdx, row.paramName);
    }
    EXPECT_EQ(converted, non_string);
}

UniValue Call(const std::string& method, UniValue params)
{
    EndWarmup();
    JSONRPCRequest request;
    request.method = method;
    request.params = std::move(params);
    return tableRPC.execute(request);
}

TEST(RpcControl, HelpBodyAndUptimeUnderMockTime)
{
    EXPECT_EQ(Call("help", rpc_test::Params({"stop"})).get_str(), kStopHelp);
    EXPECT_EQ(Call("help", rpc_test::Params({})).get_str(), kListing);
    EXPECT_TRUE(Call("help", rpc_test::Params({"dump_all_command_conversions"})).isArray());
    SetMockTime(GetStartupTime() + 1234);
    EXPECT_EQ(Call("uptime", rpc_test::Params({})).getInt<int64_t>(), 1234);
    SetMockTime(0);
}

const std::string kAuth = rpc_test::BasicAuth("u:p");

/** The server with only tableRPC's own commands. */
class ControlOverHttp : public rpc_test::JsonRpcTest
{
protected:
    void SetUp() override
    {
        JsonRpcTest::SetUp();
        m_table.reset();
        m_saved_log_path = LogInstance().m_file_path;
        LogInstance().m_file_path = m_datadir.Path() / "debug.log";
        ASSERT_TRUE(StartAll({{"-rpcuser", "u"}, {"-rpcpassword", "p"}}));
    }
    void TearDown() override
    {
        JsonRpcTest::TearDown();
        LogInstance().m_file_path = m_saved_log_path;
        SetMockTime(0);
    }
    /** The reply objects to JSON-RPC calls made by one curl process. */
    std::vector<UniValue> Rpc(const std::vector<std::string>& bodies)
    {
        std::vector<rpc_test::CurlRequest> requests;
        for (const std::string& body : bodies) requests.push_back({"/", body, {kAuth}, {}});
        std::vector<UniValue> out;
        for (const auto& reply : rpc_test::CurlMany(Port(), requests)) {
            EXPECT_TRUE(out.emplace_back().read(reply.body)) << reply.status << " " << reply.body;
        }
        return out;
    }

    fs::path m_saved_log_path;
};

TEST_F(ControlOverHttp, TheFourCommandsAnswerCurl)
{
    SetMockTime(GetStartupTime() + 77);
    const std::vector<UniValue> r = Rpc({
        R"({"id":1,"method":"help"})",
        R"({"id":1,"method":"help","params":["getrpcinfo"]})",
        R"({"id":1,"method":"help","params":{"command":"x"}})",
        R"({"id":1,"method":"help","params":["dump_all_command_conversions"]})",
        R"({"id":1,"method":"getrpcinfo"})",
        R"({"id":1,"method":"uptime"})",
        R"({"id":1,"method":"stop"})",
        R"({"id":1,"method":"stop","params":["x"]})",
        R"({"id":1,"method":"uptime","params":[1]})",
    });
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[0]["result"].get_str(), kListing);
    EXPECT_EQ(r[1]["result"].get_str(), kGetRpcInfoHelp);
    EXPECT_EQ(r[2]["result"].get_str(), "help: unknown command: x");
    EXPECT_EQ(r[3]["result"].write(), R"([["help",0,"command",true],["stop",0,"wait",false]])");

    const UniValue& active = r[4]["result"]["active_commands"];
    ASSERT_EQ(active.size(), 1u) << r[4].write();
    EXPECT_EQ(active[0]["method"].get_str(), "getrpcinfo");
    EXPECT_GE(active[0]["duration"].getInt<int64_t>(), 0);
    EXPECT_EQ(r[4]["result"]["logpath"].get_str(), fs::PathToString(m_datadir.Path() / "debug.log"));

    EXPECT_EQ(r[5]["result"].getInt<int64_t>(), 77);

    // Without a node context, stop reaches no shutdown signal; a non-number never gets that far.
    EXPECT_EQ(r[6]["error"].write(), R"({"code":-32603,"message":"Node context not found"})");
    EXPECT_EQ(r[7]["error"]["code"].getInt<int>(), -3);
    // A wrong count is answered with the help text.
    EXPECT_EQ(r[8]["error"].write(), JSONRPCError(-1, kUptimeHelp).write());
}

} // namespace rpc_control_tests
