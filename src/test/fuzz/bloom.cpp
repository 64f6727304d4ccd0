// Bloom filters a peer loads: any filter reads and, within the size limits, matches what
// was inserted, and matches transactions without faults.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>
#include <test/fuzz/util.h>

#include <common/bloom.h>
#include <primitives/transaction.h>

FUZZ_TARGET(bloom)
{
    size_t used = 0;
    auto filter = fuzz::ReadFront<CBloomFilter>(buffer, used, [](DataStream& r) { CBloomFilter f; r >> f; return f; });
    if (!filter) return;
    const auto written = fuzz::Serialized(*filter);
    assert(written.size() == used && fuzz::IsPrefix(written, buffer));
    if (!filter->IsWithinSizeConstraints()) return;

    FuzzSplitter in{buffer.subspan(used)};
    const std::vector<uint8_t> key = in.Bytes(100);
    filter->insert(key);
    assert(filter->contains(key));
    const COutPoint outpoint{Txid{}, in.Integral<uint32_t>()};
    filter->insert(outpoint);
    assert(filter->contains(outpoint));

    const std::vector<uint8_t> rest = in.RemainingBytes();
    SpanReader r{rest};
    try {
        const CTransaction tx{deserialize, SER_WITH_WITNESS, r};
        (void)filter->IsRelevantAndUpdate(tx);
    } catch (const std::ios_base::failure&) {
    }
}
