/*
 * Publishes block and transaction events on ZeroMQ PUB sockets. Initialize looks the address up in
 * a process-wide table and either binds a new socket or borrows the one already bound there;
 * Shutdown removes the table entry, and the last notifier to leave closes the socket. Between the
 * two, the Notify methods build a body (a reversed hash, raw bytes or a labelled sequence record)
 * and pass it to SendZmqMessage, which adds topic and counter. A false result travels back to the
 * caller of the Notify method.
 */
#include <zmq/zmqpublishnotifier.h>

#include <chain.h>
#include <crypto/common.h>
#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <sync.h>
#include <uint256.h>
#include <util/check.h>
#include <zmq/zmqutil.h>

#include <zmq.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace {
// Subscribers filter by prefix on this first frame, so a subscription to "hash" receives both
// hashblock and hashtx.
const char* const MSG_HASHBLOCK = "hashblock";
const char* const MSG_HASHTX = "hashtx";
const char* const MSG_RAWBLOCK = "rawblock";
const char* const MSG_RAWTX = "rawtx";
const char* const MSG_SEQUENCE = "sequence";

/** Address to the notifiers that share the socket bound there. Written only while notifiers
 *  set up and shut down (start-up, shutdown, and the callback thread dropping a failed one),
 *  guarded all the same since the table is process-wide. */
Mutex g_publish_notifiers_mutex;
// The pointers do not own. Initialize reads psocket through them, so a notifier's entry has to be
// gone before the notifier is destroyed. Keys compare as text: two spellings of one endpoint count
// as two addresses.
std::multimap<std::string, CZMQAbstractPublishNotifier*> g_publish_notifiers GUARDED_BY(g_publish_notifiers_mutex);

/** The 32 bytes of a hash in the order its hex text shows them. */
std::array<unsigned char, 32> ReversedHashBytes(const uint256& hash)
{
    std::array<unsigned char, 32> out;
    // uint256 keeps its least significant byte first while GetHex prints the most significant
    // first, hence the reversal.
    std::reverse_copy(hash.begin(), hash.end(), out.begin());
    return out;
}

/** A hash reversed, a label byte and, for transactions, the pool's sequence value (LE). */
bool SendSequenceMsg(CZMQAbstractPublishNotifier& notifier, const uint256& hash, char label,
                     std::optional<uint64_t> sequence = {})
{
    // Room for 32 + 1 + 8 = 41 bytes. Block events send just the first 33, so the body's length
    // tells whether a sequence value follows.
    unsigned char data[sizeof(uint256) + sizeof(label) + sizeof(uint64_t)];
    const auto reversed = ReversedHashBytes(hash);
    std::copy(reversed.begin(), reversed.end(), data);
    data[sizeof(uint256)] = static_cast<unsigned char>(label);
    // Tests presence, not value: a sequence of 0 is still written and sent. When absent, the last
    // 8 bytes stay unset and the size below leaves them out.
    if (sequence) WriteLE64(data + sizeof(uint256) + sizeof(label), *sequence);
    return notifier.SendZmqMessage(MSG_SEQUENCE, data, sequence ? sizeof(data) : sizeof(uint256) + sizeof(label));
}
} // namespace

bool IsZMQAddressIPV6(const std::string& zmq_address)
{
    const std::string tcp_prefix = "tcp://";
    const size_t tcp_index = zmq_address.rfind(tcp_prefix);
    const size_t colon_index = zmq_address.rfind(':');
    if (tcp_index == 0 && colon_index != std::string::npos) {
        const std::string ip = colon_index == tcp_prefix.size() - 3
                                   ? zmq_address.substr(tcp_prefix.size())
                                   : zmq_address.substr(tcp_prefix.size(), colon_index - tcp_prefix.size());
        const std::optional<CNetAddr> addr{LookupHost(ip, /*fAllowLookup=*/false)};
        if (addr.has_value() && addr->IsIPv6()) return true;
    }
    return false;
}

// Shared by all notifiers, so a test that replaces one has to put it back.
CZMQAbstractPublishNotifier::MessageInit CZMQAbstractPublishNotifier::g_msg_init_for_testing{zmq_msg_init_size};
CZMQAbstractPublishNotifier::MessageSend CZMQAbstractPublishNotifier::g_msg_send_for_testing{zmq_msg_send};

