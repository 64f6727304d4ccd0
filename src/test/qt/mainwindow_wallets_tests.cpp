// The main window and its wallets over the real wallet controller and the fake loader: the
// selector and the wallet actions as wallets come and go, the open, migrate and restore
// menus from the wallet directory, masking, and the title and status icons of the current
// wallet, and the selector's width with a long name.
#include <qt/vorlentgui.h>

#include <qt/overviewpage.h>
#include <qt/transactionview.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <test/qt/util/main_window_fixture.h>

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace qt_test;

namespace {
//! The actions switched together with the first and the last wallet.
const std::vector<const char*> MWW_WALLET_ACTIONS{
    "overviewAction", "sendCoinsAction", "receiveCoinsAction", "historyAction", "encryptWalletAction",
    "backupWalletAction", "changePassphraseAction", "signMessageAction", "verifyMessageAction",
    "usedSendingAddressesAction", "usedReceivingAddressesAction", "openAction", "closeWalletAction",
    "closeAllWalletsAction"};

//! The menu as it shows: its items' texts and enabled states, after it was rebuilt.
std::vector<std::pair<QString, bool>> MwwShown(QMenu* menu)
{
    // Emitting the signal runs the handler that fills the menu without opening a popup. It comes
    // before the actions are read, and since the menu is rebuilt, actions kept from an earlier
    // call should not be used afterwards.
    Q_EMIT menu->aboutToShow();
    std::vector<std::pair<QString, bool>> items;
    for (QAction* a : menu->actions()) items.emplace_back(a->text(), a->isEnabled());
    return items;
}

std::vector<WalletModel*> MwwSelectorModels(VorlentGUI& w)
{
    std::vector<WalletModel*> models;
    // Entry i of the result belongs to selector item i. value() gives a null pointer when an
    // item's data holds no wallet model, which the callers can test for.
    for (int i = 0; i < w.walletSelector()->count(); ++i) models.push_back(w.walletSelector()->itemData(i).value<WalletModel*>());
    return models;
}

//! Closes a wallet as the node's unload does; waits until the selector has that many left.
void MwwUnload(VorlentGUI& w, FakeWalletState& state, int left)
{
    state.unload.Fire();
    // The entry need not be gone when Fire returns, so the helper waits for it. "left" is the
    // total that must remain, not the number removed: closing one of three wallets takes 2.
    EXPECT_TRUE(RunUntil([&] { return w.walletSelector()->count() == left; }));
}
} // namespace

