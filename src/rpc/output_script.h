#ifndef VORLENT_RPC_OUTPUT_SCRIPT_H
#define VORLENT_RPC_OUTPUT_SCRIPT_H

#include <string>

class CRPCTable;

/** The descriptors of the help examples of deriveaddresses and getdescriptorinfo (main-kiv keys). */
extern const std::string EXAMPLE_RANGED_DESCRIPTOR;
extern const std::string EXAMPLE_KEY_DESCRIPTOR;

/** Appends validateaddress, createmultisig, deriveaddresses and getdescriptorinfo to t;
 *  before the RPC server starts. */
void RegisterOutputScriptRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_OUTPUT_SCRIPT_H
