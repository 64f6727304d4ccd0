/*
 * Wraps a real wallet database so that a test can make chosen operations fail while the others go
 * through to it. MakeBatch pairs a batch of the inner database with a wrapper that refers back to
 * the outer object and consults its public switches on each call, so a switch changed during a
 * test also affects batches already open. Reads, writes and erases by key are matched on the
 * record type at the front of the serialised key. The flush counters are atomic and the write
 * tallies have a mutex, but the switches are plain fields, to be set while no other thread uses
 * the database.
 */
#ifndef VORLENT_TEST_WALLET_UTIL_FAULT_INJECTING_DATABASE_H
#define VORLENT_TEST_WALLET_UTIL_FAULT_INJECTING_DATABASE_H

#include <streams.h>
#include <wallet/db.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace wallet_test {
/** The record type a key or prefix starts with (its serialised type string), or "". */
inline std::string RecordType(Span<const std::byte> key)
{
    if (key.empty()) return "";
    const size_t n = std::to_integer<uint8_t>(key[0]);
    // Only a first byte below 253 is a whole length by itself; larger values introduce a longer
    // length encoding. The key must also hold the length byte and all n characters: bytes 03 'k'
    // 'e' 'y' plus any payload give n = 3, need a size of at least 4, and yield "key".
    if (n >= 253 || key.size() < 1 + n) return "";
    return std::string(reinterpret_cast<const char*>(key.data()) + 1, n);
}

/**
 * A database over another (a real SQLite one) that refuses the writes or erases of chosen
 * record types, fails their reads as a broken database would, and counts flushes: the
 * database's, its batches', and the periodic ones.
 */
class FaultInjectingDatabase : public wallet::WalletDatabase
{
public:
    explicit FaultInjectingDatabase(std::unique_ptr<wallet::WalletDatabase> inner) : m_inner(std::move(inner)) {}

    std::set<std::string> refused_writes;
    std::set<std::string> refused_erases;
    //! Record types whose reads and existence checks answer FAILED.
    std::set<std::string> failed_reads;
    //! Commits roll the transaction back and answer false.
    bool refuse_commit{false};
    //! Transactions do not begin.
    bool refuse_begin{false};
    //! When set, this many more writes pass and every later one is refused.
    std::optional<int> writes_before_refusal;
    //! Writes passed on of the record type.
    int Writes(const std::string& type) const
    {
        std::lock_guard<std::mutex> lock(m_writes_mutex);
        const auto it = m_writes.find(type);
        // A lookup with find leaves the map unchanged, so a type never written reads as 0 without
        // gaining an entry.
        return it == m_writes.end() ? 0 : it->second;
    }
    std::atomic<int> flushes{0};
    std::atomic<int> batch_flushes{0};
    std::atomic<int> periodic_flushes{0};
    bool periodic_flush_result{true};
    //! Runs inside every PeriodicFlush.
    std::function<void()> on_periodic_flush;

    // Work done through this reference bypasses the switches and the counters.
    wallet::WalletDatabase& Inner() { return *m_inner; }

    void Open() override { m_inner->Open(); }
    //! Rewrites refused, as a full volume refuses them, the file left as it was.
    bool refuse_rewrite{false};
    bool Rewrite(const char* skip) override { return !refuse_rewrite && m_inner->Rewrite(skip); }
    using WalletDatabase::Backup;
    bool Backup(const std::string& dest, std::string& reason) const override { return m_inner->Backup(dest, reason); }
    bool BackupRecords(const std::string& dest, std::string& reason) override { return m_inner->BackupRecords(dest, reason); }
    void Flush() override
    {
        ++flushes;
        m_inner->Flush();
    }
    void Close() override { m_inner->Close(); }
    // The inner database is not called here. The result is read after the hook has run, so the
    // hook may still change it.
    bool PeriodicFlush() override
    {
        ++periodic_flushes;
        if (on_periodic_flush) on_periodic_flush();
        return periodic_flush_result;
    }
    bool ReloadDbEnv() override { return m_inner->ReloadDbEnv(); }
    void GuardLoad() override { m_inner->GuardLoad(); }
    void KeepWrites() override { m_inner->KeepWrites(); }
    std::string Filename() override { return m_inner->Filename(); }
    std::string Format() override { return m_inner->Format(); }
    bool MadeFile() const override { return m_inner->MadeFile(); }
    std::unique_ptr<wallet::DatabaseBatch> MakeBatch(bool flush_on_close = true) override
    {
        // The batch keeps a reference to this object, which must therefore outlive it.
        return std::make_unique<Batch>(*this, m_inner->MakeBatch(flush_on_close));
    }

private:
    class Batch : public wallet::DatabaseBatch
    {
    public:
        Batch(FaultInjectingDatabase& db, std::unique_ptr<wallet::DatabaseBatch> inner) : m_db(db), m_inner(std::move(inner)) {}

