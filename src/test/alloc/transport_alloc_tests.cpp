// A peer announcing a large message must not make us allocate memory it has not sent.
#include <net.h>

#include <crypto/common.h>
#include <hash.h>
#include <test/alloc/alloc_counter.h>
#include <test/net/transport_test_util.h>

#include <gtest/gtest.h>

#include <vector>

using namespace transport_test;

namespace {

// Feeds raw bytes to V1 and V2 transports inside a measured closure and bounds the largest heap
// block, or the number of blocks, that the closure asked for. Input is built before measuring, so
// its own megabytes stay out of the figures. V2 cases first need a finished handshake, which
// TransportAllocPair performs in its constructor. The last test goes one layer up, through a CNode
// and its two message queues. The constant is how far, in bytes, a reservation may run ahead of
// the data received.
constexpr size_t TRANSPORT_AHEAD = 256 * 1024;

// The 16 listed bytes are the network magic and the zero-padded command; the little-endian size
// goes at offset 16. The last four bytes, the checksum, stay zero, which does no harm while the
// payload is never completed.
std::vector<uint8_t> V1HeaderAnnouncing(uint32_t size)
{
    std::vector<uint8_t> hdr{0xf9, 0xbe, 0xb5, 0xda, 'b', 'l', 'o', 'c', 'k', 0, 0, 0, 0, 0, 0, 0};
    hdr.resize(24);
    WriteLE32(hdr.data() + 16, size);
    return hdr;
}

/** A responder past the handshake and a hand-framed initiator talking to it. */
struct TransportAllocPair {
    // The order is fixed by the handshake: the peer can derive its ciphers only from our key, and
    // the first packet after its garbage terminator is the version packet, sent empty here.
    // Packets made later by the peer are then application messages.
    TransportAllocPair()
        : ours{1, false, GenerateRandomKey(), std::vector<std::byte>(32, std::byte{1}), {}},
          peer{GenerateRandomKey(), std::vector<std::byte>(32, std::byte{2}), {}, true}
    {
        auto in = peer.KeyAndGarbage();
        EXPECT_TRUE(Feed(ours, in));
        in = peer.Initialize(Drain(ours));
        Append(in, peer.Packet({}));
        EXPECT_TRUE(Feed(ours, in));
    }
    static void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& b) { to.insert(to.end(), b.begin(), b.end()); }
    V2Transport ours;
    V2Peer peer;
};

TEST(TransportAllocTest, AnnouncedSizesReserveOnlyAhead)
{
    SetupProcess();
    {
        V1Transport t{1};
        auto bytes = V1HeaderAnnouncing(4000000);
        // 25 bytes arrive in all, 24 of header and one of a 4,000,000-byte payload.
        bytes.push_back(7);
        const auto stats = test_alloc::Measure([&] { EXPECT_TRUE(Feed(t, bytes)); });
        EXPECT_LT(stats.largest, TRANSPORT_AHEAD + 8192);
    }
    {
        TransportAllocPair p;
        // A leading zero byte selects the long message form: 1 + 12 command bytes + 4,000,000 of
        // payload = 4,000,013, the largest contents accepted.
        auto packet = p.peer.Packet(std::vector<uint8_t>(4000013, 0));
        const auto stats = test_alloc::Measure([&] { EXPECT_TRUE(Feed(p.ours, std::span{packet}.first(4))); });
        EXPECT_LT(stats.largest, TRANSPORT_AHEAD + 8192);
    }
    // Over the limit: nothing is allocated for a payload at all.
    {
        V1Transport t{1};
        const auto bytes = V1HeaderAnnouncing(4000001);
        const auto stats = test_alloc::Measure([&] { EXPECT_FALSE(Feed(t, bytes)); });
        EXPECT_LT(stats.largest, 4096u);
    }
    {
        TransportAllocPair p;
        auto packet = p.peer.Packet(std::vector<uint8_t>(4000014, 0));
        // Three bytes are the whole encrypted length field, so the refusal comes from the length
        // alone, one byte above the accepted size.
        const auto stats = test_alloc::Measure([&] { EXPECT_FALSE(Feed(p.ours, std::span{packet}.first(3))); });
        EXPECT_LT(stats.largest, 4096u);
    }
}

