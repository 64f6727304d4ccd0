#ifndef VORLENT_QT_VORLENTAMOUNTFIELD_H
#define VORLENT_QT_VORLENTAMOUNTFIELD_H

#include <consensus/amount.h>
#include <qt/vorlentunits.h>

#include <QWidget>

class AmountSpinBox;
class QValueComboBox;

/** Amount entry in Kelmari, shown in a chosen display unit, beside the unit selector. */
class VorlentAmountField : public QWidget
{
    Q_OBJECT

    Q_PROPERTY(qint64 value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit VorlentAmountField(QWidget* parent = nullptr);

    //! The amount, or 0 when the text is not a valid amount; the validity when asked.
    CAmount value(bool* value = nullptr) const;
    void setValue(const CAmount& value);

    //! Whether an empty text stays empty when editing finishes.
    void SetAllowEmpty(bool allow);
    //! The placeholder keeps the old minimum until the next unit change.
    void SetMinValue(const CAmount& value);
    void setSingleStep(const CAmount& step);
    void setValid(bool valid);
    //! Marks the field by its content's validity and returns it.
    bool validate();
    void setDisplayUnit(VorlentUnit new_unit);
    void clear();
    void setEnabled(bool fEnabled);
    //! Chains prev, the spin box and the unit selector; returns the selector.
    QWidget* setupTabChain(QWidget* prev);

Q_SIGNALS:
    void valueChanged();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    AmountSpinBox* amount{nullptr};
    QValueComboBox* unit;

private Q_SLOTS:
    void unitChanged(int idx);
};

#endif // VORLENT_QT_VORLENTAMOUNTFIELD_H
