// Running an external program for its JSON reply against a bare spawn of the same program
// with its output on one pipe, read to its end and reaped; wall time, since the work is the
// child's and the reading.
#include <common/run_command.h>
#include <univalue/univalue.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Two benchmarks time RunCommandParseJSON against BareSpawn launching the same program. RunCommand
// has echo print a few bytes, so the launch makes up most of the cost; LargeReply has cat print a
// big JSON string from a temporary file, so reading and parsing count too. Each iteration adds one
// ratio of the two times, and the median becomes x_bare_spawn.
extern char** environ;

namespace {
/** Spawns argv with its output on a pipe, reads the output to its end and reaps the child. */
std::string BareSpawn(std::vector<std::string> args)
{
    // The pointers lead into args, which is taken by value and so outlives the spawn; the null
    // ends the list as posix_spawnp requires.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order added: the pipe becomes its standard output, then
    // its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[65536];
    // The parent's own write end must be closed before this loop, or read would never report end
    // of file.
    ssize_t got;
    while ((got = ::read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(got));
    ::close(fds[0]);
    // The child is reaped only after its output is drained, since one blocked on a full pipe would
    // never exit.
    int status;
    ::waitpid(pid, &status, 0);
    return out;
}

void RunCommand(benchmark::State& state)
{
    const int runs = BenchSize(20, 2);
    std::vector<double> ratios;
    for (auto _ : state) {
        const double ours = BestSeconds([&] {
            for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(RunCommandParseJSON("echo [1,2,3]"));
        });
        const double bare = BestSeconds([&] {
            for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(BareSpawn({"echo", "[1,2,3]"}));
        });
        ratios.push_back(ours / bare);
    }
    state.counters["x_bare_spawn"] = MedianRatio(std::move(ratios));
}

void LargeReply(benchmark::State& state)
{
    const size_t size = BenchSize<size_t>(4 << 20, 1 << 16);
    const std::filesystem::path file = std::filesystem::temp_directory_path() / ("vk_bench_reply_" + std::to_string(::getpid()) + ".json");
    {
        FILE* f = std::fopen(file.c_str(), "w");
        // Two quotes around size - 2 letters make exactly size bytes: 65,536 gives 65,534 letters.
        const std::string text = "\"" + std::string(size - 2, 'x') + "\"";
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    const std::string path = file.string();
    const int runs = BenchSize(5, 1);
    std::vector<double> ratios;
    for (auto _ : state) {
        const double ours = BestSeconds([&] {
            for (int i = 0; i < runs; ++i) benchmark::DoNotOptimize(RunCommandParseJSON("cat " + path));
        });
        const double bare = BestSeconds([&] {
            for (int i = 0; i < runs; ++i) {
                UniValue reply;
                // The bare side parses as well, so the ratio does not charge JSON parsing to
                // RunCommandParseJSON alone.
                if (!reply.read(BareSpawn({"cat", path}))) std::abort();
                benchmark::DoNotOptimize(reply);
            }
        });
        ratios.push_back(ours / bare);
    }
    std::filesystem::remove(file);
    state.counters["x_bare_spawn"] = MedianRatio(std::move(ratios));
}
} // namespace

BENCHMARK(RunCommand)->Name("Signer/RunCommand")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
BENCHMARK(LargeReply)->Name("Signer/LargeReply")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
