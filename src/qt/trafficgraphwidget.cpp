/*
 * Samples the node's byte counters on a timer and plots their growth as two filled curves. On a
 * tick updateRates turns the bytes since the last totals into rates, puts them at the front of the
 * queues and recomputes m_max_rate, which scales the whole picture; paintEvent draws from that
 * state. The timer doesn't run until clear starts it, directly or through setGraphRange, which
 * first sets the interval the rates are divided by.
 */
#include <qt/trafficgraphwidget.h>

#include <interfaces/node.h>
#include <qt/clientmodel.h>

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {
constexpr int DESIRED_SAMPLES{800};
constexpr int XMARGIN{10};
constexpr int YMARGIN{10};
} // namespace

TrafficGraphWidget::TrafficGraphWidget(QWidget* parent) : QWidget(parent), m_timer{new QTimer(this)}
{
    connect(m_timer, &QTimer::timeout, this, &TrafficGraphWidget::updateRates);
}

// Takes the current totals as the baseline, so the first sample doesn't count earlier traffic.
// With a null model updateRates does nothing.
void TrafficGraphWidget::setClientModel(ClientModel* model)
{
    m_client_model = model;
    if (model) {
        m_last_bytes_in = uint64_t(model->node().getTotalBytesRecv());
        m_last_bytes_out = uint64_t(model->node().getTotalBytesSent());
    }
}

// Outlines the area under a curve: from the bottom right corner, left through the samples from
// newest to oldest, then down to the base line. In a widget 820 wide the plot is 800 wide and
// sample 100 lies at x = 710. Divides by m_max_rate, which paintEvent has checked to be above 0.
void TrafficGraphWidget::paintPath(QPainterPath& path, QQueue<float>& samples)
{
    const int sample_count = samples.size();
    if (sample_count == 0) return;
    const int h = height() - YMARGIN * 2;
    const int w = width() - XMARGIN * 2;
    int x = XMARGIN + w;
    path.moveTo(x, YMARGIN + h);
    for (int i = 0; i < sample_count; ++i) {
        x = XMARGIN + w - w * i / DESIRED_SAMPLES;
        const int y = YMARGIN + h - int(samples.at(i) * h / m_max_rate);
        path.lineTo(x, y);
    }
    path.lineTo(x, YMARGIN + h);
}

void TrafficGraphWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (m_max_rate <= 0.0f) return;

    QColor axis_col(Qt::gray);
    const int h = height() - YMARGIN * 2;
    painter.setPen(axis_col);
    painter.drawLine(XMARGIN, YMARGIN + h, width() - XMARGIN, YMARGIN + h);

    // Grid lines at the order of magnitude of the largest rate, labelled with their step.
    const int base = int(std::floor(std::log10(m_max_rate)));
    // A largest rate of 250 gives base 2 and lines at 100 and 200. As 250 / 100 is not above 3,
    // the finer grid follows in steps of 10.
    float val = float(std::pow(10.0f, base));
    const QString units = tr("kB/s");
    const float y_margin_text = 2.0f;

    painter.drawText(XMARGIN, int(YMARGIN + h - h * val / m_max_rate - y_margin_text),
                     QString("%1 %2").arg(double(val)).arg(units));
    for (float y = val; y < m_max_rate; y += val) {
        const int yy = int(YMARGIN + h - h * y / m_max_rate);
        painter.drawLine(XMARGIN, yy, width() - XMARGIN, yy);
    }
    // A finer grid when the coarse one has few lines, leaving out the lines it already has.
    if (m_max_rate / val <= 3.0f) {
        axis_col = axis_col.darker(200);
        val = float(std::pow(10.0f, base - 1));
        painter.setPen(axis_col);
        painter.drawText(XMARGIN, int(YMARGIN + h - h * val / m_max_rate - y_margin_text),
                         QString("%1 %2").arg(double(val)).arg(units));
        int count = 1;
        for (float y = val; y < m_max_rate; y += val, ++count) {
            // Every tenth fine line falls on a coarse one and would paint over it in the darker
            // colour.
            if (count % 10 == 0) continue;
            const int yy = int(YMARGIN + h - h * y / m_max_rate);
            painter.drawLine(XMARGIN, yy, width() - XMARGIN, yy);
        }
    }

    painter.setRenderHint(QPainter::Antialiasing);
    const auto curve = [&](QQueue<float>& samples, const QColor& fill, Qt::GlobalColor pen) {
        if (samples.empty()) return;
        QPainterPath p;
        paintPath(p, samples);
        painter.fillPath(p, fill);
        painter.setPen(pen);
        painter.drawPath(p);
    };
    // The send area is drawn over the receive area.
    curve(m_samples_in, QColor(0, 255, 0, 128), Qt::green);
    curve(m_samples_out, QColor(255, 0, 0, 128), Qt::red);
}

void TrafficGraphWidget::updateRates()
{
    if (!m_client_model) return;
    const uint64_t bytes_in = uint64_t(m_client_model->node().getTotalBytesRecv());
    const uint64_t bytes_out = uint64_t(m_client_model->node().getTotalBytesSent());
    // The timer's set interval stands for the time passed: at 375 ms, 750000 bytes make 2000 kB/s.
    const float interval = float(m_timer->interval());
    // Bytes per millisecond are kB/s.
    m_samples_in.push_front(float(bytes_in - m_last_bytes_in) / interval);
    m_samples_out.push_front(float(bytes_out - m_last_bytes_out) / interval);
    m_last_bytes_in = bytes_in;
    m_last_bytes_out = bytes_out;

    while (m_samples_in.size() > DESIRED_SAMPLES) m_samples_in.pop_back();
    while (m_samples_out.size() > DESIRED_SAMPLES) m_samples_out.pop_back();

    // Rebuilt from the samples still kept, so the scale shrinks again once a peak has dropped off
    // the left end.
    m_max_rate = 0.0f;
    for (const float f : m_samples_in) m_max_rate = std::max(m_max_rate, f);
    for (const float f : m_samples_out) m_max_rate = std::max(m_max_rate, f);
    update();
}

// Spreads the samples over the range: 5 minutes are 300000 ms, so one every 375 ms. The history is
// dropped, because samples taken at another interval wouldn't fit the new time axis.
void TrafficGraphWidget::setGraphRange(std::chrono::minutes new_range)
{
    m_timer->stop();
    m_timer->setInterval(int(std::chrono::milliseconds{new_range}.count() / DESIRED_SAMPLES));
    clear();
}

void TrafficGraphWidget::clear()
{
    m_timer->stop();
    m_samples_out.clear();
    m_samples_in.clear();
    m_max_rate = 0.0f;
    if (m_client_model) {
        // Without new totals the first sample would include the bytes counted before the reset.
        m_last_bytes_in = uint64_t(m_client_model->node().getTotalBytesRecv());
        m_last_bytes_out = uint64_t(m_client_model->node().getTotalBytesSent());
    }
    m_timer->start();
}
