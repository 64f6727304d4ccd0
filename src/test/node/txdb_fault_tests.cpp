/*
 * Makes a write of the coins database fail halfway, by a file size limit or a full volume, and
 * checks that a retry from the same cache completes it. The fault is set up in a forked child,
 * which reports the first failing check through its exit code. A plain map serves as the model of
 * the expected coins and is compared with the view over the whole range of outpoints. The database
 * is then reopened: by the parent test after a file size limit, by the child itself when the
 * volume is private to it.
 */
#include <coins.h>
#include <dbwrapper.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/node/storage_fault_util.h>
#include <test/node/storage_test_util.h>
#include <test/util/tempdir.h>
#include <txdb.h>
#include <uint256.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {
// The id carries i, so outpoints stay distinct although the index is just 0 or 1; number 5 has
// index 1.
COutPoint FaultOutPoint(uint32_t i) { return storage_test::NumberedOutPoint(i, 0x17, 2); }

// The height is the same for all coins, so comparing amounts is enough to tell which write a coin
// came from.
Coin FaultCoin(CAmount value) { return storage_test::ValueCoin(value, 9); }

// Two distinct non-null hashes, so the best block shows whether the old or the new state was
// committed.
const uint256 FAULT_OLD{std::vector<unsigned char>(32, 0x0a)};
const uint256 FAULT_NEW{std::vector<unsigned char>(32, 0x0b)};

using FaultModel = std::map<COutPoint, CAmount>;

FaultModel FaultOldSet()
{
    FaultModel m;
    // Amounts run from 100 to 2099; overwrites later use 71000 to 71999 and adds 92000 to 95999.
    // The ranges never meet, so a stale coin cannot pass for a new one.
    for (uint32_t i = 0; i < 2000; ++i) m[FaultOutPoint(i)] = 100 + i;
    return m;
}

/** 4,000 adds, 1,000 spends and 1,000 overwrites of the old set. */
FaultModel FaultApply(CCoinsViewCache& cache)
{
    FaultModel m = FaultOldSet();
    // Numbers below 1000 are spent, 1000 to 1999 overwritten and 2000 to 5999 added, so each old
    // coin is touched.
    for (uint32_t i = 0; i < 6000; ++i) {
        if (i < 1000) {
            cache.SpendCoin(FaultOutPoint(i));
            m.erase(FaultOutPoint(i));
        } else if (i < 2000) {
            // The last argument permits replacing a coin that is still unspent.
            cache.AddCoin(FaultOutPoint(i), FaultCoin(70000 + i), true);
            m[FaultOutPoint(i)] = 70000 + i;
        } else {
            cache.AddCoin(FaultOutPoint(i), FaultCoin(90000 + i), false);
            m[FaultOutPoint(i)] = 90000 + i;
        }
    }
    cache.SetBestBlock(FAULT_NEW);
    return m;
}

DBParams FaultParams(const fs::path& p) { return DBParams{.path = p, .cache_size = 32 << 20, .obfuscate = true}; }

/** Every coin of the model and of its outpoint space read back through the view. */
bool FaultMatches(const CCoinsView& view, const FaultModel& model)
{
    for (uint32_t i = 0; i < 6000; ++i) {
        Coin c;
        const bool have = view.GetCoin(FaultOutPoint(i), c);
        const auto it = model.find(FaultOutPoint(i));
        // Presence is compared both ways: a spent coin that is still there fails just like an
        // added coin that is missing.
        if (have != (it != model.end())) return false;
        if (have && c.out.nValue != it->second) return false;
    }
    return true;
}

enum class FaultStep { SYNC, FLUSH };
enum class FaultKind { FILE_SIZE, FULL_VOLUME };

/**
 * In a child: a database holding the old set, then a cache of changes written with a limit that
 * makes a later batch fail. Exit codes: 0 all as expected, 10+ the failing check.
 */
