/*
 * Exercises the wallet's notification command and its locking under concurrent use. Two tests let
 * the command run small shell scripts that log to files in the node's data directory, wait until
 * no notification is pending, and then read the logs. The last one runs balance readers, a
 * committing thread and block submission side by side, and checks states and balances once the
 * threads are joined.
 */
#include <test/walletnode/track_node.h>

#include <common/system.h>
#include <wallet/receive.h>
#include <wallet/walletnotify.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using walletnode_test::FileLines;
using walletnode_test::TrackNode;

namespace {
// The stream closes on return, so the text is written out before a shell reads it. No execute
// permission is set, which is why callers start the script with "sh" and the path.
fs::path WriteScript(const fs::path& path, const std::string& body)
{
    std::ofstream out{path};
    out << "#!/bin/sh\n" << body;
    return path;
}
} // namespace

TEST(WalletNotifyThreads, WalletNamesReachTheShellAsOneArgument)
{
    TrackNode node;
    const fs::path out{node.DataDir() / "args"};
    // Each argument in brackets, one line per run.
    const fs::path script{WriteScript(node.DataDir() / "args.sh", "out=\"$1\"; shift; line=''; for a in \"$@\"; do line=\"$line[$a]\"; done; echo \"$line\" >> \"$out\"\n")};
    // Names with spaces, quotes, a command substitution and the placeholders themselves. For the
    // name "%s" the expected line is "[%s][txid]": text put in for %w must not be expanded a
    // second time.
    const std::vector<std::string> names{"w 2'$(touch pwned)", "%s", "a%wb", "q\"uote", "it's"};
    std::vector<std::string> expected;
    // The transactions have equal outputs and no inputs, so a new lock time gives each its own id.
    uint32_t lock_time{1};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        auto wallet = node.MakeWallet(name);
        // The script takes the log path as its first argument and shifts it away, so only %w and
        // %s end up in brackets. Here %w stands unquoted, so the substitution itself must do the
        // quoting.
        wallet->m_walletnotify_command = "sh " + ShellEscape(fs::PathToString(script)) + " " + ShellEscape(fs::PathToString(out)) + " %w %s";
        const auto tx = node.Unsigned({}, {{CScript() << OP_TRUE, 1}}, lock_time++);
        ASSERT_TRUE(wallet->AddToWallet(tx, TxStateInactive{}));
        expected.push_back("[" + name + "][" + tx->GetHash().ToString() + "]");
    }
    // Commands run apart from this thread; reading the log earlier could miss lines.
    WaitForWalletNotifyIdle();
    const std::vector<std::string> lines{FileLines(out)};
    // Runs may finish in any order, but a repeated or missing one still has to show, hence
    // multisets.
    EXPECT_EQ(std::multiset<std::string>(lines.begin(), lines.end()), std::multiset<std::string>(expected.begin(), expected.end()));
    // The file would appear in the working directory if the shell had carried out the substitution
    // in the first name.
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    EXPECT_FALSE(fs::exists(node.DataDir() / "pwned"));
}

