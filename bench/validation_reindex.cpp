// Validation/ReindexSmallBlocks: vorlentd run as a process with -reindex-chainstate over a regtest
// chain of 2,000 blocks, 1,800 of them with 20 one-input P2WPKH transactions (36,000 inputs),
// with a descriptor wallet loaded, stopped by -stopatheight at the tip. Against the bare signature
// checks of the same 36,000 inputs on precomputed hashes, split over two running threads, timed in
// the same rounds. The block-index consistency walk, on by default on regtest only, is off as on the
// public networks. Run the row under `taskset -c A,B` so that both sides get the same two cores:
// the node inherits the affinity and so does the reference.
//   x_bare_verify      the whole process (spawn to exit, start and final flush included)
//   x_reindex_span     the log stamps of the first and the last block's tip line
//   cpu_ms_per_block   the process's user plus system time per block beyond the bare checks'
//                      own processor time
#include "split_work.h"
#include "node_process.h"
#include "timing.h"

#include <chainparams.h>
#include <common/args.h>
#include <consensus/validation.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <node/chainstate.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/chainman_setup.h>
#include <util/fs.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <validation.h>

#include <benchmark/benchmark.h>

#include "http_connection.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace reindex_bench {

//! Blocks without spends at the start: the coinbase maturity and the rest of the 2,000.
constexpr int LEAD{200};
constexpr int INPUTS{20};
constexpr int MATURITY{100};

int SpendingBlocks() { return BenchSize(1800, 10); }

struct Sig {
    CPubKey pubkey;
    uint256 hash;
    std::vector<unsigned char> sig;
};

/** The chain, written as a node leaves it, and every input's signature check. */
struct Chain {
    ECC_Context ecc;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    std::vector<std::shared_ptr<const CBlock>> blocks;
    std::vector<Sig> sigs;

    Chain()
    {
        using test_chain::OutputKind;
        test_chain::TestChainBuilder builder{*params};
        test_chain::BlockOptions opts;
        opts.coinbase_kinds.assign(INPUTS, OutputKind::P2WPKH);
        for (int h = 1; h <= LEAD; ++h) builder.Mine({}, opts);
        for (int n = 0; n < SpendingBlocks(); ++n) {
            std::vector<CTransactionRef> txs;
            for (const COutPoint& coin : builder.CoinbaseOutputs(builder.TipHeight() + 1 - MATURITY)) {
                txs.push_back(builder.SpendTo({coin}, {OutputKind::P2WPKH}, 1000));
                const CTransaction& tx{*txs.back()};
                const CTxOut spent{builder.FindModelCoin(coin).value().coin.out};
                PrecomputedTransactionData txdata;
                txdata.Init(tx, std::vector<CTxOut>{spent});
                const std::vector<std::vector<unsigned char>>& stack{tx.vin[0].scriptWitness.stack};
                if (stack.size() != 2 || stack[0].empty()) std::abort();
                Sig check;
                check.pubkey.Set(stack[1].begin(), stack[1].end());
                check.sig.assign(stack[0].begin(), stack[0].end() - 1);
                const CScript code = CScript() << OP_DUP << OP_HASH160 << ToByteVector(check.pubkey.GetID()) << OP_EQUALVERIFY << OP_CHECKSIG;
                check.hash = SignatureHash(code, tx, 0, stack[0].back(), spent.nValue, SigVersion::WITNESS_V0, &txdata);
                // Checked once here, so that the reference cannot pass on hashes the node refuses.
                if (!check.pubkey.Verify(check.hash, check.sig)) std::abort();
                sigs.push_back(std::move(check));
            }
            if (txs.size() != INPUTS) std::abort();
            builder.Mine(txs, opts);
        }
        blocks = builder.ChainTo(builder.TipHash());
    }

    void VerifySome(size_t first, size_t step) const
    {
        for (size_t i = first; i < sigs.size(); i += step) {
            if (!sigs[i].pubkey.Verify(sigs[i].hash, sigs[i].sig)) std::abort();
        }
    }

    /** The blocks connected and flushed into root/regtest as a node stores them. */
    void Write(const fs::path& root) const
    {
        util::SignalInterrupt interrupt;
        kernel::Notifications notifications;
        auto chainman{test_chain::MakeChainman(interrupt, *params, root / "regtest", notifications, 0,
                                               [](kernel::ChainstateManagerOpts& opts) { opts.check_block_index = 0; })};
        const node::CacheSizes sizes{node::CalculateCacheSizes(ArgsManager{}, 0)};
        if (std::get<0>(node::LoadChainstate(*chainman, sizes, {})) != node::ChainstateLoadOutcome::SUCCESS) std::abort();
        BlockValidationState valid;
        if (!chainman->ActiveChainstate().ActivateBestChain(valid)) std::abort();
        for (const auto& block : blocks) {
            if (!chainman->ProcessNewBlock(block, /*force_processing=*/true, /*min_pow_checked=*/true, nullptr)) std::abort();
        }
        std::lock_guard<RecursiveMutex> lock{cs_main};
        chainman->ActiveChainstate().ForceFlushStateToDisk();
    }
};

