/*
 * Checks how NetGroupManager turns an address into a group key, first without an AS map, then with
 * one that assigns AS 258 to an IPv4 and an IPv6 prefix. Small helpers build the addresses and the
 * map program in memory, and each test creates its own manager from them. The same map also feeds
 * the checksum test, which compares it with a generated table, and the health check test, which
 * reads the logged counts.
 */
#include <netaddress.h>
#include <netgroup.h>
#include <test/net/net_test_util.h>
#include <test/util/asmap_program.h>
#include <test/util/log_capture.h>
#include <util/asmap.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using net_test::CJDNS;
using net_test::Hex;
using net_test::Internal;
using net_test::IP;
using net_test::Special;
using test_util::AsmapPrefix;
using test_util::Program;
using test_util::ProgramFromPrefixes;

std::string GroupHex(const NetGroupManager& mgr, const CNetAddr& addr) { return HexStr(mgr.GetGroup(addr)); }

/** The first bits of the address's 16-byte form. */
std::vector<bool> PrefixBits(const CNetAddr& addr, size_t bits)
{
    const std::vector<uint8_t> bytes = addr.GetAddrBytes();
    std::vector<bool> out;
    // Bits go from the top of each byte down, the order in which a prefix is read: 0x2a gives 0 0
    // 1 0 1 0 1 0. The index is unchecked, so bits must not exceed eight times the number of
    // address bytes.
    for (size_t i = 0; i < bits; ++i) out.push_back((bytes[i / 8] >> (7 - i % 8)) & 1);
    return out;
}

/** AS 258 for 1.2.0.0/16 and 2a01::/16. */
std::vector<bool> As258Map()
{
    // In the 16-byte form an IPv4 address follows a 96-bit prefix, so its /16 becomes 96 + 16 =
    // 112 bits. The IPv6 prefix needs no offset.
    return ProgramFromPrefixes({AsmapPrefix{PrefixBits(IP("1.2.0.0"), 112), 258},
                                AsmapPrefix{PrefixBits(IP("2a01::"), 16), 258}})
        .bits;
}

CNetAddr OnionWithFirstByte(uint8_t first)
{
    std::vector<uint8_t> key(32, 0x11);
    key[0] = first;
    return Special(OnionToString(key));
}

TEST(NetGroupTest, PrefixGroupsWithoutMap)
{
    const NetGroupManager mgr{{}};
    EXPECT_FALSE(mgr.UsingASMap());
    std::vector<uint8_t> i2p_hash(32, 0x22);
    i2p_hash[0] = 0x10;
    const CNetAddr i2p = Special(EncodeBase32(i2p_hash, false) + ".b32.i2p");
    const CNetAddr internal = Internal("seed.vorlent.example");
    const std::pair<CNetAddr, std::string> cases[]{
        {IP("1.2.3.4"), "010102"},
        {IP("2002:102:304::"), "010102"},
        {IP("::ffff:0:102:304"), "010102"},
        {IP("64:ff9b::102:304"), "010102"},
        {IP("2001:0:4136:e378:8000:63bf:fefd:fcfb"), "010102"},
        {IP("2a01:4f8:1:2::1"), "022a0104f8"},
        {IP("2001:470:1:2:3::1"), "02200104700f"},
        {OnionWithFirstByte(0xA7), "03af"},
        {i2p, "041f"},
        {CJDNS("fc12:3456::"), "05fc1f"},
        {IP("127.0.0.1"), "00"},
        {IP("::1"), "00"},
        {IP("0.1.2.3"), "00"},
        {IP("10.1.2.3"), "00"},
        {IP("192.0.2.1"), "00"},
        {IP("fe80::1"), "00"},
        {IP("2001:db8::1"), "00"},
        {CJDNS("fd00::1"), "00"},
        {internal, "06" + HexStr(internal.GetAddrBytes()).substr(12)},
    };
    for (const auto& [addr, key] : cases) {
        EXPECT_EQ(GroupHex(mgr, addr), key) << addr.ToStringAddr();
        EXPECT_EQ(mgr.GetMappedAS(addr), 0u);
    }
    // One class byte plus ten address bytes: substr(12) above skips twelve hex digits, the first
    // six of the sixteen bytes.
    EXPECT_EQ(mgr.GetGroup(internal).size(), 11u);
    EXPECT_EQ(mgr.GetAsmapChecksum(), uint256{});
}

