/*
 * Exercises the thread, pipe, interrupt and lock helpers against the real kernel rather than
 * mocks. Tests that change a thread's name or scheduling do so in a short-lived thread, and the
 * one that lowers the descriptor limit does so in a forked child, so the test runner keeps its own
 * state. Where two threads meet, the expected result is the same whichever gets there first, and a
 * join comes before the shared objects are checked or closed. A broken wake-up therefore tends to
 * show as a hang rather than a failed comparison.
 */
#include <sync.h>
#include <test/util/child_fds.h>
#include <util/batchpriority.h>
#include <util/signalinterrupt.h>
#include <util/threadinterrupt.h>
#include <util/threadnames.h>
#include <util/tokenpipe.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <utility>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string SystemThreadName()
{
    // Linux needs 16 bytes for a thread name, so 64 cannot be too short; zeroing keeps the buffer
    // terminated if the call leaves it untouched.
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return buf;
}

TEST(ThreadNamesTest, RenameSetsBothNames)
{
    struct Case {
        std::string name;
        std::string system_name;
        std::string internal_name;
    };
    const std::string long_name(200, 'n');
    const Case cases[] = {
        {"net", "v-net", "net"},
        {"scheduler", "v-scheduler", "scheduler"},
        // The kernel keeps 15 bytes: "v-" and the first 13 of the name.
        {"0123456789abcdefgh", "v-0123456789abc", "0123456789abcdefgh"},
        {long_name, "v-" + long_name.substr(0, 13), long_name.substr(0, 127)},
    };
    for (const Case& c : cases) {
        // A new thread per case starts with an empty internal name. The immediate join keeps the
        // captured references valid and the cases apart.
        std::thread([&] {
            EXPECT_EQ(util::ThreadGetInternalName(), "");
            util::ThreadRename(c.name);
            EXPECT_EQ(SystemThreadName(), c.system_name);
            EXPECT_EQ(util::ThreadGetInternalName(), c.internal_name);
        }).join();
    }
}

TEST(ThreadNamesTest, InternalNameOnly)
{
    std::thread([] {
        const std::string before = SystemThreadName();
        // The explicit length 9 carries the NUL and "rest" into the string; the stored name must
        // end at the NUL.
        util::ThreadSetInternalName(std::string("main\0rest", 9));
        EXPECT_EQ(util::ThreadGetInternalName(), "main");
        EXPECT_EQ(SystemThreadName(), before);
    }).join();
}

TEST(BatchPriorityTest, OnlyTheCallingThreadTurnsBatchAndKeepsItsNiceValue)
{
    // Returns the policy with the static priority, so that one comparison covers both.
    const auto policy = [](pthread_t thread) {
        int p{-1};
        sched_param param{};
        EXPECT_EQ(pthread_getschedparam(thread, &p, &param), 0);
        return std::pair{p, param.sched_priority};
    };
    const pthread_t main_thread = pthread_self();
    const auto main_before = policy(main_thread);
    std::thread([&] {
        // On Linux the nice value belongs to a thread, and setpriority takes the kernel's thread
        // id, not a pthread_t.
        const auto tid = static_cast<id_t>(syscall(SYS_gettid));
        ASSERT_EQ(setpriority(PRIO_PROCESS, tid, 3), 0);
        ScheduleBatchPriority();
        EXPECT_EQ(policy(pthread_self()), std::pair(SCHED_BATCH, 0));
        // getpriority may return -1 as a valid nice value, so errno, cleared beforehand, is what
        // tells an error.
        errno = 0;
        EXPECT_EQ(getpriority(PRIO_PROCESS, tid), 3);
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(policy(main_thread), main_before);
    }).join();
    EXPECT_EQ(policy(main_thread), main_before);
}

TEST(TokenPipeTest, TokensAndEndOfStream)
{
    std::optional<TokenPipe> pipe = TokenPipe::Make();
    ASSERT_TRUE(pipe);
    TokenPipeEnd r = pipe->TakeReadEnd();
    TokenPipeEnd w = pipe->TakeWriteEnd();
    ASSERT_TRUE(r.IsOpen());
    ASSERT_TRUE(w.IsOpen());
    // 0 and 255 are the ends of the byte range; 255 would come back as -1 if the byte were
    // sign-extended.
    for (int token : {0, 255, int{'x'}, 1}) {
        ASSERT_EQ(w.TokenWrite(static_cast<unsigned char>(token)), 0);
        EXPECT_EQ(r.TokenRead(), token);
    }
    // A blocked reader wakes with end-of-stream once the write end closes.
    std::thread reader([&] { EXPECT_EQ(r.TokenRead(), TokenPipeEnd::TS_EOS); });
    // The close may come before or after the reader blocks; both orders give end-of-stream. A
    // second Close has no effect.
    w.Close();
    w.Close();
    EXPECT_FALSE(w.IsOpen());
    // The reader uses r, so it must have finished before r is closed below.
    reader.join();
    EXPECT_EQ(w.TokenWrite(1), TokenPipeEnd::TS_ERR);
    r.Close();
    EXPECT_EQ(r.TokenRead(), TokenPipeEnd::TS_ERR);
}

