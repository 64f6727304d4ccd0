// HandleRequest: the request modes, the count and type tests of the arguments, and the
// result test under -rpcdoccheck.

#include <clientversion.h>
#include <rpc/util.h>
#include <test/rpc/decl_test_util.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace rpc_check_tests {
using rpc_test::Json;

using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Optional::REQUIRED};
constexpr auto OMITTABLE{RPCArg::Optional::OMITTABLE};

// Builds a method named "toy" whose body ignores its request and returns a fixed value. The
// default result type accepts anything, so tests of the arguments cannot fail on the result.
RPCHelpMan Decl(std::vector<RPCArg> args, RPCResults results = RPCResult{RType::ANY_TYPE, "", ""}, UniValue returned = UniValue{})
{
    // The value is captured by copy because the body runs after this function has returned.
    return RPCHelpMan{"toy", "", std::move(args), std::move(results), RPCExamples{""},
                      [returned](const RPCHelpMan&, const JSONRPCRequest&) { return returned; }};
}

/** "" when the call runs, "help" when it answers with its help text, else the RPC error's message. */
std::string Outcome(const RPCHelpMan& decl, const UniValue& params)
{
    // The two kinds of failure are told apart by the thrown type: a type mismatch arrives as a
    // JSON error object, a wrong count as a runtime_error carrying the help text.
    try {
        rpc_test::Call(decl, params);
        return "";
    } catch (const UniValue& e) {
        EXPECT_EQ(e.find_value("code").getInt<int>(), RPC_ERR_TYPE);
        return e.find_value("message").get_str();
    } catch (const std::runtime_error& e) {
        // Another runtime_error, such as an internal check that failed, would also land here;
        // comparing with the full help text keeps it from passing as "help".
        EXPECT_EQ(e.what(), decl.ToString());
        return "help";
    }
}

TEST(RpcArgCheck, CountOfParameters)
{
    // One required and one omittable argument: one or two parameters run, none or three answer
    // with the help.
    const RPCHelpMan a_b{Decl({{"a", Type::NUM, REQUIRED, ""}, {"b", Type::NUM, OMITTABLE, ""}})};
    EXPECT_EQ(Outcome(a_b, Json("[]")), "help");
    EXPECT_EQ(Outcome(a_b, Json("[1]")), "");
    EXPECT_EQ(Outcome(a_b, Json("[1,2]")), "");
    EXPECT_EQ(Outcome(a_b, Json("[1,2,3]")), "help");

    // The last required argument sets the least count; hidden ones count like the others.
    const RPCHelpMan a_b_c{Decl({{"a", Type::NUM, OMITTABLE, ""}, {"b", Type::NUM, REQUIRED, ""},
                                 {"c", Type::NUM, OMITTABLE, "", RPCArgOptions{.hide_from_help = true}}})};
    // The required b stands second, so a single parameter is too few even though a may be omitted.
    EXPECT_EQ(Outcome(a_b_c, Json("[1]")), "help");
    // A null holds the place of the omitted a and still counts, which brings the count to two.
    EXPECT_EQ(Outcome(a_b_c, Json("[null,2]")), "");
    EXPECT_EQ(Outcome(a_b_c, Json("[null,2,3]")), "");
    EXPECT_EQ(Outcome(a_b_c, Json("[null,2,3,4]")), "help");
}

TEST(RpcArgCheck, TypesOfParameters)
{
    // One argument for each way the type test can go. Apart from the first they may all be
    // omitted, so a short parameter list is enough to reach a given position.
    const RPCHelpMan decl{Decl({
        {"s", Type::STR, REQUIRED, ""},
        {"n", Type::NUM, OMITTABLE, ""},
        {"x|y", Type::BOOL, OMITTABLE, ""},
        {"amount", Type::AMOUNT, OMITTABLE, ""},
        {"range", Type::RANGE, OMITTABLE, ""},
        {"any", Type::OBJ, OMITTABLE, "", {}, RPCArgOptions{.no_type_check = true}},
        {"hex", Type::STR_HEX, OMITTABLE, ""},
        {"arr", Type::ARR, OMITTABLE, "", {{"e", Type::NUM, OMITTABLE, ""}}},
        {"keys", Type::OBJ_USER_KEYS, OMITTABLE, "", {{"k", Type::NUM, OMITTABLE, ""}}},
    })};
    EXPECT_EQ(Outcome(decl, Json(R"(["a"])")), "");
    // An explicit null for an omittable argument is treated as not given, so its type is not
    // tested.
    EXPECT_EQ(Outcome(decl, Json(R"(["a",null,null,null,null,null,null,null,null])")), "");
    // Amounts and ranges are left to their parsers; only the top level is tested.
    EXPECT_EQ(Outcome(decl, Json(R"(["a",1,true,"0.1",[1,2],7,"ab",["x"],{"k":"v"}])")), "");
    // The amount passes as a number here and as a string above. The string in sixth place passes
    // although an object is declared, because that argument switches its type test off.
    EXPECT_EQ(Outcome(decl, Json(R"(["a",1,true,0.1,5,"s"])")), "");
    // Even objects pass for the amount and the range at this stage.
    EXPECT_EQ(Outcome(decl, Json(R"(["a",1,true,{},{},[]])")), "");

    // One parameter satisfies the count, so a null in the required place is reported as a type
    // error and not answered with the help.
    EXPECT_EQ(Outcome(decl, Json("[null]")),
              "Wrong type passed:\n{\n    \"Position 1 (s)\": \"JSON value of type null is not of expected type string\"\n}");
    // Every mismatch at once, in position order, under the argument's whole names.
    EXPECT_EQ(Outcome(decl, Json(R"([1,2,"t",null,null,null,5,{},[]])")),
              "Wrong type passed:\n{\n"
              "    \"Position 1 (s)\": \"JSON value of type number is not of expected type string\",\n"
              "    \"Position 3 (x|y)\": \"JSON value of type string is not of expected type bool\",\n"
              "    \"Position 7 (hex)\": \"JSON value of type number is not of expected type string\",\n"
              "    \"Position 8 (arr)\": \"JSON value of type object is not of expected type array\",\n"
              "    \"Position 9 (keys)\": \"JSON value of type array is not of expected type object\"\n"
              "}");
}

