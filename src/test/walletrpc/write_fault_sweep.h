#ifndef VORLENT_TEST_WALLETRPC_WRITE_FAULT_SWEEP_H
#define VORLENT_TEST_WALLETRPC_WRITE_FAULT_SWEEP_H

// The runner of the write-fault sweeps: each case in a child process of its own, the k to run
// for an operation's write count, and a fixture (a regtest chain with coins, a descriptor wallet
// "desc" and a legacy wallet "leg") built once and copied into each case's node.
//
// Usage:
//     const walletrpc_test::SweepFixture& fixture{walletrpc_test::SweepFixture::Get()};
//     walletrpc_test::ChildResult dry{walletrpc_test::RunInChild([&] {
//         walletrpc_test::SweepNode node{fixture, "desc"};   // node with "desc" loaded
//         wallet_test::WriteFault::Count();
//         ... the call ...
//         return std::to_string(wallet_test::WriteFault::Seen());
//     })};
//     for (uint64_t k : walletrpc_test::SweepKs(count, "getnewaddress/desc")) { ... RunInChild ... }
//
// The checks both sweeps share: NamesACause (a refusal's system cause), Snapshot (what a wallet
// shows through its read-only commands) and LineDiff (how two snapshots differ).
//
// A child's failed expectations and an uncaught exception come back as failures of the case,
// and so does its end by a signal (an abort, std::terminate). VK_WRITE_FAULT_SWEEP=full runs
// every k; otherwise the first, the last and a seeded sample between (VK_WRITE_FAULT_SEED sets
// the seed; it is printed). The parent never runs a node: it forks with no thread of its own.

#include <key.h>
#include <key_io.h>
#include <rpc/server.h>
#include <streams.h>
#include <test/init/service_node.h>
#include <test/node/util/chain_builder.h>
#include <test/util/tempdir.h>
#include <test/wallet/util/write_fault.h>
#include <test/walletrpc/wallet_rpc_node.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace walletrpc_test {

struct ChildResult {
    //! The child ended normally and reported no failure.
    bool passed{false};
    //! Its failures, one a line ("file:line: text"), or how it ended.
    std::string failures;
    //! What the body returned.
    std::string payload;
};

