/*
 * Runs CheckInputScripts on signed spends of a regtest chain and pins down when it verifies, when
 * it trusts the script execution cache or the signature cache, and what it stores there. The
 * fixture mines coins of every spendable kind and copies them into a view; Check then runs one
 * transaction against a chosen view, with the caches shared between calls. Several tests use a
 * broken signature as a probe: it can pass just through a cache hit. Others collect the checks and
 * run them later, by hand or on a queue. cs_main is held for each CheckInputScripts call.
 */
#include <checkqueue.h>
#include <coins.h>
#include <consensus/validation.h>
#include <key.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <script/verify_flags.h>
#include <test/node/util/chain_builder.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>

using test_chain::OutputKind;
using test_chain::TestChainBuilder;

namespace {

// The baseline for the tests. NULLFAIL, LOW_S and CLEANSTACK are left out, and rows add them as
// relay-only rules. A planted script cache entry must be made with the same flags as the check
// that should hit it.
constexpr uint32_t SCRIPT_CHECK_CONSENSUS_FLAGS = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_NULLDUMMY |
                                                  SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY | SCRIPT_VERIFY_CHECKSEQUENCEVERIFY |
                                                  SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT;

/** Matured coins of every kind in a view, and the builder to spend them. */
class ScriptCheckTest : public ::testing::Test
{
protected:
    // Each kind gets a block with two coinbase outputs, which is why tests can ask for index 0 or
    // 1. The 100 empty blocks then mature even the last of them. The view is filled once at the
    // end, so blocks mined later would not show up in it.
    void SetUp() override
    {
        for (OutputKind kind : test_chain::SpendableKinds()) {
            test_chain::BlockOptions opts;
            opts.coinbase_kinds = {kind, kind};
            m_builder.Mine({}, opts);
        }
        m_builder.MineEmpty(100);
        for (const auto& [point, mc] : m_builder.Model()) m_view.AddCoin(point, Coin{mc.coin}, false);
    }

    CTransactionRef SpendKind(OutputKind kind, size_t index = 0)
    {
        return m_builder.SpendTo({m_builder.UnspentOfKind(kind).at(index)}, {OutputKind::P2WPKH}, 1000);
    }

    /** The transaction with one byte of its first input's first witness element flipped. */
    static CTransactionRef FlipWitness(const CTransaction& tx, size_t byte)
    {
        // The txid does not cover the witness, so the copy keeps its id and changes only its
        // witness hash. The byte must lie inside the element. In a DER signature bytes 5 and 6
        // fall within the number r, so the encoding stays valid and the signature itself fails.
        CMutableTransaction bad{tx};
        bad.vin[0].scriptWitness.stack[0][byte] ^= 1;
        return MakeTransactionRef(std::move(bad));
    }

    bool Check(const CTransaction& tx, uint32_t flags, bool sig_store, bool full_store, const CCoinsViewCache& view, TxValidationState* out = nullptr)
    {
        TxValidationState state;
        // New for each call, so that only m_caches can carry a result from one call to the next.
        PrecomputedTransactionData txdata;
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const bool ok = CheckInputScripts(tx, state, view, flags, sig_store, full_store, txdata, m_caches);
        if (out) *out = state;
        return ok;
    }

    /** Whether the cache holds the entry in a slot that a later insert may reuse. */
    static bool ScriptCheckCollectable(const CuckooCache& cache, const uint256& entry)
    {
        // Contains tells presence but not whether a slot is reusable, hence the scan.
        for (uint32_t slot = 0; slot < cache.SlotCount(); ++slot) {
            if (cache.SlotEntry(slot) == entry) return cache.IsCollectable(slot);
        }
        // An absent entry also gives false, so a caller that wants to show an entry is live has to
        // ask Contains first.
        return false;
    }

    // Members are built in this order and destroyed in reverse: the key context comes before the
    // builder that signs, and the parameters before the builder and node data made from them.
    ECC_Context m_ecc;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    TestChainBuilder m_builder{*m_params};
    CCoinsView m_base;
    CCoinsViewCache m_view{&m_base};
    // Has no coins at all, so a spend that passes against it was not verified but found in a
    // cache.
    CCoinsViewCache m_empty{&m_base};
    ValidationCache m_caches{1 << 12, 1 << 12};
};

} // namespace

