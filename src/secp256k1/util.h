// Small helpers shared by the curve library: checking-build assertions and
// the argument-check convention of the interface functions.
#ifndef VK_SECP256K1_UTIL_H
#define VK_SECP256K1_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef VK_SECP256K1_VERIFY
[[noreturn]] inline void secp256k1_verify_fail(const char* cond, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, cond);
    std::abort();
}
#define VERIFY_CHECK(cond)                                                  \
    do {                                                                    \
        if (!(cond)) secp256k1_verify_fail(#cond, __FILE__, __LINE__);      \
    } while (0)
#else
#define VERIFY_CHECK(cond) \
    do {                   \
    } while (0)
#endif

// Native 128-bit integers carry the 64x64-bit products and the signed
// accumulators of the inversion; the results are those of the word schedules.
typedef unsigned __int128 secp256k1_uint128;
typedef __int128 secp256k1_int128;

// Overwrites memory in a way the compiler may not drop, for secret temporaries.
static inline void secp256k1_memclear(void* p, size_t len)
{
    std::memset(p, 0, len);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// r = flag ? a : r over n words, in constant time. The flag passes through a
// volatile so that the compiler cannot turn the selection into a branch.
static inline __attribute__((always_inline)) void secp256k1_words_cmov(uint64_t* r, const uint64_t* a, size_t n, int flag)
{
    volatile int vflag = flag;
    const uint64_t mask0 = (uint64_t)vflag + ~((uint64_t)0);
    const uint64_t mask1 = ~mask0;
    for (size_t i = 0; i < n; ++i) r[i] = (r[i] & mask0) | (a[i] & mask1);
}

static inline uint32_t secp256k1_read_be32(const unsigned char* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}

static inline void secp256k1_write_be32(unsigned char* p, uint32_t x)
{
    p[0] = (unsigned char)(x >> 24);
    p[1] = (unsigned char)(x >> 16);
    p[2] = (unsigned char)(x >> 8);
    p[3] = (unsigned char)x;
}

static inline uint64_t secp256k1_read_be64(const unsigned char* p)
{
    return (uint64_t)secp256k1_read_be32(p) << 32 | secp256k1_read_be32(p + 4);
}

static inline void secp256k1_write_be64(unsigned char* p, uint64_t x)
{
    secp256k1_write_be32(p, (uint32_t)(x >> 32));
    secp256k1_write_be32(p + 4, (uint32_t)x);
}

#endif
