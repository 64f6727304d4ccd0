#ifndef VORLENT_INTERFACES_WALLET_H
#define VORLENT_INTERFACES_WALLET_H

#include <addresstype.h>
#include <common/signmessage.h>
#include <common/types.h>
#include <consensus/amount.h>
#include <interfaces/chain.h>
#include <outputtype.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <pubkey.h>
#include <script/script.h>
#include <support/allocators/secure.h>
#include <uint256.h>
#include <util/fs.h>
#include <util/result.h>
#include <util/translation.h>
#include <wallet/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

class ArgsManager;
enum class FeeReason;
namespace wallet {
class CCoinControl;
class CWallet;
struct CRecipient;
struct WalletContext;
} // namespace wallet

namespace interfaces {
class Handler;
class Wallet;

//! Key/value metadata stored with a wallet transaction ("to", "from", "comment", ...).
using WalletValueMap = std::map<std::string, std::string>;
//! The order form of a wallet transaction, in stored order.
using WalletOrderForm = std::vector<std::pair<std::string, std::string>>;

/** One address-book entry (change entries never appear). */
struct WalletAddressEntry {
    CTxDestination destination;
    wallet::IsMineType ownership;
    //! The stored purpose; without one, receive for the wallet's own destinations, else send.
    wallet::AddressPurpose purpose;
    std::string label;

    WalletAddressEntry(CTxDestination destination, wallet::IsMineType ownership, wallet::AddressPurpose purpose, std::string label)
        : destination(std::move(destination)), ownership(ownership), purpose(purpose), label(std::move(label)) {}
};

/** The wallet's totals; the watch-only ones stay 0 unless has_watch_only. */
struct WalletBalances {
    CAmount trusted = 0;
    CAmount untrusted_pending = 0;
    CAmount immature = 0;
    bool has_watch_only = false;
    CAmount watch_only_trusted = 0;
    CAmount watch_only_untrusted_pending = 0;
    CAmount watch_only_immature = 0;

    //! Any of the six amounts differs; has_watch_only takes no part.
    bool amountsDiffer(const WalletBalances& prev) const
    {
        return trusted != prev.trusted || untrusted_pending != prev.untrusted_pending || immature != prev.immature ||
               watch_only_trusted != prev.watch_only_trusted || watch_only_untrusted_pending != prev.watch_only_untrusted_pending ||
               watch_only_immature != prev.watch_only_immature;
    }
};

/** A self-contained copy of one wallet transaction: one entry per input in inputs_mine, one per
 *  output in each per-output list. The empty record has a null transaction. */
struct WalletTx {
    CTransactionRef transaction;
    std::vector<wallet::IsMineType> inputs_mine;
    std::vector<wallet::IsMineType> outputs_mine;
    std::vector<bool> outputs_change;
    std::vector<CTxDestination> output_destinations;
    std::vector<wallet::IsMineType> output_destinations_mine;
    CAmount credit = 0;
    CAmount debit = 0;
    CAmount change = 0;
    int64_t time = 0;
    WalletValueMap value_map;
    bool is_coinbase = false;

    //! Ordered by txid; both records must hold a transaction.
    bool operator<(const WalletTx& other) const { return transaction->GetHash() < other.transaction->GetHash(); }
};

/** The confirmation state of one wallet transaction. */
struct WalletTxStatus {
    //! Confirming block, or the conflicting block of a block conflict; else 2147483647.
    int block_height;
    int blocks_to_maturity;
    //! Negative when conflicted.
    int depth_in_main_chain;
    unsigned int time_received;
    uint32_t lock_time;
    bool is_trusted;
    bool is_abandoned;
    bool is_coinbase;
    bool is_in_main_chain;
};

/** One wallet output as coin control lists it; the default record stands for a missing one. */
struct WalletCoin {
    CTxOut output;
    int64_t time = 0;
    int depth = -1;
    bool spent = false;
};

/** What a successful migration made. */
struct WalletMigrationOutcome {
    //! Empty when the migration left no main wallet.
    std::unique_ptr<Wallet> wallet;
    std::optional<std::string> watchonly_wallet_name;
    std::optional<std::string> solvables_wallet_name;
    fs::path backup_path;
};

/** One loaded wallet, for the GUI. Calls may come from any thread; the try-operations never
 *  wait for the wallet's lock. Notification callbacks run on the thread that changed the
 *  wallet, possibly under the wallet's lock: they must only record or queue. An interface
 *  keeps its wallet alive; a holder drops its unload handler before the interface. */
class Wallet
{
public:
    virtual ~Wallet() = default;

