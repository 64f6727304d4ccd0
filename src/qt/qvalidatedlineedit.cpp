/*
 * Shows a red border round a line edit whose content fails its checks, and takes it away as soon
 * as the text changes or the focus comes in. Content is judged when code sets the text, when the
 * focus leaves, when the field is enabled again and when a check validator is set. Both the flag
 * and the style go through setValid, which keeps them in step.
 */
#include <qt/qvalidatedlineedit.h>

#include <QValidator>

namespace {
const QString INVALID_STYLE = QStringLiteral("QValidatedLineEdit { border: 3px solid #FF8080}");
} // namespace

QValidatedLineEdit::QValidatedLineEdit(QWidget* parent) : QLineEdit(parent)
{
    connect(this, &QValidatedLineEdit::textChanged, this, &QValidatedLineEdit::markValid);
}

void QValidatedLineEdit::setText(const QString& text)
{
    // This may emit textChanged, which clears the mark through markValid, so the check has to
    // follow it.
    QLineEdit::setText(text);
    checkValidity();
}

void QValidatedLineEdit::setValid(bool _valid)
{
    if (_valid == this->valid) return;
    setStyleSheet(_valid ? QString() : INVALID_STYLE);
    this->valid = _valid;
}

void QValidatedLineEdit::focusInEvent(QFocusEvent* evt)
{
    // While the user edits, the field never shows as invalid.
    setValid(true);
    QLineEdit::focusInEvent(evt);
}

void QValidatedLineEdit::focusOutEvent(QFocusEvent* evt)
{
    checkValidity();
    QLineEdit::focusOutEvent(evt);
}

void QValidatedLineEdit::markValid()
{
    setValid(true);
}

void QValidatedLineEdit::clear()
{
    setValid(true);
    QLineEdit::clear();
}

void QValidatedLineEdit::setEnabled(bool enabled)
{
    if (!enabled) {
        // A disabled field never shows as invalid. Disabling the focused field moves the focus
        // on, and its focus-out checks the content: the mark is cleared after that.
        QLineEdit::setEnabled(false);
        setValid(true);
        return;
    }
    checkValidity();
    QLineEdit::setEnabled(true);
}

void QValidatedLineEdit::checkValidity()
{
    if (text().isEmpty()) {
        setValid(true);
    } else if (hasAcceptableInput()) {
        setValid(true);
        // The line edit's own validator and mask have passed; this second validator has the last
        // word.
        if (checkValidator) {
            QString address = text();
            int pos = 0;
            setValid(checkValidator->validate(address, pos) == QValidator::Acceptable);
        }
    } else {
        setValid(false);
    }
    // Sent after every check, even when the result is the same as before.
    Q_EMIT validationDidChange(this);
}

void QValidatedLineEdit::setCheckValidator(const QValidator* v)
{
    checkValidator = v;
    checkValidity();
}

bool QValidatedLineEdit::isValid()
{
    // The flag is also true while the user types, so the content is tested afresh here.
    if (checkValidator) {
        QString address = text();
        int pos = 0;
        if (checkValidator->validate(address, pos) == QValidator::Acceptable) return true;
    }
    return valid;
}
