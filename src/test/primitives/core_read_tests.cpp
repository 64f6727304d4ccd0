/*
 * Checks how hex text turns into transactions, headers and blocks, and how sighash names map to
 * numbers. Transactions have two encodings that can be mistaken for each other, so a table runs
 * DecodeHexTx with different forms permitted and compares what it chose through the legacy hex.
 * Headers and blocks tolerate extra bytes after their end but not missing ones, while a
 * transaction must use up its whole input.
 */
#include <core_io.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>
#include <util/strencodings.h>

#include <test/primitives/tx_hex.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CoreReadTest, DecodeHexTxChoosesBetweenTheTwoForms)
{
    CMutableTransaction witness_tx;
    witness_tx.vin.emplace_back(Txid::FromUint256(uint256::ONE), 0);
    witness_tx.vin[0].scriptWitness.stack = {{1}};
    witness_tx.vout.emplace_back(1, CScript() << OP_TRUE);

    // Zero inputs, one output: the extended attempt reads 00 01 as marker and flag and fails.
    CMutableTransaction no_inputs;
    no_inputs.vout.emplace_back(1, CScript() << OP_TRUE);
    const std::string no_inputs_hex = TxHex(no_inputs, SER_NO_WITNESS);

    // The script is 10001 bytes, one more than the 10000-byte script limit, yet the table expects
    // it to decode: exceeding that limit must not become a read failure.
    CMutableTransaction long_script;
    long_script.vin.emplace_back(Txid::FromUint256(uint256::ONE), 0);
    const std::vector<unsigned char> nops(10001, 0x61);
    long_script.vout.emplace_back(1, CScript(nops.begin(), nops.end()));

    struct Case {
        std::string hex;
        bool try_no_witness;
        bool try_witness;
        bool ok;
        std::string result; // legacy hex of the chosen transaction
    };
    const Case cases[] = {
        {"", true, true, false, ""},
        {"0", true, true, false, ""},
        {"zz", true, true, false, ""},
        {TxHex(witness_tx, SER_WITH_WITNESS), true, true, true, TxHex(witness_tx, SER_NO_WITNESS)},
        {TxHex(witness_tx, SER_WITH_WITNESS), false, false, false, ""},
        {no_inputs_hex, true, true, true, no_inputs_hex},
        {no_inputs_hex, false, true, false, ""},
        {TxHex(witness_tx, SER_WITH_WITNESS) + "00", true, true, false, ""}, // trailing byte
        {TxHex(long_script, SER_NO_WITNESS), true, true, true, TxHex(long_script, SER_NO_WITNESS)},
    };
    for (const auto& c : cases) {
        CMutableTransaction tx;
        // A sentinel that shows whether a failed decode wrote to its output argument.
        tx.nLockTime = 77;
        EXPECT_EQ(DecodeHexTx(tx, c.hex, c.try_no_witness, c.try_witness), c.ok) << c.hex.substr(0, 40);
        if (c.ok) {
            EXPECT_EQ(TxHex(tx, SER_NO_WITNESS), c.result);
        } else {
            EXPECT_EQ(tx.nLockTime, 77u); // untouched
        }
    }
    CMutableTransaction tx;
    // The table compares legacy hex, which drops witnesses, so this call shows that the witness
    // stack survives and that both flags may be left out.
    ASSERT_TRUE(DecodeHexTx(tx, TxHex(witness_tx, SER_WITH_WITNESS)));
    EXPECT_EQ(tx.vin[0].scriptWitness.stack.size(), 1u);
}

TEST(CoreReadTest, HeadersBlocksAndSighashNames)
{
    CBlock block;
    block.nVersion = 3;
    block.nNonce = 9;
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{}, CScript() << OP_1 << OP_1);
    block.vtx.push_back(MakeTransactionRef(tx));
    DataStream ss;
    ss << SER_WITH_WITNESS(block);
    const std::string hex = HexStr(ss);

    CBlockHeader header;
    EXPECT_TRUE(DecodeHexBlockHeader(header, hex)); // bytes after the header are ignored
    EXPECT_EQ(header.GetHash(), block.GetHash());
    // 158 digits are 79 bytes, one short of the 80-byte header.
    EXPECT_FALSE(DecodeHexBlockHeader(header, hex.substr(0, 158)));
    CBlock back;
    EXPECT_TRUE(DecodeHexBlk(back, hex + "ff"));
    EXPECT_EQ(back.vtx.size(), 1u);
    // Cutting two digits drops the last byte of the transaction's lock time.
    EXPECT_FALSE(DecodeHexBlk(back, hex.substr(0, hex.size() - 2)));
    EXPECT_FALSE(DecodeHexBlk(back, "0g"));

    EXPECT_EQ(SighashFromStr("ALL").value(), 1);
    EXPECT_EQ(SighashFromStr("DEFAULT").value(), 0);
    // SINGLE is 3 and ANYONECANPAY is 0x80, combined bitwise into 0x83.
    EXPECT_EQ(SighashFromStr("SINGLE|ANYONECANPAY").value(), 0x83);
    const auto bad = SighashFromStr("all");
    ASSERT_FALSE(bad);
    EXPECT_EQ(ResultErrorString(bad).original, "'all' is not a valid sighash parameter.");
}

} // namespace