namespace sweep_detail {
inline void WriteFrame(int fd, char type, const std::string& text)
{
    const uint64_t size{text.size()};
    std::string frame(1, type);
    frame.append(reinterpret_cast<const char*>(&size), sizeof(size));
    frame += text;
    for (size_t done{0}; done < frame.size();) {
        const ssize_t n{::write(fd, frame.data() + done, frame.size() - done)};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

/** In the child: every failed expectation goes to the parent. */
class PipeReporter : public ::testing::EmptyTestEventListener
{
public:
    explicit PipeReporter(int fd) : m_fd{fd} {}
    void OnTestPartResult(const ::testing::TestPartResult& result) override
    {
        if (!result.failed()) return;
        WriteFrame(m_fd, 'F', strprintf("%s:%d: %s", result.file_name() ? result.file_name() : "?", result.line_number(), result.message()));
    }

private:
    const int m_fd;
};
//! In a child of RunInChild: where its report goes.
inline int& ReportFd()
{
    static int fd{-1};
    return fd;
}
} // namespace sweep_detail

/** In a child of RunInChild: ends it at once (no destructor runs, no file is closed), as if its
 *  body had returned payload; a power cut's end. */
[[noreturn]] inline void EndChildNow(const std::string& payload)
{
    sweep_detail::WriteFrame(sweep_detail::ReportFd(), 'P', payload);
    ::_exit(0);
}

namespace sweep_detail {
//! The failed parts of the current test: a child inherits those of its parent's earlier runs.
inline int FailedParts()
{
    const ::testing::TestInfo* info{::testing::UnitTest::GetInstance()->current_test_info()};
    if (!info) return 0;
    int failed{0};
    for (int i = 0; i < info->result()->total_part_count(); ++i) failed += info->result()->GetTestPartResult(i).failed();
    return failed;
}
inline int& InheritedFailures()
{
    static int inherited{0};
    return inherited;
}
} // namespace sweep_detail

/** In a child of RunInChild: whether its own steps have failed (HasFailure would also count
 *  the parent's failures of earlier runs, which a forked child inherits). */
inline bool ChildFailed() { return sweep_detail::FailedParts() > sweep_detail::InheritedFailures(); }

/** Runs body in a child process and waits for it; see ChildResult. */
inline ChildResult RunInChild(const std::function<std::string()>& body)
{
    int fds[2];
    if (::pipe(fds) != 0) return {false, "pipe failed", ""};
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid{::fork()};
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return {false, "fork failed", ""};
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::testing::TestEventListeners& listeners{::testing::UnitTest::GetInstance()->listeners()};
        // The parent prints the child's failures, under the case's name.
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new sweep_detail::PipeReporter(fds[1]));
        sweep_detail::InheritedFailures() = sweep_detail::FailedParts();
        sweep_detail::ReportFd() = fds[1];
        std::string payload;
        try {
            payload = body();
        } catch (const std::exception& e) {
            sweep_detail::WriteFrame(fds[1], 'F', std::string{"uncaught exception: "} + e.what());
        } catch (const UniValue& error) {
            sweep_detail::WriteFrame(fds[1], 'F', "uncaught RPC error: " + error.write());
        } catch (...) {
            sweep_detail::WriteFrame(fds[1], 'F', "uncaught exception of an unknown type");
        }
        sweep_detail::WriteFrame(fds[1], 'P', payload);
        ::close(fds[1]);
        std::fflush(stdout);
        std::fflush(stderr);
        // No destructor of the parent's objects runs here, nor the leak check at exit.
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string data;
    char buffer[4096];
    for (;;) {
        const ssize_t n{::read(fds[0], buffer, sizeof(buffer))};
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    int status{0};
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    ChildResult result;
    bool reported{false};
    for (size_t at{0}; at + 1 + sizeof(uint64_t) <= data.size();) {
        const char type{data[at]};
        uint64_t size;
        std::memcpy(&size, data.data() + at + 1, sizeof(size));
        at += 1 + sizeof(size);
        const std::string text{data.substr(at, size)};
        at += size;
        if (type == 'F') result.failures += text + "\n";
        if (type == 'P') {
            result.payload = text;
            reported = true;
        }
    }
    if (WIFSIGNALED(status)) {
        result.failures += strprintf("the process ended by signal %d (%s)\n", WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        result.failures += strprintf("the process exited with status %d\n", WEXITSTATUS(status));
    } else if (!reported) {
        result.failures += "the process ended before its case did\n";
    }
    result.passed = result.failures.empty();
    return result;
}

/** The options of the sweep's nodes: legacy wallets may be made, and sends pay a fixed fee rate. */
inline std::vector<std::pair<std::string, std::string>> SweepArgs()
{
    return {{"-deprecatedrpc", "create_bdb"}, {"-fallbackfee", "0.0001"}};
}

/** Whether every k runs (VK_WRITE_FAULT_SWEEP=full). */
inline bool FullSweep()
{
    const char* mode{std::getenv("VK_WRITE_FAULT_SWEEP")};
    return mode && std::string{mode} == "full";
}

/** The sample's seed: VK_WRITE_FAULT_SEED, or a new one; printed once. */
inline uint64_t SweepSeed()
{
    static const uint64_t seed{[] {
        const char* given{std::getenv("VK_WRITE_FAULT_SEED")};
        const uint64_t s{given ? std::strtoull(given, nullptr, 10) : std::random_device{}() * uint64_t{0x100000001}};
        std::printf("write-fault sweep: %s run, seed %llu (VK_WRITE_FAULT_SEED)\n", FullSweep() ? "full" : "sampled", static_cast<unsigned long long>(s));
        std::fflush(stdout);
        return s;
    }()};
    return seed;
}

/** The k to run of an operation with `count` writes: all in a full run, else 1, count and
 *  `between` seeded ones between them (the same for the same seed and operation). */
inline std::vector<uint64_t> SweepKs(uint64_t count, const std::string& operation, size_t between = 1)
{
    std::vector<uint64_t> ks;
    if (count == 0) return ks;
    if (FullSweep()) {
        for (uint64_t k{1}; k <= count; ++k) ks.push_back(k);
        return ks;
    }
    std::set<uint64_t> chosen{1, count};
    std::seed_seq seq(operation.begin(), operation.end());
    std::mt19937_64 rng{seq};
    rng.seed(rng() ^ SweepSeed());
    if (count > 2) {
        for (size_t i{0}; i < between; ++i) chosen.insert(2 + rng() % (count - 2));
    }
    ks.assign(chosen.begin(), chosen.end());
    return ks;
}

/** Copies the directory tree from into to (made when missing). */
inline void CopyTree(const fs::path& from, const fs::path& to)
{
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

/**
 * A descriptor wallet "desc" and a legacy wallet "leg", each with coins in three confirmed
 * outputs, a labelled receiving address and one earlier send, on a chain the fixture's builder
 * made; built once per process, in a child, into a directory the cases copy.
 */
class SweepFixture
{
public:
    static const SweepFixture& Get()
    {
        static const SweepFixture fixture;
        return fixture;
    }
    //! The wallets' directories ("desc", "leg") as they were unloaded.
    fs::path Wallets() const { return m_dir.path() / "wallets"; }
    //! The builder's blocks (TestChainBuilder::Write).
    fs::path Chain() const { return m_dir.path() / "chain.bin"; }
    //! The label of the fixture's labelled receiving address, in both wallets.
    static constexpr const char* LABEL{"payee"};
    bool Built() const { return m_built; }
    const std::string& Failures() const { return m_failures; }

private:
    SweepFixture()
    {
        // The builder's chain is made here, before any fork, so that no child mines it again.
        (void)service_test::MatureChain();
        const ChildResult built{RunInChild([&] { return Build(); })};
        m_built = built.passed;
        m_failures = built.failures;
    }

    std::string Build() const
    {
        WalletRpcNode node{WalletRpcNodeOptions{.args = SweepArgs()}};
        node.Call("createwallet", JsonArgs("desc"));
        node.Call("createwallet", JsonArgs("leg", false, false, UniValue{}, false, false));
        std::vector<test_chain::OutputSpec> outputs;
        for (const std::string name : {"desc", "leg"}) {
            for (int i = 0; i < 3; ++i) {
                const std::string address{node.CallWallet(name, "getnewaddress").get_str()};
                const CTxDestination dest{DecodeDestination(address)};
                outputs.push_back({test_chain::OutputKind::UNKNOWN, 10 * COIN, 0, {}, GetScriptForDestination(dest)});
            }
        }
        std::vector<COutPoint> inputs;
        for (int height = 1; height <= 4; ++height) {
            for (const COutPoint& out : node.m_builder.CoinbaseOutputs(height)) inputs.push_back(out);
        }
        const CTransactionRef funding{node.m_builder.Spend(inputs, outputs)};
        test_chain::BlockOptions opts;
        opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), node.Tip()->GetBlockTime() + 1));
        node.MineAndSubmit({funding}, opts);
        opts.time = *opts.time + 1;
        node.MineAndSubmit({}, opts);
        for (const std::string name : {"desc", "leg"}) {
            node.GetWallet(name)->BlockUntilSyncedToCurrentChain();
            node.CallWallet(name, "getnewaddress", JsonArgs(LABEL));
            const std::string to{node.CallWallet(name, "getnewaddress").get_str()};
            node.CallWallet(name, "sendtoaddress", JsonArgs(to, 1));
        }
        // The sends confirmed: a block of the pool's transactions.
        std::vector<CTransactionRef> pool;
        for (const auto& entry : node.Pool().infoAll()) pool.push_back(entry.tx);
        opts.time = *opts.time + 1;
        node.MineAndSubmit(pool, opts);
        for (const std::string name : {"desc", "leg"}) {
            node.GetWallet(name)->BlockUntilSyncedToCurrentChain();
            EXPECT_EQ(node.Error("unloadwallet", JsonArgs(name)).write(), "null");
        }
        CopyTree(node.WalletDir(), Wallets());
        AutoFile file{fsbridge::fopen(Chain(), "wb")};
        node.m_builder.Write(file);
        EXPECT_EQ(file.fclose(), 0);
        return "";
    }

    test_util::TempDir m_dir;
    bool m_built{false};
    std::string m_failures;
};

/** Timers that never fire: an unlocked wallet of a case stays unlocked until the case ends. */
class IdleTimers final : public RPCTimerInterface
{
public:
    const char* Name() override { return "idle"; }
    RPCTimerBase* NewTimer(std::function<void()>&, int64_t) override { return new Idle; }

private:
    class Idle final : public RPCTimerBase {};
};

/** A case's node: the fixture's chain, its wallets' files, the fault layer installed and
 *  watching the wallets directory, and the wallet of the name loaded (none when empty). */
class SweepNode : public WalletRpcNode
{
public:
    SweepNode(const SweepFixture& fixture, const std::string& wallet) : SweepNode{fixture.Chain(), fixture.Wallets(), wallet} {}
    //! The same on another chain file (TestChainBuilder::Write) and wallets directory: a node
    //! started again on what an earlier one left.
    SweepNode(const fs::path& chain, const fs::path& wallets, const std::string& wallet)
        : WalletRpcNode{WalletRpcNodeOptions{.args = SweepArgs()}},
          m_chain_builder{[&] {
              AutoFile file{fsbridge::fopen(chain, "rb")};
              return test_chain::TestChainBuilder::Read(index_test::RegParams(), file);
          }()}
    {
        SubmitChain(m_chain_builder, m_chain_builder.TipHash());
        SyncEvents();
        CopyTree(wallets, WalletDir());
        wallet_test::WriteFault::Install();
        wallet_test::WriteFault::Watch(WalletDir());
        RPCSetTimerInterface(&m_timers);
        if (!wallet.empty()) Call("loadwallet", JsonArgs(wallet));
    }
    ~SweepNode()
    {
        wallet_test::WriteFault::Lift();
        RPCUnsetTimerInterface(&m_timers);
    }

