// The console's command language: quoting, nesting, result queries and the history form that
// hides secrets; over a scripted node for what each call received, and over the real node's
// command table for what a user sees.
#include <qt/rpcconsole.h>

#include <interfaces/node.h>
#include <test/init/rpc_peer_side.h>
#include <test/init/rpc_test_node.h>
#include <test/qt/util/fake_node.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** Answers as a small command table: "str" returns its first argument (or ""), "obj" an
 *  object, "arr" an array, "num" a number; every other method the array of its arguments. */
UniValue Script(const std::string& method, const UniValue& params, const std::string&)
{
    if (method == "str") return params.empty() ? UniValue{""} : params[0];
    if (method == "num") return UniValue{5};
    if (method == "obj") {
        UniValue o{UniValue::VType::Object};
        o.pushKV("k", "v");
        UniValue a{UniValue::VType::Array};
        a.push_back("x0");
        a.push_back("x1");
        o.pushKV("arr", a);
        return o;
    }
    if (method == "arr") {
        UniValue a{UniValue::VType::Array};
        a.push_back("e0");
        return a;
    }
    return params;
}

struct Outcome {
    bool ok{false};
    std::string result;
    std::string error; // the text of a thrown error; empty when none
};

Outcome Parse(interfaces::Node* node, const std::string& line, bool execute)
{
    Outcome out;
    out.result = "<untouched>";
    try {
        out.ok = RPCConsole::RPCParseCommandLine(node, out.result, line, execute);
    } catch (const std::runtime_error& e) {
        out.error = e.what();
    }
    return out;
}

struct ParseRow {
    const char* line;
    const char* calls;  // methods executed, in order, with their parameters
    const char* result; // with execution on; "<untouched>" when none is stored
    const char* error;  // thrown with execution on
    bool ok;
};

// Calls are written "method[params JSON];".
const ParseRow PARSE_ROWS[] = {
    {"a b c", "a[\"b\",\"c\"];", "[\n  \"b\",\n  \"c\"\n]", "", true},
    {"a(b, c)", "a[\"b\",\"c\"];", "[\n  \"b\",\n  \"c\"\n]", "", true},
    {"a(b c)", "a[\"b\",\"c\"];", "[\n  \"b\",\n  \"c\"\n]", "", true},
    {"a( b )", "a[\"b\"];", "[\n  \"b\"\n]", "", true},
    {"a,b", "a[\"b\"];", "[\n  \"b\"\n]", "", true},
    {"a(str(q), 1)", "str[\"q\"];a[\"q\",\"1\"];", "[\n  \"q\",\n  \"1\"\n]", "", true},
    {"a(str())", "str[];a[];", "[\n]", "", true}, // an empty inner result adds no argument
    {"a('x y')", "a[\"x y\"];", "[\n  \"x y\"\n]", "", true},
    {"a('')", "a[\"\"];", "[\n  \"\"\n]", "", true},
    {"str \"q\\\"\\\\\\n\"", "str[\"q\\\"\\\\\\\\n\"];", "q\"\\\\n", "", true},
    {"str 'a\\b\"c'", "str[\"a\\\\b\\\"c\"];", "a\\b\"c", "", true},
    {"str a\\ b", "str[\"a b\"];", "a b", "", true},
    {"str abc\\", "", "<untouched>", "", true}, // the backslash takes the line end in
    {"str \"abc", "", "<untouched>", "", false},
    {"str 'abc", "", "<untouched>", "", false},
    {"obj()[k]", "obj[];", "v", "", true},
    {"obj()[arr][1]", "obj[];", "x1", "", true},
    {"obj()[none]", "obj[];", "null", "", true},
    {"obj()[]", "obj[];", "{\n  \"k\": \"v\",\n  \"arr\": [\n    \"x0\",\n    \"x1\"\n  ]\n}", "", true},
    {"arr()[0]", "arr[];", "e0", "", true},
    {"arr()[99]", "arr[];", "null", "", true},
    {"arr()[x]", "arr[];", "<untouched>", "Invalid result query", false},
    {"arr()[-1]", "arr[];", "<untouched>", "Invalid result query", false},
    {"arr()[+0]", "arr[];", "<untouched>", "Invalid result query", false},
    {"num()[0]", "num[];", "<untouched>", "Invalid result query", false},
    {"obj()[k", "obj[];", "<untouched>", "", false},
    {"f(a,,b)", "", "<untouched>", "Invalid Syntax", false},
    {"f(a, ,b)", "f[\"a\",\"b\"];", "[\n  \"a\",\n  \"b\"\n]", "", true},
    {"f(a,)", "", "<untouched>", "Invalid Syntax", false},
    {"f(a, )", "f[\"a\"];", "[\n  \"a\"\n]", "", true},
    {"num() num()", "num[];", "5", "Invalid Syntax", false},
    {"num() x", "num[];", "5", "Invalid Syntax", false},
    // No method before a bracket or the line end.
    {"()", "", "<untouched>", "Invalid Syntax", false},
    {"", "", "<untouched>", "Invalid Syntax", false},
    {"   ", "", "<untouched>", "Invalid Syntax", false},
    {"(a)", "a[];", "[\n]", "", true}, // a bracket before the method is no call of its own
};

