// Adding a descriptor, with the private keys that come with it, to a descriptor wallet.
#include <wallet/wallet.h>

#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <tinyformat.h>
#include <wallet/walletdb.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace wallet {
DescriptorScriptPubKeyMan* CWallet::AddWalletDescriptor(WalletDescriptor& desc, const FlatSigningProvider& signing_provider, const std::string& label, bool internal,
                                                        const std::function<bool()>& interrupted)
{
    AssertLockHeld(m_wallet_mutex);

    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        WalletLogPrintf(VLLog::Level::Error, "Cannot add WalletDescriptor to a non-descriptor wallet\n");
        return nullptr;
    }

    DescriptorScriptPubKeyMan* spk_man{nullptr};
    for (const auto& [id, spkm] : m_spk_managers) {
        auto* desc_spkm = dynamic_cast<DescriptorScriptPubKeyMan*>(spkm.get());
        if (desc_spkm && desc_spkm->HasWalletDescriptor(desc)) {
            spk_man = desc_spkm;
            break;
        }
    }

    // A new manager joins the wallet only once its top-up ran, so that an interrupted one
    // leaves nothing behind; an updated one gets its descriptor back.
    std::unique_ptr<DescriptorScriptPubKeyMan> new_spk_man;
    std::optional<WalletDescriptor> replaced;
    if (spk_man) {
        // The caller checked that the update is allowed.
        WalletLogPrintf("Update existing descriptor: %s\n", desc.descriptor->ToString());
        {
            std::lock_guard<RecursiveMutex> desc_lock(spk_man->cs_desc_man);
            replaced = spk_man->GetWalletDescriptor();
        }
        spk_man->UpdateWalletDescriptor(desc);
    } else {
        // A plain manager also in an external-signer wallet: imported descriptors are not the signer's.
        new_spk_man = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_keypool_lookahead);
        spk_man = new_spk_man.get();
    }

    // A wide range takes a while: the line tells that the derivation runs.
    WalletLogPrintf("Deriving positions %d to %d of descriptor %s\n", desc.range_start, desc.range_end - 1, desc.descriptor->ToString());
    DescriptorScriptPubKeyMan::TopUpResult topped_up;
    try {
        topped_up = spk_man->ImportKeysAndTopUp(signing_provider, interrupted);
    } catch (...) {
        // Nothing of it was stored: an updated manager gets its descriptor back.
        if (replaced) spk_man->RestoreWalletDescriptor(*replaced);
        throw;
    }
    if (topped_up == DescriptorScriptPubKeyMan::TopUpResult::INTERRUPTED) {
        if (replaced) spk_man->RestoreWalletDescriptor(*replaced);
        WalletLogPrintf("Adding descriptor %s interrupted by the shutdown request: nothing of it was stored\n", desc.descriptor->ToString());
        throw ImportInterrupted(strprintf("Shutting down: the import of descriptor %s was interrupted, and nothing of it was stored", desc.descriptor->ToString()));
    }
    if (new_spk_man) RegisterScriptPubKeyMan(spk_man->GetID(), std::move(new_spk_man));
    if (topped_up != DescriptorScriptPubKeyMan::TopUpResult::DONE) {
        WalletLogPrintf(VLLog::Level::Error, "Could not top up scriptPubKeys\n");
        return nullptr;
    }

    if (!desc.descriptor->IsRange()) {
        const auto script_pub_keys{spk_man->GetScriptPubKeys()};
        if (script_pub_keys.empty()) {
            WalletLogPrintf(VLLog::Level::Error, "Could not generate scriptPubKeys (cache is empty)\n");
            return nullptr;
        }
        if (!internal) {
            for (const CScript& script : script_pub_keys) {
                CTxDestination dest;
                if (!ExtractDestination(script, dest)) continue;
                // A label that is not stored would be gone after a restart: say so.
                WalletBatch batch(GetDatabase());
                if (!SetAddressBookWithDB(batch, dest, label, AddressPurpose::RECEIVE, /*own_txn=*/true)) {
                    throw std::runtime_error(strprintf("Error: failed to store the label in wallet %s (%s)", GetDisplayName(), WriteFailureCause(batch.LastError())));
                }
            }
        }
    }

    spk_man->WriteDescriptor();
    return spk_man;
}
} // namespace wallet
