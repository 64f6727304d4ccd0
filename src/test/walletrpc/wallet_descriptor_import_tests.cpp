// The import request fields the descriptor importers share, and importdescriptors and
// listdescriptors on a node with wallets.

#include <test/walletrpc/wallet_rpc_node.h>

#include <key.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <test/wallet/util/wallet_test_util.h>
#include <test/wallet/util/write_fault.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;

namespace {
// Text that does not parse is recorded as a failure with the text itself, and the value is still
// returned, so a typing mistake in a table row shows up by its own text beside whatever the row's
// other checks say.
UniValue DescImportJson(const std::string& text)
{
    UniValue value;
    // EXPECT and not ASSERT: gtest's ASSERT macros return from the function without a value, which
    // a function returning a UniValue cannot do.
    EXPECT_TRUE(value.read(text)) << text;
    return value;
}

/** What a reader did: its value, or the code and message it threw (code 0 for a plain
 *  runtime error, whose text is the message). */
struct DescImportOutcome {
    // Empty exactly when the reader threw. This tells a success from a plain runtime error, since
    // both leave the code at 0.
    std::optional<int64_t> value;
    int code{0};
    std::string message;
};

// Runs f once and turns its result or its exception into data, so that a table row can state
// either. The result of f must convert to int64_t; a caller with another kind of result stores it
// through a capture and returns a dummy. An exception of another type passes through and fails the
// test.
template <typename F>
DescImportOutcome DescImportOutcomeOf(F&& f)
{
    DescImportOutcome outcome;
    try {
        // When f throws, the assignment does not happen and value stays empty.
        outcome.value = f();
    } catch (const UniValue& error) {
        // RPC errors are thrown as JSON objects. UniValue does not derive from std::exception, so
        // the handler below would not catch them.
        outcome.code = error["code"].getInt<int>();
        outcome.message = error["message"].get_str();
    } catch (const std::runtime_error& error) {
        // UniValue::type_error is a runtime_error too and ends up here, where its type is lost and
        // its text is kept.
        outcome.message = error.what();
    }
    return outcome;
}
} // namespace

// Each row is one request text and the outcome expected of ImportTimestampFromRequest; value, code
// and message are compared separately, so a failure names the part that differs.
TEST(ImportTimestampField, NumbersAsTheyStandNowByNameElseTypeErrors)
{
    // Differs from every number in the table, so a row expecting NOW cannot pass by reading a
    // literal.
    constexpr int64_t NOW{1'700'000'123};
    // The reader appends the JSON type's name to this text, and so do the rows.
    const std::string wrong_type{"Expected number or \"now\" timestamp value for key. got type "};
    struct Row {
        std::string request;
        DescImportOutcome expected;
    };
    // An expected outcome reads value, code, message. The two 19-digit rows are the ends of
    // int64_t; 9223372036854775808 is one past the top and lands in the last group. 1e3 is there
    // as well although it equals 1000, because the number's text is parsed as an integer. An array
    // has no keys, so [] gives the same answer as an object without the field.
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
        // Optionals are compared, so a value returned where an error is expected fails here, as
        // does the reverse.
        EXPECT_EQ(got.value, row.expected.value) << row.request;
        EXPECT_EQ(got.code, row.expected.code) << row.request;
        EXPECT_EQ(got.message, row.expected.message) << row.request;
    }
}

// Checks how a request's "range" and "next_index" become a half-open range and a position in it,
// for ranged and un-ranged descriptors. Each row also states whether the default-range warning is
// given, on failing rows too.
TEST(ImportDescriptorRange, RangeAndNextIndexOfARequest)
{
    // The default range is [0, 1000), so 999 is the last next_index it accepts and 1000 the first
    // it refuses.
    constexpr int64_t KEYPOOL{1000};
    const std::string default_range{"Range not given, using default keypool range"};
    struct Row {
        bool ranged;
        std::string request;
        //! Start, exclusive end, next index; empty on an error.
        std::optional<ImportDescriptorRange> expected;
        // 0 stands for success and also for a plain JSON error; expected and message tell the two
        // apart.
        int code;
        std::string message;
        // Can be true on a failing row: the warning about the default range is given before
        // next_index is checked against that range, so it stays in the list when the check throws.
        bool warned;
    };
    // Builds the expected value in the order start, exclusive end, next index: range(2, 6, 5) is
    // positions 2 to 5 with 5 next.
    const auto range = [](int64_t start, int64_t end, int64_t next) { return std::optional<ImportDescriptorRange>{{start, end, next}}; };
    const int bad{RPC_ERR_INVALID_PARAMETER};
    // A single number is an end with start 0: 5 gives [0, 6). That is why -1 is reported as a bad
    // end while [-1, 5] is reported as a bad start. Without next_index the next position is the
    // start, so [2, 5] gives 2. The size limit is 1000000 positions: [0, 999999] has just that
    // many and [0, 1000000] has one more. [2147000000, 2147483647] has 483648, well below the
    // limit, so it is the end that gets it refused.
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
        // Filled from inside the lambda; it stays empty when the reader throws, which is what the
        // rows with std::nullopt expect.
        std::optional<ImportDescriptorRange> got;
        const DescImportOutcome outcome{DescImportOutcomeOf([&] {
            got = ImportDescriptorRangeFromRequest(request, row.ranged, KEYPOOL, warnings);
            // A dummy, because the outcome helper stores an integer; the range itself leaves
            // through got.
            return int64_t{0};
        })};
        EXPECT_EQ(got.has_value(), row.expected.has_value()) << row.request;
        // The check above does not stop the test when it fails, and reading an empty optional
        // would be undefined behaviour.
        if (got && row.expected) {
            EXPECT_EQ(got->range_start, row.expected->range_start) << row.request;
            EXPECT_EQ(got->range_end, row.expected->range_end) << row.request;
            EXPECT_EQ(got->next_index, row.expected->next_index) << row.request;
        }
        EXPECT_EQ(outcome.code, row.code) << row.request;
        EXPECT_EQ(outcome.message, row.message) << row.request;
        // Counted on failing rows as well, so a stray warning beside an error is noticed.
        EXPECT_EQ(warnings.size(), row.warned ? 1u : 0u) << row.request;
        if (row.warned && !warnings.empty()) EXPECT_EQ(warnings[0].original, default_range);
    }

    // A next_index of another type is the JSON type error, not an RPC error object.
    std::vector<bilingual_str> warnings;
    // The exception's type is what is checked here, which the table cannot do: its helper catches
    // every runtime_error and keeps the text. Both requests are ranged without a range, so the
    // reader gets past the range and on to next_index.
    EXPECT_THROW(ImportDescriptorRangeFromRequest(DescImportJson(R"({"next_index": null})"), true, KEYPOOL, warnings), UniValue::type_error);
    EXPECT_THROW(ImportDescriptorRangeFromRequest(DescImportJson(R"({"next_index": "3"})"), true, KEYPOOL, warnings), UniValue::type_error);
}

