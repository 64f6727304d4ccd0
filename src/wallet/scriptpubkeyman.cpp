#include <wallet/scriptpubkeyman.h>

#include <common/signmessage.h>
#include <key_io.h>
#include <script/sign.h>
#include <script/solver.h>
#include <util/check.h>
#include <util/strencodings.h>

#include <cstring>
#include <stdexcept>

namespace wallet {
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

    bool keyPass = m_map_crypted_keys.empty();
    bool keyFail = false;
    for (const auto& [id, entry] : m_map_crypted_keys) {
        const auto& [pubkey, crypted_secret] = entry;
        CKey key;
        if (!DecryptKey(master_key, crypted_secret, pubkey, key)) {
            keyFail = true;
            break;
        }
        keyPass = true;
        if (m_decryption_thoroughly_checked) break;
    }
    if (keyPass && keyFail) {
        LogMessage(VLLog::Level::Info, "The wallet is probably corrupted: Some keys decrypt but not all.\n");
        throw std::runtime_error("Error unlocking wallet: some keys decrypt but not all. Your wallet file may be corrupt.");
    }
    if (keyFail || !keyPass) return false;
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
        if (m_storage.IsLocked()) return false;
        std::vector<unsigned char> crypted_secret;
        const CKeyingMaterial secret{UCharCast(key.begin()), UCharCast(key.end())};
        if (!m_storage.WithEncryptionKey([&](const CKeyingMaterial& encryption_key) {
                return EncryptSecret(encryption_key, secret, pubkey.GetHash(), crypted_secret);
            })) {
            return false;
        }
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
