/*
 * Runs V2Transport against V2Peer, whose streams are checked against the digests in v2_model,
 * against a second V2Transport, and against plain v1 streams. The usual path is that Drain takes
 * the bytes one side wants to send, the test cuts, joins or alters them, and Feed pushes them into
 * the other side, returning the messages or nothing once the transport has failed. Handshake steps
 * have a fixed order, since neither side can frame a packet before it has the other's 64-byte key.
 * Packets must then arrive in the order they were made, because the ciphers advance with each one.
 * Failures are told apart by their log text.
 */
#include <net.h>

#include <crypto/common.h>
#include <logging.h>
#include <test/net/transport_test_util.h>
#include <test/net/v2_model_tables.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <string>
#include <vector>

using namespace transport_test;

namespace {

// ---------------------------------------------------------------------------------------
// The message formulas of tools/gen_transport_tables.py.

const std::vector<std::string> MODEL_LONG_TYPES{"version", "sendvkivinfo", "verack", "getaddr", "wtxidrelay"};

// Cycles through the 28 types that have a one-byte id, then the five that are spelled out, so both
// encodings occur in every 33 messages. Ids start at 1, hence the k + 1: i = 0 gives
// V2_SHORT_IDS[1], i = 28 gives "version", and i = 33 starts again at V2_SHORT_IDS[1].
std::string ModelMessageType(int i)
{
    const int n_short = 28;
    const int k = i % (n_short + static_cast<int>(MODEL_LONG_TYPES.size()));
    return k < n_short ? V2_SHORT_IDS[k + 1] : MODEL_LONG_TYPES[k - n_short];
}

// The length steps by 37 and wraps at 300: i = 0 is empty, i = 8 has 296 bytes and i = 9 has 33.
// The digests depend on these exact bytes, so a change here needs new tables.
std::vector<uint8_t> ModelPayload(int i)
{
    std::vector<uint8_t> out((i * 37) % 300);
    for (size_t j = 0; j < out.size(); ++j) out[j] = (i + 3 * j) & 0xff;
    return out;
}

// The salt keeps the two sides' garbage different: the model uses 1 for the initiator and 2 for
// the responder.
std::vector<uint8_t> ModelGarbage(size_t n, unsigned salt)
{
    std::vector<uint8_t> out(n);
    for (size_t j = 0; j < n; ++j) out[j] = (salt + 7 * j) & 0xff;
    return out;
}

// Decoys run from 0 to 39 bytes. Number 0 is empty, number 1 has 11 bytes and number 4 wraps to 4,
// so an ignored packet without contents is covered too.
std::vector<uint8_t> ModelDecoy(int k)
{
    std::vector<uint8_t> out((k * 11) % 40);
    for (size_t j = 0; j < out.size(); ++j) out[j] = (k + 5 * j) & 0xff;
    return out;
}

// Picks the encoding by searching the id table for the type. A hit costs one byte before the
// payload, a miss costs 13: a zero byte and a 12-byte name field.
std::vector<uint8_t> ModelContents(int i)
{
    const auto type = ModelMessageType(i);
    for (uint8_t id = 1; id <= 28; ++id) {
        if (V2_SHORT_IDS[id] == type) return V2Peer::ShortContents(id, ModelPayload(i));
    }
    return V2Peer::LongContents(type, ModelPayload(i));
}

void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) { to.insert(to.end(), bytes.begin(), bytes.end()); }

class V2TransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetupProcess();
        // Several tests count log lines, and the transport's messages need this category switched
        // on to be captured.
        LogInstance().EnableCategory("net");
    }
};

