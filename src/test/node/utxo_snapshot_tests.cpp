/*
 * Pins the snapshot file format byte by byte, for the header reader, the body writer and the
 * Python reader that other tests lean on. Most tests write a file through
 * test_chain::WriteCoinsSnapshot into the fixture's directory, then compare its hex with a
 * hand-built string, or patch or cut its bytes and check what ReadHeader reports. Two tests drive
 * node::WriteSnapshotBody directly with a ListCoinsCursor, to reach unreadable records and the
 * interruption callback. Each test reuses the one `path`, so every write replaces the file before
 * it.
 */
#include <chainparams.h>
#include <key.h>
#include <node/utxo_snapshot.h>
#include <streams.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/snapshot_writer.h>
#include <test/util/tempdir.h>
#include <test/util/thrown_text.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Gives an empty vector for a file that cannot be opened as well as for an empty one, so a test
// that expects emptiness should know that the file was made.
std::vector<unsigned char> SnapshotFileBytes(const fs::path& path)
{
    std::ifstream f{path, std::ios::binary};
    return {std::istreambuf_iterator<char>(f), {}};
}

// Opening truncates, so shorter contents leave no tail of the earlier file. The bytes are flushed
// when the stream goes out of scope at the return.
void WriteSnapshotFileBytes(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream f{path, std::ios::binary};
    f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string SnapshotHex(const MessageStartChars& magic) { return HexStr(magic); }

std::vector<unsigned char> MagicBytes(const CChainParams& params)
{
    return {params.MessageStart().begin(), params.MessageStart().end()};
}

// A base hash whose display hex and internal order differ visibly.
uint256 SnapshotTestBase()
{
    uint256 h;
    h.SetHexDeprecated("00112233445566778899aabbccddeeff0102030405060708090a0b0c0d0e0f10");
    return h;
}
const uint256 SNAPSHOT_TEST_BASE{SnapshotTestBase()};
// The same 32 bytes as they lie in a file: the display form's last byte, 10, comes first.
const std::string SNAPSHOT_TEST_BASE_INTERNAL{"100f0e0d0c0b0a090807060504030201ffeeddccbbaa99887766554433221100"};

class SnapshotFileTest : public ::testing::Test
{
protected:
    ECC_Context ecc;
    test_util::TempDir dir;
    // Built from `dir`, so it must stay declared after it.
    fs::path path{dir.path() / "snapshot.dat"};
    std::unique_ptr<const CChainParams> main_params{CChainParams::Main()};
    std::unique_ptr<const CChainParams> regtest{CChainParams::RegTest({})};

    /** The header a node of this magic reads from the file, or what it throws; on success
     *  the position it leaves the file at. */
    std::string ReadHeader(const MessageStartChars& own_magic, node::SnapshotMetadata* out = nullptr, int64_t* pos = nullptr)
    {
        AutoFile file{fsbridge::fopen(path, "rb")};
        node::SnapshotMetadata metadata{own_magic};
        // Gives the exception's text, or "no error" when nothing is thrown, so that callers
        // compare one string for both outcomes.
        const std::string text{ThrownText<std::ios_base::failure>([&] { file >> metadata; })};
        if (out) {
            out->m_base_blockhash = metadata.m_base_blockhash;
            out->m_coins_count = metadata.m_coins_count;
        }
        if (pos) *pos = file.tell();
        return text;
    }
};

TEST_F(SnapshotFileTest, HeaderRoundTripsAndLeavesTheFileAtTheFirstGroup)
{
    // No coins, but a count whose eight bytes all differ, so the hex below shows its byte order:
    // 0x0102030405060708 lies in the file as 08 07 06 05 04 03 02 01.
    test_chain::WriteCoinsSnapshot(path, main_params->MessageStart(), SNAPSHOT_TEST_BASE, {}, 0x0102030405060708);
    EXPECT_EQ(HexStr(SnapshotFileBytes(path)),
              "7574786fff" "0200" + SnapshotHex(main_params->MessageStart()) + SNAPSHOT_TEST_BASE_INTERNAL + "0807060504030201");

    // A header alone says nothing of the body: eight "coins" are read by the coin reader.
    std::vector<unsigned char> bytes{SnapshotFileBytes(path)};
    // With a byte after the header the file is 52 long, so position 51 shows that the reader
    // stopped at the header's end and not merely at the end of the file. The 51 are 5 of magic, 2
    // of version, 4 of network, 32 of base hash and 8 of count.
    bytes.push_back(0xaa);
    WriteSnapshotFileBytes(path, bytes);
    node::SnapshotMetadata read{main_params->MessageStart()};
    int64_t pos{0};
    EXPECT_EQ(ReadHeader(main_params->MessageStart(), &read, &pos), "no error");
    EXPECT_EQ(read.m_base_blockhash, SNAPSHOT_TEST_BASE);
    EXPECT_EQ(read.m_coins_count, 0x0102030405060708u);
    EXPECT_EQ(pos, 51);
}

TEST_F(SnapshotFileTest, HeaderReaderRefusals)
{
    const auto custom_signet = CChainParams::SigNet({.challenge = std::vector<uint8_t>{0x51}});
    // The rows that expect the "unrecognized network" text for this signet's file hold only while
    // its magic matches no built-in chain, so the test stops here if it does.
    ASSERT_FALSE(GetNetworkForMagic(custom_signet->MessageStart()));
    const std::string unrecognized{
        "This snapshot has been created for an unrecognized network. This could be a custom signet, a new testnet or possibly caused by data corruption."};
    // One change to a valid main-chain header: `bytes` replace what lies at `offset`, and `node`
    // is the chain whose magic the reader is given. Empty `bytes` leave the file as it is, so that
    // only the reader differs.
    struct Row {
        const char* what;
        size_t offset;
        std::vector<unsigned char> bytes;
        // Borrowed from the unique_ptrs of the fixture and of this test, which outlive the rows.
        const CChainParams* node;
        std::string text;
    };
    // The offsets follow the header's layout: magic at 0 to 4, version at 5 and 6, network at 7 to
    // 10. The version is little-endian, so 02 01 is 2 + 256 = 258; a reader that looked at the low
    // byte alone would take it for the supported version 2.
    const std::vector<Row> rows{
        {"magic's last byte", 4, {0xfe}, main_params.get(),
         "Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are using an outdated snapshot format."},
        {"magic's first byte", 0, {'U'}, main_params.get(),
         "Invalid UTXO set snapshot magic bytes. Please check if this is indeed a snapshot file or if you are using an outdated snapshot format."},
        {"version 1", 5, {0x01, 0x00}, main_params.get(), "Version of snapshot 1 does not match any of the supported versions."},
        {"version 3", 5, {0x03, 0x00}, main_params.get(), "Version of snapshot 3 does not match any of the supported versions."},
        {"version 258", 5, {0x02, 0x01}, main_params.get(), "Version of snapshot 258 does not match any of the supported versions."},
        {"test-kiv file", 7, MagicBytes(*CChainParams::TestNet()),
         main_params.get(), "The network of the snapshot (test-kiv) does not match the network of this node (main-kiv)."},
        {"regtest file", 7, MagicBytes(*regtest), main_params.get(),
         "The network of the snapshot (regtest) does not match the network of this node (main-kiv)."},
        {"unknown magic", 7, {0xde, 0xad, 0xbe, 0xef}, main_params.get(), unrecognized},
        // A custom signet's magic is of no built-in chain: it still reads its own files,
        // names itself "signet" for a built-in chain's file, and calls the default signet's
        // file the other network it is.
        {"main-kiv file on a custom signet", 7, {}, custom_signet.get(),
         "The network of the snapshot (main-kiv) does not match the network of this node (signet)."},
        {"custom signet file on main-kiv", 7,
         MagicBytes(*custom_signet), main_params.get(), unrecognized},
        {"default signet file on a custom signet", 7,
         MagicBytes(*CChainParams::SigNet({})),
         custom_signet.get(), "The network of the snapshot (signet) does not match the network of this node (signet)."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Starts each row from a fresh valid file, so that one row's change does not carry over
        // into the next.
        test_chain::WriteCoinsSnapshot(path, main_params->MessageStart(), SNAPSHOT_TEST_BASE, {});
        std::vector<unsigned char> bytes{SnapshotFileBytes(path)};
        std::copy(row.bytes.begin(), row.bytes.end(), bytes.begin() + row.offset);
        WriteSnapshotFileBytes(path, bytes);
        EXPECT_EQ(ReadHeader(row.node->MessageStart()), row.text);
    }

    // A magic that belongs to no built-in chain is still accepted when it equals the reader's own.
    test_chain::WriteCoinsSnapshot(path, custom_signet->MessageStart(), SNAPSHOT_TEST_BASE, {});
    EXPECT_EQ(ReadHeader(custom_signet->MessageStart()), "no error");
}

TEST_F(SnapshotFileTest, EveryCutHeaderEndsInAReadFailure)
{
    test_chain::WriteCoinsSnapshot(path, regtest->MessageStart(), SNAPSHOT_TEST_BASE, {});
    const std::vector<unsigned char> whole{SnapshotFileBytes(path)};
    // With no coins the file is the header alone, so the loop below covers every proper prefix of
    // it, from the empty file to one byte short.
    ASSERT_EQ(whole.size(), node::SNAPSHOT_HEADER_SIZE);
    for (size_t size = 0; size < whole.size(); ++size) {
        WriteSnapshotFileBytes(path, std::vector<unsigned char>(whole.begin(), whole.begin() + size));
        // The reader is given the file's own magic, so no cut can be reported as a wrong network
        // in place of the failed read.
        EXPECT_EQ(ReadHeader(regtest->MessageStart()), "AutoFile::read: end of file") << size;
    }
}

// All 32 bytes are equal, so the txid looks the same in display and in file order: 0xaa gives 64
// times the letter a.
Txid SnapshotTestTxid(uint8_t fill) { return Txid::FromUint256(uint256{std::vector<unsigned char>(32, fill)}); }

TEST_F(SnapshotFileTest, BodyBytes)
{
    const CScript p2pkh{test_chain::ScriptFor(test_chain::OutputKind::P2PKH)};
    // A P2PKH script is 25 bytes, with its 20-byte hash at 3 to 22. The compressed form keeps a
    // type byte 00 and that hash, 21 bytes in all.
    const std::string p2pkh_compressed{"00" + HexStr(std::vector<unsigned char>(p2pkh.begin() + 3, p2pkh.begin() + 23))};
    const auto coin = [&](uint8_t fill, uint32_t n, CAmount value, int height, bool coinbase) {
        return std::pair{COutPoint{SnapshotTestTxid(fill), n}, Coin{CTxOut{value, p2pkh}, height, coinbase}};
    };
    const std::string header_prefix{"7574786fff0200" + SnapshotHex(regtest->MessageStart()) + SNAPSHOT_TEST_BASE_INTERNAL};
    struct Row {
        const char* what;
        std::vector<std::pair<COutPoint, Coin>> coins;
        // Amounts are compressed before they are written: 50 * COIN is 5 with nine zeros, so 1 +
        // (5 - 1) * 10 + 9 = 50, hex 32, and COIN becomes 9. Indexes are CompactSize: 300 takes fd
        // and two little-endian bytes, 0x10000 takes fe and four.
        std::string body;
    };
    const std::string txid_a(64, 'a'), txid_b(64, 'b');
    // A coin's code is twice its height, plus one for a coinbase. Height 127 gives 254, written
    // 807e; 128 with the coinbase bit gives 257, written 8101; 500000 with it gives 1000001,
    // written bc8341. The indexes 0, 2, 1 in the first group show that the writer keeps the
    // cursor's order and does not sort.
    const std::vector<Row> rows{
        {"no coins: the header alone", {}, ""},
        // One group of three in list order, each coin as VARINT code, VARINT compressed
        // amount, compressed script; a second txid starts a second group.
        {"group of three, then one",
         {coin(0xaa, 0, 0, 0, false), coin(0xaa, 2, 50 * COIN, 500000, true), coin(0xaa, 1, COIN, 127, false), coin(0xbb, 300, 1, 128, true)},
         txid_a + "03" + "00" + "00" + "00" + p2pkh_compressed + "02" + "bc8341" + "32" + p2pkh_compressed + "01" + "807e" + "09" +
             p2pkh_compressed + txid_b + "01" + "fd2c01" + "8101" + "01" + p2pkh_compressed},
        {"wide indexes", {coin(0xaa, 0x10000, 1, 1, false), coin(0xaa, 0xFFFFFFFF, 1, 1, false)},
         txid_a + "02" + "fe00000100" + "02" + "01" + p2pkh_compressed + "feffffffff" + "02" + "01" + p2pkh_compressed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test_chain::WriteCoinsSnapshot(path, regtest->MessageStart(), SNAPSHOT_TEST_BASE, row.coins);
        std::string count;
        // Spells out the header's count by hand, lowest byte first, so the check does not rest on
        // the serializer under test: four coins give 0400000000000000.
        for (int i = 0; i < 8; ++i) count += HexStr(std::vector<unsigned char>{static_cast<unsigned char>(row.coins.size() >> (8 * i))});
        EXPECT_EQ(HexStr(SnapshotFileBytes(path)), header_prefix + count + row.body);
    }
}

TEST_F(SnapshotFileTest, BodyWriterSkipsUnreadableRecordsAndNeverWritesAnEmptyGroup)
{
    const CScript script{CScript{} << OP_TRUE};
    const Coin c{CTxOut{1, script}, 1, false};
    // The first record unreadable: the next txid must not close a group of count 0.
    test_chain::ListCoinsCursor cursor{{{COutPoint{SnapshotTestTxid(0xaa), 0}, std::nullopt},
                                        {COutPoint{SnapshotTestTxid(0xbb), 0}, c},
                                        {COutPoint{SnapshotTestTxid(0xbb), 1}, std::nullopt},
                                        {COutPoint{SnapshotTestTxid(0xcc), 5}, c}}};
    uint64_t written{0};
    {
        // The inner scope closes the file, so that buffered bytes are on disk before they are read
        // back.
        AutoFile file{fsbridge::fopen(path, "wb")};
        written = node::WriteSnapshotBody(file, cursor);
    }
    // Two of the four records have a coin. The group of txid bb must therefore count 1, not 2, and
    // aa must not appear at all.
    EXPECT_EQ(written, 2u);
    // Code 02 for height 1 without coinbase, amount 01, then the script: its length 1 plus 6 makes
    // 07, followed by OP_TRUE, 51. No header precedes the groups here, as only the body writer
    // ran.
    const std::string coin_hex{"02" "01" "07" "51"};
    EXPECT_EQ(HexStr(SnapshotFileBytes(path)), std::string(64, 'b') + "01" "00" + coin_hex + std::string(64, 'c') + "01" "05" + coin_hex);
}

TEST_F(SnapshotFileTest, BodyWriterAsksForInterruptionEveryFiveThousandRecords)
{
    // Records 0, 5000, 10000, ... are each preceded by one call.
    for (const auto& [records, calls] : std::vector<std::pair<uint32_t, size_t>>{{0, 0}, {1, 1}, {5000, 1}, {5001, 2}, {10001, 3}}) {
        std::vector<test_chain::ListCoinsCursor::Entry> entries;
        // All records share one txid and differ in index, so the calls counted follow the records
        // and not the groups.
        for (uint32_t n = 0; n < records; ++n) entries.emplace_back(COutPoint{SnapshotTestTxid(1), n}, Coin{CTxOut{1, CScript{}}, 1, false});
        test_chain::ListCoinsCursor cursor{std::move(entries)};
        AutoFile file{fsbridge::fopen(path, "wb")};
        size_t asked{0};
        EXPECT_EQ(node::WriteSnapshotBody(file, cursor, [&] { ++asked; }), records);
        // The pairs sit on both sides of the step: 5000 records end before a second call is due,
        // 5001 reach record 5000 and make it two, and 10001 reach record 10000 and make it three.
        EXPECT_EQ(asked, calls) << records;
    }

    // A throwing callback stops the walk where it stands and passes through.
    test_chain::ListCoinsCursor cursor{{{COutPoint{SnapshotTestTxid(1), 0}, Coin{CTxOut{1, CScript{}}, 1, false}}}};
    AutoFile file{fsbridge::fopen(path, "wb")};
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { node::WriteSnapshotBody(file, cursor, [] { throw std::runtime_error("Shutting down"); }); }),
              "Shutting down");
    // Closed before the check, since bytes still in the buffer would make the file look empty
    // whatever the writer had done. Emptiness now shows that the callback ran before anything of
    // the first record was written.
    file.fclose();
    EXPECT_TRUE(SnapshotFileBytes(path).empty());
}

TEST_F(SnapshotFileTest, ReaderReportsEveryFieldWhereItLies)
{
    const CScript p2pkh{test_chain::ScriptFor(test_chain::OutputKind::P2PKH)};
    test_chain::WriteCoinsSnapshot(path, regtest->MessageStart(), SNAPSHOT_TEST_BASE,
                                   {{COutPoint{SnapshotTestTxid(0xaa), 300}, Coin{CTxOut{COIN, p2pkh}, 128, true}},
                                    {COutPoint{SnapshotTestTxid(0xbb), 0}, Coin{CTxOut{0, CScript{} << OP_TRUE}, 0, false}}});
    const std::map<std::string, test_chain::SnapshotField> fields{test_chain::SnapshotFieldOffsets(path)};
    // Each field starts where the one before it ends, except `coin`, which spans code, amount and
    // script without the index: 2 + 1 + 21 = 24 bytes from 87. Index 300 takes three bytes and
    // code 257 two, so the first coin also checks fields wider than one byte.
    const std::vector<std::tuple<std::string, size_t, size_t>> expected{
        {"magic", 0, 5}, {"version", 5, 2}, {"network", 7, 4}, {"base", 11, 32}, {"count", 43, 8},
        {"g0.txid", 51, 32}, {"g0.count", 83, 1}, {"c0.index", 84, 3}, {"c0.code", 87, 2}, {"c0.amount", 89, 1}, {"c0.script", 90, 21},
        {"c0.coin", 87, 24}, {"g1.txid", 111, 32}, {"g1.count", 143, 1}, {"c1.index", 144, 1}, {"c1.code", 145, 1},
        {"c1.amount", 146, 1}, {"c1.script", 147, 2}, {"c1.coin", 145, 4}};
    for (const auto& [name, offset, size] : expected) {
        // Stops the test on a missing name, as at() below would throw.
        ASSERT_TRUE(fields.contains(name)) << name;
        EXPECT_EQ(fields.at(name).offset, offset) << name;
        EXPECT_EQ(fields.at(name).size, size) << name;
    }
    // With every expected name found, equal sizes mean that the reader reported no other field.
    EXPECT_EQ(fields.size(), expected.size());
    EXPECT_EQ(SnapshotFileBytes(path).size(), 149u);

    // A file the reader refuses (one byte extra) is no base for changed bytes.
    std::vector<unsigned char> bytes{SnapshotFileBytes(path)};
    // The file is otherwise well formed, so the refusal comes from the trailing byte alone; it
    // reaches the test as the script's nonzero exit status.
    bytes.push_back(0);
    WriteSnapshotFileBytes(path, bytes);
    EXPECT_THROW(test_chain::SnapshotFieldOffsets(path), std::runtime_error);
}

} // namespace
