#ifndef VORLENT_TEST_NODE_SNAPSHOT_LOAD_FIXTURE_H
#define VORLENT_TEST_NODE_SNAPSHOT_LOAD_FIXTURE_H

#include <test/node/activation_fixture.h>

#include <kernel/coinstats.h>
#include <node/utxo_snapshot.h>
#include <serialize.h>
#include <streams.h>
#include <test/node/util/snapshot_writer.h>
#include <test/util/tempdir.h>
#include <txdb.h>

#include <gtest/gtest.h>

#include <cassert>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace snapshot_test {

/** Regtest with the snapshots a test names in place of the built-in ones. */
class SnapshotParams : public CChainParams
{
public:
    SnapshotParams(const CChainParams& base, std::vector<AssumeutxoData> rows) : CChainParams(base) { snapshots = std::move(rows); }
};

/** A snapshot file in memory with the offsets of its parts, so a test can cut or change it. */
struct SnapshotImage {
    std::vector<unsigned char> bytes;
    uint256 base;
    uint64_t coins{0};
    //! Where each group and each coin record (its output index) starts.
    std::vector<size_t> group_offsets;
    std::vector<size_t> coin_offsets;
};

/** How a test alters the written file. */
struct ImageOptions {
    std::optional<uint64_t> header_count;
    //! Added to the count of the last group.
    uint64_t last_group_extra{0};
};

/** The header and the coin groups in the coins database's order (the map's), as the test
 *  library's writer writes them. */
inline SnapshotImage WriteImage(const CChainParams& params, const uint256& base, const std::map<COutPoint, Coin>& coins,
                                const ImageOptions& opts = {})
{
    SnapshotImage out;
    out.base = base;
    out.coins = opts.header_count.value_or(coins.size());
    test_util::TempDir scratch;
    const fs::path file_path = scratch.path() / "image";
    const std::vector<std::pair<COutPoint, Coin>> list(coins.begin(), coins.end());
    test_chain::WriteCoinsSnapshot(file_path, params.MessageStart(), base, list, opts.header_count);
    // Where the writer put each group and coin: groups follow the txids as they change.
    size_t last_count_offset = 0;
    size_t at = node::SNAPSHOT_HEADER_SIZE;
    for (size_t i = 0; i < list.size();) {
        size_t n = 0;
        while (i + n < list.size() && list[i + n].first.hash == list[i].first.hash) ++n;
        out.group_offsets.push_back(at);
        last_count_offset = at + 32;
        at = last_count_offset + GetSizeOfCompactSize(n);
        for (size_t k = 0; k < n; ++k, ++i) {
            out.coin_offsets.push_back(at);
            at += GetSizeOfCompactSize(list[i].first.n) + GetSerializeSize(list[i].second);
        }
    }
    std::ifstream in{file_path, std::ios::binary};
    out.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (opts.last_group_extra) {
        // Counts here stay below 253: one byte.
        assert(out.bytes.at(last_count_offset) + opts.last_group_extra < 253);
        out.bytes[last_count_offset] += opts.last_group_extra;
    }
    return out;
}

/** The image as a file, read from just after its header as loading expects. */
inline std::unique_ptr<AutoFile> OpenImage(const fs::path& file_path, const std::vector<unsigned char>& bytes, size_t skip = 51)
{
    {
        AutoFile out{fsbridge::fopen(file_path, "wb")};
        out.write(MakeByteSpan(bytes));
    }
    auto in = std::make_unique<AutoFile>(fsbridge::fopen(file_path, "rb"));
    in->seek(static_cast<int64_t>(skip), SEEK_SET);
    return in;
}

/** The serialised hash of a coins database, as completion computes it. */
inline uint256 StatsHash(CCoinsViewDB& db, node::BlockManager& blockman)
{
    const auto stats = kernel::ComputeUTXOStats(kernel::CoinStatsHashType::HASH_SERIALIZED, &db, blockman, {});
    EXPECT_TRUE(stats);
    return stats ? stats->hashSerialized : uint256{};
}

} // namespace snapshot_test

#endif // VORLENT_TEST_NODE_SNAPSHOT_LOAD_FIXTURE_H
