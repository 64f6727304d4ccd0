#ifndef VORLENT_QT_QVALUECOMBOBOX_H
#define VORLENT_QT_QVALUECOMBOBOX_H

#include <QComboBox>
#include <QVariant>

/** A combo box that hands out the value behind the chosen item. */
class QValueComboBox : public QComboBox
{
    Q_OBJECT

    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged USER true)

public:
    explicit QValueComboBox(QWidget* parent = nullptr);

    QVariant value() const;
    void setValue(const QVariant& value);

Q_SIGNALS:
    void valueChanged();

private:
    int role{Qt::UserRole};

private Q_SLOTS:
    void handleSelectionChanged(int idx);
};

#endif // VORLENT_QT_QVALUECOMBOBOX_H
