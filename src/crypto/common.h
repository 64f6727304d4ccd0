/*
 * Converts between integers and byte sequences of a stated byte order, whatever the host's own
 * order. Each function copies the raw bytes and swaps them only when the host order differs from
 * the one in its name. The caller must provide as many accessible bytes as the integer is wide,
 * because nothing here checks a length.
 */
#ifndef VORLENT_CRYPTO_COMMON_H
#define VORLENT_CRYPTO_COMMON_H

#include <bit>
#include <cstdint>
#include <cstring>

// Fixed-endian loads and stores at any alignment. memcpy compiles to a single move
// (plus a byte swap where needed) on every target we build for.

inline uint16_t ReadLE16(const unsigned char* ptr)
{
    // Copying into a local avoids the misaligned access and aliasing violation that dereferencing
    // a cast pointer could cause.
    uint16_t x;
    std::memcpy(&x, ptr, 2);
    return std::endian::native == std::endian::little ? x : __builtin_bswap16(x);
}
inline uint32_t ReadLE32(const unsigned char* ptr)
{
    uint32_t x;
    std::memcpy(&x, ptr, 4);
    // Bytes 01 02 03 04 give 0x04030201 here and 0x01020304 in ReadBE32.
    return std::endian::native == std::endian::little ? x : __builtin_bswap32(x);
}
inline uint64_t ReadLE64(const unsigned char* ptr)
{
    uint64_t x;
    std::memcpy(&x, ptr, 8);
    return std::endian::native == std::endian::little ? x : __builtin_bswap64(x);
}
inline void WriteLE16(unsigned char* ptr, uint16_t x)
{
    if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap16(x);
    std::memcpy(ptr, &x, 2);
}
inline void WriteLE32(unsigned char* ptr, uint32_t x)
{
    // x is a by-value parameter, so swapping it in place does not affect the caller's variable.
    if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap32(x);
    std::memcpy(ptr, &x, 4);
}
inline void WriteLE64(unsigned char* ptr, uint64_t x)
{
    if constexpr (std::endian::native != std::endian::little) x = __builtin_bswap64(x);
    std::memcpy(ptr, &x, 8);
}
inline uint16_t ReadBE16(const unsigned char* ptr)
{
    uint16_t x;
    std::memcpy(&x, ptr, 2);
    return std::endian::native == std::endian::big ? x : __builtin_bswap16(x);
}
inline uint32_t ReadBE32(const unsigned char* ptr)
{
    uint32_t x;
    std::memcpy(&x, ptr, 4);
    // The test is the mirror image of the LE readers': here a little-endian host is the one that
    // swaps.
    return std::endian::native == std::endian::big ? x : __builtin_bswap32(x);
}
inline uint64_t ReadBE64(const unsigned char* ptr)
{
    uint64_t x;
    std::memcpy(&x, ptr, 8);
    return std::endian::native == std::endian::big ? x : __builtin_bswap64(x);
}
inline void WriteBE16(unsigned char* ptr, uint16_t x)
{
    if constexpr (std::endian::native != std::endian::big) x = __builtin_bswap16(x);
    std::memcpy(ptr, &x, 2);
}
inline void WriteBE32(unsigned char* ptr, uint32_t x)
{
    if constexpr (std::endian::native != std::endian::big) x = __builtin_bswap32(x);
    std::memcpy(ptr, &x, 4);
}
inline void WriteBE64(unsigned char* ptr, uint64_t x)
{
    // The swap must come before the copy, which takes the bytes of x exactly as they lie in
    // memory.
    if constexpr (std::endian::native != std::endian::big) x = __builtin_bswap64(x);
    std::memcpy(ptr, &x, 8);
}

#endif // VORLENT_CRYPTO_COMMON_H
