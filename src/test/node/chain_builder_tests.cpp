/*
 * Checks the test chain builder against the node's own validation code. BuilderReplay connects a
 * built chain into a coins view without a block index, and BuilderCoinsAfter does this on a fresh
 * database and reads the coins back, giving an independent result to hold against the coin model
 * the builder keeps itself. Further tests cover the mining rules, spending of each output kind and
 * the pinned hashes of the reference chain. The tests share one set of regtest parameters, and the
 * fixture keeps the elliptic curve context alive while a builder signs.
 */
#include <coins.h>
#include <key.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <pow.h>
#include <script/interpreter.h>
#include <script/verify_flags.h>
#include <test/node/util/chain_builder.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <set>

using test_chain::MineReferenceChain;
using test_chain::OutputKind;
using test_chain::SpendableKinds;
using test_chain::TestChainBuilder;

namespace {

// Stricter than consensus: low-S, strict encoding, minimal pushes and a clean stack are relay
// policy, so a sloppy signature or script from the builder shows up here. CLEANSTACK may only be
// used together with P2SH and WITNESS.
constexpr unsigned int BUILDER_TEST_FLAGS =
    SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY | SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY |
    SCRIPT_VERIFY_CHECKSEQUENCEVERIFY | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT | SCRIPT_VERIFY_STRICTENC |
    SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_NULLFAIL | SCRIPT_VERIFY_MINIMALDATA | SCRIPT_VERIFY_CLEANSTACK;

const CChainParams& BuilderTestParams()
{
    // Built once and kept for the whole run, so the reference handed out stays valid for builders
    // and replays alike.
    static const auto params = CChainParams::RegTest(CChainParams::RegTestOptions{});
    return *params;
}

/** Verifies every input of the transaction against the coins of the view. */
::testing::AssertionResult BuilderScriptsPass(const CTransaction& tx, const CCoinsViewCache& view)
{
    // Kept in input order, so spent[i] belongs to tx.vin[i]. The coins must still be unspent in
    // the view: for a missing one AccessCoin gives an empty coin, and the script check would run
    // against the wrong output.
    std::vector<CTxOut> spent;
    for (const CTxIn& in : tx.vin) spent.push_back(view.AccessCoin(in.prevout).out);
    PrecomputedTransactionData txdata;
    // Taproot signatures commit to the amounts and scripts of all inputs, so the full list is
    // needed before the first input is checked. Init takes a copy because the loop below still
    // reads spent.
    txdata.Init(tx, std::vector<CTxOut>{spent});
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        ScriptError err = SCRIPT_ERR_OK;
        const GenericTransactionSignatureChecker<CTransaction> checker{&tx, i, spent[i].nValue, txdata, MissingDataBehavior::ASSERT_FAIL};
        if (!VerifyScript(tx.vin[i].scriptSig, spent[i].scriptPubKey, &tx.vin[i].scriptWitness, BUILDER_TEST_FLAGS, checker, &err)) {
            return ::testing::AssertionFailure() << "input " << i << ": " << ScriptErrorString(err);
        }
    }
    return ::testing::AssertionSuccess();
}

/**
 * Connects the blocks into the coins database the way a node's cache does (all checks
 * that need no block index: the block's own checks, amounts, maturity, scripts, finality
 * by height), failing the test on the first fault.
 */
