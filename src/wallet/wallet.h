#ifndef VORLENT_WALLET_WALLET_H
#define VORLENT_WALLET_WALLET_H

#include <addresstype.h>
#include <common/signmessage.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <outputtype.h>
#include <policy/feerate.h>
#include <prevector.h>
#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <script/script.h>
#include <sync.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/result.h>
#include <util/time.h>
#include <wallet/addressbook.h>
#include <wallet/crypter.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/transaction.h>
#include <wallet/types.h>
#include <wallet/walletutil.h>

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <unordered_map>
#include <vector>

class ArgsManager;
struct bilingual_str;
namespace interfaces {
class Wallet;
} // namespace interfaces

namespace wallet {
struct WalletContext;
class WalletConditions;
class WalletBatch;
enum class DBErrors : int;
class WalletRescanReserver;
struct CRecipient;

//! Default for -keypool.
static const unsigned int DEFAULT_KEYPOOL_SIZE = 1000;
//! The largest key pool: -keypool above it counts as it, and keypoolrefill refuses more (every
//! position is held in memory and derived again at each load).
static constexpr int64_t MAX_KEYPOOL_SIZE{100'000};

/** The stored text of a purpose. */
std::string PurposeToString(AddressPurpose purpose);

/** Reads the monotonic clock for the iteration calibration; tests give scripted times. */
using CalibrationClock = std::function<std::chrono::steady_clock::time_point()>;

/** The iteration count at which one derivation of the passphrase under the key's salt and
 *  method takes about 100 ms: two timed trials from `start`, never below 25000. */
unsigned int CalibrateDeriveIterations(unsigned int start, const SecureString& passphrase, const CMasterKey& key, const CalibrationClock& clock);

/** The OR of every flag this program knows. */
constexpr uint64_t KNOWN_WALLET_FLAGS{WALLET_FLAG_AVOID_REUSE | WALLET_FLAG_KEY_ORIGIN_METADATA | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED |
                                      WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER};
/** The flags a user may set or clear after creation. */
//! Whether -avoidpartialspends is on when not given.
static constexpr bool DEFAULT_AVOIDPARTIALSPENDS{false};
//! Whether -walletrejectlongchains is on when not given.
static constexpr bool DEFAULT_WALLET_REJECT_LONG_CHAINS{true};

constexpr uint64_t CHANGEABLE_WALLET_FLAGS{WALLET_FLAG_AVOID_REUSE};

/** A transaction the wallet took could not be written to its database. */
struct WalletWriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/** A shutdown ended an import: nothing of the descriptor or request it names was stored, or,
 *  when `stored_part` is not empty, the part of the request it says. */
struct ImportInterrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
    ImportInterrupted(const std::string& cause, std::string stored) : std::runtime_error{cause}, stored_part{std::move(stored)} {}
    std::string stored_part;
};

/** The records that every payment a scan's group finds would write again, written once before
 *  the group's commit: the next order position and the descriptors' records (their ranges). */
struct ScanGroupRecords {
    bool order_pos{false};
    std::set<DescriptorScriptPubKeyMan*> descriptors;
    //! The scripts the group's top-ups made, by manager: they join the wallet's index once the
    //! group commits (no entry ever leaves the index); until then the group's lookups find them
    //! here.
    std::map<ScriptPubKeyMan*, std::set<CScript>> new_scripts;
};

/** A transaction record as memory held it before a write (none: the record was new). */
struct RecordBefore {
    uint256 hash;
    std::optional<std::pair<WalletTxState, CTransactionRef>> record;
};

/** A block the chain disconnected while the wallet did not follow it: its catch-up takes it out. */
struct MissedDisconnect {
    uint256 hash;
    uint256 prev_hash;
    int height{0};
    std::vector<CTransactionRef> txs;
};

//! Where a catch-up calls its test hook.
enum class CatchUpStep {
    //! The tip it catches up to was read; no wallet lock is held.
    TIP_READ,
    //! A group of blocks was stored; the wallet lock is held.
    GROUP_STORED,
    //! A pass ended and the next look at the tip is due; no wallet lock is held.
    PASS_DONE,
};

/**
 * One loaded wallet, always held by a shared pointer: it owns its database, its managers, its
 * transactions, address book, locked coins and master keys, and receives the chain's events.
 *
 * Any thread may call it (RPC workers, the GUI, the scheduler delivering chain events,
 * loading threads). m_wallet_mutex (recursive) guards what is marked so; the scan state, the
 * flag word, the tip time and the birth time are atomics that status queries read without it.
 * Its signals run their slots synchronously on the notifying thread.
 */
class CWallet final : public WalletStorage, public interfaces::Chain::Notifications
{
public:
    CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database);
    /** Every NotifyUnload slot must be disconnected by now. */
    ~CWallet() override;
    CWallet(const CWallet&) = delete;
    CWallet& operator=(const CWallet&) = delete;

private:
    //! The decrypted master key while unlocked; empty when locked or unencrypted.
    CKeyingMaterial m_master_key_material GUARDED_BY(m_wallet_mutex);
    //! The database's text for the last transaction record that could not be written.
    std::string m_last_write_error GUARDED_BY(m_wallet_mutex);
    //! True while a chain notification runs; a nested one leaves a failure to the outer one.
    bool m_in_chain_notification GUARDED_BY(m_wallet_mutex){false};
    //! Runs a chain notification's work under the wallet lock: a failed write stops the wallet
    //! following the chain instead of escaping to the notifying thread, where it would end the process.
    //! A stopped wallet passes over the event (the block, if given, as one connected or disconnected).
    void RunChainNotification(const std::function<void()>& work, const interfaces::BlockInfo* block = nullptr, bool disconnected = false);
    /** Whether a stopped wallet passes over the chain's event: before the wallet lock is taken
     *  (`stopped` false) while it may be catching up, so that the event does not wait for it, or
     *  under the lock once it found the wallet stopped. A disconnected block is kept for the
     *  catch-up; a connected one makes the next try due. */
    bool PassOverChainEvent(const interfaces::BlockInfo* block, bool disconnected, bool stopped);
    /** Takes the block's transactions out of the processed chain: the last processed block goes
     *  back to its parent, or, for a block the wallet is past already (its scan followed another
     *  branch), only what the wallet holds as confirmed in it leaves it. */
    void DisconnectBlock(const uint256& hash, const uint256& prev_hash, int height, const std::vector<CTransactionRef>& txs)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The disconnects the wallet passed over, taken out in their order; false (the wallet
    //! stopped again, the rest kept) where a record of one could not be stored.
    bool TakeOutMissedDisconnects() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Orders a catch-up's start and end against the chain events that pass over the wallet.
    Mutex m_chain_events_mutex;
    //! Chain events pass over the wallet without its lock: it stopped, and no catch-up is
    //! taking its last look at the tip.
    bool m_pass_over_chain_events GUARDED_BY(m_chain_events_mutex){false};
    std::vector<MissedDisconnect> m_missed_disconnects GUARDED_BY(m_chain_events_mutex);
    //! The catch-up thread, started by the scheduler's try and joined by StopCatchingUp.
    Mutex m_catch_up_thread_mutex;
    std::thread m_catch_up_thread GUARDED_BY(m_catch_up_thread_mutex);
    //! No new catch-up thread starts: the wallet is being unloaded.
    bool m_catch_up_closed GUARDED_BY(m_catch_up_thread_mutex){false};
    std::atomic<bool> m_catch_up_thread_running{false};

public:
    std::atomic<bool> m_abort_rescan{false};
    //! Asks the catch-up to end: set by StopCatchingUp, and no scan pass clears it as each
    //! does m_abort_rescan; only EndCatchUpAndReserve resets it, when the unload it served
    //! could not claim the rescan slot and the tries open again.
    std::atomic<bool> m_catch_up_stopped{false};
    std::atomic<bool> m_scanning{false};
    std::atomic<bool> m_attaching_to_chain{false};
    //! The held rescan reservation keeps using the unlocked keys during the scan.
    std::atomic<bool> m_scan_started_with_passphrase{false};
    std::atomic<std::chrono::steady_clock::time_point> m_scan_start_time{std::chrono::steady_clock::time_point{}};
    std::atomic<double> m_scan_progress{0};

    //! The wallet's minimum-client version.
    int m_wallet_version GUARDED_BY(m_wallet_mutex){FEATURE_BASE};

    //! When unconfirmed transactions are next resubmitted.
    NodeClock::time_point m_next_resubmit_time;
    bool m_broadcast_transactions{false};
    //! Local time (seconds) when the last tip reached the wallet.
    std::atomic<int64_t> m_tip_received_time{0};
    //! Time of the oldest key; only ever lowered (MaybeUpdateBirthTime).
    std::atomic<int64_t> m_earliest_key_time{std::numeric_limits<int64_t>::max()};

    /** The salted outpoint hash, its call not declared noexcept: the standard library then
     *  keeps each node's hash code, and a lookup, as a balance makes for every output, compares
     *  codes along its bucket instead of hashing each neighbour's outpoint again. */
    struct SpendsHasher : SaltedOutpointHasher {
        //! Declared, so that the class is no aggregate and `{}` reaches the base's explicit one.
        SpendsHasher() = default;
        size_t operator()(const COutPoint& outpoint) const { return SaltedOutpointHasher::operator()(outpoint); }
    };
    //! Which wallet transactions spend each outpoint.
    std::unordered_multimap<COutPoint, uint256, SpendsHasher> m_spends_by_outpoint GUARDED_BY(m_wallet_mutex);

private:
    std::atomic<uint64_t> m_wallet_flags{0};

    //! The node's chain interface, may be null.
    interfaces::Chain* m_chain;

    //! The wallet's path relative to the wallets directory, empty for the default wallet.
    const std::string m_wallet_name;

    std::unique_ptr<WalletDatabase> m_database;

public:
    uint256 m_last_block_processed_hash GUARDED_BY(m_wallet_mutex);
    int m_last_block_processed_height GUARDED_BY(m_wallet_mutex){-1};

private:
    /** Takes the manager under the id (replacing one there) and lowers the birth time to its first key's. */
    void RegisterScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    // The manager maps change under the wallet lock; their getters take it themselves, since
    // the interfaces and commands ask for a manager before they lock the wallet.
    //! The active manager of each output type, for receiving and for change (not owning).
    std::map<OutputType, ScriptPubKeyMan*> m_external_spk_managers GUARDED_BY(m_wallet_mutex);
    std::map<OutputType, ScriptPubKeyMan*> m_internal_spk_managers GUARDED_BY(m_wallet_mutex);
    //! Every manager by its id.
    std::map<uint256, std::unique_ptr<ScriptPubKeyMan>> m_spk_managers GUARDED_BY(m_wallet_mutex);
    //! The descriptor managers that produce each script, in the order they reported it; a
    //! script's list is mostly one manager, kept in its slot (no second cache miss a lookup).
    ScriptMap<prevector<2, ScriptPubKeyMan*>> m_managers_by_script GUARDED_BY(m_wallet_mutex);

public:
    /** The main wallet lock; managers take theirs after it. */
    mutable RecursiveMutex m_wallet_mutex;

    using MasterKeyMap = std::map<unsigned int, CMasterKey>;
    //! Written under the wallet lock, at load and encryption, and never emptied again.
    MasterKeyMap m_master_keys GUARDED_BY(m_wallet_mutex);
    //! Whether m_master_keys holds a key, for HasEncryptionKeys: the managers ask under their own
    //! lock, which comes after the wallet's, and a status poll may ask while another thread encrypts.
    std::atomic<bool> m_has_master_keys{false};
    //! Enters or replaces a master key.
    void SetMasterKey(unsigned int id, const CMasterKey& key) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex)
    {
        m_master_keys[id] = key;
        m_has_master_keys = true;
    }
    unsigned int m_master_key_max_id GUARDED_BY(m_wallet_mutex) = 0;

