/*
 * Tests the bit programs that map a 128-bit address to an AS number, and their loading from disk.
 * Hand-written bytes fix the encoding and hold the Program encoder to it; later tests build
 * programs with that encoder or compile them from a prefix trie. A program has to pass
 * SanityCheckASMap before Interpret runs it. The file tests write bytes to a temporary directory
 * and compare DecodeAsmap's bits and its log messages.
 */
#include <test/util/asmap_program.h>
#include <test/util/log_capture.h>
#include <test/util/log_messages.h>
#include <test/util/tempdir.h>
#include <util/asmap.h>
#include <util/fs.h>

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using test_util::MessagesFrom;

using Bits = std::vector<bool>;

using test_util::Program;

// Programs take the lowest bit of each byte first, so 0x07 gives 1, 1, 1, 0, 0, 0, 0, 0.
// AddressBits uses the opposite order.
Bits FromBytes(const std::vector<uint8_t>& bytes)
{
    Bits bits;
    for (uint8_t byte : bytes) {
        for (int i = 0; i < 8; ++i) bits.push_back((byte >> i) & 1);
    }
    return bits;
}

/** The 128 address bits of an address in IPv6 form, most significant first. */
Bits AddressBits(const std::array<uint8_t, 16>& addr)
{
    Bits bits;
    for (uint8_t byte : addr) {
        for (int i = 7; i >= 0; --i) bits.push_back((byte >> i) & 1);
    }
    return bits;
}

// The IPv4-mapped form ::ffff:a.b.c.d, so an IPv4 prefix length grows by 96 in the tables: a /8 is
// written 96 + 8.
std::array<uint8_t, 16> IPv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

Bits FirstBit(bool bit)
{
    Bits bits(128, false);
    bits[0] = bit;
    return bits;
}

TEST(AsmapTest, SmallProgramsFromBytes)
{
    struct Case {
        std::vector<uint8_t> bytes;
        bool valid;
        uint32_t first_bit_0; // mapping of addresses starting with 0
        uint32_t first_bit_1; // and with 1
    };
    // RETURN 1 is one opcode bit and a 16-bit field, 17 bits, which leaves 7 of three bytes. A
    // fourth byte leaves 15; two bytes are one bit short.
    const Case cases[] = {
        {{0x00, 0x00, 0x00}, true, 1, 1},                   // RETURN 1 and 7 padding bits
        {{0x00, 0x00, 0x00, 0x00}, false, 0, 0},            // more than 7 bits after the RETURN
        {{0x00, 0x00, 0x80}, false, 0, 0},                  // a padding bit set
        {{0x07, 0x00, 0x99, 0x00, 0xC0, 0x00}, true, 5, 7}, // DEFAULT 5, MATCH 1, RETURN 7
        {{0x01, 0x00, 0x80, 0x01, 0x40, 0x00}, true, 4, 9}, // JUMP 17, RETURN 4, RETURN 9
        {{}, false, 0, 0},
        {{0x00, 0x00}, false, 0, 0}, // the program ends inside the AS number
    };
    for (const Case& c : cases) {
        const Bits program = FromBytes(c.bytes);
        ASSERT_EQ(SanityCheckASMap(program, 128), c.valid) << testing::PrintToString(c.bytes);
        if (!c.valid) continue;
        EXPECT_EQ(Interpret(program, FirstBit(false)), c.first_bit_0);
        EXPECT_EQ(Interpret(program, FirstBit(true)), c.first_bit_1);
    }
    // The encoder writes the same bytes for the same programs.
    EXPECT_EQ(Program().Return(1).Pad().Bytes(), (std::vector<uint8_t>{0x00, 0x00, 0x00}));
    // Match takes the pattern behind a leading 1, so 3 (binary 11) is the one-bit pattern 1.
    EXPECT_EQ(Program().Default(5).Match(3).Return(7).Pad().Bytes(),
              (std::vector<uint8_t>{0x07, 0x00, 0x99, 0x00, 0xC0, 0x00}));
    // The distance counts from the end of the 8-bit JUMP and equals the 17 bits of the first
    // branch: address bit 0 runs on into it, 1 skips it.
    EXPECT_EQ(Program().Jump(Program().Return(4), Program().Return(9)).Pad().Bytes(),
              (std::vector<uint8_t>{0x01, 0x00, 0x80, 0x01, 0x40, 0x00}));
}

