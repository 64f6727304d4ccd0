// The low-work header sync on its own: the two passes over a peer's chain, the commitment
// checks that catch another chain served the second time, the holdback of released headers
// and the ends of a sync.

#include <headerssync.h>

#include <chainparams.h>
#include <test/net/headerssync_test_util.h>
#include <test/net/peerman_test_util.h>
#include <tinyformat.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace headerssync_test {
namespace {

using Access = HeadersSyncStateTestAccess;
using Phase = HeadersSyncState::Phase;

constexpr NodeId SYNC_PEER{7};
/** Headers of the known branch up to the fork point: more than a locator's first eleven. */
constexpr int FORK_HEIGHT{20};
constexpr size_t FULL{2000};
/** Headers mined once for every case: past the holdback with a few full messages to spare. */
constexpr size_t LONG_CHAIN{20000};

class HeadersSyncTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_params = CChainParams::RegTest({});
        const CBlockHeader& genesis = s_params->GenesisBlock();
        s_branch = std::make_unique<IndexBranch>(genesis);
        s_branch->Extend(MineHeaders(Consensus(), genesis.GetHash(), genesis.nTime, FORK_HEIGHT, 0x666f726b));
        s_chain = MineAfter(Consensus(), {s_branch->TipHeader()}, LONG_CHAIN);
    }
    static void TearDownTestSuite()
    {
        s_chain.clear();
        s_branch.reset();
        s_params.reset();
    }
    void SetUp() override { SetMockTime(Fork().GetMedianTimePast() + 30 * 24 * 60 * 60); }
    void TearDown() override { SetMockTime(0); }

    static const Consensus::Params& Consensus() { return s_params->GetConsensus(); }
    /** Regtest's rules with the easiest-target exception off, so that targets may not change between retargets. */
    static Consensus::Params Strict()
    {
        Consensus::Params strict = Consensus();
        strict.allow_min_difficulty = false;
        return strict;
    }
    static const CBlockIndex& Fork() { return s_branch->Tip(); }
    /** The first n headers of the long chain after the fork point. */
    static std::vector<CBlockHeader> Chain(size_t n) { return {s_chain.begin(), s_chain.begin() + n}; }
    /** The chain work of the fork point plus n easy headers. */
    static arith_uint256 WorkAfter(size_t n) { return Fork().nChainWork + arith_uint256{2 * n}; }
    /** The index of the header at a height above the fork point. */
    static size_t At(int64_t height) { return static_cast<size_t>(height - FORK_HEIGHT - 1); }

    static std::unique_ptr<HeadersSyncState> Start(const arith_uint256& target, const Consensus::Params& params = Consensus())
    {
        return std::make_unique<HeadersSyncState>(SYNC_PEER, params, &Fork(), target);
    }

    /** Sends the headers in messages of up to 2,000 while the sync asks for more; the results in order. */
    static std::vector<HeadersStepResult> SendAll(HeadersSyncState& sync, const std::vector<CBlockHeader>& headers)
    {
        std::vector<HeadersStepResult> results;
        for (size_t at = 0; at < headers.size();) {
            const size_t n = std::min(FULL, headers.size() - at);
            results.push_back(sync.ProcessNextHeaders({headers.begin() + at, headers.begin() + at + n}, n == FULL));
            at += n;
            if (!results.back().ok || !results.back().want_more) break;
        }
        return results;
    }

    /** chain with its header at index replaced by one whose commitment bit differs, and every later header mined anew on it. */
    static std::vector<CBlockHeader> OtherBitAt(const HeadersSyncState& sync, std::vector<CBlockHeader> chain, size_t index)
    {
        const CBlockHeader old = chain[index];
        const CBlockHeader prev = index == 0 ? s_branch->TipHeader() : chain[index - 1];
        const auto candidate = [&](uint32_t salt) {
            return old.nBits == EASY_BITS ? MineAfter(Consensus(), {prev}, 1, salt)[0] : HardHeader(prev, GetBlockProof(CBlockIndex{old}), salt);
        };
        CBlockHeader alt = candidate(1);
        for (uint32_t salt = 2; Access::CommitmentBit(sync, alt) == Access::CommitmentBit(sync, old); ++salt) alt = candidate(salt);
        const size_t rest = chain.size() - index - 1;
        chain.resize(index);
        chain.push_back(alt);
        const auto tail = MineAfter(Consensus(), chain, rest, 0x616c74);
        chain.insert(chain.end(), tail.begin(), tail.end());
        return chain;
    }

    static std::string Line(const char* fmt, int64_t height) { return strprintf(fmt, SYNC_PEER, height); }

    static inline std::unique_ptr<const CChainParams> s_params;
    static inline std::unique_ptr<IndexBranch> s_branch;
    static inline std::vector<CBlockHeader> s_chain;
};

