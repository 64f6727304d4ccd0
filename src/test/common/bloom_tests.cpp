/*
 * Checks the hash helpers, the bloom filter, the rolling bloom filter and the partial merkle tree,
 * ending with a merkle block that combines filter and tree. Filter and ExtractFrom build their
 * objects by deserialising bytes, which lets a test pick exact sizes, tweaks and malformed
 * contents. Element and Ids supply repeatable, distinct keys and leaf hashes. IsRelevantAndUpdate
 * can add to a filter while matching, so the order in which transactions are shown to it affects
 * the results.
 */
#include <common/bloom.h>
#include <consensus/merkle.h>
#include <crypto/hmac_sha512.h>
#include <hash.h>
#include <merkleblock.h>
#include <primitives/block.h>
#include <streams.h>
#include <test/common/murmur_tables.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

TEST(HashTest, MurmurHash3)
{
    // The standard verification: hash keys 0, 01, 0102, ... with seed 256 - i, then the hashes.
    Bytes hashes;
    for (int i = 0; i < 256; ++i) {
        // Key lengths run from 0 to 255, so every possible remainder after the 4-byte blocks is
        // hashed.
        Bytes key(i);
        for (int j = 0; j < i; ++j) key[j] = j;
        const uint32_t h = MurmurHash3(256 - i, key);
        // Stores the least significant byte first whatever the host's byte order, as the final
        // check value depends on it.
        for (int b = 0; b < 4; ++b) hashes.push_back(h >> (8 * b));
    }
    EXPECT_EQ(MurmurHash3(0, hashes), 0xB0F57EE3u);
    for (const auto& c : MURMUR_CASES) EXPECT_EQ(MurmurHash3(c.seed, ParseHex(c.data_hex)), c.hash) << c.data_hex;
}