TEST(AsmapTest, CheckRules)
{
    struct Case {
        const char* what;
        Program program;
        bool valid;
    };
    // 256 and 511 are a leading 1 and eight pattern bits, so sixteen of them use up the 128
    // address bits and a further Match(3) needs a 129th. A MATCH of fewer than eight bits may
    // follow a full one, but not directly another short one. In the crossing case the first jump,
    // 8 + 17, lands on RETURN 5, while the second, 17 + 17, starts inside that span and lands
    // beyond it on RETURN 9.
    const Case cases[] = {
        {"DEFAULT then RETURN", Program().Default(5).Return(7), false},
        {"two DEFAULTs", Program().Default(5).Default(6).Match(3).Return(7), false},
        {"two short MATCHes", Program().Match(3).Match(3).Return(7), false},
        {"full MATCH then short", Program().Match(256).Match(3).Return(7), true},
        {"short MATCHes apart", Program().Match(3).Default(2).Match(3).Return(7), true},
        {"MATCH past the address", Program().Match(511).Match(511).Match(511).Match(511).Match(511).Match(511)
                                       .Match(511).Match(511).Match(511).Match(511).Match(511).Match(511)
                                       .Match(511).Match(511).Match(511).Match(511).Match(3).Return(1), false},
        {"MATCH of all 128 bits", Program().Match(511).Match(511).Match(511).Match(511).Match(511).Match(511)
                                      .Match(511).Match(511).Match(511).Match(511).Match(511).Match(511)
                                      .Match(511).Match(511).Match(511).Match(511).Return(1), true},
        {"no final RETURN", Program().Default(5).Match(3), false},
        {"unreachable code", Program().Jump(Program().Return(4).Return(5), Program().Return(9)), false},
        {"jump to the end", Program().RawJump(17).Return(4), false},
        {"jump past the end", Program().RawJump(40).Return(4).Return(9), false},
        {"jumps that do not nest", Program().RawJump(8 + 17).RawJump(17 + 17).Return(4).Return(5).Return(9), false},
        {"largest AS number", Program().Return(33521664), true},
    };
    for (const Case& c : cases) {
        Program p = c.program;
        EXPECT_EQ(SanityCheckASMap(p.Pad().bits, 128), c.valid) << c.what;
    }
    // A program valid for 1 address bit needs that bit.
    const Program jump = Program().Jump(Program().Return(4), Program().Return(9));
    // The program is 8 + 17 + 17 = 42 bits and passes unpadded. Its JUMP uses one address bit, so
    // a limit of 1 is just enough.
    EXPECT_TRUE(SanityCheckASMap(jump.bits, 1));
    EXPECT_FALSE(SanityCheckASMap(jump.bits, 0));
}

TEST(AsmapTest, FieldBoundaries)
{
    // 32,768 fits the first class (15 bits); 32,769 needs the next one.
    struct Case {
        uint32_t asn;
        size_t field_bits;
    };
    // A field is a class prefix and then the value counted from the class's first number. The
    // first class takes 1 + 15 bits; the second takes 2 + 16 for the next 65,536 numbers, up to
    // 98,304; the third takes 3 + 17.
    for (const Case& c : {Case{1, 16}, Case{32768, 16}, Case{32769, 18}, Case{98304, 18}, Case{98305, 20},
                          Case{33521664, 33}}) {
        Program p;
        p.Return(c.asn);
        // The extra 1 is the RETURN opcode. The size is taken before Pad adds bits.
        EXPECT_EQ(p.bits.size(), 1 + c.field_bits) << c.asn;
        p.Pad();
        ASSERT_TRUE(SanityCheckASMap(p.bits, 128)) << c.asn;
        EXPECT_EQ(Interpret(p.bits, FirstBit(true)), c.asn);
    }
}

