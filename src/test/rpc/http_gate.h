#ifndef VORLENT_TEST_RPC_HTTP_GATE_H
#define VORLENT_TEST_RPC_HTTP_GATE_H

#include <condition_variable>
#include <mutex>

namespace rpc_test {
/** Where handlers wait until the test opens it; the test can wait for a number of waiters. */
class Gate
{
public:
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_open; });
    }
    void WaitForWaiters(int n)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_waiting >= n; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_waiting{0};
    bool m_open{false};
};
} // namespace rpc_test

#endif // VORLENT_TEST_RPC_HTTP_GATE_H
