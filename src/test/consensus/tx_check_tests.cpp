/*
 * Checks the context-free transaction rules, absolute and relative lock times, legacy signature
 * operation counts and the validation state objects. Transactions come from Spend and its variants
 * Coinbase and OfSize, and are turned into a CTransaction at the point of each call. The lock time
 * tests use Chain, whose evenly spaced block times make median times easy to work out by hand.
 * CalculateSequenceLocks yields a height and time pair, EvaluateSequenceLocks judges such a pair
 * against a block, and SequenceLocks is checked as the two together.
 */
#include <chain.h>
#include <consensus/consensus.h>
#include <consensus/tx_check.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <primitives/transaction.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

COutPoint Out(uint8_t id, uint32_t n) { return COutPoint{Txid::FromUint256(uint256{id}), n}; }

CMutableTransaction Spend(std::vector<COutPoint> prevouts, std::vector<CAmount> values)
{
    CMutableTransaction tx;
    for (const auto& p : prevouts) tx.vin.emplace_back(p);
    for (CAmount v : values) tx.vout.emplace_back(v, CScript());
    return tx;
}

CMutableTransaction Coinbase(size_t script_len)
{
    // A single null prevout is what makes this a coinbase, so the script length rule of 2 to 100
    // bytes applies in place of the refusal of null prevouts.
    CMutableTransaction tx = Spend({COutPoint{}}, {50 * COIN});
    const std::vector<unsigned char> bytes(script_len, 0x51);
    tx.vin[0].scriptSig = CScript(bytes.begin(), bytes.end());
    return tx;
}

/** A transaction whose legacy serialisation is exactly size bytes. */
CMutableTransaction OfSize(size_t size)
{
    CMutableTransaction tx = Spend({Out(1, 0)}, {1});
    // Measured with an empty output script, whose length takes one byte. That makes 60 bytes here,
    // so for size 1,000,000 the script gets 1,000,000 - 60 - 4 = 999,936 bytes. The five-byte
    // prefix needs a script of at least 65,536 bytes, so smaller sizes would fail the check below.
    const size_t base = ::GetSerializeSize(SER_NO_WITNESS(tx));
    // The output script's length prefix grows from 1 to 5 bytes at this size.
    const size_t script = size - base - 4;
    const std::vector<unsigned char> bytes(script, 0x6a);
    tx.vout[0].scriptPubKey = CScript(bytes.begin(), bytes.end());
    tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(2000, 1)}; // witness bytes never count
    EXPECT_EQ(::GetSerializeSize(SER_NO_WITNESS(tx)), size);
    return tx;
}

TEST(TxCheckTest, CheckTransactionRejectReasons)
{
    struct Case {
        const char* name;
        CMutableTransaction tx;
        // Empty means the transaction must be accepted.
        std::string reason;
    };
    // Rows with two faults pin the order of the checks. Missing inputs are reported before missing
    // outputs, the first bad output decides between negative and too large, and two null prevouts
    // count as duplicates before they count as nulls.
    const Case cases[] = {
        {"no inputs, no outputs", Spend({}, {}), "bad-txns-vin-empty"},
        {"no outputs", Spend({Out(1, 0)}, {}), "bad-txns-vout-empty"},
        {"1,000,000 bytes", OfSize(1000000), ""},
        {"1,000,001 bytes", OfSize(1000001), "bad-txns-oversize"},
        {"negative first", Spend({Out(1, 0)}, {-1, MAX_MONEY + 1}), "bad-txns-vout-negative"},
        {"too large", Spend({Out(1, 0)}, {MAX_MONEY + 1}), "bad-txns-vout-toolarge"},
        {"total too large", Spend({Out(1, 0)}, {MAX_MONEY, 1}), "bad-txns-txouttotal-toolarge"},
        {"MAX_MONEY", Spend({Out(1, 0)}, {MAX_MONEY}), ""},
        {"duplicate", Spend({Out(1, 0), Out(2, 0), Out(1, 0)}, {1}), "bad-txns-inputs-duplicate"},
        {"duplicate nulls", Spend({COutPoint{}, COutPoint{}}, {1}), "bad-txns-inputs-duplicate"},
        {"coinbase 1", Coinbase(1), "bad-cb-length"},
        {"coinbase 2", Coinbase(2), ""},
        {"coinbase 100", Coinbase(100), ""},
        {"coinbase 101", Coinbase(101), "bad-cb-length"},
        {"null second", Spend({Out(1, 0), COutPoint{}}, {1}), "bad-txns-prevout-null"},
        {"null first of two", Spend({COutPoint{}, Out(1, 0)}, {1}), "bad-txns-prevout-null"},
    };
    for (const auto& c : cases) {
        // A fresh state for each row, as a reason left by an earlier failure would spoil the
        // comparison with an empty one.
        TxValidationState state;
        const bool ok = CheckTransaction(CTransaction(c.tx), state);
        EXPECT_EQ(ok, c.reason.empty()) << c.name;
        EXPECT_EQ(state.GetRejectReason(), c.reason) << c.name;
        if (!ok) {
            EXPECT_EQ(state.GetResult(), TxValidationResult::TX_CONSENSUS) << c.name;
            EXPECT_TRUE(state.IsInvalid());
            EXPECT_EQ(state.GetDebugMessage(), "");
        }
    }
}