TEST(TransportAllocTest, TrickledMessagesGrowWithWhatArrived)
{
    SetupProcess();
    const std::vector<uint8_t> payload(4000000, 0x33);
    const auto check = [&](Transport& t, const std::vector<uint8_t>& wire, size_t announced) {
        size_t received = 0;
        for (size_t pos = 0; pos < wire.size(); pos += 1024) {
            const auto piece = std::span{wire}.subspan(pos, std::min<size_t>(1024, wire.size() - pos));
            const auto stats = test_alloc::Measure([&] {
                Span<const uint8_t> view = piece;
                while (!view.empty()) {
                    ASSERT_TRUE(t.ReceivedBytes(view));
                    // Nothing here takes the finished message out, so feeding ends once it is
                    // complete.
                    if (t.ReceivedMessageComplete()) return;
                }
            });
            received += piece.size();
            ASSERT_LE(stats.largest, received + TRANSPORT_AHEAD) << pos;
            // Near the end the first bound would allow about 4,262,000 bytes; this one keeps the
            // look-ahead from passing the end of the message.
            ASSERT_LE(stats.largest, announced) << pos;
        }
        EXPECT_TRUE(t.ReceivedMessageComplete());
    };
    {
        V1Transport sender{1}, receiver{2};
        auto msg = Msg("block", payload);
        ASSERT_TRUE(sender.SetMessageToSend(msg));
        check(receiver, Drain(sender), payload.size());
    }
    {
        TransportAllocPair p;
        const auto packet = p.peer.Packet(V2Peer::ShortContents(2, payload));
        check(p.ours, packet, packet.size());
    }
}

TEST(TransportAllocTest, KeyAndGarbageShareOneBlock)
{
    SetupProcess();
    V2Transport ours{1, false, GenerateRandomKey(), std::vector<std::byte>(32, std::byte{1}), std::vector<uint8_t>(10, 0)};
    V2Peer peer{GenerateRandomKey(), std::vector<std::byte>(32, std::byte{2}), std::vector<uint8_t>(4000, 9), true};
    const auto in = peer.KeyAndGarbage();
    const auto first = test_alloc::Measure([&] { EXPECT_TRUE(Feed(ours, std::span{in}.first(1))); });
    // One byte in, the block already has room for all 4,064 bytes sent here: a 64-byte key and
    // 4,000 of garbage.
    EXPECT_EQ(first.largest, 4111u);
    const auto key_and_garbage = test_alloc::Measure([&] { EXPECT_TRUE(Feed(ours, std::span{in}.subspan(1))); });
    // The cipher set-up allocates a little; the receive buffer never again.
    EXPECT_LT(key_and_garbage.largest, 1024u);
}

TEST(TransportAllocTest, SmallMessagesReachTheHandlerWithOnlyTheirPayloadAllocated)
{
    SetupProcess();
    // A read of as many small messages as the queues keep storage for: after the first batch
    // the queues between the socket thread and the handler reuse their storage.
    struct Case {
        size_t payload;
        size_t per_message; // the payload's own block, none for an empty one
    };
    for (const Case c : {Case{8, 1}, Case{0, 0}}) {
        SCOPED_TRACE(c.payload);
        CNode node{1, nullptr, CAddress{}, 0, 0, CAddress{}, "", ConnectionType::INBOUND, false};
        const size_t count = ReceivedMsgQueue::MAX_KEPT_SLOTS;
        std::vector<uint8_t> read;
        for (size_t i = 0; i < count; ++i) {
            const auto wire = V1Wire("ping", std::vector<unsigned char>(c.payload, uint8_t(i)));
            read.insert(read.end(), wire.begin(), wire.end());
        }
        // Polling until empty leaves no message behind, so each batch starts from the same state.
        const auto hand_over = [&] {
            bool complete{false};
            EXPECT_TRUE(node.ReceiveMsgBytes(read, complete));
            node.MoveReceivedToProcessQueue();
            size_t polled{0};
            while (auto msg = node.PollMessage()) ++polled;
            EXPECT_EQ(polled, count);
        };
        // The two queues trade their storage at each hand-over: each is made once.
        hand_over();
        hand_over();
        for (int batch = 0; batch < 3; ++batch) {
            const auto stats = test_alloc::Measure(hand_over);
            // The 2 is slack for the whole batch, not per message: with empty payloads, at most
            // two allocations are allowed however many messages are read.
            EXPECT_LE(stats.count, count * c.per_message + 2) << batch;
        }
    }
}

} // namespace
