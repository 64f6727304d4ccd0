#ifndef VORLENT_INTERFACES_MINING_H
#define VORLENT_INTERFACES_MINING_H

// How miners and the mining commands reach the node: templates on the tip and submitted
// blocks, both through the node's own chainstate. The header sits with the chain
// interface's, below the RPC layer that calls it.

#include <node/miner.h>
#include <primitives/block.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <optional>

class BlockValidationState;
class CScript;

namespace node {
struct NodeContext;

/** What the caller of createNewBlock asks of the template. */
struct BlockCreateOptions {
    //! False: the coinbase only.
    bool use_mempool{true};
    //! Weight and signature operations left free for the caller's coinbase.
    uint64_t coinbase_max_additional_weight{4'000};
    uint64_t coinbase_output_max_additional_sigops{400};
};
} // namespace node

namespace interfaces {

/** Every call reads the node's components as they are at that moment; any thread may call. */
class Mining
{
public:
    virtual ~Mining() = default;

    //! False only on the main chain.
    virtual bool isTestChain() = 0;
    virtual bool isInitialBlockDownload() = 0;
    //! None while the active chain is empty.
    virtual std::optional<uint256> getTipHash() = 0;
    /** A template on the tip paying script_pub_key, built with the node's -blockmaxweight,
     *  -blockmintxfee and -printpriority. Throws when the template fails its validity test. */
    virtual std::unique_ptr<node::CBlockTemplate> createNewBlock(const CScript& script_pub_key,
                                                                 const node::BlockCreateOptions& options = {}) = 0;
    /** Processes the block as forced and with its proof of work checked; new_block says
     *  whether it was new. */
    virtual bool processNewBlock(const std::shared_ptr<const CBlock>& block, bool* new_block) = 0;
    virtual unsigned int getTransactionsUpdated() = 0;
    /** Whether the block would connect on the current tip, proof of work aside. A block on
     *  another parent fails in error mode, keeping an earlier reason of the state. */
    virtual bool testBlockValidity(const CBlock& block, bool check_merkle_root, BlockValidationState& state) = 0;
    virtual node::NodeContext* context() { return nullptr; }
};

/** The mining interface of a node, which must outlive it. */
std::unique_ptr<Mining> MakeMining(node::NodeContext& node);
} // namespace interfaces

#endif // VORLENT_INTERFACES_MINING_H
