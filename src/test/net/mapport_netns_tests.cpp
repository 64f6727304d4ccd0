// Port mapping against a real miniupnpd, in namespaces the test makes: a router namespace
// with a LAN veth (192.168.77.1/24) and a WAN veth pair whose public-looking address exists
// only there, and a LAN namespace (192.168.77.2, routed via the router) where the mapping
// thread runs. Nothing is linked to the host.

#include <mapport.h>

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <net.h>
#include <netbase.h>
#include <test/net/daemon_process.h>
#include <test/net/netns_child.h>
#include <test/net/scripted_proxies.h>
#include <test/util/log_capture.h>
#include <util/chaintype.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using net_test::DaemonProcess;
using net_test::LinesEndingWith;

const std::string MINIUPNPD{"/usr/sbin/miniupnpd"};
const std::string UPNPC{"/usr/bin/upnpc"};
const std::string NSENTER{"/usr/bin/nsenter"};
const std::string WAN_ADDRESS{"11.22.33.44"};
constexpr uint16_t MAPPED_PORT{18555};
// The gateway's description is fetched from a known place: upnpc then skips a discovery.
constexpr uint16_t HTTP_PORT{5000};
const std::string UPNPC_AT{UPNPC + " -u http://192.168.77.1:" + std::to_string(HTTP_PORT) + "/rootDesc.xml"};

/** A shell command's output, stdout and stderr. */
std::string Shell(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(("{ " + cmd + "; } 2>&1").c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof(buf), p)) out += buf;
        pclose(p);
    }
    return out;
}

/** The router and LAN namespaces, the firewall table and the gateway daemon. */
class GatewayNetwork
{
public:
    explicit GatewayNetwork(const std::string& dir) : m_dir{dir} {}
    ~GatewayNetwork()
    {
        m_daemon.reset();
        if (m_router_fd >= 0) close(m_router_fd);
    }

    /** Builds both namespaces; afterwards this process is on the LAN side. Error text or "". */
    std::string Build()
    {
        // Without O_CLOEXEC: nsenter in the commands below reaches the router through it.
        m_router_fd = open("/proc/self/ns/net", O_RDONLY);
        if (m_router_fd < 0) return "cannot open the router namespace";
        const std::string setup = Shell(
            "set -e; ip link add lan0 type veth peer name lan1; ip link add wan0 type veth peer name wan1;"
            "ip addr add 192.168.77.1/24 dev lan0; ip addr add " + WAN_ADDRESS + "/24 dev wan0; ip addr add 11.22.33.45/24 dev wan1;"
            "ip link set lan0 up; ip link set wan0 up; ip link set wan1 up; echo done");
        if (setup.find("done") == std::string::npos) return "links: " + setup;
        {
            std::ofstream rules{m_dir + "/rules.nft"};
            rules << "table inet filter {\n"
                     "  chain input { type filter hook input priority 0; policy accept; }\n"
                     "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
                     "  chain miniupnpd { }\n"
                     "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                     "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                     "  chain prerouting_miniupnpd { }\n"
                     "  chain postrouting_miniupnpd { }\n"
                     "}\n";
        }
        if (const std::string nft = Shell("nft -f " + m_dir + "/rules.nft"); !nft.empty()) return "nft: " + nft;
        if (unshare(CLONE_NEWNET) != 0) return "unshare the LAN namespace";
        const std::string moved = Router("ip link set lan1 netns " + std::to_string(getpid()));
        const std::string lan = moved + Shell("set -e; ip link set lo up; ip addr add 192.168.77.2/24 dev lan1; ip link set lan1 up;"
                                      "ip route add default via 192.168.77.1; echo done");
        if (lan.find("done") == std::string::npos) return "LAN: " + lan;
        return "";
    }

    /** A command run in the router namespace. */
    std::string Router(const std::string& cmd) const
    {
        return Shell(NSENTER + " --net=/proc/self/fd/" + std::to_string(m_router_fd) + " sh -c '" + cmd + "'");
    }