TEST(HashTest, WritersAndTaggedHashes)
{
    uint256 empty_sha;
    CSHA256().Finalize(empty_sha.begin());
    EXPECT_EQ(HexStr(empty_sha), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    HashWriter tagged = TaggedHash("");
    HashWriter manual;
    // A tagged writer is a plain one that has already been fed the SHA256 of its tag twice.
    manual << empty_sha << empty_sha;
    EXPECT_EQ(tagged.GetSHA256(), manual.GetSHA256());

    EXPECT_EQ(SHA256Uint256(uint256::ZERO).GetHex(), "25295f0d1d592a90b333e26e85149708208e9f8e8bc18f6c77bd62f8ad7a6866"); // hashlib, text reversed
    HashWriter w;
    // The string is serialised with its length in front, hence the 03 before 616263 in the
    // expected input.
    w << std::string("abc");
    EXPECT_EQ(w.GetHash(), Hash(ParseHex("03616263")));

    // The child index goes last, big-endian.
    unsigned char chain_code[32] = {1}, data[32] = {2}, out1[64], out2[64];
    VIP32Hash(chain_code, 0x80000000, 0, data, out1);
    // The message is the header byte 0, the 32 data bytes and the index, 37 bytes in all, with the
    // chain code as the HMAC key.
    Bytes msg{0};
    msg.insert(msg.end(), data, data + 32);
    msg.insert(msg.end(), {0x80, 0, 0, 0});
    CHMAC_SHA512(chain_code, 32).Write(msg.data(), msg.size()).Finalize(out2);
    EXPECT_EQ(HexStr(out1), HexStr(out2));
}

TEST(HashTest, FixedTagWriters)
{
    // Expected digests from tools/gen_tagged_hashes.py (hashlib).
    struct Case {
        const char* tag;
        const char* msg_hex;
        const char* sha256_hex;
    };
    const Case cases[] = {
        {"TapTweak", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "14104cd9af69d226e9afe36b53fb9344c8f75d917299debb99245b22080e56fb"},
        {"Tx Relay Salting", "0100000000000000feffffffffffffff", "be60cc653088cc68f9b4158114fff67b9a9c900f5f89c536ee50b6327498ef5f"},
        {"Tx Relay Salting", "", "5653ec6e84b5bbf9f8be127d56254e23112ca4c37d1f7afee2208ac60b289887"},
    };
    for (const auto& c : cases) {
        // A tag other than TapTweak selects the relay salting writer, so a row with a third tag
        // needs a branch of its own here.
        const HashWriter& fixed = std::string(c.tag) == "TapTweak" ? HASHER_TAPTWEAK : HASHER_TX_RELAY_SALTING;
        const Bytes msg = ParseHex(c.msg_hex);
        // The shared writer is const and taking a digest finalises a writer, so the work is done
        // on a copy. The same message through a newly built TaggedHash must agree, which ties the
        // prepared writer to its tag.
        HashWriter copy{fixed};
        copy.write(MakeByteSpan(msg));
        EXPECT_EQ(HexStr(copy.GetSHA256()), c.sha256_hex) << c.tag;
        HashWriter fresh = TaggedHash(c.tag);
        fresh.write(MakeByteSpan(msg));
        EXPECT_EQ(HexStr(fresh.GetSHA256()), c.sha256_hex) << c.tag;
    }
    // Taking a hash from a copy leaves the shared writer untouched.
    HashWriter again{HASHER_TX_RELAY_SALTING};
    // Index 2 is the row with the empty message under the same tag; moving rows in the table means
    // changing this index.
    EXPECT_EQ(HexStr(again.GetSHA256()), cases[2].sha256_hex);
}

// The stream order is bit array, number of hash functions, tweak, flags. Loading it this way
// bypasses the constructor that computes a size from an element count. Two hex digits make one
// byte, so a string of 2 * 64 zeros is an empty filter of 512 bits.
CBloomFilter Filter(const std::string& hex_bits, uint32_t funcs, uint32_t tweak, uint8_t flags)
{
    DataStream ss;
    ss << ParseHex(hex_bits) << funcs << tweak << flags;
    CBloomFilter f;
    ss >> f;
    return f;
}

TEST(BloomTest, SizeLimits)
{
    struct Case {
        size_t bytes;
        uint32_t funcs;
        bool ok;
    };
    // Both limits are inclusive: 36000 bytes with 50 functions passes, and going one over on
    // either fails.
    const Case cases[] = {{36000, 50, true}, {36001, 50, false}, {36000, 51, false}, {0, 0, true}};
    for (const auto& c : cases) {
        DataStream ss;
        ss << Bytes(c.bytes) << c.funcs << uint32_t{0} << uint8_t{0};
        CBloomFilter f;
        ss >> f;
        EXPECT_EQ(f.IsWithinSizeConstraints(), c.ok) << c.bytes << " " << c.funcs;
    }
}

// The input is fixed and its script is empty, so the output script is the only part of the
// transaction that a test's filter data can match until scriptSig is set.
CMutableTransaction PayTo(const CScript& script)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(Txid::FromUint256(uint256{7}), 0);
    tx.vout.emplace_back(1, script);
    return tx;
}

