// The publishers on their own: sockets, frames and counters, with a SUB socket of the test's.

#include <test/zmq/zmq_test_util.h>

#include <primitives/transaction.h>
#include <script/script.h>
#include <zmq/zmqpublishnotifier.h>

#include <zmq.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace zmq_notifier_tests {

using zmq_test::HexOrder;
using zmq_test::LE32;
using zmq_test::Message;
using zmq_test::Subscriber;
using zmq_test::ZmqDebugLog;

/** A publisher whose socket the test can read options from. */
template <typename T>
struct WithSocket : T {
    void* Socket() const { return this->psocket; }
    int IntOption(int option) const
    {
        int value{-1};
        size_t size{sizeof(value)};
        EXPECT_EQ(zmq_getsockopt(this->psocket, option, &value, &size), 0);
        return value;
    }
};

CTransactionRef WitnessTransaction(uint32_t n)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(Txid::FromUint256(uint256{1}), n);
    tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
    tx.vout.emplace_back(5000, CScript{} << OP_0 << std::vector<unsigned char>(20, 0x11));
    return MakeTransactionRef(std::move(tx));
}

class ZmqNotifierTest : public ::testing::Test
{
protected:
    ZmqNotifierTest() : context{zmq_ctx_new()} {}
    ~ZmqNotifierTest() override
    {
        for (const auto& n : made) n->Shutdown();
        made.clear();
        if (context) zmq_ctx_term(context);
    }
    template <typename T>
    WithSocket<T>* Make(const std::string& type, const std::string& address, int hwm = CZMQAbstractNotifier::DEFAULT_ZMQ_SNDHWM)
    {
        auto n = std::make_unique<WithSocket<T>>();
        n->SetType(type);
        n->SetAddress(address);
        n->SetOutboundMessageHighWaterMark(hwm);
        made.push_back(std::move(n));
        return static_cast<WithSocket<T>*>(made.back().get());
    }
    std::string Ipc(const std::string& name) const { return "ipc://" + fs::PathToString(dir.path() / name); }

    test_util::TempDir dir;
    void* context;
    std::vector<std::unique_ptr<CZMQAbstractNotifier>> made; //!< shut down before the context ends
};

/** A message-making seam failing the call with this index after being armed (0 = topic). */
int g_fail_at{-1};
int g_calls{0};
int FailingInit(zmq_msg_t* msg, size_t size)
{
    if (g_calls++ == g_fail_at) {
        errno = ENOMEM;
        return -1;
    }
    return zmq_msg_init_size(msg, size);
}

/** A send seam failing the frame with this index as a send on an ended context does. */
int FailingSend(zmq_msg_t* msg, void* socket, int flags)
{
    if (g_calls++ == g_fail_at) {
        errno = ETERM;
        return -1;
    }
    return zmq_msg_send(msg, socket, flags);
}

TEST_F(ZmqNotifierTest, FrameThatCannotBeMadeSendsNothingOnTheSharedSocket)
{
    const std::string address{Ipc("shared")};
    auto hashtx = Make<CZMQPublishHashTransactionNotifier>("pubhashtx", address);
    auto rawtx = Make<CZMQPublishRawTransactionNotifier>("pubrawtx", address);
    ASSERT_TRUE(hashtx->Initialize(context));
    ASSERT_TRUE(rawtx->Initialize(context));
    ASSERT_EQ(hashtx->Socket(), rawtx->Socket());
    Subscriber sub{address};
    sub.Sync();

    const CTransactionRef tx{WitnessTransaction(0)};
    ZmqDebugLog log;
    g_calls = 0;
    g_fail_at = 1; // the body
    CZMQAbstractPublishNotifier::g_msg_init_for_testing = FailingInit;
    EXPECT_FALSE(hashtx->NotifyTransaction(*tx));
    CZMQAbstractPublishNotifier::g_msg_init_for_testing = zmq_msg_init_size;
    EXPECT_EQ(hashtx->GetSequenceForTesting(), 0u);
    EXPECT_EQ(log.Matching("Error: Unable to initialize ZMQ msg, msg: " + std::string{zmq_strerror(ENOMEM)} + "\n").size(), 1u);

    // The other notifier's next message arrives whole: three frames, nothing of the failed one.
    ASSERT_TRUE(rawtx->NotifyTransaction(*tx));
    const Message m{sub.Receive()};
    ASSERT_EQ(m.frames.size(), 3u);
    EXPECT_EQ(m.Topic(), "rawtx");
    EXPECT_EQ(m.Counter(), 0u);
    EXPECT_TRUE(sub.NextIsProbe());
    // And the failed one sends normally again, from the counter it kept.
    ASSERT_TRUE(hashtx->NotifyTransaction(*tx));
    const Message again{sub.Receive()};
    EXPECT_EQ(again.frames, (std::vector<std::string>{"hashtx", HexOrder(tx->GetHash().ToUint256()), LE32(0)}));
}

