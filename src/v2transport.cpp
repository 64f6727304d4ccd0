/*
 * Carries messages over the encrypted v2 protocol, or hands the connection to a v1 transport when
 * the peer opens with a v1 version message. Received bytes gather in one buffer, which the receive
 * state cuts into key, garbage, version packet and application packets; a finished message waits
 * there until GetReceivedMessage takes it. Outgoing data goes through one send buffer, first the
 * handshake, then one encrypted message at a time. Each direction has its own mutex and state, and
 * code that needs both mutexes takes the receive one first. The receive side also advances the
 * send state, because encryption needs the peer's key.
 */
#include <v2transport.h>

#include <chainparams.h>
#include <logging.h>
#include <random.h>
#include <util/memusage.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <unordered_map>

namespace {

/** The 16 bytes a v1 peer opens with: our message start, "version" and five NUL bytes. */
std::array<uint8_t, V2Transport::V1_PREFIX_LEN> V1VersionPrefix(const MessageStartChars& magic)
{
    // The braces zero the array, so the bytes after "version" are already the NULs of the prefix.
    std::array<uint8_t, V2Transport::V1_PREFIX_LEN> prefix{};
    std::copy(magic.begin(), magic.end(), prefix.begin());
    const char* version = "version";
    std::copy(version, version + 7, prefix.begin() + CMessageHeader::MESSAGE_START_SIZE);
    return prefix;
}

} // namespace


// The position in this array is the id on the wire, for example 1 for ADDR and 18 for PING, so
// entries must not be moved or inserted between others.
const std::array<std::string, 33> V2_SHORT_IDS{
    "",            NetMsgType::ADDR,       NetMsgType::BLOCK,       NetMsgType::BLOCKTXN,     NetMsgType::CMPCTBLOCK,
    NetMsgType::FEEFILTER, NetMsgType::FILTERADD, NetMsgType::FILTERCLEAR, NetMsgType::FILTERLOAD, NetMsgType::GETBLOCKS,
    NetMsgType::GETBLOCKTXN, NetMsgType::GETDATA, NetMsgType::GETHEADERS, NetMsgType::HEADERS, NetMsgType::INV,
    NetMsgType::MEMPOOL, NetMsgType::MERKLEBLOCK, NetMsgType::NOTFOUND, NetMsgType::PING, NetMsgType::PONG,
    NetMsgType::SENDCMPCT, NetMsgType::TX, NetMsgType::GETCFILTERS, NetMsgType::CFILTER, NetMsgType::GETCFHEADERS,
    NetMsgType::CFHEADERS, NetMsgType::GETCFCHECKPT, NetMsgType::CFCHECKPT, NetMsgType::ADDRV2,
    "", "", "", "",
};

namespace {

/** Message type to short id; the first id wins, so the unused ids all give way to 29. */
const std::unordered_map<std::string, uint8_t> V2_SHORT_ID_MAP = [] {
    // This map must stay defined below V2_SHORT_IDS, since initialization within a file follows
    // the order of definition. The loop starts at 1 because a first byte of 0 announces a type
    // that is spelled out.
    std::unordered_map<std::string, uint8_t> map;
    for (size_t i = 1; i < V2_SHORT_IDS.size(); ++i) map.emplace(V2_SHORT_IDS[i], static_cast<uint8_t>(i));
    return map;
}();

constexpr size_t V2_KEY_LEN = EllSwiftPubKey::size();
/** Key and garbage share one block of this size, so the handshake allocates once. */
constexpr size_t V2_MAX_HANDSHAKE_RECV = V2Transport::MAX_GARBAGE_LEN + VIP324Cipher::GARBAGE_TERMINATOR_LEN;
/** Bytes sent after which a peer that answered nothing is taken for a v1-only one. */
constexpr uint32_t V2_ENOUGH_FOR_V1 = CMessageHeader::HEADER_SIZE;

} // namespace

std::vector<uint8_t> MakeRandomGarbage() noexcept
{
    FastRandomContext rng;
    // Twelve random bits give a length from 0 to 4095, so the garbage may be empty.
    const size_t len = rng.RandomBits(12);
    return rng.RandomBytes(len);
}

namespace {
std::array<std::byte, 32> FreshV2Entropy() noexcept
{
    std::array<std::byte, 32> ent;
    GetRandBytes(UCharSpanCast(std::span{ent}));
    return ent;
}
} // namespace

