// Syncing a chain of small blocks: 1,000 blocks of 20 P2WPKH inputs each (ten spends of two
// coinbase outputs made 100 blocks before), each handed to ProcessNewBlock in a row on a node
// loaded as start-up loads it (on-disk databases, the default cache budget and its flushes,
// three script-check workers beside the caller, validation events queued to a scheduler
// thread). Against the bare signature checks of the same 20,000 inputs on precomputed hashes,
// spread over four running threads: what the blocks cannot avoid. The rest is the fixed cost
// of a block (block and undo appends, coins, index entry, hand-offs, events), which the
// counters give per block in user and system processor time. x_bare_verify_by_block sets it
// against the same checks handed to the threads block by block, each block waited for, through
// barriers that make the caller wait for every thread's wake-up; x_bare_verify_claimed against
// the same blocks with each check claimed by whichever thread comes first, the caller starting at
// once: the hand-offs that connecting blocks one after another cannot avoid. x_check_queue sets
// it against the same checks through a check queue of the node's shape, added a transaction at a
// time: the queue's own wake-ups and end-of-block waits. serial_ms_per_block is what a block costs
// besides its bare checks when the connecting thread does everything alone (no overlap at all).
#include <chain.h>
#include <chainparams.h>
#include <checkqueue.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/chainstate.h>
#include <pubkey.h>
#include <scheduler.h>
#include <script/interpreter.h>
#include <util/batchpriority.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>

#include <benchmark/benchmark.h>

#include "split_work.h"
#include "timing.h"

#include <sys/resource.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int SMALL_BLOCKS_INPUTS{20};
//! Inputs of each spending transaction, so a block has SMALL_BLOCKS_INPUTS / this of them.
constexpr int SMALL_BLOCKS_INPUTS_PER_TX{2};
constexpr int SMALL_BLOCKS_THREADS{4};
//! Blocks whose coinbases the timed blocks spend, and the coinbase maturity they wait out.
constexpr int SMALL_BLOCKS_LEAD{100};

int SmallBlocksCount() { return BenchSize(1000, 10); }

/** One input's check as the reference does it. */
struct SmallBlocksSig {
    CPubKey pubkey;
    uint256 hash;
    std::vector<unsigned char> sig;
};

/** The chain: the lead blocks, then the timed ones, and the signature checks of the latter. */
struct SmallBlocksChain {
    ECC_Context ecc;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    std::vector<SmallBlocksSig> sigs;

    SmallBlocksChain()
    {
        using test_chain::OutputKind;
        test_chain::TestChainBuilder builder{*params};
        test_chain::BlockOptions opts;
        opts.coinbase_kinds.assign(SMALL_BLOCKS_INPUTS, OutputKind::P2WPKH);
        for (int h = 1; h <= SMALL_BLOCKS_LEAD; ++h) builder.Mine({}, opts);
        for (int n = 0; n < SmallBlocksCount(); ++n) {
            const std::vector<COutPoint> coins{builder.CoinbaseOutputs(builder.TipHeight() + 1 - SMALL_BLOCKS_LEAD)};
            if (coins.size() != SMALL_BLOCKS_INPUTS) std::abort();
            std::vector<CTransactionRef> txs;
            for (size_t i = 0; i < coins.size(); i += SMALL_BLOCKS_INPUTS_PER_TX) {
                static_assert(SMALL_BLOCKS_INPUTS_PER_TX == 2);
                txs.push_back(builder.SpendTo({coins[i], coins[i + 1]}, {OutputKind::P2WPKH, OutputKind::P2WPKH}, 1000));
                CollectSigs(builder, *txs.back());
            }
            builder.Mine(txs, opts);
        }
        blocks = builder.ChainTo(builder.TipHash());
    }

