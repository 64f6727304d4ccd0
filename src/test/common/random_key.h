#ifndef VORLENT_TEST_COMMON_RANDOM_KEY_H
#define VORLENT_TEST_COMMON_RANDOM_KEY_H

#include <key.h>
#include <test/util/seeded_random.h>

#include <array>
#include <span>

namespace test_common {
/** A valid secret key drawn from the test's seeded generator (the signing
 *  context must be up). */
inline CKey RandomKey(test_util::SeededRandom& rng, bool compressed = true)
{
    std::array<unsigned char, 32> secret;
    CKey key;
    do {
        rng.Fill(std::as_writable_bytes(std::span{secret}));
        key.Set(secret.begin(), secret.end(), compressed);
    } while (!key.IsValid());
    return key;
}
} // namespace test_common

#endif // VORLENT_TEST_COMMON_RANDOM_KEY_H
