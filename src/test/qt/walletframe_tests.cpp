// The wallet frame, its wallet views and their overview pages over fake wallets: page
// routing to every view, loading a PSVT from the clipboard and from files (sizes, forms,
// names a C locale cannot write), the incoming-transaction notices, the rescan progress and
// its abort, the backup's messages, and the overview's balances, masking, recent rows and
// out-of-sync warnings.
#include <qt/walletframe.h>

#include <psvt.h>
#include <qt/addressbookpage.h>
#include <qt/guiutil.h>
#include <qt/overviewpage.h>
#include <qt/platformstyle.h>
#include <qt/psvtoperationsdialog.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsdialog.h>
#include <qt/transactiontablemodel.h>
#include <qt/transactionview.h>
#include <qt/vorlentunits.h>
#include <qt/walletview.h>
#include <streams.h>
#include <test/qt/util/history_fixture.h>
#include <test/util/tempdir.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFontMetricsF>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QPaintEngine>
#include <QPainter>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QStandardItemModel>
#include <QStyleOptionViewItem>
#include <QTextCodec>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace qt_test;

namespace {
constexpr unsigned int WF_ERROR{0x10000402};

//! A fake wallet's model and everything it needs, and a frame with the client model.
struct WfFixture : HistoryFixture {
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    WfFixture() { Open(); }
    std::unique_ptr<WalletModel> Another(const std::string& name)
    {
        auto s = loader.AddLoaded(name);
        return Model(s);
    }
};

//! The bytes of a small unsigned PSVT: one outside input, one output.
std::vector<unsigned char> WfPsvtBytes()
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(HistoryOutside(7));
    mtx.vout.emplace_back(12'345, HistoryPay(HistoryForeign(9)));
    PartiallySignedTransaction psvt(mtx);
    DataStream ss;
    ss << psvt;
    const auto* begin = reinterpret_cast<const unsigned char*>(ss.data());
    return {begin, begin + ss.size()};
}

std::string WfText(const std::vector<unsigned char>& bytes)
{
    return {bytes.begin(), bytes.end()};
}

void WfWrite(const fs::path& file, const std::string& bytes)
{
    std::ofstream out{file, std::ios::binary};
    out << bytes;
}

//! What the PSVT decoder says about those bytes.
QString WfDecoderError(const std::string& bytes)
{
    PartiallySignedTransaction psvt;
    std::string error;
    EXPECT_FALSE(DecodeRawPSVT(psvt, MakeByteSpan(bytes), error));
    return QString::fromStdString(error);
}

//! A device that keeps each text painted on it with its baseline and font, and draws nothing.
class TextRecorder : public QPaintDevice
{
public:
    struct Drawn {
        QString text;
        QPointF at; // the start of the baseline
        QFont font;
    };
    explicit TextRecorder(QSize size) : m_size{size}, m_engine{*this} {}
    QPaintEngine* paintEngine() const override { return &m_engine; }

    std::vector<Drawn> drawn;
    //! A text as a reader sees it: the items drawn on one baseline that touch (a fallback font
    //! draws an item of its own) joined, with its left and right ends.
    struct Piece {
        QString text;
        qreal left;
        qreal right;
    };
    //! Each baseline's pieces from left to right, the top line first. Texts that overlap or
    //! come closer than 4 px make one piece.
    std::vector<std::vector<Piece>> Lines() const
    {
        std::map<int, std::vector<Piece>> by_baseline;
        for (const Drawn& d : drawn) {
            const qreal right{d.at.x() + QFontMetricsF(d.font, this).horizontalAdvance(d.text)};
            by_baseline[qRound(d.at.y())].push_back({d.text, d.at.x(), right});
        }
        std::vector<std::vector<Piece>> lines;
        for (auto& [y, items] : by_baseline) {
            std::sort(items.begin(), items.end(), [](const Piece& a, const Piece& b) { return a.left < b.left; });
            std::vector<Piece> line;
            for (const Piece& item : items) {
                if (!line.empty() && item.left < line.back().right + 4) {
                    line.back().text += item.text;
                    line.back().right = std::max(line.back().right, item.right);
                } else {
                    line.push_back(item);
                }
            }
            lines.push_back(line);
        }
        return lines;
    }

protected:
    int metric(PaintDeviceMetric m) const override
    {
        switch (m) {
        case PdmWidth: return m_size.width();
        case PdmHeight: return m_size.height();
        case PdmWidthMM: return m_size.width() * 254 / 960;
        case PdmHeightMM: return m_size.height() * 254 / 960;
        case PdmNumColors: return std::numeric_limits<int>::max();
        case PdmDepth: return 32;
        case PdmDevicePixelRatio: return 1;
        case PdmDevicePixelRatioScaled: return static_cast<int>(devicePixelRatioFScale());
        default: return 96; // the dots per inch, logical and physical
        }
    }

private:
    class Engine : public QPaintEngine
    {
    public:
        explicit Engine(TextRecorder& owner) : QPaintEngine{AllFeatures}, m_owner{owner} {}
        bool begin(QPaintDevice*) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState&) override {}
        void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
        void drawTextItem(const QPointF& p, const QTextItem& item) override
        {
            m_owner.drawn.push_back({item.text(), painter()->transform().map(p), item.font()});
        }
        Type type() const override { return User; }

