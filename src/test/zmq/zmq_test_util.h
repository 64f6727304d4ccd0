#ifndef VORLENT_TEST_ZMQ_ZMQ_TEST_UTIL_H
#define VORLENT_TEST_ZMQ_ZMQ_TEST_UTIL_H

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <kernel/mempool_options.h>
#include <key.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/kernel_notifications.h>
#include <node/warnings.h>
#include <scheduler.h>
#include <streams.h>
#include <sync.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/in_process_node.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqpublishnotifier.h>

#include <zmq.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zmq_test {

/** The regtest parameters, selected for the process once. */
inline const CChainParams& RegTest()
{
    static const std::unique_ptr<const CChainParams> params{[] {
        SelectParams(ChainType::REGTEST);
        return CreateChainParams(gArgs, ChainType::REGTEST);
    }()};
    return *params;
}

/** Options forced in gArgs while it lives, each with its list of values; removed after. */
class ForcedArgs
{
public:
    explicit ForcedArgs(std::vector<std::pair<std::string, std::vector<std::string>>> args) : m_args{std::move(args)}
    {
        gArgs.LockSettings([&](common::Settings& settings) {
            for (const auto& [name, values] : m_args) {
                UniValue list{UniValue::VType::Array};
                for (const std::string& v : values) list.push_back(v);
                settings.forced_values[name.substr(1)] = values.size() == 1 ? UniValue{values[0]} : list;
            }
        });
    }
    ~ForcedArgs()
    {
        gArgs.LockSettings([&](common::Settings& settings) {
            for (const auto& [name, values] : m_args) settings.forced_values.erase(name.substr(1));
        });
    }
    ForcedArgs(const ForcedArgs&) = delete;
    ForcedArgs& operator=(const ForcedArgs&) = delete;

private:
    std::vector<std::pair<std::string, std::vector<std::string>>> m_args;
};

/** Every log line while it lives, with the "zmq" category on for debug lines. */
class ZmqDebugLog : public LogCapture
{
public:
    ZmqDebugLog() : m_was_enabled{LogInstance().WillLogCategory(VLLog::ZMQ)} { LogInstance().EnableCategory("zmq"); }
    ~ZmqDebugLog()
    {
        if (!m_was_enabled) LogInstance().DisableCategory("zmq");
    }

private:
    const bool m_was_enabled;
};

/** A loopback TCP port free when asked. */
inline uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(fd);
    return ntohs(addr.sin_port);
}

/** One received message: every frame and whether the more flag followed it. */
struct Message {
    std::vector<std::string> frames;
    std::vector<bool> more;