TEST(NetGroupTest, ASMapGroups)
{
    const std::vector<bool> asmap = As258Map();
    // 128 is the bit length of the 16-byte form, the longest input a lookup can consume.
    ASSERT_TRUE(SanityCheckASMap(asmap, 128));
    const NetGroupManager mgr{asmap};
    EXPECT_TRUE(mgr.UsingASMap());
    // 1.2.3.4 in each of its IPv6 forms, and an IPv6 address of the same AS.
    for (const char* text : {"1.2.3.4", "1.2.255.255", "2002:102:304::", "2001:0:4136:e378:8000:63bf:fefd:fcfb",
                             "64:ff9b::102:304", "::ffff:0:102:304", "2a01:4f8::1"}) {
        EXPECT_EQ(mgr.GetMappedAS(IP(text)), 258u) << text;
        // The AS number follows the class byte as four little-endian bytes: 258 is 0x0102, hence
        // 02 01 00 00. IPv4 addresses get the leading 02 too, so both families of one AS share a
        // group.
        EXPECT_EQ(GroupHex(mgr, IP(text)), "0202010000") << text;
    }
    // Unmapped addresses fall back to their prefix groups.
    EXPECT_EQ(mgr.GetMappedAS(IP("1.3.0.1")), 0u);
    EXPECT_EQ(GroupHex(mgr, IP("1.3.0.1")), "010103");
    EXPECT_EQ(GroupHex(mgr, IP("2a02::1")), "022a020000");
    // Unroutable addresses are never looked up; a private address inside a tunnelling form
    // still groups by that address.
    EXPECT_EQ(GroupHex(mgr, IP("1.2.0.0").IsRoutable() ? IP("127.1.2.3") : IP("1.2.0.0")), "00");
    EXPECT_EQ(GroupHex(mgr, IP("::ffff:0:a00:1")), "010a00");
    const CNetAddr internal = Internal("x");
    const CNetAddr i2p = Special(EncodeBase32(std::vector<uint8_t>(32, 0x10), false) + ".b32.i2p");
    // These networks have no AS even with a map loaded, so their keys must equal those of a
    // manager without one.
    for (const CNetAddr& other : {OnionWithFirstByte(0xA7), i2p, CJDNS("fc12:3456::"), internal}) {
        EXPECT_EQ(mgr.GetMappedAS(other), 0u);
        EXPECT_EQ(mgr.GetGroup(other), NetGroupManager{{}}.GetGroup(other));
    }
}

struct ChecksumRow {
    const char* label;
    // The length in bits is kept apart because the hex cannot show it: 1 0 1 packs to 05, the same
    // byte as those bits padded with zeros to eight.
    size_t bits;
    const char* program_hex;
    const char* checksum;
};

const ChecksumRow ASMAP_CHECKSUMS[]{
// BEGIN GENERATED ASMAP_CHECKSUMS (tools/gen_net_tables.py)
    {"AS 258 for 1.2.0.0/16 and 2a01::/16", 333, "8b0e7d7f80fd01f607d81f607f80fd01f607d81f607f80fdc1f7ffdfff637f883d0410707f853d081010", "9e901b9867d2e25d6bdbfde83f13e6799dd4c578f2ab751792e9fbc006c88645"},
    {"the bits 1 0 1", 3, "05", "5cd430ae6a6adf0b057944adf503f401a4d0a0033e7485908815d359bd45cb5a"},
// END GENERATED ASMAP_CHECKSUMS
};

TEST(NetGroupTest, ChecksumsMatchTheModel)
{
    ASSERT_EQ(std::size(ASMAP_CHECKSUMS), 2u);
    // Programs pair with table rows by index, so both must keep the same order.
    const std::vector<std::vector<bool>> programs{As258Map(), {true, false, true}};
    for (size_t i = 0; i < programs.size(); ++i) {
        const ChecksumRow& row = ASMAP_CHECKSUMS[i];
        SCOPED_TRACE(row.label);
        // The encoder here and the model in the tool build the same program.
        ASSERT_EQ(programs[i].size(), row.bits);
        EXPECT_EQ(HexStr(Program{programs[i]}.Bytes()), row.program_hex);
        EXPECT_EQ(NetGroupManager{programs[i]}.GetAsmapChecksum().ToString(), row.checksum);
    }
}

TEST(NetGroupTest, HealthCheckLine)
{
    LogCapture log;
    const NetGroupManager mgr{As258Map()};
    mgr.ASMapHealthCheck({IP("1.2.3.4"), IP("2a01:4f8::1"), IP("1.3.0.1"), IP("9.9.9.9"), IP("1.2.0.1")});
    mgr.ASMapHealthCheck({});
    const auto lines = log.Matching("ASMap Health Check");
    // The empty peer list still logs a line, with zero counts.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("ASMap Health Check: 5 clearnet peers are mapped to 1 ASNs with 2 peers being unmapped\n"))
        << lines[0];
    EXPECT_TRUE(lines[1].ends_with("ASMap Health Check: 0 clearnet peers are mapped to 0 ASNs with 0 peers being unmapped\n"))
        << lines[1];
}

} // namespace