    private:
        TextRecorder& m_owner;
    };
    QSize m_size;
    mutable Engine m_engine;
};
} // namespace

TEST(WalletFrame, PlaceholderRoutingAndOneViewPerWallet)
{
    WfFixture f;
    WalletFrame frame(f.style.get(), nullptr);
    // The placeholder while no wallet shows.
    auto* placeholder = qobject_cast<QGroupBox*>(frame.stack()->currentWidget());
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->findChild<QLabel*>()->text(), "No wallet has been loaded.\nGo to File > Open Wallet to load a wallet.\n- OR -");
    QSignalSpy create{&frame, &WalletFrame::createWalletButtonClicked};
    auto* button = frame.stack()->findChild<QPushButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->text(), "Create a new wallet");
    button->click();
    EXPECT_EQ(create.count(), 1);
    EXPECT_EQ(frame.currentWalletView(), nullptr);
    EXPECT_EQ(frame.currentWalletModel(), nullptr);
    EXPECT_FALSE(frame.handlePaymentRequest(SendCoinsRecipient()));
    frame.gotoSignMessageTab("x"); // nothing to reach: nothing happens
    frame.backupWallet();

    // No client model yet: refused, left to the caller.
    auto* early = new WalletView(f.model.get(), f.style.get(), nullptr);
    EXPECT_FALSE(frame.addView(early));
    EXPECT_EQ(early->parent(), nullptr);
    delete early;

    frame.setClientModel(f.client.get());
    auto* first = new WalletView(f.model.get(), f.style.get(), nullptr);
    // Before any report of the node's state a view says it may be out of date.
    ASSERT_TRUE(frame.addView(first));
    EXPECT_FALSE(first->overviewPage()->findChild<QPushButton*>("labelWalletStatus")->isHidden());
    EXPECT_EQ(first->currentWidget(), first->overviewPage());
    auto* twin = new WalletView(f.model.get(), f.style.get(), nullptr);
    EXPECT_FALSE(frame.addView(twin)); // one view per wallet
    delete twin;
    EXPECT_EQ(frame.currentWalletView(), nullptr); // added, not shown

    QSignalSpy set{&frame, &WalletFrame::currentWalletSet};
    frame.setCurrentWallet(f.model.get());
    EXPECT_EQ(set.count(), 1);
    EXPECT_EQ(frame.currentWalletView(), first);
    EXPECT_EQ(frame.currentWalletModel(), f.model.get());

    // A view added while the shown one is on its history starts there too.
    frame.gotoHistoryPage();
    auto other_model = f.Another("other");
    auto* second = new WalletView(other_model.get(), f.style.get(), nullptr);
    frame.showOutOfSyncWarning(false);
    ASSERT_TRUE(frame.addView(second));
    EXPECT_EQ(second->currentIndex(), 1);
    EXPECT_TRUE(second->overviewPage()->findChild<QPushButton*>("labelWalletStatus")->isHidden());

    // Page switches reach every view; an address goes to each send page.
    struct Route {
        const char* what;
        std::function<void()> go;
        int index;
    };
    const std::vector<Route> routes{
        {"overview", [&] { frame.gotoOverviewPage(); }, 0},
        {"history", [&] { frame.gotoHistoryPage(); }, 1},
        {"receive", [&] { frame.gotoReceiveCoinsPage(); }, 2},
        {"send", [&] { frame.gotoSendCoinsPage(); }, 3},
    };
    for (const Route& r : routes) {
        SCOPED_TRACE(r.what);
        r.go();
        EXPECT_EQ(first->currentIndex(), r.index);
        EXPECT_EQ(second->currentIndex(), r.index);
    }
    frame.gotoOverviewPage();
    frame.gotoSendCoinsPage("VSomeAddress");
    for (WalletView* v : {first, second}) {
        EXPECT_EQ(v->currentWidget(), v->sendCoinsPage());
        EXPECT_EQ(v->sendCoinsPage()->findChild<QValidatedLineEdit*>("payTo")->text(), "VSomeAddress");
    }

    // Wallet operations reach the shown view only.
    frame.usedSendingAddresses();
    EXPECT_TRUE(first->sendingAddressesPage()->isVisible());
    EXPECT_FALSE(second->sendingAddressesPage()->isVisible());
    first->sendingAddressesPage()->hide();

    // Switching shows the other; removing deletes a view, an unknown model changes nothing.
    frame.setCurrentWallet(other_model.get());
    EXPECT_EQ(frame.currentWalletView(), second);
    EXPECT_EQ(first->sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
    EXPECT_EQ(second->sizePolicy().horizontalPolicy(), QSizePolicy::Preferred);
    QPointer<WalletView> gone{second};
    frame.removeWallet(other_model.get());
    EXPECT_TRUE(gone.isNull());
    frame.removeWallet(other_model.get());
    frame.setCurrentWallet(other_model.get());
    EXPECT_EQ(frame.stack()->count(), 2);
}

