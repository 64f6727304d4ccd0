/*
 * Checks that CheckQueue gives the right verdict, lets go of its checks and shares the work among
 * its threads. CountedCheck returns a set verdict at once; GatedCheck holds its thread at a gate,
 * so that a test knows when workers are busy. Both count live objects and evaluations in
 * CheckQueueCounters, which tells a check that ran from one dropped unrun. Checks reach the queue
 * through a CheckQueueControl, whose Wait runs the cycle to its end, or directly through
 * AddChecks, where only workers can take them.
 */
#include <checkqueue.h>
#include <util/threadnames.h>

#include <test/node/node_test_gate.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

/** Counts live check objects (moved-from ones included) and evaluations. */
struct CheckQueueCounters {
    std::atomic<long> live{0};
    std::atomic<long> evaluated{0};
};

/** A check that passes or fails as told and counts itself. */
class CountedCheck
{
public:
    CountedCheck(CheckQueueCounters& counters, bool pass) : m_counters{&counters}, m_pass{pass} { ++m_counters->live; }
    // The source keeps its counters pointer: it is still an object, and its destructor takes off
    // the one its constructor added.
    CountedCheck(CountedCheck&& other) noexcept : m_counters{other.m_counters}, m_pass{other.m_pass} { ++m_counters->live; }
    // Neither makes nor destroys an object, so live stays as it is and m_counters is left alone.
    CountedCheck& operator=(CountedCheck&& other) noexcept
    {
        m_pass = other.m_pass;
        return *this;
    }
    CountedCheck(const CountedCheck&) = delete;
    ~CountedCheck() { --m_counters->live; }

    bool operator()()
    {
        ++m_counters->evaluated;
        return m_pass;
    }

private:
    CheckQueueCounters* m_counters;
    bool m_pass;
};

/** Waits at the gate, then passes. */
class GatedCheck
{
public:
    GatedCheck(NodeTestGate& gate, CheckQueueCounters& counters) : m_gate{&gate}, m_counters{&counters} { ++m_counters->live; }
    // m_names has to come along: it is set on a check inside a vector, which moves its checks as
    // it grows.
    GatedCheck(GatedCheck&& other) noexcept : m_names{other.m_names}, m_gate{other.m_gate}, m_counters{other.m_counters} { ++m_counters->live; }
    // Takes nothing over; the checks in one queue share the same gate, counters and names, so the
    // target already has the right ones.
    GatedCheck& operator=(GatedCheck&&) noexcept { return *this; }
    ~GatedCheck() { --m_counters->live; }
    bool operator()()
    {
        // Done ahead of the gate, so that a thread's name is in before its arrival is counted.
        if (m_names) {
            std::lock_guard<std::mutex> lock{m_names->mutex};
            m_names->seen.insert(util::ThreadGetInternalName());
        }
        m_gate->Arrive();
        ++m_counters->evaluated;
        return true;
    }

    struct Names {
        std::mutex mutex;
        std::set<std::string> seen;
    };
    Names* m_names{nullptr};

private:
    NodeTestGate* m_gate;
    CheckQueueCounters* m_counters;
};

} // namespace

