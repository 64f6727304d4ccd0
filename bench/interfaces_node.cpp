// The chain interface's block reads and the node's transaction broadcast, each against the
// bare call it wraps, over a regtest chainstate built by the test chain builder.
//
// Interfaces/FindBlockData: block reads through the chain interface's data request against
// the floor of the same stored blocks' raw bytes read and decoded from memory
// (x_raw_read_and_decode), and against the node's own block reads (x_read): the request adds a
// block index lookup and the release and retaking of cs_main around the read. On core 7 two runs gave x_read 1.02 and
// 1.01 (about 19 us a block of one or two transactions, read from the page cache).
//
// Interfaces/BroadcastTransaction: 5,000 independent one-input P2WPKH transactions
// submitted through the node's broadcast, relay on to a real peer manager without peers,
// against their bare admissions by the chainstate manager, each side on a fresh pool over
// the same warm coins and signature caches. The floor (x_verify): the bare script verification
// of every input, no cache. The broadcast adds to the bare admission (x_bare) a coins
// lookup per output, a pool lookup, the unbroadcast entry and the announcement to no peer. On core 7 two runs
// gave x_bare 0.98 and 1.01 (70 to 90 us a transaction on a busy machine).
#include "signed_tx.h"
#include "timing.h"

#include <addrman.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <interfaces/chain.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <netgroup.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <node/warnings.h>
#include <streams.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <test/node/util/connect_by_checks.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/translation.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

/** A regtest chainstate on the genesis block in a temporary directory, owned by a node
 *  context, and a builder for its blocks. */
class InterfacesBenchNode
{
public:
    InterfacesBenchNode()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vk_bench_interfaces_XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("no temporary directory");
        m_dir = fs::path{tmpl};
        context.chainman = test_chain::MakeChainman(m_interrupt, *m_params, m_dir, m_notifications);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        cs = &context.chainman->InitializeChainstate(nullptr);
        test_chain::StartOnGenesis(*context.chainman, *cs, 1 << 26);
    }
    ~InterfacesBenchNode()
    {
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            cs->m_mempool = nullptr;
        }
        context.mempool.reset();
        context.chainman.reset();
        fs::remove_all(m_dir);
    }
    ChainstateManager& Chainman() { return *context.chainman; }

    const CChainParams& Params() const { return *m_params; }

private:
    ECC_Context m_ecc;
    const std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    fs::path m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;

public:
    node::NodeContext context;
    Chainstate* cs{nullptr};
    test_chain::TestChainBuilder builder{*m_params};
};

