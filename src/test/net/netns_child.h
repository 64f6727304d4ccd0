#ifndef VORLENT_TEST_NET_NETNS_CHILD_H
#define VORLENT_TEST_NET_NETNS_CHILD_H

// A forked child in its own mount and network namespaces: only lo, brought up, and its own
// hosts file, "hosts: files" and a resolver address on its own loopback. Whatever resolves
// there comes from the hosts file the test wrote; nothing leaves the machine. Needs root.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace net_test {

/** Why the namespace child cannot run here, or nothing. */
inline std::optional<std::string> NamespaceChildSkipReason()
{
    if (geteuid() != 0) return "the namespace child needs root (unshare and bind mounts)";
    return std::nullopt;
}

/** Skips the calling test, with the reason, where the namespace child cannot run. */
#define SKIP_WITHOUT_NAMESPACE_CHILD()                                                  \
    do {                                                                                \
        if (const auto skip_reason = net_test::NamespaceChildSkipReason()) {            \
            GTEST_SKIP() << *skip_reason;                                               \
        }                                                                               \
    } while (0)

struct NamespaceChildResult {
    bool ok{false};
    /** The body's text when ok, else what failed. */
    std::string text;
};

namespace detail {

inline bool WriteWholeFile(const std::string& path, const std::string& content)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    out << content;
    return bool(out.flush());
}

inline void WriteAllToFd(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += size_t(n);
    }
}

/** In the child: set up the namespaces and files; an error text, or empty on success. */
inline std::string EnterTestNamespaces(const std::string& dir)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string{"unshare: "} + std::strerror(errno);
    // Our bind mounts must not leak into the parent's mount namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string{"make / private: "} + std::strerror(errno);

    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    if (sock < 0) return std::string{"socket: "} + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool lo_up = ioctl(sock, SIOCGIFFLAGS, &ifr) == 0;
    if (lo_up) {
        ifr.ifr_flags |= IFF_UP;
        lo_up = ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
    }
    const int saved_errno = errno;
    close(sock);
    if (!lo_up) return std::string{"bring lo up: "} + std::strerror(saved_errno);

    for (const char* name : {"hosts", "nsswitch.conf", "resolv.conf"}) {
        const std::string source = dir + "/" + name;
        const std::string target = std::string{"/etc/"} + name;
        if (access(target.c_str(), F_OK) != 0) {
            // Nothing to mount over, and the real /etc is never written. Without a resolver
            // file glibc asks 127.0.0.1, which in this namespace is our own loopback anyway.
            if (std::strcmp(name, "resolv.conf") == 0) continue;
            return target + " is missing";
        }
        if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return "bind " + target + ": " + std::strerror(errno);
        }
    }
    return {};
}

} // namespace detail

/** Runs body in the child with the given hosts file and returns its text. */
inline NamespaceChildResult RunInNamespaceChild(const std::string& hosts, const std::function<std::string()>& body)
{
    char dir_template[] = "/tmp/vk_netns_XXXXXX";
    if (mkdtemp(dir_template) == nullptr) return {false, std::string{"mkdtemp: "} + std::strerror(errno)};
    const std::string dir{dir_template};
    const auto cleanup = [&] {
        for (const char* name : {"hosts", "nsswitch.conf", "resolv.conf"}) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    };
    if (!detail::WriteWholeFile(dir + "/hosts", hosts) ||
        !detail::WriteWholeFile(dir + "/nsswitch.conf", "hosts: files\n") ||
        !detail::WriteWholeFile(dir + "/resolv.conf", "nameserver 127.0.0.1\n")) {
        cleanup();
        return {false, "cannot write the namespace files"};
    }

    int fds[2];
    if (pipe(fds) != 0) {
        cleanup();
        return {false, std::string{"pipe: "} + std::strerror(errno)};
    }
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        cleanup();
        return {false, std::string{"fork: "} + std::strerror(errno)};
    }
    if (pid == 0) {
        close(fds[0]);
        const std::string error = detail::EnterTestNamespaces(dir);
        if (!error.empty()) {
            detail::WriteAllToFd(fds[1], error);
            _exit(2);
        }
        detail::WriteAllToFd(fds[1], body());
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return {false, "namespace child failed: " + text};
    }
    return {true, text};
}

/** In the namespace child: all of 11.0.0.0/8 becomes local to lo, so that clients can come
 *  from many network groups without any packet leaving the namespace. */
inline std::string MakeElevenLocal()
{
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "socket failed";
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo:11", IFNAMSIZ - 1);
    auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "11.0.0.1", &sin->sin_addr);
    if (ioctl(s, SIOCSIFADDR, &ifr) != 0) return "SIOCSIFADDR failed";
    sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_netmask);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, "255.0.0.0", &sin->sin_addr);
    if (ioctl(s, SIOCSIFNETMASK, &ifr) != 0) return "SIOCSIFNETMASK failed";
    close(s);
    return {};
}

/** In the child: puts the IPv6 address on the loopback interface as a /128. */
inline std::string AddLoopbackAddress6(const char* address)
{
    // The kernel's in6_ifreq, which no libc header declares.
    struct {
        in6_addr addr;
        uint32_t prefix_len;
        int ifindex;
    } req{};
    if (inet_pton(AF_INET6, address, &req.addr) != 1) return "bad address";
    req.prefix_len = 128;
    req.ifindex = static_cast<int>(if_nametoindex("lo"));
    if (req.ifindex == 0) return "no lo";
    const int s = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return "socket failed";
    const bool ok = ioctl(s, SIOCSIFADDR, &req) == 0;
    close(s);
    return ok ? std::string{} : "SIOCSIFADDR (IPv6) failed";
}

} // namespace net_test

#endif // VORLENT_TEST_NET_NETNS_CHILD_H
