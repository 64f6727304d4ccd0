#ifndef VORLENT_HTTPRPC_H
#define VORLENT_HTTPRPC_H

// JSON-RPC over the HTTP server: Basic authentication against the cookie, -rpcuser and
// -rpcpassword or -rpcauth salted hashes, per-user allow lists, single calls and batches.

#include <httpserver.h>
#include <rpc/server.h>

#include <any>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <sys/time.h>

class JSONRPCRequest;
class UniValue;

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
bool StartHTTPRPC(const std::any& context);
void InterruptHTTPRPC();
/** Unregisters the handlers and removes the timer interface. */
void StopHTTPRPC();

/** Fills the credentials, -rpcauth entries and allow lists from the options, writing the cookie
 *  when no -rpcpassword is given. False, logged, on any bad option or cookie failure. Written
 *  only before the workers start; read without a lock afterwards. */
bool InitRPCAuthentication();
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
    std::string body;
    /** A success or a 204. */
    bool ok;
};
/** Runs an authenticated request's body (one call or a batch) through the allow lists and the
 *  command table; jreq carries the context, peer, user and URI in, and what parse read out. */
JSONRPCHTTPReply ExecuteJSONRPCBody(JSONRPCRequest& jreq, std::string_view body);

/** Answers one request on a worker; true when a success reply or a 204 went out. */
bool HTTPReq_JSONRPC(const std::any& context, HTTPRequest* req);
/** The error reply with the status its code calls for: 400, 404 or 500. */
void WriteJSONRPCErrorReply(HTTPRequest* req, const UniValue& error, const JSONRPCRequest& request);

#endif // VORLENT_HTTPRPC_H
