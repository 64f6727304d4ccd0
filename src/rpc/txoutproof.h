#ifndef VORLENT_RPC_TXOUTPROOF_H
#define VORLENT_RPC_TXOUTPROOF_H

class CRPCTable;

/** Appends gettxoutproof and verifytxoutproof to t; before the RPC server starts. */
void RegisterTxoutProofRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_TXOUTPROOF_H
