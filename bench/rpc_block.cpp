// The block reading commands through the command table, each against the bare work its answer
// cannot avoid, timed in turns in the same iterations, on one stored block of 4,000 P2WPKH
// spends of two inputs and two outputs (about 3.3 M weight units) with its undo data:
//
// Rpc/GetBlockVerbose2: getblock at verbosity 2 against TxToUniv of the in-memory block's
// transactions with their undo entries at SHOW_DETAILS into one array; the command adds the
// raw read and decoding, the undo read and the header fields. x_floor_reads_and_decode times
// those reads and the decoding before the same rendering, without the table. The command also
// holds the decoded block and its undo data (about 4 MB) beside the answer: when the allocator
// has just given the reference's freed pages back to the system, the call grows the heap again
// and every fresh page faults on first touch (about 20 us a page on a loaded machine), which
// can add half the reference's time. The node fixes the allocator's thresholds at its start so
// that the heap is not trimmed after each reply, and the benchmarks run with the same settings;
// without that trimming the command gave 1.06-1.09 and the floor 1.06-1.10.
//
// x_send_bytes is the reference a client sees: the request's body as the JSON-RPC server runs
// it (ExecuteJSONRPCBody: the command with a result it only writes out, and the reply's text in
// the pieces the connection is handed), against a bare evhttp server sending a body of the same
// length over loopback (Http/SendBytes).
//
// Rpc/GetBlockVerbose2Repeated: 60 consecutive getblock calls at verbosity 2 on a fresh node
// and a block of 1,000 such spends (a reply of about 2.3 MB), on a thread of their own as the
// HTTP server's workers run them, every call counted (x_send_bytes_each_call, against the
// same floor as x_send_bytes), with the minor page faults of each call (minflt_per_call): the
// pages its rendering faults in again when the allocator gave the last one's back. At load 30,
// with glibc's sliding thresholds the first repetition of a process faulted 1,431 pages a call
// (later ones 12 and 0, the thresholds having slid) for 4.32-5.02-8.38; with the node's fixed
// thresholds 30 (the first call's pages) and then 0, for 3.67-4.33-6.47, the processor time of
// a call 6.2-6.8 ms throughout. The rendering then lost its temporaries (the JSON writer fills
// its string through a cursor, assembly and a transaction's hex go straight into the text,
// each script is solved once, checksums take two values a step, hex sixteen bytes at a time):
// at load 8-13, against the old code in turns, 2.46-3.52-4.97 -> 1.40-2.10-3.38, a call
// 4.9-7.2 -> 2.5-4.1 ms of processor time, the faults 30.5 then 0.08 -> 25 then 0.08 a call.
// x_send_bytes_floor times, after the calls on the same thread, as many reads and decodings
// of the block and its undo data (ReadAndDecode), which no rendering takes out: 0.67-1.08.
// Under builds at load 15-20 the thread got half a processor (wall time twice its processor
// time) and single repetitions reached 5.6: what remains above 4 there is the machine.
// Then the reply went to the connection in pieces (a long result written ahead is never copied
// into one text), keys were written in place by their callers, and hashes reversed eight bytes
// at a time. At load 4-8, 27 repetitions each in turns with the code before: 1.45-1.85-3.13 ->
// 1.21-1.95-2.54 (the send's own time moves this more than the call does), a call 2.26-2.69-3.68
// -> 1.94-2.24-3.12 ms of processor time, 1.81-3.05-4.19 -> 2.34-2.46-3.58 times the floor's
// reads and decoding, the faults 25 -> 15.7 a call in a process's first repetition, 0.07 after.
// The writer's growth is still filled with zeros by the string's resize: 1.2-1.6 % of a call.
//
// Rpc/GetBlockHex: getblock at verbosity 0 against a bare ReadRawBlockFromDisk plus HexStr of
// it: the command must not decode the block. Once as the HTTP server answers it, the most its
// allocations hold at once against the reply's bytes (`bytes_peak_x_reply`, bar 1.2): the hex is
// held once, neither beside the block's bytes nor copied into the text around it.
//
// Rpc/GetBlockStats: getblockstats with every statistic against a bare ReadBlockFromDisk plus
// UndoReadFromDisk of the block; the command counts sizes without serialising into buffers.
//
// The block is placed in the block index beside genesis without validation: its scripts are
// never run, only rendered and counted.
#include "alloc_peak.h"
#include "http_send.h"
#include "stored_block.h"
#include "timing.h"

#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <httprpc.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>
#include <test/init/rpc_test_node.h>
#include <undo.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

//! The spends in the block (100 in a smoke run).
const int SPENDS{BenchSize(4000, 100)};

CScript WitnessKeyHash(FastRandomContext& rng) { return CScript() << OP_0 << rng.RandomBytes(20); }

