#include <rpc/net.h>

#include <addrman.h>
#include <banman.h>
#include <chainparams.h>
#include <clientversion.h>
#include <core_io.h>
#include <kernel/cs_main.h>
#include <local_address.h>
#include <logging.h>
#include <net.h>
#include <net_permissions.h>
#include <net_processing.h>
#include <net_types.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/connection_types.h>
#include <node/context.h>
#include <node/warnings.h>
#include <policy/feerate.h>
#include <protocol.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

const std::vector<std::string> CONNECTION_TYPE_HELP{
    "outbound-full-relay (default automatic connections)",
    "block-relay-only (does not relay transactions or addresses)",
    "inbound (initiated by the peer)",
    "manual (added via addnode RPC or -addnode/-connect configuration options)",
    "addr-fetch (short-lived automatic connection for soliciting addresses)",
    "feeler (short-lived automatic connection for testing addresses)",
};

const std::vector<std::string> TRANSPORT_TYPE_HELP{
    "detecting (peer could be v1 or v2)",
    "v1 (plaintext transport protocol)",
    "v2 (VIP324 encrypted transport protocol)",
};

UniValue ServiceNamesToJSON(ServiceFlags services)
{
    UniValue names{UniValue::VType::Array};
    for (const std::string& name : serviceFlagsToStr(services)) names.push_back(name);
    return names;
}

std::string ValidUtf8(const std::string& bytes)
{
    static constexpr char REPLACEMENT[]{"\xEF\xBF\xBD"};
    std::string out;
    out.reserve(bytes.size());
    const auto byte{[&](size_t i) { return static_cast<unsigned char>(bytes[i]); }};
    size_t i{0};
    while (i < bytes.size()) {
        const unsigned char lead{byte(i)};
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // The length of the sequence and the range its second byte must fall in; the later
        // bytes are plain continuation bytes.
        size_t length{0};
        unsigned char low{0x80}, high{0xBF};
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        size_t taken{1};
        while (length != 0 && taken < length && i + taken < bytes.size()) {
            const unsigned char next{byte(i + taken)};
            if (next < low || next > high) break;
            low = 0x80;
            high = 0xBF;
            ++taken;
        }
        if (length != 0 && taken == length) {
            out.append(bytes, i, length);
        } else {
            // A maximal subpart: the lead and the continuation bytes that could still have
            // completed it give one replacement; the byte that broke it starts afresh.
            out += REPLACEMENT;
        }
        i += taken;
    }
    return out;
}

UniValue AddrmanEntryToJSON(const AddrInfo& info, const CConnman& connman)
{
    UniValue ret{UniValue::VType::Object};
    ret.pushKV("address", info.ToStringAddr());
    const uint32_t mapped_as{connman.GetMappedAS(info)};
    if (mapped_as != 0) ret.pushKV("mapped_as", uint64_t{mapped_as});
    ret.pushKV("port", info.GetPort());
    ret.pushKV("services", static_cast<uint64_t>(info.nServices));
    ret.pushKV("time", int64_t{info.nTime.time_since_epoch().count()});
    ret.pushKV("network", GetNetworkName(info.GetNetClass()));
    ret.pushKV("source", info.addrSource.ToStringAddr());
    ret.pushKV("source_network", GetNetworkName(info.addrSource.GetNetClass()));
    const uint32_t source_mapped_as{connman.GetMappedAS(info.addrSource)};
    if (source_mapped_as != 0) ret.pushKV("source_mapped_as", uint64_t{source_mapped_as});
    return ret;
}

UniValue AddrmanTableToJSON(const std::vector<std::pair<AddrInfo, AddressPosition>>& table, const CConnman& connman)
{
    UniValue ret{UniValue::VType::Object};
    for (const auto& entry : table) {
        // Bucket and position are unique within a table: no search for an equal key.
        ret.pushKVEnd(strprintf("%d/%d", entry.second.bucket, entry.second.position), AddrmanEntryToJSON(entry.first, connman));
    }
    return ret;
}

