#ifndef VORLENT_WALLET_RECEIVE_H
#define VORLENT_WALLET_RECEIVE_H

#include <addresstype.h>
#include <consensus/amount.h>
#include <uint256.h>
#include <wallet/transaction.h>
#include <wallet/wallet.h>

#include <map>
#include <set>

namespace wallet {
/** Credit of the outputs not yet spent; 0 for an immature coinbase. Cached only for a filter
 *  of one kind (spendable or watch-only, with or without the used bit), keyed by the whole
 *  filter. */
CAmount CachedTxGetAvailableCredit(const CWallet& wallet, const CWalletTx& wtx, const isminefilter& filter)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);

/** Whether the outputs may be counted as available: confirmed, or unconfirmed in the pool and
 *  spending only the wallet's own spendable, trusted outputs. `trusted_parents` holds the
 *  parents already proven trusted and is shared over one walk. */
bool CachedTxIsTrusted(const CWallet& wallet, const CWalletTx& wtx, std::set<uint256>& trusted_parents)
    EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
//! Takes the wallet lock.
bool CachedTxIsTrusted(const CWallet& wallet, const CWalletTx& wtx);

struct Balance {
    //! Trusted, at or above the minimum depth.
    CAmount m_mine_trusted{0};
    //! Untrusted, unconfirmed, in the pool.
    CAmount m_mine_untrusted_pending{0};
    //! Confirmed coinbases not yet mature.
    CAmount m_mine_immature{0};
    CAmount m_watchonly_trusted{0};
    CAmount m_watchonly_untrusted_pending{0};
    CAmount m_watchonly_immature{0};
};

/** Takes the wallet lock for the whole walk. Without `avoid_reuse`, outputs of reused
 *  addresses count too. */
Balance GetBalance(const CWallet& wallet, int min_depth = 0, bool avoid_reuse = true);

/** Unspent value of trusted, mature outputs per own address; spent-out addresses with 0.
 *  Takes the wallet lock. */
std::map<CTxDestination, CAmount> GetAddressBalances(const CWallet& wallet);

/** Own addresses linked by being spent together, with their change; each address in one group. */
std::set<std::set<CTxDestination>> GetAddressGroupings(const CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex);
} // namespace wallet

#endif // VORLENT_WALLET_RECEIVE_H