TEST_F(ZmqNotifierTest, CountersStartAtZeroCountApartAndWrap)
{
    const std::string address{Ipc("counters")};
    auto hashtx = Make<CZMQPublishHashTransactionNotifier>("pubhashtx", address);
    auto rawtx = Make<CZMQPublishRawTransactionNotifier>("pubrawtx", address);
    ASSERT_TRUE(hashtx->Initialize(context));
    ASSERT_TRUE(rawtx->Initialize(context));
    Subscriber sub{address};
    sub.Sync();
    const CTransactionRef tx{WitnessTransaction(1)};
    ASSERT_TRUE(hashtx->NotifyTransaction(*tx));
    ASSERT_TRUE(hashtx->NotifyTransaction(*tx));
    ASSERT_TRUE(rawtx->NotifyTransaction(*tx));
    hashtx->SetSequenceForTesting(4294967295u);
    ASSERT_TRUE(hashtx->NotifyTransaction(*tx));
    ASSERT_TRUE(hashtx->NotifyTransaction(*tx));
    const std::vector<std::pair<std::string, std::string>> expected{
        {"hashtx", LE32(0)}, {"hashtx", LE32(1)}, {"rawtx", LE32(0)}, {"hashtx", "\xff\xff\xff\xff"}, {"hashtx", LE32(0)}};
    for (const auto& [topic, counter] : expected) {
        const Message m{sub.Receive()};
        ASSERT_EQ(m.frames.size(), 3u);
        EXPECT_EQ(m.Topic(), topic);
        EXPECT_EQ(m.frames[2], counter);
    }
    EXPECT_EQ(hashtx->GetSequenceForTesting(), 1u);
}

TEST_F(ZmqNotifierTest, FailedSendLeavesTheCounter)
{
    auto hashtx = Make<CZMQPublishHashTransactionNotifier>("pubhashtx", Ipc("ended"));
    ASSERT_TRUE(hashtx->Initialize(context));
    const CTransactionRef tx{WitnessTransaction(2)};
    ASSERT_TRUE(hashtx->NotifyTransaction(*tx));
    ASSERT_EQ(hashtx->GetSequenceForTesting(), 1u);
    ZmqDebugLog log;
    for (const int frame : {0, 2}) {
        g_calls = 0;
        g_fail_at = frame;
        CZMQAbstractPublishNotifier::g_msg_send_for_testing = FailingSend;
        EXPECT_FALSE(hashtx->NotifyTransaction(*tx));
        CZMQAbstractPublishNotifier::g_msg_send_for_testing = zmq_msg_send;
        EXPECT_EQ(hashtx->GetSequenceForTesting(), 1u) << frame;
    }
    EXPECT_EQ(log.Matching("Error: Unable to send ZMQ msg, msg: " + std::string{zmq_strerror(ETERM)} + "\n").size(), 2u);
    ASSERT_TRUE(hashtx->NotifyTransaction(*tx));
    EXPECT_EQ(hashtx->GetSequenceForTesting(), 2u);
}

