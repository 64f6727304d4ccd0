// The notification interface on a regtest node: options, the messages of every event in
// order, initial download, dropping a failed notifier, and the high-water mark.

#include <test/zmq/zmq_test_util.h>

#include <primitives/block.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <streams.h>
#include <zmq/zmqabstractnotifier.h>
#include <zmq/zmqnotificationinterface.h>

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

// A named namespace, not an anonymous one: unity builds compile the test files together.
namespace zmq_interface_tests {

using zmq_test::ForcedArgs;
using zmq_test::HexOrder;
using zmq_test::LE32;
using zmq_test::LE64;
using zmq_test::Message;
using zmq_test::Registered;
using zmq_test::Subscriber;
using zmq_test::ZmqDebugLog;
using zmq_test::ZmqNode;

// The names are in the order the interface lists its notifiers, and the tests read messages in
// that order too: for one transaction, hashtx comes before rawtx.
const std::vector<std::string> ALL_TYPES{"pubhashblock", "pubhashtx", "pubrawblock", "pubrawtx", "pubsequence"};

/** The five address options, all at one address. */
std::vector<std::pair<std::string, std::vector<std::string>>> AllAt(const std::string& address)
{
    std::vector<std::pair<std::string, std::vector<std::string>>> args;
    // Prefixing the type gives the option name, so "pubhashtx" becomes "-zmqpubhashtx" with a
    // one-element address list.
    for (const std::string& type : ALL_TYPES) args.push_back({"-zmq" + type, {address}});
    return args;
}

// The expected body of a rawtx message. Serialized bytes can contain zeros, so the string is built
// from pointer and length; reading it as a C string would cut it at the first zero.
std::string WithWitness(const CTransaction& tx)
{
    DataStream ss;
    ss << SER_WITH_WITNESS(tx);
    return std::string(reinterpret_cast<const char*>(ss.data()), ss.size());
}

/** What the notifiers list, as (type, address, hwm). */
std::vector<std::tuple<std::string, std::string, int>> Listed(const CZMQNotificationInterface& iface)
{
    std::vector<std::tuple<std::string, std::string, int>> out;
    // The interface's own order is kept, so comparing the result with a literal list checks the
    // order of the notifiers as well as their settings.
    for (const CZMQAbstractNotifier* n : iface.GetActiveNotifiers()) {
        out.emplace_back(n->GetType(), n->GetAddress(), n->GetOutboundMessageHighWaterMark());
    }
    return out;
}

/** The expected three frames of a message. */
std::vector<std::string> Frames(const std::string& topic, const std::string& body, uint32_t counter)
{
    // The counter belongs to one notifier, not to the socket: messages of different topics at one
    // address each count from 0.
    return {topic, body, LE32(counter)};
}

/** Reads one message and checks its frames and its flags: more on frames 1 and 2 only. */
void ExpectMessage(Subscriber& sub, const std::vector<std::string>& frames, const std::string& what)
{
    // Receiving consumes the message, so calls must follow the order of publication. The checks
    // are EXPECTs: after a mismatch the test goes on, and one surplus or absent message makes the
    // later checks fail as well.
    const Message m{sub.Receive()};
    EXPECT_EQ(m.frames, frames) << what;
    EXPECT_EQ(m.more, (std::vector<bool>{true, true, false})) << what;
}

// GoogleTest builds a new fixture for each test, so chain, pool and counters start afresh. The
// node is a member and therefore outlives the interfaces and subscribers that are locals of the
// test body.
class ZmqInterfaceTest : public ::testing::Test
{
protected:
    std::string Ipc(const std::string& name) const { return "ipc://" + fs::PathToString(node.Dir() / name); }
    std::unique_ptr<CZMQNotificationInterface> Create() { return CZMQNotificationInterface::Create(node.Reader()); }

