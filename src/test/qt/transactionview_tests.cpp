#include <qt/transactionview.h>

#include <qt/editaddressdialog.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/vorlentunits.h>
#include <qt/sendconfirmationdialog.h>
#include <test/qt/util/history_fixture.h>
#include <test/qt/util/send_fake_wallet.h>
#include <test/util/tempdir.h>

#include <QAction>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QUrl>
#include <QDateTimeEdit>
#include <QFrame>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QSettings>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <set>
#include <string>
#include <vector>

using namespace qt_test;

namespace {
struct HistoryViewFixture : HistoryFixture {
    std::shared_ptr<SendFakeState> send{std::make_shared<SendFakeState>()};
    std::unique_ptr<TransactionView> view;
    CTransactionRef salary, small, sent, watched_rx, pending_send;

    //! Four transactions of different kinds and days; the page over them, shown.
    void Build(const QString& explorer_urls = QString())
    {
        auto& s = *state;
        salary = Receive(labelled, 10 * COIN, 1'700'000'000, 1);
        s.txs[salary->GetHash().ToUint256()].status = {80, 0, 20, 0, 0, true, false, false, true};
        small = Receive(unlabelled, COIN / 2, 1'700'100'000, 2);
        s.txs[small->GetHash().ToUint256()].status = {90, 0, 2, 0, 0, true, false, false, true};
        sent = HistoryTx({COutPoint(salary->GetHash(), 0)}, {{HistoryPay(HistoryForeign(1)), 3 * COIN}, {HistoryPay(s.AddKey()), 69 * COIN / 10}});
        s.Track(sent, 1'700'200'000).status = {95, 0, 7, 0, 0, true, false, false, true};
        s.address_book[HistoryForeign(1)] = {"Landlord", wallet::AddressPurpose::SEND};
        watched_rx = Receive(watched, 2 * COIN, 1'700'300'000, 3);
        s.txs[watched_rx->GetHash().ToUint256()].status = {99, 0, 1, 0, 0, true, false, false, true};
        // Kept out of the pool: the one that can be abandoned.
        pending_send = HistoryTx({COutPoint(small->GetHash(), 0)}, {{HistoryPay(HistoryForeign(2)), COIN / 4}, {HistoryPay(s.AddKey()), COIN / 5}});
        auto& p = s.Track(pending_send, 1'700'400'000);
        p.status = {2147483647, 0, 0, 0, 0, true, false, false, false};
        p.can_abandon = true;
        s.have_watch_only = true;
        options->setOption(OptionsModel::ThirdPartyTxUrls, explorer_urls);
        QSettings().remove("TransactionViewHeaderState"); // a page of an earlier test saved one
        p.can_bump = true;
        OpenWith(std::make_unique<SendFakeWallet>(state, send));
        view = std::make_unique<TransactionView>(nullptr);
        view->setModel(model.get());
        view->resize(900, 320);
        view->show();
    }
    ~HistoryViewFixture() { view.reset(); }

    QTableView& Table() { return *view->findChild<QTableView*>("transactionView"); }
    TransactionFilterProxy& Proxy() { return *view->findChild<TransactionFilterProxy*>(); }
    QTimer& Timer(const char* name) { return *view->findChild<QTimer*>(name); }
    QMenu& Menu() { return *view->findChild<QMenu*>("contextMenu"); }
    QAction* Action(const QString& text)
    {
        for (QAction* a : Menu().actions()) {
            if (a->text() == text) return a;
        }
        return nullptr;
    }
    std::set<std::string> Shown()
    {
        std::set<std::string> ids;
        for (int r = 0; r < Proxy().rowCount(); ++r) ids.insert(Proxy().index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString());
        return ids;
    }
    static std::set<std::string> Ids(std::initializer_list<CTransactionRef> txs)
    {
        std::set<std::string> out;
        for (const auto& tx : txs) out.insert(tx->GetHash().ToString());
        return out;
    }
    //! Selects the first row of tx in the table; its row in the view.
    int Select(const CTransactionRef& tx)
    {
        for (int r = 0; r < Proxy().rowCount(); ++r) {
            if (Proxy().index(r, 0).data(TransactionTableModel::TxIdRole).toString().toStdString() == tx->GetHash().ToString()) {
                Table().clearSelection();
                Table().selectRow(r);
                return r;
            }
        }
        ADD_FAILURE() << "no row of " << tx->GetHash().ToString();
        return -1;
    }
    //! Opens the context menu over row r, as a right click does, and closes it again.
    void MenuOver(int r)
    {
        const QPoint point = Table().visualRect(Proxy().index(r, 2)).center();
        Q_EMIT Table().customContextMenuRequested(point);
        Menu().hide();
    }
};

//! Records the URLs the desktop is asked to open.
class ViewUrlRecorder : public QObject
{
    Q_OBJECT

public:
    QStringList urls;

public Q_SLOTS:
    void open(const QUrl& url) { urls << url.toString(); }
};

/** A paint device that keeps the texts drawn on it, as the glyph runs a painter hands over. */
class TextRecordingDevice : public QPaintDevice
{
    class Engine : public QPaintEngine
    {
    public:
        QStringList texts;
        Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        // The base's two polygon calls fall back on each other.
        void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
        void drawPolygon(const QPoint*, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF&, const QTextItem& item) override { texts << item.text(); }
        Type type() const override { return QPaintEngine::User; }
    };
    mutable Engine m_engine;
    QSize m_size;

public:
    explicit TextRecordingDevice(QSize size) : m_size(size) {}
    QStringList texts() const { return m_engine.texts; }
    QPaintEngine* paintEngine() const override { return &m_engine; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        case PdmWidthMM: return m_size.width() * 254 / 960;
        case PdmHeightMM: return m_size.height() * 254 / 960;
        case PdmNumColors: return INT_MAX;
        case PdmDepth: return 32;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return static_cast<int>(QPaintDevice::devicePixelRatioFScale());
        default: return 96; // the dots per inch
        }
    }
};

void FireHistoryTimer(QTimer& timer)
{
    ASSERT_TRUE(timer.isActive());
    timer.stop();
    QMetaObject::invokeMethod(&timer, "timeout");
}
} // namespace

// The text filters apply once typing pauses: a burst of keystrokes restarts the single-shot
// timer and filters once when it fires; the combo boxes filter at once.
TEST(TransactionView, FiltersApplyAfterTheTypingPauseAndFromTheChoices)
{
    HistoryViewFixture f;
    f.Build();
    const auto all = HistoryViewFixture::Ids({f.salary, f.small, f.sent, f.watched_rx, f.pending_send});
    EXPECT_EQ(f.Shown(), all);
    EXPECT_EQ(f.Timer("searchTypingTimer").interval(), 200);
    EXPECT_TRUE(f.Timer("searchTypingTimer").isSingleShot());

    auto* search = f.view->findChild<QLineEdit*>("searchEdit");
    QTest::keyClicks(search, "Land");
    EXPECT_EQ(f.Shown(), all) << "nothing filtered while typing";
    FireHistoryTimer(f.Timer("searchTypingTimer"));
    EXPECT_EQ(f.Shown(), HistoryViewFixture::Ids({f.sent}));
    EXPECT_FALSE(f.Timer("searchTypingTimer").isActive());
    search->clear();
    FireHistoryTimer(f.Timer("searchTypingTimer"));
    EXPECT_EQ(f.Shown(), all);

    // A comma cannot be typed; 0.5 filters by half a unit; clearing removes the filter.
    auto* amount = f.view->findChild<QLineEdit*>("minAmountEdit");
    QTest::keyClicks(amount, "0,5");
    EXPECT_EQ(amount->text(), "05");
    amount->clear();
    QTest::keyClicks(amount, "0.6");
    EXPECT_EQ(f.Shown(), all);
    FireHistoryTimer(f.Timer("amountTypingTimer"));
    EXPECT_EQ(f.Shown(), HistoryViewFixture::Ids({f.salary, f.sent, f.watched_rx}));
    amount->clear();
    FireHistoryTimer(f.Timer("amountTypingTimer"));
    EXPECT_EQ(f.Shown(), all);

    auto choose = [](QComboBox* box, int idx) {
        box->setCurrentIndex(idx);
        Q_EMIT box->activated(idx);
    };
    auto combos = f.view->findChildren<QComboBox*>();
    ASSERT_EQ(combos.size(), 3);
    QComboBox* watch = combos[0];
    QComboBox* date = combos[1];
    QComboBox* type = combos[2];
    EXPECT_EQ(type->itemText(2), "Sent to");
    choose(type, 2);
    EXPECT_EQ(f.Shown(), HistoryViewFixture::Ids({f.sent, f.pending_send}));
    choose(type, 1);
    EXPECT_EQ(f.Shown(), HistoryViewFixture::Ids({f.salary, f.small, f.watched_rx}));
    choose(type, 0);
    EXPECT_TRUE(watch->isVisible());
    choose(watch, 1);
    EXPECT_EQ(f.Shown(), HistoryViewFixture::Ids({f.watched_rx}));
    choose(watch, 2);
    EXPECT_EQ(f.Shown().size(), 4u);
    choose(watch, 0);

    // A custom range from and to the same day admits that whole day.
    auto edits = f.view->findChildren<QDateTimeEdit*>();
    ASSERT_EQ(edits.size(), 2);
    EXPECT_EQ(edits[0]->date(), QDate::currentDate().addDays(-7));
    EXPECT_EQ(edits[1]->date(), QDate::currentDate());
    EXPECT_EQ(date->itemText(6), QString("Range") + QChar(0x2026));
    const QDate day = QDateTime::fromSecsSinceEpoch(1'700'100'000).date();
    choose(date, 6);
    EXPECT_TRUE(edits[0]->parentWidget()->isVisible());
    edits[0]->setDate(day);
    edits[1]->setDate(day);
    std::set<std::string> that_day;
    for (const auto& tx : {f.salary, f.small, f.sent, f.watched_rx, f.pending_send}) {
        if (QDateTime::fromSecsSinceEpoch(f.state->txs[tx->GetHash().ToUint256()].wtx.time).date() == day) that_day.insert(tx->GetHash().ToString());
    }
    EXPECT_EQ(f.Shown(), that_day);
    choose(date, 0);
    EXPECT_FALSE(edits[0]->parentWidget()->isVisible());
    EXPECT_EQ(f.Shown(), all);
    choose(date, 1); // today: none of these old ones
    EXPECT_TRUE(f.Shown().empty());
    choose(date, 0);
    EXPECT_TRUE(f.TesterFailures().isEmpty()) << f.TesterFailures().join("\n").toStdString();
}

// Tab runs through the filters from left to right, then the table, then the range row's two
// dates (shown for a custom range); Shift+Tab runs back the same way.
TEST(TransactionView, TabRunsThroughTheFiltersTheTableAndTheRange)
{
    HistoryViewFixture f;
    f.Build();
    const auto combos = f.view->findChildren<QComboBox*>();
    const auto edits = f.view->findChildren<QDateTimeEdit*>();
    ASSERT_EQ(combos.size(), 3);
    ASSERT_EQ(edits.size(), 2);
    combos[1]->setCurrentIndex(TransactionView::CustomRange);
    Q_EMIT combos[1]->activated(TransactionView::CustomRange);
    const std::vector<QWidget*> order{combos[0], combos[1], combos[2], f.view->findChild<QLineEdit*>("searchEdit"),
                                      f.view->findChild<QLineEdit*>("minAmountEdit"), &f.Table(), edits[0], edits[1]};
    // What Tab visits: the widgets of the focus chain that take focus by Tab and can be seen.
    const auto walk = [&](bool forward) {
        std::vector<QWidget*> seen;
        QWidget* w = order.front();
        do {
            if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(f.view.get()) && w->isEnabled() &&
                std::find(order.begin(), order.end(), w) != order.end()) {
                seen.push_back(w);
            }
            w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
        } while (w != order.front());
        return seen;
    };
    EXPECT_EQ(walk(true), order);
    std::vector<QWidget*> back{order.front()};
    back.insert(back.end(), order.rbegin(), order.rend() - 1);
    EXPECT_EQ(walk(false), back);
}

// The actions work on the first selected row; abandon is offered only for a transaction the
// wallet can abandon, and the row shows as abandoned once the wallet reports it.
TEST(TransactionView, ContextMenuActionsOnTheFirstSelectedRow)
{
    HistoryViewFixture f;
    f.Build();
    auto* clipboard = QApplication::clipboard();
    auto trigger = [&](const char* text) {
        QAction* a = f.Action(text);
        ASSERT_TRUE(a) << text;
        a->trigger();
    };

    const int row = f.Select(f.sent);
    f.MenuOver(row);
    EXPECT_FALSE(f.Action("A&bandon transaction")->isEnabled());
    EXPECT_TRUE(f.Action("&Copy address")->isEnabled());
    EXPECT_TRUE(f.Action("Copy &label")->isEnabled());
    trigger("&Copy address");
    EXPECT_EQ(clipboard->text(), Addr(HistoryForeign(1)));
    trigger("Copy &label");
    EXPECT_EQ(clipboard->text(), "Landlord");
    trigger("Copy &amount");
    EXPECT_EQ(clipboard->text(), VorlentUnits::format(VorlentUnits::Unit::VNT, -(3 * COIN + COIN / 10), false, VorlentUnits::SeparatorStyle::Never));
    trigger("Copy transaction &ID");
    EXPECT_EQ(clipboard->text().toStdString(), f.sent->GetHash().ToString());
    trigger("Copy &raw transaction");
    EXPECT_EQ(clipboard->text().toStdString(), EncodeHexTx(*f.sent));
    trigger("Copy full transaction &details");
    EXPECT_TRUE(clipboard->text().contains(". Sent to (Landlord) " + Addr(HistoryForeign(1)) + " "));
    clipboard->clear();
    QTest::keyClick(&f.Table(), Qt::Key_C, Qt::ControlModifier);
    EXPECT_TRUE(clipboard->text().contains(". Sent to (Landlord) ")) << "Ctrl+C copies the summary";

    // Details: a dialog per request, closed with the view's privacy switch.
    trigger("&Show transaction details");
    Q_EMIT f.Table().doubleClicked(f.Proxy().index(row, 0));
    QList<TransactionDescDialog*> dialogs;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<TransactionDescDialog*>(w)) dialogs << d;
    }
    ASSERT_EQ(dialogs.size(), 2);
    EXPECT_EQ(dialogs[0]->windowTitle(), "Details for " + QString::fromStdString(f.sent->GetHash().ToString()));
    EXPECT_TRUE(dialogs[0]->isVisible());
    f.view->setEnabled(false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    int left = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) left += qobject_cast<TransactionDescDialog*>(w) != nullptr;
    EXPECT_EQ(left, 0);
    f.view->setEnabled(true);

    // Label edit: an address-book entry opens for editing, an unknown address for adding.
    trigger("&Edit address label");
    auto* edit = f.view->findChild<EditAddressDialog*>();
    ASSERT_TRUE(edit);
    EXPECT_TRUE(edit->isModal() || edit->windowModality() == Qt::ApplicationModal);
    EXPECT_EQ(edit->findChild<QLineEdit*>("addressEdit")->text(), Addr(HistoryForeign(1)));
    EXPECT_EQ(edit->findChild<QLineEdit*>("labelEdit")->text(), "Landlord");
    edit->findChild<QLineEdit*>("labelEdit")->setText("New landlord");
    edit->accept();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(f.state->address_book[HistoryForeign(1)].label, "New landlord");

    // The pool-less send can be abandoned; its row then shows as such.
    const int prow = f.Select(f.pending_send);
    f.MenuOver(prow);
    EXPECT_TRUE(f.Action("A&bandon transaction")->isEnabled());
    trigger("A&bandon transaction");
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.state->txs[f.pending_send->GetHash().ToUint256()].status.is_abandoned);
    const auto hit = f.Table().model()->match(f.Proxy().index(0, 0), TransactionTableModel::TxIdRole, QString::fromStdString(f.pending_send->GetHash().ToString()));
    ASSERT_EQ(hit.size(), 1);
    EXPECT_EQ(hit[0].data(TransactionTableModel::StatusCodeRole).toInt(), TransactionRecord::Abandoned);
    f.MenuOver(hit[0].row());
    EXPECT_FALSE(f.Action("A&bandon transaction")->isEnabled());

