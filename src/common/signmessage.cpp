#include <common/signmessage.h>

#include <hash.h>
#include <key.h>
#include <util/strencodings.h>

#include <cassert>
#include <vector>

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

std::string SigningResultString(const SigningResult res)
{
    switch (res) {
    case SigningResult::OK: return "No error";
    case SigningResult::NO_PRIVATE_KEY: return "Private key not available";
    case SigningResult::SIGN_FAILED: return "Sign failed";
    }
    assert(false);
}
