/*
 * Checks address text in two stages: the first cleans the input in place and screens its
 * characters, the second decides whether the whole string is a valid destination. Neither uses the
 * cursor position.
 */
#include <qt/vorlentaddressvalidator.h>

#include <key_io.h>

VorlentAddressEntryValidator::VorlentAddressEntryValidator(QObject* parent) : QValidator(parent) {}

QValidator::State VorlentAddressEntryValidator::validate(QString& input, int& pos) const
{
    Q_UNUSED(pos);
    if (input.isEmpty()) return QValidator::Intermediate;

    // Pasted addresses often carry spaces, line breaks or zero-width characters.
    for (int idx = 0; idx < input.size();) {
        // After a removal the index stays put, because the next character has moved into its
        // place.
        const QChar ch = input.at(idx);
        if (ch.isSpace() || ch == QChar(0x200B) || ch == QChar(0xFEFF)) {
            input.remove(idx, 1);
        } else {
            ++idx;
        }
    }

    QValidator::State state = QValidator::Acceptable;
    // The digit 0 and the lower-case l pass although Base58 lacks them, since bech32 uses both.
    for (const QChar ch : input) {
        const int c = ch.unicode();
        // Base58 has no "I" or "O"; bech32 is checked by the check validator later.
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z' && c != 'I' && c != 'O');
        if (!ok) state = QValidator::Invalid;
    }
    return state;
}

VorlentAddressCheckValidator::VorlentAddressCheckValidator(QObject* parent) : QValidator(parent) {}

QValidator::State VorlentAddressCheckValidator::validate(QString& input, int& pos) const
{
    Q_UNUSED(pos);
    if (IsValidDestinationString(input.toStdString())) return QValidator::Acceptable;
    return QValidator::Invalid;
}
