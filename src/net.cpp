#include <net.h>

#include <addrdb.h>
#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <common/args.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <crypto/siphash.h>
#include <key.h>
#include <logging.h>
#include <net_permissions.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/eviction.h>
#include <node/interface_ui.h>
#include <random.h>
#include <scheduler.h>
#include <util/fs.h>
#include <util/memusage.h>
#include <util/strencodings.h>
#include <util/sock.h>
#include <util/thread.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

/** Empty a buffer and give its heap block back. */
template <typename V>
void ReleaseBuffer(V& v) noexcept
{
    V{}.swap(v);
}

/** The 16 bytes a v1 peer opens with: our message start, "version" and five NUL bytes. */
std::array<uint8_t, V2Transport::V1_PREFIX_LEN> V1VersionPrefix(const MessageStartChars& magic)
{
    std::array<uint8_t, V2Transport::V1_PREFIX_LEN> prefix{};
    std::copy(magic.begin(), magic.end(), prefix.begin());
    const char* version = "version";
    std::copy(version, version + 7, prefix.begin() + CMessageHeader::MESSAGE_START_SIZE);
    return prefix;
}

} // namespace

size_t CSerializedNetMsg::GetMemoryUsage() const noexcept
{
    return sizeof(*this) + HeapAllocationUsage(m_data.capacity());
}

void ReceivedMsgQueue::pop_front() noexcept
{
    assert(!empty());
    if (++m_front == m_msgs.size()) Clear();
}

void ReceivedMsgQueue::splice_back(ReceivedMsgQueue& other)
{
    if (other.empty()) return;
    if (empty()) {
        // The whole batch changes hands without a move per message; other keeps our
        // storage for its next batch.
        Clear();
        std::swap(m_msgs, other.m_msgs);
        std::swap(m_front, other.m_front);
    } else {
        // Drop the husks of taken messages when they are at least as many as those left, or
        // when the vector must grow anyway: each taken message is then moved at most once.
        if (m_front > 0 && (m_front >= size() || m_msgs.size() + other.size() > m_msgs.capacity())) {
            m_msgs.erase(m_msgs.begin(), m_msgs.begin() + m_front);
            m_front = 0;
        }
        m_msgs.insert(m_msgs.end(), std::make_move_iterator(other.m_msgs.begin() + other.m_front),
                      std::make_move_iterator(other.m_msgs.end()));
    }
    other.Clear();
}

void ReceivedMsgQueue::Clear() noexcept
{
    m_front = 0;
    if (m_msgs.capacity() > MAX_KEPT_SLOTS) {
        ReleaseBuffer(m_msgs);
    } else {
        m_msgs.clear();
    }
}

// ---------------------------------------------------------------------------------------
// v1

V1Transport::V1Transport(NodeId node_id) noexcept : m_magic_bytes{Params().MessageStart()}, m_node_id{node_id}
{
    const std::lock_guard lock{m_recv_mutex};
    ResetReceiveState();
}

void V1Transport::ResetReceiveState()
{
    m_recv_payload = DataStream{};
    m_recv_more.clear();
    m_recv_reserved = 0;
    m_hdr_buf.clear();
    m_hdr_buf.resize(CMessageHeader::HEADER_SIZE);
    m_in_data = false;
    m_hdr_pos = 0;
    m_data_pos = 0;
    m_data_hash = uint256();
    m_hasher.Reset();
    m_recv_complete.store(false, std::memory_order_release);
}

TransportInfo V1Transport::GetInfo() const noexcept
{
    return {TransportProtocolType::V1, std::nullopt};
}

bool V1Transport::ReceivedMessageComplete() const
{
    return m_recv_complete.load(std::memory_order_acquire);
}

bool V1Transport::ReceivedBytes(Span<const uint8_t>& msg_bytes)
{
    const std::lock_guard lock{m_recv_mutex};
    const int ret = m_in_data ? readPayload(msg_bytes) : readHeader(msg_bytes);
    if (ret < 0) {
        ResetReceiveState();
        return false;
    }
    msg_bytes = msg_bytes.subspan(ret);
    m_recv_complete.store(CompleteInternal(), std::memory_order_release);
    return true;
}

int V1Transport::readHeader(Span<const uint8_t> msg_bytes)
{
    const uint32_t n = std::min<size_t>(CMessageHeader::HEADER_SIZE - m_hdr_pos, msg_bytes.size());
    std::memcpy(&m_hdr_buf[m_hdr_pos], msg_bytes.data(), n);
    m_hdr_pos += n;
    if (m_hdr_pos < CMessageHeader::HEADER_SIZE) return n;

    try {
        // Through a reader over the collected bytes, whose reads inline to plain copies.
        SpanReader{m_hdr_buf} >> m_hdr;
    } catch (const std::exception&) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Header error: Unable to deserialize, peer=%d\n", m_node_id);
        return -1;
    }
    if (m_hdr.pchMessageStart != m_magic_bytes) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Header error: Wrong MessageStart %s received, peer=%d\n",
                           HexStr(m_hdr.pchMessageStart), m_node_id);
        return -1;
    }
    if (m_hdr.nMessageSize > MAX_PROTOCOL_MESSAGE_LENGTH) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Header error: Size too large (%s, %u bytes), peer=%d\n",
                           SanitizeString(m_hdr.GetCommand()), m_hdr.nMessageSize, m_node_id);
        return -1;
    }
    m_in_data = true;
    return n;
}

int V1Transport::readPayload(Span<const uint8_t> msg_bytes)
{
    const uint32_t n = std::min<size_t>(m_hdr.nMessageSize - m_data_pos, msg_bytes.size());
    m_hasher.Write(msg_bytes.first(n));
    for (Span<const uint8_t> rest = msg_bytes.first(n); !rest.empty();) {
        if (m_data_pos == m_recv_reserved) AddPayloadBuffer(rest.size());
        // Only the newest buffer has room left.
        std::byte* const buf_end = m_recv_more.empty() ? m_recv_payload.data() + m_recv_payload.size()
                                                       : m_recv_more.back().data() + m_recv_more.back().size();
        const size_t room = m_recv_reserved - m_data_pos;
        const size_t take = std::min(room, rest.size());
        std::memcpy(buf_end - room, rest.data(), take);
        m_data_pos += take;
        rest = rest.subspan(take);
    }
    return n;
}

void V1Transport::AddPayloadBuffer(size_t needed)
{
    // The bytes needed now plus at most MAX_RESERVE_AHEAD, never past the announced size: in
    // all, a peer makes us hold no more than 256 KiB beyond what it has sent. Growing one
    // buffer in such steps would copy every earlier byte again at each step, some 20 MB for
    // a 4 MB payload; later steps get buffers of their own instead, joined once when the
    // payload is complete.
    const size_t len = std::min<size_t>(m_hdr.nMessageSize - m_data_pos, needed + MAX_RESERVE_AHEAD);
    if (m_recv_reserved == 0) {
        m_recv_payload.resize(len);
    } else {
        m_recv_more.emplace_back(len);
    }
    m_recv_reserved += len;
}

void V1Transport::JoinPayloadBuffers()
{
    if (m_recv_more.empty()) return;
    // Every byte has arrived, so the whole payload may be allocated at once.
    DataStream whole;
    whole.resize(m_data_pos);
    std::byte* out = whole.data();
    std::memcpy(out, m_recv_payload.data(), m_recv_payload.size());
    out += m_recv_payload.size();
    for (SerializeData& buf : m_recv_more) {
        std::memcpy(out, buf.data(), buf.size());
        out += buf.size();
        ReleaseBuffer(buf);
    }
    m_recv_more.clear();
    m_recv_payload = std::move(whole);
}

const uint256& V1Transport::GetMessageHash()
{
    assert(CompleteInternal());
    if (m_data_hash.IsNull()) m_hasher.Finalize(m_data_hash);
    return m_data_hash;
}

CReceivedNetMsg V1Transport::GetReceivedMessage(std::chrono::microseconds time, bool& reject)
{
    const std::lock_guard lock{m_recv_mutex};
    reject = false;
    const uint256& hash = GetMessageHash();

    JoinPayloadBuffers();
    CReceivedNetMsg msg(std::move(m_recv_payload));
    msg.m_type = m_hdr.GetCommand();
    msg.m_time = time;
    msg.m_payload_size = m_hdr.nMessageSize;
    msg.m_wire_size = m_hdr.nMessageSize + CMessageHeader::HEADER_SIZE;

    const uint32_t checksum = ReadLE32(hash.begin());
    RandAddEvent(checksum);

    if (checksum != ReadLE32(m_hdr.pchChecksum)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "Header error: Wrong checksum (%s, %u bytes), expected %s was %s, peer=%d\n",
                           SanitizeString(msg.m_type), msg.m_payload_size,
                           HexStr(std::span{hash.begin(), hash.size()}.first(CMessageHeader::CHECKSUM_SIZE)), HexStr(m_hdr.pchChecksum), m_node_id);
        reject = true;
    } else if (!m_hdr.IsCommandValid()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Header error: Invalid message type (%s, %u bytes), peer=%d\n",
                           SanitizeString(m_hdr.GetCommand()), msg.m_payload_size, m_node_id);
        reject = true;
    }

    ResetReceiveState();
    return msg;
}

bool V1Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    const std::lock_guard lock{m_send_mutex};
    if (m_sending_header || m_bytes_sent < m_message_to_send.m_data.size()) return false;

    const uint256 hash = Hash(msg.m_data);
    CMessageHeader hdr(m_magic_bytes, msg.m_type.c_str(), static_cast<uint32_t>(msg.m_data.size()));
    std::memcpy(hdr.pchChecksum, hash.begin(), CMessageHeader::CHECKSUM_SIZE);

    m_header_to_send.clear();
    m_header_to_send.resize(CMessageHeader::HEADER_SIZE);
    uint8_t* out = m_header_to_send.data();
    std::copy(hdr.pchMessageStart.begin(), hdr.pchMessageStart.end(), out);
    std::memcpy(out + CMessageHeader::MESSAGE_START_SIZE, hdr.pchCommand, CMessageHeader::COMMAND_SIZE);
    WriteLE32(out + CMessageHeader::MESSAGE_SIZE_OFFSET, hdr.nMessageSize);
    std::memcpy(out + CMessageHeader::CHECKSUM_OFFSET, hdr.pchChecksum, CMessageHeader::CHECKSUM_SIZE);

    m_message_to_send = std::move(msg);
    msg.m_data.clear();
    msg.m_type.clear();
    m_sending_header = true;
    m_bytes_sent = 0;
    return true;
}

Transport::SendableBytes V1Transport::GetBytesToSend(bool have_next_message) const noexcept
{
    const std::lock_guard lock{m_send_mutex};
    if (m_sending_header) {
        return {std::span{m_header_to_send}.subspan(m_bytes_sent), have_next_message || !m_message_to_send.m_data.empty(),
                m_message_to_send.m_type};
    }
    return {std::span{m_message_to_send.m_data}.subspan(m_bytes_sent), have_next_message, m_message_to_send.m_type};
}

void V1Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    const std::lock_guard lock{m_send_mutex};
    m_bytes_sent += bytes_sent;
    if (m_sending_header && m_bytes_sent == m_header_to_send.size()) {
        m_sending_header = false;
        m_bytes_sent = 0;
    } else if (!m_sending_header && m_bytes_sent == m_message_to_send.m_data.size()) {
        ReleaseBuffer(m_message_to_send.m_data);
        m_bytes_sent = 0;
    }
}

size_t V1Transport::GetSendMemoryUsage() const noexcept
{
    const std::lock_guard lock{m_send_mutex};
    return m_message_to_send.GetMemoryUsage();
}

// ---------------------------------------------------------------------------------------
// v2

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
    assert(m_send_garbage.size() <= MAX_GARBAGE_LEN);
    if (m_initiating) {
        const std::lock_guard lock{m_send_mutex};
        StartSendingHandshake();
    }
}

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
        return m_recv_len + VIP324Cipher::EXPANSION - have;
    case V2RecvState::RECV_APP_READY:
    case V2RecvState::RECV_V1:
        return 0;
    }
    assert(false);
    return 0;
}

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

bool V2Transport::ProcessReceivedKeyBytes()
{
    if (!m_initiating && m_recv_buffer.size() >= V1_PREFIX_LEN) {
        // "version" and NULs after a message start that did not match: a v1 peer of another network.
        const auto prefix = V1VersionPrefix(Params().MessageStart());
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
    m_cipher.Initialize(their_key, m_initiating);
    m_recv_state = V2RecvState::RECV_GARBAGE;
    m_recv_buffer.clear();
    m_send_state = V2SendState::SEND_READY;

    const auto terminator = m_cipher.GetSendGarbageTerminator();
    m_send_buffer.insert(m_send_buffer.end(), UCharCast(terminator.data()), UCharCast(terminator.data()) + terminator.size());
    const size_t pos = m_send_buffer.size();
    m_send_buffer.resize(pos + VIP324Cipher::EXPANSION);
    m_cipher.Encrypt({}, MakeByteSpan(m_send_garbage), /*ignore=*/false, MakeWritableByteSpan(m_send_buffer).subspan(pos));
    ReleaseBuffer(m_send_garbage);
    return true;
}

bool V2Transport::ProcessReceivedGarbageBytes()
{
    const size_t have = m_recv_buffer.size();
    if (have < VIP324Cipher::GARBAGE_TERMINATOR_LEN) return true;
    const auto terminator = m_cipher.GetReceiveGarbageTerminator();
    if (std::equal(m_recv_buffer.end() - VIP324Cipher::GARBAGE_TERMINATOR_LEN, m_recv_buffer.end(),
                   UCharCast(terminator.data()))) {
        m_recv_aad = std::move(m_recv_buffer);
        m_recv_aad.resize(have - VIP324Cipher::GARBAGE_TERMINATOR_LEN);
        m_recv_buffer = {};
        m_recv_state = V2RecvState::RECV_VERSION;
    } else if (have == V2_MAX_HANDSHAKE_RECV) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "V2 transport error: missing garbage terminator, peer=%d\n",
                           m_node_id);
        return false;
    }
    return true;
}

