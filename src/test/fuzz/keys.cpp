// Public keys, x-only keys and extended keys from their bytes (scripts, peer data,
// serialised keys): parsing and checks are total, and valid keys round-trip and derive.
#include <test/fuzz/ecc.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <key.h>
#include <pubkey.h>
#include <uint256.h>

#include <algorithm>

FUZZ_TARGET_INIT(keys, fuzz::InitEcc)
{
    FuzzSplitter in{buffer};
    const std::vector<uint8_t> bytes = in.Bytes(80);

    const CPubKey pubkey{bytes};
    assert(pubkey.IsValid() == (CPubKey::ValidSize(bytes)));
    if (pubkey.IsFullyValid()) {
        assert(std::vector<uint8_t>(pubkey.begin(), pubkey.end()) == bytes);
        CPubKey full = pubkey;
        assert(full.Decompress() && full.IsFullyValid() && !full.IsCompressed());
        ChainCode cc{uint256::ONE}, cc_child;
        CPubKey child;
        if (pubkey.IsCompressed()) (void)pubkey.Derive(child, cc_child, in.Integral<uint32_t>() & 0x7fffffff, cc);
        const XOnlyPubKey xonly{pubkey};
        assert(xonly.IsFullyValid());
    }
    if (bytes.size() >= 32) {
        const XOnlyPubKey xonly{Span<const uint8_t>{bytes}.first(32)};
        if (xonly.IsFullyValid()) {
            const CPubKey even = xonly.GetEvenCorrespondingCPubKey();
            assert(even.IsFullyValid() && XOnlyPubKey{even} == xonly);
            const uint256 root{uint256::ONE};
            const auto tweaked = xonly.CreateTapTweak(&root);
            if (tweaked) assert(tweaked->first.CheckTapTweak(xonly, root, tweaked->second));
        }
    }
    if (bytes.size() >= VIP32_EXTKEY_SIZE) {
        CExtPubKey ext_pub;
        ext_pub.Decode(bytes.data());
        if (ext_pub.pubkey.IsValid()) {
            unsigned char code[VIP32_EXTKEY_SIZE];
            ext_pub.Encode(code);
            assert(std::equal(code, code + VIP32_EXTKEY_SIZE, bytes.begin()));
            CExtPubKey child;
            if (ext_pub.pubkey.IsFullyValid()) (void)ext_pub.Derive(child, in.Integral<uint32_t>() & 0x7fffffff);
        }
        CExtKey ext;
        ext.Decode(bytes.data());
        if (ext.key.IsValid()) {
            unsigned char code[VIP32_EXTKEY_SIZE];
            ext.Encode(code);
            // The byte before the secret is a zero pad the reader does not look at.
            if (bytes[41] == 0) assert(std::equal(code, code + VIP32_EXTKEY_SIZE, bytes.begin()));
            CExtKey child;
            (void)ext.Derive(child, in.Integral<uint32_t>());
        }
    }
    // A private key from 32 bytes signs what its public key verifies.
    if (bytes.size() >= 32) {
        CKey key;
        key.Set(bytes.begin(), bytes.begin() + 32, in.Bool());
        if (key.IsValid()) {
            std::vector<unsigned char> sig;
            const uint256 hash{uint256::ONE};
            assert(key.Sign(hash, sig) && key.GetPubKey().Verify(hash, sig) && CPubKey::CheckLowS(sig));
        }
    }
}
