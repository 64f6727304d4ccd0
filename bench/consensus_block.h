#ifndef VK_BENCH_CONSENSUS_BLOCK_H
#define VK_BENCH_CONSENSUS_BLOCK_H

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>

#include <utility>
#include <vector>

/**
 * About 1 MB, 2,000 transactions of two inputs and two outputs: every other one spends two
 * 2-of-3 witness script outputs, the rest two key-hash outputs with their keys in scriptSig.
 * Deterministic; no proof of work and no merkle root.
 */
inline CBlock ConsensusBenchBlock()
{
    CBlock block;
    block.nBits = 0x1d00ffff;
    uint32_t seed = 1;
    auto next = [&] { seed = seed * 1103515245 + 12345; return seed; };
    auto bytes = [&](size_t n) { std::vector<unsigned char> v(n); for (auto& b : v) b = next() >> 24; return v; };
    for (int t = 0; t < 2000; ++t) {
        CMutableTransaction tx;
        const bool witness = t % 2;
        for (int i = 0; i < 2; ++i) {
            uint256 prev;
            for (auto& b : prev) b = next() >> 24;
            CTxIn in(Txid::FromUint256(prev), next() % 4);
            if (witness) {
                in.scriptWitness.stack = {{}, bytes(72), bytes(72), bytes(105)};
            } else {
                in.scriptSig = CScript() << bytes(72) << bytes(33);
            }
            tx.vin.push_back(in);
        }
        for (int o = 0; o < 2; ++o) {
            if (witness) {
                tx.vout.emplace_back(next(), CScript() << OP_0 << bytes(32));
            } else {
                tx.vout.emplace_back(next(), CScript() << OP_DUP << OP_HASH160 << bytes(20) << OP_EQUALVERIFY << OP_CHECKSIG);
            }
        }
        block.vtx.push_back(MakeTransactionRef(std::move(tx)));
    }
    return block;
}

#endif // VK_BENCH_CONSENSUS_BLOCK_H
