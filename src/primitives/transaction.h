#ifndef VORLENT_PRIMITIVES_TRANSACTION_H
#define VORLENT_PRIMITIVES_TRANSACTION_H

#include <consensus/amount.h>
#include <crypto/sha256.h>
#include <primitives/transaction_identifier.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <ios>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

/** A reference to output n of the transaction with txid hash. */
class COutPoint
{
public:
    Txid hash;
    uint32_t n;

    static constexpr uint32_t NULL_INDEX = std::numeric_limits<uint32_t>::max();

    COutPoint() : n(NULL_INDEX) {}
    COutPoint(const Txid& hashIn, uint32_t nIn) : hash(hashIn), n(nIn) {}

    SERIALIZE_METHODS(COutPoint, obj) { READWRITE(obj.hash, obj.n); }

    void SetNull()
    {
        hash.SetNull();
        n = NULL_INDEX;
    }
    bool IsNull() const { return (hash.IsNull() && n == NULL_INDEX); }

    friend bool operator<(const COutPoint& a, const COutPoint& b)
    {
        if (a.hash != b.hash) return a.hash < b.hash;
        return a.n < b.n;
    }
    friend bool operator==(const COutPoint& a, const COutPoint& b) { return (a.hash == b.hash && a.n == b.n); }
    friend bool operator!=(const COutPoint& a, const COutPoint& b) { return !(a == b); }

    std::string ToString() const;
};

/** A transaction input: the output it spends, the unlocking script and the witness. */
class CTxIn
{
public:
    COutPoint prevout;
    CScript scriptSig;
    uint32_t nSequence;
    CScriptWitness scriptWitness; //!< not part of the txid; serialised by the transaction

    /** No lock time or relative lock when every input has it. */
    static const uint32_t SEQUENCE_FINAL = 0xffffffff;
    /** Set: no relative lock time on this input. */
    static const uint32_t SEQUENCE_DISABLE_FLAG = (1U << 31);
    /** Set: the relative lock is in units of 512 seconds, else in blocks. */
    static const uint32_t SEQUENCE_TYPE_FLAG = (1 << 22);
    static const uint32_t SEQUENCE_VALUE_MASK = 0x0000ffff;
    /** Time locks are the value shifted left by this many bits: multiples of 512 seconds. */
    static const int SEQUENCE_GRANULARITY = 9;

    CTxIn() { nSequence = SEQUENCE_FINAL; }
    explicit CTxIn(COutPoint prevoutIn, CScript scriptSigIn = CScript(), uint32_t nSequenceIn = SEQUENCE_FINAL);
    CTxIn(Txid hashPrevTx, uint32_t nOut, CScript scriptSigIn = CScript(), uint32_t nSequenceIn = SEQUENCE_FINAL);

    SERIALIZE_METHODS(CTxIn, obj) { READWRITE(obj.prevout, obj.scriptSig, obj.nSequence); }

    friend bool operator==(const CTxIn& a, const CTxIn& b)
    {
        return (a.prevout == b.prevout && a.scriptSig == b.scriptSig && a.nSequence == b.nSequence);
    }
    friend bool operator!=(const CTxIn& a, const CTxIn& b) { return !(a == b); }

    std::string ToString() const;
};

/** A transaction output: an amount and the locking script. Null (value -1) marks a spent coin. */
class CTxOut
{
public:
    CAmount nValue;
    CScript scriptPubKey;

    CTxOut() { SetNull(); }
    CTxOut(const CAmount& nValueIn, CScript scriptPubKeyIn);

    SERIALIZE_METHODS(CTxOut, obj) { READWRITE(obj.nValue, obj.scriptPubKey); }

    void SetNull()
    {
        nValue = -1;
        scriptPubKey.clear();
    }
    bool IsNull() const { return (nValue == -1); }

    friend bool operator==(const CTxOut& a, const CTxOut& b)
    {
        return (a.nValue == b.nValue && a.scriptPubKey == b.scriptPubKey);
    }
    friend bool operator!=(const CTxOut& a, const CTxOut& b) { return !(a == b); }

