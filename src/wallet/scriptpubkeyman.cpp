#include <wallet/scriptpubkeyman.h>

#include <common/signmessage.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/sign.h>
#include <script/solver.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/vip32.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>

namespace wallet {
namespace {
using CryptedKeys = std::map<CKeyID, std::pair<CPubKey, std::vector<unsigned char>>>;

/** Whether the master key opens the keys: only the first one unless `thorough`, then each in id
 *  order, `on_opened` called for each opened. Throws when some open and a later one does not. */
bool MasterKeyOpens(const CryptedKeys& keys, const CKeyingMaterial& master_key, bool thorough,
                    const std::function<void(const CKeyID&, const CPubKey&, const std::vector<unsigned char>&)>& on_opened)
{
    bool keyPass = keys.empty();
    bool keyFail = false;
    for (const auto& [id, entry] : keys) {
        const auto& [pubkey, crypted_secret] = entry;
        CKey key;
        if (!DecryptKey(master_key, crypted_secret, pubkey, key)) {
            keyFail = true;
            break;
        }
        keyPass = true;
        if (!thorough) break;
        on_opened(id, pubkey, crypted_secret);
    }
    if (keyPass && keyFail) {
        LogMessage(VLLog::Level::Info, "The wallet is probably corrupted: Some keys decrypt but not all.\n");
        throw std::runtime_error("Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    return keyPass && !keyFail;
}
/** The key encrypted with the wallet's master key; false while the wallet is locked. */
bool EncryptWithWalletKey(const WalletStorage& storage, const CKey& key, const CPubKey& pubkey, std::vector<unsigned char>& crypted_secret)
{
    if (storage.IsLocked()) return false;
    const CKeyingMaterial secret{UCharCast(key.begin()), UCharCast(key.end())};
    return storage.WithEncryptionKey([&](const CKeyingMaterial& encryption_key) {
        return EncryptSecret(encryption_key, secret, pubkey.GetHash(), crypted_secret);
    });
}
} // namespace

bool ExtractP2PKPubKey(const CScript& script, CPubKey& pubkey)
{
    std::vector<std::vector<unsigned char>> solutions;
    if (Solver(script, solutions) != TxoutType::PUBKEY) return false;
    pubkey = CPubKey(solutions[0]);
    return pubkey.IsFullyValid();
}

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
    if (!m_storage.HasEncryptionKeys()) return FillableSigningProvider::HaveKey(address);
    return m_crypted_keys.count(address) > 0;
}

bool LegacyDataSPKM::GetKey(const CKeyID& address, CKey& keyOut) const
{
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
    ImplicitlyLearnRelatedKeyScripts(vchPubKey);
    return true;
}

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
    if (!checksum_valid) m_decryption_thoroughly_checked = false;
    return AddCryptedKeyInner(vchPubKey, vchCryptedSecret);
}

bool LegacyDataSPKM::LoadCScript(const CScript& redeemScript)
{
    if (redeemScript.size() > MAX_SCRIPT_ELEMENT_SIZE) {
        // Such a script can never be redeemed; loading goes on without it.
        const std::string address = EncodeDestination(ScriptHash(redeemScript));
        WalletLogPrintf("%s: Warning: This wallet contains a redeemScript of size %i which exceeds maximum size %i thus can never be redeemed. Do not use address %s.\n",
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

void LegacyDataSPKM::LoadKeyPool(int64_t nIndex, const CKeyPool& keypool)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    if (keypool.m_pre_split) {
        set_pre_split_keypool.insert(nIndex);
    } else if (keypool.fInternal) {
        setInternalKeyPool.insert(nIndex);
    } else {
        setExternalKeyPool.insert(nIndex);
    }
    m_max_keypool_index = std::max(m_max_keypool_index, nIndex);
    const CKeyID keyid = keypool.vchPubKey.GetID();
    m_pool_index_by_key[keyid] = nIndex;
    // Metadata read later replaces this guess from the pool entry.
    if (m_key_metadata.count(keyid) == 0) {
        m_key_metadata[keyid] = CKeyMetadata(keypool.nTime);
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
    assert(!chain.seed_id.IsNull());
    m_inactive_chains[chain.seed_id] = chain;
}

const CHDChain* LegacyDataSPKM::GetInactiveHDChain(const CKeyID& seed_id) const
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    const auto it = m_inactive_chains.find(seed_id);
    return it == m_inactive_chains.end() ? nullptr : &it->second;
}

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
    INVALID,
};

CKeyID ToKeyID20(const std::vector<unsigned char>& vch)
{
    assert(vch.size() == 20);
    return CKeyID(uint160(vch));
}

bool AllCompressed(const std::vector<std::vector<unsigned char>>& keys)
{
    return std::all_of(keys.begin(), keys.end(), [](const auto& k) { return k.size() == CPubKey::COMPRESSED_SIZE; });
}

OwnershipResult EvaluateOwnership(const LegacyDataSPKM& store, const CScript& script, ScriptContext ctx, bool descend)
{
    const auto watch_test = [&] { return store.HaveWatchOnly(script) ? OwnershipResult::WATCHED : OwnershipResult::NOT_OWNED; };
    const auto nested = [&](const CScript& inner, ScriptContext inner_ctx) {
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
        return watch_test();
    case TxoutType::PUBKEY: {
        if (ctx == ScriptContext::WITNESS_V0_SCRIPT && solutions[0].size() != CPubKey::COMPRESSED_SIZE) return OwnershipResult::INVALID;
        return store.HaveKey(CPubKey(solutions[0]).GetID()) ? OwnershipResult::SPENDABLE : watch_test();
    }
    case TxoutType::PUBKEYHASH: {
        const CKeyID id = ToKeyID20(solutions[0]);
        if (ctx == ScriptContext::WITNESS_V0_SCRIPT) {
            CPubKey pubkey;
            if (store.GetPubKey(id, pubkey) && !pubkey.IsCompressed()) return OwnershipResult::INVALID;
        }
        return store.HaveKey(id) ? OwnershipResult::SPENDABLE : watch_test();
    }
    case TxoutType::SCRIPTHASH: {
        if (ctx != ScriptContext::TOP_LEVEL) return OwnershipResult::INVALID;
        CScript redeem;
        if (!store.GetCScript(CScriptID(uint160(solutions[0])), redeem)) return watch_test();
        return descend ? nested(redeem, ScriptContext::P2SH_REDEEM) : OwnershipResult::SPENDABLE;
    }
    case TxoutType::WITNESS_V0_KEYHASH: {
        if (ctx == ScriptContext::WITNESS_V0_SCRIPT) return OwnershipResult::INVALID;
        // At top level the program script must be stored before the output is owned.
        if (ctx == ScriptContext::TOP_LEVEL && !store.HaveCScript(CScriptID(script))) return watch_test();
        return nested(GetScriptForDestination(PKHash(ToKeyID20(solutions[0]))), ScriptContext::WITNESS_V0_SCRIPT);
    }
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        if (ctx == ScriptContext::WITNESS_V0_SCRIPT) return OwnershipResult::INVALID;
        if (ctx == ScriptContext::TOP_LEVEL && !store.HaveCScript(CScriptID(script))) return watch_test();
        uint160 hash;
        CRIPEMD160().Write(solutions[0].data(), solutions[0].size()).Finalize(hash.begin());
        CScript witness_script;
        if (!store.GetCScript(CScriptID(hash), witness_script)) return watch_test();
        return descend ? nested(witness_script, ScriptContext::WITNESS_V0_SCRIPT) : OwnershipResult::SPENDABLE;
    }
    case TxoutType::MULTISIG: {
        // Bare multisig is never spendable.
        if (ctx == ScriptContext::TOP_LEVEL) return watch_test();
        const std::vector<std::vector<unsigned char>> keys(solutions.begin() + 1, solutions.end() - 1);
        if (ctx == ScriptContext::WITNESS_V0_SCRIPT && !AllCompressed(keys)) return OwnershipResult::INVALID;
        for (const auto& key : keys) {
            if (!store.HaveKey(CPubKey(key).GetID())) return watch_test();
        }
        return OwnershipResult::SPENDABLE;
    }
    }
    assert(false);
}
} // namespace

