#include <interfaces/chain.h>

#include <chain.h>
#include <kernel/cs_main.h>
#include <node/context.h>
#include <sync.h>
#include <util/check.h>
#include <validation.h>

#include <memory>

namespace node {
namespace {
bool FillBlock(const CBlockIndex* index, const interfaces::FoundBlock& block) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    if (!index) {
        block.found = false;
        return false;
    }
    if (block.m_hash) *block.m_hash = index->GetBlockHash();
    if (block.m_height) *block.m_height = index->nHeight;
    if (block.m_locator) *block.m_locator = GetLocator(index);
    block.found = true;
    return true;
}
} // namespace

class ChainImpl : public interfaces::Chain
{
public:
    explicit ChainImpl(NodeContext& node) : m_node{node} {}

    uint256 getBlockHash(int height) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        const CBlockIndex* block = chainman().ActiveChain()[height];
        Assert(block);
        return block->GetBlockHash();
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        std::lock_guard<RecursiveMutex> lock{::cs_main};
        return FillBlock(chainman().m_blockman.LookupBlockIndex(hash), block);
    }
    NodeContext* context() override { return &m_node; }

private:
    ChainstateManager& chainman() { return *Assert(m_node.chainman); }

    NodeContext& m_node;
};
} // namespace node

namespace interfaces {
std::unique_ptr<Chain> MakeChain(node::NodeContext& node) { return std::make_unique<node::ChainImpl>(node); }
} // namespace interfaces
