// Connection manager rows: bytes through the socket and message-handler threads over loopback,
// and the eviction choice, each with the ratio to a plain reference timed in the same run.
#include <addrman.h>
#include <chainparams.h>
#include <hash.h>
#include <net.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/eviction.h>
#include <random.h>
#include <scheduler.h>
#include <test/net/v1_frame.h>
#include <util/chaintype.h>

#include "timing.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t BIG_MESSAGE = 1 << 20;
const size_t BIG_COUNT{BenchSize<size_t>(256, 4)}; // 256 MiB in all; a smoke run sends 4
constexpr size_t SMALL_MESSAGE = 32;
const size_t SMALL_COUNT{BenchSize<size_t>(200000, 2000)};

std::string Stream(size_t payload_size, size_t count)
{
    std::string one = net_test::V1Frame("block", std::string(payload_size, 'b'));
    std::string all;
    all.reserve(one.size() * count);
    for (size_t i = 0; i < count; ++i) all += one;
    return all;
}

void SendAllBytes(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += size_t(n);
    }
}

int ConnectTo(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof(dst)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/** A free loopback port: bound, read back and let go. */
uint16_t FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

/**
 * The reference: the same bytes over a loopback connection made beforehand, sent from a new
 * thread as the row's are, received in 64-KiB reads into one buffer and one double SHA-256 per
 * payload, the checksum any reader of these frames must compute. It is the floor of receiving:
 * the node too has to take every byte from the kernel and hash every payload, and besides
 * parses headers, builds messages and hands them between its threads.
 */
class PlainLoopback
{
public:
    PlainLoopback()
    {
        const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(listener, 1);
        socklen_t len = sizeof(addr);
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
        m_send = ConnectTo(ntohs(addr.sin_port));
        m_recv = accept(listener, nullptr, nullptr);
        close(listener);
    }
    ~PlainLoopback()
    {
        close(m_send);
        close(m_recv);
    }
    void Copy(const std::string& stream, size_t payload_size, size_t count)
    {
        std::thread sender{[&] { SendAllBytes(m_send, stream); }};
        constexpr size_t READ{65536};
        const size_t frame_size = CMessageHeader::HEADER_SIZE + payload_size;
        // Room for a frame and one read beyond it; only a partial frame is ever moved.
        std::vector<unsigned char> buf(frame_size + READ);
        size_t filled = 0;
        size_t hashed = 0;
        while (hashed < count) {
            const ssize_t n = recv(m_recv, buf.data() + filled, std::min(READ, buf.size() - filled), 0);
            if (n <= 0) break;
            filled += size_t(n);
            size_t pos = 0;
            while (filled - pos >= frame_size) {
                uint256 hash;
                CHash256().Write(Span<const unsigned char>{buf}.subspan(pos + CMessageHeader::HEADER_SIZE, payload_size)).Finalize(hash);
                benchmark::DoNotOptimize(hash);
                pos += frame_size;
                ++hashed;
            }
            std::memmove(buf.data(), buf.data() + pos, filled - pos);
            filled -= pos;
        }
        sender.join();
    }

private:
    int m_send{-1};
    int m_recv{-1};
};

/** Counts the messages it polls and keeps hold of the one peer for pushing. */
class CountingMsgProc final : public NetEventsInterface
{
public:
    void InitializeNode(const CNode&, ServiceFlags) override {}
    void FinalizeNode(const CNode&) override {}
    bool HasAllDesirableServiceFlags(ServiceFlags) const override { return true; }
    bool ProcessMessages(CNode* node, std::atomic<bool>&) override
    {
        m_node = node;
        auto polled = node->PollMessage();
        if (!polled) return false;
        if (++m_polled == m_expected) {
            const std::lock_guard lock{m_mutex};
            m_cond.notify_all();
        }
        return polled->second;
    }
    bool SendMessages(CNode* node) override
    {
        m_node = node;
        return false;
    }
    void Expect(size_t n)
    {
        m_polled = 0;
        m_expected = n;
    }
    void AwaitPolled()
    {
        std::unique_lock lock{m_mutex};
        m_cond.wait(lock, [&] { return m_polled.load() >= m_expected.load(); });
    }
    std::atomic<CNode*> m_node{nullptr};

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::atomic<size_t> m_polled{0};
    std::atomic<size_t> m_expected{0};
};

/** A started connection manager listening on a loopback port, with one raw client. */
struct RunningConnman {
    NetGroupManager netgroup{std::vector<bool>{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    CountingMsgProc msgproc;
    CScheduler scheduler;
    std::unique_ptr<CConnman> connman;
    int client{-1};

    RunningConnman()
    {
        connman = std::make_unique<CConnman>(1, 2, addrman, netgroup, Params());
        const uint16_t port = FreePort();
        CConnman::Options options;
        options.max_auto_connections = 125;
        options.msgproc = &msgproc;
        options.send_buffer_max = 1000 * 1000;
        options.receive_flood_size = 5000 * 1000;
        options.binds = {CService{LookupHost("127.0.0.1", false).value(), port}};
        connman->Start(scheduler, options);
        client = ConnectTo(port);
        while (!msgproc.m_node) std::this_thread::yield();
    }
    ~RunningConnman()
    {
        close(client);
        connman->Interrupt();
        connman->StopThreadsAndNodes();
    }
};

void ReceiveThrough(RunningConnman& run, const std::string& stream, size_t count)
{
    run.msgproc.Expect(count);
    std::thread sender{[&] { SendAllBytes(run.client, stream); }};
    run.msgproc.AwaitPolled();
    sender.join();
}

void ReceiveRow(benchmark::State& state, size_t payload_size, size_t count)
{
    SelectParams(ChainType::MAIN);
    const std::string stream = Stream(payload_size, count);
    RunningConnman run;
    for (auto _ : state) ReceiveThrough(run, stream, count);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    PlainLoopback plain;
    const double ref = BestSeconds([&] { plain.Copy(stream, payload_size, count); });
    state.counters["x_plain_copy"] = BestSeconds([&] { ReceiveThrough(run, stream, count); }) / ref;
}

void ReceiveThroughput(benchmark::State& state) { ReceiveRow(state, BIG_MESSAGE, BIG_COUNT); }

void SmallMessages(benchmark::State& state) { ReceiveRow(state, SMALL_MESSAGE, SMALL_COUNT); }

void SendThrough(RunningConnman& run, size_t expected_bytes)
{
    std::thread reader{[&] {
        std::vector<char> buf(65536);
        size_t got = 0;
        while (got < expected_bytes) {
            const ssize_t n = recv(run.client, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += size_t(n);
        }
    }};
    CNode* node = run.msgproc.m_node;
    for (size_t i = 0; i < BIG_COUNT; ++i) {
        CSerializedNetMsg msg;
        msg.m_type = "block";
        msg.m_data.assign(BIG_MESSAGE, 'b');
        run.connman->PushMessage(node, std::move(msg));
    }
    reader.join();
}

void SendThroughput(benchmark::State& state)
{
    SelectParams(ChainType::MAIN);
    const std::string stream = Stream(BIG_MESSAGE, BIG_COUNT);
    RunningConnman run;
    for (auto _ : state) SendThrough(run, stream.size());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
    // Also the floor of sending: the node has to hand every byte to the kernel and hash every
    // payload for its header, and besides frames, queues and wakes its socket thread.
    PlainLoopback plain;
    const double ref = BestSeconds([&] { plain.Copy(stream, BIG_MESSAGE, BIG_COUNT); });
    state.counters["x_plain_copy"] = BestSeconds([&] { SendThrough(run, stream.size()); }) / ref;
}

std::vector<NodeEvictionCandidate> Candidates(size_t n)
{
    FastRandomContext rng{/*fDeterministic=*/true};
    std::vector<NodeEvictionCandidate> out;
    const Network nets[] = {NET_IPV4, NET_IPV6, NET_ONION, NET_I2P, NET_CJDNS};
    for (size_t i = 0; i < n; ++i) {
        out.push_back(NodeEvictionCandidate{
            NodeId(i), int64_t(1'600'000'000 + rng.RandomRange(1'000'000)), int64_t(rng.RandomRange(2'000'000)),
            int64_t(rng.RandomBool() ? 0 : 1'700'000'000 + rng.RandomRange(3600)),
            int64_t(rng.RandomBool() ? 0 : 1'700'000'000 + rng.RandomRange(3600)), rng.RandomBool(), rng.RandomBool(),
            rng.RandomRange(5) == 0, rng.RandomRange(uint64_t(n / 4 + 1)), rng.RandomRange(20) == 0,
            rng.RandomRange(8) == 0, nets[rng.RandomRange(5)], false, ConnectionType::INBOUND});
    }
    return out;
}

const int EVICT_REPEATS{BenchSize(2000, 20)};

double EvictSeconds(const std::vector<NodeEvictionCandidate>& candidates, int repeats)
{
    return BestThreadSeconds([&] {
        for (int i = 0; i < repeats; ++i) {
            auto copy = candidates;
            benchmark::DoNotOptimize(SelectNodeToEvict(std::move(copy)));
        }
    });
}

void SelectNodeToEvictRow(benchmark::State& state)
{
    const auto c125 = Candidates(125);
    const auto c1000 = Candidates(1000);
    for (auto _ : state) {
        auto copy = c125;
        benchmark::DoNotOptimize(SelectNodeToEvict(std::move(copy)));
    }
    // The floor of a choice among 125: one sort of the candidates by one key, as the choice
    // sorts and trims them several times by several keys.
    const double sort125 = BestThreadSeconds([&] {
        for (int i = 0; i < EVICT_REPEATS; ++i) {
            auto copy = c125;
            std::sort(copy.begin(), copy.end(), [](const NodeEvictionCandidate& a, const NodeEvictionCandidate& b) {
                return a.connected_time > b.connected_time;
            });
            benchmark::DoNotOptimize(copy.data());
        }
    });
    const double evict125 = EvictSeconds(c125, EVICT_REPEATS);
    state.counters["x_sort_125"] = evict125 / sort125;
    state.counters["x_1000_vs_125"] = EvictSeconds(c1000, EVICT_REPEATS) / evict125;
}

} // namespace

BENCHMARK(ReceiveThroughput)->Name("Net/ReceiveThroughput")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1))->UseRealTime();
BENCHMARK(SendThroughput)->Name("Net/SendThroughput")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1))->UseRealTime();
BENCHMARK(SmallMessages)->Name("Net/SmallMessages")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1))->UseRealTime();
BENCHMARK(SelectNodeToEvictRow)->Name("Net/SelectNodeToEvict")->Unit(benchmark::kMicrosecond);
