#include <crypto/aes.h>

#include <support/cleanse.h>

#include <cstring>
#include <limits>

namespace {

// One 16-byte AES state in eight slices: bit 4r + c of s[b] is bit b of the byte in row
// r, column c. Every operation below works on all sixteen bytes at once with plain
// logic, so no memory access or branch depends on secret data.
struct SlicedState {
    uint16_t s[8];
};

constexpr int ROUNDS = 14;

void LoadBytes(SlicedState& st, const unsigned char* in)
{
    for (int b = 0; b < 8; ++b) st.s[b] = 0;
    for (int k = 0; k < 16; ++k) {
        const int pos = 4 * (k % 4) + k / 4; // block byte k is row k mod 4, column k div 4
        for (int b = 0; b < 8; ++b) st.s[b] |= uint16_t(((in[k] >> b) & 1) << pos);
    }
}

void SaveBytes(unsigned char* out, const SlicedState& st)
{
    for (int k = 0; k < 16; ++k) {
        const int pos = 4 * (k % 4) + k / 4;
        unsigned v = 0;
        for (int b = 0; b < 8; ++b) v |= ((st.s[b] >> pos) & 1u) << b;
        out[k] = static_cast<unsigned char>(v);
    }
}

void AddRoundKey(SlicedState& st, const uint16_t* rk)
{
    for (int b = 0; b < 8; ++b) st.s[b] ^= rk[b];
}

/** Multiply every byte by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1. */
SlicedState MulX(const SlicedState& a)
{
    SlicedState r;
    r.s[0] = a.s[7];
    r.s[1] = a.s[0] ^ a.s[7];
    r.s[2] = a.s[1];
    r.s[3] = a.s[2] ^ a.s[7];
    r.s[4] = a.s[3] ^ a.s[7];
    r.s[5] = a.s[4];
    r.s[6] = a.s[5];
    r.s[7] = a.s[6];
    return r;
}

// The S-box circuit works in the tower field GF((2^4)^2): GF(2^4) = GF(2)[z]/(z^4 + z + 1)
// and GF(2^8) = GF(2^4)[y]/(y^2 + y + 8), where inversion costs a few GF(2^4) products.
// The linear layers convert between the AES basis and the tower basis (bits 0-3 the
// constant coefficient l, bits 4-7 the coefficient h of y), folding in the affine map of
// the S-box; tools/derive_aes_sbox_circuit.py derives and checks them.

/** Four slices of GF(2^4) elements. */
struct Nibbles {
    uint16_t b[4];
};

Nibbles Mul16(const Nibbles& x, const Nibbles& y)
{
    const uint16_t p0 = x.b[0] & y.b[0];
    const uint16_t p1 = (x.b[0] & y.b[1]) ^ (x.b[1] & y.b[0]);
    const uint16_t p2 = (x.b[0] & y.b[2]) ^ (x.b[1] & y.b[1]) ^ (x.b[2] & y.b[0]);
    const uint16_t p3 = (x.b[0] & y.b[3]) ^ (x.b[1] & y.b[2]) ^ (x.b[2] & y.b[1]) ^ (x.b[3] & y.b[0]);
    const uint16_t p4 = (x.b[1] & y.b[3]) ^ (x.b[2] & y.b[2]) ^ (x.b[3] & y.b[1]);
    const uint16_t p5 = (x.b[2] & y.b[3]) ^ (x.b[3] & y.b[2]);
    const uint16_t p6 = x.b[3] & y.b[3];
    // z^4 = z + 1, z^5 = z^2 + z, z^6 = z^3 + z^2.
    return {{uint16_t(p0 ^ p4), uint16_t(p1 ^ p4 ^ p5), uint16_t(p2 ^ p5 ^ p6), uint16_t(p3 ^ p6)}};
}

Nibbles Square16(const Nibbles& x)
{
    return {{uint16_t(x.b[0] ^ x.b[2]), x.b[2], uint16_t(x.b[1] ^ x.b[3]), x.b[3]}};
}

Nibbles Xor16(const Nibbles& x, const Nibbles& y)
{
    return {{uint16_t(x.b[0] ^ y.b[0]), uint16_t(x.b[1] ^ y.b[1]), uint16_t(x.b[2] ^ y.b[2]), uint16_t(x.b[3] ^ y.b[3])}};
}

/** The non-linear middle shared by both directions: inversion in the tower field, with 0
 *  mapped to 0. (h y + l)^-1 = d^-1 (h y + h + l) where d = 8 h^2 + h l + l^2, and
 *  d^-1 = d^14 in GF(2^4). */
void InvertTower(uint16_t t[8])
{
    const Nibbles l{{t[0], t[1], t[2], t[3]}}, h{{t[4], t[5], t[6], t[7]}};
    const Nibbles eight_h2{{h.b[2], uint16_t(h.b[1] ^ h.b[2] ^ h.b[3]), h.b[1], uint16_t(h.b[0] ^ h.b[2] ^ h.b[3])}};
    const Nibbles d = Xor16(Xor16(Mul16(h, l), Square16(l)), eight_h2);
    const Nibbles d2 = Square16(d), d4 = Square16(d2), d8 = Square16(d4);
    const Nibbles d_inv = Mul16(Mul16(d2, d4), d8);
    const Nibbles nh = Mul16(h, d_inv), nl = Mul16(Xor16(h, l), d_inv);
    for (int i = 0; i < 4; ++i) {
        t[i] = nl.b[i];
        t[4 + i] = nh.b[i];
    }
}

void SubBytes(SlicedState& st)
{
    uint16_t t[8];
    const SlicedState& a = st;
    // Into the tower basis.
    t[0] = a.s[0] ^ a.s[5] ^ a.s[7];
    t[1] = a.s[2];
    t[2] = a.s[2] ^ a.s[3] ^ a.s[4] ^ a.s[5] ^ a.s[6] ^ a.s[7];
    t[3] = a.s[3] ^ a.s[4];
    t[4] = a.s[4] ^ a.s[5] ^ a.s[6];
    t[5] = a.s[1] ^ a.s[4] ^ a.s[6] ^ a.s[7];
    t[6] = a.s[2] ^ a.s[3] ^ a.s[5] ^ a.s[7];
    t[7] = a.s[5] ^ a.s[7];
    InvertTower(t);
    // Back to the AES basis through the affine map; its constant 0x63 sets bits 0, 1, 5, 6.
    st.s[0] = ~(t[0] ^ t[2] ^ t[6]);
    st.s[1] = ~(t[0] ^ t[1] ^ t[2] ^ t[3] ^ t[4] ^ t[5]);
    st.s[2] = t[0] ^ t[3] ^ t[5] ^ t[6];
    st.s[3] = t[0] ^ t[2] ^ t[5];
    st.s[4] = t[0] ^ t[1] ^ t[3] ^ t[4] ^ t[5];
    st.s[5] = ~(t[1] ^ t[2] ^ t[3] ^ t[5] ^ t[6] ^ t[7]);
    st.s[6] = ~(t[4] ^ t[6] ^ t[7]);
    st.s[7] = t[1] ^ t[2];
}

void InvSubBytes(SlicedState& st)
{
    uint16_t t[8];
    // Undo the affine map (constant included, 0x47 in the tower basis: bits 0, 1, 2, 6)
    // and move into the tower basis in one step.
    t[0] = ~(st.s[1] ^ st.s[5] ^ st.s[6]);
    t[1] = ~(st.s[1] ^ st.s[4] ^ st.s[7]);
    t[2] = ~(st.s[1] ^ st.s[4]);
    t[3] = st.s[0] ^ st.s[1] ^ st.s[2] ^ st.s[3] ^ st.s[5] ^ st.s[6];
    t[4] = st.s[0] ^ st.s[1] ^ st.s[2] ^ st.s[4] ^ st.s[5] ^ st.s[6] ^ st.s[7];
    t[5] = st.s[3] ^ st.s[4] ^ st.s[5] ^ st.s[6];
    t[6] = ~(st.s[0] ^ st.s[4] ^ st.s[5] ^ st.s[6]);
    t[7] = st.s[1] ^ st.s[2] ^ st.s[6] ^ st.s[7];
    InvertTower(t);
    // Back to the AES basis.
    st.s[0] = t[0] ^ t[7];
    st.s[1] = t[4] ^ t[5] ^ t[7];
    st.s[2] = t[1];
    st.s[3] = t[1] ^ t[6] ^ t[7];
    st.s[4] = t[1] ^ t[3] ^ t[6] ^ t[7];
    st.s[5] = t[2] ^ t[4] ^ t[6];
    st.s[6] = t[1] ^ t[2] ^ t[3] ^ t[7];
    st.s[7] = t[2] ^ t[4] ^ t[6] ^ t[7];
}

/** Row r of every slice: the byte in column c comes from column (c + r) mod 4. */
void ShiftRows(SlicedState& st)
{
    for (uint16_t& v : st.s) {
        v = uint16_t((v & 0x000F) |
                     ((v >> 1) & 0x0070) | ((v << 3) & 0x0080) |
                     ((v >> 2) & 0x0300) | ((v << 2) & 0x0C00) |
                     ((v >> 3) & 0x1000) | ((v << 1) & 0xE000));
    }
}

/** Row r of every slice: the byte in column c comes from column (c - r) mod 4. */
void InvShiftRows(SlicedState& st)
{
    for (uint16_t& v : st.s) {
        v = uint16_t((v & 0x000F) |
                     ((v >> 3) & 0x0010) | ((v << 1) & 0x00E0) |
                     ((v >> 2) & 0x0300) | ((v << 2) & 0x0C00) |
                     ((v >> 1) & 0x7000) | ((v << 3) & 0x8000));
    }
}

/** Every slice rotated by k rows: row r of the result is row r + k of the input. */
SlicedState RotateRows(const SlicedState& a, int k)
{
    SlicedState r;
    for (int b = 0; b < 8; ++b) r.s[b] = uint16_t((a.s[b] >> (4 * k)) | (a.s[b] << (16 - 4 * k)));
    return r;
}

SlicedState Xor(const SlicedState& a, const SlicedState& b)
{
    SlicedState r;
    for (int i = 0; i < 8; ++i) r.s[i] = a.s[i] ^ b.s[i];
    return r;
}

/** b_r = 2 a_r ^ 3 a_(r+1) ^ a_(r+2) ^ a_(r+3), as 2 (a ^ a_(r+1)) ^ a_(r+1) ^ rot2(a ^ a_(r+1)). */
void MixColumns(SlicedState& st)
{
    const SlicedState r1 = RotateRows(st, 1);
    const SlicedState t = Xor(st, r1);
    st = Xor(Xor(MulX(t), r1), RotateRows(t, 2));
}

/** The inverse polynomial is the forward one times {04}x^2 + {05}: first a_r ^= 4 (a_r ^ a_(r+2)). */
void InvMixColumns(SlicedState& st)
{
    const SlicedState u = Xor(st, RotateRows(st, 2));
    st = Xor(st, MulX(MulX(u)));
    MixColumns(st);
}

void EncryptBlock(const AES256KeySchedule& ks, unsigned char out[16], const unsigned char in[16])
{
    SlicedState st;
    LoadBytes(st, in);
    AddRoundKey(st, ks.rk[0]);
    for (int round = 1; round < ROUNDS; ++round) {
        SubBytes(st);
        ShiftRows(st);
        MixColumns(st);
        AddRoundKey(st, ks.rk[round]);
    }
    SubBytes(st);
    ShiftRows(st);
    AddRoundKey(st, ks.rk[ROUNDS]);
    SaveBytes(out, st);
    memory_cleanse(&st, sizeof(st));
}

void DecryptBlock(const AES256KeySchedule& ks, unsigned char out[16], const unsigned char in[16])
{
    SlicedState st;
    LoadBytes(st, in);
    AddRoundKey(st, ks.rk[ROUNDS]);
    for (int round = ROUNDS - 1; round >= 1; --round) {
        InvShiftRows(st);
        InvSubBytes(st);
        AddRoundKey(st, ks.rk[round]);
        InvMixColumns(st);
    }
    InvShiftRows(st);
    InvSubBytes(st);
    AddRoundKey(st, ks.rk[0]);
    SaveBytes(out, st);
    memory_cleanse(&st, sizeof(st));
}

/** FIPS 197 KeyExpansion for Nk = 8 on slices. A key word is handled as a column state
 *  whose bytes sit in column 0 (bits 0, 4, 8, 12 of each slice). */
void ExpandKey(AES256KeySchedule& ks, const unsigned char key[32])
{
    std::memset(&ks, 0, sizeof(ks));
    for (int i = 0; i < 8; ++i) {
        for (int row = 0; row < 4; ++row) {
            const unsigned byte = key[4 * i + row];
            for (int b = 0; b < 8; ++b) ks.rk[i / 4][b] |= uint16_t(((byte >> b) & 1) << (4 * row + i % 4));
        }
    }
    const auto word = [&](int i) {
        SlicedState w;
        for (int b = 0; b < 8; ++b) w.s[b] = (ks.rk[i / 4][b] >> (i % 4)) & 0x1111;
        return w;
    };

    SlicedState column = word(7);
    SlicedState rcon{{1, 0, 0, 0, 0, 0, 0, 0}}; // 0x01 in row 0
    for (int i = 8; i < 4 * (ROUNDS + 1); ++i) {
        if (i % 8 == 0 || i % 8 == 4) {
            SubBytes(column);
            for (uint16_t& v : column.s) v &= 0x1111; // the empty columns turned into S(0)
        }
        if (i % 8 == 0) {
            column = RotateRows(column, 1);
            column = Xor(column, rcon);
            rcon = MulX(rcon);
        }
        column = Xor(column, word(i - 8));
        for (int b = 0; b < 8; ++b) ks.rk[i / 4][b] |= uint16_t(column.s[b] << (i % 4));
    }
    memory_cleanse(&column, sizeof(column));
}

} // namespace

