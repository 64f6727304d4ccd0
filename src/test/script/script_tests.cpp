/*
 * Pins the byte-level behaviour of the script classes by comparing their results with literal hex.
 * The cases go from reading and writing pushes, through number encoding and signature-operation
 * counting, to output templates, names and storage. Most tests walk a table of boundary values and
 * stream the failing row's input into the message, so a broken row can be found without a
 * debugger. The tests share no state, and their order does not matter. Expected values are written
 * out, not computed, so a change in encoding cannot change both sides at once.
 */
#include <script/pubkey_length.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/verify_flags.h>
#include <util/strencodings.h>

#include <test/script/script_helpers.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A push that runs past the end must fail and still leave defined outputs: OP_INVALIDOPCODE and
// empty data.
TEST(ScriptTest, GetScriptOpReadsPushesAndRefusesTruncation)
{
    struct Case {
        std::string hex;
        bool ok;
        opcodetype opcode;
        std::string data;
    };
    // The refused rows stop at different points: 4c has no length byte, 4d01 has one of two,
    // 4e000000 three of four, and 050102 promises five data bytes but holds two. Spaces in the hex
    // are skipped by ParseHex.
    const Case cases[] = {
        {"", false, OP_INVALIDOPCODE, ""},
        {"4c", false, OP_INVALIDOPCODE, ""},
        {"4d01", false, OP_INVALIDOPCODE, ""},
        {"4e000000", false, OP_INVALIDOPCODE, ""},
        {"050102", false, OP_INVALIDOPCODE, ""},
        {"00", true, OP_0, ""},
        {"0201 02", true, (opcodetype)2, "0102"},
        {"4c0161", true, OP_PUSHDATA1, "61"},
        {"4d020061 62", true, OP_PUSHDATA2, "6162"},
        {"4e0100000063", true, OP_PUSHDATA4, "63"},
        {"ac", true, OP_CHECKSIG, ""},
    };
    for (const auto& c : cases) {
        const CScript script = ScriptFromHex(c.hex);
        CScript::const_iterator pc = script.begin();
        // The outputs start as values that no row expects, so a call that leaves either of them
        // unwritten is noticed.
        opcodetype opcode = OP_NOP;
        std::vector<unsigned char> data{9};
        EXPECT_EQ(script.GetOp(pc, opcode, data), c.ok) << c.hex;
        EXPECT_EQ(opcode, c.opcode) << c.hex;
        EXPECT_EQ(HexStr(data), c.data) << c.hex;
    }
}

TEST(ScriptTest, PushesTakeTheShortestLengthForm)
{
    struct Case {
        size_t size;
        std::string prefix;
    };
    // Up to 75 the length byte is itself the opcode. 76 is 0x4c, which is OP_PUSHDATA1, so that
    // size needs the opcode and then the length: 4c4c. Longer lengths are little-endian, so 256 is
    // written as 4d 00 01.
    const Case cases[] = {{0, "00"}, {1, "01"}, {75, "4b"}, {76, "4c4c"}, {255, "4cff"}, {256, "4d0001"}, {65535, "4dffff"}, {65536, "4e00000100"}};
    for (const auto& c : cases) {
        const CScript s = CScript() << std::vector<unsigned char>(c.size, 0x05);
        EXPECT_EQ(HexStr(s).substr(0, c.prefix.size()), c.prefix) << c.size;
        // The prefix is hex, two characters a byte: for size 76 the script is 4 / 2 + 76 = 78
        // bytes.
        EXPECT_EQ(s.size(), c.prefix.size() / 2 + c.size);
    }
    // A single byte 05 stays a data push.
    EXPECT_EQ(HexStr(CScript() << std::vector<unsigned char>{5}), "0105");

    struct IntCase {
        int64_t n;
        std::string hex;
    };
    // Unlike byte vectors, the integers -1 to 16 become single opcodes. Others are pushed as
    // script numbers: -2 is 82, magnitude 2 with the sign bit 0x80, and 128 needs a second byte 00
    // because the top bit of 80 would read as a sign.
    const IntCase ints[] = {{0, "00"}, {-1, "4f"}, {1, "51"}, {16, "60"}, {17, "0111"}, {-2, "0182"}, {128, "028000"}, {-128, "028080"}, {255, "02ff00"}, {256, "020001"}};
    for (const auto& c : ints) EXPECT_EQ(HexStr(CScript() << c.n), c.hex) << c.n;
    EXPECT_EQ(EncodeOP_N(0), OP_0);
    EXPECT_EQ(EncodeOP_N(16), OP_16);
    EXPECT_EQ(DecodeOP_N(OP_5), 5);
    // The statement runs in a child process, and the text must match the failed assertion's
    // message, so rewording that assertion breaks this line.
    EXPECT_DEATH(EncodeOP_N(17), "n >= 0 && n <= 16");
}

