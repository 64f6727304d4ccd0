// REST rows on one kept-alive loopback connection, each with its ratio to the work it cannot
// avoid, timed in the same run: a 1-MB stored block as bin against reading it raw plus a bare
// round trip that sends 1 MB from memory; an unspent-output request of 15 outpoints in a bin
// body against a bare round trip plus the 15 coin lookups on the same cache.
#include <chainparamsbase.h>
#include <coins.h>
#include <common/args.h>
#include <common/settings.h>
#include <httpserver.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <random.h>
#include <rest.h>
#include <streams.h>
#include <undo.h>
#include <util/chaintype.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include "consensus_block.h"
#include "http_connection.h"
#include "stored_block.h"
#include "timing.h"

#include <benchmark/benchmark.h>

#include <any>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

/** REST over a genesis-only node, on the running HTTP server or on one of its own; a bare
 *  handler at "/restbench" sends the bytes it is given. For one row only. */
class RestBench
{
public:
    RestBench()
    {
        if (!EventBase()) {
            SelectBaseParams(ChainType::REGTEST);
            gArgs.LockSettings([](common::Settings& s) { s.command_line_values["rpcport"] = {"0"}; });
            if (!InitHTTPServer(m_interrupt, HTTPServerOptionsFromArgs(gArgs))) std::abort();
            StartHTTPServer();
            m_own_server = true;
        }
        StartREST(std::any{&node.m_context});
        RegisterHTTPHandler("/restbench", true, [this](HTTPRequest* req, const std::string&) {
            req->WriteReply(200, bare_reply);
            return true;
        });
        port = HTTPBoundPortsForTesting().back();
    }
    ~RestBench()
    {
        UnregisterHTTPHandler("/restbench", true);
        StopREST();
        if (m_own_server) {
            InterruptHTTPServer();
            StopHTTPServer();
            gArgs.LockSettings([](common::Settings& s) { s.command_line_values.erase("rpcport"); });
        }
    }
    RestBench(const RestBench&) = delete;
    RestBench& operator=(const RestBench&) = delete;

    static std::string Get(const std::string& target, const std::string& body = {})
    {
        return (body.empty() ? "GET " : "POST ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
               (body.empty() ? std::string{} : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" + body;
    }

    rpc_test::RpcTestNode node{StoredBlockNodeOptions()};
    //! Written before the round trips start, read by the handler only.
    std::string bare_reply;
    uint16_t port{0};

private:
    util::SignalInterrupt m_interrupt;
    bool m_own_server{false};
};

const int REST_ROUND_TRIPS{BenchSize(40, 2)};

void BlockBin(benchmark::State& state)
{
    RestBench bench;
    CBlock block{ConsensusBenchBlock()};
    const CBlockIndex* entry{StoreBesideGenesis(bench.node.Chainman().m_blockman, bench.node.Params(), block, CBlockUndo{})};
    const FlatFilePos pos{[&] {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return entry->GetDataPos();
    }()};
    std::vector<uint8_t> raw;
    if (!bench.node.Chainman().m_blockman.ReadRawBlockFromDisk(raw, pos) || raw.size() < 1000000) std::abort();
    bench.bare_reply.assign(raw.begin(), raw.end());
    bench_http::Connection conn{bench.port};
    const std::string rest{RestBench::Get("/rest/block/" + entry->GetBlockHash().GetHex() + ".bin")};
    const std::string bare{RestBench::Get("/restbench")};
    if (conn.RoundTrip(rest) != bench.bare_reply) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(conn.RoundTrip(rest));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
    const double served = BestSeconds([&] {
        for (int i = 0; i < REST_ROUND_TRIPS; ++i) benchmark::DoNotOptimize(conn.RoundTrip(rest));
    });
    const double floor = BestSeconds([&] {
        for (int i = 0; i < REST_ROUND_TRIPS; ++i) {
            std::vector<uint8_t> read;
            if (!bench.node.Chainman().m_blockman.ReadRawBlockFromDisk(read, pos)) std::abort();
            benchmark::DoNotOptimize(read);
            benchmark::DoNotOptimize(conn.RoundTrip(bare));
        }
    });
    state.counters["x_read_and_bare"] = served / floor;
}

void GetUtxos(benchmark::State& state)
{
    RestBench bench;
    FastRandomContext rng{/*fDeterministic=*/true};
    std::vector<COutPoint> outpoints;
    CCoinsViewCache* cache{nullptr};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        cache = &bench.node.ActiveChainstate().CoinsTip();
        for (int i = 0; i < 15; ++i) {
            outpoints.emplace_back(Txid::FromUint256(rng.Random256()), i);
            cache->AddCoin(outpoints.back(), Coin{CTxOut{1000 + i, CScript() << OP_0 << rng.RandomBytes(20)}, 1, false}, false);
        }
    }
    DataStream body;
    body << false << outpoints;
    const std::string request{RestBench::Get("/rest/getutxos.bin", std::string{reinterpret_cast<const char*>(body.data()), body.size()})};
    const std::string bare{RestBench::Get("/restbench")};
    bench_http::Connection conn{bench.port};
    const std::string answer{conn.RoundTrip(request)};
    // Height, tip, two bitmap bytes of hits, 15 outputs.
    if (answer.size() < 4 + 32 + 3 || answer.substr(36, 3) != "\x02\xff\x7f" || answer[39] != 15) std::abort();
    for (auto _ : state) benchmark::DoNotOptimize(conn.RoundTrip(request));
    state.SetItemsProcessed(state.iterations() * 15);
    const int rounds{REST_ROUND_TRIPS * 10};
    const double served = BestSeconds([&] {
        for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(conn.RoundTrip(request));
    });
    const double floor = BestSeconds([&] {
        for (int i = 0; i < rounds; ++i) {
            {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                for (const COutPoint& outpoint : outpoints) {
                    Coin coin;
                    if (!cache->GetCoin(outpoint, coin)) std::abort();
                    benchmark::DoNotOptimize(coin);
                }
            }
            benchmark::DoNotOptimize(conn.RoundTrip(bare));
        }
    });
    state.counters["x_bare_and_lookups"] = served / floor;
}

} // namespace

BENCHMARK(BlockBin)->Name("Rest/BlockBin")->Unit(benchmark::kMillisecond);
BENCHMARK(GetUtxos)->Name("Rest/GetUtxos")->Unit(benchmark::kMicrosecond);
