/*
 * Runs the script interpreter on small scripts and checks the error, the return value and often
 * the final stack. Most tests build a table of EvalCase entries and hand it to RunCases, which
 * calls EvalScript with a FakeChecker, so signatures and lock times are decided by simple byte and
 * limit comparisons instead of real cryptography or a transaction. Each case gets its own stack
 * and execution data, so cases do not depend on their order. The last two tests call CastToBool,
 * EvalScript and FindAndDelete directly, to see results the table cannot express.
 */
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <script/verify_flags.h>
#include <util/strencodings.h>

#include <test/script/fake_checker.h>
#include <test/script/script_helpers.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace script_test;
using valtype = std::vector<unsigned char>;

// Joins n copies of a script; zero or a negative n gives an empty script.
CScript Repeat(const CScript& part, int n)
{
    CScript out;
    // Inserts raw bytes. Appending with << would not splice the opcodes in as code.
    for (int i = 0; i < n; ++i) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Takes the first script by value, so the caller's copy stays unchanged while the second is
// appended byte for byte.
CScript Cat(CScript a, const CScript& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

/** A strict-DER signature whose 32-byte S is `s`. */
valtype SigWithS(const std::string& s_hex)
{
    const valtype s = ParseHex(s_hex);
    // The inner length is 5 plus the size of S: three bytes for R (02 01 01) and two for the
    // header of S. A 32-byte S gives 37, a 33-byte S with a leading zero gives 38. Both lengths
    // use the one-byte DER form, which ends at 127.
    valtype sig{0x30, static_cast<unsigned char>(5 + s.size()), 0x02, 0x01, 0x01, 0x02, static_cast<unsigned char>(s.size())};
    sig.insert(sig.end(), s.begin(), s.end());
    sig.push_back(SIGHASH_ALL);
    return sig;
}

// One run of EvalScript. The trailing members have defaults, so an entry names only what it needs,
// but the members are filled by position and their order must match the tables.
struct EvalCase {
    std::string name;
    CScript script;
    // SCRIPT_ERR_OK also means that EvalScript must return true; any other value means it must
    // return false.
    ScriptError error;
    unsigned int flags = 0;
    SigVersion sigversion = SigVersion::BASE;
    // Leaving this out and passing {} are different: left out, the stack is not compared; with {},
    // it must be empty. An entry of "" stands for an empty element, which is also how zero is
    // encoded.
    std::vector<std::string> stack_after = {"*"}; //!< hex, bottom first; "*" skips the comparison
    // Matters only to cases that check signatures under SigVersion::TAPSCRIPT.
    int64_t weight = 1000;                         //!< tapscript validation weight budget
};

// Evaluates each case and reports mismatches without stopping, so one failing entry does not hide
// the ones after it.
void RunCases(const std::vector<EvalCase>& cases)
{
    // Shared by the whole table, which is fine because it is const and its checks change nothing.
    const FakeChecker checker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<valtype> stack;
        ScriptExecutionData execdata;
        // The budget and its init mark are set together before evaluation, since tapscript
        // signature opcodes draw on the budget. For other versions the values have no bearing on
        // the result.
        execdata.m_validation_weight_left_init = true;
        execdata.m_validation_weight_left = c.weight;
        // Starts from an error rather than from OK, so a success case passes only if EvalScript
        // itself writes SCRIPT_ERR_OK.
        ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
        const bool ok = EvalScript(stack, c.script, c.flags, checker, c.sigversion, execdata, &err);
        // Compares the messages instead of the enum values, so a failure prints readable text.
        EXPECT_EQ(ScriptErrorString(err), ScriptErrorString(c.error));
        EXPECT_EQ(ok, c.error == SCRIPT_ERR_OK);
        // HexStr never produces "*", so the marker cannot be confused with a real element.
        if (c.stack_after.size() == 1 && c.stack_after[0] == "*") continue;
        std::vector<std::string> got;
        for (const auto& e : stack) got.push_back(HexStr(e));
        EXPECT_EQ(got, c.stack_after);
    }
}

// Uses the push operator for byte vectors, which picks the header by length: one byte up to 75
// bytes of data, two up to 255, three up to 65535.
CScript PushBytes(size_t n, unsigned char fill = 0x11) { return CScript() << valtype(n, fill); }

/** A script of exactly `size` bytes that runs clean: pushes of 500 bytes dropped, then one final push. */
CScript ScriptOfSize(size_t size)
{
    // Each block is 504 bytes: a 3-byte header, 500 bytes of data and OP_DROP. Nineteen blocks
    // make 9576 bytes, and dropping every push keeps both the stack and the opcode count far below
    // their limits, so script size is the only limit under test.
    CScript s = Repeat(Cat(PushBytes(500), CScript() << OP_DROP), 19);
    // The 3 is the header of the last push, which holds for 256 to 520 bytes of data. A total of
    // 10000 leaves 421 bytes and 10001 leaves 422. Totals below 9835 would get a shorter header or
    // wrap around in the subtraction, and totals above 10099 would exceed the push limit.
    return Cat(s, PushBytes(size - s.size() - 3));
}

// Pairs most limits with a case exactly at the limit and one just past it, and repeats several
// checks inside a dead branch (00 63 ... 68) to separate rules that apply while reading an opcode
// from rules that apply only when it runs. Push size, opcode count, OP_VERIF and OP_VERNOTIF
// belong to the first group; minimal pushes, reserved opcodes and discouraged NOPs to the second.
TEST(InterpreterEvalTest, PushesLimitsAndFlowControl)
{
    const CScript nop = CScript() << OP_NOP;
    // The opcode limit of 201 leaves out pushes but counts IF and ENDIF, so 200 dead NOPs between
    // them reach 202 and fail. CHECKMULTISIG adds its key count: 180 NOPs, the opcode and 20 keys
    // make exactly 201. The 1000-element limit covers both stacks together: 999 pushes and a DUP
    // make 1000, moving one to the alt-stack changes nothing, and one more DUP fails. ELSE may
    // repeat, each one flipping the branch, so 51 63 52 67 53 67 54 68 leaves 02 and 04. b1 and b2
    // are missing from the NOP list because they are the lock time opcodes.
    std::vector<EvalCase> cases = {
        {"empty script succeeds", CScript(), SCRIPT_ERR_OK, 0, SigVersion::BASE, {}},
        {"pushes in every form", ScriptFromHex("00 4f 51 60 0201ff 4c0122 4d010033 4e0100000044"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"", "81", "01", "10", "01ff", "22", "33", "44"}},
        {"truncated push", ScriptFromHex("51 4c05 0102"), SCRIPT_ERR_BAD_OPCODE},
        {"non-minimal push refused", ScriptFromHex("0105"), SCRIPT_ERR_MINIMALDATA, SCRIPT_VERIFY_MINIMALDATA},
        {"non-minimal push allowed without the flag", ScriptFromHex("0105"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"05"}},
        {"non-minimal pushdata1", ScriptFromHex("4c0101"), SCRIPT_ERR_MINIMALDATA, SCRIPT_VERIFY_MINIMALDATA},
        {"non-minimal push unexecuted", ScriptFromHex("00 63 0105 68"), SCRIPT_ERR_OK, SCRIPT_VERIFY_MINIMALDATA, SigVersion::BASE, {}},
        {"520-byte push", Cat(PushBytes(520), CScript() << OP_SIZE), SCRIPT_ERR_OK},
        {"521-byte push", PushBytes(521), SCRIPT_ERR_PUSH_SIZE},
        {"521-byte push unexecuted", Cat(Cat(ScriptFromHex("00 63"), PushBytes(521)), ScriptFromHex("68")), SCRIPT_ERR_PUSH_SIZE},
        {"10000-byte script", ScriptOfSize(10000), SCRIPT_ERR_OK},
        {"10001-byte script", ScriptOfSize(10001), SCRIPT_ERR_SCRIPT_SIZE},
        {"10001-byte witness script", ScriptOfSize(10001), SCRIPT_ERR_SCRIPT_SIZE, 0, SigVersion::WITNESS_V0},
        {"10001-byte tapscript", ScriptOfSize(10001), SCRIPT_ERR_OK, 0, SigVersion::TAPSCRIPT},
        {"201 counted opcodes", Repeat(nop, 201), SCRIPT_ERR_OK},
        {"202 counted opcodes", Repeat(nop, 202), SCRIPT_ERR_OP_COUNT},
        {"unexecuted opcodes count", Cat(Cat(ScriptFromHex("00 63"), Repeat(nop, 200)), ScriptFromHex("68")), SCRIPT_ERR_OP_COUNT},
        {"pushes are not counted", Cat(Repeat(ScriptFromHex("51 75"), 201), Repeat(ScriptFromHex("51"), 60)), SCRIPT_ERR_OK},
        {"tapscript has no opcode limit", Repeat(nop, 500), SCRIPT_ERR_OK, 0, SigVersion::TAPSCRIPT},
        {"multisig keys count", Cat(Cat(ScriptFromHex("00 00"), Repeat(ScriptFromHex("51"), 20)), Cat(Repeat(nop, 180), ScriptFromHex("0114 ae"))), SCRIPT_ERR_OK},
        {"multisig keys over the count", Cat(Cat(ScriptFromHex("00 00"), Repeat(ScriptFromHex("51"), 20)), Cat(Repeat(nop, 181), ScriptFromHex("0114 ae"))), SCRIPT_ERR_OP_COUNT},
        {"1000 elements", Repeat(ScriptFromHex("51"), 1000), SCRIPT_ERR_OK},
        {"1001 elements", Repeat(ScriptFromHex("51"), 1001), SCRIPT_ERR_STACK_SIZE},
        {"1000 with the alt-stack", Cat(Repeat(ScriptFromHex("51"), 999), ScriptFromHex("76 6b")), SCRIPT_ERR_OK},
        {"1001 with the alt-stack", Cat(Repeat(ScriptFromHex("51"), 999), ScriptFromHex("76 6b 76")), SCRIPT_ERR_STACK_SIZE},
        {"unexecuted reserved opcode", ScriptFromHex("00 63 50 68 51"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01"}},
        {"unexecuted OP_RETURN", ScriptFromHex("00 63 6a 68 51"), SCRIPT_ERR_OK},
        {"unexecuted unknown opcode", ScriptFromHex("00 63 ba bb ff 62 89 8a 68"), SCRIPT_ERR_OK},
        {"unexecuted OP_VERIF", ScriptFromHex("00 63 65 68 51"), SCRIPT_ERR_BAD_OPCODE},
        {"unexecuted OP_VERNOTIF", ScriptFromHex("00 63 66 68 51"), SCRIPT_ERR_BAD_OPCODE},
        {"OP_RESERVED", ScriptFromHex("50"), SCRIPT_ERR_BAD_OPCODE},
        {"OP_VER", ScriptFromHex("62"), SCRIPT_ERR_BAD_OPCODE},
        {"OP_RESERVED1", ScriptFromHex("89"), SCRIPT_ERR_BAD_OPCODE},
        {"OP_RESERVED2", ScriptFromHex("8a"), SCRIPT_ERR_BAD_OPCODE},
        {"opcode 0xbb", ScriptFromHex("bb"), SCRIPT_ERR_BAD_OPCODE},
        {"opcode 0xff", ScriptFromHex("ff"), SCRIPT_ERR_BAD_OPCODE},
        {"OP_CHECKSIGADD in base", ScriptFromHex("00 51 51 ba"), SCRIPT_ERR_BAD_OPCODE},
        {"OP_CHECKSIGADD in witness v0", ScriptFromHex("00 51 51 ba"), SCRIPT_ERR_BAD_OPCODE, 0, SigVersion::WITNESS_V0},
        {"OP_RETURN", ScriptFromHex("51 6a"), SCRIPT_ERR_OP_RETURN},
        {"IF ELSE ELSE runs the first and third", ScriptFromHex("51 63 52 67 53 67 54 68"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"02", "04"}},
        {"nested false branch stays dead", ScriptFromHex("00 63 00 63 52 67 53 68 68"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {}},
        {"outer ELSE after a dead inner IF", ScriptFromHex("00 63 00 63 52 67 53 68 67 54 68"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"04"}},
        {"inner ELSE in a live branch", ScriptFromHex("51 63 00 63 52 67 53 68 68"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"03"}},
        {"NOTIF", ScriptFromHex("00 64 55 68"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"05"}},
        {"negative zero is false", ScriptFromHex("0180 63 51 67 52 68"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"02"}},
        {"lone ENDIF", ScriptFromHex("68"), SCRIPT_ERR_UNBALANCED_CONDITIONAL},
        {"lone ELSE", ScriptFromHex("67"), SCRIPT_ERR_UNBALANCED_CONDITIONAL},
        {"IF without ENDIF", ScriptFromHex("51 63"), SCRIPT_ERR_UNBALANCED_CONDITIONAL},
        {"IF on an empty stack", ScriptFromHex("63 68"), SCRIPT_ERR_UNBALANCED_CONDITIONAL},
        {"MINIMALIF in witness v0", ScriptFromHex("52 63 68"), SCRIPT_ERR_MINIMALIF, SCRIPT_VERIFY_MINIMALIF, SigVersion::WITNESS_V0},
        {"MINIMALIF does not bind base scripts", ScriptFromHex("52 63 68"), SCRIPT_ERR_OK, SCRIPT_VERIFY_MINIMALIF},
        {"tapscript IF argument must be minimal", ScriptFromHex("52 63 68"), SCRIPT_ERR_TAPSCRIPT_MINIMALIF, 0, SigVersion::TAPSCRIPT},
        {"tapscript IF argument 01 00", ScriptFromHex("020100 63 68"), SCRIPT_ERR_TAPSCRIPT_MINIMALIF, 0, SigVersion::TAPSCRIPT},
        {"tapscript IF with 01 and empty", ScriptFromHex("51 63 00 64 68 68"), SCRIPT_ERR_OK, 0, SigVersion::TAPSCRIPT, {}},
        {"OP_CODESEPARATOR under CONST_SCRIPTCODE", ScriptFromHex("00 63 ab 68"), SCRIPT_ERR_OP_CODESEPARATOR, SCRIPT_VERIFY_CONST_SCRIPTCODE},
        {"OP_CODESEPARATOR in witness v0", ScriptFromHex("ab"), SCRIPT_ERR_OK, SCRIPT_VERIFY_CONST_SCRIPTCODE, SigVersion::WITNESS_V0},
        {"NOP1 and NOP4..NOP10", ScriptFromHex("b0 b3 b4 b5 b6 b7 b8 b9 61"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {}},
        {"discouraged NOP1", ScriptFromHex("b0"), SCRIPT_ERR_DISCOURAGE_UPGRADABLE_NOPS, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS},
        {"discouraged NOP10", ScriptFromHex("b9"), SCRIPT_ERR_DISCOURAGE_UPGRADABLE_NOPS, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS},
        {"unexecuted discouraged NOP", ScriptFromHex("00 63 b9 68"), SCRIPT_ERR_OK, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS},
    };
    // Adds two cases for each disabled opcode, which is why the table above is not const.
    for (const opcodetype op : {OP_CAT, OP_SUBSTR, OP_LEFT, OP_RIGHT, OP_INVERT, OP_AND, OP_OR, OP_XOR, OP_2MUL, OP_2DIV, OP_MUL, OP_DIV, OP_MOD, OP_LSHIFT, OP_RSHIFT}) {
        // The opcode sits behind a false IF and still fails the script, unlike the reserved
        // opcodes, which are tolerated when unexecuted.
        cases.push_back({"disabled opcode unexecuted " + GetOpName(op), CScript() << OP_0 << OP_IF << op << OP_ENDIF << OP_1, SCRIPT_ERR_DISABLED_OPCODE});
        // Tapscript treats these opcode values as OP_SUCCESS, but that rule belongs to a scan made
        // before evaluation. Called directly, EvalScript is expected to refuse them as disabled.
        cases.push_back({"disabled opcode in tapscript " + GetOpName(op), CScript() << OP_1 << OP_1 << op, SCRIPT_ERR_DISABLED_OPCODE, 0, SigVersion::TAPSCRIPT});
    }
    RunCases(cases);
}

// Covers opcodes that move, copy, compare or hash elements without doing arithmetic on them.
// Results are listed bottom first, so the last entry is the top of the stack. The "short" cases
// supply one element fewer than the opcode needs, which pins the exact depth check.
TEST(InterpreterEvalTest, StackOperations)
{
    // PICK and ROLL take their index off the stack before counting down from the top, which has
    // index 0. In 51 52 53 52 79 the index 2 is removed, leaving 1 2 3, and element 01 is copied;
    // ROLL with the same input moves it instead. With 51 52 52 79 only indexes 0 and 1 remain
    // valid, so 2 fails. An index of 5 bytes is refused as a number before any depth check, hence
    // the unknown error. The hash cases with 00 hash the empty string, and SIZE keeps its operand
    // and pushes the length above it.
    RunCases({
        {"TOALTSTACK FROMALTSTACK", ScriptFromHex("51 52 6b 53 6c"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", "03", "02"}},
        {"FROMALTSTACK empty", ScriptFromHex("51 6c"), SCRIPT_ERR_INVALID_ALTSTACK_OPERATION},
        {"alt-stack is not the stack", ScriptFromHex("51 6b 75"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"2DROP", ScriptFromHex("51 52 53 6d"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01"}},
        {"2DUP", ScriptFromHex("51 52 6e"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", "02", "01", "02"}},
        {"3DUP", ScriptFromHex("51 52 53 6f"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", "02", "03", "01", "02", "03"}},
        {"2OVER", ScriptFromHex("51 52 53 54 70"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", "02", "03", "04", "01", "02"}},
        {"2ROT", ScriptFromHex("51 52 53 54 55 56 71"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"03", "04", "05", "06", "01", "02"}},
        {"2SWAP", ScriptFromHex("51 52 53 54 72"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"03", "04", "01", "02"}},
        {"IFDUP true", ScriptFromHex("52 73"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"02", "02"}},
        {"IFDUP false", ScriptFromHex("00 73"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {""}},
        {"DEPTH", ScriptFromHex("74 51 51 74"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"", "01", "01", "03"}},
        {"DUP", ScriptFromHex("52 76"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"02", "02"}},
        {"NIP", ScriptFromHex("51 52 77"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"02"}},
        {"OVER", ScriptFromHex("51 52 78"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", "02", "01"}},
        {"PICK", ScriptFromHex("51 52 53 52 79"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", "02", "03", "01"}},
        {"ROLL", ScriptFromHex("51 52 53 52 7a"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"02", "03", "01"}},
        {"ROLL 0", ScriptFromHex("51 52 00 7a"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", "02"}},
        {"PICK past the bottom", ScriptFromHex("51 52 52 79"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"PICK negative", ScriptFromHex("51 4f 79"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"PICK with a 5-byte index", ScriptFromHex("51 050000000001 79"), SCRIPT_ERR_UNKNOWN_ERROR},
        {"ROT", ScriptFromHex("51 52 53 7b"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"02", "03", "01"}},
        {"SWAP", ScriptFromHex("51 52 7c"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"02", "01"}},
        {"TUCK", ScriptFromHex("51 52 7d"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"02", "01", "02"}},
        {"SIZE", ScriptFromHex("0203ff 82"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"03ff", "02"}},
        {"EQUAL", ScriptFromHex("0101 51 87 0102 51 87"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", ""}},
        {"EQUALVERIFY true", ScriptFromHex("51 51 88"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {}},
        {"EQUALVERIFY false", ScriptFromHex("51 52 88"), SCRIPT_ERR_EQUALVERIFY},
        {"VERIFY true", ScriptFromHex("52 69"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {}},
        {"VERIFY false", ScriptFromHex("00 69"), SCRIPT_ERR_VERIFY},
        {"VERIFY on an empty stack", ScriptFromHex("69"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"DROP on an empty stack", ScriptFromHex("75"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"2ROT short", ScriptFromHex("51 52 53 54 55 71"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"2OVER short", ScriptFromHex("51 52 53 70"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"3DUP short", ScriptFromHex("51 52 6f"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"TUCK short", ScriptFromHex("51 7d"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"RIPEMD160", ScriptFromHex("00 a6"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"9c1185a5c5e9fc54612808977ee8f548b2258d31"}},
        {"SHA1", ScriptFromHex("00 a7"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"da39a3ee5e6b4b0d3255bfef95601890afd80709"}},
        {"SHA256", ScriptFromHex("00 a8"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
        {"HASH160", ScriptFromHex("00 a9"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"b472a266d0bd89c13706a4132ccfb16f7c3b9fcb"}},
        {"HASH256", ScriptFromHex("00 aa"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456"}},
        {"SHA256 of abc", ScriptFromHex("03616263 a8"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
        {"hash on an empty stack", ScriptFromHex("a8"), SCRIPT_ERR_INVALID_STACK_OPERATION},
    });
}

// Numbers are little-endian with the sign in the top bit of the last byte, so 81 is -1, an empty
// element is 0 and 80 is negative zero. Operands may have at most 4 bytes, while results may be
// longer.
TEST(InterpreterEvalTest, Numbers)
{
    // Adding 2147483647 to itself gives 4294967294, or feffffff, whose top bit is set, so a fifth
    // byte 00 is needed to keep it positive. The result may stay on the stack, but 1ADD then
    // refuses it as an operand. The element ffffffff is -2147483647, and adding one gives
    // -2147483646, written feffffff. WITHIN includes its lower bound and excludes its upper one: 2
    // is within 1 to 3, while 3 is not. The encoding 0100 is a padded 1, refused only under
    // MINIMALDATA.
    RunCases({
        {"ADD", ScriptFromHex("52 53 93"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"05"}},
        {"SUB to negative", ScriptFromHex("52 53 94"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"81"}},
        {"1ADD 1SUB", ScriptFromHex("4f 8b 55 8c"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"", "04"}},
        {"NEGATE ABS", ScriptFromHex("55 8f 4f 90"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"85", "01"}},
        {"NOT 0NOTEQUAL", ScriptFromHex("00 91 57 91 57 92 00 92"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", "", "01", ""}},
        {"BOOLAND BOOLOR", ScriptFromHex("51 00 9a 51 00 9b"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"", "01"}},
        {"NUMEQUAL NUMNOTEQUAL", ScriptFromHex("0180 00 9c 52 53 9e"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", "01"}},
        {"NUMEQUALVERIFY true", ScriptFromHex("52 52 9d"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {}},
        {"NUMEQUALVERIFY false", ScriptFromHex("52 53 9d"), SCRIPT_ERR_NUMEQUALVERIFY},
        {"comparisons", ScriptFromHex("52 53 9f 52 53 a0 53 53 a1 52 53 a2"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", "", "01", ""}},
        {"MIN MAX", ScriptFromHex("52 4f a3 52 4f a4"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"81", "02"}},
        {"WITHIN inside and at the top", ScriptFromHex("52 51 53 a5 53 51 53 a5"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01", ""}},
        {"WITHIN short", ScriptFromHex("51 51 a5"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"ADD short", ScriptFromHex("51 93"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"1ADD short", ScriptFromHex("8b"), SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"ADD overflows into 5 bytes", ScriptFromHex("04ffffff7f 04ffffff7f 93"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"feffffff00"}},
        {"5-byte result is no operand", ScriptFromHex("04ffffff7f 04ffffff7f 93 8b"), SCRIPT_ERR_UNKNOWN_ERROR},
        {"4-byte operand of the lowest value", ScriptFromHex("04ffffffff 8b"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"feffffff"}},
        {"non-minimal operand refused", ScriptFromHex("020100 8b"), SCRIPT_ERR_UNKNOWN_ERROR, SCRIPT_VERIFY_MINIMALDATA},
        {"negative zero operand refused", ScriptFromHex("0180 8b"), SCRIPT_ERR_UNKNOWN_ERROR, SCRIPT_VERIFY_MINIMALDATA},
        {"non-minimal operand allowed", ScriptFromHex("020100 8b"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {"02"}},
    });
}

// The FakeChecker defaults decide what is satisfied: a lock time up to 100 and a sequence up to
// 10. Changing those defaults moves the boundaries used here.
TEST(InterpreterEvalTest, LockTimes)
{
    const unsigned cltv = SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY;
    const unsigned csv = SCRIPT_VERIFY_CHECKSEQUENCEVERIFY;
    // Hex 64 is 100 and passes, 65 is 101 and fails; likewise 5a is 10 and 5b is 11 for CSV. Both
    // opcodes read the top element without removing it, because they replaced NOPs and must leave
    // the stack as a NOP would. They accept 5-byte numbers, since 4 signed bytes cannot reach the
    // upper half of the 32-bit lock time range: 0000000001 is 4294967296, parsed but unsatisfied.
    // For CSV, 0000008000 is 2147483648, the disable bit, so the checker's limit of 10 is not
    // applied.
    RunCases({
        {"CLTV as a NOP without the flag", ScriptFromHex("b1"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {}},
        {"CLTV leaves its operand", ScriptFromHex("0164 b1"), SCRIPT_ERR_OK, cltv, SigVersion::BASE, {"64"}},
        {"CLTV unsatisfied", ScriptFromHex("0165 b1"), SCRIPT_ERR_UNSATISFIED_LOCKTIME, cltv},
        {"CLTV negative", ScriptFromHex("4f b1"), SCRIPT_ERR_NEGATIVE_LOCKTIME, cltv},
        {"CLTV on an empty stack", ScriptFromHex("b1"), SCRIPT_ERR_INVALID_STACK_OPERATION, cltv},
        {"CLTV negative zero checks zero", ScriptFromHex("0180 b1"), SCRIPT_ERR_OK, cltv, SigVersion::BASE, {"80"}},
        {"CLTV negative zero under MINIMALDATA", ScriptFromHex("0180 b1"), SCRIPT_ERR_UNKNOWN_ERROR, cltv | SCRIPT_VERIFY_MINIMALDATA},
        {"CLTV takes 5 bytes", ScriptFromHex("050000000001 b1"), SCRIPT_ERR_UNSATISFIED_LOCKTIME, cltv},
        {"CLTV refuses 6 bytes", ScriptFromHex("06000000000001 b1"), SCRIPT_ERR_UNKNOWN_ERROR, cltv},
        {"CSV as a NOP without the flag", ScriptFromHex("b2"), SCRIPT_ERR_OK, 0, SigVersion::BASE, {}},
        {"CSV satisfied", ScriptFromHex("5a b2"), SCRIPT_ERR_OK, csv, SigVersion::BASE, {"0a"}},
        {"CSV unsatisfied", ScriptFromHex("5b b2"), SCRIPT_ERR_UNSATISFIED_LOCKTIME, csv},
        {"CSV negative", ScriptFromHex("4f b2"), SCRIPT_ERR_NEGATIVE_LOCKTIME, csv},
        {"CSV disable bit skips the check", ScriptFromHex("050000008000 b2"), SCRIPT_ERR_OK, csv},
        {"CSV on an empty stack", ScriptFromHex("b2"), SCRIPT_ERR_INVALID_STACK_OPERATION, csv},
    });
}

// The checker compares the last byte of S with the last byte of the key, so Sig(7) matches Key(7)
// and not Key(8). Encoding rules come before that comparison: a case that expects an encoding
// error may hold a matching pair, and a case that expects 01 must satisfy both.
TEST(InterpreterEvalTest, SignatureOpcodes)
{
    const unsigned nullfail = SCRIPT_VERIFY_NULLFAIL;
    // Above half the group order, whose lower 16 bytes begin with 5d, so it counts as high. Its
    // last byte ff matches Key(0xff), which leaves the S rule as the only reason to fail.
    const valtype high_s = SigWithS("7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    // Exactly half the group order, rounded down: the largest S that still counts as low. It ends
    // in a0, hence Key(0xa0).
    const valtype half_order = SigWithS("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
    // The group order itself. Its top bit is set, so DER needs the leading 00 to keep it positive,
    // making S 33 bytes long. It ends in 41, hence Key(0x41).
    const valtype order = SigWithS("00fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
    // R is the single byte 81, which DER reads as negative, so strict encoding fails. S is the 01
    // before the final hash type byte and matches Key(1), so the same signature passes when no
    // encoding flag is set.
    const valtype bad_der{0x30, 0x06, 0x02, 0x01, 0x81, 0x02, 0x01, 0x01, 0x01};
    // An uncompressed key has 65 bytes and the prefix 04. The last byte 07 makes it match Sig(7).
    valtype uncompressed(65, 0);
    uncompressed[0] = 0x04;
    uncompressed[64] = 0x07;
    // The Schnorr check compares first bytes, so this key accepts schnorr_sig, which starts with
    // 07, and rejects bad_schnorr, which starts with 09.
    const valtype x_only(32, 0x07);
    // Used with an empty signature, where the counter must stay at 5 and the script must go on.
    valtype x_only_other(32, 0x07);
    x_only_other[0] = 0x08;
    const valtype schnorr_sig(64, 0x07);
    const valtype bad_schnorr(64, 0x09);

    // CHECKMULTISIG needs signatures in the same order as their keys: signatures 1 and 3 satisfy
    // keys 1, 2, 3, while 3 and 1 leave false. It also takes one extra dummy element, so 0 of 0
    // needs three pushes. In tapscript each check with a non-empty signature costs 50 units: a
    // budget of 100 pays for two checks, 99 for only one, and an empty signature passes with a
    // budget of 0. A 33-byte key is an unknown type there, so even bad_schnorr succeeds unless the
    // flag discourages it.
    RunCases({
        {"CHECKSIG valid", CScript() << Sig(7) << Key(7) << OP_CHECKSIG, SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01"}},
        {"CHECKSIG invalid pushes false", CScript() << Sig(7) << Key(8) << OP_CHECKSIG, SCRIPT_ERR_OK, 0, SigVersion::BASE, {""}},
        {"CHECKSIG invalid under NULLFAIL", CScript() << Sig(7) << Key(8) << OP_CHECKSIG, SCRIPT_ERR_SIG_NULLFAIL, nullfail},
        {"CHECKSIG empty signature under NULLFAIL", CScript() << OP_0 << Key(8) << OP_CHECKSIG, SCRIPT_ERR_OK, nullfail, SigVersion::BASE, {""}},
        {"CHECKSIGVERIFY valid", CScript() << Sig(7) << Key(7) << OP_CHECKSIGVERIFY, SCRIPT_ERR_OK, 0, SigVersion::BASE, {}},
        {"CHECKSIGVERIFY invalid", CScript() << Sig(7) << Key(8) << OP_CHECKSIGVERIFY, SCRIPT_ERR_CHECKSIGVERIFY},
        {"CHECKSIG short", CScript() << Key(8) << OP_CHECKSIG, SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"not DER under DERSIG", CScript() << bad_der << Key(1) << OP_CHECKSIG, SCRIPT_ERR_SIG_DER, SCRIPT_VERIFY_DERSIG},
        {"not DER without the flags", CScript() << bad_der << Key(1) << OP_CHECKSIG, SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01"}},
        {"high S", CScript() << high_s << Key(0xff) << OP_CHECKSIG, SCRIPT_ERR_SIG_HIGH_S, SCRIPT_VERIFY_LOW_S},
        {"S of half the order is low", CScript() << half_order << Key(0xa0) << OP_CHECKSIG, SCRIPT_ERR_OK, SCRIPT_VERIFY_LOW_S, SigVersion::BASE, {"01"}},
        {"S of the order is not high", CScript() << order << Key(0x41) << OP_CHECKSIG, SCRIPT_ERR_OK, SCRIPT_VERIFY_LOW_S, SigVersion::BASE, {"01"}},
        {"undefined hash type", CScript() << Sig(7, 0x04) << Key(7) << OP_CHECKSIG, SCRIPT_ERR_SIG_HASHTYPE, SCRIPT_VERIFY_STRICTENC},
        {"hash type with ANYONECANPAY", CScript() << Sig(7, 0x83) << Key(7) << OP_CHECKSIG, SCRIPT_ERR_OK, SCRIPT_VERIFY_STRICTENC, SigVersion::BASE, {"01"}},
        {"key of unknown form under STRICTENC", CScript() << Sig(7) << valtype{0x05, 0x07} << OP_CHECKSIG, SCRIPT_ERR_PUBKEYTYPE, SCRIPT_VERIFY_STRICTENC},
        {"uncompressed key in base", CScript() << Sig(7) << uncompressed << OP_CHECKSIG, SCRIPT_ERR_OK, SCRIPT_VERIFY_STRICTENC | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::BASE, {"01"}},
        {"uncompressed key in witness v0", CScript() << Sig(7) << uncompressed << OP_CHECKSIG, SCRIPT_ERR_WITNESS_PUBKEYTYPE, SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SigVersion::WITNESS_V0},
        {"signature inside the script code", CScript() << Sig(7) << Key(7) << Sig(7) << OP_DROP << OP_CHECKSIG, SCRIPT_ERR_SIG_FINDANDDELETE, SCRIPT_VERIFY_CONST_SCRIPTCODE},
        {"signature inside a witness script code", CScript() << Sig(7) << Key(7) << Sig(7) << OP_DROP << OP_CHECKSIG, SCRIPT_ERR_OK, SCRIPT_VERIFY_CONST_SCRIPTCODE, SigVersion::WITNESS_V0, {"01"}},
        {"multisig 0 of 0", CScript() << OP_0 << OP_0 << OP_0 << OP_CHECKMULTISIG, SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01"}},
        {"multisig non-empty dummy", CScript() << OP_1 << OP_0 << OP_0 << OP_CHECKMULTISIG, SCRIPT_ERR_OK, 0, SigVersion::BASE, {"01"}},
        {"multisig non-empty dummy under NULLDUMMY", CScript() << OP_1 << OP_0 << OP_0 << OP_CHECKMULTISIG, SCRIPT_ERR_SIG_NULLDUMMY, SCRIPT_VERIFY_NULLDUMMY},
        {"multisig without dummy", CScript() << OP_0 << OP_0 << OP_CHECKMULTISIG, SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"multisig 2 of 3", CScript() << OP_0 << Sig(1) << Sig(3) << OP_2 << Key(1) << Key(2) << Key(3) << OP_3 << OP_CHECKMULTISIG, SCRIPT_ERR_OK, SCRIPT_VERIFY_NULLDUMMY, SigVersion::BASE, {"01"}},
        {"multisig 2 of 3 in the wrong order", CScript() << OP_0 << Sig(3) << Sig(1) << OP_2 << Key(1) << Key(2) << Key(3) << OP_3 << OP_CHECKMULTISIG, SCRIPT_ERR_OK, 0, SigVersion::BASE, {""}},
        {"multisig failure under NULLFAIL", CScript() << OP_0 << Sig(3) << Sig(1) << OP_2 << Key(1) << Key(2) << Key(3) << OP_3 << OP_CHECKMULTISIG, SCRIPT_ERR_SIG_NULLFAIL, nullfail},
        {"multisig failure with empty signatures under NULLFAIL", CScript() << OP_0 << OP_0 << OP_0 << OP_2 << Key(1) << Key(2) << Key(3) << OP_3 << OP_CHECKMULTISIG, SCRIPT_ERR_OK, nullfail, SigVersion::BASE, {""}},
        {"CHECKMULTISIGVERIFY false", CScript() << OP_0 << Sig(9) << OP_1 << Key(1) << OP_1 << OP_CHECKMULTISIGVERIFY, SCRIPT_ERR_CHECKMULTISIGVERIFY},
        {"CHECKMULTISIGVERIFY true", CScript() << OP_0 << Sig(1) << OP_1 << Key(1) << OP_1 << OP_CHECKMULTISIGVERIFY, SCRIPT_ERR_OK, 0, SigVersion::BASE, {}},
        {"21 keys", CScript() << OP_0 << OP_0 << 21 << OP_CHECKMULTISIG, SCRIPT_ERR_PUBKEY_COUNT},
        {"negative key count", CScript() << OP_0 << OP_0 << OP_1NEGATE << OP_CHECKMULTISIG, SCRIPT_ERR_PUBKEY_COUNT},
        {"more signatures than keys", CScript() << OP_0 << OP_0 << OP_0 << OP_2 << Key(1) << OP_1 << OP_CHECKMULTISIG, SCRIPT_ERR_SIG_COUNT},
        {"missing keys", CScript() << Key(1) << OP_2 << OP_CHECKMULTISIG, SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"missing signatures", CScript() << OP_2 << Key(1) << Key(2) << OP_2 << OP_CHECKMULTISIG, SCRIPT_ERR_INVALID_STACK_OPERATION},
        {"multisig signature in the script code", CScript() << OP_0 << Sig(1) << OP_1 << Key(1) << OP_1 << Sig(1) << OP_DROP << OP_CHECKMULTISIG, SCRIPT_ERR_SIG_FINDANDDELETE, SCRIPT_VERIFY_CONST_SCRIPTCODE},
        {"multisig bad key under STRICTENC", CScript() << OP_0 << Sig(1) << OP_1 << valtype{0x01} << OP_1 << OP_CHECKMULTISIG, SCRIPT_ERR_PUBKEYTYPE, SCRIPT_VERIFY_STRICTENC},
        {"multisig in tapscript", CScript() << OP_0 << OP_0 << OP_0 << OP_CHECKMULTISIG, SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG, 0, SigVersion::TAPSCRIPT},
        {"multisig in an unexecuted tapscript branch", CScript() << OP_0 << OP_IF << OP_CHECKMULTISIG << OP_ENDIF, SCRIPT_ERR_OK, 0, SigVersion::TAPSCRIPT},
        {"tapscript CHECKSIG valid", CScript() << schnorr_sig << x_only << OP_CHECKSIG, SCRIPT_ERR_OK, 0, SigVersion::TAPSCRIPT, {"01"}},
        {"tapscript CHECKSIG empty signature", CScript() << OP_0 << x_only << OP_CHECKSIG, SCRIPT_ERR_OK, 0, SigVersion::TAPSCRIPT, {""}, 0},
        {"tapscript CHECKSIG invalid signature", CScript() << bad_schnorr << x_only << OP_CHECKSIG, SCRIPT_ERR_SCHNORR_SIG, 0, SigVersion::TAPSCRIPT},
        {"tapscript empty key", CScript() << schnorr_sig << OP_0 << OP_CHECKSIG, SCRIPT_ERR_PUBKEYTYPE, 0, SigVersion::TAPSCRIPT},
        {"tapscript unknown key type", CScript() << bad_schnorr << Key(1) << OP_CHECKSIG, SCRIPT_ERR_OK, 0, SigVersion::TAPSCRIPT, {"01"}},
        {"tapscript unknown key type discouraged", CScript() << bad_schnorr << Key(1) << OP_CHECKSIG, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE, SigVersion::TAPSCRIPT},
        {"tapscript budget for one check", CScript() << schnorr_sig << x_only << OP_CHECKSIGVERIFY << schnorr_sig << x_only << OP_CHECKSIG, SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT, 0, SigVersion::TAPSCRIPT, {"*"}, 99},
        {"tapscript budget for two checks", CScript() << schnorr_sig << x_only << OP_CHECKSIGVERIFY << schnorr_sig << x_only << OP_CHECKSIG, SCRIPT_ERR_OK, 0, SigVersion::TAPSCRIPT, {"01"}, 100},
        {"CHECKSIGADD counts a valid signature", CScript() << schnorr_sig << OP_5 << x_only << OP_CHECKSIGADD, SCRIPT_ERR_OK, 0, SigVersion::TAPSCRIPT, {"06"}},
        {"CHECKSIGADD with an empty signature", CScript() << OP_0 << OP_5 << x_only_other << OP_CHECKSIGADD, SCRIPT_ERR_OK, 0, SigVersion::TAPSCRIPT, {"05"}},
        {"CHECKSIGADD short", CScript() << OP_5 << x_only << OP_CHECKSIGADD, SCRIPT_ERR_INVALID_STACK_OPERATION, 0, SigVersion::TAPSCRIPT},
        {"CHECKSIGADD with a 5-byte number", CScript() << OP_0 << valtype{0, 0, 0, 0, 1} << x_only << OP_CHECKSIGADD, SCRIPT_ERR_UNKNOWN_ERROR, 0, SigVersion::TAPSCRIPT},
    });
}

TEST(InterpreterEvalTest, CastToBoolAndCodeSeparatorPosition)
{
    // Any run of zero bytes is false at every length. A sign bit in the last byte alone is
    // negative zero and also false, so 000080 is false. In 8000 and 008000 the 80 is not last and
    // counts as a value, so both are true.
    const std::pair<std::string, bool> truth[] = {
        {"", false}, {"00", false}, {"0000", false}, {"80", false}, {"000080", false},
        {"01", true}, {"8000", true}, {"0001", true}, {"0080 00", true},
    };
    for (const auto& [hex, expected] : truth) EXPECT_EQ(CastToBool(ParseHex(hex)), expected) << hex;

    // The position is that of the last executed separator; unexecuted ones leave it alone.
    const FakeChecker checker;
    // Positions count opcodes from zero: in 61 ab 61 ab 61 the second separator is number 3. In
    // the last script the separator at 3 sits in a dead branch, so 0 stays. The value 0xffffffff
    // means that none was executed.
    const std::pair<std::string, uint32_t> positions[] = {
        {"51", 0xffffffff}, {"ab", 0}, {"61 ab 61 ab 61", 3}, {"ab 00 63 ab 68", 0},
    };
    for (const auto& [hex, pos] : positions) {
        std::vector<valtype> stack;
        // Fresh for each script, so a position left by the previous one cannot pass for a result.
        // No weight is set because these scripts check no signatures.
        ScriptExecutionData execdata;
        // A null error pointer is passed as only success matters here. Success means the script
        // ran to its end, not that it left a true value: several of these scripts finish with an
        // empty stack.
        ASSERT_TRUE(EvalScript(stack, ScriptFromHex(hex), 0, checker, SigVersion::TAPSCRIPT, execdata, nullptr)) << hex;
        // The mark must be set even for 51, which contains no separator.
        EXPECT_TRUE(execdata.m_codeseparator_pos_init);
        EXPECT_EQ(execdata.m_codeseparator_pos, pos) << hex;
    }
}

// Matches count only where an opcode starts, never inside the data of a push, and the function
// returns how many it removed.
TEST(InterpreterEvalTest, FindAndDeleteRemovesOnlyAlignedMatches)
{
    struct Case {
        std::string script, pattern, result;
        int count;
    };
    // In 0302aacc the pattern 02aacc is found only inside the pushed data, so nothing is removed.
    // In 02ff03 0302ff03 the first push goes, and the same bytes within the second push stay.
    // Matches that follow each other directly are all removed, and a pattern may span several
    // opcodes, as abab does. An empty pattern removes nothing instead of matching everywhere. In
    // the last case the walk stops at the truncated push after the first 00, so the final 00
    // remains.
    const Case cases[] = {
        {"02aacc 02aacc 51", "02aacc", "51", 2},
        {"0302aacc", "02aacc", "0302aacc", 0},
        {"51 52", "", "51 52", 0},
        {"0302ff03 0302ff03", "0302ff03", "", 2},
        {"02ff03 0302ff03", "02ff03", "0302ff03", 1},
        {"ab 61 ab", "ab", "61", 2},
        {"abab 61", "abab", "61", 1},
        {"51 4c05 0102", "51", "4c05 0102", 1}, // the malformed rest is kept as is
        {"00 4c05 0102 00", "00", "4c05 0102 00", 1},
    };
    for (const auto& c : cases) {
        // FindAndDelete edits its first argument in place, so each case works on its own copy.
        CScript script = ScriptFromHex(c.script);
        EXPECT_EQ(FindAndDelete(script, ScriptFromHex(c.pattern)), c.count) << c.script;
        // The expected text is parsed and printed again, which removes its spaces before the
        // comparison.
        EXPECT_EQ(HexStr(script), HexStr(ScriptFromHex(c.result))) << c.script;
    }
}

} // namespace
