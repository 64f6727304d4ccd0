// Block reads through the chain interface's data request against the bare reads of the
// same stored blocks: the request adds a block index lookup and the release and retaking
// of cs_main around the read. On core 7 two runs gave x_read 1.01 and 1.03 (about 20 us a
// block of one or two transactions, read from the page cache).
#include "timing.h"

#include <chainparams.h>
#include <consensus/validation.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/node/util/connect_by_checks.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

void Interfaces_FindBlockData(benchmark::State& state)
{
    const int blocks = BenchSize(1000, 50);
    ECC_Context ecc;
    const auto params = CChainParams::RegTest({});
    std::string tmpl = (std::filesystem::temp_directory_path() / "vk_bench_findblock_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("no temporary directory");
    const fs::path dir{tmpl};
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    node::NodeContext context;
    context.chainman = test_chain::MakeChainman(interrupt, *params, dir, notifications);
    ChainstateManager& chainman = *context.chainman;
    Chainstate* cs;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        cs = &chainman.InitializeChainstate(nullptr);
        test_chain::StartOnGenesis(chainman, *cs, 1 << 24);
    }
    // Blocks of a few transactions each, so that a read is more than its header.
    test_chain::TestChainBuilder builder{*params};
    std::vector<uint256> hashes;
    for (int i = 0; i < blocks; ++i) {
        std::vector<CTransactionRef> txs;
        if (i >= 101) txs.push_back(builder.SpendTo(builder.CoinbaseOutputs(i - 100), std::vector(4, test_chain::OutputKind::P2WPKH), 1000));
        const auto block = builder.Mine(txs);
        // Stored with its index entry; connecting it would add nothing to the reads.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        BlockValidationState block_state;
        CBlockIndex* index = nullptr;
        if (!chainman.AcceptBlockHeader(*block, block_state, &index, true)) throw std::runtime_error(block_state.ToString());
        chainman.ReceivedBlockTransactions(*block, index, chainman.m_blockman.SaveBlockToDisk(*block, index->nHeight));
        hashes.push_back(block->GetHash());
    }
    std::vector<const CBlockIndex*> entries;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        for (const uint256& hash : hashes) entries.push_back(chainman.m_blockman.LookupBlockIndex(hash));
    }
    const auto chain = interfaces::MakeChain(context);
    std::vector<double> ratios;
    double find_total = 0, read_total = 0;
    for (auto _ : state) {
        const double t_find = BestThreadSeconds([&] {
            for (const uint256& hash : hashes) {
                CBlock block;
                if (!chain->findBlock(hash, interfaces::FoundBlock().data(block)) || block.vtx.empty()) state.SkipWithError("not read");
                benchmark::DoNotOptimize(block.vtx.data());
            }
        });
        const double t_read = BestThreadSeconds([&] {
            for (const CBlockIndex* entry : entries) {
                CBlock block;
                if (!chainman.m_blockman.ReadBlockFromDisk(block, *entry)) state.SkipWithError("not read");
                benchmark::DoNotOptimize(block.vtx.data());
            }
        });
        find_total += t_find;
        read_total += t_read;
        ratios.push_back(t_find / t_read);
    }
    const double per = 1e6 / (double(state.iterations()) * blocks);
    state.counters["us_find"] = find_total * per;
    state.counters["us_read"] = read_total * per;
    state.counters["x_read"] = MedianRatio(ratios);
    context.chainman.reset();
    fs::remove_all(dir);
}
} // namespace

BENCHMARK(Interfaces_FindBlockData)->Name("Interfaces/FindBlockData")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
