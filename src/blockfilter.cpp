/*
 * Builds and queries compact set filters over the scripts of a block. On the way in,
 * BasicFilterElements gathers the scripts, SortedHashes maps them to sorted integers, and the set
 * constructor writes the count followed by Golomb-Rice codes of the gaps between neighbours. On
 * the way back, MatchInternal adds the gaps up again while stepping through queries mapped the
 * same way. Both directions must therefore agree on the SipHash keys, the remainder width and the
 * range, which BlockFilter derives from the filter type and the block hash.
 */
#include <blockfilter.h>

#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <undo.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>

namespace {
const std::map<BlockFilterType, std::string> g_filter_types = {
    {BlockFilterType::BASIC, "basic"},
};

// Scales rather than reduces modulo n, so a larger x never gives a smaller result. For example, x
// = 2^63 with n = 10 gives 5. The result is 0 when n is 0.
uint64_t MapIntoRange(uint64_t x, uint64_t n)
{
    // The upper half of the 128-bit product spreads x over [0, n) without a division.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(x) * n) >> 64);
}

// Splits x into a unary quotient x >> P and the low P bits. With P = 19, x = 1000000 has quotient
// 1 and remainder 475712, so it is written as the bits 1 and 0 followed by 19 remainder bits.
template <typename OStream>
void GolombRiceEncode(BitStreamWriter<OStream>& bitwriter, uint8_t P, uint64_t x)
{
    // The unary quotient in runs of at most 64 one bits, then its closing zero.
    uint64_t q = x >> P;
    while (q > 0) {
        const int nbits = q <= 64 ? static_cast<int>(q) : 64;
        bitwriter.Write(~0ULL, nbits);
        q -= nbits;
    }
    bitwriter.Write(0, 1);
    // Only the low P bits of x are written, so the quotient needs no masking out.
    bitwriter.Write(x, P);
}

// Inverse of GolombRiceEncode: counts one bits up to the closing zero, then reads P remainder
// bits. Quotient 1 and remainder 475712 at P = 19 give 524288 + 475712 = 1000000.
template <typename IStream>
uint64_t GolombRiceDecode(BitStreamReader<IStream>& bitreader, uint8_t P)
{
    uint64_t q = 0;
    while (bitreader.Read(1) == 1) ++q;
    const uint64_t r = bitreader.Read(P);
    return (q << P) + r;
}
} // namespace

// The braces make a vector holding one zero byte, the compact-size count 0, so an empty filter
// still has an encoding that MatchInternal can read.
GCSFilter::GCSFilter(const Params& params) : m_params(params), m_N(0), m_F(0), m_encoded{0} {}

GCSFilter::GCSFilter(const Params& params, std::vector<unsigned char> encoded_filter, bool skip_decode_check)
    : m_params(params), m_encoded(std::move(encoded_filter))
{
    SpanReader stream{m_encoded};
    const uint64_t N = ReadCompactSize(stream);
    m_N = static_cast<uint32_t>(N);
    // Both factors are widened before multiplying; a 32-bit product would wrap at a few thousand
    // elements with M = 784931.
    m_F = static_cast<uint64_t>(m_N) * static_cast<uint64_t>(m_params.m_M);
    if (skip_decode_check) return;

    // Walk every code: the count must describe the bit stream exactly.
    BitStreamReader bitreader{stream};
    for (uint64_t i = 0; i < m_N; ++i) GolombRiceDecode(bitreader, m_params.m_P);
    // The bit reader takes whole bytes from the stream, so padding bits in the last code's byte do
    // not count as excess, but a further byte does.
    if (!stream.empty()) throw StreamError("encoded_filter contains excess data");
}

GCSFilter::GCSFilter(const Params& params, const ElementSet& elements) : m_params(params)
{
    m_N = CheckedCount(elements.size());
    // Must be set before BuildHashedSet is called below, because HashToRange scales into m_F.
    m_F = static_cast<uint64_t>(m_N) * static_cast<uint64_t>(m_params.m_M);

    ByteVectorWriter stream{m_encoded, 0};
    WriteCompactSize(stream, m_N);
    // An empty set ends after its count and so encodes to the same single zero byte as the default
    // constructor.
    if (elements.empty()) return;

    BitStreamWriter bitwriter{stream};
    uint64_t last_value = 0;
    for (uint64_t value : BuildHashedSet(elements)) {
        // The values are sorted, so the unsigned difference cannot wrap. Two elements that map to
        // the same value give a difference of 0, which is still written so that the number of
        // codes equals m_N.
        GolombRiceEncode(bitwriter, m_params.m_P, value - last_value);
        last_value = value;
    }
    bitwriter.Flush();
}

uint32_t GCSFilter::CheckedCount(uint64_t N)
{
    if (N > std::numeric_limits<uint32_t>::max()) throw std::invalid_argument("N must be <2^32");
    return static_cast<uint32_t>(N);
}

// The result depends on this filter's m_N through m_F, so values mapped by one filter cannot be
// used to query another with a different count.
uint64_t GCSFilter::HashToRange(Span<const unsigned char> element) const
{
    const uint64_t hash = CSipHasher(m_params.m_siphash_k0, m_params.m_siphash_k1).Write(element).Finalize();
    return MapIntoRange(hash, m_F);
}

// Shared by the set and span forms of matching. Duplicates are kept, since the constructor needs
// one value per element and the merge walk tolerates repeats.
template <typename Elements>
std::vector<uint64_t> GCSFilter::SortedHashes(const Elements& elements) const
{
    std::vector<uint64_t> hashed;
    hashed.reserve(elements.size());
    for (const auto& element : elements) hashed.push_back(HashToRange(element));
    std::sort(hashed.begin(), hashed.end());
    return hashed;
}