    /** The checks of tx's inputs, each verified once here so that the reference cannot pass
     *  on hashes the node would refuse. */
    void CollectSigs(const test_chain::TestChainBuilder& builder, const CTransaction& tx)
    {
        std::vector<CTxOut> spent;
        for (const CTxIn& in : tx.vin) spent.push_back(builder.FindModelCoin(in.prevout).value().coin.out);
        PrecomputedTransactionData txdata;
        txdata.Init(tx, std::vector<CTxOut>{spent});
        for (unsigned int n = 0; n < tx.vin.size(); ++n) {
            const std::vector<std::vector<unsigned char>>& stack = tx.vin[n].scriptWitness.stack;
            if (stack.size() != 2 || stack[0].empty()) std::abort();
            SmallBlocksSig check;
            check.pubkey.Set(stack[1].begin(), stack[1].end());
            check.sig.assign(stack[0].begin(), stack[0].end() - 1);
            const CScript code = CScript() << OP_DUP << OP_HASH160 << ToByteVector(check.pubkey.GetID()) << OP_EQUALVERIFY << OP_CHECKSIG;
            check.hash = SignatureHash(code, tx, n, stack[0].back(), spent[n].nValue, SigVersion::WITNESS_V0, &txdata);
            if (!check.pubkey.Verify(check.hash, check.sig)) std::abort();
            sigs.push_back(std::move(check));
        }
    }

    /** The checks of [begin, end) from begin + first, every step-th. */
    void VerifySome(size_t begin, size_t end, size_t first, size_t step) const
    {
        for (size_t i = begin + first; i < end; i += step) {
            if (!sigs[i].pubkey.Verify(sigs[i].hash, sigs[i].sig)) std::abort();
        }
    }
};

/**
 * The checks of one block at a time on the caller and threads already running, each check
 * claimed by whichever thread comes for it first, as a check queue hands them out: the caller
 * starts at once and at the end waits only for checks other threads took, so a thread that
 * wakes late costs the block nothing. Indices count on across blocks and runs (index i is check
 * i modulo their number), so no counter is ever reset under a running thread.
 */
class SmallBlocksClaimedChecks
{
public:
    SmallBlocksClaimedChecks(int threads, const SmallBlocksChain& chain) : m_chain{chain}
    {
        for (int t = 1; t < threads; ++t) {
            m_threads.emplace_back([this] {
                while (true) {
                    const uint32_t round{m_round.load()};
                    if (m_stop.load()) return;
                    Claim();
                    m_round.wait(round);
                }
            });
        }
    }
    ~SmallBlocksClaimedChecks()
    {
        m_stop.store(true);
        m_round.fetch_add(1);
        m_round.notify_all();
        for (auto& thread : m_threads) thread.join();
    }
    SmallBlocksClaimedChecks(const SmallBlocksClaimedChecks&) = delete;
    SmallBlocksClaimedChecks& operator=(const SmallBlocksClaimedChecks&) = delete;

    /** The next count checks, waited for. */
    void Run(uint64_t count)
    {
        const uint64_t end{m_end.load() + count};
        m_end.store(end);
        m_round.fetch_add(1);
        m_round.notify_all();
        Claim();
        for (uint64_t done{m_done.load()}; done < end; done = m_done.load()) m_done.wait(done);
    }

private:
    void Claim()
    {
        uint64_t i{m_next.load()};
        while (i < m_end.load()) {
            if (!m_next.compare_exchange_weak(i, i + 1)) continue;
            const size_t n{size_t(i % m_chain.sigs.size())};
            m_chain.VerifySome(n, n + 1, 0, 1);
            m_done.fetch_add(1);
            m_done.notify_one();
            i = m_next.load();
        }
    }

    const SmallBlocksChain& m_chain;
    std::atomic<uint64_t> m_end{0};
    std::atomic<uint64_t> m_next{0};
    std::atomic<uint64_t> m_done{0};
    std::atomic<uint32_t> m_round{0};
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
};

/** One input's signature check as a queued check: what a script check costs at the least. */
class SmallBlocksQueuedSig
{
public:
    SmallBlocksQueuedSig(const SmallBlocksChain& chain, size_t index) : m_chain{&chain}, m_index{index} {}
    bool operator()() const
    {
        m_chain->VerifySome(m_index, m_index + 1, 0, 1);
        return true;
    }

private:
    const SmallBlocksChain* m_chain;
    size_t m_index;
};

