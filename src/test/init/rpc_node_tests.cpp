// The node-context accessors, and stop against a node context's shutdown signal, through the
// table and over curl.
#include <test/init/rpc_test_node.h>

#include <rpc/protocol.h>
#include <rpc/server_util.h>
#include <test/rpc/rpc_test_util.h>

#include <gtest/gtest.h>

#include <any>
#include <functional>
#include <string>
#include <vector>

namespace rpc_node_tests {
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;

/** The error an accessor throws, written as JSON; "" when it returns. */
std::string Thrown(const std::function<void()>& access)
{
    try {
        access();
    } catch (const UniValue& error) {
        return error.write();
    }
    return "";
}

std::string Error(int code, const std::string& message) { return JSONRPCError(code, message).write(); }

const std::string kNoContext{Error(-32603, "Node context not found")};
const std::string kNoP2P{Error(-31, "Error: Peer-to-peer functionality missing or disabled")};

struct AccessorRow {
    const char* name;
    std::function<void(const node::NodeContext&)> direct;
    //! The composed form over the request context; none for connman, mining and peerman.
    std::function<void(const std::any&)> composed;
    std::string missing;
};

const std::vector<AccessorRow>& AccessorRows()
{
    static const std::vector<AccessorRow> rows{
        {"mempool", [](const node::NodeContext& n) { EnsureMemPool(n); }, [](const std::any& c) { EnsureAnyMemPool(c); },
         Error(-33, "Mempool disabled or instance not found")},
        {"banman", [](const node::NodeContext& n) { EnsureBanman(n); }, [](const std::any& c) { EnsureAnyBanman(c); },
         Error(-20, "Error: Ban database not loaded")},
        {"args", [](const node::NodeContext& n) { EnsureArgsman(n); }, [](const std::any& c) { EnsureAnyArgsman(c); },
         Error(-32603, "Node args not found")},
        {"chainman", [](const node::NodeContext& n) { EnsureChainman(n); }, [](const std::any& c) { EnsureAnyChainman(c); },
         Error(-32603, "Node chainman not found")},
        {"fee_estimator", [](const node::NodeContext& n) { EnsureFeeEstimator(n); },
         [](const std::any& c) { EnsureAnyFeeEstimator(c); }, Error(-32603, "Fee estimation disabled")},
        {"connman", [](const node::NodeContext& n) { EnsureConnman(n); }, {}, kNoP2P},
        {"mining", [](const node::NodeContext& n) { EnsureMining(n); }, {}, Error(-32603, "Node miner not found")},
        {"peerman", [](const node::NodeContext& n) { EnsurePeerman(n); }, {}, kNoP2P},
        {"addrman", [](const node::NodeContext& n) { EnsureAddrman(n); }, [](const std::any& c) { EnsureAnyAddrman(c); },
         Error(-31, "Error: Address manager functionality missing or disabled")},
    };
    return rows;
}

// An empty node context fails each accessor with its own code and text; the composed forms
// fail with the node context's error first, whatever their component's would be.
TEST(RpcAccessors, EachMissingComponentHasItsCodeAndMessage)
{
    node::NodeContext empty;
    node::NodeContext* empty_ptr{&empty};
    const node::NodeContext* const_ptr{&empty};
    node::NodeContext* null_ptr{nullptr};
    for (const AccessorRow& row : AccessorRows()) {
        EXPECT_EQ(Thrown([&] { row.direct(empty); }), row.missing) << row.name;
        if (!row.composed) continue;
        EXPECT_EQ(Thrown([&] { row.composed(std::any{empty_ptr}); }), row.missing) << row.name;
        // Only a non-null pointer of exactly this type is a node context.
        for (const std::any& other : {std::any{}, std::any{null_ptr}, std::any{const_ptr}, std::any{1}}) {
            EXPECT_EQ(Thrown([&] { row.composed(other); }), kNoContext) << row.name << " " << other.type().name();
        }
    }
    EXPECT_EQ(&EnsureAnyNodeContext(std::any{empty_ptr}), &empty);
    for (const std::any& other : {std::any{}, std::any{null_ptr}, std::any{const_ptr}}) {
        EXPECT_EQ(Thrown([&] { EnsureAnyNodeContext(other); }), kNoContext);
    }
}

// Present components come back as the very objects the context holds.
TEST(RpcAccessors, PresentComponentsAreTheContextsOwn)
{
    const RpcTestNode node{RpcNodeOptions::Genesis()};
    const std::any context{const_cast<node::NodeContext*>(&node.m_context)};
    EXPECT_EQ(&EnsureAnyMemPool(context), node.m_context.mempool.get());
    EXPECT_EQ(&EnsureAnyChainman(context), node.m_context.chainman.get());
    EXPECT_EQ(&EnsureAnyFeeEstimator(context), node.m_context.fee_estimator.get());
    EXPECT_EQ(&EnsureAnyArgsman(context), &gArgs);
    // What the node was made without stays missing.
    EXPECT_EQ(Thrown([&] { EnsureAnyBanman(context); }), Error(-20, "Error: Ban database not loaded"));
    EXPECT_EQ(Thrown([&] { EnsureConnman(node.m_context); }), kNoP2P);
}

/** A stop row: params, then the answer as JSON ("result" or "error" member) and whether the
 *  shutdown was requested. */
struct StopRow {
    const char* params;
    std::string answer;
    bool requested;
};

const std::string kStopping{R"("Vorlent-Kiv Zuve stopping")"};

const std::vector<StopRow>& StopRows()
{
    static const std::vector<StopRow> rows{
        {"[]", kStopping, true},
        {"[0]", kStopping, true},
        {"[-20]", kStopping, true},
        // Answers once the wait is over, with the shutdown already raised.
        {"[1000]", kStopping, true},
        // The wait is read after the shutdown request: the stop goes on, the call fails.
        {"[1.5]", Error(-1, "JSON integer out of range"), true},
        {"[1]", kStopping, true},
        {R"({"wait":0})", kStopping, true},
        // The argument check refuses a non-number before the body runs.
        {R"(["x"])", Error(-3, "Wrong type passed:\n{\n    \"Position 1 (wait)\": \"JSON value of type string is not of expected type number\"\n}"), false},
    };
    return rows;
}

UniValue Json(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.read(text)) << text;
    return value;
}

