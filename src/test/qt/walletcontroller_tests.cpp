/*
 * Drives the wallet controller and its create, open, restore, load and migrate activities through
 * their own dialogs, over a fake loader that logs its calls and returns whatever error or warnings
 * the test put into it. Answers to message boxes and modal dialogs are arranged before the step
 * that opens them, because several of those steps return only after the box is answered. What the
 * boxes said collects in one shared list, which the checks read by index. Wallet calls run on a
 * worker thread while models, signals and dialogs belong to the GUI thread, so a check after such
 * a call first has to run the event loop.
 */
#include <qt/walletcontroller.h>

#include <qt/askpassphrasedialog.h>
#include <qt/createwalletdialog.h>
#include <qt/walletmodel.h>
#include <test/qt/util/screen_fit.h>
#include <test/qt/util/wallet_fixture.h>
#include <util/threadnames.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QWindow>
#include <QPointer>

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace qt_test;

namespace {
// Declaration order matters here. The base comes first because the controller takes `*client` from
// it, and the spies follow the controller they watch. Destruction runs in reverse, so the
// controller goes while the base still stands.
struct Controller : WalletFixture {
    WalletController controller{*client, nullptr, nullptr};
    QSignalSpy added{&controller, &WalletController::walletAdded};
    QSignalSpy removed{&controller, &WalletController::walletRemoved};
    // Boxes are appended in the order they were answered and are not cleared between steps. A test
    // that reuses the list either counts on from the earlier entries or calls clear().
    std::shared_ptr<std::vector<Box>> boxes{std::make_shared<std::vector<Box>>()};
};
} // namespace

TEST(WalletController, OneModelPerWalletWhenAnnouncedTwiceAndTheActivityThreadsName)
{
    Controller f;
    auto state = f.loader.AddLoaded("w");
    // Announced from a loading thread, then handed over again by the activity that loaded it.
    ASSERT_TRUE(OnOtherThread([&] { f.loader.Announce(state); }));
    // This is a new wrapper object around the same state, so the wrapper's address cannot tell the
    // controller that it knows the wallet. It has to return the model made for the announcement,
    // which is why walletAdded stays at one.
    WalletModel* second = f.controller.getOrCreateWallet(std::make_unique<FakeWallet>(state));
    EXPECT_EQ(f.added.count(), 1);
    // ASSERT, because front() two lines below has no meaning on an empty list.
    ASSERT_EQ(f.controller.findChildren<WalletModel*>().size(), 1u);
    EXPECT_EQ(second, f.controller.findChildren<WalletModel*>().front());
    // The model was first asked for on a loading thread. It still has to live in the controller's
    // thread and be its child, since findChildren() is how the tests find open wallets.
    EXPECT_EQ(second->thread(), f.controller.thread());
    EXPECT_EQ(second->parent(), &f.controller);

    // The activity thread names itself with its first event: a call posted after it sees it.
    auto* open = new OpenWalletActivity(&f.controller, nullptr);
    open->open("w");
    ASSERT_TRUE(Finished(open));
    // One call in all: neither the announcement nor the hand-over above went through the loader's
    // logged methods. The assertion also guards the index used below.
    ASSERT_EQ(f.loader.Calls().size(), 1u);
    EXPECT_EQ(f.loader.Calls()[0].method, "loadWallet");
    EXPECT_EQ(f.loader.Calls()[0].thread, "qt-walletctrl");
}