    /** Mines one empty block on the chain (its coinbase to the builder) and waits until every
     *  loaded wallet has seen it: whether each stands at the new tip. */
    bool ConnectNextBlock()
    {
        test_chain::BlockOptions opts;
        opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), Tip()->GetBlockTime() + 1));
        const auto block{m_chain_builder.Mine({}, opts)};
        if (!Submit(block)) return false;
        SyncEvents();
        bool all{true};
        for (const std::shared_ptr<wallet::CWallet>& w : wallet::GetWallets(Context())) {
            w->BlockUntilSyncedToCurrentChain();
            std::lock_guard<RecursiveMutex> lock(w->m_wallet_mutex);
            if (w->m_last_block_processed_hash != block->GetHash()) all = false;
        }
        return all;
    }

    test_chain::TestChainBuilder m_chain_builder;

private:
    IdleTimers m_timers;
};

/* The helpers both sweeps check with. */


/** Cases known to fail until a mend of another line of work lands: (operation, back-end, k
 *  range) and what they wait for. Skipped with a message; or, with `shows`, run, and a run
 *  whose one failure holds that text is the known one (where the failing k moves from run to
 *  run). VK_WRITE_FAULT_KNOWN=run runs them all, to see which still fail. */
struct KnownFailure {
    std::string operation;
    std::string backend;
    uint64_t first_k;
    uint64_t last_k;
    std::string waits_for;
    std::string shows{};
};
inline constexpr uint64_t ALL_K{std::numeric_limits<uint64_t>::max()};

