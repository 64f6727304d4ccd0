#ifndef VORLENT_HTTPRPC_H
#define VORLENT_HTTPRPC_H

// JSON-RPC over the HTTP server: Basic authentication against the cookie, -rpcuser and
// -rpcpassword or -rpcauth salted hashes, per-user allow lists, single calls and batches.
//
// Ownership: the authentication state (credentials, entries, allow lists) and the timer
// interface belong to this file, made by StartHTTPRPC and dropped by StopHTTPRPC; each request's
// JSONRPCRequest lives on the worker for that request only.
// Threads: StartHTTPRPC and StopHTTPRPC on the start-up and shutdown thread, before the HTTP
// workers start and after they stop; HTTPReq_JSONRPC on any number of workers at once, reading
// the authentication state without a lock. A failed login is answered from the event loop after
// FAILED_LOGIN_PAUSE, so a guesser never holds a worker.
// Failures: every outcome of a request is an HTTP reply (401, 403, 405, or a JSON error with the
// status its code calls for); an exception thrown by a command becomes a JSON error. Set-up failures
// are logged and reported as false, with nothing registered.

#include <httpserver.h>
#include <rpc/server.h>
#include <util/fs.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/time.h>

class ArgsManager;
class JSONRPCRequest;
class UniValue;

/** Who may call, read once at start-up (RPCAuthOptionsFromArgs). */
struct RPCAuthOptions {
    /** "-rpcuser" and "-rpcpassword"; an empty password means cookie authentication. */
    std::string user;
    std::string password;
    /** "-rpccookieperms": "owner", "group" or "all"; none keeps the default. */
    std::optional<std::string> cookie_perms;
    /** Where the cookie goes: "-rpccookiefile" made absolute in the network data directory. */
    fs::path cookie_file;
    /** "-rpcauth" values "user:salt$hash"; empty when the last value given is empty. */
    std::vector<std::string> auth_entries;
    /** "-rpcwhitelist" values "user:method,method", in order. */
    std::vector<std::string> whitelists;
    /** "-rpcwhitelistdefault", by default whether any -rpcwhitelist was given: users without an
     *  allow list may call nothing. */
    bool deny_unlisted_users{false};
};

RPCAuthOptions RPCAuthOptionsFromArgs(const ArgsManager& args);

/** How long a request with wrong credentials waits for its 401. */
static constexpr std::chrono::milliseconds FAILED_LOGIN_PAUSE{250};

/** A call on the HTTP event thread after a delay; destroying it first cancels it. */
class HTTPRPCTimer final : public RPCTimerBase
{
public:
    HTTPRPCTimer(event_base* base, std::function<void()>& func, int64_t millis);
    /** What libevent was asked to wait: whole seconds and the rest in microseconds. */
    const timeval delay;

private:
    HTTPEvent ev;
};

/** The RPC server's timers on the HTTP server's event loop. */
class HTTPRPCTimerInterface final : public RPCTimerInterface
{
public:
    explicit HTTPRPCTimerInterface(event_base* base) : base{base} {}
    const char* Name() override { return "HTTP"; }
    RPCTimerBase* NewTimer(std::function<void()>& func, int64_t millis) override;

private:
    event_base* base;
};

/** Sets up authentication, registers "/" (and "/wallet/" with wallet support) and the HTTP
 *  timer interface. False, with nothing registered, when authentication cannot be set up. */
bool StartHTTPRPC(const std::any& context, const RPCAuthOptions& options);
void InterruptHTTPRPC();
/** Unregisters the handlers and removes the timer interface. */
void StopHTTPRPC();

/** Fills the credentials, -rpcauth entries and allow lists from the options, writing the cookie
 *  when no -rpcpassword is given. False, logged, on any bad option or cookie failure. Written
 *  only before the workers start; read without a lock afterwards. */
bool InitRPCAuthentication(const RPCAuthOptions& options);
/** Whether an Authorization header value holds valid Basic credentials; user gets the name
 *  before the first ':' whenever there is one. */
bool CheckRPCCredentials(const std::string& header, std::string& user);
/** Whether "user:password" matches an -rpcauth entry (HMAC-SHA256 keyed with the salt text). */
bool CheckRPCAuthEntries(const std::string& credentials);
/** Equality whose work depends only on the length of a. */
bool ConstantTimeEqual(const std::string& a, const std::string& b);

/** What answers a JSON-RPC body; a 403 or 204 has an empty body, every other a JSON text. */
struct JSONRPCHTTPReply {
    int status;
    /** In the pieces it was written in (UniValue::writePieces), each sent as it stands. */
    std::vector<std::string> body;
    /** A success or a 204. */
    bool ok;
    /** The body as one text. */
    std::string Text() const;
};
/** Runs an authenticated request's body (one call or a batch) through the allow lists and the
 *  command table; jreq carries the context, peer, user and URI in, and what parse read out. */
JSONRPCHTTPReply ExecuteJSONRPCBody(JSONRPCRequest& jreq, std::string body);

/** Answers one request on a worker; true when a success reply or a 204 went out. */
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req);
/** The error reply with the status its code calls for: 400, 404 or 500. */
void WriteJSONRPCErrorReply(HTTPRequest* req, const UniValue& error, const JSONRPCRequest& request);

#endif // VORLENT_HTTPRPC_H