namespace {
/** The public descriptor texts of the wallet, sorted as listdescriptors lists them. */
std::vector<std::string> DescImportPublicTexts(WalletRpcNode& node, const std::string& wallet)
{
    const UniValue listing{node.CallWallet(wallet, "listdescriptors")};
    std::vector<std::string> texts;
    // The listing's order is kept, and the tests rely on it: texts[0] is the first in sorted
    // order, and a list imported from texts in index order is also the order in which it is listed
    // back.
    for (const UniValue& entry : listing["descriptors"].getValues()) texts.push_back(entry["desc"].get_str());
    return texts;
}

/** One request object from its JSON text, the descriptor put in. */
UniValue DescImportRequest(const std::string& desc, const std::string& rest)
{
    // rest is the inside of a JSON object without its braces, such as "timestamp": 0, "range": 5.
    UniValue request{DescImportJson("{" + rest + "}")};
    // Set as a value instead of being pasted into the text, so the descriptor needs no JSON
    // escaping.
    request.pushKV("desc", desc);
    return request;
}

// The RPC takes a single parameter that is an array of requests, so the batch is wrapped once more
// as the first entry of the parameter list.
UniValue DescImportBatch(const std::vector<UniValue>& requests)
{
    UniValue batch{UniValue::VType::Array};
    for (const UniValue& request : requests) batch.push_back(request);
    return JsonArgs(batch);
}

/** The stored descriptor records of a wallet file as the sqlite3 tool reads them: creation
 *  time, next index, range start and exclusive range end, by descriptor text. */
struct DescImportRecord {
    std::string text;
    uint64_t creation_time;
    int32_t next_index;
    int32_t range_start;
    // A signed 32-bit field. An inclusive end of 2147483646 is stored as 2147483647, the largest
    // it can hold; an inclusive end of 2147483647 would need 2147483648.
    int32_t range_end;
};
// Decodes the records byte by byte, independently of the wallet's own reading code, so a test
// compares what is in the file and not what a running wallet reports.
std::vector<DescImportRecord> DescImportRecords(const fs::path& file)
{
    // A record's key starts with its type name as a serialized string: the length byte 0x10, which
    // is 16, then the 16 letters. The escape ends at the w, which is no hex digit.
    const std::string prefix{HexStr(std::string{"\x10walletdescriptor"})};
    // SQLite's hex() gives upper-case digits and HexStr lower-case ones; they match because LIKE
    // ignores the case of ASCII letters.
    const std::string out{wallet_test::SqlOnCopy(file, "SELECT hex(value) FROM main WHERE hex(key) LIKE '" + prefix + "%';")};
    std::vector<DescImportRecord> records;
    for (const std::string& line : SplitString(out, '\n')) {
        // The output ends in a newline, after which the split yields an empty piece.
        if (line.empty()) continue;
        const std::vector<unsigned char> value{ParseHex(line)};
        EXPECT_FALSE(value.empty()) << out;
        // The descriptor text is preceded by its length as a compact size. Below 0xfd the first
        // byte is the length itself; from 0xfd on it announces a longer length field, which is not
        // decoded here, so such a record is left out of the result.
        if (value.empty() || value[0] >= 0xfd) continue;
        const size_t length{value[0]};
        // One length byte, the text, 8 bytes of creation time and three 4-byte integers. The exact
        // size is required so that the fixed offsets below stay inside the value.
        EXPECT_EQ(value.size(), 1 + length + 8 + 3 * 4) << line;
        if (value.size() != 1 + length + 8 + 3 * 4) continue;
        // Reads a little-endian integer: the bytes 1f 00 00 00 give 31. Each byte is widened to 64
        // bits before the shift, because shifting a 32-bit int by 32 or more is undefined.
        const auto le = [&](size_t pos, size_t bytes) {
            uint64_t n{0};
            for (size_t i{0}; i < bytes; ++i) n |= uint64_t{value[pos + i]} << (8 * i);
            return n;
        };
        // The first byte after the text. From here the creation time is at 0, the next index at 8,
        // the range start at 12 and the exclusive end at 16.
        const size_t at{1 + length};
        records.push_back({std::string{value.begin() + 1, value.begin() + 1 + length}, le(at, 8), static_cast<int32_t>(le(at + 8, 4)),
                           static_cast<int32_t>(le(at + 12, 4)), static_cast<int32_t>(le(at + 16, 4))});
    }
    return records;
}
} // namespace

