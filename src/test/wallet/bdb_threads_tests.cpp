#include <compat/sanitizers.h>
#include <streams.h>
#include <test/util/tempdir.h>
#include <test/wallet/util/bdb_image.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/strencodings.h>
#include <wallet/bdb.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

constexpr int WRITERS_PER_FILE = 2;
constexpr int ROUNDS = 6;
constexpr int PER_ROUND = 4;

std::vector<std::byte> ThreadKey(int writer, int round, int i)
{
    return {std::byte(writer), std::byte(round), std::byte(i)};
}

/** Some values span several pages, so that overflow chains are written and read concurrently too. */
std::vector<std::byte> ThreadValue(int writer, int round, int i)
{
    const size_t size = i == 0 ? 5000 : 20 + 7 * i;
    std::vector<std::byte> v(size);
    for (size_t k = 0; k < size; ++k) v[k] = std::byte(writer * 31 + round * 7 + i + k);
    return v;
}

/** Every record of one writer's prefix through a prefix cursor. */
Records PrefixRecords(DatabaseBatch& batch, int writer)
{
    Records r;
    const std::byte prefix[] = {std::byte(writer)};
    auto cursor = batch.GetNewPrefixCursor(prefix);
    if (!cursor) return r;
    while (true) {
        DataStream key, value;
        if (cursor->Next(key, value) != DatabaseCursor::Status::MORE) break;
        r[Hex(key)] = Hex(value);
    }
    return r;
}

class BerkeleyThreads : public WalletDirTest
{
protected:
    std::unique_ptr<BerkeleyDatabase> Named(const std::string& file)
    {
        return std::make_unique<BerkeleyDatabase>(GetBerkeleyEnv(WalletPath("d"), false), fs::PathFromString(file), DatabaseOptions{});
    }
};
} // namespace

// Writers on two files of one environment, each in its own batches and transactions, while
// another thread runs the periodic flush, plain flushes and shutdown flushes (which close the
// environment whenever both files are idle) and a backup copies one file meanwhile.
TEST_F(BerkeleyThreads, BatchesOnTwoFilesWhileFlushesAndCloseRun)
{
    fs::create_directories(WalletPath("backup"));
    auto a = Named("a.dat");
    auto b = Named("b.dat");
    BerkeleyDatabase* files[] = {a.get(), b.get()};
    const int writers = 2 * WRITERS_PER_FILE;

    std::vector<Records> expected(writers);
    for (int w = 0; w < writers; ++w) {
        for (int r = 0; r < ROUNDS; ++r) {
            for (int i = 0; i < PER_ROUND; ++i) expected[w][HexStr(ThreadKey(w, r, i))] = HexStr(ThreadValue(w, r, i));
        }
    }

    std::atomic<int> running{writers};
    // The data file exists from its first batch on; a backup before that has nothing to copy and
    // fails (its own row in the single-threaded tests), so the backup starts once it exists.
    std::atomic<bool> b_created{false};
    std::vector<std::string> failures(writers);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            BerkeleyDatabase& db = *files[w % 2];
            Records seen;
            for (int r = 0; r < ROUNDS && failures[w].empty(); ++r) {
                auto batch = db.MakeBatch();
                if (w % 2 == 1 && !b_created.exchange(true)) b_created.notify_all();
                if (!batch->TxnBegin()) failures[w] = "begin";
                for (int i = 0; i < PER_ROUND; ++i) {
                    const auto key = ThreadKey(w, r, i);
                    const auto value = ThreadValue(w, r, i);
                    if (!batch->Write(Raw(key), Raw(value))) failures[w] = "write";
                    seen[HexStr(key)] = HexStr(value);
                }
                if (!batch->TxnCommit()) failures[w] = "commit";
                RawValue back;
                if (batch->Read(Raw(ThreadKey(w, r, 0)), back) != wallet::DatabaseRead::FOUND || back.bytes != ThreadValue(w, r, 0)) failures[w] = "read";
                if (PrefixRecords(*batch, w) != seen) failures[w] = "cursor in round " + std::to_string(r);
                db.IncrementUpdateCounter();
            }
            --running;
        });
    }

    bool backed_up = false;
    threads.emplace_back([&] {
        b_created.wait(false);
        backed_up = b->Backup(fs::PathToString(WalletPath("backup")));
    });
    int closes = 0;
    std::thread flusher([&] {
        do {
            a->PeriodicFlush();
            b->Flush();
            a->Close();
            ++closes;
        } while (running > 0);
    });
    for (auto& t : threads) t.join();
    flusher.join();

    for (int w = 0; w < writers; ++w) EXPECT_EQ(failures[w], "") << "writer " << w;
    EXPECT_GT(closes, 0);

    // Whatever raced, each file holds exactly its writers' records, readable by the library's own tool
    // after the last shutdown flush.
    a->Close();
    EXPECT_FALSE(a->m_env->IsInitialized());
    EXPECT_FALSE(fs::exists(WalletPath("d") / "database"));
    for (int f = 0; f < 2; ++f) {
        Records want;
        for (int w = f; w < writers; w += 2) want.insert(expected[w].begin(), expected[w].end());
        EXPECT_EQ(DumpTool(WalletPath("d") / (f == 0 ? "a.dat" : "b.dat")), want) << "file " << f;
    }

    // The backup, taken while batches came and went, holds whole transactions of b's writers.
    ASSERT_TRUE(backed_up);
    const Records copy = DumpTool(WalletPath("backup") / "b.dat");
    for (int w = 1; w < writers; w += 2) {
        const std::string tag = HexStr(ThreadKey(w, 0, 0)).substr(0, 2);
        size_t count = 0;
        for (const auto& [key, value] : copy) {
            if (key.substr(0, 2) != tag) continue;
            EXPECT_EQ(expected[w].at(key), value);
            ++count;
        }
        EXPECT_EQ(count % PER_ROUND, 0u) << "writer " << w;
    }
}

#if defined(VK_THREAD_SANITIZER)
// The library takes its own internal latches in orders of its own, out of mutexes it reuses inside
// its regions; the analysis cannot tell those apart, so its lock graph inside the library is not ours.
extern "C" const char* __tsan_default_suppressions()
{
    return "deadlock:libdb_cxx-5.3.so\n";
}
#endif
