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
// The checks the sweeps share: NamesTheCause (a refusal carries the system's reason for the
// fault), NamesWallet (a text names the wallet as texts write it), Snapshot (what a wallet shows
// through its read-only commands), LineDiff (how two snapshots differ), KeyState and FileRecords
// (each descriptor's range and next index, the legacy key pool: memory's and the file's own
// records), and WatchList (the scripts an unfaulted call added: asked of memory, of a reload and
// of the file).
//
// A child's failed expectations and an uncaught exception come back as failures of the case,
// and so does its end by a signal (an abort, std::terminate). VK_WRITE_FAULT_SWEEP=full runs
// every k; otherwise the first, the last, the k of each commit of the dry run (the first write
// and the sync of the first transaction of each place and shape of commit) and a seeded
// sample between (VK_WRITE_FAULT_SEED sets the seed; it is printed), each with a full disk,
// and a failing device at the commits' first op and the sample. The parent never runs a node: it forks with no thread of its own.

#include <addresstype.h>
#include <key.h>
#include <key_io.h>
#include <rpc/server.h>
#include <script/descriptor.h>
#include <streams.h>
#include <test/init/service_node.h>
#include <test/node/util/chain_builder.h>
#include <test/util/tempdir.h>
#include <test/wallet/util/wallet_file_fixture.h>
#include <test/wallet/util/write_fault.h>
#include <test/walletrpc/wallet_rpc_node.h>
#include <txmempool.h>
#include <util/fs.h>
#include <util/strencodings.h>
#include <wallet/db.h>
#include <wallet/rpc/wallet.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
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

/** The seeded k strictly between 1 and count of an operation (the same for the same seed and
 *  operation): `between` of them at most. */
inline std::set<uint64_t> SweepSample(uint64_t count, const std::string& operation, size_t between = 1)
{
    std::set<uint64_t> chosen;
    std::seed_seq seq(operation.begin(), operation.end());
    std::mt19937_64 rng{seq};
    rng.seed(rng() ^ SweepSeed());
    if (count > 2) {
        for (size_t i{0}; i < between; ++i) chosen.insert(2 + rng() % (count - 2));
    }
    return chosen;
}

/** The k to run of an operation with `count` writes: all in a full run (or with `every_k`), else
 *  1, count, the commits' k (see DryRunLine) and `between` seeded ones between. */
inline std::vector<uint64_t> SweepKs(uint64_t count, const std::string& operation, size_t between = 1, const std::set<uint64_t>& commits = {},
                                     bool every_k = false)
{
    std::vector<uint64_t> ks;
    if (count == 0) return ks;
    if (FullSweep() || every_k) {
        for (uint64_t k{1}; k <= count; ++k) ks.push_back(k);
        return ks;
    }
    std::set<uint64_t> chosen{SweepSample(count, operation, between)};
    chosen.insert(1);
    chosen.insert(count);
    for (const uint64_t k : commits) {
        if (k >= 1 && k <= count) chosen.insert(k);
    }
    ks.assign(chosen.begin(), chosen.end());
    return ks;
}

/** A transaction of a dry run's ops: the k of its first op, of the sync that ends it (a sync of
 *  a file that is no rollback journal or write-ahead log) and of the op by which the device
 *  holds it: that sync, or, when the next two ops write and sync the file's rollback journal,
 *  that journal's sync (its reset: before it, the journal is hot and rolls the transaction
 *  back). Its shape: the kinds of op on each file in their order, however many pages each
 *  writes. Its place: where it commits (the call stack of its ending sync,
 *  WriteFault::SyncPlaces); the transactions of one place are one commit made again, as a
 *  loop's slices are. */
struct DryRunTransaction {
    uint64_t first;
    uint64_t sync;
    uint64_t durable;
    std::string shape;
    uint64_t place;
};

/** The transactions of the ops counted since WriteFault::Count, taken after the call. */
inline std::vector<DryRunTransaction> DryRunTransactions()
{
    const std::vector<std::string> ops{wallet_test::WriteFault::Ops()};
    const std::vector<uint64_t> places{wallet_test::WriteFault::SyncPlaces()};
    const auto ends_with{[](const std::string& op, const std::string& suffix) {
        return op.size() >= suffix.size() && op.compare(op.size() - suffix.size(), suffix.size(), suffix) == 0;
    }};
    const auto ends_transaction{[&](const std::string& op) { return op.rfind("sync ", 0) == 0 && !ends_with(op, "-journal") && !ends_with(op, "-wal"); }};
    std::vector<DryRunTransaction> out;
    uint64_t first{1};
    std::string shape;
    for (uint64_t k{1}; k <= ops.size(); ++k) {
        if (k == first || ops[k - 1] != ops[k - 2]) shape += ops[k - 1] + "\n";
        if (!ends_transaction(ops[k - 1]) && k != ops.size()) continue;
        uint64_t durable{k};
        const std::string journal{ops[k - 1].substr(std::string{"sync "}.size()) + "-journal"};
        if (k + 2 <= ops.size() && ops[k] == "write " + journal && ops[k + 1] == "sync " + journal) durable = k + 2;
        out.push_back({first, k, durable, shape, k <= places.size() ? places[k - 1] : 0});
        first = k + 1;
        shape.clear();
    }
    return out;
}

