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
#include <span.h>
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

bool BlockAssembler::TestPackageFinal(const std::vector<CTxMemPool::txiter>& package) const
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

namespace {

/** What one selection knows of a pool entry. */
struct SelectionSlot {
    static constexpr uint8_t IN_BLOCK{1};
    static constexpr uint8_t FAILED{2};   //!< an adjusted package that did not fit
    static constexpr uint8_t ADJUSTED{4}; //!< the record of `version` in the heap is current
    uint8_t state{0};
    uint32_t version{0};
    //! Marks of the latest walk that reached the entry, and its place in that walk.
    uint32_t walk{0};
    uint32_t place{0};
    //! The current adjusted aggregates while ADJUSTED.
    uint64_t size{0};
    CAmount fees{0};
    int64_t sigops{0};
    // Copied from the entry on first use: the walks that come back to a chain read this
    // table instead of pool memory.
    const CTxMemPoolEntry* entry{nullptr};
    uint32_t links{0}; //!< where the parents' slots and then the children's start
    uint32_t parents{0};
    uint32_t children{0};
    uint32_t count_with_ancestors{0};
    CAmount own_fee{0};
    int64_t own_sigops{0};
    int32_t own_size{0};
    bool known{false};
};

/** The slots of one selection, by the entries' dense pool positions. */
class SelectionTable
{
public:
    explicit SelectionTable(const CTxMemPool& pool) : m_slots(pool.mapTx.size()) {}

    uint32_t IndexOf(const CTxMemPoolEntry& e) const { return uint32_t(e.m_index_randomized); }
    SelectionSlot& operator[](const CTxMemPoolEntry& e) { return m_slots[e.m_index_randomized]; }
    SelectionSlot& At(uint32_t index) { return m_slots[index]; }

    /** The slot of an entry whose slot has its entry set, links and values filled in. */
    SelectionSlot& Known(uint32_t index)
    {
        SelectionSlot& s = m_slots[index];
        if (s.known) return s;
        const CTxMemPoolEntry& e = *s.entry;
        s.links = uint32_t(m_links.size());
        for (const CTxMemPoolEntry& p : e.GetMemPoolParentsConst()) Link(p);
        s.parents = uint32_t(m_links.size()) - s.links;
        for (const CTxMemPoolEntry& c : e.GetMemPoolChildrenConst()) Link(c);
        s.children = uint32_t(m_links.size()) - s.links - s.parents;
        s.count_with_ancestors = uint32_t(e.GetCountWithAncestors());
        s.own_fee = e.GetModifiedFee();
        s.own_sigops = e.GetSigOpCost();
        s.own_size = e.GetTxSize();
        s.known = true;
        return s;
    }
    SelectionSlot& Known(const CTxMemPoolEntry& e)
    {
        const uint32_t index = IndexOf(e);
        m_slots[index].entry = &e;
        return Known(index);
    }
    Span<const uint32_t> Parents(const SelectionSlot& s) const { return Span<const uint32_t>{m_links}.subspan(s.links, s.parents); }
    Span<const uint32_t> Children(const SelectionSlot& s) const { return Span<const uint32_t>{m_links}.subspan(s.links + s.parents, s.children); }

private:
    void Link(const CTxMemPoolEntry& e)
    {
        // Its first use reads the entry's other lines; fetch them alongside this one.
        for (size_t at = 0; at < sizeof(CTxMemPoolEntry); at += 64) __builtin_prefetch(reinterpret_cast<const char*>(&e) + at);
        const uint32_t index = IndexOf(e);
        m_slots[index].entry = &e;
        m_links.push_back(index);
    }

    std::vector<SelectionSlot> m_slots;
    std::vector<uint32_t> m_links;
};

/** The heap's order: the best package on top. */
bool AdjustedPackageWorse(const AdjustedPackage& a, const AdjustedPackage& b)
{
    return CompareAdjustedPackageByAncestorScore{}(b, a);
}

} // namespace

