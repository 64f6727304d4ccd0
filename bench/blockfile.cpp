// Block and undo records through the block manager, each against the plain work it cannot
// avoid, timed in turns in the same iterations: reading a block against an fread of the plain
// payload plus decoding it from memory; reading undo data against decoding it from memory plus
// one checksum; storing a block beside a plain fwrite of its bytes. What is read is freed
// inside the clock on both sides, as the node frees every block and record it reads.
#include <chain.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <hash.h>
#include <kernel/chainparams.h>
#include <kernel/cs_main.h>
#include <kernel/notifications_interface.h>
#include <node/blockstorage.h>
#include <pow.h>
#include <primitives/block.h>
#include <streams.h>
#include <undo.h>
#include <util/signalinterrupt.h>

#include <benchmark/benchmark.h>

#include "consensus_block.h"
#include "timing.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {
/** A block manager in a fresh temporary blocks directory, removed afterwards. */
struct BenchBlockFiles {
    fs::path root;
    std::unique_ptr<const CChainParams> params{CChainParams::RegTest({})};
    kernel::Notifications notifications;
    util::SignalInterrupt interrupt;
    std::unique_ptr<node::BlockManager> manager;

    explicit BenchBlockFiles(bool keyed)
    {
        std::string tmpl{(std::filesystem::temp_directory_path() / "vk_bench_XXXXXX").string()};
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        root = fs::path(tmpl);
        std::filesystem::create_directories(root / "blocks");
        manager = std::make_unique<node::BlockManager>(interrupt, node::BlockManager::Options{
                                                                      .chain_params = *params,
                                                                      .blocks_xor = keyed,
                                                                      .blocks_directory = root / "blocks",
                                                                      .kernel_notifications = notifications,
                                                                  });
    }
    ~BenchBlockFiles()
    {
        manager.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

/** The consensus benchmark's block under regtest's limit, mined. */
CBlock BenchMinedBlock()
{
    CBlock block{ConsensusBenchBlock()};
    block.nBits = 0x207fffff;
    block.hashMerkleRoot = BlockMerkleRoot(block);
    const auto params{CChainParams::RegTest({})};
    while (!CheckProofOfWork(block.GetHash(), block.nBits, params->GetConsensus())) ++block.nNonce;
    return block;
}

template <typename T>
std::vector<std::byte> BenchBytes(const T& obj)
{
    DataStream s;
    s << obj;
    return std::vector<std::byte>(s.begin(), s.end());
}

void WriteWhole(const fs::path& path, const std::vector<std::byte>& bytes)
{
    FILE* f{fsbridge::fopen(path, "wb")};
    if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) std::abort();
}

/** The plain reading side: open, read the payload whole, close. */
void ReadWhole(const fs::path& path, Span<std::byte> buffer)
{
    FILE* f{fsbridge::fopen(path, "rb")};
    if (!f || std::fread(buffer.data(), 1, buffer.size(), f) != buffer.size()) std::abort();
    std::fclose(f);
}

void ReadBlockRow(benchmark::State& state, bool keyed)
{
    BenchBlockFiles files{keyed};
    const CBlock block{BenchMinedBlock()};
    FlatFilePos pos;
    {
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        pos = files.manager->SaveBlockToDisk(block, 1);
    }
    if (pos.IsNull()) std::abort();
    const std::vector<std::byte> plain{BenchBytes(SER_WITH_WITNESS(block))};
    const fs::path plain_path{files.root / "plain.dat"};
    WriteWhole(plain_path, plain);
    std::vector<std::byte> buffer(plain.size());
    // The payload under a key, for the floor of the read's own structure below.
    const std::vector<std::byte> key{std::byte{0x3c}, std::byte{0xa5}, std::byte{0x17}, std::byte{0x81},
                                     std::byte{0x5e}, std::byte{0x02}, std::byte{0xd9}, std::byte{0x6b}};
    std::vector<std::byte> keyed_bytes{plain};
    if (keyed) util::Xor(keyed_bytes, key);
    const fs::path keyed_path{files.root / "keyed.dat"};
    WriteWhole(keyed_path, keyed_bytes);

    std::vector<double> ratios, structure_ratios;
    for (auto _ : state) {
        const double t0{ThreadSeconds()};
        {
            CBlock read;
            if (!files.manager->ReadBlockFromDisk(read, pos)) std::abort();
            benchmark::DoNotOptimize(read);
        }
        const double t1{ThreadSeconds()};
        state.PauseTiming();
        // The floor of a read: the payload has to come out of the file (here one fread into a
        // buffer that already exists) and be decoded into a block that is later freed. The read
        // does all of it, and also reads the size, undoes the XOR, allocates its buffer and
        // hashes the header for the proof-of-work check. Both files went to the disk in one
        // write each, so the kernel's cache holds both in the same large pieces; a file written
        // in 4 KiB pieces reads about a tenth slower for the same bytes.
        const double t2{ThreadSeconds()};
        {
            CBlock reference;
            ReadWhole(plain_path, buffer);
            SpanReader reader{buffer};
            ParamsStream stream{reader, SER_WITH_WITNESS};
            stream >> reference;
            benchmark::DoNotOptimize(reference);
        }
        const double reference_seconds{ThreadSeconds() - t2};
        // The floor of reading whole as the read does: the reference plus a fresh buffer for
        // each payload and, under a key, the XOR pass over it.
        const double t3{ThreadSeconds()};
        {
            CBlock structured;
            const auto payload{std::make_unique_for_overwrite<std::byte[]>(plain.size())};
            const Span<std::byte> bytes{payload.get(), plain.size()};
            ReadWhole(keyed_path, bytes);
            if (keyed) util::Xor(bytes, key);
            SpanReader reader{bytes};
            ParamsStream stream{reader, SER_WITH_WITNESS};
            stream >> structured;
            benchmark::DoNotOptimize(structured);
        }
        const double structure_seconds{ThreadSeconds() - t3};
        ratios.push_back((t1 - t0) / reference_seconds);
        structure_ratios.push_back((t1 - t0) / structure_seconds);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
    state.counters["x_fread_and_decode"] = MedianRatio(std::move(ratios));
    state.counters["x_whole_read_structure"] = MedianRatio(std::move(structure_ratios));
}

void ReadBlock(benchmark::State& state) { ReadBlockRow(state, /*keyed=*/true); }
void ReadBlockZeroKey(benchmark::State& state) { ReadBlockRow(state, /*keyed=*/false); }

/** About 5,000 coins: 1,000 spends of five coins of assorted scripts and heights. */
CBlockUndo BenchUndo()
{
    CBlockUndo undo;
    uint32_t seed{7};
    auto next = [&] { seed = seed * 1103515245 + 12345; return seed; };
    auto bytes = [&](size_t n) { std::vector<unsigned char> v(n); for (auto& b : v) b = next() >> 24; return v; };
    for (int t = 0; t < 1000; ++t) {
        CTxUndo txundo;
        for (int c = 0; c < 5; ++c) {
            CScript script;
            switch (next() % 3) {
            case 0: script = CScript() << OP_DUP << OP_HASH160 << bytes(20) << OP_EQUALVERIFY << OP_CHECKSIG; break;
            case 1: script = CScript() << OP_0 << bytes(20); break;
            default: script = CScript() << OP_1 << bytes(32); break;
            }
            txundo.vprevout.emplace_back(CTxOut{CAmount(next() % 100000000), script}, int(next() % 800000), c == 0 && t % 50 == 0);
        }
        undo.vtxundo.push_back(std::move(txundo));
    }
    return undo;
}

void UndoRead(benchmark::State& state)
{
    BenchBlockFiles files{/*keyed=*/true};
    const CBlockUndo undo{BenchUndo()};
    CBlockIndex* entry{nullptr};
    {
        std::lock_guard<RecursiveMutex> lock(::cs_main);
        CBlockIndex* best{nullptr};
        const CBlock parent{BenchMinedBlock()};
        CBlockHeader child_header{parent.GetBlockHeader()};
        child_header.hashPrevBlock = parent.GetHash();
        files.manager->AddToBlockIndex(parent, best);
        entry = files.manager->AddToBlockIndex(child_header, best);
        // Undo data goes with a stored block's file.
        const FlatFilePos pos{files.manager->SaveBlockToDisk(parent, 1)};
        if (pos.IsNull()) std::abort();
        entry->nFile = pos.nFile;
        entry->nStatus |= BLOCK_HAVE_DATA;
        BlockValidationState vstate;
        if (!files.manager->WriteUndoDataForBlock(undo, vstate, *entry)) std::abort();
    }
    const std::vector<std::byte> payload{BenchBytes(undo)};
    const uint256 prev_hash{entry->pprev->GetBlockHash()};

    std::vector<double> ratios;
    for (auto _ : state) {
        const double t0{ThreadSeconds()};
        {
            CBlockUndo read;
            if (!files.manager->UndoReadFromDisk(read, *entry)) std::abort();
            benchmark::DoNotOptimize(read);
        }
        const double t1{ThreadSeconds()};
        state.PauseTiming();
        // The floor of an undo read: the record has to be decoded into coins that are later
        // freed, and the checksum needs one double SHA-256 over the parent's hash and every
        // payload byte. Here both work on bytes already in memory; the read also opens the
        // file and copies the bytes out of it.
        const double t2{ThreadSeconds()};
        {
            CBlockUndo reference;
            SpanReader reader{payload};
            reader >> reference;
            HashWriter hasher{};
            hasher << prev_hash;
            hasher.write(payload);
            benchmark::DoNotOptimize(hasher.GetHash());
            benchmark::DoNotOptimize(reference);
        }
        const double reference_seconds{ThreadSeconds() - t2};
        ratios.push_back((t1 - t0) / reference_seconds);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * payload.size());
    state.counters["x_decode_and_checksum"] = MedianRatio(std::move(ratios));
    state.counters["bytes"] = payload.size();
}

void SaveBlock(benchmark::State& state)
{
    BenchBlockFiles files{/*keyed=*/true};
    const CBlock block{BenchMinedBlock()};
    const std::vector<std::byte> plain{BenchBytes(SER_WITH_WITNESS(block))};
    const fs::path plain_path{files.root / "plain.dat"};
    std::vector<double> ratios;
    int height{0};
    for (auto _ : state) {
        const double t0{ThreadSeconds()};
        {
            std::lock_guard<RecursiveMutex> lock(::cs_main);
            if (files.manager->SaveBlockToDisk(block, ++height).IsNull()) std::abort();
        }
        const double t1{ThreadSeconds()};
        state.PauseTiming();
        // The floor of a save: the block's bytes have to reach the end of a file. The save also
        // serialises the block, places it, writes its header and applies the XOR key.
        const double t2{ThreadSeconds()};
        FILE* f{fsbridge::fopen(plain_path, "ab")};
        if (!f || std::fwrite(plain.data(), 1, plain.size(), f) != plain.size() || std::fclose(f) != 0) std::abort();
        const double reference_seconds{ThreadSeconds() - t2};
        ratios.push_back((t1 - t0) / reference_seconds);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * plain.size());
    state.counters["x_fwrite"] = MedianRatio(std::move(ratios));
}
} // namespace

BENCHMARK(ReadBlock)->Name("BlockFile/ReadBlock")->Unit(benchmark::kMicrosecond);
BENCHMARK(ReadBlockZeroKey)->Name("BlockFile/ReadBlockZeroKey")->Unit(benchmark::kMicrosecond);
BENCHMARK(UndoRead)->Name("BlockFile/UndoRead")->Unit(benchmark::kMicrosecond);
// Each iteration appends a megabyte: a bounded count keeps the temporary files small.
BENCHMARK(SaveBlock)->Name("BlockFile/SaveBlock")->Unit(benchmark::kMicrosecond)->Iterations(BenchSize(200, 2));
