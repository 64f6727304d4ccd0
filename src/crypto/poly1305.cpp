/*
 * Computes Poly1305 tags by evaluating the message as a polynomial in r modulo 2^130 - 5, on
 * 26-bit limbs so that products fit 64 bits. poly1305_init splits the key into r and pad,
 * poly1305_update buffers partial blocks and hands whole ones to poly1305_blocks, and
 * poly1305_finish pads the last one, reduces fully and adds pad. They must run in that order on
 * one context.
 */
#include <crypto/poly1305.h>

#include <crypto/common.h>
#include <support/cleanse.h>

#include <algorithm>
#include <cstring>

namespace poly1305_donna {

namespace {

constexpr uint32_t LIMB = 0x3ffffff;

/** Absorb whole 16-byte blocks: h = (h + block) * r mod 2^130 - 5. */
void poly1305_blocks(poly1305_context* st, const unsigned char* m, size_t bytes) noexcept
{
    const uint32_t hibit = st->final ? 0 : (uint32_t{1} << 24); // the 2^128 bit of a full block
    const uint32_t r0 = st->r[0], r1 = st->r[1], r2 = st->r[2], r3 = st->r[3], r4 = st->r[4];
    // Products landing at 2^130 and above wrap around multiplied by 5.
    const uint32_t s1 = r1 * 5, s2 = r2 * 5, s3 = r3 * 5, s4 = r4 * 5;
    uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];

    while (bytes >= 16) {
        h0 += ReadLE32(m + 0) & LIMB;
        // Each read starts at the byte holding the limb's lowest bit: limb 1 begins at bit 26, so
        // the read at byte 3 (bit 24) is shifted by 2.
        h1 += (ReadLE32(m + 3) >> 2) & LIMB;
        h2 += (ReadLE32(m + 6) >> 4) & LIMB;
        h3 += (ReadLE32(m + 9) >> 6) & LIMB;
        h4 += (ReadLE32(m + 12) >> 8) | hibit;

        // No sum overflows: h limbs stay near 2^27, r limbs below 2^26 and s limbs below 2^29, so
        // five products stay under 2^59.
        const uint64_t d0 = uint64_t{h0} * r0 + uint64_t{h1} * s4 + uint64_t{h2} * s3 + uint64_t{h3} * s2 + uint64_t{h4} * s1;
        uint64_t d1 = uint64_t{h0} * r1 + uint64_t{h1} * r0 + uint64_t{h2} * s4 + uint64_t{h3} * s3 + uint64_t{h4} * s2;
        uint64_t d2 = uint64_t{h0} * r2 + uint64_t{h1} * r1 + uint64_t{h2} * r0 + uint64_t{h3} * s4 + uint64_t{h4} * s3;
        uint64_t d3 = uint64_t{h0} * r3 + uint64_t{h1} * r2 + uint64_t{h2} * r1 + uint64_t{h3} * r0 + uint64_t{h4} * s4;
        uint64_t d4 = uint64_t{h0} * r4 + uint64_t{h1} * r3 + uint64_t{h2} * r2 + uint64_t{h3} * r1 + uint64_t{h4} * r0;

        h0 = uint32_t(d0) & LIMB;
        d1 += d0 >> 26;
        h1 = uint32_t(d1) & LIMB;
        d2 += d1 >> 26;
        h2 = uint32_t(d2) & LIMB;
        d3 += d2 >> 26;
        h3 = uint32_t(d3) & LIMB;
        d4 += d3 >> 26;
        h4 = uint32_t(d4) & LIMB;
        // A carry out of limb 4 weighs 2^130, congruent to 5. h1 may end slightly above 26 bits,
        // which the next block tolerates and poly1305_finish clears.
        h0 += uint32_t(d4 >> 26) * 5;
        h1 += h0 >> 26;
        h0 &= LIMB;

        m += 16;
        bytes -= 16;
    }

    st->h[0] = h0; st->h[1] = h1; st->h[2] = h2; st->h[3] = h3; st->h[4] = h4;
}

} // namespace

void poly1305_init(poly1305_context* st, const unsigned char key[32]) noexcept
{
    // The masks also clear the bits RFC 8439's clamp requires to be zero.
    st->r[0] = ReadLE32(key + 0) & 0x3ffffff;
    // Limb 1 starts at bit 26, so the cleared bits 2 to 7 are key bits 28 to 33: the top four of
    // byte 3 and the low two of byte 4.
    st->r[1] = (ReadLE32(key + 3) >> 2) & 0x3ffff03;
    st->r[2] = (ReadLE32(key + 6) >> 4) & 0x3ffc0ff;
    st->r[3] = (ReadLE32(key + 9) >> 6) & 0x3f03fff;
    st->r[4] = (ReadLE32(key + 12) >> 8) & 0x00fffff;
    for (int i = 0; i < 5; ++i) st->h[i] = 0;
    for (int i = 0; i < 4; ++i) st->pad[i] = ReadLE32(key + 16 + 4 * i);
    st->leftover = 0;
    st->final = 0;
}

