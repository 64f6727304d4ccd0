// Script numbers as read from the stack: what reads minimally encoded writes back to the
// same bytes, and the arithmetic the interpreter does on them stays defined.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <script/script.h>


FUZZ_TARGET(script_num)
{
    FuzzSplitter in{buffer};
    const bool minimal = in.Bool();
    const size_t max_size = in.Bool() ? 5 : CScriptNum::nDefaultMaxNumSize;
    const int64_t other = in.Integral<int64_t>();
    const std::vector<unsigned char> bytes = in.RemainingBytes();
    try {
        const CScriptNum num{bytes, minimal, max_size};
        const std::vector<unsigned char> again = num.getvch();
        if (minimal) assert(again == bytes);
        assert(CScriptNum(again, true, max_size) == num);
        (void)num.getint();
        // What the interpreter adds and subtracts: operands of at most 5 bytes.
        const CScriptNum small{bytes.size() <= 4 ? other % (int64_t{1} << 31) : 0};
        (void)(num + small);
        (void)(num - small);
        (void)(-num);
        assert((num < small) == (num.GetInt64() < small.GetInt64()));
    } catch (const scriptnum_error&) {
        assert(bytes.size() > max_size || minimal);
    }
    // Any 64-bit value writes to bytes that read back, when short enough.
    const std::vector<unsigned char> written = CScriptNum::serialize(other);
    if (written.size() <= 8) {
        assert(CScriptNum(written, true, 8).GetInt64() == other);
    }
}
