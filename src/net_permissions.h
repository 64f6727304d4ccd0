#ifndef VORLENT_NET_PERMISSIONS_H
#define VORLENT_NET_PERMISSIONS_H

// Extra rights granted to chosen peers by -whitebind and -whitelist.

#include <netaddress.h>
#include <util/translation.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

/** One help text per permission name, for the option and RPC help. */
extern const std::vector<std::string> NET_PERMISSIONS_DOC;

/** Permission bits; combinations include the permissions they imply. */
enum class NetPermissionFlags : uint32_t {
    None = 0,
    BloomFilter = (1U << 1),
    Relay = (1U << 3),
    ForceRelay = (1U << 2) | Relay,
    Download = (1U << 6),
    NoBan = (1U << 4) | Download,
    Mempool = (1U << 5),
    Addr = (1U << 7),
    /** The value named no permission; the connection manager fills in its defaults. */
    Implicit = (1U << 31),
    All = BloomFilter | ForceRelay | Relay | NoBan | Mempool | Download | Addr,
};
static inline constexpr NetPermissionFlags operator|(NetPermissionFlags a, NetPermissionFlags b)
{
    using t = std::underlying_type_t<NetPermissionFlags>;
    return static_cast<NetPermissionFlags>(static_cast<t>(a) | static_cast<t>(b));
}

/** Which connections a whitelist entry applies to. */
enum class ConnectionDirection {
    None = 0,
    In = (1U << 0),
    Out = (1U << 1),
    Both = (In | Out),
};
static inline ConnectionDirection& operator|=(ConnectionDirection& a, ConnectionDirection b)
{
    using underlying = std::underlying_type_t<ConnectionDirection>;
    a = ConnectionDirection(underlying(a) | underlying(b));
    return a;
}

class NetPermissions
{
public:
    NetPermissionFlags m_flags{NetPermissionFlags::None};

    /** The names of the permissions held, in a fixed order. */
    static std::vector<std::string> ToStrings(NetPermissionFlags flags);
    static inline bool HasFlag(NetPermissionFlags flags, NetPermissionFlags f)
    {
        using t = std::underlying_type_t<NetPermissionFlags>;
        return (static_cast<t>(flags) & static_cast<t>(f)) == static_cast<t>(f);
    }
    static inline void AddFlag(NetPermissionFlags& flags, NetPermissionFlags f) { flags = flags | f; }
    /** Clears the bits of f; only Implicit is ever cleared, by the connection manager. */
    static inline void ClearFlag(NetPermissionFlags& flags, NetPermissionFlags f)
    {
        using t = std::underlying_type_t<NetPermissionFlags>;
        flags = static_cast<NetPermissionFlags>(static_cast<t>(flags) & ~static_cast<t>(f));
    }
};

class NetWhitebindPermissions : public NetPermissions
{
public:
    static bool TryParse(const std::string& str, NetWhitebindPermissions& output, bilingual_str& error);
    CService m_service;
};

class NetWhitelistPermissions : public NetPermissions
{
public:
    static bool TryParse(const std::string& str, NetWhitelistPermissions& output, ConnectionDirection& output_connection_direction, bilingual_str& error);
    CSubNet m_subnet;
};

#endif // VORLENT_NET_PERMISSIONS_H
