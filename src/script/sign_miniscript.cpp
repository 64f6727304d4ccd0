/*
 * Decodes a script into a miniscript tree and satisfies that tree, with one context object serving
 * both steps. The two public functions differ in the context they build, which fixes the key type
 * and signature version.
 */
#include <script/sign_miniscript.h>

#include <script/miniscript.h>
#include <script/sign_miniscript_contexts.h>

namespace {

template <typename Ctx>
std::optional<std::vector<std::vector<unsigned char>>> SatisfyWith(const CScript& script, const Ctx& ctx)
{
    const auto node = miniscript::FromScript(script, ctx);
    if (!node) return std::nullopt;
    std::vector<std::vector<unsigned char>> stack;
    // The true demands a non-malleable satisfaction. On failure the partial stack is dropped, but
    // signatures already recorded through ctx stay in the signature data.
    if (node->Satisfy(ctx, stack, true) != miniscript::Availability::YES) return std::nullopt;
    return stack;
}

} // namespace

std::optional<std::vector<std::vector<unsigned char>>> SatisfyWitnessV0Script(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& witness_script, SignatureData& sigdata)
{
    return SatisfyWith(witness_script, WitnessV0ScriptSatisfier(provider, sigdata, creator, witness_script));
}

std::optional<std::vector<std::vector<unsigned char>>> SatisfyTapscriptLeaf(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& leaf, const uint256& leaf_hash, SignatureData& sigdata)
{
    return SatisfyWith(leaf, TapscriptSatisfier(provider, sigdata, creator, leaf, leaf_hash));
}
