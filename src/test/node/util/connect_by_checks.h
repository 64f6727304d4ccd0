#ifndef VORLENT_TEST_NODE_UTIL_CONNECT_BY_CHECKS_H
#define VORLENT_TEST_NODE_UTIL_CONNECT_BY_CHECKS_H

#include <chain.h>
#include <coins.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <primitives/block.h>
#include <undo.h>
#include <validation.h>

#include <mutex>
#include <string>

namespace test_chain {

/** The genesis block as the chainstate's tip, with its coins in memory. cs_main. */
inline void StartOnGenesis(ChainstateManager& chainman, Chainstate& cs, size_t cache_bytes)
{
    cs.InitCoinsDB(cache_bytes, /*in_memory=*/true, /*should_wipe=*/false);
    cs.InitCoinsCache(cache_bytes);
    BlockValidationState state;
    CBlockIndex* genesis = nullptr;
    chainman.AcceptBlockHeader(chainman.GetParams().GenesisBlock(), state, &genesis, true);
    cs.m_chain.SetTip(*genesis);
    cs.CoinsTip().SetBestBlock(genesis->GetBlockHash());
}

/**
 * Moves the chainstate onto a child of its tip by the checks of connecting alone, for
 * tests that need a chain in place without block activation. Returns the refusal, or an
 * empty text. Takes cs_main.
 */
inline std::string ConnectByChecks(ChainstateManager& chainman, Chainstate& cs, const CBlock& block)
{
    std::lock_guard<RecursiveMutex> lock{cs_main};
    BlockValidationState state;
    CBlockIndex* index = nullptr;
    if (!chainman.AcceptBlockHeader(block, state, &index, true)) return state.ToString();
    CCoinsViewCache scratch{&cs.CoinsTip()};
    CBlockUndo undo;
    if (!cs.ConnectBlockChecks(block, state, index, scratch, undo, /*just_check=*/true)) return state.ToString();
    scratch.SetBestBlock(block.GetHash());
    if (!scratch.Flush()) return "flush failed";
    cs.m_chain.SetTip(*index);
    return {};
}

} // namespace test_chain

#endif // VORLENT_TEST_NODE_UTIL_CONNECT_BY_CHECKS_H