TEST(CheckQueueTest, VerdictOverWorkersChecksAndFailures)
{
    enum class Failing { NONE, ONE, ALL };
    // With 0 workers the thread that calls Wait runs the checks itself. Among the sizes, 129 is
    // one more than a batch may hold.
    for (int workers : {0, 1, 3, 15}) {
        CheckQueue<CountedCheck> queue{128, workers};
        EXPECT_EQ(queue.HasWorkers(), workers > 0);
        for (size_t n : {0, 1, 2, 129, 10'000}) {
            for (Failing failing : {Failing::NONE, Failing::ONE, Failing::ALL}) {
                CheckQueueCounters counters;
                bool verdict;
                {
                    CheckQueueControl<CountedCheck> control{&queue};
                    // Added in pieces of 1, 2, 3 ... as block connection adds per transaction.
                    size_t made = 0;
                    for (size_t piece = 1; made < n; ++piece) {
                        std::vector<CountedCheck> checks;
                        for (size_t i = 0; i < piece && made < n; ++i, ++made) {
                            // In ONE the check numbered n / 2 fails: number 64 of 129, number 0
                            // when n is 1.
                            const bool pass = failing == Failing::NONE || (failing == Failing::ONE && made != n / 2);
                            checks.emplace_back(counters, pass);
                        }
                        control.Add(std::move(checks));
                    }
                    verdict = control.Wait();
                    // Every check of the cycle is gone once Wait returns.
                    EXPECT_EQ(counters.live.load(), 0) << workers << " workers, " << n << " checks";
                }
                // With no checks there is nothing to fail, so the verdict is true in all three
                // modes.
                const bool expected = n == 0 || failing == Failing::NONE;
                EXPECT_EQ(verdict, expected) << workers << " workers, " << n << " checks, failing " << int(failing);
                // After a failure the remaining checks may be dropped unrun, so only a passing
                // cycle has an exact count.
                EXPECT_LE(counters.evaluated.load(), long(n));
                if (expected) {
                    EXPECT_EQ(counters.evaluated.load(), long(n));
                }

                // The next cycle starts with a clean verdict.
                CheckQueueCounters next;
                // The first control is closed by now; it holds the queue's mutex, so opening a
                // second one beside it on this thread would block.
                CheckQueueControl<CountedCheck> control{&queue};
                std::vector<CountedCheck> checks;
                for (int i = 0; i < 3; ++i) checks.emplace_back(next, true);
                control.Add(std::move(checks));
                EXPECT_TRUE(control.Wait());
            }
        }
    }
}

TEST(CheckQueueTest, NullControlAndEmptyCycle)
{
    CheckQueueCounters counters;
    {
        // Without a queue the checks are discarded and the verdict is true, even for a check that
        // would fail.
        CheckQueueControl<CountedCheck> null_control{nullptr};
        std::vector<CountedCheck> checks;
        checks.emplace_back(counters, false);
        null_control.Add(std::move(checks));
        EXPECT_TRUE(null_control.Wait());
    }
    EXPECT_EQ(counters.evaluated.load(), 0);
    CheckQueue<CountedCheck> queue{128, 2};
    CheckQueueControl<CountedCheck> control{&queue};
    EXPECT_TRUE(control.Wait());
}

TEST(CheckQueueTest, BatchSizeRule)
{
    struct Row {
        size_t pending;
        int total;
        int idle;
        unsigned int batch;
    };
    // The rule is pending / (total + idle + 1), kept between 1 and the given 128: 400 / 2 = 200 is
    // capped and 200 / 2 = 100 is not.
    const Row rows[] = {
        {1000, 3, 0, 128}, // 1000 / 4 = 250, capped
        {10, 4, 2, 1},     // 10 / 7
        {5, 4, 2, 1},      // 0, raised to 1
        {400, 1, 0, 128},
        {200, 1, 0, 100},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(CheckQueue<CountedCheck>::BatchSize(r.pending, r.total, r.idle, 128), r.batch) << r.pending;
    }
}

TEST(CheckQueueTest, ControlDestroyedWithoutWaitWaitsForItsChecks)
{
    constexpr int WORKERS = 3;
    CheckQueue<GatedCheck> queue{128, WORKERS};
    NodeTestGate gate;
    CheckQueueCounters counters;
    std::atomic<long> evaluated_at_close{-1};
    std::thread block([&] {
        {
            CheckQueueControl<GatedCheck> control{&queue};
            std::vector<GatedCheck> checks;
            for (int i = 0; i < WORKERS; ++i) checks.emplace_back(gate, counters);
            control.Add(std::move(checks));
            // Left without Wait, as when another rule fails.
        }
        // Read after the control's destructor: a value of 3 shows that it waited, as a check
        // counts itself only once past the gate.
        evaluated_at_close = counters.evaluated.load();
    });
    gate.WaitForArrivals(WORKERS);
    // The checks are held: the control is still open, and the next block cannot open one.
    EXPECT_FALSE(queue.m_control_mutex.try_lock());
    gate.Open();
    block.join();
    EXPECT_EQ(evaluated_at_close.load(), WORKERS);
    EXPECT_EQ(counters.live.load(), 0);
    CheckQueueControl<GatedCheck> next{&queue};
    EXPECT_TRUE(next.Wait());
}

TEST(CheckQueueTest, DestroyedMidBatchDiscardsTheRest)
{
    constexpr int WORKERS = 3;
    NodeTestGate gate;
    CheckQueueCounters counters;
    auto queue = std::make_unique<CheckQueue<GatedCheck>>(128, WORKERS);
    std::vector<GatedCheck> checks;
    for (int i = 0; i < 10'000; ++i) checks.emplace_back(gate, counters);
    queue->AddChecks(std::move(checks));
    // Every worker holds a batch and waits inside its first check.
    gate.WaitForArrivals(WORKERS);
    // The destructor waits for the workers, and those wait for the gate; run on this thread, it
    // would never let Open be reached.
    std::thread destroyer([&] { queue.reset(); });
    gate.Open();
    destroyer.join();
    // Workers finished at most the batches they held; everything else was dropped unrun.
    EXPECT_LE(counters.evaluated.load(), 10'000);
    // The gate may open before the destructor gets going, so no exact count is certain; the three
    // checks already held do finish.
    EXPECT_GE(counters.evaluated.load(), WORKERS);
    EXPECT_EQ(counters.live.load(), 0);
}

TEST(CheckQueueTest, WorkersAreNamed)
{
    NodeTestGate gate;
    CheckQueueCounters counters;
    GatedCheck::Names names;
    {
        CheckQueue<GatedCheck> queue{128, 3};
        std::vector<GatedCheck> checks;
        for (int i = 0; i < 3; ++i) {
            checks.emplace_back(gate, counters);
            checks.back().m_names = &names;
        }
        // Without a master: each of the three held checks is on its own worker.
        queue.AddChecks(std::move(checks));
        gate.WaitForArrivals(3);
        gate.Open();
    }
    // Read without the mutex, as the queue's destructor has joined the workers by now.
    EXPECT_EQ(names.seen, (std::set<std::string>{"scriptch.0", "scriptch.1", "scriptch.2"}));
}

TEST(CheckQueueTest, ChecksAddedOneAtATimeEachReachAnIdleWorker)
{
    // A worker woken and busy counts as taken: each later single check must still wake one
    // of the workers left waiting, with no master to run it. Two shapes: each check held
    // before the next is added, and all added before any can be taken.
    constexpr int WORKERS = 3;
    for (const bool back_to_back : {false, true}) {
        SCOPED_TRACE(back_to_back ? "back to back" : "one held at a time");
        NodeTestGate gate;
        CheckQueueCounters counters;
        GatedCheck::Names names;
        {
            CheckQueue<GatedCheck> queue{128, WORKERS};
            for (int n = 1; n <= WORKERS; ++n) {
                std::vector<GatedCheck> checks;
                checks.emplace_back(gate, counters);
                checks.back().m_names = &names;
                queue.AddChecks(std::move(checks));
                // The count is cumulative. Held workers cannot take check n, so it arrives only if
                // another one was woken.
                if (!back_to_back) gate.WaitForArrivals(n);
            }
            gate.WaitForArrivals(WORKERS);
            gate.Open();
        }
        // A set keeps each name once, so three names mean three different workers.
        EXPECT_EQ(names.seen.size(), size_t{WORKERS});
        EXPECT_EQ(counters.evaluated.load(), WORKERS);
    }
}

TEST(CheckQueueTest, PendingChecksDroppedWithTheQueue)
{
    CheckQueueCounters counters;
    {
        // No worker and no control: nobody runs the checks, and the queue's destructor has to
        // destroy them.
        CheckQueue<CountedCheck> queue{128, 0};
        std::vector<CountedCheck> checks;
        for (int i = 0; i < 5; ++i) checks.emplace_back(counters, true);
        queue.AddChecks(std::move(checks));
    }
    EXPECT_EQ(counters.evaluated.load(), 0);
    EXPECT_EQ(counters.live.load(), 0);
}

TEST(CheckQueueTest, ControlsTakeTurns)
{
    CheckQueue<CountedCheck> queue{128, 3};
    std::atomic<int> owner{-1};
    std::atomic<int> overlaps{0};
    std::atomic<int> failures{0};
    auto run = [&](int id) {
        for (int round = 0; round < 200; ++round) {
            CheckQueueCounters counters;
            CheckQueueControl<CountedCheck> control{&queue};
            // The previous owner must be -1; another value means that both threads have a control
            // open at once.
            if (owner.exchange(id) != -1) ++overlaps;
            std::vector<CountedCheck> checks;
            // One round in seven fails, through check 13: rounds 0, 7, 14 and so on for id 0,
            // rounds 6, 13, 20 for id 1. The two fail in different rounds, so a verdict leaking
            // into the other's cycle could show.
            for (int i = 0; i < 50; ++i) checks.emplace_back(counters, (round + id) % 7 != 0 || i != 13);
            control.Add(std::move(checks));
            const bool expected = (round + id) % 7 != 0;
            if (control.Wait() != expected) ++failures;
            if (counters.live.load() != 0) ++failures;
            // Given up while the control is still open, as it closes at the end of the round; any
            // later, the other thread could find the old id.
            owner = -1;
        }
    };
    std::thread a(run, 0), b(run, 1);
    a.join();
    b.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(failures.load(), 0);
}