/** Whether a failed run is the known failure: its one failed expectation of the sweep's own
 *  file holds the text, and the process ended as it should. */
inline bool ShowsKnown(const ChildResult& run, const std::string& shows, const std::string& file)
{
    size_t failures{0};
    for (size_t at{run.failures.find(file)}; at != std::string::npos; at = run.failures.find(file, at + 1)) ++failures;
    return failures == 1 && run.failures.find(shows) != std::string::npos && run.failures.find("the process ") == std::string::npos;
}

inline const KnownFailure* FindKnown(const std::vector<KnownFailure>& known, const std::string& operation, const std::string& backend, uint64_t k)
{
    static const bool run_known{[] {
        const char* mode{std::getenv("VK_WRITE_FAULT_KNOWN")};
        return mode && std::string{mode} == "run";
    }()};
    if (run_known) return nullptr;
    for (const KnownFailure& entry : known) {
        if (entry.operation == operation && entry.backend == backend && k >= entry.first_k && k <= entry.last_k) return &entry;
    }
    return nullptr;
}

/** Runs an operation of `count` writes armed at each k SweepKs gives, a full disk at every k and
 *  a failing device as the mode asks, and expects each run to pass; `known` gives the known
 *  failure of a k (or none), skipped or, with its `shows`, accepted from `file`'s one failure.
 *  Returns how many runs were taken as known. */
