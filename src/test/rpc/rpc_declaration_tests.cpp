// Command declarations: the consistency rules checked when one is built, argument names and
// maps for the command table, and the accessors through which a body reads its arguments.

#include <rpc/util.h>
#include <test/rpc/decl_test_util.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace rpc_declaration_tests {
using Type = RPCArg::Type;
using RType = RPCResult::Type;
constexpr auto REQUIRED{RPCArg::Optional::REQUIRED};
constexpr auto OMITTABLE{RPCArg::Optional::OMITTABLE};

RPCHelpMan Decl(std::vector<RPCArg> args, RPCHelpMan::RPCMethodImpl body = [](const RPCHelpMan&, const JSONRPCRequest&) { return UniValue{}; })
{
    return RPCHelpMan{"toy", "", std::move(args), RPCResult{RType::ANY_TYPE, "", ""}, RPCExamples{""}, std::move(body)};
}

RPCArg Num(std::string names, RPCArgOptions opts = {}) { return RPCArg{std::move(names), Type::NUM, OMITTABLE, "", std::move(opts)}; }
RPCArg Options(std::string names, std::vector<RPCArg> members) { return RPCArg{std::move(names), Type::OBJ_NAMED_PARAMS, OMITTABLE, "", std::move(members)}; }
const RPCArgOptions ALSO_POSITIONAL{.also_positional = true};

struct DeclarationCase {
    const char* what;
    std::function<std::vector<RPCArg>()> args;
    const char* condition; //!< nullptr: the declaration is valid
};

TEST(RpcDeclaration, NameAndDefaultRules)
{
    const DeclarationCase cases[]{
        {"two positionals share a name", [] { return std::vector<RPCArg>{Num("a"), Num("a")}; }, "!(param_type & POSITIONAL)"},
        {"a primary name is another's alias", [] { return std::vector<RPCArg>{Num("a|b"), Num("b")}; }, "!(param_type & POSITIONAL)"},
        {"one argument names itself twice", [] { return std::vector<RPCArg>{Num("a|a")}; }, "!(param_type & POSITIONAL)"},
        {"a member named like an earlier positional", [] { return std::vector<RPCArg>{Num("a"), Options("o", {Num("a")})}; },
         "!(param_type & POSITIONAL) || inner.m_opts.also_positional"},
        {"the same, also positional", [] { return std::vector<RPCArg>{Num("a"), Options("o", {Num("a", ALSO_POSITIONAL)})}; }, nullptr},
        {"also positional, positional after it", [] { return std::vector<RPCArg>{Options("o", {Num("a", ALSO_POSITIONAL)}), Num("a")}; }, nullptr},
        {"a positional after a named-only member of its name", [] { return std::vector<RPCArg>{Options("o", {Num("a")}), Num("a")}; },
         "!(param_type & NAMED_ONLY)"},
        {"two options members, the first named only", [] { return std::vector<RPCArg>{Options("o", {Num("x")}), Options("p", {Num("x", ALSO_POSITIONAL)})}; },
         "!(param_type & NAMED_ONLY)"},
        {"two options members, the first also positional", [] { return std::vector<RPCArg>{Options("o", {Num("x", ALSO_POSITIONAL)}), Options("p", {Num("x")})}; },
         "!(param_type & NAMED)"},
        {"an options object named like its member", [] { return std::vector<RPCArg>{Options("o", {Num("o")})}; },
         "!(param_type & POSITIONAL) || inner.m_opts.also_positional"},
        {"an empty alias is a name too", [] { return std::vector<RPCArg>{Num("a|"), Num("b|")}; }, "!(param_type & POSITIONAL)"},
        {"members of plain objects take no part", [] { return std::vector<RPCArg>{Num("a"), RPCArg{"o", Type::OBJ, OMITTABLE, "", {Num("a")}}}; }, nullptr},
        {"null defaults suit every type", [] {
             std::vector<RPCArg> args;
             for (const Type t : {Type::STR, Type::NUM, Type::BOOL, Type::AMOUNT, Type::STR_HEX, Type::RANGE}) {
                 args.emplace_back("a" + std::to_string(args.size()), t, RPCArg::Default{UniValue{}}, "");
             }
             args.emplace_back("o", Type::OBJ, RPCArg::Default{UniValue{}}, "", std::vector<RPCArg>{});
             return args;
         }, nullptr},
        {"a string default for an amount", [] { return std::vector<RPCArg>{{"a", Type::AMOUNT, RPCArg::Default{"0.1"}, ""}}; }, nullptr},
        {"a number default for an amount and a range",
         [] { return std::vector<RPCArg>{{"a", Type::AMOUNT, RPCArg::Default{1}, ""}, {"r", Type::RANGE, RPCArg::Default{5}, ""}}; }, nullptr},
        {"an object default off an object", [] { return std::vector<RPCArg>{{"a", Type::STR, RPCArg::Default{UniValue{UniValue::VType::Object}}, ""}}; },
         "type == RPCArg::Type::OBJ"},
        {"an array default off an array", [] { return std::vector<RPCArg>{{"a", Type::OBJ_USER_KEYS, RPCArg::Default{UniValue{UniValue::VType::Array}}, "", std::vector<RPCArg>{}}}; },
         "type == RPCArg::Type::ARR"},
        {"a string default for a number", [] { return std::vector<RPCArg>{{"a", Type::NUM, RPCArg::Default{"1"}, ""}}; },
         "type == RPCArg::Type::STR || type == RPCArg::Type::STR_HEX || type == RPCArg::Type::AMOUNT"},
        {"a number default for a string", [] { return std::vector<RPCArg>{{"a", Type::STR, RPCArg::Default{1}, ""}}; },
         "type == RPCArg::Type::NUM || type == RPCArg::Type::AMOUNT || type == RPCArg::Type::RANGE"},
        {"a boolean default for a number", [] { return std::vector<RPCArg>{{"a", Type::NUM, RPCArg::Default{true}, ""}}; },
         "type == RPCArg::Type::BOOL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.condition) {
            rpc_test::ExpectNonFatal([&] { Decl(c.args()); }, c.condition, "RPCHelpMan");
        } else {
            EXPECT_NO_THROW(Decl(c.args()));
        }
    }
}

