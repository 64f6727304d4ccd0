/*
 * Checks compact block filters at two levels: the Golomb-coded set alone, with parameters small
 * enough to work out its bytes by hand, and the block filter built on it from a block and its undo
 * data. The helpers turn byte vectors into scripts, element sets and a block whose undo data
 * matches its spending transaction. Failures are compared by exception text, where the text "no
 * error" means that nothing was thrown. Each test builds its own inputs and depends on no other.
 */
#include <blockfilter.h>

#include <hash.h>
#include <primitives/block.h>
#include <script/script.h>
#include <streams.h>
#include <test/util/thrown_text.h>
#include <undo.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <ios>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

CScript ScriptOf(const Bytes& bytes) { return CScript(bytes.begin(), bytes.end()); }

/** A block of one coinbase paying to the given scripts, whose undo data spent the others. */
struct BlockWithUndo {
    CBlock block;
    // One entry for each transaction after the coinbase, so it stays empty when no scripts are
    // spent.
    CBlockUndo undo;
};

BlockWithUndo MakeBlock(const std::vector<Bytes>& created, const std::vector<Bytes>& spent)
{
    BlockWithUndo out;
    CMutableTransaction cb;
    // The input keeps its default null outpoint, which is what makes this a coinbase.
    cb.vin.resize(1);
    cb.vin[0].scriptSig = CScript() << 1;
    for (const Bytes& s : created) cb.vout.emplace_back(1, ScriptOf(s));
    out.block.vtx.push_back(MakeTransactionRef(cb));
    if (!spent.empty()) {
        CMutableTransaction tx;
        CTxUndo tx_undo;
        for (size_t i = 0; i < spent.size(); ++i) {
            tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), static_cast<uint32_t>(i)});
            // Coins stand in input order, vprevout[i] for vin[i]. The filter gets spent scripts
            // from here, since an input names only an outpoint.
            tx_undo.vprevout.emplace_back(CTxOut{1, ScriptOf(spent[i])}, 1, false);
        }
        // OP_TRUE is the byte 0x51, so a block with spent scripts also creates that script, and
        // its expected elements must include it.
        tx.vout.emplace_back(1, CScript() << OP_TRUE);
        out.block.vtx.push_back(MakeTransactionRef(tx));
        out.undo.vtxundo.push_back(tx_undo);
    }
    // No merkle root is set, so all blocks built here have the same hash and their filters the
    // same SipHash keys.
    out.block.nTime = 1234;
    return out;
}

GCSFilter::ElementSet SetOf(const std::vector<Bytes>& elements) { return {elements.begin(), elements.end()}; }

/** A set's elements in order: sets with different hash keys compare by their contents. */
std::set<Bytes> Sorted(const GCSFilter::ElementSet& elements) { return {elements.begin(), elements.end()}; }

} // namespace

// The bytes 0292 read as count 2 and bits 1001 0010: quotient 1 and remainder 01 give 4 + 1 = 5,
// then quotient 0 and remainder 01 add 1 for 6.
TEST(GCSFilterTest, DecodingAcceptsExactCodesOnly)
{
    // P = 2 with mapped values 5 and 6: codes 1 0 01 and 0 01, one filling zero bit.
    const GCSFilter::Params p2{0, 0, 2, 4};
    struct Case {
        const char* hex;
        std::string error; //!< empty: decodes
    };
    // In 0392 the third code takes the filling bit as its quotient and runs out at the remainder.
    // fd0500 writes 5 in the form kept for 253 and up, and fe01000002 is 0x02000001, one above the
    // size limit.
    const Case cases[] = {
        {"0292", ""},
        {"00", ""},
        {"029200", "encoded_filter contains excess data"},
        {"0392", "SpanReader::read(): end of data"},
        {"0000", "encoded_filter contains excess data"},
        {"fd0500", "non-canonical ReadCompactSize()"},
        {"fe01000002", "ReadCompactSize(): size too large"},
        {"", "SpanReader::read(): end of data"},
    };
    for (const Case& c : cases) {
        const std::string text = ThrownText<std::ios_base::failure>([&] { GCSFilter(p2, ParseHex(c.hex), false); });
        EXPECT_EQ(text, c.error.empty() ? "no error" : c.error) << c.hex;
    }
    // With the check skipped only the count is read.
    const GCSFilter skipped{p2, ParseHex("03ff"), true};
    EXPECT_EQ(skipped.GetN(), 3u);
    EXPECT_EQ(skipped.GetEncoded(), ParseHex("03ff"));
    EXPECT_EQ(ThrownText<std::ios_base::failure>([&] { GCSFilter(p2, ParseHex("fd0500"), true); }),
              "non-canonical ReadCompactSize()");
}

TEST(GCSFilterTest, CountsFromTwoToTheThirtySecondAreRefused)
{
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "no error"},
        {0xFFFF'FFFF, "no error"},
        {0x1'0000'0000, "N must be <2^32"},
        {std::numeric_limits<uint64_t>::max(), "N must be <2^32"},
    };
    for (const auto& [count, error] : cases) {
        EXPECT_EQ(ThrownText<std::invalid_argument>([count = count] { GCSFilter::CheckedCount(count); }), error) << count;
    }
    EXPECT_EQ(GCSFilter::CheckedCount(0xFFFF'FFFF), 0xFFFF'FFFFu);
}

