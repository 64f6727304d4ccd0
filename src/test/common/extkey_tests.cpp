/*
 * Checks extended key derivation and the encoded forms of the keys against expected values and
 * deliberately damaged input. The first test walks one path, deriving each secret node and its
 * public twin side by side and comparing both with a table row. The others alter fields of an
 * encoded key, compare a range of children derived together with the same children derived singly,
 * and push the depth to its limit. The tests share a fixture that holds the curve context the key
 * operations need.
 */
#include <key.h>
#include <pubkey.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace {

// Expected values for one node. Byte fields are lower-case hex so that they compare directly with
// HexStr output.
struct Node {
    int depth;
    std::string fingerprint;
    // The top bit marks a hardened step: 0x80000002 is 2' in the path, while 0x3b9aca00 is the
    // plain index 1000000000.
    uint32_t child;
    std::string chaincode;
    std::string secret;
    std::string pubkey;
};

// From tools/gen_extkey_table.py: the seed 00 01 .. 1f and the path m/0'/1/2'/2/1000000000.
const Node NODES[] = {
    // depth, fingerprint, child number, chain code, secret, compressed public key
    {0, "00000000", 0x00000000, "e0905e31c8e8c66355256b44bb67407a7ef8b208a561d4a1218fba6fdadbe3e2", "8777c80673ab80491f6c184b19188269998fbe118aa37e616fdaa49862aed71f", "02b5228a6f83bdb3f924afd6ff1acc0dcb712feb11b1d364aa5d0b8bf27c394635"},
    {1, "ae34ecdb", 0x80000000, "30662a4ae0ddcd9f61b0c1a5bb8dfaccb214a98eec189a9b9e9ac23d3a680f41", "72dfe00835454cf3dcc8e202514d6b89257adb64216843c86d7b6f5bdd65be94", "039b8d0270eebe9ae4cfe9869c15463a9e9837f848bb0ba89ed62159bb06cc8342"},
    {2, "2b9854ab", 0x00000001, "07b9a8d4cb446f742c0cff94cf237b98380d9cb923e014560cf08ad99876055f", "6506c5672e31263eb16ab008178ac8a18d5791aa3fc77ae0a4a9639879b08dfc", "03460c23c947380ecfedff75cc2c2678f0083e7f6f8e06891ed2d2bdf88052a214"},
    {3, "d17d24c1", 0x80000002, "fbd1a43f99edd2a9fdf8c1be646f3daadc7a0f976c2a405e183b6ab79d2ff5a2", "859d033e14cd9408a8e8d12dece67fd25eef9807980241b186382eecf05d7113", "032995372a1cc8eb06813fd7c69337b4cc2303cbfb3025be5a3db9254bcd3d9f67"},
    {4, "437eaef2", 0x00000002, "c2e69a1bc5712041955154ebc4f07a9a37df0cfc42f85b61f6587753dcf53772", "8b7bee7083d94df5a0f14a52f591bfaefd6f34e796b36a2ea0526559b99cb3d3", "03ca6a7a99cdad2938e194dfa36f4c0f63cb6486b5cc86bfa85e6a6c6d5816862f"},
    {5, "342e7982", 0x3b9aca00, "9544a8fd8309700bc2a37a090a21fd0cd4db8aa722ef200ea7c91a1434b4fe59", "757af7072d6c982f25f25f24e0674c2fb278a175b91e5dee0a6420116e142933", "02d16e39660a80eb57700072e8dfd09105a0ac0839e4c8709b0339f4951c8bd57c"},
};

std::string Hex(const CKey& key) { return HexStr(Span<const std::byte>(key.begin(), key.size())); }

class ExtKeyTest : public ::testing::Test
{
protected:
    // A member rather than a local, so the context exists before a test body starts and outlives
    // the keys made in it.
    ECC_Context ecc;
};

