/*
 * Builds regtest and signet blocks that break one rule at a time and compares how the validation
 * code refuses them. The fixture keeps a builder, which mines the blocks, beside a chainstate
 * manager whose index holds entries for the same chain, so that a candidate's parent can be looked
 * up; the checks then run directly, in the order context-free, header, body. Some cases are also
 * submitted to a full test node, to see what stays in its index after a refusal. The tests without
 * the fixture call single functions on hand-made headers, blocks and index entries. A parent must
 * be indexed before its child is checked, and the builder's tip must be set back before each
 * competing block.
 */
#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <pow.h>
#include <script/verify_flags.h>
#include <test/node/activation_fixture.h>
#include <test/node/util/chain_builder.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <test/node/util/chainman_setup.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>

using test_chain::BlockOptions;
using test_chain::OutputKind;
using test_chain::OutputSpec;
using test_chain::TestChainBuilder;

namespace {

/** A chainstate manager over a block index of builder blocks, to run the block checks on. */
class BlockChecksTest : public ::testing::Test
{
protected:
    // Every test starts with default regtest rules; one that needs others calls Init again with
    // its own options. The mock time is cleared afterwards because it is process-wide and would
    // leak into later tests.
    void SetUp() override { Init({}); }
    void TearDown() override { SetMockTime(0); }

    void Init(const CChainParams::RegTestOptions& opts)
    {
        // The old manager goes first: it was built from the params replaced on the next line, and
        // the new one is opened on the same directory.
        m_chainman.reset();
        m_params = CChainParams::RegTest(opts);
        m_chainman = test_chain::MakeChainman(m_interrupt, *m_params, m_dir.path(), m_notifications);
        m_builder = std::make_unique<TestChainBuilder>(*m_params);
        // The genesis entry is the parent of the first mined block; without it RunChecks would
        // find no parent at height 1.
        Index(m_builder->Genesis());
    }

    // Adds an entry from the block's header without running a check on it, so tests can lay down a
    // long chain cheaply. The active chain is not moved: only the index and the best header are
    // touched.
    CBlockIndex* Index(const CBlock& block)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_chainman->m_blockman.AddToBlockIndex(block, m_chainman->m_best_header);
    }

    /** Mines `n` blocks on the builder's tip and puts them in the index. */
    void Extend(int n, const BlockOptions& opts = {})
    {
        for (int i = 0; i < n; ++i) Index(*m_builder->Mine({}, opts));
    }

    // The index entry of the builder's tip, not of an active chain. It is null when the last mined
    // block was not passed to Index, as with the candidate blocks of the tests.
    const CBlockIndex* Tip()
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_chainman->m_blockman.LookupBlockIndex(m_builder->TipHash());
    }

    /** The stage that failed ("" when all passed) and its state: context-free, header
     *  against its parent, body against its parent. */
    std::pair<std::string, BlockValidationState> RunChecks(const CBlock& block)
    {
        // Held over all three stages, so the parent entry and the index stay the same from the
        // lookup to the last check.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const CBlockIndex* prev = m_chainman->m_blockman.LookupBlockIndex(block.hashPrevBlock);
        BlockValidationState state;
        // The first failing stage ends the run, so a block with several faults shows only the
        // earliest. The context-free stage does not use the parent, which is why the lookup result
        // is needed only from the header stage on.
        if (!CheckBlock(block, state, m_chainman->GetConsensus())) return {"block", state};
        if (!ContextualCheckBlockHeader(block, state, m_chainman->m_blockman, *m_chainman, prev)) return {"header", state};
        if (!ContextualCheckBlock(block, state, *m_chainman, prev)) return {"body", state};
        return {"", state};
    }

    /** A spend of the oldest mature P2WPKH coinbase. */
    CTransactionRef SpendCoinbase(const std::vector<OutputSpec>& outs, const test_chain::TxOptions& opts = {})
    {
        // at(0) throws when no such coin is mature. A coinbase needs 100 blocks on top, so callers
        // first extend the chain by more than that.
        return m_builder->Spend({m_builder->UnspentOfKind(OutputKind::P2WPKH).at(0)}, outs, opts);
    }

    // Members are destroyed in reverse order, and this order relies on it: the builder and the
    // manager go before the params, notifications, interrupt and directory they were made with,
    // and the signing context outlives them all.
    ECC_Context m_ecc;
    test_util::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<const CChainParams> m_params;
    std::unique_ptr<ChainstateManager> m_chainman;
    std::unique_ptr<TestChainBuilder> m_builder;
};

/** A script of n OP_CHECKSIG, n legacy signature operations. */
CScript BlockChecksSigops(size_t n)
{
    // Each byte is one opcode and counts as one operation without the script being run. A legacy
    // operation costs 4 against a block limit of 80,000, so n = 20,000 costs exactly the limit and
    // 20,001 costs 80,004.
    const std::vector<unsigned char> ops(n, OP_CHECKSIG);
    return CScript(ops.begin(), ops.end());
}

/** Replaces the coinbase's input script. */
std::function<void(CBlock&)> BlockChecksCoinbaseScript(CScript script)
{
    // The script is captured by value because the closure runs later, inside Mine. Transactions in
    // a block are immutable and shared, so the change is made on a mutable copy and a new
    // transaction, with its own hash, takes the old one's place.
    return [script](CBlock& block) {
        CMutableTransaction cb{*block.vtx[0]};
        cb.vin[0].scriptSig = script;
        block.vtx[0] = MakeTransactionRef(std::move(cb));
    };
}

