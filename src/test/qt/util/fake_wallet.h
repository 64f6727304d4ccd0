/*
 * Simulates the node's wallets in memory so GUI code can run against the wallet and loader
 * interfaces without a real node. A FakeWalletState holds one wallet's data and its notification
 * registries; a FakeWallet is a thin view of it, and several views may share one state.
 * FakeWalletLoader makes or lists states, records the calls it gets, and passes new views to the
 * load callbacks. Operations change the state under its mutex where they take it, then release it
 * and fire the matching registry on the calling thread, so a callback can call straight back into
 * the wallet.
 */
#ifndef VORLENT_TEST_QT_UTIL_FAKE_WALLET_H
#define VORLENT_TEST_QT_UTIL_FAKE_WALLET_H

#include <common/signmessage.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <key.h>
#include <key_io.h>
#include <outputtype.h>
#include <support/allocators/secure.h>
#include <util/threadnames.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qt_test {

/** Callbacks registered for one wallet notification; Fire may run on any thread while the
 *  GUI thread registers or drops handlers. */
template <typename Fn>
class SharedRegistry
{
public:
    // Registers fn and returns the handle that owns the registration: destroying or disconnecting
    // the handle drops the callback, so a caller that discards the result is unregistered at once.
    std::unique_ptr<interfaces::Handler> Add(Fn fn)
    {
        std::lock_guard lock{m_state->mutex};
        // Ids only count up and are not reused, so a late cleanup cannot erase a newer callback.
        // They also make the map run in registration order.
        const int id = m_state->next++;
        m_state->fns.emplace(id, std::move(fn));
        // The cleanup captures the shared state and not the registry itself, so a handler that
        // outlives the registry still has a valid mutex and map to work on.
        return interfaces::MakeCleanupHandler([state = m_state, id] {
            std::lock_guard lock{state->mutex};
            state->fns.erase(id);
        });
    }
    // Calls the registered callbacks in registration order on the calling thread. With none
    // registered, nothing happens.
    template <typename... Args>
    void Fire(Args&&... args)
    {
        std::map<int, Fn> fns;
        {
            std::lock_guard lock{m_state->mutex};
            // The callbacks are copied under the lock and run after it is released. A callback may
            // therefore add or drop handlers, its own included, without deadlocking on this mutex.
            // The price is that a callback dropped after the copy can still run once more.
            fns = m_state->fns;
        }
        // The arguments are passed as lvalues and not forwarded, because the same values must
        // serve every callback; moving them would leave the second callback with emptied objects.
        for (auto& [id, fn] : fns) fn(args...);
    }
    //! Fires each callback with a fresh value of make(), for move-only arguments.
    template <typename Make>
    void FireMade(Make make)
    {
        std::map<int, Fn> fns;
        {
            std::lock_guard lock{m_state->mutex};
            fns = m_state->fns;
        }
        // make() runs once per callback, so two registered load handlers each get their own
        // unique_ptr. With no handlers it is not called at all.
        for (auto& [id, fn] : fns) fn(make());
    }
    size_t Size() const
    {
        std::lock_guard lock{m_state->mutex};
        return m_state->fns.size();
    }

private:
    // Kept apart from the registry and reference-counted, since the handlers given out by Add
    // share it.
    struct State {
        mutable std::mutex mutex;
        std::map<int, Fn> fns;
        int next{0};
    };
    std::shared_ptr<State> m_state{std::make_shared<State>()};
};

/** Holds a mutex from a thread of its own until destroyed, so that a try-lock on any other
 *  thread fails. */
class BusyLock
{
public:
    // The constructor returns only after the helper thread has the mutex, so the caller can count
    // on it being busy from the next statement on. If another thread holds the mutex, construction
    // blocks until it is free. The calling thread must not hold it, or both threads would wait
    // forever.
    explicit BusyLock(std::mutex& mutex) : m_thread{[this, &mutex] {
        // The target mutex is taken first and outside m_mutex, so m_held can become true only once
        // the lock is really owned. It is released when this lambda returns, after the destructor
        // sets m_release.
        std::unique_lock held{mutex};
        std::unique_lock lock{m_mutex};
        m_held = true;
        m_cv.notify_all();
        // Waiting gives up m_mutex, which lets the constructor see m_held and lets the destructor
        // set m_release. The predicate covers spurious wakeups and a release that was set before
        // the wait began.
        m_cv.wait(lock, [this] { return m_release; });
    }}
    {
        std::unique_lock lock{m_mutex};
        m_cv.wait(lock, [this] { return m_held; });
    }
    ~BusyLock()
    {
        {
            std::lock_guard lock{m_mutex};
            m_release = true;
        }
        m_cv.notify_all();
        // Joining ensures the target mutex is free again when destruction ends, and that the
        // thread no longer uses the members about to be destroyed.
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_held{false};
    bool m_release{false};
    // Must stay the last member: members are initialised in declaration order, and the thread uses
    // the mutex, the condition variable and both flags as soon as it starts.
    std::thread m_thread;
};

/** A passphrase as a wallet call received it: where its characters lay and what they were.
 *  Inline storage is the string object's own (a short string's without reserved room),
 *  which is no secure memory. */
struct HandedPassphrase {
    // Kept for comparing addresses only. It does not own the characters, which may be gone once
    // the recorded call has returned, so read `value` for the text.
    const char* data;
    size_t size;
    bool inline_storage;
    std::string value;
};

// Takes the string by reference because the answer depends on the caller's own object; a copy
// would have its own storage and say nothing about the original.
inline HandedPassphrase Handed(const SecureString& s)
{
    const char* const object = reinterpret_cast<const char*>(&s);
    // Storage is inline when the data pointer falls within the bytes of the string object. For a
    // 32-byte object at address 1000, data at 1016 is inline, while a longer or reserved string
    // points to an allocation elsewhere and gives false.
    return {s.data(), s.size(), s.data() >= object && s.data() < object + sizeof(s), std::string(s.begin(), s.end())};
}

/** One wallet's state, shared by every interface the loader hands out for it. Tests set the
 *  fields and fire the notifications; the operations take `mutex` as the wallet's lock (the
 *  try-operations only try it). */
struct FakeWalletState {
    // The purpose may be unset. Readers then derive one from ownership: RECEIVE for the wallet's
    // own destinations, SEND for others.
    struct Entry {
        std::string label;
        std::optional<wallet::AddressPurpose> purpose;
    };

