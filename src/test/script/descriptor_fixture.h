#ifndef VORLENT_TEST_SCRIPT_DESCRIPTOR_FIXTURE_H
#define VORLENT_TEST_SCRIPT_DESCRIPTOR_FIXTURE_H

#include <chainparams.h>
#include <crypto/hex_base.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/chaintype.h>
#include <util/strencodings.h>
#include <util/vip32.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace descriptor_test {

/** A fixed key: the secret is 32 bytes of n (n from 1 to 255). */
inline CKey Secret(unsigned char n, bool compressed = true)
{
    const std::vector<unsigned char> bytes(32, n);
    CKey key;
    key.Set(bytes.begin(), bytes.end(), compressed);
    return key;
}

inline std::string PubHex(const CPubKey& key) { return HexStr(key); }
inline std::string PubHex(unsigned char n, bool compressed = true) { return HexStr(Secret(n, compressed).GetPubKey()); }
/** The 32 x-only bytes of the key, in hex. */
inline std::string XHex(const CPubKey& key) { return HexStr(Span<const unsigned char>(key.data() + 1, 32)); }
inline std::string XHex(unsigned char n) { return XHex(Secret(n).GetPubKey()); }
inline std::string Wif(unsigned char n, bool compressed = true) { return EncodeSecret(Secret(n, compressed)); }

/** A master extended key made from a seed of 32 bytes of n. */
inline CExtKey Master(unsigned char n)
{
    const std::vector<std::byte> seed(32, std::byte{n});
    CExtKey key;
    key.SetSeed(seed);
    return key;
}
inline std::string Xprv(unsigned char n) { return EncodeExtKey(Master(n)); }
inline std::string Xpub(unsigned char n) { return EncodeExtPubKey(Master(n).Neuter()); }

/** The 8 hex characters that name a key in an origin. */
inline std::string Fingerprint(const CPubKey& key)
{
    const CKeyID id = key.GetID();
    return HexStr(Span<const unsigned char>(id.begin(), 4));
}

/** 32 bytes that are the x coordinate of no curve point, in hex. */
inline std::string OffCurveXHex()
{
    for (unsigned char n = 1;; ++n) {
        std::vector<unsigned char> x(32, 0);
        x[31] = n;
        if (!XOnlyPubKey(Span<const unsigned char>(x)).IsFullyValid()) return HexStr(x);
    }
}

/** The text without its "#checksum". */
inline std::string Payload(const std::string& text) { return text.substr(0, text.find('#')); }

/** A signing context and the main chain's prefixes for every test. */
class DescriptorFixture : public ::testing::Test
{
protected:
    ECC_Context m_ecc;
    void SetUp() override { SelectParams(ChainType::MAIN); }
    void TearDown() override { SelectParams(ChainType::MAIN); }

    /** Parses text that must be valid; private keys go into m_keys. */
    std::unique_ptr<Descriptor> MustParse(const std::string& text)
    {
        std::string error;
        auto desc = Parse(text, m_keys, error);
        EXPECT_TRUE(desc) << text << ": " << error;
        return desc;
    }

    /** The scripts at pos, expanded with m_keys. */
    std::vector<CScript> ExpandAt(const Descriptor& desc, int pos, FlatSigningProvider* out = nullptr, DescriptorCache* cache = nullptr)
    {
        std::vector<CScript> scripts;
        FlatSigningProvider local;
        EXPECT_TRUE(desc.Expand(pos, m_keys, scripts, out ? *out : local, cache));
        return scripts;
    }

    FlatSigningProvider m_keys;
};

} // namespace descriptor_test

#endif // VORLENT_TEST_SCRIPT_DESCRIPTOR_FIXTURE_H
