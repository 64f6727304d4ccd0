#ifndef VORLENT_SCRIPT_SIGENCODING_H
#define VORLENT_SCRIPT_SIGENCODING_H

#include <script/script_error.h>

#include <vector>

/**
 * Strict DER with a trailing hash-type byte: the encoding of every signature since the
 * strict rules, checked on the bytes alone.
 */
bool IsValidSignatureEncoding(const std::vector<unsigned char>& sig);
/** Strict DER whose S is already low; sets serror to the first rule broken. */
bool IsLowDERSignature(const std::vector<unsigned char>& vchSig, ScriptError* serror);
/** The hash type, without its ANYONECANPAY bit, is ALL, NONE or SINGLE. */
bool IsDefinedHashtypeSignature(const std::vector<unsigned char>& vchSig);
/**
 * The signature encoding rules that the flags switch on; the empty signature always
 * passes. serror (may be null) receives the code of the rule broken.
 */
bool CheckSignatureEncoding(const std::vector<unsigned char>& vchSig, unsigned int flags, ScriptError* serror);

#endif // VORLENT_SCRIPT_SIGENCODING_H
