// Block headers and filtered blocks (a header and a partial merkle tree) from peers: what
// reads writes back unchanged, and extracting the matches never reads outside the tree.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <hash.h>
#include <merkleblock.h>
#include <primitives/block.h>

FUZZ_TARGET(merkleblock)
{
    size_t used = 0;
    if (const auto header = fuzz::ReadFront<CBlockHeader>(buffer, used, [](DataStream& r) { CBlockHeader h; r >> h; return h; })) {
        assert(used == 80 && fuzz::Serialized(*header) == std::vector<uint8_t>(buffer.begin(), buffer.begin() + 80));
        assert(header->GetHash() == Hash(buffer.first(80)));
    }
    auto block = fuzz::ReadFront<CMerkleBlock>(buffer, used, [](DataStream& r) { CMerkleBlock m; r >> m; return m; });
    if (!block) return;
    const auto written = fuzz::Serialized(*block);
    assert(written.size() == used && fuzz::IsPrefix(written, buffer));

    std::vector<uint256> matches;
    std::vector<unsigned int> indexes;
    const uint256 root = block->txn.ExtractMatches(matches, indexes);
    assert(matches.size() == indexes.size());
    if (root.IsNull()) return;
    const unsigned int count = block->txn.GetNumTransactions();
    for (size_t i = 0; i < indexes.size(); ++i) {
        assert(indexes[i] < count);
        if (i > 0) assert(indexes[i - 1] < indexes[i]);
    }
    // A tree that checks once checks again, to the same result.
    std::vector<uint256> matches2;
    std::vector<unsigned int> indexes2;
    assert(block->txn.ExtractMatches(matches2, indexes2) == root && matches2 == matches && indexes2 == indexes);
}