IsMineType LegacyDataSPKM::IsMine(const CScript& script) const
{
    switch (EvaluateOwnership(*this, script, ScriptContext::TOP_LEVEL, true)) {
    case OwnershipResult::INVALID:
    case OwnershipResult::NOT_OWNED:
        return ISMINE_NO;
    case OwnershipResult::WATCHED:
        return ISMINE_WATCH_ONLY;
    case OwnershipResult::SPENDABLE:
        return ISMINE_SPENDABLE;
    }
    assert(false);
}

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
            if (!script.IsPayToScriptHash()) spks.insert(GetScriptForDestination(ScriptHash(script)));
            int version;
            std::vector<unsigned char> program;
            if (script.IsWitnessProgram(version, program) && version == 0) spks.insert(script);
        } else {
            std::vector<std::vector<unsigned char>> solutions;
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
    return std::make_unique<LegacySigningProvider>(*this);
}

bool LegacyScriptPubKeyMan::CanProvide(const CScript& script, SignatureData& sigdata)
{
    const OwnershipResult owned = EvaluateOwnership(*this, script, ScriptContext::TOP_LEVEL, false);
    if (owned == OwnershipResult::WATCHED || owned == OwnershipResult::SPENDABLE) return true;
    // Solving data may still be offered for a script that is not owned as such.
    ProduceSignature(*this, DUMMY_SIGNATURE_CREATOR, script, sigdata);
    if (sigdata.signatures.empty()) return false;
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

std::optional<common::PSVTError> LegacyScriptPubKeyMan::FillPSVT(PartiallySignedTransaction& psvtx, const PrecomputedTransactionData& txdata,
                                                                 int sighash_type, bool sign, bool vip32derivs, int* n_signed,
                                                                 bool finalize) const
{
    if (n_signed) *n_signed = 0;
    for (unsigned int i = 0; i < psvtx.tx->vin.size(); ++i) {
        const CTxIn& txin = psvtx.tx->vin[i];
        PSVTInput& input = psvtx.inputs.at(i);
        if (PSVTInputSigned(input)) continue;
        if (sign && input.sighash && *input.sighash != sighash_type) return common::PSVTError::SIGHASH_MISMATCH;
        if (input.non_witness_utxo) {
            if (txin.prevout.n >= input.non_witness_utxo->vout.size()) return common::PSVTError::MISSING_INPUTS;
        } else if (input.witness_utxo.IsNull()) {
            continue;
        }
        SignPSVTInput(HidingSigningProvider(this, /*hide_secret=*/!sign, /*hide_origin=*/!vip32derivs), psvtx, i, &txdata, sighash_type, nullptr, finalize);
        if (n_signed && (PSVTInputSigned(input) || !sign)) (*n_signed)++;
    }
    for (unsigned int i = 0; i < psvtx.tx->vout.size(); ++i) {
        UpdatePSVTOutput(HidingSigningProvider(this, /*hide_secret=*/true, /*hide_origin=*/!vip32derivs), psvtx, i);
    }
    return std::nullopt;
}

bool LegacyScriptPubKeyMan::Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    m_encrypting_batch = batch;
    if (!m_crypted_keys.empty()) {
        m_encrypting_batch = nullptr;
        return false;
    }

    KeyMap keys_to_encrypt;
    keys_to_encrypt.swap(mapKeys);
    for (const auto& [id, key] : keys_to_encrypt) {
        const CPubKey pubkey = key.GetPubKey();
        const CKeyingMaterial secret{UCharCast(key.begin()), UCharCast(key.end())};
        std::vector<unsigned char> crypted_secret;
        if (!EncryptSecret(master_key, secret, pubkey.GetHash(), crypted_secret) || !AddCryptedKey(pubkey, crypted_secret)) {
            m_encrypting_batch = nullptr;
            return false;
        }
    }
    m_encrypting_batch = nullptr;
    return true;
}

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
    const CKeyMetadata& meta = m_key_metadata[vchPubKey.GetID()];
    if (m_encrypting_batch) return m_encrypting_batch->WriteCryptedKey(vchPubKey, vchCryptedSecret, meta);
    return WalletBatch(m_storage.GetDatabase()).WriteCryptedKey(vchPubKey, vchCryptedSecret, meta);
}

