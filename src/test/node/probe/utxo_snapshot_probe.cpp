// Writes snapshot files of fixed coin lists and prints the coin statistics of each list,
// for the snapshot model in tools/ to compare with what it reads from the files itself.
//
//   utxo_snapshot_probe DIR
//
// One line per case, fields separated by spaces:
//   case NAME FILE serialized=HEX muhash=HEX none=HEX transactions=N outputs=N bogo=N
//        total=N|absent coins=N
// Hashes are in display order. The file of a case lists the coins in the order the view's
// cursor yields them; its network magic is regtest's and its base block the regtest genesis.
#include <chainparams.h>
#include <kernel/coinstats.h>
#include <key.h>
#include <test/node/util/chain_builder.h>
#include <test/node/util/snapshot_writer.h>
#include <util/fs.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {
using test_chain::OutputKind;
using CoinList = std::vector<std::pair<COutPoint, Coin>>;

Txid ProbeTxid(uint8_t tag)
{
    uint256 id;
    for (size_t i = 0; i < id.size(); ++i) id.data()[i] = static_cast<uint8_t>(tag * 7 + i);
    return Txid::FromUint256(id);
}

std::pair<COutPoint, Coin> ProbeCoin(uint8_t tag, uint32_t n, CAmount value, CScript script, int height = 1, bool coinbase = false)
{
    return {COutPoint{ProbeTxid(tag), n}, Coin{CTxOut{value, std::move(script)}, height, coinbase}};
}

struct ProbeCase {
    std::string name;
    CoinList coins;
};

std::vector<ProbeCase> ProbeCases()
{
    const CScript p2pkh{test_chain::ScriptFor(OutputKind::P2PKH)};
    std::vector<ProbeCase> cases;
    cases.push_back({"empty", {}});
    cases.push_back({"two_outputs_one_tx", {ProbeCoin(1, 0, 1000, p2pkh), ProbeCoin(1, 1, 2000, CScript{})}});
    // The cursor yields 2, 0, 1: the set's hash takes them in ascending index.
    cases.push_back({"indexes_out_of_order", {ProbeCoin(2, 2, 3, p2pkh), ProbeCoin(2, 0, 1, p2pkh), ProbeCoin(2, 1, 2, CScript{} << OP_TRUE)}});
    // The same txid in two runs makes two groups; a repeated index in one run keeps the last.
    cases.push_back({"split_and_repeated", {ProbeCoin(3, 0, 10, p2pkh), ProbeCoin(4, 0, 20, p2pkh), ProbeCoin(3, 1, 30, p2pkh),
                                            ProbeCoin(3, 1, 40, CScript{} << OP_2)}});
    cases.push_back({"coinbase_heights", {ProbeCoin(5, 0, 50 * COIN, p2pkh, 100, true), ProbeCoin(5, 1, COIN, p2pkh, 100, false),
                                          ProbeCoin(6, 0, 0, p2pkh, 0, false), ProbeCoin(7, 0, MAX_MONEY, p2pkh, 500000, true)}});
    cases.push_back({"amount_overflow", {ProbeCoin(8, 0, 5'000'000'000'000'000'000, p2pkh), ProbeCoin(8, 1, 5'000'000'000'000'000'000, p2pkh),
                                         ProbeCoin(9, 0, 7, p2pkh)}});
    // Wide CompactSize indexes, the all-zero txid first, and every compressed script form
    // next to scripts that only look like one.
    CoinList kinds{{COutPoint{Txid{}, 0}, Coin{CTxOut{1, p2pkh}, 3, false}},
                   ProbeCoin(10, 300, 2, test_chain::ScriptFor(OutputKind::P2SH_MULTISIG)),
                   ProbeCoin(10, 70000, 3, test_chain::ScriptFor(OutputKind::P2PK_COMPRESSED_EVEN)),
                   ProbeCoin(10, 0xFFFFFFFF, 4, test_chain::ScriptFor(OutputKind::P2PK_COMPRESSED_ODD)),
                   ProbeCoin(11, 0, 5, test_chain::ScriptFor(OutputKind::P2PK_UNCOMPRESSED_EVEN)),
                   ProbeCoin(11, 1, 6, test_chain::ScriptFor(OutputKind::P2PK_UNCOMPRESSED_ODD)),
                   ProbeCoin(11, 2, 7, test_chain::ScriptFor(OutputKind::TAPROOT_KEY)),
                   ProbeCoin(11, 3, 8, test_chain::ScriptFor(OutputKind::OP_RETURN, 0, std::vector<unsigned char>(80, 0xab)))};
    CScript off_curve;
    off_curve << std::vector<unsigned char>(65, 0x04) << OP_CHECKSIG;
    kinds.push_back(ProbeCoin(12, 0, 9, off_curve));
    CScript long_script;
    long_script << std::vector<unsigned char>(500, 0x51) << OP_DROP << OP_TRUE;
    kinds.push_back(ProbeCoin(12, 1, 10, long_script));
    cases.push_back({"script_kinds_and_indexes", std::move(kinds)});

    // The regtest reference chain's set at 110, in the coins database's order.
    const auto params = CChainParams::RegTest({});
    test_chain::TestChainBuilder builder{*params};
    test_chain::MineReferenceChain(builder, 110);
    const std::map<COutPoint, Coin> chain_coins{builder.ModelCoins()};
    cases.push_back({"reference_chain_110", CoinList(chain_coins.begin(), chain_coins.end())});
    return cases;
}

std::string ProbeHashOf(kernel::CoinStatsHashType type, CCoinsView& view, node::BlockManager& blockman, kernel::CCoinsStats* keep = nullptr)
{
    const std::optional<kernel::CCoinsStats> stats{kernel::ComputeUTXOStats(type, &view, blockman, {})};
    if (!stats) return "failed";
    if (keep) *keep = *stats;
    return stats->hashSerialized.ToString();
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    ECC_Context ecc;
    const fs::path dir{fs::PathFromString(argv[1])};
    const auto params = CChainParams::RegTest({});
    test_chain::GenesisOnlyBlocks blocks{*params};
    for (const ProbeCase& c : ProbeCases()) {
        test_chain::ListCoinsView view{test_chain::ReadableEntries(c.coins), blocks.GenesisHash()};
        kernel::CCoinsStats stats;
        const std::string serialized{ProbeHashOf(kernel::CoinStatsHashType::HASH_SERIALIZED, view, blocks.Blockman(), &stats)};
        const std::string muhash{ProbeHashOf(kernel::CoinStatsHashType::MUHASH, view, blocks.Blockman())};
        const std::string none{ProbeHashOf(kernel::CoinStatsHashType::NONE, view, blocks.Blockman())};
        const fs::path file{dir / (c.name + ".utxo")};
        test_chain::WriteCoinsSnapshot(file, params->MessageStart(), blocks.GenesisHash(), c.coins);
        std::printf("case %s %s serialized=%s muhash=%s none=%s transactions=%llu outputs=%llu bogo=%llu total=%s coins=%llu\n",
                    c.name.c_str(), fs::PathToString(file).c_str(), serialized.c_str(), muhash.c_str(), none.c_str(),
                    static_cast<unsigned long long>(stats.nTransactions), static_cast<unsigned long long>(stats.nTransactionOutputs),
                    static_cast<unsigned long long>(stats.nBogoSize),
                    stats.total_amount ? std::to_string(*stats.total_amount).c_str() : "absent",
                    static_cast<unsigned long long>(stats.coins_count));
    }
    return 0;
}
