// The descriptor manager's packed cache of each position's public data against the expansions
// it was given: every map of every kind of descriptor comes back whole, through growth, entries
// spread over many chunks and one larger than a chunk.
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <wallet/providercache.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;

namespace {
void ExpectSame(const FlatSigningProvider& got, const FlatSigningProvider& want)
{
    EXPECT_EQ(got.scripts, want.scripts);
    EXPECT_EQ(got.pubkeys, want.pubkeys);
    EXPECT_EQ(got.origins, want.origins);
    EXPECT_TRUE(got.keys.empty());
    EXPECT_EQ(got.tr_trees, want.tr_trees);
}

class SigningProviderCacheTest : public ::testing::Test
{
protected:
    struct Regtest {
        Regtest() { SelectParams(ChainType::REGTEST); }
    } regtest; // the key texts are the chain's
    ECC_Context ecc;
    CKey fixed{[] {
        CKey key;
        const std::vector<unsigned char> secret(32, 0x42);
        key.Set(secret.begin(), secret.end(), true);
        return key;
    }()};
    std::string xprv{[] {
        const std::vector<std::byte> seed(32, std::byte{0x07});
        CExtKey master;
        master.SetSeed(seed);
        return EncodeExtKey(master);
    }()};

    /** The public data of the descriptor at each position, as a wallet expands it. */
    std::vector<FlatSigningProvider> Expanded(const std::string& text, const std::vector<int32_t>& positions)
    {
        FlatSigningProvider keys;
        std::string error;
        const std::unique_ptr<Descriptor> desc{Parse(text, keys, error, false)};
        EXPECT_TRUE(desc) << text << ": " << error;
        if (!desc) return {};
        std::vector<FlatSigningProvider> expanded;
        for (const int32_t pos : positions) {
            std::vector<CScript> scripts;
            FlatSigningProvider& out{expanded.emplace_back()};
            EXPECT_TRUE(desc->Expand(desc->IsRange() ? pos : 0, keys, scripts, out)) << text;
            out.keys.clear();
        }
        return expanded;
    }
    FlatSigningProvider Expanded(const std::string& text, int32_t pos) { return Expanded(text, std::vector<int32_t>{pos})[0]; }
};
} // namespace

