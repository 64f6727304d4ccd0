// A commit or a lone write that SQLite refuses on a failing file answers as the file has it:
// refused, the file keeps its state before; answered, the file holds the change. Checked for
// every write, sync and truncate of the change, through the same connection and after a reopen.

#include <test/wallet/util/wallet_test_util.h>
#include <test/wallet/util/write_fault.h>

#include <tinyformat.h>
#include <wallet/sqlite.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace wallet;
using wallet_test::FaultKind;
using wallet_test::WriteFault;

namespace {

using Key = std::pair<std::string, std::string>;
using State = std::map<Key, std::string>;

// Probe reads these keys and no others. A case that changes a further key needs it here and in
// BEFORE, or the change goes unseen.
const std::vector<Key> PROBED{{"k", "a"}, {"k", "b"}, {"k", "new"}, {"p", "1"}, {"p", "2"}, {"p", "3"}};
// Marks a key without a value in a State. Probe also gives it when a read fails, so it must not be
// used as a stored value.
constexpr const char* NONE{"<none>"};

//! The serialised start of every key of type "p".
const std::vector<std::byte> P_PREFIX{std::byte{1}, std::byte{'p'}};

State Probe(WalletDatabase& db)
{
    State state;
    auto batch{db.MakeBatch()};
    for (const Key& key : PROBED) {
        std::string value;
        state[key] = batch->Read(key, value) == DatabaseRead::FOUND ? value : NONE;
    }
    return state;
}

// Works on its own copy of the state, so BEFORE stays as it is and a case lists only its
// differences. A key set to NONE counts as erased.
State With(State state, const std::vector<std::pair<Key, std::string>>& changes)
{
    for (const auto& [key, value] : changes) state[key] = value;
    return state;
}

// Names all six probed keys, the absent ones as NONE, because a comparison with Probe's result
// needs the same keys on both sides.
const State BEFORE{{{"k", "a"}, "1"}, {{"k", "b"}, "2"}, {{"k", "new"}, NONE}, {{"p", "1"}, "x"}, {{"p", "2"}, "y"}, {{"p", "3"}, NONE}};

//! One change of the database, made through its batches; whether it answered stored.
using Change = std::function<bool(WalletDatabase&)>;

// Answers true only when the body succeeded and the commit was accepted. In the other cases the
// transaction is aborted here, so the caller can probe the database straight away.
bool InTransaction(WalletDatabase& db, const std::function<bool(DatabaseBatch&)>& body)
{
    auto batch{db.MakeBatch()};
    if (!batch->TxnBegin()) return false;
    if (body(*batch) && batch->TxnCommit()) return true;
    batch->TxnAbort();
    return false;
}

struct Case {
    const char* name;
    Change change;
    State after;
};

const std::vector<Case>& Cases()
{
    // Built on the first call, when BEFORE, which the expected states are derived from, has been
    // initialised.
    static const std::vector<Case> cases{
        {"a transaction that overwrites, adds and erases",
         [](WalletDatabase& db) {
             return InTransaction(db, [](DatabaseBatch& b) {
                 return b.Write(Key{"k", "a"}, std::string{"10"}) && b.Write(Key{"k", "new"}, std::string{"n"}) && b.Erase(Key{"k", "b"});
             });
         },
         With(BEFORE, {{{"k", "a"}, "10"}, {{"k", "new"}, "n"}, {{"k", "b"}, NONE}})},
        {"a transaction whose nested batch undid its own changes",
         [](WalletDatabase& db) {
             return InTransaction(db, [&db](DatabaseBatch& b) {
                 if (!b.Write(Key{"k", "a"}, std::string{"10"})) return false;
                 {
                     auto nested{db.MakeBatch()};
                     if (!nested->TxnBegin()) return false;
                     // The results of the nested writes are left unread: an armed fault may refuse
                     // either of them, and the abort undoes them in both cases.
                     nested->Write(Key{"k", "b"}, std::string{"20"});
                     nested->Write(Key{"p", "3"}, std::string{"z"});
                     nested->TxnAbort();
                 }
                 // Comes after the nested abort, so it shows that the outer transaction is still
                 // usable and keeps its earlier write of "10".
                 return b.Write(Key{"k", "new"}, std::string{"n"});
             });
         },
         With(BEFORE, {{{"k", "a"}, "10"}, {{"k", "new"}, "n"}})},
        {"a transaction that empties a prefix and writes under it again",
         [](WalletDatabase& db) {
             // The order matters: the write follows the erase, so "p3" stays while "p1" and "p2"
             // go.
             return InTransaction(db, [](DatabaseBatch& b) { return b.ErasePrefix(P_PREFIX) && b.Write(Key{"p", "3"}, std::string{"z"}); });
         },
         With(BEFORE, {{{"p", "1"}, NONE}, {{"p", "2"}, NONE}, {{"p", "3"}, "z"}})},
        {"a write on its own", [](WalletDatabase& db) { return db.MakeBatch()->Write(Key{"k", "new"}, std::string{"n"}); },
         With(BEFORE, {{{"k", "new"}, "n"}})},
        {"an erase on its own", [](WalletDatabase& db) { return db.MakeBatch()->Erase(Key{"k", "a"}); }, With(BEFORE, {{{"k", "a"}, NONE}})},
        {"a prefix erase on its own", [](WalletDatabase& db) { return db.MakeBatch()->ErasePrefix(P_PREFIX); },
         With(BEFORE, {{{"p", "1"}, NONE}, {{"p", "2"}, NONE}})},
    };
    return cases;
}

class SQLiteRefusedCommitTest : public wallet_test::WalletDirTest
{
protected:
    SQLiteRefusedCommitTest() { WriteFault::Install(); }
    ~SQLiteRefusedCommitTest() override
    {
        // The fault belongs to the process, not to the fixture. Lifting it here covers a test that
        // left early on a failed assertion, which would otherwise hand its fault to the next one.
        WriteFault::Lift();
        WriteFault::Watch({});
    }

