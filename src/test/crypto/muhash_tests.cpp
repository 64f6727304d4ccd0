/*
 * Checks 3072-bit modular arithmetic and the multiset hash built on it against tables of expected
 * results and against algebraic identities. Short recipes describe the operands and MakeNum turns
 * them into limbs, so only results need hex strings. Arithmetic is modulo p = 2^3072 - 1103717,
 * but a Num3072 can hold values from p up to 2^3072 - 1, called overflowing, which must behave as
 * their remainder. A MuHash3072 is a fraction of two such numbers, serialised as 768 bytes with
 * the numerator first. MuDigest finalises and so changes its argument, so the order of digest and
 * serialisation steps matters.
 */
#include <crypto/hex_base.h>
#include <crypto/muhash.h>
#include <crypto/sha256.h>
#include <test/crypto/test_bytes.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Top reaches the values around the modulus: an arg of 1103717 gives p itself, a smaller nonzero
// arg an overflowing value, a larger one a value below p. Top with 1103716 is p + 1, for example,
// and stands for 1.
enum class NumKind { Random, Top, Small };
/** Random: Num3072 of TestBytes(384, arg); Top: 2^3072 - arg; Small: arg itself. */
struct NumRecipe {
    NumKind kind;
    // The seed for Random. For Top it must be at least 1, since 0 would leave limb 0 at zero and
    // give 2^3072 - 2^64.
    uint64_t arg;
};

Num3072 MakeNum(const NumRecipe& r)
{
    Num3072 n;
    switch (r.kind) {
    case NumKind::Random: {
        const auto bytes = TestBytes(Num3072::BYTE_SIZE, r.arg);
        unsigned char b[Num3072::BYTE_SIZE];
        std::memcpy(b, bytes.data(), sizeof(b));
        n = Num3072{b};
        break;
    }
    case NumKind::Top:
        for (auto& limb : n.limbs) limb = ~uint64_t{0};
        // All-ones limbs hold 2^3072 - 1. Setting limb 0 to 2^64 - arg, by unsigned wraparound,
        // lowers that by arg - 1 and leaves 2^3072 - arg. With arg 5 the limb becomes
        // 0xfffffffffffffffb.
        n.limbs[0] = 0 - r.arg;
        break;
    case NumKind::Small:
        // SetToOne clears the upper limbs, so overwriting limb 0 leaves just arg, and an arg of 0
        // gives zero.
        n.SetToOne();
        n.limbs[0] = r.arg;
        break;
    }
    return n;
}

// Fixed-width hex of the 384 bytes, least significant first. Nothing is reduced, so p and 0 print
// differently although they are congruent.
std::string Hex(const Num3072& n)
{
    unsigned char b[Num3072::BYTE_SIZE];
    n.ToBytes(b);
    return HexStr(b);
}

/** The value as big-endian hex without leading zeros, as the tables write numbers. */
std::string ValueHex(const Num3072& n)
{
    std::string hex;
    // Limb 0 is the least significant, so the walk starts at the top limb and writes each one
    // big-endian to make the digits join in reading order.
    for (int i = Num3072::LIMBS - 1; i >= 0; --i) {
        unsigned char be[8];
        WriteBE64(be, n.limbs[i]);
        hex += HexStr(be);
    }
    // Zero has no nonzero digit to find, and substr would throw on npos, so it is written as a
    // single 0.
    const size_t first = hex.find_first_not_of('0');
    return first == std::string::npos ? "0" : hex.substr(first);
}

