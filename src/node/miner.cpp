#include <node/miner.h>

#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <crypto/common.h>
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
/** Steps of the selection's read-ahead per turn of its loop. */
constexpr int READ_AHEAD_STEPS{8};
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

/** Asks for every line of a pool entry, ahead of reading it. */
void PrefetchEntry(const CTxMemPoolEntry& e)
{
    for (size_t at = 0; at < sizeof(CTxMemPoolEntry); at += 64) __builtin_prefetch(reinterpret_cast<const char*>(&e) + at);
}

/** What one selection knows of a pool entry it reached. */
struct SelectionSlot {
    static constexpr uint8_t IN_BLOCK{1};
    static constexpr uint8_t FAILED{2};   //!< an adjusted package that did not fit
    static constexpr uint8_t ADJUSTED{4}; //!< `package` holds the current values; the heap key of `version` is current
    static constexpr uint8_t VALUES{8};   //!< the own values below are filled in
    static constexpr uint8_t PARENTS{16}; //!< the parents' slots are listed
    static constexpr uint8_t CHILDREN{32};
    //! What the selection decided; the other flags only say what is cached.
    static constexpr uint8_t STATUS{IN_BLOCK | FAILED | ADJUSTED};

    explicit SelectionSlot(CTxMemPool::txiter it) : package{it, 0, 0, 0} {}

    //! The entry, and while ADJUSTED its package without the ancestors in the block.
    AdjustedPackage package;
    // Copied from the entry on first use: the walks that come back to a chain read these
    // instead of pool memory.
    CAmount own_fee{0};
    int64_t own_sigops{0};
    //! The first eight txid bytes, read as a number: orders txids as their bytes do.
    uint64_t txid_key{0};
    int32_t own_size{0};
    uint32_t count_with_ancestors{0};
    uint32_t version{0};
    //! Mark of the latest walk that reached the entry, and its place in that walk.
    uint32_t walk{0};
    uint32_t place{0};
    //! Where the slots of its parents and of its children are listed.
    uint32_t parents_at{0};
    uint32_t parents_count{0};
    uint32_t children_at{0};
    uint32_t children_count{0};
    uint8_t state{0};
};

/**
 * The slots of one selection, numbered in the order the selection first reaches their
 * entries; the pool's dense entry positions lead to them. Only what the selection touches is
 * written, and entries reached together lie together.
 */
class SelectionTable
{
public:
    explicit SelectionTable(const CTxMemPool& pool) : m_pool{pool}, m_ids(pool.mapTx.size(), 0)
    {
        // Never more slots than entries: references to slots stay valid.
        m_slots.reserve(pool.mapTx.size());
    }

    /** What the selection decided of an entry so far, 0 for nothing. */
    uint8_t StatusOf(const CTxMemPoolEntry& e) const
    {
        const uint32_t id = m_ids[e.m_index_randomized];
        return id == 0 ? 0 : m_slots[id - 1].state & SelectionSlot::STATUS;
    }
    /** True when the selection has walked the entry's children. */
    bool Reached(const CTxMemPoolEntry& e) const
    {
        const uint32_t id = m_ids[e.m_index_randomized];
        return id != 0 && (m_slots[id - 1].state & SelectionSlot::CHILDREN);
    }
    /** The entry's slot number, making the slot on first use. */
    uint32_t Id(const CTxMemPoolEntry& e)
    {
        uint32_t& id = m_ids[e.m_index_randomized];
        if (id == 0) {
            // Its first use reads the entry's other lines; fetch them alongside this one.
            PrefetchEntry(e);
            AssertLockHeld(m_pool.cs);
            m_slots.emplace_back(m_pool.mapTx.iterator_to(e));
            id = uint32_t(m_slots.size());
        }
        return id - 1;
    }
    SelectionSlot& operator[](uint32_t id) { return m_slots[id]; }

