/*
 * Connects a descriptor manager to an external signing device: it stores the descriptor, has the
 * device show addresses and sends it transactions to sign. GetExternalSigner looks for the device
 * afresh at each call, and FillPSVT calls it only while an input still lacks a signature.
 * DisplayAddress instead works with a signer its caller already holds.
 */
#include <wallet/external_signer_scriptpubkeyman.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <util/check.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <vector>

namespace wallet {
bool ExternalSignerScriptPubKeyMan::SetupDescriptor(WalletBatch& batch, std::unique_ptr<Descriptor> desc)
{
    return WalletThenOwnLock([&] {
        AssertLockHeld(cs_desc_man);
        Assert(m_storage.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        Assert(m_storage.IsWalletFlagSet(WALLET_FLAG_EXTERNAL_SIGNER));

        m_wallet_descriptor = WalletDescriptor(std::move(desc), static_cast<uint64_t>(GetTime()), 0, 0, 0);
        // m_wallet_descriptor must be set before this, as it is what gets written. A refused write
        // throws, so the lambda never returns false.
        if (!batch.WriteDescriptor(GetID(), m_wallet_descriptor)) {
            throw std::runtime_error("SetupDescriptor: writing descriptor failed");
        }
        TopUpFirstSliceLocked(batch);
        m_storage.UnsetBlankWalletFlag(batch);
        return true;
    });
}

ExternalSigner ExternalSignerScriptPubKeyMan::GetExternalSigner()
{
    const std::string command = gArgs.GetArg("-signer", "");
    if (command.empty()) throw std::runtime_error(std::string(__func__) + ": restart vorlentd with -signer=<cmd>");
    std::vector<ExternalSigner> signers;
    ExternalSigner::Enumerate(command, signers, Params().GetChainTypeString());
    if (signers.empty()) throw std::runtime_error(std::string(__func__) + ": No external signers found");
    if (signers.size() > 1) {
        throw std::runtime_error(std::string(__func__) + ": More than one external signer found. Please connect only one at a time.");
    }
    return signers[0];
}

util::Result<void> ExternalSignerScriptPubKeyMan::DisplayAddress(const CTxDestination& dest, const ExternalSigner& signer) const
{
    const CScript script = GetScriptForDestination(dest);
    const auto provider = GetSolvingProvider(script);
    const auto descriptor = InferDescriptor(script, *provider);
    const UniValue& result = signer.DisplayAddress(descriptor->ToString());

    // The answer is checked in order: an error string first, then an address, which must be a
    // string equal to our own encoding of dest. An answer with neither is a failure.
    const UniValue& error = result.find_value("error");
    if (error.isStr()) return util::Error{strprintf(TranslatedText("Signer returned error: %s"), error.getValStr())};
    const UniValue& address = result.find_value("address");
    if (!address.isStr()) return util::Error{TranslatedText("Signer did not echo address")};
    if (address.getValStr() != EncodeDestination(dest)) {
        return util::Error{strprintf(TranslatedText("Signer echoed unexpected address %s"), address.getValStr())};
    }
    return {};
}

std::optional<common::PSVTError> ExternalSignerScriptPubKeyMan::FillPSVT(PartiallySignedTransaction& psvt, const PrecomputedTransactionData& txdata,
                                                                         int sighash_type, bool sign, bool vip32derivs, int* n_signed,
                                                                         bool finalize) const
{
    // Without signing no device is needed: the base class does the filling, so this path also
    // works with the device unplugged.
    if (!sign) return DescriptorScriptPubKeyMan::FillPSVT(psvt, txdata, sighash_type, false, vip32derivs, n_signed, finalize);

    // A transaction whose inputs are all signed returns before the device is looked for. So does
    // one without inputs, as all_of is true for an empty range.
    if (std::all_of(psvt.inputs.begin(), psvt.inputs.end(), PSVTInputSigned)) return std::nullopt;

    ExternalSigner signer = GetExternalSigner();
    std::string error;
    // The reason goes to stderr; the caller gets only the error code.
    if (!signer.SignTransaction(psvt, error)) {
        tfm::format(std::cerr, "Failed to sign: %s\n", error);
        return common::PSVTError::EXTERNAL_SIGNER_FAILED;
    }
    if (finalize) FinalizePSVT(psvt);
    return std::nullopt;
}
} // namespace wallet
