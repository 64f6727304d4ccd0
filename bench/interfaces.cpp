// Pool-add events delivered to a chain client through its notification handle, against
// the floor of delivering them (x_bare_handoff): each event a closure of the same captures
// pushed into a bare locked queue that one thread of its own drains, calling the client; and
// against the same events to a listener registered with the validation signals directly
// (x_direct). The handle's cost is one forwarding call per event; the queue and its thread are
// shared.
// On core 7 two runs gave x_direct 0.98 and 1.04 (about 18 us an event for both sides, nearly
// all of it the hand-over between the caller and the signals thread on one core).
#include "timing.h"

#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <kernel/mempool_entry.h>
#include <logging.h>
#include <node/context.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <validationinterface.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct DirectPoolListener final : CValidationInterface {
    uint64_t calls{0};
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t) override
    {
        benchmark::DoNotOptimize(tx.m_tx.get());
        ++calls;
    }
};

struct ForwardedPoolClient : interfaces::Chain::Notifications {
    uint64_t calls{0};
    void transactionAddedToMempool(const CTransactionRef& tx) override
    {
        benchmark::DoNotOptimize(tx.get());
        ++calls;
    }
};

/** The floor of handing events to another thread: a locked queue that one thread drains,
 *  a batch at a time, woken only when the queue was empty. */
class BareHandoff
{
public:
    BareHandoff()
    {
        m_thread = std::thread([this] {
            std::unique_lock lock{m_mutex};
            while (true) {
                m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty()) return;
                std::deque<std::function<void()>> batch;
                batch.swap(m_queue);
                lock.unlock();
                for (auto& f : batch) f();
                lock.lock();
            }
        });
    }
    ~BareHandoff()
    {
        {
            const std::lock_guard lock{m_mutex};
            m_stop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }
    BareHandoff(const BareHandoff&) = delete;
    BareHandoff& operator=(const BareHandoff&) = delete;

    void Push(std::function<void()> f)
    {
        bool was_empty;
        {
            const std::lock_guard lock{m_mutex};
            was_empty = m_queue.empty();
            m_queue.push_back(std::move(f));
        }
        if (was_empty) m_wake.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    bool m_stop{false};
    std::thread m_thread;
};

void Interfaces_NotificationForwarding(benchmark::State& state)
{
    LogInstance().DisableCategory("validation");
    const int events = BenchSize(20000, 100);
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    const NewMempoolTransactionInfo info{MakeTransactionRef(mtx), 1000, 100, 5, false, false, true, true};
    CScheduler scheduler;
    scheduler.m_service_thread = std::thread([&] { scheduler.serviceQueue(); });
    node::NodeContext context;
    context.validation_signals = std::make_unique<ValidationSignals>(std::make_unique<SerialTaskRunner>(scheduler));
    ValidationSignals& signals = *context.validation_signals;
    const auto chain = interfaces::MakeChain(context);
    // Both threads' processor time: the caller queues, the scheduler thread delivers.
    const auto run = [&] {
        const double start = ProcessSeconds();
        for (int i = 0; i < events; ++i) signals.TransactionAddedToMempool(info, uint64_t(i));
        signals.SyncWithValidationInterfaceQueue();
        return ProcessSeconds() - start;
    };
    BareHandoff handoff;
    const auto bare_handoff = [&](ForwardedPoolClient& client) {
        const double start = ProcessSeconds();
        for (int i = 0; i < events; ++i) {
            handoff.Push([&client, info, i] {
                benchmark::DoNotOptimize(i);
                client.transactionAddedToMempool(info.m_tx);
            });
        }
        std::promise<void> drained;
        handoff.Push([&] { drained.set_value(); });
        drained.get_future().wait();
        return ProcessSeconds() - start;
    };
    std::vector<double> ratios, floors;
    double handle_total = 0, direct_total = 0;
    for (auto _ : state) {
        auto direct = std::make_shared<DirectPoolListener>();
        signals.RegisterSharedValidationInterface(direct);
        const double t_direct = run();
        signals.UnregisterSharedValidationInterface(direct);
        auto client = std::make_shared<ForwardedPoolClient>();
        auto handler = chain->handleNotifications(client);
        const double t_handle = run();
        handler.reset();
        ForwardedPoolClient bare_client;
        const double t_bare = bare_handoff(bare_client);
        if (direct->calls != uint64_t(events) || client->calls != uint64_t(events) || bare_client.calls != uint64_t(events)) {
            state.SkipWithError("events lost");
        }
        floors.push_back(t_handle / t_bare);
        handle_total += t_handle;
        direct_total += t_direct;
        ratios.push_back(t_handle / t_direct);
    }
    const double per = 1e9 / (double(state.iterations()) * events);
    state.counters["ns_handle"] = handle_total * per;
    state.counters["ns_direct"] = direct_total * per;
    state.counters["x_bare_handoff"] = MedianRatio(floors);
    state.counters["x_direct"] = MedianRatio(ratios);
    scheduler.stop();
}
} // namespace

BENCHMARK(Interfaces_NotificationForwarding)->Name("Interfaces/NotificationForwarding")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(9, 1));