namespace {

double MicrosToSeconds(std::chrono::microseconds t) { return static_cast<double>(t.count()) / 1e6; }

std::string ServicesHex(ServiceFlags services) { return strprintf("%016x", static_cast<uint64_t>(services)); }

/** "(ipv4, ipv6, onion, i2p, cjdns)" style lists, without the parentheses. */
std::string NetworkNamesList() { return Join(GetNetworkNames(), ", "); }

RPCHelpMan getconnectioncount()
{
    return RPCHelpMan{"getconnectioncount", "\nReturns the number of connections to other nodes.\n",
        {},
        RPCResult{RPCResult::Type::NUM, "", "The connection count"},
        RPCExamples{HelpExampleCli("getconnectioncount", "") + HelpExampleRpc("getconnectioncount", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            return uint64_t{connman.GetNodeCount(ConnectionDirection::Both)};
        }};
}

RPCHelpMan ping()
{
    return RPCHelpMan{"ping",
        "\nRequests that a ping be sent to all other nodes, to measure ping time.\n"
        "Results provided in getpeerinfo, pingtime and pingwait fields are decimal seconds.\n"
        "Ping command is handled in queue with all other commands, so it measures processing backlog, not just network ping.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("ping", "") + HelpExampleRpc("ping", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            EnsurePeerman(node).SendPings();
            return UniValue{};
        }};
}

/** One element per peer the peer manager holds state for, in the connection manager's order;
 *  a peer that went away since the snapshot has no state any more and is left out. */
UniValue PeersWithState(const JSONRPCRequest& request, const std::function<UniValue(const CNodeStats&, const CNodeStateStats&)>& element)
{
    const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
    const CConnman& connman{EnsureConnman(node)};
    const PeerManager& peerman{EnsurePeerman(node)};
    std::vector<CNodeStats> all_stats;
    connman.GetNodeStats(all_stats);
    UniValue ret{UniValue::VType::Array};
    for (const CNodeStats& stats : all_stats) {
        CNodeStateStats state;
        if (peerman.GetNodeStateStats(stats.m_id, state)) ret.push_back(element(stats, state));
    }
    return ret;
}

RPCHelpMan getpeerinfo()
{
    return RPCHelpMan{"getpeerinfo", "Returns data about each connected network peer as a json array of objects.",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::NUM, "id", "Peer index"},
                        {RPCResult::Type::STR, "addr", "(host:port) The IP address and port of the peer"},
                        {RPCResult::Type::STR, "addrbind", /*optional=*/true, "(ip:port) Bind address of the connection to the peer"},
                        {RPCResult::Type::STR, "addrlocal", /*optional=*/true, "(ip:port) Local address as reported by the peer"},
                        {RPCResult::Type::STR, "network", "Network (" + Join(GetNetworkNames(/*append_unroutable=*/true), ", ") + ")"},
                        {RPCResult::Type::NUM, "mapped_as", /*optional=*/true,
                         "The AS in the BGP route to the peer used for diversifying\n"
                         "peer selection (only available if the asmap config flag is set)"},
                        {RPCResult::Type::STR_HEX, "services", "The services offered"},
                        {RPCResult::Type::ARR, "servicesnames", "the services offered, in human-readable form",
                            {
                                {RPCResult::Type::STR, "SERVICE_NAME", "the service name if it is recognised"},
                            }},
                        {RPCResult::Type::BOOL, "relaytxes", "Whether we relay transactions to this peer"},
                        {RPCResult::Type::TIMESTAMP, "lastsend", "The " + UNIX_EPOCH_TIME + " of the last send"},
                        {RPCResult::Type::TIMESTAMP, "lastrecv", "The " + UNIX_EPOCH_TIME + " of the last receive"},
                        {RPCResult::Type::TIMESTAMP, "last_transaction", "The " + UNIX_EPOCH_TIME + " of the last valid transaction received from this peer"},
                        {RPCResult::Type::TIMESTAMP, "last_block", "The " + UNIX_EPOCH_TIME + " of the last block received from this peer"},
                        {RPCResult::Type::NUM, "bytessent", "The total bytes sent"},
                        {RPCResult::Type::NUM, "bytesrecv", "The total bytes received"},
                        {RPCResult::Type::TIMESTAMP, "conntime", "The " + UNIX_EPOCH_TIME + " of the connection"},
                        {RPCResult::Type::NUM, "timeoffset", "The time offset in seconds"},
                        {RPCResult::Type::NUM, "pingtime", /*optional=*/true, "The last ping time in decimal seconds, if any"},
                        {RPCResult::Type::NUM, "minping", /*optional=*/true, "The minimum observed ping time in decimal seconds, if any"},
                        {RPCResult::Type::NUM, "pingwait", /*optional=*/true, "The ping wait in decimal seconds, if a ping is outstanding"},
                        {RPCResult::Type::NUM, "version", "The peer version, such as 70001"},
                        {RPCResult::Type::STR, "subver", "The string version"},
                        {RPCResult::Type::BOOL, "inbound", "Inbound (true) or Outbound (false)"},
                        {RPCResult::Type::BOOL, "vip152_hb_to", "Whether we selected peer as (compact blocks) high-bandwidth peer"},
                        {RPCResult::Type::BOOL, "vip152_hb_from", "Whether peer selected us as (compact blocks) high-bandwidth peer"},
                        {RPCResult::Type::NUM, "startingheight", "The starting height (block) of the peer"},
                        {RPCResult::Type::NUM, "presynced_headers", "The current height of header pre-synchronization with this peer, or -1 if no low-work sync is in progress"},
                        {RPCResult::Type::NUM, "synced_headers", "The last header we have in common with this peer"},
                        {RPCResult::Type::NUM, "synced_blocks", "The last block we have in common with this peer"},
                        {RPCResult::Type::ARR, "inflight", "",
                            {
                                {RPCResult::Type::NUM, "n", "The heights of blocks we're currently asking from this peer"},
                            }},
                        {RPCResult::Type::BOOL, "addr_relay_enabled", "Whether we participate in address relay with this peer"},
                        {RPCResult::Type::NUM, "addr_processed", "The total number of addresses processed, excluding those dropped due to rate limiting"},
                        {RPCResult::Type::NUM, "addr_rate_limited", "The total number of addresses dropped due to rate limiting"},
                        {RPCResult::Type::ARR, "permissions", "Any special permissions that have been granted to this peer",
                            {
                                {RPCResult::Type::STR, "permission_type", Join(NET_PERMISSIONS_DOC, ",\n") + ".\n"},
                            }},
                        {RPCResult::Type::NUM, "minfeefilter", "The minimum fee rate for transactions this peer accepts"},
                        {RPCResult::Type::OBJ_ANY_KEYS, "bytessent_per_msg", "",
                            {
                                {RPCResult::Type::NUM, "msg",
                                 "The total bytes sent aggregated by message type\n"
                                 "When a message type is not listed in this json object, the bytes sent are 0.\n"
                                 "Only known message types can appear as keys in the object."},
                            }},
                        {RPCResult::Type::OBJ_ANY_KEYS, "bytesrecv_per_msg", "",
                            {
                                {RPCResult::Type::NUM, "msg",
                                 "The total bytes received aggregated by message type\n"
                                 "When a message type is not listed in this json object, the bytes received are 0.\n"
                                 "Only known message types can appear as keys in the object and all bytes received\n"
                                 "of unknown message types are listed under '" + std::string{NET_MESSAGE_TYPE_OTHER} + "'."},
                            }},
                        {RPCResult::Type::STR, "connection_type",
                         "Type of connection: \n" + Join(CONNECTION_TYPE_HELP, ",\n") +
                             ".\nPlease note this output is unlikely to be stable in upcoming releases as we iterate to\n"
                             "best capture connection behaviors."},
                        {RPCResult::Type::STR, "transport_protocol_type", "Type of transport protocol: \n" + Join(TRANSPORT_TYPE_HELP, ",\n") + ".\n"},
                        {RPCResult::Type::STR, "session_id", "The v2 session id as 64 hexadecimal digits; empty for every other transport"},
                    }},
            }},
        RPCExamples{HelpExampleCli("getpeerinfo", "") + HelpExampleRpc("getpeerinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return PeersWithState(request, [](const CNodeStats& stats, const CNodeStateStats& state) {
                UniValue obj{UniValue::VType::Object};
                obj.pushKV("id", stats.m_id);
                obj.pushKV("addr", stats.m_addr_name);
                if (stats.m_addr_bind.IsValid()) obj.pushKV("addrbind", stats.m_addr_bind.ToStringAddrPort());
                if (!stats.m_addr_local.empty()) obj.pushKV("addrlocal", stats.m_addr_local);
                obj.pushKV("network", GetNetworkName(stats.m_network));
                if (stats.m_mapped_as != 0) obj.pushKV("mapped_as", uint64_t{stats.m_mapped_as});
                obj.pushKV("services", ServicesHex(state.m_peer_services));
                obj.pushKV("servicesnames", ServiceNamesToJSON(state.m_peer_services));
                obj.pushKV("relaytxes", state.m_txs_wanted);
                obj.pushKV("lastsend", int64_t{stats.m_last_send.count()});
                obj.pushKV("lastrecv", int64_t{stats.m_last_recv.count()});
                obj.pushKV("last_transaction", int64_t{stats.m_last_tx_time.count()});
                obj.pushKV("last_block", int64_t{stats.m_last_block_time.count()});
                obj.pushKV("bytessent", stats.m_send_bytes_total);
                obj.pushKV("bytesrecv", stats.m_recv_bytes_total);
                obj.pushKV("conntime", int64_t{stats.m_connected.count()});
                obj.pushKV("timeoffset", int64_t{state.m_clock_offset.count()});
                if (stats.m_last_ping_time > std::chrono::microseconds{0}) {
                    obj.pushKV("pingtime", MicrosToSeconds(stats.m_last_ping_time));
                }
                if (stats.m_min_ping_time < std::chrono::microseconds::max()) {
                    obj.pushKV("minping", MicrosToSeconds(stats.m_min_ping_time));
                }
                if (state.m_ping_wait > std::chrono::microseconds{0}) {
                    obj.pushKV("pingwait", MicrosToSeconds(state.m_ping_wait));
                }
                obj.pushKV("version", stats.m_version);
                obj.pushKV("subver", stats.m_clean_subver);
                obj.pushKV("inbound", stats.m_inbound);
                obj.pushKV("vip152_hb_to", stats.m_compact_hb_to);
                obj.pushKV("vip152_hb_from", stats.m_compact_hb_from);
                obj.pushKV("startingheight", state.m_start_height);
                obj.pushKV("presynced_headers", state.m_presync_height);
                obj.pushKV("synced_headers", state.m_sync_height);
                obj.pushKV("synced_blocks", state.m_common_height);
                UniValue heights{UniValue::VType::Array};
                for (const int height : state.m_heights_in_flight) heights.push_back(height);
                obj.pushKV("inflight", std::move(heights));
                obj.pushKV("addr_relay_enabled", state.m_addr_relay_on);
                obj.pushKV("addr_processed", state.m_addrs_accepted);
                obj.pushKV("addr_rate_limited", state.m_addrs_dropped);
                UniValue permissions{UniValue::VType::Array};
                for (const std::string& permission : NetPermissions::ToStrings(stats.m_permission_flags)) permissions.push_back(permission);
                obj.pushKV("permissions", std::move(permissions));
                obj.pushKV("minfeefilter", ValueFromAmount(state.m_feefilter_received));
                // The maps are ordered by type and hold only types with bytes; keys never repeat.
                UniValue sent{UniValue::VType::Object};
                for (const auto& [type, bytes] : stats.mapSendBytesPerMsgType) {
                    if (bytes != 0) sent.pushKVEnd(type, bytes);
                }
                obj.pushKV("bytessent_per_msg", std::move(sent));
                UniValue recv{UniValue::VType::Object};
                for (const auto& [type, bytes] : stats.mapRecvBytesPerMsgType) {
                    if (bytes != 0) recv.pushKVEnd(type, bytes);
                }
                obj.pushKV("bytesrecv_per_msg", std::move(recv));
                obj.pushKV("connection_type", ConnectionTypeAsString(stats.m_conn_type));
                obj.pushKV("transport_protocol_type", TransportTypeAsString(stats.m_transport_type));
                obj.pushKV("session_id", stats.m_session_id);
                return obj;
            });
        }};
}