    // No selection: the menu stays shut and the actions do nothing.
    f.Table().clearSelection();
    clipboard->setText("kept");
    trigger("Copy transaction &ID");
    EXPECT_EQ(clipboard->text(), "kept");
    trigger("A&bandon transaction");
    EXPECT_TRUE(f.TesterFailures().isEmpty()) << f.TesterFailures().join("\n").toStdString();
}

// One "Show in" action per explorer URL with a host, after one separator; "%s" becomes the
// txid and the desktop opens the URL.
TEST(TransactionView, ExplorerUrlsWithAHostBecomeActions)
{
    {
        HistoryViewFixture f;
        f.Build("not a url|  |mailto:x");
        int separators = 0;
        for (QAction* a : f.Menu().actions()) separators += a->isSeparator();
        EXPECT_EQ(separators, 1) << "only the menu's own";
    }
    HistoryViewFixture f;
    f.Build(" https://explorer.example/tx/%s |bad url|https://other.example:8080/q?t=%s&again=%s");
    QStringList names;
    bool after_separator = false;
    for (QAction* a : f.Menu().actions()) {
        if (a->isSeparator()) after_separator = true;
        if (a->text().startsWith("Show in")) {
            EXPECT_TRUE(after_separator);
            names << a->text();
        }
    }
    EXPECT_EQ(names, QStringList({"Show in explorer.example", "Show in other.example"}));
    int separators = 0;
    for (QAction* a : f.Menu().actions()) separators += a->isSeparator();
    EXPECT_EQ(separators, 2);

    // The desktop's handler for web links, as the test's own.
    ViewUrlRecorder recorder;
    QDesktopServices::setUrlHandler("https", &recorder, "open");
    f.Select(f.salary);
    f.Action("Show in other.example")->trigger();
    QDesktopServices::unsetUrlHandler("https");
    const std::string txid = f.salary->GetHash().ToString();
    EXPECT_EQ(recorder.urls, QStringList({QString::fromStdString("https://other.example:8080/q?t=" + txid + "&again=" + txid)}));
}

TEST(TransactionView, ExportWritesTheFilteredRowsInTheirOrder)
{
    HistoryViewFixture f;
    f.Build();
    QSignalSpy messages(f.view.get(), &TransactionView::message);
    test_util::TempDir dir;
    const fs::path file = dir.path() / "history.csv";
    const QString filter = "Comma separated file (*.csv)";

    // Sorted by amount, ascending; only the receipts.
    f.Table().sortByColumn(TransactionTableModel::AmountColumn, Qt::AscendingOrder);
    f.Proxy().setTypeFilter(TransactionFilterProxy::typeBit(TransactionRecord::ReceivedWithAddress));
    FillNextFileDialog(filter, QString::fromStdString(file.string()));
    f.view->exportClicked();
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.last().at(0).toString(), "Exporting Successful");
    EXPECT_EQ(messages.last().at(1).toString(), "The transaction history was successfully saved to " + QString::fromStdString(file.string()) + ".");
    EXPECT_EQ(messages.last().at(2).toUInt(), 0u);