TEST(WalletController, LoadNotificationHeldAtTheHandOverWhileTheGuiThreadListsTheDirectory)
{
    Controller f;
    f.loader.wallet_dir = {{"w", "sqlite"}};
    auto state = f.loader.AddLoaded("w");
    // The GUI thread takes the controller's lock while the loading thread waits for it at
    // the hand-over: the hand-over's queued call is where the GUI thread stands then.
    std::map<std::string, std::pair<bool, std::string>> listed;
    // An event filter is a way into the exact moment when the GUI thread is about to deliver the
    // queued call. Qt requires the filter to live in the same thread as the object it watches, as
    // it does here.
    struct AtHandOver : QObject {
        std::function<void()> fn;
        // Returning false lets the event go on to the controller. Swallowing it would leave the
        // loading thread waiting for a hand-over that never happens.
        bool eventFilter(QObject*, QEvent* e) override
        {
            // std::exchange empties `fn` before the old function runs, so the listing happens
            // once, at the first queued call, even if more calls arrive during or after it.
            if (e->type() == QEvent::MetaCall && fn) std::exchange(fn, nullptr)();
            return false;
        }
    } filter;
    filter.fn = [&] { listed = f.controller.listWalletDir(); };
    f.controller.installEventFilter(&filter);
    std::mutex m;
    std::condition_variable cv;
    // Written by the loading thread and read by the GUI thread, hence under `m` in both places.
    bool done = false;
    std::thread loading{[&] {
        f.loader.Announce(state);
        std::lock_guard lock{m};
        done = true;
        cv.notify_all();
    }};
    // The event loop has to run before join(): Announce() returns only after the GUI thread has
    // taken the queued call, so joining first would block both threads.
    EXPECT_TRUE(RunUntil([&] { std::lock_guard lock{m}; return done; }));
    loading.join();
    f.controller.removeEventFilter(&filter);
    EXPECT_EQ(f.added.count(), 1);
    EXPECT_EQ(f.controller.findChildren<WalletModel*>().size(), 1u);
    // Listed before the hand-over: the model counts as open.
    EXPECT_EQ(listed, (std::map<std::string, std::pair<bool, std::string>>{{"w", {true, "sqlite"}}}));
}

TEST(WalletController, CloseRemovesTheModelOnlyAfterTheUnloadNotification)
{
    Controller f;
    auto state = f.loader.AddLoaded("a");
    WalletModel* model = f.controller.getOrCreateWallet(std::make_unique<FakeWallet>(state));
    // The node unloads later, on a thread of its own, as a remote unloadwallet does.
    bool remove_called = false;
    // This hook sets a flag and fires nothing, so the unload notification comes only from the
    // explicit Fire() further down. That separates the request to remove from the removal itself.
    static_cast<FakeWallet&>(model->wallet()).m_on_remove = [&](FakeWalletState&) { remove_called = true; };

    // Cancel comes first and must leave the model usable, since the same pointer is closed again
    // below. closeWallet() returns after its box is answered, so the flag can be checked directly.
    AnswerBoxes(f.boxes, {"Cancel"});
    f.controller.closeWallet(model, nullptr);
    EXPECT_FALSE(remove_called);
    AnswerBoxes(f.boxes, {"Yes"});
    f.controller.closeWallet(model, nullptr);
    EXPECT_TRUE(remove_called);
    ASSERT_EQ(f.boxes->size(), 2u);
    EXPECT_EQ(f.boxes->at(0).title, "Close wallet");
    EXPECT_EQ(f.boxes->at(0).text, "Are you sure you wish to close the wallet <i>a</i>?");
    // Runs pending events so that a removal queued too early would show up in the count that
    // follows.
    QCoreApplication::processEvents();
    EXPECT_EQ(f.removed.count(), 0); // not before the node says so

    // The notification arrives on a foreign thread and the removal follows through the GUI
    // thread's event loop, so the count is waited for and not read at once.
    ASSERT_TRUE(OnOtherThread([&] { state->unload.Fire(); }));
    EXPECT_TRUE(RunUntil([&] { return f.removed.count() == 1; }));
    EXPECT_TRUE(f.controller.findChildren<WalletModel*>().empty());
}