    // Not recursive. Code that holds it may call the state's helpers and isLocked(), which take no
    // lock, but not the FakeWallet methods that lock it again.
    std::mutex mutex;
    std::string name;
    bool crypted{false};
    //! Calls of abortRescan, from whichever thread.
    std::atomic<int> abort_rescans{0};
    // Has meaning only together with `crypted`: isLocked() answers false for an unencrypted wallet
    // whatever this holds.
    bool locked{false};
    // The passphrase that unlock and changeWalletPassphrase compare against; set by encryptWallet,
    // by createWallet with a nonempty passphrase, or by the test.
    SecureString passphrase;
    //! Every passphrase the encryption calls received, in order (on the calling thread).
    std::vector<HandedPassphrase> handed;
    //! Runs in each encryption call, on its thread, before it reads its passphrases.
    std::function<void()> while_passphrase_held;
    //! When set, a change with the right old passphrase is refused with this text (not stored).
    std::optional<std::string> change_refusal;
    //! setAddressBook refuses, as a wallet whose file cannot be written.
    bool refuse_address_book{false};
    //! The encryption is refused with this text.
    std::optional<bilingual_str> encrypt_refusal;
    //! The encryption is stored, the wallet going on with its earlier keys and saying this.
    std::optional<bilingual_str> encrypt_warning;
    bool private_keys_disabled{false};
    //! Why getMinimumFee gives the fee it gives (the fallback fee where there is no estimate).
    FeeReason fee_reason{};
    //! A wallet with keys that are not derived from one seed.
    bool hd_disabled{false};
    bool external_signer{false};
    bool have_watch_only{false};
    bool legacy{false};
    OutputType default_address_type{OutputType::BECH32};
    interfaces::WalletBalances balances;
    uint256 last_block_hash;
    std::map<CTxDestination, Entry> address_book;
    //! The wallet's own keys by key hash; a new receiving address adds one.
    std::map<CKeyID, CKey> keys;
    std::vector<CTxDestination> own_scripts; // own destinations that are not key hashes
    //! New-address requests that fail before one succeeds (an exhausted key pool).
    int new_destination_failures{0};
    //! A locked wallet hands out no new address, as one with an empty key pool.
    bool new_destination_needs_unlock{false};
    //! Stored payment requests in the order the wallet returns them.
    struct ReceiveRequest {
        CTxDestination dest;
        std::string id;
        std::string value;
    };
    std::vector<ReceiveRequest> receive_requests;
    //! Refuses a write (an empty value erases) when it returns true.
    std::function<bool(const CTxDestination&, const std::string& id, const std::string& value)> refuse_receive_request;
    bool removed{false};

    //! One wallet transaction as the wallet interface reports it.
    struct Tx {
        // What Track fills in. The other fields keep their defaults until the test changes them,
        // apart from status.is_coinbase, which Track sets as well.
        interfaces::WalletTx wtx;
        // These values are positional and so depend on the member order of WalletTxStatus;
        // 2147483647 is the largest 32-bit signed integer.
        interfaces::WalletTxStatus status{2147483647, 0, 0, 0, 0, true, false, false, false};
        interfaces::WalletOrderForm order_form;
        bool in_mempool{false};
        bool can_abandon{false};
        bool can_bump{false};
    };
    std::map<uint256, Tx> txs;
    //! Destinations the wallet watches without their keys.
    std::vector<CTxDestination> watch_only;
    // One chain height for the whole wallet, handed out beside the status of whichever transaction
    // is asked for.
    int num_blocks{0};
    std::atomic<int> try_get_tx_status_calls{0};
    //! Runs inside getWalletTxs once its copy is made, without the lock.
    std::function<void()> after_get_wallet_txs;

    // The call counters are atomic because they can be raised without holding `mutex` and read by
    // the test while another thread is inside a wallet call.
    std::atomic<int> get_balances_calls{0};
    std::atomic<int> set_address_book_calls{0};
    std::atomic<int> del_address_book_calls{0};
    std::atomic<int> new_destination_calls{0};

    // Each registry has a mutex of its own, so handlers can be added or dropped while some thread
    // holds the wallet's lock.
    SharedRegistry<interfaces::Wallet::UnloadFn> unload;
    SharedRegistry<interfaces::Wallet::ShowProgressFn> show_progress;
    SharedRegistry<interfaces::Wallet::StatusChangedFn> status_changed;
    SharedRegistry<interfaces::Wallet::AddressBookChangedFn> address_book_changed;
    SharedRegistry<interfaces::Wallet::TransactionChangedFn> transaction_changed;
    SharedRegistry<interfaces::Wallet::WatchOnlyChangedFn> watch_only_changed;
    SharedRegistry<interfaces::Wallet::CanGetAddressesChangedFn> can_get_addresses_changed;

