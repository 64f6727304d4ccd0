// The main window and its send page as a person sees them on the screen they are shown on:
// the window's frame, title bar included, inside the screen's available area, its least size
// too, and one whole recipient on the send page with coin control and the fee section shown.
// The same tests run at twice the scale and with fonts at 1.25x and 1.5x as cases of their
// own (test_qt.Layout.*: the factor and the font's DPI are read before the application exists).
// Twice the scale on a 1280x800 screen lays out as a 640x400 one at 1x: the small screen's
// cases give the window that room.

#include <qt/vorlentgui.h>

#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/optionsmodel.h>
#include <qt/receivecoinsdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/sendcoinsdialog.h>
#include <qt/sendcoinsentry.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <test/qt/util/history_fixture.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/main_window_fixture.h>
#include <test/qt/util/receive_fixture.h>
#include <test/qt/util/screen_fit.h>

#include <policy/fees.h>

#include <QAction>
#include <QCheckBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLayout>
#include <QLineEdit>
#include <QListView>
#include <QMargins>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QLabel>
#include <QTextDocument>
#include <QScrollBar>
#include <QStyleOptionViewItem>
#include <QTableView>
#include <QSettings>

#include <gtest/gtest.h>

using namespace qt_test;

namespace {

//! The window's frame as the window system draws it, or as much as it leaves room for.
QRect FramedGeometry(const QWidget& window)
{
    return window.geometry().marginsAdded(GUIUtil::WindowFrameMargins(window));
}

//! Why the shown window, settled, does not lie whole on its screen's available area.
QStringList OffScreen(QWidget& window)
{
    Settle(window);
    QStringList faults;
    const QRect available = window.screen()->availableGeometry();
    const QMargins frame = GUIUtil::WindowFrameMargins(window);
    const auto rect = [](const QRect& r) { return QString("%1x%2 at %3,%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y()); };
    if (!available.contains(FramedGeometry(window))) faults << "the frame is " + rect(FramedGeometry(window)) + " on " + rect(available);
    const QSize least = window.minimumSize().grownBy(frame);
    if (least.width() > available.width() || least.height() > available.height()) {
        faults << QString("the least size with its frame is %1x%2 on %3").arg(least.width()).arg(least.height()).arg(rect(available));
    }
    return faults;
}

//! The entry's controls a person types in or ticks, lying outside the area's viewport.
QStringList OutOfSight(const SendCoinsEntry& entry, const QScrollArea& area)
{
    QStringList faults;
    const QRect shown = area.viewport()->rect();
    for (const char* name : {"payTo", "addAsLabel", "payAmount", "checkboxSubtractFeeFromAmount", "useAvailableBalanceButton"}) {
        const auto* w = entry.findChild<QWidget*>(name);
        if (!w || !w->isVisibleTo(&entry)) {
            faults << QString("%1 is not shown").arg(name);
            continue;
        }
        const QRect at(w->mapTo(area.viewport(), QPoint(0, 0)), w->size());
        if (!shown.contains(at)) faults << QString("%1 at y %2..%3 of a %4 px area").arg(name).arg(at.top()).arg(at.bottom()).arg(shown.height());
    }
    return faults;
}

/** The window on its first start with a wallet, coin control on and the fee section open (or
 *  minimized, as a first start has it), its fee given for that reason. */
VorlentGUI& ShowWithCoinControl(MwFixture& f, bool fee_section_open = true, FeeReason fee_reason = {})
{
    QSettings().setValue("fFeeSectionMinimized", !fee_section_open);
    f.loader.AddLoaded("w1")->fee_reason = fee_reason;
    f.options->setData(f.options->index(OptionsModel::CoinControlFeatures), true);
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    w.modalOverlayWidget()->hide();
    return w;
}

//! The wallet frame's own scroll area, which holds the pages.
QScrollArea& PagesArea(VorlentGUI& w)
{
    auto* area = w.walletFrameWidget()->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    EXPECT_TRUE(area);
    return *area;
}

//! The window as on a screen of that logical size: the pages' room and the window's size.
void OnScreen(VorlentGUI& w, QSize screen)
{
    const QMargins frame{GUIUtil::WindowFrameMargins(w)};
    const int bars{w.layout()->totalMinimumSize().height() - w.walletFrameWidget()->minimumSizeHint().height()};
    w.walletFrameWidget()->setRoom(QSize(screen.width() - frame.left() - frame.right(), screen.height() - frame.top() - frame.bottom() - bars));
    EXPECT_TRUE(SettleAt(w, screen.shrunkBy(frame)));
}

/** Where the widget lies outside the pages area's viewport, so that only scrolling the page
 *  shows it: up and down, and sideways too unless only_height. */
QString OutsideThePage(VorlentGUI& w, const QWidget& widget, const char* name, bool only_height = false)
{
    const QScrollArea& area = PagesArea(w);
    const QRect at(widget.mapTo(area.viewport(), QPoint(0, 0)), widget.size());
    const QRect shown{area.viewport()->rect()};
    if (only_height ? at.top() >= shown.top() && at.bottom() <= shown.bottom() : shown.contains(at)) return {};
    return QString("%1 at %2,%3 %4x%5 in a %6x%7 page").arg(name).arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height()).arg(area.viewport()->width()).arg(area.viewport()->height());
}

} // namespace

TEST(WindowPlacement, TheFrameAndTitleBarStayInsideTheAvailableArea)
{
    struct Case {
        const char* what;
        QSize wanted;
        QMargins frame;
        QRect available;
    };
    const Case cases[] = {
        {"fonts at 1.5x on 1600x1000, a 20 px title bar", {1478, 1000}, {1, 20, 1, 1}, {0, 0, 1600, 1000}},
        {"2x on 1280x800, its logical 640x400", {712, 491}, {1, 10, 1, 1}, {0, 0, 640, 400}},
        {"a panel on top of the screen", {900, 900}, {4, 24, 4, 4}, {0, 28, 1024, 740}},
        {"a second screen to the right", {700, 500}, {1, 20, 1, 1}, {1920, 0, 1280, 1024}},
        {"no frame at all", {800, 600}, {}, {0, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QRect client = GUIUtil::WindowPlacement(c.wanted, c.frame, c.available);
        const QRect outer = client.marginsAdded(c.frame);
        EXPECT_TRUE(c.available.contains(outer)) << outer.x() << "," << outer.y() << " " << outer.width() << "x" << outer.height();
        // As large as wanted where that fits, else as large as fits; centred.
        EXPECT_EQ(client.width(), std::min(c.wanted.width(), c.available.width() - c.frame.left() - c.frame.right()));
        EXPECT_EQ(client.height(), std::min(c.wanted.height(), c.available.height() - c.frame.top() - c.frame.bottom()));
        EXPECT_LE(std::abs((outer.left() - c.available.left()) - (c.available.right() - outer.right())), 1);
        EXPECT_LE(std::abs((outer.top() - c.available.top()) - (c.available.bottom() - outer.bottom())), 1);
    }
    // A window not yet framed by the window system leaves room for a title bar.
    QWidget unshown;
    EXPECT_GT(GUIUtil::WindowFrameMargins(unshown).top(), 0);
}

// Coin control on and the fee section open: the window on its first start, its frame and its
// least size inside the screen, on every page; where the pages need more than the screen
// leaves them, they scroll.
TEST(ScreenFit, TheMainWindowsFrameAndLeastSizeFitTheScreen)
{
    MwFixture f;
    VorlentGUI& w = ShowWithCoinControl(f);
    for (const char* page : {"overviewAction", "sendCoinsAction", "receiveCoinsAction", "historyAction"}) {
        SCOPED_TRACE(page);
        w.action(page)->trigger();
        EXPECT_EQ(OffScreen(w), QStringList{});
    }
}

// The send page with coin control shown, with and without the coin values a selection shows:
// at the main window's size on its first start the first recipient is whole in the entries'
// area, and so it is on the page at its least size.
TEST(SendPageFit, OneRecipientIsWholeWithCoinControlShown)
{
    MwFixture f;
    VorlentGUI& w = ShowWithCoinControl(f);
    w.action("sendCoinsAction")->trigger();
    SendCoinsDialog& page = *w.walletFrameWidget()->currentWalletView()->sendCoinsPage();
    auto* area = page.findChild<QScrollArea*>("scrollArea");
    ASSERT_TRUE(area);
    const auto first_entry = [&] { return page.findChildren<SendCoinsEntry*>().value(0); };
    for (const auto& [values, room_for_all] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
        SCOPED_TRACE(values ? "with the coin values of a selection" : "with nothing selected");
        SCOPED_TRACE(room_for_all ? "on a screen of any size" : "on the test's screen");
        // The offscreen screen is 800x600; a larger one leaves the pages all they need.
        if (room_for_all) w.walletFrameWidget()->setRoom(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
        // What a selection of coins shows above the recipients.
        page.findChild<QWidget*>("widgetCoinControl")->setVisible(values);
        Settle(w);
        ASSERT_TRUE(page.findChild<QWidget*>("frameCoinControl")->isVisible());
        ASSERT_TRUE(first_entry());
        EXPECT_EQ(OutOfSight(*first_entry(), *area), QStringList{});
        // Where the screen has the room, the window grows for the page: the page does not scroll.
        if (room_for_all) EXPECT_GE(page.height(), page.minimumSizeHint().height());
        // The page as small as the window lets it be: still one whole recipient.
        const QSize page_size = page.size();
        page.resize(page.minimumSizeHint());
        EXPECT_EQ(OutOfSight(*first_entry(), *area), QStringList{});
        page.resize(page_size);
    }
}

// On a 640x400 screen, in a desktop's font at the run's scale, the fee section minimized as it
// starts, with the warning a fresh node's fallback fee shows, the window as it opens and at its
// least size: the send page's balance stands inside the window's width, the page unscrolled
// sideways; the fee breaks over lines only where the warning beside it has gone beneath it.
TEST(SendPageFit, TheBalanceStandsInsideTheWindowsWidth)
{
    const DesktopFont desktop;
    MwFixture f;
    VorlentGUI& w = ShowWithCoinControl(f, /*fee_section_open=*/false, FeeReason::FallbackFee);
    OnScreen(w, QSize(640, 400));
    WalletView& view = *w.walletFrameWidget()->currentWalletView();
    const std::pair<const char*, QWidget*> shown[] = {{"sendCoinsAction", view.sendCoinsPage()->findChild<QWidget*>("labelBalance")}};
    for (const bool least : {false, true}) for (const auto& [page, widget] : shown) {
        SCOPED_TRACE(page);
        SCOPED_TRACE(least ? "the window at its least size" : "the window as it opens");
        ASSERT_TRUE(widget);
        w.action(page)->trigger();
        if (least) w.resize(w.minimumSize());
        Settle(w);
        for (int pass = 0; pass < 8; ++pass) QCoreApplication::processEvents();
        QScrollArea& area = PagesArea(w);
        area.horizontalScrollBar()->setValue(0);
        const QRect at(widget->mapTo(area.viewport(), QPoint(0, 0)), widget->size());
        EXPECT_TRUE(at.left() >= 0 && at.right() < area.viewport()->width()) << at.left() << ".." << at.right() << " of " << area.viewport()->width();
        // Its text whole in its own width.
        if (auto* label = qobject_cast<QLabel*>(widget); label && !label->wordWrap()) {
            QTextDocument text;
            text.setHtml(label->text());
            EXPECT_LE(text.idealWidth() - 2 * text.documentMargin(), label->contentsRect().width());
        }
        if (std::string(page) == "sendCoinsAction") {
            ASSERT_TRUE(view.sendCoinsPage()->findChild<QWidget*>("fallbackFeeWarningLabel")->isVisible());
            // A recipient's fields and buttons stand inside the recipients' width.
            auto* entries = view.sendCoinsPage()->findChild<QScrollArea*>("scrollArea");
            ASSERT_TRUE(entries);
            EXPECT_EQ(entries->horizontalScrollBar()->maximum(), 0) << "the recipients scroll sideways";
            auto* fee = view.sendCoinsPage()->findChild<QLabel*>("labelFeeMinimized");
            auto* warning = view.sendCoinsPage()->findChild<QLabel*>("fallbackFeeWarningLabel");
            ASSERT_TRUE(fee && fee->isVisible());
            if (fee->contentsRect().width() < fee->fontMetrics().horizontalAdvance(fee->text())) {
                EXPECT_GE(warning->mapTo(view.sendCoinsPage(), QPoint(0, 0)).y(), fee->mapTo(view.sendCoinsPage(), QPoint(0, fee->height())).y())
                    << "the fee breaks over lines beside the warning: " << fee->text().toStdString() << " in " << fee->contentsRect().width() << " px";
            }
        }
        // The shot shows the balance and the fee above it.
        area.ensureWidgetVisible(widget, 0, 0);
        Screenshot(w, (std::string("layout-640x400-") + page + (least ? "-least" : "")).c_str());
    }
}

// The pages share the wallet frame's scroll area: the send page scrolled down, the history
// opens at its top with its filters and column header in sight, and with the table's own
// vertical scroll bar alone; the send page, shown again, opens at its top too. (In the larger
// fonts the history is wider than this screen and scrolls sideways.)
TEST(PageScroll, APageOpensAtItsOwnTopAfterAnotherWasScrolled)
{
    MwFixture f;
    VorlentGUI& w = ShowWithCoinControl(f);
    OnScreen(w, QSize(640, 400));
    QScrollArea& area = PagesArea(w);
    WalletView& view = *w.walletFrameWidget()->currentWalletView();
    w.action("sendCoinsAction")->trigger();
    Settle(w);
    // The send page with coin control and the fee section is taller than this screen leaves it.
    ASSERT_GT(area.verticalScrollBar()->maximum(), 0);
    area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());

    w.action("historyAction")->trigger();
    Settle(w);
    EXPECT_EQ(area.verticalScrollBar()->value(), 0);
    EXPECT_FALSE(area.verticalScrollBar()->isVisible());
    auto* table = view.transactionsPage()->findChild<QTableView*>("transactionView");
    ASSERT_TRUE(table);
    QStringList faults;
    for (const char* name : {"dateCombo", "typeCombo", "searchEdit", "minAmountEdit"}) {
        faults << OutsideThePage(w, *view.transactionsPage()->findChild<QWidget*>(name), name, true);
    }
    faults << OutsideThePage(w, *table->horizontalHeader(), "the column header", true);
    faults.removeAll(QString());
    EXPECT_EQ(faults, QStringList{});
    EXPECT_TRUE(table->verticalScrollBar()->isVisible());

    w.action("sendCoinsAction")->trigger();
    Settle(w);
    EXPECT_EQ(area.verticalScrollBar()->value(), 0);
}

// On a 640x400 screen the history's table fits the window's width: the date and the amount
// whole, the label column elided for them, and the table's own scroll bar on the screen; on
// a larger one the label column has its width back.
TEST(TableFit, TheHistorysAmountIsWholeAtTheWindowsWidthOnASmallScreen)
{
    MwFixture f;
    QSettings().setValue("fFeeSectionMinimized", false);
    auto state = f.loader.AddLoaded("w1");
    f.options->setData(f.options->index(OptionsModel::CoinControlFeatures), true);
    const CTxDestination own = state->AddKey();
    state->address_book[own] = {"A label as long as a person may give a payment they expect", wallet::AddressPurpose::RECEIVE};
    state->Track(HistoryTx({HistoryOutside(1)}, {{HistoryPay(own), 1'234'567'891'234}}), 1'700'000'000);
    state->Track(HistoryTx({HistoryOutside(2)}, {{HistoryPay(state->AddKey()), 1'000'000}}), 1'700'000'100);
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    w.modalOverlayWidget()->hide();
    // The widest page seen first, as a person meets the window.
    w.action("sendCoinsAction")->trigger();
    OnScreen(w, QSize(640, 400));
    w.action("historyAction")->trigger();
    Settle(w);
    for (int pass = 0; pass < 8; ++pass) QCoreApplication::processEvents();
    WalletView& view = *w.walletFrameWidget()->currentWalletView();
    auto* table = view.transactionsPage()->findChild<QTableView*>("transactionView");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->model()->rowCount(), 2);
    EXPECT_LE(w.frameGeometry().width(), 640);
    EXPECT_EQ(PagesArea(w).horizontalScrollBar()->maximum(), 0);
    QStringList faults{OutsideThePage(w, *table, "the table"), OutsideThePage(w, *table->verticalScrollBar(), "its scroll bar")};
    faults.removeAll(QString());
    EXPECT_EQ(faults, QStringList{});
    const QStringList eliding{"transactionView:" + QString::number(TransactionTableModel::AddressColumn)};
    EXPECT_EQ(UnreadableTables(*view.transactionsPage(), eliding), QStringList{});
    Screenshot(w, "layout-history-640x400");
    // Narrower yet, the label column gives way; on a wider screen it has its default width again.
    OnScreen(w, QSize(480, 400));
    for (int pass = 0; pass < 8; ++pass) QCoreApplication::processEvents();
    ASSERT_LT(table->columnWidth(TransactionTableModel::AddressColumn), table->horizontalHeader()->defaultSectionSize());
    OnScreen(w, QSize(1600, 1000));
    for (int pass = 0; pass < 8; ++pass) QCoreApplication::processEvents();
    EXPECT_EQ(table->columnWidth(TransactionTableModel::AddressColumn), table->horizontalHeader()->defaultSectionSize());
}

// On a 640x400 screen with a 60-character wallet name the selector stays in the tool bar,
// narrower and elided, the whole name in its tooltip, the overflow unused.
TEST(ToolBarFit, TheWalletSelectorStaysInTheToolBarOnASmallScreen)
{
    MwFixture f;
    const std::string long_name = std::string(50, 'n') + "0123456789";
    f.loader.AddLoaded("w1");
    f.loader.AddLoaded(long_name);
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(2);
    w.modalOverlayWidget()->hide();
    QComboBox* selector = w.walletSelector();
    selector->setCurrentIndex(selector->findText(QString::fromStdString(long_name)));
    OnScreen(w, QSize(640, 400));
    Settle(w);
    EXPECT_LE(w.frameGeometry().width(), 640);
    EXPECT_TRUE(selector->isVisible());
    EXPECT_TRUE(w.rect().contains(QRect(selector->mapTo(&w, QPoint(0, 0)), selector->size())))
        << selector->mapTo(&w, QPoint(0, 0)).x() << "+" << selector->width() << " in " << w.width();
    auto* overflow = w.findChild<QWidget*>("qt_toolbar_ext_button");
    EXPECT_FALSE(overflow && overflow->isVisible());
    EXPECT_EQ(selector->currentText().toStdString(), long_name);
    EXPECT_NE(selector->toolTip().toStdString().find(long_name), std::string::npos) << selector->toolTip().toStdString();
    Screenshot(w, "layout-selector-640x400");
}

// On a 640x400 screen every page fits the window's width: none scrolls sideways, and the
// overview's recent transactions show their amounts whole (its two columns one above the
// other). The receive page's requests keep their columns' least width of 130 pixels: where
// the columns need more than the window leaves, the table scrolls sideways by its own scroll
// bar, in sight below its rows, and scrolled to its end it shows the amount whole.
TEST(PageWidthFit, NoPageScrollsSidewaysOnASmallScreen)
{
    MwFixture f;
    QSettings().setValue("fFeeSectionMinimized", false);
    auto state = f.loader.AddLoaded("w1");
    f.options->setData(f.options->index(OptionsModel::CoinControlFeatures), true);
    const CTxDestination own = state->AddKey();
    state->address_book[own] = {"A label as long as a person may give a payment they expect", wallet::AddressPurpose::RECEIVE};
    state->Track(HistoryTx({HistoryOutside(1)}, {{HistoryPay(own), 1'234'567'891'234}}), 1'700'000'000);
    state->Track(HistoryTx({HistoryOutside(2)}, {{HistoryPay(state->AddKey()), 1'000'000}}), 1'700'000'100);
    StoredRequest request;
    request.label = "A label as long as a person may give a payment they expect";
    request.message = "A message as long as the label, for the one who pays";
    request.amount = 1'234'567'891'234;
    state->receive_requests.push_back({own, "1", request.Bytes()});
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    w.modalOverlayWidget()->hide();
    OnScreen(w, QSize(640, 400));
    for (const char* page : {"overviewAction", "sendCoinsAction", "receiveCoinsAction", "historyAction"}) {
        SCOPED_TRACE(page);
        w.action(page)->trigger();
        Settle(w);
        for (int pass = 0; pass < 8; ++pass) QCoreApplication::processEvents();
        EXPECT_LE(w.frameGeometry().width(), 640);
        EXPECT_EQ(PagesArea(w).horizontalScrollBar()->maximum(), 0);
        Screenshot(w, (std::string("layout-width-") + page).c_str());
        // The whole page, the part below the window's edge too.
        Screenshot(*w.walletFrameWidget()->currentWalletView()->currentWidget(), (std::string("layout-width-page-") + page).c_str());
    }
    // The requests: the table and its own scroll bars in the page, every column at least its
    // least width, and the table's end, the amount, reached by its own scroll bar.
    w.action("receiveCoinsAction")->trigger();
    Settle(w);
    for (int pass = 0; pass < 8; ++pass) QCoreApplication::processEvents();
    auto* requests = w.walletFrameWidget()->currentWalletView()->receiveCoinsPage()->findChild<QTableView*>("recentRequestsView");
    ASSERT_TRUE(requests);
    ASSERT_EQ(requests->model()->rowCount(), 1);
    const QHeaderView& header = *requests->horizontalHeader();
    QStringList faults{OutsideThePage(w, *requests, "the requests")};
    if (requests->horizontalScrollBar()->maximum() > 0) faults << OutsideThePage(w, *requests->horizontalScrollBar(), "their scroll bar");
    for (int column = 0; column < header.count(); ++column) {
        if (header.sectionSize(column) < header.minimumSectionSize()) faults << QString("column %1 is %2 px").arg(column).arg(header.sectionSize(column));
    }
    requests->horizontalScrollBar()->setValue(requests->horizontalScrollBar()->maximum());
    const QModelIndex amount_index{requests->model()->index(0, RecentRequestsTableModel::Amount)};
    const QRect amount{requests->visualRect(amount_index)};
    if (!requests->viewport()->rect().contains(amount) || requests->sizeHintForIndex(amount_index).width() > amount.width()) {
        faults << QString("the amount at %1..%2 of a %3 px table").arg(amount.left()).arg(amount.right()).arg(requests->viewport()->width());
    }
    faults.removeAll(QString());
    EXPECT_EQ(faults, QStringList{});
    requests->horizontalScrollBar()->setValue(0);

    // The recent transactions: every amount inside the list's row, none cut at its edge.
    w.action("overviewAction")->trigger();
    Settle(w);
    auto* list = w.walletFrameWidget()->currentWalletView()->findChild<QListView*>("listTransactions");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->model()->rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        const QModelIndex index{list->model()->index(row, list->modelColumn())};
        EXPECT_GE(list->visualRect(index).width(), list->itemDelegate()->sizeHint(QStyleOptionViewItem{}, index).width()) << row;
        EXPECT_TRUE(list->viewport()->rect().contains(list->visualRect(index))) << row;
    }
}