bool LegacyScriptPubKeyMan::AddKeyPubKey(const CKey& secret, const CPubKey& pubkey)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    WalletBatch batch(m_storage.GetDatabase());
    return AddKeyPubKeyWithDB(batch, secret, pubkey);
}

bool LegacyScriptPubKeyMan::AddKeyPubKeyWithDB(WalletBatch& batch, const CKey& secret, const CPubKey& pubkey)
{
    AssertLockHeld(cs_KeyMaps);
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));

    // An encrypted key is written as it is made, through the caller's batch.
    const bool needs_db = !m_encrypting_batch;
    if (needs_db) m_encrypting_batch = &batch;
    const bool added = AddKeyPubKeyInner(secret, pubkey);
    if (needs_db) m_encrypting_batch = nullptr;
    if (!added) return false;

    // A second batch would wait for the caller's open transaction: the erase uses this one.
    for (const CScript& script : {GetScriptForDestination(PKHash(pubkey)), GetScriptForRawPubKey(pubkey)}) {
        if (HaveWatchOnly(script)) RemoveWatchOnlyWithDB(batch, script);
    }

    m_storage.UnsetBlankWalletFlag(batch);
    if (!m_storage.HasEncryptionKeys()) {
        return batch.WriteKey(pubkey, secret.GetPrivKey(), m_key_metadata[pubkey.GetID()]);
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
    if (!FillableSigningProvider::AddCScript(redeemScript)) return false;
    if (batch.WriteCScript(Hash160(redeemScript), redeemScript)) {
        m_storage.UnsetBlankWalletFlag(batch);
        return true;
    }
    return false;
}

