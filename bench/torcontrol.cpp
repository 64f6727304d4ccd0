// Tor control rows: the reply parser's growth with line length, and the reader against bare
// line splitting of the same bytes.
#include <torcontrol.h>

#include "timing.h"

#include <benchmark/benchmark.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

/** Items KEY=VALUE, every other value quoted with escapes, up to about length bytes. */
std::string EscapedItemsLine(size_t length)
{
    std::string line;
    for (size_t i = 0; line.size() < length; ++i) {
        if (!line.empty()) line += ' ';
        // A few keys that repeat, as in real replies: the line's length, not the number of
        // distinct keys, is what grows.
        line += "K" + std::to_string(i % 8) + "=";
        line += i % 2 ? "\"a\\\"b\\\\c\\n\\101 d e\"" : "plain-value";
    }
    return line;
}

void ParseReplyMapping(benchmark::State& state)
{
    const std::string long_line = EscapedItemsLine(100000);
    const std::string short_line = EscapedItemsLine(10000);
    for (auto _ : state) benchmark::DoNotOptimize(ParseTorReplyMapping(long_line));
    state.SetBytesProcessed(int64_t(state.iterations()) * long_line.size());
    const double ref = BestSeconds([&] { benchmark::DoNotOptimize(ParseTorReplyMapping(short_line)); });
    // Ten times the bytes: a linear parser takes about ten times as long.
    state.counters["x_10k_line"] = BestSeconds([&] { benchmark::DoNotOptimize(ParseTorReplyMapping(long_line)); }) / ref;
}

const int READ_BENCH_REPLIES{BenchSize(20000, 200)};

std::string ThreeLineReplies()
{
    std::string bytes;
    for (int i = 0; i < READ_BENCH_REPLIES; ++i) {
        bytes += "250-ServiceID=abcdefghijklmnopqrstuvwxyz" + std::to_string(i) + "\r\n";
        bytes += "250-PrivateKey=ED25519-V3:c2VjcmV0LWtleS1ibG9iLWZvci10aGUtYmVuY2g=\r\n";
        bytes += "250 OK\r\n";
    }
    return bytes;
}

/** Wall seconds of one readcb over the replies, with every handler queued beforehand. */
double TimeReadcb(event_base* base, uint16_t port, const std::string& bytes, size_t& calls)
{
    TorControlConnection conn{base};
    if (!conn.Connect("127.0.0.1:" + std::to_string(port), {}, {})) std::abort();
    for (int i = 0; i < READ_BENCH_REPLIES; ++i) {
        conn.Command("GETINFO x", [&calls](TorControlConnection&, const TorControlReply& r) { calls += r.lines.size(); });
    }
    bufferevent* feed = bufferevent_socket_new(base, -1, 0);
    evbuffer_unfreeze(bufferevent_get_input(feed), 0);
    evbuffer_add(bufferevent_get_input(feed), bytes.data(), bytes.size());
    const auto start = std::chrono::steady_clock::now();
    TorControlConnection::readcb(feed, &conn);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    bufferevent_free(feed);
    return seconds;
}

/** The floor of reading replies: the same bytes split into lines by the same buffer, which
 *  the reader has to do; it also parses each line and groups them into replies. */
double TimeBareReadln(const std::string& bytes, size_t& lines)
{
    evbuffer* buf = evbuffer_new();
    evbuffer_add(buf, bytes.data(), bytes.size());
    const auto start = std::chrono::steady_clock::now();
    size_t n = 0;
    while (char* line = evbuffer_readln(buf, &n, EVBUFFER_EOL_CRLF)) {
        lines += n > 0;
        free(line);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    evbuffer_free(buf);
    return seconds;
}

void ReadReplies(benchmark::State& state)
{
    // A listener on loopback that never accepts: the connection only has to exist.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::abort();
    }
    const uint16_t port = ntohs(a.sin_port);
    event_base* base = event_base_new();
    const std::string bytes = ThreeLineReplies();
    size_t calls = 0;
    // The row's own time includes queuing the handlers; the ratio times the reading alone.
    for (auto _ : state) TimeReadcb(base, port, bytes, calls);
    state.SetItemsProcessed(int64_t(state.iterations()) * READ_BENCH_REPLIES);
    double best_read = 1e30;
    double best_bare = 1e30;
    for (int round = 0; round < 5; ++round) {
        best_read = std::min(best_read, TimeReadcb(base, port, bytes, calls));
        best_bare = std::min(best_bare, TimeBareReadln(bytes, calls));
    }
    benchmark::DoNotOptimize(calls);
    state.counters["x_bare_readln"] = best_read / best_bare;
    event_base_free(base);
    close(listener);
}

} // namespace

BENCHMARK(ParseReplyMapping)->Name("Tor/ParseReplyMapping")->Unit(benchmark::kMillisecond);
BENCHMARK(ReadReplies)->Name("Tor/ReadReplies")->Unit(benchmark::kMillisecond);