// Imports one descriptor with an explicit range, then sends two requests that must be refused, and
// reads the file after both, so the record checks also show that the refusals changed nothing.
TEST(ImportDescriptorsRpc, StoredRecordKeepsTheGivenRangeAndRefusesTheTopIndex)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("a"));
    // Without private keys and blank, so the wallet starts with no descriptor and the record found
    // later is the imported one.
    node.Call("createwallet", JsonArgs("wo", true, true));
    const std::vector<std::string> texts{DescImportPublicTexts(node, "a")};
    // Stops the test here when the list is shorter than expected, before texts[0] and texts[1] are
    // read.
    ASSERT_EQ(texts.size(), 8u);
    const std::string& desc{texts[0]};

    const UniValue accepted{node.CallWallet("wo", "importdescriptors", DescImportBatch({DescImportRequest(desc, R"("timestamp": 1234567, "range": [3, 30], "next_index": 7)")}))};
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].write(), R"({"success":true})");

    // Results come back one per request in the request's order. The second request offers [4, 30]
    // for a descriptor stored with [3, 30]; position 3 would drop out, so it is refused, and the
    // message gives the current range with its inclusive end.
    const UniValue refused{node.CallWallet("wo", "importdescriptors",
        DescImportBatch({DescImportRequest(texts[1], R"("timestamp": 0, "range": [2147000000, 2147483647])"),
                         DescImportRequest(desc, R"("timestamp": 0, "range": [4, 30])")}))};
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].write(), R"({"success":false,"error":{"code":-8,"message":"End of range is too high"}})");
    EXPECT_EQ(refused[1].write(), R"({"success":false,"error":{"code":-8,"message":"new range must include current range = [3,30]"}})");

    // One record, as given: the exclusive end is the inclusive one plus one.
    const std::vector<DescImportRecord> records{DescImportRecords(node.WalletDir() / "wo" / "wallet.dat")};
    // Two would mean that the refused texts[1] was stored after all.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, desc);
    // The refused request for the same descriptor carried timestamp 0, so this also shows that it
    // did not replace the time.
    EXPECT_EQ(records[0].creation_time, 1234567u);
    EXPECT_EQ(records[0].next_index, 7);
    EXPECT_EQ(records[0].range_start, 3);
    EXPECT_EQ(records[0].range_end, 31);

    const UniValue listed{node.CallWallet("wo", "listdescriptors")["descriptors"]};
    ASSERT_EQ(listed.size(), 1u);
    // The listing turns the stored end 31 back into the inclusive 30, and gives the next position
    // under both "next" and "next_index".
    EXPECT_EQ(listed[0].write(), strprintf(R"({"desc":"%s","timestamp":1234567,"active":false,"range":[3,30],"next":7,"next_index":7})", desc));
}

// Sends ranges at the top of the 32-bit index space to importdescriptors and to importmulti, and
// expects the same refusal from both. For the accepted range the watched keys are derived by the
// test itself.
TEST(ImportDescriptorsRpc, RangeEndingAtTheTopIndexInBothImporters)
{
    // The option lets createwallet make the legacy wallet that importmulti is called on here.
    WalletRpcNode node{walletrpc_test::WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("wo", true, true));
    // The arguments are name, no private keys, blank, no passphrase, no avoid_reuse, and
    // descriptors off; the last one makes it a legacy wallet.
    node.Call("createwallet", JsonArgs("legacy", true, true, UniValue{}, false, false));
    CExtKey master;
    // A fixed seed, so the test knows the master key and can derive each child that the wallets
    // are asked about.
    const std::vector<std::byte> seed(32, std::byte{7});
    master.SetSeed(seed);
    const std::string ranged{"wpkh(" + EncodeExtPubKey(master.Neuter()) + "/0/*)"};
    const std::string desc{ranged + "#" + GetDescriptorChecksum(ranged)};
    const std::string too_high{R"({"success":false,"error":{"code":-8,"message":"End of range is too high"}})"};

    // The end whose exclusive form would not fit the record is refused by the range rules.
    const UniValue refused{node.CallWallet("wo", "importdescriptors",
        DescImportBatch({DescImportRequest(desc, R"("timestamp": "now", "range": [2147483600, 2147483647])")}))};
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].write(), too_high);
    // The refusal came before anything was written: the file holds no descriptor record.
    EXPECT_TRUE(DescImportRecords(node.WalletDir() / "wo" / "wallet.dat").empty());

    // importmulti's descriptor form, which derives only the indexes of the range: the same end
    // refused, the one below it watched up to its last key.
    UniValue requests{UniValue::VType::Array};
    // The first range has 483648 positions, under the size limit, so its end is the reason for the
    // refusal. The second has seven, 2147483640 to 2147483646, and ends at the highest accepted
    // index.
    for (const char* range : {"[2147000000, 2147483647]", "[2147483640, 2147483646]"}) {
        requests.push_back(DescImportRequest(desc, strprintf(R"("timestamp": "now", "watchonly": true, "range": %s)", range)));
    }
    const UniValue multi{node.CallWallet("legacy", "importmulti", JsonArgs(requests))};
    ASSERT_EQ(multi.size(), 2u);
    EXPECT_EQ(multi[0].write(), too_high);
    EXPECT_EQ(multi[1].write(), R"({"success":true})");
    const std::shared_ptr<CWallet> legacy{node.GetWallet("legacy")};
    // Derives master/0/index privately and asks whether the wallet recognises that key's witness
    // program, without using the descriptor code that did the import.
    const auto watched = [&](uint32_t index) {
        CExtKey branch;
        CExtKey child;
        EXPECT_TRUE(master.Derive(branch, 0));
        EXPECT_TRUE(branch.Derive(child, index));
        // The wallet's lock is held for the IsMine query; the derivation above does not touch the
        // wallet.
        std::lock_guard<RecursiveMutex> lock{legacy->m_wallet_mutex};
        return legacy->IsMine(WitnessV0KeyHash(child.key.GetPubKey())) != ISMINE_NO;
    };
    EXPECT_TRUE(watched(2147483640));
    EXPECT_TRUE(watched(2147483646));
    // One below the start, so the importer did not widen the range downwards.
    EXPECT_FALSE(watched(2147483639));
}

