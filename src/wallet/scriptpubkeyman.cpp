/*
 * Decides which scripts a wallet owns, hands out its addresses, signs for them, and keeps the keys
 * and positions in memory in step with the records in the wallet's database. A legacy store holds
 * single keys, redeem scripts and watched scripts and answers ownership by walking a script's
 * structure, while a descriptor manager expands one descriptor over a range of positions and looks
 * scripts up in the resulting map. In both, a top-up derives keys or scripts ahead of use, a
 * payment found in the chain marks everything up to its position as used, and another top-up
 * follows. New state is usually put in memory and then written through a batch, and a refused
 * write puts memory back, so the order of snapshot, change, write and report matters. The wallet's
 * lock is taken before a manager's own lock wherever the master key or a transaction is needed. A
 * migration turns the legacy store into descriptor managers and accepts the result when every
 * owned script is covered.
 */
#include <wallet/scriptpubkeyman.h>

#include <common/signmessage.h>
#include <common/system.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <script/solver.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/vip32.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cassert>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace wallet {
namespace {
using CryptedKeys = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;

/** Whether the master key opens the keys: only the first one unless `thorough`, then each in id
 *  order, `on_opened` called for each opened. Throws when some open and a later one does not. */
bool MasterKeyOpens(const CryptedKeys& keys, const CKeyingMaterial& master_key, bool thorough,
                    const std::function<void(const CKeyID&, const CPubKey&, const std::vector<unsigned char>&)>& on_opened)
{
    // A store without encrypted keys accepts whatever master key it is given: the loop does not
    // run and the result is true. With keys present this starts false and the first key that
    // decrypts turns it true.
    bool keyPass = keys.empty();
    bool keyFail = false;
    for (const auto& [id, entry] : keys) {
        const auto& [pubkey, crypted_secret] = entry;
        CKey key;
        if (!DecryptKey(master_key, crypted_secret, pubkey, key)) {
            // When the very first key fails, keyPass is still false, so the function returns
            // false: the ordinary wrong passphrase. When key 1 of 3 opens and key 2 fails, both
            // flags are set and the function throws, since one master key should open all of them.
            // A run that is not thorough stops after key 1 and cannot tell the difference.
            keyFail = true;
            break;
        }
        keyPass = true;
        if (!thorough) break;
        // Reached in a thorough run only, as the quick run has left the loop above. A callback may
        // therefore have run for some keys before a later key makes the function throw.
        on_opened(id, pubkey, crypted_secret);
    }
    if (keyPass && keyFail) {
        LogMessage(VLLog::Level::Error, "The wallet is probably corrupted: Some keys decrypt but not all.\n");
        throw std::runtime_error("Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    return keyPass && !keyFail;
}
/** The key encrypted with the wallet's master key; false while the wallet is locked. */
bool EncryptWithWalletKey(const WalletStorage& storage, const CKey& key, const CPubKey& pubkey, std::vector<unsigned char>& crypted_secret)
{
    // Callers get the same false for a locked wallet as for a failed encryption, and must treat
    // both as "the key was not added".
    if (storage.IsLocked()) return false;
    const CKeyingMaterial secret{UCharCast(key.begin()), UCharCast(key.end())};
    return storage.WithEncryptionKey([&](const CKeyingMaterial& encryption_key) {
        // The public key's hash takes part in the encryption, which is why ciphertexts are kept
        // and stored paired with their public key: DecryptKey is handed both.
        return EncryptSecret(encryption_key, secret, pubkey.GetHash(), crypted_secret);
    });
}

/** Runs `write` in a transaction of the batch's own when it has none, so that the records of one
 *  entry go in together or not at all (a key's metadata left without its key would refuse every
 *  later write of that key); inside the caller's transaction the caller's commit decides. */
bool LegacySpkmWriteTogether(WalletBatch& batch, const std::function<bool()>& write)
{
    // A false here normally means that a transaction is already open on the batch. TopUpSlice is
    // such a caller: its key records join its own transaction, nothing is committed here, and on a
    // refusal the abort is left to it as well.
    const bool own_txn{batch.TxnBegin()};
    if (!write() || (own_txn && !batch.TxnCommit())) {
        if (own_txn) batch.TxnAbort();
        return false;
    }
    return true;
}

/** The id of the script the store learns from a key (its P2WPKH script; learned only when compressed). */
CScriptID LegacySpkmLearnedScriptId(const CPubKey& pubkey)
{
    // The same id keys mapScripts. Callers pass it to ScriptsNotHeld before adding a key and hand
    // the answer to EraseScripts when the key's record is refused.
    return CScriptID(GetScriptForDestination(WitnessV0KeyHash(pubkey.GetID())));
}
} // namespace

// Both managers throw this when they cannot record an address as used. A throw, unlike a failed
// result, passes by the "keypool ran out" answers and carries the database's cause to the one who
// asked for the address.
KeyWriteError NewAddressWriteError(const std::string& wallet_name, const std::string& cause)
{
    return KeyWriteError{strprintf("Error: wallet %s could not store its new address (%s)", wallet_name, WriteFailureCause(cause))};
}

bool ExtractP2PKPubKey(const CScript& script, CPubKey& pubkey)
{
    std::vector<std::vector<unsigned char>> solutions;
    if (Solver(script, solutions) != TxoutType::PUBKEY) return false;
    // Assigned before the validity check, so after a false return the caller's pubkey may hold
    // bytes that are no point on the curve. It is to be read after a true return alone.
    pubkey = CPubKey(solutions[0]);
    return pubkey.IsFullyValid();
}

// Finds the keys behind a script by inferring a descriptor for it from what the provider knows and
// expanding that at position 0. A P2SH output whose redeem script the provider holds leads to the
// inner keys; one it knows nothing about infers to a form without keys, and the result is empty.
std::vector<CKeyID> GetAffectedKeys(const CScript& spk, const SigningProvider& provider)
{
    std::vector<CScript> dummy;
    FlatSigningProvider out;
    InferDescriptor(spk, provider)->Expand(0, DUMMY_SIGNING_PROVIDER, dummy, out);
    std::vector<CKeyID> ret;
    ret.reserve(out.pubkeys.size());
    for (const auto& entry : out.pubkeys) ret.push_back(entry.first);
    return ret;
}

uint256 LegacyDataSPKM::GetID() const
{
    // A fixed id, the same for each legacy store, so it cannot tell two of them apart. Descriptor
    // managers take theirs from the descriptor instead.
    return uint256::ONE;
}

bool LegacyDataSPKM::HaveWatchOnly(const CScript& dest) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return m_watch_scripts.count(dest) > 0;
}

bool LegacyDataSPKM::HaveWatchOnly() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return !m_watch_scripts.empty();
}

bool LegacyDataSPKM::HaveKey(const CKeyID& address) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    // Whether the wallet has encryption keys picks the map to look in, since plain and encrypted
    // keys do not coexist. The answer needs no decryption, so a locked wallet still recognises its
    // keys.
    if (!m_storage.HasEncryptionKeys()) return FillableSigningProvider::HaveKey(address);
    return m_crypted_keys.count(address) > 0;
}

bool LegacyDataSPKM::GetKey(const CKeyID& address, CKey& keyOut) const
{
    // A copy, because the lock is released before the decryption: a reference into the map could
    // dangle once another thread changes the entry.
    std::pair<CPubKey, std::vector<unsigned char>> crypted;
    {
        std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
        if (!m_storage.HasEncryptionKeys()) return FillableSigningProvider::GetKey(address, keyOut);
        const auto it = m_crypted_keys.find(address);
        if (it == m_crypted_keys.end()) return false;
        crypted = it->second;
    }
    // Decrypted outside the key maps' lock: the wallet's lock, which guards the master key,
    // is taken before it (loading holds both in that order).
    return m_storage.WithEncryptionKey([&](const CKeyingMaterial& master_key) { return DecryptKey(master_key, crypted.second, crypted.first, keyOut); });
}

// Works while the wallet is locked, as encrypted entries keep their public key in the clear.
// Watched public keys are the fallback in both modes, which is how pool entries imported without
// private keys are resolved.
bool LegacyDataSPKM::GetPubKey(const CKeyID& address, CPubKey& vchPubKeyOut) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    if (!m_storage.HasEncryptionKeys()) {
        if (FillableSigningProvider::GetPubKey(address, vchPubKeyOut)) return true;
    } else {
        const auto it = m_crypted_keys.find(address);
        if (it != m_crypted_keys.end()) {
            vchPubKeyOut = it->second.first;
            return true;
        }
    }
    const auto it = m_watch_pubkeys.find(address);
    if (it == m_watch_pubkeys.end()) return false;
    vchPubKeyOut = it->second;
    return true;
}

bool LegacyDataSPKM::GetKeyOrigin(const CKeyID& keyID, KeyOriginInfo& info) const
{
    CKeyMetadata meta;
    {
        std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
        const auto it = m_key_metadata.find(keyID);
        if (it == m_key_metadata.end()) return false;
        meta = it->second;
    }
    // True is returned for any key with metadata. Without a recorded origin the fingerprint
    // becomes the first four bytes of the key's own id and info.path is left as the caller passed
    // it, so callers should hand in a fresh KeyOriginInfo.
    if (meta.has_key_origin) {
        std::copy(meta.key_origin.fingerprint, meta.key_origin.fingerprint + 4, info.fingerprint);
        info.path = meta.key_origin.path;
    } else {
        // A loose key is its own origin.
        std::copy(keyID.begin(), keyID.begin() + 4, info.fingerprint);
    }
    return true;
}

bool LegacyDataSPKM::AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return FillableSigningProvider::AddKeyPubKey(key, pubkey);
}

bool LegacyDataSPKM::AddCryptedKeyInner(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    // Plain and encrypted keys never live side by side; a file that mixes them is refused.
    if (!mapKeys.empty()) return false;
    m_crypted_keys[vchPubKey.GetID()] = std::make_pair(vchPubKey, vchCryptedSecret);
    // Adds the P2WPKH script of a compressed key to mapScripts in memory, without a record.
    // EvaluateOwnership needs that script to be stored before it counts the key's native segwit
    // output as owned.
    ImplicitlyLearnRelatedKeyScripts(vchPubKey);
    return true;
}

// Memory only; the record is the business of AddWatchOnlyWithDB. A pay-to-pubkey script reveals a
// whole key, so the key is remembered too: GetPubKey can then answer for it, and its witness
// script is learned as for an own key. Other scripts go into the set alone.
bool LegacyDataSPKM::AddWatchOnlyInMem(const CScript& dest)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    m_watch_scripts.insert(dest);
    CPubKey pubkey;
    if (ExtractP2PKPubKey(dest, pubkey)) {
        m_watch_pubkeys[pubkey.GetID()] = pubkey;
        ImplicitlyLearnRelatedKeyScripts(pubkey);
    }
    return true;
}

bool LegacyDataSPKM::LoadKey(const CKey& key, const CPubKey& pubkey)
{
    return AddKeyPubKeyInner(key, pubkey);
}

bool LegacyDataSPKM::LoadCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret, bool checksum_valid)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    // One record without a valid checksum clears the flag for the whole store. The next
    // CheckDecryptionKey then tries every key instead of the first one, and rewrites each record
    // it opens.
    if (!checksum_valid) m_decryption_thoroughly_checked = false;
    return AddCryptedKeyInner(vchPubKey, vchCryptedSecret);
}

bool LegacyDataSPKM::LoadCScript(const CScript& redeemScript)
{
    // Spending a P2SH output pushes the redeem script as a single stack element, and script rules
    // refuse an element above this size. True is returned although nothing was added, because
    // false would count as a failure to load.
    if (redeemScript.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        // Such a script can never be redeemed; loading goes on without it.
        const std::string address = EncodeDestination(ScriptHash(redeemScript));
        WalletLogPrintf(VLLog::Level::Warning, "%s: Warning: This wallet contains a redeemScript of size %i which exceeds maximum size %i thus can never be redeemed. Do not use address %s.\n",
                        __func__, redeemScript.size(), MAX_SCRIPT_ELEMENT_SIZE, address);
        return true;
    }
    return FillableSigningProvider::AddCScript(redeemScript);
}

bool LegacyDataSPKM::LoadWatchOnly(const CScript& dest)
{
    return AddWatchOnlyInMem(dest);
}

void LegacyDataSPKM::LoadKeyMetadata(const CKeyID& keyID, const CKeyMetadata& meta)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    m_key_metadata[keyID] = meta;
}

void LegacyDataSPKM::LoadScriptMetadata(const CScriptID& script_id, const CKeyMetadata& meta)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    m_script_id_metadata[script_id] = meta;
}

// Sorts a stored pool entry into one of the three index sets. The pre-split mark is looked at
// before the internal one, since such an entry serves both kinds.
void LegacyDataSPKM::LoadKeyPool(int64_t nIndex, const CKeyPool& keypool)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    if (keypool.m_pre_split) {
        set_pre_split_keypool.insert(nIndex);
    } else if (keypool.m_internal) {
        setInternalKeyPool.insert(nIndex);
    } else {
        setExternalKeyPool.insert(nIndex);
    }
    // Entries may arrive in any order. After loading indexes 5, 9 and 7 the maximum stands at 9,
    // and the next new entry gets 10 from AddKeypoolPubkeyWithDB, so no stored entry is
    // overwritten.
    m_max_keypool_index = std::max(m_max_keypool_index, nIndex);
    const CKeyID keyid = keypool.m_pubkey.GetID();
    m_pool_index_by_key[keyid] = nIndex;
    // Metadata read later replaces this guess from the pool entry.
    if (m_key_metadata.count(keyid) == 0) {
        m_key_metadata[keyid] = CKeyMetadata(keypool.m_time);
    }
}

void LegacyDataSPKM::LoadHDChain(const CHDChain& chain)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    m_active_hd_chain = chain;
}

void LegacyDataSPKM::AddInactiveHDChain(const CHDChain& chain)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    // The seed id is the map's key. A chain without a seed would sit under the null id and be
    // matched by keys whose metadata names no seed.
    assert(!chain.seed_id.IsNull());
    m_inactive_chains[chain.seed_id] = chain;
}

// The pointer leads into the map and is used after the lock taken here is gone. It stays good
// while the entry stays, so it must not be kept across an operation that replaces the chains, as
// undoing a top-up does.
const CHDChain* LegacyDataSPKM::GetInactiveHDChain(const CKeyID& seed_id) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    const auto it = m_inactive_chains.find(seed_id);
    return it == m_inactive_chains.end() ? nullptr : &it->second;
}

// Tests a master key against the encrypted keys. Until one check has succeeded, or after a bad
// checksum at load, all keys are tried; afterwards the first key decides, so that a later unlock
// costs a single decryption.
bool LegacyDataSPKM::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    // A store holding plain keys never unlocks, whatever master key it is offered.
    if (!mapKeys.empty()) return false;

    WalletBatch batch(m_storage.GetDatabase());
    // Each record is rewritten with its checksum, so later checks can trust it.
    if (!MasterKeyOpens(m_crypted_keys, master_key, !m_decryption_thoroughly_checked,
                        [&](const CKeyID& id, const CPubKey& pubkey, const std::vector<unsigned char>& secret) {
                            AssertLockHeld(cs_KeyMaps); // called back at once, under this call's lock
                            batch.WriteCryptedKey(pubkey, secret, m_key_metadata[id]);
                        })) {
        return false;
    }
    m_decryption_thoroughly_checked = true;
    return true;
}

namespace {
/** Where a script sits: the rules differ inside P2SH and inside a version 0 witness. */
enum class ScriptContext {
    TOP_LEVEL,
    P2SH_REDEEM,
    WITNESS_V0_SCRIPT,
};

/** Combined results: the larger wins. */
enum class OwnershipResult {
    NOT_OWNED,
    WATCHED,
    SPENDABLE,
    // For forms that cannot be spent, such as an uncompressed key in a witness or P2SH inside
    // P2SH. It travels to the top unchanged, past the watch tests of the outer scripts, so IsMine
    // answers "no" even when the outer script is watched.
    INVALID,
};

CKeyID ToKeyID20(const std::vector<unsigned char>& vch)
{
    // The solver gives 20-byte hashes for key-hash outputs and both key-hash callers pass those;
    // anything of another length would build a wrong id.
    assert(vch.size() == 20);
    return CKeyID(uint160(vch));
}

bool AllCompressed(const std::vector<std::vector<unsigned char>>& keys)
{
    return std::all_of(keys.begin(), keys.end(), [](const auto& k) { return k.size() == CPubKey::COMPRESSED_SIZE; });
}

// Walks a script down to its keys. A P2SH-wrapped P2WPKH output goes like this: the script hash
// finds the stored witness program, that is evaluated as P2SH_REDEEM, its key hash is evaluated as
// a P2PKH script under witness rules, and HaveKey gives SPENDABLE. Each level passes a stricter
// context, which bounds the depth. With `descend` false the walk stops at a known redeem or
// witness script and calls it spendable.
OwnershipResult EvaluateOwnership(const LegacyDataSPKM& store, const CScript& script, ScriptContext ctx, bool descend)
{
    const auto watch_test = [&] { return store.HaveWatchOnly(script) ? OwnershipResult::WATCHED : OwnershipResult::NOT_OWNED; };
    const auto nested = [&](const CScript& inner, ScriptContext inner_ctx) {
        // An inner script that is not owned does not settle the matter, as the outer script itself
        // may be watched. Any other inner result stands, INVALID included.
        const OwnershipResult r = EvaluateOwnership(store, inner, inner_ctx, true);
        return r == OwnershipResult::NOT_OWNED ? watch_test() : r;
    };

    std::vector<std::vector<unsigned char>> solutions;
    switch (Solver(script, solutions)) {
    case TxoutType::NONSTANDARD:
    case TxoutType::NULLDATA:
    case TxoutType::WITNESS_UNKNOWN:
    case TxoutType::WITNESS_V1_TAPROOT:
    case TxoutType::ANCHOR:
        // The legacy store has no way to own these forms, taproot among them, so at best they are
        // watched.
        return watch_test();
    case TxoutType::PUBKEY: {
        // Version 0 witness programs accept compressed keys only, by standardness rules; an output
        // locked to a longer key would be stuck, so it is not reported as owned or watched.
        if (ctx == ScriptContext::WITNESS_V0_SCRIPT && solutions[0].size() != CPubKey::COMPRESSED_SIZE) return OwnershipResult::INVALID;
        return store.HaveKey(CPubKey(solutions[0]).GetID()) ? OwnershipResult::SPENDABLE : watch_test();
    }
    case TxoutType::PUBKEYHASH: {
        const CKeyID id = ToKeyID20(solutions[0]);
        if (ctx == ScriptContext::WITNESS_V0_SCRIPT) {
            // A key hash does not show whether its key is compressed, so the public key is looked
            // up. When it is unknown the check is passed over and the HaveKey below decides.
            CPubKey pubkey;
            if (store.GetPubKey(id, pubkey) && !pubkey.IsCompressed()) return OwnershipResult::INVALID;
        }
        return store.HaveKey(id) ? OwnershipResult::SPENDABLE : watch_test();
    }
    case TxoutType::SCRIPTHASH: {
        // P2SH is evaluated once: a script hash inside a redeem script or a witness script is not
        // unwrapped again by the script rules, so it would be anyone's guess to spend.
        if (ctx != ScriptContext::TOP_LEVEL) return OwnershipResult::INVALID;
        CScript redeem;
        if (!store.GetCScript(CScriptID(uint160(solutions[0])), redeem)) return watch_test();
        // Without descending, knowing the redeem script is enough. CanProvide asks in that mode,
        // since it wants to know whether the store can help and not whether it can spend alone.
        return descend ? nested(redeem, ScriptContext::P2SH_REDEEM) : OwnershipResult::SPENDABLE;
    }
    case TxoutType::WITNESS_V0_KEYHASH: {
        if (ctx == ScriptContext::WITNESS_V0_SCRIPT) return OwnershipResult::INVALID;
        // At top level the program script must be stored before the output is owned.
        if (ctx == ScriptContext::TOP_LEVEL && !store.HaveCScript(CScriptID(script))) return watch_test();
        // The program spends like a P2PKH script with the same hash, except that the witness rule
        // on compressed keys applies.
        return nested(GetScriptForDestination(PKHash(ToKeyID20(solutions[0]))), ScriptContext::WITNESS_V0_SCRIPT);
    }
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        if (ctx == ScriptContext::WITNESS_V0_SCRIPT) return OwnershipResult::INVALID;
        if (ctx == ScriptContext::TOP_LEVEL && !store.HaveCScript(CScriptID(script))) return watch_test();
        uint160 hash;
        // The program is the SHA256 of the witness script, while scripts are stored under
        // RIPEMD160 of SHA256. One more RIPEMD160 over the 32 bytes therefore gives the store's id
        // without the script being known.
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(hash.begin());
        CScript witness_script;
        if (!store.GetCScript(CScriptID(hash), witness_script)) return watch_test();
        return descend ? nested(witness_script, ScriptContext::WITNESS_V0_SCRIPT) : OwnershipResult::SPENDABLE;
    }
    case TxoutType::MULTISIG: {
        // Bare multisig is never spendable.
        if (ctx == ScriptContext::TOP_LEVEL) return watch_test();
        // The solver puts the required count first and the key count last. For 2-of-3 there are
        // five entries, and entries 1 to 3 are the keys.
        const std::vector<std::vector<unsigned char>> keys(solutions.begin() + 1, solutions.end() - 1);
        if (ctx == ScriptContext::WITNESS_V0_SCRIPT && !AllCompressed(keys)) return OwnershipResult::INVALID;
        for (const auto& key : keys) {
            // Every key has to be held, not just the required number. With two keys of a 2-of-3
            // the script is at best watched, because a co-signer could spend it too.
            if (!store.HaveKey(CPubKey(key).GetID())) return watch_test();
        }
        return OwnershipResult::SPENDABLE;
    }
    }
    // Each case above returns, so this is reached only for a value outside the enumeration.
    assert(false);
}
} // namespace

