#ifndef VORLENT_QT_WALLETMODELTRANSACTION_H
#define VORLENT_QT_WALLETMODELTRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <qt/sendcoinsrecipient.h>

#include <QList>

#include <cstdint>

/** One payment on its way through the wallet model: the recipients as entered, then the
 *  transaction the wallet created for them and its fee. */
class WalletModelTransaction
{
public:
    explicit WalletModelTransaction(const QList<SendCoinsRecipient>& recipients);

    QList<SendCoinsRecipient> getRecipients() const { return recipients; }

    CTransactionRef& getWtx() { return wtx; }
    void setWtx(const CTransactionRef& tx) { wtx = tx; }

    //! Virtual size of the created transaction without signature-operation weight; 0 without
    //! one. For a transaction created unsigned, the size it was estimated at once signed, which
    //! is the size its fee was computed for.
    unsigned int getTransactionSize();
    void setSignedSizeEstimate(int64_t vsize) { signed_size_estimate = vsize; }

    void setTransactionFee(const CAmount& newFee) { fee = newFee; }
    CAmount getTransactionFee() const { return fee; }

    CAmount getTotalTransactionAmount() const;

    //! After fee subtraction: each recipient's amount becomes what its output pays. The wallet
    //! makes one output per recipient in order and inserts change at change_pos (-1: none).
    void reassignAmounts(int change_pos);

private:
    QList<SendCoinsRecipient> recipients;
    CTransactionRef wtx;
    CAmount fee{0};
    int64_t signed_size_estimate{-1}; // -1: the transaction is signed, or was not sized
};

#endif // VORLENT_QT_WALLETMODELTRANSACTION_H