/** Replaces the coinbase's witness stack. */
std::function<void(CBlock&)> BlockChecksCoinbaseWitness(std::vector<std::vector<unsigned char>> stack)
{
    // The witness is not part of the txid, so this leaves the merkle root as it was. What changes
    // is the reserved value that the witness commitment is hashed with.
    return [stack](CBlock& block) {
        CMutableTransaction cb{*block.vtx[0]};
        cb.vin[0].scriptWitness.stack = stack;
        block.vtx[0] = MakeTransactionRef(std::move(cb));
    };
}

/** Puts a commitment output of arbitrary bytes into the coinbase, before (true) or after
 *  the real one. */
std::function<void(CBlock&)> BlockChecksExtraCommitment(bool before)
{
    // When several outputs look like a commitment, the last one counts. Placed before the real one
    // the bogus output is therefore ignored; placed after it, it is compared and fails. The
    // coinbase enters the witness merkle root as zero, so adding an output to it leaves the real
    // commitment correct.
    return [before](CBlock& block) {
        CMutableTransaction cb{*block.vtx[0]};
        std::vector<unsigned char> bytes(WITNESS_COMMITMENT_HEADER.begin(), WITNESS_COMMITMENT_HEADER.end());
        // The header bytes are kept and the rest is filled up to the minimum length, which is
        // enough to be recognised as a commitment whatever the filler is.
        bytes.resize(MINIMUM_WITNESS_COMMITMENT, 0x77);
        const CScript bogus(bytes.begin(), bytes.end());
        // Inserting at end() - 1 relies on the real commitment being the coinbase's last output.
        cb.vout.insert(before ? cb.vout.end() - 1 : cb.vout.end(), CTxOut{0, bogus});
        block.vtx[0] = MakeTransactionRef(std::move(cb));
    };
}

} // namespace

