// The wallet controller and its activities over the real wallet loader: descriptor wallets in
// SQLite files, created, loaded and unloaded through the GUI or by RPC behind its back.
#include <qt/walletcontroller.h>

#include <key_io.h>
#include <outputtype.h>
#include <qt/addresstablemodel.h>
#include <qt/askpassphrasedialog.h>
#include <qt/createwalletdialog.h>
#include <qt/walletmodel.h>
#include <test/node/util/chain_builder.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/walletrpc/wallet_rpc_node.h>
#include <util/fs.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QMessageBox>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace qt_test;
using walletrpc_test::JsonArgs;

namespace {
// Order matters here: the spies connect to the controller that real owns, so real is built first
// and destroyed last. As the spies exist before a test makes its first wallet, their counts run
// from zero over the whole test and are never reset.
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
    // The count is cumulative: one for "a", one for "b".
    ASSERT_EQ(f.added.count(), 2);
    WalletModel* b{f.real.Model("b")};
    ASSERT_TRUE(b);
    // The passphrase given to createwallet encrypts the wallet, so its model arrives locked.
    EXPECT_EQ(b->getEncryptionStatus(), WalletModel::Locked);
    // Maps a wallet name to whether it is loaded and to its database format.
    EXPECT_EQ(f.real.controller().listWalletDir(),
              (std::map<std::string, std::pair<bool, std::string>>{{"a", {true, "sqlite"}}, {"b", {true, "sqlite"}}}));

    // A remote unloadwallet returns once the wallet is gone, which needs the GUI to let go of its model.
    ASSERT_TRUE(OnOtherThread([&] { f.real.rpc().Call("unloadwallet", JsonArgs("b")); }));
    EXPECT_EQ(f.removed.count(), 1);
    EXPECT_FALSE(f.real.Model("b"));
    // Unloading turns the flag of "b" to false but keeps its entry, as the file stays in the
    // directory.
    EXPECT_EQ(f.real.controller().listWalletDir(),
              (std::map<std::string, std::pair<bool, std::string>>{{"a", {true, "sqlite"}}, {"b", {false, "sqlite"}}}));

    ASSERT_TRUE(f.real.Close(a));
    EXPECT_EQ(f.removed.count(), 2);
    EXPECT_TRUE(f.real.loader().getWallets().empty());
    // Closed from the GUI, loaded again: the file is free.
    WalletModel* again{f.real.Open("a")};
    ASSERT_TRUE(again);
    // Reopening makes a new model instead of reviving the closed one: "a", "b" and "a" again are
    // three additions.
    EXPECT_EQ(f.added.count(), 3);
}

