// Backing up a loaded wallet's database and restoring a backup as a new wallet.
#include <logging.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <util/file_kind.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <optional>
#include <system_error>

namespace wallet {
namespace {
/** Where the storage writes a backup to `destination`: a Berkeley DB wallet copies into an
 *  existing directory under its file name, SQLite opens the destination itself. */
fs::path BackupTarget(WalletDatabase& database, const fs::path& destination)
{
    std::error_code ec;
    if (database.Format() != "sqlite" && fs::is_directory(destination, ec)) {
        return destination / fs::PathFromString(database.Filename()).filename();
    }
    return destination;
}

/** The loaded wallet whose database file the backup would overwrite (links followed), if any:
 *  copying over an open database corrupts it under its wallet. */
std::shared_ptr<CWallet> WalletAtBackupTarget(const std::vector<std::shared_ptr<CWallet>>& wallets, const fs::path& target)
{
    std::error_code ec;
    if (!fs::exists(target, ec)) return nullptr;
    for (const std::shared_ptr<CWallet>& wallet : wallets) {
        const fs::path file{fs::PathFromString(wallet->GetDatabase().Filename())};
        if (fs::equivalent(target, file, ec)) return wallet;
    }
    return nullptr;
}
} // namespace

RPCHelpMan backupwallet()
{
    return RPCHelpMan{"backupwallet",
        "\nSafely copies the current wallet file to the specified destination, which can either be a directory or a path with a filename.\n",
        {
            {"destination", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The destination directory or file"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("backupwallet", "\"backup.dat\"") + HelpExampleRpc("backupwallet", "\"backup.dat\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            wallet.BlockUntilSyncedToCurrentChain();

            const std::string& destination{request.params[0].get_str()};
            EnsureNoNulByte(destination);
            // SQLite opens these as a private database that vanishes on close, not as a file.
            if (destination.empty() || destination == ":memory:" || destination.starts_with("file:")) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "The backup destination must name a file");
            }
            // Taken before the wallet's lock: the registry's mutex is never taken under it.
            std::vector<std::shared_ptr<CWallet>> loaded{GetWallets(EnsureWalletContext(request.context))};
            // Its own file too, should it leave the list meanwhile.
            loaded.push_back(pwallet);

            std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
            const fs::path target{BackupTarget(wallet.GetDatabase(), fs::PathFromString(destination))};
            // A backup replaces a regular file only: never a device, a FIFO or a folder.
            EnsureDestinationKind(target);
            if (const std::shared_ptr<CWallet> open{WalletAtBackupTarget(loaded, target)}) {
                LogMessage(VLLog::Level::Warning, "%s Backup refused: %s is the database file of the loaded wallet %s\n", wallet.GetDisplayName(),
                           fs::PathToString(target), open->GetDisplayName());
                throw JSONRPCError(RPC_ERR_WALLET, "Error: Wallet backup failed! The destination is the database file of a loaded wallet.");
            }
            std::string reason;
            if (!wallet.BackupWallet(destination, reason)) {
                throw JSONRPCError(RPC_ERR_WALLET, strprintf("Error: Wallet backup failed! Wallet %s could not be copied to %s: %s", wallet.GetDisplayName(), destination,
                                                             reason.empty() ? "the copy was refused" : reason));
            }
            return UniValue{};
        }};
}

RPCHelpMan restorewallet()
{
    return RPCHelpMan{"restorewallet",
        "\nRestores and loads a wallet from backup.\n"
        "\nThe rescan is significantly faster if a descriptor wallet is restored"
        "\nand block filters are available (using startup option \"-blockfilterindex=1\").\n",
        {
            {"wallet_name", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The name that will be applied to the restored wallet"},
            {"backup_file", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The backup file that will be used to restore the wallet."},
            {"load_on_startup", RPCArg::Type::BOOL, RPCArg::Optional::OMITTABLE,
             "Save wallet name to persistent settings and load on startup. True to add wallet to startup list, false to remove, null to leave unchanged."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "name", "The wallet name if restored successfully."},
                {RPCResult::Type::ARR, "warnings", /*optional=*/true, "Warning messages, if any, related to restoring and loading the wallet.",
                    {
                        {RPCResult::Type::STR, "", ""},
                    }},
            }},
        RPCExamples{HelpExampleCli("restorewallet", "\"testwallet\" \"backup.dat\"") + HelpExampleRpc("restorewallet", "\"testwallet\" \"backup.dat\"") +
                    HelpExampleCliNamed("restorewallet", {{"wallet_name", "testwallet"}, {"backup_file", "backup.dat"}, {"load_on_startup", true}}) +
                    HelpExampleRpcNamed("restorewallet", {{"wallet_name", "testwallet"}, {"backup_file", "backup.dat"}, {"load_on_startup", true}})},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            WalletContext& context{EnsureWalletContext(request.context)};
            const std::string& backup_text{request.params[1].get_str()};
            EnsureNoNulByte(backup_text);
            const fs::path backup_file{fs::PathFromString(backup_text)};
            // A file that is there but cannot be read as a regular file (its kind, its mode) is
            // refused before anything is made; the copy checks the file it opens again. One the
            // system cannot find (missing, a name too long) is the restore's to name.
            std::error_code ec;
            if (const util::FileToRead backup{util::FileToRead::Open(backup_file)}; !backup.IsOpen() && fs::exists(backup_file, ec)) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, backup.Refusal());
            }
            const std::string wallet_name{request.params[0].get_str()};
            EnsureNoNulByte(wallet_name, "Wallet name");
            const std::optional<bool> load_on_start{request.params[2].isNull() ? std::nullopt : std::optional<bool>{request.params[2].get_bool()}};

            DatabaseStatus status{DatabaseStatus::SUCCESS};
            bilingual_str error;
            std::vector<bilingual_str> warnings;
            const std::shared_ptr<CWallet> wallet{RestoreWallet(context, backup_file, wallet_name, load_on_start, status, error, warnings)};
            HandleWalletError(wallet, status, error);

            UniValue obj{UniValue::VType::Object};
            obj.pushKV("name", wallet->GetName());
            PushWarnings(warnings, obj);
            return obj;
        }};
}
} // namespace wallet
