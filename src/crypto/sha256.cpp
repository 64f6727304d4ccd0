#include <crypto/sha256.h>

#include <compat/cpuid.h>
#include <crypto/block_buffer.h>
#include <crypto/common.h>
#include <crypto/sha256_impl.h>
#include <crypto/sha256_rounds.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace sha256_standard {
namespace {
using namespace sha256_rounds;

Block<uint32_t> LoadBlock(const unsigned char* p)
{
    return {ReadBE32(p), ReadBE32(p + 4), ReadBE32(p + 8), ReadBE32(p + 12),
            ReadBE32(p + 16), ReadBE32(p + 20), ReadBE32(p + 24), ReadBE32(p + 28),
            ReadBE32(p + 32), ReadBE32(p + 36), ReadBE32(p + 40), ReadBE32(p + 44),
            ReadBE32(p + 48), ReadBE32(p + 52), ReadBE32(p + 56), ReadBE32(p + 60)};
}
} // namespace

void Transform(uint32_t* state, const unsigned char* data, size_t count)
{
    State<uint32_t> s{state[0], state[1], state[2], state[3], state[4], state[5], state[6], state[7]};
    for (size_t i = 0; i < count; ++i, data += 64) Compress(s, LoadBlock(data));
    const uint32_t words[8] = {s.a, s.b, s.c, s.d, s.e, s.f, s.g, s.h};
    std::memcpy(state, words, sizeof(words));
}

void TransformD64(unsigned char* out, const unsigned char* in)
{
    const State<uint32_t> s = DoubleHash64(LoadBlock(in));
    WriteBE32(out, s.a);
    WriteBE32(out + 4, s.b);
    WriteBE32(out + 8, s.c);
    WriteBE32(out + 12, s.d);
    WriteBE32(out + 16, s.e);
    WriteBE32(out + 20, s.f);
    WriteBE32(out + 24, s.g);
    WriteBE32(out + 28, s.h);
}
} // namespace sha256_standard

// Static initial values: hashing works before (and without) SHA256AutoDetect.
SHA256TransformFn g_sha256_transform = sha256_standard::Transform;
SHA256Transform2WayFn g_sha256_transform_2way = nullptr;
SHA256TransformD64Fn g_sha256_transform_d64 = sha256_standard::TransformD64;
SHA256TransformD64Fn g_sha256_transform_d64_2way = nullptr;
SHA256TransformD64Fn g_sha256_transform_d64_4way = nullptr;
SHA256TransformD64Fn g_sha256_transform_d64_8way = nullptr;

CSHA256::CSHA256()
{
    Reset();
}

CSHA256& CSHA256::Reset()
{
    std::memcpy(s, sha256_rounds::IV, sizeof(s));
    bytes = 0;
    return *this;
}

CSHA256& CSHA256::Write(const unsigned char* data, size_t len)
{
    BlockBufferWrite(buf, bytes, data, len, [this](const unsigned char* blocks, size_t count) { g_sha256_transform(s, blocks, count); });
    return *this;
}

void CSHA256::Finalize(unsigned char hash[OUTPUT_SIZE])
{
    unsigned char sizedesc[8];
    WriteBE64(sizedesc, bytes << 3);
    WriteBlockPadding<64>(*this, bytes, sizedesc);
    for (int i = 0; i < 8; ++i) WriteBE32(hash + 4 * i, s[i]);
}

void SHA256D64(unsigned char* out, const unsigned char* in, size_t blocks)
{
    // Widest routine first. out advances half as fast as in, so every call
    // overwrites only input that has already been consumed.
    if (g_sha256_transform_d64_8way) {
        while (blocks >= 8) {
            g_sha256_transform_d64_8way(out, in);
            out += 256;
            in += 512;
            blocks -= 8;
        }
    }
    if (g_sha256_transform_d64_4way) {
        while (blocks >= 4) {
            g_sha256_transform_d64_4way(out, in);
            out += 128;
            in += 256;
            blocks -= 4;
        }
    }
    if (g_sha256_transform_d64_2way) {
        while (blocks >= 2) {
            g_sha256_transform_d64_2way(out, in);
            out += 64;
            in += 128;
            blocks -= 2;
        }
    }
    while (blocks) {
        g_sha256_transform_d64(out, in);
        out += 32;
        in += 64;
        --blocks;
    }
}

