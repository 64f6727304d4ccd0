#include <wallet/transaction.h>

#include <interfaces/chain.h>

namespace wallet {
namespace {
/** The stored hash of an abandoned transaction: the byte 01, then zeros. */
uint256 AbandonedHash()
{
    uint256 one;
    *one.begin() = 1;
    return one;
}
} // namespace

WalletTxState TxStateFromSerialized(const uint256& block_hash, int index)
{
    if (block_hash.IsNull() && index == 0) return TxStateInactive{};
    if (block_hash.IsNull()) return TxStateUnrecognized{block_hash, index};
    if (block_hash == AbandonedHash()) {
        if (index == -1) return TxStateInactive{/*abandoned=*/true};
        return TxStateUnrecognized{block_hash, index};
    }
    if (index >= 0) return TxStateConfirmed{block_hash, /*height=*/-1, index};
    if (index == -1) return TxStateBlockConflicted{block_hash, /*height=*/-1};
    return TxStateUnrecognized{block_hash, index};
}

uint256 TxStateSerializedBlockHash(const WalletTxState& state)
{
    return std::visit([](const auto& s) -> uint256 {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TxStateConfirmed>) {
            return s.confirmed_block_hash;
        } else if constexpr (std::is_same_v<T, TxStateBlockConflicted>) {
            return s.conflicting_block_hash;
        } else if constexpr (std::is_same_v<T, TxStateInactive>) {
            return s.abandoned ? AbandonedHash() : uint256{};
        } else if constexpr (std::is_same_v<T, TxStateUnrecognized>) {
            return s.block_hash;
        } else {
            return uint256{};
        }
    }, state);
}

int TxStateSerializedIndex(const WalletTxState& state)
{
    return std::visit([](const auto& s) -> int {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TxStateConfirmed>) {
            return s.index_in_block;
        } else if constexpr (std::is_same_v<T, TxStateBlockConflicted>) {
            return -1;
        } else if constexpr (std::is_same_v<T, TxStateInactive>) {
            return s.abandoned ? -1 : 0;
        } else if constexpr (std::is_same_v<T, TxStateUnrecognized>) {
            return s.index;
        } else {
            return 0;
        }
    }, state);
}

std::string TxStateString(const WalletTxState& state)
{
    return std::visit([](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TxStateConfirmed>) {
            // The state of every transaction a scan adds is logged: joined, not formatted.
            return "Confirmed (block=" + s.confirmed_block_hash.ToString() + ", height=" + std::to_string(s.confirmed_block_height) +
                   ", index=" + std::to_string(s.index_in_block) + ")";
        } else if constexpr (std::is_same_v<T, TxStateInMempool>) {
            return "InMempool";
        } else if constexpr (std::is_same_v<T, TxStateBlockConflicted>) {
            return strprintf("BlockConflicted (block=%s, height=%i)", s.conflicting_block_hash.ToString(), s.conflicting_block_height);
        } else if constexpr (std::is_same_v<T, TxStateInactive>) {
            return strprintf("Inactive (abandoned=%i)", s.abandoned);
        } else {
            return strprintf("Unrecognized (block=%s, index=%i)", s.block_hash.ToString(), s.index);
        }
    }, state);
}

void CWalletTx::CopyFrom(const CWalletTx& other)
{
    if (this == &other) return;
    mapValue = other.mapValue;
    vOrderForm = other.vOrderForm;
    fReceivedTimeIsTxTime = other.fReceivedTimeIsTxTime;
    nReceivedTime = other.nReceivedTime;
    nSmartTime = other.nSmartTime;
    fIsFromMe = other.fIsFromMe;
    nOrderPosition = other.nOrderPosition;
    m_ordered_it = other.m_ordered_it;
    m_cached_amounts = other.m_cached_amounts;
    m_cache_empty = other.m_cache_empty;
    fHasCachedChange = other.fHasCachedChange;
    nCachedChange = other.nCachedChange;
    m_tx = other.m_tx;
    m_state = other.m_state;
    m_mempool_conflicts = other.m_mempool_conflicts;
}

bool CWalletTx::IsEquivalentTo(const CWalletTx& other) const
{
    CMutableTransaction a{*m_tx};
    CMutableTransaction b{*other.m_tx};
    for (CTxIn& in : a.vin) in.scriptSig = CScript();
    for (CTxIn& in : b.vin) in.scriptSig = CScript();
    return CTransaction(a).GetHash() == CTransaction(b).GetHash();
}

void CWalletTx::updateState(interfaces::Chain& chain)
{
    bool active{false};
    const auto lookup = [&](const uint256& hash, int& height) {
        return chain.findBlock(hash, interfaces::FoundBlock().inActiveChain(active).height(height)) && active;
    };
    if (auto* conf = std::get_if<TxStateConfirmed>(&m_state)) {
        if (!lookup(conf->confirmed_block_hash, conf->confirmed_block_height)) m_state = TxStateInactive{};
    } else if (auto* conflict = std::get_if<TxStateBlockConflicted>(&m_state)) {
        if (!lookup(conflict->conflicting_block_hash, conflict->conflicting_block_height)) m_state = TxStateInactive{};
    }
}
} // namespace wallet
