#ifndef VORLENT_WALLET_TRANSACTION_H
#define VORLENT_WALLET_TRANSACTION_H

#include <consensus/amount.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <wallet/types.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace interfaces {
class Chain;
} // namespace interfaces

namespace wallet {
//! In a block the wallet believes is in the active chain.
struct TxStateConfirmed {
    uint256 confirmed_block_hash;
    int confirmed_block_height;
    int index_in_block;

    explicit TxStateConfirmed(const uint256& block_hash, int height, int index) : confirmed_block_hash(block_hash), confirmed_block_height(height), index_in_block(index) {}
};

//! In the node's memory pool.
struct TxStateInMempool {
};

//! A transaction in that block spends an outpoint this one (or a wallet ancestor) spends.
struct TxStateBlockConflicted {
    uint256 conflicting_block_hash;
    int conflicting_block_height;

    explicit TxStateBlockConflicted(const uint256& block_hash, int height) : conflicting_block_hash(block_hash), conflicting_block_height(height) {}
};

//! Neither confirmed nor in the memory pool.
struct TxStateInactive {
    bool abandoned;

    explicit TxStateInactive(bool abandoned = false) : abandoned(abandoned) {}
};

//! A stored state that fits no other alternative, kept so that it is written back unchanged.
struct TxStateUnrecognized {
    uint256 block_hash;
    int index;

    TxStateUnrecognized(const uint256& block_hash, int index) : block_hash(block_hash), index(index) {}
};

using WalletTxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateBlockConflicted, TxStateInactive, TxStateUnrecognized>;

//! The states a chain event hands to the wallet.
using SyncedTxState = std::variant<TxStateConfirmed, TxStateInMempool, TxStateInactive>;

inline WalletTxState ToWalletTxState(const SyncedTxState& state)
{
    return std::visit([](const auto& s) -> WalletTxState { return s; }, state);
}

/** One line for the log per state. */
std::string TxStateString(const WalletTxState& state);

/** One cached amount per ownership filter; an entry is valid only while its bit is set. */
struct CachedAmount {
    std::bitset<8> m_cached_filters;
    CAmount m_values[8]{};

    void Reset() { m_cached_filters.reset(); }
    /** Throws std::out_of_range for a filter of 8 or more. */
    void Set(isminefilter filter, CAmount value)
    {
        if (filter >= 8) throw std::out_of_range("bitset set argument out of range");
        m_cached_filters.set(filter);
        m_values[filter] = value;
    }
};

/** The state of a stored (block hash, index) pair. Heights are not stored: -1 until the chain says. */
WalletTxState TxStateFromSerialized(const uint256& block_hash, int index);

/** The block hash of a state's stored form: zero, one (abandoned) or a block's hash. */
uint256 TxStateSerializedBlockHash(const WalletTxState& state);

/** The index of a state's stored form: the position in the block, 0, or -1. */
int TxStateSerializedIndex(const WalletTxState& state);

/** The wallet's record of one transaction that concerns it. */
class CWalletTx
{
public:
    using mapValue_t = std::map<std::string, std::string>;

    /** Free-form metadata; "n" and "timesmart" carry nOrderPosition and nSmartTime on disk. */
    mapValue_t mapValue;
    std::vector<std::pair<std::string, std::string>> vOrderForm;
    unsigned int fReceivedTimeIsTxTime;
    unsigned int nReceivedTime;
    //! 0 while not computed.
    unsigned int nSmartTime;
    bool fIsFromMe;
    //! -1 while unassigned.
    int64_t nOrderPosition;

    //! This record's entry in the wallet's order multimap.
    std::multimap<int64_t, CWalletTx*>::const_iterator m_ordered_it{};

    enum AmountType {
        AMOUNT_DEBIT,
        AMOUNT_CREDIT,
        AMOUNT_IMMATURE_CREDIT,
        AMOUNT_AVAILABLE_CREDIT,
        AMOUNT_TYPE_ENUM_ELEMENTS,
    };
    //! Filled lazily per filter by the credit and balance code; MarkDirty resets them.
    std::array<CachedAmount, AMOUNT_TYPE_ENUM_ELEMENTS> m_cached_amounts{};
    //! No amount cached since the last reset.
    bool m_cache_empty{true};
    bool fHasCachedChange{false};
    CAmount nCachedChange{0};

    CTransactionRef m_tx;
    WalletTxState m_state;

    //! Pool transactions that spend an input of this one; non-empty means conflicted in the pool.
    std::set<uint256> m_mempool_conflicts;

    CWalletTx(CTransactionRef tx, const WalletTxState& state) : m_tx(std::move(tx)), m_state(state)
    {
        Init();
    }
    /** Every member of other, the order iterator and caches included; onto itself a no-op. */
    void CopyFrom(const CWalletTx& other);