RPCHelpMan addnode()
{
    return RPCHelpMan{"addnode",
        "\nAttempts to add or remove a node from the addnode list.\n"
        "Or try a connection to a node once.\n"
        "Nodes added using addnode (or -connect) are protected from DoS disconnection and are not required to be\n"
        "full nodes/support SegWit as other outbound peers are (though such peers will not be synced from).\n" +
            strprintf("Addnode connections are limited to %u at a time", MAX_MANUAL_CONNECTIONS) +
            " and are counted separately from the -maxconnections limit.\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The address of the peer to connect to"},
            {"command", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "'add' to add a node to the list, 'remove' to remove a node from the list, 'onetry' to try a connection to the node once"},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::DefaultText{"set by -v2transport"},
             "Attempt to connect using VIP324 v2 transport protocol (ignored for 'remove' command)"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("addnode", "\"192.168.0.6:8343\" \"onetry\" true") +
                    HelpExampleRpc("addnode", "\"192.168.0.6:8343\", \"onetry\" true")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string command{request.params[1].get_str()};
            if (command != "onetry" && command != "add" && command != "remove") throw std::runtime_error(self.ToString());
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};
            const std::string node_text{request.params[0].get_str()};
            const bool node_v2{(connman.GetLocalServices() & NODE_P2P_V2) != 0};
            const bool use_v2{request.params[2].isNull() ? node_v2 : request.params[2].get_bool()};
            if (use_v2 && !node_v2) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Error: v2transport requested but not enabled (see -v2transport)");
            }
            if (command == "onetry") {
                connman.OpenNetworkConnection(CAddress{}, /*count_failure=*/false, CSemaphoreGrant{}, node_text.c_str(),
                                              ConnectionType::MANUAL, use_v2);
                return UniValue{};
            }
            if (command == "add") {
                if (!connman.AddNode({node_text, use_v2})) throw JSONRPCError(RPC_ERR_ALREADY_ADDED, "Error: Node already added");
            } else if (!connman.RemoveAddedNode(node_text)) {
                throw JSONRPCError(RPC_ERR_NODE_NOT_ADDED, "Error: Node could not be removed. It has not been added previously.");
            }
            return UniValue{};
        }};
}

RPCHelpMan disconnectnode()
{
    return RPCHelpMan{"disconnectnode",
        "\nImmediately disconnects from the specified peer node.\n"
        "\nStrictly one out of 'address' and 'nodeid' can be provided to identify the node.\n"
        "\nTo disconnect by nodeid, either set 'address' to the empty string, or call using the named 'nodeid' argument only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::DefaultText{"fallback to nodeid"}, "The IP address/port of the node"},
            {"nodeid", RPCArg::Type::NUM, RPCArg::DefaultText{"fallback to address"}, "The node ID (see getpeerinfo for node IDs)"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("disconnectnode", "\"192.168.0.6:8343\"") + HelpExampleCli("disconnectnode", "\"\" 1") +
                    HelpExampleRpc("disconnectnode", "\"192.168.0.6:8343\"") + HelpExampleRpc("disconnectnode", "\"\", 1")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};
            const UniValue& address{request.params[0]};
            const UniValue& id{request.params[1]};
            bool found{false};
            if (!address.isNull() && id.isNull()) {
                found = connman.DisconnectNode(address.get_str());
            } else if (!id.isNull() && (address.isNull() || (address.isStr() && address.get_str().empty()))) {
                found = connman.DisconnectNode(id.getInt<NodeId>());
            } else {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMS, "Only one of address and nodeid should be provided.");
            }
            if (!found) throw JSONRPCError(RPC_ERR_NODE_NOT_CONNECTED, "Node not found in connected nodes");
            return UniValue{};
        }};
}