/** Equal headers in the same order, previous-block hashes included. */
::testing::AssertionResult SameHeaders(const std::vector<CBlockHeader>& a, const std::vector<CBlockHeader>& b)
{
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " headers, not " << b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].GetHash() != b[i].GetHash() || a[i].hashPrevBlock != b[i].hashPrevBlock) return ::testing::AssertionFailure() << "header " << i << " differs";
    }
    return ::testing::AssertionSuccess();
}

TEST(BitQueueTest, KeepsItsBitsInOrderAcrossBlocks)
{
    BitQueue q;
    EXPECT_TRUE(q.Empty());
    // Two and a half blocks, taken out while more go in, so that both ends cross blocks.
    const size_t n = 2 * BitQueue::BLOCK_BITS + BitQueue::BLOCK_BITS / 2;
    const auto bit = [](size_t i) { return ((i * 2654435761U) >> 7) & 1; };
    size_t pushed = 0, popped = 0;
    while (popped < n) {
        for (int k = 0; k < 3 && pushed < n; ++k) q.PushBack(bit(pushed++));
        ASSERT_EQ(q.Size(), pushed - popped);
        ASSERT_EQ(q.Front(), bit(popped)) << popped;
        q.PopFront();
        ++popped;
    }
    EXPECT_TRUE(q.Empty());
    // The last bit's removal left both ends unused: the queue starts over as new.
    q.PushBack(true);
    q.PushBack(false);
    EXPECT_EQ(q.Size(), 2U);
    q.Clear();
    EXPECT_TRUE(q.Empty());
    q.PushBack(true);
    EXPECT_EQ(q.Size(), 1U);
    EXPECT_TRUE(q.Front());
}

