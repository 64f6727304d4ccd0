// mempool.dat: a pool written out and read back into a fresh pool on the same chain, files
// built byte by byte for the loader, and dumps that meet a full disk or a directory.
#include <node/mempool_persist.h>

#include <chainparamsbase.h>
#include <common/args.h>
#include <serialize.h>
#include <streams.h>
#include <test/node/mempool_accept_fixture.h>
#include <test/node/storage_fault_util.h>
#include <test/util/log_capture.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {
// Bytes come back exactly as stored because the stream is binary. A path that can't be opened
// gives an empty vector, not an error, so callers comparing with known contents fail on the
// comparison.
std::vector<uint8_t> PersistReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Truncation replaces whatever the file held before. The stream closes when it goes out of scope,
// so the bytes have left its buffer before a loader opens the same path.
void PersistWriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One record in file order: the transaction with its witness, the entry time in seconds, then the
// fee delta. Both the builder and the parser use it, so the field order in their stream
// expressions must stay the same.
struct PersistRecord {
    CTransactionRef tx;
    int64_t time;
    int64_t delta;
};

/** A mempool.dat built independently of the writer: plain fields, then the key applied by
 *  absolute file offset from offset 17 (version 2) on. */
struct PersistFile {
    uint64_t version{2};
    std::vector<uint8_t> key{1, 2, 3, 4, 5, 6, 7, 8};
    // Setting this separately lets a file promise more records than it holds, as the cut-file row
    // does with a count of 3 and two whole records.
    std::optional<uint64_t> count; //!< the records' number unless set
    std::vector<PersistRecord> records;
    std::vector<std::pair<uint256, int64_t>> deltas;
    std::vector<uint256> unbroadcast;
    std::vector<uint8_t> raw_record; //!< bytes put in place of the records when set

    // The header is built apart from the body because only the body is XORed. The key is stored in
    // clear behind a one-byte length, so with the default key the body starts at 8 + 1 + 8 = 17;
    // version 1 has no key field, and its body starts at 8.
    std::vector<uint8_t> Bytes() const
    {
        DataStream head;
        head << version;
        if (version == 2) head << key;
        const size_t plain_end = head.size();
        DataStream body;
        body << uint64_t{count.value_or(records.size())};
        for (const auto& r : records) body << SER_WITH_WITNESS(*r.tx) << r.time << r.delta;
        // Raw bytes go in after any whole records, and the two list lengths still follow them.
        // With both lists empty that means two zero bytes come after a truncated record.
        body.write(MakeByteSpan(raw_record));
        WriteCompactSize(body, deltas.size());
        for (const auto& [txid, delta] : deltas) body << txid << delta;
        WriteCompactSize(body, unbroadcast.size());
        for (const auto& txid : unbroadcast) body << txid;
        std::vector<uint8_t> out(UCharCast(head.data()), UCharCast(head.data()) + head.size());
        for (size_t i = 0; i < body.size(); ++i) {
            const size_t pos = plain_end + i;
            uint8_t b = std::to_integer<uint8_t>(body.data()[i]);
            // The index runs over the whole file, not over the body: at offset 17 an eight-byte
            // key is used from 17 % 8 = 1. The empty-key test also prevents a modulo by zero,
            // which the row with key length 0 would otherwise reach.
            if (version == 2 && !key.empty()) b ^= key[pos % key.size()];
            out.push_back(b);
        }
        return out;
    }
};

/** What a file holds, read back by de-obfuscating every byte by its absolute offset. */
struct PersistParsed {
    uint64_t version{0};
    std::vector<uint8_t> key;
    size_t records_offset{0};
    std::vector<PersistRecord> records;
    std::vector<std::pair<uint256, int64_t>> deltas;
    std::vector<uint256> unbroadcast;
};

