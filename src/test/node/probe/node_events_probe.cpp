// A regtest node whose pool is filled through acceptance and whose blocks come from the
// block assembler through ProcessNewBlock, with a fee estimator on its validation signals,
// for the models in tools/ to check. Usage: node_events_probe DIR. It prints, in order:
//
//   tx / rm / blk ...              what a recording listener saw, in the input format of the
//                                  estimator probe (ids in order of first sight)
//   ask raw TARGET THRESHOLD HORIZON, or ask smart TARGET CONSERVATIVE
//                                  a query, then the estimator's answer on the next line
//   estimates                      fee_estimates.dat is written in DIR
//   dump VERSION FILE              a mempool dump of that version in DIR, then what it holds:
//   rec TXID WTXID TIME DELTA      the pool's transactions in the order of its listing
//   delta TXID DELTA               every prioritisation, in or out of the pool
//   unbroadcast TXID               the pool's unbroadcast set
//
// Transaction ids are the hex of their bytes in memory order.
#include <consensus/merkle.h>
#include <node/mempool_persist.h>
#include <node/miner.h>
#include <policy/fees.h>
#include <pow.h>
#include <random.h>
#include <test/node/activation_fixture.h>
#include <test/node/probe/fee_answers.h>
#include <txmempool.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::string IdHex(const uint256& id) { return HexStr(id); }

/** Writes what the estimator hears, as it hears it: both sit on the same signals. */
class EstimatorEventRecorder : public CValidationInterface
{
public:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& info, uint64_t) override
    {
        const unsigned flags = (info.m_mempool_limit_bypassed ? 1 : 0) | (info.m_submitted_in_package ? 2 : 0) |
                               (info.m_chainstate_is_current ? 0 : 4) | (info.m_has_no_mempool_parents ? 0 : 8);
        std::lock_guard lock{m_mutex};
        std::printf("tx %u %lld %lld %u %u\n", Id(info.m_tx), static_cast<long long>(info.m_fee),
                    static_cast<long long>(info.m_virtual_transaction_size), info.txHeight, flags);
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason, uint64_t) override
    {
        std::lock_guard lock{m_mutex};
        std::printf("rm %u\n", Id(tx));
    }
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs, unsigned int height) override
    {
        std::lock_guard lock{m_mutex};
        std::printf("blk %u %zu", height, txs.size());
        for (const auto& r : txs) {
            std::printf(" %u %lld %lld %u", Id(r.m_tx), static_cast<long long>(r.m_fee), static_cast<long long>(r.m_vsize), r.m_height);
        }
        std::printf("\n");
    }

private:
    uint32_t Id(const CTransactionRef& tx)
    {
        return m_ids.try_emplace(tx->GetHash().ToUint256(), uint32_t(m_ids.size() + 1)).first->second;
    }
    std::mutex m_mutex;
    std::map<uint256, uint32_t> m_ids;
};

class EventsNode
{
public:
    EventsNode(const fs::path& dir) : m_dir{dir}
    {
        m_node.Start();
        for (int i = 0; i < 101 + FANOUTS; ++i) Submit(m_builder.Mine());
        for (int f = 0; f < FANOUTS; ++f) {
            const std::vector<test_chain::OutputSpec> outs(FANOUT_OUTPUTS, {test_chain::OutputKind::P2WPKH, FANOUT_VALUE});
            const CTransactionRef tx = m_builder.Spend({m_builder.CoinbaseOutputs(1 + f).at(0)}, outs);
            Submit(m_builder.Mine({tx}));
            for (uint32_t n = 0; n < FANOUT_OUTPUTS; ++n) m_confirmed.emplace_back(tx->GetHash(), n);
        }
        m_pool = NewPool(m_node.m_signals.get(), false);
        m_node.m_signals->RegisterValidationInterface(&m_recorder);
        m_node.m_signals->RegisterValidationInterface(&m_estimator);
        // The node clock just after the tip, so that the chain counts as current.
        SetMockTime(m_node.Tip()->GetBlockTime() + 60);
    }
    ~EventsNode()
    {
        m_node.m_signals->SyncWithValidationInterfaceQueue();
        m_node.m_signals->UnregisterValidationInterface(&m_recorder);
        m_node.m_signals->UnregisterValidationInterface(&m_estimator);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_node.m_cs->m_mempool = nullptr;
        SetMockTime(0);
    }

    /** A round: new spends (some of pool parents, some replacing), sometimes a package, then
     *  a block of the assembler; every tenth round asks the estimator. */
    void Round(int round)
    {
        const int n = 6 + int(m_rng.RandomRange(20));
        for (int i = 0; i < n; ++i) {
            if (!m_in_pool.empty() && m_rng.RandomRange(25) == 0) {
                Replace();
            } else {
                Offer();
            }
        }
        if (round % 7 == 3) OfferPackage();
        if (round == 24) {
            // The tip falls behind the clock: what enters now is not learnt from.
            SetMockTime(GetTime() + MAX_FEE_ESTIMATION_TIP_AGE + 600);
            for (int i = 0; i < 4; ++i) Offer();
        }
        MineBlock();
        if (round % 10 == 9) Ask();
    }