V2Transport::V2Transport(NodeId nodeid, bool initiating) noexcept
    : V2Transport{nodeid, initiating, GenerateRandomKey(), FreshV2Entropy(), MakeRandomGarbage()}
{
}

// An initiator queues its key and garbage at once. A responder sends nothing until the first
// received bytes have told v1 from v2.
V2Transport::V2Transport(NodeId nodeid, bool initiating, const CKey& key, Span<const std::byte> ent32,
                         std::vector<uint8_t> garbage) noexcept
    : m_cipher{key, ent32},
      m_initiating{initiating},
      m_node_id{nodeid},
      m_v1_fallback{nodeid},
      m_recv_state{initiating ? V2RecvState::RECV_KEY : V2RecvState::RECV_MAYBE_V1},
      m_send_garbage{std::move(garbage)},
      m_send_state{initiating ? V2SendState::SEND_AWAITING_KEY : V2SendState::SEND_MAYBE_V1}
{
    // A peer following the same rules as ProcessReceivedGarbageBytes gives up on finding the
    // terminator after longer garbage.
    assert(m_send_garbage.size() <= MAX_GARBAGE_LEN);
    if (m_initiating) {
        const std::lock_guard lock{m_send_mutex};
        StartSendingHandshake();
    }
}

// Queues our public key and then the garbage, both unencrypted. The caller holds m_send_mutex, and
// nothing may be queued yet.
void V2Transport::StartSendingHandshake()
{
    assert(m_send_buffer.empty());
    // Room for the terminator and version packet as well: they are appended by the receive
    // side, which must not move the bytes a sender may still be reading.
    m_send_buffer.reserve(V2_KEY_LEN + m_send_garbage.size() + VIP324Cipher::GARBAGE_TERMINATOR_LEN +
                          VIP324Cipher::EXPANSION);
    const auto& key = m_cipher.GetOurPubKey();
    m_send_buffer.insert(m_send_buffer.end(), UCharCast(key.begin()), UCharCast(key.end()));
    m_send_buffer.insert(m_send_buffer.end(), m_send_garbage.begin(), m_send_garbage.end());
}

// Returns how many bytes may be appended before the current state has to look at the buffer again.
// The processing functions rely on it: they test for exact sizes, which a larger append would jump
// over.
size_t V2Transport::ReceiveLimit() const
{
    const size_t have = m_recv_buffer.size();
    switch (m_recv_state) {
    case V2RecvState::RECV_MAYBE_V1:
        return V1_PREFIX_LEN - have;
    case V2RecvState::RECV_KEY:
        return V2_KEY_LEN - have;
    case V2RecvState::RECV_GARBAGE:
        // The terminator may end at any byte.
        return 1;
    case V2RecvState::RECV_VERSION:
    case V2RecvState::RECV_APP:
        if (have < VIP324Cipher::LENGTH_LEN) return VIP324Cipher::LENGTH_LEN - have;
        // m_recv_len was set when the buffer reached LENGTH_LEN. The buffer still holds those
        // length bytes and EXPANSION covers them, so the whole buffer size is subtracted.
        return m_recv_len + VIP324Cipher::EXPANSION - have;
    case V2RecvState::RECV_APP_READY:
    case V2RecvState::RECV_V1:
        return 0;
    }
    assert(false);
    return 0;
}

