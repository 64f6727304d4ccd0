// The GUI's view of one loaded wallet: interfaces::Wallet over a wallet::CWallet, and the plain
// records it hands out in place of wallet objects.
#include <wallet/interface_records.h>
#include <wallet/loader_operations.h>
#include <wallet/migrate.h>

#include <crypto/common.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <interfaces/handler.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <random.h>
#include <script/signingprovider.h>
#include <util/check.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/feebumper.h>
#include <wallet/fees.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wallet {
namespace {
//! Amounts of a record count own and watch-only outputs alike.
constexpr isminefilter RECORD_FILTER{ISMINE_ALL};
//! The block height of a status whose state names no block.
constexpr int NO_BLOCK_HEIGHT{std::numeric_limits<int>::max()};

// The size test comes first, so vin[0] is not read on a transaction without inputs. Exactly one
// input with a null prevout counts; two inputs are not a coinbase even if the first prevout is
// null.
bool IsCoinbaseTx(const CTransaction& tx) { return tx.vin.size() == 1 && tx.vin[0].prevout.IsNull(); }

//! The stored purpose, else receive for the wallet's own destinations and send for the rest.
AddressPurpose PurposeOrByOwnership(const std::optional<AddressPurpose>& purpose, IsMineType ownership)
{
    // A stored purpose wins even where ownership would say otherwise; the fallback is for entries
    // stored without one.
    if (purpose) return *purpose;
    // Watch-only ownership differs from ISMINE_NO too, so a watched address without a stored
    // purpose reads as receive, not send.
    return ownership != ISMINE_NO ? AddressPurpose::RECEIVE : AddressPurpose::SEND;
}

//! Asks for the cache lines (64 bytes on the machines this runs on) of an object ahead of its use.
void PrefetchObject(const void* object, size_t size)
{
    // Null is an ordinary argument here: data() of an empty vector may be null, and getWalletTxs
    // passes that along for a transaction's inputs and outputs.
    if (!object) return;
    const char* const bytes{static_cast<const char*>(object)};
    // One request per 64-byte step: a size of 130 asks at offsets 0, 64 and 128. A prefetch is
    // only a hint to the processor, so it changes the speed of the later reads and not their
    // results.
    for (size_t offset = 0; offset < size; offset += 64) __builtin_prefetch(bytes + offset);
}

// Gives tryGetTxStatus and getWalletTxDetails the height they report as num_blocks. The caller
// must hold the wallet lock, so that the height belongs to the same state as the rest of its
// answer.
int LastBlockHeight(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
{
    // A negative height means no block has been processed yet; the process stops here rather than
    // hand out a block count below zero.
    assert(wallet.m_last_block_processed_height >= 0);
    return wallet.m_last_block_processed_height;
}
} // namespace

interfaces::WalletTx BuildWalletTx(CWallet& wallet, const CWalletTx& wtx)
{
    // The mutex is recursive, so getWalletTx, getWalletTxs and getWalletTxDetails can call in with
    // it already held on the same thread. With a plain mutex that second locking would hang.
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    interfaces::WalletTx result;
    const CTransaction& tx{*wtx.m_tx};
    result.transaction = wtx.m_tx;
    result.inputs_mine.reserve(tx.vin.size());
    // One entry per input in the order of vin, so inputs_mine[i] speaks of tx.vin[i]. Inputs that
    // are not the wallet's get an entry too; skipping them would shift the indexes.
    for (const CTxIn& txin : tx.vin) result.inputs_mine.push_back(InputIsMine(wallet, txin));
    result.outputs_mine.reserve(tx.vout.size());
    result.outputs_change.reserve(tx.vout.size());
    result.output_destinations.reserve(tx.vout.size());
    result.output_destinations_mine.reserve(tx.vout.size());
    // The four output lists grow in step, one entry each per output, so index n means tx.vout[n]
    // in all of them. A new branch in this loop has to keep that, or readers will pair an output
    // with another's destination.
    for (const CTxOut& txout : tx.vout) {
        result.outputs_mine.push_back(wallet.IsMine(txout));
        result.outputs_change.push_back(OutputIsChange(wallet, txout));
        // The slot is added first and ExtractDestination then writes straight into it. The
        // reference is used only until the end of this round, before the vector grows again.
        CTxDestination& dest{result.output_destinations.emplace_back(CNoDestination{})};
        // An output whose script yields no destination is entered as ISMINE_NO here, whatever
        // outputs_mine says of it: that list judges the whole output, this one only the extracted
        // address. The two can therefore differ for the same output.
        result.output_destinations_mine.push_back(ExtractDestination(txout.scriptPubKey, dest) ? wallet.IsMine(dest) : ISMINE_NO);
    }
    // These calls may fill caches inside wtx although it is const, which is one more reason for
    // the lock above. Credit and debit use the same filter, so the two can be set against each
    // other.
    result.credit = CachedTxGetCredit(wallet, wtx, RECORD_FILTER);
    result.debit = CachedTxGetDebit(wallet, wtx, RECORD_FILTER);
    result.change = CachedTxGetChange(wallet, wtx);
    result.time = wtx.GetTxTime();
    result.value_map = wtx.mapValue;
    result.is_coinbase = IsCoinbaseTx(tx);
    return result;
}

interfaces::WalletTxStatus BuildWalletTxStatus(const CWallet& wallet, const CWalletTx& wtx)
{
    interfaces::WalletTxStatus result;
    // The height depends on the state. A confirmed transaction gives its own block's height, a
    // conflicted one the height of the block that conflicts with it, and the remaining states give
    // the largest int, which is above any real height.
    if (const auto* confirmed = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
        result.block_height = confirmed->confirmed_block_height;
    } else if (const auto* conflicted = std::get_if<TxStateBlockConflicted>(&wtx.m_state)) {
        result.block_height = conflicted->conflicting_block_height;
    } else {
        result.block_height = NO_BLOCK_HEIGHT;
    }
    // Maturity and depth are computed against the wallet's present chain position, so they hold
    // only for the moment the lock is held. A record kept by the caller does not follow later
    // blocks.
    result.blocks_to_maturity = wallet.GetTxBlocksToMaturity(wtx);
    result.depth_in_main_chain = wallet.GetTxDepthInMainChain(wtx);
    result.time_received = wtx.nReceivedTime;
    result.lock_time = wtx.m_tx->nLockTime;
    result.is_trusted = CachedTxIsTrusted(wallet, wtx);
    const auto* inactive = std::get_if<TxStateInactive>(&wtx.m_state);
    // get_if gives null for every state but TxStateInactive, and the test for null comes first. A
    // confirmed or conflicted transaction is therefore never reported as abandoned.
    result.is_abandoned = inactive && inactive->abandoned;
    result.is_coinbase = IsCoinbaseTx(*wtx.m_tx);
    // This flag, not block_height, tells whether the transaction is confirmed: a block-conflicted
    // one carries a real height as well.
    result.is_in_main_chain = wtx.isConfirmed();
    return result;
}

interfaces::WalletCoin BuildWalletCoin(const CWallet& wallet, const CWalletTx& wtx, unsigned int n, int depth)
{
    interfaces::WalletCoin result;
    // Callers pass outpoints from outside: an index past the outputs keeps the missing-coin record.
    if (n >= wtx.m_tx->vout.size()) return result;
    // From here n is a valid index: with two outputs, 0 and 1 get this far, while 2 has already
    // returned with the default record.
    result.output = wtx.m_tx->vout[n];
    result.time = wtx.GetTxTime();
    // Taken from the caller instead of being looked up again, since getCoins has already worked it
    // out to decide whether the coin counts at all.
    result.depth = depth;
    result.spent = wallet.IsSpent(COutPoint(wtx.m_tx->GetHash(), n));
    return result;
}

interfaces::WalletCoin BuildWalletCoin(const CWallet& wallet, const COutput& output)
{
    // No range check is needed in this overload: a COutput brings its own txout, time and depth.
    // Only the spent state is still asked of the wallet, by outpoint.
    interfaces::WalletCoin result;
    result.output = output.txout;
    result.time = output.time;
    result.depth = output.depth;
    result.spent = wallet.IsSpent(output.outpoint);
    return result;
}

namespace {
// Methods forward to the CWallet. Many take the wallet lock for one call only, so two calls in a
// row may see different states; what must fit together is fetched in one call, as in
// getWalletTxDetails. Methods that return util::Result mostly turn failures and exceptions of the
// wallet into an error text the caller can show.
class WalletImpl : public interfaces::Wallet
{
public:
    explicit WalletImpl(WalletContext& context, const std::shared_ptr<CWallet>& wallet) : m_context(context), m_wallet(wallet) {}