int FaultRunChild(const fs::path& path, FaultStep step, FaultKind kind)
{
    return storage_test::RunInChild([&]() -> bool {
        // Leaves at once with the code of the check. RunInChild itself uses 0 and 1, so codes from
        // 10 up cannot be mistaken for an exception.
        const auto fail = [](int code) { std::fprintf(stderr, "fault check %d failed\n", code); _exit(code); };
        // The mount has to come before the database is opened, or its files would lie on the
        // volume underneath.
        if (kind == FaultKind::FULL_VOLUME && !storage_test::MountPrivateTmpfs(path.parent_path(), 8 << 20)) fail(10);
        // Held by pointer so that the database can be closed before this function ends.
        auto db_owner = std::make_unique<CCoinsViewDB>(FaultParams(path), CoinsViewOptions{.batch_size_limit = 16 << 10});
        CCoinsViewDB& db = *db_owner;
        {
            CCoinsViewCache base{&db};
            for (const auto& [o, v] : FaultOldSet()) base.AddCoin(o, FaultCoin(v), false);
            base.SetBestBlock(FAULT_OLD);
            if (!base.Flush()) fail(11);
        }
        // Lies on the same volume as the database, so deleting it gives the space back.
        const fs::path filler = path.parent_path() / "filler";
        if (kind == FaultKind::FILE_SIZE) {
            // Two partial batches fit; a later one does not.
            if (!storage_test::LimitFileSize(storage_test::LogFileBytes(path) + 40000)) fail(12);
        } else if (!storage_test::FillVolume(filler, 40000)) {
            fail(12);
        }
        CCoinsViewCache cache{&db};
        const FaultModel model = FaultApply(cache);
        bool threw = false;
        try {
            step == FaultStep::SYNC ? cache.Sync() : cache.Flush();
        } catch (const dbwrapper_error&) {
            threw = true;
        }
        if (!threw) fail(13);
        // Space returns; the retry writes everything.
        if (kind == FaultKind::FILE_SIZE) {
            if (!storage_test::LiftFileSizeLimit()) fail(14);
        } else {
            std::filesystem::remove(filler);
        }
        // The changes are not applied again: the retry succeeds only if the failed write left them
        // in the cache.
        if (!(step == FaultStep::SYNC ? cache.Sync() : cache.Flush())) fail(15);
        if (db.GetBestBlock() != FAULT_NEW) fail(16);
        // Read from the database first, as the cache could answer from its own entries and hide a
        // missing record.
        if (!FaultMatches(db, model)) fail(17);
        if (!FaultMatches(cache, model)) fail(18);
        if (kind == FaultKind::FULL_VOLUME) {
            // The tmpfs goes with this process: reopen here.
            db_owner.reset();
            // LevelDB locks its directory, so the first instance had to go before this one opens.
            // From here on db and cache refer to a closed database and must not be used.
            try {
                CCoinsViewDB again{FaultParams(path), {}};
                if (again.GetBestBlock() != FAULT_NEW || !FaultMatches(again, model)) fail(19);
            } catch (const dbwrapper_error& e) {
                if (std::string(e.what()).find("Corruption") == std::string::npos) fail(20);
            }
        }
        return true;
    });
}

/** Reopened: the model, or a database LevelDB refuses as corrupt; never the new best block
 *  with changes missing. */
void FaultCheckReopened(const fs::path& path)
{
    try {
        CCoinsViewDB db{FaultParams(path), {}};
        // FaultApply needs a cache to build the model; this one is never flushed, so the database
        // stays as it was found.
        CCoinsViewCache probe{&db};
        const FaultModel model = FaultApply(probe);
        EXPECT_EQ(db.GetBestBlock(), FAULT_NEW);
        EXPECT_TRUE(FaultMatches(db, model));
    } catch (const dbwrapper_error& e) {
        EXPECT_NE(std::string(e.what()).find("Corruption"), std::string::npos) << e.what();
    }
}
} // namespace

TEST(TxdbFaultTest, FileSizeLimitMidSyncAndFlush)
{
    for (FaultStep step : {FaultStep::SYNC, FaultStep::FLUSH}) {
        SCOPED_TRACE(step == FaultStep::SYNC ? "Sync" : "Flush");
        const test_util::TempDir dir;
        const fs::path path = dir.path() / "chainstate";
        const int status = FaultRunChild(path, step, FaultKind::FILE_SIZE);
        // These stop the test on a failed child, whose database would not be worth comparing.
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        FaultCheckReopened(path);
    }
}

TEST(TxdbFaultTest, FullVolumeMidSyncAndFlush)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private tmpfs";
    for (FaultStep step : {FaultStep::SYNC, FaultStep::FLUSH}) {
        SCOPED_TRACE(step == FaultStep::SYNC ? "Sync" : "Flush");
        const test_util::TempDir dir;
        const fs::path mnt = dir.path() / "mnt";
        std::filesystem::create_directory(mnt);
        const int status = FaultRunChild(mnt / "chainstate", step, FaultKind::FULL_VOLUME);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}
