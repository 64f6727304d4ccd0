/*
 * Formats a payment's total as HTML and runs the confirmation box whose Yes and Save buttons wait
 * for a countdown and, while the note is showing, for the values to have been in sight. Timer
 * ticks, scrolling to the end of the values' view and exec() all lead to updateButtons(), which
 * derives both buttons from the seconds left, m_send_enabled and valuesSeen(). showEvent() follows
 * the scroll bar only if the view exists and the note is unhidden by then.
 */
#include <qt/sendconfirmationdialog.h>

#include <qt/guiutil.h>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QLabel>
#include <QScrollBar>
#include <QShowEvent>
#include <QStringList>

QString TotalAmountHtml(VorlentUnit display_unit, CAmount total)
{
    QStringList alternativeUnits;
    for (const VorlentUnit u : VorlentUnits::availableUnits()) {
        // The display unit already stands in the bold part; with two other units the small line
        // reads "(=x or y)".
        if (u != display_unit) alternativeUnits.append(VorlentUnits::formatHtmlWithUnit(u, total));
    }
    return QString("<b>%1</b>: <b>%2</b>").arg(QObject::tr("Total Amount")).arg(VorlentUnits::formatHtmlWithUnit(display_unit, total)) +
           QString("<br /><span style='font-size:10pt; font-weight:normal;'>(=%1)</span>").arg(alternativeUnits.join(" " + QObject::tr("or") + " "));
}

SendConfirmationDialog::SendConfirmationDialog(const QString& title, const QString& text, const QString& informative_text,
                                               const QString& detailed_text, int _secDelay, bool enable_send, bool always_show_unsigned,
                                               QWidget* parent)
    : QMessageBox(parent), m_seconds_left(_secDelay), m_send_enabled(enable_send)
{
    setIcon(QMessageBox::Question);
    setWindowTitle(title);
    setText(text);
    setInformativeText(informative_text);
    setDetailedText(detailed_text); // Qt adds its details button only for a non-empty text
    setStandardButtons(QMessageBox::Yes | QMessageBox::Cancel);
    // With sending enabled and always_show_unsigned false there is no Save button, so button()
    // below returns null and updateButtons() has to test for it.
    if (always_show_unsigned || !enable_send) addButton(QMessageBox::Save);
    setDefaultButton(QMessageBox::Cancel);
    m_yes_button = button(QMessageBox::Yes);
    if (m_yes_button_text.isEmpty()) m_yes_button_text = m_yes_button->text();
    m_unsigned_button = button(QMessageBox::Save);
    m_values_note = new QLabel(tr("Scroll the text to its end to enable the buttons."), this);
    m_values_note->setObjectName("qt_msgbox_label_values_note");
    m_values_note->setWordWrap(true);
    m_values_note->setTextFormat(Qt::PlainText);
    m_values_note->hide();
    // Gives the buttons their waiting state before the first show; the count itself does not move
    // until exec() starts the timer.
    updateButtons();
    connect(&m_countdown_timer, &QTimer::timeout, this, &SendConfirmationDialog::countDown);
}

int SendConfirmationDialog::exec()
{
    updateButtons();
    m_countdown_timer.start(1000);
    return QMessageBox::exec();
}

void SendConfirmationDialog::keepValuesInSight(int from, int to)
{
    GUIUtil::KeepMessageBoxValuesInSight(*this, from, to);
}

void SendConfirmationDialog::showEvent(QShowEvent* event)
{
    // The box is fitted to its screen as it is shown, before its own handling of the event.
    QMessageBox::showEvent(event);
    auto* view = findChild<QAbstractScrollArea*>("qt_msgbox_label_values");
    if (!view || m_values_note->isHidden()) return;
    QScrollBar* bar = view->verticalScrollBar();
    const auto seen = [this, bar] {
        // An unscrollable view has value and maximum both 0, which would otherwise pass for its
        // end. Once set, the flag stays, so scrolling back up does not disable the buttons again.
        if (m_values_seen || bar->maximum() <= 0 || bar->value() < bar->maximum()) return;
        m_values_seen = true;
        updateButtons();
    };
    connect(bar, &QScrollBar::valueChanged, this, seen, Qt::UniqueConnection);
}

bool SendConfirmationDialog::valuesSeen() const
{
    // isHidden() tells whether the note itself was hidden, so it does not depend on the box being
    // on screen.
    if (m_values_seen || m_values_note->isHidden()) return true;
    // A view the box's layout made tall enough after all shows every value.
    const auto* view = findChild<QAbstractScrollArea*>("qt_msgbox_label_values");
    return !view || (isVisible() && view->isVisible() && view->verticalScrollBar()->maximum() == 0);
}

void SendConfirmationDialog::countDown()
{
    // From a delay of 3 the count shows 3, 2, 1, and the third tick reaches 0, enables the buttons
    // and stops the timer. From 0 the first tick gives -1, hence the <= below.
    m_seconds_left--;
    updateButtons();
    if (m_seconds_left <= 0) m_countdown_timer.stop();
}

void SendConfirmationDialog::updateButtons()
{
    if (m_seconds_left > 0) {
        m_yes_button->setEnabled(false);
        m_yes_button->setText(m_yes_button_text + (m_send_enabled ? (" (" + QString::number(m_seconds_left) + ")") : QString("")));
        if (m_unsigned_button) {
            m_unsigned_button->setEnabled(false);
            m_unsigned_button->setText(m_unsigned_button_text + " (" + QString::number(m_seconds_left) + ")");
        }
    } else {
        const bool seen{valuesSeen()};
        // The test for an empty text lets the height be fixed only once, as later calls find the
        // note cleared.
        if (seen && !m_values_note->isHidden() && !m_values_note->text().isEmpty()) {
            // Its ask met, the note's text goes; its room stays, so that no button moves under the pointer.
            m_values_note->setMinimumHeight(m_values_note->height());
            m_values_note->clear();
        }
        m_yes_button->setEnabled(m_send_enabled && seen);
        m_yes_button->setText(m_yes_button_text);
        if (m_unsigned_button) {
            // Does not depend on m_send_enabled: a box that cannot send can still create the
            // unsigned transaction.
            m_unsigned_button->setEnabled(seen);
            m_unsigned_button->setText(m_unsigned_button_text);
        }
    }
}
