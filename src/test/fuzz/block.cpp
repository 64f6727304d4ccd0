// Blocks from peers and block files: what reads writes back to the bytes it took, its
// hash is that of its 80 header bytes, and the merkle roots of its transactions compute.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <consensus/merkle.h>
#include <hash.h>
#include <primitives/block.h>

FUZZ_TARGET(block)
{
    for (const TransactionSerParams& params : {SER_WITH_WITNESS, SER_NO_WITNESS}) {
        size_t used = 0;
        const auto block = fuzz::ReadFront<CBlock>(buffer, used, [&](DataStream& r) {
            CBlock b;
            ParamsStream ps{r, params};
            ps >> b;
            return b;
        });
        if (!block) continue;
        const auto written = fuzz::Serialized(params(*block));
        assert(written.size() == used && fuzz::IsPrefix(written, buffer));

        const auto header = fuzz::Serialized(block->GetBlockHeader());
        assert(header.size() == 80 && fuzz::IsPrefix(header, buffer));
        assert(block->GetHash() == Hash(header));
        assert(block->GetBlockHeader().GetHash() == block->GetHash());

        bool mutated = false;
        const uint256 root = BlockMerkleRoot(*block, &mutated);
        if (block->vtx.empty()) assert(root.IsNull());
        if (!block->vtx.empty()) {
            bool wmutated = false;
            (void)BlockWitnessMerkleRoot(*block, &wmutated);
            // One transaction: its txid is the root, never a mutation.
            if (block->vtx.size() == 1) assert(root == block->vtx[0]->GetHash().ToUint256() && !mutated);
        }
    }
}
