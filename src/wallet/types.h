#ifndef VORLENT_WALLET_TYPES_H
#define VORLENT_WALLET_TYPES_H

#include <cstddef>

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

/** The longest passphrase a wallet is given to keep, in bytes: it is copied into several locked
 *  buffers on its way, each far below one locked-memory block, and it still holds the GUI fields'
 *  1,024 characters at four bytes each. */
constexpr size_t MAX_PASSPHRASE_SIZE{4096};
/** The longest passphrase that opens a wallet, in bytes. Wallets encrypted by earlier builds
 *  under longer passphrases than MAX_PASSPHRASE_SIZE must stay reachable: the unlock path holds
 *  the passphrase in one locked string at a time, whose block (the bytes and the string's
 *  terminating NUL) must fit the largest block the locked pool hands out, 256 KiB. */
constexpr size_t MAX_OPENING_PASSPHRASE_SIZE{256 * 1024 - 1};
} // namespace wallet

#endif // VORLENT_WALLET_TYPES_H
