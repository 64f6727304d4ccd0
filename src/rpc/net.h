#ifndef VORLENT_RPC_NET_H
#define VORLENT_RPC_NET_H

#include <protocol.h>
#include <univalue/univalue.h>

#include <string>
#include <utility>
#include <vector>

class AddrInfo;
class CConnman;
class CRPCTable;
struct AddressPosition;

/** The items the help of getpeerinfo lists for connection_type and transport_protocol_type. */
extern const std::vector<std::string> CONNECTION_TYPE_HELP;
extern const std::vector<std::string> TRANSPORT_TYPE_HELP;

/** Appends the twenty network commands to t, in their table order; before the server starts. */
void RegisterNetRPCCommands(CRPCTable& t);

/** One name per set bit of the word, in ascending bit order. */
UniValue ServiceNamesToJSON(ServiceFlags services);

/** One address-manager entry; connman only answers its AS numbers. */
UniValue AddrmanEntryToJSON(const AddrInfo& info, const CConnman& connman);
/** One key "<bucket>/<position>" per entry, in the order given. */
UniValue AddrmanTableToJSON(const std::vector<std::pair<AddrInfo, AddressPosition>>& table, const CConnman& connman);

/** The bytes as valid UTF-8: well-formed sequences kept, each maximal ill-formed subpart
 *  replaced by U+FFFD. */
std::string ValidUtf8(const std::string& bytes);

#endif // VORLENT_RPC_NET_H
