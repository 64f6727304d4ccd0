// A decoded PSVT holds each previous transaction once, however many of its inputs carry it.
#include <primitives/transaction.h>
#include <psvt.h>
#include <streams.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The seed goes into the spent outpoint, so parents with different seeds have different txids.
// With `witness` set the same seed byte is also the single witness item, which the txid does not
// cover.
CTransactionRef Parent(uint8_t seed, size_t outputs, bool witness)
{
    CMutableTransaction parent;
    parent.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{seed}), 0});
    if (witness) parent.vin[0].scriptWitness.stack.push_back({seed});
    for (size_t o = 0; o < outputs; ++o) parent.vout.emplace_back(1000 + static_cast<CAmount>(o), CScript{} << OP_TRUE);
    return MakeTransactionRef(std::move(parent));
}

TEST(PsvtParents, InputsCarryingOneParentShareIt)
{
    // Two parents, one with a witness, which a PSVT leaves out of the parents it carries.
    const CTransactionRef a{Parent(1, 50, false)}, b{Parent(2, 50, true)};
    const std::vector<CTransactionRef> carried{a, b, a, b, a, b};
    CMutableTransaction tx;
    // The index is the input's own position, at most 5 and so within the 50 outputs. That keeps
    // outpoints distinct although three inputs spend from each parent.
    for (size_t i = 0; i < carried.size(); ++i) tx.vin.emplace_back(COutPoint{carried[i]->GetHash(), static_cast<uint32_t>(i)});
    tx.vout.emplace_back(500, CScript{} << OP_2);
    PartiallySignedTransaction psvt{tx};
    for (size_t i = 0; i < carried.size(); ++i) psvt.inputs[i].non_witness_utxo = carried[i];
    DataStream bytes;
    bytes << psvt;

    PartiallySignedTransaction decoded;
    std::string error;
    ASSERT_TRUE(DecodeRawPSVT(decoded, MakeByteSpan(bytes), error)) << error;
    struct Row {
        size_t input, same_as;
        bool shared;
    };
    // The comparison is between pointers, so two equal copies of one parent would fail the rows
    // that expect sharing. The last row guards against the opposite mistake, one object standing
    // in for both parents.
    for (const Row& row : {Row{2, 0, true}, Row{4, 0, true}, Row{3, 1, true}, Row{5, 1, true}, Row{1, 0, false}}) {
        EXPECT_EQ(decoded.inputs[row.input].non_witness_utxo == decoded.inputs[row.same_as].non_witness_utxo, row.shared) << row.input;
    }
    EXPECT_EQ(decoded.inputs[1].non_witness_utxo->GetHash(), b->GetHash());
    DataStream again;
    again << decoded;
    // Sharing exists in memory only: written out again, the PSVT has the same bytes as before.
    EXPECT_EQ(again.str(), bytes.str());
}

} // namespace
