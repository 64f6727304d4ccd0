#include <common/system.h>
#include <httprpc.h>
#include <httpserver.h>
#include <rpc/server.h>
#include <test/rpc/http_gate.h>
#include <test/rpc/http_test_util.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <event2/event.h>

namespace {

using rpc_test::Gate;
using rpc_test::HttpReply;
using rpc_test::HttpServerTest;
using rpc_test::RawClient;
using rpc_test::RequestText;
using rpc_test::WaitFor;

/** A work item that runs a function. */
class FnItem final : public HTTPClosure
{
public:
    explicit FnItem(std::function<void()> fn) : m_fn{std::move(fn)} {}
    void operator()() override { m_fn(); }

private:
    std::function<void()> m_fn;
};

std::unique_ptr<HTTPClosure> Item(std::function<void()> fn) { return std::make_unique<FnItem>(std::move(fn)); }

TEST(WorkQueueTest, DepthInterruptAndDrain)
{
    WorkQueue queue{1};
    Gate gate;
    std::atomic<int> ran{0};
    auto first = Item([&] {
        gate.Wait();
        ++ran;
    });
    auto second = Item([&] { ++ran; });
    EXPECT_TRUE(queue.Enqueue(first));
    EXPECT_FALSE(first);
    // No worker yet and the queue is full: the refused item stays with the caller.
    EXPECT_FALSE(queue.Enqueue(second));
    ASSERT_TRUE(second);
    std::thread worker{[&] { queue.Run(); }};
    gate.WaitForWaiters(1);
    EXPECT_TRUE(queue.Enqueue(second));
    queue.Interrupt();
    auto third = Item([&] { ++ran; });
    EXPECT_FALSE(queue.Enqueue(third));
    gate.Open();
    worker.join();
    EXPECT_EQ(ran, 2);
    // Workers that find the queue interrupted and empty return at once.
    std::thread late{[&] { queue.Run(); }};
    late.join();
}

TEST(WorkQueueTest, AWorkerOutlivesItemsThatThrow)
{
    LogCapture log;
    WorkQueue queue{4};
    std::atomic<int> ran{0};
    auto a = Item([] { throw std::runtime_error("boom"); });
    auto b = Item([] { throw 7; });
    auto c = Item([&] { ++ran; });
    ASSERT_TRUE(queue.Enqueue(a) && queue.Enqueue(b) && queue.Enqueue(c));
    queue.Interrupt();
    std::thread worker{[&] { queue.Run(); }};
    worker.join();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(log.Matching("HTTP worker: handler failed: boom").size(), 1U);
    EXPECT_EQ(log.Matching("HTTP worker: handler failed: unknown exception").size(), 1U);
}

// A worker marked as holding a long reply's work runs the release once it finds nothing to do
// for the idle period, on its own thread, once a mark; an unmarked item gives none.
TEST(WorkQueueTest, AMarkedWorkerReleasesOnceIdle)
{
    std::atomic<int> releases{0};
    std::promise<std::thread::id> released_on;
    WorkQueue queue{4, std::chrono::milliseconds{0}, [&] {
                        if (++releases == 1) released_on.set_value(std::this_thread::get_id());
                    }};
    auto unmarked = Item([] {});
    auto marked = Item([] { WorkQueue::NoteWorkMemory(); });
    ASSERT_TRUE(queue.Enqueue(unmarked) && queue.Enqueue(marked));
    std::thread worker{[&] { queue.Run(); }};
    EXPECT_EQ(released_on.get_future().get(), worker.get_id());
    queue.Interrupt();
    worker.join();
    EXPECT_EQ(releases, 1);
}

// Items that come within the idle period find the pages kept, and a stop releases nothing.
TEST(WorkQueueTest, AMarkedWorkerKeepsItsMemoryWhileCallsFollow)
{
    std::atomic<int> releases{0};
    WorkQueue queue{4, std::chrono::hours{1}, [&] { ++releases; }};
    std::thread worker{[&] { queue.Run(); }};
    for (int i = 0; i < 3; ++i) {
        std::promise<void> ran;
        auto marked = Item([&] {
            WorkQueue::NoteWorkMemory();
            ran.set_value();
        });
        ASSERT_TRUE(queue.Enqueue(marked));
        ran.get_future().get();
    }
    queue.Interrupt();
    worker.join();
    EXPECT_EQ(releases, 0);
}

// A call whose work faulted in a large heap gives it back once done, on its worker's thread,
// whatever its reply: a send over a large wallet frees hundreds of megabytes and answers an id.
TEST(WorkQueueTest, ACallThatGrewItsHeapReleasesAtOnce)
{
    // What the item touches then comes fresh from the system, not from pages freed earlier.
    ReleaseFreeMemory();
    std::atomic<int> releases{0};
    std::thread::id released_on;
    WorkQueue queue{4, std::chrono::hours{1}, [&] {
                        ++releases;
                        released_on = std::this_thread::get_id();
                    }};
    auto small = Item([] {});
    auto grows = Item([] {
        // Many blocks below the allocator's mmap threshold, as a call's records are.
        std::vector<std::unique_ptr<char[]>> blocks;
        for (size_t i = 0; i < 2 * LARGE_WORK_BYTES / 4096; ++i) {
            blocks.emplace_back(new char[4000]);
            std::memset(blocks.back().get(), 1, 4000);
        }
    });
    ASSERT_TRUE(queue.Enqueue(small) && queue.Enqueue(grows));
    // Interrupted, the worker runs both and returns: a release comes before, not once idle.
    queue.Interrupt();
    std::thread worker{[&] { queue.Run(); }};
    const std::thread::id worker_id{worker.get_id()};
    worker.join();
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(released_on, worker_id);
}

bool TrackedConnections(size_t n)
{
    return WaitFor([n] { return HTTPRequestTrackerForTesting().CountConnections() == n; });
}

class HttpServerQueue : public HttpServerTest
{
protected:
    void TearDown() override
    {
        m_gate->Open();
        HttpServerTest::TearDown();
    }
    void StartBlocking(rpc_test::Options options)
    {
        ASSERT_TRUE(InitServer(std::move(options), /*start=*/false));
        Handle("/block", false, [this](HTTPRequest* req, const std::string&) {
            m_gate->Wait();
            req->WriteReply(200, "done");
            return true;
        });
        Handle("/ok", false, [](HTTPRequest* req, const std::string&) {
            req->WriteReply(200, "ok");
            return true;
        });
        Handle("/runtime", false, [](HTTPRequest*, const std::string&) -> bool { throw std::runtime_error("boom"); });
        Handle("/int", false, [](HTTPRequest*, const std::string&) -> bool { throw 42; });
        Handle("/late", false, [](HTTPRequest* req, const std::string&) -> bool {
            req->WriteReply(200, "replied");
            throw std::runtime_error("after the reply");
        });
        StartHTTPServer();
    }

