// Loading a wallet by name, creating one and restoring one from a backup file.
#include <wallet/wallet.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/walletutil.h>

#include <cassert>
#include <set>
#include <stdexcept>
#include <system_error>

namespace wallet {
namespace {
Mutex g_wallets_loading_mutex;
std::set<std::string> g_wallets_loading GUARDED_BY(g_wallets_loading_mutex);

/** "<context> <previous error>", in both forms. */
bilingual_str Prefixed(const char* context, const bilingual_str& error)
{
    return Untranslated(context) + Untranslated(" ") + error;
}
} // namespace

util::Result<fs::path> ResolveWalletPath(const std::string& name)
{
    const fs::path wallet_dir{GetWalletDir()};
    const fs::path name_path{fs::PathFromString(name)};
    // An absolute name is used as it is.
    const fs::path path{fsbridge::AbsPathJoin(wallet_dir, name_path)};

    std::error_code ec;
    const fs::file_status status{fs::symlink_status(path, ec)};
    const fs::file_type type{status.type()};
    const bool accepted{type == fs::file_type::not_found || type == fs::file_type::directory ||
                        (type == fs::file_type::symlink && fs::is_directory(path, ec)) ||
                        // A data file directly in the wallets directory, named by its bare file name.
                        (type == fs::file_type::regular && name_path.filename() == name_path)};
    if (accepted) return path;
    return util::Error{Untranslated(strprintf(
        "Invalid -wallet path '%s'. -wallet path should point to a directory where wallet.dat and database/log.?????????? files can be stored, "
        "a location where such a directory could be created, or (for backwards compatibility) the name of an existing data file in -walletdir (%s)",
        name, fs::quoted(wallet_dir)))};
}

std::unique_ptr<WalletDatabase> MakeWalletDatabase(const std::string& name, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error)
{
    const util::Result<fs::path> path{ResolveWalletPath(name)};
    if (!path) {
        error = util::ResultErrorString(path);
        status = DatabaseStatus::FAILED_PATH;
        return nullptr;
    }
    return MakeDatabase(*path, options, status, error);
}

std::shared_ptr<CWallet> LoadWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, const DatabaseOptions& options,
                                    DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    {
        std::lock_guard<Mutex> lock(g_wallets_loading_mutex);
        if (!g_wallets_loading.insert(name).second) {
            error = Untranslated("Wallet already loading.");
            status = DatabaseStatus::FAILED_LOAD;
            return nullptr;
        }
    }

    std::shared_ptr<CWallet> wallet;
    try {
        std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(name, options, status, error)};
        if (!database) {
            error = Prefixed("Wallet file verification failed.", error);
        } else {
            context.chain->initMessage(TranslatedText("Loading wallet…").translated);
            wallet = CWallet::Create(context, name, std::move(database), options.creation_flags, error, warnings);
            if (!wallet) {
                error = Prefixed("Wallet loading failed.", error);
                status = DatabaseStatus::FAILED_LOAD;
            } else {
                if (!wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    warnings.push_back(TranslatedText("Wallet loaded successfully. The legacy wallet type is being deprecated and support for creating and opening legacy wallets "
                                         "will be removed in the future. Legacy wallets can be migrated to a descriptor wallet with migratewallet."));
                }
                NotifyWalletLoaded(context, wallet);
                AddWallet(context, wallet);
                wallet->postInitProcess();
                UpdateLoadOnStartupSetting(*context.chain, name, load_on_start, warnings);
            }
        }
    } catch (const std::runtime_error& e) {
        error = Untranslated(e.what());
        status = DatabaseStatus::FAILED_LOAD;
        wallet = nullptr;
    }

    std::lock_guard<Mutex> lock(g_wallets_loading_mutex);
    g_wallets_loading.erase(name);
    return wallet;
}

