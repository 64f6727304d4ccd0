#ifndef VORLENT_COINS_H
#define VORLENT_COINS_H

#include <primitives/coin.h>
#include <primitives/transaction.h>
#include <support/allocators/pool.h>
#include <uint256.h>
#include <util/hasher.h>
#include <util/memusage.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

struct CCoinsCacheEntry;
using CoinsCachePair = std::pair<const COutPoint, CCoinsCacheEntry>;

/**
 * A coin in a cache with its flags. DIRTY: may differ from the parent and must go out with
 * the next flush. FRESH: the parent holds no unspent coin here, so a spend may just drop the
 * entry. An entry with any flag is linked into its cache's list of flagged entries, in the
 * order the entries were first flagged; the list is headed by a sentinel pair.
 */
struct CCoinsCacheEntry {
private:
    CoinsCachePair* m_prev{nullptr};
    CoinsCachePair* m_next{nullptr};
    uint8_t m_flags{0};

    static void AddFlags(uint8_t flags, CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept;

public:
    Coin coin;

    enum Flags : uint8_t {
        DIRTY = (1 << 0),
        FRESH = (1 << 1),
    };

    CCoinsCacheEntry() noexcept = default;
    explicit CCoinsCacheEntry(Coin&& coin_) noexcept : coin(std::move(coin_)) {}
    // The links point into one cache; an entry is never copied or moved.
    CCoinsCacheEntry(const CCoinsCacheEntry&) = delete;
    CCoinsCacheEntry& operator=(const CCoinsCacheEntry&) = delete;
    ~CCoinsCacheEntry() { SetClean(); }

    static void SetDirty(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(DIRTY, pair, sentinel); }
    static void SetFresh(CoinsCachePair& pair, CoinsCachePair& sentinel) noexcept { AddFlags(FRESH, pair, sentinel); }

    /** Clears the flags and leaves the flagged list. */
    void SetClean() noexcept;
    /** Drops the flags and links without touching the neighbours: only for emptying a whole
     *  cache, whose list is reset at once, so that destroying the entries is a sequential walk. */
    void ForgetFlags() noexcept
    {
        m_flags = 0;
        m_prev = m_next = nullptr;
    }
    /** Makes a pair the empty ring that heads a flagged list. */
    void SelfRef(CoinsCachePair& pair) noexcept;

    bool IsDirty() const noexcept { return m_flags & DIRTY; }
    bool IsFresh() const noexcept { return m_flags & FRESH; }
    uint8_t GetFlags() const noexcept { return m_flags; }
    CoinsCachePair* Next() const noexcept { return m_next; }
    CoinsCachePair* Prev() const noexcept { return m_prev; }
};

/** Small blocks of the coins map (nodes and small bucket arrays) come from one pool. */
inline constexpr std::size_t COIN_NODE_MAX_BLOCK_BYTES = 144;
inline constexpr std::size_t COIN_NODE_CHUNK_BYTES = 262144;
using CCoinsMapMemoryResource = PoolResource<COIN_NODE_MAX_BLOCK_BYTES, 8>;
using CoinNodePool = CCoinsMapMemoryResource;
/** The coin map's SaltedOutpointHasher, of a type of its own so that its nodes keep their hash. */
struct CoinsMapHasher : public SaltedOutpointHasher {
    using SaltedOutpointHasher::SaltedOutpointHasher;
};
#if defined(__GLIBCXX__)
// An outpoint's SipHash costs more than a node's extra 8 bytes (120 to 128, still a pool block):
// a miss walks its bucket without hashing each neighbour again, a rehash hashes no coin again.
// Iteration order and bucket layout are unchanged. (Containers that keep hashes compare equal
// only under the same keys; coin maps are never compared.)
template <>
struct std::__is_fast_hash<CoinsMapHasher> : public std::false_type {
};
#endif
using CCoinsMap = std::unordered_map<COutPoint, CCoinsCacheEntry, CoinsMapHasher, std::equal_to<COutPoint>,
                                     PoolAllocator<CoinsCachePair, COIN_NODE_MAX_BLOCK_BYTES, 8>>;

/** A walk over all coins of a view. */
class CCoinsViewCursor
{
public:
    explicit CCoinsViewCursor(const uint256& hashBlockIn) : hashBlock(hashBlockIn) {}
    virtual ~CCoinsViewCursor() = default;

