// The SOCKS5 handshake with credentials against a responder that answers at once, as a
// ratio to the same bytes exchanged by plain blocking send and recv in the same run.
#include <netbase.h>
#include <util/sock.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each timed run opens a local socket pair, starts a responder thread on one end and plays 500
// handshakes back to back over the other. The responder checks no content: it counts the bytes of
// a turn, writes the canned answer and moves on. Socks5Turns is the script shared by the responder
// and the plain client, so the byte counts there have to match what Socks5() sends for this
// destination and these credentials.
const std::string SOCKS5_BENCH_DEST{"bench.example"};
const ProxyCredentials SOCKS5_BENCH_AUTH{"1234567", "1234567"};
constexpr int SOCKS5_BENCH_HANDSHAKES = 500;

bool ReadFull(int fd, uint8_t* buf, size_t n)
{
    while (n > 0) {
        const ssize_t r = read(fd, buf, n);
        // Zero means the peer closed its end; like an error, it fails the whole read.
        if (r <= 0) return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

bool WriteFull(int fd, const std::vector<uint8_t>& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE
        // that would end the process.
        const ssize_t r = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

/** Each turn: how many bytes the client sends, and the answer that follows at once. */
std::vector<std::pair<size_t, std::vector<uint8_t>>> Socks5Turns()
{
    return {{4, {0x05, 0x02}},
            {3 + SOCKS5_BENCH_AUTH.username.size() + SOCKS5_BENCH_AUTH.password.size(), {0x01, 0x00}},
            {7 + SOCKS5_BENCH_DEST.size(), {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x20, 0x8D}}};
}

/** Serves `handshakes` handshakes on fd, then closes it. */
std::thread Responder(int fd, int handshakes)
{
    return std::thread([fd, handshakes] {
        const auto turns = Socks5Turns();
        // Has to hold the longest turn, 20 bytes here, as ReadFull does no bounds check of its
        // own.
        uint8_t buf[512];
        for (int i = 0; i < handshakes; ++i) {
            for (const auto& [n, answer] : turns) {
                if (!ReadFull(fd, buf, n) || !WriteFull(fd, answer)) {
                    close(fd);
                    return;
                }
            }
        }
        close(fd);
    });
}

double BestOf(const std::function<void()>& f)
{
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void HandshakesWithSocks5()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    std::thread responder = Responder(fds[1], SOCKS5_BENCH_HANDSHAKES);
    {
        Sock sock{static_cast<SOCKET>(fds[0])};
        sock.SetNonBlocking();
        for (int i = 0; i < SOCKS5_BENCH_HANDSHAKES; ++i) {
            benchmark::DoNotOptimize(Socks5(SOCKS5_BENCH_DEST, 8333, &SOCKS5_BENCH_AUTH, sock));
        }
    }
    // The scope above ends sock first, so a responder still waiting for bytes sees the stream end
    // and the join returns.
    responder.join();
}

/** The reference: the client's bytes of each turn sent and the answer read, blocking. */
void HandshakesPlain()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    std::thread responder = Responder(fds[1], SOCKS5_BENCH_HANDSHAKES);
    const auto turns = Socks5Turns();
    uint8_t buf[512];
    for (int i = 0; i < SOCKS5_BENCH_HANDSHAKES; ++i) {
        for (const auto& [n, answer] : turns) {
            // The filler value is irrelevant, since only the length is counted.
            const std::vector<uint8_t> request(n, 0x05);
            if (!WriteFull(fds[0], request) || !ReadFull(fds[0], buf, answer.size())) break;
        }
    }
    close(fds[0]);
    responder.join();
}

void Socks5Handshake(benchmark::State& state)
{
    for (auto _ : state) HandshakesWithSocks5();
    state.SetItemsProcessed(int64_t(state.iterations()) * SOCKS5_BENCH_HANDSHAKES);
    // Both sides include the socket pair and the thread start, and both take the best of five
    // runs, apart from the loop above.
    const double ref = BestOf(HandshakesPlain);
    state.counters["x_plain_exchange"] = BestOf(HandshakesWithSocks5) / ref;
}

} // namespace

BENCHMARK(Socks5Handshake)->Name("Net/Socks5Handshake")->Unit(benchmark::kMillisecond);
