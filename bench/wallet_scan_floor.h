#ifndef VK_BENCH_WALLET_SCAN_FLOOR_H
#define VK_BENCH_WALLET_SCAN_FLOOR_H

#include <chain.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <set>
#include <vector>

/** Where the active chain's blocks lie on disk, genesis first: what a scan from genesis reads. */
inline std::vector<FlatFilePos> ActiveChainBlockPositions(ChainstateManager& chainman)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    std::vector<FlatFilePos> positions;
    const CChain& chain{chainman.ActiveChain()};
    for (int height = 0; height <= chain.Height(); ++height) positions.push_back(chain[height]->GetDataPos());
    return positions;
}

/** The bare scan no wallet rescan avoids: each block's bytes read and decoded, and every
 *  output's script looked up in the set. Returns the outputs found. */
inline size_t ReadDecodeAndMatch(const node::BlockManager& blockman, const std::vector<FlatFilePos>& positions,
                                 const std::set<CScript>& scripts)
{
    size_t found{0};
    std::vector<uint8_t> raw;
    for (const FlatFilePos& pos : positions) {
        if (!blockman.ReadRawBlockFromDisk(raw, pos)) std::abort();
        CBlock block;
        SpanReader{raw} >> SER_WITH_WITNESS(block);
        for (const CTransactionRef& tx : block.vtx) {
            for (const CTxOut& out : tx->vout) found += scripts.count(out.scriptPubKey);
        }
    }
    benchmark::DoNotOptimize(found);
    return found;
}

#endif // VK_BENCH_WALLET_SCAN_FLOOR_H