void poly1305_update(poly1305_context* st, const unsigned char* m, size_t bytes) noexcept
{
    if (bytes == 0) return;
    if (st->leftover) {
        // With 10 bytes waiting and 20 arriving, 6 complete the block and the other 14 end up in
        // buffer.
        const size_t want = std::min(16 - st->leftover, bytes);
        std::memcpy(st->buffer + st->leftover, m, want);
        bytes -= want;
        m += want;
        st->leftover += want;
        if (st->leftover < 16) return;
        poly1305_blocks(st, st->buffer, 16);
        st->leftover = 0;
    }
    if (bytes >= 16) {
        const size_t whole = bytes & ~size_t{15};
        poly1305_blocks(st, m, whole);
        m += whole;
        bytes -= whole;
    }
    if (bytes) {
        std::memcpy(st->buffer + st->leftover, m, bytes);
        st->leftover += bytes;
    }
}

void poly1305_finish(poly1305_context* st, unsigned char mac[16]) noexcept
{
    if (st->leftover) {
        size_t i = st->leftover;
        // The 1 byte marks where the message ends and replaces hibit, hence final; a message of
        // whole blocks skips this.
        st->buffer[i++] = 1;
        for (; i < 16; ++i) st->buffer[i] = 0;
        st->final = 1;
        poly1305_blocks(st, st->buffer, 16);
    }

    uint32_t h0 = st->h[0], h1 = st->h[1], h2 = st->h[2], h3 = st->h[3], h4 = st->h[4];
    uint32_t c;
    // Carrying starts at h1, the limb poly1305_blocks may leave oversized.
    c = h1 >> 26; h1 &= LIMB;
    h2 += c; c = h2 >> 26; h2 &= LIMB;
    h3 += c; c = h3 >> 26; h3 &= LIMB;
    h4 += c; c = h4 >> 26; h4 &= LIMB;
    h0 += c * 5; c = h0 >> 26; h0 &= LIMB;
    h1 += c;

    // g = h + 5 - 2^130; take it when it does not underflow, i.e. when h >= p.
    uint32_t g0 = h0 + 5; c = g0 >> 26; g0 &= LIMB;
    uint32_t g1 = h1 + c; c = g1 >> 26; g1 &= LIMB;
    uint32_t g2 = h2 + c; c = g2 >> 26; g2 &= LIMB;
    uint32_t g3 = h3 + c; c = g3 >> 26; g3 &= LIMB;
    uint32_t g4 = h4 + c - (uint32_t{1} << 26);
    // Both candidates are masked and merged, so no branch depends on h.
    uint32_t mask = (g4 >> 31) - 1; // all ones when g4 did not go negative
    g0 &= mask; g1 &= mask; g2 &= mask; g3 &= mask; g4 &= mask;
    mask = ~mask;
    h0 = (h0 & mask) | g0;
    h1 = (h1 & mask) | g1;
    h2 = (h2 & mask) | g2;
    h3 = (h3 & mask) | g3;
    h4 = (h4 & mask) | g4;

    // h mod 2^128 as four words, plus pad mod 2^128.
    h0 = h0 | (h1 << 26);
    // Word 1 takes the upper 20 bits of limb 1 and the lower 12 of limb 2; bits 128 and 129 fall
    // off the top of word 3.
    h1 = (h1 >> 6) | (h2 << 20);
    h2 = (h2 >> 12) | (h3 << 14);
    h3 = (h3 >> 18) | (h4 << 8);
    uint64_t f;
    f = uint64_t{h0} + st->pad[0]; h0 = uint32_t(f);
    f = uint64_t{h1} + st->pad[1] + (f >> 32); h1 = uint32_t(f);
    f = uint64_t{h2} + st->pad[2] + (f >> 32); h2 = uint32_t(f);
    f = uint64_t{h3} + st->pad[3] + (f >> 32); h3 = uint32_t(f);

    WriteLE32(mac + 0, h0);
    WriteLE32(mac + 4, h1);
    WriteLE32(mac + 8, h2);
    WriteLE32(mac + 12, h3);

    memory_cleanse(st->h, sizeof(st->h));
    memory_cleanse(st->r, sizeof(st->r));
    memory_cleanse(st->pad, sizeof(st->pad));
}

} // namespace poly1305_donna