bool LegacyScriptPubKeyMan::AddWatchOnlyWithDB(WalletBatch& batch, const CScript& dest)
{
    if (!AddWatchOnlyInMem(dest)) return false;
    const CKeyMetadata& meta = m_script_id_metadata[CScriptID(dest)];
    UpdateTimeFirstKey(meta.nCreateTime);
    NotifyWatchonlyChanged(true);
    if (batch.WriteWatchOnly(dest, meta)) {
        m_storage.UnsetBlankWalletFlag(batch);
        return true;
    }
    return false;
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
    if (!HaveWatchOnly()) NotifyWatchonlyChanged(false);
    return batch.EraseWatchOnly(dest);
}

bool LegacyScriptPubKeyMan::RemoveWatchOnly(const CScript& dest)
{
    WalletBatch batch(m_storage.GetDatabase());
    return RemoveWatchOnlyWithDB(batch, dest);
}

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
    LegacyDataSPKM::LoadKeyMetadata(keyID, meta);
    UpdateTimeFirstKey(meta.nCreateTime);
}

void LegacyScriptPubKeyMan::LoadScriptMetadata(const CScriptID& script_id, const CKeyMetadata& meta)
{
    std::lock_guard<RecursiveMutex> lock(cs_KeyMaps);
    LegacyDataSPKM::LoadScriptMetadata(script_id, meta);
    UpdateTimeFirstKey(meta.nCreateTime);
}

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
        std::copy(master_id.begin(), master_id.begin() + 4, meta.key_origin.fingerprint);
        if (!ParseHDKeypath(meta.hdKeypath, meta.key_origin.path)) {
            throw std::runtime_error("Invalid stored hdKeypath");
        }
        meta.has_key_origin = true;
        if (meta.nVersion < CKeyMetadata::VERSION_WITH_KEY_ORIGIN) meta.nVersion = CKeyMetadata::VERSION_WITH_KEY_ORIGIN;

        CPubKey pubkey;
        if (GetPubKey(id, pubkey)) batch->WriteKeyMetadata(meta, pubkey, true);
    }
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetNewDestination(const OutputType type)
{
    if (!CanGetAddresses()) {
        return util::Error{TranslatedText("No addresses available")};
    }
    {
        std::lock_guard<RecursiveMutex> lock(cs_desc_man);
        // Active managers are always single-typed with an output type: import refuses others.
        Assert(m_wallet_descriptor.descriptor->IsSingleType());
        const std::optional<OutputType> desc_addr_type = m_wallet_descriptor.descriptor->GetOutputType();
        Assert(desc_addr_type);
        if (type != *desc_addr_type) {
            throw std::runtime_error(std::string(__func__) + ": Types are inconsistent. Stored type does not match type of newly generated address");
        }

        TopUp();

        // Derive from the cache; the top-up above put the next index there.
        std::vector<CScript> scripts_temp;
        if (m_wallet_descriptor.range_end <= m_max_cached_index && !TopUp(1)) {
            return util::Error{TranslatedText("Error: Keypool ran out, please call keypoolrefill first")};
        }
        FlatSigningProvider out_keys;
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(m_wallet_descriptor.next_index, m_wallet_descriptor.cache, scripts_temp, out_keys)) {
            return util::Error{TranslatedText("Error: Keypool ran out, please call keypoolrefill first")};
        }

        CTxDestination dest;
        if (!ExtractDestination(scripts_temp[0], dest)) {
            return util::Error{TranslatedText("Error: Cannot extract destination from the generated scriptpubkey")};
        }
        m_wallet_descriptor.next_index++;
        WalletBatch(m_storage.GetDatabase()).WriteDescriptor(GetID(), m_wallet_descriptor);
        return dest;
    }
}

