#ifndef VORLENT_TEST_INIT_RPC_ANSWER_UTIL_H
#define VORLENT_TEST_INIT_RPC_ANSWER_UTIL_H

// The texts of the framework's common errors, beside the calls answered as JSON text.

#include <test/init/rpc_call.h>
#include <tinyformat.h>

#include <string>

namespace rpc_test {

inline std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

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
