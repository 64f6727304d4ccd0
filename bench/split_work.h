#ifndef VK_BENCH_SPLIT_WORK_H
#define VK_BENCH_SPLIT_WORK_H

#include <barrier>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

/**
 * A reference's work split over the caller and threads that are already running, as the
 * script-check workers are: Run() calls work(i, threads) on thread i for i = 0 (the caller)
 * to threads - 1 and returns when every share is done, so no thread start is timed.
 */
class SplitWork
{
public:
    SplitWork(int threads, std::function<void(size_t first, size_t step)> work)
        : m_threads{threads}, m_work{std::move(work)}, m_start{threads}, m_done{threads}
    {
        for (int t = 1; t < m_threads; ++t) {
            m_running.emplace_back([this, t] {
                while (true) {
                    m_start.arrive_and_wait();
                    if (m_stop) return;
                    m_work(size_t(t), size_t(m_threads));
                    m_done.arrive_and_wait();
                }
            });
        }
    }
    ~SplitWork()
    {
        m_stop = true;
        m_start.arrive_and_wait();
        for (auto& thread : m_running) thread.join();
    }
    SplitWork(const SplitWork&) = delete;
    SplitWork& operator=(const SplitWork&) = delete;

    void Run()
    {
        m_start.arrive_and_wait();
        m_work(0, size_t(m_threads));
        m_done.arrive_and_wait();
    }

private:
    const int m_threads;
    const std::function<void(size_t, size_t)> m_work;
    std::barrier<> m_start;
    std::barrier<> m_done;
    bool m_stop{false};
    std::vector<std::thread> m_running;
};

#endif // VK_BENCH_SPLIT_WORK_H
