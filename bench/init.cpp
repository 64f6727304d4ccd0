// Init/StartToDoneLoading: vorlentd started on a copy of a regtest data directory that holds a
// builder chain of 2,000 empty blocks, from its version line to "Done loading" by the
// -logtimemicros stamps of its console log, the median of 5 starts (each stopped by SIGTERM
// once it is done loading; the stop is not timed). Beside it, the same in this process:
// Init/LoadChainstateAlone, LoadChainstate and VerifyLoadedChainstate with the default cache
// sizes and checks on another copy (both databases opened, the index loaded, 6 blocks verified
// at level 3), the work no start avoids; x_load_alone is the ratio of the two medians. The
// phases of the start are reported as counters: version line to "Loading block index",
// loading and verification (to the "block index" time line), and the rest to "Done loading".
// What no start avoids besides the load: the random generator's 100 ms strengthening at its
// first use. On core 7 of a loaded machine four runs gave 3.73, 4.93, 3.34 and 3.80 while the
// databases took 60 to 90 ms to open, and 13.6 once they opened in 11 ms (start 155 ms).
// The floor no start avoids, timed in the same rounds on the same copy: bare LevelDB opens of
// the block index and the chainstate with the node's options, a cursor walk over every entry
// of the index (loading it reads them all) and the chainstate's first entry read
// (x_open_and_walk).
#include "node_process.h"
#include "timing.h"

#include <chainparams.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/chainstate.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <benchmark/benchmark.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/iterator.h>
#include <leveldb/options.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace init_bench {

/** The stamps of one start's marks, in seconds. */
struct StartPhases {
    double version{0}, load_begin{0}, load_end{0}, done{0}, end{0};
};

/** Starts binary (vorlentd or vorlentkiv-qt) on datadir with env added to the process's,
 *  reads its console log until a line with end_text, stops it with SIGTERM and waits for its
 *  exit (status 0 required). */
StartPhases StartOnce(const std::string& binary, const fs::path& datadir, const std::vector<std::string>& env,
                      const std::string& end_text)
{
    std::vector<std::string> args{binary, "-regtest", "-datadir=" + fs::PathToString(datadir), "-listen=0", "-listenonion=0",
                                  "-connect=0", "-dnsseed=0", "-fixedseeds=0", "-discover=0", "-upnp=0", "-natpmp=0",
                                  "-logtimemicros", "-printtoconsole=1", "-rpcport=" + std::to_string(FreeLoopbackPort())};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text{env};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    pid_t pid{0};
    if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) throw std::runtime_error(binary + " did not start");
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    FILE* log{fdopen(out[0], "r")};
    StartPhases phases;
    bool ended{false};
    char* line{nullptr};
    size_t capacity{0};
    while (getline(&line, &capacity, log) > 0) {
        const std::string text{line};
        if (ended) continue; // drained, so that the stopping process never blocks on a full pipe
        const std::optional<double> stamp{LogStampSeconds(text)};
        if (!stamp) continue;
        if (phases.version == 0 && text.find(" version ") != std::string::npos) phases.version = *stamp;
        if (phases.load_begin == 0 && text.find("init message: Loading block index") != std::string::npos) phases.load_begin = *stamp;
        if (phases.load_end == 0 && text.find(" block index ") != std::string::npos && text.find("ms\n") != std::string::npos) {
            phases.load_end = *stamp;
        }
        if (phases.done == 0 && text.find("init message: Done loading") != std::string::npos) phases.done = *stamp;
        if (text.find(end_text) != std::string::npos) {
            phases.end = *stamp;
            ended = true;
            kill(pid, SIGTERM);
        }
    }
    free(line);
    fclose(log);
    int status{0};
    waitpid(pid, &status, 0);
    if (!ended || phases.version == 0 || phases.load_begin == 0 || phases.load_end == 0 || phases.done == 0 || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        throw std::runtime_error(binary + " did not start and stop cleanly");
    }
    return phases;
}

StartPhases StartDaemon(const fs::path& datadir) { return StartOnce(VK_VORLENTD, datadir, {}, "init message: Done loading"); }

/** A regtest data directory as a node of the builder chain of 2,000 empty blocks left it
 *  (block files, index and coins flushed), at root/made. */
