// A PSVT's base64 text, written a record at a time, is the text of its whole serialisation.
#include <primitives/transaction.h>
#include <psvt.h>
#include <rpc/rawtransaction_util.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

/** Inputs spending outputs of two parents of `parent_outputs` outputs each, every input carrying
 *  its parent; `extra` unknown bytes on the global map, the first input and each output move the
 *  records' sizes across the groups of three. */
PartiallySignedTransaction MakePsvt(size_t inputs, size_t outputs, size_t parent_outputs, size_t extra)
{
    std::vector<CTransactionRef> parents;
    for (uint32_t p = 0; p < 2; ++p) {
        CMutableTransaction parent;
        parent.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(p + 1)}), p});
        for (size_t o = 0; o < parent_outputs; ++o) parent.vout.emplace_back(1000 + static_cast<CAmount>(o), CScript{} << OP_TRUE);
        parents.push_back(MakeTransactionRef(std::move(parent)));
    }
    CMutableTransaction tx;
    for (size_t i = 0; i < inputs; ++i) tx.vin.emplace_back(COutPoint{parents[i % 2]->GetHash(), static_cast<uint32_t>(i / 2 % parent_outputs)});
    for (size_t o = 0; o < outputs; ++o) tx.vout.emplace_back(500, CScript{} << OP_2);
    PartiallySignedTransaction psvt{tx};
    for (size_t i = 0; i < inputs; ++i) psvt.inputs[i].non_witness_utxo = parents[i % 2];
    const std::vector<unsigned char> bytes(extra, 0xab);
    psvt.unknown[{0xfc, 0x01}] = bytes;
    if (inputs > 0) psvt.inputs[0].unknown[{0xfc, 0x02}] = bytes;
    for (PSVTOutput& output : psvt.outputs) output.unknown[{0xfc, 0x03}] = std::vector<unsigned char>(extra + 1, 0xcd);
    return psvt;
}

TEST(PsvtText, ARecordAtATimeIsTheWholeSerialisation)
{
    struct Row {
        size_t inputs, outputs, parent_outputs, extra;
    };
    for (const Row& row : {Row{0, 0, 1, 0}, Row{1, 1, 1, 0}, Row{1, 1, 1, 1}, Row{2, 3, 5, 2}, Row{3, 1, 2, 4}, Row{5, 2, 300, 7},
                           Row{40, 2, 3000, 5}}) {
        SCOPED_TRACE(testing::Message() << row.inputs << " inputs, " << row.outputs << " outputs, " << row.extra << " extra");
        const PartiallySignedTransaction psvt{MakePsvt(row.inputs, row.outputs, row.parent_outputs, row.extra)};
        DataStream whole;
        whole << psvt;
        const std::string text{EncodePsvt(psvt)};
        EXPECT_EQ(text, EncodeBase64(MakeUCharSpan(whole)));
        // Sized once (a short text may sit in a string's smallest block).
        if (text.size() >= 64) EXPECT_EQ(text.capacity(), text.size());
    }
}

} // namespace
