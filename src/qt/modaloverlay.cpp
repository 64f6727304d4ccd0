/*
 * Builds and drives a layer over its parent window that shows how far header and block
 * synchronization has come. An event filter on the parent keeps the layer at the parent's size and
 * above its siblings, and showHide slides it in from below or out again. tipUpdate keeps a
 * newest-first list of progress samples for the rate and the time left; it can state the blocks
 * left only after setKnownBestHeight has recorded a header. The flag layerIsVisible changes as a
 * slide starts, not when it ends, and userClosed holds back automatic shows once the user has
 * hidden the layer.
 */
#include <qt/modaloverlay.h>

#include <chainparams.h>
#include <qt/guiutil.h>

#include <QCoreApplication>
#include <QEasingCurve>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <chrono>

namespace {
//! Samples older than this are the base of the rate, so that a burst does not decide it.
constexpr qint64 RATE_WINDOW_MS{500 * 1000};
constexpr size_t MAX_SAMPLES{5000};

// The context is the class name, so these free functions find the same translations as tr() inside
// the class.
QString OverlayText(const char* text)
{
    return QCoreApplication::translate("ModalOverlay", text);
}

QLabel* OverlayCaption(QWidget* parent, const char* name, const char* text)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setText(OverlayText(text));
    return label;
}

QLabel* OverlayValue(QWidget* parent, const char* name, const char* text)
{
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setText(OverlayText(text));
    // A header-sync text or a long date wraps rather than being cut off.
    label->setWordWrap(true);
    return label;
}

// In seconds. Dividing the age of a header by it estimates how many headers are still to come, so
// it must not be zero.
int64_t TargetSpacing()
{
    return Params().GetConsensus().target_spacing;
}
} // namespace

