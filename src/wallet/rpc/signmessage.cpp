// The commands that put one of the wallet's keys to use for an address: signing a message with
// it, and having the external signer that holds it show the address.
#include <wallet/rpc/signmessage.h>

#include <common/signmessage.h>
#include <key_io.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <util/result.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <mutex>
#include <string>
#include <variant>

namespace wallet {
// Decodes the address to a key hash and lets the wallet sign with the matching private key. Errors
// keep separate codes for text that is no address, for an address of another kind, and for a
// failed signature, so that callers can tell them apart.
RPCHelpMan signmessage()
{
    return RPCHelpMan{"signmessage", "\nSigns a message with the private key of an address" + HELP_REQUIRING_PASSPHRASE,
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The key-hash address whose private key signs."},
            {"message", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The message to sign."},
        },
        RPCResult{RPCResult::Type::STR, "signature", "The signature of the message, base64"},
        RPCExamples{"\nUnlock the wallet for 30 seconds\n" + HelpExampleCli("walletpassphrase", "\"mypassphrase\" 30") +
                    "\nSign\n" + HelpExampleCli("signmessage", "\"address\" \"my message\"") +
                    "\nVerify the signature\n" + HelpExampleCli("verifymessage", "\"address\" \"signature\" \"my message\"") +
                    "\nAs a JSON-RPC call\n" + HelpExampleRpc("signmessage", "\"address\", \"my message\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            // The wallet is held as const: signing a message reads its keys and changes no wallet
            // record.
            const std::shared_ptr<const CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            const CWallet& wallet{*pwallet};

            // Taken before the unlock check and held until the signature is made, so that the
            // wallet cannot be locked again between the two. The check comes before the arguments
            // are read, so a locked wallet is reported even when the address is bad too.
            std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
            EnsureWalletIsUnlocked(wallet);

            const std::string address{request.params[0].get_str()};
            const std::string message{request.params[1].get_str()};
            const CTxDestination dest{DecodeDestination(address)};
            if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid address");
            // Only the key-hash form is accepted. A valid script or witness address decodes to
            // another alternative of the variant, get_if gives null, and the type error follows.
            // The pointer refers into dest, which must stay alive until the signing call.
            const PKHash* pkhash{std::get_if<PKHash>(&dest)};
            if (!pkhash) throw JSONRPCError(RPC_ERR_TYPE, "Address does not refer to key");

            std::string signature;
            const SigningResult signed_result{wallet.SignMessage(message, *pkhash, signature)};
            // A failed signature is reported as an address or key error; whatever else is not OK,
            // as a wallet error. The text comes from the result in both cases.
            if (signed_result == SigningResult::SIGN_FAILED) {
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, SigningResultString(signed_result));
            }
            if (signed_result != SigningResult::OK) throw JSONRPCError(RPC_ERR_WALLET, SigningResultString(signed_result));
            return signature;
        }};
}

// Passes a decoded address to the wallet's external signer and reports success by returning the
// address. Unlike signmessage it asks for no unlocked wallet, as the key is held by the signer,
// and it accepts whatever valid address type the wallet can have displayed.
RPCHelpMan walletdisplayaddress()
{
    return RPCHelpMan{"walletdisplayaddress", "\nDisplays an address on an external signer for verification.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The address to display."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "address", "The address as confirmed by the signer"},
            }},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};

            std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
            // A reference into the request, which outlives this call. The same text is sent back
            // at the end, so the caller gets the spelling it passed in, not a newly encoded
            // address.
            const std::string& address{request.params[0].get_str()};
            const CTxDestination dest{DecodeDestination(address)};
            if (!IsValidDestination(dest)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Invalid address");

            // The result carries either success or a message. The original, untranslated text goes
            // into the JSON error, so that clients see the same words in every language setting.
            const util::Result<void> shown{wallet.DisplayAddress(dest)};
            if (!shown) throw JSONRPCError(RPC_ERR_MISC, util::ResultErrorString(shown).original);

            UniValue result{UniValue::VType::Object};
            result.pushKV("address", address);
            return result;
        }};
}
} // namespace wallet