void Interfaces_FindBlockData(benchmark::State& state)
{
    const int blocks = BenchSize(1000, 50);
    InterfacesBenchNode node;
    ChainstateManager& chainman = node.Chainman();
    test_chain::TestChainBuilder& builder = node.builder;
    // Blocks of a few transactions each, so that a read is more than its header.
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
    const auto chain = interfaces::MakeChain(node.context);
    std::vector<double> ratios, floors;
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
        const double t_raw = BestThreadSeconds([&] {
            for (const CBlockIndex* entry : entries) {
                std::vector<uint8_t> raw;
                FlatFilePos pos;
                {
                    std::lock_guard<RecursiveMutex> lock{cs_main};
                    pos = entry->GetDataPos();
                }
                if (!chainman.m_blockman.ReadRawBlockFromDisk(raw, pos)) state.SkipWithError("not read");
                CBlock block;
                SpanReader{raw} >> SER_WITH_WITNESS(block);
                benchmark::DoNotOptimize(block.vtx.data());
            }
        });
        find_total += t_find;
        read_total += t_read;
        ratios.push_back(t_find / t_read);
        floors.push_back(t_find / t_raw);
    }
    const double per = 1e6 / (double(state.iterations()) * blocks);
    state.counters["us_find"] = find_total * per;
    state.counters["us_read"] = read_total * per;
    state.counters["x_raw_read_and_decode"] = MedianRatio(floors);
    state.counters["x_read"] = MedianRatio(ratios);
}
void Interfaces_BroadcastTransaction(benchmark::State& state)
{
    const int count = BenchSize(5000, 100);
    InterfacesBenchNode node;
    node::NodeContext& context = node.context;
    ChainstateManager& chainman = node.Chainman();
    // A peer manager over a connection manager that never starts: no peer to announce to.
    const NetGroupManager netgroup{std::vector<bool>{}};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/0};
    auto connman = std::make_unique<CConnman>(/*seed0=*/1, /*seed1=*/2, addrman, netgroup, node.Params());
    node::Warnings warnings;
    Chainstate* cs = node.cs;
    test_chain::TestChainBuilder& builder = node.builder;
    const auto connect = [&](const CBlock& block) {
        if (const std::string error = test_chain::ConnectByChecks(chainman, *cs, block); !error.empty()) throw std::runtime_error(error);
    };
    for (int i = 0; i < 110; ++i) connect(*builder.Mine());
    std::vector<CTransactionRef> funding;
    for (int h = 1; h * 1000 <= count + 999; ++h) {
        funding.push_back(builder.SpendTo(builder.CoinbaseOutputs(h), std::vector(1000, test_chain::OutputKind::P2WPKH), 100'000));
    }
    connect(*builder.Mine(funding));
    std::vector<CTransactionRef> txs;
    for (const CTransactionRef& fund : funding) {
        for (uint32_t n = 0; n < fund->vout.size() && int(txs.size()) < count; ++n) {
            txs.push_back(builder.SpendTo({COutPoint{fund->GetHash(), n}}, {test_chain::OutputKind::P2WPKH}, 1000));
        }
    }
    const auto fresh_pool = [&] {
        bilingual_str error;
        auto pool = std::make_unique<CTxMemPool>(kernel::MemPoolOptions{}, error);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        cs->m_mempool = pool.get();
        return pool;
    };
    const auto broadcast = [&] {
        context.mempool = fresh_pool();
        // It holds the pool it serves, so it goes with it.
        context.peerman = PeerManager::make(*connman, addrman, nullptr, chainman, *context.mempool, warnings, {});
        const double start = ThreadSeconds();
        std::string error;
        for (const CTransactionRef& tx : txs) {
            if (node::BroadcastTransaction(context, tx, error, 0, /*relay=*/true, /*wait=*/false) != node::TransactionError::OK) {
                state.SkipWithError(error.c_str());
            }
        }
        const double seconds = ThreadSeconds() - start;
        context.peerman.reset();
        return seconds;
    };
    const auto bare = [&] {
        context.mempool = fresh_pool();
        const double start = ThreadSeconds();
        for (const CTransactionRef& tx : txs) {
            if (chainman.ProcessTransaction(tx).m_result_type != MempoolAcceptResult::ResultType::VALID) state.SkipWithError("refused");
        }
        return ThreadSeconds() - start;
    };
    // The floor: the bare script verification of every input, no cache.
    const auto spent = bench_tx::SpentOutputs(funding, txs);
    const auto verify = [&] {
        const double start = ThreadSeconds();
        if (!bench_tx::VerifyInputs(txs, spent)) state.SkipWithError("not verified");
        return ThreadSeconds() - start;
    };
    bare(); // fills the signature and script caches for both sides
    std::vector<double> ratios, floors;
    double broadcast_total = 0, bare_total = 0;
    for (auto _ : state) {
        const double t_broadcast = broadcast();
        const double t_bare = bare();
        broadcast_total += t_broadcast;
        bare_total += t_bare;
        ratios.push_back(t_broadcast / t_bare);
        floors.push_back(t_broadcast / verify());
    }
    const double per = 1e6 / (double(state.iterations()) * count);
    state.counters["us_broadcast"] = broadcast_total * per;
    state.counters["us_bare"] = bare_total * per;
    state.counters["x_verify"] = MedianRatio(floors);
    state.counters["x_bare"] = MedianRatio(ratios);
    // The connection manager's end raises the process-wide SOCKS5 interrupt; later rows need it down.
    connman.reset();
    g_socks5_interrupt.reset();
}
} // namespace

BENCHMARK(Interfaces_FindBlockData)->Name("Interfaces/FindBlockData")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
BENCHMARK(Interfaces_BroadcastTransaction)->Name("Interfaces/BroadcastTransaction")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
