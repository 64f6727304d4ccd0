#ifndef VORLENT_WALLET_TYPES_H
#define VORLENT_WALLET_TYPES_H

// The wallet's plain value types that its interface hands out: the GUI names them without
// seeing any wallet object.

/** How an address-book entry or a wallet transaction changed, for the notifications. */
enum ChangeType {
    CT_NEW,
    CT_UPDATED,
    CT_DELETED,
};

namespace wallet {
/** What an address is for in the address book. */
enum class AddressPurpose {
    RECEIVE,
    SEND,
    REFUND,
};

/** Whether a script is the wallet's; a manager answers one of the first three. */
enum IsMineType : unsigned int {
    ISMINE_NO = 0,
    ISMINE_WATCH_ONLY = 1 << 0,
    ISMINE_SPENDABLE = 1 << 1,
    ISMINE_USED = 1 << 2,
    ISMINE_ALL = ISMINE_WATCH_ONLY | ISMINE_SPENDABLE,
    ISMINE_ALL_USED = ISMINE_ALL | ISMINE_USED,
};

//! An ownership filter: a set of IsMineType bits (0 to 7).
using isminefilter = unsigned int;
} // namespace wallet

#endif // VORLENT_WALLET_TYPES_H
