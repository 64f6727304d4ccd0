/*
 * Checks how whitelist and whitebind permission strings are parsed, and how permission flags are
 * named, tested and cleared. The two parser tests are driven by tables: a row holds the input text
 * with either the expected result or the expected error, and an empty error column means the parse
 * must succeed. Both install a lookup script before parsing, so the one host name in each table
 * has a known address. The last test pins relations between flags and the help text by its
 * position in the list, so reordering that list breaks it.
 */
#include <net_permissions.h>
#include <netaddress.h>
#include <test/net/net_test_util.h>
#include <test/net/scripted_lookup.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using F = NetPermissionFlags;
using D = ConnectionDirection;

// On success the flags, direction and subnet columns are compared with the parsed entry. On
// failure they are fillers: the test then compares the outputs with the values it put there
// beforehand, not with the row.
struct WhitelistRow {
    std::string value;
    NetPermissionFlags flags;
    ConnectionDirection direction;
    std::string subnet;
    std::string error; // empty on success
};

TEST(NetPermissionsTest, WhitelistValues)
{
    // peer.test is given an address, yet its row below expects a netmask error. A host name is
    // thus refused as a subnet even when an address for it is known.
    net_test::LookupScriptGuard guard{{{"peer.test", {net_test::IP("192.0.2.1")}}}};
    const WhitelistRow rows[]{
        {"1.2.3.4", F::Implicit, D::In, "1.2.3.4/32", ""},
        {"1.2.3.0/24", F::Implicit, D::In, "1.2.3.0/24", ""},
        {"@1.2.3.4", F::None, D::In, "1.2.3.4/32", ""},
        {"bloomfilter@1.2.3.4", F::BloomFilter, D::In, "1.2.3.4/32", ""},
        {"bloom@1.2.3.4", F::BloomFilter, D::In, "1.2.3.4/32", ""},
        {"noban@1.2.3.4", F::NoBan, D::In, "1.2.3.4/32", ""},
        {"forcerelay@1.2.3.4", F::ForceRelay, D::In, "1.2.3.4/32", ""},
        {"mempool@1.2.3.4", F::Mempool, D::In, "1.2.3.4/32", ""},
        {"download@1.2.3.4", F::Download, D::In, "1.2.3.4/32", ""},
        {"all@1.2.3.4", F::All, D::In, "1.2.3.4/32", ""},
        {"relay@1.2.3.4", F::Relay, D::In, "1.2.3.4/32", ""},
        {"addr@1.2.3.4", F::Addr, D::In, "1.2.3.4/32", ""},
        {"in,noban@1.2.3.4", F::NoBan, D::In, "1.2.3.4/32", ""},
        {"out,noban@1.2.3.4", F::NoBan, D::Out, "1.2.3.4/32", ""},
        {"in,out,noban@1.2.3.4", F::NoBan, D::Both, "1.2.3.4/32", ""},
        {"noban,,mempool@1.2.3.4", F::NoBan | F::Mempool, D::In, "1.2.3.4/32", ""},
        {",noban,@1.2.3.4", F::NoBan, D::In, "1.2.3.4/32", ""},
        {"bloom,forcerelay,noban,relay,mempool,download,addr@2a01::/16", F::All, D::In, "2a01::/16", ""},
        {"noban@fc00::1", F::NoBan, D::In, "fc00::1", ""},
        {"in@1.2.3.4", F::None, D::In, "", "Only direction was set, no permissions: 'in@1.2.3.4'"},
        {"in,out@1.2.3.4", F::None, D::In, "", "Only direction was set, no permissions: 'in,out@1.2.3.4'"},
        {"Noban@1.2.3.4", F::None, D::In, "", "Invalid P2P permission: 'Noban'"},
        {"noban,oops@1.2.3.4", F::None, D::In, "", "Invalid P2P permission: 'oops'"},
        {"noban@1.2.3.4@5", F::None, D::In, "", "Invalid netmask specified in -whitelist: '1.2.3.4@5'"},
        {"noban@peer.test", F::None, D::In, "", "Invalid netmask specified in -whitelist: 'peer.test'"},
        {"noban@1.2.3.0/33", F::None, D::In, "", "Invalid netmask specified in -whitelist: '1.2.3.0/33'"},
        {"noban@", F::None, D::In, "", "Invalid netmask specified in -whitelist: ''"},
        {"", F::None, D::In, "", "Invalid netmask specified in -whitelist: ''"},
    };
    for (const WhitelistRow& row : rows) {
        SCOPED_TRACE(row.value);
        NetWhitelistPermissions entry;
        // The outputs start with recognisable values. Relay and None show in the failure branch
        // that nothing was written, and "stale" shows that a successful parse empties the error.
        entry.m_flags = F::Relay;
        ConnectionDirection direction = D::None;
        bilingual_str error = Untranslated("stale");
        const bool ok = NetWhitelistPermissions::TryParse(row.value, entry, direction, error);
        EXPECT_EQ(ok, row.error.empty());
        EXPECT_EQ(error.original, row.error);
        if (ok) {
            EXPECT_EQ(entry.m_flags, row.flags);
            EXPECT_EQ(direction, row.direction);
            EXPECT_EQ(entry.m_subnet.ToString(), row.subnet);
        } else {
            EXPECT_EQ(entry.m_flags, F::Relay); // untouched on failure
            EXPECT_EQ(direction, D::None);
        }
    }
}