TEST(TxCheckTest, IsFinalTx)
{
    struct Case {
        uint32_t lock_time;
        uint32_t sequence;
        int height;
        int64_t time;
        bool final;
    };
    // Lock times below 500,000,000 are compared with the height, the others with the time. The
    // lock must be strictly less than the value it is compared with: 100 is not final at height
    // 100 but is at 101. The SEQUENCE_FINAL row shows the input overriding a lock that has not
    // been reached.
    const Case cases[] = {
        {0, 0, 0, 0, true},
        {100, 0, 100, 0, false},
        {100, CTxIn::SEQUENCE_FINAL, 100, 0, true},
        {100, 0, 101, 0, true},
        {500000000, 0, 1000000, 500000000, false},
        {500000000, 0, 0, 500000001, true},
        {499999999, 0, 500000000, 0, true}, // a height, compared with the height
        {0xffffffff, 0, 0, std::numeric_limits<int64_t>::max(), true},
    };
    for (const auto& c : cases) {
        CMutableTransaction tx = Spend({Out(1, 0)}, {1});
        tx.nLockTime = c.lock_time;
        tx.vin[0].nSequence = c.sequence;
        EXPECT_EQ(IsFinalTx(CTransaction(tx), c.height, c.time), c.final) << c.lock_time << " " << c.height << " " << c.time;
    }
    CMutableTransaction no_inputs;
    // Lock 100 is not reached at height 50, but with no inputs there is none whose sequence is not
    // final, so the transaction counts as final.
    no_inputs.nLockTime = 100;
    EXPECT_TRUE(IsFinalTx(CTransaction(no_inputs), 50, 0));
}

/** A linear chain whose block i has time 1,000,000 + 600 * i. */
struct Chain {
    // Sized once in the constructor, because each block's phashBlock points at an element.
    std::vector<uint256> hashes;
    std::vector<std::unique_ptr<CBlockIndex>> blocks;
    explicit Chain(int n) : hashes(n)
    {
        for (int i = 0; i < n; ++i) {
            blocks.push_back(std::make_unique<CBlockIndex>());
            hashes[i] = uint256{uint8_t(i)};
            blocks[i]->phashBlock = &hashes[i];
            blocks[i]->nHeight = i;
            blocks[i]->nTime = 1000000 + 600 * i;
            if (i) blocks[i]->pprev = blocks[i - 1].get();
            // Comes last because it reads the height and the previous block set above.
            blocks[i]->BuildSkip();
        }
    }
};

