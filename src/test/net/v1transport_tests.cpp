/*
 * Runs both directions of the v1 transport against frames made by the test helpers. To send, a
 * message is set, its bytes are fetched and marked as sent, and a new message is accepted only
 * when the last one is out. To receive, ReceivedBytes eats from a span until a message is
 * complete, and GetReceivedMessage takes it out together with its buffers. A bad checksum or type
 * yields a message with the reject flag set and the stream goes on, while a wrong message start or
 * an oversized length makes receiving fail. The access structs read internal buffers to check how
 * much memory a payload holds.
 */
#include <net.h>

#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <test/net/transport_test_util.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace transport_test;

/** Reaches the stream's buffer, which DataStream keeps to itself, to read its capacity. */
struct StreamBufferOf : DataStream {
    // Naming vch through the derived struct passes the protected access check, and the resulting
    // pointer to member belongs to DataStream, so it works on any stream, not just on a
    // StreamBufferOf.
    static size_t Capacity(const DataStream& s) { return (s.*&StreamBufferOf::vch).capacity(); }
};

struct V1TransportTestAccess {
    /** The heap the payload's buffers hold: their capacities, not the transport's own count. */
    static size_t PayloadCapacity(const V1Transport& t)
    {
        const std::lock_guard lock{t.m_recv_mutex};
        size_t total = StreamBufferOf::Capacity(t.m_recv_payload);
        // A long payload lies in the stream and in further blocks, so both are added up.
        for (const auto& buf : t.m_recv_more) total += buf.capacity();
        return total;
    }
    static size_t PayloadReceived(const V1Transport& t)
    {
        const std::lock_guard lock{t.m_recv_mutex};
        return t.m_data_pos;
    }
};

namespace {

class V1TransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        transport_test::SetupProcess();
        LogInstance().EnableCategory("net");
    }
};

TEST_F(V1TransportTest, BackToBackThroughAnySplit)
{
    // A fixed seed, and plain remainders instead of a distribution, give the same cuts on every
    // run and with every library.
    std::mt19937 rng{0x51ced};
    std::vector<size_t> sizes;
    // Every small size, so that the cuts fall at every offset of headers and short payloads;
    // then sizes around the reserve step and up to the largest message, held in several buffers.
    for (size_t s = 0; s <= 300; ++s) sizes.push_back(s);
    for (size_t s : {262143, 262144, 262145, 1000000, 4000000}) sizes.push_back(s);

    V1Transport sender{1}, receiver{2};
    std::vector<uint8_t> stream;
    for (size_t i = 0; i < sizes.size(); ++i) {
        auto msg = Msg("ping", Pattern(sizes[i], i));
        // Built before the call below, because SetMessageToSend takes the payload out of msg when
        // it accepts it.
        const auto expected = V1Wire("ping", msg.m_data);
        ASSERT_TRUE(sender.SetMessageToSend(msg));
        EXPECT_TRUE(msg.m_data.empty());
        const auto wire = Drain(sender);
        ASSERT_EQ(wire, expected) << sizes[i];
        stream.insert(stream.end(), wire.begin(), wire.end());
    }

    // Random cuts, from single bytes up to many messages per call.
    std::vector<size_t> cuts;
    for (int i = 0; i < 4096; ++i) {
        const int kind = rng() % 3;
        cuts.push_back(kind == 0 ? 1 : kind == 1 ? 1 + rng() % 64 : 1 + rng() % 200000);
    }
    const auto got = Feed(receiver, stream, cuts);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        EXPECT_FALSE((*got)[i].reject);
        EXPECT_EQ((*got)[i].type, "ping");
        // The header adds 24 bytes: 4 of message start, 12 of type, 4 of size and 4 of checksum.
        EXPECT_EQ((*got)[i].wire_size, sizes[i] + 24);
        ASSERT_EQ((*got)[i].payload, Pattern(sizes[i], i)) << sizes[i];
    }

    // Byte by byte over a few small messages.
    std::vector<uint8_t> small;
    // Payloads of 0, 13, 26, 39 and 52 bytes, so the run starts with a message that ends at its
    // header. It reuses the receiver, which has to be back at a header after the long stream.
    for (unsigned i = 0; i < 5; ++i) {
        auto wire = V1Wire("tx", Pattern(i * 13, i));
        small.insert(small.end(), wire.begin(), wire.end());
    }
    const auto one_by_one = Feed(receiver, small, {1});
    ASSERT_TRUE(one_by_one);
    ASSERT_EQ(one_by_one->size(), 5u);
    EXPECT_EQ((*one_by_one)[4].payload, Pattern(52, 4));
}