RPCHelpMan getaddednodeinfo()
{
    return RPCHelpMan{"getaddednodeinfo",
        "\nReturns information about the given added node, or all added nodes\n"
        "(note that onetry addnodes are not listed here)\n",
        {
            {"node", RPCArg::Type::STR, RPCArg::DefaultText{"all nodes"}, "If provided, return information about this specific node, otherwise all nodes are returned."},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::STR, "addednode", "The node IP address or name (as provided to addnode)"},
                        {RPCResult::Type::BOOL, "connected", "If connected"},
                        {RPCResult::Type::ARR, "addresses", "Only when connected = true",
                            {
                                {RPCResult::Type::OBJ, "", "",
                                    {
                                        {RPCResult::Type::STR, "address", "The vorlent server IP and port we're connected to"},
                                        {RPCResult::Type::STR, "connected", "connection, inbound or outbound"},
                                    }},
                            }},
                    }},
            }},
        RPCExamples{HelpExampleCli("getaddednodeinfo", "\"192.168.0.201\"") + HelpExampleRpc("getaddednodeinfo", "\"192.168.0.201\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            std::vector<AddedNodeInfo> infos{connman.GetAddedNodeInfo(/*include_connected=*/true)};
            if (!request.params[0].isNull()) {
                const std::string& wanted{request.params[0].get_str()};
                bool found{false};
                for (AddedNodeInfo& info : infos) {
                    if (info.m_node_params.m_node_text != wanted) continue;
                    AddedNodeInfo kept{std::move(info)};
                    infos.clear();
                    infos.push_back(std::move(kept));
                    found = true;
                    break;
                }
                if (!found) throw JSONRPCError(RPC_ERR_NODE_NOT_ADDED, "Error: Node has not been added.");
            }
            UniValue ret{UniValue::VType::Array};
            for (const AddedNodeInfo& info : infos) {
                UniValue obj{UniValue::VType::Object};
                obj.pushKV("addednode", info.m_node_params.m_node_text);
                obj.pushKV("connected", info.m_connected);
                UniValue addresses{UniValue::VType::Array};
                if (info.m_connected) {
                    UniValue address{UniValue::VType::Object};
                    address.pushKV("address", info.m_resolved.ToStringAddrPort());
                    address.pushKV("connected", info.m_inbound ? "inbound" : "outbound");
                    addresses.push_back(std::move(address));
                }
                obj.pushKV("addresses", std::move(addresses));
                ret.push_back(std::move(obj));
            }
            return ret;
        }};
}

RPCHelpMan getnettotals()
{
    return RPCHelpMan{"getnettotals",
        "Returns information about network traffic, including bytes in, bytes out,\n"
        "and current system time.",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "totalbytesrecv", "Total bytes received"},
                {RPCResult::Type::NUM, "totalbytessent", "Total bytes sent"},
                {RPCResult::Type::TIMESTAMP, "timemillis", "Current system " + UNIX_EPOCH_TIME + " in milliseconds"},
                {RPCResult::Type::OBJ, "uploadtarget", "",
                    {
                        {RPCResult::Type::NUM, "timeframe", "Length of the measuring timeframe in seconds"},
                        {RPCResult::Type::NUM, "target", "Target in bytes"},
                        {RPCResult::Type::BOOL, "target_reached", "True if target is reached"},
                        {RPCResult::Type::BOOL, "serve_historical_blocks", "True if serving historical blocks"},
                        {RPCResult::Type::NUM, "bytes_left_in_cycle", "Bytes left in current time cycle"},
                        {RPCResult::Type::NUM, "time_left_in_cycle", "Seconds left in current time cycle"},
                    }},
            }},
        RPCExamples{HelpExampleCli("getnettotals", "") + HelpExampleRpc("getnettotals", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            UniValue obj{UniValue::VType::Object};
            obj.pushKV("totalbytesrecv", connman.GetTotalBytesRecv());
            obj.pushKV("totalbytessent", connman.GetTotalBytesSent());
            // The system clock, not the mock time.
            const auto micros{std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())};
            obj.pushKV("timemillis", int64_t{micros.count() / 1000});
            UniValue target{UniValue::VType::Object};
            target.pushKV("timeframe", int64_t{connman.GetMaxOutboundTimeframe().count()});
            target.pushKV("target", connman.GetMaxOutboundTarget());
            target.pushKV("target_reached", connman.OutboundTargetReached(false));
            target.pushKV("serve_historical_blocks", !connman.OutboundTargetReached(true));
            target.pushKV("bytes_left_in_cycle", connman.GetOutboundTargetBytesLeft());
            target.pushKV("time_left_in_cycle", int64_t{connman.GetMaxOutboundTimeLeftInCycle().count()});
            obj.pushKV("uploadtarget", std::move(target));
            return obj;
        }};
}

UniValue NetworksToJSON()
{
    UniValue networks{UniValue::VType::Array};
    for (int n = 0; n < NET_MAX; ++n) {
        const auto network{static_cast<Network>(n)};
        if (network == NET_UNROUTABLE || network == NET_INTERNAL) continue;
        Proxy proxy;
        GetProxy(network, proxy);
        UniValue obj{UniValue::VType::Object};
        obj.pushKV("name", GetNetworkName(network));
        obj.pushKV("limited", !g_reachable_nets.Contains(network));
        obj.pushKV("reachable", g_reachable_nets.Contains(network));
        obj.pushKV("proxy", proxy.IsValid() ? proxy.ToString() : std::string{});
        obj.pushKV("proxy_randomize_credentials", proxy.m_randomize_credentials);
        networks.push_back(std::move(obj));
    }
    return networks;
}

