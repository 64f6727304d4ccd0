/*
 * Collects state of the machine and the process and writes it as raw bytes into the caller's
 * SHA-512 hasher, which is never finalized here. SeedPeriodic and SeedStartup in random.cpp both
 * call the dynamic half, while only SeedStartup adds the larger static half. Nothing is kept
 * between calls and no failure is reported: a file, address or query that is unavailable mostly
 * just adds nothing.
 */
#include <randomenv.h>

#include <clientversion.h>
#include <support/cleanse.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace {

// Hashes the object's own bytes, padding included, so a pointer contributes its address and not
// what it points to. A string literal deduces a char array, which decays to char* and is refused
// at compile time.
template <typename T>
CSHA512& operator<<(CSHA512& hasher, const T& data)
{
    static_assert(!std::is_same_v<std::decay_t<T>, char*>, "write texts explicitly");
    static_assert(std::is_trivially_copyable_v<T>);
    hasher.Write(reinterpret_cast<const unsigned char*>(&data), sizeof(data));
    return hasher;
}

/** The text and its terminating NUL. */
void AddTextWithNul(CSHA512& hasher, const char* text)
{
    // The NUL keeps neighbouring texts apart: "ab" then "c" hashes differently from "a" then "bc".
    hasher.Write(reinterpret_cast<const unsigned char*>(text), std::strlen(text) + 1);
}

// Adds the path and its metadata, never its contents; a path that stat cannot reach adds nothing.
void AddPath(CSHA512& hasher, const char* path)
{
    struct stat sb{};
    if (stat(path, &sb) == 0) {
        AddTextWithNul(hasher, path);
        hasher << sb;
    }
}

/*
 * Decision: Linux has no BSD kernel-table interface; the kernel's tables are read
 * from these /proc files instead, in the file-entry form.
 */
constexpr const char* DYNAMIC_KERNEL_FILES[] = {
    "/proc/loadavg", "/proc/meminfo", "/proc/stat", "/proc/diskstats", "/proc/vmstat", "/proc/self/stat",
    "/proc/self/status",
};
constexpr const char* STATIC_KERNEL_FILES[] = {
    "/proc/cpuinfo", "/proc/version", "/proc/sys/kernel/random/boot_id", "/proc/self/maps", "/proc/self/auxv",
};

// Hands the registers back through r, because AddAllCPUID decides from them whether to ask for
// another sub-leaf.
void AddCPUIDQuery(CSHA512& hasher, random_detail::CpuidFn cpuid, uint32_t leaf, uint32_t subleaf,
                   random_detail::CpuidResult& r)
{
    r = cpuid(leaf, subleaf);
    hasher << leaf << subleaf << r.eax << r.ebx << r.ecx << r.edx;
}

} // namespace

namespace randomenv_detail {

void AddFile(CSHA512& hasher, const char* path)
{
    // Close-on-exec: a subprocess started meanwhile by another thread inherits nothing.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) return;
    unsigned char fbuf[4096];
    hasher << fd;
    struct stat sb{};
    // Asking the descriptor rather than the path describes the very file being read, even if the
    // path is replaced meanwhile.
    if (fstat(fd, &sb) == 0) hasher << sb;
    size_t total = 0;
    ssize_t n;
    // Goes on only after a full 4096-byte block, so a short read, end of file or an error (-1)
    // ends it. A 10000-byte regular file normally gives 4096, 4096 and 1808. The total counts full
    // blocks and stops the loop after 256 of them, 1 MiB.
    do {
        n = read(fd, fbuf, sizeof(fbuf));
        if (n > 0) hasher.Write(fbuf, static_cast<size_t>(n));
        if (n == static_cast<ssize_t>(sizeof(fbuf))) total += sizeof(fbuf);
    } while (n == static_cast<ssize_t>(sizeof(fbuf)) && total < 1048576);
    close(fd);
    memory_cleanse(fbuf, sizeof(fbuf));
}

void AddSockaddr(CSHA512& hasher, const sockaddr* addr)
{
    // getifaddrs leaves an address null where an interface has none.
    if (addr == nullptr) return;
    // The family tells how large the object behind the generic pointer is, and so how many bytes
    // may be read.
    switch (addr->sa_family) {
    case AF_INET:
        hasher.Write(reinterpret_cast<const unsigned char*>(addr), sizeof(sockaddr_in));
        break;
    case AF_INET6:
        hasher.Write(reinterpret_cast<const unsigned char*>(addr), sizeof(sockaddr_in6));
        break;
    default:
        // Decision: the whole family field, which is two bytes on Linux.
        hasher << addr->sa_family;
        break;
    }
}

void AddAllCPUID(CSHA512& hasher, random_detail::CpuidFn cpuid)
{
    random_detail::CpuidResult r;
    AddCPUIDQuery(hasher, cpuid, 0, 0, r);
    // Saved now, since the following queries overwrite r. When CPUID answers all zeros, both loops
    // are skipped and only the two range queries are hashed.
    const uint32_t max = r.eax;
    for (uint32_t leaf = 1; leaf <= max && leaf <= 0xFF; ++leaf) {
        uint32_t maxsub = 0;
        for (uint32_t subleaf = 0; subleaf <= 0xFF; ++subleaf) {
            AddCPUIDQuery(hasher, cpuid, leaf, subleaf, r);
            // Each answer is hashed before these tests, so the one that ends a list is included.
            // Here a cache type of 0 means no more caches.
            if (leaf == 4) {
                if ((r.eax & 0x1f) == 0) break;
            } else if (leaf == 7) {
                // Sub-leaf 0 reports the highest sub-leaf: with eax = 2, sub-leaves 0, 1 and 2 are
                // hashed.
                if (subleaf == 0) maxsub = r.eax;
                if (subleaf == maxsub) break;
            } else if (leaf == 11) {
                // A level type of 0 in bits 8 to 15 marks the end of the topology levels.
                if ((r.ecx & 0xff00) == 0) break;
            } else if (leaf == 13) {
                if (r.eax == 0 && r.ebx == 0 && r.ecx == 0 && r.edx == 0) break;
            } else {
                break;
            }
        }
    }
    AddCPUIDQuery(hasher, cpuid, 0x80000000, 0, r);
    const uint32_t ext_max = r.eax;
    for (uint32_t leaf = 0x80000001; leaf <= ext_max && leaf <= 0x800000FF; ++leaf) {
        AddCPUIDQuery(hasher, cpuid, leaf, 0, r);
    }
}

} // namespace randomenv_detail

