#ifndef VORLENT_CRYPTO_AES_H
#define VORLENT_CRYPTO_AES_H

#include <cstdint>

// AES-256 (FIPS 197) in CBC mode (SP 800-38A) with optional PKCS#7 padding. The block
// cipher is bit-sliced: no lookups or branches depend on the key or the data.

static constexpr int AES_BLOCKSIZE = 16;
static constexpr int AES256_KEYSIZE = 32;

/** The 15 round keys of AES-256, each as eight 16-bit slices: bit 4r + c of slice b is
 *  bit b of the byte in row r, column c. */
struct AES256KeySchedule {
    uint16_t rk[15][8];
};

/** CBC encryption. Keeps no chaining state: every call starts again from the IV, so
 *  const calls may run on several threads at once. */
class AES256CBCEncrypt
{
public:
    AES256CBCEncrypt(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn);
    ~AES256CBCEncrypt();

    AES256CBCEncrypt(const AES256CBCEncrypt&) = delete;
    AES256CBCEncrypt& operator=(const AES256CBCEncrypt&) = delete;

    /** Encrypt size bytes of data into out and return the bytes written: size with
     *  padding off, (size / 16 + 1) * 16 with padding on (out needs room for that; size +
     *  16 always suffices). Returns 0 and writes nothing for a null pointer, a size that
     *  is not positive, with padding off a size that is not a multiple of 16, or with
     *  padding on a size whose padded length would not fit an int. data and out may be
     *  the same buffer. */
    int Encrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    AES256KeySchedule m_schedule;
    const bool m_pad;
    unsigned char m_iv[AES_BLOCKSIZE];
};

/** CBC decryption; the same threading rules as AES256CBCEncrypt. */
class AES256CBCDecrypt
{
public:
    AES256CBCDecrypt(const unsigned char key[AES256_KEYSIZE], const unsigned char ivIn[AES_BLOCKSIZE], bool padIn);
    ~AES256CBCDecrypt();

    AES256CBCDecrypt(const AES256CBCDecrypt&) = delete;
    AES256CBCDecrypt& operator=(const AES256CBCDecrypt&) = delete;

    /** Decrypt size bytes of data into out (room for size bytes, not overlapping data) and
     *  return the plaintext length. Returns 0 for a null pointer, a size that is not a
     *  positive multiple of 16, or, with padding on, malformed padding; in that last case
     *  out holds all decrypted bytes, which the caller discards. The padding check takes
     *  the same path whatever the bytes are. */
    int Decrypt(const unsigned char* data, int size, unsigned char* out) const;

private:
    AES256KeySchedule m_schedule;
    const bool m_pad;
    unsigned char m_iv[AES_BLOCKSIZE];
};

#endif // VORLENT_CRYPTO_AES_H