RPCHelpMan getnetworkinfo()
{
    return RPCHelpMan{"getnetworkinfo", "Returns an object containing various state info regarding P2P networking.\n",
        {},
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "version", "the server version"},
                {RPCResult::Type::STR, "subversion", "the server subversion string"},
                {RPCResult::Type::NUM, "protocolversion", "the protocol version"},
                {RPCResult::Type::STR_HEX, "localservices", "the services we offer to the network"},
                {RPCResult::Type::ARR, "localservicesnames", "the services we offer to the network, in human-readable form",
                    {
                        {RPCResult::Type::STR, "SERVICE_NAME", "the service name"},
                    }},
                {RPCResult::Type::BOOL, "localrelay", "true if transaction relay is requested from peers"},
                {RPCResult::Type::NUM, "timeoffset", "the time offset"},
                {RPCResult::Type::NUM, "connections", "the total number of connections"},
                {RPCResult::Type::NUM, "connections_in", "the number of inbound connections"},
                {RPCResult::Type::NUM, "connections_out", "the number of outbound connections"},
                {RPCResult::Type::BOOL, "networkactive", "whether p2p networking is enabled"},
                {RPCResult::Type::ARR, "networks", "information per network",
                    {
                        {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "name", "network (" + NetworkNamesList() + ")"},
                                {RPCResult::Type::BOOL, "limited", "is the network limited using -onlynet?"},
                                {RPCResult::Type::BOOL, "reachable", "is the network reachable?"},
                                {RPCResult::Type::STR, "proxy", "(\"host:port\") the proxy that is used for this network, or empty if none"},
                                {RPCResult::Type::BOOL, "proxy_randomize_credentials", "Whether randomized credentials are used"},
                            }},
                    }},
                {RPCResult::Type::NUM, "relayfee", "minimum relay fee rate for transactions in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::NUM, "incrementalfee", "minimum fee rate increment for mempool limiting or replacement in " + CURRENCY_UNIT + "/kvB"},
                {RPCResult::Type::ARR, "localaddresses", "list of local addresses",
                    {
                        {RPCResult::Type::OBJ, "", "",
                            {
                                {RPCResult::Type::STR, "address", "network address"},
                                {RPCResult::Type::NUM, "port", "network port"},
                                {RPCResult::Type::NUM, "score", "relative score"},
                            }},
                    }},
                IsDeprecatedRPCEnabled("warnings") ?
                    RPCResult{RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"} :
                    RPCResult{RPCResult::Type::ARR, "warnings",
                              "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
                              {
                                  {RPCResult::Type::STR, "", "warning"},
                              }},
            }},
        RPCExamples{HelpExampleCli("getnetworkinfo", "") + HelpExampleRpc("getnetworkinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            UniValue obj{UniValue::VType::Object};
            obj.pushKV("version", CLIENT_VERSION);
            obj.pushKV("subversion", strSubVersion);
            obj.pushKV("protocolversion", PROTOCOL_VERSION);
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            if (node.connman) {
                const ServiceFlags services{node.connman->GetLocalServices()};
                obj.pushKV("localservices", ServicesHex(services));
                obj.pushKV("localservicesnames", ServiceNamesToJSON(services));
            }
            if (node.peerman) {
                const PeerManagerStatus status{node.peerman->GetInfo()};
                obj.pushKV("localrelay", !status.m_ignores_incoming_txs);
                obj.pushKV("timeoffset", int64_t{status.m_median_outbound_offset.count()});
            }
            if (node.connman) {
                obj.pushKV("networkactive", node.connman->GetNetworkActive());
                obj.pushKV("connections", uint64_t{node.connman->GetNodeCount(ConnectionDirection::Both)});
                obj.pushKV("connections_in", uint64_t{node.connman->GetNodeCount(ConnectionDirection::In)});
                obj.pushKV("connections_out", uint64_t{node.connman->GetNodeCount(ConnectionDirection::Out)});
            }
            obj.pushKV("networks", NetworksToJSON());
            if (node.mempool) {
                obj.pushKV("relayfee", ValueFromAmount(node.mempool->m_opts.min_relay_feerate.GetFeePerK()));
                obj.pushKV("incrementalfee", ValueFromAmount(node.mempool->m_opts.incremental_relay_feerate.GetFeePerK()));
            }
            UniValue local_addresses{UniValue::VType::Array};
            {
                const std::lock_guard<Mutex> local_lock{g_maplocalhost_mutex};
                for (const auto& [addr, info] : mapLocalHost) {
                    UniValue rec{UniValue::VType::Object};
                    rec.pushKV("address", addr.ToStringAddr());
                    rec.pushKV("port", info.port);
                    rec.pushKV("score", info.score);
                    local_addresses.push_back(std::move(rec));
                }
            }
            obj.pushKV("localaddresses", std::move(local_addresses));
            obj.pushKV("warnings", node::GetWarningsForRpc(*CHECK_NONFATAL(node.warnings), IsDeprecatedRPCEnabled("warnings")));
            return obj;
        }};
}

RPCHelpMan setban()
{
    return RPCHelpMan{"setban", "\nAttempts to add or remove an IP/Subnet from the banned list.\n",
        {
            {"subnet", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The IP/Subnet (see getpeerinfo for nodes IP) with an optional netmask (default is /32 = single IP)"},
            {"command", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "'add' to add an IP/Subnet to the list, 'remove' to remove an IP/Subnet from the list"},
            {"bantime", RPCArg::Type::NUM, RPCArg::Default{0},
             "time in seconds how long (or until when if [absolute] is set) the IP is banned (0 or empty means using the default time of 24h which can also be overwritten by the -bantime startup argument)"},
            {"absolute", RPCArg::Type::BOOL, RPCArg::Default{false}, "If set, the bantime must be an absolute timestamp expressed in " + UNIX_EPOCH_TIME},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("setban", "\"192.168.0.6\" \"add\" 86400") + HelpExampleCli("setban", "\"192.168.0.0/24\" \"add\"") +
                    HelpExampleRpc("setban", "\"192.168.0.6\", \"add\", 86400")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const std::string command{request.params[1].isNull() ? std::string{} : request.params[1].get_str()};
            if (command != "add" && command != "remove") throw std::runtime_error(self.ToString());
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            BanMan& banman{EnsureBanman(node)};

            const std::string& text{request.params[0].get_str()};
            const bool is_subnet{text.find('/') != std::string::npos};
            CSubNet subnet;
            CNetAddr addr;
            bool valid{false};
            if (is_subnet) {
                subnet = LookupSubNet(text);
                valid = subnet.IsValid();
            } else if (const std::optional<CNetAddr> found{LookupHost(text, /*fAllowLookup=*/false)}) {
                addr = static_cast<CNetAddr>(MaybeFlipIPv6toCJDNS(CService{*found, uint16_t{0}}));
                valid = addr.IsValid();
            }
            if (!valid) throw JSONRPCError(RPC_ERR_INVALID_SUBNET, "Error: Invalid IP/Subnet");

            if (command == "add") {
                if (is_subnet ? banman.IsBanned(subnet) : banman.IsBanned(addr)) {
                    throw JSONRPCError(RPC_ERR_ALREADY_ADDED, "Error: IP/Subnet already banned");
                }
                const int64_t ban_time{request.params[2].isNull() ? 0 : request.params[2].getInt<int64_t>()};
                const bool absolute{!request.params[3].isNull() && request.params[3].get_bool()};
                if (absolute && ban_time < GetTime<std::chrono::seconds>().count()) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Error: Absolute timestamp is in the past");
                }
                if (is_subnet) {
                    banman.Ban(subnet, ban_time, absolute);
                    if (node.connman) node.connman->DisconnectNode(subnet);
                } else {
                    banman.Ban(addr, ban_time, absolute);
                    if (node.connman) node.connman->DisconnectNode(addr);
                }
            } else if (!(is_subnet ? banman.Unban(subnet) : banman.Unban(addr))) {
                throw JSONRPCError(RPC_ERR_INVALID_SUBNET, "Error: Unban failed. Requested address/subnet was not previously manually banned.");
            }
            return UniValue{};
        }};
}

