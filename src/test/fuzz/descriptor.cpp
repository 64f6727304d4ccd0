// Descriptor text: a failure always says why and leaves no keys behind; what parses prints
// back to text that parses to itself, and what it expands to infers to a descriptor again.
#include <test/fuzz/chains.h>
#include <test/fuzz/ecc.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <string>
#include <vector>

FUZZ_TARGET_INIT(descriptor, fuzz::InitEcc)
{
    FuzzSplitter in{buffer};
    fuzz::SelectChain(in.Integral<uint8_t>());
    const std::string text = in.RemainingString();
    // Long texts add nothing a short one cannot reach, and keep replays quick.
    if (text.size() > 4000) return;

    (void)GetDescriptorChecksum(text);
    FlatSigningProvider keys;
    std::string error;
    const auto desc = Parse(text, keys, error);
    if (!desc) {
        assert(!error.empty());
        assert(keys.keys.empty());
        return;
    }
    const std::string printed = desc->ToString();
    FlatSigningProvider again_keys;
    const auto again = Parse(printed, again_keys, error, /*require_checksum=*/true);
    assert(again);
    assert(again->ToString() == printed);
    assert(again->ToString(true) == desc->ToString(true));

    std::string priv;
    if (desc->ToPrivateString(keys, priv)) {
        FlatSigningProvider priv_keys;
        const auto from_priv = Parse(priv, priv_keys, error, true);
        assert(from_priv);
        assert(from_priv->ToString() == printed);
    }

    std::vector<CScript> scripts;
    FlatSigningProvider out;
    DescriptorCache cache;
    if (!desc->Expand(0, keys, scripts, out, &cache)) return;
    std::vector<CScript> cached;
    FlatSigningProvider cached_out;
    assert(desc->ExpandFromCache(0, cache, cached, cached_out));
    assert(cached == scripts);
    for (const CScript& script : scripts) {
        const auto inferred = InferDescriptor(script, out);
        assert(inferred);
        FlatSigningProvider unused;
        assert(Parse(inferred->ToString(), unused, error, true));
    }
}
