/*
 * Checks the per-object generator against ChaCha20 keystream words computed separately, and the
 * process-wide generator through its state counter, its log lines and the bytes its seeding feeds
 * to a hasher. Scoped fakes stand in for the hardware and record each call in the shared g_fake,
 * which makes call counts and digests exact. Tests that count state advances first run the
 * start-up seeding, because the first request of a process would otherwise add its own advances.
 * What needs a fresh process, or ends one, runs as a death test.
 */
#include <random.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <crypto/sha512.h>
#include <logging.h>
#include <test/util/log_capture.h>
#include <test/util/fake_random_sources.h>
#include <test/util/log_messages.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

using namespace std::chrono_literals;
using random_detail::CpuidResult;
using random_detail::Sources;
using namespace test_util;

namespace {

// RFC 8439, appendix A.1, test vector #1: the keystream of the all-zero key and nonce.
constexpr const char* ZERO_KEY_BLOCK0 =
    "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
    "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586";

/** The first n 64-bit words of the zero-key keystream, read little-endian. */
std::vector<uint64_t> ZeroKeyWords(size_t n)
{
    // Runs the cipher directly, without FastRandomContext, so the words can serve as a reference
    // for it.
    const std::array<std::byte, 32> key{};
    ChaCha20 c(key);
    std::vector<std::byte> bytes(8 * n);
    c.Keystream(bytes);
    std::vector<uint64_t> words(n);
    for (size_t i = 0; i < n; ++i) words[i] = ReadLE64(UCharCast(bytes.data() + 8 * i));
    return words;
}

// Takes the hasher by value: finalizing the copy leaves the caller's hasher usable, for instance
// for ByteCount.
std::string Digest(CSHA512 h)
{
    unsigned char out[CSHA512::OUTPUT_SIZE];
    h.Finalize(out);
    return HexStr(out);
}

/** Make sure the start-up seeding is behind us, so requests do only their own level. */
void EnsureSeeded()
{
    // A function-local static is initialized once per process, so however many tests call this,
    // RandomInit runs here a single time.
    static const bool seeded = [] {
        RandomInit();
        return true;
    }();
    (void)seeded;
}

} // namespace

TEST(FastRandomContext, DeterministicStreamIsTheZeroKeyChaCha20)
{
    FastRandomContext ctx(true);
    std::vector<std::byte> block(64);
    ctx.fillrand(block);
    EXPECT_EQ(HexStr(MakeUCharSpan(block)), ZERO_KEY_BLOCK0);

    FastRandomContext a(true);
    // 40 words are 320 bytes, five ChaCha20 blocks, so the comparison runs across block
    // boundaries.
    const std::vector<uint64_t> words = ZeroKeyWords(40);
    for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(a.Random64(), words[i]) << i;
    // Ties the helper to the published vector; otherwise both sides of the loop above could share
    // one mistake in the cipher.
    EXPECT_EQ(words[0], ReadLE64(ParseHex<unsigned char>(ZERO_KEY_BLOCK0).data()));

    // A deterministic context never asks the process generator for a key.
    const uint64_t counter = random_detail::StateCounter();
    FastRandomContext b(true);
    b.Random64();
    b.RandomBytes(100);
    EXPECT_EQ(random_detail::StateCounter(), counter);
}

