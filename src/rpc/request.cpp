#include <rpc/request.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <logging.h>
#include <random.h>
#include <rpc/protocol.h>
#include <span.h>
#include <sync.h>
#include <util/file_kind.h>
#include <util/fs_helpers.h>
#include <util/replace_file.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <system_error>

UniValue JSONRPCReplyObj(UniValue result, UniValue error, std::optional<UniValue> id, JSONRPCVersion version)
{
    UniValue reply(UniValue::VType::Object);
    const bool v2 = version == JSONRPCVersion::VERSION_2;
    if (v2) reply.pushKV("jsonrpc", "2.0");
    if (!error.isNull()) {
        if (!v2) reply.pushKV("result", UniValue{});
        reply.pushKV("error", std::move(error));
    } else {
        reply.pushKV("result", std::move(result));
        if (!v2) reply.pushKV("error", UniValue{});
    }
    if (id.has_value()) reply.pushKV("id", std::move(*id));
    return reply;
}

UniValue JSONRPCError(int code, const std::string& message)
{
    UniValue error(UniValue::VType::Object);
    error.pushKV("code", code);
    error.pushKV("message", message);
    return error;
}

void JSONRPCRequest::parse(UniValue request)
{
    if (!request.isObject()) throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "Invalid Request object");

    // A member that is there, even as null, is a present id.
    const auto& keys = request.getKeys();
    if (std::find(keys.begin(), keys.end(), "id") != keys.end()) {
        id = request.find_value("id");
    } else {
        id.reset();
    }

    json_version = JSONRPCVersion::VERSION_1;
    const UniValue& jsonrpc = request.find_value("jsonrpc");
    if (!jsonrpc.isNull()) {
        if (!jsonrpc.isStr()) throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "jsonrpc field must be a string");
        if (jsonrpc.get_str() == "2.0") {
            json_version = JSONRPCVersion::VERSION_2;
        } else if (jsonrpc.get_str() != "1.0") {
            throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "JSON-RPC version not supported");
        }
    }

    const UniValue& meth = request.find_value("method");
    if (meth.isNull()) throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "Missing method");
    if (!meth.isStr()) throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "Method must be a string");
    method = meth.get_str();
    if (LogInstance().WillLogCategoryLevel(VLLog::RPC, VLLog::Level::Debug)) {
        if (fLogIPs) {
            LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "ThreadRPCServer method=%s user=%s peeraddr=%s\n",
                               SanitizeString(method), auth_user, peer_address);
        } else {
            LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "ThreadRPCServer method=%s user=%s\n",
                               SanitizeString(method), auth_user);
        }
    }

    const UniValue& p = request.find_value("params");
    if (p.isArray() || p.isObject()) {
        // The first "params" member, as find_value has it.
        const size_t at = static_cast<size_t>(std::find(keys.begin(), keys.end(), "params") - keys.begin());
        params = std::move(std::move(request).takeValues()[at]);
    } else if (p.isNull()) {
        params = UniValue(UniValue::VType::Array);
    } else {
        throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "Params must be an array or object");
    }
}

namespace {
/** The file this process last wrote the cookie to: the one shutdown removes. Kept rather than
 *  computed again, so that the file removed is the one written, whatever the settings are by
 *  then. */
Mutex g_cookie_mutex;
std::optional<fs::path> g_cookie_written GUARDED_BY(g_cookie_mutex);
//! The file it wrote there: the stop removes the name only while it still holds that file.
util::FileIdentity g_cookie_identity GUARDED_BY(g_cookie_mutex);
} // namespace

fs::path CookieFilePath(const ArgsManager& args)
{
    return AbsPathForConfigVal(args, args.GetPathArg("-rpccookiefile", ".cookie"));
}