TEST_F(ZmqNotifierTest, OneSocketPerAddressClosedByItsLastUser)
{
    const uint16_t port{zmq_test::FreePort()};
    const std::string address{"tcp://127.0.0.1:" + std::to_string(port)};
    auto first = Make<CZMQPublishHashBlockNotifier>("pubhashblock", address, 7);
    auto second = Make<CZMQPublishHashTransactionNotifier>("pubhashtx", address, 9);
    ZmqDebugLog log;
    ASSERT_TRUE(first->Initialize(context));
    ASSERT_TRUE(second->Initialize(context));
    EXPECT_EQ(first->Socket(), second->Socket());
    // The socket keeps the first notifier's mark; the second's is only logged.
    EXPECT_EQ(second->IntOption(ZMQ_SNDHWM), 7);
    EXPECT_EQ(log.Matching("Reusing socket for address " + address + "\n").size(), 1u);
    EXPECT_EQ(log.Matching("Outbound message high water mark for pubhashblock at " + address + " is 7\n").size(), 1u);
    EXPECT_EQ(log.Matching("Outbound message high water mark for pubhashtx at " + address + " is 9\n").size(), 1u);
    EXPECT_EQ(first->IntOption(ZMQ_TCP_KEEPALIVE), 1);

    void* other_context = zmq_ctx_new();
    void* other = zmq_socket(other_context, ZMQ_PUB);
    first->Shutdown();
    EXPECT_EQ(first->Socket(), nullptr);
    EXPECT_TRUE(log.Matching("Close socket at address").empty());
    // Still bound: the second notifier uses it.
    EXPECT_NE(zmq_bind(other, address.c_str()), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ASSERT_TRUE(second->NotifyTransaction(*WitnessTransaction(3)));

    // A subscriber that never reads holds unsent messages: with a linger of 0 the context
    // still ends at once.
    Subscriber idle{address};
    idle.Sync();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(second->NotifyTransaction(*WitnessTransaction(3)));
    second->Shutdown();
    EXPECT_EQ(log.Matching("Close socket at address " + address + "\n").size(), 1u);
    zmq_ctx_term(context);
    context = nullptr;
    EXPECT_EQ(zmq_bind(other, address.c_str()), 0) << zmq_strerror(errno);
    zmq_close(other);
    zmq_ctx_term(other_context);
}

TEST_F(ZmqNotifierTest, Ipv6OnlyForANumericIpv6Host)
{
    struct Row {
        std::string address;
        bool ipv6;
    };
    const std::vector<Row> rows{
        {"tcp://[::1]:28332", true},
        {"tcp://::1:28332", true},
        {"tcp://127.0.0.1:29342", false},
        {"tcp://localhost:28332", false},
        {"tcp://[::1]", false}, // the host text would be "[:"
        {"ipc:///tmp/x.sock", false},
        {"ipc://tcp://[::1]:1", false},
    };
    for (const Row& row : rows) EXPECT_EQ(IsZMQAddressIPV6(row.address), row.ipv6) << row.address;

    // And read back from bound sockets on both loopbacks.
    for (const std::string host : {"[::1]", "127.0.0.1"}) {
        const std::string address{"tcp://" + host + ":" + std::to_string(zmq_test::FreePort())};
        auto n = Make<CZMQPublishHashBlockNotifier>("pubhashblock", address);
        ASSERT_TRUE(n->Initialize(context)) << address;
        EXPECT_EQ(n->IntOption(ZMQ_IPV6), host == "[::1]" ? 1 : 0) << address;
    }
}

TEST_F(ZmqNotifierTest, SetUpFailuresCloseTheSocket)
{
    // An address in use: bind fails, the socket is closed, and Shutdown only clears it.
    const std::string address{"tcp://127.0.0.1:" + std::to_string(zmq_test::FreePort())};
    void* taken = zmq_socket(context, ZMQ_PUB);
    ASSERT_EQ(zmq_bind(taken, address.c_str()), 0);
    ZmqDebugLog log;
    auto n = Make<CZMQPublishHashBlockNotifier>("pubhashblock", address);
    EXPECT_FALSE(n->Initialize(context));
    EXPECT_EQ(log.Matching("Error: Failed to bind address, msg: " + std::string{zmq_strerror(EADDRINUSE)} + "\n").size(), 1u);
    n->Shutdown();
    EXPECT_EQ(n->Socket(), nullptr);
    EXPECT_TRUE(log.Matching("Close socket").empty());
    // A later notifier of that address finds no socket to share and fails alike.
    auto again = Make<CZMQPublishHashTransactionNotifier>("pubhashtx", address);
    EXPECT_FALSE(again->Initialize(context));
    again->Shutdown();
    zmq_close(taken);

    // A malformed endpoint and a context that cannot make sockets.
    auto bad = Make<CZMQPublishHashBlockNotifier>("pubhashblock", "nonsense");
    EXPECT_FALSE(bad->Initialize(context));
    EXPECT_EQ(log.Matching("Error: Failed to bind address, msg: ").size(), 3u);
    bad->Shutdown();
    auto no_context = Make<CZMQPublishHashBlockNotifier>("pubhashblock", Ipc("none"));
    EXPECT_FALSE(no_context->Initialize(nullptr));
    EXPECT_EQ(log.Matching("Error: Failed to create socket, msg: ").size(), 1u);
}

} // namespace zmq_notifier_tests
