// WalletRpc/BackupWallet: backupwallet through the node's RPC table of a 20 MB descriptor wallet
// among 50 loaded, against the storage's own backup of the same database to a fresh path (the
// copy no call avoids). The command's share beside it: the wallet lookup, the wait for the
// chain, the checks that the destination is no loaded wallet's file.
#include <test/walletrpc/wallet_rpc_node.h>

#include <util/fs.h>
#include <wallet/db.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {
void WalletRpcBackupWallet(benchmark::State& state)
{
    const int wallets{BenchSize(50, 3)};
    const int filler_records{BenchSize(20'000, 100)};
    walletrpc_test::WalletRpcNode node;
    for (int i = 1; i < wallets; ++i) {
        node.Call("createwallet", walletrpc_test::JsonArgs("other" + std::to_string(i), true, true));
    }
    node.Call("createwallet", walletrpc_test::JsonArgs("big"));
    wallet::WalletDatabase& database{node.GetWallet("big")->GetDatabase()};
    {
        // About 1 kB a record: the file grows to about 20 MB.
        std::unique_ptr<wallet::DatabaseBatch> batch{database.MakeBatch()};
        if (!batch->TxnBegin()) std::abort();
        const std::vector<unsigned char> blob(1000, 0x5a);
        for (int i = 0; i < filler_records; ++i) {
            if (!batch->Write(std::make_pair(std::string{"benchfill"}, i), blob)) std::abort();
        }
        if (!batch->TxnCommit()) std::abort();
    }
    const fs::path out{node.DataDir() / "backups"};
    fs::create_directories(out);
    const std::string target{fs::PathToString(out / "rpc.dat")};
    const std::string reference_target{fs::PathToString(out / "storage.dat")};

    const AlternatingTurns turns{AlternateSides(
        state,
        [&] {
            state.PauseTiming();
            fs::remove(target);
            state.ResumeTiming();
            const auto start{std::chrono::steady_clock::now()};
            node.CallWallet("big", "backupwallet", walletrpc_test::JsonArgs(target));
            return WallSecondsSince(start);
        },
        [&] {
            fs::remove(reference_target);
            const auto start{std::chrono::steady_clock::now()};
            if (!database.Backup(reference_target)) std::abort();
            return WallSecondsSince(start);
        })};
    if (fs::file_size(target) != fs::file_size(reference_target)) std::abort();
    state.counters["x_storage_backup"] = turns.median_ratio;
    state.counters["storage_backup_ms"] = 1000 * turns.reference_mean_seconds;
    state.counters["file_mb"] = static_cast<double>(fs::file_size(reference_target)) / 1e6;
}
} // namespace

BENCHMARK(WalletRpcBackupWallet)->Name("WalletRpc/BackupWallet")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