    /** (Re)starts miniupnpd in the router namespace. */
    bool StartDaemon(bool upnp, const std::string& secure_mode = "no")
    {
        m_daemon.reset();
        {
            std::ofstream conf{m_dir + "/miniupnpd.conf"};
            conf << "ext_ifname=wan0\nlistening_ip=lan0\nport=" << HTTP_PORT << "\n"
                 << "enable_upnp=" << (upnp ? "yes" : "no") << "\nenable_natpmp=yes\n"
                 << "secure_mode=" << secure_mode << "\nlease_file=" << LeaseFile() << "\n"
                 << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\nsystem_uptime=yes\n"
                 << "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
                 << "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                 << "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        }
        m_daemon = std::make_unique<DaemonProcess>(
            std::vector<std::string>{NSENTER, "--net=/proc/self/fd/" + std::to_string(m_router_fd), MINIUPNPD, "-d", "-f",
                                     m_dir + "/miniupnpd.conf", "-P", m_dir + "/miniupnpd.pid"},
            m_dir + "/miniupnpd.log");
        // Up once it has written its pid file and listens for NAT-PMP.
        for (int i = 0; i < 2000; ++i) {
            if (Router("ss -uln").find(":5351") != std::string::npos) return true;
            if (m_daemon->Exited()) return false;
            DaemonProcess::PollPause();
        }
        return false;
    }
    void StopDaemon() { m_daemon.reset(); }

    std::string LeaseFile() const { return m_dir + "/leases"; }
    std::string Leases() const
    {
        std::ifstream in{LeaseFile()};
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string Chain() const { return Router("nft list chain inet filter miniupnpd"); }

private:
    std::string m_dir;
    int m_router_fd{-1};
    std::unique_ptr<DaemonProcess> m_daemon;
};

/** Waits (bounded) until the log holds a line ending in tail; whether it does. */
bool AwaitLine(const LogCapture& log, const std::string& tail, size_t count = 1)
{
    for (int i = 0; i < 3000; ++i) {
        if (LinesEndingWith(log, tail).size() >= count) return true;
        DaemonProcess::PollPause();
    }
    return false;
}

/** Waits (bounded) until count lines contain text; those lines. */
std::vector<std::string> AwaitMatching(const LogCapture& log, const std::string& text, size_t count = 1)
{
    for (int i = 0; i < 3000 && log.Matching(text).size() < count; ++i) DaemonProcess::PollPause();
    return log.Matching(text);
}

std::string Yes(bool b) { return b ? "yes" : "no"; }

int WanScore()
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    const auto it = mapLocalHost.find(LookupNumeric(WAN_ADDRESS, 0));
    return it == mapLocalHost.end() ? -1 : it->second.score;
}
uint16_t WanPort()
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    const auto it = mapLocalHost.find(LookupNumeric(WAN_ADDRESS, 0));
    return it == mapLocalHost.end() ? 0 : it->second.port;
}

