/*
 * Checks how output scripts are classified and taken apart. Tables of scripts, written as hex or
 * built with opcodes, go through Solver, and both the type and the extracted byte strings are
 * compared; a valid form is often followed by variants that differ in one detail. The remaining
 * tests cover the names and numeric values of the types, the matcher for CHECKSIGADD multisig
 * scripts, and the decoder for the small counts used in multisig.
 */
#include <script/script.h>
#include <script/solver.h>
#include <util/strencodings.h>

#include <test/script/script_helpers.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes KEY33(33, 0x02);
// 0x04 is the prefix of an uncompressed key. The rows below show that prefix and length have to
// agree: 33 bytes starting with 04, or 65 starting with 05, are nonstandard.
const Bytes KEY65 = [] { Bytes k(65, 0x11); k[0] = 0x04; return k; }();

std::string Solutions(const std::vector<Bytes>& s)
{
    std::string out;
    for (const auto& b : s) out += (out.empty() ? "" : " ") + HexStr(b);
    return out;
}

TEST(SolverTest, ClassifiesStandardFormsAndNearMisses)
{
    // Hex digits, not bytes: 40 digits make a 20-byte hash and 64 make a 32-byte one.
    const std::string h20(40, 'a'), h32(64, 'b');
    CScript multi_17 = CScript() << 17;
    for (int i = 0; i < 17; ++i) multi_17 << KEY33;
    multi_17 << 17 << OP_CHECKMULTISIG;
    // One key more than the 20 that a multisig script may list, with a threshold that is valid in
    // itself, so the key count is what gets it refused.
    CScript multi_21 = CScript() << OP_1;
    for (int i = 0; i < 21; ++i) multi_21 << KEY33;
    multi_21 << 21 << OP_CHECKMULTISIG;

    struct Case {
        const char* name;
        CScript script;
        TxoutType type;
        std::string solutions;
    };
    // A witness version above 0 that matches no known form is reported with its version and
    // program: 6002abcd is OP_16 and a two-byte push, giving "10 abcd". Version 0 allows only 20
    // or 32 bytes, so 25 is nonstandard. After OP_RETURN only pushes may follow: 6a0201020051
    // pushes 0102, then OP_0 and OP_1, while 61 is OP_NOP and fails.
    const Case cases[] = {
        {"empty", CScript(), TxoutType::NONSTANDARD, ""},
        {"p2sh", ScriptFromHex("a914" + h20 + "87"), TxoutType::SCRIPTHASH, h20},
        {"p2wpkh", ScriptFromHex("0014" + h20), TxoutType::WITNESS_V0_KEYHASH, h20},
        {"p2wsh", ScriptFromHex("0020" + h32), TxoutType::WITNESS_V0_SCRIPTHASH, h32},
        {"p2tr", ScriptFromHex("5120" + h32), TxoutType::WITNESS_V1_TAPROOT, h32},
        {"anchor", ScriptFromHex("51024e73"), TxoutType::ANCHOR, ""},
        {"v1 20 bytes", ScriptFromHex("5114" + h20), TxoutType::WITNESS_UNKNOWN, "01 " + h20},
        {"v16", ScriptFromHex("6002abcd"), TxoutType::WITNESS_UNKNOWN, "10 abcd"},
        {"v0 25 bytes", ScriptFromHex("0019" + std::string(50, 'c')), TxoutType::NONSTANDARD, ""},
        {"op_return", ScriptFromHex("6a"), TxoutType::NULLDATA, ""},
        {"op_return pushes", ScriptFromHex("6a0201020051"), TxoutType::NULLDATA, ""},
        {"op_return nop", ScriptFromHex("6a61"), TxoutType::NONSTANDARD, ""},
        {"pubkey 33", CScript() << KEY33 << OP_CHECKSIG, TxoutType::PUBKEY, HexStr(KEY33)},
        {"pubkey 65", CScript() << KEY65 << OP_CHECKSIG, TxoutType::PUBKEY, HexStr(KEY65)},
        {"pubkey 33 with 04", ScriptFromHex("21" "04" + std::string(64, '1') + "ac"), TxoutType::NONSTANDARD, ""},
        {"pubkey 65 with 05", ScriptFromHex("41" "05" + std::string(128, '1') + "ac"), TxoutType::NONSTANDARD, ""},
        {"p2pkh", ScriptFromHex("76a914" + h20 + "88ac"), TxoutType::PUBKEYHASH, h20},
        {"p2pkh wrong end", ScriptFromHex("76a914" + h20 + "88ad"), TxoutType::NONSTANDARD, ""},
        {"1-of-1", CScript() << OP_1 << KEY33 << OP_1 << OP_CHECKMULTISIG, TxoutType::MULTISIG, "01 " + HexStr(KEY33) + " 01"},
        {"2-of-2 mixed", CScript() << OP_2 << KEY33 << KEY65 << OP_2 << OP_CHECKMULTISIG, TxoutType::MULTISIG, "02 " + HexStr(KEY33) + " " + HexStr(KEY65) + " 02"},
        {"threshold 0", CScript() << OP_0 << KEY33 << OP_1 << OP_CHECKMULTISIG, TxoutType::NONSTANDARD, ""},
        {"threshold above count", CScript() << OP_2 << KEY33 << OP_1 << OP_CHECKMULTISIG, TxoutType::NONSTANDARD, ""},
        {"count mismatch", CScript() << OP_1 << KEY33 << OP_2 << OP_CHECKMULTISIG, TxoutType::NONSTANDARD, ""},
        {"21 keys", multi_21, TxoutType::NONSTANDARD, ""},
        {"non-minimal threshold", ScriptFromHex("0101" "21" + HexStr(KEY33) + "51ae"), TxoutType::NONSTANDARD, ""},
        {"byte before checkmultisig", CScript() << OP_1 << KEY33 << OP_1 << OP_NOP << OP_CHECKMULTISIG, TxoutType::NONSTANDARD, ""},
        {"bad key length", CScript() << OP_1 << Bytes(32, 2) << OP_1 << OP_CHECKMULTISIG, TxoutType::NONSTANDARD, ""},
        {"truncated push", ScriptFromHex("51" "21" "02") , TxoutType::NONSTANDARD, ""},
    };
    for (const auto& c : cases) {
        // Starts with a stale entry, so a Solver that did not clear the vector would fail even in
        // the rows that expect no solutions.
        std::vector<Bytes> solutions{{9, 9}};
        EXPECT_EQ(Solver(c.script, solutions), c.type) << c.name;
        EXPECT_EQ(Solutions(solutions), c.solutions) << c.name;
    }

    // A threshold of 17 is written as the minimal push 01 11 and accepted.
    std::vector<Bytes> solutions{{1}};
    EXPECT_EQ(Solver(multi_17, solutions), TxoutType::MULTISIG);
    // The threshold, 17 keys and the key count make 19 entries.
    ASSERT_EQ(solutions.size(), 19u);
    EXPECT_EQ(solutions.front(), Bytes{17});
    EXPECT_EQ(solutions.back(), Bytes{17});
    EXPECT_EQ(HexStr(multi_17).substr(0, 4), "0111");
}

