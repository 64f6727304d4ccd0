#ifndef VORLENT_CRYPTO_MUHASH_H
#define VORLENT_CRYPTO_MUHASH_H

#include <crypto/common.h>
#include <span.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>

/**
 * A number below 2^3072 standing for its residue modulo the safe prime
 * p = 2^3072 - 1103717. Values in [p, 2^3072) ("overflowing") are accepted
 * everywhere and reduced only where stated.
 */
class Num3072
{
public:
    static constexpr size_t BYTE_SIZE = 384;
    static constexpr int LIMBS = 48;
    /** Least significant limb first. */
    uint64_t limbs[LIMBS];

    /** One. */
    Num3072() { SetToOne(); }
    /** From the 384-byte little-endian form; no reduction. */
    explicit Num3072(const unsigned char (&data)[BYTE_SIZE]);
    void ToBytes(unsigned char (&out)[BYTE_SIZE]) const;

    void SetToOne();
    /** this = this * a mod p; the result is below 2^3072 but may be overflowing. */
    void Multiply(const Num3072& a);
    /** The same result as Multiply(*this), computing each cross product once. */
    void Square();
    /** this^(p - 2): the inverse of a non-zero value below p (zero gives zero). */
    Num3072 GetInverse() const;
    /** this = this / a mod p, fully reduced; a is left unchanged. */
    void Divide(const Num3072& a);

    bool IsOverflow() const;
    /** Adds 1103717 modulo 2^3072: subtracts p from an overflowing value. */
    void FullReduce();
};

/**
 * Order-independent hash of a multiset of byte strings: the product of the
 * elements' numbers modulo p, with removals kept as a separate denominator so that
 * only Finalize pays for an inversion. A plain value; one thread at a time.
 */
class MuHash3072
{
private:
    Num3072 m_numerator;
    Num3072 m_denominator;

    static constexpr size_t SERIALIZED_SIZE = 2 * Num3072::BYTE_SIZE;

public:
    /** The empty set. */
    MuHash3072() = default;

    MuHash3072& Insert(Span<const unsigned char> data);
    MuHash3072& Remove(Span<const unsigned char> data);
    /** Digest of the set; folds the denominator into the numerator, the set stays the same. */
    void Finalize(uint256& out);

    /**
     * The numerator's 48 limbs, then the denominator's, each as an 8-byte
     * little-endian word: 768 bytes, no prefix. Any stream with write/read of byte
     * spans serves, so this layer needs nothing of the serialisation framework.
     */
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        unsigned char buf[SERIALIZED_SIZE];
        for (int i = 0; i < Num3072::LIMBS; ++i) {
            WriteLE64(buf + 8 * i, m_numerator.limbs[i]);
            WriteLE64(buf + Num3072::BYTE_SIZE + 8 * i, m_denominator.limbs[i]);
        }
        s.write(MakeByteSpan(buf));
    }
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        unsigned char buf[SERIALIZED_SIZE];
        s.read(MakeWritableByteSpan(buf));
        for (int i = 0; i < Num3072::LIMBS; ++i) {
            m_numerator.limbs[i] = ReadLE64(buf + 8 * i);
            m_denominator.limbs[i] = ReadLE64(buf + Num3072::BYTE_SIZE + 8 * i);
        }
    }
};

#endif // VORLENT_CRYPTO_MUHASH_H
