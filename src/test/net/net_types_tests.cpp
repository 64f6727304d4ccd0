/*
 * Checks that a ban map survives conversion to JSON and back, and how the reader treats entries it
 * cannot use. Fixed rows are turned into a map, written, compared with a stored text and read
 * again. The other tests feed hand-written JSON to BanMapFromJson and look at three results
 * together: the map, the return value or exception, and the captured log lines. A single bad entry
 * costs only itself, while a document that is not an array is rejected with an exception.
 */
#include <net_types.h>
#include <netaddress.h>
#include <netbase.h>
#include <test/net/net_test_util.h>
#include <test/net/scripted_lookup.h>
#include <test/util/log_capture.h>
#include <univalue/univalue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct BanRow {
    std::string address;
    int64_t created;
    int64_t until;
};

/** One subnet of each network in map order, and the array Python's json writes for them. */
const BanRow BAN_ROWS[]{
// BEGIN GENERATED BAN_JSON (tools/gen_net_tables.py)
    {"1.2.3.0/24", 1700000000, 1700086400},
    {"2a01:4f8::/32", 1700000001, 1700086401},
    {"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2ad.onion", 1700000002, 1700086402},
    {"6deq5xhnyyjocrx54nrloyb7bap25w653jv4jniuwrgwchw34gsa.b32.i2p", 1700000003, 1700086403},
    {"fc00:1:2::3", 1700000004, 1700086404},
};
// Compared as a whole string, so the order of keys, the absence of spaces and the order of entries
// all count. It must change together with BAN_ROWS.
const std::string BAN_JSON_TEXT{"[{\"version\":1,\"ban_created\":1700000000,\"banned_until\":1700086400,\"address\":\"1.2.3.0/24\"},{\"version\":1,\"ban_created\":1700000001,\"banned_until\":1700086401,\"address\":\"2a01:4f8::/32\"},{\"version\":1,\"ban_created\":1700000002,\"banned_until\":1700086402,\"address\":\"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2ad.onion\"},{\"version\":1,\"ban_created\":1700000003,\"banned_until\":1700086403,\"address\":\"6deq5xhnyyjocrx54nrloyb7bap25w653jv4jniuwrgwchw34gsa.b32.i2p\"},{\"version\":1,\"ban_created\":1700000004,\"banned_until\":1700086404,\"address\":\"fc00:1:2::3\"}]"};
// END GENERATED BAN_JSON

banmap_t BanMapOfRows()
{
    banmap_t bans;
    for (const BanRow& row : BAN_ROWS) {
        CBanEntry entry{row.created};
        entry.banned_until = row.until;
        const CSubNet subnet = LookupSubNet(row.address);
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so
        // cannot be used in a function that returns one.
        EXPECT_TRUE(subnet.IsValid()) << row.address;
        bans[subnet] = entry;
    }
    return bans;
}

UniValue ParseJson(const std::string& text)
{
    UniValue v;
    EXPECT_TRUE(v.read(text)) << text;
    return v;
}

void ExpectSameBans(const banmap_t& a, const banmap_t& b)
{
    // The loop below tests only a's end, so unequal sizes must stop here or ib could run past b's
    // end. Comparing in step works because both maps are sorted by the same key order.
    ASSERT_EQ(a.size(), b.size());
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        EXPECT_EQ(ia->first.ToString(), ib->first.ToString());
        EXPECT_EQ(ia->second.version, ib->second.version);
        EXPECT_EQ(ia->second.ban_created, ib->second.ban_created);
        EXPECT_EQ(ia->second.banned_until, ib->second.banned_until);
    }
}

TEST(BanJsonTest, EveryNetworkToJsonAndBack)
{
    net_test::LookupScriptGuard guard;
    const banmap_t bans = BanMapOfRows();
    // Two rows that name the same subnet would collapse into one map entry; this catches that
    // before the texts are compared.
    ASSERT_EQ(bans.size(), std::size(BAN_ROWS));
    const UniValue json = BanMapToJson(bans);
    EXPECT_EQ(json.write(), BAN_JSON_TEXT);

    banmap_t back;
    BanMapFromJson(json, back);
    ExpectSameBans(back, bans);
    EXPECT_EQ(BanMapToJson(banmap_t{}).write(), "[]");
    EXPECT_EQ(CBanEntry{}.ToJson().write(), R"({"version":1,"ban_created":0,"banned_until":0})");
}

