#ifndef VORLENT_LOCAL_ADDRESS_H
#define VORLENT_LOCAL_ADDRESS_H

// The node's own addresses. Process-wide: start-up, port mapping, the Tor controller and
// the message layer use them before and beside the connection manager.

#include <netaddress.h>
#include <protocol.h>
#include <sync.h>
#include <transport.h>

#include <cstdint>
#include <map>
#include <optional>

class Sock;

/** Inbound connections are accepted ("-listen"); off, no table address is ever chosen. */
extern bool fListen;
/** The node may learn its own addresses by itself ("-discover"). */
extern bool fDiscover;

/** How sure the node is of one of its addresses: the score class it was added with, plus
 *  one per confirmation. */
enum {
    LOCAL_NONE = 0,
    LOCAL_SCORE_INTERFACE = 1, //!< an interface address found at start-up
    LOCAL_SCORE_BIND = 2,      //!< a routable address the node listens on
    LOCAL_SCORE_MAPPED = 3,    //!< the external address a router reports
    LOCAL_SCORE_MANUAL = 4,    //!< "-externalip", and the node's own onion and I2P services
};

struct LocalAddressInfo {
    int32_t score{0};
    uint16_t port{0};
};

extern Mutex g_maplocalhost_mutex;
/** Keyed by the address without its port. */
extern std::map<CNetAddr, LocalAddressInfo> mapLocalHost GUARDED_BY(g_maplocalhost_mutex);

/** "-bind" with a port, else a "-whitebind" without noban, else "-port". */
uint16_t GetListenPort();
/** True when accepted: inserted, raised, or already better scored. */
bool AddLocal(const CService& addr, int score);
bool AddLocal(const CNetAddr& addr, int score);
void RemoveLocal(const CService& addr);
/** Raises the score of the address (port ignored); false when it is not in the table. */
bool SeenLocal(const CService& addr);
/** Whether the address, whatever the port, is one of ours. */
bool IsKnownLocalAddress(const CService& addr);

/** What the choice of an own address reads of one peer. */
struct LocalAddrPeer {
    NodeId id{0};
    CNetAddr addr;            //!< the peer's address
    bool inbound_onion{false}; //!< came in through our onion-service listener
    bool inbound{false};
    CService addr_local;      //!< the address the peer reports seeing us under
};

/** Our best address for that peer, or the empty address with the listen port. */
CService GetLocalAddress(const LocalAddrPeer& peer);
/** The address to advertise to that peer, now and then the one it sees us under. */
std::optional<CService> GetLocalAddrForPeer(const LocalAddrPeer& peer);

/** Adds the addresses of the interfaces that are up and not loopback, score 1. */
void Discover();

/** The local end of a connected socket, or the empty address. */
CAddress GetBindAddress(const Sock& sock);

#endif // VORLENT_LOCAL_ADDRESS_H
