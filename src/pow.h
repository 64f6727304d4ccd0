#ifndef VORLENT_POW_H
#define VORLENT_POW_H

#include <consensus/params.h>

#include <cstdint>

class CBlockHeader;
class CBlockIndex;
class uint256;

/** The compact target the block after pindexLast must carry; pindexLast must not be null. */
unsigned int GetNextWorkRequired(const CBlockIndex* pindexLast, const CBlockHeader* pblock, const Consensus::Params&);
/** The target after a retarget of the period that started at nFirstBlockTime. */
unsigned int CalculateNextWorkRequired(const CBlockIndex* pindexLast, int64_t nFirstBlockTime, const Consensus::Params&);

/** Whether the hash meets the compact target and the target is valid and within the limit. */
bool CheckProofOfWork(uint256 hash, unsigned int nBits, const Consensus::Params&);

/**
 * Whether a header at height may change the target from old_nbits to new_nbits, for headers
 * that arrive without their ancestors' index entries.
 */
bool PermittedDifficultyTransition(const Consensus::Params& params, int64_t height, uint32_t old_nbits, uint32_t new_nbits);

#endif // VORLENT_POW_H
