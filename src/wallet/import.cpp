// Imports into a legacy wallet's key manager.
#include <wallet/wallet.h>

#include <key_io.h>
#include <wallet/walletdb.h>

namespace wallet {
namespace {
/** The full legacy manager of a legacy wallet, or null. Each import holds the wallet's lock,
 *  then the manager's key-store lock, for its whole run. */
LegacyScriptPubKeyMan* LegacyImportTarget(const CWallet& wallet)
{
    if (wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    return wallet.GetLegacyScriptPubKeyMan();
}
} // namespace

bool CWallet::ImportScripts(const std::set<CScript> scripts, int64_t timestamp)
{
    WalletBatch batch(*m_database);
    return ImportScripts(batch, scripts, timestamp);
}

bool CWallet::ImportScripts(WalletBatch& batch, const std::set<CScript>& scripts, int64_t timestamp)
{
    LegacyScriptPubKeyMan* spkm{LegacyImportTarget(*this)};
    if (!spkm) return false;
    std::lock_guard<RecursiveMutex> wallet_lock(m_wallet_mutex);
    std::lock_guard<RecursiveMutex> store_lock(spkm->cs_KeyMaps);
    return spkm->ImportScripts(batch, scripts, timestamp);
}

bool CWallet::ImportPrivKeys(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp)
{
    WalletBatch batch(*m_database);
    return ImportPrivKeys(batch, privkey_map, timestamp);
}

bool CWallet::ImportPrivKeys(WalletBatch& batch, const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp)
{
    LegacyScriptPubKeyMan* spkm{LegacyImportTarget(*this)};
    if (!spkm) return false;
    std::lock_guard<RecursiveMutex> wallet_lock(m_wallet_mutex);
    std::lock_guard<RecursiveMutex> store_lock(spkm->cs_KeyMaps);
    return spkm->ImportPrivKeys(batch, privkey_map, timestamp);
}

bool CWallet::ImportPubKeys(const std::vector<CKeyID>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                            const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, bool add_keypool, bool internal, int64_t timestamp)
{
    WalletBatch batch(*m_database);
    return ImportPubKeys(batch, ordered_pubkeys, pubkey_map, key_origins, add_keypool, internal, timestamp);
}

bool CWallet::ImportPubKeys(WalletBatch& batch, const std::vector<CKeyID>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                            const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, bool add_keypool, bool internal, int64_t timestamp)
{
    LegacyScriptPubKeyMan* spkm{LegacyImportTarget(*this)};
    if (!spkm) return false;
    std::lock_guard<RecursiveMutex> wallet_lock(m_wallet_mutex);
    std::lock_guard<RecursiveMutex> store_lock(spkm->cs_KeyMaps);
    return spkm->ImportPubKeys(batch, ordered_pubkeys, pubkey_map, key_origins, add_keypool, internal, timestamp);
}

bool CWallet::ImportScriptPubKeys(const std::string& label, const std::set<CScript>& script_pub_keys, bool have_solving_data, bool apply_label,
                                  int64_t timestamp)
{
    WalletBatch batch(*m_database);
    return ImportScriptPubKeys(batch, label, script_pub_keys, have_solving_data, apply_label, timestamp);
}

bool CWallet::ImportScriptPubKeys(WalletBatch& batch, const std::string& label, const std::set<CScript>& script_pub_keys, bool have_solving_data,
                                  bool apply_label, int64_t timestamp)
{
    LegacyScriptPubKeyMan* spkm{LegacyImportTarget(*this)};
    if (!spkm) return false;
    // The wallet's lock before the key store's, the order every other path takes: the book
    // writes below take the wallet's lock, and taking it only there would invert the order.
    std::lock_guard<RecursiveMutex> wallet_lock(m_wallet_mutex);
    std::lock_guard<RecursiveMutex> store_lock(spkm->cs_KeyMaps);
    if (!spkm->ImportScriptPubKeys(batch, script_pub_keys, have_solving_data, timestamp)) return false;
    if (apply_label) {
        for (const CScript& script : script_pub_keys) {
            CTxDestination dest;
            ExtractDestination(script, dest);
            // The entry's records go in together; a refused one leaves memory's entry as it was.
            if (IsValidDestination(dest) && !SetAddressBookWithDB(batch, dest, label, AddressPurpose::RECEIVE, /*own_txn=*/true)) return false;
        }
    }
    return true;
}
} // namespace wallet
