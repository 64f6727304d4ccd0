// deriveaddresses over 1,000 positions against the work no derivation can skip: a fresh
// expansion per position without cache, the destination and its address text.
#include "bench_keys.h"
#include "timing.h"

#include <addresstype.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <rpc/output_script.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds one ranged descriptor, then times the same positions twice: through the command table for
// the row's time, and again beside direct expansion for the counters. Both sides share the
// descriptor text and the selected chain, so they derive the same addresses.
void RpcDeriveAddresses(benchmark::State& state)
{
    // Must outlive every key operation below, including the master key's derivation.
    ECC_Context ecc;
    SelectParams(ChainType::MAIN);
    const int positions{BenchSize(1000, 10)};
    // Neutered to a public key, which suffices because neither /0 nor the wildcard is hardened.
    const std::string text{"wpkh(" + EncodeExtPubKey(BenchMasterKey(std::byte{9}).Neuter()) + "/0/*)"};
    // The command rejects a descriptor without its checksum, and the Parse below demands one too.
    const std::string desc_text{text + "#" + GetDescriptorChecksum(text)};
    CRPCTable table;
    RegisterOutputScriptRPCCommands(table);
    // The table refuses to execute commands during warmup, and no node startup runs here to end
    // it.
    if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
    JSONRPCRequest request;
    request.method = "deriveaddresses";
    request.params = UniValue{UniValue::VType::Array};
    request.params.push_back(desc_text);
    UniValue range{UniValue::VType::Array};
    range.push_back(0);
    // The range includes both ends: 1,000 positions are [0, 999].
    range.push_back(positions - 1);
    request.params.push_back(range);

    const auto rpc = [&] {
        const UniValue addresses{table.execute(request)};
        if (addresses.size() != static_cast<size_t>(positions)) std::abort();
        benchmark::DoNotOptimize(addresses);
    };
    FlatSigningProvider keys;
    std::string error;
    const std::unique_ptr<Descriptor> desc{Parse(desc_text, keys, error, /*require_checksum=*/true)};
    if (!desc) std::abort();
    const auto bare = [&] {
        std::vector<std::string> addresses;
        for (int pos = 0; pos < positions; ++pos) {
            // Fresh for each position, so scripts and keys do not pile up across the loop.
            FlatSigningProvider out;
            std::vector<CScript> scripts;
            if (!desc->Expand(pos, keys, scripts, out)) std::abort();
            CTxDestination dest;
            // wpkh() expands to exactly one script, hence index 0.
            if (!ExtractDestination(scripts.at(0), dest)) std::abort();
            addresses.push_back(EncodeDestination(dest));
        }
        benchmark::DoNotOptimize(addresses);
    };
    for (auto _ : state) rpc();
    state.SetItemsProcessed(int64_t(state.iterations()) * positions);
    const double t_rpc{BestThreadSeconds(rpc)};
    const double t_bare{BestThreadSeconds(bare)};
    // Seconds per call to microseconds per position: 0.05 s over 1,000 positions gives 50.
    state.counters["us_per_position"] = t_rpc / positions * 1e6;
    state.counters["x_bare_expand_and_encode"] = t_rpc / t_bare;
}

} // namespace

BENCHMARK(RpcDeriveAddresses)->Name("RPC/DeriveAddresses")->Unit(benchmark::kMillisecond);
