#include <qt/coincontroldialog.h>

#include <key_io.h>
#include <policy/policy.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/platformstyle.h>
#include <qt/walletmodel.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/screen_fit.h>
#include <test/qt/util/send_fake_wallet.h>
#include <test/qt/util/wallet_fixture.h>
#include <wallet/coincontrol.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace qt_test;

namespace {
/** A wallet model over a SendFakeWallet whose coins the test lays out. */
struct CoinDialogFixture : WalletFixture {
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    std::unique_ptr<OptionsModel> options;
    std::shared_ptr<FakeWalletState> state{loader.AddLoaded("w")};
    std::shared_ptr<SendFakeState> send{std::make_shared<SendFakeState>()};
    std::unique_ptr<WalletModel> model;
    uint32_t next_n{0};

    CoinDialogFixture()
    {
        QSettings().clear();
        options = std::make_unique<OptionsModel>(node, GuiOptions{});
        bilingual_str error;
        EXPECT_TRUE(options->Init(error));
        client = std::make_unique<ClientModel>(node, options.get());
        send->minimum_fee_per_kvb = 1000; // one Kelmari a virtual byte
        model = std::make_unique<WalletModel>(std::make_unique<SendFakeWallet>(state, send), *client, style.get());
    }
    ~CoinDialogFixture()
    {
        model.reset();
        client.reset();
    }
    //! A coin of the script under the group address, with its outpoint.
    COutPoint AddCoin(const CTxDestination& group, const CScript& script, CAmount value, int depth = 6, bool spent = false)
    {
        const COutPoint out{Txid::FromUint256(uint256::ONE), next_n++};
        interfaces::WalletCoin coin;
        coin.output = CTxOut(value, script);
        coin.depth = depth;
        coin.spent = spent;
        coin.time = 1'700'000'000 + next_n;
        send->coins[group].emplace_back(out, coin);
        return out;
    }
    CTxDestination WitnessKey()
    {
        CKey key;
        key.MakeNewKey(true);
        return WitnessV0KeyHash(key.GetPubKey());
    }
};

//! The estimate's labels on a bare dialog, as the page and the dialog carry them.
struct CoinEstimateLabels : QDialog {
    std::map<QString, QLabel*> labels;
    CoinEstimateLabels()
    {
        for (const char* name : {"labelCoinControlQuantity", "labelCoinControlAmount", "labelCoinControlFee", "labelCoinControlAfterFee",
                                 "labelCoinControlBytes", "labelCoinControlChange", "labelCoinControlFeeText", "labelCoinControlAfterFeeText",
                                 "labelCoinControlBytesText", "labelCoinControlChangeText", "labelCoinControlInsuffFunds"}) {
            auto* l = new QLabel(this);
            l->setObjectName(name);
            labels[name] = l;
        }
    }
    QString Text(const char* name) { return labels[name]->text(); }
};

} // namespace

