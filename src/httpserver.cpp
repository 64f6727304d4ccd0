#include <httpserver.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <common/system.h>
#include <logging.h>
#include <netaddress.h>
#include <netbase.h>
#include <node/interface_ui.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/threadnames.h>
#include <util/translation.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>

namespace {

struct HTTPHandlerEntry {
    std::string prefix;
    bool exactMatch;
    HTTPHandlerFunction handler;
};

/** A request with the handler that matched it; destroying the item destroys the request. */
class HTTPWorkItem final : public HTTPClosure
{
public:
    HTTPWorkItem(std::unique_ptr<HTTPRequest> req, std::string path, HTTPHandlerFunction func)
        : req{std::move(req)}, path{std::move(path)}, func{std::move(func)}
    {
    }
    void operator()() override { func(req.get(), path); }

private:
    std::unique_ptr<HTTPRequest> req;
    std::string path;
    HTTPHandlerFunction func;
};

// Server state. The event base, evhttp object, sockets and queue are made by InitHTTPServer
// and freed by StopHTTPServer, on the start-up and shutdown thread; the event thread and the
// workers see them only between the two. The evhttp pointer is also cleared on the event thread.
event_base* eventBase = nullptr;
std::atomic<evhttp*> eventHTTP{nullptr};
/** What InitHTTPServer was given; StartHTTPServer takes the worker count from it. */
HTTPServerOptions g_options;
std::vector<CSubNet> rpc_allow_subnets;
std::vector<evhttp_bound_socket*> boundSockets;
std::unique_ptr<WorkQueue> g_work_queue;
std::thread g_thread_http;
std::vector<std::thread> g_thread_http_workers;

Mutex g_httppathhandlers_mutex;
std::vector<HTTPHandlerEntry> pathHandlers GUARDED_BY(g_httppathhandlers_mutex);

OpenRequestTracker g_requests;

std::atomic<uint32_t> g_libevent_version_for_testing{0};
/** Set once new requests go to the rejecting callback; tests wait for it after an interrupt. */
std::atomic<bool> g_rejecting_requests{false};

uint32_t LibeventVersion()
{
    const uint32_t injected = g_libevent_version_for_testing.load();
    return injected != 0 ? injected : event_get_version_number();
}

/** Releases 2.1.6 to 2.1.8 read a keep-alive connection's next request while the first is
 *  still being handled; reading stays off from the request until its reply. */
bool ReadPausedWhileHandled()
{
    const uint32_t v = LibeventVersion();
    return v > 0x020105FF && v <= 0x020108FF;
}

/** Replies go out as they are written. With Nagle's algorithm the tail of a reply longer than a
 *  segment waits for the client's delayed acknowledgement, about 40 ms on Linux. Set on the
 *  listening socket, whose accepted connections inherit it: evhttp offers no hook between accept
 *  and the first read, and a call on each request would cost the event thread a system call. */
void SetNoDelay(evhttp_bound_socket* bound)
{
    const evutil_socket_t fd = evhttp_bound_socket_get_fd(bound);
    const int one = 1;
    if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug,
                           "Unable to set TCP_NODELAY on the HTTP listening socket, continuing anyway\n");
    }
}

std::string RequestMethodString(HTTPRequest::RequestMethod m)
{
    switch (m) {
    case HTTPRequest::GET: return "GET";
    case HTTPRequest::POST: return "POST";
    case HTTPRequest::HEAD: return "HEAD";
    case HTTPRequest::PUT: return "PUT";
    case HTTPRequest::UNKNOWN: return "unknown";
    }
    return "unknown";
}

bool ClientAllowed(const CNetAddr& netaddr)
{
    if (!netaddr.IsValid()) return false;
    return std::any_of(rpc_allow_subnets.begin(), rpc_allow_subnets.end(),
                       [&](const CSubNet& subnet) { return subnet.Match(netaddr); });
}

