// The conversion of a console's words into JSON parameters.

#include <rpc/client.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace rpc_client_tests {
// The sets drop repeats, so 284 rows with 199 distinct pairs mean that 85 rows repeat a method and
// position already listed. Adding or removing a row means updating these numbers.
TEST(RpcConvert, TableCounts)
{
    std::set<std::pair<std::string, int>> pairs;
    std::set<std::string> methods;
    for (const auto& row : RPCConversionRows()) {
        pairs.emplace(row.methodName, row.paramIdx);
        methods.insert(row.methodName);
        // Methods are matched with their case, as "GetBlockHash" shows further down, so the table
        // keeps to lower case.
        for (const char c : row.methodName) EXPECT_FALSE(c >= 'A' && c <= 'Z') << row.methodName;
    }
    EXPECT_EQ(RPCConversionRows().size(), 284u);
    EXPECT_EQ(pairs.size(), 199u);
    EXPECT_EQ(methods.size(), 100u);
}

TEST(RpcConvert, EveryListedPositionAndOnlyThoseAreParsed)
{
    std::set<std::pair<std::string, int>> pairs;
    for (const auto& row : RPCConversionRows()) pairs.emplace(row.methodName, row.paramIdx);
    std::set<std::string> methods;
    for (const auto& [method, _] : pairs) methods.insert(method);
    for (const std::string& method : methods) {
        // The word 7 is valid both as plain text and as JSON, so the type of the converted value
        // alone tells whether its position was parsed. Twelve words cover positions 0 to 11.
        const std::vector<std::string> words(12, "7");
        const UniValue params{RPCConvertValues(method, words)};
        // Fatal, because the loop below indexes the result by position.
        ASSERT_EQ(params.size(), words.size());
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(params[i].isNum(), pairs.contains({method, i})) << method << " " << i;
        }
    }
}

UniValue Convert(const std::string& method, const std::vector<std::string>& words)
{
    return RPCConvertValues(method, words);
}

TEST(RpcConvert, Words)
{
    EXPECT_EQ(Convert("getblock", {}).write(), "[]");
    EXPECT_EQ(Convert("getblockhash", {"1000"}).write(), "[1000]");
    EXPECT_EQ(Convert("getblock", {"00ff", "2"}).write(), R"(["00ff",2])");
    // A listed position takes any JSON value, so the same parameter becomes a number above and a
    // bool here; the type is not judged at this point.
    EXPECT_EQ(Convert("getblock", {"00ff", "true"}).write(), R"(["00ff",true])");
    EXPECT_EQ(Convert("sendtoaddress", {"addr", "0.1", "comment"}).write(), R"(["addr",0.1,"comment"])");
    // Positions 0, 2, 3 and 7 of this one are not listed.
    EXPECT_EQ(Convert("sendtoaddress", {"1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "1"}).write(),
              R"(["1",1,"1","1",1,1,1,"1",1,1,1])");
    // The name must match exactly: a change of case or a trailing space finds no listed position,
    // and the words stay strings.
    for (const char* method : {"getbestblockhash", "GetBlockHash", "getblockhash "}) {
        EXPECT_EQ(Convert(method, {"5", "[1]", "true"}).write(), R"(["5","[1]","true"])") << method;
    }
    const std::vector<std::string> eleven{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};
    // Positions 0 to 9 are listed and the eleventh word is not, so 10 stays a string.
    EXPECT_EQ(Convert("echojson", eleven).write(), R"([0,1,2,3,4,5,6,7,8,9,"10"])");
    // A parsed position reads the quotes as JSON and drops them; the unparsed one below keeps them
    // as part of the text.
    EXPECT_EQ(Convert("stop", {"\"x\""}).write(), R"(["x"])");
    EXPECT_EQ(Convert("getblock", {"\"x\""}).write(), R"(["\"x\""])");
    // Whole arrays and objects can be given as one word, spaces around a value are ignored, and
    // null becomes a JSON null.
    EXPECT_EQ(Convert("createrawtransaction", {R"([{"txid":"00","vout":0}])", R"({"data":"00"})", " 0 ", "null"}).write(),
              R"([[{"txid":"00","vout":0}],{"data":"00"},0,null])");
}

TEST(RpcConvert, WordsThatAreNotJsonFail)
{
    // Each word must be exactly one complete JSON value: nothing at all, a second value, trailing
    // text and cut-off input are refused alike.
    for (const std::string word : {"abc", "", "1 2", "[1]x", "{", "tru"}) {
        try {
            Convert("getblockhash", {word});
            // Without this, a word that converts without throwing would let the test pass.
            ADD_FAILURE() << "accepted " << word;
        } catch (const std::runtime_error& e) {
            // The message repeats the word unchanged, so for the empty word it ends right after
            // the colon and space.
            EXPECT_EQ(std::string{e.what()}, "Error parsing JSON: " + word);
        }
    }
}
} // namespace rpc_client_tests
