/*
 * Turns the raw parts of a wallet command's request into values its body can use, and a failed
 * wallet operation into an RPC error. The endpoint's URI is decoded in one function, and the
 * lookups that build on it fall back in different ways when the URI names no wallet. The Ensure
 * helpers either come back normally or throw, so a body can go on without testing a result. The
 * argument parsers turn null into each argument's default. ParentDescriptors alone keeps changing
 * state between calls: it stores rendered descriptor texts and hands out pointers into that store.
 */
#include <wallet/rpc/util.h>

#include <common/url.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <util/check.h>
#include <wallet/context.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>

#include <locale>
#include <sstream>

namespace wallet {
namespace {
// The closing slash belongs to the prefix: "/wallet" does not match, while "/wallet/" matches and
// gives the empty name.
const std::string WALLET_ENDPOINT_BASE{"/wallet/"};
} // namespace

const std::string HELP_REQUIRING_PASSPHRASE{"\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n"};

const RPCResult LAST_PROCESSED_BLOCK_RESULT{RPCResult::Type::OBJ, "lastprocessedblock", "hash and height of the block this information was generated on",
    {
        {RPCResult::Type::STR_HEX, "hash", "hash of the block this information was generated on"},
        {RPCResult::Type::NUM, "height", "height of the block this information was generated on"},
    }};

SecureString PassphraseFromArgument(const UniValue& value, size_t limit)
{
    const std::string& given{value.get_str()};
    // The limit counts bytes, not characters, and a passphrase of exactly `limit` bytes is
    // accepted.
    if (given.size() > limit) {
        throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("The passphrase is too long: it may have at most %u bytes", limit));
    }
    // Room for 111 characters at least, so that a short one never lands in the string's inline storage.
    SecureString passphrase;
    // Reserving while the string is still empty means the assign below finds its room ready and
    // does not have to move the secret to a larger buffer.
    passphrase.reserve(std::max<size_t>(given.size(), 111));
    passphrase.assign(given.begin(), given.end());
    return passphrase;
}

bool GetWalletNameFromJSONRPCRequest(const JSONRPCRequest& request, std::string& wallet_name)
{
    if (!request.uri.starts_with(WALLET_ENDPOINT_BASE)) return false;
    // Decoding comes before the NUL check because "%00" turns into a NUL byte only here. For
    // example "/wallet/a%2Fb" gives the name "a/b".
    std::string name{UrlDecode(std::string_view{request.uri}.substr(WALLET_ENDPOINT_BASE.size()))};
    EnsureNoNulByte(name, "Wallet name");
    // Assigned only after the check has passed, so a throw leaves the caller's string as it was.
    wallet_name = std::move(name);
    return true;
}

std::optional<std::string> WalletNameOfEndpointOrArgument(const JSONRPCRequest& request, const UniValue& name)
{
    std::string wallet_name;
    if (GetWalletNameFromJSONRPCRequest(request, wallet_name)) {
        // Endpoint "a" with argument "b" throws; endpoint "a" with argument "a" or null gives "a".
        // The endpoint's name has already passed the NUL check in the call above.
        if (!name.isNull() && name.get_str() != wallet_name) {
            throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "RPC endpoint wallet and wallet_name parameter specify different wallets");
        }
        return wallet_name;
    }
    if (name.isNull()) return std::nullopt;
    EnsureNoNulByte(name.get_str(), "Wallet name");
    return name.get_str();
}