// Consumes bytes from the front of msg_bytes and returns false on a protocol error. True may leave
// bytes in the view: when a message is complete the limit is 0, so the loop stops until
// GetReceivedMessage has made room.
bool V2Transport::ReceivedBytes(Span<const uint8_t>& msg_bytes)
{
    const std::lock_guard lock{m_recv_mutex};
    if (m_recv_state == V2RecvState::RECV_V1) return m_v1_fallback.ReceivedBytes(msg_bytes);

    while (!msg_bytes.empty()) {
        const size_t limit = ReceiveLimit();
        const size_t n = std::min(msg_bytes.size(), limit);

        if (m_recv_buffer.size() + n > m_recv_buffer.capacity()) {
            switch (m_recv_state) {
            case V2RecvState::RECV_MAYBE_V1:
            case V2RecvState::RECV_KEY:
            case V2RecvState::RECV_GARBAGE:
                m_recv_buffer.reserve(V2_MAX_HANDSHAKE_RECV);
                break;
            // The announced length alone does not cause a full-size allocation. With 1,000,000
            // bytes still due and 1,000 at hand, room is made for 263,144 more.
            case V2RecvState::RECV_VERSION:
            case V2RecvState::RECV_APP:
                // Never more than 256 KiB ahead of what arrived, nor past the packet's end.
                m_recv_buffer.reserve(m_recv_buffer.size() + std::min(limit, msg_bytes.size() + MAX_RESERVE_AHEAD));
                break;
            case V2RecvState::RECV_APP_READY:
            case V2RecvState::RECV_V1:
                break;
            }
        }
        m_recv_buffer.insert(m_recv_buffer.end(), msg_bytes.begin(), msg_bytes.begin() + n);
        msg_bytes = msg_bytes.subspan(n);

        switch (m_recv_state) {
        case V2RecvState::RECV_MAYBE_V1:
            ProcessReceivedMaybeV1Bytes();
            // The rest of the view goes to the fallback on the caller's next call.
            if (m_recv_state == V2RecvState::RECV_V1) return true;
            break;
        case V2RecvState::RECV_KEY:
            if (!ProcessReceivedKeyBytes()) return false;
            break;
        case V2RecvState::RECV_GARBAGE:
            if (!ProcessReceivedGarbageBytes()) return false;
            break;
        case V2RecvState::RECV_VERSION:
        case V2RecvState::RECV_APP:
            if (!ProcessReceivedPacketBytes()) return false;
            break;
        case V2RecvState::RECV_APP_READY:
            return true;
        case V2RecvState::RECV_V1:
            assert(false);
        }
    }
    return true;
}

// Decides, for a responder, which protocol the peer speaks. A buffer that matches the prefix but
// is still shorter takes neither branch and waits for more bytes; the first difference settles on
// v2.
void V2Transport::ProcessReceivedMaybeV1Bytes()
{
    const auto prefix = V1VersionPrefix(Params().MessageStart());
    assert(m_recv_buffer.size() <= prefix.size());
    if (!std::equal(m_recv_buffer.begin(), m_recv_buffer.end(), prefix.begin())) {
        // A v2 peer: what arrived so far is the start of its key.
        m_recv_state = V2RecvState::RECV_KEY;
        const std::lock_guard lock{m_send_mutex};
        m_send_state = V2SendState::SEND_AWAITING_KEY;
        StartSendingHandshake();
    } else if (m_recv_buffer.size() == prefix.size()) {
        const std::lock_guard lock{m_send_mutex};
        Span<const uint8_t> feed{m_recv_buffer};
        // The fallback must see the stream from its first byte, so the prefix collected here is
        // replayed into it.
        const bool ok = m_v1_fallback.ReceivedBytes(feed);
        // Less than one header: always taken whole.
        assert(ok && feed.empty());
        m_recv_state = V2RecvState::RECV_V1;
        m_send_state = V2SendState::SEND_V1;
        ReleaseBuffer(m_recv_buffer);
        ReleaseBuffer(m_send_buffer);
        ReleaseBuffer(m_send_garbage);
    }
}

// Waits for the peer's whole key, then sets up the cipher and queues the rest of our handshake.
// The caller holds m_recv_mutex.
bool V2Transport::ProcessReceivedKeyBytes()
{
    if (!m_initiating && m_recv_buffer.size() >= V1_PREFIX_LEN) {
        // "version" and NULs after a message start that did not match: a v1 peer of another network.
        const auto prefix = V1VersionPrefix(Params().MessageStart());
        // The message start is skipped in both ranges, as it is the part that differs between
        // networks.
        if (std::equal(m_recv_buffer.begin() + CMessageHeader::MESSAGE_START_SIZE, m_recv_buffer.begin() + V1_PREFIX_LEN,
                       prefix.begin() + CMessageHeader::MESSAGE_START_SIZE)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "V2 transport error: V1 peer with wrong MessageStart %s\n",
                               HexStr(std::span{m_recv_buffer}.first(CMessageHeader::MESSAGE_START_SIZE)));
            return false;
        }
    }
    if (m_recv_buffer.size() < V2_KEY_LEN) return true;

    const EllSwiftPubKey their_key{MakeByteSpan(m_recv_buffer)};
    const std::lock_guard lock{m_send_mutex};
    // The cipher is keyed while both mutexes are held, since later each direction uses it under
    // its own mutex alone.
    m_cipher.Initialize(their_key, m_initiating);
    m_recv_state = V2RecvState::RECV_GARBAGE;
    // Unlike a release, clear keeps the capacity, so the garbage is collected in the block already
    // reserved.
    m_recv_buffer.clear();
    m_send_state = V2SendState::SEND_READY;

    // This is appended, not assigned, because part of our key and garbage may still be unsent. The
    // version packet follows in the same buffer, and SetMessageToSend refuses work until that is
    // empty, so no message can overtake the handshake.
    const auto terminator = m_cipher.GetSendGarbageTerminator();
    m_send_buffer.insert(m_send_buffer.end(), UCharCast(terminator.data()), UCharCast(terminator.data()) + terminator.size());
    const size_t pos = m_send_buffer.size();
    m_send_buffer.resize(pos + VIP324Cipher::EXPANSION);
    // Our version packet has empty contents. The garbage goes in as associated data, which lets
    // the peer authenticate what it received in the clear, so it can be released only after this
    // call.
    m_cipher.Encrypt({}, MakeByteSpan(m_send_garbage), /*ignore=*/false, MakeWritableByteSpan(m_send_buffer).subspan(pos));
    ReleaseBuffer(m_send_garbage);
    return true;
}