TEST(RpcDeclaration, ArgumentAndResultConstructorsCheckTheirShape)
{
    const std::string without_inner{"type != Type::ARR && type != Type::OBJ && type != Type::OBJ_NAMED_PARAMS && type != Type::OBJ_USER_KEYS"};
    const std::string with_inner{"type == Type::ARR || type == Type::OBJ || type == Type::OBJ_NAMED_PARAMS || type == Type::OBJ_USER_KEYS"};
    for (const Type t : {Type::OBJ, Type::ARR, Type::OBJ_NAMED_PARAMS, Type::OBJ_USER_KEYS}) {
        rpc_test::ExpectNonFatal([&] { RPCArg{"a", t, OMITTABLE, ""}; }, without_inner, "RPCArg");
        EXPECT_NO_THROW((RPCArg{"a", t, OMITTABLE, "", std::vector<RPCArg>{}}));
    }
    for (const Type t : {Type::STR, Type::NUM, Type::BOOL, Type::AMOUNT, Type::STR_HEX, Type::RANGE}) {
        rpc_test::ExpectNonFatal([&] { RPCArg{"a", t, OMITTABLE, "", std::vector<RPCArg>{}}; }, with_inner, "RPCArg");
        EXPECT_NO_THROW((RPCArg{"a", t, OMITTABLE, ""}));
    }

    const std::string inner_doc{"inner_needed != m_inner.empty()"};
    EXPECT_NO_THROW((RPCResult{RType::OBJ, "", ""}));
    EXPECT_NO_THROW((RPCResult{RType::OBJ, "", "", {{RType::STR, "a", ""}}}));
    for (const RType t : {RType::ARR, RType::ARR_TUPLE, RType::OBJ_ANY_KEYS}) {
        rpc_test::ExpectNonFatal([&] { RPCResult{t, "", ""}; }, inner_doc, "CheckInnerDoc");
        EXPECT_NO_THROW((RPCResult{t, "", "", {{RType::STR, "", ""}}}));
    }
    for (const RType t : {RType::STR, RType::NUM, RType::BOOL, RType::JSON_NULL, RType::ANY_TYPE, RType::AMOUNT, RType::STR_HEX,
                          RType::TIMESTAMP, RType::ELLIPSIS}) {
        rpc_test::ExpectNonFatal([&] { RPCResult{t, "", "", {{RType::STR, "", ""}}}; }, inner_doc, "CheckInnerDoc");
        EXPECT_NO_THROW((RPCResult{t, "", ""}));
    }
    rpc_test::ExpectNonFatal([] { RPCResult{"", RType::STR, "", ""}; }, "!m_cond.empty()", "RPCResult");
    rpc_test::ExpectNonFatal([] { RPCResult{"", RType::STR, "", /*optional=*/true, ""}; }, "!m_cond.empty()", "RPCResult");
    // The condition constructors check the inner list as well.
    rpc_test::ExpectNonFatal([] { RPCResult{"when", RType::ARR, "", ""}; }, inner_doc, "CheckInnerDoc");
}