TEST(WalletController, UnloadWaitsForAModalDialogButNotForAProgressDialog)
{
    Controller f;
    auto state = f.loader.AddLoaded("a");
    f.controller.getOrCreateWallet(std::make_unique<FakeWallet>(state));

    {
        // The braces end this dialog's life before the second half, which needs its own dialog to
        // be the sole modal widget.
        QProgressDialog progress;
        progress.setWindowModality(Qt::ApplicationModal);
        progress.show();
        // Without a modal widget in place the removal below would succeed for a trivial reason, so
        // the test stops here if the window did not become modal.
        ASSERT_EQ(QApplication::activeModalWidget(), &progress);
        ASSERT_TRUE(OnOtherThread([&] { state->unload.Fire(); }));
        EXPECT_TRUE(RunUntil([&] { return f.removed.count() == 1; }));
    }

    auto other = f.loader.AddLoaded("b");
    f.controller.getOrCreateWallet(std::make_unique<FakeWallet>(other));
    // Held by pointer so that the test decides when it goes: wallet "b" must stay while it exists.
    // The removal count runs 1 (wallet "a"), still 1 under the dialog, then 2.
    auto* dialog = new QDialog;
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
    ASSERT_TRUE(OnOtherThread([&] { other->unload.Fire(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(f.removed.count(), 1); // still listed while the dialog is modal
    EXPECT_EQ(f.controller.findChildren<WalletModel*>().size(), 1u);
    delete dialog;
    QWindow focus; // the next change of the focused window finds no modal widget
    focus.show();
    focus.requestActivate();
    EXPECT_TRUE(RunUntil([&] { return f.removed.count() == 2; }));
}

TEST(WalletController, CloseAllAsksEvenWithoutWalletsAndListWalletDirMarksOpenNames)
{
    Controller f;
    // No wallet is loaded yet, and the question is still asked.
    AnswerBoxes(f.boxes, {"Yes"});
    f.controller.closeAllWallets(nullptr);
    ASSERT_EQ(f.boxes->size(), 1u);
    EXPECT_EQ(f.boxes->at(0).title, "Close all wallets");
    EXPECT_EQ(f.boxes->at(0).icon, QMessageBox::Question);

    // Four entries give three names. "b" occurs twice and the later format wins, so bdb is
    // replaced by sqlite. "B" and "b" stay apart because names are compared with case, and only
    // "B" is open. "elsewhere/c" is open but not in the directory, so the listing leaves it out.
    f.loader.wallet_dir = {{"", "sqlite"}, {"b", "bdb"}, {"B", "sqlite"}, {"b", "sqlite"}};
    f.controller.getOrCreateWallet(std::make_unique<FakeWallet>(f.loader.AddLoaded("")));
    f.controller.getOrCreateWallet(std::make_unique<FakeWallet>(f.loader.AddLoaded("B")));
    f.controller.getOrCreateWallet(std::make_unique<FakeWallet>(f.loader.AddLoaded("elsewhere/c")));
    const std::map<std::string, std::pair<bool, std::string>> expected{{"", {true, "sqlite"}}, {"B", {true, "sqlite"}}, {"b", {false, "sqlite"}}};
    EXPECT_EQ(f.controller.listWalletDir(), expected);

    // Yes removes every listed wallet, in list order.
    std::vector<std::string> order;
    for (auto* model : f.controller.findChildren<WalletModel*>()) {
        // The hooks record names without firing an unload, so the models stay in place while
        // closeAllWallets() goes through them.
        static_cast<FakeWallet&>(model->wallet()).m_on_remove = [&order](FakeWalletState& s) { order.push_back(s.name); };
    }
    AnswerBoxes(f.boxes, {"Yes"});
    f.controller.closeAllWallets(nullptr);
    EXPECT_EQ(order, (std::vector<std::string>{"", "B", "elsewhere/c"}));
}

namespace {
// One row of the table: what is typed and ticked, what the loader answers, and what must come of
// it. The expected passphrase and flags are compared only when `expect_call` is set.
struct CreateCase {
    const char* what;
    bool encrypt;
    const char* passphrase;        // typed twice into the passphrase dialog
    // Read only when `encrypt` is set, as no passphrase dialog opens otherwise.
    bool reject_passphrase_dialog;
    bool disable_keys, blank;
    std::optional<bilingual_str> error;
    std::vector<std::string> warnings;
    bool expect_call;
    std::string expect_passphrase;
    uint64_t expect_flags;
    // An empty text means that only the title is checked. The titles also decide which buttons the
    // test presses.
    std::vector<std::pair<QString, QString>> expect_boxes; // title, text
    bool expect_created;
};
} // namespace

TEST(CreateWalletActivity, PassphraseFlagsAndReport)
{
    // The cast to uint64_t comes before the shift, because shifting a 32-bit int this far is
    // undefined. Ticking the no-keys box gives bits 34 and 32, 0x500000000; ticking blank gives
    // bits 34 and 33, 0x600000000. The descriptor bit is expected in every row that reaches the
    // wallet, though no box is ticked for it.
    constexpr uint64_t DESCRIPTORS{uint64_t{1} << 34}, NO_KEYS{uint64_t{1} << 32}, BLANK{uint64_t{1} << 33};
    const CreateCase cases[] = {
        {"plain: empty passphrase, no dialog", false, "", false, false, false, {}, {}, true, "", DESCRIPTORS, {}, true},
        {"encrypted: the dialog's passphrase", true, "s3cret", false, false, false, {}, {}, true, "s3cret", DESCRIPTORS,
         {{"Confirm wallet encryption", ""}, {"Wallet to be encrypted", ""}}, true},
        {"passphrase dialog rejected: no wallet call", true, "", true, false, false, {}, {}, false, "", 0, {}, false},
        {"flags of the ticked boxes", false, "", false, true, false, {}, {}, true, "", DESCRIPTORS | NO_KEYS, {}, true},
        {"blank", false, "", false, false, true, {}, {}, true, "", DESCRIPTORS | BLANK, {}, true},
        {"failure: critical box, no result", false, "", false, false, false, Untranslated("Wallet file verification failed."), {}, true, "", DESCRIPTORS,
         {{"Create wallet failed", "Wallet file verification failed."}}, false},
        {"warnings one per line, result still given", false, "", false, false, false, {}, {"first", "second"}, true, "", DESCRIPTORS,
         {{"Create wallet warning", "first\nsecond"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh controller for each row, so the call log, the boxes and the signal counts start
        // from zero.
        Controller f;
        f.loader.next_error = c.error;
        for (const auto& w : c.warnings) f.loader.next_warnings.push_back(Untranslated(w));
        auto* activity = new CreateWalletActivity(&f.controller, nullptr);
        QSignalSpy created(activity, &CreateWalletActivity::created);
        bool finished = false;
        // Connected before create(), so a `finished` emitted while the test is still pressing
        // buttons is not missed.
        QObject::connect(activity, &WalletControllerActivity::finished, [&] { finished = true; });
        activity->create();
        auto* dialog = QApplication::activeModalWidget();
        ASSERT_TRUE(qobject_cast<CreateWalletDialog*>(dialog));
        auto* name = dialog->findChild<QLineEdit*>("wallet_name_line_edit");
        name->setText("new");
        // Each row ticks at most one of the three boxes, so the order of these lines does not
        // decide a result.
        dialog->findChild<QCheckBox*>("encrypt_wallet_checkbox")->setChecked(c.encrypt);
        dialog->findChild<QCheckBox*>("disable_privkeys_checkbox")->setChecked(c.disable_keys);
        dialog->findChild<QCheckBox*>("blank_wallet_checkbox")->setChecked(c.blank);
        std::vector<QString> answers;
        // The answers follow from the expected titles: the encrypted row yields "Continue" then
        // "Yes", the failure row "OK", and the plain row an empty list.
        for (const auto& b : c.expect_boxes) answers.push_back(b.first == "Confirm wallet encryption" ? "Continue" : b.first == "Wallet to be encrypted" ? "Yes" : "OK");
        AnswerBoxes(f.boxes, answers);
        static_cast<QDialog*>(dialog)->accept();
        if (c.encrypt) {
            // Accepting the first dialog opens this one, without blocking the test, as the next
            // modal widget. The new passphrase and its repetition go into the second and third
            // fields.
            auto* ask = qobject_cast<AskPassphraseDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(ask);
            if (c.reject_passphrase_dialog) {
                ask->reject();
            } else {
                ask->findChild<QLineEdit*>("passEdit2")->setText(c.passphrase);
                ask->findChild<QLineEdit*>("passEdit3")->setText(c.passphrase);
                ask->accept();
            }
        }
        ASSERT_TRUE(RunUntil([&] { return finished; }));
        const auto calls = f.loader.Calls();
        ASSERT_EQ(calls.size(), c.expect_call ? 1u : 0u);
        if (c.expect_call) {
            EXPECT_EQ(calls[0].name, "new");
            EXPECT_EQ(calls[0].passphrase, c.expect_passphrase);
            EXPECT_FALSE(calls[0].passphrase_inline);
            EXPECT_EQ(calls[0].flags, c.expect_flags);
            EXPECT_EQ(calls[0].thread, "qt-walletctrl");
        }
        ASSERT_EQ(f.boxes->size(), c.expect_boxes.size());
        for (size_t i = 0; i < c.expect_boxes.size(); ++i) {
            EXPECT_EQ(f.boxes->at(i).title, c.expect_boxes[i].first);
            if (!c.expect_boxes[i].second.isEmpty()) EXPECT_EQ(f.boxes->at(i).text, c.expect_boxes[i].second);
        }
        EXPECT_EQ(created.count(), c.expect_created ? 1 : 0);
        // A warning does not undo the creation, so that row shows a box and still counts one
        // wallet. The failure row shows a box and counts none.
        EXPECT_EQ(f.added.count(), c.expect_created ? 1 : 0);
        QCoreApplication::processEvents(); // the deferred deletes
    }
}

TEST(CreateWalletActivity, ALongNameLeavesTheProgressWindowAndTheAnswerOnTheScreen)
{
    const int max_width = MainWindowDefaultWidth();
    const QString name(10000, 'n');
    Controller f;
    f.loader.next_error = Untranslated("Wallet file verification failed. Failed to create database path '/data/wallets/" + name.toStdString() +
                                       "'. Database already exists.");
    // The call waits until the progress window was looked at.
    std::promise<void> looked;
    // The lambda below is stored in a std::function, which needs a copyable callable. A
    // std::future can only be moved, a shared one can be copied.
    std::shared_future<void> looked_at = looked.get_future().share();
    f.loader.during_call = [looked_at] { looked_at.wait(); };
    auto* activity = new CreateWalletActivity(&f.controller, nullptr);
    bool finished = false;
    QObject::connect(activity, &WalletControllerActivity::finished, [&] { finished = true; });
    bool answered = false;
    // Bound to QMessageBox, so the creation dialog, which is modal earlier, does not use it up. It
    // is arranged now because the box appears later, while RunUntil() below is running.
    OnNextModalOf<QMessageBox>([&](QMessageBox* box) {
        answered = true;
        EXPECT_EQ(box->windowTitle(), "Create wallet failed");
        EXPECT_EQ(ScreenMisfits(*box, SMALL_SCREEN, max_width), QStringList{});
        Screenshot(*box, "create_wallet_long_name_answer");
        box->button(QMessageBox::Ok)->click();
    });
    activity->create();
    auto* dialog = qobject_cast<CreateWalletDialog*>(QApplication::activeModalWidget());
    ASSERT_TRUE(dialog);
    dialog->findChild<QLineEdit*>("wallet_name_line_edit")->setText(name);
    EXPECT_EQ(ScreenMisfits(*dialog, SMALL_SCREEN, max_width), QStringList{});
    dialog->accept();
    {
        QProgressDialog* progress = Progress();
        // EXPECT with an `if`, not ASSERT: the worker is waiting inside the loader call, and the
        // test has to reach set_value() to release it and see the activity finish.
        EXPECT_TRUE(progress);
        if (progress) {
            // QProgressDialog by itself appears only after a minimum duration. Showing it now and
            // running the events gives it a real layout to measure.
            progress->show();
            QCoreApplication::processEvents();
            EXPECT_EQ(ScreenMisfits(*progress, SMALL_SCREEN, max_width), QStringList{});
            // The label holds a shortened name, so the tooltip is where the full 10000 characters
            // remain available.
            EXPECT_EQ(progress->toolTip(), name);
            EXPECT_TRUE(progress->labelText().startsWith("Creating Wallet <b>nnn")) << progress->labelText().left(80).toStdString();
            // U+2026 is the ellipsis. These labels also end in one, so the search asks for name
            // characters right behind it, which proves that the name was cut in the middle and its
            // end kept.
            EXPECT_TRUE(progress->labelText().contains(QChar(0x2026) + QString("nnn")));
            Screenshot(*progress, "create_wallet_long_name_progress");
        }
    }
    looked.set_value();
    ASSERT_TRUE(RunUntil([&] { return finished; }));
    EXPECT_TRUE(answered);
    QCoreApplication::processEvents();
}

TEST(CreateWalletActivity, SignerListingFailures)
{
    struct Case {
        const char* what;
        // A function and not a ready list: it lets a row throw at the moment the activity asks,
        // and a vector of unique_ptr could not be copied out of the const table.
        std::function<std::vector<std::unique_ptr<interfaces::ExternalSigner>>()> signers;
        QString expect_title, expect_text;
    };
    const Case cases[] = {
        {"listing throws", [] () -> std::vector<std::unique_ptr<interfaces::ExternalSigner>> { throw std::runtime_error("signer command failed"); },
         "Can't list signers", "signer command failed"},
        {"two signers", [] {
             std::vector<std::unique_ptr<interfaces::ExternalSigner>> v;
             v.push_back(std::make_unique<NamedSigner>("one"));
             v.push_back(std::make_unique<NamedSigner>("two"));
             return v;
         },
         "Too many external signers found", "More than one external signer found. Please connect only one at a time."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Controller f;
        f.node.external_signers = c.signers;
        AnswerBoxes(f.boxes, {"OK"});
        auto* activity = new CreateWalletActivity(&f.controller, nullptr);
        activity->create();
        // Checked straight after create(), so the error box was shown and answered before that
        // call returned.
        ASSERT_EQ(f.boxes->size(), 1u);
        EXPECT_EQ(f.boxes->at(0).title, c.expect_title);
        EXPECT_EQ(f.boxes->at(0).text, c.expect_text);
        EXPECT_EQ(f.boxes->at(0).icon, QMessageBox::Critical);
        // The dialog opens without signers.
        auto* dialog = qobject_cast<CreateWalletDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        // Two signers count like none: the checkbox is disabled and no signer's name is filled in
        // as the wallet name.
        EXPECT_FALSE(dialog->findChild<QCheckBox*>("external_signer_checkbox")->isEnabled());
        EXPECT_TRUE(dialog->walletName().isEmpty());
        dialog->reject();
        QCoreApplication::processEvents();
    }
}

TEST(WalletActivities, OpenRestoreAndLoadReports)
{
    // One controller serves all the blocks. Each block therefore resets the loader's error or
    // warnings and the boxes it used, while the restored wallets stay and are counted at the end.
    Controller f;
    {   // A failed open: critical box with the error, no result signal, finished.
        f.loader.next_error = Untranslated("Wallet file not found.");
        auto* open = new OpenWalletActivity(&f.controller, nullptr);
        QSignalSpy opened(open, &OpenWalletActivity::opened);
        AnswerBoxes(f.boxes, {"OK"});
        open->open("");
        // The progress window is looked at before Finished() runs the event loop, since it belongs
        // to the running activity. An empty name is shown as "[default wallet]".
        ASSERT_TRUE(Progress());
        EXPECT_EQ(Progress()->labelText(), "Opening Wallet <b>[default wallet]</b>…");
        ASSERT_TRUE(Finished(open));
        EXPECT_EQ(opened.count(), 0);
        ASSERT_EQ(f.boxes->size(), 1u);
        EXPECT_EQ(f.boxes->at(0).title, "Open wallet failed");
        EXPECT_EQ(f.boxes->at(0).text, "Wallet file not found.");
        // Left in place, this error would make the restore below fail as well.
        f.loader.next_error.reset();
        f.boxes->clear();
    }
    {   // A restore without warnings: the information box; with warnings only the warning box.
        auto* restore = new RestoreWalletActivity(&f.controller, nullptr);
        QSignalSpy restored(restore, &RestoreWalletActivity::restored);
        AnswerBoxes(f.boxes, {"OK"});
        restore->restore(fs::u8path("/backup/w.dat"), "<r>");
        ASSERT_TRUE(Progress());
        // The label is rich text, so the name "<r>" must appear escaped. Unescaped it would be
        // taken for a tag and vanish.
        EXPECT_EQ(Progress()->labelText(), "Restoring Wallet <b>&lt;r&gt;</b>…");
        ASSERT_TRUE(Finished(restore));
        EXPECT_EQ(restored.count(), 1);
        ASSERT_EQ(f.boxes->size(), 1u);
        EXPECT_EQ(f.boxes->at(0).title, "Restore wallet message");
        EXPECT_EQ(f.boxes->at(0).text, "Wallet restored successfully \n");
        EXPECT_EQ(f.boxes->at(0).icon, QMessageBox::Information);
        f.boxes->clear();

        f.loader.next_warnings = {Untranslated("one"), Untranslated("two")};
        auto* again = new RestoreWalletActivity(&f.controller, nullptr);
        AnswerBoxes(f.boxes, {"OK"});
        again->restore(fs::u8path("/backup/w.dat"), "r2");
        ASSERT_TRUE(Finished(again));
        // One box in total, so the information box of a successful restore does not follow the
        // warning.
        ASSERT_EQ(f.boxes->size(), 1u);
        EXPECT_EQ(f.boxes->at(0).title, "Restore wallet warning");
        EXPECT_EQ(f.boxes->at(0).text, "one\ntwo");
        f.loader.next_warnings.clear();
        f.boxes->clear();
    }
    {   // Loading all wallets: every one gets its model, and no box is shown.
        // AddLoaded() puts the wallets into the loader without announcing them, so their models
        // come from the load activity.
        f.loader.AddLoaded("x");
        f.loader.AddLoaded("y");
        auto* load = new LoadWalletsActivity(&f.controller, nullptr);
        load->load(true);
        auto* progress = Progress();
        ASSERT_TRUE(progress);
        EXPECT_TRUE(progress->isMinimized());
        ASSERT_TRUE(Finished(load));
        EXPECT_TRUE(f.boxes->empty());
        std::set<std::string> names;
        for (auto* model : f.controller.findChildren<WalletModel*>()) names.insert(model->getWalletName().toStdString());
        // "<r>" and "r2" come from the two restores and "x" and "y" from this load; the failed
        // open left nothing behind.
        EXPECT_EQ(names, (std::set<std::string>{"<r>", "r2", "x", "y"}));
    }
}

TEST(MigrateWalletActivity, ConfirmationPassphraseAndSuccessTexts)
{
    struct Case {
        const char* what;
        std::string name;
        bool encrypted;
        QString confirm; // answer to the confirmation
        // Names the loader reports for the extra wallets. Each one present adds its sentence to
        // the message, and an empty optional leaves that sentence out.
        std::optional<std::string> watchonly, solvables;
        bool expect_call;
        QString expect_message;
    };
    const Case cases[] = {
        {"both side wallets: three sentences", "old", false, "Yes", "old_watchonly", "old_solvables", true,
         "The wallet 'old' was migrated successfully. Watchonly scripts have been migrated to a new wallet named 'old_watchonly'. "
         "Solvable but not watched scripts have been migrated to a new wallet named 'old_solvables'."},
        {"only solvables", "old", false, "Yes", {}, "s", true,
         "The wallet 'old' was migrated successfully. Solvable but not watched scripts have been migrated to a new wallet named 's'."},
        {"no side wallet, the default wallet", "", false, "Yes", {}, {}, true, "The wallet '[default wallet]' was migrated successfully."},
        {"refused: abandoned without a call", "old", false, "Cancel", {}, {}, false, ""},
        {"encrypted: the passphrase dialog hands it over", "enc", true, "Yes", {}, {}, true, "The wallet 'enc' was migrated successfully."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Controller f;
        f.loader.migration_watchonly = c.watchonly;
        f.loader.migration_solvables = c.solvables;
        if (c.encrypted) f.loader.encrypted.insert(c.name);
        auto* activity = new MigrateWalletActivity(&f.controller, nullptr);
        QSignalSpy migrated(activity, &MigrateWalletActivity::migrated);
        // Becomes null when the activity is deleted, which lets the refused row observe the
        // release without touching a dead object.
        QPointer<MigrateWalletActivity> alive{activity};
        bool finished = false;
        QObject::connect(activity, &WalletControllerActivity::finished, [&] { finished = true; });
        // The confirmation, then (encrypted) the passphrase dialog, then the report.
        AnswerBoxes(f.boxes, {c.confirm});
        if (c.encrypted) {
            // Must be in place before migrate(), which goes through the confirmation and this
            // dialog before it returns: the progress window is looked up directly after it.
            OnNextModalOf<AskPassphraseDialog>([](AskPassphraseDialog* ask) {
                // The last two bytes are one non-ASCII letter in UTF-8. The loader must receive
                // the same four bytes, so the passphrase has to survive the way into QString and
                // back.
                ask->findChild<QLineEdit*>("passEdit1")->setText("pw\xC3\xA9");
                ask->accept();
            });
        }
        activity->migrate(c.name);
        if (c.expect_call) {
            auto* progress = Progress();
            ASSERT_TRUE(progress);
            // Copied now, because the progress window need not outlive the activity whose end is
            // awaited next.
            const QString progress_text = progress->labelText();
            AnswerBoxes(f.boxes, {"OK"});
            ASSERT_TRUE(RunUntil([&] { return finished; }));
            ASSERT_EQ(f.boxes->size(), 2u);
            EXPECT_EQ(f.boxes->at(1).title, "Migration Successful");
            EXPECT_EQ(f.boxes->at(1).text, c.expect_message);
            EXPECT_EQ(migrated.count(), 1);
            EXPECT_EQ(progress_text, QString::fromStdString("Migrating Wallet <b>" + c.name + "</b>…"));
            const auto calls = f.loader.Calls();
            ASSERT_FALSE(calls.empty());
            EXPECT_EQ(calls.back().method, "migrateWallet");
            EXPECT_EQ(calls.back().passphrase, c.encrypted ? "pw\xC3\xA9" : "");
            EXPECT_FALSE(calls.back().passphrase_inline) << "the worker's passphrase lies in secure memory";
        } else {
            QCoreApplication::processEvents();
            // Delivers pending deleteLater() requests explicitly; processEvents() outside a
            // running event loop does not guarantee that.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_TRUE(alive.isNull()); // released, and nothing emitted
            EXPECT_FALSE(finished);
            EXPECT_EQ(migrated.count(), 0);
            // Other logged calls are tolerated here, as long as the last one is not a migration.
            EXPECT_TRUE(f.loader.Calls().empty() || f.loader.Calls().back().method != "migrateWallet");
        }
        EXPECT_EQ(f.boxes->at(0).title, "Migrate wallet");
        EXPECT_EQ(f.boxes->at(0).text,
                  QString("Are you sure you wish to migrate the wallet <i>%1</i>?").arg(c.name.empty() ? "[default wallet]" : QString::fromStdString(c.name)));
        QCoreApplication::processEvents();
    }
}