// Looks for the terminator at the very end of the buffer after each byte. As ReceiveLimit grants
// one byte at a time here, nothing of the following packet can get into the buffer.
bool V2Transport::ProcessReceivedGarbageBytes()
{
    const size_t have = m_recv_buffer.size();
    if (have < VIP324Cipher::GARBAGE_TERMINATOR_LEN) return true;
    const auto terminator = m_cipher.GetReceiveGarbageTerminator();
    if (std::equal(m_recv_buffer.end() - VIP324Cipher::GARBAGE_TERMINATOR_LEN, m_recv_buffer.end(),
                   UCharCast(terminator.data()))) {
        // Keeps the garbage without its terminator as associated data for the first packet.
        m_recv_aad = std::move(m_recv_buffer);
        m_recv_aad.resize(have - VIP324Cipher::GARBAGE_TERMINATOR_LEN);
        m_recv_buffer = {};
        m_recv_state = V2RecvState::RECV_VERSION;
    } else if (have == V2_MAX_HANDSHAKE_RECV) {
        // The longest permitted garbage and a terminator's length have arrived without a match, so
        // more bytes cannot help.
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "V2 transport error: missing garbage terminator, peer=%d\n",
                           m_node_id);
        return false;
    }
    return true;
}

// Acts at two sizes only: once the length field is there, and once the whole packet is. In between
// it just returns true.
bool V2Transport::ProcessReceivedPacketBytes()
{
    const size_t have = m_recv_buffer.size();
    if (have == VIP324Cipher::LENGTH_LEN) {
        // The buffer has this exact size once per packet, so each length is decrypted only once.
        m_recv_len = m_cipher.DecryptLength(MakeByteSpan(m_recv_buffer));
        if (m_recv_len > MAX_CONTENTS_LEN) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "V2 transport error: packet too large (%u bytes), peer=%d\n",
                               m_recv_len, m_node_id);
            return false;
        }
    } else if (have > VIP324Cipher::LENGTH_LEN && have == m_recv_len + VIP324Cipher::EXPANSION) {
        m_recv_decode_buffer.resize(m_recv_len);
        bool ignore{false};
        // m_recv_aad holds the garbage for the first packet and is empty for later ones. A changed
        // garbage byte therefore shows up here as a decryption failure.
        if (!m_cipher.Decrypt(MakeByteSpan(m_recv_buffer).subspan(VIP324Cipher::LENGTH_LEN), MakeByteSpan(m_recv_aad),
                              ignore, MakeWritableByteSpan(m_recv_decode_buffer))) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "V2 transport error: packet decryption failure (%u bytes), peer=%d\n", m_recv_len, m_node_id);
            return false;
        }
        // Only the first packet after the garbage authenticates it.
        ReleaseBuffer(m_recv_aad);
        // Feeds the packet's last four bytes to the random number generator; this has to precede
        // the release of m_recv_buffer.
        RandAddEvent(ReadLE32(m_recv_buffer.data() + have - 4));
        // A packet marked ignore leaves the state as it is, so such packets may come before the
        // version packet or between messages. One that comes first still uses up the garbage as
        // associated data.
        if (!ignore) {
            if (m_recv_state == V2RecvState::RECV_VERSION) {
                // The version packet's contents are reserved for later extensions.
                m_recv_state = V2RecvState::RECV_APP;
            } else {
                m_recv_state = V2RecvState::RECV_APP_READY;
            }
        }
        ReleaseBuffer(m_recv_buffer);
        // The contents are kept only for a message that GetReceivedMessage will collect.
        if (m_recv_state != V2RecvState::RECV_APP_READY) ReleaseBuffer(m_recv_decode_buffer);
    }
    return true;
}

