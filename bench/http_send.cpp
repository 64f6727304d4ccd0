// The floor of sending a reply's bytes over HTTP: a body of 1.67 MB (a verbose block of a
// thousand transactions) from a bare evhttp server on loopback, TCP_NODELAY set, one kept-alive
// connection. A reference for rows that render replies of that size (Rpc/GetBlockVerbose2).
#include "http_send.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

void SendBytes(benchmark::State& state)
{
    const size_t size{BenchSize<size_t>(1'670'000, 16'700)};
    std::string body(size, 'a');
    bench_http::BareSender sender{std::move(body)};
    bench_http::Connection conn{sender.port};
    for (auto _ : state) {
        if (conn.RoundTrip(bench_http::BareSender::REQUEST).size() != size) std::abort();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

} // namespace

BENCHMARK(SendBytes)->Name("Http/SendBytes")->Unit(benchmark::kMillisecond)->UseRealTime();