/** vorlentd on datadir with extra arguments, its console log on the returned pipe end. */
pid_t Spawn(const fs::path& datadir, int port, const std::vector<std::string>& extra, int& log_fd)
{
    std::vector<std::string> args{VK_VORLENTD, "-regtest", "-datadir=" + fs::PathToString(datadir), "-listen=0", "-listenonion=0",
                                  "-connect=0", "-dnsseed=0", "-fixedseeds=0", "-discover=0", "-upnp=0", "-natpmp=0",
                                  "-logtimemicros", "-printtoconsole=1", "-rpcport=" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    pid_t pid{0};
    if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    log_fd = out[0];
    return pid;
}

/** Reads the log until a line holding text (every line after it too when drain). */
std::vector<std::string> ReadLog(FILE* log, const std::string& text, bool drain)
{
    std::vector<std::string> lines;
    char* line{nullptr};
    size_t capacity{0};
    bool seen{false};
    while (getline(&line, &capacity, log) > 0) {
        lines.emplace_back(line);
        if (lines.back().find(text) != std::string::npos) seen = true;
        if (seen && !drain) break;
    }
    free(line);
    if (!seen) throw std::runtime_error("vorlentd did not log " + text);
    return lines;
}

/** The chain's directory with an empty descriptor wallet "w" made by the node itself. */
void AddWallet(const fs::path& datadir)
{
    const int port{FreeLoopbackPort()};
    int fd{-1};
    const pid_t pid{Spawn(datadir, port, {}, fd)};
    FILE* log{fdopen(fd, "r")};
    ReadLog(log, "init message: Done loading", /*drain=*/false);
    std::ifstream cookie_file{fs::PathToString(datadir / "regtest" / ".cookie")};
    std::string cookie;
    std::getline(cookie_file, cookie);
    const std::string body{R"({"jsonrpc":"2.0","id":1,"method":"createwallet","params":["w"]})"};
    {
        bench_http::Connection conn{uint16_t(port)};
        conn.RoundTrip("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " + EncodeBase64(cookie) +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    kill(pid, SIGTERM);
    ReadLog(log, "Shutdown: done", /*drain=*/true);
    fclose(log);
    int status{0};
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

struct Run {
    double wall{0}, span{0}, cpu{0};
};

/** One reindex of a fresh copy of pristine, to the tip and out. */
Run ReindexOnce(const fs::path& pristine, const fs::path& work, int height)
{
    std::filesystem::remove_all(work);
    std::filesystem::copy(pristine, work, std::filesystem::copy_options::recursive);
    int fd{-1};
    const auto start{std::chrono::steady_clock::now()};
    const pid_t pid{Spawn(work, FreeLoopbackPort(), {"-reindex-chainstate", "-wallet=w", "-checkblockindex=0", "-stopatheight=" + std::to_string(height)}, fd)};
    FILE* log{fdopen(fd, "r")};
    const std::vector<std::string> lines{ReadLog(log, "Shutdown: done", /*drain=*/true)};
    fclose(log);
    int status{0};
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
    Run run;
    run.wall = WallSecondsSince(start);
    const auto seconds = [](const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) * 1e-6; };
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    std::optional<double> first, last;
    for (const std::string& line : lines) {
        if (line.find("UpdateTip: new best=") == std::string::npos) continue;
        if (!first && line.find(" height=1 ") != std::string::npos) first = LogStampSeconds(line);
        if (line.find(" height=" + std::to_string(height) + " ") != std::string::npos) last = LogStampSeconds(line);
    }
    if (!first || !last) throw std::runtime_error("the reindex did not reach the tip");
    run.span = *last - *first;
    return run;
}

void ReindexSmallBlocks(benchmark::State& state)
{
    const Chain chain;
    std::string tmpl{(std::filesystem::temp_directory_path() / "vk_bench_reindex_XXXXXX").string()};
    if (!mkdtemp(tmpl.data())) std::abort();
    const fs::path root{fs::PathFromString(tmpl)};
    const fs::path pristine{root / "pristine"};
    chain.Write(pristine);
    AddWallet(pristine);
    SplitWork verifier{2, [&chain](size_t first, size_t step) { chain.VerifySome(first, step); }};
    const int blocks{int(chain.blocks.size())};
    std::vector<double> ratios, span_ratios;
    double beyond_cpu{0};
    for (auto _ : state) {
        const Run run{ReindexOnce(pristine, root / "work", blocks)};
        state.PauseTiming();
        const double bare_cpu_start{ProcessSeconds()};
        const double bare{BestSeconds([&] { verifier.Run(); })};
        const double bare_cpu{(ProcessSeconds() - bare_cpu_start) / BenchRounds()};
        ratios.push_back(run.wall / bare);
        span_ratios.push_back(run.span / bare);
        beyond_cpu += run.cpu - bare_cpu;
        state.ResumeTiming();
    }
    std::filesystem::remove_all(root);
    state.counters["x_bare_verify"] = MedianRatio(std::move(ratios));
    state.counters["x_reindex_span"] = MedianRatio(std::move(span_ratios));
    state.counters["cpu_ms_per_block"] = beyond_cpu * 1e3 / double(state.iterations()) / double(blocks);
    state.counters["inputs"] = double(chain.sigs.size());
}

} // namespace reindex_bench

BENCHMARK(reindex_bench::ReindexSmallBlocks)->Name("Validation/ReindexSmallBlocks")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1))->UseRealTime();
