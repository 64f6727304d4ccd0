#ifndef VORLENT_INDEX_BLOCKFILTERINDEX_H
#define VORLENT_INDEX_BLOCKFILTERINDEX_H

#include <blockfilter.h>
#include <chain.h>
#include <flatfile.h>
#include <index/base.h>
#include <sync.h>
#include <util/hasher.h>

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

static constexpr int CFCHECKPT_INTERVAL = 1000;

struct FilterHeaderHasher {
    size_t operator()(const uint256& hash) const { return ReadLE64(hash.begin()); }
};

/**
 * The filters of one type for every block of the index's chain, with their hashes and
 * headers. Filter records go into flat files (fltr?????.dat), entries into the database:
 * by height for the index's chain, by hash for blocks a rewind took off it. An entry is
 * written only after the record it names, so a reader that finds one finds the bytes.
 * The lookups run on any thread; the writers only on the base's writer thread.
 */
class BlockFilterIndex final : public BaseIndex
{
private:
    BlockFilterType m_filter_type;
    std::unique_ptr<BaseIndex::DB> m_db;

    FlatFilePos m_next_filter_pos;
    std::unique_ptr<FlatFileSeq> m_filter_fileseq;

    bool ReadFilterFromDisk(const FlatFilePos& pos, const uint256& hash, BlockFilter& filter) const;
    size_t WriteFilterToDisk(FlatFilePos& pos, const BlockFilter& filter);

    Mutex m_cs_headers_cache;
    //! Headers at checkpoint heights; never more than CF_HEADERS_CACHE_MAX_SZ, never dropped.
    std::unordered_map<uint256, uint256, FilterHeaderHasher> m_headers_cache GUARDED_BY(m_cs_headers_cache);

    uint256 m_last_header{};

    //! A test stands in its own free-space query for the pre-allocation.
    std::function<uint64_t(const fs::path&)> m_available_space;

    bool AllowPrune() const override { return true; }

    bool Write(const BlockFilter& filter, uint32_t block_height, const uint256& filter_header);
    std::optional<uint256> ReadFilterHeader(int height, const uint256& expected_block_hash);

    friend struct BlockFilterIndexTestAccess;

protected:
    bool CustomInit(const std::optional<interfaces::BlockKey>& block) override;
    bool CustomCommit(CDBBatch& batch) override;
    bool CustomAppend(const interfaces::BlockInfo& block) override;
    bool CustomRewind(const interfaces::BlockKey& current_tip, const interfaces::BlockKey& new_tip) override;
    BaseIndex::DB& GetDB() const override { return *m_db; }

public:
    /** std::invalid_argument "unknown filter_type" for a type without a name. */
    BlockFilterIndex(std::unique_ptr<interfaces::Chain> chain, BlockFilterType filter_type, size_t n_cache_size, bool f_memory = false,
                     bool f_wipe = false);
    ~BlockFilterIndex() override;

    BlockFilterType GetFilterType() const { return m_filter_type; }

    bool LookupFilter(const CBlockIndex* block_index, BlockFilter& filter_out) const;
    /** Not const: checkpoint headers enter the cache. */
    bool LookupFilterHeader(const CBlockIndex* block_index, uint256& header_out) EXCLUSIVE_LOCKS_REQUIRED(!m_cs_headers_cache);
    /** The filters from start_height to stop_index, in height order, of stop_index's chain. */
    bool LookupFilterRange(int start_height, const CBlockIndex* stop_index, std::vector<BlockFilter>& filters_out) const;
    bool LookupFilterHashRange(int start_height, const CBlockIndex* stop_index, std::vector<uint256>& hashes_out) const;
};

/** The registered index of a type, or null. */
BlockFilterIndex* GetBlockFilterIndex(BlockFilterType filter_type);
/** Every registered index, in type order. */
void ForEachBlockFilterIndex(std::function<void(BlockFilterIndex&)> fn);
/** Creates and registers the index of a type; false, changing nothing, when it exists. */
bool InitBlockFilterIndex(std::function<std::unique_ptr<interfaces::Chain>()> make_chain, BlockFilterType filter_type, size_t n_cache_size,
                          bool f_memory = false, bool f_wipe = false);
/** Destroys every registered index (each stopped before). */
void DestroyAllBlockFilterIndexes();

#endif // VORLENT_INDEX_BLOCKFILTERINDEX_H
