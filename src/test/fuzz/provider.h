#ifndef VORLENT_TEST_FUZZ_PROVIDER_H
#define VORLENT_TEST_FUZZ_PROVIDER_H

#include <span.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

/**
 * Splits one fuzz input into typed values. Integers and choices come from the end of the
 * input, byte strings from the front, so that the mutator can change one without
 * shifting the other; an exhausted input yields zeros and empty strings. The replay build
 * is compiled by a compiler without clang's FuzzedDataProvider, hence this small one.
 */
class FuzzSplitter
{
public:
    explicit FuzzSplitter(Span<const uint8_t> data) : m_data{data} {}

    size_t remaining() const { return m_data.size(); }

    template <typename T>
    T Integral()
    {
        return IntegralInRange<T>(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }

    /** A value in [min, max]. */
    template <typename T>
    T IntegralInRange(T min, T max)
    {
        static_assert(std::is_integral_v<T> && sizeof(T) <= 8);
        using U = std::make_unsigned_t<T>;
        const uint64_t range = static_cast<uint64_t>(static_cast<U>(max) - static_cast<U>(min));
        uint64_t result = 0;
        size_t used = 0;
        while (used < sizeof(T) * 8 && (range >> used) != 0 && !m_data.empty()) {
            result = (result << 8) | m_data.back();
            m_data = m_data.first(m_data.size() - 1);
            used += 8;
        }
        if (range != std::numeric_limits<uint64_t>::max()) result %= range + 1;
        return static_cast<T>(static_cast<U>(static_cast<U>(min) + static_cast<U>(result)));
    }

    bool Bool() { return IntegralInRange<uint8_t>(0, 1) == 1; }

    /** Up to max_len bytes from the front: a length first, then the bytes. */
    std::vector<uint8_t> Bytes(size_t max_len)
    {
        const size_t wanted = IntegralInRange<size_t>(0, max_len); // before the size: it consumes
        const size_t len = std::min(wanted, m_data.size());
        std::vector<uint8_t> out(m_data.begin(), m_data.begin() + len);
        m_data = m_data.subspan(len);
        return out;
    }

    std::string String(size_t max_len)
    {
        const std::vector<uint8_t> b = Bytes(max_len);
        return std::string(b.begin(), b.end());
    }

    std::vector<uint8_t> RemainingBytes()
    {
        std::vector<uint8_t> out(m_data.begin(), m_data.end());
        m_data = {};
        return out;
    }

    std::string RemainingString()
    {
        const std::vector<uint8_t> b = RemainingBytes();
        return std::string(b.begin(), b.end());
    }

    template <typename T, size_t N>
    T PickValue(const T (&values)[N])
    {
        return values[IntegralInRange<size_t>(0, N - 1)];
    }

private:
    Span<const uint8_t> m_data;
};

#endif // VORLENT_TEST_FUZZ_PROVIDER_H
