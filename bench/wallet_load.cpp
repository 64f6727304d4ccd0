// Wallet/Load: CWallet::Create without a chain on a blank wallet file with private keys
// disabled (no managers to expand) holding 10,000 "tx" records, against a bare cursor walk over
// the same records that deserialises each into a CWalletTx: the reads no load avoids. Both
// sides open the file; the wallet's release (a flush) is not timed.
#include <chainparams.h>
#include <common/args.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <test/util/tempdir.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/sqlite.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

namespace {
// Aborts instead of returning null, so the callers below use the handle unchecked. The fill and
// both timed sides go through here, which gives them the same database options.
std::unique_ptr<wallet::WalletDatabase> OpenFile(const fs::path& path)
{
    wallet::DatabaseOptions options;
    // Commits don't wait for the disk to sync. That is acceptable for a throwaway file and keeps
    // the fill quick.
    options.unsafe_sync = true;
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::MakeSQLiteDatabase(path, options, status, error);
    if (!db) std::abort();
    return db;
}

void WalletLoad(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    const int records{BenchSize(10000, 100)};
    test_util::TempDir dir;
    const fs::path path{dir.path() / "w"};
    {
        // The inner scope ends the wallet's hold on the file before a timed side opens it. The
        // batch is declared after the wallet, so it is destroyed first, while its database still
        // exists.
        wallet::CWallet wallet(nullptr, "", OpenFile(path));
        wallet.InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_BLANK_WALLET | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS);
        wallet::WalletBatch batch(wallet.GetDatabase());
        // One transaction spans the whole fill; without it each record would be committed on its
        // own.
        if (!batch.TxnBegin()) std::abort();
        for (int i = 0; i < records; ++i) {
            CMutableTransaction mtx;
            // The differing output index gives each transaction its own hash. Records are keyed by
            // that hash, so equal ones would overwrite each other and the count checks would fail.
            mtx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), static_cast<uint32_t>(i)));
            mtx.vout.emplace_back(1000 + i, CScript() << OP_TRUE);
            wallet::CWalletTx wtx(MakeTransactionRef(std::move(mtx)), wallet::TxStateInactive{});
            wtx.nOrderPosition = i;
            if (!batch.WriteTx(wtx)) std::abort();
        }
        if (!batch.TxnCommit()) std::abort();
    }

    ArgsManager args;
    wallet::WalletContext context;
    context.args = &args;
    const auto load = [&] {
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        return wallet::CWallet::Create(context, "", OpenFile(path), 0, error, warnings);
    };
    const auto bare_walk = [&] {
        auto db = OpenFile(path);
        auto batch = db->MakeBatch();
        DataStream prefix;
        // The string is serialised with its length first, giving the three bytes 02 't' 'x'. The
        // prefix therefore matches only records whose type is exactly "tx", not longer types that
        // begin with those letters.
        prefix << std::string{"tx"};
        auto cursor = batch->GetNewPrefixCursor(prefix);
        // A deque grows without relocating its elements, so each CWalletTx is built in place and
        // stays there.
        std::deque<wallet::CWalletTx> txs;
        DataStream key, value;
        while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) {
            std::string type;
            uint256 hash;
            key >> type >> hash;
            value >> txs.emplace_back(nullptr, wallet::TxStateInactive{});
        }
        return txs.size();
    };

    const AlternatingTurns turns{AlternateSides(
        state,
        [&] {
            const double t0{ThreadSeconds()};
            std::shared_ptr<wallet::CWallet> wallet{load()};
            const double seconds{ThreadSeconds() - t0};
            // The seconds are already taken; the pause keeps the check and the wallet's release
            // out of the benchmark's own clock as well.
            state.PauseTiming();
            if (!wallet || wallet->mapWallet.size() != static_cast<size_t>(records)) std::abort();
            wallet.reset();
            state.ResumeTiming();
            return seconds;
        },
        [&] {
            const double t0{ThreadSeconds()};
            const size_t read{bare_walk()};
            const double seconds{ThreadSeconds() - t0};
            if (read != static_cast<size_t>(records)) std::abort();
            return seconds;
        })};
    state.counters["x_bare_walk"] = turns.median_ratio;
    state.counters["bare_walk_ms"] = 1000 * turns.reference_mean_seconds;
}
} // namespace

BENCHMARK(WalletLoad)->Name("Wallet/Load")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
