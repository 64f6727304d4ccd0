// Header batches from a peer into a low-work header sync over a fixed fork point: branches of
// a chain the input grows, cut into messages and sent in any order. Whatever arrives, the
// sync releases only a chain continuous from the fork point, and only once the holdback is
// full or the released chain has the work; its queue and commitments stay in their bounds;
// and a finished sync takes nothing more.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <headerssync.h>
#include <logging.h>
#include <primitives/block.h>
#include <test/net/headerssync_test_util.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using HeadersSyncAccess = HeadersSyncStateTestAccess;
using HeadersSyncPhase = HeadersSyncState::Phase;

constexpr int HEADERS_SYNC_FORK_HEIGHT{20};
constexpr size_t HEADERS_SYNC_MAX_MESSAGE{2000};
/** Longer than the holdback, so that release by count is reached. */
constexpr size_t HEADERS_SYNC_MAX_CHAIN{2 * PRESYNC_HOLDBACK_COUNT};
constexpr int HEADERS_SYNC_MAX_STEPS{48};
/** Targets the input picks from: the easiest first, each harder one claiming more work. */
constexpr uint32_t HEADERS_SYNC_BITS[]{headerssync_test::EASY_BITS, 0x207ffffe, 0x1f7fffff, 0x1e00ffff, 0x1d00ffff, 0};

struct HeadersSyncFuzzSetup {
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    Consensus::Params strict;
    std::unique_ptr<headerssync_test::IndexBranch> branch;
};
HeadersSyncFuzzSetup* g_headers_sync{nullptr};

void HeadersSyncFuzzInit()
{
    auto* setup = new HeadersSyncFuzzSetup;
    setup->strict = setup->params->GetConsensus();
    setup->strict.allow_min_difficulty = false;
    const CBlockHeader& genesis = setup->params->GenesisBlock();
    setup->branch = std::make_unique<headerssync_test::IndexBranch>(genesis);
    setup->branch->Extend(headerssync_test::MineHeaders(setup->params->GetConsensus(), genesis.GetHash(), genesis.nTime, HEADERS_SYNC_FORK_HEIGHT));
    // The abort and progress lines are formatted as in the node.
    LogInstance().EnableCategory("net");
    g_headers_sync = setup;
}

/** Headers after prev; their proof of work is not mined, as the sync takes it as checked. */
void HeadersSyncGrow(std::vector<CBlockHeader>& chain, const CBlockHeader& fork_header, size_t n, uint32_t bits, uint32_t salt, uint32_t spacing)
{
    for (size_t i = 0; i < n && chain.size() < HEADERS_SYNC_MAX_CHAIN; ++i) {
        const CBlockHeader& prev = chain.empty() ? fork_header : chain.back();
        CBlockHeader h;
        h.nVersion = 4;
        h.hashPrevBlock = prev.GetHash();
        h.hashMerkleRoot = ArithToUint256(arith_uint256{(uint64_t{salt} << 32) | chain.size()});
        h.nTime = prev.nTime + spacing;
        h.nBits = bits;
        h.nNonce = salt;
        chain.push_back(h);
    }
}

} // namespace