TEST(WalletFrame, LoadPsvtFromTheClipboardAndFromFiles)
{
    WfFixture f;
    WalletFrame frame(f.style.get(), nullptr);
    frame.setClientModel(f.client.get());
    QSignalSpy messages{&frame, &WalletFrame::message};
    test_util::TempDir dir;
    const std::string psvt = WfText(WfPsvtBytes());
    const std::string not_psvt = "these bytes are no transaction";
    const QString filter = "Partially Signed Transaction (*.psvt)";
    auto file = [&](const std::string& name, const std::string& bytes) {
        const fs::path p = dir.path() / fs::PathFromString(name);
        WfWrite(p, bytes);
        return QString::fromStdString(p.utf8string());
    };
    const QString sparse = [&] {
        const fs::path p = dir.path() / "big.psvt";
        WfWrite(p, "");
        std::filesystem::resize_file(p, 100'000'000);
        return QString::fromStdString(p.utf8string());
    }();

    struct Row {
        const char* what;
        std::optional<QString> clipboard; // else from this file
        QString file;
        QString error; // empty: the PSVT dialog opens
    };
    const std::vector<Row> rows{
        {"clipboard: Base64", QString::fromStdString(EncodeBase64(psvt)), "", ""},
        {"clipboard: not Base64", QString("no base64 here!"), "", "Unable to decode PSVT from clipboard (invalid base64)"},
        {"clipboard: Base64 with a line end is not trimmed", QString::fromStdString(EncodeBase64(psvt) + "\n"), "",
         "Unable to decode PSVT from clipboard (invalid base64)"},
        {"clipboard: Base64 of no PSVT", QString::fromStdString(EncodeBase64(not_psvt)), "",
         "Unable to decode PSVT\n" + WfDecoderError(not_psvt)},
        {"file: binary", std::nullopt, file("binary.psvt", psvt), ""},
        {"file: Base64 with trailing blanks", std::nullopt, file("text.psvt", EncodeBase64(psvt) + " \t\r\n\v\f\n"), ""},
        {"file: 100,000,000 bytes", std::nullopt, sparse, "PSVT file must be smaller than 100 MiB"},
        {"file: undecodable", std::nullopt, file("junk.psvt", not_psvt), "Unable to decode PSVT\n" + WfDecoderError(not_psvt)},
        {"file: empty", std::nullopt, file("empty.psvt", ""), "Unable to decode PSVT\n" + WfDecoderError("")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        messages.clear();
        if (row.clipboard) {
            QApplication::clipboard()->setText(*row.clipboard);
        } else {
            FillNextFileDialog(filter, row.file);
        }
        frame.gotoLoadPSVT(row.clipboard.has_value());
        auto dialogs = frame.findChildren<PSVTOperationsDialog*>();
        if (row.error.isEmpty()) {
            EXPECT_EQ(messages.count(), 0);
            ASSERT_EQ(dialogs.size(), 1);
            EXPECT_TRUE(dialogs[0]->isVisible());
            EXPECT_TRUE(dialogs[0]->isModal());
            delete dialogs[0];
        } else {
            EXPECT_TRUE(dialogs.isEmpty());
            ASSERT_EQ(messages.count(), 1);
            EXPECT_EQ(messages.at(0).at(0).toString(), "Error");
            EXPECT_EQ(messages.at(0).at(1).toString(), row.error);
            EXPECT_EQ(messages.at(0).at(2).toUInt(), WF_ERROR);
        }
    }
    // A cancelled file dialog: nothing at all.
    messages.clear();
    FillNextFileDialog(filter, "");
    frame.gotoLoadPSVT(false);
    EXPECT_EQ(messages.count(), 0);
    EXPECT_TRUE(frame.findChildren<PSVTOperationsDialog*>().isEmpty());
}

TEST(WalletFrame, LoadPsvtNamedInCyrillicUnderACLocale)
{
    WfFixture f;
    WalletFrame frame(f.style.get(), nullptr);
    frame.setClientModel(f.client.get());
    QSignalSpy messages{&frame, &WalletFrame::message};
    test_util::TempDir dir;
    const fs::path p = dir.path() / fs::PathFromString("подпись.psvt");
    WfWrite(p, WfText(WfPsvtBytes()));
    // The locale's codec of a C locale, ASCII only: the name has no 8-bit form there. It is
    // set once the name is chosen (the file dialog would not list the file under it).
    QTextCodec* const keep = QTextCodec::codecForLocale();
    FillNextFileDialog("Partially Signed Transaction (*.psvt)", QString::fromStdString(p.utf8string()),
                       [] { QTextCodec::setCodecForLocale(QTextCodec::codecForName("US-ASCII")); });
    frame.gotoLoadPSVT(false);
    EXPECT_EQ(QTextCodec::codecForLocale(), QTextCodec::codecForName("US-ASCII"));
    QTextCodec::setCodecForLocale(keep);
    EXPECT_EQ(messages.count(), 0) << (messages.isEmpty() ? "" : messages.at(0).at(1).toString().toStdString());
    const auto dialogs = frame.findChildren<PSVTOperationsDialog*>();
    ASSERT_EQ(dialogs.size(), 1);
    delete dialogs[0];
}

TEST(WalletView, IncomingNoticesOnlyOutsideInitialDownloadAndQueuedProcessing)
{
    WfFixture f;
    WalletView view(f.model.get(), f.style.get(), nullptr);
    view.setClientModel(f.client.get());
    struct Notice {
        VorlentUnit unit;
        CAmount amount;
        QString address;
        QString label;
        QString wallet;
    };
    std::vector<Notice> incoming;
    QObject::connect(&view, &WalletView::incomingTransaction,
                     [&](const QString&, VorlentUnit unit, const CAmount& amount, const QString&, const QString& address,
                         const QString& label, const QString& wallet) { incoming.push_back({unit, amount, address, label, wallet}); });
    f.state->address_book[f.labelled] = {"<b>Rent</b>", wallet::AddressPurpose::RECEIVE};
    struct Row {
        const char* what;
        bool initial_download;
        bool processing;
        bool notice;
    };
    const std::vector<Row> rows{
        {"in initial download", true, false, false},
        {"while the queued notifications are processed", false, true, false},
        {"synced", false, false, true},
    };
    uint8_t n = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        incoming.clear();
        f.node.initial_download = row.initial_download;
        f.Table().setProcessingQueuedTransactions(row.processing);
        const int rows_before = f.Table().rowCount();
        const auto tx = f.Receive(f.labelled, 250'000, 1'700'000'000 + n, n);
        ++n;
        f.state->transaction_changed.Fire(tx->GetHash().ToUint256(), CT_NEW);
        ASSERT_TRUE(RunUntil([&] { return f.Table().rowCount() > rows_before; }));
        f.Table().setProcessingQueuedTransactions(false);
        if (!row.notice) {
            EXPECT_TRUE(incoming.empty());
            continue;
        }
        ASSERT_EQ(incoming.size(), 1u);
        EXPECT_EQ(incoming[0].amount, 250'000);
        EXPECT_EQ(incoming[0].address, Addr(f.labelled));               // the address as it is
        EXPECT_EQ(incoming[0].label, "&lt;b&gt;Rent&lt;/b&gt;");          // the label escaped
        EXPECT_EQ(incoming[0].wallet, "history");
        EXPECT_EQ(incoming[0].unit, f.options->getDisplayUnit());
    }
    f.node.initial_download = false;
}

TEST(WalletView, RescanProgressItsAbortAndOverlappingReports)
{
    WfFixture f;
    auto view = std::make_unique<WalletView>(f.model.get(), f.style.get(), nullptr);
    view->setClientModel(f.client.get());
    auto dialogs_left = [] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) n += qobject_cast<QProgressDialog*>(w) != nullptr;
        return n;
    };
    // 0, 40, Cancel, 60, 100: the report after Cancel asks the wallet to stop and leaves the bar.
    view->showProgress("Rescanning…", 0);
    QProgressDialog* dialog = view->progressDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->labelText(), "Rescanning…");
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog->maximum(), 100);
    view->showProgress("Rescanning…", 40);
    EXPECT_EQ(dialog->value(), 40);
    dialog->cancel();
    EXPECT_EQ(f.state->abort_rescans.load(), 0);
    view->showProgress("Rescanning…", 60);
    EXPECT_EQ(f.state->abort_rescans.load(), 1);
    view->showProgress("Rescanning…", 70);
    EXPECT_EQ(f.state->abort_rescans.load(), 2); // asked again each time
    view->showProgress("Rescanning…", 100);
    EXPECT_EQ(view->progressDialog(), nullptr);
    EXPECT_EQ(dialogs_left(), 0);

    // Through the wallet's own reports, as a rescan sends them.
    f.state->show_progress.Fire("Rescanning…", 0);
    ASSERT_TRUE(RunUntil([&] { return view->progressDialog() != nullptr; }));
    f.state->show_progress.Fire("Rescanning…", 100);
    ASSERT_TRUE(RunUntil([&] { return view->progressDialog() == nullptr; }));

    // Reports 0, 0, 100: no dialog stays behind; nor when the view goes with one open.
    view->showProgress("first", 0);
    view->showProgress("second", 0);
    EXPECT_EQ(view->progressDialog()->labelText(), "second");
    view->showProgress("second", 100);
    EXPECT_EQ(dialogs_left(), 0);
    view->showProgress("again", 0);
    view->showProgress("again", 50); // without a dialog 50 and 100 would change nothing
    view.reset();
    EXPECT_EQ(dialogs_left(), 0);
}