// Two passes over one table. The first mines each row's block on the same parent and compares
// stage, result, reason and message from the direct checks; the second hands the same blocks to a
// node and looks at the failure flag left in its index. Parent, clock and height are fixed up
// front so that the limits can be hit to the second.
TEST_F(BlockChecksTest, ReasonsOfTheBlockChecks)
{
    // 143 blocks put the candidates at height 144, where the extra time rule of an adjustment
    // applies, and also leave mature coinbases to spend.
    Extend(143);
    const uint256 base = m_builder->TipHash();
    const CBlockIndex* tip = Tip();
    // The median of the last 11 block times. A block's time must be strictly greater, so a block
    // at exactly this value is refused.
    const int64_t mtp = tip->GetMedianTimePast();
    const uint32_t tip_time = tip->nTime;
    const int height = tip->nHeight + 1; // 144, a difficulty adjustment height
    // Stops the clock, so that now + 7200 is exactly the permitted two hours ahead and now + 7201
    // one second too many. It stays set through the node pass, where the same time rows must give
    // the same answers.
    SetMockTime(tip_time + 1000);
    const int64_t now = tip_time + 1000;

    struct Row {
        const char* name;
        // A function, not a list, because the coins to spend must be picked after the builder is
        // back on the base tip.
        std::function<std::vector<CTransactionRef>()> txs; //!< made on the base tip
        std::function<void(BlockOptions&)> opts;
        const char* stage;
        // BLOCK_UNSET stands for a block that passes every stage, in which case stage, reason and
        // debug are empty too.
        BlockValidationResult result;
        std::string reason;
        std::string debug; //!< "*" for any
        //! Submitted to a node, the block's entry ends failed for good.
        bool marked{false};
    };
    using R = BlockValidationResult;
    const auto none = [] { return std::vector<CTransactionRef>{}; };
    const auto keep = [](BlockOptions&) {};
    // Several rows sit in pairs on both sides of a limit: 600 and 601 seconds before the parent,
    // 7,200 and 7,201 ahead, 20,000 and 20,001 operations, lock times height - 1 and height. The
    // valid row has to stay first. The node makes it its tip at height 144, and later blocks of
    // equal work are then stored without being connected, so what connecting would say about them
    // does not reach their flags.
    const std::vector<Row> rows{
        {"valid", none, keep, "", R::BLOCK_UNSET, "", ""},
        {"high-hash", none, [](BlockOptions& o) { o.fail_pow = true; }, "block", R::BLOCK_BAD_HEADER, "high-hash", "proof of work failed"},
        {"merkle root", none, [](BlockOptions& o) { o.alter = [](CBlock& b) { b.hashMerkleRoot = uint256::ONE; }; o.refresh_merkle_root = false; },
         "block", R::BLOCK_COMMITMENT_MISMATCH, "bad-txnmrklroot", "hashMerkleRoot mismatch"},
        // Three transactions and the last repeated: the root of the three.
        {"last two transactions alike", [&] {
             // The coinbase, this spend and its child make three transactions. A merkle level of
             // odd length pairs its last hash with itself, so the lists [c, f, s] and [c, f, s, s]
             // have the same root; the repetition has to be detected while the root is computed,
             // as comparing roots shows nothing.
             const CTransactionRef first = SpendCoinbase({{OutputKind::P2PKH, 49 * COIN}});
             return std::vector{first, m_builder->SpendTo({COutPoint{first->GetHash(), 0}}, {OutputKind::P2WPKH}, 1000)};
         },
         [](BlockOptions& o) { o.alter = [](CBlock& b) { b.vtx.push_back(b.vtx.back()); }; },
         "block", R::BLOCK_COMMITMENT_MISMATCH, "bad-txns-duplicate", "duplicate transaction"},
        {"no transactions", none, [](BlockOptions& o) { o.alter = [](CBlock& b) { b.vtx.clear(); }; },
         "block", R::BLOCK_CONSENSUS_FAILURE, "bad-blk-length", "size limits failed"},
        {"first not coinbase", [&] { return std::vector{SpendCoinbase({{OutputKind::P2PKH, 49 * COIN}})}; },
         [](BlockOptions& o) { o.alter = [](CBlock& b) { b.vtx.erase(b.vtx.begin()); }; },
         "block", R::BLOCK_CONSENSUS_FAILURE, "bad-cb-missing", "first tx is not coinbase"},
        {"second coinbase", none, [](BlockOptions& o) { o.alter = [](CBlock& b) {
             // The added opcode makes the second coinbase differ from the first. Two identical
             // transactions in a block of two would be refused earlier, as a duplicate.
             CMutableTransaction cb{*b.vtx[0]};
             cb.vin[0].scriptSig << OP_1;
             b.vtx.push_back(MakeTransactionRef(std::move(cb)));
         }; },
         "block", R::BLOCK_CONSENSUS_FAILURE, "bad-cb-multiple", "more than one coinbase"},
        {"transaction check", [&] { return std::vector{SpendCoinbase({{OutputKind::P2PKH, 49 * COIN}})}; },
         [](BlockOptions& o) { o.alter = [](CBlock& b) {
             // Repeating the input makes the signature pointless, but scripts are not run in these
             // stages; the repeated outpoint alone is what gets refused.
             CMutableTransaction tx{*b.vtx[1]};
             tx.vin.push_back(tx.vin[0]);
             b.vtx[1] = MakeTransactionRef(std::move(tx));
         }; },
         "block", R::BLOCK_CONSENSUS_FAILURE, "bad-txns-inputs-duplicate", "*"},
        {"20,000 legacy sigops", [&] { return std::vector{m_builder->Spend({m_builder->UnspentOfKind(OutputKind::P2WPKH).at(0)}, {})}; },
         [](BlockOptions& o) { o.alter = [](CBlock& b) {
             // The outputs are replaced after signing, so the input's signature belongs to another
             // transaction. That is fine here: these checks count operations and do not run
             // scripts, and the node stores this block without connecting it.
             CMutableTransaction tx{*b.vtx[1]};
             tx.vout = {CTxOut{COIN, BlockChecksSigops(20000)}};
             b.vtx[1] = MakeTransactionRef(std::move(tx));
         }; },
         "", R::BLOCK_UNSET, "", ""},
        {"20,001 legacy sigops", none, [](BlockOptions& o) { o.alter = [](CBlock& b) {
             // Coinbase outputs are counted as well, so no spend is needed. Inserting in front
             // keeps the commitment as the last output.
             CMutableTransaction cb{*b.vtx[0]};
             cb.vout.insert(cb.vout.begin(), CTxOut{0, BlockChecksSigops(20001)});
             b.vtx[0] = MakeTransactionRef(std::move(cb));
         }; },
         "block", R::BLOCK_CONSENSUS_FAILURE, "bad-blk-sigops", "out-of-bounds SigOpCount"},
        {"wrong bits", none, [](BlockOptions& o) { o.bits = 0x207ffffe; }, "header", R::BLOCK_BAD_HEADER, "bad-diffbits", "incorrect proof of work"},
        {"time at the median", none, [&](BlockOptions& o) { o.time = mtp; }, "header", R::BLOCK_BAD_HEADER, "time-too-old", "block's timestamp is too early"},
        {"time just past the median, 600 s before the parent", none, [&](BlockOptions& o) { o.time = tip_time - 600; }, "", R::BLOCK_UNSET, "", ""},
        {"601 s before the parent at an adjustment", none, [&](BlockOptions& o) { o.time = tip_time - 601; },
         "header", R::BLOCK_BAD_HEADER, "time-timewarp-attack", "block's timestamp is too early on diff adjustment block"},
        {"7,200 s ahead", none, [&](BlockOptions& o) { o.time = now + 7200; }, "", R::BLOCK_UNSET, "", ""},
        {"7,201 s ahead", none, [&](BlockOptions& o) { o.time = now + 7201; }, "header", R::BLOCK_FUTURE_TIME, "time-too-new", "block timestamp too far in the future"},
        {"version 3", none, [](BlockOptions& o) { o.version = 3; }, "header", R::BLOCK_BAD_HEADER, "bad-version(0x00000003)", "rejected nVersion=0x00000003 block"},
        {"negative version", none, [](BlockOptions& o) { o.version = -1; }, "header", R::BLOCK_BAD_HEADER, "bad-version(0xffffffff)", "rejected nVersion=0xffffffff block"},
        {"lock time ahead", [&] { return std::vector{SpendCoinbase({{OutputKind::P2PKH, 49 * COIN}}, {.lock_time = static_cast<uint32_t>(height), .sequence = 0})}; },
         keep, "body", R::BLOCK_CONSENSUS_FAILURE, "bad-txns-nonfinal", "non-final transaction", true},
        {"lock time just behind", [&] { return std::vector{SpendCoinbase({{OutputKind::P2PKH, 49 * COIN}}, {.lock_time = static_cast<uint32_t>(height - 1), .sequence = 0})}; },
         keep, "", R::BLOCK_UNSET, "", ""},
        {"non-minimal height push", none, [&](BlockOptions& o) { o.alter = BlockChecksCoinbaseScript(CScript() << OP_PUSHDATA1 << std::vector<unsigned char>{0x90, 0x00}); },
         "body", R::BLOCK_CONSENSUS_FAILURE, "bad-cb-height", "block height mismatch in coinbase", true},
        {"height of another block", none, [&](BlockOptions& o) { o.alter = BlockChecksCoinbaseScript(CScript() << (height + 1) << OP_0); },
         "body", R::BLOCK_CONSENSUS_FAILURE, "bad-cb-height", "block height mismatch in coinbase", true},
        {"height push then any bytes", none, [&](BlockOptions& o) { o.alter = BlockChecksCoinbaseScript(CScript() << height << std::vector<unsigned char>(40, 0xee)); },
         "", R::BLOCK_UNSET, "", ""},
        {"33-byte reserved value", none, [](BlockOptions& o) { o.alter = BlockChecksCoinbaseWitness({std::vector<unsigned char>(33, 0)}); },
         "body", R::BLOCK_COMMITMENT_MISMATCH, "bad-witness-nonce-size", "CheckWitnessMalleation : invalid witness reserved value size"},
        {"two reserved values", none, [](BlockOptions& o) { o.alter = BlockChecksCoinbaseWitness({std::vector<unsigned char>(32, 0), {}}); },
         "body", R::BLOCK_COMMITMENT_MISMATCH, "bad-witness-nonce-size", "CheckWitnessMalleation : invalid witness reserved value size"},
        {"a bogus commitment before the real one", none, [](BlockOptions& o) { o.alter = BlockChecksExtraCommitment(true); o.refresh_commitment = false; },
         "", R::BLOCK_UNSET, "", ""},
        {"a bogus commitment after the real one", none, [](BlockOptions& o) { o.alter = BlockChecksExtraCommitment(false); o.refresh_commitment = false; },
         "body", R::BLOCK_COMMITMENT_MISMATCH, "bad-witness-merkle-match", "CheckWitnessMalleation : witness merkle commitment mismatch"},
        {"a witness byte flipped", [&] { return std::vector{SpendCoinbase({{OutputKind::P2PKH, 49 * COIN}})}; },
         [](BlockOptions& o) { o.alter = [](CBlock& b) {
             // One bit of the signature changes. The txid leaves the witness out, so the merkle
             // root still matches and the block passes the first stage; the witness root does
             // change, and the commitment, deliberately not refreshed, no longer fits it.
             CMutableTransaction tx{*b.vtx[1]};
             tx.vin[0].scriptWitness.stack[0][5] ^= 1;
             b.vtx[1] = MakeTransactionRef(std::move(tx));
         }; o.refresh_commitment = false; },
         "body", R::BLOCK_COMMITMENT_MISMATCH, "bad-witness-merkle-match", "CheckWitnessMalleation : witness merkle commitment mismatch"},
        {"witness without commitment", [&] { return std::vector{SpendCoinbase({{OutputKind::P2PKH, 49 * COIN}})}; },
         [](BlockOptions& o) { o.alter = [](CBlock& b) {
             // Both the commitment and the coinbase's own witness are removed, so the spend's
             // signature is the one piece of witness data left and must trigger the refusal by
             // itself.
             CMutableTransaction cb{*b.vtx[0]};
             cb.vout.pop_back();
             cb.vin[0].scriptWitness.SetNull();
             b.vtx[0] = MakeTransactionRef(std::move(cb));
         }; },
         "body", R::BLOCK_COMMITMENT_MISMATCH, "unexpected-witness", "CheckWitnessMalleation : unexpected witness data found"},
    };
    // Keeps the very blocks of the first pass for the node. The row pointers stay valid because
    // the table is const and is not resized.
    std::vector<std::pair<const Row*, std::shared_ptr<const CBlock>>> made;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Mine moves the builder's tip to the new block even when that block is invalid, so each
        // row first goes back to the common parent.
        m_builder->BuildOn(base);
        const std::vector<CTransactionRef> txs = row.txs();
        BlockOptions opts;
        row.opts(opts);
        const auto block = m_builder->Mine(txs, opts);
        made.emplace_back(&row, block);
        const auto [stage, state] = RunChecks(*block);
        EXPECT_EQ(stage, row.stage);
        EXPECT_EQ(state.GetResult(), row.result);
        EXPECT_EQ(state.GetRejectReason(), row.reason);
        if (row.debug != "*") {
            EXPECT_EQ(state.GetDebugMessage(), row.debug);
        }
    }

    // Through a node: only a block at fault itself is marked; a header refused, a block
    // failing before it is stored, or a mutated copy leaves no failed entry.
    activation_test::TestNode node{*m_params};
    // The node starts from genesis, so it needs the whole chain up to the base before any
    // candidate has a known parent.
    node.Start();
    for (const auto& block : m_builder->ChainTo(base)) ASSERT_TRUE(node.Submit(block));
    for (const auto& [row, block] : made) {
        SCOPED_TRACE(row->name);
        // Submit is true exactly for rows that fail no stage; a body failure counts as a refusal
        // although the header was already accepted into the index.
        EXPECT_EQ(node.Submit(block), std::string(row->stage).empty());
        const CBlockIndex* index = node.Lookup(block->GetHash());
        // The flag is expected on the body failures that belong to the block hash itself: the
        // non-final transaction and the two wrong heights. Mutated bodies share their hash with a
        // possible good copy, so their entries must stay unflagged; earlier failures may have no
        // entry at all, hence the null test.
        EXPECT_EQ(index != nullptr && (index->nStatus & BLOCK_FAILED_VALID), row->marked);
    }
}