TEST(RpcStop, RaisesTheContextsShutdownSignal)
{
    RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    for (const StopRow& row : StopRows()) {
        std::string answer;
        try {
            answer = node.Call("stop", Json(row.params)).write();
        } catch (const UniValue& error) {
            answer = error.write();
        }
        EXPECT_EQ(answer, row.answer) << row.params;
        EXPECT_EQ(bool(node.m_shutdown), row.requested) << row.params;
        ASSERT_TRUE(node.m_shutdown.reset());
    }
}

// A node context without a shutdown signal is a bug of the caller's set-up: a non-fatal check
// naming the expression, error -1.
TEST(RpcStop, ContextWithoutShutdownSignalFailsTheCheck)
{
    RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    node.m_context.shutdown = nullptr;
    const UniValue error = node.Error("stop");
    EXPECT_EQ(error["code"].getInt<int>(), -1);
    EXPECT_NE(error["message"].get_str().find("EnsureAnyNodeContext(jsonRequest.context).shutdown"), std::string::npos)
        << error.write();
    node.m_context.shutdown = &node.m_shutdown;
    EXPECT_FALSE(bool(node.m_shutdown));
}

/** The HTTP server's JSON-RPC handler with requests carrying a node's context. */
class StopOverHttp : public rpc_test::JsonRpcTest
{
protected:
    void SetUp() override
    {
        JsonRpcTest::SetUp();
        m_table.reset();
        ASSERT_TRUE(StartAll({{"-rpcuser", "u"}, {"-rpcpassword", "p"}}, std::any{&m_node.m_context}));
    }

    RpcTestNode m_node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
};

TEST_F(StopOverHttp, CurlRowsRaiseTheNodesShutdown)
{
    for (const StopRow& row : StopRows()) {
        const std::string body{std::string{R"({"id":1,"method":"stop","params":)"} + row.params + "}"};
        const rpc_test::CurlReply reply = rpc_test::Curl(Port(), "/", body, {rpc_test::BasicAuth("u:p")});
        const UniValue answer = Json(reply.body);
        EXPECT_EQ(answer[answer["error"].isNull() ? "result" : "error"].write(), row.answer) << row.params;
        EXPECT_EQ(bool(m_node.m_shutdown), row.requested) << row.params;
        ASSERT_TRUE(m_node.m_shutdown.reset());
    }
}

} // namespace rpc_node_tests