/** A stored block of P2WPKH spends beside genesis and its undo data, on an RPC node. */
// One per row, never kept for the process: its node holds the signing context and the chain
// parameters, which later rows set up for themselves.
struct StoredSpends {
    rpc_test::RpcTestNode node{StoredBlockNodeOptions()};
    CBlock block;
    CBlockUndo undo;
    const CBlockIndex* index{nullptr};

    explicit StoredSpends(int spends = SPENDS)
    {
        FastRandomContext rng{/*fDeterministic=*/true};
        block.vtx.push_back(StoredBlockCoinbase(rng));
        for (int i = 0; i < spends; ++i) {
            CMutableTransaction tx;
            CTxUndo txundo;
            for (int in = 0; in < 2; ++in) {
                tx.vin.push_back(StoredBlockWitnessInput(rng, uint32_t(in)));
                txundo.vprevout.emplace_back(CTxOut{CAmount(100000 + i), WitnessKeyHash(rng)}, 1 + i % 100, false);
            }
            tx.vout.emplace_back(CAmount(120000 + i), WitnessKeyHash(rng));
            tx.vout.emplace_back(CAmount(79000), WitnessKeyHash(rng));
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
            undo.vtxundo.push_back(std::move(txundo));
        }
        index = StoreBesideGenesis(node.Chainman().m_blockman, node.Params(), block, undo);
    }

    UniValue Params(UniValue arg) const
    {
        UniValue params{UniValue::VType::Array};
        params.push_back(index->GetBlockHash().GetHex());
        params.push_back(std::move(arg));
        return params;
    }
    UniValue Call(const std::string& method, UniValue arg) const { return node.Call(method, Params(std::move(arg))); }
    /** The length of the reply's body as the JSON-RPC server makes it: the call with a result
     *  only written out, its text in the pieces the connection is handed. */
    size_t Reply(const std::string& method, UniValue arg) const
    {
        JSONRPCRequest request{node.Request(method)};
        UniValue body{UniValue::VType::Object};
        body.pushKV("method", method);
        body.pushKV("params", Params(std::move(arg)));
        body.pushKV("id", 1);
        const JSONRPCHTTPReply reply{ExecuteJSONRPCBody(request, body.write())};
        if (reply.status != 200) std::abort();
        size_t bytes{0};
        for (const std::string& piece : reply.body) bytes += piece.size();
        return bytes;
    }
};

/** Where the stored block's bytes are. */
FlatFilePos DataPos(const StoredSpends& s)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    return s.index->GetDataPos();
}

/** What a verbose getblock cannot avoid before it renders: the raw read, the decoding (the
 *  transactions' hashes with it) with the raw bytes freed, and the undo read. */
std::pair<CBlock, CBlockUndo> ReadAndDecode(const StoredSpends& s, const FlatFilePos& pos)
{
    const node::BlockManager& blockman{s.node.Chainman().m_blockman};
    std::pair<CBlock, CBlockUndo> read;
    std::vector<uint8_t> raw;
    if (!blockman.ReadRawBlockFromDisk(raw, pos)) std::abort();
    SpanReader{raw} >> SER_WITH_WITNESS(read.first);
    std::vector<uint8_t>{}.swap(raw);
    if (!blockman.UndoReadFromDisk(read.second, *s.index)) std::abort();
    return read;
}

/** TxToUniv of the block's transactions with their undo entries at SHOW_DETAILS, into one array. */
UniValue BlockTxsToUniv(const CBlock& block, const CBlockUndo& undo)
{
    UniValue txs{UniValue::VType::Array};
    for (size_t i = 0; i < block.vtx.size(); ++i) {
        UniValue entry{UniValue::VType::Object};
        TxToUniv(*block.vtx[i], uint256::ZERO, entry, /*include_hex=*/true, i > 0 ? &undo.vtxundo[i - 1] : nullptr,
                 TxVerbosity::SHOW_DETAILS);
        txs.push_back(std::move(entry));
    }
    return txs;
}

void GetBlockVerbose2(benchmark::State& state)
{
    StoredSpends s;
    if (s.Call("getblock", 2)["tx"].size() != size_t(SPENDS) + 1) std::abort();
    const FlatFilePos pos{DataPos(s)};
    const auto reference = [&] { benchmark::DoNotOptimize(BlockTxsToUniv(s.block, s.undo)); };
    Turns(state, "x_block_tx_to_univ", [&] { benchmark::DoNotOptimize(s.Call("getblock", 2)); }, reference);
    // The floor of the command's structure: the same rendering after the raw read, the decoding
    // and the undo read it cannot avoid, without the table and the header fields.
    std::vector<double> floor;
    for (int round = 0; round < BenchSize(20, 1); ++round) {
        const double t0{ThreadSeconds()};
        {
            const auto [block, undo] = ReadAndDecode(s, pos);
            benchmark::DoNotOptimize(BlockTxsToUniv(block, undo));
        }
        const double t1{ThreadSeconds()};
        reference();
        floor.push_back((t1 - t0) / (ThreadSeconds() - t1));
    }
    state.counters["x_floor_reads_and_decode"] = MedianRatio(std::move(floor));
    // What a client waits for against the floor of its bytes.
    double json_mb{0};
    state.counters["x_send_bytes"] = bench_http::SendBytesRatio([&] { return s.Reply("getblock", 2); }, &json_mb);
    state.counters["json_mb"] = json_mb;
}

