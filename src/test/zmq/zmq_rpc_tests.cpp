// getzmqnotifications through a table of its own, over the process's interface. Suites of their
// own: they set the global interface.

#include <compat/sanitizers.h>
#include <test/zmq/zmq_test_util.h>

#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue/univalue.h>
#include <zmq/zmqnotificationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace zmq_rpc_tests {

using zmq_test::ForcedArgs;
using zmq_test::ZmqDebugLog;
using zmq_test::ZmqNode;

class ZmqRpc
{
public:
    ZmqRpc()
    {
        RegisterZMQRPCCommands(table);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    }
    ~ZmqRpc() { g_zmq_notification_interface.reset(); }
    std::string Answer() const
    {
        JSONRPCRequest request;
        request.method = "getzmqnotifications";
        request.params = UniValue{UniValue::VType::Array};
        return table.execute(request).write();
    }
    CRPCTable table;
};

class ZmqRpcTest : public ::testing::Test
{
protected:
    ZmqNode node;
    ZmqRpc rpc;
};

TEST_F(ZmqRpcTest, AnswerListsTheActiveNotifiers)
{
    EXPECT_EQ(rpc.table.listCommands(), std::vector<std::string>{"getzmqnotifications"});
    EXPECT_NE(rpc.table.help("", JSONRPCRequest{}).find("== Zmq ==\ngetzmqnotifications"), std::string::npos);
    EXPECT_EQ(rpc.Answer(), "[]");

    const std::string path{fs::PathToString(node.Dir() / "z.sock")};
    {
        ForcedArgs args{{{"-zmqpubhashtx", {"unix:" + path}}, {"-zmqpubrawtx", {"unix:" + path}}, {"-zmqpubrawtxhwm", {"-5"}},
                         {"-zmqpubhashtxhwm", {"0"}}}};
        g_zmq_notification_interface = CZMQNotificationInterface::Create(node.Reader());
    }
    ASSERT_NE(g_zmq_notification_interface, nullptr);
    EXPECT_EQ(rpc.Answer(), R"([{"type":"pubhashtx","address":"ipc://)" + path + R"(","hwm":0},)" +
                                R"({"type":"pubrawtx","address":"ipc://)" + path + R"(","hwm":1000}])");

    // A set-up failure: no interface, an empty answer, and only the debug lines tell.
    g_zmq_notification_interface.reset();
    const std::string taken{"tcp://127.0.0.1:" + std::to_string(zmq_test::FreePort())};
    void* context = zmq_ctx_new();
    void* holder = zmq_socket(context, ZMQ_PUB);
    ASSERT_EQ(zmq_bind(holder, taken.c_str()), 0);
    {
        ForcedArgs args{{{"-zmqpubsequence", {taken}}}};
        ZmqDebugLog log;
        g_zmq_notification_interface = CZMQNotificationInterface::Create(node.Reader());
        EXPECT_EQ(log.Matching("Notifier pubsequence failed (address = " + taken + ")\n").size(), 1u);
    }
    EXPECT_EQ(g_zmq_notification_interface, nullptr);
    EXPECT_EQ(rpc.Answer(), "[]");
    zmq_close(holder);
    zmq_ctx_term(context);
}

TEST(ZmqThreads, AnswersWhileNotifiersFail)
{
    ZmqNode node;
    ZmqRpc rpc;
    node.MineOld(1);
    constexpr int RAW{12};
    std::vector<std::string> raw_addresses;
    for (int i = 0; i < RAW; ++i) raw_addresses.push_back("ipc://" + fs::PathToString(node.Dir() / ("raw" + std::to_string(i))));
    const std::string hash_address{"ipc://" + fs::PathToString(node.Dir() / "hash")};
    {
        ForcedArgs args{{{"-zmqpubrawblock", raw_addresses}, {"-zmqpubhashblock", {hash_address}}}};
        g_zmq_notification_interface = CZMQNotificationInterface::Create([](std::vector<uint8_t>&, const CBlockIndex&) { return false; });
    }
    ASSERT_NE(g_zmq_notification_interface, nullptr);
    node.m_signals->RegisterValidationInterface(g_zmq_notification_interface.get());

    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::thread reader{[&] {
        while (!stop.load()) {
            const UniValue answer{[&] {
                JSONRPCRequest request;
                request.method = "getzmqnotifications";
                request.params = UniValue{UniValue::VType::Array};
                return rpc.table.execute(request);
            }()};
            EXPECT_TRUE(answer.isArray());
            EXPECT_GE(answer.size(), 1u);
            EXPECT_LE(answer.size(), size_t{RAW + 1});
            EXPECT_EQ(answer[0]["type"].get_str(), "pubhashblock");
            answers.fetch_add(1);
        }
    }};
    // Each new tip drops every raw-block notifier in one walk, while the reader answers.
    while (answers.load() == 0) std::this_thread::yield();
    node.Mine();
    stop = true;
    reader.join();
    EXPECT_EQ(rpc.Answer(), R"([{"type":"pubhashblock","address":")" + hash_address + R"(","hwm":1000}])");
    node.m_signals->UnregisterValidationInterface(g_zmq_notification_interface.get());
}

} // namespace zmq_rpc_tests

#if defined(VK_THREAD_SANITIZER)
// The library is not instrumented: its I/O threads take over sockets and messages through its own
// lock-free queues and mailboxes, which the analysis cannot see.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libzmq.so\nrace:libzmq.so\n";
}
#endif