TEST_F(ScriptCheckTest, ScriptExecutionCacheIsKeyedByWitnessHashAndFlags)
{
    // An entry planted for a transaction with a broken signature: a hit passes it
    // unverified, so every miss shows as a failure.
    const CTransactionRef good = SpendKind(OutputKind::P2WPKH);
    const CTransactionRef bad = FlipWitness(*good, 5);
    const CTransactionRef bad_other_witness = FlipWitness(*good, 6);
    ASSERT_EQ(bad->GetHash(), bad_other_witness->GetHash());
    // Shows that the transaction fails on its own, so a later pass can come only from the entry
    // planted next.
    ASSERT_FALSE(Check(*bad, SCRIPT_CHECK_CONSENSUS_FLAGS, false, false, m_view));
    m_caches.m_script_execution_cache.Insert(m_caches.ScriptExecutionEntry(*bad, SCRIPT_CHECK_CONSENSUS_FLAGS));

    struct Row {
        const char* name;
        CTransactionRef tx;
        uint32_t flags;
        const CCoinsViewCache* view;
        bool pass;
    };
    // The first hit does not remove the entry, so the second row still finds it. A changed flag or
    // another witness gives another key, and the real verification then fails.
    for (const Row& row : std::vector<Row>{
             {"hit", bad, SCRIPT_CHECK_CONSENSUS_FLAGS, &m_view, true},
             {"hit without the coins", bad, SCRIPT_CHECK_CONSENSUS_FLAGS, &m_empty, true},
             {"other flags", bad, SCRIPT_CHECK_CONSENSUS_FLAGS | SCRIPT_VERIFY_NULLFAIL, &m_view, false},
             {"same id, other witness", bad_other_witness, SCRIPT_CHECK_CONSENSUS_FLAGS, &m_view, false},
         }) {
        EXPECT_EQ(Check(*row.tx, row.flags, false, false, *row.view), row.pass) << row.name;
    }
}

TEST_F(ScriptCheckTest, StoresOnlyWhenAskedAndErasesHitsOtherwise)
{
    const CTransactionRef tx = SpendKind(OutputKind::TAPROOT_CHECKSIGADD);
    const uint256 entry = m_caches.ScriptExecutionEntry(*tx, SCRIPT_CHECK_CONSENSUS_FLAGS);

    // A real connect (no stores) adds nothing to either cache.
    ASSERT_TRUE(Check(*tx, SCRIPT_CHECK_CONSENSUS_FLAGS, false, false, m_view));
    EXPECT_FALSE(m_caches.m_script_execution_cache.Contains(entry, false));
    // A live slot would be a stored signature. Looking at every slot avoids having to compute the
    // keys of this spend's signatures.
    for (uint32_t slot = 0; slot < m_caches.m_signature_cache.Entries().SlotCount(); ++slot) {
        EXPECT_TRUE(m_caches.m_signature_cache.Entries().IsCollectable(slot)) << slot;
    }

    // Pool acceptance stores both; the entry is then live.
    ASSERT_TRUE(Check(*tx, SCRIPT_CHECK_CONSENSUS_FLAGS, true, true, m_view));
    // The false argument looks without marking the entry reusable; otherwise this line would spoil
    // the next one.
    ASSERT_TRUE(m_caches.m_script_execution_cache.Contains(entry, false));
    EXPECT_FALSE(ScriptCheckCollectable(m_caches.m_script_execution_cache, entry));

    // The block's connect finds it, marks it reusable, and it is still found after.
    ASSERT_TRUE(Check(*tx, SCRIPT_CHECK_CONSENSUS_FLAGS, false, false, m_empty));
    // The check above ran without coins, so it passed through the cache, and with full_store false
    // the hit released the slot. Releasing permits a later insert to overwrite the entry but does
    // not erase it.
    EXPECT_TRUE(ScriptCheckCollectable(m_caches.m_script_execution_cache, entry));
    EXPECT_TRUE(m_caches.m_script_execution_cache.Contains(entry, false));
}