    auto date = [&](const CTransactionRef& tx) {
        return QDateTime::fromSecsSinceEpoch(f.state->txs[tx->GetHash().ToUint256()].wtx.time).toString(Qt::ISODateWithMs).toStdString();
    };
    auto amount = [](CAmount a) { return VorlentUnits::format(VorlentUnits::Unit::VNT, a, false, VorlentUnits::SeparatorStyle::Never).toStdString(); };
    const std::string title = VorlentUnits::getAmountColumnTitle(VorlentUnits::Unit::VNT).toStdString();
    auto row = [&](const char* confirmed, const char* watch, const CTransactionRef& tx, const char* label, const CTxDestination& dest, CAmount a) {
        return std::string("[\"") + confirmed + "\", \"" + watch + "\", \"" + date(tx) + "\", \"Received with\", \"" + label + "\", \"" +
               EncodeDestination(dest) + "\", \"" + amount(a) + "\", \"" + tx->GetHash().ToString() + "\"]";
    };
    const std::string expected = "[[\"Confirmed\", \"Watch-only\", \"Date\", \"Type\", \"Label\", \"Address\", \"" + title + "\", \"ID\"], " +
                                 row("true", "0", f.small, "", f.unlabelled, COIN / 2) + ", " + row("true", "1", f.watched_rx, "", f.watched, 2 * COIN) +
                                 ", " + row("true", "0", f.salary, "Salary", f.labelled, 10 * COIN) + "]\n";
    EXPECT_EQ(ReadCsv(file), expected);

