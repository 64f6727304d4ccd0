// The sync overlay: its figures from tip and header reports against values computed here
// from the samples it took, its showing and hiding with the user's choice, and how it follows
// its parent's size.
#include <qt/modaloverlay.h>

#include <chainparams.h>
#include <qt/guiutil.h>
#include <test/qt/util/qt_test_env.h>
#include <test/qt/util/wallet_fixture.h>

#include <QDateTime>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace qt_test;

namespace {
//! The first tip update's figures: nothing to take a rate from yet.
const QString MO_CALCULATING{"calculating" + QString(QChar(0x2026))};
const QString MO_UNKNOWN{"Unknown" + QString(QChar(0x2026))};

int64_t MoSpacing()
{
    return Params().GetConsensus().target_spacing;
}

//! A header time that many target spacings before now, in the middle of the last one.
QDateTime MoSpacingsAgo(int spacings)
{
    return QDateTime::currentDateTime().addSecs(-(spacings * MoSpacing() + MoSpacing() / 2));
}

QString MoHeaderText(const char* kind, int height, int left)
{
    return QString("Unknown. %1 Headers (%2, %3%)").arg(kind).arg(height).arg(QString::number(100.0 / (left + height) * height, 'f', 1)) +
           QChar(0x2026);
}

//! Returns once the millisecond clock has moved on, so that two samples differ in time.
void MoNextMillisecond()
{
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    while (QDateTime::currentMSecsSinceEpoch() == start) {
    }
}

//! The rate and time-left texts the overlay must show for its samples, taken from the oldest.
std::pair<QString, QString> MoExpectedRate(const ModalOverlay& overlay)
{
    const auto& s = overlay.samples();
    const double dp = s.front().second - s.back().second;
    const qint64 dt = s.front().first - s.back().first;
    if (dp <= 0 || dt <= 0) return {"0.00%", "unknown"};
    const double per_hour = dp / double(dt) * 1000 * 3600;
    const qint64 left_ms = qint64((1.0 - s.front().second) / dp * dt);
    return {QString::number(per_hour * 100, 'f', 2) + "%", GUIUtil::formatNiceTimeOffset(left_ms / 1000)};
}

struct MoFixture {
    QWidget parent;
    ModalOverlay* overlay;
    Ui::ModalOverlay& ui;
    explicit MoFixture(bool wallet = true) : overlay{new ModalOverlay(wallet, &parent)}, ui{*overlay->form()}
    {
        parent.resize(640, 480);
        parent.show();
    }
    //! Runs the slide to its end, as its 300 ms would.
    void EndSlide() { overlay->slide().setCurrentTime(overlay->slide().duration()); }
};
} // namespace