void GetBlockVerbose2Repeated(benchmark::State& state)
{
    // Fresh for each repetition, as a node just started.
    StoredSpends s{BenchSize(1000, 100)};
    const size_t bytes{s.Reply("getblock", 2)};
    const bench_http::BareSender sender{std::string(bytes, 'a')};
    const int calls{BenchSize(60, 3)};
    const FlatFilePos pos{DataPos(s)};
    double seconds{0};
    double cpu_seconds{0};
    double floor_seconds{0};
    long faults{0};
    for (auto _ : state) {
        // On a thread of its own, as an HTTP worker runs a call, with the pages it faults in.
        std::thread worker{[&] {
            rusage before{};
            rusage after{};
            getrusage(RUSAGE_THREAD, &before);
            const auto start{std::chrono::steady_clock::now()};
            const double cpu_start{ThreadSeconds()};
            for (int call = 0; call < calls; ++call) {
                if (s.Reply("getblock", 2) != bytes) std::abort();
            }
            cpu_seconds = ThreadSeconds() - cpu_start;
            seconds = WallSecondsSince(start);
            getrusage(RUSAGE_THREAD, &after);
            faults = after.ru_minflt - before.ru_minflt;
            // The part of each call no rendering can take out, as many times, after the calls.
            const auto floor_start{std::chrono::steady_clock::now()};
            for (int call = 0; call < calls; ++call) benchmark::DoNotOptimize(ReadAndDecode(s, pos));
            floor_seconds = WallSecondsSince(floor_start);
        }};
        worker.join();
    }
    const double send_seconds{bench_http::BestSendSeconds(sender, bytes, BenchRounds())};
    state.counters["x_send_bytes_each_call"] = seconds / calls / send_seconds;
    state.counters["x_send_bytes_floor"] = floor_seconds / calls / send_seconds;
    state.counters["minflt_per_call"] = double(faults) / calls;
    state.counters["cpu_ms_per_call"] = cpu_seconds * 1e3 / calls;
    state.counters["wall_ms_per_call"] = seconds * 1e3 / calls;
    state.counters["json_mb"] = double(bytes) * 1e-6;
}

void GetBlockHex(benchmark::State& state)
{
    StoredSpends s;
    const node::BlockManager& blockman{s.node.Chainman().m_blockman};
    const FlatFilePos pos{DataPos(s)};
    size_t reply_bytes, peak;
    {
        const AllocationPeak counted;
        reply_bytes = s.Reply("getblock", 0);
        peak = counted.Bytes();
    }
    state.counters["bytes_peak_x_reply"] = static_cast<double>(peak) / static_cast<double>(reply_bytes);
    Turns(state, "x_raw_read_and_hex",
        [&] { benchmark::DoNotOptimize(s.Call("getblock", 0)); },
        [&] {
            std::vector<uint8_t> raw;
            if (!blockman.ReadRawBlockFromDisk(raw, pos)) std::abort();
            benchmark::DoNotOptimize(HexStr(raw));
        });
}

void GetBlockStats(benchmark::State& state)
{
    StoredSpends s;
    const node::BlockManager& blockman{s.node.Chainman().m_blockman};
    if (s.Call("getblockstats", UniValue{})["txs"].getInt<int>() != SPENDS + 1) std::abort();
    Turns(state, "x_block_and_undo_read",
        [&] { benchmark::DoNotOptimize(s.Call("getblockstats", UniValue{})); },
        [&] {
            CBlock block;
            CBlockUndo undo;
            if (!blockman.ReadBlockFromDisk(block, *s.index) || !blockman.UndoReadFromDisk(undo, *s.index)) std::abort();
            benchmark::DoNotOptimize(block);
            benchmark::DoNotOptimize(undo);
        });
}

} // namespace

BENCHMARK(GetBlockVerbose2)->Name("Rpc/GetBlockVerbose2")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(20, 1));
BENCHMARK(GetBlockVerbose2Repeated)->Name("Rpc/GetBlockVerbose2Repeated")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(GetBlockHex)->Name("Rpc/GetBlockHex")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(50, 1));
BENCHMARK(GetBlockStats)->Name("Rpc/GetBlockStats")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(50, 1));
