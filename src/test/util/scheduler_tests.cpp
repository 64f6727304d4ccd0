#include <scheduler.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = CScheduler::Clock;

/** Records what tasks did and lets the test wait for a state. */
class Journal
{
public:
    void Add(const std::string& entry)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(entry);
        }
        m_cv.notify_all();
    }
    /** Block until the journal holds n entries; returns them. */
    std::vector<std::string> WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_entries.size() >= n; });
        return m_entries;
    }
    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_entries;
};

/** A one-shot gate one thread waits on and another opens. */
class Gate
{
public:
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_cv.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open{false};
};

/** Notes in the journal when a task object is destroyed, run or not. */
struct DestroyProbe {
    DestroyProbe(Journal* j, std::string n) : journal{j}, name{std::move(n)} {}
    DestroyProbe(const DestroyProbe&) = delete;
    DestroyProbe& operator=(const DestroyProbe&) = delete;
    ~DestroyProbe() { journal->Add("destroyed " + name); }
    Journal* journal;
    std::string name;
};

TEST(SchedulerTest, RunsTasksInTimeOrder)
{
    CScheduler scheduler;
    Journal journal;
    const Clock::time_point now = Clock::now();
    // Equal times keep their scheduling order; a past time is due at once; a
    // task far ahead does not hold back later-scheduled earlier tasks.
    scheduler.schedule([&] { journal.Add("far"); }, now + 1h);
    scheduler.schedule([&] { journal.Add("b1"); }, now + 2ms);
    scheduler.schedule([&] { journal.Add("a"); }, now - 1h);
    scheduler.schedule([&] { journal.Add("b2"); }, now + 2ms);
    scheduler.schedule([&] { journal.Add("b3"); }, now + 2ms);
    scheduler.m_service_thread = std::thread([&] { scheduler.serviceQueue(); });
    EXPECT_EQ(journal.WaitFor(4), (std::vector<std::string>{"a", "b1", "b2", "b3"}));
    // Scheduled while the thread waits for "far".
    scheduler.scheduleAfterDelay([&] { journal.Add("late"); }, 1ms);
    EXPECT_EQ(journal.WaitFor(5).back(), "late");
    EXPECT_TRUE(scheduler.AreThreadsServicingQueue());
    scheduler.stop();
    EXPECT_FALSE(scheduler.m_service_thread.joinable());
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
    EXPECT_EQ(journal.Entries().size(), 5u);
}

TEST(SchedulerTest, StopWhileATaskRuns)
{
    Journal journal;
    Gate running;
    Gate release;
    std::thread service;
    {
        CScheduler scheduler;
        const Clock::time_point now = Clock::now();
        scheduler.schedule(
            [&] {
                journal.Add("first");
                running.Open();
                release.Wait();
                journal.Add("first done");
            },
            now);
        auto second = std::make_shared<DestroyProbe>(&journal, "second");
        scheduler.schedule([&, second] { journal.Add("second ran"); }, now);
        auto third = std::make_shared<DestroyProbe>(&journal, "third");
        scheduler.schedule([&, third] { journal.Add("third ran"); }, now + 1h);
        second.reset();
        third.reset();

        // Serviced on a thread the scheduler does not own, so that stop()
        // returns while the first task still runs.
        service = std::thread([&] { scheduler.serviceQueue(); });
        running.Wait();
        scheduler.stop();
        release.Open();
        service.join();
        EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
        EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"first", "first done"}));
    }
    // Both left unrun; the queue destroys them in an order of its own.
    std::vector<std::string> entries = journal.Entries();
    ASSERT_EQ(entries.size(), 4u);
    std::sort(entries.begin() + 2, entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"first", "first done", "destroyed second", "destroyed third"}));
}

TEST(SchedulerTest, MockForwardMovesEveryTask)
{
    CScheduler scheduler;
    Journal journal;
    const Clock::time_point now = Clock::now();
    scheduler.schedule([&] { journal.Add("in 90s"); }, now + 90s);
    scheduler.schedule([&] { journal.Add("in 2h"); }, now + 2h);
    scheduler.m_service_thread = std::thread([&] { scheduler.serviceQueue(); });

    // A marker due now runs after every task that is due before it, so when
    // it has run the journal shows exactly the tasks that became due.
    auto marker = [&](const std::string& name) {
        scheduler.schedule([&journal, name] { journal.Add(name); }, Clock::now());
    };
    scheduler.MockForward(60s);
    marker("after 60s");
    EXPECT_EQ(journal.WaitFor(1), (std::vector<std::string>{"after 60s"}));
    scheduler.MockForward(30s);
    EXPECT_EQ(journal.WaitFor(2), (std::vector<std::string>{"after 60s", "in 90s"}));
    scheduler.MockForward(1h);
    marker("after 1h");
    EXPECT_EQ(journal.WaitFor(3), (std::vector<std::string>{"after 60s", "in 90s", "after 1h"}));
    scheduler.MockForward(1s);
    scheduler.MockForward(1h);
    EXPECT_EQ(journal.WaitFor(4).back(), "in 2h");
    scheduler.stop();
}

