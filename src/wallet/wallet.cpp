#include <wallet/wallet.h>

#include <wallet/context.h>
#include <wallet/external_signer_scriptpubkeyman.h>
#include <wallet/walletdb.h>

#include <stdexcept>

namespace wallet {
CWallet::~CWallet()
{
    // The managers go first: they hold a reference to this wallet.
    m_spk_managers.clear();
}

bool CWallet::IsWalletFlagSet(uint64_t flag) const
{
    return (m_wallet_flags & flag) != 0;
}

void CWallet::UnsetWalletFlagWithDB(WalletBatch& batch, uint64_t flag)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    m_wallet_flags &= ~flag;
    if (!batch.WriteWalletFlags(m_wallet_flags)) {
        throw std::runtime_error(std::string(__func__) + ": writing wallet flags failed");
    }
}

void CWallet::UnsetBlankWalletFlag(WalletBatch& batch)
{
    UnsetWalletFlagWithDB(batch, WALLET_FLAG_BLANK_WALLET);
}

void CWallet::SetMinVersion(enum WalletFeature nVersion, WalletBatch* batch_in)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    if (m_wallet_version >= nVersion) return;
    WalletLogPrintf("Setting minversion to %d\n", nVersion);
    m_wallet_version = nVersion;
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

bool CWallet::WithEncryptionKey(std::function<bool(const CKeyingMaterial&)> cb) const
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    return cb(m_master_key_material);
}

bool CWallet::HasEncryptionKeys() const
{
    return !m_master_keys.empty();
}

bool CWallet::IsLocked() const
{
    if (!HasEncryptionKeys()) return false;
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    return m_master_key_material.empty();
}

void CWallet::TopUpCallback(const std::set<CScript>& spks, ScriptPubKeyMan* spkm)
{
    for (const CScript& script : spks) {
        m_managers_by_script[script].push_back(spkm);
    }
}

bool CWallet::LoadWalletFlags(uint64_t flags)
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    // Bits 36 to 63 are unknown to this program and must not be ignored.
    constexpr uint64_t NON_TOLERABLE = ~((uint64_t{1} << 36) - 1);
    if (flags & NON_TOLERABLE) return false;
    m_wallet_flags = flags;
    return true;
}

bool CWallet::LoadToWallet(const uint256& hash, const std::function<bool(CWalletTx&, bool)>& fill_wtx)
{
    AssertLockHeld(m_wallet_mutex);
    const auto [it, inserted] = mapWallet.emplace(std::piecewise_construct, std::forward_as_tuple(hash),
                                                  std::forward_as_tuple(nullptr, TxStateInactive{}));
    CWalletTx& wtx = it->second;
    if (!fill_wtx(wtx, inserted)) return false;
    if (inserted) {
        m_txs_by_order.insert(std::make_pair(wtx.nOrderPosition, &wtx));
    }
    if (wtx.m_tx) {
        const int64_t tx_time = static_cast<int64_t>(wtx.nReceivedTime);
        int64_t current = m_earliest_key_time.load();
        while (tx_time < current && !m_earliest_key_time.compare_exchange_weak(current, tx_time)) {
        }
    }
    return true;
}

bool CWallet::LockCoin(const COutPoint& output, WalletBatch* batch)
{
    AssertLockHeld(m_wallet_mutex);
    m_locked_outpoints.insert(output);
    if (batch) return batch->WriteLockedUTXO(output);
    return true;
}

void CWallet::LoadAddressPreviouslySpent(const CTxDestination& dest)
{
    m_address_book[dest].previously_spent = true;
}

void CWallet::LoadAddressReceiveRequest(const CTxDestination& dest, const std::string& id, const std::string& request)
{
    m_address_book[dest].receive_requests[id] = request;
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
    m_spk_managers[id] = std::move(spk_manager);
    const int64_t first = ref.GetTimeFirstKey();
    int64_t current = m_earliest_key_time.load();
    while (first < current && !m_earliest_key_time.compare_exchange_weak(current, first)) {
    }
    return ref;
}

ScriptPubKeyMan* CWallet::GetScriptPubKeyMan(const uint256& id) const
{
    const auto it = m_spk_managers.find(id);
    return it == m_spk_managers.end() ? nullptr : it->second.get();
}

ScriptPubKeyMan* CWallet::GetScriptPubKeyMan(const OutputType& type, bool internal) const
{
    const auto& spk_managers = internal ? m_internal_spk_managers : m_external_spk_managers;
    const auto it = spk_managers.find(type);
    return it == spk_managers.end() ? nullptr : it->second;
}