    /** The slot with its own values filled in. */
    SelectionSlot& Values(uint32_t id)
    {
        SelectionSlot& s = m_slots[id];
        if (s.state & SelectionSlot::VALUES) return s;
        const CTxMemPoolEntry& e = *s.package.entry;
        s.own_fee = e.GetModifiedFee();
        s.own_sigops = e.GetSigOpCost();
        s.own_size = e.GetTxSize();
        s.count_with_ancestors = uint32_t(e.GetCountWithAncestors());
        s.txid_key = ReadBE64(e.GetTx().GetHash().data());
        s.state |= SelectionSlot::VALUES;
        return s;
    }
    Span<const uint32_t> Parents(uint32_t id)
    {
        SelectionSlot& s = m_slots[id];
        if (!(s.state & SelectionSlot::PARENTS)) {
            s.parents_at = uint32_t(m_links.size());
            for (const CTxMemPoolEntry& p : s.package.entry->GetMemPoolParentsConst()) m_links.push_back(Id(p));
            s.parents_count = uint32_t(m_links.size()) - s.parents_at;
            s.state |= SelectionSlot::PARENTS;
        }
        return Span<const uint32_t>{m_links}.subspan(s.parents_at, s.parents_count);
    }
    Span<const uint32_t> Children(uint32_t id)
    {
        SelectionSlot& s = m_slots[id];
        if (!(s.state & SelectionSlot::CHILDREN)) {
            const CTxMemPoolEntry& e = *s.package.entry;
            // Its txid is read when it is re-scored.
            __builtin_prefetch(e.GetTx().GetHash().data());
            s.children_at = uint32_t(m_links.size());
            for (const CTxMemPoolEntry& c : e.GetMemPoolChildrenConst()) m_links.push_back(Id(c));
            s.children_count = uint32_t(m_links.size()) - s.children_at;
            s.state |= SelectionSlot::CHILDREN;
        }
        return Span<const uint32_t>{m_links}.subspan(s.children_at, s.children_count);
    }

private:
    const CTxMemPool& m_pool;
    //! Per dense entry position: its slot number plus one, 0 for none yet.
    std::vector<uint32_t> m_ids;
    std::vector<SelectionSlot> m_slots;
    std::vector<uint32_t> m_links;
};

/**
 * The score of one re-scoring of an entry's adjusted package, as the heap keeps it: the
 * (fee, size) pair that the ancestor-score order compares, and what its ties need. The heap
 * never edits a key in place: a new re-scoring pushes a key with the next version, and keys
 * of an older version, or of an entry that left the selection, are dropped when they reach
 * the top. The score order is total (ties by txid), so which of equal keys comes first never
 * matters.
 */
struct AdjustedScoreKey {
    double fee;
    double size;
    uint64_t txid_key;
    uint32_t version;
    uint32_t slot;
};

/** Positive when the (fee, size) pair a pays more per size than b, negative when less, 0 for equal. */
int CompareScorePairs(double fee_a, double size_a, double fee_b, double size_b)
{
    const double a = fee_a * size_b;
    const double b = fee_b * size_a;
    return a > b ? 1 : (a < b ? -1 : 0);
}

/**
 * Reads ahead of the selection. The pool's next entries by ancestor score are the likely next
 * packages, and taking one walks all its descendants the selection has not reached yet: a
 * chase through link sets and entries that would miss the cache at each step. This walks
 * those descendants for several of the next entries at once, one step of one walk at a time,
 * and only asks for the memory at each step, so that the misses overlap and the selection
 * later finds the lines at hand. It decides nothing.
 */
class SelectionReadAhead
{
public:
    using ScoreIter = CTxMemPool::indexed_transaction_set::index<ancestor_score>::type::const_iterator;

    SelectionReadAhead(const SelectionTable& table, ScoreIter begin, ScoreIter end) : m_table{table}, m_ahead{begin}, m_end{end} {}

    /** The selection's cursor moved one entry on. */
    void CursorAdvanced() { ++m_cursor_at; }

    /** Does a few steps. `cursor` is where the selection's cursor is now. */
    void Steps(ScoreIter cursor, int steps)
    {
        if (m_ahead_at <= m_cursor_at) {
            m_ahead = cursor;
            m_ahead_at = m_cursor_at;
        }
        for (int i = 0; i < steps; ++i) {
            if (m_count < RING_FEED_BELOW && m_ahead != m_end && m_ahead_at < m_cursor_at + MAX_AHEAD) {
                Entry(*m_ahead);
                ++m_ahead;
                ++m_ahead_at;
            }
            if (m_count == 0) return;
            const Step step = m_ring[m_first];
            m_first = (m_first + 1) % RING;
            --m_count;
            const auto& children = step.entry->GetMemPoolChildrenConst();
            if (!step.at_link) {
                // The entry's lines have come in. Where the selection has been, it knows
                // the rest.
                if (m_table.Reached(*step.entry)) continue;
                __builtin_prefetch(step.entry->GetTx().GetHash().data());
                if (!children.empty()) Link(step.entry, children.begin());
                continue;
            }
            Entry(step.link->get());
            auto next = std::next(step.link);
            if (next != children.end()) Link(step.entry, next);
        }
    }

private:
    static constexpr size_t RING{64}; //!< steps queued at most; more are dropped
    static constexpr size_t RING_FEED_BELOW{16}; //!< fewer steps queued: start on the next entry
    static constexpr uint64_t MAX_AHEAD{64};      //!< entries past the cursor

    struct Step {
        const CTxMemPoolEntry* entry;
        //! When at_link: the node of entry's child set to read next.
        CTxMemPoolEntry::Children::const_iterator link;
        bool at_link;
    };

