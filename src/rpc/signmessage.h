#ifndef VORLENT_RPC_SIGNMESSAGE_H
#define VORLENT_RPC_SIGNMESSAGE_H

class CRPCTable;

/** Appends verifymessage and signmessagewithprivkey to t; before the RPC server starts. */
void RegisterSignMessageRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_SIGNMESSAGE_H
