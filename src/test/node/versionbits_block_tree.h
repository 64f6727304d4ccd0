#ifndef VORLENT_TEST_NODE_VERSIONBITS_BLOCK_TREE_H
#define VORLENT_TEST_NODE_VERSIONBITS_BLOCK_TREE_H

#include <arith_uint256.h>
#include <chain.h>
#include <uint256.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

/** Block index entries of a test block tree, with their hashes, kept alive together. */
class VersionBitsBlockTree
{
public:
    /** A child of parent (null: a first block), linked with its skip pointer. */
    CBlockIndex* Add(CBlockIndex* parent, uint32_t time, int32_t version)
    {
        m_hashes.push_back(ArithToUint256(arith_uint256{m_hashes.size() + 1}));
        auto index = std::make_unique<CBlockIndex>();
        index->phashBlock = &m_hashes.back();
        index->pprev = parent;
        index->nHeight = parent ? parent->nHeight + 1 : 0;
        index->nTime = time;
        index->nVersion = version;
        index->nChainWork = (parent ? parent->nChainWork : arith_uint256{}) + arith_uint256{2};
        index->m_chain_tx_count = (parent ? parent->m_chain_tx_count : 0) + 1;
        index->BuildSkip();
        m_blocks.push_back(std::move(index));
        return m_blocks.back().get();
    }

    /** n blocks on top of parent, each from version_of(height), 600 seconds apart. */
    template <typename F>
    CBlockIndex* Extend(CBlockIndex* parent, int n, F version_of)
    {
        for (int i = 0; i < n; ++i) {
            const int height = parent ? parent->nHeight + 1 : 0;
            parent = Add(parent, parent ? parent->nTime + 600 : 1'600'000'000, version_of(height));
        }
        return parent;
    }

    const std::vector<std::unique_ptr<CBlockIndex>>& Blocks() const { return m_blocks; }

private:
    std::deque<uint256> m_hashes;
    std::vector<std::unique_ptr<CBlockIndex>> m_blocks;
};

#endif // VORLENT_TEST_NODE_VERSIONBITS_BLOCK_TREE_H
