// The wallet following the chain, timed in turns with its reference on this thread's processor
// time in the same iterations.
//
// Wallet/BlockConnected: a block of 2,000 transactions that concern nobody, through
// blockConnected, on a wallet of 10,000 records against the same on a wallet of 100 records.
// Each transaction costs salted hash lookups (its inputs in the spends index and the records,
// its outputs in the script map), whose larger tables miss the cache more often; a walk over
// the records would make the ratio grow with their number.
//
// Wallet/GetBalance: a warm-cache balance over 10,000 confirmed records against a bare loop
// over the same records reading what no balance can avoid: each record's state, its
// transaction's input count (the coinbase test) and its two cached available credits.
#include <chainparams.h>
#include <key.h>
#include <random.h>
#include <util/chaintype.h>
#include <wallet/receive.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace {
using namespace wallet;

std::unique_ptr<CWallet> BenchWallet()
{
    auto db = std::make_unique<SQLiteDatabase>(fs::PathFromString(":memory:"), fs::PathFromString(":memory:"), DatabaseOptions{}, true);
    auto wallet = std::make_unique<CWallet>(nullptr, "", std::move(db));
    wallet->m_keypool_lookahead = 20;
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x42}));
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    wallet->SetupDescriptorScriptPubKeyMans(master);
    wallet->MaybeUpdateBirthTime(0);
    wallet->m_last_block_processed_height = 10;
    return wallet;
}

/** `count` records, each spending a random outpoint into an own script, in the state. */
void AddRecords(CWallet& wallet, int count, const WalletTxState& state, FastRandomContext& rng)
{
    const CScript own{GetScriptForDestination(*wallet.GetNewDestination(OutputType::BECH32, ""))};
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    for (int i = 0; i < count; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(Txid::FromUint256(rng.Random256()), 0));
        mtx.vout.emplace_back(COIN, own);
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        wallet.LoadToWallet(tx->GetHash().ToUint256(), [&](CWalletTx& wtx, bool) {
            wtx.m_tx = tx;
            wtx.m_state = state;
            wtx.nOrderPosition = i;
            return true;
        });
    }
}

void WalletBlockConnected(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    ECC_Context ecc;
    FastRandomContext rng{/*fDeterministic=*/true};
    const int records{BenchSize(10000, 100)};
    auto big = BenchWallet();
    auto small = BenchWallet();
    AddRecords(*big, records, TxStateConfirmed{uint256::ONE, 1, 0}, rng);
    AddRecords(*small, 100, TxStateConfirmed{uint256::ONE, 1, 0}, rng);

    CBlock block;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint());
    coinbase.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (int i = 0; i < BenchSize(2000, 20); ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(Txid::FromUint256(rng.Random256()), 1));
        mtx.vout.emplace_back(COIN, GetScriptForDestination(WitnessV0KeyHash(uint160(rng.RandomBytes(20)))));
        block.vtx.push_back(MakeTransactionRef(std::move(mtx)));
    }
    const uint256 hash{block.GetHash()};
    const uint256 prev{uint256::ONE};
    interfaces::BlockInfo info{hash};
    info.prev_hash = &prev;
    info.height = 11;
    info.data = &block;
    info.max_chain_time = 1'700'000'000;

    std::vector<double> ratios;
    std::vector<double> reference_us;
    bool big_first{true};
    for (auto _ : state) {
        double big_seconds{0};
        double small_seconds{0};
        for (int side = 0; side < 2; ++side) {
            const bool big_side{(side == 0) == big_first};
            if (!big_side) state.PauseTiming();
            const double t0{ThreadSeconds()};
            (big_side ? *big : *small).blockConnected(ChainstateRole::NORMAL, info);
            (big_side ? big_seconds : small_seconds) = ThreadSeconds() - t0;
            if (!big_side) state.ResumeTiming();
        }
        big_first = !big_first;
        ratios.push_back(big_seconds / small_seconds);
        reference_us.push_back(small_seconds * 1e6);
    }
    {
        std::lock_guard<RecursiveMutex> lock(big->m_wallet_mutex);
        if (big->mapWallet.size() != static_cast<size_t>(records)) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(block.vtx.size()));
    state.counters["x_100_records"] = MedianRatio(std::move(ratios));
    state.counters["reference_us"] = MedianRatio(std::move(reference_us));
}

void WalletGetBalance(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    ECC_Context ecc;
    FastRandomContext rng{/*fDeterministic=*/true};
    const int records{BenchSize(10000, 100)};
    auto wallet = BenchWallet();
    AddRecords(*wallet, records, TxStateConfirmed{uint256::ONE, 1, 0}, rng);
    const CAmount expected{records * COIN};
    if (GetBalance(*wallet).m_mine_trusted != expected) std::abort();

    const auto bare_visit = [&] {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        CAmount seen{0};
        for (const auto& [id, wtx] : wallet->mapWallet) {
            const CachedAmount& credit = wtx.m_cached_amounts[CWalletTx::AMOUNT_AVAILABLE_CREDIT];
            seen += static_cast<CAmount>(wtx.m_state.index()) + static_cast<CAmount>(wtx.m_tx->vin.size());
            seen += credit.m_values[ISMINE_SPENDABLE] + credit.m_values[ISMINE_WATCH_ONLY];
        }
        return seen;
    };
    std::vector<double> ratios;
    std::vector<double> reference_us;
    bool balance_first{true};
    for (auto _ : state) {
        double balance_seconds{0};
        double reference_seconds{0};
        for (int side = 0; side < 2; ++side) {
            const bool balance_side{(side == 0) == balance_first};
            if (!balance_side) state.PauseTiming();
            const double t0{ThreadSeconds()};
            const CAmount seen{balance_side ? GetBalance(*wallet).m_mine_trusted : bare_visit()};
            (balance_side ? balance_seconds : reference_seconds) = ThreadSeconds() - t0;
            if (!balance_side) state.ResumeTiming();
            // State index 0 (confirmed) and one input each.
            if (seen != (balance_side ? expected : expected + records)) std::abort();
        }
        balance_first = !balance_first;
        ratios.push_back(balance_seconds / reference_seconds);
        reference_us.push_back(reference_seconds * 1e6);
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.counters["x_bare_visit"] = MedianRatio(std::move(ratios));
    state.counters["reference_us"] = MedianRatio(std::move(reference_us));
}
} // namespace

BENCHMARK(WalletBlockConnected)->Name("Wallet/BlockConnected")->Unit(benchmark::kMicrosecond);
BENCHMARK(WalletGetBalance)->Name("Wallet/GetBalance")->Unit(benchmark::kMicrosecond);
