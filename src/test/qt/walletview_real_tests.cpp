// The wallet view's backup over a real descriptor wallet: the copy the sqlite3 tool finds
// sound and holding the wallet's records, a name in Cyrillic letters written under exactly
// that name while the locale is a C one, and a target that cannot be written.
#include <qt/walletview.h>

#include <qt/platformstyle.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/util/tempdir.h>
#include <test/wallet/util/wallet_test_util.h>

#include <QSignalSpy>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace qt_test;

TEST(WalletViewReal, BackupIsASoundCopyUnderItsOwnNameEvenUnderACLocale)
{
    RealWallets real;
    WalletModel* model{real.Create("saved")};
    ASSERT_TRUE(model);
    real.rpc().CallWallet("saved", "getnewaddress");
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    WalletView view(model, style.get(), nullptr);
    view.setClientModel(&real.client());
    QSignalSpy messages{&view, &WalletView::message};
    test_util::TempDir dir;
    const QString filter = "Wallet Data (*.dat)";

    struct Row {
        const char* what;
        std::string name;
        const char* codec;
    };
    const std::vector<Row> rows{
        {"a plain name", "plain.dat", "UTF-8"},
        // Its local 8-bit form under a C locale would be question marks: another file.
        {"Cyrillic letters under a C locale", "резерв.dat", "US-ASCII"},
    };
    QTextCodec* const keep = QTextCodec::codecForLocale();
    const std::string records = real.Sql("saved", "SELECT count(*) FROM main;");
    ASSERT_GT(std::stoi(records), 0) << records;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        messages.clear();
        const fs::path target = dir.path() / fs::PathFromString(row.name);
        const QString chosen = QString::fromStdString(fs::PathToString(target));
        // The codec is the locale's from the moment the name is chosen.
        FillNextFileDialog(filter, chosen, [&] { QTextCodec::setCodecForLocale(QTextCodec::codecForName(row.codec)); });
        view.backupWallet();
        EXPECT_EQ(QTextCodec::codecForLocale(), QTextCodec::codecForName(row.codec));
        QTextCodec::setCodecForLocale(keep);
        ASSERT_EQ(messages.count(), 1);
        EXPECT_EQ(messages.at(0).at(0).toString(), "Backup Successful");
        EXPECT_EQ(messages.at(0).at(1).toString(), "The wallet data was successfully saved to " + chosen + ".");
        EXPECT_EQ(messages.at(0).at(2).toUInt(), 0u);
        ASSERT_TRUE(fs::exists(target));
        EXPECT_EQ(wallet_test::Sql(target, "PRAGMA integrity_check;"), "ok\n");
        EXPECT_EQ(wallet_test::Sql(target, "SELECT count(*) FROM main;"), records);
    }
    // Exactly the two chosen names, nothing under a mangled one.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        ++files;
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "plain.dat" || name == "резерв.dat") << name;
    }
    EXPECT_EQ(files, 2);

    // A folder that does not exist: the error with its reason, and no file.
    messages.clear();
    const fs::path nowhere = dir.path() / "missing" / "backup.dat";
    const QString chosen = QString::fromStdString(fs::PathToString(nowhere));
    FillNextFileDialog(filter, chosen);
    view.backupWallet();
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), "Backup Failed");
    EXPECT_EQ(messages.at(0).at(1).toString(),
              "There was an error trying to save the wallet data to " + chosen + ". unable to open database file: No such file or directory (2)");
    EXPECT_EQ(messages.at(0).at(2).toUInt(), 0x10000402u);
    EXPECT_FALSE(fs::exists(nowhere));
}
