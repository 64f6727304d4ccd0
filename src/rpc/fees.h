#ifndef VORLENT_RPC_FEES_H
#define VORLENT_RPC_FEES_H

class CRPCTable;

/** Appends the fee estimation commands to t; before the RPC server starts. */
void RegisterFeeRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_FEES_H
