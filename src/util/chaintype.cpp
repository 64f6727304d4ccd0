/*
 * Converts between chain types and their names; the two lists mirror each other, so a new chain
 * needs a line in both.
 */
#include <util/chaintype.h>

#include <cassert>

std::string ChainTypeToString(ChainType chain)
{
    // There is no default case, so a compiler that warns about unhandled enumerators points here
    // when a chain is added.
    switch (chain) {
    case ChainType::MAIN: return "main-kiv";
    case ChainType::TESTNET: return "test-kiv";
    case ChainType::SIGNET: return "signet";
    case ChainType::REGTEST: return "regtest";
    case ChainType::TESTNET4: return "testnet4";
    }
    assert(false);
    return {};
}

std::optional<ChainType> ChainTypeFromString(std::string_view chain)
{
    if (chain == "main" || chain == "main-kiv") return ChainType::MAIN;
    if (chain == "test-kiv") return ChainType::TESTNET;
    if (chain == "signet") return ChainType::SIGNET;
    if (chain == "regtest") return ChainType::REGTEST;
    if (chain == "testnet4") return ChainType::TESTNET4;
    return std::nullopt;
}