TEST(ScriptTest, ScriptNumEncodingAndDecoding)
{
    struct Case {
        int64_t value;
        std::string hex;
    };
    // The smallest int64 has magnitude 2^63, which fills eight bytes including the top bit, so its
    // sign takes a ninth byte.
    const Case cases[] = {
        {0, ""}, {1, "01"}, {-1, "81"}, {127, "7f"}, {128, "8000"}, {-128, "8080"}, {255, "ff00"}, {256, "0001"},
        {std::numeric_limits<int64_t>::min(), "000000000000008080"}, {std::numeric_limits<int64_t>::max(), "ffffffffffffff7f"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HexStr(CScriptNum(c.value).getvch()), c.hex) << c.value;
        // Sixteen hex characters are the eight bytes allowed here. The nine-byte minimum value can
        // be encoded but not read back under that limit, so it is left out.
        if (c.hex.size() <= 16) EXPECT_EQ(CScriptNum(ParseHex(c.hex), true, 8).GetInt64(), c.value) << c.hex;
    }
    struct DecodeCase {
        std::string hex;
        size_t max_size;
        std::string result; // the value, or the error text
    };
    // A final 00 or 80 byte is allowed only when the byte before it has its top bit set: 7f00 is
    // refused, while 8000 is 128 and ff80 is -255. The size limit counts bytes, so 2^32 fails at
    // four and passes at five.
    const DecodeCase decodes[] = {
        {"00", 4, "non-minimally encoded script number"},
        {"80", 4, "non-minimally encoded script number"},
        {"0100", 4, "non-minimally encoded script number"},
        {"7f00", 4, "non-minimally encoded script number"},
        {"8000", 4, "128"},
        {"ff80", 4, "-255"},
        {"ffffff7f", 4, "2147483647"},
        {"0000000001", 4, "script number overflow"},
        {"0000000001", 5, "4294967296"},
    };
    for (const auto& c : decodes) {
        std::string got;
        // The number and the exception text go into one string, so a single comparison covers both
        // outcomes.
        try {
            got = std::to_string(CScriptNum(ParseHex(c.hex), true, c.max_size).GetInt64());
        } catch (const scriptnum_error& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result) << c.hex;
    }
    // Negative zero is accepted once minimal encoding is not demanded.
    EXPECT_EQ(CScriptNum(ParseHex("80"), false).GetInt64(), 0);
    // getint clamps values outside the int range instead of truncating them; the low 32 bits of
    // 2^40 would give 0.
    EXPECT_EQ(CScriptNum(int64_t{1} << 40).getint(), std::numeric_limits<int>::max());
    EXPECT_EQ(CScriptNum(-(int64_t{1} << 40)).getint(), std::numeric_limits<int>::min());
}

