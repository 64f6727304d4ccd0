#ifndef VORLENT_UTIL_POLYMOD_H
#define VORLENT_UTIL_POLYMOD_H

#include <array>
#include <cstdint>

/**
 * The residue of a checksum over five-bit values: a residue of Bits bits, times x and plus the
 * value, modulo the generator whose terms for the five bits shifted out are G. The address and
 * the descriptor checksums are two of these, with their own widths and generators.
 */
template <typename Word, int Bits, std::array<Word, 5> G>
class PolyMod5
{
    static_assert(Bits > 10 && Bits <= 8 * int{sizeof(Word)});

    /** The generator's terms for each value of the five bits a step shifts out, XORed once. */
    static constexpr std::array<Word, 32> MakeTable()
    {
        std::array<Word, 32> table{};
        for (unsigned top = 0; top < 32; ++top) {
            for (int bit = 0; bit < 5; ++bit) {
                if (top >> bit & 1) table[top] ^= G[bit];
            }
        }
        return table;
    }
    static constexpr std::array<Word, 32> TABLE{MakeTable()};

    // Two steps at once, half the chain of dependent table reads: the step is linear, so two of
    // them are the low Bits - 10 bits shifted by ten, the terms of the top ten bits (this
    // table), and the two values.
    static constexpr std::array<Word, 1024> MakePairTable()
    {
        std::array<Word, 1024> table{};
        for (Word top = 0; top < 1024; ++top) table[top] = Step(Step(top << (Bits - 10), 0), 0);
        return table;
    }
    static constexpr std::array<Word, 1024> PAIR_TABLE{MakePairTable()};

public:
    /** The residue after one more value (below 32). */
    static constexpr Word Step(Word c, unsigned value)
    {
        return ((c & ((Word{1} << (Bits - 5)) - 1)) << 5) ^ Word{value} ^ TABLE[c >> (Bits - 5)];
    }

    /** Step(Step(c, first), second). */
    static constexpr Word Pair(Word c, unsigned first, unsigned second)
    {
        return ((c & ((Word{1} << (Bits - 10)) - 1)) << 10) ^ PAIR_TABLE[c >> (Bits - 10)] ^ (Word{first} << 5) ^ Word{second};
    }
};

#endif // VORLENT_UTIL_POLYMOD_H
