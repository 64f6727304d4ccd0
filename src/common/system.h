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
 * The reply length from which a server gives its freed memory back once the reply is handed
 * over (ReleaseFreeMemory): such a text lies beyond the heap's blocks already, and the work
 * it was built from would otherwise stay with the heap of the thread that built it, one heap
 * for each thread that ever built one. Shorter replies (a verbose block) keep their pages for
 * the next call; the HTTP server gives those back once their worker has had nothing to do for
 * a while (IDLE_RELEASE_AFTER).
 */
static constexpr size_t LARGE_REPLY_BYTES{32 << 20};
/** The free memory of every heap of the process given back to the system, the calling
 *  thread's heap top with it (where the C library has no such call, nothing). Leaves the trim
 *  threshold at SetupAllocator's. */
void ReleaseFreeMemory();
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
