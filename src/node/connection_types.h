#ifndef VORLENT_NODE_CONNECTION_TYPES_H
#define VORLENT_NODE_CONNECTION_TYPES_H

#include <cstdint>
#include <string>

/** The kinds of peer connection; every kind but INBOUND is outbound. */
enum class ConnectionType {
    INBOUND,
    OUTBOUND_FULL_RELAY,
    MANUAL,
    FEELER,
    BLOCK_RELAY,
    ADDR_FETCH,
};

/** "inbound", "outbound-full-relay", "manual", "feeler", "block-relay-only", "addr-fetch". */
std::string ConnectionTypeAsString(ConnectionType conn_type);

/** The transport of a connection. */
enum class TransportProtocolType : uint8_t {
    DETECTING,
    V1,
    V2,
};

/** "detecting", "v1", "v2". */
std::string TransportTypeAsString(TransportProtocolType transport_type);

#endif // VORLENT_NODE_CONNECTION_TYPES_H
