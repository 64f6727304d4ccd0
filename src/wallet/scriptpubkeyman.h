#ifndef VORLENT_WALLET_SCRIPTPUBKEYMAN_H
#define VORLENT_WALLET_SCRIPTPUBKEYMAN_H

#include <addresstype.h>
#include <common/signmessage.h>
#include <common/types.h>
#include <logging.h>
#include <outputtype.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/crypter.h>
#include <wallet/types.h>
#include <wallet/db.h>
#include <wallet/providercache.h>
#include <wallet/scriptmap.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wallet {
//! The positions of a descriptor and the keys of a legacy wallet that one transaction of a
//! top-up stores (one slice). Tests set them smaller, so that few keys make many slices.
extern std::atomic<int32_t> g_top_up_slice;
extern std::atomic<int64_t> g_legacy_top_up_slice;

/** How a wallet's managers reach the wallet that owns them. */
class WalletStorage
{
public:
    virtual ~WalletStorage() = default;
    virtual std::string GetDisplayName() const = 0;
    virtual WalletDatabase& GetDatabase() const = 0;
    virtual bool IsWalletFlagSet(uint64_t) const = 0;
    virtual void UnsetBlankWalletFlag(WalletBatch&) = 0;
    virtual bool CanSupportFeature(enum WalletFeature) const = 0;
    virtual void SetMinVersion(enum WalletFeature, WalletBatch* = nullptr) = 0;
    //! The function runs on the in-memory master key (empty when locked), under the wallet's lock.
    virtual bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const = 0;
    virtual bool HasEncryptionKeys() const = 0;
    virtual bool IsLocked() const = 0;
    //! The manager now owns the scripts; takes no lock.
    virtual void TopUpCallback(const std::set<CScript>&, class ScriptPubKeyMan*) = 0;
    //! Whether a scan's group of blocks is being stored in one database transaction on this
    //! thread (under the wallet's lock): a top-up's writes then join it, and the manager's
    //! descriptor record, which each payment found would write again, is written once before
    //! the group's commit (DeferDescriptorRecord).
    virtual bool InScanGroup() const { return false; }
    virtual void DeferDescriptorRecord(class DescriptorScriptPubKeyMan&) {}
    //! Whether a long top-up should end after the slice it stored (the wallet is being closed,
    //! or the node shuts down).
    virtual bool TopUpInterrupted() const { return false; }
};

/** A destination now marked used; `internal` empty when the manager does not know the side. */
struct WalletDestination {
    CTxDestination dest;
    std::optional<bool> internal;
};

/** Owns a set of output scripts and what lets the wallet use them. */
class ScriptPubKeyMan
{
protected:
    WalletStorage& m_storage;

public:
    explicit ScriptPubKeyMan(WalletStorage& storage) : m_storage(storage) {}
    virtual ~ScriptPubKeyMan() = default;
    virtual util::Result<CTxDestination> GetNewDestination(const OutputType type) { return util::Error{Untranslated("Not supported")}; }
    virtual IsMineType IsMine(const CScript& script) const { return ISMINE_NO; }
    //! IsMine of a script whose ScriptMapHash is known.
    virtual IsMineType IsMineHashed(const CScript& script, size_t hash) const { return IsMine(script); }
    //! Starts loading what IsMineHashed of the script of this hash reads.
    virtual void PrefetchIsMine(size_t hash) const {}
    //! True while IsMine answers ISMINE_SPENDABLE for every script this manager has reported
    //! through TopUpCallback: the wallet then answers from its own list of them.
    virtual bool OwnsReportedScripts() const { return false; }

