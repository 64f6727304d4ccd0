#ifndef VORLENT_QT_QVALIDATEDLINEEDIT_H
#define VORLENT_QT_QVALIDATEDLINEEDIT_H

#include <QLineEdit>

/** A line edit that shows an invalid entry with a red border once the user leaves it. */
class QValidatedLineEdit : public QLineEdit
{
    Q_OBJECT

public:
    explicit QValidatedLineEdit(QWidget* parent);
    void clear();
    void setCheckValidator(const QValidator* v);
    bool isValid();

protected:
    void focusInEvent(QFocusEvent* evt) override;
    void focusOutEvent(QFocusEvent* evt) override;

private:
    bool valid{true};
    const QValidator* checkValidator{nullptr};

public Q_SLOTS:
    void setText(const QString&);
    void setValid(bool valid);
    void setEnabled(bool enabled);

Q_SIGNALS:
    void validationDidChange(QValidatedLineEdit* validatedLineEdit);

private Q_SLOTS:
    void markValid();
    void checkValidity();
};

#endif // VORLENT_QT_QVALIDATEDLINEEDIT_H
