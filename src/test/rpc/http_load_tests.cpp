#include <httpserver.h>
#include <test/rpc/rpc_test_util.h>
#include <test/util/command_output.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

/** wrk's script: POSTs one call with credentials and counts the replies by kind in each
 *  thread; done() prints the totals. */
std::string WrkScript(const std::string& authorization, const std::string& body)
{
    return "local threads = {}\n"
           "function setup(thread) table.insert(threads, thread) end\n"
           "function init(args) ok = 0; busy = 0; other = 0 end\n"
           "wrk.method = \"POST\"\n"
           "wrk.body = '" + body + "'\n"
           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
           "wrk.headers[\"Authorization\"] = \"" + authorization + "\"\n"
           "function response(status, headers, body)\n"
           "  if status == 200 then ok = ok + 1\n"
           "  elseif status == 503 and body == \"Work queue depth exceeded\" then busy = busy + 1\n"
           "  else other = other + 1 end\n"
           "end\n"
           "function done(summary, latency, requests)\n"
           "  local o, b, x = 0, 0, 0\n"
           "  for _, t in ipairs(threads) do o = o + t:get(\"ok\"); b = b + t:get(\"busy\"); x = x + t:get(\"other\") end\n"
           "  local e = summary.errors\n"
           "  io.write(string.format(\"RESULT ok=%d busy=%d other=%d socket_errors=%d\\n\", o, b, x,\n"
           "    e.connect + e.read + e.write + e.timeout))\n"
           "end\n";
}

class HttpLoad : public rpc_test::JsonRpcTest
{
};

TEST_F(HttpLoad, WrkFloodGetsOnlyAnswersOrSheddingAndStopLeavesNothingOpen)
{
    if (!test_util::CommandOutput("command -v wrk")->size()) GTEST_SKIP() << "wrk is not installed";
    ASSERT_TRUE(StartAll({{"-rpcuser", "u"}, {"-rpcpassword", "p"}, {"-rpcthreads", "2"}, {"-rpcworkqueue", "4"}}));
    const fs::path script = m_datadir.Path() / "count.lua";
    std::ofstream{script} << WrkScript("Basic " + EncodeBase64("u:p"), R"({"method":"hold","id":1})");
    const auto out = test_util::CommandOutput("wrk -t2 -c64 -d2s -s " + fs::PathToString(script) +
                                              " http://127.0.0.1:" + std::to_string(Port()) + "/ 2>&1");
    ASSERT_TRUE(out);
    const size_t at = out->find("RESULT ");
    ASSERT_NE(at, std::string::npos) << *out;
    int ok = -1, busy = -1, other = -1, errors = -1;
    ASSERT_EQ(std::sscanf(out->c_str() + at, "RESULT ok=%d busy=%d other=%d socket_errors=%d", &ok, &busy, &other, &errors), 4)
        << *out;
    EXPECT_GT(ok, 0) << *out;
    EXPECT_EQ(other, 0) << *out;
    EXPECT_EQ(errors, 0) << *out;
    StopAll();
    EXPECT_EQ(HTTPRequestTrackerForTesting().CountConnections(), 0U);
}

} // namespace
