#ifndef VORLENT_CRYPTO_SHA3_H
#define VORLENT_CRYPTO_SHA3_H

#include <span.h>

#include <cstddef>
#include <cstdint>

/** Keccak-f[1600] on 25 lanes, lane (x, y) at index x + 5y. */
void KeccakF(uint64_t (&state)[25]);

/** Streaming SHA3-256; one hasher serves one message. */
class SHA3_256
{
private:
    uint64_t m_state[25] = {0};
    unsigned char m_buffer[8];
    /** Bytes pending in m_buffer (0 to 7). */
    unsigned m_bufsize = 0;
    /** Next rate lane to absorb into (0 to 16). */
    unsigned m_pos = 0;

    static constexpr unsigned RATE_LANES = 136 / 8;

    void AbsorbLane(uint64_t lane);

public:
    static constexpr size_t OUTPUT_SIZE = 32;

    SHA3_256() = default;
    SHA3_256& Write(Span<const unsigned char> data);
    /** output must be exactly OUTPUT_SIZE bytes. The hasher is finished afterwards. */
    SHA3_256& Finalize(Span<unsigned char> output);
};

#endif // VORLENT_CRYPTO_SHA3_H
