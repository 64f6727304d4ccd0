/*
 * Offers two commands around signed messages: one checks a signature against an address, the other
 * makes a signature with a private key given in the request. Both leave the cryptography to
 * MessageVerify and MessageSign and translate parameters and outcomes to and from JSON-RPC.
 * Neither reads the request's node context, so they need no chain.
 */
#include <rpc/signmessage.h>

#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <univalue/univalue.h>

#include <string>

namespace {

RPCHelpMan verifymessage()
{
    return RPCHelpMan{"verifymessage", "Verify a signed message.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The vorlent address to use for the signature."},
            {"signature", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The signature provided by the signer in base 64 encoding (see signmessage)."},
            {"message", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The message that was signed."},
        },
        RPCResult{RPCResult::Type::BOOL, "", "If the signature is verified or not."},
        RPCExamples{
            "\nUnlock the wallet for 30 seconds\n" + HelpExampleCli("walletpassphrase", "\"mypassphrase\" 30") +
            "\nCreate the signature\n" + HelpExampleCli("signmessage", "\"" + EXAMPLE_ADDRESS[0] + "\" \"my message\"") +
            "\nVerify the signature\n" + HelpExampleCli("verifymessage", "\"" + EXAMPLE_ADDRESS[0] + "\" \"signature\" \"my message\"") +
            "\nAs a JSON-RPC call\n" + HelpExampleRpc("verifymessage", "\"" + EXAMPLE_ADDRESS[0] + "\", \"signature\", \"my message\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue {
            // ArgValue hands out references, so the texts are not copied. This form needs an
            // argument that is required or has a default, and these three are required.
            const std::string& address{self.ArgValue<const std::string&>(0)};
            const std::string& signature{self.ArgValue<const std::string&>(1)};
            const std::string& message{self.ArgValue<const std::string&>(2)};
            // Input that cannot be judged throws an error, while a readable signature that does
            // not prove the address answers false. A client can thus tell a typing mistake from a
            // signature that fails.
            switch (MessageVerify(address, signature, message)) {
            case MessageVerificationResult::INVALID_ADDRESS:
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid address");
            case MessageVerificationResult::ADDRESS_NOT_KEY_HASH:
                throw JSONRPCError(RPC_ERR_TYPE, "Address does not refer to key");
            case MessageVerificationResult::MALFORMED_SIGNATURE:
                throw JSONRPCError(RPC_ERR_TYPE, "Malformed base64 encoding");
            case MessageVerificationResult::NO_PUBLIC_KEY:
            case MessageVerificationResult::NOT_SIGNED:
                return false;
            case MessageVerificationResult::OK:
                return true;
            }
            // Reached only if MessageVerify returns a value without a case above, so a new
            // enumerator needs its own case.
            NONFATAL_UNREACHABLE();
        }};
}

RPCHelpMan signmessagewithprivkey()
{
    return RPCHelpMan{"signmessagewithprivkey", "\nSign a message with the private key of an address\n",
        {
            {"privkey", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The private key to sign the message with."},
            {"message", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The message to create a signature of."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message encoded in base 64"},
        RPCExamples{
            "\nCreate the signature\n" + HelpExampleCli("signmessagewithprivkey", "\"privkey\" \"my message\"") +
            "\nVerify the signature\n" + HelpExampleCli("verifymessage", "\"" + EXAMPLE_ADDRESS[0] + "\" \"signature\" \"my message\"") +
            "\nAs a JSON-RPC call\n" + HelpExampleRpc("signmessagewithprivkey", "\"privkey\", \"my message\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The key's secret lives in locked memory and is wiped when it goes, on every way out.
            const CKey key{DecodeSecret(request.params[0].get_str())};
            // Text that does not decode shows up as an invalid key, so this test has to come
            // before MessageSign.
            if (!key.IsValid()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid private key");
            std::string signature;
            // The signature is handed back only when MessageSign succeeds; a failure throws
            // instead of returning an empty string.
            if (!MessageSign(key, request.params[1].get_str(), signature)) {
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Sign failed");
            }
            return signature;
        }};
}

} // namespace

void RegisterSignMessageRPCCommands(CRPCTable& t)
{
    // The command table gets the addresses of these entries, hence static storage and a loop by
    // reference: the address of a loop copy would dangle.
    static const CRPCCommand commands[]{
        {"util", &verifymessage},
        {"util", &signmessagewithprivkey},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}