// Each case in both roles: the peer's stream, rebuilt here and checked against the model,
// goes in with decoys in every allowed place; what our side sends must be the model's stream.
TEST_F(V2TransportTest, MatchesTheModelInBothRoles)
{
    // A fixed seed makes the cuts the same on every run, so a failure can be repeated.
    std::mt19937 rng{0xc0de};
    for (const auto& c : v2_model::CASES) {
        for (const bool we_initiate : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.init_garbage << "/" << c.resp_garbage << (we_initiate ? " initiator" : " responder"));
            // The case table is laid out by initiator and responder. These lines turn it into ours
            // and theirs, so the rest of the body serves both roles.
            const auto ours_key = KeyFromHex(we_initiate ? c.init_key : c.resp_key);
            const auto ours_ent = BytesFromHex(we_initiate ? c.init_entropy : c.resp_entropy);
            const auto theirs_key = KeyFromHex(we_initiate ? c.resp_key : c.init_key);
            const auto theirs_ent = BytesFromHex(we_initiate ? c.resp_entropy : c.init_entropy);
            const size_t ours_garbage = we_initiate ? c.init_garbage : c.resp_garbage;
            const size_t theirs_garbage = we_initiate ? c.resp_garbage : c.init_garbage;

            V2Transport ours{1, we_initiate, ours_key, ours_ent, ModelGarbage(ours_garbage, we_initiate ? 1 : 2)};
            V2Peer peer{theirs_key, theirs_ent, ModelGarbage(theirs_garbage, we_initiate ? 2 : 1), !we_initiate};

            std::vector<uint8_t> out;
            std::vector<uint8_t> in = peer.KeyAndGarbage();
            if (!we_initiate) {
                // A responder says nothing before the peer's first bytes.
                EXPECT_TRUE(ours.GetBytesToSend(false).bytes.empty());
                // The responder has to see the peer's key before it answers. These bytes are now
                // consumed, so the buffer is emptied to keep them from being fed a second time
                // below.
                auto first = Feed(ours, in);
                ASSERT_TRUE(first);
                in.clear();
            }
            Append(out, Drain(ours));
            // Initialize needs our key, which is why Drain comes first. What it returns goes
            // between the peer's garbage and its first packet.
            Append(in, peer.Initialize(out));
            // The garbage is authenticated by the first packet after the terminator, even when
            // that packet is a decoy. The version packet is then the first one not marked to be
            // ignored.
            Append(in, peer.Packet(ModelDecoy(0), true)); // carries the garbage
            Append(in, peer.Packet(ModelDecoy(1), true));
            Append(in, peer.Packet({}));                  // version
            for (int i = 0; i < v2_model::MESSAGE_COUNT; ++i) {
                // The + 2 continues the numbering after the two handshake decoys, so the decoy
                // before message 0 is number 2.
                if (i % v2_model::DECOY_EVERY == 0) Append(in, peer.Packet(ModelDecoy(i + 2), true));
                Append(in, peer.Packet(ModelContents(i)));
            }
            const auto& theirs_digest = we_initiate ? c.resp_decoys : c.init_decoys;
            // As responder we have already fed the key and garbage and cleared them from the
            // buffer, so they are put back in front for the digest.
            std::vector<uint8_t> whole = we_initiate ? in : peer.KeyAndGarbage();
            if (!we_initiate) Append(whole, in);
            // Checking the peer's stream before it is fed separates the two causes of failure: a
            // mismatch here lies with the peer or the tables, not with the transport under test.
            ASSERT_EQ(whole.size(), theirs_digest.size);
            ASSERT_EQ(Sha256Hex(whole), theirs_digest.sha256);
            EXPECT_EQ(HexStr(peer.Cipher().GetSessionID()), c.session_id);
            EXPECT_EQ(HexStr(peer.Cipher().GetSendGarbageTerminator()), we_initiate ? c.resp_send_terminator : c.init_send_terminator);

            std::vector<size_t> cuts;
            // Odd entries cut 1 to 7 bytes and even ones 1 to 900, so that length fields get split
            // and several packets can also share one piece.
            for (int i = 0; i < 64; ++i) cuts.push_back(1 + rng() % (i % 2 ? 7 : 900));
            const auto got = Feed(ours, in, cuts);
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), size_t(v2_model::MESSAGE_COUNT));
            for (int i = 0; i < v2_model::MESSAGE_COUNT; ++i) {
                ASSERT_FALSE((*got)[i].reject) << i;
                ASSERT_EQ((*got)[i].type, ModelMessageType(i)) << i;
                ASSERT_EQ((*got)[i].payload, ModelPayload(i)) << i;
                // Twenty bytes surround the contents: 3 of encrypted length, 1 header byte and a
                // 16-byte tag. An empty packet therefore takes 20 bytes on the wire.
                ASSERT_EQ((*got)[i].wire_size, ModelContents(i).size() + 20) << i;
            }
            const auto info = ours.GetInfo();
            EXPECT_EQ(info.transport_type, TransportProtocolType::V2);
            ASSERT_TRUE(info.session_id);
            EXPECT_EQ(HexStr(*info.session_id), c.session_id);

            for (int i = 0; i < v2_model::MESSAGE_COUNT; ++i) {
                // Draining first frees the single send slot. For the initiator the first pass also
                // collects the terminator and version packet, which it could not frame until the
                // peer's key had arrived.
                Append(out, Drain(ours));
                auto msg = Msg(ModelMessageType(i), ModelPayload(i));
                ASSERT_TRUE(ours.SetMessageToSend(msg)) << i;
                EXPECT_FALSE(ours.SetMessageToSend(msg)); // one packet buffered at most
            }
            Append(out, Drain(ours));
            const auto& ours_digest = we_initiate ? c.init_plain : c.resp_plain;
            // The buffer has been collecting since the first Drain, so the digest covers our key,
            // garbage, terminator and version packet as well as the messages.
            EXPECT_EQ(out.size(), ours_digest.size);
            EXPECT_EQ(Sha256Hex(out), ours_digest.sha256);
        }
    }
}

