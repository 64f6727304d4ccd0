#ifndef VORLENT_RPC_MINING_H
#define VORLENT_RPC_MINING_H

#include <uint256.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

class BlockValidationState;
class CBlock;
class ChainstateManager;
class CRPCTable;
class UniValue;
namespace interfaces {
class Mining;
} // namespace interfaces

/** A proposal's or a submitted block's answer: null when valid, the reason (or "rejected")
 *  when invalid; an error state throws the verification error with the state's text. */
UniValue ValidationStateToResult(const BlockValidationState& state);

/** The pool count part of a long-poll id (the text after the tip hash), cut to 32 bits. */
uint32_t LongPollCount(std::string_view text);

/**
 * Waits, holding no cs_main, until the best block differs from watched_tip or the RPC server
 * stops; once first has passed, and every later step after it, a pool count other than
 * watched_count ends the wait too.
 */
void WaitForLongPoll(const uint256& watched_tip, uint32_t watched_count, interfaces::Mining& miner,
                     std::chrono::milliseconds first, std::chrono::milliseconds later);

/** Drops the cached block template, which points into the chainstate it was built on: for a
 *  process that destroys a node's chainstate and makes another. Takes cs_main. */
void ClearBlockTemplateCache();

/** Grinds the nonce from the block's own, spending max_tries; false when the budget ends or
 *  shutdown is asked, true with no block when the nonces ran out. With process_new_block the
 *  block found goes to the miner's processNewBlock (refused: an internal error thrown). */
bool mineBlock(ChainstateManager& chainman, interfaces::Mining& miner, CBlock&& block, uint64_t& max_tries,
               std::shared_ptr<const CBlock>& block_out, bool process_new_block);

/** Appends the mining commands to t; before the RPC server starts. */
void RegisterMiningRPCCommands(CRPCTable& t);

#endif // VORLENT_RPC_MINING_H
