#ifndef VORLENT_SCRIPT_SIGN_MINISCRIPT_H
#define VORLENT_SCRIPT_SIGN_MINISCRIPT_H

#include <script/script.h>
#include <uint256.h>

#include <optional>
#include <vector>

class BaseSignatureCreator;
class SigningProvider;
struct SignatureData;

// Where ProduceSignature hands scripts that no template covers to miniscript. Each returns
// the non-malleable satisfaction stack (without the script itself), or nothing when the
// script is not miniscript or cannot be satisfied.

/** A P2WSH witness script, signed with SigVersion::WITNESS_V0. */
std::optional<std::vector<std::vector<unsigned char>>> SatisfyWitnessV0Script(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& witness_script, SignatureData& sigdata);

/** A tapscript leaf (leaf version 0xc0) with its leaf hash, signed with SigVersion::TAPSCRIPT. */
std::optional<std::vector<std::vector<unsigned char>>> SatisfyTapscriptLeaf(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& leaf, const uint256& leaf_hash, SignatureData& sigdata);

#endif // VORLENT_SCRIPT_SIGN_MINISCRIPT_H