bool CZMQAbstractPublishNotifier::Initialize(void* pcontext)
{
    Assert(!psocket);
    // Held from the lookup to the insertion, so that two notifiers of one address cannot both find
    // no entry and both try to bind.
    std::lock_guard<Mutex> lock{g_publish_notifiers_mutex};
    const auto found = g_publish_notifiers.find(address);
    if (found == g_publish_notifiers.end()) {
        psocket = zmq_socket(pcontext, ZMQ_PUB);
        if (!psocket) {
            zmqError("Failed to create socket");
            return false;
        }
        LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Outbound message high water mark for %s at %s is %d\n", type, address,
                           outbound_message_high_water_mark);
        // A socket that fails its set-up is closed here and never used again; psocket stays
        // set so that the Shutdown that follows, finding no table entry, only clears it.
        int rc = zmq_setsockopt(psocket, ZMQ_SNDHWM, &outbound_message_high_water_mark, sizeof(outbound_message_high_water_mark));
        if (rc != 0) {
            zmqError("Failed to set outbound message high water mark");
            zmq_close(psocket);
            return false;
        }
        const int so_keepalive_option{1};
        rc = zmq_setsockopt(psocket, ZMQ_TCP_KEEPALIVE, &so_keepalive_option, sizeof(so_keepalive_option));
        if (rc != 0) {
            zmqError("Failed to set SO_KEEPALIVE");
            zmq_close(psocket);
            return false;
        }
        // Has to be set before zmq_bind, since an option changed later does not affect an endpoint
        // that is already bound.
        const int enable_ipv6{IsZMQAddressIPV6(address) ? 1 : 0};
        rc = zmq_setsockopt(psocket, ZMQ_IPV6, &enable_ipv6, sizeof(enable_ipv6));
        if (rc != 0) {
            zmqError("Failed to set ZMQ_IPV6");
            zmq_close(psocket);
            return false;
        }
        rc = zmq_bind(psocket, address.c_str());
        if (rc != 0) {
            zmqError("Failed to bind address");
            zmq_close(psocket);
            return false;
        }
        // Entered only once the bind has succeeded, so other notifiers never find a socket that
        // failed its set-up.
        g_publish_notifiers.emplace(address, this);
        return true;
    }
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Reusing socket for address %s\n", address);
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Outbound message high water mark for %s at %s is %d\n", type, address,
                       outbound_message_high_water_mark);
    // Any entry of the address will do, as they all hold the same socket. It keeps the options its
    // first notifier set.
    psocket = found->second->psocket;
    g_publish_notifiers.emplace(address, this);
    return true;
}

void CZMQAbstractPublishNotifier::Shutdown()
{
    if (!psocket) return;
    {
        std::lock_guard<Mutex> lock{g_publish_notifiers_mutex};
        // Counted before the erase, so it includes this notifier. Of two sharing a socket, the
        // first to leave sees 2 and only removes its entry; the second sees 1 and closes. After a
        // failed Initialize it is 0, and the socket is not closed twice.
        const size_t count = g_publish_notifiers.count(address);
        auto [first, last] = g_publish_notifiers.equal_range(address);
        for (auto it = first; it != last; ++it) {
            if (it->second == this) {
                g_publish_notifiers.erase(it);
                break;
            }
        }
        if (count == 1) {
            LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Close socket at address %s\n", address);
            // Zero linger discards messages still queued; otherwise zmq_ctx_term could wait on a
            // subscriber that does not read.
            const int linger{0};
            zmq_setsockopt(psocket, ZMQ_LINGER, &linger, sizeof(linger));
            zmq_close(psocket);
        }
    }
    psocket = nullptr;
}