TEST(ModalOverlay, FiguresFromTipAndHeaderReports)
{
    const QDateTime block_time = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    struct Row {
        const char* what;
        std::function<void(ModalOverlay&)> reports;
        QString blocks_left;
        QString per_hour; // empty: computed from the samples
        QString time_left;
        QString percentage;
    };
    const std::vector<Row> rows{
        {"first sample: no rate yet", [&](ModalOverlay& o) { o.tipUpdate(100, block_time, 0.5); },
         MO_UNKNOWN, MO_CALCULATING, MO_CALCULATING, "50.00%"},
        {"samples under 500 s: the oldest one gives the rate",
         [&](ModalOverlay& o) {
             o.tipUpdate(100, block_time, 0.1);
             MoNextMillisecond();
             o.tipUpdate(101, block_time, 0.25);
             MoNextMillisecond();
             o.tipUpdate(102, block_time, 0.4);
         },
         MO_UNKNOWN, "", "", "40.00%"},
        {"flat progress: zero rate, unknown time",
         [&](ModalOverlay& o) {
             o.tipUpdate(100, block_time, 0.3);
             MoNextMillisecond();
             o.tipUpdate(101, block_time, 0.3);
         },
         MO_UNKNOWN, "0.00%", "unknown", "30.00%"},
        {"two samples of one millisecond: whatever the clock did, never an infinite rate",
         [&](ModalOverlay& o) {
             o.tipUpdate(100, block_time, 0.3);
             o.tipUpdate(101, block_time, 0.6);
         },
         MO_UNKNOWN, "", "", "60.00%"},
        {"a header report far behind now", [&](ModalOverlay& o) { o.setKnownBestHeight(200, MoSpacingsAgo(30), false); },
         MoHeaderText("Syncing", 200, 30), MO_CALCULATING, MO_CALCULATING, "~"},
        {"a lower header report changes nothing",
         [&](ModalOverlay& o) {
             o.setKnownBestHeight(200, MoSpacingsAgo(30), false);
             o.setKnownBestHeight(150, MoSpacingsAgo(2), false);
         },
         MoHeaderText("Syncing", 200, 30), MO_CALCULATING, MO_CALCULATING, "~"},
        {"a pre-sync report rewrites the text and keeps the stored header",
         [&](ModalOverlay& o) {
             o.setKnownBestHeight(200, MoSpacingsAgo(30), false);
             o.setKnownBestHeight(50, MoSpacingsAgo(40), true);
             o.setKnownBestHeight(199, MoSpacingsAgo(1), false); // still below the stored 200
         },
         MoHeaderText("Pre-syncing", 50, 40), MO_CALCULATING, MO_CALCULATING, "~"},
        {"a current header: the blocks left",
         [&](ModalOverlay& o) {
             o.setKnownBestHeight(300, MoSpacingsAgo(0), false);
             o.tipUpdate(250, block_time, 0.7);
         },
         "50", MO_CALCULATING, MO_CALCULATING, "70.00%"},
        {"a header 23 spacings old is still current",
         [&](ModalOverlay& o) {
             o.setKnownBestHeight(300, MoSpacingsAgo(23), false);
             o.tipUpdate(300, block_time, 0.7);
         },
         "0", MO_CALCULATING, MO_CALCULATING, "70.00%"},
        {"a stale best header: the header text and no time",
         [&](ModalOverlay& o) {
             o.setKnownBestHeight(300, MoSpacingsAgo(24), false);
             o.tipUpdate(250, block_time, 0.7);
         },
         MoHeaderText("Syncing", 300, 24), MO_CALCULATING, MO_UNKNOWN, "70.00%"},
        {"a best header below the tip: the header text and no time",
         [&](ModalOverlay& o) {
             o.setKnownBestHeight(300, MoSpacingsAgo(0), false);
             o.tipUpdate(301, block_time, 0.7);
         },
         MoHeaderText("Syncing", 300, 0), MO_CALCULATING, MO_UNKNOWN, "70.00%"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        MoFixture f;
        EXPECT_EQ(f.ui.numberOfBlocksLeft->text(), MO_UNKNOWN);
        EXPECT_EQ(f.ui.progressIncreasePerH->text(), MO_CALCULATING);
        row.reports(*f.overlay);
        EXPECT_EQ(f.ui.numberOfBlocksLeft->text(), row.blocks_left);
        if (row.per_hour.isEmpty()) {
            const auto [per_hour, time_left] = MoExpectedRate(*f.overlay);
            EXPECT_NE(per_hour, "inf%");
            EXPECT_EQ(f.ui.progressIncreasePerH->text(), per_hour);
            EXPECT_EQ(f.ui.expectedTimeLeft->text(), time_left);
        } else {
            EXPECT_EQ(f.ui.progressIncreasePerH->text(), row.per_hour);
            EXPECT_EQ(f.ui.expectedTimeLeft->text(), row.time_left);
        }
        EXPECT_EQ(f.ui.percentageProgress->text(), row.percentage);
        if (f.overlay->sampleCount() > 0) EXPECT_EQ(f.ui.newestBlockDate->text(), block_time.toString());
    }
}

TEST(ModalOverlay, SamplesAreCutBackToTheNewest5000)
{
    MoFixture f;
    for (int i = 0; i < 5001; ++i) f.overlay->tipUpdate(i, QDateTime::currentDateTime(), i / 10000.0);
    ASSERT_EQ(f.overlay->sampleCount(), 5000u);
    const auto& s = f.overlay->samples();
    EXPECT_DOUBLE_EQ(s.front().second, 5000 / 10000.0);
    EXPECT_DOUBLE_EQ(s.back().second, 1 / 10000.0); // the very first one went
    for (size_t i = 1; i < s.size(); ++i) ASSERT_GE(s[i - 1].first, s[i].first) << i;
}

TEST(ModalOverlay, ShowingHidingAndTheUsersChoice)
{
    MoFixture f;
    ModalOverlay& o = *f.overlay;
    QSignalSpy triggered{&o, &ModalOverlay::triggered};
    EXPECT_FALSE(o.isVisible());

    // An automatic show slides it in over the whole parent, with the focus on "Hide".
    o.showHide(false, false);
    ASSERT_EQ(triggered.count(), 1);
    EXPECT_FALSE(triggered.at(0).at(0).toBool());
    EXPECT_TRUE(o.isVisible());
    EXPECT_TRUE(o.isLayerVisible());
    f.EndSlide();
    EXPECT_EQ(o.pos(), QPoint(0, 0));
    EXPECT_EQ(o.size(), f.parent.size());
    EXPECT_TRUE(f.ui.closeButton->hasFocus() || !f.parent.isActiveWindow());
    EXPECT_EQ(f.ui.closeButton->text(), "Hide");
    EXPECT_EQ(f.ui.closeButton->shortcut(), QKeySequence(Qt::Key_Escape));

    // A second show in the same state does nothing.
    o.showHide(false, false);
    EXPECT_EQ(triggered.count(), 1);

    // The user hides it: it slides below the area and automatic shows stay away.
    f.ui.closeButton->click();
    ASSERT_EQ(triggered.count(), 2);
    EXPECT_TRUE(triggered.at(1).at(0).toBool());
    EXPECT_FALSE(o.isLayerVisible());
    f.EndSlide();
    EXPECT_EQ(o.pos(), QPoint(0, o.height()));
    // Out of view it is hidden too, so that nothing of it takes the keyboard.
    EXPECT_FALSE(o.isVisible());
    o.showHide(false, false);
    EXPECT_EQ(triggered.count(), 2);
    EXPECT_FALSE(o.isLayerVisible());

    // The user's own request shows it; hiding it that way keeps it dismissed.
    o.toggleVisibility();
    EXPECT_TRUE(o.isLayerVisible());
    EXPECT_TRUE(o.isVisible());
    f.EndSlide();
    EXPECT_EQ(o.pos(), QPoint(0, 0));
    o.showHide(true, true); // the node reached the tip
    EXPECT_FALSE(o.isLayerVisible());
    o.showHide(false, false);
    EXPECT_FALSE(o.isLayerVisible());
    o.toggleVisibility();
    EXPECT_TRUE(o.isLayerVisible());
    o.toggleVisibility();
    EXPECT_FALSE(o.isLayerVisible());
    o.showHide(false, false);
    EXPECT_FALSE(o.isLayerVisible());
    // Shown again while it was still sliding out: the slide ends with it in view.
    o.toggleVisibility();
    f.EndSlide();
    EXPECT_TRUE(o.isVisible());
    EXPECT_EQ(o.pos(), QPoint(0, 0));
}

TEST(ModalOverlay, FollowsItsParentsSize)
{
    MoFixture f;
    ModalOverlay& o = *f.overlay;
    // Hidden: it keeps out of view below the area.
    f.parent.resize(800, 600);
    EXPECT_EQ(o.geometry(), QRect(0, 600, 800, 600));
    // Shown: it keeps covering the area.
    o.showHide(false, false);
    f.EndSlide();
    f.parent.resize(700, 500);
    EXPECT_EQ(o.geometry(), QRect(0, 0, 700, 500));
    // Resized in the middle of a slide out: the slide ends below the new height.
    o.showHide(true, false);
    f.parent.resize(900, 650);
    f.EndSlide();
    EXPECT_EQ(o.geometry(), QRect(0, 650, 900, 650));
    // A widget added later to the parent stays under it.
    auto* later = new QWidget(&f.parent);
    later->show();
    EXPECT_EQ(f.parent.children().last(), &o);
}

TEST(ModalOverlay, TextsWithAndWithoutTheWallet)
{
    MoFixture with_wallet{true};
    EXPECT_FALSE(with_wallet.ui.infoText->isHidden());
    EXPECT_TRUE(with_wallet.ui.infoText->text().startsWith("Recent transactions may not yet be visible"));
    MoFixture node_only{false};
    EXPECT_TRUE(node_only.ui.infoText->isHidden());
    EXPECT_EQ(node_only.ui.infoTextStrong->text(),
              "Vorlent-Kiv Zuve is currently syncing.  It will download headers and blocks from peers and validate them until "
              "reaching the tip of the block chain.");
    with_wallet.overlay->setKnownBestHeight(120'000, MoSpacingsAgo(0), false);
    with_wallet.overlay->tipUpdate(80'000, QDateTime::currentDateTime().addDays(-200), 0.42);
    with_wallet.overlay->showHide(false, false);
    with_wallet.EndSlide();
    Screenshot(with_wallet.parent, "syncoverlay");
}