    std::unordered_map<uint256, CWalletTx, SaltedTxidHasher> mapWallet GUARDED_BY(m_wallet_mutex);
    typedef std::multimap<int64_t, CWalletTx*> TxItems;
    TxItems m_txs_by_order GUARDED_BY(m_wallet_mutex);
    int64_t m_next_order_pos GUARDED_BY(m_wallet_mutex) = 0;

    AddressBook m_address_book GUARDED_BY(m_wallet_mutex);
    std::set<COutPoint> m_locked_outpoints GUARDED_BY(m_wallet_mutex);

    //! This wallet's registration for chain notifications; destroying it unregisters them.
    std::unique_ptr<interfaces::Handler> m_chain_handler;

    //! When an unlock with timeout locks the wallet again (seconds), 0 when none. Written under
    //! the wallet lock; the relock job, which only tries that lock, reads it without.
    std::atomic<int64_t> m_relock_time{0};
private:
    //! Serialises the unlock-with-timeout command calls. It guards no data (the relock time is
    //! atomic): it keeps a relock job from slipping between a call's new time and its job.
    Mutex m_unlock_call_mutex;
    //! Held while the decrypted master key must not be wiped; taken before m_wallet_mutex. It
    //! guards no data of its own (the key material is m_wallet_mutex's).
    mutable RecursiveMutex m_master_key_mutex;

public:
    /** Keeps the decrypted master key for the holder's scope: no lock, relock or passphrase
     *  change wipes it meanwhile (a rescan holds it through its scan). Taken before the wallet
     *  lock; the try form takes it only when it is free. */
    class SCOPED_CAPABILITY MasterKeyHold
    {
    public:
        explicit MasterKeyHold(const CWallet& wallet, const char* file = __builtin_FILE(), int line = __builtin_LINE())
            ACQUIRE(wallet.m_master_key_mutex) NO_THREAD_SAFETY_ANALYSIS : m_lock{wallet.m_master_key_mutex, file, line} {}
        MasterKeyHold(const CWallet& wallet, std::try_to_lock_t, const char* file = __builtin_FILE(), int line = __builtin_LINE())
            TRY_ACQUIRE(true, wallet.m_master_key_mutex) NO_THREAD_SAFETY_ANALYSIS : m_lock{wallet.m_master_key_mutex, std::try_to_lock, file, line} {}
        ~MasterKeyHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
        MasterKeyHold(const MasterKeyHold&) = delete;
        MasterKeyHold& operator=(const MasterKeyHold&) = delete;
        bool owns_lock() const { return m_lock.owns_lock(); }

    private:
        std::unique_lock<RecursiveMutex> m_lock;
    };

    /** One unlock-with-timeout call, or one relock job's rescheduling, at a time: held for the
     *  holder's scope; the try form takes it only when it is free. */
    class SCOPED_CAPABILITY UnlockCallHold
    {
    public:
        explicit UnlockCallHold(CWallet& wallet, const char* file = __builtin_FILE(), int line = __builtin_LINE())
            ACQUIRE(wallet.m_unlock_call_mutex) NO_THREAD_SAFETY_ANALYSIS : m_lock{wallet.m_unlock_call_mutex, file, line} {}
        UnlockCallHold(CWallet& wallet, std::try_to_lock_t, const char* file = __builtin_FILE(), int line = __builtin_LINE())
            TRY_ACQUIRE(true, wallet.m_unlock_call_mutex) NO_THREAD_SAFETY_ANALYSIS : m_lock{wallet.m_unlock_call_mutex, std::try_to_lock, file, line} {}
        ~UnlockCallHold() RELEASE() NO_THREAD_SAFETY_ANALYSIS {}
        UnlockCallHold(const UnlockCallHold&) = delete;
        UnlockCallHold& operator=(const UnlockCallHold&) = delete;
        bool owns_lock() const { return m_lock.owns_lock(); }

    private:
        std::unique_lock<Mutex> m_lock;
    };

