#include <crypto/aes.h>

#include <support/cleanse.h>

#include <cstring>

namespace {

// One 16-byte AES state in eight slices: bit 4r + c of s[b] is bit b of the byte in row
// r, column c. Every operation below works on all sixteen bytes at once with plain
// logic, so no memory access or branch depends on secret data.
struct State {
    uint16_t s[8];
};

constexpr int ROUNDS = 14;

void LoadBytes(State& st, const unsigned char* in)
{
    for (int b = 0; b < 8; ++b) st.s[b] = 0;
    for (int k = 0; k < 16; ++k) {
        const int pos = 4 * (k % 4) + k / 4; // block byte k is row k mod 4, column k div 4
        for (int b = 0; b < 8; ++b) st.s[b] |= uint16_t(((in[k] >> b) & 1) << pos);
    }
}

void SaveBytes(unsigned char* out, const State& st)
{
    for (int k = 0; k < 16; ++k) {
        const int pos = 4 * (k % 4) + k / 4;
        unsigned v = 0;
        for (int b = 0; b < 8; ++b) v |= ((st.s[b] >> pos) & 1u) << b;
        out[k] = static_cast<unsigned char>(v);
    }
}

void AddRoundKey(State& st, const uint16_t* rk)
{
    for (int b = 0; b < 8; ++b) st.s[b] ^= rk[b];
}

/** Multiply every byte by x in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1. */
State MulX(const State& a)
{
    State r;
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

/** Reduce a product of up to 15 bit planes modulo x^8 + x^4 + x^3 + x + 1. */
State Reduce(uint16_t p[15])
{
#pragma GCC unroll 7
    for (int k = 14; k >= 8; --k) {
        p[k - 8] ^= p[k];
        p[k - 7] ^= p[k];
        p[k - 5] ^= p[k];
        p[k - 4] ^= p[k];
    }
    State r;
    for (int b = 0; b < 8; ++b) r.s[b] = p[b];
    return r;
}

/** Byte-wise product of two states in GF(2^8). */
State Mul(const State& a, const State& b)
{
    uint16_t p[15] = {};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) p[i + j] ^= a.s[i] & b.s[j];
    }
    return Reduce(p);
}

/** Byte-wise square, squared `times` times over; squaring is linear in GF(2^8). */
State Square(State a, int times)
{
    for (int t = 0; t < times; ++t) {
        uint16_t p[15] = {};
#pragma GCC unroll 8
        for (int i = 0; i < 8; ++i) p[2 * i] = a.s[i];
        a = Reduce(p);
    }
    return a;
}

/** The non-linear middle shared by both directions: x^254, which is the inverse of every
 *  non-zero byte and maps 0 to 0. */
State Invert(const State& x)
{
    const State x2 = Square(x, 1);
    const State x3 = Mul(x2, x);
    const State x12 = Square(x3, 2);
    const State x15 = Mul(x12, x3);
    const State x240 = Square(x15, 4);
    const State x252 = Mul(x240, x12);
    return Mul(x252, x2);
}

/** SubBytes: inversion, then the affine output layer
 *  b_i = a_i ^ a_(i+4) ^ a_(i+5) ^ a_(i+6) ^ a_(i+7) ^ bit i of 0x63. */
void SubBytes(State& st)
{
    const State a = Invert(st);
    for (int i = 0; i < 8; ++i) {
        st.s[i] = a.s[i] ^ a.s[(i + 4) % 8] ^ a.s[(i + 5) % 8] ^ a.s[(i + 6) % 8] ^ a.s[(i + 7) % 8];
    }
    // The constant 0x63 sets bits 0, 1, 5 and 6.
    st.s[0] = ~st.s[0];
    st.s[1] = ~st.s[1];
    st.s[5] = ~st.s[5];
    st.s[6] = ~st.s[6];
}

/** InvSubBytes: the inverse affine input layer
 *  a_i = b_(i+2) ^ b_(i+5) ^ b_(i+7) ^ bit i of 0x05, then the same inversion. */
void InvSubBytes(State& st)
{
    State a;
    for (int i = 0; i < 8; ++i) a.s[i] = st.s[(i + 2) % 8] ^ st.s[(i + 5) % 8] ^ st.s[(i + 7) % 8];
    a.s[0] = ~a.s[0];
    a.s[2] = ~a.s[2];
    st = Invert(a);
}

/** Row r of every slice: the byte in column c comes from column (c + r) mod 4. */
void ShiftRows(State& st)
{
    for (uint16_t& v : st.s) {
        v = uint16_t((v & 0x000F) |
                     ((v >> 1) & 0x0070) | ((v << 3) & 0x0080) |
                     ((v >> 2) & 0x0300) | ((v << 2) & 0x0C00) |
                     ((v >> 3) & 0x1000) | ((v << 1) & 0xE000));
    }
}

/** Row r of every slice: the byte in column c comes from column (c - r) mod 4. */
void InvShiftRows(State& st)
{
    for (uint16_t& v : st.s) {
        v = uint16_t((v & 0x000F) |
                     ((v >> 3) & 0x0010) | ((v << 1) & 0x00E0) |
                     ((v >> 2) & 0x0300) | ((v << 2) & 0x0C00) |
                     ((v >> 1) & 0x7000) | ((v << 3) & 0x8000));
    }
}

/** Every slice rotated by k rows: row r of the result is row r + k of the input. */
State RotateRows(const State& a, int k)
{
    State r;
    for (int b = 0; b < 8; ++b) r.s[b] = uint16_t((a.s[b] >> (4 * k)) | (a.s[b] << (16 - 4 * k)));
    return r;
}

State Xor(const State& a, const State& b)
{
    State r;
    for (int i = 0; i < 8; ++i) r.s[i] = a.s[i] ^ b.s[i];
    return r;
}

/** b_r = 2 a_r ^ 3 a_(r+1) ^ a_(r+2) ^ a_(r+3), as 2 (a ^ a_(r+1)) ^ a_(r+1) ^ rot2(a ^ a_(r+1)). */
void MixColumns(State& st)
{
    const State r1 = RotateRows(st, 1);
    const State t = Xor(st, r1);
    st = Xor(Xor(MulX(t), r1), RotateRows(t, 2));
}

/** The inverse polynomial is the forward one times {04}x^2 + {05}: first a_r ^= 4 (a_r ^ a_(r+2)). */
void InvMixColumns(State& st)
{
    const State u = Xor(st, RotateRows(st, 2));
    st = Xor(st, MulX(MulX(u)));
    MixColumns(st);
}

void EncryptBlock(const AES256KeySchedule& ks, unsigned char out[16], const unsigned char in[16])
{
    State st;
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
    State st;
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
        State w;
        for (int b = 0; b < 8; ++b) w.s[b] = (ks.rk[i / 4][b] >> (i % 4)) & 0x1111;
        return w;
    };

    State column = word(7);
    State rcon{{1, 0, 0, 0, 0, 0, 0, 0}}; // 0x01 in row 0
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

    unsigned char chain[AES_BLOCKSIZE];
    std::memcpy(chain, m_iv, AES_BLOCKSIZE);
    int written = 0;
    for (; written + AES_BLOCKSIZE <= size; written += AES_BLOCKSIZE) {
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
