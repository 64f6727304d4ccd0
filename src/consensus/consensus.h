#ifndef VORLENT_CONSENSUS_CONSENSUS_H
#define VORLENT_CONSENSUS_CONSENSUS_H

#include <cstdint>
#include <cstdlib>

/** The largest block weight (3 x legacy bytes + total bytes) the rules allow. */
static const unsigned int MAX_BLOCK_WEIGHT = 4000000;
/** Weight units per virtual byte. */
static const int WITNESS_SCALE_FACTOR = 4;
/** Blocks a coinbase output must wait before it can be spent. */
static const int COINBASE_MATURITY = 100;

/** Enforce relative lock times (sequence locks). */
static constexpr unsigned int LOCKTIME_FLAG_VERIFY_SEQUENCE = (1 << 0);

#endif // VORLENT_CONSENSUS_CONSENSUS_H
