// The wallet command table, and the commands that create, load, unload, list and report
// wallets.
#include <wallet/rpc/wallet.h>

#include <core_io.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/receive.h>
#include <wallet/rpc/addresses.h>
#include <wallet/rpc/bump.h>
#include <wallet/rpc/coins.h>
#include <wallet/rpc/descriptors.h>
#include <wallet/rpc/dump.h>
#include <wallet/rpc/encrypt.h>
#include <wallet/rpc/import.h>
#include <wallet/rpc/manage.h>
#include <wallet/rpc/psvt.h>
#include <wallet/rpc/rescan.h>
#include <wallet/rpc/signmessage.h>
#include <wallet/rpc/spend.h>
#include <wallet/rpc/transactions.h>
#include <wallet/rpc/util.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <chrono>
#include <limits>
#include <optional>

namespace wallet {
namespace {
const std::string LOAD_ON_STARTUP_HELP{"Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false to remove, "
                                       "null to leave unchanged."};

// Keeps three states apart: null leaves the startup list unchanged, true adds the wallet, false
// removes it. Folding null into false would drop a wallet from the list whenever the caller leaves
// the argument out.
std::optional<bool> OptionalBool(const UniValue& value)
{
    if (value.isNull()) return std::nullopt;
    return value.get_bool();
}

/** The name of the new or loaded wallet and the warnings, when there are any. */
UniValue WalletNameResult(const CWallet& wallet, const std::vector<bilingual_str>& warnings)
{
    // The name comes from the wallet object, not from the request's argument, so the reply shows
    // the name the wallet goes by.
    UniValue obj{UniValue::VType::Object};
    obj.pushKV("name", wallet.GetName());
    PushWarnings(warnings, obj);
    return obj;
}
} // namespace

// Builders of the commands that other files define.
RPCHelpMan backupwallet();
RPCHelpMan restorewallet();

// The body collects the boolean arguments into one flag word, puts it with the passphrase into the
// database options and lets CreateWallet do the work. Arguments are read by position, from 0 for
// wallet_name to 7 for external_signer, so inserting one in the middle of the list shifts the
// indexes used in the body.
RPCHelpMan createwallet()
{
    return RPCHelpMan{"createwallet", "\nCreates and loads a new wallet.\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The name for the new wallet. If this is a path, the wallet will be created at the path location."},
            {"disable_private_keys", RPCArg::Type::BOOL, RPCArg::Default{false}, "Disable the possibility of private keys (only watchonlys are possible in this mode)."},
            {"blank", RPCArg::Type::BOOL, RPCArg::Default{false}, "Create a blank wallet. A blank wallet has no keys or HD seed. One can be set using sethdseed."},
            {"passphrase", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "Encrypt the wallet with this passphrase."},
            {"avoid_reuse", RPCArg::Type::BOOL, RPCArg::Default{false}, "Keep track of coin reuse, and treat dirty and clean coins differently with privacy considerations in mind."},
            {"descriptors", RPCArg::Type::BOOL, RPCArg::Default{true}, "Create a native descriptor wallet. The wallet will use descriptors internally to handle address creation. "
                                                                        "Setting to \"false\" will create a legacy wallet; This is only possible with the -deprecatedrpc=create_bdb setting because, "
                                                                        "the legacy wallet type is being deprecated and support for creating and opening legacy wallets will be removed in the future."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTABLE, LOAD_ON_STARTUP_HELP},
            {"external_signer", RPCArg::Type::BOOL, RPCArg::Default{false}, "Use an external signer such as a hardware wallet. Requires -signer to be configured. Wallet creation will fail if keys cannot be fetched. "
                                                                             "Requires disable_private_keys and descriptors set to true."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "name", "The wallet name if created successfully. If the wallet was created using a full path, the wallet_name will be the full path."},
                {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to creating and loading the wallet.",
                    {
                        {RPCResult::Type::STR, "", ""},
                    }},
            }},
        RPCExamples{HelpExampleCli("createwallet", "\"testwallet\"") + HelpExampleRpc("createwallet", "\"testwallet\"") +
                    HelpExampleCliNamed("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true}, {"descriptors", true}, {"load_on_startup", true}}) +
                    HelpExampleRpcNamed("createwallet", {{"wallet_name", "descriptors"}, {"avoid_reuse", true}, {"descriptors", true}, {"load_on_startup", true}})},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{EnsureWalletContext(request.context)};
            const std::string wallet_name{request.params[0].get_str()};
            // A std::string can carry a NUL byte that would end the name early once it is used as
            // a path, so it is refused before anything is created.
            EnsureNoNulByte(wallet_name, "Wallet name");

            uint64_t flags{0};
            // The null test has to come first, since get_bool throws on a null value. An omitted
            // argument therefore leaves the bit clear, which matches the documented default of
            // false.
            if (!request.params[1].isNull() && request.params[1].get_bool()) flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
            if (!request.params[2].isNull() && request.params[2].get_bool()) flags |= WALLET_FLAG_BLANK_WALLET;

            // Stays empty when the argument is omitted, so "no passphrase" and "empty passphrase"
            // lead to the same unencrypted wallet; they differ only in the warning below.
            SecureString passphrase;
            std::vector<bilingual_str> warnings;
            if (!request.params[3].isNull()) {
                passphrase = PassphraseFromArgument(request.params[3], MAX_PASSPHRASE_SIZE);
                // An empty string is not an error: the wallet is still created, and the caller
                // learns from the reply's warnings that it is not encrypted.
                if (passphrase.empty()) {
                    warnings.emplace_back(Untranslated("Empty string given as passphrase, wallet will not be encrypted."));
                }
            }

            if (!request.params[4].isNull() && request.params[4].get_bool()) flags |= WALLET_FLAG_AVOID_REUSE;
            // ArgValue applies the documented default, so an omitted argument counts as true and
            // gives a descriptor wallet. A plain null test as used for the other flags would turn
            // the omission into false and send the call to the legacy branch. Only an explicit
            // false gets there, and it passes only with create_bdb enabled.
            if (self.ArgValue<bool>(5)) {
                flags |= WALLET_FLAG_DESCRIPTORS;
            } else if (!context.chain->rpcEnableDeprecated("create_bdb")) {
                throw JSONRPCError(RPC_ERR_WALLET, "BDB wallet creation is deprecated and will be removed in a future release. "
                                                   "In this release it can be re-enabled temporarily with the -deprecatedrpc=create_bdb setting.");
            }
            // Index 7, not 6: position 6 is load_on_startup, which is no wallet flag and is read
            // separately below.
            if (!request.params[7].isNull() && request.params[7].get_bool()) flags |= WALLET_FLAG_EXTERNAL_SIGNER;

            DatabaseOptions options;
            ReadDatabaseArgs(*context.args, options);
            // The command's own settings are written after ReadDatabaseArgs, so nothing it takes
            // from the node's arguments can replace them. must_create marks this as a creation,
            // where loadwallet sets must_exist.
            options.must_create = true;
            options.creation_flags = flags;
            options.creation_passphrase = passphrase;

            // Converted before CreateWallet runs, so a value of the wrong type throws while no
            // wallet has been made yet.
            const std::optional<bool> load_on_start{OptionalBool(request.params[6])};
            DatabaseStatus status;
            bilingual_str error;
            const std::shared_ptr<CWallet> wallet{CreateWallet(context, wallet_name, load_on_start, options, status, error, warnings)};
            // A null wallet is the sign of failure; status and error then say why. Warnings travel
            // separately and are returned with a wallet that was created.
            if (!wallet) {
                // Only a failed encryption gets a code of its own. HandleWalletError is not used
                // here, so the finer codes it gives, such as the one for FAILED_EXISTS, do not
                // appear in this command; switching to it would change what clients see.
                const int code{status == DatabaseStatus::FAILED_ENCRYPT ? RPC_ERR_ENCRYPTION_FAILED : RPC_ERR_WALLET};
                throw JSONRPCError(code, error.original);
            }
            return WalletNameResult(*wallet, warnings);
        }};
}

