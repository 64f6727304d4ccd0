/*
 * Measures SHA-256 over one long stream, over many 64-byte inputs hashed twice, and over many
 * transaction-sized messages hashed twice, with OpenSSL rows beside the first two. Which routines
 * run is shared state that SHA256AutoDetect installs: the full choice is made during static
 * initialisation, and a row that wants another one holds a ScopedChoice while it runs. Rows
 * without a ScopedChoice rely on the full choice being back in place. The inputs are built before
 * the timed loops and are the same for rows of the same shape, so their rates can be compared
 * directly.
 */
#include <crypto/sha256.h>
#include <crypto/sha256_impl.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

namespace {
using sha256_implementation::UseImplementation;

// Every row measures the routines the node would run: pick them before any
// benchmark starts.
const std::string g_sha256_choice = SHA256AutoDetect(sha256_implementation::USE_ALL);

constexpr size_t STREAM_BYTES = 1 << 20;
// Divisible by 4 and 8, so the input count itself leaves no remainder for the 4-way and 8-way
// rows.
constexpr size_t BATCH = 1024;

// Deterministic filler: 7, 138, 13 and on, repeating after 256 bytes because 131 is odd.
std::vector<unsigned char> Input(size_t n)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

/** Installs a narrower choice for one row and restores the full one afterwards. */
class ScopedChoice
{
public:
    // One call both installs the routines and returns the text that describes them, which the rows
    // use as their label.
    explicit ScopedChoice(UseImplementation use) { m_text = SHA256AutoDetect(use); }
    // Goes back to the full choice, not to the one before, so these objects must not be nested.
    ~ScopedChoice() { SHA256AutoDetect(sha256_implementation::USE_ALL); }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

void StreamWith(benchmark::State& state, UseImplementation use)
{
    ScopedChoice choice(use);
    const auto data = Input(STREAM_BYTES);
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    for (auto _ : state) {
        // A new hasher each round, since Finalize ends the use of the old one's state.
        CSHA256().Write(data.data(), data.size()).Finalize(hash);
        benchmark::DoNotOptimize(hash);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * STREAM_BYTES);
    state.SetLabel(choice.Text());
}

void Stream1MiB(benchmark::State& state) { StreamWith(state, sha256_implementation::USE_ALL); }
void Stream1MiB_SSE4(benchmark::State& state) { StreamWith(state, sha256_implementation::USE_SSE4); }
// No flag is set, so no optional implementation is allowed.
void Stream1MiB_Standard(benchmark::State& state) { StreamWith(state, UseImplementation(0)); }

// One reused context with the digest fetched once.
void Stream1MiB_OpenSSL(benchmark::State& state)
{
    const auto data = Input(STREAM_BYTES);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char hash[32];
    unsigned int len;
    for (auto _ : state) {
        // Starting again on the same context resets it, so no allocation falls into the loop.
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, data.data(), data.size());
        EVP_DigestFinal_ex(ctx, hash, &len);
        benchmark::DoNotOptimize(hash);
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetBytesProcessed(int64_t(state.iterations()) * STREAM_BYTES);
}

/** SHA256D64 over BATCH inputs in one call, through the given choice. */
void D64Batch(benchmark::State& state, UseImplementation use)
{
    ScopedChoice choice(use);
    const auto in = Input(64 * BATCH);
    std::vector<unsigned char> out(32 * BATCH);
    for (auto _ : state) {
        SHA256D64(out.data(), in.data(), BATCH);
        benchmark::DoNotOptimize(out.data());
    }
    // An item is one 64-byte input, here as in the one-by-one and OpenSSL rows, which makes their
    // items per second comparable.
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
    state.SetLabel(choice.Text());
}

void D64_1024(benchmark::State& state) { D64Batch(state, sha256_implementation::USE_ALL); }
// Joining flags with | yields an integer, hence the cast back. USE_SHANI is left out on purpose of
// the row, which is to time the 8-way code.
void D64_1024_8way(benchmark::State& state) { D64Batch(state, UseImplementation(sha256_implementation::USE_SSE4 | sha256_implementation::USE_AVX2)); }
void D64_1024_4way(benchmark::State& state) { D64Batch(state, sha256_implementation::USE_SSE4); }
void D64_1024_Standard(benchmark::State& state) { D64Batch(state, UseImplementation(0)); }

/** The same inputs through one-input calls, so only the batching differs. */
void D64_1024_OneByOne(benchmark::State& state)
{
    const auto in = Input(64 * BATCH);
    std::vector<unsigned char> out(32 * BATCH);
    for (auto _ : state) {
        // Input i takes 64 bytes and its hash 32: for i = 2 it reads from offset 128 and writes
        // from offset 64.
        for (size_t i = 0; i < BATCH; ++i) SHA256D64(out.data() + 32 * i, in.data() + 64 * i, 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
    state.SetLabel(g_sha256_choice);
}

// Per message OpenSSL's cheapest form: one reused context, the digest fetched once and
// each hash started with EVP_DigestInit_ex (copying a started context costs the same).
void D64_1024_OpenSSL(benchmark::State& state)
{
    const auto in = Input(64 * BATCH);
    std::vector<unsigned char> out(32 * BATCH);
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned int len;
    for (auto _ : state) {
        for (size_t i = 0; i < BATCH; ++i) {
            unsigned char inner[32];
            EVP_DigestInit_ex(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, in.data() + 64 * i, 64);
            // The first hash goes to a local buffer, as it is the whole input of the second one,
            // whose result lands in slot i.
            EVP_DigestFinal_ex(ctx, inner, &len);
            EVP_DigestInit_ex(ctx, md, nullptr);
            EVP_DigestUpdate(ctx, inner, 32);
            EVP_DigestFinal_ex(ctx, out.data() + 32 * i, &len);
        }
        benchmark::DoNotOptimize(out.data());
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    state.SetItemsProcessed(int64_t(state.iterations()) * BATCH);
}

constexpr size_t DOUBLE_MESSAGES = 2000;
// With 2000 messages this makes 1,060,000 bytes of input.
constexpr size_t DOUBLE_BYTES = 530; // about a transaction's size

/** SHA256DBatch of DOUBLE_MESSAGES messages laid end to end, each one piece, through the given choice. */
void DoubleBatchWith(benchmark::State& state, UseImplementation use)
{
    ScopedChoice choice(use);
    const auto in = Input(DOUBLE_MESSAGES * DOUBLE_BYTES);
    std::vector<SHA256Message> messages(DOUBLE_MESSAGES);
    // The message points into the input instead of copying it, so that vector must stay alive and
    // unresized during the loop. Message 3 starts at byte 1590. The other pieces keep their
    // default value.
    for (size_t i = 0; i < DOUBLE_MESSAGES; ++i) messages[i].pieces[0] = {in.data() + i * DOUBLE_BYTES, DOUBLE_BYTES};
    std::vector<unsigned char> out(32 * DOUBLE_MESSAGES);
    for (auto _ : state) {
        SHA256DBatch(out.data(), messages.data(), messages.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * DOUBLE_MESSAGES);
    // The choice's text names no batch; say which one ran.
#if defined(__x86_64__)
    if (g_sha256d_batch == sha256_avx512::DoubleBatch_16way) {
        state.SetLabel(choice.Text() + " batch 16way");
        return;
    }
#endif
    state.SetLabel(choice.Text());
}

void DoubleBatch(benchmark::State& state) { DoubleBatchWith(state, sha256_implementation::USE_ALL); }
void DoubleBatch_2way(benchmark::State& state)
{
    DoubleBatchWith(state, UseImplementation(sha256_implementation::USE_SSE4 | sha256_implementation::USE_SHANI));
}

/** The same messages through two streaming hashers each. */
void DoubleOneAtATime(benchmark::State& state)
{
    const auto in = Input(DOUBLE_MESSAGES * DOUBLE_BYTES);
    std::vector<unsigned char> out(32 * DOUBLE_MESSAGES);
    for (auto _ : state) {
        for (size_t i = 0; i < DOUBLE_MESSAGES; ++i) {
            unsigned char inner[CSHA256::OUTPUT_SIZE];
            // No ScopedChoice here: the hashers run on the full choice, which is why the label is
            // the text saved at startup.
            CSHA256().Write(in.data() + i * DOUBLE_BYTES, DOUBLE_BYTES).Finalize(inner);
            CSHA256().Write(inner, sizeof(inner)).Finalize(out.data() + 32 * i);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * DOUBLE_MESSAGES);
    state.SetLabel(g_sha256_choice);
}
} // namespace

BENCHMARK(Stream1MiB)->Name("SHA256/Stream1MiB");
BENCHMARK(Stream1MiB_OpenSSL)->Name("SHA256/Stream1MiB_OpenSSL");
BENCHMARK(Stream1MiB_SSE4)->Name("SHA256/Stream1MiB_SSE4");
BENCHMARK(Stream1MiB_Standard)->Name("SHA256/Stream1MiB_Standard");
// The 2000x530 in these names is written by hand and has to follow DOUBLE_MESSAGES and
// DOUBLE_BYTES, as 1024 below has to follow BATCH.
BENCHMARK(DoubleBatch)->Name("SHA256/DoubleBatch2000x530")->Unit(benchmark::kMicrosecond);
BENCHMARK(DoubleBatch_2way)->Name("SHA256/DoubleBatch2000x530_2way")->Unit(benchmark::kMicrosecond);
BENCHMARK(DoubleOneAtATime)->Name("SHA256/DoubleOneAtATime2000x530")->Unit(benchmark::kMicrosecond);
BENCHMARK(D64_1024)->Name("SHA256D64/1024");
BENCHMARK(D64_1024_OneByOne)->Name("SHA256D64/1024_OneByOne");
BENCHMARK(D64_1024_OpenSSL)->Name("SHA256D64/1024_OpenSSL");
BENCHMARK(D64_1024_8way)->Name("SHA256D64/1024_8way");
BENCHMARK(D64_1024_4way)->Name("SHA256D64/1024_4way");
BENCHMARK(D64_1024_Standard)->Name("SHA256D64/1024_Standard");