// Small draws are cut from the low end of a buffered 64-bit word; 64-bit draws and fillrand take
// fresh keystream and leave that buffer alone. The indices into w show which word each draw must
// come from, so the order of the calls in each block is part of the expectation.
TEST(FastRandomContext, BitDrawsShareKeystreamWords)
{
    const std::vector<uint64_t> w = ZeroKeyWords(8);
    {
        FastRandomContext ctx(true);
        EXPECT_EQ(ctx.RandomBits(0), 0u);        // draws nothing
        EXPECT_EQ(ctx.RandomBits(3), w[0] & 7);  // refill: 61 bits left
        EXPECT_EQ(ctx.RandomBits(64), w[1]);     // passes through, buffer untouched
        // The 64-bit draw took w[1], yet the upper 61 bits of w[0] are still buffered. Using them
        // up empties the buffer, and the next word is w[2].
        EXPECT_EQ(ctx.RandomBits(61), w[0] >> 3);
        EXPECT_EQ(ctx.Random64(), w[2]);
    }
    {
        // Crossing a word: the low bits come from the old buffer, the rest from the new word.
        FastRandomContext ctx(true);
        EXPECT_EQ(ctx.RandomBits(60), w[0] & ((uint64_t{1} << 60) - 1));
        // Four bits of w[0] are left and become the low half of the byte; the low four bits of
        // w[1] become the high half. That leaves 60 bits of w[1] for the next draw.
        EXPECT_EQ(ctx.RandomBits(8), ((w[0] >> 60) | (w[1] << 4)) & 0xff);
        EXPECT_EQ(ctx.RandomBits(60), w[1] >> 4);
        // The buffer is empty here, so w[2] is loaded. The following draws continue upward in it:
        // 32 bits, then 1, 16 and 8, hence the shifts by 32, 33 and 49.
        EXPECT_EQ(ctx.Random32(), w[2] & 0xffffffff);
        EXPECT_EQ(ctx.RandomBool(), ((w[2] >> 32) & 1) != 0);
        EXPECT_EQ(ctx.RandomFull<uint16_t>(), (w[2] >> 33) & 0xffff);
        EXPECT_EQ(ctx.RandomFull<uint8_t>(), (w[2] >> 49) & 0xff);
    }
    {
        // fillrand leaves buffered bits for the next bit draw.
        FastRandomContext ctx(true);
        EXPECT_EQ(ctx.RandomBits(8), w[0] & 0xff);
        std::vector<std::byte> bytes(16);
        ctx.fillrand(bytes);
        EXPECT_EQ(ReadLE64(UCharCast(bytes.data())), w[1]);
        EXPECT_EQ(ReadLE64(UCharCast(bytes.data() + 8)), w[2]);
        // 8 of the 64 bits were drawn before fillrand, so the other 56 are still there although
        // w[1] and w[2] have gone out meanwhile.
        EXPECT_EQ(ctx.RandomBits(56), w[0] >> 8);
        const uint256 h = ctx.Random256();
        // Four whole words make up the 256 bits, the first one drawn being word 0.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(h.GetUint64(i), w[3 + i]);
    }
}

TEST(FastRandomContext, WordsOfUpTo63BitsAreTheSingleBitDraws)
{
    // From any fill of the bit buffer, a word of k <= 63 bits holds the next k single-bit draws,
    // low bit first, and leaves the buffer where they would. A word of 64 bits passes the buffer
    // by: only from an empty one is it the same.
    struct Row {
        // Bits drawn beforehand to set the fill of the buffer, and the width of the word then
        // compared.
        int used, bits;
        bool same;
    };
    // {40, 31} crosses a word: 24 bits are left and 7 come from the next one. In {9, 64} the word
    // is all of w[1], while the single bits are the last 55 of w[0] and the first 9 of w[1], so
    // they differ.
    for (const Row& row : {Row{0, 1, true}, Row{0, 63, true}, Row{1, 63, true}, Row{5, 7, true}, Row{40, 31, true}, Row{62, 2, true},
                           Row{63, 63, true}, Row{17, 62, true}, Row{0, 64, true}, Row{9, 64, false}, Row{63, 64, false}}) {
        SCOPED_TRACE(testing::Message() << row.used << " used, " << row.bits << " bits");
        FastRandomContext word_ctx(true), bool_ctx(true);
        word_ctx.RandomBits(row.used);
        bool_ctx.RandomBits(row.used);
        const uint64_t word{word_ctx.RandomBits(row.bits)};
        uint64_t bools{0};
        // Widened before the shift, since b goes up to 63 and a bool would be promoted only to
        // int.
        for (int b = 0; b < row.bits; ++b) bools |= uint64_t{bool_ctx.RandomBool()} << b;
        // Equal words alone would not show that both contexts stopped at the same place; the extra
        // 63-bit draw compares what is left in the buffer and the position in the stream.
        const bool same{word == bools && word_ctx.RandomBits(63) == bool_ctx.RandomBits(63)};
        EXPECT_EQ(same, row.same);
    }
}

