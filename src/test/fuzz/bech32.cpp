// Bech32 and bech32m: what decodes encodes back to the text in lower case; a valid text
// with one or two letters substituted does not decode, and the error locator names
// the substituted positions (or a closer explanation under the other variant).
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <bech32.h>
#include <util/strencodings.h>

#include <algorithm>

FUZZ_TARGET(bech32)
{
    FuzzSplitter in{buffer};
    const bool construct = in.Bool();
    if (!construct) {
        const std::string text = in.RemainingString();
        const bech32::DecodedString decoded = bech32::Decode(text);
        const auto [reason, locations] = bech32::LocateErrors(text);
        for (int pos : locations) assert(pos >= 0 && static_cast<size_t>(pos) < text.size());
        if (decoded.encoding == bech32::Encoding::NONE) {
            assert(!reason.empty());
            return;
        }
        assert(bech32::Encode(decoded.encoding, decoded.hrp, decoded.data) == ToLower(text));
        assert(reason.empty() && locations.empty());
        return;
    }

    static constexpr char charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    const bech32::Encoding encoding = in.Bool() ? bech32::Encoding::BECH32 : bech32::Encoding::BECH32M;
    const size_t hrp_len = in.IntegralInRange<size_t>(1, 20);
    std::string hrp;
    for (size_t i = 0; i < hrp_len; ++i) hrp += ToLower(static_cast<char>(in.IntegralInRange<int>(33, 126)));
    const size_t data_len = in.IntegralInRange<size_t>(0, 90 - 7 - hrp_len);
    std::vector<uint8_t> data;
    for (size_t i = 0; i < data_len; ++i) data.push_back(in.IntegralInRange<uint8_t>(0, 31));
    std::string text = bech32::Encode(encoding, hrp, data);
    assert(text.size() <= 90);
    const bech32::DecodedString decoded = bech32::Decode(text);
    assert(decoded.encoding == encoding && decoded.hrp == hrp && decoded.data == data);

    // Substitutions after the separator, at distinct positions.
    const size_t first = hrp.size() + 1;
    const size_t count = in.IntegralInRange<size_t>(0, 2);
    std::vector<int> changed;
    for (size_t i = 0; i < count; ++i) {
        const size_t pos = first + in.IntegralInRange<size_t>(0, text.size() - first - 1);
        if (std::find(changed.begin(), changed.end(), int(pos)) != changed.end()) continue;
        const char* now = std::find(charset, charset + 32, text[pos]);
        text[pos] = charset[(now - charset + in.IntegralInRange<int>(1, 31)) % 32];
        changed.push_back(int(pos));
    }
    std::sort(changed.begin(), changed.end());
    auto [reason, locations] = bech32::LocateErrors(text);
    std::sort(locations.begin(), locations.end());
    if (changed.empty()) {
        assert(reason.empty() && locations.empty());
        return;
    }
    assert(bech32::Decode(text).encoding == bech32::Encoding::NONE);
    // Every text within two letters of a code word has one explanation per variant; the
    // locator keeps the shorter one and, on a tie, the bech32 one. So a bech32 text shows
    // its own substitutions unless a bech32m word lies closer, and a bech32m one at least
    // some explanation.
    assert(!locations.empty() && locations.size() <= 2);
    if (encoding == bech32::Encoding::BECH32 && locations.size() >= changed.size()) assert(locations == changed);
}