// The inverse of the builder, written without the production loader so that an error shared by
// dumper and loader can't hide itself. It expects a well-formed file; input that ends early makes
// the stream throw, which fails the calling test.
PersistParsed PersistParse(const std::vector<uint8_t>& bytes)
{
    PersistParsed p;
    DataStream head{Span<const uint8_t>{bytes}};
    head >> p.version;
    if (p.version == 2) head >> p.key;
    // The stream's size counts the bytes still unread, so the difference is the header's length
    // whichever version was read: 8 for version 1, 17 for version 2 with an eight-byte key.
    const size_t body_start = bytes.size() - head.size();
    std::vector<uint8_t> plain(bytes.begin() + body_start, bytes.end());
    // XOR with the same key byte restores the plain value. An empty key ends the loop at once,
    // which is how version 1 files pass through unchanged.
    for (size_t i = 0; i < plain.size() && !p.key.empty(); ++i) plain[i] ^= p.key[(body_start + i) % p.key.size()];
    DataStream body{Span<const uint8_t>{plain}};
    uint64_t n;
    body >> n;
    p.records_offset = body_start;
    for (uint64_t i = 0; i < n; ++i) {
        PersistRecord r;
        body >> SER_WITH_WITNESS(r.tx) >> r.time >> r.delta;
        p.records.push_back(r);
    }
    for (uint64_t m = ReadCompactSize(body); m > 0; --m) {
        std::pair<uint256, int64_t> e;
        body >> e.first >> e.second;
        p.deltas.push_back(e);
    }
    for (uint64_t k = ReadCompactSize(body); k > 0; --k) {
        uint256 txid;
        body >> txid;
        p.unbroadcast.push_back(txid);
    }
    // Bytes left after the unbroadcast list would mean that the layout read here differs from the
    // one written, even if every field so far looked plausible.
    EXPECT_TRUE(body.empty());
    return p;
}

class MempoolPersistTest : public MempoolAcceptFixture
{
protected:
    void SetUp() override { StartChain(); }

public:
    // These helpers are public because the load table's lambdas call them through a
    // MempoolPersistTest reference. A TEST_F body belongs to a derived class, and C++ denies it
    // protected members reached through a base reference.
    fs::path Path(const std::string& name = "mempool.dat") const { return m_dir.path() / name; }

    // Hands the transaction back so that a caller can spend its outputs next. The check is an
    // EXPECT since an ASSERT can't be used in a function that returns a value.
    CTransactionRef Admit(const CTransactionRef& tx)
    {
        const auto res = Submit(tx);
        EXPECT_EQ(res.m_result_type, MempoolAcceptResult::ResultType::VALID) << res.m_state.ToString();
        return tx;
    }

    // Works on whichever pool m_pool holds at the moment of the call, so a NewPool() before it
    // decides what the file is loaded into.
    bool Load(const fs::path& path, node::ImportMempoolOptions opts = {})
    {
        return node::LoadMempool(*m_pool, path, *m_cs, std::move(opts));
    }

    int64_t Now() const { return GetTime(); }
    // The boundary of expiry: a record stamped exactly with this time expires, one stamped a
    // second later is accepted. It reads the current pool's own expiry option, so it must be
    // called after the pool has been set up.
    int64_t Cutoff() const { return Now() - std::chrono::duration_cast<std::chrono::seconds>(m_pool->m_opts.expiry).count(); }

    std::set<uint256> PoolTxids() const
    {
        std::set<uint256> out;
        for (const auto& info : m_pool->infoAll()) out.insert(info.tx->GetHash().ToUint256());
        return out;
    }