inline size_t SweepEachK(const std::string& name, uint64_t count, const std::string& file, const std::function<const KnownFailure*(uint64_t)>& known,
                         const std::function<ChildResult(uint64_t, wallet_test::FaultKind)>& run)
{
    size_t skipped{0};
    for (const uint64_t k : SweepKs(count, name)) {
        std::vector<wallet_test::FaultKind> kinds{wallet_test::FaultKind::DiskFull};
        // A failing device, once: on every k in a full run, on the sample between otherwise.
        if (FullSweep() || (k != 1 && k != count)) kinds.push_back(wallet_test::FaultKind::IoError);
        for (const wallet_test::FaultKind kind : kinds) {
            const char* kind_name{kind == wallet_test::FaultKind::DiskFull ? "disk full" : "I/O error"};
            const KnownFailure* entry{known(k)};
            if (entry && entry->shows.empty()) {
                std::printf("skipped: %s k %llu (%s) waits for %s\n", name.c_str(), static_cast<unsigned long long>(k), kind_name, entry->waits_for.c_str());
                ++skipped;
                continue;
            }
            const ChildResult result{run(k, kind)};
            if (entry && !result.passed && ShowsKnown(result, entry->shows, file)) {
                std::printf("known: %s k %llu (%s) waits for %s\n", name.c_str(), static_cast<unsigned long long>(k), kind_name, entry->waits_for.c_str());
                ++skipped;
                continue;
            }
            EXPECT_TRUE(result.passed) << name << " k " << k << " of " << count << " (" << kind_name << "):\n" << result.failures;
        }
    }
    return skipped;
}
/** A table case's whole sweep: the fixture built, the dry run (`run` with no fault), whose payload
 *  begins with the count of writes (a line, then what `rest` is given, when it is), then each k
 *  as SweepEachK runs them. Returns how many runs were taken as known. */
inline size_t SweepCase(const std::string& name, const std::string& file, const std::function<const KnownFailure*(uint64_t)>& known,
                        const std::function<ChildResult(std::optional<std::pair<uint64_t, wallet_test::FaultKind>>)>& run, std::string* rest = nullptr)
{
    const SweepFixture& fixture{SweepFixture::Get()};
    EXPECT_TRUE(fixture.Built()) << fixture.Failures();
    if (!fixture.Built()) return 0;
    const ChildResult dry{run(std::nullopt)};
    EXPECT_TRUE(dry.passed) << name << " dry run:\n" << dry.failures;
    if (!dry.passed) return 0;
    const size_t line_end{dry.payload.find('\n')};
    const uint64_t count{std::stoull(dry.payload.substr(0, line_end))};
    if (rest) {
        EXPECT_NE(line_end, std::string::npos) << name << " dry run: nothing after the count";
        if (line_end == std::string::npos) return 0;
        *rest = dry.payload.substr(line_end + 1);
    }
    std::printf("%s: %llu writes\n", name.c_str(), static_cast<unsigned long long>(count));
    return SweepEachK(name, count, file, known, [&](uint64_t k, wallet_test::FaultKind kind) { return run(std::pair{k, kind}); });
}

//! Back-ends a table's entry runs on.
inline constexpr int SWEEP_DESC{1};
inline constexpr int SWEEP_LEGACY{2};

/** A table's cases (a `Param` of the entry's index and "desc" or "leg"), each entry on the
 *  back-ends `backends` gives it. */
template <typename Param>
std::vector<Param> SweepParams(size_t entries, const std::function<int(size_t)>& backends)
{
    std::vector<Param> params;
    for (size_t i = 0; i < entries; ++i) {
        if (backends(i) & SWEEP_DESC) params.push_back({i, "desc"});
        if (backends(i) & SWEEP_LEGACY) params.push_back({i, "leg"});
    }
    return params;
}

