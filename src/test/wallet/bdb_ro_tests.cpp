/*
 * Checks the read-only Berkeley DB reader against files from three sources: the db5.3_load tool,
 * the typed writers on the read-write back-end, and images assembled byte by byte. Records travel
 * as a map from hex key to hex value, so what the reader returns can be compared directly with
 * what went in or with what the dump tool prints. The later tests read a good file into a string,
 * change a few bytes at computed offsets, write it back and expect one particular error. Those
 * offsets rest on a known page size and on little-endian files, which is why several tests first
 * assert the layout they are about to patch.
 */
#include <key.h>
#include <key_io.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <test/util/command_output.h>
#include <test/util/tempdir.h>
#include <test/wallet/util/bdb_image.h>
#include <test/wallet/util/wallet_test_util.h>
#include <util/strencodings.h>
#include <util/translation.h>
#include <wallet/bdb.h>
#include <wallet/bdb_ro.h>
#include <wallet/crypter.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using namespace wallet;
using namespace wallet_test;

namespace {

/** A file made by the library's load tool: subdatabase "main", LSNs reset. */
void LoadTool(const fs::path& file, const Records& records, uint32_t page_size, bool big_endian)
{
    const fs::path input = file.string() + ".txt";
    {
        // The inner scope closes the stream, and so flushes the text to disk, before the tool is
        // started on it.
        std::ofstream in(input);
        in << "VERSION=3\nformat=bytevalue\ndatabase=main\ntype=btree\nHEADER=END\n";
        // In the bytevalue format a key and its value take one line each, with a leading space and
        // hex digits. The map already holds hex, so the record 01 = aa is written as the lines "
        // 01" and " aa" with no conversion.
        for (const auto& [k, v] : records) in << " " << k << "\n " << v << "\n";
        in << "DATA=END\n";
    }
    // Standard error is joined to standard output, so a complaint from the tool ends up in the
    // string compared below. Without the db_lorder setting the tool writes in the byte order of
    // the host.
    const std::string cmd = strprintf("db5.3_load -c db_pagesize=%u%s -f '%s' '%s' 2>&1", page_size,
                                      big_endian ? " -c db_lorder=4321" : "", fs::PathToString(input), fs::PathToString(file));
    // A good load prints nothing. When the command yields no output object at all, the placeholder
    // text is not empty either, so that case fails too. A failed assertion returns from this
    // helper and leaves the input text on disk.
    ASSERT_EQ(test_util::CommandOutput(cmd).value_or("(no tool)"), "");
    fs::remove(input);
}

// The outcome of one attempt to open a file: the status, the untranslated error text and the
// records in hex. After a refusal the records stay empty.
struct ReadResult {
    DatabaseStatus status;
    std::string error;
    Records records;
};

ReadResult ReadOnly(const fs::path& file)
{
    ReadResult r;
    bilingual_str error;
    auto db = MakeBerkeleyRODatabase(file, {}, r.status, error);
    r.error = error.original;
    // No database object comes back when the file is refused, so the map is filled from
    // m_record_map only after a successful open. Hex on both sides makes it comparable with the
    // Records given to the load tool.
    if (db) {
        for (const auto& [k, v] : db->m_record_map) r.records[HexStr(k)] = HexStr(v);
    }
    return r;
}

std::string ReadAll(const fs::path& p) { return test_util::ReadText(p); }

// The temporary stream is destroyed at the end of the statement, so the file is complete and
// closed before a reader opens it. Truncation matters because the tests write one case after
// another to the same name.
void WriteAll(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size()); }

/** The page numbers of a little-endian file whose type byte is type. */
std::vector<uint32_t> PagesOfType(const std::string& b, uint32_t page_size, uint8_t type)
{
    std::vector<uint32_t> out;
    // The type byte sits at offset 25 of a page, so for page 3 of a 512-byte file it is byte 3 *
    // 512 + 25 = 1561. The bound skips a partial page at the end. Page numbers come out in
    // ascending order, which the caller that takes the last leaf depends on.
    for (size_t p = 0; (p + 1) * page_size <= b.size(); ++p) {
        if (uint8_t(b[p * page_size + 25]) == type) out.push_back(p);
    }
    return out;
}