TEST(NetPermissionsTest, WhitebindValues)
{
    // bind.test has an address too, and its row still expects "Cannot resolve": whitebind wants a
    // numeric address.
    net_test::LookupScriptGuard guard{{{"bind.test", {net_test::IP("192.0.2.1")}}}};
    struct Row {
        std::string value;
        NetPermissionFlags flags;
        std::string service;
        std::string error;
    };
    const Row rows[]{
        {"1.2.3.4:32", F::Implicit, "1.2.3.4:32", ""},
        {"@1.2.3.4:32", F::None, "1.2.3.4:32", ""},
        {"noban,relay@[::1]:8343", F::NoBan | F::Relay, "[::1]:8343", ""},
        {"in,noban@1.2.3.4:32", F::NoBan, "1.2.3.4:32", ""},
        {"out,noban@1.2.3.4:32", F::None, "", "whitebind may only be used for incoming connections (\"out\" was passed)"},
        {"noban,out@1.2.3.4:32", F::None, "", "whitebind may only be used for incoming connections (\"out\" was passed)"},
        {"in@1.2.3.4:32", F::None, "", "Only direction was set, no permissions: 'in@1.2.3.4:32'"},
        {"bogus@1.2.3.4:32", F::None, "", "Invalid P2P permission: 'bogus'"},
        {"noban@bind.test:32", F::None, "", "Cannot resolve -whitebind address: 'bind.test:32'"},
        {"noban@1.2.3.4", F::None, "", "Need to specify a port with -whitebind: '1.2.3.4'"},
        {"noban@1.2.3.4:0", F::None, "", "Need to specify a port with -whitebind: '1.2.3.4:0'"},
        {"noban@", F::None, "", "Cannot resolve -whitebind address: ''"},
        {"1.2.3.4:32@x", F::None, "", "Invalid P2P permission: '1.2.3.4:32'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        NetWhitebindPermissions entry;
        bilingual_str error;
        const bool ok = NetWhitebindPermissions::TryParse(row.value, entry, error);
        EXPECT_EQ(ok, row.error.empty());
        EXPECT_EQ(error.original, row.error);
        if (ok) {
            EXPECT_EQ(entry.m_flags, row.flags);
            EXPECT_EQ(entry.m_service.ToStringAddrPort(), row.service);
        }
    }
}

TEST(NetPermissionsTest, NamesAndFlagTests)
{
    // Some permissions contain others: NoBan's bits include Download's and ForceRelay's include
    // Relay's, so one flag yields two names.
    EXPECT_EQ(NetPermissions::ToStrings(F::NoBan), (std::vector<std::string>{"noban", "download"}));
    EXPECT_EQ(NetPermissions::ToStrings(F::ForceRelay), (std::vector<std::string>{"forcerelay", "relay"}));
    EXPECT_EQ(NetPermissions::ToStrings(F::All),
              (std::vector<std::string>{"bloomfilter", "noban", "forcerelay", "relay", "mempool", "download", "addr"}));
    EXPECT_TRUE(NetPermissions::ToStrings(F::Implicit).empty());
    EXPECT_TRUE(NetPermissions::ToStrings(F::None).empty());
    // 0xFE has bits 1 to 7 set and bit 0 clear.
    EXPECT_EQ(static_cast<uint32_t>(F::All), 0xFEu);

    // A permission holds only with all of its bits.
    EXPECT_TRUE(NetPermissions::HasFlag(F::NoBan, F::Download));
    // Containment runs one way. Download is part of NoBan but lacks the rest of its bits, and bit
    // 4 alone is not enough for NoBan either.
    EXPECT_FALSE(NetPermissions::HasFlag(F::Download, F::NoBan));
    EXPECT_FALSE(NetPermissions::HasFlag(static_cast<F>(1U << 4), F::NoBan));
    EXPECT_FALSE(NetPermissions::HasFlag(F::All, F::Implicit));
    NetPermissionFlags flags = F::Implicit | F::Relay;
    NetPermissions::ClearFlag(flags, F::Implicit);
    EXPECT_EQ(flags, F::Relay);

    // Fatal on purpose: the indexing below, up to element 6, would run past the end of a shorter
    // list.
    ASSERT_EQ(NET_PERMISSIONS_DOC.size(), 7u);
    EXPECT_EQ(NET_PERMISSIONS_DOC[0], "bloomfilter (allow requesting VIP37 filtered blocks and transactions)");
    EXPECT_EQ(NET_PERMISSIONS_DOC[6],
              "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)");
}

} // namespace
