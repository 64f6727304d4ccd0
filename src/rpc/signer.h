#ifndef VORLENT_RPC_SIGNER_H
#define VORLENT_RPC_SIGNER_H

class CRPCTable;

/** Adds the external-signer commands (enumeratesigners) to t. */
void RegisterSignerRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_SIGNER_H
