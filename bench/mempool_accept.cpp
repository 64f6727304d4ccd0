// Admission of 5,000 independent one-input transactions into the pool against the bare
// script verification of the same inputs on precomputed data. The policy check verifies
// each signature once; the consensus check must find it in the signature cache, so the
// ratio stays near one signature check per input plus the admission's bookkeeping.
//
// x_floor is the script-side work that admission cannot skip, timed alone in the same run
// (AcceptBench::Floor): building the precomputed data, the three salted hashers of every
// attempt's views (six freshly seeded random contexts), and both script checks through the
// signature and script caches. It comes to 1.2x the bare check in time and, counted by
// callgrind, 1.24x in instructions, against 1.30x for the whole admission. The rest (coin
// fetch, policy checks, the entry with its pool indexes, the event) is few instructions that
// cost more time: they touch the coins cache, both 32 MiB caches and the pool's indexes.
// Each admission's event wakes the signals thread. On the one core of this run that thread
// preempted the admission at every wake and left it cold caches, worth 0.3-0.4x of the ratio
// while a timed wait for an already due task made it wake twice. Started as the node starts
// it, it runs as batch work and waits for the admission's slice: about 240 context switches
// per 5,000 admissions, against 18,500 with the double wake and 9,900 without it.
#include "timing.h"

#include <chainparams.h>
#include <consensus/validation.h>
#include <hash.h>
#include <kernel/cs_main.h>
#include <kernel/mempool_options.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <pubkey.h>
#include <random.h>
#include <scheduler.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/batchpriority.h>
#include <util/fs.h>
#include <util/hasher.h>
#include <util/signalinterrupt.h>
#include <validation.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

