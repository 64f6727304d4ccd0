#ifndef VORLENT_TEST_INIT_STORED_BLOCK_H
#define VORLENT_TEST_INIT_STORED_BLOCK_H

#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <undo.h>

#include <cstdlib>
#include <mutex>

namespace test_chain {

/**
 * Makes block a child of genesis (header fields, merkle root, proof of work) and stores it
 * with its undo record in the block index without validation: its scripts are never run.
 */
inline const CBlockIndex* StoreBesideGenesis(node::BlockManager& blockman, const CChainParams& params, CBlock& block, const CBlockUndo& undo)
{
    block.nVersion = 0x20000000;
    block.hashPrevBlock = params.GenesisBlock().GetHash();
    block.nTime = params.GenesisBlock().nTime + 600;
    block.nBits = params.GenesisBlock().nBits;
    block.hashMerkleRoot = BlockMerkleRoot(block);
    while (!CheckProofOfWork(block.GetHash(), block.nBits, params.GetConsensus())) ++block.nNonce;

    std::lock_guard<RecursiveMutex> lock{cs_main};
    CBlockIndex* best{nullptr};
    CBlockIndex* entry{blockman.AddToBlockIndex(block, best)};
    const FlatFilePos pos{blockman.SaveBlockToDisk(block, 1)};
    if (pos.IsNull()) std::abort();
    entry->nFile = pos.nFile;
    entry->nBlockDataPos = pos.nPos;
    entry->nTx = block.vtx.size();
    entry->nStatus |= BLOCK_HAVE_DATA;
    BlockValidationState state;
    if (!blockman.WriteUndoDataForBlock(undo, state, *entry)) std::abort();
    return entry;
}

} // namespace test_chain

#endif // VORLENT_TEST_INIT_STORED_BLOCK_H
