#include <node/miner.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <logging.h>
#include <policy/policy.h>
#include <pow.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace node {

std::optional<int64_t> BlockAssembler::m_last_block_num_txs{};
std::optional<int64_t> BlockAssembler::m_last_block_weight{};

namespace {

/** Consecutive failed packages after which a nearly full block stops the search. */
constexpr int64_t PACKAGE_FAILURE_LIMIT{1'000};
/** Lowest time of a period's first block, relative to its parent, under the time-warp rule. */
constexpr int64_t MAX_TIMEWARP{600};

BlockAssembler::Options ClampOptions(BlockAssembler::Options options)
{
    Assert(options.coinbase_max_additional_weight <= DEFAULT_BLOCK_MAX_WEIGHT);
    Assert(options.coinbase_output_max_additional_sigops <= MAX_BLOCK_SIGOPS_COST);
    options.block_max_weight = std::clamp<size_t>(options.block_max_weight, options.coinbase_max_additional_weight, DEFAULT_BLOCK_MAX_WEIGHT);
    return options;
}

double MillisBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

BlockAssembler::BlockAssembler(Chainstate& chainstate, const CTxMemPool* mempool, const Options& options)
    : chain_params{chainstate.m_chainman.GetParams()},
      mempool{options.include_mempool ? mempool : nullptr},
      chainstate{chainstate},
      options{ClampOptions(options)}
{
}

void ApplyArgsManOptions(const ArgsManager& args, BlockAssembler::Options& options)
{
    if (const auto weight = args.GetIntArg("-blockmaxweight")) options.block_max_weight = size_t(*weight);
    if (const auto text = args.GetArg("-blockmintxfee")) {
        if (const auto rate = ParseMoney(*text)) options.block_min_fee_rate = CFeeRate{*rate};
    }
    if (const auto print = args.GetBoolArg("-printpriority")) options.log_fee_rates = *print;
}

void BlockAssembler::ResetBlock()
{
    inBlock.clear();
    block_weight = options.coinbase_max_additional_weight;
    block_sigops_cost = options.coinbase_output_max_additional_sigops;
    block_tx_count = 0;
    block_fees = 0;
}

std::unique_ptr<CBlockTemplate> BlockAssembler::CreateNewBlock(const CScript& script_pub_key)
{
    const auto time_start = std::chrono::steady_clock::now();
    ResetBlock();
    block_template = std::make_unique<CBlockTemplate>();
    CBlock& block = block_template->block;
    // Placeholders for the coinbase, filled in once the fees are known.
    block.vtx.emplace_back();
    block_template->tx_fees.push_back(-1);
    block_template->tx_sigops_costs.push_back(-1);

    std::lock_guard<RecursiveMutex> chain_lock{cs_main};
    ChainstateManager& chainman = chainstate.m_chainman;
    CBlockIndex* pindexPrev = chainstate.m_chain.Tip();
    Assert(pindexPrev != nullptr);
    height = pindexPrev->nHeight + 1;
    const Consensus::Params& consensus = chain_params.GetConsensus();

    block.nVersion = chainman.m_versionbitscache.ComputeBlockVersion(pindexPrev, consensus);
    // Regtest is the only chain that mines on demand: there a test may force the version.
    if (chain_params.IsMockableChain()) {
        if (const auto version = gArgs.GetIntArg("-blockversion")) block.nVersion = static_cast<int32_t>(*version);
    }
    block.nTime = static_cast<uint32_t>(GetTime<std::chrono::seconds>().count());
    lock_time_cutoff = pindexPrev->GetMedianTimePast();

    int packages_selected{0};
    int descendants_updated{0};
    if (mempool) {
        std::lock_guard<RecursiveMutex> pool_lock{mempool->cs};
        addPackageTxs(*mempool, packages_selected, descendants_updated);
    }
    const auto time_selected = std::chrono::steady_clock::now();
    m_last_block_num_txs = int64_t(block_tx_count);
    m_last_block_weight = int64_t(block_weight);

    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    coinbase.vin[0].prevout.SetNull();
    coinbase.vin[0].scriptSig = CScript() << int64_t{height} << OP_0;
    coinbase.vout.resize(1);
    coinbase.vout[0].scriptPubKey = script_pub_key;
    coinbase.vout[0].nValue = block_fees + GetBlockSubsidy(height, consensus);
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    block_template->coinbase_commitment = chainman.GenerateCoinbaseCommitment(block, pindexPrev);
    block_template->tx_fees[0] = -block_fees;

    const uint64_t weight = ::GetSerializeSize(SER_NO_WITNESS(block)) * (WITNESS_SCALE_FACTOR - 1) + ::GetSerializeSize(SER_WITH_WITNESS(block));
    LogMessage(VLLog::Level::Info, "CreateNewBlock(): block weight: %u txs: %u fees: %ld sigops %d\n", weight, block_tx_count,
               block_fees, block_sigops_cost);

    block.hashPrevBlock = pindexPrev->GetBlockHash();
    UpdateTime(&block, consensus, pindexPrev);
    block.nBits = GetNextWorkRequired(pindexPrev, &block, consensus);
    block.nNonce = 0;
    block_template->tx_sigops_costs[0] = int64_t{uint32_t(WITNESS_SCALE_FACTOR) * GetLegacySigOpCount(*block.vtx[0])};

    if (options.test_validity) {
        BlockValidationState state;
        if (!TestBlockValidity(state, chain_params, chainstate, block, pindexPrev, /*check_pow=*/false, /*check_merkle_root=*/false)) {
            throw std::runtime_error(strprintf("%s: TestBlockValidity failed: %s", __func__, state.ToString()));
        }
    }
    const auto time_end = std::chrono::steady_clock::now();
    LogCategoryMessage(VLLog::BENCH, VLLog::Level::Debug,
                       "CreateNewBlock() packages: %.2fms (%d packages, %d updated descendants), validity: %.2fms (total %.2fms)\n",
                       MillisBetween(time_start, time_selected), packages_selected, descendants_updated,
                       MillisBetween(time_selected, time_end), MillisBetween(time_start, time_end));
    return std::move(block_template);
}

void BlockAssembler::onlyUnconfirmed(CTxMemPool::setEntries& test_set) const
{
    for (auto it = test_set.begin(); it != test_set.end();) {
        if (inBlock.contains((*it)->GetTx().GetHash())) {
            it = test_set.erase(it);
        } else {
            ++it;
        }
    }
}

bool BlockAssembler::TestPackageFinal(const CTxMemPool::setEntries& package) const
{
    return std::all_of(package.begin(), package.end(),
                       [&](CTxMemPool::txiter it) { return IsFinalTx(it->GetTx(), height, lock_time_cutoff); });
}

void BlockAssembler::AddToBlock(CTxMemPool::txiter iter)
{
    block_template->block.vtx.push_back(iter->GetSharedTx());
    block_template->tx_fees.push_back(iter->GetFee());
    block_template->tx_sigops_costs.push_back(iter->GetSigOpCost());
    block_weight += uint64_t(iter->GetTxWeight());
    ++block_tx_count;
    block_sigops_cost += uint64_t(iter->GetSigOpCost());
    block_fees += iter->GetFee();
    inBlock.insert(iter->GetTx().GetHash());
    if (options.log_fee_rates) {
        LogMessage(VLLog::Level::Info, "fee rate %s txid %s\n",
                   CFeeRate(iter->GetModifiedFee(), uint32_t(iter->GetTxSize())).ToString(), iter->GetTx().GetHash().ToUint256().GetHex());
    }
}

void BlockAssembler::addPackageTxs(const CTxMemPool& mempool, int& packages_selected, int& descendants_updated)
{
    AdjustedPackageSet adjusted;
    auto& by_entry = adjusted.get<adjusted_by_entry>();
    auto& by_score = adjusted.get<adjusted_by_score>();
    std::set<Txid> failed;
    const auto& pool_by_score = mempool.mapTx.get<ancestor_score>();
    auto cursor = pool_by_score.begin();
    int64_t consecutive_failures{0};
    constexpr CTxMemPool::Limits unlimited{CTxMemPool::Limits::Unlimited()};
    // Kept across packages so that their memory is reused.
    std::unordered_map<const CTxMemPoolEntry*, size_t> reach;
    std::vector<const CTxMemPoolEntry*> reached;
    std::vector<size_t> order;
    std::vector<uint64_t> bits;
    std::vector<CTxMemPool::txiter> member_its;

    while (cursor != pool_by_score.end() || !adjusted.empty()) {
        if (cursor != pool_by_score.end()) {
            const Txid& txid = cursor->GetTx().GetHash();
            if (by_entry.count(&*cursor) > 0 || inBlock.contains(txid) || failed.contains(txid)) {
                ++cursor;
                continue;
            }
        }

        // The best of the pool's next entry, with its full aggregates, and the best package
        // whose aggregates were reduced by ancestors already in the block.
        CTxMemPool::txiter iter;
        bool from_adjusted{false};
        auto best = by_score.begin();
        if (cursor == pool_by_score.end()) {
            iter = best->entry;
            from_adjusted = true;
        } else {
            const CTxMemPool::txiter at_cursor = mempool.mapTx.project<0>(cursor);
            if (best != by_score.end() && CompareAdjustedPackageByAncestorScore{}(*best, AdjustedPackage{at_cursor})) {
                iter = best->entry;
                from_adjusted = true;
            } else {
                iter = at_cursor;
                ++cursor;
            }
        }
        Assert(!inBlock.count(iter->GetSharedTx()->GetHash()));

        const uint64_t package_size = from_adjusted ? best->size_with_ancestors : uint64_t(iter->GetSizeWithAncestors());
        const CAmount package_fees = from_adjusted ? best->fees_with_ancestors : iter->GetModFeesWithAncestors();
        const int64_t package_sigops = from_adjusted ? best->sigops_with_ancestors : iter->GetSigOpCostWithAncestors();

        // Everything after pays less than this: the block is done.
        if (package_fees < options.block_min_fee_rate.GetFee(uint32_t(package_size))) return;

        const auto drop_adjusted = [&] {
            if (from_adjusted) {
                failed.insert(iter->GetTx().GetHash());
                by_score.erase(best);
            }
        };
        if (block_weight + WITNESS_SCALE_FACTOR * package_size >= options.block_max_weight ||
            block_sigops_cost + uint64_t(package_sigops) >= MAX_BLOCK_SIGOPS_COST) {
            drop_adjusted();
            ++consecutive_failures;
            if (consecutive_failures > PACKAGE_FAILURE_LIMIT &&
                block_weight > options.block_max_weight - options.coinbase_max_additional_weight) {
                return;
            }
            continue;
        }

        CTxMemPool::setEntries package = mempool.AssumeCalculateMemPoolAncestors(__func__, *iter, unlimited, /*fSearchForParents=*/false);
        onlyUnconfirmed(package);
        package.insert(iter);
        if (!TestPackageFinal(package)) {
            drop_adjusted();
            continue;
        }

        std::vector<CTxMemPool::txiter> ordered(package.begin(), package.end());
        std::sort(ordered.begin(), ordered.end(), CompareIteratorByAncestorCount{});
        for (const CTxMemPool::txiter member : ordered) {
            AddToBlock(member);
            // best may be among them; it is not used again this round.
            if (const auto found = by_entry.find(&*member); found != by_entry.end()) by_entry.erase(found);
        }
        ++packages_selected;

        // Each waiting descendant loses what every member it descends from adds to its
        // package. One walk from the whole package finds them; then, parents before children
        // (a child counts more ancestors than each parent), each entry's set of member
        // ancestors is the union of its parents' sets, kept as bits. Every entry is then
        // changed once by the sums; the total score order makes that equal to changing it
        // once per member.
        reach.clear();
        reached.clear();
        for (const CTxMemPool::txiter member : package) {
            reach.emplace(&*member, reached.size());
            reached.push_back(&*member);
        }
        const size_t members{reached.size()};
        for (size_t i = 0; i < reached.size(); ++i) {
            for (const CTxMemPoolEntry& child : reached[i]->GetMemPoolChildrenConst()) {
                if (reach.emplace(&child, reached.size()).second) reached.push_back(&child);
            }
        }
        order.resize(reached.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return uint64_t(reached[a]->GetCountWithAncestors()) < uint64_t(reached[b]->GetCountWithAncestors());
        });
        const size_t words{(members + 63) / 64};
        bits.assign(reached.size() * words, 0);
        for (const size_t i : order) {
            uint64_t* own = &bits[i * words];
            if (i < members) own[i / 64] |= uint64_t{1} << (i % 64);
            for (const CTxMemPoolEntry& parent : reached[i]->GetMemPoolParentsConst()) {
                const auto found = reach.find(&parent);
                if (found == reach.end()) continue;
                const uint64_t* theirs = &bits[found->second * words];
                for (size_t w = 0; w < words; ++w) own[w] |= theirs[w];
            }
        }
        member_its.assign(package.begin(), package.end());
        int updated{0};
        for (size_t i = members; i < reached.size(); ++i) {
            CAmount fees{0};
            uint64_t size{0};
            int64_t sigops{0};
            const uint64_t* own = &bits[i * words];
            for (size_t w = 0; w < words; ++w) {
                for (uint64_t word = own[w]; word != 0; word &= word - 1) {
                    const CTxMemPool::txiter member = member_its[w * 64 + size_t(std::countr_zero(word))];
                    fees += member->GetModifiedFee();
                    size += uint64_t(member->GetTxSize());
                    sigops += member->GetSigOpCost();
                    ++updated;
                }
            }
            const auto reduce = [&](AdjustedPackage& p) {
                p.fees_with_ancestors -= fees;
                p.size_with_ancestors -= size;
                p.sigops_with_ancestors -= sigops;
            };
            // A new entry goes in with its reduced values, so its place is found only once.
            if (const auto found = by_entry.find(reached[i]); found != by_entry.end()) {
                by_entry.modify(found, reduce);
            } else {
                AdjustedPackage fresh{mempool.mapTx.iterator_to(*reached[i])};
                reduce(fresh);
                by_entry.insert(std::move(fresh));
            }
        }
        descendants_updated += updated;
        consecutive_failures = 0;
    }
}

int64_t UpdateTime(CBlockHeader* header, const Consensus::Params& params, const CBlockIndex* pindexPrev)
{
    const int64_t old_time{int64_t(header->nTime)};
    int64_t new_time{std::max<int64_t>(pindexPrev->GetMedianTimePast() + 1, GetTime<std::chrono::seconds>().count())};
    if (params.vip94_rules && (pindexPrev->nHeight + 1) % params.difficulty_adjustment_interval() == 0) {
        new_time = std::max<int64_t>(new_time, pindexPrev->GetBlockTime() - MAX_TIMEWARP);
    }
    if (old_time < new_time) header->nTime = static_cast<uint32_t>(new_time);
    // On these chains the target follows the time, so it is recomputed even when the time stayed.
    if (params.allow_min_difficulty) header->nBits = GetNextWorkRequired(pindexPrev, header, params);
    return new_time - old_time;
}

void RegenerateCommitments(CBlock& block, ChainstateManager& chainman)
{
    CMutableTransaction coinbase{*block.vtx.at(0)};
    // A coinbase without a commitment loses nothing here; the generator below adds one.
    for (auto it = coinbase.vout.rbegin(); it != coinbase.vout.rend(); ++it) {
        const CScript& script = it->scriptPubKey;
        if (script.size() >= 38 && script[0] == OP_RETURN && script[1] == 0x24 && script[2] == 0xaa && script[3] == 0x21 &&
            script[4] == 0xa9 && script[5] == 0xed) {
            coinbase.vout.erase(std::next(it).base());
            break;
        }
    }
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    const CBlockIndex* prev{nullptr};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        prev = chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock);
    }
    chainman.GenerateCoinbaseCommitment(block, prev);
    block.hashMerkleRoot = BlockMerkleRoot(block);
}

} // namespace node
