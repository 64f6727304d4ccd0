/*
 * Signs text messages with a private key and checks such signatures against an address. Both
 * directions go through the same message hash, and the signature comes without a public key:
 * verification recovers one from signature and hash, then compares its key hash with the address.
 * The first check to fail decides the result.
 */
#include <common/signmessage.h>

#include <hash.h>
#include <key.h>
#include <key_io.h>
#include <util/strencodings.h>

#include <cassert>
#include <vector>

// Verification hashes these bytes again, so changing any of them invalidates every signature made
// before.
const std::string MESSAGE_MAGIC = "Vorlent-Kiv Signed Msg:\n";

uint256 MessageHash(const std::string& message)
{
    HashWriter hasher{};
    hasher << MESSAGE_MAGIC << message;
    return hasher.GetHash();
}

bool MessageSign(const CKey& privkey, const std::string& message, std::string& signature)
{
    std::vector<unsigned char> signature_bytes;
    if (!privkey.SignCompact(MessageHash(message), signature_bytes)) return false;
    signature = EncodeBase64(signature_bytes);
    return true;
}

MessageVerificationResult MessageVerify(const std::string& address, const std::string& signature, const std::string& message)
{
    const CTxDestination destination = DecodeDestination(address);
    if (!IsValidDestination(destination)) return MessageVerificationResult::INVALID_ADDRESS;
    if (!std::holds_alternative<PKHash>(destination)) return MessageVerificationResult::ADDRESS_NOT_KEY_HASH;
    const auto signature_bytes = DecodeBase64(signature);
    if (!signature_bytes) return MessageVerificationResult::MALFORMED_SIGNATURE;
    CPubKey pubkey;
    // Recovery can succeed with an unrelated key, for instance when the message was altered, so
    // only the comparison below ties the signature to the address.
    if (!pubkey.RecoverCompact(MessageHash(message), *signature_bytes)) return MessageVerificationResult::NO_PUBLIC_KEY;
    if (!(PKHash(pubkey) == std::get<PKHash>(destination))) return MessageVerificationResult::NOT_SIGNED;
    return MessageVerificationResult::OK;
}

std::string SigningResultString(const SigningResult res)
{
    switch (res) {
    case SigningResult::OK: return "No error";
    case SigningResult::NO_PRIVATE_KEY: return "Private key not available";
    case SigningResult::SIGN_FAILED: return "Sign failed";
    }
    assert(false);
}