bool InitHTTPAllowList(const HTTPServerOptions& options)
{
    rpc_allow_subnets.clear();
    rpc_allow_subnets.emplace_back(LookupHost("127.0.0.1", false).value(), 8);
    rpc_allow_subnets.emplace_back(LookupHost("::1", false).value());
    for (const std::string& allow : options.allow_ips) {
        const CSubNet subnet{LookupSubNet(allow)};
        if (!subnet.IsValid()) {
            uiInterface.ThreadSafeMessageBox(
                Untranslated(strprintf("Invalid -rpcallowip subnet: %s. Valid are a single IP (e.g. "
                                       "1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0) or a network/CIDR "
                                       "(e.g. 1.2.3.4/24).",
                                       allow)),
                "", CClientUIInterface::MSG_ERROR);
            return false;
        }
        rpc_allow_subnets.push_back(subnet);
    }
    std::string strAllowed;
    for (const CSubNet& subnet : rpc_allow_subnets) strAllowed += subnet.ToString() + " ";
    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Allowing HTTP connections from: %s\n", strAllowed);
    return true;
}

std::function<void()> g_request_callback_hook;

void http_request_cb(evhttp_request* req, void* arg)
{
    const auto& interrupt = *static_cast<const util::SignalInterrupt*>(arg);

    g_requests.AddRequest(req);
    evhttp_request_set_on_complete_cb(
        req, [](evhttp_request* r, void*) { g_requests.RemoveRequest(r); }, nullptr);
    evhttp_connection_set_closecb(
        evhttp_request_get_connection(req), [](evhttp_connection* conn, void*) { g_requests.RemoveConnection(conn); },
        nullptr);

    if (ReadPausedWhileHandled()) {
        if (evhttp_connection* conn = evhttp_request_get_connection(req)) {
            if (bufferevent* bev = evhttp_connection_get_bufferevent(conn)) bufferevent_disable(bev, EV_READ);
        }
    }
    auto hreq = std::make_unique<HTTPRequest>(req, interrupt);
    if (g_request_callback_hook) g_request_callback_hook();

    const CService peer = hreq->GetPeer();
    if (!ClientAllowed(peer)) {
        LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug,
                           "HTTP request from %s rejected: Client network is not allowed RPC access\n",
                           peer.ToStringAddrPort());
        hreq->WriteReply(403);
        return;
    }
    const HTTPRequest::RequestMethod method = hreq->GetRequestMethod();
    if (method == HTTPRequest::UNKNOWN) {
        LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "HTTP request from %s rejected: Unknown HTTP request method\n",
                           peer.ToStringAddrPort());
        hreq->WriteReply(405);
        return;
    }
    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Received a %s request for %s from %s\n",
                       RequestMethodString(method), SanitizeString(hreq->GetURI(), SafeCharsRule::Uri).substr(0, 100),
                       peer.ToStringAddrPort());

    const std::string uri = hreq->GetURI();
    std::lock_guard<Mutex> lock(g_httppathhandlers_mutex);
    const auto match = std::find_if(pathHandlers.begin(), pathHandlers.end(), [&](const HTTPHandlerEntry& e) {
        return e.exactMatch ? uri == e.prefix : uri.starts_with(e.prefix);
    });
    if (match == pathHandlers.end()) {
        hreq->WriteReply(404);
        return;
    }
    HTTPRequest* const request = hreq.get();
    std::unique_ptr<HTTPClosure> item =
        std::make_unique<HTTPWorkItem>(std::move(hreq), uri.substr(match->prefix.size()), match->handler);
    if (!Assert(g_work_queue)->Enqueue(item)) {
        LogMessage(VLLog::Level::Warning, "WARNING: request rejected because http work queue depth exceeded, it can be "
                                       "increased with the -rpcworkqueue= setting\n");
        // The refused item still owns the request; it goes, answered, with the item.
        request->WriteReply(503, "Work queue depth exceeded");
    }
}

