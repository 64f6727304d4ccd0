#include <coins.h>
#include <dbwrapper.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/node/storage_test_util.h>
#include <test/util/seeded_random.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
COutPoint CrashOutPoint(uint32_t i) { return storage_test::NumberedOutPoint(i, 0x42, 3); }

Coin CrashCoin(CAmount value) { return storage_test::ValueCoin(value, static_cast<int>(value % 1000)); }

using CrashModel = std::map<COutPoint, CAmount>;

struct CrashChange {
    enum Kind { ADD, SPEND, OVERWRITE } kind;
    uint32_t id;
    CAmount value;
};

/** 1,000 old coins; then 1,000 adds, 500 spends and 500 overwrites, shuffled: at the small
 *  batch size of the children, dozens of batches. */
struct CrashScenario {
    CrashModel old_set, new_set;
    std::vector<CrashChange> changes;
    uint256 old_best{std::vector<unsigned char>(32, 0x01)};
    uint256 new_best{std::vector<unsigned char>(32, 0x02)};

    explicit CrashScenario(uint64_t seed)
    {
        std::mt19937_64 rng{seed};
        for (uint32_t i = 0; i < 1000; ++i) old_set[CrashOutPoint(i)] = 1 + i;
        new_set = old_set;
        for (uint32_t i = 1000; i < 2000; ++i) changes.push_back({CrashChange::ADD, i, CAmount{5000000} + i});
        for (uint32_t i = 0; i < 500; ++i) changes.push_back({CrashChange::SPEND, i, 0});
        for (uint32_t i = 500; i < 1000; ++i) changes.push_back({CrashChange::OVERWRITE, i, CAmount{9000000} + i});
        std::shuffle(changes.begin(), changes.end(), rng);
        for (const CrashChange& c : changes) {
            if (c.kind == CrashChange::SPEND) {
                new_set.erase(CrashOutPoint(c.id));
            } else {
                new_set[CrashOutPoint(c.id)] = c.value;
            }
        }
    }

    void Apply(CCoinsViewCache& cache) const
    {
        for (const CrashChange& c : changes) {
            switch (c.kind) {
            case CrashChange::ADD: cache.AddCoin(CrashOutPoint(c.id), CrashCoin(c.value), false); break;
            case CrashChange::SPEND: cache.SpendCoin(CrashOutPoint(c.id)); break;
            case CrashChange::OVERWRITE: cache.AddCoin(CrashOutPoint(c.id), CrashCoin(c.value), true); break;
            }
        }
        cache.SetBestBlock(new_best);
    }
};

CrashModel CrashReadAll(const CCoinsViewDB& db)
{
    CrashModel out;
    for (auto cursor = db.Cursor(); cursor->Valid(); cursor->Next()) {
        COutPoint o;
        Coin c;
        if (!cursor->GetKey(o) || !cursor->GetValue(c)) throw std::runtime_error("bad record");
        out[o] = c.out.nValue;
    }
    return out;
}

DBParams CrashParams(const fs::path& p)
{
    // A write buffer far above the flush keeps LevelDB from compacting in the child, whose
    // fork carries no background thread.
    return DBParams{.path = p, .cache_size = size_t{256} << 20, .obfuscate = true};
}

uint64_t CrashLogBytes(const fs::path& dir)
{
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().extension() == ".log") total += std::filesystem::file_size(e.path(), ec);
    }
    return total;
}
} // namespace

// A child flushes the changes and is killed at a random point of its progress, measured by the
// bytes it has written to LevelDB's log. Whatever point it reached, the database reopens in
// one of three consistent states, and replaying the changes completes it.
TEST(TxdbCrashTest, KilledFlushLeavesOldNewOrMarkedState)
{
    test_util::SeededRandom random;
    const uint64_t seed = random.Seed();
    const CrashScenario scenario{seed};
    const test_util::TempDir dir;
    const fs::path base = dir.path() / "base";
    {
        CCoinsViewDB db{CrashParams(base), {}};
        CCoinsViewCache cache{&db};
        for (const auto& [o, v] : scenario.old_set) cache.AddCoin(o, CrashCoin(v), false);
        cache.SetBestBlock(scenario.old_best);
        ASSERT_TRUE(cache.Flush());
    }
    // Reopening moves the log into a table, so the children start with an almost empty log.
    { CCoinsViewDB db{CrashParams(base), {}}; }
    const uint64_t base_log = CrashLogBytes(base);
    std::mt19937_64 rng{seed ^ 0x9e3779b97f4a7c15ULL};
    int marked_states = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const fs::path path = dir.path() / ("round" + std::to_string(round));
        std::filesystem::copy(base, path, std::filesystem::copy_options::recursive);
        // The whole flush writes roughly 115 KB; a point beyond that lets it finish.
        const uint64_t kill_after = base_log + std::uniform_int_distribution<uint64_t>{0, 134000}(rng);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            CCoinsViewDB db{CrashParams(path), CoinsViewOptions{.batch_size_limit = 2560}};
            CCoinsViewCache cache{&db};
            scenario.Apply(cache);
            const char go = 'g';
            if (write(fds[1], &go, 1) != 1) _exit(2);
            _exit(cache.Flush() ? 0 : 1);
        }
        close(fds[1]);
        char go = 0;
        ASSERT_EQ(read(fds[0], &go, 1), 1);
        close(fds[0]);
        int status = 0;
        // Progress-driven, not timed: kill once the log has grown past the chosen point.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (CrashLogBytes(path) >= kill_after) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
        }
        ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));

        CCoinsViewDB db{CrashParams(path), {}};
        const uint256 best = db.GetBestBlock();
        std::printf("round %d: kill point %llu, best %s\n", round, (unsigned long long)(kill_after - base_log), best.ToString().substr(0, 4).c_str());
        const CrashModel seen = CrashReadAll(db);
        if (best == scenario.old_best) {
            EXPECT_TRUE(seen == scenario.old_set);
        } else if (best == scenario.new_best) {
            EXPECT_TRUE(seen == scenario.new_set);
        } else {
            ++marked_states;
            EXPECT_TRUE(best.IsNull());
            EXPECT_EQ(db.GetHeadBlocks(), (std::vector<uint256>{scenario.new_best, scenario.old_best}));
            for (const auto& [o, v] : seen) {
                const auto was = scenario.old_set.find(o);
                const auto now = scenario.new_set.find(o);
                EXPECT_TRUE((was != scenario.old_set.end() && was->second == v) || (now != scenario.new_set.end() && now->second == v));
            }
            for (const auto& [o, v] : scenario.old_set) {
                // A coin that stays in the new set is never missing.
                if (scenario.new_set.count(o)) {
                    EXPECT_TRUE(seen.count(o));
                }
            }
        }
        CCoinsViewCache cache{&db};
        scenario.Apply(cache);
        ASSERT_TRUE(cache.Flush());
        EXPECT_EQ(db.GetBestBlock(), scenario.new_best);
        EXPECT_TRUE(db.GetHeadBlocks().empty());
        EXPECT_TRUE(CrashReadAll(db) == scenario.new_set);
    }
    std::printf("rounds ending between batches: %d of 4\n", marked_states);
}
