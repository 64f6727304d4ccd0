#ifndef VORLENT_PRIMITIVES_TRANSACTION_IDENTIFIER_H
#define VORLENT_PRIMITIVES_TRANSACTION_IDENTIFIER_H

#include <uint256.h>

#include <compare>
#include <string>
#include <string_view>

/**
 * A uint256 typed by role, so that a txid and a wtxid cannot be mixed: same bytes, same
 * text, same ordering as the blob.
 */
template <bool has_witness>
class transaction_identifier
{
    uint256 m_wrapped;

    // Comparisons and conversions only with the same role.
    explicit constexpr transaction_identifier(const uint256& wrapped) : m_wrapped{wrapped} {}

    template <typename Other>
    constexpr int Compare(const Other& other) const
    {
        static_assert(std::is_same_v<Other, transaction_identifier>, "Compare only with the same identifier kind");
        return m_wrapped.Compare(other.m_wrapped);
    }

public:
    transaction_identifier() : m_wrapped{} {}

    template <typename Other>
    bool operator==(const Other& other) const { return Compare(other) == 0; }
    template <typename Other>
    bool operator!=(const Other& other) const { return Compare(other) != 0; }
    template <typename Other>
    bool operator<(const Other& other) const { return Compare(other) < 0; }

    const uint256& ToUint256() const { return m_wrapped; }
    static transaction_identifier FromUint256(const uint256& id) { return transaction_identifier{id}; }

    static const transaction_identifier ZERO;

    constexpr bool IsNull() const { return m_wrapped.IsNull(); }
    constexpr void SetNull() { m_wrapped.SetNull(); }
    std::string GetHex() const { return m_wrapped.GetHex(); }
    std::string ToString() const { return m_wrapped.ToString(); }
    static constexpr auto size() { return decltype(m_wrapped)::size(); }
    constexpr const unsigned char* data() const { return m_wrapped.data(); }
    constexpr const unsigned char* begin() const { return m_wrapped.begin(); }
    constexpr const unsigned char* end() const { return m_wrapped.end(); }
    template <typename Stream> void Serialize(Stream& s) const { m_wrapped.Serialize(s); }
    template <typename Stream> void Unserialize(Stream& s) { m_wrapped.Unserialize(s); }
};

template <bool has_witness>
const transaction_identifier<has_witness> transaction_identifier<has_witness>::ZERO{};

/** Transaction id: the hash of the serialisation without witness data. */
using Txid = transaction_identifier<false>;
/** Witness transaction id: the hash of the full serialisation. */
using Wtxid = transaction_identifier<true>;

/** A transaction id that says whether it is a txid or a wtxid. */
class GenTxid
{
    bool m_is_wtxid;
    uint256 m_hash;

    GenTxid(bool is_wtxid, const uint256& hash) : m_is_wtxid{is_wtxid}, m_hash{hash} {}

public:
    static GenTxid Txid(const uint256& hash) { return GenTxid{false, hash}; }
    static GenTxid Wtxid(const uint256& hash) { return GenTxid{true, hash}; }
    bool IsWtxid() const { return m_is_wtxid; }
    const uint256& GetHash() const { return m_hash; }
    friend bool operator==(const GenTxid& a, const GenTxid& b) { return a.m_is_wtxid == b.m_is_wtxid && a.m_hash == b.m_hash; }
};

#endif // VORLENT_PRIMITIVES_TRANSACTION_IDENTIFIER_H
