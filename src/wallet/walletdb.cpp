#include <wallet/walletdb.h>

#include <hash.h>
#include <key_io.h>
#include <logging.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/descriptor.h>
#include <util/time.h>
#include <wallet/context.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <atomic>

namespace wallet {
namespace DBKeys {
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

CKeyPool::CKeyPool()
{
    nTime = GetTime();
    fInternal = false;
    m_pre_split = false;
}

CKeyPool::CKeyPool(const CPubKey& vchPubKeyIn, bool internalIn)
{
    nTime = GetTime();
    vchPubKey = vchPubKeyIn;
    fInternal = internalIn;
    m_pre_split = false;
}

namespace {
/** The hash beside a plain private key: double SHA-256 of the public then the private key bytes. */
uint256 KeyPairHash(const CPubKey& pubkey, const CPrivKey& privkey)
{
    std::vector<unsigned char, secure_allocator<unsigned char>> key;
    key.reserve(pubkey.size() + privkey.size());
    key.insert(key.end(), pubkey.begin(), pubkey.end());
    key.insert(key.end(), privkey.begin(), privkey.end());
    return Hash(key);
}

/** The 74-byte encoding of an extended public key, as the byte vector the cache records hold. */
std::vector<unsigned char> EncodedXPub(const CExtPubKey& xpub)
{
    std::vector<unsigned char> ser_xpub(VIP32_EXTKEY_SIZE);
    xpub.Encode(ser_xpub.data());
    return ser_xpub;
}

/** Byte value of the locked-coin and watch markers: the character '1'. */
constexpr uint8_t MARKER{'1'};
} // namespace

void WalletBatch::CountChange()
{
    m_database.IncrementUpdateCounter();
    if (m_database.m_update_counter % 1000 == 0) {
        m_batch->Flush();
    }
}

bool WalletBatch::WriteName(const std::string& address, const std::string& label)
{
    return WriteCounted(std::make_pair(DBKeys::NAME, address), label);
}

bool WalletBatch::EraseName(const std::string& address)
{
    return EraseCounted(std::make_pair(DBKeys::NAME, address));
}

bool WalletBatch::WritePurpose(const std::string& address, const std::string& purpose)
{
    return WriteCounted(std::make_pair(DBKeys::PURPOSE, address), purpose);
}

bool WalletBatch::ErasePurpose(const std::string& address)
{
    return EraseCounted(std::make_pair(DBKeys::PURPOSE, address));
}

bool WalletBatch::WriteTx(const CWalletTx& wtx)
{
    return WriteCounted(std::make_pair(DBKeys::TX, wtx.GetHash().ToUint256()), wtx);
}

bool WalletBatch::EraseTx(uint256 hash)
{
    return EraseCounted(std::make_pair(DBKeys::TX, hash));
}

bool WalletBatch::WriteKeyMetadata(const CKeyMetadata& meta, const CPubKey& pubkey, const bool overwrite)
{
    return WriteCounted(std::make_pair(DBKeys::KEYMETA, pubkey), meta, overwrite);
}

bool WalletBatch::WriteKey(const CPubKey& vchPubKey, const CPrivKey& vchPrivKey, const CKeyMetadata& keyMeta)
{
    // A second key for the same public key stops here, with both records untouched.
    if (!WriteKeyMetadata(keyMeta, vchPubKey, false)) {
        return false;
    }

    return WriteCounted(std::make_pair(DBKeys::KEY, vchPubKey), std::make_pair(vchPrivKey, KeyPairHash(vchPubKey, vchPrivKey)), false);
}

bool WalletBatch::WriteCryptedKey(const CPubKey& vchPubKey,
                                  const std::vector<unsigned char>& vchCryptedSecret,
                                  const CKeyMetadata& keyMeta)
{
    if (!WriteKeyMetadata(keyMeta, vchPubKey, true)) {
        return false;
    }

    const uint256 checksum = Hash(vchCryptedSecret);

    const auto key = std::make_pair(DBKeys::CRYPTED_KEY, vchPubKey);
    if (!WriteCounted(key, std::make_pair(vchCryptedSecret, checksum), false)) {
        // The record exists: a secret stored without its checksum gets one, when it is the
        // same secret (re-encrypting under the same master key and IV gives the same bytes).
        std::vector<unsigned char> val;
        if (!m_batch->Read(key, val)) {
            return false;
        }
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

bool WalletBatch::WriteMasterKey(unsigned int nID, const CMasterKey& kMasterKey)
{
    return WriteCounted(std::make_pair(DBKeys::MASTER_KEY, nID), kMasterKey, true);
}

bool WalletBatch::WriteCScript(const uint160& hash, const CScript& redeemScript)
{
    return WriteCounted(std::make_pair(DBKeys::CSCRIPT, hash), redeemScript, false);
}

bool WalletBatch::WriteWatchOnly(const CScript& dest, const CKeyMetadata& keyMeta)
{
    if (!WriteCounted(std::make_pair(DBKeys::WATCHMETA, dest), keyMeta)) {
        return false;
    }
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
    WriteCounted(DBKeys::BESTBLOCK, CBlockLocator()); // always empty; readers fall back to the other
    return WriteCounted(DBKeys::BESTBLOCK_NOMERKLE, locator);
}

bool WalletBatch::ReadBestBlock(CBlockLocator& locator)
{
    if (m_batch->Read(DBKeys::BESTBLOCK, locator) && !locator.vHave.empty()) return true;
    return m_batch->Read(DBKeys::BESTBLOCK_NOMERKLE, locator);
}

bool WalletBatch::WriteOrderPosNext(int64_t nOrderPosNext)
{
    return WriteCounted(DBKeys::ORDERPOSNEXT, nOrderPosNext);
}

bool WalletBatch::ReadPool(int64_t nPool, CKeyPool& keypool)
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

bool WalletBatch::WriteHDChain(const CHDChain& chain)
{
    return WriteCounted(DBKeys::HDCHAIN, chain);
}

bool WalletBatch::WriteMinVersion(int nVersion)
{
    return WriteCounted(DBKeys::MINVERSION, nVersion);
}

bool WalletBatch::WriteActiveScriptPubKeyMan(uint8_t type, const uint256& id, bool internal)
{
    std::string key = internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK;
    return WriteCounted(make_pair(key, type), id);
}

bool WalletBatch::EraseActiveScriptPubKeyMan(uint8_t type, bool internal)
{
    const std::string key{internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK};
    return EraseCounted(make_pair(key, type));
}

bool WalletBatch::WriteDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const CPrivKey& privkey)
{
    return WriteCounted(std::make_pair(DBKeys::WALLETDESCRIPTORKEY, std::make_pair(desc_id, pubkey)),
                        std::make_pair(privkey, KeyPairHash(pubkey, privkey)), false);
}

bool WalletBatch::WriteCryptedDescriptorKey(const uint256& desc_id, const CPubKey& pubkey, const std::vector<unsigned char>& secret)
{
    if (!WriteCounted(std::make_pair(DBKeys::WALLETDESCRIPTORCKEY, std::make_pair(desc_id, pubkey)), secret, false)) {
        return false;
    }
    // A plain copy that stays would leave the key in the clear under an encrypted wallet.
    return EraseCounted(std::make_pair(DBKeys::WALLETDESCRIPTORKEY, std::make_pair(desc_id, pubkey)));
}

bool WalletBatch::WriteDescriptor(const uint256& desc_id, const WalletDescriptor& descriptor)
{
    return WriteCounted(make_pair(DBKeys::WALLETDESCRIPTOR, desc_id), descriptor);
}

bool WalletBatch::WriteDescriptorDerivedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index, uint32_t der_index)
{
    return WriteCounted(std::make_pair(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, desc_id), std::make_pair(key_exp_index, der_index)), EncodedXPub(xpub));
}

bool WalletBatch::WriteDescriptorParentCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteCounted(std::make_pair(std::make_pair(DBKeys::WALLETDESCRIPTORCACHE, desc_id), key_exp_index), EncodedXPub(xpub));
}