FUZZ_TARGET_INIT(headers_sync, HeadersSyncFuzzInit)
{
    FuzzSplitter in{buffer};
    const auto& setup = *g_headers_sync;
    const CBlockIndex& fork = setup.branch->Tip();
    const CBlockHeader fork_header = setup.branch->TipHeader();

    // Around the edges of the commitment limit up to a month of headers.
    SetMockTime(fork.GetMedianTimePast() + in.IntegralInRange<int64_t>(-7300, 30 * 24 * 60 * 60));
    const arith_uint256 target = fork.nChainWork + arith_uint256{in.IntegralInRange<uint32_t>(0, 4 * HEADERS_SYNC_MAX_CHAIN)};
    const Consensus::Params& params = in.Bool() ? setup.strict : setup.params->GetConsensus();
    HeadersSyncState sync{17, params, &fork, target};
    const uint64_t limit = HeadersSyncAccess::CommitmentLimit(sync);

    std::vector<CBlockHeader> chain;
    std::vector<CBlockHeader> released;
    arith_uint256 released_work = fork.nChainWork;
    HeadersSyncPhase phase = sync.CurrentPhase();
    assert(phase == HeadersSyncPhase::PRESYNC);

    for (int step = 0; step < HEADERS_SYNC_MAX_STEPS && in.remaining() > 0; ++step) {
        switch (in.IntegralInRange<int>(0, 2)) {
        case 0: { // grow the chain, or a branch of it cut back to some height
            const size_t keep = in.Bool() ? chain.size() : in.IntegralInRange<size_t>(0, chain.size());
            chain.resize(keep);
            const uint32_t bits = HEADERS_SYNC_BITS[in.IntegralInRange<size_t>(0, std::size(HEADERS_SYNC_BITS) - 1)];
            const size_t n = in.IntegralInRange<size_t>(1, 3 * HEADERS_SYNC_MAX_MESSAGE);
            const uint32_t salt = in.Integral<uint32_t>();
            const uint32_t spacing = in.IntegralInRange<uint32_t>(0, 1200);
            HeadersSyncGrow(chain, fork_header, n, bits, salt, spacing);
            break;
        }
        default: { // one message: a run of the chain, full when it holds 2,000
            if (chain.empty()) break;
            const size_t start = in.Bool() ? 0 : in.IntegralInRange<size_t>(0, chain.size() - 1);
            const size_t len = in.Bool() ? std::min(HEADERS_SYNC_MAX_MESSAGE, chain.size() - start)
                                         : in.IntegralInRange<size_t>(0, std::min(HEADERS_SYNC_MAX_MESSAGE, chain.size() - start));
            const std::vector<CBlockHeader> message(chain.begin() + start, chain.begin() + start + len);
            const HeadersSyncPhase before = sync.CurrentPhase();
            const HeadersStepResult r = sync.ProcessNextHeaders(message, len == HEADERS_SYNC_MAX_MESSAGE);
            const HeadersSyncPhase after = sync.CurrentPhase();

            assert(static_cast<int>(after) >= static_cast<int>(before));
            if (before == HeadersSyncPhase::DONE || message.empty()) {
                assert(!r.ok && !r.want_more && r.released_headers.empty() && after == before);
                break;
            }
            assert(!r.want_more || r.ok);
            assert((after != HeadersSyncPhase::DONE) == (r.ok && r.want_more));
            // Only a redownload releases, and only what its whole message passed.
            if (!r.released_headers.empty()) assert(before == HeadersSyncPhase::REDOWNLOAD && r.ok);

            for (const CBlockHeader& h : r.released_headers) {
                assert(h.hashPrevBlock == (released.empty() ? fork.GetBlockHash() : released.back().GetHash()));
                released.push_back(h);
                released_work += GetBlockProof(CBlockIndex{h});
            }
            if (!r.released_headers.empty()) {
                // Released by count, every release leaves the holdback queued behind it; once the
                // released chain has the work, everything redownloaded went.
                const size_t redownloaded = static_cast<size_t>(HeadersSyncAccess::RedownloadHeight(sync) - fork.nHeight);
                if (released_work < target) {
                    assert(released.size() + PRESYNC_HOLDBACK_COUNT == redownloaded);
                } else {
                    assert(released.size() == redownloaded && after == HeadersSyncPhase::DONE);
                }
            }
            assert(HeadersSyncAccess::RedownloadQueueSize(sync) <= PRESYNC_HOLDBACK_COUNT);
            assert(HeadersSyncAccess::Commitments(sync) <= limit);

            const CBlockLocator locator = sync.NextHeadersRequestLocator();
            if (after == HeadersSyncPhase::DONE) {
                assert(locator.vHave.empty());
                assert(HeadersSyncAccess::Commitments(sync) == 0 && HeadersSyncAccess::RedownloadQueueSize(sync) == 0 && sync.PresyncHeight() == 0);
            } else {
                const std::vector<uint256> fork_entries = LocatorEntries(&fork);
                assert(locator.vHave.size() == fork_entries.size() + 1);
                assert(std::equal(fork_entries.begin(), fork_entries.end(), locator.vHave.begin() + 1));
                if (after == HeadersSyncPhase::PRESYNC) {
                    assert(locator.vHave[0] == message.back().GetHash() && sync.PresyncWork() < target);
                    assert(sync.PresyncLastTime() == message.back().nTime);
                } else if (before == HeadersSyncPhase::PRESYNC) {
                    assert(locator.vHave[0] == fork.GetBlockHash() && sync.PresyncWork() >= target);
                } else {
                    assert(locator.vHave[0] == message.back().GetHash());
                }
            }
            break;
        }
        }
    }
    SetMockTime(0);
}