// Builds records as plain hex without the wallet's serialisation, for the load tool. The result
// has one record per type name, one long value and `pool` numbered entries: 27 + 1 + 100 = 128
// records for a pool of 100.
Records WalletRecords(size_t pool, size_t long_value)
{
    Records r;
    // Key shapes of the wallet's record types: a length-prefixed type name, then its own key.
    const char* names[] = {"name", "purpose", "tx", "key", "wkey", "mkey", "ckey", "keymeta", "defaultkey", "pool",
                           "version", "minversion", "cscript", "orderposnext", "destdata", "hdchain", "walletdescriptor",
                           "walletdescriptorcache", "walletdescriptorlhcache", "walletdescriptorkey", "walletdescriptorckey",
                           "lockedutxo", "flags", "activeexternalspk", "activeinternalspk", "bestblock", "bestblock_nomerkle"};
    for (const char* n : names) {
        const std::string name = HexStr(MakeUCharSpan(std::string_view{n}));
        // The length byte comes first, then the name and a one-byte key of its own: "tx" becomes
        // 02 7478 01. The long record below uses 0202 after the name, so it does not replace this
        // one.
        r[strprintf("%02x", std::string_view{n}.size()) + name + "01"] = "0102030405";
    }
    r["0274780202"] = std::string(2 * long_value, 'c'); // a transaction longer than a page
    // The index is written with its high digits first and a fixed width, so key order is also
    // numeric order. Entry 2 has the key 04706f6f6c0000000000000002 and a 32-byte value ending in
    // 3dde, which is 2 * 7919.
    for (size_t i = 0; i < pool; ++i) r[strprintf("04706f6f6c%016x", i)] = strprintf("%064x", i * 7919);
    return r;
}

/** A wallet's worth of records through the typed writers: one or more of every record type,
 *  a transaction longer than a page, and `pool` key pool entries. */
void WriteWalletsWorth(WalletDatabase& db, size_t pool)
{
    // Fixed secret bytes 1 to 32 give the same key, address and records on each run.
    unsigned char secret[32];
    for (int i = 0; i < 32; ++i) secret[i] = static_cast<unsigned char>(i + 1);
    CKey key;
    key.Set(secret, secret + 32, true);
    const CPubKey pub = key.GetPubKey();
    const CTxDestination dest = PKHash(pub);
    const std::string addr = EncodeDestination(dest);
    const uint256 desc_id{uint256::ONE};
    uint160 hash160;
    *hash160.begin() = 1;

    // The writes share one transaction, which becomes durable at the commit on the last line. An
    // assertion that fails earlier returns from the helper before that commit.
    WalletBatch batch(db);
    ASSERT_TRUE(batch.TxnBegin());
    ASSERT_TRUE(batch.WriteName(addr, "label"));
    ASSERT_TRUE(batch.WritePurpose(addr, "receive"));
    ASSERT_TRUE(batch.WriteBestBlock(CBlockLocator({uint256::ONE, uint256::ZERO})));
    ASSERT_TRUE(batch.WriteOrderPosNext(7));
    ASSERT_TRUE(batch.WriteMinVersion(169900));
    ASSERT_TRUE(batch.WriteWalletFlags(WALLET_FLAG_DESCRIPTORS));
    CMasterKey mk;
    mk.vchCryptedKey = {0xc1, 0xc2};
    mk.vchSalt = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_TRUE(batch.WriteMasterKey(1, mk));
    ASSERT_TRUE(batch.WriteLockedUTXO(COutPoint(Txid::FromUint256(uint256::ONE), 9)));
    ASSERT_TRUE(batch.WriteAddressPreviouslySpent(dest, true));
    ASSERT_TRUE(batch.WriteAddressReceiveRequest(dest, "1", "request"));
    CKeyMetadata meta(1700000000);
    ASSERT_TRUE(batch.WriteKey(pub, key.GetPrivKey(), meta));
    // The second key differs from the first in one secret byte. The plain and the encrypted key
    // records therefore sit under different public keys, and both types can be found in the
    // finished file.
    CKey other;
    secret[0] = 0x55;
    other.Set(secret, secret + 32, true);
    ASSERT_TRUE(batch.WriteCryptedKey(other.GetPubKey(), {0xe1, 0xe2, 0xe3}, meta));
    ASSERT_TRUE(batch.WriteWatchOnly(CScript() << OP_TRUE, meta));
    ASSERT_TRUE(batch.WriteCScript(hash160, CScript() << OP_1 << OP_1));
    CHDChain chain;
    chain.seed_id = CKeyID(hash160);
    ASSERT_TRUE(batch.WriteHDChain(chain));
    // The last argument selects the internal or the external record type. One call of each kind is
    // needed because ThreeReadersAgree looks for both names.
    ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(2, desc_id, true));
    ASSERT_TRUE(batch.WriteActiveScriptPubKeyMan(3, desc_id, false));
    FlatSigningProvider keys;
    std::string error;
    std::shared_ptr<Descriptor> desc = Parse("pkh(" + HexStr(pub) + ")", keys, error, false);
    ASSERT_TRUE(desc) << error;
    const WalletDescriptor wd(desc, 1600000000, 0, 9, 5);
    ASSERT_TRUE(batch.WriteDescriptor(wd.id, wd));
    ASSERT_TRUE(batch.WriteDescriptorKey(wd.id, pub, key.GetPrivKey()));
    ASSERT_TRUE(batch.WriteCryptedDescriptorKey(wd.id, other.GetPubKey(), {0xe1, 0xe2}));
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(32, std::byte{0x42}));
    // The cache gets one parent, one derived and one last-hardened entry. Together they produce
    // both descriptor cache record types that ThreeReadersAgree expects. Neuter drops the private
    // half, since the cache holds extended public keys.
    DescriptorCache cache;
    cache.CacheParentExtPubKey(0, master.Neuter());
    cache.CacheDerivedExtPubKey(0, 7, master.Neuter());
    cache.CacheLastHardenedExtPubKey(1, master.Neuter());
    ASSERT_TRUE(batch.WriteDescriptorCacheItems(wd.id, cache));
    CMutableTransaction mtx;
    mtx.vin.resize(1);
    // 10,000 script bytes make the transaction record longer than the 2 * 4096 = 8192 bytes that
    // ThreeReadersAgree asks of the longest value, so it has to run over several pages.
    const std::vector<unsigned char> long_script(10000, OP_TRUE);
    mtx.vout.emplace_back(5000, CScript(long_script.begin(), long_script.end())); // longer than any page
    ASSERT_TRUE(batch.WriteTx(CWalletTx(MakeTransactionRef(mtx), TxStateInactive{false})));
    // Odd entries take the first key and are internal, even ones take the second key and are
    // external. The two keys repeat throughout; the index alone makes each record distinct.
    for (size_t i = 0; i < pool; ++i) ASSERT_TRUE(batch.WritePool(int64_t(i), CKeyPool(i % 2 ? pub : other.GetPubKey(), i % 2)));
    ASSERT_TRUE(batch.TxnCommit());
}

