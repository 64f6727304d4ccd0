/*
 * Computes SipHash-2-4, both as a stream and in a fixed form for 256-bit values. SipState carries
 * the four working words and does all the mixing; CSipHasher loads its stored words into one,
 * feeds it 64-bit words and stores the result back, keeping up to seven left-over bytes in tmp
 * between calls. The uint256 functions need none of that bookkeeping because their message length
 * is fixed.
 */
#include <crypto/siphash.h>

#include <crypto/common.h>

#include <bit>
#include <cassert>

namespace {

constexpr uint64_t C0 = 0x736f6d6570736575ull;
constexpr uint64_t C1 = 0x646f72616e646f6dull;
constexpr uint64_t C2 = 0x6c7967656e657261ull;
constexpr uint64_t C3 = 0x7465646279746573ull;

struct SipState {
    uint64_t v0, v1, v2, v3;

    SipState(uint64_t k0, uint64_t k1) : v0{k0 ^ C0}, v1{k1 ^ C1}, v2{k0 ^ C2}, v3{k1 ^ C3} {}
    explicit SipState(const uint64_t (&v)[4]) : v0{v[0]}, v1{v[1]}, v2{v[2]}, v3{v[3]} {}

    void Store(uint64_t (&v)[4]) const
    {
        v[0] = v0;
        v[1] = v1;
        v[2] = v2;
        v[3] = v3;
    }

    void Round()
    {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // The two rounds are the 2 in SipHash-2-4. The word goes into v3 before them and into v0 after
    // them; moving either XOR changes every hash.
    void Compress(uint64_t m)
    {
        v3 ^= m;
        Round();
        Round();
        v0 ^= m;
    }

    /** Compresses the final word (length byte on top) and finishes. */
    uint64_t Finish(uint64_t last)
    {
        Compress(last);
        v2 ^= 0xFF;
        Round();
        Round();
        Round();
        Round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

} // namespace

CSipHasher::CSipHasher(uint64_t k0, uint64_t k1)
{
    SipState{k0, k1}.Store(v);
}

CSipHasher& CSipHasher::Write(uint64_t data)
{
    // At a multiple of 8 no bytes are pending and tmp is zero, so the word can be compressed
    // directly and tmp left alone.
    assert(count % 8 == 0);
    SipState st{v};
    st.Compress(data);
    st.Store(v);
    count += 8;
    return *this;
}

CSipHasher& CSipHasher::Write(Span<const unsigned char> data)
{
    SipState st{v};
    uint64_t t = tmp;
    // Wrapping at 256 keeps the position within a word, since 8 divides 256: after 300 bytes the
    // count is 44, and both leave 4 modulo 8.
    uint8_t c = count;
    const unsigned char* p = data.data();
    size_t n = data.size();
    // Bytes up to the next word boundary complete the pending word.
    while (n > 0 && (c & 7) != 0) {
        t |= uint64_t{*p++} << (8 * (c & 7));
        ++c;
        --n;
        if ((c & 7) == 0) {
            st.Compress(t);
            t = 0;
        }
    }
    // Whole words straight from the input: hashed scripts and keys are mostly these.
    for (; n >= 8; p += 8, n -= 8) {
        st.Compress(ReadLE64(p));
        c += 8;
    }
    // Bytes are left here only when no partial word is pending, so t is zero and the first byte
    // belongs at bit 0.
    for (size_t i = 0; i < n; ++i) t |= uint64_t{p[i]} << (8 * i);
    c += static_cast<uint8_t>(n);
    st.Store(v);
    tmp = t;
    count = c;
    return *this;
}

uint64_t CSipHasher::Finalize() const
{
    SipState st{v};
    // At most seven bytes are pending, so the top byte of tmp is free for the count.
    return st.Finish(tmp | (uint64_t{count} << 56));
}

namespace {
/** State after the four words of val: the common start of both 256-bit forms. */
inline SipState AfterUint256(uint64_t k0, uint64_t k1, const uint256& val)
{
    SipState st{k0, k1};
    st.Compress(val.GetUint64(0));
    st.Compress(val.GetUint64(1));
    st.Compress(val.GetUint64(2));
    st.Compress(val.GetUint64(3));
    return st;
}
} // namespace

uint64_t SipHashUint256(uint64_t k0, uint64_t k1, const uint256& val)
{
    return AfterUint256(k0, k1, val).Finish(uint64_t{32} << 56);
}

uint64_t SipHashUint256Extra(uint64_t k0, uint64_t k1, const uint256& val, uint32_t extra)
{
    // The message is 32 + 4 = 36 bytes long: extra fills the low half of the last word, the length
    // its top byte.
    return AfterUint256(k0, k1, val).Finish((uint64_t{36} << 56) | extra);
}
