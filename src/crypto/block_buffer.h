#ifndef VORLENT_CRYPTO_BLOCK_BUFFER_H
#define VORLENT_CRYPTO_BLOCK_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

/**
 * The write step shared by the Merkle-Damgard hashers: bytes counts everything
 * written, buf holds the bytes % BLOCK pending ones. A partial head is completed in
 * buf, whole blocks are compressed straight from the caller's memory in one call (so
 * a multi-block routine sees them all at once), and the tail is kept in buf.
 * compress(const unsigned char* blocks, size_t count) folds count blocks in.
 */
template <size_t BLOCK, typename Compress>
inline void BlockBufferWrite(unsigned char (&buf)[BLOCK], uint64_t& bytes, const unsigned char* data, size_t len, Compress&& compress)
{
    const unsigned char* end = data + len;
    size_t bufsize = bytes % BLOCK;
    if (bufsize && bufsize + len >= BLOCK) {
        std::memcpy(buf + bufsize, data, BLOCK - bufsize);
        bytes += BLOCK - bufsize;
        data += BLOCK - bufsize;
        compress(buf, 1);
        bufsize = 0;
    }
    if (size_t(end - data) >= BLOCK) {
        const size_t blocks = size_t(end - data) / BLOCK;
        compress(data, blocks);
        data += BLOCK * blocks;
        bytes += BLOCK * blocks;
    }
    if (end > data) {
        std::memcpy(buf + bufsize, data, end - data);
        bytes += end - data;
    }
}

/**
 * Number of padding bytes (0x80, then zeros) that leaves exactly LENGTH_FIELD bytes
 * of room for the length at the end of a block: between 1 and BLOCK.
 */
template <size_t BLOCK, size_t LENGTH_FIELD>
constexpr size_t BlockPaddingSize(uint64_t bytes)
{
    return 1 + ((2 * BLOCK - 1 - LENGTH_FIELD - bytes % BLOCK) % BLOCK);
}

/**
 * Feeds the padding and then the length field of a message of bytes bytes through
 * hasher.Write, so that both are counted like message bytes.
 */
template <size_t BLOCK, size_t LENGTH_FIELD, typename Hasher>
void WriteBlockPadding(Hasher& hasher, uint64_t bytes, const unsigned char (&length)[LENGTH_FIELD])
{
    static constexpr unsigned char pad[BLOCK] = {0x80};
    hasher.Write(pad, BlockPaddingSize<BLOCK, LENGTH_FIELD>(bytes));
    hasher.Write(length, LENGTH_FIELD);
}

#endif // VORLENT_CRYPTO_BLOCK_BUFFER_H