// A range is drawn by rejection: take as many bits as range - 1 needs and try again while the
// value is too large. Range 10 takes 4 bits, so a chunk of 12 is thrown away and the next 4 bits
// are tried. This keeps every result equally likely, where a modulo would favour the small ones.
TEST(FastRandomContext, RangesRejectAboveTheBound)
{
    const std::vector<uint64_t> w = ZeroKeyWords(4);
    // The expected draw: the first chunk of `bits` bits (low end first) at most range - 1.
    auto expected = [&](uint64_t range, int bits) {
        uint64_t buf = w[0];
        int left = 64;
        while (true) {
            // With 35 bits only one chunk fits into a word, so there the very first one has to be
            // accepted.
            EXPECT_GE(left, bits);  // the cases below never need a second word
            const uint64_t v = buf & ((uint64_t{1} << bits) - 1);
            buf >>= bits;
            left -= bits;
            if (v < range) return v;
        }
    };
    // The second number is the bit width of range - 1: 16 needs 4 bits (15), but 17 needs 5 (16).
    // 21'600'000'000 lies between 2^34 and 2^35, hence 35.
    const std::pair<uint64_t, int> cases[] = {{10, 4}, {100, 7}, {2, 1}, {3, 2}, {16, 4}, {17, 5}, {21'600'000'000, 35}};
    for (const auto& [range, bits] : cases) {
        FastRandomContext ctx(true);
        EXPECT_EQ(ctx.RandomRange(range), expected(range, bits)) << range;
    }

    FastRandomContext ctx(true);
    EXPECT_EQ(ctx.RandomRange(1), 0);
    EXPECT_EQ(ctx.Random64(), w[0]);  // range 1 drew nothing

    FastRandomContext d(true);
    // Six hours are 21'600'000'000 microseconds, so the duration overload must give the same draw
    // as the plain integer range in the table.
    const std::chrono::microseconds six_hours = d.RandomRange(std::chrono::microseconds{6h});
    EXPECT_EQ(static_cast<uint64_t>(six_hours.count()), expected(21'600'000'000, 35));

    FastRandomContext s(true);
    for (int i = 0; i < 1000; ++i) {
        // The largest range an int8_t can hold: 7 bits give 0 to 127, and only 127 is rejected.
        const int8_t v = s.RandomRange<int8_t>(127);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 127);
        ASSERT_LT(s.RandomRange(uint64_t{1} << 63), uint64_t{1} << 63);
        // Here range - 1 needs all 64 bits, so the width cannot be used as a shift count for a
        // mask; the highest word is the one value to reject.
        ASSERT_LE(s.RandomRange(std::numeric_limits<uint64_t>::max()), std::numeric_limits<uint64_t>::max() - 1);
    }
}

TEST(FastRandomContext, ExponentialDistribution)
{
    // The low 11 bits do not count, so 2^11 - 1 still gives 0, and 53 bits remain. Half of the
    // range gives log 2. The highest input leaves a tail of 2^-53, so the result ends at 53 * log
    // 2, about 36.74, and is never infinite.
    const std::pair<uint64_t, double> cases[] = {
        {0, 0.0},
        {(uint64_t{1} << 11) - 1, 0.0},
        {uint64_t{1} << 63, std::log(2.0)},
        {std::numeric_limits<uint64_t>::max(), 53 * std::log(2.0)},
    };
    for (const auto& [u, x] : cases) EXPECT_DOUBLE_EQ(MakeExponentiallyDistributed(u), x) << u;
    EXPECT_NEAR(MakeExponentiallyDistributed(std::numeric_limits<uint64_t>::max()), 36.74, 0.005);

    const std::vector<uint64_t> w = ZeroKeyWords(2);
    FastRandomContext ctx(true);
    const double x = MakeExponentiallyDistributed(w[0]);
    // The mean of 1'000'000 microseconds scales x, and adding 0.5 before the floor rounds to the
    // nearest microsecond. A mean of zero gives zero whatever was drawn.
    EXPECT_EQ(ctx.RandomExponentialDuration(1'000'000us).count(), static_cast<int64_t>(std::floor(1e6 * x + 0.5)));
    EXPECT_EQ(ctx.RandomExponentialDuration(0us).count(), 0);
}

TEST(FastRandomContext, SeedsLazilyFromTheFastRequest)
{
    EnsureSeeded();
    const uint64_t before = random_detail::StateCounter();
    FastRandomContext a;
    FastRandomContext b;
    EXPECT_EQ(random_detail::StateCounter(), before);  // construction draws nothing
    // The first draw fetches the key, which costs one request to the process generator. Later
    // draws come from the context's own keystream, so the counter then stays put.
    const uint64_t a0 = a.Random64();
    EXPECT_EQ(random_detail::StateCounter(), before + 1);
    a.Random64();
    EXPECT_EQ(random_detail::StateCounter(), before + 1);
    const uint64_t b0 = b.Random64();
    EXPECT_NE(a0, b0);
    // The key must really have been used: without it the context would repeat the deterministic
    // stream.
    EXPECT_NE(a0, ZeroKeyWords(1)[0]);

    // A uniform random bit generator for the standard library.
    std::vector<int> v(100);
    std::iota(v.begin(), v.end(), 0);
    std::shuffle(v.begin(), v.end(), a);
    EXPECT_TRUE(std::is_permutation(v.begin(), v.end(), std::vector<int>(v).begin()));
    static_assert(FastRandomContext::min() == 0 && FastRandomContext::max() == ~uint64_t{0});
}

namespace {
struct CpuidTable {
    uint32_t max_leaf;
    uint32_t leaf1_ecx;
    uint32_t leaf7_ebx;
};
// FakeCpuid is a plain function without state of its own, so its answers are read from here. Set
// this before each probe.
CpuidTable g_cpuid;
// The result lists eax, ebx, ecx, edx in that order. Leaf 0 reports the highest supported leaf;
// the sub-leaf is ignored.
CpuidResult FakeCpuid(uint32_t leaf, uint32_t)
{
    if (leaf == 0) return {g_cpuid.max_leaf, 0, 0, 0};
    if (leaf == 1) return {0, 0, g_cpuid.leaf1_ecx, 0};
    if (leaf == 7) return {0, g_cpuid.leaf7_ebx, 0, 0};
    return {0, 0, 0, 0};
}

// Reads the first "flags" line only, that is, one processor, and compares whole words so that a
// longer flag name does not match. If the file cannot be read the answer is false, and the caller
// then demands nothing.
bool CpuinfoHasFlag(const std::string& flag)
{
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::string w;
        while (words >> w) {
            if (w == flag) return true;
        }
        return false;
    }
    return false;
}
} // namespace

TEST(RandomHardware, ProbesTheProcessor)
{
    struct Case {
        CpuidTable table;
        bool rdrand, rdseed;
    };
    // RDRAND is bit 30 of ecx in leaf 1, RDSEED bit 18 of ebx in leaf 7. A feature bit counts only
    // if the processor has that leaf: with a highest leaf of 6 the RDSEED bit is ignored, with 0
    // both are. The last row sets every bit except these two, which would expose a test of the
    // wrong bit.
    const Case cases[] = {
        {{13, 0, 0}, false, false},
        {{13, 0x40000000, 0}, true, false},
        {{13, 0, 0x40000}, false, true},
        {{13, 0xffffffff, 0xffffffff}, true, true},
        {{6, 0x40000000, 0x40000}, true, false},  // no leaf 7 on this processor
        {{0, 0x40000000, 0x40000}, false, false},
        {{7, 0xbfffffff, 0xfffbffff}, false, false},
    };
    for (const Case& c : cases) {
        g_cpuid = c.table;
        const Sources s = random_detail::DetectSources(&FakeCpuid);
        EXPECT_EQ(s.rdrand, c.rdrand) << c.table.max_leaf << " " << c.table.leaf1_ecx;
        EXPECT_EQ(s.rdseed, c.rdseed) << c.table.max_leaf << " " << c.table.leaf7_ebx;
    }
#if defined(__x86_64__)
    const Sources native = random_detail::DetectSources(&random_detail::NativeCpuid);
    // The kernel may clear a flag the processor reports (it does where an instruction is known
    // to misbehave on that model), but it never lists one the processor lacks.
    if (CpuinfoHasFlag("rdrand")) EXPECT_TRUE(native.rdrand);
    if (CpuinfoHasFlag("rdseed")) EXPECT_TRUE(native.rdseed);
#endif
}

TEST(RandomHardware, SourcesAndRetryLimits)
{
    // Digest of the values written as 8 little-endian bytes each, the form in which the seeding
    // functions feed them. An empty list gives the digest of no data.
    auto values = [](std::initializer_list<uint64_t> v) {
        CSHA512 h;
        for (const uint64_t x : v) {
            unsigned char b[8];
            WriteLE64(b, x);
            h.Write(b, 8);
        }
        return Digest(h);
    };
    // The XOR of 1024 RDRAND reads from the read numbered first on, read k
    // leaving the value of attempt number attempts * k.
    auto rdrand_xor = [](uint64_t first, uint64_t attempts = 1) {
        // The fake's attempt number n yields n times the step, so a value tells which attempt it
        // came from. rdrand_xor(2) covers reads 2 to 1025, because the fast seeding has already
        // used read 1.
        uint64_t x = 0;
        for (uint64_t k = first; k < first + 1024; ++k) x ^= attempts * k * RDRAND_STEP;
        return x;
    };
    struct Case {
        const char* name;
        bool rdrand, rdseed;
        // Failing attempts before the first success; all bits set means that no attempt succeeds.
        uint64_t rdrand_failures, rdseed_failures;
        std::string fast, slow;
        uint64_t rdrand_calls, rdseed_calls, pauses;
    };
    // Fast seeding does one RDRAND read; slow seeding takes four words from RDSEED if present,
    // else four XORs of 1024 RDRAND reads. An RDRAND read gives up after 10 attempts and keeps the
    // last value, hence 10 + 4096 * 10 calls. RDSEED tries 1024 times per word and pauses after
    // each failure: 5 failures and 4 successes are 9 calls and 5 pauses.
    const Case cases[] = {
        {"neither", false, false, 0, 0, values({}), values({}), 0, 0, 0},
        {"rdrand", true, false, 0, 0, values({1 * RDRAND_STEP}),
         values({rdrand_xor(2), rdrand_xor(1026), rdrand_xor(2050), rdrand_xor(3074)}), 1 + 4096, 0, 0},
        {"rdrand after 3 failures", true, false, 3, 0, values({4 * RDRAND_STEP}),
         values({rdrand_xor(5), rdrand_xor(1029), rdrand_xor(2053), rdrand_xor(3077)}), 4 + 4096, 0, 0},
        {"rdrand always failing", true, false, ~uint64_t{0}, 0, values({10 * RDRAND_STEP}),
         values({rdrand_xor(2, 10), rdrand_xor(1026, 10), rdrand_xor(2050, 10), rdrand_xor(3074, 10)}), 10 + 4096 * 10, 0, 0},
        {"rdseed", false, true, 0, 0, values({}), values({1 * RDSEED_STEP, 2 * RDSEED_STEP, 3 * RDSEED_STEP, 4 * RDSEED_STEP}),
         0, 4, 0},
        {"rdseed after 5 failures", false, true, 0, 5, values({}),
         values({6 * RDSEED_STEP, 7 * RDSEED_STEP, 8 * RDSEED_STEP, 9 * RDSEED_STEP}), 0, 9, 5},
        {"rdseed always failing", false, true, 0, ~uint64_t{0}, values({}),
         values({1024 * RDSEED_STEP, 2048 * RDSEED_STEP, 3072 * RDSEED_STEP, 4096 * RDSEED_STEP}), 0, 4096, 4096},
        {"both", true, true, 0, 0, values({1 * RDRAND_STEP}),
         values({1 * RDSEED_STEP, 2 * RDSEED_STEP, 3 * RDSEED_STEP, 4 * RDSEED_STEP}), 1, 4, 0},
    };
    for (const Case& c : cases) {
        // The expected values count attempts from 1 in each case, so every case needs a fake of
        // its own.
        ScopedFakeSources fake(c.rdrand, c.rdseed);
        g_fake.rdrand_failures = c.rdrand_failures;
        g_fake.rdseed_failures = c.rdseed_failures;
        CSHA512 fast;
        // Fast must run before slow: both share the attempt numbers, and the slow column of the
        // table starts at read 2.
        random_detail::SeedHardwareFast(fast);
        CSHA512 slow;
        random_detail::SeedHardwareSlow(slow);
        EXPECT_EQ(Digest(fast), c.fast) << c.name;
        EXPECT_EQ(Digest(slow), c.slow) << c.name;
        EXPECT_EQ(g_fake.rdrand_calls, c.rdrand_calls) << c.name;
        EXPECT_EQ(g_fake.rdseed_calls, c.rdseed_calls) << c.name;
        EXPECT_EQ(g_fake.pauses, c.pauses) << c.name;
    }
}

TEST(Random, GatheringLevels)
{
    EnsureSeeded();
    for (const bool rdrand : {false, true}) {
        ScopedFakeSources fake(rdrand, false);
        CSHA512 fast;
        random_detail::SeedFast(fast);
        EXPECT_EQ(fast.ByteCount(), rdrand ? 24u : 16u);
        EXPECT_EQ(g_fake.calls, (rdrand ? std::vector<std::string>{"rdrand", "tsc"} : std::vector<std::string>{"tsc"}));

        // The slow level repeats the fast one, so the log is emptied to keep the first run's calls
        // out of the next comparison.
        g_fake.calls.clear();
        CSHA512 slow;
        random_detail::SeedSlow(slow);
        // On top of the fast level come 72 bytes; the call log shows 32 bytes of system entropy
        // requested between two counter readings.
        EXPECT_EQ(slow.ByteCount(), (rdrand ? 24u : 16u) + 32 + 32 + 8);
        EXPECT_EQ(g_fake.calls, (rdrand ? std::vector<std::string>{"rdrand", "tsc", "entropy32", "tsc"}
                                        : std::vector<std::string>{"tsc", "entropy32", "tsc"}));
    }

    // Periodic: the fast sources, the counter, then the dynamic environment
    // (logged) and 10 ms of strengthening that feeds the counter again.
    LogCapture capture;
    // The line looked for below belongs to this category, so it must be on before the request is
    // made.
    ASSERT_TRUE(LogInstance().EnableCategory("rand"));
    {
        ScopedFakeSources fake(true, false);
        const uint64_t before = random_detail::StateCounter();
        RandAddPeriodic();
        EXPECT_EQ(random_detail::StateCounter(), before + 2);  // strengthening seed, then the request
        // Guards the iterator range below. How often strengthening reads the counter depends on
        // timing, so only the first three calls are compared.
        ASSERT_GE(g_fake.calls.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(g_fake.calls.begin(), g_fake.calls.begin() + 3),
                  (std::vector<std::string>{"rdrand", "tsc", "tsc"}));
        EXPECT_EQ(std::count(g_fake.calls.begin(), g_fake.calls.end(), "entropy32"), 0);
    }
    ASSERT_TRUE(LogInstance().DisableCategory("rand"));
    const auto fed = capture.Matching("bytes of dynamic environment data into RNG");
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_TRUE(std::regex_search(fed[0], std::regex(R"( \[rand\] Feeding [1-9][0-9]* bytes of dynamic environment data into RNG\n$)")))
        << fed[0];
}

TEST(Random, EveryRequestAdvancesTheState)
{
    EnsureSeeded();
    std::set<std::vector<unsigned char>> seen;
    uint64_t counter = random_detail::StateCounter();
    struct Step {
        const char* name;
        std::function<void()> run;
    };
    std::vector<unsigned char> out(32);
    const Step steps[] = {
        {"empty fast", [] { GetRandBytes({}); }},
        {"fast", [&] { GetRandBytes(out); seen.insert(out); }},
        {"fast again", [&] { GetRandBytes(out); seen.insert(out); }},
        {"empty strong", [] { GetStrongRandBytes({}); }},
        {"strong", [&] { GetStrongRandBytes(out); seen.insert(out); }},
        {"init", [] { RandomInit(); }},
        {"event", [] { RandAddEvent(7); }},
        {"sanity check", [] { EXPECT_TRUE(Random_SanityCheck()); }},
    };
    // Matched to steps by index, so a step added above needs its entry here. Empty requests still
    // advance the state; an event on its own does not.
    const uint64_t advances[] = {1, 1, 1, 1, 1, 1, 0, 1};
    for (size_t i = 0; i < std::size(steps); ++i) {
        steps[i].run();
        const uint64_t now = random_detail::StateCounter();
        EXPECT_EQ(now - counter, advances[i]) << steps[i].name;
        counter = now;
    }
    // Three requests wrote output, and a repeated one would make the set smaller.
    EXPECT_EQ(seen.size(), 3u);

    // Fewer than 32 bytes: only those are written.
    std::vector<unsigned char> partial(32, 0xee);
    GetRandBytes(Span<unsigned char>(partial).first(5));
    EXPECT_TRUE(std::all_of(partial.begin() + 5, partial.end(), [](unsigned char c) { return c == 0xee; }));
}

TEST(Random, InitReportsTheHardwareSources)
{
    EnsureSeeded();
    struct Case {
        bool rdrand, rdseed;
        std::vector<std::string> lines;
    };
    const std::string seed = "Using RdSeed as an additional entropy source\n";
    const std::string rand = "Using RdRand as an additional entropy source\n";
    // With both sources present the RdSeed line comes first. EnsureSeeded has already run
    // RandomInit, so this also shows that the report is made on every call.
    const Case cases[] = {{false, false, {}}, {true, false, {rand}}, {false, true, {seed}}, {true, true, {seed, rand}}};
    for (const Case& c : cases) {
        LogCapture capture;
        ScopedFakeSources fake(c.rdrand, c.rdseed);
        RandomInit();
        EXPECT_EQ(test_util::MessagesFrom(capture, "Using Rd"), c.lines) << c.rdrand << c.rdseed;
        // Info lines: no prefix between the timestamp and the text.
        for (const auto& line : capture.Matching("Using")) EXPECT_EQ(line.find('['), std::string::npos) << line;
    }
}

TEST(Random, SanityCheck)
{
    EnsureSeeded();
    // Once with the real sources, before the fakes replace them.
    EXPECT_TRUE(Random_SanityCheck());
    using E = FakeState::Entropy;
    struct Case {
        const char* name;
        E entropy;
        bool tsc_moves;
        bool result;
        uint64_t entropy_calls;
    };
    // The check repeats the entropy call until each of the 32 byte positions has been nonzero
    // once. One position per call therefore takes 32 calls, and a position that stays zero makes
    // it give up after 1024.
    const Case cases[] = {
        {"good", E::NONZERO, true, true, 1},
        {"a byte position never set", E::KEEP_POSITION_5_ZERO, true, false, 1024},
        {"one position per call", E::ONE_POSITION_PER_CALL, true, true, 32},
        {"counter stands still", E::NONZERO, false, false, 1},
    };
    for (const Case& c : cases) {
        ScopedFakeSources fake(false, false);
        g_fake.entropy = c.entropy;
        g_fake.tsc_moves = c.tsc_moves;
        const uint64_t before = random_detail::StateCounter();
        EXPECT_EQ(Random_SanityCheck(), c.result) << c.name;
        EXPECT_EQ(g_fake.entropy_calls, c.entropy_calls) << c.name;
        // Only a passed check feeds the state; a failed one leaves the counter as it was.
        EXPECT_EQ(random_detail::StateCounter() - before, c.result ? 1u : 0u) << c.name;
    }
}

namespace {
void ForwardLogToStderr(VLLog::Logger::CallbackHandle& handle)
{
    // A death test matches its pattern against the stderr of the child process, so log lines have
    // to be sent there.
    handle = StartedLogInstance().PushBackCallback([](const std::string& s) { std::fputs(s.c_str(), stderr); });
}

// Runs in the child of a death test, where a failed expectation would not reach the parent. Each
// check has its own exit code instead, from 10 to 14, which tells which one failed.
[[noreturn]] void FirstRequestOfAProcess()
{
    VLLog::Logger::CallbackHandle handle;
    ForwardLogToStderr(handle);
    LogInstance().EnableCategory("rand");
    ScopedFakeSources fake(true, true);
    g_fake.rdseed_failures = 2;
    // Only meaningful if nothing in this process has used the generator yet.
    if (random_detail::StateCounter() != 0) std::exit(10);
    unsigned char out[32];
    GetRandBytes(out);
    // The plain request, the strengthening seed and the start-up mix.
    if (random_detail::StateCounter() != 3) std::exit(11);
    // Four words from RDSEED with two failures on the way: six calls and two pauses.
    if (g_fake.rdseed_successes != 4 || g_fake.pauses != 2) std::exit(12);
    if (g_fake.entropy_calls != 1) std::exit(13);
    GetRandBytes(out);
    // The second request adds one advance and no RDSEED call, so the start-up seeding is not
    // repeated.
    if (random_detail::StateCounter() != 4 || g_fake.rdseed_calls != 6) std::exit(14);
    std::exit(0);
}

[[noreturn]] void FailingEntropy()
{
    VLLog::Logger::CallbackHandle handle;
    ForwardLogToStderr(handle);
    ScopedFakeSources fake(false, false);
    g_fake.entropy = FakeState::Entropy::FAIL;
    unsigned char out[32];
    GetStrongRandBytes(out);
    // Reached only if the request returned despite the failure. A status of 0 does not count as a
    // death, so the test then fails.
    std::exit(0);
}
} // namespace

TEST(RandomDeathTest, FirstRequestRunsTheStartupSeeding)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // This style runs the test binary again for the child, whereas a plain fork would inherit a
    // counter already advanced by earlier tests. The old style is put back below for the tests
    // that follow.
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, no state yet
    EXPECT_EXIT(FirstRequestOfAProcess(), testing::ExitedWithCode(0),
                R"(\[rand\] Feeding [1-9][0-9]* bytes of environment data into RNG)");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(RandomDeathTest, FailuresEndTheProcess)
{
    EXPECT_DEATH(FailingEntropy(), R"(\[error\] Failed to read randomness, aborting)");
    // One byte more than a single request may ask for.
    std::vector<unsigned char> big(33);
    EXPECT_DEATH(GetRandBytes(big), "num <= 32");
}
