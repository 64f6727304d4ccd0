#include <consensus/merkle.h>

#include <crypto/sha256.h>

uint256 ComputeMerkleRoot(std::vector<uint256> hashes, bool* mutated)
{
    bool mutation = false;
    while (hashes.size() > 1) {
        if (mutated) {
            for (size_t pos = 0; pos + 1 < hashes.size(); pos += 2) {
                if (hashes[pos] == hashes[pos + 1]) mutation = true;
            }
        }
        if (hashes.size() & 1) hashes.push_back(hashes.back());
        // One batched call per level lets the multi-way SHA-256 engines work.
        SHA256D64(hashes[0].begin(), hashes[0].begin(), hashes.size() / 2);
        hashes.resize(hashes.size() / 2);
    }
    if (mutated) *mutated = mutation;
    if (hashes.size() == 0) return uint256();
    return hashes[0];
}

uint256 BlockMerkleRoot(const CBlock& block, bool* mutated)
{
    std::vector<uint256> leaves;
    // One spare slot for the duplicate an odd count needs, so the level loop never reallocates.
    leaves.reserve(block.vtx.size() + (block.vtx.size() & 1));
    for (const auto& tx : block.vtx) leaves.push_back(tx->GetHash().ToUint256());
    return ComputeMerkleRoot(std::move(leaves), mutated);
}

uint256 BlockWitnessMerkleRoot(const CBlock& block, bool* mutated)
{
    std::vector<uint256> leaves;
    if (block.vtx.empty()) return ComputeMerkleRoot(std::move(leaves), mutated);
    leaves.reserve(block.vtx.size() + (block.vtx.size() & 1));
    leaves.emplace_back(); // the coinbase's wtxid is taken as zero
    for (size_t s = 1; s < block.vtx.size(); s++) leaves.push_back(block.vtx[s]->GetWitnessHash().ToUint256());
    return ComputeMerkleRoot(std::move(leaves), mutated);
}
