// The PSVT commands on a node over the reference chain, with -rpcdoccheck on: creation,
// conversion, updating from the node's coins, pool and index, signing with descriptors,
// combining, joining, finalising, decoding and the analysis of roles, fee and size.
#include <test/index/index_fixture.h>
#include <test/init/rpc_raw_test_util.h>
#include <test/init/rpc_test_node.h>

#include <core_io.h>
#include <index/txindex.h>
#include <interfaces/chain.h>
#include <key_io.h>
#include <node/psvt.h>
#include <psvt.h>
#include <rpc/protocol.h>
#include <rpc/rawtransaction.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <script/interpreter.h>
#include <script/script.h>
#include <streams.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace rpc_psvt_tests {
using rpc_test::RpcNodeOptions;
using rpc_test::RpcTestNode;
using test_chain::OutputKind;
using namespace rpc_raw_test;

std::string Encode(const PartiallySignedTransaction& psvtx)
{
    // The commands take and return a PSVT as base64 of its serialised bytes. Tests that shape a
    // PSVT by hand go through here to get the text.
    DataStream ss;
    ss << psvtx;
    return EncodeBase64(MakeUCharSpan(ss));
}

PartiallySignedTransaction Decode(const std::string& text)
{
    PartiallySignedTransaction psvtx;
    std::string error;
    // A failure is recorded but doesn't end the test, so the caller may go on with an object that
    // is only partly filled.
    EXPECT_TRUE(DecodeBase64PSVT(psvtx, text, error)) << error;
    return psvtx;
}

/** The inputs argument for these outpoints, and one P2WPKH output of the given amount. */
UniValue Inputs(const std::vector<COutPoint>& outs)
{
    UniValue inputs{UniValue::VType::Array};
    for (const COutPoint& out : outs) {
        UniValue o{UniValue::VType::Object};
        o.pushKV("txid", out.hash.GetHex());
        // The output index is given as a JSON number and the hash as hex text, the form createpsvt
        // and createrawtransaction read.
        o.pushKV("vout", static_cast<uint64_t>(out.n));
        inputs.push_back(std::move(o));
    }
    return inputs;
}
UniValue Outputs(CAmount amount)
{
    UniValue outputs{UniValue::VType::Object};
    // The payee's key is derived from a fixed text, so the address is the same on each call. The
    // amount becomes a decimal coin value: 1000 is written as 0.00001000.
    outputs.pushKV(EncodeDestination(WitnessV0KeyHash(test_chain::KeyFromText("psvt/payee").GetPubKey())), ValueFromAmount(amount));
    return outputs;
}

const std::string kPsvtCommands[]{"decodepsvt", "combinepsvt", "finalizepsvt", "createpsvt", "converttopsvt",
                                  "utxoupdatepsvt", "descriptorprocesspsvt", "joinpsvts", "analyzepsvt"};

// The nine commands are listed; the element of combinepsvt is optional, that
// of joinpsvts required; createpsvt takes createrawtransaction's arguments.
TEST(RpcPsvtTable, ListingAndHelp)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const std::string listing{node.Call("help").get_str()};
    // The line break in front makes the name start a line of the listing, so a mention inside
    // another command's text doesn't count.
    for (const std::string& name : kPsvtCommands) EXPECT_NE(listing.find("\n" + name), std::string::npos) << name;
    const std::string combine{node.Call("help", Params({"combinepsvt"})).get_str()};
    const std::string join{node.Call("help", Params({"joinpsvts"})).get_str()};
    // The two help texts differ in one word: combinepsvt's element has no "required", joinpsvts's
    // has it.
    EXPECT_NE(combine.find("\"psvt\",    (string) A base64 string of a PSVT"), std::string::npos) << combine;
    EXPECT_NE(join.find("\"psvt\",    (string, required) A base64 string of a PSVT"), std::string::npos) << join;
    const std::string create{node.Call("help", Params({"createpsvt"})).get_str()};
    const std::string raw{node.Call("help", Params({"createrawtransaction"})).get_str()};
    // Cuts out the text from "Arguments:" up to "Result:" in both helps, since descriptions,
    // results and examples may differ.
    EXPECT_EQ(create.substr(create.find("Arguments:"), create.find("Result:") - create.find("Arguments:")),
              raw.substr(raw.find("Arguments:"), raw.find("Result:") - raw.find("Arguments:")));
    EXPECT_NE(node.Call("help", Params({"analyzepsvt"})).get_str().find("VKIV/kvB"), std::string::npos);
}

