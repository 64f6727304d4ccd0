// The peer manager on its hot paths, each node stepped on the benchmark's thread as the tests
// step it, beside the work that path cannot avoid, timed in the same run: pings answered against
// a bare handler polling each message and pushing the same pong; address messages stored against
// their frames' checksums, their decoding and a plain hash-set insert of each address (beside
// the address manager's own Add); full headers messages of a connecting chain against their
// frames' checksums, their decoding, each header's proof of work, parent lookup and store in a
// plain hash map and each message's claimed work (beside the chainstate manager's acceptance of
// the same headers); a node syncing a chain from another
// against the blocks decoded, their two merkle roots and proof of work checked and every input's
// script verified (beside its own validation of that chain); transactions and
// parent-and-child packages relayed from one node to another against the bare script
// verification of their inputs (beside the receiver's acceptance of the same transactions
// alone); and block filters served to a client against the filters' bytes read from their file
// and as many frames through a bare loopback socket (beside the filter index's own lookup).
#include <addrman.h>
#include <arith_uint256.h>
#include <consensus/merkle.h>
#include <hash.h>
#include <pow.h>
#include <blockfilter.h>
#include <index/blockfilterindex.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <policy/packages.h>
#include <protocol.h>
#include <streams.h>
#include <test/index/filter_node.h>
#include <test/net/connman_test_util.h>
#include <test/net/headerssync_test_util.h>
#include <test/net/peerman_test_util.h>
#include <test/net/v1_frame.h>
#include <test/node/util/chain_builder.h>
#include <util/hasher.h>
#include <validation.h>

#include "signed_tx.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using peerman_test::TestPeerNode;
using peerman_test::WirePeer;

const size_t PINGS{BenchSize<size_t>(200000, 2000)};
constexpr size_t ADDRS_PER_MESSAGE{1000};
const size_t ADDR_MESSAGES{BenchSize<size_t>(20, 2)};
/** Headers in a full headers message. */
constexpr size_t MAX_HEADERS_BENCH_MESSAGE{2000};

/** Counts the v1 frames of one type in the bytes read from a socket; payloads are skipped
 *  unchecked. */
class FrameCounter
{
public:
    explicit FrameCounter(const char* type)
    {
        std::memcpy(m_want, type, std::min(std::strlen(type), sizeof(m_want)));
    }
    /** Reads what fd holds (waiting for it unless flags say otherwise); false once it closed. */
    bool Read(int fd, int flags)
    {
        const ssize_t n = recv(fd, m_buf.data() + m_filled, m_buf.size() - m_filled, flags);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        if (n < 0) return true;
        m_filled += size_t(n);
        size_t pos = 0;
        while (m_filled - pos >= CMessageHeader::HEADER_SIZE) {
            uint32_t size;
            std::memcpy(&size, m_buf.data() + pos + 16, 4);
            const size_t frame = CMessageHeader::HEADER_SIZE + size;
            if (frame > m_buf.size()) m_buf.resize(frame);
            if (m_filled - pos < frame) break;
            m_seen += std::memcmp(m_buf.data() + pos + 4, m_want, sizeof(m_want)) == 0;
            pos += frame;
        }
        std::memmove(m_buf.data(), m_buf.data() + pos, m_filled - pos);
        m_filled -= pos;
        return true;
    }
    size_t Seen() const { return m_seen; }
    void Reset() { m_seen = 0; }

private:
    std::vector<char> m_buf = std::vector<char>(1 << 16);
    size_t m_filled{0};
    size_t m_seen{0};
    char m_want[12]{};
};

/** Reads v1 frames from fd until it saw count of the type. */
void AwaitFrames(int fd, const char* type, size_t count, std::atomic<bool>& done)
{
    FrameCounter counter{type};
    while (counter.Seen() < count && counter.Read(fd, 0)) {}
    done = true;
}

/** Sends from a thread of its own and steps until count frames of the type came back on fd. */
void PeerManRoundTrip(const std::function<void()>& send, int fd, const char* reply, size_t count, const std::function<void()>& step)
{
    std::atomic<bool> done{false};
    std::thread reader{[&] { AwaitFrames(fd, reply, count, done); }};
    std::thread sender{send};
    while (!done) step();
    sender.join();
    reader.join();
}

/** Answers every ping with its pong and does nothing else: no handshake, no records. */
class BarePonger final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode* node, std::atomic<bool>&) override
    {
        auto polled = node->PollMessage();
        if (!polled) return false;
        if (polled->first.m_type == NetMsgType::PING) {
            uint64_t nonce;
            polled->first.m_payload >> nonce;
            CSerializedNetMsg pong;
            pong.m_type = NetMsgType::PONG;
            ByteVectorWriter{pong.m_data, 0} << nonce;
            m_connman->PushMessage(node, std::move(pong));
        }
        return polled->second;
    }
    bool SendMessages(CNode*) override { return false; }
    CConnman* m_connman{nullptr};
};

