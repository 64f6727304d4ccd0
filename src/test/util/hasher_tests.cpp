/*
 * Checks salted hash functors for outpoints, txids and byte strings. With the fixed keys, the
 * outpoint hash is compared with SipHashUint256Extra, and that in turn with the streaming
 * CSipHasher fed the same bytes. Random keys allow no expected values, so those tests compare
 * objects with each other and then put the hashers to work in unordered sets that are assigned and
 * swapped. The last test reads the random state's counter around construction to see how many
 * requests a hasher makes.
 */
#include <util/hasher.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <random.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <array>
#include <unordered_set>
#include <vector>

namespace {
// Byte i is fill + 3 * i modulo 256, so neighbouring bytes differ and reading them in a wrong
// order changes the hash. Txid(0xff) starts ff 02 05.
uint256 Txid(unsigned char fill)
{
    uint256 h;
    for (size_t i = 0; i < h.size(); ++i) h.data()[i] = static_cast<unsigned char>(fill + 3 * i);
    return h;
}

/** SipHash-2-4 of the txid bytes and the index, through the streaming hasher. */
uint64_t StreamedOutpointHash(uint64_t k0, uint64_t k1, const uint256& txid, uint32_t n)
{
    // The index is hashed as four little-endian bytes, 1 as 01 00 00 00, which makes a 36-byte
    // message on any host.
    unsigned char le[4];
    WriteLE32(le, n);
    return CSipHasher(k0, k1).Write(Span<const unsigned char>(txid.data(), txid.size())).Write(le).Finalize();
}

// Declared only here, so the one-argument call below shows that the hasher takes any type with
// suitable hash and n members.
struct OutPointLike {
    uint256 hash;
    uint32_t n;
};

struct OutPointEqual {
    bool operator()(const OutPointLike& a, const OutPointLike& b) const { return a.hash == b.hash && a.n == b.n; }
};
} // namespace

TEST(SaltedHasher, DeterministicOutpointsUseTheFixedKeys)
{
    static_assert(SaltedOutpointHasher::FIXED_K0 == 0x8e819f2607a18de6);
    static_assert(SaltedOutpointHasher::FIXED_K1 == 0xf4020d2e3983b0eb);
    const SaltedOutpointHasher a(true);
    const SaltedOutpointHasher b(true);
    // A copy has to carry the keys over, as containers copy their hasher.
    const SaltedOutpointHasher copy = a;
    for (const unsigned char fill : {0x00, 0x5a, 0xff}) {
        const uint256 txid = Txid(fill);
        for (const uint32_t n : {0u, 1u, 0xffffffffu}) {
            const uint64_t expected = SipHashUint256Extra(SaltedOutpointHasher::FIXED_K0, SaltedOutpointHasher::FIXED_K1, txid, n);
            EXPECT_EQ(a(txid, n), expected);
            EXPECT_EQ(b(txid, n), expected);
            EXPECT_EQ(copy(txid, n), expected);
            EXPECT_EQ(a(OutPointLike{txid, n}), expected);
            EXPECT_EQ(expected, StreamedOutpointHash(SaltedOutpointHasher::FIXED_K0, SaltedOutpointHasher::FIXED_K1, txid, n));
        }
        EXPECT_NE(a(txid, 0), a(txid, 1));  // only the index differs
    }
}

TEST(SaltedHasher, RandomKeysDifferBetweenObjects)
{
    const uint256 txid = Txid(7);
    // Each object draws its own keys, so equal hashes below could come only from a 64-bit
    // collision.
    const SaltedOutpointHasher o1, o2;
    EXPECT_NE(o1(txid, 0), o2(txid, 0));
    EXPECT_NE(o1(txid, 0), SaltedOutpointHasher(true)(txid, 0));
    EXPECT_NE(o1(txid, 0), o1(txid, 1));

    const SaltedTxidHasher t1, t2;
    const SaltedTxidHasher t1_copy = t1;
    EXPECT_NE(t1(txid), t2(txid));
    EXPECT_EQ(t1(txid), t1_copy(txid));

    const SaltedSipHasher s1, s2;
    const std::vector<unsigned char> script{0x76, 0xa9, 0x14};
    EXPECT_EQ(s1(script), s1(script));
    EXPECT_NE(s1(script), s2(script));
    // Even an empty input must depend on the keys.
    EXPECT_NE(s1(Span<const unsigned char>{}), s2(Span<const unsigned char>{}));
    EXPECT_NE(s1(script), s1(Span<const unsigned char>(script).first(2)));

    // Usable as the hash of a standard container, which must also be assignable
    // and swappable (both assign the hasher along with the elements).
    std::unordered_set<uint256, SaltedTxidHasher> set;
    set.insert(txid);
    set.insert(Txid(8));
    EXPECT_EQ(set.count(txid), 1u);
    std::unordered_set<uint256, SaltedTxidHasher> assigned;
    // This element is stored under other keys than those of set. If the assignment left the old
    // keys in place, the lookup of txid below could search the wrong bucket.
    assigned.insert(Txid(9));
    assigned = set;
    EXPECT_EQ(assigned.count(txid), 1u);
    EXPECT_EQ(assigned.count(Txid(9)), 0u);
    std::unordered_set<uint256, SaltedTxidHasher> swapped;
    std::swap(swapped, assigned);
    EXPECT_EQ(swapped.count(Txid(8)), 1u);
    EXPECT_TRUE(assigned.empty());

    std::unordered_set<OutPointLike, SaltedOutpointHasher, OutPointEqual> outpoints, other;
    outpoints.insert(OutPointLike{txid, 3});
    other = outpoints;
    outpoints.swap(other);
    EXPECT_EQ(outpoints.count(OutPointLike{txid, 3}), 1u);

    std::unordered_set<std::vector<unsigned char>, SaltedSipHasher> scripts, scripts2;
    scripts.insert(script);
    scripts2 = scripts;
    std::swap(scripts, scripts2);
    EXPECT_EQ(scripts.count(script), 1u);
}

TEST(SaltedHasher, KeysComeFromFreshContexts)
{
    // Each key word seeds one new context: two fast requests per hasher.
    RandomInit();
    for (const int kind : {0, 1, 2}) {
        const uint64_t before = random_detail::StateCounter();
        if (kind == 0) SaltedTxidHasher{};
        if (kind == 1) SaltedOutpointHasher{};
        if (kind == 2) SaltedSipHasher{};
        EXPECT_EQ(random_detail::StateCounter() - before, 2u) << kind;
    }
    const uint64_t before = random_detail::StateCounter();
    // Fixed keys must not touch the random state at all, hence a difference of zero.
    SaltedOutpointHasher fixed(true);
    EXPECT_EQ(random_detail::StateCounter(), before);
}
