#ifndef VORLENT_TEST_INIT_RPC_CALL_H
#define VORLENT_TEST_INIT_RPC_CALL_H

// Calls on an RpcTestNode written and answered as JSON text, as a client sees them.

#include <test/init/rpc_test_node.h>

#include <rpc/request.h>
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

/** The error object of code and message, as JSON text. */
inline std::string Err(int code, const std::string& message) { return JSONRPCError(code, message).write(); }

/** The result of a call as JSON text, or its error object. */
inline std::string AnswerOf(const RpcTestNode& node, const std::string& method, const UniValue& params)
{
    try {
        return node.Call(method, params).write();
    } catch (const UniValue& error) {
        return error.write();
    }
}

inline std::string Answer(const RpcTestNode& node, const std::string& method, const std::string& params)
{
    return AnswerOf(node, method, Json(params));
}

} // namespace rpc_test

#endif // VORLENT_TEST_INIT_RPC_CALL_H
