// Adding a descriptor, with the private keys that come with it, to a descriptor wallet.
#include <wallet/wallet.h>

#include <script/descriptor.h>
#include <script/signingprovider.h>

namespace wallet {
DescriptorScriptPubKeyMan* CWallet::AddWalletDescriptor(WalletDescriptor& desc, const FlatSigningProvider& signing_provider, const std::string& label, bool internal)
{
    AssertLockHeld(m_wallet_mutex);

    if (!IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) {
        WalletLogPrintf("Cannot add WalletDescriptor to a non-descriptor wallet\n");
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

    if (spk_man) {
        // The caller checked that the update is allowed.
        WalletLogPrintf("Update existing descriptor: %s\n", desc.descriptor->ToString());
        spk_man->UpdateWalletDescriptor(desc);
    } else {
        // A plain manager also in an external-signer wallet: imported descriptors are not the signer's.
        auto new_spk_man = std::make_unique<DescriptorScriptPubKeyMan>(*this, desc, m_keypool_lookahead);
        spk_man = new_spk_man.get();
        const uint256 id{spk_man->GetID()};
        RegisterScriptPubKeyMan(id, std::move(new_spk_man));
    }

    for (const auto& [key_id, key] : signing_provider.keys) {
        spk_man->AddDescriptorKey(key, key.GetPubKey());
    }

    if (!spk_man->TopUp()) {
        WalletLogPrintf("Could not top up scriptPubKeys\n");
        return nullptr;
    }

    if (!desc.descriptor->IsRange()) {
        const auto script_pub_keys{spk_man->GetScriptPubKeys()};
        if (script_pub_keys.empty()) {
            WalletLogPrintf("Could not generate scriptPubKeys (cache is empty)\n");
            return nullptr;
        }
        if (!internal) {
            for (const CScript& script : script_pub_keys) {
                CTxDestination dest;
                if (ExtractDestination(script, dest)) SetAddressBook(dest, label, AddressPurpose::RECEIVE);
            }
        }
    }

    spk_man->WriteDescriptor();
    return spk_man;
}
} // namespace wallet
