/*
 * Runs VerifyScript over tables of spends and checks both the verdict and the exact error, then
 * tests the taproot hash functions and the count of witness signature operations by themselves. A
 * row holds scripts, witness, flags and expected error, and RunCases feeds it to the interpreter
 * with a FakeChecker in place of real signature checks. Taproot rows need outputs that truly
 * commit to a script, so CommitLeaf builds the output key and control block with hashing kept
 * apart from the functions under test. Where a row breaks two rules, its error also pins which
 * check comes first.
 */
#include <crypto/sha256.h>
#include <hash.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <script/script_error.h>
#include <secp256k1/secp256k1.h>
#include <secp256k1/secp256k1_extrakeys.h>
#include <util/strencodings.h>

#include <test/script/fake_checker.h>
#include <test/script/script_helpers.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace script_test;
using valtype = std::vector<unsigned char>;

// Turns a script into plain bytes, so that << pushes it as one data element, as a redeem script or
// a witness item needs.
valtype ScriptBytes(const CScript& s) { return valtype(s.begin(), s.end()); }

// x coordinate of the generator: a valid internal key.
const valtype INTERNAL_KEY = ParseHex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

struct TaprootOutput {
    valtype program; //!< output key
    // Version and parity byte, 32-byte internal key, then 32 bytes per node: 33 + 32 * 2 = 97
    // bytes for two nodes.
    valtype control;
};

/** Commits to one leaf under `nodes`, computing the leaf, branch and tweak hashes on its own. */
TaprootOutput CommitLeaf(uint8_t leaf_version, const CScript& script, const std::vector<valtype>& nodes)
{
    valtype leaf_msg{leaf_version};
    assert(script.size() <= 0xffff);
    // The length is in compact form: one byte below 0xfd, otherwise 0xfd and two bytes, low byte
    // first. The 104-byte script of checks(2) gives 68, the 734-byte one of checks(20) gives fd de
    // 02.
    if (script.size() < 0xfd) {
        leaf_msg.push_back(static_cast<unsigned char>(script.size()));
    } else {
        leaf_msg.insert(leaf_msg.end(), {0xfd, static_cast<unsigned char>(script.size()), static_cast<unsigned char>(script.size() >> 8)});
    }
    leaf_msg.insert(leaf_msg.end(), script.begin(), script.end());
    valtype k = Tagged("TapLeaf", leaf_msg);
    // Nodes run from the leaf's sibling up to the root; with none, the leaf hash is itself the
    // root.
    for (const auto& node : nodes) {
        // The smaller hash goes first, so the proof needs no left or right marks. hi may refer to
        // k itself, so k must not be assigned until the message is complete.
        valtype msg = std::min(k, node);
        const valtype& hi = std::max(k, node);
        msg.insert(msg.end(), hi.begin(), hi.end());
        k = Tagged("TapBranch", msg);
    }
    valtype tweak_msg = INTERNAL_KEY;
    tweak_msg.insert(tweak_msg.end(), k.begin(), k.end());
    const valtype tweak = Tagged("TapTweak", tweak_msg);

    secp256k1_xonly_pubkey internal, output_x;
    secp256k1_pubkey output;
    int parity = 0;
    EXPECT_TRUE(secp256k1_xonly_pubkey_parse(secp256k1_context_static, &internal, INTERNAL_KEY.data()));
    EXPECT_TRUE(secp256k1_xonly_pubkey_tweak_add(secp256k1_context_static, &output, &internal, tweak.data()));
    EXPECT_TRUE(secp256k1_xonly_pubkey_from_pubkey(secp256k1_context_static, &output_x, &parity, &output));
    TaprootOutput out;
    out.program.resize(32);
    secp256k1_xonly_pubkey_serialize(secp256k1_context_static, out.program.data(), &output_x);
    // The leaf versions used here are even, which leaves bit 0 free for the parity: 0xc0 becomes
    // 0xc1 when y is odd.
    out.control.push_back(static_cast<unsigned char>(leaf_version | parity));
    out.control.insert(out.control.end(), INTERNAL_KEY.begin(), INTERNAL_KEY.end());
    for (const auto& node : nodes) out.control.insert(out.control.end(), node.begin(), node.end());
    return out;
}

CScript TaprootSpk(const valtype& program) { return CScript() << OP_1 << program; }

// One spend and its outcome. The witness lists the bottom of the stack first, so a witness script
// stands after its inputs, and SCRIPT_ERR_OK as the error also means that VerifyScript must return
// true.
struct VerifyCase {
    std::string name;
    CScript script_sig;
    CScript spk;
    std::vector<valtype> witness;
    unsigned int flags;
    ScriptError error;
};

