#include <sync.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifdef VK_DEBUG_LOCKORDER
namespace {

std::vector<std::string> g_reports;

/** Tracked as the system's mutexes are, but takes no lock: the inversions planted here are
 *  then no real ones for ThreadSanitizer's own detector. */
struct NoLock {
    void lock() {}
    bool try_lock() { return true; }
    void unlock() {}
};
using TestMutex = AnnotatedMutex<NoLock>;

void Collect(const std::string& report) { g_reports.push_back(report); }

/** Installs the collecting handler for one test and restores the abort after it. */
class SyncLockOrderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_reports.clear();
        lockorder::SetHandler(Collect);
    }
    void TearDown() override { lockorder::SetHandler(nullptr); }

    static std::string Place(int line) { return std::string{__FILE__} + ":" + std::to_string(line); }
};

} // namespace

TEST_F(SyncLockOrderTest, InvertedPairIsReportedWithBothPlaces)
{
    TestMutex a, b;
    int a_first = 0, b_second = 0, b_first = 0, a_second = 0;
    std::thread{[&] {
        std::lock_guard<TestMutex> la{a}; a_first = __LINE__;
        std::unique_lock<TestMutex> lb{b}; b_second = __LINE__;
    }}.join();
    EXPECT_TRUE(g_reports.empty());
    {
        std::unique_lock<TestMutex> lb{b}; b_first = __LINE__;
        std::lock_guard<TestMutex> la{a}; a_second = __LINE__;
    }
    ASSERT_EQ(g_reports.size(), 1U);
    const std::string& report = g_reports[0];
    EXPECT_EQ(report, "lock order inversion between two locks:\n"
                      "  lock A taken at " + Place(b_first) + ", then lock B at " + Place(a_second) + "\n"
                      "  earlier lock B taken at " + Place(a_first) + ", then lock A at " + Place(b_second) + "\n");
    // Reported once: the pair is known now.
    {
        std::lock_guard<TestMutex> lb{b};
        std::lock_guard<TestMutex> la{a};
    }
    EXPECT_EQ(g_reports.size(), 1U);
}

TEST_F(SyncLockOrderTest, OrdersThatCannotDeadlockAreNotReported)
{
    TestMutex a, b, r;
    {
        std::lock_guard<TestMutex> la{a};
        std::lock_guard<TestMutex> lb{b};
    }
    {
        // A try-lock never waits.
        std::lock_guard<TestMutex> lb{b};
        ASSERT_TRUE(a.try_lock());
        a.unlock();
    }
    {
        // Taking a held recursive lock again never waits.
        std::lock_guard<TestMutex> lr{r};
        std::lock_guard<TestMutex> la{a};
        std::lock_guard<TestMutex> again{r};
    }
    {
        // A reverse lock gives the lock up: what is taken meanwhile is not after it.
        std::unique_lock<TestMutex> lb{b};
        {
            REVERSE_LOCK(lb);
            std::lock_guard<TestMutex> la{a};
        }
        EXPECT_TRUE(lockorder::Held(&b));
    }
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(SyncLockOrderTest, DestroyedLockLeavesNoOrderForItsAddress)
{
    TestMutex a;
    std::optional<TestMutex> slot;
    slot.emplace();
    {
        std::lock_guard<TestMutex> la{a};
        std::lock_guard<TestMutex> ls{*slot};
    }
    // A new lock in the same storage is another lock: taking it before a is no inversion.
    slot.reset();
    slot.emplace();
    {
        std::lock_guard<TestMutex> ls{*slot};
        std::lock_guard<TestMutex> la{a};
    }
    EXPECT_TRUE(g_reports.empty());
}

TEST_F(SyncLockOrderTest, PairsOutliveTheForgettingOfOthers)
{
    // Many pairs share probe runs of the table; forgetting every other lock moves the
    // survivors within their runs, and each must still be found when its order inverts.
    constexpr int LOCKS{2000};
    TestMutex a;
    std::vector<std::optional<TestMutex>> many(LOCKS);
    for (auto& m : many) m.emplace();
    {
        std::lock_guard<TestMutex> la{a};
        for (auto& m : many) std::lock_guard<TestMutex>{*m};
    }
    for (int i = 0; i < LOCKS; i += 2) many[i].reset();
    for (auto& m : many) {
        if (!m) continue;
        std::lock_guard<TestMutex> lm{*m};
        std::lock_guard<TestMutex> la{a};
    }
    EXPECT_EQ(g_reports.size(), size_t{LOCKS / 2});
}

/** Records more pairs than the table takes, then plants an inversion; exits 0 when it went
 *  unreported, as nothing is recorded once the table is full. */
[[noreturn]] static void FillTableThenInvert()
{
    TestMutex base;
    constexpr int LOCKS{20000};
    std::unique_ptr<TestMutex[]> many{new TestMutex[LOCKS]};
    {
        std::lock_guard<TestMutex> lb{base};
        for (int i = 0; i < LOCKS; ++i) std::lock_guard<TestMutex>{many[i]};
    }
    TestMutex x, y;
    {
        std::lock_guard<TestMutex> lx{x};
        std::lock_guard<TestMutex> ly{y};
    }
    {
        std::lock_guard<TestMutex> ly{y};
        std::lock_guard<TestMutex> lx{x};
    }
    std::exit(g_reports.empty() ? 0 : 1);
}

TEST_F(SyncLockOrderTest, FullTableSaysSoOnceAndRecordsNoMore)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child: the table stays full for the rest of the process.
    // Anchored at both ends: the whole of stderr is that one line.
    EXPECT_EXIT(FillTableThenInvert(), ::testing::ExitedWithCode(0),
                "^lock order check: table full, no further pairs are recorded\n$");
}

TEST_F(SyncLockOrderTest, HeldLocksFollowTheThread)
{
    Mutex a;
    std::unique_lock<Mutex> la{a};
    EXPECT_TRUE(lockorder::Held(&a));
    std::thread{[&] { EXPECT_FALSE(lockorder::Held(&a)); }}.join();
    la.unlock();
    EXPECT_FALSE(lockorder::Held(&a));
}
#endif // VK_DEBUG_LOCKORDER
