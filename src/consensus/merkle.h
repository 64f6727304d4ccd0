#ifndef VORLENT_CONSENSUS_MERKLE_H
#define VORLENT_CONSENSUS_MERKLE_H

#include <primitives/block.h>
#include <uint256.h>

#include <vector>

/**
 * The merkle root of the leaves: pairs are hashed level by level, an odd level's last entry
 * paired with itself. mutated (if given) reports a complete pair of equal entries at any
 * level, the sign that another leaf list shares this root. Zero for no leaves.
 */
uint256 ComputeMerkleRoot(std::vector<uint256> hashes, bool* mutated = nullptr);

/** The root over the txids of the block's transactions. */
uint256 BlockMerkleRoot(const CBlock& block, bool* mutated = nullptr);

/**
 * The root over the wtxids, with the zero hash standing for the coinbase. A block without
 * transactions gives the root of no leaves, the zero hash.
 */
uint256 BlockWitnessMerkleRoot(const CBlock& block, bool* mutated = nullptr);

#endif // VORLENT_CONSENSUS_MERKLE_H
