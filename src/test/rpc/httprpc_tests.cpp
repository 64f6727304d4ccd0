#include <httprpc.h>
#include <rpc/request.h>
#include <test/rpc/rpc_test_util.h>
#include <test/rpc/wallet_support.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>

namespace {

using rpc_test::BasicAuth;
using rpc_test::Curl;
using rpc_test::JsonRpcTest;
using rpc_test::RawClient;
using rpc_test::RequestText;
using Clock = std::chrono::steady_clock;

const std::string kAuth = BasicAuth("u:p");

class JsonRpcRows : public JsonRpcTest
{
protected:
    void SetUp() override
    {
        JsonRpcTest::SetUp();
        ASSERT_TRUE(StartAll({{"-rpcuser", "u"}, {"-rpcpassword", "p"}}));
    }
};

TEST_F(JsonRpcRows, StatusesAndBodiesByteForByte)
{
    struct Row {
        const char* body;
        int status;
        const char* reply;
        int counted;
    };
    const Row rows[] = {
        {"not json", 500, R"({"result":null,"error":{"code":-32700,"message":"Parse error"},"id":null})", 0},
        {R"("text")", 500, R"({"result":null,"error":{"code":-32700,"message":"Top-level object parse error"},"id":null})", 0},
        {"42", 500, R"({"result":null,"error":{"code":-32700,"message":"Top-level object parse error"},"id":null})", 0},
        {R"({"method":"nosuch"})", 404, R"({"result":null,"error":{"code":-32601,"message":"Method not found"}})", 0},
        {R"({"jsonrpc":"2.0","method":"nosuch","id":3})", 200,
         R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found"},"id":3})", 0},
        {R"({"jsonrpc":"2.0","method":"count"})", 204, "", 1},
        {R"({"jsonrpc":"2.0","id":1})", 400, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Missing method"},"id":1})", 0},
        {R"({"jsonrpc":"2.0"})", 400, R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Missing method"}})", 0},
        {R"({"method":5,"id":1})", 400, R"({"result":null,"error":{"code":-32600,"message":"Method must be a string"},"id":1})", 0},
        {R"({"jsonrpc":2,"method":"echo","id":1})", 400,
         R"({"result":null,"error":{"code":-32600,"message":"jsonrpc field must be a string"},"id":1})", 0},
        {R"({"jsonrpc":"2.00","method":"echo","id":1})", 400,
         R"({"result":null,"error":{"code":-32600,"message":"JSON-RPC version not supported"},"id":1})", 0},
        {R"({"jsonrpc":"2.0","method":"echo","params":"x","id":1})", 400,
         R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Params must be an array or object"},"id":1})", 0},
        {R"({"method":"echo","params":["a"],"id":"x"})", 200, R"({"result":["a"],"error":null,"id":"x"})", 0},
        {R"({"method":"echo"})", 200, R"({"result":[],"error":null})", 0},
        {R"({"jsonrpc":"2.0","method":"echo","id":null})", 200, R"({"jsonrpc":"2.0","result":[],"id":null})", 0},
        {R"({"jsonrpc":"1.0","method":"echo","params":{"b":2},"id":1})", 200, R"({"result":[null,2],"error":null,"id":1})", 0},
        {R"({"method":"jsonerror","id":1})", 500, R"({"result":null,"error":{"code":-8,"message":"bad"},"id":1})", 0},
        {R"({"jsonrpc":"2.0","method":"jsonerror","id":1})", 200,
         R"({"jsonrpc":"2.0","error":{"code":-8,"message":"bad"},"id":1})", 0},
        {R"({"method":"typeerror","id":1})", 500, R"({"result":null,"error":{"code":-3,"message":"wrong type"},"id":1})", 0},
        {R"({"method":"runtime","id":1})", 500, R"({"result":null,"error":{"code":-1,"message":"boom"},"id":1})", 0},
        {R"({"method":"uri","id":1})", 200, R"({"result":"/ u","error":null,"id":1})", 0},
        {R"([{"jsonrpc":"2.0","method":"echo","params":[1],"id":1},42,{"jsonrpc":"2.0","method":"count"}])", 200,
         R"([{"jsonrpc":"2.0","result":[1],"id":1},{"result":null,"error":{"code":-32600,"message":"Invalid Request object"},"id":null}])",
         1},
        {R"([{"jsonrpc":"2.0","method":"count"},{"jsonrpc":"2.0","method":"count"}])", 204, "", 2},
        {"[]", 200, "[]", 0},
        {R"([{"method":"runtime"},{"jsonrpc":"2.0","id":7}])", 200,
         R"([{"result":null,"error":{"code":-1,"message":"boom"}},{"jsonrpc":"2.0","error":{"code":-32600,"message":"Missing method"},"id":7}])",
         0},
    };
    std::vector<rpc_test::CurlRequest> requests;
    int counted = 0;
    for (const auto& row : rows) {
        requests.push_back({"/", row.body, {kAuth}, {}});
        counted += row.counted;
    }
    const auto replies = rpc_test::CurlMany(Port(), requests);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const auto& reply = replies[i];
        EXPECT_EQ(reply.status, row.status) << row.body;
        const std::string expected = row.status == 204 ? "" : std::string{row.reply} + "\n";
        EXPECT_EQ(reply.body, expected) << row.body;
        const bool json = reply.headers.find("Content-Type: application/json") != std::string::npos;
        EXPECT_EQ(json, row.status != 204) << row.body;
    }
    // Notifications run though nothing of them is sent.
    EXPECT_EQ(m_table->count, counted);
}

