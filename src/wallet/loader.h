#ifndef VORLENT_WALLET_LOADER_H
#define VORLENT_WALLET_LOADER_H

// The wallet's one object in the node: the chain client that start-up and shutdown drive, and
// the GUI's wallet loader. It owns the wallet context. The operations that hand out
// interfaces::Wallet objects forward to those of wallet/loader_operations.h.

#include <interfaces/wallet.h>
#include <rpc/server.h>
#include <wallet/context.h>

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wallet {
class WalletLoaderImpl : public interfaces::WalletLoader
{
public:
    WalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args);
    //! Unloads every wallet, then withdraws the commands from the node's RPC table.
    ~WalletLoaderImpl() override;

    // The chain client.
    void registerRpcs() override;
    bool verify() override;
    bool load() override;
    void start(CScheduler& scheduler) override;
    void flush() override;
    void stop() override;
    void setMockTime(int64_t time) override;
    void schedulerMockForward(std::chrono::seconds delta) override;

    // The wallet loader.
    util::Result<std::unique_ptr<interfaces::Wallet>> createWallet(const std::string& name, const SecureString& passphrase, uint64_t wallet_creation_flags,
                                                                   std::vector<bilingual_str>& warnings) override;
    util::Result<std::unique_ptr<interfaces::Wallet>> loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) override;
    std::string getWalletDir() override;
    util::Result<std::unique_ptr<interfaces::Wallet>> restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                                                                    std::vector<bilingual_str>& warnings) override;
    util::Result<interfaces::WalletMigrationOutcome> migrateWallet(const std::string& name, const SecureString& passphrase) override;
    bool isEncrypted(const std::string& wallet_name) override;
    std::vector<std::pair<std::string, std::string>> listWalletDir() override;
    std::vector<std::unique_ptr<interfaces::Wallet>> getWallets() override;
    std::unique_ptr<interfaces::Handler> handleLoadWallet(LoadWalletFn fn) override;
    std::vector<bilingual_str> waitForRelease(const std::string& name) override;
    WalletContext* context() override { return &m_context; }

private:
    //! Declared first, destroyed last: the commands and handlers refer to it.
    WalletContext m_context;
    //! The wrapped commands; a list, so that each keeps its address while the table refers to it.
    std::list<CRPCCommand> m_commands;
    std::vector<std::unique_ptr<interfaces::Handler>> m_rpc_handlers;
};
} // namespace wallet

#endif // VORLENT_WALLET_LOADER_H