/** A connection manager around the bare handler on 127.0.0.1, stepped as a test node is. */
struct BarePongNode {
    NetGroupManager netgroup{std::vector<bool>{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    BarePonger msgproc;
    std::unique_ptr<CConnman> connman;

    BarePongNode()
    {
        connman = std::make_unique<CConnman>(7, 8, addrman, netgroup, Params());
        msgproc.m_connman = connman.get();
        CConnman::Options opts;
        opts.msgproc = &msgproc;
        opts.send_buffer_max = 1000 * 1000;
        opts.receive_flood_size = 5000 * 1000;
        opts.auto_outbound = false;
        opts.dns_seed = false;
        opts.max_auto_connections = 125;
        connman->ApplyOptions(opts);
        ConnmanHooks::Bind(*connman, CService{LookupHost("127.0.0.1", false).value(), 0}, CConnman::BIND_NONE);
    }
    ~BarePongNode() { connman->StopNodes(); }
    void Step()
    {
        connman_test::DisconnectNodes(*connman);
        connman_test::SocketHandler(*connman, std::chrono::milliseconds{0});
        connman_test::MessageHandlerPass(*connman);
    }
};

std::string PingStream(size_t count)
{
    std::string stream;
    for (uint64_t i = 1; i <= count; ++i) {
        std::string nonce(8, '\0');
        std::memcpy(nonce.data(), &i, 8);
        stream += net_test::V1Frame(NetMsgType::PING, nonce);
    }
    return stream;
}

const int ROW_RUNS{BenchSize(3, 1)};

/**
 * Runs body in a child process and returns the numbers it gave, nothing when it failed. The
 * test node keeps a signing context and a frozen clock for the life of its process, which
 * the later rows of this one must not inherit.
 */
std::vector<double> InChild(const std::function<std::vector<double>()>& body)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fds[0]);
        const std::vector<double> out = body();
        const char* p = reinterpret_cast<const char*>(out.data());
        size_t left = out.size() * sizeof(double);
        while (left > 0) {
            const ssize_t n = write(fds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= size_t(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) bytes.append(buf, size_t(n));
    close(fds[0]);
    int status{0};
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    std::vector<double> out(bytes.size() / sizeof(double));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
    return out;
}

/** Reports the child's run times as the row's iterations and the numbers after them as the
 *  counters, in order. */
void Report(benchmark::State& state, const std::vector<double>& results, const std::vector<const char*>& counters, int64_t items)
{
    if (results.size() != size_t(ROW_RUNS) + counters.size()) {
        state.SkipWithError("the row's process failed");
        return;
    }
    size_t i = 0;
    for (auto _ : state) state.SetIterationTime(results[i++]);
    state.SetItemsProcessed(int64_t(state.iterations()) * items);
    for (const char* counter : counters) state.counters[counter] = results[i++];
}

void Report(benchmark::State& state, const std::vector<double>& results, const char* counter, int64_t items)
{
    Report(state, results, std::vector<const char*>{counter}, items);
}

/** The wall time of one run of f. */
template <typename F>
double OnceSeconds(F&& f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/** What reading v1 frames cannot skip: each frame's checksum over its payload; read is then
 *  given the frame's type and payload. */
template <typename Read>
void ReadFrames(const std::string& stream, Read&& read)
{
    const auto bytes = MakeByteSpan(stream);
    for (size_t pos = 0; pos + CMessageHeader::HEADER_SIZE <= stream.size();) {
        uint32_t size;
        std::memcpy(&size, stream.data() + pos + 16, 4);
        const auto payload = bytes.subspan(pos + CMessageHeader::HEADER_SIZE, size);
        const uint256 hash{Hash(payload)};
        if (std::memcmp(hash.data(), stream.data() + pos + 20, 4) != 0) std::abort();
        read(std::string_view{stream.data() + pos + 4, CMessageHeader::COMMAND_SIZE}, payload);
        pos += CMessageHeader::HEADER_SIZE + size;
    }
}

bool IsType(std::string_view command, const char* type)
{
    const size_t n{std::strlen(type)};
    return command.substr(0, n) == type && (n == command.size() || command[n] == '\0');
}

/** A plain hash of an address and its port. */
struct AddrKeyHash {
    size_t operator()(const CService& service) const
    {
        const std::vector<uint8_t> key{service.GetKey()};
        return std::hash<std::string_view>{}({reinterpret_cast<const char*>(key.data()), key.size()});
    }
};

/** Two ends of a loopback TCP connection, small frames leaving at once. */
struct LoopbackPair {
    int sender{-1};
    int receiver{-1};
    LoopbackPair()
    {
        const int listener{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len{sizeof(a)};
        if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::abort();
        }
        sender = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) std::abort();
        receiver = accept(listener, nullptr, nullptr);
        close(listener);
        const int on{1};
        setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    }
    ~LoopbackPair()
    {
        close(sender);
        close(receiver);
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
};

/** Writes bytes into the pair on this thread, reading in turn, until count frames of the type
 *  came out. */
void SendAndCount(const LoopbackPair& pair, const std::string& bytes, const char* type, size_t count)
{
    FrameCounter counter{type};
    size_t sent{0};
    while (counter.Seen() < count) {
        if (sent < bytes.size()) {
            const ssize_t n = send(pair.sender, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
        }
        if (!counter.Read(pair.receiver, MSG_DONTWAIT)) std::abort();
    }
}

/** The row's run times, then the ratio to the bare handler. */
std::vector<double> PingPongRuns()
{
    transport_test::SetupProcess();
    const std::string stream = PingStream(PINGS);
    TestPeerNode node{"127.0.0.1", 4100, {}, peerman_test::V1_SERVICES};
    WirePeer peer{"127.0.0.5", node};
    if (!peerman_test::RawHandshake(node, peer)) return {};
    const auto peerman_run = [&] { PeerManRoundTrip([&] { peer.SendRaw(stream); }, peer.Fd(), NetMsgType::PONG, PINGS, [&] { node.Step(); }); };
    std::vector<double> out;
    for (int i = 0; i < ROW_RUNS; ++i) out.push_back(OnceSeconds(peerman_run));

    BarePongNode bare;
    connman_test::RawClient client{"127.0.0.6", connman_test::ListenPort(*bare.connman)};
    // As the test peer's socket: small frames leave at once.
    const int on{1};
    setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    const auto bare_run = [&] { PeerManRoundTrip([&] { client.Send(stream); }, client.fd(), NetMsgType::PONG, PINGS, [&] { bare.Step(); }); };
    out.push_back(BestSeconds(peerman_run) / BestSeconds(bare_run));
    return out;
}

void PingPongBench(benchmark::State& state)
{
    Report(state, InChild(PingPongRuns), "x_bare_pong", int64_t(PINGS));
}

/** Messages of fresh routable addresses, numbered on from next so that no round repeats one. */
std::vector<std::vector<CAddress>> FreshAddresses(uint32_t& next, size_t messages)
{
    std::vector<std::vector<CAddress>> out(messages);
    const NodeSeconds now{std::chrono::seconds{peerman_test::ChainNow()}};
    for (auto& message : out) {
        for (size_t i = 0; i < ADDRS_PER_MESSAGE; ++i) {
            // From 20.0.0.0 on: public unicast space throughout.
            const uint32_t ip = 0x14000000 + next++;
            in_addr a4{};
            a4.s_addr = htonl(ip);
            message.emplace_back(CService{CNetAddr{a4}, 8333}, NODE_NETWORK, now);
        }
    }
    return out;
}

std::string AddrStream(const std::vector<std::vector<CAddress>>& messages)
{
    std::string stream;
    for (const auto& message : messages) {
        DataStream s;
        s << CAddress::V1_NETWORK(message);
        stream += net_test::V1Frame(NetMsgType::ADDR, s.str());
    }
    // Handled in order: its pong says every address before it was.
    return stream + net_test::V1Frame(NetMsgType::PING, std::string(8, '\1'));
}

/** The row's run times, then the median ratio to AddrMan::Add. */
std::vector<double> AddrMessageRuns()
{
    transport_test::SetupProcess();
    TestPeerNode node{"127.0.0.1", 4200, {}, peerman_test::V1_SERVICES, NetPermissionFlags::Addr};
    WirePeer peer{"127.0.0.5", node};
    if (!peerman_test::RawHandshake(node, peer)) return {};
    // The same calls into a second address manager keep it in the node's state.
    NetGroupManager netgroup{std::vector<bool>{}};
    AddrMan reference{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    const CNetAddr source{LookupHost("127.0.0.5", false).value()};
    const auto add = [&](const std::vector<std::vector<CAddress>>& messages) {
        for (const auto& message : messages) reference.Add(message, source, std::chrono::hours{2});
    };
    uint32_t next = 0;
    const auto through_peer = [&](const std::string& stream) {
        PeerManRoundTrip([&] { peer.SendRaw(stream); }, peer.Fd(), NetMsgType::PONG, 1, [&] { node.Step(); });
    };
    // The floor: the frames checked and decoded, each address put into a plain hash set.
    std::unordered_set<CService, AddrKeyHash> seen;
    const auto decode_and_set = [&](const std::string& stream) {
        ReadFrames(stream, [&](std::string_view command, Span<const std::byte> payload) {
            if (!IsType(command, NetMsgType::ADDR)) return;
            SpanReader reader{payload};
            std::vector<CAddress> addrs;
            reader >> CAddress::V1_NETWORK(addrs);
            for (const CAddress& addr : addrs) seen.insert(addr);
        });
    };
    std::vector<double> out;
    std::vector<double> ratios, floors;
    for (int round = 0; round < std::max(ROW_RUNS, BenchRounds()); ++round) {
        const auto messages = FreshAddresses(next, ADDR_MESSAGES);
        const std::string stream = AddrStream(messages);
        const double row = OnceSeconds([&] { through_peer(stream); });
        if (round < ROW_RUNS) out.push_back(row);
        ratios.push_back(row / OnceSeconds([&] { add(messages); }));
        floors.push_back(row / OnceSeconds([&] { decode_and_set(stream); }));
    }
    if (node.m_addrman->Size() != reference.Size() || seen.size() != size_t(next)) return {};
    out.push_back(MedianRatio(floors));
    out.push_back(MedianRatio(ratios));
    return out;
}

void AddrMessageBench(benchmark::State& state)
{
    Report(state, InChild(AddrMessageRuns), {"x_decode_and_set", "x_addrman_add"}, int64_t(ADDR_MESSAGES * ADDRS_PER_MESSAGE));
}

const size_t HEADER_MESSAGES{BenchSize<size_t>(10, 1)};

/** A node that holds only the genesis block and checks its index at no call, so that every
 *  round starts from the same state. */
std::unique_ptr<TestPeerNode> GenesisNode(const std::string& ip, uint64_t seed, ServiceFlags services)
{
    peerman_test::NodeSetup setup;
    setup.shared_blocks = 0;
    setup.check_block_index = false;
    return std::make_unique<TestPeerNode>(ip, seed, PeerManager::Options{}, services, NetPermissionFlags::None, setup);
}

/** The row's run times, then the ratio of the best run through the handler to the best
 *  acceptance of the same messages alone. */
std::vector<double> ProcessHeadersRuns()
{
    transport_test::SetupProcess();
    const CChainParams& params{peerman_test::SharedChain().Params()};
    const CBlock& genesis{peerman_test::SharedChain().Genesis()};
    const auto headers = headerssync_test::MineHeaders(params.GetConsensus(), genesis.GetHash(), genesis.nTime,
                                                       HEADER_MESSAGES * MAX_HEADERS_BENCH_MESSAGE);
    const int64_t after{int64_t{headers.back().nTime} + 60};
    const uint256 last{headers.back().GetHash()};
    std::vector<std::vector<CBlockHeader>> messages;
    std::string stream;
    for (size_t at = 0; at < headers.size(); at += MAX_HEADERS_BENCH_MESSAGE) {
        messages.emplace_back(headers.begin() + at, headers.begin() + at + MAX_HEADERS_BENCH_MESSAGE);
        DataStream s;
        WriteCompactSize(s, messages.back().size());
        for (const CBlockHeader& h : messages.back()) s << h << uint8_t{0};
        stream += net_test::V1Frame(NetMsgType::HEADERS, s.str());
    }
    // The floor: the frames checked and decoded, each header's proof of work checked, its parent
    // looked up and the header stored by its hash in a plain hash map, and each message's
    // claimed work.
    const Consensus::Params& consensus{params.GetConsensus()};
    const auto decode_check_and_store = [&] {
        std::unordered_map<uint256, CBlockHeader, SaltedTxidHasher> stored;
        stored.emplace(genesis.GetHash(), genesis.GetBlockHeader());
        ReadFrames(stream, [&](std::string_view, Span<const std::byte> payload) {
            SpanReader reader{payload};
            std::vector<CBlockHeader> message(ReadCompactSize(reader));
            for (CBlockHeader& h : message) {
                reader >> h;
                if (ReadCompactSize(reader) != 0) std::abort();
                const uint256 hash{h.GetHash()};
                if (!CheckProofOfWork(hash, h.nBits, consensus) || !stored.contains(h.hashPrevBlock)) std::abort();
                stored.emplace(hash, h);
            }
            benchmark::DoNotOptimize(CalculateClaimedHeadersWork(message));
        });
    };
    std::vector<double> out;
    double through{1e30}, alone{1e30}, floor{1e30};
    for (int round = 0; round < std::max(ROW_RUNS, BenchRounds()); ++round) {
        floor = std::min(floor, OnceSeconds(decode_check_and_store));
        {
            auto node = GenesisNode("127.0.0.1", 4300, peerman_test::V1_SERVICES);
            SetMockTime(after);
            WirePeer peer{"127.0.0.5", *node};
            if (!peerman_test::RawHandshake(*node, peer)) return {};
            // One thread writes what the socket takes and steps the node in turn: a sender
            // thread of its own would share the benchmark's core with the stepping loop.
            const double run = OnceSeconds([&] {
                size_t sent{0};
                while (node->BestHeaderHash() != last) {
                    if (sent < stream.size()) {
                        const ssize_t n = send(peer.Fd(), stream.data() + sent, stream.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                        if (n > 0) sent += size_t(n);
                    }
                    node->Step();
                }
            });
            if (round < ROW_RUNS) out.push_back(run);
            through = std::min(through, run);
        }
        {
            auto node = GenesisNode("127.0.0.1", 4300, peerman_test::V1_SERVICES);
            SetMockTime(after);
            alone = std::min(alone, OnceSeconds([&] {
                for (const auto& message : messages) {
                    BlockValidationState state;
                    node->m_chainman->ProcessNewBlockHeaders(message, /*min_pow_checked=*/true, state);
                }
            }));
            if (node->BestHeaderHash() != last) return {};
        }
    }
    out.push_back(through / floor);
    out.push_back(through / alone);
    return out;
}

void ProcessHeadersBench(benchmark::State& state)
{
    Report(state, InChild(ProcessHeadersRuns), {"x_decode_check_and_store", "x_process_new_block_headers"}, int64_t(HEADER_MESSAGES * MAX_HEADERS_BENCH_MESSAGE));
}

constexpr int BLOCK_SYNC_HEIGHT{300};

/** The row's run times, then the ratio of the best sync to the best validation of the same
 *  headers and blocks by a node alone. */
std::vector<double> BlockSyncRuns()
{
    transport_test::SetupProcess();
    test_chain::TestChainBuilder chain{peerman_test::SharedChain().Params()};
    test_chain::MineReferenceChain(chain, BLOCK_SYNC_HEIGHT);
    const auto blocks = chain.ChainTo(chain.TipHash());
    std::vector<CBlockHeader> headers;
    for (const auto& block : blocks) headers.push_back(block->GetBlockHeader());
    const int64_t after{chain.Block(chain.TipHash())->GetBlockTime() + 60};
    const uint256 tip{chain.TipHash()};
    // The floor: each block decoded from its bytes, its merkle root and proof of work checked,
    // every input's script verified.
    std::vector<std::string> block_bytes;
    std::vector<CTransactionRef> chain_txs;
    for (const auto& block : blocks) {
        DataStream s;
        ParamsStream{s, SER_WITH_WITNESS} << *block;
        block_bytes.push_back(s.str());
        chain_txs.insert(chain_txs.end(), block->vtx.begin(), block->vtx.end());
    }
    const auto spent = bench_tx::SpentOutputs({}, chain_txs);
    const Consensus::Params& consensus{chain.Params().GetConsensus()};
    bool verified{true};
    const auto decode_and_verify = [&] {
        size_t at{0};
        for (const std::string& bytes : block_bytes) {
            SpanReader reader{MakeByteSpan(bytes)};
            CBlock block;
            ParamsStream{reader, SER_WITH_WITNESS} >> block;
            bool mutated;
            verified &= CheckProofOfWork(block.GetHash(), block.nBits, consensus) && BlockMerkleRoot(block, &mutated) == block.hashMerkleRoot;
            benchmark::DoNotOptimize(BlockWitnessMerkleRoot(block, &mutated));
            verified &= bench_tx::VerifyInputs(block.vtx, spent, at);
            at += block.vtx.size();
        }
    };
    std::vector<double> out;
    double synced{1e30}, alone{1e30}, floor{1e30};
    for (int round = 0; round < std::max(ROW_RUNS, BenchRounds()); ++round) {
        floor = std::min(floor, OnceSeconds(decode_and_verify));
        if (!verified) return {};
        {
            auto a = GenesisNode("127.0.0.1", 4400, peerman_test::NODE_SERVICES);
            auto b = GenesisNode("127.0.0.2", 4500, peerman_test::NODE_SERVICES);
            SetMockTime(after);
            for (const auto& block : blocks) a->PlaceBlock(*block);
            {
                const std::lock_guard lock{cs_main};
                a->m_peerman->SetBestBlock(a->m_cs->m_chain.Height(), std::chrono::seconds{a->m_cs->m_chain.Tip()->GetBlockTime()});
            }
            const double run = OnceSeconds([&] {
                b->Connect(a->Ip(), a->Port(), ConnectionType::OUTBOUND_FULL_RELAY);
                peerman_test::StepUntil({a.get(), b.get()}, [&] { return b->TipHash() == tip; }, 1000000);
            });
            if (b->TipHash() != tip) return {};
            if (round < ROW_RUNS) out.push_back(run);
            synced = std::min(synced, run);
        }
        {
            auto node = GenesisNode("127.0.0.3", 4600, peerman_test::NODE_SERVICES);
            SetMockTime(after);
            alone = std::min(alone, OnceSeconds([&] {
                BlockValidationState state;
                node->m_chainman->ProcessNewBlockHeaders(headers, /*min_pow_checked=*/true, state);
                for (const auto& block : blocks) {
                    bool new_block{false};
                    node->m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block);
                }
            }));
            if (node->TipHash() != tip) return {};
        }
    }
    out.push_back(synced / floor);
    out.push_back(synced / alone);
    return out;
}

void BlockSyncBench(benchmark::State& state)
{
    Report(state, InChild(BlockSyncRuns), {"x_decode_and_verify", "x_validation_alone"}, int64_t(BLOCK_SYNC_HEIGHT));
}

const size_t RELAY_TXS{BenchSize<size_t>(2000, 20)};
const size_t RELAY_PAIRS{BenchSize<size_t>(200, 5)};

/** 101 empty blocks, then one whose transaction fans a coinbase out into small P2WPKH coins. */
test_chain::TestChainBuilder RelayChain(size_t coins)
{
    test_chain::TestChainBuilder chain{peerman_test::SharedChain().Params()};
    chain.MineEmpty(101);
    const COutPoint coinbase{chain.CoinbaseOutputs(1).at(0)};
    const CAmount value{chain.FindModelCoin(coinbase)->coin.out.nValue / CAmount(coins + 1)};
    chain.Mine({chain.Spend({coinbase}, std::vector<test_chain::OutputSpec>(coins, {test_chain::OutputKind::P2WPKH, value}))});
    return chain;
}

/** Spends of the fan-out's coins, each to one P2WPKH output paying fee. */
std::vector<CTransactionRef> RelaySpends(test_chain::TestChainBuilder& chain, size_t count, CAmount fee, int32_t version)
{
    const CTransaction& fanout{*chain.Block(chain.TipHash())->vtx.at(1)};
    std::vector<CTransactionRef> out;
    for (uint32_t n = 0; n < count; ++n) {
        out.push_back(chain.Spend({COutPoint{fanout.GetHash(), n}}, {{test_chain::OutputKind::P2WPKH, fanout.vout[n].nValue - fee}},
                                  test_chain::TxOptions{.version = version}));
    }
    return out;
}

/** A node on the chain's blocks, placed without events, its pool checking nothing; the clock a
 *  minute after the tip. */
std::unique_ptr<TestPeerNode> RelayNode(const std::string& ip, uint64_t seed, const std::vector<std::shared_ptr<const CBlock>>& blocks)
{
    auto node = GenesisNode(ip, seed, peerman_test::NODE_SERVICES);
    SetMockTime(blocks.back()->GetBlockTime() + 60);
    for (const auto& block : blocks) node->PlaceBlock(*block);
    const std::lock_guard lock{cs_main};
    node->m_peerman->SetBestBlock(node->m_cs->m_chain.Height(), std::chrono::seconds{node->m_cs->m_chain.Tip()->GetBlockTime()});
    return node;
}

template <typename It>
bool Pooled(TestPeerNode& node, It begin, It end)
{
    return std::all_of(begin, end, [&](const CTransactionRef& tx) { return node.m_pool->exists(GenTxid::Wtxid(tx->GetWitnessHash().ToUint256())); });
}

/** B connects out to A; both are stepped until the handshake and the first sends passed. */
bool ConnectRelayPair(TestPeerNode& a, TestPeerNode& b)
{
    b.Connect(a.Ip(), a.Port(), ConnectionType::OUTBOUND_FULL_RELAY);
    if (!peerman_test::StepUntil({&a, &b}, [&] { return a.OnlyNode() && a.OnlyNode()->m_successfully_connected && b.OnlyNode() &&
                                                       b.OnlyNode()->m_successfully_connected; })) {
        return false;
    }
    peerman_test::StepUntil({&a, &b}, [] { return false; }, 3);
    return true;
}

/** Passes of a node's message handler in one round at most, while it has work left. */
constexpr int MAX_PASSES_PER_ROUND{1000};

/**
 * Steps a and b on this thread in rounds until done, each node as its two threads run it: its
 * socket handler once, then its message handler's passes (one message of each peer, then the
 * send pass) for as long as it has work left. The clock moves a second only after a round in
 * which neither node received a byte nor had work left, as a node's time passes while it
 * waits. A clock moved every round would put a second between any two messages: each request
 * falling due would go out in a getdata of its own and pings every 120 messages, which no node
 * handling its messages faster than its clock moves sends.
 */
bool StepPairUntil(TestPeerNode& a, TestPeerNode& b, const std::function<bool()>& done, int max_rounds)
{
    const auto received = [&] { return a.m_connman->GetTotalBytesRecv() + b.m_connman->GetTotalBytesRecv(); };
    for (int round = 0; round < max_rounds; ++round) {
        if (done()) return true;
        const uint64_t before{received()};
        bool work_left{false};
        for (TestPeerNode* node : {&a, &b}) {
            connman_test::DisconnectNodes(*node->m_connman);
            connman_test::SocketHandler(*node->m_connman, std::chrono::milliseconds{0});
            bool more{true};
            for (int pass = 0; more && pass < MAX_PASSES_PER_ROUND; ++pass) {
                more = connman_test::MessageHandlerPass(*node->m_connman).value_or(false);
            }
            work_left |= more;
        }
        if (!work_left && received() == before) SetMockTime(GetTime<std::chrono::seconds>() + std::chrono::seconds{1});
    }
    return done();
}

/**
 * Transactions that A holds in its pool relayed to B, wave by wave: A relays a wave, then both
 * nodes are stepped on this thread (StepPairUntil) until B holds it.
 * The row's run times, then the median of the rounds' ratios to the bare script verification
 * of the transactions' inputs, and to accept on a node alone in the same state. Filling A's
 * pool is set-up.
 */
std::vector<double> RelayRatioRuns(const std::vector<std::shared_ptr<const CBlock>>& blocks, const std::vector<CTransactionRef>& txs,
                                   size_t wave, const std::function<bool(TestPeerNode&)>& accept)
{
    // The floor: every input's script verified, with the outputs it spends from the chain's
    // last block (the fan-out) or an earlier transaction of the row.
    const auto spent = bench_tx::SpentOutputs(blocks.back()->vtx, txs);
    bool verified{true};
    std::vector<double> out, ratios, floors;
    for (int round = 0; round < std::max(ROW_RUNS, BenchRounds()); ++round) {
        double run;
        {
            auto a = RelayNode("127.0.0.1", 4700, blocks);
            auto b = RelayNode("127.0.0.2", 4800, blocks);
            if (!ConnectRelayPair(*a, *b) || !accept(*a)) return {};
            run = OnceSeconds([&] {
                for (size_t at = 0; at < txs.size(); at += wave) {
                    const auto begin = txs.begin() + at, end = txs.begin() + std::min(at + wave, txs.size());
                    for (auto it = begin; it != end; ++it) a->m_peerman->RelayTransaction((*it)->GetHash().ToUint256(), (*it)->GetWitnessHash().ToUint256());
                    StepPairUntil(*a, *b, [&] { return Pooled(*b, begin, end); }, 100000);
                }
            });
            if (!Pooled(*b, txs.begin(), txs.end())) return {};
        }
        auto alone = RelayNode("127.0.0.3", 4900, blocks);
        bool accepted{false};
        const double reference = OnceSeconds([&] { accepted = accept(*alone); });
        if (!accepted || !Pooled(*alone, txs.begin(), txs.end())) return {};
        if (round < ROW_RUNS) out.push_back(run);
        ratios.push_back(run / reference);
        floors.push_back(run / OnceSeconds([&] { verified &= bench_tx::VerifyInputs(txs, spent); }));
    }
    if (!verified) return {};
    out.push_back(MedianRatio(floors));
    out.push_back(MedianRatio(ratios));
    return out;
}

/** Independent P2WPKH spends in one wave, against ProcessTransaction of the same transactions. */
std::vector<double> RelayRoundRuns()
{
    transport_test::SetupProcess();
    test_chain::TestChainBuilder chain{RelayChain(RELAY_TXS)};
    const std::vector<CTransactionRef> txs{RelaySpends(chain, RELAY_TXS, 1000, 2)};
    return RelayRatioRuns(chain.ChainTo(chain.TipHash()), txs, txs.size(), [&](TestPeerNode& node) {
        for (const auto& tx : txs) {
            if (node.m_chainman->ProcessTransaction(tx).m_result_type != MempoolAcceptResult::ResultType::VALID) return false;
        }
        return true;
    });
}

void RelayRoundBench(benchmark::State& state)
{
    Report(state, InChild(RelayRoundRuns), {"x_verify", "x_process_transaction"}, int64_t(RELAY_TXS));
}

/**
 * Version-3 pairs whose parent pays nothing and whose child pays for both; B takes each through
 * its orphanage and the parent-and-child package path. The waves hold as many pairs as B keeps
 * orphans: a child evicted from a full orphanage would leave its parent stuck. Against
 * ProcessNewPackage of the same pairs; beside it the floor, the acceptance work the path
 * prescribes, against the same reference.
 */
std::vector<double> PackageRoundRuns()
{
    transport_test::SetupProcess();
    test_chain::TestChainBuilder chain{RelayChain(RELAY_PAIRS)};
    std::vector<Package> packages;
    std::vector<CTransactionRef> txs;
    for (const auto& parent : RelaySpends(chain, RELAY_PAIRS, 0, 3)) {
        const CTransactionRef child{chain.Spend({COutPoint{parent->GetHash(), 0}}, {{test_chain::OutputKind::P2WPKH, parent->vout[0].nValue - 20'000}},
                                                test_chain::TxOptions{.version = 3})};
        packages.push_back({parent, child});
        txs.insert(txs.end(), {parent, child});
    }
    const auto blocks = chain.ChainTo(chain.TipHash());
    const auto submit_packages = [&](TestPeerNode& node) {
        const std::lock_guard lock{cs_main};
        for (const auto& package : packages) {
            if (!ProcessNewPackage(*node.m_cs, *node.m_pool, package, /*test_accept=*/false, /*client_maxfeerate=*/std::nullopt).m_state.IsValid()) return false;
        }
        return true;
    };
    std::vector<double> out{RelayRatioRuns(blocks, txs, 2 * size_t{PeerManager::Options{}.orphan_limit}, submit_packages)};
    if (out.empty()) return {};
    // The floor of the path: the validation the receiver cannot skip. The parent alone fails for
    // its fee and the child alone for its missing inputs before the two go in as a package.
    std::vector<double> floors;
    for (int round = 0; round < BenchRounds(); ++round) {
        auto floor_node = RelayNode("127.0.0.3", 4900, blocks);
        bool refused_alone{true};
        const double floor = OnceSeconds([&] {
            for (const auto& package : packages) {
                for (const auto& tx : package) refused_alone &= floor_node->m_chainman->ProcessTransaction(tx).m_result_type != MempoolAcceptResult::ResultType::VALID;
            }
            return submit_packages(*floor_node);
        });
        if (!refused_alone || !Pooled(*floor_node, txs.begin(), txs.end())) return {};
        auto alone = RelayNode("127.0.0.3", 4900, blocks);
        floors.push_back(floor / OnceSeconds([&] { submit_packages(*alone); }));
    }
    out.push_back(MedianRatio(floors));
    return out;
}

void PackageRoundBench(benchmark::State& state)
{
    Report(state, InChild(PackageRoundRuns), {"x_verify", "x_process_new_package", "x_floor"}, int64_t(RELAY_PAIRS));
}

const size_t SERVED_FILTERS{BenchSize<size_t>(1000, 10)};

/**
 * One getcfilters for the filters of blocks 1 .. SERVED_FILTERS, answered to a client that
 * reads every frame on the stepping thread, against the filters' bytes read and sent bare, and
 * against LookupFilterRange of the same range alone. The row's run times, then the median of
 * the rounds' ratios.
 */
std::vector<double> ServeCFiltersRuns()
{
    transport_test::SetupProcess();
    test_chain::TestChainBuilder chain{peerman_test::SharedChain().Params()};
    chain.MineEmpty(int(SERVED_FILTERS));
    filter_test::FilterNode served{chain.ChainTo(chain.TipHash()), 5000};
    BlockFilterIndex& index{served.MakeIndex(/*sync=*/true)};
    auto [client, id] = served.Client(20);
    if (id < 0) return {};
    const CBlockIndex* stop{served.At(int(SERVED_FILTERS))};
    const std::string request{net_test::V1Frame(NetMsgType::GETCFILTERS, filter_test::Ser(uint8_t{0}, uint32_t{1}, stop->GetBlockHash()))};
    FrameCounter counter{NetMsgType::CFILTER};
    bool complete{true};
    const auto through_peer = [&, &client = client] {
        counter.Reset();
        client->SendRaw(request);
        while (counter.Seen() < SERVED_FILTERS) {
            served.node->Step();
            if (!counter.Read(client->Fd(), MSG_DONTWAIT)) {
                complete = false;
                return;
            }
        }
    };
    size_t looked_up{0};
    const auto alone = [&] {
        std::vector<BlockFilter> filters;
        index.LookupFilterRange(1, stop, filters);
        looked_up = filters.size();
    };
    // The floor: as many bytes as the filters take read from the start of their file, and
    // their frames, checksums computed, written through a bare loopback socket to a reader.
    std::vector<std::string> payloads;
    size_t stored{0};
    {
        std::vector<BlockFilter> filters;
        index.LookupFilterRange(1, stop, filters);
        for (const BlockFilter& filter : filters) {
            payloads.push_back(filter_test::Ser(uint8_t{0}, filter.GetBlockHash(), filter.GetEncodedFilter()));
            stored += payloads.back().size() - 1;
        }
    }
    const fs::path file{gArgs.GetDataDir(/*net_specific=*/true) / "indexes" / "blockfilter" / "basic" / "fltr00000.dat"};
    LoopbackPair pair;
    std::string read_back(stored, '\0');
    const auto read_and_send = [&] {
        std::ifstream in{file, std::ios::binary};
        if (!in.read(read_back.data(), std::streamsize(stored))) std::abort();
        std::string frames;
        for (const std::string& payload : payloads) frames += net_test::V1Frame(NetMsgType::CFILTER, payload);
        SendAndCount(pair, frames, NetMsgType::CFILTER, payloads.size());
    };
    std::vector<double> out, ratios, floors;
    for (int round = 0; round < std::max(ROW_RUNS, BenchRounds()); ++round) {
        const double run{OnceSeconds(through_peer)};
        if (round < ROW_RUNS) out.push_back(run);
        ratios.push_back(run / OnceSeconds(alone));
        floors.push_back(run / OnceSeconds(read_and_send));
    }
    if (!complete || looked_up != SERVED_FILTERS) return {};
    out.push_back(MedianRatio(floors));
    out.push_back(MedianRatio(ratios));
    return out;
}

void ServeCFiltersBench(benchmark::State& state)
{
    Report(state, InChild(ServeCFiltersRuns), {"x_read_and_send", "x_lookup_filter_range"}, int64_t(SERVED_FILTERS));
}

} // namespace

BENCHMARK(PingPongBench)->Name("PeerMan/PingPong")->Unit(benchmark::kMillisecond)->Iterations(ROW_RUNS)->UseManualTime();
BENCHMARK(AddrMessageBench)->Name("PeerMan/AddrMessage")->Unit(benchmark::kMillisecond)->Iterations(ROW_RUNS)->UseManualTime();
BENCHMARK(ProcessHeadersBench)->Name("HeadersSync/ProcessHeaders")->Unit(benchmark::kMillisecond)->Iterations(ROW_RUNS)->UseManualTime();
BENCHMARK(BlockSyncBench)->Name("PeerMan/BlockSync")->Unit(benchmark::kMillisecond)->Iterations(ROW_RUNS)->UseManualTime();
BENCHMARK(RelayRoundBench)->Name("TxRelay/RelayRound")->Unit(benchmark::kMillisecond)->Iterations(ROW_RUNS)->UseManualTime();
BENCHMARK(PackageRoundBench)->Name("TxRelay/PackageRound")->Unit(benchmark::kMillisecond)->Iterations(ROW_RUNS)->UseManualTime();
BENCHMARK(ServeCFiltersBench)->Name("BlockFilters/ServeCFilters")->Unit(benchmark::kMillisecond)->Iterations(ROW_RUNS)->UseManualTime();