// Creates the widgets by hand and stores the ones needed later in this struct. All end up below
// the overlay in the object tree, so Qt deletes them along with it.
void Ui::ModalOverlay::setupUi(QWidget* overlay)
{
    overlay->setObjectName("ModalOverlay");
    overlay->resize(640, 385);
    overlay->setWindowTitle(OverlayText("Form"));
    auto* outer = new QVBoxLayout(overlay);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    bgWidget = new QWidget(overlay);
    bgWidget->setObjectName("bgWidget");
    // The "#bgWidget" selector confines the dark background to this widget; a sheet without a
    // selector would pass it on to the children. It depends on the object name set above.
    bgWidget->setStyleSheet("#bgWidget { background: rgba(0,0,0,220); }");
    bgWidget->setAttribute(Qt::WA_StyledBackground, true);
    auto* bg_layout = new QVBoxLayout(bgWidget);
    bg_layout->setContentsMargins(60, 60, 60, 60);
    outer->addWidget(bgWidget);

    contentWidget = new QWidget(bgWidget);
    contentWidget->setObjectName("contentWidget");
    // The label colour is fixed together with the nearly white panel, so a palette with light text
    // cannot make the texts unreadable.
    contentWidget->setStyleSheet("#contentWidget { background: rgba(255,255,255,240); border-radius: 6px; }\n\nQLabel { color: rgb(40,40,40);  }");
    contentWidget->setAttribute(Qt::WA_StyledBackground, true);
    bg_layout->addWidget(contentWidget);
    auto* content_layout = new QVBoxLayout(contentWidget);
    content_layout->setContentsMargins(10, 10, 10, 10);
    // The layer takes the window's size, however small: where the texts and the figures need
    // more height than is left above "Hide", they scroll instead of being squeezed over one another.
    auto* details_area = new QScrollArea(contentWidget);
    details_area->setObjectName("detailsArea");
    details_area->setFrameShape(QFrame::NoFrame);
    details_area->setFocusPolicy(Qt::NoFocus);
    // Lets the inner widget follow the width of the area, which the wrapping of the texts relies
    // on.
    details_area->setWidgetResizable(true);
    details_area->viewport()->setAutoFillBackground(false);
    auto* details = new QWidget(details_area);
    details->setObjectName("details");
    auto* details_layout = new QVBoxLayout(details);
    details_layout->setContentsMargins(0, 0, 0, 0);

    auto* info_row = new QHBoxLayout();
    warningIcon = new QPushButton(contentWidget);
    warningIcon->setObjectName("warningIcon");
    // The button only displays an icon and is disabled so that it cannot be clicked or focused.
    warningIcon->setEnabled(false);
    warningIcon->setFlat(true);
    QIcon icon;
    icon.addFile(":/icons/warning", QSize(), QIcon::Normal, QIcon::Off);
    // Qt would grey the icon out for a disabled button; giving the same image for that mode keeps
    // its colours.
    icon.addFile(":/icons/warning", QSize(), QIcon::Disabled, QIcon::Off);
    warningIcon->setIcon(icon);
    warningIcon->setIconSize(QSize(48, 48));
    info_row->addWidget(warningIcon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    // The texts and the figures wrap where the window is narrower than their lines, as large
    // fonts on a small screen have it.
    infoText = new GUIUtil::WrappingLabel(contentWidget);
    infoText->setObjectName("infoText");
    infoText->setTextFormat(Qt::RichText);
    infoText->setWordWrap(true);
    infoText->setText(OverlayText("Recent transactions may not yet be visible, and therefore your wallet's balance might be incorrect. "
                                  "This information will be correct once your wallet has finished synchronizing with the vorlent "
                                  "network, as detailed below."));
    texts->addWidget(infoText);
    infoTextStrong = new GUIUtil::WrappingLabel(contentWidget);
    infoTextStrong->setObjectName("infoTextStrong");
    QFont bold = infoTextStrong->font();
    bold.setBold(true);
    infoTextStrong->setFont(bold);
    infoTextStrong->setTextFormat(Qt::RichText);
    infoTextStrong->setWordWrap(true);
    infoTextStrong->setText(OverlayText("Attempting to spend vorlents that are affected by not-yet-displayed transactions will not be accepted by the network."));
    texts->addWidget(infoTextStrong);
    info_row->addLayout(texts, 1);
    // Adding the row to this layout also moves its icon and texts from contentWidget to details,
    // which is why they scroll although they were created with another parent.
    details_layout->addLayout(info_row);

    auto* form = new QFormLayout();
    form->setHorizontalSpacing(12);
    form->setRowWrapPolicy(QFormLayout::WrapLongRows);
    labelNumberOfBlocksLeft = OverlayCaption(contentWidget, "labelNumberOfBlocksLeft", "Number of blocks left");
    numberOfBlocksLeft = OverlayValue(contentWidget, "numberOfBlocksLeft", "Unknown…");
    labelLastBlockTime = OverlayCaption(contentWidget, "labelLastBlockTime", "Last block time");
    newestBlockDate = OverlayValue(contentWidget, "newestBlockDate", "Unknown…");
    labelSyncDone = OverlayCaption(contentWidget, "labelSyncDone", "Progress");
    percentageProgress = OverlayValue(contentWidget, "percentageProgress", "~");
    labelProgressIncrease = OverlayCaption(contentWidget, "labelProgressIncrease", "Progress increase per hour");
    progressIncreasePerH = OverlayValue(contentWidget, "progressIncreasePerH", "calculating…");
    labelEstimatedTimeLeft = OverlayCaption(contentWidget, "labelEstimatedTimeLeft", "Estimated time left until synced");
    expectedTimeLeft = OverlayValue(contentWidget, "expectedTimeLeft", "calculating…");
    form->addRow(labelNumberOfBlocksLeft, numberOfBlocksLeft);
    form->addRow(labelLastBlockTime, newestBlockDate);
    form->addRow(labelSyncDone, percentageProgress);
    form->addRow(labelProgressIncrease, progressIncreasePerH);
    form->addRow(labelEstimatedTimeLeft, expectedTimeLeft);
    details_layout->addSpacing(10);
    details_layout->addLayout(form);
    details_layout->addStretch(1);
    details_area->setWidget(details);
    // The stretch gives the scroll area all spare height, while the button row stays outside it,
    // so "Hide" never scrolls out of reach.
    content_layout->addWidget(details_area, 1);

    auto* button_row = new QHBoxLayout();
    button_row->addStretch(1);
    closeButton = new QPushButton(contentWidget);
    closeButton->setObjectName("closeButton");
    closeButton->setFocusPolicy(Qt::StrongFocus);
    closeButton->setDefault(true);
    closeButton->setText(OverlayText("Hide"));
    closeButton->setShortcut(QKeySequence(OverlayText("Esc")));
    button_row->addWidget(closeButton);
    content_layout->addLayout(button_row);
}

ModalOverlay::ModalOverlay(bool enable_wallet, QWidget* parent)
    : QWidget(parent), ui(new Ui::ModalOverlay)
{
    ui->setupUi(this);
    connect(ui->closeButton, &QPushButton::clicked, this, &ModalOverlay::closeClicked);
    if (parent) {
        // A widget is not told of its parent's resizes, so the layer watches the parent's events
        // itself.
        parent->installEventFilter(this);
        raise();
    }
    ui->closeButton->installEventFilter(this);

    blockProcessTime.clear();
    setVisible(false);
    // Without a wallet the warnings about balance and spending do not apply: one text is hidden
    // and the other replaced by a general one.
    if (!enable_wallet) {
        ui->infoText->setVisible(false);
        ui->infoTextStrong->setText(tr("%1 is currently syncing.  It will download headers and blocks from peers and validate them until reaching the tip of the block chain.")
                                        .arg(QStringLiteral("Vorlent-Kiv Zuve")));
    }

    m_animation.setTargetObject(this);
    // Only the position is animated; the size is left to the resize handling in eventFilter.
    m_animation.setPropertyName("pos");
    m_animation.setDuration(300 /* ms */);
    m_animation.setEasingCurve(QEasingCurve::OutQuad);
    // Slid away, the layer would still be shown below the area, its "Hide" a Tab stop drawn
    // nowhere: once out of view it is hidden, and the next show makes it visible again.
    connect(&m_animation, &QPropertyAnimation::finished, this, [this] {
        if (!layerIsVisible) setVisible(false);
    });
}

ModalOverlay::~ModalOverlay()
{
    // Frees just the struct of pointers. The widgets are children and go with the QWidget base.
    delete ui;
}

// Watches two objects, the parent and the "Hide" button. It ends in the base implementation, so
// the events still reach their receivers.
bool ModalOverlay::eventFilter(QObject* obj, QEvent* ev)
{
    if (obj == parent()) {
        if (ev->type() == QEvent::Resize) {
            auto* rev = static_cast<QResizeEvent*>(ev);
            // Done first, because height() in the next steps has to be the new one.
            resize(rev->size());
            if (!layerIsVisible) setGeometry(0, height(), width(), height());
            // An end position below 0 in the window means the last slide was a hiding one, and its
            // target must follow the new height. If the window grows from 400 to 600 during the
            // slide, a target left at 400 would stop the layer in plain view. A showing slide ends
            // at 0 and needs no change.
            if (m_animation.endValue().toPoint().y() > 0) m_animation.setEndValue(QPoint(0, height()));
        } else if (ev->type() == QEvent::ChildAdded) {
            // A child added later is stacked on top of the layer, so the layer is raised again.
            raise();
        }
    }

    // Takes the focus back while the layer is shown, so Tab cannot move to the widgets it covers.
    // Once hiding has begun, layerIsVisible is false and the focus may leave.
    if (obj == ui->closeButton && ev->type() == QEvent::FocusOut && layerIsVisible) {
        ui->closeButton->setFocus(Qt::OtherFocusReason);
    }

    return QWidget::eventFilter(obj, ev);
}

bool ModalOverlay::event(QEvent* ev)
{
    // At this point parent() is still the old parent, so the filter can be taken off it; at
    // ParentChange it is already the new one.
    if (ev->type() == QEvent::ParentAboutToChange) {
        if (parent()) parent()->removeEventFilter(this);
    } else if (ev->type() == QEvent::ParentChange) {
        if (parent()) {
            parent()->installEventFilter(this);
            raise();
        }
    }
    return QWidget::event(ev);
}

// A presync height is displayed but not recorded, so tipUpdate never counts blocks against it.
// Other heights count only if greater than the best so far; repeated or lower ones change nothing.
void ModalOverlay::setKnownBestHeight(int count, const QDateTime& blockDate, bool presync)
{
    if (presync) {
        UpdateHeaderPresyncLabel(count, blockDate);
    } else if (count > bestHeaderHeight) {
        bestHeaderHeight = count;
        bestHeaderDate = blockDate;
        UpdateHeaderSyncLabel();
    }
}

void ModalOverlay::tipUpdate(int count, const QDateTime& blockDate, double nVerificationProgress)
{
    const QDateTime currentDate = QDateTime::currentDateTime();

    // The newest sample goes to the front, so the search below meets the youngest samples first.
    blockProcessTime.insert(blockProcessTime.begin(), std::make_pair(currentDate.toMSecsSinceEpoch(), nVerificationProgress));

    if (blockProcessTime.size() >= 2) {
        const double progressLeft = 1.0 - nVerificationProgress;
        const qint64 now = currentDate.toMSecsSinceEpoch();
        // Starts from the oldest sample, which stays the base if none lies outside the window;
        // otherwise the first one found, the youngest that is old enough, is taken.
        size_t base = blockProcessTime.size() - 1;
        for (size_t i = 1; i < blockProcessTime.size(); ++i) {
            if (blockProcessTime[i].first < now - RATE_WINDOW_MS) {
                base = i;
                break;
            }
        }
        const double progressDelta = blockProcessTime[0].second - blockProcessTime[base].second;
        const qint64 timeDelta = blockProcessTime[0].first - blockProcessTime[base].first;

        double progressPerHour = 0;
        // -1 stands for no estimate and is shown as "unknown"; 0 is a valid result.
        qint64 remainingMSecs = -1;
        // Two samples of one millisecond give no rate (it would read "inf%" and no time left).
        if (progressDelta > 0 && timeDelta > 0) {
            // If progress went from 0.50 to 0.51 in 600000 ms, the rate is 0.06 an hour, shown as
            // "6.00%". The time left is 0.49 / 0.01 * 600000 = 29400000 ms, or 29400 seconds.
            progressPerHour = progressDelta / double(timeDelta) * 1000 * 3600;
            remainingMSecs = qint64(progressLeft / progressDelta * timeDelta);
        }
        ui->progressIncreasePerH->setText(QString::number(progressPerHour * 100, 'f', 2) + "%");
        ui->expectedTimeLeft->setText(remainingMSecs >= 0 ? GUIUtil::formatNiceTimeOffset(remainingMSecs / 1000) : QObject::tr("unknown"));

        // Cuts the oldest samples off the tail to bound the list. If samples come so densely that
        // the kept ones span less than the window, the oldest kept is the base.
        if (blockProcessTime.size() > MAX_SAMPLES) blockProcessTime.erase(blockProcessTime.begin() + MAX_SAMPLES, blockProcessTime.end());
    }

    ui->newestBlockDate->setText(blockDate.toString());
    ui->percentageProgress->setText(QString::number(nVerificationProgress * 100, 'f', 2) + "%");

    // Until a header has been recorded there is nothing to compare the tip with, and the number of
    // blocks left keeps its text.
    if (!bestHeaderDate.isValid()) return;

    const int estimateNumHeadersLeft = bestHeaderDate.secsTo(currentDate) / TargetSpacing();
    const bool hasBestHeader = bestHeaderHeight >= count;

    // An exact number is shown only if the headers are estimated to be nearly complete and do not
    // lag behind the tip, so the difference cannot be negative. Otherwise the time left computed
    // above is replaced too, since the end of the chain is not yet known.
    if (estimateNumHeadersLeft < HEADER_HEIGHT_DELTA_SYNC && hasBestHeader) {
        ui->numberOfBlocksLeft->setText(QString::number(bestHeaderHeight - count));
    } else {
        UpdateHeaderSyncLabel();
        ui->expectedTimeLeft->setText(tr("Unknown…"));
    }
}

void ModalOverlay::UpdateHeaderSyncLabel()
{
    // The age of the best header in seconds over the block spacing: 6000 seconds at a spacing of
    // 600 make 10 headers. With 900000 headers known and 100000 estimated to be left, the label
    // reads 90.0%.
    const int est_headers_left = bestHeaderDate.secsTo(QDateTime::currentDateTime()) / TargetSpacing();
    ui->numberOfBlocksLeft->setText(tr("Unknown. Syncing Headers (%1, %2%)…")
                                        .arg(bestHeaderHeight)
                                        .arg(QString::number(100.0 / (est_headers_left + bestHeaderHeight) * bestHeaderHeight, 'f', 1)));
}

// Estimates as UpdateHeaderSyncLabel does, but from the values passed in, leaving the recorded
// best header untouched.
void ModalOverlay::UpdateHeaderPresyncLabel(int height, const QDateTime& blockDate)
{
    const int est_headers_left = blockDate.secsTo(QDateTime::currentDateTime()) / TargetSpacing();
    ui->numberOfBlocksLeft->setText(tr("Unknown. Pre-syncing Headers (%1, %2%)…")
                                        .arg(height)
                                        .arg(QString::number(100.0 / (est_headers_left + height) * height, 'f', 1)));
}

void ModalOverlay::toggleVisibility()
{
    // The current state serves as the hide argument, which makes this a toggle. Being requested by
    // the user, it also shows a layer the user closed earlier.
    showHide(layerIsVisible, true);
    if (!layerIsVisible) userClosed = true;
}

void ModalOverlay::showHide(bool hide, bool userRequested)
{
    // Nothing to do if the layer is already in the wanted state. The last condition refuses an
    // automatic show after the user has closed the layer; hiding is not affected by it.
    if ((layerIsVisible && !hide) || (!layerIsVisible && hide) || (!hide && userClosed && !userRequested)) return;

    // Emitted before layerIsVisible changes, so a directly connected receiver should go by the
    // argument, which is true for hiding.
    Q_EMIT triggered(hide);

    // Showing must happen before the slide for it to be seen; the opposite step waits for the
    // animation's finished signal.
    if (!isVisible() && !hide) setVisible(true);

    m_animation.setStartValue(QPoint(0, hide ? 0 : height()));
    // The slide leaves the widget parked below the area when hiding.
    m_animation.setEndValue(QPoint(0, hide ? height() : 0));
    // The animation is a member and is used again for the next slide, so Qt must not delete it
    // when it stops.
    m_animation.start(QAbstractAnimation::KeepWhenStopped);
    // Set at once, so that a resize during a closing slide already treats the layer as hidden, and
    // read by the finished handler to decide whether to hide the widget.
    layerIsVisible = !hide;
    if (layerIsVisible) ui->closeButton->setFocus(Qt::OtherFocusReason);
}

void ModalOverlay::closeClicked()
{
    showHide(true);
    // Remembered so that later automatic shows are refused; toggleVisibility can still bring the
    // layer back.
    userClosed = true;
}
