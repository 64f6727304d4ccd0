#ifndef VORLENT_CRYPTO_SHA256_BATCH_H
#define VORLENT_CRYPTO_SHA256_BATCH_H

// SHA256DBatch written once over the compression that runs it. An engine is a type with
//   State                                   the chaining state, in whatever form suits it;
//   static State Initial();
//   static void Digest(const State&, unsigned char* out);   32 big-endian bytes
//   static void Compress(State&, const unsigned char* blocks, size_t count);
//   LANES                                   1, or 2 for an engine that also has
//   static void Compress2(State&, State&, const unsigned char* blocks0, const unsigned char* blocks1, size_t count);
// Like sha256_rounds.h, everything here has internal linkage: the header is compiled into
// units with different instruction-set flags.

#include <crypto/common.h>
#include <crypto/sha256.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sha256_batch {
namespace {

/**
 * One message's first hash in progress. It hands out its blocks a run at a time: whole blocks
 * straight from a piece where one holds them, otherwise one or two blocks assembled in buf (a
 * block spanning pieces, or the tail with its padding).
 */
template <typename Engine>
class Lane
{
public:
    typename Engine::State state;
    const unsigned char* run{nullptr}; //!< the next blocks to compress
    size_t run_blocks{0};

    void Start(const SHA256Message& message, unsigned char* out)
    {
        m_message = &message;
        m_out = out;
        m_piece = 0;
        m_offset = 0;
        m_bytes = 0;
        for (const auto& piece : message.pieces) m_bytes += piece.size;
        m_last_run = false;
        state = Engine::Initial();
        RefillMessage();
    }

    void Consume(size_t blocks)
    {
        run += 64 * blocks;
        run_blocks -= blocks;
    }

    /** Once the run is used up: set the next one, or write the message's digest and return false. */
    bool Refill()
    {
        if (m_last_run) {
            Engine::Digest(state, m_out);
            return false;
        }
        RefillMessage();
        return true;
    }

private:

    const SHA256Message* m_message{nullptr};
    unsigned char* m_out{nullptr};
    size_t m_piece{0};  //!< the piece the next unread byte is in
    size_t m_offset{0}; //!< and its position there
    uint64_t m_bytes{0};
    bool m_last_run{false}; //!< the run holds the padding
    alignas(16) unsigned char m_buf[128];

    void SetRun(const unsigned char* blocks, size_t count)
    {
        run = blocks;
        run_blocks = count;
    }

    void RefillMessage()
    {
        const auto& pieces = m_message->pieces;
        while (m_piece < SHA256Message::MAX_PIECES && m_offset == pieces[m_piece].size) {
            ++m_piece;
            m_offset = 0;
        }
        if (m_piece < SHA256Message::MAX_PIECES && pieces[m_piece].size - m_offset >= 64) {
            const size_t blocks = (pieces[m_piece].size - m_offset) / 64;
            SetRun(pieces[m_piece].data + m_offset, blocks);
            m_offset += 64 * blocks;
            return;
        }
        size_t used = 0;
        while (m_piece < SHA256Message::MAX_PIECES && used < 64) {
            const size_t take = std::min(64 - used, pieces[m_piece].size - m_offset);
            if (take) std::memcpy(m_buf + used, pieces[m_piece].data + m_offset, take);
            used += take;
            m_offset += take;
            if (m_offset == pieces[m_piece].size) {
                ++m_piece;
                m_offset = 0;
            }
        }
        if (used == 64) {
            SetRun(m_buf, 1);
            return;
        }
        // The end of the message: 0x80, zeros, and the bit length in the last 8 bytes.
        const size_t blocks = used + 1 + 8 <= 64 ? 1 : 2;
        m_buf[used] = 0x80;
        std::memset(m_buf + used + 1, 0, 64 * blocks - 8 - used - 1);
        WriteBE64(m_buf + 64 * blocks - 8, m_bytes << 3);
        SetRun(m_buf, blocks);
        m_last_run = true;
    }
};

/** Compress the lane's blocks alone until its digest is written. */
template <typename Engine>
void FinishAlone(Lane<Engine>& lane)
{
    do {
        Engine::Compress(lane.state, lane.run, lane.run_blocks);
        lane.Consume(lane.run_blocks);
    } while (lane.Refill());
}

/** Replace each of the count 32-byte digests at out by its own SHA-256. */
template <typename Engine>
void HashDigests(unsigned char* out, size_t count)
{
    // The padding and bit length of a 32-byte message.
    static constexpr unsigned char PADDING_32[32] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
    alignas(16) unsigned char blocks[2][64];
    std::memcpy(blocks[0] + 32, PADDING_32, 32);
    std::memcpy(blocks[1] + 32, PADDING_32, 32);
    size_t i = 0;
    if constexpr (Engine::LANES == 2) {
        for (; i + 2 <= count; i += 2) {
            std::memcpy(blocks[0], out + 32 * i, 32);
            std::memcpy(blocks[1], out + 32 * (i + 1), 32);
            auto first = Engine::Initial(), second = Engine::Initial();
            Engine::Compress2(first, second, blocks[0], blocks[1], 1);
            Engine::Digest(first, out + 32 * i);
            Engine::Digest(second, out + 32 * (i + 1));
        }
    }
    for (; i < count; ++i) {
        std::memcpy(blocks[0], out + 32 * i, 32);
        auto st = Engine::Initial();
        Engine::Compress(st, blocks[0], 1);
        Engine::Digest(st, out + 32 * i);
    }
}

template <typename Engine>
void DoubleBatch(unsigned char* out, const SHA256Message* messages, size_t count)
{
    // First every message's hash into out, then the hash of each of those in place: the
    // messages' lanes never wait on a one-block second hash, and those pair up perfectly.
    size_t next = 0;
    auto take_next = [&](Lane<Engine>& lane) {
        if (next == count) return false;
        lane.Start(messages[next], out + 32 * next);
        ++next;
        return true;
    };
    Lane<Engine> lanes[2];
    if constexpr (Engine::LANES == 2) {
        if (count >= 2) {
            // Whenever a lane's message ends it takes the next one, so both stay busy until
            // the list runs out.
            take_next(lanes[0]);
            take_next(lanes[1]);
            bool busy[2] = {true, true};
            while (busy[0] && busy[1]) {
                const size_t blocks = std::min(lanes[0].run_blocks, lanes[1].run_blocks);
                Engine::Compress2(lanes[0].state, lanes[1].state, lanes[0].run, lanes[1].run, blocks);
                for (int i = 0; i < 2; ++i) {
                    lanes[i].Consume(blocks);
                    if (lanes[i].run_blocks == 0 && !lanes[i].Refill()) busy[i] = take_next(lanes[i]);
                }
            }
            // The list has run out; the other lane finishes its message alone.
            for (int i = 0; i < 2; ++i) {
                if (busy[i]) FinishAlone(lanes[i]);
            }
        }
    }
    while (take_next(lanes[0])) FinishAlone(lanes[0]);
    HashDigests<Engine>(out, count);
}

} // namespace
} // namespace sha256_batch

#endif // VORLENT_CRYPTO_SHA256_BATCH_H
