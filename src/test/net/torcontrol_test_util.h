#ifndef VORLENT_TEST_NET_TORCONTROL_TEST_UTIL_H
#define VORLENT_TEST_NET_TORCONTROL_TEST_UTIL_H

// Feeding a control connection's reader by hand, and running an event base until something
// has happened.

#include <torcontrol.h>

#include <test/net/scripted_proxies.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace net_test {

struct TorFeedResult {
    /** One entry per handler call: the code, then each line, joined by '|'. */
    std::vector<std::string> calls;
    bool disconnected{false};
    /** Whether the connection still takes commands afterwards. */
    bool open_after{false};
};

inline std::string DescribeTorReply(const TorControlReply& reply)
{
    std::string out = std::to_string(reply.code);
    for (const auto& line : reply.lines) out += "|" + line;
    return out;
}

/** A connection (to a listener that never answers) with handlers commands queued, fed bytes
 *  in pieces that end at the given offsets, each piece followed by one read callback. */
inline TorFeedResult FeedTorControl(const std::string& bytes, int handlers, const std::vector<size_t>& ends)
{
    TorFeedResult result;
    event_base* base = event_base_new();
    EXPECT_NE(base, nullptr);
    {
        TestListener listener = TestListener::Tcp("127.0.0.1");
        TorControlConnection conn{base};
        EXPECT_TRUE(conn.Connect("127.0.0.1:" + std::to_string(listener.Port()), {}, [&](TorControlConnection&) { result.disconnected = true; }));
        for (int i = 0; i < handlers; ++i) {
            EXPECT_TRUE(conn.Command("GETINFO x", [&](TorControlConnection&, const TorControlReply& r) { result.calls.push_back(DescribeTorReply(r)); }));
        }
        bufferevent* feed = bufferevent_socket_new(base, -1, 0);
        // A socket's input takes bytes only from its socket until its end is thawed.
        evbuffer_unfreeze(bufferevent_get_input(feed), /*at_front=*/0);
        size_t start = 0;
        for (const size_t end : ends) {
            evbuffer_add(bufferevent_get_input(feed), bytes.data() + start, end - start);
            TorControlConnection::readcb(feed, &conn);
            start = end;
        }
        bufferevent_free(feed);
        result.open_after = conn.Command("GETINFO y", [](TorControlConnection&, const TorControlReply&) {});
    }
    event_base_free(base);
    return result;
}

/** Runs the loop until done() holds; false when it does not within a generous guard,
 *  which only a hung test ever reaches. */
inline bool RunEventsUntil(event_base* base, const std::function<bool()>& done, int guard_seconds = 20)
{
    bool expired = false;
    event* guard = evtimer_new(base, [](evutil_socket_t, short, void* flag) { *static_cast<bool*>(flag) = true; }, &expired);
    const timeval limit{guard_seconds, 0};
    evtimer_add(guard, &limit);
    while (!done() && !expired) {
        event_base_loop(base, EVLOOP_ONCE);
    }
    event_free(guard);
    return done();
}

} // namespace net_test

#endif // VORLENT_TEST_NET_TORCONTROL_TEST_UTIL_H