TEST(RpcDeclaration, ArgNamesPlaceOptionsMembersBeforeTheirObject)
{
    const RPCHelpMan decl{Decl({Num("a"), Options("options", {Num("x"), Num("y|z")}), Num("b|c")})};
    const std::vector<std::pair<std::string, bool>> expected{{"a", false}, {"x", true}, {"y|z", true}, {"options", false}, {"b|c", false}};
    EXPECT_EQ(decl.GetArgNames(), expected);
}

TEST(RpcDeclaration, ArgMapListsEveryNameWithItsPositionAndStringFlag)
{
    const RPCHelpMan decl{Decl({
        {"hash", Type::STR_HEX, REQUIRED, ""},
        {"height|h", Type::NUM, OMITTABLE, ""},
        {"opts|o", Type::OBJ_NAMED_PARAMS, OMITTABLE, "", {{"label", Type::STR, OMITTABLE, ""}, {"n|m", Type::NUM, OMITTABLE, ""}}},
        {"list", Type::ARR, OMITTABLE, "", {{"e", Type::STR, OMITTABLE, ""}}},
    })};
    UniValue expected;
    ASSERT_TRUE(expected.read(R"([["toy",0,"hash",true],["toy",1,"height",false],["toy",1,"h",false],)"
                              R"(["toy",2,"opts",false],["toy",2,"label",true],["toy",2,"n",false],["toy",2,"m",false],)"
                              R"(["toy",2,"o",false],["toy",2,"label",true],["toy",2,"n",false],["toy",2,"m",false],)"
                              R"(["toy",3,"list",false]])"));
    EXPECT_EQ(decl.GetArgMap().write(), expected.write());
}

TEST(RpcDeclaration, ParamIndexNeedsSingleNamesUpToTheMatch)
{
    EXPECT_EQ(Decl({Num("a"), Num("b"), Num("c|d")}).GetParamIndex("b"), 1u);
    rpc_test::ExpectNonFatal([] { Decl({Num("a"), Num("b")}).GetParamIndex("x"); }, "it != m_args.end()", "GetParamIndex");
    // An argument with aliases ahead of the wanted one has no single name to compare.
    rpc_test::ExpectNonFatal([] { Decl({Num("a|x"), Num("b")}).GetParamIndex("b"); }, "std::string::npos == m_names.find('|')", "GetName");
}

/** What each accessor form gives for one argument and one parameter: the value as text, "none", or the failed condition. */
struct ArgValueResults {
    std::string opt_double, opt_bool, str_ptr, univalue, boolean, integer, uint64, str_ref;
};

template <typename Fn>
std::string Outcome(Fn&& fn)
{
    try {
        return fn();
    } catch (const NonFatalCheckError& e) {
        const std::string msg{e.what()};
        const std::string head{"Internal bug detected: "};
        return "check: " + msg.substr(head.size(), msg.find('\n') - head.size());
    } catch (const UniValue::type_error& e) {
        return std::string{"type: "} + e.what();
    }
}

ArgValueResults ReadArg(const RPCArg& arg, std::optional<UniValue> param)
{
    ArgValueResults r;
    const RPCHelpMan decl{Decl({arg}, [&](const RPCHelpMan& self, const JSONRPCRequest&) {
        const auto opt = [](const auto& v) -> std::string {
            if (!v) return "none";
            return UniValue{*v}.write();
        };
        r.opt_double = Outcome([&] { return opt(self.ArgValue<std::optional<double>>(0)); });
        r.opt_bool = Outcome([&] { return opt(self.ArgValue<std::optional<bool>>(0)); });
        r.str_ptr = Outcome([&] { const std::string* s{self.ArgValue<const std::string*>(0)}; return s ? *s : std::string{"none"}; });
        r.univalue = Outcome([&] { return self.ArgValue<const UniValue&>(0).write(); });
        r.boolean = Outcome([&] { return UniValue{self.ArgValue<bool>(0)}.write(); });
        r.integer = Outcome([&] { return std::to_string(self.ArgValue<int>(0)); });
        r.uint64 = Outcome([&] { return std::to_string(self.ArgValue<uint64_t>(0)); });
        r.str_ref = Outcome([&] { return self.ArgValue<const std::string&>(0); });
        return UniValue{};
    })};
    UniValue params(UniValue::VType::Array);
    if (param) params.push_back(*param);
    rpc_test::Call(decl, params);
    return r;
}

