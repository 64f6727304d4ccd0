// A filter query against the work it cannot avoid, timed in turns in the same iterations:
// matching 100 absent scripts against a filter of 8,000 elements, beside decoding the same
// bytes with their check plus mapping and sorting the queries.
#include <blockfilter.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace {
/** A 25-byte script-like element numbered n under a tag byte. */
GCSFilter::Element BenchElement(unsigned char tag, uint32_t n)
{
    GCSFilter::Element e(25, tag);
    for (int i = 0; i < 4; ++i) e[3 + i] = static_cast<unsigned char>(n >> (8 * i));
    return e;
}

void FilterMatchAny(benchmark::State& state)
{
    const GCSFilter::Params params{0x0123456789abcdef, 0xfedcba9876543210, BASIC_FILTER_P, BASIC_FILTER_M};
    GCSFilter::ElementSet elements;
    for (uint32_t n = 0; n < BenchSize<uint32_t>(8000, 800); ++n) elements.insert(BenchElement(0x76, n));
    const GCSFilter filter{params, elements};
    GCSFilter::ElementSet queries;
    for (uint32_t n = 0; n < 100; ++n) queries.insert(BenchElement(0xa9, n));
    if (filter.MatchAny(queries)) state.SkipWithError("a query matched"); // absent, bar a false positive

    std::vector<double> ratios;
    for (auto _ : state) {
        const double t0{ThreadSeconds()};
        benchmark::DoNotOptimize(filter.MatchAny(queries));
        const double t1{ThreadSeconds()};
        state.PauseTiming();
        // The floor: the whole code is walked once, and the queries are mapped and sorted.
        std::vector<unsigned char> bytes{filter.GetEncoded()};
        const double t2{ThreadSeconds()};
        {
            const GCSFilter decoded{params, std::move(bytes), false};
            benchmark::DoNotOptimize(decoded.BuildHashedSet(queries));
        }
        const double reference_seconds{ThreadSeconds() - t2};
        ratios.push_back((t1 - t0) / reference_seconds);
        state.ResumeTiming();
    }
    state.counters["x_decode_and_map"] = MedianRatio(std::move(ratios));
}
} // namespace

BENCHMARK(FilterMatchAny)->Name("Filter/MatchAny")->Unit(benchmark::kMicrosecond);