std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request)
{
    // Only a real execution may look up a wallet; a request in another mode ends in an exception
    // here, not in an abort of the process.
    CHECK_NONFATAL(request.mode == JSONRPCRequest::EXECUTE);
    WalletContext& context{EnsureWalletContext(request.context)};

    std::string wallet_name;
    if (GetWalletNameFromJSONRPCRequest(request, wallet_name)) {
        std::shared_ptr<CWallet> wallet{GetWallet(context, wallet_name)};
        if (!wallet) throw JSONRPCError(RPC_ERR_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");
        return wallet;
    }

    // The count decides, not the pointer: with two or more wallets loaded the call is ambiguous
    // and is refused with a code of its own, so that a client can tell it from having none loaded.
    size_t count{0};
    std::shared_ptr<CWallet> wallet{GetDefaultWallet(context, count)};
    if (count == 1) return wallet;
    if (count == 0) {
        throw JSONRPCError(RPC_ERR_WALLET_NOT_FOUND, "No wallet is loaded. Load a wallet using loadwallet or create a new one with createwallet. "
                                                     "(Note: A default wallet is no longer automatically created)");
    }
    throw JSONRPCError(RPC_ERR_WALLET_NOT_SPECIFIED, "Wallet file not specified (must request wallet RPC through /wallet/<filename> uri-path).");
}

WalletContext& EnsureWalletContext(const std::any& context)
{
    // The pointer form of any_cast yields null on a type mismatch where the reference form would
    // throw. The next line therefore tests two cases: the request holds something else, or it
    // holds a null WalletContext pointer.
    WalletContext* const* wallet_context{std::any_cast<WalletContext*>(&context)};
    if (!wallet_context || !*wallet_context) throw JSONRPCError(RPC_ERR_INTERNAL, "Wallet context not found");
    return **wallet_context;
}

void EnsureWalletIsUnlocked(const CWallet& wallet)
{
    if (wallet.IsLocked()) throw JSONRPCError(RPC_ERR_UNLOCK_NEEDED, "Error: Please enter the wallet passphrase with walletpassphrase first.");
}

// Returns the error object instead of throwing it, unlike the Ensure helpers, so the caller has to
// throw it.
UniValue WalletWriteRefusal(const std::string& text, const CWallet& wallet, const std::string& db_error)
{
    return JSONRPCError(RPC_ERR_WALLET, strprintf("%s: wallet %s could not write to its file (%s)", text, wallet.GetDisplayName(), WriteFailureCause(db_error)));
}

void EnsureWalletFollowsChain(CWallet& wallet, const WalletRescanReserver& reserver)
{
    if (const util::Result<void> caught_up{wallet.CatchUpWithChain(reserver)}; !caught_up) {
        throw JSONRPCError(RPC_ERR_WALLET, util::ResultErrorString(caught_up).original);
    }
}

LegacyScriptPubKeyMan& EnsureLegacyScriptPubKeyMan(CWallet& wallet, bool create)
{
    LegacyScriptPubKeyMan* spk_man{wallet.GetLegacyScriptPubKeyMan()};
    // The mutex is taken only on the creating path. The null test comes after this step because it
    // covers both a wallet that has no legacy manager and a creation that gave none.
    if (!spk_man && create) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        spk_man = wallet.GetOrCreateLegacyScriptPubKeyMan();
    }
    if (!spk_man) throw JSONRPCError(RPC_ERR_WALLET, "Only legacy wallets are supported by this command");
    return *spk_man;
}

const LegacyScriptPubKeyMan& EnsureConstLegacyScriptPubKeyMan(const CWallet& wallet)
{
    const LegacyScriptPubKeyMan* spk_man{wallet.GetLegacyScriptPubKeyMan()};
    if (!spk_man) throw JSONRPCError(RPC_ERR_WALLET, "Only legacy wallets are supported by this command");
    return *spk_man;
}

bool GetAvoidReuseFlag(const CWallet& wallet, const UniValue& param)
{
    const bool can_avoid_reuse{wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE)};
    // An explicit false is accepted for any wallet and turns the feature off for this one call,
    // even where the flag is set.
    const bool avoid_reuse{param.isNull() ? can_avoid_reuse : param.get_bool()};
    if (avoid_reuse && !can_avoid_reuse) throw JSONRPCError(RPC_ERR_WALLET, "wallet does not have the \"avoid reuse\" feature enabled");
    return avoid_reuse;
}

bool ParseIncludeWatchonly(const UniValue& include_watchonly, const CWallet& wallet)
{
    if (include_watchonly.isNull()) return wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    return include_watchonly.get_bool();
}

std::string LabelFromValue(const UniValue& value)
{
    if (value.isNull()) return "";
    const std::string& label{value.get_str()};
    if (label == "*") throw JSONRPCError(RPC_ERR_INVALID_LABEL, "Invalid label name");
    return label;
}

void ParentDescriptors::Push(const CScript& script_pubkey, UniValue& entry)
{
    // The returned list may be the shared unkept one, so its texts are copied into the entry
    // before anything calls Texts again. A script without descriptor managers gets an empty array,
    // not a missing key.
    const std::vector<const std::string*>& texts{Texts(script_pubkey)};
    UniValue parent_descs{UniValue::VType::Array};
    parent_descs.reserve(texts.size());
    for (const std::string* text : texts) parent_descs.push_back(*text);
    entry.pushKV("parent_descs", std::move(parent_descs));
}