void RunCases(const std::vector<VerifyCase>& cases)
{
    const FakeChecker checker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptWitness witness;
        witness.stack = c.witness;
        // Preset to an error no row expects, so a call that left err untouched would fail the
        // comparison.
        ScriptError err = SCRIPT_ERR_UNKNOWN_ERROR;
        const bool ok = VerifyScript(c.script_sig, c.spk, &witness, c.flags, checker, &err);
        EXPECT_EQ(ScriptErrorString(err), ScriptErrorString(c.error));
        EXPECT_EQ(ok, c.error == SCRIPT_ERR_OK);
    }
}

const unsigned W = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS;
const unsigned T = W | SCRIPT_VERIFY_TAPROOT;

TEST(VerifyScriptTest, LegacyP2shAndWitnessV0)
{
    const valtype pkh = Hash160Of(Key(7));
    const CScript p2wpkh = CScript() << OP_0 << pkh;
    const CScript p2wpkh_redeem = p2wpkh;
    const CScript p2sh_p2wpkh = CScript() << OP_HASH160 << Hash160Of(ScriptBytes(p2wpkh_redeem)) << OP_EQUAL;
    // One direct push of the 22-byte program and nothing else, the exact form a nested witness
    // program asks of the script signature.
    const CScript push_redeem = CScript() << ScriptBytes(p2wpkh_redeem);
    // The same 22 bytes pushed as 4c 16 instead of 16: the stack comes out equal and the P2SH hash
    // matches, yet the script signature differs from the exact one, which is the malleation to be
    // caught. With MINIMALDATA the push itself fails first.
    valtype pushdata1_redeem{OP_PUSHDATA1, static_cast<unsigned char>(p2wpkh_redeem.size())};
    pushdata1_redeem.insert(pushdata1_redeem.end(), p2wpkh_redeem.begin(), p2wpkh_redeem.end());
    const CScript pushdata1_sig(pushdata1_redeem.begin(), pushdata1_redeem.end());

    const CScript ws = CScript() << OP_1;
    const CScript p2wsh = CScript() << OP_0 << Sha(ScriptBytes(ws));
    // Leaves two elements. In a witness script that is an error without the CLEANSTACK flag,
    // unlike in a bare script.
    const CScript ws2 = CScript() << OP_1 << OP_1;
    const CScript ws_false = CScript() << OP_0;
    const CScript p2sh_true = CScript() << OP_HASH160 << Hash160Of(ScriptBytes(CScript() << OP_1)) << OP_EQUAL;
    const CScript p2sh_false = CScript() << OP_HASH160 << Hash160Of(ScriptBytes(CScript() << OP_0)) << OP_EQUAL;
    // OP_1 and a two-byte push. Under the discourage flag it passes as a bare output, but wrapped
    // in P2SH it counts as an unknown program.
    const CScript anchor = ScriptFromHex("51024e73");
    const CScript p2sh_anchor = CScript() << OP_HASH160 << Hash160Of(ScriptBytes(anchor)) << OP_EQUAL;
    const unsigned discourage = W | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM;

    // Sig(n) goes with Key(n), so Sig(8) with Key(7) leaves false, while Key(8) already fails the
    // hash comparison. The uncompressed key fails on its hash too, before its type matters. The
    // element of 521 bytes is one over the push limit, and the value 2 is true for OP_IF but is
    // not the single byte 1 that MINIMALIF wants.
    RunCases({
        {"bare script", CScript() << OP_1, CScript() << OP_1 << OP_EQUAL, {}, W, SCRIPT_ERR_OK},
        {"false result", CScript() << OP_0, CScript(), {}, W, SCRIPT_ERR_EVAL_FALSE},
        {"empty result", CScript(), CScript(), {}, W, SCRIPT_ERR_EVAL_FALSE},
        {"script signature fails first", CScript() << OP_RETURN, CScript() << OP_1, {}, W, SCRIPT_ERR_OP_RETURN},
        {"non-push script signature under SIGPUSHONLY", CScript() << OP_1 << OP_NOP, CScript() << OP_1, {}, SCRIPT_VERIFY_SIGPUSHONLY, SCRIPT_ERR_SIG_PUSHONLY},
        {"extra elements under CLEANSTACK", CScript() << OP_1 << OP_1, CScript() << OP_1, {}, W | SCRIPT_VERIFY_CLEANSTACK, SCRIPT_ERR_CLEANSTACK},
        {"extra elements allowed", CScript() << OP_1 << OP_1, CScript() << OP_1, {}, W, SCRIPT_ERR_OK},
        {"P2SH", CScript() << ScriptBytes(CScript() << OP_1), p2sh_true, {}, W, SCRIPT_ERR_OK},
        {"P2SH redeem script false", CScript() << ScriptBytes(CScript() << OP_0), p2sh_false, {}, W, SCRIPT_ERR_EVAL_FALSE},
        {"P2SH redeem script unchecked without the flag", CScript() << ScriptBytes(CScript() << OP_0), p2sh_false, {}, 0, SCRIPT_ERR_OK},
        {"P2SH non-push script signature", CScript() << OP_NOP << ScriptBytes(CScript() << OP_1), p2sh_true, {}, W, SCRIPT_ERR_SIG_PUSHONLY},
        {"witness on a non-witness spend", CScript() << OP_1, CScript() << OP_1, {{1}}, W, SCRIPT_ERR_WITNESS_UNEXPECTED},
        {"witness ignored without the flag", CScript() << OP_1, CScript() << OP_1, {{1}}, SCRIPT_VERIFY_P2SH, SCRIPT_ERR_OK},
        {"P2WPKH", CScript(), p2wpkh, {Sig(7), Key(7)}, W, SCRIPT_ERR_OK},
        {"P2WPKH wrong signature", CScript(), p2wpkh, {Sig(8), Key(7)}, W, SCRIPT_ERR_EVAL_FALSE},
        {"P2WPKH wrong key", CScript(), p2wpkh, {Sig(8), Key(8)}, W, SCRIPT_ERR_EQUALVERIFY},
        {"P2WPKH uncompressed key", CScript(), p2wpkh, {Sig(7), valtype(65, 4)}, W | SCRIPT_VERIFY_WITNESS_PUBKEYTYPE, SCRIPT_ERR_EQUALVERIFY},
        {"P2WPKH with a script signature", CScript() << OP_1, p2wpkh, {Sig(7), Key(7)}, W, SCRIPT_ERR_WITNESS_MALLEATED},
        {"P2WPKH witness of 3 elements", CScript(), p2wpkh, {{}, Sig(7), Key(7)}, W, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH},
        {"P2WPKH unchecked without the flag", CScript(), p2wpkh, {}, SCRIPT_VERIFY_P2SH, SCRIPT_ERR_OK},
        {"v0 program of 21 bytes", CScript(), CScript() << OP_0 << valtype(21, 1), {{1}}, W, SCRIPT_ERR_WITNESS_PROGRAM_WRONG_LENGTH},
        {"P2WSH", CScript(), p2wsh, {ScriptBytes(ws)}, W, SCRIPT_ERR_OK},
        {"P2WSH empty witness", CScript(), p2wsh, {}, W, SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY},
        {"P2WSH wrong script", CScript(), p2wsh, {ScriptBytes(ws2)}, W, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH},
        {"P2WSH unclean stack", CScript(), CScript() << OP_0 << Sha(ScriptBytes(ws2)), {ScriptBytes(ws2)}, W, SCRIPT_ERR_CLEANSTACK},
        {"P2WSH false", CScript(), CScript() << OP_0 << Sha(ScriptBytes(ws_false)), {ScriptBytes(ws_false)}, W, SCRIPT_ERR_EVAL_FALSE},
        {"P2WSH oversized element", CScript(), CScript() << OP_0 << Sha(ScriptBytes(CScript() << OP_DROP << OP_1)), {valtype(521, 1), ScriptBytes(CScript() << OP_DROP << OP_1)}, W, SCRIPT_ERR_PUSH_SIZE},
        {"P2WSH minimal IF", CScript(), CScript() << OP_0 << Sha(ScriptBytes(CScript() << OP_IF << OP_1 << OP_ENDIF)), {{2}, ScriptBytes(CScript() << OP_IF << OP_1 << OP_ENDIF)}, W | SCRIPT_VERIFY_MINIMALIF, SCRIPT_ERR_MINIMALIF},
        {"P2SH-P2WPKH", push_redeem, p2sh_p2wpkh, {Sig(7), Key(7)}, W, SCRIPT_ERR_OK},
        {"P2SH-P2WPKH pushed with PUSHDATA1", pushdata1_sig, p2sh_p2wpkh, {Sig(7), Key(7)}, W, SCRIPT_ERR_WITNESS_MALLEATED_P2SH},
        {"P2SH-P2WPKH pushed with PUSHDATA1 under MINIMALDATA", pushdata1_sig, p2sh_p2wpkh, {Sig(7), Key(7)}, W | SCRIPT_VERIFY_MINIMALDATA, SCRIPT_ERR_MINIMALDATA},
        {"P2SH-P2WPKH bad witness", push_redeem, p2sh_p2wpkh, {Sig(7)}, W, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH},
        {"witness v2", CScript(), CScript() << OP_2 << valtype(32, 1), {}, W, SCRIPT_ERR_OK},
        {"witness v2 discouraged", CScript(), CScript() << OP_2 << valtype(32, 1), {}, discourage, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM},
        {"v1 of 20 bytes discouraged", CScript(), CScript() << OP_1 << valtype(20, 1), {}, discourage, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM},
        {"pay-to-anchor", CScript(), anchor, {}, discourage, SCRIPT_ERR_OK},
        {"pay-to-anchor inside P2SH", CScript() << ScriptBytes(anchor), p2sh_anchor, {}, discourage, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM},
        {"taproot inside P2SH is not taproot", CScript() << ScriptBytes(CScript() << OP_1 << valtype(32, 1)), CScript() << OP_HASH160 << Hash160Of(ScriptBytes(CScript() << OP_1 << valtype(32, 1))) << OP_EQUAL, {}, T, SCRIPT_ERR_OK},
    });
}