bool V2Transport::ProcessReceivedPacketBytes()
{
    const size_t have = m_recv_buffer.size();
    if (have == VIP324Cipher::LENGTH_LEN) {
        m_recv_len = m_cipher.DecryptLength(MakeByteSpan(m_recv_buffer));
        if (m_recv_len > MAX_CONTENTS_LEN) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "V2 transport error: packet too large (%u bytes), peer=%d\n",
                               m_recv_len, m_node_id);
            return false;
        }
    } else if (have > VIP324Cipher::LENGTH_LEN && have == m_recv_len + VIP324Cipher::EXPANSION) {
        m_recv_decode_buffer.resize(m_recv_len);
        bool ignore{false};
        if (!m_cipher.Decrypt(MakeByteSpan(m_recv_buffer).subspan(VIP324Cipher::LENGTH_LEN), MakeByteSpan(m_recv_aad),
                              ignore, MakeWritableByteSpan(m_recv_decode_buffer))) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "V2 transport error: packet decryption failure (%u bytes), peer=%d\n", m_recv_len, m_node_id);
            return false;
        }
        // Only the first packet after the garbage authenticates it.
        ReleaseBuffer(m_recv_aad);
        RandAddEvent(ReadLE32(m_recv_buffer.data() + have - 4));
        if (!ignore) {
            if (m_recv_state == V2RecvState::RECV_VERSION) {
                // The version packet's contents are reserved for later extensions.
                m_recv_state = V2RecvState::RECV_APP;
            } else {
                m_recv_state = V2RecvState::RECV_APP_READY;
            }
        }
        ReleaseBuffer(m_recv_buffer);
        if (m_recv_state != V2RecvState::RECV_APP_READY) ReleaseBuffer(m_recv_decode_buffer);
    }
    return true;
}

std::optional<std::string> V2Transport::GetMessageType(Span<const uint8_t>& contents) const noexcept
{
    if (contents.empty()) return std::nullopt;
    const uint8_t first = contents[0];
    contents = contents.subspan(1);
    if (first != 0) {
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
    ReleaseBuffer(m_recv_decode_buffer);
    m_recv_state = V2RecvState::RECV_APP;
    return msg;
}

bool V2Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    const std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::SEND_V1) return m_v1_fallback.SetMessageToSend(msg);
    if (m_send_state != V2SendState::SEND_READY || !m_send_buffer.empty()) return false;

    std::vector<uint8_t> contents;
    const auto short_id = V2_SHORT_ID_MAP.find(msg.m_type);
    if (short_id != V2_SHORT_ID_MAP.end()) {
        contents.reserve(1 + msg.m_data.size());
        contents.push_back(short_id->second);
    } else {
        contents.reserve(1 + CMessageHeader::COMMAND_SIZE + msg.m_data.size());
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

Transport::SendableBytes V2Transport::GetBytesToSend(bool have_next_message) const noexcept
{
    const std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::SEND_V1) return m_v1_fallback.GetBytesToSend(have_next_message);
    if (m_send_state == V2SendState::SEND_MAYBE_V1) assert(m_send_buffer.empty());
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
    m_send_pos += bytes_sent;
    assert(m_send_pos <= m_send_buffer.size());
    if (m_send_pos >= V2_ENOUGH_FOR_V1) m_sent_enough_for_v1 = true;
    if (m_send_pos == m_send_buffer.size()) {
        m_send_pos = 0;
        ReleaseBuffer(m_send_buffer);
    }
}

bool V2Transport::ShouldReconnectV1() const noexcept
{
    if (!m_initiating) return false;
    const std::lock_guard recv_lock{m_recv_mutex};
    if (m_recv_state != V2RecvState::RECV_KEY || !m_recv_buffer.empty()) return false;
    const std::lock_guard send_lock{m_send_mutex};
    return m_sent_enough_for_v1;
}

size_t V2Transport::GetSendMemoryUsage() const noexcept
{
    const std::lock_guard lock{m_send_mutex};
    if (m_send_state == V2SendState::SEND_V1) return m_v1_fallback.GetSendMemoryUsage();
    return sizeof(m_send_buffer) + HeapAllocationUsage(m_send_buffer.capacity());
}

// ---------------------------------------------------------------------------------------
// The peer connection

namespace {

std::unique_ptr<Transport> MakeNodeTransport(NodeId id, bool use_v2transport, bool inbound)
{
    if (use_v2transport) return std::make_unique<V2Transport>(id, /*initiating=*/!inbound);
    return std::make_unique<V1Transport>(id);
}

} // namespace

CNode::CNode(NodeId id, std::shared_ptr<Sock> sock, const CAddress& addr, uint64_t keyed_net_group, uint64_t local_nonce,
             const CAddress& addr_bind, const std::string& addr_name, ConnectionType conn_type_in, bool inbound_onion,
             CNodeOptions&& node_opts)
    : m_transport{MakeNodeTransport(id, node_opts.use_v2transport, conn_type_in == ConnectionType::INBOUND)},
      m_permission_flags{node_opts.permission_flags},
      m_sock{std::move(sock)},
      m_connected{GetTime<std::chrono::seconds>()},
      m_addr{addr},
      m_addr_bind{addr_bind},
      m_addr_name{addr_name.empty() ? addr.ToStringAddrPort() : addr_name},
      m_connect_dest{addr_name},
      m_inbound_onion{inbound_onion},
      m_prefer_evict{node_opts.prefer_evict},
      m_keyed_net_group{keyed_net_group},
      m_conn_type{conn_type_in},
      m_id{id},
      m_local_nonce{local_nonce},
      m_recv_flood_size{node_opts.recv_flood_size},
      m_i2p_sam_session{std::move(node_opts.i2p_sam_session)}
{
    if (inbound_onion) assert(conn_type_in == ConnectionType::INBOUND);

    for (const std::string& msg : ALL_NET_MESSAGE_TYPES) mapRecvBytesPerMsgType[msg] = 0;
    mapRecvBytesPerMsgType[NET_MESSAGE_TYPE_OTHER] = 0;
    m_recv_type_hint = mapRecvBytesPerMsgType.find(NET_MESSAGE_TYPE_OTHER);

    if (fLogIPs) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Added connection to %s peer=%d\n", m_addr_name, id);
    } else {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Added connection peer=%d\n", id);
    }
}

Network CNode::ConnectionNetwork() const
{
    if (m_inbound_onion) return NET_ONION;
    return m_addr.GetNetClass();
}

int CNode::GetRefCount() const
{
    const int count = nRefCount;
    assert(count >= 0);
    return count;
}

void CNode::CloseSocketDisconnect()
{
    m_disconnect_requested = true;
    const std::lock_guard lock{m_sock_mutex};
    if (m_sock) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "disconnecting peer=%d\n", m_id);
        m_sock.reset();
    }
    m_i2p_sam_session.reset();
}

bool CNode::ReceiveMsgBytes(Span<const uint8_t> msg_bytes, bool& complete)
{
    complete = false;
    const auto time = GetTime<std::chrono::microseconds>();
    const std::lock_guard lock{m_recv_mutex};
    m_last_recv = std::chrono::duration_cast<std::chrono::seconds>(time);
    m_recv_bytes_total += msg_bytes.size();
    while (!msg_bytes.empty()) {
        if (!m_transport->ReceivedBytes(msg_bytes)) return false;
        if (!m_transport->ReceivedMessageComplete()) continue;

        bool reject{false};
        CReceivedNetMsg msg = m_transport->GetReceivedMessage(time, reject);
        if (reject) {
            mapRecvBytesPerMsgType.at(NET_MESSAGE_TYPE_OTHER) += msg.m_wire_size;
            continue;
        }
        // Only the fixed keys are counted: a peer's invented types cannot add entries.
        if (m_recv_type_hint->first != msg.m_type) {
            m_recv_type_hint = mapRecvBytesPerMsgType.find(msg.m_type);
            if (m_recv_type_hint == mapRecvBytesPerMsgType.end()) {
                m_recv_type_hint = mapRecvBytesPerMsgType.find(NET_MESSAGE_TYPE_OTHER);
            }
        }
        m_recv_type_hint->second += msg.m_wire_size;
        m_recv_queue.push_back(std::move(msg));
        complete = true;
    }
    return true;
}

void CNode::MoveReceivedToProcessQueue()
{
    size_t size_added{0};
    m_recv_queue.ForEach([&](const CReceivedNetMsg& msg) { size_added += msg.m_wire_size; });

    const std::lock_guard lock{m_process_queue_mutex};
    m_process_queue.splice_back(m_recv_queue);
    m_process_queue_size += size_added;
    m_pause_recv = m_process_queue_size > m_recv_flood_size;
}

std::optional<std::pair<CReceivedNetMsg, bool>> CNode::PollMessage()
{
    const std::lock_guard lock{m_process_queue_mutex};
    if (m_process_queue.empty()) return std::nullopt;

    std::optional<std::pair<CReceivedNetMsg, bool>> polled{std::in_place, std::move(m_process_queue.front()), false};
    m_process_queue.pop_front();
    polled->second = !m_process_queue.empty();
    m_process_queue_size -= polled->first.m_wire_size;
    m_pause_recv = m_process_queue_size > m_recv_flood_size;
    return polled;
}

CService CNode::GetAddrLocal() const
{
    const std::lock_guard lock{m_addr_local_mutex};
    return m_addr_local;
}

void CNode::SetAddrLocal(const CService& addr_local)
{
    const std::lock_guard lock{m_addr_local_mutex};
    // The first valid report stands: a later one cannot move our advertised address.
    if (!m_addr_local.IsValid()) m_addr_local = addr_local;
}

void CNode::CopyStats(CNodeStats& stats)
{
    stats.m_id = m_id;
    stats.m_addr = m_addr;
    stats.m_addr_bind = m_addr_bind;
    stats.m_network = ConnectionNetwork();
    stats.m_last_send = m_last_send;
    stats.m_last_recv = m_last_recv;
    stats.m_last_tx_time = m_last_tx_time;
    stats.m_last_block_time = m_last_block_time;
    stats.m_connected = m_connected;
    stats.m_addr_name = m_addr_name;
    stats.m_version = m_version;
    stats.m_inbound = IsInboundConn();
    stats.m_compact_hb_to = m_compact_hb_to;
    stats.m_compact_hb_from = m_compact_hb_from;
    {
        const std::lock_guard lock{m_subver_mutex};
        stats.m_clean_subver = m_clean_subver;
    }
    {
        const std::lock_guard lock{m_send_mutex};
        stats.mapSendBytesPerMsgType = mapSendBytesPerMsgType;
        stats.m_send_bytes_total = m_send_bytes_total;
    }
    {
        const std::lock_guard lock{m_recv_mutex};
        stats.mapRecvBytesPerMsgType = mapRecvBytesPerMsgType;
        stats.m_recv_bytes_total = m_recv_bytes_total;
        const TransportInfo info = m_transport->GetInfo();
        stats.m_transport_type = info.transport_type;
        stats.m_session_id = info.session_id ? HexStr(*info.session_id) : "";
    }
    stats.m_permission_flags = m_permission_flags;
    stats.m_last_ping_time = m_last_ping_time;
    stats.m_min_ping_time = m_min_ping_time;
    stats.m_conn_type = m_conn_type;

    const CService addr_local = GetAddrLocal();
    stats.m_addr_local = addr_local.IsValid() ? addr_local.ToStringAddrPort() : "";
}

// ---------------------------------------------------------------------------------------
// Message capture

void AppendMessageToCaptureFile(const CAddress& addr, const std::string& msg_type, Span<const unsigned char> data,
                                bool is_incoming)
{
    // One lock for every capture file: a message handler and an RPC thread sending to one
    // peer must not interleave their records.
    static std::mutex capture_mutex;

    const auto now = GetTime<std::chrono::microseconds>();
    std::string dir_name = addr.ToStringAddrPort();
    std::replace(dir_name.begin(), dir_name.end(), ':', '_');
    const fs::path data_dir = gArgs.GetDataDir(/*net_specific=*/true);
    if (data_dir.empty()) {
        // Without a data directory the path would be relative to wherever we run.
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "message capture failed: no data directory\n");
        return;
    }
    const fs::path base = data_dir / "message_capture" / fs::PathFromString(dir_name);
    const fs::path path = base / (is_incoming ? "msgs_recv.dat" : "msgs_sent.dat");

    // A capture that fails is logged and dropped: it must never end the node.
    try {
        const std::lock_guard lock{capture_mutex};
        std::error_code ec;
        fs::create_directories(base, ec);
        if (ec) throw std::runtime_error(ec.message());
        AutoFile f{fsbridge::fopen(path, "ab")};
        if (f.IsNull()) throw std::runtime_error(std::strerror(errno));

        f << now.count();
        const size_t type_len = std::min(msg_type.size(), CMessageHeader::COMMAND_SIZE);
        f.write(MakeByteSpan(msg_type).first(type_len));
        for (size_t i = type_len; i < CMessageHeader::COMMAND_SIZE; ++i) f << uint8_t{0};
        f << static_cast<uint32_t>(data.size());
        if (!data.empty()) f.write(MakeByteSpan(data));
        if (f.fclose() != 0) throw std::runtime_error(std::strerror(errno));
    } catch (const std::exception& e) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "message capture to %s failed: %s\n", fs::PathToString(path),
                           e.what());
    }
}

std::function<void(const CAddress& addr, const std::string& msg_type, Span<const unsigned char> data, bool is_incoming)>
    CaptureMessage = AppendMessageToCaptureFile;

// ---------------------------------------------------------------------------------------
// Own addresses

bool fListen{true};
bool fDiscover{true};
std::string strSubVersion;

Mutex g_maplocalhost_mutex;
std::map<CNetAddr, LocalAddressInfo> mapLocalHost;

uint16_t GetListenPort()
{
    for (const std::string& bind_arg : gArgs.GetArgs("-bind")) {
        const std::optional<CService> bind_addr = Lookup(bind_arg, /*portDefault=*/0, /*fAllowLookup=*/false);
        if (bind_addr.has_value() && bind_addr->GetPort() != 0) return bind_addr->GetPort();
    }
    // A noban whitebind is for trusted local tools, not the port peers are told.
    for (const std::string& whitebind_arg : gArgs.GetArgs("-whitebind")) {
        NetWhitebindPermissions whitebind;
        bilingual_str error;
        if (NetWhitebindPermissions::TryParse(whitebind_arg, whitebind, error) &&
            !NetPermissions::HasFlag(whitebind.m_flags, NetPermissionFlags::NoBan)) {
            return whitebind.m_service.GetPort();
        }
    }
    return static_cast<uint16_t>(gArgs.GetIntArg("-port", Params().GetDefaultPort()));
}

