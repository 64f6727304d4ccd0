// Records of the coins database and the undo files, as a damaged disk may hand them over:
// a record either fails with a stream error or reads to a value whose written form reads
// back to the same value and writes the same bytes again.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>
#include <test/fuzz/util.h>

#include <chain.h>
#include <consensus/amount.h>
#include <primitives/coin.h>
#include <undo.h>

#include <vector>

namespace {

bool SameCoin(const Coin& a, const Coin& b)
{
    return a.Code() == b.Code() && a.out == b.out;
}

template <typename T>
std::optional<T> StorageRead(Span<const uint8_t> bytes)
{
    size_t used = 0;
    return fuzz::ReadFront<T>(bytes, used, [](DataStream& r) { T v; r >> v; return v; });
}

void StorageCoin(Span<const uint8_t> bytes)
{
    const auto coin = StorageRead<Coin>(bytes);
    if (!coin) return;
    // An unspent coin is all the database ever stores; a record that reads as spent
    // must not reach the writer.
    if (coin->IsSpent()) return;
    // Out of range, the amount code wraps and does not round trip; validation refuses
    // such an amount before it could be written anywhere.
    if (!MoneyRange(coin->out.nValue)) return;
    const auto written = fuzz::Serialized(*coin);
    const auto again = StorageRead<Coin>(written);
    assert(again && SameCoin(*again, *coin));
    assert(fuzz::Serialized(*again) == written);
}

void StorageUndo(Span<const uint8_t> bytes)
{
    const auto undo = StorageRead<CBlockUndo>(bytes);
    if (!undo) return;
    for (const auto& tx : undo->vtxundo) {
        for (const auto& coin : tx.vprevout) {
            if (!MoneyRange(coin.out.nValue)) return;
        }
    }
    const auto written = fuzz::Serialized(*undo);
    const auto again = StorageRead<CBlockUndo>(written);
    assert(again && again->vtxundo.size() == undo->vtxundo.size());
    for (size_t i = 0; i < undo->vtxundo.size(); ++i) {
        const auto& a = undo->vtxundo[i].vprevout;
        const auto& b = again->vtxundo[i].vprevout;
        assert(a.size() == b.size());
        for (size_t j = 0; j < a.size(); ++j) assert(SameCoin(a[j], b[j]));
    }
    assert(fuzz::Serialized(*again) == written);
}

void StorageFileInfo(Span<const uint8_t> bytes)
{
    const auto info = StorageRead<CBlockFileInfo>(bytes);
    if (!info) return;
    const auto written = fuzz::Serialized(*info);
    const auto again = StorageRead<CBlockFileInfo>(written);
    assert(again && fuzz::Serialized(*again) == written);
    (void)info->ToString();
}

} // namespace

FUZZ_TARGET(storage)
{
    FuzzSplitter in{buffer};
    const int kind = in.IntegralInRange<int>(0, 2);
    const std::vector<uint8_t> bytes = in.RemainingBytes();
    switch (kind) {
    case 0: StorageCoin(bytes); break;
    case 1: StorageUndo(bytes); break;
    case 2: StorageFileInfo(bytes); break;
    }
}