IsMineType LegacyDataSPKM::IsMine(const CScript& script) const
{
    switch (EvaluateOwnership(*this, script, ScriptContext::TOP_LEVEL, true)) {
    case OwnershipResult::INVALID:
    // An unspendable form is folded into "not mine" here; outside the evaluation the two cannot be
    // told apart.
    case OwnershipResult::NOT_OWNED:
        return ISMINE_NO;
    case OwnershipResult::WATCHED:
        return ISMINE_WATCH_ONLY;
    case OwnershipResult::SPENDABLE:
        return ISMINE_SPENDABLE;
    }
    assert(false);
}

// Lists the outputs the store owns or watches, the starting point of a migration. Keys give their
// P2PK and P2PKH outputs directly. The segwit outputs of a compressed key come from mapScripts,
// where learning the key put its witness program.
std::unordered_set<CScript, SaltedSipHasher> LegacyDataSPKM::GetScriptPubKeys() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    std::unordered_set<CScript, SaltedSipHasher> spks;
    const auto add_key_scripts = [&](const CPubKey& pubkey) {
        spks.insert(GetScriptForRawPubKey(pubkey));
        spks.insert(GetScriptForDestination(PKHash(pubkey)));
    };
    for (const auto& [id, key] : mapKeys) add_key_scripts(key.GetPubKey());
    for (const auto& [id, entry] : m_crypted_keys) add_key_scripts(entry.first);
    for (const auto& [id, script] : mapScripts) {
        if (IsMine(script) == ISMINE_SPENDABLE) {
            // A script spendable as it stands is spendable behind its hash too. For a P2WPKH
            // program this adds the wrapped P2SH output, and the test below adds the program
            // itself, which completes the four outputs of a compressed key. P2SH cannot nest,
            // hence the exception.
            if (!script.IsPayToScriptHash()) spks.insert(GetScriptForDestination(ScriptHash(script)));
            int version;
            std::vector<unsigned char> program;
            if (script.IsWitnessProgram(version, program) && version == 0) spks.insert(script);
        } else {
            std::vector<std::vector<unsigned char>> solutions;
            // Bare multisig does not count as spendable, so a multisig redeem script lands in this
            // branch and is judged by its P2SH output instead.
            if (Solver(script, solutions) == TxoutType::MULTISIG) {
                const CScript p2sh = GetScriptForDestination(ScriptHash(script));
                if (IsMine(p2sh) != ISMINE_NO) spks.insert(p2sh);
            }
        }
    }
    for (const CScript& script : m_watch_scripts) {
        if (IsMine(script) != ISMINE_NO) spks.insert(script);
    }
    return spks;
}

// The watched scripts that IsMine nevertheless refuses, which happens for the invalid forms: a
// watched P2SH output whose known redeem script is itself P2SH, for example.
std::unordered_set<CScript, SaltedSipHasher> LegacyDataSPKM::GetNotMineScriptPubKeys() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    std::unordered_set<CScript, SaltedSipHasher> spks;
    for (const CScript& script : m_watch_scripts) {
        if (IsMine(script) == ISMINE_NO) spks.insert(script);
    }
    return spks;
}

std::unique_ptr<SigningProvider> LegacyDataSPKM::GetSolvingProvider(const CScript& script) const
{
    // The provider covers the whole store, whichever script is asked about.
    return std::make_unique<LegacySigningProvider>(*this);
}

bool LegacyScriptPubKeyMan::CanProvide(const CScript& script, SignatureData& sigdata)
{
    // Asked without descending: a known redeem or witness script is enough, even where not all its
    // keys are held, so that partly owned multisigs reach this manager.
    const OwnershipResult owned = EvaluateOwnership(*this, script, ScriptContext::TOP_LEVEL, false);
    if (owned == OwnershipResult::WATCHED || owned == OwnershipResult::SPENDABLE) return true;
    // Solving data may still be offered for a script that is not owned as such.
    ProduceSignature(*this, DUMMY_SIGNATURE_CREATOR, script, sigdata);
    if (sigdata.signatures.empty()) return false;
    // A signature already in the data or a dummy one just made counts when its private key is held
    // here; signatures of other parties alone do not make the store useful.
    return std::any_of(sigdata.signatures.begin(), sigdata.signatures.end(), [&](const auto& entry) { return HaveKey(entry.first); });
}

bool LegacyScriptPubKeyMan::SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                            std::map<int, bilingual_str>& input_errors) const
{
    return ::SignTransaction(tx, this, coins, sighash, input_errors);
}

SigningResult LegacyScriptPubKeyMan::SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const
{
    CKey key;
    if (!GetKey(ToKeyID(pkhash), key)) return SigningResult::NO_PRIVATE_KEY;
    if (MessageSign(key, message, str_sig)) return SigningResult::OK;
    return SigningResult::SIGN_FAILED;
}

namespace {
/** Which check of an input's spent output comes first: the legacy store refuses a previous
 *  transaction without the spent output even beside a witness output; the descriptor manager
 *  takes the witness output and looks at the previous transaction only without one. */
enum class PrevTxCheck { ALWAYS, WITHOUT_WITNESS_UTXO };

/** The input pass of FillPSVT: skips signed inputs and inputs without a spent output, stops on
 *  a sighash mismatch or a short previous transaction, and counts what it filled. sign_input(i,
 *  input, spent script) fills one input. */
template <typename SignInput>
std::optional<common::PSVTError> FillPSVTInputs(PartiallySignedTransaction& psvtx, int sighash_type, bool sign, int* n_signed,
                                                PrevTxCheck prev_tx_check, SignInput&& sign_input)
{
    // Reset before any input is looked at, so after an error return the count covers the inputs
    // filled up to that point and not an earlier call's.
    if (n_signed) *n_signed = 0;
    for (unsigned int i = 0; i < psvtx.tx->vin.size(); ++i) {
        const CTxIn& txin = psvtx.tx->vin[i];
        PSVTInput& input = psvtx.inputs.at(i);
        if (PSVTInputSigned(input)) continue;
        // Compared when signing only: filling in public data commits to no sighash type, while
        // signing with a type other than the one the input asks for would give a signature its
        // owner did not request.
        if (sign && input.sighash && *input.sighash != sighash_type) return common::PSVTError::SIGHASH_MISMATCH;

        // Output numbers start at 0: spending output 2 of a transaction with two outputs gives 2
        // >= 2, so it is short.
        const bool prev_tx_short{input.non_witness_utxo && txin.prevout.n >= input.non_witness_utxo->vout.size()};
        if (prev_tx_short && (prev_tx_check == PrevTxCheck::ALWAYS || input.witness_utxo.IsNull())) {
            return common::PSVTError::MISSING_INPUTS;
        }
        CScript script;
        if (!input.witness_utxo.IsNull()) {
            script = input.witness_utxo.scriptPubKey;
        } else if (input.non_witness_utxo) {
            // The index is within range here. This branch has no witness output, and for that case
            // a short previous transaction has returned above under either setting of
            // prev_tx_check.
            script = input.non_witness_utxo->vout[txin.prevout.n].scriptPubKey;
        } else {
            // Nothing is known of the spent output, so the input is neither filled nor counted;
            // another signer may still supply it.
            continue;
        }

        sign_input(i, input, script);
        // A pass without signing counts every input it filled.
        if (n_signed && (PSVTInputSigned(input) || !sign)) (*n_signed)++;
    }
    return std::nullopt;
}
} // namespace

std::optional<common::PSVTError> LegacyScriptPubKeyMan::FillPSVT(PartiallySignedTransaction& psvtx, const PrecomputedTransactionData& txdata,
                                                                 int sighash_type, bool sign, bool vip32derivs, int* n_signed,
                                                                 bool finalize) const
{
    const auto error = FillPSVTInputs(psvtx, sighash_type, sign, n_signed, PrevTxCheck::ALWAYS, [&](unsigned int i, PSVTInput&, const CScript&) {
        // With `sign` false the private keys are hidden from the signing code, so the same call
        // adds scripts, public keys and origins but no signature.
        SignPSVTInput(HidingSigningProvider(this, /*hide_secret=*/!sign, /*hide_origin=*/!vip32derivs), psvtx, i, &txdata, sighash_type, nullptr, finalize);
    });
    if (error) return error;
    for (unsigned int i = 0; i < psvtx.tx->vout.size(); ++i) {
        // Outputs are filled after the inputs raised no error. They get public data alone, to let
        // a signer recognise change, so the secrets are hidden whatever `sign` says.
        UpdatePSVTOutput(HidingSigningProvider(this, /*hide_secret=*/true, /*hide_origin=*/!vip32derivs), psvtx, i);
    }
    return std::nullopt;
}

// Both phases in one go. A caller with a transaction of its own runs StageEncryption inside it and
// then hands FinishEncryption the outcome of the commit.
bool LegacyScriptPubKeyMan::Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    std::optional<WalletBatch> own;
    if (!batch) batch = &own.emplace(m_storage.GetDatabase());
    const bool staged{StageEncryption(master_key, *batch)};
    FinishEncryption(staged);
    return staged;
}

// Writes the encrypted records and collects the same secrets aside. The plain keys stay in use
// until FinishEncryption, so a transaction that fails in between leaves the store working as
// before. A store that already has encrypted keys is refused.
bool LegacyScriptPubKeyMan::StageEncryption(const CKeyingMaterial& master_key, WalletBatch& batch)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    m_staged_crypted_keys.clear();
    if (!m_crypted_keys.empty()) return false;

    for (const auto& [id, key] : mapKeys) {
        const CPubKey pubkey = key.GetPubKey();
        const CKeyingMaterial secret{UCharCast(key.begin()), UCharCast(key.end())};
        std::vector<unsigned char> crypted_secret;
        if (!EncryptSecret(master_key, secret, pubkey.GetHash(), crypted_secret)) return false;
        const auto meta = m_key_metadata.find(id);
        // A key without metadata is written with a default one, as the record needs some.
        const CKeyMetadata& written_meta{meta == m_key_metadata.end() ? CKeyMetadata{} : meta->second};
        if (!LegacySpkmWriteTogether(batch, [&] { return batch.WriteCryptedKey(pubkey, crypted_secret, written_meta); })) return false;
        m_staged_crypted_keys.emplace_back(pubkey, std::move(crypted_secret));
    }
    return true;
}

void LegacyScriptPubKeyMan::FinishEncryption(bool committed)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    if (committed) {
        // The plain keys go first: AddCryptedKeyInner refuses to add anything while mapKeys still
        // holds an entry.
        mapKeys.clear();
        for (const auto& [pubkey, crypted_secret] : m_staged_crypted_keys) AddCryptedKeyInner(pubkey, crypted_secret);
    }
    m_staged_crypted_keys.clear();
}

// The two modes differ in who writes. A plain key goes into memory only, and AddKeyPubKeyWithDB
// writes its record afterwards; an encrypted key is written at once by AddCryptedKey.
bool LegacyScriptPubKeyMan::AddKeyPubKeyInner(const CKey& key, const CPubKey& pubkey)
{
    {
        std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
        if (!m_storage.HasEncryptionKeys()) return FillableSigningProvider::AddKeyPubKey(key, pubkey);
    }
    // Encrypted outside the key maps' lock, as GetKey decrypts.
    std::vector<unsigned char> crypted_secret;
    if (!EncryptWithWalletKey(m_storage, key, pubkey, crypted_secret)) return false;
    return AddCryptedKey(pubkey, crypted_secret);
}

bool LegacyScriptPubKeyMan::AddCryptedKey(const CPubKey& vchPubKey, const std::vector<unsigned char>& vchCryptedSecret)
{
    if (!AddCryptedKeyInner(vchPubKey, vchCryptedSecret)) return false;
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    // The metadata has to be in the map before the key is added, because the record is written
    // with what stands here. A key without any gets an empty entry from the subscript.
    const CKeyMetadata& meta = m_key_metadata[vchPubKey.GetID()];
    const auto write = [&](WalletBatch& batch) {
        return LegacySpkmWriteTogether(batch, [&] { return batch.WriteCryptedKey(vchPubKey, vchCryptedSecret, meta); });
    };
    // While AddKeyPubKeyWithDB is at work its batch is used. A batch opened here would not be part
    // of that transaction and would have to wait for it.
    if (m_encrypting_batch) return write(*m_encrypting_batch);
    WalletBatch batch(m_storage.GetDatabase());
    return write(batch);
}

bool LegacyScriptPubKeyMan::AddKeyPubKey(const CKey& secret, const CPubKey& pubkey)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    WalletBatch batch(m_storage.GetDatabase());
    return AddKeyPubKeyWithDB(batch, secret, pubkey);
}

// Adds a key to memory and file together. The steps run in a fixed order: note what was held, add
// to memory, write the record, drop watch-only entries the key replaces, and clear the blank flag.
// The key's metadata must have been set by the caller beforehand, since the record takes it from
// m_key_metadata.
bool LegacyScriptPubKeyMan::AddKeyPubKeyWithDB(WalletBatch& batch, const CKey& secret, const CPubKey& pubkey)
{
    AssertLockHeld(cs_KeyMaps);
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));

    // A key whose record is not written leaves memory again, else addresses and change would be
    // handed out for it until the next load forgets it; one held before stays.
    const CKeyID id = pubkey.GetID();
    const bool held_before{mapKeys.count(id) > 0 || m_crypted_keys.count(id) > 0};
    // Asked before the add, which learns this script: afterwards it could not be told whether the
    // script was there already, and take_back could remove one that a stored record backs.
    const std::vector<CScriptID> new_scripts{ScriptsNotHeld({LegacySpkmLearnedScriptId(pubkey)})};
    const auto take_back = [&]() EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps) {
        if (!held_before) {
            mapKeys.erase(id);
            m_crypted_keys.erase(id);
        }
        EraseScripts(new_scripts);
        return false;
    };

    // An encrypted key is written as it is made, through the caller's batch.
    const bool needs_db = !m_encrypting_batch;
    // Set for the span of one call and cleared right after, even when the add was refused, so that
    // no later call writes through a batch that has gone. A pointer already set is left to the one
    // who set it.
    if (needs_db) m_encrypting_batch = &batch;
    const bool added = AddKeyPubKeyInner(secret, pubkey);
    if (needs_db) m_encrypting_batch = nullptr;
    if (!added) return take_back();
    // The plain record goes first: a refused write must not cost the watched scripts below.
    if (!m_storage.HasEncryptionKeys() &&
        !LegacySpkmWriteTogether(batch, [&]() EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps) { return batch.WriteKey(pubkey, secret.GetPrivKey(), m_key_metadata[id]); })) {
        return take_back();
    }

    // A second batch would wait for the caller's open transaction: the erase uses this one.
    for (const CScript& script : {GetScriptForDestination(PKHash(pubkey)), GetScriptForRawPubKey(pubkey)}) {
        // The key now makes these scripts spendable, so watching them separately has no more use.
        if (HaveWatchOnly(script)) RemoveWatchOnlyWithDB(batch, script);
    }
    try {
        m_storage.UnsetBlankWalletFlag(batch);
    } catch (const std::runtime_error& e) {
        // A record of the new key, as the key's own are: an address request refuses as it would for those.
        throw KeyWriteError(e.what());
    }
    return true;
}

bool LegacyScriptPubKeyMan::AddCScript(const CScript& redeemScript)
{
    WalletBatch batch(m_storage.GetDatabase());
    return AddCScriptWithDB(batch, redeemScript);
}

bool LegacyScriptPubKeyMan::AddCScriptWithDB(WalletBatch& batch, const CScript& redeemScript)
{
    {
        std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
        // A script held before stays (learned from a key, or loaded with its record); one new
        // here leaves again when its record is not written, else the wallet would treat it
        // as known until the next load and then forget it.
        const std::vector<CScriptID> new_scripts{ScriptsNotHeld({CScriptID(redeemScript)})};
        // Memory first, then the record under Hash160 of the script, which is the same value as
        // its CScriptID. The lock is held over both, so no other thread sees a script that may be
        // taken back.
        if (!FillableSigningProvider::AddCScript(redeemScript)) return false;
        if (!batch.WriteCScript(Hash160(redeemScript), redeemScript)) {
            EraseScripts(new_scripts);
            return false;
        }
    }
    m_storage.UnsetBlankWalletFlag(batch);
    return true;
}

// Callers set the script's creation time in m_script_id_metadata before the call: it goes into the
// record and moves the birth time of the whole store. Listeners hear of the watched script before
// the write, and a refused write sends them the opposite signal if nothing else is watched.
bool LegacyScriptPubKeyMan::AddWatchOnlyWithDB(WalletBatch& batch, const CScript& dest)
{
    AssertLockHeld(cs_KeyMaps);
    // As with keys and scripts: what is new here leaves memory again when the record is refused.
    const bool watched_before{m_watch_scripts.count(dest) > 0};
    CPubKey pubkey;
    const bool p2pk{ExtractP2PKPubKey(dest, pubkey)};
    const bool pubkey_before{p2pk && m_watch_pubkeys.count(pubkey.GetID()) > 0};
    const std::vector<CScriptID> new_scripts{p2pk ? ScriptsNotHeld({LegacySpkmLearnedScriptId(pubkey)}) : std::vector<CScriptID>{}};

    if (!AddWatchOnlyInMem(dest)) return false;
    const CKeyMetadata& meta = m_script_id_metadata[CScriptID(dest)];
    UpdateTimeFirstKey(meta.nCreateTime);
    NotifyWatchonlyChanged(true);
    if (LegacySpkmWriteTogether(batch, [&] { return batch.WriteWatchOnly(dest, meta); })) {
        m_storage.UnsetBlankWalletFlag(batch);
        return true;
    }
    // Only what this call brought in is removed. A script watched earlier has its record from then
    // and stays, although the new write was refused.
    if (!watched_before) m_watch_scripts.erase(dest);
    if (p2pk && !pubkey_before) m_watch_pubkeys.erase(pubkey.GetID());
    EraseScripts(new_scripts);
    if (!watched_before && !HaveWatchOnly()) NotifyWatchonlyChanged(false);
    return false;
}

// The first half of an undo: ask which scripts are missing before an add, then pass the answer to
// EraseScripts if the write fails. Scripts held earlier are not in the answer and so survive the
// undo.
std::vector<CScriptID> LegacyScriptPubKeyMan::ScriptsNotHeld(std::initializer_list<CScriptID> ids) const
{
    AssertLockHeld(cs_KeyMaps);
    std::vector<CScriptID> out;
    for (const CScriptID& id : ids) {
        if (mapScripts.count(id) == 0) out.push_back(id);
    }
    return out;
}

void LegacyScriptPubKeyMan::EraseScripts(const std::vector<CScriptID>& ids)
{
    AssertLockHeld(cs_KeyMaps);
    for (const CScriptID& id : ids) mapScripts.erase(id);
}

bool LegacyScriptPubKeyMan::RemoveWatchOnlyWithDB(WalletBatch& batch, const CScript& dest)
{
    {
        std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
        m_watch_scripts.erase(dest);
        CPubKey pubkey;
        if (ExtractP2PKPubKey(dest, pubkey)) m_watch_pubkeys.erase(pubkey.GetID());
        // The scripts learned from the key stay: other entries may rely on them.
    }
    // Listeners are told when the last watched script has gone, not at each removal.
    if (!HaveWatchOnly()) NotifyWatchonlyChanged(false);
    return batch.EraseWatchOnly(dest);
}

bool LegacyScriptPubKeyMan::RemoveWatchOnly(const CScript& dest)
{
    WalletBatch batch(m_storage.GetDatabase());
    return RemoveWatchOnlyWithDB(batch, dest);
}

// The ids are the map's keys, so an encrypted store lists them while locked, without touching a
// secret.
std::set<CKeyID> LegacyScriptPubKeyMan::GetKeys() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    if (!m_storage.HasEncryptionKeys()) return FillableSigningProvider::GetKeys();
    std::set<CKeyID> set_address;
    for (const auto& [id, entry] : m_crypted_keys) set_address.insert(id);
    return set_address;
}

std::unique_ptr<CKeyMetadata> LegacyScriptPubKeyMan::GetMetadata(const CTxDestination& dest) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    const CKeyID key_id = GetKeyForDestination(*this, dest);
    // Key metadata goes before script metadata. The key id is null when the destination does not
    // come down to a single key, as with a multisig script hash, and the lookup then goes by
    // script alone.
    if (!key_id.IsNull()) {
        const auto it = m_key_metadata.find(key_id);
        if (it != m_key_metadata.end()) return std::make_unique<CKeyMetadata>(it->second);
    }
    const auto it = m_script_id_metadata.find(CScriptID(GetScriptForDestination(dest)));
    if (it != m_script_id_metadata.end()) return std::make_unique<CKeyMetadata>(it->second);
    return nullptr;
}

