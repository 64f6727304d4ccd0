#ifndef VK_BENCH_BENCH_KEYS_H
#define VK_BENCH_BENCH_KEYS_H

#include <key.h>

#include <cstddef>
#include <vector>

/** A master extended key from a seed of 32 bytes of b: fixed keys, distinct per row. */
inline CExtKey BenchMasterKey(std::byte b)
{
    const std::vector<std::byte> seed(32, b);
    CExtKey key;
    key.SetSeed(seed);
    return key;
}

#endif // VK_BENCH_BENCH_KEYS_H