    virtual bool GetKey(COutPoint& key) const = 0;
    virtual bool GetValue(Coin& coin) const = 0;
    virtual bool Valid() const = 0;
    virtual void Next() = 0;

    /** The best block of the view when the cursor was made. */
    const uint256& GetBestBlock() const { return hashBlock; }

private:
    uint256 hashBlock;
};

/**
 * What a child cache hands its parent's BatchWrite: the child's flagged entries, from First
 * up to Sentinel. With emptying set the child is thrown away afterwards, so the parent may take
 * coins instead of copying them and Advance leaves the child alone; otherwise Advance tidies
 * each visited entry (spent ones erased, unspent ones unflagged).
 */
struct CoinsViewCacheCursor {
    CoinsViewCacheCursor(size_t& usage, CoinsCachePair& sentinel, CCoinsMap& map, bool emptying) noexcept
        : m_usage(usage), m_sentinel(sentinel), m_map(map), m_emptying(emptying)
    {
    }

    CoinsCachePair* First() const noexcept { return m_sentinel.second.Next(); }
    CoinsCachePair* Sentinel() const noexcept { return &m_sentinel; }

    /** The entry after current; then current is tidied (unless emptying). */
    CoinsCachePair* Advance(CoinsCachePair& current) noexcept
    {
        CoinsCachePair* next = current.second.Next();
        Tidy(current);
        return next;
    }

    /** For a parent whose writes can fail part-way: the walk without the tidying, which the
     *  parent does with Tidy once the entry is durably stored, so that a failed write leaves
     *  the unstored entries flagged for the next attempt. */
    CoinsCachePair* Successor(const CoinsCachePair& current) const noexcept { return current.second.Next(); }
    void Tidy(CoinsCachePair& current) noexcept;

    bool MovesCoin(const CoinsCachePair& current) const noexcept
    {
        return m_emptying || current.second.coin.IsSpent();
    }
    bool Emptying() const noexcept { return m_emptying; }

private:
    size_t& m_usage;
    CoinsCachePair& m_sentinel;
    CCoinsMap& m_map;
    bool m_emptying;
};

/** The interface of every coins view. The base finds nothing and stores nothing. */
class CCoinsView
{
public:
    /** Fills coin and returns true when the outpoint has an unspent coin. */
    virtual bool GetCoin(const COutPoint& outpoint, Coin& coin) const;
    virtual bool HaveCoin(const COutPoint& outpoint) const;
    /** The block the view's coins are the state after; null when unknown. */
    virtual uint256 GetBestBlock() const;
    /** While a flush spanning several batches is unfinished: [new best, old best]; else empty. */
    virtual std::vector<uint256> GetHeadBlocks() const;
    /** Takes a child cache's flagged entries and the new best block. */
    virtual bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock);
    virtual std::unique_ptr<CCoinsViewCursor> Cursor() const;
    virtual ~CCoinsView() = default;
    /** Approximate bytes the view's coins take on disk; 0 without storage. */
    virtual size_t EstimateSize() const { return 0; }
};

/** Forwards everything to a backing view. */
class CCoinsViewBacked : public CCoinsView
{
protected:
    CCoinsView* base;

public:
    explicit CCoinsViewBacked(CCoinsView* viewIn);
    bool GetCoin(const COutPoint& outpoint, Coin& coin) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlocks() const override;
    void SetBackend(CCoinsView& viewIn);
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;
    size_t EstimateSize() const override;
};

/**
 * An in-memory cache over a backing view. It does no I/O of its own; FetchCoin changes the
 * cache even from const calls, so every use must be serialised by the owner.
 */
class CCoinsViewCache : public CCoinsViewBacked
{
private:
    const bool m_fixed_hash_keys;

protected:
    mutable uint256 hashBlock;
    mutable CCoinsMapMemoryResource m_node_pool{COIN_NODE_CHUNK_BYTES};
    mutable CoinsCachePair m_flagged_sentinel{std::piecewise_construct, std::forward_as_tuple(), std::forward_as_tuple()};
    mutable CCoinsMap cacheCoins;
    /** Sum of the coins' DynamicMemoryUsage. */
    mutable size_t m_cached_coins_usage{0};

public:
    explicit CCoinsViewCache(CCoinsView* baseIn, bool fixed_hash_keys = false);
    CCoinsViewCache(const CCoinsViewCache&) = delete;
    CCoinsViewCache& operator=(const CCoinsViewCache&) = delete;

