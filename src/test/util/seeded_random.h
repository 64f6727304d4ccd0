#ifndef VORLENT_TEST_UTIL_SEEDED_RANDOM_H
#define VORLENT_TEST_UTIL_SEEDED_RANDOM_H

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <string>

namespace test_util {
/** The random inputs of one test, repeatable on demand. The seed is the decimal
 *  value of the environment variable VK_TEST_SEED when it is set, else a fresh
 *  draw. While the object lives, every failure of the test prints the seed (and
 *  it is recorded as the test's "seed" property in the XML report), so that
 *  VK_TEST_SEED=<seed> repeats the failing inputs. Make one per test: a second
 *  object would draw a second seed. */
class SeededRandom
{
public:
    SeededRandom()
        : m_seed{ChooseSeed()}, m_rng{m_seed},
          m_trace{__FILE__, __LINE__, "random inputs: rerun with VK_TEST_SEED=" + std::to_string(m_seed)}
    {
        ::testing::Test::RecordProperty("seed", std::to_string(m_seed));
    }
    SeededRandom(const SeededRandom&) = delete;
    SeededRandom& operator=(const SeededRandom&) = delete;

    uint64_t Seed() const { return m_seed; }
    uint64_t Next() { return m_rng(); }
    void Fill(std::span<std::byte> out)
    {
        for (std::byte& b : out) b = std::byte(m_rng());
    }

private:
    static uint64_t ChooseSeed()
    {
        if (const char* env = std::getenv("VK_TEST_SEED"); env && *env) {
            char* end = nullptr;
            const unsigned long long value = std::strtoull(env, &end, 10);
            if (*end == '\0') return value;
            ADD_FAILURE() << "VK_TEST_SEED is not a decimal number: \"" << env << "\"; drawing a seed";
        }
        std::random_device device;
        return (uint64_t{device()} << 32) | device();
    }

    const uint64_t m_seed;
    std::mt19937_64 m_rng;
    ::testing::ScopedTrace m_trace;
};
} // namespace test_util

#endif // VORLENT_TEST_UTIL_SEEDED_RANDOM_H