TEST(RpcArgCheck, ArgMapModeAnswersWhateverTheParameters)
{
    // In the ordinary mode three strings for one numeric argument would be answered with the help;
    // in this mode neither the count nor the types are looked at.
    const RPCHelpMan decl{Decl({{"a", Type::NUM, REQUIRED, ""}})};
    const UniValue map{rpc_test::Call(decl, Json(R"(["x","y","z"])"), JSONRPCRequest::ARG_MAP)};
    // Positions in the map count from 0, whereas the type errors above call the first argument
    // "Position 1".
    EXPECT_EQ(map.write(), R"([["toy",0,"a",false]])");
}

TEST(RpcArgCheck, ADeclarationServesOneRequestAtATime)
{
    // A body that runs its own declaration again finds the request still bound.
    RPCHelpMan* self_ptr{nullptr};
    // The body captures the pointer by reference: it is still null while the declaration is being
    // built and is set before the call below runs the body.
    const RPCHelpMan decl{"toy", "", {}, RPCResult{RType::ANY_TYPE, "", ""}, RPCExamples{""},
                          [&](const RPCHelpMan&, const JSONRPCRequest& request) { return self_ptr->HandleRequest(request); }};
    self_ptr = const_cast<RPCHelpMan*>(&decl);
    rpc_test::ExpectNonFatal([&] { rpc_test::Call(decl, Json("[]")); }, "m_req == nullptr", "HandleRequest");
}

/** The explanation of a result that fits no documented alternative, or "" when one fits. */
std::string ResultMismatch(RPCResults results, UniValue returned)
{
    // No arguments are declared and none are passed, so the call gets past the argument tests and
    // what can still fail is the result.
    const RPCHelpMan decl{Decl({}, std::move(results), std::move(returned))};
    try {
        rpc_test::Call(decl, Json("[]"));
        return "";
    } catch (const std::runtime_error& e) {
        const std::string msg{e.what()};
        const std::string head{"Internal bug detected: RPC call \"toy\" returned incorrect type:\n"};
        // The name and version come from the build, so the tail is put together here instead of
        // being written out in each expected text.
        const std::string tail{"\n" PACKAGE_NAME " " + FormatFullVersion() + "\nPlease report this issue here: " PACKAGE_BUGREPORT "\n"};
        // rfind with position 0 looks for the head at the very start only, which makes this a
        // "starts with" test.
        EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
        // The min keeps the unsigned subtraction from wrapping when the message is shorter than
        // the tail.
        EXPECT_EQ(msg.substr(msg.size() - std::min(msg.size(), tail.size())), tail) << msg;
        // What stays is the middle part: the explanation without the fixed head and tail, so the
        // tests below compare just that.
        return msg.substr(head.size(), msg.size() - head.size() - tail.size());
    }
}