TEST_F(BlockChecksTest, StrippedSizeAndWeightBoundaries)
{
    // One transaction padded with an OP_RETURN output so that the block's size without
    // witnesses is exactly the limit, or one byte over; with the coinbase's witness the
    // first is still over the weight limit, so it fails only there.
    Extend(101);
    // At 101 blocks the first coinbase is mature. Both rows spend the same coin, each in its own
    // block on this base.
    const uint256 base = m_builder->TipHash();
    const COutPoint coin = m_builder->UnspentOfKind(OutputKind::P2WPKH).at(0);
    struct Row {
        int64_t stripped;
        std::string reason;
    };
    // Weight is three times the stripped size plus the full size, with a limit of 4,000,000. A
    // stripped size of 1,000,000 passes the context-free test at 4 x 1,000,000, and the first
    // witness byte then takes the weight over. At 1,000,001 the product is already 4,000,004.
    for (const Row& row : std::vector<Row>{{1000000, "bad-blk-weight"}, {1000001, "bad-blk-length"}}) {
        m_builder->BuildOn(base);
        // A first guess well below the goal; the payload is corrected inside the block, where the
        // real overhead of header, coinbase and commitment can be measured.
        const CTransactionRef probe = m_builder->Spend({coin}, {{OutputKind::OP_RETURN, 0, 0, std::vector<unsigned char>(900000, 1)}});
        BlockOptions opts;
        opts.alter = [&](CBlock& b) {
            // Grow the payload until the stripped size is the wanted one; its push and
            // the script's length prefix grow only at the sizes crossed here once.
            for (size_t pad = 900000;;) {
                const int64_t size = ::GetSerializeSize(SER_NO_WITNESS(b));
                if (size == row.stripped) return;
                // The gap is added directly, since a payload byte is a block byte: a block
                // measured at 900,400 for a goal of 1,000,000 gets 99,600 more. A negative gap
                // also works, because the unsigned addition wraps to the right value.
                pad += row.stripped - size;
                CMutableTransaction tx{*b.vtx[1]};
                tx.vout[0].scriptPubKey = CScript() << OP_RETURN << std::vector<unsigned char>(pad, 1);
                b.vtx[1] = MakeTransactionRef(std::move(tx));
            }
        };
        const auto block = m_builder->Mine({probe}, opts);
        // Measured again on the finished block, as Mine still fills in hashes and the nonce after
        // the alteration. Those have fixed sizes, so the size must not have moved.
        ASSERT_EQ(::GetSerializeSize(SER_NO_WITNESS(*block)), static_cast<uint64_t>(row.stripped));
        const auto [stage, state] = RunChecks(*block);
        EXPECT_EQ(state.GetRejectReason(), row.reason) << row.stripped;
        if (row.reason == "bad-blk-weight") {
            EXPECT_EQ(state.GetDebugMessage(), "ContextualCheckBlock : weight limit failed");
        }
    }
}

