// mempool.dat as a damaged disk or a hostile hand may leave it, loaded into a fresh pool
// on a regtest chain of its genesis alone. Whatever the file did to the pool, that pool
// written out and read back into another gives the same deltas and unbroadcast set.
#include <test/fuzz/fuzz.h>

#include <chainparams.h>
#include <consensus/validation.h>
#include <kernel/chainstatemanager_opts.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <node/mempool_persist.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {
struct MempoolLoadFuzzNode {
    fs::path dir;
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    std::unique_ptr<ChainstateManager> chainman;
    Chainstate* chainstate{nullptr};
};

// Kept for the whole process (reachable, so no leak report) and never torn down: the
// harness ends with the process.
MempoolLoadFuzzNode* g_mempool_load_node{nullptr};

void MempoolLoadFuzzInit()
{
    std::string tmpl = (std::filesystem::temp_directory_path() / "vk_fuzz_mempool_XXXXXX").string();
    assert(mkdtemp(tmpl.data()) != nullptr);
    static const fs::path dir{fs::PathFromString(tmpl)};
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    });
    auto* node = new MempoolLoadFuzzNode;
    node->dir = dir;
    fs::create_directories(dir / "blocks");
    kernel::ChainstateManagerOpts opts{.chain_params = *node->params, .datadir = dir, .kernel_notifications = node->notifications};
    node::BlockManager::Options blocks_opts{.chain_params = *node->params, .blocks_directory = dir / "blocks", .kernel_notifications = node->notifications};
    node->chainman = std::make_unique<ChainstateManager>(node->interrupt, std::move(opts), std::move(blocks_opts));
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        node->chainstate = &node->chainman->InitializeChainstate(nullptr);
        node->chainstate->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        node->chainstate->InitCoinsCache(1 << 20);
        assert(node->chainstate->LoadGenesisBlock());
    }
    BlockValidationState state;
    assert(node->chainstate->ActivateBestChain(state));
    SetMockTime(node->params->GenesisBlock().nTime + 3600);
    g_mempool_load_node = node;
}

/** A stream over the bytes, in a file of its own. */
FILE* MempoolLoadFuzzFile(Span<const uint8_t> bytes)
{
    FILE* f = std::tmpfile();
    assert(f != nullptr);
    if (!bytes.empty()) assert(std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size());
    std::rewind(f);
    return f;
}

std::unique_ptr<CTxMemPool> MempoolLoadFuzzPool()
{
    bilingual_str error;
    auto pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
    std::lock_guard<RecursiveMutex> lock{cs_main};
    g_mempool_load_node->chainstate->m_mempool = pool.get();
    return pool;
}
} // namespace

FUZZ_TARGET_INIT(mempool_load, MempoolLoadFuzzInit)
{
    if (buffer.empty()) return;
    Chainstate& chainstate = *g_mempool_load_node->chainstate;
    const uint8_t flags = buffer[0];
    const auto file_bytes = buffer.subspan(1);

    auto pool = MempoolLoadFuzzPool();
    node::ImportMempoolOptions opts{
        .open_file = [&](const fs::path&, const char*) { return MempoolLoadFuzzFile(file_bytes); },
        .use_current_time = (flags & 1) != 0,
        .apply_fee_delta_priority = (flags & 2) == 0,
        .apply_unbroadcast_set = (flags & 4) == 0,
    };
    (void)node::LoadMempool(*pool, "mempool.dat", chainstate, std::move(opts));

    const fs::path dump_path = g_mempool_load_node->dir / "mempool.dat";
    assert(node::DumpMempool(*pool, dump_path, fsbridge::fopen, /*skip_file_commit=*/true));

    auto again = MempoolLoadFuzzPool();
    assert(node::LoadMempool(*again, dump_path, chainstate, {}));
    assert(again->FeeDeltas() == pool->FeeDeltas());
    assert(again->GetUnbroadcastTxs() == pool->GetUnbroadcastTxs());
    assert(again->size() == pool->size());
    std::lock_guard<RecursiveMutex> lock{cs_main};
    chainstate.m_mempool = nullptr;
}
