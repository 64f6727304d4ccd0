// Address texts of all five chains: a valid one encodes back to itself (bech32 ones in
// lower case, Base58 ones without surrounding white space) and decodes to the same
// destination again; an invalid one gives a reason and error positions inside the text.
#include <test/fuzz/chains.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <addresstype.h>
#include <key_io.h>
#include <util/strencodings.h>
#include <util/string.h>

FUZZ_TARGET(destination)
{
    FuzzSplitter in{buffer};
    fuzz::SelectChain(in.Integral<uint8_t>());
    const std::string text = in.RemainingString();
    std::string error;
    std::vector<int> locations;
    const CTxDestination dest = DecodeDestination(text, error, &locations);
    assert(IsValidDestination(dest) == IsValidDestinationString(text));
    if (!IsValidDestination(dest)) {
        assert(!error.empty());
        for (int pos : locations) assert(pos >= 0 && static_cast<size_t>(pos) < text.size());
        return;
    }
    assert(error.empty() && locations.empty());
    const std::string encoded = EncodeDestination(dest);
    // Base58 texts may carry white space around them; bech32 ones may be upper case.
    assert(encoded == TrimString(text, " \f\n\r\t\v") || encoded == ToLower(text));
    assert(DecodeDestination(encoded) == dest);
    const CScript script = GetScriptForDestination(dest);
    CTxDestination extracted;
    if (ExtractDestination(script, extracted)) assert(extracted == dest);
}