// A range far above 0 costs its own size, not its start: the manager holds the range's positions
// and the look-ahead past them, none below, also once the wallet is loaded again.
TEST(ImportDescriptorsRpc, RangeFarFromZeroDerivesOnlyItsOwnPositions)
{
    WalletRpcNode node;
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{9});
    master.SetSeed(seed);
    CExtKey branch;
    ASSERT_TRUE(master.Derive(branch, 0));
    // The script expected at an index, derived straight from the key, so the checks do not lean on
    // the descriptor's own expansion.
    const auto script_at = [&](uint32_t index) {
        CExtKey child;
        EXPECT_TRUE(branch.Derive(child, index));
        return GetScriptForDestination(WitnessV0KeyHash(child.key.GetPubKey()));
    };
    // The private form of the key, so the imported positions can be checked as spendable and not
    // merely as watched.
    const std::string ranged{"wpkh(" + EncodeExtKey(master) + "/0/*)"};
    const std::string desc{ranged + "#" + GetDescriptorChecksum(ranged)};
    // The look-ahead of the fixture's wallets.
    constexpr int64_t LOOK_AHEAD{20};

    struct Row {
        int64_t start;
        int64_t end;
    };
    // The small start first: where every index below it is derived this fails in moments.
    const std::vector<Row> rows{{5000, 5010}, {2000000000, 2000000010}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.start);
        const std::string name{strprintf("from%d", row.start)};
        // Private keys allowed but blank: the imported descriptor is the wallet's sole one, and
        // each row gets a wallet of its own, such as "from5000".
        node.Call("createwallet", JsonArgs(name, false, true));
        const UniValue answer{node.CallWallet(name, "importdescriptors",
            DescImportBatch({DescImportRequest(desc, strprintf(R"("timestamp": "now", "range": [%d, %d])", row.start, row.end))}))};
        ASSERT_EQ(answer.size(), 1u);
        ASSERT_EQ(answer[0].write(), R"({"success":true})");
        // The first pass looks at the state the import left in memory, the second at what loading
        // rebuilds from the file.
        for (const bool reloaded : {false, true}) {
            SCOPED_TRACE(reloaded ? "reloaded" : "imported");
            if (reloaded) {
                // The wallet pointer and the lock of the first pass lived in the loop body and are
                // gone by now, so this test neither holds nor locks the wallet while it is
                // unloaded.
                node.CallWallet(name, "unloadwallet");
                node.Call("loadwallet", JsonArgs(name));
            }
            const std::shared_ptr<CWallet> wallet{node.GetWallet(name)};
            ASSERT_TRUE(wallet);
            std::lock_guard<RecursiveMutex> lock{wallet->m_wallet_mutex};
            // Found through the script at the range's start, so a manager that does not hold that
            // first position leaves the set empty and the next check stops the test.
            const std::set<ScriptPubKeyMan*> managers{wallet->GetScriptPubKeyMans(script_at(static_cast<uint32_t>(row.start)))};
            ASSERT_EQ(managers.size(), 1u);
            const auto* spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(*managers.begin())};
            ASSERT_TRUE(spkm);
            // Positions start to start + look-ahead - 1, which covers the range's end.
            ASSERT_EQ(spkm->GetScriptPubKeys().size(), static_cast<size_t>(LOOK_AHEAD));
            // The end is exclusive: start 5000 gives 5020 for the positions 5000 to 5019, which
            // include the requested end 5010. Deriving from 0 would have given 5020 scripts where
            // the check above wants 20.
            EXPECT_EQ(spkm->GetEndRange(), row.start + LOOK_AHEAD);
            for (int64_t i{row.start}; i <= row.end; ++i) {
                // IsMine returns flags, so the spendable bit is masked out.
                EXPECT_TRUE(wallet->IsMine(script_at(static_cast<uint32_t>(i))) & ISMINE_SPENDABLE) << i;
            }
            EXPECT_EQ(wallet->IsMine(script_at(static_cast<uint32_t>(row.start - 1))), ISMINE_NO);
            // Index 0 is where a derivation from the bottom would begin; together with start - 1
            // it tests both edges of the gap below the range.
            EXPECT_EQ(wallet->IsMine(script_at(0)), ISMINE_NO);
        }
    }
}

