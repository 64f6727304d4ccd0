/*
 * Checks the log line written when the chain tip moves, the warnings it carries about signalled
 * rules this node does not know, the joined check-level help text, and the exception that stops a
 * long walk over coins. The tip tests build block index entries in a VersionBitsBlockTree and read
 * the line back through TipLineOf, which captures the log around a single call. The entries belong
 * to the tree, so the tree has to outlive the tip pointers taken from it.
 */
#include <chainparams.h>
#include <test/node/versionbits_block_tree.h>
#include <test/util/log_capture.h>
#include <test/util/log_messages.h>
#include <util/signalinterrupt.h>
#include <util/string.h>
#include <validation.h>
#include <versionbits.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace {

// Returns the one line logged with this prefix, or an empty string when the count is not exactly
// one, so a missing or doubled line fails the caller's comparison. The default sizes show up as
// cache=3.0MiB(17txo).
std::string TipLineOf(const CBlockIndex& tip, std::string_view prefix, const std::vector<bilingual_str>& warnings,
                      double progress = 0.5, size_t cache_bytes = 3 << 20, size_t coins = 17)
{
    LogCapture log;
    LogTipUpdate(prefix, "UpdateTip", tip, progress, cache_bytes, coins, warnings);
    const auto lines = test_util::MessagesFrom(log, std::string(prefix) + "UpdateTip: ");
    return lines.size() == 1 ? lines[0] : "";
}

} // namespace

TEST(TipUpdateLineTest, Fields)
{
    VersionBitsBlockTree tree;
    // The tip is at height 200, so its time is 1,600,000,000 + 200 * 600 = 1,600,120,000, the date
    // expected below. The 5 << 20 plus 1 << 19 bytes come out as 5.5MiB.
    CBlockIndex* tip = tree.Extend(nullptr, 201, [](int) { return 4; });
    const std::string hash = tip->GetBlockHash().ToString();
    // 201 blocks of work 2 each: log2(402).
    EXPECT_EQ(TipLineOf(*tip, "", {}, 0.25, (5 << 20) + (1 << 19), 42),
              "UpdateTip: new best=" + hash + " height=200 version=0x00000004 log2_work=8.651052 tx=201 date='2020-09-14T21:46:40Z' "
              "progress=0.250000 cache=5.5MiB(42txo)\n");
    // A negative version is printed as its 32-bit pattern, so -2 reads 0xfffffffe.
    tip->nVersion = -2;
    EXPECT_NE(TipLineOf(*tip, "[background validation] ", {}).find("[background validation] UpdateTip: new best=" + hash + " height=200 version=0xfffffffe "),
              std::string::npos);
}

TEST(TipUpdateLineTest, LockedInUnknownBitsBecomeWarnings)
{
    const auto regtest = CChainParams::RegTest(CChainParams::RegTestOptions{});
    VersionBitsBlockTree tree;
    // Bits 3 and 5 signalled by every block of period 1: locked in for period 2.
    CBlockIndex* tip = tree.Extend(nullptr, 300, [](int h) { return (h >= 144 && h < 288) ? 0x20000028 : 0x20000000; });
    VersionBitsCache versionbits;
    // One state cache per version bit. The entries are kept by block, so the second call below,
    // for a later tip, can go on using them.
    std::array<ThresholdStateCache, VERSIONBITS_NUM_BITS> caches;
    // The tip is at height 299, so the state is that of block 300 in period 2, decided at block
    // 287. The 0x28 in the versions sets bits 3 and 5.
    const std::vector<UnknownRuleWarning> found = CheckUnknownRules(tip, regtest->GetConsensus(), versionbits, caches);
    ASSERT_EQ(found.size(), 2u);
    std::vector<bilingual_str> warnings;
    for (const UnknownRuleWarning& w : found) {
        EXPECT_EQ(w.state, ThresholdState::LOCKED_IN);
        warnings.push_back(w.text);
    }
    EXPECT_EQ(found[0].bit, 3);
    EXPECT_EQ(found[1].bit, 5);
    const std::string line = TipLineOf(*tip, "", warnings);
    EXPECT_TRUE(line.ends_with("(17txo) warning='Unknown new rules activated (versionbit 3), Unknown new rules activated (versionbit 5)'\n")) << line;
    // Without warnings the line ends with the coin count.
    EXPECT_TRUE(TipLineOf(*tip, "", {}).ends_with("cache=3.0MiB(17txo)\n"));

    // A period later both are active: reported as such, not locked in.
    CBlockIndex* later = tree.Extend(tip, 144, [](int) { return 0x20000000; });
    // The new tip is at height 443, so the decision block is now 431.
    const std::vector<UnknownRuleWarning> active = CheckUnknownRules(later, regtest->GetConsensus(), versionbits, caches);
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].state, ThresholdState::ACTIVE);
}

TEST(CheckLevelDocTest, JoinedTexts)
{
    EXPECT_EQ(util::Join(CHECKLEVEL_DOC, ", "),
              "level 0 reads the blocks from disk, level 1 verifies block validity, level 2 verifies undo data, "
              "level 3 checks disconnection of tip blocks, level 4 tries to reconnect the blocks, "
              "each level includes the checks of the previous levels");
    EXPECT_EQ(util::Join(CHECKLEVEL_DOC, "\n"),
              "level 0 reads the blocks from disk\nlevel 1 verifies block validity\nlevel 2 verifies undo data\n"
              "level 3 checks disconnection of tip blocks\nlevel 4 tries to reconnect the blocks\n"
              "each level includes the checks of the previous levels");
    EXPECT_EQ(SNAPSHOT_BLOCKHASH_FILENAME, fs::path{"base_blockhash"});
}

TEST(SnapshotHashingInterruptionTest, ThrowsFromTheFirstStepAfterTheInterrupt)
{
    for (const int interrupt_after : {0, 1, 5}) {
        util::SignalInterrupt interrupt;
        // Built before the interrupt fires, so check has to look at the interrupt on each call and
        // not just once here.
        const SnapshotHashingInterruption check{interrupt};
        // Declared outside the try block to be readable after the throw. The throw skips ++steps,
        // which leaves the index of the interrupted step, such as 5 in the sixth round.
        int steps = 0;
        std::string what;
        try {
            // A walk over coins that calls the check at every step.
            for (; steps < 10; ++steps) {
                if (steps == interrupt_after) {
                    ASSERT_TRUE(interrupt());
                }
                check();
            }
        } catch (const StopHashingException& e) {
            what = e.what();
        }
        EXPECT_EQ(steps, interrupt_after) << interrupt_after;
        EXPECT_EQ(what, "ComputeUTXOStats interrupted.");
    }
    util::SignalInterrupt never;
    const SnapshotHashingInterruption check{never};
    for (int i = 0; i < 1000; ++i) EXPECT_NO_THROW(check());
}