TEST(RpcResultCheck, ShapesUnderTheDocCheck)
{
    // Must be switched on before the calls below; with it off, mismatched results are returned
    // without complaint, as the last test shows.
    rpc_test::DocCheck doc_check{true};
    // Only b may be left out; a and c must be present in each returned object.
    const RPCResult obj{RType::OBJ, "", "", {{RType::STR, "a", ""}, {RType::NUM, "b", /*optional=*/true, ""}, {RType::NUM, "c", ""}}};

    EXPECT_EQ(ResultMismatch(obj, Json(R"({"a":"x","c":1})")), "");
    EXPECT_EQ(ResultMismatch(obj, Json(R"({"a":"x","b":2,"c":1})")), "");
    // Undocumented keys come first and sorted, y before z although z was returned first. The
    // documented members follow in the order of their declaration: a has the wrong type, c is
    // missing, and the absent b is not mentioned because it is optional.
    EXPECT_EQ(ResultMismatch(obj, Json(R"({"z":1,"a":2,"y":3})")),
              "{\n"
              "    \"y\": \"key returned that was not in doc\",\n"
              "    \"z\": \"key returned that was not in doc\",\n"
              "    \"a\": \"returned type is number, but declared as string in doc\",\n"
              "    \"c\": \"key missing, despite not being optional in doc\"\n"
              "}");
    // A mismatch of the value itself is a bare JSON string, hence the inner quotes; mismatches of
    // members are gathered in an object keyed by name.
    EXPECT_EQ(ResultMismatch(obj, Json("[]")), "\"returned type is array, but declared as object in doc\"");

    // An object documented without members takes only the empty object.
    EXPECT_EQ(ResultMismatch(RPCResult{RType::OBJ, "", ""}, Json("{}")), "");
    EXPECT_EQ(ResultMismatch(RPCResult{RType::OBJ, "", ""}, Json(R"({"k":1})")), "{\n    \"k\": \"key returned that was not in doc\"\n}");

    // Array elements past the documented ones follow the last description.
    const RPCResult tuple{RType::ARR_TUPLE, "", "", {{RType::STR, "", ""}, {RType::NUM, "", ""}}};
    // The third element, 2, has no description of its own and is held to the second one, a number.
    EXPECT_EQ(ResultMismatch(tuple, Json(R"(["a",1,2])")), "");
    // Elements are named by their index from 0. Index 1 holds a number as documented and is left
    // out of the report.
    EXPECT_EQ(ResultMismatch(tuple, Json(R"([1,1,"x"])")),
              "{\n    \"0\": \"returned type is number, but declared as string in doc\",\n"
              "    \"2\": \"returned type is string, but declared as number in doc\"\n}");
    // With no elements there is nothing to hold against the description, so an empty array fits.
    EXPECT_EQ(ResultMismatch(RPCResult{RType::ARR, "", "", {{RType::BOOL, "", ""}}}, Json("[]")), "");

    const RPCResult any_keys{RType::OBJ_ANY_KEYS, "", "", {{RType::AMOUNT, "k", ""}}};
    // Here the documented key "k" does not have to appear, and each value is held to its
    // description whatever its key. The mismatches keep the order of the returned object, y before
    // x, and z passes because an amount is checked as a number.
    EXPECT_EQ(ResultMismatch(any_keys, Json(R"({"z":1,"y":"x","x":"w"})")),
              "{\n    \"y\": \"returned type is string, but declared as number in doc\",\n"
              "    \"x\": \"returned type is string, but declared as number in doc\"\n}");
    // An ellipsis among the members lets undocumented keys through.
    EXPECT_EQ(ResultMismatch(RPCResult{RType::OBJ, "", "", {{RType::ELLIPSIS, "", ""}}}, Json(R"({"q":[]})")), "");
    // With the type check skipped, even a number passes for a documented object.
    EXPECT_EQ(ResultMismatch(RPCResult{RType::OBJ, "", "", {{RType::STR, "s", ""}}, /*skip_type_check=*/true}, Json("7")), "");
    EXPECT_EQ(ResultMismatch(RPCResult{RType::JSON_NULL, "", ""}, Json("null")), "");
    // A timestamp is checked, and named in the message, as a number.
    EXPECT_EQ(ResultMismatch(RPCResult{RType::TIMESTAMP, "", ""}, Json("true")), "\"returned type is bool, but declared as number in doc\"");

    // Two alternatives that both miss: the whole array of outcomes; any type always fits.
    EXPECT_EQ(ResultMismatch({RPCResult{"c1", RType::STR, "", ""}, RPCResult{"c2", RType::NUM, "", ""}}, Json("true")),
              "[\n    \"returned type is bool, but declared as string in doc\",\n"
              "    \"returned type is bool, but declared as number in doc\"\n]");
    // One fitting alternative is enough: 1 misses the string but matches the number, so the first
    // miss is not reported.
    EXPECT_EQ(ResultMismatch({RPCResult{"c1", RType::STR, "", ""}, RPCResult{"c2", RType::NUM, "", ""}}, Json("1")), "");
    EXPECT_EQ(ResultMismatch({RPCResult{"c1", RType::STR, "", ""}, RPCResult{RType::ANY_TYPE, "", ""}}, Json("true")), "");
    // With no alternatives at all even a plain number is refused, and the explanation is plain
    // words, not JSON text as in the other cases.
    EXPECT_EQ(ResultMismatch(RPCResults{std::initializer_list<RPCResult>{}}, Json("1")), "no possible results defined");
}

TEST(RpcResultCheck, WithoutTheDocCheckAnyShapePasses)
{
    rpc_test::DocCheck doc_check{false};
    // The body returns an object where a string is documented; with the check off it must reach
    // the caller unchanged.
    const RPCHelpMan decl{Decl({}, RPCResult{RType::STR, "", ""}, Json(R"({"a":[1]})"))};
    EXPECT_EQ(rpc_test::Call(decl, Json("[]")).write(), R"({"a":[1]})");
}
} // namespace rpc_check_tests