TEST_F(BlockChecksTest, BeforeSegwitWitnessDataIsUnexpected)
{
    CChainParams::RegTestOptions opts;
    // The candidates are at height 102, far below this, so they are judged by the rules from
    // before segwit.
    opts.test_activation_heights[Consensus::DEPLOYMENT_SEGWIT] = 500;
    Init(opts);
    Extend(101);
    const uint256 base = m_builder->TipHash();
    struct Row {
        bool witness_spend;
        bool add_commitment;
        std::string reason;
    };
    // Before activation a commitment is not looked at, so it cannot excuse witness data: both
    // spending rows fail alike. Without a witness the same commitment is an ordinary output and
    // the block passes.
    for (const Row& row : std::vector<Row>{{true, false, "unexpected-witness"}, {true, true, "unexpected-witness"}, {false, true, ""}, {false, false, ""}}) {
        m_builder->BuildOn(base);
        const COutPoint coin = m_builder->UnspentOfKind(OutputKind::P2WPKH).at(0);
        std::vector<CTransactionRef> txs;
        if (row.witness_spend) txs.push_back(m_builder->Spend({coin}, {{OutputKind::P2PKH, COIN}}));
        BlockOptions bopts;
        if (row.add_commitment) {
            bopts.alter = [&](CBlock& b) {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                // The commitment output is added even before activation. The parent entry is
                // passed because the rules are decided for the block that would follow it.
                const auto added = m_chainman->GenerateCoinbaseCommitment(b, m_chainman->m_blockman.LookupBlockIndex(base));
                EXPECT_EQ(added.size(), MINIMUM_WITNESS_COMMITMENT);
                // Before segwit the coinbase gets no reserved value.
                EXPECT_FALSE(b.vtx[0]->HasWitness());
            };
        }
        const auto block = m_builder->Mine(txs, bopts);
        EXPECT_EQ(RunChecks(*block).second.GetRejectReason(), row.reason) << row.witness_spend << row.add_commitment;
    }
}

TEST_F(BlockChecksTest, CommitmentGenerationAddsAtMostOneOutput)
{
    Extend(3);
    const CBlockIndex* tip = Tip();
    // A template without commitment gets one, with the zero reserved value, and passes.
    CBlock block = *m_builder->Block(m_builder->TipHash());
    // Turns a finished block back into a template by dropping its last output, the commitment, and
    // the reserved value in the coinbase's witness.
    CMutableTransaction cb{*block.vtx[0]};
    cb.vout.pop_back();
    cb.vin[0].scriptWitness.SetNull();
    block.vtx[0] = MakeTransactionRef(cb);
    block.hashPrevBlock = tip->pprev->GetBlockHash();
    // The block is the tip itself, at height 3, so its parent is the entry at height 2. The
    // returned script is the one that was added.
    const std::vector<unsigned char> script = m_chainman->GenerateCoinbaseCommitment(block, tip->pprev);
    ASSERT_EQ(script.size(), MINIMUM_WITNESS_COMMITMENT);
    EXPECT_EQ(FindWitnessCommitmentIndex(block), static_cast<int>(block.vtx[0]->vout.size()) - 1);
    EXPECT_EQ(block.vtx[0]->vin[0].scriptWitness.stack, std::vector<std::vector<unsigned char>>{std::vector<unsigned char>(32, 0)});
    BlockValidationState state;
    // The argument true asks for the commitment to be verified, which shows that the generated
    // hash and the zero reserved value fit together.
    EXPECT_TRUE(CheckWitnessMalleation(block, true, state)) << state.ToString();

    // A second call adds nothing; without the reserved value it puts it back.
    const size_t outputs = block.vtx[0]->vout.size();
    // Read again from the block, because the earlier copy lacks the commitment that has since been
    // added.
    cb = CMutableTransaction{*block.vtx[0]};
    cb.vin[0].scriptWitness.SetNull();
    block.vtx[0] = MakeTransactionRef(cb);
    // An empty result means no output was added; it does not mean that the block is unchanged,
    // since the reserved value was restored in the same call.
    EXPECT_TRUE(m_chainman->GenerateCoinbaseCommitment(block, tip->pprev).empty());
    EXPECT_EQ(block.vtx[0]->vout.size(), outputs);
    EXPECT_TRUE(block.vtx[0]->HasWitness());
}

