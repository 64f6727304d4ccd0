#ifndef VORLENT_WALLET_WALLET_H
#define VORLENT_WALLET_WALLET_H

#include <wallet/db.h>

#include <cassert>
#include <memory>
#include <string>
#include <vector>

namespace wallet {
struct WalletContext;

/** One loaded wallet; it owns its database for its whole life. */
class CWallet
{
private:
    /** The wallet's name: its path relative to the wallets directory, empty for the default. */
    const std::string m_name;

    /** Internal database handle. */
    std::unique_ptr<WalletDatabase> m_database;

public:
    CWallet(const std::string& name, std::unique_ptr<WalletDatabase> database)
        : m_name(name), m_database(std::move(database))
    {
    }
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    const std::string& GetName() const { return m_name; }

    WalletDatabase& GetDatabase() const
    {
        assert(static_cast<bool>(m_database));
        return *m_database;
    }
};

/** A copy of the loaded wallets, in load order. */
std::vector<std::shared_ptr<CWallet>> GetWallets(WalletContext& context);
} // namespace wallet

#endif // VORLENT_WALLET_WALLET_H
