/*
 * Checks which spent outputs and witnesses the relay policy accepts, using a coin cache that a
 * test fills by hand. A test first funds a script, which yields an outpoint, then builds a
 * one-input transaction spending it and passes that with the cache to AreInputsStandard or
 * IsWitnessStandard. No signature or hash has to match, because these functions judge form, size
 * and counts. The coin must be in the cache before the call, since the spent script is read from
 * there.
 */
#include <coins.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

/** A cache over an empty view holding the coins the test funds. */
struct PolicyCoins {
    // Declared before cache, which is built with a pointer to it and must not outlive it.
    CCoinsView empty;
    CCoinsViewCache cache{&empty};
    uint32_t next{1};
    COutPoint Fund(const CScript& script)
    {
        // The counter is cut to one byte, so outpoints stay distinct for the first 255 coins of a
        // fixture. Ids start at 1 and rise by one, which leaves a high id such as 200 free to play
        // a missing coin.
        const COutPoint out{Txid::FromUint256(uint256{static_cast<uint8_t>(next++)}), 0};
        cache.AddCoin(out, Coin(CTxOut(10000, script), 1, false), false);
        return out;
    }
};

// Yields a push-only scriptSig whose last item is what a P2SH spend offers as its redeem script.
// An empty item is pushed as OP_0.
CScript PushAll(const std::vector<std::vector<unsigned char>>& items)
{
    CScript s;
    for (const auto& item : items) s << item;
    return s;
}

CScript P2SHOf()
{
    return CScript() << OP_HASH160 << std::vector<unsigned char>(20, 9) << OP_EQUAL; // the hash is not checked here
}

CTransaction SpendWith(const COutPoint& out, CScript script_sig, std::vector<std::vector<unsigned char>> witness = {})
{
    CMutableTransaction tx;
    tx.version = 2;
    tx.vin.emplace_back(out, script_sig);
    tx.vin[0].scriptWitness.stack = std::move(witness);
    tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    return CTransaction(tx);
}

CScript SigOps(int n)
{
    CScript s;
    for (int i = 0; i < n; ++i) s << OP_CHECKSIG;
    return s;
}

TEST(PolicyInputsTest, SpentScriptClassesAndRedeemSigops)
{
    PolicyCoins coins;
    const CScript p2pkh = CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 1) << OP_EQUALVERIFY << OP_CHECKSIG;
    EXPECT_TRUE(AreInputsStandard(SpendWith(coins.Fund(p2pkh), CScript()), coins.cache));
    EXPECT_FALSE(AreInputsStandard(SpendWith(coins.Fund(CScript() << OP_TRUE), CScript()), coins.cache));
    // A version 2 witness program is refused when spent, although IsStandard accepts the same
    // script as a new output.
    EXPECT_FALSE(AreInputsStandard(SpendWith(coins.Fund(CScript() << OP_2 << std::vector<unsigned char>(32, 1)), CScript()), coins.cache));
    // A missing coin reads as an empty script: nonstandard.
    EXPECT_FALSE(AreInputsStandard(SpendWith(COutPoint{Txid::FromUint256(uint256{200}), 0}, CScript()), coins.cache));

    const auto p2sh = coins.Fund(P2SHOf());
    const auto redeem15 = SigOps(15), redeem16 = SigOps(16);
    // The redeem script is pushed as one item and its signature operations are counted: 15 pass,
    // 16 do not.
    EXPECT_TRUE(AreInputsStandard(SpendWith(p2sh, PushAll({{redeem15.begin(), redeem15.end()}})), coins.cache));
    EXPECT_FALSE(AreInputsStandard(SpendWith(p2sh, PushAll({{redeem16.begin(), redeem16.end()}})), coins.cache));
    EXPECT_FALSE(AreInputsStandard(SpendWith(p2sh, CScript()), coins.cache));          // empty stack
    EXPECT_FALSE(AreInputsStandard(SpendWith(p2sh, CScript() << OP_RETURN), coins.cache)); // fails to run
    // Accurate counting: a 1-of-3 multisig counts 3.
    const CScript multi = CScript() << OP_1 << std::vector<unsigned char>(33, 2) << std::vector<unsigned char>(33, 3)
                                    << std::vector<unsigned char>(33, 4) << OP_3 << OP_CHECKMULTISIG;
    // 12 single checks plus 3 for the multisig make 15, just within the bound. Counting the
    // multisig as the maximum of 20 keys would give 32 and a refusal.
    CScript redeem = SigOps(12);
    // Appended as raw bytes; using << with a byte vector would push the multisig as data, and its
    // operations would not be counted.
    redeem.insert(redeem.end(), multi.begin(), multi.end());
    EXPECT_TRUE(AreInputsStandard(SpendWith(p2sh, PushAll({{redeem.begin(), redeem.end()}})), coins.cache));

    // With no inputs there is nothing to look up or refuse, so both checks pass.
    CMutableTransaction none;
    none.vout.emplace_back(1, CScript());
    EXPECT_TRUE(AreInputsStandard(CTransaction(none), coins.cache));
    EXPECT_TRUE(IsWitnessStandard(CTransaction(none), coins.cache));
}

