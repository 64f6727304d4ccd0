// The tables of the main window over a real descriptor wallet with a received and a sent
// payment, read as a person reads them at the window's default size: the history, the receive
// page's requested payments and both address books show every title and every value whole,
// with no column pushed out of sight, on a first start and with header layouts that an
// earlier run saved in a smaller font or with a wide label column. The same tests run at
// twice the scale as a case of their own (QT_SCALE_FACTOR is read before the application
// exists).

#include <qt/vorlentgui.h>

#include <key_io.h>
#include <outputtype.h>
#include <qt/addressbookpage.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/platformstyle.h>
#include <qt/receivecoinsdialog.h>
#include <qt/recentrequeststablemodel.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/real_wallet.h>
#include <test/qt/util/screen_fit.h>
#include <test/qt/util/wallet_fixture.h>
#include <test/walletrpc/wallet_rpc_node.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QMap>
#include <QPushButton>
#include <QRegularExpression>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QTableView>
#include <QToolTip>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace qt_test;

namespace {

//! The history's label column elides an unlabelled address in the middle, by design.
const QStringList HISTORY_ELIDING{"transactionView:" + QString::number(TransactionTableModel::AddressColumn)};

struct SavedLayout {
    const char* what;
    //! Header layouts saved by the pages before the window opens (none: a first start).
    bool saved;
    //! The label columns as wide as an earlier run left them (0: as the page made them).
    int label_width;
    //! The font the window opens in, against the one the layouts were saved in.
    double font_scale;
};

//! A page shown over the model, its label column widened; it saves its layout when it goes.
template <typename Page>
void ShowPage(Page& page, WalletModel& model, const char* table, int label_column, int label_width)
{
    page.setModel(&model);
    page.resize(760, 450);
    page.show();
    QCoreApplication::processEvents();
    if (label_width) page.template findChild<QTableView*>(table)->setColumnWidth(label_column, label_width);
}

//! The pages save their header layouts in the font of the moment, as on leaving a run.
void SaveLayouts(WalletModel& model, const PlatformStyle& style, int label_width)
{
    {
        TransactionView history(&style, nullptr);
        ShowPage(history, model, "transactionView", TransactionTableModel::AddressColumn, label_width);
    }
    {
        ReceiveCoinsDialog receive(&style, nullptr);
        ShowPage(receive, model, "recentRequestsView", RecentRequestsTableModel::Label, label_width);
    }
}

//! The text a tool tip over the cell shows, as hovering it asks the view's delegate.
QString CellToolTip(QTableView& table, const QModelIndex& index)
{
    QToolTip::hideText();
    const QRect cell = table.visualRect(index);
    QHelpEvent help(QEvent::ToolTip, cell.center(), table.viewport()->mapToGlobal(cell.center()));
    QStyleOptionViewItem option;
    option.initFrom(table.viewport());
    option.rect = cell;
    table.itemDelegate(index)->helpEvent(&help, &table, option, index);
    return QToolTip::text();
}

//! What a person cannot read whole in the window: its labels and its tables.
std::string Unreadable(QWidget& root, const QStringList& eliding = {})
{
    return (UnreadableLabels(root) + UnreadableTables(root, eliding)).join("\n").toStdString();
}

/** What a person cannot read whole in the page, where a table narrower than its columns shows
 *  them by its own scroll bar: a column counts as out of sight only when it is at no place of
 *  that bar (a middle column of a narrow table may be cut at both ends of it). */
std::string UnreadableScrolled(QWidget& root, QTableView& table)
{
    static const QRegularExpression out_of_sight{R"(^(.* column \d+ "[^"]*"): at -?\d+\.\.-?\d+ of the \d+ px the table shows$)"};
    QScrollBar& bar = *table.horizontalScrollBar();
    QStringList faults;
    std::optional<QMap<QString, QString>> unseen; // the columns out of sight at every place so far
    for (int at = bar.minimum();; at = std::min(at + std::max(1, bar.singleStep()), bar.maximum())) {
        bar.setValue(at);
        QMap<QString, QString> here;
        for (const QString& fault : UnreadableLabels(root) + UnreadableTables(root)) {
            const QRegularExpressionMatch m{out_of_sight.match(fault)};
            if (m.hasMatch()) {
                here[m.captured(1)] = fault;
            } else if (!faults.contains(fault)) {
                faults << fault;
            }
        }
        if (!unseen) unseen = here;
        for (auto it = unseen->begin(); it != unseen->end();) it = here.contains(it.key()) ? std::next(it) : unseen->erase(it);
        if (at == bar.maximum()) break;
    }
    faults << unseen->values();
    bar.setValue(bar.minimum());
    return faults.join("\n").toStdString();
}

} // namespace

