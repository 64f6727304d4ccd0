#ifndef VORLENT_COMMON_BLOOM_H
#define VORLENT_COMMON_BLOOM_H

#include <serialize.h>
#include <span.h>

#include <cstdint>
#include <vector>

class COutPoint;
class CTransaction;

/** The most bytes of bit array a peer's filter may have. */
static constexpr unsigned int MAX_BLOOM_FILTER_SIZE = 36000;
/** The most hash functions a peer's filter may use. */
static constexpr unsigned int MAX_HASH_FUNCS = 50;

/** Which matched outputs IsRelevantAndUpdate adds to the filter: the low two bits of nFlags. */
enum bloomflags {
    BLOOM_UPDATE_NONE = 0,
    BLOOM_UPDATE_ALL = 1,
    BLOOM_UPDATE_P2PUBKEY_ONLY = 2, //!< only outputs paying a public key or a multisig
    BLOOM_UPDATE_MASK = 3,
};

/**
 * The connection bloom filter a light client loads into a peer connection. It is only
 * received, never built here from a size and a rate. No locking: the owner serialises access.
 */
class CBloomFilter
{
private:
    std::vector<unsigned char> vData;
    unsigned int nHashFuncs{0};
    unsigned int nTweak{0};
    unsigned char nFlags{0};

    unsigned int Hash(unsigned int nHashNum, Span<const unsigned char> vDataToHash) const;

public:
    CBloomFilter() = default;

    SERIALIZE_METHODS(CBloomFilter, obj) { READWRITE(obj.vData, obj.nHashFuncs, obj.nTweak, obj.nFlags); }

    void insert(Span<const unsigned char> vKey);
    void insert(const COutPoint& outpoint);

    /** An empty bit array contains everything. */
    bool contains(Span<const unsigned char> vKey) const;
    bool contains(const COutPoint& outpoint) const;

    /** At most 36,000 bytes and 50 hash functions. */
    bool IsWithinSizeConstraints() const;

    /** Whether the transaction matches; matched outputs may be added by the update flags. */
    bool IsRelevantAndUpdate(const CTransaction& tx);
};

/**
 * A set of roughly the last nElements insertions, forgetting old ones in three generations
 * instead of growing. No false negatives among the most recent nElements insertions.
 */
class CRollingBloomFilter
{
public:
    CRollingBloomFilter(unsigned int nElements, double nFPRate);

    void insert(Span<const unsigned char> vKey);
    bool contains(Span<const unsigned char> vKey) const;

    /** Forgets everything and takes a new random tweak. */
    void reset();

    /** Number of 64-bit words: two per group of 64 positions. */
    size_t WordCount() const { return data.size(); }
    int HashCount() const { return nHashFuncs; }
    int EntriesPerGeneration() const { return nEntriesPerGeneration; }

private:
    static constexpr int MAX_ROLLING_HASH_FUNCS{50};

    /** Takes a new tweak and starts the first generation; the words are left as they are. */
    void Restart();
    /** hashes[n] for the hash functions from first on, their words prefetched. */
    void Probe(Span<const unsigned char> vKey, int first, uint32_t* hashes) const;

    int nEntriesPerGeneration;
    int nEntriesThisGeneration;
    int nGeneration;
    std::vector<uint64_t> data;
    unsigned int nTweak;
    int nHashFuncs;
};

#endif // VORLENT_COMMON_BLOOM_H