/** Transactions per round; a smoke run admits a hundred. */
int AcceptBenchTxs() { return BenchSize(5000, 100); }
constexpr CAmount ACCEPT_COIN_VALUE{100'000};

/** One signed spend with what the bare check needs. */
struct AcceptBenchTx {
    CTransactionRef tx;
    CTxOut spent;
    PrecomputedTransactionData txdata;
};

/** A chainstate at the genesis block whose coins cache holds the funding coins, with a
 *  pool whose events a scheduler thread takes. */
class AcceptBench
{
public:
    explicit AcceptBench(bool taproot) : m_taproot{taproot}
    {
        m_dir = fs::temp_directory_path() / fs::u8path("vk_bench_accept_" + FastRandomContext{}.Random256().ToString().substr(0, 12));
        fs::create_directories(m_dir / "blocks");
        // Started as the node starts its own.
        m_scheduler.m_service_thread = std::thread([this] {
            ScheduleBatchPriority();
            m_scheduler.serviceQueue();
        });
        m_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(m_scheduler));
        kernel::ChainstateManagerOpts opts{.chain_params = *m_params, .datadir = m_dir, .kernel_notifications = m_notifications,
                                           .script_exec_cache_bytes = 32 << 20, .sig_cache_bytes = 32 << 20};
        m_chainman = std::make_unique<ChainstateManager>(
            m_interrupt, std::move(opts),
            node::BlockManager::Options{.chain_params = *m_params, .blocks_directory = m_dir / "blocks", .kernel_notifications = m_notifications});
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs = &m_chainman->InitializeChainstate(nullptr);
        m_cs->InitCoinsDB(1 << 20, /*in_memory=*/true, /*should_wipe=*/false);
        m_cs->InitCoinsCache(256 << 20);
        m_cs->LoadGenesisBlock();
        CBlockIndex* genesis = m_chainman->m_blockman.LookupBlockIndex(m_params->GenesisBlock().GetHash());
        m_cs->m_chain.SetTip(*genesis);

        m_key = GenerateRandomKey();
        const CPubKey pub = m_key.GetPubKey();
        if (m_taproot) {
            const XOnlyPubKey xpub{pub};
            m_spk = CScript() << OP_1 << std::vector<unsigned char>(xpub.begin(), xpub.end());
        } else {
            std::vector<unsigned char> id(20);
            CHash160().Write(pub).Finalize(id);
            m_spk = CScript() << OP_0 << id;
            m_code = CScript() << OP_DUP << OP_HASH160 << id << OP_EQUALVERIFY << OP_CHECKSIG;
        }
        CCoinsViewCache& tip = m_cs->CoinsTip();
        for (int i = 0; i < AcceptBenchTxs(); ++i) {
            const COutPoint out{Txid::FromUint256(FastRandomContext{}.Random256()), 0};
            tip.AddCoin(out, Coin{CTxOut{ACCEPT_COIN_VALUE, m_spk}, 1, false}, false);
            m_funding.push_back(out);
        }
        tip.SetBestBlock(genesis->GetBlockHash());
    }

    ~AcceptBench()
    {
        m_signals->SyncWithValidationInterfaceQueue();
        m_scheduler.stop();
        if (m_cs) m_cs->m_mempool = nullptr;
        m_pool.reset();
        m_chainman.reset();
        m_signals.reset();
        fs::remove_all(m_dir);
    }

    /** New signed spends of every funding coin; round makes them differ between calls. */
    std::vector<AcceptBenchTx> MakeTxs(int round)
    {
        std::vector<AcceptBenchTx> txs(m_funding.size());
        for (size_t i = 0; i < m_funding.size(); ++i) {
            CMutableTransaction mtx;
            mtx.version = 2;
            mtx.vin.emplace_back(m_funding[i]);
            mtx.vout.emplace_back(ACCEPT_COIN_VALUE - 1000 - round, m_spk);
            const CTxOut spent{ACCEPT_COIN_VALUE, m_spk};
            PrecomputedTransactionData signdata;
            signdata.Init(mtx, {spent}, /*force=*/true);
            std::vector<unsigned char> sig;
            if (m_taproot) {
                ScriptExecutionData execdata;
                execdata.m_annex_init = true;
                uint256 hash;
                SignatureHashSchnorr(hash, execdata, mtx, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT, signdata, MissingDataBehavior::FAIL);
                sig.resize(64);
                m_key.SignSchnorr(hash, sig, nullptr, uint256::ONE);
                mtx.vin[0].scriptWitness.stack = {sig};
            } else {
                const uint256 hash = SignatureHash(m_code, mtx, 0, SIGHASH_ALL, spent.nValue, SigVersion::WITNESS_V0, &signdata);
                m_key.Sign(hash, sig);
                sig.push_back(SIGHASH_ALL);
                const CPubKey pub = m_key.GetPubKey();
                mtx.vin[0].scriptWitness.stack = {sig, std::vector<unsigned char>(pub.begin(), pub.end())};
            }
            txs[i].tx = MakeTransactionRef(std::move(mtx));
            txs[i].spent = spent;
            txs[i].txdata.Init(*txs[i].tx, {spent});
        }
        return txs;
    }

    void NewPool()
    {
        m_signals->SyncWithValidationInterfaceQueue();
        kernel::MemPoolOptions opts;
        opts.signals = m_signals.get();
        bilingual_str error;
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_cs->m_mempool = nullptr;
        m_pool = std::make_unique<CTxMemPool>(opts, error);
        m_cs->m_mempool = m_pool.get();
    }

    /** Processor seconds to admit every transaction; false when one was refused. */
    bool Accept(const std::vector<AcceptBenchTx>& txs, double& seconds)
    {
        bool ok{true};
        const double start = ThreadSeconds();
        for (const AcceptBenchTx& t : txs) {
            ok &= m_chainman->ProcessTransaction(t.tx).m_result_type == MempoolAcceptResult::ResultType::VALID;
        }
        seconds = ThreadSeconds() - start;
        return ok;
    }

    /** Processor seconds of the bare script checks on data computed beforehand: the floor of
     *  admission, which has to run each input's script with its signature check at least once
     *  and besides looks up the coin, computes that data, checks policy and adds the entry. */
    static bool Verify(const std::vector<AcceptBenchTx>& txs, double& seconds)
    {
        bool ok{true};
        const double start = ThreadSeconds();
        for (const AcceptBenchTx& t : txs) {
            const GenericTransactionSignatureChecker<CTransaction> checker(&*t.tx, 0, t.spent.nValue, t.txdata, MissingDataBehavior::FAIL);
            ok &= VerifyScript(t.tx->vin[0].scriptSig, t.spent.scriptPubKey, &t.tx->vin[0].scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS, checker);
        }
        seconds = ThreadSeconds() - start;
        return ok;
    }

    /** Processor seconds of the script work admission cannot skip, on its own: the floor
     *  that the bare check leaves out. Per transaction: the precomputed data built from the
     *  transaction; the three salted outpoint hashers every attempt constructs (the pool view's
     *  package-coin map and its non-base set, and the admission view's coins cache), each keyed
     *  from two freshly seeded random contexts; the policy check through the caches (a script
     *  cache miss, the script with its signature check, the signature stored); and the
     *  consensus re-check under the block flags (a script cache miss, the script again, the
     *  signature found in the cache, the script cache entry stored). Left out, so that this
     *  stays a lower bound: the coin fetches, the policy checks, the entry, its pool indexes
     *  and the event. */
    bool Floor(const std::vector<AcceptBenchTx>& txs, double& seconds)
    {
        uint32_t block_flags;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            block_flags = GetBlockScriptFlags(*m_cs->m_chain.Tip(), *m_chainman);
        }
        bool ok{true};
        const double start = ThreadSeconds();
        for (const AcceptBenchTx& t : txs) {
            const CTransaction& tx = *t.tx;
            PrecomputedTransactionData txdata;
            txdata.Init(tx, {t.spent});
            const SaltedOutpointHasher view_coins, package_coins, non_base;
            benchmark::DoNotOptimize(view_coins(tx.vin[0].prevout) ^ package_coins(tx.vin[0].prevout) ^ non_base(tx.vin[0].prevout));
            for (const auto& [flags, store_script] : {std::pair{STANDARD_SCRIPT_VERIFY_FLAGS, false}, std::pair{block_flags, true}}) {
                const uint256 entry = m_floor_cache.ScriptExecutionEntry(tx, flags);
                ok &= !m_floor_cache.m_script_execution_cache.Contains(entry, !store_script);
                const CachingTransactionSignatureChecker checker(&tx, 0, t.spent.nValue, /*store=*/true, m_floor_cache.m_signature_cache, txdata);
                ok &= VerifyScript(tx.vin[0].scriptSig, t.spent.scriptPubKey, &tx.vin[0].scriptWitness, flags, checker);
                if (store_script) m_floor_cache.m_script_execution_cache.Insert(entry);
            }
        }
        seconds = ThreadSeconds() - start;
        return ok;
    }

