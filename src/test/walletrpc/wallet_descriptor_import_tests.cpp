// The import request fields the descriptor importers share, and importdescriptors and
// listdescriptors on a node with wallets.

#include <test/walletrpc/wallet_rpc_node.h>

#include <rpc/protocol.h>
#include <wallet/rpc/descriptors.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;

namespace {
UniValue DescImportJson(const std::string& text)
{
    UniValue value;
    EXPECT_TRUE(value.read(text)) << text;
    return value;
}

/** What a reader did: its value, or the code and message it threw (code 0 for a plain
 *  runtime error, whose text is the message). */
struct DescImportOutcome {
    std::optional<int64_t> value;
    int code{0};
    std::string message;
};

template <typename F>
DescImportOutcome DescImportOutcomeOf(F&& f)
{
    DescImportOutcome outcome;
    try {
        outcome.value = f();
    } catch (const UniValue& error) {
        outcome.code = error["code"].getInt<int>();
        outcome.message = error["message"].get_str();
    } catch (const std::runtime_error& error) {
        outcome.message = error.what();
    }
    return outcome;
}
} // namespace

TEST(ImportTimestampField, NumbersAsTheyStandNowByNameElseTypeErrors)
{
    constexpr int64_t NOW{1'700'000'123};
    const std::string wrong_type{"Expected number or \"now\" timestamp value for key. got type "};
    struct Row {
        std::string request;
        DescImportOutcome expected;
    };
    const std::vector<Row> rows{
        {R"({"timestamp": 0})", {0, 0, ""}},
        {R"({"timestamp": -5})", {-5, 0, ""}},
        {R"({"timestamp": 1234567890})", {1234567890, 0, ""}},
        {R"({"timestamp": 9223372036854775807})", {INT64_MAX, 0, ""}},
        {R"({"timestamp": -9223372036854775808})", {INT64_MIN, 0, ""}},
        {R"({"timestamp": "now"})", {NOW, 0, ""}},
        {R"({"desc": "x", "timestamp": "now", "label": "y"})", {NOW, 0, ""}},
        // Only the exact text "now" names the chain's time.
        {R"({"timestamp": "NOW"})", {std::nullopt, RPC_ERR_TYPE, wrong_type + "string"}},
        {R"({"timestamp": "now "})", {std::nullopt, RPC_ERR_TYPE, wrong_type + "string"}},
        {R"({"timestamp": "123"})", {std::nullopt, RPC_ERR_TYPE, wrong_type + "string"}},
        {R"({"timestamp": null})", {std::nullopt, RPC_ERR_TYPE, wrong_type + "null"}},
        {R"({"timestamp": true})", {std::nullopt, RPC_ERR_TYPE, wrong_type + "bool"}},
        {R"({"timestamp": {}})", {std::nullopt, RPC_ERR_TYPE, wrong_type + "object"}},
        {R"({"timestamp": [0]})", {std::nullopt, RPC_ERR_TYPE, wrong_type + "array"}},
        {R"({})", {std::nullopt, RPC_ERR_TYPE, "Missing required timestamp field for key"}},
        {R"({"Timestamp": 5})", {std::nullopt, RPC_ERR_TYPE, "Missing required timestamp field for key"}},
        {R"([])", {std::nullopt, RPC_ERR_TYPE, "Missing required timestamp field for key"}},
        // Numbers that are no 64-bit integer: the plain JSON error, not an RPC error object.
        {R"({"timestamp": 1.5})", {std::nullopt, 0, "JSON integer out of range"}},
        {R"({"timestamp": 1e3})", {std::nullopt, 0, "JSON integer out of range"}},
        {R"({"timestamp": 9223372036854775808})", {std::nullopt, 0, "JSON integer out of range"}},
    };
    for (const Row& row : rows) {
        const UniValue request{DescImportJson(row.request)};
        const DescImportOutcome got{DescImportOutcomeOf([&] { return ImportTimestampFromRequest(request, NOW); })};
        EXPECT_EQ(got.value, row.expected.value) << row.request;
        EXPECT_EQ(got.code, row.expected.code) << row.request;
        EXPECT_EQ(got.message, row.expected.message) << row.request;
    }
}

TEST(ImportDescriptorRange, RangeAndNextIndexOfARequest)
{
    constexpr int64_t KEYPOOL{1000};
    const std::string default_range{"Range not given, using default keypool range"};
    struct Row {
        bool ranged;
        std::string request;
        //! Start, exclusive end, next index; empty on an error.
        std::optional<ImportDescriptorRange> expected;
        int code;
        std::string message;
        bool warned;
    };
    const auto range = [](int64_t start, int64_t end, int64_t next) { return std::optional<ImportDescriptorRange>{{start, end, next}}; };
    const int bad{RPC_ERR_INVALID_PARAMETER};
    const std::vector<Row> rows{
        // Not ranged: one index; next_index is not even read.
        {false, R"({})", range(0, 1, 0), 0, "", false},
        {false, R"({"next_index": 7})", range(0, 1, 0), 0, "", false},
        {false, R"({"next_index": "x"})", range(0, 1, 0), 0, "", false},
        {false, R"({"range": 5})", std::nullopt, bad, "Range should not be specified for an un-ranged descriptor", false},
        {false, R"({"range": null})", std::nullopt, bad, "Range should not be specified for an un-ranged descriptor", false},
        // Ranged without a range: the key pool's, with its warning.
        {true, R"({})", range(0, KEYPOOL, 0), 0, "", true},
        {true, R"({"next_index": 999})", range(0, KEYPOOL, 999), 0, "", true},
        {true, R"({"next_index": 1000})", std::nullopt, bad, "next_index is out of range", true},
        // Ranged with a range: both ends inclusive.
        {true, R"({"range": 5})", range(0, 6, 0), 0, "", false},
        {true, R"({"range": 0})", range(0, 1, 0), 0, "", false},
        {true, R"({"range": [2, 5]})", range(2, 6, 2), 0, "", false},
        {true, R"({"range": [2, 5], "next_index": 5})", range(2, 6, 5), 0, "", false},
        {true, R"({"range": [2, 5], "next_index": 6})", std::nullopt, bad, "next_index is out of range", false},
        {true, R"({"range": [2, 5], "next_index": 1})", std::nullopt, bad, "next_index is out of range", false},
        {true, R"({"range": [0, 999999]})", range(0, 1000000, 0), 0, "", false},
        {true, R"({"range": [0, 1000000]})", std::nullopt, bad, "Range is too large", false},
        {true, R"({"range": [2147000000, 2147483646]})", range(2147000000, 2147483647, 2147000000), 0, "", false},
        // Its exclusive end would not fit the record's 32-bit field.
        {true, R"({"range": [2147000000, 2147483647]})", std::nullopt, bad, "End of range is too high", false},
        {true, R"({"range": [2147000000, 2147483648]})", std::nullopt, bad, "End of range is too high", false},
        {true, R"({"range": -1})", std::nullopt, bad, "End of range is too high", false},
        {true, R"({"range": [5, 2]})", std::nullopt, bad, "Range specified as [begin,end] must not have begin after end", false},
        {true, R"({"range": [-1, 5]})", std::nullopt, bad, "Range should be greater or equal than 0", false},
        {true, R"({"range": "5"})", std::nullopt, bad, "Range must be specified as end or as [begin,end]", false},
        {true, R"({"range": [5]})", std::nullopt, bad, "Range must be specified as end or as [begin,end]", false},
        {true, R"({"range": [1, 2, 3]})", std::nullopt, bad, "Range must be specified as end or as [begin,end]", false},
        {true, R"({"range": null})", std::nullopt, bad, "Range must be specified as end or as [begin,end]", false},
        // Numbers that are no 64-bit integer.
        {true, R"({"range": [0, 1.5]})", std::nullopt, 0, "JSON integer out of range", false},
        {true, R"({"range": [0, 5], "next_index": 1.5})", std::nullopt, 0, "JSON integer out of range", false},
    };
    for (const Row& row : rows) {
        const UniValue request{DescImportJson(row.request)};
        std::vector<bilingual_str> warnings;
        std::optional<ImportDescriptorRange> got;
        const DescImportOutcome outcome{DescImportOutcomeOf([&] {
            got = ImportDescriptorRangeFromRequest(request, row.ranged, KEYPOOL, warnings);
            return int64_t{0};
        })};
        EXPECT_EQ(got.has_value(), row.expected.has_value()) << row.request;
        if (got && row.expected) {
            EXPECT_EQ(got->range_start, row.expected->range_start) << row.request;
            EXPECT_EQ(got->range_end, row.expected->range_end) << row.request;
            EXPECT_EQ(got->next_index, row.expected->next_index) << row.request;
        }
        EXPECT_EQ(outcome.code, row.code) << row.request;
        EXPECT_EQ(outcome.message, row.message) << row.request;
        EXPECT_EQ(warnings.size(), row.warned ? 1u : 0u) << row.request;
        if (row.warned && !warnings.empty()) EXPECT_EQ(warnings[0].original, default_range);
    }

    // A next_index of another type is the JSON type error, not an RPC error object.
    std::vector<bilingual_str> warnings;
    EXPECT_THROW(ImportDescriptorRangeFromRequest(DescImportJson(R"({"next_index": null})"), true, KEYPOOL, warnings), UniValue::type_error);
    EXPECT_THROW(ImportDescriptorRangeFromRequest(DescImportJson(R"({"next_index": "3"})"), true, KEYPOOL, warnings), UniValue::type_error);
}