int64_t LegacyScriptPubKeyMan::GetTimeFirstKey() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return m_first_key_time;
}

// Keeps the earliest known birth time. Starting from the int64 maximum, 500 gives 500, a later 700
// changes nothing, and 0 sets it to 1, after which no time can move it. The signal goes out on
// each call, changed or not.
void LegacyScriptPubKeyMan::UpdateTimeFirstKey(int64_t nCreateTime)
{
    AssertLockHeld(cs_KeyMaps);
    if (nCreateTime <= 1) {
        // Unknown birth time: scanning must start at the beginning of the chain.
        m_first_key_time = 1;
    } else if (m_first_key_time == std::numeric_limits<int64_t>::max() || nCreateTime < m_first_key_time) {
        m_first_key_time = nCreateTime;
    }
    NotifyFirstKeyTimeChanged(this, m_first_key_time);
}

void LegacyScriptPubKeyMan::LoadKeyMetadata(const CKeyID& keyID, const CKeyMetadata& meta)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    // The base store just files the entry. Loading through this override also lets each key's time
    // pull the store's birth time back, which decides how far a rescan has to reach.
    LegacyDataSPKM::LoadKeyMetadata(keyID, meta);
    UpdateTimeFirstKey(meta.nCreateTime);
}

void LegacyScriptPubKeyMan::LoadScriptMetadata(const CScriptID& script_id, const CKeyMetadata& meta)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    LegacyDataSPKM::LoadScriptMetadata(script_id, meta);
    UpdateTimeFirstKey(meta.nCreateTime);
}

// Gives older HD keys the origin that newer ones get when they are derived. The seed is needed for
// the master fingerprint, so a locked wallet is left for a later call. Keys without a seed, with
// an origin, or being the seed itself are passed over, which also makes a second run cheap.
void LegacyScriptPubKeyMan::UpgradeKeyMetadata()
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    if (m_storage.IsLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA)) return;

    std::unique_ptr<WalletBatch> batch = std::make_unique<WalletBatch>(m_storage.GetDatabase());
    for (auto& [id, meta] : m_key_metadata) {
        if (meta.hd_seed_id.IsNull() || meta.has_key_origin || meta.hdKeypath == "s") continue;
        CKey key;
        if (!GetKey(meta.hd_seed_id, key)) {
            // Without the seed no origin can be derived; the entry stays as it is.
            WalletLogPrintf("UpgradeKeyMetadata: seed %s of key %s not found, metadata left as it is\n", meta.hd_seed_id.ToString(), id.ToString());
            continue;
        }
        CExtKey masterKey;
        masterKey.SetSeed(MakeByteSpan(key));
        const CKeyID master_id = masterKey.key.GetPubKey().GetID();
        // A BIP32 fingerprint is the first four bytes of the Hash160 of the parent public key; for
        // the origin that parent is the master key.
        std::copy(master_id.begin(), master_id.begin() + 4, meta.key_origin.fingerprint);
        if (!ParseHDKeypath(meta.hdKeypath, meta.key_origin.path)) {
            throw std::runtime_error("Invalid stored hdKeypath");
        }
        meta.has_key_origin = true;
        if (meta.nVersion < CKeyMetadata::VERSION_WITH_KEY_ORIGIN) meta.nVersion = CKeyMetadata::VERSION_WITH_KEY_ORIGIN;

        CPubKey pubkey;
        // The flag lets the existing metadata record be replaced; the key's own record is not
        // touched.
        if (GetPubKey(id, pubkey)) batch->WriteKeyMetadata(meta, pubkey, true);
    }
}

namespace {
// The top bit of a child number marks a hardened step in BIP32: 5 with this bit set is written 5'.
// Masking it off gives the plain index back.
constexpr uint32_t HARDENED{0x80000000};
constexpr std::array<OutputType, 3> LEGACY_OUTPUT_TYPES{OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32};

bool IsLegacyOutputType(OutputType type)
{
    return std::find(LEGACY_OUTPUT_TYPES.begin(), LEGACY_OUTPUT_TYPES.end(), type) != LEGACY_OUTPUT_TYPES.end();
}

util::Error LegacyTypesError()
{
    return util::Error{TranslatedText("Error: Legacy wallets only support the \"legacy\", \"p2sh-segwit\", and \"bech32\" address types")};
}

util::Error KeypoolRanOut()
{
    return util::Error{TranslatedText("Error: Keypool ran out, please call keypoolrefill first")};
}

/** The time of the set's oldest entry, now for an empty set. An entry whose public key is not
 *  valid still answers its stored time. */
int64_t GetOldestKeyTimeInPool(const std::set<int64_t>& setKeyPool, WalletBatch& batch)
{
    // The set is ordered and indexes are given out in rising order, so its first element stands
    // for the oldest entry.
    if (setKeyPool.empty()) return GetTime();
    CKeyPool keypool;
    if (batch.ReadPool(*setKeyPool.begin(), keypool) != DatabaseRead::FOUND) {
        throw std::runtime_error(std::string(__func__) + ": read oldest key in keypool failed");
    }
    return keypool.m_time;
}
} // namespace

util::Result<CTxDestination> LegacyScriptPubKeyMan::GetNewDestination(const OutputType type)
{
    if (!IsLegacyOutputType(type)) return LegacyTypesError();
    // The result is not looked at: a locked wallet cannot top up but can still hand out the keys
    // already in its pool.
    TopUp();
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    CPubKey new_key;
    if (!GetKeyFromPool(new_key, type)) return KeypoolRanOut();
    // A pooled key has had its scripts stored by KeepDestination already. A key made on the spot
    // because the pool was empty has not, so its witness script is stored here before the address
    // is returned.
    LearnRelatedScripts(new_key, type);
    return GetDestinationForKey(new_key, type);
}

// Takes the next external key for good: reserve, then keep. With an empty pool it makes a single
// key instead, which needs private keys and an unlocked wallet.
bool LegacyScriptPubKeyMan::GetKeyFromPool(CPubKey& result, const OutputType type)
{
    if (!CanGetAddresses(/*internal=*/false)) return false;
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    int64_t index;
    CKeyPool keypool;
    if (!ReserveKeyFromKeyPool(index, keypool, /*fRequestedInternal=*/false)) {
        if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS) || m_storage.IsLocked()) return false;
        // Stored, but never pooled.
        WalletBatch batch(m_storage.GetDatabase());
        result = GenerateNewKey(batch, m_active_hd_chain, /*internal=*/false);
        return true;
    }
    // Handed out only once its pool entry is gone from the file, else the next load would hand
    // it out again. A refused keep leaves the key reserved with its entry: it goes back to the pool.
    try {
        KeepDestination(index, type);
    } catch (...) {
        ReturnDestination(index, /*internal=*/false, CNoDestination());
        throw;
    }
    result = keypool.m_pubkey;
    return true;
}

// Takes the lowest index out of the pool in memory, while its record stays in the file. The caller
// has to finish with KeepDestination, which erases the record, or ReturnDestination, which puts
// the index back; if the program stops in between, the next load finds the entry again.
bool LegacyScriptPubKeyMan::ReserveKeyFromKeyPool(int64_t& nIndex, CKeyPool& keypool, bool fRequestedInternal)
{
    nIndex = -1;
    keypool.m_pubkey = CPubKey();
    {
        std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
        // A request for change is honoured where the wallet keeps a separate internal pool, that
        // is with the HD split or without private keys. Elsewhere it is served from the external
        // pool, so callers may ask for change without checking.
        const bool internal = fRequestedInternal && ((IsHDEnabled() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) ||
                                                     m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
        // Entries from before the split are used up first, for both kinds of request. The two
        // separate pools are drawn on once that set is empty.
        const bool use_split_keypool = set_pre_split_keypool.empty();
        std::set<int64_t>& set_key_pool = use_split_keypool ? (internal ? setInternalKeyPool : setExternalKeyPool) : set_pre_split_keypool;
        if (set_key_pool.empty()) return false;

        nIndex = *set_key_pool.begin();
        set_key_pool.erase(set_key_pool.begin());
        WalletBatch batch(m_storage.GetDatabase());
        if (batch.ReadPool(nIndex, keypool) != DatabaseRead::FOUND) throw std::runtime_error(std::string(__func__) + ": read failed");
        CPubKey pk;
        // A pool entry names a key that the store must still know, privately or watched; an
        // address for an unknown key would receive coins the wallet could not recognise.
        if (!GetPubKey(keypool.m_pubkey.GetID(), pk)) throw std::runtime_error(std::string(__func__) + ": unknown key in key pool");
        // Pre-split entries serve both kinds.
        if (use_split_keypool && keypool.m_internal != internal) throw std::runtime_error(std::string(__func__) + ": keypool entry misclassified");
        if (!keypool.m_pubkey.IsValid()) throw std::runtime_error(std::string(__func__) + ": keypool entry invalid");

        assert(m_index_to_reserved_key.count(nIndex) == 0);
        m_index_to_reserved_key[nIndex] = keypool.m_pubkey.GetID();
        // A reserved key is no longer found by MarkUnusedAddresses, so a payment to it does not
        // mark the pool up to its index. ReturnDestination restores the link.
        m_pool_index_by_key.erase(keypool.m_pubkey.GetID());
        WalletLogPrintf("keypool reserve %d\n", nIndex);
    }
    NotifyCanGetAddressesChanged();
    return true;
}

// Reserves a key and gives its index back, with which the caller later keeps or returns it. The
// scripts of the address are learned at the keeping, so a returned key leaves no script record
// behind.
util::Result<CTxDestination> LegacyScriptPubKeyMan::GetReservedDestination(const OutputType type, bool internal, int64_t& index, CKeyPool& keypool)
{
    if (!IsLegacyOutputType(type)) return LegacyTypesError();
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    if (!CanGetAddresses(internal)) return KeypoolRanOut();
    TopUp();
    if (!ReserveKeyFromKeyPool(index, keypool, internal)) return KeypoolRanOut();
    return GetDestinationForKey(keypool.m_pubkey, type);
}

void LegacyScriptPubKeyMan::KeepDestination(int64_t nIndex, const OutputType& type)
{
    assert(IsLegacyOutputType(type));
    // Kept only once its pool entry is gone from the file, else the next load hands it out
    // again. Every refusal comes while the key is still reserved and its entry still stored, so
    // that its reservation's end returns it to the pool: the scripts' writes go first (a stored
    // script of a key still pooled is harmless, the load learns it from the key anyway).
    CPubKey pubkey;
    // The subscript throws for an index that is not reserved, so keeping the same index twice
    // cannot erase a record twice.
    const bool have_pk = GetPubKey(m_index_to_reserved_key.at(nIndex), pubkey);
    assert(have_pk);
    LearnRelatedScripts(pubkey, type);
    WalletBatch batch(m_storage.GetDatabase());
    if (!batch.ErasePool(nIndex)) throw NewAddressWriteError(m_storage.GetDisplayName(), batch.LastError());
    m_index_to_reserved_key.erase(nIndex);
    WalletLogPrintf("keypool keep %d\n", nIndex);
}

void LegacyScriptPubKeyMan::ReturnDestination(int64_t nIndex, bool fInternal, const CTxDestination&)
{
    {
        std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
        // Looked up first: an index that is not reserved changes nothing.
        const CKeyID pubkey_id = m_index_to_reserved_key.at(nIndex);
        if (fInternal) {
            setInternalKeyPool.insert(nIndex);
        } else if (!set_pre_split_keypool.empty()) {
            set_pre_split_keypool.insert(nIndex);
        } else {
            setExternalKeyPool.insert(nIndex);
        }
        // From here a payment to the key is noticed again as one to a pooled key.
        m_pool_index_by_key[pubkey_id] = nIndex;
        m_index_to_reserved_key.erase(nIndex);
        NotifyCanGetAddressesChanged();
    }
    WalletLogPrintf("keypool return %d\n", nIndex);
}

std::map<int64_t, CKeyID> LegacyScriptPubKeyMan::GetReservedKeys() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return m_index_to_reserved_key;
}

// With an HD seed the answer is yes even for an empty pool, as keys can be made. Otherwise the
// pool has to hold something; pre-split entries are counted for external requests.
bool LegacyScriptPubKeyMan::CanGetAddresses(bool internal) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    const bool have_keys = internal && m_storage.CanSupportFeature(FEATURE_HD_SPLIT) ? !setInternalKeyPool.empty() : KeypoolCountExternalKeys() > 0;
    return have_keys || CanGenerateKeys();
}

//! The keys of one slice of a legacy top-up: the default pool (a thousand of each kind) in one.
std::atomic<int64_t> g_legacy_top_up_slice{5000};

// Fills the pools of the active chain and the look-ahead of the inactive ones up to `size` keys of
// each kind, where 0 means the configured size. False covers a locked wallet, a store that cannot
// generate keys, and an interruption.
bool LegacyScriptPubKeyMan::TopUp(unsigned int size)
{
    if (!CanGenerateKeys()) return false;
    {
        // A chain whose seed is missing (a damaged record names one) fails before the first
        // write, with nothing to roll back.
        std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
        const auto check = [&](const CHDChain& chain) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps) {
            // The check applies where the seed would be needed: an unlocked HD wallet that does
            // not hold the seed's key. It throws only if keys are due, so a full pool works on
            // without its seed.
            if (!IsHDEnabled() || m_storage.IsLocked() || HaveKey(chain.seed_id)) return;
            const auto [external, internal] = MissingKeys(chain, size);
            if (external + internal > 0) throw std::runtime_error("DeriveNewChildKey: seed not found");
        };
        check(m_active_hd_chain);
        for (const auto& [seed_id, chain] : m_inactive_chains) check(chain);
    }
    // Each slice is stored before the next is made, so that memory and a transaction stay
    // bounded, and a shutdown or an unload ends a large top-up between slices, keeping what
    // was stored. The default pool fits in one slice.
    for (;;) {
        // The budget is shared by all chains of a slice. Two empty pools with a target of 1000
        // need 2000 keys, under 5000, so one slice does. A target of 12000 needs 24000 keys and
        // takes five slices, the last one making 4000.
        if (!TopUpSlice(size, g_legacy_top_up_slice.load())) return false;
        if (!TopUpMissing(size)) break;
        if (m_storage.TopUpInterrupted()) {
            WalletLogPrintf("Top-up interrupted: the keys added so far are stored\n");
            return false;
        }
    }
    NotifyCanGetAddressesChanged();
    return true;
}

bool LegacyScriptPubKeyMan::TopUpMissing(unsigned int size) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    const auto missing = [&](const CHDChain& chain) EXCLUSIVE_LOCKS_REQUIRED(cs_KeyMaps) {
        const auto [external, internal] = MissingKeys(chain, size);
        return external + internal > 0;
    };
    if (missing(m_active_hd_chain)) return true;
    for (const auto& [seed_id, chain] : m_inactive_chains) {
        if (missing(chain)) return true;
    }
    return false;
}

bool LegacyScriptPubKeyMan::TopUpSlice(unsigned int size, int64_t budget)
{
    // Every record of the slice is gathered first and written in one transaction once all of
    // it succeeded: a key that cannot be added part-way (its record already stored) writes
    // nothing. A load refused for any failure here, the commit's included, puts its Berkeley
    // DB file back byte for byte (the pages of an aborted transaction would reach it).
    // Memory changes with the gathering; whatever ends it short of the commit puts memory
    // back. The key maps' lock is held throughout, so no other change comes between.
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    TopUpUndo undo;
    undo.active_chain = m_active_hd_chain;
    undo.inactive_chains = m_inactive_chains;
    undo.max_keypool_index = m_max_keypool_index;
    undo.first_key_time = m_first_key_time;
    // Runs on every way out, exceptions included. It is declared after the lock and the undo data
    // and before the batch, so on leaving the batch closes first, then memory is put back with the
    // lock still held and the undo data still alive.
    struct Ending {
        LegacyScriptPubKeyMan& spkm;
        const TopUpUndo& undo;
        bool committed{false};
        ~Ending()
        {
            AssertLockHeld(spkm.cs_KeyMaps);
            spkm.m_top_up_undo = nullptr;
            if (!committed) spkm.UndoTopUp(undo);
        }
    } ending{*this, undo};
    // While this is set, GenerateNewKey and AddKeypoolPubkeyWithDB note each key and pool entry
    // before or as they add it. Those notes are what UndoTopUp works from.
    m_top_up_undo = &undo;
    WalletBatch batch(m_storage.GetDatabase(), WalletBatch::Gathered{});
    if (!batch.TxnBegin()) return false;
    // A false return closes the batch without commit, which drops what it gathered.
    if (!TopUpChain(batch, m_active_hd_chain, size, &budget)) return false;
    for (auto& [seed_id, chain] : m_inactive_chains) {
        if (!TopUpChain(batch, chain, size, &budget)) return false;
    }
    if (!batch.TxnCommit()) {
        const std::string cause{batch.LastError()};
        throw KeyWriteError(strprintf("Error during keypool top up. Cannot commit changes for wallet %s%s", m_storage.GetDisplayName(),
                                      cause.empty() ? "" : " (" + cause + ")"));
    }
    ending.committed = true;
    return true;
}

// Reverses a slice that was not committed: pool entries, then keys with their metadata, scripts
// and watched scripts, then the chains and counters. With the counters back, the next top-up
// derives the same children again and leaves no gap in the chain.
void LegacyScriptPubKeyMan::UndoTopUp(const TopUpUndo& undo)
{
    AssertLockHeld(cs_KeyMaps);
    for (const auto& [index, id] : undo.pool_entries) {
        // The note does not say which pool an index went to; an index belongs to one of them and
        // erasing from the other does nothing.
        setInternalKeyPool.erase(index);
        setExternalKeyPool.erase(index);
        m_pool_index_by_key.erase(id);
    }
    // Last added, first undone, so that a key noted more than once ends with the state from before
    // its first change.
    for (auto key = undo.keys.rbegin(); key != undo.keys.rend(); ++key) {
        if (!key->held_before) {
            mapKeys.erase(key->id);
            m_crypted_keys.erase(key->id);
        }
        if (key->metadata_before) {
            m_key_metadata[key->id] = *key->metadata_before;
        } else {
            m_key_metadata.erase(key->id);
        }
        EraseScripts(key->new_scripts);
        // Adding the private key had removed these from the watched scripts. The file still lists
        // them, since the erasure was part of the dropped batch.
        for (const CScript& script : key->unwatched) AddWatchOnlyInMem(script);
        if (!key->unwatched.empty()) NotifyWatchonlyChanged(true);
    }
    m_active_hd_chain = undo.active_chain;
    m_inactive_chains = undo.inactive_chains;
    m_max_keypool_index = undo.max_keypool_index;
    m_first_key_time = undo.first_key_time;
}

// Counts the keys each branch lacks. For the active chain it is the target less the pool size:
// 1000 wanted and 990 pooled gives 10. For an inactive chain it is the distance between the keys
// derived and the first one not yet seen used: counter 1000 and next index 20 leave 980 ahead, so
// 20 are missing. Pre-split entries do not count.
std::pair<int64_t, int64_t> LegacyScriptPubKeyMan::MissingKeys(const CHDChain& chain, unsigned int kpSize) const
{
    AssertLockHeld(cs_KeyMaps);
    // At least one key is aimed at, even with a configured size of 0, and the sum is done in 64
    // bits so that the subtractions below can go negative.
    const int64_t target = std::max<int64_t>(kpSize > 0 ? kpSize : static_cast<uint32_t>(m_keypool_size), 1);
    const bool active = chain == m_active_hd_chain;
    int64_t missing_external;
    int64_t missing_internal;
    if (active) {
        missing_external = target - static_cast<int64_t>(setExternalKeyPool.size());
        missing_internal = target - static_cast<int64_t>(setInternalKeyPool.size());
    } else {
        missing_external = target - (int64_t{chain.nExternalChainCounter} - chain.m_next_external_index);
        missing_internal = target - (int64_t{chain.nInternalChainCounter} - chain.m_next_internal_index);
    }
    // A pool above its target, for instance after the configured size was lowered, lacks nothing;
    // extra entries are not removed.
    missing_external = std::max<int64_t>(missing_external, 0);
    missing_internal = std::max<int64_t>(missing_internal, 0);
    if (!IsHDEnabled() || !m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) missing_internal = 0;
    return {missing_external, missing_internal};
}

bool LegacyScriptPubKeyMan::TopUpChain(WalletBatch& batch, CHDChain& chain, unsigned int kpSize, int64_t* budget)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    if (m_storage.IsLocked()) return false;

    const bool active = chain == m_active_hd_chain;
    auto [missing_external, missing_internal] = MissingKeys(chain, kpSize);
    // With 5000 left, 4000 external and 3000 internal keys missing, 4000 and 1000 are made now and
    // the budget falls to 0. Later chains then get nothing in this slice, and TopUp comes round
    // again for the rest.
    if (budget) {
        // External keys first, as without a budget.
        missing_external = std::min(missing_external, *budget);
        missing_internal = std::min(missing_internal, *budget - missing_external);
        *budget -= missing_external + missing_internal;
    }
    for (int64_t i = missing_external + missing_internal; i > 0; --i) {
        // The count runs down, so external keys come first. With 2 external and 1 internal
        // missing, i = 3 and 2 give external keys and i = 1 the internal one.
        const bool internal = i <= missing_internal;
        const CPubKey pubkey{GenerateNewKey(batch, chain, internal)};
        // Keys of an inactive chain are derived so that payments to them are recognised. They do
        // not enter the pool, from which new addresses are drawn.
        if (active) AddKeypoolPubkeyWithDB(pubkey, internal, batch);
    }
    if (missing_external + missing_internal > 0) {
        if (active) {
            WalletLogPrintf("keypool added %d keys (%d internal), size=%u (%u internal)\n", missing_external + missing_internal, missing_internal,
                            setInternalKeyPool.size() + setExternalKeyPool.size() + set_pre_split_keypool.size(), setInternalKeyPool.size());
        } else {
            WalletLogPrintf("inactive seed with id %s added %d external keys, %d internal keys\n", HexStr(chain.seed_id), missing_external, missing_internal);
        }
    }
    return true;
}