    /** Encrypts the wallet. The error: the wallet's text of why it stays unencrypted. The value:
     *  stored and locked; with the wallet's warning when it goes on with its earlier keys, which
     *  it replaces at its first unlock that can store new ones, or when its file could not be
     *  rewritten and may still hold the unencrypted keys in its free space. */
    virtual util::Result<std::optional<bilingual_str>> encryptWallet(const SecureString& wallet_passphrase) = 0;
    virtual bool isCrypted() = 0;
    virtual bool lock() = 0;
    virtual bool unlock(const SecureString& wallet_passphrase) = 0;
    virtual bool isLocked() = 0;
    /** True: changed. False: the old passphrase is wrong. The error: the new record could not be
     *  stored (the wallet's text; the old passphrase still holds). */
    virtual util::Result<bool> changeWalletPassphrase(const SecureString& old_wallet_passphrase, const SecureString& new_wallet_passphrase) = 0;
    //! Asks a running rescan to stop; safe while the rescan holds the lock.
    virtual void abortRescan() = 0;
    //! On failure the reason, as the database met it.
    virtual bool backupWallet(const std::string& filename, std::string& reason) = 0;
    //! Empty for the default wallet.
    virtual std::string getWalletName() = 0;

    virtual util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) = 0;
    virtual bool getPubKey(const CScript& script, const CKeyID& address, CPubKey& pub_key) = 0;
    virtual SigningResult signMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) = 0;
    virtual bool isSpendable(const CTxDestination& dest) = 0;
    virtual bool haveWatchOnly() = 0;

    //! No purpose keeps the stored one. Notifies CT_NEW or CT_UPDATED on this thread before it
    //! returns. The error (nothing notified): the wallet's text of why the entry was not stored.
    virtual util::Result<void> setAddressBook(const CTxDestination& dest, const std::string& label, const std::optional<wallet::AddressPurpose>& purpose) = 0;
    //! Refuses the wallet's own destinations. Notifies CT_DELETED on this thread before it returns.
    //! The error: the wallet's text of why the entry stays.
    virtual util::Result<void> delAddressBook(const CTxDestination& dest) = 0;
    //! False, and nothing filled, without a labelled entry; null out-arguments are not asked.
    virtual bool getAddress(const CTxDestination& dest, std::string* label, wallet::IsMineType* ownership, wallet::AddressPurpose* purpose) = 0;
    //! Every entry but change, in destination order (not address-text order).
    virtual std::vector<WalletAddressEntry> getAddresses() = 0;
    virtual std::vector<std::string> getAddressReceiveRequests() = 0;
    //! An empty value erases the request. The error: the wallet's text of why it was not stored.
    virtual util::Result<void> setAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) = 0;
    //! May throw std::runtime_error when the signer cannot be run.
    virtual util::Result<void> displayAddress(const CTxDestination& dest) = 0;

    //! The error when the lock (with write_to_db, its record) could not be stored: the wallet's
    //! text; the lock state then stays.
    virtual util::Result<void> lockCoin(const COutPoint& output, bool write_to_db) = 0;
    virtual util::Result<void> unlockCoin(const COutPoint& output) = 0;
    virtual bool isLockedCoin(const COutPoint& output) = 0;
    virtual void listLockedCoins(std::vector<COutPoint>& outputs) = 0;

    //! change_pos: -1 lets the wallet choose; on success it and fee are set (-1: no change), on
    //! failure both keep their values.
    virtual util::Result<CTransactionRef> createTransaction(const std::vector<wallet::CRecipient>& recipients,
                                                           const wallet::CCoinControl& coin_control, bool sign, int& change_pos, CAmount& fee) = 0;
    //! The virtual size tx is estimated at once signed, the size createTransaction computes its
    //! fee for; -1 when an input cannot be sized.
    virtual int64_t estimateSignedVsize(const CTransaction& tx, const wallet::CCoinControl& coin_control) = 0;
    /** The error: the wallet's text of why the transaction was not stored; nothing was broadcast.
     *  (A refusal is returned rather than thrown, so that the GUI can keep the person's work.) */
    virtual util::Result<void> commitTransaction(CTransactionRef tx, WalletValueMap value_map, WalletOrderForm order_form) = 0;
    virtual bool transactionCanBeAbandoned(const uint256& txid) = 0;
    //! The error: the wallet's text of why the transaction is not abandoned (not eligible, or its
    //! records could not be stored: then nothing is abandoned).
    virtual util::Result<void> abandonTransaction(const uint256& txid) = 0;
    virtual bool transactionCanBeBumped(const uint256& txid) = 0;
    virtual bool createBumpTransaction(const uint256& txid, const wallet::CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                                       CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) = 0;
    virtual bool signBumpTransaction(CMutableTransaction& mtx) = 0;
    //! False with the cause in errors when the replacement was not stored; the wallet is left as it was.
    virtual bool commitBumpTransaction(const uint256& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, uint256& bumped_txid) = 0;

    //! Null when the wallet does not hold the transaction.
    virtual CTransactionRef getTx(const uint256& txid) = 0;
    //! The empty record when the wallet does not hold the transaction.
    virtual WalletTx getWalletTx(const uint256& txid) = 0;
    virtual std::set<WalletTx> getWalletTxs() = 0;
    //! False at once, outputs untouched, when the lock is busy or the transaction unknown.
    virtual bool tryGetTxStatus(const uint256& txid, WalletTxStatus& tx_status, int& num_blocks, int64_t& block_time) = 0;
    //! The empty record, outputs untouched, when the wallet does not hold the transaction.
    virtual WalletTx getWalletTxDetails(const uint256& txid, WalletTxStatus& tx_status, WalletOrderForm& order_form, bool& in_mempool,
                                        int& num_blocks) = 0;

    virtual std::optional<common::PSVTError> fillPSVT(int sighash_type, bool sign, bool derivation_paths, size_t* n_signed,
                                                      PartiallySignedTransaction& psvtx, bool& complete) = 0;

    //! Waits for the wallet's lock.
    virtual WalletBalances getBalances() = 0;
    //! False at once, outputs untouched, when the lock is busy; else the balances and the
    //! last processed block they belong to.
    virtual bool tryGetBalances(WalletBalances& balances, uint256& block_hash) = 0;
    virtual CAmount getBalance() = 0;
    virtual CAmount getAvailableBalance(const wallet::CCoinControl& coin_control) = 0;

    virtual wallet::IsMineType txinIsMine(const CTxIn& txin) = 0;
    virtual wallet::IsMineType txoutIsMine(const CTxOut& txout) = 0;
    virtual CAmount getDebit(const CTxIn& txin, wallet::isminefilter filter) = 0;
    virtual CAmount getCredit(const CTxOut& txout, wallet::isminefilter filter) = 0;

    using CoinsList = std::map<CTxDestination, std::vector<std::pair<COutPoint, WalletCoin>>>;
    virtual CoinsList listCoins() = 0;
    //! One record per outpoint, in order; the default record for an unknown or conflicted one.
    virtual std::vector<WalletCoin> getCoins(const std::vector<COutPoint>& outputs) = 0;
    virtual CAmount getRequiredFee(unsigned int tx_bytes) = 0;
    virtual CAmount getMinimumFee(unsigned int tx_bytes, const wallet::CCoinControl& coin_control, int* returned_target, FeeReason* reason) = 0;
    virtual unsigned int getConfirmTarget() = 0;

    virtual bool hdEnabled() = 0;
    virtual bool canGetAddresses() = 0;
    virtual bool privateKeysDisabled() = 0;
    virtual bool taprootEnabled() = 0;
    virtual bool hasExternalSigner() = 0;
    virtual OutputType getDefaultAddressType() = 0;
    virtual CAmount getDefaultMaxTxFee() = 0;
    //! Unloads the wallet from the node; its unload notification follows. The warning of its
    //! release, once every holder has let it go, is the loader's waitForRelease's.
    virtual void remove() = 0;
    virtual bool isLegacy() = 0;

    using UnloadFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleUnload(UnloadFn fn) = 0;
    using ShowProgressFn = std::function<void(const std::string& title, int progress)>;
    virtual std::unique_ptr<Handler> handleShowProgress(ShowProgressFn fn) = 0;
    using StatusChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleStatusChanged(StatusChangedFn fn) = 0;
    using AddressBookChangedFn = std::function<void(const CTxDestination& address, const std::string& label, bool is_mine,
                                                    wallet::AddressPurpose purpose, ChangeType status)>;
    virtual std::unique_ptr<Handler> handleAddressBookChanged(AddressBookChangedFn fn) = 0;
    using TransactionChangedFn = std::function<void(const uint256& txid, ChangeType status)>;
    virtual std::unique_ptr<Handler> handleTransactionChanged(TransactionChangedFn fn) = 0;
    using WatchOnlyChangedFn = std::function<void(bool have_watch_only)>;
    virtual std::unique_ptr<Handler> handleWatchOnlyChanged(WatchOnlyChangedFn fn) = 0;
    using CanGetAddressesChangedFn = std::function<void()>;
    virtual std::unique_ptr<Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn fn) = 0;

    //! The wallet object, for code inside the wallet's process only; null where there is none.
    virtual wallet::CWallet* wallet() { return nullptr; }
};