    std::string ToString() const;
};

struct CMutableTransaction;

/** The one serialisation parameter of transactions: whether the extended form may be used. */
struct TransactionSerParams {
    const bool witness_allowed;
    SER_PARAMS_OPFUNC
};
static constexpr TransactionSerParams SER_WITH_WITNESS{.witness_allowed = true};
static constexpr TransactionSerParams SER_NO_WITNESS{.witness_allowed = false};

/**
 * The transaction codec, legacy or extended form:
 * - legacy: version, inputs, outputs, lock time;
 * - extended: version, marker 00, flags 01, inputs, outputs, one witness stack per input,
 *   lock time. Written only when allowed and some input has a witness.
 * Reading refuses a witness record with no witness ("Superfluous witness record") and
 * unknown flag bits ("Unknown transaction optional data"). mark_witness(false) is called just
 * before the witness records are read and mark_witness(true) just after, so that a reader of
 * bytes in place can tell where they are.
 */
struct NoWitnessMark {
    void operator()(bool) const {}
};
template <typename Stream, typename TxType, typename WitnessMark = NoWitnessMark>
void UnserializeTx(TxType& tx, Stream& s, const TransactionSerParams& params, WitnessMark&& mark_witness = {})
{
    const bool fAllowWitness = params.witness_allowed;

    s >> tx.version;
    unsigned char flags = 0;
    tx.vin.clear();
    tx.vout.clear();
    // An empty input list may be the marker of the extended form.
    s >> tx.vin;
    if (tx.vin.size() == 0 && fAllowWitness) {
        s >> flags;
        if (flags != 0) {
            s >> tx.vin;
            s >> tx.vout;
        }
    } else {
        s >> tx.vout;
    }
    if ((flags & 1) && fAllowWitness) {
        flags ^= 1;
        mark_witness(false);
        for (size_t i = 0; i < tx.vin.size(); i++) {
            s >> tx.vin[i].scriptWitness.stack;
        }
        mark_witness(true);
        if (!tx.HasWitness()) {
            // An extended form without witness data has another, shorter encoding.
            throw StreamError("Superfluous witness record");
        }
    }
    if (flags) {
        // Flag bits nobody defined.
        throw StreamError("Unknown transaction optional data");
    }
    s >> tx.nLockTime;
}

template <typename Stream, typename TxType>
void SerializeTx(const TxType& tx, Stream& s, const TransactionSerParams& params)
{
    const bool fAllowWitness = params.witness_allowed;

    s << tx.version;
    unsigned char flags = 0;
    if (fAllowWitness && tx.HasWitness()) flags |= 1;
    if (flags) {
        // Marker: an empty input list, then the flags.
        std::vector<CTxIn> vinDummy;
        s << vinDummy;
        s << flags;
    }
    s << tx.vin;
    s << tx.vout;
    if (flags & 1) {
        for (size_t i = 0; i < tx.vin.size(); i++) {
            s << tx.vin[i].scriptWitness.stack;
        }
    }
    s << tx.nLockTime;
}

/** Sum of the output values of a transaction being built, or nothing when a value
 *  or a running sum leaves the money range (so the sum can never overflow). */
template <typename TxType>
inline std::optional<CAmount> CalculateOutputValue(const TxType& tx)
{
    CAmount sum{0};
    for (const auto& txout : tx.vout) {
        if (!MoneyRange(txout.nValue) || !MoneyRange(sum + txout.nValue)) return std::nullopt;
        sum += txout.nValue;
    }
    return sum;
}

/** An immutable transaction: its identifiers are computed once, at construction. */
class CTransaction
{
public:
    static const uint32_t CURRENT_VERSION{2};

    // Fixed at construction; the derived values below depend on them.
    const std::vector<CTxIn> vin;
    const std::vector<CTxOut> vout;
    const uint32_t version;
    const uint32_t nLockTime;

private:
    const bool m_has_witness;
    const Txid hash;
    const Wtxid m_witness_hash;