// From tools/gen_muhash_tables.py, a big-integer model of the limb representation.
struct MultiplyRow {
    NumRecipe a, b;
    // The remainder below p. Multiplying 1 by 2^3072 - 1 thus gives 10d764, which is 1103716, and
    // squaring 2^3072 - 1 gives 1103716 squared, 11ba1b91f10.
    const char* product;
};
// Ordinary operands are mixed with ones next to the modulus. Top 1103717 is p, so its product is
// 0. Top 1103716 is p + 1, so its product is the other operand. Top 1103718 is p - 1, which acts
// as -1, so its square is 1.
const MultiplyRow MULTIPLY_ROWS[] = {
// BEGIN GENERATED MULTIPLY (tools/gen_muhash_tables.py)
    {{NumKind::Random, 1u}, {NumKind::Random, 2u},
     "928d1811c00220be76f22f96cea79c37970dc3b0680bc95cf24cadec122f92abd036d242ea0b6ebf755aab91ed5b699f"
     "c42862f45a5815bda47e0d578872ae7c405dcd220f31a307583c664c92eabe20b4ee646a38603825c3a564dc6ab4878d"
     "07ff8b795d0b80efdff2017425986768ab64b00fbd9cf1f71b63a8650d2cff4dc91f0069e6f6ba273069d066fdba699d"
     "7e81b55bdfc209a0472c283a9954dabab18d05d076732475a85007ce2a68c51ae9a6d54df67e71be315054c67437f589"
     "1dab4557ad5d3fbfc3041bd7e0032fc8f3bcf57875c48721ad53aabb7bd8899cc65f7a5d286063275625c37715b33dfd"
     "c3bbd74d5a30f7b9a5bfa32356c1611b23b0bb0f90ceb62f1dbb029285b43f61bcf494263fc651f2a3918e7fbdb926f6"
     "f0a5e7c9eff6b0fc48bf08762eff2fa532f0cb09c7c1b2c60f6684792163525ad877ae7ebb0788c5c1f3463a09ba6771"
     "c6e3d3186142caccea50c18ff372da6739b553c34d814b0382c52c0960db7b5efa1bc46f7e9595ab82baa0537e597329"},
    {{NumKind::Random, 3u}, {NumKind::Random, 3u},
     "2139539fb52eeefdaf3979c82f4e28ba0df2098b7d1b4cc55ca070a74559741db2c028646f93dc2bfdf2f09aa682cab1"
     "309b7b94e282e8c1150457c2fd7625777a2140a482d5e87b99a9a45f6938bd94498b6259e0e83780c0924d015c93bb46"
     "e21d9310b5af138b3f6f8bb4a0f8407d60be3421b02a6b990b853897868e2c9a9bcbf28fb5cc58af916b0714831edcd7"
     "9cd0498deb1dd687b392d4a15ddc45344953010907076ba02cac40b6bb6e65fba09c8dedc6deadf9104c23529fe69a4d"
     "e831e2116b1d440851b43eef7939019c08e7d25e99377c018b857b0787855af61b83e489acc6b705403908f99ac592a1"
     "16b4a928e4c09db8bced06e60eadedbf9324ca4aa776db4389d3ea62b099771be56f5205cfc07f2941e5834f223d0c8a"
     "9917e79084d789fe116c742d42a84102d7f596ec820cd6851618d93410ac7b8e2b545aa3786433558782ee1a26cd1fbb"
     "189947bd32d5f2917dc14cbd2bf383ce40ae8ecb140ad9acda4b7e0447895c7929820ba5622602ce4001c3535a1746ee"},
    {{NumKind::Small, 1u}, {NumKind::Top, 1u},
     "10d764"},
    {{NumKind::Top, 1u}, {NumKind::Small, 2u},
     "21aec8"},
    {{NumKind::Top, 1u}, {NumKind::Top, 1u},
     "11ba1b91f10"},
    {{NumKind::Top, 1103717u}, {NumKind::Random, 4u},
     "0"},
    {{NumKind::Top, 1103716u}, {NumKind::Random, 5u},
     "faae9d7089f5b93337348c1cbeee2343c31357c51b1c5163a6c9622a25a5579148a1018f057f9dc97747d9cf518401df"
     "a0fffe0ae8524b02876ec6d71656e722006e25105e93e6cb1f6f4281d4a0c64c72a8cd302332e6ef5f6b82751eac5d4e"
     "b56f16f22b8827e5f883366ada2cc28f6422556f25ce1acefa396b11d237e87f31c8b28428a526f5459d9c43c66ccf97"
     "d821c5695e0453b675646c12c55ba4df1f3e8962e9da6321efb5c7f98332e5d6b66e7409969f8c0327f1e5e547e138e3"
     "e02ac15a637732ef2e19c35310ad9f20fcca825ed43181cb1d67c34f6a2a35d9748a1465dedff0d82845ca54d8139177"
     "76076f46a54ca8fbd4c31b03b5b3316bf060adbb19711a56f465d43b49216a1773e49ef55c94cb0ddfcee31d84578afb"
     "22feec8a5505a73c735255e9257cc6a79a7b14876099d7636d2bea3a9ee9e9e882d78c130699ef2bfc4de41f1bcc1b21"
     "616f9630b0074044301e278faa015dc5196e4ec2da05b9453b92d3f0106bc147c097314d939736f863033b0ca389c35a"},
    {{NumKind::Top, 1103718u}, {NumKind::Top, 1103718u},
     "1"},
    {{NumKind::Top, 2207434u}, {NumKind::Random, 6u},
     "a8e5a2519dfa591b86af73d4f517df5d1e8dbdf99d30a5bdb6399deba1dafbe20c6b46dc5580db8f2b59ff6eeab7715d"
     "14ecb0fe1d03405a4aea6cf9cbea46b2e2b7ce67ba7b4519bccc63cbcba74fdd97916fce4ba17eb2707e8bdeef9c8267"
     "695fc5b20fe06f33557e5f03b7b0df935fed68790dc70f36ff9bbe8061bdab5f3fbe403c65039172d1cfb6f778246bc4"
     "a49cac83d2e4365f567bd98d0c4ec40a0e2e6a58941406e903e74303a524604ec1373760917699b7fdc8e6aa70316739"
     "31f5bea1eb68ea8ed2aca6c49ae5850aeb3e6c6db515cfeac051b519568e2ca991539e9a0919eb0a12633263607d924e"
     "b3bcacccf0176a7303fa39d0ed3333da88261fb8dd71ffd67e6199143adaf8f884c94f4129232362bcbdba6f29114eef"
     "b268744f37f0c48943c9fbe7fff49c5b80bdc9dfd49e7926c1af24408bdaf5a4d4feb1b71529ff9be289bab834b235d8"
     "6df5cfe082eeb58799a9ef844457d97fa493dc01c09e24561fd9db3e0c00b25f588856da64cd3fe6265e0d96b3cb716"},
    {{NumKind::Small, 0u}, {NumKind::Random, 7u},
     "0"},
// END GENERATED MULTIPLY
};

