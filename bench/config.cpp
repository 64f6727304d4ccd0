// Config/ReadLongLine: reading a configuration file whose one line is 20 MB long (a uacomment
// value), the whole read a start pays (open, parse, store), against the same bytes as 20,000
// lines of 1 KB timed in the same run. x_long_over_lines is the ratio of the two; the counters
// give its min, median and max over the rounds, each round timing both files in turn.
#include "timing.h"

#include <common/args.h>
#include <util/fs.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr size_t TOTAL_BYTES{20'000'000};
constexpr size_t SHORT_LINE{1'000};

/** The start's option set for these files: the datadir, conf and the one value they hold. */
void Register(ArgsManager& args)
{
    args.AddArg("-datadir=<dir>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
    args.AddArg("-conf=<file>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
    args.AddArg("-uacomment=<cmt>", "", ArgsManager::ANY_VALUE, OptionsCategory::GENERAL_OPTIONS);
}

void WriteFile(const fs::path& path, size_t line_bytes, size_t total)
{
    std::ofstream out{path, std::ios::binary | std::ios::trunc};
    const std::string key{"uacomment="};
    const std::string line{key + std::string(line_bytes - key.size() - 1, 'a') + '\n'};
    for (size_t written = 0; written < total; written += line.size()) out << line;
    if (!out) std::abort();
}

/** One read of the file by a fresh manager, which the values it stored are counted from. */
size_t ReadOnce(const fs::path& conf, bool count = false)
{
    ArgsManager args;
    Register(args);
    std::string error;
    const std::string argv0{"bench"}, conf_arg{"-conf=" + fs::PathToString(conf)},
        datadir_arg{"-datadir=" + fs::PathToString(conf.parent_path())};
    const char* argv[]{argv0.c_str(), conf_arg.c_str(), datadir_arg.c_str()};
    if (!args.ParseParameters(3, argv, error)) std::abort();
    if (!args.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) std::abort();
    return count ? args.GetArgs("-uacomment").size() : 0;
}

void ConfigReadLongLine(benchmark::State& state)
{
    char tmpl[] = "/tmp/vk_bench_config_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    const fs::path dir{tmpl};
    const size_t total{BenchSize(TOTAL_BYTES, TOTAL_BYTES / 100)};
    const fs::path long_file{dir / "long.conf"}, lines_file{dir / "lines.conf"};
    WriteFile(long_file, total, total);
    WriteFile(lines_file, SHORT_LINE, total);
    if (ReadOnce(long_file, true) != 1 || ReadOnce(lines_file, true) != total / SHORT_LINE) std::abort();

    for (auto _ : state) benchmark::DoNotOptimize(ReadOnce(long_file));

    std::vector<double> ratios;
    const int rounds{std::max(3, BenchRounds())};
    for (int round = 0; round < rounds; ++round) {
        double start{ThreadSeconds()};
        benchmark::DoNotOptimize(ReadOnce(long_file));
        const double long_seconds{ThreadSeconds() - start};
        start = ThreadSeconds();
        benchmark::DoNotOptimize(ReadOnce(lines_file));
        ratios.push_back(long_seconds / (ThreadSeconds() - start));
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["x_long_over_lines_min"] = ratios.front();
    state.counters["x_long_over_lines"] = ratios[ratios.size() / 2];
    state.counters["x_long_over_lines_max"] = ratios.back();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

} // namespace

BENCHMARK(ConfigReadLongLine)->Name("Config/ReadLongLine")->Unit(benchmark::kMillisecond)->Iterations(1);
