// Connecting a block near the weight limit of 2-in-2-out P2WPKH or taproot key-path spends,
// coins warm, with three script-check workers and the master, against the bare signature
// verifications of its inputs on precomputed hashes over four running threads. The chain's
// VIP34 block is the one below, so the duplicate-output lookups are skipped as on the main
// chain. Every connect writes the block's undo record, as a node does for each block.
#include <chain.h>
#include <chainparams.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <hash.h>
#include <kernel/notifications_interface.h>
#include <key.h>
#include <pow.h>
#include <script/interpreter.h>
#include <util/signalinterrupt.h>
#include <validation.h>

#include <test/node/util/chainman_setup.h>

#include <benchmark/benchmark.h>

#include "split_work.h"
#include "timing.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr CAmount CONNECT_BENCH_COIN = 100000;
constexpr int CONNECT_BENCH_THREADS = 4;

enum class ConnectBenchKind { P2WPKH, TAPROOT };

/** One input's signature check as the reference does it. */
struct ConnectBenchSig {
    uint256 hash;
    std::vector<unsigned char> sig;
};

/** Regtest whose VIP34 block is the given one, so that blocks above it skip the
 *  duplicate-output lookups as the main chain's do. */
class ConnectBenchParams : public CChainParams
{
public:
    ConnectBenchParams(const CChainParams& base, const uint256& vip34_hash) : CChainParams(base) { consensus.vip34_hash = vip34_hash; }
};

/** Sets the merkle root and mines. */
void ConnectBenchFinish(const CChainParams& params, CBlock& block)
{
    block.hashMerkleRoot = BlockMerkleRoot(block);
    while (!CheckProofOfWork(block.GetHash(), block.nBits, params.GetConsensus())) ++block.nNonce;
}

/** A block on prev at height with only a coinbase paying the subsidy to spk. */
std::shared_ptr<CBlock> ConnectBenchStart(const CChainParams& params, const CBlockHeader& prev, int height, const CScript& spk)
{
    auto block = std::make_shared<CBlock>();
    block->nVersion = 0x20000000;
    block->hashPrevBlock = prev.GetHash();
    block->nTime = prev.nTime + 600;
    block->nBits = prev.nBits;
    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint{});
    coinbase.vin[0].scriptSig = CScript() << height << OP_0;
    coinbase.vout.emplace_back(GetBlockSubsidy(height, params.GetConsensus()), spk);
    block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    return block;
}

/** A node at height 1 (the VIP34 block) whose coins cache holds the coins the block at
 *  height 2 spends, that block stored and its header indexed. */
class ConnectBenchNode
{
public:
    explicit ConnectBenchNode(ConnectBenchKind kind) : m_kind{kind}
    {
        CKey key;
        const std::vector<unsigned char> secret(32, 0x17);
        key.Set(secret.begin(), secret.end(), true);
        m_key = key;
        m_pubkey = key.GetPubKey();
        const auto base = CChainParams::RegTest({});
        if (base->GetConsensus().vip34_height != 1) std::abort();
        auto first = ConnectBenchStart(*base, base->GenesisBlock(), 1, CScript() << OP_0 << ToByteVector(m_pubkey.GetID()));
        ConnectBenchFinish(*base, *first);
        m_params = std::make_unique<ConnectBenchParams>(*base, first->GetHash());
        m_first = first;

        std::string tmpl = (std::filesystem::temp_directory_path() / "vk_bench_XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        m_dir = fs::path(tmpl);
        m_chainman = test_chain::MakeChainman(m_interrupt, *m_params, m_dir, m_notifications, CONNECT_BENCH_THREADS - 1);
        m_chainman->m_blockman.m_index_db =
            std::make_unique<kernel::BlockTreeDB>(DBParams{.path = m_dir / "blocks" / "index", .cache_size = 1 << 20});
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            m_cs = &m_chainman->InitializeChainstate(nullptr);
            m_cs->InitCoinsDB(8 << 20, /*in_memory=*/false, /*should_wipe=*/false);
            m_cs->InitCoinsCache(1 << 30);
            m_chainman->m_total_coinstip_cache = 1 << 30;
            m_chainman->m_total_coinsdb_cache = 8 << 20;
        }
        if (!m_cs->LoadGenesisBlock()) std::abort();
        BlockValidationState state;
        if (!m_cs->ActivateBestChain(state)) std::abort();
        if (!m_chainman->ProcessNewBlock(first, true, true, nullptr)) std::abort();
        BuildBlock();
    }
    ~ConnectBenchNode()
    {
        m_chainman.reset();
        std::filesystem::remove_all(m_dir);
    }