    // There are three outcomes. An empty optional means encrypted with nothing to add, an optional
    // with text means encrypted but with a warning to show, and an error means the wallet is not
    // encrypted by this call.
    util::Result<std::optional<bilingual_str>> encryptWallet(const SecureString& wallet_passphrase) override
    {
        // Held over both looks at the state: no other encryption comes between them.
        CWallet::MasterKeyHold hold{*m_wallet};
        if (m_wallet->IsCrypted()) return util::Error{Untranslated("Error: running with an encrypted wallet, but encryptwallet was called.")};
        bilingual_str error;
        bilingual_str warning;
        bool encrypted;
        try {
            encrypted = m_wallet->EncryptWallet(wallet_passphrase, &error, &warning);
        } catch (const std::exception& e) {
            // A throw is treated like a false return, with its text as the message. Neither proves
            // that nothing happened, so the IsCrypted check below decides between a warning and an
            // error.
            error = Untranslated(e.what());
            encrypted = false;
        }
        if (encrypted) return warning.empty() ? std::optional<bilingual_str>{} : std::optional<bilingual_str>{warning};
        // Encrypted all the same: what the wallet said of the step it could not store.
        if (m_wallet->IsCrypted()) return std::optional<bilingual_str>{error.empty() ? m_wallet->NewKeysDueWarning() : error};
        // The generic text is for a false return that left no message, so that the caller does not
        // show a blank error.
        return util::Error{error.empty() ? Untranslated("Error: Failed to encrypt the wallet.") : error};
    }
    bool isCrypted() override { return m_wallet->IsCrypted(); }
    bool lock() override { return m_wallet->Lock(); }
    //! Not guarded: a false would read as a wrong passphrase; the passphrase dialog shows what it throws.
    bool unlock(const SecureString& wallet_passphrase) override { return m_wallet->Unlock(wallet_passphrase); }
    bool isLocked() override { return m_wallet->IsLocked(); }
    util::Result<bool> changeWalletPassphrase(const SecureString& old_wallet_passphrase, const SecureString& new_wallet_passphrase) override
    {
        bilingual_str write_error;
        // True means changed. A refusal that left a write error becomes an error with that text,
        // and one without it a plain false, so the caller can tell a storage failure from a
        // refused passphrase.
        if (m_wallet->ChangeWalletPassphrase(old_wallet_passphrase, new_wallet_passphrase, &write_error)) return true;
        if (!write_error.empty()) return util::Error{write_error};
        return false;
    }
    // Only sets a flag, without taking the wallet lock or waiting. A rescan may therefore still be
    // running when this returns.
    void abortRescan() override { m_wallet->m_abort_rescan = true; }
    bool backupWallet(const std::string& filename, std::string& reason) override
    {
        // BackupWallet can fail by returning false, with its cause in reason, or by throwing. Both
        // reach the caller in the same form, as false and a reason.
        try {
            return m_wallet->BackupWallet(filename, reason);
        } catch (const std::exception& e) {
            reason = e.what();
            return false;
        }
    }
    std::string getWalletName() override { return m_wallet->GetName(); }

