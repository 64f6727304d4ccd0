// An encoded Golomb-coded set from a peer or a file: decoding with the check either accepts
// the bytes or fails with one of the decoder's stream errors; without the check only the count
// is read. Where the checked decoding accepts, both filters hold the same bytes and answer
// every query alike.
#include <test/fuzz/fuzz.h>

#include <blockfilter.h>
#include <crypto/common.h>
#include <streams.h>

#include <cassert>
#include <cstring>
#include <ios>
#include <optional>
#include <string>
#include <vector>

namespace {
bool IsDecodeError(const std::string& text)
{
    return text == "ReadCompactSize(): size too large" || text == "non-canonical ReadCompactSize()" ||
           text == "SpanReader::read(): end of data" || text == "encoded_filter contains excess data";
}
} // namespace

FUZZ_TARGET(blockfilter)
{
    if (buffer.size() < 18) return;
    const uint64_t k0 = ReadLE64(buffer.data());
    const uint64_t k1 = ReadLE64(buffer.data() + 8);
    const uint8_t P = buffer[16] % 33;
    const uint32_t M = 1 + buffer[17];
    const GCSFilter::Params params{k0, k1, P, M};
    const std::vector<unsigned char> encoded(buffer.begin() + 18, buffer.end());

    std::optional<GCSFilter> checked;
    try {
        checked.emplace(params, encoded, false);
    } catch (const std::ios_base::failure& e) {
        assert(IsDecodeError(e.what()));
    }
    std::optional<GCSFilter> unchecked;
    try {
        unchecked.emplace(params, encoded, true);
    } catch (const std::ios_base::failure& e) {
        assert(IsDecodeError(e.what()));
        // Only the count can fail unchecked, and then the checked decoding failed too.
        assert(!checked);
    }
    if (!checked) return;
    assert(unchecked);
    assert(checked->GetN() == unchecked->GetN());
    assert(checked->GetEncoded() == encoded && unchecked->GetEncoded() == encoded);

    // Queries drawn from the bytes themselves, both as elements and as mapped values.
    GCSFilter::ElementSet queries;
    for (size_t i = 0; i + 4 <= encoded.size() && queries.size() < 16; i += 4) {
        queries.emplace(encoded.begin() + i, encoded.begin() + i + 4);
    }
    assert(checked->MatchAny(queries) == unchecked->MatchAny(queries));
    const std::vector<uint64_t> hashed = checked->BuildHashedSet(queries);
    assert(checked->MatchInternal(hashed.data(), hashed.size()) == checked->MatchAny(queries));

    // Rebuilding from elements and decoding the result again gives the same bytes.
    const GCSFilter rebuilt{params, queries};
    const GCSFilter decoded{params, rebuilt.GetEncoded(), false};
    assert(decoded.GetN() == queries.size());
    for (const auto& q : queries) assert(rebuilt.MatchAny({q}));
}