void LegacyScriptPubKeyMan::AddKeypoolPubkeyWithDB(const CPubKey& pubkey, const bool internal, WalletBatch& batch)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    assert(m_max_keypool_index < std::numeric_limits<int64_t>::max());
    // The counter goes up before the write and is not taken back here on a throw; within a slice
    // UndoTopUp restores it, and elsewhere a gap in the indexes does no harm.
    const int64_t index = ++m_max_keypool_index;
    if (!batch.WritePool(index, CKeyPool(pubkey, internal))) {
        throw std::runtime_error(std::string(__func__) + ": writing imported pubkey failed");
    }
    (internal ? setInternalKeyPool : setExternalKeyPool).insert(index);
    m_pool_index_by_key[pubkey.GetID()] = index;
    if (m_top_up_undo) m_top_up_undo->pool_entries.emplace_back(index, pubkey.GetID());
}

bool LegacyScriptPubKeyMan::TopUpInactiveHDChain(const CKeyID seed_id, int64_t index, bool internal)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    const auto it = m_inactive_chains.find(seed_id);
    if (it == m_inactive_chains.end()) return false;
    CHDChain& chain = it->second;
    int64_t& next = internal ? chain.m_next_internal_index : chain.m_next_external_index;
    // A payment to child 7 sets the next index to 8, which makes MissingKeys report eight more
    // keys than before for a fresh chain. A payment found to a lower child later does not move it
    // back.
    next = std::max(next, index + 1);
    WalletBatch batch(m_storage.GetDatabase());
    TopUpChain(batch, chain, 0);
    return true;
}

// Reacts to a payment found in the chain. If one of the script's keys is still pooled, that entry
// and all before it count as used, which happens when a copy of the wallet handed them out. The
// destinations returned let the caller record the addresses it did not know were in use.
std::vector<WalletDestination> LegacyScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    std::vector<WalletDestination> result;
    for (const CKeyID& keyid : GetAffectedKeys(script, *this)) {
        const auto pool_it = m_pool_index_by_key.find(keyid);
        if (pool_it != m_pool_index_by_key.end()) {
            WalletLogPrintf("%s: Detected a used keypool key, mark all keypool keys up to this key as used\n", __func__);
            const int64_t index = pool_it->second;
            for (const CKeyPool& keypool : MarkReserveKeysAsUsed(index)) {
                // The entry does not tell under which address type it was given out, so all three
                // forms are reported for each key.
                for (const OutputType type : LEGACY_OUTPUT_TYPES) {
                    result.push_back({GetDestinationForKey(keypool.m_pubkey, type), keypool.m_internal});
                }
            }
            if (!TopUp()) WalletLogPrintf(VLLog::Level::Warning, "%s: Topping up keypool failed (locked wallet)\n", __func__);
        }

        // A key of an earlier seed moves that chain's look-ahead.
        const auto meta_it = m_key_metadata.find(keyid);
        if (meta_it == m_key_metadata.end()) continue;
        const CKeyMetadata meta = meta_it->second;
        // Keys of the active chain are dealt with through the pool above; only other seeds need
        // their look-ahead moved.
        if (meta.hd_seed_id.IsNull() || meta.hd_seed_id == m_active_hd_chain.seed_id) continue;
        std::vector<uint32_t> path;
        if (meta.has_key_origin) {
            path = meta.key_origin.path;
        } else if (!ParseHDKeypath(meta.hdKeypath, path)) {
            WalletLogPrintf(VLLog::Level::Warning, "%s: Adding inactive seed keys failed, invalid hdKeypath: %s\n", __func__, meta.hdKeypath);
        }
        // Derived keys have three steps. For m/0'/1'/7' the path is {0', 1', 7'}: the middle step
        // without its hardened bit is 1, so the key is internal, and the last one gives index 7.
        if (path.size() != 3) {
            WalletLogPrintf(VLLog::Level::Warning, "%s: Adding inactive seed keys failed, invalid path size: %d, has_key_origin: %s\n", __func__, path.size(), meta.has_key_origin);
            continue;
        }
        const bool internal = (path[1] & ~HARDENED) != 0;
        const int64_t index = path[2] & ~HARDENED;
        if (!TopUpInactiveHDChain(meta.hd_seed_id, index, internal)) WalletLogPrintf(VLLog::Level::Warning, "%s: Adding inactive seed keys failed\n", __func__);
    }
    return result;
}

std::vector<CKeyPool> LegacyScriptPubKeyMan::MarkReserveKeysAsUsed(int64_t keypool_id)
{
    AssertLockHeld(cs_KeyMaps);
    const bool internal = setInternalKeyPool.count(keypool_id) > 0;
    if (!internal) assert(setExternalKeyPool.count(keypool_id) || set_pre_split_keypool.count(keypool_id));
    // The set that holds the index is the one emptied up to it. From {3, 4, 7, 9} with index 7,
    // the entries 3, 4 and 7 are removed and 9 stays; the other pools are not touched.
    std::set<int64_t>& set_key_pool = internal ? setInternalKeyPool : (set_pre_split_keypool.empty() ? setExternalKeyPool : set_pre_split_keypool);

    std::vector<CKeyPool> result;
    WalletBatch batch(m_storage.GetDatabase());
    for (auto it = set_key_pool.begin(); it != set_key_pool.end() && *it <= keypool_id;) {
        const int64_t index = *it;
        CKeyPool keypool;
        // An entry that cannot be read still leaves the pool: its index is used up either way.
        if (batch.ReadPool(index, keypool) == DatabaseRead::FOUND) m_pool_index_by_key.erase(keypool.m_pubkey.GetID());
        // The nested segwit type learns every script the legacy types need.
        LearnRelatedScripts(keypool.m_pubkey, OutputType::P2SH_SEGWIT);
        batch.ErasePool(index);
        WalletLogPrintf("keypool index %d removed\n", index);
        // Erasing returns the following element, which is how the loop moves on; its own header
        // has no step.
        it = set_key_pool.erase(it);
        result.push_back(std::move(keypool));
    }
    return result;
}

void LegacyScriptPubKeyMan::LearnRelatedScripts(const CPubKey& key, OutputType type)
{
    assert(IsLegacyOutputType(type));
    // A legacy address needs no extra script, and an uncompressed key must not be used in segwit
    // outputs, so nothing is learned in either case.
    if (!key.IsCompressed() || (type != OutputType::P2SH_SEGWIT && type != OutputType::BECH32)) return;
    const CScript witprog = GetScriptForDestination(WitnessV0KeyHash(key.GetID()));
    // Checks that the store can solve the output before the script that makes it owned is
    // recorded.
    assert(InferDescriptor(witprog, *this)->IsSolvable());
    // The script may be known already from learning the key, but in memory only; this call also
    // writes its record.
    AddCScript(witprog);
}

bool LegacyScriptPubKeyMan::NewKeyPool()
{
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return false;
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    {
        // The old entries leave the file in one transaction, and memory only once it holds
        // that: a refused erase leaves both pools as they were.
        WalletBatch batch(m_storage.GetDatabase());
        const auto refused = [&](const std::string& cause) {
            return KeyWriteError(WriteRefusal("NewKeyPool: erasing the key pool failed", m_storage.GetDisplayName(), "its key pool", cause));
        };
        if (!batch.TxnBegin()) throw refused(batch.LastError());
        for (const std::set<int64_t>* set : {&setInternalKeyPool, &setExternalKeyPool, &set_pre_split_keypool}) {
            for (const int64_t index : *set) {
                if (!batch.ErasePool(index)) {
                    const std::string cause{batch.LastError()};
                    batch.TxnAbort();
                    throw refused(cause);
                }
            }
        }
        if (!batch.TxnCommit()) {
            const std::string cause{batch.LastError()};
            batch.TxnAbort();
            throw refused(cause);
        }
        for (std::set<int64_t>* set : {&setInternalKeyPool, &setExternalKeyPool, &set_pre_split_keypool}) set->clear();
        m_pool_index_by_key.clear();
    }
    if (!TopUp()) return false;
    WalletLogPrintf("LegacyScriptPubKeyMan::NewKeyPool rewrote keypool\n");
    return true;
}

// Replaces the seed, which takes an unlocked wallet, and then the whole pool, since the pooled
// keys came from the earlier seed. A wallet that can already generate keys is left alone unless
// forced.
bool LegacyScriptPubKeyMan::SetupGeneration(bool force)
{
    if ((CanGenerateKeys() && !force) || m_storage.IsLocked()) return false;
    SetHDSeed(GenerateNewSeed());
    return NewKeyPool();
}

bool LegacyScriptPubKeyMan::Upgrade(int prev_version, int new_version, bilingual_str& error)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return true;

    bool hd_upgrade = false;
    if (IsFeatureSupported(new_version, FEATURE_HD) && !IsHDEnabled()) {
        WalletLogPrintf("Upgrading wallet to HD\n");
        m_storage.SetMinVersion(FEATURE_HD);
        SetHDSeed(GenerateNewSeed());
        hd_upgrade = true;
    }
    // Runs once, when the upgrade crosses the version of the split. The external entries are
    // marked as pre-split, because the older wallet had used one pool for receiving and for
    // change.
    if (!IsFeatureSupported(prev_version, FEATURE_HD_SPLIT) && IsFeatureSupported(new_version, FEATURE_HD_SPLIT)) {
        WalletLogPrintf("Upgrading wallet to use HD chain split\n");
        // Entries from before the split stay usable for both kinds.
        m_storage.SetMinVersion(FEATURE_PRE_SPLIT_KEYPOOL);
        if (m_active_hd_chain.nVersion < CHDChain::VERSION_HD_CHAIN_SPLIT) {
            m_active_hd_chain.nVersion = CHDChain::VERSION_HD_CHAIN_SPLIT;
            if (!WalletBatch(m_storage.GetDatabase()).WriteHDChain(m_active_hd_chain)) {
                throw std::runtime_error(std::string(__func__) + ": writing chain failed");
            }
        }
        MarkPreSplitKeys();
    }
    // A new seed makes the old pool obsolete, pre-split entries included, so it is rebuilt. The
    // split on its own keeps those entries in use.
    if (hd_upgrade && !NewKeyPool()) {
        error = TranslatedText("Unable to generate keys");
        return false;
    }
    return true;
}

void LegacyScriptPubKeyMan::MarkPreSplitKeys()
{
    AssertLockHeld(cs_KeyMaps);
    WalletBatch batch(m_storage.GetDatabase());
    for (auto it = setExternalKeyPool.begin(); it != setExternalKeyPool.end();) {
        const int64_t index = *it;
        CKeyPool keypool;
        if (batch.ReadPool(index, keypool) != DatabaseRead::FOUND) throw std::runtime_error(std::string(__func__) + ": read keypool entry failed");
        keypool.m_pre_split = true;
        // The record is written before the index changes sets, so a refused write leaves this
        // entry external in memory as in the file, while those already moved keep their new mark
        // in both.
        if (!batch.WritePool(index, keypool)) throw std::runtime_error(std::string(__func__) + ": writing modified keypool entry failed");
        set_pre_split_keypool.insert(index);
        it = setExternalKeyPool.erase(it);
    }
}

size_t LegacyScriptPubKeyMan::KeypoolCountExternalKeys() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return setExternalKeyPool.size() + set_pre_split_keypool.size();
}

unsigned int LegacyScriptPubKeyMan::GetKeyPoolSize() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return setInternalKeyPool.size() + setExternalKeyPool.size() + set_pre_split_keypool.size();
}

bool LegacyScriptPubKeyMan::HavePrivateKeys() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return !mapKeys.empty() || !m_crypted_keys.empty();
}

std::optional<int64_t> LegacyScriptPubKeyMan::GetOldestKeyPoolTime() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    WalletBatch batch(m_storage.GetDatabase());
    int64_t oldest = GetOldestKeyTimeInPool(setExternalKeyPool, batch);
    if (IsHDEnabled() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) {
        // The later of the pools' oldest times is given: 100 for external and 200 for internal
        // gives 200. An empty pool answers the present time and so decides the result.
        oldest = std::max(GetOldestKeyTimeInPool(setInternalKeyPool, batch), oldest);
        if (!set_pre_split_keypool.empty()) oldest = std::max(GetOldestKeyTimeInPool(set_pre_split_keypool, batch), oldest);
    }
    return oldest;
}

void LegacyScriptPubKeyMan::RewriteDB()
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    // The pre-split entries were not rewritten away; the next unlocked top-up refills the rest.
    setInternalKeyPool.clear();
    setExternalKeyPool.clear();
    m_pool_index_by_key.clear();
}

bool LegacyScriptPubKeyMan::IsHDEnabled() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return !m_active_hd_chain.seed_id.IsNull();
}

// Either there is a seed, or the wallet's version is older than HD and makes random keys. A wallet
// of an HD version without a seed, a blank one for example, cannot make any.
bool LegacyScriptPubKeyMan::CanGenerateKeys() const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    return IsHDEnabled() || !m_storage.CanSupportFeature(FEATURE_HD);
}

CPubKey LegacyScriptPubKeyMan::GenerateNewSeed()
{
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    const CKey key = GenerateRandomKey();
    return DeriveNewSeed(key);
}

namespace {
/** The active chain of a new seed. */
CHDChain ChainOfSeed(const WalletStorage& storage, const CPubKey& seed)
{
    CHDChain chain;
    chain.nVersion = storage.CanSupportFeature(FEATURE_HD_SPLIT) ? CHDChain::VERSION_HD_CHAIN_SPLIT : CHDChain::VERSION_HD_BASE;
    chain.seed_id = seed.GetID();
    return chain;
}
} // namespace

CPubKey LegacyScriptPubKeyMan::DeriveNewSeed(const CKey& key)
{
    // The batch of AddKeyPubKey, kept here for the cause of a refused write.
    WalletBatch batch(m_storage.GetDatabase());
    return DeriveNewSeedWithDb(batch, key);
}

CPubKey LegacyScriptPubKeyMan::DeriveNewSeedWithDb(WalletBatch& batch, const CKey& key)
{
    CKeyMetadata metadata(GetTime());
    const CPubKey seed = key.GetPubKey();
    Assert(key.VerifyPubKey(seed));
    // The path "s" marks a seed key, which is its own seed by hd_seed_id. UpgradeKeyMetadata
    // passes such entries over and the migration keeps them among the loose keys.
    metadata.hdKeypath = "s";
    metadata.has_key_origin = false;
    metadata.hd_seed_id = seed.GetID();
    {
        std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
        std::optional<CKeyMetadata> metadata_before;
        if (const auto it{m_key_metadata.find(seed.GetID())}; it != m_key_metadata.end()) metadata_before = it->second;
        // Set before the key is added, as the key's record is written with the metadata found in
        // the map. A refused add restores the earlier entry, or removes the new one.
        m_key_metadata[seed.GetID()] = metadata;
        if (!AddKeyPubKeyWithDB(batch, key, seed)) {
            if (metadata_before) {
                m_key_metadata[seed.GetID()] = *metadata_before;
            } else {
                m_key_metadata.erase(seed.GetID());
            }
            throw std::runtime_error(WriteRefusal(std::string(__func__) + ": AddKeyPubKey failed", m_storage.GetDisplayName(), "its new seed", batch.LastError()));
        }
    }
    return seed;
}

// Makes a seed the source of all later keys. Its private key has to be in the store already, as
// after DeriveNewSeed, or the next derivation throws "seed not found". The pool is not touched;
// callers wanting keys of the new seed at once follow with NewKeyPool.
void LegacyScriptPubKeyMan::SetHDSeed(const CPubKey& seed)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    AddHDChain(ChainOfSeed(m_storage, seed));
    NotifyCanGetAddressesChanged();
    WalletBatch batch(m_storage.GetDatabase());
    m_storage.UnsetBlankWalletFlag(batch);
}

void LegacyScriptPubKeyMan::SetupSeedWithDb(WalletBatch& batch)
{
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    // The seed's key and the chain naming it go through the same batch, so inside the caller's
    // transaction neither is stored without the other.
    AddHDChainWithDb(batch, ChainOfSeed(m_storage, DeriveNewSeedWithDb(batch, GenerateRandomKey())));
    NotifyCanGetAddressesChanged();
}

void LegacyScriptPubKeyMan::AddHDChain(const CHDChain& chain)
{
    WalletBatch batch(m_storage.GetDatabase());
    AddHDChainWithDb(batch, chain);
}

void LegacyScriptPubKeyMan::AddHDChainWithDb(WalletBatch& batch, const CHDChain& chain)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    // The file goes first: when the chain cannot be written, the present chain stays active in
    // memory and no inactive entry appears.
    if (!batch.WriteHDChain(chain)) {
        throw std::runtime_error(WriteRefusal(std::string(__func__) + ": writing chain failed", m_storage.GetDisplayName(), "its HD chain", batch.LastError()));
    }
    // The earlier seed's keys stay watched through its chain.
    if (!m_active_hd_chain.seed_id.IsNull()) AddInactiveHDChain(m_active_hd_chain);
    m_active_hd_chain = chain;
}

// Makes the next key of a chain, or a random one in a wallet without HD, and stores it with its
// metadata. The lock must be held, and wallets marked blank or without private keys must not get
// here. A refused write throws.
CPubKey LegacyScriptPubKeyMan::GenerateNewKey(WalletBatch& batch, CHDChain& hd_chain, bool internal)
{
    AssertLockHeld(cs_KeyMaps);
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
    const bool compressed = m_storage.CanSupportFeature(FEATURE_COMPRESSED_KEYS);

    CKey secret;
    CPubKey pubkey;
    const int64_t creation_time = GetTime();
    CKeyMetadata metadata(creation_time);
    if (IsHDEnabled()) {
        DeriveNewChildKey(batch, metadata, secret, hd_chain, internal && m_storage.CanSupportFeature(FEATURE_HD_SPLIT), &pubkey);
    } else {
        secret.MakeNewKey(compressed);
        pubkey = secret.GetPubKey();
    }
    if (compressed) m_storage.SetMinVersion(FEATURE_COMPRESSED_KEYS);
    Assert(secret.VerifyPubKey(pubkey));

    // Noted before anything changes: after the add below, HaveKey would be true and the scripts
    // held, and the undo would leave the new key in memory.
    if (m_top_up_undo) {
        TopUpUndo::Key& undo{m_top_up_undo->keys.emplace_back()};
        undo.id = pubkey.GetID();
        undo.held_before = HaveKey(undo.id);
        if (const auto it{m_key_metadata.find(undo.id)}; it != m_key_metadata.end()) undo.metadata_before = it->second;
        undo.new_scripts = ScriptsNotHeld({LegacySpkmLearnedScriptId(pubkey)});
        for (const CScript& script : {GetScriptForDestination(PKHash(pubkey)), GetScriptForRawPubKey(pubkey)}) {
            if (HaveWatchOnly(script)) undo.unwatched.push_back(script);
        }
    }
    m_key_metadata[pubkey.GetID()] = metadata;
    UpdateTimeFirstKey(creation_time);
    if (!AddKeyPubKeyWithDB(batch, secret, pubkey)) throw std::runtime_error(std::string(__func__) + ": AddKey failed");
    return pubkey;
}

// Derives m/0'/0'/k' or m/0'/1'/k', where k is the branch's counter, and moves the counter past
// it. All steps are hardened, so the seed's private key is required each time and a locked wallet
// cannot do it.
void LegacyScriptPubKeyMan::DeriveNewChildKey(WalletBatch& batch, CKeyMetadata& metadata, CKey& secret, CHDChain& hd_chain, bool internal,
                                              CPubKey* pubkey_out)
{
    AssertLockHeld(cs_KeyMaps);
    CKey seed;
    if (!GetKey(hd_chain.seed_id, seed)) throw std::runtime_error(std::string(__func__) + ": seed not found");

    CExtKey master_key;
    CExtKey account_key;
    CExtKey chain_key;
    CExtKey child_key;
    master_key.SetSeed(MakeByteSpan(seed));
    // m/0'
    if (!master_key.Derive(account_key, HARDENED)) throw std::runtime_error("Could not derive extended key");
    assert(!internal || m_storage.CanSupportFeature(FEATURE_HD_SPLIT));
    // m/0'/0' or m/0'/1'
    if (!account_key.Derive(chain_key, HARDENED + (internal ? 1 : 0))) throw std::runtime_error("Could not derive extended key");

    // One public key per child serves the lookup, the check and the records.
    CPubKey child_pubkey;
    do {
        uint32_t& counter = internal ? hd_chain.nInternalChainCounter : hd_chain.nExternalChainCounter;
        if (!chain_key.Derive(child_key, counter | HARDENED)) throw std::runtime_error("Could not derive extended key");
        metadata.hdKeypath = (internal ? "m/0'/1'/" : "m/0'/0'/") + std::to_string(counter) + "'";
        metadata.key_origin.path = {HARDENED, HARDENED | (internal ? 1u : 0u), counter | HARDENED};
        // Raised for every child tried. If the counter is 5 and the store holds that child
        // already, child 6 is taken and the counter ends at 7, so a skipped child is not tried
        // again.
        ++counter;
        child_pubkey = child_key.key.GetPubKey();
    } while (HaveKey(child_pubkey.GetID())); // existing keys, imported ones too, are skipped

    secret = child_key.key;
    // Set once for the child that was kept. The path fields above were overwritten in each round
    // and describe the same child.
    metadata.hd_seed_id = hd_chain.seed_id;
    // The account key's parent fingerprint is the master key's: no extra public key needed.
    std::copy(account_key.vchFingerprint, account_key.vchFingerprint + 4, metadata.key_origin.fingerprint);
    metadata.has_key_origin = true;
    // The counters are part of the chain record, so the active chain is written with each key,
    // into the same batch. For an inactive chain the counter moves in memory alone.
    if (hd_chain == m_active_hd_chain && !batch.WriteHDChain(hd_chain)) {
        throw std::runtime_error(std::string(__func__) + ": writing HD chain model failed");
    }
    if (pubkey_out) *pubkey_out = child_pubkey;
}

