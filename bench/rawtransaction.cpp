// The raw transaction and PSVT commands against the work they cannot avoid: decoding a large
// transaction or PSVT through the command table and writing its JSON text against a bare HTTP
// server sending as many bytes (x_send_bytes), beside the decoder and encoder alone (ratio), and
// the PSVT analysis per input at two sizes, fully signed and unsigned with derivations.
#include "http_send.h"
#include "timing.h"

#include <addresstype.h>
#include <chainparams.h>
#include <core_io.h>
#include <key.h>
#include <node/psvt.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <pubkey.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

/** The raw transaction commands in a table of their own, regtest selected. */
const CRPCTable& RawTxTable()
{
    static const CRPCTable table{[] {
        SelectParams(ChainType::REGTEST);
        if (RPCIsInWarmup(nullptr)) SetRPCWarmupFinished();
        CRPCTable t;
        RegisterRawTransactionRPCCommands(t);
        return t;
    }()};
    return table;
}

/** A call of method with one string argument, made before the clock starts. */
JSONRPCRequest RawTxRequest(const std::string& method, const std::string& arg)
{
    JSONRPCRequest request;
    request.method = method;
    request.params = UniValue{UniValue::VType::Array};
    request.params.push_back(arg);
    return request;
}

CKey RawTxBenchKey(unsigned i)
{
    std::vector<unsigned char> secret(32, 0x5a);
    secret[30] = static_cast<unsigned char>(i >> 8);
    secret[31] = static_cast<unsigned char>(i);
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

/** n witness inputs of two stack items and n P2WPKH outputs. */
std::string WitnessTxHex(unsigned n)
{
    CMutableTransaction tx;
    tx.version = 2;
    for (unsigned i = 0; i < n; ++i) {
        uint256 h;
        h.data()[0] = static_cast<unsigned char>(i);
        h.data()[1] = static_cast<unsigned char>(i >> 8);
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(h), i});
        tx.vin.back().scriptWitness.stack = {std::vector<unsigned char>(72, 0x30), std::vector<unsigned char>(33, 0x02)};
        tx.vout.emplace_back(1000 + i, GetScriptForDestination(WitnessV0KeyHash(uint160{std::vector<unsigned char>(20, static_cast<unsigned char>(i))})));
    }
    return EncodeHexTx(CTransaction{tx});
}

// Each iteration decodes a 1,000-input, 1,000-output witness transaction through the table,
// then with DecodeHexTx and TxToUniv alone; "ratio" is the first time over the second.
void DecodeRawTransaction(benchmark::State& state)
{
    const std::string hex{WitnessTxHex(BenchSize(1000u, 10u))};
    const JSONRPCRequest request{RawTxRequest("decoderawtransaction", hex)};
    const CRPCTable& table{RawTxTable()};
    std::vector<double> ratios;
    for (auto _ : state) {
        const double t0{ThreadSeconds()};
        benchmark::DoNotOptimize(table.execute(request));
        const double t1{ThreadSeconds()};
        CMutableTransaction mtx;
        if (!DecodeHexTx(mtx, hex, true, true)) state.SkipWithError("decode");
        UniValue out{UniValue::VType::Object};
        TxToUniv(CTransaction{mtx}, uint256{}, out, false);
        benchmark::DoNotOptimize(out);
        const double t2{ThreadSeconds()};
        ratios.push_back((t1 - t0) / (t2 - t1));
    }
    state.counters["ratio"] = MedianRatio(ratios);
    // As the HTTP server runs it: the answer comes back as JSON text already written.
    JSONRPCRequest http_request{request};
    http_request.write_only = true;
    state.counters["x_send_bytes"] = bench_http::SendBytesRatio([&] { return table.execute(http_request).write(); });
}
BENCHMARK(DecodeRawTransaction)->Name("RPC/DecodeRawTransaction")->Unit(benchmark::kMillisecond);

/** n P2WPKH inputs known by their witness outputs, each with a derivation of its key; two
 *  outputs. With sign, each input carries one partial signature; with finalize, final scripts. */