TEST(MainWindowWallets, SelectorAndWalletActionsFollowTheControllersWallets)
{
    MwFixture f;
    VorlentGUI& w = f.Build();
    w.show();
    // The starting point without a wallet. The passphrase change is off here as well, so the whole
    // list can be checked without an exception.
    f.Attach(0);
    for (const char* name : MWW_WALLET_ACTIONS) EXPECT_FALSE(w.action(name)->isEnabled()) << name;
    // Not switched: they work without a wallet.
    EXPECT_TRUE(w.action("loadPsvtAction")->isEnabled());
    EXPECT_TRUE(w.action("maskValuesAction")->isEnabled());
    EXPECT_TRUE(w.walletFrameWidget()->currentWalletView() == nullptr);
    Screenshot(w, "mainwindow-nowallet");

    // Each step runs on the state the one before it left, with 1, 2, 1 and 0 wallets, so their
    // order matters.
    struct Step {
        const char* what;
        std::function<void()> act;
        int wallets;
        bool actions;
        bool selector;
    };
    // Adding to the loader after Attach does not show the wallet by itself: both are added here,
    // yet the first step expects one entry. Announce is what brings a wallet to the window.
    auto first = f.loader.AddLoaded("first");
    auto second = f.loader.AddLoaded("second & third");
    const std::vector<Step> steps{
        {"one wallet: actions on, no selector", [&] { f.loader.Announce(first); }, 1, true, false},
        {"two: the selector shows", [&] { f.loader.Announce(second); }, 2, true, true},
        {"one closed of two: it hides", [&] { MwwUnload(w, *first, 1); }, 1, true, false},
        {"none: actions off", [&] { MwwUnload(w, *second, 0); }, 0, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // Waits for the count and ends the test if it is not reached, since the checks below would
        // otherwise describe the previous step.
        ASSERT_TRUE(RunUntil([&] { return w.walletSelector()->count() == step.wallets; }));
        QCoreApplication::processEvents();
        for (const char* name : MWW_WALLET_ACTIONS) {
            // The passphrase change needs an encrypted wallet, which neither is.
            if (std::string{name} == "changePassphraseAction") continue;
            EXPECT_EQ(w.action(name)->isEnabled(), step.actions) << name;
        }
        // The selector and its label appear from the second wallet on; with a single one there is
        // nothing to choose.
        EXPECT_EQ(w.walletSelectorAction()->isVisible(), step.selector);
        EXPECT_EQ(w.walletSelectorLabelAction()->isVisible(), step.selector);
        // One selector entry, one view and one debug-window entry per wallet, named as shown.
        const std::vector<WalletModel*> models = MwwSelectorModels(w);
        // The stack holds one page besides the wallets' views, which remains when no wallet is
        // loaded: two wallets give 3 and none gives 1.
        EXPECT_EQ(w.walletFrameWidget()->stack()->count(), 1 + step.wallets);
        for (int i = 0; i < int(models.size()); ++i) {
            ASSERT_NE(models[i], nullptr);
            // The selector's text is the plain display name, so the "&" of the second wallet is
            // not doubled as it is in a menu.
            EXPECT_EQ(w.walletSelector()->itemText(i), models[i]->getDisplayName());
        }
    }
    // With the last wallet gone the tab is back on the overview and the title has lost the
    // wallet's name.
    EXPECT_TRUE(w.action("overviewAction")->isChecked());
    EXPECT_EQ(w.windowTitle(), "(VKIV) Vorlent-Kiv Zuve");
}

TEST(MainWindowWallets, SelectingAWalletMakesItCurrentWithItsTitleAndIcons)
{
    MwFixture f;
    auto plain = f.loader.AddLoaded("plain");
    auto locked = f.loader.AddLoaded("locked");
    // The states are set before the window is built and the wallets attached, so each view finds
    // them when it first reads its wallet.
    locked->crypted = locked->locked = true;
    auto watch = f.loader.AddLoaded("watch");
    watch->private_keys_disabled = true;
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(3);
    struct Row {
        const char* name;
        bool encryption_icon;
        QString hd_tip;
        bool encrypt_checked;
        bool change_enabled;
    };
    // "plain" is last on purpose: it is still current when the loop ends, and the part after the
    // loop closes the current wallet.
    const std::vector<Row> rows{
        {"locked", true, "HD key generation is <b>enabled</b>", true, true},
        {"watch", false, "Private key <b>disabled</b>", false, false},
        {"plain", false, "HD key generation is <b>enabled</b>", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Looked up by name, so the test does not depend on the selector's order. findText gives
        // -1 for a missing name, which the next line catches.
        const int index = w.walletSelector()->findText(row.name);
        ASSERT_GE(index, 0);
        w.walletSelector()->setCurrentIndex(index);
        QCoreApplication::processEvents();
        EXPECT_EQ(w.walletFrameWidget()->currentWalletModel()->getWalletName(), row.name);
        EXPECT_EQ(w.windowTitle(), QString("(VKIV) Vorlent-Kiv Zuve (VKIV) ") + row.name);
        // isVisibleTo asks whether the icon would show if the window did, so the answer depends on
        // the icon and its parents up to the window, not on the window's own state.
        EXPECT_EQ(w.encryptionIcon()->isVisibleTo(&w), row.encryption_icon);
        // The HD icon shows for all three wallets, also the one without private keys; what differs
        // is its tooltip.
        EXPECT_TRUE(w.hdStatusIcon()->isVisibleTo(&w));
        EXPECT_EQ(w.hdStatusIcon()->toolTip(), row.hd_tip);
        // The check mark tells whether the wallet is encrypted, and the passphrase can be changed
        // for just such a wallet. The two columns therefore agree in every row.
        EXPECT_EQ(w.action("encryptWalletAction")->isChecked(), row.encrypt_checked);
        EXPECT_EQ(w.action("changePassphraseAction")->isEnabled(), row.change_enabled);
    }
    // The current wallet closed: the one the selector moves to is current, with its title
    // and icons.
    MwwUnload(w, *plain, 2);
    QCoreApplication::processEvents();
    // Either of the two remaining wallets may follow. The test does not fix which one, and
    // compares the selector, title and icon with whichever became current.
    WalletModel* now = w.walletFrameWidget()->currentWalletModel();
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(w.walletSelector()->currentData().value<WalletModel*>(), now);
    EXPECT_EQ(w.windowTitle(), "(VKIV) Vorlent-Kiv Zuve (VKIV) " + now->getDisplayName());
    // Of the two that are left only "locked" is encrypted, so the expected value fits both
    // outcomes.
    EXPECT_EQ(w.encryptionIcon()->isVisibleTo(&w), now->getWalletName() == "locked");
}

TEST(MainWindowWallets, OpenAndMigrateMenusFromTheWalletDirectory)
{
    MwFixture f;
    auto loaded = f.loader.AddLoaded("in use");
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    QMenu* open = w.openWalletMenu();
    QMenu* migrate = w.migrateWalletMenu();
    // An empty menu shows this one entry, disabled so that it cannot be triggered.
    const std::pair<QString, bool> none{"No wallets available", false};

    f.loader.wallet_dir = {};
    EXPECT_EQ(MwwShown(open), (std::vector<std::pair<QString, bool>>{none}));
    EXPECT_EQ(MwwShown(migrate), (std::vector<std::pair<QString, bool>>{none}));

    // A wallet already loaded is listed but cannot be opened again. The migrate menu stays empty
    // because only the "bdb" entries are offered there.
    f.loader.wallet_dir = {{"in use", "sqlite"}};
    EXPECT_EQ(MwwShown(open), (std::vector<std::pair<QString, bool>>{{"in use", false}}));
    EXPECT_EQ(MwwShown(migrate), (std::vector<std::pair<QString, bool>>{none}));

    // In name order; the default wallet by its display name; "&" shown, not a shortcut.
    f.loader.wallet_dir = {{"old & new", "bdb"}, {"", "sqlite"}, {"in use", "sqlite"}, {"legacy", "bdb"}};
    // The directory is given out of order and the menu sorts it. In an action's text a single "&"
    // would mark a mnemonic, so "old & new" has to appear as "old && new".
    EXPECT_EQ(MwwShown(open), (std::vector<std::pair<QString, bool>>{
                                  {"[default wallet]", true}, {"in use", false}, {"legacy", true}, {"old && new", true}}));
    // Of the four wallets the two "sqlite" ones drop out, leaving "legacy" and "old & new".
    EXPECT_EQ(MwwShown(migrate), (std::vector<std::pair<QString, bool>>{{"legacy", true}, {"old && new", true}}));

    // An entry opens its wallet, which becomes the current one.
    open->actions().at(3)->trigger();
    ASSERT_TRUE(RunUntil([&] { return w.walletSelector()->count() == 2; }));
    // The new entry in the selector and the change of the current wallet are awaited separately,
    // with a null check for the time when no wallet is current.
    ASSERT_TRUE(RunUntil([&] {
        WalletModel* current = w.walletFrameWidget()->currentWalletModel();
        return current && current->getWalletName() == "old & new";
    }));
    const auto calls = f.loader.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method, "loadWallet");
    // The loader receives the real name with a single "&": the doubling belongs to the menu's text
    // and must not reach the wallet's name.
    EXPECT_EQ(calls.back().name, "old & new");
    EXPECT_EQ(w.windowTitle(), "(VKIV) Vorlent-Kiv Zuve (VKIV) old & new");
    EXPECT_EQ(w.walletSelector()->currentText(), "old & new");
}

TEST(MainWindowWallets, RestoreAsksForTheFileAndTheNameAndStartsOnlyWithBoth)
{
    MwFixture f;
    // One wallet is there from the start, so a successful restore is seen as a count of 2.
    f.loader.AddLoaded("");
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    const QString filter = "Wallet Data (*.dat)";
    const fs::path backup = Home() / "tmp" / "backup.dat";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the dialog is given its path. The content is arbitrary, as the fake loader only records the
    // call.
    std::ofstream(fs::PathToString(backup)) << "a wallet";
    const QString file = QString::fromStdString(fs::PathToString(backup));
    struct Row {
        const char* what;
        QString file;
        std::optional<QString> name; // nullopt: the prompt is cancelled
        bool restored;
    };
    // Each row gets further than the one before: no file, no name, an empty name, then both. Only
    // the last may reach the loader.
    const std::vector<Row> rows{
        {"file dialog cancelled", "", std::nullopt, false},
        {"name prompt cancelled", file, std::nullopt, false},
        {"empty name", file, QString(), false},
        {"file and name", file, QString("restored"), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t calls_before = f.loader.Calls().size();
        // The answers to the dialogs are set up before the action is triggered, because a modal
        // dialog can hold up the trigger until it is answered.
        FillNextFileDialog(filter, row.file);
        // Without a file there should be no name prompt. A handler set up for it anyway would be
        // left over for the prompt of the next row.
        if (!row.file.isEmpty()) {
            // The row is captured by value because the handler runs later, from inside the dialog.
            OnNextModalOf<QInputDialog>([row](QInputDialog* prompt) {
                EXPECT_EQ(prompt->windowTitle(), "Restore Wallet");
                EXPECT_EQ(prompt->labelText(), "Wallet Name");
                EXPECT_EQ(prompt->textEchoMode(), QLineEdit::Normal);
                EXPECT_TRUE(prompt->textValue().isEmpty());
                // Tests the optional: nullopt cancels the prompt, while the empty string of the
                // third row is accepted and so reaches the check for an empty name.
                if (!row.name) {
                    prompt->reject();
                    return;
                }
                prompt->setTextValue(*row.name);
                prompt->accept();
            });
        }
        // Shared, so the list stays alive for as long as the answering code may still add a box to
        // it.
        auto boxes = std::make_shared<std::vector<Box>>();
        if (row.restored) AnswerBoxes(boxes, {"OK"});
        w.action("restoreWalletAction")->trigger();
        if (row.restored) {
            ASSERT_TRUE(RunUntil([&] { return boxes->size() == 1; }));
            EXPECT_EQ(boxes->at(0).title, "Restore wallet message");
            ASSERT_TRUE(RunUntil([&] { return w.walletSelector()->count() == 2; }));
            ASSERT_TRUE(RunUntil([&] { return w.walletFrameWidget()->currentWalletModel()->getWalletName() == "restored"; }));
            const auto calls = f.loader.Calls();
            // Exactly one call more than before this row, so the restore was not started twice.
            ASSERT_EQ(calls.size(), calls_before + 1);
            EXPECT_EQ(calls.back().method, "restoreWallet");
            EXPECT_EQ(calls.back().name, "restored");
            EXPECT_EQ(calls.back().passphrase, file.toStdString()); // the path, as UTF-8
        } else {
            // There is no result to wait for when nothing starts, so pending events are run once
            // and the loader must have seen no new call.
            QCoreApplication::processEvents();
            EXPECT_EQ(f.loader.Calls().size(), calls_before);
        }
    }
}

TEST(MainWindowWallets, MaskingReachesEveryWalletAndLeavesTheHistory)
{
    MwFixture f;
    auto first = f.loader.AddLoaded("first");
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    QAction* mask = w.action("maskValuesAction");
    // The history is made the current page first, because masking has to move away from it.
    w.action("historyAction")->trigger();
    WalletView* view = w.walletFrameWidget()->currentWalletView();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->currentWidget(), view->transactionsPage());

    // Masking while the history shows moves to the overview and keeps the history away.
    mask->setChecked(true);
    EXPECT_TRUE(w.isPrivacyModeActivated());
    EXPECT_FALSE(w.action("historyAction")->isEnabled());
    EXPECT_TRUE(w.action("overviewAction")->isChecked());
    EXPECT_EQ(view->currentWidget(), view->overviewPage());
    // The view is disabled as well as the action, so the history cannot be used by another way
    // than its tab.
    EXPECT_FALSE(view->transactionView()->isEnabled());

    // A wallet added now starts masked.
    auto second = f.loader.AddLoaded("second");
    f.loader.Announce(second);
    ASSERT_TRUE(RunUntil([&] { return w.walletSelector()->count() == 2; }));
    // The wallet announced last is the selector's second entry.
    WalletModel* second_model = MwwSelectorModels(w).at(1);
    // Made current so that the next line gets this wallet's view and not the first one's.
    w.setCurrentWallet(second_model);
    WalletView* second_view = w.walletFrameWidget()->currentWalletView();
    ASSERT_EQ(second_view->getWalletModel(), second_model);
    EXPECT_FALSE(second_view->transactionView()->isEnabled());
    // Visibility is asked relative to the overview page: the list itself must be hidden, whether
    // or not the page is on screen.
    EXPECT_FALSE(second_view->overviewPage()->findChild<QWidget*>("listTransactions")->isVisibleTo(second_view->overviewPage()));
    EXPECT_FALSE(w.action("historyAction")->isEnabled());

    // Unmasked: both views show their history again, the action is back.
    mask->setChecked(false);
    EXPECT_TRUE(w.action("historyAction")->isEnabled());
    // Both views are checked although only the second is current, since unmasking has to reach the
    // ones in the background too.
    EXPECT_TRUE(view->transactionView()->isEnabled());
    EXPECT_TRUE(second_view->transactionView()->isEnabled());
    // The setting is stored with the options.
    EXPECT_FALSE(f.options->getOption(OptionsModel::MaskValues).toBool());
}

TEST(MainWindowWallets, ALongNameStaysInTheToolBarElidedAndItsWidthGoesWithIt)
{
    MwFixture f;
    f.loader.AddLoaded("w1");
    // The names run from "cw01" to "cw20", padded to the same length. With "w1" that makes the 21
    // wallets Attach is given.
    for (int i = 1; i <= 20; ++i) f.loader.AddLoaded(i < 10 ? "cw0" + std::to_string(i) : "cw" + std::to_string(i));
    VorlentGUI& w = f.Build();
    // A fixed, modest width, so that a selector as wide as the long name could not fit.
    w.resize(781, 548);
    w.show();
    f.Attach(21);
    QComboBox* selector = w.walletSelector();
    // The object name Qt gives the button a tool bar shows when its items do not fit. It may not
    // exist, so the pointer is tested before use.
    auto* overflow = w.findChild<QWidget*>("qt_toolbar_ext_button");
    //! Shown in the tool bar, whole within the window, the tool bar's overflow unused.
    const auto expect_in_tool_bar = [&] {
        QCoreApplication::processEvents();
        EXPECT_TRUE(selector->isVisible());
        // The selector's corner is mapped to window coordinates and its whole rectangle must lie
        // inside, since isVisible() is also true for a widget that is partly cut off.
        EXPECT_TRUE(w.rect().contains(QRect(selector->mapTo(&w, QPoint(0, 0)), selector->size())))
            << selector->mapTo(&w, QPoint(0, 0)).x() << "+" << selector->width() << " in " << w.width();
        EXPECT_FALSE(overflow && overflow->isVisible());
    };
    expect_in_tool_bar();
    // Measured with short names only. It is the lower bound once the long name is there and the
    // exact width expected after it is gone.
    const int short_width = selector->width();

    // Made current, as the Create Wallet dialog makes it.
    const std::string long_name = std::string(190, 'n') + "0123456789";
    auto long_wallet = f.loader.AddLoaded(long_name);
    f.loader.Announce(long_wallet);
    ASSERT_TRUE(RunUntil([&] { return selector->count() == 22; }));
    w.setCurrentWallet(MwwSelectorModels(w).back());
    Screenshot(w, "mainwindow-long-wallet-name");
    expect_in_tool_bar();
    // The item keeps the full text; shortening it is a matter of painting, so currentText() is not
    // affected.
    EXPECT_EQ(selector->currentText().toStdString(), long_name);
    EXPECT_GT(selector->width(), short_width);
    // Elided: the whole name in the tooltip and in the list's item.
    EXPECT_NE(selector->toolTip().toStdString().find(long_name), std::string::npos) << selector->toolTip().toStdString();
    // Item 21 is the last of the 22, the long one. The name is searched for and not compared,
    // which allows the tooltip to hold more than the name.
    EXPECT_NE(selector->itemData(21, Qt::ToolTipRole).toString().toStdString().find(long_name), std::string::npos);
    // The list opens as wide as the screen lets it, not cut at the selector's width.
    selector->showPopup();
    QWidget* popup = selector->view()->window();
    ASSERT_TRUE(RunUntil([&] { return popup->isVisible(); }));
    const QRect screen = popup->screen()->availableGeometry();
    EXPECT_TRUE(screen.contains(popup->geometry()));
    // The expected width is the longest item plus what the popup adds around the viewport, capped
    // by the screen. With a column of 1500, 4 around it and a screen of 800 that is min(800,
    // 1504), so 800.
    EXPECT_EQ(popup->width(), std::min(screen.width(), selector->view()->sizeHintForColumn(0) + popup->width() - selector->view()->viewport()->width()));
    EXPECT_GT(popup->width(), selector->width());
    selector->hidePopup();

    // Unloaded: the width of the short names again, the current wallet's name shown whole.
    MwwUnload(w, *long_wallet, 21);
    expect_in_tool_bar();
    // Must be equal and not just smaller: a width kept from the removed name would show here.
    EXPECT_EQ(selector->width(), short_width);
    WalletModel* current = w.walletFrameWidget()->currentWalletModel();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(selector->currentText(), current->getDisplayName());
    // A name that fits needs no tooltip, so the long wallet's must have been cleared.
    EXPECT_TRUE(selector->toolTip().isEmpty()) << selector->toolTip().toStdString();
    // Forward Tab from the page reaches it.
    QApplication::setActiveWindow(&w);
    w.walletFrameWidget()->currentWalletView()->setFocus(Qt::TabFocusReason);
    bool reached{false};
    // The limit makes the test fail, and not hang, when the focus goes round without reaching the
    // selector.
    for (int press = 0; press < 100 && !reached; ++press) {
        // Read anew for each press, because the Tab before it moved the focus and the key must go
        // to the widget that has it now.
        QWidget* at = QApplication::focusWidget();
        ASSERT_NE(at, nullptr);
        QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(at, &tab);
        reached = QApplication::focusWidget() == selector;
    }
    EXPECT_TRUE(reached);
}

TEST(MainWindowWallets, AnotherWalletGoingLeavesTheCurrentWalletsIcons)
{
    MwFixture f;
    auto locked = f.loader.AddLoaded("locked");
    // Encrypted and locked before the window is built, while "other" keeps the defaults, so the
    // icons tell which of the two is shown.
    locked->crypted = locked->locked = true;
    auto other = f.loader.AddLoaded("other");
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(2);
    w.walletSelector()->setCurrentIndex(w.walletSelector()->findText("locked"));
    QCoreApplication::processEvents();
    // The same checks run before and after the other wallet goes, so any change to the icons or
    // their tooltips in between is caught.
    const auto expect_locked_icons = [&] {
        EXPECT_TRUE(w.encryptionIcon()->isVisibleTo(&w));
        EXPECT_EQ(w.encryptionIcon()->toolTip(), "Wallet is <b>encrypted</b> and currently <b>locked</b>");
        EXPECT_TRUE(w.hdStatusIcon()->isVisibleTo(&w));
        EXPECT_EQ(w.hdStatusIcon()->toolTip(), "HD key generation is <b>enabled</b>");
    };
    expect_locked_icons();
    MwwUnload(w, *other, 1);
    QCoreApplication::processEvents();
    // Confirms that the current wallet did not change, since otherwise the icons checked next
    // would belong to another one.
    ASSERT_EQ(w.walletFrameWidget()->currentWalletModel()->getWalletName(), "locked");
    expect_locked_icons();
    // The current one going takes its icons with it.
    MwwUnload(w, *locked, 0);
    QCoreApplication::processEvents();
    // With no wallet left there is none to describe, so both icons must be hidden.
    EXPECT_FALSE(w.encryptionIcon()->isVisibleTo(&w));
    EXPECT_FALSE(w.hdStatusIcon()->isVisibleTo(&w));
}
