// Pings, pongs and fee filters, and this network's info-text exchange.

#include <crypto/common.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace peerman_test;
using namespace std::chrono_literals;

namespace {

std::string Le64(uint64_t v)
{
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
}
uint64_t ReadNonce(const Frame& f) { return ReadLE64(reinterpret_cast<const unsigned char*>(f.payload.data())); }

class PingInfoTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        strVkivinfo.clear();
        SetMockTime(0);
    }
    /** A node and one raw inbound peer through the handshake; the peer's first ping is read. */
    void Start(PeerManager::Options opts = {}, const VersionFields& fields = {}, NetPermissionFlags perms = NetPermissionFlags::None)
    {
        m_node = std::make_unique<TestPeerNode>("127.0.0.1", 900, opts, V1_SERVICES, perms);
        m_peer = std::make_unique<WirePeer>("127.0.0.5", *m_node);
        m_in = RawHandshake(*m_node, *m_peer, fields);
        ASSERT_NE(m_in, nullptr);
        m_id = m_in->GetId();
    }
    PeerRecordView View() { return *m_node->m_peerman->TestPeerView(m_id); }
    bool Await(const std::string& type) { return peerman_test::Await(*m_node, *m_peer, type); }
    /** Steps until the log holds the line (formatted with the peer id). */
    bool AwaitLine(const LogLines& log, const std::string& fmt)
    {
        return StepUntil({m_node.get()}, [&] { return log.Has(strprintf(fmt, m_id)); }, STEPS);
    }

    std::unique_ptr<TestPeerNode> m_node;
    std::unique_ptr<WirePeer> m_peer;
    CNode* m_in{nullptr};
    NodeId m_id{-1};
};

TEST_F(PingInfoTest, PongOutcomes)
{
    LogLines log;
    Start();
    const uint64_t nonce = ReadNonce(*m_peer->Reader().Find("ping"));
    ASSERT_NE(nonce, 0U);
    EXPECT_EQ(View().ping_nonce, nonce);
    // A different non-zero nonce leaves the ping outstanding.
    m_peer->Send("pong", Le64(nonce + 1));
    ASSERT_TRUE(AwaitLine(log, "pong peer=%d: Nonce mismatch"));
    EXPECT_EQ(View().ping_nonce, nonce);
    // A short payload ends it.
    m_peer->Send("pong", std::string(7, '\1'));
    ASSERT_TRUE(AwaitLine(log, "pong peer=%d: Short payload"));
    EXPECT_EQ(View().ping_nonce, 0U);
    m_peer->Send("pong", Le64(5));
    ASSERT_TRUE(AwaitLine(log, "pong peer=%d: Unsolicited pong without ping"));

    // A requested ping goes out although none is due; a pong of nonce 0 ends it.
    m_peer->Reader().Clear();
    m_node->m_peerman->SendPings();
    ASSERT_TRUE(Await("ping"));
    m_peer->Send("pong", Le64(0));
    ASSERT_TRUE(AwaitLine(log, "pong peer=%d: Nonce zero"));
    EXPECT_EQ(View().ping_nonce, 0U);

    // Requested while one is outstanding: it replaces the nonce.
    m_peer->Reader().Clear();
    m_node->m_peerman->SendPings();
    ASSERT_TRUE(Await("ping"));
    const uint64_t first = ReadNonce(m_peer->Reader().Frames().back());
    m_peer->Reader().Clear();
    m_node->m_peerman->SendPings();
    ASSERT_TRUE(Await("ping"));
    const uint64_t second = ReadNonce(m_peer->Reader().Frames().back());
    EXPECT_NE(first, second);
    EXPECT_EQ(View().ping_nonce, second);

    // A pong that arrives before the ping left: a timing mishap, which ends the ping and keeps the times.
    const auto last_ping = m_in->m_last_ping_time.load();
    SetMockTime(ChainNow() - 10);
    m_peer->Send("pong", Le64(second));
    ASSERT_TRUE(AwaitLine(log, "pong peer=%d: Timing mishap"));
    EXPECT_EQ(View().ping_nonce, 0U);
    EXPECT_EQ(m_in->m_last_ping_time.load(), last_ping);
    SetMockTime(ChainNow());

    // A matching pong records the round trip.
    m_peer->Reader().Clear();
    m_node->m_peerman->SendPings();
    ASSERT_TRUE(Await("ping"));
    m_peer->Send("pong", Le64(ReadNonce(m_peer->Reader().Frames().back())));
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return View().ping_nonce == 0; }, STEPS));
    EXPECT_EQ(m_in->m_last_ping_time.load(), 0us); // the mock clock stood still
    EXPECT_FALSE(log.Has("Misbehaving"));
}