bool LegacyScriptPubKeyMan::ImportScripts(const std::set<CScript> scripts, int64_t timestamp)
{
    WalletBatch batch(m_storage.GetDatabase());
    return ImportScripts(batch, scripts, timestamp);
}

// Stores redeem scripts, passing over known ones with their times unchanged. It stops at the first
// refusal; scripts stored before that stay. A timestamp above 0 is recorded for each new script
// and may move the store's birth time.
bool LegacyScriptPubKeyMan::ImportScripts(WalletBatch& batch, const std::set<CScript>& scripts, int64_t timestamp)
{
    AssertLockHeld(cs_KeyMaps);
    for (const CScript& script : scripts) {
        const CScriptID id(script);
        if (HaveCScript(id)) {
            WalletLogPrintf("Already have script %s, skipping\n", HexStr(script));
            continue;
        }
        if (!AddCScriptWithDB(batch, script)) return false;
        if (timestamp > 0) m_script_id_metadata[id].nCreateTime = timestamp;
    }
    if (timestamp > 0) UpdateTimeFirstKey(timestamp);
    return true;
}

bool LegacyScriptPubKeyMan::ImportPrivKeys(const std::map<CKeyID, CKey>& privkey_map, const int64_t timestamp)
{
    WalletBatch batch(m_storage.GetDatabase());
    return ImportPrivKeys(batch, privkey_map, timestamp);
}

bool LegacyScriptPubKeyMan::ImportPrivKeys(WalletBatch& batch, const std::map<CKeyID, CKey>& privkey_map, const int64_t timestamp)
{
    AssertLockHeld(cs_KeyMaps);
    for (const auto& [id, key] : privkey_map) {
        const CPubKey pubkey = key.GetPubKey();
        CHECK_NONFATAL(key.VerifyPubKey(pubkey));
        if (HaveKey(id)) {
            WalletLogPrintf("Already have key with pubkey %s, skipping\n", HexStr(pubkey));
            continue;
        }
        // The key's metadata as it was, for a refused key: memory keeps what the file holds.
        const auto meta_it{m_key_metadata.find(id)};
        const std::optional<CKeyMetadata> meta_before{meta_it == m_key_metadata.end() ? std::nullopt : std::optional{meta_it->second}};
        // The time has to be in the map before the add, since the key's record is written from it.
        m_key_metadata[id].nCreateTime = timestamp;
        if (!AddKeyPubKeyWithDB(batch, key, pubkey)) {
            if (meta_before) {
                m_key_metadata[id] = *meta_before;
            } else {
                m_key_metadata.erase(id);
            }
            return false;
        }
        UpdateTimeFirstKey(timestamp);
    }
    return true;
}

bool LegacyScriptPubKeyMan::ImportPubKeys(const std::vector<CKeyID>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                                          const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, const bool add_keypool,
                                          const bool internal, const int64_t timestamp)
{
    WalletBatch batch(m_storage.GetDatabase());
    return ImportPubKeys(batch, ordered_pubkeys, pubkey_map, key_origins, add_keypool, internal, timestamp);
}

// Watches public keys by their P2PK scripts and, if asked, puts them in the pool. The origins are
// written first for all keys, also for those passed over below. The pool indexes follow the order
// of ordered_pubkeys, not the map's, so addresses come out in the order the caller gave.
bool LegacyScriptPubKeyMan::ImportPubKeys(WalletBatch& batch, const std::vector<CKeyID>& ordered_pubkeys, const std::map<CKeyID, CPubKey>& pubkey_map,
                                          const std::map<CKeyID, std::pair<CPubKey, KeyOriginInfo>>& key_origins, const bool add_keypool,
                                          const bool internal, const int64_t timestamp)
{
    AssertLockHeld(cs_KeyMaps);
    for (const auto& [id, entry] : key_origins) {
        if (!AddKeyOriginWithDB(batch, entry.first, entry.second)) return false;
    }
    for (const CKeyID& id : ordered_pubkeys) {
        const auto it = pubkey_map.find(id);
        // An id listed without a public key is passed over silently.
        if (it == pubkey_map.end()) continue;
        const CPubKey& pubkey = it->second;
        CPubKey have;
        if (GetPubKey(id, have)) {
            WalletLogPrintf("Already have pubkey %s, skipping\n", HexStr(have));
            continue;
        }
        const CScript script = GetScriptForRawPubKey(pubkey);
        m_script_id_metadata[CScriptID(script)].nCreateTime = timestamp;
        // Watching the P2PK script makes the public key known to GetPubKey. ReserveKeyFromKeyPool
        // insists on that, so the pool entry is added after it.
        if (!AddWatchOnlyWithDB(batch, script)) return false;
        m_key_metadata[id].nCreateTime = timestamp;
        if (add_keypool) {
            AddKeypoolPubkeyWithDB(pubkey, internal, batch);
            NotifyCanGetAddressesChanged();
        }
    }
    return true;
}

bool LegacyScriptPubKeyMan::ImportScriptPubKeys(const std::set<CScript>& script_pub_keys, const bool have_solving_data, const int64_t timestamp)
{
    WalletBatch batch(m_storage.GetDatabase());
    return ImportScriptPubKeys(batch, script_pub_keys, have_solving_data, timestamp);
}

bool LegacyScriptPubKeyMan::ImportScriptPubKeys(WalletBatch& batch, const std::set<CScript>& script_pub_keys, const bool have_solving_data,
                                                const int64_t timestamp)
{
    AssertLockHeld(cs_KeyMaps);
    for (const CScript& script : script_pub_keys) {
        // With solving data, what the store already owns or watches is left alone.
        if (have_solving_data && IsMine(script) != ISMINE_NO) continue;
        m_script_id_metadata[CScriptID(script)].nCreateTime = timestamp;
        if (!AddWatchOnlyWithDB(batch, script)) return false;
    }
    return true;
}

bool LegacyScriptPubKeyMan::AddKeyOriginWithDB(WalletBatch& batch, const CPubKey& pubkey, const KeyOriginInfo& info)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    const auto it{m_key_metadata.find(pubkey.GetID())};
    const std::optional<CKeyMetadata> before{it == m_key_metadata.end() ? std::nullopt : std::optional{it->second}};
    // A reference into the map: the changes below are live at once, and the refused case writes
    // the earlier value back through the same reference.
    CKeyMetadata& meta = m_key_metadata[pubkey.GetID()];
    std::copy(info.fingerprint, info.fingerprint + 4, meta.key_origin.fingerprint);
    meta.key_origin.path = info.path;
    meta.has_key_origin = true;
    meta.hdKeypath = WriteHDKeypath(info.path, /*apostrophe=*/true);
    if (batch.WriteKeyMetadata(meta, pubkey, true)) return true;
    // Memory keeps the origin the file holds.
    if (before) {
        meta = *before;
    } else {
        m_key_metadata.erase(pubkey.GetID());
    }
    return false;
}

/** One run of MigrateToDescriptor: the store's scripts no descriptor covers yet, what the run
 *  made, and whether every consistency condition held so far. Its steps run under the store's
 *  key lock; a step that returns false has found a key missing, and the run gives no result. */
class LegacyDataSPKM::DescriptorMigration
{
private:
    LegacyDataSPKM& m_spkm;
    // Starts as all the scripts the store owns or watches. Each manager or descriptor made takes
    // out what it covers; a script left at the end means the migration would lose an output.
    std::unordered_set<CScript, SaltedSipHasher> m_spks;
    bool m_consistent{true};
    MigrationData m_out;

    /** A broken condition is logged (the first only) and makes the run inconsistent. */
    bool Check(bool condition, const char* text)
    {
        // Later failures are often consequences of the first one, so they are not logged. The
        // caller still gets each condition back and may stop at once.
        if (!condition && m_consistent) {
            m_spkm.WalletLogPrintf(VLLog::Level::Error, "Migration consistency check failed: %s\n", text);
            m_consistent = false;
        }
        return condition;
    }

    /** Every script of the manager must be one of the store's own, spendable, not covered yet. */
    void Cover(DescriptorScriptPubKeyMan& manager)
    {
        for (const CScript& spk : manager.GetScriptPubKeys()) {
            // Fails for a script the store does not own and for one that an earlier manager
            // already covered; both would change what the migrated wallet shows.
            Check(m_spks.erase(spk) == 1, "erased == 1");
            Check(m_spkm.IsMine(spk) == ISMINE_SPENDABLE, "IsMine(spk) == ISMINE_SPENDABLE");
        }
    }

    std::unique_ptr<DescriptorScriptPubKeyMan> NewManager(std::shared_ptr<Descriptor> desc, int64_t creation_time, int32_t range_end)
    {
        WalletDescriptor w_desc(std::move(desc), creation_time, 0, range_end, 0);
        // With a pool size of 0 the later TopUp(0) asks for next index 0 plus 0 positions, and the
        // end of the range is kept: exactly the positions below range_end are derived and none
        // beyond, which Cover depends on.
        auto manager{std::make_unique<DescriptorScriptPubKeyMan>(m_spkm.m_storage, w_desc, /*keypool_size=*/0)};
        manager->SetUnregistered();
        return manager;
    }

    std::unique_ptr<Descriptor> ParseDescriptor(const std::string& text)
    {
        FlatSigningProvider keys;
        std::string error;
        // The descriptor texts are built by the migration itself and carry no checksum, so none is
        // demanded.
        std::unique_ptr<Descriptor> desc = Parse(text, keys, error, /*require_checksum=*/false);
        Check(desc != nullptr, "descriptor parses");
        return desc;
    }

    /** The creation time recorded for the script, or 0. */
    int64_t ScriptCreationTime(const CScriptID& id) const
    {
        AssertLockHeld(m_spkm.cs_KeyMaps);
        const auto meta_it = m_spkm.m_script_id_metadata.find(id);
        return meta_it != m_spkm.m_script_id_metadata.end() ? meta_it->second.nCreateTime : 0;
    }

    /** The keys no HD chain derives: the chains' descriptors cover the others. The seed itself
     *  stays loose. */
    std::set<CKeyID> LooseKeyIds() const
    {
        AssertLockHeld(m_spkm.cs_KeyMaps);
        std::set<CKeyID> keyids;
        for (const auto& [id, key] : m_spkm.mapKeys) keyids.insert(id);
        for (const auto& [id, entry] : m_spkm.m_crypted_keys) keyids.insert(id);
        for (auto it = keyids.begin(); it != keyids.end();) {
            const auto meta_it = m_spkm.m_key_metadata.find(*it);
            if (meta_it != m_spkm.m_key_metadata.end()) {
                const CKeyMetadata& meta = meta_it->second;
                if (meta.hdKeypath != "s" && meta.hdKeypath != "m" &&
                    (meta.hd_seed_id == m_spkm.m_active_hd_chain.seed_id || m_spkm.m_inactive_chains.count(meta.hd_seed_id) > 0)) {
                    it = keyids.erase(it);
                    continue;
                }
            }
            ++it;
        }
        return keyids;
    }

public:
    // The scripts are collected once, here. A key or script added to the store afterwards would
    // not be noticed by this run.
    explicit DescriptorMigration(LegacyDataSPKM& spkm) : m_spkm{spkm}, m_spks{spkm.GetScriptPubKeys()} {}

    /** A combo descriptor for each loose key, with its origin when the store knows one. */
    bool AddLooseKeys()
    {
        AssertLockHeld(m_spkm.cs_KeyMaps);
        for (const CKeyID& keyid : LooseKeyIds()) {
            CKey key;
            if (!Check(m_spkm.GetKey(keyid, key), "GetKey(keyid, key)")) return false;
            const auto meta_it = m_spkm.m_key_metadata.find(keyid);
            const int64_t creation_time = meta_it != m_spkm.m_key_metadata.end() ? meta_it->second.nCreateTime : 0;
            std::string origin_str;
            KeyOriginInfo info;
            if (m_spkm.GetKeyOrigin(keyid, info)) {
                origin_str = "[" + HexStr(info.fingerprint) + FormatHDKeypath(info.path) + "]";
            }
            const CPubKey pubkey = key.GetPubKey();
            // A combo descriptor stands for P2PK and P2PKH and, for a compressed key, P2WPKH and
            // its P2SH form. Those are the same outputs GetScriptPubKeys lists for a key, so Cover
            // finds each of them once.
            auto desc = ParseDescriptor("combo(" + origin_str + HexStr(pubkey) + ")");
            if (!desc) return false;
            auto manager = NewManager(std::move(desc), creation_time, 0);
            manager->AddDescriptorKey(key, pubkey);
            manager->TopUp(0);
            Cover(*manager);
            m_out.desc_spkms.push_back(std::move(manager));
        }
        return true;
    }

    /** A ranged descriptor for each branch of the active and the inactive chains, reaching as
     *  far as the chain's counter; the internal branch only where the wallet splits them. */
    bool AddHDChains()
    {
        std::vector<CHDChain> chains{m_spkm.m_active_hd_chain};
        for (const auto& [seed_id, chain] : m_spkm.m_inactive_chains) chains.push_back(chain);
        for (const CHDChain& chain : chains) {
            for (int branch = 0; branch < 2; ++branch) {
                if (chain.seed_id.IsNull() || (branch == 1 && !m_spkm.m_storage.CanSupportFeature(FEATURE_HD_SPLIT))) continue;
                CKey seed_key;
                if (!Check(m_spkm.GetKey(chain.seed_id, seed_key), "GetKey(chain.seed_id, seed_key)")) return false;
                CExtKey master_key;
                master_key.SetSeed(MakeByteSpan(seed_key));
                // The same path as in DeriveNewChildKey: branch 0 is external and 1 internal, and
                // the last step is the hardened child index.
                auto desc = ParseDescriptor("combo(" + EncodeExtPubKey(master_key.Neuter()) + "/0h/" + std::to_string(branch) + "h/*h)");
                if (!desc) return false;
                // The counter is the index of the next child, so it fits as the exclusive end: a
                // counter of 1000 covers children 0 to 999.
                auto manager = NewManager(std::move(desc), 0, branch == 0 ? chain.nExternalChainCounter : chain.nInternalChainCounter);
                // Every step below the master key is hardened, so the manager cannot derive a
                // single position from public data and needs this key before the top-up.
                manager->AddDescriptorKey(master_key.key, master_key.key.GetPubKey());
                manager->TopUp(0);
                Cover(*manager);
                m_out.desc_spkms.push_back(std::move(manager));
            }
        }
        return true;
    }

    /** The active chain's seed as the master key of the migrated wallet. */
    bool TakeMasterKey()
    {
        // A wallet without an HD seed has no master key to pass on, which is not a failure; the
        // field keeps its initial value.
        if (m_spkm.m_active_hd_chain.seed_id.IsNull()) return true;
        CKey seed_key;
        if (!Check(m_spkm.GetKey(m_spkm.m_active_hd_chain.seed_id, seed_key), "GetKey(m_active_hd_chain.seed_id, seed_key)")) return false;
        m_out.master_key.SetSeed(MakeByteSpan(seed_key));
        return true;
    }

    /** The imported scripts, taken one at a time, since a descriptor may cover scripts still
     *  ahead. */
    bool AddImportedScripts()
    {
        const LegacySigningProvider public_provider(m_spkm);
        while (m_consistent && !m_spks.empty()) {
            if (!AddImportedScript(*m_spks.begin(), public_provider)) return false;
        }
        return true;
    }

    /** The descriptor inferred for one script: with its private keys a manager of its own, else
     *  (and not in a wallet without private keys) a watch-only descriptor for the side wallet.
     *  The script is a copy: the step erases it from the set it came from. */
    bool AddImportedScript(const CScript spk, const LegacySigningProvider& public_provider)
    {
        const int64_t creation_time{ScriptCreationTime(CScriptID(spk))};
        std::unique_ptr<Descriptor> desc = InferDescriptor(spk, public_provider);
        std::vector<CScript> scripts;
        FlatSigningProvider keys;
        if (!Check(desc->Expand(0, DUMMY_SIGNING_PROVIDER, scripts, keys), "desc->Expand(0, DUMMY_SIGNING_PROVIDER, scripts, keys)")) return false;
        std::set<CKeyID> privkeyids;
        for (const auto& [id, origin] : keys.origins) privkeyids.insert(id);

        std::vector<CScript> desc_spks;
        std::string private_text;
        // The private form can be produced only if all its keys are held. If not, the script goes
        // to the side wallet, so that the migrated wallet does not mix spendable and watched
        // outputs. A wallet without private keys is itself watch-only, and keeps the script in a
        // manager of its own.
        if (!desc->ToPrivateString(m_spkm, private_text) && !m_spkm.m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
            m_out.watch_descs.emplace_back(desc->ToString(), creation_time);
            FlatSigningProvider provider;
            desc->Expand(0, DUMMY_SIGNING_PROVIDER, desc_spks, provider);
        } else {
            auto manager = NewManager(std::move(desc), creation_time, 0);
            for (const CKeyID& keyid : privkeyids) {
                CKey key;
                // A key that is not held is passed over, the normal case in a wallet without
                // private keys.
                if (!m_spkm.GetKey(keyid, key)) continue;
                manager->AddDescriptorKey(key, key.GetPubKey());
            }
            manager->TopUp(0);
            const auto manager_spks = manager->GetScriptPubKeys();
            desc_spks.assign(manager_spks.begin(), manager_spks.end());
            m_out.desc_spkms.push_back(std::move(manager));
        }
        for (const CScript& desc_spk : desc_spks) {
            const auto del_it = m_spks.find(desc_spk);
            Check(del_it != m_spks.end(), "del_it != spks.end()");
            Check(m_spkm.IsMine(desc_spk) != ISMINE_NO, "IsMine(desc_spk) != ISMINE_NO");
            if (del_it != m_spks.end()) m_spks.erase(del_it);
        }
        // The script's own descriptor must cover it.
        Check(m_spks.count(spk) == 0, "the inferred descriptor covers its script");
        return true;
    }

    /** Multisig redeem scripts nothing owns yet can still be solved: their descriptors go to the
     *  solvables side wallet. */
    void AddSolvableMultisigs()
    {
        AssertLockHeld(m_spkm.cs_KeyMaps);
        const LegacySigningProvider public_provider(m_spkm);
        for (const auto& [script_id, script] : m_spkm.mapScripts) {
            std::vector<std::vector<unsigned char>> sols;
            if (Solver(script, sols) != TxoutType::MULTISIG) continue;
            AddSolvableMultisig(script, sols, ScriptCreationTime(script_id), public_provider);
        }
    }

    /** One multisig redeem script: owned in some form already (then one of its forms must be
     *  mine), or its bare script-hash form and, where solvable, its witness forms. */
    void AddSolvableMultisig(const CScript& script, const std::vector<std::vector<unsigned char>>& sols, const int64_t creation_time,
                             const LegacySigningProvider& public_provider)
    {
        const CScript sh_spk = GetScriptForDestination(ScriptHash(script));
        const CScript witprog = GetScriptForDestination(WitnessV0ScriptHash(script));
        // The P2WSH program wrapped in P2SH. Together with the two forms above these are the
        // outputs a multisig script can be paid through, bare multisig aside.
        const CScript sh_wsh_spk = GetScriptForDestination(ScriptHash(witprog));

        bool all_keys = true;
        // The first and last solutions are the two counts, so for 2-of-3, with five entries, i
        // runs from 1 to 3.
        for (size_t i = 1; i + 1 < sols.size(); ++i) all_keys = all_keys && m_spkm.HaveKey(CPubKey(sols[i]).GetID());
        // Any of these means that the store already counted the script as its own, so it was in
        // the scripts covered above. Listing it among the solvable ones as well would put it in
        // two wallets.
        if (m_spkm.HaveWatchOnly(sh_spk) || m_spkm.HaveWatchOnly(script) || all_keys ||
            (m_spkm.HaveCScript(CScriptID(witprog)) && m_spkm.HaveWatchOnly(witprog))) {
            Check(m_spkm.IsMine(sh_spk) != ISMINE_NO || m_spkm.IsMine(witprog) != ISMINE_NO || m_spkm.IsMine(sh_wsh_spk) != ISMINE_NO,
                  "IsMine(sh_spk) != ISMINE_NO || IsMine(witprog) != ISMINE_NO || IsMine(sh_wsh_spk) != ISMINE_NO");
            return;
        }
        Check(m_spkm.IsMine(sh_spk) == ISMINE_NO && m_spkm.IsMine(witprog) == ISMINE_NO && m_spkm.IsMine(sh_wsh_spk) == ISMINE_NO,
              "IsMine(sh_spk) == ISMINE_NO && IsMine(witprog) == ISMINE_NO && IsMine(sh_wsh_spk) == ISMINE_NO");
        m_out.solvable_descs.emplace_back(InferDescriptor(sh_spk, public_provider)->ToString(), creation_time);
        if (!InferDescriptor(witprog, m_spkm)->IsSolvable()) return;
        m_out.solvable_descs.emplace_back(InferDescriptor(witprog, public_provider)->ToString(), creation_time);
        // The wrapped form is inferred with its witness program known, so that it stays solvable
        // rather than falling back to a bare address.
        MultiSigningProvider wrapped;
        wrapped.AddProvider(std::make_unique<LegacySigningProvider>(m_spkm));
        auto program = std::make_unique<FlatSigningProvider>();
        program->scripts.emplace(CScriptID(witprog), witprog);
        wrapped.AddProvider(std::move(program));
        m_out.solvable_descs.emplace_back(InferDescriptor(sh_wsh_spk, wrapped)->ToString(), creation_time);
    }