void BuilderReplay(const std::vector<std::shared_ptr<const CBlock>>& blocks, CCoinsViewCache& view, int first_height)
{
    // A failed ASSERT leaves just this function: the test is marked as failed, but the caller goes
    // on with a view filled up to the fault.
    const Consensus::Params& consensus = BuilderTestParams().GetConsensus();
    int height = first_height;
    for (const auto& block : blocks) {
        BlockValidationState state;
        ASSERT_TRUE(CheckBlock(*block, state, consensus)) << height << ": " << state.ToString();
        // A separate call because CheckBlock does not look at the witness commitment.
        ASSERT_TRUE(CheckWitnessMalleation(*block, true, state)) << height << ": " << state.ToString();
        CAmount fees = 0;
        for (const CTransactionRef& tx : block->vtx) {
            ASSERT_TRUE(IsFinalTx(*tx, height, block->nTime)) << height;
            if (!tx->IsCoinBase()) {
                TxValidationState tx_state;
                CAmount fee = 0;
                // Looks up amounts and coinbase maturity in the view, so it has to run before the
                // inputs are spent below; the same holds for the script check. A coinbase has no
                // real inputs and skips all of this.
                ASSERT_TRUE(Consensus::CheckTxInputs(*tx, tx_state, view, height, fee)) << height << ": " << tx_state.ToString();
                fees += fee;
                ASSERT_TRUE(BuilderScriptsPass(*tx, view)) << height;
                for (const CTxIn& in : tx->vin) ASSERT_TRUE(view.SpendCoin(in.prevout));
            }
            // Added before the next transaction is looked at, so a later one in the same block can
            // spend these outputs, while one placed ahead of its parent would fail.
            AddCoins(view, *tx, height);
        }
        // Consensus lets a coinbase claim less than this; the builder is held to the exact sum. On
        // regtest the subsidy halves every 150 blocks, so without fees it is 50 coins at height
        // 149 and 25 at height 150.
        EXPECT_EQ(block->vtx[0]->GetValueOut(), GetBlockSubsidy(height, consensus) + fees) << height;
        // A flush writes the coins together with this hash, so it has to name the last block
        // connected.
        view.SetBestBlock(block->GetHash());
        ++height;
    }
}

/** The coins a fresh database holds after the blocks from genesis. */
std::map<COutPoint, Coin> BuilderCoinsAfter(const std::vector<std::shared_ptr<const CBlock>>& blocks)
{
    // Declared before the database, so the directory is removed after the database has closed.
    const test_util::TempDir dir;
    CCoinsViewDB db{DBParams{.path = dir.path() / "chainstate", .cache_size = 8 << 20}, {}};
    {
        // The cache lives in its own scope and is flushed before the read: coins still held in it
        // would be absent from the database.
        CCoinsViewCache cache{&db};
        // Replay starts at height 1 because the genesis output is not part of the coin set.
        BuilderReplay(blocks, cache, 1);
        EXPECT_TRUE(cache.Flush());
    }
    return test_chain::ReadAllCoins(db);
}

::testing::AssertionResult BuilderSameCoins(const std::map<COutPoint, Coin>& a, const std::map<COutPoint, Coin>& b)
{
    // This pass finds coins that are missing from b or differ in output, height or coinbase flag;
    // coins that b alone holds need the second pass.
    for (const auto& [point, coin] : a) {
        auto it = b.find(point);
        if (it == b.end()) return ::testing::AssertionFailure() << point.ToString() << " only in the first";
        const Coin& other = it->second;
        if (coin.out != other.out || coin.nHeight != other.nHeight || coin.fCoinBase != other.fCoinBase) {
            return ::testing::AssertionFailure() << point.ToString() << " differs";
        }
    }
    for (const auto& [point, coin] : b) {
        if (!a.count(point)) return ::testing::AssertionFailure() << point.ToString() << " only in the second";
    }
    return ::testing::AssertionSuccess();
}

// Signing needs the elliptic curve context, so each test holds one for as long as its builder
// lives.
class ChainBuilderTest : public ::testing::Test
{
    ECC_Context m_ecc;
};

} // namespace

