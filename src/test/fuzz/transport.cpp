// Peer bytes through both framings. Whatever a peer sends, a transport either ends the
// connection or hands over messages within the protocol's size limit; and whatever one of
// our transports sends reaches another of ours unchanged and in order, however the stream
// is cut on the way.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>
#include <test/net/transport_test_util.h>

#include <net.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using transport_test::Received;

const char* const TRANSPORT_KEY_INIT{"b0e0f9ab4e6e0a3f51c1f8bd1cf3c5f1a35b69f8a43c53d2ba6bfdb0f9a7dd11"};
const char* const TRANSPORT_KEY_RESP{"6f1e0a2d1ffa4d4e2a8f3c7f2e1b0d9c8a7b6c5d4e3f2a1b0c9d8e7f6a5b4c3d"};
const char* const TRANSPORT_ENT_INIT{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
const char* const TRANSPORT_ENT_RESP{"1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100"};

std::unique_ptr<Transport> MakeTransport(bool v2, bool initiating, std::vector<uint8_t> garbage = {})
{
    if (!v2) return std::make_unique<V1Transport>(/*node_id=*/0);
    return std::make_unique<V2Transport>(
        /*nodeid=*/0, initiating, transport_test::KeyFromHex(initiating ? TRANSPORT_KEY_INIT : TRANSPORT_KEY_RESP),
        transport_test::BytesFromHex(initiating ? TRANSPORT_ENT_INIT : TRANSPORT_ENT_RESP), std::move(garbage));
}

std::vector<size_t> Pieces(FuzzSplitter& in)
{
    std::vector<size_t> pieces;
    const size_t count = in.IntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < count; ++i) pieces.push_back(in.IntegralInRange<size_t>(1, 5000));
    return pieces;
}

void CheckReceivedInBounds(const std::vector<Received>& got)
{
    for (const auto& m : got) {
        assert(m.payload.size() <= MAX_PROTOCOL_MESSAGE_LENGTH);
        assert(m.type.size() <= CMessageHeader::COMMAND_SIZE);
    }
}

/** A type our own code may send: one to twelve printable characters. */
std::string SendableType(FuzzSplitter& in)
{
    static const char* const KNOWN[]{"version", "verack", "ping", "pong", "inv", "tx", "block", "headers", "addrv2"};
    if (in.Bool()) return in.PickValue(KNOWN);
    std::string type = in.String(CMessageHeader::COMMAND_SIZE);
    for (char& c : type) c = char(' ' + 1 + (static_cast<unsigned char>(c) % ('~' - ' ')));
    return type.empty() ? std::string{"x"} : type;
}

/** Moves every pending byte from one side to the other, cut into the given pieces. */
bool Pump(Transport& from, Transport& to, const std::vector<size_t>& pieces, std::vector<Received>& got)
{
    const std::vector<uint8_t> bytes = transport_test::Drain(from);
    if (bytes.empty()) return true;
    auto received = transport_test::Feed(to, bytes, pieces);
    if (!received) return false;
    for (auto& m : *received) got.push_back(std::move(m));
    return true;
}

void TransportRoundTrip(FuzzSplitter& in, bool v2)
{
    // Garbage of the input's lengths but not its bytes: a fuzzer that learns the fixed keys'
    // terminator would put it inside the garbage, which random garbage never holds.
    const auto garbage_init = transport_test::Pattern(in.IntegralInRange<size_t>(0, 64), 1);
    const auto garbage_resp = transport_test::Pattern(in.IntegralInRange<size_t>(0, 64), 2);
    auto sender = MakeTransport(v2, /*initiating=*/true, garbage_init);
    auto receiver = MakeTransport(v2, /*initiating=*/false, garbage_resp);
    const std::vector<size_t> pieces = Pieces(in);

    std::vector<Received> at_receiver, at_sender;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> sent;
    const size_t messages = in.IntegralInRange<size_t>(0, 6);
    for (size_t i = 0; i < messages; ++i) {
        CSerializedNetMsg msg = transport_test::Msg(SendableType(in), in.Bytes(3000));
        sent.emplace_back(msg.m_type, msg.m_data);
        // A v2 sender takes no message before the handshake: pump until it does.
        for (int round = 0; !sender->SetMessageToSend(msg); ++round) {
            assert(round < 4);
            assert(Pump(*sender, *receiver, pieces, at_receiver));
            assert(Pump(*receiver, *sender, pieces, at_sender));
        }
        assert(Pump(*sender, *receiver, pieces, at_receiver));
        assert(Pump(*receiver, *sender, pieces, at_sender));
    }
    assert(Pump(*sender, *receiver, pieces, at_receiver));
    assert(at_sender.empty());
    assert(at_receiver.size() == sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        assert(!at_receiver[i].reject);
        assert(at_receiver[i].type == sent[i].first);
        assert(at_receiver[i].payload == sent[i].second);
    }
}

} // namespace

FUZZ_TARGET_INIT(transport, transport_test::SetupProcess)
{
    FuzzSplitter in{buffer};
    switch (in.IntegralInRange<int>(0, 3)) {
    case 0:
    case 1: {
        // Raw peer bytes, v1 or a v2 responder (which also detects a v1 peer).
        auto t = MakeTransport(/*v2=*/in.Bool(), /*initiating=*/false);
        const std::vector<size_t> pieces = Pieces(in);
        std::vector<Received> got;
        if (const auto all = transport_test::Feed(*t, in.RemainingBytes(), pieces, &got)) {
            CheckReceivedInBounds(*all);
        } else {
            CheckReceivedInBounds(got);
        }
        (void)transport_test::Drain(*t);
        break;
    }
    case 2:
        TransportRoundTrip(in, /*v2=*/false);
        break;
    case 3:
        TransportRoundTrip(in, /*v2=*/true);
        break;
    }
}