TEST_F(SigningProviderCacheTest, EveryKindOfPositionComesBackWhole)
{
    const std::string fixed_hex{HexStr(fixed.GetPubKey())};
    const std::string fixed_xonly{fixed_hex.substr(2)};
    CKey loose;
    loose.MakeNewKey(false);
    const std::vector<std::string> texts{
        "pkh(" + xprv + "/0/*)",
        "sh(wpkh(" + xprv + "/1/*))",
        "wpkh(" + xprv + "/2/*)",
        "tr(" + xprv + "/3/*)",
        "combo(" + xprv + "/4/*)",
        "wsh(multi(1," + xprv + "/5/*," + fixed_hex + "))",
        "sh(sortedmulti(2," + xprv + "/6/*h," + xprv + "/7/*))",
        "tr(" + xprv + "/8/*,{pk(" + xprv + "/9/*),{pk(" + fixed_xonly + "),multi_a(1," + xprv + "/10/*," + fixed_xonly + ")}})",
        "pkh([deadbeef/44h/1h/0h]" + HexStr(loose.GetPubKey()) + ")",
        "wsh(pk(" + fixed_hex + "))",
    };
    // Indexes far apart and at both ends of the range, so that slots collide and the index
    // grows; hardened steps take positions below 2^31 only.
    std::vector<int32_t> positions;
    for (int32_t i = 0; i < 40; ++i) positions.push_back(i * 7919);
    positions.push_back(0x0fffffff);

    SigningProviderCache cache;
    std::map<int32_t, FlatSigningProvider> model;
    for (size_t t = 0; t < texts.size(); ++t) {
        const std::vector<FlatSigningProvider> expanded{Expanded(texts[t], positions)};
        ASSERT_EQ(expanded.size(), positions.size());
        for (size_t p = 0; p < positions.size(); ++p) {
            // The top position's index wraps to the negative end of the range.
            const int32_t index{static_cast<int32_t>(static_cast<uint32_t>(positions[p]) * 16 + t)};
            FlatSigningProvider none;
            EXPECT_FALSE(cache.Get(index, none)) << index;
            model[index] = expanded[p];
            cache.Add(index, expanded[p]);
        }
    }
    // An origin whose key the provider does not list, and one whose listed key differs.
    FlatSigningProvider odd{Expanded(texts[2], 3)};
    const CKeyID absent{loose.GetPubKey().GetID()};
    odd.origins[absent] = {loose.GetPubKey(), KeyOriginInfo{{1, 2, 3, 4}, {0x80000000, 0xffffffff, 0}}};
    const CKeyID listed{odd.pubkeys.begin()->first};
    odd.origins[listed].first = loose.GetPubKey();
    // An entry far larger than a chunk.
    FlatSigningProvider large;
    for (uint32_t i = 0; i < 1500; ++i) {
        const CScript script{CScript() << std::vector<unsigned char>(64, static_cast<unsigned char>(i)) << i};
        large.scripts.emplace(CScriptID(script), script);
    }
    for (const auto& [index, p] : {std::pair{std::numeric_limits<int32_t>::min(), odd}, std::pair{-1, large}}) {
        model[index] = p;
        cache.Add(index, p);
    }

    ASSERT_EQ(cache.size(), model.size());
    for (const auto& [i, expanded] : model) {
        SCOPED_TRACE(i);
        FlatSigningProvider got;
        ASSERT_TRUE(cache.Get(i, got));
        ExpectSame(got, expanded);
    }
}

TEST_F(SigningProviderCacheTest, FirstEntryStaysAndAGetMergesLikeAProviderMerge)
{
    SigningProviderCache cache;
    const FlatSigningProvider first{Expanded("wpkh(" + xprv + "/0/*)", 1)};
    const FlatSigningProvider second{Expanded("wpkh(" + xprv + "/0/*)", 2)};
    cache.Add(5, first);
    cache.Add(5, second);
    FlatSigningProvider got;
    ASSERT_TRUE(cache.Get(5, got));
    ExpectSame(got, first);
    EXPECT_FALSE(cache.Get(6, got));

    // Entries already there stay, the rest are added: the same as merging the entry in.
    FlatSigningProvider into{second};
    into.pubkeys[first.pubkeys.begin()->first] = second.pubkeys.begin()->second;
    FlatSigningProvider merged{into};
    merged.Merge(FlatSigningProvider{first});
    ASSERT_TRUE(cache.Get(5, into));
    ExpectSame(into, merged);

    // Private keys are never kept.
    FlatSigningProvider with_key{second};
    with_key.keys[fixed.GetPubKey().GetID()] = fixed;
    cache.Add(7, with_key);
    EXPECT_FALSE(cache.Get(7, got));
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(SigningProviderCacheTest, AnAddressOfOneKeyTakesAFewDozenBytes)
{
    // An address's key and origin, packed, with the index's slot: about 110 bytes where a
    // provider of five maps held some 600.
    SigningProviderCache cache;
    const std::string text{"wpkh([0badf00d/84h/1h/0h]" + xprv + "/0/*)"};
    constexpr int32_t COUNT{2000};
    std::vector<int32_t> positions(COUNT);
    for (int32_t i = 0; i < COUNT; ++i) positions[i] = i;
    const std::vector<FlatSigningProvider> expanded{Expanded(text, positions)};
    for (int32_t i = 0; i < COUNT; ++i) cache.Add(i, expanded[i]);
    EXPECT_LT(cache.MemoryUsage(), size_t{COUNT} * 160) << cache.MemoryUsage() / COUNT;
}
