// The wallet controller and its activities over the real wallet loader: descriptor wallets in
// SQLite files, created, loaded and unloaded through the GUI or by RPC behind its back.
#include <qt/walletcontroller.h>

#include <qt/walletmodel.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/walletrpc/wallet_rpc_node.h>

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>
#include <string>

using namespace qt_test;
using walletrpc_test::JsonArgs;

namespace {
struct RealControllerFixture {
    RealWallets real;
    QSignalSpy added{&real.controller(), &WalletController::walletAdded};
    QSignalSpy removed{&real.controller(), &WalletController::walletRemoved};
};
} // namespace

TEST(WalletControllerReal, RpcLoadsAndUnloadsReachTheControllerAsOneModelEach)
{
    RealControllerFixture f;
    WalletModel* a{f.real.Create("a")};
    ASSERT_TRUE(a);
    EXPECT_EQ(f.added.count(), 1); // the load notification and the creator's hand-over: one model
    EXPECT_EQ(a->wallet().getWalletName(), "a");
    EXPECT_EQ(a->getEncryptionStatus(), WalletModel::Unencrypted);

    // A remote createwallet, on a thread of its own as the RPC server's: its notification makes the model.
    ASSERT_TRUE(OnOtherThread([&] { f.real.rpc().Call("createwallet", JsonArgs("b", false, false, "secret")); }));
    ASSERT_EQ(f.added.count(), 2);
    WalletModel* b{f.real.Model("b")};
    ASSERT_TRUE(b);
    EXPECT_EQ(b->getEncryptionStatus(), WalletModel::Locked);
    EXPECT_EQ(f.real.controller().listWalletDir(),
              (std::map<std::string, std::pair<bool, std::string>>{{"a", {true, "sqlite"}}, {"b", {true, "sqlite"}}}));

    // A remote unloadwallet returns once the wallet is gone, which needs the GUI to let go of its model.
    ASSERT_TRUE(OnOtherThread([&] { f.real.rpc().Call("unloadwallet", JsonArgs("b")); }));
    EXPECT_EQ(f.removed.count(), 1);
    EXPECT_FALSE(f.real.Model("b"));
    EXPECT_EQ(f.real.controller().listWalletDir(),
              (std::map<std::string, std::pair<bool, std::string>>{{"a", {true, "sqlite"}}, {"b", {false, "sqlite"}}}));

    ASSERT_TRUE(f.real.Close(a));
    EXPECT_EQ(f.removed.count(), 2);
    EXPECT_TRUE(f.real.loader().getWallets().empty());
    // Closed from the GUI, loaded again: the file is free.
    WalletModel* again{f.real.Open("a")};
    ASSERT_TRUE(again);
    EXPECT_EQ(f.added.count(), 3);
}