    //! The clock of the iteration calibration.
    CalibrationClock m_calibration_clock{[] { return std::chrono::steady_clock::now(); }};

    //! Fixed fee rate; 0 means fee estimation. settxfee changes it while the send page reads it.
    CFeeRate m_pay_tx_fee_rate GUARDED_BY(m_wallet_mutex){0};
    unsigned int m_tx_confirm_target{6};
    bool m_spend_zeroconf_change{true};
    bool m_wallet_rbf{true};
    //! Coin controls that leave it unset spend every coin of a destination together.
    bool m_avoid_partial_spends{DEFAULT_AVOIDPARTIALSPENDS};
    //! Refuse transactions that the pool's chain limits would reject.
    bool m_reject_long_chains{DEFAULT_WALLET_REJECT_LONG_CHAINS};
    //! False when the fallback fee rate is 0.
    bool m_fallback_fee_allowed{true};
    CFeeRate m_min_tx_fee_rate{1000};
    CFeeRate m_fallback_fee_rate{0};
    //! Change that would be dust at this rate goes to the fee.
    CFeeRate m_discard_fee_rate{10000};
    //! Below this rate coin selection prefers consolidating inputs.
    CFeeRate m_consolidate_fee_rate{10000};
    //! Extra absolute fee accepted to avoid partial spends; -1 turns the attempt off.
    CAmount m_max_aps_fee_amount{0};
    OutputType m_address_type{OutputType::BECH32};
    //! Unset: chosen per transaction.
    std::optional<OutputType> m_change_type;
    CAmount m_max_tx_fee{10'000'000};
    //! Keys or scripts each manager generates ahead.
    int64_t m_keypool_lookahead{DEFAULT_KEYPOOL_SIZE};
    std::string m_walletnotify_command;

    //! The wallet is about to be unloaded.
    boost::signals2::signal<void()> NotifyUnload;
    boost::signals2::signal<void(const CTxDestination& address, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType status)> NotifyAddressBookChanged;
    boost::signals2::signal<void(const uint256& txid, ChangeType status)> NotifyTransactionChanged;
    //! Progress of a long operation; 100 ends it.
    boost::signals2::signal<void(const std::string& title, int percent)> ShowProgress;
    boost::signals2::signal<void(bool have_watch_only)> NotifyWatchonlyChanged;
    //! Whether new addresses can be handed out may have changed.
    boost::signals2::signal<void()> NotifyCanGetAddressesChanged;
    //! The encryption or lock status changed.
    boost::signals2::signal<void(CWallet* wallet)> NotifyStatusChanged;

    /** The chain interface; the wallet must be attached to one. */
    interfaces::Chain& chain() const
    {
        assert(m_chain);
        return *m_chain;
    }
    bool HaveChain() const { return m_chain != nullptr; }

    const std::string& GetName() const { return m_wallet_name; }

    std::string GetDisplayName() const override
    {
        // Every wallet log line carries it: joined, not formatted.
        return "[" + (GetName().empty() ? std::string{"default wallet"} : GetName()) + "]";
    }

    WalletDatabase& GetDatabase() const override
    {
        assert(static_cast<bool>(m_database));
        return *m_database;
    }