TEST(TokenPipeTest, TakenEndOutlivesPipe)
{
    TokenPipeEnd r;
    TokenPipeEnd w;
    {
        std::optional<TokenPipe> pipe = TokenPipe::Make();
        ASSERT_TRUE(pipe);
        r = pipe->TakeReadEnd();
        // The write end stays with the pipe and closes with it.
    }
    EXPECT_TRUE(r.IsOpen());
    // With the write end gone the read returns at once; were it still open, this would block
    // forever.
    EXPECT_EQ(r.TokenRead(), TokenPipeEnd::TS_EOS);
    EXPECT_FALSE(w.IsOpen());
}

TEST(TokenPipeTest, ChildInheritsNoEnd)
{
    // The runner may hold descriptors of its own, so the child's set is compared with this
    // baseline, not with an empty one.
    const std::set<int> before = test_util::ChildDescriptors();
    ASSERT_FALSE(before.empty());
    std::optional<TokenPipe> pipe = TokenPipe::Make();
    ASSERT_TRUE(pipe);
    TokenPipeEnd r = pipe->TakeReadEnd();
    EXPECT_EQ(test_util::ChildDescriptors(), before);

    // The check itself sees an inherited descriptor.
    const int leaked = open("/dev/null", O_RDONLY);
    // Opened without O_CLOEXEC, so the child does inherit it and the sets must differ. Without
    // this control, a check that saw nothing would pass too.
    ASSERT_NE(leaked, -1);
    EXPECT_NE(test_util::ChildDescriptors(), before);
    close(leaked);
}

TEST(ThreadInterruptTest, SleepAndInterrupt)
{
    CThreadInterrupt interrupt;
    EXPECT_FALSE(interrupt);
    // True means the time ran out without an interrupt; zero and negative durations count as run
    // out already.
    EXPECT_TRUE(interrupt.sleep_for(std::chrono::nanoseconds{0}));
    EXPECT_TRUE(interrupt.sleep_for(std::chrono::nanoseconds{-5}));
    EXPECT_TRUE(interrupt.sleep_for(std::chrono::microseconds{1}));

    // A sleeper for an hour returns false once interrupted from elsewhere.
    std::mutex m;
    std::condition_variable cv;
    // Tells the main thread that the sleeper is about to sleep. The interrupt can still arrive
    // just before the sleep starts, and must then be noticed as well.
    bool started = false;
    std::optional<bool> result;
    std::thread sleeper([&] {
        {
            std::lock_guard<std::mutex> lock(m);
            started = true;
        }
        cv.notify_all();
        const bool r = interrupt.sleep_for(std::chrono::hours{1});
        std::lock_guard<std::mutex> lock(m);
        result = r;
    });
    {
        std::unique_lock<std::mutex> lock(m);
        // The predicate covers a notification sent before this wait began, and spurious wake-ups.
        cv.wait(lock, [&] { return started; });
    }
    interrupt();
    sleeper.join();
    EXPECT_EQ(result, std::optional<bool>{false});
    EXPECT_TRUE(interrupt);

    // Already raised: no wait at all, whatever the duration.
    EXPECT_FALSE(interrupt.sleep_for(std::chrono::hours{1}));
    EXPECT_FALSE(interrupt.sleep_for(std::chrono::nanoseconds{0}));
    // The current time plus this duration is beyond the clock's range, so the answer must come
    // from the raised flag and not from a deadline.
    EXPECT_FALSE(interrupt.sleep_for(CThreadInterrupt::Clock::duration::max()));
    interrupt.reset();
    EXPECT_FALSE(interrupt);
    EXPECT_TRUE(interrupt.sleep_for(std::chrono::microseconds{1}));
}

/** A pipe made in the test, so the test sees the bytes that pass. */
struct RawPipe {
    int fds[2];
    // O_NONBLOCK lets Drain stop at an empty pipe. There is no destructor: a test closes the ends
    // it keeps and hands the others to a TokenPipeEnd.
    RawPipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
};

// Reads until read returns anything but one byte: pipe empty, end of stream or error. On a
// blocking descriptor whose write end is open it would hang.
std::string Drain(int fd)
{
    std::string out;
    char c;
    while (read(fd, &c, 1) == 1) out += c;
    return out;
}

TEST(SignalInterruptTest, OneTokenPerRaise)
{
    RawPipe to_reader;  // the interrupt reads here
    RawPipe from_write; // the interrupt writes here
    // Two separate pipes instead of one: the test sees each token the interrupt writes, and
    // decides itself which token a reset finds.
    util::SignalInterrupt interrupt(TokenPipeEnd(to_reader.fds[0]), TokenPipeEnd(from_write.fds[1]));
    EXPECT_FALSE(interrupt);
    EXPECT_TRUE(interrupt.reset()); // clear: nothing is read

    EXPECT_TRUE(interrupt());
    // Already raised, so this succeeds without writing; the drain below finds a single "x" after
    // two raises.
    EXPECT_TRUE(interrupt());
    EXPECT_TRUE(interrupt);
    EXPECT_EQ(Drain(from_write.fds[0]), "x");

    // Plays the part of the token a raise would have left, which the reset must consume.
    ASSERT_EQ(write(to_reader.fds[1], "x", 1), 1);
    EXPECT_TRUE(interrupt.reset());
    EXPECT_FALSE(interrupt);
    EXPECT_EQ(Drain(to_reader.fds[0]), "");

    // Raising again after a reset writes a new token.
    EXPECT_TRUE(interrupt());
    EXPECT_EQ(Drain(from_write.fds[0]), "x");

    // A token other than "x" fails the reset and leaves the interrupt raised.
    ASSERT_EQ(write(to_reader.fds[1], "y", 1), 1);
    EXPECT_FALSE(interrupt.reset());
    EXPECT_TRUE(interrupt);
    close(to_reader.fds[1]);
    close(from_write.fds[0]);
}

