/*
 * Keeps a wallet's state as key/value records and rebuilds a CWallet from them. A record's key
 * starts with a serialised type string, followed by identifying fields, so a prefix cursor can
 * walk one type, or one descriptor's share of a type. The write methods build these keys, and
 * RunWithinTxn groups their changes so that they take effect together. Loading runs under the
 * wallet's mutex in a fixed order: version and flags decide how the rest is read, and later passes
 * rely on what earlier ones put into the wallet. Each pass returns a DBErrors value that is merged
 * towards the worst, and the load writes upgrades back only when nothing was complained about.
 */
#include <wallet/walletdb.h>

#include <hash.h>
#include <key_io.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <util/vip32.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <atomic>
#include <map>

namespace wallet {
namespace DBKeys {
// These strings are the leading field of the stored keys and so part of the file format: a changed
// string would hide the records already written under the old one. They are serialised with their
// length first, so "key" (03 6b 65 79) is no prefix of "keymeta", whose first byte is 07.
const std::string ACENTRY{"acentry"};
const std::string ACTIVEEXTERNALSPK{"activeexternalspk"};
const std::string ACTIVEINTERNALSPK{"activeinternalspk"};
const std::string BESTBLOCK_NOMERKLE{"bestblock_nomerkle"};
const std::string BESTBLOCK{"bestblock"};
const std::string CRYPTED_KEY{"ckey"};
const std::string CSCRIPT{"cscript"};
const std::string DEFAULTKEY{"defaultkey"};
const std::string DESTDATA{"destdata"};
const std::string FLAGS{"flags"};
const std::string HDCHAIN{"hdchain"};
const std::string KEYMETA{"keymeta"};
const std::string KEY{"key"};
const std::string LOCKED_UTXO{"lockedutxo"};
const std::string MASTER_KEY{"mkey"};
const std::string MINVERSION{"minversion"};
const std::string NAME{"name"};
const std::string NEW_KEYS_DUE{"newkeysdue"};
const std::string REWRITE_DUE{"rewritedue"};
const std::string OLD_KEY{"wkey"};
const std::string ORDERPOSNEXT{"orderposnext"};
const std::string POOL{"pool"};
const std::string PURPOSE{"purpose"};
const std::string SETTINGS{"settings"};
const std::string TX{"tx"};
const std::string VERSION{"version"};
const std::string WALLETDESCRIPTOR{"walletdescriptor"};
const std::string WALLETDESCRIPTORCACHE{"walletdescriptorcache"};
const std::string WALLETDESCRIPTORLHCACHE{"walletdescriptorlhcache"};
const std::string WALLETDESCRIPTORCKEY{"walletdescriptorckey"};
const std::string WALLETDESCRIPTORKEY{"walletdescriptorkey"};
const std::string WATCHMETA{"watchmeta"};
const std::string WATCHS{"watchs"};
// Built after the constants above, in this unit's order of initialisation.
const std::unordered_set<std::string> LEGACY_TYPES{CRYPTED_KEY, CSCRIPT, DEFAULTKEY, HDCHAIN, KEYMETA, KEY, OLD_KEY, POOL, WATCHMETA, WATCHS};
} // namespace DBKeys

// HandToLegacyStore default-constructs an entry like this before reading a pool record into it.
// The public key is left as its own constructor makes it.
CKeyPool::CKeyPool()
{
    m_time = GetTime();
    m_internal = false;
    m_pre_split = false;
}

CKeyPool::CKeyPool(const CPubKey& pubkey, bool internal)
{
    m_time = GetTime();
    m_pubkey = pubkey;
    m_internal = internal;
    m_pre_split = false;
}

namespace {
/** The hash beside a plain private key: double SHA-256 of the public then the private key bytes. */
uint256 KeyPairHash(const CPubKey& pubkey, const CPrivKey& privkey)
{
    // The buffer holds private key bytes, so it uses the allocator that wipes memory when it is
    // freed.
    std::vector<unsigned char, secure_allocator<unsigned char>> key;
    // Reserving the full size keeps the inserts below from reallocating, which would copy the
    // secret around. A 33-byte public key and a 214-byte private key take 247 bytes at once.
    key.reserve(pubkey.size() + privkey.size());
    // The order, public key first, is part of the stored format. LoadKey recomputes the hash
    // through this function, and the descriptor key pass in LoadDescriptorWalletRecords builds the
    // same sequence by itself, so the two places have to change together.
    key.insert(key.end(), pubkey.begin(), pubkey.end());
    key.insert(key.end(), privkey.begin(), privkey.end());
    return Hash(key);
}

/** The 74-byte encoding of an extended public key, as the byte vector the cache records hold. */
std::vector<unsigned char> EncodedXPub(const CExtPubKey& xpub)
{
    // Sized before the call because Encode writes through a bare pointer and cannot grow the
    // vector.
    std::vector<unsigned char> ser_xpub(VIP32_EXTKEY_SIZE);
    xpub.Encode(ser_xpub.data());
    return ser_xpub;
}

/** Byte value of the locked-coin and watch markers: the character '1'. */
constexpr uint8_t MARKER{'1'};

/** The batch behind WalletBatch::Gathered: outside its transaction it passes every call on. */
class GatheringBatch final : public DatabaseBatch
{
public:
    // Takes sole ownership of the real batch, which is reached only through this object from here
    // on.
    explicit GatheringBatch(std::unique_ptr<DatabaseBatch> inner) : m_inner{std::move(inner)} {}

    void Flush() override { m_inner->Flush(); }
    // Closing with a transaction open drops what was gathered. Without one TxnAbort just returns
    // false, which is of no interest here, and the inner batch is closed either way.
    void Close() override
    {
        TxnAbort();
        m_inner->Close();
    }
    // Refused during a transaction: the erase would reach the inner database at once, past the
    // gathered changes, and an abort could no longer take it back. The caller sees an ordinary
    // failure.
    bool ErasePrefix(Span<const std::byte> prefix) override { return !m_in_txn && m_inner->ErasePrefix(prefix); }
    // A cursor of the inner batch would not show gathered writes and would still show gathered
    // erases, so none is handed out during a transaction. Callers have to be ready for nullptr.
    std::unique_ptr<DatabaseCursor> GetNewCursor() override { return m_in_txn ? nullptr : m_inner->GetNewCursor(); }
    std::unique_ptr<DatabaseCursor> GetNewPrefixCursor(Span<const std::byte> prefix) override
    {
        return m_in_txn ? nullptr : m_inner->GetNewPrefixCursor(prefix);
    }
    // Only raises a flag; the inner transaction is opened in TxnCommit, so the database is not
    // held while changes are still being collected. Transactions do not nest: a second begin
    // returns false and leaves the first one running.
    bool TxnBegin() override
    {
        if (m_in_txn) return false;
        m_in_txn = true;
        return true;
    }
    // Replays the gathered records, in key order, inside one inner transaction. The gathering
    // state is given up before the replay starts, so after a failed commit the changes are gone
    // and the caller has to make them again from the beginning.
    bool TxnCommit() override
    {
        if (!m_in_txn) return false;
        m_in_txn = false;
        // Moved into a local so that the records are released when the function returns, whichever
        // way it does. The clear that follows is needed because a moved-from map is valid but has
        // unspecified contents.
        const std::map<SerializeData, Record> gathered{std::move(m_gathered)};
        m_gathered.clear();
        // A transaction without changes succeeds without touching the database.
        if (gathered.empty()) return true;
        if (!m_inner->TxnBegin()) return false;
        for (const auto& [key, record] : gathered) {
            // The overwrite flag goes along with the write, so a record that had to be new when it
            // was gathered has to be new for the inner batch as well.
            const bool done{record.erased ? m_inner->Erase(MakeByteSpan(key)) : m_inner->Write(MakeByteSpan(key), MakeByteSpan(record.value), record.overwrite)};
            if (!done) {
                // One refused record undoes the whole replay, so the file never keeps a part of
                // the group.
                m_inner->TxnAbort();
                return false;
            }
        }
        return m_inner->TxnCommit();
    }
    // Needs no call to the inner batch: since TxnBegin the changes have lived in memory alone.
    bool TxnAbort() override
    {
        if (!m_in_txn) return false;
        m_in_txn = false;
        m_gathered.clear();
        return true;
    }
    std::string LastError() const override { return m_inner->LastError(); }

private:
    // The pending final state of one key. Later changes to the same key replace earlier ones in
    // place, so a write followed by an erase is replayed as a single erase.
    struct Record {
        bool erased{false};
        SerializeData value;
        //! False when the first change was a write that had to be new: checked absent then.
        bool overwrite{true};
    };

    // Gathered changes shadow the database: a key erased in this transaction reads as absent even
    // while the inner batch still has it, and a written one reads back with its new value before
    // any commit.
    DatabaseRead ReadKey(DataStream&& key, DataStream& value) override
    {
        if (const Record* record{Find(key)}) {
            if (record->erased) return DatabaseRead::ABSENT;
            // Writing to a stream appends, so bytes left over from an earlier use would otherwise
            // stand in front of the record.
            value.clear();
            value.write(record->value);
            return DatabaseRead::FOUND;
        }
        RawRecord out{value};
        return m_inner->Read(MakeByteSpan(key), out);
    }
    bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
    {
        // Outside a transaction the write goes straight to the database and nothing is remembered
        // here.
        if (!m_in_txn) return m_inner->Write(MakeByteSpan(key), MakeByteSpan(value), overwrite);
        const Record* before{Find(key)};
        // A write that must be new has three cases. A gathered live record refuses it, a gathered
        // erase allows it even though the database still holds the old record, and an untouched
        // key is looked up in the database. There anything but ABSENT refuses, so a failed lookup
        // is not taken for a free key.
        if (!overwrite && (before ? !before->erased : m_inner->Exists(MakeByteSpan(key)) != DatabaseRead::ABSENT)) return false;
        // The pointer taken above stays usable across this insertion, since std::map does not move
        // its elements.
        Record& record{m_gathered[SerializeData{key.begin(), key.end()}]};
        // Only the first change to a key sets the flag. After an erase and a "must be new" write
        // it stays true, because the old record is still in the database at commit and has to be
        // replaced. After a "must be new" write and a plain overwrite it stays false, because the
        // database should still lack the key.
        if (!before) record.overwrite = overwrite;
        record.erased = false;
        record.value.assign(value.begin(), value.end());
        return true;
    }
    bool EraseKey(DataStream&& key) override
    {
        if (!m_in_txn) return m_inner->Erase(MakeByteSpan(key));
        // The erase is noted even for a key nobody has written, since whether the database holds
        // it is not looked up here. A record created by this line keeps the default overwrite of
        // true, which WriteKey relies on if the key is written again.
        Record& record{m_gathered[SerializeData{key.begin(), key.end()}]};
        record.erased = true;
        record.value.clear();
        return true;
    }
    DatabaseRead HasKey(DataStream&& key) override
    {
        // Applies the same shadowing as ReadKey, so that an existence check and a read within one
        // transaction agree.
        if (const Record* record{Find(key)}) return record->erased ? DatabaseRead::ABSENT : DatabaseRead::FOUND;
        return m_inner->Exists(MakeByteSpan(key));
    }
    // A nullptr means that the database itself has the answer, either because no transaction is
    // open or because this one has not touched the key. The pointer leads into m_gathered and ends
    // with the next commit or abort.
    const Record* Find(const DataStream& key) const
    {
        if (!m_in_txn) return nullptr;
        const auto it{m_gathered.find(SerializeData{key.begin(), key.end()})};
        return it == m_gathered.end() ? nullptr : &it->second;
    }

