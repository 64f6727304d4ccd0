/*
 * Implements the wallet's central object: its flags and versions, its set of script managers, the
 * question of which scripts belong to it, the amounts of its transactions, and its address book
 * and coin locks. The managers are owned by one map keyed by id; the active maps, keyed by output
 * type and side, and the index from script to managers hold plain pointers into it. Ownership
 * queries go through that index, and amounts, change detection and address-book checks build on
 * their answer. The wallet mutex guards this shared state and is recursive, so methods lock it
 * again while calling one another. Changes that are stored go through a database batch, and memory
 * is set after the write or put back when the write is refused. Setting up new descriptors runs as
 * one transaction, whose failure restores the flags, the active maps and the managers.
 */
#include <wallet/wallet.h>

#include <clientversion.h>
#include <consensus/consensus.h>
#include <key_io.h>
#include <key.h>
#include <random.h>
#include <script/descriptor.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <set>
#include <stdexcept>

namespace wallet {
// The result lies between 12 and 36 hours from now: a fixed 12 hours plus a random part of a
// 24-hour window, drawn in microseconds. A draw of 6 hours, for example, gives 18 hours from now.
NodeClock::time_point NextResubmitTime()
{
    FastRandomContext rng;
    const std::chrono::microseconds window{std::chrono::hours{24}};
    return NodeClock::now() + std::chrono::hours{12} + rng.RandomRange(window);
}

CWallet::CWallet(interfaces::Chain* chain, const std::string& name, std::unique_ptr<WalletDatabase> database)
    : m_next_resubmit_time(NextResubmitTime()), m_chain(chain), m_wallet_name(name), m_database(std::move(database))
{
    // Most lookups of a block's transactions miss; with more buckets than entries a miss
    // mostly ends at an empty bucket instead of reading records that share it.
    mapWallet.max_load_factor(0.5);
    m_spends_by_outpoint.max_load_factor(0.5);
}

CWallet::~CWallet()
{
    // Every holder of a connection releases it before the last reference to the wallet goes.
    assert(NotifyUnload.empty());
    StopCatchingUp();
    // The managers go first: they hold a reference to this wallet.
    m_spk_managers.clear();
}

// True when at least one bit of the argument is set, so a mask of several flags asks for any of
// them, not for all. The flags are read without taking the wallet lock.
bool CWallet::IsWalletFlagSet(uint64_t flag) const
{
    return (m_wallet_flags & flag) != 0;
}

// Legacy means no more than the absence of the descriptors flag, so a wallet whose flags are still
// zero counts as legacy until they are loaded or initialised.
bool CWallet::IsLegacy() const
{
    return !IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS);
}

namespace {
/** The refusal of a flags record the database would not store, with the database's cause. */
std::runtime_error FlagsWriteError(const std::string& operation, const std::string& wallet_name, const std::string& db_error)
{
    return std::runtime_error(WriteRefusal(operation + ": writing wallet flags failed", wallet_name, "its flags", db_error));
}
} // namespace

void CWallet::SetWalletFlag(uint64_t flag)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    // Memory keeps the flags the file holds when their record is refused.
    const uint64_t before{m_wallet_flags};
    m_wallet_flags |= flag;
    WalletBatch batch(GetDatabase());
    // The record leaves out the flags still held back, while memory has them all. With flags 0b101
    // in memory and 0b100 held back, the file receives 0b001. Each write of the flags before
    // StoreFlagsHeldBack has to apply this mask, or it would store a held-back flag too early.
    if (!batch.WriteWalletFlags(m_wallet_flags & ~m_flags_held_back)) {
        m_wallet_flags = before;
        throw FlagsWriteError(__func__, GetDisplayName(), batch.LastError());
    }
}

void CWallet::UnsetWalletFlag(uint64_t flag)
{
    WalletBatch batch(GetDatabase());
    UnsetWalletFlagWithDB(batch, flag);
}

// Writes through the caller's batch, so that the cleared flag joins the caller's transaction.
// Memory is put back here when the write itself is refused; if the transaction is aborted later,
// restoring memory is up to the caller, as the undo step of SetupDescriptorsInOneTransaction does.
void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    const uint64_t before{m_wallet_flags};
    m_wallet_flags &= ~flag;
    if (!batch.WriteWalletFlags(m_wallet_flags & ~m_flags_held_back)) {
        m_wallet_flags = before;
        throw FlagsWriteError(__func__, GetDisplayName(), batch.LastError());
    }
}

void CWallet::InitWalletFlags(uint64_t flags)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    WalletBatch batch(GetDatabase());
    InitWalletFlagsWithDb(batch, flags);
}

void CWallet::InitWalletFlagsWithDb(WalletBatch& batch, uint64_t flags)
{
    AssertLockHeld(m_wallet_mutex);
    // Looks at the upper 32 bits alone: an upper bit outside KNOWN_WALLET_FLAGS ends the process,
    // whereas an unknown lower bit passes this check.
    assert(((flags & KNOWN_WALLET_FLAGS) >> 32) == (flags >> 32));
    // A file's flags are never set twice: a refusal, not the end of the process.
    if (m_wallet_flags != 0) throw std::runtime_error(strprintf("InitWalletFlags: wallet %s has its flags already", GetDisplayName()));
    if (!batch.WriteWalletFlags(flags & ~m_flags_held_back)) throw FlagsWriteError("InitWalletFlags", GetDisplayName(), batch.LastError());
    // Set after the write has succeeded and with the held-back flags included, so the running
    // wallet acts on its full flags although the file does not hold them all yet.
    m_wallet_flags = flags;
}

// Ends the period begun by InitNewWalletWithDb, in which some flags live in memory alone. The mask
// is cleared after the full record is stored: a refused write throws with the mask unchanged, so
// later flag writes still leave those bits out and this call can be repeated.
void CWallet::StoreFlagsHeldBack()
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    WalletBatch batch(GetDatabase());
    if (!batch.WriteWalletFlags(m_wallet_flags)) throw FlagsWriteError(__func__, GetDisplayName(), batch.LastError());
    m_flags_held_back = 0;
}

// Lowers the birth time without a lock and never raises it. A failed exchange reloads the current
// value, so the comparison is made afresh: with 1000 stored and 900 offered, another thread may
// store 800 first; the exchange fails, current becomes 800, and the loop ends leaving 800.
void CWallet::MaybeUpdateBirthTime(int64_t time)
{
    int64_t current = m_earliest_key_time.load();
    while (time < current && !m_earliest_key_time.compare_exchange_weak(current, time)) {
    }
}

bool CWallet::IsCrypted() const
{
    return HasEncryptionKeys();
}

bool CWallet::CanGrindR() const
{
    return !IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER);
}

// Raises the wallet to the feature version nearest to the one asked for, 0 standing for the
// latest, then lets the active managers upgrade themselves. Asking for less than the present
// version is an error and changes nothing. The stored version is raised before the managers run,
// so a manager's refusal returns false with the new version in place.
bool CWallet::UpgradeWallet(int version, bilingual_str& error)
{
    int prev_version;
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        prev_version = m_wallet_version;
    }
    if (version == 0) {
        WalletLogPrintf("Performing wallet upgrade to %i\n", FEATURE_LATEST);
        version = FEATURE_LATEST;
    } else {
        WalletLogPrintf("Allowing wallet upgrade up to %i\n", version);
    }
    if (version < prev_version) {
        error = strprintf(TranslatedText("Cannot downgrade wallet from version %i to version %i. Wallet version unchanged."), prev_version, version);
        return false;
    }
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        // A wallet without the HD split may not stop in the range from FEATURE_HD_SPLIT up to, but
        // not including, FEATURE_PRE_SPLIT_KEYPOOL. It has to go to the latter or beyond, or stay
        // below the former.
        if (!CanSupportFeature(FEATURE_HD_SPLIT) && version >= FEATURE_HD_SPLIT && version < FEATURE_PRE_SPLIT_KEYPOOL) {
            error = strprintf(TranslatedText("Cannot upgrade a non HD split wallet from version %i to version %i without upgrading to support pre-split keypool. Please use version %i or no version specified."),
                              prev_version, version, FEATURE_PRE_SPLIT_KEYPOOL);
            return false;
        }
    }
    // The new version is held once its record is stored: a refused write leaves the wallet at
    // the version its file holds.
    const WalletFeature target{GetClosestWalletFeature(version)};
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        if (target > m_wallet_version && target > FEATURE_ENCRYPTION) {
            WalletBatch batch{GetDatabase()};
            if (!batch.WriteMinVersion(target)) {
                error = UntranslatedText(WriteRefusal("Error", GetDisplayName(), "its new version", batch.LastError()));
                return false;
            }
            WalletLogPrintf("Setting minversion to %d\n", target);
            m_wallet_version = target;
        }
    }
    // Returns at once when the block above has stored the target, or when the wallet was already
    // at or past it. What remains is a target above the present version but not above
    // FEATURE_ENCRYPTION, which that block passes over.
    SetMinVersion(target);
    for (ScriptPubKeyMan* spkm : GetActiveScriptPubKeyMans()) {
        // The managers are given the version from before the upgrade, since m_wallet_version may
        // hold the new one by now, and the requested version rather than the feature it was mapped
        // to.
        if (!spkm->Upgrade(prev_version, version, error)) return false;
    }
    return true;
}