    void Ask()
    {
        m_node.m_signals->SyncWithValidationInterfaceQueue();
        for (int h = 0; h < 3; ++h) {
            for (const int target : {1, 2, 12, 13, 48, 49, 1008}) {
                for (const double threshold : {0.6, 0.85, 0.95, 1.0, 1.0000001}) {
                    std::printf("ask raw %d %a %d\n", target, threshold, h);
                    fee_answers::PrintRaw(m_estimator, target, threshold, h);
                }
            }
        }
        // Every target's own answer is the estimator model's to check; here the events the node
        // feeds it are, so the targets at and around the horizons' edges serve.
        for (const bool conservative : {false, true}) {
            for (const int target : {0, 1, 2, 3, 6, 7, 12, 13, 24, 25, 48, 49, 96, 97, 200, 504, 505, 1007, 1008, 1009}) {
                std::printf("ask smart %d %d\n", target, conservative ? 1 : 0);
                fee_answers::PrintSmart(m_estimator, target, conservative);
            }
        }
    }

    void WriteFiles()
    {
        for (int i = 0; i < 12; ++i) Offer();
        m_node.m_signals->SyncWithValidationInterfaceQueue();
        m_estimator.FlushFeeEstimates();
        std::printf("estimates\n");
        // Prioritisations in the pool and out of it, and unbroadcast transactions.
        std::vector<uint256> pool_ids;
        for (const auto& info : m_pool->infoAll()) pool_ids.push_back(info.tx->GetHash().ToUint256());
        for (size_t i = 0; i < pool_ids.size(); i += 5) m_pool->PrioritiseTransaction(pool_ids[i], CAmount(i * 37) - 500);
        for (int k = 0; k < 4; ++k) m_pool->PrioritiseTransaction(m_rng.Random256(), 1000 + k);
        for (size_t i = 1; i < pool_ids.size(); i += 6) m_pool->AddUnbroadcastTx(pool_ids[i]);
        Dump(*m_pool, 2, "mempool.dat");
        // The same pool read into a fresh one that writes the older version.
        auto v1 = NewPool(nullptr, true);
        if (!node::LoadMempool(*v1, m_dir / "mempool.dat", *m_node.m_cs, {})) Fail("mempool.dat does not load");
        Dump(*v1, 1, "mempool_v1.dat");
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_node.m_cs->m_mempool = m_pool.get();
    }

private:
    static constexpr int FANOUTS{4};
    static constexpr uint32_t FANOUT_OUTPUTS{80};
    static constexpr CAmount FANOUT_VALUE{2'000'000};

    static void Fail(const std::string& what)
    {
        std::fprintf(stderr, "%s\n", what.c_str());
        std::exit(1);
    }

    void Submit(const std::shared_ptr<const CBlock>& block)
    {
        if (!m_node.Submit(block)) Fail("block refused");
    }

    std::unique_ptr<CTxMemPool> NewPool(ValidationSignals* signals, bool v1)
    {
        kernel::MemPoolOptions opts;
        opts.signals = signals;
        opts.persist_v1_dat = v1;
        bilingual_str error;
        auto pool = std::make_unique<CTxMemPool>(opts, error);
        if (!error.empty()) Fail(error.original);
        std::lock_guard<RecursiveMutex> lock{cs_main};
        m_node.m_cs->m_mempool = pool.get();
        return pool;
    }

    /** A spend of one coin into two at 1 to about 100 kel/vB; of a pool output a quarter
     *  of the time. */
    CTransactionRef Spend(const COutPoint& in)
    {
        const double rate = std::pow(1.05, double(m_rng.RandomRange(95)) + m_rng.RandomRange(1000) / 1000.0);
        const CAmount fee = CAmount(rate * 141);
        const std::vector<test_chain::OutputKind> kinds(2, test_chain::OutputKind::P2WPKH);
        return m_builder.SpendTo({in}, kinds, fee);
    }

    COutPoint TakeCoin()
    {
        std::vector<COutPoint>& from = !m_unconfirmed.empty() && m_rng.RandomRange(4) == 0 ? m_unconfirmed : m_confirmed;
        if (from.empty()) Fail("out of coins");
        const size_t pick = m_rng.RandomRange(from.size());
        const COutPoint out = from[pick];
        from.erase(from.begin() + long(pick));
        return out;
    }

    void Keep(const CTransactionRef& tx)
    {
        m_in_pool.push_back(tx);
        for (uint32_t n = 0; n < tx->vout.size(); ++n) m_unconfirmed.emplace_back(tx->GetHash(), n);
    }

