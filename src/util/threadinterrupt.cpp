#include <util/threadinterrupt.h>

void CThreadInterrupt::operator()()
{
    {
        // Stored under the mutex so that a sleeper between its test of the
        // flag and its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(m_mut);
        m_flag.store(true, std::memory_order_release);
    }
    m_cond.notify_all();
}

bool CThreadInterrupt::sleep_for(Clock::duration rel_time)
{
    std::unique_lock<std::mutex> lock(m_mut);
    const Clock::time_point now = Clock::now();
    // Saturate: "sleep until interrupted" passes the largest duration, and now + max overflows.
    const Clock::time_point deadline = rel_time > Clock::time_point::max() - now ? Clock::time_point::max() : now + rel_time;
    while (true) {
        if (m_flag.load(std::memory_order_acquire)) return false;
        if (Clock::now() >= deadline) break;
        m_cond.wait_until(lock, deadline);
    }
    return !m_flag.load(std::memory_order_acquire);
}