    // Keys are looked at before the watch list, so a destination that is in both counts as
    // spendable. ISMINE_NO is zero, which lets callers use the result as a condition or mask it
    // with a filter.
    wallet::IsMineType Ownership(const CTxDestination& dest) const
    {
        if (IsMine(dest)) return wallet::ISMINE_SPENDABLE;
        for (const auto& d : watch_only) {
            if (d == dest) return wallet::ISMINE_WATCH_ONLY;
        }
        return wallet::ISMINE_NO;
    }
    wallet::IsMineType Ownership(const CTxOut& out) const
    {
        CTxDestination dest;
        // A script with no extractable destination belongs to nobody here, even if the wallet has
        // a key that appears in it.
        if (!ExtractDestination(out.scriptPubKey, dest)) return wallet::ISMINE_NO;
        return Ownership(dest);
    }
    //! The output an input spends, when the wallet holds its transaction.
    const CTxOut* Prevout(const CTxIn& in) const
    {
        const auto it = txs.find(in.prevout.hash.ToUint256());
        // The index check matters because tests may build inputs that name an output the
        // transaction does not have. Null means unknown to the wallet, which the callers treat as
        // not owned and worth nothing.
        if (it == txs.end() || in.prevout.n >= it->second.wtx.transaction->vout.size()) return nullptr;
        // Points into the transaction kept alive by the entry in `txs`, so it must not be used
        // after that entry is removed or given another transaction.
        return &it->second.wtx.transaction->vout[in.prevout.n];
    }
    /** Adds tx with the fields a wallet derives from it: ownership from the keys and the
     *  watched destinations, change for own outputs outside the address book, debit from the
     *  spent outputs the wallet holds. Returns its entry for the test to adjust. */
    Tx& Track(const CTransactionRef& tx, int64_t time, interfaces::WalletValueMap value_map = {})
    {
        // Track takes no lock, so the caller must see to it that no other thread is using the
        // state. The returned reference stays valid as later transactions are added, since map
        // insertions do not move entries. Tracking the same transaction again reuses its entry:
        // the wallet fields are rebuilt, while adjusted flags such as can_abandon remain.
        Tx& entry = txs[tx->GetHash().ToUint256()];
        interfaces::WalletTx& w = entry.wtx;
        w = {};
        w.transaction = tx;
        w.time = time;
        w.value_map = std::move(value_map);
        w.is_coinbase = tx->IsCoinBase();
        entry.status.is_coinbase = w.is_coinbase;
        for (const CTxIn& in : tx->vin) {
            // The funding transaction has to be tracked before the one that spends it, otherwise
            // the input counts as foreign and adds no debit. A coinbase input spends no earlier
            // output, so no lookup is made.
            const CTxOut* prev = w.is_coinbase ? nullptr : Prevout(in);
            const wallet::IsMineType mine = prev ? Ownership(*prev) : wallet::ISMINE_NO;
            w.inputs_mine.push_back(mine);
            // Watch-only inputs count as well, since any nonzero ownership passes. Example:
            // spending an own output of 50 into 30 for a stranger and 19 back to an unlisted own
            // address gives debit 50, credit 19 and change 19.
            if (mine) w.debit += prev->nValue;
        }
        for (const CTxOut& out : tx->vout) {
            CTxDestination dest;
            // The return value is not needed here, because every output must push exactly one
            // element to each of the output vectors to keep them in step with tx->vout.
            ExtractDestination(out.scriptPubKey, dest);
            const wallet::IsMineType mine = Ownership(out);
            w.outputs_mine.push_back(mine);
            w.output_destinations.push_back(dest);
            w.output_destinations_mine.push_back(Ownership(dest));
            // Decided at the time of the call: labelling the address later does not turn this
            // change into a receipt, so fill the address book before tracking.
            const bool change = mine && address_book.count(dest) == 0;
            w.outputs_change.push_back(change);
            // Change is part of the credit too, so credit minus debit gives the net effect on the
            // wallet. In the example above that is 19 - 50 = -31, of which 30 was sent and 1 was
            // the fee.
            if (mine) w.credit += out.nValue;
            if (change) w.change += out.nValue;
        }
        return entry;
    }

    bool IsMine(const CTxDestination& dest) const
    {
        // For a key-hash destination the key map alone decides; own_scripts is searched just for
        // the other kinds.
        if (const auto* pkh = std::get_if<PKHash>(&dest)) return keys.count(ToKeyID(*pkh)) > 0;
        for (const auto& d : own_scripts) {
            if (d == dest) return true;
        }
        return false;
    }
    //! A new key of the wallet, with its P2PKH destination.
    CTxDestination AddKey()
    {
        CKey key;
        // True asks for a compressed public key, which the witness destinations made from it
        // require.
        key.MakeNewKey(true);
        const CKeyID id = key.GetPubKey().GetID();
        keys.emplace(id, key);
        return PKHash(id);
    }
    //! A new key of the wallet, with its destination of that address type.
    CTxDestination AddKey(OutputType type)
    {
        // Every address type starts from a key stored under its hash, so the wallet also owns the
        // P2PKH form of the same key and can sign messages with it.
        const CTxDestination pkh = AddKey();
        const CPubKey pub = keys.at(ToKeyID(std::get<PKHash>(pkh))).GetPubKey();
        CTxDestination dest;
        switch (type) {
        // Returned without an own_scripts entry, because IsMine already finds key hashes through
        // `keys`.
        case OutputType::LEGACY: return pkh;
        case OutputType::P2SH_SEGWIT: dest = ScriptHash(GetScriptForDestination(WitnessV0KeyHash(pub))); break;
        case OutputType::BECH32: dest = WitnessV0KeyHash(pub); break;
        // Covers the remaining types with a taproot output that uses the x-only public key
        // directly, with no script tree or tweak applied.
        default: dest = WitnessV1Taproot(XOnlyPubKey(pub)); break;
        }
        own_scripts.push_back(dest);
        return dest;
    }
};

/** The wallet interface over a FakeWalletState: in-memory address book, balances, keys and
 *  encryption state, with the notifications the real wallet raises on the calling thread. */
class FakeWallet : public interfaces::Wallet
{
public:
    //! The text the fake's refusals carry: as the wallet's own, it names the wallet.
    static std::string Refusal(const std::string& name) { return "Error: wallet [" + name + "] refused the write (disk full)"; }
    explicit FakeWallet(std::shared_ptr<FakeWalletState> state) : m_state(std::move(state)) {}
    FakeWalletState& state() { return *m_state; }

