#ifndef VORLENT_TEST_WALLET_UTIL_WALLET_STORAGE_DOUBLE_H
#define VORLENT_TEST_WALLET_UTIL_WALLET_STORAGE_DOUBLE_H

#include <test/wallet/util/fault_injecting_database.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace wallet_test {
/**
 * The wallet as its managers see it, with every answer settable: flags, encryption state and
 * master key, a refusing `UnsetBlankWalletFlag`, and a record of the `TopUpCallback` calls.
 * It stores into a real in-memory SQLite database behind a FaultInjectingDatabase.
 */
class WalletStorageDouble : public wallet::WalletStorage
{
public:
    explicit WalletStorageDouble(uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS, std::string name = "")
        : WalletStorageDouble(flags, std::make_unique<wallet::SQLiteDatabase>(fs::PathFromString(":memory:"), fs::PathFromString(":memory:"), wallet::DatabaseOptions{}, true),
                              std::move(name))
    {
    }
    //! Over the given database, for a file the sqlite3 tool reads once the double is gone.
    WalletStorageDouble(uint64_t flags, std::unique_ptr<wallet::WalletDatabase> db, std::string name = "")
        : m_name(std::move(name)), m_db(std::make_unique<FaultInjectingDatabase>(std::move(db))), flags(flags)
    {
    }

    struct TopUpCall {
        std::set<CScript> scripts;
        wallet::ScriptPubKeyMan* manager;
    };

    std::string m_name;
    std::unique_ptr<FaultInjectingDatabase> m_db;
    mutable std::recursive_mutex m_lock;
    uint64_t flags;
    //! The wallet holds a master-key record.
    bool has_encryption_keys{false};
    //! The in-memory master key; empty while locked.
    wallet::CKeyingMaterial master_key;
    //! The wallet's version; SetMinVersion raises it.
    int version{wallet::FEATURE_LATEST};
    bool fail_unset_blank{false};
    int unset_blank_calls{0};
    //! Answers InScanGroup: as while a scan stores a group of blocks.
    bool in_scan_group{false};
    std::vector<TopUpCall> top_up_calls;

    FaultInjectingDatabase& Db() const { return *m_db; }

    std::string GetDisplayName() const override { return "[" + (m_name.empty() ? std::string{"default wallet"} : m_name) + "]"; }
    wallet::WalletDatabase& GetDatabase() const override { return *m_db; }
    bool IsWalletFlagSet(uint64_t flag) const override { return (flags & flag) != 0; }
    void UnsetBlankWalletFlag(wallet::WalletBatch&) override
    {
        std::lock_guard lock(m_lock);
        ++unset_blank_calls;
        if (fail_unset_blank) throw std::runtime_error("UnsetWalletFlagWithDB: writing wallet flags failed");
        flags &= ~uint64_t{wallet::WALLET_FLAG_BLANK_WALLET};
    }
    bool CanSupportFeature(wallet::WalletFeature feature) const override { return wallet::IsFeatureSupported(version, feature); }
    void SetMinVersion(wallet::WalletFeature feature, wallet::WalletBatch*) override { version = std::max<int>(version, feature); }
    bool WithEncryptionKey(std::function<bool(const wallet::CKeyingMaterial&)> cb) const override
    {
        std::lock_guard lock(m_lock);
        return cb(master_key);
    }
    bool HasEncryptionKeys() const override { return has_encryption_keys; }
    bool IsLocked() const override
    {
        if (!has_encryption_keys) return false;
        std::lock_guard lock(m_lock);
        return master_key.empty();
    }
    bool InScanGroup() const override { return in_scan_group; }
    void TopUpCallback(const std::set<CScript>& scripts, wallet::ScriptPubKeyMan* manager) override
    {
        top_up_calls.push_back({scripts, manager});
    }
};
} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_WALLET_STORAGE_DOUBLE_H
