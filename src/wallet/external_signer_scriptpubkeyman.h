#ifndef VORLENT_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
#define VORLENT_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H

#include <wallet/scriptpubkeyman.h>

#include <external_signer.h>
#include <util/result.h>

#include <memory>

namespace wallet {
/** A descriptor manager over a descriptor a signing device supplied: it holds no private keys
 *  and signs by sending PSVTs to the device named by -signer. */
class ExternalSignerScriptPubKeyMan : public DescriptorScriptPubKeyMan
{
public:
    ExternalSignerScriptPubKeyMan(WalletStorage& storage, WalletDescriptor& descriptor, int64_t keypool_size)
        : DescriptorScriptPubKeyMan(storage, descriptor, keypool_size)
    {
    }
    ExternalSignerScriptPubKeyMan(WalletStorage& storage, int64_t keypool_size)
        : DescriptorScriptPubKeyMan(storage, keypool_size)
    {
    }
    ~ExternalSignerScriptPubKeyMan() override = default;

    /** Makes this new manager one over the device's descriptor; writes it and tops up within the
     *  batch. The wallet must have the descriptor and external-signer flags. */
    bool SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc);

    /** The one connected device; throws when -signer is unset, or there are none or several. */
    static ExternalSigner GetExternalSigner();

    /** Has the device show the address of dest, a destination of this manager. */
    util::Result<void> DisplayAddress(const CTxDestination& dest, const ExternalSigner& signer) const;

    std::optional<common::PSVTError> FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                              int sighash_type = SIGHASH_DEFAULT, bool sign = true, bool vip32derivs = false,
                                              int* n_signed = nullptr, bool finalize = true) const override;
};
} // namespace wallet

#endif // VORLENT_WALLET_EXTERNAL_SIGNER_SCRIPTPUBKEYMAN_H