    // The checks run in a fixed order: already encrypted, empty passphrase, then the test's
    // refusal. A refused call changes nothing and notifies nobody, though its passphrase is still
    // recorded in `handed`. On success the wallet is locked at once, so it needs an unlock before
    // it can sign.
    util::Result<std::optional<bilingual_str>> encryptWallet(const SecureString& passphrase) override
    {
        // Runs before the passphrase is read and before the mutex is taken, so the hook can block
        // here or inspect the wallet while the caller's string is still in use.
        if (m_state->while_passphrase_held) m_state->while_passphrase_held();
        m_state->handed.push_back(Handed(passphrase));
        {
            std::lock_guard lock{m_state->mutex};
            if (m_state->crypted) return util::Error{Untranslated("Error: running with an encrypted wallet, but encryptwallet was called.")};
            if (passphrase.empty()) return util::Error{Untranslated("Error: Failed to encrypt the wallet.")};
            if (m_state->encrypt_refusal) return util::Error{*m_state->encrypt_refusal};
            m_state->crypted = true;
            m_state->locked = true;
            m_state->passphrase = passphrase;
        }
        // Fired after the lock scope ends, because a status handler may call back into methods
        // that take the same mutex.
        m_state->status_changed.Fire();
        // An empty optional means success with nothing to report, and a text means success with a
        // warning; a failure is the error form returned above.
        return m_state->encrypt_warning;
    }
    bool isCrypted() override { return m_state->crypted; }
    // Only an encrypted wallet can be locked. Locking one that is locked already succeeds and
    // notifies again.
    bool lock() override
    {
        if (!m_state->crypted) return false;
        m_state->locked = true;
        m_state->status_changed.Fire();
        return true;
    }
    // A wrong passphrase and an unencrypted wallet give the same false, with no notification and
    // the lock state as it was.
    bool unlock(const SecureString& passphrase) override
    {
        if (m_state->while_passphrase_held) m_state->while_passphrase_held();
        m_state->handed.push_back(Handed(passphrase));
        if (!m_state->crypted || passphrase != m_state->passphrase) return false;
        m_state->locked = false;
        m_state->status_changed.Fire();
        return true;
    }
    bool isLocked() override { return m_state->crypted && m_state->locked; }
    // Has three outcomes: false for a wrong old passphrase or an unencrypted wallet, an error for
    // the test's refusal, true when the new passphrase is stored. The lock state is left alone and
    // no status change is fired.
    util::Result<bool> changeWalletPassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase) override
    {
        if (m_state->while_passphrase_held) m_state->while_passphrase_held();
        // One call adds two records, old before new, and does so even when the change is then
        // turned down.
        m_state->handed.push_back(Handed(old_passphrase));
        m_state->handed.push_back(Handed(new_passphrase));
        if (!m_state->crypted || old_passphrase != m_state->passphrase) return false;
        if (m_state->change_refusal) return util::Error{Untranslated(*m_state->change_refusal)};
        m_state->passphrase = new_passphrase;
        return true;
    }
    void abortRescan() override { ++m_state->abort_rescans; }
    bool backupWallet(const std::string& filename, std::string& reason) override { return false; }
    std::string getWalletName() override { return m_state->name; }

