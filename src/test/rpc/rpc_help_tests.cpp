// Help texts of toy declarations against texts assembled by hand from the layout rules:
// every argument and result type, each fallback, hidden and named arguments, nesting,
// type texts, one-line descriptions, conditions and multi-line descriptions.

#include <rpc/util.h>
#include <test/rpc/decl_test_util.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace rpc_help_tests {
using Type = RPCArg::Type;
using RType = RPCResult::Type;

// Command body shared by the declarations in these tests. Its null result is never looked at: the
// tests either print a declaration or make a call that is answered with the help text instead of a
// result.
UniValue NoBody(const RPCHelpMan&, const JSONRPCRequest&) { return NullUniValue; }

// Flat arguments, one per kind of fallback. A Default prints as its JSON value, so the string
// appears as default="none" with quotes, while a DefaultText prints as it stands. The alias in
// "count|n" is dropped and the first name alone is shown. An ANY_TYPE result prints no Result
// section, which is why the expected text goes from the arguments straight to the examples.
RPCHelpMan ToyArgs()
{
    return RPCHelpMan{"toyargs", "Toy.",
        {
            {"blockhash", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The block hash"},
            {"count|n", Type::NUM, RPCArg::Default{6}, "How many"},
            {"verbose", Type::BOOL, RPCArg::DefaultText{"false"}, "Say more"},
            {"label", Type::STR, RPCArg::Default{"none"}, "A label"},
            {"amount", Type::AMOUNT, RPCArg::Optional::OMITTABLE, "An amount"},
            {"mode", Type::STR, RPCArg::Optional::REQUIRED, "The mode"},
            {"range", Type::RANGE, RPCArg::Optional::OMITTABLE, ""},
        },
        RPCResult{RType::ANY_TYPE, "", "Anything"},
        RPCExamples{HelpExampleCli("toyargs", "\"00ff\" 6")}, NoBody};
}

// Nested arguments down to a third level. An omittable array element prints its type alone, as in
// "(json object) A tag" or "(boolean)", because leaving out an element needs no remark; a required
// element still says so, and the omittable member of the user-keyed object keeps "optional".
// Arrays and user-keyed objects end with "..." for repetition, which a plain object does not.
RPCHelpMan ToyNest()
{
    return RPCHelpMan{"toynest", "Nest.",
        {
            {"outputs", Type::ARR, RPCArg::Optional::REQUIRED, "The outputs",
                {
                    {"output", Type::OBJ, RPCArg::Optional::REQUIRED, "",
                        {
                            {"address", Type::STR, RPCArg::Optional::REQUIRED, "The address"},
                            {"amount", Type::AMOUNT, RPCArg::Optional::REQUIRED, "The amount"},
                            {"span", Type::RANGE, RPCArg::Optional::OMITTABLE, "Span"},
                            {"tags", Type::ARR, RPCArg::Optional::OMITTABLE, "Tags",
                                {
                                    {"tag", Type::OBJ, RPCArg::Optional::OMITTABLE, "A tag",
                                        {
                                            {"name", Type::STR_HEX, RPCArg::Optional::REQUIRED, "Third level"},
                                        }},
                                }},
                        }},
                }},
            {"values", Type::OBJ_USER_KEYS, RPCArg::Optional::OMITTABLE, "Per-key values",
                {
                    {"key", Type::NUM, RPCArg::Optional::OMITTABLE, "A value"},
                }},
            {"flags", Type::ARR, RPCArg::Default{UniValue{UniValue::VType::Array}}, "",
                {
                    {"flag", Type::BOOL, RPCArg::Optional::OMITTABLE, ""},
                }},
        },
        RPCResult{RType::ANY_TYPE, "", ""},
        RPCExamples{""}, NoBody};
}

// Options that can be passed by name. The members of an OBJ_NAMED_PARAMS argument move to a
// section of their own, and the options line gets a fixed sentence before its description. "label"
// is both the first positional argument and a member, which also_positional permits, and it is
// listed in both places. The hidden "secret" ends the listing: "after" is not hidden itself, yet
// it is not shown because it follows a hidden argument.
RPCHelpMan ToyNamed()
{
    return RPCHelpMan{"toynamed", "Named.",
        {
            {"label", Type::STR, RPCArg::Optional::REQUIRED, "The label"},
            {"options", Type::OBJ_NAMED_PARAMS, RPCArg::Optional::OMITTABLE, "Extra options",
                {
                    {"replaceable", Type::BOOL, RPCArg::Default{true}, "Opt in"},
                    {"conf_target", Type::NUM, RPCArg::Optional::OMITTABLE, "Target\n   in blocks"},
                    {"label", Type::STR, RPCArg::Optional::OMITTABLE, "Same as the first", RPCArgOptions{.also_positional = true}},
                }},
            {"secret", Type::STR, RPCArg::Optional::OMITTABLE, "Never shown", RPCArgOptions{.hide_from_help = true}},
            {"after", Type::NUM, RPCArg::Optional::OMITTABLE, "Not shown either"},
        },
        RPCResult{RType::OBJ, "", "", {}},
        RPCExamples{HelpExampleCliNamed("toynamed", {{"label", "x"}, {"conf_target", 3}}) +
                    HelpExampleRpcNamed("toynamed", {{"label", "x"}, {"conf_target", 3}})},
        NoBody};
}

// Results of each kind, with and without a condition. The condition goes into the section heading,
// and the ANY_TYPE entry gets no section even beside other results. An ARR gets a closing "..."
// unless its last entry is already an ELLIPSIS, so the last result here shows the dots once. An
// ARR_TUPLE has fixed entries and no dots. Unlike argument members, the last entry of a tuple or
// object has no comma after it. The name of a JSON_NULL member is not printed.
RPCHelpMan ToyResults()
{
    return RPCHelpMan{"toyresults", "Results.", {},
        {
            RPCResult{"verbose is false", RType::STR_HEX, "", "The hex\n\nof it"},
            RPCResult{"verbose is true", RType::OBJ, "", "",
                {
                    {RType::STR, "name", "The name"},
                    {RType::NUM, "size", /*optional=*/true, "The size"},
                    {RType::AMOUNT, "fee", "The fee"},
                    {RType::TIMESTAMP, "time", "The time in " + UNIX_EPOCH_TIME},
                    {RType::BOOL, "ok", "Whether\n    it is fine\n"},
                    {RType::JSON_NULL, "nothing", ""},
                    {RType::ARR, "list", "The list", {{RType::STR, "", "An item"}}},
                    {RType::ARR_TUPLE, "pair", "A pair", {{RType::NUM, "", "First"}, {RType::STR, "", "Second"}}},
                    {RType::OBJ_ANY_KEYS, "map", "By key",
                        {
                            {RType::OBJ, "txid", "",
                                {
                                    {RType::STR_HEX, "wtxid", "Id"},
                                    {RType::ELLIPSIS, "", "more fields"},
                                }},
                        }},
                    {RType::OBJ, "empty", "Nothing inside", {}},
                }},
            RPCResult{RType::ANY_TYPE, "", "Whatever"},
            RPCResult{RType::ARR, "", "", {{RType::ELLIPSIS, "", "entries as above"}}},
        },
        RPCExamples{""}, NoBody};
}

// Overridden texts. Of the two type texts, the first replaces the value on the left and the second
// the type word in the parentheses. The one-line description changes the synopsis only: the list
// still says "conf" and still spells out the members of "details". It is also what makes the
// nested "inner" object possible, since the synopsis then never has to write that object in one
// line. The parameter lets a test pass other options for "when".
RPCHelpMan ToyTexts(RPCArgOptions when_opts = {.type_texts = {"\"time\"", "numeric or \"now\""}})
{
    return RPCHelpMan{"toytexts", "Texts.",
        {
            {"conf", Type::NUM, RPCArg::Optional::OMITTABLE, "Target", RPCArgOptions{.oneline_description = "conf_target"}},
            {"details", Type::OBJ, RPCArg::Optional::REQUIRED, "Details",
                {
                    {"when", Type::NUM, RPCArg::Optional::OMITTABLE, "Time", when_opts},
                    {"inner", Type::OBJ, RPCArg::Optional::OMITTABLE, "Inner",
                        {
                            {"x", Type::BOOL, RPCArg::Optional::REQUIRED, ""},
                        }},
                },
                RPCArgOptions{.oneline_description = "{...}"}},
        },
        RPCResult{RType::NUM, "", "Count"},
        RPCExamples{HelpExampleCli("toytexts", "6 {}") + HelpExampleRpc("toytexts", "6, {}")}, NoBody};
}

// Written by hand from the layout rules, never printed by the code first.
const std::string kToyArgsHelp{
    "toyargs \"blockhash\" ( count verbose \"label\" amount ) \"mode\" ( range )\n"
    "\n"
    "Toy.\n"
    "\n"
    "Arguments:\n"
    "1. blockhash    (string, required) The block hash\n"
    "2. count        (numeric, optional, default=6) How many\n"
    "3. verbose      (boolean, optional, default=false) Say more\n"
    "4. label        (string, optional, default=\"none\") A label\n"
    "5. amount       (numeric or string, optional) An amount\n"
    "6. mode         (string, required) The mode\n"
    "7. range        (numeric or array, optional)\n"
    "\n"
    "Examples:\n"
    "> vorlent-cli toyargs \"00ff\" 6\n"};

// The widest left column is the "span" line: 9 spaces of indent and 19 characters make 28, and 4
// more spaces put the right column at offset 32 for the whole section. Changing a name, type or
// nesting depth in ToyNest can therefore move every line of the list.
const std::string kToyNestHelp{
    "toynest [{\"address\":\"str\",\"amount\":amount,\"span\":n or [n,n],\"tags\":[{\"name\":\"hex\"},...]},...] ( {\"key\":n,...} [flag,...] )\n"
    "\n"
    "Nest.\n"
    "\n"
    "Arguments:\n"
    "1. outputs                      (json array, required) The outputs\n"
    "     [\n"
    "       {                        (json object, required)\n"
    "         \"address\": \"str\",      (string, required) The address\n"
    "         \"amount\": amount,      (numeric or string, required) The amount\n"
    "         \"span\": n or [n,n],    (numeric or array, optional) Span\n"
    "         \"tags\": [              (json array, optional) Tags\n"
    "           {                    (json object) A tag\n"
    "             \"name\": \"hex\",     (string, required) Third level\n"
    "           },\n"
    "           ...\n"
    "         ],\n"
    "       },\n"
    "       ...\n"
    "     ]\n"
    "2. values                       (json object, optional) Per-key values\n"
    "     {\n"
    "       \"key\": n,                (numeric, optional) A value\n"
    "       ...\n"
    "     }\n"
    "3. flags                        (json array, optional, default=[])\n"
    "     [\n"
    "       flag,                    (boolean)\n"
    "       ...\n"
    "     ]\n"};

// The two argument sections are aligned separately: "2. options" is 10 characters wide, so its
// right column starts at 14, while "replaceable" has 11 and gives 15, which is also the indent of
// the continued "in blocks" line. The shell example leaves the string bare, and the JSON one
// quotes it but not the number.
const std::string kToyNamedHelp{
    "toynamed \"label\" ( {\"replaceable\":bool,\"conf_target\":n,\"label\":\"str\",...} )\n"
    "\n"
    "Named.\n"
    "\n"
    "Arguments:\n"
    "1. label      (string, required) The label\n"
    "2. options    (json object, optional) Options object that can be used to pass named arguments, listed below. Extra options\n"
    "\n"
    "Named Arguments:\n"
    "replaceable    (boolean, optional, default=true) Opt in\n"
    "conf_target    (numeric, optional) Target\n"
    "               in blocks\n"
    "label          (string, optional) Same as the first\n"
    "\n"
    "Result:\n"
    "{}    (empty JSON object)\n"
    "\n"
    "Examples:\n"
    "> vorlent-cli -named toynamed label=x conf_target=3\n"
    "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"kivtest\", \"method\": \"toynamed\", \"params\": {\"label\":\"x\",\"conf_target\":3}}' -H 'content-type: application/json' http://127.0.0.1:8342/\n"};

// Each result is aligned on its own. The first is 5 characters wide, so its right column starts at
// 9; in the second the "wtxid" line with 22 sets it at 26. The line of bare spaces after "it is
// fine" comes from the newline at the end of that description, so those trailing spaces are part
// of the expected text.
const std::string kToyResultsHelp{
    "toyresults\n"
    "\n"
    "Results.\n"
    "\n"
    "Result (verbose is false):\n"
    "\"hex\"    (string) The hex\n"
    "         \n"
    "of it\n"
    "\n"
    "Result (verbose is true):\n"
    "{                         (json object)\n"
    "  \"name\" : \"str\",         (string) The name\n"
    "  \"size\" : n,             (numeric, optional) The size\n"
    "  \"fee\" : n,              (numeric) The fee\n"
    "  \"time\" : xxx,           (numeric) The time in UNIX epoch time\n"
    "  \"ok\" : true|false,      (boolean) Whether\n"
    "                          it is fine\n"
    "                          \n"
    "  null,                   (json null)\n"
    "  \"list\" : [              (json array) The list\n"
    "    \"str\",                (string) An item\n"
    "    ...\n"
    "  ],\n"
    "  \"pair\" : [              (json array) A pair\n"
    "    n,                    (numeric) First\n"
    "    \"str\"                 (string) Second\n"
    "  ],\n"
    "  \"map\" : {               (json object) By key\n"
    "    \"txid\" : {            (json object)\n"
    "      \"wtxid\" : \"hex\",    (string) Id\n"
    "      ...                 more fields\n"
    "    },\n"
    "    ...\n"
    "  },\n"
    "  \"empty\" : {}            (empty JSON object) Nothing inside\n"
    "}\n"
    "\n"
    "Result:\n"
    "[         (json array)\n"
    "  ...     entries as above\n"
    "]\n"};

// The synopsis shows "conf_target" and "{...}", the list "conf" and the full object. The comma
// after the closing brace of "inner" stays although it is the last member. The "when" line with 22
// characters puts the right column at 26.
const std::string kToyTextsHelp{
    "toytexts ( conf_target ) {...}\n"
    "\n"
    "Texts.\n"
    "\n"
    "Arguments:\n"
    "1. conf                   (numeric, optional) Target\n"
    "2. details                (json object, required) Details\n"
    "     {\n"
    "       \"when\": \"time\",    (numeric or \"now\", optional) Time\n"
    "       \"inner\": {         (json object, optional) Inner\n"
    "         \"x\": bool,       (boolean, required)\n"
    "       },\n"
    "     }\n"
    "\n"
    "Result:\n"
    "n    (numeric) Count\n"
    "\n"
    "Examples:\n"
    "> vorlent-cli toytexts 6 {}\n"
    "> curl --user myusername --data-binary '{\"jsonrpc\": \"2.0\", \"id\": \"kivtest\", \"method\": \"toytexts\", \"params\": [6, {}]}' -H 'content-type: application/json' http://127.0.0.1:8342/\n"};

// Whole texts are compared, so a changed space, blank line or final newline fails here. After an
// intended layout change the constants above have to be worked out again by hand to keep their
// value as a check.
TEST(RpcHelpText, ToyDeclarationsMatchTheirHandWrittenTexts)
{
    EXPECT_EQ(ToyArgs().ToString(), kToyArgsHelp);
    EXPECT_EQ(ToyNest().ToString(), kToyNestHelp);
    EXPECT_EQ(ToyNamed().ToString(), kToyNamedHelp);
    EXPECT_EQ(ToyResults().ToString(), kToyResultsHelp);
    EXPECT_EQ(ToyTexts().ToString(), kToyTextsHelp);
}

// A help text travels as the message of a std::runtime_error, both when help is asked for and when
// the number of arguments does not fit.
TEST(RpcHelpText, HelpModeAndAWrongCountAnswerWithTheHelpText)
{
    // The first case has a fitting count, so only the mode can bring up the help. The second lacks
    // the required label. The third passes five values to four declared arguments; the hidden ones
    // count too, so four values would not be too many.
    const std::pair<JSONRPCRequest::Mode, UniValue> cases[]{
        {JSONRPCRequest::HELP_TEXT, rpc_test::Params({"x"})},
        {JSONRPCRequest::EXECUTE, rpc_test::Params({})},
        {JSONRPCRequest::EXECUTE, rpc_test::Params({"a", UniValue{}, "c", 1, 2})},
    };
    for (const auto& [mode, params] : cases) {
        try {
            rpc_test::Call(ToyNamed(), params, mode);
            // Reached only if the call returns. It records the failure without leaving the loop,
            // so the remaining cases still run, and the printed parameters tell which case it was.
            ADD_FAILURE() << "no help text thrown for " << params.write();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), kToyNamedHelp);
        }
    }
}

