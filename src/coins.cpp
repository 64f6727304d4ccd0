#include <coins.h>

#include <consensus/consensus.h>
#include <logging.h>
#include <util/check.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <stdexcept>

const Coin EMPTY_COIN{};

void CCoinsCacheEntry::AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept
{
    Assert(flags & (DIRTY | FRESH));
    if (!pair.second.m_flags) {
        // Link at the tail, just before the sentinel.
        Assert(!pair.second.m_prev && !pair.second.m_next);
        pair.second.m_prev = sentinel.second.m_prev;
        pair.second.m_next = &sentinel;
        sentinel.second.m_prev = &pair;
        pair.second.m_prev->second.m_next = &pair;
    }
    pair.second.m_flags |= flags;
}

void CCoinsCacheEntry::SetClean() noexcept
{
    if (!m_flags) return;
    m_next->second.m_prev = m_prev;
    m_prev->second.m_next = m_next;
    m_flags = 0;
    m_prev = m_next = nullptr;
}

void CCoinsCacheEntry::SelfRef(CoinsCachePair& pair) noexcept
{
    Assert(&pair.second == this);
    m_prev = &pair;
    m_next = &pair;
    // The sentinel is never in a map; its flags stay 0 so that nothing unlinks it.
    m_flags = 0;
}

void CoinsViewCacheCursor::Tidy(CoinsCachePair& current) noexcept
{
    if (m_emptying) return;
    if (current.second.coin.IsSpent()) {
        m_usage -= current.second.coin.DynamicMemoryUsage();
        m_map.erase(current.first);
    } else {
        current.second.SetClean();
    }
}

bool CCoinsView::GetCoin(const COutPoint&, Coin&) const { return false; }
uint256 CCoinsView::GetBestBlock() const { return uint256(); }
std::vector<uint256> CCoinsView::GetHeadBlocks() const { return {}; }
bool CCoinsView::BatchWrite(CoinsViewCacheCursor&, const uint256&) { return false; }
std::unique_ptr<CCoinsViewCursor> CCoinsView::Cursor() const { return nullptr; }

bool CCoinsView::HaveCoin(const COutPoint& outpoint) const
{
    Coin coin;
    return GetCoin(outpoint, coin);
}

CCoinsViewBacked::CCoinsViewBacked(CCoinsView* viewIn) : base(viewIn) {}
bool CCoinsViewBacked::GetCoin(const COutPoint& outpoint, Coin& coin) const { return base->GetCoin(outpoint, coin); }
bool CCoinsViewBacked::HaveCoin(const COutPoint& outpoint) const { return base->HaveCoin(outpoint); }
uint256 CCoinsViewBacked::GetBestBlock() const { return base->GetBestBlock(); }
std::vector<uint256> CCoinsViewBacked::GetHeadBlocks() const { return base->GetHeadBlocks(); }
void CCoinsViewBacked::SetBackend(CCoinsView& viewIn) { base = &viewIn; }
bool CCoinsViewBacked::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) { return base->BatchWrite(cursor, hashBlock); }
std::unique_ptr<CCoinsViewCursor> CCoinsViewBacked::Cursor() const { return base->Cursor(); }
size_t CCoinsViewBacked::EstimateSize() const { return base->EstimateSize(); }

CCoinsViewCache::CCoinsViewCache(CCoinsView* baseIn, bool fixed_hash_keys)
    : CCoinsViewBacked(baseIn), m_fixed_hash_keys(fixed_hash_keys),
      cacheCoins{0, CCoinsMap::hasher{fixed_hash_keys}, CCoinsMap::key_equal{}, &m_node_pool}
{
    cacheCoins.max_load_factor(1.0f);
    m_flagged_sentinel.second.SelfRef(m_flagged_sentinel);
}

size_t CCoinsViewCache::DynamicMemoryUsage() const
{
    // libstdc++ keeps a map of one bucket inside the map object: only larger arrays are allocated.
    const size_t buckets = cacheCoins.bucket_count();
    const size_t bucket_bytes = buckets > 1 ? HeapAllocationUsage(sizeof(void*) * buckets) : 0;
    return bucket_bytes + PoolResourceUsage(m_node_pool) + m_cached_coins_usage;
}

void CCoinsViewCache::WarmUp(Span<const COutPoint> outpoints) const
{
    // Hashing first keeps the second loop short enough for many of its loads to be in flight.
    constexpr size_t STEP{64};
    std::array<size_t, STEP> buckets;
    for (size_t start = 0; start < outpoints.size(); start += STEP) {
        const size_t count{std::min(STEP, outpoints.size() - start)};
        for (size_t i = 0; i < count; ++i) buckets[i] = cacheCoins.bucket(outpoints[start + i]);
        for (size_t i = 0; i < count; ++i) {
            const auto first{cacheCoins.cbegin(buckets[i])};
            if (first != cacheCoins.cend(buckets[i])) __builtin_prefetch(&*first);
        }
    }
}

