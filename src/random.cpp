#include <random.h>

#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <logging.h>
#include <randomenv.h>
#include <sync.h>
#include <support/allocators/secure.h>
#include <support/cleanse.h>
#include <util/time.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <unistd.h>

#include <compat/cpuid.h>

#if defined(__x86_64__)
#define VK_RANDOM_X86 1
#endif

namespace random_detail {

CpuidResult NativeCpuid(uint32_t leaf, uint32_t subleaf)
{
    CpuidResult r{0, 0, 0, 0};
#ifdef HAVE_GETCPUID
    GetCPUID(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#endif
    return r;
}

Sources DetectSources(CpuidFn cpuid)
{
    Sources s;
    // Leaves above the highest one report the highest leaf's data on some
    // processors, so only ask for the leaves that exist.
    const uint32_t max_leaf = cpuid(0, 0).eax;
    if (max_leaf >= 1) s.rdrand = (cpuid(1, 0).ecx & 0x40000000) != 0;
    if (max_leaf >= 7) s.rdseed = (cpuid(7, 0).ebx & 0x40000) != 0;
    return s;
}

} // namespace random_detail

namespace {

using random_detail::Sources;

#ifdef VK_RANDOM_X86
bool NativeRdRand(uint64_t& out)
{
    unsigned char ok;
    __asm__ volatile("rdrand %0; setc %1" : "=r"(out), "=q"(ok)::"cc");
    return ok != 0;
}
bool NativeRdSeed(uint64_t& out)
{
    unsigned char ok;
    __asm__ volatile("rdseed %0; setc %1" : "=r"(out), "=q"(ok)::"cc");
    return ok != 0;
}
void NativePause() { __asm__ volatile("pause"); }
uint64_t NativeTsc()
{
    uint32_t lo, hi;
    __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
    return (uint64_t{hi} << 32) | lo;
}
#else
// Without the instructions the flags stay false and these are never called.
bool NativeRdRand(uint64_t& out) { out = 0; return false; }
bool NativeRdSeed(uint64_t& out) { out = 0; return false; }
void NativePause() {}
// Decision: off x86 the counter's place is taken by the steady clock in nanoseconds.
uint64_t NativeTsc()
{
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}
#endif

int NativeOsEntropy(unsigned char* buf, size_t len) { return getentropy(buf, len); }

const Sources& NativeSources()
{
    static const Sources native = [] {
        Sources s = random_detail::DetectSources(&random_detail::NativeCpuid);
        s.rdrand_step = &NativeRdRand;
        s.rdseed_step = &NativeRdSeed;
        s.pause = &NativePause;
        s.tsc = &NativeTsc;
        s.os_entropy = &NativeOsEntropy;
        return s;
    }();
    return native;
}

std::atomic<const Sources*> g_sources{nullptr};

const Sources& Active()
{
    const Sources* s = g_sources.load(std::memory_order_acquire);
    return s != nullptr ? *s : NativeSources();
}

template <typename T>
void WriteValue(CSHA512& hasher, const T& value)
{
    static_assert(std::is_trivially_copyable_v<T>);
    hasher.Write(reinterpret_cast<const unsigned char*>(&value), sizeof(value));
}

void WriteU64(CSHA512& hasher, uint64_t v)
{
    unsigned char buf[8];
    WriteLE64(buf, v);
    hasher.Write(buf, 8);
}

[[noreturn]] void RandFailure()
{
    LogMessage(VLLog::Level::Error, "Failed to read randomness, aborting\n");
    std::abort();
}

/** One RDRAND value: up to 10 attempts, else what the last one left. */
uint64_t GetRdRand(const Sources& src)
{
    uint64_t r = 0;
    for (int i = 0; i < 10; ++i) {
        if (src.rdrand_step(r)) break;
    }
    return r;
}

/** One RDSEED value: at most 1,024 attempts with a PAUSE after each failure, so a
 *  starved generator cannot hang start-up; the operating system's entropy is mixed
 *  in whatever this yields. */
uint64_t GetRdSeed(const Sources& src)
{
    uint64_t r = 0;
    for (int i = 0; i < 1024; ++i) {
        if (src.rdseed_step(r)) break;
        src.pause();
    }
    return r;
}

void GetOSRand(const Sources& src, unsigned char* buf32)
{
    if (src.os_entropy(buf32, 32) != 0) RandFailure();
}

class RNGState
{
public:
    RNGState() noexcept
    {
        // Probe the processor now, so that the flags are known before any gathering.
        (void)NativeSources();
    }

    void AddEvent(uint32_t event_info) noexcept
    {
        std::lock_guard<Mutex> lock(m_events_mutex);
        unsigned char buf[4];
        WriteLE32(buf, event_info);
        m_events_hasher.Write(buf, 4);
        WriteLE32(buf, static_cast<uint32_t>(Active().tsc()));
        m_events_hasher.Write(buf, 4);
    }

