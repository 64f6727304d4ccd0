#ifndef VORLENT_EXTERNAL_SIGNER_H
#define VORLENT_EXTERNAL_SIGNER_H

#include <common/run_command.h>
#include <univalue/univalue.h>

#include <chrono>
#include <string>
#include <vector>

struct PartiallySignedTransaction;

/** One signing device reached through the -signer program, which every request runs once. */
class ExternalSigner
{
public:
    /** chain is a chain name; timeout bounds each run of the program. */
    ExternalSigner(std::string command, std::string chain, std::string fingerprint, std::string name,
                   std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT);

    std::string m_command;
    std::string m_chain;
    std::string m_fingerprint;
    std::string m_name;

    /** Appends the devices the program lists, stopping at the first fingerprint already in the
     *  list. Always true; a failing program or a malformed reply throws. */
    static bool Enumerate(const std::string& command, std::vector<ExternalSigner>& signers, const std::string& chain,
                          std::chrono::milliseconds timeout = DEFAULT_COMMAND_TIMEOUT);

    /** The program's reply, unchecked. */
    UniValue DisplayAddress(const std::string& descriptor) const;
    UniValue GetDescriptors(int account);

    /** Replaces psvt by the device's signed copy of the same transaction; otherwise false with
     *  the reason in error and psvt unchanged. */
    bool SignTransaction(PartiallySignedTransaction& psvt, std::string& error);

private:
    std::string NetworkArg() const;

    std::chrono::milliseconds m_timeout;
};

#endif // VORLENT_EXTERNAL_SIGNER_H
