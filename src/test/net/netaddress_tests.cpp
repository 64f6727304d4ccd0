/*
 * Pins how network addresses are classified, printed, parsed, encoded, ordered and converted to
 * socket addresses. Most tests walk a table: addresses are built with the net_test helpers, and
 * SCOPED_TRACE names the row when a check fails. The onion and I2P tables at the top serve several
 * tests, and their first rows are the sample addresses for the classification, reachability,
 * encoding and key tests. Refusal checks usually start from a known address, so that they also
 * show that a failed call leaves the object as it was.
 */
#include <crypto/siphash.h>
#include <netaddress.h>
#include <netbase.h>
#include <serialize.h>
#include <streams.h>
#include <tinyformat.h>
#include <test/net/net_test_util.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using net_test::CJDNS;
using net_test::FromVIP155;
using net_test::Hex;
using net_test::Internal;
using net_test::IP;
using net_test::Special;

/** The names of the predicates that hold, in a fixed order. */
std::string TruePredicates(const CNetAddr& a)
{
    const std::pair<const char*, bool> preds[]{
        {"BindAny", a.IsBindAny()}, {"RFC1918", a.IsRFC1918()}, {"RFC2544", a.IsRFC2544()},
        {"RFC3927", a.IsRFC3927()}, {"RFC6598", a.IsRFC6598()}, {"RFC5737", a.IsRFC5737()},
        {"Local", a.IsLocal()}, {"RFC3849", a.IsRFC3849()}, {"RFC3964", a.IsRFC3964()},
        {"RFC6052", a.IsRFC6052()}, {"RFC4380", a.IsRFC4380()}, {"RFC4862", a.IsRFC4862()},
        {"RFC4193", a.IsRFC4193()}, {"RFC6145", a.IsRFC6145()}, {"RFC4843", a.IsRFC4843()},
        {"RFC7343", a.IsRFC7343()}, {"HeNet", a.IsHeNet()},
    };
    std::string out;
    for (const auto& [name, holds] : preds) {
        if (!holds) continue;
        // The comma goes in front of every name but the first, so no match gives an empty string
        // and one match gives the bare name.
        if (!out.empty()) out += ",";
        out += name;
    }
    return out;
}

Network StoredNetwork(const CNetAddr& a)
{
    if (a.IsIPv4()) return NET_IPV4;
    if (a.IsIPv6()) return NET_IPV6;
    if (a.IsTor()) return NET_ONION;
    if (a.IsI2P()) return NET_I2P;
    if (a.IsCJDNS()) return NET_CJDNS;
    if (a.IsInternal()) return NET_INTERNAL;
    return NET_MAX;
}

// key_hex is the raw 32-byte key as 64 hex digits, and name is the full text including its suffix.
// The key is compared with GetAddrBytes and the name with ToStringAddr, so a row tests both
// directions.
struct NameRow {
    const char* key_hex;
    const char* name;
};

// An onion name encodes 35 bytes: the 32-byte key, a 2-byte checksum and a version byte. That is
// 280 bits, or exactly 56 base32 characters with no bits left over; with ".onion" the text has 62
// characters.
const NameRow ONION_NAMES[]{
// BEGIN GENERATED ONION_NAMES (tools/gen_net_tables.py)
    {"70a37863eea473714f0803ef7e09506ab9d43b8ad207767462c88586a1242c70", "ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2ad.onion"},
    {"fdacd8982b2166fbe180fed11f2ee25b7dd403872977953a32de11dbc7438422", "7wwnrgbleftpxyma73ir6lxcln65ia4hff3zkors3yi5xr2dqqribyid.onion"},
    {"fdb0fd06600a7e753f2c8d832b08433e3841ec1878b37fb52efa25c27bbc643b", "7wyp2btabj7hkpzmrwbswccdhy4ed3aypczx7njo7is4e654mq5zrjqd.onion"},
    {"00d477c3353f5913c40a6aeb9a664ee6bdbefb4f2e51333df43b1f15a32bd930", "adkhpqzvh5mrhraknlvzuzso4263562pfzitgppuhmprlizl3eye77yd.onion"},
    {"67f5a8f3f1ac3268f0a70790c8746e270c70a5c882d9e49b25d028df43a0a2ff", "m722r47rvqzgr4fha6imq5doe4ghbjoiqlm6jgzf2aun6q5aul7zx7yd.onion"},
    {"b0098aa3beb055d7a9a632e9672e07fed4a4fc8ed4e904a545c7aaebb97842cc", "waeyvi56wbk5pknggluwolqh73kkj7eo2tuqjjkfy6voxolyilgjehad.onion"},
// END GENERATED ONION_NAMES
};

// text is a std::string and not a char pointer because some rows contain a NUL, at which a C
// string would end.
struct RefusalRow {
    const char* label;
    std::string text;
};

// The rows are variations of the first name in ONION_NAMES, apart from the bare suffix. The length
// is passed explicitly so that an embedded NUL is counted: the row with a NUL after the name has
// 62 + 1 = 63 characters. In "\0004" the octal escape takes at most three digits, so it is a NUL
// followed by the character '4'.
const RefusalRow ONION_REFUSALS[]{
// BEGIN GENERATED ONION_REFUSALS (tools/gen_net_tables.py)
    {"upper-case suffix", std::string{"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2ad.ONION", 62}},
    {"checksum byte 0", std::string{"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynv2ad.onion", 62}},
    {"checksum byte 1", std::string{"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2id.onion", 62}},
    {"version 2", std::string{"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefryavjac.onion", 62}},
    {"version 4", std::string{"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefryaraae.onion", 62}},
    {"55 characters", std::string{"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2a.onion", 61}},
    {"57 characters", std::string{"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2ada.onion", 63}},
    {"a NUL inside", std::string{"ocrxqy7ourzxctyiapxx\0004ckqnk45io4k2idxm5dczccynijefrynx2ad.onion", 63}},
    {"a NUL after", std::string{"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2ad.onion\000", 63}},
    {"the suffix alone", std::string{".onion", 6}},
    {"no suffix", std::string{"ocrxqy7ourzxctyiapxx4ckqnk45io4k2idxm5dczccynijefrynx2ad", 56}},
// END GENERATED ONION_REFUSALS
};

// An I2P name encodes the 32-byte hash alone, without checksum or version. 256 bits need 52 base32
// characters, and ".b32.i2p" brings the text to 60. Since 52 characters hold 260 bits, the last
// one has four spare bits.
const NameRow I2P_NAMES[]{
// BEGIN GENERATED I2P_NAMES (tools/gen_net_tables.py)
    {"f0c90edcedc612e146fde362b7603f081faedbddda6bc4b514b44d611edbe1a4", "6deq5xhnyyjocrx54nrloyb7bap25w653jv4jniuwrgwchw34gsa.b32.i2p"},
    {"b9a6106bd23465acc0bdbb3075dcf037137f2fb8c65608634fbf7bbeaa70bd5f", "xgtba26sgrs2zqf5xmyhlxhqg4jx6l5yyzlaqy2px5535ktqxvpq.b32.i2p"},
    {"6536a850d1c609756a9707cd50a100b35bf389456d7d2a0978c7cbcc2bcd61d6", "mu3kqugryyexk2uxa7gvbiiawnn7hckfnv6suclyy7f4yk6nmhla.b32.i2p"},
    {"10e36a90633bb181f90ecf91c3145bc6cc4f13a31e47d9d4685ee406e37f7178", "cdrwveddhoyyd6ioz6i4gfc3y3ge6e5ddzd5tvdil3sany37of4a.b32.i2p"},
    {"f61f7d749bb037e556c2ff92903c2752721fba673a92d812c7050de87305f2da", "6ypx25e3wa36kvwc76jjapbhkjzb7othhkjnqewhaug6q4yf6lna.b32.i2p"},
    {"392ddfa6c62d8cc389099bfc5b15d01208ecb78237747f9b8fb768ac2ebbe736", "hew57jwgfwgmhcijtp6fwfoqcieozn4cg52h7g4pw5ukylv3443a.b32.i2p"},
// END GENERATED I2P_NAMES
};

/** The same key with its last bit 0 and 1: the name's last character is then 'a' or 'q'. */
const NameRow I2P_SPARE_BITS[]{
// BEGIN GENERATED I2P_SPARE_BITS (tools/gen_net_tables.py)
    {"f0c90edcedc612e146fde362b7603f081faedbddda6bc4b514b44d611edbe1a4", "6deq5xhnyyjocrx54nrloyb7bap25w653jv4jniuwrgwchw34gsa.b32.i2p"},
    {"f0c90edcedc612e146fde362b7603f081faedbddda6bc4b514b44d611edbe1a5", "6deq5xhnyyjocrx54nrloyb7bap25w653jv4jniuwrgwchw34gsq.b32.i2p"},
// END GENERATED I2P_SPARE_BITS
};


// One address with everything expected of it. stored is the network it is held under, network is
// what GetNetwork reports, and net_class is what GetNetClass reports. They can all differ from one
// another in meaning: a 6to4 address is stored and reported as IPv6 but classed as IPv4.
struct AddressRow {
    const char* label;
    CNetAddr addr;
    Network stored;
    bool valid;
    bool routable;
    Network network;
    Network net_class;
    std::optional<uint32_t> linked_ipv4;
    std::string predicates;
    std::string text;
};