TEST(BloomTest, MatchingAndUpdateFlags)
{
    const Bytes key(33, 0x02);
    const Bytes keyhash(20, 0x33);
    const CScript p2pk = CScript() << key << OP_CHECKSIG;
    const CScript p2pkh = CScript() << OP_DUP << OP_HASH160 << keyhash << OP_EQUALVERIFY << OP_CHECKSIG;

    // An empty bit array matches everything and inserts nothing.
    CBloomFilter empty = Filter("", 10, 0, BLOOM_UPDATE_ALL);
    EXPECT_TRUE(empty.IsRelevantAndUpdate(CTransaction(PayTo(p2pk))));

    // No hash functions: everything is contained and the bits never change.
    CBloomFilter none = Filter("00", 0, 0, BLOOM_UPDATE_ALL);
    EXPECT_TRUE(none.IsRelevantAndUpdate(CTransaction(PayTo(p2pk))));
    DataStream ser;
    ser << none;
    // One byte of bits, still 00 after the match, then the function count, the tweak and the
    // flags. BLOOM_UPDATE_ALL would have inserted the outpoint, so an unchanged array shows that
    // zero functions set no bits.
    EXPECT_EQ(HexStr(ser), "01" "00" "00000000" "00000000" "01");

    // The flags do not decide whether the transaction matches, only whether the matched output's
    // outpoint is added to the filter. BLOOM_UPDATE_P2PUBKEY_ONLY adds it for the pay-to-pubkey
    // script but not for the pay-to-pubkey-hash one.
    for (const auto& [flags, script, inserts] : {std::tuple{BLOOM_UPDATE_P2PUBKEY_ONLY, p2pk, true}, std::tuple{BLOOM_UPDATE_P2PUBKEY_ONLY, p2pkh, false},
                                                 std::tuple{BLOOM_UPDATE_ALL, p2pkh, true}, std::tuple{BLOOM_UPDATE_NONE, p2pk, false}}) {
        CBloomFilter f = Filter(std::string(2 * 64, '0'), 5, 99, flags);
        f.insert(key);
        f.insert(keyhash);
        const CTransaction tx{PayTo(script)};
        EXPECT_TRUE(f.IsRelevantAndUpdate(tx)) << flags;
        const COutPoint out{tx.GetHash(), 0};
        // A bloom filter can report false positives, but tweak, keys and transactions are all
        // fixed, so the negative rows give the same answer on every run.
        EXPECT_EQ(f.contains(out), inserts) << flags;

        // A later spend of that output matches through its input only when it was inserted.
        CMutableTransaction spend;
        // The spend has an empty input script and an OP_TRUE output, leaving the spent outpoint as
        // its only possible link to the filter.
        spend.vin.emplace_back(out);
        spend.vout.emplace_back(1, CScript() << OP_TRUE);
        EXPECT_EQ(f.IsRelevantAndUpdate(CTransaction(spend)), inserts) << flags;
    }

    // A matched data element in an input script.
    CBloomFilter f = Filter(std::string(2 * 64, '0'), 5, 1, BLOOM_UPDATE_NONE);
    f.insert(Bytes{1, 2, 3});
    CMutableTransaction tx = PayTo(CScript() << OP_TRUE);
    EXPECT_FALSE(f.IsRelevantAndUpdate(CTransaction(tx)));
    // The same transaction did not match just before, so the match must come from the data pushed
    // in the input script.
    tx.vin[0].scriptSig = CScript() << Bytes{1, 2, 3};
    EXPECT_TRUE(f.IsRelevantAndUpdate(CTransaction(tx)));
}

TEST(BloomTest, RollingFilterSizes)
{
    struct Case {
        unsigned int elements;
        double rate;
        int k;
        int per_generation;
        size_t words;
    };
    // A generation holds half the elements, rounded up, so 1 gives 1 and 100 gives 50. The hash
    // count follows log2(1 / rate): a rate of 0.000001 gives about 19.9, rounded to 20, while 0.9
    // gives about 0.15 and is raised to the minimum of 1.
    const Case cases[] = {{120000, 0.000001, 20, 60000, 161750}, {1, 0.5, 1, 1, 2}, {100, 0.9, 1, 50, 4}};
    for (const auto& c : cases) {
        CRollingBloomFilter f(c.elements, c.rate);
        EXPECT_EQ(f.HashCount(), c.k) << c.elements;
        EXPECT_EQ(f.EntriesPerGeneration(), c.per_generation) << c.elements;
        EXPECT_EQ(f.WordCount(), c.words) << c.elements;
    }
}

Bytes Element(uint32_t i)
{
    Bytes k(4);
    // Little-endian bytes of the index, so different indices give different keys.
    for (int b = 0; b < 4; ++b) k[b] = i >> (8 * b);
    return k;
}

