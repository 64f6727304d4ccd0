#ifndef VORLENT_QT_VORLENTADDRESSVALIDATOR_H
#define VORLENT_QT_VORLENTADDRESSVALIDATOR_H

#include <QValidator>

/** The line edit's own validator of address fields: drops white space and zero-width spaces
 *  and refuses characters no address has. */
class VorlentAddressEntryValidator : public QValidator
{
    Q_OBJECT

public:
    explicit VorlentAddressEntryValidator(QObject* parent);

    State validate(QString& input, int& pos) const override;
};

/** The check validator of address fields: a valid address of the selected chain. */
class VorlentAddressCheckValidator : public QValidator
{
    Q_OBJECT

public:
    explicit VorlentAddressCheckValidator(QObject* parent);

    State validate(QString& input, int& pos) const override;
};

#endif // VORLENT_QT_VORLENTADDRESSVALIDATOR_H
