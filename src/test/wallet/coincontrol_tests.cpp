/*
 * Drives CCoinControl through its public calls and checks what it records for each outpoint.
 * Select hands out rising positions and returns the entry, whose setters then attach a sequence,
 * scripts or a spent output; the getters read these back by outpoint. Tests build their own
 * control objects, and only the last one touches process-wide state, the global arguments.
 */
#include <wallet/coincontrol.h>

#include <common/args.h>
#include <common/settings.h>
#include <primitives/transaction.h>
#include <script/script.h>

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using namespace wallet;

namespace {

// Only the first hash byte varies and the rest stay zero, so the listing order can be read off the
// arguments: first_byte decides, then n.
COutPoint ControlOutPoint(uint8_t first_byte, uint32_t n = 0)
{
    uint256 hash;
    hash.begin()[0] = first_byte;
    return COutPoint{Txid::FromUint256(hash), n};
}

bool NoScripts(const std::pair<std::optional<CScript>, std::optional<CScriptWitness>>& scripts)
{
    return !scripts.first && !scripts.second;
}

TEST(CoinControlTest, PositionsOnlyGrow)
{
    const COutPoint a{ControlOutPoint(1)}, b{ControlOutPoint(2)}, c{ControlOutPoint(3)};
    CCoinControl control;
    EXPECT_FALSE(control.HasSelected());
    EXPECT_EQ(control.GetSelectionPos(a), std::nullopt);

    // Selecting again moves the entry to the newest position.
    control.Select(a);
    control.Select(a);
    EXPECT_EQ(control.ListSelected(), std::vector<COutPoint>{a});
    // Positions count from 0: the first Select took 0 and the repeat took 1, leaving a single
    // entry.
    EXPECT_EQ(control.GetSelectionPos(a), 1u);
    EXPECT_EQ(control.Select(b).GetPosition(), 2u);

    control.UnSelect(a);
    EXPECT_FALSE(control.IsSelected(a));
    control.UnSelect(c); // nothing to remove
    control.Select(a);
    // Removing a does not free its position or renumber b, and the UnSelect of an absent outpoint
    // uses up none, so a returns at 3.
    EXPECT_EQ(control.GetSelectionPos(b), 2u);
    EXPECT_EQ(control.GetSelectionPos(a), 3u);

    // A copy goes on from the same count, apart from the original.
    CCoinControl copy{control};
    copy.UnSelectAll();
    EXPECT_FALSE(copy.HasSelected());
    EXPECT_EQ(copy.Select(c).GetPosition(), 4u);
    EXPECT_EQ(control.ListSelected(), (std::vector<COutPoint>{a, b}));
    // The copy has already handed out 4, yet the original gives 4 too: the count is copied, not
    // shared.
    EXPECT_EQ(control.Select(c).GetPosition(), 4u);
}

TEST(CoinControlTest, EntriesKeepWhatWasSetOnThem)
{
    // a and b share a txid, and a is selected first with the higher index, so selection order and
    // listing order differ.
    const COutPoint a{ControlOutPoint(9, 1)}, b{ControlOutPoint(9, 0)}, weighted{ControlOutPoint(4)};
    CCoinControl control;

    // A weight alone makes an entry without a position, sequence or scripts.
    control.SetInputWeight(weighted, 272);
    EXPECT_TRUE(control.HasSelected());
    EXPECT_TRUE(control.IsSelected(weighted));
    EXPECT_EQ(control.GetInputWeight(weighted), 272);
    EXPECT_EQ(control.GetSelectionPos(weighted), std::nullopt);
    EXPECT_EQ(control.GetSequence(weighted), std::nullopt);
    EXPECT_TRUE(NoScripts(control.GetScripts(weighted)));
    EXPECT_FALSE(control.IsExternalSelected(weighted));

    const CScript script_sig{CScript{} << OP_1};
    control.Select(a).SetScriptSig(script_sig);
    const auto [sig, witness] = control.GetScripts(a);
    EXPECT_EQ(sig, script_sig);
    EXPECT_FALSE(witness.has_value());

    const CTxOut spent{5000, CScript{} << OP_TRUE};
    PreselectedInput& external{control.Select(b)};
    // The second SetTxOut replaces the first.
    external.SetTxOut(CTxOut{1, CScript{}});
    external.SetTxOut(spent);
    external.SetSequence(7);
    CScriptWitness stack;
    stack.stack = {{1, 2}, {3}};
    external.SetScriptWitness(stack);
    EXPECT_FALSE(control.GetScripts(b).first.has_value());
    EXPECT_EQ(control.GetScripts(b).second->stack, stack.stack);
    EXPECT_TRUE(control.IsExternalSelected(b));
    EXPECT_EQ(control.GetExternalOutput(b), spent);
    EXPECT_EQ(control.GetSequence(b), 7u);
    EXPECT_EQ(control.GetExternalOutput(a), std::nullopt);

    // Selecting an entry again keeps what it holds.
    control.Select(weighted);
    EXPECT_EQ(control.GetInputWeight(weighted), 272);
    // a took 0 and b took 1; setting the weight took no position, so this first Select of the
    // entry gets 2.
    EXPECT_EQ(control.GetSelectionPos(weighted), 2u);
    control.Select(b);
    EXPECT_EQ(control.GetSequence(b), 7u);

    // Outpoint order: txid bytes, then index.
    EXPECT_EQ(control.ListSelected(), (std::vector<COutPoint>{weighted, b, a}));
    EXPECT_EQ(control.GetInputWeight(ControlOutPoint(5)), std::nullopt);
    EXPECT_TRUE(NoScripts(control.GetScripts(ControlOutPoint(5))));
}

TEST(CoinControlTest, AvoidPartialSpendsLeftToTheWallet)
{
    // The option is the wallet's, read at its load; a new coin control does not read the arguments.
    const auto unset = [] { gArgs.LockSettings([](common::Settings& settings) { settings.forced_values.erase("avoidpartialspends"); }); };
    gArgs.ForceSetArg("-avoidpartialspends", "1");
    EXPECT_EQ(CCoinControl{}.m_avoid_partial_spends, std::nullopt);
    // gArgs outlives this test, so the forced value is erased here. The check above is an EXPECT,
    // which lets this run even when it fails.
    unset();
    EXPECT_FALSE(gArgs.IsArgSet("-avoidpartialspends"));
}

} // namespace
