/*
 * Pins the exact JSON text of RPC replies and errors, and the state a request is left in after
 * parsing, whether parsing succeeds or throws. The tables hold JSON as text, one helper turns it
 * into values, and results are compared as written text, so the order of members counts as well.
 * For requests, a second helper folds the parsed fields and the thrown error into one line, which
 * shows how far parsing got before it failed.
 */
#include <rpc/protocol.h>
#include <rpc/request.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// A text that is not JSON fails the expectation but does not stop the test, and the text itself is
// printed to show which row is at fault.
UniValue Json(const std::string& text)
{
    UniValue v;
    EXPECT_TRUE(v.read(text)) << text;
    return v;
}

TEST(JSONRPCReplyTest, ShapesOfBothVersions)
{
    struct Case {
        const char* result;
        const char* error;
        // No value means the reply has no id member at all, while the text "null" gives a member
        // "id":null.
        std::optional<std::string> id;
        JSONRPCVersion version;
        const char* expected;
    };
    // Version 1 replies carry both result and error, one of them null. Version 2 replies carry one
    // of the two: in the fourth row the result 5 is dropped because an error is set.
    const Case cases[] = {
        {"5", "null", "1", JSONRPCVersion::VERSION_1, R"({"result":5,"error":null,"id":1})"},
        {"null", R"({"code":-1,"message":"m"})", "1", JSONRPCVersion::VERSION_1,
         R"({"result":null,"error":{"code":-1,"message":"m"},"id":1})"},
        {"5", "null", "\"a\"", JSONRPCVersion::VERSION_2, R"({"jsonrpc":"2.0","result":5,"id":"a"})"},
        {"5", R"({"code":-1,"message":"m"})", "null", JSONRPCVersion::VERSION_2,
         R"({"jsonrpc":"2.0","error":{"code":-1,"message":"m"},"id":null})"},
        // A null result with a null error is a success.
        {"null", "null", std::nullopt, JSONRPCVersion::VERSION_1, R"({"result":null,"error":null})"},
        {"null", "null", std::nullopt, JSONRPCVersion::VERSION_2, R"({"jsonrpc":"2.0","result":null})"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that a row without an id does not inherit the id of the row
        // before it.
        std::optional<UniValue> id;
        if (c.id) id = Json(*c.id);
        EXPECT_EQ(JSONRPCReplyObj(Json(c.result), Json(c.error), id, c.version).write(), c.expected);
    }
    EXPECT_EQ(JSONRPCError(RPC_ERR_IN_WARMUP, "RPC server started").write(),
              R"({"code":-28,"message":"RPC server started"})");
}

} // namespace

namespace {

/** What parse left in the request, or the error it threw, as one text. */
std::string ParseOutcome(const std::string& text)
{
    // Declared outside the try block so that the fields set before a throw can still be read
    // afterwards.
    JSONRPCRequest req;
    std::string thrown;
    try {
        req.parse(Json(text));
    } catch (const UniValue& e) {
        thrown = " threw " + e.write();
    }
    // A fresh request holds a null id, so "[1]", refused before the id is read, reports "null",
    // while an object without an id member reports "absent".
    const std::string id = req.id ? req.id->write() : "absent";
    const std::string version = req.json_version == JSONRPCVersion::VERSION_2 ? "2" : "1";
    return "id=" + id + " v=" + version + " method=" + req.method + " params=" + req.params.write() + thrown;
}

TEST(JSONRPCRequestTest, ParseReadsIdVersionMethodParamsInOrder)
{
    // The rows follow the order of reading: id, version, method, params. With "jsonrpc":2 the id 1
    // is already stored but the method is still empty; with "params":"x" the method m is stored
    // and params stay null. Missing or null params become an empty array on success.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"method":"m"})", "id=absent v=1 method=m params=[]"},
        {R"({"method":"m","id":null,"jsonrpc":"2.0"})", "id=null v=2 method=m params=[]"},
        {R"({"method":"m","id":7,"jsonrpc":"1.0","params":{"a":1}})", "id=7 v=1 method=m params={\"a\":1}"},
        {R"({"method":"m","jsonrpc":null,"params":null,"extra":1})", "id=absent v=1 method=m params=[]"},
        {R"([1])", "id=null v=1 method= params=null threw {\"code\":-32600,\"message\":\"Invalid Request object\"}"},
        {R"({"id":1,"jsonrpc":2})",
         "id=1 v=1 method= params=null threw {\"code\":-32600,\"message\":\"jsonrpc field must be a string\"}"},
        {R"({"id":1,"jsonrpc":"2"})",
         "id=1 v=1 method= params=null threw {\"code\":-32600,\"message\":\"JSON-RPC version not supported\"}"},
        {R"({"id":1,"jsonrpc":"2.00"})",
         "id=1 v=1 method= params=null threw {\"code\":-32600,\"message\":\"JSON-RPC version not supported\"}"},
        // The version is read before the method fails: a notification that failed.
        {R"({"jsonrpc":"2.0"})", "id=absent v=2 method= params=null threw {\"code\":-32600,\"message\":\"Missing method\"}"},
        {R"({"method":null})", "id=absent v=1 method= params=null threw {\"code\":-32600,\"message\":\"Missing method\"}"},
        {R"({"method":5})",
         "id=absent v=1 method= params=null threw {\"code\":-32600,\"message\":\"Method must be a string\"}"},
        {R"({"method":"m","params":"x"})",
         "id=absent v=1 method=m params=null threw {\"code\":-32600,\"message\":\"Params must be an array or object\"}"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(ParseOutcome(text), expected) << text;
}

TEST(JSONRPCRequestTest, NotificationIsVersion2WithoutId)
{
    // One request is parsed three times, so each parse must overwrite what the last one left. The
    // third text has neither id nor version: had version 2 survived from the second, the absent id
    // would make it a notification.
    JSONRPCRequest req;
    req.parse(Json(R"({"jsonrpc":"2.0","method":"m"})"));
    EXPECT_TRUE(req.IsNotification());
    req.parse(Json(R"({"jsonrpc":"2.0","method":"m","id":null})"));
    EXPECT_FALSE(req.IsNotification());
    req.parse(Json(R"({"method":"m"})"));
    EXPECT_FALSE(req.IsNotification());
}

} // namespace