// createpsvt is converttopsvt of createrawtransaction; signatures are refused unless permitted.
TEST(RpcPsvtCreate, CreateConvertAndCombine)
{
    RpcTestNode node;
    test_chain::TestChainBuilder& b{node.m_builder};
    const COutPoint out{b.UnspentOfKind(OutputKind::P2WPKH).at(0)};
    // Lock time 7 and not replaceable. The same arguments go to both commands, so their results
    // can be compared as text.
    const UniValue args{Params({Inputs({out}), Outputs(1000), 7, false})};
    const std::string psvt{node.Call("createpsvt", args).get_str()};
    const std::string raw{node.Call("createrawtransaction", args).get_str()};
    EXPECT_EQ(node.Call("converttopsvt", Params({raw})).get_str(), psvt);
    const PartiallySignedTransaction blank{Decode(psvt)};
    EXPECT_EQ(blank.inputs.size(), 1u);
    EXPECT_EQ(blank.outputs.size(), 1u);
    EXPECT_EQ(blank.tx->nLockTime, 7u);
    // A lock time has no effect when every input has the highest sequence, 0xffffffff. The input
    // therefore gets one less, which keeps the lock time working without signalling replacement.
    EXPECT_EQ(blank.tx->vin[0].nSequence, 0xfffffffeu);

    const CTransactionRef signed_tx{b.SpendTo({out}, {OutputKind::P2WPKH}, 1000)};
    EXPECT_EQ(Answer(node, "converttopsvt", Params({EncodeHexTx(*signed_tx)})),
              Err(-22, "Inputs must not have scriptSigs and scriptWitnesses"));
    const PartiallySignedTransaction stripped{Decode(node.Call("converttopsvt", Params({EncodeHexTx(*signed_tx), true})).get_str())};
    // The expected result is the signed transaction with its witness cleared; a P2WPKH input has
    // no scriptSig to remove. The witness hash is compared because it also covers witness data, so
    // a signature left behind would show.
    CMutableTransaction want{*signed_tx};
    want.vin[0].scriptWitness.SetNull();
    EXPECT_EQ(CTransaction{*stripped.tx}.GetWitnessHash(), CTransaction{want}.GetWitnessHash());
    EXPECT_EQ(Answer(node, "converttopsvt", Params({"zz"})), Err(-22, "TX decode failed"));

    EXPECT_EQ(Answer(node, "combinepsvt", Params({UniValue{UniValue::VType::Array}})), Err(-8, "Parameter 'txs' cannot be empty"));
    // Combining a single PSVT changes nothing, down to the text.
    EXPECT_EQ(node.Call("combinepsvt", Params({Params({psvt})})).get_str(), psvt);
    const std::string other{node.Call("createpsvt", Params({Inputs({out}), Outputs(2000)})).get_str()};
    // Tried in both orders, since neither PSVT may be taken as the right one and quietly kept.
    for (const auto& pair : {Params({psvt, other}), Params({other, psvt})}) {
        EXPECT_EQ(Answer(node, "combinepsvt", Params({pair})), Err(-8, "PSVTs not compatible (different transactions)"));
    }
    EXPECT_EQ(Answer(node, "combinepsvt", Params({Params({psvt, "!"})})), Err(-22, "TX decode failed invalid base64"));
    EXPECT_EQ(Answer(node, "decodepsvt", Params({"!"})), Err(-22, "TX decode failed invalid base64"));
    // One zero byte after a complete PSVT. The text is still valid base64, so the refusal comes
    // from reading the PSVT.
    std::vector<unsigned char> extra{DecodeBase64(psvt).value()};
    extra.push_back(0);
    EXPECT_EQ(Answer(node, "decodepsvt", Params({EncodeBase64(extra)})), Err(-22, "TX decode failed extra data after PSVT"));
    // Without inputs there is nothing to sign, so the PSVT is complete from the start.
    EXPECT_EQ(node.Call("finalizepsvt", Params({node.Call("createpsvt", Params({UniValue{UniValue::VType::Array}, Outputs(1)})).get_str()}))
                  ["complete"].get_bool(), true);
}

/** A transaction index over the node, set as the global one while alive. */
class GlobalTxIndex
{
public:
    // The index is synced before the constructor returns, so commands called afterwards can look
    // up every transaction in the chain.
    explicit GlobalTxIndex(RpcTestNode& node)
    {
        g_txindex = std::make_unique<TxIndex>(interfaces::MakeChain(node.m_context), 1 << 20, /*f_memory=*/true);
        EXPECT_TRUE(g_txindex->Init());
        index_test::SyncToEnd(*g_txindex);
    }
    // Declare the object after the node, so that this runs while the node is alive: the index
    // reaches the chain through the node's context.
    ~GlobalTxIndex()
    {
        g_txindex->Interrupt();
        g_txindex->Stop();
        g_txindex.reset();
    }
};

/** A transaction signed by the node paying a P2WPKH output and a key-path taproot output of key. */
CTransactionRef TaprootParent(RpcTestNode& node, const CKey& key)
{
    test_chain::TestChainBuilder& b{node.m_builder};
    CMutableTransaction parent_tx;
    parent_tx.version = 2;
    // Takes the second P2WPKH coin. The caller spends the first one itself, and the two must not
    // collide.
    const COutPoint fund{b.UnspentOfKind(OutputKind::P2WPKH).at(1)};
    const CAmount fund_value{b.FindModelCoin(fund)->coin.out.nValue};
    parent_tx.vin.emplace_back(fund);
    // Half goes to each output, less 5000 from the second as the fee. An odd amount adds one more
    // unit: 1000001 gives 500000 and 495000, a fee of 5001. Callers rely on the order, P2WPKH at 0
    // and taproot at 1.
    parent_tx.vout.emplace_back(fund_value / 2, test_chain::ScriptFor(OutputKind::P2WPKH));
    // The tweak has no script tree, so the output can be spent by the key path alone and is the
    // one that a tr() descriptor of the same key describes.
    parent_tx.vout.emplace_back(fund_value / 2 - 5000,
                                GetScriptForDestination(WitnessV1Taproot(XOnlyPubKey{key.GetPubKey()}.CreateTapTweak(nullptr)->first)));
    DataStream parent_ss;
    parent_ss << SER_WITH_WITNESS(CTransaction{parent_tx});
    // The funding coin belongs to the test chain's P2WPKH key, so that key is enough to sign. The
    // node's hex answer is decoded into a full transaction.
    return DecodeTx(node.Call("signrawtransactionwithkey",
                              Params({HexStr(parent_ss), Params({EncodeSecret(test_chain::KeyFromText("test-chain/p2wpkh"))})}))["hex"].get_str());
}

