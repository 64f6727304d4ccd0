#include <common/system.h>

#include <logging.h>
#include <util/string.h>
#include <util/time.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

static const int64_t nStartupTime = GetTime();

int64_t GetStartupTime() { return nStartupTime; }

void SetupEnvironment() { umask(077); }

#if defined(__GLIBC__)
namespace {
constexpr int TRIM_THRESHOLD{64 << 20};
} // namespace
#endif

void SetupAllocator()
{
#if defined(__GLIBC__)
    // The largest values glibc's own sliding thresholds reach; set explicitly, they no longer
    // move, so the heap top is not trimmed back after each reply.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
#endif
}

void ReleaseFreeMemory()
{
#if defined(__GLIBC__)
    // malloc_trim gives back the free blocks inside every heap and the top of the main one,
    // but not the top of a thread's own heap, where a reply built on a server thread leaves
    // most of its work: glibc shortens that heap only when a block of 64 KiB or more is freed
    // into it while its top exceeds the trim threshold. So one such block is freed on this
    // thread with the threshold at 0 for that moment (other threads freeing meanwhile give
    // back their own heap tops, no more).
    mallopt(M_TRIM_THRESHOLD, 0);
    // Above the consolidation size and below glibc's least mmap threshold: it comes from this
    // thread's heap. Through a volatile pointer, so that the pair is not taken out.
    void* volatile block{std::malloc(96 << 10)};
    std::free(block);
    mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
    malloc_trim(0);
#endif
}

uint64_t ThreadFaultedBytes()
{
#if defined(RUSAGE_THREAD)
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    static const uint64_t page{static_cast<uint64_t>(sysconf(_SC_PAGESIZE))};
    return static_cast<uint64_t>(usage.ru_minflt) * page;
#else
    return 0;
#endif
}

bool SetupNetworking() { return true; }

std::string ShellEscape(const std::string& arg)
{
    // Inside single quotes nothing is special but the closing quote itself, so each
    // one closes the quoting, adds a double-quoted quote and reopens.
    std::string escaped = arg;
    util::ReplaceAll(escaped, "'", "'\"'\"'");
    return "'" + escaped + "'";
}

void runCommand(const std::string& strCommand)
{
    if (strCommand.empty()) return;
    int nErr = ::system(strCommand.c_str());
    if (nErr) LogMessage(VLLog::Level::Error, "runCommand error: system(%s) returned %d\n", strCommand, nErr);
}

int GetNumCores()
{
    // A cpuset or taskset limits the process to fewer CPUs than the machine has; threads beyond
    // those only take turns. The set grows until it holds every CPU the kernel knows of.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set{CPU_ALLOC(cpus)};
        if (set == nullptr) break;
        const size_t bytes{CPU_ALLOC_SIZE(cpus)};
        const int got{sched_getaffinity(0, bytes, set)};
        const int count{got == 0 ? CPU_COUNT_S(bytes, set) : 0};
        const bool too_small{got != 0 && errno == EINVAL};
        CPU_FREE(set);
        if (count > 0) return count;
        if (!too_small) break;
    }
    return static_cast<int>(std::thread::hardware_concurrency());
}
