// Wallet encryption: the master key, locking and unlocking, the passphrase change.
#include <wallet/wallet.h>

#include <logging.h>
#include <random.h>
#include <support/cleanse.h>
#include <util/translation.h>
#include <wallet/walletdb.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace wallet {
namespace {
constexpr double TARGET_DERIVE_NANOS{100'000'000.0};

/** A count scaled so that one derivation would take the target time. */
unsigned int ScaledCount(unsigned int count, std::chrono::nanoseconds elapsed)
{
    const double nanos{static_cast<double>(std::max<int64_t>(elapsed.count(), 1))};
    const double scaled{static_cast<double>(count) * TARGET_DERIVE_NANOS / nanos};
    if (scaled >= static_cast<double>(std::numeric_limits<unsigned int>::max())) return std::numeric_limits<unsigned int>::max();
    return static_cast<unsigned int>(scaled);
}
} // namespace

bilingual_str CWallet::EncryptionWriteError(const std::string& cause) const
{
    return strprintf(TranslatedText("Error: Failed to encrypt wallet %s: writing to its database failed (%s). The wallet stays unencrypted."),
                     GetDisplayName(), WriteFailureCause(cause));
}

unsigned int CalibrateDeriveIterations(unsigned int start, const SecureString& passphrase, const CMasterKey& key, const CalibrationClock& clock)
{
    CCrypter crypter;
    const auto timed = [&](unsigned int count) {
        const auto before{clock()};
        crypter.SetKeyFromPassphrase(passphrase, key.vchSalt, count, key.nDerivationMethod);
        return ScaledCount(count, std::chrono::duration_cast<std::chrono::nanoseconds>(clock() - before));
    };
    const unsigned int first{timed(start)};
    const unsigned int second{timed(first)};
    const uint32_t sum{static_cast<uint32_t>(first) + static_cast<uint32_t>(second)};
    if (sum < 2 * CMasterKey::DEFAULT_DERIVE_ITERATIONS) return CMasterKey::DEFAULT_DERIVE_ITERATIONS;
    return sum / 2;
}

bilingual_str CWallet::RewriteRefusedWarning() const
{
    return strprintf(TranslatedText("The file of wallet %s could not be rewritten after its encryption, so its free space may still hold the earlier "
                                    "unencrypted keys: it is rewritten at its next unlock or load that can write it. Make a new backup of the "
                                    "encrypted wallet (backupwallet writes it from the wallet's records, without the old pages) and destroy every "
                                    "copy of the old file."),
                     GetDisplayName());
}

bool CWallet::RewriteAfterEncryption()
{
    AssertLockHeld(m_wallet_mutex);
    // The plain keys may still sit in free pages of the file and, with Berkeley DB, in the log of
    // its environment. The new file keeps the record of the rewrite due until the reload has
    // removed the old log: a full volume or a cut before that leaves the log, and the record asks
    // the next unlock or load to do it again. SQLite compacts in place, keeping every record.
    bool rewritten{false};
    try {
        rewritten = GetDatabase().Rewrite();
    } catch (const std::exception& e) {
        // An environment that a full volume left unusable: a refusal like any other, the
        // encryption being stored already.
        LogMessage(VLLog::Level::Error, "The file of wallet %s could not be rewritten: %s\n", GetDisplayName(), e.what());
    }
    if (rewritten) {
        bool log_removed{false};
        try {
            log_removed = GetDatabase().ReloadDbEnv();
        } catch (const std::exception& e) {
            LogMessage(VLLog::Level::Error, "The environment of wallet %s could not be reloaded after its rewrite: %s\n", GetDisplayName(), e.what());
        }
        if (!log_removed) {
            LogMessage(VLLog::Level::Error, "The log of wallet %s, which may hold its earlier unencrypted keys, could not be removed after its rewrite\n",
                       GetDisplayName());
            rewritten = false;
        }
    }
    if (rewritten) {
        m_rewrite_due = false;
        // Refused, the record only asks for one more rewrite; so does an environment that the
        // reload above could not open again.
        std::string cause;
        try {
            WalletBatch batch(GetDatabase());
            if (!batch.EraseRewriteDue()) cause = WriteFailureCause(batch.LastError());
        } catch (const std::exception& e) {
            cause = e.what();
        }
        if (!cause.empty()) {
            LogMessage(VLLog::Level::Warning, "Warning: the record of the rewrite of wallet %s could not be removed (%s): it is rewritten once more at its next load\n",
                       GetDisplayName(), cause);
        }
        return true;
    }
    // Refused, the file or its log may still hold the earlier keys: the record in the file (the
    // old one's or the copy's) asks for the rewrite again. A reload on the volume that refused
    // the rewrite would close the environment, its log kept, and fail to open it again.
    m_rewrite_due = true;
    LogMessage(VLLog::Level::Warning, "Warning: %s\n", RewriteRefusedWarning().original);
    return false;
}