// A PSVT spending a confirmed P2WPKH coin, a pool parent's output, a confirmed P2PKH coin and a
// taproot output of a descriptor key: updated from the node, signed with descriptors, it
// verifies and the pool accepts it; each stage is analysed.
TEST(RpcPsvtProcess, UpdateSignFinaliseAndAnalyse)
{
    RpcTestNode node;
    test_chain::TestChainBuilder& b{node.m_builder};
    const CKey wpkh_key{test_chain::KeyFromText("test-chain/p2wpkh")};
    const CKey pkh_key{test_chain::KeyFromText("test-chain/p2pkh")};
    const CKey tr_key{test_chain::KeyFromText("psvt/taproot")};
    const COutPoint w_out{b.UnspentOfKind(OutputKind::P2WPKH).at(0)};
    const COutPoint l_out{b.UnspentOfKind(OutputKind::P2PKH).at(0)};

    // The pool parent pays a P2WPKH output and a taproot output of tr_key.
    const CTransactionRef parent{TaprootParent(node, tr_key)};
    std::string reason;
    // Fatal on failure, because the steps below need the parent in the pool to find its outputs.
    ASSERT_TRUE(node.AcceptToPool(parent, &reason)) << reason;

    // The order fixes the indexes used below: 0 is the confirmed P2WPKH coin, 1 the pool's P2WPKH
    // output, 2 the confirmed P2PKH coin and 3 the pool's taproot output. `spent` must follow the
    // same order.
    const std::vector<COutPoint> outs{w_out, {parent->GetHash(), 0}, l_out, {parent->GetHash(), 1}};
    std::vector<CTxOut> spent{b.FindModelCoin(w_out)->coin.out, parent->vout[0], b.FindModelCoin(l_out)->coin.out, parent->vout[1]};
    CAmount total{0};
    for (const CTxOut& o : spent) total += o.nValue;
    // The output is 20000 below the sum of the inputs, and this is the fee the later analysis has
    // to report.
    const std::string created{node.Call("createpsvt", Params({Inputs(outs), Outputs(total - 20000)})).get_str()};

    const UniValue fresh{node.Call("analyzepsvt", Params({created}))};
    EXPECT_EQ(fresh["next"].get_str(), "updater");
    // A fee needs the amount of every input, and a fresh PSVT knows none of them.
    EXPECT_FALSE(Has(fresh, "fee"));
    for (const UniValue& in : fresh["inputs"].getValues()) {
        EXPECT_EQ(in.write(), R"({"has_utxo":false,"is_final":false,"next":"updater"})");
    }

    // Without an index: the pool parent gives its whole transaction, the confirmed P2WPKH coin a
    // witness output, the P2PKH coin nothing.
    const std::string updated{node.Call("utxoupdatepsvt", Params({created})).get_str()};
    const PartiallySignedTransaction up{Decode(updated)};
    EXPECT_EQ(up.inputs[0].witness_utxo, spent[0]);
    EXPECT_FALSE(up.inputs[0].non_witness_utxo);
    ASSERT_TRUE(up.inputs[1].non_witness_utxo);
    EXPECT_EQ(up.inputs[1].non_witness_utxo->GetHash(), parent->GetHash());
    EXPECT_FALSE(up.inputs[2].non_witness_utxo);
    EXPECT_TRUE(up.inputs[2].witness_utxo.IsNull());
    {
        // The index exists in this block alone, so the checks above ran without one and the calls
        // below run with it.
        const GlobalTxIndex index{node};
        const PartiallySignedTransaction indexed{Decode(node.Call("utxoupdatepsvt", Params({created})).get_str())};
        ASSERT_TRUE(indexed.inputs[2].non_witness_utxo);
        EXPECT_EQ(indexed.inputs[2].non_witness_utxo->GetHash(), l_out.hash);
        // With the index even the segwit coin gets its whole previous transaction, where before it
        // got the output alone.
        ASSERT_TRUE(indexed.inputs[0].non_witness_utxo);

        // The three private keys cover all four inputs, since the wpkh() descriptor serves both
        // P2WPKH outputs.
        const UniValue descs{Params({"wpkh(" + EncodeSecret(wpkh_key) + ")", "pkh(" + EncodeSecret(pkh_key) + ")",
                                     "tr(" + EncodeSecret(tr_key) + ")"})};
        // Private descriptors never sign through utxoupdatepsvt.
        const PartiallySignedTransaction annotated{Decode(node.Call("utxoupdatepsvt", Params({created, descs})).get_str())};
        for (const PSVTInput& in : annotated.inputs) {
            EXPECT_TRUE(in.partial_signatures.empty());
            EXPECT_TRUE(in.taproot_key_path_sig.empty());
            EXPECT_FALSE(PSVTInputSigned(in));
        }
        const UniValue needs_sigs{node.Call("analyzepsvt", Params({Encode(annotated)}))};
        // A taproot key spend reports no missing signature to the keyless pass: updater.
        for (int i : {0, 1, 2}) EXPECT_EQ(needs_sigs["inputs"][i]["next"].get_str(), "signer") << needs_sigs.write();
        EXPECT_EQ(needs_sigs["inputs"][3]["next"].get_str(), "updater");
        EXPECT_TRUE(Has(needs_sigs, "estimated_vsize"));
        EXPECT_EQ(needs_sigs["inputs"][0]["missing"].getKeys(), std::vector<std::string>{"signatures"});
        // A missing signature is named by the hash of the public key that should give it, not by
        // the key itself.
        EXPECT_EQ(needs_sigs["inputs"][0]["missing"]["signatures"][0].get_str(), HexStr(wpkh_key.GetPubKey().GetID()));
        // All four amounts are known now, so the fee appears although nothing is signed.
        EXPECT_TRUE(Has(needs_sigs, "fee"));

        // Not finalised: partial signatures, not complete.
        const UniValue partial{node.Call("descriptorprocesspsvt", Params({created, descs, UniValue{}, true, false}))};
        EXPECT_FALSE(partial["complete"].get_bool());
        EXPECT_FALSE(Has(partial, "hex"));
        const PartiallySignedTransaction partial_psvt{Decode(partial["psvt"].get_str())};
        // One key signs a P2WPKH input, so one partial signature is all it needs.
        EXPECT_EQ(partial_psvt.inputs[0].partial_signatures.size(), 1u);
        EXPECT_EQ(node.Call("analyzepsvt", Params({partial["psvt"]}))["next"].get_str(), "finalizer");
        // With extraction turned off the answer keeps the PSVT form, even though it is complete
        // and could have given the hex.
        const UniValue finalized{node.Call("finalizepsvt", Params({partial["psvt"], false}))};
        EXPECT_TRUE(finalized["complete"].get_bool());
        EXPECT_EQ(finalized.getKeys(), (std::vector<std::string>{"psvt", "complete"}));

        const UniValue processed{node.Call("descriptorprocesspsvt", Params({created, descs}))};
        ASSERT_TRUE(processed["complete"].get_bool()) << processed.write();
        const CTransactionRef tx{DecodeTx(processed["hex"].get_str())};
        // Checks each input's scripts against the output it spends, so `spent` has to match the
        // inputs in order.
        ExpectVerifies(*tx, spent);
        EXPECT_EQ(TestAccept(node, tx), "");
        // Extracting from the finished PSVT must give the same transaction that
        // descriptorprocesspsvt returned.
        EXPECT_EQ(node.Call("finalizepsvt", Params({processed["psvt"]}))["hex"].get_str(), processed["hex"].get_str());

        // Final taproot and segwit inputs still give the size: the finished transaction's.
        const UniValue done{node.Call("analyzepsvt", Params({processed["psvt"]}))};
        EXPECT_EQ(done["next"].get_str(), "extractor");
        ASSERT_TRUE(Has(done, "estimated_vsize")) << done.write();
        EXPECT_EQ(done["estimated_vsize"].getInt<int64_t>(), GetVirtualTransactionSize(*tx, 0, 0));
        EXPECT_EQ(done["fee"].write(), ValueFromAmount(20000).write());
        // The rate is the fee for 1000 virtual bytes in whole units, rounded down. At 400 virtual
        // bytes, for example, it would be 20000 * 1000 / 400 = 50000.
        EXPECT_EQ(done["estimated_feerate"].write(), ValueFromAmount(20000 * 1000 / GetVirtualTransactionSize(*tx, 0, 0)).write());
        for (const UniValue& in : done["inputs"].getValues()) EXPECT_TRUE(in["is_final"].get_bool());
        // Already final inputs are left alone by another pass.
        EXPECT_EQ(node.Call("descriptorprocesspsvt", Params({processed["psvt"], UniValue{UniValue::VType::Array}}))["psvt"].get_str(),
                  processed["psvt"].get_str());

        // Key origins stay out when asked.
        const PartiallySignedTransaction no_origins{Decode(node.Call("descriptorprocesspsvt", Params({created, descs, "ALL", false, false}))["psvt"].get_str())};
        for (const PSVTInput& in : no_origins.inputs) {
            EXPECT_TRUE(in.vip32_derivs.empty());
            EXPECT_TRUE(in.taproot_vip32_derivs.empty());
        }
        // Signature type names are matched with their case, so "ALL" is accepted above and "all"
        // is not.
        EXPECT_EQ(Answer(node, "descriptorprocesspsvt", Params({created, descs, "all"})), Err(-8, "'all' is not a valid sighash parameter."));
        // Descriptor errors come before the PSVT is read.
        EXPECT_EQ(Json(Answer(node, "descriptorprocesspsvt", Params({"!", Params({"nonsense"})})))["code"].getInt<int>(), -5);
        EXPECT_EQ(Answer(node, "descriptorprocesspsvt", Params({"!", descs})), Err(-22, "TX decode failed invalid base64"));
    }
}