    //! Whether the master key decrypts this manager's keys.
    virtual bool CheckDecryptionKey(const CKeyingMaterial& master_key) { return false; }
    //! Encrypts the keys under the master key: StageEncryption, then FinishEncryption.
    virtual bool Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch) { return false; }
    //! Writes the keys encrypted under the master key through the batch and holds them aside. Memory
    //! changes only in FinishEncryption, so that a failed write or commit leaves the manager as it was.
    virtual bool StageEncryption(const CKeyingMaterial& master_key, WalletBatch& batch) { return false; }
    //! Once the caller's transaction is committed, puts the staged keys in place of the plain ones;
    //! otherwise drops them.
    virtual void FinishEncryption(bool committed) {}

    virtual util::Result<CTxDestination> GetReservedDestination(const OutputType type, bool internal, int64_t& index, CKeyPool& keypool)
    {
        return util::Error{Untranslated("Not supported")};
    }
    virtual void KeepDestination(int64_t index, const OutputType& type) {}
    virtual void ReturnDestination(int64_t index, bool internal, const CTxDestination& addr) {}

    //! Extends the look-ahead; 0 means the manager's own size.
    virtual bool TopUp(unsigned int size = 0) { return false; }
    //! Whether memory (the file, after any refused top-up) holds the look-ahead TopUp(size)
    //! would make; false where the manager cannot tell.
    virtual bool IsToppedUp(unsigned int size) const { return false; }

    virtual std::vector<WalletDestination> MarkUnusedAddresses(const CScript& script) { return {}; }

    virtual bool SetupGeneration(bool force = false) { return false; }
    virtual bool IsHDEnabled() const { return false; }
    virtual bool CanGetAddresses(bool internal = false) const { return false; }
    virtual bool Upgrade(int prev_version, int new_version, bilingual_str& error) { return true; }
    virtual bool HavePrivateKeys() const { return false; }
    virtual void RewriteDB() {}
    virtual std::optional<int64_t> GetOldestKeyPoolTime() const { return GetTime(); }
    virtual unsigned int GetKeyPoolSize() const { return 0; }
    virtual int64_t GetTimeFirstKey() const { return 0; }
    virtual std::unique_ptr<CKeyMetadata> GetMetadata(const CTxDestination& dest) const { return nullptr; }
    virtual std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const { return nullptr; }
    virtual bool CanProvide(const CScript& script, SignatureData& sigdata) { return false; }
    virtual bool SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                 std::map<int, bilingual_str>& input_errors) const
    {
        return false;
    }
    virtual SigningResult SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const
    {
        return SigningResult::SIGN_FAILED;
    }
    virtual std::optional<common::PSVTError> FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                                      int sighash_type = SIGHASH_DEFAULT, bool sign = true, bool vip32derivs = false,
                                                      int* n_signed = nullptr, bool finalize = true) const
    {
        return common::PSVTError::UNSUPPORTED;
    }
    virtual uint256 GetID() const { return uint256(); }
    virtual std::unordered_set<CScript, SaltedSipHasher> GetScriptPubKeys() const { return {}; }

    /** One info line prefixed by the wallet's display name and a blank. */
    template <typename... Params>
    void WalletLogPrintf(const char* fmt, Params... parameters) const
    {
        WalletLogPrintf(VLLog::Level::Info, fmt, parameters...);
    }
    //! The same at a level of its own (Info, Warning or Error).
    template <typename... Params>
    void WalletLogPrintf(VLLog::Level level, const char* fmt, Params... parameters) const
    {
        // The logger catches a format error and writes its own line in place of this one.
        const std::string prefixed{std::string{"%s "} + fmt};
        LogMessage(level, prefixed.c_str(), m_storage.GetDisplayName(), parameters...);
    }

    //! Raised with true when a watch-only script is added, false when the last is removed.
    boost::signals2::signal<void(bool have_watch_only)> NotifyWatchonlyChanged;
    //! Raised when new addresses may have become available.
    boost::signals2::signal<void()> NotifyCanGetAddressesChanged;
    //! Raised when the birth time moves.
    boost::signals2::signal<void(const ScriptPubKeyMan* spkm, int64_t new_birth_time)> NotifyFirstKeyTimeChanged;
};
/** The key of a pay-to-pubkey script when it is fully valid. */
bool ExtractP2PKPubKey(const CScript& script, CPubKey& pubkey);

/** A record of new keys or of a new address could not be stored: the call that asked for them
 *  fails, and memory holds what the file holds. */
struct KeyWriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
/** The refusal of a new address of the wallet whose record could not be stored, with the
 *  database's cause. */
KeyWriteError NewAddressWriteError(const std::string& wallet_name, const std::string& cause);

/** The ids of the keys a script's inferred descriptor expands to, in ascending order. */
std::vector<CKeyID> GetAffectedKeys(const CScript& spk, const SigningProvider& provider);

class CWallet;
class DescriptorScriptPubKeyMan;

struct MigrationData;

/** The key store of a legacy wallet: it holds, answers and converts, and never writes. */
class LegacyDataSPKM : public ScriptPubKeyMan, public FillableSigningProvider
{
protected:
    using WatchOnlySet = std::set<CScript>;
    using WatchKeyMap = std::map<CKeyID, CPubKey>;
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;

    CryptedKeyMap m_crypted_keys GUARDED_BY(cs_KeyMaps);
    WatchOnlySet m_watch_scripts GUARDED_BY(cs_KeyMaps);
    WatchKeyMap m_watch_pubkeys GUARDED_BY(cs_KeyMaps);

    CHDChain m_active_hd_chain;
    std::unordered_map<CKeyID, CHDChain, SaltedSipHasher> m_inactive_chains;

    //! False while an encrypted key loaded with a failed checksum has not been checked yet.
    bool m_decryption_thoroughly_checked = true;

    bool AddWatchOnlyInMem(const CScript& dest);
    virtual bool AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey);
    bool AddCryptedKeyInner(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret);