/** The wallet's object in the node: a chain client for start-up and shutdown, and the GUI's
 *  way to make, list and hear about wallets. The wallet-making calls block; the GUI makes
 *  them on a worker thread. */
class WalletLoader : public ChainClient
{
public:
    //! An empty pass phrase makes an unencrypted wallet. Warnings are appended.
    virtual util::Result<std::unique_ptr<Wallet>> createWallet(const std::string& name, const SecureString& passphrase,
                                                               uint64_t wallet_creation_flags, std::vector<bilingual_str>& warnings) = 0;
    virtual util::Result<std::unique_ptr<Wallet>> loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) = 0;
    virtual std::string getWalletDir() = 0;
    virtual util::Result<std::unique_ptr<Wallet>> restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                                                                std::vector<bilingual_str>& warnings) = 0;
    virtual util::Result<WalletMigrationOutcome> migrateWallet(const std::string& name, const SecureString& passphrase) = 0;
    //! False for a wallet neither loaded nor openable.
    virtual bool isEncrypted(const std::string& wallet_name) = 0;
    //! (name, database format) of every wallet database in the wallet directory.
    virtual std::vector<std::pair<std::string, std::string>> listWalletDir() = 0;
    //! One interface per loaded wallet, in load order.
    virtual std::vector<std::unique_ptr<Wallet>> getWallets() = 0;
    //! The callback runs on the loading thread for every wallet loaded from now on.
    using LoadWalletFn = std::function<void(std::unique_ptr<Wallet> wallet)>;
    virtual std::unique_ptr<Handler> handleLoadWallet(LoadWalletFn fn) = 0;
    /** Blocks until the wallet of the name that remove() unloaded is released, then returns
     *  the warnings of its release (a file that could not be written); at once, empty, for a
     *  name no removal awaits. Not on a thread that may hold the wallet. */
    virtual std::vector<bilingual_str> waitForRelease(const std::string& name) { return {}; }
    virtual wallet::WalletContext* context() { return nullptr; }
};

//! Null for a null wallet.
std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext& context, const std::shared_ptr<wallet::CWallet>& wallet);
std::unique_ptr<WalletLoader> MakeWalletLoader(Chain& chain, ArgsManager& args);
} // namespace interfaces

#endif // VORLENT_INTERFACES_WALLET_H