class BerkeleyROTest : public WalletDirTest
{
protected:
    fs::path File(const std::string& name) const { return m_dir.path() / name; }
};
} // namespace

TEST_F(BerkeleyROTest, ThreeReadersAgree)
{
    // The elliptic curve context has to exist before WriteWalletsWorth derives public keys, and it
    // must outlive that work.
    ECC_Context ecc;
    // Through the typed writers on the read-write back-end, in both byte orders.
    for (const bool swap : {false, true}) {
        // Each byte order gets its own directory, so the second round creates a new wallet instead
        // of opening the first one.
        const std::string dir = swap ? "swapped" : "native";
        DatabaseOptions options;
        if (swap) options.required_format = DatabaseFormat::BERKELEY_SWAP;
        DatabaseStatus status;
        bilingual_str error;
        auto db = MakeBerkeleyDatabase(WalletPath(dir), options, status, error);
        ASSERT_TRUE(db) << error.original;
        WriteWalletsWorth(*db, 1000);
        // The database is closed before other programs and the read-only reader look at the file.
        // The reader refuses a file whose log sequence numbers are not reset, as the "LSN not
        // reset" case in ReaderChecks shows.
        db->Close();
        const fs::path file = WalletPath(dir) / "wallet.dat";
        const Records records = DumpTool(file);
        // Every type that was written, 1,000 pool entries, and a value over several pages.
        std::map<std::string, size_t> per_type;
        size_t longest = 0;
        for (const auto& [k, v] : records) {
            // The first key byte is the length of the type name and the name follows it: 02 74 78
            // counts towards "tx". Values are in hex, two digits to a byte, hence the halved
            // length.
            const auto bytes = ParseHex(k);
            ++per_type[std::string(bytes.begin() + 1, bytes.begin() + 1 + bytes[0])];
            longest = std::max(longest, v.size() / 2);
        }
        for (const char* type : {"name", "purpose", "bestblock", "bestblock_nomerkle", "orderposnext", "minversion", "flags", "mkey", "lockedutxo",
                                 "destdata", "key", "keymeta", "ckey", "watchs", "watchmeta", "cscript", "hdchain", "activeinternalspk",
                                 "activeexternalspk", "walletdescriptor", "walletdescriptorkey", "walletdescriptorckey", "walletdescriptorcache",
                                 "walletdescriptorlhcache", "tx"}) {
            // Indexing a type that is not in the map inserts a zero, so a missing type fails here
            // under its own name and the loop goes on.
            EXPECT_GT(per_type[type], 0u) << type;
        }
        EXPECT_EQ(per_type["pool"], 1000u);
        EXPECT_GT(longest, 2 * 4096u);
        EXPECT_TRUE(DumpTool(file, /*printable=*/true) == records) << dir;
        EXPECT_TRUE(VerifyTool(file)) << dir;
        const auto r = ReadOnly(file);
        EXPECT_EQ(r.status, DatabaseStatus::SUCCESS) << r.error;
        EXPECT_TRUE(r.records == records) << dir;

        // The same records through the library's own cursor.
        auto batch = db->MakeBatch();
        Records through_cursor;
        auto cursor = batch->GetNewCursor();
        DataStream key, value;
        while (cursor->Next(key, value) == DatabaseCursor::Status::MORE) through_cursor[Hex(key)] = Hex(value);
        EXPECT_TRUE(through_cursor == records) << dir;
    }
    // Through the load tool, of each page size and byte order.
    const Records small = WalletRecords(100, 3000);
    // 512 and 65536 bytes are the smallest and largest page sizes Berkeley DB allows. With 512,
    // the 3000-byte value needs seven overflow pages of 486 data bytes; with 65536 it fits within
    // a single page.
    for (const uint32_t page_size : {512u, 4096u, 65536u}) {
        for (const bool be : {false, true}) {
            const fs::path file = File(strprintf("load_%u_%d.dat", page_size, be));
            LoadTool(file, small, page_size, be);
            const auto r = ReadOnly(file);
            EXPECT_EQ(r.status, DatabaseStatus::SUCCESS) << r.error << " " << page_size << " " << be;
            EXPECT_TRUE(r.records == small) << page_size << " " << be;
            EXPECT_TRUE(DumpTool(file) == small) << page_size << " " << be;
            EXPECT_TRUE(DumpTool(file, /*printable=*/true) == small) << page_size << " " << be;
            EXPECT_TRUE(VerifyTool(file)) << page_size << " " << be;
        }
    }
}