CCoinsMap::iterator CCoinsViewCache::FetchCoin(const COutPoint& outpoint) const
{
    // Looked up before anything is inserted: a coin that exists nowhere (the probe for a
    // duplicate of each new output of a block) then costs no entry made and dropped again in
    // every cache on the way down, and a failed read below leaves none behind.
    if (const CCoinsMap::iterator it = cacheCoins.find(outpoint); it != cacheCoins.end()) return it;
    Coin coin;
    if (!base->GetCoin(outpoint, coin)) return cacheCoins.end();
    const CCoinsMap::iterator ret = cacheCoins.try_emplace(outpoint, std::move(coin)).first;
    if (ret->second.coin.IsSpent()) {
        // The parent only has a spent coin: nothing below needs to hear of it.
        CCoinsCacheEntry::SetFresh(*ret, m_flagged_sentinel);
    }
    m_cached_coins_usage += ret->second.coin.DynamicMemoryUsage();
    return ret;
}

bool CCoinsViewCache::GetCoin(const COutPoint& outpoint, Coin& coin) const
{
    const CCoinsMap::const_iterator it = FetchCoin(outpoint);
    if (it != cacheCoins.end()) {
        coin = it->second.coin;
        return !coin.IsSpent();
    }
    return false;
}

void CCoinsViewCache::AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite)
{
    Assert(!coin.IsSpent());
    if (coin.out.scriptPubKey.IsUnspendable()) return;
    CCoinsMap::iterator it;
    bool inserted;
    std::tie(it, inserted) = cacheCoins.try_emplace(outpoint);
    bool fresh = false;
    if (!possible_overwrite) {
        if (!it->second.coin.IsSpent()) {
            throw std::logic_error("Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        // A spent entry that is still DIRTY hides a coin below: it must not become FRESH, or
        // a later spend would drop the entry and leave that coin unspent in the parent.
        fresh = !it->second.IsDirty();
    }
    if (!inserted) {
        m_cached_coins_usage -= it->second.coin.DynamicMemoryUsage();
    }
    it->second.coin = std::move(coin);
    CCoinsCacheEntry::SetDirty(*it, m_flagged_sentinel);
    if (fresh) CCoinsCacheEntry::SetFresh(*it, m_flagged_sentinel);
    m_cached_coins_usage += it->second.coin.DynamicMemoryUsage();
}

void CCoinsViewCache::EmplaceCoinInternalDANGER(COutPoint&& outpoint, Coin&& coin)
{
    m_cached_coins_usage += coin.DynamicMemoryUsage();
    auto [it, inserted] = cacheCoins.emplace(std::piecewise_construct, std::forward_as_tuple(std::move(outpoint)),
                                             std::forward_as_tuple(std::move(coin)));
    if (inserted) CCoinsCacheEntry::SetDirty(*it, m_flagged_sentinel);
}

void AddCoins(CCoinsViewCache& cache, const CTransaction& tx, int nHeight, bool probe_existing)
{
    const bool fCoinbase = tx.IsCoinBase();
    const Txid& txid = tx.GetHash();
    for (size_t i = 0; i < tx.vout.size(); ++i) {
        const COutPoint outpoint{txid, static_cast<uint32_t>(i)};
        const bool overwrite = probe_existing ? cache.HaveCoin(outpoint) : fCoinbase;
        // Coinbase outputs may always overwrite: older chains repeated coinbase ids.
        cache.AddCoin(outpoint, Coin(tx.vout[i], nHeight, fCoinbase), overwrite);
    }
}

bool CCoinsViewCache::SpendCoin(const COutPoint& outpoint, Coin* moveout)
{
    CCoinsMap::iterator it = FetchCoin(outpoint);
    if (it == cacheCoins.end()) return false;
    m_cached_coins_usage -= it->second.coin.DynamicMemoryUsage();
    if (moveout) *moveout = std::move(it->second.coin);
    if (it->second.IsFresh()) {
        cacheCoins.erase(it);
    } else {
        CCoinsCacheEntry::SetDirty(*it, m_flagged_sentinel);
        it->second.coin.Clear();
    }
    return true;
}

const Coin& CCoinsViewCache::AccessCoin(const COutPoint& outpoint) const
{
    CCoinsMap::const_iterator it = FetchCoin(outpoint);
    if (it == cacheCoins.end()) return EMPTY_COIN;
    return it->second.coin;
}

bool CCoinsViewCache::HaveCoin(const COutPoint& outpoint) const
{
    CCoinsMap::const_iterator it = FetchCoin(outpoint);
    return (it != cacheCoins.end() && !it->second.coin.IsSpent());
}

bool CCoinsViewCache::HaveCoinInCache(const COutPoint& outpoint) const
{
    CCoinsMap::const_iterator it = cacheCoins.find(outpoint);
    return (it != cacheCoins.end() && !it->second.coin.IsSpent());
}

uint256 CCoinsViewCache::GetBestBlock() const
{
    if (hashBlock.IsNull()) hashBlock = base->GetBestBlock();
    return hashBlock;
}

void CCoinsViewCache::SetBestBlock(const uint256& hashBlockIn) { hashBlock = hashBlockIn; }

bool CCoinsViewCache::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlockIn)
{
    // Takes the child's coin into an entry of this cache: moved when the child lets go of it.
    const auto take_coin = [&](CoinsCachePair& child, CoinsCachePair& ours) {
        if (cursor.MovesCoin(child)) {
            ours.second.coin = std::move(child.second.coin);
        } else {
            ours.second.coin = child.second.coin;
        }
        m_cached_coins_usage += ours.second.coin.DynamicMemoryUsage();
        CCoinsCacheEntry::SetDirty(ours, m_flagged_sentinel);
    };
    for (auto it{cursor.First()}; it != cursor.Sentinel(); it = cursor.Advance(*it)) {
        if (!it->second.IsDirty()) continue;
        CCoinsMap::iterator itUs;
        if (it->second.IsFresh() && it->second.coin.IsSpent()) {
            // A FRESH coin spent in the child never existed down here.
            itUs = cacheCoins.find(it->first);
            if (itUs == cacheCoins.end()) continue;
        } else {
            // Every other coin ends up in an entry here: one walk of the bucket finds or
            // makes it, where a lookup first and an insert after walked it twice.
            bool inserted;
            std::tie(itUs, inserted) = cacheCoins.try_emplace(it->first);
            if (inserted) {
                take_coin(*it, *itUs);
                // FRESH passes on: the coin is just as absent further down.
                if (it->second.IsFresh()) CCoinsCacheEntry::SetFresh(*itUs, m_flagged_sentinel);
                continue;
            }
        }
        if (it->second.IsFresh() && !itUs->second.coin.IsSpent()) {
            throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
        }
        if (itUs->second.IsFresh() && it->second.coin.IsSpent()) {
            // Never reached the layer below: forget it altogether.
            m_cached_coins_usage -= itUs->second.coin.DynamicMemoryUsage();
            cacheCoins.erase(itUs);
        } else {
            m_cached_coins_usage -= itUs->second.coin.DynamicMemoryUsage();
            take_coin(*it, *itUs);
        }
    }
    hashBlock = hashBlockIn;
    return true;
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewCache::Cursor() const
{
    throw std::logic_error("CCoinsViewCache cursor iteration not supported.");
}

bool CCoinsViewCache::Flush()
{
    auto cursor{CoinsViewCacheCursor(m_cached_coins_usage, m_flagged_sentinel, cacheCoins, /*emptying=*/true)};
    const bool fOk = base->BatchWrite(cursor, hashBlock);
    if (fOk) {
        // The map's own node list runs in hash order, so emptying it node by node misses the
        // processor cache on nearly every node of a large cache. The flagged list runs in the
        // order the entries were allocated in: walking it, the flags go without touching the
        // neighbours and each script gives back its heap buffer. When that walk met every
        // entry, nothing is left outside the pool and the map is dropped with it.
        size_t flagged = 0;
        for (CoinsCachePair* p = m_flagged_sentinel.second.Next(); p != &m_flagged_sentinel;) {
            CoinsCachePair* next = p->second.Next();
            p->second.ForgetFlags();
            if (p->second.coin.out.scriptPubKey.allocated_memory() != 0) p->second.coin.Clear();
            ++flagged;
            p = next;
        }
        m_flagged_sentinel.second.SelfRef(m_flagged_sentinel);
        if (flagged == cacheCoins.size()) {
            DropMapWithPool();
        } else {
            cacheCoins.clear();
            ReallocateCache();
        }
    }
    m_cached_coins_usage = 0;
    return fOk;
}

bool CCoinsViewCache::Sync()
{
    auto cursor{CoinsViewCacheCursor(m_cached_coins_usage, m_flagged_sentinel, cacheCoins, /*emptying=*/false)};
    const bool fOk = base->BatchWrite(cursor, hashBlock);
    if (fOk && m_flagged_sentinel.second.Next() != &m_flagged_sentinel) {
        throw std::logic_error("Not all unspent flagged entries were cleared");
    }
    return fOk;
}

void CCoinsViewCache::Uncache(const COutPoint& hash)
{
    CCoinsMap::iterator it = cacheCoins.find(hash);
    if (it != cacheCoins.end() && !it->second.GetFlags()) {
        m_cached_coins_usage -= it->second.coin.DynamicMemoryUsage();
        cacheCoins.erase(it);
    }
}

unsigned int CCoinsViewCache::GetCacheSize() const { return cacheCoins.size(); }

bool CCoinsViewCache::HaveInputs(const CTransaction& tx) const
{
    if (tx.IsCoinBase()) return true;
    for (const CTxIn& in : tx.vin) {
        if (!HaveCoin(in.prevout)) return false;
    }
    return true;
}

void CCoinsViewCache::ReallocateCache()
{
    Assert(cacheCoins.size() == 0);
    // The map goes first: its bucket array lives in the pool.
    cacheCoins.~CCoinsMap();
    RenewMapAndPool();
}

void CCoinsViewCache::DropMapWithPool() noexcept
{
    // The map's destructor is not run: it would only free nodes and bucket arrays, and the
    // pool frees all of those at once. Its entries hold no flags and no heap memory by now.
    RenewMapAndPool();
}

void CCoinsViewCache::RenewMapAndPool() noexcept
{
    m_node_pool.~CCoinsMapMemoryResource();
    ::new (&m_node_pool) CCoinsMapMemoryResource{COIN_NODE_CHUNK_BYTES};
    ::new (&cacheCoins) CCoinsMap{0, CCoinsMap::hasher{m_fixed_hash_keys}, CCoinsMap::key_equal{}, &m_node_pool};
    cacheCoins.max_load_factor(1.0f);
}

void CCoinsViewCache::SanityCheck() const
{
    size_t recomputed_usage = 0;
    size_t count_flagged = 0;
    for (const auto& [_, entry] : cacheCoins) {
        unsigned attr = 0;
        if (entry.IsDirty()) attr |= 1;
        if (entry.IsFresh()) attr |= 2;
        if (entry.coin.IsSpent()) attr |= 4;
        // FRESH without DIRTY only comes from a parent's spent coin; a spent entry is always
        // flagged; a spent FRESH entry is never DIRTY (SpendCoin erases it).
        Assert(attr != 2 && attr != 4 && attr != 7);
        recomputed_usage += entry.coin.DynamicMemoryUsage();
        if (entry.GetFlags()) count_flagged++;
    }
    size_t count_linked = 0;
    for (auto it = m_flagged_sentinel.second.Next(); it != &m_flagged_sentinel; it = it->second.Next()) {
        Assert(it->second.Next()->second.Prev() == it);
        Assert(it->second.Prev()->second.Next() == it);
        Assert(it->second.GetFlags());
        count_linked++;
    }
    Assert(count_linked == count_flagged);
    Assert(recomputed_usage == m_cached_coins_usage);
}

const Coin& AccessByTxid(const CCoinsViewCache& view, const Txid& txid)
{
    COutPoint iter(txid, 0);
    while (iter.n < OUTPUT_SEARCH_LIMIT) {
        const Coin& alternate = view.AccessCoin(iter);
        if (!alternate.IsSpent()) return alternate;
        ++iter.n;
    }
    return EMPTY_COIN;
}

namespace {
[[noreturn]] void StopOnCoinsReadError(const std::vector<std::function<void()>>& callbacks, const std::runtime_error& e)
{
    for (const auto& f : callbacks) f();
    LogMessage(VLLog::Level::Error, "Error reading from database: %s\n", e.what());
    // Going on would let validation treat an unreadable coin as missing and mark a valid
    // block invalid for good; the database is in an unknown state, so stop without clean-up.
    std::abort();
}
} // namespace

bool CCoinsViewErrorCatcher::GetCoin(const COutPoint& outpoint, Coin& coin) const
{
    try {
        return CCoinsViewBacked::GetCoin(outpoint, coin);
    } catch (const std::runtime_error& e) {
        StopOnCoinsReadError(m_err_callbacks, e);
    }
}

bool CCoinsViewErrorCatcher::HaveCoin(const COutPoint& outpoint) const
{
    try {
        return CCoinsViewBacked::HaveCoin(outpoint);
    } catch (const std::runtime_error& e) {
        StopOnCoinsReadError(m_err_callbacks, e);
    }
}

uint256 CCoinsViewErrorCatcher::GetBestBlock() const
{
    try {
        return CCoinsViewBacked::GetBestBlock();
    } catch (const std::runtime_error& e) {
        StopOnCoinsReadError(m_err_callbacks, e);
    }
}

std::vector<uint256> CCoinsViewErrorCatcher::GetHeadBlocks() const
{
    try {
        return CCoinsViewBacked::GetHeadBlocks();
    } catch (const std::runtime_error& e) {
        StopOnCoinsReadError(m_err_callbacks, e);
    }
}