TEST_F(HeadersSyncTest, HonestChainIsReleasedWholeWhenItsRedownloadReachesTheWork)
{
    peerman_test::LogLines log;
    const auto chain = Chain(3000);
    auto sync = Start(WorkAfter(chain.size()));
    EXPECT_EQ(log.Count(strprintf("Initial headers sync started with peer=%d: height=%d, max_commitments=%d, min_work=%s\n", SYNC_PEER,
                                  FORK_HEIGHT, Access::CommitmentLimit(*sync), WorkAfter(chain.size()).ToString())), 1U);
    EXPECT_EQ(sync->PresyncHeight(), FORK_HEIGHT);
    EXPECT_EQ(sync->PresyncWork(), Fork().nChainWork);

    // Presync: a full message below the work asks for more from its last header.
    auto r = sync->ProcessNextHeaders(Chain(FULL), true);
    EXPECT_TRUE(r.ok && r.want_more && r.released_headers.empty());
    EXPECT_EQ(sync->CurrentPhase(), Phase::PRESYNC);
    EXPECT_EQ(sync->PresyncHeight(), FORK_HEIGHT + 2000);
    EXPECT_EQ(sync->PresyncLastTime(), chain[FULL - 1].nTime);
    EXPECT_EQ(sync->PresyncWork(), WorkAfter(FULL));
    std::vector<uint256> locator{chain[FULL - 1].GetHash()};
    const auto fork_entries = LocatorEntries(&Fork());
    locator.insert(locator.end(), fork_entries.begin(), fork_entries.end());
    EXPECT_EQ(sync->NextHeadersRequestLocator().vHave, locator);

    // The rest reaches the work in a short message: the redownload starts at the fork point.
    r = sync->ProcessNextHeaders({chain.begin() + FULL, chain.end()}, false);
    EXPECT_TRUE(r.ok && r.want_more && r.released_headers.empty());
    EXPECT_EQ(sync->CurrentPhase(), Phase::REDOWNLOAD);
    EXPECT_EQ(log.Count(Line("Initial headers sync transition with peer=%d: reached sufficient work at height=%d, redownloading from height=20\n", FORK_HEIGHT + 3000)), 1U);
    locator[0] = Fork().GetBlockHash();
    EXPECT_EQ(sync->NextHeadersRequestLocator().vHave, locator);

    // Redownload: nothing goes before the chain has shown its work again, then all of it.
    r = sync->ProcessNextHeaders(Chain(FULL), true);
    EXPECT_TRUE(r.ok && r.want_more && r.released_headers.empty());
    EXPECT_EQ(sync->NextHeadersRequestLocator().vHave[0], chain[FULL - 1].GetHash());
    r = sync->ProcessNextHeaders({chain.begin() + FULL, chain.end()}, false);
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.want_more);
    EXPECT_TRUE(SameHeaders(r.released_headers, chain));
    EXPECT_EQ(r.released_headers[0].hashPrevBlock, Fork().GetBlockHash());
    EXPECT_EQ(sync->CurrentPhase(), Phase::DONE);
    EXPECT_EQ(log.Count(Line("Initial headers sync complete with peer=%d: releasing all at height=%d (redownload phase)\n", FORK_HEIGHT + 3000)), 1U);
    EXPECT_TRUE(sync->NextHeadersRequestLocator().vHave.empty());
}

TEST_F(HeadersSyncTest, PresyncEndsOnTheFirstFaultOrAShortMessage)
{
    const auto chain = Chain(2100);
    auto off_fork = Chain(FULL);
    off_fork[0].hashPrevBlock = Fork().pprev->GetBlockHash();
    auto harder = Chain(11);
    harder.back() = HardHeader(harder[9], arith_uint256{1000});
    const struct {
        const char* name;
        std::vector<std::vector<CBlockHeader>> messages;
        bool strict;
        bool last_ok;
        std::string line;
    } cases[]{
        {"first header not on the fork point", {off_fork}, false, false,
         Line("Initial headers sync aborted with peer=%d: non-continuous headers at height=%d (presync phase)\n", FORK_HEIGHT)},
        {"gap after an accepted message", {Chain(FULL), {chain.begin() + FULL + 1, chain.end()}}, false, false,
         Line("Initial headers sync aborted with peer=%d: non-continuous headers at height=%d (presync phase)\n", FORK_HEIGHT + 2000)},
        {"short message below the work", {Chain(FULL), {chain.begin() + FULL, chain.end()}}, false, true,
         Line("Initial headers sync aborted with peer=%d: incomplete headers message at height=%d (presync phase)\n", FORK_HEIGHT + 2100)},
        {"target change between retargets", {harder}, true, false,
         Line("Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%d (presync phase)\n", FORK_HEIGHT + 11)},
    };
    const Consensus::Params strict = Strict();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peerman_test::LogLines log;
        auto sync = Start(WorkAfter(LONG_CHAIN), c.strict ? strict : Consensus());
        HeadersStepResult r;
        for (size_t i = 0; i < c.messages.size(); ++i) {
            r = sync->ProcessNextHeaders(c.messages[i], c.messages[i].size() == FULL);
            if (i + 1 < c.messages.size()) {
                ASSERT_TRUE(r.ok && r.want_more);
            }
        }
        EXPECT_EQ(r.ok, c.last_ok);
        EXPECT_FALSE(r.want_more);
        EXPECT_TRUE(r.released_headers.empty());
        EXPECT_EQ(sync->CurrentPhase(), Phase::DONE);
        EXPECT_EQ(log.Count(c.line), 1U);
        EXPECT_EQ(log.Count("Initial headers sync aborted"), 1U);
    }
}