public:
    explicit LegacyDataSPKM(WalletStorage& storage) : ScriptPubKeyMan(storage) {}

    std::map<CKeyID, CKeyMetadata> m_key_metadata GUARDED_BY(cs_KeyMaps);
    std::map<CScriptID, CKeyMetadata> m_script_id_metadata GUARDED_BY(cs_KeyMaps);

    std::set<int64_t> setInternalKeyPool GUARDED_BY(cs_KeyMaps);
    std::set<int64_t> setExternalKeyPool GUARDED_BY(cs_KeyMaps);
    std::set<int64_t> set_pre_split_keypool GUARDED_BY(cs_KeyMaps);
    int64_t m_max_keypool_index GUARDED_BY(cs_KeyMaps) = 0;
    std::map<CKeyID, int64_t> m_pool_index_by_key GUARDED_BY(cs_KeyMaps);

    IsMineType IsMine(const CScript& script) const override;
    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const override;
    uint256 GetID() const override;
    //! Every output script the store counts as its own.
    std::unordered_set<CScript, SaltedSipHasher> GetScriptPubKeys() const override;
    //! The watched scripts the ownership rule refuses (such as P2SH inside P2SH).
    std::unordered_set<CScript, SaltedSipHasher> GetNotMineScriptPubKeys() const;

    bool HaveKey(const CKeyID& address) const override;
    bool GetKey(const CKeyID& address, CKey& keyOut) const override;
    bool GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const override;
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override;

    bool HaveWatchOnly(const CScript& dest) const;
    bool HaveWatchOnly() const;

    //! Loading: one call per record, nothing written.
    bool LoadKey(const CKey& key, const CPubKey& pubkey);
    bool LoadCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret, bool checksum_valid);
    bool LoadCScript(const CScript& redeemScript);
    bool LoadWatchOnly(const CScript& dest);
    virtual void LoadKeyMetadata(const CKeyID& keyID, const CKeyMetadata& metadata);
    virtual void LoadScriptMetadata(const CScriptID& script_id, const CKeyMetadata& metadata);
    void LoadKeyPool(int64_t nIndex, const CKeyPool& keypool);
    void LoadHDChain(const CHDChain& chain);
    void AddInactiveHDChain(const CHDChain& chain);
    const CHDChain& GetHDChain() const { return m_active_hd_chain; }
    //! The chain of an earlier seed, or null.
    const CHDChain* GetInactiveHDChain(const CKeyID& seed_id) const;

    //! Descriptors covering every script the store owns; no value when locked or inconsistent.
    std::optional<MigrationData> MigrateToDescriptor();
private:
    //! The steps of one MigrateToDescriptor run.
    class DescriptorMigration;

public:
    //! Erases every legacy record type from the database.
    bool DeleteRecords();
};

/** The legacy store's public side: scripts, public keys and origins, never a private key.
 *  It must not outlive the store. */
class LegacySigningProvider : public SigningProvider
{
private:
    const LegacyDataSPKM& m_spk_man;

public:
    explicit LegacySigningProvider(const LegacyDataSPKM& spk_man) : m_spk_man(spk_man) {}

    bool GetCScript(const CScriptID& scriptid, CScript& script) const override { return m_spk_man.GetCScript(scriptid, script); }
    bool HaveCScript(const CScriptID& scriptid) const override { return m_spk_man.HaveCScript(scriptid); }
    bool GetPubKey(const CKeyID& address, CPubKey& pubkey) const override { return m_spk_man.GetPubKey(address, pubkey); }
    bool GetKey(const CKeyID& address, CKey& key) const override { return false; }
    bool HaveKey(const CKeyID& address) const override { return false; }
    bool GetKeyOrigin(const CKeyID& keyid, KeyOriginInfo& info) const override { return m_spk_man.GetKeyOrigin(keyid, info); }
};

/** A legacy wallet's key manager: the store that also writes its changes and encrypts. */
class LegacyScriptPubKeyMan : public LegacyDataSPKM
{
private:
    //! Set only within one call: where newly encrypted keys are written.
    WalletBatch* m_encrypting_batch = nullptr;
    //! Keys written encrypted by StageEncryption, not yet in place of the plain ones.
    std::vector<std::pair<CPubKey, std::vector<unsigned char>>> m_staged_crypted_keys GUARDED_BY(cs_KeyMaps);

    int64_t m_first_key_time GUARDED_BY(cs_KeyMaps) = std::numeric_limits<int64_t>::max();

    int64_t m_keypool_size;
    //! Keys handed out by a reservation, by pool index, until kept or returned.
    std::map<int64_t, CKeyID> m_index_to_reserved_key;