/** Our responder after a hand-framed initiator's handshake, version packet included. */
struct HandFramedPair {
    // Runs the handshake to its end, so a test can start with ordinary packets. Keys and entropy
    // come from the first model case, and our side uses id 7, which the expected log lines
    // contain. The checks are EXPECT because ASSERT returns from the function, which a constructor
    // does not allow.
    HandFramedPair(std::vector<uint8_t> peer_garbage = {})
        : ours{7, false, KeyFromHex(v2_model::CASES[0].resp_key), BytesFromHex(v2_model::CASES[0].resp_entropy), {}},
          peer{KeyFromHex(v2_model::CASES[0].init_key), BytesFromHex(v2_model::CASES[0].init_entropy), std::move(peer_garbage), true}
    {
        auto in = peer.KeyAndGarbage();
        EXPECT_TRUE(Feed(ours, in));
        const auto out = Drain(ours);
        in = peer.Initialize(out);
        // Without this empty version packet the first packet of a test would be taken as the
        // version and not delivered as a message.
        Append(in, peer.Packet({}));
        EXPECT_TRUE(Feed(ours, in));
    }
    V2Transport ours;
    V2Peer peer;
};

TEST_F(V2TransportTest, TypesOfReceivedContents)
{
    LogCapture log;
    HandFramedPair p;
    const std::vector<uint8_t> payload{1, 2, 3};
    struct Case {
        std::vector<uint8_t> contents;
        bool reject;
        std::string type;
    };
    // Builds the long form: a zero byte, the name padded with zeros to 12 bytes, then the payload.
    // With the 3-byte payload that makes 16 bytes of contents.
    auto long_field = [&](std::vector<uint8_t> field) {
        field.resize(12);
        std::vector<uint8_t> out{0};
        Append(out, field);
        Append(out, payload);
        return out;
    };
    // Ids 29 and 32 are accepted with an empty type, while 33 and 255 are rejected. In a name,
    // 0x7f passes and 0x1f does not, and nothing but zeros may follow the first zero. A field of
    // zeros alone gives an empty type, and a name of exactly 12 bytes needs no padding.
    const std::vector<Case> cases{
        {V2Peer::ShortContents(29, payload), false, ""},
        {V2Peer::ShortContents(32, payload), false, ""},
        {V2Peer::ShortContents(33, payload), true, ""},
        {V2Peer::ShortContents(255, payload), true, ""},
        {V2Peer::ShortContents(18, payload), false, "ping"},
        {long_field({'a', 0x1f, 'b'}), true, ""},
        {long_field({'a', 'b', 0, 'c'}), true, ""},
        {long_field({'a', 0x7f}), false, "a\x7f"},
        {long_field({}), false, ""},
        {std::vector<uint8_t>{0, 'x', 'y'}, true, ""}, // field shorter than 12 bytes
        {long_field({'s', 'e', 'n', 'd', 'v', 'k', 'i', 'v', 'i', 'n', 'f', 'o'}), false, "sendvkivinfo"},
    };
    for (const auto& c : cases) {
        auto in = p.peer.Packet(c.contents);
        // A pong follows each case in the same stream. It can only be decrypted if the packet
        // before it, rejected or not, was consumed whole and moved the cipher on by one.
        const auto next = V2Peer::ShortContents(19, payload);
        Append(in, p.peer.Packet(next));
        const auto got = Feed(p.ours, in);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), 2u);
        EXPECT_EQ((*got)[0].reject, c.reject) << HexStr(c.contents);
        EXPECT_EQ((*got)[0].wire_size, c.contents.size() + 20);
        if (!c.reject) {
            EXPECT_EQ((*got)[0].type, c.type);
            EXPECT_EQ((*got)[0].payload, payload);
        }
        // The connection stays.
        EXPECT_FALSE((*got)[1].reject);
        EXPECT_EQ((*got)[1].type, "pong");
    }
    // Two of the rejected cases have 16 bytes of contents: the name with 0x1f and the one with a
    // letter after the zero. The other rejected cases are 3 or 4 bytes long and log a different
    // size.
    EXPECT_EQ(log.Matching("V2 transport error: invalid message type (16 bytes contents), peer=7").size(), 2u);
}