// One batch mixes requests whose timestamps lie on either side of the point the failed rescan
// reached, with one that does not parse. The results must tell them apart, while the descriptors
// that were added stay in the wallet.
TEST(ImportDescriptorsRpc, RescanFailingAtABlockFailsTheRequestsBornBeforeIt)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("a"));
    node.Call("createwallet", JsonArgs("wo", true, true));
    const std::vector<std::string> texts{DescImportPublicTexts(node, "a")};
    node.SyncEvents();
    node.Flush();

    // Block 50's header bytes overwritten in its file: the scan cannot read it.
    const CBlockIndex* damaged{node.Lookup(node.Chain().getBlockHash(50))};
    node.DamageBlockInFile(*damaged);
    // Read from the block index in memory, which damage to the block file leaves as it was.
    const int64_t failed_time{int64_t{damaged->nMaxTime}};
    // What the scan reports it reached: the failed block's time plus the window, plus one.
    const int64_t scanned{failed_time + TIMESTAMP_WINDOW + 1};

    // The expected results in order: failed, succeeded at the boundary, failed one second before
    // it, refused as no descriptor, failed with a negative timestamp.
    const UniValue results{node.CallWallet("wo", "importdescriptors",
        DescImportBatch({DescImportRequest(texts[0], R"("timestamp": 0)"),
                         DescImportRequest(texts[1], strprintf(R"("timestamp": %d, "range": 5)", scanned)),
                         DescImportRequest(texts[2], strprintf(R"("timestamp": %d, "range": 5)", scanned - 1)),
                         DescImportRequest("wpkh(nonsense)", R"("timestamp": 0)"),
                         DescImportRequest(texts[3], R"("timestamp": -7, "range": 5)")}))};
    ASSERT_EQ(results.size(), 5u);
    // The whole result is compared as text, so a leftover "warnings" entry would fail the
    // comparison too.
    const auto rescan_failed = [&](int64_t timestamp) {
        return strprintf(R"({"success":false,"error":{"code":-1,"message":"Rescan failed for descriptor with timestamp %d. There was an error reading a )"
                         R"(block from time %d, which is after or within 7200 seconds of key creation, and could contain transactions pertaining to the )"
                         R"(desc. As a result, transactions and coins using this desc may not appear in the wallet. This error could be caused by pruning )"
                         R"(or data corruption (see vorlentd log for details) and could be dealt with by downloading and rescanning the relevant blocks )"
                         R"((see -reindex option and rescanblockchain RPC)."}})",
                         timestamp, failed_time);
    };
    // The first had a warning; its replacement has none.
    EXPECT_EQ(results[0].write(), rescan_failed(0));
    EXPECT_EQ(results[1].write(), R"({"success":true})");
    EXPECT_EQ(results[2].write(), rescan_failed(scanned - 1));
    // A request refused for its own reason keeps that error; the rescan's failure does not replace
    // it, although its timestamp of 0 lies before the failed block.
    EXPECT_EQ(results[3]["error"]["code"].getInt<int>(), RPC_ERR_INVALID_ADDRESS_OR_KEY);
    // The raw timestamp, not the stored one, is reported.
    EXPECT_EQ(results[4].write(), rescan_failed(-7));

    // Every descriptor that was added stays, stamped at least 1.
    const UniValue listed{node.CallWallet("wo", "listdescriptors")["descriptors"]};
    std::vector<std::string> kept;
    for (const UniValue& entry : listed.getValues()) {
        kept.push_back(entry["desc"].get_str());
        // The requests gave 0 and -7 among others, so the stored time is raised and not copied
        // from the request.
        EXPECT_GE(entry["timestamp"].getInt<int64_t>(), 1);
    }
    // The texts were imported in sorted order, so the listing matches them index by index. The
    // failed rescan did not undo an import.
    EXPECT_EQ(kept, (std::vector<std::string>{texts[0], texts[1], texts[2], texts[3]}));
}

