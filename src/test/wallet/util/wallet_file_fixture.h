#ifndef VORLENT_TEST_WALLET_UTIL_WALLET_FILE_FIXTURE_H
#define VORLENT_TEST_WALLET_UTIL_WALLET_FILE_FIXTURE_H

#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_test_util.h>

#include <common/signmessage.h>
#include <key.h>
#include <wallet/bdb.h>
#include <wallet/crypter.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace wallet_test {
using namespace std::chrono_literals;
using namespace wallet;

/** A clock under which the calibration's trials take the given times, in turn (cyclically). */
inline CalibrationClock TrialClock(std::vector<std::chrono::nanoseconds> trials)
{
    auto calls = std::make_shared<size_t>(0);
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    return [calls, now, trials] {
        // Every trial reads the clock twice: before and after its derivation.
        if ((*calls)++ % 2 == 1) *now += trials[(*calls / 2 - 1) % trials.size()];
        return *now;
    };
}

inline std::string Upper(std::string hex)
{
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

/** The "key|value" rows (upper-case hex) whose key is of the record type. */
inline std::vector<std::string> RowsOfType(const std::string& rows, const std::string& type)
{
    const std::string prefix{Upper(Ser(type))};
    std::vector<std::string> out;
    std::istringstream lines{rows};
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
}

/** Counts NotifyStatusChanged while it lives. */
struct StatusSignals {
    explicit StatusSignals(CWallet& wallet) : connection{wallet.NotifyStatusChanged.connect([this](CWallet*) { ++count; })} {}
    int count{0};
    boost::signals2::scoped_connection connection;
};

/** Wallets on one file "w" behind the fault-injecting database, without a chain. Every
 *  calibration trial takes 100 ms by the wallet's clock, so every count is the minimum. */
class WalletFileFixture : public WalletDirTest
{
protected:
    ECC_Context ecc;

    fs::path File() const { return m_berkeley ? BDBDataFile(WalletPath()) : SQLiteDataFile(WalletPath()); }

    std::unique_ptr<CWallet> Open()
    {
        auto db = std::make_unique<FaultInjectingDatabase>(m_berkeley ? BerkeleyFileDatabase() : UnsyncedFileDatabase(WalletPath()));
        m_db = db.get();
        auto wallet = std::make_unique<CWallet>(nullptr, "", std::move(db));
        wallet->m_keypool_lookahead = 3;
        wallet->m_calibration_clock = TrialClock({100ms});
        return wallet;
    }

    /** A new wallet of the flags; seeded (eight active managers) unless blank. */
    std::unique_ptr<CWallet> NewWallet(uint64_t flags = WALLET_FLAG_DESCRIPTORS)
    {
        auto wallet = Open();
        wallet->InitWalletFlags(flags);
        if (!(flags & WALLET_FLAG_BLANK_WALLET)) {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            wallet->SetupDescriptorScriptPubKeyMans();
        }
        return wallet;
    }

    /** The file loaded again by a new wallet (the caller closed the old one). */
    std::unique_ptr<CWallet> Reload()
    {
        auto wallet = Open();
        EXPECT_EQ(WalletBatch(wallet->GetDatabase()).LoadWallet(wallet.get()), DBErrors::LOADED);
        return wallet;
    }

    std::string RowsNow() { return SqlOnCopy(File(), std::string{ROWS_QUERY}); }

    static std::set<uint256> ManagerIds(const CWallet& wallet, bool active_only)
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        std::set<uint256> ids;
        for (ScriptPubKeyMan* spkm : active_only ? wallet.GetActiveScriptPubKeyMans() : wallet.GetAllScriptPubKeyMans()) ids.insert(spkm->GetID());
        return ids;
    }

    /** Signs with the key of a legacy-type address the wallet handed out. */
    static SigningResult SignWith(CWallet& wallet, const CTxDestination& dest)
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        std::string signature;
        return wallet.GetScriptPubKeyMan(OutputType::LEGACY, false)->SignMessage("message", std::get<PKHash>(dest), signature);
    }

    FaultInjectingDatabase* m_db{nullptr};
    //! The file is a Berkeley DB one (a legacy wallet's), not SQLite.
    bool m_berkeley{false};

    std::unique_ptr<WalletDatabase> BerkeleyFileDatabase() const
    {
        DatabaseStatus status;
        bilingual_str error;
        auto db = MakeBerkeleyDatabase(WalletPath(), {}, status, error);
        EXPECT_TRUE(db) << error.original;
        return db;
    }
};

} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_WALLET_FILE_FIXTURE_H
