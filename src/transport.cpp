/*
 * Frames one connection's bytes as v1 messages in both directions, with receive and send state
 * kept apart under separate mutexes. On the receive side, bytes go through the header step until
 * 24 have been collected, then through the payload step, which hashes them as they arrive. Once
 * the announced size is reached, the caller must collect the message before more input is
 * consumed, and collecting it resets the state for the next header. On the send side, one message
 * is held at a time: its header is offered first, then its payload, and progress moves only when
 * the caller reports bytes as sent.
 */
#include <transport.h>

#include <chainparams.h>
#include <logging.h>
#include <random.h>
#include <util/memusage.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>
#include <cstring>

size_t CSerializedNetMsg::GetMemoryUsage() const noexcept
{
    // Capacity rather than size, because the whole allocated block occupies memory even when
    // partly filled.
    return sizeof(*this) + HeapAllocationUsage(m_data.capacity());
}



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
    // The acquire load pairs with the release stores made under the receive lock.
    return m_recv_complete.load(std::memory_order_acquire);
}

// Runs one step per call, so input that spans header and payload needs several calls. On failure
// msg_bytes is not advanced.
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

// Returns the number of bytes taken, or -1 for a header that cannot be accepted. A header may
// arrive in pieces: after 10 bytes m_hdr_pos is 10, and the next call takes at most 14.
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
    // Checked before any payload buffer exists, since the announced size bounds every later
    // allocation. Exactly 4,000,000 bytes is still accepted.
    if (m_hdr.nMessageSize > MAX_PROTOCOL_MESSAGE_LENGTH) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "Header error: Size too large (%s, %u bytes), peer=%d\n",
                           SanitizeString(m_hdr.GetCommand()), m_hdr.nMessageSize, m_node_id);
        return -1;
    }
    // With an announced size of 0 the message is complete right here, without a payload step.
    m_in_data = true;
    return n;
}

int V1Transport::readPayload(Span<const uint8_t> msg_bytes)
{
    // Never takes bytes beyond the announced size; what remains belongs to the next header. For a
    // message already complete, n is 0.
    const uint32_t n = std::min<size_t>(m_hdr.nMessageSize - m_data_pos, msg_bytes.size());
    m_hasher.Write(msg_bytes.first(n));
    for (Span<const uint8_t> rest = msg_bytes.first(n); !rest.empty();) {
        // Example with 1,000,000 bytes announced: a first chunk of 1,000 reserves 263,144. A
        // following chunk of 300,000 puts 262,144 bytes there, then reserves another 300,000 for
        // the remaining 37,856.
        if (m_data_pos == m_recv_reserved) AddPayloadBuffer(rest.size());
        // Only the newest buffer has room left.
        std::byte* const buf_end = m_recv_more.empty() ? m_recv_payload.data() + m_recv_payload.size()
                                                       : m_recv_more.back().data() + m_recv_more.back().size();
        const size_t room = m_recv_reserved - m_data_pos;
        const size_t take = std::min(room, rest.size());
        // The free room is the tail of the newest buffer, so counting back from its end gives the
        // write position.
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
    // Buffers are added only when the earlier ones are full and never pass the announced size, so
    // on completion their sizes add up to exactly m_data_pos.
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
    // A null hash marks one not yet finalized, so repeated calls finalize the hasher only once.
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

    // Compares the first four bytes of the payload's hash with those in the header. A mismatch
    // rejects just this message: its payload was consumed in full, so the stream still stands at
    // the next header.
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

    // Must come last: hash refers to m_data_hash, and both it and the payload position are cleared
    // here.
    ResetReceiveState();
    return msg;
}

bool V1Transport::SetMessageToSend(CSerializedNetMsg& msg) noexcept
{
    const std::lock_guard lock{m_send_mutex};
    // Refuses while any header or payload byte is unsent, leaving msg untouched so the caller can
    // offer it again.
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
    // A moved-from vector or string has an unspecified value, so both are emptied explicitly.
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
        // For an 8-byte payload this first offers 24 bytes with more set; once those are marked
        // sent, the 8 payload bytes follow, with more depending only on have_next_message.
        return {std::span{m_header_to_send}.subspan(m_bytes_sent), have_next_message || !m_message_to_send.m_data.empty(),
                m_message_to_send.m_type};
    }
    return {std::span{m_message_to_send.m_data}.subspan(m_bytes_sent), have_next_message, m_message_to_send.m_type};
}

void V1Transport::MarkBytesSent(size_t bytes_sent) noexcept
{
    const std::lock_guard lock{m_send_mutex};
    m_bytes_sent += bytes_sent;
    // The equality tests rely on each view covering either header or payload, never both, so a
    // count cannot run from one into the other. An empty payload is finished as soon as its header
    // is.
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