void CWallet::UnsetBlankWalletFlag(WalletBatch& batch)
{
    UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK_WALLET);
}

// The version moves upwards only; an equal or lower one returns without a log line or a write.
// Callers inside a transaction pass their batch so that the record belongs to it.
void CWallet::SetMinVersion(enum WalletFeature nVersion, WalletBatch* batch_in)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    if (m_wallet_version >= nVersion) return;
    WalletLogPrintf("Setting minversion to %d\n", nVersion);
    m_wallet_version = nVersion;
    // Versions up to and including 40000 are held in memory without a record; 40001 and above are
    // written. The batch made here for callers that pass none has to live until the write below,
    // which is why its owner is declared outside the inner block.
    if (m_wallet_version > 40000) {
        std::unique_ptr<WalletBatch> own;
        WalletBatch* batch = batch_in;
        if (!batch) {
            own = std::make_unique<WalletBatch>(GetDatabase());
            batch = own.get();
        }
        batch->WriteMinVersion(m_wallet_version);
    }
}

// Runs the callback under the wallet lock and hands it the key by reference, so the key cannot be
// dropped while it is in use. The callback must not keep that reference after it returns. In a
// locked wallet it receives empty key material.
bool CWallet::WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    return cb(m_master_key_material);
}

bool CWallet::HasEncryptionKeys() const
{
    return m_has_master_keys.load();
}


// An unencrypted wallet is not locked, and it gets that answer without waiting for the mutex. For
// an encrypted one, locked means that no master key material is in memory.
bool CWallet::IsLocked() const
{
    if (!HasEncryptionKeys()) return false;
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    return m_master_key_material.empty();
}

void CWallet::TopUpCallback(const std::set<CScript>& spks, ScriptPubKeyMan* spkm)
{
    // A manager tops up only inside a call that holds the wallet lock.
    AssertLockHeld(m_wallet_mutex);
    // A scan's group stores its top-ups in its own transaction, which a refusal aborts whole.
    if (m_scan_group) {
        // The check for an empty set keeps the subscript from creating an entry for a manager that
        // has nothing new. Scripts put here are not in m_managers_by_script yet; until they are,
        // GroupOwners is what finds them.
        if (!spks.empty()) m_scan_group->new_scripts[spkm].insert(spks.begin(), spks.end());
        return;
    }
    CacheNewScriptPubKeys(spks, spkm);
}

// Goes through the managers with new scripts in the running scan group, and is empty outside a
// group. Lookups that read the index have to ask here too, or outputs paying to scripts topped up
// within the same scan would be taken for foreign ones.
std::vector<ScriptPubKeyMan*> CWallet::GroupOwners(const CScript& script) const
{
    AssertLockHeld(m_wallet_mutex);
    std::vector<ScriptPubKeyMan*> owners;
    if (!m_scan_group) return owners;
    for (const auto& [spkm, scripts] : m_scan_group->new_scripts) {
        if (scripts.contains(script)) owners.push_back(spkm);
    }
    return owners;
}

bool CWallet::InScanGroup() const
{
    AssertLockHeld(m_wallet_mutex);
    return m_scan_group.has_value();
}

// May be called only while a scan group is open. The group keeps a set, so a descriptor deferred
// several times during one scan is listed once.
void CWallet::DeferDescriptorRecord(DescriptorScriptPubKeyMan& spkm)
{
    AssertLockHeld(m_wallet_mutex);
    Assert(m_scan_group)->descriptors.insert(&spkm);
}

// Tells a long top-up whether to stop, because the wallet is closing or the node is shutting down.
// HaveChain is asked first, since a wallet can exist without a chain to query.
bool CWallet::TopUpInterrupted() const
{
    return m_closing || (HaveChain() && chain().shutdownRequested());
}

bool CWallet::LoadWalletFlags(uint64_t flags)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    // Bits 36 to 63 are unknown to this program and must not be ignored.
    constexpr uint64_t NON_TOLERABLE = ~((uint64_t{1} << 36) - 1);
    // The mask keeps bits 0 to 35. Flags of 0x800000000 (bit 35) load, even if the meaning is
    // unknown, while 0x1000000000 (bit 36) is refused and leaves the flags in memory as they were.
    // A successful load replaces the flags and does not merge them.
    if (flags & NON_TOLERABLE) return false;
    m_wallet_flags = flags;
    return true;
}

// A block counts as its own first confirmation. With the last processed block at height 100, a
// transaction confirmed at 98 has depth 3 and one confirmed at 100 has depth 1. A conflict with a
// block at 98 gives -3, so the sign tells the two apart. In the other states the depth is 0.
int CWallet::GetTxDepthInMainChain(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    if (const auto* conf = std::get_if<TxStateConfirmed>(&wtx.m_state)) {
        assert(conf->confirmed_block_height >= 0);
        assert(m_last_block_processed_height >= 0);
        return m_last_block_processed_height - conf->confirmed_block_height + 1;
    }
    if (const auto* conflict = std::get_if<TxStateBlockConflicted>(&wtx.m_state)) {
        assert(conflict->conflicting_block_height >= 0);
        assert(m_last_block_processed_height >= 0);
        return -1 * (m_last_block_processed_height - conflict->conflicting_block_height + 1);
    }
    return 0;
}

int CWallet::GetTxBlocksToMaturity(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    if (!wtx.IsCoinBase()) return 0;
    const int chain_depth{GetTxDepthInMainChain(wtx)};
    // A coinbase is never block-conflicted.
    assert(chain_depth >= 0);
    // The extra 1 makes a coinbase wait until its depth exceeds COINBASE_MATURITY. If that
    // constant were 10, depth 1 would leave 10 blocks to go, depth 10 would leave 1, and depth 11
    // would leave 0.
    return std::max(0, (COINBASE_MATURITY + 1) - chain_depth);
}

bool CWallet::IsTxImmatureCoinBase(const CWalletTx& wtx) const
{
    AssertLockHeld(m_wallet_mutex);
    return GetTxBlocksToMaturity(wtx) > 0;
}

const CWalletTx* CWallet::GetWalletTx(const uint256& txid) const
{
    AssertLockHeld(m_wallet_mutex);
    const auto it = mapWallet.find(txid);
    return it == mapWallet.end() ? nullptr : &it->second;
}

IsMineType CWallet::IsMine(const CScript& script) const
{
    AssertLockHeld(m_wallet_mutex);
    return IsMine(script, ScriptMapHash(script));
}

// The hash has to be ScriptMapHash of this same script, because it is used for the index lookup
// and again inside the managers; another value would make an owned script look foreign. Callers
// that test many scripts compute it once and pass it to the prefetch methods as well.
IsMineType CWallet::IsMine(const CScript& script, size_t hash) const
{
    AssertLockHeld(m_wallet_mutex);
    unsigned int best{ISMINE_NO};
    // Managers with unindexed scripts from a running scan are asked first. The largest answer wins
    // and answers are not combined: one manager saying watch-only (1) and another saying spendable
    // (2) give 2, not 3.
    for (const ScriptPubKeyMan* spkm : GroupOwners(script)) best = std::max<unsigned int>(best, spkm->IsMineHashed(script, hash));
    // One lookup answers a descriptor wallet: only the managers listed for the script are asked.
    if (const auto* owners{m_managers_by_script.Find(script, hash)}) {
        for (const ScriptPubKeyMan* spkm : *owners) {
            // The most a manager answers, known without a search of its own map.
            if (spkm->OwnsReportedScripts()) return ISMINE_SPENDABLE;
            best = std::max<unsigned int>(best, spkm->IsMineHashed(script, hash));
        }
        return static_cast<IsMineType>(best);
    }
    // Reached when the index lists nobody for the script. For a descriptor wallet that settles it;
    // a legacy wallet's manager is not looked up through the index, so it is asked directly.
    if (best != ISMINE_NO || IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return static_cast<IsMineType>(best);
    const LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()};
    return legacy ? legacy->IsMine(script) : ISMINE_NO;
}

// First of two steps ahead of a run of IsMine calls: this one takes the hash alone and touches the
// index, and PrefetchOwnership then follows the index entry into the managers. IsMine does not
// depend on either having run.
void CWallet::PrefetchOwners(size_t hash) const
{
    AssertLockHeld(m_wallet_mutex);
    m_managers_by_script.Prefetch(hash);
}

void CWallet::PrefetchOwnership(const CScript& script, size_t hash) const
{
    AssertLockHeld(m_wallet_mutex);
    if (const auto* owners{m_managers_by_script.Find(script, hash)}) {
        for (const ScriptPubKeyMan* spkm : *owners) {
            // For such a manager IsMine answers spendable without searching the manager's own map,
            // so there is nothing further to bring in, for this manager or for those listed after
            // it.
            if (spkm->OwnsReportedScripts()) return;
            spkm->PrefetchIsMine(hash);
        }
    }
}