TEST_F(BerkeleyROTest, BatchAndCursorsReuseStreams)
{
    const fs::path file = File("w.dat");
    // One record sorts before the prefix 02, three carry it and one comes after, so the prefix
    // cursor has to find its start and also stop before the end of the file.
    LoadTool(file, {{"01", "aa"}, {"0201", "bbbb"}, {"0202", "cc"}, {"0203", "dddddd"}, {"03", "ee"}}, 4096, false);
    DatabaseStatus status;
    bilingual_str error;
    auto db = MakeBerkeleyRODatabase(file, {}, status, error);
    ASSERT_TRUE(db) << error.original;
    EXPECT_EQ(db->Format(), "bdb_ro");
    auto batch = db->MakeBatch();

    // One stream pair over a prefix cursor, each value read only in part: every step gives
    // exactly its own record.
    auto cursor = batch->GetNewPrefixCursor(Bytes("02"));
    // The key stream starts with stale bytes and the loop leaves part of each value unread. A
    // cursor that appended instead of replacing would give ffff0201 as the first key and bbcc as
    // the second value.
    DataStream key = Stream("ffff"), value;
    std::vector<std::string> seen;
    while (cursor->Next(key, value) == DatabaseCursor::Status::MORE) {
        seen.push_back(Hex(key) + "=" + Hex(value));
        uint8_t first;
        value >> first;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"0201=bbbb", "0202=cc", "0203=dddddd"}));
    EXPECT_EQ(cursor->Next(key, value), DatabaseCursor::Status::DONE);

    RawValue v;
    EXPECT_EQ(batch->Read(Raw(Bytes("03")), v), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(v.Hex(), "ee");
    EXPECT_TRUE(batch->Write(Raw(Bytes("03")), Raw(Bytes("00")))); // answers true, stores nothing
    EXPECT_EQ(batch->Read(Raw(Bytes("03")), v), wallet::DatabaseRead::FOUND);
    EXPECT_EQ(v.Hex(), "ee");
    EXPECT_EQ(batch->Read(Raw(Bytes("04")), v), wallet::DatabaseRead::ABSENT);
    EXPECT_EQ(batch->Exists(Raw(Bytes("01"))), wallet::DatabaseRead::FOUND);
    // Unlike Write, the erasing and transaction calls answer false. The full count of five below
    // confirms that no record went away.
    EXPECT_FALSE(batch->Erase(Raw(Bytes("01"))));
    EXPECT_FALSE(batch->ErasePrefix(Bytes("02")));
    EXPECT_FALSE(batch->TxnBegin());
    EXPECT_FALSE(batch->TxnCommit());
    EXPECT_FALSE(batch->TxnAbort());

    size_t all = 0;
    for (auto c = batch->GetNewCursor(); c->Next(key, value) == DatabaseCursor::Status::MORE;) ++all;
    EXPECT_EQ(all, 5u);

    // Backup: not onto itself; into a directory as its "wallet.dat".
    EXPECT_FALSE(db->Backup(fs::PathToString(file)));
    // The directory is made first because the copy is looked for inside it. The source is called
    // w.dat, yet the copy bears the name wallet.dat and is compared byte for byte.
    fs::create_directories(File("backup"));
    EXPECT_TRUE(db->Backup(fs::PathToString(File("backup"))));
    EXPECT_EQ(ReadAll(File("backup") / "wallet.dat"), ReadAll(file));
}