// Queries are mapped values in ascending order, so one pass can step through both sequences. With
// 1, 2, 6, 9 the value 5 passes 1 and 2, and 6 then meets 6; with 0, 4, 7, 100 the filter ends
// below 7.
TEST(GCSFilterTest, MatchWalksTheWorkedExample)
{
    const GCSFilter filter{GCSFilter::Params{0, 0, 2, 4}, ParseHex("0292"), false};
    EXPECT_EQ(filter.GetN(), 2u);
    for (uint64_t v = 0; v < 10; ++v) {
        const uint64_t one[] = {v};
        EXPECT_EQ(filter.MatchInternal(one, 1), v == 5 || v == 6) << v;
    }
    const uint64_t several[] = {1, 2, 6, 9};
    EXPECT_TRUE(filter.MatchInternal(several, 4));
    const uint64_t none[] = {0, 4, 7, 100};
    EXPECT_FALSE(filter.MatchInternal(none, 4));
    EXPECT_FALSE(filter.MatchInternal(several, 0));
    // The empty filter matches nothing.
    const GCSFilter empty{GCSFilter::Params{0, 0, 2, 4}};
    EXPECT_EQ(empty.GetEncoded(), Bytes{0x00});
    EXPECT_FALSE(empty.MatchInternal(several, 4));
}

TEST(GCSFilterTest, ElementsThatShareAValueCodeADifferenceOfZero)
{
    // Under P 2 and M 4 two elements map into [0, 8); find two distinct ones that meet.
    const GCSFilter::Params params{0x0706050403020100, 0x0f0e0d0c0b0a0908, 2, 4};
    // The mapping range is N times M, so the search needs a filter that already counts two; with
    // the check skipped, the count is enough.
    const GCSFilter range_of_two{params, ParseHex("02"), true};
    Bytes first, second;
    uint64_t value = 0;
    // Candidate 00 00 fixes the value, and the loop ends at the next one that maps to it. Two
    // bytes carry i, so candidates differ up to 65535.
    for (unsigned i = 0; second.empty(); ++i) {
        const Bytes candidate{static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8)};
        const uint64_t v = range_of_two.BuildHashedSet(SetOf({candidate}))[0];
        if (first.empty()) {
            first = candidate;
            value = v;
        } else if (v == value) {
            second = candidate;
        }
    }
    const GCSFilter filter{params, SetOf({first, second})};
    EXPECT_EQ(filter.GetN(), 2u);
    // Quotient in unary, a zero, two remainder bits; then 0 and 00 for the second.
    std::vector<bool> bits(value >> 2, true);
    // For a shared value of 5 the bits are 1 0 01 0 00, padded to the byte 0x90.
    bits.push_back(false);
    bits.push_back(value & 2);
    bits.push_back(value & 1);
    bits.insert(bits.end(), {false, false, false});
    Bytes expected{0x02};
    for (size_t i = 0; i < bits.size(); i += 8) {
        unsigned char byte = 0;
        for (size_t j = 0; j < 8; ++j) byte |= (i + j < bits.size() && bits[i + j]) << (7 - j);
        expected.push_back(byte);
    }
    EXPECT_EQ(filter.GetEncoded(), expected);
    EXPECT_TRUE(filter.MatchAny(SetOf({first})));
    EXPECT_TRUE(filter.MatchAny(SetOf({second})));
    // Decoding the bytes again walks the same codes.
    EXPECT_EQ(GCSFilter(params, filter.GetEncoded(), false).GetN(), 2u);
}

