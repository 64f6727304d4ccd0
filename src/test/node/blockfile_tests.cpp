/*
 * Exercises node::BlockManager's block and undo files: how records are laid out, keyed, placed,
 * flushed and read back, checked against bytes and file lengths worked out here. A typical test
 * makes a manager, mines small blocks, passes them to Store, then hands the entries Store filled
 * in to WriteUndoDataForBlock, and reads through the manager or straight from the files. Store
 * takes cs_main itself, and the mutex is recursive, so callers may already hold it. Table tests
 * remove the previous row's records first, because files left in the shared directory change what
 * a new manager does. Tests that limit file or volume size run their work in a child process and
 * judge it by exit code.
 */
#include <chain.h>
#include <consensus/validation.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <streams.h>
#include <undo.h>
#include <util/replace_file.h>
#include <util/strencodings.h>

#include <test/node/blockfile_fixture.h>
#include <test/node/storage_fault_util.h>
#include <test/node/storage_test_util.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <test/util/log_messages.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace blockfile_test;

namespace {
// Shifts out the least significant byte first, whatever the host's byte order. 33554433 is
// 0x02000001 and becomes 01 00 00 02.
std::vector<uint8_t> BfLE32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Appends the parts in argument order with no separators or lengths, so the caller must spell out
// each header field itself.
std::vector<uint8_t> BfConcat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Hashes the data, then hashes the 32-byte digest again. Both vectors are sized beforehand because
// Finalize writes 32 bytes through a bare pointer.
std::vector<uint8_t> BfSha256d(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> once(32), twice(32);
    CSHA256().Write(data.data(), data.size()).Finalize(once.data());
    CSHA256().Write(once.data(), once.size()).Finalize(twice.data());
    return twice;
}

// The network's message start in the order it is written ahead of a record's size.
std::vector<uint8_t> BfMagic(const CChainParams& params)
{
    return {params.MessageStart().begin(), params.MessageStart().end()};
}

// The hash in its internal byte order, which is what gets hashed and stored; the usual hex text
// shows these bytes reversed.
std::vector<uint8_t> BfHashBytes(const uint256& h) { return {h.begin(), h.end()}; }

// The length the file system reports, independent of the manager's own counters. This overload
// throws if the file does not exist, so a missing file also fails the test.
uint64_t BfFileLength(const fs::path& p) { return std::filesystem::file_size(p); }

// Names directly inside dir, subdirectories included but not entered. Returning a set makes
// comparisons independent of directory iteration order and shows up leftovers as well as missing
// files.
std::set<std::string> BfEntries(const fs::path& dir)
{
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(fs::PathToString(e.path().filename()));
    return out;
}
} // namespace

// The records of both kinds byte for byte, under a random key and the zero key.
TEST_F(BlockFileFixture, RecordLayoutUnderTheStoredKey)
{
    for (const bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "random key" : "zero key");
        // Without this the second round would find the first round's random key, and a manager
        // with the key disabled refuses to start on one.
        std::filesystem::remove_all(BlocksDir());
        auto m = NewManager(Opts(/*blocks_xor=*/keyed), /*with_index=*/false);
        const CBlock b0{MinedTestBlock(uint256{}, 0, 0, params->GetConsensus())};
        // Four spends, of which those with odd t (1 and 3) carry a witness, so the stored bytes
        // cover both transaction encodings.
        const CBlock b1{MinedTestBlock(b0.GetHash(), 1, 4, params->GetConsensus())};
        CBlockIndex* e0{Store(*m, b0, 0)};
        CBlockIndex* e1{Store(*m, b1, 1)};
        const std::vector<uint8_t> s0{BlockBytes(b0)}, s1{BlockBytes(b1)};
        // A data position names the payload, not the record: 4 bytes of message start and 4 of
        // size come before it. If s0 is 200 bytes, record 0 fills offsets 0 to 207 and the payload
        // of the next starts at 208 + 8 = 216.
        EXPECT_EQ(e0->GetDataPos(), FlatFilePos(0, 8));
        EXPECT_EQ(e1->GetDataPos(), FlatFilePos(0, s0.size() + 16));
        EXPECT_EQ(m->m_blockfile_info[0].nBlockBytes, s0.size() + 8 + s1.size() + 8);

        const CBlockUndo undo{TestUndo(b1)};
        BlockValidationState state;
        {
            std::lock_guard<RecursiveMutex> lock(::cs_main);
            ASSERT_TRUE(m->WriteUndoDataForBlock(undo, state, *e1));
        }
        const std::vector<uint8_t> payload{Serialized(undo)};
        EXPECT_EQ(e1->GetUndoDataPos(), FlatFilePos(0, 8));
        // Undo records carry 8 bytes of header and a 32-byte checksum behind the payload, hence
        // 40. The checksum is not counted in the size field, as rev_expected below shows.
        EXPECT_EQ(m->m_blockfile_info[0].nUndoBytes, payload.size() + 40);

        // Taken from the file, not from the manager, so the bytes below are decoded independently
        // of the code under test.
        const std::vector<uint8_t> key{StoredKey(BlocksDir())};
        ASSERT_EQ(key.size(), 8u);
        EXPECT_EQ(key == std::vector<uint8_t>(8, 0), !keyed);

        const std::vector<uint8_t> blk_expected{
            BfConcat({BfMagic(*params), BfLE32(s0.size()), s0, BfMagic(*params), BfLE32(s1.size()), s1})};
        // The first 64 KiB are enough for both records and avoid loading the whole pre-allocated
        // file. Reading from offset 0 also matters for Unkeyed, whose key index is the offset in
        // the file modulo 8.
        const std::vector<uint8_t> stored_blk{FileBytes(BlkFile(0), 1 << 16)};
        // Must hold before the resize below: resize would pad a short file with zeros instead of
        // only cutting off the pre-allocated tail.
        ASSERT_GE(stored_blk.size(), blk_expected.size());
        std::vector<uint8_t> plain_blk{Unkeyed(stored_blk, key)};
        plain_blk.resize(blk_expected.size());
        EXPECT_EQ(plain_blk, blk_expected);

        // The checksum starts with the hash of the parent block, here b0, and then covers the
        // payload. The same undo bytes therefore do not verify under a different predecessor.
        const std::vector<uint8_t> checksum{BfSha256d(BfConcat({BfHashBytes(b0.GetHash()), payload}))};
        const std::vector<uint8_t> rev_expected{BfConcat({BfMagic(*params), BfLE32(payload.size()), payload, checksum})};
        std::vector<uint8_t> plain_rev{Unkeyed(FileBytes(RevFile(0), 1 << 16), key)};
        plain_rev.resize(rev_expected.size());
        EXPECT_EQ(plain_rev, rev_expected);

        // XOR with zero changes nothing, so here the file must equal the plain records without any
        // decoding.
        if (!keyed) {
            std::vector<uint8_t> raw{stored_blk};
            raw.resize(blk_expected.size());
            EXPECT_EQ(raw, blk_expected);
            // Files of a node that never had a key: no xor.dat, and they read back as they are.
            m.reset();
            std::filesystem::remove(BlocksDir() / "xor.dat");
            // A key is asked for, but the directory already holds block files and no key. The
            // manager must settle on the zero key, since a random one would turn the existing
            // plain records into noise.
            auto again = NewManager(Opts(/*blocks_xor=*/true), /*with_index=*/false);
            EXPECT_EQ(StoredKey(BlocksDir()), std::vector<uint8_t>(8, 0));
            CBlock read;
            ASSERT_TRUE(again->ReadBlockFromDisk(read, FlatFilePos(0, s0.size() + 16)));
            EXPECT_EQ(read.GetHash(), b1.GetHash());
        }
    }
}

