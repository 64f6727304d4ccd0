#ifndef VORLENT_POLICY_FEES_ARGS_H
#define VORLENT_POLICY_FEES_ARGS_H

#include <util/fs.h>

class ArgsManager;

/** fee_estimates.dat in the network-specific data directory. */
fs::path FeeestPath(const ArgsManager& argsman);

#endif // VORLENT_POLICY_FEES_ARGS_H