bool CZMQAbstractPublishNotifier::SendZmqMessage(const char* command, const void* data, size_t size)
{
    Assert(psocket);
    unsigned char msgseq[sizeof(uint32_t)];
    // The value before the increment: the first message carries 0, and 4294967295 is followed by
    // 0. Each notifier counts for itself even on a shared socket, so a subscriber has to track
    // gaps per topic.
    WriteLE32(msgseq, nSequence);
    const std::pair<const void*, size_t> frames[]{{command, std::strlen(command)}, {data, size}, {msgseq, sizeof(msgseq)}};
    constexpr size_t FRAMES{std::size(frames)};

    // Every frame is made before the first goes out: a frame that cannot be made after the
    // first was queued with the more flag would leave half a message, and the socket's next
    // message (another notifier's, when shared) would be appended to it.
    zmq_msg_t msgs[FRAMES];
    size_t made{0};
    for (; made < FRAMES; ++made) {
        if (g_msg_init_for_testing(&msgs[made], frames[made].second) != 0) {
            zmqError("Unable to initialize ZMQ msg");
            // Closes only the messages that were made; msgs[made] and those after it are
            // uninitialized.
            for (size_t i = 0; i < made; ++i) zmq_msg_close(&msgs[i]);
            return false;
        }
        // An empty body may come with a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (frames[made].second > 0) std::memcpy(zmq_msg_data(&msgs[made]), frames[made].first, frames[made].second);
    }
    for (size_t i = 0; i < FRAMES; ++i) {
        // The first two frames carry the more flag and the third does not, which ends the message.
        const int rc = g_msg_send_for_testing(&msgs[i], psocket, i + 1 < FRAMES ? ZMQ_SNDMORE : 0);
        if (rc == -1) {
            zmqError("Unable to send ZMQ msg");
            // A failed send leaves the message with the caller, so frame i is closed along with
            // the unsent ones; the earlier ones were closed as they went out.
            for (size_t j = i; j < FRAMES; ++j) zmq_msg_close(&msgs[j]);
            return false;
        }
        zmq_msg_close(&msgs[i]);
    }
    nSequence++;
    return true;
}

bool CZMQPublishHashBlockNotifier::NotifyBlock(const CBlockIndex* pindex)
{
    const uint256 hash = pindex->GetBlockHash();
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Publish hashblock %s to %s\n", hash.GetHex(), address);
    const auto data = ReversedHashBytes(hash);
    return SendZmqMessage(MSG_HASHBLOCK, data.data(), data.size());
}

bool CZMQPublishHashTransactionNotifier::NotifyTransaction(const CTransaction& transaction)
{
    const uint256& hash = transaction.GetHash().ToUint256();
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Publish hashtx %s to %s\n", hash.GetHex(), address);
    const auto data = ReversedHashBytes(hash);
    return SendZmqMessage(MSG_HASHTX, data.data(), data.size());
}

bool CZMQPublishRawBlockNotifier::NotifyBlock(const CBlockIndex* pindex)
{
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Publish rawblock %s to %s\n", pindex->GetBlockHash().GetHex(), address);
    std::vector<uint8_t> block;
    // A failed read counts like a failed send: the false makes the interface drop this notifier.
    if (!m_get_block_by_index(block, *pindex)) {
        zmqError("Can't read block from disk");
        return false;
    }
    return SendZmqMessage(MSG_RAWBLOCK, block.data(), block.size());
}

bool CZMQPublishRawTransactionNotifier::NotifyTransaction(const CTransaction& transaction)
{
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Publish rawtx %s to %s\n", transaction.GetHash().ToUint256().GetHex(), address);
    DataStream ss;
    // Witness data is included, so for a transaction that has some, hashing this body does not
    // give the hash that hashtx publishes.
    ss << SER_WITH_WITNESS(transaction);
    return SendZmqMessage(MSG_RAWTX, ss.data(), ss.size());
}

bool CZMQPublishSequenceNotifier::NotifyBlockConnect(const CBlockIndex* pindex)
{
    const uint256 hash = pindex->GetBlockHash();
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Publish sequence block connect %s to %s\n", hash.GetHex(), address);
    // No sequence value is passed, so the body is 33 bytes; the transaction events below pass one
    // and send 41.
    return SendSequenceMsg(*this, hash, 'C');
}

bool CZMQPublishSequenceNotifier::NotifyBlockDisconnect(const CBlockIndex* pindex)
{
    const uint256 hash = pindex->GetBlockHash();
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Publish sequence block disconnect %s to %s\n", hash.GetHex(), address);
    return SendSequenceMsg(*this, hash, 'D');
}

bool CZMQPublishSequenceNotifier::NotifyTransactionAcceptance(const CTransaction& transaction, uint64_t mempool_sequence)
{
    const uint256& hash = transaction.GetHash().ToUint256();
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Publish hashtx mempool acceptance %s to %s\n", hash.GetHex(), address);
    return SendSequenceMsg(*this, hash, 'A', mempool_sequence);
}

bool CZMQPublishSequenceNotifier::NotifyTransactionRemoval(const CTransaction& transaction, uint64_t mempool_sequence)
{
    const uint256& hash = transaction.GetHash().ToUint256();
    LogCategoryMessage(VLLog::ZMQ, VLLog::Level::Debug, "Publish hashtx mempool removal %s to %s\n", hash.GetHex(), address);
    // The label is all that sets a removal's layout apart from an acceptance's.
    return SendSequenceMsg(*this, hash, 'R', mempool_sequence);
}
