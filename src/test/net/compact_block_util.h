#ifndef VORLENT_TEST_NET_COMPACT_BLOCK_UTIL_H
#define VORLENT_TEST_NET_COMPACT_BLOCK_UTIL_H

// Blocks of pool transactions for the reconstruction tests, and the short-id collision the
// compact block probe searched for among them.

#include <blockencodings.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/node/txmempool_fixture.h>

#include <cstdint>
#include <vector>

namespace compact_test {

/** A coinbase of the height, paying to OP_TRUE. */
inline CTransactionRef CoinbaseTx(int height)
{
    CMutableTransaction tx;
    tx.vin.resize(1);
    tx.vin[0].scriptSig = CScript() << height << OP_0;
    tx.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    return MakeTransactionRef(std::move(tx));
}

/** A block of a coinbase and the transactions on a fixed parent, with its proof of work under
 *  the selected chain's rules. */
inline CBlock BlockOf(const std::vector<CTransactionRef>& txs, int height = 1)
{
    CBlock block;
    block.nVersion = 0x20000000;
    block.hashPrevBlock = uint256::ONE;
    block.nTime = 1700000000;
    block.nBits = Params().GenesisBlock().nBits;
    block.vtx.push_back(CoinbaseTx(height));
    block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
    block.hashMerkleRoot = BlockMerkleRoot(block);
    while (!CheckProofOfWork(block.GetHash(), block.nBits, Params().GetConsensus())) ++block.nNonce;
    return block;
}

/** Pool transactions spending PoolConfirmed(first) .. PoolConfirmed(first + n - 1). */
inline std::vector<CTransactionRef> Txs(uint32_t first, size_t n)
{
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < n; ++i) txs.push_back(PoolTx({PoolConfirmed(first + i)}));
    return txs;
}

/** The regtest block and nonce whose keys the collision is for, and the two ids of
 *  PoolConfirmed whose spends share a short id under them ("compact_probe collide" found
 *  them among 2^25 candidates). */
inline constexpr uint32_t COLLISION_BLOCK{300};
inline constexpr uint64_t COLLISION_NONCE{0x5eed};
inline constexpr uint32_t COLLISION_FIRST_ID{20615127};
inline constexpr uint32_t COLLISION_SECOND_ID{22978906};

/** The compact form the collision is searched under. */
inline CBlockHeaderAndShortTxIDs CollisionCompact() { return {BlockOf(Txs(COLLISION_BLOCK, 3)), COLLISION_NONCE}; }

/** The short id under the compact block's keys of the pool transaction spending PoolConfirmed(id);
 *  tx is a spend of one such outpoint, reused. */
inline uint64_t ShortIdOfPoolTx(const CBlockHeaderAndShortTxIDs& compact, CMutableTransaction& tx, uint32_t id)
{
    tx.vin[0].prevout = PoolConfirmed(id);
    return compact.ShortIdOf(Wtxid::FromUint256(tx.GetHash().ToUint256()));
}

} // namespace compact_test

#endif // VORLENT_TEST_NET_COMPACT_BLOCK_UTIL_H