    bool InMempool() const { return std::holds_alternative<TxStateInMempool>(m_state); }
    bool isConfirmed() const { return std::holds_alternative<TxStateConfirmed>(m_state); }
    bool IsCoinBase() const { return m_tx->IsCoinBase(); }
    //! The smart time when computed, else the received time.
    int64_t GetTxTime() const { return static_cast<int64_t>(nSmartTime ? nSmartTime : nReceivedTime); }
    /** The same transaction apart from its input signature scripts. */
    bool IsEquivalentTo(const CWalletTx& other) const;
    /** A confirmed or block-conflicted state whose block is not in the active chain becomes
     *  inactive; one whose block is gets its height. */
    void updateState(interfaces::Chain& chain);
    /** Resets the cached amounts; the cached change keeps its stale value. */
    void MarkDirty()
    {
        for (CachedAmount& cached : m_cached_amounts) cached.Reset();
        m_cache_empty = true;
        fHasCachedChange = false;
    }

    void Init()
    {
        mapValue.clear();
        vOrderForm.clear();
        fReceivedTimeIsTxTime = false;
        nReceivedTime = 0;
        nSmartTime = 0;
        fIsFromMe = false;
        nOrderPosition = -1;
    }

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        mapValue_t mapValueCopy = mapValue;

        mapValueCopy["fromaccount"] = "";
        // Decimal, as "%d" and "%u" give it, without a format stream for each record written.
        if (nOrderPosition != -1) {
            mapValueCopy["n"] = std::to_string(nOrderPosition);
        }
        if (nSmartTime) {
            mapValueCopy["timesmart"] = std::to_string(nSmartTime);
        }

        std::vector<uint8_t> dummy_vector1; //!< the old merkle branch
        std::vector<uint8_t> dummy_vector2; //!< the old previous transactions
        bool dummy_bool = false;            //!< the old spent flag
        uint256 serializedHash = TxStateSerializedBlockHash(m_state);
        int serializedIndex = TxStateSerializedIndex(m_state);
        s << SER_WITH_WITNESS(m_tx) << serializedHash << dummy_vector1 << serializedIndex << dummy_vector2 << mapValueCopy << vOrderForm << fReceivedTimeIsTxTime << nReceivedTime << fIsFromMe << dummy_bool;
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        Init();

        std::vector<uint256> dummy_vector1; //!< the old merkle branch
        std::vector<CMerkleTx> dummy_vector2; //!< the old previous transactions
        bool dummy_bool;                    //!< the old spent flag
        uint256 serialized_block_hash;
        int serializedIndex;
        s >> SER_WITH_WITNESS(m_tx) >> serialized_block_hash >> dummy_vector1 >> serializedIndex >> dummy_vector2 >> mapValue >> vOrderForm >> fReceivedTimeIsTxTime >> nReceivedTime >> fIsFromMe >> dummy_bool;

        m_state = TxStateFromSerialized(serialized_block_hash, serializedIndex);

        const auto it_op = mapValue.find("n");
        nOrderPosition = (it_op != mapValue.end()) ? ParseIntLocaleIndependent<int64_t>(it_op->second) : -1;
        const auto it_ts = mapValue.find("timesmart");
        nSmartTime = (it_ts != mapValue.end()) ? static_cast<unsigned int>(ParseIntLocaleIndependent<int64_t>(it_ts->second)) : 0;

        mapValue.erase("fromaccount");
        mapValue.erase("spent");
        mapValue.erase("n");
        mapValue.erase("timesmart");
    }

    const Txid& GetHash() const { return m_tx->GetHash(); }

private:
    /** An obsolete entry of the old previous-transactions list, read and discarded. */
    struct CMerkleTx {
        template <typename Stream>
        void Unserialize(Stream& s)
        {
            CTransactionRef tx;
            uint256 hashBlock;
            std::vector<uint256> vMerkleBranch;
            int nIndex;

            s >> SER_WITH_WITNESS(tx) >> hashBlock >> vMerkleBranch >> nIndex;
        }
    };
};

/** The amount of the record's slot under the filter, computed and kept when missing (mixed
 *  filters are computed every time). The caches are the record's mutable state, written
 *  under the wallet lock. */
template <typename Compute>
CAmount CachedTxAmount(const CWalletTx& wtx, CWalletTx::AmountType type, isminefilter filter, Compute&& compute)
{
    auto& record = const_cast<CWalletTx&>(wtx);
    CachedAmount& slot = record.m_cached_amounts[type];
    if (filter < 8 && slot.m_cached_filters[filter]) return slot.m_values[filter];
    const CAmount amount{compute()};
    slot.Set(filter, amount);
    record.m_cache_empty = false;
    return amount;
}
} // namespace wallet

#endif // VORLENT_WALLET_TRANSACTION_H
