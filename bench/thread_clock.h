#ifndef VK_BENCH_THREAD_CLOCK_H
#define VK_BENCH_THREAD_CLOCK_H

#include <ctime>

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

#endif // VK_BENCH_THREAD_CLOCK_H
