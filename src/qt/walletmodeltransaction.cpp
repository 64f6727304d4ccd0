/*
 * Keeps a payment's recipients together with the transaction made for them, so that its size and
 * the amounts it pays can be read back.
 */
#include <qt/walletmodeltransaction.h>

#include <policy/policy.h>

WalletModelTransaction::WalletModelTransaction(const QList<SendCoinsRecipient>& _recipients) : recipients(_recipients) {}

unsigned int WalletModelTransaction::getTransactionSize()
{
    if (!wtx) return 0;
    if (signed_size_estimate >= 0) return static_cast<unsigned int>(signed_size_estimate);
    return GetVirtualTransactionSize(*wtx, 0, 0);
}

void WalletModelTransaction::reassignAmounts(int change_pos)
{
    int i = 0;
    for (auto& rcp : recipients) {
        // Needs wtx set; with change_pos 1, two recipients read outputs 0 and 2.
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
