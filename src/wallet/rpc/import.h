#ifndef VORLENT_WALLET_RPC_IMPORT_H
#define VORLENT_WALLET_RPC_IMPORT_H

// Importing keys, public keys, addresses and scripts into a legacy wallet one at a time or in
// batches, and the rescan that follows them; funds proven by a merkle proof.
// Threads: the command bodies run on an RPC worker thread; the helpers hold no lock of their own
// unless they say so.

#include <key.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <univalue/univalue.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class RPCHelpMan;

namespace wallet {
class CWallet;
class WalletRescanReserver;

/** Rescans from start_time (less the timestamp window) under the held reservation: -1 when the
 *  user aborted, -4 when the scan stopped short of the tip. The caller holds no wallet lock;
 *  what was imported before stays whatever this reports. */
RPCHelpMan importaddress();
RPCHelpMan importmulti();
RPCHelpMan importprivkey();
RPCHelpMan importprunedfunds();
RPCHelpMan importpubkey();
RPCHelpMan removeprunedfunds();

void RescanAfterImport(CWallet& wallet, const WalletRescanReserver& reserver, int64_t start_time, bool update);

/** Where a script being walked sits: the request's output script, a redeem script reached
 *  through P2SH, or a witness script reached through P2WSH (native or inside P2SH). */
enum class ScriptContext {
    TOP,
    INSIDE_P2SH,
    INSIDE_P2WSH,
};

/** The scripts and key origins one import request brings. */
struct ImportBundle {
    //! Taken out when a level uses it: one still here afterwards was not used.
    std::optional<CScript> redeem_script;
    std::optional<CScript> witness_script;
    //! Redeem and witness scripts the output needs, and a native P2WSH or P2WPKH output itself.
    std::set<CScript> import_scripts;
    //! Every key the script refers to; true when solving needs it, false when the script
    //! carries the public key itself.
    std::map<CKeyID, bool> used_keys;
    std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>> key_origins;
};

/** What one request hands to the wallet's import operations. */
struct ImportCollections {
    ImportBundle bundle;
    std::map<CKeyID, CPubKey> pubkey_map;
    std::map<CKeyID, CKey> privkey_map;
    std::set<CScript> script_pub_keys;
    //! In the order given; ids may repeat, and ids later dropped from pubkey_map stay.
    std::vector<CKeyID> ordered_pubkeys;
    bool have_solving_data{false};
};

/** Walks the script, filling the bundle's key usage and scripts to import: empty when the data
 *  renders it solvable, else why not. Throws -5 for a nesting no script may have. */
std::string RecurseImportData(const CScript& script, ImportBundle& bundle, ScriptContext script_ctx);
/** Reads the address or hex script form of a request into the collections; its warnings.
 *  Throws the request's JSON-RPC errors, and UniValue's type errors. */
UniValue GatherScriptPubKeyRequest(const UniValue& data, ImportCollections& out);
/** The same for the descriptor form. `interrupted`, when given, is asked before each position
 *  of the range: once it answers true, an ImportInterrupted naming the descriptor ends it. */
UniValue GatherDescriptorRequest(const UniValue& data, ImportCollections& out, const std::function<bool()>& interrupted = {});
} // namespace wallet

#endif // VORLENT_WALLET_RPC_IMPORT_H