IsMineType CWallet::IsMine(const CTxOut& txout) const
{
    AssertLockHeld(m_wallet_mutex);
    return IsMine(txout.scriptPubKey);
}

bool CWallet::IsMine(const CTransaction& tx) const
{
    AssertLockHeld(m_wallet_mutex);
    for (const CTxOut& txout : tx.vout) {
        if (IsMine(txout) != ISMINE_NO) return true;
    }
    return false;
}

// Knows only outputs of transactions recorded in the wallet. An outpoint of an unrecorded
// transaction, or an index past the last output, is answered as not owned, whatever its script may
// be.
IsMineType CWallet::IsMine(const COutPoint& outpoint) const
{
    AssertLockHeld(m_wallet_mutex);
    const CWalletTx* wtx{GetWalletTx(outpoint.hash.ToUint256())};
    if (!wtx || outpoint.n >= wtx->m_tx->vout.size()) return ISMINE_NO;
    return IsMine(wtx->m_tx->vout[outpoint.n]);
}

IsMineType CWallet::IsMine(const CTxDestination& dest) const
{
    AssertLockHeld(m_wallet_mutex);
    return IsMine(GetScriptForDestination(dest));
}

IsMineType InputIsMine(const CWallet& wallet, const CTxIn& txin)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    return wallet.IsMine(txin.prevout);
}

// Each input must share at least one bit with the filter, and the first that does not ends the
// check. A transaction without inputs yields true.
bool AllInputsMine(const CWallet& wallet, const CTransaction& tx, const isminefilter& filter)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    for (const CTxIn& txin : tx.vin) {
        if (!(InputIsMine(wallet, txin) & filter)) return false;
    }
    return true;
}

namespace {
util::Error NoAddressesError(OutputType type)
{
    return util::Error{strprintf(TranslatedText("Error: No %s addresses available."), FormatOutputType(type))};
}
} // namespace

// Fails in two ways that callers must handle separately: a missing manager or address comes back
// as an error result, while a refused address-book write is thrown as an exception.
util::Result<CTxDestination> CWallet::GetNewDestination(OutputType type, std::string label)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    ScriptPubKeyMan* spk_man{GetScriptPubKeyMan(type, /*internal=*/false)};
    if (!spk_man) return NoAddressesError(type);
    auto dest{spk_man->GetNewDestination(type)};
    if (!dest) return dest;
    // An address whose entry is not stored would come back from the next load without its
    // label and purpose: it is not handed out, and the entry leaves memory again. Its two
    // records go in one transaction: the file holds neither of a refused entry.
    WalletBatch batch(GetDatabase());
    if (!SetAddressBookWithDB(batch, *dest, label, AddressPurpose::RECEIVE, /*own_txn=*/true)) {
        throw NewAddressWriteError(GetDisplayName(), batch.LastError());
    }
    return dest;
}

util::Result<CTxDestination> CWallet::GetNewChangeDestination(OutputType type)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    ReserveDestination reserve(this, type);
    auto dest{reserve.GetReservedDestination(/*internal=*/true)};
    // Keeping clears the address inside the reservation, but dest is a copy of its own and stays
    // valid. When no address was obtained, nothing is reserved and there is nothing to keep.
    if (dest) reserve.KeepDestination();
    return dest;
}

// An index of -1 means that nothing is reserved. While a reservation stands, further calls return
// the same address, even if they ask for the other side. A failed attempt leaves the index at -1,
// so a later keep or return does not reach the manager.
util::Result<CTxDestination> ReserveDestination::GetReservedDestination(bool internal)
{
    if (m_index != -1) return m_address;
    m_spk_man = m_wallet->GetScriptPubKeyMan(m_type, internal);
    if (!m_spk_man) return NoAddressesError(m_type);
    CKeyPool entry;
    int64_t index;
    auto dest{m_spk_man->GetReservedDestination(m_type, internal, index, entry)};
    if (!dest) return dest;
    m_index = index;
    m_address = *dest;
    // The side is taken from the key pool entry and not from the argument, because
    // ReturnDestination hands it back to the manager along with the index.
    m_internal = entry.m_internal;
    return m_address;
}

// Resetting the index makes a second keep, or a return after it, do nothing at the manager. The
// next GetReservedDestination then makes a new reservation.
void ReserveDestination::KeepDestination()
{
    if (m_index != -1) m_spk_man->KeepDestination(m_index, m_type);
    m_index = -1;
    m_address = CNoDestination();
}

void ReserveDestination::ReturnDestination()
{
    if (m_index != -1) m_spk_man->ReturnDestination(m_index, m_internal, m_address);
    m_index = -1;
    m_address = CNoDestination();
}

size_t CWallet::KeypoolCountExternalKeys() const
{
    AssertLockHeld(m_wallet_mutex);
    if (IsLegacy()) {
        // A legacy manager sits in the external map under three output types. The sum below would
        // count its keys three times, so it is asked once for its own number.
        if (const LegacyScriptPubKeyMan* legacy = GetLegacyScriptPubKeyMan()) return legacy->KeypoolCountExternalKeys();
    }
    unsigned int count{0};
    for (const auto& [type, spkm] : m_external_spk_managers) count += spkm->GetKeyPoolSize();
    return count;
}

unsigned int CWallet::GetKeyPoolSize() const
{
    AssertLockHeld(m_wallet_mutex);
    unsigned int count{0};
    // Iterates a set of managers, so a legacy manager that fills several active slots is counted
    // once.
    for (const ScriptPubKeyMan* spkm : GetActiveScriptPubKeyMans()) count += spkm->GetKeyPoolSize();
    return count;
}

bool CWallet::TopUpKeyPool(unsigned int kpSize)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    bool all_topped_up{true};
    // The &= has no short circuit: after one manager fails, the remaining ones are still topped
    // up, and the result reports that at least one failed.
    for (ScriptPubKeyMan* spkm : GetActiveScriptPubKeyMans()) all_topped_up &= spkm->TopUp(kpSize);
    return all_topped_up;
}

bool CWallet::IsKeyPoolToppedUp(unsigned int kpSize) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    const std::set<ScriptPubKeyMan*> active{GetActiveScriptPubKeyMans()};
    return std::all_of(active.begin(), active.end(), [&](const ScriptPubKeyMan* spkm) { return spkm->IsToppedUp(kpSize); });
}

// The minimum over all managers, active or not: times of 50 and 30 give 30. A single manager
// without a time makes the whole answer empty, as does a wallet that has no managers.
std::optional<int64_t> CWallet::GetOldestKeyPoolTime() const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    if (m_spk_managers.empty()) return std::nullopt;
    std::optional<int64_t> oldest{std::numeric_limits<int64_t>::max()};
    for (const auto& [id, spkm] : m_spk_managers) {
        const std::optional<int64_t> time{spkm->GetOldestKeyPoolTime()};
        if (!time) return std::nullopt;
        oldest = std::min(*oldest, *time);
    }
    return oldest;
}

util::Result<void> CWallet::DisplayAddress(const CTxDestination& dest)
{
    AssertLockHeld(m_wallet_mutex);
    for (ScriptPubKeyMan* spkm : GetScriptPubKeyMans(GetScriptForDestination(dest))) {
        if (auto* signer_spkm = dynamic_cast<ExternalSignerScriptPubKeyMan*>(spkm)) {
            const ExternalSigner signer{ExternalSignerScriptPubKeyMan::GetExternalSigner()};
            return signer_spkm->DisplayAddress(dest, signer);
        }
    }
    return util::Error{TranslatedText("There is no ScriptPubKeyManager for this address")};
}