/** After InterruptHTTPServer: libevent's own 503 page, nothing wrapped or tracked. */
void http_reject_request_cb(evhttp_request* req, void*)
{
    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Rejecting request while shutting down\n");
    evhttp_send_error(req, HTTP_SERVUNAVAIL, nullptr);
}

void ThreadHTTP(event_base* base)
{
    util::ThreadRename("http");
    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Entering http event loop\n");
    event_base_dispatch(base);
    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Exited http event loop\n");
}

bool HTTPBindAddresses(evhttp* http, const HTTPServerOptions& options)
{
    const uint16_t http_port = options.port;
    std::vector<std::pair<std::string, uint16_t>> endpoints;
    if (options.allow_ips_given && options.binds_given) {
        for (const std::string& bind : options.binds) {
            uint16_t port{http_port};
            std::string host;
            (void)SplitHostPort(bind, port, host);
            endpoints.emplace_back(host, port);
        }
    } else {
        endpoints.emplace_back("::1", http_port);
        endpoints.emplace_back("127.0.0.1", http_port);
        if (options.allow_ips_given) {
            LogMessage(VLLog::Level::Warning,
                       "WARNING: option -rpcallowip was specified without -rpcbind; this doesn't usually make sense\n");
        }
        if (options.binds_given) {
            LogMessage(VLLog::Level::Warning, "WARNING: option -rpcbind was ignored because -rpcallowip was not "
                                           "specified, refusing to allow everyone to connect\n");
        }
    }
    for (const auto& [host, port] : endpoints) {
        LogMessage(VLLog::Level::Info, "Binding RPC on address %s port %i\n", host, port);
        evhttp_bound_socket* bind_handle = evhttp_bind_socket_with_handle(http, host.empty() ? nullptr : host.c_str(), port);
        if (bind_handle) {
            SetNoDelay(bind_handle);
            const std::optional<CNetAddr> addr{LookupHost(host, false)};
            if (host.empty() || (addr.has_value() && addr->IsBindAny())) {
                LogMessage(VLLog::Level::Warning, "WARNING: the RPC server is not safe to expose to untrusted networks "
                                               "such as the public internet\n");
            }
            boundSockets.push_back(bind_handle);
        } else {
            LogMessage(VLLog::Level::Warning, "Binding RPC on address %s port %i failed.\n", host, port);
        }
    }
    return !boundSockets.empty();
}

void libevent_log_cb(int severity, const char* msg)
{
    VLLog::Level level;
    switch (severity) {
    case EVENT_LOG_DEBUG: level = VLLog::Level::Debug; break;
    case EVENT_LOG_MSG: level = VLLog::Level::Info; break;
    case EVENT_LOG_WARN: level = VLLog::Level::Warning; break;
    default: level = VLLog::Level::Error; break;
    }
    LogCategoryMessage(VLLog::LIBEVENT, level, "%s\n", msg);
}

void httpevent_callback_fn(evutil_socket_t, short, void* data)
{
    auto* self = static_cast<HTTPEvent*>(data);
    // The handler may destroy its own event (a timer that schedules itself again under its name).
    const bool delete_self{self->deleteWhenTriggered};
    self->handler();
    if (delete_self) delete self;
}

} // namespace

// ---- HTTPRequest

HTTPRequest::HTTPRequest(evhttp_request* req, const util::SignalInterrupt& interrupt) : req{req}, m_interrupt{interrupt}
{
}

HTTPRequest::~HTTPRequest()
{
    if (!replySent) {
        LogMessage(VLLog::Level::Info, "%s: Unhandled request\n", "~HTTPRequest");
        WriteReply(500, "Unhandled request");
    }
}

HTTPRequest::RequestMethod HTTPRequest::GetRequestMethod() const
{
    switch (evhttp_request_get_command(req)) {
    case EVHTTP_REQ_GET: return GET;
    case EVHTTP_REQ_POST: return POST;
    case EVHTTP_REQ_HEAD: return HEAD;
    case EVHTTP_REQ_PUT: return PUT;
    default: return UNKNOWN;
    }
}