bool AddLocal(const CService& addr_in, int score)
{
    const CService addr{MaybeFlipIPv6toCJDNS(addr_in)};
    if (!addr.IsRoutable()) return false;
    if (!fDiscover && score < LOCAL_SCORE_MANUAL) return false;
    if (!g_reachable_nets.Contains(addr)) return false;
    LogMessage(VLLog::Level::Info, "AddLocal(%s,%i)\n", addr.ToStringAddrPort(), score);
    {
        const std::lock_guard lock{g_maplocalhost_mutex};
        const auto [it, is_new] = mapLocalHost.emplace(static_cast<const CNetAddr&>(addr), LocalAddressInfo{});
        LocalAddressInfo& info = it->second;
        if (is_new || score >= info.score) {
            info.score = score + (is_new ? 0 : 1);
            info.port = addr.GetPort();
        }
    }
    return true;
}

bool AddLocal(const CNetAddr& addr, int score) { return AddLocal(CService{addr, GetListenPort()}, score); }

void RemoveLocal(const CService& addr)
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    LogMessage(VLLog::Level::Info, "RemoveLocal(%s)\n", addr.ToStringAddrPort());
    mapLocalHost.erase(addr);
}

bool SeenLocal(const CService& addr)
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    const auto it = mapLocalHost.find(addr);
    if (it == mapLocalHost.end()) return false;
    ++it->second.score;
    return true;
}

bool IsKnownLocalAddress(const CService& addr)
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    return mapLocalHost.count(addr) > 0;
}

CService GetLocalAddress(const LocalAddrPeer& peer)
{
    CService best{CNetAddr{}, GetListenPort()};
    if (!fListen) return best;
    const Network peer_net = peer.inbound_onion ? NET_ONION : peer.addr.GetNetClass();
    const bool peer_private = peer.inbound_onion || peer.addr.IsTor() || peer.addr.IsI2P();
    int best_reachability{-1};
    int best_score{-1};
    const std::lock_guard lock{g_maplocalhost_mutex};
    for (const auto& [addr, info] : mapLocalHost) {
        // Our onion and I2P addresses go only to peers of that network, and a peer on a
        // privacy network hears only of addresses on its own.
        if (addr.GetNetwork() != peer_net && (addr.IsTor() || addr.IsI2P() || peer_private)) continue;
        const int reachability = addr.GetReachabilityFrom(peer.addr);
        if (reachability > best_reachability || (reachability == best_reachability && info.score > best_score)) {
            best = CService{addr, info.port};
            best_reachability = reachability;
            best_score = info.score;
        }
    }
    return best;
}

std::optional<CService> GetLocalAddrForPeer(const LocalAddrPeer& peer)
{
    CService addr_local = GetLocalAddress(peer);
    const CService& seen = peer.addr_local;
    if (fDiscover && peer.addr.IsRoutable() && seen.IsRoutable() && g_reachable_nets.Contains(seen)) {
        bool use_seen = !addr_local.IsRoutable();
        if (!use_seen) {
            int score{LOCAL_NONE};
            {
                const std::lock_guard lock{g_maplocalhost_mutex};
                const auto it = mapLocalHost.find(addr_local);
                if (it != mapLocalHost.end()) score = it->second.score;
            }
            // A well-established address gives way to the peer's view only rarely.
            FastRandomContext rng;
            use_seen = rng.RandomBits(score > LOCAL_SCORE_MANUAL ? 3 : 1) == 0;
        }
        if (use_seen) {
            addr_local = peer.inbound ? seen : CService{seen, addr_local.GetPort()};
        }
    }
    if (!addr_local.IsRoutable()) return std::nullopt;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Advertising address %s to peer=%d\n",
                       addr_local.ToStringAddrPort(), peer.id);
    return addr_local;
}

void Discover()
{
    if (!fDiscover) return;
    ifaddrs* list{nullptr};
    if (getifaddrs(&list) != 0) return;
    for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
        if (ifa->ifa_addr == nullptr) continue;
        if ((ifa->ifa_flags & IFF_UP) == 0 || (ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
        if (ifa->ifa_addr->sa_family == AF_INET) {
            const CNetAddr addr{reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr};
            if (AddLocal(CService{addr, GetListenPort()}, LOCAL_SCORE_INTERFACE)) {
                LogMessage(VLLog::Level::Info, "%s: IPv4 %s: %s\n", "Discover", ifa->ifa_name, addr.ToStringAddr());
            }
        } else if (ifa->ifa_addr->sa_family == AF_INET6) {
            const CNetAddr addr{reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr};
            if (AddLocal(CService{addr, GetListenPort()}, LOCAL_SCORE_INTERFACE)) {
                LogMessage(VLLog::Level::Info, "%s: IPv6 %s: %s\n", "Discover", ifa->ifa_name, addr.ToStringAddr());
            }
        }
    }
    freeifaddrs(list);
}

CAddress GetBindAddress(const Sock& sock)
{
    CAddress addr_bind;
    sockaddr_storage sockaddr_bind{};
    socklen_t sockaddr_bind_len = sizeof(sockaddr_bind);
    if (sock.GetSockName(reinterpret_cast<sockaddr*>(&sockaddr_bind), &sockaddr_bind_len) == 0) {
        addr_bind.SetSockAddr(reinterpret_cast<const sockaddr*>(&sockaddr_bind));
    } else {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Warning, "getsockname failed\n");
    }
    return addr_bind;
}

// ---------------------------------------------------------------------------------------
// The connection manager

Mutex NetEventsInterface::g_msgproc_mutex;

namespace {

/** Errors a socket call may report without harm. */
bool IsTransientSocketError(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EMSGSIZE || err == EINTR || err == EINPROGRESS;
}

/** Accept failures for want of descriptors or memory: the listening socket stays readable. */
bool IsAcceptShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

LocalAddrPeer PeerFacts(const CNode& peer)
{
    LocalAddrPeer facts;
    facts.id = peer.GetId();
    facts.addr = peer.m_addr;
    facts.inbound_onion = peer.m_inbound_onion;
    facts.inbound = peer.IsInboundConn();
    facts.addr_local = peer.GetAddrLocal();
    return facts;
}

} // namespace

CService GetLocalAddress(const CNode& peer) { return GetLocalAddress(PeerFacts(peer)); }

std::optional<CService> GetLocalAddrForPeer(CNode& peer) { return GetLocalAddrForPeer(PeerFacts(peer)); }

CConnman::NodeListSnapshot::NodeListSnapshot(CConnman& connman, bool shuffle)
{
    {
        const std::lock_guard lock{connman.m_node_list_mutex};
        m_nodes = connman.m_node_list;
        for (CNode* node : m_nodes) ++node->nRefCount;
    }
    if (shuffle && m_nodes.size() > 1) {
        FastRandomContext rng;
        for (size_t i = 0; i + 1 < m_nodes.size(); ++i) {
            const size_t j = rng.RandomRange(m_nodes.size() - i);
            if (j != 0) std::swap(m_nodes[i], m_nodes[i + j]);
        }
    }
}

CConnman::NodeListSnapshot::~NodeListSnapshot()
{
    for (CNode* node : m_nodes) --node->nRefCount;
}

CConnman::CConnman(uint64_t seed0, uint64_t seed1, AddrMan& addrman, const NetGroupManager& netgroupman,
                   const CChainParams& params, bool network_active)
    : m_address_manager{addrman}, m_netgroup_manager{netgroupman}, m_seed0{seed0}, m_seed1{seed1}, m_chain_params{params}
{
    SetTryNewOutboundPeer(false);
    ApplyOptions(Options{});
    SetNetworkActive(network_active);
}

CConnman::~CConnman()
{
    Interrupt();
    StopThreads();
    StopNodes();
}

void CConnman::ApplyOptions(const Options& options)
{
    m_local_services = options.local_services;
    m_max_auto_connections = options.max_auto_connections;
    m_max_full_relay_outbound = std::min(MAX_FULL_RELAY_OUTBOUND, m_max_auto_connections);
    m_max_block_relay_outbound = std::min(MAX_BLOCK_RELAY_OUTBOUND, m_max_auto_connections - m_max_full_relay_outbound);
    m_max_auto_outbound = m_max_full_relay_outbound + m_max_block_relay_outbound + m_max_feeler_slots;
    m_max_inbound_peers = std::max(m_max_auto_connections - m_max_auto_outbound, 0);
    m_auto_outbound = options.auto_outbound;
    m_ui_interface = options.ui_interface;
    m_msgproc = options.msgproc;
    m_ban_manager = options.ban_manager;
    m_send_buffer_max = options.send_buffer_max;
    m_receive_flood_size = options.receive_flood_size;
    m_peer_timeout = std::chrono::seconds{options.peer_timeout};
    {
        const std::lock_guard lock{m_bytes_sent_mutex};
        m_max_outbound_limit = options.max_outbound_limit;
    }
    m_whitelist_inbound = options.whitelist_inbound;
    m_whitelist_outbound = options.whitelist_outbound;
    {
        const std::lock_guard lock{m_addnode_list_mutex};
        for (const std::string& entry : options.addnode_entries) {
            m_addnode_list.push_back(AddedNodeParams{entry, (GetLocalServices() & NODE_P2P_V2) != 0});
        }
    }
    m_onion_bind_addresses = options.onion_targets;
    m_forcerelay_for_whitelisted = options.forcerelay_for_whitelisted;
    m_relay_for_whitelisted = options.relay_for_whitelisted;
}

void CConnman::SetNetworkActive(bool active)
{
    LogMessage(VLLog::Level::Info, "%s: %s\n", "SetNetworkActive", active ? 1 : 0);
    if (m_network_active == active) return;
    m_network_active = active;
    if (m_ui_interface) m_ui_interface->NotifyNetworkActiveChanged(active);
}

void CConnman::QueueAddrFetch(const std::string& dest)
{
    const std::lock_guard lock{m_fetch_queue_mutex};
    m_fetch_queue.push_back(dest);
}

void CConnman::DeleteNode(CNode* node)
{
    assert(node);
    m_msgproc->FinalizeNode(*node);
    delete node;
}

// Listening

