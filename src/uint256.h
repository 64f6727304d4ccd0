#ifndef VORLENT_UINT256_H
#define VORLENT_UINT256_H

#include <crypto/common.h>
#include <crypto/hex_base.h>
#include <span.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

/**
 * Opaque blob of BITS/8 bytes: hashes and identifiers. Byte 0 is the first byte a hash
 * function produces and the first serialised; ordering is plain byte order from byte 0,
 * the hex text shows the bytes in reverse so that it reads as a big-endian number.
 */
template <unsigned int BITS>
class base_blob
{
protected:
    static constexpr int WIDTH = BITS / 8;
    static_assert(BITS % 8 == 0, "base_blob holds whole bytes");
    std::array<uint8_t, WIDTH> m_data;

public:
    constexpr base_blob() : m_data() {}
    /** One-byte constructor, for ZERO and ONE. */
    constexpr explicit base_blob(uint8_t v) : m_data{v} {}
    constexpr explicit base_blob(Span<const unsigned char> vch)
    {
        // A length mismatch is a caller bug; copy what fits and keep the rest zero.
        m_data = {};
        std::copy_n(vch.begin(), std::min<size_t>(vch.size(), WIDTH), m_data.begin());
    }

    constexpr bool IsNull() const
    {
        return std::all_of(m_data.begin(), m_data.end(), [](uint8_t v) { return v == 0; });
    }
    constexpr void SetNull() { m_data.fill(0); }

    /** Lexicographic byte comparison from byte 0; not the numeric order. */
    int Compare(const base_blob& other) const { return std::memcmp(m_data.data(), other.m_data.data(), WIDTH); }
    friend bool operator==(const base_blob& a, const base_blob& b) { return a.Compare(b) == 0; }
    friend bool operator!=(const base_blob& a, const base_blob& b) { return a.Compare(b) != 0; }
    friend bool operator<(const base_blob& a, const base_blob& b) { return a.Compare(b) < 0; }

    /** Lower-case hex, bytes in reverse memory order. */
    std::string GetHex() const
    {
        uint8_t rev[WIDTH];
        std::reverse_copy(m_data.begin(), m_data.end(), rev);
        return HexStr(rev);
    }
    /**
     * Lenient hex parse: surrounding whitespace and a "0x" prefix are dropped, digits
     * are read up to the first non-digit, and the rightmost 2*WIDTH of them fill the
     * blob from byte 0 (the least significant end). Never fails.
     */
    void SetHexDeprecated(std::string_view str);
    std::string ToString() const { return GetHex(); }

    constexpr const unsigned char* data() const { return m_data.data(); }
    constexpr unsigned char* data() { return m_data.data(); }
    constexpr unsigned char* begin() { return m_data.data(); }
    constexpr unsigned char* end() { return m_data.data() + WIDTH; }
    constexpr const unsigned char* begin() const { return m_data.data(); }
    constexpr const unsigned char* end() const { return m_data.data() + WIDTH; }
    static constexpr unsigned int size() { return WIDTH; }

    /** Little-endian 64-bit word at byte offset 8*pos. */
    constexpr uint64_t GetUint64(int pos) const
    {
        if (std::is_constant_evaluated()) {
            uint64_t x = 0;
            for (int i = 7; i >= 0; --i) x = (x << 8) | m_data[8 * pos + i];
            return x;
        }
        // One load: the byte loop is not merged at -O2, and SipHash of hash-table keys reads these.
        return ReadLE64(m_data.data() + 8 * pos);
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(MakeByteSpan(m_data));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        s.read(MakeWritableByteSpan(m_data));
    }
};

/** 160-bit blob: key and script hashes. */
class uint160 : public base_blob<160>
{
public:
    constexpr uint160() = default;
    constexpr explicit uint160(Span<const unsigned char> vch) : base_blob<160>(vch) {}
};

/** 256-bit blob: transaction and block hashes. */
class uint256 : public base_blob<256>
{
public:
    constexpr uint256() = default;
    constexpr explicit uint256(uint8_t v) : base_blob<256>(v) {}
    constexpr explicit uint256(Span<const unsigned char> vch) : base_blob<256>(vch) {}
    static const uint256 ZERO;
    static const uint256 ONE;
};

#endif // VORLENT_UINT256_H