TEST_F(V2TransportTest, ContentsLimit)
{
    LogCapture log;
    {
        HandFramedPair p;
        // Contents may be at most 4000013 bytes. With a one-byte id that leaves 4000012 for the
        // payload; in the long form 13 bytes go to the name, which leaves exactly 4000000.
        const std::vector<uint8_t> big(4000012, 0x5a);
        auto in = p.peer.Packet(V2Peer::ShortContents(2, big));
        Append(in, p.peer.Packet(V2Peer::LongContents("version", std::vector<uint8_t>(4000000, 1))));
        const auto got = Feed(p.ours, in, {70000, 1, 3});
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), 2u);
        EXPECT_EQ((*got)[0].type, "block");
        EXPECT_EQ((*got)[0].payload.size(), 4000012u);
        EXPECT_EQ((*got)[0].wire_size, 4000013u + 20);
        EXPECT_EQ((*got)[1].type, "version");
        EXPECT_EQ((*got)[1].payload.size(), 4000000u);
    }
    {
        HandFramedPair p;
        const auto packet = p.peer.Packet(std::vector<uint8_t>(4000014, 0));
        // The size is judged as soon as the three length bytes are in: the first two are accepted
        // and the third fails, before any contents have been received.
        for (size_t i = 0; i < 3; ++i) {
            Span<const uint8_t> one = std::span{packet}.subspan(i, 1);
            EXPECT_EQ(p.ours.ReceivedBytes(one), i < 2) << i;
        }
        EXPECT_EQ(log.Matching("V2 transport error: packet too large (4000014 bytes), peer=7").size(), 1u);
    }
}