    /** Connects the block on a scratch view over the warm cache, which it leaves as it was,
     *  and appends its undo record: the entry forgets the record of the previous connect, as
     *  a block the node connects for the first time has none. */
    void Connect()
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_index->nStatus &= ~BLOCK_HAVE_UNDO_DATA;
        m_index->nUndoDataPos = 0;
        CCoinsViewCache view{&m_cs->CoinsTip()};
        BlockValidationState state;
        if (!m_cs->ConnectBlock(*m_block, state, m_index, view)) {
            std::fprintf(stderr, "connect failed: %s\n", state.ToString().c_str());
            std::abort();
        }
    }
    size_t Inputs() const { return m_sigs.size(); }
    /** The bare check of every `step`-th input from `first`. */
    void VerifySome(size_t first, size_t step) const
    {
        for (size_t i = first; i < m_sigs.size(); i += step) {
            const ConnectBenchSig& s = m_sigs[i];
            const bool ok = m_kind == ConnectBenchKind::P2WPKH ? m_pubkey.Verify(s.hash, s.sig) : m_output_key.VerifySchnorr(s.hash, s.sig);
            if (!ok) std::abort();
        }
    }

private:
    void BuildBlock()
    {
        const CKey& key = m_key;
        m_output_key = XOnlyPubKey{m_pubkey}.CreateTapTweak(nullptr)->first;
        const bool taproot = m_kind == ConnectBenchKind::TAPROOT;
        const CScript spk = taproot ? CScript() << OP_1 << ToByteVector(m_output_key) : CScript() << OP_0 << ToByteVector(m_pubkey.GetID());
        const CScript script_code = CScript() << OP_DUP << OP_HASH160 << ToByteVector(m_pubkey.GetID()) << OP_EQUALVERIFY << OP_CHECKSIG;

        std::lock_guard<RecursiveMutex> lock{cs_main};
        CBlockIndex* parent = m_cs->m_chain.Tip();
        if (parent->nHeight != 1) std::abort();
        auto block = ConnectBenchStart(*m_params, *m_first, 2, spk);

        uint32_t next_coin = 0;
        // Header, transaction count and coinbase with room for its commitment.
        int64_t weight = 4 * 90 + GetTransactionWeight(*block->vtx[0]) + 4 * 50;
        // A smoke run connects a block of a few transactions.
        const int64_t target_weight{BenchSize<int64_t>(3'950'000, 40'000)};
        while (weight < target_weight) {
            CMutableTransaction tx;
            std::vector<CTxOut> spent;
            for (int i = 0; i < 2; ++i) {
                const COutPoint out{Txid::FromUint256(Hash(std::to_string(next_coin++))), 0};
                tx.vin.emplace_back(out);
                spent.emplace_back(CONNECT_BENCH_COIN, spk);
                m_cs->CoinsTip().AddCoin(out, Coin{spent.back(), 0, false}, false);
            }
            for (int o = 0; o < 2; ++o) tx.vout.emplace_back(CONNECT_BENCH_COIN / 2 - 500, spk);
            PrecomputedTransactionData txdata;
            // Forced: the witnesses that would ask for the data are not there yet.
            txdata.Init(tx, std::vector<CTxOut>{spent}, /*force=*/true);
            for (unsigned int n = 0; n < tx.vin.size(); ++n) {
                ConnectBenchSig check;
                if (taproot) {
                    ScriptExecutionData execdata;
                    execdata.m_annex_init = true;
                    execdata.m_annex_present = false;
                    if (!SignatureHashSchnorr(check.hash, execdata, tx, n, SIGHASH_DEFAULT, SigVersion::TAPROOT, txdata,
                                              MissingDataBehavior::FAIL)) {
                        std::abort();
                    }
                    check.sig.resize(64);
                    if (!key.SignSchnorr(check.hash, check.sig, &uint256::ZERO, uint256::ZERO)) std::abort();
                    tx.vin[n].scriptWitness.stack = {check.sig};
                } else {
                    check.hash = SignatureHash(script_code, tx, n, SIGHASH_ALL, CONNECT_BENCH_COIN, SigVersion::WITNESS_V0, &txdata);
                    if (!key.Sign(check.hash, check.sig)) std::abort();
                    std::vector<unsigned char> with_type = check.sig;
                    with_type.push_back(SIGHASH_ALL);
                    tx.vin[n].scriptWitness.stack = {with_type, ToByteVector(m_pubkey)};
                }
                m_sigs.push_back(std::move(check));
            }
            block->vtx.push_back(MakeTransactionRef(std::move(tx)));
            weight += GetTransactionWeight(*block->vtx.back());
        }
        m_chainman->GenerateCoinbaseCommitment(*block, parent);
        ConnectBenchFinish(*m_params, *block);

        BlockValidationState state;
        if (!m_chainman->AcceptBlockHeader(*block, state, &m_index, true)) std::abort();
        const FlatFilePos pos = m_chainman->m_blockman.SaveBlockToDisk(*block, 2);
        if (pos.IsNull()) std::abort();
        m_chainman->ReceivedBlockTransactions(*block, m_index, pos);
        m_block = std::move(block);
    }

    const ConnectBenchKind m_kind;
    ECC_Context m_ecc;
    std::unique_ptr<const ConnectBenchParams> m_params;
    fs::path m_dir;
    util::SignalInterrupt m_interrupt;
    kernel::Notifications m_notifications;
    std::unique_ptr<ChainstateManager> m_chainman;
    Chainstate* m_cs{nullptr};
    CBlockIndex* m_index{nullptr};
    std::shared_ptr<const CBlock> m_first;
    std::shared_ptr<const CBlock> m_block;
    CKey m_key;
    CPubKey m_pubkey;
    XOnlyPubKey m_output_key;
    std::vector<ConnectBenchSig> m_sigs;
};

// The best wall time of five runs of each side in every iteration: both use four threads.
void ConnectBlockRow(benchmark::State& state, ConnectBenchKind kind)
{
    ConnectBenchNode node{kind};
    // The floor of a connect: every input's signature verified on its precomputed hash, split
    // over the master and three threads that are already running, as the script-check workers
    // are. A connect cannot skip one of these checks, and it also has to compute the hashes,
    // look up and spend the coins and write the undo record, so this is less than it can cost.
    SplitWork verifier{CONNECT_BENCH_THREADS, [&node](size_t first, size_t step) { node.VerifySome(first, step); }};
    std::vector<double> ratios;
    double connect_total = 0;
    for (auto _ : state) {
        const double connect = BestSeconds([&] { node.Connect(); });
        const double verify = BestSeconds([&] { verifier.Run(); });
        connect_total += connect;
        ratios.push_back(connect / verify);
    }
    state.counters["connect_ms"] = connect_total * 1e3 / double(state.iterations());
    state.counters["inputs"] = static_cast<double>(node.Inputs());
    state.counters["x_bare_verify"] = MedianRatio(std::move(ratios));
}

} // namespace

void ConnectBlockP2WPKH(benchmark::State& state) { ConnectBlockRow(state, ConnectBenchKind::P2WPKH); }
void ConnectBlockTaproot(benchmark::State& state) { ConnectBlockRow(state, ConnectBenchKind::TAPROOT); }

BENCHMARK(ConnectBlockP2WPKH)->Name("Validation/ConnectBlockP2WPKH")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1))->UseRealTime();
BENCHMARK(ConnectBlockTaproot)->Name("Validation/ConnectBlockTaproot")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(3, 1))->UseRealTime();
