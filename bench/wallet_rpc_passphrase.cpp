// WalletRpc/WalletPassphrase: walletpassphrase through the node's RPC table on an encrypted
// descriptor wallet whose key pools are full, against one key derivation from the passphrase at
// the wallet's stored round count and one decryption of its master key: the work no unlock
// avoids. The command's share beside it: the wallet lookup, the check of every key manager's
// keys against the master key, the key pool top-up that finds nothing to do, the relock job.
#include <test/walletrpc/wallet_rpc_node.h>

#include <rpc/server.h>
#include <support/allocators/secure.h>
#include <sync.h>
#include <wallet/crypter.h>
#include <wallet/wallet.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace {
/** Timers that never fire: the relock jobs wait here until the next call replaces them. */
class PassphraseBenchTimers final : public RPCTimerInterface
{
public:
    const char* Name() override { return "bench"; }
    RPCTimerBase* NewTimer(std::function<void()>&, int64_t) override { return new RPCTimerBase; }
};

void WalletRpcWalletPassphrase(benchmark::State& state)
{
    walletrpc_test::WalletRpcNode node;
    PassphraseBenchTimers timers;
    RPCSetTimerInterface(&timers);
    node.Call("createwallet", walletrpc_test::JsonArgs("enc", false, false, "bench passphrase"));
    const std::shared_ptr<wallet::CWallet> wallet{node.GetWallet("enc")};
    const SecureString passphrase{"bench passphrase"};
    wallet::CMasterKey master_key;
    {
        std::lock_guard<RecursiveMutex> lock{wallet->m_wallet_mutex};
        if (wallet->m_master_keys.size() != 1) std::abort();
        master_key = wallet->m_master_keys.begin()->second;
    }

    const AlternatingTurns turns{AlternateSides(
        state,
        [&] {
            const auto start{std::chrono::steady_clock::now()};
            node.CallWallet("enc", "walletpassphrase", walletrpc_test::JsonArgs("bench passphrase", 1000));
            const double seconds{WallSecondsSince(start)};
            state.PauseTiming();
            if (wallet->IsLocked()) std::abort();
            node.CallWallet("enc", "walletlock");
            state.ResumeTiming();
            return seconds;
        },
        [&] {
            const auto start{std::chrono::steady_clock::now()};
            wallet::CCrypter crypter;
            wallet::CKeyingMaterial plain;
            if (!crypter.SetKeyFromPassphrase(passphrase, master_key.vchSalt, master_key.nDeriveIterations, master_key.nDerivationMethod) ||
                !crypter.Decrypt(master_key.vchCryptedKey, plain)) {
                std::abort();
            }
            return WallSecondsSince(start);
        })};
    RPCUnsetTimerInterface(&timers);
    state.counters["x_derive_decrypt"] = turns.median_ratio;
    state.counters["derive_decrypt_ms"] = 1000 * turns.reference_mean_seconds;
    state.counters["rounds"] = static_cast<double>(master_key.nDeriveIterations);
}
} // namespace

BENCHMARK(WalletRpcWalletPassphrase)->Name("WalletRpc/WalletPassphrase")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(20, 1));
