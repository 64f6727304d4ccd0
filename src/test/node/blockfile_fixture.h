#ifndef VORLENT_TEST_NODE_BLOCKFILE_FIXTURE_H
#define VORLENT_TEST_NODE_BLOCKFILE_FIXTURE_H

#include <chain.h>
#include <consensus/amount.h>
#include <consensus/merkle.h>
#include <dbwrapper.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <undo.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace blockfile_test {
/** Records the fatal and flush errors the block manager reports. */
class ErrorRecorder : public kernel::Notifications
{
public:
    std::vector<std::string> fatal;
    std::vector<std::string> flush;
    void fatalError(const bilingual_str& message) override { fatal.push_back(message.original); }
    void flushError(const bilingual_str& message) override { flush.push_back(message.original); }
};

/** The first `max` bytes of a file (all of it by default): block files are pre-allocated in
 *  large chunks, and most checks need only the records at their start. */
inline std::vector<uint8_t> FileBytes(const fs::path& path, size_t max = SIZE_MAX)
{
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const uintmax_t size{std::filesystem::file_size(path, ec)};
    if (!in || ec) return {};
    std::vector<uint8_t> bytes(std::min<uintmax_t>(size, max));
    in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
    return bytes;
}

inline void WriteFileBytes(const fs::path& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

/** Overwrites bytes at offset in place, leaving the rest of the file as it is. */
inline void PatchFile(const fs::path& path, size_t offset, const std::vector<uint8_t>& bytes)
{
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(offset);
    f.write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

/** The key the directory's xor.dat holds, read without the block manager. */
inline std::vector<uint8_t> StoredKey(const fs::path& blocks_dir)
{
    return FileBytes(blocks_dir / "xor.dat");
}

/** Stored bytes back to plain ones: byte i is XOR-ed with key[i mod 8]. */
inline std::vector<uint8_t> Unkeyed(std::vector<uint8_t> bytes, const std::vector<uint8_t>& key)
{
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] ^= key[i % key.size()];
    return bytes;
}

/** Flips one plain bit of the byte at offset of a file, whatever the key. */
inline void FlipByte(const fs::path& path, size_t offset)
{
    std::vector<uint8_t> byte{FileBytes(path, offset + 1)};
    PatchFile(path, offset, {static_cast<uint8_t>(byte.at(offset) ^ 0x01)});
}

template <typename T>
std::vector<uint8_t> Serialized(const T& obj)
{
    DataStream s;
    s << obj;
    return std::vector<uint8_t>(UCharCast(s.data()), UCharCast(s.data()) + s.size());
}

inline std::vector<uint8_t> BlockBytes(const CBlock& block)
{
    DataStream s;
    s << SER_WITH_WITNESS(block);
    return std::vector<uint8_t>(UCharCast(s.data()), UCharCast(s.data()) + s.size());
}

/** A block on prev (null for a first block) with a coinbase and txs spends, one of them with a
 *  witness, mined against the regtest limit. */
inline CBlock MinedTestBlock(const uint256& prev, int height, int txs, const Consensus::Params& consensus, uint32_t nbits = 0x207fffff)
{
    CBlock block;
    block.nVersion = 4;
    block.hashPrevBlock = prev;
    block.nTime = 1700000000 + height * 600;
    block.nBits = nbits;
    CMutableTransaction cb;
    cb.vin.emplace_back(COutPoint(), CScript() << height << OP_0);
    cb.vout.emplace_back(50 * COIN, CScript() << OP_TRUE);
    block.vtx.push_back(MakeTransactionRef(cb));
    for (int t = 0; t < txs; ++t) {
        CMutableTransaction tx;
        uint256 spent;
        spent.begin()[0] = static_cast<uint8_t>(height);
        spent.begin()[1] = static_cast<uint8_t>(t);
        tx.vin.emplace_back(COutPoint(Txid::FromUint256(spent), t));
        if (t % 2) tx.vin[0].scriptWitness.stack = {std::vector<unsigned char>(72, static_cast<unsigned char>(t)), {}};
        tx.vout.emplace_back(1000 + t, CScript() << OP_0 << std::vector<unsigned char>(20, static_cast<unsigned char>(height)));
        block.vtx.push_back(MakeTransactionRef(tx));
    }
    block.hashMerkleRoot = BlockMerkleRoot(block);
    while (!CheckProofOfWork(block.GetHash(), block.nBits, consensus)) ++block.nNonce;
    return block;
}

/** Scripts of every compressed form and a plain one. */
inline std::vector<CScript> EveryScriptForm()
{
    const std::vector<unsigned char> g_uncompressed{ParseHex(
        "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
        "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8")};
    std::vector<unsigned char> g_compressed{g_uncompressed.begin(), g_uncompressed.begin() + 33};
    g_compressed[0] = 0x02;
    std::vector<unsigned char> odd_compressed{g_compressed};
    odd_compressed[0] = 0x03;
    return {
        CScript() << OP_DUP << OP_HASH160 << std::vector<unsigned char>(20, 0x11) << OP_EQUALVERIFY << OP_CHECKSIG,
        CScript() << OP_HASH160 << std::vector<unsigned char>(20, 0x22) << OP_EQUAL,
        CScript() << g_compressed << OP_CHECKSIG,
        CScript() << odd_compressed << OP_CHECKSIG,
        CScript() << g_uncompressed << OP_CHECKSIG,
        CScript() << OP_0 << std::vector<unsigned char>(32, 0x33),
    };
}

/** Undo data for block: for each spend, coins cycling through the script forms, heights 0 and
 *  above, from coinbases and not; the last coin is a key-hash one. */
inline CBlockUndo TestUndo(const CBlock& block, int coins_per_tx = 3)
{
    const std::vector<CScript> forms{EveryScriptForm()};
    CBlockUndo undo;
    int n = 0;
    for (size_t t = 1; t < block.vtx.size(); ++t) {
        CTxUndo txundo;
        for (int c = 0; c < coins_per_tx; ++c, ++n) {
            txundo.vprevout.emplace_back(CTxOut{CAmount{n} * 1234567 + c, forms[n % forms.size()]}, n % 3 == 0 ? 0 : 100 + n, n % 2 == 1);
        }
        undo.vtxundo.push_back(txundo);
    }
    if (!undo.vtxundo.empty()) undo.vtxundo.back().vprevout.back().out.scriptPubKey = forms[0];
    return undo;
}

inline bool SameUndo(const CBlockUndo& a, const CBlockUndo& b)
{
    return Serialized(a) == Serialized(b);
}

/** A block manager over a fresh block index database in a temporary directory. */
class BlockFileFixture : public ::testing::Test
{
public:
    test_util::TempDir dir;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    ErrorRecorder notifications;
    util::SignalInterrupt interrupt;

    fs::path BlocksDir() const { return dir.path() / "blocks"; }
    fs::path BlkFile(int n) const { return BlocksDir() / strprintf("blk%05i.dat", n); }
    fs::path RevFile(int n) const { return BlocksDir() / strprintf("rev%05i.dat", n); }

    node::BlockManager::Options Opts(bool blocks_xor = true, bool fastprune = false, uint64_t prune = 0)
    {
        return node::BlockManager::Options{
            .chain_params = *params,
            .blocks_xor = blocks_xor,
            .prune_target_bytes = prune,
            .fastprune = fastprune,
            .blocks_directory = BlocksDir(),
            .kernel_notifications = notifications,
        };
    }

    /** Without with_index the manager has no index database: only its files are used. */
    std::unique_ptr<node::BlockManager> NewManager(node::BlockManager::Options opts, bool with_index = true)
    {
        std::filesystem::create_directories(BlocksDir());
        auto m = std::make_unique<node::BlockManager>(interrupt, opts);
        if (with_index) {
            m->m_index_db = std::make_unique<kernel::BlockTreeDB>(DBParams{.path = BlocksDir() / "index", .cache_size = 1 << 20});
        }
        return m;
    }
    std::unique_ptr<node::BlockManager> NewManager() { return NewManager(Opts()); }

    /** Stores block at height, adds its entry and records where its data went. */
    CBlockIndex* Store(node::BlockManager& m, const CBlock& block, int height)
    {
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        CBlockIndex* best{nullptr};
        CBlockIndex* entry{m.AddToBlockIndex(block, best)};
        EXPECT_EQ(entry->nHeight, height);
        const FlatFilePos pos{m.SaveBlockToDisk(block, height)};
        if (pos.IsNull()) return entry;
        entry->nFile = pos.nFile;
        entry->nBlockDataPos = pos.nPos;
        entry->nTx = block.vtx.size();
        entry->nStatus |= BLOCK_HAVE_DATA;
        m.m_dirty_entries.insert(entry);
        return entry;
    }
};

/** A chain of stored blocks with their undo data (none for the first). */
struct StoredChain {
    std::vector<CBlock> blocks;
    std::vector<CBlockUndo> undos;
    std::vector<CBlockIndex*> entries;
};
} // namespace blockfile_test

#endif // VORLENT_TEST_NODE_BLOCKFILE_FIXTURE_H