    Txid ComputeHash() const;
    Wtxid ComputeWitnessHash() const;

    bool ComputeHasWitness() const;

    struct Read;
    template <typename Stream>
    static auto& InnerStream(Stream& s);
    template <typename Stream>
    static Read ReadFrom(const TransactionSerParams& params, Stream& s);
    template <typename Stream>
    static void ReadInPlace(Read& read, const TransactionSerParams& params, Stream& s, const SpanReader& inner);
    /** Sets the identifiers of every read from its bytes, all in as few hashing batches as fit the stack. */
    static void HashReads(Span<Read> reads);

public:
    /** Public for make_shared; only members can make a Read. */
    explicit CTransaction(Read&& read);
    explicit CTransaction(const CMutableTransaction& tx);
    explicit CTransaction(CMutableTransaction&& tx);

    template <typename Stream>
    inline void Serialize(Stream& s) const
    {
        SerializeTx(*this, s, s.template GetParams<TransactionSerParams>());
    }

    /** Reads a transaction: CTransaction(deserialize, params, stream). */
    template <typename Stream>
    CTransaction(deserialize_type, const TransactionSerParams& params, Stream& s) : CTransaction(ReadFrom(params, s)) {}
    template <typename Stream>
    CTransaction(deserialize_type, Stream& s) : CTransaction(ReadFrom(s.template GetParams<TransactionSerParams>(), s)) {}

    /**
     * Reads a transaction list (a CompactSize count, then the transactions) into vtx, as reading
     * the vector itself would, with the same results and errors. From a span reader every
     * transaction is read first and all identifiers are then hashed in one batch.
     */
    template <typename Stream>
    static void UnserializeList(Stream& s, std::vector<std::shared_ptr<const CTransaction>>& vtx);

    bool IsNull() const { return vin.empty() && vout.empty(); }

    const Txid& GetHash() const { return hash; }
    const Wtxid& GetWitnessHash() const { return m_witness_hash; };

    /** Sum of the output values; throws std::runtime_error when a value or the sum leaves the money range. */
    CAmount GetValueOut() const;

    /** Byte length of the full (witness) serialisation. */
    unsigned int GetTotalSize() const;

    bool IsCoinBase() const { return (vin.size() == 1 && vin[0].prevout.IsNull()); }

    friend bool operator==(const CTransaction& a, const CTransaction& b) { return a.GetWitnessHash() == b.GetWitnessHash(); }
    friend bool operator!=(const CTransaction& a, const CTransaction& b) { return !(a == b); }

    std::string ToString() const;

    bool HasWitness() const { return m_has_witness; }
};

/** A transaction under construction; nothing is cached. */
struct CMutableTransaction {
    std::vector<CTxIn> vin;
    std::vector<CTxOut> vout;
    uint32_t version;
    uint32_t nLockTime;

    explicit CMutableTransaction();
    explicit CMutableTransaction(const CTransaction& tx);

    template <typename Stream>
    inline void Serialize(Stream& s) const
    {
        SerializeTx(*this, s, s.template GetParams<TransactionSerParams>());
    }

    template <typename Stream>
    inline void Unserialize(Stream& s)
    {
        UnserializeTx(*this, s, s.template GetParams<TransactionSerParams>());
    }

    template <typename Stream>
    CMutableTransaction(deserialize_type, const TransactionSerParams& params, Stream& s)
    {
        UnserializeTx(*this, s, params);
    }
    template <typename Stream>
    CMutableTransaction(deserialize_type, Stream& s)
    {
        Unserialize(s);
    }

    /** The txid, computed now. */
    Txid GetHash() const;

    bool HasWitness() const
    {
        for (size_t i = 0; i < vin.size(); i++) {
            if (!vin[i].scriptWitness.IsNull()) return true;
        }
        return false;
    }
};

