/*
 * Pins the relay policy for new transactions: dust thresholds, output script classes, the reasons
 * IsStandardTx gives, the weight limit and virtual size. Small builders make scripts of known size
 * and a one-input transaction around chosen outputs. A helper then runs IsStandardTx and returns
 * its reason, or a marker if the transaction passed. Many rows break two rules on purpose, so the
 * expected reason also fixes the order in which the rules run.
 */
#include <consensus/validation.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

CScript StdP2PKH() { return CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 1) << OP_EQUALVERIFY << OP_CHECKSIG; }
CScript StdP2SH() { return CScript() << OP_HASH160 << std::vector<unsigned char>(20, 2) << OP_EQUAL; }
CScript StdP2WPKH() { return CScript() << OP_0 << std::vector<unsigned char>(20, 3); }
CScript StdP2WSH() { return CScript() << OP_0 << std::vector<unsigned char>(32, 4); }
CScript StdP2TR() { return CScript() << OP_1 << std::vector<unsigned char>(32, 5); }
CScript StdAnchor() { return CScript() << OP_1 << std::vector<unsigned char>{0x4e, 0x73}; }
// total_size counts the whole script and must be at least 2, or the subtraction wraps. For 83 the
// data is 80 bytes: OP_RETURN, OP_PUSHDATA1, a length byte and 80 more. For 2 the data is empty
// and is pushed as OP_0.
CScript StdNullData(size_t total_size)
{
    // OP_RETURN, a one-byte push opcode (data below 76 bytes) or OP_PUSHDATA1 + length byte, data.
    const size_t data_len{total_size <= 77 ? total_size - 2 : total_size - 3};
    return CScript() << OP_RETURN << std::vector<unsigned char>(data_len, 0xaa);
}
CScript StdMultisig(int m, int n)
{
    CScript s;
    // A threshold of 0 is raised to 1 here only to be replaced by OP_0 on the next line. Both m
    // and n must stay within 16, the highest number EncodeOP_N can encode.
    s << CScript::EncodeOP_N(std::max(m, 1));
    if (m == 0) s = CScript() << OP_0;
    std::vector<unsigned char> key(33, 0x02);
    for (int i = 0; i < n; ++i) {
        // Makes the keys differ. They have the length and prefix of compressed keys but need not
        // be points on the curve.
        key[1] = static_cast<unsigned char>(i);
        s << key;
    }
    return s << CScript::EncodeOP_N(n) << OP_CHECKMULTISIG;
}

CMutableTransaction StdSpend(std::vector<CTxOut> outs, uint32_t version = 2)
{
    CMutableTransaction tx;
    tx.version = version;
    // The spent coin need not exist, because IsStandardTx is given no coin view.
    tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{7}), 0});
    tx.vout = std::move(outs);
    return tx;
}

std::string StdReason(const CMutableTransaction& mtx, std::optional<unsigned> datacarrier = MAX_OP_RETURN_RELAY, bool bare = true)
{
    // The marker shows whether reason was written: a pass must leave it alone, and a refusal must
    // replace it.
    std::string reason{"untouched"};
    const bool ok{IsStandardTx(CTransaction(mtx), datacarrier, bare, CFeeRate(DUST_RELAY_TX_FEE), reason)};
    EXPECT_EQ(ok, reason == "untouched");
    return reason;
}

TEST(PolicyDustTest, ThresholdsAtTheDefaultRelayFee)
{
    const CFeeRate rate{DUST_RELAY_TX_FEE};
    struct Row {
        CScript script;
        CAmount threshold;
    };
    const std::vector<unsigned char> too_long(10001, OP_TRUE);
    // A threshold is the fee for the output plus the input that would spend it, at 3 per byte
    // here. P2PKH takes 8 + 1 + 25 + 148 = 182 bytes, so 546. A witness program is charged 67 for
    // its input instead of 148: P2WPKH takes 8 + 1 + 22 + 67 = 98, so 294. The last two rows
    // cannot be spent, as they start with OP_RETURN or exceed 10,000 bytes, and so have no dust
    // limit.
    const Row rows[] = {
        {StdP2PKH(), 546},
        {StdP2SH(), 540},
        {StdP2WPKH(), 294},
        {StdP2TR(), 330},
        {StdP2WSH(), 330},
        {StdAnchor(), 240},
        {CScript(), 471}, // 8 + 1 + 0 + 148 = 157 bytes
        {StdNullData(40), 0},
        {CScript(too_long.begin(), too_long.end()), 0},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(GetDustThreshold(CTxOut(0, r.script), rate), r.threshold) << r.script.size();
        // An amount equal to the threshold is not dust; the next line checks one unit less, where
        // a zero threshold leaves no valid amount to try.
        EXPECT_FALSE(IsDust(CTxOut(r.threshold, r.script), rate));
        if (r.threshold > 0) EXPECT_TRUE(IsDust(CTxOut(r.threshold - 1, r.script), rate));
    }
    EXPECT_EQ(GetDustThreshold(CTxOut(0, CScript()), rate), rate.GetFee(157));
    // A script of 253 bytes takes a three-byte length prefix.
    const std::vector<unsigned char> long_script(253, OP_TRUE);
    // At 1000 per 1000 bytes the fee equals the size, so the expected value can be written as a
    // plain sum of bytes.
    EXPECT_EQ(GetDustThreshold(CTxOut(0, CScript(long_script.begin(), long_script.end())), CFeeRate(1000)), 8 + 3 + 253 + 148);
}

