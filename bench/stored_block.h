#ifndef VK_BENCH_STORED_BLOCK_H
#define VK_BENCH_STORED_BLOCK_H

#include "timing.h"

#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <random.h>
#include <script/script.h>
#include <test/init/rpc_test_node.h>
#include <pow.h>
#include <primitives/block.h>
#include <undo.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <vector>

/** Options of a genesis-only RPC node for rows that store their own block (no result check). */
inline rpc_test::RpcNodeOptions StoredBlockNodeOptions()
{
    rpc_test::RpcNodeOptions options{rpc_test::RpcNodeOptions::Genesis(/*with_pool=*/false)};
    options.args = {{"-rpcdoccheck", "0"}};
    return options;
}

/** A coinbase paying 50 coins to a random witness key hash, to head a stored block. */
inline CTransactionRef StoredBlockCoinbase(FastRandomContext& rng)
{
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].scriptSig = CScript() << 1 << OP_0;
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_0 << rng.RandomBytes(20));
    return MakeTransactionRef(std::move(coinbase));
}

/** An input spending a random outpoint with a P2WPKH-shaped witness (signature, key). */
inline CTxIn StoredBlockWitnessInput(FastRandomContext& rng, uint32_t n)
{
    CTxIn input{COutPoint{Txid::FromUint256(rng.Random256()), n}};
    std::vector<unsigned char> sig{rng.RandomBytes(71)};
    sig[0] = 0x30;
    sig.push_back(0x01);
    std::vector<unsigned char> pubkey{rng.RandomBytes(33)};
    pubkey[0] = 0x02;
    input.scriptWitness.stack = {sig, pubkey};
    return input;
}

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

#endif // VK_BENCH_STORED_BLOCK_H