TEST(RpcHelpText, CommandWithoutArgumentsOrExamples)
{
    // Whitespace of several kinds surrounds the description. It is stripped at both ends, while
    // the blank line between the two sentences stays.
    const RPCHelpMan bare{"getthing", " \t\n Returns the thing.\n\nMore text. \n\v\f\r", {},
                          RPCResult{RType::STR, "", "the thing"}, RPCExamples{""}, NoBody};
    // With no arguments the synopsis is the bare name, without a trailing space, and no empty
    // Arguments or Examples heading is left behind.
    EXPECT_EQ(bare.ToString(), "getthing\n\nReturns the thing.\n\nMore text.\n\nResult:\n\"str\"    (string) the thing\n");
}

TEST(RpcHelpText, SynopsisBracketsOptionalRuns)
{
    // Prints a throwaway declaration and keeps the text before the first newline, which is the
    // synopsis. The arguments are taken by value so that they can be moved into it.
    const auto synopsis = [](std::vector<RPCArg> args) {
        const std::string text{RPCHelpMan{"c", "", std::move(args), RPCResult{RType::ANY_TYPE, "", ""}, RPCExamples{""}, NoBody}.ToString()};
        return text.substr(0, text.find('\n'));
    };
    const auto opt = [](const char* name) { return RPCArg{name, Type::NUM, RPCArg::Optional::OMITTABLE, ""}; };
    const auto req = [](const char* name) { return RPCArg{name, Type::NUM, RPCArg::Optional::REQUIRED, ""}; };
    EXPECT_EQ(synopsis({opt("a"), opt("b")}), "c ( a b )");
    // A bracket opens at the first optional argument of a run and closes before the next required
    // one or at the end. An optional argument may stand before a required one, so a synopsis can
    // hold several bracket pairs.
    EXPECT_EQ(synopsis({opt("a"), req("b"), opt("c")}), "c ( a ) b ( c )");
    EXPECT_EQ(synopsis({req("a"), req("b")}), "c a b");
}