std::set<ScriptPubKeyMan*> CWallet::GetActiveScriptPubKeyMans() const
{
    std::set<ScriptPubKeyMan*> spk_mans;
    for (bool internal : {false, true}) {
        for (const auto& [type, spkm] : internal ? m_internal_spk_managers : m_external_spk_managers) spk_mans.insert(spkm);
    }
    return spk_mans;
}

std::set<ScriptPubKeyMan*> CWallet::GetAllScriptPubKeyMans() const
{
    std::set<ScriptPubKeyMan*> spk_mans;
    for (const auto& [id, spkm] : m_spk_managers) spk_mans.insert(spkm.get());
    return spk_mans;
}

std::set<ScriptPubKeyMan*> CWallet::GetScriptPubKeyMans(const CScript& script) const
{
    std::set<ScriptPubKeyMan*> spk_mans;
    const auto it = m_managers_by_script.find(script);
    if (it != m_managers_by_script.end()) spk_mans.insert(it->second.begin(), it->second.end());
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
    ScriptPubKeyMan* spk_man = m_spk_managers.at(id).get();
    spk_mans[type] = spk_man;
    const auto it = spk_mans_other.find(type);
    if (it != spk_mans_other.end() && it->second == spk_man) {
        spk_mans_other.erase(type);
    }
}

bool CWallet::IsLegacy() const
{
    return !IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS);
}

LegacyDataSPKM* CWallet::GetLegacyDataSPKM() const
{
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return nullptr;
    const auto it = m_internal_spk_managers.find(OutputType::LEGACY);
    if (it == m_internal_spk_managers.end()) return nullptr;
    return dynamic_cast<LegacyDataSPKM*>(it->second);
}

LegacyScriptPubKeyMan* CWallet::GetLegacyScriptPubKeyMan() const
{
    return dynamic_cast<LegacyScriptPubKeyMan*>(GetLegacyDataSPKM());
}

LegacyDataSPKM* CWallet::GetOrCreateLegacyDataSPKM()
{
    SetupLegacyScriptPubKeyMan();
    return GetLegacyDataSPKM();
}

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
    for (const OutputType type : {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32}) {
        m_internal_spk_managers[type] = spk_manager.get();
        m_external_spk_managers[type] = spk_manager.get();
    }
    const uint256 id = spk_manager->GetID();
    m_spk_managers[id] = std::move(spk_manager);
}

DBErrors CWallet::ReorderTransactions()
{
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    WalletBatch batch(GetDatabase());

    // Time order, ties by id for a stable result.
    std::multimap<std::pair<int64_t, uint256>, CWalletTx*> by_time;
    for (auto& [id, wtx] : mapWallet) {
        by_time.emplace(std::make_pair(static_cast<int64_t>(wtx.nReceivedTime), id), &wtx);
    }
    m_next_order_pos = 0;
    m_txs_by_order.clear();
    for (auto& [key, wtx] : by_time) {
        const int64_t position = m_next_order_pos++;
        const bool changed = wtx->nOrderPosition != position;
        wtx->nOrderPosition = position;
        m_txs_by_order.insert(std::make_pair(position, wtx));
        if (changed && !batch.WriteTx(*wtx)) return DBErrors::FAILED;
    }
    batch.WriteOrderPosNext(m_next_order_pos);
    return DBErrors::LOADED;
}

void CWallet::UpgradeKeyMetadata()
{
    // Descriptor wallets keep their key origins in the descriptors.
    if (IsLocked() || IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA) || IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return;
    if (LegacyScriptPubKeyMan* spkm = GetLegacyScriptPubKeyMan()) {
        spkm->UpgradeKeyMetadata();
        WalletBatch batch(GetDatabase());
        m_wallet_flags |= WALLET_FLAG_KEY_ORIGIN_METADATA;
        batch.WriteWalletFlags(m_wallet_flags);
    }
}

void CWallet::UpgradeDescriptorCache()
{
    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS) || IsLocked() || IsWalletFlagSet(WALLET_FLAG_LAST_HARDENED_XPUB_CACHED)) return;
    for (ScriptPubKeyMan* spkm : GetAllScriptPubKeyMans()) {
        if (auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm)) desc_spkm->UpgradeDescriptorCache();
    }
    WalletBatch batch(GetDatabase());
    m_wallet_flags |= WALLET_FLAG_LAST_HARDENED_XPUB_CACHED;
    batch.WriteWalletFlags(m_wallet_flags);
}

std::vector<std::shared_ptr<CWallet>> GetWallets(WalletContext& context)
{
    std::lock_guard<Mutex> lock(context.wallets_mutex);
    return context.wallets;
}
} // namespace wallet
