// The main window over the in-process node's real interface and the real wallet controller
// over real descriptor wallets: wallets loaded by RPC reach the selector and the title, mined
// and paid coins reach the overview and a notice, the window's backup action writes a file the
// sqlite3 tool finds sound, and the close action unloads the wallet from the node.
#include <qt/vorlentgui.h>

#include <qt/vorlent.h>

#include <key_io.h>
#include <outputtype.h>
#include <qt/modaloverlay.h>
#include <qt/guiutil.h>
#include <qt/networkstyle.h>
#include <qt/overviewpage.h>
#include <qt/platform/desktop.h>
#include <qt/platformstyle.h>
#include <qt/vorlentunits.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/util/tempdir.h>
#include <test/walletrpc/wallet_rpc_node.h>
#include <test/wallet/util/wallet_test_util.h>
#include <wallet/wallet.h>

#include <QAction>
#include <QComboBox>
#include <QDateTime>
#include <QProgressBar>
#include <QPushButton>
#include <QLabel>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace qt_test;
using walletrpc_test::JsonArgs;

namespace {
//! Notifications reach the recording centre while it lives.
struct MwrCentre {
    MwrCentre() { platform::SetNotificationCenterExists(true); }
    ~MwrCentre() { platform::SetNotificationCenterExists(false); }
};
} // namespace

