#ifndef VORLENT_QT_TRAFFICGRAPHWIDGET_H
#define VORLENT_QT_TRAFFICGRAPHWIDGET_H

#include <QQueue>
#include <QWidget>

#include <chrono>
#include <cstdint>

class ClientModel;
QT_BEGIN_NAMESPACE
class QPaintEvent;
class QPainterPath;
class QTimer;
QT_END_NAMESPACE

/** The node's receive (green) and send (red) rates in kB/s over a range of time: 800
 *  samples cover the range, the newest at the right edge. */
class TrafficGraphWidget : public QWidget
{
    Q_OBJECT

public:
    explicit TrafficGraphWidget(QWidget* parent = nullptr);
    void setClientModel(ClientModel* model);

protected:
    void paintEvent(QPaintEvent*) override;

public Q_SLOTS:
    void updateRates();
    void setGraphRange(std::chrono::minutes new_range);
    void clear();

private:
    void paintPath(QPainterPath& path, QQueue<float>& samples);

    QTimer* m_timer{nullptr};
    float m_max_rate{0.0f};
    QQueue<float> m_samples_in;
    QQueue<float> m_samples_out;
    uint64_t m_last_bytes_in{0};
    uint64_t m_last_bytes_out{0};
    ClientModel* m_client_model{nullptr};
};

#endif // VORLENT_QT_TRAFFICGRAPHWIDGET_H