TEST_F(BlockChecksTest, MemoFlagsSkipRepeatedChecks)
{
    Extend(1);
    // A copy, so that the flags set and the transactions removed below stay out of the builder's
    // own block.
    CBlock block = *m_builder->Block(m_builder->TipHash());
    BlockValidationState state;
    // Without proof of work the checked flag stays clear; with both checks it is set.
    ASSERT_TRUE(CheckBlock(block, state, m_chainman->GetConsensus(), /*check_pow=*/false));
    // The flag vouches for the proof of work too, so a run without that check must not set it. The
    // merkle root has a flag of its own, which such a partial run may set.
    EXPECT_FALSE(block.passed_checks);
    EXPECT_TRUE(block.merkle_root_verified);
    ASSERT_TRUE(CheckBlock(block, state, m_chainman->GetConsensus()));
    EXPECT_TRUE(block.passed_checks);
    // Once set, a changed block object is not looked at again.
    block.vtx.clear();
    // With its transactions gone this block would fail as bad-blk-length if it were examined.
    // Changing a block after it passed therefore needs a new object or cleared flags.
    EXPECT_TRUE(CheckBlock(block, state, m_chainman->GetConsensus()));
    CBlock fresh = *m_builder->Block(m_builder->TipHash());
    ASSERT_TRUE(CheckWitnessMalleation(fresh, true, state));
    EXPECT_TRUE(fresh.witness_commitment_verified);
}

TEST(BlockChecksFunctions, MutationOfReceivedBlocks)
{
    const auto coinbase = [] {
        CMutableTransaction cb;
        cb.vin.resize(1);
        cb.vin[0].prevout.SetNull();
        cb.vin[0].scriptSig = CScript() << 1 << OP_0;
        cb.vout.emplace_back(COIN, CScript() << OP_TRUE);
        return MakeTransactionRef(std::move(cb));
    };
    // A transaction of exactly 64 bytes without witness: one input, one output of 4 bytes.
    CMutableTransaction sixty_four;
    // 4 bytes of version, 1 input count, 41 for the input with an empty script, 1 output count, 13
    // for the output (8 value, 1 length, 4 script) and 4 of lock time: 64 in all.
    sixty_four.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    sixty_four.vout.emplace_back(1, CScript() << OP_TRUE << OP_TRUE << OP_TRUE << OP_TRUE);
    ASSERT_EQ(::GetSerializeSize(SER_NO_WITNESS(CTransaction{sixty_four})), 64u);
    // One more opcode makes 65 bytes, so this one is not mistaken for a pair of hashes.
    CMutableTransaction other = sixty_four;
    other.vout[0].scriptPubKey << OP_TRUE;

    struct Row {
        const char* name;
        std::vector<CTransactionRef> txs;
        bool mutated;
    };
    // An inner merkle node hashes two 32-byte values, so a 64-byte transaction can pass for a node
    // of the tree. This is held against a block only when its first transaction is no coinbase, as
    // the last row shows.
    const std::vector<Row> rows{
        {"no transactions", {}, false},
        {"first not coinbase, a 64-byte one", {MakeTransactionRef(other), MakeTransactionRef(sixty_four)}, true},
        {"first not coinbase, none of 64 bytes", {MakeTransactionRef(other)}, false},
        {"coinbase then a 64-byte one", {coinbase(), MakeTransactionRef(sixty_four)}, false},
    };
    for (const Row& row : rows) {
        CBlock block;
        block.vtx = row.txs;
        // The right root in each row leaves the 64-byte rule as the one possible cause of a
        // positive answer.
        block.hashMerkleRoot = BlockMerkleRoot(block);
        EXPECT_EQ(IsBlockMutated(block, /*check_witness_root=*/false), row.mutated) << row.name;
    }
    CBlock wrong_root;
    // The header's root stays at its zero default and so does not match the coinbase.
    wrong_root.vtx = {coinbase()};
    EXPECT_TRUE(IsBlockMutated(wrong_root, false));
}

