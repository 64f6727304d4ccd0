// STAND-IN until the wallet interfaces land: the loader's operations that hand out
// interfaces::Wallet objects. Each answers as a loader that cannot make wallet interfaces yet;
// their real bodies replace these, at these places.
#include <wallet/loader.h>

#include <util/translation.h>
#include <wallet/wallet.h>

namespace wallet {
namespace {
bilingual_str LoaderWalletsMissing() { return Untranslated("Wallet interfaces are not available"); }
} // namespace

util::Result<std::unique_ptr<interfaces::Wallet>> WalletLoaderImpl::createWallet(const std::string&, const SecureString&, uint64_t, std::vector<bilingual_str>&)
{
    return util::Error{LoaderWalletsMissing()};
}

util::Result<std::unique_ptr<interfaces::Wallet>> WalletLoaderImpl::loadWallet(const std::string&, std::vector<bilingual_str>&)
{
    return util::Error{LoaderWalletsMissing()};
}

util::Result<std::unique_ptr<interfaces::Wallet>> WalletLoaderImpl::restoreWallet(const fs::path&, const std::string&, std::vector<bilingual_str>&)
{
    return util::Error{LoaderWalletsMissing()};
}

util::Result<interfaces::WalletMigrationOutcome> WalletLoaderImpl::migrateWallet(const std::string&, const SecureString&)
{
    return util::Error{LoaderWalletsMissing()};
}

std::vector<std::unique_ptr<interfaces::Wallet>> WalletLoaderImpl::getWallets() { return {}; }

std::unique_ptr<interfaces::Handler> WalletLoaderImpl::handleLoadWallet(LoadWalletFn fn) { return HandleLoadWallet(m_context, std::move(fn)); }
} // namespace wallet