// Created scripts that start with OP_RETURN, 0x6a, are left out, spent ones are not, and empty
// scripts do not count. The third case names five scripts but has three elements.
TEST(BlockFilterTest, BasicElementsAndTheirFilter)
{
    const Bytes op_return_only{0x6a};
    const Bytes op_return_data{0x6a, 0x01, 0x02};
    const Bytes a{0x51}, b{0x00, 0x14, 0x01}, c{0x52, 0x53};
    struct Case {
        const char* name;
        std::vector<Bytes> created, spent, elements;
    };
    const Case cases[] = {
        {"nothing but empty and data outputs", {{}, op_return_only, op_return_data}, {}, {}},
        {"a spent data script is an element", {a, op_return_only}, {op_return_data, {}}, {a, op_return_data}},
        {"created and spent counts once", {a, b, a}, {b, c}, {a, b, c}},
    };
    for (const Case& k : cases) {
        const BlockWithUndo bu = MakeBlock(k.created, k.spent);
        EXPECT_EQ(Sorted(BasicFilterElements(bu.block, bu.undo)), Sorted(SetOf(k.elements))) << k.name;
        const BlockFilter filter{BlockFilterType::BASIC, bu.block, bu.undo};
        EXPECT_EQ(filter.GetBlockHash(), bu.block.GetHash());
        EXPECT_EQ(filter.GetFilter().GetN(), k.elements.size()) << k.name;
        const GCSFilter::Params& params = filter.GetFilter().GetParams();
        EXPECT_EQ(params.m_P, 19);
        EXPECT_EQ(params.m_M, 784931u);
        // The first 16 bytes of the block hash are the two keys, each read as a little-endian
        // number.
        EXPECT_EQ(params.m_siphash_k0, ReadLE64(bu.block.GetHash().begin()));
        EXPECT_EQ(params.m_siphash_k1, ReadLE64(bu.block.GetHash().begin() + 8));
        for (const Bytes& e : k.elements) {
            EXPECT_TRUE(filter.GetFilter().MatchAny(SetOf({e}))) << k.name;
            // The same of bytes held elsewhere, with a repeat.
            EXPECT_TRUE(filter.GetFilter().MatchAnyOf(std::vector<Span<const unsigned char>>{e, e})) << k.name;
        }
        EXPECT_FALSE(filter.GetFilter().MatchAny({})) << k.name;
        EXPECT_FALSE(filter.GetFilter().MatchAnyOf({})) << k.name;
        // Read back with the decode check, the same filter.
        const BlockFilter back{BlockFilterType::BASIC, bu.block.GetHash(), filter.GetEncodedFilter(), false};
        EXPECT_EQ(back.GetHash(), filter.GetHash());
    }
    const BlockWithUndo empty = MakeBlock({{}, op_return_only}, {});
    const BlockFilter filter{BlockFilterType::BASIC, empty.block, empty.undo};
    EXPECT_EQ(filter.GetEncodedFilter(), Bytes{0x00});
    EXPECT_EQ(filter.GetHash(), Hash(Bytes{0x00}));
    // The first block's header chains to 32 zero bytes.
    const uint256 filter_hash = filter.GetHash();
    // A header hashes the filter hash followed by the previous header, so growing to 64 bytes
    // supplies the predecessor.
    Bytes preimage(filter_hash.begin(), filter_hash.end());
    preimage.resize(64, 0);
    EXPECT_EQ(filter.ComputeHeader(uint256{}), Hash(preimage));
}

// The layout is type, block hash, length, filter. A single length byte is enough: one element with
// P 19 takes 20 or 21 bits, so with the count the filter has 4 bytes.
TEST(BlockFilterTest, SerialisedFormAndDefaults)
{
    const BlockWithUndo bu = MakeBlock({{0x51}}, {});
    const BlockFilter filter{BlockFilterType::BASIC, bu.block, bu.undo};
    DataStream s{};
    s << filter;
    Bytes expected{0x00};
    const uint256 block_hash = bu.block.GetHash();
    expected.insert(expected.end(), block_hash.begin(), block_hash.end());
    expected.push_back(static_cast<unsigned char>(filter.GetEncodedFilter().size()));
    expected.insert(expected.end(), filter.GetEncodedFilter().begin(), filter.GetEncodedFilter().end());
    EXPECT_EQ(HexStr(s), HexStr(expected));

    const BlockFilter none;
    EXPECT_EQ(none.GetFilterType(), BlockFilterType::INVALID);
    EXPECT_EQ(none.GetBlockHash(), uint256{});
    EXPECT_EQ(none.GetEncodedFilter(), Bytes{0x00});
    EXPECT_EQ(none.GetFilter().GetParams().m_M, 1u);

    const auto unknown = static_cast<BlockFilterType>(255);
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { BlockFilter(unknown, bu.block, bu.undo); }), "unknown filter_type");
    EXPECT_EQ(ThrownText<std::invalid_argument>([&] { BlockFilter(unknown, uint256{}, Bytes{0x00}, false); }), "unknown filter_type");
}

TEST(BlockFilterTest, TypeNames)
{
    BlockFilterType type = BlockFilterType::INVALID;
    EXPECT_TRUE(BlockFilterTypeByName("basic", type));
    EXPECT_EQ(type, BlockFilterType::BASIC);
    for (const char* name : {"Basic", "basic ", "", "extended"}) {
        // Reset before each lookup, so that a failed one which wrote its output would show.
        type = BlockFilterType::INVALID;
        EXPECT_FALSE(BlockFilterTypeByName(name, type)) << name;
        EXPECT_EQ(type, BlockFilterType::INVALID) << name;
    }
    EXPECT_EQ(BlockFilterTypeName(BlockFilterType::BASIC), "basic");
    EXPECT_EQ(BlockFilterTypeName(static_cast<BlockFilterType>(1)), "");
    EXPECT_EQ(BlockFilterTypeName(BlockFilterType::INVALID), "");
    EXPECT_EQ(AllBlockFilterTypes(), std::set<BlockFilterType>{BlockFilterType::BASIC});
    EXPECT_EQ(&AllBlockFilterTypes(), &AllBlockFilterTypes());
    EXPECT_EQ(ListBlockFilterTypes(), "basic");
}