TEST(CoinControlEstimate, SizesFeesAndChangeFollowTheSelectedScripts)
{
    CoinDialogFixture f;
    const CTxDestination group = f.WitnessKey();
    CKey compressed, uncompressed;
    compressed.MakeNewKey(true);
    uncompressed.MakeNewKey(false);
    f.state->keys.emplace(compressed.GetPubKey().GetID(), compressed);
    f.state->keys.emplace(uncompressed.GetPubKey().GetID(), uncompressed);
    CKey stranger;
    stranger.MakeNewKey(true);
    const CScript v0 = GetScriptForDestination(f.WitnessKey());
    const CScript v1 = CScript() << OP_1 << std::vector<unsigned char>(32, 7);
    const CScript v2 = CScript() << OP_2 << std::vector<unsigned char>(32, 7);
    const CScript p2pkh_c = GetScriptForDestination(PKHash(compressed.GetPubKey()));
    const CScript p2pkh_u = GetScriptForDestination(PKHash(uncompressed.GetPubKey()));
    const CScript p2pkh_x = GetScriptForDestination(PKHash(stranger.GetPubKey()));
    // Dust for the 25-byte change script at 3,000 Kelmari per kvB: (8+1+25 + 148) * 3 = 546.
    struct Case {
        const char* what;
        std::vector<std::pair<CScript, CAmount>> coins;
        QList<CAmount> pay;
        bool subtract;
        unsigned int expect_quantity;
        QString expect_bytes;
        CAmount expect_fee;
        CAmount expect_change;
        bool expect_insufficient;
    };
    const Case cases[] = {
        {"nothing selected", {}, {1000}, false, 0, "0", 0, 0, false},
        {"two v0 outputs, change not dust", {{v0, 50'000}, {v0, 50'000}}, {10'000}, false, 2, QString(QChar(0x2248)) + "216", 216, 100'000 - 10'000 - 216, false},
        {"two v0 outputs, dust change joins the fee", {{v0, 5'000}, {v0, 5'416}}, {10'000}, false, 2, QString(QChar(0x2248)) + "182", 416, 0, false},
        {"compressed key, two recipients", {{p2pkh_c, 90'000}}, {10'000, 10'000}, false, 1, QString(QChar(0x2248)) + "260", 260, 90'000 - 20'000 - 260, false},
        {"uncompressed key", {{p2pkh_u, 90'000}}, {10'000, 10'000}, false, 1, QString(QChar(0x2248)) + "292", 292, 90'000 - 20'000 - 292, false},
        {"key the wallet does not have", {{p2pkh_x, 90'000}}, {10'000, 10'000}, false, 1, QString(QChar(0x2248)) + "260", 260, 90'000 - 20'000 - 260, false},
        {"v1 output, one recipient", {{v1, 90'000}}, {10'000}, false, 1, QString(QChar(0x2248)) + "138", 138, 90'000 - 10'000 - 138, false},
        {"subtract fee from exactly the selection", {{v0, 20'000}}, {20'000}, true, 1, QString(QChar(0x2248)) + "114", 114, 0, false},
        {"selection below the payment", {{v0, 5'000}}, {10'000}, false, 1, QString(QChar(0x2248)) + "148", 148, 5'000 - 10'000 - 148, true},
        {"a v2 output is left out and the estimate still runs", {{v2, 70'000}, {v0, 50'000}}, {10'000}, false, 1, QString(QChar(0x2248)) + "148", 148, 50'000 - 10'000 - 148, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f.send->coins.clear();
        wallet::CCoinControl control;
        for (const auto& [script, value] : c.coins) control.Select(f.AddCoin(group, script, value));
        CoinControlDialog::payAmounts = c.pay;
        CoinControlDialog::fSubtractFeeFromAmount = c.subtract;
        CoinEstimateLabels d;
        CoinControlDialog::updateLabels(control, f.model.get(), &d);
        CAmount amount = 0;
        for (const auto& [script, value] : c.coins) {
            int version;
            std::vector<unsigned char> program;
            if (!script.IsWitnessProgram(version, program) || version < 2) amount += value;
        }
        EXPECT_EQ(d.Text("labelCoinControlQuantity"), QString::number(c.expect_quantity));
        EXPECT_EQ(d.Text("labelCoinControlBytes"), c.expect_bytes);
        EXPECT_EQ(d.Text("labelCoinControlAmount"), VorlentUnits::formatWithUnit(VorlentUnit::VNT, amount));
        EXPECT_EQ(d.Text("labelCoinControlFee"), (c.expect_fee > 0 ? QString(QChar(0x2248)) : "") + VorlentUnits::formatWithUnit(VorlentUnit::VNT, c.expect_fee));
        EXPECT_EQ(d.Text("labelCoinControlAfterFee"),
                  (c.expect_fee > 0 ? QString(QChar(0x2248)) : "") + VorlentUnits::formatWithUnit(VorlentUnit::VNT, std::max<CAmount>(amount - c.expect_fee, 0)));
        EXPECT_EQ(d.Text("labelCoinControlChange"),
                  (c.expect_fee > 0 && c.expect_change > 0 && !c.subtract ? QString(QChar(0x2248)) : "") +
                      VorlentUnits::formatWithUnit(VorlentUnit::VNT, c.expect_change));
        EXPECT_EQ(d.labels["labelCoinControlInsuffFunds"]->isVisibleTo(&d), c.expect_insufficient);
        EXPECT_EQ(control.ListSelected().size(), c.coins.size()); // the v2 coin stays selected
    }
    CoinControlDialog::payAmounts.clear();
    CoinControlDialog::fSubtractFeeFromAmount = false;
}

TEST(CoinControlEstimate, SpentCoinsLeaveTheSelectionUnknownOnesStay)
{
    CoinDialogFixture f;
    const CTxDestination group = f.WitnessKey();
    const CScript v0 = GetScriptForDestination(group);
    wallet::CCoinControl control;
    const COutPoint spent = f.AddCoin(group, v0, 10'000, 6, /*spent=*/true);
    const COutPoint live = f.AddCoin(group, v0, 20'000);
    const COutPoint unknown{Txid::FromUint256(uint256::ONE), 999};
    control.Select(spent);
    control.Select(live);
    control.Select(unknown);
    CoinEstimateLabels d;
    CoinControlDialog::payAmounts = {};
    CoinControlDialog::updateLabels(control, f.model.get(), &d);
    EXPECT_EQ(d.Text("labelCoinControlQuantity"), "1");
    EXPECT_FALSE(control.IsSelected(spent));
    EXPECT_TRUE(control.IsSelected(live));
    EXPECT_TRUE(control.IsSelected(unknown));
    EXPECT_FALSE(d.labels["labelCoinControlChange"]->isEnabled()); // no recipient amount
}

TEST(CoinControlDialog, TicksLocksModesAndSortingEditThePageRecord)
{
    CoinDialogFixture f;
    const CTxDestination a = f.WitnessKey();
    const CTxDestination b = f.WitnessKey();
    const COutPoint a1 = f.AddCoin(a, GetScriptForDestination(a), 30'000);
    const COutPoint a2 = f.AddCoin(a, GetScriptForDestination(f.WitnessKey()), 12'345'678); // change of a
    const COutPoint b1 = f.AddCoin(b, GetScriptForDestination(b), 20'000);
    f.send->locked.insert(b1);
    wallet::CCoinControl control;
    control.Select(b1); // a locked coin never stays selected
    CoinControlDialog::payAmounts = {10'000};
    CoinControlDialog dialog(control, f.model.get(), f.style.get());
    auto* ui = dialog.form();
    QTreeWidget* tree = ui->treeWidget;
    EXPECT_FALSE(control.IsSelected(b1));
    ASSERT_EQ(tree->topLevelItemCount(), 3); // list mode
    EXPECT_EQ(ui->labelLocked->text(), "(1 locked)");
    // Sorted by amount, descending.
    EXPECT_EQ(tree->topLevelItem(0)->data(CoinControlDialog::COLUMN_AMOUNT, Qt::UserRole).toLongLong(), 12'345'678);
    EXPECT_EQ(tree->topLevelItem(0)->text(CoinControlDialog::COLUMN_LABEL), "(change)");

    // Select-all ticks everything but the locked coin, with one estimate.
    QTest::mouseClick(ui->pushButtonSelectAll, Qt::LeftButton);
    EXPECT_TRUE(control.IsSelected(a1));
    EXPECT_TRUE(control.IsSelected(a2));
    EXPECT_FALSE(control.IsSelected(b1));
    EXPECT_EQ(ui->labelCoinControlQuantity->text(), "2");
    std::vector<COutPoint> locked;
    f.model->wallet().listLockedCoins(locked);
    EXPECT_EQ(locked, std::vector<COutPoint>{b1});

    // The row menu: copy the amount without its thin spaces, then lock the ticked coin.
    dialog.show();
    QTreeWidgetItem* row = tree->topLevelItem(0);
    const QPoint at = tree->visualItemRect(row).center();
    ChooseInNextPopupMenu("Copy &amount");
    QMetaObject::invokeMethod(&dialog, "showMenu", Qt::DirectConnection, Q_ARG(QPoint, at));
    EXPECT_EQ(QApplication::clipboard()->text(), "0.12345678");
    ChooseInNextPopupMenu("L&ock unspent");
    QMetaObject::invokeMethod(&dialog, "showMenu", Qt::DirectConnection, Q_ARG(QPoint, at));
    EXPECT_FALSE(control.IsSelected(a2));
    EXPECT_TRUE(row->isDisabled());
    EXPECT_EQ(ui->labelLocked->text(), "(2 locked)");
    EXPECT_EQ(ui->labelCoinControlQuantity->text(), "1");
    ChooseInNextPopupMenu("&Unlock unspent");
    QMetaObject::invokeMethod(&dialog, "showMenu", Qt::DirectConnection, Q_ARG(QPoint, at));
    EXPECT_FALSE(row->isDisabled());
    EXPECT_EQ(row->checkState(0), Qt::Unchecked);
    f.model->wallet().listLockedCoins(locked);
    EXPECT_EQ(locked, std::vector<COutPoint>{b1});
    QTest::mouseClick(ui->pushButtonSelectAll, Qt::LeftButton); // anything ticked: untick all
    EXPECT_FALSE(control.HasSelected());
    EXPECT_EQ(ui->labelCoinControlQuantity->text(), "0");

    // Tree mode: one row per address, the change under its parent.
    ui->radioTreeMode->click();
    ASSERT_EQ(tree->topLevelItemCount(), 2);
    int children = 0;
    for (int i = 0; i < tree->topLevelItemCount(); ++i) children += tree->topLevelItem(i)->childCount();
    EXPECT_EQ(children, 3);

    // Header clicks: Amount flips the order, Label sorts ascending first; both are kept.
    ui->treeWidget->header()->sectionClicked(CoinControlDialog::COLUMN_AMOUNT);
    EXPECT_EQ(tree->header()->sortIndicatorOrder(), Qt::AscendingOrder);
    ui->treeWidget->header()->sectionClicked(CoinControlDialog::COLUMN_DATE);
    EXPECT_EQ(tree->header()->sortIndicatorOrder(), Qt::DescendingOrder);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) tree->topLevelItem(i)->setExpanded(true);
    Screenshot(dialog, "coin_control_tree");
    EXPECT_EQ(UnreadableLabels(dialog), QStringList{});

    // The mode and the sort outlive the dialog: the next one opens as this one was left.
    {
        CoinControlDialog second(control, f.model.get(), f.style.get());
        second.form()->radioTreeMode->click();
        second.form()->treeWidget->header()->sectionClicked(CoinControlDialog::COLUMN_LABEL);
    }
    EXPECT_FALSE(QSettings().value("nCoinControlMode").toBool()); // tree, not list
    EXPECT_EQ(QSettings().value("nCoinControlSortColumn").toInt(), int(CoinControlDialog::COLUMN_LABEL));
    EXPECT_EQ(QSettings().value("nCoinControlSortOrder").toInt(), int(Qt::AscendingOrder));
    {
        CoinControlDialog third(control, f.model.get(), f.style.get());
        EXPECT_TRUE(third.form()->radioTreeMode->isChecked());
        EXPECT_EQ(third.form()->treeWidget->header()->sortIndicatorSection(), int(CoinControlDialog::COLUMN_LABEL));
        EXPECT_EQ(third.form()->treeWidget->header()->sortIndicatorOrder(), Qt::AscendingOrder);
        EXPECT_EQ(third.form()->treeWidget->topLevelItemCount(), 2); // one row per address
    }
    CoinControlDialog::payAmounts.clear();
}

// A lock or unlock the wallet could not store: a box says so and the row stays as the wallet
// has the coin.
TEST(CoinControlDialog, ALockTheWalletCannotStoreIsShownAndTheRowStays)
{
    CoinDialogFixture f;
    const CTxDestination a = f.WitnessKey();
    const CTxDestination b = f.WitnessKey();
    f.AddCoin(a, GetScriptForDestination(a), 30'000);
    const COutPoint b1 = f.AddCoin(b, GetScriptForDestination(b), 20'000);
    f.send->locked.insert(b1);
    wallet::CCoinControl control;
    CoinControlDialog dialog(control, f.model.get(), f.style.get());
    auto* ui = dialog.form();
    QTreeWidget* tree = ui->treeWidget;
    dialog.show();
    f.send->refuse_locks = true;
    struct Case {
        const char* what;
        int row; // by amount, descending
        const char* action;
        bool disabled;
        QString text;
    };
    const Case cases[] = {
        {"lock", 0, "L&ock unspent", false, "The wallet could not store the lock of this coin. The coin stays unlocked."},
        {"unlock", 1, "&Unlock unspent", true, "The wallet could not store the unlocking of this coin. The coin stays locked."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTreeWidgetItem* row = tree->topLevelItem(c.row);
        if (!c.disabled) row->setCheckState(CoinControlDialog::COLUMN_CHECKBOX, Qt::Checked);
        auto boxes = std::make_shared<std::vector<Box>>();
        AnswerBoxes(boxes, {"OK"});
        ChooseInNextPopupMenu(c.action);
        QMetaObject::invokeMethod(&dialog, "showMenu", Qt::DirectConnection, Q_ARG(QPoint, tree->visualItemRect(row).center()));
        ASSERT_EQ(boxes->size(), 1u);
        EXPECT_EQ(boxes->at(0).text, c.text);
        // The wallet's text of the refusal beneath the words.
        EXPECT_EQ(boxes->at(0).informative, QString::fromStdString(FakeWallet::Refusal(f.state->name)));
        EXPECT_EQ(boxes->at(0).icon, QMessageBox::Critical);
        EXPECT_EQ(row->isDisabled(), c.disabled);
        EXPECT_EQ(ui->labelLocked->text(), "(1 locked)");
        if (!c.disabled) EXPECT_EQ(row->checkState(CoinControlDialog::COLUMN_CHECKBOX), Qt::Checked);
    }
    EXPECT_EQ(f.send->locked, std::set<COutPoint>{b1});
}

TEST(CoinControlEstimate, CopiedSummariesDropTheSignAndTheUnit)
{
    const QString approx{QChar(0x2248)};
    EXPECT_EQ(CoinControlDialog::copyableSummary(approx + "0.00001234 VKIV", true), "0.00001234");
    EXPECT_EQ(CoinControlDialog::copyableSummary(approx + "226", false), "226");
    EXPECT_EQ(CoinControlDialog::copyableSummary("0.12" + THIN_SPACE + "345 VKIV", true), "0.12" + THIN_SPACE + "345");
    EXPECT_EQ(CoinControlDialog::copyableSummary("3", true), "3"); // no blank: the whole text
    // The dialog's value labels offer their copy action.
    CoinDialogFixture f;
    wallet::CCoinControl control;
    CoinControlDialog dialog(control, f.model.get(), f.style.get());
    dialog.form()->labelCoinControlFee->setText(approx + "0.00001410 VKIV");
    ASSERT_EQ(dialog.form()->labelCoinControlFee->actions().size(), 1);
    dialog.form()->labelCoinControlFee->actions()[0]->trigger();
    EXPECT_EQ(QApplication::clipboard()->text(), "0.00001410");
}

namespace {
//! The dialog over the fixture's coins in that mode, shown with every row in sight, settled.
std::unique_ptr<CoinControlDialog> ShowInMode(CoinDialogFixture& f, wallet::CCoinControl& control, bool tree_mode)
{
    QSettings().setValue("nCoinControlMode", !tree_mode);
    auto dialog = std::make_unique<CoinControlDialog>(control, f.model.get(), f.style.get());
    if (tree_mode) dialog->form()->treeWidget->expandAll();
    dialog->show();
    Settle(*dialog);
    return dialog;
}

/** No faults as the dialog is, nor sorted by each column in turn, by the amount (descending,
 *  as the next dialog opens) at last. */
void ExpectWholeSortedByEachColumn(CoinControlDialog& dialog, const std::function<QStringList()>& faults)
{
    EXPECT_EQ(faults(), QStringList{});
    for (const int column : {CoinControlDialog::COLUMN_DATE, CoinControlDialog::COLUMN_CONFIRMATIONS, CoinControlDialog::COLUMN_LABEL,
                             CoinControlDialog::COLUMN_ADDRESS, CoinControlDialog::COLUMN_AMOUNT}) {
        SCOPED_TRACE(column);
        Q_EMIT dialog.form()->treeWidget->header()->sectionClicked(column);
        Settle(dialog);
        EXPECT_EQ(faults(), QStringList{});
    }
}
} // namespace

// Opened at its own size in the font a desktop gives it, in both modes: no wider than the main
// window's first size nor the screen; every date, amount and title whole; the labels and
// addresses elided with the whole text in their tool tips.
TEST(CoinSelectionFit, OpensWithinTheMainWindowsWidthAndShowsEveryDate)
{
    const QFont app_font = QApplication::font();
    struct Restore {
        QFont font;
        ~Restore() { QApplication::setFont(font); }
    } restore{app_font};
    QFont desktop{"DejaVu Sans"};
    desktop.setPointSize(9);
    QApplication::setFont(desktop);
    CoinDialogFixture f;
    const CTxDestination labelled = f.WitnessKey();
    const CTxDestination plain = f.WitnessKey();
    const QString long_label = "Groceries, the rent and the long label of a shop down the road";
    f.state->address_book[labelled] = {long_label.toStdString(), wallet::AddressPurpose::RECEIVE};
    // The address table reads the book when the model is made.
    f.model = std::make_unique<WalletModel>(std::make_unique<SendFakeWallet>(f.state, f.send), *f.client, f.style.get());
    f.AddCoin(labelled, GetScriptForDestination(labelled), 999'999'997'690);
    f.AddCoin(labelled, GetScriptForDestination(f.WitnessKey()), 48'749'971'800); // change
    f.AddCoin(plain, GetScriptForDestination(plain), 125'000'000, 1'234'567);
    // The widest date of the locale among the shown ones, at any zone the test runs in.
    for (int month = 1; month <= 12; ++month) {
        f.AddCoin(plain, GetScriptForDestination(plain), 5'000'000'000 + month);
        f.send->coins[plain].back().second.time = QDateTime(QDate(2026, month, 28), QTime(23, 58)).toSecsSinceEpoch();
    }
    const int max_width = MainWindowDefaultWidth();
    wallet::CCoinControl control;
    for (const bool tree_mode : {false, true}) {
        SCOPED_TRACE(tree_mode ? "tree mode" : "list mode");
        const auto shown = ShowInMode(f, control, tree_mode);
        CoinControlDialog& dialog = *shown;
        QTreeWidget* tree = dialog.form()->treeWidget;
        EXPECT_EQ(ScreenMisfits(dialog, SMALL_SCREEN, max_width), QStringList{});
        // As it opens and sorted by each column, each title whole with its arrow beside it.
        ExpectWholeSortedByEachColumn(dialog, [&] { return UnreadableTables(dialog, {"treeWidget:2", "treeWidget:3"}); });
        const QString address = QString::fromStdString(EncodeDestination(labelled));
        const auto rows = tree->findItems(address, Qt::MatchExactly | Qt::MatchRecursive, CoinControlDialog::COLUMN_ADDRESS);
        ASSERT_FALSE(rows.isEmpty());
        for (QTreeWidgetItem* row : rows) {
            EXPECT_EQ(row->toolTip(CoinControlDialog::COLUMN_ADDRESS), address);
            EXPECT_EQ(row->toolTip(CoinControlDialog::COLUMN_LABEL), long_label);
        }
        // The address keeps both ends where it is cut.
        EXPECT_EQ(tree->textElideMode(), Qt::ElideMiddle);
    }
}

// At the scale and font DPI of the run (the layout cases run it at twice the scale on a
// 1280x800 screen and with larger fonts), in a desktop's font, in both modes and sorted by each
// column: the dialog inside the screen with OK in sight, and every column's title whole beside
// its sort arrow, where the list may scroll sideways on a small screen.
TEST(CoinSelectionTitles, EachColumnFitsItsTitleAtTheRunsScale)
{
    const DesktopFont desktop;
    const ScreenOfSize small{QSize(640, 400)};
    CoinDialogFixture f;
    const CTxDestination a = f.WitnessKey();
    f.AddCoin(a, GetScriptForDestination(a), 1'500'000);
    f.AddCoin(a, GetScriptForDestination(f.WitnessKey()), 250'000'000);
    wallet::CCoinControl control;
    for (const bool tree_mode : {false, true}) {
        SCOPED_TRACE(tree_mode ? "tree mode" : "list mode");
        const auto shown = ShowInMode(f, control, tree_mode);
        EXPECT_EQ(AvailableAreaMisfits(*shown), QStringList{});
        ExpectWholeSortedByEachColumn(*shown, [&] {
            QStringList cut;
            for (const QString& fault : UnreadableTables(*shown, {"treeWidget:2", "treeWidget:3"})) {
                if (fault.contains("the title needs")) cut << fault;
            }
            return cut;
        });
        // Made narrower step by step on a wide screen, down to its least width: the address
        // column stretches over the room the others leave only while that holds its title;
        // below, the list scrolls sideways and no title is cut.
        const ScreenOfSize wide{QSize(1600, 1000)};
        CoinControlDialog& dialog = *shown;
        for (int width = 1500; width >= dialog.minimumSizeHint().width(); width -= 9) {
            SettleAt(dialog, QSize(width, dialog.height()));
            QStringList cut;
            for (const QString& fault : UnreadableTables(dialog, {"treeWidget:2", "treeWidget:3"})) {
                if (fault.contains("the title needs")) cut << QString("at %1 px: %2").arg(dialog.width()).arg(fault);
            }
            EXPECT_EQ(cut, QStringList{});
        }
    }
}