TEST_F(ExtKeyTest, SeedAndPathAgreeWithModel)
{
    std::vector<std::byte> seed(32);
    for (int i = 0; i < 32; ++i) seed[i] = std::byte(i);
    CExtKey key;
    key.SetSeed(seed);
    CExtPubKey pub = key.Neuter();
    // Row 0 is the master and is compared as it stands. Each later row is one step below the row
    // before it, so the rows must stay in path order.
    for (size_t i = 0; i < std::size(NODES); ++i) {
        const Node& n = NODES[i];
        if (i > 0) {
            CExtKey child;
            ASSERT_TRUE(key.Derive(child, n.child));
            // A public key can derive only children below 2^31, since hardened ones need the
            // parent's secret. The result is carried on in pub, so the last two rows, 2 and
            // 1000000000, test one public derivation built on another.
            if (n.child < 0x80000000u) {
                CExtPubKey pub_child;
                ASSERT_TRUE(pub.Derive(pub_child, n.child));
                EXPECT_EQ(pub_child, child.Neuter());
                pub = pub_child;
            } else {
                // After a hardened step the public chain can only restart from the secret side.
                pub = child.Neuter();
            }
            key = child;
        }
        EXPECT_EQ(key.nDepth, n.depth) << i;
        EXPECT_EQ(HexStr(key.vchFingerprint), n.fingerprint) << i;
        EXPECT_EQ(key.nChild, n.child) << i;
        EXPECT_EQ(HexStr(key.chaincode), n.chaincode) << i;
        EXPECT_EQ(Hex(key.key), n.secret) << i;
        EXPECT_EQ(HexStr(key.key.GetPubKey()), n.pubkey) << i;
        EXPECT_EQ(HexStr(pub.pubkey), n.pubkey) << i;

        unsigned char code[VIP32_EXTKEY_SIZE];
        key.Encode(code);
        CExtKey back;
        back.Decode(code);
        EXPECT_EQ(back, key);
        pub.Encode(code);
        CExtPubKey pub_back;
        pub_back.Decode(code);
        EXPECT_EQ(pub_back, pub);
    }
}

TEST_F(ExtKeyTest, CodecsRefuseMalformed)
{
    std::vector<std::byte> seed(16, std::byte{7});
    CExtKey master;
    master.SetSeed(seed);
    CExtKey child;
    ASSERT_TRUE(master.Derive(child, 5));
    unsigned char code[VIP32_EXTKEY_SIZE];

    // One change to a 74-byte encoding: depth at byte 0, fingerprint at 1 to 4, child number at 5
    // to 8, chain code at 9 to 40, marker or header at 41, key at 42 to 73. Offset -1 changes
    // nothing, and offset 42 replaces the whole key field, ignoring value.
    struct Edit {
        std::string what;
        int offset;
        unsigned char value;
        bool from_master;
        bool valid;
    };
    // Depth 0 demands a zero fingerprint and child number. Byte 8 is the lowest byte of the
    // big-endian child number, so 1 there gives number 1. Writing depth 0 into the child leaves
    // its parent's fingerprint and number 5 behind, which a master cannot have.
    const Edit priv_edits[] = {
        {"unchanged", -1, 0, true, true},
        {"master with child number 1", 8, 1, true, false},
        {"master with a fingerprint", 1, 1, true, false},
        {"marker byte 01", 41, 1, false, false},
        {"child at depth 0", 0, 0, false, false},
        {"secret not below the order", 42, 0xff, false, false},
    };
    for (const auto& e : priv_edits) {
        (e.from_master ? master : child).Encode(code);
        // All 32 bytes are set because a single leading 0xff could still leave a secret below the
        // order, which itself begins with ff bytes.
        if (e.offset == 42) {
            std::memset(code + 42, 0xff, 32);
        } else if (e.offset >= 0) {
            code[e.offset] = e.value;
        }
        CExtKey out;
        out.Decode(code);
        EXPECT_EQ(out.key.IsValid(), e.valid) << e.what;
    }

    const Edit pub_edits[] = {
        {"unchanged", -1, 0, false, true},
        {"header 04", 41, 0x04, false, false},
        {"header 05", 41, 0x05, false, false},
        {"master with child number", 8, 1, true, false},
        {"not on the curve", 42, 0, false, false},
    };
    for (const auto& e : pub_edits) {
        (e.from_master ? master : child).Neuter().Encode(code);
        // Sets the x coordinate to 5: 31 zero bytes from 42, then 05 at byte 73. The header stays
        // valid, so only x can cause the refusal.
        if (e.offset == 42) {
            std::memset(code + 42, 0, 31);
            code[73] = 5;
        } else if (e.offset >= 0) {
            code[e.offset] = e.value;
        }
        CExtPubKey pub;
        pub.Decode(code);
        EXPECT_EQ(pub.pubkey.IsValid(), e.valid) << e.what;
    }

    CExtPubKey pub = child.Neuter();
    const unsigned char version[4] = {0x04, 0x88, 0xb3, 0x1f}; // main-kiv's extended public key version
    std::memcpy(pub.version, version, 4);
    unsigned char code78[VIP32_EXTKEY_WITH_VERSION_SIZE];
    pub.EncodeWithVersion(code78);
    CExtPubKey back;
    back.DecodeWithVersion(code78);
    EXPECT_EQ(back, pub);
    // The version bytes get their own comparison, so the check does not depend on whether
    // operator== covers them.
    EXPECT_EQ(std::memcmp(back.version, version, 4), 0);
    unsigned char code74[VIP32_EXTKEY_SIZE];
    pub.Encode(code74);
    // The longer form is the 4 version bytes followed by exactly what Encode writes, 78 bytes in
    // all.
    EXPECT_EQ(std::memcmp(code74, code78 + 4, VIP32_EXTKEY_SIZE), 0);
}