TEST_F(BerkeleyROTest, ReaderChecks)
{
    // The load tool's four-page file of one record: 0 outer meta, 1 outer root, 2 inner meta, 3 leaf.
    const fs::path base = File("base.dat");
    LoadTool(base, {{"01", "aa"}}, 4096, false);
    const std::string good = ReadAll(base);
    // The patches below address pages by number at multiples of 4096, so a different page count
    // would send them to the wrong structure.
    ASSERT_EQ(good.size(), 4 * 4096u);
    ASSERT_EQ(ReadOnly(base).records, (Records{{"01", "aa"}}));

    // The minimal file assembled here: the same four pages, every unused byte zero.
    const std::string minimal = MinimalBdbFile(4096, "k", "v");
    WriteAll(File("minimal.dat"), minimal);
    EXPECT_EQ(ReadOnly(File("minimal.dat")).records, (Records{{"6b", "76"}}));

    // One change to a good file and the exact message it must cause. The patch works on a copy, so
    // cases do not build on one another.
    struct Case {
        std::string name;
        std::function<void(std::string&)> patch;
        std::string error; // empty: opens with the base record
    };
    // On a tree page the entry count is at 20, the level at 24, the type at 25, and 16-bit item
    // offsets start at 26. An item is a 16-bit length, a type byte, then data: "name maix" adds 6
    // to reach the fourth letter. With two entries the index fills bytes 26 to 29, so an item
    // offset of 27 falls inside it. One extra byte still makes four whole pages, while an extra
    // page makes five and contradicts the stored last page, 3.
    const std::vector<Case> cases{
        {"magic", [](std::string& b) { Put32(b, 12, 0x00053163); }, "Not a BDB file"},
        {"page number", [](std::string& b) { Put32(b, 8, 1); }, "Meta page number mismatch"},
        {"version", [](std::string& b) { Put32(b, 16, 8); }, "Unsupported BDB data file version number"},
        {"page size 4095", [](std::string& b) { Put32(b, 20, 4095); }, "Bad page size"},
        {"page size 256", [](std::string& b) { Put32(b, 20, 256); }, "Bad page size"},
        {"page size 131072", [](std::string& b) { Put32(b, 20, 131072); }, "Bad page size"},
        {"meta type", [](std::string& b) { b[25] = 5; }, "Unexpected page type, should be 9 (BTree Metadata)"},
        {"flags 0x00", [](std::string& b) { Put32(b, 48, 0); }, "Unexpected database flags, should only be 0x20 (subdatabases)"},
        {"flags 0x21", [](std::string& b) { Put32(b, 48, 0x21); }, "Unexpected database flags, should only be 0x20 (subdatabases)"},
        {"last page too big", [](std::string& b) { Put32(b, 32, 4); }, "Last page number could not fit in file"},
        {"one byte more", [](std::string& b) { b.push_back('\0'); }, ""},
        {"one page more", [](std::string& b) { b.append(4096, '\0'); }, "Last page number could not fit in file"},
        {"encrypted", [](std::string& b) { b[24] = 1; }, "BDB builtin encryption is not supported"},
        {"LSN not reset", [](std::string& b) { Put32(b, 4096, 1); }, "LSNs are not reset, this database is not completely flushed. Please reopen then close the database with a version that has BDB support"},
        {"last page LSN", [](std::string& b) { Put32(b, 3 * 4096, 7); }, ""},
        {"outer root type", [](std::string& b) { b[4096 + 25] = 3; }, "Unexpected outer database root page type"},
        {"outer root 1 entry", [](std::string& b) { Put16(b, 4096 + 20, 1); }, "Unexpected number of entries in outer database root page"},
        {"outer root 3 entries", [](std::string& b) { Put16(b, 4096 + 20, 3); }, "Unexpected number of entries in outer database root page"},
        {"name maix", [](std::string& b) { b[4096 + Get16(b, 4096 + 26) + 6] = 'x'; }, "Subdatabase has an unexpected name"},
        {"name mainx", [](std::string& b) { Put16(b, 4096 + Get16(b, 4096 + 26), 5); }, "Subdatabase has an unexpected name"},
        {"number length", [](std::string& b) { Put16(b, 4096 + Get16(b, 4096 + 28), 3); }, "Subdatabase page number has unexpected length"},
        {"inner past end", [](std::string& b) { Put32(b, 4096 + Get16(b, 4096 + 28) + 3, 9, true); }, "Page number is greater than database last page"},
        {"inner page size", [](std::string& b) { Put32(b, 2 * 4096 + 20, 8192); }, "Unexpected page size"},
        {"inner last page", [](std::string& b) { Put32(b, 2 * 4096 + 32, 4); }, "Subdatabase last page is greater than database last page"},
        {"inner encrypted", [](std::string& b) { b[2 * 4096 + 24] = 1; }, "BDB builtin encryption is not supported"},
        {"root past end", [](std::string& b) { Put32(b, 2 * 4096 + 88, 4); }, "Page number is greater than database last page"},
        {"root is a meta page", [](std::string& b) { Put32(b, 2 * 4096 + 88, 2); }, "Page 2 visited twice"},
        {"leaf page number", [](std::string& b) { Put32(b, 3 * 4096 + 8, 2); }, "Page number mismatch"},
        {"leaf level", [](std::string& b) { b[3 * 4096 + 24] = 0; }, "Bad btree level"},
        {"leaf type", [](std::string& b) { b[3 * 4096 + 25] = 8; }, "Unexpected page type"},
        {"odd items", [](std::string& b) { Put16(b, 3 * 4096 + 20, 3); }, "Records page has odd number of records"},
        {"item type", [](std::string& b) { b[3 * 4096 + Get16(b, 3 * 4096 + 26) + 2] = 2; }, "Unknown record type in records page"},
        {"item past page", [](std::string& b) { Put16(b, 3 * 4096 + Get16(b, 3 * 4096 + 26), 10); }, "Data record position not in page"},
        {"item inside index", [](std::string& b) { Put16(b, 3 * 4096 + 26, 27); }, "Data record position not in page"},
    };
    // Each check against both bases: what the tool writes and what is assembled here. The
    // assembled page ends with its last item, so a longer name runs past the page first.
    const std::vector<std::tuple<std::string, std::string, Records>> bases{{"tool", good, {{"01", "aa"}}}, {"assembled", minimal, {{"6b", "76"}}}};
    const std::map<std::pair<std::string, std::string>, std::string> otherwise{{{"assembled", "name mainx"}, "Data record position not in page"}};
    for (const auto& [base_name, base_bytes, base_records] : bases) {
        SCOPED_TRACE(base_name);
        // The case is copied by value because its expected error may be replaced for this base,
        // while the table itself serves both bases.
        for (Case c : cases) {
            if (const auto it = otherwise.find({base_name, c.name}); it != otherwise.end()) c.error = it->second;
            std::string bytes = base_bytes;
            c.patch(bytes);
            WriteAll(File("case.dat"), bytes);
            const auto r = ReadOnly(File("case.dat"));
            if (c.error.empty()) {
                EXPECT_EQ(r.status, DatabaseStatus::SUCCESS) << c.name << ": " << r.error;
                EXPECT_EQ(r.records, base_records) << c.name;
            } else {
                EXPECT_EQ(r.status, DatabaseStatus::FAILED_LOAD) << c.name;
                EXPECT_EQ(r.error, c.error) << c.name;
            }
        }
    }

    // Cut at every page boundary and inside pages: an error, never a partial map.
    for (size_t size = 0; size < good.size(); size += 1024) {
        // The cuts are 0, 100, 1024, 1124 and so on up to 15460, so even the longest stays short
        // of the full 16384 bytes. The message depends on where the file ends, so it need only be
        // present.
        for (const size_t cut : {size, size + 100}) {
            WriteAll(File("cut.dat"), good.substr(0, cut));
            const auto r = ReadOnly(File("cut.dat"));
            EXPECT_EQ(r.status, DatabaseStatus::FAILED_LOAD) << cut;
            EXPECT_FALSE(r.error.empty()) << cut;
        }
    }
    EXPECT_EQ(ReadOnly(File("missing.dat")).error, "BerkeleyRODatabase: Failed to open database file");
}