TEST(BanJsonTest, DropsAndDuplicates)
{
    net_test::LookupScriptGuard guard;
    LogCapture log;
    const UniValue json = ParseJson(R"([
        {"version":1,"ban_created":10,"banned_until":20,"address":"1.2.3.0/24"},
        {"version":2,"ban_created":11,"banned_until":21,"address":"1.2.4.0/24"},
        {"version":1,"ban_created":12,"banned_until":22,"address":"ban.example"},
        {"version":1,"ban_created":13,"banned_until":23,"address":"1.2.3.0/255.255.255.0","extra":true},
        {"version":1,"ban_created":14,"banned_until":24,"address":"2001:db8::/32"}
    ])");
    banmap_t bans;
    BanMapFromJson(json, bans);
    ASSERT_EQ(bans.size(), 2u);
    const CBanEntry& later = bans.at(LookupSubNet("1.2.3.0/24"));
    EXPECT_EQ(later.ban_created, 13);
    EXPECT_EQ(later.banned_until, 23);
    // A ban of 2001:db8::/32 loads, though no valid address ever falls inside it.
    const CSubNet doc = LookupSubNet("2001:db8::/32");
    ASSERT_EQ(bans.count(doc), 1u);
    EXPECT_FALSE(doc.Match(net_test::IP("2001:db8::1")));

    const auto version_lines = log.Matching("Dropping entry with unknown version");
    ASSERT_EQ(version_lines.size(), 1u);
    // ends_with leaves room for whatever the logger puts in front of the message.
    EXPECT_TRUE(version_lines[0].ends_with("Dropping entry with unknown version (2) from ban list\n")) << version_lines[0];
    const auto address_lines = log.Matching("Dropping entry with unparseable address");
    ASSERT_EQ(address_lines.size(), 1u);
    EXPECT_TRUE(address_lines[0].ends_with("Dropping entry with unparseable address or subnet (ban.example) from ban list\n"))
        << address_lines[0];
}

TEST(BanJsonTest, MalformedEntriesAreDroppedAlone)
{
    net_test::LookupScriptGuard guard;
    // The faults are a wrong type, a fraction, null, a missing key, a number beyond int64_t and
    // entries that are not objects. A version given as the string "1" counts as malformed, not as
    // an unknown version.
    const char* bad_entries[]{
        R"({"version":1,"ban_created":11,"banned_until":"20","address":"1.2.4.0/24"})",
        R"({"version":1,"ban_created":11,"banned_until":1.5,"address":"1.2.4.0/24"})",
        R"({"version":1,"ban_created":11,"banned_until":null,"address":"1.2.4.0/24"})",
        R"({"version":1,"ban_created":11,"address":"1.2.4.0/24"})",
        R"({"version":"1","ban_created":11,"banned_until":21,"address":"1.2.4.0/24"})",
        R"({"version":1,"ban_created":11,"banned_until":21,"address":5})",
        R"({"version":1,"ban_created":11,"banned_until":21})",
        R"({"version":1,"ban_created":99999999999999999999,"banned_until":21,"address":"1.2.4.0/24"})",
        R"(["1.2.4.0/24"])",
        R"("1.2.4.0/24")",
    };
    for (const char* bad : bad_entries) {
        SCOPED_TRACE(bad);
        LogCapture log;
        // The bad entry goes between two good ones, which shows that reading continues after it.
        // It is second, and the log line below calls it entry 2, so entries are numbered from 1.
        const UniValue json = ParseJson(std::string{R"([
            {"version":1,"ban_created":10,"banned_until":20,"address":"1.2.3.0/24"},)"} + bad + R"(,
            {"version":1,"ban_created":12,"banned_until":22,"address":"1.2.5.0/24"}
        ])");
        banmap_t bans;
        EXPECT_EQ(BanMapFromJson(json, bans), 1u);
        ASSERT_EQ(bans.size(), 2u);
        EXPECT_EQ(bans.begin()->first.ToString(), "1.2.3.0/24");
        EXPECT_EQ(bans.rbegin()->first.ToString(), "1.2.5.0/24");
        EXPECT_EQ(log.Matching("Dropping malformed entry 2 from ban list: ").size(), 1u);
    }
    // Only a list that is no array at all is refused whole.
    banmap_t bans;
    // The map is shared by these attempts and checked once afterwards, so none of them may leave
    // an entry behind before throwing.
    for (const char* not_list : {"null", "{}", R"("x")", "5"}) {
        SCOPED_TRACE(not_list);
        EXPECT_THROW(BanMapFromJson(ParseJson(not_list), bans), std::runtime_error);
    }
    EXPECT_TRUE(bans.empty());
}

} // namespace
