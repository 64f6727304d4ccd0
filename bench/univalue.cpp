/*
 * Builds a made-up verbose block reply and measures how fast UniValue parses it from text and
 * writes it back out. Filler supplies the varying hex and amounts, Transaction shapes one entry
 * from them, and BlockReply appends entries until the compact text reaches the wanted size. Both
 * benchmarks prepare their input before the measured loop, so generating it costs them nothing.
 */
#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdint>
#include <string>

namespace {

using VType = UniValue::VType;

// Deterministic filler so every run reads and writes the same document.
struct Filler {
    // Must not be zero: the shifts and xors in Next would then return zero forever.
    uint64_t state{0x9E3779B97F4A7C15ULL};
    uint64_t Next()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    std::string Hex(size_t bytes)
    {
        static constexpr char digits[] = "0123456789abcdef";
        std::string s(bytes * 2, '0');
        // Each digit takes the low four bits of its own Next call, so Hex(32) advances the state
        // 64 times and returns 64 characters.
        for (size_t i = 0; i < s.size(); ++i) s[i] = digits[Next() & 15];
        return s;
    }
    // An amount as the node writes it: a number with eight decimals.
    UniValue Amount()
    {
        // The remainder stays below 21 million units of 100,000,000, so the whole part is at most
        // 20999999.
        const uint64_t sats = Next() % 2100000000000000ULL;
        std::string frac = std::to_string(sats % 100000000);
        // Restores the leading zeros that to_string drops: 100000005 leaves "5", gains seven zeros
        // and becomes "1.00000005". The remainder has at most eight digits, so the subtraction
        // cannot wrap.
        frac.insert(0, 8 - frac.size(), '0');
        return UniValue(VType::Number, std::to_string(sats / 100000000) + "." + frac);
    }
};

// Takes the generator by reference so that its state carries on and successive transactions
// differ. Adding, removing or reordering draws changes all the filler after them.
UniValue Transaction(Filler& f)
{
    UniValue tx(VType::Object);
    tx.pushKV("txid", f.Hex(32));
    tx.pushKV("hash", f.Hex(32));
    tx.pushKV("version", 2);
    tx.pushKV("size", 225);
    tx.pushKV("vsize", 144);
    tx.pushKV("weight", 573);
    tx.pushKV("locktime", 0);
    UniValue vin(VType::Array);
    for (int i = 0; i < 2; ++i) {
        UniValue in(VType::Object);
        in.pushKV("txid", f.Hex(32));
        in.pushKV("vout", static_cast<int>(f.Next() % 4));
        UniValue sig(VType::Object);
        sig.pushKV("asm", "");
        sig.pushKV("hex", "");
        in.pushKV("scriptSig", std::move(sig));
        UniValue witness(VType::Array);
        witness.push_back(f.Hex(71));
        witness.push_back(f.Hex(33));
        in.pushKV("txinwitness", std::move(witness));
        in.pushKV("sequence", 4294967293u);
        vin.push_back(std::move(in));
    }
    tx.pushKV("vin", std::move(vin));
    UniValue vout(VType::Array);
    for (int n = 0; n < 2; ++n) {
        UniValue out(VType::Object);
        out.pushKV("value", f.Amount());
        out.pushKV("n", n);
        UniValue spk(VType::Object);
        const std::string program = f.Hex(20);
        spk.pushKV("asm", "0 " + program);
        // Hex(20) gives 40 characters, so the 32 and 38 taken here and below stay in range.
        spk.pushKV("desc", "addr(vk1q" + program.substr(0, 32) + ")#" + f.Hex(4));
        spk.pushKV("hex", "0014" + program);
        spk.pushKV("address", "vk1q" + program.substr(0, 38));
        spk.pushKV("type", "witness_v0_keyhash");
        out.pushKV("scriptPubKey", std::move(spk));
        vout.push_back(std::move(out));
    }
    tx.pushKV("vout", std::move(vout));
    tx.pushKV("fee", f.Amount());
    tx.pushKV("hex", f.Hex(225));
    return tx;
}

// A verbose block reply of at least target bytes when written compactly.
UniValue BlockReply(size_t target)
{
    Filler f;
    UniValue block(VType::Object);
    block.pushKV("hash", f.Hex(32));
    block.pushKV("confirmations", 12);
    block.pushKV("size", 1048576);
    block.pushKV("strippedsize", 800000);
    block.pushKV("weight", 3993000);
    block.pushKV("height", 810000);
    block.pushKV("version", 536870912);
    block.pushKV("versionHex", "20000000");
    block.pushKV("merkleroot", f.Hex(32));
    UniValue txs(VType::Array);
    // A low allowance for the fields outside the array; the five 64-digit hashes alone take 320. A
    // target of 400 or less therefore gives an empty array.
    size_t written = 400;
    while (written < target) {
        UniValue tx = Transaction(f);
        // Measured before the move below empties tx; the extra one is for the separating comma.
        written += tx.write().size() + 1;
        txs.push_back(std::move(tx));
    }
    block.pushKV("tx", std::move(txs));
    block.pushKV("time", 1700000000);
    block.pushKV("mediantime", 1699998000);
    block.pushKV("nonce", 3221225472u);
    block.pushKV("bits", "17053894");
    block.pushKV("difficulty", UniValue(VType::Number, "67957790298897.88"));
    block.pushKV("chainwork", f.Hex(32));
    // Counted through block because txs has been moved from, so this has to follow the "tx" entry.
    block.pushKV("nTx", static_cast<int>(block["tx"].size()));
    block.pushKV("previousblockhash", f.Hex(32));
    block.pushKV("nextblockhash", f.Hex(32));
    return block;
}

// The row's time parses, builds and frees the tree, as a node does with every
// request it reads; the time and rate without the freeing are beside it.
void UniValueRead(benchmark::State& state, size_t size)
{
    const std::string text = BlockReply(size).write();
    double reading = 0;
    for (auto _ : state) {
        const double t0 = ThreadSeconds();
        UniValue v;
        if (!v.read(text)) state.SkipWithError("document did not read");
        benchmark::DoNotOptimize(v);
        // Read while v is still alive; its destructor runs at the closing brace, inside the
        // library's time but outside this sum.
        reading += ThreadSeconds() - t0;
    }
    const double bytes = double(state.iterations()) * double(text.size());
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // Seconds summed over all passes become milliseconds per pass: 0.5 s over 100 passes gives 5.
    state.counters["without_freeing_ms"] = reading * 1e3 / double(state.iterations());
    state.counters["without_freeing_bytes_per_second"] = bytes / reading;
}

void UniValueWrite(benchmark::State& state, size_t size)
{
    const UniValue doc = BlockReply(size);
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = doc.write();
        // The document never changes, so each pass stores the same length and the last one serves
        // for the total.
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

constexpr size_t MiB = 1 << 20;

} // namespace

BENCHMARK_CAPTURE(UniValueRead, 1MiB, 1 * MiB)->Name("UniValue/Read1MiB")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UniValueWrite, 1MiB, 1 * MiB)->Name("UniValue/Write1MiB")->Unit(benchmark::kMillisecond);
// A smoke run uses a 1 MiB document here while the row keeps its 16MiB name.
BENCHMARK_CAPTURE(UniValueRead, 16MiB, BenchSize(16 * MiB, MiB))->Name("UniValue/Read16MiB")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(UniValueWrite, 16MiB, BenchSize(16 * MiB, MiB))->Name("UniValue/Write16MiB")->Unit(benchmark::kMillisecond);
