#include <wallet/transaction.h>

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
} // namespace wallet