bool CConnman::BindListenPort(const CService& bind_addr, bilingual_str& error, NetPermissionFlags permissions)
{
    sockaddr_storage sockaddr{};
    socklen_t len = sizeof(sockaddr);
    if (!bind_addr.GetSockAddr(reinterpret_cast<struct sockaddr*>(&sockaddr), &len)) {
        error = Untranslated(strprintf("Bind address family for %s not supported", bind_addr.ToStringAddrPort()));
        LogCategoryMessage(VLLog::NET, VLLog::Level::Error, "%s\n", error.original);
        return false;
    }
    std::unique_ptr<Sock> sock = CreateSock(sockaddr.ss_family, SOCK_STREAM, IPPROTO_TCP);
    if (!sock) {
        error = Untranslated(strprintf("Couldn't open socket for incoming connections (socket returned error %s)",
                                       NetworkErrorString(errno)));
        LogCategoryMessage(VLLog::NET, VLLog::Level::Error, "%s\n", error.original);
        return false;
    }
    const int on{1};
    if (sock->SetSockOpt(SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == SOCKET_ERROR) {
        error = Untranslated(strprintf("Error setting SO_REUSEADDR on socket: %s, continuing anyway",
                                       NetworkErrorString(errno)));
        LogMessage(VLLog::Level::Info, "%s\n", error.original);
    }
    // An IPv6 socket takes only IPv6: "::" and "0.0.0.0" can then share the port.
    if (bind_addr.IsIPv6()) {
        if (sock->SetSockOpt(IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == SOCKET_ERROR) {
            error = Untranslated(strprintf("Error setting IPV6_V6ONLY on socket: %s, continuing anyway",
                                           NetworkErrorString(errno)));
            LogMessage(VLLog::Level::Info, "%s\n", error.original);
        }
    }
    if (sock->Bind(reinterpret_cast<struct sockaddr*>(&sockaddr), len) == SOCKET_ERROR) {
        const int err = errno;
        if (err == EADDRINUSE) {
            error = strprintf(TranslatedText("Unable to bind to %s on this computer. %s is probably already running."),
                              bind_addr.ToStringAddrPort(), "Vorlent-Kiv Zuve");
        } else {
            error = strprintf(TranslatedText("Unable to bind to %s on this computer (bind returned error %s)"),
                              bind_addr.ToStringAddrPort(), NetworkErrorString(err));
        }
        LogCategoryMessage(VLLog::NET, VLLog::Level::Error, "%s\n", error.original);
        return false;
    }
    LogMessage(VLLog::Level::Info, "Bound to %s\n", bind_addr.ToStringAddrPort());
    if (sock->Listen(128) == SOCKET_ERROR) {
        error = strprintf(TranslatedText("Listening for incoming connections failed (listen returned error %s)"),
                          NetworkErrorString(errno));
        LogCategoryMessage(VLLog::NET, VLLog::Level::Error, "%s\n", error.original);
        return false;
    }
    m_listen_sockets.push_back(ListenSocket{std::shared_ptr<Sock>{std::move(sock)}, permissions});
    return true;
}

bool CConnman::Bind(const CService& addr_in, unsigned int flags, NetPermissionFlags permissions)
{
    const CService addr{MaybeFlipIPv6toCJDNS(addr_in)};
    bilingual_str error;
    if (!BindListenPort(addr, error, permissions)) {
        if ((flags & BIND_REPORT_ERROR) && m_ui_interface) {
            m_ui_interface->ThreadSafeMessageBox(error, "", CClientUIInterface::MSG_ERROR);
        }
        return false;
    }
    if (addr.IsRoutable() && fDiscover && !(flags & BIND_NO_ADVERTISE) &&
        !NetPermissions::HasFlag(permissions, NetPermissionFlags::NoBan)) {
        AddLocal(addr, LOCAL_SCORE_BIND);
    }
    return true;
}

bool CConnman::InitBinds(const Options& options)
{
    for (const CService& addr : options.binds) {
        if (!Bind(addr, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    for (const NetWhitebindPermissions& addr : options.white_binds) {
        if (!Bind(addr.m_service, BIND_REPORT_ERROR, addr.m_flags)) return false;
    }
    for (const CService& addr : options.onion_targets) {
        if (!Bind(addr, BIND_REPORT_ERROR | BIND_NO_ADVERTISE, NetPermissionFlags::None)) return false;
    }
    if (options.bind_any) {
        const in6_addr any6 = IN6ADDR_ANY_INIT;
        Bind(CService{any6, GetListenPort()}, BIND_NONE, NetPermissionFlags::None);
        in_addr any4;
        any4.s_addr = htonl(INADDR_ANY);
        if (!Bind(CService{any4, GetListenPort()}, BIND_REPORT_ERROR, NetPermissionFlags::None)) return false;
    }
    return true;
}

std::map<CNetAddr, LocalAddressInfo> CConnman::getNetLocalAddresses() const
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    return mapLocalHost;
}

// Start and stop

namespace {
constexpr const char* ANCHORS_DATABASE_FILENAME{"anchors.dat"};
constexpr size_t MAX_BLOCK_RELAY_ONLY_ANCHORS{2};
constexpr std::chrono::milliseconds DUMP_PEERS_INTERVAL{900000};
constexpr std::chrono::milliseconds ASMAP_HEALTH_CHECK_INTERVAL{86400000};
} // namespace

bool CConnman::Start(CScheduler& scheduler, const Options& options)
{
    ApplyOptions(options);
    if (fListen && !InitBinds(options)) {
        if (m_ui_interface) {
            m_ui_interface->ThreadSafeMessageBox(TranslatedText("Failed to listen on any port. Use -listen=0 if you want this."),
                                                 "", CClientUIInterface::MSG_ERROR);
        }
        return false;
    }
    Proxy i2p_proxy;
    if (GetProxy(NET_I2P, i2p_proxy) && options.accept_i2p) {
        m_i2p_session = std::make_unique<i2p::sam::Session>(gArgs.GetDataDir(true) / "i2p_private_key", i2p_proxy, &m_net_interrupt);
    }
    for (const std::string& dest : options.seed_nodes) QueueAddrFetch(dest);
    if (m_auto_outbound) {
        m_anchor_addresses = ReadAnchors(gArgs.GetDataDir(true) / ANCHORS_DATABASE_FILENAME);
        if (m_anchor_addresses.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) m_anchor_addresses.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
        LogMessage(VLLog::Level::Info, "%i block-relay-only anchors will be tried for connections.\n", m_anchor_addresses.size());
    }
    if (m_ui_interface) m_ui_interface->InitMessage(TranslatedText("Starting network threads…").translated);
    m_addresses_initialized = true;
    if (!m_outbound_slots) m_outbound_slots = std::make_unique<CCountingSemaphore>(std::min(m_max_auto_outbound, m_max_auto_connections));
    if (!m_manual_slots) m_manual_slots = std::make_unique<CCountingSemaphore>(m_max_manual);
    assert(m_msgproc);
    m_net_interrupt.reset();
    m_msgproc_interrupt = false;
    {
        const std::lock_guard lock{m_msgproc_wake_mutex};
        m_msgproc_wake = false;
    }
    m_thread_net = std::thread{&util::TraceThread, "net", [this] { ThreadSocketHandler(); }};
    if (gArgs.GetBoolArg("-dnsseed", true)) {
        m_thread_dns_address_seed = std::thread{&util::TraceThread, "dnsseed", [this] { ThreadDNSAddressSeed(); }};
    } else {
        LogMessage(VLLog::Level::Info, "DNS seeding disabled\n");
    }
    m_thread_open_added_connections =
        std::thread{&util::TraceThread, "addcon", [this] { ThreadOpenAddedConnections(); }};
    if (options.auto_outbound && !options.connect_to.empty()) {
        if (m_ui_interface) {
            m_ui_interface->ThreadSafeMessageBox(
                TranslatedText("Cannot provide specific connections and have addrman find outgoing connections at the same time."),
                "", CClientUIInterface::MSG_ERROR);
        }
        return false;
    }
    if (options.auto_outbound || !options.connect_to.empty()) {
        m_thread_open_connections = std::thread{&util::TraceThread, "opencon",
                                                [this, connect = options.connect_to] { ThreadOpenConnections(connect); }};
    }
    m_thread_msghand = std::thread{&util::TraceThread, "msghand", [this] { ThreadMessageHandler(); }};
    if (m_i2p_session) {
        m_thread_i2p_accept_incoming = std::thread{&util::TraceThread, "i2paccept", [this] { ThreadI2PAcceptIncoming(); }};
    }
    scheduler.scheduleEvery([this] { DumpAddresses(); }, DUMP_PEERS_INTERVAL);
    if (m_netgroup_manager.UsingASMap()) {
        ASMapHealthCheck();
        scheduler.scheduleEvery([this] { ASMapHealthCheck(); }, ASMAP_HEALTH_CHECK_INTERVAL);
    }
    return true;
}

void CConnman::Interrupt()
{
    {
        const std::lock_guard lock{m_msgproc_wake_mutex};
        m_msgproc_interrupt = true;
    }
    m_msgproc_cond.notify_all();
    m_net_interrupt();
    g_socks5_interrupt();
    if (m_outbound_slots) {
        for (int i = 0; i < m_max_auto_outbound; ++i) m_outbound_slots->post();
    }
    if (m_manual_slots) {
        for (int i = 0; i < m_max_manual; ++i) m_manual_slots->post();
    }
}

void CConnman::StopThreads()
{
    for (std::thread* thread : {&m_thread_i2p_accept_incoming, &m_thread_msghand, &m_thread_open_connections,
                                &m_thread_open_added_connections, &m_thread_dns_address_seed, &m_thread_net}) {
        if (thread->joinable()) thread->join();
    }
}

void CConnman::StopNodes()
{
    if (m_addresses_initialized) {
        DumpAddresses();
        m_addresses_initialized = false;
        if (m_auto_outbound) {
            std::vector<CAddress> anchors = GetCurrentBlockRelayOnlyConns();
            if (anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
            DumpAnchors(gArgs.GetDataDir(true) / ANCHORS_DATABASE_FILENAME, anchors);
        }
    }
    std::vector<CNode*> nodes;
    {
        const std::lock_guard lock{m_node_list_mutex};
        nodes.swap(m_node_list);
    }
    for (CNode* node : nodes) {
        node->CloseSocketDisconnect();
        DeleteNode(node);
    }
    for (CNode* node : m_disconnected_nodes) DeleteNode(node);
    m_disconnected_nodes.clear();
    // Their grants post to the slot semaphores, which go next.
    {
        const std::lock_guard lock{m_pending_reconnections_mutex};
        m_pending_reconnections.clear();
    }
    m_listen_sockets.clear();
    m_outbound_slots.reset();
    m_manual_slots.reset();
}

// Socket thread

void CConnman::ThreadSocketHandler()
{
    while (!m_net_interrupt) {
        DisconnectNodes();
        ReportPeerCount();
        SocketHandler();
    }
}

void CConnman::ReportPeerCount()
{
    size_t count;
    {
        const std::lock_guard lock{m_node_list_mutex};
        count = m_node_list.size();
    }
    if (count != m_prev_node_count) {
        m_prev_node_count = static_cast<unsigned int>(count);
        if (m_ui_interface) m_ui_interface->NotifyNumConnectionsChanged(static_cast<int>(count));
    }
}

void CConnman::SocketHandler()
{
    Sock::EventsPerSock events_per_sock;
    {
        const NodeListSnapshot snap{*this, /*shuffle=*/false};
        events_per_sock = GenerateWaitSockets(snap.Nodes());
        if (events_per_sock.empty() || !events_per_sock.begin()->first->WaitMany(SOCKET_WAIT_TIMEOUT, events_per_sock)) {
            m_net_interrupt.sleep_for(SOCKET_WAIT_TIMEOUT);
        }
        SocketHandlerConnected(snap.Nodes(), events_per_sock);
    }
    SocketHandlerListening(events_per_sock);
}

Sock::EventsPerSock CConnman::GenerateWaitSockets(Span<CNode* const> nodes)
{
    Sock::EventsPerSock events_per_sock;
    if (m_accept_backoff_cycles > 0) {
        --m_accept_backoff_cycles;
    } else {
        for (const ListenSocket& listen : m_listen_sockets) events_per_sock.emplace(listen.sock, Sock::Events{Sock::RECV});
    }
    for (CNode* node : nodes) {
        const bool select_recv = !node->m_pause_recv;
        bool select_send;
        {
            const std::lock_guard lock{node->m_send_mutex};
            const auto [bytes, more, msg_type] = node->m_transport->GetBytesToSend(!node->m_send_queue.empty());
            select_send = !bytes.empty() || more;
        }
        if (!select_recv && !select_send) continue;
        const std::lock_guard lock{node->m_sock_mutex};
        if (node->m_sock) {
            const Sock::Event requested = (select_send ? Sock::SEND : 0) | (select_recv ? Sock::RECV : 0);
            events_per_sock.emplace(node->m_sock, Sock::Events{requested});
        }
    }
    return events_per_sock;
}

void CConnman::SocketHandlerConnected(const std::vector<CNode*>& nodes, const Sock::EventsPerSock& events_per_sock)
{
    for (CNode* node : nodes) {
        if (m_net_interrupt) return;
        bool recv_ready{false};
        bool send_ready{false};
        bool err_ready{false};
        {
            // Held only for the look-up: sending takes the send lock first.
            const std::lock_guard lock{node->m_sock_mutex};
            if (!node->m_sock) continue;
            const auto it = events_per_sock.find(node->m_sock);
            if (it != events_per_sock.end()) {
                recv_ready = it->second.occurred & Sock::RECV;
                send_ready = it->second.occurred & Sock::SEND;
                err_ready = it->second.occurred & Sock::ERR;
            }
        }
        if (send_ready) {
            size_t bytes_sent;
            bool data_left;
            {
                const std::lock_guard lock{node->m_send_mutex};
                std::tie(bytes_sent, data_left) = SocketSendData(*node);
            }
            if (bytes_sent > 0) {
                AddSentBytes(bytes_sent);
                // A socket still full gets no reading this cycle: the peer should read first.
                if (data_left) recv_ready = false;
            }
        }
        if (recv_ready || err_ready) {
            uint8_t buf[RECV_CHUNK_SIZE];
            ssize_t n_bytes;
            int err{0};
            {
                const std::lock_guard lock{node->m_sock_mutex};
                if (!node->m_sock) continue;
                n_bytes = node->m_sock->Recv(buf, sizeof(buf), MSG_DONTWAIT);
                if (n_bytes < 0) err = errno;
            }
            if (n_bytes > 0) {
                bool complete{false};
                if (!node->ReceiveMsgBytes(Span<const uint8_t>{buf, static_cast<size_t>(n_bytes)}, complete)) {
                    node->CloseSocketDisconnect();
                }
                AddReceivedBytes(static_cast<uint64_t>(n_bytes));
                if (complete) {
                    node->MoveReceivedToProcessQueue();
                    WakeMessageHandler();
                }
            } else if (n_bytes == 0) {
                if (!node->m_disconnect_requested) {
                    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket closed for peer=%d\n", node->GetId());
                }
                node->CloseSocketDisconnect();
            } else if (!IsTransientSocketError(err)) {
                if (!node->m_disconnect_requested) {
                    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket recv error for peer=%d: %s\n",
                                       node->GetId(), NetworkErrorString(err));
                }
                node->CloseSocketDisconnect();
            }
        }
        if (InactivityCheck(*node)) node->m_disconnect_requested = true;
    }
}

std::pair<size_t, bool> CConnman::SocketSendData(CNode& node) const
{
    auto it = node.m_send_queue.begin();
    size_t sent{0};
    bool data_left{false};
    while (true) {
        if (it != node.m_send_queue.end()) {
            const size_t memusage = it->GetMemoryUsage();
            if (node.m_transport->SetMessageToSend(*it)) {
                node.m_send_memusage -= memusage;
                ++it;
            }
        }
        const auto [bytes, more, msg_type] = node.m_transport->GetBytesToSend(it != node.m_send_queue.end());
        data_left = !bytes.empty();
        if (bytes.empty()) break;
        ssize_t n;
        int err{0};
        {
            const std::lock_guard lock{node.m_sock_mutex};
            if (!node.m_sock) break;
            n = node.m_sock->Send(bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) err = errno;
        }
        if (n > 0) {
            node.m_last_send = GetTime<std::chrono::seconds>();
            node.m_send_bytes_total += static_cast<uint64_t>(n);
            // Read the type before the transport lets go of the bytes.
            if (!msg_type.empty()) node.CountSentBytes(msg_type, static_cast<size_t>(n));
            node.m_transport->MarkBytesSent(static_cast<size_t>(n));
            sent += static_cast<size_t>(n);
            if (static_cast<size_t>(n) != bytes.size()) break;
        } else {
            if (n < 0 && !IsTransientSocketError(err)) {
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket send error for peer=%d: %s\n", node.GetId(),
                                   NetworkErrorString(err));
                node.CloseSocketDisconnect();
            }
            break;
        }
    }
    node.m_pause_send = node.m_send_memusage + node.m_transport->GetSendMemoryUsage() > m_send_buffer_max;
    if (it == node.m_send_queue.end()) assert(node.m_send_memusage == 0);
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    return {sent, data_left};
}

void CConnman::SocketHandlerListening(const Sock::EventsPerSock& events_per_sock)
{
    for (const ListenSocket& listen : m_listen_sockets) {
        if (m_net_interrupt) return;
        const auto it = events_per_sock.find(listen.sock);
        if (it != events_per_sock.end() && (it->second.occurred & Sock::RECV)) AcceptConnection(listen);
    }
}

void CConnman::AcceptConnection(const ListenSocket& listen_socket)
{
    sockaddr_storage sockaddr{};
    socklen_t len = sizeof(sockaddr);
    std::unique_ptr<Sock> sock = listen_socket.sock->Accept(reinterpret_cast<struct sockaddr*>(&sockaddr), &len);
    if (!sock) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return;
        if (IsAcceptShortage(err)) m_accept_backoff_cycles = ACCEPT_BACKOFF_CYCLES;
        if (err != m_last_accept_error) {
            LogMessage(VLLog::Level::Info, "socket error accept failed: %s\n", NetworkErrorString(err));
            m_last_accept_error = err;
        }
        return;
    }
    m_last_accept_error = 0;
    CAddress addr;
    if (sockaddr.ss_family != AF_INET && sockaddr.ss_family != AF_INET6) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Warning, "Unknown socket family\n");
    } else {
        addr.SetSockAddr(reinterpret_cast<const struct sockaddr*>(&sockaddr));
        addr = CAddress{MaybeFlipIPv6toCJDNS(addr), NODE_NONE};
    }
    const CAddress addr_bind{MaybeFlipIPv6toCJDNS(GetBindAddress(*sock)), NODE_NONE};
    CreateNodeFromAcceptedSocket(std::move(sock), listen_socket.permissions, addr_bind, addr);
}