IsMineType DescriptorScriptPubKeyMan::IsMine(const CScript& script) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return m_map_script_pub_keys.count(script) > 0 ? ISMINE_SPENDABLE : ISMINE_NO;
}

bool DescriptorScriptPubKeyMan::CheckDecryptionKey(const CKeyingMaterial& master_key)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    if (!m_map_keys.empty()) return false;

    if (!MasterKeyOpens(m_map_crypted_keys, master_key, !m_decryption_thoroughly_checked, [](const CKeyID&, const CPubKey&, const std::vector<unsigned char>&) {})) {
        return false;
    }
    m_decryption_thoroughly_checked = true;
    return true;
}

bool DescriptorScriptPubKeyMan::Encrypt(const CKeyingMaterial& master_key, WalletBatch* batch)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    if (!m_map_crypted_keys.empty()) return false;
    Assert(batch);

    for (const auto& [id, key] : m_map_keys) {
        const CPubKey pubkey = key.GetPubKey();
        const CKeyingMaterial secret{UCharCast(key.begin()), UCharCast(key.end())};
        std::vector<unsigned char> crypted_secret;
        if (!EncryptSecret(master_key, secret, pubkey.GetHash(), crypted_secret)) {
            return false;
        }
        m_map_crypted_keys[pubkey.GetID()] = make_pair(pubkey, crypted_secret);
        // A key whose encrypted record cannot be written must not be dropped from the clear
        // map: the wallet would commit its master key with this key still plain on disk.
        if (!batch->WriteCryptedDescriptorKey(GetID(), pubkey, crypted_secret)) {
            return false;
        }
    }
    m_map_keys.clear();
    return true;
}

util::Result<CTxDestination> DescriptorScriptPubKeyMan::GetReservedDestination(const OutputType type, bool internal, int64_t& index, CKeyPool& keypool)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    auto op_dest = GetNewDestination(type);
    index = m_wallet_descriptor.next_index - 1;
    return op_dest;
}

void DescriptorScriptPubKeyMan::ReturnDestination(int64_t index, bool internal, const CTxDestination& addr)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    // Only the most recent address can be taken back.
    if (m_wallet_descriptor.next_index - 1 == index) {
        m_wallet_descriptor.next_index--;
    }
    WalletBatch(m_storage.GetDatabase()).WriteDescriptor(GetID(), m_wallet_descriptor);
    NotifyCanGetAddressesChanged();
}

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

bool DescriptorScriptPubKeyMan::TopUp(unsigned int size)
{
    WalletBatch batch(m_storage.GetDatabase());
    if (!batch.TxnBegin()) return false;
    const bool res = TopUpWithDB(batch, size);
    if (!batch.TxnCommit()) {
        throw std::runtime_error(strprintf("Error during descriptors keypool top up. Cannot commit changes for wallet %s", m_storage.GetDisplayName()));
    }
    return res;
}