    std::unique_ptr<DatabaseBatch> m_inner;
    bool m_in_txn{false};
    //! By key bytes; wiped when freed, as the records hold secrets.
    std::map<SerializeData, Record> m_gathered;
};
} // namespace

// The tag picks the gathering variant: the database's own batch is wrapped, and the rest of
// WalletBatch works unchanged on top of it.
WalletBatch::WalletBatch(WalletDatabase& database, Gathered) : m_batch{std::make_unique<GatheringBatch>(database.MakeBatch())}, m_database{database} {}

// The counter belongs to the database and not to this batch, so changes made through several
// batches add up towards the same flush.
void WalletBatch::CountChange()
{
    m_database.IncrementUpdateCounter();
    // Flushes at each full thousand: the change that brings the counter from 999 to 1000 does,
    // those that bring it to 1001 up to 1999 do not.
    if (m_database.UpdateCounter() % 1000 == 0) {
        m_batch->Flush();
    }
}

// The address goes into the key as text, which LoadAddressBookRecords decodes again. Label and
// purpose are separate records, so either can exist without the other.
bool WalletBatch::WriteName(const std::string& address, const std::string& label)
{
    return WriteCounted(std::make_pair(DBKeys::NAME, address), label);
}

bool WalletBatch::EraseName(const std::string& address)
{
    return EraseCounted(std::make_pair(DBKeys::NAME, address));
}

// Any text is accepted here, but the load recognises just "receive", "send" and "refund". For
// other texts it logs a warning and leaves the entry's purpose empty.
bool WalletBatch::WritePurpose(const std::string& address, const std::string& purpose)
{
    return WriteCounted(std::make_pair(DBKeys::PURPOSE, address), purpose);
}

bool WalletBatch::ErasePurpose(const std::string& address)
{
    return EraseCounted(std::make_pair(DBKeys::PURPOSE, address));
}

// The key repeats the transaction's own hash. LoadTxRecords recomputes the hash from the value and
// turns down a record where the two differ, so the key must always come from the same object as
// the value.
bool WalletBatch::WriteTx(const CWalletTx& wtx)
{
    return WriteCounted(std::make_pair(DBKeys::TX, wtx.GetHash().ToUint256()), wtx);
}

bool WalletBatch::EraseTx(uint256 hash)
{
    return EraseCounted(std::make_pair(DBKeys::TX, hash));
}

// WriteKey passes false for overwrite to notice a key that is already stored. WriteCryptedKey
// passes true, because a key that is being encrypted already has its metadata record.
bool WalletBatch::WriteKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, const bool overwrite)
{
    return WriteCounted(std::make_pair(DBKeys::KEYMETA, pubkey), meta, overwrite);
}

// Stores two records, the metadata and then the key pair. The second can still be refused after
// the first went in, so a caller that needs both or neither runs this within a transaction.
bool WalletBatch::WriteKey(const CPubKey& vchPubKey, const CPrivKey& vchPrivKey, const CKeyMetadata& keyMeta)
{
    // A second key for the same public key stops here, with both records untouched.
    if (!WriteKeyMetadata(keyMeta, vchPubKey, false)) {
        return false;
    }

    // The hash beside the private key lets LoadKey confirm the pair by hashing instead of deriving
    // the public key again, which matters when many keys are loaded.
    return WriteCounted(std::make_pair(DBKeys::KEY, vchPubKey), std::make_pair(vchPrivKey, KeyPairHash(vchPubKey, vchPrivKey)), false);
}

// Replaces a plain key record by its encrypted form: metadata, encrypted record, then the erase of
// the plain one. With this order a refused encrypted write returns before the plain key is given
// up.
bool WalletBatch::WriteCryptedKey(const CPubKey& vchPubKey,
                                  const std::vector<unsigned char>& vchCryptedSecret,
                                  const CKeyMetadata& keyMeta)
{
    if (!WriteKeyMetadata(keyMeta, vchPubKey, true)) {
        return false;
    }

    // The checksum covers the encrypted bytes, so LoadCryptedKey can detect damage without knowing
    // the passphrase.
    const uint256 checksum = Hash(vchCryptedSecret);

    const auto key = std::make_pair(DBKeys::CRYPTED_KEY, vchPubKey);
    if (!WriteCounted(key, std::make_pair(vchCryptedSecret, checksum), false)) {
        // The record exists: a secret stored without its checksum gets one, when it is the
        // same secret (re-encrypting under the same master key and IV gives the same bytes).
        std::vector<unsigned char> val;
        // Only the leading byte vector of the value is decoded. A record with a checksum behind
        // the secret therefore reads the same as one without, and both take the path below.
        if (m_batch->Read(key, val) != DatabaseRead::FOUND) {
            return false;
        }
        // A different secret under the same public key is not replaced: the stored one may be the
        // only copy that the present master key can open.
        if (val != vchCryptedSecret) {
            return false;
        }
        if (!WriteCounted(key, std::make_pair(val, checksum), true)) {
            return false;
        }
    }
    // A plain copy that stays would leave the key in the clear under an encrypted wallet.
    return EraseCounted(std::make_pair(DBKeys::KEY, vchPubKey));
}

// The id is part of the key, so several master keys can coexist. Overwriting is allowed so that
// the same id can be stored again with a changed CMasterKey.
bool WalletBatch::WriteMasterKey(unsigned int nID, const CMasterKey& kMasterKey)
{
    return WriteCounted(std::make_pair(DBKeys::MASTER_KEY, nID), kMasterKey, true);
}

// Only the presence of this record counts: LoadWallet tests whether it is absent and ignores the
// byte. It also disregards the record in a wallet without master keys.
bool WalletBatch::WriteNewKeysDue()
{
    return WriteCounted(DBKeys::NEW_KEYS_DUE, MARKER);
}

bool WalletBatch::EraseNewKeysDue()
{
    return EraseCounted(DBKeys::NEW_KEYS_DUE);
}

// Works like the new-keys marker: the load sets m_rewrite_due from the record's presence, provided
// the wallet has a master key.
bool WalletBatch::WriteRewriteDue()
{
    return WriteCounted(DBKeys::REWRITE_DUE, MARKER);
}

bool WalletBatch::EraseRewriteDue()
{
    return EraseCounted(DBKeys::REWRITE_DUE);
}

// Keyed by the script's hash and never overwritten, so storing the same script a second time
// returns false. On load the stored hash is read but the script alone is handed on.
bool WalletBatch::WriteCScript(const uint160& hash, const CScript& redeemScript)
{
    return WriteCounted(std::make_pair(DBKeys::CSCRIPT, hash), redeemScript, false);
}

// A watched script has two records with the script itself as key, its metadata and a marker.
// LoadLegacyWalletRecords compares the number of metadata records with that of keys and watched
// scripts, so the two belong together.
bool WalletBatch::WriteWatchOnly(const CScript& dest, const CKeyMetadata& keyMeta)
{
    if (!WriteCounted(std::make_pair(DBKeys::WATCHMETA, dest), keyMeta)) {
        return false;
    }
    // The load registers the script only when this byte is the marker.
    return WriteCounted(std::make_pair(DBKeys::WATCHS, dest), MARKER);
}

bool WalletBatch::EraseWatchOnly(const CScript& dest)
{
    if (!EraseCounted(std::make_pair(DBKeys::WATCHMETA, dest))) {
        return false;
    }
    return EraseCounted(std::make_pair(DBKeys::WATCHS, dest));
}

bool WalletBatch::WriteBestBlock(const CBlockLocator& locator)
{
    // Always empty; readers fall back to the other. A refusal of it is the refusal of the
    // whole: an older file's stale locator there would be read first.
    if (!WriteCounted(DBKeys::BESTBLOCK, CBlockLocator())) return false;
    return WriteCounted(DBKeys::BESTBLOCK_NOMERKLE, locator);
}

// Files differ in which of the two records holds the locator. With a file written by
// WriteBestBlock the first read finds an empty vHave and the second record gives the answer. A
// filled first record wins. A failed database is reported at once, because the second record could
// be out of date beside a first one that was not seen.
DatabaseRead WalletBatch::ReadBestBlock(CBlockLocator& locator)
{
    const DatabaseRead first{m_batch->Read(DBKeys::BESTBLOCK, locator)};
    if (first == DatabaseRead::FAILED) return first;
    if (first == DatabaseRead::FOUND && !locator.vHave.empty()) return first;
    return m_batch->Read(DBKeys::BESTBLOCK_NOMERKLE, locator);
}

// LoadTxRecords reads this back into m_next_order_pos, the position for the next transaction.
bool WalletBatch::WriteOrderPosNext(int64_t nOrderPosNext)
{
    return WriteCounted(DBKeys::ORDERPOSNEXT, nOrderPosNext);
}

// Returns the DatabaseRead outcome instead of a bool, so the caller can tell an entry that is not
// there from a database that did not answer.
DatabaseRead WalletBatch::ReadPool(int64_t nPool, CKeyPool& keypool)
{
    return m_batch->Read(std::make_pair(DBKeys::POOL, nPool), keypool);
}

bool WalletBatch::WritePool(int64_t nPool, const CKeyPool& keypool)
{
    return WriteCounted(std::make_pair(DBKeys::POOL, nPool), keypool);
}

bool WalletBatch::ErasePool(int64_t nPool)
{
    return EraseCounted(std::make_pair(DBKeys::POOL, nPool));
}

// The key is the type string alone, so the file has room for one chain, that of the current seed.
// Chains of earlier seeds are not stored but rebuilt from the key metadata by CollectHDChain.
bool WalletBatch::WriteHDChain(const CHDChain& chain)
{
    return WriteCounted(DBKeys::HDCHAIN, chain);
}

namespace {
//! This program's client version, the last one assumed when the record is missing.
constexpr int LAST_CLIENT_VERSION{280303};
} // namespace

// LoadWallet compares this record with the constant and writes it anew when they differ.
bool WalletBatch::WriteLastClientVersion()
{
    return WriteCounted(DBKeys::VERSION, LAST_CLIENT_VERSION);
}

// LoadWallet refuses a file whose value is above FEATURE_LATEST before it reads any keys, so
// raising this number shuts out programs with a lower limit.
bool WalletBatch::WriteMinVersion(int nVersion)
{
    return WriteCounted(DBKeys::MINVERSION, nVersion);
}