TEST_F(V2TransportTest, BackToBackThroughAnySplit)
{
    std::mt19937 rng{0xb2b};
    V2Transport init{1, true}, resp{2, false};
    EXPECT_EQ(init.GetInfo().transport_type, TransportProtocolType::DETECTING);
    auto msg = Msg("ping", {});
    EXPECT_FALSE(init.SetMessageToSend(msg)); // not before the handshake is done

    // Handshake through single bytes.
    auto a = Drain(init);
    // The responder has to decide between v1 and v2, and then find the end of the garbage, with
    // one new byte at a time.
    ASSERT_TRUE(Feed(resp, a, {1}));
    auto b = Drain(resp);
    EXPECT_EQ(resp.GetInfo().transport_type, TransportProtocolType::DETECTING);
    ASSERT_TRUE(Feed(init, b, {1}));
    // Version packet not seen yet by the responder.
    EXPECT_EQ(resp.GetInfo().transport_type, TransportProtocolType::DETECTING);
    // The initiator has by now read the responder's version packet, so it knows the session is v2.
    // The responder waits for the initiator's terminator and version, which are drained next.
    EXPECT_EQ(init.GetInfo().transport_type, TransportProtocolType::V2);
    a = Drain(init);
    ASSERT_TRUE(Feed(resp, a));
    ASSERT_EQ(resp.GetInfo().transport_type, TransportProtocolType::V2);
    EXPECT_EQ(*resp.GetInfo().session_id, *init.GetInfo().session_id);

    std::vector<std::pair<std::string, size_t>> msgs;
    // Every small size, past one rekeying of the ciphers (every 224 packets); then sizes
    // around the reserve step and up to the largest message.
    for (size_t s = 0; s <= 300; ++s) msgs.emplace_back(s % 3 ? "tx" : "sendheaders", s);
    // 262144 is 256 KiB; its two neighbours test growth of the receive buffer on both sides of
    // that step.
    for (size_t s : {262143, 262144, 262145, 1000000, 4000000}) msgs.emplace_back("sendvkivinfo", s);
    // Each direction has its own cipher state, so a pass one way proves nothing about the other
    // and both are run.
    for (auto* sender : {&init, &resp}) {
        auto* receiver = sender == &init ? &resp : &init;
        std::vector<uint8_t> stream;
        for (size_t i = 0; i < msgs.size(); ++i) {
            auto m = Msg(msgs[i].first, Pattern(msgs[i].second, i));
            ASSERT_TRUE(sender->SetMessageToSend(m));
            // Asking does not use the bytes up: Drain still gets the whole packet afterwards, as
            // the comparison at the receiver shows.
            EXPECT_EQ(sender->GetBytesToSend(true).msg_type, msgs[i].first);
            EXPECT_TRUE(sender->GetBytesToSend(true).more);
            Append(stream, Drain(*sender));
        }
        std::vector<size_t> cuts;
        // About a third of the cuts are 1 to 3 bytes, short enough to split a length field. The
        // others reach 150000 bytes and can hold many small packets at once.
        for (int i = 0; i < 4096; ++i) cuts.push_back(rng() % 3 == 0 ? 1 + rng() % 3 : 1 + rng() % 150000);
        const auto got = Feed(*receiver, stream, cuts);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->size(), msgs.size());
        for (size_t i = 0; i < msgs.size(); ++i) {
            ASSERT_EQ((*got)[i].type, msgs[i].first);
            ASSERT_EQ((*got)[i].payload, Pattern(msgs[i].second, i)) << i;
        }
    }
}

/** Our initiator's handshake and three messages, with the packet boundaries. */
struct CorruptionStream {
    std::vector<uint8_t> bytes;
    // Offsets just past each region. With 10 bytes of garbage they are 64, 74 and 90.
    size_t key_end, garbage_end, terminator_end;
    // The length of the stream is added as a last entry, so packet k always ends where entry k + 1
    // begins.
    std::vector<size_t> packet_starts; // version, then the three messages
};