bool DescriptorScriptPubKeyMan::TopUpWithDB(WalletBatch& batch, unsigned int size)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    std::set<CScript> new_spks;
    const unsigned int target_size = size > 0 ? size : static_cast<unsigned int>(m_keypool_size);

    int32_t new_range_end = std::max(m_wallet_descriptor.next_index + static_cast<int32_t>(target_size), m_wallet_descriptor.range_end);

    if (!m_wallet_descriptor.descriptor->IsRange()) {
        new_range_end = 1;
        m_wallet_descriptor.range_end = 1;
        m_wallet_descriptor.range_start = 0;
    }

    FlatSigningProvider provider;
    provider.keys = GetKeys();

    const uint256 id = GetID();
    for (int32_t i = m_max_cached_index + 1; i < new_range_end; ++i) {
        FlatSigningProvider out_keys;
        std::vector<CScript> scripts_temp;
        DescriptorCache temp_cache;
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(i, m_wallet_descriptor.cache, scripts_temp, out_keys)) {
            if (!m_wallet_descriptor.descriptor->Expand(i, provider, scripts_temp, out_keys, &temp_cache)) return false;
        }
        for (const CScript& script : scripts_temp) {
            new_spks.insert(script);
            m_map_script_pub_keys[script] = i;
        }
        for (const auto& [key_id, pubkey] : out_keys.pubkeys) {
            m_map_pubkeys.emplace(pubkey, i);
        }
        const DescriptorCache new_items = m_wallet_descriptor.cache.MergeAndDiff(temp_cache);
        if (!batch.WriteDescriptorCacheItems(id, new_items)) {
            throw std::runtime_error(std::string(__func__) + ": writing cache items failed");
        }
        m_max_cached_index++;
    }
    m_wallet_descriptor.range_end = new_range_end;
    batch.WriteDescriptor(GetID(), m_wallet_descriptor);

    Assert(m_wallet_descriptor.range_end - 1 == m_max_cached_index);

    m_storage.TopUpCallback(new_spks, this);
    NotifyCanGetAddressesChanged();
    return true;
}

std::vector<WalletDestination> DescriptorScriptPubKeyMan::MarkUnusedAddresses(const CScript& script)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    std::vector<WalletDestination> result;
    if (IsMine(script)) {
        const int32_t index = m_map_script_pub_keys[script];
        if (index >= m_wallet_descriptor.next_index) {
            WalletLogPrintf("%s: Detected a used keypool item at index %d, mark all keypool items up to this item as used\n", __func__, index);
            auto out_keys = std::make_unique<FlatSigningProvider>();
            std::vector<CScript> scripts_temp;
            while (index >= m_wallet_descriptor.next_index) {
                if (!m_wallet_descriptor.descriptor->ExpandFromCache(m_wallet_descriptor.next_index, m_wallet_descriptor.cache, scripts_temp, *out_keys)) {
                    throw std::runtime_error(std::string(__func__) + ": Unable to expand descriptor from cache");
                }
                CTxDestination dest;
                ExtractDestination(scripts_temp[0], dest);
                result.push_back({dest, std::nullopt});
                m_wallet_descriptor.next_index++;
                scripts_temp.clear();
            }
        }
        if (!TopUp()) {
            WalletLogPrintf("%s: Topping up keypool failed (locked wallet)\n", __func__);
        }
    }
    return result;
}

void DescriptorScriptPubKeyMan::AddDescriptorKey(const CKey& key, const CPubKey& pubkey)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    WalletBatch batch(m_storage.GetDatabase());
    if (!AddDescriptorKeyWithDB(batch, key, pubkey)) {
        throw std::runtime_error(std::string(__func__) + ": writing descriptor private key failed");
    }
}

bool DescriptorScriptPubKeyMan::AddDescriptorKeyWithDB(WalletBatch& batch, const CKey& key, const CPubKey& pubkey)
{
    AssertLockHeld(cs_desc_man);
    Assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));

    const CKeyID id = pubkey.GetID();
    if (m_map_keys.contains(id) || m_map_crypted_keys.contains(id)) return true;

    if (m_storage.HasEncryptionKeys()) {
        std::vector<unsigned char> crypted_secret;
        if (!EncryptWithWalletKey(m_storage, key, pubkey, crypted_secret)) return false;
        m_map_crypted_keys[id] = make_pair(pubkey, crypted_secret);
        return batch.WriteCryptedDescriptorKey(GetID(), pubkey, crypted_secret);
    }
    m_map_keys[id] = key;
    return batch.WriteDescriptorKey(GetID(), pubkey, key.GetPrivKey());
}

