#ifndef VORLENT_HTTPSERVER_H
#define VORLENT_HTTPSERVER_H

// The HTTP server of JSON-RPC and REST, on libevent's evhttp: one event thread parses,
// filters and matches requests and writes every reply; a pool of workers runs the handlers.
// A process-wide singleton: InitHTTPServer, handler registration, StartHTTPServer; at the end
// InterruptHTTPServer, then StopHTTPServer.
//
// Ownership: the server owns the event base, the listeners, the work queue and its threads from
// InitHTTPServer to StopHTTPServer; a request belongs to the work item that carries it, and
// replying hands it back to the event thread. Handlers are copied into the server's list.
// Threads: life-cycle calls on one start-up and shutdown thread; handlers on the workers, never
// on the event thread, so a handler may block without stalling other connections' I/O; every
// socket write happens on the event thread, with TCP_NODELAY set on each accepted connection.
// Failures: set-up failures are logged and returned as false (a missing event base throws);
// load is shed with 503 rather than queued without bound; a request never answered by its
// handler answers 500 itself. Nothing a client sends can end the process.

#include <common/system.h>
#include <sync.h>
#include <threadsafety.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class ArgsManager;
class CService;
struct event;
struct event_base;
struct evhttp_connection;
struct evhttp_request;
struct timeval;
namespace util {
class SignalInterrupt;
} // namespace util

static constexpr int DEFAULT_HTTP_THREADS = 4;
static constexpr int DEFAULT_HTTP_WORKQUEUE = 16;
static constexpr int DEFAULT_HTTP_SERVER_TIMEOUT = 30;

/** The server's settings, read once at start-up (HTTPServerOptionsFromArgs) and handed to
 *  InitHTTPServer; the server reads no option itself. */
struct HTTPServerOptions {
    /** "-rpcallowip": allow-list entries beside loopback, in order. */
    std::vector<std::string> allow_ips;
    /** "-rpcbind": listen addresses, used only when allow_ips_given. */
    std::vector<std::string> binds;
    /** Whether each option was given at all; a negated one counts, though it has no value. */
    bool allow_ips_given{false};
    bool binds_given{false};
    /** "-rpcport": the port of every listen address that names none. */
    uint16_t port{0};
    /** "-rpcservertimeout", seconds. */
    int server_timeout{DEFAULT_HTTP_SERVER_TIMEOUT};
    /** "-rpcworkqueue" and "-rpcthreads", each at least 1. */
    int work_queue_depth{DEFAULT_HTTP_WORKQUEUE};
    int threads{DEFAULT_HTTP_THREADS};
};

/** The options from args; the port defaults to the selected chain's RPC port. */
HTTPServerOptions HTTPServerOptionsFromArgs(const ArgsManager& args);

/** The largest request header block and body evhttp accepts. */
static constexpr size_t MAX_HEADERS_SIZE = 8192;
static constexpr size_t MAX_SIZE_HTTP_BODY = 0x02000000;

/**
 * One request evhttp has parsed. Used by one thread at a time; answered exactly once: a
 * request destroyed unanswered replies 500 "Unhandled request". The reply is handed to the
 * event thread, after which the object no longer touches libevent's request.
 */
class HTTPRequest
{
public:
    enum RequestMethod {
        UNKNOWN = 0,
        GET = 1,
        POST = 2,
        HEAD = 3,
        PUT = 4,
    };

    HTTPRequest(evhttp_request* req, const util::SignalInterrupt& interrupt);
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    RequestMethod GetRequestMethod() const;
    /** The request target as received, query included, not decoded. */
    std::string GetURI() const;
    /** The client's address and port; the empty service when there is none or it does not parse. */
    CService GetPeer() const;
    /** (found, value) of a request header. */
    std::pair<bool, std::string> GetHeader(const std::string& hdr) const;
    /** The whole body, removed from the input: a second call gives an empty text. */
    std::string ReadBody();
    /** The query parameter of this request's URI (see GetQueryParameterFromUri). */
    std::optional<std::string> GetQueryParameter(const std::string& key) const;