TEST_F(V2TransportTest, CorruptionByRegion)
{
    LogCapture log;
    const auto& c = v2_model::CASES[0];
    const auto resp_key = KeyFromHex(c.resp_key);
    const auto resp_ent = BytesFromHex(c.resp_entropy);
    // The key and entropy are the same for every responder. The recorded stream is encrypted for
    // that one public key, so a responder with another key could not read even the unaltered
    // bytes.
    const auto make_responder = [&] { return std::make_unique<V2Transport>(3, false, resp_key, resp_ent, std::vector<uint8_t>{}); };

    CorruptionStream s;
    {
        V2Transport init{1, true, KeyFromHex(c.init_key), BytesFromHex(c.init_entropy), ModelGarbage(10, 1)};
        auto resp = make_responder();
        s.bytes = Drain(init);
        s.key_end = 64;
        s.garbage_end = 74;
        ASSERT_TRUE(Feed(*resp, s.bytes));
        ASSERT_TRUE(Feed(init, Drain(*resp)));
        const auto hs = Drain(init);
        // Computed before the second part is appended, while the buffer holds just the key and
        // garbage: 74 + 16 = 90.
        s.terminator_end = s.bytes.size() + 16;
        Append(s.bytes, hs);
        s.packet_starts.push_back(s.terminator_end);
        for (int i = 0; i < 3; ++i) {
            s.packet_starts.push_back(s.bytes.size());
            auto m = Msg("inv", Pattern(5, i));
            ASSERT_TRUE(init.SetMessageToSend(m));
            Append(s.bytes, Drain(init));
        }
        // The control run: this responder has already had the first 74 bytes and must accept the
        // rest unaltered. Otherwise the failures below would prove nothing.
        ASSERT_TRUE(Feed(*resp, std::span{s.bytes}.subspan(s.garbage_end)));
    }
    s.packet_starts.push_back(s.bytes.size());

    // The first part is enough to exhaust the search for a terminator, 4095 bytes of garbage plus
    // 16. The second is longer than the largest packet, so a length that was corrupted but still
    // allowed is filled up and its tag gets checked.
    const std::vector<uint8_t> filler(4111 + 4000100, 0);
    for (size_t pos = 0; pos < s.bytes.size(); ++pos) {
        SCOPED_TRACE(pos);
        for (const uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}}) {
            auto bytes = s.bytes;
            bytes[pos] ^= flip;
            auto resp = make_responder();
            // The log is shared by all rounds, so only lines added after this point belong to the
            // current flip.
            size_t before = log.Lines().size();
            std::vector<Received> partial;
            // Feed returns nothing on failure, so messages completed before the error are taken
            // from partial instead.
            auto got = Feed(*resp, bytes, {}, &partial);
            size_t delivered = got ? got->size() : partial.size();
            // Filler until the responder gives up, in pieces so that it stops early.
            std::optional<std::vector<Received>> more = got;
            if (got) {
                std::vector<Received> later;
                more = Feed(*resp, filler, {4096}, &later);
                delivered += more ? more->size() : later.size();
            }
            EXPECT_FALSE(more) << "never failed";
            // Messages that end before the flipped byte arrive; none after it.
            size_t whole_before = 0;
            // Starts at 1 because the version packet is not delivered as a message. A flip inside
            // the second message gives 1: the first ends at or before pos, the second does not.
            for (size_t k = 1; k + 1 < s.packet_starts.size(); ++k) {
                if (s.packet_starts[k + 1] <= pos) ++whole_before;
            }
            EXPECT_EQ(delivered, whole_before);

            const auto lines = log.Lines();
            std::string why;
            for (size_t k = before; k < lines.size(); ++k) why += lines[k];
            if (pos < s.key_end || (pos >= s.garbage_end && pos < s.terminator_end)) {
                // A changed key still decodes, as any 64 bytes do, but leads to another shared
                // secret and so to another expected terminator. A changed terminator is simply
                // never matched. Either way the search runs to its limit.
                EXPECT_NE(why.find("missing garbage terminator"), std::string::npos) << why;
            } else if (pos < s.garbage_end) {
                // The terminator is found as usual, but the garbage is authenticated data of the
                // first packet, whose tag no longer fits.
                EXPECT_NE(why.find("packet decryption failure"), std::string::npos) << why;
            } else {
                size_t packet_start = 0;
                // Finds the packet that holds pos, the last start not beyond it. The final entry
                // is the stream's length and is never reached.
                for (size_t start : s.packet_starts) {
                    if (start <= pos) packet_start = start;
                }
                // The length is little endian, so the top bit of its third byte adds 8388608, far
                // above the limit. The low bit of that byte adds 65536, which is allowed, and the
                // error then shows only at the tag.
                if (pos - packet_start < 3 && flip == 0x80 && pos - packet_start == 2) {
                    EXPECT_NE(why.find("packet too large"), std::string::npos) << why;
                } else {
                    EXPECT_NE(why.find("packet decryption failure"), std::string::npos) << why;
                }
            }
        }
    }
}

// Builds a v1 message by hand: 4 bytes of magic, 12 of type, 4 of little-endian size and the first
// 4 of the payload's hash. With the 100-byte payload this makes 124 bytes.
std::vector<uint8_t> V1VersionWire(const std::vector<uint8_t>& magic)
{
    std::vector<uint8_t> out(magic);
    const std::string type = "version";
    std::vector<uint8_t> field(12, 0);
    std::copy(type.begin(), type.end(), field.begin());
    Append(out, field);
    const auto payload = Pattern(100, 1);
    uint8_t size[4];
    WriteLE32(size, payload.size());
    out.insert(out.end(), size, size + 4);
    const uint256 hash = Hash(payload);
    out.insert(out.end(), hash.begin(), hash.begin() + 4);
    Append(out, payload);
    return out;
}