// Checks the name, refuses a wallet that is already loaded, then loads it and turns a failure into
// an error by its status. Nothing in the body takes a passphrase, so an encrypted wallet has to be
// unlocked by a separate command.
RPCHelpMan loadwallet()
{
    return RPCHelpMan{"loadwallet",
        "\nLoads a wallet from a wallet file or directory."
        "\nNote that all wallet command-line options used when starting vorlentd will be"
        "\napplied to the new wallet.\n",
        {
            {"filename", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The wallet directory or .dat file."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTABLE, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "name", "The wallet name if loaded successfully."},
                {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to loading the wallet.",
                    {
                        {RPCResult::Type::STR, "", ""},
                    }},
            }},
        RPCExamples{HelpExampleCli("loadwallet", "\"test.dat\"") + HelpExampleRpc("loadwallet", "\"test.dat\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{EnsureWalletContext(request.context)};
            const std::string name{request.params[0].get_str()};
            EnsureNoNulByte(name, "Wallet name");

            DatabaseOptions options;
            ReadDatabaseArgs(*context.args, options);
            // Set after ReadDatabaseArgs so that it stands: a mistyped name must end in an error
            // and not in a new, empty wallet.
            options.must_exist = true;
            const std::optional<bool> load_on_start{OptionalBool(request.params[1])};

            // This early test gives a message that names the wallet. It does not reserve the name:
            // another thread can load the same wallet before LoadWallet runs, and a
            // FAILED_DUPLICATE status from there is mapped to the same error code by
            // HandleWalletError.
            if (GetWallet(context, name)) {
                throw JSONRPCError(RPC_ERR_WALLET_ALREADY_LOADED, "Wallet \"" + name + "\" is already loaded.");
            }

            DatabaseStatus status;
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{LoadWallet(context, name, load_on_start, options, status, error, warnings)};
            // Throws when the wallet is null, which is what makes the dereference in the next line
            // valid. The two lines must stay in this order.
            HandleWalletError(wallet, status, error);
            return WalletNameResult(*wallet, warnings);
        }};
}

// Finds the wallet, reserves it against scans, takes it out of the context, gives the reservation
// back and only then waits for the deletion. The order matters: removing without the reservation
// could pull the wallet from under a running scan.
RPCHelpMan unloadwallet()
{
    return RPCHelpMan{"unloadwallet",
        "Unloads the wallet referenced by the request endpoint, otherwise unloads the wallet specified in the argument.\n"
        "Specifying the wallet name on a wallet endpoint is invalid.",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::DefaultText{"the wallet name from the RPC endpoint"},
             "The name of the wallet to unload. If provided both here and in the RPC endpoint, the two must be identical."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTABLE, LOAD_ON_STARTUP_HELP},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to unloading the wallet.",
                    {
                        {RPCResult::Type::STR, "", ""},
                    }},
            }},
        RPCExamples{HelpExampleCli("unloadwallet", "wallet_name") + HelpExampleRpc("unloadwallet", "wallet_name")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // There is no fallback to the only loaded wallet, as GetWalletForJSONRPCRequest has:
            // unloading needs a name from the endpoint or the argument, even when just one wallet
            // is loaded.
            const std::optional<std::string> named{WalletNameOfEndpointOrArgument(request, request.params[0])};
            // Neither: the argument's own type error.
            const std::string wallet_name{named ? *named : request.params[0].get_str()};

            WalletContext& context{EnsureWalletContext(request.context)};
            // This shared pointer keeps the wallet object alive after RemoveWallet has taken it
            // out of the context, so the reserver below still refers to a living wallet.
            std::shared_ptr<CWallet> wallet{GetWallet(context, wallet_name)};
            if (!wallet) throw JSONRPCError(RPC_ERR_WALLET_NOT_FOUND, "Requested wallet does not exist or is not loaded");

            // Declared outside the block because two steps share it: the removal inside and the
            // wait for the deletion after it.
            std::vector<bilingual_str> warnings;
            {
                // The reserver refers to the wallet object, so it has to be destroyed before the
                // last pointer is given away. The inner block ensures that, also when one of the
                // throws below leaves it.
                WalletRescanReserver reserver{*wallet};
                // EndCatchUpAndReserve is tried only when the plain reservation fails. The command
                // is refused only if both fail, and the wallet then stays loaded.
                if (!reserver.reserve() && !wallet->EndCatchUpAndReserve(reserver)) {
                    throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
                }
                // Converted before the removal, so an argument of the wrong type throws while the
                // wallet is still loaded and its startup setting untouched.
                const std::optional<bool> load_on_start{OptionalBool(request.params[1])};
                // The lookup above and this removal are separate steps, so another call may have
                // unloaded the wallet in between. That case gets its own error instead of a second
                // removal.
                if (!RemoveWallet(context, wallet, load_on_start, warnings)) {
                    throw JSONRPCError(RPC_ERR_MISC, "Requested wallet already unloaded");
                }
            }
            // The reservation is gone: a caller waiting for the deletion does not keep the
            // wallet marked as scanning.
            WaitForDeleteWallet(std::move(wallet), &warnings);

            // The wallet pointer was handed over in the call above and must not be used from here
            // on; the reply is built from the warnings alone. Without warnings it is an empty
            // object.
            UniValue result{UniValue::VType::Object};
            PushWarnings(warnings, result);
            return result;
        }};
}

