#ifndef VK_BENCH_NODE_PROCESS_H
#define VK_BENCH_NODE_PROCESS_H

// What the rows that time a whole vorlentd process share: its RPC port and its log's clock.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>

/** Seconds since the epoch of a log line's leading "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" stamp. */
inline std::optional<double> LogStampSeconds(const std::string& line)
{
    std::tm tm{};
    int micros{0};
    if (std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec, &micros) != 7) {
        return std::nullopt;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + micros * 1e-6;
}

/** A loopback port nothing listens on at the moment of asking. */
inline int FreeLoopbackPort()
{
    const int fd{socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len{sizeof(addr)};
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (fd >= 0) close(fd);
        throw std::runtime_error("no loopback port");
    }
    close(fd);
    return ntohs(addr.sin_port);
}

#endif // VK_BENCH_NODE_PROCESS_H