namespace {
/**
 * One message's double hash in progress. It hands out its blocks a run at a time: whole blocks
 * straight from a piece where one holds them, otherwise one or two blocks assembled in buf (a
 * block spanning pieces, the tail with its padding, the 32-byte second message).
 */
class DoubleHashLane
{
public:
    uint32_t state[8];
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
        m_phase = Phase::MESSAGE;
        std::memcpy(state, sha256_rounds::IV, sizeof(state));
        Refill();
    }

    void Consume(size_t blocks)
    {
        run += 64 * blocks;
        run_blocks -= blocks;
    }

    /** Once the run is used up: set the next one, or write the digest and return false. */
    bool Refill()
    {
        switch (m_phase) {
        case Phase::MESSAGE:
            RefillMessage();
            return true;
        case Phase::FIRST_DONE:
            for (int i = 0; i < 8; ++i) WriteBE32(m_buf + 4 * i, state[i]);
            std::memcpy(m_buf + 32, PADDING_32, sizeof(PADDING_32));
            std::memcpy(state, sha256_rounds::IV, sizeof(state));
            SetRun(m_buf, 1);
            m_phase = Phase::SECOND_DONE;
            return true;
        case Phase::SECOND_DONE:
            for (int i = 0; i < 8; ++i) WriteBE32(m_out + 4 * i, state[i]);
            return false;
        }
        return false;
    }

private:
    enum class Phase { MESSAGE, FIRST_DONE, SECOND_DONE };
    // The padding and bit length of a 32-byte message.
    static constexpr unsigned char PADDING_32[32] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00};

    const SHA256Message* m_message{nullptr};
    unsigned char* m_out{nullptr};
    size_t m_piece{0};  //!< the piece the next unread byte is in
    size_t m_offset{0}; //!< and its position there
    uint64_t m_bytes{0};
    Phase m_phase{Phase::MESSAGE};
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
        m_phase = Phase::FIRST_DONE;
    }
};

/** Compress the lane's blocks one message stream at a time until its digest is written. */
void FinishAlone(DoubleHashLane& lane)
{
    do {
        g_sha256_transform(lane.state, lane.run, lane.run_blocks);
        lane.Consume(lane.run_blocks);
    } while (lane.Refill());
}
} // namespace

