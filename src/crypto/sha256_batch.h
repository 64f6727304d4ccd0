#ifndef VORLENT_CRYPTO_SHA256_BATCH_H
#define VORLENT_CRYPTO_SHA256_BATCH_H

// SHA256DBatch written once over the compression that runs it. An engine is a type with
//   State                                   one message's chaining state, in whatever form suits it;
//   static State Initial();
//   static void Digest(const State&, unsigned char* out);   32 big-endian bytes
//   static void Compress(State&, const unsigned char* blocks, size_t count);
//   LANES                                   1, or the number of messages Wide hashes side by side;
//   Wide                                    for LANES > 1: the states of all lanes, with
//       static constexpr size_t MIN_BUSY;   fewer busy lanes than this are cheaper one at a time
//       State Get(size_t lane) const;
//       void Restart(size_t lane);          the lane's state back to Initial()
//       void Compress(const unsigned char* const (&runs)[LANES], size_t count);
//                                           count consecutive blocks from each run, every lane
// Like sha256_rounds.h, everything here has internal linkage: the header is compiled into
// units with different instruction-set flags.

#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/sha256_impl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sha256_batch {
namespace {

/**
 * One message's first hash in progress. It hands out its blocks a run at a time: whole blocks
 * straight from a piece where one holds them, otherwise one or two blocks assembled in buf (a
 * block spanning pieces, or the tail with its padding). The chaining state is kept by the caller.
 */
class Lane
{
public:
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
        RefillMessage();
    }

    void Consume(size_t blocks)
    {
        run += 64 * blocks;
        run_blocks -= blocks;
    }

    /** Once the run is used up: set the next one, or return false when the message is done. */
    bool Refill()
    {
        if (m_last_run) return false;
        RefillMessage();
        return true;
    }

    /** Where the message's digest goes. */
    unsigned char* Out() const { return m_out; }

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

/** Compress the lane's blocks alone, from st, until its digest is written. */
template <typename Engine>
void FinishAlone(Lane& lane, typename Engine::State st)
{
    do {
        Engine::Compress(st, lane.run, lane.run_blocks);
        lane.Consume(lane.run_blocks);
    } while (lane.Refill());
    Engine::Digest(st, lane.Out());
}

/** The Wide of an engine that has Compress2(State&, State&, blocks0, blocks1, count). */
template <typename Engine>
struct StatePair {
    static constexpr size_t MIN_BUSY = 2;
    typename Engine::State states[2];

    typename Engine::State Get(size_t lane) const { return states[lane]; }
    void Restart(size_t lane) { states[lane] = Engine::Initial(); }
    void Compress(const unsigned char* const (&runs)[2], size_t count)
    {
        Engine::Compress2(states[0], states[1], runs[0], runs[1], count);
    }
};

/** The one-way engine on whatever the compression slot holds. */
struct SlotEngine {
    static constexpr size_t LANES = 1;
    struct State {
        uint32_t words[8];
    };
    static State Initial()
    {
        State st;
        std::memcpy(st.words, sha256_rounds::IV, sizeof(st.words));
        return st;
    }
    static void Digest(const State& st, unsigned char* out)
    {
        for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, st.words[i]);
    }
    static void Compress(State& st, const unsigned char* blocks, size_t count) { g_sha256_transform(st.words, blocks, count); }
};

/** Replace each of the count 32-byte digests at out by its own SHA-256. */
template <typename Engine>
void HashDigests(unsigned char* out, size_t count)
{
    // The padding and bit length of a 32-byte message.
    static constexpr unsigned char PADDING_32[32] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00};
    constexpr size_t N = Engine::LANES;
    alignas(64) unsigned char blocks[N][64];
    for (auto& block : blocks) std::memcpy(block + 32, PADDING_32, 32);
    size_t i = 0;
    if constexpr (N > 1) {
        using Wide = typename Engine::Wide;
        // A short last group leaves its spare lanes hashing copies of its first digest.
        Wide wide;
        for (; count - i >= Wide::MIN_BUSY; i += std::min(N, count - i)) {
            const size_t group = std::min(N, count - i);
            const unsigned char* runs[N];
            for (size_t j = 0; j < N; ++j) {
                std::memcpy(blocks[j], out + 32 * (i + (j < group ? j : 0)), 32);
                runs[j] = blocks[j];
                wide.Restart(j);
            }
            wide.Compress(runs, 1);
            for (size_t j = 0; j < group; ++j) Engine::Digest(wide.Get(j), out + 32 * (i + j));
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
    // messages' lanes never wait on a one-block second hash, and those group up perfectly.
    size_t next = 0;
    auto take_next = [&](Lane& lane) {
        if (next == count) return false;
        lane.Start(messages[next], out + 32 * next);
        ++next;
        return true;
    };
    constexpr size_t N = Engine::LANES;
    Lane lanes[N];
    if constexpr (N > 1) {
        using Wide = typename Engine::Wide;
        if (count >= Wide::MIN_BUSY) {
            // Whenever a lane's message ends it takes the next one, so all stay busy until the
            // list runs out.
            Wide wide;
            bool busy[N];
            size_t busy_count = 0;
            for (size_t j = 0; j < N; ++j) {
                busy[j] = take_next(lanes[j]);
                wide.Restart(j);
                busy_count += busy[j];
            }
            while (busy_count >= Wide::MIN_BUSY) {
                size_t blocks = SIZE_MAX;
                const unsigned char* spare = nullptr;
                for (size_t j = 0; j < N; ++j) {
                    if (!busy[j]) continue;
                    blocks = std::min(blocks, lanes[j].run_blocks);
                    spare = lanes[j].run;
                }
                // Idle lanes hash a copy of a busy lane's blocks; their states are never read.
                const unsigned char* runs[N];
                for (size_t j = 0; j < N; ++j) runs[j] = busy[j] ? lanes[j].run : spare;
                wide.Compress(runs, blocks);
                for (size_t j = 0; j < N; ++j) {
                    if (!busy[j]) continue;
                    lanes[j].Consume(blocks);
                    if (lanes[j].run_blocks || lanes[j].Refill()) continue;
                    Engine::Digest(wide.Get(j), lanes[j].Out());
                    busy[j] = take_next(lanes[j]);
                    if (busy[j]) {
                        wide.Restart(j);
                    } else {
                        --busy_count;
                    }
                }
            }
            // The list has run out; the lanes still busy finish their messages alone.
            for (size_t j = 0; j < N; ++j) {
                if (busy[j]) FinishAlone<Engine>(lanes[j], wide.Get(j));
            }
        }
    }
    while (take_next(lanes[0])) FinishAlone<Engine>(lanes[0], Engine::Initial());
    HashDigests<Engine>(out, count);
}

} // namespace
} // namespace sha256_batch

#endif // VORLENT_CRYPTO_SHA256_BATCH_H
