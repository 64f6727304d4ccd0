/*
 * Holds message texts as constants with a single definition across the translation units that
 * include them. They are pointers, so sizeof gives the pointer's size and a length has to come
 * from the terminating NUL.
 */
#ifndef VORLENT_TEST_CRYPTO_RFC8439_TEXTS_H
#define VORLENT_TEST_CRYPTO_RFC8439_TEXTS_H

// Plaintexts that several RFC 8439 test vectors share.

inline constexpr const char* RFC8439_IETF_TEXT =
    "Any submission to the IETF intended by the Contributor for publication as all or part of an IETF "
    "Internet-Draft or RFC and any statement made within the context of an IETF activity is considered an "
    "\"IETF Contribution\". Such statements include oral statements in IETF sessions, as well as written and "
    "electronic communications made at any time or place, which are addressed to";

// 114 bytes without the NUL, so one 64-byte ChaCha20 block and 50 bytes more.
inline constexpr const char* RFC8439_SUNSCREEN_TEXT =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

// 127 bytes, one short of two 64-byte blocks; no newline follows the last line.
inline constexpr const char* RFC8439_JABBERWOCK_TEXT =
    "'Twas brillig, and the slithy toves\nDid gyre and gimble in the wabe:\nAll mimsy were the borogoves,\nAnd the mome raths outgrabe.";

#endif // VORLENT_TEST_CRYPTO_RFC8439_TEXTS_H