        void Flush() override
        {
            ++m_db.batch_flushes;
            m_inner->Flush();
        }
        void Close() override { m_inner->Close(); }
        bool ErasePrefix(Span<const std::byte> prefix) override
        {
            // The type is read from the prefix itself, so a prefix that ends inside the type
            // string does not match its type.
            if (m_db.refused_erases.count(RecordType(prefix))) return false;
            return m_inner->ErasePrefix(prefix);
        }
        // Cursors come straight from the inner batch, so failed_reads has no effect on records
        // walked with them.
        std::unique_ptr<wallet::DatabaseCursor> GetNewCursor() override { return m_inner->GetNewCursor(); }
        std::unique_ptr<wallet::DatabaseCursor> GetNewPrefixCursor(Span<const std::byte> prefix) override { return m_inner->GetNewPrefixCursor(prefix); }
        bool TxnBegin() override { return !m_db.refuse_begin && m_inner->TxnBegin(); }
        bool TxnCommit() override
        {
            if (!m_db.refuse_commit) return m_inner->TxnCommit();
            // The writes are undone, but their tallies in m_writes remain.
            m_inner->TxnAbort();
            return false;
        }
        bool TxnAbort() override { return m_inner->TxnAbort(); }
        std::string LastError() const override { return m_inner->LastError(); }

    private:
        wallet::DatabaseRead ReadKey(DataStream&& key, DataStream& value) override
        {
            if (m_db.failed_reads.count(RecordType(MakeByteSpan(key)))) return wallet::DatabaseRead::FAILED;
            wallet::RawRecord out{value};
            return m_inner->Read(MakeByteSpan(key), out);
        }
        bool WriteKey(DataStream&& key, DataStream&& value, bool overwrite) override
        {
            // A write refused by type returns before the countdown below and uses none of it.
            if (m_db.refused_writes.count(RecordType(MakeByteSpan(key)))) return false;
            if (m_db.writes_before_refusal) {
                // Starting from 2, two writes pass and leave 0; the third is refused and the value
                // stays at 0, so later ones are too.
                if (*m_db.writes_before_refusal == 0) return false;
                --*m_db.writes_before_refusal;
            }
            {
                // The lock covers the tally alone and is released before the inner write. Counting
                // comes first, so a write that the inner batch then rejects is counted as well.
                std::lock_guard<std::mutex> lock(m_db.m_writes_mutex);
                ++m_db.m_writes[RecordType(MakeByteSpan(key))];
            }
            return m_inner->Write(MakeByteSpan(key), MakeByteSpan(value), overwrite);
        }
        bool EraseKey(DataStream&& key) override
        {
            if (m_db.refused_erases.count(RecordType(MakeByteSpan(key)))) return false;
            return m_inner->Erase(MakeByteSpan(key));
        }
        wallet::DatabaseRead HasKey(DataStream&& key) override
        {
            // The inner batch is not asked, so the answer is FAILED whether or not the key exists.
            if (m_db.failed_reads.count(RecordType(MakeByteSpan(key)))) return wallet::DatabaseRead::FAILED;
            return m_inner->Exists(MakeByteSpan(key));
        }

        FaultInjectingDatabase& m_db;
        std::unique_ptr<wallet::DatabaseBatch> m_inner;
    };

    std::unique_ptr<wallet::WalletDatabase> m_inner;
    // Mutable so that the const Writes can lock it.
    mutable std::mutex m_writes_mutex;
    std::map<std::string, int> m_writes;
};
} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_FAULT_INJECTING_DATABASE_H