/** A dry run's first payload line: its count of ops, then the k to run beside the sample,
 *  comma-separated, and after a ';' those of them to run with a failing device too. */
inline std::string DryRunLine(const std::set<uint64_t>& ks, const std::set<uint64_t>& device_ks = {})
{
    std::string line{std::to_string(wallet_test::WriteFault::Seen())};
    std::string sep{" "};
    for (const uint64_t k : ks) {
        line += sep + std::to_string(k);
        sep = ",";
    }
    sep = ";";
    for (const uint64_t k : device_ks) {
        line += sep + std::to_string(k);
        sep = ",";
    }
    return line;
}

/** The write-fault sweep's DryRunLine, taken after the call: the k of each commit, its first op
 *  and its sync; the first op with a failing device too (a full disk fails the sync after a
 *  write as well, a one-off failure lets a writer that passes over it sync and use what it
 *  wrote). The commits are told apart by what they store (the shape) and by where they commit
 *  (the place): of each shape the first stands for the rest; of a place no transaction of a
 *  shape before it stands for, the first is met too at its first op (a full disk there
 *  refuses that commit, whose own refusal is what a place adds), so that every commit of the
 *  call is met once, a fault at one call's own commit among them, and the CI mode stays
 *  cheap. */
//! `by_place` false: of each shape only (a sweep whose calls' own commits another sweep meets).
inline std::string DryRunLine(bool by_place = true)
{
    std::set<uint64_t> ks, firsts;
    std::set<std::string> shapes;
    std::set<uint64_t> places;
    for (const DryRunTransaction& t : DryRunTransactions()) {
        const bool new_place{places.insert(t.place).second};
        if (shapes.insert(t.shape).second) {
            ks.insert({t.first, t.sync});
            firsts.insert(t.first);
        } else if (new_place && by_place) {
            ks.insert(t.first);
        }
    }
    return DryRunLine(ks, firsts);
}

/** A DryRunLine read back. */
struct DryRun {
    uint64_t count;
    std::set<uint64_t> ks;
    std::set<uint64_t> device_ks;
};
inline DryRun ReadDryRunLine(const std::string& line)
{
    DryRun out{std::stoull(line), {}, {}};
    const auto read{[](const std::string& list, std::set<uint64_t>& into) {
        std::stringstream in{list};
        for (std::string k; std::getline(in, k, ',');) into.insert(std::stoull(k));
    }};
    if (const size_t space{line.find(' ')}; space != std::string::npos) {
        const size_t semicolon{line.find(';', space)};
        read(line.substr(space + 1, semicolon == std::string::npos ? std::string::npos : semicolon - space - 1), out.ks);
        if (semicolon != std::string::npos) read(line.substr(semicolon + 1), out.device_ks);
    }
    return out;
}

/** The DryRunLine of a call that stores in slices (a loop's transactions, of one place): also
 *  the first op and the sync of the first `slices` transactions of each place, so that CI
 *  refuses a later slice's commit too. */