// Reports the loaded wallets only; listwalletdir reports what is found on disk. With no wallet
// loaded the result is an empty array, not the error that GetWalletForJSONRPCRequest would throw.
RPCHelpMan listwallets()
{
    return RPCHelpMan{"listwallets", "Returns a list of currently loaded wallets.\nFor full information on the wallet, use \"getwalletinfo\"\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::STR, "walletname", "the wallet name"},
            }},
        RPCExamples{HelpExampleCli("listwallets", "") + HelpExampleRpc("listwallets", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            UniValue result{UniValue::VType::Array};
            WalletContext& context{EnsureWalletContext(request.context)};
            for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) {
                // The lock covers one wallet's name and is released before the next round, so the
                // loop does not hold two wallets' mutexes at once.
                std::lock_guard<RecursiveMutex> lock{wallet->m_wallet_mutex};
                result.push_back(wallet->GetName());
            }
            return result;
        }};
}

// Looks at the wallet directory and not at the context, so it needs no loaded wallet and does not
// tell whether a database found there is loaded.
RPCHelpMan listwalletdir()
{
    return RPCHelpMan{"listwalletdir", "Returns a list of wallets in the wallet directory.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "wallets", "",
                    {
                        {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "name", "The wallet name"},
                            }},
                    }},
            }},
        RPCExamples{HelpExampleCli("listwalletdir", "") + HelpExampleRpc("listwalletdir", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            UniValue wallets{UniValue::VType::Array};
            // The walk's order: the file system's, not sorted.
            for (const auto& [path, format] : ListDatabases(GetWalletDir())) {
                // One object per database, though it has just one key: further keys can be added
                // later without changing the shape of the reply. The format that the walk also
                // gives is not reported.
                UniValue wallet{UniValue::VType::Object};
                wallet.pushKV("name", fs::PathToString(path));
                wallets.push_back(std::move(wallet));
            }
            UniValue result{UniValue::VType::Object};
            result.pushKV("wallets", std::move(wallets));
            return result;
        }};
}