// With no DEFAULT before it, a failed MATCH ends the run with 0.
TEST(AsmapTest, MismatchBeforeDefaultGivesZero)
{
    Program p;
    p.Match(3).Return(7).Pad();
    ASSERT_TRUE(SanityCheckASMap(p.bits, 128));
    EXPECT_EQ(Interpret(p.bits, FirstBit(true)), 7u);
    EXPECT_EQ(Interpret(p.bits, FirstBit(false)), 0u);
}

/** A prefix trie compiled into a program: the mapping tests' model. */
struct Trie {
    std::optional<uint32_t> asn;
    std::unique_ptr<Trie> child[2];

    // Makes missing nodes on the way down, one level per bit. Adding a prefix again replaces its
    // number. The last node gets a number, so a leaf has one, which Compile relies on.
    void Add(const Bits& prefix, uint32_t value)
    {
        Trie* node = this;
        for (bool bit : prefix) {
            if (!node->child[bit]) node->child[bit] = std::make_unique<Trie>();
            node = node->child[bit].get();
        }
        node->asn = value;
    }

    // A leaf becomes RETURN, a fork becomes JUMP, and a single-child path becomes MATCHes followed
    // by the code of the node where it stops. An inner node's number is emitted first as DEFAULT,
    // so a later mismatch falls back to the longest prefix already passed. Needs at least one Add
    // before, since a childless node's number is read without a test.
    Program Compile() const
    {
        Program p;
        if (!child[0] && !child[1]) return p.Return(*asn);
        if (asn) p.Default(*asn);
        if (child[0] && child[1]) return p.Jump(child[0]->Compile(), child[1]->Compile());
        // A run of single-child nodes becomes MATCHes of 8 bits, the last shorter.
        const Trie* node = this;
        Bits run;
        // The run stops at a fork, a leaf or the next node with its own number, whose DEFAULT must
        // come before any further MATCH. The starting node's number is already emitted, so it does
        // not stop the run.
        while (!node->asn || node == this) {
            if (node->child[0] && node->child[1]) break;
            const bool bit = node->child[1] != nullptr;
            run.push_back(bit);
            node = node->child[bit].get();
            if (!node->child[0] && !node->child[1]) break;
        }
        for (size_t i = 0; i < run.size(); i += 8) {
            // The leading 1 marks the pattern's length: the run 1, 0, 1 gives 1, 3, 6, 13, binary
            // 1101. A short group comes last, so two short MATCHes do not meet within a run.
            uint32_t value = 1;
            for (size_t j = i; j < run.size() && j < i + 8; ++j) value = value * 2 + run[j];
            p.Match(value);
        }
        return p.Append(node->Compile());
    }
};

Bits PrefixBits(const std::array<uint8_t, 16>& addr, int length)
{
    Bits bits = AddressBits(addr);
    bits.resize(length);
    return bits;
}

TEST(AsmapTest, PrefixTableMapping)
{
    struct Prefix {
        std::array<uint8_t, 16> addr;
        int length;
        uint32_t asn;
    };
    const std::vector<Prefix> table{
        {IPv4(10, 0, 0, 0), 96 + 8, 100},
        {IPv4(10, 1, 0, 0), 96 + 16, 101},
        {IPv4(10, 1, 2, 128), 96 + 25, 102},
        {IPv4(192, 168, 0, 0), 96 + 16, 200},
        {IPv4(192, 169, 0, 0), 96 + 16, 201},
        {IPv4(1, 2, 3, 4), 128, 65536},
        {{0x20, 0x01, 0x0d, 0xb8}, 32, 300},
        {{0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34}, 48, 301},
        {{0xfc}, 7, 400},
    };
    Trie trie;
    for (const Prefix& p : table) trie.Add(PrefixBits(p.addr, p.length), p.asn);
    Program program = trie.Compile();
    program.Pad();
    ASSERT_TRUE(SanityCheckASMap(program.bits, 128));

    struct Lookup {
        std::array<uint8_t, 16> addr;
        uint32_t asn;
    };
    const Lookup lookups[] = {
        {IPv4(10, 200, 1, 1), 100},
        {IPv4(10, 1, 200, 1), 101},
        {IPv4(10, 1, 2, 200), 102},
        {IPv4(10, 1, 2, 127), 101},
        {IPv4(192, 168, 255, 255), 200},
        {IPv4(192, 169, 0, 1), 201},
        {IPv4(192, 170, 0, 1), 0},
        {IPv4(1, 2, 3, 4), 65536},
        {IPv4(1, 2, 3, 5), 0},
        {IPv4(11, 0, 0, 0), 0},
        {{0x20, 0x01, 0x0d, 0xb8, 0xff}, 300},
        {{0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56}, 301},
        {{0x20, 0x01, 0x0d, 0xb9}, 0},
        {{0xfd, 0x12}, 400},
        {{0xfe}, 0},
        {{}, 0},
    };
    for (const Lookup& l : lookups) {
        EXPECT_EQ(Interpret(program.bits, AddressBits(l.addr)), l.asn) << testing::PrintToString(l.addr);
    }
}