TEST_F(V1TransportTest, OneCallNeverConsumesPastTheHeaderOrPayload)
{
    V1Transport receiver{1};
    auto two = V1Wire("inv", Pattern(10, 1));
    const auto second = V1Wire("inv", Pattern(3, 2));
    two.insert(two.end(), second.begin(), second.end());
    Span<const uint8_t> view{two};
    ASSERT_TRUE(receiver.ReceivedBytes(view));
    // The stream is 34 + 27 = 61 bytes. The first call stops after the header with 37 left, the
    // second after the 10 payload bytes with 27 left, which is the whole second message.
    EXPECT_EQ(view.size(), two.size() - 24);
    ASSERT_TRUE(receiver.ReceivedBytes(view));
    EXPECT_EQ(view.size(), second.size());
    EXPECT_TRUE(receiver.ReceivedMessageComplete());
}

TEST_F(V1TransportTest, PayloadBufferStaysWithinReachOfTheReceivedBytes)
{
    // A peer may announce 4 MB and send little: what the payload holds may run at most
    // MAX_RESERVE_AHEAD beyond the bytes that came, and never past the announced size.
    struct Case {
        size_t payload;
        std::vector<size_t> pieces; // cycled; empty: all at once
    };
    const std::vector<Case> cases{
        {0, {}},
        {1000, {1}},
        {300000, {65536}},
        {1000000, {65536}},
        {1000000, {1, 7, 65536, 300000}},
        {4000000, {}},
        {4000000, {65536}},
        {1000000, {600000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload << " bytes in pieces of " << (c.pieces.empty() ? 0 : c.pieces[0]));
        V1Transport t{1};
        const auto wire = V1Wire("block", Pattern(c.payload, 3));
        Span<const uint8_t> bytes{wire};
        size_t piece = 0, worst_excess = 0, shortfall = 0;
        std::optional<CReceivedNetMsg> msg;
        while (!bytes.empty()) {
            const size_t n = c.pieces.empty() ? bytes.size() : std::min(bytes.size(), c.pieces[piece++ % c.pieces.size()]);
            Span<const uint8_t> view = bytes.first(n);
            bytes = bytes.subspan(n);
            // A call stops at the end of the header at the latest, so one piece can need several;
            // the buffers are measured after each.
            while (!view.empty()) {
                ASSERT_TRUE(t.ReceivedBytes(view));
                const size_t held = V1TransportTestAccess::PayloadCapacity(t);
                const size_t received = V1TransportTestAccess::PayloadReceived(t);
                // After the first piece of 65536 bytes, 65512 belong to the payload, so of 1000000
                // announced bytes the buffers may hold the lesser of 1000000 and 65512 +
                // MAX_RESERVE_AHEAD.
                const size_t allowed = std::min(c.payload, received + V1Transport::MAX_RESERVE_AHEAD);
                if (held > allowed) worst_excess = std::max(worst_excess, held - allowed);
                // Holding less than was received would mean that the measure misses a buffer, and
                // the check on the excess would prove nothing.
                if (held < received) shortfall = std::max(shortfall, received - held);
                if (t.ReceivedMessageComplete()) {
                    // Starts as true so that a call that leaves the flag unset fails the test.
                    bool reject{true};
                    msg.emplace(t.GetReceivedMessage(std::chrono::microseconds{0}, reject));
                    EXPECT_FALSE(reject);
                    EXPECT_EQ(V1TransportTestAccess::PayloadCapacity(t), 0u) << "the buffers went with the message";
                }
            }
        }
        EXPECT_EQ(worst_excess, 0u);
        EXPECT_EQ(shortfall, 0u);
        ASSERT_TRUE(msg);
        EXPECT_EQ(StreamBufferOf::Capacity(msg->m_payload), c.payload) << "the payload is one block of its exact size";
        const auto want = Pattern(c.payload, 3);
        ASSERT_EQ(msg->m_payload.size(), want.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), UCharCast(msg->m_payload.data())));
    }
}

