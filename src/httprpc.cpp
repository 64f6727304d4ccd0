/*
 * Serves JSON-RPC over HTTP. StartHTTPRPC loads the credentials and allow lists, registers
 * HTTPReq_JSONRPC as handler and gives the RPC code a timer factory; StopHTTPRPC takes these
 * registrations back. A request passes the POST and login checks, then ExecuteJSONRPCBody parses
 * its body, applies the user's allow list and runs a single call or a batch, returning a status
 * and body pieces for the handler to send. Requests share the authentication state without a lock,
 * which works because it is filled before the handler is registered.
 */
#include <httprpc.h>

#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <httpserver.h>
#include <logging.h>
#include <netaddress.h>
#include <node/wallet_init_interface.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <array>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <sys/time.h>

namespace {

// Authentication state: written by InitRPCAuthentication before the workers start, only read
// afterwards.
std::string g_rpc_credentials;
// One -rpcauth value of the form user:salt$hash, split up. The hash is the hex HMAC-SHA256 of the
// password, keyed with the salt; the password itself is not held.
struct RPCAuthEntry {
    std::string user;
    std::string salt;
    std::string hash;
};
std::vector<RPCAuthEntry> g_rpc_auth_entries;
// A user with an empty set may call no method. A user without an entry may call all of them,
// unless g_rpc_deny_unlisted_users is set.
std::map<std::string, std::set<std::string>> g_rpc_method_allow_lists;
bool g_rpc_deny_unlisted_users = false;

std::unique_ptr<HTTPRPCTimerInterface> g_http_rpc_timer_interface;

} // namespace

// Splits the delay into seconds and microseconds, so 2,500 ms becomes 2 s and 500,000 us, and arms
// the event at once. The function is copied, so the caller's own need not outlive this call.
HTTPRPCTimer::HTTPRPCTimer(event_base* base, std::function<void()>& func, int64_t millis)
    : delay{millis / 1000, static_cast<suseconds_t>((millis % 1000) * 1000)},
      // The call keeps its function alive: it may replace (destroy) this timer while it runs.
      ev{base, false, [shared = std::make_shared<std::function<void()>>(func)] {
             const std::shared_ptr<std::function<void()>> keep{shared};
             (*keep)();
         }}
{
    timeval tv = delay;
    ev.trigger(&tv);
}

// The timer is already running on return. No pointer to it is kept here, so the caller owns it.
RPCTimerBase* HTTPRPCTimerInterface::NewTimer(std::function<void()>& func, int64_t millis)
{
    return new HTTPRPCTimer(base, func, millis);
}

namespace {

void AddAuthenticateHeader(HTTPRequest* req) { req->WriteHeader("WWW-Authenticate", "Basic realm=\"jsonrpc\""); }

/** The user's allow list, or null when the user has none. */
const std::set<std::string>* AllowList(const std::string& user)
{
    // The returned pointer goes into the map itself and stays valid while requests run, since only
    // set-up changes the map.
    const auto it = g_rpc_method_allow_lists.find(user);
    return it == g_rpc_method_allow_lists.end() ? nullptr : &it->second;
}

} // namespace

// Goes through the whole of a even after a difference, so the time taken does not tell where the
// strings part. The lengths are folded in first: for "abc" and "ab", acc starts at 3 ^ 2 = 1 and
// can only gain bits, so the result is false although the index into b wraps round.
bool ConstantTimeEqual(const std::string& a, const std::string& b)
{
    // An empty b would make the modulo below divide by zero.
    if (b.empty()) return a.empty();
    size_t acc = a.size() ^ b.size();
    for (size_t i = 0; i < a.size(); ++i) acc |= static_cast<unsigned char>(a[i] ^ b[i % b.size()]);
    return acc == 0;
}

bool CheckRPCAuthEntries(const std::string& credentials)
{
    // The first colon separates the two, so a password may contain colons but a user name cannot.
    const size_t colon = credentials.find(':');
    if (colon == std::string::npos) return false;
    const std::string user = credentials.substr(0, colon);
    const std::string pass = credentials.substr(colon + 1);
    for (const RPCAuthEntry& entry : g_rpc_auth_entries) {
        // One user may have several entries with different passwords; a mismatch moves on to the
        // next entry.
        if (!ConstantTimeEqual(entry.user, user)) continue;
        std::array<unsigned char, CHMAC_SHA256::OUTPUT_SIZE> out;
        // The salt's characters are the key as they stand; they are not decoded from hex first.
        CHMAC_SHA256(reinterpret_cast<const unsigned char*>(entry.salt.data()), entry.salt.size())
            .Write(reinterpret_cast<const unsigned char*>(pass.data()), pass.size())
            .Finalize(out.data());
        // HexStr writes lower-case digits, so the configured hash must be in lower case to match.
        if (ConstantTimeEqual(HexStr(out), entry.hash)) return true;
    }
    return false;
}

