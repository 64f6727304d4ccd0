#ifndef VORLENT_QT_MODALOVERLAY_H
#define VORLENT_QT_MODALOVERLAY_H

#include <QDateTime>
#include <QPropertyAnimation>
#include <QWidget>

#include <cstdint>
#include <utility>
#include <vector>

QT_BEGIN_NAMESPACE
//! Fewer missing headers than this count as the known best header being current.
inline constexpr int HEADER_HEIGHT_DELTA_SYNC{24};

class QLabel;
class QPushButton;
class QVBoxLayout;
QT_END_NAMESPACE

namespace Ui {
struct ModalOverlay {
    QWidget* bgWidget;
    QWidget* contentWidget;
    QPushButton* warningIcon;
    QLabel* infoText;
    QLabel* infoTextStrong;
    QLabel* labelNumberOfBlocksLeft;
    QLabel* numberOfBlocksLeft;
    QLabel* labelLastBlockTime;
    QLabel* newestBlockDate;
    QLabel* labelSyncDone;
    QLabel* percentageProgress;
    QLabel* labelProgressIncrease;
    QLabel* progressIncreasePerH;
    QLabel* labelEstimatedTimeLeft;
    QLabel* expectedTimeLeft;
    QPushButton* closeButton;

    void setupUi(QWidget* overlay);
};
} // namespace Ui

/** The dark layer over the main window while the node is behind: how far it is, how fast it
 *  goes and how long it may take. The user can hide it; then only the user shows it again. */
class ModalOverlay : public QWidget
{
    Q_OBJECT

public:
    explicit ModalOverlay(bool enable_wallet, QWidget* parent);
    ~ModalOverlay() override;

    void tipUpdate(int count, const QDateTime& blockDate, double nVerificationProgress);
    void setKnownBestHeight(int count, const QDateTime& blockDate, bool presync);

    //! Slides in or out; an automatic show after the user hid it is suppressed.
    void showHide(bool hide = false, bool userRequested = false);
    bool isLayerVisible() const { return layerIsVisible; }

    Ui::ModalOverlay* form() const { return ui; }
    QPropertyAnimation& slide() { return m_animation; }
    size_t sampleCount() const { return blockProcessTime.size(); }
    const std::vector<std::pair<qint64, double>>& samples() const { return blockProcessTime; }

public Q_SLOTS:
    void toggleVisibility();
    void closeClicked();

Q_SIGNALS:
    //! At the start of each slide: true when hiding.
    void triggered(bool hidden);

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;
    bool event(QEvent* ev) override;

private:
    Ui::ModalOverlay* ui;
    int bestHeaderHeight{0};
    QDateTime bestHeaderDate;
    //! (milliseconds since the epoch, verification progress), newest first.
    std::vector<std::pair<qint64, double>> blockProcessTime;
    bool layerIsVisible{false};
    bool userClosed{false};
    QPropertyAnimation m_animation;
    void UpdateHeaderSyncLabel();
    void UpdateHeaderPresyncLabel(int height, const QDateTime& blockDate);
};

#endif // VORLENT_QT_MODALOVERLAY_H