    // Without watch-only entries the column goes.
    f.state->have_watch_only = false;
    f.Proxy().setTypeFilter(TransactionFilterProxy::typeBit(TransactionRecord::SentToAddress));
    const fs::path file2 = dir.path() / "sent.csv";
    FillNextFileDialog(filter, QString::fromStdString(file2.string()));
    f.view->exportClicked();
    const std::string sent_row = "[\"true\", \"" + date(f.sent) + "\", \"Sent to\", \"Landlord\", \"" + EncodeDestination(HistoryForeign(1)) + "\", \"" +
                                 amount(-(3 * COIN + COIN / 10)) + "\", \"" + f.sent->GetHash().ToString() + "\"]";
    const std::string pending_row = "[\"false\", \"" + date(f.pending_send) + "\", \"Sent to\", \"\", \"" + EncodeDestination(HistoryForeign(2)) + "\", \"" +
                                    amount(-(COIN / 4 + COIN / 20)) + "\", \"" + f.pending_send->GetHash().ToString() + "\"]";
    EXPECT_EQ(ReadCsv(file2), "[[\"Confirmed\", \"Date\", \"Type\", \"Label\", \"Address\", \"" + title + "\", \"ID\"], " + sent_row + ", " + pending_row + "]\n");

    // A cancelled dialog is silent; an unwritable path is reported.
    const int before = messages.count();
    FillNextFileDialog(filter, "");
    f.view->exportClicked();
    EXPECT_EQ(messages.count(), before);
    const QString bad = "/proc/vk-history.csv"; // cannot be made, even by root
    FillNextFileDialog(filter, bad);
    f.view->exportClicked();
    ASSERT_EQ(messages.count(), before + 1);
    EXPECT_EQ(messages.last().at(0).toString(), "Exporting Failed");
    EXPECT_EQ(messages.last().at(1).toString(), "There was an error trying to save the transaction history to " + bad + ".");
    EXPECT_EQ(messages.last().at(2).toUInt(), 268436482u);
}