TEST(SolverTest, TypeNames)
{
    const std::pair<TxoutType, const char*> names[] = {
        {TxoutType::NONSTANDARD, "nonstandard"}, {TxoutType::ANCHOR, "anchor"}, {TxoutType::PUBKEY, "pubkey"},
        {TxoutType::PUBKEYHASH, "pubkeyhash"}, {TxoutType::SCRIPTHASH, "scripthash"}, {TxoutType::MULTISIG, "multisig"},
        {TxoutType::NULLDATA, "nulldata"}, {TxoutType::WITNESS_V0_SCRIPTHASH, "witness_v0_scripthash"},
        {TxoutType::WITNESS_V0_KEYHASH, "witness_v0_keyhash"}, {TxoutType::WITNESS_V1_TAPROOT, "witness_v1_taproot"},
        {TxoutType::WITNESS_UNKNOWN, "witness_unknown"}};
    int value = 0;
    for (const auto& [type, name] : names) {
        // Pins the numeric values as well: the table is in enum order starting at 0, so a type
        // inserted in the middle shifts the ones after it and fails here.
        EXPECT_EQ(static_cast<int>(type), value++);
        EXPECT_EQ(GetTxnOutputType(type), name);
    }
}

CScript MultiA(int keys, int threshold)
{
    CScript s;
    // The first key is checked with OP_CHECKSIG, which starts the running count that
    // OP_CHECKSIGADD then adds to. The fill byte wraps at 256, so in large scripts key 256 equals
    // key 0; the 999-key case shows that repeats are accepted.
    for (int i = 0; i < keys; ++i) s << Bytes(32, uint8_t(i)) << (i == 0 ? OP_CHECKSIG : OP_CHECKSIGADD);
    return s << threshold << OP_NUMEQUAL;
}

