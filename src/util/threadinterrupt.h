#ifndef VORLENT_UTIL_THREADINTERRUPT_H
#define VORLENT_UTIL_THREADINTERRUPT_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

/** An interruptible sleep for worker threads. The owner raises it to stop its
 *  threads and resets it (while nobody sleeps on it) before starting them. */
class CThreadInterrupt
{
public:
    using Clock = std::chrono::steady_clock;

    CThreadInterrupt() = default;
    CThreadInterrupt(const CThreadInterrupt&) = delete;
    CThreadInterrupt& operator=(const CThreadInterrupt&) = delete;

    explicit operator bool() const { return m_flag.load(std::memory_order_acquire); }
    void reset() { m_flag.store(false, std::memory_order_release); }
    /** Raise the interrupt and wake every sleeper. */
    void operator()();
    /** Sleep for the duration; true when it passed uninterrupted, false when
     *  the interrupt was or became raised. */
    bool sleep_for(Clock::duration rel_time);

private:
    std::condition_variable m_cond;
    // A standard mutex: std::condition_variable waits on no other, and it guards no data (the
    // flag is atomic); it only orders a sleeper's check against the raise's notify.
    std::mutex m_mut;
    std::atomic<bool> m_flag{false};
};

#endif // VORLENT_UTIL_THREADINTERRUPT_H
