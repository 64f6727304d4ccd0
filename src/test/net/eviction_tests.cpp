/*
 * Checks which peer node eviction picks and which candidates the protection by ratio leaves over.
 * One test runs both functions on precomputed tables, in table order and then shuffled. The others
 * build small candidate lists by hand, for the rounding at very small sizes and for a list in
 * which no entry may be evicted.
 */
#include <node/eviction.h>
#include <test/net/eviction_model_tables.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

namespace {

std::vector<NodeId> Ids(const std::vector<NodeEvictionCandidate>& candidates)
{
    std::vector<NodeId> ids;
    for (const auto& c : candidates) ids.push_back(c.id);
    return ids;
}

// The tables come from an independent model; no case leaves its outcome to the order among
// equal keys, so the input order must not matter either.
TEST(EvictionModel, VictimAndRatioProtectionMatchTheModel)
{
    std::mt19937 shuffle_rng{20261215};
    for (const eviction_model::Case& c : eviction_model::Cases()) {
        for (int round = 0; round < 3; ++round) {
            std::vector<NodeEvictionCandidate> candidates = c.candidates;
            if (round > 0) std::shuffle(candidates.begin(), candidates.end(), shuffle_rng);

            // The ratio protection removes entries from the vector it is given, so it works on a
            // copy and the selection below still sees the full list.
            std::vector<NodeEvictionCandidate> for_ratio = candidates;
            ProtectEvictionCandidatesByRatio(for_ratio);
            // The comparison includes order, so the survivors must come out in the same sequence
            // whatever the shuffle.
            EXPECT_EQ(Ids(for_ratio), c.left_by_ratio) << c.what << ", round " << round;

            EXPECT_EQ(SelectNodeToEvict(std::move(candidates)), c.victim) << c.what << ", round " << round;
        }
    }
}

NodeEvictionCandidate Inbound(NodeId id, int64_t connected, uint64_t group)
{
    return {id, connected, INT64_MAX, 0, 0, false, true, false, group, false, false, NET_IPV4, false, ConnectionType::INBOUND};
}

TEST(EvictionModel, SmallTablesByRatio)
{
    struct Case {
        size_t n;
        size_t left;
    };
    // Below 4 candidates nothing goes by network; half (rounded down) by age.
    for (const Case& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 1}, {3, 2}}) {
        std::vector<NodeEvictionCandidate> candidates;
        for (size_t i = 0; i < c.n; ++i) {
            // A higher id means a later connection: with n = 3, 3 / 2 = 1 candidate is protected,
            // id 0, and ids 2 and 1 remain, newest in front.
            candidates.push_back(Inbound(NodeId(i), 100 + int64_t(i), i));
            candidates.back().network = NET_ONION;
        }
        ProtectEvictionCandidatesByRatio(candidates);
        ASSERT_EQ(candidates.size(), c.left) << c.n;
        // The longest-connected go first; the newest stays.
        if (c.n > 0) {
            EXPECT_EQ(candidates.front().id, NodeId(c.n - 1));
        }
    }
}

TEST(EvictionModel, NoInboundCandidateGivesNothing)
{
    std::vector<NodeEvictionCandidate> candidates;
    for (int i = 0; i < 40; ++i) {
        candidates.push_back(Inbound(i, 1000 + i, i % 3));
        // Even ids are ruled out only by being outbound, odd ids only by noban, so both exclusions
        // must work to empty the list.
        if (i % 2 == 0) candidates.back().conn_type = ConnectionType::OUTBOUND_FULL_RELAY;
        else candidates.back().noban = true;
    }
    EXPECT_EQ(SelectNodeToEvict(std::move(candidates)), std::nullopt);
}

} // namespace
