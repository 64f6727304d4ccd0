#include <util/asmap.h>

#include <logging.h>
#include <streams.h>
#include <util/file_kind.h>
#include <util/fs.h>

#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstddef>
#include <utility>

namespace {
constexpr uint32_t INVALID = 0xFFFFFFFF;

/** Decode one variable-length field at pos; INVALID when the program ends
 *  inside it. */
uint32_t DecodeBits(std::vector<bool>::const_iterator& bitpos, const std::vector<bool>::const_iterator& endpos,
                    uint8_t minval, const std::vector<uint8_t>& bit_sizes)
{
    uint32_t val = minval;
    for (auto bit_sizes_it = bit_sizes.begin(); bit_sizes_it != bit_sizes.end(); ++bit_sizes_it) {
        bool bit;
        if (bit_sizes_it + 1 != bit_sizes.end()) {
            if (bitpos == endpos) return INVALID;
            bit = *bitpos;
            ++bitpos;
        } else {
            bit = false; // the last class has no terminating bit
        }
        if (bit) {
            val += (uint32_t{1} << *bit_sizes_it);
        } else {
            for (int b = 0; b < *bit_sizes_it; ++b) {
                if (bitpos == endpos) return INVALID;
                bit = *bitpos;
                ++bitpos;
                val += uint32_t{bit} << (*bit_sizes_it - 1 - b);
            }
            return val;
        }
    }
    return INVALID; // unreachable: the last class always decodes
}

enum class Instruction : uint32_t {
    RETURN = 0,
    JUMP = 1,
    MATCH = 2,
    DEFAULT = 3,
};

const std::vector<uint8_t> TYPE_BIT_SIZES{0, 0, 1};
const std::vector<uint8_t> ASN_BIT_SIZES{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
const std::vector<uint8_t> MATCH_BIT_SIZES{1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<uint8_t> JUMP_BIT_SIZES{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                          18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

Instruction DecodeType(std::vector<bool>::const_iterator& bitpos, const std::vector<bool>::const_iterator& endpos)
{
    return Instruction(DecodeBits(bitpos, endpos, 0, TYPE_BIT_SIZES));
}
uint32_t DecodeASN(std::vector<bool>::const_iterator& bitpos, const std::vector<bool>::const_iterator& endpos)
{
    return DecodeBits(bitpos, endpos, 1, ASN_BIT_SIZES);
}
uint32_t DecodeMatch(std::vector<bool>::const_iterator& bitpos, const std::vector<bool>::const_iterator& endpos)
{
    return DecodeBits(bitpos, endpos, 2, MATCH_BIT_SIZES);
}
uint32_t DecodeJump(std::vector<bool>::const_iterator& bitpos, const std::vector<bool>::const_iterator& endpos)
{
    return DecodeBits(bitpos, endpos, 17, JUMP_BIT_SIZES);
}

/** Number of address bits a match value compares: its bit length minus one. */
int MatchLength(uint32_t match)
{
    int bits = 0;
    while (match >> (bits + 1)) ++bits;
    return bits;
}
} // namespace

uint32_t Interpret(const std::vector<bool>& asmap, const std::vector<bool>& ip)
{
    std::vector<bool>::const_iterator pos = asmap.begin();
    const std::vector<bool>::const_iterator endpos = asmap.end();
    size_t bits = ip.size(); // address bits still to consume
    uint32_t default_asn = 0;
    while (pos != endpos) {
        const Instruction opcode = DecodeType(pos, endpos);
        if (opcode == Instruction::RETURN) {
            default_asn = DecodeASN(pos, endpos);
            if (default_asn == INVALID) break;
            return default_asn;
        } else if (opcode == Instruction::JUMP) {
            const uint32_t jump = DecodeJump(pos, endpos);
            if (jump == INVALID) break;
            if (bits == 0) break;
            if (int64_t{jump} >= int64_t{endpos - pos}) break;
            if (ip[ip.size() - bits]) pos += jump;
            bits--;
        } else if (opcode == Instruction::MATCH) {
            const uint32_t match = DecodeMatch(pos, endpos);
            if (match == INVALID) break;
            const size_t matchlen = MatchLength(match);
            if (bits < matchlen) break;
            for (size_t bit = 0; bit < matchlen; bit++) {
                if ((ip[ip.size() - bits]) != ((match >> (matchlen - 1 - bit)) & 1)) return default_asn;
                bits--;
            }
        } else if (opcode == Instruction::DEFAULT) {
            default_asn = DecodeASN(pos, endpos);
            if (default_asn == INVALID) break;
        } else {
            break;
        }
    }
    // Checked programs never get here.
    assert(false);
    return 0;
}

bool SanityCheckASMap(const std::vector<bool>& asmap, int bits)
{
    const std::vector<bool>::const_iterator begin = asmap.begin(), endpos = asmap.end();
    std::vector<bool>::const_iterator pos = begin;
    // Pending jump targets with the address bits left there.
    std::vector<std::pair<size_t, int>> jumps;
    jumps.reserve(bits > 0 ? bits : 0);
    Instruction prevopcode = Instruction::JUMP;
    bool had_incomplete_match = false;
    while (pos != endpos) {
        const size_t offset = pos - begin;
        if (!jumps.empty() && offset >= jumps.back().first) return false; // a jump into an instruction
        const Instruction opcode = DecodeType(pos, endpos);
        if (opcode == Instruction::RETURN) {
            if (prevopcode == Instruction::DEFAULT) return false; // a DEFAULT that nothing reads
            const uint32_t asn = DecodeASN(pos, endpos);
            if (asn == INVALID) return false;
            if (jumps.empty()) {
                // The end of the program: at most 7 zero bits of padding.
                if (endpos - pos > 7) return false;
                while (pos != endpos) {
                    if (*pos) return false;
                    ++pos;
                }
                return true;
            }
            // Otherwise the next instruction must be the top jump target.
            if (size_t(pos - begin) != jumps.back().first) return false; // unreachable code
            bits = jumps.back().second;
            jumps.pop_back();
            prevopcode = Instruction::JUMP;
        } else if (opcode == Instruction::JUMP) {
            const uint32_t jump = DecodeJump(pos, endpos);
            if (jump == INVALID) return false;
            if (int64_t{jump} > int64_t{endpos - pos}) return false;
            if (bits <= 0) return false;
            --bits;
            const size_t jump_offset = pos - begin + jump;
            if (!jumps.empty() && jump_offset >= jumps.back().first) return false; // jumps must nest
            jumps.emplace_back(jump_offset, bits);
            prevopcode = Instruction::JUMP;
        } else if (opcode == Instruction::MATCH) {
            const uint32_t match = DecodeMatch(pos, endpos);
            if (match == INVALID) return false;
            const int matchlen = MatchLength(match);
            if (prevopcode != Instruction::MATCH) had_incomplete_match = false;
            // Within a run of matches only the last may be shorter than 8 bits.
            if (matchlen < 8 && had_incomplete_match) return false;
            had_incomplete_match = (matchlen < 8);
            if (bits < matchlen) return false;
            bits -= matchlen;
            prevopcode = Instruction::MATCH;
        } else if (opcode == Instruction::DEFAULT) {
            if (prevopcode == Instruction::DEFAULT) return false; // two DEFAULTs in a row
            const uint32_t asn = DecodeASN(pos, endpos);
            if (asn == INVALID) return false;
            prevopcode = Instruction::DEFAULT;
        } else {
            return false; // an invalid type
        }
    }
    return false; // the program ended without its final RETURN
}

std::vector<bool> DecodeAsmap(const fs::path& path)
{
    std::vector<bool> bits;
    // Only a regular file: a FIFO would hold the open, a device tells no length.
    util::FileToRead opened{util::FileToRead::Open(path)};
    if (opened.WrongKind()) {
        LogMessage(VLLog::Level::Error, "Failed to open asmap file from disk: %s\n", opened.Refusal());
        return bits;
    }
    AutoFile file{opened.ReleaseStream()};
    if (file.IsNull()) {
        LogMessage(VLLog::Level::Error, "Failed to open asmap file from disk\n");
        return bits;
    }
    file.seek(0, SEEK_END);
    // The length is taken in 64 bits, so that a file beyond the 32-bit range
    // is refused instead of being read with a wrapped length.
    const int64_t length = file.tell();
    LogMessage(VLLog::Level::Info, "Opened asmap file %s (%d bytes) from disk\n", fs::quoted(path), length);
    if (length > int64_t{INT32_MAX}) {
        LogMessage(VLLog::Level::Error, "Sanity check of asmap file %s failed\n", fs::quoted(path));
        return bits;
    }
    file.seek(0, SEEK_SET);
    std::vector<std::byte> bytes(static_cast<size_t>(length));
    file.read(bytes);
    bits.reserve(bytes.size() * 8);
    for (const std::byte b : bytes) {
        for (int bit = 0; bit < 8; ++bit) bits.push_back(((std::to_integer<unsigned>(b) >> bit) & 1) != 0);
    }
    if (!SanityCheckASMap(bits, 128)) {
        LogMessage(VLLog::Level::Error, "Sanity check of asmap file %s failed\n", fs::quoted(path));
        return {};
    }
    return bits;
}