TEST_F(ScriptCheckTest, CachedSignaturesAreNotVerifiedAgain)
{
    // The signature cache is told that a broken signature is valid: the checker then
    // takes it without verifying, whatever the flags.
    struct Row {
        OutputKind kind;
        size_t byte; //!< flipped in the first witness element
    };
    for (const Row& row : std::vector<Row>{{OutputKind::P2WPKH, 5}, {OutputKind::TAPROOT_KEY, 5}}) {
        const CTransactionRef good = SpendKind(row.kind, 1);
        const CTransactionRef bad = FlipWitness(*good, row.byte);
        const CTxOut spent = m_view.AccessCoin(bad->vin[0].prevout).out;
        PrecomputedTransactionData txdata;
        // The taproot hash commits to the amounts and scripts of the spent outputs, so they must
        // be supplied before it is computed.
        txdata.Init(*bad, {spent});
        const std::vector<unsigned char>& sig = bad->vin[0].scriptWitness.stack[0];
        uint256 entry;
        // Each branch rebuilds the key the checker will look up. A difference in any part would be
        // a miss, and the checks after Set would fail.
        if (row.kind == OutputKind::P2WPKH) {
            const CPubKey pub{bad->vin[0].scriptWitness.stack[1]};
            // A P2WPKH spend signs the P2PKH script of its key hash, not the output script itself.
            const CScript code = CScript() << OP_DUP << OP_HASH160 << ToByteVector(pub.GetID()) << OP_EQUALVERIFY << OP_CHECKSIG;
            const uint256 sighash = SignatureHash(code, *bad, 0, SIGHASH_ALL, spent.nValue, SigVersion::WITNESS_V0, &txdata);
            // The last byte of the witness element is the hash type, which is not part of the
            // signature in the key.
            entry = m_caches.m_signature_cache.ComputeEntryECDSA(sighash, {sig.begin(), sig.end() - 1}, pub);
        } else {
            // The hash also commits to whether an annex is present, so that must be marked as
            // determined first; this spend has none.
            ScriptExecutionData execdata;
            execdata.m_annex_init = true;
            execdata.m_annex_present = false;
            uint256 sighash;
            ASSERT_TRUE(SignatureHashSchnorr(sighash, execdata, *bad, 0, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata, MissingDataBehavior::ASSERT_FAIL));
            // A taproot output script is a version opcode, a length byte and the 32-byte key, so
            // the key starts at offset 2.
            entry = m_caches.m_signature_cache.ComputeEntrySchnorr(sighash, sig, XOnlyPubKey{MakeUCharSpan(spent.scriptPubKey).subspan(2)});
        }
        ASSERT_FALSE(Check(*bad, SCRIPT_CHECK_CONSENSUS_FLAGS, false, false, m_view));
        m_caches.m_signature_cache.Set(entry);
        EXPECT_TRUE(Check(*bad, SCRIPT_CHECK_CONSENSUS_FLAGS, false, false, m_view));
        // Unlike the script execution cache, the signature key leaves out the flags, so adding
        // LOW_S still hits.
        EXPECT_TRUE(Check(*bad, SCRIPT_CHECK_CONSENSUS_FLAGS | SCRIPT_VERIFY_LOW_S, false, false, m_view));
        // The real connect marked it reusable, and it is still found.
        EXPECT_TRUE(ScriptCheckCollectable(m_caches.m_signature_cache.Entries(), entry));
        EXPECT_TRUE(m_caches.m_signature_cache.Get(entry, false));
    }
}

TEST_F(ScriptCheckTest, RelayOnlyFailuresAreRetriedWithoutThoseRules)
{
    const CTransactionRef bad_sig = FlipWitness(*SpendKind(OutputKind::P2WPKH), 5);
    // A legacy spend with an extra push below the signature: valid, but not clean.
    CMutableTransaction unclean{*SpendKind(OutputKind::P2PKH)};
    // The legacy signature does not cover scriptSig, so it stays valid. The script ends with true
    // on top of the extra 1: two items, which only CLEANSTACK refuses.
    CScript script = CScript() << OP_1;
    script.insert(script.end(), unclean.vin[0].scriptSig.begin(), unclean.vin[0].scriptSig.end());
    unclean.vin[0].scriptSig = script;
    const CTransactionRef unclean_ref = MakeTransactionRef(std::move(unclean));

    struct Row {
        const char* name;
        CTransactionRef tx;
        uint32_t flags;
        TxValidationResult result;
        std::string reason;
    };
    // The result class tells whether the failure survives without the relay rules, while the text
    // names the first error. Hence the bad signature with NULLFAIL is a consensus failure that
    // reports the NULLFAIL error, and the unclean stack is merely nonstandard.
    for (const Row& row : std::vector<Row>{
             {"bad signature, consensus flags", bad_sig, SCRIPT_CHECK_CONSENSUS_FLAGS, TxValidationResult::TX_CONSENSUS,
              "mandatory-script-verify-flag-failed (" + ScriptErrorString(SCRIPT_ERR_EVAL_FALSE) + ")"},
             {"bad signature, also without the relay rules", bad_sig, SCRIPT_CHECK_CONSENSUS_FLAGS | SCRIPT_VERIFY_NULLFAIL,
              TxValidationResult::TX_CONSENSUS, "mandatory-script-verify-flag-failed (" + ScriptErrorString(SCRIPT_ERR_SIG_NULLFAIL) + ")"},
             {"unclean stack", unclean_ref, SCRIPT_CHECK_CONSENSUS_FLAGS | SCRIPT_VERIFY_CLEANSTACK, TxValidationResult::TX_NONSTANDARD,
              "non-mandatory-script-verify-flag (" + ScriptErrorString(SCRIPT_ERR_CLEANSTACK) + ")"},
         }) {
        TxValidationState state;
        EXPECT_FALSE(Check(*row.tx, row.flags, false, false, m_view, &state)) << row.name;
        EXPECT_EQ(state.GetResult(), row.result) << row.name;
        EXPECT_EQ(state.GetRejectReason(), row.reason) << row.name;
        EXPECT_EQ(state.GetDebugMessage(), "") << row.name;
    }
    EXPECT_TRUE(Check(*unclean_ref, SCRIPT_CHECK_CONSENSUS_FLAGS, false, false, m_view));
}