    bool AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey) override;
    bool AddCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret);
    //! Drops the watched script from memory and erases its records through the batch.
    bool RemoveWatchOnlyWithDB(WalletBatch& batch, const CScript& dest);
    //! The ids among `ids` the script map does not hold yet. An add notes them before it changes
    //! memory, so that a failed write of its record takes back only what is new.
    std::vector<CScriptID> ScriptsNotHeld(std::initializer_list<CScriptID> ids) const EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    void EraseScripts(const std::vector<CScriptID>& ids) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);

    /** What a top-up changed in memory, put back when its records are not committed: else the
     *  store would hold and pool keys that its file lacks, until the next load forgets them. */
    struct TopUpUndo {
        CHDChain active_chain;
        std::unordered_map<CKeyID, CHDChain, SaltedSipHasher> inactive_chains;
        int64_t max_keypool_index{0};
        int64_t first_key_time{0};
        struct Key {
            CKeyID id;
            bool held_before{false};
            std::optional<CKeyMetadata> metadata_before;
            std::vector<CScriptID> new_scripts;
            //! Watched scripts that the key's addition stops watching.
            std::vector<CScript> unwatched;
        };
        std::vector<Key> keys;
        std::vector<std::pair<int64_t, CKeyID>> pool_entries;
    };
    //! Set while a top-up gathers its records.
    TopUpUndo* m_top_up_undo GUARDED_BY(cs_KeyMaps){nullptr};
    void UndoTopUp(const TopUpUndo& undo) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);

public:
    LegacyScriptPubKeyMan(WalletStorage& storage, int64_t keypool_size) : LegacyDataSPKM(storage), m_keypool_size(keypool_size) {}

    bool Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch) override;
    bool StageEncryption(const CKeyingMaterial& master_key, WalletBatch& batch) override;
    void FinishEncryption(bool committed) override;
    std::unique_ptr<CKeyMetadata> GetMetadata(const CTxDestination& dest) const override;
    int64_t GetTimeFirstKey() const override;

    bool CanProvide(const CScript& script, SignatureData& sigdata) override;
    bool SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                         std::map<int, bilingual_str>& input_errors) const override;
    SigningResult SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const override;
    std::optional<common::PSVTError> FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                              int sighash_type = SIGHASH_DEFAULT, bool sign = true, bool vip32derivs = false,
                                              int* n_signed = nullptr, bool finalize = true) const override;

    void LoadKeyMetadata(const CKeyID& keyID, const CKeyMetadata& metadata) override;
    void LoadScriptMetadata(const CScriptID& script_id, const CKeyMetadata& metadata) override;

    bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override;
    //! The caller holds cs_KeyMaps; everything is written through its batch. A key new to the
    //! store stays in memory only once its record is written.
    bool AddKeyPubKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    bool AddCScript(const CScript& redeemScript) override;
    //! A script new to the store stays in memory only once its record is written.
    bool AddCScriptWithDB(WalletBatch& batch, const CScript& script);
    //! A script new to the watch-only set stays in memory only once its record is written.
    bool AddWatchOnlyWithDB(WalletBatch& batch, const CScript& dest) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    bool RemoveWatchOnly(const CScript& dest);
    std::set<CKeyID> GetKeys() const override;

    void UpgradeKeyMetadata();
    //! The caller holds cs_KeyMaps. A time of 1 or less pins the birth time to 1.
    void UpdateTimeFirstKey(int64_t nCreateTime) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);

    // Keypool. The wallet's lock is held by the caller of every operation that may derive
    // or encrypt a key, so it comes before the key maps' lock.
    util::Result<CTxDestination> GetNewDestination(const OutputType type) override;
    util::Result<CTxDestination> GetReservedDestination(const OutputType type, bool internal, int64_t& index, CKeyPool& keypool) override;
    void KeepDestination(int64_t index, const OutputType& type) override;
    void ReturnDestination(int64_t index, bool internal, const CTxDestination& addr) override;
    bool TopUp(unsigned int size = 0) override;
    bool IsToppedUp(unsigned int size) const override { return !TopUpMissing(size); }
    std::vector<WalletDestination> MarkUnusedAddresses(const CScript& script) override;
    bool SetupGeneration(bool force = false) override;
    bool IsHDEnabled() const override;
    bool CanGetAddresses(bool internal = false) const override;
    bool Upgrade(int prev_version, int new_version, bilingual_str& error) override;
    bool HavePrivateKeys() const override;
    void RewriteDB() override;
    std::optional<int64_t> GetOldestKeyPoolTime() const override;
    unsigned int GetKeyPoolSize() const override;

    bool GetKeyFromPool(CPubKey& key, const OutputType type);
    bool ReserveKeyFromKeyPool(int64_t& nIndex, CKeyPool& keypool, bool fRequestedInternal);
    /** Adds the chain's missing keys, at most *budget of them when given (which it lowers by
     *  those it added), external ones first. */
    bool TopUpChain(WalletBatch& batch, CHDChain& chain, unsigned int size, int64_t* budget = nullptr);
    //! One slice of a top-up, in one transaction: at most `budget` keys over all chains.
    bool TopUpSlice(unsigned int size, int64_t budget);
    //! Whether a top-up to size still has keys to add.
    bool TopUpMissing(unsigned int size) const;
    //! The external and internal keys a top-up of the chain to size adds.
    std::pair<int64_t, int64_t> MissingKeys(const CHDChain& chain, unsigned int size) const EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    bool TopUpInactiveHDChain(const CKeyID seed_id, int64_t index, bool internal);
    void AddKeypoolPubkeyWithDB(const CPubKey& pubkey, const bool internal, WalletBatch& batch);
    //! The caller holds cs_KeyMaps.
    std::vector<CKeyPool> MarkReserveKeysAsUsed(int64_t keypool_id) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    void LearnRelatedScripts(const CPubKey& key, OutputType type);
    bool NewKeyPool();
    void MarkPreSplitKeys() EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    size_t KeypoolCountExternalKeys() const;
    //! Keys reserved and not yet kept or returned, by pool index.
    std::map<int64_t, CKeyID> GetReservedKeys() const;

    // HD seeds and derivation.
    bool CanGenerateKeys() const;
    CPubKey GenerateNewSeed();
    CPubKey DeriveNewSeed(const CKey& key);
    void SetHDSeed(const CPubKey& key);
    void AddHDChain(const CHDChain& chain);
    /** A new wallet's seed and its chain, written through the batch of the transaction that
     *  stores the wallet's flags; throws std::runtime_error when a write is refused. */
    void SetupSeedWithDb(WalletBatch& batch);