TEST(BlockChecksFunctions, SubsidyAndScriptFlags)
{
    const auto params = CChainParams::RegTest({});
    const Consensus::Params& consensus = params->GetConsensus();
    const int interval = consensus.subsidy_halving_interval;
    struct SubsidyRow {
        int height;
        CAmount subsidy;
    };
    // The reward is 5,000,000,000 shifted right once per halving: unchanged at interval - 1,
    // halved at interval, zero after 63. The row at 64 matters because shifting a 64-bit value by
    // 64 is undefined, so that count needs a case of its own.
    for (const SubsidyRow& row : std::vector<SubsidyRow>{{0, 5000000000}, {interval - 1, 5000000000}, {interval, 2500000000},
                                                          {2 * interval, 1250000000}, {63 * interval, 0}, {64 * interval, 0}}) {
        EXPECT_EQ(GetBlockSubsidy(row.height, consensus), row.subsidy) << row.height;
    }
    // 32 halvings: 5e9 >> 32 is 1, the last Kelmari.
    EXPECT_EQ(GetBlockSubsidy(32 * interval, consensus), 1);

    CChainParams::RegTestOptions opts;
    // Spaced-out heights let each row below add exactly one flag to the one before it.
    opts.test_activation_heights = {{Consensus::DEPLOYMENT_DERSIG, 10}, {Consensus::DEPLOYMENT_CLTV, 20}, {Consensus::DEPLOYMENT_CSV, 30}, {Consensus::DEPLOYMENT_SEGWIT, 40}};
    const auto staged = CChainParams::RegTest(opts);
    const test_util::TempDir dir;
    const util::SignalInterrupt interrupt;
    kernel::Notifications notifications;
    const auto chainman_owner = test_chain::MakeChainman(interrupt, *staged, dir.path(), notifications);
    const ChainstateManager& chainman = *chainman_owner;
    const uint32_t base = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT;
    // 1 + 2,048 + 131,072. These three apply at height 9 already, before any of the staged
    // deployments, so segwit at 40 adds NULLDUMMY and not WITNESS.
    EXPECT_EQ(base, 133121u);
    struct FlagRow {
        int height;
        uint32_t flags;
    };
    const uint256 hash = uint256::ONE;
    for (const FlagRow& row : std::vector<FlagRow>{
             {9, base},
             {10, base | SCRIPT_VERIFY_DERSIG},
             {20, base | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY},
             {30, base | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY},
             {40, base | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_NULLDUMMY},
         }) {
        // Height and hash are enough for this function. The entry stores a pointer to the hash,
        // which must therefore outlive it.
        CBlockIndex index;
        index.nHeight = row.height;
        index.phashBlock = &hash;
        EXPECT_EQ(GetBlockScriptFlags(index, chainman), row.flags) << row.height;
    }
}

TEST(BlockChecksFunctions, VIP30ExceptionsNeedHeightAndHash)
{
    struct Row {
        int height;
        const char* hash;
        bool repeat;
        bool unspendable;
    };
    // The first four rows are real pairs, two for each function. The last two break one half each:
    // the right hash one block too high, and the right height with the other block's hash. Both
    // must be answered with no.
    for (const Row& row : std::vector<Row>{
             {93018, "00000000000611074beecf8fd2d619cc1379c4a03902d16e9e498ab257ff045d", true, false},
             {93056, "00000000000ceed762367d97917cdf32ac0bf519d222a0e700531156869d29cd", true, false},
             {92911, "00000000000121f861db266f736dcf3832a060882cae2e6acb48ce92fd70d0fd", false, true},
             {93001, "00000000000335355cc4f6a28827f338168a044490a2ffeec67d86c72cd403ac", false, true},
             {93019, "00000000000611074beecf8fd2d619cc1379c4a03902d16e9e498ab257ff045d", false, false},
             {93018, "00000000000ceed762367d97917cdf32ac0bf519d222a0e700531156869d29cd", false, false},
         }) {
        uint256 hash;
        // The text is in display order, the reverse of the stored bytes, which is why the zeros
        // stand in front.
        hash.SetHexDeprecated(row.hash);
        CBlockIndex index;
        index.nHeight = row.height;
        index.phashBlock = &hash;
        EXPECT_EQ(IsVIP30Repeat(index), row.repeat) << row.height;
        EXPECT_EQ(IsVIP30Unspendable(index), row.unspendable) << row.height;
    }
}

TEST(BlockChecksFunctions, HeaderListProofAndWork)
{
    const auto params = CChainParams::RegTest({});
    CBlockHeader good = params->GenesisBlock().GetBlockHeader();
    // Counting up the nonce soon finds a failing hash, as the regtest target lets through about
    // half of them.
    CBlockHeader bad = good;
    while (CheckProofOfWork(bad.GetHash(), bad.nBits, params->GetConsensus())) ++bad.nNonce;
    EXPECT_TRUE(HasValidProofOfWork({}, params->GetConsensus()));
    // The same header twice passes: each is tested for itself, and whether they link to each other
    // is not asked.
    EXPECT_TRUE(HasValidProofOfWork({good, good}, params->GetConsensus()));
    EXPECT_FALSE(HasValidProofOfWork({good, bad}, params->GetConsensus()));
    // Each header at 0x207fffff claims 2 units of work.
    EXPECT_EQ(CalculateClaimedHeadersWork({}), arith_uint256{0});
    // Work is claimed by the bits field alone, so the header with the failing hash counts like the
    // others: 3 x 2 = 6.
    EXPECT_EQ(CalculateClaimedHeadersWork({good, bad, good}), arith_uint256{6});
}