TEST_F(PingInfoTest, TimeoutOnceInactivityChecksApply)
{
    LogLines log;
    Start();
    ASSERT_NE(View().ping_nonce, 0U);
    // Only the message handler runs: the socket loop's own inactivity check stays out of it.
    const auto pass = [&] { connman_test::MessageHandlerPass(*m_node->m_connman); };
    SetMockTime(ChainNow() + 20 * 60);
    pass();
    EXPECT_FALSE(m_in->m_disconnect_requested);
    SetMockTime(ChainNow() + 20 * 60 + 1);
    pass();
    EXPECT_TRUE(m_in->m_disconnect_requested);
    EXPECT_EQ(log.Count(strprintf("ping timeout: 1201.000000s peer=%d", m_id)), 1U);
}

TEST_F(PingInfoTest, OldPeersGetEmptyPingsAndNoAnswer)
{
    VersionFields fields;
    fields.version = 60000;
    Start({}, fields);
    EXPECT_EQ(m_peer->Reader().Find("ping")->payload.size(), 0U);
    EXPECT_EQ(View().ping_nonce, 0U);
    // No pong is awaited, so no time-out; a ping follows every two minutes.
    m_peer->Reader().Clear();
    SetMockTime(ChainNow() + 121);
    ASSERT_TRUE(Await("ping"));
    SetMockTime(ChainNow() + 3 * 60 * 60);
    connman_test::MessageHandlerPass(*m_node->m_connman);
    EXPECT_FALSE(m_in->m_disconnect_requested);
    m_peer->Send("ping", Le64(3));
    m_peer->Send("ping", "");
    for (int i = 0; i < 20; ++i) m_node->Step();
    EXPECT_FALSE(m_peer->Has("pong"));
}

TEST_F(PingInfoTest, FeeFilterReceived)
{
    LogLines log;
    Start();
    struct Row {
        int64_t fee;
        bool kept;
    };
    for (const Row& row : {Row{-1, false}, Row{MAX_MONEY + 1, false}, Row{0, true}, Row{MAX_MONEY, true}, Row{1234, true}}) {
        SCOPED_TRACE(row.fee);
        m_peer->Send("feefilter", Le64(static_cast<uint64_t>(row.fee)));
        m_peer->Send("ping", Le64(1));
        m_peer->Reader().Clear();
        ASSERT_TRUE(Await("pong"));
        if (row.kept) {
            EXPECT_EQ(View().feefilter_received, row.fee);
        }
    }
    EXPECT_EQ(View().feefilter_received, 1234);
    EXPECT_EQ(log.Count(strprintf("received: feefilter of 0.00001234 VKIV/kvB from peer=%d", m_id)), 1U);
    EXPECT_EQ(log.Count("received: feefilter of"), 3U);
}

TEST_F(PingInfoTest, FeeFilterSentByDownloadStateAndPeer)
{
    // During the download phase the largest boundary; right after it the real one.
    m_node = std::make_unique<TestPeerNode>("127.0.0.1", 901, PeerManager::Options{}, V1_SERVICES);
    SetMockTime(ChainNow() + 2 * 24 * 60 * 60);
    m_peer = std::make_unique<WirePeer>("127.0.0.5", *m_node);
    ASSERT_TRUE(m_node->m_chainman->IsInitialBlockDownload());
    ASSERT_NE(RawHandshake(*m_node, *m_peer), nullptr);
    ASSERT_TRUE(Await("feefilter"));
    const CAmount during = static_cast<CAmount>(ReadNonce(*m_peer->Reader().Find("feefilter")));
    EXPECT_GT(during, 9'000'000);
    EXPECT_LE(during, 10'000'000);
    m_peer->Reader().Clear();
    SetMockTime(ChainNow());
    ASSERT_TRUE(Await("feefilter"));
    // An empty pool: the minimum relay fee rate, never below.
    const CAmount after = static_cast<CAmount>(ReadNonce(*m_peer->Reader().Find("feefilter")));
    EXPECT_EQ(after, m_node->m_pool->m_opts.min_relay_feerate.GetFeePerK());

    // Nothing to a 70012 peer, a forcerelay peer or in blocks-only mode.
    struct Row {
        PeerManager::Options opts;
        int32_t version;
        NetPermissionFlags perms;
    };
    PeerManager::Options blocks_only;
    blocks_only.blocks_only = true;
    for (const Row& row : {Row{{}, 70012, NetPermissionFlags::None}, Row{{}, 70016, NetPermissionFlags::ForceRelay},
                           Row{blocks_only, 70016, NetPermissionFlags::None}}) {
        m_peer.reset();
        m_node.reset();
        VersionFields fields;
        fields.version = row.version;
        Start(row.opts, fields, row.perms);
        for (int i = 0; i < 20; ++i) m_node->Step();
        EXPECT_FALSE(m_peer->Has("feefilter")) << row.version;
    }
}

