#include <crypto/muhash.h>

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <crypto/sha256.h>

#include <cassert>

namespace {

using u128 = unsigned __int128;

/** p = 2^3072 - PRIME_DIFF, so 2^3072 is congruent to PRIME_DIFF: every fold multiplies by it. */
constexpr uint64_t PRIME_DIFF = 1103717;
constexpr int LIMBS = Num3072::LIMBS;

/** A 192-bit accumulator for column sums of 64x64-bit products. */
struct Acc {
    u128 lo{0};
    uint64_t hi{0};

    void Add(u128 v)
    {
        lo += v;
        hi += lo < v;
    }
    void Add(const Acc& v)
    {
        Add(v.lo);
        hi += v.hi;
    }
    /** Adds d * PRIME_DIFF. */
    void AddScaled(const Acc& d)
    {
        const u128 p0 = u128{static_cast<uint64_t>(d.lo)} * PRIME_DIFF;
        const u128 p1 = u128{static_cast<uint64_t>(d.lo >> 64)} * PRIME_DIFF + (p0 >> 64);
        const u128 low = (p1 << 64) | static_cast<uint64_t>(p0);
        lo += low;
        hi += static_cast<uint64_t>(p1 >> 64) + d.hi * PRIME_DIFF + (lo < low);
    }
    /** Returns the low 64 bits and shifts the accumulator right by 64. */
    uint64_t Extract()
    {
        const uint64_t r = static_cast<uint64_t>(lo);
        lo = (lo >> 64) | (u128{hi} << 64);
        hi = 0;
        return r;
    }
};

bool LimbsOverflow(const uint64_t (&limbs)[LIMBS])
{
    if (limbs[0] <= ~uint64_t{0} - PRIME_DIFF) return false;
    for (int i = 1; i < LIMBS; ++i) {
        if (limbs[i] != ~uint64_t{0}) return false;
    }
    return true;
}

void LimbsFullReduce(uint64_t (&limbs)[LIMBS])
{
    uint64_t carry = PRIME_DIFF;
    for (int i = 0; i < LIMBS && carry; ++i) {
        limbs[i] += carry;
        carry = limbs[i] < carry;
    }
}

/**
 * The column sums S(k) of x * y and of x * x. Each is summed in locals and returned whole:
 * an accumulator reached through a reference is loaded and stored for every product in
 * builds that do not inline (the sanitizer builds), a fifth of an inverse's time there.
 */
Acc MultiplyColumn(const uint64_t* x, const uint64_t* y, int k)
{
    const int first = k < LIMBS ? 0 : k - (LIMBS - 1);
    const int last = k < LIMBS ? k : LIMBS - 1;
    u128 lo{0};
    uint64_t hi{0};
    // Walked by pointers: index arithmetic costs more than the products in checked builds.
    const uint64_t* a = x + first;
    const uint64_t* const end = x + last + 1;
    const uint64_t* b = y + (k - first);
    while (true) {
        const u128 p = u128{*a} * *b;
        lo += p;
        hi += lo < p;
        if (++a == end) break;
        --b;
    }
    return Acc{lo, hi};
}

/** Each cross product x_i * x_(k-i) with i < k - i once, their sum doubled; the square term once. */
Acc SquareColumn(const uint64_t* x, int k)
{
    const int first = k < LIMBS ? 0 : k - (LIMBS - 1);
    u128 lo{0};
    uint64_t hi{0};
    for (const uint64_t *a = x + first, *b = x + (k - first); a < b; ++a, --b) {
        const u128 p = u128{*a} * *b;
        lo += p;
        hi += lo < p;
    }
    hi = (hi << 1) | static_cast<uint64_t>(lo >> 127);
    lo <<= 1;
    if (k % 2 == 0) {
        const u128 p = u128{x[k / 2]} * x[k / 2];
        lo += p;
        hi += lo < p;
    }
    return Acc{lo, hi};
}

/**
 * A product modulo p into out, where column(k) is the product's column sum S(k). The
 * upper half is folded in column by column (no 96-limb product is kept), what then lies
 * above 2^3072 is folded once more, and one or two full reductions finish it. All columns
 * are read before out is written, so out may be an operand.
 */
template <typename Column>
void FoldedProduct(uint64_t (&out)[LIMBS], Column column)
{
    uint64_t tmp[LIMBS];
    Acc c;
    for (int j = 0; j < LIMBS - 1; ++j) {
        c.AddScaled(column(j + LIMBS));
        c.Add(column(j));
        tmp[j] = c.Extract();
    }
    c.Add(column(LIMBS - 1));
    tmp[LIMBS - 1] = c.Extract();

    Acc d;
    d.AddScaled(c);
    for (int j = 0; j < LIMBS; ++j) {
        d.Add(tmp[j]);
        out[j] = d.Extract();
    }
    const uint64_t c0 = static_cast<uint64_t>(d.lo);
    assert(c0 == 0 || c0 == 1);
    if (LimbsOverflow(out)) LimbsFullReduce(out);
    // The carry out of the second fold stands for 2^3072, congruent to PRIME_DIFF.
    if (c0) LimbsFullReduce(out);
}

} // namespace

