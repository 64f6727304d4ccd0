#ifndef VORLENT_TEST_FUZZ_CHAINS_H
#define VORLENT_TEST_FUZZ_CHAINS_H

#include <chainparams.h>
#include <util/chaintype.h>

namespace fuzz {

/** Makes the chain the input chose the selected one; selecting it again costs nothing. */
inline void SelectChain(uint8_t choice)
{
    static constexpr ChainType chains[]{ChainType::MAIN, ChainType::TESTNET, ChainType::SIGNET, ChainType::REGTEST, ChainType::TESTNET4};
    static int selected = -1;
    const int pick = choice % 5;
    if (pick != selected) {
        SelectParams(chains[pick]);
        selected = pick;
    }
}

} // namespace fuzz

#endif // VORLENT_TEST_FUZZ_CHAINS_H