TEST(BloomTest, RollingFilterSlowFalsePositiveRate)
{
    CRollingBloomFilter f(10000, 0.01);
    // Inserts twice the filter's capacity, so old generations must be dropped along the way while
    // the newest 10000 elements stay present.
    for (uint32_t i = 0; i < 20000; ++i) {
        f.insert(Element(i));
        // The last nElements insertions are always contained.
        if (i % 997 == 0) {
            // The window runs from i - 9999 to i, which is exactly 10000 elements. The condition
            // keeps the unsigned subtraction from wrapping during the first 9999 insertions. Steps
            // of 997 and 101 sample the window to keep the test's running time down.
            for (uint32_t j = i >= 9999 ? i - 9999 : 0; j <= i; j += 101) ASSERT_TRUE(f.contains(Element(j))) << i << " " << j;
        }
    }
    for (uint32_t j = 10000; j < 20000; ++j) ASSERT_TRUE(f.contains(Element(j)));
    int hits = 0;
    // These keys start far above the inserted 0 to 19999, so each hit is a false positive. At a
    // rate of 0.01 a million probes should give about 10000 hits, and the bound of 12000 leaves
    // room for chance.
    for (uint32_t i = 0; i < 1000000; ++i) hits += f.contains(Element(100000000 + i));
    EXPECT_LE(hits, 12000);
    f.reset();
    // This was the last element inserted, so only the reset can have removed it.
    EXPECT_FALSE(f.contains(Element(19999)));
}

std::vector<uint256> Ids(int n)
{
    std::vector<uint256> v;
    for (int i = 0; i < n; ++i) v.push_back(Hash(Element(i)));
    return v;
}

TEST(MerkleBlockTest, BuildAndExtract)
{
    // The sizes cover a single leaf, full powers of two and odd counts, where a level's last hash
    // is paired with itself. Stride 1 matches all leaves, and stride 1000 only leaf 0.
    for (int n : {1, 2, 3, 7, 16, 17, 100}) {
        for (int stride : {1, 3, 1000}) {
            const auto ids = Ids(n);
            std::vector<bool> match(n);
            std::vector<uint256> want;
            std::vector<unsigned int> want_pos;
            for (int i = 0; i < n; i += stride) {
                match[i] = true;
                want.push_back(ids[i]);
                want_pos.push_back(i);
            }
            CPartialMerkleTree tree(ids, match);
            DataStream ss;
            ss << tree;
            CPartialMerkleTree back;
            ss >> back;
            std::vector<uint256> got;
            std::vector<unsigned int> pos;
            // The return value is the root rebuilt from the hashes in the tree, so it must equal
            // the one computed from the full list.
            EXPECT_EQ(back.ExtractMatches(got, pos), ComputeMerkleRoot(ids)) << n << " " << stride;
            EXPECT_EQ(got, want);
            EXPECT_EQ(pos, want_pos);
        }
    }

    // Three transactions, only the third matched: flag bits 1 0 1 1 and two hashes.
    const auto ids = Ids(3);
    CPartialMerkleTree tree(ids, {false, false, true});
    DataStream ss;
    ss << tree;
    // Flag bits are packed lowest first, so 1 0 1 1 is 1 + 4 + 8 = 0x0d. The first hash stands for
    // the unmatched left pair; the right-hand node is opened to reach the third leaf, whose own
    // hash follows.
    EXPECT_EQ(HexStr(ss), "03000000" "02" + HexStr(Hash(ids[0], ids[1])) + HexStr(ids[2]) + "01" "0d");

    // One transaction, unmatched: the root is its id, nothing extracted.
    CPartialMerkleTree single(Ids(1), {false});
    std::vector<uint256> got;
    std::vector<unsigned int> pos;
    EXPECT_EQ(single.ExtractMatches(got, pos), Ids(1)[0]);
    EXPECT_TRUE(got.empty());
}

/** A tree read from bytes: count, hashes, flag bytes. */
uint256 ExtractFrom(uint32_t count, const std::vector<uint256>& hashes, const Bytes& flags)
{
    DataStream ss;
    ss << count << hashes << flags;
    CPartialMerkleTree tree;
    ss >> tree;
    std::vector<uint256> got;
    std::vector<unsigned int> pos;
    // A zero hash means the tree was rejected, so the extracted matches are not needed here.
    return tree.ExtractMatches(got, pos);
}