// The direction selects the type string and the output type is one byte after it, so the key has
// one slot per pair of direction and type. The value is the id under which the descriptor's own
// records are stored.
bool WalletBatch::WriteActiveScriptPubKeyMan(uint8_t type, const uint256& id, bool internal)
{
    std::string key = internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK;
    return WriteCounted(make_pair(key, type), id);
}

// Removes the pointer to the manager only. The descriptor, its keys and its caches keep their
// records and are still loaded.
bool WalletBatch::EraseActiveScriptPubKeyMan(uint8_t type, bool internal)
{
    const std::string key{internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK};
    return EraseCounted(make_pair(key, type));
}

// The key holds the descriptor id before the public key, so the same public key can belong to
// several descriptors, and a prefix of type and id finds one descriptor's keys. An existing record
// is not replaced.
bool WalletBatch::WriteDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey)
{
    return WriteCounted(std::make_pair(DBKeys::WALLETDESCRIPTORKEY, std::make_pair(desc_id, pubkey)),
                        std::make_pair(privkey, KeyPairHash(pubkey, privkey)), false);
}

// The encrypted record goes in before the plain one is erased, so a refusal leaves the plain key
// where it was. In contrast to WriteCryptedKey, the secret is stored without a checksum.
bool WalletBatch::WriteCryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret)
{
    if (!WriteCounted(std::make_pair(DBKeys::WALLETDESCRIPTORCKEY, std::make_pair(desc_id, pubkey)), secret, false)) {
        return false;
    }
    // A plain copy that stays would leave the key in the clear under an encrypted wallet.
    return EraseCounted(std::make_pair(DBKeys::WALLETDESCRIPTORKEY, std::make_pair(desc_id, pubkey)));
}

// The id must be the one the script manager computes for this descriptor: the load compares the
// two and reports the file as corrupt when they differ.
bool WalletBatch::WriteDescriptor(const uint256& desc_id, const WalletDescriptor& descriptor)
{
    return WriteCounted(make_pair(DBKeys::WALLETDESCRIPTOR, desc_id), descriptor);
}

// Nested pairs are serialised flat, so the key reads type, id, key_exp_index, der_index. A parent
// record has the same key without the last four bytes, and ReadCacheItem tells the two apart by
// exactly that: ending after index 0 means a parent, a following 5 means derived item 5.
bool WalletBatch::WriteDescriptorDerivedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index, uint32_t der_index)
{
    return WriteCounted(std::make_pair(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, desc_id), std::make_pair(key_exp_index, der_index)), EncodedXPub(xpub));
}

bool WalletBatch::WriteDescriptorParentCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteCounted(std::make_pair(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, desc_id), key_exp_index), EncodedXPub(xpub));
}

// These keys have the same shape as those of parent items, so the separate type string is what
// keeps the two kinds apart.
bool WalletBatch::WriteDescriptorLastHardenedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteCounted(std::make_pair(std::make_pair(DBKeys::WALLETDESCRIPTORLHCACHE, desc_id), key_exp_index), EncodedXPub(xpub));
}

// Writes the parent, derived and last-hardened items one by one and stops at the first refusal.
// Items written before that stay unless the caller has a transaction to abort. An empty cache
// writes nothing and returns true.
bool WalletBatch::WriteDescriptorCacheItems(const uint256& desc_id, const DescriptorCache& cache)
{
    for (const auto& [key_exp_index, xpub] : cache.GetCachedParentExtPubKeys()) {
        if (!WriteDescriptorParentCache(xpub, desc_id, key_exp_index)) {
            return false;
        }
    }
    for (const auto& [key_exp_index, der_xpubs] : cache.GetCachedDerivedExtPubKeys()) {
        for (const auto& [der_index, xpub] : der_xpubs) {
            if (!WriteDescriptorDerivedCache(xpub, desc_id, key_exp_index, der_index)) {
                return false;
            }
        }
    }
    for (const auto& [key_exp_index, xpub] : cache.GetCachedLastHardenedExtPubKeys()) {
        if (!WriteDescriptorLastHardenedCache(xpub, desc_id, key_exp_index)) {
            return false;
        }
    }
    return true;
}

// The whole information is in the key, transaction hash and output index. The load does not read
// the marker, so erasing the record is the only way to unlock the coin in the file.
bool WalletBatch::WriteLockedUTXO(const COutPoint& output)
{
    return WriteCounted(std::make_pair(DBKeys::LOCKED_UTXO, std::make_pair(output.hash.ToUint256(), output.n)), MARKER);
}

bool WalletBatch::EraseLockedUTXO(const COutPoint& output)
{
    return EraseCounted(std::make_pair(DBKeys::LOCKED_UTXO, std::make_pair(output.hash.ToUint256(), output.n)));
}

// The state is held by the record's existence: true writes it and false erases it. The load looks
// at the "used" part of the key and not at the value.
bool WalletBatch::WriteAddressPreviouslySpent(const CTxDestination& dest, bool previously_spent)
{
    auto key{std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(dest), std::string("used")))};
    return previously_spent ? WriteCounted(key, std::string("1")) : EraseCounted(key);
}

// The "rr" in front keeps a request's id apart from the "used" mark of the same address. An id of
// "7" is stored as "rr7", and the load drops the first two characters to get "7" back.
bool WalletBatch::WriteAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& receive_request)
{
    return WriteCounted(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(dest), "rr" + id)), receive_request);
}

bool WalletBatch::EraseAddressReceiveRequest(const CTxDestination& dest, const std::string& id)
{
    return EraseCounted(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(dest), "rr" + id)));
}

// Covers the "used" mark and the receive requests of one address together, as they share the
// prefix of type and address. The label and purpose are stored under other types and stay.
bool WalletBatch::EraseAddressData(const CTxDestination& dest)
{
    // The serialised address carries its length, so a longer address never shares the prefix.
    DataStream prefix;
    prefix << DBKeys::DESTDATA << EncodeDestination(dest);
    return m_batch->ErasePrefix(prefix);
}

// One master key record is enough to count as encrypted, so the cursor is moved a single step. A
// missing cursor or a failed step gives false, as an absent record does.
bool WalletBatch::IsEncrypted()
{
    DataStream prefix;
    prefix << DBKeys::MASTER_KEY;
    if (auto cursor = m_batch->GetNewPrefixCursor(prefix)) {
        DataStream k, v;
        if (cursor->Next(k, v) == DatabaseCursor::Status::MORE) return true;
    }
    return false;
}

// LoadWallet reads this before any key record, because the descriptor flag decides whether legacy
// records are loaded or must not exist.
bool WalletBatch::WriteWalletFlags(const uint64_t flags)
{
    return WriteCounted(DBKeys::FLAGS, flags);
}

// Runs func between begin and commit of the given batch. func has to make its changes through the
// batch it receives, for only those are undone, and must leave the transaction open: committing or
// aborting is done here according to its result. Callers get false for any failure and find the
// failed step in the debug log.
bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func)
{
    if (!batch.TxnBegin()) {
        LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "Error: cannot create db txn for %s\n", process_desc);
        return false;
    }

    if (!func(batch)) {
        LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "Error: %s failed\n", process_desc);
        // Takes back what func wrote before it gave up, so a false result leaves none of its
        // changes behind.
        batch.TxnAbort();
        return false;
    }

    if (!batch.TxnCommit()) {
        LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "Error: cannot commit db txn for %s\n", process_desc);
        return false;
    }

    return true;
}

// Uses a batch of its own that ends with the call, so this must not be used to extend a
// transaction the caller has open on another batch.
bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func)
{
    WalletBatch batch(database);
    return RunWithinTxn(batch, process_desc, func);
}

// The types are erased in one transaction, and all_of stops at the first failure, which then
// undoes the types already erased. An empty set commits an empty transaction and returns true.
bool WalletBatch::EraseRecords(const std::unordered_set<std::string>& types)
{
    return RunWithinTxn(*this, "erase records", [&types](WalletBatch& self) {
        return std::all_of(types.begin(), types.end(), [&self](const std::string& type) {
            DataStream prefix;
            // The serialised type contains its length, so erasing "key" leaves "keymeta" records
            // alone.
            prefix << type;
            return self.m_batch->ErasePrefix(prefix);
        });
    });
}

// On a batch made with Gathered this starts collecting in memory; otherwise it opens a transaction
// of the database's own batch.
bool WalletBatch::TxnBegin()
{
    return m_batch->TxnBegin();
}

bool WalletBatch::TxnCommit()
{
    return m_batch->TxnCommit();
}

bool WalletBatch::TxnAbort()
{
    return m_batch->TxnAbort();
}

// Gives each loaded wallet's database a chance to flush. Overlapping calls do not wait for each
// other: the later one returns at once, since the round already running does the work.
void MaybeCompactWalletDB(WalletContext& context)
{
    static std::atomic<bool> running(false);
    // exchange returns the old value and sets the new one in a single step, so of two simultaneous
    // callers exactly one sees false and goes on.
    if (running.exchange(true)) {
        return;
    }

    for (const std::shared_ptr<CWallet>& pwallet : GetWallets(context)) {
        pwallet->GetDatabase().FlushIfQuiet();
    }

    // Has to be reached after each round, because a flag that stayed set would turn all later
    // calls into no-ops.
    running = false;
}
} // namespace wallet

