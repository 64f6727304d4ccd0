// The client model's block-tip path during the initial download, against the work it cannot
// avoid.
//
// GuiClient/TipNotification: 100,000 block-tip notifications in the initial download, each a
// call of the callback the client model registered, as the node makes it: each updates the
// height and the hash caches and reads the throttle's clock; almost all stop there (one
// passes each 250 ms). GuiClient/TipCacheFloor: the same stores under the same kind of mutex
// plus one monotonic clock read per call. x_floor is TipNotification's time over the floor's,
// each side timed in turns in the same iteration; ns_floor is the floor's time per call.
#include "qt_app.h"
#include "timing.h"

#include <qt/clientmodel.h>
#include <sync.h>
#include <test/qt/util/fake_node.h>
#include <uint256.h>

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {
constexpr int TIPS{100'000};
constexpr SynchronizationState DOWNLOAD{1};

interfaces::BlockTip Tip(int height)
{
    uint256 hash;
    hash.data()[0] = uint8_t(height);
    hash.data()[1] = uint8_t(height >> 8);
    return {height, 1'700'000'000 + height, hash};
}

struct Floor {
    std::atomic<int> height{-1};
    Mutex mutex;
    uint256 hash GUARDED_BY(mutex);
    std::atomic<int64_t> last{0};

    void Store(const interfaces::BlockTip& tip)
    {
        height = tip.block_height;
        {
            std::lock_guard lock{mutex};
            hash = tip.block_hash;
        }
        const int64_t now =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
        if (now >= last.load(std::memory_order_relaxed) + 250'000'000) last.store(now, std::memory_order_relaxed);
    }
};

/** Keeps the block-tip callback the model registers, to call it as the node calls its own. */
class TipNode : public qt_test::FakeNode
{
public:
    NotifyBlockTipFn block_tip_fn;
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(NotifyBlockTipFn fn) override
    {
        block_tip_fn = fn;
        return FakeNode::handleNotifyBlockTip(std::move(fn));
    }
};

void GuiClient_TipNotification(benchmark::State& state)
{
    BenchApp();
    const int tips = BenchSize(TIPS, 1'000);
    std::vector<interfaces::BlockTip> chain;
    for (int i = 0; i < tips; ++i) chain.push_back(Tip(i));
    TipNode node;
    ClientModel model{node, nullptr};
    Floor floor;
    std::vector<double> ratios;
    double floor_seconds{0};
    for (auto _ : state) {
        const double t_model = BestThreadSeconds([&] {
            for (const auto& tip : chain) node.block_tip_fn(DOWNLOAD, tip, 0.5);
        });
        const double t_floor = BestThreadSeconds([&] {
            for (const auto& tip : chain) floor.Store(tip);
        });
        benchmark::DoNotOptimize(floor.height.load());
        ratios.push_back(t_model / t_floor);
        floor_seconds = t_floor;
    }
    model.stop();
    state.counters["x_floor"] = MedianRatio(ratios);
    state.counters["ns_floor"] = floor_seconds * 1e9 / tips;
}

void GuiClient_TipCacheFloor(benchmark::State& state)
{
    const int tips = BenchSize(TIPS, 1'000);
    std::vector<interfaces::BlockTip> chain;
    for (int i = 0; i < tips; ++i) chain.push_back(Tip(i));
    Floor floor;
    for (auto _ : state) {
        for (const auto& tip : chain) floor.Store(tip);
        benchmark::DoNotOptimize(floor.height.load());
    }
}
} // namespace

BENCHMARK(GuiClient_TipNotification)->Name("GuiClient/TipNotification")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(9, 1));
BENCHMARK(GuiClient_TipCacheFloor)->Name("GuiClient/TipCacheFloor")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(9, 1));