TEST(WalletControllerReal, EncryptedWalletFromTheGuiKeepsItsLabelAcrossCloseAndReopen)
{
    RealControllerFixture f;
    // Gathers what the answered message boxes showed. It is cleared before a step whose boxes are
    // counted, or older ones would shift the indexes.
    auto boxes{std::make_shared<std::vector<Box>>()};

    // Created through the activity, encrypted with the passphrase dialog's passphrase.
    auto* create{new CreateWalletActivity(&f.real.controller(), nullptr)};
    // The spy and the flag below are connected before create() runs, so that a signal sent while
    // the dialogs are being filled in is not missed.
    QSignalSpy created{create, &CreateWalletActivity::created};
    ASSERT_TRUE(created.isValid());
    bool create_done{false};
    QObject::connect(create, &WalletControllerActivity::finished, [&] { create_done = true; });
    create->create();
    // create() returns with its dialog still open, so the test finds it as the active modal widget
    // and plays the user. The cast gives null if another window is on top, and the test stops
    // there.
    auto* dialog{qobject_cast<CreateWalletDialog*>(QApplication::activeModalWidget())};
    ASSERT_TRUE(dialog);
    dialog->findChild<QLineEdit*>("wallet_name_line_edit")->setText("savings");
    dialog->findChild<QCheckBox*>("encrypt_wallet_checkbox")->setChecked(true);
    // The answers have to be in place before accept(), which sets off the steps that ask these
    // questions.
    AnswerBoxes(boxes, {"Continue", "Yes"});
    dialog->accept();
    auto* ask{qobject_cast<AskPassphraseDialog*>(QApplication::activeModalWidget())};
    ASSERT_TRUE(ask);
    // The new passphrase and its repetition; passEdit1, used further down, takes the existing one.
    ask->findChild<QLineEdit*>("passEdit2")->setText("correct horse");
    ask->findChild<QLineEdit*>("passEdit3")->setText("correct horse");
    ask->accept();
    // Runs the event loop until the activity reports its end; until then neither the signal nor
    // the model can be relied on.
    ASSERT_TRUE(RunUntil([&] { return create_done; }));
    ASSERT_EQ(created.count(), 1);
    WalletModel* model{f.real.Model("savings")};
    ASSERT_TRUE(model);
    EXPECT_EQ(created[0][0].value<WalletModel*>(), model);
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    EXPECT_TRUE(f.real.loader().isEncrypted("savings"));

    // Unlocked through the dialog: a wrong passphrase leaves it locked, the right one unlocks.
    const auto unlock_with = [&](const QString& typed, std::vector<QString> answers) {
        // An empty list of answers means that no box is expected, as when the passphrase is right.
        AnswerBoxes(boxes, std::move(answers));
        AskPassphraseDialog unlock{AskPassphraseDialog::Unlock, nullptr};
        // model is captured by reference: after the wallet is closed and reopened, the same lambda
        // works on the new model without being changed.
        unlock.setModel(model);
        unlock.findChild<QLineEdit*>("passEdit1")->setText(typed);
        // open() shows the dialog without blocking, unlike exec(), so the next line can accept it.
        // The wait that follows must finish before the lambda returns, because the dialog lives on
        // its stack.
        unlock.open();
        unlock.accept();
        EXPECT_TRUE(PassphraseWorkDone(unlock));
    };
    boxes->clear();
    // Differs from the real passphrase in the case of its last letter alone.
    unlock_with("correct horsE", {"OK"});
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ(boxes->at(0).title, "Wallet unlock failed");
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    unlock_with("correct horse", {});
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Unlocked);
    // Locks again, which takes no passphrase, so that the address below is added to a locked
    // wallet.
    ASSERT_TRUE(model->setWalletLocked(true));
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);

    // A sending address with a label needs no unlocking.
    const std::string grocer{EncodeDestination(WitnessV0KeyHash{test_chain::KeyFromText("grocer").GetPubKey()})};
    // On success addRow returns the address it stored, which is why the result is compared with
    // the input.
    EXPECT_EQ(model->getAddressTableModel()->addRow(AddressTableModel::Send, "Grocer", QString::fromStdString(grocer), OutputType::BECH32),
              QString::fromStdString(grocer));

    // Closed from the GUI, as the user confirms.
    boxes->clear();
    // Turns null when the model is destroyed, which makes the deletion visible. The plain pointer
    // model dangles from then on and must not be used until it is assigned again after the
    // reopening.
    QPointer<WalletModel> closing{model};
    AnswerBoxes(boxes, {"Yes"});
    f.real.controller().closeWallet(model, nullptr);
    ASSERT_TRUE(RunUntil([&] { return closing.isNull(); }));
    EXPECT_EQ(f.removed.count(), 1);
    EXPECT_TRUE(f.real.loader().getWallets().empty());

    // The closed file holds the label and the purpose, read by the sqlite3 tool.
    const auto stored = [&](const char* type) {
        // The record's key is built from its type and the address, and written as a blob literal
        // in hex. The value comes back in hex as well, followed by the line end that the tool
        // prints, so the comparisons below add one.
        return f.real.Sql("savings", "SELECT hex(value) FROM main WHERE key = x'" + WalletKeyHex(type, grocer) + "';");
    };
    EXPECT_EQ(stored("name"), StoredStringHex("Grocer") + "\n");
    EXPECT_EQ(stored("purpose"), StoredStringHex("send") + "\n");

    // Reopened through the activity: the model lists the entry, and the wallet is locked.
    auto* open{new OpenWalletActivity(&f.real.controller(), nullptr)};
    QSignalSpy opened{open, &OpenWalletActivity::opened};
    open->open("savings");
    ASSERT_TRUE(Finished(open));
    ASSERT_EQ(opened.count(), 1);
    // The new model replaces the dangling pointer, and unlock_with sees it through its reference.
    model = f.real.Model("savings");
    ASSERT_TRUE(model);
    AddressTableModel& book{*model->getAddressTableModel()};
    // A negative row would mean that the address is not in the table.
    const int row{book.lookupAddress(QString::fromStdString(grocer))};
    ASSERT_GE(row, 0);
    EXPECT_EQ(book.labelForAddress(QString::fromStdString(grocer)), "Grocer");
    EXPECT_EQ(book.purposeForAddress(QString::fromStdString(grocer)), wallet::AddressPurpose::SEND);
    // Reads the label once more through the index, the way a view does, and not through the lookup
    // by address.
    EXPECT_EQ(book.index(row, AddressTableModel::LabelColumn).data(Qt::DisplayRole).toString(), "Grocer");
    EXPECT_EQ(book.index(row, AddressTableModel::LabelColumn).data(AddressTableModel::KindRole).toString(), AddressTableModel::Send);
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    boxes->clear();
    unlock_with("wrong", {"OK"});
    EXPECT_EQ(boxes->size(), 1u);
    EXPECT_EQ(model->getEncryptionStatus(), WalletModel::Locked);
    // The size is tested again because the EXPECT_EQ above lets the test go on after a failure,
    // and at(0) on an empty vector would throw.
    EXPECT_TRUE(boxes->size() == 1 && boxes->at(0).text == "The passphrase entered for the wallet decryption was incorrect.");
}

