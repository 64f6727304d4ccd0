/*
 * Checks how amounts, hash types, scripts and transactions are turned into text, and how
 * signatures are judged under the strict encoding rules and read by the lax DER parser. Most tests
 * run a table of inputs with expected results through one function and print the input when a row
 * fails. They share one constant, a DER signature without its hash-type byte, to which the rows
 * append the byte they need. No test changes shared state, so their order does not matter.
 */
#include <core_io.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/interpreter.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>

#include <test/script/script_helpers.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// A valid low-S DER signature (r and s below the order), without its hash-type byte.
const std::string DER_SIG = "3044022057b9a3a8a4b8a5f3c2ee5b58a4a87eb5e0e0b0ad4b36d0e2d1a6f1d1f2c3a4b5"
                            "02201b7e5b0a2d3c4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7";

TEST(RenderingTest, ValueFromAmount)
{
    // The two extremes are the full 64-bit range. The minimum has no positive counterpart, so code
    // that negates the amount before splitting it into coins and fraction would overflow on that
    // row.
    const std::pair<CAmount, std::string> cases[] = {
        {0, "0.00000000"},
        {-1, "-0.00000001"},
        {1, "0.00000001"},
        {150000000, "1.50000000"},
        {MAX_MONEY, "21000000.00000000"},
        {-COIN, "-1.00000000"},
        {std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
    };
    for (const auto& [amount, text] : cases) {
        const UniValue v = ValueFromAmount(amount);
        // The value is a JSON number that keeps its text, so all eight decimals are written,
        // without quotes and without rounding through a floating-point type.
        EXPECT_TRUE(v.isNum());
        EXPECT_EQ(v.getValStr(), text) << amount;
        EXPECT_EQ(v.write(), text);
    }
}

TEST(RenderingTest, SighashToStr)
{
    // The names cover just the six defined types. ANYONECANPAY on its own, 0x80, has no base type
    // and so gets an empty string like any unknown value.
    const std::pair<int, std::string> cases[] = {
        {0x01, "ALL"}, {0x81, "ALL|ANYONECANPAY"}, {0x02, "NONE"}, {0x82, "NONE|ANYONECANPAY"},
        {0x03, "SINGLE"}, {0x83, "SINGLE|ANYONECANPAY"}, {0x00, ""}, {0x40, ""}, {0x80, ""}, {0x04, ""},
    };
    for (const auto& [value, name] : cases) EXPECT_EQ(SighashToStr(value), name) << value;
}

TEST(RenderingTest, ScriptToAsmStr)
{
    const std::string hash20 = "0102030405060708090a0b0c0d0e0f1011121314";
    // `decoded` is the text expected when hash types are to be decoded. Left empty, it means that
    // the text is the same as `plain`.
    struct Case {
        std::string script_hex;
        std::string plain;
        std::string decoded;
    };
    // Pushes of up to four bytes print as little-endian signed numbers: ff7f is 0x7fff, or 32767,
    // and 80 is negative zero, printed as 0. Five bytes print as hex. 0x47 pushes 71 bytes, the 70
    // of the signature and its hash type. A push that runs past the end prints [error] after what
    // was read before it.
    const Case cases[] = {
        {"76a914" + hash20 + "88ac", "OP_DUP OP_HASH160 " + hash20 + " OP_EQUALVERIFY OP_CHECKSIG", ""},
        {"4c", "[error]", ""},
        {"5102", "1 [error]", ""},
        {"02ff7f", "32767", ""},
        {"0181", "-1", ""},
        {"0180", "0", ""},
        {"00", "0", ""},
        {"4f", "-1", ""},
        {"0401020304", "67305985", ""},
        {"050102030405", "0102030405", ""},
        {"47" + DER_SIG + "81", DER_SIG + "81", DER_SIG + "[ALL|ANYONECANPAY]"},
        {"47" + DER_SIG + "01" + "ac", DER_SIG + "01 OP_CHECKSIG", DER_SIG + "[ALL] OP_CHECKSIG"},
        // Undefined hash type: no name, and no byte is dropped.
        {"47" + DER_SIG + "04", DER_SIG + "04", DER_SIG + "04"},
        // An unspendable script is never decoded.
        {"6a47" + DER_SIG + "81", "OP_RETURN " + DER_SIG + "81", "OP_RETURN " + DER_SIG + "81"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const CScript script = ScriptFromHex(c.script_hex);
        EXPECT_EQ(ScriptToAsmStr(script), c.plain) << c.script_hex;
        EXPECT_EQ(ScriptToAsmStr(script, true), c.decoded.empty() ? c.plain : c.decoded) << c.script_hex;
    }
}

TEST(RenderingTest, EncodeHexTx)
{
    CMutableTransaction mtx;
    mtx.version = 2;
    mtx.vin.resize(1);
    mtx.vin[0].prevout.n = 1;
    // Without a witness item the transaction would be written in its short form, with neither the
    // marker and flag nor the witness section.
    mtx.vin[0].scriptWitness.stack.push_back({0xab});
    mtx.vout.resize(1);
    mtx.vout[0].nValue = 5;
    mtx.vout[0].scriptPubKey = CScript() << OP_TRUE;
    // In order: version, marker and flag, one input with its txid, index 1, empty script and
    // sequence, then one output of 5 with a one-byte script, the witness of one one-byte item, and
    // the lock time. Integers are little-endian, so 5 is 0500000000000000.
    const std::string expected =
        "02000000" "0001" "01" + std::string(64, '0') + "01000000" "00" "ffffffff"
        "01" "0500000000000000" "01" "51" "01" "01" "ab" "00000000";
    EXPECT_EQ(EncodeHexTx(CTransaction(mtx)), expected);
}

TEST(SignatureEncodingTest, StrictRules)
{
    // Each of the three flags demands DER form. Beyond that, STRICTENC checks the hash type and
    // LOW_S the size of S, which is why type 05 fails under STRICT and passes under DER | LOWS.
    const unsigned int STRICT = SCRIPT_VERIFY_STRICTENC;
    const unsigned int DER = SCRIPT_VERIFY_DERSIG;
    const unsigned int LOWS = SCRIPT_VERIFY_LOW_S;
    // s = n - 1: high.
    const std::string high_s = "3045022057b9a3a8a4b8a5f3c2ee5b58a4a87eb5e0e0b0ad4b36d0e2d1a6f1d1f2c3a4b5"
                               "022100fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140";
    struct Case {
        std::string sig_hex;
        unsigned int flags;
        bool ok;
        ScriptError error;
    };
    // In 300602010102010101 the length 06 covers two integers of three bytes, and the last 01 is
    // the hash type. A leading zero in R is refused before 01 but needed before 81, whose top bit
    // would make it negative. In the row with R at the order, S is one above half the order and
    // would count as high by itself.
    const Case cases[] = {
        {"", STRICT | LOWS, true, SCRIPT_ERR_OK},
        {DER_SIG + "01", STRICT | LOWS, true, SCRIPT_ERR_OK},
        {DER_SIG + "05", STRICT, false, SCRIPT_ERR_SIG_HASHTYPE},
        {DER_SIG + "05", DER | LOWS, true, SCRIPT_ERR_OK},
        {high_s + "01", LOWS, false, SCRIPT_ERR_SIG_HIGH_S},
        {high_s + "01", STRICT | DER, true, SCRIPT_ERR_OK},
        // R at the order: the lax reading gives the zero signature, whose S is low.
        {"3045022100" + std::string("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141") +
             "0220" + std::string("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a1") + "01",
         LOWS, true, SCRIPT_ERR_OK},
        {"300602010102010101", DER, true, SCRIPT_ERR_OK},
        // Wrong total length, negative R, padded R, zero-length S, trailing garbage.
        {"300702010102010101", DER, false, SCRIPT_ERR_SIG_DER},
        {"300602018102010101", DER, false, SCRIPT_ERR_SIG_DER},
        {"30070202000102010101", DER, false, SCRIPT_ERR_SIG_DER},
        {"3005020101020001", DER, false, SCRIPT_ERR_SIG_DER},
        {"30060201010201010100", DER, false, SCRIPT_ERR_SIG_DER},
        {"30070202008102010101", DER, true, SCRIPT_ERR_OK},
        {"310602010102010101", DER, false, SCRIPT_ERR_SIG_DER},
        {"300602010102010101", 0, true, SCRIPT_ERR_OK},
        {"00", 0, true, SCRIPT_ERR_OK},
    };
    for (const auto& c : cases) {
        ScriptError error = SCRIPT_ERR_OK;
        EXPECT_EQ(CheckSignatureEncoding(ParseHex(c.sig_hex), c.flags, &error), c.ok) << c.sig_hex;
        EXPECT_EQ(error, c.error) << c.sig_hex;
    }
}

TEST(LaxDerTest, ParsesWhatConsensusAccepts)
{
    const std::string n = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
    // 33 bytes with a leading 01, the value 2^256. It cannot be shortened to 32 bytes, so it
    // overflows.
    const std::string r33 = "01" + std::string(64, '0');
    // The result tells broken structure from bad values. A structure that cannot be read gives 0;
    // a number that is too large gives 1 together with the zero signature.
    struct Case {
        std::string der_hex;
        int result;
        std::string compact_hex; // r then s; empty for the all-zero signature
    };
    const std::string one = std::string(62, '0') + "01";
    const std::string zero(128, '0');
    // The outer length is skipped, not checked: 00 and 7f both pass. 81 announces one length byte,
    // which swallows the 02 after it, and the second integer then lacks its value. A negative R is
    // read as unsigned, 81 staying 0x81, and an empty R is zero. Zeros in front of a long length
    // are skipped, while 01000001 asks for more bytes than there are.
    const Case cases[] = {
        {"3006020101020101", 1, one + one},
        {"3000020101020101", 1, one + one},
        {"30ff020101020101", 0, zero},
        {"307f020101020101", 1, one + one},
        {"3081020201010201", 0, zero},
        {"30820000020101020101", 1, one + one},
        {"3006020101020101ffff", 1, one + one},
        {"300602020001020101", 1, one + one},
        {"3006020181020101", 1, std::string(62, '0') + "81" + one},
        {"30060200020101", 1, std::string(64, '0') + one},
        {"30060221" + r33 + "020101", 1, zero},
        {"3006022100" + n + "020101", 1, zero},
        {"3006028400000001" "01" "020101", 1, one + one},
        {"30060284010000000101020101", 0, zero},
        {"300602820001" "01" "020101", 1, one + one},
        {"30060202010102", 0, zero},
        {"30", 0, zero},
        {"", 0, zero},
        {"3006", 0, zero},
        {"30060201010301", 0, zero},
        {"3006030101020101", 0, zero},
        {"3006020201", 0, zero},
    };
    for (const auto& c : cases) {
        const auto der = ParseHex(c.der_hex);
        secp256k1_ecdsa_signature sig;
        // Filled with a pattern so that the zero signature expected on failure must have been
        // written by the parser and cannot be leftover memory.
        std::memset(&sig, 0xab, sizeof(sig));
        EXPECT_EQ(ecdsa_signature_parse_der_lax(&sig, der.data(), der.size()), c.result) << c.der_hex;
        unsigned char compact[64];
        ASSERT_TRUE(secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig));
        EXPECT_EQ(HexStr(compact), c.compact_hex) << c.der_hex;
    }
}

} // namespace
