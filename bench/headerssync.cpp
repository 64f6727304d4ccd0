// A low-work header chain through the presync, message by message, beside the checks every
// received header gets before it (its proof of work and the work its target claims), timed
// in the same run; and the presync's cost per header at ten times the length, which stays
// flat as long as its memory does.
#include <arith_uint256.h>
#include <chainparams.h>
#include <headerssync.h>
#include <test/net/headerssync_test_util.h>
#include <validation.h>

#include "timing.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

constexpr size_t PRESYNC_BENCH_MESSAGE{2000};

struct PresyncBenchChain {
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    std::unique_ptr<headerssync_test::IndexBranch> fork;
    /** The headers after the fork point in messages of 2,000. */
    std::vector<std::vector<CBlockHeader>> messages;

    explicit PresyncBenchChain(size_t headers)
    {
        const CBlockHeader& genesis = params->GenesisBlock();
        fork = std::make_unique<headerssync_test::IndexBranch>(genesis);
        const auto chain = headerssync_test::MineHeaders(params->GetConsensus(), genesis.GetHash(), genesis.nTime, headers);
        for (size_t at = 0; at < chain.size(); at += PRESYNC_BENCH_MESSAGE) {
            messages.emplace_back(chain.begin() + at, chain.begin() + std::min(chain.size(), at + PRESYNC_BENCH_MESSAGE));
        }
    }
    size_t Headers() const { return (messages.size() - 1) * PRESYNC_BENCH_MESSAGE + messages.back().size(); }

    /** One sync whose target lies beyond the chain: every message stays in the presync. */
    void Presync() const
    {
        const arith_uint256 beyond = fork->Tip().nChainWork + arith_uint256{2 * (Headers() + 1)};
        HeadersSyncState sync{0, params->GetConsensus(), &fork->Tip(), beyond};
        for (const auto& m : messages) {
            const HeadersStepResult r = sync.ProcessNextHeaders(m, m.size() == PRESYNC_BENCH_MESSAGE);
            benchmark::DoNotOptimize(r.want_more);
        }
    }
    /** What the headers handler checks on every message anyway. */
    void Checks() const
    {
        for (const auto& m : messages) {
            benchmark::DoNotOptimize(HasValidProofOfWork(m, params->GetConsensus()));
            benchmark::DoNotOptimize(CalculateClaimedHeadersWork(m));
        }
    }
};

void PresyncBench(benchmark::State& state)
{
    static const PresyncBenchChain chain{BenchSize<size_t>(20000, 4000)};
    static const PresyncBenchChain longer{BenchSize<size_t>(200000, 8000)};
    for (auto _ : state) chain.Presync();
    state.SetItemsProcessed(int64_t(state.iterations()) * chain.Headers());

    const double presync = BestThreadSeconds([&] { chain.Presync(); });
    state.counters["x_pow_and_work"] = presync / BestThreadSeconds([&] { chain.Checks(); });
    const double per_header = presync / chain.Headers();
    state.counters["x_10x_headers_per_header"] = BestThreadSeconds([&] { longer.Presync(); }) / longer.Headers() / per_header;
}

} // namespace

BENCHMARK(PresyncBench)->Name("HeadersSync/Presync")->Unit(benchmark::kMillisecond);