namespace wallet {
namespace {
using LoadFunc = std::function<DBErrors(CWallet* pwallet, DataStream& key, DataStream& value, std::string& err)>;

// What one pass over a record type yields: its worst outcome and how many records it met. Records
// that failed to load are counted too.
struct LoadResult {
    DBErrors m_result{DBErrors::LOADED};
    int m_records{0};
};


// Depends on DBErrors listing its values from mild to severe, with LOADED lowest. The comparisons
// with MINOR_ERRORS further down rest on the same order, so moving an enumerator changes which
// loads are accepted.
DBErrors Worst(DBErrors a, DBErrors b) { return std::max(a, b); }

// Walks the records under prefix and hands each to load_func with the type already taken off its
// key. A bad record does not end the walk: the rest is still loaded, and the worst outcome is
// kept. Exceptions thrown by load_func are not caught here; they reach the handler in LoadWallet,
// which reports the file as corrupt.
LoadResult LoadRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& key, DataStream& prefix, LoadFunc load_func)
{
    LoadResult result;
    DataStream ssKey;
    DataStream ssValue{};

    // An empty prefix would match the whole file and run into records of other types.
    assert(!prefix.empty());
    std::unique_ptr<DatabaseCursor> cursor = batch.GetNewPrefixCursor(prefix);
    if (!cursor) {
        pwallet->WalletLogPrintf(VLLog::Level::Error, "Error getting database cursor for '%s' records\n", key);
        result.m_result = DBErrors::CORRUPTED;
        return result;
    }

    while (true) {
        DatabaseCursor::Status status = cursor->Next(ssKey, ssValue);
        if (status == DatabaseCursor::Status::DONE) break;
        // After a failed step the remaining records are out of reach, so the pass ends as corrupt
        // instead of passing for a short but complete one.
        if (status == DatabaseCursor::Status::FAIL) {
            pwallet->WalletLogPrintf(VLLog::Level::Error, "Error reading next '%s' record for wallet database\n", key);
            result.m_result = DBErrors::CORRUPTED;
            return result;
        }
        std::string type;
        // Consumes the type, so that load_func starts reading at the identifying fields.
        ssKey >> type;
        // Holds because the prefix begins with the complete serialised type; a caller passing a
        // prefix of another type is a programming error.
        assert(type == key);
        std::string error;
        const DBErrors record_res = load_func(pwallet, ssKey, ssValue, error);
        if (record_res != DBErrors::LOADED) {
            pwallet->WalletLogPrintf("%s\n", error);
        }
        result.m_result = Worst(result.m_result, record_res);
        ++result.m_records;
    }
    return result;
}

// Covers all records of a type by using the serialised type as the prefix: for "tx" that is the
// bytes 02 74 78.
LoadResult LoadRecords(CWallet* pwallet, DatabaseBatch& batch, const std::string& key, LoadFunc load_func)
{
    DataStream prefix;
    prefix << key;
    return LoadRecords(pwallet, batch, key, prefix, load_func);
}

/** A descriptor wallet holds no record of the legacy types. */
DBErrors CheckNoLegacyRecords(CWallet* pwallet, DatabaseBatch& batch)
{
    // The first type with a record ends the check. The types come from an unordered set, so when
    // several are present it is not fixed which one is met first.
    for (const auto& type : DBKeys::LEGACY_TYPES) {
        DataStream prefix;
        prefix << type;
        std::unique_ptr<DatabaseCursor> cursor = batch.GetNewPrefixCursor(prefix);
        if (!cursor) {
            pwallet->WalletLogPrintf(VLLog::Level::Error, "Error getting database cursor for '%s' records\n", type);
            return DBErrors::CORRUPTED;
        }
        DataStream key;
        DataStream value{};
        // Anything but a clean end of the walk counts as an entry here, a failed step included.
        if (cursor->Next(key, value) != DatabaseCursor::Status::DONE) {
            pwallet->WalletLogPrintf(VLLog::Level::Error, "Error: Unexpected legacy entry found in descriptor wallet %s. The wallet might have been tampered with or created with malicious intent.\n",
                                     pwallet->GetName());
            return DBErrors::LEGACY_RECORD_IN_DESCRIPTOR_WALLET;
        }
    }
    return DBErrors::LOADED;
}

/** Raises the collected chain of the metadata's seed to the key's position; the key's own
 *  metadata is loaded whatever its path. */
DBErrors CollectHDChain(std::map<CKeyID, CHDChain>& hd_chains, const CKeyMetadata& keyMeta, std::string& err)
{
    // Metadata without a seed or a path says nothing about a chain position. It is no error, and
    // no chain is created for it.
    if (keyMeta.nVersion < CKeyMetadata::VERSION_WITH_HDDATA || keyMeta.hd_seed_id.IsNull() || keyMeta.hdKeypath.empty()) {
        return DBErrors::LOADED;
    }
    uint32_t index = 0;
    bool internal = false;
    // The paths "s" and "m" stand for the seed itself and skip the checks. With index 0 and
    // internal false they still create the seed's chain and bring its external counter to at least
    // 1.
    if (keyMeta.hdKeypath != "s" && keyMeta.hdKeypath != "m") {
        std::vector<uint32_t> path;
        // The path kept in the key origin is preferred; the text form is parsed only for metadata
        // without one.
        if (keyMeta.has_key_origin) {
            path = keyMeta.key_origin.path;
        } else if (!ParseHDKeypath(keyMeta.hdKeypath, path)) {
            err = "Error reading wallet database: keymeta with invalid HD keypath";
            return DBErrors::MINOR_ERRORS;
        }
        // The expected form is m/0'/c'/i', where c is 0 for external and 1 for internal keys. With
        // m/0'/1'/7' the path is 0x80000000, 0x80000001, 0x80000007. Other shapes are reported as
        // minor errors and do not touch the counters.
        if (path.size() != 3) {
            err = "Error reading wallet database: keymeta found with unexpected path";
            return DBErrors::MINOR_ERRORS;
        }
        if (path[0] != 0x80000000) {
            err = strprintf("Unexpected path index of 0x%08x (expected 0x80000000) for the element at index 0", path[0]);
            return DBErrors::MINOR_ERRORS;
        }
        if (path[1] != 0x80000000 && path[1] != (1 | 0x80000000)) {
            err = strprintf("Unexpected path index of 0x%08x (expected 0x80000000 or 0x80000001) for the element at index 1", path[1]);
            return DBErrors::MINOR_ERRORS;
        }
        if ((path[2] & 0x80000000) == 0) {
            err = strprintf("Unexpected path index of 0x%08x (expected to be greater than or equal to 0x80000000)", path[2]);
            return DBErrors::MINOR_ERRORS;
        }
        internal = path[1] == (1 | 0x80000000);
        // Removes the hardened bit, so 0x80000007 gives index 7.
        index = path[2] & ~0x80000000;
    }

    // The first key of a seed creates the chain and later ones find it, so the records may come in
    // any order.
    auto [it, inserted] = hd_chains.try_emplace(keyMeta.hd_seed_id);
    CHDChain& chain = it->second;
    if (inserted) {
        chain.nVersion = CHDChain::VERSION_HD_BASE;
        chain.seed_id = keyMeta.hd_seed_id;
    }
    if (internal) {
        // One internal key proves that the chain keeps separate internal and external counters, so
        // the version is raised from the base one set above.
        chain.nVersion = CHDChain::VERSION_HD_CHAIN_SPLIT;
        // The counter is the next free index, one past the highest seen: keys 0, 7 and 3 leave it
        // at 8. The sum cannot overflow, as index is below 0x80000000 once the hardened bit is
        // gone.
        chain.nInternalChainCounter = std::max(chain.nInternalChainCounter, index + 1);
    } else {
        chain.nExternalChainCounter = std::max(chain.nExternalChainCounter, index + 1);
    }
    return DBErrors::LOADED;
}

/** A pass whose records, a key part and a value part, go to the legacy store as they are. */
template <typename K, typename V>
LoadFunc HandToLegacyStore(std::function<void(LegacyDataSPKM&, const K&, const V&)> hand)
{
    // The returned pass copies hand and creates the legacy store when its first record arrives, so
    // a wallet without such records gets no store from it. A record that cannot be decoded throws,
    // and no record is reported as a lesser error.
    return [hand](CWallet* pwallet, DataStream& key, DataStream& value, std::string&) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        K k;
        key >> k;
        V v;
        value >> v;
        hand(*pwallet->GetOrCreateLegacyDataSPKM(), k, v);
        return DBErrors::LOADED;
    };
}

// Loads the key material of a wallet without descriptors, type by type. The HD chain comes first
// because the inactive chains are later told apart by its seed. The record counts of the key,
// script and metadata passes are compared at the end.
DBErrors LoadLegacyWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    // A descriptor wallet loads nothing here; it is only checked for records that do not belong in
    // it.
    if (pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return CheckNoLegacyRecords(pwallet, batch);

    DBErrors result = DBErrors::LOADED;

    LoadResult hd_chain_res = LoadRecords(pwallet, batch, DBKeys::HDCHAIN,
                                          [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
                                              return LoadHDChain(pwallet, value, err) ? DBErrors::LOADED : DBErrors::CORRUPTED;
                                          });
    result = Worst(result, hd_chain_res.m_result);

    LoadResult key_res = LoadRecords(pwallet, batch, DBKeys::KEY,
                                     [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
                                         return LoadKey(pwallet, key, value, err) ? DBErrors::LOADED : DBErrors::CORRUPTED;
                                     });
    result = Worst(result, key_res.m_result);

    LoadResult ckey_res = LoadRecords(pwallet, batch, DBKeys::CRYPTED_KEY,
                                      [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
                                          return LoadCryptedKey(pwallet, key, value, err) ? DBErrors::LOADED : DBErrors::CORRUPTED;
                                      });
    result = Worst(result, ckey_res.m_result);

    LoadResult script_res = LoadRecords(pwallet, batch, DBKeys::CSCRIPT,
                                        [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err)
                                            EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
                                            uint160 hash;
                                            key >> hash;
                                            CScript script;
                                            value >> script;
                                            // A script that the store does not take is a minor
                                            // error: keys and the remaining scripts are still
                                            // loaded.
                                            if (!pwallet->GetOrCreateLegacyDataSPKM()->LoadCScript(script)) {
                                                err = "Error reading wallet database: LegacyDataSPKM::LoadCScript failed";
                                                return DBErrors::MINOR_ERRORS;
                                            }
                                            return DBErrors::LOADED;
                                        });
    result = Worst(result, script_res.m_result);

    // Encrypted keys of these two versions were written in a form that needs a rewrite.
    if (ckey_res.m_records > 0 && (last_client == 40000 || last_client == 50000)) {
        // Worst only raises the result, so a more severe error from the passes above is not hidden
        // by the request for a rewrite.
        result = Worst(result, DBErrors::REWRITE_REQUIRED);
    }

    // The chains of earlier seeds, rebuilt from the paths kept in the key metadata.
    std::map<CKeyID, CHDChain> hd_chains;
    LoadResult keymeta_res = LoadRecords(pwallet, batch, DBKeys::KEYMETA,
                                         [&hd_chains](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err)
                                             EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
                                             CPubKey vchPubKey;
                                             key >> vchPubKey;
                                             CKeyMetadata keyMeta;
                                             value >> keyMeta;
                                             // Comes before CollectHDChain, whose complaint about
                                             // a path then does not cost the key its metadata.
                                             pwallet->GetOrCreateLegacyDataSPKM()->LoadKeyMetadata(vchPubKey.GetID(), keyMeta);
                                             return CollectHDChain(hd_chains, keyMeta, err);
                                         });
    result = Worst(result, keymeta_res.m_result);

    if (!hd_chains.empty()) {
        LegacyDataSPKM* legacy_spkm = pwallet->GetLegacyDataSPKM();
        if (legacy_spkm) {
            for (const auto& [seed_id, chain] : hd_chains) {
                // The current seed's chain came from its own record with its stored counters, so
                // the rebuilt copy of it is left out and only other seeds are added as inactive.
                if (seed_id != legacy_spkm->GetHDChain().seed_id) legacy_spkm->AddInactiveHDChain(chain);
            }
        } else {
            pwallet->WalletLogPrintf("Inactive HD Chains found but no Legacy ScriptPubKeyMan\n");
            result = DBErrors::CORRUPTED;
        }
    }

    LoadResult watch_script_res = LoadRecords(pwallet, batch, DBKeys::WATCHS, HandToLegacyStore<CScript, uint8_t>([](LegacyDataSPKM& spkm, const CScript& script, uint8_t fYes) {
                                                  // A record with another byte is passed over without
                                                  // an error, though it still counts as a record of
                                                  // this pass.
                                                  if (fYes == '1') spkm.LoadWatchOnly(script);
                                              }));
    result = Worst(result, watch_script_res.m_result);

    LoadResult watch_meta_res = LoadRecords(pwallet, batch, DBKeys::WATCHMETA, HandToLegacyStore<CScript, CKeyMetadata>([](LegacyDataSPKM& spkm, const CScript& script, const CKeyMetadata& meta) {
                                                spkm.LoadScriptMetadata(CScriptID(script), meta);
                                            }));
    result = Worst(result, watch_meta_res.m_result);

    LoadResult pool_res = LoadRecords(pwallet, batch, DBKeys::POOL, HandToLegacyStore<int64_t, CKeyPool>([](LegacyDataSPKM& spkm, int64_t index, const CKeyPool& keypool) {
                                          spkm.LoadKeyPool(index, keypool);
                                      }));
    result = Worst(result, pool_res.m_result);

    // The default key is no longer used; it is only checked.
    LoadResult default_key_res = LoadRecords(pwallet, batch, DBKeys::DEFAULTKEY,
                                             [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
                                                 CPubKey default_pubkey;
                                                 // Caught on the spot so that an undecodable default
                                                 // key is reported with its own text and the later
                                                 // passes still run, instead of the exception ending
                                                 // the load.
                                                 try {
                                                     value >> default_pubkey;
                                                 } catch (const std::exception& e) {
                                                     err = e.what();
                                                     return DBErrors::CORRUPTED;
                                                 }
                                                 if (!default_pubkey.IsValid()) {
                                                     err = "Error reading wallet database: Default Key corrupt";
                                                     return DBErrors::CORRUPTED;
                                                 }
                                                 return DBErrors::LOADED;
                                             });
    result = Worst(result, default_key_res.m_result);

    LoadResult wkey_res = LoadRecords(pwallet, batch, DBKeys::OLD_KEY,
                                      [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
                                          // Such a record is not decoded at all. Its presence
                                          // alone fails the load.
                                          err = "Found unsupported 'wkey' record, try loading with an older version";
                                          return DBErrors::FAILED;
                                      });
    result = Worst(result, wkey_res.m_result);

    // The totals and the birth time only matter for a wallet that can be used, so they are skipped
    // after anything worse than a minor error.
    if (result <= DBErrors::MINOR_ERRORS) {
        pwallet->WalletLogPrintf("Legacy Wallet Keys: %u plaintext, %u encrypted, %u w/ metadata, %u total.\n",
                                 key_res.m_records, ckey_res.m_records, keymeta_res.m_records, key_res.m_records + ckey_res.m_records);
        // Keys or scripts without metadata have no known birth time.
        if (key_res.m_records + ckey_res.m_records + watch_script_res.m_records != keymeta_res.m_records + watch_meta_res.m_records) {
            // Reached when the counts differ. With 3 plain keys, 2 watched scripts and 4 metadata
            // records, 5 does not equal 4, so at least one birth time is missing and 1 is given as
            // the first key's time.
            if (LegacyScriptPubKeyMan* spk_man = pwallet->GetLegacyScriptPubKeyMan()) {
                // The wallet's mutex is already held at this point, so the order is wallet first,
                // key maps second.
                std::lock_guard<RecursiveMutex> lock(spk_man->cs_KeyMaps);
                spk_man->UpdateTimeFirstKey(1);
            }
        }
    }
    return result;
}