    ZmqNode node;
};

TEST_F(ZmqInterfaceTest, WithoutAddressesThereIsNoInterface)
{
    // High-water marks alone name no endpoint, so they must not bring an interface into being.
    ForcedArgs args{{{"-zmqpubhashblockhwm", {"5"}}, {"-zmqpubrawtxhwm", {"0"}}}};
    ZmqDebugLog log;
    EXPECT_EQ(Create(), nullptr);
    // No context was made: the set-up never started.
    EXPECT_TRUE(log.Matching("Initialize notification interface").empty());
}

TEST_F(ZmqInterfaceTest, OptionsGiveNotifiersInTypeOrder)
{
    // Three types share this address. The first to be set up makes the socket and the other two
    // reuse it, hence the two "Reusing socket" lines expected below.
    const std::string shared{Ipc("shared")};
    const std::string path{fs::PathToString(node.Dir() / "unix.sock")};
    // The options are deliberately out of type order, while the two hashtx addresses must keep the
    // order given here. The marks cover the edges: 42 and 0 are taken as they are, negative values
    // fall back to 1000, and 2147483648, one more than an int holds, is capped at 2147483647.
    ForcedArgs args{{
        {"-zmqpubsequence", {shared}},
        {"-zmqpubhashtx", {"unix:" + path, shared}},
        {"-zmqpubhashblock", {shared}},
        {"-zmqpubrawtx", {Ipc("rawtx")}},
        {"-zmqpubrawblock", {Ipc("rawblock")}},
        {"-zmqpubhashtxhwm", {"-5"}},
        {"-zmqpubrawtxhwm", {"0"}},
        {"-zmqpubrawblockhwm", {"2147483648"}},
        {"-zmqpubsequencehwm", {"-9223372036854775808"}},
        {"-zmqpubhashblockhwm", {"42"}},
    }};
    ZmqDebugLog log;
    const auto iface = Create();
    ASSERT_NE(iface, nullptr);
    const int max_int{std::numeric_limits<int>::max()};
    EXPECT_EQ(Listed(*iface), (std::vector<std::tuple<std::string, std::string, int>>{
                                  {"pubhashblock", shared, 42},
                                  {"pubhashtx", "ipc://" + path, 1000},
                                  {"pubhashtx", shared, 1000},
                                  {"pubrawblock", Ipc("rawblock"), max_int},
                                  {"pubrawtx", Ipc("rawtx"), 0},
                                  {"pubsequence", shared, 1000},
                              }));
    EXPECT_EQ(log.Matching("Notifier pubhashtx ready (address = ipc://" + path + ")\n").size(), 1u);
    EXPECT_EQ(log.Matching("Reusing socket for address " + shared + "\n").size(), 2u);
    EXPECT_EQ(log.Matching("Initialize notification interface\n").size(), 1u);
    int major{0}, minor{0}, patch{0};
    // Asks the library loaded at run time, which is the version the log line has to name.
    zmq_version(&major, &minor, &patch);
    EXPECT_EQ(log.Matching(tfm::format("version %d.%d.%d\n", major, minor, patch)).size(), 1u);
}

TEST_F(ZmqInterfaceTest, AnAddressInUseFailsTheWholeInterface)
{
    const std::string taken{"tcp://127.0.0.1:" + std::to_string(zmq_test::FreePort())};
    // The port is held from a context of the test's own, so the interface meets it as an endpoint
    // in foreign use.
    void* context = zmq_ctx_new();
    void* holder = zmq_socket(context, ZMQ_PUB);
    ASSERT_EQ(zmq_bind(holder, taken.c_str()), 0);
    const std::string fine{Ipc("fine")};
    {
        // The taken address sits in the middle of the type order: hashblock is set up first,
        // hashtx fails, and rawtx must not be reached.
        ForcedArgs args{{{"-zmqpubhashblock", {fine}}, {"-zmqpubhashtx", {taken}}, {"-zmqpubrawtx", {Ipc("never")}}}};
        ZmqDebugLog log;
        EXPECT_EQ(Create(), nullptr);
        EXPECT_EQ(log.Matching("Notifier pubhashblock ready (address = " + fine + ")\n").size(), 1u);
        EXPECT_EQ(log.Matching("Notifier pubhashtx failed (address = " + taken + ")\n").size(), 1u);
        // The notifiers after the failed one were never set up; the fine one's socket is closed.
        EXPECT_TRUE(log.Matching("pubrawtx ready").empty());
        EXPECT_EQ(log.Matching("Close socket at address " + fine + "\n").size(), 1u);
        EXPECT_EQ(log.Matching("Shutdown notification interface\n").size(), 1u);
    }
    // The socket has to be closed before its context ends, because zmq_ctx_term waits until the
    // context's sockets are closed.
    zmq_close(holder);
    zmq_ctx_term(context);
}

TEST_F(ZmqInterfaceTest, EveryEventInOrderWithItsBytes)
{
    // Mining comes before the interface exists, so these blocks publish nothing and the counters
    // below start at 0. The length also takes an early coinbase past the 100-block maturity rule,
    // so it can be spent.
    node.MineOld(101);
    const std::string address{Ipc("all")};
    ForcedArgs args{AllAt(address)};
    Registered iface{node, Create()};
    ASSERT_NE(iface.get(), nullptr);
    Subscriber sub{address};
    // A PUB socket discards messages for a subscription it has not yet seen, so the subscriber
    // must be synchronized before the first event.
    sub.Sync();

    // Acceptance: the transaction's id and bytes, then "A" with the pool's sequence value.
    const uint64_t pool_sequence{node.m_pool->GetSequence()};
    // The pool's sequence value was read before acceptance because that is the value the "A"
    // message carries; accepting the transaction moves it on.
    const CTransactionRef tx{node.SpendCoinbase(1)};
    // Without a witness, both serializations would be the same and the rawtx check could not tell
    // them apart.
    ASSERT_TRUE(tx->HasWitness());
    ASSERT_TRUE(node.Accept(tx));
    const std::string txid{HexOrder(tx->GetHash().ToUint256())};
    ExpectMessage(sub, Frames("hashtx", txid, 0), "hashtx of the accepted");
    ExpectMessage(sub, Frames("rawtx", WithWitness(*tx), 0), "rawtx of the accepted");
    ExpectMessage(sub, Frames("sequence", txid + "A" + LE64(pool_sequence), 0), "acceptance");

    // A block past initial download: its transactions in block order, "C", then the tip.
    const auto block = node.Mine({tx});
    const CBlockIndex* index{node.Tip()};
    ASSERT_EQ(index->GetBlockHash(), block->GetHash());
    ASSERT_EQ(block->vtx.size(), 2u);
    // Acceptance used counter 0 for hashtx and rawtx. The coinbase now gets 1 and the spend 2, so
    // the spend is published a second time, with a new counter.
    uint32_t counter{1};
    for (const CTransactionRef& btx : block->vtx) {
        ExpectMessage(sub, Frames("hashtx", HexOrder(btx->GetHash().ToUint256()), counter), "hashtx in block");
        ExpectMessage(sub, Frames("rawtx", WithWitness(*btx), counter), "rawtx in block");
        ++counter;
    }
    const std::string hash{HexOrder(block->GetHash())};
    ExpectMessage(sub, Frames("sequence", hash + "C", 1), "connect");
    ExpectMessage(sub, Frames("hashblock", hash, 0), "hashblock");
    // The expected body is read back from the block file, so the published bytes are compared with
    // what the node stored.
    const std::string stored{node.BlockFromFile(*index)};
    ASSERT_FALSE(stored.empty());
    ExpectMessage(sub, Frames("rawblock", stored, 0), "rawblock");
    // Finding the subscriber's own probe next shows that nothing else was published in between.
    EXPECT_TRUE(sub.NextIsProbe());

    // The body sizes the format fixes.
    EXPECT_EQ(hash.size(), 32u);
    // A block event is the 32-byte hash and a label, 33 bytes; a pool event adds the 8-byte
    // sequence value, 32 + 1 + 8 = 41.
    EXPECT_EQ((hash + "C").size(), 33u);
    EXPECT_EQ((txid + "A" + LE64(pool_sequence)).size(), 41u);
}

TEST_F(ZmqInterfaceTest, DisconnectReplacementAndInitialDownload)
{
    // A young chain: blocks by the builder's clock leave the node in initial download.
    const std::string address{Ipc("events")};
    ForcedArgs args{AllAt(address)};
    Registered iface{node, Create()};
    ASSERT_NE(iface.get(), nullptr);
    Subscriber sub{address};
    sub.Sync();
    zmq_test::PoolEvents pool_events;
    // This second listener records the pool's own events, which later supply the expected labels
    // and sequence values.
    node.m_signals->RegisterValidationInterface(&pool_events);

    const auto old_block = node.Mine({}, /*recent=*/false);
    ASSERT_TRUE(node.m_chainman->IsInitialBlockDownload());
    const std::string cb{HexOrder(old_block->vtx[0]->GetHash().ToUint256())};
    ExpectMessage(sub, Frames("hashtx", cb, 0), "coinbase id");
    ExpectMessage(sub, Frames("rawtx", WithWitness(*old_block->vtx[0]), 0), "coinbase bytes");
    ExpectMessage(sub, Frames("sequence", HexOrder(old_block->GetHash()) + "C", 0), "connect in initial download");
    EXPECT_TRUE(sub.NextIsProbe()) << "no tip messages in initial download";

    // The background chainstate's connections publish nothing.
    {
        const CBlockIndex* index{node.Tip()};
        node.m_signals->BlockConnected(ChainstateRole::BACKGROUND, old_block, index);
        // Callbacks run from a queue. Without waiting for it, the probe could overtake a message
        // that was wrongly published, and the check would pass.
        node.m_signals->SyncWithValidationInterfaceQueue();
        EXPECT_TRUE(sub.NextIsProbe()) << "the background chainstate published";
        // Nor does a tip that did not move, even outside initial download.
        node.m_signals->UpdatedBlockTip(index, index, /*fInitialDownload=*/false);
        node.m_signals->SyncWithValidationInterfaceQueue();
        EXPECT_TRUE(sub.NextIsProbe()) << "a tip equal to its fork point published";
    }

    // Each of these blocks holds just a coinbase and gives three messages: hashtx, rawtx and "C".
    // With the earlier block, the three counters stand at 101 afterwards.
    node.MineOld(100);
    for (int i = 0; i < 100; ++i) {
        for (int k = 0; k < 3; ++k) sub.Receive();
    }

    // Replacement: "R" for the replaced one, "A" for its replacement, with the pool's values.
    const CTransactionRef first{node.SpendCoinbase(1, 10000)};
    // Both transactions spend the same coinbase, so the second can enter the pool only by
    // replacing the first.
    const CTransactionRef second{node.SpendCoinbase(1, 50000)};
    ASSERT_TRUE(node.Accept(first));
    ASSERT_TRUE(node.Accept(second));
    std::vector<std::string> sequence_bodies;
    for (const auto& e : pool_events.events) {
        const std::string id{HexOrder(e.txid.ToUint256())};
        sequence_bodies.push_back(id + std::string(1, e.label) + LE64(e.sequence));
    }
    // One event for the first acceptance, then a removal and an addition, whose mutual order the
    // test leaves open.
    ASSERT_EQ(sequence_bodies.size(), 3u);
    EXPECT_EQ(pool_events.events[0].label, 'A');
    EXPECT_EQ(pool_events.events[0].txid, first->GetHash());
    uint32_t hashtx_counter{101}, seq_counter{101};
    ExpectMessage(sub, Frames("hashtx", HexOrder(first->GetHash().ToUint256()), hashtx_counter), "first");
    // The two topics advance together, so one variable serves both and moves on after the second
    // message of the pair.
    ExpectMessage(sub, Frames("rawtx", WithWitness(*first), hashtx_counter++), "first bytes");
    ExpectMessage(sub, Frames("sequence", sequence_bodies[0], seq_counter++), "first accepted");
    // The removal and the addition arrive in the order the pool raised them.
    for (size_t i = 1; i < 3; ++i) {
        // An addition is preceded by its hashtx and rawtx messages; a removal has its sequence
        // message alone.
        if (pool_events.events[i].label == 'A') {
            ASSERT_EQ(pool_events.events[i].txid, second->GetHash());
            ExpectMessage(sub, Frames("hashtx", HexOrder(second->GetHash().ToUint256()), hashtx_counter), "second");
            ExpectMessage(sub, Frames("rawtx", WithWitness(*second), hashtx_counter++), "second bytes");
        } else {
            ASSERT_EQ(pool_events.events[i].txid, first->GetHash());
        }
        ExpectMessage(sub, Frames("sequence", sequence_bodies[i], seq_counter++), "replacement");
    }
    // If the first event has value s, the other two have s + 1 and s + 2 in either order, which
    // sum to 2s + 3. For s = 5 that is 6 + 7 = 13.
    EXPECT_EQ(pool_events.events[1].sequence + pool_events.events[2].sequence, 2 * pool_events.events[0].sequence + 3);

    // Disconnection: the block's transactions, then "D".
    const auto tip_block = node.Mine({second}, /*recent=*/false);
    // Two transactions with two messages each, and one "C", make five. No tip messages follow, as
    // the node is still in initial download.
    for (int k = 0; k < 2 * 2 + 1; ++k) sub.Receive();
    // The replacement left this counter at 103, and the block's two transactions take 103 and 104,
    // so the disconnection starts at 105.
    hashtx_counter += 2;
    ++seq_counter;
    ASSERT_TRUE(sub.NextIsProbe());
    // The recorder is a local registered by address, so it must be unregistered before it goes out
    // of scope.
    node.m_signals->UnregisterValidationInterface(&pool_events);
    node.Invalidate(tip_block->GetHash());
    // On disconnection the transactions come in block order, the same as on connection, not in
    // reverse.
    for (const CTransactionRef& btx : tip_block->vtx) {
        ExpectMessage(sub, Frames("hashtx", HexOrder(btx->GetHash().ToUint256()), hashtx_counter), "disconnected tx");
        ExpectMessage(sub, Frames("rawtx", WithWitness(*btx), hashtx_counter++), "disconnected tx bytes");
    }
    ExpectMessage(sub, Frames("sequence", HexOrder(tip_block->GetHash()) + "D", seq_counter), "disconnect");
}

TEST_F(ZmqInterfaceTest, UnreadableBlockDropsOnlyTheRawBlockNotifier)
{
    node.MineOld(1);
    const std::string address{Ipc("tip")};
    ForcedArgs args{{{"-zmqpubhashblock", {address}}, {"-zmqpubrawblock", {address}}}};
    // This reader fails for every block, so the raw-block notifier has nothing to publish, while
    // the hash-block one needs just the index.
    Registered iface{node, CZMQNotificationInterface::Create([](std::vector<uint8_t>&, const CBlockIndex&) { return false; })};
    ASSERT_NE(iface.get(), nullptr);
    Subscriber sub{address};
    sub.Sync();
    ZmqDebugLog log;
    const auto first = node.Mine();
    EXPECT_EQ(log.Matching("Error: Can't read block from disk, msg: ").size(), 1u);
    EXPECT_EQ(Listed(*iface.get()), (std::vector<std::tuple<std::string, std::string, int>>{{"pubhashblock", address, 1000}}));
    ExpectMessage(sub, Frames("hashblock", HexOrder(first->GetHash()), 0), "first tip");
    EXPECT_TRUE(sub.NextIsProbe()) << "no rawblock message";
    // The dropped notifier's shutdown left the socket to the hash-block one.
    EXPECT_TRUE(log.Matching("Close socket").empty());
    // A second block shows that the remaining notifier still works on the shared socket and
    // continues its own count.
    const auto second = node.Mine();
    ExpectMessage(sub, Frames("hashblock", HexOrder(second->GetHash()), 1), "next tip");
    EXPECT_TRUE(sub.NextIsProbe());
}

TEST_F(ZmqInterfaceTest, HighWaterMarkDropsForASlowSubscriberWithoutBlocking)
{
    node.MineOld(1);
    // The coinbase of a freshly built block serves as payload. It goes straight to the callback,
    // so the pool never has to accept it.
    const CTransactionRef tx{node.builder.Block(node.Tip()->GetBlockHash())->vtx[0]};
    const NewMempoolTransactionInfo info{tx, 0, 0, 0, false, false, true, false};
    // Well above the 1000 messages that each side may queue by default, so that the first round is
    // forced to drop some.
    constexpr uint32_t COUNT{10000};
    // The default marks on both sides, then none.
    for (const std::optional<int> hwm : {std::optional<int>{}, std::optional<int>{0}}) {
        const std::string address{Ipc(hwm ? "unlimited" : "default")};
        std::vector<std::pair<std::string, std::vector<std::string>>> options{{"-zmqpubrawtx", {address}}};
        // In ZeroMQ a mark of 0 means no limit.
        if (hwm) options.push_back({"-zmqpubrawtxhwm", {std::to_string(*hwm)}});
        ForcedArgs args{options};
        auto iface = Create();
        ASSERT_NE(iface, nullptr);
        // The receiving side needs the matching mark: with the default of 1000 here, the unlimited
        // round could be held up by the subscriber's queue.
        Subscriber sub{address, /*rcvhwm=*/hwm.value_or(1000)};
        sub.Sync();
        // Published on this thread while the subscriber reads nothing: a send that blocked
        // would hang the test here.
        CValidationInterface& listener{*iface};
        for (uint32_t i = 0; i < COUNT; ++i) listener.TransactionAddedToMempool(info, i);
        // A notifier whose publishing fails is removed from the list, so its presence shows that
        // dropping messages at the mark does not count as a failure.
        ASSERT_EQ(iface->GetActiveNotifiers().size(), 1u);

        const std::vector<Message> got{sub.Drain()};
        ASSERT_FALSE(got.empty());
        const std::vector<std::string> frames{Frames("rawtx", WithWitness(*tx), 0)};
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].frames.size(), 3u);
            ASSERT_EQ(got[i].Topic(), frames[0]);
            ASSERT_EQ(got[i].Body(), frames[1]);
            // Gaps are allowed, but repeats and reordering are not.
            if (i > 0) ASSERT_LT(got[i - 1].Counter(), got[i].Counter());
        }
        if (hwm) {
            ASSERT_EQ(got.size(), COUNT);
            // With 10000 strictly increasing counters ending at 9999, the values must be exactly 0
            // to 9999.
            EXPECT_EQ(got.back().Counter(), COUNT - 1);
        } else {
            // Increasing counters with some missing: the dropped messages, nothing else.
            EXPECT_LT(got.size(), COUNT) << "nothing was dropped: the marks were never reached";
            // The queue is empty at the start, so the earliest messages get through and the losses
            // come later.
            EXPECT_EQ(got.front().Counter(), 0u);
        }
    }
}

} // namespace zmq_interface_tests
