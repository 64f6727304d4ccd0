// Compact block payloads from peers, and the reconstruction they drive: a cmpctblock, then a
// getblocktxn, then a blocktxn whose transactions serve as the extra ring and as the missing ones.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <blockencodings.h>
#include <chainparams.h>
#include <kernel/mempool_options.h>
#include <streams.h>
#include <txmempool.h>
#include <util/translation.h>

#include <cassert>
#include <memory>
#include <vector>

namespace {
template <typename T>
std::optional<T> ReadPayload(Span<const uint8_t> buffer, size_t& used)
{
    return fuzz::ReadFront<T>(buffer, used, [](DataStream& r) {
        T obj;
        r >> obj;
        return obj;
    });
}
} // namespace

FUZZ_TARGET(blockencodings)
{
    // The block check reads the selected chain's rules.
    static const bool selected{[] {
        SelectParams(ChainType::REGTEST);
        return true;
    }()};
    (void)selected;
    static bilingual_str error;
    static CTxMemPool pool{kernel::MemPoolOptions{}, error};

    size_t used{0};
    const auto compact = ReadPayload<CBlockHeaderAndShortTxIDs>(buffer, used);
    Span<const uint8_t> rest{compact ? buffer.subspan(used) : buffer};
    if (compact) {
        assert(compact->TotalTxCount() <= 65535);
        assert(GetSerializeSize(*compact) == fuzz::Serialized(*compact).size());
    }
    const auto request = ReadPayload<BlockTxnRequest>(rest, used);
    if (request) {
        for (size_t i = 1; i < request->indexes.size(); ++i) assert(request->indexes[i - 1] < request->indexes[i]);
        // Strictly increasing indexes always write back, and to the bytes read.
        const auto written = fuzz::Serialized(*request);
        assert(written.size() == used && fuzz::IsPrefix(written, rest));
        rest = rest.subspan(used);
    }
    const auto response = ReadPayload<BlockTxnResponse>(rest, used);
    if (!compact) return;

    const std::vector<CTransactionRef> txs{response ? response->txs : std::vector<CTransactionRef>{}};
    PartiallyDownloadedBlock partial{&pool};
    if (partial.InitData(*compact, txs) != CompactReadStatus::COMPACT_READ_OK) return;
    size_t missing_count{0};
    for (size_t i = 0; i < compact->TotalTxCount(); ++i) missing_count += !partial.IsTxAvailable(i);
    std::vector<CTransactionRef> missing;
    for (size_t i = 0; i < missing_count && !txs.empty(); ++i) missing.push_back(txs[i % txs.size()]);
    CBlock block;
    const CompactReadStatus status{partial.FillBlock(block, missing)};
    if (status == CompactReadStatus::COMPACT_READ_OK || status == CompactReadStatus::COMPACT_READ_CHECK_FAILED) {
        assert(block.vtx.size() == compact->TotalTxCount());
    }
    // Consumed: never filled twice.
    assert(partial.FillBlock(block, missing) == CompactReadStatus::COMPACT_READ_INVALID);
}