TEST(WalletActivitiesReal, OpenFailureRestoreAndMigrationOfAnOpenLegacyWallet)
{
    RealControllerFixture f;
    // Shared by the three blocks below. The first two clear it when they are done, so that the
    // next one counts its boxes from zero.
    auto boxes{std::make_shared<std::vector<Box>>()};
    {   // A wallet the directory lacks: the loader's error in a critical box, no result signal.
        auto* open{new OpenWalletActivity(&f.real.controller(), nullptr)};
        QSignalSpy opened{open, &OpenWalletActivity::opened};
        AnswerBoxes(boxes, {"OK"});
        open->open("missing");
        ASSERT_TRUE(Finished(open));
        EXPECT_EQ(opened.count(), 0);
        ASSERT_EQ(boxes->size(), 1u);
        EXPECT_EQ(boxes->at(0).title, "Open wallet failed");
        EXPECT_EQ(boxes->at(0).icon, QMessageBox::Critical);
        EXPECT_EQ(boxes->at(0).text.toStdString(),
                  "Wallet file verification failed. Failed to load database path '" + fs::PathToString(f.real.WalletDir() / "missing") +
                      "'. Path does not exist.");
        // The failed load must not leave a model behind in the controller.
        EXPECT_EQ(f.added.count(), 0);
        boxes->clear();
    }
    {   // A backup restored under a new name: the payment it holds, the information box.
        WalletModel* source{f.real.Create("source")};
        ASSERT_TRUE(source);
        util::Result<CTxDestination> dest{source->wallet().getNewDestination(OutputType::BECH32, "")};
        ASSERT_TRUE(dest);
        // Paid and mined before the backup is taken, so the backup contains both the key of the
        // address and the payment. Both are needed for the balance checked on the copy.
        f.real.PayAndMine(*dest, 2 * COIN);
        const fs::path backup{f.real.WalletDir() / "source.bak"};
        std::string reason;
        ASSERT_TRUE(source->wallet().backupWallet(fs::PathToString(backup), reason)) << reason;
        auto* restore{new RestoreWalletActivity(&f.real.controller(), nullptr)};
        QSignalSpy restored{restore, &RestoreWalletActivity::restored};
        AnswerBoxes(boxes, {"OK"});
        // The source wallet is still open, so the copy needs a name of its own.
        restore->restore(backup, "copy");
        ASSERT_TRUE(Finished(restore));
        ASSERT_EQ(restored.count(), 1);
        WalletModel* copy{restored[0][0].value<WalletModel*>()};
        EXPECT_EQ(copy, f.real.Model("copy"));
        ASSERT_EQ(boxes->size(), 1u);
        EXPECT_EQ(boxes->at(0).title, "Restore wallet message");
        EXPECT_EQ(boxes->at(0).text, "Wallet restored successfully \n");
        // The restored wallet counts the payment as trusted without help from the source wallet.
        EXPECT_EQ(copy->wallet().getBalances().trusted, 2 * COIN);
        boxes->clear();
    }
    {   // An open legacy wallet with a watched script: migrated in place, its model replaced,
        // the watch-only side wallet loaded as a model of its own, the backup written.
        WalletModel* old{f.real.Create("old", "", /*flags=*/0)};
        ASSERT_TRUE(old);
        EXPECT_TRUE(old->wallet().isLegacy());
        {
            // The inner block drops this shared reference and both locks before the migration
            // starts. Held any longer, the reference would keep the old wallet object alive while
            // the migration tries to replace it.
            const std::shared_ptr<wallet::CWallet> w{f.real.rpc().GetWallet("old")};
            wallet::LegacyScriptPubKeyMan* spkm{w->GetLegacyScriptPubKeyMan()};
            ASSERT_TRUE(spkm);
            // The wallet's mutex is taken before the key manager's, and the two are released in
            // reverse order at the end of the block.
            std::lock_guard<RecursiveMutex> wallet_lock{w->m_wallet_mutex};
            std::lock_guard<RecursiveMutex> lock{spkm->cs_KeyMaps};
            const CScript watched{GetScriptForDestination(WitnessV0KeyHash{test_chain::KeyFromText("watched").GetPubKey()})};
            // The wallet gets the script but not its key, so it can watch the payments but not
            // spend them. This is what makes the migration split off a second wallet.
            ASSERT_TRUE(spkm->ImportScriptPubKeys({watched}, false, 1));
        }
        // The migration destroys this model, so it is followed through a pointer that turns null;
        // old must not be used afterwards.
        QPointer<WalletModel> old_model{old};
        auto* migrate{new MigrateWalletActivity(&f.real.controller(), nullptr)};
        QSignalSpy migrated{migrate, &MigrateWalletActivity::migrated};
        bool done{false};
        QObject::connect(migrate, &WalletControllerActivity::finished, [&] { done = true; });
        // "Yes" confirms the migration and "OK" closes the box with its result, which is why the
        // result is read from index 1.
        AnswerBoxes(boxes, {"Yes", "OK"});
        migrate->migrate("old");
        ASSERT_TRUE(RunUntil([&] { return done; }));
        ASSERT_EQ(boxes->size(), 2u);
        EXPECT_EQ(boxes->at(1).title, "Migration Successful");
        EXPECT_EQ(boxes->at(1).text, "The wallet 'old' was migrated successfully. Watchonly scripts have been migrated to a new wallet named 'old_watchonly'.");
        EXPECT_TRUE(old_model.isNull());
        ASSERT_EQ(migrated.count(), 1);
        WalletModel* now{f.real.Model("old")};
        ASSERT_TRUE(now);
        // Same name, new object: the signal must carry the replacement that the controller now
        // lists.
        EXPECT_EQ(migrated[0][0].value<WalletModel*>(), now);
        EXPECT_FALSE(now->wallet().isLegacy());
        ASSERT_TRUE(f.real.Model("old_watchonly"));
        // The side wallet holds nothing but watched scripts, so it has no private keys to encrypt
        // or unlock.
        EXPECT_EQ(f.real.Model("old_watchonly")->getEncryptionStatus(), WalletModel::NoPrivateKeys);
        bool backup_found{false};
        for (const auto& entry : fs::directory_iterator{f.real.WalletDir() / "old"}) {
            // Just the ending is compared, so the test does not depend on how the rest of the
            // backup's name is made up.
            if (fs::PathToString(entry.path().filename()).ends_with(".legacy.bak")) backup_found = true;
        }
        EXPECT_TRUE(backup_found);
    }
}
