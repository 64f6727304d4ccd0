#ifndef VORLENT_TEST_UTIL_ASMAP_PROGRAM_H
#define VORLENT_TEST_UTIL_ASMAP_PROGRAM_H

// The encoder of AS-map programs, the format the interpreter reads: tests write their maps
// instruction by instruction.

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>
#include <vector>

namespace test_util {

inline const std::vector<int> TYPE_CLASSES{0, 0, 1};
inline const std::vector<int> ASN_CLASSES{15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
inline const std::vector<int> MATCH_CLASSES{1, 2, 3, 4, 5, 6, 7, 8};
inline const std::vector<int> JUMP_CLASSES{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                           18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};

/** Writes programs from their instructions, the encoder the interpreter reads. */
struct Program {
    std::vector<bool> bits;

    void Field(uint32_t minval, const std::vector<int>& classes, uint64_t value)
    {
        uint64_t r = value - minval;
        for (size_t k = 0; k < classes.size(); ++k) {
            const bool last = k + 1 == classes.size();
            if (last || r < (uint64_t{1} << classes[k])) {
                if (!last) bits.push_back(false);
                for (int b = classes[k] - 1; b >= 0; --b) bits.push_back((r >> b) & 1);
                return;
            }
            bits.push_back(true);
            r -= uint64_t{1} << classes[k];
        }
    }
    Program& Return(uint32_t asn) { return Op(0).Asn(asn); }
    Program& Default(uint32_t asn) { return Op(3).Asn(asn); }
    Program& Match(uint32_t value)
    {
        Op(2).Field(2, MATCH_CLASSES, value);
        return *this;
    }
    /** JUMP over the zero branch to the one branch. */
    Program& Jump(const Program& zero, const Program& one)
    {
        Op(1).Field(17, JUMP_CLASSES, zero.bits.size());
        return Append(zero).Append(one);
    }
    Program& RawJump(uint32_t offset)
    {
        Op(1).Field(17, JUMP_CLASSES, offset);
        return *this;
    }
    Program& Append(const Program& p)
    {
        bits.insert(bits.end(), p.bits.begin(), p.bits.end());
        return *this;
    }
    Program& Pad()
    {
        while (bits.size() % 8) bits.push_back(false);
        return *this;
    }
    std::vector<uint8_t> Bytes() const
    {
        std::vector<uint8_t> out((bits.size() + 7) / 8);
        for (size_t i = 0; i < bits.size(); ++i) out[i / 8] |= uint8_t(bits[i]) << (i % 8);
        return out;
    }

private:
    Program& Op(uint32_t type)
    {
        Field(0, TYPE_CLASSES, type);
        return *this;
    }
    Program& Asn(uint32_t asn)
    {
        Field(1, ASN_CLASSES, asn);
        return *this;
    }
};

/** A prefix of the 128 address bits, most significant first, and its AS number. */
using AsmapPrefix = std::pair<std::vector<bool>, uint32_t>;

namespace detail {
inline Program BuildFromPrefixes(const std::vector<AsmapPrefix>& p, size_t lo, size_t hi, size_t depth)
{
    if (hi - lo == 1 && p[lo].first.size() == depth) return Program().Return(p[lo].second);
    size_t shortest = p[lo].first.size();
    for (size_t i = lo; i < hi; ++i) shortest = std::min(shortest, p[i].first.size());
    assert(shortest > depth); // prefixes must not nest
    size_t common = 0;
    while (depth + common < shortest &&
           std::all_of(p.begin() + lo, p.begin() + hi, [&](const AsmapPrefix& e) {
               return e.first[depth + common] == p[lo].first[depth + common];
           })) {
        ++common;
    }
    Program out;
    if (common > 0) {
        for (size_t pos = depth; pos < depth + common;) {
            const size_t n = std::min<size_t>(8, depth + common - pos);
            uint32_t value = 1;
            for (size_t k = 0; k < n; ++k) value = (value << 1) | uint32_t(p[lo].first[pos + k]);
            out.Match(value);
            pos += n;
        }
        return out.Append(BuildFromPrefixes(p, lo, hi, depth + common));
    }
    size_t mid = lo;
    while (mid < hi && !p[mid].first[depth]) ++mid;
    return out.Jump(BuildFromPrefixes(p, lo, mid, depth + 1), BuildFromPrefixes(p, mid, hi, depth + 1));
}
} // namespace detail

/** A program that maps every address under one of the prefixes to its AS and any other
 *  address to none. Prefixes must not nest; tools/gen_net_tables.py builds the same programs. */
inline Program ProgramFromPrefixes(std::vector<AsmapPrefix> prefixes)
{
    std::sort(prefixes.begin(), prefixes.end());
    return detail::BuildFromPrefixes(prefixes, 0, prefixes.size(), 0);
}

} // namespace test_util

#endif // VORLENT_TEST_UTIL_ASMAP_PROGRAM_H