fs::path MakeChainDirectory(const CChainParams& params, const fs::path& root)
{
    const fs::path made{root / "made"};
    ECC_Context ecc;
    util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    auto chainman{test_chain::MakeChainman(interrupt, params, made / "regtest", notifications)};
    const node::CacheSizes sizes{node::CalculateCacheSizes(ArgsManager{}, 0)};
    if (std::get<0>(node::LoadChainstate(*chainman, sizes, {})) != node::ChainstateLoadOutcome::SUCCESS) std::abort();
    BlockValidationState valid;
    if (!chainman->ActiveChainstate().ActivateBestChain(valid)) std::abort();
    test_chain::TestChainBuilder builder{params};
    builder.MineEmpty(BenchSize(2000, 20));
    for (const auto& block : builder.ChainTo(builder.TipHash())) {
        if (!chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) std::abort();
    }
    std::lock_guard<RecursiveMutex> lock{cs_main};
    chainman->ActiveChainstate().ForceFlushStateToDisk();
    return made;
}

fs::path BenchTempRoot()
{
    std::string tmpl{(std::filesystem::temp_directory_path() / "vk_bench_init_XXXXXX").string()};
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("no temporary directory");
    return fs::PathFromString(tmpl);
}

double Median(std::vector<double> values) { return MedianRatio(std::move(values)); }

/** Opens the LevelDB database at path as the node does (cache, bloom filter, no compression,
 *  paranoid checks) and reads its entries with a checksummed cursor: all of them, or only the
 *  first when first_only. Returns the entries read. */
size_t OpenAndWalk(const fs::path& path, bool first_only)
{
    leveldb::Options options;
    const std::unique_ptr<leveldb::Cache> cache{leveldb::NewLRUCache(8 << 20)};
    const std::unique_ptr<const leveldb::FilterPolicy> filter{leveldb::NewBloomFilterPolicy(10)};
    options.block_cache = cache.get();
    options.filter_policy = filter.get();
    options.compression = leveldb::kNoCompression;
    options.paranoid_checks = true;
    leveldb::DB* raw{nullptr};
    if (!leveldb::DB::Open(options, fs::PathToString(path), &raw).ok()) std::abort();
    const std::unique_ptr<leveldb::DB> db{raw};
    leveldb::ReadOptions read;
    read.verify_checksums = true;
    read.fill_cache = false;
    size_t entries{0}, bytes{0};
    {
        const std::unique_ptr<leveldb::Iterator> it{db->NewIterator(read)};
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            bytes += it->key().size() + it->value().size();
            ++entries;
            if (first_only) break;
        }
        if (!it->status().ok()) std::abort();
    }
    benchmark::DoNotOptimize(bytes);
    return entries;
}

void StartToDoneLoading(benchmark::State& state)
{
    const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    const fs::path root{BenchTempRoot()};
    const fs::path made{MakeChainDirectory(*params, root)};
    const fs::path started{root / "started"}, alone{root / "alone"};
    fs::copy(made, started, fs::copy_options::recursive);
    fs::copy(made, alone, fs::copy_options::recursive);

    std::vector<double> starts, loads, floors, before_load, load_verify, after_load;
    for (auto _ : state) {
        for (int round{0}; round < BenchRounds(); ++round) {
            const StartPhases p{StartDaemon(started)};
            starts.push_back(p.done - p.version);
            before_load.push_back(p.load_begin - p.version);
            load_verify.push_back(p.load_end - p.load_begin);
            after_load.push_back(p.done - p.load_end);

            {
                util::SignalInterrupt interrupt;
                kernel::Notifications notifications;
                auto chainman{test_chain::MakeChainman(interrupt, *params, alone / "regtest", notifications)};
                const auto t0{std::chrono::steady_clock::now()};
                const node::CacheSizes sizes{node::CalculateCacheSizes(ArgsManager{}, 0)};
                if (std::get<0>(node::LoadChainstate(*chainman, sizes, {})) != node::ChainstateLoadOutcome::SUCCESS ||
                    std::get<0>(node::VerifyLoadedChainstate(*chainman, {})) != node::ChainstateLoadOutcome::SUCCESS) {
                    std::abort();
                }
                loads.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            }

            // After the chainstate manager let go of both databases' locks.
            const auto t0{std::chrono::steady_clock::now()};
            const size_t index_entries{OpenAndWalk(alone / "regtest" / "blocks" / "index", /*first_only=*/false)};
            OpenAndWalk(alone / "regtest" / "chainstate", /*first_only=*/true);
            floors.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
            if (index_entries < BenchSize<size_t>(2000, 20)) std::abort();
        }
        state.SetIterationTime(Median(starts));
    }
    state.counters["load_alone_ms"] = Median(loads) * 1e3;
    state.counters["x_load_alone"] = Median(starts) / Median(loads);
    state.counters["open_and_walk_ms"] = Median(floors) * 1e3;
    state.counters["x_open_and_walk"] = Median(starts) / Median(floors);
    state.counters["to_load_ms"] = Median(before_load) * 1e3;
    state.counters["load_verify_ms"] = Median(load_verify) * 1e3;
    state.counters["after_load_ms"] = Median(after_load) * 1e3;
    fs::remove_all(root);
}

