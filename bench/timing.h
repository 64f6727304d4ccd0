#ifndef VK_BENCH_TIMING_H
#define VK_BENCH_TIMING_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string_view>
#include <vector>

/**
 * A smoke run (VK_BENCH_SMOKE set to anything but "" or "0") only checks that every row runs:
 * each row then takes its smallest size and set-up and the timers one round. A normal run,
 * its rows, sizes and names do not change.
 */
inline bool BenchSmoke()
{
    static const bool smoke{[] {
        const char* value{std::getenv("VK_BENCH_SMOKE")};
        return value != nullptr && *value != '\0' && std::string_view{value} != "0";
    }()};
    return smoke;
}

/** normal in a benchmark run, smoke in a smoke run. */
template <typename T>
T BenchSize(T normal, T smoke)
{
    return BenchSmoke() ? smoke : normal;
}

/** Rounds of the best-of timers below. */
inline int BenchRounds() { return BenchSize(5, 1); }

/**
 * Processor seconds this thread has used. Unlike the wall clock it leaves out
 * the time the thread waits while other work has the core, so that the ratio
 * of two sides timed in turns repeats on a busy machine.
 */
inline double ThreadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/** Processor seconds of the whole process: for work that the code under test hands to threads
 *  of its own (LevelDB's compaction), on a busy machine steadier than the wall clock. */
inline double ProcessSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

/** The median of per-iteration ratios, which a burst of other work during a few iterations does not move; 0 for none. */
inline double MedianRatio(std::vector<double> ratios)
{
    if (ratios.empty()) return 0;
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    return ratios[ratios.size() / 2];
}

/** The best wall time of five runs of f (one in a smoke run), so that a busy machine disturbs a ratio less. */
template <typename F>
double BestSeconds(F&& f)
{
    double best = 1e30;
    for (int round = 0; round < BenchRounds(); ++round) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

/** The least processor time of five runs of f on this thread (one in a smoke run): steadier than BestSeconds while other work shares the cores. */
template <typename F>
double BestThreadSeconds(F&& f)
{
    double best = 1e30;
    for (int round = 0; round < BenchRounds(); ++round) {
        const double start = ThreadSeconds();
        f();
        best = std::min(best, ThreadSeconds() - start);
    }
    return best;
}

/** Times the sides in turn each iteration, the first one on the benchmark's clock: the
 *  processor seconds of every side, an array an iteration. */
template <typename First, typename... Rest>
std::vector<std::array<double, 1 + sizeof...(Rest)>> TimeInTurns(benchmark::State& state, First&& first, Rest&&... rest)
{
    std::vector<std::array<double, 1 + sizeof...(Rest)>> times;
    for (auto _ : state) {
        std::array<double, 1 + sizeof...(Rest)> t;
        double start{ThreadSeconds()};
        first();
        t[0] = ThreadSeconds() - start;
        state.PauseTiming();
        size_t i{1};
        ((start = ThreadSeconds(), rest(), t[i++] = ThreadSeconds() - start), ...);
        times.push_back(t);
        state.ResumeTiming();
    }
    return times;
}

/** The median over the iterations of side num's time over side den's. */
template <size_t N>
double MedianRatioOf(const std::vector<std::array<double, N>>& times, size_t num, size_t den)
{
    std::vector<double> ratios;
    for (const auto& t : times) ratios.push_back(t[num] / t[den]);
    return MedianRatio(std::move(ratios));
}

/** Times a and b in turn each iteration; the median ratio a / b goes to the counter. */
template <typename A, typename B>
void Turns(benchmark::State& state, const char* counter, A&& a, B&& b)
{
    state.counters[counter] = MedianRatioOf(TimeInTurns(state, a, b), 0, 1);
}

//! Wall seconds since start.
inline double WallSecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/** A command against its reference, each timing its own work and returning its seconds (wall
 *  seconds where the command's work runs on other threads too), one of each an iteration in
 *  alternating order so that neither always runs on the other's warm caches. The command runs
 *  on the benchmark's clock and pauses it itself for untimed work; the reference runs with the
 *  clock paused. */
struct AlternatingTurns {
    double median_ratio{0};
    double reference_mean_seconds{0};
};
template <typename Command, typename Reference>
AlternatingTurns AlternateSides(benchmark::State& state, Command&& command, Reference&& reference)
{
    std::vector<double> ratios;
    double reference_total{0};
    bool command_first{true};
    for (auto _ : state) {
        double command_seconds{0};
        double reference_seconds{0};
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == command_first) {
                command_seconds = command();
            } else {
                state.PauseTiming();
                reference_seconds = reference();
                state.ResumeTiming();
            }
        }
        command_first = !command_first;
        reference_total += reference_seconds;
        ratios.push_back(command_seconds / reference_seconds);
    }
    return {MedianRatio(std::move(ratios)), reference_total / static_cast<double>(state.iterations())};
}

/** Every side once an iteration, each returning its own seconds: the first on the benchmark's
 *  clock, the others with it paused, and each iteration starting one side later than the last,
 *  so that no side always runs on another's warm caches. The seconds of every side, a vector an
 *  iteration. */
inline std::vector<std::vector<double>> RotatingTurns(benchmark::State& state, const std::vector<std::function<double()>>& sides)
{
    std::vector<std::vector<double>> times;
    size_t first{0};
    for (auto _ : state) {
        std::vector<double> t(sides.size());
        for (size_t k = 0; k < sides.size(); ++k) {
            const size_t side{(first + k) % sides.size()};
            if (side != 0) state.PauseTiming();
            t[side] = sides[side]();
            if (side != 0) state.ResumeTiming();
        }
        first = (first + 1) % sides.size();
        times.push_back(std::move(t));
    }
    return times;
}

/** The median over the iterations of f of an iteration's times. */
template <typename F>
double MedianOver(const std::vector<std::vector<double>>& times, F&& f)
{
    std::vector<double> values;
    for (const auto& t : times) values.push_back(f(t));
    return MedianRatio(std::move(values));
}

//! Run at the end of main, last registered first, while every static still lives.
std::vector<void (*)()>& BenchAtEnd();

#endif // VK_BENCH_TIMING_H