// A range of children derived together is each child as Derive gives it into a copy of the
// parent (its version bytes kept), none from index 2^31 on, and none under a parent at the
// greatest depth.
TEST_F(ExtKeyTest, ChildrenTogetherAsOneByOne)
{
    CExtKey key;
    key.SetSeed(std::vector<std::byte>(16, std::byte{5}));
    CExtPubKey parent = key.Neuter();
    std::memcpy(parent.version, "\x04\x35\x87\xcf", 4);
    // The last range crosses the hardened boundary: 0x7ffffff0 is 16 below 2^31, so entries 0 to
    // 15 hold keys and entries 16 to 19 are empty.
    for (const uint32_t first : {0u, 1000u, 0x7ffffff0u}) {
        const std::vector<std::optional<CExtPubKey>> children{DeriveChildren(parent, first, 20)};
        ASSERT_EQ(children.size(), 20u);
        for (uint32_t k = 0; k < 20; ++k) {
            const uint32_t index = first + k;
            if (index >> 31) {
                EXPECT_FALSE(children[k].has_value()) << index;
                continue;
            }
            CExtPubKey one = parent;
            ASSERT_TRUE(parent.Derive(one, index));
            ASSERT_TRUE(children[k].has_value()) << index;
            EXPECT_EQ(*children[k], one) << index;
            EXPECT_EQ(std::memcmp(children[k]->version, one.version, 4), 0);
        }
    }
    EXPECT_TRUE(DeriveChildren(parent, 3, 0).empty());
    parent.nDepth = 255;
    for (const auto& child : DeriveChildren(parent, 0, 3)) EXPECT_FALSE(child.has_value());
}

TEST_F(ExtKeyTest, DepthLimit)
{
    std::vector<std::byte> seed(16, std::byte{1});
    CExtKey key;
    key.SetSeed(seed);
    // Set by hand to avoid 254 derivations. One more step reaches 255, the most the single depth
    // byte can hold.
    key.nDepth = 254;
    CExtKey child;
    ASSERT_TRUE(key.Derive(child, 1));
    EXPECT_EQ(child.nDepth, 255);
    CExtKey untouched;
    // The 9 is a mark: if it survives the failed call, Derive left its output alone.
    untouched.nDepth = 9;
    EXPECT_FALSE(child.Derive(untouched, 1));
    EXPECT_EQ(untouched.nDepth, 9);
    EXPECT_FALSE(untouched.key.IsValid());
    CExtPubKey pub_child;
    pub_child.nDepth = 9;
    EXPECT_FALSE(child.Neuter().Derive(pub_child, 1));
    EXPECT_EQ(pub_child.nDepth, 9);
}

} // namespace
