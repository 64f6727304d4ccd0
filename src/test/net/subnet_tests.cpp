/*
 * Checks how CSubNet is built from a prefix length, a netmask or a single address, and what it
 * then prints, matches and sorts as. The mask test compares two ways of building the same network:
 * a mask assembled byte by byte and the equal prefix length. Rejected input is checked through
 * IsValid, through Match and through the default text "::/0". The cases share no state, so they
 * can run in any order.
 */
#include <netaddress.h>
#include <test/net/net_test_util.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using net_test::CJDNS;
using net_test::Internal;
using net_test::IP;
using net_test::Special;

/** The mask address whose bytes are all FF up to position, then the given byte, then 00. */
CNetAddr MaskWithByteAt(size_t len, size_t position, uint8_t value)
{
    // Works on the 16-byte form for both families. With len 4, position 1 and value 0xC0 the IPv4
    // part becomes FF C0 00 00, which is 255.192.0.0. The position must be below len, or the write
    // below would run past the vector.
    std::vector<uint8_t> bytes(16, 0);
    size_t offset = 0;
    if (len == 4) {
        bytes[10] = bytes[11] = 0xFF; // the mapped form reads back as IPv4
        offset = 12;
    }
    for (size_t i = 0; i < position; ++i) bytes[offset + i] = 0xFF;
    bytes[offset + position] = value;
    CNetAddr mask;
    mask.SetLegacyIPv6(bytes);
    return mask;
}