bool DescriptorScriptPubKeyMan::SetupDescriptorGeneration(WalletBatch& batch, const CExtKey& master_key, OutputType addr_type, bool internal)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    Assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));

    if (m_wallet_descriptor.descriptor) return false;

    m_wallet_descriptor = GenerateWalletDescriptor(master_key.Neuter(), addr_type, internal);

    if (!AddDescriptorKeyWithDB(batch, master_key.key, master_key.key.GetPubKey())) {
        throw std::runtime_error(std::string(__func__) + ": writing descriptor master private key failed");
    }
    if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
        throw std::runtime_error(std::string(__func__) + ": writing descriptor failed");
    }

    TopUpWithDB(batch);

    m_storage.UnsetBlankWalletFlag(batch);
    return true;
}

bool DescriptorScriptPubKeyMan::IsHDEnabled() const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return m_wallet_descriptor.descriptor->IsRange();
}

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
    return m_wallet_descriptor.range_end - m_wallet_descriptor.next_index;
}

int64_t DescriptorScriptPubKeyMan::GetTimeFirstKey() const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return m_wallet_descriptor.creation_time;
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(const CScript& script, bool include_private) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    const auto it = m_map_script_pub_keys.find(script);
    if (it == m_map_script_pub_keys.end()) return nullptr;
    return GetSigningProvider(it->second, include_private);
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(const CPubKey& pubkey) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    const auto it = m_map_pubkeys.find(pubkey);
    if (it == m_map_pubkeys.end()) return nullptr;
    return GetSigningProvider(it->second, true);
}

std::unique_ptr<FlatSigningProvider> DescriptorScriptPubKeyMan::GetSigningProvider(int32_t index, bool include_private) const
{
    AssertLockHeld(cs_desc_man);
    std::unique_ptr<FlatSigningProvider> out_keys = std::make_unique<FlatSigningProvider>();

    const auto it = m_map_signing_providers.find(index);
    if (it != m_map_signing_providers.end()) {
        FlatSigningProvider copy = it->second;
        out_keys->Merge(std::move(copy));
    } else {
        std::vector<CScript> scripts_temp;
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(index, m_wallet_descriptor.cache, scripts_temp, *out_keys)) return nullptr;
        m_map_signing_providers[index] = *out_keys;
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
        if (!coin_keys) continue;
        keys->Merge(std::move(*coin_keys));
    }
    return ::SignTransaction(tx, keys.get(), coins, sighash, input_errors);
}

SigningResult DescriptorScriptPubKeyMan::SignMessage(const std::string& message, const PKHash& pkhash, std::string& str_sig) const
{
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
    if (n_signed) *n_signed = 0;
    for (unsigned int i = 0; i < psvtx.tx->vin.size(); ++i) {
        const CTxIn& txin = psvtx.tx->vin[i];
        PSVTInput& input = psvtx.inputs.at(i);

        if (PSVTInputSigned(input)) continue;

        if (sign && input.sighash && *input.sighash != sighash_type) {
            return common::PSVTError::SIGHASH_MISMATCH;
        }

        CScript script;
        if (!input.witness_utxo.IsNull()) {
            script = input.witness_utxo.scriptPubKey;
        } else if (input.non_witness_utxo) {
            if (txin.prevout.n >= input.non_witness_utxo->vout.size()) {
                return common::PSVTError::MISSING_INPUTS;
            }
            script = input.non_witness_utxo->vout[txin.prevout.n].scriptPubKey;
        } else {
            continue;
        }

        std::unique_ptr<FlatSigningProvider> keys = std::make_unique<FlatSigningProvider>();
        std::unique_ptr<FlatSigningProvider> script_keys = GetSigningProvider(script, sign);
        if (script_keys) {
            keys->Merge(std::move(*script_keys));
        } else {
            std::vector<CPubKey> pubkeys;
            for (const auto& [pubkey, origin] : input.vip32_derivs) pubkeys.push_back(pubkey);

            std::vector<std::vector<unsigned char>> solutions;
            if (Solver(script, solutions) == TxoutType::WITNESS_V1_TAPROOT) {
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

        SignPSVTInput(HidingSigningProvider(keys.get(), /*hide_secret=*/!sign, /*hide_origin=*/!vip32derivs), psvtx, i, &txdata, sighash_type,
                      nullptr, finalize);

        const bool signed_one = PSVTInputSigned(input);
        if (n_signed && (signed_one || !sign)) {
            // A pass without signing counts every input it filled.
            (*n_signed)++;
        }
    }

    for (unsigned int i = 0; i < psvtx.tx->vout.size(); ++i) {
        std::unique_ptr<SigningProvider> keys = GetSolvingProvider(psvtx.tx->vout.at(i).scriptPubKey);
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

void DescriptorScriptPubKeyMan::SetCache(const DescriptorCache& cache)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    std::set<CScript> new_spks;
    m_wallet_descriptor.cache = cache;
    for (int32_t i = m_wallet_descriptor.range_start; i < m_wallet_descriptor.range_end; ++i) {
        FlatSigningProvider out_keys;
        std::vector<CScript> scripts_temp;
        if (!m_wallet_descriptor.descriptor->ExpandFromCache(i, m_wallet_descriptor.cache, scripts_temp, out_keys)) {
            throw std::runtime_error("Error: Unable to expand wallet descriptor from cache");
        }
        for (const CScript& script : scripts_temp) {
            const auto it = m_map_script_pub_keys.find(script);
            if (it != m_map_script_pub_keys.end()) {
                throw std::runtime_error(strprintf("Error: Already loaded script at index %d as being at index %d", i, it->second));
            }
            new_spks.insert(script);
            m_map_script_pub_keys[script] = i;
        }
        for (const auto& [key_id, pubkey] : out_keys.pubkeys) {
            m_map_pubkeys.emplace(pubkey, i);
        }
        m_max_cached_index++;
    }
    m_storage.TopUpCallback(new_spks, this);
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
    if (!m_map_keys.empty()) return false;
    m_map_crypted_keys[key_id] = make_pair(pubkey, crypted_key);
    return true;
}

bool DescriptorScriptPubKeyMan::HasWalletDescriptor(const WalletDescriptor& desc) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    return !m_wallet_descriptor.id.IsNull() && !desc.id.IsNull() && m_wallet_descriptor.id == desc.id;
}

void DescriptorScriptPubKeyMan::WriteDescriptor()
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    WalletBatch batch(m_storage.GetDatabase());
    if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
        throw std::runtime_error(std::string(__func__) + ": writing descriptor failed");
    }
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
    script_pub_keys.reserve(m_map_script_pub_keys.size());
    for (const auto& [script, index] : m_map_script_pub_keys) {
        if (index >= minimum_index) script_pub_keys.insert(script);
    }
    return script_pub_keys;
}