TEST(ConsoleParser, CallsResultsAndErrorsWithExecutionOnAndOff)
{
    for (const ParseRow& row : PARSE_ROWS) {
        SCOPED_TRACE(row.line);
        qt_test::FakeNode node;
        std::string calls;
        node.rpc_script = [&](const std::string& method, const UniValue& params, const std::string& uri) {
            calls += method + params.write() + ";";
            return Script(method, params, uri);
        };
        const Outcome on{Parse(&node, row.line, /*execute=*/true)};
        EXPECT_EQ(calls, row.calls);
        EXPECT_EQ(on.result, row.result);
        EXPECT_EQ(on.error, row.error);
        if (on.error.empty()) {
            EXPECT_EQ(on.ok, row.ok);
        }

        // Without execution nothing runs and no query applies, but malformed lines still throw.
        const Outcome off{Parse(nullptr, row.line, /*execute=*/false)};
        const std::string query_error{"Invalid result query"};
        EXPECT_EQ(off.error, row.error == query_error ? "" : row.error);
        if (off.error.empty() && row.error != query_error) {
            EXPECT_EQ(off.ok, row.ok);
        }
    }
}

TEST(ConsoleParser, ArgumentsAreConvertedByTheCommandsOwnTable)
{
    // getblockhash takes a number: the typed word reaches the node as JSON, not as a string.
    qt_test::FakeNode node;
    UniValue seen;
    node.rpc_script = [&](const std::string&, const UniValue& params, const std::string&) {
        seen = params;
        return UniValue{};
    };
    std::string result;
    EXPECT_TRUE(RPCConsole::RPCParseCommandLine(&node, result, "getblockhash 7", true));
    EXPECT_EQ(seen.write(), "[7]");
    EXPECT_EQ(result, "null");
    // A word the table parses and that is no JSON fails as the conversion says.
    EXPECT_THROW(RPCConsole::RPCParseCommandLine(&node, result, "getblockhash x", true), std::runtime_error);
}

struct FilterRow {
    const char* line;
    const char* filtered;
};

// Every secret-taking command keeps its name and loses its arguments in the history form.
const FilterRow FILTER_ROWS[] = {
    {"importprivkey KEY", "importprivkey(…)"},
    {"importmulti '[{\"keys\":[\"K\"]}]'", "importmulti(…)"},
    {"sethdseed true SEED", "sethdseed(…)"},
    {"signmessagewithprivkey KEY msg", "signmessagewithprivkey(…)"},
    {"signrawtransactionwithkey HEX '[\"KEY\"]'", "signrawtransactionwithkey(…)"},
    {"walletpassphrase secret 10", "walletpassphrase(…)"},
    {"walletpassphrase(secret, 10)", "walletpassphrase(…)"},
    {"walletpassphrasechange old new", "walletpassphrasechange(…)"},
    {"encryptwallet(secret)", "encryptwallet(…)"},
    {"createwallet w false false secret", "createwallet(…)"},
    {"createwallet(w, false, false, secret)", "createwallet(…)"},
    {"migratewallet w secret", "migratewallet(…)"},
    {"migratewallet(w, secret)", "migratewallet(…)"},
    {"importdescriptors '[{\"desc\":\"wpkh(PRIV)\"}]'", "importdescriptors(…)"},
    {"importdescriptors('[{\"desc\":\"wpkh(PRIV)\"}]')", "importdescriptors(…)"},
    {"WalletPassPhrase secret 10", "WalletPassPhrase(…)"},
    {"CREATEWALLET(w, false, false, secret)", "CREATEWALLET(…)"},
    {"ImportDescriptors x", "ImportDescriptors(…)"},
    {"echo(signmessagewithprivkey(key, msg))", "echo(signmessagewithprivkey(…))"},
    {"echo(createwallet(w, false, false, secret), b)", "echo(createwallet(…), b)"},
    {"echo(importdescriptors(d), migratewallet(w, s))", "echo(importdescriptors(…), migratewallet(…))"},
    {"walletpassphrase(echo(secret), 10)", "walletpassphrase(…)"},
    {"getblockcount", "getblockcount"},
    {"echo walletpassphrase secret", "echo walletpassphrase secret"}, // an argument, not a command
    {"walletpassphrases x", "walletpassphrases x"},
    // The line ends inside the argument: the call never closes, and is masked all the same.
    {"walletpassphrase secret\\", "walletpassphrase(…)"},
    {"echo(walletpassphrase(secret\\", "echo(walletpassphrase(…)"},
};