    /** The one worker held by busy's request, queued's request waiting in the queue. */
    void OccupyWorkerAndQueue(RawClient& busy, RawClient& queued)
    {
        ASSERT_TRUE(busy.Send(RequestText("GET", "/block")));
        m_gate->WaitForWaiters(1);
        ASSERT_TRUE(queued.Send(RequestText("GET", "/ok")));
        ASSERT_TRUE(TrackedConnections(2));
        // Tracked is not yet queued: wait until the event thread has handed it to the queue.
        while (HTTPWorkQueueDepthForTesting() < 1) std::this_thread::yield();
    }
    /** Opens the gate: both are answered, in order. */
    void ReleaseAndExpectBoth(RawClient& busy, RawClient& queued)
    {
        m_gate->Open();
        const auto first = busy.ReadReply();
        const auto second = queued.ReadReply();
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->body, "done");
        EXPECT_EQ(second->body, "ok");
    }

    std::unique_ptr<Gate> m_gate = std::make_unique<Gate>();
};

TEST_F(HttpServerQueue, FullQueueSheds503WithTheWarning)
{
    // Depth and worker counts below 1 become 1.
    const rpc_test::Options variants[] = {
        {{"-rpcthreads", "1"}, {"-rpcworkqueue", "1"}},
        {{"-rpcthreads", "0"}, {"-rpcworkqueue", "0"}},
        {{"-rpcthreads", "-3"}, {"-rpcworkqueue", "-5"}},
    };
    for (const auto& options : variants) {
        LogCapture log;
        StartBlocking(options);
        RawClient busy{Port()}, queued{Port()};
        OccupyWorkerAndQueue(busy, queued);
        // The queued one sits in the queue until the worker is free, so the next is refused.
        const auto refused = Ask(RequestText("GET", "/ok"));
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 503);
        EXPECT_EQ(refused->body, "Work queue depth exceeded");
        ReleaseAndExpectBoth(busy, queued);
        EXPECT_FALSE(log.Matching("WARNING: request rejected because http work queue depth exceeded, it can be "
                                    "increased with the -rpcworkqueue= setting")
                         .empty());
        EXPECT_EQ(log.Matching("Starting HTTP server with 1 worker threads").size(), 1U);
        EXPECT_EQ(log.Matching("creating work queue of depth 1").size(), 1U);
        StopServer();
        m_gate = std::make_unique<Gate>();
    }
}