// Reads the type from the front of contents and, on success, leaves the view at the payload. A
// nonzero first byte is a short id; zero means a NUL-padded type of COMMAND_SIZE bytes follows.
std::optional<std::string> V2Transport::GetMessageType(Span<const uint8_t>& contents) const noexcept
{
    if (contents.empty()) return std::nullopt;
    const uint8_t first = contents[0];
    contents = contents.subspan(1);
    if (first != 0) {
        // Ids 29 to 32 yield an empty type rather than a failure; 33 and above are refused.
        if (first < V2_SHORT_IDS.size()) return V2_SHORT_IDS[first];
        return std::nullopt;
    }
    if (contents.size() < CMessageHeader::COMMAND_SIZE) return std::nullopt;
    std::string ret;
    size_t i = 0;
    for (; i < CMessageHeader::COMMAND_SIZE && contents[i] != 0; ++i) {
        if (contents[i] < ' ' || contents[i] > 0x7F) return std::nullopt;
        ret.push_back(static_cast<char>(contents[i]));
    }
    // After the first NUL the field may hold nothing else: "ping" padded with NULs passes, while
    // "pi", a NUL and "ng" does not.
    for (; i < CMessageHeader::COMMAND_SIZE; ++i) {
        if (contents[i] != 0) return std::nullopt;
    }
    contents = contents.subspan(CMessageHeader::COMMAND_SIZE);
    return ret;
}

TransportInfo V2Transport::GetInfo() const noexcept
{
    const std::lock_guard lock{m_recv_mutex};
    if (m_recv_state == V2RecvState::RECV_V1) return m_v1_fallback.GetInfo();
    // The cipher has a session id earlier, but it is reported only once the peer's version packet
    // has been decrypted.
    if (m_recv_state == V2RecvState::RECV_APP || m_recv_state == V2RecvState::RECV_APP_READY) {
        return {TransportProtocolType::V2, uint256{UCharSpanCast(m_cipher.GetSessionID())}};
    }
    return {TransportProtocolType::DETECTING, std::nullopt};
}

bool V2Transport::ReceivedMessageComplete() const
{
    const std::lock_guard lock{m_recv_mutex};
    if (m_recv_state == V2RecvState::RECV_V1) return m_v1_fallback.ReceivedMessageComplete();
    return m_recv_state == V2RecvState::RECV_APP_READY;
}

// Takes the finished message and lets reception continue. Call it only after
// ReceivedMessageComplete has returned true, as the assertion below demands. An invalid type sets
// reject but also returns to RECV_APP, so later packets can still be read.
CReceivedNetMsg V2Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject)
{
    const std::lock_guard lock{m_recv_mutex};
    if (m_recv_state == V2RecvState::RECV_V1) return m_v1_fallback.GetReceivedMessage(time, reject);
    assert(m_recv_state == V2RecvState::RECV_APP_READY);

    Span<const uint8_t> contents{m_recv_decode_buffer};
    auto msg_type = GetMessageType(contents);
    CReceivedNetMsg msg{DataStream{}};
    msg.m_wire_size = m_recv_decode_buffer.size() + VIP324Cipher::EXPANSION;
    if (msg_type) {
        reject = false;
        msg.m_type = std::move(*msg_type);
        msg.m_time = time;
        msg.m_payload_size = contents.size();
        msg.m_payload = DataStream{contents};
    } else {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "V2 transport error: invalid message type (%u bytes contents), peer=%d\n",
                           m_recv_decode_buffer.size(), m_node_id);
        reject = true;
    }
    // The contents view points into this buffer, so the release must follow its last use.
    ReleaseBuffer(m_recv_decode_buffer);
    m_recv_state = V2RecvState::RECV_APP;
    return msg;
}

