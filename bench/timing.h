#ifndef VK_BENCH_TIMING_H
#define VK_BENCH_TIMING_H

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

/**
 * Processor seconds this thread has used. Unlike the wall clock it leaves out
 * the time the thread waits while other work has the core, so that the ratio
 * of two sides timed in turns repeats on a busy machine.
 */
inline double ThreadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/** The median of per-iteration ratios, which a burst of other work during a few iterations does not move; 0 for none. */
inline double MedianRatio(std::vector<double> ratios)
{
    if (ratios.empty()) return 0;
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    return ratios[ratios.size() / 2];
}

/** The best wall time of five runs of f, so that a busy machine disturbs a ratio less. */
template <typename F>
double BestSeconds(F&& f)
{
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

/** The least processor time of five runs of f on this thread: steadier than BestSeconds while other work shares the cores. */
template <typename F>
double BestThreadSeconds(F&& f)
{
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const double start = ThreadSeconds();
        f();
        best = std::min(best, ThreadSeconds() - start);
    }
    return best;
}

#endif // VK_BENCH_TIMING_H