#ifdef VK_VORLENTKIV_QT
/** GuiInit/StartToWindow: vorlentkiv-qt offscreen on another copy of the same chain, from its
 *  version line to "Platform customization:" (logged once the node is up, just before the
 *  window's models are made), the median of 5 starts, each stopped by SIGTERM; in turns with
 *  vorlentd's start of Init/StartToDoneLoading on its own copy, whose median is the reference
 *  (x_daemon). The GUI's own share, beside the node's same work: from the version line to
 *  "Loading block index" (splash, options model and main window before the node's start) and
 *  from "Done loading" to the window (to_load_extra_ms, after_done_ms). */
void StartToWindow(benchmark::State& state)
{
    const std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    const fs::path root{BenchTempRoot()};
    const fs::path made{MakeChainDirectory(*params, root)};
    const fs::path gui_dir{root / "gui"}, daemon_dir{root / "daemon"}, home{root / "home"};
    fs::copy(made, gui_dir, fs::copy_options::recursive);
    fs::copy(made, daemon_dir, fs::copy_options::recursive);
    for (const char* sub : {"config", "tmp", "runtime"}) fs::create_directories(home / sub);
    fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
    const std::string h{fs::PathToString(home)};
    // A home of its own (the Qt settings, no session bus); the leak check of a sanitizer build
    // is the tests' business, not the timing's.
    const std::vector<std::string> env{"QT_QPA_PLATFORM=offscreen", "HOME=" + h, "XDG_CONFIG_HOME=" + h + "/config",
                                       "XDG_RUNTIME_DIR=" + h + "/runtime", "TMPDIR=" + h + "/tmp", "LANG=C.UTF-8",
                                       "QT_FONT_DPI=96", "DBUS_SESSION_BUS_ADDRESS=disabled:", "LSAN_OPTIONS=detect_leaks=0"};

    std::vector<double> guis, daemons, gui_to_load, daemon_to_load, after_done;
    for (auto _ : state) {
        for (int round{0}; round < BenchRounds(); ++round) {
            const StartPhases g{StartOnce(VK_VORLENTKIV_QT, gui_dir, env, "Platform customization:")};
            const StartPhases d{StartDaemon(daemon_dir)};
            guis.push_back(g.end - g.version);
            daemons.push_back(d.done - d.version);
            gui_to_load.push_back(g.load_begin - g.version);
            daemon_to_load.push_back(d.load_begin - d.version);
            after_done.push_back(g.end - g.done);
        }
        state.SetIterationTime(Median(guis));
    }
    state.counters["daemon_ms"] = Median(daemons) * 1e3;
    state.counters["x_daemon"] = Median(guis) / Median(daemons);
    state.counters["to_load_extra_ms"] = (Median(gui_to_load) - Median(daemon_to_load)) * 1e3;
    state.counters["after_done_ms"] = Median(after_done) * 1e3;
    fs::remove_all(root);
}
#endif

} // namespace init_bench

BENCHMARK(init_bench::StartToDoneLoading)->Name("Init/StartToDoneLoading")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
#ifdef VK_VORLENTKIV_QT
BENCHMARK(init_bench::StartToWindow)->Name("GuiInit/StartToWindow")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
#endif
