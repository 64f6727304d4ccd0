// The memory pool's reported usage covers what it holds for its spent outpoints, also after
// transactions left, and a pool that spends nothing holds nothing for them.
#include <test/alloc/alloc_counter.h>
#include <test/node/txmempool_fixture.h>
#include <txmempool.h>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace {

TEST(MempoolAlloc, SpentOutpointStorageIsCountedAndGivenBack)
{
    // 40 transactions of 100 inputs: 4,000 spent outpoints, some 63 chunks of their nodes.
    constexpr uint32_t TXS = 40;
    constexpr uint32_t INPUTS = 100;
    std::vector<CTransactionRef> txs;
    for (uint32_t t = 0; t < TXS; ++t) {
        std::vector<COutPoint> ins;
        for (uint32_t i = 0; i < INPUTS; ++i) ins.push_back(PoolConfirmed(t * INPUTS + i));
        txs.push_back(PoolTx(ins));
    }
    auto pool = MakeTestPool();
    const size_t empty_usage = pool->DynamicMemoryUsage();
    struct Stage {
        const char* name;
        long long held;   // bytes the pool took from the heap since it was empty, by the counter
        size_t reported;  // its own usage beyond the empty pool's
    };
    std::vector<Stage> stages;
    stages.reserve(3);
    const auto note = [&](const char* name) {
        stages.push_back({name, test_alloc::LiveBytes(), pool->DynamicMemoryUsage() - empty_usage});
    };
    test_alloc::Measure([&] {
        for (const auto& tx : txs) PoolAdd(*pool, PoolEntry(tx, 1000));
        note("full");
        std::lock_guard lock{pool->cs};
        for (uint32_t t = 0; t + 1 < TXS; ++t) pool->removeRecursive(*txs[t], MemPoolRemovalReason::REPLACED);
        note("one transaction left");
        pool->removeRecursive(*txs.back(), MemPoolRemovalReason::REPLACED);
        note("drained");
    });
    // Besides the spent outpoints the pool keeps the bucket arrays of its two hashed indexes
    // (a few hundred bytes for 40 entries) and the storage of its random order (counted).
    constexpr long long INDEX_BUCKETS = 4096;
    for (const Stage& s : stages) {
        SCOPED_TRACE(s.name);
        EXPECT_LE(s.held, static_cast<long long>(s.reported) + INDEX_BUCKETS) << "reported " << s.reported;
    }
    // Drained: the nodes' storage went back to the heap, no chunk of it stays.
    EXPECT_LT(stages.back().held, INDEX_BUCKETS + 1024);
    EXPECT_EQ(pool->m_next_tx_pool.NumAllocatedChunks(), 0u);
}

} // namespace
