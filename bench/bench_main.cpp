#include "timing.h"

#include <common/system.h>

#include <benchmark/benchmark.h>

#include <vector>

std::vector<void (*)()>& BenchAtEnd()
{
    static std::vector<void (*)()> at_end;
    return at_end;
}

int main(int argc, char** argv)
{
    // The node's own allocator settings, made at its start, so that the rows run as it does.
    SetupAllocator();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Before the statics go: what the rows made for the whole process, such as the Qt application.
    for (auto it = BenchAtEnd().rbegin(); it != BenchAtEnd().rend(); ++it) (*it)();
    return 0;
}