TEST_F(BerkeleyROTest, DeletedItemsAndOverflowChains)
{
    const fs::path file = File("two.dat");
    LoadTool(file, {{"01", "aa"}, {"02", "bb"}}, 4096, false);
    std::string b = ReadAll(file);
    // A deleted key: its value becomes the next key, the last item is left without a value.
    b[3 * 4096 + Get16(b, 3 * 4096 + 26) + 2] |= char(0x80);
    WriteAll(file, b);
    // The leaf holds the items 01, aa, 02, bb. With 01 skipped, aa pairs with 02, and bb has no
    // partner and is dropped.
    EXPECT_EQ(ReadOnly(file).records, (Records{{"aa", "02"}}));

    // Overflow: values longer than a 512-byte page.
    const Records longs{{"01", std::string(3000, 'a')}, {"02", std::string(3000, 'b')}};
    const fs::path chains = File("chains.dat");
    LoadTool(chains, longs, 512, false);
    const std::string good = ReadAll(chains);
    EXPECT_EQ(ReadOnly(chains).records, longs);
    const auto overflow = PagesOfType(good, 512, 7);
    ASSERT_GE(overflow.size(), 6u);
    // The first page of each chain: the one no other overflow page names as its next.
    std::vector<uint32_t> heads;
    // A page's successor is stored at offset 16. A page that no other names must begin a chain,
    // and there have to be exactly two because the cases below use both.
    for (uint32_t p : overflow) {
        bool named = false;
        for (uint32_t q : overflow) named |= Get32(good, q * 512 + 16, false) == p;
        if (!named) heads.push_back(p);
    }
    ASSERT_EQ(heads.size(), 2u);
    // The outer root is a leaf page as well and has a lower number, so the last leaf in the list
    // is the one holding the two records.
    const uint32_t leaf = PagesOfType(good, 512, 5).back();

    struct Case {
        std::string name;
        std::function<void(std::string&)> patch;
        std::string error;
    };
    // An overflow page has level 0, so changing its type alone trips the level check first; the
    // second case also sets level 1 to reach the type check. A data length of 490 exceeds the 486
    // bytes that follow the header.
    const std::vector<Case> cases{
        {"overflow page type", [&](std::string& s) { s[heads[0] * 512 + 25] = 5; }, "Bad btree level"},
        {"overflow page type at level 0", [&](std::string& s) { s[heads[0] * 512 + 25] = 3; s[heads[0] * 512 + 24] = 1; }, "Bad overflow record page type"},
        {"chain back to its first page", [&](std::string& s) { Put32(s, heads[0] * 512 + 16, heads[0]); }, strprintf("Page %u visited twice", heads[0])},
        {"chain past the end", [&](std::string& s) { Put32(s, heads[0] * 512 + 16, 1000); }, "Page number is greater than database last page"},
        {"overflow data past page", [&](std::string& s) { Put16(s, heads[0] * 512 + 22, 490); }, "Data record position not in page"},
        {"two items share a chain", [&](std::string& s) {
             // Walks the leaf's index to find the item of type 3, a reference to an overflow
             // chain, whose first page is the second head. Its page number, at offset 4 of the
             // item, is redirected to the first head, so both values lead to one chain.
             for (size_t i = 0; i < Get16(s, leaf * 512 + 20); ++i) {
                 const size_t at = leaf * 512 + Get16(s, leaf * 512 + 26 + 2 * i);
                 if (s[at + 2] == 3 && Get32(s, at + 4, false) == heads[1]) Put32(s, at + 4, heads[0]);
             }
         },
         ""}, // filled below
    };
    for (const auto& c : cases) {
        std::string bytes = good;
        c.patch(bytes);
        WriteAll(File("case.dat"), bytes);
        const auto r = ReadOnly(File("case.dat"));
        EXPECT_EQ(r.status, DatabaseStatus::FAILED_LOAD) << c.name;
        // An empty error here does not mean that the file opens, as it does in ReaderChecks. It
        // means that just the "visited twice" part of the message is checked.
        if (!c.error.empty()) {
            EXPECT_EQ(r.error, c.error) << c.name;
        } else {
            EXPECT_NE(r.error.find("visited twice"), std::string::npos) << c.name << ": " << r.error;
        }
    }
}

