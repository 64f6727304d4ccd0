#include <mapport.h>

#include <clientversion.h>
#include <logging.h>
#include <net.h>
#include <netaddress.h>
#include <netbase.h>
#include <util/check.h>
#include <util/thread.h>
#include <util/threadinterrupt.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>
#include <natpmp.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

static_assert(MINIUPNPC_API_VERSION == 17, "the five-argument UPNP_GetValidIGD of miniupnpc API 17");

namespace {
std::atomic<MapPortProtocol> g_mapport_enabled_protocols{MapPortProtocol::None};
std::atomic<MapPortProtocol> g_mapport_current_protocol{MapPortProtocol::None};
uint16_t g_mapport_natpmp_port{0};
CThreadInterrupt g_mapport_interrupt;
std::thread g_mapport_thread;
// Orders the thread's decision to end against a new enable: a thread that saw nothing
// enabled marks itself done under it, and StartThreadMapPort replaces a done thread.
std::mutex g_mapport_end_mutex;
bool g_mapport_thread_done{false};

constexpr uint32_t NATPMP_LEASE_SECONDS{3600};
std::atomic<int> g_upnp_discover_delay_ms{int(UPNP_DISCOVER_DELAY.count())};
// The NAT-PMP answer is awaited on the socket in slices this long, each followed by a look at
// the interrupt: the library's own retry loop would spin a core and ignore the interrupt.
constexpr int NATPMP_WAIT_SLICE_MS{50};
// What NatpmpRead reports when the interrupt ended the wait.
constexpr int NATPMP_INTERRUPTED{-1000};

unsigned Bits(MapPortProtocol p) { return static_cast<unsigned>(p); }
bool Has(MapPortProtocol set, MapPortProtocol p) { return (Bits(set) & Bits(p)) != 0; }

/** The next answer, or a library error, or NATPMP_INTERRUPTED. */
int NatpmpRead(natpmp_t* natpmp, natpmpresp_t* response)
{
    for (;;) {
        const int r = readnatpmpresponseorretry(natpmp, response);
        if (r != NATPMP_TRYAGAIN) return r;
        timeval timeout{};
        if (getnatpmprequesttimeout(natpmp, &timeout) < 0) return r;
        int64_t remaining_ms = int64_t(timeout.tv_sec) * 1000 + timeout.tv_usec / 1000;
        pollfd pfd{natpmp->s, POLLIN, 0};
        for (;;) {
            if (g_mapport_interrupt) return NATPMP_INTERRUPTED;
            const int slice = int(std::clamp<int64_t>(remaining_ms, 0, NATPMP_WAIT_SLICE_MS));
            const int ready = poll(&pfd, 1, slice);
            if (ready != 0) break; // an answer, or an error the library reports
            remaining_ms -= slice;
            if (remaining_ms <= 0) break; // the library resends now
        }
    }
}

/** The log line of a failed read; an interrupt is no failure. */
void LogNatpmpReadFailure(int r_read, const char* what)
{
    if (r_read == NATPMP_ERR_NOGATEWAYSUPPORT) {
        LogMessage(VLLog::Level::Info, "natpmp: The gateway does not support NAT-PMP.\n");
    } else if (r_read != NATPMP_INTERRUPTED) {
        LogMessage(VLLog::Level::Error, "natpmp: readnatpmpresponseorretry() for %s failed with %d error.\n", what, r_read);
    }
}

bool NatpmpInit(natpmp_t* natpmp)
{
    const int r_init = initnatpmp(natpmp, /*forcegw=*/0, /*forcedgw=*/0);
    if (r_init == 0) return true;
    LogMessage(VLLog::Level::Error, "natpmp: initnatpmp() failed with %d error.\n", r_init);
    return false;
}

bool NatpmpDiscover(natpmp_t* natpmp, struct in_addr& external_ipv4_addr)
{
    const int r_send = sendpublicaddressrequest(natpmp);
    if (r_send == 2 /* OK */) {
        natpmpresp_t response;
        const int r_read = NatpmpRead(natpmp, &response);
        if (r_read == 0) {
            external_ipv4_addr = response.pnu.publicaddress.addr;
            return true;
        } else {
            LogNatpmpReadFailure(r_read, "public address");
        }
    } else {
        LogMessage(VLLog::Level::Error, "natpmp: sendpublicaddressrequest() failed with %d error.\n", r_send);
    }
    return false;
}

bool NatpmpMapping(natpmp_t* natpmp, const struct in_addr& external_ipv4_addr, uint16_t private_port, bool& external_ip_discovered)
{
    const uint16_t suggested_external_port = g_mapport_natpmp_port ? g_mapport_natpmp_port : private_port;
    const int r_send = sendnewportmappingrequest(natpmp, NATPMP_PROTOCOL_TCP, private_port, suggested_external_port, NATPMP_LEASE_SECONDS);
    if (r_send == 12 /* OK */) {
        natpmpresp_t response;
        const int r_read = NatpmpRead(natpmp, &response);
        if (r_read == 0) {
            auto pm = response.pnu.newportmapping;
            if (private_port == pm.privateport && pm.lifetime > 0) {
                g_mapport_natpmp_port = pm.mappedpublicport;
                const CService external{external_ipv4_addr, pm.mappedpublicport};
                if (!external_ip_discovered && fDiscover) {
                    AddLocal(external, LOCAL_SCORE_MAPPED);
                    external_ip_discovered = true;
                }
                LogMessage(VLLog::Level::Info, "natpmp: Port mapping successful. External address = %s\n", external.ToStringAddrPort());
                return true;
            } else {
                LogMessage(VLLog::Level::Error, "natpmp: Port mapping failed.\n");
            }
        } else {
            LogNatpmpReadFailure(r_read, "port mapping");
        }
    } else {
        LogMessage(VLLog::Level::Error, "natpmp: sendnewportmappingrequest() failed with %d error.\n", r_send);
    }
    return false;
}

bool ProcessNatpmp()
{
    bool ret = false;
    natpmp_t natpmp;
    struct in_addr external_ipv4_addr;
    if (NatpmpInit(&natpmp) && NatpmpDiscover(&natpmp, external_ipv4_addr)) {
        bool external_ip_discovered = false;
        const uint16_t private_port = GetListenPort();
        do {
            ret = NatpmpMapping(&natpmp, external_ipv4_addr, private_port, external_ip_discovered);
        } while (ret && g_mapport_interrupt.sleep_for(PORT_MAP_REANNOUNCE_PERIOD));
        g_mapport_interrupt.reset();

        const int r_send = sendnewportmappingrequest(&natpmp, NATPMP_PROTOCOL_TCP, private_port, g_mapport_natpmp_port, /*lifetime=*/0);
        g_mapport_natpmp_port = 0;
        if (r_send == 12 /* OK */) {
            LogMessage(VLLog::Level::Info, "natpmp: Port mapping removed successfully.\n");
        } else {
            LogMessage(VLLog::Level::Error, "natpmp: sendnewportmappingrequest(0) failed with %d error.\n", r_send);
        }
    }
    closenatpmp(&natpmp);
    return ret;
}

bool ProcessUpnp()
{
    bool ret = false;
    const std::string port = strprintf("%u", GetListenPort());
    const char* multicastif = nullptr;
    const char* minissdpdpath = nullptr;
    struct UPNPDev* devlist = nullptr;
    char lanaddr[64];

    int error = 0;
    devlist = upnpDiscover(g_upnp_discover_delay_ms, multicastif, minissdpdpath, 0, 0, 2, &error);

    struct UPNPUrls urls;
    struct IGDdatas data;
    std::memset(lanaddr, 0, sizeof(lanaddr));
    const int r = UPNP_GetValidIGD(devlist, &urls, &data, lanaddr, sizeof(lanaddr));
    if (r != 1) {
        LogMessage(VLLog::Level::Info, "No valid UPnP IGDs found\n");
        freeUPNPDevlist(devlist);
        devlist = nullptr;
        if (r != 0) FreeUPNPUrls(&urls);
        return false;
    }

    if (fDiscover) {
        char externalIPAddress[40];
        std::memset(externalIPAddress, 0, sizeof(externalIPAddress));
        const int r_ext = UPNP_GetExternalIPAddress(urls.controlURL, data.first.servicetype, externalIPAddress);
        if (r_ext != UPNPCOMMAND_SUCCESS) {
            LogMessage(VLLog::Level::Info, "UPnP: GetExternalIPAddress() returned %d\n", r_ext);
        } else if (externalIPAddress[0]) {
            if (const std::optional<CNetAddr> resolved = LookupHost(externalIPAddress, /*fAllowLookup=*/false)) {
                LogMessage(VLLog::Level::Info, "UPnP: ExternalIPAddress = %s\n", resolved->ToStringAddr());
                AddLocal(resolved.value(), LOCAL_SCORE_MAPPED);
            }
        } else {
            LogMessage(VLLog::Level::Error, "UPnP: GetExternalIPAddress failed.\n");
        }
    }

    const std::string strDesc = "Vorlent-Kiv Zuve " + FormatFullVersion();
    // Only a mapping this cycle made is ours to delete: when the add failed, the port may be
    // held by another host of the network, and its mapping must survive.
    bool mapped = false;
    do {
        const int r_add = UPNP_AddPortMapping(urls.controlURL, data.first.servicetype, port.c_str(), port.c_str(), lanaddr, strDesc.c_str(),
                                              "TCP", nullptr, "0");
        if (r_add != UPNPCOMMAND_SUCCESS) {
            ret = false;
            LogMessage(VLLog::Level::Error, "AddPortMapping(%s, %s, %s) failed with code %d (%s)\n", port, port, lanaddr, r_add, strupnperror(r_add));
            break;
        } else {
            ret = true;
            mapped = true;
            LogMessage(VLLog::Level::Info, "UPnP Port Mapping successful.\n");
        }
    } while (g_mapport_interrupt.sleep_for(PORT_MAP_REANNOUNCE_PERIOD));
    g_mapport_interrupt.reset();

    if (mapped) {
        const int r_del = UPNP_DeletePortMapping(urls.controlURL, data.first.servicetype, port.c_str(), "TCP", nullptr);
        LogMessage(VLLog::Level::Info, "UPNP_DeletePortMapping() returned: %d\n", r_del);
    }
    freeUPNPDevlist(devlist);
    devlist = nullptr;
    FreeUPNPUrls(&urls);
    return ret;
}

/** Whether the thread is to end now: nothing is enabled. Marks it done under the lock. */
bool MapPortThreadEnds()
{
    std::lock_guard<std::mutex> lock(g_mapport_end_mutex);
    if (g_mapport_enabled_protocols != MapPortProtocol::None) return false;
    g_mapport_thread_done = true;
    return true;
}

void MapPortThreadLoop()
{
    bool ok;
    do {
        ok = false;
        if (Has(g_mapport_enabled_protocols, MapPortProtocol::Upnp)) {
            g_mapport_current_protocol = MapPortProtocol::Upnp;
            ok = ProcessUpnp();
            if (ok) continue;
        }
        if (Has(g_mapport_enabled_protocols, MapPortProtocol::NatPmp)) {
            g_mapport_current_protocol = MapPortProtocol::NatPmp;
            ok = ProcessNatpmp();
            if (ok) continue;
        }
        g_mapport_current_protocol = MapPortProtocol::None;
        if (MapPortThreadEnds()) return;
        if (!g_mapport_interrupt.sleep_for(PORT_MAP_RETRY_PERIOD)) {
            // Woken early: by switching everything off (end), or by an enable that followed it
            // before this thread looked (go on at once, without the rest of the wait).
            if (MapPortThreadEnds()) return;
            g_mapport_interrupt.reset();
        }
    } while (true);
}

void StartThreadMapPort()
{
    if (g_mapport_thread.joinable()) {
        // A thread that ended on its own (switched off in a retry wait) is replaced; a live one
        // reads the new flags itself.
        {
            std::lock_guard<std::mutex> lock(g_mapport_end_mutex);
            if (!g_mapport_thread_done) return;
        }
        g_mapport_thread.join();
        g_mapport_interrupt.reset();
    }
    Assert(!g_mapport_interrupt);
    {
        std::lock_guard<std::mutex> lock(g_mapport_end_mutex);
        g_mapport_thread_done = false;
    }
    g_mapport_thread = std::thread(&util::TraceThread, "mapport", &MapPortThreadLoop);
}

void DispatchMapPort()
{
    const MapPortProtocol current = g_mapport_current_protocol;
    const MapPortProtocol enabled = g_mapport_enabled_protocols;
    if (current == MapPortProtocol::None && enabled == MapPortProtocol::None) {
        // A thread waiting to retry ends now, not after the rest of its wait.
        if (g_mapport_thread.joinable()) g_mapport_interrupt();
        return;
    }
    if (current == MapPortProtocol::None && enabled != MapPortProtocol::None) {
        StartThreadMapPort();
        return;
    }
    if (current != MapPortProtocol::None && enabled == MapPortProtocol::None) {
        InterruptMapPort();
        StopMapPort();
        return;
    }
    if (Has(enabled, current)) return; // enabling another protocol never interrupts a cycle
    Assert(g_mapport_thread.joinable());
    // A second switch before the thread reset the first one's interrupt leaves it pending:
    // the thread reads the flags again after the cycle anyway.
    if (!g_mapport_interrupt) g_mapport_interrupt();
}

void MapPortProtoSetEnabled(MapPortProtocol proto, bool enabled)
{
    const unsigned bits = Bits(g_mapport_enabled_protocols.load());
    g_mapport_enabled_protocols = MapPortProtocol(enabled ? bits | Bits(proto) : bits & ~Bits(proto));
}
} // namespace

void StartMapPort(bool use_upnp, bool use_natpmp)
{
    MapPortProtoSetEnabled(MapPortProtocol::Upnp, use_upnp);
    MapPortProtoSetEnabled(MapPortProtocol::NatPmp, use_natpmp);
    DispatchMapPort();
}

void SetUpnpDiscoverDelay(std::chrono::milliseconds delay)
{
    g_upnp_discover_delay_ms = int(delay.count());
}

void InterruptMapPort()
{
    g_mapport_enabled_protocols = MapPortProtocol::None;
    if (g_mapport_thread.joinable()) g_mapport_interrupt();
}

void StopMapPort()
{
    if (g_mapport_thread.joinable()) {
        g_mapport_thread.join();
        g_mapport_interrupt.reset();
    }
}
