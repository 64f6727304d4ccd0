#include <script/sign_miniscript.h>

// No miniscript satisfier is built yet: every script is answered "cannot satisfy" and the
// signature data is left as it was. Template signing does not depend on these.

std::optional<std::vector<std::vector<unsigned char>>> SatisfyWitnessV0Script(const SigningProvider&, const BaseSignatureCreator&, const CScript&, SignatureData&)
{
    return std::nullopt;
}

std::optional<std::vector<std::vector<unsigned char>>> SatisfyTapscriptLeaf(const SigningProvider&, const BaseSignatureCreator&, const CScript&, const uint256&, SignatureData&)
{
    return std::nullopt;
}