void RandAddDynamicEnv(CSHA512& hasher)
{
    struct timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    hasher << ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    hasher << ts;
    struct timeval tv{};
    gettimeofday(&tv, nullptr);
    hasher << tv;

    hasher << std::chrono::system_clock::now().time_since_epoch().count();
    hasher << std::chrono::steady_clock::now().time_since_epoch().count();
    hasher << std::chrono::high_resolution_clock::now().time_since_epoch().count();

    struct rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) == 0) hasher << usage;

    for (const char* path : DYNAMIC_KERNEL_FILES) randomenv_detail::AddFile(hasher, path);

    // Stack and heap addresses.
    void* addr = &addr;
    hasher << addr;
    // The block is never accessed; only its address matters, and it is hashed before the free ends
    // the pointer's validity.
    void* heap = std::malloc(4097);
    hasher << heap;
    std::free(heap);
}

void RandAddStaticEnv(CSHA512& hasher)
{
    // Build constants.
    hasher << static_cast<unsigned char>(std::is_signed_v<char>);
    hasher << uint64_t{sizeof(void*)} << uint64_t{sizeof(long)} << uint64_t{sizeof(int)};
#if defined(__GNUC__)
    hasher << int32_t{__GNUC__} << int32_t{__GNUC_MINOR__} << int32_t{__GNUC_PATCHLEVEL__};
#endif
    // Decision: the toolchain's language level and hosting, 8 and 4 bytes.
    hasher << int64_t{__cplusplus} << int32_t{__STDC_HOSTED__};
#ifdef __VERSION__
    AddTextWithNul(hasher, __VERSION__);
#endif
    hasher << int32_t{CLIENT_VERSION};

    randomenv_detail::AddAllCPUID(hasher, &random_detail::NativeCpuid);

    // Code and data addresses.
    hasher << &hasher << &RandAddStaticEnv << &std::malloc << &errno << &environ;

    // Host name.
    char hname[256];
    if (gethostname(hname, sizeof(hname)) == 0) {
        // A truncated name may lack its NUL, so the length is bounded by the buffer.
        hasher.Write(reinterpret_cast<const unsigned char*>(hname), strnlen(hname, sizeof(hname)));
    }

    // Network interfaces.
    struct ifaddrs* ifad = nullptr;
    if (getifaddrs(&ifad) == 0) {
        for (struct ifaddrs* ifit = ifad; ifit != nullptr; ifit = ifit->ifa_next) {
            // The address of the list node, not its contents.
            hasher << ifit;
            AddTextWithNul(hasher, ifit->ifa_name);
            hasher << ifit->ifa_flags;
            randomenv_detail::AddSockaddr(hasher, ifit->ifa_addr);
            randomenv_detail::AddSockaddr(hasher, ifit->ifa_netmask);
            randomenv_detail::AddSockaddr(hasher, ifit->ifa_dstaddr);
        }
        freeifaddrs(ifad);
    }

    // Kernel identification.
    struct utsname name;
    // POSIX promises only a non-negative value on success, hence the comparison with -1.
    if (uname(&name) != -1) {
        AddTextWithNul(hasher, name.sysname);
        AddTextWithNul(hasher, name.nodename);
        AddTextWithNul(hasher, name.release);
        AddTextWithNul(hasher, name.version);
        AddTextWithNul(hasher, name.machine);
    }

    for (const char* path : {"/", ".", "/tmp", "/home", "/proc"}) AddPath(hasher, path);
    for (const char* path : {"/etc/passwd", "/etc/group", "/etc/hosts", "/etc/resolv.conf", "/etc/timezone",
                             "/etc/localtime"}) {
        randomenv_detail::AddFile(hasher, path);
    }
    for (const char* path : STATIC_KERNEL_FILES) randomenv_detail::AddFile(hasher, path);

    // The environment.
    for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
        // Written without the terminating NUL, unlike the texts above.
        hasher.Write(reinterpret_cast<const unsigned char*>(*env), std::strlen(*env));
    }

    // Process and user ids.
    hasher << int32_t(getpid()) << int32_t(getppid()) << int32_t(getsid(0)) << int32_t(getpgid(0));
    hasher << uint32_t(getuid()) << uint32_t(geteuid()) << uint32_t(getgid()) << uint32_t(getegid());

    hasher << pthread_self();
}