/** The same checks through a check queue like the node's (its batch size, three workers),
 *  added a transaction's inputs at a time as the blocks carry them and waited for block by
 *  block: the queue's own hand-offs, wake-ups and end-of-block waits with nothing else. */
void RunQueuedChecks(CheckQueue<SmallBlocksQueuedSig>& queue, const SmallBlocksChain& chain)
{
    for (int b = 0; b < SmallBlocksCount(); ++b) {
        CheckQueueControl<SmallBlocksQueuedSig> control{&queue};
        for (int i = 0; i < SMALL_BLOCKS_INPUTS; i += SMALL_BLOCKS_INPUTS_PER_TX) {
            std::vector<SmallBlocksQueuedSig> checks;
            for (int n = 0; n < SMALL_BLOCKS_INPUTS_PER_TX; ++n) checks.emplace_back(chain, size_t(b * SMALL_BLOCKS_INPUTS + i + n));
            control.Add(std::move(checks));
        }
        if (!control.Wait()) std::abort();
    }
}

/** A node in a fresh directory, loaded as start-up loads it and standing on the lead blocks. */
class SmallBlocksNode
{
public:
    explicit SmallBlocksNode(const SmallBlocksChain& chain, int script_workers = SMALL_BLOCKS_THREADS - 1)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vk_bench_small_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        m_dir = fs::path(tmpl);
        // Started as the node starts its own.
        m_scheduler.m_service_thread = std::thread([this] {
            ScheduleBatchPriority();
            m_scheduler.serviceQueue();
        });
        m_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
        m_chainman = test_chain::MakeChainman(m_interrupt, *chain.params, m_dir, m_notifications, script_workers,
                                              [&](kernel::ChainstateManagerOpts& opts) {
                                                  opts.event_signals = m_signals.get();
                                                  // Off as on the public networks: regtest's debug walk of the
                                                  // whole index after every block would make a sync quadratic.
                                                  opts.check_block_index = 0;
                                              });
        const node::CacheSizes sizes{node::CalculateCacheSizes(ArgsManager{}, 0)};
        if (std::get<0>(node::LoadChainstate(*m_chainman, sizes, {})) != node::ChainstateLoadOutcome::SUCCESS) std::abort();
        BlockValidationState state;
        if (!m_chainman->ActiveChainstate().ActivateBestChain(state)) std::abort();
        for (int i = 0; i < SMALL_BLOCKS_LEAD; ++i) Process(chain.blocks[i]);
        m_signals->SyncWithValidationInterfaceQueue();
    }
    ~SmallBlocksNode()
    {
        m_signals->SyncWithValidationInterfaceQueue();
        m_scheduler.stop();
        m_chainman.reset();
        m_signals.reset();
        std::filesystem::remove_all(m_dir);
    }

    void Process(const std::shared_ptr<const CBlock>& block)
    {
        bool new_block{false};
        if (!m_chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, &new_block) || !new_block) {
            std::abort();
        }
    }
    int Height() const
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_chainman->ActiveChain().Height();
    }

private:
    fs::path m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    CScheduler m_scheduler;
    std::unique_ptr<ValidationSignals> m_signals;
    std::unique_ptr<ChainstateManager> m_chainman;
};

struct ProcessorTimes {
    double user{0};
    double system{0};
};