    util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) override
    {
        ++m_state->new_destination_calls;
        CTxDestination dest;
        {
            std::lock_guard lock{m_state->mutex};
            // isLocked() reads the fields without locking, which is what allows this call while
            // the mutex is held.
            if (m_state->new_destination_needs_unlock && isLocked()) return util::Error{Untranslated("Error: Keypool ran out, please call keypoolrefill first")};
            if (m_state->new_destination_failures > 0) {
                // Each failed request uses up one: with a count of 2, two calls fail and the third
                // gets an address.
                --m_state->new_destination_failures;
                return util::Error{Untranslated("Error: Keypool ran out, please call keypoolrefill first")};
            }
            dest = m_state->AddKey(type);
            // The label is stored before the notification, so a handler that looks up the new
            // address finds it.
            m_state->address_book[dest] = {label, wallet::AddressPurpose::RECEIVE};
        }
        m_state->address_book_changed.Fire(dest, label, true, wallet::AddressPurpose::RECEIVE, CT_NEW);
        return dest;
    }
    bool getPubKey(const CScript& script, const CKeyID& address, CPubKey& pub_key) override { return false; }
    SigningResult signMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) override
    {
        std::lock_guard lock{m_state->mutex};
        const auto it = m_state->keys.find(ToKeyID(pkhash));
        if (it == m_state->keys.end()) return SigningResult::NO_PRIVATE_KEY;
        // A locked wallet gives the same answer as one without the key, so callers wanting to tell
        // the two apart have to check isLocked() first.
        if (isLocked()) return SigningResult::NO_PRIVATE_KEY;
        return MessageSign(it->second, message, str_sig) ? SigningResult::OK : SigningResult::SIGN_FAILED;
    }
    bool isSpendable(const CTxDestination& dest) override { return m_state->IsMine(dest); }
    bool haveWatchOnly() override { return m_state->have_watch_only; }

    // Adds or relabels an entry. A null purpose keeps the stored one, so relabelling cannot lose
    // it; for a new entry it stays unset while the notification carries the purpose derived from
    // ownership. A new own address set without a purpose is announced as CT_NEW and RECEIVE.
    util::Result<void> setAddressBook(const CTxDestination& dest, const std::string& label, const std::optional<wallet::AddressPurpose>& purpose) override
    {
        ++m_state->set_address_book_calls;
        if (m_state->refuse_address_book) return util::Error{Untranslated(Refusal(m_state->name))}; // not stored, nothing notified
        ChangeType change;
        wallet::AddressPurpose stored;
        bool mine;
        {
            std::lock_guard lock{m_state->mutex};
            const auto it = m_state->address_book.find(dest);
            // Has to be worked out before operator[] below, which creates the missing entry and
            // would make every change look like an update.
            change = it == m_state->address_book.end() ? CT_NEW : CT_UPDATED;
            auto& entry = m_state->address_book[dest];
            entry.label = label;
            if (purpose) entry.purpose = purpose;
            mine = m_state->IsMine(dest);
            stored = entry.purpose.value_or(mine ? wallet::AddressPurpose::RECEIVE : wallet::AddressPurpose::SEND);
        }
        m_state->address_book_changed.Fire(dest, label, mine, stored, change);
        return {};
    }
    util::Result<void> delAddressBook(const CTxDestination& dest) override
    {
        ++m_state->del_address_book_calls;
        {
            std::lock_guard lock{m_state->mutex};
            // The order matters: an own address is refused before erase is tried and so stays in
            // the book. An unknown destination erases nothing and gets the same refusal.
            if (m_state->IsMine(dest) || m_state->address_book.erase(dest) == 0) return util::Error{Untranslated(Refusal(m_state->name))};
        }
        // Ownership is false without a lookup because own addresses were refused above; the label
        // is empty as the entry is gone.
        m_state->address_book_changed.Fire(dest, std::string{}, false, wallet::AddressPurpose::SEND, CT_DELETED);
        return {};
    }
    // Each output pointer may be null when the caller does not want that value. If the address is
    // unknown, none of them is written.
    bool getAddress(const CTxDestination& dest, std::string* label, wallet::IsMineType* ownership, wallet::AddressPurpose* purpose) override
    {
        std::lock_guard lock{m_state->mutex};
        const auto it = m_state->address_book.find(dest);
        if (it == m_state->address_book.end()) return false;
        const bool mine = m_state->IsMine(dest);
        if (label) *label = it->second.label;
        // Looks at IsMine only, so a watched destination in the address book is reported as not
        // owned here, unlike in the transaction queries.
        if (ownership) *ownership = mine ? wallet::ISMINE_SPENDABLE : wallet::ISMINE_NO;
        if (purpose) *purpose = it->second.purpose.value_or(mine ? wallet::AddressPurpose::RECEIVE : wallet::AddressPurpose::SEND);
        return true;
    }
    std::vector<interfaces::WalletAddressEntry> getAddresses() override
    {
        std::lock_guard lock{m_state->mutex};
        std::vector<interfaces::WalletAddressEntry> result;
        for (const auto& [dest, entry] : m_state->address_book) {
            const bool mine = m_state->IsMine(dest);
            result.emplace_back(dest, mine ? wallet::ISMINE_SPENDABLE : wallet::ISMINE_NO,
                                entry.purpose.value_or(mine ? wallet::AddressPurpose::RECEIVE : wallet::AddressPurpose::SEND), entry.label);
        }
        return result;
    }
    std::vector<std::string> getAddressReceiveRequests() override
    {
        std::lock_guard lock{m_state->mutex};
        std::vector<std::string> values;
        for (const auto& request : m_state->receive_requests) values.push_back(request.value);
        return values;
    }
    // A request is identified by destination and id together, so one address can hold several.
    // Updating keeps its place in the order; erasing one that does not exist counts as success.
    util::Result<void> setAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override
    {
        std::lock_guard lock{m_state->mutex};
        // The predicate runs with the wallet's mutex held, so it must not call wallet methods that
        // lock it.
        if (m_state->refuse_receive_request && m_state->refuse_receive_request(dest, id, value)) return util::Error{Untranslated(Refusal(m_state->name))};
        auto& requests = m_state->receive_requests;
        const auto it = std::find_if(requests.begin(), requests.end(), [&](const auto& r) { return r.dest == dest && r.id == id; });
        if (value.empty()) {
            if (it != requests.end()) requests.erase(it);
        } else if (it != requests.end()) {
            it->value = value;
        } else {
            requests.push_back({dest, id, value});
        }
        return {};
    }
    util::Result<void> displayAddress(const CTxDestination& dest) override { return util::Error{Untranslated("no signer")}; }

    // Locking and unlocking coins are refused, which agrees with isLockedCoin and listLockedCoins
    // reporting none.
    util::Result<void> lockCoin(const COutPoint& output, bool write_to_db) override { return util::Error{Untranslated(Refusal(m_state->name))}; }
    util::Result<void> unlockCoin(const COutPoint& output) override { return util::Error{Untranslated(Refusal(m_state->name))}; }
    bool isLockedCoin(const COutPoint& output) override { return false; }
    void listLockedCoins(std::vector<COutPoint>& outputs) override {}

    util::Result<CTransactionRef> createTransaction(const std::vector<wallet::CRecipient>& recipients, const wallet::CCoinControl& coin_control,
                                                   bool sign, int& change_pos, CAmount& fee) override
    {
        return util::Error{Untranslated("not in the fake")};
    }
    int64_t estimateSignedVsize(const CTransaction& tx, const wallet::CCoinControl& coin_control) override { return -1; }
    // Reports success but adds no transaction and fires nothing; a test that wants one in the
    // wallet uses Track and fires transaction_changed.
    util::Result<void> commitTransaction(CTransactionRef tx, interfaces::WalletValueMap value_map, interfaces::WalletOrderForm order_form) override
    {
        return {};
    }
    bool transactionCanBeAbandoned(const uint256& txid) override
    {
        std::lock_guard lock{m_state->mutex};
        const auto it = m_state->txs.find(txid);
        return it != m_state->txs.end() && it->second.can_abandon;
    }
    util::Result<void> abandonTransaction(const uint256& txid) override
    {
        {
            std::lock_guard lock{m_state->mutex};
            const auto it = m_state->txs.find(txid);
            if (it == m_state->txs.end() || !it->second.can_abandon) return util::Error{Untranslated(Refusal(m_state->name))};
            // Cleared together with setting the abandoned status, so a second call for the same
            // transaction is refused and transactionCanBeAbandoned turns false.
            it->second.can_abandon = false;
            it->second.status.is_abandoned = true;
        }
        m_state->transaction_changed.Fire(txid, CT_UPDATED);
        return {};
    }
    bool transactionCanBeBumped(const uint256& txid) override
    {
        std::lock_guard lock{m_state->mutex};
        const auto it = m_state->txs.find(txid);
        return it != m_state->txs.end() && it->second.can_bump;
    }
    bool createBumpTransaction(const uint256& txid, const wallet::CCoinControl& coin_control, std::vector<bilingual_str>& errors,
                               CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) override
    {
        return false;
    }
    bool signBumpTransaction(CMutableTransaction& mtx) override { return false; }
    bool commitBumpTransaction(const uint256& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, uint256& bumped_txid) override
    {
        return false;
    }
    CTransactionRef getTx(const uint256& txid) override
    {
        std::lock_guard lock{m_state->mutex};
        const auto it = m_state->txs.find(txid);
        return it == m_state->txs.end() ? nullptr : it->second.wtx.transaction;
    }
    // An unknown id gives a default-constructed WalletTx whose transaction pointer is null, so
    // check that before using the result.
    interfaces::WalletTx getWalletTx(const uint256& txid) override
    {
        std::lock_guard lock{m_state->mutex};
        const auto it = m_state->txs.find(txid);
        return it == m_state->txs.end() ? interfaces::WalletTx{} : it->second.wtx;
    }
    std::set<interfaces::WalletTx> getWalletTxs() override
    {
        std::set<interfaces::WalletTx> result;
        {
            std::lock_guard lock{m_state->mutex};
            // The end hint suits a map already sorted by transaction hash; a hint that does not
            // fit costs time but not correctness.
            for (const auto& [txid, tx] : m_state->txs) result.insert(result.end(), tx.wtx);
        }
        // The result is already a snapshot, so whatever the hook changes is missing from it. This
        // lets a test place a wallet change between the GUI's copy and its handling of the
        // notification.
        if (m_state->after_get_wallet_txs) m_state->after_get_wallet_txs();
        return result;
    }
    bool tryGetTxStatus(const uint256& txid, interfaces::WalletTxStatus& tx_status, int& num_blocks, int64_t& block_time) override
    {
        // Counted before the lock attempt, so calls that fail because the wallet is busy are
        // included.
        ++m_state->try_get_tx_status_calls;
        std::unique_lock lock{m_state->mutex, std::try_to_lock};
        // A busy wallet and an unknown transaction both return false with the outputs untouched,
        // so the caller keeps its earlier values and can try again later.
        if (!lock.owns_lock()) return false;
        const auto it = m_state->txs.find(txid);
        if (it == m_state->txs.end()) return false;
        tx_status = it->second.status;
        num_blocks = m_state->num_blocks;
        block_time = 0;
        return true;
    }
    interfaces::WalletTx getWalletTxDetails(const uint256& txid, interfaces::WalletTxStatus& tx_status, interfaces::WalletOrderForm& order_form,
                                            bool& in_mempool, int& num_blocks) override
    {
        std::lock_guard lock{m_state->mutex};
        const auto it = m_state->txs.find(txid);
        // For an unknown id the result is empty and the four output arguments keep what the caller
        // put in them.
        if (it == m_state->txs.end()) return {};
        tx_status = it->second.status;
        order_form = it->second.order_form;
        in_mempool = it->second.in_mempool;
        num_blocks = m_state->num_blocks;
        return it->second.wtx;
    }
    std::optional<common::PSVTError> fillPSVT(int sighash_type, bool sign, bool derivation_paths, size_t* n_signed,
                                              PartiallySignedTransaction& psvtx, bool& complete) override
    {
        return common::PSVTError::UNSUPPORTED;
    }
    interfaces::WalletBalances getBalances() override
    {
        std::lock_guard lock{m_state->mutex};
        ++m_state->get_balances_calls;
        return m_state->balances;
    }
    bool tryGetBalances(interfaces::WalletBalances& balances, uint256& block_hash) override
    {
        std::unique_lock lock{m_state->mutex, std::try_to_lock};
        if (!lock.owns_lock()) return false;
        block_hash = m_state->last_block_hash;
        // Counted only once the lock is held, unlike the status calls: a busy wallet leaves this
        // counter as it was.
        ++m_state->get_balances_calls;
        balances = m_state->balances;
        return true;
    }
    CAmount getBalance() override { return m_state->balances.trusted; }
    CAmount getAvailableBalance(const wallet::CCoinControl& coin_control) override { return m_state->balances.trusted; }
    wallet::IsMineType txinIsMine(const CTxIn& txin) override
    {
        std::lock_guard lock{m_state->mutex};
        const CTxOut* prev = m_state->Prevout(txin);
        return prev ? m_state->Ownership(*prev) : wallet::ISMINE_NO;
    }
    wallet::IsMineType txoutIsMine(const CTxOut& txout) override
    {
        std::lock_guard lock{m_state->mutex};
        return m_state->Ownership(txout);
    }
    CAmount getDebit(const CTxIn& txin, wallet::isminefilter filter) override
    {
        std::lock_guard lock{m_state->mutex};
        const CTxOut* prev = m_state->Prevout(txin);
        // The filter is a bit mask over ownership: a watched output of 50 gives 0 under
        // ISMINE_SPENDABLE and 50 once ISMINE_WATCH_ONLY is included. An input the wallet cannot
        // resolve gives 0.
        return prev && (m_state->Ownership(*prev) & filter) ? prev->nValue : 0;
    }
    CAmount getCredit(const CTxOut& txout, wallet::isminefilter filter) override
    {
        std::lock_guard lock{m_state->mutex};
        return (m_state->Ownership(txout) & filter) ? txout.nValue : 0;
    }
    CoinsList listCoins() override { return {}; }
    std::vector<interfaces::WalletCoin> getCoins(const std::vector<COutPoint>& outputs) override
    {
        // One default-constructed coin per requested output, so callers that pair results with
        // requests by index stay in range.
        return std::vector<interfaces::WalletCoin>(outputs.size());
    }
    CAmount getRequiredFee(unsigned int tx_bytes) override { return 0; }
    CAmount getMinimumFee(unsigned int tx_bytes, const wallet::CCoinControl& coin_control, int* returned_target, FeeReason* reason) override
    {
        // Only the reason can be set by the test. returned_target is not written, so callers see
        // the value they started with.
        if (reason) *reason = m_state->fee_reason;
        return 0;
    }
    unsigned int getConfirmTarget() override { return 6; }
    bool hdEnabled() override { return !m_state->private_keys_disabled && !m_state->hd_disabled; }
    bool canGetAddresses() override { return !m_state->private_keys_disabled; }
    bool privateKeysDisabled() override { return m_state->private_keys_disabled; }
    bool taprootEnabled() override { return !m_state->legacy; }
    bool hasExternalSigner() override { return m_state->external_signer; }
    OutputType getDefaultAddressType() override { return m_state->default_address_type; }
    CAmount getDefaultMaxTxFee() override { return 10'000'000; }
    void remove() override
    {
        // A test's replacement takes over completely: `removed` stays false and unload is not
        // fired unless the replacement does so. That makes it possible to delay the unload or run
        // it from another thread.
        if (m_on_remove) {
            m_on_remove(*m_state);
        } else {
            m_state->removed = true;
            // Handlers run before remove() returns. The loader's `loaded` list still holds the
            // state, so a test that wants it gone from getWallets takes it out there.
            m_state->unload.Fire();
        }
    }
    bool isLegacy() override { return m_state->legacy; }

    std::unique_ptr<interfaces::Handler> handleUnload(UnloadFn fn) override { return m_state->unload.Add(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override { return m_state->show_progress.Add(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(StatusChangedFn fn) override { return m_state->status_changed.Add(std::move(fn)); }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(AddressBookChangedFn fn) override
    {
        return m_state->address_book_changed.Add(std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(TransactionChangedFn fn) override
    {
        return m_state->transaction_changed.Add(std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleWatchOnlyChanged(WatchOnlyChangedFn fn) override
    {
        return m_state->watch_only_changed.Add(std::move(fn));
    }
    std::unique_ptr<interfaces::Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn fn) override
    {
        return m_state->can_get_addresses_changed.Add(std::move(fn));
    }

    //! Replaces what remove() does (by default: marks the state removed and fires unload at once).
    std::function<void(FakeWalletState&)> m_on_remove;

private:
    std::shared_ptr<FakeWalletState> m_state;
};

/** A wallet loader over fake wallets: the wallet directory and the loaded wallets are the
 *  test's; every call is recorded with the name of the thread that made it. Made wallets are
 *  announced to the load callbacks on the calling thread before the call returns. */
class FakeWalletLoader : public interfaces::WalletLoader
{
public:
    // One recorded loader call. The passphrase is stored as plain text for comparison, and
    // restoreWallet puts the backup file's path in that field.
    struct Call {
        std::string method;
        std::string name;
        std::string passphrase;
        uint64_t flags{0};
        std::string thread;
        //! The passphrase lay in the string object's own storage, not in secure memory.
        bool passphrase_inline{false};
    };

    // Returned as it stands by listWalletDir; creating or loading a wallet does not add to it.
    std::vector<std::pair<std::string, std::string>> wallet_dir;
    std::vector<std::shared_ptr<FakeWalletState>> loaded;
    //! The error the next wallet-making call returns instead of a wallet, when set.
    std::optional<bilingual_str> next_error;
    // Handed out by each wallet-making call, failed ones included, until the test empties the
    // list.
    std::vector<bilingual_str> next_warnings;
    //! Names isEncrypted answers true for.
    std::set<std::string> encrypted;
    // The names a migration reports for its extra wallets. They are only names: no states are
    // created for them.
    std::optional<std::string> migration_watchonly;
    std::optional<std::string> migration_solvables;
    //! Runs inside each wallet-making call, on the calling thread, before it returns.
    std::function<void()> during_call;

    std::mutex calls_mutex;
    std::vector<Call> calls;
    SharedRegistry<LoadWalletFn> load_wallet;

    // Returns a copy so that a test can examine the calls while other threads go on recording.
    std::vector<Call> Calls()
    {
        std::lock_guard lock{calls_mutex};
        return calls;
    }
    //! A loaded wallet of that name, as the node would hold it.
    std::shared_ptr<FakeWalletState> AddLoaded(const std::string& name)
    {
        auto state = std::make_shared<FakeWalletState>();
        state->name = name;
        loaded.push_back(state);
        return state;
    }
    //! Announces a loaded wallet to the load callbacks, as a remote load does.
    void Announce(const std::shared_ptr<FakeWalletState>& state)
    {
        // Each callback gets its own FakeWallet over the same state, as ownership of one object
        // could not be shared between them. The state is not added to `loaded` here.
        load_wallet.FireMade([&] { return std::make_unique<FakeWallet>(state); });
    }

    void registerRpcs() override {}
    bool verify() override { return true; }
    bool load() override { return true; }
    void start(CScheduler& scheduler) override {}
    void flush() override {}
    void stop() override {}
    void setMockTime(int64_t time) override {}
    void schedulerMockForward(std::chrono::seconds delta_seconds) override {}

    util::Result<std::unique_ptr<interfaces::Wallet>> createWallet(const std::string& name, const SecureString& passphrase, uint64_t flags,
                                                                   std::vector<bilingual_str>& warnings) override
    {
        // Recorded before the attempt, so a creation that ends in next_error still appears in the
        // calls.
        RecordSecret("createWallet", name, passphrase, flags);
        return Make(name, warnings, [&](FakeWalletState& state) {
            if (!passphrase.empty()) {
                // A wallet created with a passphrase starts encrypted and locked, while an empty
                // passphrase leaves it unencrypted.
                state.crypted = state.locked = true;
                state.passphrase = passphrase;
            }
            // The mask needs a 64-bit one, since shifting a 32-bit value by 32 is undefined. The
            // flags value 4294967296, which is 2 to the power 32, sets this field and leaves
            // external_signer false.
            state.private_keys_disabled = flags & (uint64_t{1} << 32);
            state.external_signer = flags & (uint64_t{1} << 35);
        });
    }
    util::Result<std::unique_ptr<interfaces::Wallet>> loadWallet(const std::string& name, std::vector<bilingual_str>& warnings) override
    {
        Record("loadWallet", name, "", 0);
        return Make(name, warnings, [](FakeWalletState&) {});
    }
    std::string getWalletDir() override { return {}; }
    util::Result<std::unique_ptr<interfaces::Wallet>> restoreWallet(const fs::path& backup_file, const std::string& wallet_name,
                                                                    std::vector<bilingual_str>& warnings) override
    {
        // The backup path travels in the passphrase field of the record; the file itself is not
        // opened.
        Record("restoreWallet", wallet_name, backup_file.utf8string(), 0);
        return Make(wallet_name, warnings, [](FakeWalletState&) {});
    }
    // Ends with a fresh state of the same name. The passphrase is recorded but not compared with
    // anything, and next_warnings go into a local list that the outcome does not carry.
    util::Result<interfaces::WalletMigrationOutcome> migrateWallet(const std::string& name, const SecureString& passphrase) override
    {
        RecordSecret("migrateWallet", name, passphrase, 0);
        std::vector<bilingual_str> warnings;
        auto made = Make(name, warnings, [](FakeWalletState&) {});
        // The failed result is of another type than the one returned here, so its text is taken
        // out and wrapped in a new error.
        if (!made) return util::Error{util::ResultErrorString(made)};
        interfaces::WalletMigrationOutcome outcome;
        outcome.wallet = std::move(*made);
        outcome.watchonly_wallet_name = migration_watchonly;
        outcome.solvables_wallet_name = migration_solvables;
        return outcome;
    }
    bool isEncrypted(const std::string& wallet_name) override
    {
        Record("isEncrypted", wallet_name, "", 0);
        // Answers from the test's set of names alone; a wallet created here with a passphrase is
        // not added to it.
        return encrypted.count(wallet_name) > 0;
    }
    std::vector<std::pair<std::string, std::string>> listWalletDir() override { return wallet_dir; }
    std::vector<std::unique_ptr<interfaces::Wallet>> getWallets() override
    {
        Record("getWallets", "", "", 0);
        std::vector<std::unique_ptr<interfaces::Wallet>> result;
        // Builds new views on each call, so a callback set in one view's m_on_remove does not
        // carry over to the next.
        for (const auto& state : loaded) result.push_back(std::make_unique<FakeWallet>(state));
        return result;
    }
    std::unique_ptr<interfaces::Handler> handleLoadWallet(LoadWalletFn fn) override { return load_wallet.Add(std::move(fn)); }

private:
    void Record(const std::string& method, const std::string& name, const std::string& passphrase, uint64_t flags)
    {
        std::lock_guard lock{calls_mutex};
        // The thread name is read here, on the caller's thread, so a test can check that slow
        // loader calls were made off the GUI thread.
        calls.push_back({method, name, passphrase, flags, util::ThreadGetInternalName()});
    }
    void RecordSecret(const std::string& method, const std::string& name, const SecureString& passphrase, uint64_t flags)
    {
        // Examined while it is still the caller's SecureString: Record takes an ordinary string,
        // from which the original storage could no longer be told.
        const HandedPassphrase handed{Handed(passphrase)};
        Record(method, name, handed.value, flags);
        std::lock_guard lock{calls_mutex};
        calls.back().passphrase_inline = handed.inline_storage;
    }
    template <typename Setup>
    util::Result<std::unique_ptr<interfaces::Wallet>> Make(const std::string& name, std::vector<bilingual_str>& warnings, Setup setup)
    {
        // No lock is held here, so the hook may block, call the loader or set next_error for this
        // very call.
        if (during_call) during_call();
        for (const auto& w : next_warnings) warnings.push_back(w);
        // The error is read and not cleared, so later calls fail as well until the test resets it.
        // Nothing is created or announced on this path.
        if (next_error) return util::Error{*next_error};
        auto state = std::make_shared<FakeWalletState>();
        state->name = name;
        // Runs before the state is published, so load callbacks see encryption and key flags
        // already in place.
        setup(*state);
        loaded.push_back(state);
        load_wallet.FireMade([&] { return std::make_unique<FakeWallet>(state); });
        // The caller's view is separate from those given to the callbacks, but all share one
        // state: a lock through one shows in the others.
        return std::unique_ptr<interfaces::Wallet>{std::make_unique<FakeWallet>(state)};
    }
};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_FAKE_WALLET_H