TEST_F(ChainBuilderTest, BlocksFollowTheFixedMiningRules)
{
    TestChainBuilder b{BuilderTestParams()};
    const CBlock& genesis = b.Genesis();
    // Later block hashes rest on this one through hashPrevBlock, so a change in genesis is caught
    // here first.
    EXPECT_EQ(genesis.GetHash().ToString(), "7a9a86c1474cad870a4728a78e5a6ca40d58da0d12a1fc6a7f1ce101209a2edc");
    const auto first = b.Mine();
    const auto second = b.Mine();
    // Going back to the first block makes the next one a second child at height 2.
    b.BuildOn(first->GetHash());
    const auto sibling = b.Mine();
    const auto nephew = b.Mine();

    struct Row {
        std::shared_ptr<const CBlock> block;
        const CBlock* parent;
        uint32_t gap;
    };
    // Times are counted from the parent: second is at genesis + 1200, sibling at genesis + 600 +
    // 601 = 1201, and nephew at 1801. The extra second sets the sibling's header apart from that
    // of second.
    for (const Row& row : std::vector<Row>{{first, &genesis, 600}, {second, first.get(), 600}, {sibling, first.get(), 601}, {nephew, sibling.get(), 600}}) {
        const CBlock& block = *row.block;
        EXPECT_EQ(block.nVersion, 0x20000000);
        EXPECT_EQ(block.nBits, 0x207fffffu);
        EXPECT_EQ(block.hashPrevBlock, row.parent->GetHash());
        EXPECT_EQ(block.nTime, row.parent->nTime + row.gap);
        // The nonce is the first from 0 that meets the target.
        CBlockHeader probe = block.GetBlockHeader();
        // For a stored nonce of 2, nonces 0 and 1 are hashed and both must miss the target; for 0
        // the loop does not run. The probe is a copy, so the block stays as mined.
        for (probe.nNonce = 0; probe.nNonce < block.nNonce; ++probe.nNonce) {
            EXPECT_FALSE(CheckProofOfWork(probe.GetHash(), probe.nBits, BuilderTestParams().GetConsensus()));
        }
        EXPECT_TRUE(CheckProofOfWork(block.GetHash(), block.nBits, BuilderTestParams().GetConsensus()));
    }
    EXPECT_NE(second->GetHash(), sibling->GetHash());
}

TEST_F(ChainBuilderTest, EveryKindIsSpentUnderStrictFlags)
{
    // One coinbase per kind, matured, then one transaction spending all of them and one
    // spending each alone: a wrong signature hash or witness layout fails verification.
    TestChainBuilder b{BuilderTestParams()};
    const std::vector<OutputKind>& kinds = SpendableKinds();
    for (OutputKind kind : kinds) {
        test_chain::BlockOptions opts;
        opts.coinbase_kinds = {kind};
        b.Mine({}, opts);
    }
    // A coinbase can be spent 100 blocks after its own height. These blocks make even the last
    // kind's coinbase old enough for the next block.
    b.MineEmpty(100);
    const test_util::TempDir dir;
    CCoinsViewDB db{DBParams{.path = dir.path() / "chainstate", .cache_size = 8 << 20}, {}};
    CCoinsViewCache view{&db};
    BuilderReplay(b.ChainTo(b.TipHash()), view, 1);

    for (size_t i = 0; i < kinds.size(); ++i) {
        SCOPED_TRACE(static_cast<int>(kinds[i]));
        const std::vector<COutPoint> coins = b.UnspentOfKind(kinds[i]);
        ASSERT_FALSE(coins.empty());
        // SpendTo builds and signs without taking the coin from the model; only mining does that.
        // The same coins can therefore be spent again below.
        const CTransactionRef tx = b.SpendTo({coins[0]}, {OutputKind::P2WPKH}, 1000);
        EXPECT_TRUE(BuilderScriptsPass(*tx, view));
        // An anchor is spent without a signature, so there is no bit to flip.
        if (kinds[i] == OutputKind::ANCHOR) continue;
        // The same spend with one signature bit flipped fails.
        CMutableTransaction bad{*tx};
        auto& stack = bad.vin[0].scriptWitness.stack;
        if (!stack.empty()) {
            // Relies on the first witness element being a signature, in which byte 4 lies inside
            // the R value.
            stack[0][4] ^= 1;
        } else {
            std::vector<unsigned char> sig_script(bad.vin[0].scriptSig.begin(), bad.vin[0].scriptSig.end());
            // Byte 4 of the signature again: after one push opcode it sits at offset 5, and after
            // the OP_0 that a multisig spend starts with, at offset 6.
            sig_script[sig_script[0] == OP_0 ? 6 : 5] ^= 1;
            bad.vin[0].scriptSig = CScript(sig_script.begin(), sig_script.end());
        }
        EXPECT_FALSE(BuilderScriptsPass(CTransaction{bad}, view));
    }
    std::vector<COutPoint> all;
    for (OutputKind kind : kinds) all.push_back(b.UnspentOfKind(kind).at(0));
    const CTransactionRef together = b.SpendTo(all, {OutputKind::P2PKH}, 5000);
    EXPECT_TRUE(BuilderScriptsPass(*together, view));
    // Its output is spendable in the same block, and the block connects.
    const CTransactionRef child = b.SpendTo({COutPoint{together->GetHash(), 0}}, {OutputKind::P2WSH}, 1000);
    // The parent has to come first, since the replay adds outputs in transaction order.
    b.Mine({together, child});
    // Layered on the view that already holds the earlier chain, so just the new block is replayed,
    // at the builder's new height.
    CCoinsViewCache view2{&view};
    BuilderReplay({b.Block(b.TipHash())}, view2, b.TipHeight());
}

