#ifndef VORLENT_MAPPORT_H
#define VORLENT_MAPPORT_H

// Asks the Internet gateway to forward the listening port (UPnP, else NAT-PMP), on the
// "mapport" thread, and registers the gateway's external address as one of our own.

#include <chrono>

static constexpr bool DEFAULT_UPNP{false};
static constexpr bool DEFAULT_NATPMP{false};

enum class MapPortProtocol : unsigned int {
    None = 0x00,
    Upnp = 0x01,
    NatPmp = 0x02,
};

/** A live mapping is renewed this often. */
constexpr std::chrono::seconds PORT_MAP_REANNOUNCE_PERIOD{20 * 60};
/** After every enabled protocol failed, the next attempt waits this long. */
constexpr std::chrono::seconds PORT_MAP_RETRY_PERIOD{5 * 60};

/** A UPnP discovery waits this long for the gateways' answers. */
constexpr std::chrono::milliseconds UPNP_DISCOVER_DELAY{2000};

/** Sets the discovery wait of the cycles that follow (a test's private network answers in
 *  well under a millisecond). */
void SetUpnpDiscoverDelay(std::chrono::milliseconds delay);
/** Enables or disables each protocol, starting, switching or stopping the thread. */
void StartMapPort(bool use_upnp, bool use_natpmp);
/** Disables both and wakes the thread, which removes its mapping and ends. */
void InterruptMapPort();
/** Joins the thread. */
void StopMapPort();

#endif // VORLENT_MAPPORT_H
