#ifndef VORLENT_WALLET_RPC_DESCRIPTORS_H
#define VORLENT_WALLET_RPC_DESCRIPTORS_H

// The fields of an import request that both descriptor importers read the same way (its
// timestamp, and the range of a ranged descriptor), the rescan both importers end with, and the
// commands that import and list the descriptors of a descriptor wallet. The readers throw JSONRPCError objects for what a request
// got wrong.

#include <univalue/univalue.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class RPCHelpMan;

namespace wallet {
class CWallet;
class WalletRescanReserver;

/** The request's "timestamp": a number (exactly, as a 64-bit integer) or "now" for `now`.
 *  No minimum is applied: each importer raises the value itself. Missing, or of another type:
 *  -3. A number that is no 64-bit integer throws UniValue's plain "JSON integer out of range". */
int64_t ImportTimestampFromRequest(const UniValue& data, int64_t now);

/** The inclusive [begin, end] of a "range" a wallet imports: ParseDescriptorRange's rules, and
 *  an end of 2^31 - 1 refused as too high as well, whose exclusive end (end + 1) the 32-bit
 *  range field of a wallet descriptor record could not hold. */
std::pair<int64_t, int64_t> ParseImportDescriptorRange(const UniValue& value);

/** The index range a descriptor import keeps, its end exclusive, and the next index. */
struct ImportDescriptorRange {
    int64_t range_start{0};
    int64_t range_end{1};
    int64_t next_index{0};
};

/** The range and next index of an importdescriptors request for a descriptor that is ranged
 *  or not: "range" only for a ranged one (-8), else [0, keypool_size) with a warning;
 *  "next_index" read for a ranged one only, inside the range (-8). */
ImportDescriptorRange ImportDescriptorRangeFromRequest(const UniValue& data, bool is_ranged, int64_t keypool_size,
                                                       std::vector<bilingual_str>& warnings);

/** The error of an import call that a shutdown ended at the request after `results` (those of
 *  the requests before it): -1 with `cause`, how many requests were stored, and whether the
 *  request it met was stored in part (`stored_part` says what of it) or not at all, so that a
 *  caller knows which to send again. */
[[noreturn]] void ThrowImportInterrupted(const std::string& cause, const UniValue& results, size_t requests, const std::string& stored_part = {});

/** What an import call's requests gave, before its rescan: each request's result, the earliest
 *  of their timestamps (or of the wallet's last block), the chain's time past median, and
 *  whether a rescan is wanted. */
struct ImportedRequests {
    UniValue response{UniValue::VType::Array};
    int64_t lowest{0};
    int64_t now{0};
    bool rescan{false};
};

/** The rescan after an import, from its lowest timestamp: -1 "Rescan aborted by user." when
 *  aborted; otherwise the results, where a request whose time the scan could not reach (one
 *  that succeeded) answers -1 with `failure` of its timestamp and the time the scan reached. */
UniValue RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, const UniValue& requests, ImportedRequests imported,
                           const std::function<std::string(int64_t timestamp, int64_t scanned_time)>& failure);

RPCHelpMan importdescriptors();
RPCHelpMan listdescriptors();
} // namespace wallet

#endif // VORLENT_WALLET_RPC_DESCRIPTORS_H