    bool IsWalletFlagSet(uint64_t flag) const override;
    //! True while the descriptor-wallet flag is unset.
    bool IsLegacy() const;
    /** Each of these writes the whole new word; a failed write throws "<operation>: writing
     *  wallet flags failed" and the word in memory keeps the change. */
    void SetWalletFlag(uint64_t flag);
    void UnsetWalletFlag(uint64_t flag);
    void UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag);
    void UnsetBlankWalletFlag(WalletBatch& batch) override;
    /** Takes a stored flag set; false, flags unchanged, when an unknown bit from 36 up is set. */
    bool LoadWalletFlags(uint64_t flags);
    /** Once at creation: the word is written first and kept only when the write succeeded. */
    void InitWalletFlags(uint64_t flags);
    void InitWalletFlagsWithDb(WalletBatch& batch, uint64_t flags) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    uint64_t GetWalletFlags() const { return m_wallet_flags; }
    //! Flags of a creation not finished yet that every flags record leaves out, so that a load
    //! of its file meanwhile finds no whole wallet.
    uint64_t m_flags_held_back{0};

    bool CanSupportFeature(enum WalletFeature wf) const override
    {
        AssertLockHeld(m_wallet_mutex);
        return IsFeatureSupported(m_wallet_version, wf);
    }
    /** Raises the version (never lowers it); versions above FEATURE_ENCRYPTION are written. */
    void SetMinVersion(enum WalletFeature, WalletBatch* batch_in = nullptr) override;
    /** False with a bilingual error for a downgrade or an unsupported jump past the HD split. */
    bool UpgradeWallet(int version, bilingual_str& error);

    void MaybeUpdateBirthTime(int64_t time);

    /* Encryption. The master-key lock comes before the wallet lock; Unlock takes only the
     * wallet lock. Every status change raises NotifyStatusChanged. */

    /** Encrypts every key under a new master key stored under the passphrase; false with
     *  nothing changed for an encrypted wallet, a failed derivation, or any failed write or
     *  commit of the encrypted keys (then `error`, when given, names the wallet and the cause).
     *  Returns the wallet locked, with new key material where it makes keys; `warning`, when
     *  given, is set when the file could not be rewritten after it (RewriteRefusedWarning). */
    bool EncryptWallet(const SecureString& passphrase, bilingual_str* error = nullptr, bilingual_str* warning = nullptr);
    //! What a stored encryption whose file could not be rewritten leaves, and what to do.
    bilingual_str RewriteRefusedWarning() const;
    /** The rewrite that drops the plain keys' pages, and the environment's reload; false, with
     *  a warning logged and the rewrite left due (in memory; the file has its record), when the
     *  rewrite was refused. */
    bool RewriteAfterEncryption() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! At an unlock or a load: the rewrite an encryption left due is done now, when it can be.
    void RewriteTheEncryptionLeftUndone() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! What tells the wallet's seeds apart: its active managers, and a legacy wallet's HD seed.
    std::set<uint256> SeedsInUse() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The refusal of an encryption whose keys could not be stored.
    bilingual_str EncryptionWriteError(const std::string& cause) const;
    bool Unlock(const SecureString& passphrase);
    /** The fresh seed and managers (a legacy HD wallet: a forced new seed) of an encryption; the
     *  cause when they could not be stored. */
    std::optional<std::string> MakeKeysAfterEncryption() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! At an unlock: the keys an encryption could not store are made now, when they can be.
    void MakeKeysTheEncryptionLeftUndone() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Whether an encryption draws new key material once it is stored.
    bool MakesKeysAfterEncryption() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! What the wallet says while it goes on with keys stored before its encryption.
    bilingual_str NewKeysDueWarning() const;
    //! Every manager must accept the key; nothing changes otherwise.
    bool Unlock(const CKeyingMaterial& master_key);
    //! Wipes the master key; false for an unencrypted wallet.
    bool Lock();
    /** Re-encrypts the master key that the old passphrase opens under the new one; the lock
     *  state is kept, but a wrong old passphrase leaves the wallet locked. On a failed write
     *  the old passphrase stays in force, in memory as on disk. */
    //! False for a wrong old passphrase, and when the new record could not be stored: then
    //! write_error (when given) says so, and the old passphrase still holds.
    bool ChangeWalletPassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase, bilingual_str* write_error = nullptr);

    bool WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const override;
    bool IsCrypted() const;
    bool HasEncryptionKeys() const override;
    bool IsLocked() const override;
    //! Signatures may be ground to a low R: not on an external signer.
    bool CanGrindR() const;
    void TopUpCallback(const std::set<CScript>& spks, ScriptPubKeyMan* spkm) override;
    bool InScanGroup() const override;
    void DeferDescriptorRecord(DescriptorScriptPubKeyMan& spkm) override;
    bool TopUpInterrupted() const override;
    //! Set once the wallet leaves the loaded wallets: a running top-up ends after its slice.
    std::atomic<bool> m_closing{false};

    /* Records: callers hold m_wallet_mutex. */

    //! Confirmations, negative for a block conflict, 0 otherwise.
    int GetTxDepthInMainChain(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Blocks until a coinbase's outputs may be spent; 0 for any other transaction.
    int GetTxBlocksToMaturity(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsTxImmatureCoinBase(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    const CWalletTx* GetWalletTx(const uint256& txid) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /* Ownership: the highest answer of the managers that produce the script. */
    IsMineType IsMine(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The same for a script whose ScriptMapHash is known.
    IsMineType IsMine(const CScript& script, size_t hash) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Two steps that start loading what IsMine of a script will read, so that a walk over many
    //! outputs overlaps their waits for memory: first the script's entry, then, a few outputs
    //! later once that entry has arrived, its managers' entries.
    void PrefetchOwners(size_t hash) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void PrefetchOwnership(const CScript& script, size_t hash) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    IsMineType IsMine(const CTxOut& txout) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Some output is the wallet's.
    bool IsMine(const CTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    IsMineType IsMine(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    IsMineType IsMine(const CTxDestination& dest) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /* Addresses and key pool. */

    /** A new receiving address of the type, entered in the book with the label (a failed book
     *  write does not fail the call). Takes the wallet lock. */
    util::Result<CTxDestination> GetNewDestination(OutputType type, std::string label);
    //! A new change address, kept at once; no book entry. Takes the wallet lock.
    util::Result<CTxDestination> GetNewChangeDestination(OutputType type);
    size_t KeypoolCountExternalKeys() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Over the distinct active managers.
    unsigned int GetKeyPoolSize() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Every active manager is topped up, also after one failed; true when all succeeded.
    bool TopUpKeyPool(unsigned int kpSize = 0);
    //! Whether every active manager holds the look-ahead TopUpKeyPool(kpSize) would make: after
    //! a refused slice, memory holds what the file does, so this tells what was stored.
    bool IsKeyPoolToppedUp(unsigned int kpSize) const;
    //! No value as soon as one manager cannot tell (every descriptor manager), or without managers.
    std::optional<int64_t> GetOldestKeyPoolTime() const;
    //! Shows the address on the external signer of its manager.
    util::Result<void> DisplayAddress(const CTxDestination& dest) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /** A birth time for every key of the legacy manager: its metadata time, else two hours
     *  before the block of the earliest confirmed wallet transaction touching it, at most
     *  144 blocks below the last processed one. Needs the chain and a legacy manager. */
    void GetKeyBirthTimes(std::map<CKeyID, int64_t>& key_birth) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /* Debit: the value of own outputs that inputs spend. */

    //! Takes the wallet lock; no range check.
    CAmount GetDebit(const CTxIn& txin, const isminefilter& filter) const;
    //! Throws "GetDebit: value out of range" for a sum outside the money range.
    CAmount GetDebit(const CTransaction& tx, const isminefilter& filter) const;

    /* Tracking: how transactions enter the wallet and stay consistent with the chain. */

    //! Changes a record given its new flag; true when it changed something.
    using UpdateWalletTxFn = std::function<bool(CWalletTx& wtx, bool new_tx)>;

    /** Adds or updates the record of tx; the record, or null when writing it failed (memory
     *  keeps the changes, and no notification or command follows). Takes the wallet lock. */
    CWalletTx* AddToWallet(CTransactionRef tx, const WalletTxState& state, const UpdateWalletTxFn& update_wtx = nullptr, bool flush_on_close = true,
                           bool rescanning_old_block = false);
    /** Finds or creates the entry of the id, fills it and links it into the indexes; false as
     *  soon as fill does (the entry stays, unlinked). */
    bool LoadToWallet(const uint256& hash, const UpdateWalletTxFn& fill_wtx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Memory's record as it was before a write that failed or was not committed: the record
     *  goes (none before) or gets its earlier state and transaction back. */
    void UndoRecord(const uint256& hash, const std::optional<std::pair<WalletTxState, CTransactionRef>>& before, bool notify)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Takes a transaction from a chain event when it concerns the wallet; true when added or
     *  updated. A confirmed state first marks every other wallet spender of its inputs
     *  conflicted. Throws std::runtime_error when the record could not be written. */
    bool AddToWalletIfInvolvingMe(const CTransactionRef& tx, const SyncedTxState& state, bool update_existing, bool rescanning_old_block)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** AddToWalletIfInvolvingMe, and when it took the transaction, the caches of the records
     *  it spends from are reset. */
    void SyncTransaction(const CTransactionRef& tx, const SyncedTxState& state, bool update_tx = true, bool rescanning_old_block = false)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Resets the caches of the wallet records that tx's inputs spend from.
    void MarkInputsDirty(const CTransactionRef& tx) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    using TxSpends = decltype(m_spends_by_outpoint);
    /** Records one spend; a locked coin is unlocked and its lock record erased (through a
     *  batch of its own when none is given). */
    void AddToSpends(const COutPoint& outpoint, const uint256& txid, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Every input of a record that is not a coinbase.
    void AddToSpends(const CWalletTx& wtx, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The notes of the oldest spender go to every equivalent spender of the same outpoint.
    void SyncMetaData(std::pair<TxSpends::iterator, TxSpends::iterator> range) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Some wallet spender is neither block-conflicted, abandoned nor conflicted in the pool.
    bool IsSpent(const COutPoint& outpoint) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool HasWalletSpend(const CTransactionRef& tx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Every spender of an input spent twice or more, the transaction itself included.
    std::set<uint256> GetConflicts(const uint256& txid) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::set<uint256> GetTxConflicts(const CWalletTx& wtx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Notes the replacement on a fee-bumped record; false when its write failed. Takes the
     *  wallet lock. */
    bool MarkReplaced(const uint256& original_hash, const uint256& new_hash);
    /** New positions for the records without one; the others move up past them. */
    DBErrors ReorderTransactions();
    unsigned int ComputeTimeSmart(const CWalletTx& wtx, bool rescanning_old_block) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Every record's cached amounts. Takes the wallet lock.
    void MarkDirty();
    void MarkDestinationsDirty(const std::set<CTxDestination>& destinations) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /* Avoid-reuse marks. */
    void SetSpentKeyState(WalletBatch& batch, const uint256& hash, unsigned int n, bool used, std::set<CTxDestination>& tx_destinations)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool SetAddressPreviouslySpent(WalletBatch& batch, const CTxDestination& dest, bool used) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsSpentKey(const CScript& scriptPubKey) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /* Conflicts and abandonment. */

    //! What a state update did to one record.
    enum class TxUpdate { KEEP, SAVE, SAVE_AND_NOTIFY };
    using TryUpdatingStateFn = std::function<TxUpdate(CWalletTx& wtx)>;
    /** Applies the update to the record and, while records change, to their wallet
     *  descendants, each once; changed records are written when a batch is given. False when
     *  the batch refused a record (its text in m_last_write_error); memory is changed still. */
    bool RecursiveUpdateTxState(WalletBatch* batch, const uint256& tx_hash, const TryUpdatingStateFn& try_updating_state)
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! No batch: nothing is written.
    void RecursiveUpdateTxState(const uint256& tx_hash, const TryUpdatingStateFn& try_updating_state) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The transaction and its descendants conflict with a block at the height, unless the
     *  block lies above the last processed one. Takes the wallet lock. */
    void MarkConflicted(const uint256& hash_block, int conflicting_height, const uint256& hash_tx);
    /** Abandons an unconfirmed transaction outside the pool and its descendants; the txid must
     *  be in the wallet. Takes the wallet lock. The records are stored together: when they
     *  cannot be, memory keeps them as they were and a WalletWriteError names the cause. */
    bool AbandonTransaction(const uint256& hash_tx);
    bool TransactionCanBeAbandoned(const uint256& hash_tx) const;

    /* Chain notifications, delivered on the validation queue. */
    void transactionAddedToMempool(const CTransactionRef& tx) override;
    void transactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason) override;
    void blockConnected(ChainstateRole role, const interfaces::BlockInfo& block) override;
    void blockDisconnected(const interfaces::BlockInfo& block) override;
    void updatedBlockTip() override;
    void chainStateFlushed(ChainstateRole role, const CBlockLocator& loc) override;
    /** Set once the wallet could not store what the chain told it (a full disk): it then
     *  follows the chain no further and stores no later best block, so that its next load
     *  rescans from where its records end. The node runs on. */
    std::atomic<bool> m_chain_sync_stopped{false};
    //! The most blocks a scan reads ahead and stores in one database transaction; 0 stores each
    //! record on its own, as outside a scan. Tests set other values. The time spans of the reads
    //! and of the wallet lock's holds bound a group first where blocks are small: a hold stores
    //! a few hundred blocks that pay the wallet, so each commit's disk syncs serve all of them.
    size_t m_scan_group_blocks{2000};
    //! Set only while a scan's group transaction is open, under the wallet's lock.
    std::optional<ScanGroupRecords> m_scan_group GUARDED_BY(m_wallet_mutex);
    //! While set, every transaction record written (or changed in state and written), as memory
    //! held it before, in order: memory goes back to them when the block or group they belong
    //! to cannot be stored whole.
    std::optional<std::vector<RecordBefore>> m_written_records GUARDED_BY(m_wallet_mutex);
    //! Memory goes back to the records before m_written_records' writes, latest first; the list empties.
    void UndoWrittenRecords() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! While a scan of passed blocks runs, the best block it stored before its start stays.
    std::atomic<bool> m_scan_holds_best_block{false};
    //! Orders the best-block writes of the chain's flushes and of a scan's hold and release
    //! (after the wallet lock where both are taken).
    Mutex m_best_block_mutex;
    //! The height of the block a hold stored as the best block (-1: none, the chain's start).
    int m_held_best_block_height GUARDED_BY(m_best_block_mutex){-1};
    /** Stores the block before the start block as the best block, kept until ReleaseBestBlock:
     *  a kill before the scan from the start block is done leaves the next load to do it. A
     *  write that fails throws the scan's WalletWriteError, memory's hold left as before. */
    void HoldBestBlockBefore(const uint256& start_block, int start_height);
    //! Ends a hold: the last processed block is the best block again.
    void ReleaseBestBlock();
    /** Stores the best block; a write (or an opening of the file) that fails is logged at Error
     *  naming the wallet and the cause, and left to the next flush: never throws. */
    void StoreBestBlock(const CBlockLocator& locator) const;
    //! Stops following the chain (or, stopped already, notes the later cause), and says so in
    //! the log, to the user and in the node's warnings; what it says it waits for depends on
    //! whether the file refused a write.
    void StopFollowingChain(const std::string& cause, bool write_refused) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Stops following the chain after a refused write (the database's text for it, if any).
    void StopFollowingChainAfterWriteError(const std::string& db_error) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Why the wallet stopped following; empty while it follows.
    std::string m_stop_cause GUARDED_BY(m_wallet_mutex);
    //! The cause is a write the file refused.
    bool m_stop_after_write GUARDED_BY(m_wallet_mutex){false};
    //! A block came while the wallet did not follow: the next catch-up try is due.
    std::atomic<bool> m_catch_up_due{false};
    /** A wallet that stopped following catches up from its last stored block to the tip and
     *  follows again; nothing to do for one that follows. It scans as any scan does, taking the
     *  wallet lock a group of blocks at a time; the chain's events pass over it meanwhile, and
     *  its last look at the tip and its return to following are under one hold of the lock.
     *  Its last processed block follows the blocks it stored. Never called from a chain event.
     *  On failure the wallet stays stopped, the error names it and the cause. */
    util::Result<void> CatchUpWithChain(const WalletRescanReserver& reserver);
    /** The scheduler's try: a stopped wallet that heard of a later block and is not scanning
     *  catches up, on a thread of its own, so that the chain's events are not held up. */
    void MaybeCatchUpWithChain();
    //! Ends the scheduler's tries: a running catch-up is interrupted and its thread joined.
    void StopCatchingUp();
    /** For an unload that found the rescan slot taken: a running catch-up is no rescan a caller
     *  started, so it is ended and the slot claimed. False, the tries open again, when no
     *  catch-up was running or another scan holds the slot. */
    bool EndCatchUpAndReserve(WalletRescanReserver& reserver);
    //! Joins a catch-up thread the scheduler's try started (tests).
    void WaitForCatchUp();
    //! Called at each CatchUpStep (tests).
    std::function<void(CatchUpStep)> m_catch_up_hook;
    //! Where the node's warnings hear of this wallet's conditions; null outside a wallet context.
    std::shared_ptr<WalletConditions> m_conditions;
    //! Hands the node's warnings what this wallet says now (nothing when all is well).
    void UpdateNodeWarning() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The block is the last processed one or one of its ancestors.
    bool InProcessedChain(const uint256& block_hash, int height) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The encryption's new seed and descriptors were not stored: the next unlock that can write makes them.
    bool m_new_keys_due GUARDED_BY(m_wallet_mutex){false};
    //! The file may still hold keys of before its encryption in free space: the next unlock or load that can write rewrites it.
    bool m_rewrite_due GUARDED_BY(m_wallet_mutex){false};
    //! Why the load failed when a write of its upgrades was refused (the refusal's text).
    std::string m_load_refusal;
    //! What the load found of the records a creation writes first: whether the file held any of
    //! them (version, minimum version, flags), and whether it held the flags.
    bool m_loaded_header{false};
    bool m_loaded_flags{false};
    //! Set while a catch-up runs, whose scans do not catch up again.
    std::atomic<bool> m_catching_up{false};
    //! The refusal of a transaction record that could not be stored, naming the wallet and the
    //! database's text for the cause (if any).
    WalletWriteError TransactionWriteError(const std::string& db_error) const;
    //! The database's text for the last record a refused write of the wallet's own was to store.
    std::string LastWriteError() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) { return m_last_write_error; }
    //! The refusal of an abandonment whose records could not be stored.
    WalletWriteError AbandonWriteError(const uint256& hash_tx, const std::string& db_error) const;
    /** Waits until the notifications up to the chain's tip have reached this wallet. Must not
     *  be called with the wallet lock held. */
    void BlockUntilSyncedToCurrentChain() const LOCKS_EXCLUDED(m_wallet_mutex);

    /* Address book, receive requests and locked coins. */

    //! Null when absent, or a change entry unless allowed.
    const CAddressBookEntry* FindAddressBookEntry(const CTxDestination& dest, bool allow_change = false) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool SetAddressBook(const CTxDestination& address, const std::string& label, const std::optional<AddressPurpose>& purpose);
    /** Memory first; a failed write is logged and returns false with no notification, and the
     *  entry is put back as it was (a new one leaves memory). With own_txn its records are
     *  written in a transaction of the batch's own, so that the file holds the whole entry or
     *  none of it. Takes the wallet lock for the memory steps only. */
    bool SetAddressBookWithDB(WalletBatch& batch, const CTxDestination& address, const std::string& label, const std::optional<AddressPurpose>& purpose,
                              bool own_txn = false);
    //! In one transaction; memory and the listeners change only after it committed; false when it did not.
    //! A refusal sets db_error (when given) to the database's text for it.
    bool DelAddressBook(const CTxDestination& address, std::string* db_error = nullptr);
    /** Refuses the wallet's own addresses; on any failure memory is unchanged. */
    bool DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& address);
    void ForEachAddrBookEntry(const std::function<void(const CTxDestination&, const std::string& label, bool is_change, std::optional<AddressPurpose> purpose)>& func) const
        EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    struct AddrBookFilter {
        //! Only entries with this label.
        std::optional<std::string> m_label_filter;
        bool m_ignore_change{true};
    };
    std::vector<CTxDestination> ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::set<std::string> ListAddrBookLabels(std::optional<AddressPurpose> purpose) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    void LoadAddressPreviouslySpent(const CTxDestination& dest) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void LoadAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Every request text, by address and then by id.
    std::vector<std::string> GetAddressReceiveRequests() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The record first: memory changes only when it was written.
    bool SetAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id, const std::string& value) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool EraseAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    //! Stored exactly when a batch is given; a refused write leaves memory as it was.
    bool LockCoin(const COutPoint& output, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool UnlockCoin(const COutPoint& output, WalletBatch* batch = nullptr) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Every lock's erasure is attempted; the set keeps exactly those whose erasure failed
    //! (the batch's LastError names the cause); true when none did.
    bool UnlockAllCoins(WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    bool IsLockedCoin(const COutPoint& output) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Appends, in set order.
    void ListLockedCoins(std::vector<COutPoint>& outputs) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /* The manager set. Callers hold m_wallet_mutex unless a function says otherwise. */

    /** Makes and registers the manager of a stored descriptor, under the stored id. */
    DescriptorScriptPubKeyMan& LoadDescriptorScriptPubKeyMan(uint256 id, WalletDescriptor& desc) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    ScriptPubKeyMan* GetScriptPubKeyMan(const uint256& id) const;
    ScriptPubKeyMan* GetScriptPubKeyMan(const OutputType& type, bool internal) const;
    std::set<ScriptPubKeyMan*> GetActiveScriptPubKeyMans() const;
    std::set<ScriptPubKeyMan*> GetAllScriptPubKeyMans() const;
    bool IsActiveScriptPubKeyMan(const ScriptPubKeyMan& spkm) const;
    /** Whether an active descriptor manager serves change; no answer in a legacy wallet or
     *  for an inactive manager. */
    std::optional<bool> IsInternalScriptPubKeyMan(ScriptPubKeyMan* spkm) const;
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script) const;
    std::unique_ptr<SigningProvider> GetSolvingProvider(const CScript& script, SignatureData& sigdata) const;
    std::vector<WalletDescriptor> GetWalletDescriptors(const CScript& script) const;
    DescriptorScriptPubKeyMan* GetDescriptorScriptPubKeyMan(const WalletDescriptor& desc) const;
    /** Updates the manager that holds the descriptor (the caller checked the update is
     *  allowed) or registers a new one, adds the keys, tops it up and writes it; a non-ranged
     *  descriptor's addresses enter the book with the label unless internal. Null when the
     *  wallet is legacy or the top-up fails; what was registered or updated stays.
     *  `interrupted`, when given, is asked between the positions the top-up derives (from any
     *  thread); once it answers true, the wallet is left as before the call, in memory and in
     *  its file, and an ImportInterrupted says so. */
    DescriptorScriptPubKeyMan* AddWalletDescriptor(WalletDescriptor& desc, const FlatSigningProvider& signing_provider, const std::string& label,
                                                   bool internal, const std::function<bool()>& interrupted = {}) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Some manager is active and every active one is HD.
    bool IsHDEnabled() const;
    //! Takes the wallet lock itself.
    bool CanGetAddresses(bool internal = false) const;

    //! A further write of the set-up's own transaction: false fails the set-up.
    using SetupStep = std::function<bool(WalletBatch&)>;
    /** The descriptor managers of a new wallet: from a fresh seed, or from the external signer's
     *  descriptors. Throws std::runtime_error on any failure; what was set up stays. */
    void SetupDescriptorScriptPubKeyMans(const SetupStep& also = {}) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** The eight HD managers of a master key in one transaction, receiving ones first. */
    void SetupDescriptorScriptPubKeyMans(const CExtKey& master_key, const SetupStep& also = {}) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The first of them as a step of a set-up's open transaction (SetupDescriptorsInOneTransaction):
    //! the seed drawn, or the signer asked, before the transaction begins.
    std::function<void(WalletBatch&)> NewDescriptorsStep(bool external_signer) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void SetupDescriptorScriptPubKeyMansWithDb(WalletBatch& batch, const CExtKey& master_key) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! A new file's minimum version and flags, in the batch of the transaction that also holds
    //! its first descriptors: a cut leaves nothing or the whole wallet. Memory holds every flag;
    //! the record leaves out `flags_stored_later` until StoreFlagsHeldBack.
    void InitNewWalletWithDb(WalletBatch& batch, uint64_t flags, uint64_t flags_stored_later = 0) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! A creation's last step: the flags record as memory has them; throws when it is refused.
    void StoreFlagsHeldBack();
    //! Runs a set-up's further write; throws naming the wallet when it is refused.
    void AlsoInSetup(WalletBatch& batch, const SetupStep& also);
    /** Runs steps that add descriptor managers in one transaction. A refusal, thrown by a step
     *  or met at the commit, leaves memory as the file has it (the new managers gone, the
     *  active ones and the flags as they were) and throws std::runtime_error naming the wallet
     *  and the cause. After the commit the new managers' scripts join the wallet's index, and
     *  the rest of their look-ahead is topped up in slices (a stop ends it). */
    void SetupDescriptorsInOneTransaction(const std::function<void(WalletBatch&)>& steps) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    DescriptorScriptPubKeyMan* SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key, const OutputType& type, bool internal);
    void AddActiveScriptPubKeyMan(uint256 id, OutputType type, bool internal) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Writes the active record first; memory changes only after it was written. */
    void AddActiveScriptPubKeyManWithDb(WalletBatch& batch, uint256 id, OutputType type, bool internal) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Erases the record and the entry when the id is the active one of the pair. */
    void DeactivateScriptPubKeyMan(uint256 id, OutputType type, bool internal) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Forwards the active managers' signals to the wallet's; each call adds connections. */
    void ConnectScriptPubKeyManNotifiers();
    void CacheNewScriptPubKeys(const std::set<CScript>& spks, ScriptPubKeyMan* spkm) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The managers whose top-ups in a scan's open group made the script (none outside one).
    std::vector<ScriptPubKeyMan*> GroupOwners(const CScript& script) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Room for this many more scripts' owners: a load sizes the map once for all its ranges.
    void ReserveScriptOwners(size_t scripts) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The managers the top-ups and loaded caches named for the script, and a legacy manager that can provide it.
    std::set<ScriptPubKeyMan*> GetScriptPubKeyMans(const CScript& script) const;
    /** Makes the loaded manager active for the type on one side; throws std::out_of_range for an unknown id. */
    void LoadActiveScriptPubKeyMan(uint256 id, OutputType type, bool internal) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    //! The legacy key manager, or null; never creates one.
    LegacyDataSPKM* GetLegacyDataSPKM() const;
    //! The legacy manager when it is a full one; null for a descriptor wallet or a data-only store.
    LegacyScriptPubKeyMan* GetLegacyScriptPubKeyMan() const;
    //! The legacy key manager of a non-descriptor wallet, made on first use; null otherwise.
    LegacyDataSPKM* GetOrCreateLegacyDataSPKM() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    LegacyScriptPubKeyMan* GetOrCreateLegacyScriptPubKeyMan() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Makes the one legacy manager for every legacy output type, when the wallet has none yet.
    void SetupLegacyScriptPubKeyMan() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    void UpgradeKeyMetadata() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    void UpgradeDescriptorCache() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Sets a flag an upgrade earned; a refused write throws UpgradeWriteError.
    void SetUpgradedFlag(uint64_t flag) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /* Signing and committing. */

    //! Coins from the wallet's own records; false, nothing signed, when one is missing. Caller holds the lock.
    bool SignTransaction(CMutableTransaction& tx) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! True once a manager completes the transaction; partial signatures stay either way.
    bool SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash, std::map<int, bilingual_str>& input_errors) const;
    /** Fills (and with `sign` signs) every input the managers can; `complete` is set only
     *  when no manager failed, true when every input is signed and verifies. */
    std::optional<common::PSVTError> FillPSVT(PartiallySignedTransaction& psvtx, bool& complete, int sighash_type, bool sign, bool vip32derivs,
                                              size_t* n_signed = nullptr, bool finalize = true) const;
    SigningResult SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const;
    //! The output type of change for a payment to these recipients.
    OutputType TransactionChangeType(const std::optional<OutputType>& change_type, const std::vector<CRecipient>& recipients) const;
    /** Records the created transaction with its metadata, marks its parents and submits it;
     *  a refusal of the pool leaves it inactive for resubmission. Throws when it cannot be written. */
    void CommitTransaction(CTransactionRef tx, CWalletTx::mapValue_t mapValue, std::vector<std::pair<std::string, std::string>> orderForm);
    //! Submits an unconfirmed, unabandoned record; on success it is in the pool at once.
    bool SubmitTxMemoryPoolAndRelay(CWalletTx& wtx, std::string& err_string, bool relay) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! All or nothing, in one database transaction.
    util::Result<void> RemoveTxs(std::vector<uint256>& txs_to_remove) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! Every eligible unconfirmed record to the pool again; `force` ignores their age.
    void ResubmitWalletTransactions(bool relay, bool force);

    /* Rescans. */

    struct ScanResult {
        enum { SUCCESS, FAILURE, USER_ABORT } status = SUCCESS;
        //! Zero and empty while no block was scanned.
        uint256 last_scanned_block;
        std::optional<int> last_scanned_height;
        //! Zero while every block could be read.
        uint256 last_failed_block;
    };
    /** Hands every transaction of the active chain from the block on (to max_height, else to
     *  the tip, then the pool) to the wallet; needs a held reservation. */
    ScanResult ScanForWalletTransactions(const uint256& start_block, int start_height, std::optional<int> max_height, const WalletRescanReserver& reserver,
                                         bool fUpdate, bool save_progress);

private:
    //! The state and steps of one ScanForWalletTransactions.
    class ScanPass;

public:
    //! The earliest key time for which the scan is known complete.
    int64_t RescanFromTime(int64_t startTime, const WalletRescanReserver& reserver, bool update);

    /* Creation and attachment. */

    /** A loaded, set-up and attached wallet on the database; null with `error` on failure.
     *  A new file stores `flags_stored_later` only at the caller's last step (the flags record
     *  of a creation that goes on after this call): until then a load finds it unfinished. */
    static std::shared_ptr<CWallet> Create(WalletContext& context, const std::string& name, std::unique_ptr<WalletDatabase> database,
                                           uint64_t wallet_creation_flags, bilingual_str& error, std::vector<bilingual_str>& warnings,
                                           uint64_t flags_stored_later = 0);
    /** Registers for the chain's events and scans what the wallet has not seen; the wallet
     *  lock is held throughout. `args` are the load's own options. */
    static bool AttachChain(const std::shared_ptr<CWallet>& wallet, interfaces::Chain& chain, const ArgsManager& args, bool rescan_required,
                            bilingual_str& error, std::vector<bilingual_str>& warnings);
    //! Reads every record into an empty wallet. may_write runs before the load's first write;
    //! when it answers false the load writes nothing.
    DBErrors LoadWallet(const std::function<bool()>& may_write = {});
    //! Once registered: resubmits without relay, then takes the pool's transactions.
    void postInitProcess();
    void Flush();
    void Close();
    bool BackupWallet(const std::string& dest) const;
    //! As above; on failure the reason (no space, no permission, a file in the way).
    bool BackupWallet(const std::string& dest, std::string& reason) const;

    /* Legacy imports into the legacy key manager, under its key-store lock; false for a
     * descriptor wallet, without a full legacy manager, or when the manager fails. The forms
     * with a batch write through it, whose LastError names a refused record's cause. */

    bool ImportScripts(const std::set<CScript> scripts, int64_t timestamp);
    bool ImportScripts(WalletBatch& batch, const std::set<CScript>& scripts, int64_t timestamp);
    bool ImportPrivKeys(const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp);
    bool ImportPrivKeys(WalletBatch& batch, const std::map<CKeyID, CKey>& privkey_map, int64_t timestamp);
    bool ImportPubKeys(const std::vector<CKeyID>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                       const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, bool add_keypool, bool internal, int64_t timestamp);
    bool ImportPubKeys(WalletBatch& batch, const std::vector<CKeyID>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                       const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, bool add_keypool, bool internal, int64_t timestamp);
    //! With apply_label, every script with an address gets the label as a receive entry; a
    //! refused label makes it false too.
    bool ImportScriptPubKeys(const std::string& label, const std::set<CScript>& script_pub_keys, bool have_solving_data, bool apply_label,
                             int64_t timestamp);
    bool ImportScriptPubKeys(WalletBatch& batch, const std::string& label, const std::set<CScript>& script_pub_keys, bool have_solving_data,
                             bool apply_label, int64_t timestamp);

    /* Migration of a legacy wallet; the driver holds m_wallet_mutex and the wallet is private to it. */

    /** Copies every record, byte for byte, into a new SQLite database held in memory, which
     *  becomes the wallet's; the old file is not touched (PlaceMigratedWallets writes the new
     *  one out). False with error set, and nothing changed, on failure. */
    bool MigrateToSQLite(bilingual_str& error) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::optional<MigrationData> GetDescriptorsForLegacy(bilingual_str& error) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    /** Installs the record's managers, erases the legacy data and splits transactions and
     *  address book with the side wallets; stops at the first failure, undoing nothing. */
    bool ApplyMigrationData(MigrationData& data, bilingual_str& error) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    //! The extended public keys of the active descriptors; the wallet must be a descriptor wallet.
    std::set<CExtPubKey> GetActiveHDPubKeys() const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);
    std::optional<CKey> GetKey(const CKeyID& keyid) const EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex);

    /** One info line prefixed by the display name and a blank; a format error logs the
     *  error and the format instead. */
    template <typename... Params>
    void WalletLogPrintf(const char* fmt, Params... parameters) const
    {
        WalletLogPrintf(VLLog::Level::Info, fmt, parameters...);
    }
    //! The same at a level of its own (Info, Warning or Error).
    template <typename... Params>
    void WalletLogPrintf(VLLog::Level level, const char* fmt, Params... parameters) const
    {
        const std::string prefixed{std::string{"%s "} + fmt};
        LogMessage(level, prefixed.c_str(), GetDisplayName(), parameters...);
    }
};

/** Ownership of the output an input spends; ISMINE_NO when the wallet lacks it. */
IsMineType InputIsMine(const CWallet& wallet, const CTxIn& txin) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
/** Every input's ownership passes the filter; true without inputs. Takes the wallet lock. */
bool AllInputsMine(const CWallet& wallet, const CTransaction& tx, const isminefilter& filter);

/**
 * A destination reserved from an active manager's pool until it is kept or given back; a
 * reservation still held at destruction goes back. The manager that made the reservation is
 * kept with it: a second request while it is held returns it without a lookup, and keeping or
 * returning it goes to that manager even when another has become active since.
 */
class ReserveDestination
{
public:
    ReserveDestination(const CWallet* wallet, OutputType type) : m_wallet(wallet), m_type(type) {}
    ReserveDestination(const ReserveDestination&) = delete;
    ReserveDestination& operator=(const ReserveDestination&) = delete;
    ~ReserveDestination() { ReturnDestination(); }

    util::Result<CTxDestination> GetReservedDestination(bool internal);
    void KeepDestination();
    void ReturnDestination();

private:
    const CWallet* const m_wallet;
    ScriptPubKeyMan* m_spk_man{nullptr};
    const OutputType m_type;
    //! -1 while nothing is reserved.
    int64_t m_index{-1};
    CTxDestination m_address{CNoDestination()};
    bool m_internal{false};
};

/* Credit and change. Each sum, and each output value, outside the money range throws
 * "<function>: value out of range". */

/** One output as a transaction splits into sent and received. */
struct COutputEntry {
    CTxDestination destination;
    CAmount amount;
    int vout;
};

CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout, const isminefilter& filter);
CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx, const isminefilter& filter);
//! An own script without an address-book entry (or without a destination) is change.
bool ScriptIsChange(const CWallet& wallet, const CScript& script) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
bool OutputIsChange(const CWallet& wallet, const CTxOut& txout) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx);

/* The same through the record's caches, filled per filter (the ISMINE_USED bit dropped). */
CAmount CachedTxGetCredit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
CAmount CachedTxGetDebit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
CAmount CachedTxGetChange(const CWallet& wallet, const CWalletTx& wtx) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
/** Outputs into sent (when the wallet paid) and received (when they pass the filter), and the
 *  fee of a transaction that spends own coins. */
void CachedTxGetAmounts(const CWallet& wallet, const CWalletTx& wtx, std::list<COutputEntry>& received, std::list<COutputEntry>& sent, CAmount& fee,
                        const isminefilter& filter, bool include_change) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
bool CachedTxIsFromMe(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

//! Blocks this much older than a key may still hold its first payment (miners' clocks differ).
static constexpr int64_t TIMESTAMP_WINDOW{2 * 60 * 60};

/** Claims a wallet's single rescan slot for its lifetime. */
class WalletRescanReserver
{
public:
    using Clock = std::chrono::steady_clock;
    using NowFn = std::function<Clock::time_point()>;

    explicit WalletRescanReserver(CWallet& w) : m_wallet(w) {}
    WalletRescanReserver(const WalletRescanReserver&) = delete;
    WalletRescanReserver& operator=(const WalletRescanReserver&) = delete;
    ~WalletRescanReserver();

    //! False, and nothing changed, while another reserver holds the slot.
    bool reserve(bool with_passphrase = false);
    bool isReserved() const { return m_could_reserve && m_wallet.m_scanning; }
    //! The scan's clock: m_now when set, else the steady clock.
    Clock::time_point now() const { return m_now ? m_now() : Clock::now(); }
    void setNow(NowFn now) { m_now = std::move(now); }

private:
    CWallet& m_wallet;
    bool m_could_reserve{false};
    NowFn m_now;
};

/** The deleter of every wallet Create makes: flushes, destroys, then wakes the unload waiters,
 *  handing them the warning of a flush that could not write the file. */
void ReleaseWalletObject(CWallet* wallet);
/** The seed, unless one is stored, and the key pool of a new legacy wallet; false with the
 *  error, which says so when a stop ended them. */
bool SetupLegacyKeys(CWallet& wallet, bilingual_str& error);
/** The warning, once, that the wallet's last flush or close could not write its file, naming
 *  the wallet and the cause; none when it could. */
std::optional<bilingual_str> FlushFailureWarning(CWallet& wallet);

extern Mutex g_wallet_unload_mutex;
extern std::condition_variable g_wallet_unload_cv;
//! Wallets whose destruction WaitForDeleteWallet waits for.
extern std::set<std::string> g_wallets_unloading GUARDED_BY(g_wallet_unload_mutex);
//! The release's warning for the waiter of each wallet in g_wallets_unloading that has one.
extern std::map<std::string, bilingual_str> g_wallet_close_warnings GUARDED_BY(g_wallet_unload_mutex);

/** Now plus 12 hours plus a uniform delay in [0, 24 hours), drawn in microseconds. */
NodeClock::time_point NextResubmitTime();

/** A copy of the loaded wallets, in load order. */
/** The height the wallet's stored locator forks from the chain at; 0 without one or when a
 *  rescan is required. */
int LocatorForkHeight(CWallet& wallet, interfaces::Chain& chain, bool rescan_required);

std::vector<std::shared_ptr<CWallet>> GetWallets(WalletContext& context);

/* The registry of loaded wallets (context.loaded_wallets) and the "wallet" setting listing the
 * wallets to load at start-up. The load callbacks run under loaded_wallets_mutex and must not
 * call back into the registry. */

//! True when the name was listed already or the settings file was written.
bool AddWalletSetting(interfaces::Chain& chain, const std::string& wallet_name);
//! Removes every occurrence; true when there was none or the settings file was written.
bool RemoveWalletSetting(interfaces::Chain& chain, const std::string& wallet_name);
//! Adds or removes the name as asked (nothing when empty); a failed write is only a warning.
void UpdateLoadOnStartupSetting(interfaces::Chain& chain, const std::string& wallet_name, std::optional<bool> load_on_start,
                                std::vector<bilingual_str>& warnings);
//! False when the object is registered already.
bool AddWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet);
/** Cuts the wallet off from chain events (also when it is not registered), unregisters it,
 *  raises NotifyUnload and updates the setting; false when it was not registered. */
bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start, std::vector<bilingual_str>& warnings);
bool RemoveWallet(WalletContext& context, const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start);
//! The wallet when exactly one is loaded; `count` is told how many are.
std::shared_ptr<CWallet> GetDefaultWallet(WalletContext& context, size_t& count);
std::shared_ptr<CWallet> GetWallet(WalletContext& context, const std::string& name);
//! The callback gets an interface object for each wallet loaded until the handler goes.
std::unique_ptr<interfaces::Handler> HandleLoadWallet(WalletContext& context, std::function<void(std::unique_ptr<interfaces::Wallet>)> load_wallet);
void NotifyWalletLoaded(WalletContext& context, const std::shared_ptr<CWallet>& wallet);
/** Drops the caller's reference and returns once the wallet object is destroyed, whoever
 *  holds the last reference; the release's warning, if any, goes to warnings when given. */
