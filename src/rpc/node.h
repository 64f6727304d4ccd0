#ifndef VORLENT_RPC_NODE_H
#define VORLENT_RPC_NODE_H

class CRPCTable;

/** Appends the node control commands (getmemoryinfo, logging, getindexinfo) and the test-only
 *  ones (setmocktime, mockscheduler, echo, echojson, echoipc) to t; before the RPC server starts. */
void RegisterNodeRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_NODE_H
