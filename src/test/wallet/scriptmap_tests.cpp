// The wallet's script map against an ordered map fed the same operations: lookups, entries,
// assignments, growth through many rehashes, reserve, clear and the walk.
#include <random.h>
#include <script/script.h>
#include <wallet/scriptmap.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

using namespace wallet;

namespace {
//! A distinct script for each number: empty, short, at the inline limit and longer ones kept on
//! the heap.
CScript ScriptOf(uint32_t n)
{
    if (n == 0) return CScript{};
    const size_t sizes[]{4, 22, 28, 29, 34, 71};
    std::vector<unsigned char> bytes(sizes[n % 6]);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i < 4 ? n >> (8 * i) : i);
    return CScript(bytes.begin(), bytes.end());
}

void ExpectSame(const ScriptMap<int32_t>& map, const std::map<CScript, int32_t>& model, uint32_t universe)
{
    ASSERT_EQ(map.size(), model.size());
    EXPECT_EQ(map.empty(), model.empty());
    for (uint32_t n = 0; n < universe; ++n) {
        const CScript script{ScriptOf(n)};
        const auto it = model.find(script);
        const int32_t* found{map.Find(script)};
        ASSERT_EQ(found != nullptr, it != model.end()) << n;
        EXPECT_EQ(map.contains(script), it != model.end());
        if (found) {
            EXPECT_EQ(*found, it->second) << n;
        }
        EXPECT_EQ(map.Find(script, ScriptMapHash(script)), found);
    }
    std::map<CScript, int32_t> walked;
    for (const auto& [script, value] : map) EXPECT_TRUE(walked.emplace(script, value).second);
    EXPECT_EQ(walked, model);
}
} // namespace

TEST(ScriptMapTest, AgreesWithOrderedMap)
{
    // The larger universe grows the table past the size from which it has a mapping of its own.
    for (const uint32_t universe : {3000u, 40000u}) {
        SCOPED_TRACE(universe);
        FastRandomContext rng{/*fDeterministic=*/true};
        ScriptMap<int32_t> map;
        std::map<CScript, int32_t> model;
        ExpectSame(map, model, universe);
        for (int round = 0; round < 3; ++round) {
            if (round == 1) map.reserve(universe * 5 / 6);
            for (uint32_t step = 0; step < universe * 4 / 3; ++step) {
                const CScript script{ScriptOf(rng.RandomRange(universe))};
                const int32_t value{static_cast<int32_t>(rng.RandomRange(1000))};
                if (rng.RandomBool()) {
                    map[script] = value;
                    model[script] = value;
                } else {
                    EXPECT_EQ(map.emplace(script, value), model.emplace(script, value).second);
                }
            }
            ExpectSame(map, model, universe);
            map.clear();
            model.clear();
            ExpectSame(map, model, universe);
        }
    }
}

TEST(ScriptMapTest, DefaultEntryAndPrefetchOfAnyHash)
{
    ScriptMap<std::vector<int>> map;
    map.Prefetch(12345); // an empty map has no slots to load
    EXPECT_EQ(map.Find(ScriptOf(7)), nullptr);
    map[ScriptOf(7)].push_back(1);
    map[ScriptOf(7)].push_back(2);
    map[ScriptOf(8)];
    for (size_t hash : {size_t{1}, ScriptMapHash(ScriptOf(7)), ~size_t{0}}) map.Prefetch(hash);
    ASSERT_NE(map.Find(ScriptOf(7)), nullptr);
    EXPECT_EQ(*map.Find(ScriptOf(7)), (std::vector<int>{1, 2}));
    ASSERT_NE(map.Find(ScriptOf(8)), nullptr);
    EXPECT_TRUE(map.Find(ScriptOf(8))->empty());
    EXPECT_EQ(map.size(), 2u);
    EXPECT_NE(ScriptMapHash(CScript{}), 0u);
}