AES256CBCEncrypt::AES256CBCEncrypt(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn)
    : m_pad(padIn)
{
    ExpandKey(m_schedule, key);
    std::memcpy(m_iv, ivIn, AES_BLOCKSIZE);
}

AES256CBCEncrypt::~AES256CBCEncrypt()
{
    memory_cleanse(m_iv, sizeof(m_iv));
    memory_cleanse(&m_schedule, sizeof(m_schedule));
}

int AES256CBCEncrypt::Encrypt(const unsigned char* data, int size, unsigned char* out) const
{
    // A negative size is a caller error; it is refused like an empty input rather than
    // read as a huge length.
    if (!data || size <= 0 || !out) return 0;
    const int partial = size % AES_BLOCKSIZE;
    if (!m_pad && partial != 0) return 0;
    // The padded length must fit the int that reports it.
    if (m_pad && size / AES_BLOCKSIZE >= std::numeric_limits<int>::max() / AES_BLOCKSIZE) return 0;

    unsigned char chain[AES_BLOCKSIZE];
    std::memcpy(chain, m_iv, AES_BLOCKSIZE);
    int written = 0;
    for (; size - written >= AES_BLOCKSIZE; written += AES_BLOCKSIZE) {
        for (int i = 0; i < AES_BLOCKSIZE; ++i) chain[i] ^= data[written + i];
        EncryptBlock(m_schedule, out + written, chain);
        std::memcpy(chain, out + written, AES_BLOCKSIZE);
    }
    if (m_pad) {
        // PKCS#7: a whole block of 0x10 when the input ends on a block boundary.
        for (int i = 0; i < partial; ++i) chain[i] ^= data[written + i];
        for (int i = partial; i < AES_BLOCKSIZE; ++i) chain[i] ^= static_cast<unsigned char>(AES_BLOCKSIZE - partial);
        EncryptBlock(m_schedule, out + written, chain);
        written += AES_BLOCKSIZE;
    }
    memory_cleanse(chain, sizeof(chain));
    return written;
}