/** The records of one descriptor: the type, then the descriptor id. */
DataStream MakeRecordPrefix(const std::string& type, const uint256& id)
{
    // The id has a fixed length of 32 bytes and follows a type that carries its own length, so the
    // prefix cannot match the records of another descriptor.
    DataStream prefix;
    prefix << type << id;
    return prefix;
}

/** An extended key from the first 74 bytes of a stored byte string, zero-filled when shorter. */
CExtPubKey ReadCachedXPub(DataStream& value)
{
    std::vector<unsigned char> ser_xpub;
    value >> ser_xpub;
    // Decode gets a bare pointer and no length, so the buffer must hold a full encoding. A stored
    // string of 10 bytes is padded to 74, while one of 80 keeps its size and its tail is not read.
    ser_xpub.resize(std::max<size_t>(ser_xpub.size(), VIP32_EXTKEY_SIZE));
    CExtPubKey xpub;
    xpub.Decode(ser_xpub.data());
    return xpub;
}

/** The public key of a descriptor key record, whose key holds the descriptor id first. */
CPubKey ReadKeyRecordPubKey(DataStream& key, const uint256& id)
{
    uint256 desc_id;
    CPubKey pubkey;
    key >> desc_id;
    // Guaranteed by the caller's prefix, which contains this id. The field still has to be read to
    // bring the stream to the public key.
    assert(desc_id == id);
    key >> pubkey;
    return pubkey;
}

/** A cache record of a descriptor: a parent item, or with a further index in its key a derived one. */
void ReadCacheItem(const uint256& id, DataStream& key, DataStream& value, DescriptorCache& cache)
{
    bool parent = true;
    uint256 desc_id;
    uint32_t key_exp_index;
    uint32_t der_index;
    key >> desc_id;
    assert(desc_id == id);
    key >> key_exp_index;
    // A derived item carries a further index; anything less is a parent item.
    try {
        // Reading past the end of the key throws, and that is the test: with nothing left after
        // key_exp_index, parent stays true.
        key >> der_index;
        parent = false;
    } catch (...) {
    }
    const CExtPubKey xpub = ReadCachedXPub(value);
    if (parent) {
        cache.CacheParentExtPubKey(key_exp_index, xpub);
    } else {
        cache.CacheDerivedExtPubKey(key_exp_index, der_index, xpub);
    }
}

/** A last-hardened cache record of a descriptor. */
void ReadLastHardenedCacheItem(const uint256& id, DataStream& key, DataStream& value, DescriptorCache& cache)
{
    uint256 desc_id;
    uint32_t key_exp_index;
    key >> desc_id;
    assert(desc_id == id);
    key >> key_exp_index;
    cache.CacheLastHardenedExtPubKey(key_exp_index, ReadCachedXPub(value));
}

/** Calls `each` on the key (past its type) and value of every record under prefix; false when the
 *  cursor fails or a record of another type shows up. Logs nothing. */
template <typename Each>
bool ReadRecordsQuietly(DatabaseBatch& batch, const std::string& type, DataStream& prefix, Each each)
{
    std::unique_ptr<DatabaseCursor> cursor = batch.GetNewPrefixCursor(prefix);
    if (!cursor) return false;
    DataStream key;
    DataStream value;
    while (true) {
        const DatabaseCursor::Status status = cursor->Next(key, value);
        if (status == DatabaseCursor::Status::DONE) return true;
        if (status == DatabaseCursor::Status::FAIL) return false;
        std::string record_type;
        key >> record_type;
        // Reports a foreign type by returning false where LoadRecords would assert, since the load
        // that follows reads the records again and gives the error.
        if (record_type != type) return false;
        each(key, value);
    }
}

/** Every descriptor's cached range expanded ahead of the load, all of them at once over the cores:
 *  expanded one descriptor after another, each waited for its slowest thread and started its
 *  threads anew. Reads the records the load then reads again and logs nothing: a descriptor whose
 *  records do not read here is left out, and the load expands it itself and reports what it finds. */
std::map<uint256, std::vector<CacheExpansion>> ExpandDescriptorCaches(DatabaseBatch& batch, const std::function<bool()>& interrupted)
{
    // Keeps a descriptor and its cache together under its id until the expansion is done, as the
    // ranges built below point into both.
    struct Item {
        uint256 id;
        WalletDescriptor desc;
        DescriptorCache cache;
    };
    std::vector<Item> items;
    std::map<uint256, std::vector<CacheExpansion>> out;
    try {
        DataStream prefix;
        prefix << DBKeys::WALLETDESCRIPTOR;
        if (!ReadRecordsQuietly(batch, DBKeys::WALLETDESCRIPTOR, prefix, [&items](DataStream& key, DataStream& value) {
                Item item;
                try {
                    key >> item.id;
                    value >> item.desc;
                } catch (const std::exception&) {
                    // Leaves only this record out; the walk goes on with the next one, and the
                    // load proper reports the record.
                    return;
                }
                // Without a parsed descriptor there is nothing to expand, and the pointer taken
                // for the range below would be null.
                if (item.desc.descriptor) items.push_back(std::move(item));
            })) {
            return out;
        }
        std::vector<CacheExpansionRange> ranges;
        // items is complete by now and must not grow from here on, because each range keeps the
        // address of a cache inside the vector.
        for (Item& item : items) {
            DataStream cache_prefix = MakeRecordPrefix(DBKeys::WALLETDESCRIPTORCACHE, item.id);
            DataStream lh_prefix = MakeRecordPrefix(DBKeys::WALLETDESCRIPTORLHCACHE, item.id);
            // out is still empty here, so a walk that fails gives up the preparation for all
            // descriptors and leaves the expansion to the load.
            if (!ReadRecordsQuietly(batch, DBKeys::WALLETDESCRIPTORCACHE, cache_prefix, [&item](DataStream& key, DataStream& value) { ReadCacheItem(item.id, key, value, item.cache); }) ||
                !ReadRecordsQuietly(batch, DBKeys::WALLETDESCRIPTORLHCACHE, lh_prefix, [&item](DataStream& key, DataStream& value) { ReadLastHardenedCacheItem(item.id, key, value, item.cache); })) {
                return out;
            }
            ranges.push_back({item.desc.descriptor.get(), &item.cache, item.desc.range_start, item.desc.range_end});
        }
        std::vector<std::vector<CacheExpansion>> expansions{ExpandFromCacheRanges(ranges, interrupted)};
        // One range was pushed per item in the same order, so results and items are matched by
        // position.
        for (size_t i = 0; i < items.size(); ++i) out.emplace(items[i].id, std::move(expansions[i]));
    } catch (const std::exception&) {
        // Expansions made so far are dropped as well: this step only saves time, and the load gets
        // by without it.
        out.clear();
    }
    return out;
}

