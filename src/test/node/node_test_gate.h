#ifndef VORLENT_TEST_NODE_NODE_TEST_GATE_H
#define VORLENT_TEST_NODE_NODE_TEST_GATE_H

#include <condition_variable>
#include <mutex>

/** Holds every thread that arrives until the test opens it; the test can wait until a
 *  number of threads have arrived, so it acts while they are parked, without sleeping. */
class NodeTestGate
{
public:
    void Arrive()
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        ++m_arrived;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_open; });
    }
    void WaitForArrivals(int n = 1)
    {
        std::unique_lock<std::mutex> lock{m_mutex};
        m_cv.wait(lock, [&] { return m_arrived >= n; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock{m_mutex};
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_arrived{0};
    bool m_open{false};
};

#endif // VORLENT_TEST_NODE_NODE_TEST_GATE_H
