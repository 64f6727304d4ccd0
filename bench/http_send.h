#ifndef VK_BENCH_HTTP_SEND_H
#define VK_BENCH_HTTP_SEND_H

#include "http_connection.h"
#include "timing.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/thread.h>
#include <event2/util.h>

#include <netinet/tcp.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace bench_http {

/**
 * A bare evhttp server on its own event-loop thread that answers every request with the same
 * body (and Content-Type, when one is given), copied into the reply as a server copies a reply
 * it has rendered, on a connection with TCP_NODELAY set: the floor of sending that many bytes
 * over HTTP on loopback, with no work queue and no hand-off.
 */
class BareSender
{
public:
    explicit BareSender(std::string body, std::string content_type = {})
        : m_body{std::move(body)}, m_content_type{std::move(content_type)}
    {
        // So that the destructor's loop break from another thread wakes the loop.
        evthread_use_pthreads();
        m_base = event_base_new();
        m_http = evhttp_new(m_base);
        if (m_base == nullptr || m_http == nullptr) std::abort();
        evhttp_set_gencb(m_http, &BareSender::Reply, this);
        evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(m_http, "127.0.0.1", 0);
        if (bound == nullptr) std::abort();
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        if (getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&a), &len) != 0) std::abort();
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { event_base_dispatch(m_base); });
    }
    ~BareSender()
    {
        event_base_loopbreak(m_base);
        m_thread.join();
        evhttp_free(m_http);
        event_base_free(m_base);
    }
    BareSender(const BareSender&) = delete;
    BareSender& operator=(const BareSender&) = delete;

    uint16_t port{0};
    /** The request a Connection sends for the body. */
    static constexpr const char* REQUEST = "GET /bytes HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

private:
    static void Reply(evhttp_request* req, void* arg)
    {
        const auto& self = *static_cast<BareSender*>(arg);
        const int one = 1;
        bufferevent* bev = evhttp_connection_get_bufferevent(evhttp_request_get_connection(req));
        setsockopt(bufferevent_getfd(bev), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (!self.m_content_type.empty()) {
            evhttp_add_header(evhttp_request_get_output_headers(req), "Content-Type", self.m_content_type.c_str());
        }
        evbuffer* out = evhttp_request_get_output_buffer(req);
        evbuffer_add(out, self.m_body.data(), self.m_body.size());
        evhttp_send_reply(req, 200, "OK", nullptr);
    }

    std::string m_body;
    std::string m_content_type;
    event_base* m_base{nullptr};
    evhttp* m_http{nullptr};
    std::thread m_thread;
};

/** The best wall time of rounds of requests for the sender's body on one kept-alive connection
 *  (one round in a smoke run), each checked for its length. */
inline double BestSendSeconds(const BareSender& sender, size_t body_size, int rounds)
{
    Connection conn{sender.port};
    if (conn.RoundTrip(BareSender::REQUEST).size() != body_size) std::abort();
    double best{1e30};
    for (int round = 0; round < rounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        if (conn.RoundTrip(BareSender::REQUEST).size() != body_size) std::abort();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

/** The length of a reply's body, given as its text or as its length. */
inline size_t BodyBytes(const std::string& text) { return text.size(); }
inline size_t BodyBytes(size_t bytes) { return bytes; }

/**
 * How far a command's reply is from the floor of its bytes: the median over rounds (one in a
 * smoke run) of the best wall time of `reply` (the command and the writing of its JSON text,
 * which it returns, or the text's length) over the best time of a bare server sending a body
 * of that length.
 */
template <typename Reply>
double SendBytesRatio(Reply&& reply, double* reply_mb = nullptr)
{
    const size_t bytes{BodyBytes(reply())};
    if (reply_mb != nullptr) *reply_mb = double(bytes) * 1e-6;
    const BareSender sender{std::string(bytes, 'a')};
    std::vector<double> ratios;
    for (int round = 0; round < BenchSize(10, 1); ++round) {
        const double render{BestSeconds([&] { if (BodyBytes(reply()) != bytes) std::abort(); })};
        ratios.push_back(render / BestSendSeconds(sender, bytes, BenchRounds()));
    }
    return MedianRatio(std::move(ratios));
}

} // namespace bench_http

#endif // VK_BENCH_HTTP_SEND_H