    /** Adds one response header; only before WriteReply. */
    void WriteHeader(const std::string& hdr, const std::string& value);
    /** Sends the reply through the event thread; at most once. While the node shuts down the
     *  reply carries "Connection: close". */
    void WriteReply(int status, std::span<const std::byte> reply);
    void WriteReply(int status, std::string_view reply = {}) { WriteReply(status, std::as_bytes(std::span{reply})); }
    /** WriteReply taking over a body given in pieces, sent one after another: a long piece goes
     *  to the connection as it stands, freed once sent, instead of being copied (a verbose
     *  block's reply is megabytes). */
    void WriteOwnedReply(int status, std::vector<std::string> pieces);
    /** Like WriteReply with an empty body, but the event thread sends it no earlier than delay
     *  from now: the caller's thread is free at once, and the request stays open (shutdown
     *  waits) until then. */
    void WriteDelayedReply(int status, std::chrono::milliseconds delay);
    /** Whether WriteReply has run. */
    bool ReplySent() const { return replySent; }

private:
    /** Sends what the output buffer holds. */
    void Send(int status, std::optional<std::chrono::milliseconds> delay);

    evhttp_request* req;
    const util::SignalInterrupt& m_interrupt;
    bool replySent{false};
};

/** The first value of key in the query of uri, decoded; nothing when there is no query or no
 *  such key. Throws std::runtime_error when libevent cannot parse the URI. */
std::optional<std::string> GetQueryParameterFromUri(const char* uri, const std::string& key);

/** A path handler: the request and what follows the matched prefix. The result is ignored. */
using HTTPHandlerFunction = std::function<bool(HTTPRequest* req, const std::string& path)>;

/** Builds the allow-list, the event base and the evhttp object, binds the listeners and makes
 *  the work queue. False after logging (or a message box) on failure; throws
 *  std::runtime_error when no event base can be made. */
bool InitHTTPServer(const util::SignalInterrupt& interrupt, const HTTPServerOptions& options);
/** Starts the event thread and the workers; once, after InitHTTPServer and the handlers. */
void StartHTTPServer();
/** New requests get libevent's 503, the queue takes nothing more; returns at once. */
void InterruptHTTPServer();
/** Joins the workers, closes the listeners, waits for open requests, ends the event loop and
 *  frees everything. After InterruptHTTPServer. */
void StopHTTPServer();
/** libevent's own debug logging fully on or off. */
void UpdateHTTPServerLogging(bool enable);
/** The server's event base; null before InitHTTPServer and after StopHTTPServer. */
event_base* EventBase();

/** Any thread, any time. An exact entry matches the whole URI, the others its beginning; the
 *  first match in registration order wins. */
void RegisterHTTPHandler(const std::string& prefix, bool exactMatch, const HTTPHandlerFunction& handler);
/** Removes the first entry of that prefix and exactMatch, if any. */
void UnregisterHTTPHandler(const std::string& prefix, bool exactMatch);

/** A work item the event thread hands to the workers. */
class HTTPClosure
{
public:
    virtual void operator()() = 0;
    virtual ~HTTPClosure() = default;
};

/** From this much memory faulted in by a call's work, its worker gives its heap's free memory
 *  back once idle (WorkQueue::NoteWorkMemory); from LARGE_WORK_BYTES, at once. */
static constexpr size_t IDLE_RELEASE_WORK_BYTES{1 << 20};
/** How long such a worker waits idle before it gives its free memory back: consecutive calls
 *  (a client reading block after block) keep their pages, a burst that ended gives them back. */
static constexpr std::chrono::milliseconds IDLE_RELEASE_AFTER{10000};