TEST(ScriptTest, SigOpCounts)
{
    const std::vector<unsigned char> key(33, 2);
    const CScript multisig = CScript() << OP_2 << key << key << OP_2 << OP_CHECKMULTISIG;
    // The accurate count takes the key number from the opcode just before OP_CHECKMULTISIG. The
    // other mode charges the maximum of 20, as does the accurate one when that opcode is OP_0.
    EXPECT_EQ(multisig.GetSigOpCount(true), 2u);
    EXPECT_EQ(multisig.GetSigOpCount(false), 20u);
    EXPECT_EQ(ScriptFromHex("00ae").GetSigOpCount(true), 20u);
    EXPECT_EQ(ScriptFromHex("ba").GetSigOpCount(true), 0u);

    CScript redeem = multisig;
    // The hash is twenty 0x11 bytes and does not match the redeem script. Counting does not
    // compare them; it parses the last push of the input script.
    const CScript p2sh = ScriptFromHex("a914" + std::string(40, '1') + "87");
    ASSERT_TRUE(p2sh.IsPayToScriptHash());
    EXPECT_EQ(p2sh.GetSigOpCount(CScript() << OP_0 << std::vector<unsigned char>(redeem.begin(), redeem.end())), 2u);
    // Here the last push is OP_1, which carries no data to parse as a redeem script. In the next
    // case OP_NOP makes the input script more than pushes, which also gives zero.
    EXPECT_EQ(p2sh.GetSigOpCount(CScript() << std::vector<unsigned char>(redeem.begin(), redeem.end()) << OP_1), 0u);
    EXPECT_EQ(p2sh.GetSigOpCount(CScript() << OP_NOP << std::vector<unsigned char>(redeem.begin(), redeem.end())), 0u);
    EXPECT_EQ(p2sh.GetSigOpCount(CScript()), 0u);
    EXPECT_EQ(multisig.GetSigOpCount(CScript()), 2u); // not P2SH: its own accurate count
}

TEST(ScriptTest, TemplatePredicates)
{
    // A value that no witness version has, used to show whether a call wrote to it.
    int version = -5;
    std::vector<unsigned char> program;
    EXPECT_TRUE(ScriptFromHex("0002abcd").IsWitnessProgram(version, program));
    EXPECT_EQ(version, 0);
    EXPECT_EQ(HexStr(program), "abcd");
    // 0x60 is OP_16 and 0x28 is 40, the longest program allowed; 0x29 below is one byte too long.
    EXPECT_TRUE(ScriptFromHex("6028" + std::string(80, 'a')).IsWitnessProgram(version, program));
    EXPECT_EQ(version, 16);
    EXPECT_EQ(program.size(), 40u);
    version = -5;
    EXPECT_FALSE(ScriptFromHex("0029" + std::string(82, 'a')).IsWitnessProgram(version, program));
    EXPECT_FALSE(ScriptFromHex("4f02abcd").IsWitnessProgram(version, program));
    EXPECT_FALSE(ScriptFromHex("5002abcd").IsWitnessProgram(version, program));
    // None of the three refused scripts may write the version.
    EXPECT_EQ(version, -5);

    EXPECT_TRUE(ScriptFromHex("51024e73").IsPayToAnchor());
    EXPECT_TRUE(CScript::IsPayToAnchor(1, {0x4e, 0x73}));
    EXPECT_FALSE(CScript::IsPayToAnchor(0, {0x4e, 0x73}));
    EXPECT_TRUE(ScriptFromHex("0020" + std::string(64, '0')).IsPayToWitnessScriptHash());
    EXPECT_TRUE(ScriptFromHex("").IsPushOnly());
    // 0x50 lies below OP_16 and counts as a push, although it pushes nothing when met.
    EXPECT_TRUE(ScriptFromHex("50").IsPushOnly());
    EXPECT_FALSE(ScriptFromHex("61").IsPushOnly());
    EXPECT_FALSE(ScriptFromHex("4c").IsPushOnly());

    EXPECT_TRUE(ScriptFromHex("b9").HasValidOps());
    // 0xba is OP_CHECKSIGADD, which lies above the highest opcode this check accepts.
    EXPECT_FALSE(ScriptFromHex("ba").HasValidOps());
    EXPECT_FALSE(ScriptFromHex("ff").HasValidOps());
    EXPECT_TRUE((CScript() << std::vector<unsigned char>(520)).HasValidOps());
    EXPECT_FALSE((CScript() << std::vector<unsigned char>(521)).HasValidOps());

    EXPECT_TRUE(CheckMinimalPush({}, OP_0));
    // The values 5 and -1 have opcodes of their own, so a one-byte push is not minimal. A zero
    // byte is different from the empty vector OP_0 pushes, so it needs the real push.
    EXPECT_FALSE(CheckMinimalPush({5}, (opcodetype)1));
    EXPECT_FALSE(CheckMinimalPush({0x81}, (opcodetype)1));
    EXPECT_TRUE(CheckMinimalPush({0}, (opcodetype)1));
    EXPECT_FALSE(CheckMinimalPush(std::vector<unsigned char>(75), OP_PUSHDATA1));
    EXPECT_TRUE(CheckMinimalPush(std::vector<unsigned char>(76), OP_PUSHDATA1));
    EXPECT_TRUE(CheckMinimalPush(std::vector<unsigned char>(256), OP_PUSHDATA2));
    EXPECT_TRUE(IsOpSuccess(OP_CAT));
    EXPECT_FALSE(IsOpSuccess(OP_INVALIDOPCODE));
    EXPECT_FALSE(IsOpSuccess(OP_CHECKSIGADD));
}

