/*
 * Offers the enumeratesigners command, which asks the configured external signer command for its
 * devices and lists them. The command text and the chain name come from the global arguments at
 * each call, so no node context is needed.
 */
#include <rpc/signer.h>

#include <common/args.h>
#include <external_signer.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>

#include <exception>
#include <vector>

namespace {
RPCHelpMan enumeratesigners()
{
    return RPCHelpMan{"enumeratesigners", "Returns a list of external signers from -signer.", {},
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::ARR, "signers", /*optional=*/false, "",
                    {
                        {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR_HEX, "fingerprint", "Master key fingerprint"},
                                {RPCResult::Type::STR, "name", "Device name"},
                            }},
                    }},
            }},
        RPCExamples{HelpExampleCli("enumeratesigners", "") + HelpExampleRpc("enumeratesigners", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            const std::string command = gArgs.GetArg("-signer", "");
            // An unset option and an empty one both read as empty text and end here, before
            // Enumerate is reached.
            if (command.empty()) throw JSONRPCError(RPC_ERR_MISC, "Error: restart vorlentd with -signer=<cmd>");
            const std::string chain = gArgs.GetChainTypeString();
            UniValue signers_res{UniValue::VType::Array};
            // Exceptions from Enumerate become one RPC error that carries their text, so a client
            // gets either the whole list or an error, not part of a list.
            try {
                std::vector<ExternalSigner> signers;
                ExternalSigner::Enumerate(command, signers, chain);
                for (const ExternalSigner& signer : signers) {
                    UniValue entry{UniValue::VType::Object};
                    entry.pushKV("fingerprint", signer.m_fingerprint);
                    entry.pushKV("name", signer.m_name);
                    signers_res.push_back(std::move(entry));
                }
            } catch (const std::exception& e) {
                throw JSONRPCError(RPC_ERR_MISC, e.what());
            }
            UniValue result{UniValue::VType::Object};
            result.pushKV("signers", std::move(signers_res));
            return result;
        }};
}
} // namespace

void RegisterSignerRPCCommands(CRPCTable& t)
{
    // Static because appendCommand receives the address of each entry, which must outlive this
    // function; the loop takes c by reference for the same reason.
    static const CRPCCommand commands[]{
        {"signer", &enumeratesigners},
    };
    for (const auto& c : commands) t.appendCommand(c.name, &c);
}