RPCHelpMan listbanned()
{
    return RPCHelpMan{"listbanned", "\nList all manually banned IPs/Subnets.\n",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::STR, "address", "The IP/Subnet of the banned node"},
                        {RPCResult::Type::TIMESTAMP, "ban_created", "The " + UNIX_EPOCH_TIME + " the ban was created"},
                        {RPCResult::Type::TIMESTAMP, "banned_until", "The " + UNIX_EPOCH_TIME + " the ban expires"},
                        {RPCResult::Type::TIMESTAMP, "ban_duration", "The ban duration, in seconds"},
                        {RPCResult::Type::TIMESTAMP, "time_remaining", "The time remaining until the ban expires, in seconds"},
                    }},
            }},
        RPCExamples{HelpExampleCli("listbanned", "") + HelpExampleRpc("listbanned", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            BanMan& banman{EnsureAnyBanman(request.context)};
            BanMap bans;
            banman.GetBanned(bans);
            const int64_t now{GetTime<std::chrono::seconds>().count()};
            UniValue ret{UniValue::VType::Array};
            for (const auto& [subnet, entry] : bans) {
                UniValue rec{UniValue::VType::Object};
                rec.pushKV("address", subnet.ToString());
                rec.pushKV("ban_created", entry.ban_created);
                rec.pushKV("banned_until", entry.banned_until);
                rec.pushKV("ban_duration", entry.banned_until - entry.ban_created);
                rec.pushKV("time_remaining", entry.banned_until - now);
                ret.push_back(std::move(rec));
            }
            return ret;
        }};
}

RPCHelpMan clearbanned()
{
    return RPCHelpMan{"clearbanned", "\nClear all banned IPs.\n",
        {},
        RPCResult{RPCResult::Type::JSON_NULL, "", ""},
        RPCExamples{HelpExampleCli("clearbanned", "") + HelpExampleRpc("clearbanned", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            EnsureAnyBanman(request.context).ClearBanned();
            return UniValue{};
        }};
}

RPCHelpMan setnetworkactive()
{
    return RPCHelpMan{"setnetworkactive", "\nDisable/enable all p2p network activity.\n",
        {
            {"state", RPCArg::Type::BOOL, RPCArg::Optional::REQUIRED, "true to enable networking, false to disable"},
        },
        RPCResult{RPCResult::Type::BOOL, "", "The value that was passed in"},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};
            connman.SetNetworkActive(request.params[0].get_bool());
            return connman.GetNetworkActive();
        }};
}

RPCHelpMan getnodeaddresses()
{
    return RPCHelpMan{"getnodeaddresses",
        "Return known addresses, after filtering for quality and recency.\n"
        "These can potentially be used to find new peers in the network.\n"
        "The total number of addresses known to the node may be higher.",
        {
            {"count", RPCArg::Type::NUM, RPCArg::Default{1}, "The maximum number of addresses to return. Specify 0 to return all known addresses."},
            {"network", RPCArg::Type::STR, RPCArg::DefaultText{"all networks"},
             "Return only addresses of the specified network. Can be one of: " + NetworkNamesList() + "."},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::TIMESTAMP, "time", "The " + UNIX_EPOCH_TIME + " when the node was last seen"},
                        {RPCResult::Type::NUM, "services", "The services offered by the node"},
                        {RPCResult::Type::STR, "address", "The address of the node"},
                        {RPCResult::Type::NUM, "port", "The port number of the node"},
                        {RPCResult::Type::STR, "network", "The network (" + NetworkNamesList() + ") the node connected through"},
                    }},
            }},
        RPCExamples{HelpExampleCli("getnodeaddresses", "8") + HelpExampleCli("getnodeaddresses", "4 \"i2p\"") +
                    HelpExampleCliNamed("getnodeaddresses", {{"network", "onion"}, {"count", 12}}) +
                    HelpExampleRpc("getnodeaddresses", "8") + HelpExampleRpc("getnodeaddresses", "4, \"i2p\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            const int count{request.params[0].isNull() ? 1 : request.params[0].getInt<int>()};
            if (count < 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Address count out of range");
            std::optional<Network> network;
            if (!request.params[1].isNull()) {
                const std::string& name{request.params[1].get_str()};
                network = ParseNetwork(name);
                if (*network == NET_UNROUTABLE) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Network not recognized: %s", name));
            }
            UniValue ret{UniValue::VType::Array};
            for (const CAddress& addr : connman.GetAddresses(count, /*max_pct=*/0, network)) {
                UniValue obj{UniValue::VType::Object};
                obj.pushKV("time", int64_t{addr.nTime.time_since_epoch().count()});
                obj.pushKV("services", static_cast<uint64_t>(addr.nServices));
                obj.pushKV("address", addr.ToStringAddr());
                obj.pushKV("port", addr.GetPort());
                obj.pushKV("network", GetNetworkName(addr.GetNetClass()));
                ret.push_back(std::move(obj));
            }
            return ret;
        }};
}