TEST_F(HttpServerQueue, SizesSaturateAt32Bits)
{
    ASSERT_TRUE(InitServer({{"-rpcworkqueue", "99999999999"}}, /*start=*/false));
    EXPECT_EQ(m_log.Matching("creating work queue of depth 2147483647").size(), 1U);
}

TEST_F(HttpServerQueue, OneWorkerSurvivesHandlersThatThrow)
{
    StartBlocking({{"-rpcthreads", "1"}});
    struct Row {
        const char* target;
        int status;
        const char* body;
        const char* line;
    };
    const Row rows[] = {
        {"/runtime", 500, "Unhandled request", "HTTP worker: handler failed: boom"},
        {"/int", 500, "Unhandled request", "HTTP worker: handler failed: unknown exception"},
        {"/late", 200, "replied", "HTTP worker: handler failed: after the reply"},
        {"/ok", 200, "ok", nullptr},
    };
    for (const auto& row : rows) {
        const auto reply = Ask(RequestText("GET", row.target));
        ASSERT_TRUE(reply) << row.target;
        EXPECT_EQ(reply->status, row.status) << row.target;
        EXPECT_EQ(reply->body, row.body) << row.target;
    }
    // The one worker served the last row, so it had logged what the earlier ones threw.
    for (const auto& row : rows) {
        if (row.line) {
            EXPECT_EQ(m_log.Matching(row.line).size(), 1U) << row.target;
        }
    }
    EXPECT_EQ(m_log.Matching("~HTTPRequest: Unhandled request").size(), 2U);
}

TEST_F(HttpServerQueue, AfterTheInterruptQueuedWorkStillRunsAndNewRequestsGetLibevents503)
{
    StartBlocking({{"-rpcthreads", "1"}});
    RawClient busy{Port()}, queued{Port()};
    OccupyWorkerAndQueue(busy, queued);
    InterruptHTTPServer();
    // The swap of the request callback is posted to the event thread; a request it reads
    // before the swap meets the stopped queue instead, so wait for the swap.
    while (!HTTPRejectingRequestsForTesting()) std::this_thread::yield();
    const auto late = Ask(RequestText("GET", "/ok"));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->status, 503);
    EXPECT_EQ(late->body, "<HTML><HEAD>\n<TITLE>503 Service Unavailable</TITLE>\n</HEAD><BODY>\n"
                          "<H1>Service Unavailable</H1>\n</BODY></HTML>\n");
    ReleaseAndExpectBoth(busy, queued);
    StopServer();
    EXPECT_EQ(HTTPRequestTrackerForTesting().CountConnections(), 0U);
}

TEST_F(HttpServerQueue, ARequestInTheCallbackWhenTheQueueStopsIsShed)
{
    // Held inside the request callback, a request stays there while the interrupt stops the
    // queue.
    Gate in_callback;
    std::atomic<bool> armed{false};
    struct Restore {
        ~Restore() { HTTPRequestCallbackHookForTesting() = nullptr; }
    } restore;
    HTTPRequestCallbackHookForTesting() = [&] {
        if (armed.exchange(false)) in_callback.Wait();
    };
    StartBlocking({});
    armed = true;
    RawClient client{Port()};
    ASSERT_TRUE(client.Send(RequestText("GET", "/ok")));
    in_callback.WaitForWaiters(1);
    InterruptHTTPServer();
    in_callback.Open();
    const auto reply = client.ReadReply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, "Work queue depth exceeded");
    StopServer();
}