std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    assert(context.args);
    const uint64_t flags{options.creation_flags};
    const SecureString passphrase{options.creation_passphrase};

    if (flags & WALLET_FLAG_DESCRIPTORS) {
        options.required_format = DatabaseFormat::SQLITE;
    } else if (context.args->GetBoolArg("-swapbdbendian", false)) {
        options.required_format = DatabaseFormat::BERKELEY_SWAP;
    }

    // With a passphrase the wallet is encrypted before it has keys.
    const uint64_t wallet_flags{passphrase.empty() ? flags : flags | WALLET_FLAG_BLANK_WALLET};

    const auto refuse = [&](const char* message) -> std::shared_ptr<CWallet> {
        error = Untranslated(message);
        status = DatabaseStatus::FAILED_CREATE;
        return nullptr;
    };
    if ((flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        return refuse("Private keys must be disabled when using an external signer");
    }
    if ((flags & WALLET_FLAG_EXTERNAL_SIGNER) && !(flags & WALLET_FLAG_DESCRIPTORS)) {
        return refuse("Descriptor support must be enabled when using an external signer");
    }
    if (!passphrase.empty() && (flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        return refuse("Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so cannot be used for wallets with private "
                      "keys disabled.");
    }

    std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(name, options, status, error)};
    if (!database) {
        error = Prefixed("Wallet file verification failed.", error);
        status = DatabaseStatus::FAILED_VERIFY;
        return nullptr;
    }

    context.chain->initMessage(TranslatedText("Loading wallet…").translated);
    std::shared_ptr<CWallet> wallet{CWallet::Create(context, name, std::move(database), wallet_flags, error, warnings)};
    if (!wallet) {
        error = Prefixed("Wallet creation failed.", error);
        status = DatabaseStatus::FAILED_CREATE;
        return nullptr;
    }

    if (!passphrase.empty()) {
        if (!wallet->EncryptWallet(passphrase)) {
            error = Untranslated("Error: Wallet created but failed to encrypt.");
            status = DatabaseStatus::FAILED_ENCRYPT;
            return nullptr;
        }
        if (!(flags & WALLET_FLAG_BLANK_WALLET)) {
            if (!wallet->Unlock(passphrase)) {
                error = Untranslated("Error: Wallet was encrypted but could not be unlocked");
                status = DatabaseStatus::FAILED_ENCRYPT;
                return nullptr;
            }
            {
                std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
                if (wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                    wallet->SetupDescriptorScriptPubKeyMans();
                } else {
                    for (ScriptPubKeyMan* spkm : wallet->GetActiveScriptPubKeyMans()) {
                        if (!spkm->SetupGeneration()) {
                            error = Untranslated("Unable to generate initial keys");
                            status = DatabaseStatus::FAILED_CREATE;
                            return nullptr;
                        }
                    }
                }
            }
            wallet->Lock();
        }
    }

    NotifyWalletLoaded(context, wallet);
    AddWallet(context, wallet);
    wallet->postInitProcess();
    UpdateLoadOnStartupSetting(*context.chain, name, load_on_start, warnings);

    if (!(flags & WALLET_FLAG_DESCRIPTORS)) {
        warnings.push_back(TranslatedText("Wallet created successfully. The legacy wallet type is being deprecated and support for creating and opening legacy wallets will "
                             "be removed in the future."));
    }
    status = DatabaseStatus::SUCCESS;
    return wallet;
}

std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& wallet_name, std::optional<bool> load_on_start,
                                       DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings)
{
    DatabaseOptions options;
    ReadDatabaseArgs(*context.args, options);
    options.must_exist = true;

    const fs::path wallet_path{fsbridge::AbsPathJoin(GetWalletDir(), fs::PathFromString(wallet_name))};
    const fs::path wallet_file{wallet_path / "wallet.dat"};
    bool created_dir{false};
    std::shared_ptr<CWallet> wallet;

    try {
        if (!fs::exists(backup_file)) {
            error = Untranslated("Backup file does not exist");
            status = DatabaseStatus::FAILED_BACKUP_FILE;
            return nullptr;
        }
        if (fs::exists(wallet_path) || !fs::create_directories(wallet_path)) {
            error = Untranslated(strprintf("Failed to create database path '%s'. Database already exists.", fs::PathToString(wallet_path)));
            status = DatabaseStatus::FAILED_EXISTS;
            return nullptr;
        }
        created_dir = true;
        // Never over a file that appeared meanwhile.
        fs::copy_file(backup_file, wallet_file, fs::copy_options::none);
        wallet = LoadWallet(context, wallet_name, load_on_start, options, status, error, warnings);
    } catch (const std::exception& e) {
        assert(!wallet);
        if (!error.empty()) error += Untranslated("\n");
        error += Untranslated(strprintf("Unexpected exception: %s", e.what()));
    }

    // Only a directory this call made goes; one that was there before is never touched.
    if (!wallet && created_dir) fs::remove_all(wallet_path);
    return wallet;
}
} // namespace wallet
