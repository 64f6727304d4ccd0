#include <qt/walletmodeltransaction.h>

#include <policy/policy.h>

WalletModelTransaction::WalletModelTransaction(const QList<SendCoinsRecipient>& _recipients) : recipients(_recipients) {}

unsigned int WalletModelTransaction::getTransactionSize()
{
    return wtx ? GetVirtualTransactionSize(*wtx, 0, 0) : 0;
}

void WalletModelTransaction::reassignAmounts(int change_pos)
{
    int i = 0;
    for (auto& rcp : recipients) {
        if (i == change_pos) ++i;
        rcp.amount = wtx->vout[i].nValue;
        ++i;
    }
}

CAmount WalletModelTransaction::getTotalTransactionAmount() const
{
    CAmount total = 0;
    for (const auto& rcp : recipients) total += rcp.amount;
    return total;
}