TEST(AsmapTest, DecodeFromFile)
{
    test_util::TempDir tmp;
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        bool valid;
    };
    const Case cases[] = {
        {"one.map", {0x00, 0x00, 0x00}, true},
        {"default.map", {0x07, 0x00, 0x99, 0x00, 0xC0, 0x00}, true},
        {"long.map", {0x00, 0x00, 0x00, 0x00}, false},
        {"empty.map", {}, false},
        {"quote\"&.map", {0x01, 0x00, 0x80, 0x01, 0x40, 0x00}, true},
    };
    for (const Case& c : cases) {
        const fs::path path = tmp.path() / c.name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before DecodeAsmap opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size());
        LogCapture log;
        const Bits bits = DecodeAsmap(path);
        EXPECT_EQ(bits, c.valid ? FromBytes(c.bytes) : Bits{}) << c.name;
        EXPECT_EQ(MessagesFrom(log, "Opened asmap file"),
                  std::vector<std::string>{"Opened asmap file " + fs::quoted(path) + " (" +
                                           std::to_string(c.bytes.size()) + " bytes) from disk\n"});
        EXPECT_EQ(MessagesFrom(log, "Sanity check").size(), c.valid ? 0u : 1u) << c.name;
        if (!c.valid) {
            EXPECT_EQ(MessagesFrom(log, "Sanity check")[0], "Sanity check of asmap file " + fs::quoted(path) + " failed\n");
        }
    }
    // The second path goes through one.map, a regular file written by the loop above, so it cannot
    // be opened either.
    for (const fs::path& missing : {tmp.path() / "missing.map", tmp.path() / "one.map" / "below"}) {
        LogCapture log;
        EXPECT_TRUE(DecodeAsmap(missing).empty());
        // MessagesFrom returns a message from the searched text on, so the words before it are cut
        // off.
        EXPECT_EQ(MessagesFrom(log, "asmap"), std::vector<std::string>{"asmap file from disk\n"});
        EXPECT_EQ(log.Matching("Failed to open asmap file from disk\n").size(), 1u);
    }
}

TEST(AsmapTest, RefusesFilesBeyondTheIntRange)
{
    // Sparse: no byte of it is ever read.
    test_util::TempDir tmp;
    const fs::path path = tmp.path() / "huge.map";
    std::ofstream(path, std::ios::binary).put('\0');
    // 2^31 bytes is one more than a 32-bit int can hold. The 64-bit operand keeps the shift itself
    // from overflowing.
    std::filesystem::resize_file(path, uint64_t{1} << 31);
    LogCapture log;
    EXPECT_TRUE(DecodeAsmap(path).empty());
    EXPECT_EQ(MessagesFrom(log, "Opened asmap file"),
              std::vector<std::string>{"Opened asmap file " + fs::quoted(path) + " (2147483648 bytes) from disk\n"});
    EXPECT_EQ(MessagesFrom(log, "Sanity check"),
              std::vector<std::string>{"Sanity check of asmap file " + fs::quoted(path) + " failed\n"});
}

} // namespace
