// The JSON reader (RPC requests, settings and other files): what it accepts writes back,
// compact or indented, to text that reads again to the same value; nesting stays within
// the reader's depth limit, and numbers convert without undefined behaviour.
#include <test/fuzz/fuzz.h>

#include <univalue/univalue.h>

#include <string>
#include <string_view>

namespace {

size_t JsonDepth(const UniValue& v)
{
    if (!v.isArray() && !v.isObject()) return 0;
    size_t deepest = 0;
    for (const UniValue& child : v.getValues()) deepest = std::max(deepest, JsonDepth(child));
    return deepest + 1;
}

void JsonTouchNumbers(const UniValue& v)
{
    if (v.isNum()) {
        try {
            (void)v.getInt<int64_t>();
        } catch (const std::runtime_error&) {
        }
        try {
            (void)v.get_real();
        } catch (const std::runtime_error&) {
        }
    }
    if (v.isArray() || v.isObject()) {
        for (const UniValue& child : v.getValues()) JsonTouchNumbers(child);
    }
}

} // namespace

FUZZ_TARGET(json)
{
    const std::string_view text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};
    UniValue value;
    if (!value.read(text)) return;
    assert(JsonDepth(value) <= 512);
    if (value.isObject()) assert(value.getKeys().size() == value.getValues().size());
    const std::string compact = value.write();
    UniValue again;
    assert(again.read(compact));
    assert(again.write() == compact);
    const std::string pretty = value.write(2);
    UniValue from_pretty;
    assert(from_pretty.read(pretty) && from_pretty.write() == compact);
    JsonTouchNumbers(value);
}
