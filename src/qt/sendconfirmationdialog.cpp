#include <qt/sendconfirmationdialog.h>

#include <QAbstractButton>
#include <QStringList>

QString TotalAmountHtml(VorlentUnit display_unit, CAmount total)
{
    QStringList alternativeUnits;
    for (const VorlentUnit u : VorlentUnits::availableUnits()) {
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
    if (always_show_unsigned || !enable_send) addButton(QMessageBox::Save);
    setDefaultButton(QMessageBox::Cancel);
    m_yes_button = button(QMessageBox::Yes);
    if (m_yes_button_text.isEmpty()) m_yes_button_text = m_yes_button->text();
    m_unsigned_button = button(QMessageBox::Save);
    updateButtons();
    connect(&m_countdown_timer, &QTimer::timeout, this, &SendConfirmationDialog::countDown);
}

int SendConfirmationDialog::exec()
{
    updateButtons();
    m_countdown_timer.start(1000);
    return QMessageBox::exec();
}

void SendConfirmationDialog::countDown()
{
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
        m_yes_button->setEnabled(m_send_enabled);
        m_yes_button->setText(m_yes_button_text);
        if (m_unsigned_button) {
            m_unsigned_button->setEnabled(true);
            m_unsigned_button->setText(m_unsigned_button_text);
        }
    }
}
