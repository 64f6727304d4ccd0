#ifndef VORLENT_SCRIPT_PUBKEY_LENGTH_H
#define VORLENT_SCRIPT_PUBKEY_LENGTH_H

#include <cstddef>

/**
 * The length a public key must have, told by its first byte: 33 for 02 and 03, 65 for
 * 04, 06 and 07, 0 (no valid length) otherwise. Only the length; not that the point exists.
 */
constexpr unsigned int PubKeyLengthFromHeader(unsigned char header)
{
    if (header == 2 || header == 3) return 33;
    if (header == 4 || header == 6 || header == 7) return 65;
    return 0;
}

/** Whether the bytes have the length their first byte implies. */
template <typename Bytes>
constexpr bool HasPubKeyLength(const Bytes& bytes)
{
    return bytes.size() > 0 && PubKeyLengthFromHeader(bytes[0]) == bytes.size();
}

#endif // VORLENT_SCRIPT_PUBKEY_LENGTH_H