struct InverseRow {
    NumRecipe a;
    // The number below p that gives 1 when multiplied by a modulo p. A multiple of p must not
    // appear as a, since zero has no inverse.
    const char* inverse;
};
// The inverse of 2 is (p + 1) / 2, or 2^3071 - 551858, which ends in 7944e. Top 1103718 is p - 1
// and its own inverse. Top 1116062 is p - 12345, so that row inverts a small negative number.
const InverseRow INVERSE_ROWS[] = {
// BEGIN GENERATED INVERSE (tools/gen_muhash_tables.py)
    {{NumKind::Random, 8u},
     "5224f0036f50021b6b50eb327d66449e2d589ce3870537bccaf30aeb9331a25f2b07a1fcedc9863722eefe1c48747f4d"
     "8fb6def6b443c258afc2297226f2e12605af78cca69957afd0d180fab276c4b120fccfec931e799bd29992112fb01679"
     "511eeed50376fb005ea39bf107eeba2fbbb5f2c74e60aae11812f36e9d61c344b9e0e3ec04a1aaf45d8c757dbc80deb5"
     "99ea5b145c3d48fc586a328a26a9c056d88b06f9d33b66739fac474355236b340142a918d4fa57c6e1cc46181a41357d"
     "a02b7482a16d771f9faebac1e9d924728c3024423f020d652d807dbde4f304d206d1c134e5f02b5731b4057bcf7728a7"
     "5d5e3d2b4a3b2fff3c2078a322b06861ab56f2fd667ce6a914f5caca9eb3c71209615a1082ed87a3ff7617d3d9145b03"
     "d81c855003b839d78d88a73fd9a44cd379e8125fcaadb76bc84bb2de1ff6aaa44bbdf85bded80e22105bd19fa0d8fb39"
     "dada6b262aabf38e4af98e7c37833fb9aa7d22a9fe4dcf91650d888d4531d4f4d3c39c46ea11c76cefe72b1519a93608"},
    {{NumKind::Small, 2u},
     "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7944e"},
    {{NumKind::Top, 1103718u},
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffef289a"},
    {{NumKind::Top, 1116062u},
     "254e5d9b82004a5268ce35cac9daf6a5c5cfc3f1fb503b6423c0366a0cbb8bf4785bbdb95e8a66512a4874a02c75deb2"
     "37094f9c21432ae7b780c1c4913e30d0b2d64c30316ff5b6e17ee3fbef7e44b90ee8f60682ef2ea348c4419cc0860b7d"
     "06334dbe58a16afb9fdcd46e678fb0099f3d918dd240fd7da5762e53a753f6f567400e9954963847d55d4be08fffab0f"
     "8838e7183de12f428ba4d6eb73120544696d78ab5f29a931bf97272c263d41ec61f656245f794aa20a3e80722320f389"
     "776cd9687e945a7f339d5fc8ec1254e5d9b82004a5268ce35cac9daf6a5c5cfc3f1fb503b6423c0366a0cbb8bf4785bb"
     "db95e8a66512a4874a02c75deb237094f9c21432ae7b780c1c4913e30d0b2d64c30316ff5b6e17ee3fbef7e44b90ee8f"
     "60682ef2ea348c4419cc0860b7d06334dbe58a16afb9fdcd46e678fb0099f3d918dd240fd7da5762e53a753f6f567400"
     "e9954963847d55d4be08fffab0f8838e7183de12f428ba4d6eb73120544696d78ab5f29a931bf97272c263d41ec3ab1c"},
// END GENERATED INVERSE
};

// Names a byte string by its length and TestBytes seed, so equal pairs are the same element.
// Length 0 is a valid element and gives another digest than the empty set.
struct Element {
    size_t len;
    uint64_t seed;
};
struct SetRow {
    // Insertions multiply the numerator and removals the denominator, so an element can be removed
    // without having been inserted, as in the last row. In the row before it, {36, 2} is on both
    // sides and cancels out.
    std::vector<Element> inserted, removed;
    const char* digest;
    const char* state_sha256; // of the serialised state after Finalize
};
const std::vector<SetRow> SET_ROWS = {
// BEGIN GENERATED SETS (tools/gen_muhash_tables.py)
    {{}, {}, "c85525462fdcf30a2c18d6f4b92923000974355c2477f59594d2c205a1d25add", "969fcff80b62254557b75b6d4b54c837a0c783f0c1ea6b1ef07657cde26c5c90"},
    {{{0, 0}}, {}, "e19a5a8286309f787a21e57854c87be1a8141868489939a8697c033c75318c62", "eb48ff73e201cfedc2446604f229c7a4b2935b2c97ac21dad1dcd538f4450dbc"},
    {{{32, 1}, {36, 2}, {100, 3}}, {}, "8368e3696112d4fdc91dae6aad2150ff9779ee7e08e29c63accb523dc6108d76", "e4bd7569402aa717a828168934dd2982f3fa384aa459c7f7d8ff13d80669a78d"},
    {{{32, 1}, {36, 2}, {100, 3}}, {{36, 2}}, "7ea5e29bda9e87353fc24dbfb28ad62704e7d25bfa36979072b6a437bc46448a", "a366f52f42762923b09b9159ace0aa22dcf3360ae4af118b29a46c8c022e3421"},
    {{{1, 4}}, {{2, 5}, {3, 6}}, "96cc4c14d65597a59c1af6c9c687db125fd6bb4e05feb0e95b002c1d7af1ed7e", "4b296e844289c018171c5b23d4d4bcef59f25b2bc0e7e78d3eb7f9dcb5ba498f"},
// END GENERATED SETS
};

struct StoredRow {
    NumRecipe numerator, denominator;
    const char* digest;
};
// Top 1 over Top 5 stands for 1103716 / 1103712. In the last row the denominator is p, which is
// zero modulo p, so no true quotient exists and the digest pins what Finalize yields in that case.
const StoredRow STORED_ROWS[] = {
// BEGIN GENERATED STORED (tools/gen_muhash_tables.py)
    {{NumKind::Top, 1u}, {NumKind::Top, 5u}, "7ee7475123c2d9b52b807310dedc77a660c16ee0783fc404d8aeb202e10cc74e"},
    {{NumKind::Top, 1103716u}, {NumKind::Random, 9u}, "e185ec7aaaad9c3c8dc095adc66d9fd88a14415adc7404a975ef3cfa1dd3a510"},
    {{NumKind::Random, 10u}, {NumKind::Top, 1103717u}, "a1a4f5721c1c4610af7f71078f3a68c330536d679803b0e0507ee8dc10c5dfca"},
// END GENERATED STORED
};

/** The smallest stream the serialised form needs: bytes written, then read back in order. */
struct ByteStream {
    std::vector<std::byte> data;
    // Offset of the next unread byte. Writing leaves it alone, so a freshly filled stream is ready
    // to be read from the start.
    size_t pos{0};
    void write(Span<const std::byte> s) { data.insert(data.end(), s.begin(), s.end()); }
    void read(Span<std::byte> s)
    {
        // ASSERT_LE returns from read alone, which the void return type allows. On a short stream
        // the test is marked failed, s stays unfilled and the caller carries on.
        ASSERT_LE(pos + s.size(), data.size());
        std::memcpy(s.data(), data.data() + pos, s.size());
        pos += s.size();
    }
};

// Copies the fraction as it stands: before MuDigest that is the raw numerator and denominator,
// afterwards the quotient over one.
ByteStream Serialized(const MuHash3072& h)
{
    ByteStream s;
    h.Serialize(s);
    return s;
}

// Loads chosen limbs, which Insert and Remove cannot do because they multiply in values derived
// from hashed data. The numerator is written first, in the order Unserialize reads.
MuHash3072 FromState(const Num3072& numerator, const Num3072& denominator)
{
    ByteStream s;
    unsigned char b[Num3072::BYTE_SIZE];
    numerator.ToBytes(b);
    s.write(MakeByteSpan(b));
    denominator.ToBytes(b);
    s.write(MakeByteSpan(b));
    MuHash3072 h;
    h.Unserialize(s);
    return h;
}

// Needs a non-const reference because Finalize folds the fraction into its reduced quotient over
// one. The set it stands for stays the same, so h can be digested again or extended.
std::string MuDigest(MuHash3072& h)
{
    uint256 out;
    h.Finalize(out);
    return HexStr(out);
}

std::vector<unsigned char> ElementBytes(const Element& e) { return TestBytes(e.len, e.seed); }

} // namespace

