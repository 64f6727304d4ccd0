#ifndef VORLENT_INTERFACES_CHAIN_H
#define VORLENT_INTERFACES_CHAIN_H

#include <primitives/block.h>
#include <uint256.h>

#include <chrono>
#include <cstdint>
#include <memory>

class CBlockUndo;
class CScheduler;
namespace node {
struct NodeContext;
} // namespace node

namespace interfaces {

/** A block's hash and height: how an index names the ends of its data. */
struct BlockKey {
    uint256 hash;
    int height = -1;
};

/** What a block lookup should fill in; each request is a pointer set by its setter. */
class FoundBlock
{
public:
    FoundBlock& hash(uint256& hash)
    {
        m_hash = &hash;
        return *this;
    }
    FoundBlock& height(int& height)
    {
        m_height = &height;
        return *this;
    }
    //! The block's locator, its own hash first.
    FoundBlock& locator(CBlockLocator& locator)
    {
        m_locator = &locator;
        return *this;
    }

    uint256* m_hash = nullptr;
    int* m_height = nullptr;
    CBlockLocator* m_locator = nullptr;
    //! Set by the lookup: whether the block was known.
    mutable bool found = false;
};

/** The per-block record handed to indexes and wallets. Without a block index entry the
 *  position fields keep their "none" values. */
struct BlockInfo {
    const uint256& hash;
    const uint256* prev_hash = nullptr;
    int height = -1;
    int file_number = -1;
    unsigned data_pos = 0;
    const CBlock* data = nullptr;
    const CBlockUndo* undo_data = nullptr;
    //! The greatest block time on the chain up to and including this block.
    unsigned max_chain_time = 0;

    explicit BlockInfo(const uint256& hash) : hash(hash) {}
};

/**
 * The node's chain as its clients (indexes, wallets) see it. Every call takes the locks
 * it needs itself; callers hold none of the node's.
 */
class Chain
{
public:
    virtual ~Chain() = default;

    /** The active chain's block at a height that exists. */
    virtual uint256 getBlockHash(int height) = 0;
    /** Whether the block is known; fills what `block` asks for. */
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;
    /** The node context served, for clients inside the node's process. */
    virtual node::NodeContext* context() { return nullptr; }
};

/** The chain interface of a node; made only by start-up code (and tests), which own the node. */
std::unique_ptr<Chain> MakeChain(node::NodeContext& node);

/** A component that follows the chain inside the node (the wallet loader), held in the
 *  node context's chain clients. Start-up calls registerRpcs, verify, load and start in
 *  that order; shutdown calls flush, then stop, then destroys it. */
class ChainClient
{
public:
    virtual ~ChainClient() = default;
    virtual void registerRpcs() = 0;
    //! False stops start-up.
    virtual bool verify() = 0;
    //! False stops start-up.
    virtual bool load() = 0;
    virtual void start(CScheduler& scheduler) = 0;
    virtual void flush() = 0;
    virtual void stop() = 0;
    virtual void setMockTime(int64_t time) = 0;
    //! Moves the tasks of the scheduler given to start forward.
    virtual void schedulerMockForward(std::chrono::seconds delta_seconds) = 0;
};
} // namespace interfaces

#endif // VORLENT_INTERFACES_CHAIN_H