TEST_F(V2TransportTest, FallBackToV1)
{
    const std::vector<uint8_t> main_magic{0xf9, 0xbe, 0xb5, 0xda};
    auto wire = V1VersionWire(main_magic);
    // This is a second version message, whatever the variable is called, so the stream holds two
    // equal messages and 248 bytes.
    const auto ping = V1VersionWire(main_magic);
    Append(wire, ping);
    // The choice of protocol needs 16 bytes, the magic and the type. Pieces of 15 and 2 bytes
    // leave it one short and then run past it, so bytes on both sides of the decision must reach
    // the v1 parser.
    for (const std::vector<size_t>& cuts : {std::vector<size_t>{1}, std::vector<size_t>{}, std::vector<size_t>{15, 2}}) {
        V2Transport resp{1, false};
        V1Transport plain{1};
        const auto got = Feed(resp, wire, cuts);
        // A plain V1Transport given the same pieces sets the expected result, which shows that
        // nothing buffered during detection is lost or repeated.
        const auto want = Feed(plain, wire, cuts);
        ASSERT_TRUE(got && want);
        ASSERT_EQ(got->size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            EXPECT_EQ((*got)[i].type, (*want)[i].type);
            EXPECT_EQ((*got)[i].payload, (*want)[i].payload);
            EXPECT_FALSE((*got)[i].reject);
        }
        EXPECT_EQ(resp.GetInfo().transport_type, TransportProtocolType::V1);
        // It answers in v1 framing.
        auto m = Msg("verack", {});
        ASSERT_TRUE(resp.SetMessageToSend(m));
        const auto out = Drain(resp);
        // An empty message is just the v1 header: 4 + 12 + 4 + 4 bytes.
        ASSERT_EQ(out.size(), 24u);
        EXPECT_TRUE(std::equal(main_magic.begin(), main_magic.end(), out.begin()));
        EXPECT_EQ(resp.GetSendMemoryUsage(), sizeof(CSerializedNetMsg));
    }
}

TEST_F(V2TransportTest, ForeignV1PeerAndDowngrade)
{
    LogCapture log;
    const auto foreign = V1VersionWire({0x0b, 0x11, 0x0a, 0x08});
    {
        V2Transport resp{4, false};
        for (size_t i = 0; i < 16; ++i) {
            Span<const uint8_t> one = std::span{foreign}.subspan(i, 1);
            // Bytes that spell a v1 version header under another magic are refused at the 16th
            // byte, when the type is complete. Up to then they could still be a v2 key.
            EXPECT_EQ(resp.ReceivedBytes(one), i < 15) << i;
        }
        EXPECT_EQ(log.Matching("V2 transport error: V1 peer with wrong MessageStart 0b110a08").size(), 1u);
    }
    {
        // An initiator takes the same bytes as the start of a key.
        V2Transport init{5, true};
        EXPECT_TRUE(Feed(init, std::span{foreign}.first(40)));
    }
    {
        // A v1-only peer sees garbage where its magic should be.
        V2Transport init{6, true};
        V1Transport v1{6};
        // The key alone is longer than a 24-byte v1 header, so the v1 side has a full header to
        // judge and refuses it by its first four bytes.
        EXPECT_FALSE(Feed(v1, Drain(init)));
        EXPECT_EQ(log.Matching("Header error: Wrong MessageStart").size(), 1u);
    }
    struct Case {
        bool initiator;
        size_t sent;
        size_t received;
        bool reconnect;
    };
    // Reconnecting over v1 is advised to an initiator that has sent at least 24 bytes, a full v1
    // header, and received none. 23 bytes are too few, one byte received rules it out, and a
    // responder is never told to.
    for (const auto& c : std::vector<Case>{{true, 24, 0, true}, {true, 23, 0, false}, {true, 64, 1, false}, {false, 0, 0, false}}) {
        V2Transport t{8, c.initiator};
        EXPECT_FALSE(t.ShouldReconnectV1());
        if (c.initiator) {
            t.MarkBytesSent(c.sent);
        } else {
            // A responder that has sent its whole handshake.
            const std::vector<uint8_t> key_start(1, 0x00);
            // A first byte of 00 cannot begin the v1 magic, so the responder settles on v2 at once
            // and has a handshake to drain.
            ASSERT_TRUE(Feed(t, key_start));
            Drain(t);
        }
        if (c.received) {
            ASSERT_TRUE(Feed(t, std::vector<uint8_t>(c.received, 1)));
        }
        EXPECT_EQ(t.ShouldReconnectV1(), c.reconnect) << c.initiator << " " << c.sent << " " << c.received;
    }
    // Once by each side that sent anything: three initiators and the responder.
    EXPECT_EQ(log.Matching("start sending v2 handshake to peer=8").size(), 4u);
}