private:
    /** The floor's caches, as large as the chainstate manager's. */
    ValidationCache m_floor_cache{32 << 20, 32 << 20};
    bool m_taproot;
    ECC_Context m_ecc;
    fs::path m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    CScheduler m_scheduler;
    std::unique_ptr<ValidationSignals> m_signals;
    std::unique_ptr<ChainstateManager> m_chainman;
    std::unique_ptr<CTxMemPool> m_pool;
    Chainstate* m_cs{nullptr};
    CKey m_key;
    CScript m_spk;
    CScript m_code;
    std::vector<COutPoint> m_funding;
};

void MempoolAcceptRows(benchmark::State& state, bool taproot)
{
    AcceptBench bench{taproot};
    std::vector<double> ratios;
    std::vector<double> floor_ratios;
    double accept_total{0};
    double verify_total{0};
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        const std::vector<AcceptBenchTx> txs = bench.MakeTxs(round++);
        bench.NewPool();
        state.ResumeTiming();
        double verify_s{0};
        double floor_s{0};
        double accept_s{0};
        if (!AcceptBench::Verify(txs, verify_s)) state.SkipWithError("a bare script check failed");
        if (!bench.Floor(txs, floor_s)) state.SkipWithError("a floor script check failed");
        if (!bench.Accept(txs, accept_s)) state.SkipWithError("a transaction was refused");
        accept_total += accept_s;
        verify_total += verify_s;
        ratios.push_back(accept_s / verify_s);
        floor_ratios.push_back(floor_s / verify_s);
    }
    const double per = 1e6 / (AcceptBenchTxs() * static_cast<double>(ratios.size()));
    state.counters["us_accept"] = accept_total * per;
    state.counters["us_verify"] = verify_total * per;
    state.counters["x_verify"] = MedianRatio(ratios);
    state.counters["x_floor"] = MedianRatio(floor_ratios);
}

void Mempool_Accept5000(benchmark::State& state) { MempoolAcceptRows(state, false); }
void Mempool_Accept5000Taproot(benchmark::State& state) { MempoolAcceptRows(state, true); }

} // namespace

BENCHMARK(Mempool_Accept5000)->Name("Mempool/Accept5000")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
BENCHMARK(Mempool_Accept5000Taproot)->Name("Mempool/Accept5000Taproot")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
