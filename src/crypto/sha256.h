#ifndef VORLENT_CRYPTO_SHA256_H
#define VORLENT_CRYPTO_SHA256_H

#include <cstddef>
#include <cstdint>
#include <string>

/**
 * Streaming SHA-256. A plain value: copying it forks the computation. Write may
 * be called any number of times; Finalize pads and writes the digest but does
 * not reset, so Reset before reusing the object. One thread at a time.
 */
class CSHA256
{
private:
    uint32_t s[8];
    unsigned char buf[64];
    uint64_t bytes{0}; //!< everything fed so far, padding and length included

public:
    static constexpr size_t OUTPUT_SIZE = 32;

    CSHA256();
    CSHA256& Write(const unsigned char* data, size_t len);
    void Finalize(unsigned char hash[OUTPUT_SIZE]);
    CSHA256& Reset();
};

/**
 * For each of the blocks 64-byte inputs at in, write SHA-256(SHA-256(input)) to
 * the next 32 bytes at out. out may equal in (merkle levels are hashed in place).
 */
void SHA256D64(unsigned char* out, const unsigned char* in, size_t blocks);

/**
 * One message for SHA256DBatch: the concatenation of its pieces, in order. Pieces left at
 * size 0 are skipped (their data may be null).
 */
struct SHA256Message {
    static constexpr size_t MAX_PIECES = 3;
    struct Piece {
        const unsigned char* data{nullptr};
        size_t size{0};
    };
    Piece pieces[MAX_PIECES]{};
};

/**
 * For each of the count messages, write SHA-256(SHA-256(message)) to the next 32 bytes at out.
 * Equal to hashing them one at a time, only faster where several can be hashed side by side.
 * out must not overlap the message bytes.
 */
void SHA256DBatch(unsigned char* out, const SHA256Message* messages, size_t count);

namespace sha256_implementation {
/** Which optimised routines SHA256AutoDetect may choose. Other bits are ignored. */
enum UseImplementation : uint8_t {
    USE_SSE4 = 1 << 0,  //!< SSE4 compression and SSE4.1 4-way; also required by the others
    USE_AVX2 = 1 << 1,  //!< AVX2 8-way; also the AVX-512 16-lane message batch
    USE_SHANI = 1 << 2, //!< SHA-NI compression, 2-way message batch and 2-way 64-byte double hash
    USE_ALL = USE_SSE4 | USE_AVX2 | USE_SHANI,
};
} // namespace sha256_implementation

/**
 * Choose the fastest SHA-256 routines this processor and operating system allow
 * within use, install them process-wide and prove them against stored answers
 * (a failure aborts). Returns the name of the choice, e.g. "x86_shani(1way,2way)".
 * Call once at start-up, before other threads hash: the slots are written
 * without synchronisation.
 */
std::string SHA256AutoDetect(sha256_implementation::UseImplementation use);

#endif // VORLENT_CRYPTO_SHA256_H