// Loads each descriptor together with its caches and keys before moving on to the next. The caches
// are expanded beforehand for all descriptors at once, and the result is looked up by id inside
// the pass. Nested passes open their own cursors on the same batch while the outer one is still
// walking, so the batch has to allow several at a time.
DBErrors LoadDescriptorWalletRecords(CWallet* pwallet, DatabaseBatch& batch, int last_client) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    int num_keys = 0;
    int num_ckeys = 0;
    // A large wallet's read takes long: a stop ends it here, before anything was loaded from it.
    const auto interrupted{[pwallet] { return pwallet->TopUpInterrupted(); }};
    std::map<uint256, std::vector<CacheExpansion>> expanded{ExpandDescriptorCaches(batch, interrupted)};
    // LoadWallet asks for the interruption again after this return and then sets the text that
    // explains the failure.
    if (interrupted()) return DBErrors::FAILED;
    size_t scripts{0};
    // An estimate that takes the first expansion's number of scripts for the whole range: 1000
    // expansions whose first has 2 scripts add 2000. The empty case is split off because front()
    // of an empty vector is undefined.
    for (const auto& [id, expansions] : expanded) scripts += expansions.empty() ? 0 : expansions.size() * expansions.front().scripts.size();
    pwallet->ReserveScriptOwners(scripts);
    LoadResult desc_res = LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTOR,
        [&batch, &num_keys, &num_ckeys, &last_client, &expanded](CWallet* pwallet, DataStream& key, DataStream& value, std::string& strErr)
            EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        DBErrors result = DBErrors::LOADED;

        uint256 id;
        key >> id;
        WalletDescriptor desc;
        try {
            value >> desc;
        } catch (const std::ios_base::failure& e) {
            strErr = strprintf("Error: Unrecognized descriptor found in wallet %s. ", pwallet->GetName());
            // A file last used by a higher client version suggests a newer kind of descriptor;
            // otherwise damage or an incompatible build is the likelier cause, and the message
            // says so.
            strErr += (last_client > LAST_CLIENT_VERSION) ? "The wallet might had been created on a newer version. " :
                      "The database might be corrupted or the software version is not compatible with one of your wallet descriptors. ";
            strErr += "Please try running the latest software version";
            strErr = strprintf("%s\nDetails: %s", strErr, e.what());
            // Ends this descriptor only: the walk goes on, so further ones are still tried. The
            // code of its own lets LoadWallet tell this case from damage.
            return DBErrors::UNREADABLE_DESCRIPTOR;
        }
        DescriptorScriptPubKeyMan& spk_man = pwallet->LoadDescriptorScriptPubKeyMan(id, desc);

        // The cache and key records below are found by the stored id. If it differed from the
        // computed one, they would be attached to a descriptor they do not belong to.
        if (spk_man.GetID() != id) {
            strErr = "The descriptor ID calculated by the wallet differs from the one in DB";
            return DBErrors::CORRUPTED;
        }
        // As read, before the cache can move its range.
        spk_man.SetRecordStored();

        // Starts empty for each descriptor and is filled by the two passes below, parent and
        // derived items first, last-hardened ones second, before the manager receives it as a
        // whole.
        DescriptorCache cache;

        DataStream prefix = MakeRecordPrefix(DBKeys::WALLETDESCRIPTORCACHE, id);
        LoadResult cache_res = LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORCACHE, prefix,
            [&id, &cache](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            ReadCacheItem(id, key, value, cache);
            return DBErrors::LOADED;
        });
        result = Worst(result, cache_res.m_result);

        prefix = MakeRecordPrefix(DBKeys::WALLETDESCRIPTORLHCACHE, id);
        LoadResult lh_cache_res = LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORLHCACHE, prefix,
            [&id, &cache](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
            ReadLastHardenedCacheItem(id, key, value, cache);
            return DBErrors::LOADED;
        });
        result = Worst(result, lh_cache_res.m_result);

        const auto ahead = expanded.find(id);
        // The manager under this id was created above as a descriptor manager, so the cast holds.
        // An id without a prepared expansion passes nullptr, and the manager then expands from the
        // cache itself.
        static_cast<DescriptorScriptPubKeyMan*>(pwallet->GetScriptPubKeyMan(id))->SetCache(cache, ahead != expanded.end() ? &ahead->second : nullptr);

        prefix = MakeRecordPrefix(DBKeys::WALLETDESCRIPTORKEY, id);
        LoadResult key_res = LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORKEY, prefix,
            [&id, &spk_man](CWallet* pwallet, DataStream& key, DataStream& value, std::string& strErr) {
            const CPubKey pubkey = ReadKeyRecordPubKey(key, id);
            if (!pubkey.IsValid()) {
                strErr = "Error reading wallet database: descriptor unencrypted key CPubKey corrupt";
                return DBErrors::CORRUPTED;
            }
            CKey privkey;
            CPrivKey pkey;
            uint256 hash;
            value >> pkey;
            // The hash is mandatory here, unlike in LoadKey. A record that ends before it throws,
            // and the load ends as corrupt.
            value >> hash;

            // The stored hash vouches for the pair, so the public key is not derived again.
            std::vector<unsigned char> to_hash;
            to_hash.reserve(pubkey.size() + pkey.size());
            to_hash.insert(to_hash.end(), pubkey.begin(), pubkey.end());
            to_hash.insert(to_hash.end(), pkey.begin(), pkey.end());
            // The bytes are joined in the order that WriteDescriptorKey hashes them through
            // KeyPairHash, public key first.
            if (Hash(to_hash) != hash) {
                strErr = "Error reading wallet database: descriptor unencrypted key CPubKey/CPrivKey corrupt";
                return DBErrors::CORRUPTED;
            }
            // The last argument skips deriving the public key, which is justified only by the
            // matching hash just above.
            if (!privkey.Load(pkey, pubkey, true)) {
                strErr = "Error reading wallet database: descriptor unencrypted key CPrivKey corrupt";
                return DBErrors::CORRUPTED;
            }
            spk_man.AddKey(pubkey.GetID(), privkey);
            return DBErrors::LOADED;
        });
        result = Worst(result, key_res.m_result);
        num_keys += key_res.m_records;

        prefix = MakeRecordPrefix(DBKeys::WALLETDESCRIPTORCKEY, id);
        LoadResult ckey_res = LoadRecords(pwallet, batch, DBKeys::WALLETDESCRIPTORCKEY, prefix,
            [&id, &spk_man](CWallet* pwallet, DataStream& key, DataStream& value, std::string& strErr) {
            const CPubKey pubkey = ReadKeyRecordPubKey(key, id);
            if (!pubkey.IsValid()) {
                strErr = "Error reading wallet database: descriptor encrypted key CPubKey corrupt";
                return DBErrors::CORRUPTED;
            }
            std::vector<unsigned char> privkey;
            value >> privkey;
            // The secret is taken over as stored. Nothing is decrypted while loading, so whether
            // it fits the master key does not show here.
            spk_man.AddCryptedKey(pubkey.GetID(), pubkey, privkey);
            return DBErrors::LOADED;
        });
        result = Worst(result, ckey_res.m_result);
        num_ckeys += ckey_res.m_records;

        return result;
    });
    if (desc_res.m_result <= DBErrors::MINOR_ERRORS) {
        pwallet->WalletLogPrintf("Descriptors: %u, Descriptor Keys: %u plaintext, %u encrypted, %u total.\n",
                                 desc_res.m_records, num_keys, num_ckeys, num_keys + num_ckeys);
    }
    // Holds the outcomes of the nested passes too, since each record's result is the worst of its
    // own caches and keys.
    return desc_res.m_result;
}

/** The address book's entries as the "name" pass met their address texts, in the cursor's key
 *  order, which the "purpose" pass shares: there a text is matched by a walk beside its
 *  records instead of being decoded and searched for again. A text the walk does not meet is
 *  decoded as before, so the order only decides how often that happens. */
class NamedEntries
{
    // The pointers lead into the wallet's address book, so that container has to keep its elements
    // in place while more entries are added, and none may be removed before the purpose pass is
    // over.
    std::vector<std::pair<std::string, CAddressBookEntry*>> m_entries;
    // Moves forward only. It therefore relies on the purpose records coming in the same order as
    // the name records did.
    size_t m_next{0};

    //! The order of the keys' serialised texts: their length byte first.
    static bool KeyBefore(const std::string& a, const std::string& b)
    {
        // A serialised string starts with its length, so "zz" (02 7a 7a) sorts before "aaa" (03 61
        // 61 61), the reverse of plain string order.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }

public:
    void Add(std::string text, CAddressBookEntry& entry) { m_entries.emplace_back(std::move(text), &entry); }

    // Skips the names that sort before text and then looks at the next one. With names A, C, D and
    // purposes B, C of equal length, B passes A, stops at C and is decoded instead, while C
    // matches at once. The position is not advanced on a match.
    CAddressBookEntry& Entry(CWallet& wallet, const std::string& text) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
    {
        while (m_next < m_entries.size() && KeyBefore(m_entries[m_next].first, text)) ++m_next;
        if (m_next < m_entries.size() && m_entries[m_next].first == text) return *m_entries[m_next].second;
        // An address with a purpose but no name arrives here, and the index operator creates its
        // entry.
        return wallet.m_address_book[DecodeDestination(text)];
    }
};

// Builds the address book in three passes. Names come first because they fill the list that the
// purpose pass walks beside; the destination data is independent of both.
DBErrors LoadAddressBookRecords(CWallet* pwallet, DatabaseBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    DBErrors result = DBErrors::LOADED;

    NamedEntries named;
    LoadResult name_res = LoadRecords(pwallet, batch, DBKeys::NAME,
        [&named](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        std::string str_address;
        key >> str_address;
        std::string label;
        value >> label;
        CAddressBookEntry& entry{pwallet->m_address_book[DecodeDestination(str_address)]};
        entry.SetLabel(std::move(label));
        // str_address may be moved away because its decoding two lines above was the last use.
        named.Add(std::move(str_address), entry);
        return DBErrors::LOADED;
    });
    result = Worst(result, name_res.m_result);

    LoadResult purpose_res = LoadRecords(pwallet, batch, DBKeys::PURPOSE,
        [&named](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        std::string str_address;
        key >> str_address;
        std::string purpose_str;
        value >> purpose_str;
        // Stays empty for a text not recognised below. The entry is still created, and the record
        // does not count as an error.
        std::optional<AddressPurpose> purpose;
        if (purpose_str == "receive") {
            purpose = AddressPurpose::RECEIVE;
        } else if (purpose_str == "send") {
            purpose = AddressPurpose::SEND;
        } else if (purpose_str == "refund") {
            purpose = AddressPurpose::REFUND;
        } else {
            pwallet->WalletLogPrintf(VLLog::Level::Warning, "Warning: nonstandard purpose string '%s' for address '%s'\n", purpose_str, str_address);
        }
        named.Entry(*pwallet, str_address).m_purpose = purpose;
        return DBErrors::LOADED;
    });
    result = Worst(result, purpose_res.m_result);

    LoadResult dest_res = LoadRecords(pwallet, batch, DBKeys::DESTDATA,
        [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        std::string strAddress, strKey, strValue;
        key >> strAddress;
        key >> strKey;
        value >> strValue;
        const CTxDestination dest{DecodeDestination(strAddress)};
        // Only "used" and keys beginning with "rr" mean something here; other keys are passed
        // over. compare(0, 2, ...) copes with keys shorter than two characters, which simply do
        // not match.
        if (strKey.compare("used") == 0) {
            pwallet->LoadAddressPreviouslySpent(dest);
        } else if (strKey.compare(0, 2, "rr") == 0) {
            // A receive request: the id follows the two letters.
            const std::string id = strKey.substr(2);
            pwallet->LoadAddressReceiveRequest(dest, id, strValue);
        }
        return DBErrors::LOADED;
    });
    result = Worst(result, dest_res.m_result);

    return result;
}

/** A replacement whose original's mark could not be stored: the original counts as replaced
 *  (by its earliest stored replacement), so that it is not bumped a second time; the mark
 *  reaches the file with the original's next record write. */
static void MarkStoredReplacements(CWallet* pwallet) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    // Keeps for each replaced hash the replacement with the lowest order position. If positions 12
    // and 9 both name the same original, 9 is chosen, whichever the map yields first.
    std::map<uint256, const CWalletTx*> first_replacement;
    for (const auto& [hash, wtx] : pwallet->mapWallet) {
        const auto it = wtx.mapValue.find("replaces_txid");
        // A hash is 32 bytes, hence 64 hex digits. The text comes from the file and is checked
        // here, so that malformed text does not become the hash of some other transaction.
        if (it == wtx.mapValue.end() || it->second.size() != 64 || !IsHex(it->second)) continue;
        uint256 original;
        original.SetHexDeprecated(it->second);
        // A new map slot starts as nullptr, so the first replacement found is taken without a
        // comparison.
        const CWalletTx*& first{first_replacement[original]};
        if (!first || wtx.nOrderPosition < first->nOrderPosition) first = &wtx;
    }
    for (const auto& [original, replacement] : first_replacement) {
        const auto it = pwallet->mapWallet.find(original);
        // Originals the wallet does not hold have nothing to mark, and an existing mark is kept
        // even if it names another replacement.
        if (it == pwallet->mapWallet.end() || it->second.mapValue.count("replaced_by_txid")) continue;
        it->second.mapValue["replaced_by_txid"] = replacement->GetHash().ToString();
        pwallet->WalletLogPrintf("Transaction %s counts as replaced by %s, which the wallet holds; its record is marked at its next write\n",
                                 original.ToString(), replacement->GetHash().ToString());
    }
}