/** Bounded FIFO from the event thread to the workers, which sheds load instead of growing. */
class WorkQueue
{
public:
    /** A worker that was marked (NoteWorkMemory) runs release once it has found nothing to do
     *  for idle_release; one whose call faulted in LARGE_WORK_BYTES or more runs it at once. */
    explicit WorkQueue(size_t max_depth, std::chrono::milliseconds idle_release = IDLE_RELEASE_AFTER,
                       std::function<void()> release = ReleaseFreeMemory)
        : maxDepth{max_depth}, m_idle_release{idle_release}, m_release{std::move(release)} {}
    /** Marks the calling thread, a worker, as holding a long call's freed work in its heap. */
    static void NoteWorkMemory();
    /** False, the item staying with the caller, when the queue is full or interrupted. */
    bool Enqueue(std::unique_ptr<HTTPClosure>& item) EXCLUSIVE_LOCKS_REQUIRED(!cs);
    /** A worker's body: runs items until interrupted and empty. An item that throws is
     *  logged and destroyed, and the worker goes on. */
    void Run() EXCLUSIVE_LOCKS_REQUIRED(!cs);
    /** Takes nothing more; the workers drain the queue and return. */
    void Interrupt() EXCLUSIVE_LOCKS_REQUIRED(!cs);
    /** The items waiting for a worker. */
    size_t Depth() EXCLUSIVE_LOCKS_REQUIRED(!cs)
    {
        const std::lock_guard<Mutex> lock{cs};
        return queue.size();
    }

private:
    /** After an item on the worker's own thread: measures what a call that took this long
     *  faulted in and releases or marks. */
    void NoteWorkDone(std::chrono::steady_clock::duration took);

    Mutex cs;
    std::condition_variable cond;
    std::deque<std::unique_ptr<HTTPClosure>> queue GUARDED_BY(cs);
    bool running GUARDED_BY(cs){true};
    const size_t maxDepth;
    const std::chrono::milliseconds m_idle_release;
    const std::function<void()> m_release;
};

/** Open requests per client connection, so that shutdown waits until every request that
 *  reached the server is answered or its connection is gone. The connection pointer is only an
 *  identity. */
class OpenRequestTracker
{
public:
    void AddRequest(evhttp_request* req) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void RemoveRequest(evhttp_request* req) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void RemoveConnection(const evhttp_connection* conn) EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    size_t CountConnections() const EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);
    void WaitUntilNoOpenRequests() EXCLUSIVE_LOCKS_REQUIRED(!m_mutex);

private:
    mutable Mutex m_mutex;
    std::condition_variable m_cv;
    std::map<const evhttp_connection*, size_t> m_tracker GUARDED_BY(m_mutex);
};

/** A function run once on the event thread, at once or after a delay. Made and triggered on
 *  any thread. One with deleteWhenTriggered destroys itself after running. */
class HTTPEvent
{
public:
    HTTPEvent(event_base* base, bool deleteWhenTriggered, const std::function<void()>& handler);
    ~HTTPEvent();
    HTTPEvent(const HTTPEvent&) = delete;
    HTTPEvent& operator=(const HTTPEvent&) = delete;

    /** At once with a null tv, else once after tv. */
    void trigger(timeval* tv);

    bool deleteWhenTriggered;
    std::function<void()> handler;

private:
    event* ev;
};

/** For tests: the ports of the bound listeners, in binding order. */
std::vector<uint16_t> HTTPBoundPortsForTesting();
/** For tests: the libevent version number the server acts on (0: the library's own). */
void SetLibeventVersionForTesting(uint32_t version);
/** For tests: the open-request tracker. */
OpenRequestTracker& HTTPRequestTrackerForTesting();
/** For tests: whether the interrupt's swap to the rejecting callback has happened. */
bool HTTPRejectingRequestsForTesting();
/** For tests: the items waiting in the work queue (0 without one). */
size_t HTTPWorkQueueDepthForTesting();
/** For tests: run inside the request callback, on the event thread, before the request is
 *  queued. Set it only while no request arrives. */
std::function<void()>& HTTPRequestCallbackHookForTesting();

#endif // VORLENT_HTTPSERVER_H