// Blocks across small files with their undo data, the index written, and all of it read back
// by a new block manager.
TEST_F(BlockFileFixture, RoundTripAcrossFilesAndARestart)
{
    // Lives outside the inner scope so that the expected data outlasts the first manager. That
    // manager, with its open index database, is destroyed before the second one opens the same
    // path.
    StoredChain chain;
    {
        auto m = NewManager(Opts(true, /*fastprune=*/true));
        uint256 prev;
        for (int h = 0; h < 30; ++h) {
            // With 40 spends, half of them with a witness, a block takes roughly 5 kB. Thirty of
            // them come to about 150 kB, enough to spread over at least three of the small
            // fastprune files.
            chain.blocks.push_back(MinedTestBlock(prev, h, 40, params->GetConsensus()));
            prev = chain.blocks.back().GetHash();
            CBlockIndex* e{Store(*m, chain.blocks.back(), h)};
            ASSERT_TRUE(e->nStatus & BLOCK_HAVE_DATA);
            // The empty entry for the first block keeps undos indexed by height, as the read loop
            // below relies on.
            chain.undos.push_back(h == 0 ? CBlockUndo{} : TestUndo(chain.blocks.back()));
            if (h > 0) {
                BlockValidationState state;
                std::lock_guard<RecursiveMutex> lock(::cs_main);
                ASSERT_TRUE(m->WriteUndoDataForBlock(chain.undos.back(), state, *e));
                // Written once: a second call leaves the position alone.
                const FlatFilePos before{e->GetUndoDataPos()};
                // The byte count is compared as well as the position: a record appended a second
                // time would raise it even if the entry kept its old position.
                const unsigned int undo_bytes{m->m_blockfile_info[e->nFile].nUndoBytes};
                ASSERT_TRUE(m->WriteUndoDataForBlock(chain.undos.back(), state, *e));
                EXPECT_EQ(e->GetUndoDataPos(), before);
                EXPECT_EQ(m->m_blockfile_info[e->nFile].nUndoBytes, undo_bytes);
            }
        }
        EXPECT_GE(m->m_blockfile_info.size(), 3u);
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        // The files are flushed before the index that names positions in them is written, so the
        // index on disk does not run ahead of the data. 29 is the height of the last block.
        ASSERT_TRUE(m->FlushChainstateBlockFile(29));
        ASSERT_TRUE(m->WriteBlockIndexDB());
    }

    auto m = NewManager(Opts(true, true));
    {
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        ASSERT_TRUE(m->LoadBlockIndexDB(std::nullopt));
    }
    std::set<int> files;
    for (size_t h = 0; h < chain.blocks.size(); ++h) {
        SCOPED_TRACE(h);
        // The entry pointers from the first manager died with it, so the entries loaded from the
        // database are looked up again by hash.
        const CBlockIndex* e{m->LookupBlockIndex(chain.blocks[h].GetHash())};
        ASSERT_NE(e, nullptr);
        files.insert(e->nFile);
        CBlock block;
        ASSERT_TRUE(m->ReadBlockFromDisk(block, *e));
        // Compares full serializations, because the block hash covers only the header and so says
        // nothing about whether the witnesses survived.
        EXPECT_EQ(BlockBytes(block), BlockBytes(chain.blocks[h]));
        std::vector<uint8_t> raw;
        // The raw read hands back the stored payload without deserializing it, so it must match
        // the same bytes as the block that was parsed and serialized again.
        ASSERT_TRUE(m->ReadRawBlockFromDisk(raw, e->GetDataPos()));
        EXPECT_EQ(raw, BlockBytes(chain.blocks[h]));
        if (h == 0) continue;
        CBlockUndo undo;
        ASSERT_TRUE(m->UndoReadFromDisk(undo, *e));
        EXPECT_TRUE(SameUndo(undo, chain.undos[h]));
    }
    // Counts the file numbers held by the loaded entries, which shows that the reads above really
    // crossed file boundaries.
    EXPECT_GE(files.size(), 3u);
}