TEST(PolicyStandardTest, OutputScriptClasses)
{
    struct Row {
        CScript script;
        std::optional<unsigned> datacarrier;
        bool standard;
        TxoutType type;
    };
    // The class and the verdict are separate answers: 1-of-4 is still classified as MULTISIG but
    // refused for its key count, while 2-of-1 is not recognised as multisig at all. For data
    // outputs the limit covers the whole script and is inclusive, and nullopt refuses even the
    // smallest push.
    const Row rows[] = {
        {StdMultisig(1, 3), 83, true, TxoutType::MULTISIG},
        {StdMultisig(3, 3), 83, true, TxoutType::MULTISIG},
        {StdMultisig(1, 4), 83, false, TxoutType::MULTISIG},
        {StdMultisig(2, 1), 83, false, TxoutType::NONSTANDARD},
        {StdNullData(83), 83, true, TxoutType::NULLDATA},
        {StdNullData(84), 83, false, TxoutType::NULLDATA},
        {StdNullData(2), std::nullopt, false, TxoutType::NULLDATA},
        {StdNullData(84), 84, true, TxoutType::NULLDATA},
        {CScript() << OP_RETURN, 83, true, TxoutType::NULLDATA},
        {CScript() << OP_TRUE, 83, false, TxoutType::NONSTANDARD},
        {StdP2PKH(), std::nullopt, true, TxoutType::PUBKEYHASH},
        {StdAnchor(), std::nullopt, true, TxoutType::ANCHOR},
        {CScript() << OP_2 << std::vector<unsigned char>(32, 1), std::nullopt, true, TxoutType::WITNESS_UNKNOWN},
    };
    for (const Row& r : rows) {
        // Starts as a class that no row expects, so a call that failed to set it would be noticed.
        TxoutType type{TxoutType::PUBKEY};
        EXPECT_EQ(IsStandard(r.script, r.datacarrier, type), r.standard) << r.script.size();
        EXPECT_EQ(type, r.type) << r.script.size();
    }
    // Confirms that the builder gives the exact sizes on which the limit rows above depend.
    EXPECT_EQ(StdNullData(83).size(), 83U);
    EXPECT_EQ(StdNullData(84).size(), 84U);
}

TEST(PolicyStandardTest, ZeroOfOneMultisigIsNotStandard)
{
    // OP_0 as the threshold: the solver may classify it or not, but never as standard.
    TxoutType type;
    EXPECT_FALSE(IsStandard(StdMultisig(0, 1), MAX_OP_RETURN_RELAY, type));
}