// Gives a birth time for the legacy manager's keys. A recorded creation time is used as it stands;
// other keys get an estimate from the earliest confirmed wallet transaction that pays them, or
// from a block near the tip if there is none. It needs a processed block and a legacy manager, and
// asserts both.
void CWallet::GetKeyBirthTimes(std::map<CKeyID, int64_t>& key_birth) const
{
    AssertLockHeld(m_wallet_mutex);
    key_birth.clear();
    assert(m_last_block_processed_height >= 0);
    TxStateConfirmed max_confirm{uint256{}, /*height=*/-1, /*index=*/0};
    // The fallback block lies 144 below the last processed one, with genesis as the floor: a tip
    // at 1000 gives 856, and a tip at 100 gives 0.
    max_confirm.confirmed_block_height = m_last_block_processed_height > 144 ? m_last_block_processed_height - 144 : 0;
    CHECK_NONFATAL(chain().findAncestorByHeight(m_last_block_processed_hash, max_confirm.confirmed_block_height, interfaces::FoundBlock().hash(max_confirm.confirmed_block_hash)));

    const LegacyScriptPubKeyMan* spk_man{GetLegacyScriptPubKeyMan()};
    assert(spk_man != nullptr);
    std::map<CKeyID, const TxStateConfirmed*> first_confirm;
    {
        std::lock_guard<RecursiveMutex> lock(spk_man->cs_KeyMaps);
        for (const auto& [keyid, metadata] : spk_man->m_key_metadata) {
            if (metadata.nCreateTime) key_birth[keyid] = metadata.nCreateTime;
        }
        for (const CKeyID& keyid : spk_man->GetKeys()) {
            // A creation time of zero was passed over above and so counts as unknown. The pointers
            // stored here refer to the local max_confirm and, later, to states inside mapWallet;
            // they are good only within this call, under the wallet lock.
            if (!key_birth.contains(keyid)) first_confirm[keyid] = &max_confirm;
        }
        if (first_confirm.empty()) return;
        for (const auto& [txid, wtx] : mapWallet) {
            const auto* conf{std::get_if<TxStateConfirmed>(&wtx.m_state)};
            if (!conf) continue;
            for (const CTxOut& txout : wtx.m_tx->vout) {
                for (const CKeyID& keyid : GetAffectedKeys(txout.scriptPubKey, *spk_man)) {
                    const auto it = first_confirm.find(keyid);
                    // Since every candidate begins at max_confirm, a transaction confirmed in the
                    // last 144 blocks does not replace the fallback; one confirmed lower does, and
                    // the lowest height wins.
                    if (it != first_confirm.end() && conf->confirmed_block_height < it->second->confirmed_block_height) it->second = conf;
                }
            }
        }
    }
    for (const auto& entry : first_confirm) {
        int64_t block_time;
        CHECK_NONFATAL(chain().findBlock(entry.second->confirmed_block_hash, interfaces::FoundBlock().time(block_time)));
        // Moves the estimate 7200 seconds before the block's time, as that time is not an exact
        // clock reading. A block time of 1,700,000,000 yields 1,699,992,800.
        key_birth[entry.first] = block_time - 7200;
    }
}

namespace {
/** The running sum with a checked value, throwing "<name>: value out of range" outside the range. */
CAmount CheckedAdd(CAmount sum, CAmount value, const char* name)
{
    // The value is tested as well as the sum, because a bad value can hide in a good total: 5 plus
    // -3 is 2, which is in range, yet the -3 makes this throw.
    sum += value;
    if (!MoneyRange(value) || !MoneyRange(sum)) throw std::runtime_error(std::string(name) + ": value out of range");
    return sum;
}

void CheckValue(CAmount value, const char* name)
{
    if (!MoneyRange(value)) throw std::runtime_error(std::string(name) + ": value out of range");
}
} // namespace

// The amount this input takes out of the wallet. The spent output has to be in a recorded
// transaction; if it is unknown, out of range or not matched by the filter, the input counts as 0
// and no error is raised.
CAmount CWallet::GetDebit(const CTxIn& txin, const isminefilter& filter) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    const CWalletTx* prev{GetWalletTx(txin.prevout.hash.ToUint256())};
    if (!prev || txin.prevout.n >= prev->m_tx->vout.size()) return 0;
    const CTxOut& spent{prev->m_tx->vout[txin.prevout.n]};
    return (IsMine(spent) & filter) ? spent.nValue : 0;
}

CAmount CWallet::GetDebit(const CTransaction& tx, const isminefilter& filter) const
{
    CAmount debit{0};
    for (const CTxIn& txin : tx.vin) debit = CheckedAdd(debit, GetDebit(txin, filter), "GetDebit");
    return debit;
}

CAmount OutputGetCredit(const CWallet& wallet, const CTxOut& txout, const isminefilter& filter)
{
    // The value is checked before ownership, so an out-of-range amount throws even for an output
    // that is not the wallet's.
    CheckValue(txout.nValue, "OutputGetCredit");
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    return (wallet.IsMine(txout) & filter) ? txout.nValue : 0;
}

CAmount TxGetCredit(const CWallet& wallet, const CTransaction& tx, const isminefilter& filter)
{
    CAmount credit{0};
    for (const CTxOut& txout : tx.vout) credit = CheckedAdd(credit, OutputGetCredit(wallet, txout, filter), "TxGetCredit");
    return credit;
}

// Change is an owned script for which the address book reports no entry. GetNewDestination stores
// an entry for the addresses it hands out and GetNewChangeDestination stores none, and that
// difference is what this test relies on. An owned script without an address form cannot have an
// entry and counts as change.
bool ScriptIsChange(const CWallet& wallet, const CScript& script)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (wallet.IsMine(script) == ISMINE_NO) return false;
    CTxDestination address;
    if (!ExtractDestination(script, address)) return true;
    return wallet.FindAddressBookEntry(address) == nullptr;
}

bool OutputIsChange(const CWallet& wallet, const CTxOut& txout)
{
    return ScriptIsChange(wallet, txout.scriptPubKey);
}

CAmount OutputGetChange(const CWallet& wallet, const CTxOut& txout)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    CheckValue(txout.nValue, "OutputGetChange");
    return OutputIsChange(wallet, txout) ? txout.nValue : 0;
}

CAmount TxGetChange(const CWallet& wallet, const CTransaction& tx)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    CAmount change{0};
    for (const CTxOut& txout : tx.vout) change = CheckedAdd(change, OutputGetChange(wallet, txout), "TxGetChange");
    return change;
}

CAmount CachedTxGetCredit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    // Tested ahead of the cache, so the zero of an immature coinbase is not remembered, and the
    // full amount appears as soon as the coinbase matures.
    if (wallet.IsTxImmatureCoinBase(wtx)) return 0;
    // Only the watch-only and spendable bits select an amount. A filter of 6 (spendable and used)
    // becomes 2, and a filter of 4 (used alone) becomes 0 and returns no credit.
    const isminefilter f{filter & ISMINE_ALL};
    if (!f) return 0;
    return CachedTxAmount(wtx, CWalletTx::AMOUNT_CREDIT, f, [&] { return TxGetCredit(wallet, *wtx.m_tx, f); });
}

CAmount CachedTxGetDebit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    if (wtx.m_tx->vin.empty()) return 0;
    const isminefilter f{filter & ISMINE_ALL};
    if (!f) return 0;
    return CachedTxAmount(wtx, CWalletTx::AMOUNT_DEBIT, f, [&] { return wallet.GetDebit(*wtx.m_tx, f); });
}

// The amount is computed on the first call and kept in the record. The cast writes those cache
// fields through a const reference, which is why the wallet lock must be held. If the computation
// throws, the flag stays unset and the next call tries again.
CAmount CachedTxGetChange(const CWallet& wallet, const CWalletTx& wtx)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    auto& record = const_cast<CWalletTx&>(wtx);
    if (!record.fHasCachedChange) {
        record.nCachedChange = TxGetChange(wallet, *wtx.m_tx);
        record.fHasCachedChange = true;
    }
    return record.nCachedChange;
}

// Splits a transaction into outputs sent and outputs received. With a debit, every output counts
// as sent, apart from change when that is left out; an output paid to the wallet itself then
// appears in both lists. Without a debit, only outputs matching the filter are listed, as
// received.
void CachedTxGetAmounts(const CWallet& wallet, const CWalletTx& wtx, std::list<COutputEntry>& received, std::list<COutputEntry>& sent, CAmount& fee,
                        const isminefilter& filter, bool include_change)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    fee = 0;
    received.clear();
    sent.clear();
    const CAmount debit{CachedTxGetDebit(wallet, wtx, filter)};
    // The fee is what the wallet put in less what came out. Inputs worth 100 with outputs of 60 to
    // a payee and 39 in change give a fee of 1. With no debit the fee stays 0, as the inputs'
    // values are not known here.
    if (debit > 0) fee = debit - wtx.m_tx->GetValueOut();
    for (unsigned int i = 0; i < wtx.m_tx->vout.size(); ++i) {
        const CTxOut& txout{wtx.m_tx->vout[i]};
        const IsMineType mine{wallet.IsMine(txout)};
        if (debit > 0) {
            if (!include_change && OutputIsChange(wallet, txout)) continue;
        } else if (!(mine & filter)) {
            continue;
        }
        CTxDestination address;
        // An unspendable script, such as a data output, is expected to have no address and passes
        // without a log line; other scripts without one are logged.
        if (!ExtractDestination(txout.scriptPubKey, address) && !txout.scriptPubKey.IsUnspendable()) {
            wallet.WalletLogPrintf("CWalletTx::GetAmounts: Unknown transaction type found, txid %s\n", wtx.GetHash().ToString());
            address = CNoDestination();
        }
        const COutputEntry entry{address, txout.nValue, static_cast<int>(i)};
        if (debit > 0) sent.push_back(entry);
        if (mine & filter) received.push_back(entry);
    }
}

// Judged by value: inputs the wallet owns under the filter must add up to more than zero, so a
// transaction whose only owned inputs are worth 0 is not counted as its own.
bool CachedTxIsFromMe(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter)
{
    AssertLockHeld(wallet.m_wallet_mutex);
    return CachedTxGetDebit(wallet, wtx, filter) > 0;
}