TEST_F(ScriptCheckTest, CoinbasesAndCheckListsRunNothing)
{
    std::vector<CScriptCheck> checks;
    TxValidationState state;
    std::lock_guard<RecursiveMutex> lock{cs_main};
    {
        PrecomputedTransactionData txdata;
        const CBlock& genesis = m_builder.Genesis();
        // A coinbase has no coins to spend, so it passes with the empty view and queues no check.
        EXPECT_TRUE(CheckInputScripts(*genesis.vtx[0], state, m_empty, SCRIPT_CHECK_CONSENSUS_FLAGS, true, true, txdata, m_caches, &checks));
        EXPECT_TRUE(checks.empty());
    }
    // A broken transaction of three inputs: three checks, no verdict yet, no cache entry.
    CMutableTransaction three{*m_builder.SpendTo({m_builder.UnspentOfKind(OutputKind::P2WSH).at(0), m_builder.UnspentOfKind(OutputKind::P2WSH).at(1),
                                                  m_builder.UnspentOfKind(OutputKind::CSV).at(0)},
                                                 {OutputKind::P2PKH}, 1000)};
    three.vin[2].scriptWitness.stack[0][5] ^= 1;
    const CTransaction tx{three};
    PrecomputedTransactionData txdata;
    // With a list to fill, true means only that the checks were handed over. The caller must run
    // them all, and tx and txdata have to live until then.
    EXPECT_TRUE(CheckInputScripts(tx, state, m_view, SCRIPT_CHECK_CONSENSUS_FLAGS, true, true, txdata, m_caches, &checks));
    ASSERT_EQ(checks.size(), 3u);
    // Although storing was asked for, an entry made before the verdict would let this broken
    // transaction pass later.
    EXPECT_FALSE(m_caches.m_script_execution_cache.Contains(m_caches.ScriptExecutionEntry(tx, SCRIPT_CHECK_CONSENSUS_FLAGS), false));
    // Run in input order, only the last fails.
    EXPECT_TRUE(checks[0]());
    EXPECT_TRUE(checks[1]());
    EXPECT_FALSE(checks[2]());
    EXPECT_EQ(checks[2].GetScriptError(), SCRIPT_ERR_EVAL_FALSE);
}

TEST_F(ScriptCheckTest, SmallestBudgetsGiveTwoSlots)
{
    // A budget of zero is raised to the smallest table instead of being refused.
    const ValidationCache tiny{0, 0};
    EXPECT_EQ(tiny.m_script_execution_cache.SlotCount(), 2u);
    EXPECT_EQ(tiny.m_script_execution_cache.MaxDisplacements(), 1u);
    EXPECT_EQ(tiny.m_signature_cache.Entries().SlotCount(), 2u);
}

TEST_F(ScriptCheckTest, ThreadsVerifyOneBlockOfChecks)
{
    // Every input of every kind, checked by three workers and the waiting thread with the
    // signature cache shared, then again with one broken input.
    CheckQueue<CScriptCheck> queue{128, 3};
    for (const bool broken : {false, true}) {
        std::vector<CTransactionRef> txs;
        // The second round spends the other coin of each kind, because the first round stored its
        // signatures and would answer from the cache.
        for (OutputKind kind : test_chain::SpendableKinds()) txs.push_back(SpendKind(kind, broken ? 1 : 0));
        // Replaces whatever kind stands fourth, so the list needs at least four.
        if (broken) txs[3] = FlipWitness(*SpendKind(OutputKind::P2WPKH, 1), 5);
        // Sized once, one element per transaction, so none moves while queued checks use it. It is
        // declared before control and so outlives it, even when an ASSERT leaves early.
        std::vector<PrecomputedTransactionData> txdata(txs.size());
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CheckQueueControl<CScriptCheck> control{&queue};
        for (size_t i = 0; i < txs.size(); ++i) {
            std::vector<CScriptCheck> checks;
            TxValidationState state;
            ASSERT_TRUE(CheckInputScripts(*txs[i], state, m_view, SCRIPT_CHECK_CONSENSUS_FLAGS, true, false, txdata[i], m_caches, &checks));
            control.Add(std::move(checks));
        }
        // One failing check among all that were queued is enough to make the joint result false.
        EXPECT_EQ(control.Wait(), !broken);
    }
}