TEST_F(HeadersSyncTest, CommitmentLimitFollowsTheTimeSinceTheForkPoint)
{
    const int64_t mtp = Fork().GetMedianTimePast();
    const struct {
        int64_t now;
        uint64_t limit;
    } cases[]{
        {mtp + 30 * 24 * 60 * 60, 6 * (30 * 24 * 60 * 60 + 7200) / 615},
        {mtp, 6 * 7200 / 615},
        // 618 seconds of allowance left: one bit.
        {mtp - 7200 + 103, 1},
        {mtp - 7200 + 102, 0},
        // A fork point further ahead than the allowance: no valid header can follow it.
        {mtp - 7200 - 1, 0},
        {mtp - 100000, 0},
    };
    const auto chain = Chain(FULL);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now - mtp);
        SetMockTime(c.now);
        peerman_test::LogLines log;
        auto sync = Start(WorkAfter(LONG_CHAIN));
        ASSERT_EQ(Access::CommitmentLimit(*sync), c.limit);
        const auto r = sync->ProcessNextHeaders(chain, true);
        if (c.limit >= 4) {
            // At most four commitment heights among 2,000 headers.
            EXPECT_TRUE(r.ok && r.want_more);
            continue;
        }
        // The bit one past the limit ends the sync.
        int64_t height = Access::NextCommitmentHeight(*sync, FORK_HEIGHT);
        for (uint64_t i = 0; i < c.limit; ++i) height = Access::NextCommitmentHeight(*sync, height);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(sync->CurrentPhase(), Phase::DONE);
        EXPECT_EQ(Access::Commitments(*sync), 0U);
        EXPECT_EQ(sync->PresyncWork(), WorkAfter(At(height)));
        EXPECT_EQ(log.Count(Line("Initial headers sync aborted with peer=%d: exceeded max commitments at height=%d (presync phase)\n", height)), 1U);
    }
}

TEST_F(HeadersSyncTest, AnotherChainInTheRedownloadIsCaughtByTheCommitments)
{
    peerman_test::LogLines log;
    const auto chain = Chain(FULL);

    // The first commitment height carries another header: a mismatch there, nothing released.
    {
        auto sync = Start(WorkAfter(chain.size()));
        ASSERT_TRUE(sync->ProcessNextHeaders(chain, true).want_more);
        ASSERT_EQ(sync->CurrentPhase(), Phase::REDOWNLOAD);
        const int64_t height = Access::NextCommitmentHeight(*sync, FORK_HEIGHT);
        const auto r = sync->ProcessNextHeaders(OtherBitAt(*sync, chain, At(height)), true);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.released_headers.empty());
        EXPECT_EQ(sync->CurrentPhase(), Phase::DONE);
        EXPECT_EQ(Access::RedownloadQueueSize(*sync), 0U);
        EXPECT_EQ(log.Count(Line("Initial headers sync aborted with peer=%d: commitment mismatch at height=%d (redownload phase)\n", height)), 1U);
    }

    // A presync chain that got its work from one hard header after the first commitment
    // height, redownloaded with easy headers in its place: the next commitment height finds
    // no bit left.
    {
        const arith_uint256 target = WorkAfter(LONG_CHAIN);
        auto sync = Start(target);
        const int64_t height = Access::NextCommitmentHeight(*sync, FORK_HEIGHT);
        auto presync = Chain(At(height) + 1);
        presync.push_back(HardHeader(presync.back(), target - WorkAfter(presync.size())));
        auto r = sync->ProcessNextHeaders(presync, false);
        ASSERT_TRUE(r.ok && r.want_more);
        ASSERT_EQ(Access::Commitments(*sync), 1U);
        r = sync->ProcessNextHeaders(chain, true);
        const int64_t overrun = height + PRESYNC_COMMITMENT_INTERVAL;
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.released_headers.empty());
        EXPECT_EQ(sync->CurrentPhase(), Phase::DONE);
        EXPECT_EQ(log.Count(Line("Initial headers sync aborted with peer=%d: commitment overrun at height=%d (redownload phase)\n", overrun)), 1U);
    }
}