void CWallet::RewriteTheEncryptionLeftUndone()
{
    AssertLockHeld(m_wallet_mutex);
    // A file opened only to be read (a migration's copy) keeps the record for a load that can write.
    if (!m_rewrite_due || GetDatabase().Format() == "bdb_ro") return;
    if (RewriteAfterEncryption()) WalletLogPrintf("The file was rewritten, as its encryption had left owed: no earlier unencrypted key is left in it\n");
}

std::set<uint256> CWallet::SeedsInUse() const
{
    AssertLockHeld(m_wallet_mutex);
    std::set<uint256> ids;
    for (const ScriptPubKeyMan* spkm : GetActiveScriptPubKeyMans()) ids.insert(spkm->GetID());
    if (const LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()}) {
        std::lock_guard<RecursiveMutex> lock(legacy->cs_KeyMaps);
        ids.insert(uint256{legacy->GetHDChain().seed_id});
    }
    return ids;
}

bool CWallet::EncryptWallet(const SecureString& passphrase, bilingual_str* error, bilingual_str* warning)
{
    if (IsCrypted()) return false;

    CKeyingMaterial plain_master_key(WALLET_CRYPTO_KEY_SIZE);
    GetStrongRandBytes(plain_master_key);

    CMasterKey master_key;
    master_key.vchSalt.resize(WALLET_CRYPTO_SALT_SIZE);
    GetStrongRandBytes(master_key.vchSalt);
    master_key.nDerivationMethod = 0;

    // The slow part runs before any lock is taken.
    master_key.nDeriveIterations = CalibrateDeriveIterations(CMasterKey::DEFAULT_DERIVE_ITERATIONS, passphrase, master_key, m_calibration_clock);
    WalletLogPrintf("Encrypting Wallet with an nDeriveIterations of %i\n", master_key.nDeriveIterations);

    {
        CCrypter crypter;
        if (!crypter.SetKeyFromPassphrase(passphrase, master_key.vchSalt, master_key.nDeriveIterations, master_key.nDerivationMethod)) return false;
        if (!crypter.Encrypt(plain_master_key, master_key.vchCryptedKey)) return false;
    }

    std::lock_guard<RecursiveMutex> key_lock(m_master_key_mutex);
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    // An unload marks the wallet under the master key's lock: an encryption begun after it
    // could not finish.
    if (m_closing) {
        if (error) *error = strprintf(TranslatedText("Error: Wallet %s is being unloaded: it was not encrypted."), GetDisplayName());
        return false;
    }

    // The keys are written encrypted first and change in memory only once the transaction is
    // committed: a failed write or commit (a full disk) leaves the wallet unencrypted and usable.
    const unsigned int id{m_master_key_max_id + 1};
    auto batch = std::make_unique<WalletBatch>(GetDatabase());
    if (!batch->TxnBegin()) {
        if (error) *error = EncryptionWriteError(batch->LastError());
        return false;
    }
    bool written{batch->WriteMasterKey(id, master_key)};
    for (const auto& [spkm_id, spkm] : m_spk_managers) {
        if (!written) break;
        written = spkm->StageEncryption(plain_master_key, *batch);
    }
    // Until the new keys are stored the file says they are due, so that no load forgets it.
    if (written && MakesKeysAfterEncryption()) written = batch->WriteNewKeysDue();
    // And that the file is still to be rewritten: done at once below, or at a later unlock or load.
    if (written) written = batch->WriteRewriteDue();
    if (!written || !batch->TxnCommit()) {
        const std::string cause{batch->LastError()};
        batch->TxnAbort();
        batch.reset();
        for (const auto& [spkm_id, spkm] : m_spk_managers) spkm->FinishEncryption(/*committed=*/false);
        const bilingual_str message{EncryptionWriteError(cause)};
        LogMessage(VLLog::Level::Error, "%s\n", message.original);
        if (error) *error = message;
        return false;
    }
    batch.reset();
    m_master_key_max_id = id;
    SetMasterKey(id, master_key);
    for (const auto& [spkm_id, spkm] : m_spk_managers) spkm->FinishEncryption(/*committed=*/true);
    // Exactly the encryption version writes no record, so it is only memory that changes here.
    SetMinVersion(FEATURE_ENCRYPTION);

    // From here on the encryption is stored: a step refused later (the unlock's upgrade of the
    // key metadata, the new keys, the rewrite) leaves the wallet encrypted under the new
    // passphrase and locked, and the answer says what was not stored.
    const bool makes_keys{MakesKeysAfterEncryption()};
    const std::set<uint256> seeds_before{SeedsInUse()};
    std::optional<std::pair<std::string, std::string>> unstored; // what, and why
    Lock();
    try {
        if (!Unlock(passphrase) && makes_keys) unstored.emplace("its new keys", "the wallet could not be unlocked to make them");
    } catch (const std::exception& e) {
        // The key is in memory already; the upgrade is tried again at the next unlock.
        unstored.emplace("the upgrade of its key metadata", e.what());
    }
    bool keys_made{false};
    if (!IsLocked()) {
        const std::optional<std::string> cause{MakeKeysAfterEncryption()};
        if (cause) unstored.emplace("its new keys", *cause);
        keys_made = !cause;
    }
    // As the file has it: its record of the due keys goes only with the keys all stored.
    m_new_keys_due = makes_keys && !keys_made;
    const bool new_seed{SeedsInUse() != seeds_before};
    Lock();
    const bool rewritten{RewriteAfterEncryption()};
    UpdateNodeWarning();

    if (unstored) {
        std::string text{strprintf("Error: Wallet %s was encrypted, but %s could not be stored (%s). It is encrypted under the new passphrase, "
                                   "which alone opens it now, and it is locked.",
                                   GetDisplayName(), unstored->first, unstored->second)};
        if (makes_keys && !new_seed) {
            text += " It goes on with the seed it had before, now stored encrypted, until an unlock can store its new keys: unlock it once its "
                    "file can be written.";
        } else if (makes_keys) {
            text += m_new_keys_due ? " It uses the new seed drawn at the encryption; the rest of its new keys are made at its next unlock that can store them."
                                   : " It uses the new seed drawn at the encryption.";
        }
        if (!rewritten) {
            text += " Its file may still hold the earlier keys unencrypted in its free space: it is rewritten at its next unlock or load that can "
                    "write it. Make a new backup of the encrypted wallet (backupwallet writes it from the wallet's records, without the old pages) "
                    "and destroy every copy of the old file.";
        }
        LogMessage(VLLog::Level::Error, "%s\n", text);
        if (error) *error = Untranslated(text);
        NotifyStatusChanged(this);
        return false;
    }
    // Refused, it leaves the encryption stored: said, with what to do about the old pages.
    if (!rewritten && warning) *warning = RewriteRefusedWarning();
    NotifyStatusChanged(this);
    return true;
}

