// unloadwallet against other threads: one that still holds the wallet, a held rescan
// reservation, and a second unload of the same wallet.

#include <test/walletrpc/wallet_rpc_node.h>

#include <rpc/protocol.h>
#include <univalue/univalue.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;

namespace {
// Tries the condition at least once and yields between tries; after 30 seconds a condition that
// stays false gives false instead of an endless wait.
bool UnloadThreadsWaitFor(const std::function<bool()>& condition)
{
    const auto deadline{std::chrono::steady_clock::now() + std::chrono::seconds{30}};
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}
} // namespace

TEST(WalletUnloadThreads, ReturnsOnlyOnceTheLastHolderDroppedTheWallet)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("w"));
    std::shared_ptr<CWallet> held{node.GetWallet("w")};
    // Watches for the deletion without counting as a holder itself.
    const std::weak_ptr<CWallet> weak{held};

    std::atomic<bool> returned{false};
    bool deleted_at_return{false};
    std::thread unload{[&] {
        node.Call("unloadwallet", JsonArgs("w"));
        // Sampled on the unloading thread as soon as the call is back. A plain bool is enough,
        // since the test reads it only after the join.
        deleted_at_return = weak.expired();
        returned = true;
    }};
    // Out of the list, and waited for.
    ASSERT_TRUE(UnloadThreadsWaitFor([&] {
        // The mutex covers the read of the unloading set. Both halves must hold: the name is gone
        // from the list, yet its unload is still pending.
        std::lock_guard<Mutex> lock{g_wallet_unload_mutex};
        return !node.GetWallet("w") && g_wallets_unloading.contains("w");
    }));
    // The holder keeps it a while longer; the unload must not answer meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    EXPECT_FALSE(returned);
    // Must come before the join: the unload waits for this reference, so joining first would hang.
    held.reset();
    unload.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(deleted_at_return);
}

TEST(WalletUnloadThreads, TwoUnloadsOfOneWalletEndInOneSuccess)
{
    WalletRpcNode node;
    node.Call("createwallet", JsonArgs("w"));
    for (int round = 0; round < 4; ++round) {
        if (round > 0) node.Call("loadwallet", JsonArgs("w"));
        // Each thread writes its own element, read only after both joins, so no lock is needed.
        UniValue errors[2];
        std::thread first{[&] { errors[0] = node.Error("unloadwallet", JsonArgs("w")); }};
        std::thread second{[&] { errors[1] = node.Error("unloadwallet", JsonArgs("w")); }};
        first.join();
        second.join();
        // A null error is a success: one null and one refusal add up to 1, two successes to 2.
        const int successes{errors[0].isNull() + errors[1].isNull()};
        EXPECT_EQ(successes, 1) << errors[0].write() << " " << errors[1].write();
        for (const UniValue& error : errors) {
            if (error.isNull()) continue;
            const int code{error["code"].getInt<int>()};
            EXPECT_TRUE(code == RPC_ERR_WALLET || code == RPC_ERR_MISC || code == RPC_ERR_WALLET_NOT_FOUND) << error.write();
        }
        EXPECT_FALSE(node.GetWallet("w"));
    }
}