TEST(Num3072, MultiplyAndSquareMatchModel)
{
    // Random operands, overflowing ones, p itself, and products whose second fold
    // carries out of the top limb (the second full reduction).
    for (const auto& row : MULTIPLY_ROWS) {
        Num3072 x = MakeNum(row.a);
        const Num3072 y = MakeNum(row.b);
        x.Multiply(y);
        // ValueHex does not reduce, so a product left at p or above would fail here even if it
        // were congruent to the right one.
        EXPECT_EQ(ValueHex(x), row.product);
        if (row.a.kind == row.b.kind && row.a.arg == row.b.arg) {
            Num3072 sq = MakeNum(row.a);
            sq.Square();
            EXPECT_EQ(ValueHex(sq), row.product);
            Num3072 self = MakeNum(row.a);
            // The operand is also the object being overwritten, so the result is right only if
            // Multiply is done reading the limbs before it stores the product.
            self.Multiply(self);
            EXPECT_EQ(ValueHex(self), row.product);
        }
    }
}

TEST(Num3072, SquareEqualsMultiplyBySelf)
{
    for (uint64_t seed = 20; seed < 28; ++seed) {
        Num3072 sq = MakeNum({NumKind::Random, seed}), prod = sq;
        sq.Square();
        // Rebuilding the operand keeps the two factors distinct objects, unlike the
        // self-multiplication in the table test.
        prod.Multiply(MakeNum({NumKind::Random, seed}));
        EXPECT_EQ(Hex(sq), Hex(prod)) << seed;
    }
    // The two largest values the limbs can hold, then p + 1, p and p - 1.
    for (const uint64_t d : {1u, 2u, 1103716u, 1103717u, 1103718u}) {
        Num3072 sq = MakeNum({NumKind::Top, d}), prod = sq;
        sq.Square();
        prod.Multiply(MakeNum({NumKind::Top, d}));
        EXPECT_EQ(Hex(sq), Hex(prod)) << d;
    }
}

