#ifndef VORLENT_RANDOMENV_H
#define VORLENT_RANDOMENV_H

#include <crypto/sha512.h>

#include <random.h>

#include <sys/socket.h>

/** Data that changes from moment to moment: clocks, resource usage, kernel
 *  counters, stack and heap addresses. Only appends; never fails. */
void RandAddDynamicEnv(CSHA512& hasher);

/** Data that tells builds, machines and processes apart: build constants,
 *  processor identification, addresses, host and interface names, kernel and
 *  file-system data, the environment and the process's ids. Only appends; never
 *  fails. */
void RandAddStaticEnv(CSHA512& hasher);

namespace randomenv_detail {
/** The CPUID leaves and sub-leaves that exist, six 4-byte words per query. */
void AddAllCPUID(CSHA512& hasher, random_detail::CpuidFn cpuid);
/** Descriptor, status record and at most 1 MiB of a file; nothing if it cannot be opened. */
void AddFile(CSHA512& hasher, const char* path);
/** IPv4: 16 bytes, IPv6: 28 bytes, other families: the family field; null: nothing. */
void AddSockaddr(CSHA512& hasher, const sockaddr* addr);
} // namespace randomenv_detail

#endif // VORLENT_RANDOMENV_H