void WaitForDeleteWallet(std::shared_ptr<CWallet>&& wallet, std::vector<bilingual_str>* warnings = nullptr);
/** Marks the wallet of the name as awaited, so that its release keeps its warning for
 *  WaitForWalletRelease; for a holder that unloads it and drops its reference later. */
void ExpectWalletRelease(const std::string& name);
/** Returns once no wallet of the name awaits its release, with the warning the release left,
 *  if any (taken: a second call gets none). */
std::vector<bilingual_str> WaitForWalletRelease(const std::string& name);
/** The periodic resubmission: each loaded wallet that broadcasts, once the chain is ready to
 *  broadcast, resubmits its unconfirmed transactions when its time has come, then draws the
 *  next time. */
void MaybeResendWalletTxs(WalletContext& context);
//! The scheduler's catch-up try of each loaded wallet that stopped following the chain.
void MaybeCatchUpWallets(WalletContext& context);

/* Loading, creating and restoring. Each failure sets `error` and `status` and returns null;
 * warnings are appended. A true `load_on_start` adds the name to the "wallet" setting, a false
 * one removes it, none leaves it. */

/** The path of the wallet name below the wallets directory (an absolute name as it is); an
 *  existing regular file only when named by its bare file name. */
util::Result<fs::path> ResolveWalletPath(const std::string& name);
std::unique_ptr<WalletDatabase> MakeWalletDatabase(const std::string& name, const DatabaseOptions& options, DatabaseStatus& status, bilingual_str& error);
//! Refuses at once a name that another thread is loading.
std::shared_ptr<CWallet> LoadWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, const DatabaseOptions& options,
                                    DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings);
//! Sets the required database format in `options`; a passphrase encrypts the wallet before it gets keys.
std::shared_ptr<CWallet> CreateWallet(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, DatabaseOptions& options,
                                      DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings);
/** Copies the backup into a new wallet directory of the name and loads it; a directory this
 *  call made goes again when no wallet results, one that existed is never touched. */
std::shared_ptr<CWallet> RestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& wallet_name, std::optional<bool> load_on_start,
                                       DatabaseStatus& status, bilingual_str& error, std::vector<bilingual_str>& warnings);
} // namespace wallet

#endif // VORLENT_WALLET_WALLET_H