// The user name is filled in before the password is checked, so it means something only when the
// result is true.
bool CheckRPCCredentials(const std::string& header, std::string& user)
{
    // Empty credentials mean that set-up has not succeeded; then nobody gets in, not even through
    // an -rpcauth entry.
    if (g_rpc_credentials.empty()) return false;
    if (header.substr(0, 6) != "Basic ") return false;
    // The prefix test guarantees six characters, without which substr(6) could throw. For example
    // "Basic dTpw" decodes to "u:p".
    const auto decoded = DecodeBase64(TrimStringView(std::string_view{header}.substr(6)));
    if (!decoded) return false;
    const std::string credentials(decoded->begin(), decoded->end());
    if (const size_t colon = credentials.find(':'); colon != std::string::npos) user = credentials.substr(0, colon);
    if (ConstantTimeEqual(credentials, g_rpc_credentials)) return true;
    return CheckRPCAuthEntries(credentials);
}

RPCAuthOptions RPCAuthOptionsFromArgs(const ArgsManager& args)
{
    RPCAuthOptions options;
    options.user = args.GetArg("-rpcuser", "");
    options.password = args.GetArg("-rpcpassword", "");
    options.cookie_perms = args.GetArg("-rpccookieperms");
    options.cookie_file = CookieFilePath(args);
    // The last -rpcauth value decides whether the entries are read at all.
    if (!args.GetArg("-rpcauth", "").empty()) options.auth_entries = args.GetArgs("-rpcauth");
    options.whitelists = args.GetArgs("-rpcwhitelist");
    // Unless -rpcwhitelistdefault says otherwise, giving any -rpcwhitelist shuts out the users who
    // have no list.
    options.deny_unlisted_users = args.GetBoolArg("-rpcwhitelistdefault", args.IsArgSet("-rpcwhitelist"));
    return options;
}

// Returning false may leave the state partly filled. StartHTTPRPC then stops before it registers a
// handler, so no request is served from it.
bool InitRPCAuthentication(const RPCAuthOptions& options)
{
    // From empty state: a second set-up (a restart in one process) keeps nothing of the first.
    g_rpc_credentials.clear();
    g_rpc_auth_entries.clear();
    g_rpc_method_allow_lists.clear();
    // The password alone decides: a user name without one still leads to cookie authentication.
    if (options.password.empty()) {
        LogMessage(VLLog::Level::Info, "Using random cookie authentication.\n");
        std::optional<fs::perms> cookie_perms;
        if (options.cookie_perms) {
            cookie_perms = InterpretPermString(*options.cookie_perms);
            if (!cookie_perms) {
                LogMessage(VLLog::Level::Info, "Invalid -rpccookieperms=%s; must be one of 'owner', 'group', or 'all'.\n",
                           *options.cookie_perms);
                return false;
            }
        }
        // The call fills g_rpc_credentials as well as the file, so both login styles end in one
        // string that CheckRPCCredentials compares whole.
        if (!GenerateAuthCookie(options.cookie_file, &g_rpc_credentials, cookie_perms)) return false;
    } else {
        LogMessage(VLLog::Level::Info, "Config options rpcuser and rpcpassword will soon be deprecated. Locally-run "
                                       "instances may remove rpcuser to use cookie-based auth, or may be replaced with "
                                       "rpcauth.\n");
        g_rpc_credentials = options.user + ":" + options.password;
    }
    if (!options.auth_entries.empty()) {
        LogMessage(VLLog::Level::Info, "Using rpcauth authentication.\n");
        for (const std::string& value : options.auth_entries) {
            const std::vector<std::string> fields = SplitString(value, ':');
            // "bob:s1$h1" gives the fields bob and s1$h1, and then s1 and h1. A wrong number of
            // colons yields an empty vector, so the one size test below catches both kinds of
            // mistake.
            const std::vector<std::string> salt_hash =
                fields.size() == 2 ? SplitString(fields[1], '$') : std::vector<std::string>{};
            if (salt_hash.size() != 2) {
                LogMessage(VLLog::Level::Info, "Invalid -rpcauth argument.\n");
                return false;
            }
            g_rpc_auth_entries.push_back(RPCAuthEntry{fields[0], salt_hash[0], salt_hash[1]});
        }
    }
    g_rpc_deny_unlisted_users = options.deny_unlisted_users;
    for (const std::string& value : options.whitelists) {
        const size_t colon = value.find(':');
        // Without a colon the count is npos and the whole value is the user name.
        const std::string user = value.substr(0, colon);
        // This has to be looked up first, because operator[] on the next line creates the entry.
        const bool had_entry = g_rpc_method_allow_lists.count(user) > 0;
        std::set<std::string>& allowed = g_rpc_method_allow_lists[user];
        // A bare user name leaves a new entry empty, which bars every method, and leaves an
        // existing list as it was.
        if (colon == std::string::npos) continue;
        const std::vector<std::string> names = SplitString(std::string_view{value}.substr(colon + 1), ", ");
        std::set<std::string> listed(names.begin(), names.end());
        // Repeated lists for one user narrow each other: "bob:help,stop" followed by
        // "bob:stop,uptime" leaves only stop. After a bare "bob" the set is empty and stays so.
        if (had_entry) {
            std::set<std::string> both;
            for (const std::string& name : listed) {
                if (allowed.count(name)) both.insert(name);
            }
            listed = std::move(both);
        }
        allowed = std::move(listed);
    }
    return true;
}