void CConnman::ApplyWhitelistPermissions(NetPermissionFlags& flags, const CNetAddr& addr,
                                         const std::vector<NetWhitelistPermissions>& ranges) const
{
    for (const auto& subnet : ranges) {
        if (subnet.m_subnet.Match(addr)) NetPermissions::AddFlag(flags, subnet.m_flags);
    }
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Implicit)) {
        NetPermissions::ClearFlag(flags, NetPermissionFlags::Implicit);
        if (m_forcerelay_for_whitelisted) NetPermissions::AddFlag(flags, NetPermissionFlags::ForceRelay);
        if (m_relay_for_whitelisted) NetPermissions::AddFlag(flags, NetPermissionFlags::Relay);
        NetPermissions::AddFlag(flags, NetPermissionFlags::Mempool);
        NetPermissions::AddFlag(flags, NetPermissionFlags::NoBan);
    }
}

void CConnman::CreateNodeFromAcceptedSocket(std::unique_ptr<Sock>&& sock, NetPermissionFlags permission_flags,
                                            const CAddress& addr_bind, const CAddress& addr)
{
    ApplyWhitelistPermissions(permission_flags, addr, m_whitelist_inbound);
    int inbound{0};
    {
        const std::lock_guard lock{m_node_list_mutex};
        for (const CNode* node : m_node_list) {
            if (node->IsInboundConn()) ++inbound;
        }
    }
    if (!m_network_active) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "connection from %s dropped: not accepting new connections\n",
                           addr.ToStringAddrPort());
        return;
    }
    if (!sock->IsSelectable()) {
        LogMessage(VLLog::Level::Info, "connection from %s dropped: non-selectable socket\n", addr.ToStringAddrPort());
        return;
    }
    const int on{1};
    if (sock->SetSockOpt(IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == SOCKET_ERROR) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "connection from %s: unable to set TCP_NODELAY, continuing anyway\n", addr.ToStringAddrPort());
    }
    const bool noban = NetPermissions::HasFlag(permission_flags, NetPermissionFlags::NoBan);
    if (m_ban_manager && !noban && m_ban_manager->IsBanned(addr)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "connection from %s dropped (banned)\n", addr.ToStringAddrPort());
        return;
    }
    const bool discouraged = m_ban_manager && m_ban_manager->IsDiscouraged(addr);
    if (discouraged && !noban && inbound + 1 >= m_max_inbound_peers) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "connection from %s dropped (discouraged)\n",
                           addr.ToStringAddrPort());
        return;
    }
    if (inbound >= m_max_inbound_peers && !AttemptToEvictConnection()) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                           "failed to find an eviction candidate - connection dropped (full)\n");
        return;
    }
    const NodeId id = NextNodeId();
    const uint64_t nonce = GetDeterministicRandomizer(RANDOMIZER_LOCAL_NONCE).Write(static_cast<uint64_t>(id)).Finalize();
    const bool inbound_onion = std::find(m_onion_bind_addresses.begin(), m_onion_bind_addresses.end(), addr_bind) !=
                               m_onion_bind_addresses.end();
    const ServiceFlags local_services = GetLocalServices();
    const bool use_v2transport = (local_services & NODE_P2P_V2) != 0;
    CNodeOptions node_opts;
    node_opts.permission_flags = permission_flags;
    node_opts.prefer_evict = discouraged;
    node_opts.recv_flood_size = m_receive_flood_size;
    node_opts.use_v2transport = use_v2transport;
    CNode* node = new CNode(id, std::shared_ptr<Sock>{std::move(sock)}, addr, CalculateKeyedNetGroup(addr), nonce, addr_bind,
                            "", ConnectionType::INBOUND, inbound_onion, std::move(node_opts));
    ++node->nRefCount;
    m_msgproc->InitializeNode(*node, local_services);
    {
        const std::lock_guard lock{m_node_list_mutex};
        m_node_list.push_back(node);
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "connection from %s accepted\n", addr.ToStringAddrPort());
    RandAddEvent(static_cast<uint32_t>(id));
}

void CConnman::DisconnectNodes()
{
    std::list<PendingReconnection> reconnections;
    {
        const std::lock_guard lock{m_node_list_mutex};
        if (!m_network_active) {
            for (CNode* node : m_node_list) {
                if (!node->m_disconnect_requested) {
                    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Network not active, dropping peer=%d\n", node->GetId());
                    node->m_disconnect_requested = true;
                }
            }
        }
        const std::vector<CNode*> nodes_copy = m_node_list;
        for (CNode* node : nodes_copy) {
            if (!node->m_disconnect_requested) continue;
            m_node_list.erase(std::remove(m_node_list.begin(), m_node_list.end(), node), m_node_list.end());
            if (node->m_transport->ShouldReconnectV1()) {
                reconnections.push_back(PendingReconnection{node->m_addr, std::move(node->m_outbound_grant),
                                                            node->m_connect_dest, node->m_conn_type, false});
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "retrying with v1 transport protocol for peer=%d\n",
                                   node->GetId());
            }
            node->m_outbound_grant.Release();
            node->CloseSocketDisconnect();
            if (node->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY || node->m_conn_type == ConnectionType::MANUAL) {
                --m_full_outbound_per_network[node->m_addr.GetNetwork()];
            }
            --node->nRefCount;
            m_disconnected_nodes.push_back(node);
        }
    }
    const std::list<CNode*> disconnected_copy = m_disconnected_nodes;
    for (CNode* node : disconnected_copy) {
        if (node->GetRefCount() <= 0) {
            m_disconnected_nodes.remove(node);
            DeleteNode(node);
        }
    }
    {
        const std::lock_guard lock{m_pending_reconnections_mutex};
        m_pending_reconnections.splice(m_pending_reconnections.end(), reconnections);
    }
}

bool CConnman::ShouldRunInactivityChecks(const CNode& node, std::chrono::seconds now) const
{
    return node.m_connected + m_peer_timeout < now;
}

bool CConnman::InactivityCheck(const CNode& node) const
{
    const auto now = GetTime<std::chrono::seconds>();
    const auto last_send = node.m_last_send.load();
    const auto last_recv = node.m_last_recv.load();
    if (!ShouldRunInactivityChecks(node, now)) return false;
    if (last_recv.count() == 0 || last_send.count() == 0) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket no message in first %i seconds, %d %d peer=%d\n",
                           m_peer_timeout.count(), last_recv.count() != 0, last_send.count() != 0, node.GetId());
        return true;
    }
    if (now > last_send + INACTIVITY_TIMEOUT) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket sending timeout: %is peer=%d\n",
                           (now - last_send).count(), node.GetId());
        return true;
    }
    if (now > last_recv + INACTIVITY_TIMEOUT) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "socket receive timeout: %is peer=%d\n",
                           (now - last_recv).count(), node.GetId());
        return true;
    }
    if (!node.m_successfully_connected) {
        if (node.m_transport->GetInfo().transport_type == TransportProtocolType::DETECTING) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "V2 handshake timeout peer=%d\n", node.GetId());
        } else {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "version handshake timeout peer=%d\n", node.GetId());
        }
        return true;
    }
    return false;
}

bool CConnman::AttemptToEvictConnection()
{
    std::vector<NodeEvictionCandidate> candidates;
    {
        const std::lock_guard lock{m_node_list_mutex};
        for (const CNode* node : m_node_list) {
            if (node->m_disconnect_requested) continue;
            candidates.push_back(NodeEvictionCandidate{
                node->GetId(),
                node->m_connected.count(),
                node->m_min_ping_time.load().count(),
                node->m_last_block_time.load().count(),
                node->m_last_tx_time.load().count(),
                node->m_has_desirable_services,
                node->m_relays_txs.load(),
                node->m_bloom_filter_loaded.load(),
                node->m_keyed_net_group,
                node->m_prefer_evict,
                node->m_addr.IsLocal(),
                node->ConnectionNetwork(),
                node->HasPermission(NetPermissionFlags::NoBan),
                node->m_conn_type,
            });
        }
    }
    const std::optional<NodeId> victim = SelectNodeToEvict(std::move(candidates));
    if (!victim) return false;
    const std::lock_guard lock{m_node_list_mutex};
    for (CNode* node : m_node_list) {
        if (node->GetId() != *victim) continue;
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "selected %s connection for eviction peer=%d; disconnecting\n",
                           ConnectionTypeAsString(node->m_conn_type), node->GetId());
        node->m_disconnect_requested.exchange(true);
        return true;
    }
    return false;
}

// Message handler thread

void CConnman::ThreadMessageHandler()
{
    const std::lock_guard msgproc_lock{NetEventsInterface::g_msgproc_mutex};
    while (!m_msgproc_interrupt) {
        const std::optional<bool> more_work = MessageHandlerPass();
        if (!more_work) return;
        std::unique_lock lock{m_msgproc_wake_mutex};
        if (!*more_work) {
            // Interrupt's wake-up ends the wait too, instead of counting as a spurious one.
            m_msgproc_cond.wait_until(lock, std::chrono::steady_clock::now() + MSGPROC_WAIT_TIMEOUT,
                                      [this] { return m_msgproc_wake || m_msgproc_interrupt; });
        }
        m_msgproc_wake = false;
    }
}

std::optional<bool> CConnman::MessageHandlerPass()
{
    bool more_work{false};
    const NodeListSnapshot snap{*this, /*shuffle=*/true};
    for (CNode* node : snap.Nodes()) {
        if (node->m_disconnect_requested) continue;
        const bool more = m_msgproc->ProcessMessages(node, m_msgproc_interrupt);
        // A peer that cannot send now gets no pass at once: its replies would only queue up.
        more_work |= (more && !node->m_pause_send);
        if (m_msgproc_interrupt) return std::nullopt;
        m_msgproc->SendMessages(node);
        if (m_msgproc_interrupt) return std::nullopt;
    }
    return more_work;
}

void CConnman::WakeMessageHandler()
{
    {
        const std::lock_guard lock{m_msgproc_wake_mutex};
        m_msgproc_wake = true;
    }
    m_msgproc_cond.notify_one();
}

bool CConnman::NodeFullyConnected(const CNode* node)
{
    return node && node->m_successfully_connected && !node->m_disconnect_requested;
}

bool CConnman::ForNode(NodeId id, std::function<bool(CNode* node)> func)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (CNode* node : m_node_list) {
        if (node->GetId() != id) continue;
        return NodeFullyConnected(node) && func(node);
    }
    return false;
}

void CConnman::ForEachFullyConnectedNode(const NodeFn& func)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (CNode* node : m_node_list) {
        if (NodeFullyConnected(node)) func(node);
    }
}

// Sending

void CConnman::PushMessage(CNode* node, CSerializedNetMsg&& msg)
{
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "sending %s (%d bytes) peer=%d\n", msg.m_type, msg.m_data.size(),
                       node->GetId());
    if (gArgs.GetBoolArg("-capturemessages", false)) {
        CaptureMessage(node->m_addr, msg.m_type, msg.m_data, /*is_incoming=*/false);
    }
    size_t bytes_sent{0};
    {
        const std::lock_guard lock{node->m_send_mutex};
        const auto [bytes, more, msg_type] = node->m_transport->GetBytesToSend(/*have_next_message=*/true);
        const bool queue_was_empty = bytes.empty() && node->m_send_queue.empty();
        node->m_send_memusage += msg.GetMemoryUsage();
        if (node->m_send_memusage + node->m_transport->GetSendMemoryUsage() > m_send_buffer_max) node->m_pause_send = true;
        node->m_send_queue.push_back(std::move(msg));
        // An idle connection sends at once rather than after the socket thread's next wait.
        if (queue_was_empty && more) bytes_sent = SocketSendData(*node).first;
    }
    if (bytes_sent > 0) AddSentBytes(bytes_sent);
}

// Queries

CNode* CConnman::FindNode(const CNetAddr& ip)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (CNode* node : m_node_list) {
        if (static_cast<const CNetAddr&>(node->m_addr) == ip) return node;
    }
    return nullptr;
}

CNode* CConnman::FindNode(const std::string& addr_name)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (CNode* node : m_node_list) {
        if (node->m_addr_name == addr_name) return node;
    }
    return nullptr;
}

CNode* CConnman::FindNode(const CService& addr)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (CNode* node : m_node_list) {
        if (static_cast<const CService&>(node->m_addr) == addr) return node;
    }
    return nullptr;
}

bool CConnman::AlreadyConnectedToAddress(const CAddress& addr)
{
    return FindNode(static_cast<const CNetAddr&>(addr)) || FindNode(addr.ToStringAddrPort());
}

bool CConnman::CheckIncomingNonce(uint64_t nonce)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (const CNode* node : m_node_list) {
        if (!node->m_successfully_connected && !node->IsInboundConn() && node->GetLocalNonce() == nonce) return false;
    }
    return true;
}

CSipHasher CConnman::GetDeterministicRandomizer(uint64_t id) const { return CSipHasher(m_seed0, m_seed1).Write(id); }

uint64_t CConnman::CalculateKeyedNetGroup(const CAddress& address) const
{
    const std::vector<unsigned char> group{m_netgroup_manager.GetGroup(address)};
    return GetDeterministicRandomizer(RANDOMIZER_KEYED_NET_GROUP).Write(group).Finalize();
}

std::vector<CAddress> CConnman::GetAddresses(size_t max_addresses, size_t max_pct, std::optional<Network> network,
                                             bool filtered) const
{
    std::vector<CAddress> addresses = m_address_manager.GetAddr(max_addresses, max_pct, network, filtered);
    if (m_ban_manager) {
        std::erase_if(addresses, [this](const CAddress& addr) {
            return m_ban_manager->IsDiscouraged(addr) || m_ban_manager->IsBanned(addr);
        });
    }
    return addresses;
}