TEST(Num3072, OverflowAndFullReduce)
{
    struct Case {
        uint64_t top; // the value 2^3072 - top
        bool overflowing;
        // The eight bytes of limb 0, least significant first: 1103716 is 0x10d764 and reads
        // 64d7100000000000.
        const char* reduced_low_limb;
    };
    // p = 2^3072 - 1103717 is the first overflowing value and reduces to zero.
    for (const auto& c : std::vector<Case>{{1103718, false, "9a28efffffffffff"}, {1103717, true, "0000000000000000"}, {1, true, "64d7100000000000"}}) {
        Num3072 n = MakeNum({NumKind::Top, c.top});
        EXPECT_EQ(n.IsOverflow(), c.overflowing) << c.top;
        // One subtraction of p is enough, because 2^3072 - 1 is less than 2p.
        if (n.IsOverflow()) n.FullReduce();
        EXPECT_FALSE(n.IsOverflow());
        EXPECT_EQ(Hex(n).substr(0, 16), c.reduced_low_limb) << c.top;
    }
    Num3072 almost = MakeNum({NumKind::Top, 1});
    // Clearing one inner limb puts the value far below p while limb 0 stays all ones, so a check
    // of limb 0 alone would report an overflow that is not there.
    almost.limbs[7] = 0;
    EXPECT_FALSE(almost.IsOverflow());
}

