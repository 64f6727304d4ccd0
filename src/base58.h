#ifndef VORLENT_BASE58_H
#define VORLENT_BASE58_H

#include <span.h>

#include <string>
#include <vector>

/** Base58 text of the bytes: one "1" per leading zero byte, then the number in base 58. */
std::string EncodeBase58(Span<const unsigned char> input);

/**
 * Decodes Base58 text, allowing surrounding white space. Fails on any other character, a NUL,
 * or a result longer than max_ret_len; vchRet is written only on success.
 */
[[nodiscard]] bool DecodeBase58(const std::string& str, std::vector<unsigned char>& vchRet, int max_ret_len);

/** Base58 of the bytes followed by the first 4 bytes of their double SHA-256. */
std::string EncodeBase58Check(Span<const unsigned char> input);

/** Decodes and verifies the checksum; on failure vchRet is left empty (or untouched for text with a NUL). */
[[nodiscard]] bool DecodeBase58Check(const std::string& str, std::vector<unsigned char>& vchRet, int max_ret_len);

#endif // VORLENT_BASE58_H