TEST(ScriptTest, NamesErrorsAndPrefixRules)
{
    const std::pair<int, std::string> names[] = {{0x00, "0"}, {0x4f, "-1"}, {0x51, "1"}, {0x60, "16"}, {0x05, "OP_UNKNOWN"}, {0xbb, "OP_UNKNOWN"}, {0xff, "OP_INVALIDOPCODE"}, {0xac, "OP_CHECKSIG"}, {0xba, "OP_CHECKSIGADD"}, {0xb1, "OP_CHECKLOCKTIMEVERIFY"}};
    for (const auto& [op, name] : names) EXPECT_EQ(GetOpName((opcodetype)op), name) << op;

    EXPECT_EQ(ScriptErrorString(SCRIPT_ERR_OK), "No error");
    EXPECT_EQ(ScriptErrorString(SCRIPT_ERR_UNKNOWN_ERROR), "unknown error");
    // 52 is the last code with its own text, and 53 must fall through to the default.
    EXPECT_EQ(ScriptErrorString((ScriptError)52), "Signature is found in scriptCode");
    EXPECT_EQ(ScriptErrorString((ScriptError)53), "unknown error");
    EXPECT_EQ(ScriptErrorString(SCRIPT_ERR_PUBKEYTYPE), "Public key is neither compressed or uncompressed");
    EXPECT_EQ(SCRIPT_ERR_WITNESS_PUBKEYTYPE, 43);
    EXPECT_EQ(SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, 0x100000u);
    EXPECT_EQ(static_cast<uint32_t>(SigVersion::TAPSCRIPT), 3u);

    EXPECT_EQ(CScriptWitness().ToString(), "CScriptWitness()");
    CScriptWitness w;
    w.stack = {{0xab}, {}, {1, 2}};
    EXPECT_EQ(w.ToString(), "CScriptWitness(ab, , 0102)");

    // Headers 6 and 7, the hybrid form, have the uncompressed length. Zero marks a header that
    // starts no key.
    const std::pair<unsigned char, unsigned int> lengths[] = {{0, 0}, {1, 0}, {2, 33}, {3, 33}, {4, 65}, {5, 0}, {6, 65}, {7, 65}, {8, 0}};
    for (const auto& [header, len] : lengths) EXPECT_EQ(PubKeyLengthFromHeader(header), len) << int(header);
}

TEST(ScriptTest, SmallScriptsStayInline)
{
    // 56 hex characters are 28 bytes, the most that fits without a heap allocation; the next byte
    // moves the content out.
    CScript s = ScriptFromHex(std::string(56, 'a'));
    EXPECT_EQ(s.allocated_memory(), 0u);
    s.push_back(1);
    EXPECT_GT(s.allocated_memory(), 0u);
    EXPECT_EQ(s.size(), 29u);
    // 29 + 29 / 2 = 43.
    EXPECT_EQ(s.capacity(), 43u); // new size plus half
    const CScript copy = s;
    EXPECT_EQ(copy, s);
    s.clear();
    EXPECT_EQ(s.allocated_memory(), 0u);
    EXPECT_TRUE(s.empty());
}

} // namespace