// The wallet pays a descriptor it does not yet hold, so the transaction is already in the wallet
// as its own spend. Importing the descriptor afterwards must turn that output into the wallet's
// coin without a scan of the paying block, and must refresh amounts computed earlier.
TEST(ImportDescriptorsRpc, APaymentTheWalletHoldsCountsInItsBalanceOnceItsDescriptorIsImported)
{
    // A fresh test chain has no fee estimates, and sendtoaddress then needs a fallback fee to
    // build its transaction.
    WalletRpcNode node{{.args = {{"-fallbackfee", "0.0002"}}}};
    node.Call("createwallet", JsonArgs("a"));
    const auto own_dest{node.GetWallet("a")->GetNewDestination(OutputType::BECH32, "")};
    ASSERT_TRUE(own_dest);
    test_chain::BlockOptions opts;
    // At least one second past the tip's time and not behind the clock.
    opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), node.Tip()->GetBlockTime() + 1));
    // Spends a coinbase output to the wallet's address, which gives it 10 coins to pay from.
    node.MineAndSubmit({node.m_builder.Spend(node.m_builder.CoinbaseOutputs(1), {{test_chain::OutputKind::UNKNOWN, 10 * COIN, 0, {}, GetScriptForDestination(*own_dest)}})},
                       opts);
    // The wallet handles new blocks through a queue, so it may lag behind the tip until this
    // returns.
    node.GetWallet("a")->BlockUntilSyncedToCurrentChain();

    // The wallet pays position 2 of a descriptor it does not hold yet, in a block.
    CExtKey outside;
    outside.SetSeed(std::vector<std::byte>(32, std::byte{0x5c}));
    const std::string text{"wpkh(" + EncodeExtKey(outside) + "/0/*)"};
    const std::string desc{text + "#" + GetDescriptorChecksum(text)};
    FlatSigningProvider keys, out;
    std::string error;
    // keys receives the private key found in the text, which the expansion below is then given to
    // look up; out receives what the expansion itself produces.
    const auto parsed{Parse(desc, keys, error, /*require_checksum=*/true)};
    ASSERT_TRUE(parsed) << error;
    std::vector<CScript> scripts;
    // Position 2 lies inside the range 0 to 5 that the import asks for later.
    ASSERT_TRUE(parsed->Expand(2, keys, scripts, out));
    CTxDestination paid;
    ASSERT_TRUE(ExtractDestination(scripts.at(0), paid));
    node.CallWallet("a", "sendtoaddress", JsonArgs(EncodeDestination(paid), 1));
    std::vector<CTransactionRef> pool;
    // The block is built from an explicit list, so the payment just sent is taken out of the pool
    // for it.
    for (const auto& entry : node.Pool().infoAll()) pool.push_back(entry.tx);
    opts.time = *opts.time + 1;
    node.MineAndSubmit(pool, opts);

    // Eleven blocks three hours on: an import stamped "now" scans none of the blocks before.
    struct MockTimeReset {
        // Runs also when an ASSERT leaves the test early; a mock time left set would reach the
        // tests that follow in the same process.
        ~MockTimeReset() { SetMockTime(0); }
    } reset;
    // Three hours is more than the two-hour window by which a rescan starts ahead of the oldest
    // timestamp.
    SetMockTime(*opts.time + 3 * 60 * 60);
    for (int i{0}; i < 11; ++i) {
        // The mocked clock stands still, so + i makes the times rise. The median time past spans
        // eleven blocks: once all are mined it lies among the new times, at the sixth, which is
        // the mock time plus 5.
        opts.time = static_cast<uint32_t>(GetTime() + i);
        node.MineAndSubmit({}, opts);
    }
    node.GetWallet("a")->BlockUntilSyncedToCurrentChain();
    // Adds up the coins one by one, as a second way to the figure that the balance call reports.
    const auto unspent_sum{[&] {
        CAmount sum{0};
        const UniValue coins{node.CallWallet("a", "listunspent")};
        for (const UniValue& coin : coins.getValues()) sum += AmountFromValue(coin["amount"]);
        return sum;
    }};
    const auto balance{[&] { return AmountFromValue(node.CallWallet("a", "getbalances")["mine"]["trusted"]); }};
    // Read once before the import, so that the amounts are cached.
    const CAmount before{balance()};
    EXPECT_EQ(before, unspent_sum());

    const UniValue results{node.CallWallet("a", "importdescriptors", DescImportBatch({DescImportRequest(desc, R"("timestamp": "now", "range": 5)")}))};
    EXPECT_EQ(results.write(), R"([{"success":true}])");
    // The coins the wallet lists and its balance agree, and count the payment it now owns.
    EXPECT_EQ(balance(), before + COIN);
    EXPECT_EQ(balance(), unspent_sum());
    node.Call("unloadwallet", JsonArgs("a"));
    node.Call("loadwallet", JsonArgs("a"));
    // After loading again the balance is worked out from the file, so the import's effect does not
    // rest on memory alone.
    EXPECT_EQ(balance(), before + COIN);
}

