#ifndef VORLENT_KERNEL_GENESIS_H
#define VORLENT_KERNEL_GENESIS_H

#include <consensus/amount.h>
#include <primitives/block.h>

#include <cstdint>

/** The headline carried in every genesis coinbase: 62 bytes of printable ASCII. */
extern const char* const GENESIS_HEADLINE;

/** The genesis block every chain starts from: one coinbase paying reward to a
 *  fixed key, with the given header time, nonce and compact target. */
CBlock BuildGenesisBlock(uint32_t nTime, uint32_t nNonce, uint32_t nBits, const CAmount& genesisReward);

#endif // VORLENT_KERNEL_GENESIS_H
