/*
 * Parses the values of -whitebind and -whitelist, written as an optional comma-separated
 * permission list ending in '@' and then an address or a subnet, and turns permission flags back
 * into names. Both TryParse methods hand the whole value to ParsePermissionPrefix, which returns
 * the flags and the offset where the remaining text begins. Each then resolves that remainder in
 * its own way and fills its output only after the last check, so a failed parse leaves the
 * caller's permission object as it was and puts the reason in error.
 */
#include <net_permissions.h>

#include <common/messages.h>
#include <netbase.h>

#include <optional>
#include <string_view>

// The parser below also takes "all", "bloom", "in" and "out", which have no text here. A new
// permission needs a text in this list, a branch in ParsePermissionPrefix and a line in ToStrings;
// the three are kept in step by hand.
const std::vector<std::string> NET_PERMISSIONS_DOC{
    "bloomfilter (allow requesting VIP37 filtered blocks and transactions)",
    "noban (do not ban for misbehavior; implies download)",
    "forcerelay (relay transactions that are already in the mempool; implies relay)",
    "relay (relay even in -blocksonly mode, and unlimited transaction announcements)",
    "mempool (allow requesting VIP35 mempool contents)",
    "download (allow getheaders during IBD, no disconnect after maxuploadtarget limit)",
    "addr (responses to GETADDR avoid hitting the cache and contain random records with the most up-to-date info)"};

namespace {

/** Reads the permission list before the first '@'. Without a direction output (whitebind)
 *  "out" is refused. */
bool ParsePermissionPrefix(const std::string& str, NetPermissionFlags& output,
                           ConnectionDirection* output_connection_direction, size_t& readen, bilingual_str& error)
{
    NetPermissionFlags flags = NetPermissionFlags::None;
    ConnectionDirection connection_direction = ConnectionDirection::None;
    const auto atSeparator = str.find('@');

    // Without '@' the value is address text from its first character, so nothing is skipped and
    // Implicit is set. An empty list is a different case: "@X" leaves the flags at None, passes
    // the checks below and grants nothing.
    if (atSeparator == std::string::npos) {
        NetPermissions::AddFlag(flags, NetPermissionFlags::Implicit);
        readen = 0;
    } else {
        const std::string_view list{str.data(), atSeparator};
        size_t start = 0;
        // The bound includes list.size() so that the piece after the last comma is visited even
        // when it is empty. For "noban,out@X" the list is 9 characters long: the pieces start at 0
        // and 6, start then becomes 10 and the loop ends, and readen is 10, the index of 'X'.
        while (start <= list.size()) {
            size_t comma = list.find(',', start);
            if (comma == std::string_view::npos) comma = list.size();
            const std::string_view permission = list.substr(start, comma - start);
            start = comma + 1;

            if (permission == "bloomfilter" || permission == "bloom") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::BloomFilter);
            } else if (permission == "noban") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::NoBan);
            } else if (permission == "forcerelay") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::ForceRelay);
            } else if (permission == "mempool") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::Mempool);
            } else if (permission == "download") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::Download);
            } else if (permission == "all") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::All);
            } else if (permission == "relay") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::Relay);
            } else if (permission == "addr") {
                NetPermissions::AddFlag(flags, NetPermissionFlags::Addr);
            } else if (permission == "in") {
                connection_direction |= ConnectionDirection::In;
            } else if (permission == "out") {
                // A null pointer refuses "out" but not "in": "in,noban" from a whitebind value
                // gives the same result as "noban".
                if (output_connection_direction == nullptr) {
                    error = TranslatedText("whitebind may only be used for incoming connections (\"out\" was passed)");
                    return false;
                }
                connection_direction |= ConnectionDirection::Out;
            } else if (permission.empty()) {
                // Two commas in a row, or a leading or trailing one.
            } else {
                error = strprintf(TranslatedText("Invalid P2P permission: '%s'"), std::string{permission});
                return false;
            }
        }
        readen = atSeparator + 1;
    }

    // A direction alone grants nothing; no direction means incoming only.
    if (connection_direction == ConnectionDirection::None) {
        connection_direction = ConnectionDirection::In;
    } else if (flags == NetPermissionFlags::None) {
        error = strprintf(TranslatedText("Only direction was set, no permissions: '%s'"), str);
        return false;
    }

    output = flags;
    if (output_connection_direction) *output_connection_direction = connection_direction;
    error = Untranslated("");
    return true;
}

} // namespace

// HasFlag asks for every bit of a combined flag, so implied permissions are listed beside the one
// that brought them: NoBan gives "noban" and "download", while Download alone gives just
// "download". Implicit has no name and yields nothing.
std::vector<std::string> NetPermissions::ToStrings(NetPermissionFlags flags)
{
    std::vector<std::string> strings;
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::BloomFilter)) strings.emplace_back("bloomfilter");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::NoBan)) strings.emplace_back("noban");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::ForceRelay)) strings.emplace_back("forcerelay");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Relay)) strings.emplace_back("relay");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Mempool)) strings.emplace_back("mempool");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Download)) strings.emplace_back("download");
    if (NetPermissions::HasFlag(flags, NetPermissionFlags::Addr)) strings.emplace_back("addr");
    return strings;
}

bool NetWhitebindPermissions::TryParse(const std::string& str, NetWhitebindPermissions& output, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    if (!ParsePermissionPrefix(str, flags, /*output_connection_direction=*/nullptr, offset, error)) return false;

    const std::string strBind = str.substr(offset);
    // The default port of 0 marks an address written without one, which the port check below then
    // refuses. Until the prefix parser has returned true, flags and offset hold no defined value.
    const std::optional<CService> addrBind{Lookup(strBind, 0, false)};
    if (!addrBind.has_value()) {
        error = common::ResolveErrMsg("whitebind", strBind);
        return false;
    }
    if (addrBind.value().GetPort() == 0) {
        error = strprintf(TranslatedText("Need to specify a port with -whitebind: '%s'"), strBind);
        return false;
    }

    output.m_flags = flags;
    output.m_service = addrBind.value();
    error = Untranslated("");
    return true;
}

bool NetWhitelistPermissions::TryParse(const std::string& str, NetWhitelistPermissions& output,
                                       ConnectionDirection& output_connection_direction, bilingual_str& error)
{
    NetPermissionFlags flags;
    size_t offset;
    // Only assigned on success: the caller's direction stays as it was on failure.
    ConnectionDirection connection_direction;
    if (!ParsePermissionPrefix(str, flags, &connection_direction, offset, error)) return false;

    const std::string net = str.substr(offset);
    const CSubNet subnet{LookupSubNet(net)};
    if (!subnet.IsValid()) {
        error = strprintf(TranslatedText("Invalid netmask specified in -whitelist: '%s'"), net);
        return false;
    }

    output.m_flags = flags;
    output.m_subnet = subnet;
    output_connection_direction = connection_direction;
    error = Untranslated("");
    return true;
}