namespace {
/** The error reply for a failed request and its status by code. */
JSONRPCHTTPReply ErrorReply(const UniValue& error, const JSONRPCRequest& request)
{
    const int code = error.find_value("code").getInt<int>();
    // Codes other than these two, a parse error included, are answered with 500.
    const int status = code == RPC_ERR_INVALID_REQUEST ? 400 : code == RPC_ERR_METHOD_NOT_FOUND ? 404 : 500;
    return {status, {JSONRPCReplyObj(UniValue{}, error, request.id, request.json_version).write() + "\n"}, false};
}
} // namespace

// Builds a joined copy; the HTTP path moves the pieces on instead.
std::string JSONRPCHTTPReply::Text() const
{
    std::string text;
    for (const std::string& piece : body) text += piece;
    return text;
}

void WriteJSONRPCErrorReply(HTTPRequest* req, const UniValue& error, const JSONRPCRequest& request)
{
    JSONRPCHTTPReply reply = ErrorReply(error, request);
    req->WriteHeader("Content-Type", "application/json");
    req->WriteOwnedReply(reply.status, std::move(reply.body));
}

// Works without the HTTP request: errors thrown inside become a reply through the handlers at the
// end. jreq.auth_user must already hold the authenticated name, since the allow list is looked up
// by it.
JSONRPCHTTPReply ExecuteJSONRPCBody(JSONRPCRequest& jreq, std::string body_text)
{
    // Every result here is only written into the reply.
    jreq.write_only = true;
    try {
        UniValue body;
        const bool parsed{body.read(body_text)};
        // The text is in the tree now: a long parameter (a PSVT) is not held twice while it runs.
        std::string{}.swap(body_text);
        if (!parsed) throw JSONRPCError(RPC_ERR_PARSE, "Parse error");

        const std::set<std::string>* allowed = AllowList(jreq.auth_user);
        if (!allowed && g_rpc_deny_unlisted_users) {
            LogMessage(VLLog::Level::Info, "RPC User %s not allowed to call any methods\n", jreq.auth_user);
            return {403, {}, false};
        }

        UniValue reply;
        if (body.isObject()) {
            jreq.parse(std::move(body));
            if (allowed && !allowed->count(jreq.method)) {
                LogMessage(VLLog::Level::Info, "RPC User %s not allowed to call method %s\n", jreq.auth_user, jreq.method);
                return {403, {}, false};
            }
            // For version 2, JSONRPCExec is asked to turn a method's error into a normal reply,
            // sent with status 200. For older versions the error reaches the handlers below and
            // takes its status from ErrorReply.
            reply = JSONRPCExec(jreq, /*catch_errors=*/jreq.json_version == JSONRPCVersion::VERSION_2);
            // The call has already run by now; only its answer is dropped.
            if (jreq.IsNotification()) return {204, {}, true};
        } else if (body.isArray()) {
            // With an allow list the whole batch is checked before any of it runs.
            if (allowed) {
                // One barred method refuses the whole batch, so no earlier element has taken
                // effect when the 403 is sent.
                for (const UniValue& element : body.getValues()) {
                    if (!element.isObject()) throw JSONRPCError(RPC_ERR_INVALID_REQUEST, "Invalid Request object");
                    const std::string& method = element.find_value("method").get_str();
                    if (!allowed->count(method)) {
                        LogMessage(VLLog::Level::Info, "RPC User %s not allowed to call method %s\n", jreq.auth_user,
                                   method);
                        return {403, {}, false};
                    }
                }
            }
            reply = UniValue{UniValue::VType::Array};
            // Taking the values out of the tree lets each element be moved into parse rather than
            // copied.
            std::vector<UniValue> elements{std::move(body).takeValues()};
            for (UniValue& element : elements) {
                // One request object serves the whole batch. Without this reset, an element that
                // fails to parse could be answered with the id and version of the one before it.
                jreq.id = UniValue{};
                jreq.json_version = JSONRPCVersion::VERSION_1;
                UniValue response;
                try {
                    jreq.parse(std::move(element));
                    response = JSONRPCExec(jreq, /*catch_errors=*/true);
                } catch (UniValue& e) {
                    // Errors are caught inside the loop, so a bad element gets its own error entry
                    // and the rest still run.
                    response = JSONRPCReplyObj(UniValue{}, std::move(e), jreq.id, jreq.json_version);
                } catch (const std::exception& e) {
                    response = JSONRPCReplyObj(UniValue{}, JSONRPCError(RPC_ERR_PARSE, e.what()), jreq.id, jreq.json_version);
                }
                if (!jreq.IsNotification()) reply.push_back(std::move(response));
            }
            // No replies for a batch that had elements means they were all notifications. An empty
            // batch is different: it gets 200 and an empty array.
            if (!elements.empty() && reply.empty()) return {204, {}, true};
        } else {
            throw JSONRPCError(RPC_ERR_PARSE, "Top-level object parse error");
        }
        return {200, std::move(reply).writePieces("\n"), true};
    } catch (UniValue& e) {
        return ErrorReply(e, jreq);
    } catch (const std::exception& e) {
        return ErrorReply(JSONRPCError(RPC_ERR_PARSE, e.what()), jreq);
    }
}

