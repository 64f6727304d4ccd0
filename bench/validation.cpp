// The script-check queue against its own single-threaded form and a plain loop, cuckoo
// cache lookups against a hash set, and a queued validation event against a bare insert
// into the task runner. The sides take turns in every iteration; each ratio is the median
// of the iterations' ratios.
#include "signed_tx.h"
#include "timing.h"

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

/** Wall seconds of one cycle: the work is spread over the queue's threads. */
double TimeQueue(CheckQueue<BenchScriptCheck>& queue, const bench_tx::SignedTx& s, bool& ok)
{
    std::vector<BenchScriptCheck> checks = BenchChecks(s);
    const auto t0 = ValClock::now();
    CheckQueueControl<BenchScriptCheck> control{&queue};
    control.Add(std::move(checks));
    ok &= control.Wait();
    return ValSeconds(ValClock::now() - t0);
}

// 2,000 P2WPKH inputs sharing one PrecomputedTransactionData: 7 workers and the master,
// no workers, and a plain loop over the same checks. The speed-up compares wall times
// (the parallel side's work is on other threads); the single-threaded sides compare
// processor times of this thread.
void CheckQueue_Verify2000(benchmark::State& state)
{
    const bench_tx::SignedTx s(BenchSize(2000u, 200u), false);
    CheckQueue<BenchScriptCheck> parallel{128, 7}, alone{128, 0};
    std::vector<double> speedups, overheads;
    double wall_parallel = 0, wall_alone = 0;
    bool ok = true;
    for (auto _ : state) {
        const double p = TimeQueue(parallel, s, ok);
        const double c0 = ThreadSeconds();
        const double a = TimeQueue(alone, s, ok);
        const double c1 = ThreadSeconds();
        // The floor of the queue without workers: the same checks in a plain loop, each of
        // which it has to run; it also batches them and takes its lock.
        const std::vector<BenchScriptCheck> checks = BenchChecks(s);
        const double c2 = ThreadSeconds();
        for (const BenchScriptCheck& c : checks) ok &= c();
        const double c3 = ThreadSeconds();
        wall_parallel += p;
        wall_alone += a;
        speedups.push_back(a / p);
        overheads.push_back((c1 - c0) / (c3 - c2));
    }
    if (!ok) state.SkipWithError("a check failed");
    const double n = double(state.iterations());
    state.counters["ms_8_threads"] = wall_parallel * 1e3 / n;
    state.counters["ms_0_workers"] = wall_alone * 1e3 / n;
    state.counters["speedup_8_threads"] = MedianRatio(speedups);
    state.counters["x_loop_0_workers"] = MedianRatio(overheads);
}
BENCHMARK(CheckQueue_Verify2000)->Name("CheckQueue/Verify2000")->Unit(benchmark::kMillisecond)->UseRealTime();

// A 32 MiB cache filled to one generation (45%), against a hash set of the same entries:
// lookups of entries it holds and of entries it does not. The set is a comparison with the
// usual structure, not a floor. A smoke run takes a 1 MiB cache.
void CuckooCache_Lookup(benchmark::State& state)
{
    FastRandomContext rng{true};
    CuckooCache cache;
    cache.SetupBytes(BenchSize<size_t>(33'554'432, 1'048'576));
    std::unordered_set<uint256, SaltedTxidHasher> set;
    set.reserve(cache.EpochSize());
    std::vector<uint256> held, absent;
    for (uint32_t i = 0; i < cache.EpochSize(); ++i) {
        held.push_back(rng.Random256());
        cache.Insert(held.back());
        set.insert(held.back());
    }
    for (uint32_t i = 0; i < cache.EpochSize(); ++i) absent.push_back(rng.Random256());
    std::vector<double> hit_ratios, miss_ratios;
    double c_hit_total = 0, c_miss_total = 0;
    size_t found = 0;
    auto time = [&](auto&& lookup, const std::vector<uint256>& entries) {
        const double t0 = ThreadSeconds();
        for (const uint256& e : entries) found += lookup(e);
        return ThreadSeconds() - t0;
    };
    for (auto _ : state) {
        const double c_hit = time([&](const uint256& e) { return cache.Contains(e, false); }, held);
        const double s_hit = time([&](const uint256& e) { return set.count(e); }, held);
        const double c_miss = time([&](const uint256& e) { return cache.Contains(e, false); }, absent);
        const double s_miss = time([&](const uint256& e) { return set.count(e); }, absent);
        c_hit_total += c_hit;
        c_miss_total += c_miss;
        hit_ratios.push_back(c_hit / s_hit);
        miss_ratios.push_back(c_miss / s_miss);
    }
    if (found != 2 * held.size() * state.iterations()) state.SkipWithError("lookups disagree");
    const double per = 1e9 / (double(state.iterations()) * held.size());
    state.counters["ns_hit"] = c_hit_total * per;
    state.counters["ns_miss"] = c_miss_total * per;
    state.counters["x_set_hit"] = MedianRatio(hit_ratios);
    state.counters["x_set_miss"] = MedianRatio(miss_ratios);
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
    std::vector<double> ratios;
    double event_total = 0, bare_total = 0;
    for (auto _ : state) {
        double t_event, t_bare;
        {
            CScheduler scheduler;
            ValidationSignals signals{std::make_unique<SerialTaskRunner>(scheduler)};
            const double t0 = ThreadSeconds();
            for (uint64_t i = 0; i < BATCH; ++i) signals.TransactionAddedToMempool(info, i);
            t_event = ThreadSeconds() - t0;
            signals.FlushBackgroundCallbacks();
        }
        {
            CScheduler scheduler;
            SerialTaskRunner runner{scheduler};
            // The floor of queuing an event: a closure with the same captures inserted into the
            // same runner, which the event has to do; it also checks the log category.
            ValidationSignals* hub = nullptr; // stands for the captured hub reference
            const double t0 = ThreadSeconds();
            for (uint64_t i = 0; i < BATCH; ++i) {
                runner.insert([info, i, hub] { benchmark::DoNotOptimize(hub); benchmark::DoNotOptimize(info.m_fee + i); });
            }
            t_bare = ThreadSeconds() - t0;
            runner.flush();
        }
        event_total += t_event;
        bare_total += t_bare;
        ratios.push_back(t_event / t_bare);
    }
    const double per = 1e9 / (double(state.iterations()) * BATCH);
    state.counters["ns_event"] = event_total * per;
    state.counters["ns_bare_insert"] = bare_total * per;
    state.counters["x_bare_insert"] = MedianRatio(ratios);
}
BENCHMARK(ValidationSignals_Enqueue)->Name("ValidationSignals/Enqueue")->Unit(benchmark::kMillisecond);

} // namespace