TEST(SignalInterruptTest, FailedWriteDoesNotBlockReset)
{
    RawPipe to_reader;
    // The read end would block forever if reset waited for a token; it is
    // left blocking on purpose.
    ASSERT_EQ(fcntl(to_reader.fds[0], F_SETFL, 0), 0);
    // Descriptor -1 makes the token write fail.
    util::SignalInterrupt interrupt(TokenPipeEnd(to_reader.fds[0]), TokenPipeEnd(-1));
    // False reports the failed write, yet the flag is raised all the same.
    EXPECT_FALSE(interrupt());
    EXPECT_TRUE(interrupt);
    EXPECT_TRUE(interrupt()); // already raised: no second write attempt
    // No token was written, so the flag has to be cleared without a read.
    EXPECT_TRUE(interrupt.reset());
    EXPECT_FALSE(interrupt);
    close(to_reader.fds[1]);
}

TEST(SignalInterruptTest, PipeFailureText)
{
    // With no descriptor left to open the pipe cannot be made; a child keeps the limit to itself.
    const pid_t pid = fork();
    // The child answers through its exit status: 0 for the expected text, 1 for no exception, 2
    // for a failed limit call, 3 for another text. _exit skips the exit handlers and buffered
    // output copied from the parent.
    if (pid == 0) {
        rlimit old_limit{};
        if (getrlimit(RLIMIT_NOFILE, &old_limit) != 0) _exit(2);
        // Only the soft limit drops to 0; keeping the hard limit lets the old value be restored
        // without privileges.
        const rlimit limit{0, old_limit.rlim_max};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
        try {
            util::SignalInterrupt interrupt;
        } catch (const std::ios_base::failure& e) {
            // Give the descriptors back first: the sanitizers' type check opens a pipe.
            if (setrlimit(RLIMIT_NOFILE, &old_limit) != 0) _exit(2);
            _exit(std::string{e.what()} == "Could not create TokenPipe" ? 0 : 3);
        }
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal has no exit status to compare.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no error, 3: another text";
}

TEST(SignalInterruptTest, RealPipe)
{
    util::SignalInterrupt interrupt;
    // Repeated because a token left over, or one missing, would upset a later round.
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(interrupt());
        EXPECT_TRUE(interrupt);
        EXPECT_TRUE(interrupt.reset());
        EXPECT_FALSE(interrupt);
    }
}

TEST(SyncTest, ReverseLockReleasesAndRetakes)
{
    Mutex mutex;
    std::unique_lock<Mutex> lock(mutex);
    {
        REVERSE_LOCK(lock);
        EXPECT_FALSE(lock.owns_lock());
        // The lock is emptied for the scope, so code inside cannot retake the mutex through it by
        // mistake.
        EXPECT_EQ(lock.mutex(), nullptr);
        EXPECT_TRUE(mutex.try_lock()); // free meanwhile
        // Must come before the scope ends, or retaking the mutex there would wait forever.
        mutex.unlock();
    }
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), &mutex);

    // Retaken when an exception leaves the scope too.
    try {
        REVERSE_LOCK(lock);
        throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(lock.owns_lock());

    // REVERSE_LOCK needs a held lock; without one it throws on entry, and nothing is retaken
    // afterwards.
    lock.unlock();
    try {
        REVERSE_LOCK(lock);
        ADD_FAILURE() << "a lock that is not held must be refused";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "unique_lock::unlock: not locked");
    }
    EXPECT_FALSE(lock.owns_lock());
}

TEST(SyncTest, CountingSemaphore)
{
    CCountingSemaphore sem(1);
    EXPECT_TRUE(sem.try_wait());
    EXPECT_FALSE(sem.try_wait());

    // A waiter blocks at zero and proceeds after one post per wait.
    std::vector<int> order;
    std::mutex m;
    std::thread waiter([&] {
        for (int i = 0; i < 3; ++i) {
            sem.wait();
            std::lock_guard<std::mutex> lock(m);
            order.push_back(i);
        }
    });
    // Posts made before the waiter arrives are counted, not lost. Three posts meet three waits, so
    // the count ends at zero again.
    for (int i = 0; i < 3; ++i) sem.post();
    waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(sem.try_wait());
    sem.post();
    sem.post();
    EXPECT_TRUE(sem.try_wait());
    EXPECT_TRUE(sem.try_wait());
    EXPECT_FALSE(sem.try_wait());
}

} // namespace