TEST_F(JsonRpcRows, RefusalsBeforeTheBodyIsRead)
{
    const auto r = rpc_test::CurlMany(Port(), {
                                                  {"/", std::nullopt, {kAuth}, {}},
                                                  {"/", std::nullopt, {}, "PUT"},
                                                  {"/", R"({"method":"count"})", {}, {}},
                                                  {"/", R"({"method":"count"})", {BasicAuth("u:q")}, {}},
                                                  // Without wallet support "/wallet/" is nobody's.
                                                  {"/wallet/w1", R"({"method":"count"})", {kAuth}, {}},
                                                  {"/wallet", R"({"method":"count"})", {kAuth}, {}},
                                              });
    EXPECT_EQ(r[0].status, 405);
    EXPECT_EQ(r[0].body, "JSONRPC server handles only POST requests");
    EXPECT_EQ(r[1].status, 405);
    for (const size_t i : {2, 3}) {
        EXPECT_EQ(r[i].status, 401);
        EXPECT_EQ(r[i].body, "");
        EXPECT_NE(r[i].headers.find("WWW-Authenticate: Basic realm=\"jsonrpc\"\r\n"), std::string::npos);
    }
    EXPECT_EQ(r[4].status, 404);
    EXPECT_EQ(r[5].status, 404);
    EXPECT_EQ(m_table->count, 0);
    EXPECT_EQ(m_log.Matching("ThreadRPCServer incorrect password attempt from 127.0.0.1:").size(), 1U);
}

// A long string parameter goes through by position, by name and in a batch, and a long string
// of the result is handed to the connection as a piece of its own: the body is the text JSON
// makes of it, to the byte, as written in one piece and as a client receives it.
TEST_F(JsonRpcRows, LongStringsComeBackWholeAndStandAsPiecesOfTheReply)
{
    const struct {
        const char* label;
        //! The string as JSON spells it (a reply echoes what it was sent).
        std::string quoted;
    } strings[] = {
        {"plain", "\"" + std::string(200 * 1024, 'Q') + "\""},
        {"with escapes", "\"" + std::string(70 * 1024, 'q') + "\\\"\\\\\\n\\u0001\""},
    };
    for (const auto& s : strings) {
        const std::string one = R"({"result":[)" + s.quoted + R"(],"error":null,"id":1})";
        const std::string named = R"({"result":[null,)" + s.quoted + R"(],"error":null,"id":1})";
        const struct {
            const char* label;
            std::string body;
            std::string reply;
        } calls[] = {
            {"by position", R"({"method":"echo","params":[)" + s.quoted + R"(],"id":1})", one},
            {"by name", R"({"method":"echo","params":{"b":)" + s.quoted + R"(},"id":1})", named},
            {"in a batch", R"([{"method":"echo","params":[)" + s.quoted + R"(],"id":1},{"method":"echo","params":{"b":)" +
                               s.quoted + R"(},"id":1}])",
             "[" + one + "," + named + "]"},
        };
        for (const auto& c : calls) {
            JSONRPCRequest request;
            const JSONRPCHTTPReply reply{ExecuteJSONRPCBody(request, c.body)};
            EXPECT_EQ(reply.status, 200) << s.label << " " << c.label;
            EXPECT_EQ(reply.Text(), c.reply + "\n") << s.label << " " << c.label;
            const std::string inner{s.quoted.substr(1, s.quoted.size() - 2)};
            const size_t own{static_cast<size_t>(std::count(reply.body.begin(), reply.body.end(), inner))};
            EXPECT_EQ(own, std::string_view{c.label} == "in a batch" ? 2u : 1u) << s.label << " " << c.label;
            const auto sent = rpc_test::CurlMany(Port(), {{"/", c.body, {kAuth}, {}}});
            EXPECT_EQ(sent[0].body, c.reply + "\n") << s.label << " " << c.label;
        }
    }
}

