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
#include <util/strencodings.h>

#include <test/node/blockfile_fixture.h>
#include <test/node/storage_fault_util.h>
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
#include <sys/stat.h>
#include <vector>

using namespace blockfile_test;

namespace {
std::vector<uint8_t> BfLE32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::vector<uint8_t> BfConcat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<uint8_t> BfSha256d(const std::vector<uint8_t>& data)
{
    std::vector<uint8_t> once(32), twice(32);
    CSHA256().Write(data.data(), data.size()).Finalize(once.data());
    CSHA256().Write(once.data(), once.size()).Finalize(twice.data());
    return twice;
}

std::vector<uint8_t> BfMagic(const CChainParams& params)
{
    return {params.MessageStart().begin(), params.MessageStart().end()};
}

std::vector<uint8_t> BfHashBytes(const uint256& h) { return {h.begin(), h.end()}; }

uint64_t BfFileLength(const fs::path& p) { return std::filesystem::file_size(p); }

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
        std::filesystem::remove_all(BlocksDir());
        auto m = NewManager(Opts(/*blocks_xor=*/keyed), /*with_index=*/false);
        const CBlock b0{MinedTestBlock(uint256{}, 0, 0, params->GetConsensus())};
        const CBlock b1{MinedTestBlock(b0.GetHash(), 1, 4, params->GetConsensus())};
        CBlockIndex* e0{Store(*m, b0, 0)};
        CBlockIndex* e1{Store(*m, b1, 1)};
        const std::vector<uint8_t> s0{BlockBytes(b0)}, s1{BlockBytes(b1)};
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
        EXPECT_EQ(m->m_blockfile_info[0].nUndoBytes, payload.size() + 40);

        const std::vector<uint8_t> key{StoredKey(BlocksDir())};
        ASSERT_EQ(key.size(), 8u);
        EXPECT_EQ(key == std::vector<uint8_t>(8, 0), !keyed);

        const std::vector<uint8_t> blk_expected{
            BfConcat({BfMagic(*params), BfLE32(s0.size()), s0, BfMagic(*params), BfLE32(s1.size()), s1})};
        const std::vector<uint8_t> stored_blk{FileBytes(BlkFile(0))};
        ASSERT_GE(stored_blk.size(), blk_expected.size());
        std::vector<uint8_t> plain_blk{Unkeyed(stored_blk, key)};
        plain_blk.resize(blk_expected.size());
        EXPECT_EQ(plain_blk, blk_expected);

        const std::vector<uint8_t> checksum{BfSha256d(BfConcat({BfHashBytes(b0.GetHash()), payload}))};
        const std::vector<uint8_t> rev_expected{BfConcat({BfMagic(*params), BfLE32(payload.size()), payload, checksum})};
        std::vector<uint8_t> plain_rev{Unkeyed(FileBytes(RevFile(0)), key)};
        plain_rev.resize(rev_expected.size());
        EXPECT_EQ(plain_rev, rev_expected);