// These mistakes surface when the text is built, not when the declaration is made: the objects
// below are constructed outside the checked lambdas, and only ToString fails.
TEST(RpcHelpText, MalformedDeclarationsFailToPrint)
{
    // A single type text has no type word for the description.
    EXPECT_THROW(ToyTexts({.type_texts = {"\"time\""}}).ToString(), std::out_of_range);

    // An object member of an object has no one-line form of its own.
    const RPCHelpMan object_in_object{"c", "",
        {{"o", Type::OBJ, RPCArg::Optional::REQUIRED, "", {{"p", Type::OBJ, RPCArg::Optional::REQUIRED, "", {{"x", Type::NUM, RPCArg::Optional::REQUIRED, ""}}}}}},
        RPCResult{RType::ANY_TYPE, "", ""}, RPCExamples{""}, NoBody};
    // ToyTexts nests an object in an object without trouble because its outer object has a
    // one-line description. This one has none, so the synopsis must write out the members and
    // fails at the inner object.
    rpc_test::ExpectNonFatal([&] { object_in_object.ToString(); }, "Unreachable code reached (non-fatal)", "ToStringObj");

    // As a whole result ANY_TYPE simply prints nothing, but as a member it would need a line of
    // its own, and it has no form for one.
    const RPCHelpMan nested_any{"c", "", {}, RPCResult{RType::OBJ, "", "", {{RType::ANY_TYPE, "x", ""}}}, RPCExamples{""}, NoBody};
    rpc_test::ExpectNonFatal([&] { nested_any.ToString(); }, "Unreachable code reached (non-fatal)", "ToSections");

    // A key of a member line admits no aliases.
    const RPCHelpMan aliased_member{"c", "",
        {{"o", Type::OBJ, RPCArg::Optional::REQUIRED, "", {{"x|y", Type::NUM, RPCArg::Optional::REQUIRED, "", RPCArgOptions{.type_texts = {"n", "numeric"}}}}, RPCArgOptions{.oneline_description = "o"}}},
        RPCResult{RType::ANY_TYPE, "", ""}, RPCExamples{""}, NoBody};
    // The one-line description "o" keeps the synopsis away from the member, so the failure comes
    // from the argument list. For a top-level argument aliases are fine, as "count|n" in ToyArgs
    // shows.
    rpc_test::ExpectNonFatal([&] { aliased_member.ToString(); }, "std::string::npos == m_names.find('|')", "GetName");
}

