#ifndef VORLENT_WALLET_RPC_UTIL_H
#define VORLENT_WALLET_RPC_UTIL_H

// What every wallet command body starts from: which wallet the call addresses, whether it may
// touch private keys now, whether the wallet is of the right kind, and how a failed wallet
// operation becomes an RPC error. Each failure is a thrown JSONRPCError object.
// Threads: any RPC thread; the helpers hold no lock of their own (the registry functions take
// the context's wallet-list mutex for the lookup only).

#include <rpc/util.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <univalue/univalue.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/types.h>

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class JSONRPCRequest;

namespace wallet {
class ScriptPubKeyMan;
class CWallet;
class WalletRescanReserver;
class LegacyScriptPubKeyMan;
struct WalletContext;

/** The note the help texts of the commands that need the keys unlocked end with. */
extern const std::string HELP_REQUIRING_PASSPHRASE;
/** The "lastprocessedblock" entry that AppendLastProcessedBlock writes. */
extern const RPCResult LAST_PROCESSED_BLOCK_RESULT;

/** The URL-decoded rest of a "/wallet/" URI (slashes included); false, name unchanged, for any
 *  other URI. A name holding a NUL byte is refused (-8): the file system would cut it short. */
bool GetWalletNameFromJSONRPCRequest(const JSONRPCRequest& request, std::string& wallet_name);
/** The endpoint's wallet name, which a non-null name argument must equal (-8 otherwise), else
 *  the argument's (a NUL byte refused); nothing when neither names a wallet. */
std::optional<std::string> WalletNameOfEndpointOrArgument(const JSONRPCRequest& request, const UniValue& name);
/** The wallet the call addresses, never null: by the endpoint's name, else the only one. */
std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request);
/** The wallet context the loader's wrapper put into the request; -32603 without one. */
WalletContext& EnsureWalletContext(const std::any& context);

/** The passphrase argument in locked memory, NUL bytes kept; -8 when it is longer than `limit`:
 *  MAX_PASSPHRASE_SIZE for one the wallet is to keep, MAX_OPENING_PASSPHRASE_SIZE for one that
 *  opens it. */
SecureString PassphraseFromArgument(const UniValue& value, size_t limit);

void EnsureWalletIsUnlocked(const CWallet& wallet);
/** A wallet that stopped following the chain catches up before a scan or an import of confirmed
 *  transactions (the reservation held); its refusal otherwise, naming the wallet and the cause. */
void EnsureWalletFollowsChain(CWallet& wallet, const WalletRescanReserver& reserver);
/** The refusal (-4) of a command whose write the wallet's file refused: the command's own text
 *  first, then the wallet and the database's cause (a batch's LastError, or none). */
UniValue WalletWriteRefusal(const std::string& text, const CWallet& wallet, const std::string& db_error);
LegacyScriptPubKeyMan& EnsureLegacyScriptPubKeyMan(CWallet& wallet, bool create = false);
const LegacyScriptPubKeyMan& EnsureConstLegacyScriptPubKeyMan(const CWallet& wallet);

/** The "avoid_reuse" argument: the wallet's flag when null; true needs the flag (-4). */
bool GetAvoidReuseFlag(const CWallet& wallet, const UniValue& param);
/** Null: true exactly for a wallet without private keys. */
bool ParseIncludeWatchonly(const UniValue& include_watchonly, const CWallet& wallet);
/** Null is the empty label; "*" is refused (-11). */
std::string LabelFromValue(const UniValue& value);
/**
 * "parent_descs" for the entries of one listing: the descriptors of the wallet that produce the
 * script, with checksums. The entries of a listing mostly share a few descriptors, and a text
 * (base58 of each extended key) costs more than the rest of an entry, so each descriptor's text
 * is rendered once. Lives for one call under the wallet's lock, while its managers stay as they are.
 */
class ParentDescriptors
{
public:
    explicit ParentDescriptors(const CWallet& wallet) : m_wallet{wallet} {}
    void Push(const CScript& script_pubkey, UniValue& entry);
    /** The texts in the order of the wallet's managers, valid until the next call. With keep
     *  the list stays for the script's later coins: a listing keeps only those of the scripts
     *  that pay several of its coins, so that its memory is not a second copy of its reply. */
    const std::vector<const std::string*>& Texts(const CScript& script_pubkey, bool keep = true);

private:
    const CWallet& m_wallet;
    //! Node-based: the lists point into it.
    std::unordered_map<const ScriptPubKeyMan*, std::string> m_texts;
    std::map<CScript, std::vector<const std::string*>> m_by_script;
    std::vector<const std::string*> m_unkept;
};
/** Throws the error of a failed load or restore (code by status) when wallet is null. */
void HandleWalletError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus& status, bilingual_str& error);
/** "lastprocessedblock": hash and height. The caller holds the wallet's lock. */
void AppendLastProcessedBlock(UniValue& entry, const CWallet& wallet);
/** "%Y-%m-%dT%H:%M:%SZ" in seconds since 1970; 0 for what does not parse or lies before 1970. */
int64_t ParseISO8601DateTime(const std::string& str);
} // namespace wallet

#endif // VORLENT_WALLET_RPC_UTIL_H
