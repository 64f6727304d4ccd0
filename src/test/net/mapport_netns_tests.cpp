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

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using net_test::DaemonProcess;
using net_test::LinesEndingWith;

const std::string GATEWAY_MINIUPNPD{"/usr/sbin/miniupnpd"};
const std::string GATEWAY_UPNPC{"/usr/bin/upnpc"};
const std::string GATEWAY_NSENTER{"/usr/bin/nsenter"};
const std::string GATEWAY_WAN_ADDRESS{"11.22.33.44"};
constexpr uint16_t GATEWAY_MAPPED_PORT{18555};
// The gateway's description is fetched from a known place: upnpc then skips a discovery.
constexpr uint16_t GATEWAY_HTTP_PORT{5000};
const std::string GATEWAY_UPNPC_AT{GATEWAY_UPNPC + " -u http://192.168.77.1:" + std::to_string(GATEWAY_HTTP_PORT) + "/rootDesc.xml"};

/** A shell command's output, stdout and stderr. */
std::string GatewayShell(const std::string& cmd)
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
        const std::string setup = GatewayShell(
            "set -e; ip link add lan0 type veth peer name lan1; ip link add wan0 type veth peer name wan1;"
            "ip addr add 192.168.77.1/24 dev lan0; ip addr add " + GATEWAY_WAN_ADDRESS + "/24 dev wan0; ip addr add 11.22.33.45/24 dev wan1;"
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
        if (const std::string nft = GatewayShell("nft -f " + m_dir + "/rules.nft"); !nft.empty()) return "nft: " + nft;
        if (unshare(CLONE_NEWNET) != 0) return "unshare the LAN namespace";
        const std::string moved = Router("ip link set lan1 netns " + std::to_string(getpid()));
        const std::string lan = moved + GatewayShell("set -e; ip link set lo up; ip addr add 192.168.77.2/24 dev lan1; ip link set lan1 up;"
                                      "ip route add default via 192.168.77.1; echo done");
        if (lan.find("done") == std::string::npos) return "LAN: " + lan;
        return "";
    }

    /** A command run in the router namespace. */
    std::string Router(const std::string& cmd) const
    {
        return GatewayShell(GATEWAY_NSENTER + " --net=/proc/self/fd/" + std::to_string(m_router_fd) + " sh -c '" + cmd + "'");
    }

    /** (Re)starts miniupnpd in the router namespace. */
    bool StartDaemon(bool upnp, const std::string& secure_mode = "no")
    {
        m_daemon.reset();
        {
            std::ofstream conf{m_dir + "/miniupnpd.conf"};
            conf << "ext_ifname=wan0\nlistening_ip=lan0\nport=" << GATEWAY_HTTP_PORT << "\n"
                 << "enable_upnp=" << (upnp ? "yes" : "no") << "\nenable_natpmp=yes\n"
                 << "secure_mode=" << secure_mode << "\nlease_file=" << LeaseFile() << "\n"
                 << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\nsystem_uptime=yes\n"
                 << "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
                 << "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                 << "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        }
        m_daemon = std::make_unique<DaemonProcess>(
            std::vector<std::string>{GATEWAY_NSENTER, "--net=/proc/self/fd/" + std::to_string(m_router_fd), GATEWAY_MINIUPNPD, "-d", "-f",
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
    //! Why StartDaemon failed: how miniupnpd ended (or that it still runs) and its log's last lines.
    std::string DaemonNotUp() { return m_daemon ? m_daemon->NotUp("miniupnpd") : "miniupnpd was not started\n"; }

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
bool AwaitGatewayLine(const LogCapture& log, const std::string& tail, size_t count = 1)
{
    for (int i = 0; i < 3000; ++i) {
        if (LinesEndingWith(log, tail).size() >= count) return true;
        DaemonProcess::PollPause();
    }
    return false;
}

/** Waits (bounded) until count lines contain text; those lines. */
std::vector<std::string> AwaitGatewayMatching(const LogCapture& log, const std::string& text, size_t count = 1)
{
    for (int i = 0; i < 3000 && log.Matching(text).size() < count; ++i) DaemonProcess::PollPause();
    return log.Matching(text);
}

std::string GatewayYes(bool b) { return b ? "yes" : "no"; }

// The gateway answers a discovery at once on the veth link: waiting for further answers as long
// as on a real network would only add the default delay to every UPnP cycle.
constexpr std::chrono::milliseconds GATEWAY_DISCOVER_DELAY{250};

int GatewayWanScore()
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    const auto it = mapLocalHost.find(LookupNumeric(GATEWAY_WAN_ADDRESS, 0));
    return it == mapLocalHost.end() ? -1 : it->second.score;
}
uint16_t GatewayWanPort()
{
    const std::lock_guard lock{g_maplocalhost_mutex};
    const auto it = mapLocalHost.find(LookupNumeric(GATEWAY_WAN_ADDRESS, 0));
    return it == mapLocalHost.end() ? 0 : it->second.port;
}

std::string GatewayUpnpChecks()
{
    std::ostringstream out;
    net_test::TempDir dir;
    SelectParams(ChainType::MAIN);
    gArgs.ForceSetArg("-port", std::to_string(GATEWAY_MAPPED_PORT));
    SetUpnpDiscoverDelay(GATEWAY_DISCOVER_DELAY);
    GatewayNetwork net{dir.Path()};
    if (const std::string error = net.Build(); !error.empty()) return error + "\n";
    if (!net.StartDaemon(/*upnp=*/true)) return net.DaemonNotUp();
    const std::string port = std::to_string(GATEWAY_MAPPED_PORT);
    const std::string lease_prefix = "TCP:" + port + ":192.168.77.2:" + port + ":";

    {
        LogCapture log;
        fDiscover = true;
        StartMapPort(/*use_upnp=*/true, /*use_natpmp=*/false);
        if (!AwaitGatewayLine(log, "UPnP Port Mapping successful.\n")) return "no UPnP mapping\n";
        const std::string leases = net.Leases();
        out << "lease=" << GatewayYes(leases.find(lease_prefix) != std::string::npos)
            << " description=" << GatewayYes(leases.find(":Vorlent-Kiv Zuve " + FormatFullVersion() + "\n") != std::string::npos)
            << " chain=" << GatewayYes(net.Chain().find("dport " + port) != std::string::npos)
            << " external=" << LinesEndingWith(log, "UPnP: ExternalIPAddress = " + GATEWAY_WAN_ADDRESS + "\n").size()
            << " score=" << GatewayWanScore() << " port=" << GatewayWanPort() << "\n";
        // Switching off removes the mapping before the call returns.
        StartMapPort(false, false);
        out << "off: lease=" << GatewayYes(net.Leases().find(lease_prefix) != std::string::npos)
            << " chain=" << GatewayYes(net.Chain().find("dport " + port) != std::string::npos)
            << " delete=" << LinesEndingWith(log, "UPNP_DeletePortMapping() returned: 0\n").size() << "\n";
    }
    {
        LogCapture log;
        RemoveLocal(LookupNumeric(GATEWAY_WAN_ADDRESS, GATEWAY_MAPPED_PORT));
        fDiscover = false;
        StartMapPort(true, false);
        if (!AwaitGatewayLine(log, "UPnP Port Mapping successful.\n")) return "no UPnP mapping without discovery\n";
        out << "no discover: lease=" << GatewayYes(net.Leases().find(lease_prefix) != std::string::npos) << " score=" << GatewayWanScore() << "\n";
        fDiscover = true;
        // From UPnP to NAT-PMP: the UPnP mapping goes and NAT-PMP maps at once.
        StartMapPort(false, true);
        if (!AwaitGatewayLine(log, "natpmp: Port mapping successful. External address = " + GATEWAY_WAN_ADDRESS + ":" + port + "\n")) return "no NAT-PMP mapping\n";
        out << "switched: delete=" << LinesEndingWith(log, "UPNP_DeletePortMapping() returned: 0\n").size()
            << " upnp lease=" << GatewayYes(net.Leases().find(":Vorlent-Kiv Zuve ") != std::string::npos) << "\n";
        StartMapPort(false, false);
        out << "natpmp off: removed=" << LinesEndingWith(log, "natpmp: Port mapping removed successfully.\n").size() << "\n";
    }
    {
        // Another LAN host holds the port: the add fails and its mapping is left alone.
        LogCapture log;
        const std::string held = GatewayShell(GATEWAY_UPNPC_AT + " -a 192.168.77.3 " + port + " " + port + " TCP");
        if (held.find("is redirected to internal 192.168.77.3:" + port) == std::string::npos) return "upnpc: " + held;
        StartMapPort(true, false);
        if (AwaitGatewayMatching(log, "failed with code 718").empty()) return "no add failure\n";
        out << "conflict=" << LinesEndingWith(log, "AddPortMapping(" + port + ", " + port + ", 192.168.77.2) failed with code 718 (ConflictInMappingEntry)\n").size();
        // The cycle failed: the thread waits to retry, and switching off ends that wait.
        StartMapPort(false, false);
        StopMapPort();
        out << " other host's lease=" << GatewayYes(net.Leases().find("TCP:" + port + ":192.168.77.3:" + port + ":") != std::string::npos) << "\n";

        // NAT-PMP finds the port taken and gets another; once it is free again, the next cycle
        // asks for the listening port, not for the one granted last.
        StartMapPort(false, true);
        const auto granted = AwaitGatewayMatching(log, "natpmp: Port mapping successful.");
        out << "granted elsewhere=" << GatewayYes(!granted.empty() && granted[0].find(":" + port + "\n") == std::string::npos);
        StartMapPort(false, false);
        GatewayShell(GATEWAY_UPNPC_AT + " -d " + port + " TCP");
        StartMapPort(false, true);
        const auto again = AwaitGatewayMatching(log, "natpmp: Port mapping successful.", 2);
        out << " then=" << (again.size() >= 2 && again[1].find(GATEWAY_WAN_ADDRESS + ":" + port + "\n") != std::string::npos ? "listening port" : "other") << "\n";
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
    for (const auto& tool : {GATEWAY_MINIUPNPD, GATEWAY_UPNPC, GATEWAY_NSENTER, std::string{"/usr/sbin/nft"}}) {
        if (!net_test::HaveExecutable(tool)) GTEST_SKIP() << tool << " is not installed (contrib/install-deps.sh)";
    }
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", GatewayUpnpChecks);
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

std::string GatewayNatpmpChecks()
{
    std::ostringstream out;
    net_test::TempDir dir;
    SelectParams(ChainType::MAIN);
    gArgs.ForceSetArg("-port", std::to_string(GATEWAY_MAPPED_PORT));
    fDiscover = true;
    SetUpnpDiscoverDelay(GATEWAY_DISCOVER_DELAY);
    GatewayNetwork net{dir.Path()};
    if (const std::string error = net.Build(); !error.empty()) return error + "\n";
    if (!net.StartDaemon(/*upnp=*/false)) return net.DaemonNotUp();
    const std::string port = std::to_string(GATEWAY_MAPPED_PORT);
    {
        // No IGD: UPnP fails, NAT-PMP maps, and the address carries the granted port. SSDP is
        // refused on the LAN host, so discovery does not wait out a search for every device
        // type of the library when nothing answers.
        LogCapture log;
        GatewayShell("ip route add prohibit 239.255.255.250/32");
        StartMapPort(true, true);
        if (!AwaitGatewayLine(log, "natpmp: Port mapping successful. External address = " + GATEWAY_WAN_ADDRESS + ":" + port + "\n")) return "no NAT-PMP mapping\n";
        out << "no igd=" << LinesEndingWith(log, "No valid UPnP IGDs found\n").size() << " score=" << GatewayWanScore() << " port=" << GatewayWanPort()
            << " lease=" << GatewayYes(net.Leases().find("TCP:" + port + ":192.168.77.2:" + port + ":") != std::string::npos) << "\n";
        StartMapPort(false, false);
        GatewayShell("ip route del prohibit 239.255.255.250/32");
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
        out << "silent: asked=" << GatewayYes(dropped) << " ended=yes mapped=" << log.Matching("natpmp: Port mapping successful").size() << "\n";
        net.Router("nft flush chain inet filter input");
    }
    {
        // Switched off while waiting to retry, then on once the gateway is back: maps at once,
        // not after the rest of the wait.
        LogCapture log;
        net.StopDaemon();
        StartMapPort(false, true);
        if (AwaitGatewayMatching(log, "natpmp: ").empty()) return "no failed cycle\n";
        StartMapPort(false, false);
        if (!net.StartDaemon(/*upnp=*/false)) return "miniupnpd did not come back\n";
        StartMapPort(false, true);
        out << "back: mapped=" << GatewayYes(AwaitGatewayLine(log, "natpmp: Port mapping successful. External address = " + GATEWAY_WAN_ADDRESS + ":" + port + "\n")) << "\n";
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
    for (const auto& tool : {GATEWAY_MINIUPNPD, GATEWAY_NSENTER, std::string{"/usr/sbin/nft"}}) {
        if (!net_test::HaveExecutable(tool)) GTEST_SKIP() << tool << " is not installed (contrib/install-deps.sh)";
    }
    const auto result = net_test::RunInNamespaceChild("127.0.0.1 localhost\n", GatewayNatpmpChecks);
    ASSERT_TRUE(result.ok) << result.text;
    EXPECT_EQ(result.text,
              "no igd=1 score=3 port=18555 lease=yes\n"
              "silent: asked=yes ended=yes mapped=0\n"
              "back: mapped=yes\n");
}

} // namespace