const std::vector<const std::string*>& ParentDescriptors::Texts(const CScript& script_pubkey, bool keep)
{
    if (const auto known{m_by_script.find(script_pubkey)}; known != m_by_script.end()) return known->second;
    // A map reference stays valid when other scripts are added later. The unkept list is reused
    // for script after script, which is why it must be cleared before it is filled.
    std::vector<const std::string*>& texts{keep ? m_by_script[script_pubkey] : m_unkept};
    texts.clear();
    for (const ScriptPubKeyMan* spkm : m_wallet.GetScriptPubKeyMans(script_pubkey)) {
        const auto* desc_spkm{dynamic_cast<const DescriptorScriptPubKeyMan*>(spkm)};
        if (!desc_spkm) continue;
        auto it{m_texts.find(spkm)};
        if (it == m_texts.end()) {
            // The manager's own mutex is held just for the first rendering; later scripts of the
            // same descriptor find the text in m_texts and skip both the lock and the work.
            std::lock_guard<RecursiveMutex> lock(desc_spkm->cs_desc_man);
            it = m_texts.emplace(spkm, desc_spkm->GetWalletDescriptor().descriptor->ToString()).first;
        }
        texts.push_back(&it->second);
    }
    return texts;
}

void HandleWalletError(const std::shared_ptr<CWallet>& wallet, DatabaseStatus& status, bilingual_str& error)
{
    // A wallet that is there means success, whatever the status says.
    if (wallet) return;
    int code{RPC_ERR_WALLET};
    // Each status is listed and there is no default, so a compiler can warn when a new one is
    // added without a code. Those in the last group keep the general wallet error.
    switch (status) {
    case DatabaseStatus::FAILED_FORMAT:
    case DatabaseStatus::FAILED_MISSING:
        code = RPC_ERR_WALLET_NOT_FOUND;
        break;
    case DatabaseStatus::FAILED_DUPLICATE:
        code = RPC_ERR_WALLET_ALREADY_LOADED;
        break;
    case DatabaseStatus::FAILED_EXISTS:
        code = RPC_ERR_WALLET_ALREADY_EXISTS;
        break;
    case DatabaseStatus::FAILED_BACKUP_FILE:
        code = RPC_ERR_INVALID_PARAMETER;
        break;
    case DatabaseStatus::SUCCESS:
    case DatabaseStatus::FAILED_PATH:
    case DatabaseStatus::FAILED_CREATE:
    case DatabaseStatus::FAILED_LOAD:
    case DatabaseStatus::FAILED_VERIFY:
    case DatabaseStatus::FAILED_ENCRYPT:
        break;
    }
    throw JSONRPCError(code, error.original);
}

void AppendLastProcessedBlock(UniValue& entry, const CWallet& wallet)
{
    // Hash and height are two fields that must describe the same block; the lock keeps them from
    // changing between the two reads.
    AssertLockHeld(wallet.m_wallet_mutex);
    UniValue last_block{UniValue::VType::Object};
    last_block.pushKV("hash", wallet.m_last_block_processed_hash.GetHex());
    last_block.pushKV("height", wallet.m_last_block_processed_height);
    entry.pushKV("lastprocessedblock", std::move(last_block));
}

int64_t ParseISO8601DateTime(const std::string& str)
{
    static const boost::posix_time::ptime epoch{boost::posix_time::time_from_string("1970-01-01 00:00:00")};
    // The locale owns the facet.
    static const std::locale loc{std::locale::classic(), new boost::posix_time::time_input_facet("%Y-%m-%dT%H:%M:%SZ")};
    std::istringstream iss{str};
    iss.imbue(loc);
    // Starts out as "not a date", so text that fails to parse is caught by the test below.
    // "1970-01-02T00:00:00Z" gives 86400, and the epoch itself gives 0, the same as a failure.
    boost::posix_time::ptime ptime{boost::date_time::not_a_date_time};
    iss >> ptime;
    if (ptime.is_not_a_date_time() || epoch > ptime) return 0;
    return (ptime - epoch).total_seconds();
}
} // namespace wallet