// The checks run from cheapest to dearest, and the body is not read until the login has succeeded.
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req)
{
    if (req->GetRequestMethod() != HTTPRequest::POST) {
        req->WriteReply(405, "JSONRPC server handles only POST requests");
        return false;
    }
    const auto [has_auth, auth_header] = req->GetHeader("authorization");
    // Missing credentials are answered at once, so a client that waits for the challenge before
    // logging in is not held up; the pause applies to wrong ones.
    if (!has_auth) {
        AddAuthenticateHeader(req);
        req->WriteReply(401);
        return false;
    }

    JSONRPCRequest jreq;
    jreq.context = context;
    jreq.peer_address = req->GetPeer().ToStringAddrPort();
    if (!CheckRPCCredentials(auth_header, jreq.auth_user)) {
        LogMessage(VLLog::Level::Info, "ThreadRPCServer incorrect password attempt from %s\n", jreq.peer_address);
        // A brake on guessing that costs the guesser, not the other clients: the event loop
        // sends the 401 once the pause is over, and this worker goes on at once.
        AddAuthenticateHeader(req);
        req->WriteDelayedReply(401, FAILED_LOGIN_PAUSE);
        return false;
    }
    jreq.uri = req->GetURI();
    JSONRPCHTTPReply reply = ExecuteJSONRPCBody(jreq, req->ReadBody());
    // Refusals by the allow list and answers to notifications have no body, and so no content
    // type.
    if (!reply.body.empty()) req->WriteHeader("Content-Type", "application/json");
    req->WriteOwnedReply(reply.status, std::move(reply.body));
    return reply.ok;
}

bool StartHTTPRPC(const std::any& context, const RPCAuthOptions& options)
{
    LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Starting HTTP RPC server\n");
    if (!InitRPCAuthentication(options)) return false;
    // The handler outlives this call, so it captures the context by value.
    const HTTPHandlerFunction handler = [context](HTTPRequest* req, const std::string&) {
        return HTTPReq_JSONRPC(context, req);
    };
    // The flag asks for an exact match: this handler serves "/" alone, while the wallet one serves
    // whatever path begins with "/wallet/".
    RegisterHTTPHandler("/", true, handler);
    if (g_wallet_init_interface.HasWalletSupport()) RegisterHTTPHandler("/wallet/", false, handler);
    // The HTTP server must have created its event base before this point, or the Assert stops the
    // program.
    event_base* base = Assert(EventBase());
    g_http_rpc_timer_interface = std::make_unique<HTTPRPCTimerInterface>(base);
    RPCSetTimerInterface(g_http_rpc_timer_interface.get());
    return true;
}

// Only logs; the handlers stay registered until StopHTTPRPC.
void InterruptHTTPRPC() { LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Interrupting HTTP RPC server\n"); }

void StopHTTPRPC()
{
    LogCategoryMessage(VLLog::RPC, VLLog::Level::Debug, "Stopping HTTP RPC server\n");
    // Path and flag must be the same pair as at registration for the handler to be found.
    UnregisterHTTPHandler("/", true);
    if (g_wallet_init_interface.HasWalletSupport()) UnregisterHTTPHandler("/wallet/", false);
    // The pointer is null if start-up failed or never ran, so stopping is allowed in that case
    // too.
    if (g_http_rpc_timer_interface) {
        // The RPC code holds a plain pointer to this object and has to let go of it before the
        // object is destroyed.
        RPCUnsetTimerInterface(g_http_rpc_timer_interface.get());
        g_http_rpc_timer_interface.reset();
    }
}
