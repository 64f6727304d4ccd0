#ifndef VORLENT_SCRIPT_SIGN_ROUTINES_H
#define VORLENT_SCRIPT_SIGN_ROUTINES_H

#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script.h>

#include <vector>

class BaseSignatureCreator;
class SigningProvider;
struct SignatureData;

// The per-key steps shared by the template solver and the miniscript satisfier contexts.

/**
 * One ECDSA signature for `pubkey`: reused from `sigdata.signatures` when present, else made
 * by the creator and recorded there; a key that cannot sign goes to `missing_sigs`. Records
 * the key's origin when the provider knows it.
 */
bool CreateSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider, std::vector<unsigned char>& sig_out, const CPubKey& pubkey, const CScript& scriptcode, SigVersion sigversion);

/** The public key of an id, from the signature data first and the provider last. */
bool GetPubKey(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& address, CPubKey& pubkey);

/** A script by id, from the provider, else the data's redeem or witness script. */
bool GetCScript(const SigningProvider& provider, const SignatureData& sigdata, const CScriptID& scriptid, CScript& script);

#endif // VORLENT_SCRIPT_SIGN_ROUTINES_H