TEST(BlockChecksSignet, WrongSolutionAtTheSignetLimit)
{
    // A block without a solution under a key challenge, mined at the signet limit. Its
    // nonce was found once from 0 and is pinned here: the search takes millions of hashes.
    const ECC_Context ecc;
    const CScript challenge = CScript() << ToByteVector(test_chain::KeyFromText("test-chain/signet-challenge").GetPubKey()) << OP_CHECKSIG;
    const auto params = CChainParams::SigNet({.challenge = std::vector<uint8_t>(challenge.begin(), challenge.end())});
    TestChainBuilder builder{*params};
    BlockOptions opts;
    // The search begins at the winning nonce and ends at once. Any change to the block's header
    // makes the assertion below fail, and the nonce must then be searched anew.
    opts.first_nonce = 618358;
    const auto block = builder.Mine({}, opts);
    ASSERT_EQ(block->nNonce, 618358u);
    ASSERT_TRUE(CheckProofOfWork(block->GetHash(), block->nBits, params->GetConsensus()));
    BlockValidationState state;
    // The signet solution is checked only together with the proof of work. This call has to leave
    // the block's checked flag clear, or the next one would return true without looking.
    EXPECT_TRUE(CheckBlock(*block, state, params->GetConsensus(), /*check_pow=*/false));
    EXPECT_FALSE(CheckBlock(*block, state, params->GetConsensus()));
    EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_CONSENSUS_FAILURE);
    EXPECT_EQ(state.GetRejectReason(), "bad-signet-blksig");
    EXPECT_EQ(state.GetDebugMessage(), "signet block signature validation failure");

    // A context-free failure: a node refuses the block and keeps no entry for it.
    activation_test::TestNode node{*params};
    node.Start();
    EXPECT_FALSE(node.Submit(block));
    // The context-free checks come before the header is accepted, so not even an unflagged entry
    // remains.
    EXPECT_EQ(node.Lookup(block->GetHash()), nullptr);
    EXPECT_EQ(node.Tip()->nHeight, 0);
}

namespace {
/** Regtest with one checkpoint added. */
class BlockChecksCheckpointParams : public CChainParams
{
public:
    BlockChecksCheckpointParams(const CChainParams& base, int height, const uint256& hash) : CChainParams(base)
    {
        // Replaces an entry at the same height, if there is one, in this copy; the params it was
        // copied from are not changed.
        checkpoints.mapCheckpoints[height] = hash;
    }
};
} // namespace

TEST(BlockChecksCheckpoint, NoForkBelowTheLastKnownCheckpoint)
{
    const ECC_Context ecc;
    const auto regtest = CChainParams::RegTest({});
    TestChainBuilder builder{*regtest};
    builder.MineEmpty(4);
    // ChainTo starts at height 1, so index 2 is height 3.
    const uint256 checkpoint = builder.ChainTo(builder.TipHash()).at(2)->GetHash(); // height 3
    const uint256 main_tip = builder.TipHash();
    // Made after mining, since the hash is not known before. The builder keeps the plain regtest
    // params, and only the managers see the checkpoint.
    const BlockChecksCheckpointParams params{*regtest, 3, checkpoint};
    const auto fork_on = [&](int height) {
        // Genesis is not in the list, so height 0 is handled apart. The main tip is named
        // explicitly because earlier forks have moved the builder.
        builder.BuildOn(height == 0 ? params.GenesisBlock().GetHash() : builder.ChainTo(main_tip).at(height - 1)->GetHash());
        return builder.Mine();
    };
    struct Row {
        const char* name;
        int parent_height;
        bool use_checkpoints;
        bool checkpoint_known; //!< the checkpoint's header is in the index
        std::string reason;
    };
    // The new block's height, parent + 1, is compared with 3. A parent at height 1 gives 2 and is
    // refused; a parent at 2 gives 3 and passes, although its hash is not the checkpoint's,
    // because this check looks at height alone.
    const std::vector<Row> rows{
        {"a fork below the checkpoint", 1, true, true, "bad-fork-prior-to-checkpoint"},
        {"a fork from the genesis", 0, true, true, "bad-fork-prior-to-checkpoint"},
        {"a fork at the checkpoint's height", 2, true, true, ""},
        {"a fork on the checkpoint", 3, true, true, ""},
        {"checkpoints not used", 1, false, true, ""},
        {"the checkpoint's header unknown", 1, true, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const test_util::TempDir dir;
        const util::SignalInterrupt interrupt;
        kernel::Notifications notifications;
        // A new manager and directory for each row, so that headers indexed for one row cannot
        // make the checkpoint known in another.
        const auto chainman = test_chain::MakeChainman(interrupt, params, dir.path(), notifications, 0,
                                                       [&](kernel::ChainstateManagerOpts& o) { o.use_checkpoints = row.use_checkpoints; });
        std::lock_guard<RecursiveMutex> lock{cs_main};
        chainman->m_blockman.AddToBlockIndex(params.GenesisBlock(), chainman->m_best_header);
        const auto main_chain = builder.ChainTo(main_tip);
        // Stopping at height 2 leaves the checkpoint's header out of the index; the rule then has
        // no known checkpoint to measure against and lets the fork pass.
        for (int h = 1; h <= (row.checkpoint_known ? 4 : 2); ++h) chainman->m_blockman.AddToBlockIndex(*main_chain.at(h - 1), chainman->m_best_header);
        const auto fork = fork_on(row.parent_height);
        const CBlockIndex* prev = chainman->m_blockman.LookupBlockIndex(fork->hashPrevBlock);
        ASSERT_NE(prev, nullptr);
        BlockValidationState state;
        EXPECT_EQ(ContextualCheckBlockHeader(*fork, state, chainman->m_blockman, *chainman, prev), row.reason.empty());
        EXPECT_EQ(state.GetRejectReason(), row.reason);
        EXPECT_EQ(state.GetDebugMessage(), "");
        if (!row.reason.empty()) {
            EXPECT_EQ(state.GetResult(), BlockValidationResult::BLOCK_BEFORE_CHECKPOINT);
            // Refused as a header: no entry is left to mark.
            BlockValidationState header_state;
            // The same refusal through the path that would create the entry, which shows that the
            // check runs before anything is added.
            EXPECT_FALSE(chainman->AcceptBlockHeader(*fork, header_state, nullptr, true));
            EXPECT_EQ(header_state.GetRejectReason(), row.reason);
            EXPECT_EQ(chainman->m_blockman.LookupBlockIndex(fork->GetHash()), nullptr);
        }
    }
}
