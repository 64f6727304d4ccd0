// Private keys (WIF) and extended keys as text: what decodes encodes back to the text
// (without the white space the reader allows around it), and the keys in it work.
#include <test/fuzz/chains.h>
#include <test/fuzz/ecc.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <key.h>
#include <key_io.h>
#include <pubkey.h>


FUZZ_TARGET_INIT(key_io, fuzz::InitEcc)
{
    FuzzSplitter in{buffer};
    fuzz::SelectChain(in.Integral<uint8_t>());
    const std::string text = in.RemainingString();

    const CKey key = DecodeSecret(text);
    if (key.IsValid()) {
        const std::string encoded = EncodeSecret(key);
        assert(text.find(encoded) != std::string::npos);
        assert(DecodeSecret(encoded) == key);
        assert(key.VerifyPubKey(key.GetPubKey()));
    }
    const CExtKey ext = DecodeExtKey(text);
    if (ext.key.IsValid()) {
        const std::string encoded = EncodeExtKey(ext);
        assert(text.find(encoded) != std::string::npos);
        assert(DecodeExtKey(encoded) == ext);
        const CExtPubKey neutered = ext.Neuter();
        CExtKey child;
        CExtPubKey child_pub;
        if (ext.Derive(child, 1) && neutered.Derive(child_pub, 1)) assert(child.Neuter() == child_pub);
    }
    const CExtPubKey ext_pub = DecodeExtPubKey(text);
    if (ext_pub.pubkey.IsValid()) {
        const std::string encoded = EncodeExtPubKey(ext_pub);
        assert(text.find(encoded) != std::string::npos);
        assert(DecodeExtPubKey(encoded) == ext_pub);
        assert(ext_pub.pubkey.IsFullyValid());
    }
}