    /** The result, when every script is covered and every condition held. */
    std::optional<MigrationData> Finish()
    {
        Check(m_spks.size() == 0, "spks.size() == 0");
        if (!m_consistent) return std::nullopt;
        // Moved out, so the run is over after this call.
        return std::move(m_out);
    }
};

std::optional<MigrationData> LegacyDataSPKM::MigrateToDescriptor()
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    if (m_storage.IsLocked()) return std::nullopt;

    // A broken consistency condition gives no result; the caller reports that no descriptors came.
    DescriptorMigration migration{*this};
    // The order matters: keys and chains cover the bulk of the scripts, and only what they leave
    // is taken for imported. A locked wallet was turned away before, as every step needs private
    // keys.
    if (!migration.AddLooseKeys() || !migration.AddHDChains() || !migration.TakeMasterKey() || !migration.AddImportedScripts()) {
        return std::nullopt;
    }
    migration.AddSolvableMultisigs();
    return migration.Finish();
}

bool LegacyDataSPKM::DeleteRecords()
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    WalletBatch batch(m_storage.GetDatabase());
    // Removes the legacy records from the file. The store in memory is not changed and goes on
    // answering until it is dropped.
    return batch.EraseRecords(DBKeys::LEGACY_TYPES);
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetNewDestination(const OutputType type)
{
    if (!CanGetAddresses()) {
        return util::Error{TranslatedText("No addresses available")};
    }
    return WalletThenOwnLock([&]() -> util::Result<CTxDestination> {
        AssertLockHeld(cs_desc_man);
        // Active managers are always single-typed with an output type: import refuses others.
        Assert(m_wallet_descriptor.descriptor->IsSingleType());
        const std::optional<OutputType> desc_addr_type = m_wallet_descriptor.descriptor->GetOutputType();
        Assert(desc_addr_type);
        if (type != *desc_addr_type) {
            throw std::runtime_error("GetNewDestination: Types are inconsistent. Stored type does not match type of newly generated address");
        }

        // A failure is not decisive: a locked wallet may still have positions in its cache, and
        // the expansion below finds out.
        TopUp();

        // Derive from the cache; the top-up above put the next index there.
        std::vector<CScript> scripts_temp;
        if (m_wallet_descriptor.range_end <= m_max_cached_index && !TopUp(1)) {
            return util::Error{TranslatedText("Error: Keypool ran out, please call keypoolrefill first")};
        }
        FlatSigningProvider out_keys;
        // Fails if the cache lacks what the position needs, as with a hardened last step in a
        // locked wallet. An unhardened range can be derived from its cached parent key.
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(m_wallet_descriptor.next_index, m_wallet_descriptor.cache, scripts_temp, out_keys)) {
            return util::Error{TranslatedText("Error: Keypool ran out, please call keypoolrefill first")};
        }

        CTxDestination dest;
        // A single-type descriptor gives one script a position, so the first is the address asked
        // for.
        if (!ExtractDestination(scripts_temp[0], dest)) {
            return util::Error{TranslatedText("Error: Cannot extract destination from the generated scriptpubkey")};
        }
        // Handed out only once the file knows it is used, else the next load hands it out again.
        m_wallet_descriptor.next_index++;
        WalletBatch batch(m_storage.GetDatabase());
        if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
            m_wallet_descriptor.next_index--;
            // After a failed write it is not certain what the file holds. With the mark gone, the
            // next TopUp writes the record again instead of taking it for stored.
            m_committed_record.reset();
            throw NewAddressWriteError(m_storage.GetDisplayName(), batch.LastError());
        }
        return dest;
    });
}

IsMineType DescriptorScriptPubKeyMan::IsMine(const CScript& script) const
{
    return IsMineHashed(script, ScriptMapHash(script));
}

// Takes a hash made beforehand, so that a caller asking many managers about one script hashes it
// once. The answer is "spendable" for a manager without private keys too: in descriptor wallets,
// being watch-only is a property of the wallet.
IsMineType DescriptorScriptPubKeyMan::IsMineHashed(const CScript& script, size_t hash) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return m_map_script_pub_keys.Find(script, hash) ? ISMINE_SPENDABLE : ISMINE_NO;
}

void DescriptorScriptPubKeyMan::PrefetchIsMine(size_t hash) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    m_map_script_pub_keys.Prefetch(hash);
}

bool DescriptorScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    if (!m_map_keys.empty()) return false;

    // The callback does nothing: unlike the legacy store, this manager rewrites no records while
    // checking.
    if (!MasterKeyOpens(m_map_crypted_keys, master_key, !m_decryption_thoroughly_checked, [](const CKeyID&, const CPubKey&, const std::vector<unsigned char>&) {})) {
        return false;
    }
    m_decryption_thoroughly_checked = true;
    return true;
}

bool DescriptorScriptPubKeyMan::Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    // A batch is required here, where the legacy store would open its own.
    Assert(batch);
    const bool staged{StageEncryption(master_key, *batch)};
    FinishEncryption(staged);
    return staged;
}

bool DescriptorScriptPubKeyMan::StageEncryption(const CKeyingMaterial& master_key, WalletBatch& batch)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    m_staged_crypted_keys.clear();
    // A manager that holds encrypted keys already is not encrypted again. The plain keys remain
    // usable until FinishEncryption.
    if (!m_map_crypted_keys.empty()) return false;

    for (const auto& [id, key] : m_map_keys) {
        const CPubKey pubkey = key.GetPubKey();
        const CKeyingMaterial secret{UCharCast(key.begin()), UCharCast(key.end())};
        std::vector<unsigned char> crypted_secret;
        if (!EncryptSecret(master_key, secret, pubkey.GetHash(), crypted_secret)) return false;
        if (!batch.WriteCryptedDescriptorKey(GetID(), pubkey, crypted_secret)) return false;
        m_staged_crypted_keys[pubkey.GetID()] = make_pair(pubkey, std::move(crypted_secret));
    }
    return true;
}

void DescriptorScriptPubKeyMan::FinishEncryption(bool committed)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    if (committed) {
        // Moves the staged entries over. StageEncryption made sure that the target was empty, so
        // none is left behind by a duplicate id.
        m_map_crypted_keys.merge(m_staged_crypted_keys);
        m_map_keys.clear();
    }
    m_staged_crypted_keys.clear();
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetReservedDestination(const OutputType type, bool internal, int64_t& index, CKeyPool& keypool)
{
    return WalletThenOwnLock([&] {
        AssertLockHeld(cs_desc_man);
        auto op_dest = GetNewDestination(type);
        // GetNewDestination has already moved on, so the address just given sits one below. The
        // index has meaning only when a destination came back; the keypool argument is not used by
        // descriptor managers.
        index = m_wallet_descriptor.next_index - 1;
        return op_dest;
    });
}

void DescriptorScriptPubKeyMan::ReturnDestination(int64_t index, bool internal, const CTxDestination& addr)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    // Only the most recent address can be taken back.
    if (m_wallet_descriptor.next_index - 1 == index) {
        m_wallet_descriptor.next_index--;
        // A refused record keeps it used, as the file has it.
        if (!WalletBatch(m_storage.GetDatabase()).WriteDescriptor(GetID(), m_wallet_descriptor)) m_wallet_descriptor.next_index++;
        m_committed_record.reset();
    }
    NotifyCanGetAddressesChanged();
}

// The private keys by id, decrypted if necessary. In an encrypted wallet that is locked this comes
// down to the plain map, which is empty there, so callers see no keys instead of an error.
std::map<CKeyID, CKey> DescriptorScriptPubKeyMan::GetKeys() const
{
    AssertLockHeld(cs_desc_man);
    if (m_storage.HasEncryptionKeys() && !m_storage.IsLocked()) {
        KeyMap keys;
        for (const auto& [id, entry] : m_map_crypted_keys) {
            const CPubKey& pubkey = entry.first;
            const std::vector<unsigned char>& crypted_secret = entry.second;
            CKey key;
            // A key that does not decrypt is left out: callers expect usable keys only.
            if (m_storage.WithEncryptionKey([&](const CKeyingMaterial& encryption_key) {
                    return DecryptKey(encryption_key, crypted_secret, pubkey, key);
                })) {
                keys[pubkey.GetID()] = key;
            }
        }
        return keys;
    }
    return m_map_keys;
}

bool DescriptorScriptPubKeyMan::HasPrivKey(const CKeyID& keyid) const
{
    AssertLockHeld(cs_desc_man);
    return m_map_keys.contains(keyid) || m_map_crypted_keys.contains(keyid);
}

// As GetKeys but for one key, so that a single lookup does not decrypt them all.
std::optional<CKey> DescriptorScriptPubKeyMan::GetKey(const CKeyID& keyid) const
{
    AssertLockHeld(cs_desc_man);
    if (m_storage.HasEncryptionKeys() && !m_storage.IsLocked()) {
        const auto it = m_map_crypted_keys.find(keyid);
        if (it == m_map_crypted_keys.end()) return std::nullopt;
        const CPubKey& pubkey = it->second.first;
        const std::vector<unsigned char>& crypted_secret = it->second.second;
        CKey key;
        if (!m_storage.WithEncryptionKey([&](const CKeyingMaterial& encryption_key) {
                return DecryptKey(encryption_key, crypted_secret, pubkey, key);
            })) {
            return std::nullopt;
        }
        return key;
    }
    const auto it = m_map_keys.find(keyid);
    if (it == m_map_keys.end()) return std::nullopt;
    return it->second;
}

/** Positions a long top-up stores in each of its transactions: its transient memory (the
 *  positions expanded ahead, the new scripts, the gathered records) stays bounded by it, and a
 *  shutdown or an unload waits for one slice at most. */
std::atomic<int32_t> g_top_up_slice{10000};

// Extends the range to the wanted look-ahead. There are three ways through: nothing to do, one
// step inside a scan group's shared transaction, or slices with a commit each.
bool DescriptorScriptPubKeyMan::TopUp(unsigned int size)
{
    // The wallet's lock comes before the transaction, as on the wallet's own top-ups.
    return WalletThenOwnLock([&] {
        AssertLockHeld(cs_desc_man);
        // Every unlock tops up every active manager: a full pool whose record this manager
        // committed as it stands derives nothing and writes the same record again, one disk
        // sync a manager. That write is left out; the wallet and the listeners are told as
        // after any top-up.
        if (IsToppedUpLocked(size) && m_committed_record == RecordFieldsLocked()) {
            ReportScriptsLocked({});
            NotifyCanGetAddressesChanged();
            return true;
        }
        m_committed_record.reset();
        if (m_storage.InScanGroup()) {
            // The writes join the scan group's transaction, which a failure aborts whole: a
            // transaction of its own would only add two statements a payment.
            KeepBeforeGroupLocked();
            WalletBatch batch(m_storage.GetDatabase());
            return TopUpWithDB(batch, size);
        }
        // Each slice is stored before the next is derived; what was stored stays when the
        // wallet closes or the node stops in between.
        for (;;) {
            // The limit is counted from the last cached position. Starting at -1 with a slice of
            // 10000, the first slice ends at 10000 and the next at 20000. The sum is done in 64
            // bits and stopped at the largest 32-bit position.
            const TopUpResult result{TopUpSliceLocked(size, int32_t(std::min<int64_t>(int64_t{m_max_cached_index} + 1 + g_top_up_slice.load(), std::numeric_limits<int32_t>::max())))};
            if (result != TopUpResult::DONE) return false;
            if (IsToppedUpLocked(size)) return true;
            if (m_storage.TopUpInterrupted()) {
                WalletLogPrintf("Top-up interrupted at position %d of %d: the positions derived so far are stored\n",
                                m_wallet_descriptor.range_end, NewRangeEndLocked(size));
                return false;
            }
        }
    });
}

bool DescriptorScriptPubKeyMan::IsToppedUp(unsigned int size) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return IsToppedUpLocked(size);
}

DescriptorScriptPubKeyMan::TopUpResult DescriptorScriptPubKeyMan::TopUpSliceLocked(unsigned int size, int32_t end_limit)
{
    AssertLockHeld(cs_desc_man);
    WalletBatch batch(m_storage.GetDatabase());
    if (!batch.TxnBegin()) return TopUpResult::FAILED;
    // Taken before any change, cache included, because a refused commit must bring back the
    // descriptor, the range and the cached keys together.
    const WalletDescriptor before{m_wallet_descriptor};
    const int32_t before_max{m_max_cached_index};
    std::set<CScript> new_spks;
    TopUpResult result;
    try {
        // The new scripts are collected instead of reported, so the wallet's index hears of them
        // after the commit only.
        result = TopUpWithDBLocked(batch, size, {}, end_limit, &new_spks);
        // A record the batch refused would leave the file's range short of memory's.
        const bool stored{(result != TopUpResult::DONE || m_descriptor_written) && batch.TxnCommit()};
        if (!stored) {
            const std::string cause{batch.LastError()};
            batch.TxnAbort();
            throw KeyWriteError(strprintf("Error during descriptors keypool top up. Cannot commit changes for wallet %s%s", m_storage.GetDisplayName(),
                                          cause.empty() ? "" : " (" + cause + ")"));
        }
    } catch (...) {
        // Memory keeps what the file holds.
        UndoTopUpLocked(before, before_max);
        throw;
    }
    if (result == TopUpResult::DONE) {
        // Noted after the commit: it says that the file holds the record exactly as memory has it,
        // which lets the next TopUp skip the write.
        m_committed_record = RecordFieldsLocked();
        ReportScriptsLocked(new_spks);
        NotifyCanGetAddressesChanged();
    }
    return result;
}

void DescriptorScriptPubKeyMan::ReportScriptsLocked(const std::set<CScript>& spks)
{
    AssertLockHeld(cs_desc_man);
    // A migration's managers are freed with it when it fails: the wallet's index must not
    // point at one before the wallet holds it.
    if (!m_unregistered) m_storage.TopUpCallback(spks, this);
}

void DescriptorScriptPubKeyMan::KeepBeforeGroupLocked()
{
    AssertLockHeld(cs_desc_man);
    // Just the first change in a group takes a snapshot; a later one would keep a state that the
    // group's own abort also has to undo. The manager is put down once for having its record
    // written at the end of the group.
    if (!m_storage.InScanGroup() || m_before_group) return;
    m_before_group.emplace(m_wallet_descriptor, m_max_cached_index);
    m_storage.DeferDescriptorRecord(*this);
}

// Puts back the descriptor and drops the positions added since. If the last cached position was 99
// and is now 119, the scripts and public keys of 100 to 119 leave the maps.
void DescriptorScriptPubKeyMan::UndoTopUpLocked(const WalletDescriptor& before, int32_t before_max_cached_index)
{
    AssertLockHeld(cs_desc_man);
    m_wallet_descriptor = before;
    m_committed_record.reset();
    // No position was added, so the maps are as before and need no pass over all their entries.
    if (m_max_cached_index == before_max_cached_index) return;
    // The positions past the old end leave the maps; their scripts were not reported yet.
    ScriptPubKeyMap kept;
    for (const auto& [script, index] : m_map_script_pub_keys) {
        if (index <= before_max_cached_index) kept.emplace(script, index);
    }
    m_map_script_pub_keys = std::move(kept);
    std::erase_if(m_map_pubkeys, [&](const auto& entry) { return entry.second > before_max_cached_index; });
    m_max_cached_index = before_max_cached_index;
}

bool DescriptorScriptPubKeyMan::TopUpWithDB(WalletBatch& batch, unsigned int size)
{
    return WalletThenOwnLock([&] {
        AssertLockHeld(cs_desc_man);
        return TopUpWithDBLocked(batch, size) == TopUpResult::DONE;
    });
}

bool DescriptorScriptPubKeyMan::IsToppedUpLocked(unsigned int size) const
{
    AssertLockHeld(cs_desc_man);
    if (!m_wallet_descriptor.descriptor->IsRange()) {
        // A descriptor without a range has one position, 0, kept as the range [0,1) like any
        // other.
        return m_wallet_descriptor.range_start == 0 && m_wallet_descriptor.range_end == 1 && m_max_cached_index + 1 >= 1;
    }
    const int32_t new_range_end = NewRangeEndLocked(size);
    // Both the recorded end and the positions derived must reach the wanted end. The first alone
    // can be ahead, for example after a descriptor was replaced and its maps were emptied.
    return new_range_end == m_wallet_descriptor.range_end && m_max_cached_index + 1 >= new_range_end;
}

int32_t DescriptorScriptPubKeyMan::NewRangeEndLocked(unsigned int size) const
{
    AssertLockHeld(cs_desc_man);
    // Summed in 64 bits: in 32 a size or look-ahead near 2^31 wraps below the current end and
    // the top-up silently does nothing. The end is a signed 32-bit field, so it stops there.
    const int64_t target_size = size > 0 ? int64_t{size} : std::max<int64_t>(m_keypool_size, 0);
    const int64_t wanted = std::min<int64_t>(int64_t{m_wallet_descriptor.next_index} + target_size, std::numeric_limits<int32_t>::max());
    return std::max(static_cast<int32_t>(wanted), m_wallet_descriptor.range_end);
}

namespace {
/** Positions below this many per thread are expanded on the calling thread alone. */
constexpr size_t MIN_EXPANSIONS_PER_THREAD{64};
/** Consecutive positions of a range whose keys are derived together. */
constexpr int32_t EXPANSION_RUN{64};

std::vector<CacheExpansion> ExpandFromCacheRange(const Descriptor& descriptor, const DescriptorCache& cache, int32_t start, int32_t end,
                                                 const std::function<bool()>& interrupted = {})
{
    // One range goes in, so one list comes back, and it is moved out of the outer vector.
    return std::move(ExpandFromCacheRanges({CacheExpansionRange{&descriptor, &cache, start, end}}, interrupted).front());
}
} // namespace

std::vector<std::vector<CacheExpansion>> ExpandFromCacheRanges(const std::vector<CacheExpansionRange>& ranges,
                                                               const std::function<bool()>& interrupted)
{
    std::vector<std::vector<CacheExpansion>> out(ranges.size());
    // Every range cut into runs of consecutive positions in one sequence, so that the threads
    // share them all. A run's keys are derived together first (one field inversion for the
    // run, not one a position), into a copy of the range's cache: only where that cache holds
    // no key derived at a position already, so that the copy stays a few entries.
    struct Run {
        size_t range;
        int32_t start;
        int32_t end;
    };
    std::vector<Run> runs;
    std::vector<bool> ahead(ranges.size());
    size_t positions{0};
    for (size_t r = 0; r < ranges.size(); ++r) {
        const CacheExpansionRange& range{ranges[r]};
        // Sized in advance, one element a position. The threads then write to different elements
        // and need no lock, and the results are in order of position whoever made them.
        out[r].resize(range.end > range.start ? size_t(range.end - range.start) : 0);
        ahead[r] = range.cache->GetCachedDerivedExtPubKeys().empty();
        // Positions 0 to 149 become the runs [0,64), [64,128) and [128,150). The step is cut to
        // what is left, so i cannot overflow for a range ending at the 32-bit limit.
        for (int32_t i = range.start; i < range.end; i += std::min<int32_t>(EXPANSION_RUN, range.end - i)) {
            runs.push_back({r, i, i + std::min<int32_t>(EXPANSION_RUN, range.end - i)});
        }
        positions += out[r].size();
    }
    // With 1000 positions, 1000 / 64 allows 15 threads, so 8 cores give 8. With 100 positions the
    // quotient is 1 and no helper is started.
    const size_t threads{std::clamp<size_t>(size_t(std::max(GetNumCores(), 1)), 1, std::max<size_t>(1, positions / MIN_EXPANSIONS_PER_THREAD))};
    std::atomic<size_t> next{0};
    std::vector<std::exception_ptr> failures(threads);
    // An exception leaving a thread would end the process, so each is kept in the slot of its
    // thread and thrown again after the join.
    const auto run = [&](size_t slot) noexcept {
        try {
            for (size_t n; (n = next.fetch_add(1)) < runs.size();) {
                const Run& each{runs[n]};
                const CacheExpansionRange& range{ranges[each.range]};
                std::optional<DescriptorCache> derived;
                // A run of one position gains nothing from deriving together, and would still pay
                // for the copy of the cache.
                if (ahead[each.range] && each.end - each.start > 1) {
                    derived.emplace(*range.cache);
                    range.descriptor->DeriveAheadIntoCache(each.start, each.end, *range.cache, *derived);
                }
                const DescriptorCache& cache{derived ? *derived : *range.cache};
                for (int32_t i = each.start; i < each.end; ++i) {
                    if (interrupted && interrupted()) {
                        // Pushes the shared counter past the end: the other threads find no
                        // further run, whatever they are doing now.
                        next = runs.size();
                        return;
                    }
                    CacheExpansion& expansion{out[each.range][size_t(i - range.start)]};
                    expansion.expanded = range.descriptor->ExpandFromCache(i, cache, expansion.scripts, expansion.keys);
                }
            }
        } catch (...) {
            failures[slot] = std::current_exception();
            next = runs.size();
        }
    };
    std::vector<std::thread> helpers;
    // Reserved first: a vector growing while its threads run could not unwind without ending
    // the process.
    helpers.reserve(threads - 1);
    for (size_t slot = 1; slot < threads; ++slot) {
        try {
            helpers.emplace_back(run, slot);
        } catch (...) {
            break; // the threads that did start, and this one, take the rest
        }
    }
    // The calling thread works as slot 0, so the job gets done even if no helper could be started.
    run(0);
    // The helpers use this function's locals by reference, so all must have ended before a failure
    // is thrown or the result returned.
    for (std::thread& helper : helpers) helper.join();
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
    return out;
}