/** A PSVT of one transaction spending `spent` through the given records, paying `paid`. */
PartiallySignedTransaction Shaped(const std::vector<PSVTInput>& inputs, const std::vector<CAmount>& paid)
{
    CMutableTransaction tx;
    tx.version = 2;
    // Input i spends output 0 of a made-up transaction whose hash is built from i + 1. The inputs
    // of one PSVT are therefore distinct, but two PSVTs made here share their first outpoints, so
    // tests that join them must change one side.
    for (size_t i = 0; i < inputs.size(); ++i) tx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{static_cast<uint8_t>(i + 1)}), 0});
    for (CAmount v : paid) tx.vout.emplace_back(v, CScript{} << OP_TRUE);
    // Building from the transaction makes one empty record for each input and output. The given
    // input records then replace the empty ones by position.
    PartiallySignedTransaction psvtx{tx};
    for (size_t i = 0; i < inputs.size(); ++i) psvtx.inputs[i] = inputs[i];
    return psvtx;
}

PSVTInput WithWitnessUtxo(CAmount value, CScript script)
{
    // The spent output is given by itself, without the transaction it came from.
    PSVTInput in;
    in.witness_utxo = CTxOut{value, std::move(script)};
    return in;
}

// Fully signed PSVTs whose inputs are known by their witness outputs alone (P2WPKH, taproot key
// path, both): each keeps its fee and gets the size and fee rate of the finished transaction.
TEST(RpcPsvtAnalyze, FinalInputsKeepTheirSizeEstimate)
{
    RpcTestNode node;
    const CKey wpkh_key{test_chain::KeyFromText("test-chain/p2wpkh")};
    const CKey tr_key{test_chain::KeyFromText("psvt/taproot")};
    const CTransactionRef parent{TaprootParent(node, tr_key)};
    // The parent is mined instead of put in the pool. No transaction index runs here, so the node
    // can offer just the outputs from its coins, and that is the case to be tested.
    node.Mine(1, {parent});
    const UniValue descs{Params({"wpkh(" + EncodeSecret(wpkh_key) + ")", "tr(" + EncodeSecret(tr_key) + ")"})};
    // Each shape lists output numbers of the parent: 0 is P2WPKH and 1 is taproot. The shapes may
    // reuse an output, since none of the spending transactions is sent to the node.
    const std::vector<std::vector<uint32_t>> shapes{{0}, {1}, {0, 1}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.size() == 2 ? "mixed" : shape[0] == 0 ? "p2wpkh" : "taproot");
        std::vector<COutPoint> outs;
        CAmount total{0};
        for (uint32_t n : shape) {
            outs.emplace_back(parent->GetHash(), n);
            total += parent->vout[n].nValue;
        }
        // The output is 3000 below the inputs, which is the fee checked at the end of each round.
        const std::string created{node.Call("createpsvt", Params({Inputs(outs), Outputs(total - 3000)})).get_str()};
        const UniValue processed{node.Call("descriptorprocesspsvt", Params({created, descs}))};
        ASSERT_TRUE(processed["complete"].get_bool()) << processed.write();
        const PartiallySignedTransaction signed_psvt{Decode(processed["psvt"].get_str())};
        // Makes sure of the premise: every input knows its output and none has the whole previous
        // transaction.
        for (const PSVTInput& in : signed_psvt.inputs) {
            EXPECT_FALSE(in.witness_utxo.IsNull());
            EXPECT_FALSE(in.non_witness_utxo);
        }
        const CTransactionRef tx{DecodeTx(processed["hex"].get_str())};
        const UniValue got{node.Call("analyzepsvt", Params({processed["psvt"]}))};
        EXPECT_EQ(got["next"].get_str(), "extractor");
        ASSERT_TRUE(Has(got, "estimated_vsize")) << got.write();
        const int64_t vsize{GetVirtualTransactionSize(*tx, 0, 0)};
        EXPECT_EQ(got["estimated_vsize"].getInt<int64_t>(), vsize);
        // Integer division, as in the command. With 110 virtual bytes, for example, 3000 * 1000 /
        // 110 gives 27272.
        EXPECT_EQ(got["estimated_feerate"].write(), ValueFromAmount(3000 * 1000 / vsize).write());
        EXPECT_EQ(got["fee"].write(), ValueFromAmount(3000).write());
    }
}

