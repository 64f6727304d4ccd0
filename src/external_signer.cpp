/*
 * Turns each request to a signing device into one run of an external command and interprets the
 * JSON that comes back. Enumerate builds the signer objects from the program's device list; each
 * keeps the command, chain, fingerprint and timeout that its later requests are assembled from.
 * Address display and descriptor requests hand the reply straight back, while SignTransaction
 * checks the psvt before the run and the reply after it.
 */
#include <external_signer.h>

#include <common/run_command.h>
#include <psvt.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

ExternalSigner::ExternalSigner(std::string command, std::string chain, std::string fingerprint, std::string name,
                               std::chrono::milliseconds timeout)
    : m_command{std::move(command)}, m_chain{std::move(chain)}, m_fingerprint{std::move(fingerprint)},
      m_name{std::move(name)}, m_timeout{timeout}
{
}

std::string ExternalSigner::NetworkArg() const
{
    // The leading space lets callers append this straight after the fingerprint.
    return " --chain " + m_chain;
}

// Devices are appended as they are read, so when the third entry throws, the first two stay in
// signers.
bool ExternalSigner::Enumerate(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain,
                               std::chrono::milliseconds timeout)
{
    const UniValue result = RunCommandParseJSON(command + " enumerate", "", timeout);
    if (!result.isArray()) throw std::runtime_error(strprintf("'%s' received invalid response, expected array of signers", command));
    for (const UniValue& device : result.getValues()) {
        const UniValue& error = device.find_value("error");
        if (!error.isNull()) {
            if (error.isStr()) throw std::runtime_error(strprintf("'%s' error: %s", command, error.getValStr()));
            throw std::runtime_error(strprintf("'%s' error", command));
        }
        const UniValue& fingerprint = device.find_value("fingerprint");
        if (fingerprint.isNull()) throw std::runtime_error(strprintf("'%s' received invalid response, missing signer fingerprint", command));
        const std::string& fingerprint_str = fingerprint.get_str();
        // A device listed twice ends the list.
        const bool duplicate = std::any_of(signers.begin(), signers.end(),
                                           [&](const ExternalSigner& signer) { return signer.m_fingerprint == fingerprint_str; });
        // With fingerprints A, B, A, C only A and B are added; entries already in signers before
        // the call count as duplicates too.
        if (duplicate) break;
        std::string name;
        // A missing, non-string or empty model leaves the name empty, which is not an error.
        const UniValue& model = device.find_value("model");
        if (model.isStr() && !model.getValStr().empty()) name = model.getValStr();
        signers.emplace_back(command, chain, fingerprint_str, name, timeout);
    }
    return true;
}

UniValue ExternalSigner::DisplayAddress(const std::string& descriptor) const
{
    return RunCommandParseJSON(m_command + " --fingerprint " + m_fingerprint + NetworkArg() + " displayaddress --desc " + descriptor,
                               "", m_timeout);
}

UniValue ExternalSigner::GetDescriptors(int account)
{
    return RunCommandParseJSON(m_command + " --fingerprint " + m_fingerprint + NetworkArg() + " getdescriptors --account " + strprintf("%d", account),
                               "", m_timeout);
}

bool ExternalSigner::SignTransaction(PartiallySignedTransaction& psvt, std::string& error)
{
    DataStream stream{};
    psvt.Serialize(stream);
    const std::string base64 = EncodeBase64(MakeUCharSpan(stream));

    // ParseHex turns two digits into one byte. A fingerprint of another length than the key
    // origin's matches nothing, and the size test keeps memcmp inside the parsed bytes.
    const std::vector<unsigned char> parsed_fingerprint = ParseHex<unsigned char>(m_fingerprint);
    auto matches = [&](const KeyOriginInfo& origin) {
        return parsed_fingerprint.size() == sizeof(origin.fingerprint) &&
               std::memcmp(parsed_fingerprint.data(), origin.fingerprint, sizeof(origin.fingerprint)) == 0;
    };
    // Only key origins recorded in the inputs count, so a psvt without them is refused before the
    // device is asked.
    const bool concerned = std::any_of(psvt.inputs.begin(), psvt.inputs.end(), [&](const PSVTInput& input) {
        return std::any_of(input.vip32_derivs.begin(), input.vip32_derivs.end(), [&](const auto& entry) { return matches(entry.second); }) ||
               std::any_of(input.taproot_vip32_derivs.begin(), input.taproot_vip32_derivs.end(), [&](const auto& entry) { return matches(entry.second.second); });
    });
    if (!concerned) {
        error = "Signer fingerprint " + m_fingerprint + " does not match any of the inputs:\n" + base64;
        return false;
    }

    // The psvt travels on standard input, so its size is not bound by the limit on command-line
    // arguments.
    const UniValue result = RunCommandParseJSON(m_command + " --stdin --fingerprint " + m_fingerprint + NetworkArg(),
                                                "signtx " + base64, m_timeout);
    if (result.find_value("error").isStr()) {
        error = result.find_value("error").get_str();
        return false;
    }
    if (!result.find_value("psvt").isStr()) {
        error = "Unexpected result from signer";
        return false;
    }
    // Decoded into a separate object so that a bad reply leaves psvt as it was.
    PartiallySignedTransaction signer_psvt;
    std::string decode_error;
    if (!DecodeBase64PSVT(signer_psvt, result.find_value("psvt").get_str(), decode_error)) {
        error = strprintf("TX decode failed %s", decode_error);
        return false;
    }
    // Signing never changes the unsigned transaction: a reply of another one is not ours to finalize.
    if (!signer_psvt.tx || !psvt.tx || signer_psvt.tx->GetHash() != psvt.tx->GetHash()) {
        error = "Unexpected result from signer";
        return false;
    }
    // A replacement, not a merge: fields the reply leaves out are lost from psvt.
    psvt = signer_psvt;
    return true;
}
