/*
 * Turns a byte stream into a 32-byte SHA3-256 digest with a Keccak sponge. Write cuts input into
 * little-endian 64-bit lanes, keeping an incomplete one in m_buffer, and AbsorbLane XORs them into
 * the state and permutes it after every 17th. Finalize pads the pending bytes, permutes once more
 * and reads the digest from the first four lanes.
 */
#include <crypto/sha3.h>

#include <crypto/common.h>

#include <algorithm>
#include <bit>
#include <cassert>

void KeccakF(uint64_t (&st)[25])
{
    // One constant per round, XORed into lane 0 alone; without them all rounds would be identical.
    static constexpr uint64_t RNDC[24] = {
        0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
        0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
        0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
        0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
        0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
        0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};

    // The lanes stay in locals for all 24 rounds so that they can live in registers.
    uint64_t a0 = st[0], a1 = st[1], a2 = st[2], a3 = st[3], a4 = st[4];
    uint64_t a5 = st[5], a6 = st[6], a7 = st[7], a8 = st[8], a9 = st[9];
    uint64_t a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14];
    uint64_t a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19];
    uint64_t a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24];

    for (int round = 0; round < 24; ++round) {
        // theta
        const uint64_t c0 = a0 ^ a5 ^ a10 ^ a15 ^ a20;
        const uint64_t c1 = a1 ^ a6 ^ a11 ^ a16 ^ a21;
        const uint64_t c2 = a2 ^ a7 ^ a12 ^ a17 ^ a22;
        const uint64_t c3 = a3 ^ a8 ^ a13 ^ a18 ^ a23;
        const uint64_t c4 = a4 ^ a9 ^ a14 ^ a19 ^ a24;
        // Each d mixes the parities of the two neighbouring columns, and goes into all five lanes
        // of its own column: d0, from c4 and c1, reaches a0, a5, a10, a15 and a20.
        const uint64_t d0 = c4 ^ std::rotl(c1, 1);
        const uint64_t d1 = c0 ^ std::rotl(c2, 1);
        const uint64_t d2 = c1 ^ std::rotl(c3, 1);
        const uint64_t d3 = c2 ^ std::rotl(c4, 1);
        const uint64_t d4 = c3 ^ std::rotl(c0, 1);
        // rho and pi
        const uint64_t b0 = std::rotl(a0 ^ d0, 0);
        // Lane (x, y) is rotated and moves to (y, 2x + 3y) mod 5. So a1 at (1, 0) lands at (0, 2),
        // index 10, and a5 at (0, 1) at (1, 3), index 16.
        const uint64_t b10 = std::rotl(a1 ^ d1, 1);
        const uint64_t b20 = std::rotl(a2 ^ d2, 62);
        const uint64_t b5 = std::rotl(a3 ^ d3, 28);
        const uint64_t b15 = std::rotl(a4 ^ d4, 27);
        const uint64_t b16 = std::rotl(a5 ^ d0, 36);
        const uint64_t b1 = std::rotl(a6 ^ d1, 44);
        const uint64_t b11 = std::rotl(a7 ^ d2, 6);
        const uint64_t b21 = std::rotl(a8 ^ d3, 55);
        const uint64_t b6 = std::rotl(a9 ^ d4, 20);
        const uint64_t b7 = std::rotl(a10 ^ d0, 3);
        const uint64_t b17 = std::rotl(a11 ^ d1, 10);
        const uint64_t b2 = std::rotl(a12 ^ d2, 43);
        const uint64_t b12 = std::rotl(a13 ^ d3, 25);
        const uint64_t b22 = std::rotl(a14 ^ d4, 39);
        const uint64_t b23 = std::rotl(a15 ^ d0, 41);
        const uint64_t b8 = std::rotl(a16 ^ d1, 45);
        const uint64_t b18 = std::rotl(a17 ^ d2, 15);
        const uint64_t b3 = std::rotl(a18 ^ d3, 21);
        const uint64_t b13 = std::rotl(a19 ^ d4, 8);
        const uint64_t b14 = std::rotl(a20 ^ d0, 18);
        const uint64_t b24 = std::rotl(a21 ^ d1, 2);
        const uint64_t b9 = std::rotl(a22 ^ d2, 61);
        const uint64_t b19 = std::rotl(a23 ^ d3, 56);
        const uint64_t b4 = std::rotl(a24 ^ d4, 14);
        // chi
        a0 = b0 ^ (~b1 & b2);
        // Rows are rebuilt purely from the b copies, so overwriting a0 first cannot disturb its
        // neighbours.
        a1 = b1 ^ (~b2 & b3);
        a2 = b2 ^ (~b3 & b4);
        a3 = b3 ^ (~b4 & b0);
        a4 = b4 ^ (~b0 & b1);
        a5 = b5 ^ (~b6 & b7);
        a6 = b6 ^ (~b7 & b8);
        a7 = b7 ^ (~b8 & b9);
        a8 = b8 ^ (~b9 & b5);
        a9 = b9 ^ (~b5 & b6);
        a10 = b10 ^ (~b11 & b12);
        a11 = b11 ^ (~b12 & b13);
        a12 = b12 ^ (~b13 & b14);
        a13 = b13 ^ (~b14 & b10);
        a14 = b14 ^ (~b10 & b11);
        a15 = b15 ^ (~b16 & b17);
        a16 = b16 ^ (~b17 & b18);
        a17 = b17 ^ (~b18 & b19);
        a18 = b18 ^ (~b19 & b15);
        a19 = b19 ^ (~b15 & b16);
        a20 = b20 ^ (~b21 & b22);
        a21 = b21 ^ (~b22 & b23);
        a22 = b22 ^ (~b23 & b24);
        a23 = b23 ^ (~b24 & b20);
        a24 = b24 ^ (~b20 & b21);
        // iota
        a0 ^= RNDC[round];
    }

    st[0] = a0, st[1] = a1, st[2] = a2, st[3] = a3, st[4] = a4;
    st[5] = a5, st[6] = a6, st[7] = a7, st[8] = a8, st[9] = a9;
    st[10] = a10, st[11] = a11, st[12] = a12, st[13] = a13, st[14] = a14;
    st[15] = a15, st[16] = a16, st[17] = a17, st[18] = a18, st[19] = a19;
    st[20] = a20, st[21] = a21, st[22] = a22, st[23] = a23, st[24] = a24;
}

