#ifndef VORLENT_UNDO_H
#define VORLENT_UNDO_H

#include <compressor.h>
#include <primitives/coin.h>
#include <serialize.h>

#include <cstdint>
#include <vector>

/**
 * A spent coin in an undo record: VARINT(height * 2 + coinbase), then for a height of at
 * least 1 one more VARINT that writers set to 0 and readers discard (older records kept a
 * version there), then the compressed output.
 */
struct TxInUndoFormatter {
    template <typename Stream>
    void Ser(Stream& s, const Coin& txout)
    {
        const uint32_t code{txout.Code()};
        ::Serialize(s, VARINT(code));
        if (txout.nHeight > 0) {
            // Kept for the record layout only.
            ::Serialize(s, uint8_t{0});
        }
        ::Serialize(s, Using<TxOutCompression>(txout.out));
    }

    template <typename Stream>
    void Unser(Stream& s, Coin& txout)
    {
        uint32_t code = 0;
        ::Unserialize(s, VARINT(code));
        txout.nHeight = code >> 1;
        txout.fCoinBase = code & 1;
        if (txout.nHeight > 0) {
            unsigned int ignored = 0;
            ::Unserialize(s, VARINT(ignored));
        }
        ::Unserialize(s, Using<TxOutCompression>(txout.out));
    }
};

/** The coins one transaction's inputs spent, in input order. */
class CTxUndo
{
public:
    std::vector<Coin> vprevout;

    SERIALIZE_METHODS(CTxUndo, obj) { READWRITE(Using<VectorFormatter<TxInUndoFormatter>>(obj.vprevout)); }
};

/** Undo data of one block: one CTxUndo per transaction except the coinbase, in block order. */
class CBlockUndo
{
public:
    std::vector<CTxUndo> vtxundo;

    SERIALIZE_METHODS(CBlockUndo, obj) { READWRITE(obj.vtxundo); }
};

#endif // VORLENT_UNDO_H