ProcessorTimes ProcessTimes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Each iteration syncs the chain once on a fresh node, then times the reference five times
// (once in a smoke run) and takes the best; the ratio is the median over the iterations.
void ConnectSmallBlocks(benchmark::State& state)
{
    const SmallBlocksChain chain;
    // The reference: every check split over the caller and three threads already running.
    SplitWork verifier{SMALL_BLOCKS_THREADS, [&chain](size_t first, size_t step) { chain.VerifySome(0, chain.sigs.size(), first, step); }};
    // The same checks handed to the threads block by block, each block's waited for before
    // the next: the floor of a chain connected in a row, whose blocks cannot overlap.
    size_t block{0};
    SplitWork per_block{SMALL_BLOCKS_THREADS, [&chain, &block](size_t first, size_t step) {
                            chain.VerifySome(block * SMALL_BLOCKS_INPUTS, (block + 1) * SMALL_BLOCKS_INPUTS, first, step);
                        }};
    // The same again with every check claimed as it comes: the floor of that hand-off.
    SmallBlocksClaimedChecks claimed{SMALL_BLOCKS_THREADS, chain};
    // And through a check queue: the floor of the queue's hand-offs.
    CheckQueue<SmallBlocksQueuedSig> queue{/*batch_size=*/128, SMALL_BLOCKS_THREADS - 1};
    std::vector<double> ratios, block_ratios, claimed_ratios, queue_ratios;
    double queue_seconds{0}, serial_seconds{0};
    double user{0}, system{0}, wall{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto node = std::make_unique<SmallBlocksNode>(chain);
        state.ResumeTiming();
        const ProcessorTimes before{ProcessTimes()};
        const auto start{std::chrono::steady_clock::now()};
        for (size_t i = SMALL_BLOCKS_LEAD; i < chain.blocks.size(); ++i) node->Process(chain.blocks[i]);
        const double connect{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
        const ProcessorTimes after{ProcessTimes()};
        state.PauseTiming();
        if (node->Height() != int(chain.blocks.size())) std::abort();
        node.reset();
        // The same blocks with every check on the connecting thread, less the bare checks on
        // one thread: what a block costs besides its checks, none of it overlapped. Both in the
        // thread's processor time, which a preempted moment does not inflate.
        auto alone = std::make_unique<SmallBlocksNode>(chain, /*script_workers=*/0);
        const double alone_start{ThreadSeconds()};
        for (size_t i = SMALL_BLOCKS_LEAD; i < chain.blocks.size(); ++i) alone->Process(chain.blocks[i]);
        const double alone_connect{ThreadSeconds() - alone_start};
        alone.reset();
        const double bare_start{ThreadSeconds()};
        chain.VerifySome(0, chain.sigs.size(), 0, 1);
        serial_seconds += alone_connect - (ThreadSeconds() - bare_start);
        const double queued{BestSeconds([&] { RunQueuedChecks(queue, chain); })};
        queue_ratios.push_back(connect / queued);
        queue_seconds += queued;
        const double verify{BestSeconds([&] { verifier.Run(); })};
        ratios.push_back(connect / verify);
        block_ratios.push_back(connect / BestSeconds([&] {
            for (block = 0; block < size_t(SmallBlocksCount()); ++block) per_block.Run();
        }));
        claimed_ratios.push_back(connect / BestSeconds([&] {
            for (int b = 0; b < SmallBlocksCount(); ++b) claimed.Run(SMALL_BLOCKS_INPUTS);
        }));
        wall += connect;
        user += after.user - before.user;
        system += after.system - before.system;
        state.ResumeTiming();
    }
    const double per_block_ms{1e3 / double(state.iterations()) / double(SmallBlocksCount())};
    state.counters["x_bare_verify"] = MedianRatio(std::move(ratios));
    state.counters["x_bare_verify_by_block"] = MedianRatio(std::move(block_ratios));
    state.counters["x_bare_verify_claimed"] = MedianRatio(std::move(claimed_ratios));
    state.counters["x_check_queue"] = MedianRatio(std::move(queue_ratios));
    state.counters["block_ms"] = wall * per_block_ms;
    state.counters["queue_ms_per_block"] = queue_seconds * per_block_ms;
    state.counters["serial_ms_per_block"] = serial_seconds * per_block_ms;
    state.counters["user_ms_per_block"] = user * per_block_ms;
    state.counters["sys_ms_per_block"] = system * per_block_ms;
    state.counters["inputs"] = double(chain.sigs.size());
}

} // namespace

BENCHMARK(ConnectSmallBlocks)->Name("Validation/ConnectSmallBlocks")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1))->UseRealTime();