// Besides filling the wallet, it reports two things that LoadWallet acts on after all passes: the
// hashes of records repaired in memory, which need rewriting, and whether some transaction has no
// order position. Nothing is written here, so a load that later fails leaves the records alone.
DBErrors LoadTxRecords(CWallet* pwallet, DatabaseBatch& batch, std::vector<uint256>& upgraded_txs, bool& any_unordered) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    DBErrors result = DBErrors::LOADED;

    any_unordered = false;
    LoadResult tx_res = LoadRecords(pwallet, batch, DBKeys::TX,
        [&any_unordered, &upgraded_txs](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        DBErrors result = DBErrors::LOADED;
        uint256 hash;
        key >> hash;
        // LoadToWallet calls this with the entry to fill and whether it is new. It reports through
        // the captured err and result, and by returning false for a transaction that is not to be
        // used.
        auto fill_wtx = [&](CWalletTx& wtx, bool new_tx) {
            if (!new_tx) {
                err = "Error: Corrupt transaction found. This can be fixed by removing transactions from wallet and rescanning.";
                result = DBErrors::CORRUPTED;
                return false;
            }
            value >> wtx;
            // The value must hash to the id in its key; otherwise the record is damaged or stored
            // under the wrong hash.
            if (wtx.GetHash().ToUint256() != hash) return false;

            // Records of an old layout carry the time-received flag in place of a version.
            if (31404 <= wtx.fReceivedTimeIsTxTime && wtx.fReceivedTimeIsTxTime <= 31703) {
                if (!value.empty()) {
                    uint8_t fTmp;
                    uint8_t fUnused;
                    std::string unused_string;
                    // The first of the trailing fields is the real flag and the others are read
                    // only to get past them. A record with 31500 in the field and a trailing byte
                    // of 1 ends up with 1; without trailing bytes it ends up with 0.
                    value >> fTmp >> fUnused >> unused_string;
                    pwallet->WalletLogPrintf("LoadWallet() upgrading tx ver=%d %d %s\n", wtx.fReceivedTimeIsTxTime, fTmp, hash.ToString());
                    wtx.fReceivedTimeIsTxTime = fTmp;
                } else {
                    pwallet->WalletLogPrintf("LoadWallet() repairing tx ver=%d %s\n", wtx.fReceivedTimeIsTxTime, hash.ToString());
                    wtx.fReceivedTimeIsTxTime = 0;
                }
                upgraded_txs.push_back(hash);
            }

            // -1 means that no position was assigned. A single such transaction is enough to have
            // LoadWallet reorder the wallet.
            if (wtx.nOrderPosition == -1) any_unordered = true;
            return true;
        };
        if (!pwallet->LoadToWallet(hash, fill_wtx)) {
            result = Worst(result, DBErrors::RESCAN_REQUIRED);
        }
        return result;
    });
    result = Worst(result, tx_res.m_result);
    // Has to wait for the end of the pass, as a replacement's record can be read before that of
    // its original.
    MarkStoredReplacements(pwallet);

    LoadResult locked_utxo_res = LoadRecords(pwallet, batch, DBKeys::LOCKED_UTXO,
        [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        Txid hash;
        uint32_t n;
        key >> hash;
        key >> n;
        // The value is not read, since a locked coin is fully described by its key.
        pwallet->LockCoin(COutPoint(hash, n));
        return DBErrors::LOADED;
    });
    result = Worst(result, locked_utxo_res.m_result);

    LoadResult order_pos_res = LoadRecords(pwallet, batch, DBKeys::ORDERPOSNEXT,
        [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        try {
            value >> pwallet->m_next_order_pos;
        } catch (const std::exception& e) {
            err = e.what();
            // Only the counter is affected, so a damaged record is a minor error and the
            // transactions stay loaded.
            return DBErrors::MINOR_ERRORS;
        }
        return DBErrors::LOADED;
    });
    result = Worst(result, order_pos_res.m_result);

    return result;
}

DBErrors LoadActiveSPKMs(CWallet* pwallet, DatabaseBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    DBErrors result = DBErrors::LOADED;

    // Lives outside the loop so that both directions share it; the bool keeps the external and
    // internal manager of one output type from counting as duplicates.
    std::set<std::pair<OutputType, bool>> seen_spks;
    for (const auto& spk_key : {DBKeys::ACTIVEEXTERNALSPK, DBKeys::ACTIVEINTERNALSPK}) {
        LoadResult spkm_res = LoadRecords(pwallet, batch, spk_key,
            [&seen_spks, &spk_key](CWallet* pwallet, DataStream& key, DataStream& value, std::string& strErr)
                EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
            uint8_t output_type;
            key >> output_type;
            uint256 id;
            value >> id;

            const bool internal = spk_key == DBKeys::ACTIVEINTERNALSPK;
            // The byte comes from the file: only the types a manager can serve are taken as one.
            if (std::find_if(OUTPUT_TYPES.begin(), OUTPUT_TYPES.end(), [&](OutputType t) { return static_cast<uint8_t>(t) == output_type; }) == OUTPUT_TYPES.end()) {
                strErr = strprintf("Error: Unknown output type %u in the '%s' record", output_type, spk_key);
                return DBErrors::CORRUPTED;
            }
            const auto [it, insert] = seen_spks.emplace(static_cast<OutputType>(output_type), internal);
            if (!insert) {
                strErr = "Multiple ScriptpubKeyMans specified for a single type";
                return DBErrors::CORRUPTED;
            }
            // Activation is for descriptor wallets alone; stored data must not reach it elsewhere.
            if (!pwallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
                strErr = "Error: Active ScriptPubKeyMan record found in a wallet without descriptors";
                return DBErrors::CORRUPTED;
            }
            // The id refers to a manager created by LoadDescriptorWalletRecords, so this pass has
            // to come after that one.
            pwallet->LoadActiveScriptPubKeyMan(id, static_cast<OutputType>(output_type), internal);
            return DBErrors::LOADED;
        });
        result = Worst(result, spkm_res.m_result);
    }
    return result;
}

// LoadWallet decides from m_master_keys whether the due markers apply, so it reads those markers
// after this pass.
DBErrors LoadDecryptionKeys(CWallet* pwallet, DatabaseBatch& batch) EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex)
{
    AssertLockHeld(pwallet->m_wallet_mutex);
    LoadResult mkey_res = LoadRecords(pwallet, batch, DBKeys::MASTER_KEY,
        [](CWallet* pwallet, DataStream& key, DataStream& value, std::string& err) {
        if (!LoadEncryptionKey(pwallet, key, value, err)) {
            return DBErrors::CORRUPTED;
        }
        return DBErrors::LOADED;
    });
    return mkey_res.m_result;
}
} // namespace

namespace {
/** Runs one record's loader under the wallet's lock; a thrown error's text becomes the error
 *  text when none is set yet, and the record fails. */
bool LoadGuarded(CWallet* pwallet, std::string& strErr, const std::function<bool()>& load)
{
    // The mutex is recursive: during a wallet load the thread already holds it, and taking it
    // again lets these functions also be called on their own.
    std::lock_guard<RecursiveMutex> lock(pwallet->m_wallet_mutex);
    try {
        return load();
    } catch (const std::exception& e) {
        // Keeps a message the loader has already set, which says more about the record than the
        // text of the exception.
        if (strErr.empty()) strErr = e.what();
        return false;
    }
}

/** The public key a legacy key record starts with; false with the error text when invalid. */
bool ReadRecordPubKey(DataStream& ssKey, CPubKey& pubkey, std::string& strErr)
{
    // A key too short to hold a public key throws here, and LoadGuarded turns that into a failed
    // record.
    ssKey >> pubkey;
    if (pubkey.IsValid()) return true;
    strErr = "Error reading wallet database: CPubKey corrupt";
    return false;
}
} // namespace

bool LoadEncryptionKey(CWallet* pwallet, DataStream& ssKey, DataStream& ssValue, std::string& strErr)
{
    return LoadGuarded(pwallet, strErr, [&]() EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        unsigned int nID;
        ssKey >> nID;
        CMasterKey kMasterKey;
        ssValue >> kMasterKey;
        // A second record with the same id is refused rather than replacing the first, since keys
        // encrypted under the replaced master key could no longer be opened.
        if (pwallet->m_master_keys.count(nID) != 0) {
            strErr = strprintf("Error reading wallet database: duplicate CMasterKey id %u", nID);
            return false;
        }
        pwallet->SetMasterKey(nID, kMasterKey);
        // Tracks the highest id whatever the order of the records: ids 3 and then 1 leave it at 3.
        if (pwallet->m_master_key_max_id < nID) pwallet->m_master_key_max_id = nID;
        return true;
    });
}