    /** Write the events digest into hasher and chain the events hasher on it. */
    void SeedEvents(CSHA512& hasher) noexcept
    {
        std::lock_guard<Mutex> lock(m_events_mutex);
        unsigned char digest[CSHA256::OUTPUT_SIZE];
        m_events_hasher.Finalize(digest);
        hasher.Write(digest, sizeof(digest));
        m_events_hasher.Reset();
        m_events_hasher.Write(digest, sizeof(digest));
        memory_cleanse(digest, sizeof(digest));
    }

    /** Mix hasher into the state; the first num bytes of the digest are output, the
     *  other half the next state. Returns whether the state is strongly seeded. */
    bool MixExtract(unsigned char* out, size_t num, CSHA512&& hasher, bool strong_seed) noexcept
    {
        assert(num <= 32);
        unsigned char buf[64];
        bool ret;
        {
            std::lock_guard<Mutex> lock(m_mutex);
            ret = (m_strongly_seeded |= strong_seed);
            hasher.Write(m_state, 32);
            WriteU64(hasher, m_counter);
            ++m_counter;
            hasher.Finalize(buf);
            std::memcpy(m_state, buf + 32, 32);
        }
        if (num) {
            assert(out != nullptr);
            std::memcpy(out, buf, num);
        }
        hasher.Reset();
        memory_cleanse(buf, 64);
        return ret;
    }

    uint64_t Counter() noexcept
    {
        std::lock_guard<Mutex> lock(m_mutex);
        return m_counter;
    }

private:
    Mutex m_mutex;
    unsigned char m_state[32] GUARDED_BY(m_mutex){};
    uint64_t m_counter GUARDED_BY(m_mutex){0};
    bool m_strongly_seeded GUARDED_BY(m_mutex){false};