TEST(Num3072, InverseMatchesModel)
{
    for (const auto& row : INVERSE_ROWS) {
        const Num3072 x = MakeNum(row.a);
        const Num3072 inv = x.GetInverse();
        EXPECT_EQ(ValueHex(inv), row.inverse);
        Num3072 one = x;
        one.Multiply(inv);
        // Hex compares limbs, not residues, so the product is first brought to its unique form
        // below p.
        if (one.IsOverflow()) one.FullReduce();
        EXPECT_EQ(Hex(one), Hex(Num3072{}));
    }
    EXPECT_EQ(Hex(Num3072{}.GetInverse()), Hex(Num3072{}));
}

TEST(Num3072, DivideReducesACopyOfAnOverflowingDivisor)
{
    const Num3072 divisor = MakeNum({NumKind::Top, 3}); // overflowing, stands for 1103714
    Num3072 x = MakeNum({NumKind::Random, 30});
    Num3072 expected = x;
    // Divide has to invert the remainder 1103714 without writing it back to its argument, which
    // the next line checks against a freshly built value.
    x.Divide(divisor);
    EXPECT_EQ(Hex(divisor), Hex(MakeNum({NumKind::Top, 3})));
    EXPECT_FALSE(x.IsOverflow());
    // Multiplying by the divisor's remainder undoes the division, so x returns to its starting
    // value modulo p.
    x.Multiply(MakeNum({NumKind::Small, 1103714}));
    if (x.IsOverflow()) x.FullReduce();
    if (expected.IsOverflow()) expected.FullReduce();
    EXPECT_EQ(Hex(x), Hex(expected));
}

TEST(MuHash3072, SetsMatchModel)
{
    for (const auto& row : SET_ROWS) {
        MuHash3072 h;
        for (const auto& e : row.inserted) h.Insert(ElementBytes(e));
        for (const auto& e : row.removed) h.Remove(ElementBytes(e));
        // The digest comes first because it finalises h, and state_sha256 covers the finalised
        // state. Serialising earlier would hash the raw fraction.
        EXPECT_EQ(MuDigest(h), row.digest);
        const ByteStream state = Serialized(h);
        ASSERT_EQ(state.data.size(), 768u);
        unsigned char sha[CSHA256::OUTPUT_SIZE];
        CSHA256().Write(UCharCast(state.data.data()), state.data.size()).Finalize(sha);
        EXPECT_EQ(HexStr(sha), row.state_sha256);
    }
}

TEST(MuHash3072, StoredOverflowingStateMatchesModel)
{
    for (const auto& row : STORED_ROWS) {
        // Neither half has been through Insert or Remove, so the reduction of overflowing values
        // has to happen while finalising.
        MuHash3072 h = FromState(MakeNum(row.numerator), MakeNum(row.denominator));
        EXPECT_EQ(MuDigest(h), row.digest);
    }
}