TEST(TablesReal, EveryTableReadsWholeAtTheDefaultSize)
{
    const QFont app_font = QApplication::font();
    // The font and the stored layouts as the other tests know them, also after a failure.
    struct Restore {
        QFont font;
        ~Restore()
        {
            QApplication::setFont(font);
            for (const char* key : {"TransactionViewHeaderState", "RecentRequestsViewHeaderState", "MainWindowGeometry"}) QSettings().remove(key);
        }
    } restore{app_font};
    const std::vector<SavedLayout> cases{
        {"a first start", false, 0, 1.0},
        {"layouts saved in a smaller font", true, 0, 1.3},
        {"layouts with the label columns as wide as an earlier run left them", true, 600, 1.0},
        {"both", true, 600, 1.3},
    };
    RealWallets real{{.args = {{"-fallbackfee", "0.0002"}}}};
    walletrpc_test::WalletRpcNode& node = real.rpc();
    WalletModel* model{real.Create("w1")};
    ASSERT_TRUE(model);
    // A payment received to an unlabelled address, one sent to a labelled foreign one, a block
    // mined to the wallet, and a request with a label, a message and an amount of eight decimals.
    util::Result<CTxDestination> own{model->wallet().getNewDestination(OutputType::BECH32, "")};
    ASSERT_TRUE(own);
    real.PayAndMine(*own, 100'002'800);
    CKey key;
    key.MakeNewKey(true);
    const std::string landlord{EncodeDestination(WitnessV0KeyHash(key.GetPubKey()))};
    model->wallet().setAddressBook(DecodeDestination(landlord), "Landlord", wallet::AddressPurpose::SEND);
    node.CallWallet("w1", "sendtoaddress", walletrpc_test::JsonArgs(landlord, "0.12345678"));
    node.SyncEvents();
    node.MineTo("w1", 1);
    SendCoinsRecipient request;
    request.address = QString::fromStdString(EncodeDestination(*model->wallet().getNewDestination(OutputType::BECH32, "rent")));
    request.label = "rent";
    request.message = "March";
    request.amount = 50'000'001;
    model->getRecentRequestsTableModel()->addNewRequest(request);
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    std::unique_ptr<const NetworkStyle> net{NetworkStyle::instantiate(ChainType::REGTEST)};
    interfaces::BlockAndHeaderTipInfo tip;
    tip.block_height = real.node().getNumBlocks();
    tip.block_time = real.node().getLastBlockTime();
    real.node().getHeaderTip(tip.header_height, tip.header_time);
    tip.verification_progress = real.node().getVerificationProgress();

    for (const SavedLayout& c : cases) {
        SCOPED_TRACE(c.what);
        QSettings().remove("TransactionViewHeaderState");
        QSettings().remove("RecentRequestsViewHeaderState");
        QSettings().remove("MainWindowGeometry"); // each window at its first start's size
        QApplication::setFont(app_font);
        if (c.saved) SaveLayouts(*model, *style, c.label_width);
        // Loaded again once the window is there, its pages are made as on a start.
        ASSERT_TRUE(real.Close(model));
        QFont font{app_font};
        font.setPointSizeF(app_font.pointSizeF() * c.font_scale);
        QApplication::setFont(font);
        {
            VorlentGUI w(real.node(), style.get(), net.get(), real.options().guiOptions());
            w.show();
            w.setClientModel(&real.client(), &tip);
            w.setWalletController(&real.controller(), false);
            model = real.Open("w1");
            ASSERT_TRUE(model);
            ASSERT_TRUE(RunUntil([&] { return w.walletFrameWidget()->currentWalletModel() == model; }));
            w.modalOverlayWidget()->form()->closeButton->click();
            WalletView& view = *w.walletFrameWidget()->currentWalletView();

            w.action("historyAction")->trigger();
            auto* history = view.transactionsPage()->findChild<QTableView*>("transactionView");
            ASSERT_TRUE(history);
            ASSERT_TRUE(RunUntil([&] { return history->model() && history->model()->rowCount() == 3; }));
            for (int pass = 0; pass < 8; ++pass) QCoreApplication::processEvents();
            EXPECT_EQ(Unreadable(*view.transactionsPage(), HISTORY_ELIDING), "");
            // On a first start the label column keeps the header's default width where the table
            // has the room for it; a wider one saved by an earlier run, or the default one in a
            // narrower table, narrows as far as the amount needs.
            const int label_default{history->horizontalHeader()->defaultSectionSize()};
            const bool room_for_default{history->width() >= history->minimumWidth() + label_default};
            if (!c.saved && room_for_default) EXPECT_EQ(history->columnWidth(TransactionTableModel::AddressColumn), label_default);
            // An address cut short in the label column is whole in its tool tip.
            for (int row = 0; row < history->model()->rowCount(); ++row) {
                const QModelIndex cell = history->model()->index(row, TransactionTableModel::AddressColumn);
                const QString shown = cell.data().toString().trimmed();
                EXPECT_TRUE(CellToolTip(*history, cell).contains(shown)) << shown.toStdString() << " / " << CellToolTip(*history, cell).toStdString();
            }
            Screenshot(w, (std::string("tables-history-") + std::to_string(&c - cases.data())).c_str());

            w.action("receiveCoinsAction")->trigger();
            for (int pass = 0; pass < 8; ++pass) QCoreApplication::processEvents();
            // In a window narrower than the requests' columns (twice the scale on this 800x600
            // screen), the table scrolls them sideways by its own bar.
            auto* requests = view.receiveCoinsPage()->findChild<QTableView*>("recentRequestsView");
            ASSERT_TRUE(requests);
            EXPECT_EQ(UnreadableScrolled(*view.receiveCoinsPage(), *requests), "");
            Screenshot(w, (std::string("tables-receive-") + std::to_string(&c - cases.data())).c_str());

            // The books open within their screen, which at twice the scale on this 800x600
            // screen is smaller than the smallest the window is made for: here they are seen
            // on that one, 640x400, where an address wider than the table is reached by the
            // table's own scroll bar.
            const QSize shown_on{QGuiApplication::primaryScreen()->availableGeometry().size()};
            std::optional<ScreenOfSize> small_screen;
            if (shown_on.width() < 640 || shown_on.height() < 400) small_screen.emplace(QSize(640, 400));
            for (const char* book : {"usedSendingAddressesAction", "usedReceivingAddressesAction"}) {
                SCOPED_TRACE(book);
                w.action(book)->trigger();
                AddressBookPage* page = std::string(book) == "usedSendingAddressesAction" ? view.sendingAddressesPage() : view.receivingAddressesPage();
                ASSERT_TRUE(page && page->isVisible());
                for (int pass = 0; pass < 8; ++pass) QCoreApplication::processEvents();
                EXPECT_GT(page->findChild<QTableView*>("tableView")->model()->rowCount(), 0);
                EXPECT_EQ(UnreadableScrolled(*page, *page->findChild<QTableView*>("tableView")), "");
                page->close();
            }
            w.setClientModel(nullptr);
        }
    }
}