// A damaged record and the one error line its read writes.
TEST_F(BlockFileFixture, DamagedRecordsAreRefusedWithTheirErrorLine)
{
    // Selects which of the three read functions a row calls after the damage.
    enum class Read { BLOCK, UNDO, RAW };
    //! The record under test (entry e1, block size s, undo size u), its parent e0 and an unrelated entry.
    struct DamageCtx {
        // Gives the row functions access to the paths and key of the running test, as they capture
        // nothing themselves.
        BlockFileFixture& f;
        CBlockIndex& e1;
        CBlockIndex& e0;
        // A first block with a different hash from e0. Made e1's parent, it changes the hash that
        // enters the undo checksum while the file stays intact.
        CBlockIndex& stranger;
        size_t s;
        size_t u;
    };
    // One kind of damage and the read that must notice it. An empty line means the expected text
    // depends on hashes or bytes known only at run time; the end of the loop builds it, and for a
    // BLOCK row it also switches the read to e0.
    struct Row {
        const char* name;
        std::function<void(const DamageCtx&)> damage;
        Read read;
        FlatFilePos raw_pos; // for RAW
        std::string line;
    };
    // Both files start with the record under test, so block and undo payload alike begin right
    // behind the 8-byte header.
    const std::string at08{"FlatFilePos(nFile=0, nPos=8)"};
    // Offsets count from the start of the file. With u = 500 the last payload byte is at 507 and
    // the last checksum byte at 539. The last undo coin is a key-hash one, so flipping its final
    // byte still deserializes and is left to the checksum. Header byte 75 is the top byte of
    // nBits: 0x20 becomes 0x21, a target above the regtest limit, so the header check fails
    // whatever the hash is. Raw positions below 8 leave no room for a header in front.
    const std::vector<Row> rows{
        {"undo payload byte", [](const DamageCtx& c) { auto& f{c.f}; const size_t u{c.u}; FlipByte(f.RevFile(0), 8 + u - 1); },
         Read::UNDO, {}, "UndoReadFromDisk: Checksum mismatch at " + at08},
        {"undo checksum byte", [](const DamageCtx& c) { auto& f{c.f}; const size_t u{c.u}; FlipByte(f.RevFile(0), 8 + u + 31); },
         Read::UNDO, {}, "UndoReadFromDisk: Checksum mismatch at " + at08},
        {"wrong predecessor", [](const DamageCtx& c) { c.e1.pprev = &c.stranger; },
         Read::UNDO, {}, "UndoReadFromDisk: Checksum mismatch at " + at08},
        {"undo cut short", [](const DamageCtx& c) { auto& f{c.f}; const size_t u{c.u}; std::filesystem::resize_file(f.RevFile(0), 8 + u / 2); },
         Read::UNDO, {}, "UndoReadFromDisk: Deserialize or I/O error - AutoFile::read: end of file at " + at08},
        {"no undo data", [](const DamageCtx& c) { c.e1.nStatus &= ~BLOCK_HAVE_UNDO_DATA; },
         Read::UNDO, {}, "UndoReadFromDisk: OpenUndoFile failed for FlatFilePos(nFile=-1, nPos=0)"},
        {"block header byte", [](const DamageCtx& c) { auto& f{c.f}; FlipByte(f.BlkFile(0), 8 + 75); },
         Read::BLOCK, {}, "ReadBlockFromDisk: Errors in block header at " + at08},
        {"block cut short", [](const DamageCtx& c) { auto& f{c.f}; const size_t s{c.s}; std::filesystem::resize_file(f.BlkFile(0), 8 + s / 2); },
         Read::BLOCK, {}, "ReadBlockFromDisk: Deserialize or I/O error - AutoFile::read: end of file at " + at08},
        {"no block data", [](const DamageCtx& c) { c.e1.nStatus &= ~BLOCK_HAVE_DATA; },
         Read::BLOCK, {}, "ReadBlockFromDisk: OpenBlockFile failed for FlatFilePos(nFile=-1, nPos=0)"},
        {"entry of another block", [](const DamageCtx& c) { c.e0.nFile = 0; c.e0.nBlockDataPos = 8; c.e0.nStatus |= BLOCK_HAVE_DATA; },
         Read::BLOCK, {}, ""},
        {"raw at offset 0", [](const DamageCtx&) {}, Read::RAW, FlatFilePos(0, 0),
         "ReadRawBlockFromDisk: OpenBlockFile failed for FlatFilePos(nFile=0, nPos=0)"},
        {"raw at offset 7", [](const DamageCtx&) {}, Read::RAW, FlatFilePos(0, 7),
         "ReadRawBlockFromDisk: OpenBlockFile failed for FlatFilePos(nFile=0, nPos=7)"},
        {"raw in a missing file", [](const DamageCtx&) {}, Read::RAW, FlatFilePos(3, 8),
         "ReadRawBlockFromDisk: OpenBlockFile failed for FlatFilePos(nFile=3, nPos=8)"},
        {"raw not after a message start", [](const DamageCtx&) {}, Read::RAW, FlatFilePos(0, 9), ""},
        {"raw size above the limit",
         [](const DamageCtx& c) { auto& f{c.f};
             const std::vector<uint8_t> key{StoredKey(f.BlocksDir())};
             // One more than the largest accepted size, 33554432 (32 MiB), so the row tests the
             // exact boundary.
             std::vector<uint8_t> size{BfLE32(33554433)};
             // The size field occupies file offsets 4 to 7 and is stored keyed, so byte i needs
             // key byte 4 + i. Written plain, it would decode to some other number under a random
             // key.
             for (size_t i = 0; i < 4; ++i) size[i] ^= key[(4 + i) % 8];
             PatchFile(f.BlkFile(0), 4, size);
         },
         Read::RAW, FlatFilePos(0, 8),
         "ReadRawBlockFromDisk: Block data is larger than maximum deserialization size for " + at08 + ": 33554433 versus 33554432"},
        {"raw cut short", [](const DamageCtx& c) { auto& f{c.f}; const size_t s{c.s}; std::filesystem::resize_file(f.BlkFile(0), 8 + s - 1); },
         Read::RAW, FlatFilePos(0, 8), "ReadRawBlockFromDisk: Read from block file failed: AutoFile::read: end of file for " + at08},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Fresh files under the key of the first row: a stored key needs no new sync.
        for (const fs::path& p : {BlkFile(0), RevFile(0)}) std::filesystem::remove(p);
        auto m = NewManager(Opts(), /*with_index=*/false);
        const CBlock b0{MinedTestBlock(uint256{}, 0, 0, params->GetConsensus())};
        CBlock b1{MinedTestBlock(b0.GetHash(), 1, 3, params->GetConsensus())};
        // Held for the rest of the row, since entries are added, changed by hand and read below.
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        // The first record in each file is the one under test.
        CBlockIndex* best{nullptr};
        // b0 gets an entry but is never saved, which leaves offset 8 free for b1. It is added
        // first so that b1's entry can be linked to its parent, whose hash the undo checksum
        // needs.
        CBlockIndex* e0{m->AddToBlockIndex(b0, best)};
        CBlockIndex* e1{m->AddToBlockIndex(b1, best)};
        // One spend instead of none gives this block another merkle root, and so another hash than
        // b0's.
        CBlockIndex* stranger{m->AddToBlockIndex(MinedTestBlock(uint256{}, 0, 1, params->GetConsensus()), best)};
        const FlatFilePos pos{m->SaveBlockToDisk(b1, 1)};
        ASSERT_EQ(pos, FlatFilePos(0, 8));
        // The steps Store would do, spelled out because b1 has to be saved without b0 in front of
        // it. The undo write below depends on the entry's file number.
        e1->nFile = 0;
        e1->nBlockDataPos = 8;
        e1->nStatus |= BLOCK_HAVE_DATA;
        const CBlockUndo undo{TestUndo(b1)};
        BlockValidationState state;
        ASSERT_TRUE(m->WriteUndoDataForBlock(undo, state, *e1));
        // Intact first: the damage alone makes the read fail.
        CBlock block;
        CBlockUndo read_undo;
        std::vector<uint8_t> raw;
        ASSERT_TRUE(m->ReadBlockFromDisk(block, *e1));
        ASSERT_TRUE(m->UndoReadFromDisk(read_undo, *e1));

        row.damage(DamageCtx{*this, *e1, *e0, *stranger, BlockBytes(b1).size(), Serialized(undo).size()});
        // Capturing starts after the intact reads and the damage, so the only lines collected come
        // from the one read below.
        LogCapture log;
        bool ok{true};
        std::string prefix;
        switch (row.read) {
        case Read::BLOCK:
            // The row with an empty line reads through e0, which its damage pointed at b1's
            // record. That record is valid in itself, so only the comparison with the entry's hash
            // can refuse it.
            ok = m->ReadBlockFromDisk(block, row.line.empty() ? *e0 : *e1);
            prefix = "ReadBlockFromDisk: ";
            break;
        case Read::UNDO:
            ok = m->UndoReadFromDisk(read_undo, *e1);
            prefix = "UndoReadFromDisk: ";
            break;
        case Read::RAW:
            ok = m->ReadRawBlockFromDisk(raw, row.raw_pos);
            prefix = "ReadRawBlockFromDisk: ";
            break;
        }
        EXPECT_FALSE(ok);
        std::string expected{row.line};
        if (expected.empty() && row.read == Read::BLOCK) {
            expected = "ReadBlockFromDisk: GetHash() doesn't match index for " + e0->ToString() + " at " + at08;
        } else if (expected.empty()) {
            // For position 9 the reader expects the header at offset 1, so it takes bytes 1 to 4
            // as the message start: the last three bytes of the real one and the first byte of the
            // size. The end iterator at 5 is exclusive.
            std::vector<uint8_t> got_magic{Unkeyed(FileBytes(BlkFile(0), 8), StoredKey(BlocksDir()))};
            got_magic = std::vector<uint8_t>(got_magic.begin() + 1, got_magic.begin() + 5);
            expected = "ReadRawBlockFromDisk: Block magic mismatch for FlatFilePos(nFile=0, nPos=9): " + HexStr(got_magic) +
                       " versus expected " + HexStr(BfMagic(*params));
        }
        // Comparing whole vectors demands exactly one line with this prefix; a second error for
        // the same read would fail too.
        EXPECT_EQ(test_util::MessagesFrom(log, prefix), std::vector<std::string>{expected + "\n"});
    }
}

