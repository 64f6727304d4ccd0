#ifndef VORLENT_CRYPTO_POLY1305_H
#define VORLENT_CRYPTO_POLY1305_H

#include <span.h>

#include <cassert>
#include <cstddef>
#include <cstdint>

// The Poly1305 one-time authenticator of RFC 8439: a key authenticates one message only.

namespace poly1305_donna {

/** State of one MAC computation in 26-bit limbs. */
struct poly1305_context {
    uint32_t r[5];             // clamped first key half
    uint32_t h[5];             // accumulator
    uint32_t pad[4];           // second key half, added at the end
    size_t leftover;           // bytes waiting in buffer, 0 to 15 between calls
    unsigned char buffer[16];  // a partial block
    unsigned char final;       // set while the padded last partial block is processed
};

/** Start a computation under a 32-byte key. */
void poly1305_init(poly1305_context* st, const unsigned char key[32]) noexcept;
/** Feed message bytes; any count, any number of calls. */
void poly1305_update(poly1305_context* st, const unsigned char* m, size_t bytes) noexcept;
/** Write the 16-byte tag and wipe r, h and pad; the context is not used afterwards. */
void poly1305_finish(poly1305_context* st, unsigned char mac[16]) noexcept;

} // namespace poly1305_donna

/** One-shot Poly1305: construct with the key, Update any number of times, Finalize once. */
class Poly1305
{
    poly1305_donna::poly1305_context m_ctx;

public:
    static constexpr unsigned KEYLEN = 32;
    static constexpr unsigned TAGLEN = 16;

    explicit Poly1305(Span<const std::byte> key) noexcept
    {
        assert(key.size() == KEYLEN);
        poly1305_donna::poly1305_init(&m_ctx, UCharCast(key.data()));
    }

    Poly1305& Update(Span<const std::byte> msg) noexcept
    {
        poly1305_donna::poly1305_update(&m_ctx, UCharCast(msg.data()), msg.size());
        return *this;
    }

    void Finalize(Span<std::byte> out) noexcept
    {
        assert(out.size() == TAGLEN);
        poly1305_donna::poly1305_finish(&m_ctx, UCharCast(out.data()));
    }
};

#endif // VORLENT_CRYPTO_POLY1305_H