TEST(ListDescriptorsRpc, EntriesSortedWithRangesAndThePrivateFormRefusals)
{
    WalletRpcNode node{walletrpc_test::WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    node.Call("createwallet", JsonArgs("a"));
    const UniValue listing{node.CallWallet("a", "listdescriptors")};
    EXPECT_EQ(listing["wallet_name"].get_str(), "a");
    const UniValue& entries{listing["descriptors"]};
    ASSERT_EQ(entries.size(), 8u);
    std::vector<std::string> texts;
    int internal{0};
    for (const UniValue& entry : entries.getValues()) {
        const std::string& text{entry["desc"].get_str()};
        texts.push_back(text);
        // The checksum follows the last # of the text and covers everything before it.
        const size_t hash{text.rfind('#')};
        ASSERT_NE(hash, std::string::npos);
        EXPECT_EQ(text.substr(hash + 1), GetDescriptorChecksum(text.substr(0, hash)));
        EXPECT_TRUE(entry["active"].get_bool());
        // A bool adds 0 or 1, which counts the internal entries; the total of 4 out of 8 is
        // checked after the loop.
        internal += entry["internal"].get_bool();
        // The fixture's key pool of 20.
        EXPECT_EQ(entry["range"].write(), "[0,19]");
        EXPECT_EQ(entry["next"].getInt<int>(), 0);
        EXPECT_EQ(entry["next_index"].getInt<int>(), 0);
        // Matches xprv and tprv alike, so no extended private key of either prefix shows in the
        // public form.
        EXPECT_EQ(text.find("prv"), std::string::npos);
    }
    EXPECT_EQ(internal, 4);
    EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));

    // The private form: every key expression with its extended private key, sorted by that text.
    const UniValue priv{node.CallWallet("a", "listdescriptors", JsonArgs(true))["descriptors"]};
    ASSERT_EQ(priv.size(), 8u);
    std::vector<std::string> priv_texts;
    for (const UniValue& entry : priv.getValues()) priv_texts.push_back(entry["desc"].get_str());
    // The two lists are sorted by different texts, so entry i here need not be the private form of
    // entry i above.
    EXPECT_TRUE(std::is_sorted(priv_texts.begin(), priv_texts.end()));
    for (const std::string& text : priv_texts) EXPECT_NE(text.find("tprv"), std::string::npos) << text;

    // A watch-only wallet: empty, it lists privately too; with a descriptor, only publicly.
    node.Call("createwallet", JsonArgs("wo", true, true));
    EXPECT_EQ(node.CallWallet("wo", "listdescriptors", JsonArgs(true)).write(), R"({"wallet_name":"wo","descriptors":[]})");
    node.CallWallet("wo", "importdescriptors", DescImportBatch({DescImportRequest(texts[0], R"("timestamp": "now", "range": 2)")}));
    // Error gives the error object of a call that is expected to fail, so its code and message can
    // be checked apart.
    const UniValue no_string{node.Error("listdescriptors", JsonArgs(true), walletrpc_test::WalletUri("wo"))};
    EXPECT_EQ(no_string["code"].getInt<int>(), RPC_ERR_WALLET);
    EXPECT_EQ(no_string["message"].get_str(), "Can't get descriptor string.");
    EXPECT_EQ(node.CallWallet("wo", "listdescriptors")["descriptors"].size(), 1u);

    // A locked wallet lists publicly only.
    node.Call("createwallet", JsonArgs("enc", false, false, "secret"));
    EXPECT_EQ(node.CallWallet("enc", "listdescriptors")["descriptors"].size(), 8u);
    EXPECT_EQ(node.Error("listdescriptors", JsonArgs(true), walletrpc_test::WalletUri("enc"))["code"].getInt<int>(), RPC_ERR_UNLOCK_NEEDED);

    // Not for a legacy wallet, whatever is asked.
    node.Call("createwallet", JsonArgs("legacy", false, false, "", false, false));
    for (const UniValue& args : {JsonArgs(), JsonArgs(true)}) {
        const UniValue error{node.Error("listdescriptors", args, walletrpc_test::WalletUri("legacy"))};
        EXPECT_EQ(error["code"].getInt<int>(), RPC_ERR_WALLET);
        EXPECT_EQ(error["message"].get_str(), "listdescriptors is not available for non-descriptor wallets");
        // An empty request list is enough, as the kind of wallet is refused whatever the requests
        // are.
        EXPECT_EQ(node.Error("importdescriptors", JsonArgs(UniValue{UniValue::VType::Array}), walletrpc_test::WalletUri("legacy"))["message"].get_str(),
                  "importdescriptors is not available for non-descriptor wallets");
    }

    // The help texts render, with their one-line forms.
    const std::string import_help{node.Call("help", JsonArgs("importdescriptors")).get_str()};
    // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
    // the text begins with these words.
    EXPECT_EQ(import_help.rfind("importdescriptors requests\n\nImport descriptors.", 0), 0u) << import_help;
    EXPECT_NE(import_help.find("\"timestamp\": integer / string,"), std::string::npos) << import_help;
    EXPECT_EQ(node.Call("help", JsonArgs("listdescriptors")).get_str().rfind("listdescriptors ( private )\n\nList descriptors imported", 0), 0u);
}