int32_t DescriptorScriptPubKeyMan::GetEndRange() const
{
    return m_max_cached_index + 1;
}

bool DescriptorScriptPubKeyMan::GetDescriptorString(std::string& out, const bool priv) const
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    FlatSigningProvider provider;
    provider.keys = GetKeys();
    if (priv) {
        return m_wallet_descriptor.descriptor->ToPrivateString(provider, out);
    }
    return m_wallet_descriptor.descriptor->ToNormalizedString(provider, out, &m_wallet_descriptor.cache);
}

void DescriptorScriptPubKeyMan::UpgradeDescriptorCache()
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    if (m_storage.IsLocked() || m_storage.IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) return;
    if (!m_wallet_descriptor.cache.GetCachedLastHardenedExtPubKeys().empty()) return;

    FlatSigningProvider provider;
    provider.keys = GetKeys();
    FlatSigningProvider out_keys;
    std::vector<CScript> scripts_temp;
    DescriptorCache temp_cache;
    if (!m_wallet_descriptor.descriptor->Expand(0, provider, scripts_temp, out_keys, &temp_cache)) {
        throw std::runtime_error("Unable to expand descriptor");
    }
    const DescriptorCache diff = m_wallet_descriptor.cache.MergeAndDiff(temp_cache);
    if (!WalletBatch(m_storage.GetDatabase()).WriteDescriptorCacheItems(GetID(), diff)) {
        throw std::runtime_error(std::string(__func__) + ": writing cache items failed");
    }
}

bool DescriptorScriptPubKeyMan::CanUpdateToWalletDescriptor(const WalletDescriptor& descriptor, std::string& error)
{
    std::lock_guard<RecursiveMutex> lock(cs_desc_man);
    if (!HasWalletDescriptor(descriptor)) {
        error = "can only update matching descriptor";
        return false;
    }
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
    m_map_pubkeys.clear();
    m_map_script_pub_keys.clear();
    m_max_cached_index = -1;
    m_wallet_descriptor = descriptor;
    NotifyFirstKeyTimeChanged(this, m_wallet_descriptor.creation_time);
}
} // namespace wallet
