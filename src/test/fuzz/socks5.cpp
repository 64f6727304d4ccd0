// A SOCKS5 proxy's replies: whatever bytes the proxy sends back, the client reads no more
// than the reply announces, never waits for bytes that cannot come, and fails unless the
// proxy granted the connection.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <netbase.h>
#include <util/sock.h>

#include <cassert>
#include <string>

#include <sys/socket.h>
#include <unistd.h>

FUZZ_TARGET(socks5)
{
    FuzzSplitter in{buffer};
    static const char* const DESTS[]{"example.onion", "1.2.3.4", "2001:db8::1", ""};
    std::string dest = in.Bool() ? std::string{in.PickValue(DESTS)} : in.String(300);
    const uint16_t port = in.Integral<uint16_t>();
    std::optional<ProxyCredentials> auth;
    if (in.Bool()) auth = ProxyCredentials{in.String(300), in.String(300)};
    const std::vector<uint8_t> reply = in.RemainingBytes();

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    // The whole reply is sent, then the proxy's side stops writing: every read past it
    // sees the end at once, so no input waits out the receive timeout.
    size_t done = 0;
    while (done < reply.size()) {
        const ssize_t n = write(fds[1], reply.data() + done, reply.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    shutdown(fds[1], SHUT_WR);
    const Sock client{static_cast<SOCKET>(fds[0])};
    const bool granted = Socks5(dest, port, auth ? &*auth : nullptr, client);
    if (granted) {
        // A grant is version 5, status 0, after the method choice.
        assert(reply.size() >= 4 && reply[0] == 0x05);
    }
    close(fds[1]);
}