TEST(SchedulerTest, RepeatsWithoutOverlapUntilAThrow)
{
    CScheduler scheduler;
    Journal journal;
    std::atomic<int> active{0};
    std::atomic<int> runs{0};
    scheduler.scheduleEvery(
        [&] {
            EXPECT_EQ(active.fetch_add(1), 0) << "runs overlap";
            const int run = ++runs;
            active.fetch_sub(1);
            journal.Add("run " + std::to_string(run));
            if (run == 5) throw std::runtime_error("fifth run fails");
        },
        1ms);
    // Two service threads: the next run is only scheduled once a run ended,
    // so runs cannot overlap even so.
    std::vector<std::string> thrown;
    std::mutex thrown_mutex;
    auto service = [&] {
        try {
            scheduler.serviceQueue();
        } catch (const std::runtime_error& e) {
            std::lock_guard<std::mutex> lock(thrown_mutex);
            thrown.push_back(e.what());
        }
    };
    std::thread a(service);
    std::thread b(service);
    journal.WaitFor(5);
    // One thread left with the exception; the other is still servicing.
    // A marker scheduled well after the fifth run proves no sixth was queued.
    scheduler.scheduleAfterDelay([&] { journal.Add("marker"); }, 20ms);
    EXPECT_EQ(journal.WaitFor(6).back(), "marker");
    scheduler.stop();
    a.join();
    b.join();
    EXPECT_EQ(runs.load(), 5);
    EXPECT_EQ(thrown, (std::vector<std::string>{"fifth run fails"}));
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
}

TEST(SerialTaskRunnerTest, RunsInOrderOneAtATime)
{
    CScheduler scheduler;
    SerialTaskRunner runner(scheduler);
    Journal journal;
    std::atomic<int> active{0};
    auto callback = [&](const std::string& name) {
        return [&, name] {
            EXPECT_EQ(active.fetch_add(1), 0) << "callbacks overlap";
            journal.Add(name);
            active.fetch_sub(1);
        };
    };
    // Nothing services the queue yet, so all three stay pending.
    for (const char* name : {"one", "two", "three"}) {
        std::thread([&] { runner.insert(callback(name)); }).join();
    }
    EXPECT_EQ(runner.size(), 3u);

    std::thread a([&] { scheduler.serviceQueue(); });
    std::thread b([&] { scheduler.serviceQueue(); });
    EXPECT_EQ(journal.WaitFor(3), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(runner.size(), 0u);
    scheduler.stop();
    a.join();
    b.join();
}

TEST(SerialTaskRunnerTest, FlushAfterStopRunsTheRestHere)
{
    CScheduler scheduler;
    SerialTaskRunner runner(scheduler);
    Journal journal;
    Gate running;
    Gate release;
    std::vector<std::thread::id> threads;
    runner.insert([&] {
        journal.Add("one");
        running.Open();
        release.Wait();
    });
    for (const char* name : {"two", "three", "four"}) {
        runner.insert([&, name = std::string(name)] {
            threads.push_back(std::this_thread::get_id());
            journal.Add(name);
        });
    }
    std::thread service([&] { scheduler.serviceQueue(); });
    running.Wait();
    scheduler.stop();
    release.Open();
    service.join();
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"one"}));
    EXPECT_EQ(runner.size(), 3u);

    runner.flush();
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_EQ(threads, std::vector<std::thread::id>(3, std::this_thread::get_id()));
    EXPECT_EQ(runner.size(), 0u);
}

TEST(SerialTaskRunnerTest, ACallbackThatThrowsLeavesTheRestToTheNextThread)
{
    CScheduler scheduler;
    SerialTaskRunner runner(scheduler);
    Journal journal;
    runner.insert([&] { journal.Add("one"); });
    runner.insert([&] {
        journal.Add("two");
        throw std::runtime_error("two fails");
    });
    runner.insert([&] { journal.Add("three"); });
    std::string thrown;
    std::thread a([&] {
        try {
            scheduler.serviceQueue();
        } catch (const std::runtime_error& e) {
            thrown = e.what();
        }
    });
    a.join();
    EXPECT_EQ(thrown, "two fails");
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(runner.size(), 1u);

    // The rest was handed on before the exception left, and later inserts queue behind it.
    std::thread b([&] { scheduler.serviceQueue(); });
    runner.insert([&] { journal.Add("four"); });
    EXPECT_EQ(journal.WaitFor(4), (std::vector<std::string>{"one", "two", "three", "four"}));
    runner.insert([&] { journal.Add("five"); });
    EXPECT_EQ(journal.WaitFor(5).back(), "five");
    scheduler.stop();
    b.join();
}

TEST(SerialTaskRunnerTest, DestroyedWithPendingCallbacks)
{
    Journal journal;
    CScheduler scheduler;
    {
        SerialTaskRunner runner(scheduler);
        auto probe = std::make_shared<DestroyProbe>(&journal, "pending");
        runner.insert([&, probe] { journal.Add("ran"); });
        probe.reset();
        EXPECT_EQ(runner.size(), 1u);
    }
    EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"destroyed pending"}));
}

} // namespace