private:
    CPubKey DeriveNewSeedWithDb(WalletBatch& batch, const CKey& key);
    void AddHDChainWithDb(WalletBatch& batch, const CHDChain& chain);

public:
    //! The caller holds cs_KeyMaps.
    CPubKey GenerateNewKey(WalletBatch& batch, CHDChain& hd_chain, bool internal = false) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    //! The caller holds cs_KeyMaps. `pubkey_out`, when given, receives the child's public key.
    void DeriveNewChildKey(WalletBatch& batch, CKeyMetadata& metadata, CKey& secret, CHDChain& hd_chain, bool internal = false,
                           CPubKey* pubkey_out = nullptr) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);

    // Imports; the caller holds cs_KeyMaps. A refused record ends the import, and what it was
    // to add leaves memory again; the batch's LastError tells why. The forms without a batch
    // write through one of their own.
    bool ImportScripts(const std::set<CScript> scripts, int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    bool ImportScripts(WalletBatch& batch, const std::set<CScript>& scripts, int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    bool ImportPrivKeys(const std::map<CKeyID, CKey>& privkey_map, const int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    bool ImportPrivKeys(WalletBatch& batch, const std::map<CKeyID, CKey>& privkey_map, const int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    bool ImportPubKeys(const std::vector<CKeyID>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                       const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, const bool add_keypool, const bool internal,
                       const int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    bool ImportPubKeys(WalletBatch& batch, const std::vector<CKeyID>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                       const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, const bool add_keypool, const bool internal,
                       const int64_t timestamp) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    bool ImportScriptPubKeys(const std::set<CScript>& script_pub_keys, const bool have_solving_data, const int64_t timestamp)
        EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    bool ImportScriptPubKeys(WalletBatch& batch, const std::set<CScript>& script_pub_keys, const bool have_solving_data, const int64_t timestamp)
        EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps);
    //! A refused record leaves the key's metadata as it was.
    bool AddKeyOriginWithDB(WalletBatch& batch, const CPubKey& pubkey, const KeyOriginInfo& info);
};

/** One position of a descriptor expanded from its cache. */
struct CacheExpansion {
    bool expanded{false};
    std::vector<CScript> scripts;
    FlatSigningProvider keys;
};

/** Positions [start, end) of a descriptor to expand from a cache; both outlive the expansion. */
struct CacheExpansionRange {
    const Descriptor* descriptor;
    const DescriptorCache* cache;
    int32_t start;
    int32_t end;
};

/** Expands every range's positions from its cache, all ranges spread together over the cores the
 *  process may run on: each position is at least one curve derivation, and a wallet loads
 *  thousands of them. Each range's results are in position order whatever thread made them.
 *  `interrupted`, when given, is asked by every thread before each position (so it must be
 *  callable from any thread); once it answers true, the positions not begun stay unexpanded. */
std::vector<std::vector<CacheExpansion>> ExpandFromCacheRanges(const std::vector<CacheExpansionRange>& ranges,
                                                               const std::function<bool()>& interrupted = {});

class AheadExpander;
//! Defined with the class, which only scriptpubkeyman.cpp sees.
struct AheadExpanderDeleter {
    void operator()(AheadExpander* expander) const;
};

/** One output descriptor with its range, derived scripts and keys. */
class DescriptorScriptPubKeyMan : public ScriptPubKeyMan
{
public:
    enum class TopUpResult { DONE, FAILED, INTERRUPTED };

private:
    // Hashed: only ever searched, filled, cleared or copied into a salted set, so no answer
    // depends on their order, and each coin of a listing or balance searches them.
    using ScriptPubKeyMap = ScriptMap<int32_t>;
    using PubKeyMap = std::unordered_map<CPubKey, int32_t, SaltedSipHasher>;
    using CryptedKeyMap = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;
    using KeyMap = std::map<CKeyID, CKey>;

    ScriptPubKeyMap m_map_script_pub_keys GUARDED_BY(cs_desc_man);
    PubKeyMap m_map_pubkeys GUARDED_BY(cs_desc_man);
    //! The last range index whose scripts are in the two maps; range_start - 1 while none is.
    //! Indexes below range_start are never derived, so after a successful top-up range_end - 1
    //! equals it whatever index the range starts at, and a range far from 0 costs only its size.
    int32_t m_max_cached_index = -1;
    //! Set once the script map is emptied in place: scripts reported before may be gone from it.
    std::atomic<bool> m_map_cleared{false};

    KeyMap m_map_keys GUARDED_BY(cs_desc_man);
    CryptedKeyMap m_map_crypted_keys GUARDED_BY(cs_desc_man);
    //! Keys written encrypted by StageEncryption, not yet in place of the plain ones.
    CryptedKeyMap m_staged_crypted_keys GUARDED_BY(cs_desc_man);

    //! Set once a check has decrypted every key; later checks decrypt the first alone.
    bool m_decryption_thoroughly_checked = false;

    //! The descriptor record's fields as this manager's own top-up last committed them.
    struct CommittedRecord {
        std::shared_ptr<Descriptor> descriptor;
        uint64_t creation_time;
        int32_t range_start;
        int32_t range_end;
        int32_t next_index;
        bool operator==(const CommittedRecord&) const = default;
    };
    std::optional<CommittedRecord> m_committed_record GUARDED_BY(cs_desc_man);
    //! Whether the last TopUpWithDBLocked wrote the descriptor record into its batch.
    bool m_descriptor_written GUARDED_BY(cs_desc_man){false};
    //! The descriptor and the last cached position as they were before a scan's open group
    //! first changed them: a refused group puts them back, a stored one drops them.
    std::optional<std::pair<WalletDescriptor, int32_t>> m_before_group GUARDED_BY(cs_desc_man);
    //! Made by a migration and not the wallet's yet: its top-ups tell the wallet nothing, and
    //! FinishSetup tells it every script once the wallet holds the manager.
    bool m_unregistered GUARDED_BY(cs_desc_man){false};
    //! Keeps m_before_group at a scan group's first change; the group then writes the record.
    void KeepBeforeGroupLocked() EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);
    //! The wallet learns new scripts of this manager, unless it does not hold it yet.
    void ReportScriptsLocked(const std::set<CScript>& spks) EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);
    CommittedRecord RecordFieldsLocked() const EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man)
    {
        return {m_wallet_descriptor.descriptor, m_wallet_descriptor.creation_time, m_wallet_descriptor.range_start,
                m_wallet_descriptor.range_end, m_wallet_descriptor.next_index};
    }

    //! How many indexes past the next one a top-up keeps derived.
    int64_t m_keypool_size;

    //! Public data of each index expanded so far, added on first use and kept; never holds
    //! private keys.
    mutable SigningProviderCache m_map_signing_providers GUARDED_BY(cs_desc_man);

    //! Expands the positions past the range's end from the cache on a thread of its own while a
    //! scan runs: a scan that finds a payment a block tops the range up one position a block,
    //! and each would otherwise be derived on the scanning thread under the wallet's lock. Only
    //! a cache of derivations: nothing of it is recorded, watched for or handed out before a
    //! top-up takes its position, as it would have derived it. Void once another descriptor
    //! is in place; stopped when the scan ends.
    std::unique_ptr<AheadExpander, AheadExpanderDeleter> m_expander GUARDED_BY(cs_desc_man);
    //! The expansion of position i if the expander has it or is making it (moved out).
    std::optional<CacheExpansion> TakeExpandedAheadLocked(int32_t i) EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);
    //! Has the positions from i on expanded ahead, unless that runs already.
    void ExpandAheadLocked(int32_t i) EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);

    // These three call into the wallet: their callers took the wallet's lock before cs_desc_man
    // (WalletThenOwnLock).
    bool AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey) EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);

    KeyMap GetKeys() const EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);

    std::unique_ptr<FlatSigningProvider> GetSigningProvider(const CScript& script, bool include_private = false) const;
    std::unique_ptr<FlatSigningProvider> GetSigningProvider(const CPubKey& pubkey) const;
    std::unique_ptr<FlatSigningProvider> GetSigningProvider(int32_t index, bool include_private = false) const EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);

protected:
    /** Runs `body` holding the wallet's lock, then cs_desc_man, and returns its result. The
     *  key paths call into the wallet (`IsLocked`, `WithEncryptionKey`, `UnsetBlankWalletFlag`,
     *  which take the wallet's lock) while holding cs_desc_man, and the wallet calls managers
     *  with its own lock held: taking the wallet's lock first keeps one order on every path. */
    template <typename Body>
    auto WalletThenOwnLock(Body&& body) const
    {
        using Result = std::invoke_result_t<Body&>;
        std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
        // WithEncryptionKey runs its function under the wallet's lock; the key is not used here.
        m_storage.WithEncryptionKey([&](const CKeyingMaterial&) {
            std::lock_guard<RecursiveMutex> lock(cs_desc_man);
            if constexpr (std::is_void_v<Result>) {
                body();
                result.emplace(true);
            } else {
                result.emplace(body());
            }
            return true;
        });
        if constexpr (!std::is_void_v<Result>) return std::move(*result);
    }

    WalletDescriptor m_wallet_descriptor GUARDED_BY(cs_desc_man);

    //! Derives and caches up to the new range end within the batch; 0 means the look-ahead.
    //! A caller holding an open transaction of the batch took the wallet's lock before it.
    bool TopUpWithDB(WalletBatch& batch, unsigned int size = 0);
    //! `interrupted`, when given, is asked between positions (from any thread, see
    //! ExpandFromCacheRanges); once it answers true the top-up stops before the next position,
    //! its range end and descriptor record untouched, and the positions it derived left in the
    //! maps for the caller to drop.
    //! `end_limit`, when given, caps the new range end (a slice of a long top-up); with
    //! `report_later` the new scripts go there and the wallet is told nothing: the caller tells
    //! it once they are committed.
    TopUpResult TopUpWithDBLocked(WalletBatch& batch, unsigned int size, const std::function<bool()>& interrupted = {},
                                  std::optional<int32_t> end_limit = std::nullopt, std::set<CScript>* report_later = nullptr)
        EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);
    //! One slice of TopUp in a transaction of its own: up to end_limit, stored or, whatever
    //! ends it short of the commit, undone in memory.
    TopUpResult TopUpSliceLocked(unsigned int size, int32_t end_limit) EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);
    //! A set-up's positions in the set-up's batch: one slice at most, the rest of the look-ahead
    //! left to the sliced TopUp after the commit. The wallet learns the scripts at FinishSetup.
    void TopUpFirstSliceLocked(WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);
    //! Puts back the descriptor and the maps as they were before a top-up that was not stored.
    void UndoTopUpLocked(const WalletDescriptor& before, int32_t before_max_cached_index) EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);
    //! Whether a top-up to size (0: the pool size) would derive nothing and move no range.
    bool IsToppedUpLocked(unsigned int size) const EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);
    //! The range end a top-up to size (0: the pool size) reaches: at least the current one.
    int32_t NewRangeEndLocked(unsigned int size) const EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);

public:
    DescriptorScriptPubKeyMan(WalletStorage& storage, WalletDescriptor& descriptor, int64_t keypool_size)
        : ScriptPubKeyMan(storage), m_max_cached_index(descriptor.range_start - 1), m_keypool_size(keypool_size), m_wallet_descriptor(descriptor)
    {
    }
    DescriptorScriptPubKeyMan(WalletStorage& storage, int64_t keypool_size) : ScriptPubKeyMan(storage), m_keypool_size(keypool_size) {}

    mutable RecursiveMutex cs_desc_man;

    util::Result<CTxDestination> GetNewDestination(const OutputType type) override;
    IsMineType IsMine(const CScript& script) const override;
    IsMineType IsMineHashed(const CScript& script, size_t hash) const override;
    void PrefetchIsMine(size_t hash) const override;
    bool OwnsReportedScripts() const override { return !m_map_cleared.load(std::memory_order_relaxed); }

    bool CheckDecryptionKey(const CKeyingMaterial& master_key) override;
    bool Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch) override;
    bool StageEncryption(const CKeyingMaterial& master_key, WalletBatch& batch) override;
    void FinishEncryption(bool committed) override;

    util::Result<CTxDestination> GetReservedDestination(const OutputType type, bool internal, int64_t& index, CKeyPool& keypool) override;
    void ReturnDestination(int64_t index, bool internal, const CTxDestination& addr) override;

    bool TopUp(unsigned int size = 0) override;
    bool IsToppedUp(unsigned int size) const override;

    std::vector<WalletDestination> MarkUnusedAddresses(const CScript& script) override;

    bool IsHDEnabled() const override;

    //! Makes this empty manager an HD manager over the master key.
    bool SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key, OutputType addr_type, bool internal);
    //! Once the set-up's transaction committed, or a migration's manager is the wallet's: the
    //! wallet learns the stored scripts.
    void FinishSetup();

    bool HavePrivateKeys() const override;
    bool HasPrivKey(const CKeyID& keyid) const EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);
    //! The caller holds the wallet's lock, then cs_desc_man.
    std::optional<CKey> GetKey(const CKeyID& keyid) const EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);

    std::optional<int64_t> GetOldestKeyPoolTime() const override;
    unsigned int GetKeyPoolSize() const override;

    int64_t GetTimeFirstKey() const override;

    std::unique_ptr<CKeyMetadata> GetMetadata(const CTxDestination& dest) const override;

    bool CanGetAddresses(bool internal = false) const override;

    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const override;

    bool CanProvide(const CScript& script, SignatureData& sigdata) override;

    bool SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                         std::map<int, bilingual_str>& input_errors) const override;
    SigningResult SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const override;
    std::optional<common::PSVTError> FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                              int sighash_type = SIGHASH_DEFAULT, bool sign = true, bool vip32derivs = false,
                                              int* n_signed = nullptr, bool finalize = true) const override;

    uint256 GetID() const override;

    //! Loading: the cache read from the database, which fills the maps. `expanded`, when given
    //! with one entry a position of the range, is the same cache's expansion made beforehand and
    //! is taken over instead of expanding again.
    void SetCache(const DescriptorCache& cache, std::vector<CacheExpansion>* expanded = nullptr);

    //! The record as memory has it is the file's: read by a load, or committed by a scan's
    //! group. A top-up that finds the pool full then writes nothing for it.
    void SetRecordStored();
    bool AddKey(const CKeyID& key_id, const CKey& key);
    bool AddCryptedKey(const CKeyID& key_id, const CPubKey& pubkey, const std::vector<unsigned char>& crypted_key);

    bool HasWalletDescriptor(const WalletDescriptor& desc) const;
    void UpdateWalletDescriptor(WalletDescriptor& descriptor);
    //! Puts back the descriptor an update replaced, its positions expanded from its cache again.
    void RestoreWalletDescriptor(const WalletDescriptor& previous);
    //! An import's keys and its top-up to the range end, in one transaction of its own.
    //! `interrupted` is asked between positions (see TopUpWithDBLocked); once it answers true
    //! the transaction is rolled back and the keys it added dropped again: the database is as
    //! before the call, and the caller drops the manager or restores the replaced descriptor.
    //! FAILED as a top-up that cannot derive a position (what it wrote is committed).
    TopUpResult ImportKeysAndTopUp(const FlatSigningProvider& keys, const std::function<bool()>& interrupted);
    bool CanUpdateToWalletDescriptor(const WalletDescriptor& descriptor, std::string& error);
    void AddDescriptorKey(const CKey& key, const CPubKey& pubkey);
    void WriteDescriptor();
    //! Writes the descriptor record a scan's group deferred (InScanGroup); false if refused.
    bool WriteDeferredDescriptor(WalletBatch& batch);
    //! A refused scan group's changes undone: memory holds the file's range and next index again.
    void UndoGroupChanges();
    //! A manager a migration makes, whose scripts the wallet learns at FinishSetup.
    void SetUnregistered();
    //! At a scan's end: stops the expansion ahead of its top-ups and drops what they did not take.
    void DropExpandedAhead();

    WalletDescriptor GetWalletDescriptor() const EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man);
    std::unordered_set<CScript, SaltedSipHasher> GetScriptPubKeys() const override;
    std::unordered_set<CScript, SaltedSipHasher> GetScriptPubKeys(int32_t minimum_index) const;
    int32_t GetEndRange() const;

    bool GetDescriptorString(std::string& out, const bool priv) const;

    void UpgradeDescriptorCache();
};

/** What a legacy store turns into: managers for what it can spend, texts for the side wallets. */
struct MigrationData {
    CExtKey master_key;
    std::vector<std::pair<std::string, int64_t>> watch_descs;
    std::vector<std::pair<std::string, int64_t>> solvable_descs;
    std::vector<std::unique_ptr<DescriptorScriptPubKeyMan>> desc_spkms;
    std::shared_ptr<CWallet> watchonly_wallet{nullptr};
    std::shared_ptr<CWallet> solvable_wallet{nullptr};
};
} // namespace wallet

#endif // VORLENT_WALLET_SCRIPTPUBKEYMAN_H