bool GenerateAuthCookie(const fs::path& cookie_file, std::string* cookie_out, std::optional<fs::perms> cookie_perms)
{
    std::array<unsigned char, 32> rand_pwd;
    GetRandBytes(rand_pwd);
    const std::string cookie = std::string{COOKIE_USER_NAME} + ":" + HexStr(rand_pwd);

    // A fresh file, never a truncated leftover: truncation would keep the old file's mode,
    // and the cookie is readable by its owner alone unless -rpccookieperms says otherwise.
    // Readers must see a whole cookie or none; it need not survive a crash, since every start
    // writes a new one, so nothing is forced to the disk.
    fs::path tmp = cookie_file;
    tmp += ".tmp";
    const fs::path& path = cookie_file;
    // The cookie replaces only a regular file (a cookie left by a killed node), never a
    // device, a FIFO, a folder or a link, which stay as they are: the start-up fails.
    for (const fs::path* name : std::array<const fs::path*, 2>{&path, &tmp}) {
        if (const auto refusal = util::DestinationRefusal(*name, /*follow_links=*/false)) {
            LogMessage(VLLog::Level::Error, "Unable to write cookie authentication file %s: -rpccookiefile: %s\n", fs::PathToString(*name),
                       *refusal);
            return false;
        }
    }
    std::error_code ec;
    fs::remove(tmp, ec);
    util::ReplaceOptions options;
    options.sync = false;
    options.exclusive = true;
    options.mode = 0600;
    options.only_over_regular = true;
    // A cookie cut short by a full disk is of no use to any client: the start-up fails.
    if (const auto error = util::ReplaceFile(path, tmp, MakeByteSpan(cookie), options)) {
        switch (error->step) {
        case util::ReplaceStep::Open:
            LogMessage(VLLog::Level::Error, "Unable to open cookie authentication file %s for writing\n", fs::PathToString(tmp));
            break;
        case util::ReplaceStep::Rename:
            LogMessage(VLLog::Level::Error, "Unable to rename cookie authentication file %s to %s\n", fs::PathToString(tmp),
                       fs::PathToString(path));
            if (error->error == 0) LogMessage(VLLog::Level::Error, "-rpccookiefile: %s\n", error->message);
            break;
        default:
            LogMessage(VLLog::Level::Error, "Unable to write cookie authentication file %s\n", fs::PathToString(tmp));
        }
        return false;
    }
    const std::optional<util::FileIdentity> identity{util::RegularFileIdentity(path)};
    if (!identity) {
        LogMessage(VLLog::Level::Error, "Unable to write cookie authentication file %s: it is gone\n", fs::PathToString(path));
        return false;
    }
    if (cookie_perms) {
        fs::permissions(path, *cookie_perms, fs::perm_options::replace, ec);
        if (ec) {
            LogMessage(VLLog::Level::Error, "Unable to set permissions on cookie authentication file %s\n",
                       fs::PathToString(path));
            return false;
        }
    }
    {
        const std::lock_guard<Mutex> lock(g_cookie_mutex);
        g_cookie_written = path;
        g_cookie_identity = *identity;
    }
    LogMessage(VLLog::Level::Info, "Generated RPC authentication cookie %s\n", fs::PathToString(path));
    LogMessage(VLLog::Level::Info, "Permissions used for cookie: %s\n",
               PermsToSymbolicString(fs::status(path, ec).permissions()));
    if (cookie_out) *cookie_out = cookie;
    return true;
}

void DeleteAuthCookie()
{
    std::optional<fs::path> path;
    util::FileIdentity identity;
    {
        const std::lock_guard<Mutex> lock(g_cookie_mutex);
        path = g_cookie_written;
        identity = g_cookie_identity;
    }
    if (!path) return;
    std::string why;
    switch (util::RemoveIfStillMade(*path, identity, &why)) {
    case util::RemoveOutcome::Removed:
    case util::RemoveOutcome::Gone:
        break;
    case util::RemoveOutcome::LeftAlone:
        LogMessage(VLLog::Level::Warning, "%s: Left the cookie file %s in place: %s\n", "DeleteAuthCookie", fs::PathToString(*path), why);
        break;
    case util::RemoveOutcome::Failed:
        LogMessage(VLLog::Level::Warning, "%s: Unable to remove random auth cookie file: %s\n", "DeleteAuthCookie", why);
        break;
    }
}
