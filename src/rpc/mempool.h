#ifndef VORLENT_RPC_MEMPOOL_H
#define VORLENT_RPC_MEMPOOL_H

#include <txmempool.h>

#include <vector>

class CRPCTable;
class UniValue;
struct RPCResult;

/** The documentation of MempoolEntryToJSON's 14 keys, to embed in an object result. */
std::vector<RPCResult> MempoolEntryResults();

/** Adds the 14 keys of one entry to info (an empty object). */
void MempoolEntryToJSON(const CTxMemPool& pool, UniValue& info, const CTxMemPoolEntry& e) EXCLUSIVE_LOCKS_REQUIRED(pool.cs);

/** The pool in listing order: txids, entries keyed by txid (verbose), or txids with the
 *  sequence number. Both flags together are refused before the pool is read. */
UniValue MempoolToJSON(const CTxMemPool& pool, bool verbose = false, bool include_mempool_sequence = false);

/** The pool summary, all of it read under one hold of the pool's lock. */
UniValue MempoolInfoToJSON(const CTxMemPool& pool);

/** Appends the mempool commands to t; before the RPC server starts. */
void RegisterMempoolRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_MEMPOOL_H