TEST_F(BerkeleyROTest, ChildPointingAtItsParent)
{
    // Enough records on 512-byte pages for a tree of three levels: root, internal pages, leaves.
    Records many;
    // A record takes at least 34 bytes: 7 for the key item, 23 for the value item and 4 for two
    // index slots. At most 14 fit in 486 bytes, so 3000 records need over 200 leaves. The
    // assertions on page types below confirm the depth.
    for (int i = 0; i < 3000; ++i) many[strprintf("%08x", i)] = strprintf("%040x", i);
    const fs::path file = File("deep.dat");
    LoadTool(file, many, 512, false);
    std::string bytes = ReadAll(file);
    ASSERT_EQ(ReadOnly(file).records, many);
    // Page 1, the outer root, starts at byte 512. Its second index slot, at 28, leads to the value
    // stored for "main", and 3 skips that item's length and type. This page number is big-endian
    // even in a little-endian file, while the root number at offset 88 of the inner meta page
    // follows the file's order.
    const uint32_t inner = Get32(bytes, 512 + Get16(bytes, 512 + 28) + 3, true);
    const uint32_t root = Get32(bytes, inner * 512 + 88, false);
    const auto first_child_at = [&](uint32_t page) { return page * size_t{512} + Get16(bytes, page * 512 + 26) + 4; };
    const uint32_t middle = Get32(bytes, first_child_at(root), false);
    ASSERT_EQ(uint8_t(bytes[root * 512 + 25]), 3) << "the root is an internal page";
    ASSERT_EQ(uint8_t(bytes[middle * 512 + 25]), 3) << "so is its first child";
    // The descent now runs from the root to the middle page and back to the root. The reader has
    // to notice the repeat, as following the pointers would otherwise go round without end.
    Put32(bytes, first_child_at(middle), root);
    WriteAll(File("case.dat"), bytes);
    const auto r = ReadOnly(File("case.dat"));
    EXPECT_EQ(r.status, DatabaseStatus::FAILED_LOAD);
    EXPECT_EQ(r.error, strprintf("Page %u visited twice", root));
}