void SHA256DBatch(unsigned char* out, const SHA256Message* messages, size_t count)
{
    size_t next = 0;
    auto take_next = [&](DoubleHashLane& lane) {
        if (next == count) return false;
        lane.Start(messages[next], out + 32 * next);
        ++next;
        return true;
    };
    DoubleHashLane lanes[2];
    if (g_sha256_transform_2way && count >= 2) {
        // Whenever a lane's message ends (its second hash included) it takes the next one, so
        // both stay busy until the list runs out.
        take_next(lanes[0]);
        take_next(lanes[1]);
        bool busy[2] = {true, true};
        while (busy[0] && busy[1]) {
            const size_t blocks = std::min(lanes[0].run_blocks, lanes[1].run_blocks);
            g_sha256_transform_2way(lanes[0].state, lanes[1].state, lanes[0].run, lanes[1].run, blocks);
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
    while (take_next(lanes[0])) FinishAlone(lanes[0]);
}

namespace sha256_implementation {
namespace {
// Known answers, generated by tools/gen_sha256_selftest.py. The text sits one
// byte past a 16-byte boundary so every routine is proved on unaligned input.
alignas(16) constexpr char SELFTEST_TEXT[] =
    "-"
    "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do "
    "eiusmod tempor incididunt ut labore et dolore magna aliqua. Et m"
    "olestie ac feugiat sed lectus vestibulum mattis ullamcorper. Mor"
    "bi blandit cursus risus at ultrices mi tempus imperdiet nulla. N"
    "unc congue nisi vita suscipit tellus mauris. Imperdiet proin fer"
    "mentum leo vel orci. Massa tempor nec feugiat nisl pretium fusce"
    " id velit. Telus in metus vulputate eu scelerisque felis. Mi tem"
    "pus imperdiet nulla malesuada pellentesque. Tristique magna sit.";
static_assert(sizeof(SELFTEST_TEXT) == 1 + 512 + 1);
const unsigned char* const SELFTEST_INPUT = reinterpret_cast<const unsigned char*>(SELFTEST_TEXT) + 1;

// Row i: the state after compressing the first i blocks, no padding.
constexpr uint32_t SELFTEST_STATES[9][8] = {
    {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
    {0x91f8ec6b, 0x4da10fe3, 0x1c9c292c, 0x45e18185, 0x435cc111, 0x3ca26f09, 0xeb954cae, 0x402a7069},
    {0xcabea5ac, 0x374fb97c, 0x182ad996, 0x7bd69cbf, 0x450ff900, 0xc1d2be8a, 0x6a41d505, 0xe6212dc3},
    {0xbcff09d6, 0x3e76f36e, 0x3ecb2501, 0x78866e97, 0xe1c1e2fd, 0x32f4eaff, 0x8aa6c4e5, 0xdfc024bc},
    {0xa08c5d94, 0x0a862f93, 0x6b7f2f40, 0x8f9fae76, 0x6d40439f, 0x79dcee0c, 0x3e39ff3a, 0xdc3bdbb1},
    {0x216a0895, 0x9f1a3662, 0xe99946f9, 0x87ba4364, 0x0fb5db2c, 0x12bed3d3, 0x6689c0c7, 0x292f1b04},
    {0xca3067f8, 0xbc8c2656, 0x37cb7e0d, 0x9b6b8b0f, 0x46dc380b, 0xf1287f57, 0xc42e4b23, 0x3fefe94d},
    {0x3e4c4039, 0xbb6fca8c, 0x6f27d2f7, 0x301e44a4, 0x8352ba14, 0x5769ce37, 0x48a1155f, 0xc0e1c4c6},
    {0xfe2fa9dd, 0x69d0862b, 0x1ae0db23, 0x471f9244, 0xf55c0145, 0xc30f9c3b, 0x40a84ea0, 0x5b8a266c},
};

// Block j's double hash at 32 * j.
constexpr unsigned char SELFTEST_D64[256] = {
    0x09, 0x3a, 0xc4, 0xd0, 0x0f, 0xf7, 0x57, 0xe1, 0x72, 0x85, 0x79, 0x42, 0xfe, 0xe7, 0xe0, 0xa0,
    0xfc, 0x52, 0xd7, 0xdb, 0x07, 0x63, 0x45, 0xfb, 0x53, 0x14, 0x7d, 0x17, 0x22, 0x86, 0xf0, 0x52,
    0x48, 0xb6, 0x11, 0x9e, 0x6e, 0x48, 0x81, 0x6d, 0xcc, 0x57, 0x1f, 0xb2, 0x97, 0xa8, 0xd5, 0x25,
    0x9b, 0x82, 0xaa, 0x89, 0xe2, 0xfd, 0x2d, 0x56, 0xe8, 0x28, 0x83, 0x0b, 0xe2, 0xfa, 0x53, 0xb7,
    0xd6, 0x6b, 0x07, 0x85, 0x83, 0xb0, 0x10, 0xa2, 0xf5, 0x51, 0x3c, 0xf9, 0x60, 0x03, 0xab, 0x45,
    0x6c, 0x15, 0x6e, 0xef, 0xb5, 0xac, 0x3e, 0x6c, 0xdf, 0xb4, 0x92, 0x22, 0x2d, 0xce, 0xbf, 0x3e,
    0xe9, 0xe5, 0xf6, 0x29, 0x0e, 0x01, 0x4f, 0xd2, 0xd4, 0x45, 0x65, 0xb3, 0xbb, 0xf2, 0x4c, 0x16,
    0x37, 0x50, 0x3c, 0x6e, 0x49, 0x8c, 0x5a, 0x89, 0x2b, 0x1b, 0xab, 0xc4, 0x37, 0xd1, 0x46, 0xe9,
    0x3d, 0x0e, 0x85, 0xa2, 0x50, 0x73, 0xa1, 0x5e, 0x54, 0x37, 0xd7, 0x94, 0x17, 0x56, 0xc2, 0xd8,
    0xe5, 0x9f, 0xed, 0x4e, 0xae, 0x15, 0x42, 0x06, 0x0d, 0x74, 0x74, 0x5e, 0x24, 0x30, 0xce, 0xd1,
    0x9e, 0x50, 0xa3, 0x9a, 0xb8, 0xf0, 0x4a, 0x57, 0x69, 0x78, 0x67, 0x12, 0x84, 0x58, 0xbe, 0xc7,
    0x36, 0xaa, 0xee, 0x7c, 0x64, 0xa3, 0x76, 0xec, 0xff, 0x55, 0x41, 0x00, 0x2a, 0x44, 0x68, 0x4d,
    0xb6, 0x53, 0x9e, 0x1c, 0x95, 0xb7, 0xca, 0xdc, 0x7f, 0x7d, 0x74, 0x27, 0x5c, 0x8e, 0xa6, 0x84,
    0xb5, 0xac, 0x87, 0xa9, 0xf3, 0xff, 0x75, 0xf2, 0x34, 0xcd, 0x1a, 0x3b, 0x82, 0x2c, 0x2b, 0x4e,
    0x6a, 0x46, 0x30, 0xa6, 0x89, 0x86, 0x23, 0xac, 0xf8, 0xa5, 0x15, 0xe9, 0x0a, 0xaa, 0x1e, 0x9a,
    0xd7, 0x93, 0x6b, 0x28, 0xe4, 0x3b, 0xfd, 0x59, 0xc6, 0xed, 0x7c, 0x5f, 0xa5, 0x41, 0xcb, 0x51,
};

/** Run a k-input slot on the first k blocks and compare with the stored digests. */
bool CheckD64(SHA256TransformD64Fn fn, size_t k)
{
    unsigned char out[256];
    fn(out, SELFTEST_INPUT);
    return std::memcmp(out, SELFTEST_D64, 32 * k) == 0;
}

// CPUID bits the choice reads.
constexpr uint32_t LEAF1_ECX_SSE41 = 1u << 19;
constexpr uint32_t LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr uint32_t LEAF1_ECX_AVX = 1u << 28;
constexpr uint32_t LEAF7_EBX_AVX2 = 1u << 5;
constexpr uint32_t LEAF7_EBX_SHA = 1u << 29;
constexpr uint64_t XCR0_SSE_AVX = 0x6; //!< SSE and AVX register state enabled by the OS
} // namespace

void (*g_select_test_hook)(Routines&) = nullptr;

bool SelfTest()
{
    for (size_t i = 0; i <= 8; ++i) {
        uint32_t state[8];
        std::memcpy(state, sha256_rounds::IV, sizeof(state));
        g_sha256_transform(state, SELFTEST_INPUT, i); // i = 0 checks a call with no blocks
        if (std::memcmp(state, SELFTEST_STATES[i], sizeof(state)) != 0) return false;
    }
    if (!CheckD64(g_sha256_transform_d64, 1)) return false;
    if (g_sha256_transform_2way) {
        // Different states and blocks in the lanes, so that a mix-up shows: blocks 0..3 from
        // the initial state in one, blocks 4..7 from the state after block 4 in the other.
        for (size_t count : {0, 4}) {
            uint32_t first[8], second[8];
            std::memcpy(first, SELFTEST_STATES[0], sizeof(first));
            std::memcpy(second, SELFTEST_STATES[4], sizeof(second));
            g_sha256_transform_2way(first, second, SELFTEST_INPUT, SELFTEST_INPUT + 4 * 64, count);
            if (std::memcmp(first, SELFTEST_STATES[count], sizeof(first)) != 0) return false;
            if (std::memcmp(second, SELFTEST_STATES[4 + count], sizeof(second)) != 0) return false;
        }
    }
    if (g_sha256_transform_d64_2way && !CheckD64(g_sha256_transform_d64_2way, 2)) return false;
    if (g_sha256_transform_d64_4way && !CheckD64(g_sha256_transform_d64_4way, 4)) return false;
    if (g_sha256_transform_d64_8way && !CheckD64(g_sha256_transform_d64_8way, 8)) return false;
    return true;
}

CpuidWords ReadCpuidWords()
{
    CpuidWords cpu;
#if defined(HAVE_GETCPUID)
    uint32_t max_leaf, b, c, d;
    GetCPUID(0, 0, max_leaf, b, c, d);
    if (max_leaf >= 1) {
        uint32_t a;
        GetCPUID(1, 0, a, b, cpu.leaf1_ecx, d);
    }
    // XGETBV faults unless the OS has enabled it (OSXSAVE).
    if ((cpu.leaf1_ecx & LEAF1_ECX_OSXSAVE) && (cpu.leaf1_ecx & LEAF1_ECX_AVX)) cpu.xcr0 = GetXCR0();
    // Past the highest leaf CPUID answers with some other leaf's data.
    if (max_leaf >= 7) {
        uint32_t a;
        GetCPUID(7, 0, a, cpu.leaf7_ebx, c, d);
    }
#endif
    return cpu;
}

Routines SelectRoutines([[maybe_unused]] const CpuidWords& cpu, [[maybe_unused]] UseImplementation use)
{
    Routines r; // standard
#if defined(__x86_64__)
    const bool avx_usable = (cpu.leaf1_ecx & LEAF1_ECX_OSXSAVE) && (cpu.leaf1_ecx & LEAF1_ECX_AVX) &&
                            (cpu.xcr0 & XCR0_SSE_AVX) == XCR0_SSE_AVX;
    if ((use & USE_SSE4) && (cpu.leaf1_ecx & LEAF1_ECX_SSE41)) {
        if ((use & USE_SHANI) && (cpu.leaf7_ebx & LEAF7_EBX_SHA)) {
            // Preferred over everything; the wide vector routines are slower here.
            r.transform = sha256_x86_shani::Transform;
            r.transform_2way = sha256_x86_shani::Transform_2way;
            r.d64 = TransformD64Wrapper<sha256_x86_shani::Transform>;
            r.d64_2way = sha256d64_x86_shani::Transform_2way;
            r.text = "x86_shani(1way,2way)";
            return r;
        }
        r.transform = sha256_sse4::Transform;
        r.d64 = TransformD64Wrapper<sha256_sse4::Transform>;
        r.d64_4way = sha256d64_sse41::Transform_4way;
        r.text = "sse4(1way),sse41(4way)";
        if ((use & USE_AVX2) && (cpu.leaf7_ebx & LEAF7_EBX_AVX2) && avx_usable) {
            r.d64_8way = sha256d64_avx2::Transform_8way;
            r.text += ",avx2(8way)";
        }
    }
#endif
    // Other processors: only the portable routines are offered for now; any
    // routine added later must keep the slot contracts and pass SelfTest.
    return r;
}
} // namespace sha256_implementation

std::string SHA256AutoDetect(sha256_implementation::UseImplementation use)
{
    using namespace sha256_implementation;
    Routines r = SelectRoutines(ReadCpuidWords(), use);
    if (g_select_test_hook) g_select_test_hook(r);
    g_sha256_transform = r.transform;
    g_sha256_transform_2way = r.transform_2way;
    g_sha256_transform_d64 = r.d64;
    g_sha256_transform_d64_2way = r.d64_2way;
    g_sha256_transform_d64_4way = r.d64_4way;
    g_sha256_transform_d64_8way = r.d64_8way;
    assert(SelfTest());
    return r.text;
}