// The invalid states of the analysis (each with its index and nothing else), a PSVT without
// inputs, a negative fee, and decodepsvt's fee rule over the same shapes.
TEST(RpcPsvtAnalyze, InvalidStatesAndFees)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    const CScript wpkh{test_chain::ScriptFor(OutputKind::P2WPKH)};
    // The loop below stops one byte above the limit for a script, and an output with such a script
    // counts as unspendable.
    CScript big;
    while (big.size() <= MAX_SCRIPT_SIZE) big << OP_NOP;
    struct Row {
        const char* name;
        PartiallySignedTransaction psvtx;
        std::string error;
        std::string fee; //!< analyzepsvt's and decodepsvt's fee, "" for none
        // Whether analyzepsvt is expected to give a size and a fee rate.
        bool estimates{false};
    };
    // A previous transaction with a single output, number 0. The last case points at output 3 of
    // it.
    CMutableTransaction short_prev;
    short_prev.vout.emplace_back(1, wpkh);
    PSVTInput bad_prev;
    bad_prev.non_witness_utxo = MakeTransactionRef(short_prev);
    // The limit is checked for each amount and for the running sum, so MAX_MONEY followed by 1
    // fails at input 1. The unspendable rows stop the analysis, yet decodepsvt still gives 5 - 1 =
    // 4 as the fee. Without inputs the fee is 0 - 1000, and the last row gives 5 - 7 = -2.
    const std::vector<Row> rows{
        {"value above the limit", Shaped({WithWitnessUtxo(1, wpkh), WithWitnessUtxo(MAX_MONEY + 1, wpkh)}, {1}),
         "PSVT is not valid. Input 1 has invalid value", ""},
        {"sum above the limit", Shaped({WithWitnessUtxo(MAX_MONEY, wpkh), WithWitnessUtxo(1, wpkh)}, {1}),
         "PSVT is not valid. Input 1 has invalid value", ""},
        {"unspendable", Shaped({WithWitnessUtxo(5, CScript{} << OP_RETURN)}, {1}), "PSVT is not valid. Input 0 spends unspendable output", "0.00000004"},
        {"oversized", Shaped({WithWitnessUtxo(5, big)}, {1}), "PSVT is not valid. Input 0 spends unspendable output", "0.00000004"},
        {"outputs above the limit", Shaped({WithWitnessUtxo(5, wpkh)}, {MAX_MONEY, 1}), "PSVT is not valid. Output amount invalid", ""},
        {"no inputs", Shaped({}, {1000}), "", "-0.00001000", true},
        {"negative fee", Shaped({WithWitnessUtxo(5, wpkh)}, {7}), "", "-0.00000002"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string text{Encode(row.psvtx)};
        const UniValue got{node.Call("analyzepsvt", Params({text}))};
        if (!row.error.empty()) {
            // The whole answer is compared, so a fee or a list of inputs beside the error would
            // fail the row. For these rows decodepsvt below is what checks the fee.
            EXPECT_EQ(got.write(), "{\"next\":\"creator\",\"error\":\"" + row.error + "\"}");
        } else {
            EXPECT_EQ(got["fee"].write(), row.fee);
            EXPECT_EQ(Has(got, "estimated_vsize"), row.estimates);
            // The rate must carry the sign of the fee; a negative fee gives a negative rate.
            if (row.estimates) EXPECT_EQ(got["estimated_feerate"].write()[0] == '-', row.fee[0] == '-');
        }
        const UniValue decoded{node.Call("decodepsvt", Params({text}))};
        EXPECT_EQ(Has(decoded, "fee") ? decoded["fee"].write() : "", row.fee);
    }
    // A previous transaction without the spent index.
    PartiallySignedTransaction prevout_psvt{Shaped({PSVTInput{}}, {1})};
    // The hash is the right one, so the output number is the one thing wrong with this input.
    prevout_psvt.tx->vin[0].prevout = COutPoint{short_prev.GetHash(), 3};
    prevout_psvt.inputs[0] = bad_prev;
    // Calls the analysis on the object itself, without the trip through base64 text that the rows
    // above take.
    const node::PSVTAnalysis analysis{node::AnalyzePSVT(prevout_psvt)};
    EXPECT_EQ(analysis.error, "PSVT is not valid. Input 0 specifies invalid prevout");
    EXPECT_TRUE(analysis.inputs.empty());
    EXPECT_EQ(analysis.next, PSVTRole::CREATOR);

    const UniValue no_inputs{node.Call("analyzepsvt", Params({Encode(Shaped({}, {1000}))}))};
    EXPECT_FALSE(Has(no_inputs, "inputs"));
    // Nothing is left to update, sign or finalise, so the next step is to extract the transaction.
    EXPECT_EQ(no_inputs["next"].get_str(), "extractor");
}