// Derives every position from the last cached one up to the new end, and puts its scripts, public
// keys and cache items in memory and in the batch. It commits nothing and does not undo memory on
// a throw; both are left to the caller that owns the transaction.
DescriptorScriptPubKeyMan::TopUpResult DescriptorScriptPubKeyMan::TopUpWithDBLocked(WalletBatch& batch, unsigned int size,
                                                                                    const std::function<bool()>& interrupted,
                                                                                    std::optional<int32_t> end_limit, std::set<CScript>* report_later)
{
    AssertLockHeld(cs_desc_man);
    std::set<CScript> new_spks;
    int32_t new_range_end = NewRangeEndLocked(size);
    // The limit can cut the wanted end but cannot pull it below the present range end, so a range
    // already recorded is kept.
    if (end_limit) new_range_end = std::max(std::min(new_range_end, *end_limit), m_wallet_descriptor.range_end);

    if (!m_wallet_descriptor.descriptor->IsRange()) {
        // A stored start other than 0 counted from there; the single index is 0 now.
        if (m_wallet_descriptor.range_start != 0) m_max_cached_index = -1;
        new_range_end = 1;
        m_wallet_descriptor.range_end = 1;
        m_wallet_descriptor.range_start = 0;
    }

    // The private keys only once a position needs them (a step the cache cannot give): copying
    // them, or decrypting them in an encrypted wallet, for each payment a scan finds cost more
    // than its derivation.
    std::optional<FlatSigningProvider> provider;

    const uint256 id = GetID();
    // Once the first new position is in the cache, the rest of a long top-up (a new range's
    // look-ahead) is expanded from it on every core; a position the cache cannot give (a
    // hardened step) is derived here in order, as the first is.
    // A scan's top-ups, one position a payment found, take theirs from the positions expanded
    // ahead of them (m_expander) in the same way.
    std::vector<CacheExpansion> ahead;
    // Starts at the end of the range, so that no position counts as expanded ahead until the
    // vector is filled further down.
    int32_t ahead_start{new_range_end};
    for (int32_t i = m_max_cached_index + 1; i < new_range_end; ++i) {
        if (interrupted && interrupted()) return TopUpResult::INTERRUPTED;
        FlatSigningProvider out_keys;
        std::vector<CScript> scripts_temp;
        DescriptorCache temp_cache;
        bool from_cache{true};
        // Four sources are tried, the cheapest first: the vector expanded on all cores, the scan's
        // expander thread, the cache here, and last the private keys. For a position inside the
        // vector that could not be expanded the expander is not asked again.
        if (i >= ahead_start && ahead[size_t(i - ahead_start)].expanded) {
            out_keys = std::move(ahead[size_t(i - ahead_start)].keys);
            scripts_temp = std::move(ahead[size_t(i - ahead_start)].scripts);
        } else if (std::optional<CacheExpansion> taken{i >= ahead_start ? std::nullopt : TakeExpandedAheadLocked(i)}) {
            out_keys = std::move(taken->keys);
            scripts_temp = std::move(taken->scripts);
        } else if (!m_wallet_descriptor.descriptor->ExpandFromCache(i, m_wallet_descriptor.cache, scripts_temp, out_keys)) {
            from_cache = false;
            if (!provider) provider.emplace().keys = GetKeys();
            // Fails without the private keys a hardened step needs, as in a locked wallet. What
            // the derivation learns goes into temp_cache, so that the position can be had from the
            // cache at the next load.
            if (!m_wallet_descriptor.descriptor->Expand(i, *provider, scripts_temp, out_keys, &temp_cache)) return TopUpResult::FAILED;
        }
        for (const CScript& script : scripts_temp) {
            new_spks.insert(script);
            // The latest position wins here, while for public keys the emplace below keeps the
            // first one.
            m_map_script_pub_keys[script] = i;
        }
        for (const auto& [key_id, pubkey] : out_keys.pubkeys) {
            m_map_pubkeys.emplace(pubkey, i);
        }
        // Merges into the descriptor's cache and returns what was new to it, so each item is
        // written once. A position taken from the cache adds nothing.
        const DescriptorCache new_items = m_wallet_descriptor.cache.MergeAndDiff(temp_cache);
        if (!batch.WriteDescriptorCacheItems(id, new_items)) {
            throw std::runtime_error(WriteRefusal("TopUpWithDB: writing cache items failed", m_storage.GetDisplayName(), "its descriptor's keys", batch.LastError()));
        }
        m_max_cached_index++;
        if (!ahead.empty()) continue;
        // At least 128 positions must remain, enough for two threads. Asked after the first new
        // position, since the cache may hold no usable parent key before it.
        if (new_range_end - (i + 1) >= int32_t(2 * MIN_EXPANSIONS_PER_THREAD)) {
            ahead = ExpandFromCacheRange(*m_wallet_descriptor.descriptor, m_wallet_descriptor.cache, i + 1, new_range_end, interrupted);
            ahead_start = i + 1;
        } else if (from_cache && m_storage.InScanGroup()) {
            // The next payment the scan finds tops up the next position.
            ExpandAheadLocked(i + 1);
        }
    }
    // Moved once all positions below it are in the maps, so a run that fails or is interrupted
    // does not record a range it has not derived.
    m_wallet_descriptor.range_end = new_range_end;
    if (m_storage.InScanGroup()) {
        // In a scan group the record is written once, by WriteDeferredDescriptor, however many
        // payments moved the range.
        m_descriptor_written = false;
        m_storage.DeferDescriptorRecord(*this);
    } else {
        m_descriptor_written = batch.WriteDescriptor(GetID(), m_wallet_descriptor);
    }

    // Ties the three together: the range end, the last cached position and the loop above.
    // SetCache and the legacy migration set up the same relation.
    Assert(m_wallet_descriptor.range_end - 1 == m_max_cached_index);

    // A caller with an open transaction takes the scripts and reports them after its commit.
    if (report_later) {
        *report_later = std::move(new_spks);
        return TopUpResult::DONE;
    }
    ReportScriptsLocked(new_spks);
    NotifyCanGetAddressesChanged();
    return TopUpResult::DONE;
}

DescriptorScriptPubKeyMan::TopUpResult DescriptorScriptPubKeyMan::ImportKeysAndTopUp(const FlatSigningProvider& keys,
                                                                                     const std::function<bool()>& interrupted)
{
    return WalletThenOwnLock([&] {
        AssertLockHeld(cs_desc_man);
        // The keys and positions are about to change, so the record can no longer be taken for the
        // one in the file until a commit confirms it.
        m_committed_record.reset();
        WalletBatch batch(m_storage.GetDatabase());
        if (!batch.TxnBegin()) return TopUpResult::FAILED;
        // The keys new to the manager leave it again unless the batch commits: memory keeps
        // what the file holds.
        std::vector<CKeyID> added;
        const auto take_back{[&]() EXCLUSIVE_LOCKS_REQUIRED(cs_desc_man) {
            batch.TxnAbort();
            for (const CKeyID& id : added) {
                m_map_keys.erase(id);
                m_map_crypted_keys.erase(id);
            }
        }};
        const auto cause{[&] { return WriteFailureCause(batch.LastError()); }};
        TopUpResult result;
        // The wallet learns of the new scripts only once they are stored: a refused commit
        // frees a new manager, which the wallet's index must not point at.
        std::set<CScript> new_spks;
        try {
            for (const auto& [key_id, key] : keys.keys) {
                const CPubKey pubkey{key.GetPubKey()};
                const CKeyID id{pubkey.GetID()};
                // Only ids unknown before are noted, so an undo does not remove a key that an
                // earlier import stored.
                if (!m_map_keys.contains(id) && !m_map_crypted_keys.contains(id)) added.push_back(id);
                if (!AddDescriptorKeyWithDB(batch, key, pubkey)) {
                    throw std::runtime_error(strprintf("AddDescriptorKey: writing descriptor private key failed: wallet %s could not write to its file (%s)",
                                                       m_storage.GetDisplayName(), cause()));
                }
            }
            result = TopUpWithDBLocked(batch, 0, interrupted, std::nullopt, &new_spks);
            if (result != TopUpResult::INTERRUPTED && !batch.TxnCommit()) {
                throw std::runtime_error(strprintf("Error during descriptors keypool top up. Cannot commit changes for wallet %s (%s)", m_storage.GetDisplayName(), cause()));
            }
        } catch (...) {
            take_back();
            throw;
        }
        if (result == TopUpResult::INTERRUPTED) {
            take_back();
            return result;
        }
        if (result == TopUpResult::DONE) {
            // The commit may have gone through without the descriptor's record in it; in that case
            // the mark stays off and the next TopUp writes the record.
            if (m_descriptor_written) m_committed_record = RecordFieldsLocked();
            ReportScriptsLocked(new_spks);
            NotifyCanGetAddressesChanged();
        }
        return result;
    });
}

/**
 * Expands a descriptor's positions from a copy of its cache, in order from a start, on a thread
 * of its own, up to a window past the last position taken; a position the thread has not
 * reached when it is asked for is left to the caller, and the thread goes on after it.
 */
class AheadExpander
{
public:
    //! How far past the last position taken the thread expands: a scan that ends soon after
    //! expands at most this many it does not take.
    static constexpr int32_t WINDOW{int32_t(MIN_EXPANSIONS_PER_THREAD)};

    AheadExpander(std::shared_ptr<Descriptor> descriptor, DescriptorCache cache, int32_t start)
        : m_descriptor{std::move(descriptor)}, m_cache{std::move(cache)}, m_ready_start{start}, m_next{start},
          m_until{ClampedAdd(start, WINDOW)}
    {
        m_thread = std::thread{[this] { Run(); }};
    }

    ~AheadExpander()
    {
        {
            std::lock_guard<Mutex> lock{m_mutex};
            // Set under the lock: the thread tests the flag and goes to sleep under the same lock,
            // so the wake-up cannot fall between the two. The join then waits for one position at
            // most.
            m_stop = true;
        }
        m_worker_cv.notify_one();
        m_thread.join();
    }

    const std::shared_ptr<Descriptor>& Source() const { return m_descriptor; }

    //! Position i if the thread made it or is making it; none if it was not to make it (the
    //! caller derives it then) or the cache could not give it.
    std::optional<CacheExpansion> Take(int32_t i) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::unique_lock<Mutex> lock{m_mutex};
        // Position i lies before the first one still kept, so it was taken or given up already.
        if (m_failed || i < m_ready_start) return std::nullopt;
        // The window moves on by halves: the thread wakes for a run of positions, not for each.
        if (m_until - i <= WINDOW / 2) {
            m_until = std::max(m_until, ClampedAdd(i, WINDOW + 1));
            m_worker_cv.notify_one();
        }
        while (true) {
            if (i < m_ready_start + int32_t(m_ready.size())) {
                // Positions before i were passed over by the caller and are dropped; those after
                // it are kept for later calls.
                m_ready.erase(m_ready.begin(), m_ready.begin() + (i - m_ready_start));
                std::optional<CacheExpansion> taken{std::move(m_ready.front())};
                m_ready.pop_front();
                m_ready_start = i + 1;
                if (!taken->expanded) return std::nullopt;
                return taken;
            }
            if (i >= m_next || m_failed) {
                // Not reached yet: the caller derives it, and the thread goes on after it.
                m_ready.clear();
                m_ready_start = i + 1;
                // The thread may be busy with an earlier position at this moment. When it
                // finishes, that position no longer continues the kept ones and is thrown away.
                m_next = std::max(m_next, i + 1);
                return std::nullopt;
            }
            // The thread is making it.
            m_taker_cv.wait(lock);
        }
    }

private:
    static int32_t ClampedAdd(int32_t a, int32_t b)
    {
        // Summed in 64 bits and cut at the largest position, where a 32-bit sum would turn
        // negative and stall the thread.
        return int32_t(std::min<int64_t>(int64_t{a} + b, std::numeric_limits<int32_t>::max()));
    }

    void Run() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex)
    {
        std::unique_lock<Mutex> lock{m_mutex};
        while (true) {
            while (!m_stop && m_next >= m_until) m_worker_cv.wait(lock);
            if (m_stop) return;
            // Claimed under the lock and expanded without it, so that a taker can fetch finished
            // positions in the meantime. A claimed position is below m_next, which tells a taker
            // to wait for it instead of deriving it twice.
            const int32_t position{m_next++};
            lock.unlock();
            CacheExpansion expansion;
            bool failed{false};
            try {
                expansion.expanded = m_descriptor->ExpandFromCache(position, m_cache, expansion.scripts, expansion.keys);
            } catch (...) {
                failed = true; // the takers derive their positions themselves from now on
            }
            lock.lock();
            m_failed = m_failed || failed;
            // Else a taker went past it meanwhile.
            if (!failed && position == m_ready_start + int32_t(m_ready.size())) m_ready.push_back(std::move(expansion));
            // Sent after a failure too, or a taker waiting for this position would sleep on; it
            // wakes, sees m_failed and derives the position itself.
            m_taker_cv.notify_one();
            if (m_failed) return;
        }
    }

    //! Only read, by both threads.
    const std::shared_ptr<Descriptor> m_descriptor;
    // A copy, so the manager can go on merging items into its own cache while the thread reads
    // this one.
    const DescriptorCache m_cache;
    Mutex m_mutex;
    std::condition_variable m_worker_cv;
    std::condition_variable m_taker_cv;
    //! The positions made and not taken: [m_ready_start, m_ready_start + size), all below m_next.
    std::deque<CacheExpansion> m_ready GUARDED_BY(m_mutex);
    int32_t m_ready_start GUARDED_BY(m_mutex);
    //! The next position the thread makes; it makes positions below m_until.
    int32_t m_next GUARDED_BY(m_mutex);
    int32_t m_until GUARDED_BY(m_mutex);
    bool m_stop GUARDED_BY(m_mutex){false};
    bool m_failed GUARDED_BY(m_mutex){false};
    //! Started last, once the state it reads is made.
    std::thread m_thread;
};

// Stands after the class, because deleting needs the complete type and its destructor, which stops
// and joins the thread.
void AheadExpanderDeleter::operator()(AheadExpander* expander) const { delete expander; }

std::optional<CacheExpansion> DescriptorScriptPubKeyMan::TakeExpandedAheadLocked(int32_t i)
{
    AssertLockHeld(cs_desc_man);
    if (!m_expander) return std::nullopt;
    // Compared by identity. When the manager has been given another descriptor, the positions made
    // from the old one would carry the wrong scripts, so the expander is dropped.
    if (m_expander->Source() != m_wallet_descriptor.descriptor) {
        m_expander.reset();
        return std::nullopt;
    }
    return m_expander->Take(i);
}

void DescriptorScriptPubKeyMan::ExpandAheadLocked(int32_t i)
{
    AssertLockHeld(cs_desc_man);
    // An expander of the same descriptor goes on from where it is; a new one for each payment
    // would throw its positions away.
    if (m_expander && m_expander->Source() == m_wallet_descriptor.descriptor) return;
    m_expander.reset();
    try {
        m_expander.reset(new AheadExpander(m_wallet_descriptor.descriptor, m_wallet_descriptor.cache, i));
    } catch (const std::system_error&) {
        // No thread to be had: the positions are derived in turn, as without one.
    }
}

void DescriptorScriptPubKeyMan::DropExpandedAhead()
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    m_expander.reset();
}

// Reacts to a script found in the chain. If its position has not been handed out, all positions up
// to it count as used. With next index 5 and a script at 7, the addresses of 5 and 6 are derived
// from the cache, 7 is taken from the script itself, and the next index becomes 8.
std::vector<WalletDestination> DescriptorScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    return WalletThenOwnLock([&]() -> std::vector<WalletDestination> {
        AssertLockHeld(cs_desc_man);
        std::vector<WalletDestination> result;
        if (IsMine(script)) {
            const int32_t index = m_map_script_pub_keys[script];
            if (index >= m_wallet_descriptor.next_index) {
                // Before the index moves, so that an aborted group brings the old next index back
                // as well.
                KeepBeforeGroupLocked();
                WalletLogPrintf("MarkUnusedAddresses: Detected a used keypool item at index %d, mark all keypool items up to this item as used\n", index);
                auto out_keys = std::make_unique<FlatSigningProvider>();
                std::vector<CScript> scripts_temp;
                while (index >= m_wallet_descriptor.next_index) {
                    CTxDestination dest;
                    if (index == m_wallet_descriptor.next_index && m_wallet_descriptor.descriptor->IsSingleType()) {
                        // The index's one script is the one found: no derivation needed for it.
                        ExtractDestination(script, dest);
                        result.push_back({dest, std::nullopt});
                        m_wallet_descriptor.next_index++;
                        continue;
                    }
                    if (!m_wallet_descriptor.descriptor->ExpandFromCache(m_wallet_descriptor.next_index, m_wallet_descriptor.cache, scripts_temp, *out_keys)) {
                        throw std::runtime_error("MarkUnusedAddresses: Unable to expand descriptor from cache");
                    }
                    ExtractDestination(scripts_temp[0], dest);
                    result.push_back({dest, std::nullopt});
                    m_wallet_descriptor.next_index++;
                    scripts_temp.clear();
                }
            }
            // Also run when the position was used before; a full pool whose record is stored
            // returns early, so it costs little. Outside a scan group, it is this call that writes
            // the new next index.
            if (!TopUp()) {
                WalletLogPrintf(VLLog::Level::Warning, "MarkUnusedAddresses: Topping up keypool failed (locked wallet)\n");
            }
        }
        return result;
    });
}

void DescriptorScriptPubKeyMan::AddDescriptorKey(const CKey& key, const CPubKey& pubkey)
{
    return WalletThenOwnLock([&]() {
        AssertLockHeld(cs_desc_man);
        WalletBatch batch(m_storage.GetDatabase());
        if (!AddDescriptorKeyWithDB(batch, key, pubkey)) {
            throw std::runtime_error("AddDescriptorKey: writing descriptor private key failed");
        }
    });
}

bool DescriptorScriptPubKeyMan::AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey)
{
    AssertLockHeld(cs_desc_man);
    Assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));

    const CKeyID id = pubkey.GetID();
    // A key held already counts as added, and no second record is written.
    if (m_map_keys.contains(id) || m_map_crypted_keys.contains(id)) return true;

    if (m_storage.HasEncryptionKeys()) {
        std::vector<unsigned char> crypted_secret;
        if (!EncryptWithWalletKey(m_storage, key, pubkey, crypted_secret)) return false;
        m_map_crypted_keys[id] = make_pair(pubkey, crypted_secret);
        return batch.WriteCryptedDescriptorKey(GetID(), pubkey, crypted_secret);
    }
    // Memory is changed before the write and not restored here. ImportKeysAndTopUp removes the key
    // again itself when the write is refused.
    m_map_keys[id] = key;
    return batch.WriteDescriptorKey(GetID(), pubkey, key.GetPrivKey());
}

bool DescriptorScriptPubKeyMan::SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key, OutputType addr_type, bool internal)
{
    return WalletThenOwnLock([&]() -> bool {
        AssertLockHeld(cs_desc_man);
        Assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));

        // Set up once: a manager that has a descriptor keeps it.
        if (m_wallet_descriptor.descriptor) return false;

        // Comes first because the records below are stored under GetID, which is the descriptor's
        // id. The descriptor is made from the public half of the master key, and the private half
        // is stored as the manager's key.
        m_wallet_descriptor = GenerateWalletDescriptor(master_key.Neuter(), addr_type, internal);

        if (!AddDescriptorKeyWithDB(batch, master_key.key, master_key.key.GetPubKey())) {
            throw std::runtime_error(WriteRefusal("SetupDescriptorGeneration: writing descriptor master private key failed", m_storage.GetDisplayName(),
                                                  "its new descriptor's key", batch.LastError()));
        }
        if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
            throw std::runtime_error(WriteRefusal("SetupDescriptorGeneration: writing descriptor failed", m_storage.GetDisplayName(), "its new descriptor",
                                                  batch.LastError()));
        }

        TopUpFirstSliceLocked(batch);

        m_storage.UnsetBlankWalletFlag(batch);
        return true;
    });
}