inline std::string DryRunLineWithSlices(size_t slices)
{
    const DryRun base{ReadDryRunLine(DryRunLine())};
    std::set<uint64_t> ks{base.ks}, firsts{base.device_ks};
    std::map<uint64_t, size_t> seen;
    for (const DryRunTransaction& t : DryRunTransactions()) {
        if (++seen[t.place] > slices) continue;
        ks.insert({t.first, t.sync});
        firsts.insert(t.first);
    }
    return DryRunLine(ks, firsts);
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
    //! The data directory of the node that built them, without its wallets: a case's node
    //! starts on a copy, so that no child submits the chain's blocks again.
    fs::path NodeDir() const { return m_dir.path() / "node"; }
    //! The label of the fixture's labelled receiving address, in both wallets.
    static constexpr const char* LABEL{"payee"};
    bool Built() const { return m_built; }
    const std::string& Failures() const { return m_failures; }

private:
    SweepFixture()
    {
        // The builder's chain is made here, before any fork, so that no child mines it again.
        (void)service_test::MatureChain();
        // So is the wallet's command table, which every child's node registers.
        (void)wallet::GetWalletRPCCommands();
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
        node.Flush();
        CopyTree(node.DataDir(), NodeDir());
        fs::remove_all(NodeDir() / fs::path{fs::relative(node.WalletDir(), node.DataDir())});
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


/** Takes the wallet's transaction out of the node's pool again, as a conflict would, and waits
 *  for the wallet to hear it: a send its history then offers to abandon. */
template <typename Node>
void TakeOutOfPool(Node& node, const uint256& txid)
{
    const CTransactionRef tx{node.Pool().get(txid)};
    EXPECT_TRUE(tx) << "the transaction is not in the pool";
    if (tx) {
        std::lock_guard<RecursiveMutex> lock(node.Pool().cs);
        node.Pool().removeRecursive(*tx, MemPoolRemovalReason::CONFLICT);
    }
    node.SyncEvents();
}
namespace sweep_detail {
/** A copy of a node's data directory (none of an empty path), made before the node that starts
 *  on it and removed after that node. */
struct DataDirCopy {
    explicit DataDirCopy(const fs::path& from)
    {
        if (!from.empty()) CopyTree(from, m_copy.path());
    }
    test_util::TempDir m_copy;
};
} // namespace sweep_detail

/** A case's node: the fixture's chain, its wallets' files, the fault layer installed and
 *  watching the wallets directory, and the wallet of the name loaded (none when empty). */
class SweepNode : private sweep_detail::DataDirCopy, public WalletRpcNode
{
public:
    SweepNode(const SweepFixture& fixture, const std::string& wallet) : SweepNode{fixture.Chain(), fixture.Wallets(), wallet, fixture.NodeDir()} {}
    //! The same on another chain file (TestChainBuilder::Write) and wallets directory: a node
    //! started again on what an earlier one left. Its chain starts on a copy of node_dir
    //! where given: a data directory whose chain the file's holds (SweepFixture::NodeDir).
    SweepNode(const fs::path& chain, const fs::path& wallets, const std::string& wallet, const fs::path& node_dir = {})
        : DataDirCopy{node_dir},
          WalletRpcNode{WalletRpcNodeOptions{.args = SweepArgs(), .datadir = node_dir.empty() ? nullptr : &m_copy.path()}},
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
        if (wallet.empty()) return;
        Call("loadwallet", JsonArgs(wallet));
        // Its encryption's calibration sees each trial take a second, so the key derivation takes
        // its least count: calibrated to a tenth of a second of the system's clock in every child,
        // it was over a third of the processor time of a row that encrypts.
        if (const auto loaded{GetWallet(wallet)}) loaded->m_calibration_clock = wallet_test::TrialClock({std::chrono::seconds{1}});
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
//! A known failure's operation that stands for every operation of its back-end (a cause shared
//! by every refusal of a back-end).
inline constexpr const char* ANY_OPERATION{"*"};

/** Whether a failed run is the known failure: it failed only expectations of the sweep's own
 *  file, each holding the text (or one of its '|'-separated texts), and the process ended as it
 *  should. */
inline bool ShowsKnown(const ChildResult& run, const std::string& shows, const std::string& file)
{
    if (run.failures.find("the process ") != std::string::npos) return false;
    std::vector<size_t> starts;
    for (size_t at{run.failures.find(file)}; at != std::string::npos; at = run.failures.find(file, at + 1)) starts.push_back(at);
    if (starts.empty() || starts.front() != 0) return false;
    for (size_t i{0}; i < starts.size(); ++i) {
        const std::string failure{run.failures.substr(starts[i], i + 1 < starts.size() ? starts[i + 1] - starts[i] : std::string::npos)};
        bool shown{false};
        std::stringstream texts{shows};
        for (std::string text; std::getline(texts, text, '|');) {
            if (!text.empty() && failure.find(text) != std::string::npos) shown = true;
        }
        if (!shown) return false;
    }
    return true;
}

inline const KnownFailure* FindKnown(const std::vector<KnownFailure>& known, const std::string& operation, const std::string& backend, uint64_t k)
{
    static const bool run_known{[] {
        const char* mode{std::getenv("VK_WRITE_FAULT_KNOWN")};
        return mode && std::string{mode} == "run";
    }()};
    if (run_known) return nullptr;
    for (const KnownFailure& entry : known) {
        const bool named{entry.operation == operation || entry.operation == ANY_OPERATION};
        if (named && entry.backend == backend && k >= entry.first_k && k <= entry.last_k) return &entry;
    }
    return nullptr;
}

/** Runs an operation of `count` writes armed at each k SweepKs gives, a full disk at every k and
 *  a failing device as the mode asks, and expects each run to pass; `known` gives the known
 *  failure of a k (or none), skipped or, with its `shows`, accepted from `file`'s one failure.
 *  Returns how many runs were taken as known. */
inline size_t SweepEachK(const std::string& name, uint64_t count, const std::string& file, const std::function<const KnownFailure*(uint64_t)>& known,
                         const std::function<ChildResult(uint64_t, wallet_test::FaultKind)>& run, const std::set<uint64_t>& commits = {},
                         bool every_k = false, const std::set<uint64_t>& device_ks = {})
{
    size_t skipped{0};
    const std::set<uint64_t> sample{SweepSample(count, name)};
    for (const uint64_t k : SweepKs(count, name, 1, commits, every_k)) {
        std::vector<wallet_test::FaultKind> kinds{wallet_test::FaultKind::DiskFull};
        // A failing device, once: on every k in a full run, else on device_ks (see DryRunLine)
        // and on the seeded sample.
        if (FullSweep() || sample.count(k) || device_ks.count(k)) kinds.push_back(wallet_test::FaultKind::IoError);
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
struct SweepCaseOptions {
    //! The row's call writes nothing (its dry run must count 0): marked, so that it does not pass
    //! by testing nothing unseen.
    bool writes_nothing{false};
    //! Every k runs in CI mode too (a disk full at each; a failing device on the commits' first op and the sample).
    bool every_k{false};
};

/** A table case's whole sweep: the fixture built, the dry run (`run` with no fault), whose payload
 *  begins with DryRunLine (a line, then what `rest` is given, when it is), then each k as
 *  SweepEachK runs them. A dry run that counts no write fails the case unless the options mark
 *  the row as writing nothing (and a marked row that writes fails it). Returns how many runs
 *  were taken as known. */
inline size_t SweepCase(const std::string& name, const std::string& file, const std::function<const KnownFailure*(uint64_t)>& known,
                        const std::function<ChildResult(std::optional<std::pair<uint64_t, wallet_test::FaultKind>>)>& run, std::string* rest = nullptr,
                        const SweepCaseOptions& options = {})
{
    const SweepFixture& fixture{SweepFixture::Get()};
    EXPECT_TRUE(fixture.Built()) << fixture.Failures();
    if (!fixture.Built()) return 0;
    const ChildResult dry{run(std::nullopt)};
    EXPECT_TRUE(dry.passed) << name << " dry run:\n" << dry.failures;
    if (!dry.passed) return 0;
    const size_t line_end{dry.payload.find('\n')};
    const std::string line{dry.payload.substr(0, line_end)};
    const auto [count, commits, device_ks]{ReadDryRunLine(line)};
    if (rest) {
        EXPECT_NE(line_end, std::string::npos) << name << " dry run: nothing after the count";
        if (line_end == std::string::npos) return 0;
        *rest = dry.payload.substr(line_end + 1);
    }
    if (options.writes_nothing) {
        EXPECT_EQ(count, 0u) << name << ": marked as writing nothing, its dry run counts writes";
    } else {
        EXPECT_GT(count, 0u) << name << ": its dry run counts no write, so no k tests anything (give it a fixture where it writes, or mark it)";
    }
    std::printf("%s: %llu writes, %zu commit k, %zu k run\n", name.c_str(), static_cast<unsigned long long>(count), commits.size(),
                SweepKs(count, name, 1, commits, options.every_k).size());
    return SweepEachK(name, count, file, known, [&](uint64_t k, wallet_test::FaultKind kind) { return run(std::pair{k, kind}); }, commits,
                      options.every_k, device_ks);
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
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

//! The system's reason for a fault of the kind, as the system words it.
inline std::string SystemReason(wallet_test::FaultKind kind) { return std::strerror(kind == wallet_test::FaultKind::DiskFull ? ENOSPC : EIO); }

//! Whether a text carries the system's reason for the fault (SQLite's own words alone do not).
inline bool NamesTheCause(const std::string& text, wallet_test::FaultKind kind) { return text.find(SystemReason(kind)) != std::string::npos; }

/** Whether a text names the wallet as the wallet's texts write it: "[name]", or its path (the
 *  wallets directory joined with the name) not followed by more of a name. */
inline bool NamesWallet(const std::string& text, const std::string& name, const fs::path& wallets_dir)
{
    if (text.find("[" + name + "]") != std::string::npos) return true;
    std::error_code ec;
    const fs::path canonical{fs::weakly_canonical(wallets_dir, ec)};
    for (const fs::path& dir : {wallets_dir, ec ? wallets_dir : canonical}) {
        const std::string path{fs::PathToString(dir / fs::PathFromString(name))};
        for (size_t at{text.find(path)}; at != std::string::npos; at = text.find(path, at + 1)) {
            const size_t end{at + path.size()};
            if (end == text.size()) return true;
            const char next{text[end]};
            if (!std::isalnum(static_cast<unsigned char>(next)) && next != '_' && next != '-') return true;
        }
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
    for (const char* key : {"walletname", "walletversion", "format", "txcount", "private_keys_enabled", "avoid_reuse", "descriptors", "blank", "hdseedid", "lastprocessedblock"}) {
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
        for (const std::string& key : keys) list.push_back(key + " " + addresses[key]["purpose"].getValStr());
        labels.pushKV(label_list[i].get_str(), list);
    }
    state.pushKV("labels", labels);
    UniValue txs{UniValue::VType::Array};
    const UniValue listed{node.CallWallet(name, "listtransactions", JsonArgs("*", 100000, 0, true))};
    for (size_t i = 0; i < listed.size(); ++i) {
        UniValue tx{UniValue::VType::Object};
        for (const char* key : {"txid", "category", "amount", "vout", "address", "label", "abandoned", "confirmations", "vip125-replaceable", "replaced_by_txid",
                                "replaces_txid", "walletconflicts"}) {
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

/** Numbers as runs: "1-5 7". */
inline std::string Runs(const std::set<int64_t>& numbers)
{
    std::string out;
    for (auto it{numbers.begin()}; it != numbers.end();) {
        const int64_t first{*it};
        int64_t last{first};
        for (++it; it != numbers.end() && *it == last + 1; ++it) last = *it;
        out += (out.empty() ? "" : " ") + (first == last ? std::to_string(first) : strprintf("%d-%d", first, last));
    }
    return out.empty() ? "none" : out;
}

/** The records of a wallet's file that say which keys it holds and hands out: read from the
 *  file itself (the wallet unloaded), before any load tops its pools up. */
struct FileRecords {
    //! The file opened as a wallet's database.
    bool opened{false};
    bool read{false};
    std::string error;
    //! How many records of each type it holds (the type as the record's key names it).
    std::map<std::string, size_t> record_types;
    std::map<uint256, wallet::WalletDescriptor> descriptors;
    std::map<int64_t, wallet::CKeyPool> pool;
    //! The key ids of the "key" and "ckey" records.
    std::set<CKeyID> keys;
    size_t key_records{0};
    std::set<CScript> watched;
    std::optional<wallet::CHDChain> hd_chain;
    //! The block its best-block record names first (none: the record is missing or empty).
    std::optional<uint256> best_block;
};

inline FileRecords ReadFileRecords(const fs::path& wallet_path)
{
    FileRecords out;
    wallet::DatabaseOptions options;
    options.must_exist = true;
    options.verify_on_open = false;
    wallet::DatabaseStatus status;
    bilingual_str error;
    std::unique_ptr<wallet::WalletDatabase> db{wallet::MakeDatabase(wallet_path, options, status, error)};
    if (!db) {
        out.error = "the file does not open: " + error.original;
        return out;
    }
    out.opened = true;
    {
        std::unique_ptr<wallet::DatabaseBatch> batch{db->MakeBatch(/*flush_on_close=*/false)};
        std::unique_ptr<wallet::DatabaseCursor> cursor{batch ? batch->GetNewCursor() : nullptr};
        if (!cursor) {
            out.error = "the file gives no cursor";
            return out;
        }
        CBlockLocator best, best_nomerkle;
        for (;;) {
            DataStream key, value;
            const wallet::DatabaseCursor::Status step{cursor->Next(key, value)};
            if (step == wallet::DatabaseCursor::Status::DONE) break;
            if (step == wallet::DatabaseCursor::Status::FAIL) {
                out.error = "a step of the file's cursor failed";
                return out;
            }
            std::string type;
            try {
                key >> type;
                ++out.record_types[type];
                if (type == wallet::DBKeys::WALLETDESCRIPTOR) {
                    uint256 id;
                    key >> id;
                    wallet::WalletDescriptor desc;
                    value >> desc;
                    out.descriptors[id] = desc;
                } else if (type == wallet::DBKeys::POOL) {
                    int64_t index;
                    key >> index;
                    wallet::CKeyPool entry;
                    value >> entry;
                    out.pool[index] = entry;
                } else if (type == wallet::DBKeys::KEY || type == wallet::DBKeys::CRYPTED_KEY) {
                    CPubKey pubkey;
                    key >> pubkey;
                    out.keys.insert(pubkey.GetID());
                    ++out.key_records;
                } else if (type == wallet::DBKeys::WATCHS) {
                    CScript script;
                    key >> script;
                    out.watched.insert(script);
                } else if (type == wallet::DBKeys::HDCHAIN) {
                    wallet::CHDChain chain;
                    value >> chain;
                    out.hd_chain = chain;
                } else if (type == wallet::DBKeys::BESTBLOCK || type == wallet::DBKeys::BESTBLOCK_NOMERKLE) {
                    CBlockLocator locator;
                    value >> locator;
                    (type == wallet::DBKeys::BESTBLOCK ? best : best_nomerkle) = locator;
                }
            } catch (const std::exception& e) {
                out.error = "a record of type '" + type + "' does not decode: " + e.what();
                return out;
            }
        }
        // As a load reads it: the older record where it names a block, else the other.
        const CBlockLocator& locator{best.vHave.empty() ? best_nomerkle : best};
        if (!locator.vHave.empty()) out.best_block = locator.vHave.front();
    }
    db->Close();
    out.read = true;
    return out;
}

namespace sweep_detail {
inline std::string Lines(std::vector<std::string> lines)
{
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& line : lines) out += line + "\n";
    return out;
}
inline void DescriptorLines(const wallet::WalletDescriptor& d, std::vector<std::string>& lines)
{
    lines.push_back(strprintf("descriptor %s range %d-%d", d.id.ToString(), d.range_start, d.range_end));
    lines.push_back(strprintf("descriptor %s next %d", d.id.ToString(), d.next_index));
}
inline void ChainLines(const wallet::CHDChain& chain, std::vector<std::string>& lines)
{
    lines.push_back(strprintf("hd chain seed %s external %u internal %u", chain.seed_id.ToString(), chain.nExternalChainCounter, chain.nInternalChainCounter));
}
} // namespace sweep_detail

/** The key state of a loaded wallet as memory holds it, one fact a line: each descriptor's range
 *  and next index; for a legacy wallet each chain's pool, the HD chain's counters and seed, and
 *  the count of keys. FileKeyState writes the file's in the same lines. */
inline std::string KeyState(const wallet::CWallet& w)
{
    std::vector<std::string> lines;
    for (wallet::ScriptPubKeyMan* spkm : w.GetAllScriptPubKeyMans()) {
        if (auto* desc{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(spkm)}) {
            std::lock_guard<RecursiveMutex> lock(desc->cs_desc_man);
            sweep_detail::DescriptorLines(desc->GetWalletDescriptor(), lines);
        }
    }
    if (const wallet::LegacyDataSPKM* legacy{w.GetLegacyDataSPKM()}) {
        std::lock_guard<RecursiveMutex> lock(legacy->cs_KeyMaps);
        lines.push_back("pool external " + Runs(legacy->setExternalKeyPool));
        lines.push_back("pool internal " + Runs(legacy->setInternalKeyPool));
        lines.push_back("pool pre-split " + Runs(legacy->set_pre_split_keypool));
        if (!legacy->GetHDChain().seed_id.IsNull()) sweep_detail::ChainLines(legacy->GetHDChain(), lines);
        lines.push_back(strprintf("keys %u", legacy->GetKeys().size()));
    }
    return sweep_detail::Lines(lines);
}

/** The same facts as the file's records hold them (see KeyState). */
inline std::string FileKeyState(const FileRecords& file)
{
    if (!file.read) return "unread: " + file.error + "\n";
    std::vector<std::string> lines;
    for (const auto& [id, desc] : file.descriptors) sweep_detail::DescriptorLines(desc, lines);
    const bool legacy{!file.pool.empty() || !file.keys.empty() || file.hd_chain};
    if (legacy) {
        std::set<int64_t> external, internal, pre_split;
        for (const auto& [index, entry] : file.pool) (entry.m_pre_split ? pre_split : entry.m_internal ? internal : external).insert(index);
        lines.push_back("pool external " + Runs(external));
        lines.push_back("pool internal " + Runs(internal));
        lines.push_back("pool pre-split " + Runs(pre_split));
        if (file.hd_chain && !file.hd_chain->seed_id.IsNull()) sweep_detail::ChainLines(*file.hd_chain, lines);
        // Records, not ids: a plain key left beside its encrypted one counts twice.
        lines.push_back(strprintf("keys %u", file.key_records));
    }
    return sweep_detail::Lines(lines);
}

//! The lines of a key state that a load does not change: the next indexes (a load tops ranges,
//! pools and a legacy chain's counters up), unless it scans blocks its file owes.
inline std::string NextIndexes(const std::string& key_state)
{
    std::string out;
    std::stringstream in{key_state};
    for (std::string line; std::getline(in, line);) {
        if (line.find(" next ") != std::string::npos) out += line + "\n";
    }
    return out;
}

/** The next indexes a reload is to show: the file's. Where the file owes a scan (its best block
 *  is not the block the wallet had processed), the load does that scan, which moves a next index
 *  past the payments it finds: such a line may instead be the unfaulted call's, no other value. */
inline std::string ExpectedReloadNext(const std::string& file_next, const std::string& reloaded_next, bool scan_owed, const std::string& unfaulted_next)
{
    if (!scan_owed) return file_next;
    const auto by_descriptor{[](const std::string& lines) {
        std::map<std::string, std::string> out;
        std::stringstream in{lines};
        for (std::string line; std::getline(in, line);) out[line.substr(0, line.find(" next "))] = line;
        return out;
    }};
    const auto reloaded{by_descriptor(reloaded_next)};
    const auto unfaulted{by_descriptor(unfaulted_next)};
    std::string out;
    for (const auto& [descriptor, line] : by_descriptor(file_next)) {
        const auto now{reloaded.find(descriptor)};
        const auto after{unfaulted.find(descriptor)};
        const bool scanned_on{now != reloaded.end() && after != unfaulted.end() && now->second == after->second};
        out += (scanned_on ? after->second : line) + "\n";
    }
    return out;
}

/** A script an unfaulted call added, and where the file holds it: a descriptor's position, a
 *  key's record, or a watched script's record. */
struct Watched {
    CScript script;
    char kind{'w'}; // 'd' descriptor position, 'k' key, 'w' watched script
    uint256 descriptor;
    int32_t index{0};
    CKeyID key;
    std::string Where() const
    {
        if (kind == 'd') return strprintf("position %d of descriptor %s", index, descriptor.ToString());
        if (kind == 'k') return "key " + key.ToString();
        return "watched script";
    }
};
using WatchList = std::vector<Watched>;

//! Where a wallet's keys stood before a call: each descriptor's range end and next index, the
//! legacy keys.
struct KeyPositions {
    std::map<uint256, std::pair<int32_t, int32_t>> descriptors;
    std::set<CKeyID> keys;
    bool legacy{false};
};

inline KeyPositions Positions(const wallet::CWallet& w)
{
    KeyPositions out;
    for (wallet::ScriptPubKeyMan* spkm : w.GetAllScriptPubKeyMans()) {
        if (auto* desc{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(spkm)}) {
            std::lock_guard<RecursiveMutex> lock(desc->cs_desc_man);
            const wallet::WalletDescriptor d{desc->GetWalletDescriptor()};
            out.descriptors[d.id] = {d.range_end, d.next_index};
        }
    }
    if (const wallet::LegacyDataSPKM* legacy{w.GetLegacyDataSPKM()}) {
        out.keys = legacy->GetKeys();
        out.legacy = true;
    }
    return out;
}

/** The scripts a call added since `before`: of each descriptor the positions it handed out and
 *  the ends of the new part of its range; of a legacy wallet a few new keys; and the address it
 *  returned, when it returned one. */
inline WatchList AddedScripts(const wallet::CWallet& w, const KeyPositions& before, const UniValue& result)
{
    WatchList out;
    // A migrated wallet holds its old keys in new records: where the file holds a script is not
    // known from one kind of record.
    if (before.legacy != (w.GetLegacyDataSPKM() != nullptr)) return out;
    for (wallet::ScriptPubKeyMan* spkm : w.GetAllScriptPubKeyMans()) {
        auto* desc{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(spkm)};
        if (!desc) continue;
        std::lock_guard<RecursiveMutex> lock(desc->cs_desc_man);
        const wallet::WalletDescriptor d{desc->GetWalletDescriptor()};
        const auto old{before.descriptors.find(d.id)};
        const int32_t old_end{old == before.descriptors.end() ? d.range_start : old->second.first};
        const int32_t old_next{old == before.descriptors.end() ? d.range_start : old->second.second};
        std::set<int32_t> positions;
        for (int32_t i{std::max(old_next, d.next_index - 3)}; i < d.next_index; ++i) positions.insert(i);
        if (d.range_end > old_end) {
            positions.insert(old_end);
            positions.insert(std::min(old_end + 1, d.range_end - 1));
            positions.insert(d.range_end - 1);
        }
        for (const int32_t i : positions) {
            std::vector<CScript> scripts;
            FlatSigningProvider provider;
            if (!d.descriptor->ExpandFromCache(i, d.cache, scripts, provider)) continue;
            for (const CScript& script : scripts) out.push_back({script, 'd', d.id, i, {}});
        }
    }
    if (const wallet::LegacyDataSPKM* legacy{w.GetLegacyDataSPKM()}) {
        size_t taken{0};
        for (const CKeyID& id : legacy->GetKeys()) {
            if (before.keys.count(id) || taken == 4) continue;
            CPubKey pubkey;
            if (!legacy->GetPubKey(id, pubkey)) continue;
            ++taken;
            out.push_back({GetScriptForDestination(WitnessV0KeyHash(pubkey)), 'k', {}, 0, id});
            out.push_back({GetScriptForDestination(PKHash(pubkey)), 'k', {}, 0, id});
        }
        if (result.isStr()) {
            const CTxDestination dest{DecodeDestination(result.get_str())};
            if (const auto* v0{std::get_if<WitnessV0KeyHash>(&dest)}) out.push_back({GetScriptForDestination(dest), 'k', {}, 0, ToKeyID(*v0)});
            if (const auto* pkh{std::get_if<PKHash>(&dest)}) out.push_back({GetScriptForDestination(dest), 'k', {}, 0, ToKeyID(*pkh)});
        }
    }
    return out;
}

//! A watch list in one line (hex fields), for a dry run's payload.
inline std::string EncodeWatchList(const WatchList& list)
{
    std::string out;
    for (const Watched& entry : list) {
        if (!out.empty()) out += ';';
        out += strprintf("%c %s %s %d %s", entry.kind, HexStr(entry.script), entry.descriptor.GetHex(), entry.index, HexStr(entry.key));
    }
    return out;
}

inline WatchList DecodeWatchList(const std::string& line)
{
    WatchList out;
    std::stringstream entries{line};
    for (std::string text; std::getline(entries, text, ';');) {
        std::stringstream fields{text};
        std::string kind, script, descriptor, key;
        int32_t index;
        fields >> kind >> script >> descriptor >> index >> key;
        Watched entry;
        entry.kind = kind.empty() ? 'w' : kind[0];
        const std::vector<unsigned char> bytes{ParseHex(script)};
        entry.script = CScript(bytes.begin(), bytes.end());
        entry.descriptor.SetHexDeprecated(descriptor);
        entry.index = index;
        const std::vector<unsigned char> id{ParseHex(key)};
        if (id.size() == 20) entry.key = CKeyID{uint160{id}};
        out.push_back(entry);
    }
    return out;
}

//! Whether the wallet recognises each script (the wallet loaded).
inline std::vector<bool> WalletAnswers(const wallet::CWallet& w, const WatchList& list)
{
    std::vector<bool> out;
    std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
    for (const Watched& entry : list) out.push_back(w.IsMine(entry.script) != wallet::ISMINE_NO);
    return out;
}

//! Whether the file's records hold each script.
inline std::vector<bool> FileAnswers(const FileRecords& file, const WatchList& list)
{
    std::vector<bool> out;
    for (const Watched& entry : list) {
        bool held{false};
        if (entry.kind == 'd') {
            const auto it{file.descriptors.find(entry.descriptor)};
            held = it != file.descriptors.end() && entry.index >= it->second.range_start && entry.index < it->second.range_end;
        } else if (entry.kind == 'k') {
            held = file.keys.count(entry.key) > 0;
        } else {
            held = file.watched.count(entry.script) > 0;
        }
        out.push_back(held);
    }
    return out;
}

/** The wallet's answers against the file's: equal (`exact`), or at least each script the file
 *  holds recognised (a reload, whose load may top up and store more). */
inline void ExpectAnswers(const std::vector<bool>& wallet_answers, const std::vector<bool>& file_answers, const WatchList& list, bool exact, const std::string& who)
{
    for (size_t i{0}; i < list.size() && i < wallet_answers.size() && i < file_answers.size(); ++i) {
        if (wallet_answers[i] == file_answers[i] || (!exact && !file_answers[i])) continue;
        ADD_FAILURE() << who << (wallet_answers[i] ? " recognises" : " does not recognise") << " script " << HexStr(list[i].script) << " (" << list[i].Where()
                      << ") that the file " << (file_answers[i] ? "holds" : "does not hold");
    }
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

//! What a wallet shows, its own name aside: two wallets of one file compare equal.
inline std::string ShownAs(SweepNode& node, const std::string& name)
{
    std::string shown{Snapshot(node, name)};
    const std::string field{"\"walletname\": \"" + name + "\""};
    if (const size_t at{shown.find(field)}; at != std::string::npos) shown.replace(at, field.size(), "\"walletname\": \"\"");
    return shown;
}

//! A backup restored into a fresh wallet "check" shows what the wallet shows, keys and pools alike.
inline void ExpectRestoresAs(SweepNode& node, const std::string& name, const fs::path& backup)
{
    const UniValue restored{node.Error("restorewallet", JsonArgs("check", fs::PathToString(backup)))};
    ASSERT_TRUE(restored.isNull()) << "the backup does not restore: " << restored.write();
    const std::string original{ShownAs(node, name)}, copy{ShownAs(node, "check")};
    EXPECT_TRUE(original == copy) << "the wallet (-) differs from its backup restored (+):\n" << LineDiff(original, copy);
    const std::string original_keys{KeyState(*node.GetWallet(name))}, copy_keys{KeyState(*node.GetWallet("check"))};
    EXPECT_TRUE(original_keys == copy_keys) << "the wallet's keys (-) differ from its backup's (+):\n" << LineDiff(original_keys, copy_keys);
}

/** The private keys a wallet holds in plain, each as the bytes a file may keep of it: its raw
 *  32 bytes (inside every binary record of it), its WIF text (a dump's) and, of a descriptor's
 *  extended key, that key's text; hex-encoded, after the key's id. Empty for an encrypted
 *  wallet. Of an unencrypted one the file holds them all: what is read for is a wallet that
 *  is encrypted now and holds them still. */
inline UniValue PlainSecrets(const wallet::CWallet& w)
{
    UniValue out{UniValue::VType::Array};
    const auto hex{[](const std::string& text) { return HexStr(std::vector<unsigned char>(text.begin(), text.end())); }};
    std::set<std::string> ids;
    const auto add{[&](const CKey& key, const std::string& ext) {
        if (!ids.insert(key.GetPubKey().GetID().ToString() + ext).second) return;
        UniValue entry{UniValue::VType::Array};
        entry.push_back(key.GetPubKey().GetID().ToString());
        entry.push_back(HexStr(std::vector<unsigned char>(reinterpret_cast<const unsigned char*>(key.data()), reinterpret_cast<const unsigned char*>(key.data()) + key.size())));
        entry.push_back(hex(EncodeSecret(key)));
        entry.push_back(hex(ext));
        out.push_back(entry);
    }};
    for (wallet::ScriptPubKeyMan* spkm : w.GetAllScriptPubKeyMans()) {
        auto* desc{dynamic_cast<wallet::DescriptorScriptPubKeyMan*>(spkm)};
        std::string text;
        if (!desc || !desc->GetDescriptorString(text, /*priv=*/true)) continue;
        // Its private keys as the text names them: extended keys and single keys.
        std::string token;
        for (const char c : text + ")") {
            if (std::isalnum(static_cast<unsigned char>(c))) {
                token += c;
                continue;
            }
            if (const CExtKey ext{DecodeExtKey(token)}; ext.key.IsValid()) {
                add(ext.key, token);
            } else if (const CKey key{DecodeSecret(token)}; key.IsValid()) {
                add(key, "");
            }
            token.clear();
        }
    }
    if (const wallet::LegacyDataSPKM* legacy{w.GetLegacyDataSPKM()}) {
        for (const CKeyID& id : legacy->GetKeys()) {
            CKey key;
            if (legacy->GetKey(id, key)) add(key, "");
        }
    }
    return out;
}

/** The files that hold a wallet's bytes: under its folder every file (its database, a
 *  rollback journal, a Berkeley DB environment's logs); a wallet that is a file, that file, its
 *  journal and the logs of the folder's environment. */
inline std::vector<fs::path> WalletFiles(const fs::path& wallet_path)
{
    std::vector<fs::path> files;
    std::error_code ec;
    const auto add_tree{[&](const fs::path& dir) {
        for (fs::recursive_directory_iterator it{dir, ec}, end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec)) files.push_back(it->path());
        }
    }};
    if (fs::is_directory(wallet_path, ec)) {
        add_tree(wallet_path);
        return files;
    }
    for (const fs::path& file : {wallet_path, fs::PathFromString(fs::PathToString(wallet_path) + "-journal")}) {
        if (fs::is_regular_file(file, ec)) files.push_back(file);
    }
    if (fs::is_directory(wallet_path.parent_path() / "database", ec)) add_tree(wallet_path.parent_path() / "database");
    return files;
}

/** Where the files hold a key of `secrets` (PlainSecrets): "file: key id (form)", one a line. */
inline std::string PlainKeysIn(const std::vector<fs::path>& files, const UniValue& secrets, const fs::path& base)
{
    std::string found;
    for (const fs::path& file : files) {
        const std::string bytes{test_util::ReadText(file)};
        for (size_t i = 0; i < secrets.size(); ++i) {
            for (const auto& [at, form] : {std::pair{1, "raw"}, std::pair{2, "WIF"}, std::pair{3, "extended key"}}) {
                const std::vector<unsigned char> needle{ParseHex(secrets[i][at].get_str())};
                if (needle.empty() || bytes.find(std::string(needle.begin(), needle.end())) == std::string::npos) continue;
                std::error_code ec;
                const fs::path shown{fs::relative(file, base, ec)};
                found += strprintf("%s: key %s (%s)\n", fs::PathToString(ec ? file : shown), secrets[i][0].get_str(), form);
            }
        }
    }
    return found;
}

//! The text by which a call says that its file may still hold the keys from before ("...may
//! still hold the earlier unencrypted keys", "...may still hold the earlier keys unencrypted").
inline bool SaysKeysMayRemain(const std::string& text) { return text.find("may still hold the earlier") != std::string::npos; }

} // namespace walletrpc_test

#endif // VORLENT_TEST_WALLETRPC_WRITE_FAULT_SWEEP_H