std::string HTTPRequest::GetURI() const { return evhttp_request_get_uri(req); }

CService HTTPRequest::GetPeer() const
{
    evhttp_connection* con = evhttp_request_get_connection(req);
    if (!con) return CService{};
    // The address as accepted, kept by libevent: no text formatted and parsed back a request.
    if (const sockaddr* addr = evhttp_connection_get_addr(con)) {
        CService peer;
        if (peer.SetSockAddr(addr)) return MaybeFlipIPv6toCJDNS(peer);
    }
    char* address = nullptr;
    uint16_t port = 0;
    evhttp_connection_get_peer(con, &address, &port);
    if (!address) return CService{};
    return MaybeFlipIPv6toCJDNS(LookupNumeric(address, port));
}

std::pair<bool, std::string> HTTPRequest::GetHeader(const std::string& hdr) const
{
    const evkeyvalq* headers = Assert(evhttp_request_get_input_headers(req));
    const char* val = evhttp_find_header(headers, hdr.c_str());
    if (!val) return {false, ""};
    return {true, val};
}

std::string HTTPRequest::ReadBody()
{
    evbuffer* buf = evhttp_request_get_input_buffer(req);
    if (!buf) return "";
    // A step at a time, each step's chains freed once copied: a body of many megabytes (a PSVT)
    // is never held twice, as a pull-up into one chain and its copy would hold it.
    static constexpr size_t STEP{1 << 20};
    std::string body(evbuffer_get_length(buf), '\0');
    for (size_t done = 0; done < body.size();) {
        const int got{evbuffer_remove(buf, body.data() + done, std::min(STEP, body.size() - done))};
        if (got <= 0) return "";
        done += static_cast<size_t>(got);
    }
    return body;
}

std::optional<std::string> HTTPRequest::GetQueryParameter(const std::string& key) const
{
    return GetQueryParameterFromUri(evhttp_request_get_uri(req), key);
}

void HTTPRequest::WriteHeader(const std::string& hdr, const std::string& value)
{
    evkeyvalq* headers = Assert(evhttp_request_get_output_headers(req));
    evhttp_add_header(headers, hdr.c_str(), value.c_str());
}

void HTTPRequest::WriteReply(int status, std::span<const std::byte> reply)
{
    Assert(!replySent && req);
    evbuffer_add(Assert(evhttp_request_get_output_buffer(req)), reply.data(), reply.size());
    Send(status, std::nullopt);
}

void HTTPRequest::WriteOwnedReply(int status, std::vector<std::string> pieces)
{
    // Below this a copy costs less than a reference's own chain and the free on the event thread.
    static constexpr size_t BY_REFERENCE{64 * 1024};
    Assert(!replySent && req);
    evbuffer* const out = Assert(evhttp_request_get_output_buffer(req));
    const auto free_piece = [](const void*, size_t, void* owned) { delete static_cast<std::string*>(owned); };
    bool referenced{false};
    for (std::string& piece : pieces) {
        // After a reference libevent makes a copied piece's chain as long as the referenced
        // text (a second reply's worth of address space for a short tail): it follows by
        // reference too.
        if (piece.size() >= BY_REFERENCE || (referenced && !piece.empty())) {
            auto* const owned = new std::string{std::move(piece)};
            if (evbuffer_add_reference(out, owned->data(), owned->size(), free_piece, owned) == 0) {
                referenced = true;
                continue;
            }
            // Not taken (no memory for the chain): the copy, then.
            piece = std::move(*owned);
            delete owned;
        }
        evbuffer_add(out, piece.data(), piece.size());
    }
    Send(status, std::nullopt);
}

void HTTPRequest::WriteDelayedReply(int status, std::chrono::milliseconds delay)
{
    Assert(!replySent && req);
    Send(status, delay);
}

