// Importing and listing the descriptors of a descriptor wallet, and the request fields the
// descriptor importers share.
#include <wallet/rpc/descriptors.h>

#include <rpc/protocol.h>
#include <rpc/util.h>
#include <tinyformat.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace wallet {
namespace {
/** Whether the request object holds the key, whatever its value (null included). */
bool DescriptorRequestHas(const UniValue& data, std::string_view key)
{
    if (!data.isObject()) return false;
    const std::vector<std::string>& keys{data.getKeys()};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}
} // namespace

int64_t ImportTimestampFromRequest(const UniValue& data, int64_t now)
{
    if (!DescriptorRequestHas(data, "timestamp")) throw JSONRPCError(RPC_ERR_TYPE, "Missing required timestamp field for key");
    const UniValue& timestamp{data.find_value("timestamp")};
    if (timestamp.isNum()) return timestamp.getInt<int64_t>();
    if (timestamp.isStr() && timestamp.get_str() == "now") return now;
    throw JSONRPCError(RPC_ERR_TYPE, strprintf("Expected number or \"now\" timestamp value for key. got type %s", uvTypeName(timestamp.getType())));
}

std::pair<int64_t, int64_t> ParseImportDescriptorRange(const UniValue& value)
{
    const std::pair<int64_t, int64_t> range{ParseDescriptorRange(value)};
    // The record keeps end + 1 in a signed 32-bit field.
    if (range.second >= std::numeric_limits<int32_t>::max()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "End of range is too high");
    return range;
}

ImportDescriptorRange ImportDescriptorRangeFromRequest(const UniValue& data, bool is_ranged, int64_t keypool_size,
                                                       std::vector<bilingual_str>& warnings)
{
    const bool has_range{DescriptorRequestHas(data, "range")};
    if (!is_ranged) {
        if (has_range) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Range should not be specified for an un-ranged descriptor");
        return {};
    }
    ImportDescriptorRange range;
    if (has_range) {
        const auto [begin, end]{ParseImportDescriptorRange(data.find_value("range"))};
        range.range_start = begin;
        range.range_end = end + 1;
    } else {
        warnings.push_back(Untranslated("Range not given, using default keypool range"));
        range.range_start = 0;
        range.range_end = keypool_size;
    }
    range.next_index = range.range_start;
    if (DescriptorRequestHas(data, "next_index")) {
        range.next_index = data.find_value("next_index").getInt<int64_t>();
        if (range.next_index < range.range_start || range.next_index >= range.range_end) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "next_index is out of range");
        }
    }
    return range;
}

} // namespace wallet
