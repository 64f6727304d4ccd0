// Prints compact blocks of builder blocks and reads payloads it is given, for the compact
// block model in tools/ to check byte by byte.
//
//   compact_probe blocks
//       for each block with more than its coinbase of the reference chain and of one block
//       after it spending outputs of eight kinds, under a few fixed nonces, one line each:
//         block BLOCK_HEX NONCE CMPCTBLOCK_HEX
//       and once per block, for the positions 1, 2, half the last and the last (those at 1
//       or above, once each):
//         txn POSITIONS GETBLOCKTXN_HEX BLOCKTXN_HEX
//       POSITIONS comma-separated and increasing; the request and answer for block hash.
//   compact_probe read
//       reads lines "KIND HEX" (KIND cmpctblock, getblocktxn or blocktxn) and answers each
//       with "ok HEX", the payload written again from what was read, or "error TEXT";
//       a line "writetxn POSITIONS" writes a getblocktxn of those positions (zero hash).
//   compact_probe collide
//       searches the spends of PoolConfirmed(2^24) .. PoolConfirmed(2^24 + 2^25 - 1) for two
//       with one short id under the keys of compact_test::CollisionCompact() (about two such
//       pairs are expected; 256 MiB, a minute) and prints "collision ID ID SHORT_ID" for each.
#include <blockencodings.h>
#include <chainparams.h>
#include <key.h>
#include <streams.h>
#include <test/net/compact_block_util.h>
#include <test/node/util/chain_builder.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int CHAIN_HEIGHT{112};
const uint64_t NONCES[]{0, 1, 0x0123456789abcdefULL, 0xffffffffffffffffULL};

std::string Positions(const std::vector<uint16_t>& indexes)
{
    std::string out;
    for (const uint16_t i : indexes) out += (out.empty() ? "" : ",") + std::to_string(i);
    return out;
}

std::vector<uint16_t> ParsePositions(const std::string& text)
{
    std::vector<uint16_t> out;
    for (const std::string& part : SplitString(text, ',')) out.push_back(uint16_t(std::stoul(part)));
    return out;
}

int PrintBlocks()
{
    ECC_Context ecc;
    SelectParams(ChainType::REGTEST);
    test_chain::TestChainBuilder builder{Params()};
    test_chain::MineReferenceChain(builder, CHAIN_HEIGHT);
    // One block more with two spends of each kind the reference chain left unspent.
    std::vector<CTransactionRef> spends;
    using test_chain::OutputKind;
    for (const OutputKind kind : {OutputKind::P2PKH, OutputKind::P2WPKH, OutputKind::P2SH_P2WPKH, OutputKind::P2WSH, OutputKind::TAPROOT_KEY,
                                  OutputKind::TAPROOT_CHECKSIG, OutputKind::P2PK_COMPRESSED_EVEN, OutputKind::P2SH_MULTISIG}) {
        const std::vector<COutPoint> coins{builder.UnspentOfKind(kind)};
        for (size_t i = 0; i < std::min<size_t>(2, coins.size()); ++i) spends.push_back(builder.SpendTo({coins[i]}, {OutputKind::P2WPKH}, 1000));
    }
    builder.Mine(spends);
    for (const auto& block : builder.ChainTo(builder.TipHash())) {
        if (block->vtx.size() < 2) continue;
        DataStream full;
        full << SER_WITH_WITNESS(*block);
        for (const uint64_t nonce : NONCES) {
            DataStream compact;
            compact << CBlockHeaderAndShortTxIDs{*block, nonce};
            std::printf("block %s %llu %s\n", HexStr(full).c_str(), static_cast<unsigned long long>(nonce), HexStr(compact).c_str());
        }
        const uint16_t last{uint16_t(block->vtx.size() - 1)};
        std::set<uint16_t> wanted{last};
        for (const int i : {1, 2, last / 2}) {
            if (i >= 1 && i <= last) wanted.insert(uint16_t(i));
        }
        BlockTxnRequest request{block->GetHash(), {wanted.begin(), wanted.end()}};
        BlockTxnResponse response{block->GetHash(), {}};
        for (const uint16_t i : request.indexes) response.txs.push_back(block->vtx[i]);
        DataStream req, resp;
        req << request;
        resp << response;
        std::printf("txn %s %s %s\n", Positions(request.indexes).c_str(), HexStr(req).c_str(), HexStr(resp).c_str());
    }
    return 0;
}

template <typename T>
std::string ReadAndWrite(const std::vector<unsigned char>& bytes)
{
    DataStream in{bytes};
    T object;
    in >> object;
    if (!in.empty()) return "error " + std::to_string(in.size()) + " bytes left";
    DataStream out;
    out << object;
    return "ok " + HexStr(out);
}

int ReadPayloads()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string kind{line.substr(0, space)};
        const std::string arg{space == std::string::npos ? "" : line.substr(space + 1)};
        std::string answer;
        try {
            if (kind == "writetxn") {
                DataStream out;
                out << BlockTxnRequest{uint256{}, ParsePositions(arg)};
                answer = "ok " + HexStr(out);
            } else {
                const auto bytes = TryParseHex<unsigned char>(arg);
                if (!bytes) return 2;
                if (kind == "cmpctblock") {
                    answer = ReadAndWrite<CBlockHeaderAndShortTxIDs>(*bytes);
                } else if (kind == "getblocktxn") {
                    answer = ReadAndWrite<BlockTxnRequest>(*bytes);
                } else if (kind == "blocktxn") {
                    answer = ReadAndWrite<BlockTxnResponse>(*bytes);
                } else {
                    return 2;
                }
            }
        } catch (const std::exception& e) {
            answer = std::string{"error "} + e.what();
        }
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
    }
    return 0;
}

int SearchCollision()
{
    SelectParams(ChainType::REGTEST);
    const CBlockHeaderAndShortTxIDs compact{compact_test::CollisionCompact()};
    constexpr uint32_t FIRST{1U << 24}, COUNT{1U << 25};
    CMutableTransaction tx{*PoolTx({PoolConfirmed(FIRST)})};
    std::vector<uint64_t> ids(COUNT);
    for (uint32_t i = 0; i < COUNT; ++i) ids[i] = compact_test::ShortIdOfPoolTx(compact, tx, FIRST + i);
    std::vector<uint64_t> sorted{ids};
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i] != sorted[i - 1]) continue;
        std::vector<uint32_t> found;
        for (uint32_t j = 0; j < COUNT; ++j) {
            if (ids[j] == sorted[i]) found.push_back(FIRST + j);
        }
        std::printf("collision %u %u %012llx\n", found.at(0), found.at(1), static_cast<unsigned long long>(sorted[i]));
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode{argc > 1 ? argv[1] : ""};
    if (mode == "blocks") return PrintBlocks();
    if (mode == "read") return ReadPayloads();
    if (mode == "collide") return SearchCollision();
    std::fprintf(stderr, "usage: %s blocks|read|collide\n", argv[0]);
    return 2;
}
