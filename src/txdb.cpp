#include <txdb.h>

#include <compressor.h>
#include <consensus/amount.h>
#include <logging.h>
#include <random.h>
#include <serialize.h>
#include <sync.h>
#include <tinyformat.h>
#include <util/check.h>

#include <cstdlib>
#include <ios>
#include <mutex>

static constexpr uint8_t COIN_KEY_PREFIX{'C'};
static constexpr uint8_t BEST_BLOCK_KEY{'B'};
static constexpr uint8_t HEAD_BLOCKS_KEY{'H'};
// The obsolete per-transaction layout; only looked for.
static constexpr uint8_t LEGACY_COINS_PREFIX{'c'};

namespace {
/** The key of a coin record: 'C', the txid, VARINT(index). */
struct CoinEntry {
    COutPoint* outpoint;
    uint8_t key{COIN_KEY_PREFIX};
    explicit CoinEntry(const COutPoint* ptr) : outpoint(const_cast<COutPoint*>(ptr)) {}

    SERIALIZE_METHODS(CoinEntry, obj) { READWRITE(obj.key, obj.outpoint->hash, VARINT(obj.outpoint->n)); }
};

/** The largest amount code that decodes into the money range: that of MAX_MONEY - 1, whose
 *  code has the most digits before the exponent. Every larger code decodes beyond it, and far
 *  enough up wraps around into some small amount. */
constexpr uint64_t MAX_MONEY_AMOUNT_CODE{18'899'999'999'999'991ULL};

/** A coin as the database holds it: the form of Coin::Unserialize, with the amount code
 *  checked. Every stored coin passed validation, so a code beyond the money range can only
 *  be damage, and decoded it would turn into some other amount: the record does not decode.
 *  (The snapshot file shares the form but reports such an amount with a text of its own.) */
struct StoredCoin {
    Coin& coin;
    template <typename Stream>
    void Unserialize(Stream& s)
    {
        uint32_t code = 0;
        uint64_t amount_code = 0;
        s >> VARINT(code) >> VARINT(amount_code);
        if (amount_code > MAX_MONEY_AMOUNT_CODE) throw std::ios_base::failure("amount code beyond the money range");
        coin.nHeight = code >> 1;
        coin.fCoinBase = code & 1;
        coin.out.nValue = static_cast<CAmount>(DecompressAmount(amount_code));
        s >> Using<ScriptCompression>(coin.out.scriptPubKey);
    }
};

[[noreturn]] void ThrowUndecodable(const char* record)
{
    throw dbwrapper_error(strprintf("Corrupted coins database: %s record does not decode", record));
}

/** One generator for the whole process, made on first use: only its uniformity matters. */
Mutex g_crash_rng_mutex;
FastRandomContext& CrashSimulationRandom() EXCLUSIVE_LOCKS_REQUIRED(g_crash_rng_mutex)
{
    static FastRandomContext rng;
    return rng;
}
} // namespace

CCoinsViewDB::CCoinsViewDB(DBParams db_params, CoinsViewOptions options)
    : m_db_params{std::move(db_params)}, m_options{std::move(options)}, m_db{std::make_unique<CDBWrapper>(m_db_params)}
{
    std::unique_ptr<CDBIterator> cursor{m_db->NewIterator()};
    cursor->Seek(COIN_KEY_PREFIX);
    uint8_t prefix{0};
    m_no_coins = !cursor->Valid() || (cursor->GetKey(prefix) && prefix != COIN_KEY_PREFIX);
}

void CCoinsViewDB::ResizeCache(size_t new_cache_size)
{
    // An in-memory database would lose its contents.
    if (m_db_params.in_memory) return;
    // The old handle must be closed before LevelDB lets the directory be opened again.
    m_db.reset();
    m_db_params.cache_size = new_cache_size;
    m_db_params.wipe_existing = false;
    m_db = std::make_unique<CDBWrapper>(m_db_params);
}

bool CCoinsViewDB::GetCoin(const COutPoint& outpoint, Coin& coin) const
{
    if (m_no_coins.load(std::memory_order_relaxed)) return false;
    StoredCoin stored{coin};
    switch (m_db->ReadValue(CoinEntry(&outpoint), stored)) {
    case DBRead::FOUND: return true;
    case DBRead::ABSENT: return false;
    case DBRead::UNDECODABLE: ThrowUndecodable("coin");
    }
    return false;
}

bool CCoinsViewDB::HaveCoin(const COutPoint& outpoint) const
{
    if (m_no_coins.load(std::memory_order_relaxed)) return false;
    return m_db->Exists(CoinEntry(&outpoint));
}

uint256 CCoinsViewDB::GetBestBlock() const
{
    uint256 hashBestChain;
    switch (m_db->ReadValue(BEST_BLOCK_KEY, hashBestChain)) {
    case DBRead::FOUND: return hashBestChain;
    case DBRead::ABSENT: return uint256();
    case DBRead::UNDECODABLE: ThrowUndecodable("best block");
    }
    return uint256();
}

std::vector<uint256> CCoinsViewDB::GetHeadBlocks() const
{
    std::vector<uint256> vhashHeadBlocks;
    switch (m_db->ReadValue(HEAD_BLOCKS_KEY, vhashHeadBlocks)) {
    case DBRead::FOUND: return vhashHeadBlocks;
    case DBRead::ABSENT: return {};
    case DBRead::UNDECODABLE: ThrowUndecodable("head blocks");
    }
    return {};
}

bool CCoinsViewDB::BatchWrite(CoinsViewCacheCursor& cursor, const uint256& hashBlock)
{
    // Before any part is written: a lookup must not miss a coin a partial batch has stored.
    m_no_coins = false;
    CDBBatch batch(*m_db);
    size_t count = 0;
    size_t changed = 0;
    Assert(!hashBlock.IsNull());

    uint256 old_tip = GetBestBlock();
    if (old_tip.IsNull()) {
        // Only a flush that died part-way leaves the database without a best block but with
        // head blocks; it can only be finished by writing the same new best block again.
        std::vector<uint256> old_heads = GetHeadBlocks();
        if (old_heads.size() == 2) {
            if (old_heads[0] != hashBlock) {
                LogCategoryMessage(VLLog::COINDB, VLLog::Level::Error,
                                   "The coins database detected an inconsistent state, likely due to a previous crash or shutdown. You will need to restart vorlentd with the -reindex-chainstate or -reindex configuration option.\n");
            }
            Assert(old_heads[0] == hashBlock);
            old_tip = old_heads[1];
        }
    }

    // From the first partial batch on, the database names both the old and the new tip.
    batch.Erase(BEST_BLOCK_KEY);
    batch.Write(HEAD_BLOCKS_KEY, std::vector<uint256>{hashBlock, old_tip});

    // Entries are tidied in the cache only once the batch holding them is written: a write
    // that throws leaves the rest flagged, so the next attempt writes them again.
    std::vector<CoinsCachePair*> written_pending;
    const auto tidy_written = [&] {
        for (CoinsCachePair* p : written_pending) cursor.Tidy(*p);
        written_pending.clear();
    };

    for (auto it{cursor.First()}; it != cursor.Sentinel();) {
        if (it->second.IsDirty()) {
            CoinEntry entry(&it->first);
            if (it->second.coin.IsSpent()) {
                batch.Erase(entry);
            } else {
                batch.Write(entry, it->second.coin);
            }
            changed++;
        }
        CoinsCachePair* current = it;
        it = cursor.Successor(*current);
        if (!cursor.Emptying()) written_pending.push_back(current);
        if (batch.ApproximateSize() > m_options.batch_size_limit) {
            LogCategoryMessage(VLLog::COINDB, VLLog::Level::Debug, "Writing partial batch of %.2f MiB\n",
                               batch.ApproximateSize() * (1.0 / 1048576.0));
            m_db->WriteBatch(batch);
            batch.Clear();
            tidy_written();
            if (m_options.crash_ratio) {
                std::lock_guard<Mutex> lock(g_crash_rng_mutex);
                if (CrashSimulationRandom().RandomRange(m_options.crash_ratio) == 0) {
                    LogMessage(VLLog::Level::Info, "Simulating a crash. Goodbye.\n");
                    std::_Exit(0);
                }
            }
        }
        count++;
    }

    // The last batch restores a single best block.
    batch.Erase(HEAD_BLOCKS_KEY);
    batch.Write(BEST_BLOCK_KEY, hashBlock);

    LogCategoryMessage(VLLog::COINDB, VLLog::Level::Debug, "Writing final batch of %.2f MiB\n",
                       batch.ApproximateSize() * (1.0 / 1048576.0));
    bool ret = m_db->WriteBatch(batch);
    tidy_written();
    LogCategoryMessage(VLLog::COINDB, VLLog::Level::Debug, "Committed %u changed transaction outputs (out of %u) to coin database...\n",
                       (unsigned int)changed, (unsigned int)count);
    return ret;
}

size_t CCoinsViewDB::EstimateSize() const
{
    return m_db->EstimateSize(COIN_KEY_PREFIX, uint8_t(COIN_KEY_PREFIX + 1));
}

bool CCoinsViewDB::NeedsUpgrade()
{
    std::unique_ptr<CDBIterator> cursor{m_db->NewIterator()};
    // Any key at or after 'c' followed by a null txid belongs to the obsolete layout.
    cursor->Seek(std::make_pair(LEGACY_COINS_PREFIX, uint256{}));
    return cursor->Valid();
}

std::unique_ptr<CCoinsViewCursor> CCoinsViewDB::Cursor() const
{
    auto i = std::unique_ptr<CCoinsViewDBCursor>(new CCoinsViewDBCursor(m_db->NewIterator(), GetBestBlock()));
    i->pcursor->Seek(COIN_KEY_PREFIX);
    if (i->pcursor->Valid()) {
        CoinEntry entry(&i->keyTmp.second);
        i->pcursor->GetKey(entry);
        i->keyTmp.first = entry.key;
    } else {
        i->keyTmp.first = 0;
    }
    return i;
}

CCoinsViewDBCursor::CCoinsViewDBCursor(CDBIterator* pcursorIn, const uint256& hashBlockIn)
    : CCoinsViewCursor(hashBlockIn), pcursor(pcursorIn) {}

CCoinsViewDBCursor::~CCoinsViewDBCursor() = default;

bool CCoinsViewDBCursor::GetKey(COutPoint& key) const
{
    if (keyTmp.first == COIN_KEY_PREFIX) {
        key = keyTmp.second;
        return true;
    }
    return false;
}

bool CCoinsViewDBCursor::GetValue(Coin& coin) const
{
    StoredCoin stored{coin};
    return pcursor->GetValue(stored);
}

bool CCoinsViewDBCursor::Valid() const
{
    return keyTmp.first == COIN_KEY_PREFIX;
}

void CCoinsViewDBCursor::Next()
{
    pcursor->Next();
    CoinEntry entry(&keyTmp.second);
    if (!pcursor->Valid() || !pcursor->GetKey(entry)) {
        keyTmp.first = 0;
    } else {
        keyTmp.first = entry.key;
    }
}
