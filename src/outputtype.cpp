/*
 * Maps address types to names and builds the destination of a key or script in the form a type
 * asks for. The wrapped form is made from the native one: the witness destination becomes a
 * script, and that script's hash becomes the P2SH destination. For scripts, the provider passed in
 * also collects what a signer must later find by hash. The way back from a destination to a type
 * is coarser than the way there.
 */
#include <outputtype.h>

#include <cassert>
#include <variant>

static const std::string OUTPUT_TYPE_STRING_LEGACY = "legacy";
static const std::string OUTPUT_TYPE_STRING_P2SH_SEGWIT = "p2sh-segwit";
static const std::string OUTPUT_TYPE_STRING_BECH32 = "bech32";
static const std::string OUTPUT_TYPE_STRING_BECH32M = "bech32m";
static const std::string OUTPUT_TYPE_STRING_UNKNOWN = "unknown";

std::optional<OutputType> ParseOutputType(const std::string& type)
{
    if (type == OUTPUT_TYPE_STRING_LEGACY) return OutputType::LEGACY;
    if (type == OUTPUT_TYPE_STRING_P2SH_SEGWIT) return OutputType::P2SH_SEGWIT;
    if (type == OUTPUT_TYPE_STRING_BECH32) return OutputType::BECH32;
    if (type == OUTPUT_TYPE_STRING_BECH32M) return OutputType::BECH32M;
    return std::nullopt;
}

// The reference is to a string of static storage, so it outlives the call.
const std::string& FormatOutputType(OutputType type)
{
    switch (type) {
    case OutputType::LEGACY: return OUTPUT_TYPE_STRING_LEGACY;
    case OutputType::P2SH_SEGWIT: return OUTPUT_TYPE_STRING_P2SH_SEGWIT;
    case OutputType::BECH32: return OUTPUT_TYPE_STRING_BECH32;
    case OutputType::BECH32M: return OUTPUT_TYPE_STRING_BECH32M;
    case OutputType::UNKNOWN: return OUTPUT_TYPE_STRING_UNKNOWN;
    }
    assert(false);
}

CTxDestination GetDestinationForKey(const CPubKey& key, OutputType type)
{
    switch (type) {
    case OutputType::LEGACY: return PKHash(key);
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32: {
        if (!key.IsCompressed()) return PKHash(key);
        CTxDestination witdest = WitnessV0KeyHash(key);
        CScript witprog = GetScriptForDestination(witdest);
        if (type == OutputType::P2SH_SEGWIT) return ScriptHash(witprog);
        return witdest;
    }
    // Both types run into the assertion below, so a caller has to rule them out first.
    case OutputType::BECH32M:
    case OutputType::UNKNOWN: {
    } // no default case, so the compiler can warn about missing cases
    }
    assert(false);
}

std::vector<CTxDestination> GetAllDestinationsForKey(const CPubKey& key)
{
    PKHash keyid(key);
    CTxDestination p2pkh{keyid};
    if (key.IsCompressed()) {
        // The witness form reuses the key hash already taken for the legacy one, so the key is
        // hashed once.
        CTxDestination segwit = WitnessV0KeyHash(keyid);
        CTxDestination p2sh = ScriptHash(GetScriptForDestination(segwit));
        return std::vector<CTxDestination>{std::move(p2pkh), std::move(p2sh), std::move(segwit)};
    }
    return std::vector<CTxDestination>{std::move(p2pkh)};
}

CTxDestination AddAndGetDestinationForScript(FlatSigningProvider& provider, const CScript& script, OutputType type)
{
    // An existing entry under the same id stays: the id commits to the script anyway.
    provider.scripts.emplace(CScriptID(script), script);
    switch (type) {
    case OutputType::LEGACY: return ScriptHash(script);
    case OutputType::P2SH_SEGWIT:
    case OutputType::BECH32: {
        CTxDestination witdest = WitnessV0ScriptHash(script);
        CScript witprog = GetScriptForDestination(witdest);
        // Resolving the wrapped form takes two lookups: the script hash leads to this witness
        // program, and the program to the script stored above.
        provider.scripts.emplace(CScriptID(witprog), witprog);
        if (type == OutputType::BECH32) return witdest;
        return ScriptHash(witprog);
    }
    case OutputType::BECH32M:
    case OutputType::UNKNOWN: {
    } // no default case, so the compiler can warn about missing cases
    }
    assert(false);
}

std::optional<OutputType> OutputTypeFromDestination(const CTxDestination& dest)
{
    // A script hash does not show what it wraps, so a destination made for P2SH_SEGWIT comes back
    // as LEGACY.
    if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest)) return OutputType::LEGACY;
    if (std::holds_alternative<WitnessV0KeyHash>(dest) || std::holds_alternative<WitnessV0ScriptHash>(dest)) return OutputType::BECH32;
    // Witness versions from 1 up share the bech32m encoding, so an unknown version belongs here
    // too.
    if (std::holds_alternative<WitnessV1Taproot>(dest) || std::holds_alternative<WitnessUnknown>(dest)) return OutputType::BECH32M;
    return std::nullopt;
}
