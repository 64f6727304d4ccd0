#ifndef VORLENT_COMPRESSOR_H
#define VORLENT_COMPRESSOR_H

#include <prevector.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <span.h>

#include <cstdint>

/** Kind byte plus payload of a script of one of the six special shapes: 21 or 33 bytes. */
using CompressedScript = prevector<33, unsigned char>;

/** Kind byte plus payload when the script has one of the special shapes; out is left alone otherwise. */
bool CompressScript(const CScript& script, CompressedScript& out);
/** Payload bytes that follow a kind byte: 20, 32, or 0 for a raw length code. */
unsigned int GetSpecialScriptSize(unsigned int nSize);
/** Rebuild the script of a kind from its payload; false (script untouched) for an unknown
 *  kind or an uncompressed key whose x has no point on the curve. */
bool DecompressScript(CScript& script, unsigned int nSize, const CompressedScript& in);

/** Amounts ending in decimal zeros become small numbers. */
uint64_t CompressAmount(uint64_t nAmount);
uint64_t DecompressAmount(uint64_t nAmount);

/**
 * The compressed-script form: a special kind's byte and payload, or VARINT(length + 6) and the
 * raw bytes. Raw scripts above MAX_SCRIPT_SIZE are skipped on reading and read as OP_RETURN,
 * since such an output can never be spent and its bytes need not be kept.
 */
struct ScriptCompression {
    static constexpr unsigned int nSpecialScripts = 6;

    template <typename Stream>
    void Ser(Stream& s, const CScript& script)
    {
        CompressedScript compr;
        if (CompressScript(script, compr)) {
            s.write(MakeByteSpan(compr));
            return;
        }
        const unsigned int nSize = script.size() + nSpecialScripts;
        s << VARINT(nSize);
        s.write(MakeByteSpan(script));
    }

    template <typename Stream>
    void Unser(Stream& s, CScript& script)
    {
        unsigned int nSize = 0;
        s >> VARINT(nSize);
        if (nSize < nSpecialScripts) {
            CompressedScript vch(GetSpecialScriptSize(nSize), 0x00);
            s.read(MakeWritableByteSpan(vch));
            DecompressScript(script, nSize, vch);
            return;
        }
        nSize -= nSpecialScripts;
        if (nSize > MAX_SCRIPT_SIZE) {
            // Never spendable: keep a marker instead of the bytes.
            script << OP_RETURN;
            s.ignore(nSize);
        } else {
            script.resize(nSize);
            if (nSize != 0) s.read(MakeWritableByteSpan(script));
        }
    }
};

struct AmountCompression {
    template <typename Stream, typename I>
    void Ser(Stream& s, I val)
    {
        s << VARINT(CompressAmount(static_cast<uint64_t>(val)));
    }
    template <typename Stream, typename I>
    void Unser(Stream& s, I& val)
    {
        uint64_t v;
        s >> VARINT(v);
        val = static_cast<I>(DecompressAmount(v));
    }
};

/** The compressed-output form: compressed amount, then compressed script. */
struct TxOutCompression {
    FORMATTER_METHODS(CTxOut, obj) { READWRITE(Using<AmountCompression>(obj.nValue), Using<ScriptCompression>(obj.scriptPubKey)); }
};

#endif // VORLENT_COMPRESSOR_H
