#include <chain.h>
#include <chainparams.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <pow.h>
#include <test/node/util/chain_builder.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <test/node/util/chainman_setup.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <memory>

using test_chain::BlockOptions;
using test_chain::TestChainBuilder;

namespace {

/** Records the header reports it receives. */
class HeaderTipRecorder : public kernel::Notifications
{
public:
    struct Report {
        SynchronizationState state;
        int64_t height;
        int64_t timestamp;
        bool presync;
    };
    void headerTip(SynchronizationState state, int64_t height, int64_t timestamp, bool presync) override
    {
        m_reports.push_back({state, height, timestamp, presync});
    }
    std::vector<Report> m_reports;
};

class HeaderAcceptanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_chainman = test_chain::MakeChainman(m_interrupt, *m_params, m_dir.path(), m_notifications);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        Chainstate& cs = m_chainman->InitializeChainstate(nullptr);
        BlockValidationState state;
        CBlockIndex* genesis = nullptr;
        EXPECT_TRUE(m_chainman->AcceptBlockHeader(m_builder.Genesis(), state, &genesis, true));
        // A tip is a block whose data is stored: the block tree check holds the index to that.
        m_chainman->ReceivedBlockTransactions(m_builder.Genesis(), genesis, FlatFilePos{0, 8});
        cs.m_chain.SetTip(*genesis);
    }

    /** Headers of `n` new builder blocks on the builder's tip. */
    std::vector<CBlockHeader> Mine(int n, const BlockOptions& opts = {})
    {
        std::vector<CBlockHeader> out;
        for (int i = 0; i < n; ++i) out.push_back(m_builder.Mine({}, opts)->GetBlockHeader());
        return out;
    }

    CBlockIndex* Lookup(const uint256& hash)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return m_chainman->m_blockman.LookupBlockIndex(hash);
    }

    BlockValidationState Accept(const CBlockHeader& header, bool pow_checked = true)
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        BlockValidationState state;
        const bool ok = m_chainman->AcceptBlockHeader(header, state, nullptr, pow_checked);
        EXPECT_EQ(ok, state.IsValid());
        return state;
    }

    ECC_Context m_ecc;
    test_util::TempDir m_dir;
    util::SignalInterrupt m_interrupt;
    HeaderTipRecorder m_notifications;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    std::unique_ptr<ChainstateManager> m_chainman;
    TestChainBuilder m_builder{*m_params};
};

} // namespace

TEST_F(HeaderAcceptanceTest, ReasonsOfRefusedHeaders)
{
    const std::vector<CBlockHeader> main = Mine(4);
    for (const CBlockHeader& h : main) ASSERT_TRUE(Accept(h).IsValid());
    // A second branch from block 1: its first block found invalid in this run, then a
    // child and a grandchild of it.
    m_builder.BuildOn(main[0].GetHash());
    const std::vector<CBlockHeader> side = Mine(3);
    ASSERT_TRUE(Accept(side[0]).IsValid());
    ASSERT_TRUE(Accept(side[1]).IsValid());
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CBlockIndex* failed = m_chainman->m_blockman.LookupBlockIndex(side[0].GetHash());
        failed->nStatus |= BLOCK_FAILED_VALID;
        m_chainman->m_invalid_blocks.insert(failed);
    }
    m_builder.BuildOn(main.back().GetHash());
    CBlockHeader orphan = Mine(1)[0];
    orphan.hashPrevBlock = uint256::ONE;
    while (!CheckProofOfWork(orphan.GetHash(), orphan.nBits, m_params->GetConsensus())) ++orphan.nNonce;
    CBlockHeader low_pow = main.back();
    low_pow.nNonce += 1;
    while (CheckProofOfWork(low_pow.GetHash(), low_pow.nBits, m_params->GetConsensus())) ++low_pow.nNonce;
    m_builder.BuildOn(main.back().GetHash());
    BlockOptions wrong_bits;
    wrong_bits.bits = 0x207ffffe;
    const CBlockHeader bad_bits = Mine(1, wrong_bits)[0];
    m_builder.BuildOn(main.back().GetHash());
    const CBlockHeader fresh = Mine(1)[0];

    struct Row {
        const char* name;
        CBlockHeader header;
        bool pow_checked;
        BlockValidationResult result;
        std::string reason;
    };
    using R = BlockValidationResult;
    for (const Row& row : std::vector<Row>{
             {"known valid", main[2], true, R::BLOCK_UNSET, ""},
             {"known valid, proof of work unchecked", main[2], false, R::BLOCK_UNSET, ""},
             {"known invalid", side[0], true, R::BLOCK_KNOWN_INVALID, "duplicate"},
             {"parent unknown", orphan, true, R::BLOCK_PREV_UNKNOWN, "prev-blk-not-found"},
             {"grandparent invalid", side[2], true, R::BLOCK_PREV_INVALID, "bad-prevblk"},
             {"parent now failed", side[2], true, R::BLOCK_PREV_INVALID, "bad-prevblk"},
             {"proof of work", low_pow, true, R::BLOCK_BAD_HEADER, "high-hash"},
             {"against its parent", bad_bits, true, R::BLOCK_BAD_HEADER, "bad-diffbits"},
             {"new, proof of work unchecked", fresh, false, R::BLOCK_LOW_WORK_HEADERS, "too-little-chainwork"},
         }) {
        const BlockValidationState state = Accept(row.header, row.pow_checked);
        EXPECT_EQ(state.GetResult(), row.result) << row.name;
        EXPECT_EQ(state.GetRejectReason(), row.reason) << row.name;
    }
    // The walk marked the child of the invalid block, and only it.
    EXPECT_TRUE(Lookup(side[1].GetHash())->nStatus & BLOCK_FAILED_PARENT);
    EXPECT_FALSE(Lookup(side[0].GetHash())->nStatus & BLOCK_FAILED_PARENT);
    EXPECT_EQ(Lookup(side[2].GetHash()), nullptr);
    EXPECT_EQ(Lookup(fresh.GetHash()), nullptr);
}