/** A transaction just read and, once hashed from the bytes it was read from, its identifiers. */
struct CTransaction::Read {
    CMutableTransaction tx;
    Span<const std::byte> bytes; //!< empty unless the bytes stay in place (a span reader)
    size_t witness_size{0};      //!< bytes of witness records in them; 0 for the legacy form
    std::optional<std::pair<Txid, Wtxid>> ids;

    // User-provided, so that a value-initialised Read (emplace_back()) sets its members
    // instead of first zeroing the whole object.
    Read() {}
    explicit Read(CMutableTransaction&& read_tx) : tx{std::move(read_tx)} {}
};

/**
 * The messages whose double SHA-256 are the identifiers of a transaction hashed straight from
 * the bytes it was read from: the bytes themselves (the wtxid), and for the extended form, which
 * carries witness_size bytes of witness records, the same bytes without marker, flags and
 * witnesses (the txid). Returns how many: 1 when the two are the same message, else 2 with the
 * stripped one second; out has room for both. A transaction that was read successfully
 * serialises back to exactly those bytes (sizes are canonical, the extended form only carries
 * real witnesses), so this equals hashing fresh serialisations.
 */
size_t ReadTransactionMessages(Span<const std::byte> bytes, size_t witness_size, SHA256Message* out);

template <typename Stream>
auto& CTransaction::InnerStream(Stream& s)
{
    if constexpr (requires { s.GetStream(); }) {
        return s.GetStream();
    } else {
        return s;
    }
}

template <typename Stream>
CTransaction::Read CTransaction::ReadFrom(const TransactionSerParams& params, Stream& s)
{
    auto& inner = InnerStream(s);
    // A span reader leaves the bytes it has read in place; other streams may not.
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(inner)>, SpanReader>) {
        Read read;
        ReadInPlace(read, params, s, inner);
        HashReads(Span<Read>{&read, 1});
        return read;
    } else {
        return Read{CMutableTransaction(deserialize, params, s)};
    }
}

/** Reads one transaction from s, whose innermost stream is inner, noting where its bytes lie. */
template <typename Stream>
void CTransaction::ReadInPlace(Read& read, const TransactionSerParams& params, Stream& s, const SpanReader& inner)
{
    const std::byte* begin = inner.data();
    const std::byte* witness_begin = nullptr;
    UnserializeTx(read.tx, s, params, [&](bool end) {
        if (end) {
            read.witness_size = size_t(inner.data() - witness_begin);
        } else {
            witness_begin = inner.data();
        }
    });
    read.bytes = {begin, size_t(inner.data() - begin)};
}

template <typename Stream>
void CTransaction::UnserializeList(Stream& s, std::vector<std::shared_ptr<const CTransaction>>& vtx)
{
    auto& inner = InnerStream(s);
    if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(inner)>, SpanReader>) {
        ::Unserialize(s, vtx);
    } else {
        const TransactionSerParams& params = s.template GetParams<TransactionSerParams>();
        vtx.clear();
        const uint64_t count = ReadCompactSize(s);
        std::vector<Read> reads;
        // The reservation rule of every vector read: a count the data does not back costs little memory.
        uint64_t allocated = 0;
        while (reads.size() < count) {
            if (reads.size() == allocated) {
                allocated = std::min(count, allocated + MAX_VECTOR_ALLOCATE / sizeof(Read));
                reads.reserve(allocated);
            }
            ReadInPlace(reads.emplace_back(), params, s, inner);
        }
        HashReads(reads);
        vtx.reserve(reads.size());
        for (Read& read : reads) vtx.push_back(std::make_shared<const CTransaction>(std::move(read)));
    }
}

typedef std::shared_ptr<const CTransaction> CTransactionRef;
template <typename Tx>
static inline CTransactionRef MakeTransactionRef(Tx&& txIn)
{
    return std::make_shared<const CTransaction>(std::forward<Tx>(txIn));
}

#endif // VORLENT_PRIMITIVES_TRANSACTION_H