TEST(RpcDeclaration, ArgValueFormsAgainstFallbacks)
{
    const std::string need{"check: required || std::holds_alternative<RPCArg::Default>(param.m_fallback)"};
    const std::string none{"none"};
    const std::string no_value{"check: maybe_arg"};
    // The forms a value's type does not suit fail with UniValue's own type errors.
    const auto num = [](RPCArg::Fallback fb) { return RPCArg{"n", Type::NUM, std::move(fb), ""}; };
    {
        const auto r{ReadArg(num(REQUIRED), UniValue{7})};
        EXPECT_EQ(r.opt_double, "7");
        EXPECT_EQ(r.univalue, "7");
        EXPECT_EQ(r.integer, "7");
        EXPECT_EQ(r.uint64, "7");
        EXPECT_EQ(r.boolean, "type: JSON value of type number is not of expected type bool");
    }
    {
        const auto given{ReadArg(num(RPCArg::Default{6}), UniValue{7})};
        EXPECT_EQ(given.integer, "7");
        for (const auto& param : {std::optional<UniValue>{}, std::optional<UniValue>{UniValue{}}}) {
            const auto r{ReadArg(num(RPCArg::Default{6}), param)};
            EXPECT_EQ(r.opt_double, "6");
            EXPECT_EQ(r.univalue, "6");
            EXPECT_EQ(r.integer, "6");
            EXPECT_EQ(r.uint64, "6");
        }
    }
    for (const RPCArg::Fallback& fb : {RPCArg::Fallback{OMITTABLE}, RPCArg::Fallback{RPCArg::DefaultText{"six"}}}) {
        // Even a given parameter cannot be read with a form that needs a value.
        const auto given{ReadArg(num(fb), UniValue{7})};
        EXPECT_EQ(given.opt_double, "7");
        EXPECT_EQ(given.univalue, need);
        EXPECT_EQ(given.integer, need);
        EXPECT_EQ(given.uint64, need);
        for (const auto& param : {std::optional<UniValue>{}, std::optional<UniValue>{UniValue{}}}) {
            const auto r{ReadArg(num(fb), param)};
            EXPECT_EQ(r.opt_double, none);
            EXPECT_EQ(r.opt_bool, none);
            EXPECT_EQ(r.str_ptr, none);
            EXPECT_EQ(r.integer, need);
        }
    }
    {
        const auto str = [](RPCArg::Fallback fb) { return RPCArg{"s", Type::STR, std::move(fb), ""}; };
        const auto given{ReadArg(str(REQUIRED), UniValue{"x"})};
        EXPECT_EQ(given.str_ptr, "x");
        EXPECT_EQ(given.str_ref, "x");
        const auto by_default{ReadArg(str(RPCArg::Default{"d"}), std::nullopt)};
        EXPECT_EQ(by_default.str_ptr, "d");
        EXPECT_EQ(by_default.str_ref, "d");
        EXPECT_EQ(ReadArg(str(OMITTABLE), std::nullopt).str_ptr, none);
        EXPECT_EQ(ReadArg(str(OMITTABLE), UniValue{"x"}).str_ref, need);
    }
    {
        const auto flag = [](RPCArg::Fallback fb) { return RPCArg{"b", Type::BOOL, std::move(fb), ""}; };
        EXPECT_EQ(ReadArg(flag(REQUIRED), UniValue{false}).boolean, "false");
        EXPECT_EQ(ReadArg(flag(RPCArg::Default{true}), UniValue{}).boolean, "true");
        EXPECT_EQ(ReadArg(flag(RPCArg::Default{true}), UniValue{}).opt_bool, "true");
        EXPECT_EQ(ReadArg(flag(OMITTABLE), UniValue{false}).opt_bool, "false");
    }
    {
        // A required amount passed as null gets past the type test but has no value.
        const auto r{ReadArg(RPCArg{"a", Type::AMOUNT, REQUIRED, ""}, UniValue{})};
        EXPECT_EQ(r.univalue, no_value);
        EXPECT_EQ(r.str_ref, no_value);
        EXPECT_EQ(r.opt_double, none);
    }
}

TEST(RpcDeclaration, ArgValueNeedsARunningBodyAndADeclaredPosition)
{
    const RPCHelpMan decl{Decl({Num("a")})};
    rpc_test::ExpectNonFatal([&] { decl.ArgValue<const std::string*>(0); }, "req", "DetailMaybeArg");
    const RPCHelpMan reads_beyond{Decl({Num("a")}, [](const RPCHelpMan& self, const JSONRPCRequest&) {
        self.ArgValue<std::optional<double>>(1);
        return UniValue{};
    })};
    rpc_test::ExpectNonFatal([&] { rpc_test::Call(reads_beyond, rpc_test::Params({1})); }, "i < params.size()", "DetailMaybeArg");
}
} // namespace rpc_declaration_tests