TEST(MainWindowReal, RealWalletsThroughTheWindow)
{
    MwrCentre centre;
    RegisterGuiMetaTypes(); // as the application does: the tip signals are queued
    RealWallets real;
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    std::unique_ptr<const NetworkStyle> net{NetworkStyle::instantiate(ChainType::REGTEST)};
    interfaces::Node& node = real.node();
    interfaces::BlockAndHeaderTipInfo tip;
    tip.block_height = node.getNumBlocks();
    tip.block_time = node.getLastBlockTime();
    node.getHeaderTip(tip.header_height, tip.header_time);
    tip.verification_progress = node.getVerificationProgress();
    {
        VorlentGUI w(node, style.get(), net.get(), real.options().guiOptions());
        w.show();
        w.setClientModel(&real.client(), &tip);
        w.setWalletController(&real.controller(), false);
        EXPECT_EQ(w.walletSelector()->count(), 0);

        // A wallet made through the loader arrives, becomes current and names the window.
        WalletModel* alpha{real.Create("alpha")};
        ASSERT_TRUE(alpha);
        ASSERT_TRUE(RunUntil([&] { return w.walletFrameWidget()->currentWalletModel() == alpha; }));
        EXPECT_EQ(w.windowTitle(), "(VKIV) Vorlent-Kiv Zuve (VKIV) alpha[regtest]");
        // The chain's blocks carry fixed times long past: the window says how far behind it is,
        // the overlay in front and the pages out of reach until the user hides it.
        const QDateTime tip_time = QDateTime::fromSecsSinceEpoch(real.node().getLastBlockTime());
        ASSERT_GE(tip_time.secsTo(QDateTime::currentDateTime()), 5400);
        EXPECT_TRUE(w.modalOverlayWidget()->isLayerVisible());
        EXPECT_FALSE(w.action("sendCoinsAction")->isEnabled());
        EXPECT_TRUE(w.progressBar()->isVisibleTo(&w));
        EXPECT_EQ(w.progressBar()->format(), GUIUtil::formatNiceTimeOffset(tip_time.secsTo(QDateTime::currentDateTime())) + " behind");
        EXPECT_EQ(w.modalOverlayWidget()->form()->newestBlockDate->text(), tip_time.toString());
        w.modalOverlayWidget()->form()->closeButton->click();
        EXPECT_TRUE(w.action("sendCoinsAction")->isEnabled());
        EXPECT_EQ(w.hdStatusIcon()->toolTip(), "HD key generation is <b>enabled</b>");
        EXPECT_FALSE(w.encryptionIcon()->isVisibleTo(&w));

        // A payment: the overview's balance is the wallet's own, and a notice tells of it.
        const size_t notices_before = platform::DeliveredNotifications().size();
        util::Result<CTxDestination> dest{alpha->wallet().getNewDestination(OutputType::BECH32, "rent")};
        ASSERT_TRUE(dest);
        real.PayAndMine(*dest, 2 * COIN);
        OverviewPage* overview = w.walletFrameWidget()->currentWalletView()->overviewPage();
        auto* balance = overview->findChild<QLabel*>("labelBalance");
        const QString expected = VorlentUnits::formatWithPrivacy(real.options().getDisplayUnit(), 2 * COIN,
                                                                 VorlentUnits::SeparatorStyle::Always, false);
        ASSERT_TRUE(RunUntil([&] { return balance->text() == expected; })) << balance->text().toStdString();
        EXPECT_EQ(real.rpc().CallWallet("alpha", "getbalance").getValStr(), "2.00000000");
        ASSERT_TRUE(RunUntil([&] { return platform::DeliveredNotifications().size() > notices_before; }));
        const platform::Notification notice = platform::DeliveredNotifications().back();
        EXPECT_EQ(notice.title, "Vorlent-Kiv Zuve -(VKIV)- Incoming transaction");
        EXPECT_TRUE(notice.informative_text.contains("Amount: +2.00000000 VKIV\n")) << notice.informative_text.toStdString();
        EXPECT_TRUE(notice.informative_text.endsWith("Label: rent\n")) << notice.informative_text.toStdString();

        // File > Backup Wallet: a copy the sqlite3 tool finds sound, with the wallet's records.
        test_util::TempDir dir;
        const fs::path target = dir.path() / "alpha-backup.dat";
        FillNextFileDialog("Wallet Data (*.dat)", QString::fromStdString(fs::PathToString(target)));
        w.action("backupWalletAction")->trigger();
        ASSERT_TRUE(fs::exists(target));
        EXPECT_EQ(wallet_test::Sql(target, "PRAGMA integrity_check;"), "ok\n");
        EXPECT_EQ(wallet_test::Sql(target, "SELECT count(*) FROM main;"), real.Sql("alpha", "SELECT count(*) FROM main;"));
        EXPECT_EQ(platform::DeliveredNotifications().back().title, "Vorlent-Kiv Zuve -(VKIV)- Backup Successful");

        // A second wallet loaded by RPC from another thread: the selector shows; choosing it
        // makes it current with its title and lock icon.
        ASSERT_TRUE(OnOtherThread([&] { real.rpc().Call("createwallet", JsonArgs("beta", false, false, "secret")); }));
        ASSERT_TRUE(RunUntil([&] { return w.walletSelector()->count() == 2; }));
        EXPECT_TRUE(w.walletSelectorAction()->isVisible());
        w.walletSelector()->setCurrentIndex(w.walletSelector()->findText("beta"));
        EXPECT_EQ(w.windowTitle(), "(VKIV) Vorlent-Kiv Zuve (VKIV) beta[regtest]");
        EXPECT_TRUE(w.encryptionIcon()->isVisibleTo(&w));
        EXPECT_EQ(w.encryptionIcon()->toolTip(), "Wallet is <b>encrypted</b> and currently <b>locked</b>");
        EXPECT_TRUE(w.action("changePassphraseAction")->isEnabled());

        // File > Close Wallet, confirmed: the node unloads it; the selector hides again.
        auto boxes = std::make_shared<std::vector<Box>>();
        AnswerBoxes(boxes, {"Yes"});
        w.action("closeWalletAction")->trigger();
        ASSERT_TRUE(RunUntil([&] { return w.walletSelector()->count() == 1; }));
        ASSERT_EQ(boxes->size(), 1u);
        EXPECT_EQ(boxes->at(0).title, "Close wallet");
        EXPECT_FALSE(w.walletSelectorAction()->isVisible());
        EXPECT_EQ(real.rpc().Call("listwallets").write(), "[\"alpha\"]");
        EXPECT_EQ(w.walletFrameWidget()->currentWalletModel(), alpha);
        EXPECT_EQ(w.windowTitle(), "(VKIV) Vorlent-Kiv Zuve (VKIV) alpha[regtest]");
        // The window goes before the controller's models, as the application has it.
        w.setClientModel(nullptr);
    }
}