// Gathers the whole reply under one hold of the wallet's mutex, after waiting for the wallet to
// reach the current chain. Keys documented as optional are left out when they do not apply, so a
// reader has to test for their presence and not for a special value.
RPCHelpMan getwalletinfo()
{
    return RPCHelpMan{"getwalletinfo", "Returns an object containing various wallet state info.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "walletname", "the wallet name"},
                {RPCResult::Type::NUM, "walletversion", "the wallet version"},
                {RPCResult::Type::STR, "format", "the database format (bdb or sqlite)"},
                {RPCResult::Type::AMOUNT, "balance", "DEPRECATED. Identical to getbalances().mine.trusted"},
                {RPCResult::Type::AMOUNT, "unconfirmed_balance", "DEPRECATED. Identical to getbalances().mine.untrusted_pending"},
                {RPCResult::Type::AMOUNT, "immature_balance", "DEPRECATED. Identical to getbalances().mine.immature"},
                {RPCResult::Type::NUM, "txcount", "the total number of transactions in the wallet"},
                {RPCResult::Type::TIMESTAMP, "keypoololdest", /*optional=*/true, "the " + UNIX_EPOCH_TIME + " of the oldest pre-generated key in the key pool. Legacy wallets only."},
                {RPCResult::Type::NUM, "keypoolsize", "how many new keys are pre-generated (only counts external keys)"},
                {RPCResult::Type::NUM, "keypoolsize_hd_internal", /*optional=*/true, "how many new keys are pre-generated for internal use (used for change outputs, only appears if the wallet is using this feature, otherwise external keys are used)"},
                {RPCResult::Type::TIMESTAMP, "unlocked_until", /*optional=*/true, "the " + UNIX_EPOCH_TIME + " until which the wallet is unlocked for transfers, or 0 if the wallet is locked (only present for passphrase-encrypted wallets)"},
                {RPCResult::Type::AMOUNT, "paytxfee", "the transaction fee configuration, set in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::STR_HEX, "hdseedid", /*optional=*/true, "the Hash160 of the HD seed (only present when HD is enabled)"},
                {RPCResult::Type::BOOL, "private_keys_enabled", "false if privatekeys are disabled for this wallet (enforced watch-only wallet)"},
                {RPCResult::Type::BOOL, "avoid_reuse", "whether this wallet tracks clean/dirty coins in terms of reuse"},
                {RPCResult::Type::OBJ, "scanning", "current scanning details, or false if no scan is in progress",
                    {
                        {RPCResult::Type::NUM, "duration", "elapsed seconds since scan start"},
                        {RPCResult::Type::NUM, "progress", "scanning progress percentage [0.0, 1.0]"},
                    },
                    /*skip_type_check=*/true},
                {RPCResult::Type::BOOL, "descriptors", "whether this wallet uses descriptors for output script management"},
                {RPCResult::Type::BOOL, "external_signer", "whether this wallet is configured to use an external signer such as a hardware wallet"},
                {RPCResult::Type::BOOL, "blank", "Whether this wallet intentionally does not contain any keys, scripts, or descriptors"},
                {RPCResult::Type::TIMESTAMP, "birthtime", /*optional=*/true, "The start time for blocks scanning. It could be modified by (re)importing any descriptor with an earlier timestamp."},
                LAST_PROCESSED_BLOCK_RESULT,
            }},
        RPCExamples{HelpExampleCli("getwalletinfo", "") + HelpExampleRpc("getwalletinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};
            // The wait comes before the lock. Processing a block changes wallet state guarded by
            // the same mutex, so waiting with it held would keep out the very work being waited
            // for.
            wallet.BlockUntilSyncedToCurrentChain();

            // Held to the end, so that the balances, the transaction count and the last processed
            // block describe one state of the wallet. AppendLastProcessedBlock also requires it.
            std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
            UniValue obj{UniValue::VType::Object};
            // Read once and used twice: as "keypoolsize" and as the part taken off the total for
            // the internal count below.
            const size_t kpExternalSize{wallet.KeypoolCountExternalKeys()};
            // The three balance keys come from this one computation, so they cannot disagree with
            // each other.
            const Balance balance{GetBalance(wallet)};
            obj.pushKV("walletname", wallet.GetName());
            obj.pushKV("walletversion", wallet.m_wallet_version);
            obj.pushKV("format", wallet.GetDatabase().Format());
            obj.pushKV("balance", ValueFromAmount(balance.m_mine_trusted));
            obj.pushKV("unconfirmed_balance", ValueFromAmount(balance.m_mine_untrusted_pending));
            obj.pushKV("immature_balance", ValueFromAmount(balance.m_mine_immature));
            obj.pushKV("txcount", static_cast<int>(wallet.mapWallet.size()));
            // With no oldest time the key is missing; a 0 would read as a key made in 1970.
            if (const std::optional<int64_t> oldest{wallet.GetOldestKeyPoolTime()}) obj.pushKV("keypoololdest", *oldest);
            obj.pushKV("keypoolsize", static_cast<int64_t>(kpExternalSize));

            // A wallet without a legacy manager has no "hdseedid" at all. With one, a null seed id
            // means that no HD seed is set, and the key is left out as well.
            if (const LegacyScriptPubKeyMan* spk_man{wallet.GetLegacyScriptPubKeyMan()}) {
                const CKeyID seed_id{spk_man->GetHDChain().seed_id};
                if (!seed_id.IsNull()) obj.pushKV("hdseedid", seed_id.GetHex());
            }
            if (wallet.CanSupportFeature(FEATURE_HD_SPLIT)) {
                // The internal count is the total less the external keys: a pool of 2000 with 1000
                // external keys gives 1000. Both are cast to a signed type first, because an
                // unsigned difference would wrap to a huge number if the total were ever the
                // smaller one.
                obj.pushKV("keypoolsize_hd_internal", static_cast<int64_t>(wallet.GetKeyPoolSize()) - static_cast<int64_t>(kpExternalSize));
            }
            // Left out for an unencrypted wallet, so that 0 can stand for "encrypted and locked
            // now".
            if (wallet.IsCrypted()) obj.pushKV("unlocked_until", wallet.m_relock_time.load());
            obj.pushKV("paytxfee", ValueFromAmount(wallet.m_pay_tx_fee_rate.GetFeePerK()));
            // The flag says "disabled" and the key says "enabled", hence the negation.
            obj.pushKV("private_keys_enabled", !wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
            obj.pushKV("avoid_reuse", wallet.IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
            if (wallet.m_scanning) {
                // Each value reads the flag again: a scan that ended meanwhile shows 0.
                UniValue scanning{UniValue::VType::Object};
                // Measured on the steady clock, so setting the system time during a scan does not
                // distort the duration.
                const auto since_start{wallet.m_scanning ? std::chrono::steady_clock::now() - wallet.m_scan_start_time.load() : std::chrono::steady_clock::duration{0}};
                // The cast drops the fraction: a scan running for 90.7 seconds shows 90.
                scanning.pushKV("duration", static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_start).count()));
                scanning.pushKV("progress", wallet.m_scanning ? wallet.m_scan_progress.load() : 0.0);
                obj.pushKV("scanning", std::move(scanning));
            } else {
                // The key is there in both cases but changes its type, from object to false. That
                // is why its documentation entry skips the type check, and why clients must look
                // at the type before reading "duration".
                obj.pushKV("scanning", false);
            }
            obj.pushKV("descriptors", wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
            obj.pushKV("external_signer", wallet.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));
            obj.pushKV("blank", wallet.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
            // The largest int64 value marks a wallet with no known key time; it is filtered out
            // here so that it does not show up as a date in the far future.
            if (const int64_t birth_time{wallet.m_earliest_key_time.load()}; birth_time != std::numeric_limits<int64_t>::max()) {
                obj.pushKV("birthtime", birth_time);
            }
            AppendLastProcessedBlock(obj, wallet);
            return obj;
        }};
}

// Lists the commands by the address of their builder functions, so setting up the table runs none
// of the builders. A new wallet command is not offered through this table until it has an entry
// here.
Span<const CRPCCommand> GetWalletRPCCommands()
{
    // Table order is registration order; each command joins at its place in it.
    static const CRPCCommand commands[]{
        {"rawtransactions", &fundrawtransaction},
        {"wallet", &abandontransaction},
        {"wallet", &abortrescan},
        {"wallet", &addmultisigaddress},
        {"wallet", &backupwallet},
        {"wallet", &bumpfee},
        {"wallet", &psvtbumpfee},
        {"wallet", &createwallet},
        {"wallet", &createwalletdescriptor},
        {"wallet", &restorewallet},
        {"wallet", &dumpprivkey},
        {"wallet", &dumpwallet},
        {"wallet", &encryptwallet},
        {"wallet", &getaddressesbylabel},
        {"wallet", &getaddressinfo},
        {"wallet", &getbalance},
        {"wallet", &gethdkeys},
        {"wallet", &getnewaddress},
        {"wallet", &getrawchangeaddress},
        {"wallet", &getreceivedbyaddress},
        {"wallet", &getreceivedbylabel},
        {"wallet", &gettransaction},
        {"wallet", &getunconfirmedbalance},
        {"wallet", &getbalances},
        {"wallet", &getwalletinfo},
        {"wallet", &importaddress},
        {"wallet", &importdescriptors},
        {"wallet", &importmulti},
        {"wallet", &importprivkey},
        {"wallet", &importprunedfunds},
        {"wallet", &importpubkey},
        {"wallet", &importwallet},
        {"wallet", &keypoolrefill},
        {"wallet", &listaddressgroupings},
        {"wallet", &listdescriptors},
        {"wallet", &listlabels},
        {"wallet", &listlockunspent},
        {"wallet", &listreceivedbyaddress},
        {"wallet", &listreceivedbylabel},
        {"wallet", &listsinceblock},
        {"wallet", &listtransactions},
        {"wallet", &listunspent},
        {"wallet", &listwalletdir},
        {"wallet", &listwallets},
        {"wallet", &loadwallet},
        {"wallet", &lockunspent},
        {"wallet", &migratewallet},
        {"wallet", &newkeypool},
        {"wallet", &removeprunedfunds},
        {"wallet", &rescanblockchain},
        {"wallet", &send},
        {"wallet", &sendmany},
        {"wallet", &sendtoaddress},
        {"wallet", &sethdseed},
        {"wallet", &setlabel},
        {"wallet", &settxfee},
        {"wallet", &setwalletflag},
        {"wallet", &signmessage},
        {"wallet", &signrawtransactionwithwallet},
        {"wallet", &simulaterawtransaction},
        {"wallet", &sendall},
        {"wallet", &unloadwallet},
        {"wallet", &upgradewallet},
        {"wallet", &walletcreatefundedpsvt},
        {"wallet", &walletdisplayaddress},
        {"wallet", &walletlock},
        {"wallet", &walletpassphrase},
        {"wallet", &walletpassphrasechange},
        {"wallet", &walletprocesspsvt},
    };
    // The Span only points at the array and does not own it. The array must stay static, because a
    // local one would be gone when the caller reads it.
    return commands;
}
} // namespace wallet