// decodepsvt's records: an empty input, sighash names, zero taproot keys left out, an empty
// witness item, and derivation paths.
TEST(RpcPsvtDecode, RecordsAndForms)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    PartiallySignedTransaction psvtx{Shaped({PSVTInput{}, PSVTInput{}, PSVTInput{}, PSVTInput{}, PSVTInput{}}, {1})};
    // Zero has no name and is shown as an empty text. 131 is 0x83, which is SINGLE (3) with
    // ANYONECANPAY (0x80). 257 is 0x101, and the answer names it by its low byte 1, ALL.
    psvtx.inputs[1].sighash = 0;
    psvtx.inputs[2].sighash = 131;
    psvtx.inputs[3].sighash = 257;
    psvtx.inputs[4].final_script_witness.stack = {{}};
    psvtx.inputs[4].witness_utxo = CTxOut{9, test_chain::ScriptFor(OutputKind::P2WPKH)};
    const CPubKey key{test_chain::KeyFromText("psvt/path").GetPubKey()};
    KeyOriginInfo origin;
    origin.fingerprint[0] = 0xd3;
    // The top bit marks a hardened step: 0x80000054 is 84h, as 0x54 is 84, and 0x80000000 is 0h.
    // The plain 5 has no mark, which makes m/84h/0h/5.
    origin.path = {0x80000054, 0x80000000, 5};
    psvtx.outputs[0].vip32_derivs[key] = origin;
    const UniValue got{node.Call("decodepsvt", Params({Encode(psvtx)}))};
    // There is no "fee" among the keys, since just one of the five inputs has a known amount.
    EXPECT_EQ(got.getKeys(), (std::vector<std::string>{"tx", "global_xpubs", "psvt_version", "proprietary", "unknown", "inputs", "outputs"}));
    EXPECT_EQ(got["psvt_version"].getInt<int>(), 0);
    EXPECT_EQ(got["inputs"][0].write(), "{}");
    EXPECT_EQ(got["inputs"][1]["sighash"].get_str(), "");
    EXPECT_EQ(got["inputs"][2]["sighash"].get_str(), "SINGLE|ANYONECANPAY");
    EXPECT_EQ(got["inputs"][3]["sighash"].get_str(), "ALL");
    EXPECT_EQ(got["inputs"][4]["final_scriptwitness"].write(), "[\"\"]");
    EXPECT_EQ(got["inputs"][4]["witness_utxo"]["amount"].write(), "0.00000009");
    const UniValue& path{got["outputs"][0]["vip32_derivs"][0]};
    EXPECT_EQ(path["path"].get_str(), "m/84h/0h/5");
    EXPECT_EQ(path["master_fingerprint"].get_str(), "d3000000");
    EXPECT_EQ(path["pubkey"].get_str(), HexStr(key));
    // The embedded transaction must read as decoderawtransaction shows it.
    EXPECT_EQ(got["tx"].write(), node.Call("decoderawtransaction", Params({EncodeHexTx(CTransaction{*psvtx.tx})})).write());
}