bilingual_str CWallet::NewKeysDueWarning() const
{
    return strprintf(TranslatedText("Wallet %s still uses keys that were stored unencrypted: its new keys are made at its next unlock that can store them."),
                     GetDisplayName());
}

bool CWallet::MakesKeysAfterEncryption() const
{
    AssertLockHeld(m_wallet_mutex);
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) return !IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET);
    const LegacyScriptPubKeyMan* legacy{GetLegacyScriptPubKeyMan()};
    return legacy && legacy->IsHDEnabled();
}

std::optional<std::string> CWallet::MakeKeysAfterEncryption()
{
    AssertLockHeld(m_wallet_mutex);
    if (IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        if (MakesKeysAfterEncryption()) {
            try {
                // The record of the due keys goes in the transaction that stores them.
                SetupDescriptorScriptPubKeyMans([](WalletBatch& batch) { return batch.EraseNewKeysDue(); });
            } catch (const std::runtime_error& e) {
                return e.what();
            }
            // The new managers are the active ones now; the GUI hears of their addresses.
            ConnectScriptPubKeyManNotifiers();
        }
    } else if (MakesKeysAfterEncryption()) {
        try {
            if (!GetLegacyScriptPubKeyMan()->SetupGeneration(/*force=*/true)) return "the key pool could not be filled";
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        // Stored in steps of their own: a record left behind only makes new keys once more.
        WalletBatch batch(GetDatabase());
        if (!batch.EraseNewKeysDue()) return strprintf("the record of the due keys could not be removed (%s)", WriteFailureCause(batch.LastError()));
    }
    return std::nullopt;
}

void CWallet::MakeKeysTheEncryptionLeftUndone()
{
    AssertLockHeld(m_wallet_mutex);
    // A wallet that cannot make keys (a read-only copy for a migration) keeps the record as it is.
    if (!m_new_keys_due || !MakesKeysAfterEncryption()) return;
    if (const std::optional<std::string> cause{MakeKeysAfterEncryption()}) {
        LogMessage(VLLog::Level::Warning, "Warning: Wallet %s still uses keys that were stored unencrypted: its new keys could not be stored (%s).\n",
                   GetDisplayName(), *cause);
        return;
    }
    RewriteAfterEncryption();
    m_new_keys_due = false;
    UpdateNodeWarning();
    WalletLogPrintf("New keys made at this unlock, finishing its encryption: the keys stored unencrypted before it no longer give new addresses\n");
}

bool CWallet::Unlock(const SecureString& passphrase)
{
    CCrypter crypter;
    CKeyingMaterial plain_master_key;
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    for (const auto& [id, master_key] : m_master_keys) {
        if (!crypter.SetKeyFromPassphrase(passphrase, master_key.vchSalt, master_key.nDeriveIterations, master_key.nDerivationMethod)) return false;
        if (!crypter.Decrypt(master_key.vchCryptedKey, plain_master_key)) continue;
        if (Unlock(plain_master_key)) {
            UpgradeKeyMetadata();
            UpgradeDescriptorCache();
            MakeKeysTheEncryptionLeftUndone();
            RewriteTheEncryptionLeftUndone();
            return true;
        }
    }
    return false;
}

bool CWallet::Unlock(const CKeyingMaterial& master_key)
{
    // A wrong passphrase decrypts with valid padding now and then; a key of the wrong size is
    // such a result, and in a wallet without keys no manager would refuse it.
    if (master_key.size() != WALLET_CRYPTO_KEY_SIZE) return false;
    {
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        for (const auto& [id, spkm] : m_spk_managers) {
            if (!spkm->CheckDecryptionKey(master_key)) return false;
        }
        m_master_key_material = master_key;
    }
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::Lock()
{
    if (!IsCrypted()) return false;
    {
        std::lock_guard<RecursiveMutex> key_lock(m_master_key_mutex);
        std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
        if (!m_master_key_material.empty()) {
            memory_cleanse(m_master_key_material.data(), m_master_key_material.size());
            m_master_key_material.clear();
        }
    }
    NotifyStatusChanged(this);
    return true;
}

bool CWallet::ChangeWalletPassphrase(const SecureString& old_passphrase, const SecureString& new_passphrase, bilingual_str* write_error)
{
    const bool was_locked{IsLocked()};

    std::lock_guard<RecursiveMutex> key_lock(m_master_key_mutex);
    std::lock_guard<RecursiveMutex> lock(m_wallet_mutex);
    Lock();

    CCrypter crypter;
    CKeyingMaterial plain_master_key;
    for (auto& [id, master_key] : m_master_keys) {
        if (!crypter.SetKeyFromPassphrase(old_passphrase, master_key.vchSalt, master_key.nDeriveIterations, master_key.nDerivationMethod)) return false;
        if (!crypter.Decrypt(master_key.vchCryptedKey, plain_master_key)) return false;
        if (!Unlock(plain_master_key)) continue;

        // Memory keeps the old record until the new one is stored: otherwise the old
        // passphrase would stop working now and the new one after a restart.
        const CMasterKey old_key{master_key};
        master_key.nDeriveIterations = CalibrateDeriveIterations(master_key.nDeriveIterations, new_passphrase, master_key, m_calibration_clock);
        WalletLogPrintf("Wallet passphrase changed to an nDeriveIterations of %i\n", master_key.nDeriveIterations);

        if (!crypter.SetKeyFromPassphrase(new_passphrase, master_key.vchSalt, master_key.nDeriveIterations, master_key.nDerivationMethod) ||
            !crypter.Encrypt(plain_master_key, master_key.vchCryptedKey)) {
            master_key = old_key;
            return false;
        }

        WalletBatch batch{GetDatabase()};
        const bool written{batch.WriteMasterKey(id, master_key)};
        if (!written) {
            master_key = old_key;
            if (write_error) {
                *write_error = strprintf(TranslatedText("Error: wallet %s could not store its new passphrase (%s). The passphrase was not changed: the old passphrase still holds."),
                                         GetDisplayName(), WriteFailureCause(batch.LastError()));
            }
        }
        if (was_locked) Lock();
        return written;
    }
    return false;
}
} // namespace wallet
