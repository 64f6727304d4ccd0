// Shared helpers of the curve library's tests: hex conversion and building
// field elements, scalars and points from the model's tables.
#ifndef VK_TEST_SECP256K1_TEST_UTIL_H
#define VK_TEST_SECP256K1_TEST_UTIL_H

#include <secp256k1/field.h>
#include <secp256k1/group.h>
#include <secp256k1/scalar.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Reads two digits per byte. A leftover digit at the end is dropped, so "abc" gives the single
// byte 0xab, and an empty string gives an empty vector. std::stoi throws on a pair such as "zz".
inline std::vector<unsigned char> FromHex(const char* hex)
{
    std::vector<unsigned char> out;
    const size_t len = std::strlen(hex);
    for (size_t i = 0; i + 1 < len; i += 2) {
        out.push_back((unsigned char)std::stoi(std::string(hex + i, 2), nullptr, 16));
    }
    return out;
}

// Writes lower case, so expected strings must be in lower case to compare equal.
inline std::string ToHex(const unsigned char* p, size_t len)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Needs at least 64 hex digits, because the copy reads 32 bytes whatever FromHex returned. Bytes
// after the first 32 are ignored.
inline std::array<unsigned char, 32> B32(const char* hex)
{
    std::array<unsigned char, 32> out{};
    const std::vector<unsigned char> v = FromHex(hex);
    std::memcpy(out.data(), v.data(), 32);
    return out;
}

// A field element with the given raw limbs, declared of magnitude mag.
inline secp256k1_fe FeLimbs(const uint64_t* limbs, int mag)
{
    secp256k1_fe r;
    std::memcpy(r.n, limbs, sizeof(r.n));
#ifdef VK_SECP256K1_VERIFY
    // Copying raw limbs bypasses the library's own bookkeeping, so it is filled in by hand. The
    // value may be unreduced, hence normalized = 0, and mag must be large enough for the limbs to
    // pass the check.
    r.magnitude = mag;
    r.normalized = 0;
    secp256k1_fe_verify(&r);
#else
    (void)mag;
#endif
    return r;
}

inline secp256k1_fe FeHex(const char* hex)
{
    secp256k1_fe r;
    const auto b = B32(hex);
    EXPECT_TRUE(secp256k1_fe_set_b32_limit(&r, b.data())) << hex;
    return r;
}

// Normalized value of any element as hex.
inline std::string FeStr(const secp256k1_fe& a)
{
    // Normalizes a copy, because one value can have several limb forms and the byte output needs
    // the reduced one.
    secp256k1_fe t = a;
    unsigned char b[32];
    secp256k1_fe_normalize_var(&t);
    secp256k1_fe_get_b32(b, &t);
    return ToHex(b, 32);
}

inline secp256k1_scalar ScHex(const char* hex)
{
    secp256k1_scalar r;
    const auto b = B32(hex);
    // Reduces modulo n and drops the overflow flag, so the hex of n gives 0.
    secp256k1_scalar_set_b32(&r, b.data(), nullptr);
    return r;
}

inline std::string ScStr(const secp256k1_scalar& a)
{
    unsigned char b[32];
    secp256k1_scalar_get_b32(b, &a);
    return ToHex(b, 32);
}

inline secp256k1_ge GeHex(const char* x, const char* y)
{
    secp256k1_ge r;
    const secp256k1_fe fx = FeHex(x), fy = FeHex(y);
    secp256k1_ge_set_xy(&r, &fx, &fy);
    return r;
}

// Affine coordinates of a Jacobian point as "x,y", or "inf".
inline std::string GejAffineStr(const secp256k1_gej& a)
{
    if (a.infinity) return "inf";
    // The conversion takes a non-const pointer and may rescale its input, so it gets a copy.
    secp256k1_gej t = a;
    secp256k1_ge g;
    secp256k1_ge_set_gej_var(&g, &t);
    return FeStr(g.x) + "," + FeStr(g.y);
}

inline std::string GeStr(const secp256k1_ge& a)
{
    if (a.infinity) return "inf";
    return FeStr(a.x) + "," + FeStr(a.y);
}

// A fixed-seed generator: tests are reproducible.
inline std::mt19937_64& TestRng()
{
    // One generator serves the whole process, so the values a test draws depend on the draws made
    // before it.
    static std::mt19937_64 rng(0x5eed5eedULL);
    return rng;
}

inline std::array<unsigned char, 32> RandomBytes32()
{
    std::array<unsigned char, 32> b;
    for (auto& c : b) c = (unsigned char)TestRng()();
    return b;
}

inline secp256k1_scalar RandomScalar()
{
    secp256k1_scalar s;
    const auto b = RandomBytes32();
    secp256k1_scalar_set_b32(&s, b.data(), nullptr);
    return s;
}

// Plain double-and-add reference over the variable-time formulas.
inline void RefMul(secp256k1_gej* r, const secp256k1_ge* a, const secp256k1_scalar* k)
{
    // Starting from infinity, leading zero bits change nothing and k = 0 gives infinity. For k =
    // 5, binary 101, r goes through a, 2a and 4a + a.
    secp256k1_gej_set_infinity(r);
    for (int i = 255; i >= 0; --i) {
        secp256k1_gej_double_var(r, r);
        if (secp256k1_scalar_get_bits_var(k, (unsigned int)i, 1)) secp256k1_gej_add_ge_var(r, r, a, nullptr);
    }
}

#endif