std::vector<CAddress> CConnman::GetAddresses(CNode& requestor, size_t max_addresses, size_t max_pct)
{
    const Network network = requestor.m_inbound_onion ? NET_ONION : requestor.m_addr.GetNetClass();
    const std::vector<unsigned char> local_bytes = requestor.m_addr_bind.GetAddrBytes();
    const uint64_t cache_id = GetDeterministicRandomizer(RANDOMIZER_ADDR_ANSWER_CACHE)
                                  .Write(static_cast<uint64_t>(network))
                                  .Write(local_bytes)
                                  // An outgoing socket's port is the system's choice: it tells nothing.
                                  .Write(requestor.IsInboundConn() ? uint64_t{requestor.m_addr_bind.GetPort()} : uint64_t{0})
                                  .Finalize();
    const auto now = GetTime<std::chrono::microseconds>();
    AddrAnswerCacheEntry& cache_entry = m_addr_answer_caches[cache_id];
    if (cache_entry.m_expiry < now) {
        cache_entry.m_addrs = GetAddresses(max_addresses, max_pct, std::nullopt);
        // Up to six hours more, in whole microseconds, drawn without bias.
        constexpr uint64_t range{6ULL * 60 * 60 * 1000 * 1000};
        FastRandomContext rng;
        uint64_t extra;
        do {
            extra = rng.RandomBits(35);
        } while (extra >= range);
        cache_entry.m_expiry = now + std::chrono::hours{21} + std::chrono::microseconds{static_cast<int64_t>(extra)};
    }
    return cache_entry.m_addrs;
}

size_t CConnman::GetNodeCount(ConnectionDirection direction) const
{
    const std::lock_guard lock{m_node_list_mutex};
    if (direction == ConnectionDirection::Both) return m_node_list.size();
    size_t count{0};
    for (const CNode* node : m_node_list) {
        const ConnectionDirection dir = node->IsInboundConn() ? ConnectionDirection::In : ConnectionDirection::Out;
        if ((static_cast<int>(direction) & static_cast<int>(dir)) != 0) ++count;
    }
    return count;
}

void CConnman::GetNodeStats(std::vector<CNodeStats>& stats) const
{
    stats.clear();
    const std::lock_guard lock{m_node_list_mutex};
    stats.reserve(m_node_list.size());
    for (CNode* node : m_node_list) {
        CNodeStats& s = stats.emplace_back();
        node->CopyStats(s);
        s.m_mapped_as = GetMappedAS(node->m_addr);
    }
}

uint32_t CConnman::GetMappedAS(const CNetAddr& addr) const { return m_netgroup_manager.GetMappedAS(addr); }

bool CConnman::DisconnectNode(const std::string& node_name)
{
    const std::lock_guard lock{m_node_list_mutex};
    if (CNode* node = FindNode(node_name)) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "disconnect by address%s matched peer=%d; disconnecting\n",
                           (fLogIPs ? strprintf("=%s", node_name) : ""), node->GetId());
        node->m_disconnect_requested = true;
        return true;
    }
    return false;
}

bool CConnman::DisconnectNode(const CSubNet& subnet)
{
    bool disconnected{false};
    const std::lock_guard lock{m_node_list_mutex};
    for (CNode* node : m_node_list) {
        if (!subnet.Match(node->m_addr)) continue;
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "disconnect by subnet%s matched peer=%d; disconnecting\n",
                           (fLogIPs ? strprintf("=%s", subnet.ToString()) : ""), node->GetId());
        node->m_disconnect_requested = true;
        disconnected = true;
    }
    return disconnected;
}

bool CConnman::DisconnectNode(const CNetAddr& addr) { return DisconnectNode(CSubNet{addr}); }

bool CConnman::DisconnectNode(NodeId id)
{
    const std::lock_guard lock{m_node_list_mutex};
    for (CNode* node : m_node_list) {
        if (node->GetId() != id) continue;
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "disconnect by id peer=%d; disconnecting\n", node->GetId());
        node->m_disconnect_requested = true;
        return true;
    }
    return false;
}

// Byte counters and the upload target

void CConnman::AddSentBytes(uint64_t bytes)
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    m_total_bytes_sent += bytes;
    const auto now = GetTime<std::chrono::seconds>();
    if (m_cycle_start + UPLOAD_CYCLE_LENGTH < now) {
        m_cycle_start = now;
        m_cycle_bytes_sent = 0;
    }
    m_cycle_bytes_sent += bytes;
}

uint64_t CConnman::GetMaxOutboundTarget() const
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    return m_max_outbound_limit;
}

std::chrono::seconds CConnman::TimeLeftInCycleLocked(std::chrono::seconds now) const
{
    if (m_max_outbound_limit == 0) return std::chrono::seconds{0};
    if (m_cycle_start.count() == 0) return UPLOAD_CYCLE_LENGTH;
    const auto cycle_end = m_cycle_start + UPLOAD_CYCLE_LENGTH;
    return cycle_end < now ? std::chrono::seconds{0} : cycle_end - now;
}

std::chrono::seconds CConnman::GetMaxOutboundTimeLeftInCycle() const
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    return TimeLeftInCycleLocked(GetTime<std::chrono::seconds>());
}

bool CConnman::OutboundTargetReached(bool historical_block_serving) const
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    if (m_max_outbound_limit == 0) return false;
    if (historical_block_serving) {
        const auto time_left = TimeLeftInCycleLocked(GetTime<std::chrono::seconds>());
        const uint64_t buffer = static_cast<uint64_t>(time_left.count() / 600) * MAX_BLOCK_SERIALIZED_SIZE_FOR_UPLOAD;
        return buffer >= m_max_outbound_limit || m_cycle_bytes_sent >= m_max_outbound_limit - buffer;
    }
    return m_cycle_bytes_sent >= m_max_outbound_limit;
}

uint64_t CConnman::GetOutboundTargetBytesLeft() const
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    if (m_max_outbound_limit == 0) return 0;
    return m_cycle_bytes_sent >= m_max_outbound_limit ? 0 : m_max_outbound_limit - m_cycle_bytes_sent;
}

uint64_t CConnman::GetTotalBytesSent() const
{
    const std::lock_guard lock{m_bytes_sent_mutex};
    return m_total_bytes_sent;
}

// Outbound connections

namespace {
/** I2P streams carry no port. */
constexpr uint16_t I2P_DEFAULT_PORT{0};
} // namespace

void CConnman::SetTryNewOutboundPeer(bool flag)
{
    m_want_extra_outbound = flag;
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "setting try another outbound peer=%s\n", flag ? "true" : "false");
}

void CConnman::StartExtraBlockRelayPeers()
{
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "enabling extra block-relay-only peers\n");
    m_extra_block_relay_enabled = true;
}

namespace {
int CountSettledOfType(const std::vector<CNode*>& nodes, ConnectionType type)
{
    int count = 0;
    for (const CNode* node : nodes) {
        if (node->m_conn_type == type && node->m_successfully_connected && !node->m_disconnect_requested) ++count;
    }
    return count;
}
} // namespace

int CConnman::GetExtraFullOutboundCount() const
{
    const std::lock_guard lock{m_node_list_mutex};
    return std::max(CountSettledOfType(m_node_list, ConnectionType::OUTBOUND_FULL_RELAY) - m_max_full_relay_outbound, 0);
}

int CConnman::GetExtraBlockRelayCount() const
{
    const std::lock_guard lock{m_node_list_mutex};
    return std::max(CountSettledOfType(m_node_list, ConnectionType::BLOCK_RELAY) - m_max_block_relay_outbound, 0);
}

bool CConnman::MultipleManualOrFullOutboundConns(Network net) const
{
    return m_full_outbound_per_network[net] > 1;
}

void CConnman::OpenNetworkConnection(const CAddress& addr_connect, bool count_failure, CSemaphoreGrant&& grant_outbound,
                                     const char* dest, ConnectionType conn_type, bool use_v2transport)
{
    assert(conn_type != ConnectionType::INBOUND);
    if (m_net_interrupt) return;
    if (!m_network_active) return;
    if (!dest) {
        const bool banned_or_discouraged =
            m_ban_manager && (m_ban_manager->IsDiscouraged(addr_connect) || m_ban_manager->IsBanned(addr_connect));
        if (IsKnownLocalAddress(addr_connect) || banned_or_discouraged || AlreadyConnectedToAddress(addr_connect)) return;
    } else if (FindNode(std::string{dest})) {
        return;
    }
    CNode* node = ConnectNode(addr_connect, dest, count_failure, conn_type, use_v2transport);
    if (!node) return;
    node->m_outbound_grant = std::move(grant_outbound);
    m_msgproc->InitializeNode(*node, GetLocalServices());
    const std::lock_guard lock{m_node_list_mutex};
    m_node_list.push_back(node);
    if (node->m_conn_type == ConnectionType::MANUAL || node->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY) {
        ++m_full_outbound_per_network[node->m_addr.GetNetwork()];
    }
}

CNode* CConnman::ConnectNode(CAddress addr_connect, const char* dest, bool count_failure, ConnectionType conn_type,
                             bool use_v2transport)
{
    assert(conn_type != ConnectionType::INBOUND);
    if (!dest) {
        if (IsKnownLocalAddress(addr_connect)) return nullptr;
        if (FindNode(static_cast<const CService&>(addr_connect))) {
            LogMessage(VLLog::Level::Info, "Failed to open new connection, already connected\n");
            return nullptr;
        }
    }
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "trying %s connection %s lastseen=%.1fhrs\n",
                       use_v2transport ? "v2" : "v1", dest ? dest : addr_connect.ToStringAddrPort(),
                       dest ? 0.0 : double((GetTime<std::chrono::seconds>() - addr_connect.nTime.time_since_epoch()).count()) / 3600.0);

    uint16_t default_port = m_chain_params.GetDefaultPort();
    if (dest) {
        CNetAddr special;
        if (special.SetSpecial(dest) && special.IsI2P()) default_port = I2P_DEFAULT_PORT;
    }

    std::vector<CAddress> targets;
    if (!dest) {
        targets.push_back(addr_connect);
    } else {
        std::vector<CService> resolved = Lookup(dest, default_port, fNameLookup && !HaveNameProxy(), 256);
        if (resolved.empty()) {
            // Left invalid: the name goes to the name proxy below.
            targets.push_back(addr_connect);
        } else {
            FastRandomContext rng;
            std::shuffle(resolved.begin(), resolved.end(), rng);
            for (const CService& service : resolved) {
                const CAddress target{MaybeFlipIPv6toCJDNS(service), NODE_NONE};
                if (!target.IsValid()) {
                    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Resolver returned invalid address %s for %s\n",
                                       target.ToStringAddrPort(), dest);
                    return nullptr;
                }
                const std::lock_guard lock{m_node_list_mutex};
                if (FindNode(static_cast<const CService&>(target))) {
                    LogMessage(VLLog::Level::Info, "Not opening a connection to %s, already connected to %s\n", dest,
                               target.ToStringAddrPort());
                    return nullptr;
                }
                targets.push_back(target);
            }
        }
    }

    std::unique_ptr<Sock> sock;
    std::unique_ptr<i2p::sam::Session> transient_session;
    CAddress addr_bind;
    assert(!addr_bind.IsValid());
    CAddress connected_to;
    for (const CAddress& target : targets) {
        if (target.IsValid()) {
            Proxy proxy;
            const bool use_proxy = GetProxy(target.GetNetwork(), proxy);
            bool proxy_failed = false;
            if (target.IsI2P() && use_proxy) {
                i2p::Connection conn;
                bool connected;
                if (m_i2p_session) {
                    connected = m_i2p_session->Connect(target, conn, proxy_failed);
                } else {
                    {
                        const std::lock_guard lock{m_i2p_session_pool_mutex};
                        if (m_i2p_session_pool.empty()) {
                            transient_session = std::make_unique<i2p::sam::Session>(proxy, &m_net_interrupt);
                        } else {
                            transient_session = std::move(m_i2p_session_pool.front());
                            m_i2p_session_pool.pop_front();
                        }
                    }
                    connected = transient_session->Connect(target, conn, proxy_failed);
                    if (!connected) {
                        const std::lock_guard lock{m_i2p_session_pool_mutex};
                        if (m_i2p_session_pool.size() < MAX_UNUSED_I2P_SESSIONS) {
                            m_i2p_session_pool.push_back(std::move(transient_session));
                        }
                        transient_session.reset();
                    }
                }
                if (connected) {
                    sock = std::move(conn.sock);
                    addr_bind = CAddress{conn.me, NODE_NONE};
                }
            } else if (use_proxy) {
                LogCategoryMessage(VLLog::PROXY, VLLog::Level::Debug, "Using proxy: %s to connect to %s\n",
                                   proxy.ToString(), target.ToStringAddrPort());
                sock = ConnectThroughProxy(proxy, target.ToStringAddr(), target.GetPort(), proxy_failed);
            } else {
                sock = ConnectDirectly(target, conn_type == ConnectionType::MANUAL);
            }
            if (!proxy_failed) m_address_manager.Attempt(target, count_failure, NodeSeconds{GetTime<std::chrono::seconds>()});
        } else if (dest) {
            Proxy name_proxy;
            if (GetNameProxy(name_proxy)) {
                std::string host;
                uint16_t port{default_port};
                SplitHostPort(std::string{dest}, port, host);
                bool proxy_failed = false;
                sock = ConnectThroughProxy(name_proxy, host, port, proxy_failed);
            }
        }
        if (sock) {
            connected_to = target;
            break;
        }
    }
    if (!sock) return nullptr;

    NetPermissionFlags permission_flags = NetPermissionFlags::None;
    if (conn_type == ConnectionType::MANUAL) {
        ApplyWhitelistPermissions(permission_flags, connected_to, m_whitelist_outbound);
    } else {
        ApplyWhitelistPermissions(permission_flags, connected_to, {});
    }

    const NodeId id = NextNodeId();
    const uint64_t nonce = GetDeterministicRandomizer(RANDOMIZER_LOCAL_NONCE).Write(static_cast<uint64_t>(id)).Finalize();
    if (!addr_bind.IsValid()) addr_bind = GetBindAddress(*sock);
    CNodeOptions node_opts;
    node_opts.permission_flags = permission_flags;
    node_opts.i2p_sam_session = std::move(transient_session);
    node_opts.recv_flood_size = m_receive_flood_size;
    node_opts.use_v2transport = use_v2transport;
    CNode* node = new CNode(id, std::shared_ptr<Sock>{std::move(sock)}, connected_to, CalculateKeyedNetGroup(connected_to),
                            nonce, addr_bind, dest ? dest : "", conn_type, /*inbound_onion=*/false, std::move(node_opts));
    ++node->nRefCount;
    RandAddEvent(static_cast<uint32_t>(id));
    return node;
}