TEST(SubnetTest, PrefixLengths)
{
    const CSubNet net24{IP("192.0.2.77"), 24};
    ASSERT_TRUE(net24.IsValid());
    EXPECT_EQ(net24.ToString(), "192.0.2.0/24");
    EXPECT_TRUE(net24.Match(IP("192.0.2.1")));
    EXPECT_TRUE(net24.Match(IP("192.0.2.255")));
    EXPECT_FALSE(net24.Match(IP("192.0.3.1")));
    EXPECT_FALSE(net24.Match(IP("::ffff:0:c000:201"))); // an IPv6 form of 192.0.2.1

    const CSubNet all4{IP("1.2.3.4"), 0};
    EXPECT_EQ(all4.ToString(), "0.0.0.0/0");
    EXPECT_TRUE(all4.Match(IP("8.8.8.8")));
    // A zero length compares no bits, so what rejects this address is its validity and not the
    // mask.
    EXPECT_FALSE(all4.Match(IP("0.0.0.0"))); // not a valid address
    EXPECT_FALSE(all4.Match(IP("255.255.255.255")));
    EXPECT_FALSE(all4.Match(IP("2a01::1")));
    EXPECT_EQ(CSubNet(IP("1.2.3.4"), 32).ToString(), "1.2.3.4/32");
    // One above the 32 bits of IPv4, then the largest value the parameter type can hold.
    EXPECT_FALSE(CSubNet(IP("1.2.3.4"), 33).IsValid());
    EXPECT_FALSE(CSubNet(IP("1.2.3.4"), 255).IsValid());

    const CSubNet all6{IP("2a01::1"), 0};
    EXPECT_EQ(all6.ToString(), "::/0");
    EXPECT_TRUE(all6.Match(IP("2a01::2")));
    EXPECT_FALSE(all6.Match(IP("::"))); // not valid
    EXPECT_FALSE(all6.Match(IP("1.2.3.4")));
    EXPECT_EQ(CSubNet(IP("2a01::1"), 128).ToString(), "2a01::1/128");
    // Bit 33 is the top bit of the third group, so ffff is cut to 8000 and everything after it is
    // cleared.
    EXPECT_EQ(CSubNet(IP("2a01:4f8:ffff::1"), 33).ToString(), "2a01:4f8:8000::/33");
    EXPECT_FALSE(CSubNet(IP("2a01::1"), 129).IsValid());
    // CJDNS and onion addresses take no prefix length; they can form a subnet just as single
    // hosts.
    EXPECT_FALSE(CSubNet(CJDNS("fc00::1"), 8).IsValid());
    EXPECT_FALSE(CSubNet(Special(OnionToString(std::vector<uint8_t>(32, 1))), 8).IsValid());

    // Every length round-trips through the printed prefix and cuts exactly there.
    for (int len = 0; len <= 128; ++len) {
        const CSubNet s{IP("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), uint8_t(len)};
        ASSERT_TRUE(s.IsValid());
        EXPECT_TRUE(s.ToString().ends_with("/" + std::to_string(len))) << s.ToString();
        // 7fff and ffff differ in their very first bit, so a length of 1 already separates them.
        // Length 0 is left out because it would match.
        if (len > 0) {
            EXPECT_FALSE(CSubNet(IP("7fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), uint8_t(len)).Match(IP("ffff::1")));
        }
    }
}

TEST(SubnetTest, NetmaskBytes)
{
    // The nine byte values whose one bits are unbroken from the top, each with its number of ones.
    const std::pair<uint8_t, int> allowed[]{{0x00, 0}, {0x80, 1}, {0xC0, 2}, {0xE0, 3}, {0xF0, 4},
                                            {0xF8, 5}, {0xFC, 6}, {0xFE, 7}, {0xFF, 8}};
    for (const size_t len : {size_t{4}, size_t{16}}) {
        const CNetAddr base = len == 4 ? IP("255.255.255.255") : IP("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
        for (size_t pos = 0; pos < len; ++pos) {
            for (const auto& [value, bits] : allowed) {
                const CSubNet s{base, MaskWithByteAt(len, pos, value)};
                ASSERT_TRUE(s.IsValid()) << len << " " << pos << " " << int(value);
                // Example: position 2 with F0 gives FF FF F0 00 for IPv4, and 8 * 2 + 4 = 20.
                EXPECT_EQ(s, CSubNet(base, uint8_t(8 * pos + bits)));
                EXPECT_TRUE(s.ToString().ends_with("/" + std::to_string(8 * pos + bits))) << s.ToString();
            }
            // Every other byte value is a mask with a hole.
            for (int value = 0; value < 256; ++value) {
                // Leaves 247 of the 256 values, such as 0xA0, where a zero bit stands above a one.
                if (std::any_of(std::begin(allowed), std::end(allowed), [&](const auto& a) { return a.first == value; })) continue;
                EXPECT_FALSE(CSubNet(base, MaskWithByteAt(len, pos, uint8_t(value))).IsValid()) << pos << " " << value;
            }
            // An allowed byte other than 00 after a partial one.
            if (pos + 1 < len) {
                for (const auto& [partial, bits] : allowed) {
                    // FF followed by 80 would be a correct longer mask, and 00 is not a partial
                    // byte.
                    if (partial == 0x00 || partial == 0xFF) continue;
                    CNetAddr mask = MaskWithByteAt(len, pos, partial);
                    std::vector<uint8_t> bytes = mask.GetAddrBytes();
                    // The index counts in the 16-byte form: for IPv4 at position 0 it is 16 - 4 +
                    // 0 + 1 = 13, the second byte of the mask. The bound on pos above keeps it at
                    // 15 or less.
                    bytes[16 - len + pos + 1] = 0x80;
                    mask.SetLegacyIPv6(bytes);
                    EXPECT_FALSE(CSubNet(base, mask).IsValid()) << pos << " " << int(partial);
                }
            }
        }
    }
    EXPECT_FALSE(CSubNet(IP("1.2.3.4"), IP("255.255.0.255")).IsValid());
    EXPECT_FALSE(CSubNet(IP("1.2.3.4"), IP("255.254.255.0")).IsValid());
    EXPECT_FALSE(CSubNet(IP("1.2.3.4"), IP("255.128.128.0")).IsValid());
    EXPECT_EQ(CSubNet(IP("1.2.3.4"), IP("255.255.255.128")).ToString(), "1.2.3.0/25");
    // Address and mask must come from the same family; the next line tries it the other way round.
    EXPECT_FALSE(CSubNet(IP("1.2.3.4"), IP("ffff:ffff::")).IsValid());
    EXPECT_FALSE(CSubNet(IP("2a01::1"), IP("255.255.0.0")).IsValid());
    EXPECT_FALSE(CSubNet(CJDNS("fc00::1"), CJDNS("fc00::1")).IsValid());
}

TEST(SubnetTest, SingleHostsAndInvalid)
{
    const CNetAddr onion = Special(OnionToString(std::vector<uint8_t>(32, 7)));
    const CNetAddr other_onion = Special(OnionToString(std::vector<uint8_t>(32, 8)));
    std::vector<uint8_t> hash(32, 9);
    // The 32 bytes encode to 52 characters, and the false argument leaves out the "=" padding,
    // which an I2P name does not carry.
    const CNetAddr i2p = Special(EncodeBase32(hash, false) + ".b32.i2p");
    for (const CNetAddr& addr : {onion, i2p, CJDNS("fc00::1")}) {
        const CSubNet s{addr};
        ASSERT_TRUE(s.IsValid());
        EXPECT_EQ(s.ToString(), addr.ToStringAddr());
        EXPECT_TRUE(s.Match(addr));
        EXPECT_FALSE(s.Match(other_onion) && addr != other_onion);
    }
    EXPECT_FALSE(CSubNet{CJDNS("fc00::1")}.Match(CJDNS("fc00::2")));
    // Both sides print the same text, but one is CJDNS and the other IPv6, so they are different
    // hosts.
    EXPECT_FALSE(CSubNet{CJDNS("fc00::1")}.Match(IP("fc00::1")));
    EXPECT_EQ(CSubNet{IP("203.0.113.7")}.ToString(), "203.0.113.7/32");
    EXPECT_EQ(CSubNet{IP("::1")}.ToString(), "::1/128");

    const CSubNet internal{Internal("x")};
    EXPECT_FALSE(internal.IsValid());
    EXPECT_FALSE(internal.Match(Internal("x")));
    const CSubNet invalid;
    EXPECT_EQ(invalid.ToString(), "::/0");
    EXPECT_FALSE(invalid.Match(IP("2a01::1")));
    EXPECT_FALSE(invalid.Match(IP("1.2.3.4")));
    // Invalid input keeps the default network and mask.
    EXPECT_EQ(CSubNet(IP("1.2.3.4"), 33).ToString(), "::/0");
    EXPECT_EQ(CSubNet(IP("1.2.3.4"), IP("255.0.255.0")).ToString(), "::/0");

    // Order: network, then the mask bytes.
    EXPECT_LT(CSubNet(IP("1.2.3.0"), 24), CSubNet(IP("1.2.3.0"), 25));
    // The network decides before the mask is looked at: the IPv4 network sorts first although its
    // prefix of 25 is longer than 16.
    EXPECT_LT(CSubNet(IP("1.2.3.0"), 25), CSubNet(IP("2a01::"), 16));
}

} // namespace