    void Push(const Step& step)
    {
        if (m_count == RING) return;
        m_ring[(m_first + m_count) % RING] = step;
        ++m_count;
    }
    void Entry(const CTxMemPoolEntry& e)
    {
        PrefetchEntry(e);
        Push({&e, {}, false});
    }
    void Link(const CTxMemPoolEntry* e, CTxMemPoolEntry::Children::const_iterator link)
    {
        __builtin_prefetch(&*link);
        Push({e, link, true});
    }

    const SelectionTable& m_table;
    ScoreIter m_ahead;
    const ScoreIter m_end;
    uint64_t m_cursor_at{0};
    uint64_t m_ahead_at{0};
    Step m_ring[RING];
    size_t m_first{0};
    size_t m_count{0};
};

} // namespace

void BlockAssembler::addPackageTxs(const CTxMemPool& mempool, int& packages_selected, int& descendants_updated)
{
    AssertLockHeld(mempool.cs);
    SelectionTable table{mempool};
    std::vector<AdjustedScoreKey> adjusted;
    // Ties of score fall to the txid bytes; the leading eight decide all but those of keys
    // of one entry.
    const auto txid_before = [&](uint64_t key_a, uint32_t slot_a, uint64_t key_b, uint32_t slot_b) {
        if (key_a != key_b) return key_a < key_b;
        return table[slot_a].package.entry->GetTx().GetHash() < table[slot_b].package.entry->GetTx().GetHash();
    };
    // The heap's order: the best package on top.
    const auto worse = [&](const AdjustedScoreKey& a, const AdjustedScoreKey& b) {
        const int order = CompareScorePairs(a.fee, a.size, b.fee, b.size);
        if (order == 0) return txid_before(b.txid_key, b.slot, a.txid_key, a.slot);
        return order < 0;
    };
    // Drops keys that are no longer current from the top; true while a current one is left.
    const auto current_top = [&] {
        while (!adjusted.empty()) {
            const AdjustedScoreKey& top = adjusted.front();
            const SelectionSlot& s = table[top.slot];
            if ((s.state & SelectionSlot::ADJUSTED) && s.version == top.version) return true;
            std::pop_heap(adjusted.begin(), adjusted.end(), worse);
            adjusted.pop_back();
        }
        return false;
    };
    const auto& pool_by_score = mempool.mapTx.get<ancestor_score>();
    auto cursor = pool_by_score.begin();
    SelectionReadAhead read_ahead{table, cursor, pool_by_score.end()};
    int64_t consecutive_failures{0};
    // Kept across packages so that their memory is reused.
    uint32_t walk{0};
    std::vector<uint32_t> ancestors;
    std::vector<CTxMemPool::txiter> package;
    std::vector<std::pair<uint32_t, uint32_t>> reached;
    std::vector<uint64_t> bits;

    while (true) {
        const bool have_adjusted{current_top()};
        if (cursor == pool_by_score.end() && !have_adjusted) break;
        read_ahead.Steps(cursor, READ_AHEAD_STEPS);
        if (cursor != pool_by_score.end() && table.StatusOf(*cursor) != 0) {
            ++cursor;
            read_ahead.CursorAdvanced();
            continue;
        }

        // The best of the pool's next entry, with its full aggregates, and the best package
        // whose aggregates were reduced by ancestors already in the block.
        SelectionSlot* best{nullptr};
        CTxMemPool::txiter iter;
        if (cursor == pool_by_score.end()) {
            best = &table[adjusted.front().slot];
        } else {
            const CTxMemPool::txiter at_cursor = mempool.mapTx.project<0>(cursor);
            if (have_adjusted) {
                const AdjustedScoreKey& top = adjusted.front();
                double fee, size;
                AncestorScorePair(CompareTxMemPoolEntryByAncestorFee::Side(*at_cursor), fee, size);
                const int order = CompareScorePairs(top.fee, top.size, fee, size);
                if (order == 0 ? table[top.slot].package.entry->GetTx().GetHash() < at_cursor->GetTx().GetHash() : order > 0) {
                    best = &table[top.slot];
                }
            }
            if (!best) {
                iter = at_cursor;
                ++cursor;
                read_ahead.CursorAdvanced();
            }
        }
        if (best) iter = best->package.entry;
        const uint32_t candidate = table.Id(*iter);
        Assert(!(table[candidate].state & SelectionSlot::IN_BLOCK));

        const uint64_t package_size = best ? best->package.size_with_ancestors : uint64_t(iter->GetSizeWithAncestors());
        const CAmount package_fees = best ? best->package.fees_with_ancestors : iter->GetModFeesWithAncestors();
        const int64_t package_sigops = best ? best->package.sigops_with_ancestors : iter->GetSigOpCostWithAncestors();

        // Everything after pays less than this: the block is done.
        if (package_fees < options.block_min_fee_rate.GetFee(uint32_t(package_size))) return;

        const auto drop_adjusted = [&] {
            if (best) best->state = uint8_t((best->state & ~SelectionSlot::ADJUSTED) | SelectionSlot::FAILED);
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
        table[candidate].walk = walk;
        ancestors.assign(1, candidate);
        for (size_t i = 0; i < ancestors.size(); ++i) {
            for (const uint32_t p : table.Parents(ancestors[i])) {
                SelectionSlot& s = table[p];
                if (s.walk == walk || (s.state & SelectionSlot::IN_BLOCK)) continue;
                s.walk = walk;
                ancestors.push_back(p);
            }
        }
        package.clear();
        for (const uint32_t a : ancestors) package.push_back(table[a].package.entry);
        if (!TestPackageFinal(package)) {
            drop_adjusted();
            continue;
        }

        std::sort(package.begin(), package.end(), CompareIteratorByAncestorCount{});
        for (const CTxMemPool::txiter member : package) {
            AddToBlock(member);
            // Its heap keys are stale from now on.
            SelectionSlot& s = table[table.Id(*member)];
            s.state = uint8_t((s.state & ~SelectionSlot::ADJUSTED) | SelectionSlot::IN_BLOCK);
        }
        ++packages_selected;

        // Each waiting descendant loses what every member it descends from adds to its
        // package. One walk from the whole package finds them; then, parents before children
        // (a child counts more ancestors than each parent), each entry's set of member
        // ancestors, kept as bits, is complete once all its parents have passed theirs on.
        // Every entry is then re-scored once by the sums; the total score order makes that
        // equal to re-scoring it once per member. The members come first, in the package's
        // order.
        ++walk;
        reached.clear();
        for (const CTxMemPool::txiter member : package) {
            const uint32_t id = table.Id(*member);
            table[id].walk = walk;
            reached.emplace_back(0, id);
        }
        const size_t members{reached.size()};
        for (size_t i = 0; i < reached.size(); ++i) {
            for (const uint32_t c : table.Children(reached[i].second)) {
                SelectionSlot& s = table[c];
                if (s.walk == walk) continue;
                s.walk = walk;
                reached.emplace_back(0, c);
            }
        }
        for (size_t i = members; i < reached.size(); ++i) reached[i].first = table.Values(reached[i].second).count_with_ancestors;
        std::sort(reached.begin() + long(members), reached.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t i = 0; i < reached.size(); ++i) table[reached[i].second].place = uint32_t(i);
        const size_t words{(members + 63) / 64};
        bits.assign(reached.size() * words, 0);
        for (size_t i = 0; i < members; ++i) bits[i * words + i / 64] |= uint64_t{1} << (i % 64);
        int updated{0};
        for (size_t i = 0; i < reached.size(); ++i) {
            const uint32_t id = reached[i].second;
            const uint64_t* own = &bits[i * words];
            for (const uint32_t c : table.Children(id)) {
                uint64_t* theirs = &bits[table[c].place * words];
                for (size_t w = 0; w < words; ++w) theirs[w] |= own[w];
            }
            if (i < members) continue;
            CAmount fees{0};
            uint64_t size{0};
            int64_t sigops{0};
            for (size_t w = 0; w < words; ++w) {
                for (uint64_t word = own[w]; word != 0; word &= word - 1) {
                    const SelectionSlot& m = table.Values(reached[w * 64 + size_t(std::countr_zero(word))].second);
                    fees += m.own_fee;
                    size += uint64_t(m.own_size);
                    sigops += m.own_sigops;
                    ++updated;
                }
            }
            SelectionSlot& s = table[id];
            AdjustedPackage& adj = s.package;
            // An entry not waiting yet (or no longer, after it failed) starts from its pool
            // aggregates.
            if (!(s.state & SelectionSlot::ADJUSTED)) {
                adj.size_with_ancestors = uint64_t(adj.entry->GetSizeWithAncestors());
                adj.fees_with_ancestors = adj.entry->GetModFeesWithAncestors();
                adj.sigops_with_ancestors = adj.entry->GetSigOpCostWithAncestors();
                s.state |= SelectionSlot::ADJUSTED;
            }
            adj.size_with_ancestors -= size;
            adj.fees_with_ancestors -= fees;
            adj.sigops_with_ancestors -= sigops;
            AdjustedScoreKey key{0, 0, s.txid_key, ++s.version, id};
            AncestorScorePair({double(s.own_fee), double(s.own_size), double(adj.fees_with_ancestors), double(adj.size_with_ancestors),
                               adj.entry->GetTx().GetHash()},
                              key.fee, key.size);
            adjusted.push_back(key);
            std::push_heap(adjusted.begin(), adjusted.end(), worse);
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
