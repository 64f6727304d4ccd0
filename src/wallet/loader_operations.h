#ifndef VORLENT_WALLET_LOADER_OPERATIONS_H
#define VORLENT_WALLET_LOADER_OPERATIONS_H

// The wallet loader's operations that hand out wallet interfaces, on the loader's context. The
// wallet-making ones remember the wallet for loading at start-up; a failure is the core's
// error text, warnings are appended to the caller's list.

#include <interfaces/wallet.h>
#include <support/allocators/secure.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wallet {
struct WalletContext;

util::Result<std::unique_ptr<interfaces::Wallet>> LoaderCreateWallet(WalletContext& context, const std::string& name, const SecureString& passphrase,
                                                                     uint64_t wallet_creation_flags, std::vector<bilingual_str>& warnings);
util::Result<std::unique_ptr<interfaces::Wallet>> LoaderLoadWallet(WalletContext& context, const std::string& name, std::vector<bilingual_str>& warnings);
util::Result<std::unique_ptr<interfaces::Wallet>> LoaderRestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& wallet_name,
                                                                      std::vector<bilingual_str>& warnings);
//! The migrated wallet's interface (none when the migration left no main wallet), the side wallets' names, the backup.
util::Result<interfaces::WalletMigrationOutcome> LoaderMigrateWallet(WalletContext& context, const std::string& name, const SecureString& passphrase);
//! An interface for every loaded wallet, in load order.
std::vector<std::unique_ptr<interfaces::Wallet>> LoaderGetWallets(WalletContext& context);
//! The callback runs on the loading thread under the registry's lock: it must not call back into the registry.
std::unique_ptr<interfaces::Handler> LoaderHandleLoadWallet(WalletContext& context, interfaces::WalletLoader::LoadWalletFn fn);
} // namespace wallet

#endif // VORLENT_WALLET_LOADER_OPERATIONS_H
