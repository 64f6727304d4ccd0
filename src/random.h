#ifndef VORLENT_RANDOM_H
#define VORLENT_RANDOM_H

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <span.h>
#include <uint256.h>

#include <bit>
#include <cassert>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

class CSHA512;

/*
 * The process-wide generator keeps a 32-byte secret state in locked memory. Every
 * request hashes freshly gathered entropy with the state and a counter through
 * SHA-512 and splits the digest into output and the next state. The first request
 * of the process also runs a one-time start-up seeding (hardware generator,
 * operating system, environment, 100 ms of hash strengthening).
 *
 * All functions here are thread-safe and never throw; an entropy failure of the
 * operating system ends the process.
 */

/** At most 32 bytes from a fast request: no system call. For nonces, salts and
 *  keys made at run time. */
void GetRandBytes(Span<unsigned char> bytes) noexcept;
/** At most 32 bytes from a slow request (the operating system's entropy mixed
 *  in). For private keys and master keys. */
void GetStrongRandBytes(Span<unsigned char> bytes) noexcept;
/** Periodic reseeding with the dynamic environment and 10 ms strengthening. */
void RandAddPeriodic() noexcept;
/** Cheap: feeds an event value into a side hasher that the next slow or periodic
 *  request mixes in. */
void RandAddEvent(uint32_t event_info) noexcept;
/** Seed now (at start-up rather than at some later first use) and log which
 *  hardware generators are used. */
void RandomInit();
/** False when the operating system's entropy or the time-stamp counter looks broken. */
bool Random_SanityCheck();

/** A uniform 64-bit value mapped to an exponential distribution with mean 1. */
double MakeExponentiallyDistributed(uint64_t uniform) noexcept;

/**
 * A cheap ChaCha20 keystream generator, keyed once with 32 bytes from GetRandBytes
 * at its first draw, or with zeros in deterministic mode. It gathers no entropy
 * after that. Not thread-safe: one owner at a time.
 */
class FastRandomContext
{
public:
    explicit FastRandomContext(bool fDeterministic = false) noexcept;

    FastRandomContext(const FastRandomContext&) = delete;
    FastRandomContext& operator=(const FastRandomContext&) = delete;

    /** Key the stream from GetRandBytes; buffered bits stay. */
    void RandomSeed() noexcept;

    /** The next 8 keystream bytes, little-endian. */
    uint64_t Random64() noexcept
    {
        if (requires_seed) RandomSeed();
        std::byte buf[8];
        rng.Keystream(buf);
        return ReadLE64(UCharCast(buf));
    }

    /** A value below 2^bits (0 <= bits <= 64); small draws share keystream words. */
    uint64_t RandomBits(int bits) noexcept
    {
        assert(bits >= 0 && bits <= 64);
        if (bits == 64) return Random64();
        uint64_t ret;
        if (bits <= bitbuf_size) {
            ret = bitbuf;
            bitbuf >>= bits;
            bitbuf_size -= bits;
        } else {
            const uint64_t gen = Random64();
            ret = (gen << bitbuf_size) | bitbuf;
            bitbuf = gen >> (bits - bitbuf_size);
            bitbuf_size = 64 + bitbuf_size - bits;
        }
        return ret & ((uint64_t{1} << bits) - 1);
    }

    uint32_t Random32() noexcept { return static_cast<uint32_t>(RandomBits(32)); }
    bool RandomBool() noexcept { return RandomBits(1) != 0; }

    /** Uniform over the whole range of an unsigned type (RandomBits of its width). */
    template <std::unsigned_integral I>
    I RandomFull() noexcept
    {
        return static_cast<I>(RandomBits(std::numeric_limits<I>::digits));
    }

    /** Uniform in [0, range), range >= 1, by rejection over the bit width of range - 1. */
    template <std::integral I>
    I RandomRange(I range) noexcept
    {
        static_assert(sizeof(I) <= 8);
        assert(range > 0);
        using U = std::make_unsigned_t<I>;
        const uint64_t maxval = static_cast<U>(range) - 1;
        const int bits = std::bit_width(maxval);
        while (true) {
            const uint64_t ret = RandomBits(bits);
            if (ret <= maxval) return static_cast<I>(ret);
        }
    }
    /** A duration of the same unit in [0, range). */
    template <typename Rep, typename Period>
    std::chrono::duration<Rep, Period> RandomRange(std::chrono::duration<Rep, Period> range) noexcept
    {
        return std::chrono::duration<Rep, Period>{RandomRange(range.count())};
    }

    /** The next keystream bytes; buffered bits are neither used nor changed. */
    void fillrand(Span<std::byte> output) noexcept
    {
        if (requires_seed) RandomSeed();
        rng.Keystream(output);
    }
    uint256 Random256() noexcept;
    std::vector<unsigned char> RandomBytes(size_t len) noexcept;

    /** Exponentially distributed with the given mean, rounded to the nearest microsecond. */
    std::chrono::microseconds RandomExponentialDuration(std::chrono::microseconds mean) noexcept
    {
        const double unscaled = MakeExponentiallyDistributed(Random64());
        return std::chrono::microseconds{static_cast<int64_t>(static_cast<double>(mean.count()) * unscaled + 0.5L)};
    }

    // A uniform random bit generator for the standard shuffles and distributions.
    using result_type = uint64_t;
    static constexpr uint64_t min() noexcept { return 0; }
    static constexpr uint64_t max() noexcept { return std::numeric_limits<uint64_t>::max(); }
    uint64_t operator()() noexcept { return Random64(); }

private:
    uint64_t bitbuf{0};
    int bitbuf_size{0};
    bool requires_seed;
    ChaCha20 rng;
};

namespace random_detail {

/** One CPUID query: leaf, sub-leaf -> eax, ebx, ecx, edx. */
struct CpuidResult {
    uint32_t eax, ebx, ecx, edx;
};
using CpuidFn = CpuidResult (*)(uint32_t leaf, uint32_t subleaf);
/** The processor's CPUID; all zeros on other processors. */
CpuidResult NativeCpuid(uint32_t leaf, uint32_t subleaf);

/**
 * What the generator takes from the processor and the operating system. The
 * native set is probed once, when the generator state is made; tests put their
 * own in place to reach every path.
 */
struct Sources {
    bool rdrand{false};
    bool rdseed{false};
    /** One attempt: true on success; out holds what the attempt left either way. */
    bool (*rdrand_step)(uint64_t& out){nullptr};
    bool (*rdseed_step)(uint64_t& out){nullptr};
    void (*pause)(){nullptr};
    /** The time-stamp counter (a fine-grained clock off x86). */
    uint64_t (*tsc)(){nullptr};
    /** Fill len (at most 256) bytes; 0 on success. */
    int (*os_entropy)(unsigned char* buf, size_t len){nullptr};
};

/** The hardware flags as CPUID reports them (checking the highest leaf first). */
Sources DetectSources(CpuidFn cpuid);
/** Use sources (null: the native ones) from now on; returns the previous choice. */
const Sources* SetSources(const Sources* sources) noexcept;

/** The gathering of each level, as a request runs it. */
void SeedHardwareFast(CSHA512& hasher) noexcept;
void SeedHardwareSlow(CSHA512& hasher) noexcept;
void SeedFast(CSHA512& hasher) noexcept;
void SeedSlow(CSHA512& hasher) noexcept;

/** How many times the state has been mixed, for tests of the request paths. */
uint64_t StateCounter() noexcept;

} // namespace random_detail

#endif // VORLENT_RANDOM_H
