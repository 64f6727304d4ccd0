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
#include <test/init/stored_block.h>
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

using test_chain::StoreBesideGenesis;

#endif // VK_BENCH_STORED_BLOCK_H