// These words go into the file as the purpose record written by SetAddressBookWithDB, so changing
// one would part new records from those already stored. A value outside the enum reaches the
// assertion.
std::string PurposeToString(AddressPurpose purpose)
{
    switch (purpose) {
    case AddressPurpose::RECEIVE: return "receive";
    case AddressPurpose::SEND: return "send";
    case AddressPurpose::REFUND: return "refund";
    }
    assert(false);
}

// The pointer leads into m_address_book and holds only while the wallet lock is held and the entry
// stays. Change entries are reported as missing unless the caller allows them.
const CAddressBookEntry* CWallet::FindAddressBookEntry(const CTxDestination& dest, bool allow_change) const
{
    AssertLockHeld(m_wallet_mutex);
    const auto it = m_address_book.find(dest);
    if (it == m_address_book.end()) return nullptr;
    if (!allow_change && it->second.IsChange()) return nullptr;
    return &it->second;
}

bool CWallet::SetAddressBook(const CTxDestination& address, const std::string& label, const std::optional<AddressPurpose>& purpose)
{
    WalletBatch batch(GetDatabase());
    return SetAddressBookWithDB(batch, address, label, purpose, /*own_txn=*/true);
}

// Changes memory first, then writes the records, and tells the listeners last, after the lock is
// released. With own_txn the records are committed here; without it they belong to the caller's
// transaction, which is still open when the notification goes out.
bool CWallet::SetAddressBookWithDB(WalletBatch& batch, const CTxDestination& address, const std::string& label, const std::optional<AddressPurpose>& purpose,
                                   bool own_txn)
{
    bool updated{false};
    bool is_mine;
    AddressPurpose notified;
    // The entry as it was (none: it is new), put back when a record is refused, so that memory
    // keeps what the file holds.
    std::optional<CAddressBookEntry> before;
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        const auto [it, inserted] = m_address_book.try_emplace(address);
        if (!inserted) before = it->second;
        // An entry that counted as change so far is announced as new, because to the address
        // book's readers it did not exist.
        updated = !inserted && !it->second.IsChange();
        it->second.SetLabel(label);
        is_mine = IsMine(GetScriptForDestination(address)) != ISMINE_NO;
        // A call without a purpose keeps the one the entry has and writes no purpose record. If
        // the entry has none, listeners are told receive for an owned address and send for a
        // foreign one, and that guess is not stored.
        if (purpose) it->second.m_purpose = purpose;
        notified = it->second.m_purpose.value_or(is_mine ? AddressPurpose::RECEIVE : AddressPurpose::SEND);
    }
    // Undoes the change in memory: an existing entry returns to its copy, a new one is removed.
    // The transaction is aborted only if it was begun here; otherwise that decision stays with the
    // caller.
    const auto refused = [&](const char* record) {
        if (record) WalletLogPrintf(VLLog::Level::Error, "Error: fail to write address book '%s' entry\n", record);
        if (own_txn) batch.TxnAbort();
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        if (before) {
            m_address_book[address] = *before;
        } else {
            m_address_book.erase(address);
        }
        return false;
    };
    const std::string text{EncodeDestination(address)};
    if (own_txn && !batch.TxnBegin()) return refused(nullptr);
    if (purpose && !batch.WritePurpose(text, PurposeToString(*purpose))) return refused("purpose");
    if (!batch.WriteName(text, label)) return refused("name");
    if (own_txn && !batch.TxnCommit()) {
        WalletLogPrintf(VLLog::Level::Error, "Error: cannot commit the address book entry of %s\n", text);
        return refused(nullptr);
    }
    NotifyAddressBookChanged(address, label, is_mine, notified, updated ? CT_UPDATED : CT_NEW);
    return true;
}

namespace {
/** Erases the entry's records in the batch; memory is left as it is. */
bool EraseAddressBookRecords(CWallet& wallet, WalletBatch& batch, const CTxDestination& address)
{
    const std::string text{EncodeDestination(address)};
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    // Owned addresses are turned away before any record is touched. A failure further down may
    // leave some records erased in the batch, and it is up to the surrounding transaction to take
    // that back.
    if (wallet.IsMine(GetScriptForDestination(address)) != ISMINE_NO) {
        wallet.WalletLogPrintf("%s called with IsMine address, NOT SUPPORTED. Please report this bug! %s\n", "DelAddressBookWithDB", PACKAGE_BUGREPORT);
        return false;
    }
    if (!batch.EraseAddressData(address)) {
        wallet.WalletLogPrintf(VLLog::Level::Error, "Error: cannot erase address book entry data\n");
        return false;
    }
    if (!batch.ErasePurpose(text)) {
        wallet.WalletLogPrintf(VLLog::Level::Error, "Error: cannot erase address book entry purpose\n");
        return false;
    }
    if (!batch.EraseName(text)) {
        wallet.WalletLogPrintf(VLLog::Level::Error, "Error: cannot erase address book entry name\n");
        return false;
    }
    return true;
}

void ForgetAddressBookEntry(CWallet& wallet, const CTxDestination& address)
{
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        wallet.m_address_book.erase(address);
    }
    // Sent after the lock is released. The address can be reported as foreign, since
    // EraseAddressBookRecords refuses owned ones before control gets here.
    wallet.NotifyAddressBookChanged(address, "", /*is_mine=*/false, AddressPurpose::SEND, CT_DELETED);
}
} // namespace

bool CWallet::DelAddressBook(const CTxDestination& address, std::string* db_error)
{
    // Memory and the listeners change only once the file has: a refused commit keeps the entry
    // in all three.
    WalletBatch batch{GetDatabase()};
    if (!RunWithinTxn(batch, "address book entry removal", [&](WalletBatch& txn) { return EraseAddressBookRecords(*this, txn, address); })) {
        if (db_error) *db_error = batch.LastError();
        return false;
    }
    ForgetAddressBookEntry(*this, address);
    return true;
}

// The caller owns the transaction here: memory and listeners change as soon as the erasures are
// accepted, before any commit. DelAddressBook is the variant that waits for the commit.
bool CWallet::DelAddressBookWithDB(WalletBatch& batch, const CTxDestination& address)
{
    if (!EraseAddressBookRecords(*this, batch, address)) return false;
    ForgetAddressBookEntry(*this, address);
    return true;
}

// The callback runs under the wallet lock and in the middle of iterating the map, so it must not
// add or remove address-book entries.
void CWallet::ForEachAddrBookEntry(const std::function<void(const CTxDestination&, const std::string&, bool, std::optional<AddressPurpose>)>& func) const
{
    AssertLockHeld(m_wallet_mutex);
    for (const auto& [dest, entry] : m_address_book) func(dest, entry.GetLabel(), entry.IsChange(), entry.m_purpose);
}

std::vector<CTxDestination> CWallet::ListAddrBookAddresses(const std::optional<AddrBookFilter>& filter) const
{
    AssertLockHeld(m_wallet_mutex);
    const AddrBookFilter used{filter.value_or(AddrBookFilter{})};
    std::vector<CTxDestination> out;
    ForEachAddrBookEntry([&](const CTxDestination& dest, const std::string& label, bool is_change, std::optional<AddressPurpose>) {
        if (is_change && used.m_ignore_change) return;
        if (used.m_label_filter && *used.m_label_filter != label) return;
        out.push_back(dest);
    });
    return out;
}

std::set<std::string> CWallet::ListAddrBookLabels(std::optional<AddressPurpose> purpose) const
{
    AssertLockHeld(m_wallet_mutex);
    std::set<std::string> labels;
    ForEachAddrBookEntry([&](const CTxDestination&, const std::string& label, bool is_change, std::optional<AddressPurpose> entry_purpose) {
        if (is_change) return;
        // Once a purpose is asked for, entries that have none recorded drop out as well, because
        // an empty optional does not equal a set one. Labels shared by several addresses are
        // returned once.
        if (purpose && entry_purpose != purpose) return;
        labels.insert(label);
    });
    return labels;
}

void CWallet::LoadAddressPreviouslySpent(const CTxDestination& dest)
{
    // The subscript creates the entry when it does not exist yet, so this record can be loaded
    // before the others of the same address.
    m_address_book[dest].m_previously_spent = true;
}

void CWallet::LoadAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    m_address_book[dest].m_receive_requests[id] = request;
}

std::vector<std::string> CWallet::GetAddressReceiveRequests() const
{
    AssertLockHeld(m_wallet_mutex);
    std::vector<std::string> out;
    for (const auto& [dest, entry] : m_address_book) {
        for (const auto& [id, request] : entry.m_receive_requests) out.push_back(request);
    }
    return out;
}

// Writes the file first and memory after it, so a refusal needs no undoing. An address without an
// entry gets one through the subscript.
bool CWallet::SetAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id, const std::string& value)
{
    AssertLockHeld(m_wallet_mutex);
    if (!batch.WriteAddressReceiveRequest(dest, id, value)) return false;
    m_address_book[dest].m_receive_requests[id] = value;
    return true;
}