TEST_F(HttpServerQueue, AVanishedClientNeitherHoldsUpStopNorBreaksTheLateReply)
{
    StartBlocking({{"-rpcthreads", "1"}});
    {
        RawClient gone{Port()};
        ASSERT_TRUE(gone.Send(RequestText("GET", "/block")));
        m_gate->WaitForWaiters(1);
        EXPECT_EQ(HTTPRequestTrackerForTesting().CountConnections(), 1U);
    }
    // The late reply meets the closed connection, which then leaves the tracker.
    m_gate->Open();
    EXPECT_TRUE(TrackedConnections(0));
    const auto next = Ask(RequestText("GET", "/ok"));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, "ok");
    StopServer();
}

TEST_F(HttpServerQueue, SlowClientsAreClosedWhileOthersAreServed)
{
    StartBlocking({{"-rpcservertimeout", "1"}});
    RawClient silent{Port()}, stalled{Port()};
    ASSERT_TRUE(stalled.Send("GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half"));
    const auto served = Ask(RequestText("GET", "/ok"));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->body, "ok");
    EXPECT_TRUE(silent.ClosedByServer());
    EXPECT_TRUE(stalled.ClosedByServer());
}

TEST_F(HttpServerQueue, EventsFireOnceAndTimersKeepTheirDelay)
{
    ASSERT_TRUE(InitServer({}, /*start=*/true));
    std::promise<void> fired;
    std::atomic<int> count{0};
    std::function<void()> never = [&] { count += 100; };
    std::function<void()> once = [&] {
        if (++count == 1) fired.set_value();
    };
    HTTPRPCTimerInterface timers{EventBase()};
    EXPECT_STREQ(timers.Name(), "HTTP");
    std::unique_ptr<RPCTimerBase> slow{timers.NewTimer(never, 1500)};
    const auto& delay = static_cast<HTTPRPCTimer&>(*slow).delay;
    EXPECT_EQ(delay.tv_sec, 1);
    EXPECT_EQ(delay.tv_usec, 500000);
    slow.reset();
    std::unique_ptr<RPCTimerBase> deleted{timers.NewTimer(never, 10)};
    deleted.reset();
    std::unique_ptr<RPCTimerBase> quick{timers.NewTimer(once, 20)};
    // Timers fire in the order of their deadlines: the deleted ones would have run first.
    fired.get_future().get();
    quick.reset();
    EXPECT_EQ(count, 1);

    // A self-deleting event runs on the next turn of the loop.
    std::promise<void> ran;
    auto* ev = new HTTPEvent(EventBase(), true, [&] { ran.set_value(); });
    ev->trigger(nullptr);
    ran.get_future().get();
}

TEST_F(HttpServerQueue, TimerReplacesItselfUnderItsName)
{
    // A job that is not done yet schedules itself again under its own name, which destroys the
    // timer whose call is running: the call and its captures must outlive that.
    ASSERT_TRUE(InitServer({}, /*start=*/true));
    HTTPRPCTimerInterface timers{EventBase()};
    RPCSetTimerInterface(&timers);
    std::promise<std::vector<int>> done;
    std::vector<int> runs;
    std::function<std::function<void()>(int)> step = [&](int round) -> std::function<void()> {
        return [&, round] {
            if (round < 3) RPCRunLater("again", step(round + 1), 0);
            // Read after the replacement: the capture of the destroyed timer's function.
            runs.push_back(round);
            if (round == 3) done.set_value(runs);
        };
    };
    RPCRunLater("again", step(1), 0);
    EXPECT_EQ(done.get_future().get(), (std::vector<int>{1, 2, 3}));

    // The last timer leaves the table while the event base still lives.
    struct Inert final : RPCTimerInterface {
        const char* Name() override { return "inert"; }
        RPCTimerBase* NewTimer(std::function<void()>&, int64_t) override { return new RPCTimerBase; }
    } inert;
    RPCSetTimerInterface(&inert);
    RPCRunLater("again", [] {}, 0);
    RPCUnsetTimerInterface(&inert);
}

} // namespace