TEST_F(PingInfoTest, InfoTextAnswers)
{
    LogLines log;
    Start();
    // Unset: the one-byte empty string, whatever the request carries.
    for (const std::string& request : {std::string{}, std::string("\x00", 1), std::string("junk\xff")}) {
        m_peer->Send("askvkivinfo", request);
    }
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] { return m_peer->Poll(), m_peer->Reader().Count("sendvkivinfo") == 3; }, STEPS));
    for (const Frame& f : m_peer->Reader().Frames()) {
        if (f.type == "sendvkivinfo") {
            EXPECT_EQ(f.payload, std::string("\x00", 1));
        }
    }
    EXPECT_EQ(log.Count(strprintf("sending sendvkivinfo to peer=%d: (empty)", m_id)), 3U);

    strVkivinfo = std::string(256, 'd');
    m_peer->Reader().Clear();
    m_peer->Send("askvkivinfo", std::string("\x00", 1));
    ASSERT_TRUE(Await("sendvkivinfo"));
    EXPECT_EQ(m_peer->Reader().Find("sendvkivinfo")->payload, std::string("\xfd\x00\x01", 3) + strVkivinfo);
}

TEST_F(PingInfoTest, InfoTextReceived)
{
    LogLines log;
    Start();
    const auto send_and_sync = [&](const std::string& payload) {
        m_peer->Send("sendvkivinfo", payload);
        m_peer->Send("ping", Le64(9));
        m_peer->Reader().Clear();
        return Await("pong");
    };
    struct Row {
        std::string payload;
        std::string stored; // after the row
        std::string line;   // %d is the peer id
    };
    const std::string text256(256, 't');
    const Row rows[]{
        {std::string("\x05hello", 6), "hello", "received sendvkivinfo from peer=%d: hello"},
        {"", "hello", "received sendvkivinfo from peer=%d: (empty message)"},
        {std::string("\x00", 1), "", "received sendvkivinfo from peer=%d: (empty)"},
        {std::string("\xfd\x00\x01", 3) + text256, text256, "received sendvkivinfo from peer=%d: " + text256},
        {std::string("\xfd\x01\x01", 3) + text256 + "x", text256, "failed to deserialize vkivinfo from peer=%d"},
        {std::string("\x09short", 6), text256, "failed to deserialize vkivinfo from peer=%d"},
        {std::string("\x02okTRAILING", 11), "ok", "received sendvkivinfo from peer=%d: ok"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        const size_t before = log.Count(strprintf(row.line, m_id));
        ASSERT_TRUE(send_and_sync(row.payload));
        EXPECT_EQ(log.Count(strprintf(row.line, m_id)), before + 1);
        EXPECT_EQ(View().info_text, row.stored);
        EXPECT_FALSE(m_in->m_disconnect_requested);
    }
    EXPECT_FALSE(View().discourage_pending);

    // The peer's bytes are stored as sent but logged only sanitised: no forged second line.
    const std::string forged{"ok\nFAKE line\x1b"};
    ASSERT_TRUE(send_and_sync(std::string(1, static_cast<char>(forged.size())) + forged));
    EXPECT_EQ(View().info_text, forged);
    const auto lines = log.Matching("FAKE line");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_NE(lines[0].find(strprintf("received sendvkivinfo from peer=%d: okFAKE line\n", m_id)), std::string::npos);
    EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);

    // A new connection starts empty.
    WirePeer again{"127.0.0.6", *m_node};
    CNode* second = RawHandshake(*m_node, again);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(m_node->m_peerman->TestPeerView(second->GetId())->info_text, "");
}

TEST_F(PingInfoTest, InfoTextFloodFromAPeerThatReadsNothing)
{
    LogLines log;
    Start();
    strVkivinfo = std::string(256, 'v');
    WirePeer flood{"127.0.0.7", *m_node, /*rcvbuf=*/4096};
    CNode* in = RawHandshake(*m_node, flood);
    ASSERT_NE(in, nullptr);
    {
        // The kernel on loopback would buffer megabytes of answers: keep its share small.
        const int small{4096};
        const std::lock_guard lock{in->m_sock_mutex};
        ASSERT_EQ(in->m_sock->SetSockOpt(SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    }
    std::string burst;
    for (int i = 0; i < 10000; ++i) burst += net_test::V1Frame("askvkivinfo", std::string("\x00", 1));
    size_t off{0};
    ASSERT_TRUE(StepUntil({m_node.get()}, [&] {
        if (off < burst.size()) {
            const ssize_t n = send(flood.Fd(), burst.data() + off, burst.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) off += size_t(n);
        }
        return in->m_pause_send.load();
    }, 20000));
    // Paused, the peer's requests are no longer handled, and what waits to be sent stays
    // within the send buffer and one answer.
    const std::string handled{strprintf("received askvkivinfo from peer=%d", in->GetId())};
    const size_t answered = log.Count(handled);
    EXPECT_LT(answered, 10000U);
    for (int i = 0; i < 50; ++i) m_node->Step();
    EXPECT_EQ(log.Count(handled), answered);
    {
        const std::lock_guard lock{in->m_send_mutex};
        EXPECT_LE(in->m_send_memusage + in->m_transport->GetSendMemoryUsage(), 1000U * 1000U + 1000U);
    }
    // Another peer is served meanwhile.
    m_peer->Send("askvkivinfo", std::string("\x00", 1));
    ASSERT_TRUE(Await("sendvkivinfo"));
    EXPECT_FALSE(in->m_disconnect_requested);
}

} // namespace
