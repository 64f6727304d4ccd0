// The script-check queue against its own single-threaded form and a plain loop, cuckoo
// cache lookups against a hash set, and a queued validation event against a bare insert
// into the task runner. Each row reports ratios of times taken in the same run.
#include "signed_tx.h"

#include <checkqueue.h>
#include <cuckoocache.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <random.h>
#include <scheduler.h>
#include <uint256.h>
#include <util/hasher.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <unordered_set>
#include <vector>

namespace {

using ValClock = std::chrono::steady_clock;

double ValSeconds(ValClock::duration d) { return std::chrono::duration<double>(d).count(); }

/** One input's script verification, as block connection hands it to the queue. */
class BenchScriptCheck
{
public:
    BenchScriptCheck(const bench_tx::SignedTx& s, unsigned n) : m_s{&s}, m_n{n} {}
    bool operator()() const
    {
        const CTransaction& tx = *m_s->tx;
        const GenericTransactionSignatureChecker<CTransaction> checker(&tx, m_n, m_s->spent[m_n].nValue, m_s->txdata,
                                                                       MissingDataBehavior::FAIL);
        return VerifyScript(tx.vin[m_n].scriptSig, m_s->spent[m_n].scriptPubKey, &tx.vin[m_n].scriptWitness,
                            bench_tx::FLAGS, checker);
    }

private:
    const bench_tx::SignedTx* m_s;
    unsigned m_n;
};

std::vector<BenchScriptCheck> BenchChecks(const bench_tx::SignedTx& s)
{
    std::vector<BenchScriptCheck> out;
    for (unsigned i = 0; i < s.tx->vin.size(); ++i) out.emplace_back(s, i);
    return out;
}

ValClock::duration TimeQueue(CheckQueue<BenchScriptCheck>& queue, const bench_tx::SignedTx& s, bool& ok)
{
    std::vector<BenchScriptCheck> checks = BenchChecks(s);
    const auto t0 = ValClock::now();
    CheckQueueControl<BenchScriptCheck> control{&queue};
    control.Add(std::move(checks));
    ok &= control.Wait();
    return ValClock::now() - t0;
}

// 2,000 P2WPKH inputs sharing one PrecomputedTransactionData: 7 workers and the master,
// no workers, and a plain loop over the same checks.
void CheckQueue_Verify2000(benchmark::State& state)
{
    const bench_tx::SignedTx s(2000, false);
    CheckQueue<BenchScriptCheck> parallel{128, 7}, alone{128, 0};
    ValClock::duration t_parallel{}, t_alone{}, t_loop{};
    bool ok = true;
    for (auto _ : state) {
        t_parallel += TimeQueue(parallel, s, ok);
        t_alone += TimeQueue(alone, s, ok);
        const std::vector<BenchScriptCheck> checks = BenchChecks(s);
        const auto t0 = ValClock::now();
        for (const BenchScriptCheck& c : checks) ok &= c();
        t_loop += ValClock::now() - t0;
    }
    if (!ok) state.SkipWithError("a check failed");
    const double n = double(state.iterations());
    state.counters["ms_8_threads"] = ValSeconds(t_parallel) * 1e3 / n;
    state.counters["ms_0_workers"] = ValSeconds(t_alone) * 1e3 / n;
    state.counters["ms_loop"] = ValSeconds(t_loop) * 1e3 / n;
    state.counters["speedup_8_threads"] = ValSeconds(t_alone) / ValSeconds(t_parallel);
    state.counters["x_loop_0_workers"] = ValSeconds(t_alone) / ValSeconds(t_loop);
}
BENCHMARK(CheckQueue_Verify2000)->Name("CheckQueue/Verify2000")->Unit(benchmark::kMillisecond)->UseRealTime();

// A 32 MiB cache filled to one generation (45%), against a hash set of the same entries:
// lookups of entries it holds and of entries it does not.
void CuckooCache_Lookup(benchmark::State& state)
{
    FastRandomContext rng{true};
    CuckooCache cache;
    cache.SetupBytes(33'554'432);
    std::unordered_set<uint256, SaltedTxidHasher> set;
    set.reserve(cache.EpochSize());
    std::vector<uint256> held, absent;
    for (uint32_t i = 0; i < cache.EpochSize(); ++i) {
        held.push_back(rng.Random256());
        cache.Insert(held.back());
        set.insert(held.back());
    }
    for (uint32_t i = 0; i < cache.EpochSize(); ++i) absent.push_back(rng.Random256());
    ValClock::duration c_hit{}, c_miss{}, s_hit{}, s_miss{};
    size_t found = 0;
    auto time = [&](auto&& lookup, const std::vector<uint256>& entries) {
        const auto t0 = ValClock::now();
        for (const uint256& e : entries) found += lookup(e);
        return ValClock::now() - t0;
    };
    for (auto _ : state) {
        c_hit += time([&](const uint256& e) { return cache.Contains(e, false); }, held);
        s_hit += time([&](const uint256& e) { return set.count(e); }, held);
        c_miss += time([&](const uint256& e) { return cache.Contains(e, false); }, absent);
        s_miss += time([&](const uint256& e) { return set.count(e); }, absent);
    }
    if (found != 2 * held.size() * state.iterations()) state.SkipWithError("lookups disagree");
    const double per = 1e9 / (double(state.iterations()) * held.size());
    state.counters["ns_hit"] = ValSeconds(c_hit) * per;
    state.counters["ns_miss"] = ValSeconds(c_miss) * per;
    state.counters["x_set_hit"] = ValSeconds(c_hit) / ValSeconds(s_hit);
    state.counters["x_set_miss"] = ValSeconds(c_miss) / ValSeconds(s_miss);
}
BENCHMARK(CuckooCache_Lookup)->Name("CuckooCache/Lookup")->Unit(benchmark::kMillisecond);

// Queuing TransactionAddedToMempool with its log category off, against inserting a closure
// of the same captures straight into a task runner. The queues are drained off the clock.
void ValidationSignals_Enqueue(benchmark::State& state)
{
    LogInstance().DisableCategory("validation");
    constexpr int BATCH = 1000;
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    const NewMempoolTransactionInfo info{MakeTransactionRef(mtx), 1000, 100, 5, false, false, true, true};
    ValClock::duration t_event{}, t_bare{};
    for (auto _ : state) {
        {
            CScheduler scheduler;
            ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
            const auto t0 = ValClock::now();
            for (uint64_t i = 0; i < BATCH; ++i) signals.TransactionAddedToMempool(info, i);
            t_event += ValClock::now() - t0;
            signals.FlushBackgroundCallbacks();
        }
        {
            CScheduler scheduler;
            SerialTaskRunner runner{scheduler};
            ValidationSignals* hub = nullptr; // stands for the captured hub reference
            const auto t0 = ValClock::now();
            for (uint64_t i = 0; i < BATCH; ++i) {
                runner.insert([info, i, hub] { benchmark::DoNotOptimize(hub); benchmark::DoNotOptimize(info.m_fee + i); });
            }
            t_bare += ValClock::now() - t0;
            runner.flush();
        }
    }
    const double per = 1e9 / (double(state.iterations()) * BATCH);
    state.counters["ns_event"] = ValSeconds(t_event) * per;
    state.counters["ns_bare_insert"] = ValSeconds(t_bare) * per;
    state.counters["x_bare_insert"] = ValSeconds(t_event) / ValSeconds(t_bare);
}
BENCHMARK(ValidationSignals_Enqueue)->Name("ValidationSignals/Enqueue")->Unit(benchmark::kMillisecond);

} // namespace
