#ifndef VORLENT_RPC_REQUEST_H
#define VORLENT_RPC_REQUEST_H

#include <univalue/univalue.h>
#include <util/fs.h>

#include <any>
#include <optional>
#include <string>

enum class JSONRPCVersion {
    VERSION_1 = 0,
    VERSION_2 = 1,
};

/** The reply object: "jsonrpc" for version 2, then "result" and/or "error" as the version
 *  wants them, then "id" when present. A null error means success. */
UniValue JSONRPCReplyObj(UniValue result, UniValue error, std::optional<UniValue> id, JSONRPCVersion version);
/** {"code": code, "message": message}; RPC failures are thrown as this value. */
UniValue JSONRPCError(int code, const std::string& message);

/** One RPC call. A plain value: copied by the dispatch to change its mode or params, and used
 *  by one thread at a time. */
class JSONRPCRequest
{
public:
    enum Mode {
        EXECUTE = 0,
        HELP_TEXT = 1,
        ARG_MAP = 2,
    };

    /** A new request has a present null id; parse makes it absent when the call has none. */
    std::optional<UniValue> id = UniValue{};
    std::string method;
    UniValue params;
    Mode mode = EXECUTE;
    std::string uri;
    std::string auth_user;
    std::string peer_address;
    std::any context;
    JSONRPCVersion json_version = JSONRPCVersion::VERSION_1;
    /** The caller only writes the result out as compact JSON text (the HTTP server): a command
     *  may then give parts of it written already (UniValue::Written) instead of their tree. */
    bool write_only = false;

    /** Reads id, version, method and params from a request object, in that order; throws
     *  an RPC error (-32600) on a malformed one, leaving what was read before the fault. The
     *  params are moved out of the request, not copied: pass it as an rvalue when it can go. */
    void parse(UniValue request);
    /** A version 2 call without an id: run, never answered. */
    bool IsNotification() const { return !id.has_value() && json_version == JSONRPCVersion::VERSION_2; }
};

/** The user name of the cookie credentials. */
inline constexpr const char* COOKIE_USER_NAME = "__cookie__";

class ArgsManager;

/** -rpccookiefile (".cookie" by default) in the network data directory of args unless
 *  absolute. Read once at start-up into the authentication options. */
fs::path CookieFilePath(const ArgsManager& args);
/** Writes a new random cookie to cookie_file through a fresh owner-only temporary file (the
 *  name with ".tmp" appended) renamed over it, then applies cookie_perms when given. False,
 *  logged, on any failure (a failed write leaves no temporary file and any older cookie
 *  untouched). Stores the cookie text through cookie_out on success. */
bool GenerateAuthCookie(const fs::path& cookie_file, std::string* cookie_out,
                        std::optional<fs::perms> cookie_perms = std::nullopt);
/** Removes the cookie file this process last wrote, if any; failures are only logged. */
void DeleteAuthCookie();

#endif // VORLENT_RPC_REQUEST_H