// An import or rescan scans blocks the wallet went past, the block before its start stored as
// the best block meanwhile: where the file refuses that write (a full volume) the call is
// refused before it stores anything, as the file shows at the next load, and the wallet goes
// on following the chain; the same call then finds the payments.
TEST(ScanBestBlockHold, ARefusedHoldRefusesTheImportOrRescanWithNothingStored)
{
    WalletRpcNode node;
    wallet_test::WriteFault::Install();
    node.Call("createwallet", JsonArgs("a"));
    // Two payments, which the calls that succeed further down must find.
    node.MineTo("a", 2);
    const std::vector<std::string> texts{DescImportPublicTexts(node, "a")};
    // Eleven blocks three hours on: an import stamped "now" scans none of the paying blocks.
    struct MockTimeReset {
        ~MockTimeReset() { SetMockTime(0); }
    } reset;
    SetMockTime(node.Tip()->GetBlockTime() + 3 * 60 * 60);
    for (int i{0}; i < 11; ++i) {
        test_chain::BlockOptions opts;
        opts.time = static_cast<uint32_t>(GetTime() + i);
        node.MineAndSubmit({}, opts);
    }
    node.SyncEvents();
    // The timestamp goes in as raw JSON: 0 becomes a number, while the word now has to bring its
    // own quotes.
    const auto import_all{[&](const std::string& timestamp) {
        std::vector<UniValue> requests;
        for (const std::string& text : texts) requests.push_back(DescImportRequest(text, "\"timestamp\": " + timestamp));
        return DescImportBatch(requests);
    }};
    // "imported" holds the descriptors, without the payments; "bare" holds nothing.
    node.Call("createwallet", JsonArgs("imported", true, true));
    node.Call("createwallet", JsonArgs("bare", true, true));
    const UniValue now_results{node.CallWallet("imported", "importdescriptors", import_all("\"now\""))};
    ASSERT_EQ(now_results.size(), texts.size()) << now_results.write();
    for (const UniValue& result : now_results.getValues()) EXPECT_EQ(result.find_value("success").write(), "true") << result.write();

    // The first row imports from timestamp 0 into an empty wallet, the second rescans for
    // descriptors already held. Both have to go back over the paying blocks.
    const struct {
        std::string wallet;
        std::string method;
        UniValue params;
    } rows[] = {
        {"bare", "importdescriptors", import_all("0")},
        {"imported", "rescanblockchain", UniValue{UniValue::VType::Array}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.method);
        // Gives a listing as text, so that the state before and after a refused call can be
        // compared whole.
        const auto listed{[&](const std::string& method) { return node.CallWallet(row.wallet, method).write(); }};
        const auto stored_best_block{[&] {
            CBlockLocator best;
            // Read through a database batch, so it shows the stored record and not the position
            // the wallet object keeps in memory.
            EXPECT_EQ(WalletBatch{node.GetWallet(row.wallet)->GetDatabase()}.ReadBestBlock(best), DatabaseRead::FOUND);
            return best.vHave;
        }};
        // Without this the later count of two transactions would not show that the scan found
        // them.
        ASSERT_EQ(listed("listtransactions"), "[]");
        const std::string descriptors{listed("listdescriptors")};
        const std::vector<uint256> best_before{stored_best_block()};
        {
            // A full volume from the call's first write on, the hold's.
            wallet_test::WriteFault::Arm(1, wallet_test::FaultKind::DiskFull, node.WalletDir() / row.wallet);
            const std::string answer{walletrpc_test::Answer(node.Error(row.method, row.params, walletrpc_test::WalletUri(row.wallet)))};
            const bool fired{wallet_test::WriteFault::Fired()};
            // Lifted before the checks, since they go on using the same wallet.
            wallet_test::WriteFault::Lift();
            EXPECT_TRUE(fired);
            // The system's words for the error differ between platforms, so they are taken from
            // strerror and not written out.
            EXPECT_EQ(answer, "-1 DB error adding transaction to wallet [" + row.wallet + "], write failed (database or disk is full: " +
                                  strprintf("%s (%d)", std::strerror(ENOSPC), ENOSPC) + ")");
            // Held within this block alone, so the pointer is gone before the wallet is unloaded
            // below.
            const std::shared_ptr<CWallet> wallet{node.GetWallet(row.wallet)};
            // A hold left standing would keep the stored best block back, and a stopped sync would
            // keep the wallet from following new blocks; the refused call must leave neither.
            EXPECT_FALSE(wallet->m_scan_holds_best_block);
            EXPECT_FALSE(wallet->m_chain_sync_stopped);
            EXPECT_EQ(listed("listtransactions"), "[]");
            EXPECT_EQ(listed("listdescriptors"), descriptors);
            EXPECT_EQ(stored_best_block(), best_before);
        }
        // The file holds nothing of the refused calls either.
        node.Call("unloadwallet", JsonArgs(row.wallet));
        node.Call("loadwallet", JsonArgs(row.wallet));
        EXPECT_EQ(listed("listtransactions"), "[]");
        EXPECT_EQ(listed("listdescriptors"), descriptors);

        // Records the file operations without failing one. The list is used below to pick which
        // operation should fail.
        wallet_test::WriteFault::Count(node.WalletDir() / row.wallet);
        node.CallWallet(row.wallet, row.method, row.params);
        const std::vector<std::string> ops{wallet_test::WriteFault::Ops()};
        wallet_test::WriteFault::Lift();
        // The same call that was refused now finds both payments, so the refusal left nothing
        // behind that hinders a retry.
        EXPECT_EQ(node.CallWallet(row.wallet, "listtransactions").size(), 2u);
        EXPECT_FALSE(node.GetWallet(row.wallet)->m_scan_holds_best_block);

        // The call again, the device failing once at each op of the write of the hold's
        // locator (after its first record, always empty, which the file holds already): the
        // file holds the hold, or the call is refused alike.
        const auto first_sync{std::find(ops.begin(), ops.end(), "sync wallet.dat")};
        // Stops the test when no sync was seen, because first_sync + 1 is formed next and would
        // lie past the end.
        ASSERT_NE(first_sync, ops.end());
        const auto second_sync{std::find(first_sync + 1, ops.end(), "sync wallet.dat")};
        ASSERT_NE(second_sync, ops.end());
        // Taken after the successful call. Each failing repeat below must leave the stored locator
        // just as it is here.
        const std::vector<uint256> best_after{stored_best_block()};
        int refused{0};
        // Positions in ops count from 0, operations for Arm from 1. With syncs at positions 3 and
        // 7 they are operations 4 and 8, and k runs from 5 to 8: from the operation after the
        // first sync up to and including the second.
        for (uint64_t k = first_sync - ops.begin() + 2; k <= uint64_t(second_sync - ops.begin() + 1); ++k) {
            SCOPED_TRACE(k);
            wallet_test::WriteFault::Arm(k, wallet_test::FaultKind::IoError, node.WalletDir() / row.wallet);
            const std::string answer{walletrpc_test::Answer(node.Error(row.method, row.params, walletrpc_test::WalletUri(row.wallet)))};
            const bool fired{wallet_test::WriteFault::Fired()};
            wallet_test::WriteFault::Lift();
            EXPECT_TRUE(fired);
            // Checked before the answer is looked at, since the hold must be gone whether the call
            // was refused or went through.
            EXPECT_FALSE(node.GetWallet(row.wallet)->m_scan_holds_best_block);
            EXPECT_FALSE(node.GetWallet(row.wallet)->m_chain_sync_stopped);
            EXPECT_EQ(stored_best_block(), best_after);
            // A failure at some operations need not refuse the call; the checks above still
            // applied to it, and what follows concerns refusals.
            if (answer == "no error") continue;
            ++refused;
            const std::string lead{"-1 DB error adding transaction to wallet [" + row.wallet + "], write failed (disk I/O error"};
            // The start of the message is compared exactly; the detail after it may vary with the
            // failing operation, so the system's error text is merely searched for.
            EXPECT_EQ(answer.substr(0, lead.size()), lead) << answer;
            EXPECT_NE(answer.find(std::strerror(EIO)), std::string::npos) << answer;
        }
        // Without a single refusal the message checks in the loop would not have run at all.
        EXPECT_GT(refused, 0);
    }
}
