#ifndef VORLENT_WALLET_RECIPIENT_H
#define VORLENT_WALLET_RECIPIENT_H

#include <addresstype.h>
#include <consensus/amount.h>

namespace wallet {
/** One payee of a transaction the wallet builds. A plain value, so that the GUI may hold it. */
struct CRecipient {
    CTxDestination destination;
    //! Never negative: building refuses it.
    CAmount amount;
    //! The fee is taken out of this output.
    bool subtract_fee_from_amount;
};
} // namespace wallet

#endif // VORLENT_WALLET_RECIPIENT_H