TEST_F(HeaderAcceptanceTest, BatchesStopAtTheFirstRefusalAndReportOnce)
{
    std::vector<CBlockHeader> headers = Mine(5);
    // The fourth misses its own target.
    while (CheckProofOfWork(headers[3].GetHash(), headers[3].nBits, m_params->GetConsensus())) ++headers[3].nNonce;
    LogCapture log;
    BlockValidationState state;
    const CBlockIndex* last = nullptr;
    EXPECT_FALSE(m_chainman->ProcessNewBlockHeaders(headers, true, state, &last));
    EXPECT_EQ(state.GetRejectReason(), "high-hash");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetBlockHash(), headers[2].GetHash());
    EXPECT_EQ(Lookup(headers[4].GetHash()), nullptr);
    // Refused batches report nothing; the next good one reports its best header once.
    EXPECT_TRUE(m_notifications.m_reports.empty());
    const std::vector<CBlockHeader> good(headers.begin(), headers.begin() + 3);
    EXPECT_TRUE(m_chainman->ProcessNewBlockHeaders(good, true, state = {}, &last));
    ASSERT_EQ(m_notifications.m_reports.size(), 1u);
    EXPECT_EQ(m_notifications.m_reports[0].height, 3);
    EXPECT_EQ(m_notifications.m_reports[0].state, SynchronizationState::INIT_DOWNLOAD);
    EXPECT_FALSE(m_notifications.m_reports[0].presync);
    EXPECT_TRUE(m_chainman->ProcessNewBlockHeaders(good, true, state, &last));
    EXPECT_EQ(m_notifications.m_reports.size(), 1u);
    // The progress line came with the one report.
    const auto sync = log.Matching("Synchronizing blockheaders, height: 3 (~");
    EXPECT_EQ(sync.size(), 1u);
}

TEST(HeaderPresyncTest, ReportsAreRateLimitedBelowTheMinimumWork)
{
    // Main-kiv's minimum chain work is far above any header here; regtest's is 0, where
    // pre-synchronisation never reports.
    const auto params = CChainParams::Main();
    const test_util::TempDir dir;
    const util::SignalInterrupt interrupt;
    HeaderTipRecorder recorder;
    const auto chainman_owner = test_chain::MakeChainman(interrupt, *params, dir.path(), recorder);
    ChainstateManager& chainman = *chainman_owner;
    LogCapture log;
    chainman.ReportHeadersPresync(0, 100, 1000);
    chainman.ReportHeadersPresync(0, 200, 2000);
    ASSERT_EQ(recorder.m_reports.size(), 1u);
    EXPECT_TRUE(recorder.m_reports[0].presync);
    EXPECT_EQ(recorder.m_reports[0].height, 100);
    EXPECT_EQ(recorder.m_reports[0].timestamp, 1000);
    EXPECT_EQ(log.Matching("Pre-synchronizing blockheaders, height: 100 (~").size(), 1u);

    const auto regtest = CChainParams::RegTest({});
    HeaderTipRecorder quiet;
    const auto at_zero_owner = test_chain::MakeChainman(interrupt, *regtest, dir.path(), quiet);
    ChainstateManager& at_zero = *at_zero_owner;
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        BlockValidationState state;
        ASSERT_TRUE(at_zero.AcceptBlockHeader(regtest->GenesisBlock(), state, nullptr, true));
    }
    at_zero.ReportHeadersPresync(0, 100, 1000);
    EXPECT_TRUE(quiet.m_reports.empty());
}
