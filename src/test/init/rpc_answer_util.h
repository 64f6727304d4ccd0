#ifndef VORLENT_TEST_INIT_RPC_ANSWER_UTIL_H
#define VORLENT_TEST_INIT_RPC_ANSWER_UTIL_H

// The answers of RPC calls as a client reads them: the result or the error object, as JSON
// text, and the texts of the framework's common errors.

#include <rpc/request.h>
#include <test/init/rpc_test_node.h>
#include <tinyformat.h>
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

inline std::string Err(int code, const std::string& message) { return JSONRPCError(code, message).write(); }
inline std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

/** The answer of a call as JSON: the result, or the error object. */
inline std::string Answer(const RpcTestNode& node, const std::string& method, const std::string& params)
{
    try {
        return node.Call(method, Json(params)).write();
    } catch (const UniValue& error) {
        return error.write();
    }
}

inline std::string LengthError(const std::string& name, const std::string& given)
{
    return Err(-8, strprintf("%s must be of length %d (not %d, for '%s')", name, 64, given.size(), given));
}
inline std::string HexError(const std::string& name, const std::string& given)
{
    return Err(-8, strprintf("%s must be hexadecimal string (not '%s')", name, given));
}
/** The framework's refusal of an argument of the wrong JSON type. */
inline std::string WrongType(int position, const std::string& name, const std::string& got, const std::string& want)
{
    return Err(-3, strprintf("Wrong type passed:\n{\n    \"Position %d (%s)\": \"JSON value of type %s is not of expected type %s\"\n}",
                             position, name, got, want));
}

} // namespace rpc_test

#endif // VORLENT_TEST_INIT_RPC_ANSWER_UTIL_H