bool WalletBatch::WriteDescriptorLastHardenedCache(const CExtPubKey& xpub, const uint256& desc_id, uint32_t key_exp_index)
{
    return WriteCounted(std::make_pair(std::make_pair(DBKeys::WALLETDESCRIPTORLHCACHE, desc_id), key_exp_index), EncodedXPub(xpub));
}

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

bool WalletBatch::WriteLockedUTXO(const COutPoint& output)
{
    return WriteCounted(std::make_pair(DBKeys::LOCKED_UTXO, std::make_pair(output.hash.ToUint256(), output.n)), MARKER);
}

bool WalletBatch::EraseLockedUTXO(const COutPoint& output)
{
    return EraseCounted(std::make_pair(DBKeys::LOCKED_UTXO, std::make_pair(output.hash.ToUint256(), output.n)));
}

bool WalletBatch::WriteAddressPreviouslySpent(const CTxDestination& dest, bool previously_spent)
{
    auto key{std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(dest), std::string("used")))};
    return previously_spent ? WriteCounted(key, std::string("1")) : EraseCounted(key);
}

bool WalletBatch::WriteAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& receive_request)
{
    return WriteCounted(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(dest), "rr" + id)), receive_request);
}

bool WalletBatch::EraseAddressReceiveRequest(const CTxDestination& dest, const std::string& id)
{
    return EraseCounted(std::make_pair(DBKeys::DESTDATA, std::make_pair(EncodeDestination(dest), "rr" + id)));
}