TEST(NetAddressTest, ClassificationTable)
{
    const CNetAddr onion = Special(ONION_NAMES[0].name);
    const CNetAddr i2p = Special(I2P_NAMES[0].name);
    const CNetAddr internal = Internal("seed.vorlent.example");
    // The same bytes can mean different things in different networks. fc00::1 as IPv6 is a private
    // RFC4193 address and unroutable, while as CJDNS it is valid and routable. fd00::1 as CJDNS is
    // not even valid, since that network needs the first byte to be fc. These rows must be built
    // with IP and CJDNS respectively; the text alone does not tell them apart.
    const AddressRow rows[]{
        {"default", CNetAddr{}, NET_IPV6, false, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "BindAny", "::"},
        {"0.0.0.0", IP("0.0.0.0"), NET_IPV4, false, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "BindAny,Local", "0.0.0.0"},
        {"broadcast", IP("255.255.255.255"), NET_IPV4, false, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "", "255.255.255.255"},
        {"public v4", IP("1.2.3.4"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0x01020304, "", "1.2.3.4"},
        {"loopback", IP("127.0.0.1"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "Local", "127.0.0.1"},
        {"0/8", IP("0.1.2.3"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "Local", "0.1.2.3"},
        {"0/8 high", IP("0.255.255.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "Local", "0.255.255.255"},
        {"above 0/8", IP("1.0.0.0"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0x01000000, "", "1.0.0.0"},
        {"below 127/8", IP("126.255.255.255"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0x7EFFFFFF, "", "126.255.255.255"},
        {"127/8 low", IP("127.0.0.0"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "Local", "127.0.0.0"},
        {"127/8 high", IP("127.255.255.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "Local", "127.255.255.255"},
        {"above 127/8", IP("128.0.0.0"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0x80000000, "", "128.0.0.0"},
        {"below broadcast", IP("255.255.255.254"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xFFFFFFFE, "", "255.255.255.254"},
        {"below 10/8", IP("9.255.255.255"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0x09FFFFFF, "", "9.255.255.255"},
        {"10/8", IP("10.0.0.0"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC1918", "10.0.0.0"},
        {"10/8 high", IP("10.255.255.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC1918", "10.255.255.255"},
        {"above 10/8", IP("11.0.0.0"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0x0B000000, "", "11.0.0.0"},
        {"below 172.16/12", IP("172.15.255.255"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xAC0FFFFF, "", "172.15.255.255"},
        {"172.16/12 low", IP("172.16.0.0"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC1918", "172.16.0.0"},
        {"172.16/12 high", IP("172.31.255.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC1918", "172.31.255.255"},
        {"above 172.16/12", IP("172.32.0.0"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xAC200000, "", "172.32.0.0"},
        {"below 192.168/16", IP("192.167.255.255"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xC0A7FFFF, "", "192.167.255.255"},
        {"192.168/16", IP("192.168.0.0"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC1918", "192.168.0.0"},
        {"192.168/16 high", IP("192.168.255.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC1918", "192.168.255.255"},
        {"above 192.168/16", IP("192.169.0.0"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xC0A90000, "", "192.169.0.0"},
        {"below 100.64/10", IP("100.63.255.255"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0x643FFFFF, "", "100.63.255.255"},
        {"100.64/10 edge", IP("100.64.0.0"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC6598", "100.64.0.0"},
        {"100.64/10 low", IP("100.64.0.1"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC6598", "100.64.0.1"},
        {"100.64/10 high", IP("100.127.255.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC6598", "100.127.255.255"},
        {"above 100.64/10", IP("100.128.0.1"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0x64800001, "", "100.128.0.1"},
        {"below 198.18/15", IP("198.17.255.255"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xC611FFFF, "", "198.17.255.255"},
        {"198.18/15 low", IP("198.18.0.0"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC2544", "198.18.0.0"},
        {"198.18/15 high", IP("198.19.255.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC2544", "198.19.255.255"},
        {"above 198.18/15", IP("198.20.0.0"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xC6140000, "", "198.20.0.0"},
        {"below 169.254/16", IP("169.253.255.255"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xA9FDFFFF, "", "169.253.255.255"},
        {"169.254/16", IP("169.254.0.1"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC3927", "169.254.0.1"},
        {"169.254/16 low", IP("169.254.0.0"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC3927", "169.254.0.0"},
        {"169.254/16 high", IP("169.254.255.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC3927", "169.254.255.255"},
        {"above 169.254/16", IP("169.255.0.0"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xA9FF0000, "", "169.255.0.0"},
        {"below 192.0.2/24", IP("192.0.1.255"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xC00001FF, "", "192.0.1.255"},
        {"192.0.2/24", IP("192.0.2.0"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC5737", "192.0.2.0"},
        {"192.0.2/24 high", IP("192.0.2.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC5737", "192.0.2.255"},
        {"above 192.0.2/24", IP("192.0.3.0"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xC0000300, "", "192.0.3.0"},
        {"below 198.51.100/24", IP("198.51.99.255"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xC63363FF, "", "198.51.99.255"},
        {"198.51.100/24", IP("198.51.100.1"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC5737", "198.51.100.1"},
        {"198.51.100/24 low", IP("198.51.100.0"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC5737", "198.51.100.0"},
        {"198.51.100/24 high", IP("198.51.100.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC5737", "198.51.100.255"},
        {"above 198.51.100/24", IP("198.51.101.0"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xC6336500, "", "198.51.101.0"},
        {"below 203.0.113/24", IP("203.0.112.255"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xCB0070FF, "", "203.0.112.255"},
        {"203.0.113/24", IP("203.0.113.1"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC5737", "203.0.113.1"},
        {"203.0.113/24 low", IP("203.0.113.0"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC5737", "203.0.113.0"},
        {"203.0.113/24 high", IP("203.0.113.255"), NET_IPV4, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC5737", "203.0.113.255"},
        {"above 203.0.113/24", IP("203.0.114.0"), NET_IPV4, true, true, NET_IPV4, NET_IPV4, 0xCB007200, "", "203.0.114.0"},
        {"public v6", IP("2a01:4f8::1"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2a01:4f8::1"},
        {"::1", IP("::1"), NET_IPV6, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "Local", "::1"},
        {"::2", IP("::2"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "::2"},
        {"below 2001:db8::/32", IP("2001:db7:ffff:ffff::"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2001:db7:ffff:ffff::"},
        {"2001:db8::/32", IP("2001:db8::1"), NET_IPV6, false, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC3849", "2001:db8::1"},
        {"2001:db8::/32 ties", IP("2001:db8:0:0:1:0:0:1"), NET_IPV6, false, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC3849", "2001:db8::1:0:0:1"},
        {"2001:db8::/32 low", IP("2001:db8::"), NET_IPV6, false, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC3849", "2001:db8::"},
        {"2001:db8::/32 high", IP("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"), NET_IPV6, false, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC3849", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"above 2001:db8::/32", IP("2001:db9::"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2001:db9::"},
        {"6to4", IP("2002:102:304::1"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0x01020304, "RFC3964", "2002:102:304::1"},
        {"below 2002::/16", IP("2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2002::/16 low", IP("2002::"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0x00000000, "RFC3964", "2002::"},
        {"2002::/16 high", IP("2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0xFFFFFFFF, "RFC3964", "2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"above 2002::/16", IP("2003::1"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2003::1"},
        {"NAT64", IP("64:ff9b::102:304"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0x01020304, "RFC6052", "64:ff9b::102:304"},
        {"below NAT64", IP("64:ff9a:ffff:ffff:ffff:ffff:ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "64:ff9a:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"NAT64 low", IP("64:ff9b::"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0x00000000, "RFC6052", "64:ff9b::"},
        {"NAT64 high", IP("64:ff9b::ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0xFFFFFFFF, "RFC6052", "64:ff9b::ffff:ffff"},
        {"above NAT64", IP("64:ff9b::1:0:0"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "64:ff9b::1:0:0"},
        {"beside NAT64", IP("64:ff9b:1::102:304"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "64:ff9b:1::102:304"},
        {"IPv4-translated", IP("::ffff:0:102:304"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0x01020304, "RFC6145", "::ffff:0:102:304"},
        {"below IPv4-translated", IP("::fffe:ffff:ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "::fffe:ffff:ffff:ffff"},
        {"IPv4-translated low", IP("::ffff:0:0:0"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0x00000000, "RFC6145", "::ffff:0:0:0"},
        {"IPv4-translated high", IP("::ffff:0:ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0xFFFFFFFF, "RFC6145", "::ffff:0:ffff:ffff"},
        {"above IPv4-translated", IP("::ffff:1:0:0"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "::ffff:1:0:0"},
        {"Teredo", IP("2001:0:4136:e378:8000:63bf:3fff:fdd2"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0xC000022D, "RFC4380", "2001:0:4136:e378:8000:63bf:3fff:fdd2"},
        {"below Teredo", IP("2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2000:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"Teredo low", IP("2001::"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0xFFFFFFFF, "RFC4380", "2001::"},
        {"Teredo high", IP("2001:0:ffff:ffff:ffff:ffff:ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV4, 0x00000000, "RFC4380", "2001:0:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"above Teredo", IP("2001:1::"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2001:1::"},
        {"beside Teredo", IP("2001:f:ffff::1"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2001:f:ffff::1"},
        {"ORCHID low", IP("2001:10::"), NET_IPV6, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC4843", "2001:10::"},
        {"ORCHID high", IP("2001:1f:ffff::"), NET_IPV6, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC4843", "2001:1f:ffff::"},
        {"ORCHIDv2 low", IP("2001:20::"), NET_IPV6, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC7343", "2001:20::"},
        {"ORCHIDv2 high", IP("2001:2f:ffff::"), NET_IPV6, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC7343", "2001:2f:ffff::"},
        {"above ORCHIDv2", IP("2001:30::"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2001:30::"},
        {"link-local", IP("fe80::1", 3), NET_IPV6, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC4862", "fe80::1%3"},
        {"beside link-local", IP("fe80:0:0:1::1"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "fe80:0:0:1::1"},
        {"below link-local", IP("fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "fe7f:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"link-local low", IP("fe80::"), NET_IPV6, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC4862", "fe80::"},
        {"link-local high", IP("fe80::ffff:ffff:ffff:ffff"), NET_IPV6, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC4862", "fe80::ffff:ffff:ffff:ffff"},
        {"below fc00::/7", IP("fbff:ffff::"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "fbff:ffff::"},
        {"fc00:: as IPv6", IP("fc00::1"), NET_IPV6, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC4193", "fc00::1"},
        {"fd00:: as IPv6", IP("fdff::1"), NET_IPV6, true, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "RFC4193", "fdff::1"},
        {"above fc00::/7", IP("fe00::1"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "fe00::1"},
        {"Hurricane Electric", IP("2001:470:1:2:3::1"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "HeNet", "2001:470:1:2:3::1"},
        {"below Hurricane Electric", IP("2001:46f:ffff:ffff:ffff:ffff:ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2001:46f:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"Hurricane Electric low", IP("2001:470::"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "HeNet", "2001:470::"},
        {"Hurricane Electric high", IP("2001:470:ffff:ffff:ffff:ffff:ffff:ffff"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "HeNet", "2001:470:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"above Hurricane Electric", IP("2001:471::"), NET_IPV6, true, true, NET_IPV6, NET_IPV6, {}, "", "2001:471::"},
        {"fc00:: as CJDNS", CJDNS("fc00::1"), NET_CJDNS, true, true, NET_CJDNS, NET_CJDNS, {}, "", "fc00::1"},
        {"fd00:: as CJDNS", CJDNS("fd00::1"), NET_CJDNS, false, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "", "fd00::1"},
        {"below fc00::/8 as CJDNS", CJDNS("fbff:ffff::"), NET_CJDNS, false, false, NET_UNROUTABLE, NET_UNROUTABLE, {}, "", "fbff:ffff::"},
        {"fc00::/8 high as CJDNS", CJDNS("fcff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), NET_CJDNS, true, true, NET_CJDNS, NET_CJDNS, {}, "", "fcff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"onion", onion, NET_ONION, true, true, NET_ONION, NET_ONION, {}, "", ONION_NAMES[0].name},
        {"I2P", i2p, NET_I2P, true, true, NET_I2P, NET_I2P, {}, "", I2P_NAMES[0].name},
        {"internal", internal, NET_INTERNAL, false, false, NET_INTERNAL, NET_INTERNAL, {}, "", internal.ToStringAddr()},
    };
    for (const AddressRow& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(StoredNetwork(row.addr), row.stored);
        EXPECT_EQ(row.addr.IsValid(), row.valid);
        EXPECT_EQ(row.addr.IsRoutable(), row.routable);
        EXPECT_EQ(row.addr.GetNetwork(), row.network);
        // The class follows the embedded IPv4 address for 6to4, NAT64, IPv4-translated and Teredo
        // addresses. Internal addresses are the exception among unroutable ones: both calls report
        // NET_INTERNAL for them and not NET_UNROUTABLE.
        EXPECT_EQ(row.addr.GetNetClass(), row.net_class);
        EXPECT_EQ(row.addr.HasLinkedIPv4(), row.linked_ipv4.has_value());
        if (row.linked_ipv4) {
            // Read only where a linked address is expected. For 6to4 it sits right after the 2002
            // prefix: 2002:102:304::1 gives 0x01020304. Teredo stores it inverted in the last four
            // bytes: 3fff:fdd2 with all bits flipped is c000:022d, that is 0xC000022D. That is why
            // the lowest Teredo address, 2001::, links to 0xFFFFFFFF.
            EXPECT_EQ(row.addr.GetLinkedIPv4(), *row.linked_ipv4);
        }
        // Comparing the whole list also catches a predicate that holds when it should not, for
        // instance RFC4380 claiming 2001:f:ffff::1, whose expected list is empty.
        EXPECT_EQ(TruePredicates(row.addr), row.predicates);
        EXPECT_EQ(row.addr.ToStringAddr(), row.text);
    }
    // An internal address carries 10 bytes of its own after the 6-byte prefix. 80 bits make 16
    // base32 characters without padding, and ".internal" adds 9.
    EXPECT_EQ(internal.ToStringAddr().size(), 16u + 9u);
    EXPECT_TRUE(internal.ToStringAddr().ends_with(".internal"));
}

// Feeds the same 16 bytes through SetLegacyIPv6 and through the in6_addr constructor and expects
// one result. Both must recognise the prefixes that stand for other networks, so the stored
// network depends on the bytes and not only on the route taken.
TEST(NetAddressTest, LegacyFormAndConstructors)
{
    struct Case {
        const char* label;
        std::string bytes;
        Network stored;
        std::string text;
    };
    // Ten zero bytes and ffff mark a mapped IPv4 address; the last four bytes, c0000201, are then
    // 192.0.2.1. The same tail without ffff stays IPv6 and prints as ::c000:201. The retired onion
    // prefix yields the all-zero address. The row ending its prefix in e3e3 instead of e3e2 shows
    // that all six bytes of the internal prefix must match.
    const Case cases[]{
        {"mapped IPv4", "00000000000000000000ffffc0000201", NET_IPV4, "192.0.2.1"},
        {"retired onion prefix", "fd87d87eeb43c0000201c0000201c000", NET_IPV6, "::"},
        {"internal prefix", "fd8202cde3e20102030405060708090a", NET_INTERNAL, EncodeBase32(Hex("0102030405060708090a")) + ".internal"},
        {"one byte short of the internal prefix", "fd8202cde3e30102030405060708090a", NET_IPV6, "fd82:2cd:e3e3:102:304:506:708:90a"},
        {"compatible", "000000000000000000000000c0000201", NET_IPV6, "::c000:201"},
        {"plain IPv6", "2a0104f8000000000000000000000001", NET_IPV6, "2a01:4f8::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<uint8_t> bytes = Hex(c.bytes);
        CNetAddr legacy;
        legacy.SetLegacyIPv6(bytes);
        EXPECT_EQ(StoredNetwork(legacy), c.stored);
        EXPECT_EQ(legacy.ToStringAddr(), c.text);

        in6_addr a6;
        std::memcpy(&a6, bytes.data(), 16);
        const CNetAddr from_in6{a6, 7};
        // Holds although one side has scope id 7 and the other was given none, because equality
        // ignores the scope.
        EXPECT_EQ(from_in6, legacy);
        // The scope id is kept whatever the network turned out to be.
        if (c.stored == NET_IPV6 && c.text != "::") {
            // Three of the six rows get here: the changed internal prefix, the compatible form and
            // plain IPv6. Their texts gain "%7" after the address.
            EXPECT_TRUE(from_in6.ToStringAddr().ends_with("%7"));
        }
    }
    in_addr a4;
    // in_addr holds its bytes in network order, so they are copied as they stand, without any
    // conversion. The vector returned by Hex is a temporary, but it lives until the end of the
    // full expression and thus outlasts the copy.
    std::memcpy(&a4, Hex("c0000201").data(), 4);
    EXPECT_EQ(CNetAddr{a4}.ToStringAddr(), "192.0.2.1");
    // The text contains a colon, so the helper IP takes its in6_addr branch. The result must still
    // equal the address built from an in_addr, which means mapping happens inside the constructor.
    EXPECT_EQ(CNetAddr{a4}, IP("::ffff:192.0.2.1"));

    CNetAddr copy{IP("fe80::1", 5)};
    // While the address is IPv4 the scope does not show in the text, but it is still stored.
    // Setting an IPv6 address next brings the old 5 back, which is why two SetIP calls in a row
    // are needed to see this.
    copy.SetIP(IP("1.2.3.4"));
    EXPECT_EQ(copy.ToStringAddr(), "1.2.3.4");
    copy.SetIP(IP("fe80::2"));
    EXPECT_EQ(copy.ToStringAddr(), "fe80::2%5"); // SetIP leaves the scope id alone

    CNetAddr unchanged = IP("1.2.3.4");
    // An empty name is refused and must not disturb the address already held.
    EXPECT_FALSE(unchanged.SetInternal(""));
    EXPECT_EQ(unchanged, IP("1.2.3.4"));
    // The bytes are derived from the name alone: equal names give equal addresses in separate
    // objects, and different names are told apart.
    EXPECT_EQ(Internal("a"), Internal("a"));
    EXPECT_NE(Internal("a"), Internal("b"));
}

// Checks the score that ranks one of our addresses for a given partner, where a higher number is a
// better choice. The object of the call is our address and the argument is the partner's; swapping
// them changes the result.
TEST(NetAddressTest, ReachabilityTable)
{
    const CNetAddr ipv4 = IP("1.2.3.4");
    const CNetAddr ipv6 = IP("2a01:4f8::1");
    const CNetAddr tunnel = IP("2002:102:304::1");
    const CNetAddr onion = Special(ONION_NAMES[0].name);
    const CNetAddr i2p = Special(I2P_NAMES[0].name);
    const CNetAddr cjdns = CJDNS("fc00::1");
    const CNetAddr teredo = IP("2001:0:4136:e378:8000:63bf:3fff:fdd2");
    const CNetAddr unroutable = IP("127.0.0.1");
    const CNetAddr internal = Internal("seed");

    // Columns: ours as IPv4, IPv6, tunnelled IPv6, onion, I2P, CJDNS, Teredo.
    const std::vector<CNetAddr> ours{ipv4, ipv6, tunnel, onion, i2p, cjdns, teredo};
    struct Row {
        const char* partner_label;
        CNetAddr partner;
        std::vector<int> scores;
    };
    // Scores are not symmetric. For an onion partner our IPv4 address scores 4, but for an IPv4
    // partner our onion address scores 1. Sharing a network gives the best score in the IPv4,
    // IPv6, onion, I2P and CJDNS rows; a tunnelled IPv6 address scores 3 for an IPv6 partner,
    // below the 5 of a native one.
    const Row rows[]{
        {"IPv4", ipv4, {4, 1, 1, 1, 1, 1, 1}},
        {"IPv6", ipv6, {4, 5, 3, 1, 1, 1, 2}},
        {"onion", onion, {4, 1, 1, 6, 1, 1, 1}},
        {"I2P", i2p, {1, 1, 1, 1, 6, 1, 1}},
        {"CJDNS", cjdns, {1, 1, 1, 1, 1, 6, 1}},
        {"Teredo", teredo, {4, 3, 3, 1, 1, 1, 2}},
        {"unroutable", unroutable, {4, 3, 3, 6, 1, 1, 2}},
        {"internal", internal, {4, 3, 3, 6, 1, 1, 2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.partner_label);
        // Column i of a row belongs to ours[i], so each scores list needs exactly as many numbers
        // as ours has addresses, in the same order. An address added to ours needs a new column in
        // all the rows.
        for (size_t i = 0; i < ours.size(); ++i) {
            EXPECT_EQ(ours[i].GetReachabilityFrom(row.partner), row.scores[i]) << "column " << i;
        }
    }
    // With an unroutable address on our side the score is 0 for any partner in the list. fc00::1
    // is built here as IPv6 and so falls under RFC4193; the CJDNS address with the same text
    // scores 6 for its own network.
    for (const CNetAddr& partner : ours) {
        EXPECT_EQ(unroutable.GetReachabilityFrom(partner), 0);
        EXPECT_EQ(internal.GetReachabilityFrom(partner), 0);
        EXPECT_EQ(IP("fc00::1").GetReachabilityFrom(partner), 0);
    }
}

// Raises the case of the encoded part and leaves the suffix alone. For a 62-character name and a
// suffix of 6, indices 0 to 55 are changed. The test adds suffix_len to i rather than subtracting
// it from the size, which for a name shorter than the suffix would wrap around as an unsigned
// number.
std::string UpperCaseBase32Part(const std::string& name, size_t suffix_len)
{
    std::string out = name;
    for (size_t i = 0; i + suffix_len < out.size(); ++i) out[i] = ToUpper(out[i]);
    return out;
}

// Good names must survive parsing and printing, and altered ones must be refused without touching
// the address. The refusals go to SetSpecial as well as SetTor, so neither may rely on the other
// for its checks.
TEST(NetAddressTest, OnionNamesRoundTrip)
{
    for (const NameRow& row : ONION_NAMES) {
        SCOPED_TRACE(row.name);
        CNetAddr addr;
        ASSERT_TRUE(addr.SetSpecial(row.name));
        EXPECT_TRUE(addr.IsTor());
        // The address keeps just the 32 key bytes. The checksum and version from the name are not
        // part of them, so ToStringAddr has to produce both again for the next check to hold.
        EXPECT_EQ(addr.GetAddrBytes(), Hex(row.key_hex));
        EXPECT_EQ(addr.ToStringAddr(), row.name);
        EXPECT_EQ(addr.ToStringAddr().size(), 62u);

        CNetAddr upper;
        // The suffix length of 6 keeps ".onion" in lower case. That matters, because the table
        // above has a row where an upper-case suffix is refused, whereas upper case in the encoded
        // part is accepted and comes back in lower case.
        ASSERT_TRUE(upper.SetTor(UpperCaseBase32Part(row.name, 6)));
        EXPECT_EQ(upper, addr);
        EXPECT_EQ(upper.ToStringAddr(), row.name);
        // An onion name has neither the length nor the suffix of an I2P name, so the other parser
        // must turn it down.
        EXPECT_FALSE(CNetAddr{}.SetI2P(row.name));
    }
    for (const RefusalRow& row : ONION_REFUSALS) {
        SCOPED_TRACE(row.label);
        // Starts from a real address and not a default one, so that a parser which clears or half
        // fills the object before refusing is caught by the comparison at the end.
        CNetAddr addr = IP("1.2.3.4");
        EXPECT_FALSE(addr.SetSpecial(row.text));
        // SetTor refuses them on its own too, NUL included, without SetSpecial's check.
        EXPECT_FALSE(addr.SetTor(row.text));
        EXPECT_EQ(addr, IP("1.2.3.4"));
    }
}

TEST(NetAddressDeathTest, OnionTextNeedsAWholeKey)
{
    // The text is built in a fixed buffer of key, checksum and version: any other length is a
    // caller's fault, stopped before it writes past that buffer or reads bytes never set.
    EXPECT_DEATH(OnionToString(std::vector<uint8_t>(40, 1)), "addr.size\\(\\) == ADDR_TORV3_SIZE");
    // 31 bytes is one short of a key, and 40 above is too long, so both sides of the required 32
    // are covered. EXPECT_DEATH runs the call in a child process and matches the pattern against
    // its error output; the parentheses are escaped because the pattern is a regular expression.
    EXPECT_DEATH(OnionToString(std::vector<uint8_t>(31, 1)), "addr.size\\(\\) == ADDR_TORV3_SIZE");
}

// The counterpart of the onion test for I2P names. There is no checksum to verify here, so what
// can be refused is the length, the suffix and a last character with spare bits set.
TEST(NetAddressTest, I2PNamesRoundTrip)
{
    for (const NameRow& row : I2P_NAMES) {
        SCOPED_TRACE(row.name);
        const std::string name{row.name};
        CNetAddr addr;
        ASSERT_TRUE(addr.SetSpecial(name));
        EXPECT_TRUE(addr.IsI2P());
        EXPECT_EQ(addr.GetAddrBytes(), Hex(row.key_hex));
        EXPECT_EQ(addr.ToStringAddr(), name);

        CNetAddr upper_suffix;
        // The first 52 characters are the encoded hash, and the suffix is replaced by its
        // upper-case form. Unlike ".onion", this suffix is accepted in either case, and printing
        // restores the lower-case one.
        ASSERT_TRUE(upper_suffix.SetSpecial(name.substr(0, 52) + ".B32.I2P"));
        EXPECT_EQ(upper_suffix, addr);
        EXPECT_EQ(upper_suffix.ToStringAddr(), name); // lower case, no "="

        CNetAddr refused = IP("1.2.3.4");
        // Dropping the first character or adding one in front leaves the suffix intact, so it is
        // the length that gets these refused. The third attempt keeps the length of 60 and has a
        // wrong last letter in the suffix.
        EXPECT_FALSE(refused.SetSpecial(name.substr(1))) << "59 characters";
        EXPECT_FALSE(refused.SetSpecial("a" + name)) << "61 characters";
        EXPECT_FALSE(refused.SetSpecial(name.substr(0, 52) + ".b32.i2q"));
        EXPECT_EQ(refused, IP("1.2.3.4"));
    }
    // The checks after the loop index elements 0 and 1, so a table of another size must stop the
    // test here.
    ASSERT_EQ(std::size(I2P_SPARE_BITS), 2u);
    for (const NameRow& row : I2P_SPARE_BITS) {
        const std::string name{row.name};
        CNetAddr addr;
        ASSERT_TRUE(addr.SetI2P(name)) << name;
        EXPECT_EQ(addr.GetAddrBytes(), Hex(row.key_hex));
    }
    // Index 51 is the last of the 52 encoded characters. The 51 before it carry 255 bits, so this
    // one holds a single bit of the hash, as its top bit, and four spare bits. 'a' is 00000 and
    // 'q' is 10000: they differ in the hash bit alone, and both are good.
    EXPECT_EQ(std::string{I2P_SPARE_BITS[0].name}[51], 'a');
    EXPECT_EQ(std::string{I2P_SPARE_BITS[1].name}[51], 'q');
    // 'b' sets a spare bit below the 256 that the hash has.
    std::string spare = I2P_SPARE_BITS[0].name;
    // 'b' is 00001 in base32, so the hash bit is 0 as in 'a' but the lowest spare bit is set.
    // Accepting it would give two names for the same 32 bytes.
    spare[51] = 'b';
    EXPECT_FALSE(CNetAddr{}.SetI2P(spare));
}

// hex is the 16 address bytes in network order, and text is the one form in which they may be
// printed.
struct TextRow {
    const char* hex;
    const char* text;
};

// The first 256 rows try every pattern of zero groups. Group k is zero when bit k of the row's
// index is set, and otherwise has its own fixed value, so row 2, counted from 0, is 1:0:300:...
// The longest run of two or more zero groups becomes "::", and on a tie the first one does:
// 0:0:300:4000:0:0:10:1ff prints as ::300:4000:0:0:10:1ff. A lone zero group stays 0, as in
// 1:0:300:.... The rows after that are special forms.
const TextRow IPV6_TEXTS[]{
// BEGIN GENERATED IPV6_TEXTS (tools/gen_net_tables.py)
    {"0001002003004000abcd000f001001ff", "1:20:300:4000:abcd:f:10:1ff"},
    {"0000002003004000abcd000f001001ff", "0:20:300:4000:abcd:f:10:1ff"},
    {"0001000003004000abcd000f001001ff", "1:0:300:4000:abcd:f:10:1ff"},
    {"0000000003004000abcd000f001001ff", "::300:4000:abcd:f:10:1ff"},
    {"0001002000004000abcd000f001001ff", "1:20:0:4000:abcd:f:10:1ff"},
    {"0000002000004000abcd000f001001ff", "0:20:0:4000:abcd:f:10:1ff"},
    {"0001000000004000abcd000f001001ff", "1::4000:abcd:f:10:1ff"},
    {"0000000000004000abcd000f001001ff", "::4000:abcd:f:10:1ff"},
    {"0001002003000000abcd000f001001ff", "1:20:300:0:abcd:f:10:1ff"},
    {"0000002003000000abcd000f001001ff", "0:20:300:0:abcd:f:10:1ff"},
    {"0001000003000000abcd000f001001ff", "1:0:300:0:abcd:f:10:1ff"},
    {"0000000003000000abcd000f001001ff", "::300:0:abcd:f:10:1ff"},
    {"0001002000000000abcd000f001001ff", "1:20::abcd:f:10:1ff"},
    {"0000002000000000abcd000f001001ff", "0:20::abcd:f:10:1ff"},
    {"0001000000000000abcd000f001001ff", "1::abcd:f:10:1ff"},
    {"0000000000000000abcd000f001001ff", "::abcd:f:10:1ff"},
    {"00010020030040000000000f001001ff", "1:20:300:4000:0:f:10:1ff"},
    {"00000020030040000000000f001001ff", "0:20:300:4000:0:f:10:1ff"},
    {"00010000030040000000000f001001ff", "1:0:300:4000:0:f:10:1ff"},
    {"00000000030040000000000f001001ff", "::300:4000:0:f:10:1ff"},
    {"00010020000040000000000f001001ff", "1:20:0:4000:0:f:10:1ff"},
    {"00000020000040000000000f001001ff", "0:20:0:4000:0:f:10:1ff"},
    {"00010000000040000000000f001001ff", "1::4000:0:f:10:1ff"},
    {"00000000000040000000000f001001ff", "::4000:0:f:10:1ff"},
    {"00010020030000000000000f001001ff", "1:20:300::f:10:1ff"},
    {"00000020030000000000000f001001ff", "0:20:300::f:10:1ff"},
    {"00010000030000000000000f001001ff", "1:0:300::f:10:1ff"},
    {"00000000030000000000000f001001ff", "::300:0:0:f:10:1ff"},
    {"00010020000000000000000f001001ff", "1:20::f:10:1ff"},
    {"00000020000000000000000f001001ff", "0:20::f:10:1ff"},
    {"00010000000000000000000f001001ff", "1::f:10:1ff"},
    {"00000000000000000000000f001001ff", "::f:10:1ff"},
    {"0001002003004000abcd0000001001ff", "1:20:300:4000:abcd:0:10:1ff"},
    {"0000002003004000abcd0000001001ff", "0:20:300:4000:abcd:0:10:1ff"},
    {"0001000003004000abcd0000001001ff", "1:0:300:4000:abcd:0:10:1ff"},
    {"0000000003004000abcd0000001001ff", "::300:4000:abcd:0:10:1ff"},
    {"0001002000004000abcd0000001001ff", "1:20:0:4000:abcd:0:10:1ff"},
    {"0000002000004000abcd0000001001ff", "0:20:0:4000:abcd:0:10:1ff"},
    {"0001000000004000abcd0000001001ff", "1::4000:abcd:0:10:1ff"},
    {"0000000000004000abcd0000001001ff", "::4000:abcd:0:10:1ff"},
    {"0001002003000000abcd0000001001ff", "1:20:300:0:abcd:0:10:1ff"},
    {"0000002003000000abcd0000001001ff", "0:20:300:0:abcd:0:10:1ff"},
    {"0001000003000000abcd0000001001ff", "1:0:300:0:abcd:0:10:1ff"},
    {"0000000003000000abcd0000001001ff", "::300:0:abcd:0:10:1ff"},
    {"0001002000000000abcd0000001001ff", "1:20::abcd:0:10:1ff"},
    {"0000002000000000abcd0000001001ff", "0:20::abcd:0:10:1ff"},
    {"0001000000000000abcd0000001001ff", "1::abcd:0:10:1ff"},
    {"0000000000000000abcd0000001001ff", "::abcd:0:10:1ff"},
    {"000100200300400000000000001001ff", "1:20:300:4000::10:1ff"},
    {"000000200300400000000000001001ff", "0:20:300:4000::10:1ff"},
    {"000100000300400000000000001001ff", "1:0:300:4000::10:1ff"},
    {"000000000300400000000000001001ff", "::300:4000:0:0:10:1ff"},
    {"000100200000400000000000001001ff", "1:20:0:4000::10:1ff"},
    {"000000200000400000000000001001ff", "0:20:0:4000::10:1ff"},
    {"000100000000400000000000001001ff", "1::4000:0:0:10:1ff"},
    {"000000000000400000000000001001ff", "::4000:0:0:10:1ff"},
    {"000100200300000000000000001001ff", "1:20:300::10:1ff"},
    {"000000200300000000000000001001ff", "0:20:300::10:1ff"},
    {"000100000300000000000000001001ff", "1:0:300::10:1ff"},
    {"000000000300000000000000001001ff", "0:0:300::10:1ff"},
    {"000100200000000000000000001001ff", "1:20::10:1ff"},
    {"000000200000000000000000001001ff", "0:20::10:1ff"},
    {"000100000000000000000000001001ff", "1::10:1ff"},
    {"000000000000000000000000001001ff", "::10:1ff"},
    {"0001002003004000abcd000f000001ff", "1:20:300:4000:abcd:f:0:1ff"},
    {"0000002003004000abcd000f000001ff", "0:20:300:4000:abcd:f:0:1ff"},
    {"0001000003004000abcd000f000001ff", "1:0:300:4000:abcd:f:0:1ff"},
    {"0000000003004000abcd000f000001ff", "::300:4000:abcd:f:0:1ff"},
    {"0001002000004000abcd000f000001ff", "1:20:0:4000:abcd:f:0:1ff"},
    {"0000002000004000abcd000f000001ff", "0:20:0:4000:abcd:f:0:1ff"},
    {"0001000000004000abcd000f000001ff", "1::4000:abcd:f:0:1ff"},
    {"0000000000004000abcd000f000001ff", "::4000:abcd:f:0:1ff"},
    {"0001002003000000abcd000f000001ff", "1:20:300:0:abcd:f:0:1ff"},
    {"0000002003000000abcd000f000001ff", "0:20:300:0:abcd:f:0:1ff"},
    {"0001000003000000abcd000f000001ff", "1:0:300:0:abcd:f:0:1ff"},
    {"0000000003000000abcd000f000001ff", "::300:0:abcd:f:0:1ff"},
    {"0001002000000000abcd000f000001ff", "1:20::abcd:f:0:1ff"},
    {"0000002000000000abcd000f000001ff", "0:20::abcd:f:0:1ff"},
    {"0001000000000000abcd000f000001ff", "1::abcd:f:0:1ff"},
    {"0000000000000000abcd000f000001ff", "::abcd:f:0:1ff"},
    {"00010020030040000000000f000001ff", "1:20:300:4000:0:f:0:1ff"},
    {"00000020030040000000000f000001ff", "0:20:300:4000:0:f:0:1ff"},
    {"00010000030040000000000f000001ff", "1:0:300:4000:0:f:0:1ff"},
    {"00000000030040000000000f000001ff", "::300:4000:0:f:0:1ff"},
    {"00010020000040000000000f000001ff", "1:20:0:4000:0:f:0:1ff"},
    {"00000020000040000000000f000001ff", "0:20:0:4000:0:f:0:1ff"},
    {"00010000000040000000000f000001ff", "1::4000:0:f:0:1ff"},
    {"00000000000040000000000f000001ff", "::4000:0:f:0:1ff"},
    {"00010020030000000000000f000001ff", "1:20:300::f:0:1ff"},
    {"00000020030000000000000f000001ff", "0:20:300::f:0:1ff"},
    {"00010000030000000000000f000001ff", "1:0:300::f:0:1ff"},
    {"00000000030000000000000f000001ff", "::300:0:0:f:0:1ff"},
    {"00010020000000000000000f000001ff", "1:20::f:0:1ff"},
    {"00000020000000000000000f000001ff", "0:20::f:0:1ff"},
    {"00010000000000000000000f000001ff", "1::f:0:1ff"},
    {"00000000000000000000000f000001ff", "::f:0:1ff"},
    {"0001002003004000abcd0000000001ff", "1:20:300:4000:abcd::1ff"},
    {"0000002003004000abcd0000000001ff", "0:20:300:4000:abcd::1ff"},
    {"0001000003004000abcd0000000001ff", "1:0:300:4000:abcd::1ff"},
    {"0000000003004000abcd0000000001ff", "::300:4000:abcd:0:0:1ff"},
    {"0001002000004000abcd0000000001ff", "1:20:0:4000:abcd::1ff"},
    {"0000002000004000abcd0000000001ff", "0:20:0:4000:abcd::1ff"},
    {"0001000000004000abcd0000000001ff", "1::4000:abcd:0:0:1ff"},
    {"0000000000004000abcd0000000001ff", "::4000:abcd:0:0:1ff"},
    {"0001002003000000abcd0000000001ff", "1:20:300:0:abcd::1ff"},
    {"0000002003000000abcd0000000001ff", "0:20:300:0:abcd::1ff"},
    {"0001000003000000abcd0000000001ff", "1:0:300:0:abcd::1ff"},
    {"0000000003000000abcd0000000001ff", "::300:0:abcd:0:0:1ff"},
    {"0001002000000000abcd0000000001ff", "1:20::abcd:0:0:1ff"},
    {"0000002000000000abcd0000000001ff", "0:20::abcd:0:0:1ff"},
    {"0001000000000000abcd0000000001ff", "1::abcd:0:0:1ff"},
    {"0000000000000000abcd0000000001ff", "::abcd:0:0:1ff"},
    {"000100200300400000000000000001ff", "1:20:300:4000::1ff"},
    {"000000200300400000000000000001ff", "0:20:300:4000::1ff"},
    {"000100000300400000000000000001ff", "1:0:300:4000::1ff"},
    {"000000000300400000000000000001ff", "0:0:300:4000::1ff"},
    {"000100200000400000000000000001ff", "1:20:0:4000::1ff"},
    {"000000200000400000000000000001ff", "0:20:0:4000::1ff"},
    {"000100000000400000000000000001ff", "1:0:0:4000::1ff"},
    {"000000000000400000000000000001ff", "::4000:0:0:0:1ff"},
    {"000100200300000000000000000001ff", "1:20:300::1ff"},
    {"000000200300000000000000000001ff", "0:20:300::1ff"},
    {"000100000300000000000000000001ff", "1:0:300::1ff"},
    {"000000000300000000000000000001ff", "0:0:300::1ff"},
    {"000100200000000000000000000001ff", "1:20::1ff"},
    {"000000200000000000000000000001ff", "0:20::1ff"},
    {"000100000000000000000000000001ff", "1::1ff"},
    {"000000000000000000000000000001ff", "::1ff"},
    {"0001002003004000abcd000f00100000", "1:20:300:4000:abcd:f:10:0"},
    {"0000002003004000abcd000f00100000", "0:20:300:4000:abcd:f:10:0"},
    {"0001000003004000abcd000f00100000", "1:0:300:4000:abcd:f:10:0"},
    {"0000000003004000abcd000f00100000", "::300:4000:abcd:f:10:0"},
    {"0001002000004000abcd000f00100000", "1:20:0:4000:abcd:f:10:0"},
    {"0000002000004000abcd000f00100000", "0:20:0:4000:abcd:f:10:0"},
    {"0001000000004000abcd000f00100000", "1::4000:abcd:f:10:0"},
    {"0000000000004000abcd000f00100000", "::4000:abcd:f:10:0"},
    {"0001002003000000abcd000f00100000", "1:20:300:0:abcd:f:10:0"},
    {"0000002003000000abcd000f00100000", "0:20:300:0:abcd:f:10:0"},
    {"0001000003000000abcd000f00100000", "1:0:300:0:abcd:f:10:0"},
    {"0000000003000000abcd000f00100000", "::300:0:abcd:f:10:0"},
    {"0001002000000000abcd000f00100000", "1:20::abcd:f:10:0"},
    {"0000002000000000abcd000f00100000", "0:20::abcd:f:10:0"},
    {"0001000000000000abcd000f00100000", "1::abcd:f:10:0"},
    {"0000000000000000abcd000f00100000", "::abcd:f:10:0"},
    {"00010020030040000000000f00100000", "1:20:300:4000:0:f:10:0"},
    {"00000020030040000000000f00100000", "0:20:300:4000:0:f:10:0"},
    {"00010000030040000000000f00100000", "1:0:300:4000:0:f:10:0"},
    {"00000000030040000000000f00100000", "::300:4000:0:f:10:0"},
    {"00010020000040000000000f00100000", "1:20:0:4000:0:f:10:0"},
    {"00000020000040000000000f00100000", "0:20:0:4000:0:f:10:0"},
    {"00010000000040000000000f00100000", "1::4000:0:f:10:0"},
    {"00000000000040000000000f00100000", "::4000:0:f:10:0"},
    {"00010020030000000000000f00100000", "1:20:300::f:10:0"},
    {"00000020030000000000000f00100000", "0:20:300::f:10:0"},
    {"00010000030000000000000f00100000", "1:0:300::f:10:0"},
    {"00000000030000000000000f00100000", "::300:0:0:f:10:0"},
    {"00010020000000000000000f00100000", "1:20::f:10:0"},
    {"00000020000000000000000f00100000", "0:20::f:10:0"},
    {"00010000000000000000000f00100000", "1::f:10:0"},
    {"00000000000000000000000f00100000", "::f:10:0"},
    {"0001002003004000abcd000000100000", "1:20:300:4000:abcd:0:10:0"},
    {"0000002003004000abcd000000100000", "0:20:300:4000:abcd:0:10:0"},
    {"0001000003004000abcd000000100000", "1:0:300:4000:abcd:0:10:0"},
    {"0000000003004000abcd000000100000", "::300:4000:abcd:0:10:0"},
    {"0001002000004000abcd000000100000", "1:20:0:4000:abcd:0:10:0"},
    {"0000002000004000abcd000000100000", "0:20:0:4000:abcd:0:10:0"},
    {"0001000000004000abcd000000100000", "1::4000:abcd:0:10:0"},
    {"0000000000004000abcd000000100000", "::4000:abcd:0:10:0"},
    {"0001002003000000abcd000000100000", "1:20:300:0:abcd:0:10:0"},
    {"0000002003000000abcd000000100000", "0:20:300:0:abcd:0:10:0"},
    {"0001000003000000abcd000000100000", "1:0:300:0:abcd:0:10:0"},
    {"0000000003000000abcd000000100000", "::300:0:abcd:0:10:0"},
    {"0001002000000000abcd000000100000", "1:20::abcd:0:10:0"},
    {"0000002000000000abcd000000100000", "0:20::abcd:0:10:0"},
    {"0001000000000000abcd000000100000", "1::abcd:0:10:0"},
    {"0000000000000000abcd000000100000", "::abcd:0:10:0"},
    {"00010020030040000000000000100000", "1:20:300:4000::10:0"},
    {"00000020030040000000000000100000", "0:20:300:4000::10:0"},
    {"00010000030040000000000000100000", "1:0:300:4000::10:0"},
    {"00000000030040000000000000100000", "::300:4000:0:0:10:0"},
    {"00010020000040000000000000100000", "1:20:0:4000::10:0"},
    {"00000020000040000000000000100000", "0:20:0:4000::10:0"},
    {"00010000000040000000000000100000", "1::4000:0:0:10:0"},
    {"00000000000040000000000000100000", "::4000:0:0:10:0"},
    {"00010020030000000000000000100000", "1:20:300::10:0"},
    {"00000020030000000000000000100000", "0:20:300::10:0"},
    {"00010000030000000000000000100000", "1:0:300::10:0"},
    {"00000000030000000000000000100000", "0:0:300::10:0"},
    {"00010020000000000000000000100000", "1:20::10:0"},
    {"00000020000000000000000000100000", "0:20::10:0"},
    {"00010000000000000000000000100000", "1::10:0"},
    {"00000000000000000000000000100000", "::10:0"},
    {"0001002003004000abcd000f00000000", "1:20:300:4000:abcd:f::"},
    {"0000002003004000abcd000f00000000", "0:20:300:4000:abcd:f::"},
    {"0001000003004000abcd000f00000000", "1:0:300:4000:abcd:f::"},
    {"0000000003004000abcd000f00000000", "::300:4000:abcd:f:0:0"},
    {"0001002000004000abcd000f00000000", "1:20:0:4000:abcd:f::"},
    {"0000002000004000abcd000f00000000", "0:20:0:4000:abcd:f::"},
    {"0001000000004000abcd000f00000000", "1::4000:abcd:f:0:0"},
    {"0000000000004000abcd000f00000000", "::4000:abcd:f:0:0"},
    {"0001002003000000abcd000f00000000", "1:20:300:0:abcd:f::"},
    {"0000002003000000abcd000f00000000", "0:20:300:0:abcd:f::"},
    {"0001000003000000abcd000f00000000", "1:0:300:0:abcd:f::"},
    {"0000000003000000abcd000f00000000", "::300:0:abcd:f:0:0"},
    {"0001002000000000abcd000f00000000", "1:20::abcd:f:0:0"},
    {"0000002000000000abcd000f00000000", "0:20::abcd:f:0:0"},
    {"0001000000000000abcd000f00000000", "1::abcd:f:0:0"},
    {"0000000000000000abcd000f00000000", "::abcd:f:0:0"},
    {"00010020030040000000000f00000000", "1:20:300:4000:0:f::"},
    {"00000020030040000000000f00000000", "0:20:300:4000:0:f::"},
    {"00010000030040000000000f00000000", "1:0:300:4000:0:f::"},
    {"00000000030040000000000f00000000", "::300:4000:0:f:0:0"},
    {"00010020000040000000000f00000000", "1:20:0:4000:0:f::"},
    {"00000020000040000000000f00000000", "0:20:0:4000:0:f::"},
    {"00010000000040000000000f00000000", "1::4000:0:f:0:0"},
    {"00000000000040000000000f00000000", "::4000:0:f:0:0"},
    {"00010020030000000000000f00000000", "1:20:300::f:0:0"},
    {"00000020030000000000000f00000000", "0:20:300::f:0:0"},
    {"00010000030000000000000f00000000", "1:0:300::f:0:0"},
    {"00000000030000000000000f00000000", "::300:0:0:f:0:0"},
    {"00010020000000000000000f00000000", "1:20::f:0:0"},
    {"00000020000000000000000f00000000", "0:20::f:0:0"},
    {"00010000000000000000000f00000000", "1::f:0:0"},
    {"00000000000000000000000f00000000", "::f:0:0"},
    {"0001002003004000abcd000000000000", "1:20:300:4000:abcd::"},
    {"0000002003004000abcd000000000000", "0:20:300:4000:abcd::"},
    {"0001000003004000abcd000000000000", "1:0:300:4000:abcd::"},
    {"0000000003004000abcd000000000000", "0:0:300:4000:abcd::"},
    {"0001002000004000abcd000000000000", "1:20:0:4000:abcd::"},
    {"0000002000004000abcd000000000000", "0:20:0:4000:abcd::"},
    {"0001000000004000abcd000000000000", "1:0:0:4000:abcd::"},
    {"0000000000004000abcd000000000000", "::4000:abcd:0:0:0"},
    {"0001002003000000abcd000000000000", "1:20:300:0:abcd::"},
    {"0000002003000000abcd000000000000", "0:20:300:0:abcd::"},
    {"0001000003000000abcd000000000000", "1:0:300:0:abcd::"},
    {"0000000003000000abcd000000000000", "0:0:300:0:abcd::"},
    {"0001002000000000abcd000000000000", "1:20:0:0:abcd::"},
    {"0000002000000000abcd000000000000", "0:20:0:0:abcd::"},
    {"0001000000000000abcd000000000000", "1::abcd:0:0:0"},
    {"0000000000000000abcd000000000000", "::abcd:0:0:0"},
    {"00010020030040000000000000000000", "1:20:300:4000::"},
    {"00000020030040000000000000000000", "0:20:300:4000::"},
    {"00010000030040000000000000000000", "1:0:300:4000::"},
    {"00000000030040000000000000000000", "0:0:300:4000::"},
    {"00010020000040000000000000000000", "1:20:0:4000::"},
    {"00000020000040000000000000000000", "0:20:0:4000::"},
    {"00010000000040000000000000000000", "1:0:0:4000::"},
    {"00000000000040000000000000000000", "0:0:0:4000::"},
    {"00010020030000000000000000000000", "1:20:300::"},
    {"00000020030000000000000000000000", "0:20:300::"},
    {"00010000030000000000000000000000", "1:0:300::"},
    {"00000000030000000000000000000000", "0:0:300::"},
    {"00010020000000000000000000000000", "1:20::"},
    {"00000020000000000000000000000000", "0:20::"},
    {"00010000000000000000000000000000", "1::"},
    {"00000000000000000000000000000000", "::"},
    {"00000000000000000000ffff01020304", "::ffff:102:304"},
    {"00000000000000000000000001020304", "::102:304"},
    {"0000000000000000ffff000001020304", "::ffff:0:102:304"},
    {"0064ff9b000000000000000001020304", "64:ff9b::102:304"},
    {"20020102030400000000000000000000", "2002:102:304::"},
    {"20010db8000000000001000000000001", "2001:db8::1:0:0:1"},
    {"00010000000200030004000500060007", "1:0:2:3:4:5:6:7"},
    {"00000000000000000000000000000001", "::1"},
    {"fe800000000000000000000000000001", "fe80::1"},
    {"ffffffffffffffffffffffffffffffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    {"00010000000000000000000000000000", "1::"},
    {"00000001000000000001000000000000", "0:1:0:0:1::"},
    {"00010000000000010000000000010001", "1::1:0:0:1:1"},
// END GENERATED IPV6_TEXTS
};

TEST(NetAddressTest, IPv6TextsMatchTheModel)
{
    // There are 256 zero patterns for eight groups, so a larger table is one that has the extra
    // rows as well. The check stops a cut-down table from passing unnoticed.
    ASSERT_GT(std::size(IPV6_TEXTS), 256u);
    for (const TextRow& row : IPV6_TEXTS) {
        // Calls the formatter directly with scope 0, which adds no "%" suffix. This also keeps out
        // the mapping done by the constructors: the bytes of ::ffff:102:304 print as IPv6 here,
        // while a CNetAddr made from them would be IPv4.
        EXPECT_EQ(IPv6ToString(Hex(row.hex), 0), row.text) << row.hex;
    }
    EXPECT_EQ(IP("fe80::1", 3).ToStringAddr(), "fe80::1%3");
    EXPECT_EQ(IP("1:0:2:3:4:5:6:7").ToStringAddr(), "1:0:2:3:4:5:6:7");
    // CJDNS never prints a scope, even when one is set.
    CNetAddr cjdns = CJDNS("fc00::1");
    // The structure is left uninitialised because the next line fills all 16 of its bytes.
    in6_addr a6;
    std::memcpy(&a6, Hex("fc000000000000000000000000000001").data(), 16);
    // Built through the in6_addr constructor, this is still an IPv6 address and prints its scope.
    // It is the input for the flip below, so the scope vanishing there is due to the change of
    // network and not to a missing scope.
    CService with_scope{CNetAddr{a6, 3}, 1};
    EXPECT_EQ(with_scope.ToStringAddr(), "fc00::1%3");
    const CNetAddr flipped = MaybeFlipIPv6toCJDNS(with_scope);
    ASSERT_TRUE(flipped.IsCJDNS());
    EXPECT_EQ(flipped.ToStringAddr(), "fc00::1");
    // The flipped address equals one built from a CJDNS record, so nothing but the network differs
    // from the IPv6 original.
    EXPECT_EQ(flipped, cjdns);
}

/** The bytes of addr written with the given encoding. */
std::string Written(const CNetAddr::SerParams& params, const CService& service)
{
    // ParamsStream carries the choice of encoding to the serializer. As a service is written and
    // not a bare address, the port follows the address in the output.
    DataStream s;
    ParamsStream{s, params} << service;
    return HexStr(MakeUCharSpan(s));
}

// Writes one address of each network in both encodings, compares the bytes, and reads them back.
// V2 must return the same service. V1 has no room for onion, I2P and CJDNS addresses, so what
// reads back there is given separately.
TEST(NetAddressTest, EncodingsOfEveryNetwork)
{
    const std::string onion_key = ONION_NAMES[0].key_hex;
    const std::string i2p_key = I2P_NAMES[0].key_hex;
    const CNetAddr internal = Internal("seed.vorlent.example");
    // The bytes of an internal address start with the 6-byte prefix fd8202cde3e2. Cutting 12 hex
    // digits leaves the 10 bytes derived from the name, and the table then adds the prefix again
    // as a literal, so the expected text does not take it from the code under test.
    const std::string internal_bytes = HexStr(internal.GetAddrBytes()).substr(12);
    struct Case {
        const char* label;
        CNetAddr addr;
        std::string v1;
        std::string v2;
        std::string v1_read_text; // what the legacy bytes read back as
    };
    const Case cases[]{
        {"IPv4", IP("1.2.3.4"), "00000000000000000000ffff01020304", "010401020304", "1.2.3.4"},
        {"IPv6", IP("2a01:4f8::1"), "2a0104f8000000000000000000000001", "02102a0104f8000000000000000000000001", "2a01:4f8::1"},
        {"internal", internal, "fd8202cde3e2" + internal_bytes, "0210fd8202cde3e2" + internal_bytes, internal.ToStringAddr()},
        {"onion", Special(ONION_NAMES[0].name), std::string(32, '0'), "0420" + onion_key, "::"},
        {"I2P", Special(I2P_NAMES[0].name), std::string(32, '0'), "0520" + i2p_key, "::"},
        {"CJDNS", CJDNS("fc00::1"), std::string(32, '0'), "0610fc000000000000000000000000000001", "::"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const CService service{c.addr, 0x1234};
        // The port comes last, high byte first, so 0x1234 appears as "1234" in both encodings. A
        // value with two equal bytes would not show a wrong byte order.
        EXPECT_EQ(Written(CNetAddr::V1, service), c.v1 + "1234");
        EXPECT_EQ(Written(CNetAddr::V2, service), c.v2 + "1234");
        // An address counts as V1 compatible exactly when its V1 form is something other than
        // zeros, which ties the predicate to what the writer does.
        EXPECT_EQ(c.addr.IsAddrV1Compatible(), c.v1 != std::string(32, '0'));

        DataStream v2{Hex(c.v2 + "1234")};
        CService read_v2;
        ParamsStream{v2, CNetAddr::V2} >> read_v2;
        EXPECT_EQ(read_v2, service);
        // Nothing may be left over, since a reader that stops early would take the remainder for
        // the next record.
        EXPECT_TRUE(v2.empty());

        DataStream v1{Hex(c.v1 + "1234")};
        CService read_v1;
        ParamsStream{v1, CNetAddr::V1} >> read_v1;
        EXPECT_EQ(read_v1.ToStringAddr(), c.v1_read_text);
        EXPECT_EQ(read_v1.GetPort(), 0x1234);
        // Two kinds read back as not valid: the networks that V1 turned into ::, and internal
        // addresses, which come back intact but do not count as valid. The port survives in either
        // case.
        EXPECT_EQ(read_v1.IsValid(), c.v1_read_text != "::" && !c.addr.IsInternal());
    }
}

/** Reads two VIP155 addresses: the record under test, then 1.2.3.4; the second must read. */
void ExpectSkippedThenNext(const std::string& record_hex, const std::string& label)
{
    SCOPED_TRACE(label);
    DataStream s{Hex(record_hex + "010401020304")};
    // Starting from a real address shows that a skipped record resets the target to the default
    // one, and does not just leave the old contents in place.
    CNetAddr first = IP("9.9.9.9");
    CNetAddr second;
    ParamsStream ps{s, CNetAddr::V2};
    // Both reads use the same stream, so the second succeeds only if the first consumed its record
    // to the last byte. One byte too many or too few would shift the id and length of 1.2.3.4.
    ps >> first >> second;
    EXPECT_EQ(first, CNetAddr{});
    EXPECT_FALSE(first.IsValid());
    EXPECT_EQ(second, IP("1.2.3.4"));
    EXPECT_TRUE(s.empty());
}

// Gives the length prefix as hex, to be put together with the other parts of a record. Values
// below 253 take one byte; 512 takes three, "fd0002", with the low byte first after the marker.
std::string CompactSizeHex(uint64_t n)
{
    DataStream s;
    WriteCompactSize(s, n);
    return HexStr(MakeUCharSpan(s));
}

/** The message of the stream error reading the hex record with V2, or "" when it reads. */
std::string V2ReadError(const std::string& hex)
{
    DataStream s{Hex(hex)};
    CNetAddr addr;
    try {
        ParamsStream{s, CNetAddr::V2} >> addr;
    } catch (const std::ios_base::failure& e) {
        return e.what();
    }
    return "";
}

// Separates three outcomes. An unknown id with an acceptable length is skipped and reading goes
// on; a known id with the wrong length is an error; and a length above 512 is an error whatever
// the id is.
TEST(NetAddressTest, VIP155ReaderSkipsAndRefuses)
{
    // None of these ids belongs to a known network. The lengths are the empty record, the shortest
    // non-empty one and 512, the longest allowed.
    for (const int id : {0, 3, 7, 255}) {
        for (const size_t len : {size_t{0}, size_t{1}, size_t{512}}) {
            std::string body;
            for (size_t i = 0; i < len; ++i) body += "ab";
            ExpectSkippedThenNext(strprintf("%02x", id) + CompactSizeHex(len) + body,
                                  strprintf("id %d length %u", id, len));
        }
    }
    EXPECT_EQ(V2ReadError("03" + CompactSizeHex(513) + std::string(2 * 513, '0')), "Address too long: 513 > 512");
    EXPECT_EQ(V2ReadError("01" + CompactSizeHex(513)), "Address too long: 513 > 512"); // before any byte is read

    // Each record has as many bytes as its length says, so it is the mismatch with the network
    // that is reported and not an early end of data. "0110" followed by 32 digits is id 1, length
    // 0x10 = 16, and 16 bytes.
    const std::pair<std::string, std::string> wrong_lengths[]{
        {"0110" + std::string(32, '0'), "VIP155 IPv4 address with length 16 (should be 4)"},
        {"020401020304", "VIP155 IPv6 address with length 4 (should be 16)"},
        {"0410" + std::string(32, '0'), "VIP155 TORv3 address with length 16 (should be 32)"},
        {"0510" + std::string(32, '0'), "VIP155 I2P address with length 16 (should be 32)"},
        {"0620" + std::string(64, '0'), "VIP155 CJDNS address with length 32 (should be 16)"},
    };
    for (const auto& [hex, message] : wrong_lengths) EXPECT_EQ(V2ReadError(hex), message);

    // Forms only the legacy encoding may carry read as :: under id 2, and the stream goes on.
    ExpectSkippedThenNext("021000000000000000000000ffff01020304", "mapped IPv4 under id 2");
    // The prefix is 6 bytes and the 20 digits after it are 10 more, which makes the 16 that the
    // record announces. The length is therefore right, and it is the content that causes the
    // reset.
    ExpectSkippedThenNext("0210fd87d87eeb43" + std::string(20, '1'), "retired onion prefix under id 2");
    // In contrast to the two forms above, the internal prefix is accepted under id 2 and turns the
    // address into an internal one, matching how the writer encodes it.
    EXPECT_EQ(FromVIP155(CNetAddr::IPV6, Hex("fd8202cde3e20102030405060708090a")).ToStringAddr(),
              EncodeBase32(Hex("0102030405060708090a")) + ".internal");

    // "fd0400" spells the length 4 in the three-byte form, though it fits in one byte. Such a
    // length is refused even though the number itself would suit an IPv4 address.
    EXPECT_EQ(V2ReadError("01fd0400" + std::string(8, '0')), "non-canonical ReadCompactSize()");
    // One id byte, one length byte and 32 key bytes, 34 in total. The key is an arbitrary pattern:
    // the record carries no checksum, so it reads without error.
    const std::string record = "0420" + std::string(64, 'c');
    EXPECT_EQ(V2ReadError(record), "");
    // Two hex digits are one byte, so the loop tries every shorter prefix, from 0 to 33 bytes.
    // That cuts the record before the id, before the length and at each point within the key.
    for (size_t cut = 0; cut < record.size(); cut += 2) {
        EXPECT_NE(V2ReadError(record.substr(0, cut)), "") << "truncated to " << cut / 2 << " bytes";
    }
    EXPECT_EQ(V2ReadError("ff0501020304"), "DataStream::ignore(): end of data"); // unknown id whose length runs past the end

    CNetAddr addr = IP("1.2.3.4");
    // The size does not matter for an unknown id: 10 and 32 both give false, which means the
    // record should be skipped. A known id with the wrong size throws instead. Neither outcome may
    // change the address, hence the comparison after both.
    EXPECT_FALSE(addr.SetNetFromVIP155Network(3, 10));
    EXPECT_FALSE(addr.SetNetFromVIP155Network(3, 32));
    EXPECT_EQ(addr, IP("1.2.3.4"));
    EXPECT_THROW(addr.SetNetFromVIP155Network(1, 16), std::ios_base::failure);
    EXPECT_EQ(addr, IP("1.2.3.4"));
}

TEST(NetAddressTest, KeysOrderAndHashing)
{
    // The key is the 16-byte form of the address, here the mapped IPv4 one, followed by the port
    // with its high byte first. 9000 is 0x2328, which gives the last two bytes 23 and 28.
    EXPECT_EQ(HexStr(CService{IP("192.0.2.1"), 9000}.GetKey()), "00000000000000000000ffffc000020123" "28");
    const CService onion{Special(ONION_NAMES[0].name), 9000};
    // An onion service has no 16-byte form to use, so the key holds all 32 address bytes and the 2
    // of the port.
    EXPECT_EQ(onion.GetKey().size(), 34u);
    EXPECT_EQ(HexStr(onion.GetKey()), std::string{ONION_NAMES[0].key_hex} + "2328");

    // The scope id takes no part in equality or order.
    std::map<CNetAddr, int> addrs;
    addrs[IP("fe80::1", 1)] = 1;
    // Finds the entry made one line earlier, since the two keys differ in scope alone. The value
    // is overwritten and the map still has one element.
    addrs[IP("fe80::1", 2)] = 2;
    EXPECT_EQ(addrs.size(), 1u);
    EXPECT_EQ(addrs.begin()->second, 2);
    // Neither address is less than the other, which for an ordered container means that they are
    // the same key. This has to agree with operator==, which ignores the scope too.
    EXPECT_FALSE(IP("fe80::1", 1) < IP("fe80::1", 2));
    EXPECT_FALSE(IP("fe80::1", 2) < IP("fe80::1", 1));
    std::map<CService, int> services;
    services[CService{IP("fe80::1", 1), 8}] = 1;
    services[CService{IP("fe80::1", 2), 8}] = 2;
    // The port does take part in the order. This service becomes a second entry and sorts before
    // the one with port 8, while the two with port 8 share an entry in spite of their scopes.
    services[CService{IP("fe80::1", 2), 7}] = 3;
    ASSERT_EQ(services.size(), 2u);
    EXPECT_EQ(services.begin()->first.GetPort(), 7);

    // Networks order first, then the bytes.
    EXPECT_LT(IP("255.255.255.255"), IP("::"));
    // The all-zero IPv6 address sorts before an onion address although its bytes are the smallest
    // possible either way; the line above is the telling one, where ff bytes in IPv4 still come
    // before zeros in IPv6.
    EXPECT_LT(IP("::"), Special(ONION_NAMES[0].name));
    EXPECT_LT(IP("1.2.3.4"), IP("1.2.3.5"));
    EXPECT_LT(CJDNS("fc00::1"), Internal("x"));

    const CService service{IP("2a01:4f8::1"), 8343};
    CSipHasher expected{0, 0};
    // Rebuilds the hash by hand. The network, the port and the address bytes go in, in that order,
    // with both numbers as 64-bit values. Another order or width would give a different result, so
    // this fixes the input format of SaltedServiceHasher.
    expected.Write(uint64_t{NET_IPV6}).Write(uint64_t{8343}).Write(Hex("2a0104f8000000000000000000000001"));
    EXPECT_EQ(SaltedServiceHasher(0, 0)(service), expected.Finalize());
    // A change of the second salt value, or of the port on the next line, must alter the result.
    // The inputs are constants, so these comparisons give the same outcome on each run.
    EXPECT_NE(SaltedServiceHasher(0, 1)(service), expected.Finalize());
    EXPECT_NE(SaltedServiceHasher(0, 0)(CService{IP("2a01:4f8::1"), 8344}), expected.Finalize());
}

TEST(NetAddressTest, ServiceSocketAddresses)
{
    const CService v4{IP("192.0.2.1"), 9000};
    sockaddr_storage ss{};
    // The length works in both directions: it goes in as the space available and comes out as the
    // size of the structure written. It is therefore set anew before each later call.
    socklen_t len = sizeof(ss);
    ASSERT_TRUE(v4.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len));
    EXPECT_EQ(len, sizeof(sockaddr_in));
    CService back;
    ASSERT_TRUE(back.SetSockAddr(reinterpret_cast<sockaddr*>(&ss)));
    EXPECT_EQ(back, v4);
    EXPECT_EQ(v4.ToStringAddrPort(), "192.0.2.1:9000");

    // One byte less than an IPv4 socket address needs, so the call must refuse. The buffer itself
    // is large enough; just the stated size is too small.
    len = sizeof(sockaddr_in) - 1;
    EXPECT_FALSE(v4.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len));

    const CService v6{IP("fe80::1", 3), 9000};
    len = sizeof(ss);
    ASSERT_TRUE(v6.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len));
    EXPECT_EQ(len, sizeof(sockaddr_in6));
    // The scope id has to travel in its own field of the structure, as the 16 address bytes have
    // no place for it. Reading the structure back into a service restores "%3" in the text.
    EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_scope_id, 3u);
    ASSERT_TRUE(back.SetSockAddr(reinterpret_cast<sockaddr*>(&ss)));
    EXPECT_EQ(back.ToStringAddrPort(), "[fe80::1%3]:9000");

    const CService cjdns{CJDNS("fc00::1"), 1};
    // CJDNS addresses have the form of IPv6 ones, so they use that socket family and are printed
    // in brackets like them.
    EXPECT_EQ(cjdns.GetSAFamily(), AF_INET6);
    len = sizeof(ss);
    EXPECT_TRUE(cjdns.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len));
    EXPECT_EQ(cjdns.ToStringAddrPort(), "[fc00::1]:1");

    const CService onion{Special(ONION_NAMES[0].name), 1};
    // An onion address cannot be expressed as a socket address. The family is AF_UNSPEC and the
    // conversion fails even though the buffer has ample space. Its text has no brackets, since
    // there are no colons in the name to confuse with the port separator.
    EXPECT_EQ(onion.GetSAFamily(), AF_UNSPEC);
    len = sizeof(ss);
    EXPECT_FALSE(onion.GetSockAddr(reinterpret_cast<sockaddr*>(&ss), &len));
    EXPECT_EQ(onion.ToStringAddrPort(), std::string{ONION_NAMES[0].name} + ":1");

    sockaddr unknown{};
    unknown.sa_family = AF_UNIX;
    // Begins as a copy of a good service, so the comparison shows that a refused family leaves
    // both address and port alone.
    CService untouched = v4;
    EXPECT_FALSE(untouched.SetSockAddr(&unknown));
    EXPECT_EQ(untouched, v4);

    // A mapped IPv6 socket address gives an IPv4 service.
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    // Socket addresses hold the port in network byte order, so htons is needed to make the service
    // read it as 8.
    mapped.sin6_port = htons(8);
    std::memcpy(&mapped.sin6_addr, Hex("00000000000000000000ffffc0000201").data(), 16);
    ASSERT_TRUE(back.SetSockAddr(reinterpret_cast<sockaddr*>(&mapped)));
    EXPECT_EQ(back.ToStringAddrPort(), "192.0.2.1:8");
}

} // namespace
