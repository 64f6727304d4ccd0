/*
 * Checks the address manager against expected tables and byte strings, then its files on disk and
 * the encoding of a single address. Fixtures freeze the clock at one second and managers use a
 * fixed key, so bucket positions and time limits come out the same on each run. The file tests put
 * bytes into a temporary data directory, load them through LoadAddrman and compare entries, error
 * text, log lines and the directory's contents. Bodies built by hand are wrapped by Framed after
 * the last edit, because its checksum covers the bytes before it. Failures that need a full disk
 * or a file size limit run in a child process, which reports through its exit code.
 */
#include <addrdb.h>
#include <addrman.h>
#include <addrman_impl.h>
#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <hash.h>
#include <netgroup.h>
#include <protocol.h>
#include <random.h>
#include <streams.h>
#include <test/net/addrdb_test_util.h>
#include <test/net/addrman_tables.h>
#include <test/net/addrman_test_access.h>
#include <test/net/net_test_util.h>
#include <test/util/asmap_program.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/strencodings.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <tuple>

namespace {

using net_test::FromVIP155;
using net_test::Hex;
using net_test::IP;
using test_util::TempDir;
using namespace addrman_tables;

// Turns a network number and hex bytes from the model tables into an address by way of the VIP155
// form, so the model's rows take the same decoding path as addresses from a peer.
CNetAddr AddrOf(int net, const std::string& hex)
{
    // Indexed by network number, so the order of the entries must follow the numbering of the
    // networks. Entry 0 is a filler for the number that has no VIP155 counterpart.
    static constexpr uint8_t VIP155_OF[]{0, CNetAddr::IPV4, CNetAddr::IPV6, CNetAddr::TORV3, CNetAddr::I2P,
                                         CNetAddr::CJDNS};
    std::vector<uint8_t> bytes = Hex(hex);
    // The table above has no entry for internal addresses, so this branch must come before the
    // lookup. They are built in their IPv6 form instead: the internal prefix first, then the
    // model's bytes.
    if (net == NET_INTERNAL) {
        std::vector<uint8_t> full{INTERNAL_IN_IPV6_PREFIX.begin(), INTERNAL_IN_IPV6_PREFIX.end()};
        full.insert(full.end(), bytes.begin(), bytes.end());
        return FromVIP155(CNetAddr::IPV6, full);
    }
    return FromVIP155(VIP155_OF[net], bytes);
}

CService ServiceOf(const AddrSpec& a) { return CService{AddrOf(a.net, a.hex), a.port}; }

/** The AS map of the model: 50.0.0.0/8 to AS 64500, 2a03::/16 to AS 64501. */
std::vector<bool> ModelAsmap()
{
    // Lists the first n bits of an address, the most significant bit of each byte first, which is
    // the order in which a prefix is matched. Bit 9, for example, is in byte 9 / 8 = 1 and is
    // shifted down by 7 - 1 = 6.
    auto bits = [](const CNetAddr& addr, size_t n) {
        const std::vector<uint8_t> bytes = addr.GetAddrBytes();
        std::vector<bool> out;
        for (size_t i = 0; i < n; ++i) out.push_back((bytes[i / 8] >> (7 - i % 8)) & 1);
        return out;
    };
    // The IPv4 prefix is 104 bits long because the address bytes are in 16-byte form: 96 bits of
    // IPv4-in-IPv6 prefix plus the 8 bits of the /8. The IPv6 prefix needs no such addition and
    // stays at 16.
    return test_util::ProgramFromPrefixes({{bits(IP("50.0.0.0"), 104), 64500}, {bits(IP("2a03::"), 16), 64501}}).bits;
}

std::vector<uint8_t> FileBytes(const fs::path& p)
{
    const std::string text = test_util::ReadText(p);
    return {text.begin(), text.end()};
}

void WriteBytes(const fs::path& p, Span<const uint8_t> bytes)
{
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // load that follows sees the whole file. Opening it for output also truncates what was there
    // before, so a shorter file leaves no old tail.
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Gives the manager's complete serialised state as bytes, so that two managers can be compared in
// one step.
std::vector<uint8_t> Serialized(const AddrMan& a)
{
    DataStream s;
    s << a;
    return {UCharCast(s.data()), UCharCast(s.data()) + s.size()};
}

/** Mock time for the length of a test. */
class AddrManTime : public ::testing::Test
{
protected:
    static constexpr int64_t NOW{1700000000};
    void SetUp() override { SetMockTime(NOW); }
    // Zero switches mock time off again; without this, tests that run later in the same process
    // would still see the frozen clock.
    void TearDown() override { SetMockTime(0); }
    static NodeSeconds At(int64_t t) { return NodeSeconds{std::chrono::seconds{t}}; }
    // By default the address was seen at this very second, so tests of age limits must pass their
    // own time.
    static CAddress Fresh(const CService& s, int64_t t = NOW) { return CAddress{s, NODE_NETWORK, At(t)}; }
};

using AddrManPlacement = AddrManTime;

// Runs the model's rows in two phases, once per grouping method: first each address is added and
// must land in its new-table slot, then each placed address is marked good and must either move to
// its tried slot or stay where it was.
TEST_F(AddrManPlacement, EveryRowWhereTheModelPutsIt)
{
    for (const bool with_asmap : {false, true}) {
        SCOPED_TRACE(with_asmap ? "AS map" : "prefix groups");
        const NetGroupManager netgroup{with_asmap ? ModelAsmap() : std::vector<bool>{}};
        const auto& rows = with_asmap ? PLACEMENT_ASMAP : PLACEMENT_NO_ASMAP;
        LogCapture log;
        LogInstance().EnableCategory("addrman");
        AddrMan a{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
        // Gets the same adds and successes as the first manager. Equal bytes at the end show that
        // the result depends on the calls and the fixed key alone.
        AddrMan twin{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
        std::set<std::tuple<int, int, std::string>> want_new, want_tried;
        for (const auto& row : rows) {
            const CService s = ServiceOf(row.addr);
            const CNetAddr src = AddrOf(row.source.net, row.source.hex);
            // A row whose placed field is 0 is one the model expects to be refused, so Add must
            // return false and no slot is recorded for it.
            EXPECT_EQ(a.Add({Fresh(s)}, src), row.placed != 0) << s.ToStringAddrPort();
            twin.Add({Fresh(s)}, src);
            if (row.placed) want_new.emplace(row.new_bucket, row.new_pos, s.ToStringAddrPort());
        }
        std::set<std::tuple<int, int, std::string>> got;
        for (const auto& [info, pos] : a.GetEntries(false)) {
            // A row gives its address a single source, so the entry is expected in one new bucket,
            // with the stored count and the reported one agreeing.
            EXPECT_EQ(pos.references, 1);
            EXPECT_EQ(info.nRefCount, 1);
            got.emplace(pos.bucket, pos.position, info.ToStringAddrPort());
        }
        EXPECT_EQ(got, want_new);
        // The log shows which grouping was used: with the map at least one add must name AS64500,
        // without it no line may mention an AS. The lines appear because the category was switched
        // on before the first add.
        if (with_asmap) {
            EXPECT_FALSE(log.Matching(" mapped to AS64500 to new[").empty());
        } else {
            EXPECT_TRUE(log.Matching(" mapped to AS").empty());
        }

        // The expected new table is rebuilt from nothing, since entries that move to the tried
        // table must be gone from it. What remains are the rows whose tried field is 0; they keep
        // the bucket and position of the first phase.
        want_new.clear();
        for (const auto& row : rows) {
            if (!row.placed) continue;
            const CService s = ServiceOf(row.addr);
            EXPECT_EQ(a.Good(s, At(NOW)), row.tried != 0) << s.ToStringAddrPort();
            twin.Good(s, At(NOW));
            if (row.tried) {
                want_tried.emplace(row.tried_bucket, row.tried_pos, s.ToStringAddrPort());
            } else {
                want_new.emplace(row.new_bucket, row.new_pos, s.ToStringAddrPort());
            }
        }
        got.clear();
        for (const auto& [info, pos] : a.GetEntries(true)) got.emplace(pos.bucket, pos.position, info.ToStringAddrPort());
        EXPECT_EQ(got, want_tried);
        got.clear();
        for (const auto& [info, pos] : a.GetEntries(false)) got.emplace(pos.bucket, pos.position, info.ToStringAddrPort());
        EXPECT_EQ(got, want_new);
        EXPECT_EQ(Serialized(a), Serialized(twin));
        LogInstance().DisableCategory("addrman");
    }
}

using AddrManSemantics = AddrManTime;

TEST_F(AddrManSemantics, AddPenaltiesServicesAndRefusals)
{
    const NetGroupManager netgroup{{}};
    // A ratio of 1 makes the manager check its own tables as it is called, and a broken table ends
    // the process, so the calls below also test the invariants. BrokenInvariantStopsTheProcess
    // shows both this and the ratio 0 case.
    AddrMan a{netgroup, true, 1};
    EXPECT_FALSE(a.Add({Fresh(CService{IP("10.1.2.3"), 8343})}, IP("50.1.1.1")));
    EXPECT_EQ(a.Size(), 0u);

    const CService s{IP("80.1.2.3"), 8343};
    const CService self{IP("81.1.2.3"), 8343};
    // The penalty of 7200 s is taken off the announced time before it is stored: 1700000000 - 100
    // - 7200 = 1699992700. The next two adds use the same penalty, one with the address as its own
    // source and one with a time of 100, where the subtraction would go below zero.
    ASSERT_TRUE(a.Add({Fresh(s, NOW - 100)}, IP("50.1.1.1"), std::chrono::seconds{7200}));
    ASSERT_TRUE(a.Add({Fresh(self, NOW - 100)}, IP("81.1.2.3"), std::chrono::seconds{7200}));
    ASSERT_TRUE(a.Add({Fresh(CService{IP("82.1.2.3"), 1}, 100)}, IP("50.1.1.1"), std::chrono::seconds{7200}));
    std::map<std::string, AddrInfo> by_addr;
    for (const auto& [info, pos] : a.GetEntries(false)) by_addr.emplace(info.ToStringAddrPort(), info);
    EXPECT_EQ(by_addr.at(s.ToStringAddrPort()).nTime, At(NOW - 100 - 7200));
    EXPECT_EQ(by_addr.at(self.ToStringAddrPort()).nTime, At(NOW - 100)); // announcing itself: no penalty
    EXPECT_EQ(by_addr.at("82.1.2.3:1").nTime, At(0));                  // never below 0

    // Same source group: the same slot, so nothing new; services are ORed in.
    CAddress again = Fresh(s);
    again.nServices = NODE_WITNESS;
    EXPECT_FALSE(a.Add({again}, IP("50.1.9.9")));
    a.SetServices(s, NODE_NONE); // replaces, so it can clear bits
    // The stored time was 7300 s behind the clock after its penalty. The repeated announcement is
    // dated NOW and carries no penalty, so the gap exceeds the 3600 s needed for a refresh even
    // though Add returned false.
    for (const auto& [info, pos] : a.GetEntries(false)) {
        if (CService{info} == s) {
            EXPECT_EQ(info.nServices, NODE_NONE);
            // Refreshed: the announced time is newer by more than the hour plus the penalty.
            EXPECT_EQ(info.nTime, At(NOW));
        }
    }
    EXPECT_EQ(a.Size(std::nullopt, true), 3u);
    EXPECT_EQ(a.Size(NET_IPV4), 3u);
    EXPECT_EQ(a.Size(NET_ONION), 0u);
}

TEST_F(AddrManSemantics, AttemptsAndConnected)
{
    const NetGroupManager netgroup{{}};
    AddrMan a{netgroup, true, 1};
    const CService s{IP("80.1.2.3"), 8343};
    ASSERT_TRUE(a.Add({Fresh(s, NOW - 3600)}, IP("50.1.1.1")));

    // Before any Good, nLastGood is 1 and a counted attempt counts once.
    a.Attempt(s, true, At(NOW));
    // Does not count, since no success has been recorded anywhere since the attempt at NOW was
    // counted. This keeps a node that is itself offline from running up failures on its addresses.
    a.Attempt(s, true, At(NOW + 1));
    EXPECT_EQ(AddrManTestAccess::Attempts(a, s), 1);
    EXPECT_FALSE(a.Good(CService{IP("99.9.9.9"), 1}, At(NOW + 2))); // not in the tables, still a success
    // The success at NOW + 2 is later than the attempt counted at NOW, so this attempt counts
    // again and 1 becomes 2.
    a.Attempt(s, true, At(NOW + 3));
    EXPECT_EQ(AddrManTestAccess::Attempts(a, s), 2);

    // A count loaded at the top saturates.
    AddrManTestAccess::SetAttempts(a, s, std::numeric_limits<int>::max());
    // The last counted attempt was at NOW + 3. Without a newer success the attempt at NOW + 5
    // would not count at all, and the upper limit would go untested.
    a.Good(CService{IP("99.9.9.9"), 1}, At(NOW + 4));
    a.Attempt(s, true, At(NOW + 5));
    EXPECT_EQ(AddrManTestAccess::Attempts(a, s), std::numeric_limits<int>::max());
    AddrManTestAccess::SetAttempts(a, s, 2);

    // Connected moves the last-seen time only after more than 20 minutes.
    auto seen = [&] {
        for (const auto& [e, pos] : a.GetEntries(false)) {
            if (CService{e} == s) return e.nTime;
        }
        return NodeSeconds{};
    };
    const NodeSeconds before = seen();
    a.Connected(s, before + std::chrono::seconds{1200});
    EXPECT_EQ(seen(), before);
    // 1200 s is exactly 20 minutes and leaves the time alone; 1201 s is the first whole second
    // past it and moves the stored time to the time given.
    a.Connected(s, before + std::chrono::seconds{1201});
    EXPECT_EQ(seen(), before + std::chrono::seconds{1201});
}

TEST_F(AddrManSemantics, QualityChanceAndRefreshAtTheSecond)
{
    constexpr int64_t DAY{86400};
    // Quality: each limit at its second and the one after.
    struct QualityRow {
        const char* what;
        // The three times count seconds back from NOW, so a negative seen_ago puts the last-seen
        // time in the future.
        int64_t last_try_ago, seen_ago, success_ago; // success_ago -1: never
        int attempts;
        bool low;
    };
    // A try within the last 60 s outranks the other rules, which is why the first row passes
    // although it is stale and has 50 failures. Later rows set the last try to 3600 s ago to get
    // that rule out of the way, so that a single limit decides each of them.
    const QualityRow quality[]{
        {"tried 60 s ago, whatever else", 60, 40 * DAY, -1, 50, false},
        {"tried 61 s ago, stale", 61, 40 * DAY, -1, 0, true},
        {"seen 600 s ahead", 3600, -600, -1, 0, false},
        {"seen 601 s ahead", 3600, -601, -1, 0, true},
        {"seen 30 days ago", 3600, 30 * DAY, -1, 0, false},
        {"seen 30 days and 1 s ago", 3600, 30 * DAY + 1, -1, 0, true},
        {"never a success, 2 failures", 3600, 0, -1, 2, false},
        {"never a success, 3 failures", 3600, 0, -1, 3, true},
        {"success 7 days ago, 10 failures", 3600, 0, 7 * DAY, 10, false},
        {"success 7 days and 1 s ago, 10 failures", 3600, 0, 7 * DAY + 1, 10, true},
        {"success 7 days and 1 s ago, 9 failures", 3600, 0, 7 * DAY + 1, 9, false},
    };
    for (const auto& r : quality) {
        SCOPED_TRACE(r.what);
        AddrInfo info{Fresh(CService{IP("80.1.2.3"), 8343}, NOW - r.seen_ago), IP("50.1.1.1")};
        info.nLastTry = At(NOW - r.last_try_ago);
        // A zero time stands for no success at all, which selects the limit of 3 failures instead
        // of the one of 10 failures over 7 days.
        info.nLastSuccess = r.success_ago < 0 ? NodeSeconds{} : At(NOW - r.success_ago);
        info.nAttemptCount = r.attempts;
        EXPECT_EQ(info.IsLowQuality(At(NOW)), r.low);
    }

    // Chance: the tenth minute after a try still counts as recent; failures count up to 8.
    const std::tuple<int64_t, int, double> chances[]{
        {599, 0, 0.01}, {600, 0, 1.0}, {300, 2, 0.01 * 0.66 * 0.66}, {3600, 1, 0.66}, {3600, 8, std::pow(0.66, 8)}, {3600, 9, std::pow(0.66, 8)},
        {3600, -1, std::pow(0.66, -1)}}; // a negative count, as only a file can hold, stays above 1
    // A recent try multiplies the chance by 0.01 and a failure by 0.66. A try 300 s ago with 2
    // failures gives 0.01 * 0.66 * 0.66 = 0.004356; at 600 s the first factor is gone. Nine
    // failures give the same 0.036 or so as eight, so a chance cannot shrink towards zero.
    for (const auto& [ago, attempts, chance] : chances) {
        AddrInfo info{Fresh(CService{IP("80.1.2.3"), 8343}), IP("50.1.1.1")};
        info.nLastTry = At(NOW - ago);
        info.nAttemptCount = attempts;
        EXPECT_DOUBLE_EQ(info.GetSelectionChance(At(NOW)), chance) << ago << " s, " << attempts;
    }

    // Refresh on a repeated announcement: an address seen within the last day updates once the
    // announced time is more than an hour newer, an older one once it is more than a day newer.
    struct RefreshRow {
        const char* what;
        // announced_ago is the age of the announced time at NOW; stored_behind is how much older
        // the time already in the table is than the announced one.
        int64_t announced_ago, stored_behind;
        bool updated;
    };
    // Whether an address counts as online is judged by the announced time, not the stored one.
    // Announced 86399 s ago it is online, so being 3601 s newer beats the limit of 3600. One
    // second older it is offline, the limit becomes 86400, and the same 3601 s is too little.
    const RefreshRow refresh[]{
        {"online, an hour newer", 10, 3600, false},
        {"online, an hour and 1 s newer", 10, 3601, true},
        {"seen a day less 1 s ago, counts as online", DAY - 1, 3601, true},
        {"seen a day ago, counts as offline", DAY, 3601, false},
        {"offline, a day newer", 2 * DAY, DAY, false},
        {"offline, a day and 1 s newer", 2 * DAY, DAY + 1, true},
    };
    const NetGroupManager netgroup{{}};
    for (const auto& r : refresh) {
        SCOPED_TRACE(r.what);
        // Each row needs a manager of its own, since a time left over from the row before would
        // decide the outcome.
        AddrMan a{netgroup, true, 1};
        const CService s{IP("80.1.2.3"), 8343};
        const int64_t announced = NOW - r.announced_ago;
        ASSERT_TRUE(a.Add({Fresh(s, announced - r.stored_behind)}, IP("50.1.1.1")));
        a.Add({Fresh(s, announced)}, IP("50.1.1.1"));
        ASSERT_EQ(a.GetEntries(false).size(), 1u);
        EXPECT_EQ(a.GetEntries(false)[0].first.nTime, At(r.updated ? announced : announced - r.stored_behind));
    }
}

TEST_F(AddrManSemantics, SelectAndGetAddr)
{
    const NetGroupManager netgroup{{}};
    AddrMan a{netgroup, true, 1};
    // An empty manager must answer at once with an invalid address and a zero time; callers tell
    // by IsValid that there was nothing to choose.
    EXPECT_FALSE(a.Select().first.IsValid());
    EXPECT_EQ(a.Select().second, NodeSeconds{});
    EXPECT_TRUE(a.GetAddr(0, 0, std::nullopt).empty());

    std::vector<CAddress> batch;
    for (int i = 0; i < 200; ++i) {
        // The second number follows i, so the addresses differ and fall into many groups: i = 57
        // gives 67.57.1.58.
        batch.push_back(Fresh(CService{IP(strprintf("%d.%d.1.%d", 60 + i % 50, i, 1 + i % 200)), 8343}));
    }
    batch.push_back(Fresh(CService{IP("2002:5005:0101::"), 8343})); // an embedded IPv4 address
    a.Add(batch, IP("50.1.1.1"));
    const size_t total = a.Size();
    // With one source, some of the 201 addresses may compete for a slot, so the number kept is
    // read back and not assumed. More than 150 also makes 23 percent come to at least 34, which
    // lets the limit of 10 decide further down.
    ASSERT_GT(total, 150u);
    EXPECT_FALSE(a.Select(/*new_only=*/false, NET_ONION).first.IsValid());
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(a.Select(true).first.IsValid());
        EXPECT_EQ(a.Select(false, NET_IPV6).first.GetNetwork(), NET_IPV6);
    }
    // Zero for the count and for the percentage means no limit. When both are given the smaller
    // result holds, and the percentage rounds down: 199 entries at 23 percent give 45.
    EXPECT_EQ(a.GetAddr(0, 0, std::nullopt).size(), total);
    EXPECT_EQ(a.GetAddr(0, 23, std::nullopt).size(), total * 23 / 100);
    EXPECT_EQ(a.GetAddr(10, 23, std::nullopt).size(), 10u);
    // The network class counts the embedded form as IPv4.
    EXPECT_EQ(a.GetAddr(0, 0, NET_IPV4).size(), total);
    const auto first = a.GetAddr(0, 0, std::nullopt);
    const auto second = a.GetAddr(0, 0, std::nullopt);
    // Both lists hold the same entries, so a difference can come only from the order, which is
    // drawn afresh for each call. With more than 150 entries the chance of two equal orders is
    // negligible.
    EXPECT_NE(first, second);

    // Only tried entries: Select draws from the tried table; new only finds nothing of it.
    AddrMan b{netgroup, true, 1};
    const CService s{IP("80.1.2.3"), 8343};
    b.Add({Fresh(s)}, IP("50.1.1.1"));
    ASSERT_TRUE(b.Good(s, At(NOW)));
    EXPECT_EQ(CService{b.Select().first}, s);
    EXPECT_FALSE(b.Select(true).first.IsValid());
    EXPECT_EQ(b.GetEntries(true).size(), 1u);
    // Pins down the table and the count of 1 reference, as a tried entry takes a single slot;
    // bucket and position are taken from the entry itself.
    EXPECT_EQ(b.GetEntries(true)[0].second, (AddressPosition{true, 1, b.GetEntries(true)[0].second.bucket,
                                                              b.GetEntries(true)[0].second.position}));
}

TEST_F(AddrManSemantics, CollisionsResolveByTheClock)
{
    const NetGroupManager netgroup{{}};
    LogCapture log;
    LogInstance().EnableCategory("addrman");
    AddrMan a{netgroup, true, 0};
    // Many addresses of one group share 8 tried buckets: collisions come soon.
    std::vector<CService> pending;
    CService occupant_of_first;
    // Runs until 11 addresses have lost their tried slot to an occupant, one more than the manager
    // remembers as pending. The sources vary over 40 groups to spread the addresses over the new
    // table, while their own common group crowds them in the tried table.
    for (int i = 1; i < 250 && pending.size() < 11; ++i) {
        const CService s{IP(strprintf("80.1.%d.%d", i / 200, 1 + i % 200)), 8343};
        if (!a.Add({Fresh(s)}, IP(strprintf("%d.5.5.5", 50 + i % 40)))) continue;
        if (!a.Good(s, At(NOW)) && a.Size(std::nullopt, true) > 0) {
            // A false result from Good does not by itself mean a collision, so the address must
            // also still be in the new table to be taken as pending.
            bool in_new = false;
            for (const auto& [info, pos] : a.GetEntries(false)) in_new |= CService{info} == s;
            if (in_new) pending.push_back(s);
        }
    }
    ASSERT_EQ(pending.size(), 11u);
    EXPECT_EQ(log.Matching("Collisions=10").size(), 2u); // the 10th and the logged 11th
    LogInstance().DisableCategory("addrman");

    // The occupants succeeded just now: the pending entries are dropped.
    const auto [old_entry, old_try] = a.SelectTriedCollision();
    EXPECT_TRUE(old_entry.IsValid());
    // One second short of 4 hours after NOW the occupants' success still counts as recent, so they
    // keep their slots and the pending set is emptied.
    SetMockTime(NOW + 4 * 3600 - 1);
    a.ResolveCollisions();
    EXPECT_FALSE(a.SelectTriedCollision().first.IsValid());
    EXPECT_EQ(a.SelectTriedCollision().second, NodeSeconds{});

    // Renewed collision; no success within 4 hours, no test: replaced after 40 minutes.
    const CService p = pending[0];
    // Five hours after NOW the occupant's last success and last try are both outside the 4 hours.
    // The 40 minutes of waiting then run from the success of p recorded by the next call, so the
    // limit falls at 2400 s after it.
    SetMockTime(NOW + 5 * 3600);
    ASSERT_FALSE(a.Good(p, At(NOW + 5 * 3600)));
    SetMockTime(NOW + 5 * 3600 + 2400);
    a.ResolveCollisions();
    EXPECT_TRUE(a.SelectTriedCollision().first.IsValid()); // kept pending at exactly 40 minutes
    SetMockTime(NOW + 5 * 3600 + 2401);
    a.ResolveCollisions();
    EXPECT_FALSE(a.SelectTriedCollision().first.IsValid());
    // An empty pending set could also mean that p was dropped, as happened above, so its presence
    // in the tried table has to be checked as well.
    bool moved = false;
    for (const auto& [info, pos] : a.GetEntries(true)) moved |= CService{info} == p;
    EXPECT_TRUE(moved);

    // The occupant was tried without success: a test gets 60 seconds, then it is replaced.
    const CService q = pending[1];
    // Ten hours also puts the success of p at NOW + 5 hours outside the 4-hour window, in case p
    // is now the occupant that q meets.
    const int64_t t = NOW + 10 * 3600;
    SetMockTime(t);
    ASSERT_FALSE(a.Good(q, At(t)));
    // SelectTriedCollision picks at random among the pending collisions. The set was emptied above
    // and q is the one collision in it, so the answer must be the occupant of the slot that q
    // wants.
    const CService occupant{a.SelectTriedCollision().first};
    ASSERT_TRUE(occupant.IsValid());
    // Records the test of the occupant without a success. From here the 60 s run: at t + 60 it is
    // still protected, at t + 61 it loses the slot.
    a.Attempt(occupant, /*fCountFailure=*/false, At(t));
    SetMockTime(t + 60);
    a.ResolveCollisions();
    EXPECT_EQ(CService{a.SelectTriedCollision().first}, occupant);
    SetMockTime(t + 61);
    a.ResolveCollisions();
    EXPECT_FALSE(a.SelectTriedCollision().first.IsValid());
    // Losing the tried slot must not lose the address: it goes back to the new table with one
    // reference.
    bool evicted_to_new = false;
    for (const auto& [info, pos] : a.GetEntries(false)) {
        if (CService{info} == occupant) {
            evicted_to_new = true;
            EXPECT_EQ(pos.references, 1);
            uint256 test_key;
            *test_key.begin() = 1; // the test-mode key
            EXPECT_EQ(pos.bucket, info.GetNewBucket(test_key, netgroup)); // its first source's bucket
        }
    }
    EXPECT_TRUE(evicted_to_new);
}

TEST_F(AddrManSemantics, BrokenInvariantStopsTheProcess)
{
    // The threadsafe style starts the test binary afresh for the child instead of continuing from
    // a bare fork, so it also works when the process has other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const NetGroupManager netgroup{{}};
    // Lists the one entry, slot 0, in a tried bucket while it is still a new entry; the next
    // public call then finds the contradiction. The manager is created inside the lambda, so the
    // damage and the abort stay in the child process.
    auto break_tables = [&] {
        AddrMan a{netgroup, true, 1};
        a.Add({Fresh(CService{IP("80.1.2.3"), 8343})}, IP("50.1.1.1"));
        AddrManTestAccess::PutInTried(a, 0, 0, 0);
        a.Size();
    };
    EXPECT_DEATH(break_tables(), "ADDRMAN CONSISTENCY CHECK FAILED!!! err=-11");
    // Ratio 0 checks nothing.
    AddrMan b{netgroup, true, 0};
    b.Add({Fresh(CService{IP("80.1.2.3"), 8343})}, IP("50.1.1.1"));
    AddrManTestAccess::PutInTried(b, 0, 0, 0);
    EXPECT_EQ(b.Size(), 1u);
    // Puts back -1, the mark of an empty position, so the tables agree again before the manager is
    // destroyed.
    AddrManTestAccess::PutInTried(b, 0, 0, -1);
}

TEST(AddrManAddressIndex, AgreesWithAMapThroughGrowthOverwritesAndErasures)
{
    // Slot k holds address k mod P, so that an address can be indexed under either of two slots.
    constexpr int P{300};
    std::vector<CService> pool;
    std::vector<AddrInfo> entries;
    for (int k = 0; k < 2 * P; ++k) {
        const CService s{IP(strprintf("60.%d.%d.1", k % P / 100, k % P % 100)), 8343};
        if (k < P) pool.push_back(s);
        entries.emplace_back(CAddress{s, NODE_NONE}, CNetAddr{});
    }
    AddrManAddressIndex index;
    std::map<int, int> model; // address number to slot
    FastRandomContext rng{/*fDeterministic=*/true};
    // Compares one address with the model, where an address not present must be reported as slot
    // -1.
    const auto agrees = [&](int a) {
        const auto it = model.find(a);
        return index.Find(pool[a], entries) == (it == model.end() ? -1 : it->second);
    };
    // At first 2 steps in 5 erase, and the number of indexed addresses settles near 180 of 300;
    // after step 1500 it is 3 in 5 and the number falls to about 120. Many erasures hit an address
    // that is not indexed, which must change nothing.
    for (int step = 0; step < 6000; ++step) {
        const int a = rng.RandomRange(P);
        // Erasing as often as assigning keeps the table between sizes, long runs included.
        if (rng.RandomRange(5) < (step < 1500 ? 2 : 3)) {
            index.Erase(pool[a], entries);
            model.erase(a);
        } else {
            const int slot = rng.RandomBool() ? a : a + P;
            index.Assign(pool[a], slot, entries);
            model[a] = slot;
        }
        ASSERT_TRUE(agrees(a)) << "step " << step;
        // The check after each step covers the address just touched. This full pass catches an
        // erasure or a growth that damaged the lookup of some other address.
        if (step % 100 == 0) {
            for (int b = 0; b < P; ++b) ASSERT_TRUE(agrees(b)) << "step " << step << ", address " << b;
        }
    }
    // An address never indexed is found nowhere.
    EXPECT_EQ(index.Find(CService{IP("61.0.0.1"), 8343}, entries), -1);
}

// peers.dat

class PeersDat : public AddrManTime
{
protected:
    TempDir dir;
    ArgsManager args;
    const NetGroupManager netgroup{{}};
    fs::path peers;

    void SetUp() override
    {
        AddrManTime::SetUp();
        // Sets the network magic that Framed and the files use. The main chain has no subdirectory
        // of its own, so peers.dat lies directly in the temporary directory, which
        // TakenTemporaryNamesAreNeverWritten relies on.
        SelectParams(ChainType::MAIN);
        args.ForceSetArg("-datadir", fs::PathToString(dir.path()));
        // Makes LoadAddrman create a manager with the fixed key, without which a new file could
        // not equal the expected bytes.
        args.ForceSetArg("-test", "addrman");
        peers = args.GetDataDir(true) / "peers.dat";
    }

    // Lists the names in the data directory, so that a test can show that no temporary file was
    // left behind.
    std::set<std::string> DirEntries() const
    {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(args.GetDataDir(true))) out.insert(fs::PathToString(e.path().filename()));
        return out;
    }
};

TEST_F(PeersDat, MissingFileIsCreatedEmpty)
{
    LogCapture log;
    auto loaded = LoadAddrman(netgroup, args);
    ASSERT_TRUE(loaded);
    EXPECT_EQ((*loaded)->Size(), 0u);
    EXPECT_EQ(log.Matching("Creating peers.dat because the file was not found (\"" + fs::PathToString(peers) + "\")").size(), 1u);
    EXPECT_EQ(HexStr(FileBytes(peers)), EMPTY_PEERS_DAT);
    // The size is 4 bytes of magic, 2 of format, 32 of key, 12 for three counts, 1024 * 4 for the
    // empty buckets, 32 for the AS map checksum and 32 for the file checksum: 4210.
    EXPECT_EQ(FileBytes(peers).size(), 4210u);
    EXPECT_EQ(DirEntries(), std::set<std::string>{"peers.dat"});

    auto again = LoadAddrman(netgroup, args);
    ASSERT_TRUE(again);
    EXPECT_EQ(log.Matching("Loaded 0 addresses from peers.dat  ").size(), 1u);
}

TEST_F(PeersDat, ModelFilesLoadToTheModelsPlacements)
{
    const std::pair<const char*, std::vector<ModelPlacement>> files[]{
        {MODEL_PEERS_DAT_0, {std::begin(MODEL_PLACEMENTS_0), std::end(MODEL_PLACEMENTS_0)}},
        {MODEL_PEERS_DAT_1, {std::begin(MODEL_PLACEMENTS_1), std::end(MODEL_PLACEMENTS_1)}},
        {MODEL_PEERS_DAT_2, {std::begin(MODEL_PLACEMENTS_2), std::end(MODEL_PLACEMENTS_2)}},
        {MODEL_PEERS_DAT_3, {std::begin(MODEL_PLACEMENTS_3), std::end(MODEL_PLACEMENTS_3)}},
        {MODEL_PEERS_DAT_4, {std::begin(MODEL_PLACEMENTS_4), std::end(MODEL_PLACEMENTS_4)}},
        {MODEL_PEERS_DAT_200, {std::begin(MODEL_PLACEMENTS_200), std::end(MODEL_PLACEMENTS_200)}},
    };
    for (const auto& [hex, placements] : files) {
        // Hex digits 8 to 11 are the two bytes after the magic: the format and the lowest format a
        // reader must know, stored with 32 added. 0424 therefore means format 4, readable from
        // format 4 on, since 0x24 is 36.
        SCOPED_TRACE(std::string{hex}.substr(8, 4));
        const std::vector<uint8_t> bytes = Hex(hex);
        WriteBytes(peers, bytes);
        auto loaded = LoadAddrman(netgroup, args);
        ASSERT_TRUE(loaded) << ResultErrorString(loaded).original;
        // These are vectors, so order counts: the model must list new entries before tried ones,
        // and within a table in the order in which GetEntries walks it.
        std::vector<std::tuple<bool, int, int, int, std::string>> got, want;
        for (const bool tried : {false, true}) {
            for (const auto& [info, pos] : (*loaded)->GetEntries(tried)) {
                got.emplace_back(tried, pos.bucket, pos.position, pos.references, info.ToStringAddrPort());
            }
        }
        for (const auto& p : placements) {
            want.emplace_back(p.tried, p.bucket, p.position, p.references, ServiceOf(p.addr).ToStringAddrPort());
        }
        EXPECT_EQ(got, want);
        // Writing uses the current format whatever was loaded, so byte equality can be asked of
        // the format 4 files alone.
        ASSERT_TRUE(DumpPeerAddresses(args, **loaded));
        if (std::string_view{hex}.substr(8, 4) == "0424") EXPECT_EQ(FileBytes(peers), bytes); // format 4: identical
    }

    // With an AS map the stored buckets no longer hold: re-bucketed, with the log line.
    WriteBytes(peers, Hex(MODEL_PEERS_DAT_2));
    LogCapture log;
    LogInstance().EnableCategory("addrman");
    const NetGroupManager mapped{ModelAsmap()};
    auto loaded = LoadAddrman(mapped, args);
    LogInstance().DisableCategory("addrman");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(log.Matching("Bucketing method was updated, re-bucketing addrman entries from disk").size(), 1u);
}

/** The body of the empty model file, the magic and checksum left off. */
std::vector<uint8_t> EmptyBody()
{
    std::vector<uint8_t> f = Hex(EMPTY_PEERS_DAT);
    // Takes off 4 bytes of magic and 32 of checksum, so a test can patch the body and have Framed
    // add matching ones. Offsets in the body: format at 0, compatibility at 1, key at 2, new count
    // at 34, tried count at 38, bucket count at 42, size of the first bucket at 46.
    return {f.begin() + 4, f.end() - 32};
}

using addrdb_test::Framed;

/** One new entry of the given record and source, in bucket record 0. */
std::vector<uint8_t> OneEntryBody(const std::string& record_hex, int32_t new_count = 1)
{
    std::vector<uint8_t> b = Hex("0424") ;
    std::vector<uint8_t> key(32, 0);
    key[0] = 1;
    b.insert(b.end(), key.begin(), key.end());
    DataStream s;
    // The counts of new and tried entries, then the bucket count, which is stored with bit 30
    // flipped: 1024 is 0x400, so 0x40000400 is written. The body ends after the record, so it
    // suits faults that are met while the record itself is read.
    s << new_count << int32_t{0} << int32_t{0x40000400};
    std::vector<uint8_t> rec = Hex(record_hex);
    s.write(MakeByteSpan(rec));
    b.insert(b.end(), UCharCast(s.data()), UCharCast(s.data()) + s.size());
    return b;
}

/** A full body: counts, records, bucket 0 naming the given indexes, the other buckets empty. */
std::vector<uint8_t> TablesBody(int32_t new_count, int32_t tried_count, const std::string& records_hex,
                                const std::vector<int32_t>& bucket0)
{
    std::vector<uint8_t> b = OneEntryBody(records_hex, new_count);
    DataStream s;
    s << static_cast<int32_t>(bucket0.size());
    for (const int32_t i : bucket0) s << i;
    // The reader expects a size for each of the 1024 buckets, so the 1023 after the first are
    // written as empty; leaving them out would end the file early and hide the fault under test.
    for (int bucket = 1; bucket < 1024; ++bucket) s << int32_t{0};
    const std::vector<uint8_t> no_asmap(32, 0);
    s.write(MakeByteSpan(no_asmap));
    // OneEntryBody wrote a tried count of 0, which is replaced here at offset 2 + 32 + 4 = 38.
    WriteLE32(b.data() + 38, static_cast<uint32_t>(tried_count));
    b.insert(b.end(), UCharCast(s.data()), UCharCast(s.data()) + s.size());
    return b;
}

TEST_F(PeersDat, MalformedFilesAreRefusedAndLeftAlone)
{
    // Overwrites bytes of the empty body and frames the result afterwards, so the checksum matches
    // and the file is refused for the changed field. The value must fit between the offset and the
    // end of the body.
    auto with = [](size_t offset, std::vector<uint8_t> value) {
        std::vector<uint8_t> b = EmptyBody();
        std::copy(value.begin(), value.end(), b.begin() + offset);
        return Framed(b);
    };
    auto le32 = [](int32_t v) {
        std::vector<uint8_t> o(4);
        WriteLE32(o.data(), static_cast<uint32_t>(v));
        return o;
    };
    // A record: version word, time, services, address, port, source, last success, attempts.
    const std::string v2rec = "605b0320" "00f1536500" "0104" "50010203" "208d" "0104" "32010101" "0000000000000000" "00000000";
    std::vector<uint8_t> flipped_time = Hex(MODEL_PEERS_DAT_4);
    // Skips magic, format bytes, key, three counts and the version word to reach byte 54, the
    // lowest byte of the time. The record stays well formed and is off by one second, so the
    // checksum alone can reveal the change.
    flipped_time[4 + 2 + 32 + 12 + 4] ^= 0x01; // the first record's time
    std::vector<uint8_t> wrong_magic = Hex(EMPTY_PEERS_DAT);
    wrong_magic[0] = 0x0b;
    const std::vector<uint8_t> model4 = Hex(MODEL_PEERS_DAT_4);

    // The limits are tried at one past the end: 65537 new and 16385 tried entries, and an address
    // of 0x0201 = 513 bytes. The last three cases parse correctly and fail the consistency check:
    // two records of one address, a tried entry with no success recorded, and a last success of
    // -1, put in by replacing the record's final 12 bytes.
    const std::pair<std::vector<uint8_t>, std::string> cases[]{
        {with(1, {31}), "Corrupted addrman database: The compat value (31) is lower than the expected minimum value 32."},
        {with(34, le32(-1)), "Corrupt AddrMan serialization: nNew=-1, should be in [0, 65536]"},
        {with(34, le32(65537)), "Corrupt AddrMan serialization: nNew=65537, should be in [0, 65536]"},
        {with(38, le32(16385)), "Corrupt AddrMan serialization: nTried=16385, should be in [0, 16384]"},
        {Framed(OneEntryBody("605b0b20" + v2rec.substr(8))), "Unsupported CAddress disk format version"},
        {Framed(OneEntryBody("605b0320" "00f1536500" "02fd0102" + std::string(1026, '0'))), "Address too long: 513 > 512"},
        {Framed(OneEntryBody("605b0320" "00f1536500" "010550010203" "04")), "VIP155 IPv4 address with length 5 (should be 4)"},
        {Framed(OneEntryBody("605b0320" "00f15365" "fd0500" "0104" "50010203")), "non-canonical ReadCompactSize()"},
        {wrong_magic, "Invalid network magic number"},
        {flipped_time, "Checksum mismatch, data corrupted"},
        {{model4.begin(), model4.begin() + 100}, "AutoFile::read: end of file"},
        {{model4.begin(), model4.end() - 1}, "AutoFile::read: end of file"},
        {with(2, std::vector<uint8_t>(32, 0)), "Corrupt data. Consistency check failed with code -16"},
        {Framed(TablesBody(2, 0, v2rec + v2rec, {0, 1})), "Corrupt data. Consistency check failed with code -5"},
        {Framed(TablesBody(0, 1, v2rec, {})), "Corrupt data. Consistency check failed with code -1"},
        {Framed(TablesBody(1, 0, v2rec.substr(0, v2rec.size() - 24) + "ffffffffffffffff" "00000000", {0})),
         "Corrupt data. Consistency check failed with code -8"},
    };
    for (const auto& [bytes, inner] : cases) {
        SCOPED_TRACE(inner);
        WriteBytes(peers, bytes);
        // The time of last change is noted before loading and compared to the nanosecond
        // afterwards, because a file rewritten with the same bytes would pass the comparison of
        // contents.
        struct stat before{};
        ASSERT_EQ(stat(fs::PathToString(peers).c_str(), &before), 0);
        auto loaded = LoadAddrman(netgroup, args);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(ResultErrorString(loaded).original,
                  strprintf("Invalid or corrupt peers.dat (%s). If you believe this is a bug, please report it to %s. "
                            "As a workaround, you can move the file (%s) out of the way (rename, move, or delete) to "
                            "have a new one created on the next start.",
                            inner, PACKAGE_BUGREPORT, fs::quoted(peers)));
        EXPECT_EQ(FileBytes(peers), bytes);
        struct stat after{};
        ASSERT_EQ(stat(fs::PathToString(peers).c_str(), &after), 0);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(DirEntries(), std::set<std::string>{"peers.dat"});
    }
    // A cut at every field of a small file ends at end of file, never later.
    const std::vector<uint8_t> one = Framed(OneEntryBody(v2rec));
    for (size_t cut = 0; cut < 120; ++cut) {
        WriteBytes(peers, Span<const uint8_t>{one.data(), cut});
        EXPECT_FALSE(LoadAddrman(netgroup, args)) << cut;
    }
}

TEST_F(PeersDat, NewerFormatIsBackedUp)
{
    std::vector<uint8_t> newer = Hex(EMPTY_PEERS_DAT);
    // Byte 5 is the lowest format a reader must know, so 37 - 32 = 5 asks for a newer reader than
    // format 4. The checksum no longer matches either, yet the load succeeds, which shows that the
    // format is judged first.
    newer[5] = 37;
    // An older backup is already in place, and the new one must replace it.
    test_util::WriteText(peers + ".bak", "older backup");
    WriteBytes(peers, newer);
    LogCapture log;
    auto loaded = LoadAddrman(netgroup, args);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(FileBytes(peers + ".bak"), newer);
    EXPECT_EQ(HexStr(FileBytes(peers)), EMPTY_PEERS_DAT);
    EXPECT_EQ(log.Matching("Creating new peers.dat because the file version was not compatible").size(), 1u);
}

TEST_F(PeersDat, HostileCountsCostOnlyWhatTheFileHolds)
{
    // A bucket count of 0x7FFFFFFF, and a bucket announcing 2^31 - 1 indexes, in short files.
    std::vector<uint8_t> body = EmptyBody();
    // The reader flips bit 30 of this field, so the stored 0x3FFFFFFF is read as 0x7FFFFFFF
    // buckets. The load must fail when the data runs out, not by setting memory aside for the
    // announced number.
    WriteLE32(body.data() + 42, 0x7FFFFFFF ^ 0x40000000);
    WriteBytes(peers, Framed(body));
    EXPECT_EQ(ResultErrorString(LoadAddrman(netgroup, args)).original.find("AutoFile::read: end of file") != std::string::npos, true);
    body = EmptyBody();
    WriteLE32(body.data() + 46, 0x7FFFFFFF);
    WriteBytes(peers, Framed(body));
    EXPECT_NE(ResultErrorString(LoadAddrman(netgroup, args)).original.find("AutoFile::read: end of file"), std::string::npos);
}

TEST_F(PeersDat, CheckRatioIsClamped)
{
    // Out of range, the ratio is clamped into [0, 1000000]: the manager still loads and works.
    const std::pair<const char*, int32_t> cases[]{{"-5", 0}, {"0", 0}, {"7", 7}, {"1000000", 1000000}, {"2000000", 1000000}};
    for (const auto& [given, used] : cases) {
        SCOPED_TRACE(given);
        args.ForceSetArg("-checkaddrman", given);
        auto loaded = LoadAddrman(netgroup, args);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(AddrManTestAccess::CheckRatio(**loaded), used);
        (*loaded)->Add({Fresh(CService{IP("80.1.2.3"), 8343})}, IP("50.1.1.1"));
        // The address added here is not written to disk, so the next round again loads an empty
        // manager and the size is 1 each time.
        EXPECT_EQ((*loaded)->Size(), 1u);
    }
}

TEST_F(PeersDat, FullVolumeKeepsTheOldFile)
{
    // Without root the mount in the child would fail with code 2, so the test is skipped instead
    // of reported as broken.
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    // In a child with its own small tmpfs as the data directory: the old file is written while
    // there is room, then the volume is filled and a larger table cannot be written.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child leaves by _exit on each path, so it does not run the fixture's cleanup, which
    // would remove the parent's temporary directory, or go on with the remaining tests.
    if (pid == 0) {
        const fs::path datadir = args.GetDataDir(true);
        if (!test_util::MountPrivateTmpfs(datadir, 256 * 1024)) _exit(2);
        if (!LoadAddrman(netgroup, args)) _exit(3);
        const std::vector<uint8_t> old = FileBytes(peers);
        AddrMan a{netgroup, true, 0};
        for (int i = 0; i < 2000; ++i) {
            a.Add({Fresh(CService{IP(strprintf("%d.%d.%d.1", 60 + i % 50, i / 50, i % 250)), 8343})},
                  IP(strprintf("%d.1.1.1", 130 + i % 40)));
        }
        // An IPv4 record takes 35 bytes, so 1000 entries make the new file larger than 35,000
        // bytes, against 4210 for the old one. With far fewer entries the write might still fit.
        if (a.Size() < 1000) _exit(4);
        if (!test_util::FillVolume(datadir / "filler", 2048)) _exit(5);
        LogCapture log;
        const bool ok = DumpPeerAddresses(args, a);
        if (ok) _exit(6);
        if (log.Matching("SerializeDB: Serialize or I/O error - ").size() != 1) _exit(7);
        if (FileBytes(peers) != old) _exit(8);
        // Besides the filler only peers.dat may remain, so the partly written temporary file must
        // have been removed.
        if (DirEntries() != std::set<std::string>{"filler", "peers.dat"}) _exit(9);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2 mount, 3 first write, 4 table, 5 fill, 6 written, 7 log line, "
                                         "8 old file changed, 9 files left";
}

TEST_F(PeersDat, FailedWritesKeepTheOldFile)
{
    ASSERT_TRUE(LoadAddrman(netgroup, args));
    const std::vector<uint8_t> old = FileBytes(peers);
    AddrMan a{netgroup, true, 0};
    a.Add({Fresh(CService{IP("80.1.2.3"), 8343})}, IP("50.1.1.1"));

    // A file size limit: the child's write fails part-way.
    EXPECT_EQ(test_util::RunUnderFileSizeLimit(16, [&] {
                  // The capture is made inside the child, because the log lines are written in
                  // that process; the outcome comes back as the exit code, 0 for a failed dump
                  // with one log line.
                  LogCapture log;
                  const bool ok = DumpPeerAddresses(args, a);
                  return !ok && log.Matching("SerializeDB: Serialize or I/O error - ").size() == 1 ? 0 : 1;
              }),
              0);
    EXPECT_EQ(FileBytes(peers), old);
    EXPECT_EQ(DirEntries(), std::set<std::string>{"peers.dat"});

    // A non-empty directory in the way of the rename.
    fs::remove(peers);
    // A file cannot be renamed onto a directory, so the write itself succeeds and the last step
    // fails, even for root, whom file permissions would not stop.
    fs::create_directories(peers / "inside");
    {
        LogCapture log;
        EXPECT_FALSE(DumpPeerAddresses(args, a));
        EXPECT_EQ(log.Matching("SerializeFileDB: Rename-into-place failed").size(), 1u);
    }
    // The one name left is that of the directory in the way, so the finished temporary file was
    // removed after the failed rename.
    EXPECT_EQ(DirEntries(), std::set<std::string>{"peers.dat"});
    fs::remove_all(peers);
}

TEST_F(PeersDat, TakenTemporaryNamesAreNeverWritten)
{
    ASSERT_TRUE(LoadAddrman(netgroup, args));
    const std::vector<uint8_t> old = FileBytes(peers);
    // Every one of the 65,536 names is taken, by links to two files (a file system may allow
    // no more than 65,000 links to one): a link costs one call, and a write through any name
    // would show through all the names of its file.
    const int dir_fd = ::open(fs::PathToString(dir.path()).c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir_fd, 0);
    for (const char* first : {"peers.0000", "peers.8000"}) {
        // O_EXCL makes the call fail if the name exists, so both files are known to be new and to
        // hold just the text written here.
        const int fd = ::openat(dir_fd, first, O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "other", 5), 5);
        ::close(fd);
    }
    for (int i = 0; i < 65536; ++i) {
        // Numbers 0 and 0x8000 are the two files themselves; linking them again would fail because
        // the name exists. Each file ends up with 32,768 names.
        if (i % 0x8000 == 0) continue;
        char name[16];
        std::snprintf(name, sizeof(name), "peers.%04x", i);
        ASSERT_EQ(::linkat(dir_fd, i < 0x8000 ? "peers.0000" : "peers.8000", dir_fd, name, 0), 0) << name;
    }
    ::close(dir_fd);
    AddrMan a{netgroup, true, 0};
    LogCapture log;
    EXPECT_FALSE(DumpPeerAddresses(args, a));
    EXPECT_EQ(log.Matching("SerializeFileDB: Failed to open file ").size(), 1u);
    EXPECT_EQ(FileBytes(peers), old);
    // Steps through 16 names, 8 from each half, so both underlying files are read; a write through
    // one link would show in the others of its half.
    for (int i = 0; i < 65536; i += 4099) {
        EXPECT_EQ(test_util::ReadText(dir.path() / strprintf("peers.%04x", i)), "other");
    }
}

TEST_F(PeersDat, Anchors)
{
    const fs::path anchors = dir.path() / "anchors.dat";
    const std::vector<CAddress> three{Fresh(CService{IP("80.1.2.3"), 8343}), Fresh(CService{IP("2a01::1"), 8343}),
                                      CAddress{CService{AddrOf(NET_ONION, std::string(64, 'a')), 8343}, NODE_NONE, At(NOW)}};
    DumpAnchors(anchors, three);
    ASSERT_TRUE(fs::exists(anchors));
    {
        LogCapture log;
        EXPECT_EQ(ReadAnchors(anchors), three);
        EXPECT_EQ(log.Matching("Loaded 3 addresses from \"anchors.dat\"").size(), 1u);
    }
    // Reading consumes the file, so a second read finds nothing and gives an empty list.
    EXPECT_FALSE(fs::exists(anchors));
    EXPECT_TRUE(ReadAnchors(anchors).empty());

    DumpAnchors(anchors, three);
    std::vector<uint8_t> bytes = FileBytes(anchors);
    // Damages the last byte of the checksum, while the records stay intact. The bit is put back
    // below before the next fault is made, so the two faults are tested one at a time.
    bytes.back() ^= 1;
    WriteBytes(anchors, bytes);
    bytes.back() ^= 1;
    bytes[7] ^= 0x08; // the first record's version word gains bit 19
    {
        LogCapture log;
        EXPECT_TRUE(ReadAnchors(anchors).empty());
        EXPECT_TRUE(log.Matching("anchors").empty());
        // A file that cannot be read is deleted too, so the same fault is not met again at the
        // next start.
        EXPECT_FALSE(fs::exists(anchors));
        WriteBytes(anchors, bytes);
        EXPECT_TRUE(ReadAnchors(anchors).empty());
        EXPECT_FALSE(fs::exists(anchors));
    }
    // A count of 2^25 with no records behind it.
    WriteBytes(anchors, Framed(Hex("fe00000002")));
    // The prefix fe announces a 4-byte count, and 00000002 in little-endian order is 0x02000000,
    // or 33,554,432 addresses.
    EXPECT_TRUE(ReadAnchors(anchors).empty());
}

// CAddress encodings.

TEST(CAddressEncoding, ByteStrings)
{
    // The port and the time have distinct bytes so that their order shows: the port is written
    // high byte first as 1234, the time low byte first as 04030201.
    const CService v4{IP("1.2.3.4"), 0x1234};
    struct Row {
        const CAddress::SerParams& params;
        CAddress addr;
        std::string hex;
    };
    const CAddress a{v4, NODE_NETWORK, NodeSeconds{std::chrono::seconds{0x01020304}}};
    // A time of 2^32 is one more than the 4-byte field can hold; it is written as 0 and therefore
    // comes back as 0.
    const CAddress big_time{v4, NODE_NONE, NodeSeconds{std::chrono::seconds{int64_t{1} << 32}}};
    const CAddress internal{CService{net_test::Internal("seed.vorlent.example"), 0}, NODE_NONE,
                            NodeSeconds{std::chrono::seconds{0}}};
    // The first 6 bytes, 12 hex digits, are cut off and written out literally, so the expected
    // prefix does not come from the code under test.
    const std::string internal16 = "fd8202cde3e2" + HexStr(net_test::Internal("seed.vorlent.example").GetAddrBytes()).substr(12);
    // The first form writes services as 8 bytes and the address as 16; the second uses a compact
    // size for services, then a network byte, a length and the address. The disk variants put a
    // version word in front, whose top byte 20 marks the second form.
    const Row rows[]{
        {CAddress::V1_NETWORK, a, "04030201" "0100000000000000" "00000000000000000000ffff01020304" "1234"},
        {CAddress::V2_NETWORK, a, "04030201" "01" "010401020304" "1234"},
        {CAddress::V1_DISK, a, "605b0300" "04030201" "0100000000000000" "00000000000000000000ffff01020304" "1234"},
        {CAddress::V2_DISK, a, "605b0320" "04030201" "01" "010401020304" "1234"},
        {CAddress::V2_NETWORK, big_time, "00000000" "00" "010401020304" "1234"},
        {CAddress::V2_NETWORK, internal, "00000000" "00" "0210" + internal16 + "0000"},
        {CAddress::V1_NETWORK, internal, "00000000" "0000000000000000" + internal16 + "0000"},
    };
    for (const auto& row : rows) {
        DataStreamWithAddrParams out{row.params};
        out << row.addr;
        EXPECT_EQ(HexStr(MakeUCharSpan(out)), row.hex);
        DataStreamWithAddrParams in{row.params, Hex(row.hex)};
        CAddress back;
        in >> back;
        // The reader must take exactly the bytes that were written, or the next address in a list
        // would start at the wrong place.
        EXPECT_TRUE(in.empty());
        if (row.addr.nTime.time_since_epoch().count() < (int64_t{1} << 32)) {
            EXPECT_EQ(back, row.addr);
        } else {
            EXPECT_EQ(back.nTime, NodeSeconds{});
        }
    }
}

TEST(CAddressEncoding, ReaderRules)
{
    struct Row {
        const CAddress::SerParams& params;
        std::string hex;
        std::string result; // address and port, or the error text
    };
    const std::string rest = "00000000" "00" "010401020304" "1234";
    // In the version word the low 19 bits are ignored, so ffff07 passes, while bit 19 in 000008 is
    // refused. Addresses of an unknown network, or in a form not accepted, are skipped and read as
    // [::], and the port 0x1234 = 4660 after them must still come out right. The skip works up to
    // fd0002 = 512 bytes; 513 is an error. fd0500 is refused because 5 fits in one byte.
    const Row rows[]{
        {CAddress::V1_DISK, "ffff0700" "00000000" "0000000000000000" "00000000000000000000ffff01020304" "1234", "1.2.3.4:4660"},
        {CAddress::V2_DISK, "ffff0720" + rest, "1.2.3.4:4660"},
        {CAddress::V1_DISK, "ffff0720" + rest, "Unsupported CAddress disk format version"},
        {CAddress::V2_DISK, "00000800" + rest, "Unsupported CAddress disk format version"},
        {CAddress::V2_DISK, "00000820" + rest, "Unsupported CAddress disk format version"},
        {CAddress::V2_NETWORK, "00000000" "00" "0210" "00000000000000000000ffff01020304" "1234", "[::]:4660"},
        {CAddress::V2_NETWORK, "00000000" "00" "0210" "fd87d87eeb430102030405060708090a" "1234", "[::]:4660"},
        {CAddress::V2_NETWORK, "00000000" "00" "030a" "0102030405060708090a" "1234", "[::]:4660"},
        {CAddress::V2_NETWORK, "00000000" "00" "070a" "0102030405060708090a" "1234", "[::]:4660"},
        {CAddress::V2_NETWORK, "00000000" "00" "07fd0002" + std::string(1024, '0') + "1234", "[::]:4660"},
        {CAddress::V2_NETWORK, "00000000" "00" "07fd0102" + std::string(1026, '0') + "1234", "Address too long: 513 > 512"},
        {CAddress::V2_NETWORK, "00000000" "fd0500" "010401020304" "1234", "non-canonical ReadCompactSize()"},
        {CAddress::V2_NETWORK, "00000000" "ffffffffffffffffff" "010401020304" "1234", "[1.2.3.4]"},
        {CAddress::V2_NETWORK, "00000000" "00" "070a" "0102", "DataStream::ignore(): end of data"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.hex.substr(0, 40));
        DataStreamWithAddrParams in{row.params, Hex(row.hex)};
        CAddress back;
        try {
            in >> back;
            // The brackets mark the row that checks services instead of the address: all 64 bits
            // must survive reading, with no upper limit applied.
            if (row.result == "[1.2.3.4]") {
                EXPECT_EQ(static_cast<uint64_t>(back.nServices), ~uint64_t{0});
            } else {
                // The result column holds either an address or an error text, so a row that should
                // fail but is read without an error fails here, as its address does not equal the
                // text.
                EXPECT_EQ(back.ToStringAddrPort(), row.result);
            }
            EXPECT_TRUE(in.empty());
        } catch (const std::ios_base::failure& e) {
            EXPECT_EQ(std::string{e.what()}, row.result);
        }
    }
    // A list announcing 2^25 entries with none behind it fails at the data, not at a reservation.
    DataStreamWithAddrParams list{CAddress::V2_DISK, Hex("fe00000002")};
    std::vector<CAddress> out;
    EXPECT_THROW(list >> out, std::ios_base::failure);
}

} // namespace