TEST_F(V2TransportTest, GarbageAtTheLimit)
{
    // A terminator ending at exactly 4111 buffered bytes is found; one garbage byte more fails.
    LogCapture log;
    for (const size_t garbage : {size_t{4095}, size_t{4096}}) {
        V2Transport resp{2, false};
        V2Peer peer{GenerateRandomKey(), BytesFromHex(v2_model::CASES[0].init_entropy), ModelGarbage(garbage, 3), true};
        auto in = peer.KeyAndGarbage();
        // The key goes in by itself, because the peer needs the responder's answer before it can
        // make the terminator that follows the garbage.
        ASSERT_TRUE(Feed(resp, std::span{in}.first(64)));
        Append(in, peer.Initialize(Drain(resp)));
        Append(in, peer.Packet({}));
        Append(in, peer.Packet(V2Peer::ShortContents(18, {})));
        const auto got = Feed(resp, std::span{in}.subspan(64));
        if (garbage == 4095) {
            ASSERT_TRUE(got);
            ASSERT_EQ(got->size(), 1u);
            EXPECT_EQ((*got)[0].type, "ping");
        } else {
            EXPECT_FALSE(got);
        }
    }
    // Only the round with 4096 garbage bytes logs this: its terminator would end at 4112.
    EXPECT_EQ(log.Matching("missing garbage terminator, peer=2").size(), 1u);
}

/** One direction of a connection between threads. */
class V2ThreadPipe
{
public:
    // The queue has no bound, so a writer never waits for its reader. Two transports sending to
    // each other therefore cannot block one another, even if a receiver gives up early.
    void Write(Span<const uint8_t> bytes)
    {
        {
            const std::lock_guard lock{m_mutex};
            m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        }
        m_cv.notify_one();
    }
    // Waits for at least one byte and then takes everything queued, which may end in the middle of
    // a packet. There is no end signal, so the caller must know when to stop reading.
    std::vector<uint8_t> Read()
    {
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, [&] { return !m_bytes.empty(); });
        std::vector<uint8_t> out(m_bytes.begin(), m_bytes.end());
        m_bytes.clear();
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<uint8_t> m_bytes;
};

TEST_F(V2TransportTest, ThreadsSendWhileOthersReceive)
{
    V2Transport init{1, true}, resp{2, false};
    // The handshake is completed on one thread: key across, the answer back, then the initiator's
    // terminator and version. From here on both sides can accept messages.
    ASSERT_TRUE(Feed(resp, Drain(init)));
    ASSERT_TRUE(Feed(init, Drain(resp)));
    ASSERT_TRUE(Feed(resp, Drain(init)));

    // More than 224, so the ciphers rekey in both directions while the threads are running.
    constexpr int count = 300;
    V2ThreadPipe to_resp, to_init;
    const auto send = [&](V2Transport& t, V2ThreadPipe& pipe) {
        for (int i = 0; i < count; ++i) {
            auto m = Msg(i % 2 ? "inv" : "sendvkivinfo", Pattern(i * 5, i));
            while (!t.SetMessageToSend(m)) pipe.Write(Drain(t));
            pipe.Write(Drain(t));
        }
    };
    // One string per receiver, written by that thread alone and read after the join, so no lock is
    // needed.
    std::vector<std::string> errors(2);
    const auto receive = [&](V2Transport& t, V2ThreadPipe& pipe, std::string& error) {
        // Also the index of the next expected message. Payload i has i * 5 bytes, so a lost,
        // repeated or reordered message shows up as a mismatch.
        int got = 0;
        while (got < count) {
            const auto bytes = pipe.Read();
            const auto msgs = Feed(t, bytes);
            if (!msgs) {
                error = "transport failed";
                return;
            }
            for (const auto& m : *msgs) {
                if (m.payload != Pattern(got * 5, got)) error = "payload " + std::to_string(got);
                ++got;
            }
        }
    };
    std::thread threads[] = {
        std::thread{send, std::ref(init), std::ref(to_resp)},
        std::thread{send, std::ref(resp), std::ref(to_init)},
        std::thread{receive, std::ref(resp), std::ref(to_resp), std::ref(errors[0])},
        std::thread{receive, std::ref(init), std::ref(to_init), std::ref(errors[1])},
    };
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
}

} // namespace
