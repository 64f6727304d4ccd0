// The storage move of a legacy wallet against the work no move avoids: the read-only reader's
// open and cursor walk of the same file, and the same records written through one SQLite
// transaction into a fresh file.
#include <chainparams.h>
#include <common/args.h>
#include <streams.h>
#include <util/chaintype.h>
#include <util/fs.h>
#include <util/translation.h>
#include <wallet/bdb_ro.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <test/util/tempdir.h>

#include <benchmark/benchmark.h>

#include "bdb_file.h"
#include "timing.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {
// Each turn times both sides on wall-clock time, one after the other, each on its own copy of the
// source file. An iteration keeps the fastest time of each side and yields one ratio; the median
// of those ratios is reported.
void MigrateToSQLite(benchmark::State& state)
{
    const size_t n = BenchSize<size_t>(20000, 200);
    // The SQLite file carries the chain's message start.
    SelectParams(ChainType::REGTEST);
    test_util::TempDir dir;
    // This setting is process-wide, so it is undone at the end of the function.
    gArgs.ForceSetArg("-walletdir", fs::PathToString(dir.path()));
    gArgs.ClearPathCache();
    const fs::path source = dir.path() / "source.dat";
    MakeLoadToolFile(source, n);
    int round = 0;
    // A fresh copy of the legacy file for each side of each turn, made outside the timing.
    const auto fresh = [&](const std::string& name) {
        // Returns the directory, not the file inside it: a wallet is named by its directory, with
        // the data in wallet.dat.
        const fs::path wallet_dir = dir.path() / name;
        fs::create_directories(wallet_dir);
        fs::copy_file(source, wallet_dir / "wallet.dat", fs::copy_options::overwrite_existing);
        return wallet_dir;
    };
    std::vector<double> ratios;
    double reference_best = 1e30;
    for (auto _ : state) {
        double move_best = 1e30, bare_best = 1e30;
        for (int turn = 0; turn < BenchRounds(); ++turn) {
            const std::string bare_name = "bare" + std::to_string(round);
            const std::string move_name = "move" + std::to_string(round);
            // The counter runs on across turns and iterations, so no directory name is used twice:
            // the first turn uses bare0 and move0, the next bare1 and move1.
            ++round;
            const fs::path bare_dir = fresh(bare_name);
            fresh(move_name);

            auto start = std::chrono::steady_clock::now();
            {
                wallet::BerkeleyRODatabase db{bare_dir / "wallet.dat"};
                std::vector<std::pair<SerializeData, SerializeData>> records;
                auto batch = db.MakeBatch();
                auto cursor = batch->GetNewCursor();
                DataStream key, value;
                while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
                    // The bytes are copied out because the next step of the cursor reuses both
                    // streams.
                    records.emplace_back(SerializeData{key.begin(), key.end()}, SerializeData{value.begin(), value.end()});
                }
                // The cursor is released before the batch it came from, and both before writing
                // starts.
                cursor.reset();
                batch.reset();
                wallet::DatabaseOptions options;
                options.must_create = true;
                wallet::DatabaseStatus status;
                bilingual_str error;
                auto sqlite = wallet::MakeSQLiteDatabase(dir.path() / (bare_name + "_new"), options, status, error);
                if (!sqlite) std::abort();
                auto out = sqlite->MakeBatch();
                out->TxnBegin();
                for (const auto& [k, v] : records) out->Write(Span<const std::byte>{k}, Span<const std::byte>{v});
                out->TxnCommit();
            }
            // The block above has closed by now, so releasing the databases and the buffered
            // records counts towards the time, as it does on the other side.
            bare_best = std::min(bare_best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

            start = std::chrono::steady_clock::now();
            {
                wallet::DatabaseOptions options;
                options.must_exist = true;
                wallet::DatabaseStatus status;
                bilingual_str error;
                auto db = wallet::MakeBerkeleyRODatabase(dir.path() / move_name, options, status, error);
                if (!db) std::abort();
                wallet::CWallet wallet{nullptr, move_name, std::move(db)};
                // The migration runs with the wallet's mutex held. The lock is declared after the
                // wallet, so it is released before the wallet is destroyed.
                std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
                if (!wallet.MigrateToSQLite(error)) std::abort();
            }
            move_best = std::min(move_best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            fs::remove_all(dir.path() / bare_name);
            fs::remove_all(dir.path() / (bare_name + "_new"));
            fs::remove_all(dir.path() / move_name);
        }
        // The two minima may come from different turns. Best times of 0.30 s for the move and 0.20
        // s for the bare work give 1.5.
        ratios.push_back(move_best / bare_best);
        reference_best = std::min(reference_best, bare_best);
    }
    state.counters["x_read_and_write"] = MedianRatio(std::move(ratios));
    state.counters["reference_ms"] = reference_best * 1000;
    // Drops the forced value so that later benchmarks in this process don't look for wallets in
    // this run's temporary directory.
    gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("walletdir"); });
    gArgs.ClearPathCache();
}
} // namespace

BENCHMARK(MigrateToSQLite)->Name("Wallet/MigrateToSQLite")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