TEST(VerifyScriptTest, Taproot)
{
    const valtype x_only(32, 0x07);
    const valtype sig64(64, 0x07);
    const CScript leaf_true = CScript() << OP_1;
    const TaprootOutput out = CommitLeaf(0xc0, leaf_true, {valtype(32, 0x33), valtype(32, 0x99)});
    const CScript spk = TaprootSpk(out.program);
    // The good signature repeats the first byte of the output key 64 times; the bad one in the
    // table has bit 0 of that byte flipped.
    valtype key_sig(64, out.program[0]);
    valtype wrong_parity = out.control;
    // Byte 0 is version and parity, so this flips the parity alone and leaves the size and leaf
    // version valid.
    wrong_parity[0] ^= 1;
    valtype bad_internal = out.control;
    bad_internal[1] ^= 1;

    // 128 nodes is the deepest path: 33 + 32 * 128 = 4129 bytes of control block, and the table
    // tries 4130 as one too many. Each node differs, so a wrong order would change the root.
    std::vector<valtype> long_path(128);
    for (size_t i = 0; i < long_path.size(); ++i) long_path[i] = valtype(32, static_cast<unsigned char>(i));
    const TaprootOutput deep = CommitLeaf(0xc0, leaf_true, long_path);
    ASSERT_EQ(deep.control.size(), TAPROOT_CONTROL_MAX_SIZE);

    // OP_RETURN would fail if it were run, so success proves that a leaf of an unknown version
    // isn't executed.
    const TaprootOutput future = CommitLeaf(0xc2, CScript() << OP_RETURN, {});
    // Byte 0x50 is one of the opcodes that make a tapscript succeed without being run.
    const CScript success_leaf = ScriptFromHex("50");
    const TaprootOutput success = CommitLeaf(0xc0, success_leaf, {});
    // The push claims five bytes and one follows, so 0x50 is swallowed as data of a broken push
    // and is not seen as an opcode.
    const CScript bad_push_before = ScriptFromHex("4c05 50");
    const TaprootOutput bad_before = CommitLeaf(0xc0, bad_push_before, {});
    // Here the scan meets 0x50 first and stops, so the broken push after it does no harm.
    const CScript bad_push_after = ScriptFromHex("50 4c05");
    const TaprootOutput bad_after = CommitLeaf(0xc0, bad_push_after, {});

    // Makes n + 1 signature checks on one signature, duplicated before each but the last, which
    // leaves its result as the final stack element.
    auto checks = [&](int n) {
        CScript s;
        for (int i = 0; i < n; ++i) s << OP_DUP << x_only << OP_CHECKSIGVERIFY;
        return s << x_only << OP_CHECKSIG;
    };
    const TaprootOutput few = CommitLeaf(0xc0, checks(2), {});
    // The budget is 50 plus the witness size, and each check costs 50. The witness here is 837
    // bytes, giving 887, which pays for 17 of the 21 checks. For checks(2) it is 205 + 50 = 255
    // against a cost of 150.
    const TaprootOutput many = CommitLeaf(0xc0, checks(20), {});

    // One element over the limit of 1000. With the success opcode the limit isn't applied; with a
    // plain leaf it is.
    std::vector<valtype> big_stack(1001, valtype{1});
    std::vector<valtype> with_success = big_stack;
    with_success.push_back(ScriptBytes(success_leaf));
    with_success.push_back(success.control);
    const TaprootOutput plain_true = CommitLeaf(0xc0, leaf_true, {});
    std::vector<valtype> big_true = big_stack;
    big_true.push_back(ScriptBytes(leaf_true));
    big_true.push_back(plain_true.control);

    // Control blocks of 32 and 34 bytes lie on either side of 33, the smallest valid size. An
    // annex is told by its first byte and set aside before the number of elements left decides
    // between key path and script path.
    RunCases({
        {"key path", CScript(), spk, {key_sig}, T, SCRIPT_ERR_OK},
        {"key path bad signature", CScript(), spk, {valtype(64, out.program[0] ^ 1)}, T, SCRIPT_ERR_SCHNORR_SIG},
        {"key path with an annex", CScript(), spk, {key_sig, {ANNEX_TAG, 1, 2}}, T, SCRIPT_ERR_OK},
        {"key path empty witness", CScript(), spk, {}, T, SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY},
        {"taproot unchecked without the flag", CScript(), spk, {}, W, SCRIPT_ERR_OK},
        {"taproot with a script signature", CScript() << OP_1, spk, {key_sig}, T, SCRIPT_ERR_WITNESS_MALLEATED},
        {"script path", CScript(), spk, {ScriptBytes(leaf_true), out.control}, T, SCRIPT_ERR_OK},
        {"script path with an annex", CScript(), spk, {ScriptBytes(leaf_true), out.control, {ANNEX_TAG}}, T, SCRIPT_ERR_OK},
        {"script path of 128 nodes", CScript(), TaprootSpk(deep.program), {ScriptBytes(leaf_true), deep.control}, T, SCRIPT_ERR_OK},
        {"control block of 32 bytes", CScript(), spk, {ScriptBytes(leaf_true), valtype(out.control.begin(), out.control.begin() + 32)}, T, SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE},
        {"control block of 34 bytes", CScript(), spk, {ScriptBytes(leaf_true), valtype(out.control.begin(), out.control.begin() + 34)}, T, SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE},
        {"control block of 4130 bytes", CScript(), spk, {ScriptBytes(leaf_true), valtype(4130, 0xc0)}, T, SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE},
        {"wrong parity", CScript(), spk, {ScriptBytes(leaf_true), wrong_parity}, T, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH},
        {"wrong internal key", CScript(), spk, {ScriptBytes(leaf_true), bad_internal}, T, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH},
        {"wrong leaf", CScript(), spk, {ScriptBytes(CScript() << OP_2), out.control}, T, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH},
        {"unknown leaf version", CScript(), TaprootSpk(future.program), {ScriptBytes(CScript() << OP_RETURN), future.control}, T, SCRIPT_ERR_OK},
        {"unknown leaf version discouraged", CScript(), TaprootSpk(future.program), {ScriptBytes(CScript() << OP_RETURN), future.control}, T | SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION},
        {"OP_SUCCESS with 1001 elements", CScript(), TaprootSpk(success.program), with_success, T, SCRIPT_ERR_OK},
        {"OP_SUCCESS with a 600-byte element", CScript(), TaprootSpk(success.program), {valtype(600, 1), ScriptBytes(success_leaf), success.control}, T, SCRIPT_ERR_OK},
        {"OP_SUCCESS discouraged", CScript(), TaprootSpk(success.program), {ScriptBytes(success_leaf), success.control}, T | SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS, SCRIPT_ERR_DISCOURAGE_OP_SUCCESS},
        {"malformed push before OP_SUCCESS", CScript(), TaprootSpk(bad_before.program), {ScriptBytes(bad_push_before), bad_before.control}, T, SCRIPT_ERR_BAD_OPCODE},
        {"malformed push after OP_SUCCESS", CScript(), TaprootSpk(bad_after.program), {ScriptBytes(bad_push_after), bad_after.control}, T, SCRIPT_ERR_OK},
        {"tapscript with 1001 elements", CScript(), TaprootSpk(plain_true.program), big_true, T, SCRIPT_ERR_STACK_SIZE},
        {"tapscript with a 521-byte element", CScript(), TaprootSpk(plain_true.program), {valtype(521, 1), ScriptBytes(leaf_true), plain_true.control}, T, SCRIPT_ERR_PUSH_SIZE},
        {"tapscript unclean stack", CScript(), TaprootSpk(plain_true.program), {{1}, ScriptBytes(leaf_true), plain_true.control}, T, SCRIPT_ERR_CLEANSTACK},
        {"budget covers the checks", CScript(), TaprootSpk(few.program), {sig64, ScriptBytes(checks(2)), few.control}, T, SCRIPT_ERR_OK},
        {"budget exceeded", CScript(), TaprootSpk(many.program), {sig64, ScriptBytes(checks(20)), many.control}, T, SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT},
    });
}