bool WalletBatch::EraseAddressData(const CTxDestination& dest)
{
    // The serialised address carries its length, so a longer address never shares the prefix.
    DataStream prefix;
    prefix << DBKeys::DESTDATA << EncodeDestination(dest);
    return m_batch->ErasePrefix(prefix);
}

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

bool WalletBatch::WriteWalletFlags(const uint64_t flags)
{
    return WriteCounted(DBKeys::FLAGS, flags);
}

static bool RunWithinTxn(WalletBatch& batch, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func)
{
    if (!batch.TxnBegin()) {
        LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "Error: cannot create db txn for %s\n", process_desc);
        return false;
    }

    if (!func(batch)) {
        LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "Error: %s failed\n", process_desc);
        batch.TxnAbort();
        return false;
    }

    if (!batch.TxnCommit()) {
        LogCategoryMessage(VLLog::WALLETDB, VLLog::Level::Debug, "Error: cannot commit db txn for %s\n", process_desc);
        return false;
    }

    return true;
}

bool RunWithinTxn(WalletDatabase& database, std::string_view process_desc, const std::function<bool(WalletBatch&)>& func)
{
    WalletBatch batch(database);
    return RunWithinTxn(batch, process_desc, func);
}

bool WalletBatch::EraseRecords(const std::unordered_set<std::string>& types)
{
    return RunWithinTxn(*this, "erase records", [&types](WalletBatch& self) {
        return std::all_of(types.begin(), types.end(), [&self](const std::string& type) {
            DataStream prefix;
            prefix << type;
            return self.m_batch->ErasePrefix(prefix);
        });
    });
}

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

void MaybeCompactWalletDB(WalletContext& context)
{
    static std::atomic<bool> running(false);
    if (running.exchange(true)) {
        return;
    }

    for (const std::shared_ptr<CWallet>& pwallet : GetWallets(context)) {
        WalletDatabase& dbh = pwallet->GetDatabase();

        unsigned int nUpdateCounter = dbh.m_update_counter;

        if (dbh.m_last_seen != nUpdateCounter) {
            dbh.m_last_seen = nUpdateCounter;
            dbh.m_last_wallet_update = GetTime();
        }

        // Quiet for 2 seconds, and changed since the last flush.
        if (dbh.m_last_flushed != nUpdateCounter && GetTime() - dbh.m_last_wallet_update >= 2) {
            if (dbh.PeriodicFlush()) {
                dbh.m_last_flushed = nUpdateCounter;
            }
        }
    }

    running = false;
}
} // namespace wallet