bool CConnman::AddConnection(const std::string& address, ConnectionType conn_type, bool use_v2transport)
{
    std::optional<int> max_connections;
    switch (conn_type) {
    case ConnectionType::INBOUND:
    case ConnectionType::MANUAL:
        return false;
    case ConnectionType::OUTBOUND_FULL_RELAY:
        max_connections = m_max_full_relay_outbound;
        break;
    case ConnectionType::BLOCK_RELAY:
        max_connections = m_max_block_relay_outbound;
        break;
    case ConnectionType::ADDR_FETCH:
    case ConnectionType::FEELER:
        break;
    }
    {
        const std::lock_guard lock{m_node_list_mutex};
        const int existing = static_cast<int>(std::count_if(m_node_list.begin(), m_node_list.end(),
                                                            [&](const CNode* node) { return node->m_conn_type == conn_type; }));
        if (max_connections && existing >= *max_connections) return false;
    }
    if (!m_outbound_slots) return false;
    CSemaphoreGrant grant{*m_outbound_slots, /*try_grab=*/true};
    if (!grant) return false;
    OpenNetworkConnection(CAddress{}, false, std::move(grant), address.c_str(), conn_type, use_v2transport);
    return true;
}

void CConnman::PerformReconnections()
{
    while (true) {
        std::list<PendingReconnection> todo;
        {
            const std::lock_guard lock{m_pending_reconnections_mutex};
            if (m_pending_reconnections.empty()) break;
            todo.splice(todo.end(), m_pending_reconnections, m_pending_reconnections.begin());
        }
        PendingReconnection& item = todo.front();
        OpenNetworkConnection(item.address, /*count_failure=*/false, std::move(item.slot_grant),
                              item.dest_text.empty() ? nullptr : item.dest_text.c_str(), item.connection_type, item.try_v2);
    }
}

// Added nodes

namespace {
/** I2P names take no port; everything else the chain's. */
uint16_t AddedNodeDefaultPort(const std::string& text, const CChainParams& params)
{
    CNetAddr special;
    if (special.SetSpecial(text) && special.IsI2P()) return I2P_DEFAULT_PORT;
    return params.GetDefaultPort();
}
} // namespace

bool CConnman::AddNode(const AddedNodeParams& add)
{
    const CService resolved{LookupNumeric(add.m_node_text, AddedNodeDefaultPort(add.m_node_text, m_chain_params))};
    const bool resolved_valid = resolved.IsValid();
    const std::lock_guard lock{m_addnode_list_mutex};
    for (const AddedNodeParams& it : m_addnode_list) {
        if (it.m_node_text == add.m_node_text) return false;
        if (resolved_valid &&
            resolved == LookupNumeric(it.m_node_text, AddedNodeDefaultPort(it.m_node_text, m_chain_params))) {
            return false;
        }
    }
    m_addnode_list.push_back(add);
    return true;
}

bool CConnman::RemoveAddedNode(const std::string& node)
{
    const std::lock_guard lock{m_addnode_list_mutex};
    for (auto it = m_addnode_list.begin(); it != m_addnode_list.end(); ++it) {
        if (it->m_node_text == node) {
            m_addnode_list.erase(it);
            return true;
        }
    }
    return false;
}

bool CConnman::AddedNodesContain(const CAddress& addr) const
{
    const std::string addr_text{addr.ToStringAddr()};
    const std::string addr_port_text{addr.ToStringAddrPort()};
    const std::lock_guard lock{m_addnode_list_mutex};
    // A long list is not walked on every selection: its addresses may then be chosen.
    return m_addnode_list.size() < 24 &&
           std::any_of(m_addnode_list.begin(), m_addnode_list.end(), [&](const AddedNodeParams& p) {
               return p.m_node_text == addr_text || p.m_node_text == addr_port_text;
           });
}