// Encrypts one message into the send buffer. It returns false, leaving msg untouched, before the
// peer's key has arrived or while earlier bytes are unsent.
bool V2Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    const std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::SEND_V1) return m_v1_fallback.SetMessageToSend(msg);
    if (m_send_state != V2SendState::SEND_READY || !m_send_buffer.empty()) return false;

    std::vector<uint8_t> contents;
    const auto short_id = V2_SHORT_ID_MAP.find(msg.m_type);
    if (short_id != V2_SHORT_ID_MAP.end()) {
        // A ping with an 8-byte payload becomes 9 bytes of contents here: id 18, then the payload.
        contents.reserve(1 + msg.m_data.size());
        contents.push_back(short_id->second);
    } else {
        contents.reserve(1 + CMessageHeader::COMMAND_SIZE + msg.m_data.size());
        // The zero fill supplies both the leading 0 that marks a spelled-out type and the NUL
        // padding behind it.
        contents.resize(1 + CMessageHeader::COMMAND_SIZE);
        // A longer type is cut to the field: a caller error that the peer rejects.
        std::copy_n(msg.m_type.begin(), std::min(msg.m_type.size(), CMessageHeader::COMMAND_SIZE), contents.begin() + 1);
    }
    contents.insert(contents.end(), msg.m_data.begin(), msg.m_data.end());

    // Contents of 2^24 bytes or more cannot be framed; only the hidden send-message command
    // can ask for them, and the peer then drops us. No assertion: an RPC must not stop the node.
    m_send_buffer.resize(contents.size() + VIP324Cipher::EXPANSION);
    m_cipher.Encrypt(MakeByteSpan(contents), {}, /*ignore=*/false, MakeWritableByteSpan(m_send_buffer));
    m_send_type = msg.m_type;
    ReleaseBuffer(msg.m_data);
    return true;
}

// The returned span points into m_send_buffer and outlives the lock, so it must not be used after
// MarkBytesSent has released that buffer.
Transport::SendableBytes V2Transport::GetBytesToSend(bool have_next_message) const noexcept
{
    const std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::SEND_V1) return m_v1_fallback.GetBytesToSend(have_next_message);
    if (m_send_state == V2SendState::SEND_MAYBE_V1) assert(m_send_buffer.empty());
    // Before SEND_READY a waiting message cannot follow these bytes directly, so the flag stays
    // false even if the caller has one.
    return {std::span{m_send_buffer}.subspan(m_send_pos), have_next_message && m_send_state == V2SendState::SEND_READY,
            m_send_type};
}

void V2Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    const std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::SEND_V1) return m_v1_fallback.MarkBytesSent(bytes_sent);
    if (m_send_state == V2SendState::SEND_AWAITING_KEY && m_send_pos == 0 && bytes_sent > 0) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "start sending v2 handshake to peer=%d\n", m_node_id);
    }
    // bytes_sent counts from the start of the last returned span, and going past the buffer's end
    // stops the process.
    m_send_pos += bytes_sent;
    assert(m_send_pos <= m_send_buffer.size());
    // The position returns to 0 when the buffer empties, so this is remembered in a flag of its
    // own.
    if (m_send_pos >= V2_ENOUGH_FOR_V1) m_sent_enough_for_v1 = true;
    if (m_send_pos == m_send_buffer.size()) {
        m_send_pos = 0;
        // An empty buffer is also the signal that lets SetMessageToSend accept the next message.
        ReleaseBuffer(m_send_buffer);
    }
}

// True for an initiator that has sent enough of its handshake and received not a single byte. One
// byte from the peer is enough to make it false.
bool V2Transport::ShouldReconnectV1() const noexcept
{
    if (!m_initiating) return false;
    const std::lock_guard recv_lock{m_recv_mutex};
    if (m_recv_state != V2RecvState::RECV_KEY || !m_recv_buffer.empty()) return false;
    // Taken after the receive mutex, the same order as in ReceivedBytes; the reverse could
    // deadlock.
    const std::lock_guard send_lock{m_send_mutex};
    return m_sent_enough_for_v1;
}

size_t V2Transport::GetSendMemoryUsage() const noexcept
{
    const std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::SEND_V1) return m_v1_fallback.GetSendMemoryUsage();
    // Counts the capacity rather than the size, because reserved room takes memory too.
    return sizeof(m_send_buffer) + HeapAllocationUsage(m_send_buffer.capacity());
}

