// Finds the smallest nonce that makes a genesis block meet its compact target.
// Usage: genesis_miner <time> <compact target in hex> [threads]
// Prints the nonce, the block hash and the merkle root. Built only with
// -DVK_BUILD_TOOLS=ON; nothing in the build or the tests runs it.

#include <arith_uint256.h>
#include <consensus/amount.h>
#include <crypto/sha256.h>
#include <kernel/genesis.h>
#include <streams.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {
constexpr uint64_t CHUNK = 1 << 20;
constexpr uint64_t NONCES = uint64_t{1} << 32;
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <time> <compact target hex> [threads]\n", argv[0]);
        return 2;
    }
    const uint32_t time = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const uint32_t bits = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 16));
    const unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 4;
    std::fprintf(stderr, "SHA-256: %s\n", SHA256AutoDetect(sha256_implementation::USE_ALL).c_str());

    const CBlock genesis = BuildGenesisBlock(time, 0, bits, 50 * COIN);
    DataStream header;
    header << static_cast<const CBlockHeader&>(genesis);
    if (header.size() != 80) return 1;
    std::vector<unsigned char> bytes(80);
    std::memcpy(bytes.data(), header.data(), 80);
    arith_uint256 target;
    target.SetCompact(bits);

    // The first 64 header bytes never change: hash them once.
    CSHA256 midstate;
    midstate.Write(bytes.data(), 64);

    std::atomic<uint64_t> next_chunk{0};
    std::atomic<uint64_t> best{NONCES};
    const auto work = [&] {
        unsigned char tail[16];
        std::memcpy(tail, bytes.data() + 64, 16);
        unsigned char hash[32];
        while (true) {
            const uint64_t start = next_chunk.fetch_add(CHUNK);
            if (start >= NONCES || start >= best.load()) return;
            for (uint64_t n = start; n < start + CHUNK; ++n) {
                const uint32_t nonce = static_cast<uint32_t>(n);
                std::memcpy(tail + 12, &nonce, 4); // little-endian host
                CSHA256 first = midstate;
                first.Write(tail, 16).Finalize(hash);
                CSHA256().Write(hash, 32).Finalize(hash);
                if (hash[31] != 0 && (bits >> 24) <= 0x1d) continue;
                if (UintToArith256(uint256(hash)) > target) continue;
                uint64_t cur = best.load();
                while (n < cur && !best.compare_exchange_weak(cur, n)) {
                }
                break; // later nonces of this chunk are larger
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned i = 0; i < std::max(1u, threads); ++i) pool.emplace_back(work);
    for (auto& t : pool) t.join();

    if (best.load() >= NONCES) {
        std::printf("no nonce\n");
        return 3;
    }
    const CBlock found = BuildGenesisBlock(time, static_cast<uint32_t>(best.load()), bits, 50 * COIN);
    std::printf("nonce %llu hash %s merkle %s\n", static_cast<unsigned long long>(best.load()),
                found.GetHash().GetHex().c_str(), found.hashMerkleRoot.GetHex().c_str());
    return 0;
}