TEST(VerifyScriptTest, TaprootHashes)
{
    const valtype a(32, 0x01), b(32, 0x02);
    EXPECT_EQ(ComputeTapbranchHash(a, b), ComputeTapbranchHash(b, a));
    valtype ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    EXPECT_EQ(HexStr(ComputeTapbranchHash(b, a)), HexStr(Tagged("TapBranch", ab)));
    const CScript script = CScript() << OP_1;
    EXPECT_EQ(HexStr(ComputeTapleafHash(0xc0, script)), HexStr(Tagged("TapLeaf", {0xc0, 0x01, 0x51})));
    // The 33 bytes are filler: the root is worked out from the leaf and the nodes after them.
    valtype control(33, 0xc0);
    control.insert(control.end(), a.begin(), a.end());
    const uint256 leaf = ComputeTapleafHash(0xc0, script);
    EXPECT_EQ(ComputeTaprootMerkleRoot(control, leaf), ComputeTapbranchHash(leaf, a));
    EXPECT_EQ(ComputeTaprootMerkleRoot(Span<const unsigned char>{control.data(), 33}, leaf), leaf);
}

TEST(VerifyScriptTest, CountWitnessSigOps)
{
    // Counts as 3, the number of keys given, not the flat 20 of inexact counting.
    const CScript multisig = CScript() << OP_2 << Key(1) << Key(2) << Key(3) << OP_3 << OP_CHECKMULTISIG;
    const CScript p2wsh = CScript() << OP_0 << Sha(ScriptBytes(multisig));
    const CScript p2wpkh = CScript() << OP_0 << valtype(20, 1);
    const CScript p2sh_p2wpkh = CScript() << OP_HASH160 << Hash160Of(ScriptBytes(p2wpkh)) << OP_EQUAL;
    const CScript p2sh_p2wsh = CScript() << OP_HASH160 << Hash160Of(ScriptBytes(p2wsh)) << OP_EQUAL;
    struct Case {
        std::string name;
        CScript script_sig, spk;
        std::vector<valtype> witness;
        unsigned flags;
        size_t count;
    };
    // P2WPKH counts 1 whatever the witness holds, while P2WSH reads its script from the last
    // witness element and so counts 0 when there is none. In the nested P2WSH row an extra push
    // comes before the redeem script, and the last push is the one used. Operations in the output
    // script itself are not counted, hence 0 for bare multisig.
    const Case cases[] = {
        {"P2WSH 2-of-3", CScript(), p2wsh, {{}, ScriptBytes(multisig)}, W, 3},
        {"P2WSH empty witness", CScript(), p2wsh, {}, W, 0},
        {"P2WPKH", CScript(), p2wpkh, {}, W, 1},
        {"taproot", CScript(), CScript() << OP_1 << valtype(32, 1), {valtype(64, 1)}, W, 0},
        {"P2SH-P2WPKH", CScript() << ScriptBytes(p2wpkh), p2sh_p2wpkh, {}, W, 1},
        {"P2SH-P2WSH", CScript() << OP_0 << ScriptBytes(p2wsh), p2sh_p2wsh, {{}, ScriptBytes(multisig)}, W, 3},
        {"P2SH with a non-push script signature", CScript() << OP_NOP << ScriptBytes(p2wpkh), p2sh_p2wpkh, {}, W, 0},
        {"without the witness flag", CScript(), p2wpkh, {}, SCRIPT_VERIFY_P2SH, 0},
        {"bare multisig", CScript(), multisig, {}, W, 0},
    };
    for (const auto& c : cases) {
        CScriptWitness witness;
        witness.stack = c.witness;
        EXPECT_EQ(CountWitnessSigOps(c.script_sig, c.spk, &witness, c.flags), c.count) << c.name;
    }
    // A null witness is accepted too, and P2WPKH still counts 1.
    EXPECT_EQ(CountWitnessSigOps(CScript(), p2wpkh, nullptr, W), 1u);
}

} // namespace
