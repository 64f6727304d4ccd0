// Wallet/Unlock: unlocking an encrypted seeded descriptor wallet (eight managers) with its
// passphrase, against one bare derivation of the crypter's key from the passphrase with the
// stored iteration count plus one decryption of the master key: the work no unlock avoids.
// The count is calibrated as encryption does it, so each side takes about 100 ms.
#include <chainparams.h>
#include <key.h>
#include <util/chaintype.h>
#include <wallet/crypter.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdlib>
#include <memory>
#include <vector>

namespace {
void WalletUnlock(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    ECC_Context ecc;
    const SecureString passphrase{"bench passphrase"};
    auto db = std::make_unique<wallet::SQLiteDatabase>(fs::PathFromString(":memory:"), fs::PathFromString(":memory:"), wallet::DatabaseOptions{}, true);
    wallet::CWallet wallet(nullptr, "", std::move(db));
    wallet.m_keypool_lookahead = BenchSize(1000, 10);
    wallet.InitWalletFlags(wallet::WALLET_FLAG_DESCRIPTORS);
    {
        CExtKey master;
        master.SetSeed(std::vector<std::byte>(32, std::byte{0x42}));
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        wallet.SetupDescriptorScriptPubKeyMans(master);
    }
    if (!wallet.EncryptWallet(passphrase)) std::abort();
    // The first unlock upgrades the descriptor caches once; the timed ones do not.
    if (!wallet.Unlock(passphrase) || !wallet.Lock()) std::abort();
    const wallet::CMasterKey master_key{wallet.m_master_keys.begin()->second};

    const auto bare = [&] {
        wallet::CCrypter crypter;
        wallet::CKeyingMaterial plain;
        return crypter.SetKeyFromPassphrase(passphrase, master_key.vchSalt, master_key.nDeriveIterations, master_key.nDerivationMethod) &&
               crypter.Decrypt(master_key.vchCryptedKey, plain);
    };
    std::vector<double> ratios;
    bool wallet_first{true};
    for (auto _ : state) {
        double wallet_seconds{0};
        double reference_seconds{0};
        for (int side = 0; side < 2; ++side) {
            const bool wallet_side{(side == 0) == wallet_first};
            if (!wallet_side) state.PauseTiming();
            const double t0{ThreadSeconds()};
            const bool ok{wallet_side ? wallet.Unlock(passphrase) : bare()};
            (wallet_side ? wallet_seconds : reference_seconds) = ThreadSeconds() - t0;
            if (!ok) std::abort();
            if (wallet_side) {
                state.PauseTiming();
                wallet.Lock();
                state.ResumeTiming();
            } else {
                state.ResumeTiming();
            }
        }
        wallet_first = !wallet_first;
        ratios.push_back(wallet_seconds / reference_seconds);
    }
    state.counters["x_bare_derivation"] = MedianRatio(std::move(ratios));
}
} // namespace

BENCHMARK(WalletUnlock)->Name("Wallet/Unlock")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1));
