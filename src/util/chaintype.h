#ifndef VORLENT_UTIL_CHAINTYPE_H
#define VORLENT_UTIL_CHAINTYPE_H

#include <optional>
#include <string>
#include <string_view>

enum class ChainType {
    MAIN,
    TESTNET,
    SIGNET,
    REGTEST,
    TESTNET4,
};

/** The chain's name: "main-kiv", "test-kiv", "signet", "regtest", "testnet4". */
std::string ChainTypeToString(ChainType chain);

/** The chain a name stands for, exact and case-sensitive; "main" is accepted
 *  as well as "main-kiv". */
std::optional<ChainType> ChainTypeFromString(std::string_view chain);

#endif // VORLENT_UTIL_CHAINTYPE_H