    /** The lines of the loader and the dumper. */
    static std::vector<std::string> PersistLines(const LogCapture& log)
    {
        std::vector<std::string> out;
        for (const auto& line : log.Lines()) {
            // Every line of the loader and the dumper speaks of the file or the mempool dump.
            if (line.find("file") != std::string::npos || line.find("mempool:") != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

// Each version goes through three views of the same pool: the live pool, the file as read by the
// independent parser, and a fresh pool filled by the loader. A mistake in the writer shows in the
// second view, one in the loader in the third.
TEST_F(MempoolPersistTest, BothVersionsCarryThePoolIntoAFreshPoolOnTheChain)
{
    for (const bool v1 : {false, true}) {
        SCOPED_TRACE(v1 ? "version 1" : "version 2");
        kernel::MemPoolOptions opts;
        opts.persist_v1_dat = v1;
        NewPool(opts);
        const int64_t base = Now();
        const int coin = v1 ? 10 : 0;
        std::vector<CTransactionRef> txs;
        // Moving the clock one second before each admission gives the transactions different entry
        // times, so a time attached to the wrong record is noticed.
        auto step = [&](const CTransactionRef& tx) {
            SetMockTime(Now() + 1);
            txs.push_back(Admit(tx));
        };
        // The first three form a chain, each spending output 0 of the one before; the last two
        // stand alone. The chain is what gives the later parent-before-child check something to
        // test.
        step(Pay({m_coins[coin]}, 1000, 2));
        step(Pay({COutPoint{txs[0]->GetHash(), 0}}, 1000));
        step(Pay({COutPoint{txs[1]->GetHash(), 0}}, 1500));
        step(Pay({m_coins[coin + 1]}, 3000));
        step(Pay({m_coins[coin + 2]}, 700));
        // Built but never submitted, so its txid is unknown to the pool. It serves as the case of
        // a delta, and of an unbroadcast request, without a transaction.
        const uint256 absent = Pay({m_coins[coin + 3]}, 1000)->GetHash().ToUint256();
        m_pool->PrioritiseTransaction(txs[1]->GetHash().ToUint256(), 5000);
        m_pool->PrioritiseTransaction(absent, -300);
        m_pool->AddUnbroadcastTx(txs[0]->GetHash().ToUint256());
        m_pool->AddUnbroadcastTx(txs[4]->GetHash().ToUint256());
        m_pool->AddUnbroadcastTx(absent); // not in the pool: ignored

        // These snapshots must be taken before NewPool() below replaces the pool; afterwards they
        // are the reference for both the parsed file and the reloaded pool.
        const auto infos = m_pool->infoAll();
        const auto deltas = m_pool->FeeDeltas();
        const auto unbroadcast = m_pool->GetUnbroadcastTxs();
        ASSERT_EQ(unbroadcast.size(), 2U);

        ASSERT_TRUE(node::DumpMempool(*m_pool, Path()));
        // The dump is written under a temporary name and renamed, so after success nothing may
        // remain under that name.
        EXPECT_FALSE(fs::exists(Path("mempool.dat.new")));
        const auto bytes = PersistReadBytes(Path());
        const auto parsed = PersistParse(bytes);
        EXPECT_EQ(parsed.version, v1 ? 1U : 2U);
        if (v1) {
            EXPECT_TRUE(parsed.key.empty());
            EXPECT_EQ(parsed.records_offset, 8U);
        } else {
            // Offset 8, just past the version, holds the key's length prefix in clear.
            EXPECT_EQ(bytes.at(8), 0x08);
            EXPECT_EQ(parsed.key.size(), 8U);
            EXPECT_EQ(parsed.records_offset, 17U);
            // The count's first byte is 5 in clear, stored under key[1], not key[0].
            EXPECT_EQ(bytes.at(17), 5 ^ parsed.key[1]);
        }
        ASSERT_EQ(parsed.records.size(), infos.size());
        // Compared position by position: the dump keeps the order of infoAll(), not merely the
        // same set of transactions.
        for (size_t i = 0; i < infos.size(); ++i) {
            EXPECT_EQ(parsed.records[i].tx->GetWitnessHash(), infos[i].tx->GetWitnessHash());
            EXPECT_EQ(parsed.records[i].time, infos[i].m_time.count());
            EXPECT_EQ(parsed.records[i].delta, infos[i].nFeeDelta);
        }
        // Parents come before their children.
        for (size_t i = 0; i < 3; ++i) {
            const auto pos = [&](const CTransactionRef& tx) {
                return std::find_if(parsed.records.begin(), parsed.records.end(), [&](const auto& r) { return r.tx->GetHash().ToUint256() == tx->GetHash().ToUint256(); }) - parsed.records.begin();
            };
            // With i = 1 and 2 this checks both links of the chain. The loader submits records as
            // it reads them, so a child ahead of its parent would arrive with an input it can't
            // find.
            if (i > 0) EXPECT_LT(pos(txs[i - 1]), pos(txs[i]));
        }
        // Only the absent transaction's delta goes into the map; the in-pool one is in its record.
        EXPECT_EQ(parsed.deltas, (std::vector<std::pair<uint256, int64_t>>{{absent, -300}}));
        EXPECT_EQ(parsed.unbroadcast, (std::vector<uint256>(unbroadcast.begin(), unbroadcast.end())));
        EXPECT_TRUE(std::is_sorted(parsed.unbroadcast.begin(), parsed.unbroadcast.end()));

        // Only version 2 has a key, so this part has no meaning for version 1. The second dump
        // goes to another name because the first file is still needed for the load below.
        if (!v1) {
            // A second dump draws a new key: other bytes, the same content.
            ASSERT_TRUE(node::DumpMempool(*m_pool, Path("again.dat")));
            const auto again = PersistReadBytes(Path("again.dat"));
            EXPECT_NE(again, bytes);
            const auto parsed_again = PersistParse(again);
            EXPECT_NE(parsed_again.key, parsed.key);
            EXPECT_EQ(parsed_again.records.size(), parsed.records.size());
        }

        // The clock is now well past the recorded entry times, so a loader that stamped the
        // current time instead of the stored one would fail the m_time comparison. The new pool
        // has default options in both passes: the version comes from the file, not from
        // persist_v1_dat.
        SetMockTime(base + 100);
        NewPool();
        const LogCapture log;
        ASSERT_TRUE(Load(Path()));
        const auto loaded = m_pool->infoAll();
        ASSERT_EQ(loaded.size(), infos.size());
        // Keyed by txid, so this comparison doesn't depend on the order in which the reloaded pool
        // lists its entries.
        std::map<uint256, TxMempoolInfo> before;
        for (const auto& i : infos) before.emplace(i.tx->GetHash().ToUint256(), i);
        for (const auto& i : loaded) {
            ASSERT_TRUE(before.contains(i.tx->GetHash().ToUint256()));
            EXPECT_EQ(i.m_time, before.at(i.tx->GetHash().ToUint256()).m_time);
            EXPECT_EQ(i.nFeeDelta, before.at(i.tx->GetHash().ToUint256()).nFeeDelta);
        }
        EXPECT_EQ(m_pool->FeeDeltas(), deltas);
        EXPECT_EQ(m_pool->GetUnbroadcastTxs(), unbroadcast);
        // The short match limits the log to one summary in total; the next line then pins that
        // summary's numbers.
        EXPECT_EQ(log.Matching("Imported mempool transactions from file: ").size(), 1U);
        EXPECT_EQ(log.Matching("Imported mempool transactions from file: 5 succeeded, 0 failed, 0 expired, 0 already there, 2 waiting for initial broadcast\n").size(), 1U);
        EXPECT_EQ(log.Matching("Loading 5 mempool transactions from file...\n").size(), 1U);
        // Loading the same file again finds everything there.
        const LogCapture log_again;
        ASSERT_TRUE(Load(Path()));
        EXPECT_EQ(log_again.Matching("0 succeeded, 0 failed, 0 expired, 5 already there, 2 waiting").size(), 1U);
        SetMockTime(base + 100);
    }
}

// Each row builds a file, loads it into a fresh pool and states the result, the log and the pool's
// final state. A row gives its expected lines in full order, so an extra or missing message fails
// as surely as a wrong one.
TEST_F(MempoolPersistTest, LoadTable)
{
    NewPool();
    struct Row {
        std::string name;
        // A function rather than a ready file, because it runs inside the loop, when the row's own
        // pool exists and Now() and Cutoff() can be read.
        std::function<std::optional<PersistFile>(MempoolPersistTest&)> file; //!< nullopt: no file at the path
        std::function<void(node::ImportMempoolOptions&)> opts;
        bool result;
        std::vector<std::string> lines; //!< the load's lines in order; a "*" line matches any
        std::function<void(MempoolPersistTest&)> check;
    };
    auto rec = [](MempoolPersistTest& t, int coin, CAmount fee, int64_t time, int64_t delta = 0) {
        return PersistRecord{t.Pay({t.m_coins[coin]}, fee), time, delta};
    };
    const std::string summary = "Imported mempool transactions from file: ";
    const std::vector<Row> rows{
        {"missing file", [](auto&) { return std::nullopt; }, {}, false, {"Failed to open mempool file. Continuing anyway.\n"}, {}},
        {"version 0", [](auto&) { PersistFile f; f.version = 0; return f; }, {}, false, {}, {}},
        {"version 3", [](auto&) { PersistFile f; f.version = 3; return f; }, {}, false, {}, {}},
        {"empty file, version 2, key length 0",
         [](auto&) { PersistFile f; f.key.clear(); return f; }, {}, true,
         {"Loading 0 mempool transactions from file...\n", summary + "0 succeeded, 0 failed, 0 expired, 0 already there, 0 waiting for initial broadcast\n"}, {}},
        {"version 1, three records report their progress",
         [&](MempoolPersistTest& t) {
             PersistFile f;
             f.version = 1;
             // Percentages are cut to whole numbers: 1 of 3 gives 33, 2 of 3 gives 66. No progress
             // line follows the last record, since the summary comes next.
             for (int i = 0; i < 3; ++i) f.records.push_back(rec(t, i, 1000, t.Now()));
             return f;
         },
         {}, true,
         {"Loading 3 mempool transactions from file...\n",
          "Progress loading mempool transactions from file: 33% (tried 1, 2 remaining)\n",
          "Progress loading mempool transactions from file: 66% (tried 2, 1 remaining)\n",
          summary + "3 succeeded, 0 failed, 0 expired, 0 already there, 0 waiting for initial broadcast\n"},
         [](MempoolPersistTest& t) { EXPECT_EQ(t.m_pool->size(), 3U); }},
        {"cut in the third record keeps the first two",
         [&](MempoolPersistTest& t) {
             PersistFile f;
             for (int i = 0; i < 2; ++i) f.records.push_back(rec(t, i, 1000, t.Now()));
             DataStream third;
             third << SER_WITH_WITNESS(*t.Pay({t.m_coins[2]}, 1000));
             f.count = 3;
             // Half of a serialized transaction, where the two zero list lengths that Bytes()
             // appends are far too few to complete it. The loader therefore meets the end of the
             // file inside record three, after the first two have already entered the pool.
             f.raw_record.assign(UCharCast(third.data()), UCharCast(third.data()) + third.size() / 2);
             return f;
         },
         {}, false,
         {"Loading 3 mempool transactions from file...\n", "*", "*",
          "Failed to deserialize mempool data on file: AutoFile::read: end of file. Continuing anyway.\n"},
         [](MempoolPersistTest& t) { EXPECT_EQ(t.m_pool->size(), 2U); }},
        {"malformed transaction",
         [](auto&) {
             PersistFile f;
             f.count = 1;
             // Version, the witness marker, then a flag byte with no defined meaning.
             f.raw_record = {2, 0, 0, 0, 0, 0x02, 1, 2, 3, 4};
             return f;
         },
         {}, false, {"Loading 1 mempool transactions from file...\n", "*"},
         [](MempoolPersistTest& t) { EXPECT_EQ(t.m_pool->size(), 0U); }},
        {"entry time at the cutoff expires, a second later enters; the expired delta stays",
         [&](MempoolPersistTest& t) {
             PersistFile f;
             // The two records differ by one second around the cutoff. The first is refused by
             // age, yet its delta of 777 is kept for the txid; the second has a delta of 0 and
             // leaves no entry, so exactly one delta remains.
             f.records = {rec(t, 0, 1000, t.Cutoff(), 777), rec(t, 1, 1000, t.Cutoff() + 1)};
             return f;
         },
         {}, true,
         {"*", "Progress loading mempool transactions from file: 50% (tried 1, 1 remaining)\n", summary + "1 succeeded, 0 failed, 1 expired, 0 already there, 0 waiting for initial broadcast\n"},
         [](MempoolPersistTest& t) {
             EXPECT_EQ(t.m_pool->size(), 1U);
             ASSERT_EQ(t.m_pool->FeeDeltas().size(), 1U);
             EXPECT_EQ(t.m_pool->FeeDeltas().begin()->second, 777);
         }},
        {"use_current_time revives an expired record",
         [&](MempoolPersistTest& t) {
             PersistFile f;
             // A full day older than the cutoff, so it can enter only if the stored time is
             // ignored in favour of the current one.
             f.records = {rec(t, 0, 1000, t.Cutoff() - 86400)};
             return f;
         },
         [](auto& o) { o.use_current_time = true; }, true,
         {"*", summary + "1 succeeded, 0 failed, 0 expired, 0 already there, 0 waiting for initial broadcast\n"},
         [](MempoolPersistTest& t) { EXPECT_EQ(t.m_pool->infoAll().at(0).m_time.count(), t.Now()); }},
        {"a rejected record counts as failed; the unbroadcast count includes absent txids",
         [&](MempoolPersistTest& t) {
             PersistFile f;
             // The second record pays no fee and is refused, which gives the one failure in the
             // summary.
             f.records = {rec(t, 0, 1000, t.Now()), rec(t, 1, 0, t.Now())};
             f.deltas = {{uint256::ONE, 50}, {uint256::ZERO, -50}};
             // Three txids are listed but only the first record's is in the pool. The log reports
             // the 3 read from the file, while the pool's set ends with 1.
             f.unbroadcast = {f.records[0].tx->GetHash().ToUint256(), f.records[1].tx->GetHash().ToUint256(), uint256::ONE};
             std::sort(f.unbroadcast.begin(), f.unbroadcast.end());
             return f;
         },
         {}, true,
         {"*", "*", summary + "1 succeeded, 1 failed, 0 expired, 0 already there, 3 waiting for initial broadcast\n"},
         [](MempoolPersistTest& t) {
             EXPECT_EQ(t.m_pool->GetUnbroadcastTxs().size(), 1U);
             EXPECT_EQ(t.m_pool->FeeDeltas(), (std::map<uint256, CAmount>{{uint256::ONE, 50}, {uint256::ZERO, -50}}));
         }},
        {"apply flags off: no delta, no unbroadcast set",
         [&](MempoolPersistTest& t) {
             PersistFile f;
             // Even the delta inside the record, 400, must be dropped when deltas are switched
             // off, not just those in the separate map.
             f.records = {rec(t, 0, 1000, t.Now(), 400)};
             f.deltas = {{uint256::ONE, 50}};
             f.unbroadcast = {f.records[0].tx->GetHash().ToUint256()};
             return f;
         },
         [](auto& o) { o.apply_fee_delta_priority = false; o.apply_unbroadcast_set = false; }, true,
         {"*", summary + "1 succeeded, 0 failed, 0 expired, 0 already there, 0 waiting for initial broadcast\n"},
         [](MempoolPersistTest& t) {
             EXPECT_EQ(t.m_pool->size(), 1U);
             EXPECT_TRUE(t.m_pool->FeeDeltas().empty());
             EXPECT_TRUE(t.m_pool->GetUnbroadcastTxs().empty());
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        NewPool();
        const fs::path path = Path("load.dat");
        // Without this the file of the previous row would still be there, and a row that returns
        // nullopt could not test a missing file.
        fs::remove(path);
        if (auto f = row.file(*this)) PersistWriteBytes(path, f->Bytes());
        node::ImportMempoolOptions opts;
        if (row.opts) row.opts(opts);
        // Capture starts after the file and pool are ready, so messages from preparing them don't
        // count against the row.
        const LogCapture log;
        EXPECT_EQ(Load(path, std::move(opts)), row.result);
        const auto lines = PersistLines(log);
        std::string all;
        for (const auto& l : lines) all += l;
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same i. The joined text shows what was actually logged.
        ASSERT_EQ(lines.size(), row.lines.size()) << all;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Compares only the tail, so anything the logger puts in front of a message is
            // ignored. A 60-character line against a 45-character expectation is cut from position
            // 15; the minimum keeps the subtraction from wrapping when the line is the shorter
            // one.
            if (row.lines[i] != "*") EXPECT_EQ(lines[i].substr(lines[i].size() - std::min(lines[i].size(), row.lines[i].size())), row.lines[i]);
        }
        // Applies to failures that came after loading had begun, which have more than one expected
        // line. It gives the "*" of the malformed row a required prefix while leaving the reason
        // open.
        if (!row.result && !lines.empty() && row.lines.size() > 1) {
            EXPECT_NE(lines.back().find("Failed to deserialize mempool data on file: "), std::string::npos);
        }
        if (row.check) row.check(*this);
    }

    // An empty path opens nothing and says nothing.
    const LogCapture log;
    // The opener is replaced by one that reports a failure, so the test proves that no open is
    // attempted, not just that the load returned false.
    EXPECT_FALSE(Load(fs::path{}, node::ImportMempoolOptions{.open_file = [](const fs::path&, const char*) -> FILE* {
                                   ADD_FAILURE() << "opened";
                                   return nullptr;
                               }}));
    EXPECT_TRUE(PersistLines(log).empty());
}

TEST_F(MempoolPersistTest, AnInterruptStopsAfterTheRecordInHand)
{
    NewPool();
    PersistFile f;
    for (int i = 0; i < 3; ++i) f.records.push_back({Pay({m_coins[i]}, 1000), Now(), 0});
    PersistWriteBytes(Path(), f.Bytes());
    // Raised before the load starts, yet one record still enters: the loader looks at the
    // interrupt after handling a record, not before the first.
    ASSERT_TRUE(m_interrupt());
    const LogCapture log;
    EXPECT_FALSE(Load(Path()));
    // Cleared before the checks, so the signal doesn't stay raised for code that runs later.
    ASSERT_TRUE(m_interrupt.reset());
    EXPECT_EQ(m_pool->size(), 1U);
    // An interrupted load returns false but logs neither a summary nor a failure, unlike a damaged
    // file.
    EXPECT_TRUE(log.Matching("Imported mempool").empty());
    EXPECT_TRUE(log.Matching("Failed").empty());
}

// The cases share one rule: whatever stands under the final name stays untouched unless the whole
// dump succeeds. They run in sequence on the same two names, so each one clears what the previous
// one left.
TEST_F(MempoolPersistTest, FailedDumpsKeepTheOldFile)
{
    NewPool();
    for (int i = 0; i < 4; ++i) Admit(Pay({m_coins[i]}, 1000));
    const std::vector<uint8_t> old_bytes{'o', 'l', 'd'};
    const fs::path path = Path();
    const fs::path tmp = Path("mempool.dat.new");

    // A full disk: the child's files may not grow past 200 bytes; the dump is larger.
    for (const bool skip_commit : {false, true}) {
        SCOPED_TRACE(skip_commit ? "without commit" : "with commit");
        PersistWriteBytes(path, old_bytes);
        fs::remove(tmp);
        Events(); // no event delivery in flight across the fork
        // The size limit acts on a child process, leaving the parent able to write normally.
        // Results come back as an exit code, since gtest failures recorded in the child would not
        // reach the parent: 10 means the dump succeeded, 11 a wrong log, 12 a wrong reason.
        const int code = test_util::RunUnderFileSizeLimit(200, [&] {
            const LogCapture log;
            if (node::DumpMempool(*m_pool, path, fsbridge::fopen, skip_commit)) return 10;
            const auto lines = log.Matching("Failed to dump mempool: ");
            if (lines.size() != 1 || lines[0].find(". Continuing anyway.\n") == std::string::npos) return 11;
            // Without a sync, the buffered bytes meet the limit only when the file closes.
            if (skip_commit && lines[0].find("Failed to dump mempool: Close failed.") == std::string::npos) return 12;
            return 0;
        });
        EXPECT_EQ(code, 0);
        // The parent can judge the outcome because the child worked on the same directory. The
        // failed dump must have left the old file alone and removed its partial one.
        EXPECT_EQ(PersistReadBytes(path), old_bytes);
        EXPECT_FALSE(fs::exists(tmp));
    }

    // A non-empty directory on the final name: the rename fails, the directory stays.
    fs::remove(path);
    fs::remove(tmp);
    fs::create_directory(path);
    // The file inside gives the test something to read back, to show that the failed rename left
    // the directory's contents alone.
    PersistWriteBytes(path / "inside", old_bytes);
    {
        const LogCapture log;
        EXPECT_FALSE(node::DumpMempool(*m_pool, path));
        EXPECT_EQ(log.Matching("Failed to dump mempool: Rename failed. Continuing anyway.\n").size(), 1U);
        EXPECT_FALSE(fs::exists(tmp));
        EXPECT_EQ(PersistReadBytes(path / "inside"), old_bytes);
    }
    fs::remove_all(path);
    fs::remove(tmp);

    // A directory on the temporary name: nothing can be written, silently.
    PersistWriteBytes(path, old_bytes);
    // Opening a directory for writing fails, so the dump ends before any data is produced, and it
    // returns false without a log line.
    fs::create_directory(tmp);
    {
        const LogCapture log;
        EXPECT_FALSE(node::DumpMempool(*m_pool, path));
        EXPECT_TRUE(PersistLines(log).empty());
        EXPECT_EQ(PersistReadBytes(path), old_bytes);
    }
    // Frees the temporary name; otherwise the next dump would fail in the same way.
    fs::remove(tmp);

    // With the way clear, a dump without a sync replaces the old file.
    {
        const LogCapture log;
        EXPECT_TRUE(node::DumpMempool(*m_pool, path, fsbridge::fopen, /*skip_file_commit=*/true));
        // Parsing the result shows a complete file in place of the three old bytes, even with the
        // sync skipped.
        EXPECT_EQ(PersistParse(PersistReadBytes(path)).records.size(), 4U);
        EXPECT_EQ(log.Matching("Writing 4 mempool transactions to file...\n").size(), 1U);
        EXPECT_EQ(log.Matching("Writing 0 unbroadcast transactions to file.\n").size(), 1U);
        EXPECT_EQ(log.Matching("Dumped mempool: ").size(), 1U);
    }
}

// Needs no chain or pool, so it is a plain TEST. The base parameters must be selected first
// because the expected path includes the network's own subdirectory.
TEST(MempoolPersistArgs, OptionAndPath)
{
    SelectBaseParams(ChainType::REGTEST);
    const test_util::TempDir dir;
    ArgsManager args;
    args.ForceSetArg("-datadir", fs::PathToString(dir.path()));
    // With the option not given, persistence is on; the explicit "0" below turns it off.
    EXPECT_TRUE(node::ShouldPersistMempool(args));
    args.ForceSetArg("-persistmempool", "0");
    EXPECT_FALSE(node::ShouldPersistMempool(args));
    EXPECT_EQ(node::MempoolPath(args), fs::absolute(dir.path()) / fs::PathFromString(BaseParams().DataDir()) / "mempool.dat");
}
} // namespace