void BlockAssembler::addPackageTxs(const CTxMemPool& mempool, int& packages_selected, int& descendants_updated)
{
    SelectionTable table{mempool};
    std::vector<AdjustedPackage> adjusted;
    // Drops records that are no longer current from the top; true while a current one is left.
    const auto current_top = [&] {
        while (!adjusted.empty()) {
            const AdjustedPackage& top = adjusted.front();
            const SelectionSlot& s = table.At(top.slot);
            if ((s.state & SelectionSlot::ADJUSTED) && s.version == top.version) return true;
            std::pop_heap(adjusted.begin(), adjusted.end(), AdjustedPackageWorse);
            adjusted.pop_back();
        }
        return false;
    };
    const auto& pool_by_score = mempool.mapTx.get<ancestor_score>();
    auto cursor = pool_by_score.begin();
    int64_t consecutive_failures{0};
    // Kept across packages so that their memory is reused.
    uint32_t walk{0};
    std::vector<uint32_t> ancestors;
    std::vector<CTxMemPool::txiter> package;
    std::vector<uint32_t> reached;
    std::vector<uint64_t> bits;

    while (true) {
        const bool have_adjusted{current_top()};
        if (cursor == pool_by_score.end() && !have_adjusted) break;
        if (cursor != pool_by_score.end() && table[*cursor].state != 0) {
            ++cursor;
            continue;
        }

        // The best of the pool's next entry, with its full aggregates, and the best package
        // whose aggregates were reduced by ancestors already in the block.
        CTxMemPool::txiter iter;
        bool from_adjusted{false};
        if (cursor == pool_by_score.end()) {
            iter = adjusted.front().entry;
            from_adjusted = true;
        } else {
            const CTxMemPool::txiter at_cursor = mempool.mapTx.project<0>(cursor);
            if (have_adjusted && CompareByAncestorScore(CompareAdjustedPackageByAncestorScore::Side(adjusted.front()),
                                                        CompareTxMemPoolEntryByAncestorFee::Side(*at_cursor))) {
                iter = adjusted.front().entry;
                from_adjusted = true;
            } else {
                iter = at_cursor;
                ++cursor;
            }
        }
        Assert(!(table[*iter].state & SelectionSlot::IN_BLOCK));

        const AdjustedPackage* best = from_adjusted ? &adjusted.front() : nullptr;
        const uint64_t package_size = best ? best->size_with_ancestors : uint64_t(iter->GetSizeWithAncestors());
        const CAmount package_fees = best ? best->fees_with_ancestors : iter->GetModFeesWithAncestors();
        const int64_t package_sigops = best ? best->sigops_with_ancestors : iter->GetSigOpCostWithAncestors();

        // Everything after pays less than this: the block is done.
        if (package_fees < options.block_min_fee_rate.GetFee(uint32_t(package_size))) return;

        const auto drop_adjusted = [&] {
            if (from_adjusted) {
                SelectionSlot& s = table[*iter];
                s.state = uint8_t((s.state & ~SelectionSlot::ADJUSTED) | SelectionSlot::FAILED);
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

        // The ancestors not yet in the block. Every ancestor of an entry in the block is in
        // it too, so the walk stops there.
        ++walk;
        table.Known(*iter).walk = walk;
        ancestors.assign(1, table.IndexOf(*iter));
        for (size_t i = 0; i < ancestors.size(); ++i) {
            for (const uint32_t p : table.Parents(table.Known(ancestors[i]))) {
                SelectionSlot& s = table.At(p);
                if (s.walk == walk || (s.state & SelectionSlot::IN_BLOCK)) continue;
                s.walk = walk;
                ancestors.push_back(p);
            }
        }
        package.clear();
        for (const uint32_t a : ancestors) package.push_back(mempool.mapTx.iterator_to(*table.At(a).entry));
        if (!TestPackageFinal(package)) {
            drop_adjusted();
            continue;
        }

        std::sort(package.begin(), package.end(), CompareIteratorByAncestorCount{});
        for (const CTxMemPool::txiter member : package) {
            AddToBlock(member);
            // Its heap records are stale from now on.
            SelectionSlot& s = table[*member];
            s.state = uint8_t((s.state & ~SelectionSlot::ADJUSTED) | SelectionSlot::IN_BLOCK);
        }
        ++packages_selected;

        // Each waiting descendant loses what every member it descends from adds to its
        // package. One walk from the whole package finds them; then, parents before children
        // (a child counts more ancestors than each parent), each entry's set of member
        // ancestors is the union of its parents' sets, kept as bits. Every entry is then
        // re-scored once by the sums; the total score order makes that equal to re-scoring
        // it once per member. The members come first, in the package's order.
        ++walk;
        reached.clear();
        for (const CTxMemPool::txiter member : package) {
            SelectionSlot& s = table[*member];
            s.walk = walk;
            s.place = uint32_t(reached.size());
            reached.push_back(table.IndexOf(*member));
        }
        const size_t members{reached.size()};
        for (size_t i = 0; i < reached.size(); ++i) {
            for (const uint32_t c : table.Children(table.Known(reached[i]))) {
                SelectionSlot& s = table.At(c);
                if (s.walk == walk) continue;
                s.walk = walk;
                reached.push_back(c);
            }
        }
        std::sort(reached.begin() + long(members), reached.end(), [&](uint32_t a, uint32_t b) {
            return table.Known(a).count_with_ancestors < table.Known(b).count_with_ancestors;
        });
        for (size_t i = members; i < reached.size(); ++i) table.At(reached[i]).place = uint32_t(i);
        const size_t words{(members + 63) / 64};
        bits.assign(reached.size() * words, 0);
        int updated{0};
        for (size_t i = 0; i < reached.size(); ++i) {
            SelectionSlot& s = table.Known(reached[i]);
            uint64_t* own = &bits[i * words];
            if (i < members) own[i / 64] |= uint64_t{1} << (i % 64);
            for (const uint32_t p : table.Parents(s)) {
                const SelectionSlot& ps = table.At(p);
                if (ps.walk != walk) continue;
                const uint64_t* theirs = &bits[ps.place * words];
                for (size_t w = 0; w < words; ++w) own[w] |= theirs[w];
            }
            if (i < members) continue;
            CAmount fees{0};
            uint64_t size{0};
            int64_t sigops{0};
            for (size_t w = 0; w < words; ++w) {
                for (uint64_t word = own[w]; word != 0; word &= word - 1) {
                    const SelectionSlot& m = table.At(reached[w * 64 + size_t(std::countr_zero(word))]);
                    fees += m.own_fee;
                    size += uint64_t(m.own_size);
                    sigops += m.own_sigops;
                    ++updated;
                }
            }
            // An entry not waiting yet (or no longer, after it failed) starts from its pool
            // aggregates.
            if (!(s.state & SelectionSlot::ADJUSTED)) {
                s.size = uint64_t(s.entry->GetSizeWithAncestors());
                s.fees = s.entry->GetModFeesWithAncestors();
                s.sigops = s.entry->GetSigOpCostWithAncestors();
                s.state |= SelectionSlot::ADJUSTED;
            }
            s.size -= size;
            s.fees -= fees;
            s.sigops -= sigops;
            adjusted.push_back(AdjustedPackage{mempool.mapTx.iterator_to(*s.entry), s.size, s.fees, s.sigops, s.own_fee, s.own_size, ++s.version,
                                               &s.entry->GetTx().GetHash(), reached[i]});
            std::push_heap(adjusted.begin(), adjusted.end(), AdjustedPackageWorse);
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