std::vector<uint64_t> GCSFilter::BuildHashedSet(const ElementSet& elements) const { return SortedHashes(elements); }

// The hashes must be in ascending order and come from this filter's own mapping. With stored
// values 5, 12, 20 and queries 7, 12, the walk passes 5, drops 7 on reaching 12, and then matches
// 12. A match may be a collision; a miss is definite for correctly encoded data.
bool GCSFilter::MatchInternal(const uint64_t* element_hashes, size_t size) const
{
    SpanReader stream{m_encoded};
    const uint64_t N = ReadCompactSize(stream);
    if (N != m_N) throw std::logic_error("GCSFilter: the count changed under the filter");
    BitStreamReader bitreader{stream};
    if (size == 0) return false;

    // The next query and the parameters live in locals: the reader's byte stores may alias
    // any memory, so values read through pointers would be loaded again for every code.
    const uint8_t P{m_params.m_P};
    const uint64_t* const end{element_hashes + size};
    const uint64_t* query{element_hashes};
    uint64_t next{*query};
    uint64_t value = 0;
    for (uint32_t i = 0; i < m_N; ++i) {
        value += GolombRiceDecode(bitreader, P);
        while (next < value) {
            // Once the queries run out, the remaining stored values are all at least as large as
            // this one, so decoding can stop.
            if (++query == end) return false;
            next = *query;
        }
        if (next == value) return true;
    }
    return false;
}

bool GCSFilter::MatchAny(const ElementSet& elements) const
{
    if (elements.empty()) return false;
    const std::vector<uint64_t> queries = BuildHashedSet(elements);
    return MatchInternal(queries.data(), queries.size());
}

bool GCSFilter::MatchAnyOf(Span<const Span<const unsigned char>> elements) const
{
    if (elements.empty()) return false;
    const std::vector<uint64_t> queries{SortedHashes(elements)};
    return MatchInternal(queries.data(), queries.size());
}

const std::string& BlockFilterTypeName(BlockFilterType filter_type)
{
    // Static because the function returns a reference, which must stay valid after the call.
    static const std::string unknown;
    const auto it = g_filter_types.find(filter_type);
    return it != g_filter_types.end() ? it->second : unknown;
}

bool BlockFilterTypeByName(const std::string& name, BlockFilterType& filter_type)
{
    for (const auto& [type, type_name] : g_filter_types) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::set<BlockFilterType>& AllBlockFilterTypes()
{
    static std::set<BlockFilterType> types;
    static std::once_flag flag;
    std::call_once(flag, [] {
        for (const auto& entry : g_filter_types) types.insert(entry.first);
    });
    return types;
}

const std::string& ListBlockFilterTypes()
{
    // A function-local static is initialized once even with concurrent first callers, so the list
    // is built a single time.
    static const std::string list = [] {
        std::string out;
        for (const auto& [type, name] : g_filter_types) {
            if (!out.empty()) out += ", ";
            out += name;
        }
        return out;
    }();
    return list;
}

// Being a set, the result holds a script once however often the block creates or spends it, so the
// filter's count is of distinct scripts. Spent scripts come from the undo data because inputs only
// refer to earlier outputs.
GCSFilter::ElementSet BasicFilterElements(const CBlock& block, const CBlockUndo& block_undo)
{
    GCSFilter::ElementSet elements;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& txout : tx->vout) {
            const CScript& script = txout.scriptPubKey;
            if (script.empty() || script[0] == OP_RETURN) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    for (const CTxUndo& tx_undo : block_undo.vtxundo) {
        for (const Coin& prevout : tx_undo.vprevout) {
            const CScript& script = prevout.out.scriptPubKey;
            if (script.empty()) continue;
            elements.emplace(script.begin(), script.end());
        }
    }
    return elements;
}

GCSFilter::Params BlockFilter::BuildParams(BlockFilterType filter_type, const uint256& block_hash)
{
    switch (filter_type) {
    case BlockFilterType::BASIC:
        // The first 16 bytes of the block hash become the two SipHash keys, so the same script
        // generally maps to different values in different blocks.
        return GCSFilter::Params{ReadLE64(block_hash.begin()), ReadLE64(block_hash.begin() + 8), BASIC_FILTER_P, BASIC_FILTER_M};
    case BlockFilterType::INVALID:
        break;
    }
    // Reached for INVALID and also for a number cast to the enum that matches no enumerator.
    throw std::invalid_argument("unknown filter_type");
}

BlockFilter::BlockFilter(BlockFilterType filter_type, const uint256& block_hash, std::vector<unsigned char> filter, bool skip_decode_check)
    : m_filter_type(filter_type), m_block_hash(block_hash),
      m_filter(BuildParams(filter_type, block_hash), std::move(filter), skip_decode_check)
{
}

// The lambda reads m_block_hash, which works because that member is declared before m_filter and
// so is initialized first. Swapping the declarations would make it read an uninitialized hash.
BlockFilter::BlockFilter(BlockFilterType filter_type, const CBlock& block, const CBlockUndo& block_undo)
    : m_filter_type(filter_type), m_block_hash(block.GetHash()),
      m_filter([&] {
          const GCSFilter::Params params = BuildParams(filter_type, m_block_hash);
          return GCSFilter(params, BasicFilterElements(block, block_undo));
      }())
{
}

uint256 BlockFilter::GetHash() const { return Hash(m_filter.GetEncoded()); }

// Since prev_header is itself such a hash, a header commits to the filter hashes of the whole
// chain behind it; changing one changes the headers that follow.
uint256 BlockFilter::ComputeHeader(const uint256& prev_header) const { return Hash(GetHash(), prev_header); }
