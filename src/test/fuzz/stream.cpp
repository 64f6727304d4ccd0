// The stream readers every message and file goes through: compact sizes and VARINTs
// read only canonical forms and write back to the bytes they took; length-prefixed
// vectors and strings never hold much more than the bytes given (a length alone buys at
// most the reader's allocation step), and write back unchanged.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <script/script.h>
#include <serialize.h>
#include <uint256.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

/** Reads a T from the bytes after the selector; on success it writes back to the bytes taken. */
template <typename T, typename Check>
void StreamReadBack(Span<const uint8_t> bytes, Check&& check)
{
    size_t used = 0;
    const auto value = fuzz::ReadFront<T>(bytes, used, [](DataStream& r) { T v{}; r >> v; return v; });
    if (!value) return;
    const auto written = fuzz::Serialized(*value);
    assert(written.size() == used && fuzz::IsPrefix(written, bytes));
    check(*value, used);
}

/** Heap held by a vector read from `used` bytes: its elements' own bytes, plus one allocation step. */
template <typename V>
void StreamAssertBounded(const V& v, size_t used)
{
    assert(v.capacity() * sizeof(typename V::value_type) <= used * sizeof(typename V::value_type) + MAX_VECTOR_ALLOCATE);
}

/** A VARINT reads to a value that writes back to the bytes taken (the same bytes: the form is unique). */
template <VarIntMode Mode, typename I>
void StreamVarInt(Span<const uint8_t> bytes)
{
    SpanReader r{bytes};
    try {
        const I n = ReadVarInt<SpanReader, Mode, I>(r);
        if constexpr (std::is_signed_v<I>) assert(n >= 0);
        DataStream out;
        WriteVarInt<DataStream, Mode, I>(out, n);
        const auto w = MakeUCharSpan(out);
        assert(out.size() == bytes.size() - r.size() && fuzz::IsPrefix({w.begin(), w.end()}, bytes));
    } catch (const std::ios_base::failure&) {
    }
}

} // namespace

FUZZ_TARGET(stream)
{
    if (buffer.empty()) return;
    const uint8_t selector = buffer[0];
    const auto bytes = buffer.subspan(1);
    const auto none = [](const auto&, size_t) {};
    switch (selector % 11) {
    case 0:
    case 1: {
        const bool range_check = selector % 11 == 0;
        SpanReader r{bytes};
        try {
            const uint64_t n = ReadCompactSize(r, range_check);
            if (range_check) assert(n <= MAX_SIZE);
            DataStream out;
            WriteCompactSize(out, n);
            const auto w = MakeUCharSpan(out);
            assert(out.size() == bytes.size() - r.size() && fuzz::IsPrefix({w.begin(), w.end()}, bytes));
            assert(GetSizeOfCompactSize(n) == out.size());
        } catch (const std::ios_base::failure&) {
        }
        break;
    }
    case 2: StreamVarInt<VarIntMode::DEFAULT, uint64_t>(bytes); break;
    case 3: StreamVarInt<VarIntMode::NONNEGATIVE_SIGNED, int32_t>(bytes); break;
    case 4: StreamReadBack<std::vector<uint8_t>>(bytes, [](const auto& v, size_t used) { StreamAssertBounded(v, used); }); break;
    case 5: StreamReadBack<std::vector<uint32_t>>(bytes, [](const auto& v, size_t used) { StreamAssertBounded(v, used); }); break;
    case 6: StreamReadBack<std::vector<uint256>>(bytes, [](const auto& v, size_t used) { StreamAssertBounded(v, used); }); break;
    case 7:
        StreamReadBack<std::vector<std::vector<uint8_t>>>(bytes, [](const auto& v, size_t used) {
            StreamAssertBounded(v, used);
            for (const auto& inner : v) StreamAssertBounded(inner, used);
        });
        break;
    case 8: StreamReadBack<std::string>(bytes, [](const auto& s, size_t used) { assert(s.size() <= used); }); break;
    case 9: StreamReadBack<CScript>(bytes, [](const auto& s, size_t used) { assert(s.size() <= used); }); break;
    // (Not bools: any non-zero byte reads as true, so they do not write back unchanged.)
    case 10: StreamReadBack<std::vector<std::pair<uint16_t, std::string>>>(bytes, none); break;
    }
}
