// Wallet records through the record layer and the SQLite batch, each against the bare SQLite
// work it cannot avoid, timed in turns in the same iterations on this thread's processor time,
// with the same pragmas on both sides: 10,000 descriptor cache items written in one transaction
// (commit included) on a fresh file against the same bytes through one prepared INSERT; and
// those records read back through a prefix cursor against one prepared range SELECT that
// copies both columns.
#include <chainparams.h>
#include <key.h>
#include <pubkey.h>
#include <streams.h>
#include <util/chaintype.h>
#include <util/translation.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "timing.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {
constexpr int ITEMS{10000};

/** A fresh temporary directory, removed afterwards. */
struct WalletBenchDir {
    // Stays empty until mkdtemp has succeeded, so the destructor only ever deletes a directory
    // this object made.
    fs::path root;
    WalletBenchDir()
    {
        std::string tmpl{(std::filesystem::temp_directory_path() / "vk_bench_XXXXXX").string()};
        // mkdtemp overwrites the six X characters in place, so it needs the string's writable
        // buffer, and the final path is known only after the call.
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        root = fs::path(tmpl);
    }
    ~WalletBenchDir()
    {
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::filesystem::remove_all(root, ec);
    }
};

// Opens the database at the path with default options, and aborts on failure so that callers can
// use the result without a null check.
std::unique_ptr<wallet::SQLiteDatabase> BenchWallet(const fs::path& path)
{
    wallet::DatabaseStatus status;
    bilingual_str error;
    auto db = wallet::MakeSQLiteDatabase(path, {}, status, error);
    if (!db) std::abort();
    return db;
}

/** Some extended public key (the bytes do not matter to the store). */
CExtPubKey WalletBenchXPub()
{
    // Has to outlive the Neuter call below, which computes a public key from the private one.
    ECC_Context ecc;
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{0x42});
    master.SetSeed(seed);
    return master.Neuter();
}

// Shared by the writes, the bare keys and the read prefix, which must agree. PrefixRead also
// relies on its last serialised byte being 00.
const uint256 DESC_ID{uint256::ONE};

/** The key and value bytes the record layer writes for derived item i. */
std::pair<DataStream, DataStream> ItemBytes(const CExtPubKey& xpub, uint32_t i)
{
    DataStream key, value;
    // Pairs serialise as their members in turn: a length byte and 21 characters, the 32-byte id,
    // then two 4-byte integers, 62 bytes in all. The integers are little-endian, so item 256 (00
    // 01 00 00) sorts before item 1 (01 00 00 00) and rows do not arrive in key order.
    key << std::make_pair(std::make_pair(std::string{"walletdescriptorcache"}, DESC_ID), std::make_pair(uint32_t{0}, i));
    // Encode writes through a raw pointer, so the buffer needs its full size beforehand.
    std::vector<unsigned char> code(VIP32_EXTKEY_SIZE);
    xpub.Encode(code.data());
    value << code;
    return {std::move(key), std::move(value)};
}