class LoginPause : public JsonRpcTest
{
};

TEST_F(LoginPause, WrongPasswordsDoNotHoldTheOnlyWorker)
{
    ASSERT_TRUE(StartAll({{"-rpcuser", "u"}, {"-rpcpassword", "p"}, {"-rpcthreads", "1"}}));
    constexpr size_t WRONG{10};
    const std::string call = R"({"method":"number","id":1})";
    const std::string counted = R"({"method":"count","id":1})";
    std::vector<std::unique_ptr<RawClient>> wrong;
    std::vector<Clock::time_point> sent;
    for (size_t i = 0; i < WRONG; ++i) {
        wrong.push_back(std::make_unique<RawClient>(Port()));
        sent.push_back(Clock::now());
        ASSERT_TRUE(wrong.back()->Send(RequestText("POST", "/", counted, {BasicAuth("u:wrong")})));
    }
    // All ten have been read and refused; their 401s are still to come.
    ASSERT_TRUE(rpc_test::WaitFor([&] { return m_log.Matching("incorrect password attempt").size() == WRONG; }));

    RawClient good{Port()};
    ASSERT_TRUE(good.Send(RequestText("POST", "/", call, {kAuth})));
    const auto answer = good.ReadReply();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, "{\"result\":42,\"error\":null,\"id\":1}\n");
    // Answered while every wrong one still waits: nothing of theirs has arrived yet.
    std::vector<pollfd> fds;
    for (const auto& client : wrong) fds.push_back({client->Fd(), POLLIN, 0});
    EXPECT_EQ(::poll(fds.data(), fds.size(), 0), 0);

    // Each 401 arrives no earlier than the pause after its request was sent.
    std::vector<std::optional<Clock::time_point>> arrived(WRONG);
    while (std::any_of(arrived.begin(), arrived.end(), [](const auto& a) { return !a; })) {
        for (size_t i = 0; i < WRONG; ++i) fds[i].events = arrived[i] ? 0 : POLLIN;
        ASSERT_GT(::poll(fds.data(), fds.size(), 20000), 0);
        const auto now = Clock::now();
        for (size_t i = 0; i < WRONG; ++i) {
            if (!arrived[i] && (fds[i].revents & POLLIN)) arrived[i] = now;
        }
    }
    for (size_t i = 0; i < WRONG; ++i) {
        EXPECT_GE(*arrived[i] - sent[i], FAILED_LOGIN_PAUSE) << i;
        const auto reply = wrong[i]->ReadReply();
        ASSERT_TRUE(reply) << i;
        EXPECT_EQ(reply->status, 401) << i;
        EXPECT_EQ(reply->body, "") << i;
        EXPECT_EQ(reply->Headers("WWW-Authenticate"), std::vector<std::string>{"Basic realm=\"jsonrpc\""}) << i;
    }
    // None of the refused calls ran.
    EXPECT_EQ(m_table->count, 0);
}

TEST_F(LoginPause, ShutdownWaitsForAPendingRefusal)
{
    ASSERT_TRUE(StartAll({{"-rpcuser", "u"}, {"-rpcpassword", "p"}, {"-rpcthreads", "1"}}));
    RawClient client{Port()};
    ASSERT_TRUE(client.Send(RequestText("POST", "/", "{}", {BasicAuth("u:wrong")})));
    ASSERT_TRUE(rpc_test::WaitFor([&] { return m_log.Matching("incorrect password attempt").size() == 1; }));
    StopAll();
    // The refusal went out before the server stopped, not dropped with the event loop.
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
}

TEST_F(JsonRpcTest, WalletPathsReachTheSameHandlerWithWalletSupport)
{
    rpc_test::WalletSupportScope wallet;
    ASSERT_TRUE(StartAll({{"-rpcuser", "u"}, {"-rpcpassword", "p"}}));
    const auto reply = Curl(Port(), "/wallet/w1", R"({"method":"uri","id":1})", {kAuth});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"result\":\"/wallet/w1 u\",\"error\":null,\"id\":1}\n");
    EXPECT_EQ(Curl(Port(), "/wallet", R"({"method":"uri"})", {kAuth}).status, 404);
    StopAll();
}

} // namespace