// Where the key comes from, what xor.dat holds afterwards, and the line that reports it.
TEST_F(BlockFileFixture, KeySetUpCases)
{
    const std::vector<uint8_t> zero(8, 0);
    const std::vector<uint8_t> stored_random{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    // What the key must be after a successful start: different from zero, all zero, or the bytes
    // the file held before. Rows that expect an error never get as far as this check.
    enum class Key { RANDOM, ZERO, STORED };
    // prepare fills an empty blocks directory before the manager is constructed; error is the
    // complete exception text.
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        bool blocks_xor;
        Key key;
        std::string error; // empty: constructs
    };
    const fs::path xor_path{BlocksDir() / "xor.dat"};
    const std::string path_text{fs::PathToString(xor_path)};
    // An existing xor.dat decides first, and it is refused if it holds a nonzero key while the key
    // is disabled. Without one, a random key is chosen only when keys are enabled and the
    // directory is empty. An unrelated notes.txt is enough to count as used, but a leftover
    // xor.dat.new is not, because a start that stopped while storing its key has not written
    // blocks yet.
    const std::vector<Row> rows{
        {"fresh directory", [](const fs::path&) {}, true, Key::RANDOM, ""},
        {"fresh directory, key disabled", [](const fs::path&) {}, false, Key::ZERO, ""},
        {"blocks without a key", [](const fs::path& d) { WriteFileBytes(d / "blk00000.dat", {1, 2, 3}); }, true, Key::ZERO, ""},
        {"blocks without a key, key disabled", [](const fs::path& d) { WriteFileBytes(d / "blk00000.dat", {1, 2, 3}); }, false, Key::ZERO, ""},
        {"an unrelated file", [](const fs::path& d) { WriteFileBytes(d / "notes.txt", {'x'}); }, true, Key::ZERO, ""},
        {"stored key", [&](const fs::path& d) { WriteFileBytes(d / "xor.dat", stored_random); }, true, Key::STORED, ""},
        {"stored zero key, key disabled", [&](const fs::path& d) { WriteFileBytes(d / "xor.dat", zero); }, false, Key::STORED, ""},
        {"stored key, key disabled", [&](const fs::path& d) { WriteFileBytes(d / "xor.dat", stored_random); }, false, Key::STORED,
         "The blocksdir XOR-key can not be disabled when a random key was already stored! Stored key: '0123456789abcdef', stored path: '" +
             path_text + "'."},
        // The key file is only ever put in place whole: a short one is named as the damage it is.
        {"stored key too short", [](const fs::path& d) { WriteFileBytes(d / "xor.dat", {1, 2, 3}); }, true, Key::STORED,
         "The blocksdir XOR-key file '" + path_text + "' holds 3 bytes, not 8"},
        {"a temporary key of a stopped start", [](const fs::path& d) { WriteFileBytes(d / "xor.dat.new", {}); }, true, Key::RANDOM, ""},
        {"a directory in the way", [](const fs::path& d) { std::filesystem::create_directories(d / "xor.dat"); }, true, Key::STORED,
         "AutoFile::read: fread failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(BlocksDir());
        std::filesystem::create_directories(BlocksDir());
        row.prepare(BlocksDir());
        // Tells a key file from the row that puts a directory at that path, which cannot be read
        // into bytes.
        const bool was_file{std::filesystem::is_regular_file(xor_path)};
        const std::vector<uint8_t> before{was_file ? FileBytes(xor_path) : std::vector<uint8_t>{}};
        LogCapture log;
        std::unique_ptr<node::BlockManager> m;
        std::string error;
        try {
            m = std::make_unique<node::BlockManager>(interrupt, Opts(row.blocks_xor));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.error);
        // Checked before the early exit, so a refused start must leave the stored key untouched as
        // well.
        if (was_file) {
            EXPECT_EQ(FileBytes(xor_path), before);
        }
        if (!m) continue;

        const std::vector<uint8_t> key{StoredKey(BlocksDir())};
        ASSERT_EQ(key.size(), 8u);
        // The key in memory and the key on disk have to agree, or records written now would be
        // unreadable after a restart.
        EXPECT_EQ(std::vector<uint8_t>(UCharCast(m->m_block_xor_key.data()), UCharCast(m->m_block_xor_key.data()) + 8), key);
        switch (row.key) {
        case Key::RANDOM: EXPECT_NE(key, zero); break;
        case Key::ZERO: EXPECT_EQ(key, zero); break;
        case Key::STORED: EXPECT_EQ(key, before); break;
        }
        EXPECT_EQ(test_util::MessagesFrom(log, "Using obfuscation key"),
                  std::vector<std::string>{"Using obfuscation key for blocksdir *.dat files (" + fs::PathToString(BlocksDir()) + "): '" +
                                           HexStr(key) + "'\n"});
        // The next start reads the same key and leaves the file alone.
        m.reset();
        // Uses the row's own setting again. For a disabled key this covers reading back the zero
        // key that the first start stored.
        const node::BlockManager again{interrupt, Opts(row.blocks_xor)};
        EXPECT_EQ(StoredKey(BlocksDir()), key);
        EXPECT_EQ(std::vector<uint8_t>(UCharCast(again.m_block_xor_key.data()), UCharCast(again.m_block_xor_key.data()) + 8), key);
    }
}

// A key file that cannot be written whole leaves nothing behind and stops the start.
TEST_F(BlockFileFixture, KeyThatDoesNotReachTheDiskStopsTheStart)
{
    std::filesystem::create_directories(BlocksDir());
    // Runs inside child processes, where a failed gtest expectation would not reach the parent, so
    // each outcome has its own code: 10 if the start succeeded, 11 for a different message, 12 if
    // a key file was left in place.
    const auto construct_fails = [this]() -> int {
        try {
            node::BlockManager m{interrupt, Opts()};
            return 10;
        } catch (const std::exception& e) {
            // Only the beginning is compared, because the path and the reason follow it.
            if (std::string(e.what()).find("Failed to write the blocksdir XOR-key to '") != 0) return 11;
        }
        if (std::filesystem::exists(BlocksDir() / "xor.dat")) return 12;
        return 0;
    };
    // Four bytes is half a key, so the write breaks off partway. Code 13 means that some other
    // file, such as a temporary one, stayed behind.
    EXPECT_EQ(test_util::RunUnderFileSizeLimit(4, [&] {
                  const int code{construct_fails()};
                  return code ? code : BfEntries(BlocksDir()).empty() ? 0 : 13;
              }),
              0);
    // Mounting a file system needs root; for other users this half of the test is skipped.
    if (geteuid() == 0) {
        const int code{storage_test::RunInChild([&] {
            // A 64 KiB volume is filled up before the start, so here the write fails for lack of
            // space and not because of a limit on the file. Afterwards the filler must be the only
            // entry.
            if (!storage_test::MountPrivateTmpfs(BlocksDir(), 64 << 10)) return false;
            if (!storage_test::FillVolume(BlocksDir() / "filler", 0)) return false;
            return construct_fails() == 0 && BfEntries(BlocksDir()) == std::set<std::string>{"filler"};
        })};
        EXPECT_TRUE(WIFEXITED(code) && WEXITSTATUS(code) == 0);
    }
    // Nothing of the children is left, and a normal start stores the key.
    EXPECT_TRUE(BfEntries(BlocksDir()).empty());
    { node::BlockManager m{interrupt, Opts()}; }
    EXPECT_EQ(StoredKey(BlocksDir()).size(), 8u);
}

// A start killed at any point of storing a new key leaves the key absent or whole, and the
// next start comes up with a random key and nothing left over.
TEST_F(BlockFileFixture, KeyStoreKilledAtAnyStepRestartsCleanly)
{
    using S = util::ReplaceStep;
    // Each step gets a fresh directory and a child of its own, so no key from an earlier round can
    // hide a failure.
    for (const S kill_at : {S::Open, S::Write, S::Sync, S::Close, S::Rename}) {
        SCOPED_TRACE(static_cast<int>(kill_at));
        std::filesystem::remove_all(BlocksDir());
        std::filesystem::create_directories(BlocksDir());
        // Lets the child report that it has reached the step, so the kill does not depend on
        // timing.
        int reached[2];
        ASSERT_EQ(pipe(reached), 0);
        // Output still buffered at the fork would exist in both processes and could be printed
        // twice.
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(reached[0]);
            // At the chosen step the child says so and waits for the parent's kill.
            util::g_replace_file_hook = [&](S step, const fs::path&) {
                // Steps before the chosen one run through normally, so the directory is in the
                // state a real start would have left by then.
                if (step != kill_at) return;
                if (write(reached[1], "k", 1) != 1) _exit(20);
                // pause returns after a handled signal, hence the loop: the child must not go on
                // storing the key before SIGKILL arrives.
                for (;;) pause();
            };
            try {
                node::BlockManager m{interrupt, Opts()};
            } catch (...) {
            }
            // Reached only if the hook never stopped at kill_at. _exit keeps the child from
            // returning into the test runner and running the remaining tests a second time.
            _exit(21);
        }
        // With the parent's copy of the write end closed, a child that dies early makes the read
        // below return 0. Left open, it would block that read for good.
        close(reached[1]);
        char c = 0;
        EXPECT_EQ(read(reached[0], &c, 1), 1);
        close(reached[0]);
        kill(pid, SIGKILL);
        int status = 0;
        // Until it is reaped here the child keeps its pid, so the kill above cannot hit an
        // unrelated process even if the child has already exited.
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Exit codes 20 and 21 fail here, which separates a kill at the chosen step from a child
        // that ended by itself.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        std::unique_ptr<node::BlockManager> again;
        EXPECT_NO_THROW(again = std::make_unique<node::BlockManager>(interrupt, Opts()));
        // The exact set also proves that a temporary file from the killed start was removed or
        // replaced.
        EXPECT_EQ(BfEntries(BlocksDir()), std::set<std::string>{"xor.dat"});
        const std::vector<uint8_t> key{StoredKey(BlocksDir())};
        EXPECT_EQ(key.size(), 8u);
        EXPECT_NE(key, std::vector<uint8_t>(8, 0));
    }
}

