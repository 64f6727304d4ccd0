#ifndef VORLENT_WALLET_WALLET_H
#define VORLENT_WALLET_WALLET_H

#include <addresstype.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <sync.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/hasher.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/walletutil.h>

#include <atomic>
#include <cassert>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace wallet {
struct WalletContext;
class WalletBatch;
enum class DBErrors : int;

//! Default for -keypool.
static const unsigned int DEFAULT_KEYPOOL_SIZE = 1000;

/** What an address is for in the address book. */
enum class AddressPurpose {
    RECEIVE,
    SEND,
    REFUND,
};

/** One address-book entry. */
struct CAddressBookEntry {
    std::optional<std::string> label;
    std::optional<AddressPurpose> purpose;
    //! The address was spent from before; kept for the avoid-reuse check.
    bool previously_spent{false};
    //! Receive requests by id.
    std::map<std::string, std::string> receive_requests{};
    void SetLabel(std::string name) { label = std::move(name); }
};

/** One loaded wallet; it owns its database and its managers for its whole life. */
class CWallet final : public WalletStorage
{
private:
    /** The wallet's name: its path relative to the wallets directory, empty for the default. */
    const std::string m_wallet_name;

    /** Internal database handle. */
    std::unique_ptr<WalletDatabase> m_database;

    std::atomic<uint64_t> m_wallet_flags{0};

    //! The decrypted master key; empty while locked.
    CKeyingMaterial m_master_key_material GUARDED_BY(m_wallet_mutex);

    //! The managers by id, and the active ones by output type.
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_spk_managers;
    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers;
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers;
    //! The managers that own each script, filled by their top-ups and loaded caches.
    std::unordered_map<CScript, std::vector<ScriptPubKeyMan*>, SaltedSipHasher> m_managers_by_script;

    void UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag);

public:
    CWallet(const std::string& name, std::unique_ptr<WalletDatabase> database)
        : m_wallet_name(name), m_database(std::move(database))
    {
    }
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

    /** The wallet's lock; managers take theirs after it. */
    mutable RecursiveMutex m_wallet_mutex;

    //! The wallet's version (feature level).
    int m_wallet_version GUARDED_BY(m_wallet_mutex){FEATURE_BASE};

    using MasterKeyMap = std::map<unsigned int, CMasterKey>;
    MasterKeyMap m_master_keys;
    unsigned int m_master_key_max_id = 0;

    int64_t m_next_order_pos GUARDED_BY(m_wallet_mutex) = 0;

    std::map<CTxDestination, CAddressBookEntry> m_address_book GUARDED_BY(m_wallet_mutex);

    std::unordered_map<uint256, CWalletTx, SaltedTxidHasher> mapWallet GUARDED_BY(m_wallet_mutex);
    typedef std::multimap<int64_t, CWalletTx*> TxItems;
    TxItems m_txs_by_order;

    std::set<COutPoint> m_locked_outpoints GUARDED_BY(m_wallet_mutex);

    //! Look-ahead of the managers made for this wallet.
    int64_t m_keypool_lookahead{DEFAULT_KEYPOOL_SIZE};

    //! The earliest key or transaction time seen; the largest value while there is none.
    std::atomic<int64_t> m_earliest_key_time{std::numeric_limits<int64_t>::max()};

    const std::string& GetName() const { return m_wallet_name; }

    std::string GetDisplayName() const override
    {
        const std::string wallet_name = GetName().length() == 0 ? "default wallet" : GetName();
        return strprintf("[%s]", wallet_name);
    }

    WalletDatabase& GetDatabase() const override
    {
        assert(static_cast<bool>(m_database));
        return *m_database;
    }

    bool IsWalletFlagSet(uint64_t flag) const override;
    void UnsetBlankWalletFlag(WalletBatch& batch) override;
    bool CanSupportFeature(enum WalletFeature wf) const override
    {
        AssertLockHeld(m_wallet_mutex);
        return IsFeatureSupported(m_wallet_version, wf);
    }
    void SetMinVersion(enum WalletFeature, WalletBatch* batch_in = nullptr) override;
    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override;
    bool HasEncryptionKeys() const override;
    bool IsLocked() const override;
    void TopUpCallback(const std::set<CScript>& spks, ScriptPubKeyMan* spkm) override;

    /** Takes a stored flag set; false, flags unchanged, when an unknown bit from 36 up is set. */
    bool LoadWalletFlags(uint64_t flags);
    uint64_t GetWalletFlags() const { return m_wallet_flags; }

    /** Finds or creates the entry of the id and fills it; false as soon as fill does. */
    bool LoadToWallet(const uint256& hash, const std::function<bool(CWalletTx&, bool)>& fill_wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    bool LockCoin(const COutPoint& output, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    void LoadAddressPreviouslySpent(const CTxDestination& dest) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void LoadAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    DescriptorScriptPubKeyMan& LoadDescriptorScriptPubKeyMan(uint256 id, WalletDescriptor& desc);
    ScriptPubKeyMan* GetScriptPubKeyMan(const uint256& id) const;
    ScriptPubKeyMan* GetScriptPubKeyMan(const OutputType& type, bool internal) const;
    std::set<ScriptPubKeyMan*> GetActiveScriptPubKeyMans() const;
    std::set<ScriptPubKeyMan*> GetAllScriptPubKeyMans() const;
    //! The managers the top-ups and loaded caches named for the script, and a legacy manager that can provide it.
    std::set<ScriptPubKeyMan*> GetScriptPubKeyMans(const CScript& script) const;
    /** Makes the loaded manager active for the type on one side; throws std::out_of_range for an unknown id. */
    void LoadActiveScriptPubKeyMan(uint256 id, OutputType type, bool internal);

    //! True while the descriptor-wallet flag is unset.
    bool IsLegacy() const;
    //! The legacy key manager, or null; never creates one.
    LegacyDataSPKM* GetLegacyDataSPKM() const;
    //! The legacy manager when it is a full one; null for a descriptor wallet or a data-only store.
    LegacyScriptPubKeyMan* GetLegacyScriptPubKeyMan() const;
    //! The legacy key manager of a non-descriptor wallet, made on first use; null otherwise.
    LegacyDataSPKM* GetOrCreateLegacyDataSPKM();
    //! Makes the one legacy manager for every legacy output type, when the wallet has none yet.
    void SetupLegacyScriptPubKeyMan();

    DBErrors ReorderTransactions();
    void UpgradeKeyMetadata() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void UpgradeDescriptorCache() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /** One info line prefixed by the display name and a blank. */
    template <typename... Params>
    void WalletLogPrintf(const char* fmt, Params... parameters) const
    {
        const std::string prefixed{std::string{"%s "} + fmt};
        LogMessage(VLLog::Level::Info, prefixed.c_str(), GetDisplayName(), parameters...);
    }
};

/** A copy of the loaded wallets, in load order. */
std::vector<std::shared_ptr<CWallet>> GetWallets(WalletContext& context);
} // namespace wallet

#endif // VORLENT_WALLET_WALLET_H