TEST_F(V1TransportTest, HeaderEdges)
{
    LogCapture log;
    {
        // Exactly the limit is accepted; one more fails at the header, before any payload.
        V1Transport at_limit{1}, over{2};
        auto hdr = V1Wire("block", {});
        // The size field starts at byte 16, after the message start and the type. The checksum is
        // still that of an empty payload, which does not matter here because no payload follows.
        WriteLE32(hdr.data() + 16, 4000000);
        Span<const uint8_t> view{hdr};
        EXPECT_TRUE(at_limit.ReceivedBytes(view));
        EXPECT_FALSE(at_limit.ReceivedMessageComplete());
        WriteLE32(hdr.data() + 16, 4000001);
        view = Span<const uint8_t>{hdr};
        EXPECT_FALSE(over.ReceivedBytes(view));
        EXPECT_EQ(log.Matching("Header error: Size too large (block, 4000001 bytes), peer=2").size(), 1u);
    }
    {
        // The empty payload carries the double SHA-256 of nothing.
        const auto empty = V1Wire("verack", {});
        EXPECT_EQ(std::vector<uint8_t>(empty.begin() + 20, empty.end()), (std::vector<uint8_t>{0x5d, 0xf6, 0xe0, 0xe2}));
        V1Transport receiver{3};
        Span<const uint8_t> view{empty};
        ASSERT_TRUE(receiver.ReceivedBytes(view));
        EXPECT_TRUE(receiver.ReceivedMessageComplete());
        bool reject{true};
        const auto msg = receiver.GetReceivedMessage(std::chrono::microseconds{7}, reject);
        EXPECT_FALSE(reject);
        EXPECT_EQ(msg.m_type, "verack");
        EXPECT_EQ(msg.m_wire_size, 24u);
        EXPECT_EQ(msg.m_time, std::chrono::microseconds{7});
    }
    {
        // A wrong checksum and a byte after the first NUL reject that message only.
        auto bad_sum = V1Wire("ping", Pattern(8, 1));
        bad_sum[21] ^= 0x40;
        auto bad_type = V1Wire("ping", Pattern(8, 2));
        // Index 6 of the type field. The letters of ping fill 0 to 3 and NULs follow, so the x
        // stands after the first NUL.
        bad_type[4 + 6] = 'x';
        const auto good = V1Wire("pong", Pattern(8, 3));
        std::vector<uint8_t> stream;
        // A good message follows each bad one to show that the rejection does not spill over.
        for (const auto& part : std::vector<std::vector<uint8_t>>{bad_sum, good, bad_type, good}) stream.insert(stream.end(), part.begin(), part.end());
        V1Transport receiver{4};
        const auto got = Feed(receiver, stream);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), 4u);
        EXPECT_TRUE((*got)[0].reject);
        EXPECT_FALSE((*got)[1].reject);
        EXPECT_EQ((*got)[1].payload, Pattern(8, 3));
        EXPECT_TRUE((*got)[2].reject);
        EXPECT_FALSE((*got)[3].reject);
        EXPECT_EQ(log.Matching("Header error: Wrong checksum (ping, 8 bytes)").size(), 1u);
        EXPECT_EQ(log.Matching("Header error: Invalid message type (ping").size(), 1u);
    }
    {
        V1Transport receiver{5};
        const auto foreign = V1Wire("version", {}, {0x0b, 0x11, 0x0a, 0x08});
        EXPECT_FALSE(Feed(receiver, foreign));
        EXPECT_EQ(log.Matching("Header error: Wrong MessageStart 0b110a08 received, peer=5").size(), 1u);
        // The receive side is reset and parses the next header.
        EXPECT_TRUE(Feed(receiver, V1Wire("ping", {})));
    }
}