// An input that carries final scripts but whose spent output nobody knows counts as signed, so
// descriptorprocesspsvt calls the PSVT complete and then cannot extract it: the internal check.
TEST(RpcPsvtProcess, FinalInputWithoutSpentOutputHitsTheInternalCheck)
{
    const RpcTestNode node;
    PartiallySignedTransaction psvtx{Shaped({PSVTInput{}}, {1})};
    psvtx.inputs[0].final_script_sig = CScript{} << OP_TRUE;
    // No descriptors are needed, as the input already looks final. The error text is parsed so
    // that its code and message can be checked apart.
    const UniValue error{Json(Answer(node, "descriptorprocesspsvt", Params({Encode(psvtx), UniValue{UniValue::VType::Array}})))};
    EXPECT_EQ(error["code"].getInt<int>(), -1);
    EXPECT_EQ(error["message"].get_str().rfind("Internal bug detected: FinalizeAndExtractPSVT(psvtx_copy, mtx)", 0), 0u) << error.write();
}

// decodepsvt counts the previous transaction's amount where a witness output says another.
TEST(RpcPsvtDecode, PreviousTransactionAmountWins)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    CMutableTransaction prev;
    // The input is made up but has to be there: in the serialised form a transaction without
    // inputs looks like the marker of the witness format.
    prev.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
    prev.vout.emplace_back(700, test_chain::ScriptFor(OutputKind::P2WPKH));
    PSVTInput in;
    in.non_witness_utxo = MakeTransactionRef(prev);
    in.witness_utxo = CTxOut{500, test_chain::ScriptFor(OutputKind::P2WPKH)};
    PartiallySignedTransaction psvtx{Shaped({in}, {100})};
    // Points the input at the real hash of `prev`, in place of the made-up outpoint that Shaped
    // gave it.
    psvtx.tx->vin[0].prevout = COutPoint{prev.GetHash(), 0};
    const std::string answer{Answer(node, "decodepsvt", Params({Encode(psvtx)}))};
    const UniValue got{Json(answer)};
    EXPECT_EQ(got["inputs"][0]["witness_utxo"]["amount"].write(), "0.00000500") << answer;
    // 700 - 100 = 600 from the previous transaction; the witness output's 500 would have given
    // 400. The witness output itself is still shown with its own amount above.
    EXPECT_EQ(got["fee"].write(), "0.00000600");
    EXPECT_EQ(got["inputs"][0].getKeys(), (std::vector<std::string>{"witness_utxo", "non_witness_utxo"}));
}