        if (!keyed) {
            std::vector<uint8_t> raw{stored_blk};
            raw.resize(blk_expected.size());
            EXPECT_EQ(raw, blk_expected);
            // Files of a node that never had a key: no xor.dat, and they read back as they are.
            m.reset();
            std::filesystem::remove(BlocksDir() / "xor.dat");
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
    StoredChain chain;
    {
        auto m = NewManager(Opts(true, /*fastprune=*/true));
        uint256 prev;
        for (int h = 0; h < 30; ++h) {
            chain.blocks.push_back(MinedTestBlock(prev, h, 40, params->GetConsensus()));
            prev = chain.blocks.back().GetHash();
            CBlockIndex* e{Store(*m, chain.blocks.back(), h)};
            ASSERT_TRUE(e->nStatus & BLOCK_HAVE_DATA);
            chain.undos.push_back(h == 0 ? CBlockUndo{} : TestUndo(chain.blocks.back()));
            if (h > 0) {
                BlockValidationState state;
                std::lock_guard<RecursiveMutex> lock(::cs_main);
                ASSERT_TRUE(m->WriteUndoDataForBlock(chain.undos.back(), state, *e));
                // Written once: a second call leaves the position alone.
                const FlatFilePos before{e->GetUndoDataPos()};
                const unsigned int undo_bytes{m->m_blockfile_info[e->nFile].nUndoBytes};
                ASSERT_TRUE(m->WriteUndoDataForBlock(chain.undos.back(), state, *e));
                EXPECT_EQ(e->GetUndoDataPos(), before);
                EXPECT_EQ(m->m_blockfile_info[e->nFile].nUndoBytes, undo_bytes);
            }
        }
        EXPECT_GE(m->m_blockfile_info.size(), 3u);
        std::lock_guard<RecursiveMutex> lock(::cs_main);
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
        const CBlockIndex* e{m->LookupBlockIndex(chain.blocks[h].GetHash())};
        ASSERT_NE(e, nullptr);
        files.insert(e->nFile);
        CBlock block;
        ASSERT_TRUE(m->ReadBlockFromDisk(block, *e));
        EXPECT_EQ(BlockBytes(block), BlockBytes(chain.blocks[h]));
        std::vector<uint8_t> raw;
        ASSERT_TRUE(m->ReadRawBlockFromDisk(raw, e->GetDataPos()));
        EXPECT_EQ(raw, BlockBytes(chain.blocks[h]));
        if (h == 0) continue;
        CBlockUndo undo;
        ASSERT_TRUE(m->UndoReadFromDisk(undo, *e));
        EXPECT_TRUE(SameUndo(undo, chain.undos[h]));
    }
    EXPECT_GE(files.size(), 3u);
}

// A damaged record and the one error line its read writes.
TEST_F(BlockFileFixture, DamagedRecordsAreRefusedWithTheirErrorLine)
{
    enum class Read { BLOCK, UNDO, RAW };
    //! The record under test (entry e1, block size s, undo size u), its parent e0 and an unrelated entry.
    struct DamageCtx {
        BlockFileFixture& f;
        CBlockIndex& e1;
        CBlockIndex& e0;
        CBlockIndex& stranger;
        size_t s;
        size_t u;
    };
    struct Row {
        const char* name;
        std::function<void(const DamageCtx&)> damage;
        Read read;
        FlatFilePos raw_pos; // for RAW
        std::string line;
    };
    const std::string at08{"FlatFilePos(nFile=0, nPos=8)"};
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
             std::vector<uint8_t> bytes{FileBytes(f.BlkFile(0))};
             const std::vector<uint8_t> size{BfLE32(33554433)};
             for (size_t i = 0; i < 4; ++i) bytes[4 + i] = size[i] ^ key[(4 + i) % 8];
             WriteFileBytes(f.BlkFile(0), bytes);
         },
         Read::RAW, FlatFilePos(0, 8),
         "ReadRawBlockFromDisk: Block data is larger than maximum deserialization size for " + at08 + ": 33554433 versus 33554432"},
        {"raw cut short", [](const DamageCtx& c) { auto& f{c.f}; const size_t s{c.s}; std::filesystem::resize_file(f.BlkFile(0), 8 + s - 1); },
         Read::RAW, FlatFilePos(0, 8), "ReadRawBlockFromDisk: Read from block file failed: AutoFile::read: end of file for " + at08},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove_all(BlocksDir());
        auto m = NewManager(Opts(), /*with_index=*/false);
        const CBlock b0{MinedTestBlock(uint256{}, 0, 0, params->GetConsensus())};
        CBlock b1{MinedTestBlock(b0.GetHash(), 1, 3, params->GetConsensus())};
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        // The first record in each file is the one under test.
        CBlockIndex* best{nullptr};
        CBlockIndex* e0{m->AddToBlockIndex(b0, best)};
        CBlockIndex* e1{m->AddToBlockIndex(b1, best)};
        CBlockIndex* stranger{m->AddToBlockIndex(MinedTestBlock(uint256{}, 0, 1, params->GetConsensus()), best)};
        const FlatFilePos pos{m->SaveBlockToDisk(b1, 1)};
        ASSERT_EQ(pos, FlatFilePos(0, 8));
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
        LogCapture log;
        bool ok{true};
        std::string prefix;
        switch (row.read) {
        case Read::BLOCK:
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
            std::vector<uint8_t> got_magic{Unkeyed(FileBytes(BlkFile(0)), StoredKey(BlocksDir()))};
            got_magic = std::vector<uint8_t>(got_magic.begin() + 1, got_magic.begin() + 5);
            expected = "ReadRawBlockFromDisk: Block magic mismatch for FlatFilePos(nFile=0, nPos=9): " + HexStr(got_magic) +
                       " versus expected " + HexStr(BfMagic(*params));
        }
        EXPECT_EQ(test_util::MessagesFrom(log, prefix), std::vector<std::string>{expected + "\n"});
    }
}