//! A case's test name: the entry's name and the back-end, with what a test name cannot hold as '_'.
inline std::string SweepCaseName(const std::string& entry, const std::string& backend)
{
    std::string name{entry + "_" + backend};
    std::replace(name.begin(), name.end(), ' ', '_');
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

//! The causes a refusal names (the system's, or SQLite's for the same).
inline bool NamesACause(const std::string& message)
{
    for (const char* cause : {"No space left on device", "Input/output error", "database or disk is full", "disk I/O error"}) {
        if (message.find(cause) != std::string::npos) return true;
    }
    return false;
}

//! A key no wallet of the fixture holds.
inline CKey OutsideKey(unsigned char byte)
{
    CKey key;
    const std::vector<unsigned char> secret(32, byte);
    key.Set(secret.begin(), secret.end(), true);
    return key;
}
inline std::string OutsideAddress(unsigned char byte) { return EncodeDestination(WitnessV0KeyHash(OutsideKey(byte).GetPubKey())); }

inline bool Loaded(SweepNode& node, const std::string& name)
{
    const UniValue wallets{node.Call("listwallets")};
    for (size_t i = 0; i < wallets.size(); ++i) {
        if (wallets[i].get_str() == name) return true;
    }
    return false;
}

/** What the wallet shows of what it holds, through its read-only commands; the same in memory
 *  as after a reload of its file (key pools aside: a load tops them up). */
inline std::string Snapshot(SweepNode& node, const std::string& name)
{
    UniValue state{UniValue::VType::Object};
    const UniValue info{node.CallWallet(name, "getwalletinfo")};
    for (const char* key : {"walletname", "format", "txcount", "private_keys_enabled", "avoid_reuse", "descriptors", "blank", "hdseedid"}) {
        if (!info.find_value(key).isNull()) state.pushKV(key, info[key]);
    }
    state.pushKV("encrypted", !info.find_value("unlocked_until").isNull());
    state.pushKV("balances", node.CallWallet(name, "getbalances")["mine"]);
    UniValue labels{UniValue::VType::Object};
    const UniValue label_list{node.CallWallet(name, "listlabels")};
    for (size_t i = 0; i < label_list.size(); ++i) {
        const UniValue addresses{node.CallWallet(name, "getaddressesbylabel", JsonArgs(label_list[i].get_str()))};
        std::vector<std::string> keys{addresses.getKeys()};
        std::sort(keys.begin(), keys.end());
        UniValue list{UniValue::VType::Array};
        for (const std::string& key : keys) list.push_back(key);
        labels.pushKV(label_list[i].get_str(), list);
    }
    state.pushKV("labels", labels);
    UniValue txs{UniValue::VType::Array};
    const UniValue listed{node.CallWallet(name, "listtransactions", JsonArgs("*", 100000, 0, true))};
    for (size_t i = 0; i < listed.size(); ++i) {
        UniValue tx{UniValue::VType::Object};
        for (const char* key : {"txid", "category", "amount", "vout", "address", "label", "abandoned", "confirmations"}) {
            if (!listed[i].find_value(key).isNull()) tx.pushKV(key, listed[i][key]);
        }
        txs.push_back(tx);
    }
    state.pushKV("transactions", txs);
    state.pushKV("locked", node.CallWallet(name, "listlockunspent"));
    if (info["descriptors"].get_bool()) {
        UniValue descs{UniValue::VType::Array};
        const UniValue listed_descs{node.CallWallet(name, "listdescriptors")["descriptors"]};
        for (size_t i = 0; i < listed_descs.size(); ++i) {
            UniValue d{UniValue::VType::Object};
            for (const char* key : {"desc", "active", "internal"}) {
                if (!listed_descs[i].find_value(key).isNull()) d.pushKV(key, listed_descs[i][key]);
            }
            descs.push_back(d);
        }
        state.pushKV("descriptors", descs);
    }
    return state.write(1);
}

/** The lines of b that a lacks (+) and of a that b lacks (-): a short account of a difference. */
inline std::string LineDiff(const std::string& a, const std::string& b)
{
    const auto lines{[](const std::string& text) {
        std::multiset<std::string> out;
        size_t at{0};
        while (at < text.size()) {
            const size_t end{std::min(text.find('\n', at), text.size())};
            out.insert(text.substr(at, end - at));
            at = end + 1;
        }
        return out;
    }};
    const std::multiset<std::string> la{lines(a)}, lb{lines(b)};
    std::vector<std::string> only_a, only_b;
    std::set_difference(la.begin(), la.end(), lb.begin(), lb.end(), std::back_inserter(only_a));
    std::set_difference(lb.begin(), lb.end(), la.begin(), la.end(), std::back_inserter(only_b));
    std::string diff;
    for (const std::string& line : only_a) diff += "  - " + line + "\n";
    for (const std::string& line : only_b) diff += "  + " + line + "\n";
    return diff;
}

} // namespace walletrpc_test

#endif // VORLENT_TEST_WALLETRPC_WRITE_FAULT_SWEEP_H