// Expects m_pos below 17 and restores that before returning, so Finalize always finds a free lane
// for its padding.
void SHA3_256::AbsorbLane(uint64_t lane)
{
    m_state[m_pos++] ^= lane;
    if (m_pos == RATE_LANES) {
        KeccakF(m_state);
        m_pos = 0;
    }
}

SHA3_256& SHA3_256::Write(Span<const unsigned char> data)
{
    // Completes a pending lane first. With 5 bytes held and 10 arriving, 3 fill the buffer and 7
    // remain for the tail. If the input is too short to complete it, fewer than 8 bytes arrived
    // and the loop below is skipped, so lanes never overtake pending bytes.
    if (m_bufsize && m_bufsize + data.size() >= sizeof(m_buffer)) {
        const size_t fill = sizeof(m_buffer) - m_bufsize;
        std::copy_n(data.begin(), fill, m_buffer + m_bufsize);
        data = data.subspan(fill);
        m_bufsize = 0;
        AbsorbLane(ReadLE64(m_buffer));
    }
    while (data.size() >= 8) {
        AbsorbLane(ReadLE64(data.data()));
        data = data.subspan(8);
    }
    // Appends after bytes still pending: 5 held plus 2 new leaves 7.
    if (!data.empty()) {
        std::copy(data.begin(), data.end(), m_buffer + m_bufsize);
        m_bufsize += data.size();
    }
    return *this;
}

SHA3_256& SHA3_256::Finalize(Span<unsigned char> output)
{
    assert(output.size() == OUTPUT_SIZE);
    // Clears stale bytes from earlier lanes. At most 7 bytes are pending, so there is room for the
    // padding byte.
    std::fill(m_buffer + m_bufsize, m_buffer + sizeof(m_buffer), 0);
    // SHA-3's two domain bits and the first padding bit.
    m_buffer[m_bufsize] ^= 0x06;
    m_state[m_pos] ^= ReadLE64(m_buffer);
    // The closing padding bit is the top bit of rate byte 135. If the message ends just before
    // that byte, both marks share it and XOR gives 0x86.
    m_state[RATE_LANES - 1] ^= 0x8000000000000000ull;
    KeccakF(m_state);
    // Four lanes fit within the 17-lane rate, so one permutation yields the whole digest.
    for (unsigned i = 0; i < 4; ++i) WriteLE64(output.data() + 8 * i, m_state[i]);
    return *this;
}
