// The GUI's wallet interface, timed in turns with its reference on this thread's processor time
// in the same iterations.
//
// WalletIface/GetWalletTxs: getWalletTxs of a wallet of 10,000 records (one foreign input, an
// own output and a foreign one each) against 10,000 BuildWalletTx calls on the same entries
// under one hold of the wallet lock: the record building that no caller of the interface
// avoids. What the interface adds is the ordered set of the records. Both sides run on warm
// amount caches.
#include <chainparams.h>
#include <interfaces/wallet.h>
#include <key.h>
#include <random.h>
#include <util/chaintype.h>
#include <wallet/context.h>
#include <wallet/interface_records.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace {
using namespace wallet;

std::shared_ptr<CWallet> IfaceBenchWallet(int records, FastRandomContext& rng)
{
    auto db = std::make_unique<SQLiteDatabase>(fs::PathFromString(":memory:"), fs::PathFromString(":memory:"), DatabaseOptions{}, true);
    auto wallet = std::make_shared<CWallet>(nullptr, "", std::move(db));
    wallet->m_keypool_lookahead = 20;
    wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS);
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x24}));
    {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        wallet->SetupDescriptorScriptPubKeyMans(master);
        wallet->MaybeUpdateBirthTime(0);
        wallet->m_last_block_processed_height = 10;
    }
    const CScript own{GetScriptForDestination(*wallet->GetNewDestination(OutputType::BECH32, "bench"))};
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    for (int i = 0; i < records; ++i) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint(Txid::FromUint256(rng.Random256()), 0));
        mtx.vout.emplace_back(COIN, own);
        mtx.vout.emplace_back(COIN / 2, GetScriptForDestination(WitnessV0KeyHash(uint160(rng.RandomBytes(20)))));
        const CTransactionRef tx{MakeTransactionRef(std::move(mtx))};
        wallet->LoadToWallet(tx->GetHash().ToUint256(), [&](CWalletTx& wtx, bool) {
            wtx.m_tx = tx;
            wtx.m_state = TxStateConfirmed{uint256::ONE, 1, i};
            wtx.nOrderPosition = i;
            return true;
        });
    }
    return wallet;
}

void WalletIfaceGetWalletTxs(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    ECC_Context ecc;
    FastRandomContext rng{/*fDeterministic=*/true};
    const int records{BenchSize(10000, 100)};
    const std::shared_ptr<CWallet> wallet{IfaceBenchWallet(records, rng)};
    WalletContext context;
    const std::unique_ptr<interfaces::Wallet> iface{interfaces::MakeWallet(context, wallet)};

    const auto build_each = [&] {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        CAmount credit{0};
        for (const auto& [id, wtx] : wallet->mapWallet) {
            const interfaces::WalletTx record{BuildWalletTx(*wallet, wtx)};
            credit += record.credit;
        }
        return credit;
    };
    const auto through_interface = [&] {
        CAmount credit{0};
        for (const interfaces::WalletTx& record : iface->getWalletTxs()) credit += record.credit;
        return credit;
    };
    // Warm caches, and both sides see every record.
    const CAmount expected{records * COIN};
    if (build_each() != expected || through_interface() != expected) std::abort();

    std::vector<double> ratios;
    std::vector<double> reference_us;
    bool iface_first{true};
    for (auto _ : state) {
        double iface_seconds{0};
        double reference_seconds{0};
        for (int side = 0; side < 2; ++side) {
            const bool iface_side{(side == 0) == iface_first};
            if (!iface_side) state.PauseTiming();
            const double t0{ThreadSeconds()};
            const CAmount seen{iface_side ? through_interface() : build_each()};
            (iface_side ? iface_seconds : reference_seconds) = ThreadSeconds() - t0;
            if (!iface_side) state.ResumeTiming();
            if (seen != expected) std::abort();
        }
        iface_first = !iface_first;
        ratios.push_back(iface_seconds / reference_seconds);
        reference_us.push_back(reference_seconds * 1e6);
    }
    state.SetItemsProcessed(state.iterations() * records);
    state.counters["x_build_each"] = MedianRatio(std::move(ratios));
    state.counters["reference_us"] = MedianRatio(std::move(reference_us));
}
} // namespace

BENCHMARK(WalletIfaceGetWalletTxs)->Name("WalletIface/GetWalletTxs")->Unit(benchmark::kMicrosecond);