bool CWallet::EraseAddressReceiveRequest(WalletBatch& batch, const CTxDestination& dest, const std::string& id)
{
    AssertLockHeld(m_wallet_mutex);
    if (!batch.EraseAddressReceiveRequest(dest, id)) return false;
    m_address_book[dest].m_receive_requests.erase(id);
    return true;
}

// Without a batch the lock lives in memory alone and cannot fail. Locking a coin that is already
// locked still writes the record, so a memory-only lock can be made lasting; if that write is
// refused, the earlier lock stays.
bool CWallet::LockCoin(const COutPoint& output, WalletBatch* batch)
{
    AssertLockHeld(m_wallet_mutex);
    const bool was_locked{!m_locked_outpoints.insert(output).second};
    if (!batch || batch->WriteLockedUTXO(output)) return true;
    // Memory keeps what the file holds: a lock that was not there before goes again.
    if (!was_locked) m_locked_outpoints.erase(output);
    return false;
}

bool CWallet::UnlockCoin(const COutPoint& output, WalletBatch* batch)
{
    AssertLockHeld(m_wallet_mutex);
    const bool was_locked{m_locked_outpoints.erase(output) > 0};
    // A coin that was not locked counts as unlocked already: the call succeeds without touching
    // the file.
    if (!batch || !was_locked || batch->EraseLockedUTXO(output)) return true;
    // The stored lock still holds, so memory's does too.
    m_locked_outpoints.insert(output);
    return false;
}

bool CWallet::UnlockAllCoins(WalletBatch& batch)
{
    AssertLockHeld(m_wallet_mutex);
    // A lock whose stored record could not be erased still holds at the next load: memory
    // keeps it too.
    std::erase_if(m_locked_outpoints, [&](const COutPoint& output) { return batch.EraseLockedUTXO(output); });
    // True when no lock is left. On false, the locks whose records could be erased are gone and
    // just the refused ones remain, so calling again retries those.
    return m_locked_outpoints.empty();
}

bool CWallet::IsLockedCoin(const COutPoint& output) const
{
    AssertLockHeld(m_wallet_mutex);
    return m_locked_outpoints.contains(output);
}

void CWallet::ListLockedCoins(std::vector<COutPoint>& outputs) const
{
    AssertLockHeld(m_wallet_mutex);
    outputs.insert(outputs.end(), m_locked_outpoints.begin(), m_locked_outpoints.end());
}

// From here on the map owns the manager, and the active maps and the script index refer to it by
// plain pointer. The first key time is read before the move, which leaves the parameter empty.
void CWallet::RegisterScriptPubKeyMan(const uint256& id, std::unique_ptr<ScriptPubKeyMan> spkm)
{
    const int64_t first_key_time{spkm->GetTimeFirstKey()};
    m_spk_managers[id] = std::move(spkm);
    MaybeUpdateBirthTime(first_key_time);
}

DescriptorScriptPubKeyMan& CWallet::LoadDescriptorScriptPubKeyMan(uint256 id, WalletDescriptor& desc)
{
    std::unique_ptr<DescriptorScriptPubKeyMan> spk_manager;
    if (IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER)) {
        spk_manager = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, desc, m_keypool_lookahead);
    } else {
        spk_manager = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_keypool_lookahead);
    }
    DescriptorScriptPubKeyMan& ref = *spk_manager;
    RegisterScriptPubKeyMan(id, std::move(spk_manager));
    return ref;
}

bool CWallet::IsActiveScriptPubKeyMan(const ScriptPubKeyMan& spkm) const
{
    for (const auto* side : {&m_external_spk_managers, &m_internal_spk_managers}) {
        for (const auto& [type, active] : *side) {
            if (active == &spkm) return true;
        }
    }
    return false;
}

// Empty for a legacy wallet, whose one manager serves both sides, and for a manager that is not
// active. Otherwise the answer comes from seeing whether the internal slot of the manager's output
// type holds this very manager.
std::optional<bool> CWallet::IsInternalScriptPubKeyMan(ScriptPubKeyMan* spkm) const
{
    if (IsLegacy()) return std::nullopt;
    if (!GetActiveScriptPubKeyMans().contains(spkm)) return std::nullopt;
    auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm);
    if (!desc_spkm) throw std::runtime_error(std::string(__func__) + ": unexpected ScriptPubKeyMan type.");
    std::optional<OutputType> type;
    {
        std::lock_guard<RecursiveMutex> lock(desc_spkm->cs_desc_man);
        type = desc_spkm->GetWalletDescriptor().descriptor->GetOutputType();
    }
    // Active descriptor managers always have an output type.
    assert(type.has_value());
    return GetScriptPubKeyMan(*type, /*internal=*/true) == spkm;
}

std::unique_ptr<SigningProvider> CWallet::GetSolvingProvider(const CScript& script) const
{
    SignatureData sigdata;
    return GetSolvingProvider(script, sigdata);
}

// Tries the index, then the running scan group, then the legacy manager, and takes the first
// manager found, even if several own the script. A null result means that nobody can provide for
// it.
std::unique_ptr<SigningProvider> CWallet::GetSolvingProvider(const CScript& script, SignatureData& sigdata) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    const auto* owners{m_managers_by_script.Find(script)};
    if (owners && !owners->empty()) return owners->front()->GetSolvingProvider(script);
    if (const std::vector<ScriptPubKeyMan*> group{GroupOwners(script)}; !group.empty()) return group.front()->GetSolvingProvider(script);
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        if (LegacyScriptPubKeyMan* legacy = GetLegacyScriptPubKeyMan(); legacy && legacy->CanProvide(script, sigdata)) {
            return legacy->GetSolvingProvider(script);
        }
    }
    return nullptr;
}

std::vector<WalletDescriptor> CWallet::GetWalletDescriptors(const CScript& script) const
{
    std::vector<WalletDescriptor> descs;
    for (ScriptPubKeyMan* spkm : GetScriptPubKeyMans(script)) {
        if (auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)) {
            std::lock_guard<RecursiveMutex> lock(desc_spkm->cs_desc_man);
            descs.push_back(desc_spkm->GetWalletDescriptor());
        }
    }
    return descs;
}

DescriptorScriptPubKeyMan* CWallet::GetDescriptorScriptPubKeyMan(const WalletDescriptor& desc) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    for (const auto& [id, spkm] : m_spk_managers) {
        auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get());
        if (desc_spkm && desc_spkm->HasWalletDescriptor(desc)) return desc_spkm;
    }
    return nullptr;
}

// Every active manager has to be HD-enabled. A wallet with no active manager answers false, so an
// empty set does not pass as enabled.
bool CWallet::IsHDEnabled() const
{
    const std::set<ScriptPubKeyMan*> active{GetActiveScriptPubKeyMans()};
    if (active.empty()) return false;
    for (ScriptPubKeyMan* spkm : active) {
        if (!spkm->IsHDEnabled()) return false;
    }
    return true;
}

bool CWallet::CanGetAddresses(bool internal) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    if (m_spk_managers.empty()) return false;
    for (const OutputType type : OUTPUT_TYPES) {
        const ScriptPubKeyMan* spkm = GetScriptPubKeyMan(type, internal);
        if (spkm && spkm->CanGetAddresses(internal)) return true;
    }
    return false;
}

void CWallet::SetupDescriptorScriptPubKeyMans(const SetupStep& also)
{
    // Prepared before the transaction opens: the key generation or the device query happens here,
    // and the returned step just carries out the writes.
    const auto step{NewDescriptorsStep(IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER))};
    SetupDescriptorsInOneTransaction([&](WalletBatch& batch) {
        step(batch);
        AlsoInSetup(batch, also);
    });
}

std::function<void(WalletBatch&)> CWallet::NewDescriptorsStep(bool external_signer)
{
    if (!external_signer) {
        const CKey seed_key{GenerateRandomKey()};
        const CPubKey seed_pub{seed_key.GetPubKey()};
        assert(seed_key.VerifyPubKey(seed_pub));
        CExtKey master_key;
        master_key.SetSeed(seed_key);
        // The master key is captured by value, because the step runs after this function has
        // returned. The device's reply is moved into the other step for the same reason.
        return [this, master_key](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) { SetupDescriptorScriptPubKeyMansWithDb(batch, master_key); };
    }
    // The device is asked before the transaction begins: no write waits for it.
    ExternalSigner signer{ExternalSignerScriptPubKeyMan::GetExternalSigner()};
    UniValue reply{signer.GetDescriptors(/*account=*/0)};
    if (!reply.isObject()) throw std::runtime_error("SetupDescriptorScriptPubKeyMans: Unexpected result");
    return [this, reply = std::move(reply)](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        for (const bool internal : {false, true}) {
            const UniValue& descriptors = reply.find_value(internal ? "internal" : "receive");
            if (!descriptors.isArray()) throw std::runtime_error("SetupDescriptorScriptPubKeyMans: Unexpected result");
            for (const UniValue& element : descriptors.getValues()) {
                const std::string text{element.get_str()};
                FlatSigningProvider keys;
                std::string error;
                std::unique_ptr<Descriptor> desc{Parse(text, keys, error, /*require_checksum=*/false)};
                if (!desc) throw std::runtime_error("SetupDescriptorScriptPubKeyMans: Invalid descriptor \"" + text + "\" (" + error + ")");
                const std::optional<OutputType> type{desc->GetOutputType()};
                // Active managers are filed by output type, so a descriptor that has none could
                // not be made active and is passed over.
                if (!type) continue;
                auto spk_manager = std::make_unique<ExternalSignerScriptPubKeyMan>(*this, m_keypool_lookahead);
                spk_manager->SetupDescriptor(batch, std::move(desc));
                const uint256 id{spk_manager->GetID()};
                RegisterScriptPubKeyMan(id, std::move(spk_manager));
                AddActiveScriptPubKeyManWithDb(batch, id, *type, internal);
            }
        }
    };
}