    Mutex m_events_mutex;
    CSHA256 m_events_hasher GUARDED_BY(m_events_mutex);
};

RNGState& GetRNGState() noexcept
{
    // In locked memory; wiped and returned to the pool at exit.
    static std::vector<RNGState, secure_allocator<RNGState>> g_rng(1);
    return g_rng[0];
}

void SeedTimestamp(CSHA512& hasher) noexcept { WriteU64(hasher, Active().tsc()); }

void SeedFastImpl(CSHA512& hasher) noexcept
{
    // A stack address differs between threads and call paths.
    unsigned char buffer[32];
    const unsigned char* ptr = buffer;
    WriteValue(hasher, ptr);
    random_detail::SeedHardwareFast(hasher);
    SeedTimestamp(hasher);
}

void SeedSlowImpl(CSHA512& hasher, RNGState& rng) noexcept
{
    unsigned char buffer[32];
    SeedFastImpl(hasher);
    GetOSRand(Active(), buffer);
    hasher.Write(buffer, sizeof(buffer));
    rng.SeedEvents(hasher);
    SeedTimestamp(hasher);
    memory_cleanse(buffer, sizeof(buffer));
}

/** Feed the hasher's own timing into it for at least dur, through a chain of
 *  SHA-512 runs seeded from the current state. */
void Strengthen(CSHA512& hasher, RNGState& rng, std::chrono::microseconds dur) noexcept
{
    CSHA512 inner;
    {
        unsigned char seed[32];
        CSHA512 copy = hasher;
        rng.MixExtract(seed, 32, std::move(copy), false);
        inner.Write(seed, 32);
        memory_cleanse(seed, 32);
    }
    unsigned char buffer[64];
    const auto stop = std::chrono::steady_clock::now() + dur;
    do {
        for (int i = 0; i < 1000; ++i) {
            inner.Finalize(buffer);
            inner.Reset();
            inner.Write(buffer, sizeof(buffer));
        }
        SeedTimestamp(hasher);
    } while (std::chrono::steady_clock::now() < stop);
    inner.Finalize(buffer);
    hasher.Write(buffer, sizeof(buffer));
    inner.Reset();
    memory_cleanse(buffer, sizeof(buffer));
}

void SeedPeriodic(CSHA512& hasher, RNGState& rng) noexcept
{
    SeedFastImpl(hasher);
    SeedTimestamp(hasher);
    rng.SeedEvents(hasher);
    const uint64_t old_size = hasher.ByteCount();
    RandAddDynamicEnv(hasher);
    LogCategoryMessage(VLLog::RAND, VLLog::Level::Debug, "Feeding %i bytes of dynamic environment data into RNG\n",
                       hasher.ByteCount() - old_size);
    Strengthen(hasher, rng, 10ms);
}

void SeedStartup(CSHA512& hasher, RNGState& rng) noexcept
{
    random_detail::SeedHardwareSlow(hasher);
    SeedSlowImpl(hasher, rng);
    const uint64_t old_size = hasher.ByteCount();
    RandAddDynamicEnv(hasher);
    RandAddStaticEnv(hasher);
    LogCategoryMessage(VLLog::RAND, VLLog::Level::Debug, "Feeding %i bytes of environment data into RNG\n",
                       hasher.ByteCount() - old_size);
    Strengthen(hasher, rng, 100ms);
}

enum class RNGLevel {
    FAST,
    SLOW,
    PERIODIC,
};

void ProcRand(unsigned char* out, size_t num, RNGLevel level) noexcept
{
    RNGState& rng = GetRNGState();
    assert(num <= 32);
    CSHA512 hasher;
    switch (level) {
    case RNGLevel::FAST: SeedFastImpl(hasher); break;
    case RNGLevel::SLOW: SeedSlowImpl(hasher, rng); break;
    case RNGLevel::PERIODIC: SeedPeriodic(hasher, rng); break;
    }
    if (!rng.MixExtract(out, num, std::move(hasher), false)) {
        // First request of the process (or one racing with it): seed fully. Its
        // output replaces what the plain request wrote.
        CSHA512 startup;
        SeedStartup(startup, rng);
        rng.MixExtract(out, num, std::move(startup), true);
    }
}

void ReportHardwareRand()
{
    const Sources& src = Active();
    if (src.rdseed) LogMessage(VLLog::Level::Info, "Using RdSeed as an additional entropy source\n");
    if (src.rdrand) LogMessage(VLLog::Level::Info, "Using RdRand as an additional entropy source\n");
}

} // namespace

namespace random_detail {

const Sources* SetSources(const Sources* sources) noexcept
{
    return g_sources.exchange(sources, std::memory_order_acq_rel);
}

void SeedHardwareFast(CSHA512& hasher) noexcept
{
    const Sources& src = Active();
    if (src.rdrand) WriteU64(hasher, GetRdRand(src));
}

void SeedHardwareSlow(CSHA512& hasher) noexcept
{
    const Sources& src = Active();
    if (src.rdseed) {
        for (int i = 0; i < 4; ++i) WriteU64(hasher, GetRdSeed(src));
    } else if (src.rdrand) {
        for (int i = 0; i < 4; ++i) {
            uint64_t out = 0;
            for (int j = 0; j < 1024; ++j) out ^= GetRdRand(src);
            WriteU64(hasher, out);
        }
    }
}

void SeedFast(CSHA512& hasher) noexcept { SeedFastImpl(hasher); }
void SeedSlow(CSHA512& hasher) noexcept { SeedSlowImpl(hasher, GetRNGState()); }

uint64_t StateCounter() noexcept { return GetRNGState().Counter(); }

} // namespace random_detail

void GetRandBytes(Span<unsigned char> bytes) noexcept { ProcRand(bytes.data(), bytes.size(), RNGLevel::FAST); }
void GetStrongRandBytes(Span<unsigned char> bytes) noexcept { ProcRand(bytes.data(), bytes.size(), RNGLevel::SLOW); }
void RandAddPeriodic() noexcept { ProcRand(nullptr, 0, RNGLevel::PERIODIC); }
void RandAddEvent(uint32_t event_info) noexcept { GetRNGState().AddEvent(event_info); }

void RandomInit()
{
    ProcRand(nullptr, 0, RNGLevel::FAST);
    ReportHardwareRand();
}

bool Random_SanityCheck()
{
    const Sources& src = Active();
    const uint64_t start = src.tsc();

    // Every byte position must be seen non-zero at least once within 1024 tries.
    static constexpr int MAX_TRIES{1024};
    unsigned char data[32];
    bool overwritten[32] = {};
    int num_overwritten;
    int tries = 0;
    do {
        std::memset(data, 0, sizeof(data));
        GetOSRand(src, data);
        for (int x = 0; x < 32; ++x) overwritten[x] |= (data[x] != 0);
        num_overwritten = 0;
        for (int x = 0; x < 32; ++x) num_overwritten += overwritten[x];
        ++tries;
    } while (num_overwritten < 32 && tries < MAX_TRIES);
    if (num_overwritten != 32) return false;

    // The counter must move across a short sleep.
    UninterruptibleSleep(1ms);
    const uint64_t stop = src.tsc();
    if (stop == start) return false;

    CSHA512 to_add;
    WriteU64(to_add, start);
    WriteU64(to_add, stop);
    GetRNGState().MixExtract(nullptr, 0, std::move(to_add), false);
    return true;
}

// FastRandomContext

namespace {
constexpr std::byte ZERO_KEY[ChaCha20::KEYLEN]{};
} // namespace

FastRandomContext::FastRandomContext(bool fDeterministic) noexcept
    : requires_seed{!fDeterministic}, rng{ZERO_KEY}
{
}

void FastRandomContext::RandomSeed() noexcept
{
    unsigned char key[32];
    GetRandBytes(key);
    rng.SetKey(MakeByteSpan(key));
    memory_cleanse(key, sizeof(key));
    requires_seed = false;
}

uint256 FastRandomContext::Random256() noexcept
{
    uint256 ret;
    fillrand(MakeWritableByteSpan(ret));
    return ret;
}

std::vector<unsigned char> FastRandomContext::RandomBytes(size_t len) noexcept
{
    std::vector<unsigned char> ret(len);
    fillrand(MakeWritableByteSpan(ret));
    return ret;
}

double MakeExponentiallyDistributed(uint64_t uniform) noexcept
{
    // 53 high bits give an exact double in [0, 1).
    const double x = static_cast<double>(uniform >> 11) * 0x1.0p-53;
    return -std::log1p(-x);
}