// Accepts two generations of records. With a stored hash the pair is checked by hashing, and
// without one by the slower check inside CKey::Load. In both cases a pair that does not match is
// refused before it reaches the legacy store.
bool LoadKey(CWallet* pwallet, DataStream& ssKey, DataStream& ssValue, std::string& strErr)
{
    return LoadGuarded(pwallet, strErr, [&]() EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        CPubKey vchPubKey;
        if (!ReadRecordPubKey(ssKey, vchPubKey, strErr)) return false;
        CPrivKey pkey;
        ssValue >> pkey;

        // Older records carry no hash; a short tail is such a record.
        uint256 hash;
        // A failed read leaves hash at its initial null value, which the test below takes as the
        // sign of a record without one.
        try {
            ssValue >> hash;
        } catch (const std::ios_base::failure&) {
        }

        // With a matching hash the pair is known to belong together and the costly check is skipped.
        bool fSkipCheck = false;
        if (!hash.IsNull()) {
            // A stored hash that does not match is an error and not a reason to fall back on the
            // slow check, since the record is then known to be damaged.
            if (KeyPairHash(vchPubKey, pkey) != hash) {
                strErr = "Error reading wallet database: CPubKey/CPrivKey corrupt";
                return false;
            }
            fSkipCheck = true;
        }

        CKey key;
        if (!key.Load(pkey, vchPubKey, fSkipCheck)) {
            strErr = "Error reading wallet database: CPrivKey corrupt";
            return false;
        }
        if (!pwallet->GetOrCreateLegacyDataSPKM()->LoadKey(key, vchPubKey)) {
            strErr = "Error reading wallet database: LegacyDataSPKM::LoadKey failed";
            return false;
        }
        return true;
    });
}

bool LoadCryptedKey(CWallet* pwallet, DataStream& ssKey, DataStream& ssValue, std::string& strErr)
{
    return LoadGuarded(pwallet, strErr, [&]() EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        CPubKey vchPubKey;
        if (!ReadRecordPubKey(ssKey, vchPubKey, strErr)) return false;
        std::vector<unsigned char> vchPrivKey;
        ssValue >> vchPrivKey;

        // Older records carry no checksum; the key is then checked at the first unlock.
        bool checksum_valid = false;
        // Whether bytes are left after the secret decides which kind of record this is. A tail too
        // short for a checksum throws and fails the record.
        if (!ssValue.eof()) {
            uint256 checksum;
            ssValue >> checksum;
            if (Hash(vchPrivKey) != checksum) {
                strErr = "Error reading wallet database: Encrypted key corrupt";
                return false;
            }
            checksum_valid = true;
        }

        // The flag tells the store whether the secret has been verified, as it cannot see this
        // from the bytes.
        if (!pwallet->GetOrCreateLegacyDataSPKM()->LoadCryptedKey(vchPubKey, vchPrivKey, checksum_valid)) {
            strErr = "Error reading wallet database: LegacyDataSPKM::LoadCryptedKey failed";
            return false;
        }
        return true;
    });
}

// Sets the chain of the current seed, which LoadLegacyWalletRecords later compares with the seeds
// found in the key metadata.
bool LoadHDChain(CWallet* pwallet, DataStream& ssValue, std::string& strErr)
{
    return LoadGuarded(pwallet, strErr, [&]() EXCLUSIVE_LOCKS_REQUIRED(pwallet->m_wallet_mutex) {
        CHDChain chain;
        ssValue >> chain;
        pwallet->GetOrCreateLegacyDataSPKM()->LoadHDChain(chain);
        return true;
    });
}

namespace {
/** A single record of the file's header that could not be read or decoded. */
DBErrors ReadFailure(CWallet& wallet, const std::string& type)
{
    wallet.WalletLogPrintf(VLLog::Level::Error, "Error reading wallet database: the '%s' record could not be read\n", type);
    return DBErrors::CORRUPTED;
}
} // namespace

// Works in three phases: the header records, the record passes, and then the writes of upgrades.
// An error in the first two returns before the third, so the file is left as it was found.
// before_writes is called between reading and writing, and returning false there ends the load
// with the result so far and nothing written.
DBErrors WalletBatch::LoadWallet(CWallet* pwallet, const std::function<bool()>& before_writes)
{
    DBErrors result = DBErrors::LOADED;
    // Held for the whole load, as the passes fill wallet members that this mutex guards.
    std::lock_guard<RecursiveMutex> lock(pwallet->m_wallet_mutex);

    std::vector<uint256> upgraded_txs;
    bool any_unordered{false};

    // The last client's version only decides whether it is rewritten: a damaged one is
    // rewritten like a missing one. A failed database is no answer about it.
    int last_client = LAST_CLIENT_VERSION;
    const DatabaseRead version_read{m_batch->Read(DBKeys::VERSION, last_client)};
    if (version_read == DatabaseRead::FAILED) return ReadFailure(*pwallet, DBKeys::VERSION);
    const bool has_last_client{version_read == DatabaseRead::FOUND};
    // A read that did not succeed may have left something in the variable, so the assumed value is
    // put back before the passes use it.
    if (!has_last_client) last_client = LAST_CLIENT_VERSION;
    try {
        // Minimum version and flags decide how the rest is read: one that is there but cannot
        // be read makes the file corrupt instead of passing for a missing record (which would
        // load a descriptor wallet as a legacy one).
        int nMinVersion = 0;
        const DatabaseRead min_read{m_batch->Read(DBKeys::MINVERSION, nMinVersion)};
        if (min_read != DatabaseRead::FOUND && min_read != DatabaseRead::ABSENT) return ReadFailure(*pwallet, DBKeys::MINVERSION);
        const bool has_min{min_read == DatabaseRead::FOUND};
        // Without a stored minimum version the wallet keeps the m_wallet_version it already had,
        // and that is the one logged.
        pwallet->WalletLogPrintf("Wallet file version = %d, last client version = %d\n", has_min ? nMinVersion : pwallet->m_wallet_version, last_client);
        if (has_min) {
            // Checked before any key is read, because the layout of a newer file's records is not
            // known here.
            if (nMinVersion > FEATURE_LATEST) return DBErrors::NEWER_VERSION;
            pwallet->m_wallet_version = nMinVersion;
        }

        uint64_t flags;
        const DatabaseRead flags_read{m_batch->Read(DBKeys::FLAGS, flags)};
        if (flags_read != DatabaseRead::FOUND && flags_read != DatabaseRead::ABSENT) return ReadFailure(*pwallet, DBKeys::FLAGS);
        // True as soon as one of the three header records was read, which tells a file that has
        // been set up from an empty one.
        pwallet->m_loaded_header = has_last_client || has_min || flags_read == DatabaseRead::FOUND;
        pwallet->m_loaded_flags = flags_read == DatabaseRead::FOUND;
        if (flags_read == DatabaseRead::FOUND) {
            // Has to come before the record passes, which branch on the wallet's flags.
            if (!pwallet->LoadWalletFlags(flags)) {
                pwallet->WalletLogPrintf(VLLog::Level::Error, "Error reading wallet database: Unknown non-tolerable wallet flags found\n");
                return DBErrors::NEWER_VERSION;
            }
        }

        result = LoadLegacyWalletRecords(pwallet, *m_batch, last_client);

        // Runs even when the legacy pass complained, so that the log shows the problems of both;
        // Worst keeps the more severe of the two.
        result = Worst(result, LoadDescriptorWalletRecords(pwallet, *m_batch, last_client));
        // An unreadable descriptor alone stops here: nothing after it could be trusted to match.
        if (result == DBErrors::UNREADABLE_DESCRIPTOR) return result;
        if (pwallet->TopUpInterrupted()) {
            pwallet->m_load_refusal = strprintf("Shutting down: the load of wallet %s was interrupted, and its file was left as it was", pwallet->GetDisplayName());
            return DBErrors::FAILED;
        }

        result = Worst(result, LoadAddressBookRecords(pwallet, *m_batch));
        // From here on the passes run whatever the earlier ones returned, unless one throws. The
        // active managers need the descriptors loaded above, and the master keys come last, just
        // before the markers that depend on them.
        result = Worst(result, LoadTxRecords(pwallet, *m_batch, upgraded_txs, any_unordered));
        result = Worst(result, LoadActiveSPKMs(pwallet, *m_batch));
        result = Worst(result, LoadDecryptionKeys(pwallet, *m_batch));

        // An encryption that could not store its new keys; builds that know no such record skip it.
        uint8_t due{0};
        const DatabaseRead due_read{m_batch->Read(DBKeys::NEW_KEYS_DUE, due)};
        if (due_read == DatabaseRead::FAILED) return ReadFailure(*pwallet, DBKeys::NEW_KEYS_DUE);
        // Any record that is not absent counts, even one whose byte could not be decoded. Without
        // a master key there is no encryption that could owe anything, so the marker is ignored.
        pwallet->m_new_keys_due = due_read != DatabaseRead::ABSENT && !pwallet->m_master_keys.empty();
        // The same for a rewrite that an encryption still owes its file.
        const DatabaseRead rewrite_read{m_batch->Read(DBKeys::REWRITE_DUE, due)};
        if (rewrite_read == DatabaseRead::FAILED) return ReadFailure(*pwallet, DBKeys::REWRITE_DUE);
        pwallet->m_rewrite_due = rewrite_read != DatabaseRead::ABSENT && !pwallet->m_master_keys.empty();
    } catch (...) {
        // Any exception while reading the records makes the file unusable as it is.
        return DBErrors::CORRUPTED;
    }

    // A load with any complaint writes nothing.
    if (result != DBErrors::LOADED) return result;

    // Before the load writes anything: what throws here leaves the file as it was.
    if (before_writes && !before_writes()) return result;

    // Stores the flags that LoadTxRecords repaired in memory, so that the next load finds them in
    // the current form.
    for (const uint256& hash : upgraded_txs) {
        WriteTx(pwallet->mapWallet.at(hash));
    }

    // A new file gets it in the set-up's transaction, with its flags: a cut leaves nothing or both.
    if ((!has_last_client || last_client != LAST_CLIENT_VERSION) && !m_database.MadeFile()) {
        m_batch->Write(DBKeys::VERSION, LAST_CLIENT_VERSION);
    }

    // The result is known to be LOADED at this point, so taking over the outcome of the reordering
    // hides no earlier error.
    if (any_unordered) result = pwallet->ReorderTransactions();

    // An upgrade whose write is refused leaves the file as it was, not damaged: its refusal is
    // the load's error, with the cause.
    const auto refused{[&](const UpgradeWriteError& e) {
        pwallet->m_load_refusal = e.what();
        result = DBErrors::FAILED;
    }};
    // Each upgrade has its own handler, so the second is attempted even when the first was refused
    // or threw. A refused write leads to FAILED with its cause, any other exception to CORRUPTED.
    try {
        pwallet->UpgradeKeyMetadata();
    } catch (const UpgradeWriteError& e) {
        refused(e);
    } catch (...) {
        result = DBErrors::CORRUPTED;
    }
    try {
        pwallet->UpgradeDescriptorCache();
    } catch (const UpgradeWriteError& e) {
        refused(e);
    } catch (...) {
        result = DBErrors::CORRUPTED;
    }
    return result;
}
} // namespace wallet