void HTTPRequest::Send(int status, std::optional<std::chrono::milliseconds> delay)
{
    if (m_interrupt) WriteHeader("Connection", "close");
    evhttp_request* req_copy = req;
    auto* ev = new HTTPEvent(eventBase, /*deleteWhenTriggered=*/true, [req_copy, status] {
        // Taken before sending: a request whose client has gone is freed by the send itself.
        evhttp_connection* conn = evhttp_request_get_connection(req_copy);
        evhttp_send_reply(req_copy, status, nullptr, nullptr);
        if (conn && ReadPausedWhileHandled()) {
            if (bufferevent* bev = evhttp_connection_get_bufferevent(conn)) bufferevent_enable(bev, EV_READ | EV_WRITE);
        }
    });
    if (delay) {
        // What waits is the reply, not the body: many refused requests at once hold little memory.
        if (evbuffer* body = evhttp_request_get_input_buffer(req)) evbuffer_drain(body, evbuffer_get_length(body));
        // libevent's timers read the coarse monotonic clock, which lags the true time by up to its
        // resolution: a delay that is a floor gets that much more, so it never ends early.
        static const std::chrono::microseconds slack{[] {
            timespec res{};
            if (clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return std::chrono::microseconds{0};
            return std::chrono::ceil<std::chrono::microseconds>(std::chrono::seconds{res.tv_sec} +
                                                                std::chrono::nanoseconds{res.tv_nsec});
        }()};
        const auto us = (std::chrono::ceil<std::chrono::microseconds>(*delay) + slack).count();
        timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
        ev->trigger(&tv);
    } else {
        ev->trigger(nullptr);
    }
    replySent = true;
    req = nullptr;
}

std::optional<std::string> GetQueryParameterFromUri(const char* uri, const std::string& key)
{
    evhttp_uri* uri_parsed = evhttp_uri_parse(uri);
    if (!uri_parsed) throw std::runtime_error("URI parsing failed, it likely contained RFC 3986 invalid characters");
    std::optional<std::string> result;
    if (const char* query = evhttp_uri_get_query(uri_parsed)) {
        evkeyvalq params_q;
        evhttp_parse_query_str(query, &params_q);
        for (const evkeyval* param = params_q.tqh_first; param != nullptr; param = param->next.tqe_next) {
            if (param->key == key) {
                result = param->value;
                break;
            }
        }
        evhttp_clear_headers(&params_q);
    }
    evhttp_uri_free(uri_parsed);
    return result;
}

// ---- work queue, tracker, events

bool WorkQueue::Enqueue(std::unique_ptr<HTTPClosure>& item)
{
    {
        std::lock_guard<Mutex> lock(cs);
        if (!running || queue.size() >= maxDepth) return false;
        queue.emplace_back(std::move(item));
    }
    // Outside the lock: the woken worker does not wait for it on the event thread.
    cond.notify_one();
    return true;
}

namespace {
//! Whether this worker's heap may hold a long call's freed work that it has not given back.
thread_local bool t_holds_work_memory{false};
//! The worker's faulted bytes when its work was last measured.
thread_local uint64_t t_faulted_seen{0};
//! Shorter calls cannot have faulted in much, so they are not measured: no system call for them.
constexpr std::chrono::milliseconds WORK_MEASURED_AFTER{1};
} // namespace

void WorkQueue::NoteWorkMemory() { t_holds_work_memory = true; }

void WorkQueue::NoteWorkDone(std::chrono::steady_clock::duration took)
{
    if (took < WORK_MEASURED_AFTER) return;
    const uint64_t faulted = ThreadFaultedBytes();
    const uint64_t grown = faulted - t_faulted_seen;
    t_faulted_seen = faulted;
    if (grown >= LARGE_WORK_BYTES) {
        t_holds_work_memory = false;
        m_release();
    } else if (grown >= IDLE_RELEASE_WORK_BYTES) {
        NoteWorkMemory();
    }
}

void WorkQueue::Run()
{
    t_faulted_seen = ThreadFaultedBytes();
    while (true) {
        std::unique_ptr<HTTPClosure> item;
        {
            std::unique_lock<Mutex> lock(cs);
            while (running && queue.empty()) {
                if (!t_holds_work_memory) {
                    cond.wait(lock);
                } else if (cond.wait_for(lock, m_idle_release) == std::cv_status::timeout && running && queue.empty()) {
                    // The heap to give back is this thread's own: the release runs here.
                    t_holds_work_memory = false;
                    lock.unlock();
                    m_release();
                    lock.lock();
                }
            }
            if (!running && queue.empty()) return;
            item = std::move(queue.front());
            queue.pop_front();
        }
        // No request may end the node: what an item throws is logged, and the item (with
        // its request, which answers 500 unless it replied) is destroyed.
        const auto start{std::chrono::steady_clock::now()};
        try {
            (*item)();
        } catch (const std::exception& e) {
            LogMessage(VLLog::Level::Error, "HTTP worker: handler failed: %s\n", e.what());
        } catch (...) {
            LogMessage(VLLog::Level::Error, "HTTP worker: handler failed: %s\n", "unknown exception");
        }
        item.reset();
        // Once the reply is out and the work freed. What the work faulted in, not the reply's
        // length, says what the heap holds: a send over a large wallet frees hundreds of
        // megabytes and answers a transaction id.
        NoteWorkDone(std::chrono::steady_clock::now() - start);
    }
}

void WorkQueue::Interrupt()
{
    std::lock_guard<Mutex> lock(cs);
    running = false;
    cond.notify_all();
}

void OpenRequestTracker::AddRequest(evhttp_request* req)
{
    const evhttp_connection* conn = Assert(evhttp_request_get_connection(Assert(req)));
    std::lock_guard<Mutex> lock(m_mutex);
    ++m_tracker[conn];
}

void OpenRequestTracker::RemoveRequest(evhttp_request* req)
{
    const evhttp_connection* conn = Assert(evhttp_request_get_connection(Assert(req)));
    std::lock_guard<Mutex> lock(m_mutex);
    const auto it = m_tracker.find(conn);
    if (it != m_tracker.end() && it->second > 0) {
        if (--it->second == 0) m_tracker.erase(it);
    }
    if (m_tracker.empty()) m_cv.notify_all();
}

void OpenRequestTracker::RemoveConnection(const evhttp_connection* conn)
{
    std::lock_guard<Mutex> lock(m_mutex);
    m_tracker.erase(Assert(conn));
    if (m_tracker.empty()) m_cv.notify_all();
}

size_t OpenRequestTracker::CountConnections() const
{
    std::lock_guard<Mutex> lock(m_mutex);
    return m_tracker.size();
}

void OpenRequestTracker::WaitUntilNoOpenRequests()
{
    std::unique_lock<Mutex> lock(m_mutex);
    while (!m_tracker.empty()) m_cv.wait(lock);
}

HTTPEvent::HTTPEvent(event_base* base, bool deleteWhenTriggered, const std::function<void()>& handler)
    : deleteWhenTriggered{deleteWhenTriggered}, handler{handler}
{
    ev = Assert(event_new(base, -1, 0, httpevent_callback_fn, this));
}

HTTPEvent::~HTTPEvent() { event_free(ev); }

void HTTPEvent::trigger(timeval* tv)
{
    if (tv == nullptr) {
        event_active(ev, 0, 0);
    } else {
        event_add(ev, tv);
    }
}

// ---- server

namespace {
/** A worker count or queue depth: 1 at the least, and values past a signed 32-bit integer
 *  saturate instead of wrapping. */
int AtLeastOne(const ArgsManager& args, const std::string& name, int64_t def)
{
    return static_cast<int>(std::clamp<int64_t>(args.GetIntArg(name, def), 1, std::numeric_limits<int32_t>::max()));
}
} // namespace

HTTPServerOptions HTTPServerOptionsFromArgs(const ArgsManager& args)
{
    HTTPServerOptions options;
    options.allow_ips = args.GetArgs("-rpcallowip");
    options.allow_ips_given = args.IsArgSet("-rpcallowip");
    options.binds = args.GetArgs("-rpcbind");
    options.binds_given = args.IsArgSet("-rpcbind");
    options.port = static_cast<uint16_t>(args.GetIntArg("-rpcport", BaseParams().RPCPort()));
    options.server_timeout = static_cast<int>(args.GetIntArg("-rpcservertimeout", DEFAULT_HTTP_SERVER_TIMEOUT));
    options.work_queue_depth = AtLeastOne(args, "-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE);
    options.threads = AtLeastOne(args, "-rpcthreads", DEFAULT_HTTP_THREADS);
    return options;
}

bool InitHTTPServer(const util::SignalInterrupt& interrupt, const HTTPServerOptions& options)
{
    if (!InitHTTPAllowList(options)) return false;
    g_rejecting_requests = false;

    event_set_log_callback(&libevent_log_cb);
    UpdateHTTPServerLogging(LogInstance().WillLogCategory(VLLog::LIBEVENT));
    // Workers make and activate events on the base: its locking must exist before it does.
    // Once per process: each call makes libevent's global locks anew.
    static std::once_flag locking;
    std::call_once(locking, [] { evthread_use_pthreads(); });

    event_base* base = event_base_new();
    if (!base) throw std::runtime_error("cannot create event_base");
    evhttp* http = evhttp_new(base);
    if (!http) {
        LogMessage(VLLog::Level::Error, "couldn't create evhttp. Exiting.\n");
        event_base_free(base);
        return false;
    }
    evhttp_set_timeout(http, options.server_timeout);
    evhttp_set_max_headers_size(http, MAX_HEADERS_SIZE);
    evhttp_set_max_body_size(http, MAX_SIZE_HTTP_BODY);
    evhttp_set_gencb(http, http_request_cb, const_cast<util::SignalInterrupt*>(&interrupt));

    if (!HTTPBindAddresses(http, options)) {
        LogMessage(VLLog::Level::Error, "Unable to bind any endpoint for RPC server\n");
        evhttp_free(http);
        event_base_free(base);
        return false;
    }

    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Initialized HTTP server\n");
    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "creating work queue of depth %d\n", options.work_queue_depth);
    g_work_queue = std::make_unique<WorkQueue>(options.work_queue_depth);
    g_options = options;
    eventBase = base;
    eventHTTP = http;
    return true;
}

void UpdateHTTPServerLogging(bool enable) { event_enable_debug_logging(enable ? EVENT_DBG_ALL : EVENT_DBG_NONE); }

void StartHTTPServer()
{
    const int rpcThreads = g_options.threads;
    LogMessage(VLLog::Level::Info, "Starting HTTP server with %d worker threads\n", rpcThreads);
    g_thread_http = std::thread(ThreadHTTP, eventBase);
    for (int i = 0; i < rpcThreads; i++) {
        g_thread_http_workers.emplace_back([i, queue = g_work_queue.get()] {
            util::ThreadRename(strprintf("httpworker.%i", i));
            queue->Run();
        });
    }
}

void InterruptHTTPServer()
{
    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Interrupting HTTP server\n");
    if (evhttp* http = eventHTTP.load()) {
        if (g_thread_http.joinable()) {
            // The event thread owns the evhttp object while it runs: the swap happens there.
            event_base_once(
                eventBase, -1, EV_TIMEOUT,
                [](evutil_socket_t, short, void*) {
                    if (evhttp* h = eventHTTP.load()) evhttp_set_gencb(h, http_reject_request_cb, nullptr);
                    g_rejecting_requests = true;
                },
                nullptr, nullptr);
        } else {
            evhttp_set_gencb(http, http_reject_request_cb, nullptr);
            g_rejecting_requests = true;
        }
    }
    if (g_work_queue) g_work_queue->Interrupt();
}

void StopHTTPServer()
{
    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Stopping HTTP server\n");
    if (g_work_queue) {
        LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Waiting for HTTP worker threads to exit\n");
        for (auto& thread : g_thread_http_workers) thread.join();
        g_thread_http_workers.clear();
    }
    for (evhttp_bound_socket* socket : boundSockets) evhttp_del_accept_socket(eventHTTP.load(), socket);
    boundSockets.clear();
    if (const size_t n = g_requests.CountConnections()) {
        LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Waiting for %d connections to stop HTTP server\n", n);
    }
    g_requests.WaitUntilNoOpenRequests();
    if (evhttp* http = eventHTTP.load()) {
        if (g_thread_http.joinable()) {
            event_base_once(
                eventBase, -1, EV_TIMEOUT,
                [](evutil_socket_t, short, void*) {
                    evhttp_free(eventHTTP.load());
                    eventHTTP = nullptr;
                },
                nullptr, nullptr);
        } else {
            evhttp_free(http);
            eventHTTP = nullptr;
        }
    }
    if (eventBase) {
        LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Waiting for HTTP event thread to exit\n");
        if (g_thread_http.joinable()) g_thread_http.join();
        // A loop left without work once the listeners went never ran the posted free.
        if (evhttp* http = eventHTTP.exchange(nullptr)) evhttp_free(http);
        event_base_free(eventBase);
        eventBase = nullptr;
    }
    g_work_queue.reset();
    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Stopped HTTP server\n");
}

event_base* EventBase() { return eventBase; }

void RegisterHTTPHandler(const std::string& prefix, bool exactMatch, const HTTPHandlerFunction& handler)
{
    LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Registering HTTP handler for %s (exactmatch %d)\n", prefix,
                       exactMatch);
    std::lock_guard<Mutex> lock(g_httppathhandlers_mutex);
    pathHandlers.push_back(HTTPHandlerEntry{prefix, exactMatch, handler});
}

