/*
 * Tests VIP324Cipher by itself, without a transport. Two ciphers are given each other's public
 * keys and opposite roles, and packets encrypted by one are decrypted by the other, in two steps:
 * first the 3-byte length, then the rest. Each cipher counts its packets per direction, so a
 * packet has to be read exactly once and in order. The tests cover agreement between the sides,
 * the range of the length field, authentication and reading one's own packets.
 */
#include <vip324.h>

#include <random.h>
#include <test/net/transport_test_util.h>

#include <gtest/gtest.h>

#include <vector>

using namespace transport_test;

namespace {

// The two pointers select the vector's range constructor, so the 32 bytes are copied before the
// local buffer goes away.
std::vector<std::byte> Vip324Entropy(FastRandomContext& rng)
{
    const auto bytes = rng.RandomBytes(32);
    return {reinterpret_cast<const std::byte*>(bytes.data()), reinterpret_cast<const std::byte*>(bytes.data()) + 32};
}

struct Vip324Pair {
    Vip324Pair()
    {
        SetupProcess();
        // The deterministic generator gives every pair the same keys and entropy, so a failing
        // packet number can be reproduced.
        FastRandomContext rng{true};
        const auto ent_a = Vip324Entropy(rng);
        const auto ent_b = Vip324Entropy(rng);
        // Each key is made from the other side's entropy, so no cipher gets the same 32 bytes for
        // both purposes.
        key_a.Set(ent_b.begin(), ent_b.end(), true);
        key_b.Set(ent_a.begin(), ent_a.end(), true);
        a.emplace(key_a, ent_a);
        b.emplace(key_b, ent_b);
        const auto pub_a = a->GetOurPubKey();
        // The roles must be opposite. They decide which derived keys serve for sending, and with
        // equal roles neither side could read the other.
        a->Initialize(b->GetOurPubKey(), /*initiator=*/true);
        b->Initialize(pub_a, /*initiator=*/false);
    }
    CKey key_a, key_b;
    // Optional, because the ciphers can be built only after SetupProcess has run and the keys are
    // set in the constructor's body.
    std::optional<VIP324Cipher> a, b;
};

/** Encrypts with one side and decrypts with the other; true when the contents came back. */
bool RoundTrip(VIP324Cipher& from, VIP324Cipher& to, const std::vector<std::byte>& contents,
               Span<const std::byte> aad, bool ignore)
{
    std::vector<std::byte> packet(contents.size() + VIP324Cipher::EXPANSION);
    from.Encrypt(contents, aad, ignore, packet);
    // The length has to be decrypted first, and once per packet, since doing so advances the
    // length cipher.
    if (to.DecryptLength(std::span{packet}.first(VIP324Cipher::LENGTH_LEN)) != contents.size()) return false;
    std::vector<std::byte> out(contents.size());
    // Starts as the opposite of the expected value, so the comparison at the end fails unless
    // Decrypt really sets the flag.
    bool got_ignore{!ignore};
    if (!to.Decrypt(std::span{packet}.subspan(VIP324Cipher::LENGTH_LEN), aad, got_ignore, out)) return false;
    return out == contents && got_ignore == ignore;
}

TEST(Vip324CipherTest, BothSidesAgreeAndStayInStepAcrossRekeys)
{
    Vip324Pair p;
    EXPECT_TRUE(std::ranges::equal(p.a->GetSessionID(), p.b->GetSessionID()));
    EXPECT_TRUE(std::ranges::equal(p.a->GetSendGarbageTerminator(), p.b->GetReceiveGarbageTerminator()));
    EXPECT_TRUE(std::ranges::equal(p.a->GetReceiveGarbageTerminator(), p.b->GetSendGarbageTerminator()));
    EXPECT_FALSE(std::ranges::equal(p.a->GetSendGarbageTerminator(), p.a->GetReceiveGarbageTerminator()));

    const std::vector<std::byte> aad{std::byte{1}, std::byte{2}};
    // 458 packets cross two rekeys, after 224 and after 448.
    for (int i = 0; i < 2 * 224 + 10; ++i) {
        std::vector<std::byte> contents(i % 50, std::byte(i));
        ASSERT_TRUE(RoundTrip(*p.a, *p.b, contents, i % 3 ? Span<const std::byte>{} : std::span{aad}, i % 2)) << i;
        // The way back carries only 92 packets and stays behind, which shows that the two
        // directions count separately.
        if (i % 5 == 0) ASSERT_TRUE(RoundTrip(*p.b, *p.a, contents, {}, false)) << i;
    }
}

TEST(Vip324CipherTest, LengthEncoding)
{
    Vip324Pair p;
    std::vector<std::byte> packet(VIP324Cipher::EXPANSION);
    p.a->Encrypt({}, {}, false, packet);
    EXPECT_EQ(p.b->DecryptLength(std::span{packet}.first(3)), 0u);
    std::vector<std::byte> none;
    bool ignore{true};
    EXPECT_TRUE(p.b->Decrypt(std::span{packet}.subspan(3), {}, ignore, none));
    EXPECT_FALSE(ignore);

    // The largest contents: the length field is ff ff ff before encryption.
    Vip324Pair q;
    std::vector<std::byte> big(16777215);
    // 16777215 is 2^24 - 1, the most that three bytes can express.
    std::vector<std::byte> big_packet(big.size() + VIP324Cipher::EXPANSION);
    q.a->Encrypt(big, {}, false, big_packet);
    EXPECT_EQ(q.b->DecryptLength(std::span{big_packet}.first(3)), 16777215u);
}

TEST(Vip324CipherTest, AnyFlippedBitOrOtherAadFails)
{
    const std::vector<std::byte> contents{std::byte{9}, std::byte{8}, std::byte{7}};
    const std::vector<std::byte> aad{std::byte{0x42}};
    // 20 bytes follow the length: one header byte, three of contents and a 16-byte tag. That gives
    // 160 single-bit flips, and round 160 leaves the packet intact and changes the associated data
    // instead. Each round needs a new pair because decrypting moves the counters.
    for (size_t bit = 0; bit < (17 + contents.size()) * 8 + 1; ++bit) {
        Vip324Pair p;
        std::vector<std::byte> packet(contents.size() + VIP324Cipher::EXPANSION);
        p.a->Encrypt(contents, aad, false, packet);
        ASSERT_EQ(p.b->DecryptLength(std::span{packet}.first(3)), contents.size());
        const bool other_aad = bit == (17 + contents.size()) * 8;
        // The offset skips the encrypted length: bit 0 falls in packet[3] and bit 159 in
        // packet[22], the last byte.
        if (!other_aad) packet[3 + bit / 8] ^= std::byte(1 << (bit % 8));
        std::vector<std::byte> out(contents.size());
        bool ignore{false};
        const std::vector<std::byte> wrong_aad{std::byte{0x43}};
        EXPECT_FALSE(p.b->Decrypt(std::span{packet}.subspan(3), other_aad ? std::span{wrong_aad} : std::span{aad}, ignore, out)) << bit;
    }
}

// The flag swaps the directions, so a copy made from the same key with it set reads what
// the original sends: the way to look inside one's own packets.
TEST(Vip324CipherTest, SelfDecryptReadsOwnPackets)
{
    SetupProcess();
    FastRandomContext rng{true};
    const auto ent = Vip324Entropy(rng);
    const auto ent2 = Vip324Entropy(rng);
    CKey key_a, key_b;
    key_a.Set(ent.begin(), ent.end(), true);
    key_b.Set(ent2.begin(), ent2.end(), true);
    VIP324Cipher peer{key_b, ent2};
    // The reader needs the same entropy as well as the same key. Entropy shapes the encoded public
    // key, and that goes into the session keys.
    VIP324Cipher a{key_a, ent}, reader{key_a, ent};
    a.Initialize(peer.GetOurPubKey(), /*initiator=*/true);
    reader.Initialize(peer.GetOurPubKey(), /*initiator=*/true, /*self_decrypt=*/true);
    EXPECT_TRUE(std::ranges::equal(a.GetSessionID(), reader.GetSessionID()));
    EXPECT_TRUE(std::ranges::equal(a.GetSendGarbageTerminator(), reader.GetSendGarbageTerminator()));
    // 300 packets take both copies past a rekey, so the reader must switch keys at the same packet
    // as the sender.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(RoundTrip(a, reader, std::vector<std::byte>(i % 7, std::byte{3}), {}, i % 2 == 0)) << i;
    }
}

} // namespace