std::vector<AddedNodeInfo> CConnman::GetAddedNodeInfo(bool include_connected) const
{
    std::vector<AddedNodeParams> list;
    {
        const std::lock_guard lock{m_addnode_list_mutex};
        list = m_addnode_list;
    }
    std::map<CService, bool> by_addr;
    std::map<std::string, std::pair<bool, CService>> by_name;
    {
        const std::lock_guard lock{m_node_list_mutex};
        for (const CNode* node : m_node_list) {
            if (node->m_addr.IsValid()) by_addr[node->m_addr] = node->IsInboundConn();
            if (!node->m_addr_name.empty()) by_name[node->m_addr_name] = {node->IsInboundConn(), node->m_addr};
        }
    }
    std::vector<AddedNodeInfo> rows;
    for (const AddedNodeParams& params : list) {
        const CService service{
            MaybeFlipIPv6toCJDNS(LookupNumeric(params.m_node_text, AddedNodeDefaultPort(params.m_node_text, m_chain_params)))};
        AddedNodeInfo row{params, CService{}, false, false};
        if (service.IsValid()) {
            if (const auto it = by_addr.find(service); it != by_addr.end()) {
                if (!include_connected) continue;
                row.m_resolved = service;
                row.m_connected = true;
                row.m_inbound = it->second;
            }
        } else if (const auto it = by_name.find(params.m_node_text); it != by_name.end()) {
            if (!include_connected) continue;
            row.m_resolved = it->second.second;
            row.m_connected = true;
            row.m_inbound = it->second.first;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<CAddress> CConnman::GetCurrentBlockRelayOnlyConns() const
{
    std::vector<CAddress> out;
    const std::lock_guard lock{m_node_list_mutex};
    for (const CNode* node : m_node_list) {
        if (node->m_conn_type == ConnectionType::BLOCK_RELAY) out.push_back(node->m_addr);
    }
    return out;
}

std::optional<std::chrono::milliseconds> CConnman::OpenAddedConnectionsPass(CSemaphoreGrant& grant)
{
    const std::vector<AddedNodeInfo> rows = GetAddedNodeInfo(/*include_connected=*/false);
    std::chrono::milliseconds pause{rows.empty() ? 2000 : 60000};
    for (const AddedNodeInfo& row : rows) {
        if (!grant) break;
        OpenNetworkConnection(CAddress{}, false, std::move(grant), row.m_node_params.m_node_text.c_str(),
                              ConnectionType::MANUAL, row.m_node_params.m_use_v2);
        if (!m_net_interrupt.sleep_for(m_addcon_attempt_pause)) return std::nullopt;
        // The next slot is taken before the one a failed attempt left is given back, so a
        // failure on the last free slot ends the walk.
        CSemaphoreGrant next{*m_manual_slots, /*try_grab=*/true};
        grant = std::move(next);
    }
    PerformReconnections();
    return pause;
}

void CConnman::ThreadOpenAddedConnections()
{
    while (true) {
        CSemaphoreGrant grant{*m_manual_slots};
        if (m_net_interrupt) return;
        const auto pause = OpenAddedConnectionsPass(grant);
        if (!pause || !m_net_interrupt.sleep_for(*pause)) return;
    }
}

// Automatic outbound selection

std::vector<CAddress> ConvertSeeds(const std::vector<uint8_t>& data)
{
    constexpr auto ONE_WEEK{std::chrono::seconds{7 * 24 * 60 * 60}};
    std::vector<CAddress> out;
    FastRandomContext rng;
    SpanReader reader{Span<const uint8_t>{data}};
    ParamsStream stream{reader, CNetAddr::V2};
    while (!reader.empty()) {
        CNetAddr ip;
        stream >> ip;
        uint8_t port_bytes[2];
        stream >> port_bytes;
        const uint16_t port = static_cast<uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
        CAddress addr{CService{ip, port}, ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
        const auto age = ONE_WEEK + std::chrono::seconds{rng.RandomRange(ONE_WEEK.count())};
        addr.nTime = NodeSeconds{GetTime<std::chrono::seconds>() - age};
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Added hardcoded seed: %s\n", addr.ToStringAddrPort());
        out.push_back(addr);
    }
    return out;
}

std::unordered_set<Network> CConnman::GetReachableEmptyNetworks() const
{
    std::unordered_set<Network> networks;
    for (int n = 0; n < NET_MAX; ++n) {
        const Network net{static_cast<Network>(n)};
        if (net == NET_UNROUTABLE || net == NET_INTERNAL) continue;
        if (g_reachable_nets.Contains(net) && m_address_manager.Size(net) == 0) networks.insert(net);
    }
    return networks;
}

bool CConnman::MaybePickPreferredNetwork(std::optional<Network>& network)
{
    std::array<Network, 5> nets{NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    FastRandomContext rng;
    std::shuffle(nets.begin(), nets.end(), rng);
    const std::lock_guard lock{m_node_list_mutex};
    for (const Network net : nets) {
        if (g_reachable_nets.Contains(net) && m_full_outbound_per_network[net] == 0 && m_address_manager.Size(net) != 0) {
            network = net;
            return true;
        }
    }
    return false;
}

void CConnman::AddFixedSeeds(const std::unordered_set<Network>& empty_networks)
{
    std::vector<CAddress> seeds = ConvertSeeds(m_chain_params.FixedSeeds());
    seeds.erase(std::remove_if(seeds.begin(), seeds.end(),
                               [&](const CAddress& a) { return empty_networks.count(a.GetNetwork()) == 0; }),
                seeds.end());
    CNetAddr source;
    source.SetInternal("fixedseeds");
    m_address_manager.Add(seeds, source);
    LogMessage(VLLog::Level::Info, "Added %d fixed seeds from reachable networks.\n", seeds.size());
}

void CConnman::InitOpenConnectionsState(OpenConnectionsState& state)
{
    constexpr auto FEELER_INTERVAL{std::chrono::seconds{120}};
    constexpr auto EXTRA_PEER_INTERVAL{std::chrono::seconds{300}};
    state.start = GetTime<std::chrono::microseconds>();
    state.next_feeler = state.start + state.rng.RandomExponentialDuration(FEELER_INTERVAL);
    state.next_extra_block_relay = state.start + state.rng.RandomExponentialDuration(EXTRA_PEER_INTERVAL);
    state.next_extra_network_peer = state.start + state.rng.RandomExponentialDuration(EXTRA_PEER_INTERVAL);
    state.dnsseed = gArgs.GetBoolArg("-dnsseed", true);
    state.add_fixed_seeds = gArgs.GetBoolArg("-fixedseeds", true);
    state.seed_nodes_given = gArgs.IsArgSet("-seednode");
    if (!state.add_fixed_seeds) LogMessage(VLLog::Level::Info, "Fixed seeds are disabled\n");
}

CAddress CConnman::SelectOutboundAddress(bool anchor, bool feeler, ConnectionType conn_type,
                                        const std::optional<Network>& preferred_net,
                                        const std::set<std::vector<unsigned char>>& outbound_groups, int& examined)
{
    const auto try_time = GetTime<std::chrono::seconds>();
    int tries = 0;
    CAddress chosen;
    while (!m_net_interrupt) {
        if (anchor && !m_anchor_addresses.empty()) {
            const CAddress candidate = m_anchor_addresses.back();
            m_anchor_addresses.pop_back();
            if (!candidate.IsValid() || IsKnownLocalAddress(candidate) || !g_reachable_nets.Contains(candidate) ||
                !m_msgproc->HasAllDesirableServiceFlags(candidate.nServices) ||
                outbound_groups.count(m_netgroup_manager.GetGroup(candidate))) {
                continue;
            }
            chosen = candidate;
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Trying to make an anchor connection to %s\n",
                               chosen.ToStringAddrPort());
            break;
        }
        if (tries >= 100) break;
        ++tries;

        CAddress candidate;
        NodeSeconds last_try{};
        if (feeler) {
            std::tie(candidate, last_try) = m_address_manager.SelectTriedCollision();
            if (!candidate.IsValid()) {
                std::tie(candidate, last_try) = m_address_manager.Select(/*new_only=*/true);
            } else if (AlreadyConnectedToAddress(candidate)) {
                m_address_manager.Good(candidate, NodeSeconds{GetTime<std::chrono::seconds>()});
                std::tie(candidate, last_try) = m_address_manager.Select(/*new_only=*/true);
            }
        } else {
            std::tie(candidate, last_try) = m_address_manager.Select(/*new_only=*/false, preferred_net);
            if (outbound_groups.count(m_netgroup_manager.GetGroup(candidate))) continue;
        }
        if (!candidate.IsValid() || IsKnownLocalAddress(candidate)) break;
        if (!g_reachable_nets.Contains(candidate)) continue;
        if (last_try.time_since_epoch() > try_time - std::chrono::minutes{10} && tries < 30) continue;
        if (feeler) {
            if (!(candidate.nServices & (NODE_NETWORK | NODE_NETWORK_LIMITED))) continue;
        } else if (!m_msgproc->HasAllDesirableServiceFlags(candidate.nServices)) {
            continue;
        }
        if (tries < 50 && (candidate.IsIPv4() || candidate.IsIPv6()) && IsBadPort(candidate.GetPort())) continue;
        if (AddedNodesContain(candidate)) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug,
                               "Not making automatic %s%s connection to %s peer selected for manual (addnode) connection%s\n",
                               preferred_net ? "network-specific " : "", ConnectionTypeAsString(conn_type),
                               GetNetworkName(candidate.GetNetwork()),
                               fLogIPs ? ": " + candidate.ToStringAddrPort() : "");
            continue;
        }
        chosen = candidate;
        break;
    }

    examined = tries;
    return chosen;
}

bool CConnman::OpenConnectionsCycle(OpenConnectionsState& state, std::chrono::milliseconds pause)
{
    constexpr auto FEELER_INTERVAL{std::chrono::seconds{120}};
    constexpr auto EXTRA_PEER_INTERVAL{std::chrono::seconds{300}};
    constexpr auto FIXED_SEEDS_AFTER{std::chrono::seconds{60}};

    ProcessAddrFetch();
    if (pause.count() > 0 && !m_net_interrupt.sleep_for(pause)) return false;
    if (m_net_interrupt) return false;
    PerformReconnections();

    CSemaphoreGrant grant{*m_outbound_slots};
    if (m_net_interrupt) return false;

    const std::unordered_set<Network> empty_networks = GetReachableEmptyNetworks();
    if (state.add_fixed_seeds && !empty_networks.empty()) {
        bool add = false;
        const auto now_seconds = GetTime<std::chrono::seconds>();
        if (now_seconds > std::chrono::duration_cast<std::chrono::seconds>(state.start + FIXED_SEEDS_AFTER)) {
            add = true;
            LogMessage(VLLog::Level::Info, "Adding fixed seeds as 60 seconds have passed and addrman is empty for at least one reachable network\n");
        } else if (!state.dnsseed && !state.seed_nodes_given) {
            const std::lock_guard lock{m_addnode_list_mutex};
            if (m_addnode_list.empty()) {
                add = true;
                LogMessage(VLLog::Level::Info, "Adding fixed seeds as -dnsseed=0 (or IPv4/IPv6 connections are disabled via -onlynet) and neither -addnode nor -seednode are provided\n");
            }
        }
        if (add) {
            AddFixedSeeds(empty_networks);
            state.add_fixed_seeds = false;
        }
    }

    int full_relay = 0;
    int block_relay = 0;
    int privacy_peers = 0;
    std::set<std::vector<unsigned char>> outbound_groups;
    {
        const std::lock_guard lock{m_node_list_mutex};
        for (const CNode* node : m_node_list) {
            if (node->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY) ++full_relay;
            if (node->m_conn_type == ConnectionType::BLOCK_RELAY) ++block_relay;
            if (node->m_conn_type != ConnectionType::MANUAL && node->m_conn_type != ConnectionType::OUTBOUND_FULL_RELAY &&
                node->m_conn_type != ConnectionType::BLOCK_RELAY) {
                continue;
            }
            if (node->m_addr.IsTor() || node->m_addr.IsI2P() || node->m_addr.IsCJDNS()) {
                ++privacy_peers;
            } else {
                outbound_groups.insert(m_netgroup_manager.GetGroup(node->m_addr));
            }
        }
    }

    ConnectionType conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
    const auto now = GetTime<std::chrono::microseconds>();
    bool anchor = false;
    bool feeler = false;
    std::optional<Network> preferred_net;
    if (!m_anchor_addresses.empty() && block_relay < m_max_block_relay_outbound) {
        conn_type = ConnectionType::BLOCK_RELAY;
        anchor = true;
    } else if (full_relay < m_max_full_relay_outbound) {
        // the default type
    } else if (block_relay < m_max_block_relay_outbound) {
        conn_type = ConnectionType::BLOCK_RELAY;
    } else if (GetTryNewOutboundPeer()) {
        // the default type, beyond the target
    } else if (now > state.next_extra_block_relay && m_extra_block_relay_enabled) {
        conn_type = ConnectionType::BLOCK_RELAY;
        state.next_extra_block_relay = now + state.rng.RandomExponentialDuration(EXTRA_PEER_INTERVAL);
    } else if (now > state.next_feeler) {
        state.next_feeler = now + state.rng.RandomExponentialDuration(FEELER_INTERVAL);
        conn_type = ConnectionType::FEELER;
        feeler = true;
    } else if (full_relay == MAX_FULL_RELAY_OUTBOUND && m_max_full_relay_outbound == MAX_FULL_RELAY_OUTBOUND &&
               now > state.next_extra_network_peer && MaybePickPreferredNetwork(preferred_net)) {
        state.next_extra_network_peer = now + state.rng.RandomExponentialDuration(EXTRA_PEER_INTERVAL);
    } else {
        return true; // the grant goes back
    }

    m_address_manager.ResolveCollisions();
    int examined = 0;
    const CAddress chosen = SelectOutboundAddress(anchor, feeler, conn_type, preferred_net, outbound_groups, examined);

    if (chosen.IsValid()) {
        if (feeler) {
            const auto delay = std::chrono::nanoseconds{
                m_max_feeler_delay.count() > 0 ? state.rng.RandomRange(m_max_feeler_delay.count()) : 0};
            if (delay.count() > 0 && !m_net_interrupt.sleep_for(delay)) return false;
            if (m_net_interrupt) return false;
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Making feeler connection to %s\n", chosen.ToStringAddrPort());
        }
        if (preferred_net) {
            LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Making network specific connection to %s on %s.\n",
                               chosen.ToStringAddrPort(), GetNetworkName(*preferred_net));
        }
        const int groups = static_cast<int>(outbound_groups.size()) + privacy_peers;
        const bool count_failure = groups >= std::min(m_max_auto_connections - 1, 2);
        const bool use_v2 = (chosen.nServices & NODE_P2P_V2) && (GetLocalServices() & NODE_P2P_V2);
        OpenNetworkConnection(chosen, count_failure, std::move(grant), /*dest=*/nullptr, conn_type, use_v2);
    }
    return true;
}

bool CConnman::OpenConnectPass(const std::vector<std::string>& connect, int pass, bool with_pauses)
{
    const bool use_v2 = (GetLocalServices() & NODE_P2P_V2) != 0;
    // Later passes slow down: a lost peer is not redialled in a tight loop.
    const auto step = std::chrono::milliseconds{500} * std::min(pass, 10);
    for (const std::string& dest : connect) {
        OpenNetworkConnection(CAddress{}, false, CSemaphoreGrant{}, dest.c_str(), ConnectionType::MANUAL, use_v2);
        if (with_pauses && step.count() > 0 && !m_net_interrupt.sleep_for(step)) return false;
        if (m_net_interrupt) return false;
    }
    if (with_pauses && !m_net_interrupt.sleep_for(std::chrono::milliseconds{500})) return false;
    if (m_net_interrupt) return false;
    PerformReconnections();
    return true;
}

void CConnman::ThreadOpenConnections(std::vector<std::string> connect)
{
    if (!connect.empty()) {
        for (int pass = 0;; ++pass) {
            if (!OpenConnectPass(connect, pass, /*with_pauses=*/true)) return;
        }
    }
    OpenConnectionsState state;
    InitOpenConnectionsState(state);
    while (!m_net_interrupt) {
        if (!OpenConnectionsCycle(state, std::chrono::milliseconds{500})) return;
    }
}

// DNS seeds and address fetches

namespace {
int CountSettledFullRelay(const std::vector<CNode*>& nodes)
{
    int count = 0;
    for (const CNode* node : nodes) {
        if (node->m_successfully_connected && node->m_conn_type == ConnectionType::OUTBOUND_FULL_RELAY) ++count;
    }
    return count;
}
} // namespace

void CConnman::ThreadDNSAddressSeed()
{
    constexpr auto SEEDNODE_TIMEOUT{std::chrono::seconds{30}};
    constexpr int DNSSEEDS_TO_QUERY_AT_ONCE{3};
    constexpr size_t DNSSEEDS_DELAY_PEER_THRESHOLD{1000};
    constexpr auto DNSSEEDS_DELAY_FEW_PEERS{std::chrono::seconds{11}};
    constexpr auto DNSSEEDS_DELAY_MANY_PEERS{std::chrono::seconds{300}};
    constexpr auto DNSSEEDS_DELAY_STEP{std::chrono::seconds{11}};
    constexpr ServiceFlags SEED_SERVICES{ServiceFlags(NODE_NETWORK | NODE_WITNESS)};
    const auto full_relay_count = [&] {
        const std::lock_guard lock{m_node_list_mutex};
        return CountSettledFullRelay(m_node_list);
    };

    int outbound_full_relay = 0;
    if (gArgs.IsArgSet("-seednode")) {
        const auto start = GetTime<std::chrono::seconds>();
        LogMessage(VLLog::Level::Info, "-seednode enabled. Trying the provided seeds for %d seconds before defaulting to the dnsseeds.\n",
                   SEEDNODE_TIMEOUT.count());
        while (!m_net_interrupt) {
            if (!m_net_interrupt.sleep_for(m_seednode_poll)) break;
            if (GetTime<std::chrono::seconds>() > start + SEEDNODE_TIMEOUT) {
                LogMessage(VLLog::Level::Info, "Couldn't connect to enough peers via seed nodes. Handing fetch logic to the DNS seeds.\n");
                break;
            }
            outbound_full_relay = full_relay_count();
            if (outbound_full_relay >= 2) {
                LogMessage(VLLog::Level::Info, "P2P peers available. Finished fetching data from seed nodes.\n");
                break;
            }
        }
    }

    FastRandomContext rng;
    std::vector<std::string> seeds = m_chain_params.DNSSeeds();
    std::shuffle(seeds.begin(), seeds.end(), rng);
    int seeds_right_now = 0;
    if (gArgs.GetBoolArg("-forcednsseed", false) || m_address_manager.Size() == 0) {
        seeds_right_now = static_cast<int>(seeds.size());
    }
    if (outbound_full_relay >= 2 && seeds_right_now == 0) {
        LogMessage(VLLog::Level::Info, "Skipping DNS seeds. Enough peers have been found\n");
        return;
    }

    int found = 0;
    const auto delay = m_address_manager.Size() < DNSSEEDS_DELAY_PEER_THRESHOLD ? DNSSEEDS_DELAY_FEW_PEERS : DNSSEEDS_DELAY_MANY_PEERS;
    for (const std::string& seed : seeds) {
        if (seeds_right_now == 0) {
            seeds_right_now = DNSSEEDS_TO_QUERY_AT_ONCE;
            if (m_address_manager.Size() > 0) {
                LogMessage(VLLog::Level::Info, "Waiting %d seconds before querying DNS seeds.\n", delay.count());
                for (auto left = delay; left.count() > 0; left -= DNSSEEDS_DELAY_STEP) {
                    if (!m_net_interrupt.sleep_for(std::min(left, DNSSEEDS_DELAY_STEP))) return;
                    if (full_relay_count() >= 2) {
                        if (found > 0) {
                            LogMessage(VLLog::Level::Info, "%d addresses found from DNS seeds\n", found);
                            LogMessage(VLLog::Level::Info, "P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogMessage(VLLog::Level::Info, "P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                }
            }
        }
        if (m_net_interrupt) return;
        if (!m_network_active) {
            LogMessage(VLLog::Level::Info, "Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!m_net_interrupt.sleep_for(std::chrono::seconds{1})) return;
            } while (!m_network_active);
        }
        LogMessage(VLLog::Level::Info, "Loading addresses from DNS seed %s\n", seed);
        if (HaveNameProxy()) {
            QueueAddrFetch(seed);
        } else {
            const std::string host = strprintf("x%x.%s", static_cast<uint64_t>(SEED_SERVICES), seed);
            CNetAddr source;
            if (!source.SetInternal(host)) continue;
            const std::vector<CNetAddr> ips = LookupHost(host, 32, /*fAllowLookup=*/true);
            if (ips.empty()) {
                QueueAddrFetch(seed);
            } else {
                std::vector<CAddress> addrs;
                for (const CNetAddr& ip : ips) {
                    CAddress addr{CService{ip, m_chain_params.GetDefaultPort()}, SEED_SERVICES};
                    const auto age = std::chrono::seconds{3 * 24 * 60 * 60 + rng.RandomRange(4 * 24 * 60 * 60)};
                    addr.nTime = NodeSeconds{GetTime<std::chrono::seconds>() - age};
                    addrs.push_back(addr);
                    ++found;
                }
                m_address_manager.Add(addrs, source);
            }
        }
        --seeds_right_now;
    }
    LogMessage(VLLog::Level::Info, "%d addresses found from DNS seeds\n", found);
}

void CConnman::ProcessAddrFetch()
{
    std::string dest;
    {
        const std::lock_guard lock{m_fetch_queue_mutex};
        if (m_fetch_queue.empty()) return;
        dest = m_fetch_queue.front();
        m_fetch_queue.pop_front();
    }
    const bool use_v2 = (GetLocalServices() & NODE_P2P_V2) != 0;
    CSemaphoreGrant grant{*m_outbound_slots, /*try_grab=*/true};
    if (!grant) return;
    OpenNetworkConnection(CAddress{}, false, std::move(grant), dest.c_str(), ConnectionType::ADDR_FETCH, use_v2);
}

void CConnman::DumpAddresses()
{
    const auto start = std::chrono::steady_clock::now();
    DumpPeerAddresses(gArgs, m_address_manager);
    LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Flushed %d addresses to peers.dat  %dms\n",
                       m_address_manager.Size(),
                       std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// Incoming I2P

std::optional<std::chrono::seconds> CConnman::I2PAcceptStep(I2PAcceptState& state)
{
    constexpr auto MAX_PAUSE{std::chrono::seconds{300}};
    const auto failed = [&] {
        const auto pause = state.pause;
        if (state.pause < MAX_PAUSE) state.pause += std::chrono::seconds{1};
        return pause;
    };
    if (!m_i2p_session->Listen(state.conn)) {
        if (state.advertising && state.conn.me.IsValid()) {
            RemoveLocal(state.conn.me);
            state.advertising = false;
        }
        return failed();
    }
    if (!state.advertising) {
        AddLocal(state.conn.me, LOCAL_SCORE_MANUAL);
        state.advertising = true;
    }
    if (!m_i2p_session->Accept(state.conn)) return failed();
    CreateNodeFromAcceptedSocket(std::move(state.conn.sock), NetPermissionFlags::None, CAddress{state.conn.me, NODE_NONE},
                                 CAddress{state.conn.peer, NODE_NONE});
    state.pause = std::chrono::seconds{1};
    return std::nullopt;
}

void CConnman::ThreadI2PAcceptIncoming()
{
    I2PAcceptState state;
    while (!m_net_interrupt) {
        const auto pause = I2PAcceptStep(state);
        if (pause && !m_net_interrupt.sleep_for(*pause)) return;
    }
}

void CConnman::ASMapHealthCheck()
{
    std::vector<CNetAddr> clearnet;
    for (const Network net : {NET_IPV4, NET_IPV6}) {
        for (const CAddress& addr : GetAddresses(0, 0, net, /*filtered=*/false)) clearnet.push_back(addr);
    }
    m_netgroup_manager.ASMapHealthCheck(clearnet);
}
