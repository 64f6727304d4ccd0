#include <qt/trafficgraphwidget.h>

#include <qt/clientmodel.h>
#include <test/qt/util/fake_node.h>

#include <QColor>
#include <QImage>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

namespace {
using namespace std::chrono_literals;

/** Reaches the widget's samples through its slots and paint, as the debug window does. */
struct Graph {
    qt_test::FakeNode node;
    ClientModel client{node, nullptr};
    TrafficGraphWidget widget;
    Graph()
    {
        // The widget reads the totals itself; the model's own poll would race the script.
        client.stop();
        widget.resize(420, 220);
        widget.setClientModel(&client);
    }
    QTimer* Timer() { return widget.findChild<QTimer*>(); }
    QImage Paint()
    {
        QImage image(widget.size(), QImage::Format_ARGB32);
        widget.render(&image);
        return image;
    }
};

TEST(TrafficGraphWidget, TheRangeSetsTheSampleIntervalAndClears)
{
    Graph g;
    for (const auto& [range, interval] : std::vector<std::pair<std::chrono::minutes, int>>{{5min, 375}, {30min, 2250},
                                                                                        {60min, 4500}, {1440min, 108'000}}) {
        g.widget.setGraphRange(range);
        EXPECT_EQ(g.Timer()->interval(), interval);
        EXPECT_TRUE(g.Timer()->isActive());
    }
    // Samples so far go with a range change, and the baselines are taken afresh.
    g.widget.setGraphRange(5min);
    g.node.bytes_recv = 375'000;
    g.widget.updateRates();
    const QImage before = g.Paint();
    g.node.bytes_recv = 750'000;
    g.widget.setGraphRange(10min);
    const QImage cleared = g.Paint();
    for (int y = 0; y < cleared.height(); ++y) {
        for (int x = 0; x < cleared.width(); ++x) ASSERT_EQ(cleared.pixel(x, y), qRgb(0, 0, 0));
    }
    EXPECT_NE(before, cleared);
    g.widget.updateRates(); // nothing received since the range change
    EXPECT_EQ(g.Paint(), cleared);
}

TEST(TrafficGraphWidget, RatesAreKilobytesPerSecondAndEightHundredSamplesFillTheWidth)
{
    Graph g;
    g.widget.resize(820, 220); // a plot 800 pixels wide: one column per sample
    g.widget.setGraphRange(5min); // 375 ms a sample
    // Received bytes per sample rise and fall smoothly; a send of a quarter of that keeps a
    // band where only the receive curve shows. The first sample, far above the others, is
    // the one the 801st pushes out.
    uint64_t in = 0;
    uint64_t out = 0;
    std::vector<float> rates; // newest first, as the test computes them
    for (int i = 0; i < 801; ++i) {
        const int phase = i % 400;
        const uint64_t bytes = i == 0 ? 375'000 : uint64_t(375 + 4 * (phase < 200 ? phase : 400 - phase) * 375 / 200);
        in += bytes;
        out += bytes / 4;
        rates.insert(rates.begin(), float(bytes) / 375.0f);
        g.node.bytes_recv = int64_t(in);
        g.node.bytes_sent = int64_t(out);
        g.widget.updateRates();
    }
    rates.pop_back();
    const float max_rate = *std::max_element(rates.begin(), rates.end());
    EXPECT_FLOAT_EQ(max_rate, 5.0f);

    const QImage image = g.Paint();
    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) image.save(QString(dir) + "/traffic_graph.png");
    const int h = image.height() - 20;
    const auto greenish = [](QRgb c) { return qGreen(c) - qRed(c) > 60; };
    for (int i : {0, 50, 150, 200, 399, 600, 799}) {
        SCOPED_TRACE(i);
        const int x = 810 - i;
        const int top = 10 + h - int(rates[i] * h / max_rate);
        EXPECT_TRUE(greenish(image.pixel(x, top + 3)));
        EXPECT_FALSE(greenish(image.pixel(x, top - 3)));
        // The send curve lies over the receive curve near the base line.
        const QRgb low = image.pixel(x, 10 + h - 2);
        EXPECT_GT(qRed(low), 100);
    }
    // Margins and everything below the base line are background.
    for (const QPoint p : {QPoint{3, 3}, QPoint{3, 200}, QPoint{815, 100}, QPoint{400, 215}}) {
        EXPECT_EQ(image.pixel(p), qRgb(0, 0, 0)) << p.x() << "," << p.y();
    }
}

TEST(TrafficGraphWidget, NoTrafficPaintsOnlyTheBackground)
{
    Graph g;
    g.widget.updateRates(); // before a range: the timer has no interval yet
    g.widget.setGraphRange(5min);
    g.widget.updateRates();
    const QImage image = g.Paint();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ASSERT_EQ(image.pixel(x, y), qRgb(0, 0, 0));
    }
    TrafficGraphWidget lone;
    lone.updateRates(); // without a client model nothing is sampled
}
} // namespace
