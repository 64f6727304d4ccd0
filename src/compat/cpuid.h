#ifndef VORLENT_COMPAT_CPUID_H
#define VORLENT_COMPAT_CPUID_H

#if defined(__x86_64__)
#include <cstdint>

#define HAVE_GETCPUID

/** Execute CPUID for leaf and sub-leaf; the four result registers. */
inline void GetCPUID(uint32_t leaf, uint32_t subleaf, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d)
{
    __asm__("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subleaf));
}

/**
 * XCR0, the register-state components the operating system saves. Only valid
 * when CPUID leaf 1 reports OSXSAVE (ECX bit 27); otherwise XGETBV faults.
 */
inline uint64_t GetXCR0()
{
    uint32_t lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (uint64_t{hi} << 32) | lo;
}
#endif

#endif // VORLENT_COMPAT_CPUID_H