TEST(MerkleBlockTest, MalformedTreesGiveZero)
{
    const uint256 h = Hash(Element(1));
    EXPECT_EQ(ExtractFrom(1, {h}, {0x01}), h);
    // A first flag bit of 0 means nothing below the root matches, so the one hash given is taken
    // as the root whatever the count. That isolates the limit on the count: 16666 is accepted and
    // 16667 is not.
    EXPECT_EQ(ExtractFrom(16666, {h}, {0x00}), h);
    EXPECT_EQ(ExtractFrom(16667, {h}, {0x00}), uint256{});
    EXPECT_EQ(ExtractFrom(0, {h}, {0x00}), uint256{});
    EXPECT_EQ(ExtractFrom(1, {h, h}, {0x00}), uint256{});          // more hashes than leaves
    EXPECT_EQ(ExtractFrom(2, {h, h}, {}), uint256{});              // fewer bits than hashes
    EXPECT_EQ(ExtractFrom(2, {h}, {0x01}), uint256{});             // runs out of hashes
    EXPECT_EQ(ExtractFrom(1, {h}, {0x00, 0x00}), uint256{});       // a whole byte unused
    EXPECT_EQ(ExtractFrom(2, {h, h}, {0x01}), uint256{});          // equal siblings
    const uint256 h2 = Hash(Element(2));
    // The counterpart of the rejected rows: bit 1 opens the root, two 0 bits take one hash each as
    // children, and the other five bits only pad the byte. The equal-siblings row differs only in
    // giving the same hash twice.
    EXPECT_EQ(ExtractFrom(2, {h, h2}, {0x01}), Hash(h, h2));
    EXPECT_EQ(ExtractFrom(2, {h, h2, h2}, {0x01}), uint256{});     // a hash left over
    // A default tree is bad until read.
    CPartialMerkleTree fresh;
    std::vector<uint256> got;
    std::vector<unsigned int> pos;
    EXPECT_EQ(fresh.ExtractMatches(got, pos), uint256{});
}

TEST(MerkleBlockTest, FromBlockWithFilterAndTxids)
{
    CBlock block;
    block.nBits = 0x207fffff;
    const Bytes key(33, 0x03);
    for (int i = 0; i < 5; ++i) {
        CMutableTransaction tx;
        // A different previous id in each transaction keeps their ids distinct.
        tx.vin.emplace_back(Txid::FromUint256(uint256{uint8_t(i + 1)}), 0);
        tx.vout.emplace_back(i, i == 1 ? CScript() << key << OP_CHECKSIG : CScript() << OP_TRUE);
        block.vtx.push_back(MakeTransactionRef(tx));
    }
    // Transaction 3 spends transaction 1's output: it matches through the inserted outpoint.
    CMutableTransaction spend;
    spend.vin.emplace_back(block.vtx[1]->GetHash(), 0);
    spend.vout.emplace_back(1, CScript() << OP_TRUE);
    // The swap must come before the merkle root is computed, or the root would cover the replaced
    // transaction. The spend must also stay after transaction 1, since the filter learns the
    // outpoint only when it reaches that one.
    block.vtx[3] = MakeTransactionRef(spend);
    block.hashMerkleRoot = BlockMerkleRoot(block);

    CBloomFilter filter = Filter(std::string(2 * 128, '0'), 7, 5, BLOOM_UPDATE_ALL);
    filter.insert(key);
    // Transaction 4 does not match the filter. Listing its id puts it in the tree, hence position
    // 4 below, but not in vMatchedTxn, which records only the filter's matches.
    const std::set<Txid> txids{block.vtx[4]->GetHash()};
    CMerkleBlock mb(block, &filter, &txids);
    ASSERT_EQ(mb.vMatchedTxn.size(), 2u);
    EXPECT_EQ(mb.vMatchedTxn[0].first, 1u);
    EXPECT_EQ(mb.vMatchedTxn[1].first, 3u);
    std::vector<uint256> got;
    std::vector<unsigned int> pos;
    EXPECT_EQ(mb.txn.ExtractMatches(got, pos), block.hashMerkleRoot);
    EXPECT_EQ(pos, (std::vector<unsigned int>{1, 3, 4}));

    DataStream ss;
    ss << mb;
    CMerkleBlock back;
    ss >> back;
    // A block's hash covers only its header, so equality shows that the header survived the round
    // trip.
    EXPECT_EQ(back.header.GetHash(), block.GetHash());
}

} // namespace