TEST(WalletNotifyThreads, TwoHundredInOneBlockRunAtMostFourAtOnce)
{
    TrackNode node;
    CWallet& w = node.W();
    const fs::path dir{node.DataDir() / "runs"};
    fs::create_directories(dir);
    // Each run marks itself running, writes how many runs are marked, and clears its mark.
    const fs::path script{WriteScript(node.DataDir() / "count.sh",
                                      "d=\"$1\"\n: > \"$d/run.$2\"\nn=$(ls \"$d\" | grep -c '^run\\.')\necho \"$2 $n\" >> \"$d/log\"\nrm \"$d/run.$2\"\n")};
    w.m_walletnotify_command = "sh " + ShellEscape(fs::PathToString(script)) + " " + ShellEscape(fs::PathToString(dir)) + " %s";

    const CScript recv{node.Receive()};
    const COutPoint coin{node.FreshCoin()};
    const int count{200};
    // The division rounds down, so the 200 outputs together leave at least 10'000 of the coin's
    // value over.
    const CAmount each{(node.Value(coin) - 10'000) / count};
    std::vector<test_chain::OutputSpec> fan(count, test_chain::OutputSpec{test_chain::OutputKind::P2WPKH, each});
    const auto fanout = node.Keep(node.m_builder.Spend({coin}, fan));
    std::vector<CTransactionRef> txs{fanout};
    std::set<std::string> paid;
    for (uint32_t i = 0; i < count; ++i) {
        txs.push_back(node.Pay({{recv, each - 2000}}, {{fanout->GetHash(), i}}));
        // The fan-out is left out: its outputs do not pay the wallet, so 200 runs are expected for
        // the 201 transactions.
        paid.insert(txs.back()->GetHash().ToString());
    }
    node.Mine(txs);
    WaitForWalletNotifyIdle();

    std::set<std::string> seen;
    int most{0};
    for (const std::string& line : FileLines(dir / "log")) {
        const size_t blank{line.find(' ')};
        ASSERT_NE(blank, std::string::npos) << line;
        seen.insert(line.substr(0, blank));
        // A run makes its mark before counting, so it counts itself and the lowest reading is 1.
        most = std::max(most, std::stoi(line.substr(blank + 1)));
    }
    // 200 lines together with 200 distinct ids mean that each payment was notified exactly once.
    EXPECT_EQ(FileLines(dir / "log").size(), static_cast<size_t>(count));
    EXPECT_EQ(seen, paid);
    EXPECT_GE(most, 1);
    EXPECT_LE(most, WALLETNOTIFY_MAX_WORKERS);
}

// Blocks reach the wallet on the scheduler thread while two threads read balances and wait
// for the wallet to catch up, and a third commits payments to the pool with the wallet lock
// held, as sending does.
TEST(WalletTrackThreads, BlocksBalancesWaitsAndCommits)
{
    TrackNode node;
    CWallet& w = node.W();
    const CScript recv{node.Receive()};
    const int rounds{10};
    std::vector<CTransactionRef> commits;
    for (int i = 0; i < rounds; ++i) commits.push_back(node.Pay({{recv, COIN}}));
    std::vector<CTransactionRef> paid;
    std::vector<std::shared_ptr<const CBlock>> blocks;
    // The blocks are built in advance but not submitted, so the builder is not used while the
    // threads run. The commits are in none of them and must end in the pool.
    for (int i = 0; i < rounds; ++i) {
        paid.push_back(node.Pay({{recv, 2 * COIN}}));
        blocks.push_back(node.m_builder.Mine({paid.back()}));
    }

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    const auto reader = [&] {
        while (!done) {
            const Balance balance{GetBalance(w)};
            if (balance.m_mine_trusted < 0 || balance.m_mine_untrusted_pending < 0) ADD_FAILURE();
            // Called without the wallet lock, since the scheduler thread needs that lock to hand
            // over the blocks being waited for.
            w.BlockUntilSyncedToCurrentChain();
            ++reads;
        }
    };
    std::thread first{reader};
    std::thread second{reader};
    std::thread committer{[&] {
        for (const auto& tx : commits) {
            // Held over both steps, so no reader gets the lock between the wallet's record and the
            // broadcast.
            std::lock_guard<RecursiveMutex> lock(w.m_wallet_mutex);
            if (!w.AddToWallet(tx, TxStateInactive{})) ADD_FAILURE();
            std::string error;
            if (!w.chain().broadcastTransaction(tx, 0, false, error)) ADD_FAILURE() << error;
        }
    }};
    for (const auto& block : blocks) EXPECT_TRUE(node.Submit(block));
    committer.join();
    // Comes after the join so that the events of the last commits are queued too; the states
    // checked below depend on their delivery.
    node.SyncEvents();
    // Set only now, which keeps the readers running until the last event is handled.
    done = true;
    first.join();
    second.join();

    for (int i = 0; i < rounds; ++i) {
        EXPECT_EQ(node.State(paid[i]), strprintf("Confirmed (block=%s, height=%d, index=1)", blocks[i]->GetHash().ToString(), node.Lookup(blocks[i]->GetHash())->nHeight));
        EXPECT_EQ(node.State(commits[i]), "InMempool");
    }
    const Balance balance{GetBalance(w)};
    // Ten confirmed payments of 2 coins give 20 trusted; the ten pool payments of 1 coin come from
    // outside the wallet and stay pending.
    EXPECT_EQ(balance.m_mine_trusted, rounds * 2 * COIN);
    EXPECT_EQ(balance.m_mine_untrusted_pending, rounds * COIN);
    EXPECT_GT(reads.load(), 0);
}
