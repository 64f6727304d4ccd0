#ifndef VORLENT_BLOCKFILTER_H
#define VORLENT_BLOCKFILTER_H

#include <serialize.h>
#include <span.h>
#include <uint256.h>
#include <util/bytevectorhash.h>

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

class CBlock;
class CBlockUndo;

/**
 * A Golomb-coded set: the sorted SipHash images of a set of byte strings in [0, N * M),
 * stored as Golomb-Rice coded differences behind the compact-size count N. Matching streams
 * through the code once and never decodes the whole set. A value: read-only after
 * construction, any number of threads may read one.
 */
class GCSFilter
{
public:
    using Element = std::vector<unsigned char>;
    using ElementSet = std::unordered_set<Element, ByteVectorHash>;

    struct Params {
        uint64_t m_siphash_k0;
        uint64_t m_siphash_k1;
        uint8_t m_P; //!< Golomb-Rice remainder bits
        uint32_t m_M; //!< inverse false-positive rate

        Params(uint64_t siphash_k0 = 0, uint64_t siphash_k1 = 0, uint8_t P = 0, uint32_t M = 1)
            : m_siphash_k0(siphash_k0), m_siphash_k1(siphash_k1), m_P(P), m_M(M)
        {
        }
    };

private:
    Params m_params;
    uint32_t m_N; //!< number of elements
    uint64_t m_F; //!< range of the mapped values, N * M
    std::vector<unsigned char> m_encoded;

    uint64_t HashToRange(Span<const unsigned char> element) const;
    /** The sorted mapped values of a range of byte strings. */
    template <typename Elements>
    std::vector<uint64_t> SortedHashes(const Elements& elements) const;

public:
    /** The empty filter. */
    explicit GCSFilter(const Params& params = Params());
    /** Takes over encoded bytes; unless skip_decode_check the code is walked once and must
     *  hold exactly N codes (std::ios_base::failure otherwise). */
    GCSFilter(const Params& params, std::vector<unsigned char> encoded_filter, bool skip_decode_check);
    /** The filter of a set; std::invalid_argument for 2^32 elements or more. */
    GCSFilter(const Params& params, const ElementSet& elements);
    /** The element count a filter can encode; std::invalid_argument from 2^32 on. A step of
     *  its own so the refusal is reachable without four billion elements. */
    static uint32_t CheckedCount(uint64_t N);

    uint32_t GetN() const { return m_N; }
    const Params& GetParams() const { return m_params; }
    const std::vector<unsigned char>& GetEncoded() const { return m_encoded; }

    /** The sorted mapped values of a set under this filter's parameters and range. */
    std::vector<uint64_t> BuildHashedSet(const ElementSet& elements) const;
    /** Whether any element may be in the set; an empty query matches nothing. */
    bool MatchAny(const ElementSet& elements) const;
    /** The same of byte strings held elsewhere; a repeated one changes nothing. */
    bool MatchAnyOf(Span<const Span<const unsigned char>> elements) const;
    /** The merge walk of the code against sorted mapped values. */
    bool MatchInternal(const uint64_t* element_hashes, size_t size) const;
};

constexpr uint8_t BASIC_FILTER_P = 19;
constexpr uint32_t BASIC_FILTER_M = 784931;

enum class BlockFilterType : uint8_t {
    BASIC = 0,
    INVALID = 255,
};

/** The type's name; an empty string for a type without one. */
const std::string& BlockFilterTypeName(BlockFilterType filter_type);
/** The type of an exact (case-sensitive) name; false leaves filter_type alone. */
bool BlockFilterTypeByName(const std::string& name, BlockFilterType& filter_type);
/** Every named type, in type order. */
const std::set<BlockFilterType>& AllBlockFilterTypes();
/** The names of all types joined by ", ". */
const std::string& ListBlockFilterTypes();

/** A block's filter of one type, with its filter hash and the header that chains it to the
 *  previous block's. */
class BlockFilter
{
private:
    BlockFilterType m_filter_type = BlockFilterType::INVALID;
    uint256 m_block_hash;
    GCSFilter m_filter;

    /** The type's parameters for a block; std::invalid_argument for an unknown type. */
    static GCSFilter::Params BuildParams(BlockFilterType filter_type, const uint256& block_hash);

public:
    BlockFilter() = default;
    /** A filter read back or received. */
    BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter, bool skip_decode_check);
    /** The filter of a block from the block and its undo data. */
    BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo);

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& GetBlockHash() const { return m_block_hash; }
    const GCSFilter& GetFilter() const { return m_filter; }
    const std::vector<unsigned char>& GetEncodedFilter() const { return m_filter.GetEncoded(); }

    /** The double SHA-256 of the encoded filter. */
    uint256 GetHash() const;
    /** The double SHA-256 of the filter hash followed by the previous header. */
    uint256 ComputeHeader(const uint256& prev_header) const;

    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s << static_cast<uint8_t>(m_filter_type) << m_block_hash << m_filter.GetEncoded();
    }
};

/** The element set of the basic filter: created scripts (but empty and OP_RETURN ones) and
 *  spent scripts (but empty ones). */
GCSFilter::ElementSet BasicFilterElements(const CBlock& block, const CBlockUndo& block_undo);

#endif // VORLENT_BLOCKFILTER_H
