#ifndef VORLENT_RPC_MINING_H
#define VORLENT_RPC_MINING_H

class CRPCTable;

/** Appends the mining commands to t; before the RPC server starts. */
void RegisterMiningRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_MINING_H