RPCHelpMan getaddrmaninfo()
{
    return RPCHelpMan{"getaddrmaninfo",
        "\nProvides information about the node's address manager by returning the number of addresses in the `new` and `tried` tables and their sum for all networks.\n",
        {},
        RPCResult{RPCResult::Type::OBJ_ANY_KEYS, "", "json object with network type as keys",
            {
                {RPCResult::Type::OBJ, "network", "the network (" + NetworkNamesList() + ", all_networks)",
                    {
                        {RPCResult::Type::NUM, "new", "number of addresses in the new table, which represent potential peers the node has discovered but hasn't yet successfully connected to."},
                        {RPCResult::Type::NUM, "tried", "number of addresses in the tried table, which represent peers the node has successfully connected to in the past."},
                        {RPCResult::Type::NUM, "total", "total number of addresses in both new/tried tables"},
                    }},
            }},
        RPCExamples{HelpExampleCli("getaddrmaninfo", "") + HelpExampleRpc("getaddrmaninfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyAddrman(request.context)};
            const auto counts{[&](std::optional<Network> network) {
                UniValue obj{UniValue::VType::Object};
                obj.pushKV("new", uint64_t{addrman.Size(network, /*in_new=*/true)});
                obj.pushKV("tried", uint64_t{addrman.Size(network, /*in_new=*/false)});
                obj.pushKV("total", uint64_t{addrman.Size(network)});
                return obj;
            }};
            UniValue ret{UniValue::VType::Object};
            for (int n = 0; n < NET_MAX; ++n) {
                const auto network{static_cast<Network>(n)};
                if (network == NET_UNROUTABLE || network == NET_INTERNAL) continue;
                ret.pushKV(GetNetworkName(network), counts(network));
            }
            ret.pushKV("all_networks", counts(std::nullopt));
            return ret;
        }};
}

std::optional<CNodeStats> PeerByAddress(const CConnman& connman, const std::string& address)
{
    std::vector<CNodeStats> all_stats;
    connman.GetNodeStats(all_stats);
    for (CNodeStats& stats : all_stats) {
        if (stats.m_addr_name == address) return std::move(stats);
    }
    return std::nullopt;
}

RPCHelpMan askvkivinfo()
{
    return RPCHelpMan{"askvkivinfo",
        "Request vkivinfo from a peer.\n"
        "The peer must be specified by IP address and port.\n"
        "Use listvkivinfo to check if the response has arrived.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The IP address and port of the peer (e.g., \"192.168.0.6:8343\")"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "id", "Peer index"},
                {RPCResult::Type::STR, "addr", "Peer address"},
                {RPCResult::Type::STR, "status", "Status message"},
            }},
        RPCExamples{HelpExampleCli("askvkivinfo", "\"192.168.0.6:8343\"") + HelpExampleRpc("askvkivinfo", "\"192.168.0.6:8343\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};
            const std::optional<CNodeStats> peer{PeerByAddress(connman, request.params[0].get_str())};
            if (!peer) throw JSONRPCError(RPC_ERR_NODE_NOT_CONNECTED, "Node not found");
            const NodeId id{peer->m_id};
            const bool sent{connman.ForNode(id, [&](CNode* target) {
                LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "sending askvkivinfo to peer=%d (%s)\n", id, peer->m_addr_name);
                CSerializedNetMsg msg;
                msg.m_type = NetMsgType::ASKVKIVINFO;
                msg.m_data = {0x00}; // the empty string
                connman.PushMessage(target, std::move(msg));
                return true;
            })};
            if (!sent) throw JSONRPCError(RPC_ERR_NODE_NOT_CONNECTED, "Node not found");
            UniValue obj{UniValue::VType::Object};
            obj.pushKV("id", id);
            obj.pushKV("addr", peer->m_addr_name);
            obj.pushKV("status", "Request sent. Use listvkivinfo to check for response.");
            return obj;
        }};
}

RPCHelpMan listvkivinfo()
{
    return RPCHelpMan{"listvkivinfo", "List all connected peers and their vkivinfo values (if received).",
        {},
        RPCResult{RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::OBJ, "", "",
                    {
                        {RPCResult::Type::NUM, "id", "Peer index"},
                        {RPCResult::Type::STR, "addr", "Peer address"},
                        {RPCResult::Type::STR, "vkivinfo", "Vkivinfo string received from peer (empty if not received yet)"},
                    }},
            }},
        RPCExamples{HelpExampleCli("listvkivinfo", "") + HelpExampleRpc("listvkivinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            return PeersWithState(request, [](const CNodeStats& stats, const CNodeStateStats& state) {
                UniValue obj{UniValue::VType::Object};
                obj.pushKV("id", stats.m_id);
                obj.pushKV("addr", stats.m_addr_name);
                // A peer's bytes are kept as received; the reply must still be JSON for every client.
                obj.pushKV("vkivinfo", ValidUtf8(state.m_info_text));
                return obj;
            });
        }};
}

RPCHelpMan addconnection()
{
    return RPCHelpMan{"addconnection", "\nOpen an outbound connection to a specified node. This RPC is for testing only.\n",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The IP address and port to attempt connecting to."},
            {"connection_type", RPCArg::Type::STR, RPCArg::Optional::REQUIRED,
             "Type of connection to open (\"outbound-full-relay\", \"block-relay-only\", \"addr-fetch\" or \"feeler\")."},
            {"v2transport", RPCArg::Type::BOOL, RPCArg::Optional::REQUIRED, "Attempt to connect using VIP324 v2 transport protocol"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR, "address", "Address of newly added connection."},
                {RPCResult::Type::STR, "connection_type", "Type of connection opened."},
            }},
        RPCExamples{HelpExampleCli("addconnection", "\"192.168.0.6:8343\" \"outbound-full-relay\" true") +
                    HelpExampleRpc("addconnection", "\"192.168.0.6:8343\", \"outbound-full-relay\", true")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            if (Params().GetChainType() != ChainType::REGTEST) {
                throw std::runtime_error("addconnection is for regression testing (-regtest mode) only.");
            }
            const std::string address{request.params[0].get_str()};
            const std::string type_text{TrimString(request.params[1].get_str())};
            ConnectionType type;
            if (type_text == "outbound-full-relay") {
                type = ConnectionType::OUTBOUND_FULL_RELAY;
            } else if (type_text == "block-relay-only") {
                type = ConnectionType::BLOCK_RELAY;
            } else if (type_text == "addr-fetch") {
                type = ConnectionType::ADDR_FETCH;
            } else if (type_text == "feeler") {
                type = ConnectionType::FEELER;
            } else {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, self.ToString());
            }
            const bool use_v2{request.params[2].get_bool()};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};
            if (use_v2 && (connman.GetLocalServices() & NODE_P2P_V2) == 0) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Error: Adding v2transport connections requires -v2transport init flag to be set.");
            }
            if (!connman.AddConnection(address, type, use_v2)) {
                throw JSONRPCError(RPC_ERR_NODE_CAPACITY, "Error: Already at capacity for specified connection type.");
            }
            UniValue obj{UniValue::VType::Object};
            obj.pushKV("address", address);
            obj.pushKV("connection_type", type_text);
            return obj;
        }};
}

