#ifndef VORLENT_CHAINPARAMS_H
#define VORLENT_CHAINPARAMS_H

#include <chainparamsbase.h>
#include <kernel/chainparams.h>

#include <memory>

class ArgsManager;

/** New parameters of chain; signet and regtest read their options from args
 *  and throw std::runtime_error with the user-facing text on a bad value. */
std::unique_ptr<const CChainParams> CreateChainParams(const ArgsManager& args, ChainType chain);

/** The selected chain parameters; selecting comes first. */
const CChainParams& Params();

/** Select the base and full parameters of chain (options read from gArgs). */
void SelectParams(ChainType chain);

void ReadSigNetArgs(const ArgsManager& args, CChainParams::SigNetOptions& options);
void ReadRegTestArgs(const ArgsManager& args, CChainParams::RegTestOptions& options);

#endif // VORLENT_CHAINPARAMS_H
