#ifndef VORLENT_PRIMITIVES_COIN_H
#define VORLENT_PRIMITIVES_COIN_H

#include <compressor.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <util/check.h>
#include <util/memusage.h>

#include <cstddef>
#include <cstdint>
#include <utility>

/**
 * One unspent transaction output with the height of its block and whether it
 * came from a coinbase. A spent coin holds the null output (amount -1, empty
 * script). The height and the flag share one word, height * 2 + coinbase: the
 * stored forms carry that word as their code.
 */
class Coin
{
public:
    CTxOut out;
    unsigned int fCoinBase : 1;
    uint32_t nHeight : 31;

    Coin() : fCoinBase(false), nHeight(0) {}
    Coin(CTxOut&& outIn, int nHeightIn, bool fCoinBaseIn)
        : out(std::move(outIn)), fCoinBase(fCoinBaseIn), nHeight(static_cast<uint32_t>(nHeightIn)) {}
    Coin(const CTxOut& outIn, int nHeightIn, bool fCoinBaseIn)
        : out(outIn), fCoinBase(fCoinBaseIn), nHeight(static_cast<uint32_t>(nHeightIn)) {}

    bool IsCoinBase() const { return fCoinBase; }
    bool IsSpent() const { return out.IsNull(); }

    /** Makes the coin spent and releases the script's heap buffer. */
    void Clear()
    {
        out.SetNull();
        out.scriptPubKey.shrink_to_fit();
        fCoinBase = false;
        nHeight = 0;
    }

    /** Height * 2 + coinbase: the code of the stored forms. */
    uint32_t Code() const { return nHeight * uint32_t{2} + fCoinBase; }

    /** The stored form of the coins database and the snapshot file: VARINT(code), then the
     *  compressed output. Only unspent coins are ever stored. */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        Assert(!IsSpent());
        const uint32_t code{Code()};
        ::Serialize(s, VARINT(code));
        ::Serialize(s, Using<TxOutCompression>(out));
    }

    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint32_t code = 0;
        ::Unserialize(s, VARINT(code));
        nHeight = code >> 1;
        fCoinBase = code & 1;
        ::Unserialize(s, Using<TxOutCompression>(out));
    }

    /** Heap bytes of the script: nothing while it is held inline. */
    size_t DynamicMemoryUsage() const
    {
        if (IsSpent()) return 0;
        return HeapAllocationUsage(out.scriptPubKey.allocated_memory());
    }
};

#endif // VORLENT_PRIMITIVES_COIN_H
