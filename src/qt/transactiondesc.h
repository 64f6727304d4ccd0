#ifndef VORLENT_QT_TRANSACTIONDESC_H
#define VORLENT_QT_TRANSACTIONDESC_H

#include <qt/vorlentunits.h>

#include <QObject>
#include <QString>

#include <string>

class CTransaction;
class TransactionRecord;

namespace interfaces {
class Node;
class Wallet;
struct WalletTx;
struct WalletTxStatus;
} // namespace interfaces

/** The rich-text details of one history row; never instantiated, its meta-object only gives
 *  the texts their translation context. */
class TransactionDesc : public QObject
{
    Q_OBJECT

public:
    static QString toHTML(interfaces::Node& node, interfaces::Wallet& wallet, TransactionRecord* rec, VorlentUnit unit);
    static QString FormatTxStatus(const interfaces::WalletTxStatus& status, bool inMempool);

private:
    TransactionDesc() = default;

    static QString PartiesHtml(interfaces::Wallet& wallet, const interfaces::WalletTx& wtx, const TransactionRecord* rec, CAmount net);
    static QString AmountsHtml(interfaces::Wallet& wallet, const interfaces::WalletTx& wtx, const interfaces::WalletTxStatus& status,
                               CAmount net, VorlentUnit unit);
    static QString SentAmountsHtml(interfaces::Wallet& wallet, const interfaces::WalletTx& wtx, VorlentUnit unit);
    static QString DebugHtml(interfaces::Node& node, interfaces::Wallet& wallet, const CTransaction& tx, VorlentUnit unit);
};

/** The subject's common name of the certificate in a stored payment request. Every length is
 *  checked against the bytes left: a long-form length (0x80 or more), or one running past the
 *  end, gives no name. */
bool GetPaymentRequestMerchant(const std::string& pr, QString& merchant);

#endif // VORLENT_QT_TRANSACTIONDESC_H