    util::Result<CTxDestination> getNewDestination(OutputType type, const std::string& label) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        // An exception from the wallet becomes the error of the Result, so callers have a single
        // failure path for a refused address and for one that could not be made.
        try {
            return m_wallet->GetNewDestination(type, label);
        } catch (const std::exception& e) {
            return util::Error{Untranslated(e.what())};
        }
    }
    bool getPubKey(const CScript& script, const CKeyID& address, CPubKey& pub_key) override
    {
        const std::unique_ptr<SigningProvider> provider{m_wallet->GetSolvingProvider(script)};
        // Without a provider for the script the answer is false and pub_key is left untouched, as
        // the null test stops the lookup.
        return provider && provider->GetPubKey(address, pub_key);
    }
    SigningResult signMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) override
    {
        return m_wallet->SignMessage(message, pkhash, str_sig);
    }
    bool isSpendable(const CTxDestination& dest) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        // IsMine gives a set of bits and only the spendable one is tested. A destination that is
        // merely watched is the wallet's but yields false here.
        return m_wallet->IsMine(dest) & ISMINE_SPENDABLE;
    }
    bool haveWatchOnly() override
    {
        // The legacy manager is absent in wallets of the other kind, and the null case answers
        // false: has_watch_only in getBalances then stays false as well.
        const LegacyScriptPubKeyMan* legacy{m_wallet->GetLegacyScriptPubKeyMan()};
        return legacy && legacy->HaveWatchOnly();
    }

    util::Result<void> setAddressBook(const CTxDestination& dest, const std::string& label, const std::optional<AddressPurpose>& purpose) override
    {
        // The batch lives outside both lambdas because the second reads LastError from it after
        // the first has failed. A batch made inside the write would take the cause with it.
        WalletBatch batch{m_wallet->GetDatabase()};
        return Stored("the address book entry", [&] { return m_wallet->SetAddressBookWithDB(batch, dest, label, purpose, /*own_txn=*/true); },
                      [&] { return batch.LastError(); });
    }
    util::Result<void> delAddressBook(const CTxDestination& dest) override
    {
        // The lambda is called on the spot and limits the lock to the ownership test; it is
        // released again before the removal is written.
        const bool own{[&] {
            std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
            return m_wallet->IsMine(dest) != ISMINE_NO;
        }()};
        // Watch-only addresses count as own here, since anything but ISMINE_NO is refused. Only
        // entries for other people's destinations can be removed.
        if (own) {
            return util::Error{Untranslated(strprintf("Error: wallet %s keeps the entries of its own addresses", m_wallet->GetDisplayName()))};
        }
        // DelAddressBook writes its cause into this string through the pointer, and Stored reads
        // it through the second lambda only if the removal returned false.
        std::string db_error;
        return Stored("the removal of the address book entry", [&] { return m_wallet->DelAddressBook(dest, &db_error); }, [&] { return db_error; });
    }
    bool getAddress(const CTxDestination& dest, std::string* label, IsMineType* ownership, AddressPurpose* purpose) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        // With allow_change false a change address is reported as not found, which matches
        // getAddresses, where change entries are left out. The output arguments keep their old
        // values in that case.
        const CAddressBookEntry* entry{m_wallet->FindAddressBookEntry(dest, /*allow_change=*/false)};
        if (!entry) return false;
        if (label) *label = entry->GetLabel();
        std::optional<IsMineType> mine;
        // Ownership is worked out only if one of the two outputs that need it is wanted; a caller
        // asking just for the label skips it. The dereferences below stand under the same
        // conditions, so the optional is filled whenever it is read.
        if (ownership || purpose) mine = m_wallet->IsMine(dest);
        if (ownership) *ownership = *mine;
        if (purpose) *purpose = PurposeOrByOwnership(entry->m_purpose, *mine);
        return true;
    }
    std::vector<interfaces::WalletAddressEntry> getAddresses() override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        std::vector<interfaces::WalletAddressEntry> result;
        // The callback runs while the lock taken above is held. Its annotation says so because the
        // thread safety analysis looks at a lambda on its own and does not carry over the caller's
        // locks.
        m_wallet->ForEachAddrBookEntry([&](const CTxDestination& dest, const std::string& label, bool is_change,
                                           const std::optional<AddressPurpose>& purpose) EXCLUSIVE_LOCKS_REQUIRED(m_wallet->m_wallet_mutex) {
            if (is_change) return;
            const IsMineType mine{m_wallet->IsMine(dest)};
            result.emplace_back(dest, mine, PurposeOrByOwnership(purpose, mine), label);
        });
        return result;
    }
    std::vector<std::string> getAddressReceiveRequests() override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return m_wallet->GetAddressReceiveRequests();
    }
    util::Result<void> setAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& value) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        WalletBatch batch{m_wallet->GetDatabase()};
        // An empty value means erase: id "3" with value "" removes request 3, while a non-empty
        // value stores it. The text for a possible error is chosen by the same test, so the
        // message names the action that was tried.
        return Stored(
            value.empty() ? "the removal of the payment request" : "the payment request",
            [&]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet->m_wallet_mutex) {
                if (value.empty()) return m_wallet->EraseAddressReceiveRequest(batch, dest, id);
                return m_wallet->SetAddressReceiveRequest(batch, dest, id, value);
            },
            [&] { return batch.LastError(); });
    }
    util::Result<void> displayAddress(const CTxDestination& dest) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return m_wallet->DisplayAddress(dest);
    }

    util::Result<void> lockCoin(const COutPoint& output, bool write_to_db) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        // The batch exists only if the lock is to be stored. Without it LockCoin gets a null
        // pointer, the lock is kept in memory alone, and the cause lambda answers with an empty
        // string.
        std::optional<WalletBatch> batch;
        if (write_to_db) batch.emplace(m_wallet->GetDatabase());
        // Has to be read before LockCoin changes the state. If the write fails, only a lock added
        // by this call is taken back; a coin that was locked earlier stays locked.
        const bool was_locked{m_wallet->IsLockedCoin(output)};
        util::Result<void> locked{Stored(
            "the lock of the coin", [&]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet->m_wallet_mutex) { return m_wallet->LockCoin(output, batch ? &*batch : nullptr); },
            [&] { return batch ? batch->LastError() : std::string{}; })};
        // Memory goes back to what the file holds.
        if (!locked && !was_locked) m_wallet->UnlockCoin(output);
        return locked;
    }
    util::Result<void> unlockCoin(const COutPoint& output) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        // Unlike lockCoin there is no choice here: the batch is passed each time, so a stored lock
        // is erased along with the one in memory. Otherwise it could come back at the next load.
        WalletBatch batch{m_wallet->GetDatabase()};
        // Read before the change for the same reason as in lockCoin, the other way round. After a
        // failed erase the lock is restored in memory without a batch, and a coin that was not
        // locked does not gain a lock.
        const bool was_locked{m_wallet->IsLockedCoin(output)};
        util::Result<void> unlocked{Stored(
            "the unlocking of the coin", [&]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet->m_wallet_mutex) { return m_wallet->UnlockCoin(output, &batch); },
            [&] { return batch.LastError(); })};
        // The stored lock still holds: so does memory's.
        if (!unlocked && was_locked) m_wallet->LockCoin(output);
        return unlocked;
    }
    bool isLockedCoin(const COutPoint& output) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return m_wallet->IsLockedCoin(output);
    }
    void listLockedCoins(std::vector<COutPoint>& outputs) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        m_wallet->ListLockedCoins(outputs);
    }

    util::Result<CTransactionRef> createTransaction(const std::vector<CRecipient>& recipients, const CCoinControl& coin_control, bool sign,
                                                    int& change_pos, CAmount& fee) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        // On the way in, -1 means the caller leaves the position of the change open, and 0 asks
        // for the first output. On the way out, -1 means that the transaction has no change
        // output.
        const std::optional<unsigned int> requested_pos{change_pos == -1 ? std::nullopt : std::optional<unsigned int>(change_pos)};
        auto res{CreateTransaction(*m_wallet, recipients, requested_pos, coin_control, sign)};
        if (!res) return util::Error{ResultErrorString(res)};
        // The fee and the position are written only on success. After an error both arguments
        // still hold what the caller passed in.
        fee = res->fee;
        change_pos = res->change_pos ? static_cast<int>(*res->change_pos) : -1;
        return res->tx;
    }
    int64_t estimateSignedVsize(const CTransaction& tx, const CCoinControl& coin_control) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return CalculateMaximumSignedTxSize(tx, m_wallet.get(), &coin_control).vsize;
    }
    util::Result<void> commitTransaction(CTransactionRef tx, interfaces::WalletValueMap value_map, interfaces::WalletOrderForm order_form) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        try {
            // A failure arrives as an exception, so getting past the try block is the sign of
            // success, and the empty Result below stands for it.
            m_wallet->CommitTransaction(std::move(tx), std::move(value_map), std::move(order_form));
        } catch (const std::exception& e) {
            return util::Error{Untranslated(e.what())};
        }
        return {};
    }
    // This answer holds only for the moment. The state can change before abandonTransaction is
    // called, which is why that method handles a transaction that is no longer eligible itself.
    bool transactionCanBeAbandoned(const uint256& txid) override { return m_wallet->TransactionCanBeAbandoned(txid); }
    util::Result<void> abandonTransaction(const uint256& txid) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        bool abandoned;
        try {
            abandoned = m_wallet->AbandonTransaction(txid);
        } catch (const std::exception& e) {
            // Only an exception is logged. A false return is an ordinary refusal and is reported
            // to the caller alone, with its own text.
            m_wallet->WalletLogPrintf(VLLog::Level::Error, "abandonTransaction: %s\n", e.what());
            return util::Error{Untranslated(e.what())};
        }
        if (!abandoned) return util::Error{Untranslated("Transaction not eligible for abandonment")};
        return {};
    }
    bool transactionCanBeBumped(const uint256& txid) override { return feebumper::TransactionCanBeBumped(*m_wallet, txid); }
    // First step of a fee bump: it fills mtx, signBumpTransaction then signs that same object in
    // place, and commitBumpTransaction takes it over. Any result but OK becomes false, so the
    // reason has to be read from errors. The empty outputs argument asks for no replacement
    // outputs.
    bool createBumpTransaction(const uint256& txid, const CCoinControl& coin_control, std::vector<bilingual_str>& errors, CAmount& old_fee,
                               CAmount& new_fee, CMutableTransaction& mtx) override
    {
        return feebumper::CreateRateBumpTransaction(*m_wallet, txid, coin_control, errors, old_fee, new_fee, mtx, /*require_mine=*/true,
                                                    /*outputs=*/{}) == feebumper::Result::OK;
    }
    bool signBumpTransaction(CMutableTransaction& mtx) override { return feebumper::SignTransaction(*m_wallet, mtx); }
    bool commitBumpTransaction(const uint256& txid, CMutableTransaction&& mtx, std::vector<bilingual_str>& errors, uint256& bumped_txid) override
    {
        try {
            // The transaction is moved from here, so the caller should not use its mtx after this
            // call, whatever the result.
            return feebumper::CommitTransaction(*m_wallet, txid, std::move(mtx), errors, bumped_txid) == feebumper::Result::OK;
        } catch (const std::exception& e) {
            // The replacement was not stored; the original is not marked replaced.
            errors.push_back(Untranslated(e.what()));
            return false;
        }
    }

    CTransactionRef getTx(const uint256& txid) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        const auto it{m_wallet->mapWallet.find(txid)};
        // Null stands for a txid the wallet does not know. Otherwise the caller shares ownership
        // of the transaction and may keep it after the lock is gone.
        return it == m_wallet->mapWallet.end() ? nullptr : it->second.m_tx;
    }
    interfaces::WalletTx getWalletTx(const uint256& txid) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        const auto it{m_wallet->mapWallet.find(txid)};
        // An unknown txid gives a default record, which can be told from a real one by its null
        // transaction.
        return it == m_wallet->mapWallet.end() ? interfaces::WalletTx{} : BuildWalletTx(*m_wallet, it->second);
    }
    std::set<interfaces::WalletTx> getWalletTxs() override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        // Put in txid order first, in one compact array sorted on the ids' first eight bytes as
        // a number (the whole ids on a tie), so that each record goes in at the set's end instead
        // of being compared down the tree against records spread over the heap.
        struct Entry {
            uint64_t prefix;
            // Both pointers lead into mapWallet and are not copies. They stay valid because the
            // lock is held until the result is complete, so they must not leave this method.
            const uint256* txid;
            const CWalletTx* wtx;
        };
        std::vector<Entry> entries;
        entries.reserve(m_wallet->mapWallet.size());
        // Reading the bytes big-endian makes the number order agree with a comparison from the
        // first byte on: bytes 01 00 give a larger number than 00 ff. A little-endian read would
        // put the last of the eight bytes first and spoil the order.
        for (const auto& [txid, wtx] : m_wallet->mapWallet) entries.push_back({ReadBE64(txid.begin()), &txid, &wtx});
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            return a.prefix != b.prefix ? a.prefix < b.prefix : *a.txid < *b.txid;
        });
        // In that order the entries lie scattered over the heap: those a few places ahead are
        // fetched into the cache while one is built.
        constexpr size_t AHEAD{8};
        std::set<interfaces::WalletTx> result;
        for (size_t i = 0; i < entries.size(); ++i) {
            // The fetch has two stages, as the transaction's address must first be read from the
            // wallet entry. Entry 16 is requested at i = 0, its transaction at i = 8, and its
            // record is built at i = 16. With 20 entries this first stage runs for i from 0 to 3.
            if (i + 2 * AHEAD < entries.size()) PrefetchObject(entries[i + 2 * AHEAD].wtx, sizeof(CWalletTx));
            // The bound is checked separately from the one above: with 20 entries this stage runs
            // for i from 0 to 11. Near the end of the list, and throughout a short one, it works
            // without the first stage.
            if (i + AHEAD < entries.size()) {
                const CTransaction& tx{*entries[i + AHEAD].wtx->m_tx};
                PrefetchObject(&tx, sizeof(CTransaction));
                // Only the first input and the first output are requested; longer lists are read
                // in the usual way.
                PrefetchObject(tx.vin.data(), sizeof(CTxIn));
                PrefetchObject(tx.vout.data(), sizeof(CTxOut));
            }
            // The hint saves the search down the tree as long as each record belongs at the end. A
            // wrong hint would cost time but not correctness, since the set still places the
            // element by its own comparison.
            result.emplace_hint(result.end(), BuildWalletTx(*m_wallet, *entries[i].wtx));
        }
        return result;
    }
    bool tryGetTxStatus(const uint256& txid, interfaces::WalletTxStatus& tx_status, int& num_blocks, int64_t& block_time) override
    {
        // Does not wait for a busy wallet. False means either that the lock was taken or that the
        // txid is unknown; the caller cannot tell which, and the outputs are unchanged in both
        // cases.
        if (!m_wallet->m_wallet_mutex.try_lock()) return false;
        // The guard adopts the lock that try_lock has just taken and frees it on each way out,
        // including the throw below. Locking again instead would nest in the recursive mutex and
        // leave one level held for good.
        std::unique_lock<RecursiveMutex> lock(m_wallet->m_wallet_mutex, std::adopt_lock);
        const auto it{m_wallet->mapWallet.find(txid)};
        if (it == m_wallet->mapWallet.end()) return false;
        const int height{LastBlockHeight(*m_wallet)};
        // The time goes into a local first, and the caller's variables are set only after the
        // block was found. If the check below throws, none of them has been changed.
        int64_t time{-1};
        // Only a wallet that disagrees with its chain gets here; the report keeps the check's
        // long-standing name and place.
        if (!m_wallet->chain().findBlock(m_wallet->m_last_block_processed_hash, interfaces::FoundBlock().time(time))) {
            throw NonFatalCheckError("m_wallet->chain().findBlock(m_wallet->GetLastBlockHash(), FoundBlock().time(block_time))",
                                     "wallet/interfaces", 373, "tryGetTxStatus");
        }
        num_blocks = height;
        block_time = time;
        tx_status = BuildWalletTxStatus(*m_wallet, it->second);
        return true;
    }
    interfaces::WalletTx getWalletTxDetails(const uint256& txid, interfaces::WalletTxStatus& tx_status, interfaces::WalletOrderForm& order_form,
                                            bool& in_mempool, int& num_blocks) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        const auto it{m_wallet->mapWallet.find(txid)};
        // For an unknown txid the default record comes back and the four output arguments are not
        // written, so the caller has to look at the record before using them.
        if (it == m_wallet->mapWallet.end()) return {};
        // The height, mempool flag, order form, status and record are all read under one lock, so
        // they describe the same moment. Separate calls could have a block arrive in between.
        num_blocks = LastBlockHeight(*m_wallet);
        in_mempool = it->second.InMempool();
        order_form = it->second.vOrderForm;
        tx_status = BuildWalletTxStatus(*m_wallet, it->second);
        return BuildWalletTx(*m_wallet, it->second);
    }

    std::optional<common::PSVTError> fillPSVT(int sighash_type, bool sign, bool derivation_paths, size_t* n_signed,
                                              PartiallySignedTransaction& psvtx, bool& complete) override
    {
        // Two answers come back: the returned error, empty if there was none, and complete. The
        // absence of an error does not mean finished, as signatures of other parties may still be
        // missing.
        return m_wallet->FillPSVT(psvtx, complete, sighash_type, sign, derivation_paths, n_signed, /*finalize=*/true);
    }

    interfaces::WalletBalances getBalances() override
    {
        // The same arguments as in getBalance, so the trusted amount here and the one returned
        // there are computed by the same rule.
        const Balance balance{GetBalance(*m_wallet, /*min_depth=*/0, /*avoid_reuse=*/true)};
        interfaces::WalletBalances result;
        result.trusted = balance.m_mine_trusted;
        result.untrusted_pending = balance.m_mine_untrusted_pending;
        result.immature = balance.m_mine_immature;
        result.has_watch_only = haveWatchOnly();
        // Without watch-only support in use the three watch-only fields keep their default values.
        // Readers should go by has_watch_only and not by the amounts.
        if (result.has_watch_only) {
            result.watch_only_trusted = balance.m_watchonly_trusted;
            result.watch_only_untrusted_pending = balance.m_watchonly_untrusted_pending;
            result.watch_only_immature = balance.m_watchonly_immature;
        }
        return result;
    }
    bool tryGetBalances(interfaces::WalletBalances& balances, uint256& block_hash) override
    {
        if (!m_wallet->m_wallet_mutex.try_lock()) return false;
        std::unique_lock<RecursiveMutex> lock(m_wallet->m_wallet_mutex, std::adopt_lock);
        // Read under the same lock as the balances, so the hash names the block at which these
        // amounts hold. The locking inside the balance calls just nests, as the mutex is
        // recursive.
        block_hash = m_wallet->m_last_block_processed_hash;
        balances = getBalances();
        return true;
    }
    CAmount getBalance() override { return GetBalance(*m_wallet, /*min_depth=*/0, /*avoid_reuse=*/true).m_mine_trusted; }
    CAmount getAvailableBalance(const CCoinControl& coin_control) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        CAmount total{0};
        // The total has two independent parts: the coins picked by the user, and the wallet's
        // other coins if they may be added. With both conditions false the result is 0.
        if (coin_control.HasSelected()) {
            FastRandomContext rng;
            const CoinSelectionParams params{rng};
            const auto preset{FetchSelectedInputs(*m_wallet, coin_control, params)};
            // If the selected inputs cannot be fetched they add nothing, and the caller gets a
            // smaller total and no error.
            if (preset) total += preset->total_amount;
        }
        if (coin_control.m_add_other_inputs) {
            CoinFilterParams filter;
            // The filter is meant to let through every coin with a value. A minimum of 1 drops
            // outputs worth zero, the sum limit of MAX_MONEY avoids stopping early, and a count of
            // 0 sets no limit. Locked coins and immature coinbases are left out.
            filter.min_amount = 1;
            filter.max_amount = MAX_MONEY;
            filter.min_sum_amount = MAX_MONEY;
            filter.max_count = 0;
            filter.only_spendable = true;
            filter.include_immature_coinbase = false;
            filter.skip_locked = true;
            // No feerate is given, so the amounts are face values, without a deduction for what
            // spending each coin would cost.
            total += AvailableCoins(*m_wallet, &coin_control, /*feerate=*/std::nullopt, filter).GetTotalAmount();
        }
        return total;
    }

    IsMineType txinIsMine(const CTxIn& txin) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return InputIsMine(*m_wallet, txin);
    }
    IsMineType txoutIsMine(const CTxOut& txout) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return m_wallet->IsMine(txout);
    }
    CAmount getDebit(const CTxIn& txin, isminefilter filter) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return m_wallet->GetDebit(txin, filter);
    }
    CAmount getCredit(const CTxOut& txout, isminefilter filter) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        return OutputGetCredit(*m_wallet, txout, filter);
    }

    CoinsList listCoins() override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        CoinsList result;
        // Coins stay grouped by the destination that ListCoins files them under, and each record
        // is paired with its outpoint because the record itself does not carry one.
        for (const auto& [dest, coins] : ListCoins(*m_wallet)) {
            auto& group{result[dest]};
            for (const COutput& coin : coins) group.emplace_back(coin.outpoint, BuildWalletCoin(*m_wallet, coin));
        }
        return result;
    }
    std::vector<interfaces::WalletCoin> getCoins(const std::vector<COutPoint>& outputs) override
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet->m_wallet_mutex);
        std::vector<interfaces::WalletCoin> result;
        result.reserve(outputs.size());
        for (const COutPoint& output : outputs) {
            // The slot is added before anything is looked up, so the result has one record per
            // outpoint in the order asked. For three outpoints with an unknown second one, the
            // caller gets three records, the middle one still in its default form.
            interfaces::WalletCoin& coin{result.emplace_back()};
            const auto it{m_wallet->mapWallet.find(output.hash.ToUint256())};
            if (it == m_wallet->mapWallet.end()) continue;
            const int depth{m_wallet->GetTxDepthInMainChain(it->second)};
            // A negative depth marks a transaction in conflict with the chain, whose outputs are
            // no coins; the slot keeps its default. Depth 0, an unconfirmed transaction, passes.
            if (depth >= 0) coin = BuildWalletCoin(*m_wallet, it->second, output.n, depth);
        }
        return result;
    }
    CAmount getRequiredFee(unsigned int tx_bytes) override { return GetRequiredFee(*m_wallet, tx_bytes); }
    CAmount getMinimumFee(unsigned int tx_bytes, const CCoinControl& coin_control, int* returned_target, FeeReason* reason) override
    {
        FeeCalculation fee_calc;
        // The calculation is always collected locally, so either of the two output pointers may be
        // null when the caller has no use for it.
        const CAmount result{GetMinimumFee(*m_wallet, tx_bytes, coin_control, &fee_calc)};
        if (returned_target) *returned_target = fee_calc.returnedTarget;
        if (reason) *reason = fee_calc.reason;
        return result;
    }
    unsigned int getConfirmTarget() override { return m_wallet->m_tx_confirm_target; }

    bool hdEnabled() override { return m_wallet->IsHDEnabled(); }
    bool canGetAddresses() override { return m_wallet->CanGetAddresses(/*internal=*/false); }
    bool privateKeysDisabled() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS); }
    bool taprootEnabled() override
    {
        // Legacy wallets are answered without a manager lookup. For the others, what counts is
        // whether a manager for receiving BECH32M addresses exists, so a descriptor wallet without
        // one also gives false.
        if (m_wallet->IsLegacy()) return false;
        return m_wallet->GetScriptPubKeyMan(OutputType::BECH32M, /*internal=*/false) != nullptr;
    }
    bool hasExternalSigner() override { return m_wallet->IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER); }
    OutputType getDefaultAddressType() override { return m_wallet->m_address_type; }
    CAmount getDefaultMaxTxFee() override { return m_wallet->m_max_tx_fee; }
    void remove() override
    {
        // Still held here: the release that leaves a warning for the loader's waitForRelease
        // comes only after the mark.
        if (NoThrow("remove", false, [&] { return RemoveWallet(m_context, m_wallet, /*load_on_start=*/false); })) {
            ExpectWalletRelease(m_wallet->GetName());
        }
    }
    bool isLegacy() override { return m_wallet->IsLegacy(); }

    std::unique_ptr<interfaces::Handler> handleUnload(UnloadFn fn) override
    {
        // The returned handler stands for the connection, and destroying it disconnects the
        // callback. The caller has to keep it for as long as it wants to be notified.
        return interfaces::MakeSignalHandler(m_wallet->NotifyUnload.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleShowProgress(ShowProgressFn fn) override
    {
        return interfaces::MakeSignalHandler(m_wallet->ShowProgress.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleStatusChanged(StatusChangedFn fn) override
    {
        // The signal passes the wallet, which the callback does not take, so the lambda drops it.
        // It holds fn by value because it lives on in the signal after this method has returned.
        return interfaces::MakeSignalHandler(m_wallet->NotifyStatusChanged.connect([fn](CWallet*) { fn(); }));
    }
    std::unique_ptr<interfaces::Handler> handleAddressBookChanged(AddressBookChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(m_wallet->NotifyAddressBookChanged.connect(
            [fn](const CTxDestination& address, const std::string& label, bool is_mine, AddressPurpose purpose, ChangeType status) {
                fn(address, label, is_mine, purpose, status);
            }));
    }
    std::unique_ptr<interfaces::Handler> handleTransactionChanged(TransactionChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(
            m_wallet->NotifyTransactionChanged.connect([fn](const uint256& txid, ChangeType status) { fn(txid, status); }));
    }
    std::unique_ptr<interfaces::Handler> handleWatchOnlyChanged(WatchOnlyChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(m_wallet->NotifyWatchonlyChanged.connect(fn));
    }
    std::unique_ptr<interfaces::Handler> handleCanGetAddressesChanged(CanGetAddressesChangedFn fn) override
    {
        return interfaces::MakeSignalHandler(m_wallet->NotifyCanGetAddressesChanged.connect(fn));
    }

    // A plain pointer without ownership: it is good only while this object, or another holder of
    // the shared pointer, keeps the wallet alive.
    CWallet* wallet() override { return m_wallet.get(); }

private:
    /** A write of the wallet's: the error names the wallet, what it could not store and the
     *  database's cause (or what escaped the write, logged at Error). */
    template <typename Fn, typename Cause>
    util::Result<void> Stored(const std::string& what, Fn&& write, Cause&& db_error) NO_THREAD_SAFETY_ANALYSIS
    {
        // The cause comes from one of two places: db_error after a false return, or the
        // exception's text after a throw. Both end in the same refusal message, and only the throw
        // is logged here.
        std::string cause;
        try {
            if (write()) return {};
            // Asked only after the write has failed, as the callers' lambdas read state that the
            // write leaves behind, such as the batch's last error.
            cause = db_error();
        } catch (const std::exception& e) {
            m_wallet->WalletLogPrintf(VLLog::Level::Error, "%s: %s\n", what, e.what());
            cause = e.what();
        }
        return util::Error{Untranslated(WriteRefusal("Error", m_wallet->GetDisplayName(), what, cause))};
    }
    //! A call without an error result: what escapes it is logged at Error and the safe value returned.
    //! It holds whatever locks its caller holds, which the call's own annotations then check.
    template <typename T, typename Fn>
    T NoThrow(const char* what, T safe, Fn&& fn) NO_THREAD_SAFETY_ANALYSIS
    {
        try {
            // The type of the safe value fixes the return type, and the result of fn is converted
            // to it. Only std::exception and its descendants are caught; anything else still
            // escapes.
            return fn();
        } catch (const std::exception& e) {
            m_wallet->WalletLogPrintf(VLLog::Level::Error, "%s: %s\n", what, e.what());
            return safe;
        }
    }

    // Held by reference, so the context must outlive each interface object made from it.
    WalletContext& m_context;
    // Shared ownership keeps the wallet in existence as long as this object lives, even after
    // remove() has taken it out of the context. Methods use the pointer without a null test;
    // MakeWallet sees to it that it is set.
    const std::shared_ptr<CWallet> m_wallet;
};
} // namespace

namespace {
util::Result<std::unique_ptr<interfaces::Wallet>> LoaderInterfaceOrError(WalletContext& context, const std::shared_ptr<CWallet>& wallet, const bilingual_str& error)
{
    // A null wallet is how the create, load and restore calls signal failure, and error then holds
    // the reason. Warnings travel separately, in the caller's vector, and can accompany a success.
    if (!wallet) return util::Error{error};
    return interfaces::MakeWallet(context, wallet);
}
} // namespace

util::Result<std::unique_ptr<interfaces::Wallet>> LoaderCreateWallet(WalletContext& context, const std::string& name, const SecureString& passphrase,
                                                                     uint64_t wallet_creation_flags, std::vector<bilingual_str>& warnings)
{
    DatabaseOptions options;
    // The configured arguments are read first and the settings of this call put on top. In the
    // reverse order the arguments could overwrite them.
    ReadDatabaseArgs(*context.args, options);
    // Creation insists on a new wallet, so a name already in use leads to an error and not to the
    // opening of what is there.
    options.must_create = true;
    options.creation_flags = wallet_creation_flags;
    options.creation_passphrase = passphrase;
    DatabaseStatus status;
    bilingual_str error;
    const std::shared_ptr<CWallet> wallet{CreateWallet(context, name, /*load_on_start=*/true, options, status, error, warnings)};
    return LoaderInterfaceOrError(context, wallet, error);
}

util::Result<std::unique_ptr<interfaces::Wallet>> LoaderLoadWallet(WalletContext& context, const std::string& name, std::vector<bilingual_str>& warnings)
{
    DatabaseOptions options;
    ReadDatabaseArgs(*context.args, options);
    // The counterpart of must_create: a mistyped name fails here and does not leave a new, empty
    // wallet behind.
    options.must_exist = true;
    DatabaseStatus status;
    bilingual_str error;
    const std::shared_ptr<CWallet> wallet{LoadWallet(context, name, /*load_on_start=*/true, options, status, error, warnings)};
    return LoaderInterfaceOrError(context, wallet, error);
}

util::Result<std::unique_ptr<interfaces::Wallet>> LoaderRestoreWallet(WalletContext& context, const fs::path& backup_file, const std::string& wallet_name,
                                                                      std::vector<bilingual_str>& warnings)
{
    DatabaseStatus status;
    bilingual_str error;
    // No database options are prepared here, unlike in the two functions above; only the backup
    // file and the target name are passed on.
    const std::shared_ptr<CWallet> wallet{RestoreWallet(context, backup_file, wallet_name, /*load_on_start=*/true, status, error, warnings)};
    return LoaderInterfaceOrError(context, wallet, error);
}

util::Result<interfaces::WalletMigrationOutcome> LoaderMigrateWallet(WalletContext& context, const std::string& name, const SecureString& passphrase)
{
    util::Result<MigrationResult> res{MigrateLegacyToDescriptor(name, passphrase, context)};
    if (!res) return util::Error{ResultErrorString(res)};
    interfaces::WalletMigrationOutcome outcome;
    // Only the main wallet is returned as an interface. The watch-only and solvables wallets are
    // reported by name, and only if the migration produced them, so their absence is a normal
    // outcome.
    outcome.wallet = interfaces::MakeWallet(context, res->wallet);
    if (res->watchonly_wallet) outcome.watchonly_wallet_name = res->watchonly_wallet->GetName();
    if (res->solvables_wallet) outcome.solvables_wallet_name = res->solvables_wallet->GetName();
    outcome.backup_path = res->backup_path;
    return outcome;
}

std::vector<std::unique_ptr<interfaces::Wallet>> LoaderGetWallets(WalletContext& context)
{
    std::vector<std::unique_ptr<interfaces::Wallet>> wallets;
    // Each call builds new interface objects over the same wallets. Each of them shares ownership,
    // so a caller that keeps the list also keeps those wallets from being released.
    for (const std::shared_ptr<CWallet>& wallet : GetWallets(context)) wallets.push_back(interfaces::MakeWallet(context, wallet));
    return wallets;
}

std::unique_ptr<interfaces::Handler> LoaderHandleLoadWallet(WalletContext& context, interfaces::WalletLoader::LoadWalletFn fn)
{
    return HandleLoadWallet(context, std::move(fn));
}
} // namespace wallet

namespace interfaces {
std::unique_ptr<Wallet> MakeWallet(wallet::WalletContext& context, const std::shared_ptr<wallet::CWallet>& wallet)
{
    // A null wallet gives a null interface, which keeps the constructor from ever seeing one.
    // WalletImpl sits in an unnamed namespace, so code elsewhere has to obtain it through this
    // function.
    return wallet ? std::make_unique<wallet::WalletImpl>(context, wallet) : nullptr;
}
} // namespace interfaces