TEST_F(ChainBuilderTest, ModelMatchesTheCoinsDatabaseAcrossAFork)
{
    // The reference chain to 135 (every kind spent from 121 on), then a fork from 125
    // that spends some of the same coins differently: after each the model equals a
    // fresh database fed only that chain.
    TestChainBuilder b{BuilderTestParams()};
    MineReferenceChain(b, 135);
    const uint256 main_tip = b.TipHash();
    EXPECT_TRUE(BuilderSameCoins(b.ModelCoins(), BuilderCoinsAfter(b.ChainTo(main_tip))));

    // The list starts at height 1, so index 124 is the block at height 125.
    const uint256 fork_point = b.ChainTo(main_tip).at(124)->GetHash();
    b.BuildOn(fork_point);
    EXPECT_EQ(b.TipHeight(), 125);
    const CTransactionRef double_spend = b.SpendTo({b.UnspentOfKind(OutputKind::TAPROOT_CHECKSIGADD).at(0)}, {OutputKind::P2PK_UNCOMPRESSED_ODD}, 3000);
    b.Mine({double_spend});
    // One block with the spend and 15 empty ones bring the fork to 125 + 16 = 141, past the main
    // tip at 135.
    b.MineEmpty(15);
    const uint256 fork_tip = b.TipHash();
    const std::map<COutPoint, Coin> fork_coins = BuilderCoinsAfter(b.ChainTo(fork_tip));
    EXPECT_TRUE(BuilderSameCoins(b.ModelCoins(), fork_coins));
    EXPECT_EQ(b.ModelHash(), test_chain::CoinsSetHash(fork_coins));

    // Switching back must undo the fork's coins and bring back those of heights 126 to 135, not
    // just move the tip.
    b.BuildOn(main_tip);
    EXPECT_TRUE(BuilderSameCoins(b.ModelCoins(), BuilderCoinsAfter(b.ChainTo(main_tip))));
    EXPECT_NE(b.ModelHash(), test_chain::CoinsSetHash(fork_coins));
}

