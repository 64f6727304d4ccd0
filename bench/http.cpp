// HTTP server rows on one kept-alive loopback connection from a client thread: a bare request
// through the work queue, and an authenticated JSON-RPC 2.0 call with its ratio to the bare one
// timed in the same run.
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
#include "timing.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench_http::Connection;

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
        if (!InitHTTPServer(m_interrupt)) std::abort();
        RegisterHTTPHandler("/bare", true, [](HTTPRequest* req, const std::string&) {
            req->WriteReply(200);
            return true;
        });
        if (!StartHTTPRPC(std::any{})) std::abort();
        StartHTTPServer();
        port = HTTPBoundPortsForTesting().back();
    }
    ~BenchServer()
    {
        InterruptHTTPServer();
        StopHTTPRPC();
        StopHTTPServer();
        UnregisterHTTPHandler("/bare", true);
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

} // namespace

BENCHMARK(BareRoundTrip)->Name("Http/BareRoundTrip")->Unit(benchmark::kMicrosecond);
BENCHMARK(JsonRpcRoundTrip)->Name("Http/JsonRpcRoundTrip")->Unit(benchmark::kMicrosecond);