    std::unique_ptr<SQLiteDatabase> Seeded(const fs::path& path)
    {
        auto db{Open(path)};
        if (!db) return nullptr;
        auto batch{db->MakeBatch()};
        for (const auto& [key, value] : BEFORE) {
            // A NONE entry stands for a missing key and must not be stored as text.
            if (value != NONE) EXPECT_TRUE(batch->Write(key, value));
        }
        return db;
    }
};

TEST_F(SQLiteRefusedCommitTest, EachFailedWriteAnswersAsTheFileHoldsIt)
{
    // Keeps counting over all cases, so each run gets a directory of its own and starts from a
    // freshly seeded file.
    int run{0};
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        uint64_t count{0};
        {
            const fs::path path{WalletPath(strprintf("dry%d", run++))};
            auto db{Seeded(path)};
            ASSERT_TRUE(db);
            // This run has no fault. It counts the file operations of the change, and that count
            // bounds k below. Counting begins after the seeding, so the seed's own writes are left
            // out.
            WriteFault::Count(path);
            ASSERT_TRUE(c.change(*db));
            count = WriteFault::Seen();
            WriteFault::Lift();
            EXPECT_EQ(Probe(*db), c.after);
        }
        ASSERT_GT(count, 0u);
        for (uint64_t k{1}; k <= count; ++k) {
            for (const FaultKind kind : {FaultKind::DiskFull, FaultKind::IoError}) {
                SCOPED_TRACE(strprintf("k %d of %d, %s", k, count, kind == FaultKind::DiskFull ? "disk full" : "I/O error"));
                const fs::path path{WalletPath(strprintf("run%d", run++))};
                auto db{Seeded(path)};
                ASSERT_TRUE(db);
                // Armed after the seeding as well, so k refers to the same operations as the
                // count. With a count of 5, k runs from 1 to 5 and, with two kinds of fault, makes
                // ten runs.
                WriteFault::Arm(k, kind, path);
                const bool stored{c.change(*db)};
                EXPECT_TRUE(WriteFault::Fired());
                WriteFault::Lift();
                // Neither answer is wrong in itself, since a fault may strike at a step the change
                // can survive. What is required is that the state matches the answer.
                const State& expected{stored ? c.after : BEFORE};
                EXPECT_EQ(Probe(*db), expected) << (stored ? "answered stored" : "refused") << ", read through the same connection";
                // Dropping the connection drops its cached pages and its lock, so the second probe
                // sees what the file itself holds.
                db.reset();
                auto reopened{Open(path)};
                ASSERT_TRUE(reopened);
                EXPECT_EQ(Probe(*reopened), expected) << (stored ? "answered stored" : "refused") << ", read after a reopen";
            }
        }
    }
}

// Each refusal names the system's reason, also for a failed sync of a commit, for which SQLite
// keeps no system error of its own.
TEST_F(SQLiteRefusedCommitTest, EachRefusalNamesTheSystemsReason)
{
    struct Row {
        const char* name;
        std::function<bool(DatabaseBatch&)> change;
    };
    const std::vector<Row> rows{
        {"a transaction", [](DatabaseBatch& batch) { return batch.TxnBegin() && batch.Write(std::string{"key"}, std::string(5000, 'v')) && batch.TxnCommit(); }},
        {"a lone write", [](DatabaseBatch& batch) { return batch.Write(std::string{"key"}, std::string(5000, 'v')); }},
    };
    int run{0};
    for (const Row& row : rows) {
        for (const FaultKind kind : {FaultKind::DiskFull, FaultKind::IoError}) {
            const std::string reason{kind == FaultKind::DiskFull ? "No space left on device" : "Input/output error"};
            int refused{0};
            // The number of operations is not known beforehand. If a change makes four, the fault
            // set for k = 5 does not fire, and that ends the loop.
            for (uint64_t k{1};; ++k) {
                SCOPED_TRACE(strprintf("%s, k %d, %s", row.name, k, reason));
                const fs::path path{WalletPath(strprintf("reason%d", run++))};
                auto db{Seeded(path)};
                ASSERT_TRUE(db);
                auto batch{db->MakeBatch()};
                WriteFault::Arm(k, kind, path);
                const bool stored{row.change(*batch)};
                const bool fired{WriteFault::Fired()};
                WriteFault::Lift();
                if (!fired) break;
                // A change that was stored in spite of the fault has no refusal to explain.
                if (stored) continue;
                ++refused;
                EXPECT_NE(batch->LastError().find(reason), std::string::npos) << batch->LastError();
            }
            // Without this check the loop could pass without having looked at a single error text.
            EXPECT_GT(refused, 0);
        }
    }
}

} // namespace
