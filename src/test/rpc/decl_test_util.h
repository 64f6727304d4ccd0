#ifndef VORLENT_TEST_RPC_DECL_TEST_UTIL_H
#define VORLENT_TEST_RPC_DECL_TEST_UTIL_H

// Running toy declarations and checking their exact errors, without a server.

#include <common/args.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <util/check.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace rpc_test {
/** The value of a JSON text the test writes; a malformed one fails the test. */
inline UniValue Json(const std::string& text)
{
    UniValue v;
    EXPECT_TRUE(v.read(text)) << text;
    return v;
}

/** A positional params array of the given values. */
inline UniValue Params(std::initializer_list<UniValue> values)
{
    UniValue params(UniValue::VType::Array);
    for (const UniValue& v : values) params.push_back(v);
    return params;
}

/** Runs a declaration on a request with these positional params. */
inline UniValue Call(const RPCHelpMan& decl, UniValue params, JSONRPCRequest::Mode mode = JSONRPCRequest::EXECUTE)
{
    JSONRPCRequest request;
    request.method = decl.m_name;
    request.params = std::move(params);
    request.mode = mode;
    return decl.HandleRequest(request);
}

/** Expects fn to throw an RPC error object with exactly this code and message. */
template <typename Fn>
void ExpectRpcError(Fn&& fn, int code, const std::string& message)
{
    try {
        fn();
        ADD_FAILURE() << "no error, expected " << code << " " << message;
    } catch (const UniValue& e) {
        EXPECT_EQ(e.find_value("code").getInt<int>(), code) << e.write();
        EXPECT_EQ(e.find_value("message").get_str(), message);
    }
}

/** Expects fn to throw NonFatalCheckError for this condition text inside this function. */
template <typename Fn>
void ExpectNonFatal(Fn&& fn, const std::string& condition, const std::string& function)
{
    try {
        fn();
        ADD_FAILURE() << "no check failed, expected " << condition;
    } catch (const NonFatalCheckError& e) {
        const std::string msg{e.what()};
        EXPECT_EQ(msg.rfind("Internal bug detected: " + condition + "\n", 0), 0u) << msg;
        EXPECT_NE(msg.find(" (" + function + ")\n"), std::string::npos) << msg;
    }
}

/** Turns the result check on or off for the scope and off again at its end. */
class DocCheck
{
public:
    explicit DocCheck(bool on) { Set(on); }
    ~DocCheck() { Set(false); }
    DocCheck(const DocCheck&) = delete;
    DocCheck& operator=(const DocCheck&) = delete;
    void Set(bool on)
    {
        RPCOptions options{GetRPCOptions()};
        options.doc_check = on;
        SetRPCOptions(std::move(options));
    }
};
} // namespace rpc_test

#endif // VORLENT_TEST_RPC_DECL_TEST_UTIL_H