void CWallet::SetupDescriptorScriptPubKeyMans(const CExtKey& master_key, const SetupStep& also)
{
    SetupDescriptorsInOneTransaction([&](WalletBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        SetupDescriptorScriptPubKeyMansWithDb(batch, master_key);
        AlsoInSetup(batch, also);
    });
}

void CWallet::SetupDescriptorScriptPubKeyMansWithDb(WalletBatch& batch, const CExtKey& master_key)
{
    for (const bool internal : {false, true}) {
        for (const OutputType type : OUTPUT_TYPES) SetupDescriptorScriptPubKeyMan(batch, master_key, type, internal);
    }
}

void CWallet::AlsoInSetup(WalletBatch& batch, const SetupStep& also)
{
    if (also && !also(batch)) {
        throw std::runtime_error(WriteRefusal("Error: cannot write the records of the descriptors setup", GetDisplayName(), "its new descriptors", batch.LastError()));
    }
}

void CWallet::InitNewWalletWithDb(WalletBatch& batch, uint64_t flags, uint64_t flags_stored_later)
{
    AssertLockHeld(m_wallet_mutex);
    // A new file's first record: the load left it to this transaction.
    if (!batch.WriteLastClientVersion()) {
        throw std::runtime_error(WriteRefusal("InitWalletFlags: writing the client version failed", GetDisplayName(), "its client version", batch.LastError()));
    }
    if (!batch.WriteMinVersion(FEATURE_LATEST)) {
        throw std::runtime_error(WriteRefusal("InitWalletFlags: writing the minimum version failed", GetDisplayName(), "its minimum version", batch.LastError()));
    }
    WalletLogPrintf("Setting minversion to %d\n", FEATURE_LATEST);
    m_wallet_version = FEATURE_LATEST;
    // Has to precede InitWalletFlagsWithDb, which applies this mask to the record it writes. Set
    // afterwards, the flags meant for later would already be in the file.
    m_flags_held_back = flags_stored_later;
    InitWalletFlagsWithDb(batch, flags);
}

// Runs the given steps in one transaction and keeps memory in line with its outcome. A runtime
// error from a step or a refused commit aborts it, restores the earlier state and throws. The
// steps must therefore report failure by throwing, as AlsoInSetup does for a callback that returns
// false.
void CWallet::SetupDescriptorsInOneTransaction(const std::function<void(WalletBatch&)>& steps)
{
    // A failed write leaves memory as the file has it: the new managers go again and the
    // earlier ones stay active, so that no address is handed out that the file does not know.
    const auto external_before{m_external_spk_managers};
    const auto internal_before{m_internal_spk_managers};
    // A blank flag cleared inside the transaction is set again with it.
    const uint64_t flags_before{m_wallet_flags};
    std::set<uint256> ids_before;
    for (const auto& [id, spkm] : m_spk_managers) ids_before.insert(id);
    const auto undo = [&]() EXCLUSIVE_LOCKS_REQUIRED(m_wallet_mutex) {
        m_wallet_flags = flags_before;
        // The active maps are put back before the new managers are destroyed, so they do not point
        // at freed objects.
        m_external_spk_managers = external_before;
        m_internal_spk_managers = internal_before;
        std::erase_if(m_spk_managers, [&](const auto& entry) { return !ids_before.contains(entry.first); });
    };
    WalletBatch batch(GetDatabase());
    if (!batch.TxnBegin()) {
        throw std::runtime_error(WriteRefusal("Error: cannot create db transaction for descriptors setup", GetDisplayName(), "its new descriptors", batch.LastError()));
    }
    try {
        steps(batch);
    } catch (const std::runtime_error&) {
        batch.TxnAbort();
        undo();
        throw;
    }
    if (!batch.TxnCommit()) {
        // Read before the abort, which is itself a database operation and could replace the
        // message.
        const std::string cause{batch.LastError()};
        batch.TxnAbort();
        undo();
        throw std::runtime_error(WriteRefusal("Error: cannot commit db transaction for descriptors setup", GetDisplayName(), "its new descriptors", cause));
    }
    // Only now do the new managers' scripts join the index; then the rest of each look-ahead
    // follows in the ordinary slices, each stored on its own, which a stop or an unload ends.
    std::vector<DescriptorScriptPubKeyMan*> made;
    for (const auto& [id, spkm] : m_spk_managers) {
        if (ids_before.contains(id)) continue;
        if (auto* desc_spkm{dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get())}) made.push_back(desc_spkm);
    }
    // All new managers are finished before the first top-up starts. Topping up can take long and
    // be broken off, and by then the scripts of every new descriptor are already recognised.
    for (DescriptorScriptPubKeyMan* spkm : made) spkm->FinishSetup();
    for (DescriptorScriptPubKeyMan* spkm : made) {
        if (TopUpInterrupted()) break;
        try {
            spkm->TopUp();
        } catch (const std::runtime_error& e) {
            // The set-up is stored; a later top-up (a new address, keypoolrefill) goes on from here.
            WalletLogPrintf(VLLog::Level::Warning, "The look-ahead of a new descriptor stopped short: %s\n", e.what());
        }
    }
}

DescriptorScriptPubKeyMan* CWallet::SetupDescriptorScriptPubKeyMan(WalletBatch& batch, const CExtKey& master_key, const OutputType& type, bool internal)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    auto spk_manager = std::make_unique<DescriptorScriptPubKeyMan>(*this, m_keypool_lookahead);
    // An encrypted wallet needs its key at hand, so a locked one is refused. The manager is
    // brought under encryption before SetupDescriptorGeneration creates its keys, because those
    // are written to the batch there.
    if (IsCrypted()) {
        if (IsLocked()) throw std::runtime_error(std::string(__func__) + ": Wallet is locked, cannot setup new descriptors");
        if (!spk_manager->CheckDecryptionKey(m_master_key_material) && !spk_manager->Encrypt(m_master_key_material, &batch)) {
            throw std::runtime_error(WriteRefusal(std::string(__func__) + ": Could not encrypt new descriptors", GetDisplayName(), "its new descriptors' keys",
                                                  batch.LastError()));
        }
    }
    spk_manager->SetupDescriptorGeneration(batch, master_key, type, internal);
    // The pointer and the id are taken while the manager is still held here; the move that follows
    // passes ownership on without moving the object.
    DescriptorScriptPubKeyMan* out{spk_manager.get()};
    const uint256 id{spk_manager->GetID()};
    RegisterScriptPubKeyMan(id, std::move(spk_manager));
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
    return out;
}

void CWallet::AddActiveScriptPubKeyMan(uint256 id, OutputType type, bool internal)
{
    WalletBatch batch(GetDatabase());
    AddActiveScriptPubKeyManWithDb(batch, id, type, internal);
}

void CWallet::AddActiveScriptPubKeyManWithDb(WalletBatch& batch, uint256 id, OutputType type, bool internal)
{
    // The record comes first: if it is refused, the exception leaves the active maps untouched.
    // The manager has to be registered by then, as the loading step looks it up by id.
    if (!batch.WriteActiveScriptPubKeyMan(static_cast<uint8_t>(type), id, internal)) {
        throw std::runtime_error(WriteRefusal(std::string(__func__) + ": writing active ScriptPubKeyMan id failed", GetDisplayName(), "its active descriptors",
                                              batch.LastError()));
    }
    LoadActiveScriptPubKeyMan(id, type, internal);
}

// Does nothing to the slot unless this id is the one active in it. The manager itself stays in
// m_spk_managers, so its scripts are still recognised; it just stops supplying addresses for this
// type and side. The notification goes out in both cases.
void CWallet::DeactivateScriptPubKeyMan(uint256 id, OutputType type, bool internal)
{
    ScriptPubKeyMan* spk_man = GetScriptPubKeyMan(type, internal);
    if (spk_man && spk_man->GetID() == id) {
        WalletLogPrintf("Deactivate spkMan: id = %s, type = %s, internal = %s\n", id.ToString(), FormatOutputType(type), internal ? "true" : "false");
        WalletBatch batch(GetDatabase());
        if (!batch.EraseActiveScriptPubKeyMan(static_cast<uint8_t>(type), internal)) {
            throw std::runtime_error(std::string(__func__) + ": erasing active ScriptPubKeyMan id failed");
        }
        auto& spk_mans = internal ? m_internal_spk_managers : m_external_spk_managers;
        spk_mans.erase(type);
    }
    NotifyCanGetAddressesChanged();
}