    bool GetCoin(const COutPoint& outpoint, Coin& coin) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    void SetBestBlock(const uint256& hashBlock);
    bool BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock) override;
    std::unique_ptr<CCoinsViewCursor> Cursor() const override;

    /** An unspent coin is cached; never asks the backing view. */
    bool HaveCoinInCache(const COutPoint& outpoint) const;
    /** The cached coin (fetched on demand) or EMPTY_COIN; valid until the entry goes. */
    const Coin& AccessCoin(const COutPoint& output) const;

    /** Adds an unspent coin. Without possible_overwrite an unspent coin already cached
     *  throws std::logic_error. Unspendable scripts are dropped. */
    void AddCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite);
    /** Inserts without any check, for callers that know the outpoint is not cached. */
    void EmplaceCoinInternalDANGER(COutPoint&& outpoint, Coin&& coin);
    /** Spends a coin, handing it to moveto when given; false when there is none. */
    bool SpendCoin(const COutPoint& outpoint, Coin* moveto = nullptr);

    /** Writes the changes down and empties the cache. */
    bool Flush();
    /** Writes the changes down and keeps the unspent entries. */
    bool Sync();
    /** Drops an entry without unsaved changes. */
    void Uncache(const COutPoint& outpoint);

    unsigned int GetCacheSize() const;
    /** Brings the map's entries for these outpoints' buckets into the processor's cache: a
     *  large map misses the cache at every step of a lookup, and these loads, made one
     *  after another in a short loop, overlap where the lookups' would not. Reads only. */
    void WarmUp(Span<const COutPoint> outpoints) const;
    /** Bytes: allocated bucket arrays, pool chunks, and the coins' own heap bytes. */
    size_t DynamicMemoryUsage() const;
    /** Every input's coin is available; a coinbase needs none. */
    bool HaveInputs(const CTransaction& tx) const;

    /** For tests: check the flagged list against the map and the usage counter. */
    void SanityCheck() const;

private:
    CCoinsMap::iterator FetchCoin(const COutPoint& outpoint) const;
    /** Gives all memory of an empty cache back and starts afresh. */
    void ReallocateCache();
    /** The same for a map whose entries are all unflagged and own no memory outside the pool,
     *  without visiting them. */
    void DropMapWithPool() noexcept;
    /** Destroys the pool and makes a new pool and a new empty map in place; the old map must
     *  be destroyed or dropped already. */
    void RenewMapAndPool() noexcept;
};

/** Adds all outputs of a transaction. Coinbase outputs may always overwrite; with
 *  probe_existing the cache is asked instead. */
void AddCoins(CCoinsViewCache& cache, const CTransaction& tx, int nHeight, bool probe_existing = false);

/** The first unspent output of a txid, within the first OUTPUT_SEARCH_LIMIT indexes. */
const Coin& AccessByTxid(const CCoinsViewCache& cache, const Txid& txid);

/** Turns a database read error into an immediate stop after the registered handlers. Best
 *  and head blocks are caught too: a record that no longer decodes must not read as a fresh,
 *  empty chainstate. */
class CCoinsViewErrorCatcher final : public CCoinsViewBacked
{
public:
    explicit CCoinsViewErrorCatcher(CCoinsView* view) : CCoinsViewBacked(view) {}
    void RegisterReadErrorHandler(std::function<void()> f) { m_err_callbacks.emplace_back(std::move(f)); }
    bool GetCoin(const COutPoint& outpoint, Coin& coin) const override;
    bool HaveCoin(const COutPoint& outpoint) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> GetHeadBlocks() const override;

private:
    std::vector<std::function<void()>> m_err_callbacks;
};

/** The smallest output serialises to 9 bytes, four weight units each. */
inline constexpr size_t MIN_OUTPUT_WEIGHT = 4 * 9;
/** Outputs one block can hold at most: 4,000,000 / MIN_OUTPUT_WEIGHT. */
inline constexpr size_t OUTPUT_SEARCH_LIMIT = 4000000 / MIN_OUTPUT_WEIGHT;

extern const Coin EMPTY_COIN;

#endif // VORLENT_COINS_H
