/*
 * Replaces the processor's random instructions, the time stamp counter and the operating system's
 * entropy with counted, predictable fakes. ScopedFakeSources resets g_fake and installs them; a
 * test can then set failures or an entropy mode in g_fake, run code and read the counters.
 * Settings made before the constructor are lost, and a nested scope resets the counts of the outer
 * one.
 */
#ifndef VORLENT_TEST_UTIL_FAKE_RANDOM_SOURCES_H
#define VORLENT_TEST_UTIL_FAKE_RANDOM_SOURCES_H

#include <random.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_util {

// Fake processor and operating system. The callbacks are plain function pointers,
// so their state lives here.
struct FakeState {
    uint64_t rdrand_calls{0};
    uint64_t rdrand_failures{0};  // the first this many attempts fail
    uint64_t rdseed_calls{0};
    uint64_t rdseed_failures{0};
    uint64_t rdseed_successes{0};
    uint64_t pauses{0};
    uint64_t tsc{1000};
    bool tsc_moves{true};
    uint64_t entropy_calls{0};
    enum class Entropy { NONZERO, KEEP_POSITION_5_ZERO, ONE_POSITION_PER_CALL, FAIL } entropy{Entropy::NONZERO};
    // The order of the rdrand, tsc and entropy calls, the last with its length, as in "entropy32";
    // rdseed and pause are only counted.
    std::vector<std::string> calls;
};
inline FakeState g_fake;

constexpr uint64_t RDRAND_STEP = 0x1111111111111111;
constexpr uint64_t RDSEED_STEP = 0x0101010101010101;

inline bool FakeRdRand(uint64_t& out)
{
    ++g_fake.rdrand_calls;
    g_fake.calls.push_back("rdrand");
    // Call 2 gives 0x2222222222222222; from call 16 on the product wraps modulo 2^64. A failing
    // call writes its value too.
    out = g_fake.rdrand_calls * RDRAND_STEP;
    return g_fake.rdrand_calls > g_fake.rdrand_failures;
}
inline bool FakeRdSeed(uint64_t& out)
{
    ++g_fake.rdseed_calls;
    out = g_fake.rdseed_calls * RDSEED_STEP;
    const bool ok = g_fake.rdseed_calls > g_fake.rdseed_failures;
    g_fake.rdseed_successes += ok;
    return ok;
}
inline void FakePause() { ++g_fake.pauses; }
inline uint64_t FakeTsc()
{
    g_fake.calls.push_back("tsc");
    // The first reading is 1001 when the counter moves; otherwise it stays at 1000.
    return g_fake.tsc_moves ? ++g_fake.tsc : g_fake.tsc;
}
inline int FakeEntropy(unsigned char* buf, size_t len)
{
    g_fake.calls.push_back("entropy" + std::to_string(len));
    ++g_fake.entropy_calls;
    switch (g_fake.entropy) {
    case FakeState::Entropy::FAIL: return -1;
    // Sets one byte and leaves the others as they were: with len 32, call 33 is back at buf[0].
    // len must not be 0.
    case FakeState::Entropy::ONE_POSITION_PER_CALL: buf[(g_fake.entropy_calls - 1) % len] = 0xff; return 0;
    case FakeState::Entropy::KEEP_POSITION_5_ZERO:
    case FakeState::Entropy::NONZERO:
        // 0x80 keeps each byte nonzero; the first call gives 0x81, 0x82, 0x83 and so on.
        for (size_t i = 0; i < len; ++i) buf[i] = static_cast<unsigned char>(0x80 | (g_fake.entropy_calls + i));
        if (g_fake.entropy == FakeState::Entropy::KEEP_POSITION_5_ZERO) buf[5] = 0;
        return 0;
    }
    return -1;
}

/** Puts fake sources with the given hardware flags in place for one scope. */
class ScopedFakeSources
{
public:
    ScopedFakeSources(bool rdrand, bool rdseed)
    {
        g_fake = FakeState{};
        m_sources.rdrand = rdrand;
        m_sources.rdseed = rdseed;
        m_sources.rdrand_step = &FakeRdRand;
        m_sources.rdseed_step = &FakeRdSeed;
        m_sources.pause = &FakePause;
        m_sources.tsc = &FakeTsc;
        m_sources.os_entropy = &FakeEntropy;
        // The address of m_sources is handed over, so this object must stay in place until the
        // destructor puts the earlier sources back.
        m_previous = random_detail::SetSources(&m_sources);
    }
    ~ScopedFakeSources() { random_detail::SetSources(m_previous); }

private:
    random_detail::Sources m_sources;
    const random_detail::Sources* m_previous;
};

} // namespace test_util

#endif // VORLENT_TEST_UTIL_FAKE_RANDOM_SOURCES_H