// Connects the managers that are active at the time of the call. One made active later is not
// connected by this run.
void CWallet::ConnectScriptPubKeyManNotifiers()
{
    for (ScriptPubKeyMan* spk_man : GetActiveScriptPubKeyMans()) {
        spk_man->NotifyWatchonlyChanged.connect([this](bool have_watch_only) { NotifyWatchonlyChanged(have_watch_only); });
        spk_man->NotifyCanGetAddressesChanged.connect([this] { NotifyCanGetAddressesChanged(); });
        spk_man->NotifyFirstKeyTimeChanged.connect([this](const ScriptPubKeyMan*, int64_t time) { MaybeUpdateBirthTime(time); });
    }
}

// Each script is added to its list of owners, since several managers may own the same one. Nothing
// checks whether the manager is listed already, so callers pass scripts that are new to it. As for
// the reserve, 5,000 scripts joining 1,000 make room for 6,000, while 20 joining 1,000 reserve
// nothing.
void CWallet::CacheNewScriptPubKeys(const std::set<CScript>& spks, ScriptPubKeyMan* spkm)
{
    // A load's whole range at once: sized for it, not grown step by step (a small top-up grows
    // the map as any insertion does).
    if (spks.size() > m_managers_by_script.size()) m_managers_by_script.reserve(m_managers_by_script.size() + spks.size());
    for (const CScript& script : spks) m_managers_by_script[script].push_back(spkm);
}

void CWallet::ReserveScriptOwners(size_t scripts)
{
    AssertLockHeld(m_wallet_mutex);
    m_managers_by_script.reserve(m_managers_by_script.size() + scripts);
}

ScriptPubKeyMan* CWallet::GetScriptPubKeyMan(const uint256& id) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    const auto it = m_spk_managers.find(id);
    return it == m_spk_managers.end() ? nullptr : it->second.get();
}

ScriptPubKeyMan* CWallet::GetScriptPubKeyMan(const OutputType& type, bool internal) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    const auto& spk_managers = internal ? m_internal_spk_managers : m_external_spk_managers;
    const auto it = spk_managers.find(type);
    return it == spk_managers.end() ? nullptr : it->second;
}

std::set<ScriptPubKeyMan*> CWallet::GetActiveScriptPubKeyMans() const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    std::set<ScriptPubKeyMan*> spk_mans;
    for (bool internal : {false, true}) {
        for (const auto& [type, spkm] : internal ? m_internal_spk_managers : m_external_spk_managers) spk_mans.insert(spkm);
    }
    return spk_mans;
}

std::set<ScriptPubKeyMan*> CWallet::GetAllScriptPubKeyMans() const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    std::set<ScriptPubKeyMan*> spk_mans;
    for (const auto& [id, spkm] : m_spk_managers) spk_mans.insert(spkm.get());
    return spk_mans;
}

// Collects every manager that has the script: those in the index, those holding it in a running
// scan group, and a legacy manager that can provide for it. The set drops a manager found by more
// than one way.
std::set<ScriptPubKeyMan*> CWallet::GetScriptPubKeyMans(const CScript& script) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    std::set<ScriptPubKeyMan*> spk_mans;
    if (const auto* owners{m_managers_by_script.Find(script)}) spk_mans.insert(owners->begin(), owners->end());
    for (ScriptPubKeyMan* spkm : GroupOwners(script)) spk_mans.insert(spkm);
    // The legacy manager keeps no script cache; it is asked directly.
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        if (LegacyScriptPubKeyMan* legacy = GetLegacyScriptPubKeyMan()) {
            SignatureData sigdata;
            if (legacy->CanProvide(script, sigdata)) spk_mans.insert(legacy);
        }
    }
    return spk_mans;
}

void CWallet::LoadActiveScriptPubKeyMan(uint256 id, OutputType type, bool internal)
{
    // Loading answers such records in other wallets itself; they never get here.
    assert(IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    WalletLogPrintf("Setting spkMan to active: id = %s, type = %s, internal = %s\n", id.ToString(), FormatOutputType(type),
                    internal ? "true" : "false");
    auto& spk_mans = internal ? m_internal_spk_managers : m_external_spk_managers;
    auto& spk_mans_other = internal ? m_external_spk_managers : m_internal_spk_managers;
    // Throws for an id that is not registered, so a manager has to be loaded or registered before
    // its active record is applied.
    ScriptPubKeyMan* spk_man = m_spk_managers.at(id).get();
    spk_mans[type] = spk_man;
    // A descriptor manager serves one side per output type. Making it active on this side removes
    // it from the other if it was there; a different manager in that slot is left alone.
    const auto it = spk_mans_other.find(type);
    if (it != spk_mans_other.end() && it->second == spk_man) {
        spk_mans_other.erase(type);
    }
    NotifyCanGetAddressesChanged();
}

// Looking in a single slot is enough, because SetupLegacyScriptPubKeyMan puts its one manager into
// all legacy slots at once.
LegacyDataSPKM* CWallet::GetLegacyDataSPKM() const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    const auto it = m_internal_spk_managers.find(OutputType::LEGACY);
    if (it == m_internal_spk_managers.end()) return nullptr;
    return dynamic_cast<LegacyDataSPKM*>(it->second);
}

// Null as well for a file opened through the read-only reader: its manager is a plain
// LegacyDataSPKM, which this cast rejects. Callers that merely read such data use
// GetLegacyDataSPKM.
LegacyScriptPubKeyMan* CWallet::GetLegacyScriptPubKeyMan() const
{
    return dynamic_cast<LegacyScriptPubKeyMan*>(GetLegacyDataSPKM());
}

LegacyDataSPKM* CWallet::GetOrCreateLegacyDataSPKM()
{
    SetupLegacyScriptPubKeyMan();
    return GetLegacyDataSPKM();
}

LegacyScriptPubKeyMan* CWallet::GetOrCreateLegacyScriptPubKeyMan()
{
    SetupLegacyScriptPubKeyMan();
    return GetLegacyScriptPubKeyMan();
}

// Acts only on a wallet that has no managers and no descriptors flag, which makes repeated calls
// harmless and lets the get-or-create methods call it each time.
void CWallet::SetupLegacyScriptPubKeyMan()
{
    if (!m_internal_spk_managers.empty() || !m_external_spk_managers.empty() || !m_spk_managers.empty() || IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        return;
    }
    std::unique_ptr<ScriptPubKeyMan> spk_manager;
    // A file opened by the read-only reader is only ever read, for migration.
    if (m_database->Format() == "bdb_ro") {
        spk_manager = std::make_unique<LegacyDataSPKM>(*this);
    } else {
        spk_manager = std::make_unique<LegacyScriptPubKeyMan>(*this, m_keypool_lookahead);
    }
    // One manager fills six slots, three output types on both sides. Code that adds up over these
    // maps has to allow for the repeats.
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        m_internal_spk_managers[type] = spk_manager.get();
        m_external_spk_managers[type] = spk_manager.get();
    }
    const uint256 id = spk_manager->GetID();
    RegisterScriptPubKeyMan(id, std::move(spk_manager));
}

// A locked wallet is skipped without setting the flag, so a later call gets another chance. The
// flag is set after the metadata is upgraded: if the work breaks off earlier, it is done again
// next time.
void CWallet::UpgradeKeyMetadata()
{
    // Descriptor wallets keep their key origins in the descriptors.
    if (IsLocked() || IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA) || IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return;
    if (LegacyScriptPubKeyMan* spkm = GetLegacyScriptPubKeyMan()) {
        spkm->UpgradeKeyMetadata();
        SetUpgradedFlag(WALLET_FLAG_KEY_ORIGIN_METADATA);
    }
}

// Turns the flag write's failure into an UpgradeWriteError, so callers can tell a refused upgrade
// record from other runtime errors.
void CWallet::SetUpgradedFlag(uint64_t flag)
{
    try {
        SetWalletFlag(flag);
    } catch (const std::runtime_error& e) {
        // Its only refusal is of the flags record's write.
        throw UpgradeWriteError(e.what());
    }
}

void CWallet::UpgradeDescriptorCache()
{
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) || IsLocked() || IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) return;
    // Covers inactive managers too, because the flag set below speaks for the whole wallet and
    // keeps this upgrade from running again.
    for (ScriptPubKeyMan* spkm : GetAllScriptPubKeyMans()) {
        if (auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)) desc_spkm->UpgradeDescriptorCache();
    }
    SetUpgradedFlag(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED);
}

// Returns a copy of the list, made under the context's lock. The shared pointers in it keep the
// wallets alive for the caller, even if one is taken off the loaded list in the meantime.
std::vector<std::shared_ptr<CWallet>> GetWallets(WalletContext& context)
{
    std::lock_guard<Mutex> lock(context.loaded_wallets_mutex);
    return context.loaded_wallets;
}
} // namespace wallet