TEST_F(HeadersSyncTest, NoCommitmentIsCheckedFromTheHeaderThatReachesTheWork)
{
    // The work is reached by a hard header on the second commitment height; the presync goes
    // on past the third within the same message. The redownload brings other headers with
    // other bits at both, and passes.
    peerman_test::LogLines log;
    const arith_uint256 target = WorkAfter(LONG_CHAIN);
    auto sync = Start(target);
    const int64_t second = Access::NextCommitmentHeight(*sync, Access::NextCommitmentHeight(*sync, FORK_HEIGHT));
    const int64_t third = second + PRESYNC_COMMITMENT_INTERVAL;
    auto presync = Chain(At(second));
    presync.push_back(HardHeader(presync.back(), target - WorkAfter(presync.size())));
    const auto tail = MineAfter(Consensus(), presync, third - second + 10);
    presync.insert(presync.end(), tail.begin(), tail.end());
    ASSERT_LT(presync.size(), FULL);
    ASSERT_TRUE(sync->ProcessNextHeaders(presync, false).want_more);
    ASSERT_EQ(Access::Commitments(*sync), 3U);

    auto other = OtherBitAt(*sync, presync, At(second));
    other = OtherBitAt(*sync, other, At(third));
    const auto r = sync->ProcessNextHeaders(other, false);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(SameHeaders(r.released_headers, other));
    EXPECT_EQ(sync->CurrentPhase(), Phase::DONE);
    EXPECT_EQ(log.Count("Initial headers sync aborted"), 0U);
}

TEST_F(HeadersSyncTest, LinksAndTargetsAreCheckedAfterTheWorkIsReached)
{
    // The work is reached at the 100th header; the redownload goes wrong at the 111th. All
    // below the first retarget height, where the targets must stay equal.
    auto broken = Chain(115);
    broken[110].hashPrevBlock = broken[108].GetHash();
    auto harder = Chain(110);
    harder.push_back(HardHeader(harder.back(), arith_uint256{1000}));
    const struct {
        const char* name;
        std::vector<CBlockHeader> redownload;
        std::string line;
    } cases[]{
        {"link", broken, Line("Initial headers sync aborted with peer=%d: non-continuous headers at height=%d (redownload phase)\n", FORK_HEIGHT + 111)},
        {"target", harder, Line("Initial headers sync aborted with peer=%d: invalid difficulty transition at height=%d (redownload phase)\n", FORK_HEIGHT + 111)},
    };
    const Consensus::Params strict = Strict();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peerman_test::LogLines log;
        auto sync = Start(WorkAfter(100), strict);
        ASSERT_TRUE(sync->ProcessNextHeaders(Chain(115), false).want_more);
        const auto r = sync->ProcessNextHeaders(c.redownload, false);
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.released_headers.empty());
        EXPECT_EQ(sync->CurrentPhase(), Phase::DONE);
        EXPECT_EQ(log.Count(c.line), 1U);
    }
}

TEST_F(HeadersSyncTest, ReleaseHoldsBackTheLatestHeadersOfEachMessage)
{
    // Message sizes cut at the holdback's edge: the flag, not the count, says a message was full.
    const size_t total = 16000;
    const auto chain = Chain(total);
    auto sync = Start(WorkAfter(total));
    SendAll(*sync, chain);
    ASSERT_EQ(sync->CurrentPhase(), Phase::REDOWNLOAD);

    size_t at = 0;
    const auto send = [&](size_t n, bool full) {
        auto r = sync->ProcessNextHeaders({chain.begin() + at, chain.begin() + at + n}, full);
        at += n;
        return r;
    };
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(send(FULL, true).released_headers.empty());
    auto r = send(PRESYNC_HOLDBACK_COUNT - 7 * FULL, true);
    EXPECT_TRUE(r.ok && r.want_more && r.released_headers.empty());
    EXPECT_EQ(Access::RedownloadQueueSize(*sync), PRESYNC_HOLDBACK_COUNT);
    // One more header lets exactly the oldest go, with the fork point as its parent.
    r = send(1, true);
    EXPECT_TRUE(r.ok && r.want_more);
    EXPECT_TRUE(SameHeaders(r.released_headers, Chain(1)));
    EXPECT_EQ(Access::RedownloadQueueSize(*sync), PRESYNC_HOLDBACK_COUNT);
    // The work is reached: the rest goes, in height order.
    r = send(total - at, false);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(SameHeaders(r.released_headers, {chain.begin() + 1, chain.end()}));
    EXPECT_EQ(sync->CurrentPhase(), Phase::DONE);
}