TEST(TxCheckTest, CalculateSequenceLocks)
{
    Chain chain(40);
    const CBlockIndex& tip = *chain.blocks[30];
    struct Case {
        uint32_t version;
        int flags;
        std::vector<uint32_t> sequences;
        std::vector<int> heights;
        // The last height and the last median time at which the transaction is still not allowed;
        // -1 means no constraint of that kind.
        std::pair<int, int64_t> locks;
        // The call may rewrite the heights it is given: an input with the disable flag gets 0, the
        // others keep theirs. The loop therefore passes a copy and checks it afterwards.
        std::vector<int> heights_after;
    };
    const int64_t mtp9 = chain.blocks[9]->GetMedianTimePast();
    // A height lock is the coin's height plus the sequence value minus 1, and the largest wins: 10
    // + 5 - 1 = 14 and 20 + 3 - 1 = 22 give 22. A time lock counts units of 512 seconds from the
    // median time of the block before the coin's, so one unit at height 10 gives mtp9 + 511. At
    // height 0 the block itself is used, as there is none before it. Version 0xffffffff enables
    // the rule because versions compare as unsigned.
    const Case cases[] = {
        {1, LOCKTIME_FLAG_VERIFY_SEQUENCE, {5}, {10}, {-1, -1}, {10}},
        {2, 0, {5}, {10}, {-1, -1}, {10}},
        {2, LOCKTIME_FLAG_VERIFY_SEQUENCE, {CTxIn::SEQUENCE_DISABLE_FLAG | 5}, {10}, {-1, -1}, {0}},
        {2, LOCKTIME_FLAG_VERIFY_SEQUENCE, {0}, {10}, {9, -1}, {10}},
        {2, LOCKTIME_FLAG_VERIFY_SEQUENCE, {5, 3}, {10, 20}, {22, -1}, {10, 20}},
        {2, LOCKTIME_FLAG_VERIFY_SEQUENCE, {CTxIn::SEQUENCE_TYPE_FLAG | 1}, {10}, {-1, mtp9 + 511}, {10}},
        {0xffffffff, LOCKTIME_FLAG_VERIFY_SEQUENCE, {CTxIn::SEQUENCE_TYPE_FLAG | 2, 1}, {10, 0}, {0, mtp9 + 1023}, {10, 0}},
        {2, LOCKTIME_FLAG_VERIFY_SEQUENCE, {CTxIn::SEQUENCE_TYPE_FLAG}, {0}, {-1, chain.blocks[0]->GetMedianTimePast() - 1}, {0}},
    };
    for (const auto& c : cases) {
        CMutableTransaction tx;
        tx.version = c.version;
        for (uint32_t seq : c.sequences) tx.vin.emplace_back(COutPoint{}, CScript(), seq);
        std::vector<int> heights = c.heights;
        EXPECT_EQ(CalculateSequenceLocks(CTransaction(tx), c.flags, heights, tip), c.locks) << c.sequences[0];
        EXPECT_EQ(heights, c.heights_after);
    }
    CMutableTransaction tx;
    tx.vin.resize(2);
    std::vector<int> one{1};
    // Two inputs against one height trips the assertion. Its parentheses are escaped since the
    // expected text is a regular expression.
    EXPECT_DEATH(CalculateSequenceLocks(CTransaction(tx), LOCKTIME_FLAG_VERIFY_SEQUENCE, one, tip), "prevHeights.size\\(\\) == tx.vin.size\\(\\)");
}