void UnregisterHTTPHandler(const std::string& prefix, bool exactMatch)
{
    std::lock_guard<Mutex> lock(g_httppathhandlers_mutex);
    const auto it = std::find_if(pathHandlers.begin(), pathHandlers.end(), [&](const HTTPHandlerEntry& e) {
        return e.prefix == prefix && e.exactMatch == exactMatch;
    });
    if (it != pathHandlers.end()) {
        LogCategoryMessage(VLLog::HTTP, VLLog::Level::Debug, "Unregistering HTTP handler for %s (exactmatch %d)\n",
                           prefix, exactMatch);
        pathHandlers.erase(it);
    }
}

std::vector<uint16_t> HTTPBoundPortsForTesting()
{
    std::vector<uint16_t> ports;
    for (evhttp_bound_socket* socket : boundSockets) {
        sockaddr_storage addr{};
        socklen_t len = sizeof(addr);
        if (getsockname(evhttp_bound_socket_get_fd(socket), reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
        if (addr.ss_family == AF_INET) {
            ports.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port));
        } else if (addr.ss_family == AF_INET6) {
            ports.push_back(ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port));
        }
    }
    return ports;
}

void SetLibeventVersionForTesting(uint32_t version) { g_libevent_version_for_testing = version; }

OpenRequestTracker& HTTPRequestTrackerForTesting() { return g_requests; }

bool HTTPRejectingRequestsForTesting() { return g_rejecting_requests.load(); }

size_t HTTPWorkQueueDepthForTesting() { return g_work_queue ? g_work_queue->Depth() : 0; }

std::function<void()>& HTTPRequestCallbackHookForTesting() { return g_request_callback_hook; }