std::string UpnpChecks()
{
    std::ostringstream out;
    net_test::TempDir dir;
    SelectParams(ChainType::MAIN);
    gArgs.ForceSetArg("-port", std::to_string(MAPPED_PORT));
    GatewayNetwork net{dir.Path()};
    if (const std::string error = net.Build(); !error.empty()) return error + "\n";
    if (!net.StartDaemon(/*upnp=*/true)) return "miniupnpd did not come up\n";
    const std::string port = std::to_string(MAPPED_PORT);
    const std::string lease_prefix = "TCP:" + port + ":192.168.77.2:" + port + ":";

    {
        LogCapture log;
        fDiscover = true;
        StartMapPort(/*use_upnp=*/true, /*use_natpmp=*/false);
        if (!AwaitLine(log, "UPnP Port Mapping successful.\n")) return "no UPnP mapping\n";
        const std::string leases = net.Leases();
        out << "lease=" << Yes(leases.find(lease_prefix) != std::string::npos)
            << " description=" << Yes(leases.find(":Vorlent-Kiv Zuve " + FormatFullVersion() + "\n") != std::string::npos)
            << " chain=" << Yes(net.Chain().find("dport " + port) != std::string::npos)
            << " external=" << LinesEndingWith(log, "UPnP: ExternalIPAddress = " + WAN_ADDRESS + "\n").size()
            << " score=" << WanScore() << " port=" << WanPort() << "\n";
        // Switching off removes the mapping before the call returns.
        StartMapPort(false, false);
        out << "off: lease=" << Yes(net.Leases().find(lease_prefix) != std::string::npos)
            << " chain=" << Yes(net.Chain().find("dport " + port) != std::string::npos)
            << " delete=" << LinesEndingWith(log, "UPNP_DeletePortMapping() returned: 0\n").size() << "\n";
    }
    {
        LogCapture log;
        RemoveLocal(LookupNumeric(WAN_ADDRESS, MAPPED_PORT));
        fDiscover = false;
        StartMapPort(true, false);
        if (!AwaitLine(log, "UPnP Port Mapping successful.\n")) return "no UPnP mapping without discovery\n";
        out << "no discover: lease=" << Yes(net.Leases().find(lease_prefix) != std::string::npos) << " score=" << WanScore() << "\n";
        fDiscover = true;
        // From UPnP to NAT-PMP: the UPnP mapping goes and NAT-PMP maps at once.
        StartMapPort(false, true);
        if (!AwaitLine(log, "natpmp: Port mapping successful. External address = " + WAN_ADDRESS + ":" + port + "\n")) return "no NAT-PMP mapping\n";
        out << "switched: delete=" << LinesEndingWith(log, "UPNP_DeletePortMapping() returned: 0\n").size()
            << " upnp lease=" << Yes(net.Leases().find(":Vorlent-Kiv Zuve ") != std::string::npos) << "\n";
        StartMapPort(false, false);
        out << "natpmp off: removed=" << LinesEndingWith(log, "natpmp: Port mapping removed successfully.\n").size() << "\n";
    }
    {
        // Another LAN host holds the port: the add fails and its mapping is left alone.
        LogCapture log;
        const std::string held = Shell(UPNPC_AT + " -a 192.168.77.3 " + port + " " + port + " TCP");
        if (held.find("is redirected to internal 192.168.77.3:" + port) == std::string::npos) return "upnpc: " + held;
        StartMapPort(true, false);
        if (AwaitMatching(log, "failed with code 718").empty()) return "no add failure\n";
        out << "conflict=" << LinesEndingWith(log, "AddPortMapping(" + port + ", " + port + ", 192.168.77.2) failed with code 718 (ConflictInMappingEntry)\n").size();
        // The cycle failed: the thread waits to retry, and switching off ends that wait.
        StartMapPort(false, false);
        StopMapPort();
        out << " other host's lease=" << Yes(net.Leases().find("TCP:" + port + ":192.168.77.3:" + port + ":") != std::string::npos) << "\n";

        // NAT-PMP finds the port taken and gets another; once it is free again, the next cycle
        // asks for the listening port, not for the one granted last.
        StartMapPort(false, true);
        const auto granted = AwaitMatching(log, "natpmp: Port mapping successful.");
        out << "granted elsewhere=" << Yes(!granted.empty() && granted[0].find(":" + port + "\n") == std::string::npos);
        StartMapPort(false, false);
        Shell(UPNPC_AT + " -d " + port + " TCP");
        StartMapPort(false, true);
        const auto again = AwaitMatching(log, "natpmp: Port mapping successful.", 2);
        out << " then=" << (again.size() >= 2 && again[1].find(WAN_ADDRESS + ":" + port + "\n") != std::string::npos ? "listening port" : "other") << "\n";
        StartMapPort(false, false);
    }
    InterruptMapPort();
    StopMapPort();
    gArgs.ForceSetArg("-port", "");
    return out.str();
}

TEST(MapPortGateway, UpnpAndNatpmpMappings)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    for (const auto& tool : {MINIUPNPD, UPNPC, NSENTER, std::string{"/usr/sbin/nft"}}) {
        if (!net_test::HaveExecutable(tool)) GTEST_SKIP() << tool << " is not installed (contrib/install-deps.sh)";
    }
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", UpnpChecks);
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text,
              "lease=yes description=yes chain=yes external=1 score=3 port=18555\n"
              "off: lease=no chain=no delete=1\n"
              "no discover: lease=yes score=-1\n"
              "switched: delete=1 upnp lease=no\n"
              "natpmp off: removed=1\n"
              "conflict=1 other host's lease=yes\n"
              "granted elsewhere=yes then=listening port\n");
}