// joinpsvts: the highest version, the lowest lock time, every input and output once without
// signatures, and an outpoint in two PSVTs refused even under different sequences.
TEST(RpcPsvtJoin, JoinRows)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    PartiallySignedTransaction a{Shaped({PSVTInput{}, PSVTInput{}}, {1, 2})};
    PartiallySignedTransaction b{Shaped({PSVTInput{}}, {3})};
    // Shaped gives the first input of both PSVTs the same outpoint, and the join would refuse
    // that.
    b.tx->vin[0].prevout = COutPoint{Txid::FromUint256(uint256{9}), 1};
    // The highest version and the lowest lock time come from different PSVTs here: 2 and 0 are
    // both from the second, while the first has 1 and 500. Keeping the first one's values would
    // fail.
    a.tx->version = 1;
    a.tx->nLockTime = 500;
    b.tx->version = 2;
    b.tx->nLockTime = 0;
    a.inputs[0].final_script_sig = CScript{} << OP_TRUE;
    // The same unknown key with two values. The joined PSVT keeps the value of the first one
    // given.
    a.unknown[{0x0f}] = {1};
    b.unknown[{0x0f}] = {2};
    const PartiallySignedTransaction joined{Decode(node.Call("joinpsvts", Params({Params({Encode(a), Encode(b)})})).get_str())};
    EXPECT_EQ(joined.tx->version, 2);
    EXPECT_EQ(joined.tx->nLockTime, 0u);
    ASSERT_EQ(joined.tx->vin.size(), 3u);
    ASSERT_EQ(joined.tx->vout.size(), 3u);
    for (const PSVTInput& in : joined.inputs) EXPECT_TRUE(in.final_script_sig.empty());
    // Sorted before the comparison, because joining mixes the order of the outputs.
    std::vector<CAmount> values;
    for (const CTxOut& out : joined.tx->vout) values.push_back(out.nValue);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<CAmount>{1, 2, 3}));
    EXPECT_EQ(joined.unknown.at({0x0f}), std::vector<unsigned char>{1});

    EXPECT_EQ(Answer(node, "joinpsvts", Params({Params({Encode(a)})})), Err(-8, "At least two PSVTs are required to join PSVTs."));
    PartiallySignedTransaction c{Shaped({PSVTInput{}}, {4})};
    c.tx->vin[0].nSequence = 0xfffffffd;
    PartiallySignedTransaction d{Shaped({PSVTInput{}}, {5})};
    d.tx->vin[0].nSequence = 0xffffffff;
    // A reference into the first PSVT's transaction. Its output number is 0, which is the ":0" in
    // the expected texts.
    const COutPoint& shared{c.tx->vin[0].prevout};
    EXPECT_EQ(Answer(node, "joinpsvts", Params({Params({Encode(c), Encode(d)})})),
              Err(-8, "Input " + shared.hash.ToString() + ":0 exists in multiple PSVTs"));
    // Joining a PSVT with itself is refused in the same way.
    EXPECT_EQ(Answer(node, "joinpsvts", Params({Params({Encode(c), Encode(c)})})),
              Err(-8, "Input " + shared.hash.ToString() + ":0 exists in multiple PSVTs"));
}

// Over 2,000 joins of two 3-input PSVTs each input lands on each of the six positions about as
// often as a uniform order makes it: within 5.3 standard deviations (a miss below 1e-6 per count).
TEST(RpcPsvtJoin, OrderIsUniform)
{
    const RpcTestNode node{RpcNodeOptions::Genesis(/*with_pool=*/false)};
    PartiallySignedTransaction a{Shaped({PSVTInput{}, PSVTInput{}, PSVTInput{}}, {1})};
    PartiallySignedTransaction b{Shaped({PSVTInput{}, PSVTInput{}, PSVTInput{}}, {2})};
    // The hashes repeat between the two PSVTs, so a different output number makes all six
    // outpoints distinct.
    for (auto& in : b.tx->vin) in.prevout.n = 7;
    const UniValue params{Params({Params({Encode(a), Encode(b)})})};
    constexpr int JOINS{2000};
    // For each outpoint, how many times it landed on each of the six positions.
    std::map<COutPoint, std::vector<int>> counts;
    for (int j = 0; j < JOINS; ++j) {
        const PartiallySignedTransaction joined{Decode(node.Call("joinpsvts", params).get_str())};
        ASSERT_EQ(joined.tx->vin.size(), 6u);
        for (size_t pos = 0; pos < 6; ++pos) {
            auto& row{counts[joined.tx->vin[pos].prevout]};
            // Adds six zeros on the first visit and does nothing afterwards.
            row.resize(6);
            ++row[pos];
        }
    }
    // Every join must hold the same six outpoints; a seventh key, or one missing, would make the
    // counts below meaningless.
    ASSERT_EQ(counts.size(), 6u);
    // Each count is binomial with chance 1/6. The mean is about 333.3 and the deviation sqrt(2000
    // * 5 / 36), about 16.7, so each of the 36 counts has to lie between roughly 245 and 421.
    const double mean{JOINS / 6.0}, sd{std::sqrt(JOINS * (1.0 / 6) * (5.0 / 6))};
    for (const auto& [out, row] : counts) {
        for (int c : row) {
            EXPECT_GE(c, mean - 5.3 * sd);
            EXPECT_LE(c, mean + 5.3 * sd);
        }
    }
}

} // namespace rpc_psvt_tests