// Where records go, when files are finalised (lengths from stat) and what a full disk does.
TEST_F(BlockFileFixture, PlacementAndFinalisingCases)
{
    using node::MAX_BLOCKFILE_SIZE;
    constexpr uint64_t t{1700000000};
    // run receives the fixture and the manager as arguments because the table's lambdas capture
    // nothing.
    struct Row {
        const char* name;
        bool fastprune;
        std::function<void(BlockFileFixture&, node::BlockManager&)> run;
    };
    const std::vector<Row> rows{
        {"first record at the start of file 0, then up to the limit", false,
         [](BlockFileFixture& f, node::BlockManager& m) {
             // FindNextBlockPos reserves space and returns the start of the record, so the first
             // result is offset 0. The positions SaveBlockToDisk returns lie 8 bytes further on.
             EXPECT_EQ(m.FindNextBlockPos(1000, 0, t), FlatFilePos(0, 0));
             // Setting the counter stands in for writing a full-size file. Adding 1000 bytes gives
             // exactly the limit minus 1, the largest size a file may reach.
             m.m_blockfile_info[0].nBlockBytes = MAX_BLOCKFILE_SIZE - 1001;
             EXPECT_EQ(m.FindNextBlockPos(1000, 1, t), FlatFilePos(0, MAX_BLOCKFILE_SIZE - 1001));
             EXPECT_EQ(m.m_blockfile_info[0].nBlockBytes, MAX_BLOCKFILE_SIZE - 1);
             EXPECT_EQ(m.m_blockfile_info[0].nBlockCount, 2u);
             // One byte more would reach the limit exactly: the next file.
             EXPECT_EQ(m.FindNextBlockPos(1, 2, t), FlatFilePos(1, 0));
             // Moving on finalises file 0, which leaves its length equal to its used bytes instead
             // of a whole pre-allocated chunk.
             EXPECT_EQ(BfFileLength(f.BlkFile(0)), MAX_BLOCKFILE_SIZE - 1);
             EXPECT_EQ(m.m_blockfile_cursors[node::NORMAL]->file_num, 1);
         }},
        {"a record one byte short of the limit stays", false,
         [](BlockFileFixture&, node::BlockManager& m) {
             m.m_blockfile_info.resize(1);
             // 500 bytes remain and 499 are asked for: the file ends at the limit minus 1 and is
             // still accepted. No block was placed before, so the file's entry had to be created
             // first.
             m.m_blockfile_info[0].nBlockBytes = MAX_BLOCKFILE_SIZE - 500;
             EXPECT_EQ(m.FindNextBlockPos(499, 1, t), FlatFilePos(0, MAX_BLOCKFILE_SIZE - 500));
         }},
        {"fastprune: a 70,000-byte record has a file of its own", true,
         [](BlockFileFixture&, node::BlockManager& m) {
             // The record is larger than a small file normally gets, yet an empty file must take
             // it, or no file ever could. The next large record does not fit behind it, and
             // neither does the 1000-byte one, which opens file 2 where the following record joins
             // it at offset 1000.
             EXPECT_EQ(m.FindNextBlockPos(70000, 0, t), FlatFilePos(0, 0));
             EXPECT_EQ(m.FindNextBlockPos(70000, 1, t), FlatFilePos(1, 0));
             EXPECT_EQ(m.FindNextBlockPos(1000, 2, t), FlatFilePos(2, 0));
             EXPECT_EQ(m.FindNextBlockPos(1000, 3, t), FlatFilePos(2, 1000));
         }},
        {"the assumed cursor starts beyond the highest file", false,
         [](BlockFileFixture&, node::BlockManager& m) {
             // Heights from 10 upwards now belong to the assumed chainstate and lower ones to the
             // normal one. Clearing its cursor makes the first such block set it up again.
             m.m_snapshot_height = 10;
             m.m_blockfile_cursors[node::ASSUMED].reset();
             EXPECT_EQ(m.FindNextBlockPos(100, 5, t), FlatFilePos(0, 0));
             LogCapture log;
             // The cursor line is written only with this category enabled. The logger is shared by
             // the whole process, so the row switches the category off again at its end.
             ASSERT_TRUE(LogInstance().EnableCategory("blockstorage"));
             EXPECT_EQ(m.FindNextBlockPos(100, 10, t), FlatFilePos(1, 0));
             EXPECT_EQ(test_util::MessagesFrom(log, "[assumed]"),
                       std::vector<std::string>{"[assumed] initializing blockfile cursor to BlockfileCursor(file_num=1, undo_height=0)\n"});
             // With file 0 nearly full the normal cursor must skip file 1, which the assumed
             // cursor is using, and go to file 2. Height 11 then continues in file 1 behind the
             // 100 bytes already there, so the two ranges never share a file.
             m.m_blockfile_info[0].nBlockBytes = MAX_BLOCKFILE_SIZE - 10;
             EXPECT_EQ(m.FindNextBlockPos(100, 6, t), FlatFilePos(2, 0));
             EXPECT_EQ(m.FindNextBlockPos(100, 11, t), FlatFilePos(1, 100));
             ASSERT_TRUE(LogInstance().DisableCategory("blockstorage"));
         }},
        {"undo caught up: both files finalised on the move", true,
         [](BlockFileFixture& f, node::BlockManager& m) {
             std::lock_guard<RecursiveMutex> lock(::cs_main);
             const CBlock b0{MinedTestBlock(uint256{}, 0, 2, f.params->GetConsensus())};
             const CBlock b1{MinedTestBlock(b0.GetHash(), 1, 2, f.params->GetConsensus())};
             f.Store(m, b0, 0);
             CBlockIndex* e1{f.Store(m, b1, 1)};
             BlockValidationState state;
             ASSERT_TRUE(m.WriteUndoDataForBlock(TestUndo(b1), state, *e1));
             // b1 is the highest block in file 0, so with its undo data written the undo side has
             // caught up, and the move below may finalise both files.
             EXPECT_EQ(m.m_blockfile_cursors[node::NORMAL]->undo_height, 1);
             EXPECT_EQ(m.FindNextBlockPos(65000, 2, 0), FlatFilePos(1, 0));
             EXPECT_EQ(BfFileLength(f.BlkFile(0)), m.m_blockfile_info[0].nBlockBytes);
             EXPECT_EQ(BfFileLength(f.RevFile(0)), m.m_blockfile_info[0].nUndoBytes);
         }},
        {"undo behind: the undo file waits for the highest block", true,
         [](BlockFileFixture& f, node::BlockManager& m) {
             std::lock_guard<RecursiveMutex> lock(::cs_main);
             const CBlock b0{MinedTestBlock(uint256{}, 0, 2, f.params->GetConsensus())};
             const CBlock b1{MinedTestBlock(b0.GetHash(), 1, 2, f.params->GetConsensus())};
             const CBlock b2{MinedTestBlock(b1.GetHash(), 2, 2, f.params->GetConsensus())};
             f.Store(m, b0, 0);
             CBlockIndex* e1{f.Store(m, b1, 1)};
             CBlockIndex* e2{f.Store(m, b2, 2)};
             // 65000 bytes do not fit behind the three blocks, so the cursor moves on while no
             // undo data has been written. The block file is trimmed at once.
             EXPECT_EQ(m.FindNextBlockPos(65000, 3, 0), FlatFilePos(1, 0));
             EXPECT_EQ(BfFileLength(f.BlkFile(0)), m.m_blockfile_info[0].nBlockBytes);
             BlockValidationState state;
             ASSERT_TRUE(m.WriteUndoDataForBlock(TestUndo(b1), state, *e1));
             // Height 1 is below the file's highest block, 2, so more undo data is still to come
             // and the file keeps its full pre-allocated chunk. Trimming it now would only mean
             // allocating again.
             EXPECT_EQ(BfFileLength(f.RevFile(0)), node::UNDOFILE_CHUNK_SIZE);
             // This is the undo data of the file's highest block, which completes the file and
             // triggers the trimming that was put off.
             ASSERT_TRUE(m.WriteUndoDataForBlock(TestUndo(b2), state, *e2));
             EXPECT_EQ(BfFileLength(f.RevFile(0)), m.m_blockfile_info[0].nUndoBytes);
             // Not the current file's cursor: its undo height stays.
             EXPECT_EQ(m.m_blockfile_cursors[node::NORMAL]->undo_height, 0);
         }},
        {"flushing before any block touches no file", false,
         [](BlockFileFixture& f, node::BlockManager& m) {
             EXPECT_TRUE(m.FlushBlockFile(0, true, true));
             EXPECT_EQ(BfEntries(f.BlocksDir()), (std::set<std::string>{"index", "xor.dat"}));
         }},
        {"a known block that ends inside the used part", false,
         [](BlockFileFixture& f, node::BlockManager& m) {
             const CBlock b{MinedTestBlock(uint256{}, 7, 1, f.params->GetConsensus())};
             m.m_blockfile_info.resize(1);
             m.m_blockfile_info[0].nBlockBytes = 5000;
             // The block takes a little over 200 bytes, so from offset 100 it ends far below 5000.
             // The used size must stay at the larger value while count, heights and times still
             // take the block in.
             m.UpdateBlockInfo(b, 7, FlatFilePos(0, 100));
             EXPECT_EQ(m.m_blockfile_info[0].nBlockBytes, 5000u);
             EXPECT_EQ(m.m_blockfile_info[0].nBlockCount, 1u);
             EXPECT_EQ(m.m_blockfile_info[0].nFirstHeight, 7u);
             EXPECT_EQ(m.m_blockfile_info[0].nLastTime, b.nTime);
             // Beyond the used part it grows the file and moves the cursor on.
             m.UpdateBlockInfo(b, 8, FlatFilePos(2, 100));
             // The position passed in already points at the payload, so only the block's own size
             // is added and no 8-byte header.
             EXPECT_EQ(m.m_blockfile_info[2].nBlockBytes, 100 + BlockBytes(b).size());
             EXPECT_EQ(m.m_blockfile_cursors[node::NORMAL]->file_num, 2);
             EXPECT_TRUE(m.m_dirty_files.count(0) && m.m_dirty_files.count(2));
         }},
        {"no room for a block", false,
         [](BlockFileFixture& f, node::BlockManager& m) {
             // Replaces the free-space query, so the shortage is found while reserving space,
             // before any record is written.
             m.m_available_space = [](const fs::path&) { return uint64_t{0}; };
             const CBlock b{MinedTestBlock(uint256{}, 0, 1, f.params->GetConsensus())};
             LogCapture log;
             std::lock_guard<RecursiveMutex> lock(::cs_main);
             EXPECT_TRUE(m.SaveBlockToDisk(b, 0).IsNull());
             EXPECT_EQ(f.notifications.fatal, std::vector<std::string>{"Disk space is too low!"});
             EXPECT_EQ(test_util::MessagesFrom(log, "SaveBlockToDisk"), std::vector<std::string>{"SaveBlockToDisk: FindNextBlockPos failed\n"});
             // The reservation stays counted.
             EXPECT_EQ(m.m_blockfile_info[0].nBlockBytes, BlockBytes(b).size() + 8);
         }},
        {"no room for undo data", false,
         [](BlockFileFixture& f, node::BlockManager& m) {
             m.m_available_space = [](const fs::path&) { return uint64_t{0}; };
             // Undo space is reserved in a file that already has an entry, and no block was stored
             // here to create one.
             m.m_blockfile_info.resize(1);
             BlockValidationState state;
             FlatFilePos pos;
             EXPECT_FALSE(m.FindUndoPos(state, 0, pos, 100));
             EXPECT_TRUE(state.IsError());
             EXPECT_EQ(state.GetRejectReason(), "Disk space is too low!");
             EXPECT_EQ(f.notifications.fatal, std::vector<std::string>{"Disk space is too low!"});
             // As with blocks, the count is raised before the space check and is not taken back
             // when that check fails.
             EXPECT_EQ(m.m_blockfile_info[0].nUndoBytes, 100u);
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(BlocksDir());
        // The recorder belongs to the fixture and outlives each row's manager, so messages from
        // the two no-room rows would otherwise show up in later ones. Flush errors are not
        // expected from any row.
        notifications.fatal.clear();
        auto m = NewManager(Opts(true, row.fastprune));
        row.run(*this, *m);
        EXPECT_TRUE(notifications.flush.empty());
    }
}

// Undo data for a file that is no longer current is synced by the chainstate flush; a sync
// that fails is reported and stays pending.
TEST_F(BlockFileFixture, ChainstateFlushSyncsUndoOfOlderFiles)
{
    auto m = NewManager(Opts(true, /*fastprune=*/true));
    std::lock_guard<RecursiveMutex> lock(::cs_main);
    const CBlock b0{MinedTestBlock(uint256{}, 0, 2, params->GetConsensus())};
    const CBlock b1{MinedTestBlock(b0.GetHash(), 1, 2, params->GetConsensus())};
    const CBlock b2{MinedTestBlock(b1.GetHash(), 2, 2, params->GetConsensus())};
    Store(*m, b0, 0);
    CBlockIndex* e1{Store(*m, b1, 1)};
    Store(*m, b2, 2);
    // Too big for the rest of file 0, this reservation makes file 1 current while file 0 still
    // lacks its undo data.
    ASSERT_EQ(m->FindNextBlockPos(65000, 3, 0), FlatFilePos(1, 0));
    ASSERT_TRUE(m->FlushChainstateBlockFile(3));
    EXPECT_TRUE(m->m_unsynced_block_files.empty());

    // Below file 0's highest height: written, not finalised, and not part of the current pair.
    BlockValidationState state;
    // b1 has height 1 and file 0 goes up to 2, so this write does not finalise the undo file and
    // its sync remains outstanding.
    ASSERT_TRUE(m->WriteUndoDataForBlock(TestUndo(b1), state, *e1));
    EXPECT_EQ(m->m_unsynced_undo_files, std::set<int>{0});

    // A directory where the undo file should be: the sync fails, is reported, and stays pending.
    std::filesystem::rename(RevFile(0), BlocksDir() / "rev.keep");
    // Opening a directory as a file fails even for root, which a change of permissions would not
    // ensure. The real undo file is kept aside for the retry.
    std::filesystem::create_directories(RevFile(0) / "in-the-way");
    EXPECT_FALSE(m->FlushChainstateBlockFile(3));
    EXPECT_EQ(notifications.flush, std::vector<std::string>{"Flushing undo file to disk failed. This is likely the result of an I/O error."});
    // The file number has to survive the failure; if it were dropped, the next flush would report
    // success for data that was never synced.
    EXPECT_EQ(m->m_unsynced_undo_files, std::set<int>{0});

    std::filesystem::remove_all(RevFile(0));
    std::filesystem::rename(BlocksDir() / "rev.keep", RevFile(0));
    // With the file back in place the same call retries the pending sync, and only then is the set
    // emptied.
    EXPECT_TRUE(m->FlushChainstateBlockFile(3));
    EXPECT_TRUE(m->m_unsynced_undo_files.empty());
    CBlockUndo undo;
    EXPECT_TRUE(m->UndoReadFromDisk(undo, *e1));
}

// Blocks or undo data written until one record meets a file-size limit or a full volume (while
// the space query still reports room): that record is refused with a fatal error, nothing
// names it, and everything reported stored reads back.
TEST_F(BlockFileFixture, FailedWritesAreNeverRecordedAsStored)
{
    enum class Fault { FILE_SIZE, FULL_VOLUME };
    enum class Record { BLOCK, UNDO };
    struct Row {
        const char* name;
        Fault fault;
        Record record;
    };
    const std::vector<Row> rows{
        {"block past a file-size limit", Fault::FILE_SIZE, Record::BLOCK},
        {"undo past a file-size limit", Fault::FILE_SIZE, Record::UNDO},
        {"block on a full volume", Fault::FULL_VOLUME, Record::BLOCK},
        {"undo on a full volume", Fault::FULL_VOLUME, Record::UNDO},
    };
    // Serves both as the largest file size and as the size of the volume, in bytes.
    constexpr size_t LIMIT{40000};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The volume rows mount a file system, which needs root.
        if (row.fault == Fault::FULL_VOLUME && geteuid() != 0) continue;
        std::filesystem::remove_all(BlocksDir());
        std::filesystem::create_directories(BlocksDir());
        // Runs in a child, so it returns codes instead of using expectations: 20 is a failed
        // mount, 21 to 28 concern the refused write, and 29 to 31 the records that should have
        // survived.
        const auto body = [&]() -> int {
            if (row.fault == Fault::FULL_VOLUME && !storage_test::MountPrivateTmpfs(BlocksDir(), LIMIT)) return 20;
            auto m = NewManager(Opts(true, /*fastprune=*/true), /*with_index=*/false);
            // Reports 1 TiB free, so the early space check passes and the failure has to come from
            // the write itself.
            m->m_available_space = [](const fs::path&) { return uint64_t{1} << 40; };
            std::lock_guard<RecursiveMutex> lock(::cs_main);
            std::vector<CBlock> blocks;
            std::vector<CBlockIndex*> entries;
            std::vector<CBlockUndo> undos;
            uint256 prev;
            CBlockIndex* failed{nullptr};
            for (int h = 0; h < 200 && !failed; ++h) {
                // Twelve spends make the block file grow fastest in the BLOCK rows. The UNDO rows
                // use two spends with 12 coins each, so a block's undo data outweighs the block
                // and meets the limit first.
                blocks.push_back(MinedTestBlock(prev, h, row.record == Record::BLOCK ? 12 : 2, params->GetConsensus()));
                prev = blocks.back().GetHash();
                CBlockIndex* e{Store(*m, blocks.back(), h)};
                entries.push_back(e);
                // Store returns the entry without this flag when SaveBlockToDisk gave a null
                // position. In an UNDO row that means the wrong kind of record failed.
                if (!(e->nStatus & BLOCK_HAVE_DATA)) {
                    if (row.record == Record::UNDO) return 21;
                    failed = e;
                    if (notifications.fatal != std::vector<std::string>{"Failed to write block."}) return 22;
                    // A position left on the entry would name a record that is not in the file.
                    if (e->nBlockDataPos != 0) return 23;
                    break;
                }
                undos.push_back(h == 0 ? CBlockUndo{} : TestUndo(blocks.back(), 12));
                if (h == 0 || row.record == Record::BLOCK) continue;
                BlockValidationState state;
                if (!m->WriteUndoDataForBlock(undos.back(), state, *e)) {
                    failed = e;
                    if (!state.IsError() || state.GetRejectReason() != "Failed to write undo data.") return 24;
                    if (notifications.fatal != std::vector<std::string>{"Failed to write undo data."}) return 25;
                    if (e->nStatus & BLOCK_HAVE_UNDO_DATA) return 26;
                    // An entry marked dirty gets written to the index, so it must not carry the
                    // position of undo data that was refused.
                    if (m->m_dirty_entries.count(e) && e->nUndoDataPos != 0) return 27;
                }
            }
            // All 200 blocks fitted, so the fault never struck and the run proves nothing.
            if (!failed) return 28;
            for (size_t i = 0; i < entries.size(); ++i) {
                // Only a BLOCK row skips the failed entry altogether. In an UNDO row that block
                // was stored before its undo data was refused, so it must still read back, and
                // just the undo comparison is left out for it.
                if (entries[i] == failed && row.record == Record::BLOCK) continue;
                CBlock block;
                if (!m->ReadBlockFromDisk(block, *entries[i]) || block.GetHash() != blocks[i].GetHash()) return 29;
                if (i == 0 || entries[i] == failed) continue;
                CBlockUndo undo;
                if (row.record == Record::UNDO && (!m->UndoReadFromDisk(undo, *entries[i]) || !SameUndo(undo, undos[i]))) return 30;
            }
            // At least two blocks must come before the one that failed or lost its undo data,
            // otherwise the read-back above would have checked next to nothing.
            return entries.size() > 2 ? 0 : 31;
        };
        // The file-size branch passes body's code through. The volume branch hands its child only
        // success or failure, so the detailed code is lost there, and a child that did not exit
        // normally becomes -1.
        const int code{row.fault == Fault::FILE_SIZE ? test_util::RunUnderFileSizeLimit(LIMIT, body)
                                                     : [&] {
                                                           const int status{storage_test::RunInChild([&] { return body() == 0; })};
                                                           return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                                                       }()};
        EXPECT_EQ(code, 0);
    }
}