AES256CBCDecrypt::AES256CBCDecrypt(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn)
    : m_pad(padIn)
{
    ExpandKey(m_schedule, key);
    std::memcpy(m_iv, ivIn, AES_BLOCKSIZE);
}

AES256CBCDecrypt::~AES256CBCDecrypt()
{
    memory_cleanse(m_iv, sizeof(m_iv));
    memory_cleanse(&m_schedule, sizeof(m_schedule));
}

int AES256CBCDecrypt::Decrypt(const unsigned char* data, int size, unsigned char* out) const
{
    if (size % AES_BLOCKSIZE != 0 || !data || size <= 0 || !out) return 0;

    const unsigned char* prev = m_iv;
    for (int pos = 0; pos < size; pos += AES_BLOCKSIZE) {
        DecryptBlock(m_schedule, out + pos, data + pos);
        for (int i = 0; i < AES_BLOCKSIZE; ++i) out[pos + i] ^= prev[i];
        prev = data + pos;
    }
    if (!m_pad) return size;

    // Check the padding with masks only: every byte of the last block is examined and
    // no branch depends on its value.
    const unsigned char* last = out + size - AES_BLOCKSIZE;
    uint32_t q = last[AES_BLOCKSIZE - 1];
    uint32_t fail = ((q - 1) >> 31) | ((uint32_t(AES_BLOCKSIZE) - q) >> 31); // q == 0 or q > 16
    q &= fail - 1;                                                            // then q counts as 0
    for (uint32_t j = 0; j < uint32_t(AES_BLOCKSIZE); ++j) {
        const uint32_t in_padding = ((j + q - AES_BLOCKSIZE) >> 31) ^ 1; // j >= 16 - q
        const uint32_t differs = (0u - (last[j] ^ q)) >> 31;
        fail |= in_padding & differs;
    }
    return int((uint32_t(size) - q) & (fail - 1));
}
