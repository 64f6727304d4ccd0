// HTTP server rows on kept-alive loopback connections from a client thread: a bare request
// through the work queue, and an authenticated JSON-RPC 2.0 call with its ratio to the bare one
// timed in the same run; a reply of mid size against a bare evhttp server sending the same
// bytes; an authenticated call while wrong logins wait out their pause, against the same call
// on an idle server.
#include <chainparamsbase.h>
#include <common/args.h>
#include <common/settings.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <httprpc.h>
#include <httpserver.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>

#include "http_connection.h"
#include "http_send.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using bench_http::Connection;

/** The size of a verbose block reply of a few hundred transactions. */
const std::string MID_REPLY(67 * 1024, 'x');

/** The server with a bare handler at "/bare" and JSON-RPC at "/", for the process's life. */
class BenchServer
{
public:
    BenchServer()
    {
        SelectBaseParams(ChainType::REGTEST);
        const std::string salt = "benchsalt";
        std::array<unsigned char, CHMAC_SHA256::OUTPUT_SIZE> mac;
        CHMAC_SHA256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size())
            .Write(reinterpret_cast<const unsigned char*>("benchpw"), 7)
            .Finalize(mac.data());
        gArgs.LockSettings([&](common::Settings& s) {
            s.command_line_values["rpcport"] = {"0"};
            s.command_line_values["rpcpassword"] = {"unused-password"};
            s.command_line_values["rpcauth"] = {"bench:" + salt + "$" + HexStr(mac)};
        });
        tableRPC.appendCommand("number", &m_number);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        if (!InitHTTPServer(m_interrupt, HTTPServerOptionsFromArgs(gArgs))) std::abort();
        RegisterHTTPHandler("/bare", true, [](HTTPRequest* req, const std::string&) {
            req->WriteReply(200);
            return true;
        });
        RegisterHTTPHandler("/mid", true, [](HTTPRequest* req, const std::string&) {
            req->WriteHeader("Content-Type", "application/json");
            req->WriteReply(200, MID_REPLY);
            return true;
        });
        if (!StartHTTPRPC(std::any{}, RPCAuthOptionsFromArgs(gArgs))) std::abort();
        StartHTTPServer();
        port = HTTPBoundPortsForTesting().back();
    }
    ~BenchServer()
    {
        InterruptHTTPServer();
        StopHTTPRPC();
        StopHTTPServer();
        UnregisterHTTPHandler("/bare", true);
        UnregisterHTTPHandler("/mid", true);
    }
    uint16_t port{0};

private:
    util::SignalInterrupt m_interrupt;
    CRPCCommand m_number{"bench", "number", [](const JSONRPCRequest&, UniValue& out, bool) {
                             out = 42;
                             return true;
                         },
                         {}, 0};
};

BenchServer& Server()
{
    static BenchServer server;
    return server;
}

const std::string BARE = "GET /bare HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string JsonRpcRequest()
{
    const std::string body = R"({"jsonrpc":"2.0","method":"number","id":1})";
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + EncodeBase64("bench:benchpw") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const int ROUND_TRIPS{BenchSize(400, 4)};

void BareRoundTrip(benchmark::State& state)
{
    Connection conn{Server().port};
    for (auto _ : state) benchmark::DoNotOptimize(conn.RoundTrip(BARE));
    state.SetItemsProcessed(state.iterations());
}

void JsonRpcRoundTrip(benchmark::State& state)
{
    Connection conn{Server().port};
    const std::string call = JsonRpcRequest();
    if (conn.RoundTrip(call) != "{\"jsonrpc\":\"2.0\",\"result\":42,\"id\":1}\n") std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(conn.RoundTrip(call));
    state.SetItemsProcessed(state.iterations());
    // Batches of each in turn on the same connection; the best of each gives the ratio.
    const double bare = BestSeconds([&] {
        for (int i = 0; i < ROUND_TRIPS; ++i) benchmark::DoNotOptimize(conn.RoundTrip(BARE));
    });
    const double rpc = BestSeconds([&] {
        for (int i = 0; i < ROUND_TRIPS; ++i) benchmark::DoNotOptimize(conn.RoundTrip(call));
    });
    state.counters["x_bare"] = rpc / bare;
}

const int MID_ROUND_TRIPS{BenchSize(50, 2)};

void ReplyMidSize(benchmark::State& state)
{
    // The floor of the reply: the same bytes and Content-Type from a bare evhttp server.
    const bench_http::BareSender bare_server{MID_REPLY, "application/json"};
    const std::string request = "GET /mid HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    Connection node{Server().port};
    Connection bare{bare_server.port};
    if (node.RoundTrip(request) != MID_REPLY || bare.RoundTrip(request) != MID_REPLY) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(node.RoundTrip(request));
    state.SetBytesProcessed(state.iterations() * MID_REPLY.size());
    const double bare_s = BestSeconds([&] {
        for (int i = 0; i < MID_ROUND_TRIPS; ++i) benchmark::DoNotOptimize(bare.RoundTrip(request));
    });
    const double node_s = BestSeconds([&] {
        for (int i = 0; i < MID_ROUND_TRIPS; ++i) benchmark::DoNotOptimize(node.RoundTrip(request));
    });
    state.counters["x_bare_evhttp"] = node_s / bare_s;
    state.counters["bare_us"] = bare_s / MID_ROUND_TRIPS * 1e6;
}

/** Ten requests with a wrong password pending their pause, then one authenticated call timed on
 *  its own kept-alive connection; the same call on the idle server is the reference. */
void LoginPauseOthersServed(benchmark::State& state)
{
    const std::string call = JsonRpcRequest();
    std::string wrong_call = call;
    const std::string good_auth = EncodeBase64("bench:benchpw");
    wrong_call.replace(wrong_call.find(good_auth), good_auth.size(), EncodeBase64("bench:wrongpw"));
    Connection conn{Server().port};
    std::vector<double> loaded;
    std::vector<double> idle;
    const auto timed = [&] {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(conn.RoundTrip(call));
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    for (auto _ : state) {
        // The first call after the previous iteration's wait wakes the server's threads.
        benchmark::DoNotOptimize(conn.RoundTrip(call));
        idle.push_back(timed());
        std::vector<std::unique_ptr<Connection>> wrong;
        for (int i = 0; i < 10; ++i) {
            wrong.push_back(std::make_unique<Connection>(Server().port));
            wrong.back()->Send(wrong_call);
        }
        // Every wrong request has reached the server (one open request each) before the call.
        while (HTTPRequestTrackerForTesting().CountConnections() < 10) std::this_thread::yield();
        loaded.push_back(timed());
        state.PauseTiming();
        std::string body;
        for (const auto& c : wrong) {
            if (c->ReadReply(body) != 401) std::abort();
        }
        state.ResumeTiming();
    }
    const double idle_median = MedianRatio(idle);
    const double loaded_median = MedianRatio(loaded);
    state.counters["answer_ms"] = loaded_median * 1e3;
    state.counters["idle_ms"] = idle_median * 1e3;
    state.counters["x_idle"] = loaded_median / idle_median;
}

} // namespace

BENCHMARK(BareRoundTrip)->Name("Http/BareRoundTrip")->Unit(benchmark::kMicrosecond);
BENCHMARK(JsonRpcRoundTrip)->Name("Http/JsonRpcRoundTrip")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReplyMidSize)->Name("HTTP/ReplyMidSize")->Unit(benchmark::kMicrosecond);
BENCHMARK(LoginPauseOthersServed)->Name("HTTP/LoginPauseOthersServed")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
