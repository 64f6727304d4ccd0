#ifndef VORLENT_SPAN_H
#define VORLENT_SPAN_H

#include <cstddef>
#include <span>
#include <type_traits>

/** A view of a contiguous range; the system's one span type. */
template <typename T>
using Span = std::span<T>;

/** Bytes of any contiguous range as std::byte. */
template <typename V>
auto MakeByteSpan(V&& v) noexcept
{
    return std::as_bytes(std::span{std::forward<V>(v)});
}
template <typename V>
auto MakeWritableByteSpan(V&& v) noexcept
{
    return std::as_writable_bytes(std::span{std::forward<V>(v)});
}

inline unsigned char* UCharCast(char* c) { return reinterpret_cast<unsigned char*>(c); }
inline unsigned char* UCharCast(unsigned char* c) { return c; }
inline unsigned char* UCharCast(signed char* c) { return reinterpret_cast<unsigned char*>(c); }
inline unsigned char* UCharCast(std::byte* c) { return reinterpret_cast<unsigned char*>(c); }
inline const unsigned char* UCharCast(const char* c) { return reinterpret_cast<const unsigned char*>(c); }
inline const unsigned char* UCharCast(const unsigned char* c) { return c; }
inline const unsigned char* UCharCast(const signed char* c) { return reinterpret_cast<const unsigned char*>(c); }
inline const unsigned char* UCharCast(const std::byte* c) { return reinterpret_cast<const unsigned char*>(c); }

/** The same bytes as unsigned char. */
template <typename T, std::size_t N>
auto UCharSpanCast(std::span<T, N> s)
{
    using U = std::remove_pointer_t<decltype(UCharCast(s.data()))>;
    return std::span<U>{UCharCast(s.data()), s.size()};
}

/** Bytes of any contiguous range of byte-sized elements as unsigned char. */
template <typename V>
auto MakeUCharSpan(V&& v) -> decltype(UCharSpanCast(std::span{std::forward<V>(v)}))
{
    return UCharSpanCast(std::span{std::forward<V>(v)});
}

#endif // VORLENT_SPAN_H
