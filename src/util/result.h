#ifndef VORLENT_UTIL_RESULT_H
#define VORLENT_UTIL_RESULT_H

#include <util/translation.h>

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace util {

/** The error form given to a Result: Result<T> r{util::Error{message}}. */
struct Error {
    bilingual_str message;
};

/**
 * The outcome of a fallible operation: a value of type M, or an error message. Result<void>
 * carries no value. Reading the value of an error, or the error of a success, is a caller bug.
 */
template <class M>
class Result
{
private:
    using T = std::conditional_t<std::is_same_v<M, void>, std::monostate, M>;
    std::variant<bilingual_str, T> m_variant;

    template <typename FT>
    friend bilingual_str ResultErrorString(const Result<FT>& result);

public:
    Result()
        requires std::is_same_v<M, void>
        : m_variant{std::in_place_index<1>, std::monostate{}}
    {
    }
    Result(T obj)
        requires(!std::is_same_v<M, void>)
        : m_variant{std::in_place_index<1>, std::move(obj)}
    {
    }
    Result(Error error) : m_variant{std::in_place_index<0>, std::move(error.message)} {}

    bool has_value() const noexcept { return m_variant.index() == 1; }
    explicit operator bool() const noexcept { return has_value(); }

    const T& value() const
    {
        assert(has_value());
        return std::get<1>(m_variant);
    }
    T& value()
    {
        assert(has_value());
        return std::get<1>(m_variant);
    }
    template <class U>
    T value_or(U&& default_value) const&
    {
        return has_value() ? value() : std::forward<U>(default_value);
    }
    template <class U>
    T value_or(U&& default_value) &&
    {
        return has_value() ? std::move(value()) : std::forward<U>(default_value);
    }
    const T* operator->() const { return &value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    T& operator*() { return value(); }
};

/** A copy of the error message; empty for a success. */
template <typename T>
bilingual_str ResultErrorString(const Result<T>& result)
{
    return result ? bilingual_str{} : std::get<0>(result.m_variant);
}

} // namespace util

using util::ResultErrorString;

#endif // VORLENT_UTIL_RESULT_H