TEST(TxCheckTest, EvaluateSequenceLocksAndMedianTimePast)
{
    Chain chain(20);
    const CBlockIndex& block = *chain.blocks[15];
    // Median of 11 times 1,000,000 + 600 * (4..14) is block 9's.
    const int64_t mtp = block.pprev->GetMedianTimePast();
    EXPECT_EQ(mtp, 1000000 + 600 * 9);
    EXPECT_EQ(chain.blocks[0]->GetMedianTimePast(), 1000000);
    EXPECT_EQ(chain.blocks[1]->GetMedianTimePast(), 1000600); // index 1 of 2
    struct Case {
        std::pair<int, int64_t> locks;
        bool ok;
    };
    // Both parts must lie strictly below the block's own height, 15, and its predecessor's median
    // time, so equality fails in either part.
    const Case cases[] = {
        {{-1, -1}, true},
        {{14, mtp - 1}, true},
        {{15, -1}, false},
        {{-1, mtp}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(EvaluateSequenceLocks(block, c.locks), c.ok) << c.locks.first << " " << c.locks.second;
    EXPECT_DEATH(EvaluateSequenceLocks(*chain.blocks[0], {-1, -1}), "block.pprev");

    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint{}, CScript(), 5);
    std::vector<int> heights{10};
    EXPECT_TRUE(SequenceLocks(CTransaction(tx), LOCKTIME_FLAG_VERIFY_SEQUENCE, heights, block)); // 14 < 15
    // One block higher gives 11 + 5 - 1 = 15, which is no longer below the height of block 15.
    heights = {11};
    EXPECT_FALSE(SequenceLocks(CTransaction(tx), LOCKTIME_FLAG_VERIFY_SEQUENCE, heights, block));
}

TEST(TxCheckTest, GetLegacySigOpCount)
{
    const std::vector<unsigned char> key(33, 2);
    struct Case {
        CScript script_sig;
        CScript script_pubkey;
        unsigned int count; // over two inputs carrying script_sig and one output
    };
    // The input script counts twice, so the second row is 2 * 1 + 2 = 4 and the fourth 2 * 20 + 0
    // = 40, as OP_CHECKSIGADD adds nothing to a legacy count. A multisig counts as 20 whatever key
    // number precedes it. In the last row the final OP_CHECKSIG byte is read as a push length of
    // 172 with no data behind it.
    const Case cases[] = {
        {CScript(), CScript() << OP_CHECKSIG, 1},
        {CScript() << OP_CHECKSIGVERIFY, CScript() << OP_CHECKSIG << OP_CHECKSIG, 4},
        {CScript(), CScript() << OP_2 << key << key << OP_2 << OP_CHECKMULTISIG, 20}, // counted inaccurately
        {CScript() << OP_CHECKMULTISIGVERIFY, CScript() << OP_CHECKSIGADD, 40},
        {CScript(), CScript() << OP_CHECKSIG << OP_PUSHDATA1 << OP_CHECKSIG, 1}, // stops at the malformed push
    };
    for (const auto& c : cases) {
        CMutableTransaction tx = Spend({Out(1, 0), Out(1, 1)}, {1});
        tx.vin[0].scriptSig = c.script_sig;
        tx.vin[1].scriptSig = c.script_sig;
        tx.vout[0].scriptPubKey = c.script_pubkey;
        EXPECT_EQ(GetLegacySigOpCount(CTransaction(tx)), c.count);
    }
}

TEST(TxCheckTest, ValidationStates)
{
    TxValidationState tx;
    EXPECT_TRUE(tx.IsValid());
    EXPECT_EQ(tx.ToString(), "Valid");
    EXPECT_EQ(tx.GetResult(), TxValidationResult::TX_UNSET);
    // MarkInvalid and MarkError return false, so a caller can return their result directly as its
    // own failure.
    EXPECT_FALSE(tx.MarkInvalid(TxValidationResult::TX_INPUTS_MISSING, "bad-txns-inputs-missingorspent", "CheckTxInputs: inputs missing/spent"));
    EXPECT_TRUE(tx.IsInvalid());
    EXPECT_EQ(tx.ToString(), "bad-txns-inputs-missingorspent, CheckTxInputs: inputs missing/spent");
    // The numeric values are pinned here and below, so inserting or reordering an enumerator shows
    // up as a failure.
    EXPECT_EQ(static_cast<uint32_t>(tx.GetResult()), 5u);

    BlockValidationState block;
    EXPECT_FALSE(block.MarkError("disk"));
    EXPECT_TRUE(block.IsError());
    // Marking an error state invalid replaces its reason, "disk" by "high-hash", but leaves the
    // mode alone. The reverse does not hold: the later MarkError finds a state that is no longer
    // valid and keeps the reason it has.
    EXPECT_FALSE(block.MarkInvalid(BlockValidationResult::BLOCK_BAD_HEADER, "high-hash"));
    EXPECT_TRUE(block.IsError()); // an error stays an error
    EXPECT_EQ(block.ToString(), "high-hash");
    EXPECT_FALSE(block.MarkError("later"));
    EXPECT_EQ(block.GetRejectReason(), "high-hash"); // only a valid state takes the error's reason
    EXPECT_EQ(static_cast<uint32_t>(TxValidationResult::TX_NOT_YET_FINAL), 6u);
    EXPECT_EQ(static_cast<uint32_t>(TxValidationResult::TX_FEE_RETRYABLE), 12u);
    EXPECT_EQ(static_cast<uint32_t>(BlockValidationResult::BLOCK_LOW_WORK_HEADERS), 10u);
}

} // namespace
