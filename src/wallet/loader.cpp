// The wallet loader: the node's chain client (command registration, start-up, shutdown) and
// the GUI's calls, which the operations beside the wallet interfaces serve.
#include <wallet/loader.h>

#include <common/args.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <scheduler.h>
#include <util/check.h>
#include <util/fs.h>
#include <util/time.h>
#include <wallet/db.h>
#include <wallet/load.h>
#include <wallet/loader_operations.h>
#include <wallet/rpc/wallet.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

namespace wallet {
// Keeps one wallet context for the object's life and hands it to free functions that do the wallet
// work, so the methods themselves hold little logic. The node calls registerRpcs(), verify(),
// load() and start(), then flush() and stop(); the GUI's calls work on the same context, so both
// sides see the same loaded wallets. RPC requests reach that context through wrapped commands, and
// destruction unloads the wallets before it withdraws those commands.
WalletLoaderImpl::WalletLoaderImpl(interfaces::Chain& chain, ArgsManager& args)
{
    // The context keeps plain pointers and owns neither object: both must outlive this loader,
    // whose destructor still uses the context.
    m_context.chain = &chain;
    m_context.args = &args;
}

WalletLoaderImpl::~WalletLoaderImpl()
{
    // Members would be destroyed in the order handlers, commands, context; unloading here puts the
    // wallets ahead of all three, while the context is still whole.
    UnloadWallets(m_context);
    // The handlers go before the commands they registered.
    m_rpc_handlers.clear();
    m_commands.clear();
}

void WalletLoaderImpl::registerRpcs()
{
    // The wrapper captures command by reference, so the table's entries must stay in place for as
    // long as the handlers are registered.
    for (const CRPCCommand& command : GetWalletRPCCommands()) {
        // The body finds the wallet context, not the node's, in the request it gets; the
        // caller's request stays as it was.
        m_commands.emplace_back(command.category, command.name,
                                [this, &command](const JSONRPCRequest& request, UniValue& result, bool last_handler) {
                                    JSONRPCRequest wallet_request{request};
                                    wallet_request.context = &m_context;
                                    return command.handler(wallet_request, result, last_handler);
                                },
                                command.param_names, command.command_id);
        m_rpc_handlers.emplace_back(m_context.chain->handleRpc(m_commands.back()));
    }
}

bool WalletLoaderImpl::verify() { return VerifyWallets(m_context); }

bool WalletLoaderImpl::load() { return LoadWallets(m_context); }

void WalletLoaderImpl::start(CScheduler& scheduler)
{
    // Set before StartWallets() so that the context already carries the scheduler when the wallets
    // start. The loader does not own it.
    m_context.scheduler = &scheduler;
    StartWallets(m_context);
}

void WalletLoaderImpl::flush() { FlushWallets(m_context); }

void WalletLoaderImpl::stop() { StopWallets(m_context); }

// Sets the mock clock of the whole process, not of this loader, and runs no scheduled task;
// schedulerMockForward() moves the scheduler.
void WalletLoaderImpl::setMockTime(int64_t time) { SetMockTime(time); }

void WalletLoaderImpl::schedulerMockForward(std::chrono::seconds delta)
{
    // Within this class only start() sets the scheduler, so a call before it fails the assertion.
    Assert(m_context.scheduler)->MockForward(delta);
}

util::Result<std::unique_ptr<interfaces::Wallet>> WalletLoaderImpl::createWallet(const std::string& name, const SecureString& passphrase,
                                                                                uint64_t wallet_creation_flags, std::vector<bilingual_str>& warnings)
{
    return LoaderCreateWallet(m_context, name, passphrase, wallet_creation_flags, warnings);
}

util::Result<std::unique_ptr<interfaces::Wallet>> WalletLoaderImpl::loadWallet(const std::string& name, std::vector<bilingual_str>& warnings)
{
    return LoaderLoadWallet(m_context, name, warnings);
}

std::string WalletLoaderImpl::getWalletDir() { return fs::PathToString(GetWalletDir()); }

util::Result<std::unique_ptr<interfaces::Wallet>> WalletLoaderImpl::restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                                                                                 std::vector<bilingual_str>& warnings)
{
    return LoaderRestoreWallet(m_context, backup_file, wallet_name, warnings);
}

util::Result<interfaces::WalletMigrationOutcome> WalletLoaderImpl::migrateWallet(const std::string& name, const SecureString& passphrase)
{
    return LoaderMigrateWallet(m_context, name, passphrase);
}

// A loaded wallet answers from memory and its file is not opened. False can also mean that the
// database could not be opened, since the status and error text are dropped.
bool WalletLoaderImpl::isEncrypted(const std::string& wallet_name)
{
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(m_context)) {
        if (wallet->GetName() == wallet_name) return wallet->IsCrypted();
    }
    // Not loaded: asked of the file, with the default options (not the node's).
    DatabaseOptions options;
    // Asking about an unknown name must not create a wallet.
    options.must_exist = true;
    DatabaseStatus status;
    bilingual_str error;
    const std::unique_ptr<WalletDatabase> database{MakeWalletDatabase(wallet_name, options, status, error)};
    if (!database) return false;
    return WalletBatch{*database}.IsEncrypted();
}

// The context is not consulted, so loaded and unloaded wallets are listed alike.
std::vector<std::pair<std::string, std::string>> WalletLoaderImpl::listWalletDir()
{
    std::vector<std::pair<std::string, std::string>> paths;
    for (auto& [path, format] : ListDatabases(GetWalletDir())) {
        paths.emplace_back(fs::PathToString(path), format);
    }
    return paths;
}

std::vector<std::unique_ptr<interfaces::Wallet>> WalletLoaderImpl::getWallets() { return LoaderGetWallets(m_context); }

// Because fn runs under the registry's lock, it must not call isEncrypted(), which reads the
// registry through GetWallets().
std::unique_ptr<interfaces::Handler> WalletLoaderImpl::handleLoadWallet(LoadWalletFn fn) { return LoaderHandleLoadWallet(m_context, std::move(fn)); }
std::vector<bilingual_str> WalletLoaderImpl::waitForRelease(const std::string& name) { return WaitForWalletRelease(name); }
} // namespace wallet

namespace interfaces {
// Destroying the returned pointer unloads the wallets.
std::unique_ptr<WalletLoader> MakeWalletLoader(Chain& chain, ArgsManager& args) { return std::make_unique<wallet::WalletLoaderImpl>(chain, args); }
} // namespace interfaces