TEST(SolverTest, MatchMultiA)
{
    // The matched keys are views into the script, so it must outlive them.
    const CScript script = MultiA(3, 2);
    const auto ok = MatchMultiA(script);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, 2);
    ASSERT_EQ(ok->second.size(), 3u);
    // Key i is filled with the byte i, so this shows that the keys come out in script order.
    EXPECT_EQ(ok->second[2][0], 2);

    // 999 is the largest key count accepted. The 1000-key script has a valid threshold, so the
    // count alone makes it fail.
    EXPECT_TRUE(MatchMultiA(MultiA(999, 999)));
    EXPECT_FALSE(MatchMultiA(MultiA(1000, 1)));
    EXPECT_FALSE(MatchMultiA(MultiA(3, 0)));
    EXPECT_FALSE(MatchMultiA(MultiA(3, 4)));
    CScript trailing = MultiA(2, 1);
    trailing << OP_NOP;
    EXPECT_FALSE(MatchMultiA(trailing));
    CScript first_add = CScript() << Bytes(32, 1) << OP_CHECKSIGADD << OP_1 << OP_NUMEQUAL;
    EXPECT_FALSE(MatchMultiA(first_add));
    CScript later_sig = CScript() << Bytes(32, 1) << OP_CHECKSIG << Bytes(32, 2) << OP_CHECKSIG << OP_1 << OP_NUMEQUAL;
    EXPECT_FALSE(MatchMultiA(later_sig));
    EXPECT_FALSE(MatchMultiA(CScript()));
}

TEST(SolverTest, DecodeCountOp)
{
    // Counts up to 16 sit in the opcode itself, with no data. From 17 on they need a push, where
    // the opcode is the data length, here 1.
    EXPECT_EQ(DecodeCountOp(OP_16, {}, 1, 20), 16);
    EXPECT_EQ(DecodeCountOp((opcodetype)1, {17}, 1, 20), 17);
    EXPECT_FALSE(DecodeCountOp((opcodetype)1, {5}, 1, 20));     // should be OP_5
    EXPECT_FALSE(DecodeCountOp((opcodetype)2, {17, 0}, 1, 20)); // non-minimal number
    // The range includes 0 here and -1 in the next check, so it is the opcode that is refused and
    // not the value.
    EXPECT_FALSE(DecodeCountOp(OP_0, {}, 0, 20));
    EXPECT_FALSE(DecodeCountOp(OP_1NEGATE, {}, -5, 20));
    EXPECT_FALSE(DecodeCountOp((opcodetype)1, {21}, 1, 20));
    EXPECT_FALSE(DecodeCountOp((opcodetype)5, {1, 0, 0, 0, 1}, 1, 20)); // five bytes
}

} // namespace
