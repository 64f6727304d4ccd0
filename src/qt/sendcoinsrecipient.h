#ifndef VORLENT_QT_SENDCOINSRECIPIENT_H
#define VORLENT_QT_SENDCOINSRECIPIENT_H

#include <consensus/amount.h>

#include <QMetaType>
#include <QString>

#include <string>

/** One payment recipient or payment request of the GUI. */
class SendCoinsRecipient
{
public:
    SendCoinsRecipient() = default;
    explicit SendCoinsRecipient(const QString& addr, const QString& _label, const CAmount& _amount, const QString& _message)
        : address(addr), label(_label), amount(_amount), message(_message) {}

    QString address;
    QString label;
    CAmount amount{0};
    QString message;
    //! Serialized payment request; empty for a recipient read from a URI.
    std::string sPaymentRequest;
    QString authenticatedMerchant;
    bool fSubtractFeeFromAmount{false};
    int nVersion{1};
};

Q_DECLARE_METATYPE(SendCoinsRecipient)

#endif // VORLENT_QT_SENDCOINSRECIPIENT_H