    std::string Topic() const { return frames.empty() ? "" : frames[0]; }
    std::string Body() const { return frames.size() > 1 ? frames[1] : ""; }
    /** Frame 3 read as the little-endian counter. */
    uint32_t Counter() const
    {
        if (frames.size() < 3 || frames[2].size() != 4) return 0xdeadbeef;
        const auto* p = reinterpret_cast<const unsigned char*>(frames[2].data());
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
};

/** The topic of the messages a Subscriber sends itself through the publisher's socket. */
constexpr const char* PROBE_TOPIC{"probe"};

/** A SUB socket of its own context, subscribed to every topic. */
class Subscriber
{
public:
    explicit Subscriber(const std::string& address, int rcvhwm = 1000) : m_address{address}
    {
        m_context = zmq_ctx_new();
        m_socket = zmq_socket(m_context, ZMQ_SUB);
        EXPECT_EQ(zmq_setsockopt(m_socket, ZMQ_RCVHWM, &rcvhwm, sizeof(rcvhwm)), 0);
        // A guard against a hang only: a missing message fails the test instead.
        const int timeout_ms{30000};
        EXPECT_EQ(zmq_setsockopt(m_socket, ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms)), 0);
        const int ipv6{1};
        EXPECT_EQ(zmq_setsockopt(m_socket, ZMQ_IPV6, &ipv6, sizeof(ipv6)), 0);
        EXPECT_EQ(zmq_setsockopt(m_socket, ZMQ_SUBSCRIBE, "", 0), 0);
        EXPECT_EQ(zmq_connect(m_socket, address.c_str()), 0) << zmq_strerror(errno);
    }
    ~Subscriber()
    {
        const int linger{0};
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(m_socket);
        zmq_ctx_term(m_context);
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    /** Every message up to a probe of its own that arrives: a probe goes out through the
     *  publisher's socket (by a notifier of the test's, sharing it) whenever nothing came for
     *  a moment, so that the read ends once all that was queued before it arrived. */
    std::vector<Message> Drain()
    {
        std::vector<Message> got;
        CZMQPublishHashTransactionNotifier probe;
        probe.SetAddress(m_address);
        probe.SetType("probe");
        if (!probe.Initialize(nullptr)) {
            ADD_FAILURE() << "no publisher socket at " << m_address;
            return got;
        }
        EXPECT_TRUE(probe.SendZmqMessage(PROBE_TOPIC, "", 0));
        zmq_pollitem_t item{m_socket, 0, ZMQ_POLLIN, 0};
        for (int idle = 0; idle < 1500;) {
            if (zmq_poll(&item, 1, /*timeout ms=*/20) != 1) {
                EXPECT_TRUE(probe.SendZmqMessage(PROBE_TOPIC, "", 0));
                ++idle;
                continue;
            }
            Message m{Receive()};
            if (m.Topic() == PROBE_TOPIC) {
                // Any later probe is still on its way: read up to the last one sent.
                const uint32_t last{probe.GetSequenceForTesting() - 1};
                while (m.Counter() != last) m = Receive();
                probe.Shutdown();
                return got;
            }
            got.push_back(std::move(m));
        }
        ADD_FAILURE() << "no probe came back from " << m_address;
        probe.Shutdown();
        return got;
    }

    /** Makes sure that the publisher already knows the subscription: without it, the first
     *  messages of a fresh connection are dropped. Call it while nothing else publishes. */
    void Sync() { EXPECT_TRUE(Drain().empty()); }

    /** Sends one probe through the socket and reads the next message: true when it is that
     *  probe, so that nothing was published before it since the last read. */
    bool NextIsProbe()
    {
        CZMQPublishHashTransactionNotifier probe;
        probe.SetAddress(m_address);
        probe.SetType("probe");
        if (!probe.Initialize(nullptr)) return false;
        const bool sent{probe.SendZmqMessage(PROBE_TOPIC, "", 0)};
        probe.Shutdown();
        const Message m{Receive()};
        EXPECT_EQ(m.Topic(), PROBE_TOPIC) << "an unexpected message came first";
        return sent && m.Topic() == PROBE_TOPIC;
    }

    /** The next whole message; frames empty when none came. */
    Message Receive(int flags = 0)
    {
        Message m;
        for (;;) {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            const int rc = zmq_msg_recv(&msg, m_socket, flags);
            if (rc < 0) {
                zmq_msg_close(&msg);
                EXPECT_TRUE(flags & ZMQ_DONTWAIT) << "no message: " << zmq_strerror(errno);
                return m;
            }
            m.frames.emplace_back(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
            m.more.push_back(zmq_msg_more(&msg) != 0);
            zmq_msg_close(&msg);
            if (!m.more.back()) return m;
        }
    }
    /** A message waiting now, if any. */
    std::optional<Message> TryReceive()
    {
        Message m{Receive(ZMQ_DONTWAIT)};
        if (m.frames.empty()) return std::nullopt;
        return m;
    }

private:
    std::string m_address;
    void* m_context{nullptr};
    void* m_socket{nullptr};
};

inline std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

/** The 32 bytes of a hash in the order of its hex text, assembled from that text. */
inline std::string HexOrder(const uint256& hash)
{
    const std::string hex{hash.GetHex()};
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string LE32(uint32_t v)
{
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}
inline std::string LE64(uint64_t v)
{
    std::string out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

/** The pool sequence values the signals carry, as another listener sees them. */
struct PoolEvents final : public CValidationInterface {
    struct Event {
        char label;
        Txid txid;
        uint64_t sequence;
    };
    std::mutex mutex;
    std::vector<Event> events;
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t sequence) override
    {
        std::lock_guard<std::mutex> lock{mutex};
        events.push_back({'A', tx.m_tx->GetHash(), sequence});
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason, uint64_t sequence) override
    {
        std::lock_guard<std::mutex> lock{mutex};
        events.push_back({'R', tx->GetHash(), sequence});
    }
};

/**
 * A regtest node at its genesis block over a temporary data directory: chainstate manager on
 * disk, coins in memory, pool, and validation signals served by a scheduler thread. The
 * builder follows its tip.
 */
class ZmqNode : public test_chain::InProcessNode
{
public:
    ZmqNode()
    {
        Open(m_notifications, {.params = &RegTest(), .coins_in_memory = true, .pool = kernel::MemPoolOptions{}});
        Load();
        m_signals->SyncWithValidationInterfaceQueue();
    }
    //! Closed before the notifications go.
    ~ZmqNode() { Close(); }
    ZmqNode(const ZmqNode&) = delete;
    ZmqNode& operator=(const ZmqNode&) = delete;

    /** Mines a block of txs on the tip, dated now (past initial download) or by the builder's
     *  clock (parent + 600 s: initial download on a young chain); events delivered. */
    std::shared_ptr<const CBlock> Mine(const std::vector<CTransactionRef>& txs = {}, bool recent = true)
    {
        builder.BuildOn(Tip()->GetBlockHash());
        test_chain::BlockOptions opts;
        if (recent) opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), Tip()->GetMedianTimePast() + 1));
        auto block = builder.Mine(txs, opts);
        EXPECT_TRUE(m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr));
        m_signals->SyncWithValidationInterfaceQueue();
        return block;
    }
    /** n blocks by the builder's clock, whose coinbases mature on the way. */
    void MineOld(int n)
    {
        for (int i = 0; i < n; ++i) Mine({}, /*recent=*/false);
    }
    /** A transaction spending the coinbase of the block at height into two P2WPKH outputs. */
    CTransactionRef SpendCoinbase(int height, CAmount fee = 10000)
    {
        builder.BuildOn(Tip()->GetBlockHash());
        return builder.SpendTo(builder.CoinbaseOutputs(height), {test_chain::OutputKind::P2WPKH, test_chain::OutputKind::P2WPKH}, fee);
    }
    bool Accept(const CTransactionRef& tx)
    {
        const bool ok = m_chainman->ProcessTransaction(tx).m_result_type == MempoolAcceptResult::ResultType::VALID;
        m_signals->SyncWithValidationInterfaceQueue();
        return ok;
    }
    void Invalidate(const uint256& hash)
    {
        BlockValidationState state;
        EXPECT_TRUE(m_chainman->ActiveChainstate().InvalidateBlock(state, Lookup(hash))) << state.ToString();
        m_signals->SyncWithValidationInterfaceQueue();
    }

    /** The node's raw-block reader: the entry's position under the chain lock, then the file. */
    CZMQNotificationInterface::BlockReader Reader()
    {
        return [this](std::vector<uint8_t>& block, const CBlockIndex& index) {
            FlatFilePos pos;
            {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                pos = index.GetDataPos();
            }
            return m_chainman->m_blockman.ReadRawBlockFromDisk(block, pos);
        };
    }

    /** The block's bytes read by the test itself from its block file, at the entry's data
     *  position, behind the 4-byte size; every byte undone with xor.dat's key, which runs
     *  over the file from its first byte. */
    std::string BlockFromFile(const CBlockIndex& index) const
    {
        const fs::path blocks{m_dir.path() / "blocks"};
        std::ifstream key_file{blocks / "xor.dat", std::ios::binary};
        const std::string key{std::istreambuf_iterator<char>{key_file}, {}};
        char name[16];
        std::snprintf(name, sizeof(name), "blk%05d.dat", index.nFile);
        std::ifstream f{blocks / name, std::ios::binary};
        const std::string file{std::istreambuf_iterator<char>{f}, {}};
        auto plain = [&](size_t at) { return static_cast<unsigned char>(file.at(at) ^ key.at(at % key.size())); };
        const size_t pos{index.nBlockDataPos};
        const uint32_t size{uint32_t{plain(pos - 4)} | uint32_t{plain(pos - 3)} << 8 | uint32_t{plain(pos - 2)} << 16 |
                            uint32_t{plain(pos - 1)} << 24};
        std::string out;
        for (size_t i = 0; i < size; ++i) out.push_back(static_cast<char>(plain(pos + i)));
        return out;
    }

    const fs::path& Dir() const { return m_dir.path(); }

private:
    ECC_Context m_ecc;
    node::Warnings m_warnings;
    std::atomic<int> m_exit_status{0};
    node::KernelNotifications m_notifications{m_interrupt, m_exit_status, m_warnings};

public:
    test_chain::TestChainBuilder builder{RegTest()};
};

/** The interface made from options, registered with the node's signals while it lives. */
class Registered
{
public:
    Registered(ZmqNode& node, std::unique_ptr<CZMQNotificationInterface> iface) : m_node{node}, m_iface{std::move(iface)}
    {
        if (m_iface) m_node.m_signals->RegisterValidationInterface(m_iface.get());
    }
    ~Registered()
    {
        if (!m_iface) return;
        m_node.m_signals->SyncWithValidationInterfaceQueue();
        m_node.m_signals->UnregisterValidationInterface(m_iface.get());
    }
    CZMQNotificationInterface* operator->() const { return m_iface.get(); }
    CZMQNotificationInterface* get() const { return m_iface.get(); }

private:
    ZmqNode& m_node;
    std::unique_ptr<CZMQNotificationInterface> m_iface;
};

} // namespace zmq_test

#endif // VORLENT_TEST_ZMQ_ZMQ_TEST_UTIL_H