TEST(WalletView, BackupMessagesOverAFakeWallet)
{
    WfFixture f;
    WalletView view(f.model.get(), f.style.get(), nullptr);
    view.setClientModel(f.client.get());
    QSignalSpy messages{&view, &WalletView::message};
    const QString filter = "Wallet Data (*.dat)";
    FillNextFileDialog(filter, "");
    view.backupWallet();
    EXPECT_EQ(messages.count(), 0);
    // The fake wallet refuses every backup.
    const QString target = QString::fromStdString((Home() / "tmp" / "refused.dat").utf8string());
    FillNextFileDialog(filter, target);
    view.backupWallet();
    ASSERT_EQ(messages.count(), 1);
    EXPECT_EQ(messages.at(0).at(0).toString(), "Backup Failed");
    EXPECT_EQ(messages.at(0).at(1).toString(), "There was an error trying to save the wallet data to " + target + ".");
    EXPECT_EQ(messages.at(0).at(2).toUInt(), WF_ERROR);
}

TEST(OverviewPage, BalancesByWalletKind)
{
    const CAmount COIN_ = 100'000'000;
    struct Row {
        const char* what;
        bool legacy;
        bool keys_disabled;
        bool watch_only;
        interfaces::WalletBalances balances;
        std::vector<CAmount> first;                 // available, pending, immature, total
        std::optional<std::vector<CAmount>> watch; // the same of the watch column; nullopt: untouched
        bool watch_column;
        bool immature_row;
        bool watch_immature;
    };
    auto B = [](CAmount a, CAmount p, CAmount i, bool w, CAmount wa, CAmount wp, CAmount wi) {
        interfaces::WalletBalances b;
        b.trusted = a;
        b.untrusted_pending = p;
        b.immature = i;
        b.has_watch_only = w;
        b.watch_only_trusted = wa;
        b.watch_only_untrusted_pending = wp;
        b.watch_only_immature = wi;
        return b;
    };
    const std::vector<Row> rows{
        {"descriptor wallet: first column only", false, false, false, B(5 * COIN_, COIN_, 0, false, 7, 8, 0),
         {5 * COIN_, COIN_, 0, 6 * COIN_}, std::nullopt, false, false, false},
        {"legacy with keys and watch-only", true, false, true, B(2 * COIN_, 0, 3, true, 10, 20, 0),
         {2 * COIN_, 0, 3, 2 * COIN_ + 3}, std::vector<CAmount>{10, 20, 0, 30}, true, true, false},
        {"legacy with keys: watch-only immature only", true, false, true, B(0, 0, 0, true, 0, 0, 5),
         {0, 0, 0, 0}, std::vector<CAmount>{0, 0, 5, 5}, true, true, true},
        {"legacy without keys: the watch-only amounts in the first column", true, true, true, B(1, 2, 3, true, 40, 50, 60),
         {40, 50, 60, 150}, std::nullopt, false, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        WfFixture f;
        f.state->legacy = row.legacy;
        f.state->private_keys_disabled = row.keys_disabled;
        f.state->have_watch_only = row.watch_only;
        f.state->balances = row.balances;
        auto model = f.Model(f.state);
        OverviewPage page(f.style.get(), nullptr);
        page.setClientModel(f.client.get());
        page.setWalletModel(model.get());
        page.setBalance(row.balances);
        auto label = [&](const char* name) { return page.findChild<QLabel*>(name); };
        auto text = [&](CAmount a) {
            return VorlentUnits::formatWithPrivacy(f.options->getDisplayUnit(), a, VorlentUnits::SeparatorStyle::Always, false);
        };
        const char* first[] = {"labelBalance", "labelUnconfirmed", "labelImmature", "labelTotal"};
        const char* watch[] = {"labelWatchAvailable", "labelWatchPending", "labelWatchImmature", "labelWatchTotal"};
        for (int i = 0; i < 4; ++i) EXPECT_EQ(label(first[i])->text(), text(row.first[i])) << first[i];
        for (int i = 0; i < 4; ++i) {
            if (row.watch) {
                EXPECT_EQ(label(watch[i])->text(), text((*row.watch)[i])) << watch[i];
            } else if (i == 1 || i == 2) {
                EXPECT_EQ(label(watch[i])->text(), "0.00000000 VNT") << watch[i]; // as the form has them
            } else {
                EXPECT_EQ(label(watch[i])->text(), "21 000 000.00000000 VNT") << watch[i];
            }
        }
        EXPECT_EQ(!label("labelWatchAvailable")->isHidden(), row.watch_column);
        EXPECT_EQ(!label("labelWatchonly")->isHidden(), row.watch_column);
        EXPECT_EQ(!label("labelImmature")->isHidden(), row.immature_row);
        EXPECT_EQ(!label("labelImmatureText")->isHidden(), row.immature_row);
        EXPECT_EQ(!label("labelWatchImmature")->isHidden(), row.watch_immature);
    }
}

TEST(OverviewPage, PrivacyRecentRowsWarningsAndAlerts)
{
    WfFixture f;
    for (uint8_t n = 1; n <= 7; ++n) f.Receive(f.labelled, n * 1000, 1'700'000'000 + n * 600, n);
    f.state->balances.trusted = 123'456'789;
    f.Open(); // the model reads the history now
    WalletView view(f.model.get(), f.style.get(), nullptr);
    view.setClientModel(f.client.get());
    // The model's first poll at the wallet's tip brings the balances.
    f.state->last_block_hash = f.node.best_block_hash;
    f.model->pollBalanceChanged();
    OverviewPage& page = *view.overviewPage();
    page.resize(900, 600);
    auto* list = page.findChild<QListView*>("listTransactions");
    ASSERT_NE(list, nullptr);

    // The newest five of seven rows.
    auto shown = [&] {
        std::vector<CAmount> amounts;
        for (int r = 0; r < list->model()->rowCount(); ++r) {
            if (!list->isRowHidden(r)) amounts.push_back(list->model()->index(r, 0).data(TransactionTableModel::AmountRole).toLongLong());
        }
        return amounts;
    };
    ASSERT_EQ(list->model()->rowCount(), 7);
    EXPECT_EQ(shown(), (std::vector<CAmount>{7000, 6000, 5000, 4000, 3000}));
    // A new one pushes the oldest shown one out.
    const auto tx = f.Receive(f.labelled, 8000, 1'700'000'000 + 8 * 600, 8);
    f.state->transaction_changed.Fire(tx->GetHash().ToUint256(), CT_NEW);
    ASSERT_TRUE(RunUntil([&] { return list->model()->rowCount() == 8; }));
    EXPECT_EQ(shown(), (std::vector<CAmount>{8000, 7000, 6000, 5000, 4000}));

    // Masking: every amount masked, the list and the history gone, the status tip set.
    const char* amounts[] = {"labelBalance", "labelUnconfirmed", "labelImmature", "labelTotal",
                             "labelWatchAvailable", "labelWatchPending", "labelWatchImmature", "labelWatchTotal"};
    Q_EMIT view.setPrivacy(true);
    const VorlentUnit unit = f.options->getDisplayUnit();
    EXPECT_EQ(page.findChild<QLabel*>("labelBalance")->text(),
              VorlentUnits::formatWithPrivacy(unit, 123'456'789, VorlentUnits::SeparatorStyle::Always, true));
    for (const char* name : amounts) {
        const QString t = page.findChild<QLabel*>(name)->text();
        if (std::string{name}.starts_with("labelWatch")) continue; // a descriptor wallet leaves these
        for (const QChar c : t) EXPECT_FALSE(c.isDigit()) << name << " " << t.toStdString();
    }
    EXPECT_TRUE(list->isHidden());
    EXPECT_FALSE(view.transactionView()->isEnabled());
    EXPECT_EQ(page.statusTip(), "Privacy mode activated for the Overview tab. To unmask the values, uncheck Settings->Mask values.");
    EXPECT_TRUE(f.options->getOption(OptionsModel::MaskValues).toBool());
    Q_EMIT view.setPrivacy(false);
    EXPECT_EQ(page.findChild<QLabel*>("labelBalance")->text(),
              VorlentUnits::formatWithPrivacy(unit, 123'456'789, VorlentUnits::SeparatorStyle::Always, false));
    EXPECT_FALSE(list->isHidden());
    EXPECT_TRUE(view.transactionView()->isEnabled());
    EXPECT_TRUE(page.statusTip().isEmpty());

    // The out-of-sync warnings, and a click on one asks for the overlay.
    auto* wallet_status = page.findChild<QPushButton*>("labelWalletStatus");
    auto* tx_status = page.findChild<QPushButton*>("labelTransactionsStatus");
    EXPECT_FALSE(wallet_status->isHidden());
    EXPECT_FALSE(tx_status->isHidden());
    QSignalSpy asked{&view, &WalletView::outOfSyncWarningClicked};
    tx_status->click();
    EXPECT_EQ(asked.count(), 1);
    view.showOutOfSyncWarning(false);
    EXPECT_TRUE(wallet_status->isHidden());
    EXPECT_TRUE(tx_status->isHidden());
    view.showOutOfSyncWarning(true);
    EXPECT_FALSE(wallet_status->isHidden());

    // The node's warnings: a bar with the text, none for an empty one.
    f.node.warnings = Untranslated("Unknown new rules activated");
    Q_EMIT f.client->alertsChanged("Unknown new rules activated");
    auto* alerts = page.findChild<QLabel*>("labelAlerts");
    EXPECT_FALSE(alerts->isHidden());
    EXPECT_EQ(alerts->text(), "Unknown new rules activated");
    Q_EMIT f.client->alertsChanged("");
    EXPECT_TRUE(alerts->isHidden());

    // A click on a recent row goes to the history with that row.
    QSignalSpy clicked{&view, &WalletView::transactionClicked};
    Q_EMIT list->clicked(list->model()->index(0, 0));
    EXPECT_EQ(clicked.count(), 1);
    view.show();
    // The rows' widths, learnt in the first paint, reach the layout some events later: then the
    // list is as wide as its rows need, their dates apart from their amounts.
    const auto settled = [&] {
        const int row_width{list->sizeHintForColumn(0)};
        return row_width > list->iconSize().width() + 8 && list->viewport()->width() >= row_width;
    };
    EXPECT_TRUE(RunUntil(settled));
    Screenshot(view, "overviewpage");
    // As painted: the balance, both warning icons and the recent rows are there, not blank
    // (an empty corner is the window colour the comparison takes).
    EXPECT_EQ(page.grab().toImage().pixel(page.width() - 2, page.height() - 2), page.palette().color(QPalette::Window).rgb());
    for (QWidget* part : std::initializer_list<QWidget*>{page.findChild<QLabel*>("labelBalance"), wallet_status, tx_status, list}) {
        EXPECT_TRUE(DrawnOver(page, *part)) << part->objectName().toStdString();
    }
}

TEST(OverviewPage, RecentRowsEndALongTextInAnEllipsisAndKeepTheAmountWhole)
{
    std::unique_ptr<PlatformStyle> style{PlatformStyle::instantiate("other")};
    const QString long_label{"Payment for the spring repairs of the north barn roof, the two gates and the fence"};
    const QString long_address{"vkrt1q" + QString("7kz3m9qdp0w4x8yc2n6fh5").repeated(3)};
    struct Row {
        QString text;
        CAmount amount;
        bool confirmed;
        bool watch_only;
    };
    const Row rows[] = {
        {"Rent", 150'000'000, true, false},
        {long_label, 150'000'000, true, false},
        {long_address, -2'345'678'901, true, false},
        {long_address, 5'000, false, true},
    };
    const QDateTime date{QDateTime::fromSecsSinceEpoch(1'766'150'000)};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text.toStdString());
        QStandardItemModel model;
        auto* item{new QStandardItem};
        item->setData(row.text, Qt::DisplayRole);
        item->setData(QVariant::fromValue<qlonglong>(row.amount), TransactionTableModel::AmountRole);
        item->setData(row.confirmed, TransactionTableModel::ConfirmedRole);
        item->setData(row.watch_only, TransactionTableModel::WatchOnlyRole);
        item->setData(date, TransactionTableModel::DateRole);
        model.appendRow(item);

        TxViewDelegate delegate{style.get()};
        QStyleOptionViewItem option;
        option.palette = QApplication::palette();
        const auto paint = [&](int width) {
            option.rect = QRect(0, 0, width, 54);
            auto device{std::make_unique<TextRecorder>(option.rect.size())};
            QPainter painter{device.get()};
            delegate.paint(&painter, option, model.index(0, 0));
            return device;
        };
        // The first paint tells the list how wide a row must be; the list is then that wide
        // (the narrowest it gets) or wider.
        paint(1000);
        const int narrowest{delegate.sizeHint(option, model.index(0, 0)).width()};
        QString amount{VorlentUnits::formatWithUnit(delegate.unit, row.amount, true, VorlentUnits::SeparatorStyle::Always)};
        if (!row.confirmed) amount = "[" + amount + "]";
        for (const int width : {narrowest, narrowest + 150}) {
            SCOPED_TRACE(width);
            const auto lines{paint(width)->Lines()};
            ASSERT_EQ(lines.size(), 2u);
            // The date and the amount apart, each whole.
            ASSERT_EQ(lines[0].size(), 2u) << lines[0].front().text.toStdString();
            EXPECT_EQ(lines[0][0].text, GUIUtil::dateTimeStr(date));
            EXPECT_EQ(lines[0][1].text, amount);
            EXPECT_LE(lines[0][1].right, width);
            // The text whole when it fits, else as much as fits and an ellipsis.
            ASSERT_EQ(lines[1].size(), 1u);
            const QString& shown{lines[1][0].text};
            if (row.text == "Rent") {
                EXPECT_EQ(shown, row.text);
            } else {
                ASSERT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
                EXPECT_TRUE(row.text.startsWith(shown.chopped(1))) << shown.toStdString();
                EXPECT_GT(shown.size(), 10); // most of the row is text, not an early cut
            }
            EXPECT_LE(lines[1][0].right, width);
        }
        if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS"); dir && row.watch_only) {
            QImage image{QSize(narrowest, 54), QImage::Format_ARGB32};
            image.fill(option.palette.color(QPalette::Base));
            QPainter painter{&image};
            option.rect = image.rect();
            delegate.paint(&painter, option, model.index(0, 0));
            image.save(QString(dir) + "/overview_recent_row_long.png");
        }
    }
}
