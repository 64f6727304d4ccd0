#ifndef VORLENT_OUTPUTTYPE_H
#define VORLENT_OUTPUTTYPE_H

#include <addresstype.h>
#include <pubkey.h>
#include <script/signingprovider.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

/** The address types a user can name. UNKNOWN is for display only and never parses. */
enum class OutputType {
    LEGACY,
    P2SH_SEGWIT,
    BECH32,
    BECH32M,
    UNKNOWN,
};

static constexpr auto OUTPUT_TYPES = std::array{
    OutputType::LEGACY,
    OutputType::P2SH_SEGWIT,
    OutputType::BECH32,
    OutputType::BECH32M,
};

/** Exact, case-sensitive match of a name; nothing for "unknown" or any other text. */
std::optional<OutputType> ParseOutputType(const std::string& str);
const std::string& FormatOutputType(OutputType type);

/**
 * The destination of a key for the type. An uncompressed key has only the legacy form,
 * whatever the type asked for. BECH32M and UNKNOWN are not derived from a key.
 */
CTxDestination GetDestinationForKey(const CPubKey& key, OutputType);

/** Every destination of the key: legacy, then (for a compressed key) wrapped and native witness. */
std::vector<CTxDestination> GetAllDestinationsForKey(const CPubKey& key);

/**
 * The destination of a script for the type, adding the script (and for the witness types
 * its witness program) to the provider's scripts; an entry already there stays. BECH32M and
 * UNKNOWN are not derived from a script.
 */
CTxDestination AddAndGetDestinationForScript(FlatSigningProvider& provider, const CScript& script, OutputType type);

/** The address type of a destination; nothing for those without an address or an anchor. */
std::optional<OutputType> OutputTypeFromDestination(const CTxDestination& dest);

#endif // VORLENT_OUTPUTTYPE_H
