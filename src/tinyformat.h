#ifndef VORLENT_TINYFORMAT_H
#define VORLENT_TINYFORMAT_H

// Type-safe printf-style formatting. The conversion letter never says how to
// read an argument: each argument is written by its own type's stream
// insertion, and the letter, flags, width and precision only set the stream's
// formatting state for that one argument.

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <ios>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace tinyformat {

/** Thrown for every malformed format and every mismatch between format and arguments. */
class format_error : public std::runtime_error
{
public:
    explicit format_error(const std::string& what) : std::runtime_error(what) {}
};

namespace detail {

template <typename T>
inline constexpr bool is_char_v = std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

/** Character pointers and arrays: zero-terminated text. */
template <typename T>
inline constexpr bool is_cstring_v = [] {
    if constexpr (std::is_array_v<T>) {
        return is_char_v<std::remove_cv_t<std::remove_extent_t<T>>>;
    } else if constexpr (std::is_pointer_v<T>) {
        return is_char_v<std::remove_cv_t<std::remove_pointer_t<T>>>;
    } else {
        return false;
    }
}();

inline bool IsIntegerLetter(char c)
{
    return c == 'd' || c == 'i' || c == 'o' || c == 'u' || c == 'x' || c == 'X';
}

/**
 * The value as an int, floating point truncated toward zero. Out-of-range floating-point values
 * clamp to the int range and NaN gives 0: converting them directly is undefined behaviour.
 */
template <typename T>
int ToIntTruncated(const T& value)
{
    if constexpr (std::is_floating_point_v<T>) {
        if (value != value) return 0;
        if (value <= static_cast<T>(INT_MIN)) return INT_MIN;
        if (value >= static_cast<T>(INT_MAX)) return INT_MAX;
    }
    return static_cast<int>(value);
}

/** Default-formatted text of the value, cut to ntrunc characters, written unformatted. */
template <typename T>
void writeTruncated(std::ostream& out, const T& value, int ntrunc)
{
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        const std::string_view text{value};
        out.write(text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(ntrunc)));
    } else {
        std::ostringstream tmp;
        tmp << value;
        const std::string text = tmp.str();
        out.write(text.data(), std::min<std::size_t>(text.size(), static_cast<std::size_t>(ntrunc)));
    }
}

template <typename T>
void formatValue(std::ostream& out, const char* /*fmtBegin*/, const char* fmtEnd, int ntrunc, const T& value)
{
    const char letter = fmtEnd[-1];
    if constexpr (is_char_v<T>) {
        if (IsIntegerLetter(letter)) {
            out << static_cast<int>(value);
        } else if (ntrunc >= 0) {
            out.write(reinterpret_cast<const char*>(&value), ntrunc > 0 ? 1 : 0);
        } else {
            out << static_cast<char>(value);
        }
    } else if constexpr (is_cstring_v<T>) {
        const char* s = reinterpret_cast<const char*>(static_cast<std::decay_t<const T&>>(value));
        if (letter == 'p') {
            out << static_cast<const void*>(s);
        } else if (ntrunc >= 0) {
            out.write(s, static_cast<std::streamsize>(strnlen(s, static_cast<std::size_t>(ntrunc))));
        } else {
            out << s;
        }
    } else {
        if constexpr (std::is_convertible_v<const T&, char>) {
            if (letter == 'c') {
                if constexpr (std::is_floating_point_v<T>) {
                    out << static_cast<char>(ToIntTruncated(value));
                } else {
                    out << static_cast<char>(value);
                }
                return;
            }
        }
        if constexpr (std::is_convertible_v<const T&, const void*>) {
            if (letter == 'p') {
                out << static_cast<const void*>(value);
                return;
            }
        }
        if (ntrunc >= 0) {
            writeTruncated(out, value, ntrunc);
        } else {
            out << value;
        }
    }
}

template <typename T>
int convertToInt(const T& value)
{
    if constexpr (std::is_convertible_v<const T&, int> && !is_cstring_v<T>) {
        if constexpr (std::is_arithmetic_v<T>) {
            return ToIntTruncated(value);
        } else {
            return static_cast<int>(value);
        }
    } else {
        throw format_error("tinyformat: Cannot convert from argument type to integer for use as variable width or precision");
    }
}

/** A type-erased reference to one argument; valid only for the duration of one call. */
class FormatArg
{
public:
    template <typename T>
    explicit FormatArg(const T& value)
        : m_value(static_cast<const void*>(&value)), m_formatImpl(&formatImpl<T>), m_toIntImpl(&toIntImpl<T>)
    {
    }

    void format(std::ostream& out, const char* fmtBegin, const char* fmtEnd, int ntrunc) const
    {
        m_formatImpl(out, fmtBegin, fmtEnd, ntrunc, m_value);
    }
    int toInt() const { return m_toIntImpl(m_value); }

private:
    template <typename T>
    static void formatImpl(std::ostream& out, const char* fmtBegin, const char* fmtEnd, int ntrunc, const void* value)
    {
        formatValue(out, fmtBegin, fmtEnd, ntrunc, *static_cast<const T*>(value));
    }
    template <typename T>
    static int toIntImpl(const void* value)
    {
        return convertToInt(*static_cast<const T*>(value));
    }

    const void* m_value;
    void (*m_formatImpl)(std::ostream&, const char*, const char*, int, const void*);
    int (*m_toIntImpl)(const void*);
};

/** The engine behind every entry point. */
void formatImpl(std::ostream& out, const char* fmt, const FormatArg* args, int numArgs);

} // namespace detail

template <typename... Args>
void format(std::ostream& out, const char* fmt, const Args&... args)
{
    const std::array<detail::FormatArg, sizeof...(Args)> list{detail::FormatArg(args)...};
    detail::formatImpl(out, fmt, list.data(), static_cast<int>(list.size()));
}

template <typename... Args>
std::string format(const char* fmt, const Args&... args)
{
    std::ostringstream oss;
    format(oss, fmt, args...);
    return oss.str();
}

/** The format is read up to its first NUL character. */
template <typename... Args>
std::string format(const std::string& fmt, const Args&... args)
{
    return format(fmt.c_str(), args...);
}

} // namespace tinyformat

namespace tfm = tinyformat;

#define strprintf tfm::format

#endif // VORLENT_TINYFORMAT_H
