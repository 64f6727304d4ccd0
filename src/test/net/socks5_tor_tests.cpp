// The SOCKS5 client against a real tor on a Unix socket, in a namespace child (only lo):
// every relay connection goes to a refusing 127.0.0.1:1, so no circuit is ever built.

#include <netaddress.h>
#include <netbase.h>
#include <test/net/daemon_process.h>
#include <test/net/netns_child.h>
#include <test/net/scripted_proxies.h>
#include <test/util/log_capture.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using net_test::DaemonProcess;
using net_test::DebugCategories;
using net_test::LinesEndingWith;

const std::string TOR{"/usr/sbin/tor"};

// Runs in the child and hands back plain text, which the parent compares in one piece. An early
// return therefore shows up as a failed comparison that carries its own reason, and a new check
// here needs its line added to the expected text at the end of the test.
std::string TorChecks()
{
    std::ostringstream out;
    net_test::TempDir dir;
    DebugCategories debug{"net", "proxy"};
    const std::string d = dir.Path();
    // Mode 0700 on both, because tor will not open a Unix socket in a directory that other users
    // can enter.
    if (mkdir((d + "/s").c_str(), 0700) != 0 || chmod(d.c_str(), 0700) != 0) return "cannot make the socket directory\n";
    {
        // The block closes the stream, so the settings are on disk before tor reads them.
        std::ofstream torrc{d + "/torrc"};
        torrc << "DataDirectory " << d << "/data\n"
              << "SocksPort unix:" << d << "/s/socks.sock ExtendedErrors\n"
              << "Socks5Proxy 127.0.0.1:1\n"
              << "SocksTimeout 5\n"
              << "HiddenServiceDir " << d << "/hs\n"
              << "HiddenServicePort 80 127.0.0.1:1\n"
              << "Log notice stdout\n";
    }
    // An empty defaults file keeps the machine's own tor settings out of the run.
    DaemonProcess tor{{TOR, "--defaults-torrc", "/dev/null", "-f", d + "/torrc"}, d + "/tor.log"};
    const std::string sock_path = d + "/s/socks.sock";
    // The socket alone is not enough to wait for, since the last block reads the files under hs.
    if (!net_test::PollPath(sock_path, 1000, &tor) || !net_test::PollPath(d + "/hs/hostname", 1000, &tor)) {
        return tor.NotUp("tor");
    }
    const Proxy proxy{"unix:" + sock_path, /*randomize_credentials=*/true};
    {
        // tor picks user name and password; each randomised pair passes, and 127.0.0.1 is
        // refused at once.
        LogCapture log;
        // The flag stays false in the expected text: the proxy itself was reached, and the refusal
        // came from it.
        for (int i = 0; i < 3; ++i) {
            bool failed = false;
            const bool ok = bool(ConnectThroughProxy(proxy, "127.0.0.1", 80, failed));
            out << "loopback=" << (ok ? "true" : "false") << " failed=" << (failed ? "true" : "false") << "\n";
        }
        out << "general failure lines=" << LinesEndingWith(log, "[net] Socks5() connect to 127.0.0.1:80 failed: general failure\n").size()
            << " auth lines=" << LinesEndingWith(log, "[proxy] SOCKS5 sending proxy authentication\n").size()
            << " unsuccessful lines=" << log.Matching("Proxy authentication unsuccessful").size() << "\n";
    }
    {
        LogCapture log;
        // A v3 name has 56 base32 characters. This one has the right length, but it decodes to 35
        // zero bytes, so its version byte is 0 where v3 needs 3.
        const std::string bad_onion = std::string(56, 'a') + ".onion";
        bool failed = false;
        const bool ok = bool(ConnectThroughProxy(proxy, bad_onion, 80, failed));
        out << "bad onion=" << (ok ? "true" : "false") << " lines="
            << LinesEndingWith(log, "[net] Socks5() connect to " + bad_onion + ":80 failed: unknown\n").size() << "\n";
    }
    {
        std::ifstream hostname_file{d + "/hs/hostname"};
        std::string hostname;
        std::getline(hostname_file, hostname);
        const auto [ok, key] = ReadBinaryFile(fs::PathFromString(d + "/hs/hs_ed25519_public_key"));
        CNetAddr addr;
        const bool parsed = addr.SetTor(hostname);
        // The file holds a 32-byte header and then the 32-byte key. The size test comes first, so
        // begin() + 32 is not formed on a shorter file.
        const bool bytes_match = ok && key.size() == 64 && addr.GetAddrBytes() == std::vector<uint8_t>(key.begin() + 32, key.end());
        out << "hostname parsed=" << (parsed ? "true" : "false") << " key bytes=" << (bytes_match ? "match" : "differ")
            << " printed back=" << (addr.ToStringAddr() == hostname ? "same" : addr.ToStringAddr() + " vs " + hostname) << "\n";
    }
    return out.str();
}

TEST(Socks5Tor, RandomisedCredentialsRefusalsAndOnionNames)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    if (!net_test::HaveExecutable(TOR)) GTEST_SKIP() << "tor is not installed (contrib/install-deps.sh)";
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", TorChecks);
    // Checked first, so that a child that could not run reports its own text and not a long
    // comparison.
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text,
              "loopback=false failed=false\n"
              "loopback=false failed=false\n"
              "loopback=false failed=false\n"
              "general failure lines=3 auth lines=3 unsuccessful lines=0\n"
              "bad onion=false lines=1\n"
              "hostname parsed=true key bytes=match printed back=same\n");
}

} // namespace