TEST(PolicyStandardTest, TransactionRulesAndTheirOrder)
{
    const CTxOut good{1000, StdP2WPKH()};
    // One below the P2WPKH threshold of 294.
    const CTxOut dust{293, StdP2WPKH()};
    // Carries no value, yet is not dust, since a data output has a threshold of 0.
    const CTxOut data{0, StdNullData(20)};
    struct Row {
        const char* name;
        CMutableTransaction tx;
        std::string reason;
    };
    std::vector<Row> rows;
    rows.push_back({"v1", StdSpend({good}, 1), "untouched"});
    rows.push_back({"v3", StdSpend({good}, 3), "untouched"});
    rows.push_back({"v0", StdSpend({good}, 0), "version"});
    rows.push_back({"v4", StdSpend({good}, 4), "version"});
    rows.push_back({"vmax", StdSpend({good}, 0xffffffff), "version"});
    rows.push_back({"bad version before dust", StdSpend({dust}, 4), "version"});
    {
        CMutableTransaction tx = StdSpend({good});
        tx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(1647, 1); // 3-byte push prefix: 1,650 bytes
        // The row takes a copy of tx, so the edits that follow do not alter rows already stored.
        rows.push_back({"scriptsig 1650", tx, "untouched"});
        tx.vin[0].scriptSig = CScript() << std::vector<unsigned char>(1648, 1);
        rows.push_back({"scriptsig 1651", tx, "scriptsig-size"});
        tx.vin[0].scriptSig = CScript() << OP_DUP;
        rows.push_back({"not push only", tx, "scriptsig-not-pushonly"});
        // Both tests for one input before the next: the first input's opcode is reported
        // even though the second input is too long.
        tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{8}), 1});
        tx.vin[1].scriptSig = CScript() << std::vector<unsigned char>(1700, 1);
        rows.push_back({"order of inputs", tx, "scriptsig-not-pushonly"});
        // The bad inputs stay in place, so this shows the inputs being judged before any output.
        tx.vout = {dust};
        rows.push_back({"inputs before outputs", tx, "scriptsig-not-pushonly"});
    }
    rows.push_back({"nonstandard output", StdSpend({good, CTxOut(1000, CScript() << OP_TRUE)}), "scriptpubkey"});
    rows.push_back({"dust", StdSpend({good, dust}), "dust"});
    // An output is tested for both script and dust before the next one is looked at, so the
    // earlier dust wins over the later bad script.
    rows.push_back({"dust before later bad script", StdSpend({dust, CTxOut(1000, CScript() << OP_TRUE)}), "dust"});
    rows.push_back({"one data output", StdSpend({good, data}), "untouched"});
    rows.push_back({"two data outputs", StdSpend({data, good, data}), "multi-op-return"});
    // The number of data outputs is judged only after the loop over outputs, so dust is reported
    // first wherever it stands.
    rows.push_back({"two data outputs and dust last", StdSpend({data, data, dust}), "dust"});
    rows.push_back({"two data outputs and dust first", StdSpend({dust, data, data}), "dust"});
    rows.push_back({"data output over the limit", StdSpend({CTxOut(0, StdNullData(84))}), "scriptpubkey"});
    // 1000 is above the dust threshold of this 105-byte script, (8 + 1 + 105 + 148) * 3 = 786, so
    // only the multisig rule is in play.
    rows.push_back({"bare multisig permitted", StdSpend({CTxOut(1000, StdMultisig(1, 3))}), "untouched"});
    rows.push_back({"dust data output is fine", StdSpend({CTxOut(0, StdNullData(83))}), "untouched"});
    for (const Row& r : rows) {
        EXPECT_EQ(StdReason(r.tx), r.reason) << r.name;
    }
    EXPECT_EQ(StdReason(StdSpend({CTxOut(1000, StdMultisig(1, 3))}), MAX_OP_RETURN_RELAY, false), "bare-multisig");
    // With four keys the script already fails its class check, so the ban on bare multisig is
    // never reached.
    EXPECT_EQ(StdReason(StdSpend({CTxOut(1000, StdMultisig(1, 4))}), MAX_OP_RETURN_RELAY, false), "scriptpubkey");
    EXPECT_EQ(StdReason(StdSpend({good, data}), std::nullopt), "scriptpubkey");
}

TEST(PolicyStandardTest, WeightLimitIsInclusive)
{
    // Grow one witness item until the weight reaches exactly the limit, then one more byte.
    CMutableTransaction tx = StdSpend({CTxOut(1000, StdP2WPKH())});
    tx.vin[0].scriptWitness.stack.emplace_back(390000, 0);
    // Witness bytes weigh one unit each; the item's length prefix keeps its size here.
    tx.vin[0].scriptWitness.stack[0].resize(390000 + MAX_STANDARD_TX_WEIGHT - GetTransactionWeight(CTransaction(tx)));
    ASSERT_EQ(GetTransactionWeight(CTransaction(tx)), MAX_STANDARD_TX_WEIGHT);
    EXPECT_EQ(StdReason(tx), "untouched");
    tx.vin[0].scriptWitness.stack[0].push_back(0);
    ASSERT_EQ(GetTransactionWeight(CTransaction(tx)), MAX_STANDARD_TX_WEIGHT + 1);
    EXPECT_EQ(StdReason(tx), "tx-size");
}

TEST(PolicyStandardTest, VirtualSize)
{
    // Rounds up: (401 + 3) / 4 = 101.
    EXPECT_EQ(GetVirtualTransactionSize(401, 0, 20), 101);
    // The larger of weight and signature cost counts, not their sum: 100 * 20 = 2000 exceeds 400,
    // and 2000 / 4 = 500.
    EXPECT_EQ(GetVirtualTransactionSize(400, 100, 20), 500);
    EXPECT_EQ(GetVirtualTransactionSize(400, 0, 0), 100);
    const CTransaction tx{StdSpend({CTxOut(1000, StdP2WPKH())})};
    EXPECT_EQ(GetVirtualTransactionSize(tx, 0, 0), (GetTransactionWeight(tx) + 3) / 4);
    // The signature cost of 1000 * 20 = 20000 far exceeds this transaction's weight, giving 20000
    // / 4 = 5000.
    EXPECT_EQ(GetVirtualTransactionSize(tx, 1000, 20), 5000);
}

} // namespace