PartiallySignedTransaction P2wpkhPsvt(unsigned n, bool sign, bool finalize)
{
    FlatSigningProvider provider;
    CMutableTransaction mtx;
    mtx.version = 2;
    std::vector<CTxOut> spent;
    for (unsigned i = 0; i < n; ++i) {
        const CKey key{RawTxBenchKey(i + 1)};
        const CPubKey pub{key.GetPubKey()};
        provider.keys[pub.GetID()] = key;
        provider.pubkeys[pub.GetID()] = pub;
        KeyOriginInfo origin;
        origin.path = {0x80000054, 0x80000000, i};
        provider.origins[pub.GetID()] = {pub, origin};
        uint256 h;
        h.data()[0] = static_cast<unsigned char>(i);
        h.data()[1] = static_cast<unsigned char>(i >> 8);
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(h), 0});
        spent.emplace_back(100000, GetScriptForDestination(WitnessV0KeyHash(pub)));
    }
    mtx.vout.emplace_back(1000, CScript() << OP_TRUE);
    mtx.vout.emplace_back(2000, CScript() << OP_TRUE);
    PartiallySignedTransaction psvt{mtx};
    for (unsigned i = 0; i < n; ++i) psvt.inputs[i].witness_utxo = spent[i];
    const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
    const HidingSigningProvider public_only{&provider, /*hide_secret=*/!sign, /*hide_origin=*/false};
    for (unsigned i = 0; i < n; ++i) SignPSVTInput(public_only, psvt, static_cast<int>(i), &txdata, SIGHASH_ALL, nullptr, finalize);
    return psvt;
}

std::string PsvtBase64(const PartiallySignedTransaction& psvt)
{
    DataStream s;
    s << psvt;
    return EncodeBase64(MakeUCharSpan(s));
}

// Each iteration decodes a 100-input PSVT (witness output, one partial signature, one
// derivation each) through decodepsvt, then with DecodeBase64PSVT alone; "ratio" is the first
// time over the second.
void DecodePsvt(benchmark::State& state)
{
    const ECC_Context ecc;
    const std::string text{PsvtBase64(P2wpkhPsvt(BenchSize(100u, 5u), /*sign=*/true, /*finalize=*/false))};
    const JSONRPCRequest request{RawTxRequest("decodepsvt", text)};
    const CRPCTable& table{RawTxTable()};
    std::vector<double> ratios;
    for (auto _ : state) {
        const double t0{ThreadSeconds()};
        benchmark::DoNotOptimize(table.execute(request));
        const double t1{ThreadSeconds()};
        PartiallySignedTransaction psvt;
        std::string error;
        if (!DecodeBase64PSVT(psvt, text, error)) state.SkipWithError("decode");
        benchmark::DoNotOptimize(psvt);
        const double t2{ThreadSeconds()};
        ratios.push_back((t1 - t0) / (t2 - t1));
    }
    state.counters["ratio"] = MedianRatio(ratios);
    state.counters["x_send_bytes"] = bench_http::SendBytesRatio([&] { return table.execute(request).write(); });
}
BENCHMARK(DecodePsvt)->Name("RPC/DecodePsvt")->Unit(benchmark::kMillisecond);

// Each iteration analyses a 100-input and a 1,000-input PSVT of one shape; "ratio" is the time
// per input at 1,000 over that at 100. Argument 0: fully signed and final; 1: unsigned with
// derivations.
void AnalyzePsvtScaling(benchmark::State& state)
{
    const ECC_Context ecc;
    const bool signed_shape{state.range(0) == 0};
    const unsigned small{BenchSize(100u, 2u)}, large{BenchSize(1000u, 20u)};
    const PartiallySignedTransaction a{P2wpkhPsvt(small, signed_shape, signed_shape)};
    const PartiallySignedTransaction b{P2wpkhPsvt(large, signed_shape, signed_shape)};
    std::vector<double> ratios;
    for (auto _ : state) {
        const double t0{ThreadSeconds()};
        benchmark::DoNotOptimize(node::AnalyzePSVT(a));
        const double t1{ThreadSeconds()};
        benchmark::DoNotOptimize(node::AnalyzePSVT(b));
        const double t2{ThreadSeconds()};
        ratios.push_back(((t2 - t1) / large) / ((t1 - t0) / small));
    }
    state.counters["ratio"] = MedianRatio(ratios);
}
BENCHMARK(AnalyzePsvtScaling)->Name("RPC/AnalyzePsvtScaling")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace
