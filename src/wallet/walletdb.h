#ifndef VORLENT_WALLET_WALLETDB_H
#define VORLENT_WALLET_WALLETDB_H

#include <key.h>
#include <pubkey.h>
#include <script/keyorigin.h>
#include <script/script.h>
#include <serialize.h>
#include <uint256.h>
#include <util/time.h>
#include <wallet/db.h>
#include <wallet/walletutil.h>

#include <addresstype.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class DescriptorCache;
struct CBlockLocator;
class COutPoint;

/**
 * The wallet file is a flat set of records. A key is the record type as a serialised string
 * (its length byte, then the letters) followed by the type's key fields; the value is the
 * value type's serialisation alone. The records of one type therefore share the prefix of the
 * serialised type string, and those of one descriptor the type followed by its 32-byte id.
 */
namespace wallet {
class CMasterKey;
class CWallet;
class CWalletTx;
struct WalletContext;

/** The result of loading a wallet; results combine by their numeric maximum. */
enum class DBErrors : int {
    LOADED = 0,
    RESCAN_REQUIRED = 1,
    REWRITE_REQUIRED = 2,
    SIGNER_SUPPORT_MISSING = 3,
    MINOR_ERRORS = 4,
    NEWER_VERSION = 5,
    UNREADABLE_DESCRIPTOR = 6,
    FAILED = 7,
    LEGACY_RECORD_IN_DESCRIPTOR_WALLET = 8,
    CORRUPTED = 9,
};

namespace DBKeys {
extern const std::string ACENTRY;
extern const std::string ACTIVEEXTERNALSPK;
extern const std::string ACTIVEINTERNALSPK;
extern const std::string BESTBLOCK;
extern const std::string BESTBLOCK_NOMERKLE;
extern const std::string CRYPTED_KEY;
extern const std::string CSCRIPT;
extern const std::string DEFAULTKEY;
extern const std::string DESTDATA;
extern const std::string FLAGS;
extern const std::string HDCHAIN;
extern const std::string KEY;
extern const std::string KEYMETA;
extern const std::string LOCKED_UTXO;
extern const std::string MASTER_KEY;
extern const std::string MINVERSION;
extern const std::string NAME;
/** "newkeysdue": no key fields, the value the byte '1'. The encryption is stored and its new keys
 *  are not; the next unlock that can write makes them. Loading reads each type by its own prefix,
 *  so a build without this type never meets the record and leaves it where it is. */
extern const std::string NEW_KEYS_DUE;
/** "rewritedue": no key fields, the value the byte '1'. The encryption is stored, and the file
 *  may still hold the keys of before it unencrypted in its free space until it is rewritten.
 *  Written in the encryption's transaction and kept by the rewrite's copy; erased once the file
 *  is rewritten and, with Berkeley DB, the environment's old log (which may hold the same keys)
 *  is removed, so that a full volume or a cut before that redoes the rewrite. A build without
 *  this type never reads it (each type is read by its own prefix) and leaves it where it is. */
extern const std::string REWRITE_DUE;
extern const std::string OLD_KEY;
extern const std::string ORDERPOSNEXT;
extern const std::string POOL;
extern const std::string PURPOSE;
extern const std::string SETTINGS;
extern const std::string TX;
extern const std::string VERSION;
extern const std::string WALLETDESCRIPTOR;
extern const std::string WALLETDESCRIPTORCKEY;
extern const std::string WALLETDESCRIPTORKEY;
extern const std::string WATCHMETA;
extern const std::string WATCHS;

//! The types a descriptor wallet must not hold.
extern const std::unordered_set<std::string> LEGACY_TYPES;
} // namespace DBKeys

/** The legacy HD chain (record "hdchain"). */
class CHDChain
{
public:
    uint32_t nExternalChainCounter;
    uint32_t nInternalChainCounter;
    CKeyID seed_id;
    //! One past the highest child of an inactive chain seen in use; memory only.
    int64_t m_next_external_index{0};
    int64_t m_next_internal_index{0};

    static const int VERSION_HD_BASE = 1;
    static const int VERSION_HD_CHAIN_SPLIT = 2;
    static const int CURRENT_VERSION = VERSION_HD_CHAIN_SPLIT;
    int nVersion;

    CHDChain() { SetNull(); }

    SERIALIZE_METHODS(CHDChain, obj)
    {
        SER_READ(obj, obj.SetNull()); // fields an older version lacks keep their defaults
        READWRITE(obj.nVersion, obj.nExternalChainCounter, obj.seed_id);
        if (obj.nVersion >= VERSION_HD_CHAIN_SPLIT) {
            READWRITE(obj.nInternalChainCounter);
        }
    }

    void SetNull()
    {
        nVersion = CHDChain::CURRENT_VERSION;
        nExternalChainCounter = 0;
        nInternalChainCounter = 0;
        seed_id.SetNull();
        m_next_external_index = 0;
        m_next_internal_index = 0;
    }

    bool operator==(const CHDChain& chain) const
    {
        return seed_id == chain.seed_id;
    }
};

/** Creation time, HD path and key origin of a key or watched script ("keymeta", "watchmeta"). */
class CKeyMetadata
{
public:
    static const int VERSION_BASIC = 1;
    static const int VERSION_WITH_HDDATA = 10;
    static const int VERSION_WITH_KEY_ORIGIN = 12;
    static const int CURRENT_VERSION = VERSION_WITH_KEY_ORIGIN;
    int nVersion;
    //! Seconds since 1970; 0 means unknown.
    int64_t nCreateTime;
    std::string hdKeypath;
    CKeyID hd_seed_id;
    KeyOriginInfo key_origin;
    //! Whether key_origin is meaningful.
    bool has_key_origin = false;

    CKeyMetadata()
    {
        SetNull();
    }
    explicit CKeyMetadata(int64_t nCreateTime_)
    {
        SetNull();
        nCreateTime = nCreateTime_;
    }

    SERIALIZE_METHODS(CKeyMetadata, obj)
    {
        SER_READ(obj, obj.SetNull()); // fields an older version lacks keep their defaults
        READWRITE(obj.nVersion, obj.nCreateTime);
        if (obj.nVersion >= VERSION_WITH_HDDATA) {
            READWRITE(obj.hdKeypath, obj.hd_seed_id);
        }
        if (obj.nVersion >= VERSION_WITH_KEY_ORIGIN) {
            READWRITE(obj.key_origin.fingerprint, obj.key_origin.path);
            READWRITE(obj.has_key_origin);
        }
    }

    void SetNull()
    {
        nVersion = CKeyMetadata::CURRENT_VERSION;
        nCreateTime = 0;
        hdKeypath.clear();
        hd_seed_id.SetNull();
        key_origin.clear();
        has_key_origin = false;
    }
};

/** A legacy keypool entry (record "pool"). */
class CKeyPool
{
public:
    //! When the key was added to the pool.
    int64_t m_time;
    CPubKey m_pubkey;
    //! Pooled for change (the internal chain).
    bool m_internal;
    //! Generated before the chain split.
    bool m_pre_split;

    CKeyPool();
    CKeyPool(const CPubKey& pubkey, bool internal);

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << int{259900}; // the version field, written as a constant
        s << m_time << m_pubkey << m_internal << m_pre_split;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        int version; // ignored, whatever its value
        s >> version >> m_time >> m_pubkey;
        // Older files end before either flag.
        try {
            s >> m_internal;
        } catch (std::ios_base::failure&) {
            m_internal = false;
        }
        try {
            s >> m_pre_split;
        } catch (std::ios_base::failure&) {
            m_pre_split = false;
        }
    }
};

/**
 * The record layer over one database batch: every record type is written, erased or read
 * through one operation here. Each successful counted change raises the database's update
 * counter, and the one that makes it a multiple of 1000 flushes the batch. Used by one thread
 * at a time; must not outlive its database.
 */
class WalletBatch
{
private:
    template <typename K, typename T>
    bool WriteCounted(const K& key, const T& value, bool overwrite = true)
    {
        if (!m_batch->Write(key, value, overwrite)) {
            return false;
        }
        CountChange();
        return true;
    }

    template <typename K>
    bool EraseCounted(const K& key)
    {
        if (!m_batch->Erase(key)) {
            return false;
        }
        CountChange();
        return true;
    }

    void CountChange();

public:
    explicit WalletBatch(WalletDatabase& database, bool flush_on_close = true) : m_batch(database.MakeBatch(flush_on_close)),
                                                                                 m_database(database)
    {
    }
    /** A batch whose transaction gathers its writes and erases in memory (its own reads see
     *  them; its cursors and prefix erases are refused meanwhile) and writes them at the commit
     *  in one transaction of the database. A write the gathering refuses (a record that must
     *  be new but is stored) or an abort leaves the file untouched, where a back-end's rolled
     *  back transaction may keep the records but not the file's bytes. */
    struct Gathered {
    };
    WalletBatch(WalletDatabase& database, Gathered);
    WalletBatch(const WalletBatch&) = delete;
    WalletBatch& operator=(const WalletBatch&) = delete;

    bool WriteName(const std::string& address, const std::string& label);
    bool EraseName(const std::string& address);

    bool WritePurpose(const std::string& address, const std::string& purpose);
    bool ErasePurpose(const std::string& address);

    bool WriteTx(const CWalletTx& wtx);
    bool EraseTx(uint256 hash);

    bool WriteKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, const bool overwrite);
    bool WriteKey(const CPubKey& vchPubKey, const CPrivKey& vchPrivKey, const CKeyMetadata& keyMeta);
    /** False, for the caller's transaction to abort, also when a plain copy of the key stays. */
    bool WriteCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret, const CKeyMetadata& keyMeta);
    bool WriteMasterKey(unsigned int nID, const CMasterKey& kMasterKey);
    //! The "newkeysdue" record: written in the encryption's transaction, erased once the new keys are stored.
    bool WriteNewKeysDue();
    bool EraseNewKeysDue();
    //! The "rewritedue" record: written in the encryption's transaction, gone once the file is rewritten.
    bool WriteRewriteDue();
    bool EraseRewriteDue();

    bool WriteCScript(const uint160& hash, const CScript& redeemScript);

    bool WriteWatchOnly(const CScript& script, const CKeyMetadata& keymeta);
    bool EraseWatchOnly(const CScript& script);

    bool WriteBestBlock(const CBlockLocator& locator);
    /** The non-empty locator of the two records, the second read when the first is empty. */
    DatabaseRead ReadBestBlock(CBlockLocator& locator);

    bool WriteOrderPosNext(int64_t nOrderPosNext);

    DatabaseRead ReadPool(int64_t nPool, CKeyPool& keypool);
    bool WritePool(int64_t nPool, const CKeyPool& keypool);
    bool ErasePool(int64_t nPool);

    bool WriteHDChain(const CHDChain& chain);

    bool WriteMinVersion(int nVersion);
    //! This program's version as the file's last client.
    bool WriteLastClientVersion();

    bool WriteDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey);
    /** False, for the caller's transaction to abort, also when a plain copy of the key stays. */
    bool WriteCryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret);
    bool WriteDescriptor(const uint256& desc_id, const WalletDescriptor& descriptor);
    bool WriteDescriptorDerivedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index, uint32_t der_index);
    bool WriteDescriptorParentCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    bool WriteDescriptorLastHardenedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index);
    /** Parents, then derived keys, then last-hardened keys; stops at the first failed write. */
    bool WriteDescriptorCacheItems(const uint256& desc_id, const DescriptorCache& cache);

    bool WriteLockedUTXO(const COutPoint& output);
    bool EraseLockedUTXO(const COutPoint& output);

    bool WriteAddressPreviouslySpent(const CTxDestination& dest, bool previously_spent);
    bool WriteAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& receive_request);
    bool EraseAddressReceiveRequest(const CTxDestination& dest, const std::string& id);
    /** Every data record of the address at once; not counted. */
    bool EraseAddressData(const CTxDestination& dest);

    bool WriteActiveScriptPubKeyMan(uint8_t type, const uint256& id, bool internal);
    bool EraseActiveScriptPubKeyMan(uint8_t type, bool internal);

    bool IsEncrypted();

    bool WriteWalletFlags(const uint64_t flags);
    /** Every record of the given types, in one transaction; not counted. */
    bool EraseRecords(const std::unordered_set<std::string>& types);

    bool TxnBegin();
    bool TxnCommit();
    bool TxnAbort();
    //! The back-end's text for the last failed write or commit; empty when it gave none.
    std::string LastError() const { return m_batch->LastError(); }

    /** Fills the empty wallet from the records; writes only after a clean load. */
    //! before_writes runs once the records are read without complaint, before the load writes;
    //! when it answers false the load ends there with nothing written.
    DBErrors LoadWallet(CWallet* pwallet, const std::function<bool()>& before_writes = {});

private:
    std::unique_ptr<DatabaseBatch> m_batch;
    WalletDatabase& m_database;
};

/** The cause a refusal of a write names: the database's text for it (a batch's LastError), or,
 *  where the database gave none, that it refused the write. */
std::string WriteFailureCause(const std::string& db_error);
/** "<operation's text>: wallet <name> could not store <what> (<cause>)": a refused write that
 *  names its wallet and the database's cause. */
std::string WriteRefusal(const std::string& text, const std::string& wallet_name, const std::string& what, const std::string& db_error);
/** A write of a load's upgrades the database refused (its text a WriteRefusal): no damage of
 *  what the file holds. */
class UpgradeWriteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

/** Runs func inside one transaction on a batch of its own: aborted when func returns false,
 *  committed otherwise; false on any failure. */
bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func);
//! The same in the given batch, whose LastError then tells a refusal's cause.
bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func);

/** Loads one "mkey" record; false, with the error text set, when it cannot be used. */
bool LoadEncryptionKey(CWallet* pwallet, DataStream& ssKey, DataStream& ssValue, std::string& strErr);
//! The loaders of one legacy "key", "ckey" and "hdchain" record; false with the error text set.
bool LoadKey(CWallet* pwallet, DataStream& ssKey, DataStream& ssValue, std::string& strErr);
bool LoadCryptedKey(CWallet* pwallet, DataStream& ssKey, DataStream& ssValue, std::string& strErr);
bool LoadHDChain(CWallet* pwallet, DataStream& ssValue, std::string& strErr);

/** The periodic flush: each database once its counter has stayed unchanged for 2 seconds. */
void MaybeCompactWalletDB(WalletContext& context);
} // namespace wallet

#endif // VORLENT_WALLET_WALLETDB_H