TEST_F(V1TransportTest, SendSideStepsAndMoreFlag)
{
    V1Transport t{1};
    auto empty = Msg("verack", {});
    ASSERT_TRUE(t.SetMessageToSend(empty));
    {
        const auto s = t.GetBytesToSend(false);
        EXPECT_EQ(s.bytes.size(), 24u);
        EXPECT_FALSE(s.more);
        EXPECT_EQ(s.msg_type, "verack");
        // With the argument true, more is set even though this message has nothing after its
        // header.
        EXPECT_TRUE(t.GetBytesToSend(true).more);
    }
    auto next = Msg("ping", Pattern(8, 1));
    t.MarkBytesSent(23);
    // One byte of the header is still due, so next is refused; it stays whole and is accepted
    // below.
    EXPECT_FALSE(t.SetMessageToSend(next));
    t.MarkBytesSent(1);
    // An empty payload is done once its header is out.
    ASSERT_TRUE(t.SetMessageToSend(next));
    EXPECT_TRUE(t.GetBytesToSend(false).more); // the payload follows the header
    t.MarkBytesSent(24);
    auto third = Msg("pong", {});
    EXPECT_FALSE(t.SetMessageToSend(third));
    EXPECT_FALSE(t.GetBytesToSend(false).more);
    // The 8-byte payload is still held here, as only the header has been marked as sent.
    EXPECT_GT(t.GetSendMemoryUsage(), sizeof(CSerializedNetMsg));
    t.MarkBytesSent(7);
    EXPECT_FALSE(t.SetMessageToSend(third));
    t.MarkBytesSent(1);
    // The sent payload's block is given back.
    EXPECT_EQ(t.GetSendMemoryUsage(), sizeof(CSerializedNetMsg));
    EXPECT_TRUE(t.SetMessageToSend(third));
    EXPECT_FALSE(t.ShouldReconnectV1());
    EXPECT_EQ(t.GetInfo().transport_type, TransportProtocolType::V1);
    EXPECT_FALSE(t.GetInfo().session_id);
}

TEST(SerializedNetMsgTest, MemoryUsageCountsTheHeapBlock)
{
    CSerializedNetMsg msg;
    EXPECT_EQ(msg.GetMemoryUsage(), sizeof(CSerializedNetMsg));
    msg.m_data.reserve(1);
    // The heap block counts with rounding and overhead, 32 bytes for a reserve of 1 and 128 for
    // 100, while a vector without a block adds nothing.
    EXPECT_EQ(msg.GetMemoryUsage(), sizeof(CSerializedNetMsg) + 32);
    msg.m_data.reserve(100);
    EXPECT_EQ(msg.GetMemoryUsage(), sizeof(CSerializedNetMsg) + 128);
}

TEST_F(V1TransportTest, CorruptionByField)
{
    LogCapture log;
    const auto first = V1Wire("headers", Pattern(10, 1));
    const auto next = V1Wire("pong", Pattern(5, 2));
    for (size_t pos = 0; pos < first.size(); ++pos) {
        auto stream = first;
        stream[pos] ^= 0x01;
        stream.insert(stream.end(), next.begin(), next.end());
        V1Transport receiver{9};
        const auto got = Feed(receiver, stream);
        SCOPED_TRACE(pos);
        if (pos < 4) {
            EXPECT_FALSE(got); // wrong message start
        } else if (pos < 16) {
            // The type is not protected: a printable replacement arrives under that type.
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), 2u);
            const char flipped = static_cast<char>(stream[pos]);
            // The word headers fills the first 7 places, and its letters stay printable with the
            // lowest bit flipped, as h becomes i. In the padding after it a NUL becomes 0x01,
            // which gets the message rejected.
            if (pos - 4 < 7 && flipped >= 0x20 && flipped <= 0x7e) {
                EXPECT_FALSE((*got)[0].reject);
                EXPECT_NE((*got)[0].type, "headers");
            } else {
                EXPECT_TRUE((*got)[0].reject);
            }
            EXPECT_FALSE((*got)[1].reject);
        } else if (pos < 20) {
            // The size: too large fails at once, otherwise the frames drift and checksums fail.
            if (got) {
                for (const auto& m : *got) EXPECT_NE(m.payload, Pattern(10, 1));
            }
        } else {
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), 2u);
            // A flip in the checksum or in the payload shows as the same mismatch, and the size is
            // intact, so the next message is found in its place.
            EXPECT_TRUE((*got)[0].reject);
            EXPECT_FALSE((*got)[1].reject);
            EXPECT_EQ((*got)[1].payload, Pattern(5, 2));
        }
    }
}

} // namespace
