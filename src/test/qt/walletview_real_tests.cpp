// The wallet view over a real descriptor wallet: its backup (the copy the sqlite3 tool finds
// sound and holding the wallet's records, a name in Cyrillic letters written under exactly
// that name while the locale is a C one, and a target that cannot be written), and the unlock
// a send from its page asks for.
#include <qt/walletview.h>

#include <interfaces/handler.h>
#include <key_io.h>
#include <qt/askpassphrasedialog.h>
#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/sendconfirmationdialog.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/util/tempdir.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/threadnames.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTextCodec>
#include <QTimer>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
              "There was an error trying to save the wallet data to " + chosen + ". unable to create the file: No such file or directory (2)");
    EXPECT_EQ(messages.at(0).at(2).toUInt(), 0x10000402u);
    EXPECT_FALSE(fs::exists(nowhere));
}

// A send from the page of a locked wallet's view: the view's unlock dialog, answered with the
// passphrase, unlocks on the passphrase thread while the send waits for it; the payment reaches
// the pool and the wallet is locked again. A wrong passphrase, then Cancel, sends nothing.
TEST(WalletViewReal, SendFromALockedWalletUnlocksThroughTheViewsDialog)
{
    RealWallets real{{.args = {{"-fallbackfee", "0.0002"}}}};
    WalletModel* model{real.Create("w", "pw")};
    ASSERT_TRUE(model);
    real.rpc().MineTo("w", 101);
    QCoreApplication::processEvents();
    model->pollBalanceChanged();
    std::mutex mutex;
    std::vector<std::string> status_threads;
    const std::unique_ptr<interfaces::Handler> status{model->wallet().handleStatusChanged([&] {
        std::lock_guard lock{mutex};
        status_threads.push_back(util::ThreadGetInternalName());
    })};
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    WalletView view(model, style.get(), nullptr);
    view.setClientModel(&real.client());
    SendCoinsDialog* page{view.sendCoinsPage()};
    auto* entry{qobject_cast<SendCoinsEntry*>(page->form()->entries->itemAt(0)->widget())};
    ASSERT_TRUE(entry);
    CKey key;
    key.MakeNewKey(true);
    const QString payee{QString::fromStdString(EncodeDestination(WitnessV0KeyHash(key.GetPubKey())))};
    std::optional<uint256> sent;
    QObject::connect(page, &SendCoinsDialog::coinsSent, [&](const uint256& id) { sent = id; });

    // The unlock dialog the send opens, each time it waits for the user (not while the wallet
    // works): the next passphrase typed; none left, Cancel.
    std::vector<QString> typed;
    int asked{0};
    QTimer user;
    user.setInterval(0);
    QObject::connect(&user, &QTimer::timeout, [&] {
        auto* ask{qobject_cast<AskPassphraseDialog*>(QApplication::activeModalWidget())};
        if (!ask) return;
        if (auto* busy{ask->findChild<QWidget*>("workBar")}; busy && !busy->isHidden()) return;
        ++asked;
        if (typed.empty()) return ask->reject();
        ask->findChild<QLineEdit*>("passEdit1")->setText(typed.front());
        typed.erase(typed.begin());
        ask->accept();
    });
    user.start();
    const auto send = [&](std::vector<QString> passphrases, std::vector<QString> box_answers) {
        entry->form()->payTo->setText(payee);
        entry->setAmount(COIN);
        typed = std::move(passphrases);
        asked = 0;
        auto boxes{std::make_shared<std::vector<Box>>()};
        AnswerBoxes(boxes, std::move(box_answers));
        OnNextModalOf<SendConfirmationDialog>([](SendConfirmationDialog* d) {
            for (int i = 0; i < SEND_CONFIRMATION_DELAY; ++i) QMetaObject::invokeMethod(d, "countDown");
            d->button(QMessageBox::Yes)->click();
        });
        page->form()->sendButton->click();
        return boxes;
    };

    // Wrong, then Cancel: one failure box, nothing sent, still locked.
    const auto refused{send({"not it"}, {"OK"})};
    EXPECT_EQ(asked, 1 + 1);
    ASSERT_EQ(refused->size(), 1u);
    EXPECT_EQ(refused->front().title, "Wallet unlock failed");
    EXPECT_FALSE(sent);
    EXPECT_TRUE(model->wallet().isLocked());
    CleanUpWalletGui(); // the confirmation's answer that never found its dialog

    {
        std::lock_guard lock{mutex};
        status_threads.clear();
    }
    send({"pw"}, {});
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(real.rpc().Pool().get(*sent));
    EXPECT_TRUE(model->wallet().isLocked());
    std::lock_guard lock{mutex};
    // Unlocked on the passphrase thread; locked again by the send's unlock context on this one.
    ASSERT_EQ(status_threads.size(), 2u);
    EXPECT_EQ(status_threads[0], "qt-walletpass");
    EXPECT_NE(status_threads[1], "qt-walletpass");
}
