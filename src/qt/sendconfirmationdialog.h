#ifndef VORLENT_QT_SENDCONFIRMATIONDIALOG_H
#define VORLENT_QT_SENDCONFIRMATIONDIALOG_H

#include <consensus/amount.h>
#include <qt/vorlentunits.h>

#include <QMessageBox>
#include <QString>
#include <QTimer>

class QAbstractButton;
class QLabel;
class QShowEvent;

//! The bold total in the display unit, then in a smaller line the same in every other unit.
QString TotalAmountHtml(VorlentUnit display_unit, CAmount total);

//! Seconds before a send or fee bump can be confirmed.
static constexpr int SEND_CONFIRMATION_DELAY{3};

/** The question before a payment or fee bump leaves: Yes sends, Save ("Create Unsigned")
 *  makes a PSVT; both stay disabled through a countdown that starts in exec(). Cancel is the
 *  default answer, also to Return. Where the screen has no room for every value of the text
 *  (keepValuesInSight), both also stay disabled until the values' view has been scrolled to
 *  its end, and a note above the buttons says so. */
class SendConfirmationDialog : public QMessageBox
{
    Q_OBJECT

public:
    SendConfirmationDialog(const QString& title, const QString& text, const QString& informative_text = "",
                           const QString& detailed_text = "", int secDelay = SEND_CONFIRMATION_DELAY, bool enable_send = true,
                           bool always_show_unsigned = true, QWidget* parent = nullptr);
    /* Returns QMessageBox::Yes, QMessageBox::Save or another button (cancel). */
    int exec() override;
    /** Names the part [from, to) of the text that holds what is decided on: each recipient,
     *  the fee, the total. It stays in sight while the rest of the text scrolls. */
    void keepValuesInSight(int from, int to);

protected:
    void showEvent(QShowEvent* event) override;

private Q_SLOTS:
    void countDown();
    void updateButtons();

private:
    QAbstractButton* m_yes_button;
    QAbstractButton* m_unsigned_button;
    QTimer m_countdown_timer;
    int m_seconds_left;
    QString m_yes_button_text{tr("Send")};
    bool m_send_enabled{false};
    QString m_unsigned_button_text{tr("Create Unsigned")};
    //! Shown, by the fitting of the box to its screen, where the values do not all fit.
    QLabel* m_values_note;
    //! Whether the values' view has been scrolled to its end.
    bool m_values_seen{false};
    //! Whether every value has been in sight: none was out of sight, or it has been scrolled to.
    bool valuesSeen() const;
};

#endif // VORLENT_QT_SENDCONFIRMATIONDIALOG_H