TEST(MuHash3072, EmptySetIsHashOfOne)
{
    // The number 1 in little-endian form: the initialiser sets the first byte and zeroes the other
    // 383.
    unsigned char one[Num3072::BYTE_SIZE] = {1};
    uint256 expected;
    CSHA256().Write(one, sizeof(one)).Finalize(expected.data());
    MuHash3072 empty;
    EXPECT_EQ(MuDigest(empty), HexStr(expected));

    const auto x = TestBytes(50, 1);
    MuHash3072 in_out, out_in;
    // Equal numerator and denominator divide to one, whichever was filled first, so the digest is
    // that of the empty set.
    in_out.Insert(x).Remove(x);
    out_in.Remove(x).Insert(x);
    EXPECT_EQ(MuDigest(in_out), HexStr(expected));
    EXPECT_EQ(MuDigest(out_in), HexStr(expected));
}

TEST(MuHash3072, OrderIndependentAndMultiset)
{
    const std::vector<std::vector<unsigned char>> e{TestBytes(10, 1), TestBytes(20, 2), TestBytes(0, 3), TestBytes(36, 4)};
    MuHash3072 a, b, c, twice;
    a.Insert(e[0]).Insert(e[1]).Insert(e[2]).Remove(e[3]);
    b.Remove(e[3]).Insert(e[2]).Insert(e[0]).Insert(e[1]);
    // e[3] is inserted once and removed twice, a net single removal, so c matches a and b.
    c.Insert(e[1]).Insert(e[3]).Insert(e[2]).Remove(e[3]).Insert(e[0]).Remove(e[3]);
    const std::string digest = MuDigest(a);
    EXPECT_EQ(MuDigest(b), digest);
    EXPECT_EQ(MuDigest(c), digest);
    // The second e[0] is one more factor in the numerator. Repeated elements count, so the digest
    // has to change.
    twice.Insert(e[0]).Insert(e[0]).Insert(e[1]).Insert(e[2]).Remove(e[3]);
    EXPECT_NE(MuDigest(twice), digest);
}

TEST(MuHash3072, FinalizeKeepsTheSet)
{
    const auto x = TestBytes(40, 7), y = TestBytes(41, 8), z = TestBytes(42, 9);
    MuHash3072 h, straight;
    h.Insert(x).Remove(y);
    const std::string first = MuDigest(h);
    // The second Finalize divides by a denominator of one and must change nothing.
    EXPECT_EQ(MuDigest(h), first);

    // After Finalize the denominator is one and the numerator below p.
    const ByteStream state = Serialized(h);
    unsigned char one[Num3072::BYTE_SIZE] = {1};
    EXPECT_EQ(std::memcmp(state.data.data() + Num3072::BYTE_SIZE, one, sizeof(one)), 0);
    unsigned char num[Num3072::BYTE_SIZE];
    std::memcpy(num, state.data.data(), sizeof(num));
    EXPECT_FALSE(Num3072{num}.IsOverflow());

    // Extending a finalised hash must give the same digest as a hash that was not finalised
    // midway.
    h.Insert(z);
    straight.Insert(x).Remove(y).Insert(z);
    EXPECT_EQ(MuDigest(h), MuDigest(straight));
}

TEST(MuHash3072, SerialisedRoundTrip)
{
    MuHash3072 h;
    h.Insert(TestBytes(33, 1)).Remove(TestBytes(34, 2));
    ByteStream s = Serialized(h);
    // Limb 0 of the numerator leads, little-endian.
    MuHash3072 back;
    back.Unserialize(s);
    EXPECT_EQ(s.pos, 768u);
    // This comparison needs back in its raw form, so it precedes the digests, which finalise both
    // hashes.
    EXPECT_EQ(Serialized(back).data, s.data);
    EXPECT_EQ(MuDigest(back), MuDigest(h));

    // Overflowing limbs survive the round trip unchanged.
    const MuHash3072 top = FromState(MakeNum({NumKind::Top, 1}), MakeNum({NumKind::Top, 2}));
    const ByteStream t = Serialized(top);
    // 2^3072 - 1 is all 0xff bytes, and 2^3072 - 2 differs only in its lowest byte, 0xfe. Reducing
    // on the way through would have turned them into 1103716 and 1103715.
    EXPECT_EQ(t.data[0], std::byte{0xff});
    EXPECT_EQ(t.data[Num3072::BYTE_SIZE], std::byte{0xfe});
    for (size_t i = 1; i < 768; ++i) {
        if (i != Num3072::BYTE_SIZE) {
            EXPECT_EQ(t.data[i], std::byte{0xff}) << i;
        }
    }
}