    void Offer()
    {
        const CTransactionRef tx = Spend(TakeCoin());
        if (m_node.m_chainman->ProcessTransaction(tx).m_result_type == MempoolAcceptResult::ResultType::VALID) Keep(tx);
    }

    /** A higher-paying spend of an earlier transaction's input: the earlier one (and what
     *  spends it) leaves the pool. */
    void Replace()
    {
        const CTransactionRef old = m_in_pool[m_rng.RandomRange(m_in_pool.size())];
        const std::vector<test_chain::OutputKind> kinds(2, test_chain::OutputKind::P2WPKH);
        const CTransactionRef tx = m_builder.SpendTo({old->vin[0].prevout}, kinds, 30'000 + CAmount(m_rng.RandomRange(1000)));
        if (m_node.m_chainman->ProcessTransaction(tx).m_result_type == MempoolAcceptResult::ResultType::VALID) Keep(tx);
    }

    void OfferPackage()
    {
        const CTransactionRef parent = Spend(TakeCoin());
        const CTransactionRef child = Spend(COutPoint{parent->GetHash(), 1});
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const auto res = ProcessNewPackage(*m_node.m_cs, *m_pool, {parent, child}, false, std::nullopt);
        for (const CTransactionRef& tx : {parent, child}) {
            const auto it = res.m_tx_results.find(tx->GetWitnessHash().ToUint256());
            if (it != res.m_tx_results.end() && it->second.m_result_type == MempoolAcceptResult::ResultType::VALID) Keep(tx);
        }
    }

    /** A template of fourteen spends or so, fewer than come in a round on average, mined and
     *  submitted; ten minutes pass. */
    void MineBlock()
    {
        node::BlockAssembler::Options opts;
        opts.block_max_weight = 4'000 + 14 * 565;
        auto tmpl = node::BlockAssembler{*m_node.m_cs, m_pool.get(), opts}.CreateNewBlock(test_chain::ScriptFor(test_chain::OutputKind::P2WPKH));
        auto block = std::make_shared<CBlock>(tmpl->block);
        block->hashMerkleRoot = BlockMerkleRoot(*block);
        while (!CheckProofOfWork(block->GetHash(), block->nBits, m_builder.Params().GetConsensus())) ++block->nNonce;
        Submit(block);
        SetMockTime(std::max(GetTime(), block->GetBlockTime()) + 600);
        std::erase_if(m_in_pool, [&](const CTransactionRef& tx) { return !m_pool->exists(GenTxid::Txid(tx->GetHash().ToUint256())); });
        // Outputs of what confirmed become confirmed coins; those of what was replaced go.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        std::erase_if(m_unconfirmed, [&](const COutPoint& out) {
            if (m_pool->exists(GenTxid::Txid(out.hash.ToUint256()))) return false;
            if (m_node.m_cs->CoinsTip().HaveCoin(out)) m_confirmed.push_back(out);
            return true;
        });
    }

    void Dump(const CTxMemPool& pool, int version, const std::string& name)
    {
        if (!node::DumpMempool(pool, m_dir / name)) Fail("dump failed: " + name);
        std::printf("dump %d %s\n", version, name.c_str());
        for (const auto& info : pool.infoAll()) {
            std::printf("rec %s %s %lld %lld\n", IdHex(info.tx->GetHash().ToUint256()).c_str(), IdHex(info.tx->GetWitnessHash().ToUint256()).c_str(),
                        static_cast<long long>(info.m_time.count()), static_cast<long long>(info.nFeeDelta));
        }
        std::lock_guard lock{pool.cs};
        for (const auto& [txid, delta] : pool.FeeDeltas()) std::printf("delta %s %lld\n", IdHex(txid).c_str(), static_cast<long long>(delta));
        for (const uint256& txid : pool.GetUnbroadcastTxs()) std::printf("unbroadcast %s\n", IdHex(txid).c_str());
    }

    ECC_Context m_ecc;
    fs::path m_dir;
    std::unique_ptr<const CChainParams> m_params{CChainParams::RegTest({})};
    activation_test::TestNode m_node{*m_params};
    test_chain::TestChainBuilder m_builder{*m_params};
    EstimatorEventRecorder m_recorder;
    CBlockPolicyEstimator m_estimator{m_dir / "fee_estimates.dat", false};
    std::unique_ptr<CTxMemPool> m_pool;
    FastRandomContext m_rng{/*fDeterministic=*/true};
    std::vector<COutPoint> m_confirmed;
    std::vector<COutPoint> m_unconfirmed;
    std::vector<CTransactionRef> m_in_pool;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    {
        EventsNode node{fs::PathFromString(argv[1])};
        for (int round = 0; round < 60; ++round) node.Round(round);
        node.WriteFiles();
    }
    std::fflush(stdout);
    return 0;
}