RPCHelpMan addpeeraddress()
{
    return RPCHelpMan{"addpeeraddress", "Add the address of a potential peer to an address manager table. This RPC is for testing only.",
        {
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The IP address of the peer"},
            {"port", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The port of the peer"},
            {"tried", RPCArg::Type::BOOL, RPCArg::Default{false}, "If true, attempt to add the peer to the tried addresses table"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::BOOL, "success", "whether the peer address was successfully added to the address manager table"},
                {RPCResult::Type::STR, "error", /*optional=*/true, "error description, if the address could not be added"},
            }},
        RPCExamples{HelpExampleCli("addpeeraddress", "\"1.2.3.4\" 8343 true") + HelpExampleRpc("addpeeraddress", "\"1.2.3.4\", 8343, true")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            AddrMan& addrman{EnsureAnyAddrman(request.context)};
            const std::string& text{request.params[0].get_str()};
            const uint16_t port{request.params[1].getInt<uint16_t>()};
            const bool tried{!request.params[2].isNull() && request.params[2].get_bool()};
            UniValue obj{UniValue::VType::Object};
            bool success{false};
            if (const std::optional<CNetAddr> found{LookupHost(text, /*fAllowLookup=*/false)}) {
                const CAddress address{MaybeFlipIPv6toCJDNS(CService{*found, port}), ServiceFlags{NODE_NETWORK | NODE_WITNESS},
                                       NodeSeconds{GetTime<std::chrono::seconds>()}};
                if (!addrman.Add({address}, address)) {
                    obj.pushKV("error", "failed-adding-to-new");
                } else if (tried && !addrman.Good(address, NodeSeconds{GetTime<std::chrono::seconds>()})) {
                    obj.pushKV("error", "failed-adding-to-tried");
                } else {
                    success = true;
                }
            }
            obj.pushKV("success", success);
            return obj;
        }};
}

RPCHelpMan sendmsgtopeer()
{
    return RPCHelpMan{"sendmsgtopeer",
        "Send a p2p message to a peer specified by id.\n"
        "The message type and body must be provided, the message header will be generated.\n"
        "This RPC is for testing only.",
        {
            {"peer_id", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "The peer to send the message to."},
            {"msg_type", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, strprintf("The message type (maximum length %i)", CMessageHeader::COMMAND_SIZE)},
            {"msg", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The serialized message body to send, in hex, without a message header"},
        },
        RPCResult{RPCResult::Type::OBJ, "", "", std::vector<RPCResult>{}},
        RPCExamples{HelpExampleCli("sendmsgtopeer", "0 \"addr\" \"ffffff\"") + HelpExampleRpc("sendmsgtopeer", "0, \"addr\", \"ffffff\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const NodeId peer_id{request.params[0].getInt<NodeId>()};
            const std::string& msg_type{request.params[1].get_str()};
            if (msg_type.size() > CMessageHeader::COMMAND_SIZE) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Error: msg_type too long, max length is %i", CMessageHeader::COMMAND_SIZE));
            }
            std::optional<std::vector<unsigned char>> payload{TryParseHex<unsigned char>(request.params[2].get_str())};
            if (!payload) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Error parsing input for msg");
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            CConnman& connman{EnsureConnman(node)};
            CSerializedNetMsg msg;
            msg.m_type = msg_type;
            msg.m_data = std::move(*payload);
            const bool sent{connman.ForNode(peer_id, [&](CNode* target) {
                connman.PushMessage(target, std::move(msg));
                return true;
            })};
            if (!sent) throw JSONRPCError(RPC_ERR_MISC, "Error: Could not send message to peer");
            return UniValue{UniValue::VType::Object};
        }};
}

RPCHelpMan getrawaddrman()
{
    return RPCHelpMan{"getrawaddrman",
        "EXPERIMENTAL warning: this call may be changed in future releases.\n"
        "\nReturns information on all address manager entries for the new and tried tables.\n",
        {},
        RPCResult{RPCResult::Type::OBJ_ANY_KEYS, "", "",
            {
                {RPCResult::Type::OBJ_ANY_KEYS, "table", "buckets with addresses in the address manager table ( new, tried )",
                    {
                        {RPCResult::Type::OBJ, "bucket/position", "the location in the address manager table (<bucket>/<position>)",
                            {
                                {RPCResult::Type::STR, "address", "The address of the node"},
                                {RPCResult::Type::NUM, "mapped_as", /*optional=*/true, "The ASN mapped to the IP of this peer per our current ASMap"},
                                {RPCResult::Type::NUM, "port", "The port number of the node"},
                                {RPCResult::Type::STR, "network", "The network (" + NetworkNamesList() + ") of the address"},
                                {RPCResult::Type::NUM, "services", "The services offered by the node"},
                                {RPCResult::Type::TIMESTAMP, "time", "The " + UNIX_EPOCH_TIME + " when the node was last seen"},
                                {RPCResult::Type::STR, "source", "The address that relayed the address to us"},
                                {RPCResult::Type::STR, "source_network", "The network (" + NetworkNamesList() + ") of the source address"},
                                {RPCResult::Type::NUM, "source_mapped_as", /*optional=*/true, "The ASN mapped to the IP of this peer's source per our current ASMap"},
                            }},
                    }},
            }},
        RPCExamples{HelpExampleCli("getrawaddrman", "") + HelpExampleRpc("getrawaddrman", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const AddrMan& addrman{EnsureAnyAddrman(request.context)};
            const node::NodeContext& node{EnsureAnyNodeContext(request.context)};
            const CConnman& connman{EnsureConnman(node)};
            UniValue ret{UniValue::VType::Object};
            ret.pushKV("new", AddrmanTableToJSON(addrman.GetEntries(/*from_tried=*/false), connman));
            ret.pushKV("tried", AddrmanTableToJSON(addrman.GetEntries(/*from_tried=*/true), connman));
            return ret;
        }};
}

} // namespace

void RegisterNetRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"network", &getconnectioncount},
        {"network", &ping},
        {"network", &getpeerinfo},
        {"network", &addnode},
        {"network", &disconnectnode},
        {"network", &getaddednodeinfo},
        {"network", &getnettotals},
        {"network", &getnetworkinfo},
        {"network", &setban},
        {"network", &listbanned},
        {"network", &clearbanned},
        {"network", &setnetworkactive},
        {"network", &getnodeaddresses},
        {"network", &getaddrmaninfo},
        {"network", &askvkivinfo},
        {"network", &listvkivinfo},
        {"hidden", &addconnection},
        {"hidden", &addpeeraddress},
        {"hidden", &sendmsgtopeer},
        {"hidden", &getrawaddrman},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}