TEST(PolicyInputsTest, WitnessBounds)
{
    PolicyCoins coins;
    const auto p2wsh = coins.Fund(CScript() << OP_0 << std::vector<unsigned char>(32, 1));
    const auto p2tr = coins.Fund(CScript() << OP_1 << std::vector<unsigned char>(32, 2));
    const auto anchor = coins.Fund(CScript() << OP_1 << std::vector<unsigned char>{0x4e, 0x73});
    const auto p2pkh = coins.Fund(CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 1) << OP_EQUALVERIFY << OP_CHECKSIG);
    using Stack = std::vector<std::vector<unsigned char>>;
    // Builds n items of the given size and then the witness script, so the stack has n + 1
    // entries. The script is not part of the 100-item count, which lets items(100, 80, 3600) sit
    // on three bounds at once.
    const auto items = [](size_t n, size_t size, size_t script) {
        Stack s(n, std::vector<unsigned char>(size, 1));
        s.emplace_back(script, 0x51);
        return s;
    };
    struct Row {
        const char* name;
        COutPoint out;
        Stack witness;
        bool standard;
    };
    // 33 bytes is the shortest taproot control block: one byte with leaf version and parity, then
    // a 32-byte key. The 80-byte item bound holds for leaf version 0xc0 only, so 0xc2 lets an
    // 81-byte item through.
    const std::vector<unsigned char> tapscript_cb(33, 0xc0), other_leaf_cb(33, 0xc2);
    // A refused P2WSH row exceeds a single bound, so its failure points at one rule. The annex row
    // differs from the accepted key path row only by a last item that starts with 0x50.
    const std::vector<Row> rows = {
        {"p2wsh at every bound", p2wsh, items(100, 80, 3600), true},
        {"p2wsh script 3601", p2wsh, items(100, 80, 3601), false},
        {"p2wsh 101 items", p2wsh, items(101, 80, 10), false},
        {"p2wsh item 81", p2wsh, items(1, 81, 10), false},
        {"taproot key path", p2tr, {std::vector<unsigned char>(64, 1)}, true},
        {"taproot key path with annex", p2tr, {std::vector<unsigned char>(64, 1), {0x50, 1}}, false},
        {"tapscript item 80", p2tr, {std::vector<unsigned char>(80, 1), {0x51}, tapscript_cb}, true},
        {"tapscript item 81", p2tr, {std::vector<unsigned char>(81, 1), {0x51}, tapscript_cb}, false},
        {"other leaf version item 81", p2tr, {std::vector<unsigned char>(81, 1), {0x51}, other_leaf_cb}, true},
        {"empty control block", p2tr, {std::vector<unsigned char>(10, 1), {}}, false},
        {"anchor with witness", anchor, {{1}}, false},
        {"witness on a non-witness output", p2pkh, {{1}}, false},
    };
    for (const Row& r : rows) EXPECT_EQ(IsWitnessStandard(SpendWith(r.out, CScript(), r.witness), coins.cache), r.standard) << r.name;
    EXPECT_TRUE(IsWitnessStandard(SpendWith(anchor, CScript()), coins.cache)); // no witness: skipped

    // P2SH-wrapped: the redeem script is the program, and a wrapped v1 program skips the taproot rules.
    const auto p2sh = coins.Fund(P2SHOf());
    const CScript wrapped_v1 = CScript() << OP_1 << std::vector<unsigned char>(32, 3);
    const CScript wrapped_v0 = CScript() << OP_0 << std::vector<unsigned char>(32, 4);
    // This witness, annex included, is the one refused above for a native taproot output.
    EXPECT_TRUE(IsWitnessStandard(SpendWith(p2sh, PushAll({{wrapped_v1.begin(), wrapped_v1.end()}}),
                                            {std::vector<unsigned char>(64, 1), {0x50, 1}}),
                                  coins.cache));
    // A wrapped version 0 program keeps the P2WSH bounds, so the 81-byte item is refused as it is
    // natively.
    EXPECT_FALSE(IsWitnessStandard(SpendWith(p2sh, PushAll({{wrapped_v0.begin(), wrapped_v0.end()}}), items(1, 81, 10)), coins.cache));
    // An empty scriptSig leaves no redeem script to read a program from, so the witness is
    // refused.
    EXPECT_FALSE(IsWitnessStandard(SpendWith(p2sh, CScript(), {{1}}), coins.cache));
}

} // namespace
