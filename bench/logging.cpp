#include <logging.h>

#include <benchmark/benchmark.h>

#include <string>

// A debug line of a category that is not enabled: the cost every disabled
// LogCategoryMessage call site pays.
static void Logging_DisabledCategory(benchmark::State& state)
{
    LogInstance().DisableCategory("net");
    const std::string arg{"not formatted"};
    for (auto _ : state) {
        LogCategoryMessage(VLLog::NET, VLLog::Level::Debug, "%s %d\n", arg, 42);
    }
}
BENCHMARK(Logging_DisabledCategory)->Name("Logging/DisabledCategory");
