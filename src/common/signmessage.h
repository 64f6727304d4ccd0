#ifndef VORLENT_COMMON_SIGNMESSAGE_H
#define VORLENT_COMMON_SIGNMESSAGE_H

#include <uint256.h>

#include <string>

class CKey;

/** Hashed in front of every signed message, so a message signature never signs a transaction. */
extern const std::string MESSAGE_MAGIC;

/** The outcome of checking a message signature against an address. */
enum class MessageVerificationResult {
    INVALID_ADDRESS,
    ADDRESS_NOT_KEY_HASH,
    MALFORMED_SIGNATURE,
    NO_PUBLIC_KEY,
    NOT_SIGNED,
    OK,
};

enum class SigningResult {
    OK,
    NO_PRIVATE_KEY,
    SIGN_FAILED,
};

/** Double SHA-256 of the magic and the message, each with its CompactSize length. */
uint256 MessageHash(const std::string& message);

/** The Base64 compact signature of the message; false (signature untouched) for an invalid key. */
bool MessageSign(const CKey& privkey, const std::string& message, std::string& signature);

/** Checks a Base64 compact signature of the message against a public-key-hash address. */
MessageVerificationResult MessageVerify(const std::string& address, const std::string& signature, const std::string& message);

std::string SigningResultString(const SigningResult res);

#endif // VORLENT_COMMON_SIGNMESSAGE_H