TEST(ConsoleParser, HistoryFormMasksEverySecretTakingCommand)
{
    for (const FilterRow& row : FILTER_ROWS) {
        SCOPED_TRACE(row.line);
        std::string result;
        std::string filtered;
        EXPECT_TRUE(RPCConsole::RPCParseCommandLine(nullptr, result, row.line, false, &filtered));
        EXPECT_EQ(filtered, row.filtered);

        // The unfiltered line is what runs.
        qt_test::FakeNode node;
        std::vector<std::string> params;
        node.rpc_script = [&](const std::string&, const UniValue& p, const std::string&) {
            params.push_back(p.write());
            return UniValue{""};
        };
        std::string executed_filtered;
        try {
            RPCConsole::RPCParseCommandLine(&node, result, row.line, true, &executed_filtered);
        } catch (const std::runtime_error&) {
            // Arguments a command's table parses as JSON may not be JSON here.
        }
        std::string all;
        for (const auto& p : params) all += p;
        if (std::string{row.line}.find("secret") != std::string::npos && !params.empty()) {
            EXPECT_NE(all.find("secret"), std::string::npos);
        }
    }
}

// The real node's command table, on the regtest reference chain.
class ConsoleParserRealNode : public testing::Test
{
protected:
    rpc_test::RpcTestNode m_rpc_node;
    rpc_test::PeerSide m_side{m_rpc_node}; // a connection manager without peers
    std::unique_ptr<interfaces::Node> m_node{interfaces::MakeNode(m_rpc_node.m_context)};

    ~ConsoleParserRealNode() override
    {
        // The other tests of the process run on the main chain.
        m_node.reset();
        gArgs.SelectConfigNetwork("main");
        SelectParams(ChainType::MAIN);
    }

    std::string Call(const std::string& method, UniValue params = UniValue{UniValue::VType::Array})
    {
        const UniValue v{m_rpc_node.Call(method, std::move(params))};
        return v.isStr() ? v.get_str() : v.write(2);
    }
};

TEST_F(ConsoleParserRealNode, LinesAsTheUserTypesThem)
{
    UniValue zero{UniValue::VType::Array};
    zero.push_back(0);
    const std::string genesis{Call("getblockhash", zero)};
    UniValue verbose{UniValue::VType::Array};
    verbose.push_back(m_rpc_node.Call("getbestblockhash").get_str());
    verbose.push_back(1);
    const std::string tip_tx0{m_rpc_node.Call("getblock", verbose)["tx"][0].get_str()};
    UniValue tip{UniValue::VType::Array};
    tip.push_back(m_rpc_node.Call("getbestblockhash"));
    const std::string tip_block{Call("getblock", tip)};

    struct Row {
        const char* line;
        std::string result;
        const char* error;
    };
    const Row rows[] = {
        {"getblockhash 0", genesis, ""},
        {"getblockhash(0)", genesis, ""},
        {"getblockhash( 0 )", genesis, ""},
        {"getblockcount", "320", ""},
        {"getblock(getbestblockhash())", tip_block, ""},
        {"getblock(getbestblockhash(), 1)[tx][0]", tip_tx0, ""},
        {"getblockchaininfo()[chain]", "regtest", ""},
        {"getblockchaininfo()[nonexistent]", "null", ""},
        {"getpeerinfo()[0]", "null", ""},
        {"getpeerinfo()[99]", "null", ""},
        {"getpeerinfo()[x]", "", "Invalid result query"},
        {"getpeerinfo()[-1]", "", "Invalid result query"},
        {"getblockcount()[0]", "", "Invalid result query"},
        {"getblockcount() getblockcount()", "", "Invalid Syntax"},
        {"getblockhash(0,,1)", "", "Invalid Syntax"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        std::string result;
        std::string error;
        try {
            EXPECT_TRUE(RPCConsole::RPCParseCommandLine(m_node.get(), result, row.line, true));
        } catch (const std::runtime_error& e) {
            error = e.what();
        } catch (const UniValue& e) {
            error = e.write();
        }
        EXPECT_EQ(error, row.error);
        if (!*row.error) {
            EXPECT_EQ(result, row.result);
        }
    }

    // An unknown method is the server's own error object.
    std::string result;
    try {
        RPCConsole::RPCParseCommandLine(m_node.get(), result, "nosuchcommand", true);
        ADD_FAILURE() << "no error";
    } catch (const UniValue& error) {
        EXPECT_EQ(error.find_value("code").getInt<int>(), -32601);
    }
}

} // namespace