TEST(RpcHelpText, QuotedOneLineDescriptionOfANonStringIsRefusedUnderTheDocCheck)
{
    // Only the argument type varies between the calls, so a different outcome under the same
    // switch setting is due to the type alone.
    const auto decl = [](Type type) {
        return RPCHelpMan{"c", "", {{"n", type, RPCArg::Optional::REQUIRED, "", RPCArgOptions{.oneline_description = "\"quoted\""}}},
                          RPCResult{RType::ANY_TYPE, "", ""}, RPCExamples{""}, NoBody};
    };
    rpc_test::DocCheck doc_check{false};
    // Eleven characters are the whole first line: the name, a space, the 8 characters of the
    // quoted text and the newline.
    EXPECT_EQ(decl(Type::NUM).ToString().substr(0, 11), "c \"quoted\"\n");
    doc_check.Set(true);
    EXPECT_EQ(decl(Type::STR).ToString().substr(0, 11), "c \"quoted\"\n");
    EXPECT_EQ(decl(Type::STR_HEX).ToString().substr(0, 11), "c \"quoted\"\n");
    // EXPECT_THROW would not do here, since the message is inspected and the exact kind of
    // exception matters. The narrower type is caught first because a handler for
    // std::runtime_error also takes the classes derived from it.
    try {
        decl(Type::NUM).ToString();
        ADD_FAILURE() << "not refused";
    } catch (const NonFatalCheckError&) {
        ADD_FAILURE() << "wrong exception type";
    } catch (const std::runtime_error& e) {
        const std::string msg{e.what()};
        // Searching backwards from position 0 can match only at the very start, so this tests a
        // prefix. What follows the prefix is left open, apart from the function name looked for
        // next.
        EXPECT_EQ(msg.rfind("Internal bug detected: non-string RPC arg \"n\" quotes oneline_description:\n\"quoted\"\n", 0), 0u) << msg;
        EXPECT_NE(msg.find(" (ToString)\n"), std::string::npos) << msg;
    }
}

TEST(RpcHelpText, AlignmentAndContinuationLines)
{
    // The widest left column here is 15 characters, so right columns start at 19.
    const RPCHelpMan decl{"c", "",
        {{"abcdefghijkl", Type::NUM, RPCArg::Optional::REQUIRED, "one\n    two\n\nthree"}, {"b", Type::NUM, RPCArg::Optional::REQUIRED, ""}},
        RPCResult{RType::ANY_TYPE, "", ""}, RPCExamples{""}, NoBody};
    // Leading spaces of a continued line are replaced by the padding, so "    two" starts at 19
    // and not at 23. An empty line becomes 19 spaces, and the text after it starts at column 0.
    // The run of four newlines at the top is the empty command description between its two blank
    // lines. An argument without a description ends right after the parenthesis.
    EXPECT_EQ(decl.ToString(),
              "c abcdefghijkl b\n\n\n\nArguments:\n"
              "1. abcdefghijkl    (numeric, required) one\n"
              "                   two\n"
              "                   \n"
              "three\n"
              "2. b               (numeric, required)\n");
}
} // namespace rpc_help_tests
