#ifndef VORLENT_TEST_INIT_RPC_CALL_UTIL_H
#define VORLENT_TEST_INIT_RPC_CALL_UTIL_H

// Calls on an RPC test node written and compared as JSON text.

#include <rpc/request.h>
#include <test/init/rpc_test_node.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>

namespace rpc_test {

inline UniValue Json(const std::string& text)
{
    UniValue value;
    if (!value.read(text)) ADD_FAILURE() << "bad JSON " << text;
    return value;
}

/** The error object a failing call throws, as text. */
inline std::string Err(int code, const std::string& message) { return JSONRPCError(code, message).write(); }

/** The answer of a call as JSON: the result, or the error object. */
inline std::string Answer(const RpcTestNode& node, const std::string& method, const std::string& params)
{
    try {
        return node.Call(method, Json(params)).write();
    } catch (const UniValue& error) {
        return error.write();
    }
}

} // namespace rpc_test

#endif // VORLENT_TEST_INIT_RPC_CALL_UTIL_H