TEST_F(BerkeleyROTest, HostileTreesAndItems)
{
    // Enough records on 512-byte pages for an internal root.
    Records many;
    for (int i = 0; i < 200; ++i) many[strprintf("%08x", i)] = strprintf("%040x", i);
    const fs::path file = File("tree.dat");
    LoadTool(file, many, 512, false);
    const std::string good = ReadAll(file);
    ASSERT_EQ(ReadOnly(file).records, many);
    const uint32_t inner = Get32(good, 512 + Get16(good, 512 + 28) + 3, true);
    const uint32_t root = Get32(good, inner * 512 + 88, false);
    ASSERT_EQ(uint8_t(good[root * 512 + 25]), 3) << "the root is an internal page";
    // The first index slot gives the internal item, and its child page number lies 4 bytes in. The
    // cases overwrite just this number.
    const size_t first_child = root * 512 + Get16(good, root * 512 + 26) + 4;

    // Page 1 counts as a repeat because the reader has already passed through the outer root on
    // its way to the inner tree.
    const struct {
        const char* name;
        uint32_t child;
        std::string error;
    } children[] = {
        {"itself", root, strprintf("Page %u visited twice", root)},
        {"the outer root", 1, "Page 1 visited twice"},
        {"past the end", 5000, "Page number is greater than database last page"},
    };
    for (const auto& c : children) {
        std::string bytes = good;
        Put32(bytes, first_child, c.child);
        WriteAll(File("case.dat"), bytes);
        const auto r = ReadOnly(File("case.dat"));
        EXPECT_EQ(r.status, DatabaseStatus::FAILED_LOAD) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
    }
    {
        std::string bytes = good;
        // The second child, found through the index slot at 28, is given the page number of the
        // first. No cycle arises, yet the shared page is still refused.
        Put32(bytes, root * 512 + Get16(good, root * 512 + 28) + 4, Get32(good, first_child, false));
        WriteAll(File("case.dat"), bytes);
        EXPECT_NE(ReadOnly(File("case.dat")).error.find("visited twice"), std::string::npos) << "two children share a page";
    }
    {
        std::string bytes = good;
        bytes[root * 512 + Get16(good, root * 512 + 26)] = char(0xff); // key length far past the page
        WriteAll(File("case.dat"), bytes);
        EXPECT_EQ(ReadOnly(File("case.dat")).error, "Internal record position not in page");
    }

    // One 64-KiB leaf whose index names one item many times: each inside the page, together
    // far more than it, which a reader that trusted them would copy into gigabytes.
    for (const auto& [entries, item_at, length] : {std::tuple<uint16_t, uint16_t, uint16_t>{30000, 60100, 5000},
                                                   std::tuple<uint16_t, uint16_t, uint16_t>{4, 40000, 20000}}) {
        // In the second file an item ends at 40000 + 3 + 20000 = 60003, inside the 65536-byte
        // page, but four of them would take 80012 bytes. In the first, the index ends at 26 + 2 *
        // 30000 = 60026, just below the item at 60100, which ends at 65103. A bounds check on one
        // item at a time would therefore accept both files.
        WriteAll(File("case.dat"), OverlappingItemsFile(65536, entries, item_at, length));
        const auto r = ReadOnly(File("case.dat"));
        EXPECT_EQ(r.status, DatabaseStatus::FAILED_LOAD) << entries;
        EXPECT_EQ(r.error, "Data record position not in page") << entries;
    }
}