// Selecting by txid selects every row of the transaction; the page as a user sees it.
TEST(TransactionView, FocusSelectsEveryRowOfATransaction)
{
    HistoryViewFixture f;
    f.Build();
    // A payment to self makes two rows.
    const auto to_self = HistoryTx({COutPoint(f.salary->GetHash(), 0)}, {{HistoryPay(f.labelled), 4 * COIN}});
    f.state->Track(to_self, 1'700'500'000).status = {96, 0, 3, 0, 0, true, false, false, true};
    f.state->transaction_changed.Fire(to_self->GetHash().ToUint256(), CT_NEW);
    QCoreApplication::processEvents();
    f.view->focusTransaction(to_self->GetHash().ToUint256());
    const auto rows = f.Table().selectionModel()->selectedRows();
    ASSERT_EQ(rows.size(), 2);
    for (const auto& r : rows) EXPECT_EQ(r.data(TransactionTableModel::TxIdRole).toString().toStdString(), to_self->GetHash().ToString());
    Screenshot(*f.view, "history_page");

    // Focus by a table index makes it current.
    const QModelIndex source = f.model->getTransactionTableModel()->index(0, 0);
    f.view->focusTransaction(source);
    EXPECT_EQ(f.Table().currentIndex(), f.Proxy().mapFromSource(source));
    EXPECT_TRUE(f.TesterFailures().isEmpty()) << f.TesterFailures().join("\n").toStdString();
}

#include "transactionview_tests.moc"

// The header's layout outlives the page: a saved one wins over the default widths.
TEST(TransactionView, HeaderLayoutIsKeptAcrossPages)
{
    HistoryViewFixture f;
    f.Build();
    auto& header = *f.Table().horizontalHeader();
    EXPECT_EQ(header.sectionSize(TransactionTableModel::StatusColumn), 30);
    EXPECT_EQ(header.sectionSize(TransactionTableModel::WatchOnlyColumn), 23);
    EXPECT_GE(header.sectionSize(TransactionTableModel::DateColumn), 120);
    EXPECT_GE(header.sectionSize(TransactionTableModel::TypeColumn), 113);
    EXPECT_TRUE(header.stretchLastSection());
    // Without a saved layout the date, the type and the amount are shown whole: each column is
    // as wide as its cells need, as the view's item delegate measures them. The label column
    // keeps the header's default width; an unlabelled row's address is elided in the middle.
    for (const int column : {int(TransactionTableModel::DateColumn), int(TransactionTableModel::TypeColumn), int(TransactionTableModel::AmountColumn)}) {
        EXPECT_GE(header.sectionSize(column), static_cast<QAbstractItemView&>(f.Table()).sizeHintForColumn(column)) << column;
    }
    EXPECT_EQ(header.sectionSize(TransactionTableModel::AddressColumn), header.defaultSectionSize());
    EXPECT_EQ(f.Table().textElideMode(), Qt::ElideMiddle);
    EXPECT_EQ(header.sortIndicatorSection(), TransactionTableModel::DateColumn);
    EXPECT_EQ(header.sortIndicatorOrder(), Qt::DescendingOrder);
    header.resizeSection(TransactionTableModel::DateColumn, 177);
    f.view.reset(); // saves the layout

    TransactionView again{nullptr};
    again.setModel(f.model.get());
    auto& again_header = *again.findChild<QTableView*>("transactionView")->horizontalHeader();
    EXPECT_EQ(again_header.sectionSize(TransactionTableModel::DateColumn), 177);
    // A page made hidden, as every page but the current one, has no width yet: its label
    // column narrows for the amount only once it is shown too narrow for both.
    for (int pass = 0; pass < 4; ++pass) QCoreApplication::processEvents();
    again.resize(900, 320);
    again.show();
    for (int pass = 0; pass < 4; ++pass) QCoreApplication::processEvents();
    EXPECT_EQ(again_header.sectionSize(TransactionTableModel::AddressColumn), again_header.defaultSectionSize());
    again.resize(420, 320);
    for (int pass = 0; pass < 4; ++pass) QCoreApplication::processEvents();
    EXPECT_LT(again_header.sectionSize(TransactionTableModel::AddressColumn), again_header.defaultSectionSize());
    EXPECT_GE(again_header.sectionSize(TransactionTableModel::AmountColumn), static_cast<QAbstractItemView*>(again.findChild<QTableView*>("transactionView"))->sizeHintForColumn(TransactionTableModel::AmountColumn));
}

// A label too long for the label column is cut at its end, read from its start with one
// ellipsis (not line by line at its blanks); an unlabelled address keeps both its ends.
TEST(TransactionView, ALongLabelIsCutAtItsEndAndAnAddressInItsMiddle)
{
    HistoryViewFixture f;
    const std::string label{"Salary for the building work at the corner of two very long street names"};
    f.state->address_book[f.labelled].label = label;
    f.Build();
    QTableView& table = f.Table();
    for (int pass = 0; pass < 4; ++pass) QCoreApplication::processEvents();
    ASSERT_EQ(table.columnWidth(TransactionTableModel::AddressColumn), table.horizontalHeader()->defaultSectionSize());
    TextRecordingDevice device{table.viewport()->size()};
    table.viewport()->render(&device);
    const QString ellipsis{QChar(0x2026)};
    QStringList labels, addresses;
    for (const QString& text : device.texts()) {
        if (text.startsWith("Sal")) labels << text;
        if (text.contains("(") && text.contains(ellipsis)) addresses << text;
    }
    ASSERT_FALSE(labels.isEmpty()) << device.texts().join(" | ").toStdString();
    for (const QString& shown : labels) {
        EXPECT_EQ(shown.count(ellipsis), 1) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(ellipsis)) << shown.toStdString();
        EXPECT_TRUE(QString::fromStdString(label).startsWith(shown.chopped(1))) << shown.toStdString();
    }
    // The unlabelled address " (...)": its opening and its closing bracket both in sight.
    ASSERT_FALSE(addresses.isEmpty()) << device.texts().join(" | ").toStdString();
    for (const QString& shown : addresses) {
        EXPECT_EQ(shown.count(ellipsis), 1) << shown.toStdString();
        EXPECT_TRUE(shown.trimmed().startsWith("(") && shown.endsWith(")")) << shown.toStdString();
    }
}