void Exec(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

/** A bare connection with the wallet's pragmas and table. */
sqlite3* BareConnection(const fs::path& file)
{
    sqlite3* db{nullptr};
    if (sqlite3_open_v2(fs::PathToString(file).c_str(), &db, SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) std::abort();
    Exec(db, "PRAGMA locking_mode = exclusive");
    // Under exclusive locking mode the file lock taken here survives the COMMIT, so later
    // statements neither take nor release it.
    Exec(db, "BEGIN EXCLUSIVE TRANSACTION");
    Exec(db, "COMMIT");
    Exec(db, "PRAGMA fullfsync = true");
    Exec(db, "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
    return db;
}

void WalletWriteBatch(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    const int items{BenchSize(ITEMS, 100)};
    // Declared before the databases, so it is destroyed after they have closed their files.
    WalletBenchDir dir;
    // Keeps the library configured while bare connections come and go.
    auto keeper = BenchWallet(dir.root / "keeper");
    const CExtPubKey xpub{WalletBenchXPub()};
    std::vector<std::pair<DataStream, DataStream>> bytes;
    // Serialised ahead of the loop: the bare side pays for SQLite alone, and the record layer's
    // own serialising shows up in the ratio.
    for (int i = 0; i < items; ++i) bytes.push_back(ItemBytes(xpub, i));

    std::vector<double> ratios;
    // Numbers the files (w0 and bare0.dat, then w1 and bare1.dat), as each round needs empty
    // databases and CREATE TABLE fails on an existing table.
    int round{0};
    for (auto _ : state) {
        state.PauseTiming();
        auto db = BenchWallet(dir.root / ("w" + std::to_string(round)));
        state.ResumeTiming();
        const double t0{ThreadSeconds()};
        {
            wallet::WalletBatch batch(*db);
            if (!batch.TxnBegin()) std::abort();
            for (int i = 0; i < items; ++i) {
                if (!batch.WriteDescriptorDerivedCache(xpub, DESC_ID, 0, i)) std::abort();
            }
            if (!batch.TxnCommit()) std::abort();
        }
        // Read after the batch's scope has closed, so its destruction is counted along with the
        // commit.
        const double t1{ThreadSeconds()};
        // The library's reported time covers the wallet side only; the bare side enters through
        // the ratio.
        state.PauseTiming();
        db.reset();
        sqlite3* bare{BareConnection(dir.root / ("bare" + std::to_string(round) + ".dat"))};
        sqlite3_stmt* insert{nullptr};
        if (sqlite3_prepare_v2(bare, "INSERT INTO main VALUES(?, ?)", -1, &insert, nullptr) != SQLITE_OK) std::abort();
        const double t2{ThreadSeconds()};
        Exec(bare, "BEGIN TRANSACTION");
        for (const auto& [key, value] : bytes) {
            // SQLITE_STATIC makes SQLite keep the pointer without copying, so the vector must stay
            // unchanged while the statement uses it.
            sqlite3_bind_blob(insert, 1, key.data(), key.size(), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, value.data(), value.size(), SQLITE_STATIC);
            if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
            // A stepped statement refuses new bindings until it is reset.
            sqlite3_reset(insert);
        }
        Exec(bare, "COMMIT TRANSACTION");
        const double reference_seconds{ThreadSeconds() - t2};
        // Must precede the close, which fails with SQLITE_BUSY while a statement is still open.
        sqlite3_finalize(insert);
        sqlite3_close(bare);
        // For example, 30 ms against 20 ms gives 1.5.
        ratios.push_back((t1 - t0) / reference_seconds);
        ++round;
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["x_bare_insert"] = MedianRatio(std::move(ratios));
}

void PrefixRead(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    const int items{BenchSize(ITEMS, 100)};
    WalletBenchDir dir;
    auto db = BenchWallet(dir.root / "w");
    const CExtPubKey xpub{WalletBenchXPub()};
    {
        wallet::WalletBatch batch(*db);
        if (!batch.TxnBegin()) std::abort();
        for (int i = 0; i < items; ++i) {
            if (!batch.WriteDescriptorDerivedCache(xpub, DESC_ID, 0, i)) std::abort();
        }
        if (!batch.TxnCommit()) std::abort();
    }
    DataStream prefix;
    prefix << std::make_pair(std::string{"walletdescriptorcache"}, DESC_ID);
    std::vector<std::byte> end(prefix.begin(), prefix.end());
    // Raising the last byte from 00 to 01 gives the first key past the prefix, so the half-open
    // range holds exactly the keys that start with it.
    end.back() = std::byte{1}; // the id ends in 00
    auto batch = db->MakeBatch();
    sqlite3_stmt* select{nullptr};
    // Runs on the wallet's own connection, so it has to be finalised before the database is
    // destroyed.
    if (sqlite3_prepare_v2(db->m_db, "SELECT key, value FROM main WHERE key >= ? AND key < ?", -1, &select, nullptr) != SQLITE_OK) std::abort();

    std::vector<double> ratios;
    for (auto _ : state) {
        DataStream key, value;
        const double t0{ThreadSeconds()};
        int n{0};
        {
            // Scoped so that closing the cursor is timed too and is over before the bare SELECT
            // starts.
            auto cursor = batch->GetNewPrefixCursor(prefix);
            while (cursor->Next(key, value) == wallet::DatabaseCursor::Status::MORE) ++n;
        }
        const double t1{ThreadSeconds()};
        // The loop also ends on a failed read, so the count is what tells a full pass from a short
        // one.
        if (n != items) std::abort();
        state.PauseTiming();
        const double t2{ThreadSeconds()};
        n = 0;
        sqlite3_bind_blob(select, 1, prefix.data(), prefix.size(), SQLITE_STATIC);
        sqlite3_bind_blob(select, 2, end.data(), end.size(), SQLITE_STATIC);
        while (sqlite3_step(select) == SQLITE_ROW) {
            // Writes append, so without clearing, each row would pile onto the last.
            key.clear();
            value.clear();
            // The column pointers hold only until the next step or reset, hence the copy.
            key.write({static_cast<const std::byte*>(sqlite3_column_blob(select, 0)), size_t(sqlite3_column_bytes(select, 0))});
            value.write({static_cast<const std::byte*>(sqlite3_column_blob(select, 1)), size_t(sqlite3_column_bytes(select, 1))});
            ++n;
        }
        sqlite3_reset(select);
        const double reference_seconds{ThreadSeconds() - t2};
        if (n != items) std::abort();
        ratios.push_back((t1 - t0) / reference_seconds);
        state.ResumeTiming();
    }
    sqlite3_finalize(select);
    state.SetItemsProcessed(state.iterations() * items);
    state.counters["x_bare_select"] = MedianRatio(std::move(ratios));
}
} // namespace

// The iteration count is fixed, which bounds the disk used: both files of every round stay until
// the directory is removed.
BENCHMARK(WalletWriteBatch)->Name("WalletDb/WriteBatch")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
// With no fixed count the library may call the function several times to settle on one, and each
// call fills a new database.
BENCHMARK(PrefixRead)->Name("WalletDb/PrefixRead")->Unit(benchmark::kMillisecond);