TEST_F(HeadersSyncTest, RedownloadQueueNeverHoldsMoreThanTheHoldbackAndOneMessage)
{
    const auto chain = Chain(LONG_CHAIN);
    auto sync = Start(WorkAfter(LONG_CHAIN));
    ASSERT_EQ(SendAll(*sync, chain).size(), LONG_CHAIN / FULL);
    ASSERT_EQ(sync->CurrentPhase(), Phase::REDOWNLOAD);

    std::vector<CBlockHeader> released;
    for (size_t at = 0; at < LONG_CHAIN; at += FULL) {
        // Before the message the queue holds at most the holdback; the message adds at most its own.
        ASSERT_LE(Access::RedownloadQueueSize(*sync), PRESYNC_HOLDBACK_COUNT);
        const auto r = sync->ProcessNextHeaders({chain.begin() + at, chain.begin() + at + FULL}, true);
        ASSERT_TRUE(r.ok);
        released.insert(released.end(), r.released_headers.begin(), r.released_headers.end());
        const size_t sent = at + FULL;
        if (sent < LONG_CHAIN) {
            EXPECT_EQ(Access::RedownloadQueueSize(*sync), std::min(sent, PRESYNC_HOLDBACK_COUNT));
            EXPECT_EQ(released.size(), sent - Access::RedownloadQueueSize(*sync));
        }
    }
    EXPECT_TRUE(SameHeaders(released, chain));
    EXPECT_EQ(sync->CurrentPhase(), Phase::DONE);
    EXPECT_EQ(Access::RedownloadQueueSize(*sync), 0U);
}

TEST_F(HeadersSyncTest, FinishedSyncTakesNothingMore)
{
    const auto chain = Chain(FULL);
    const struct {
        const char* name;
        std::vector<std::vector<CBlockHeader>> messages;
    } ends[]{
        {"aborted in the presync", {{chain.begin(), chain.begin() + 700}}},
        {"completed", {chain, chain}},
    };
    for (const auto& e : ends) {
        SCOPED_TRACE(e.name);
        auto sync = Start(WorkAfter(FULL));
        for (const auto& m : e.messages) sync->ProcessNextHeaders(m, m.size() == FULL);
        ASSERT_EQ(sync->CurrentPhase(), Phase::DONE);
        EXPECT_EQ(Access::Commitments(*sync), 0U);
        EXPECT_EQ(Access::RedownloadQueueSize(*sync), 0U);
        EXPECT_EQ(sync->PresyncHeight(), 0);
        const arith_uint256 work = sync->PresyncWork();
        for (const auto& m : {chain, std::vector<CBlockHeader>{}}) {
            const auto r = sync->ProcessNextHeaders(m, true);
            EXPECT_FALSE(r.ok || r.want_more);
            EXPECT_TRUE(r.released_headers.empty());
        }
        EXPECT_TRUE(sync->NextHeadersRequestLocator().vHave.empty());
        EXPECT_EQ(sync->CurrentPhase(), Phase::DONE);
        EXPECT_EQ(sync->PresyncWork(), work);
        EXPECT_EQ(Access::Commitments(*sync), 0U);
    }
}

} // namespace
} // namespace headerssync_test
