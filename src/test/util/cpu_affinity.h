#ifndef VORLENT_TEST_UTIL_CPU_AFFINITY_H
#define VORLENT_TEST_UTIL_CPU_AFFINITY_H

#include <sched.h>

#include <vector>

namespace test_util {
/** The CPUs this thread may run on now, in order. */
inline std::vector<int> AllowedCpus()
{
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
    return cpus;
}

/** Limits this thread to the first n of its allowed CPUs, as taskset does for a process, and
 *  restores its mask when it goes. ok() is false when the mask could not be set. */
class AffinityLimit
{
public:
    explicit AffinityLimit(size_t n)
    {
        CPU_ZERO(&m_saved);
        if (sched_getaffinity(0, sizeof(m_saved), &m_saved) != 0) return;
        const std::vector<int> cpus{AllowedCpus()};
        if (n == 0 || n > cpus.size()) return;
        cpu_set_t limited;
        CPU_ZERO(&limited);
        for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &limited);
        m_ok = sched_setaffinity(0, sizeof(limited), &limited) == 0;
    }
    ~AffinityLimit()
    {
        if (m_ok) sched_setaffinity(0, sizeof(m_saved), &m_saved);
    }
    AffinityLimit(const AffinityLimit&) = delete;
    AffinityLimit& operator=(const AffinityLimit&) = delete;

    bool ok() const { return m_ok; }

private:
    cpu_set_t m_saved;
    bool m_ok{false};
};
} // namespace test_util

#endif // VORLENT_TEST_UTIL_CPU_AFFINITY_H