std::string NatpmpOnlyAndWaitChecks()
{
    std::ostringstream out;
    net_test::TempDir dir;
    SelectParams(ChainType::MAIN);
    gArgs.ForceSetArg("-port", std::to_string(MAPPED_PORT));
    fDiscover = true;
    GatewayNetwork net{dir.Path()};
    if (const std::string error = net.Build(); !error.empty()) return error + "\n";
    if (!net.StartDaemon(/*upnp=*/false)) return "miniupnpd did not come up\n";
    const std::string port = std::to_string(MAPPED_PORT);
    {
        // No IGD: UPnP fails, NAT-PMP maps, and the address carries the granted port. SSDP is
        // refused on the LAN host, so discovery does not wait out a search for every device
        // type of the library when nothing answers.
        LogCapture log;
        Shell("ip route add prohibit 239.255.255.250/32");
        StartMapPort(true, true);
        if (!AwaitLine(log, "natpmp: Port mapping successful. External address = " + WAN_ADDRESS + ":" + port + "\n")) return "no NAT-PMP mapping\n";
        out << "no igd=" << LinesEndingWith(log, "No valid UPnP IGDs found\n").size() << " score=" << WanScore() << " port=" << WanPort()
            << " lease=" << Yes(net.Leases().find("TCP:" + port + ":192.168.77.2:" + port + ":") != std::string::npos) << "\n";
        StartMapPort(false, false);
        Shell("ip route del prohibit 239.255.255.250/32");
    }
    {
        // A gateway that never answers: switching off ends the wait for its answer.
        LogCapture log;
        net.Router("nft add rule inet filter input udp dport 5351 counter drop");
        StartMapPort(false, true);
        bool dropped = false;
        for (int i = 0; i < 3000 && !dropped; ++i) {
            const std::string chain = net.Router("nft list chain inet filter input");
            dropped = chain.find("counter packets 0 ") == std::string::npos && chain.find("counter packets") != std::string::npos;
            if (!dropped) DaemonProcess::PollPause();
        }
        StartMapPort(false, false);
        StopMapPort();
        out << "silent: asked=" << Yes(dropped) << " ended=yes mapped=" << log.Matching("natpmp: Port mapping successful").size() << "\n";
        net.Router("nft flush chain inet filter input");
    }
    {
        // Switched off while waiting to retry, then on once the gateway is back: maps at once,
        // not after the rest of the wait.
        LogCapture log;
        net.StopDaemon();
        StartMapPort(false, true);
        if (AwaitMatching(log, "natpmp: ").empty()) return "no failed cycle\n";
        StartMapPort(false, false);
        if (!net.StartDaemon(/*upnp=*/false)) return "miniupnpd did not come back\n";
        StartMapPort(false, true);
        out << "back: mapped=" << Yes(AwaitLine(log, "natpmp: Port mapping successful. External address = " + WAN_ADDRESS + ":" + port + "\n")) << "\n";
        StartMapPort(false, false);
    }
    InterruptMapPort();
    StopMapPort();
    gArgs.ForceSetArg("-port", "");
    return out.str();
}

TEST(MapPortGateway, NatpmpOnlySilentGatewayAndRetryWait)
{
    SKIP_WITHOUT_NAMESPACE_CHILD();
    for (const auto& tool : {MINIUPNPD, NSENTER, std::string{"/usr/sbin/nft"}}) {
        if (!net_test::HaveExecutable(tool)) GTEST_SKIP() << tool << " is not installed (contrib/install-deps.sh)";
    }
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", NatpmpOnlyAndWaitChecks);
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text,
              "no igd=1 score=3 port=18555 lease=yes\n"
              "silent: asked=yes ended=yes mapped=0\n"
              "back: mapped=yes\n");
}

} // namespace
