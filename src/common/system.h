#ifndef VORLENT_COMMON_SYSTEM_H
#define VORLENT_COMMON_SYSTEM_H

#include <cstddef>
#include <cstdint>
#include <string>

/** Seconds since the epoch at which this process started; fixed before main runs. */
int64_t GetStartupTime();

/** Process set-up at start: every file and directory made afterwards is private to its owner. */
void SetupEnvironment();
/**
 * Fixes the allocator's thresholds for a long-running node: blocks up to 32 MiB come from the
 * heap, and up to 64 MiB freed at a heap's top stay with the process. A large reply (a verbose
 * block) frees its rendering after it is sent; given back to the system, those pages fault in
 * afresh at the next call. Call once early, before the threads start.
 */
void SetupAllocator();
/**
 * The memory a call's work faulted in on its thread (ThreadFaultedBytes) from which a server
 * gives its freed memory back once the call is done (ReleaseFreeMemory): that work would
 * otherwise stay with the heap of the thread that did it, one heap for each thread that ever
 * did such work, whatever the size of its reply. Less (a verbose block) keeps its pages for
 * the next call; the HTTP server gives those back once their worker has had nothing to do for
 * a while (IDLE_RELEASE_AFTER).
 */
static constexpr size_t LARGE_WORK_BYTES{32 << 20};
/** The free memory of every heap of the process given back to the system, the calling
 *  thread's heap top with it (where the C library has no such call, nothing). Leaves the trim
 *  threshold at SetupAllocator's. */
void ReleaseFreeMemory();
/** The bytes of fresh pages the calling thread has faulted in since it started (its minor page
 *  faults times the page size): what its work took from the system, freed or not. 0 where the
 *  system does not count them. */
uint64_t ThreadFaultedBytes();
/** Nothing to prepare on this platform; always true. */
bool SetupNetworking();

/** The text as one word for a POSIX shell, whatever it holds. */
std::string ShellEscape(const std::string& arg);
/**
 * Runs a command through the shell and logs a non-zero status as system() returned it.
 * Blocks until the command ends; an empty command runs nothing.
 */
void runCommand(const std::string& strCommand);

/** The CPUs the calling thread may run on (its affinity, which threads inherit: at start-up the
 *  process's); the hardware threads when it cannot be read, 0 when neither count is known. */
int GetNumCores();

#endif // VORLENT_COMMON_SYSTEM_H
