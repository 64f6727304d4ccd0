#ifndef VORLENT_TEST_SCRIPT_PSVT_FIXTURE_H
#define VORLENT_TEST_SCRIPT_PSVT_FIXTURE_H

// PSVT bytes assembled record by record, independently of the writer under test.

#include <hash.h>
#include <psvt.h>
#include <span.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace psvt_test {

using Bytes = std::vector<unsigned char>;

/** The compact-size encoding of n, written out by hand. */
inline Bytes CompactSize(uint64_t n)
{
    if (n < 253) return {static_cast<unsigned char>(n)};
    Bytes out;
    int width;
    if (n <= 0xFFFF) {
        out.push_back(0xFD);
        width = 2;
    } else if (n <= 0xFFFFFFFF) {
        out.push_back(0xFE);
        width = 4;
    } else {
        out.push_back(0xFF);
        width = 8;
    }
    for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(n >> (8 * i)));
    return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes LE32(uint32_t v) { return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)}; }

inline Bytes LE64(uint64_t v)
{
    Bytes out;
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
    return out;
}

/** A length-prefixed field. */
inline Bytes Field(const Bytes& content) { return Cat({CompactSize(content.size()), content}); }

/** Appends records of any map; every step returns the builder. */
struct PsvtBuilder {
    Bytes bytes;

    PsvtBuilder& Raw(const Bytes& b)
    {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    PsvtBuilder& Magic() { return Raw({'p', 's', 'v', 't', 0xFF}); }
    PsvtBuilder& Record(const Bytes& key, const Bytes& value) { return Raw(Field(key)).Raw(Field(value)); }
    PsvtBuilder& Sep() { return Raw({0x00}); }
};

/** A transaction input in wire form with an empty scriptSig. */
inline Bytes TxInBytes(const uint256& prev_txid, uint32_t n, uint32_t sequence = 0xFFFFFFFF)
{
    return Cat({Bytes(prev_txid.begin(), prev_txid.end()), LE32(n), {0x00}, LE32(sequence)});
}

inline Bytes TxOutBytes(int64_t amount, const Bytes& script) { return Cat({LE64(static_cast<uint64_t>(amount)), Field(script)}); }

/** A version 2 transaction without witness data, lock time 0. */
inline Bytes LegacyTxBytes(const std::vector<Bytes>& ins, const std::vector<Bytes>& outs)
{
    Bytes tx = LE32(2);
    tx = Cat({tx, CompactSize(ins.size())});
    for (const Bytes& in : ins) tx = Cat({tx, in});
    tx = Cat({tx, CompactSize(outs.size())});
    for (const Bytes& out : outs) tx = Cat({tx, out});
    return Cat({tx, LE32(0)});
}

/** The txid of a transaction given in its legacy form: double SHA-256 of the bytes. */
inline uint256 TxidOf(const Bytes& legacy_bytes) { return Hash(Span<const unsigned char>{legacy_bytes}); }

/** A txid-like value that is no real transaction's. */
inline uint256 FakeTxid(unsigned char n)
{
    uint256 h;
    for (size_t i = 0; i < 32; ++i) h.data()[i] = static_cast<unsigned char>(n + i);
    return h;
}

/** The unsigned transaction record of the global map. */
inline PsvtBuilder& UnsignedTx(PsvtBuilder& b, const Bytes& tx) { return b.Record({0x00}, tx); }

/** A simple unsigned transaction with n_in inputs and n_out outputs. */
inline Bytes SimpleTx(size_t n_in, size_t n_out)
{
    std::vector<Bytes> ins, outs;
    for (size_t i = 0; i < n_in; ++i) ins.push_back(TxInBytes(FakeTxid(static_cast<unsigned char>(i + 1)), static_cast<uint32_t>(i)));
    for (size_t i = 0; i < n_out; ++i) outs.push_back(TxOutBytes(1000 + static_cast<int64_t>(i), {0x51}));
    return LegacyTxBytes(ins, outs);
}

/** Magic, the unsigned transaction, a closed global map, then empty input and output maps. */
inline Bytes MinimalPsvt(size_t n_in = 1, size_t n_out = 1)
{
    PsvtBuilder b;
    b.Magic();
    UnsignedTx(b, SimpleTx(n_in, n_out)).Sep();
    for (size_t i = 0; i < n_in + n_out; ++i) b.Sep();
    return b.bytes;
}

/** The writer's bytes of a PSVT. */
inline Bytes WritePsvt(const PartiallySignedTransaction& psvt)
{
    DataStream s;
    s << psvt;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    return Bytes(p, p + s.size());
}

inline Span<const std::byte> AsBytes(const Bytes& b) { return std::as_bytes(Span<const unsigned char>{b}); }

} // namespace psvt_test

#endif // VORLENT_TEST_SCRIPT_PSVT_FIXTURE_H