void DescriptorScriptPubKeyMan::TopUpFirstSliceLocked(WalletBatch& batch)
{
    AssertLockHeld(cs_desc_man);
    // The scripts stay unknown to the wallet until the set-up commits: a refused set-up frees
    // this manager, and nothing may point at it then.
    std::set<CScript> unreported;
    // One slice is made in the set-up transaction; the rest of a larger look-ahead is for a later
    // TopUp. An unwritten record counts as a failure, as the positions would be useless without
    // it.
    if (TopUpWithDBLocked(batch, 0, {}, g_top_up_slice.load(), &unreported) != TopUpResult::DONE || !m_descriptor_written) {
        throw std::runtime_error(WriteRefusal("SetupDescriptorGeneration: writing the first positions failed", m_storage.GetDisplayName(),
                                              "its new descriptor's positions", batch.LastError()));
    }
}

// To be called after the set-up or migration has committed. It lets the wallet's index point at
// this manager from now on and hands over all scripts at once, those held back so far included.
void DescriptorScriptPubKeyMan::FinishSetup()
{
    WalletThenOwnLock([&] {
        AssertLockHeld(cs_desc_man);
        std::set<CScript> stored;
        for (const auto& [script, index] : m_map_script_pub_keys) stored.insert(script);
        m_committed_record = RecordFieldsLocked();
        m_unregistered = false;
        ReportScriptsLocked(stored);
        NotifyCanGetAddressesChanged();
    });
}

bool DescriptorScriptPubKeyMan::IsHDEnabled() const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return m_wallet_descriptor.descriptor->IsRange();
}

// Needs a ranged descriptor with a single address type. Without private keys it can still serve
// the positions left in its range; with them the range can be extended.
bool DescriptorScriptPubKeyMan::CanGetAddresses(bool internal) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return m_wallet_descriptor.descriptor->IsSingleType() && m_wallet_descriptor.descriptor->IsRange() &&
           (HavePrivateKeys() || m_wallet_descriptor.next_index < m_wallet_descriptor.range_end);
}

bool DescriptorScriptPubKeyMan::HavePrivateKeys() const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return !m_map_keys.empty() || !m_map_crypted_keys.empty();
}

std::optional<int64_t> DescriptorScriptPubKeyMan::GetOldestKeyPoolTime() const
{
    return std::nullopt;
}

unsigned int DescriptorScriptPubKeyMan::GetKeyPoolSize() const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    // The positions derived but not handed out: a range end of 1000 and a next index of 20 give
    // 980.
    return m_wallet_descriptor.range_end - m_wallet_descriptor.next_index;
}

int64_t DescriptorScriptPubKeyMan::GetTimeFirstKey() const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return m_wallet_descriptor.creation_time;
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(const CScript& script, bool include_private) const
{
    const auto provider = [&]() -> std::unique_ptr<FlatSigningProvider> {
        AssertLockHeld(cs_desc_man);
        const int32_t* index{m_map_script_pub_keys.Find(script)};
        if (!index) return nullptr;
        return GetSigningProvider(*index, include_private);
    };
    // Only the private keys need the wallet (its master key).
    if (include_private) return WalletThenOwnLock(provider);
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return provider();
}

// Finds the position by one of its public keys, for scripts the manager does not have, such as a
// multisig it takes part in. Private keys are included.
std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(const CPubKey& pubkey) const
{
    return WalletThenOwnLock([&]() -> std::unique_ptr<FlatSigningProvider> {
        AssertLockHeld(cs_desc_man);
        const auto it = m_map_pubkeys.find(pubkey);
        if (it == m_map_pubkeys.end()) return nullptr;
        return GetSigningProvider(it->second, true);
    });
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(int32_t index, bool include_private) const
{
    AssertLockHeld(cs_desc_man);
    std::unique_ptr<FlatSigningProvider> out_keys = std::make_unique<FlatSigningProvider>();

    // The expansion of a position is remembered, since signing and solving ask for the same ones
    // repeatedly.
    if (!m_map_signing_providers.Get(index, *out_keys)) {
        std::vector<CScript> scripts_temp;
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(index, m_wallet_descriptor.cache, scripts_temp, *out_keys)) return nullptr;
        // Stored before the private keys are added, so the remembered copy holds public data alone
        // and is still right after the wallet was locked.
        m_map_signing_providers.Add(index, *out_keys);
    }

    if (HavePrivateKeys() && include_private) {
        FlatSigningProvider master_provider;
        master_provider.keys = GetKeys();
        m_wallet_descriptor.descriptor->ExpandPrivate(index, master_provider, *out_keys);
    }
    return out_keys;
}

std::unique_ptr<SigningProvider> DescriptorScriptPubKeyMan::GetSolvingProvider(const CScript& script) const
{
    return GetSigningProvider(script, false);
}

bool DescriptorScriptPubKeyMan::CanProvide(const CScript& script, SignatureData& sigdata)
{
    return IsMine(script);
}

bool DescriptorScriptPubKeyMan::SignTransaction(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins, int sighash,
                                                std::map<int, bilingual_str>& input_errors) const
{
    std::unique_ptr<FlatSigningProvider> keys = std::make_unique<FlatSigningProvider>();
    for (const auto& [outpoint, coin] : coins) {
        std::unique_ptr<FlatSigningProvider> coin_keys = GetSigningProvider(coin.out.scriptPubKey, true);
        // A coin of another manager or another wallet has no provider here. The signing below then
        // reports it in input_errors, while the inputs that are known get signed.
        if (!coin_keys) continue;
        keys->Merge(std::move(*coin_keys));
    }
    return ::SignTransaction(tx, keys.get(), coins, sighash, input_errors);
}

SigningResult DescriptorScriptPubKeyMan::SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const
{
    // The provider is looked up by the P2PKH script, so the message can be signed when that very
    // script belongs to this manager. A manager of segwit addresses answers NO_PRIVATE_KEY even
    // where it holds the same key.
    std::unique_ptr<FlatSigningProvider> keys = GetSigningProvider(GetScriptForDestination(pkhash), true);
    if (!keys) return SigningResult::NO_PRIVATE_KEY;

    CKey key;
    if (!keys->GetKey(ToKeyID(pkhash), key)) return SigningResult::NO_PRIVATE_KEY;

    if (!MessageSign(key, message, str_sig)) return SigningResult::SIGN_FAILED;
    return SigningResult::OK;
}

namespace {
/** The full public key of an x-only key with the given prefix byte. */
CPubKey WithPrefix(const XOnlyPubKey& xonly, unsigned char prefix)
{
    unsigned char bytes[CPubKey::COMPRESSED_SIZE];
    bytes[0] = prefix;
    std::memcpy(bytes + 1, xonly.data(), 32);
    return CPubKey{bytes, bytes + sizeof(bytes)};
}
} // namespace

std::optional<common::PSVTError> DescriptorScriptPubKeyMan::FillPSVT(PartiallySignedTransaction& psvtx, const PrecomputedTransactionData& txdata,
                                                                     int sighash_type, bool sign, bool vip32derivs, int* n_signed,
                                                                     bool finalize) const
{
    const auto error = FillPSVTInputs(psvtx, sighash_type, sign, n_signed, PrevTxCheck::WITHOUT_WITNESS_UTXO,
                                      [&](unsigned int i, PSVTInput& input, const CScript& script) {
        std::unique_ptr<FlatSigningProvider> keys = std::make_unique<FlatSigningProvider>();
        std::unique_ptr<FlatSigningProvider> script_keys = GetSigningProvider(script, sign);
        if (script_keys) {
            keys->Merge(std::move(*script_keys));
        } else {
            // The script is not one of the manager's own, but a key of its own may still be part
            // of it. The public keys that the input lists are looked up one by one, and those
            // found bring their signing data.
            std::vector<CPubKey> pubkeys;
            for (const auto& [pubkey, origin] : input.vip32_derivs) pubkeys.push_back(pubkey);

            std::vector<std::vector<unsigned char>> solutions;
            if (Solver(script, solutions) == TxoutType::WITNESS_V1_TAPROOT) {
                // The output key itself may be one of the manager's keys, so it is tried beside
                // the keys listed in the input.
                const XOnlyPubKey output_key{solutions[0]};
                pubkeys.push_back(WithPrefix(output_key, 0x02));
                pubkeys.push_back(WithPrefix(output_key, 0x03));
            }
            for (const auto& [xonly, leaves_origin] : input.taproot_vip32_derivs) {
                pubkeys.push_back(WithPrefix(xonly, 0x02));
                pubkeys.push_back(WithPrefix(xonly, 0x03));
            }
            for (const CPubKey& pubkey : pubkeys) {
                std::unique_ptr<FlatSigningProvider> pk_keys = GetSigningProvider(pubkey);
                if (pk_keys) keys->Merge(std::move(*pk_keys));
            }
        }
        // The provider found by public key carries private keys even when not signing; the wrapper
        // is what holds them back in that case.
        SignPSVTInput(HidingSigningProvider(keys.get(), /*hide_secret=*/!sign, /*hide_origin=*/!vip32derivs), psvtx, i, &txdata, sighash_type,
                      nullptr, finalize);
    });
    if (error) return error;

    for (unsigned int i = 0; i < psvtx.tx->vout.size(); ++i) {
        std::unique_ptr<SigningProvider> keys = GetSolvingProvider(psvtx.tx->vout.at(i).scriptPubKey);
        // Outputs that pay someone else are left as they are.
        if (!keys) continue;
        UpdatePSVTOutput(HidingSigningProvider(keys.get(), /*hide_secret=*/true, /*hide_origin=*/!vip32derivs), psvtx, i);
    }
    return std::nullopt;
}

std::unique_ptr<CKeyMetadata> DescriptorScriptPubKeyMan::GetMetadata(const CTxDestination& dest) const
{
    std::unique_ptr<FlatSigningProvider> provider;
    {
        std::lock_guard<RecursiveMutex> lock(cs_desc_man);
        provider = GetSigningProvider(GetScriptForDestination(dest), false);
    }
    if (!provider) return nullptr;
    KeyOriginInfo orig;
    const CKeyID key_id = GetKeyForDestination(*provider, dest);
    // Without an origin there is nothing to tell, and null is returned as for an unknown
    // destination. The time given is the descriptor's, as single positions have none.
    if (!provider->GetKeyOrigin(key_id, orig)) return nullptr;
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    auto meta = std::make_unique<CKeyMetadata>();
    meta->key_origin = orig;
    meta->has_key_origin = true;
    meta->nCreateTime = m_wallet_descriptor.creation_time;
    return meta;
}

uint256 DescriptorScriptPubKeyMan::GetID() const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return m_wallet_descriptor.id;
}

// Fills the maps of a descriptor being loaded from its stored cache. The range has to be set
// already. Expansions made beforehand are used when their number fits the range; otherwise they
// are made here. A position the cache cannot give is an error, since a stored range has all its
// items stored.
void DescriptorScriptPubKeyMan::SetCache(const DescriptorCache& cache, std::vector<CacheExpansion>* expanded)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    // Gathered, sorted and then made a set at once: a whole range inserted one by one into the
    // ordered set costs a descent of cache-missing comparisons a script.
    std::vector<CScript> loaded_spks;
    m_wallet_descriptor.cache = cache;
    m_expander.reset();
    const size_t range_size{m_wallet_descriptor.range_end > m_wallet_descriptor.range_start ? size_t(m_wallet_descriptor.range_end - m_wallet_descriptor.range_start) : 0};
    std::vector<CacheExpansion> expansions{expanded && expanded->size() == range_size ?
                                               std::move(*expanded) :
                                               ExpandFromCacheRange(*m_wallet_descriptor.descriptor, m_wallet_descriptor.cache,
                                                                    m_wallet_descriptor.range_start, m_wallet_descriptor.range_end)};
    if (!expansions.empty()) {
        // The first position's counts are multiplied by the range size: the positions of a
        // descriptor give the same number of scripts and keys, so the maps need not grow while
        // being filled.
        m_map_script_pub_keys.reserve(m_map_script_pub_keys.size() + range_size * expansions.front().scripts.size());
        loaded_spks.reserve(range_size * expansions.front().scripts.size());
        m_map_pubkeys.reserve(m_map_pubkeys.size() + range_size * expansions.front().keys.pubkeys.size());
    }
    for (int32_t i = m_wallet_descriptor.range_start; i < m_wallet_descriptor.range_end; ++i) {
        CacheExpansion& expansion{expansions[size_t(i - m_wallet_descriptor.range_start)]};
        const FlatSigningProvider& out_keys{expansion.keys};
        const std::vector<CScript>& scripts_temp{expansion.scripts};
        if (!expansion.expanded) {
            throw std::runtime_error("Error: Unable to expand wallet descriptor from cache");
        }
        for (const CScript& script : scripts_temp) {
            // One hash and one probe: a script already there is found by the entry that fails.
            if (!m_map_script_pub_keys.emplace(script, i)) {
                throw std::runtime_error(strprintf("Error: Already loaded script at index %d as being at index %d", i, *m_map_script_pub_keys.Find(script)));
            }
            loaded_spks.push_back(script);
        }
        for (const auto& [key_id, pubkey] : out_keys.pubkeys) {
            m_map_pubkeys.emplace(pubkey, i);
        }
        m_max_cached_index = i;
    }
    std::sort(loaded_spks.begin(), loaded_spks.end());
    // A set built from sorted input takes linear time, which is what the sort above is for.
    m_storage.TopUpCallback(std::set<CScript>(loaded_spks.begin(), loaded_spks.end()), this);
}

// For after the group's commit: the record counts as stored and the snapshot for an abort is no
// longer needed.
void DescriptorScriptPubKeyMan::SetRecordStored()
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    m_committed_record = RecordFieldsLocked();
    m_before_group.reset();
}

void DescriptorScriptPubKeyMan::UndoGroupChanges()
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    // A manager that did not change in the group has no snapshot and nothing to undo.
    if (!m_before_group) return;
    UndoTopUpLocked(m_before_group->first, m_before_group->second);
    m_before_group.reset();
}

void DescriptorScriptPubKeyMan::SetUnregistered()
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    m_unregistered = true;
}

bool DescriptorScriptPubKeyMan::AddKey(const CKeyID& key_id, const CKey& key)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    m_map_keys[key_id] = key;
    return true;
}

bool DescriptorScriptPubKeyMan::AddCryptedKey(const CKeyID& key_id, const CPubKey& pubkey, const std::vector<unsigned char>& crypted_key)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    // Mixed plain and encrypted keys are refused, as in the legacy store.
    if (!m_map_keys.empty()) return false;
    m_map_crypted_keys[key_id] = make_pair(pubkey, crypted_key);
    return true;
}

bool DescriptorScriptPubKeyMan::HasWalletDescriptor(const WalletDescriptor& desc) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    // A null id is the mark of a descriptor not set yet, so two of those do not count as equal.
    return !m_wallet_descriptor.id.IsNull() && !desc.id.IsNull() && m_wallet_descriptor.id == desc.id;
}

void DescriptorScriptPubKeyMan::WriteDescriptor()
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    WalletBatch batch(m_storage.GetDatabase());
    if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
        throw std::runtime_error(strprintf("%s: writing descriptor failed: wallet %s could not write to its file (%s)", __func__, m_storage.GetDisplayName(),
                                           WriteFailureCause(batch.LastError())));
    }
}

bool DescriptorScriptPubKeyMan::WriteDeferredDescriptor(WalletBatch& batch)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    // Stored only once the group commits (SetRecordStored then): a refused group leaves the
    // record for the next top-up to write.
    m_descriptor_written = batch.WriteDescriptor(GetID(), m_wallet_descriptor);
    return m_descriptor_written;
}

WalletDescriptor DescriptorScriptPubKeyMan::GetWalletDescriptor() const
{
    return m_wallet_descriptor;
}

std::unordered_set<CScript, SaltedSipHasher> DescriptorScriptPubKeyMan::GetScriptPubKeys() const
{
    return GetScriptPubKeys(0);
}

std::unordered_set<CScript, SaltedSipHasher> DescriptorScriptPubKeyMan::GetScriptPubKeys(int32_t minimum_index) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    std::unordered_set<CScript, SaltedSipHasher> script_pub_keys;
    script_pub_keys.max_load_factor(1.0f);
    // Room for all scripts is made at once, with one bucket a script, so that copying a large map
    // does not rehash on the way.
    script_pub_keys.reserve(m_map_script_pub_keys.size());
    for (const auto& [script, index] : m_map_script_pub_keys) {
        if (index >= minimum_index) script_pub_keys.insert(script);
    }
    return script_pub_keys;
}

int32_t DescriptorScriptPubKeyMan::GetEndRange() const
{
    // Exclusive: with 1000 as the last cached position it gives 1001.
    return m_max_cached_index + 1;
}

bool DescriptorScriptPubKeyMan::GetDescriptorString(std::string& out, const bool priv) const
{
    return WalletThenOwnLock([&]() -> bool {
        AssertLockHeld(cs_desc_man);
        FlatSigningProvider provider;
        provider.keys = GetKeys();
        if (priv) {
            return m_wallet_descriptor.descriptor->ToPrivateString(provider, out);
        }
        // The cache goes along so that the public key after the last hardened step can be taken
        // from it when the private keys are not at hand.
        return m_wallet_descriptor.descriptor->ToNormalizedString(provider, out, &m_wallet_descriptor.cache);
    });
}

// Adds the public keys at the last hardened step to a cache that has none. It takes the private
// keys, so a locked wallet is left for a later call. A cache that already holds some is left as it
// is.
void DescriptorScriptPubKeyMan::UpgradeDescriptorCache()
{
    return WalletThenOwnLock([&]() {
        AssertLockHeld(cs_desc_man);
        if (m_storage.IsLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) return;
        if (!m_wallet_descriptor.cache.GetCachedLastHardenedExtPubKeys().empty()) return;

        FlatSigningProvider provider;
        provider.keys = GetKeys();
        FlatSigningProvider out_keys;
        std::vector<CScript> scripts_temp;
        DescriptorCache temp_cache;
        // Position 0 is enough: these keys sit above the part of the path that changes with the
        // position.
        if (!m_wallet_descriptor.descriptor->Expand(0, provider, scripts_temp, out_keys, &temp_cache)) {
            throw std::runtime_error("Unable to expand descriptor");
        }
        const DescriptorCache diff = m_wallet_descriptor.cache.MergeAndDiff(temp_cache);
        WalletBatch batch(m_storage.GetDatabase());
        if (!batch.WriteDescriptorCacheItems(GetID(), diff)) {
            throw UpgradeWriteError(WriteRefusal("UpgradeDescriptorCache: writing cache items failed", m_storage.GetDisplayName(), "its descriptor's keys", batch.LastError()));
        }
    });
}

bool DescriptorScriptPubKeyMan::CanUpdateToWalletDescriptor(const WalletDescriptor& descriptor, std::string& error)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    if (!HasWalletDescriptor(descriptor)) {
        error = "can only update matching descriptor";
        return false;
    }
    // The new range must contain the old one, or scripts already handed out would be forgotten.
    // Against [0,1000), a new [0,2000) passes, while [5,2000) and [0,500) are refused. The message
    // shows the last position included, hence the - 1.
    if (descriptor.range_start > m_wallet_descriptor.range_start || descriptor.range_end < m_wallet_descriptor.range_end) {
        error = strprintf("new range must include current range = [%d,%d]", m_wallet_descriptor.range_start, m_wallet_descriptor.range_end - 1);
        return false;
    }
    return true;
}

void DescriptorScriptPubKeyMan::UpdateWalletDescriptor(WalletDescriptor& descriptor)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    std::string error;
    if (!CanUpdateToWalletDescriptor(descriptor, error)) {
        throw std::runtime_error(std::string(__func__) + ": " + error);
    }
    // Flagged before the maps empty: no reader meets an emptied map still said to be whole.
    m_map_cleared = true;
    m_map_pubkeys.clear();
    m_map_script_pub_keys.clear();
    // No position is cached now, and the next top-up begins at range_start. Until then the maps
    // are empty and IsMine does not know the manager's scripts, so the caller has to top up or set
    // the cache after this.
    m_max_cached_index = descriptor.range_start - 1;
    m_wallet_descriptor = descriptor;
    m_expander.reset();
    // An update may move the creation time, and listeners use it to decide from where to scan.
    NotifyFirstKeyTimeChanged(this, m_wallet_descriptor.creation_time);
}

void DescriptorScriptPubKeyMan::RestoreWalletDescriptor(const WalletDescriptor& previous)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    // Flagged before the maps empty: no reader meets an emptied map still said to be whole.
    m_map_cleared = true;
    m_map_pubkeys.clear();
    m_map_script_pub_keys.clear();
    m_max_cached_index = previous.range_start - 1;
    m_wallet_descriptor = previous;
    m_expander.reset();
    // The update being taken back may have written a record of its own, so the next TopUp writes
    // this one anew.
    m_committed_record.reset();
    // The wallet still lists these scripts under this manager: listing them again only repeats
    // the entries, which the wallet's lookups take as one.
    SetCache(previous.cache);
}
} // namespace wallet