Num3072::Num3072(const unsigned char (&data)[BYTE_SIZE])
{
    for (int i = 0; i < LIMBS; ++i) limbs[i] = ReadLE64(data + 8 * i);
}

void Num3072::ToBytes(unsigned char (&out)[BYTE_SIZE]) const
{
    for (int i = 0; i < LIMBS; ++i) WriteLE64(out + 8 * i, limbs[i]);
}

void Num3072::SetToOne()
{
    limbs[0] = 1;
    for (int i = 1; i < LIMBS; ++i) limbs[i] = 0;
}

bool Num3072::IsOverflow() const { return LimbsOverflow(limbs); }

void Num3072::FullReduce() { LimbsFullReduce(limbs); }

void Num3072::Multiply(const Num3072& a)
{
    const uint64_t* x = limbs;
    const uint64_t* y = a.limbs;
    FoldedProduct(limbs, [x, y](int k) { return MultiplyColumn(x, y, k); });
}

void Num3072::Square()
{
    const uint64_t* x = limbs;
    FoldedProduct(limbs, [x](int k) { return SquareColumn(x, k); });
}

Num3072 Num3072::GetInverse() const
{
    // q[i] = this^(2^(2^i) - 1), built by doubling the run of one bits.
    Num3072 q[12];
    q[0] = *this;
    for (int i = 0; i < 11; ++i) {
        q[i + 1] = q[i];
        for (int j = 0; j < (1 << i); ++j) q[i + 1].Square();
        q[i + 1].Multiply(q[i]);
    }
    // The rest of the exponent p - 2, from its top bits down: square n times, then
    // multiply by q[k]. 3071 squarings and 25 multiplications in all.
    static constexpr struct {
        int squarings;
        int q;
    } CHAIN[] = {{512, 9}, {256, 8}, {128, 7}, {64, 6}, {32, 5}, {8, 3}, {2, 1}, {1, 0}, {5, 2}, {3, 0}, {2, 0}, {4, 0}, {4, 1}, {3, 0}};
    Num3072 r = q[11];
    for (const auto& step : CHAIN) {
        for (int j = 0; j < step.squarings; ++j) r.Square();
        r.Multiply(q[step.q]);
    }
    return r;
}

void Num3072::Divide(const Num3072& a)
{
    if (IsOverflow()) FullReduce();
    Num3072 inv;
    if (a.IsOverflow()) {
        Num3072 reduced = a;
        reduced.FullReduce();
        inv = reduced.GetInverse();
    } else {
        inv = a.GetInverse();
    }
    Multiply(inv);
    if (IsOverflow()) FullReduce();
}

namespace {
/** An element's number: 384 bytes of ChaCha20 keystream keyed by its SHA-256; no reduction. */
Num3072 ToNum3072(Span<const unsigned char> data)
{
    unsigned char key[32];
    CSHA256().Write(data.data(), data.size()).Finalize(key);
    ChaCha20Aligned chacha{MakeByteSpan(key)};
    unsigned char bytes[Num3072::BYTE_SIZE];
    chacha.Keystream(MakeWritableByteSpan(bytes));
    return Num3072{bytes};
}
} // namespace

MuHash3072& MuHash3072::Insert(Span<const unsigned char> data)
{
    m_numerator.Multiply(ToNum3072(data));
    return *this;
}

MuHash3072& MuHash3072::Remove(Span<const unsigned char> data)
{
    m_denominator.Multiply(ToNum3072(data));
    return *this;
}

void MuHash3072::Finalize(uint256& out)
{
    m_numerator.Divide(m_denominator);
    m_denominator.SetToOne();
    unsigned char bytes[Num3072::BYTE_SIZE];
    m_numerator.ToBytes(bytes);
    CSHA256().Write(bytes, sizeof(bytes)).Finalize(out.data());
}