TEST_F(ChainBuilderTest, ReferenceChainHoldsEveryStoredScriptKind)
{
    TestChainBuilder b{BuilderTestParams()};
    // Heights must rise: the same builder is extended from one to the next, not started afresh.
    for (const int height : {110, 200, 299}) {
        MineReferenceChain(b, height);
        SCOPED_TRACE(height);
        std::set<std::string> seen;
        std::map<Txid, std::pair<size_t, size_t>> outputs_left; // unspent, all
        for (const auto& [point, mc] : b.Model()) {
            const CScript& spk = mc.coin.out.scriptPubKey;
            // The names follow the forms that the coins database's script compression tells apart:
            // six special ones, and raw for the rest.
            if (spk.size() == 25 && spk[0] == OP_DUP && spk[1] == OP_HASH160 && spk[2] == 20 && spk[23] == OP_EQUALVERIFY && spk[24] == OP_CHECKSIG) {
                seen.insert("p2pkh");
            } else if (spk.IsPayToScriptHash()) {
                seen.insert("p2sh");
            } else if (spk.size() == 35 && spk[0] == 33 && spk.back() == OP_CHECKSIG) {
                // A compressed key starts with 0x02 when its y coordinate is even and with 0x03
                // when it is odd.
                seen.insert(spk[1] == 0x02 ? "p2pk-even" : "p2pk-odd");
            } else if (spk.size() == 67 && spk[0] == 65 && spk.back() == OP_CHECKSIG) {
                // The script is a push byte, the 65-byte key and OP_CHECKSIG, so spk[65] is the
                // last byte of y and its low bit gives the parity.
                seen.insert(spk[65] & 1 ? "p2pk-uncompressed-odd" : "p2pk-uncompressed-even");
            } else {
                seen.insert("raw");
            }
            ++outputs_left[point.hash].first;
        }
        EXPECT_EQ(seen, (std::set<std::string>{"p2pkh", "p2sh", "p2pk-even", "p2pk-odd", "p2pk-uncompressed-even", "p2pk-uncompressed-odd", "raw"}));
        bool partly_spent = false;
        for (const auto& block : b.ChainTo(b.TipHash())) {
            for (const CTransactionRef& tx : block->vtx) {
                auto it = outputs_left.find(tx->GetHash());
                // One absent output is allowed for, because a coinbase's witness commitment is
                // unspendable and does not enter the coin set. With four outputs, three left prove
                // nothing, but two left mean a real spend. A fully spent transaction has no entry
                // and is skipped.
                if (it != outputs_left.end() && it->second.first < tx->vout.size() - 1) partly_spent = true;
            }
        }
        EXPECT_TRUE(partly_spent);
    }
}

TEST_F(ChainBuilderTest, ReferenceChainBytesAreFixed)
{
    // Other tests pin values computed from this chain: these hashes may never change.
    TestChainBuilder b{BuilderTestParams()};
    struct Row {
        int height;
        const char* tip;
        const char* coins;
    };
    for (const Row& row : std::vector<Row>{
             {110, "6f8820d7e0d988ea305d2415c8e7f7e071c50726a637ad380d4a0035e81a56b4", "ba3465a38c9935710e6e6b29059dbafefa9c89f004893c43839f18fa41ad72c1"},
             {200, "61aa0ad7dea761f76a7bc39bb2875db0d111b79b28db3ecca84610cb07cf5f0a", "0e68f1586c4e4ba7ae81f1f6f591b041b231fa17779c73c9f2ddc4c7599ffa57"},
             {299, "04346da3899bd2790b381ad13841a8e453551c1dd472968a5157a8b55706cd53", "6043d8de474960984c357d4ea6efe386e4e52107afd0c1e698bf24bcd1060a4e"},
         }) {
        // Each block hash covers all blocks before it, so the first failing row narrows down a
        // change: if 110 holds and 200 fails, it lies in heights 111 to 200.
        MineReferenceChain(b, row.height);
        EXPECT_EQ(b.TipHash().ToString(), row.tip) << row.height;
        EXPECT_EQ(b.ModelHash().ToString(), row.coins) << row.height;
    }
    // The whole chain connects, every script verifying.
    BuilderCoinsAfter(b.ChainTo(b.TipHash()));
}
