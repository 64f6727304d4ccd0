// The mining commands on a node over the reference chain with its mining interface: a block
// built from a template alone is accepted, the request, proposal and submission outcomes,
// generation within its try budget, the hash-rate window and the long poll.
#include <test/init/init_test_util.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_peer_side.h>
#include <test/init/rpc_test_node.h>
#include <test/net/peerman_test_util.h>

#include <arith_uint256.h>
#include <consensus/merkle.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <interfaces/mining.h>
#include <node/miner.h>
#include <key_io.h>
#include <pow.h>
#include <primitives/block.h>
#include <rpc/mining.h>
#include <rpc/server.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace rpc_mining_tests {
using namespace rpc_test;
using rpc_test::PeerSide;
using test_chain::OutputKind;

// The witness goes into the bytes, so a decoded block still has its coinbase nonce and signatures;
// submitblock and the proposal mode both get their hex from here.
std::string BlockHex(const CBlock& block)
{
    DataStream stream;
    stream << SER_WITH_WITNESS(block);
    return HexStr(stream);
}

// The parameter is the header type, so a whole CBlock passed in is written as its 80 header bytes
// without transactions. The submitheader rows rely on this.
std::string HeaderHex(const CBlockHeader& header)
{
    DataStream stream;
    stream << header;
    return HexStr(stream);
}

// The text is the whole parameter array, with one request object in it. Ask and Answer take it as
// text, while Call needs it parsed by Json first.
const std::string kSegwit{R"([{"rules":["segwit"]}])"};

/** A node at the reference tip with its mining interface; the clock just after the tip. */
class MiningRpc : public ::testing::Test
{
protected:
    MiningRpc()
    {
        // From here the clock moves when a test sets it, which makes curtime, the age of a cached
        // template and the hashes of generated blocks repeatable.
        SetMockTime(m_node.Tip()->GetBlockTime() + 60);
        // The interface is made from the context of a node that already exists, hence in the body
        // and not in a member initializer.
        m_node.m_context.mining = interfaces::MakeMining(m_node.m_context);
        // The cache belongs to the process and takes no node argument, so a template left by an
        // earlier test could otherwise answer for this node.
        ClearBlockTemplateCache();
        m_coins = m_node.m_builder.UnspentOfKind(OutputKind::P2WPKH);
    }
    // The mock time is global to the process; zero gives the real clock back to the tests that
    // follow.
    ~MiningRpc() override { SetMockTime(0); }

    // Each call hands out the next output of the list, so two transactions made from separate
    // calls do not conflict. Running out throws from at() instead of reading past the end.
    COutPoint Coin() { return m_coins.at(m_next_coin++); }
    // Spends the given outputs into a number of P2WPKH outputs, leaving the stated fee in
    // satoshis. The inputs may be unconfirmed, which is how the tests build chains of dependent
    // transactions.
    CTransactionRef Make(const std::vector<COutPoint>& ins, int outputs, CAmount fee)
    {
        return m_node.m_builder.SpendTo(ins, std::vector<OutputKind>(outputs, OutputKind::P2WPKH), fee);
    }
    // ASSERT_TRUE needs a function returning void. It leaves this helper and not the calling test,
    // which carries on with the failure recorded.
    void Add(const CTransactionRef& tx)
    {
        std::string reason;
        ASSERT_TRUE(m_node.AcceptToPool(tx, &reason)) << reason;
    }
    // Gives the answer as JSON text, with an error in the same form that Err builds, so a row can
    // compare success and failure alike. Tests that look into single fields use Call instead.
    std::string Ask(const std::string& method, const std::string& params) const { return Answer(m_node, method, params); }
    std::string TipHash() const { return m_node.Tip()->GetBlockHash().GetHex(); }

    RpcTestNode m_node;
    std::vector<COutPoint> m_coins;
    size_t m_next_coin{0};
};

/** The block a miner makes from the template object alone: height push, value, commitment,
 *  zero witness nonce, merkle root, a nonce that meets the target. */
CBlock BlockFromTemplate(const UniValue& tmpl)
{
    CBlock block;
    block.nVersion = tmpl["version"].getInt<int32_t>();
    block.hashPrevBlock.SetHexDeprecated(tmpl["previousblockhash"].get_str());
    block.nTime = tmpl["curtime"].getInt<uint32_t>();
    // The bits are a hex string without a prefix, so the base is given; a decimal reading would
    // stop at the first letter.
    block.nBits = uint32_t(std::stoul(tmpl["bits"].get_str(), nullptr, 16));
    CMutableTransaction coinbase;
    coinbase.vin.resize(1);
    // Consensus wants the block height as the first push of the coinbase script. A height of 321,
    // for example, is pushed as 02 41 01, the number in little-endian order. The extra OP_0 keeps
    // the script at the two-byte minimum even for heights that fit one opcode.
    coinbase.vin[0].scriptSig = CScript() << tmpl["height"].getInt<int64_t>() << OP_0;
    // The commitment in the template is computed over a reserved value of 32 zero bytes. Any other
    // value here would make the witness commitment fail to match.
    coinbase.vin[0].scriptWitness.stack.assign(1, std::vector<unsigned char>(32, 0));
    // The coinbase claims the full offered value, so a template that counted too much in fees
    // would make the block invalid when it is submitted.
    coinbase.vout.emplace_back(tmpl["coinbasevalue"].getInt<int64_t>(), CScript() << OP_TRUE);
    // The template gives the complete output script, not the bare hash, so the bytes are used as
    // they are, in an output of zero value.
    const std::vector<unsigned char> commitment{ParseHex(tmpl["default_witness_commitment"].get_str())};
    coinbase.vout.emplace_back(0, CScript(commitment.begin(), commitment.end()));
    block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    // The order of the template is kept: a parent must come before its child in a block, and the
    // witness commitment was made over this very order.
    for (const UniValue& entry : tmpl["transactions"].getValues()) {
        CMutableTransaction mtx;
        EXPECT_TRUE(DecodeHexTx(mtx, entry["data"].get_str()));
        block.vtx.push_back(MakeTransactionRef(std::move(mtx)));
    }
    // The root has to be set after the last transaction is in and before the nonce search, because
    // the header hash covers it.
    block.hashMerkleRoot = BlockMerkleRoot(block);
    // The search compares hash and target as 256-bit integers, and equality passes. The nonce
    // starts at zero in a new block and goes up by one for each hash above the target.
    uint256 target;
    target.SetHexDeprecated(tmpl["target"].get_str());
    while (UintToArith256(block.GetHash()) > UintToArith256(target)) ++block.nNonce;
    return block;
}

// The template against what its own transactions say, and the block made from it alone.
TEST_F(MiningRpc, TemplateAndTheBlockMadeFromIt)
{
    // Four transactions with three relations: b spends both outputs of a, c spends b, and d stands
    // alone. Their fees add up to 3000 + 2000 + 2500 + 1500 = 9000 satoshis.
    const CTransactionRef a{Make({Coin()}, 2, 3000)};
    const CTransactionRef b{Make({{a->GetHash(), 0}, {a->GetHash(), 1}}, 1, 2000)};
    const CTransactionRef c{Make({{b->GetHash(), 0}}, 1, 2500)};
    const CTransactionRef d{Make({Coin()}, 1, 1500)};
    for (const CTransactionRef& tx : {a, b, c, d}) Add(tx);
    // The added priority is not money anyone pays. The entry of d must still show a fee of 1500
    // and not 101500, and the coinbase value must not grow by it.
    m_node.m_context.mempool->PrioritiseTransaction(d->GetHash().ToUint256(), 100'000);

    // The assembler's last figures are the process's: none before a template.
    node::BlockAssembler::m_last_block_weight.reset();
    node::BlockAssembler::m_last_block_num_txs.reset();
    const UniValue info{m_node.Call("getmininginfo")};
    // The comparison covers the order of the keys as well as their presence. The two currentblock
    // keys are absent while the assembler has no last figures.
    EXPECT_EQ(info.getKeys(), (std::vector<std::string>{"blocks", "difficulty", "networkhashps", "pooledtx", "chain", "warnings"}));
    const UniValue tmpl{m_node.Call("getblocktemplate", Json(kSegwit))};
    EXPECT_EQ(tmpl.getKeys(), (std::vector<std::string>{"capabilities", "version", "rules", "vbavailable", "vbrequired", "previousblockhash",
                                                       "transactions", "coinbaseaux", "coinbasevalue", "longpollid", "target", "mintime",
                                                       "mutable", "noncerange", "sigoplimit", "sizelimit", "weightlimit", "curtime", "bits",
                                                       "height", "default_witness_commitment"}));
    EXPECT_EQ(tmpl["capabilities"].write(), R"(["proposal"])");
    // The exclamation mark tells a miner that it must understand the rule to use the template;
    // names without it may be ignored.
    EXPECT_EQ(tmpl["rules"].write(), R"(["csv","!segwit","taproot"])");
    EXPECT_EQ(tmpl["vbavailable"].write(), R"({"testdummy":28})");
    EXPECT_EQ(tmpl["mutable"].write(), R"(["time","transactions","prevblock"])");
    EXPECT_EQ(tmpl["coinbaseaux"].write(), "{}");
    EXPECT_EQ(tmpl["vbrequired"].getInt<int>(), 0);
    EXPECT_EQ(tmpl["noncerange"].get_str(), "00000000ffffffff");
    EXPECT_EQ(tmpl["sigoplimit"].getInt<int>(), 80000);
    EXPECT_EQ(tmpl["sizelimit"].getInt<int>(), 4000000);
    EXPECT_EQ(tmpl["weightlimit"].getInt<int>(), 4000000);
    EXPECT_EQ(tmpl["previousblockhash"].get_str(), TipHash());
    EXPECT_EQ(tmpl["height"].getInt<int>(), REFERENCE_HEIGHT + 1);
    const UniValue header{m_node.Call("getblockheader", Json("[" + Quoted(TipHash()) + "]"))};
    // A block time must be strictly later than the median time of the blocks before it, hence the
    // one second on top.
    EXPECT_EQ(tmpl["mintime"].getInt<int64_t>(), header["mediantime"].getInt<int64_t>() + 1);
    EXPECT_GE(tmpl["curtime"].getInt<int64_t>(), tmpl["mintime"].getInt<int64_t>());
    EXPECT_EQ(tmpl["bits"].get_str().size(), 8u);
    EXPECT_EQ(tmpl["bits"].get_str(), header["bits"].get_str());
    arith_uint256 target;
    // SetCompact expands the short form into the full target. For example 207fffff means 32 bytes
    // in all: 7fffff followed by 29 zero bytes.
    target.SetCompact(uint32_t(std::stoul(tmpl["bits"].get_str(), nullptr, 16)));
    EXPECT_EQ(tmpl["target"].get_str(), target.GetHex());
    // The id is the 64 hex digits of the tip followed directly by the pool's update count in
    // decimal, with no separator. LongPollCount reads the second part back.
    EXPECT_EQ(tmpl["longpollid"].get_str(), TipHash() + strprintf("%u", m_node.m_context.mempool->GetTransactionsUpdated()));

    // Each entry from its data; depends by 1-based position, once per input; base fees.
    std::map<std::string, int> position;
    // The sum is taken from the entries themselves and compared with the coinbase value after the
    // loop.
    CAmount fees{0};
    const UniValue& txs{tmpl["transactions"]};
    ASSERT_EQ(txs.size(), 4u);
    for (size_t i = 0; i < txs.size(); ++i) {
        CMutableTransaction mtx;
        ASSERT_TRUE(DecodeHexTx(mtx, txs[i]["data"].get_str()));
        // Both ids are computed again from the raw data, so an entry whose data and labels belong
        // to different transactions is noticed.
        const CTransaction tx{mtx};
        EXPECT_EQ(txs[i]["txid"].get_str(), tx.GetHash().GetHex());
        EXPECT_EQ(txs[i]["hash"].get_str(), tx.GetWitnessHash().GetHex());
        EXPECT_EQ(txs[i]["weight"].getInt<int64_t>(), GetTransactionWeight(tx));
        UniValue depends(UniValue::VType::Array);
        // The walk goes over inputs and not over distinct parents, which is why a parent spent
        // twice is listed twice. Inputs spending confirmed outputs are not in the map and add
        // nothing.
        for (const CTxIn& in : tx.vin) {
            if (position.contains(in.prevout.hash.GetHex())) depends.push_back(position[in.prevout.hash.GetHex()]);
        }
        EXPECT_EQ(txs[i]["depends"].write(), depends.write());
        // Stored after the inputs have been looked up. The first entry gets position 1, matching
        // the numbering of the depends list, where the coinbase holds place 0.
        position[tx.GetHash().GetHex()] = int(i + 1);
        const UniValue entry{m_node.Call("getmempoolentry", Json("[" + Quoted(tx.GetHash().GetHex()) + "]"))};
        // The template gives satoshis as an integer and the pool entry gives a decimal amount, so
        // 3000 is turned into 0.00003000 before the comparison.
        EXPECT_EQ(ValueFromAmount(txs[i]["fee"].getInt<int64_t>()).write(), entry["fees"]["base"].write());
        fees += txs[i]["fee"].getInt<int64_t>();
    }
    // With a in first place, b must show [1,1]: the number of its parent once for each of its two
    // inputs.
    EXPECT_EQ(txs[position[b->GetHash().GetHex()] - 1]["depends"].write(), strprintf("[%d,%d]", position[a->GetHash().GetHex()], position[a->GetHash().GetHex()]));
    // The reward of the next height plus the 9000 satoshis of base fees; the priority given to d
    // does not appear.
    EXPECT_EQ(tmpl["coinbasevalue"].getInt<int64_t>(), GetBlockSubsidy(REFERENCE_HEIGHT + 1, m_node.Params().GetConsensus()) + fees);

    const UniValue after{m_node.Call("getmininginfo")};
    // Asking for a template set the assembler's figures, so the two currentblock keys now stand
    // between the height and the difficulty.
    EXPECT_EQ(after.getKeys(), (std::vector<std::string>{"blocks", "currentblockweight", "currentblocktx", "difficulty", "networkhashps", "pooledtx", "chain", "warnings"}));
    EXPECT_EQ(after["chain"].get_str(), "regtest");
    // The coinbase is not counted, so the figure equals the four pool transactions.
    EXPECT_EQ(after["currentblocktx"].getInt<int>(), 4);
    // Checked fatally because the next line dereferences the optional.
    ASSERT_TRUE(node::BlockAssembler::m_last_block_weight.has_value());
    EXPECT_EQ(after["currentblockweight"].getInt<int64_t>(), *node::BlockAssembler::m_last_block_weight);
    EXPECT_EQ(after["pooledtx"].getInt<int>(), 4);

    const CBlock block{BlockFromTemplate(tmpl)};
    // A null answer means the block was accepted. The best block and the emptied pool then show
    // that it became the tip and confirmed all four transactions.
    EXPECT_EQ(Ask("submitblock", "[" + Quoted(BlockHex(block)) + "]"), "null");
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(block.GetHash().GetHex()));
    EXPECT_EQ(m_node.m_context.mempool->size(), 0u);
}

// A template is reused within five seconds of a pool change, rebuilt after, and at once on
// a new tip; a coinbase-only template pays the subsidy.
TEST_F(MiningRpc, TemplateCache)
{
    // This call fills the cache with a template of an empty pool, against which the later answers
    // are measured.
    const UniValue first{m_node.Call("getblocktemplate", Json(kSegwit))};
    EXPECT_EQ(first["transactions"].write(), "[]");
    EXPECT_EQ(first["coinbasevalue"].getInt<int64_t>(), GetBlockSubsidy(REFERENCE_HEIGHT + 1, m_node.Params().GetConsensus()));
    Add(Make({Coin()}, 1, 1000));
    // The pool has changed, but the cached template is four seconds old, so the new transaction
    // must not show up yet.
    SetMockTime(GetTime() + 4);
    const UniValue second{m_node.Call("getblocktemplate", Json(kSegwit))};
    EXPECT_EQ(second["transactions"].write(), "[]");
    // The id belongs to the moment the template was built. It still carries the old update count,
    // so a client polling with it learns of the pool change.
    EXPECT_EQ(second["longpollid"].write(), first["longpollid"].write());
    // Now 4 + 2 = 6 seconds have gone by since the first template, past the limit of five, and the
    // changed pool leads to a new one.
    SetMockTime(GetTime() + 2);
    const UniValue third{m_node.Call("getblocktemplate", Json(kSegwit))};
    EXPECT_EQ(third["transactions"].size(), 1u);
    EXPECT_NE(third["longpollid"].write(), first["longpollid"].write());
    // The new tip replaces the template without any step of the clock, since a template on the old
    // parent is of no use to a miner.
    m_node.Mine(1);
    const UniValue fourth{m_node.Call("getblocktemplate", Json(kSegwit))};
    EXPECT_EQ(fourth["previousblockhash"].get_str(), TipHash());
}

// Request errors in their order of checking.
TEST_F(MiningRpc, RequestErrors)
{
    // Several rows hold two mistakes at once, so the error that comes back shows which check runs
    // first.
    const std::vector<std::pair<std::string, std::string>> rows{
        {R"([{"mode":1,"rules":["segwit"]}])", Err(-8, "Invalid mode")},
        {R"([{"mode":"foo","rules":["segwit"]}])", Err(-8, "Invalid mode")},
        {R"([{"mode":"foo","rules":[1]}])", Err(-1, "JSON value of type number is not of expected type string")},
        {R"([{"rules":["SEGWIT"]}])", Err(-8, "getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})")},
        {R"([{"rules":["segwit"],"longpollid":")" + std::string(63, 'a') + R"("}])", LengthError("longpollid", std::string(63, 'a'))},
        {R"([{"rules":["segwit"],"longpollid":")" + std::string(63, 'a') + R"(g1"}])", HexError("longpollid", std::string(63, 'a') + "g")},
        {R"([{"mode":"proposal"}])", Err(-3, "Missing data String key for proposal")},
        {R"([{"mode":"proposal","data":"zz"}])", Err(-22, "Block decode failed")},
    };
    for (const auto& [params, answer] : rows) EXPECT_EQ(Ask("getblocktemplate", params), answer) << params;
}

// Proposals answer from the index, the parent and the validity test, without the cache.
TEST_F(MiningRpc, Proposals)
{
    // The builder is copied, so blocks made on the side branch do not disturb the one inside the
    // node.
    test_chain::TestChainBuilder fork{m_node.m_builder};
    {
        // The active chain is read under cs_main, and the inner scope releases the lock before
        // blocks are mined and submitted.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        fork.BuildOn(m_node.Chainman().ActiveChain()[300]->GetBlockHash());
    }
    // A valid block at height 301 on a branch with less work than the active chain: the node
    // stores it without making it the tip.
    const std::shared_ptr<const CBlock> stored{fork.Mine()};
    ASSERT_TRUE(m_node.Submit(stored));
    const std::shared_ptr<const CBlock> invalid{fork.Mine()};
    ASSERT_TRUE(m_node.Submit(invalid));
    // Marked by hand, so the block is known and failed although nothing in its contents is wrong.
    EXPECT_EQ(Ask("invalidateblock", "[" + Quoted(invalid->GetHash().GetHex()) + "]"), "null");
    // Goes back to the stored block, because anything built on the invalidated one would itself
    // count as invalid.
    fork.BuildOn(stored->GetHash());
    const std::shared_ptr<const CBlock> header_only{fork.Mine()};
    // The node learns the header alone, so the index has an entry whose transactions were not
    // checked.
    ASSERT_TRUE(test_chain::AcceptHeader(m_node.Chainman(), *header_only));
    // This block is not given to the node. Its hash is unknown there and its parent is not the
    // tip, which leads past the duplicate answers to the one about the parent.
    const std::shared_ptr<const CBlock> off_tip{fork.Mine()};

    test_chain::TestChainBuilder on_tip{m_node.m_builder};
    on_tip.BuildOn(m_node.Tip()->GetBlockHash());
    const std::shared_ptr<const CBlock> fresh{on_tip.Mine()};
    // The changed root also changes the header hash, and no new nonce is searched for. The
    // expected answer is about the root, since a proposal is not held to proof of work.
    CBlock bad_root{*fresh};
    bad_root.hashMerkleRoot = uint256::ONE;
    const CBlock& tip_block{*ReferenceChain::Get().blocks.back()};

    // The full block goes in as data, and a decided proposal comes back as a plain string, or as
    // null when the block would be acceptable.
    const auto propose = [&](const CBlock& block) { return Ask("getblocktemplate", R"([{"mode":"proposal","data":")" + BlockHex(block) + R"("}])"); };
    EXPECT_EQ(propose(tip_block), Quoted("duplicate"));
    EXPECT_EQ(propose(*invalid), Quoted("duplicate-invalid"));
    EXPECT_EQ(propose(*header_only), Quoted("duplicate-inconclusive"));
    EXPECT_EQ(propose(*off_tip), Quoted("inconclusive-not-best-prevblk"));
    EXPECT_EQ(propose(*fresh), "null");
    EXPECT_EQ(propose(bad_root), Quoted("bad-txnmrklroot"));
}

// submitblock over its outcomes, and submitheader.
TEST_F(MiningRpc, BlockAndHeaderSubmission)
{
    // The second argument is accepted and has no effect on the outcome, so each submission made
    // through this helper passes one.
    const auto submit = [&](const CBlock& block) { return Ask("submitblock", "[" + Quoted(BlockHex(block)) + ",\"anything\"]"); };
    test_chain::TestChainBuilder on_tip{m_node.m_builder};
    on_tip.BuildOn(m_node.Tip()->GetBlockHash());
    // A segwit spend, its coinbase stripped of the witness nonce: the node puts it back.
    const std::shared_ptr<const CBlock> next{on_tip.Mine({Make({Coin()}, 1, 1000)})};
    CBlock stripped{*next};
    CMutableTransaction coinbase{*stripped.vtx[0]};
    // Makes sure there is a nonce to take away; without one the next steps would prove nothing.
    ASSERT_FALSE(coinbase.vin[0].scriptWitness.IsNull());
    coinbase.vin[0].scriptWitness.SetNull();
    // The transaction id does not cover the witness, so merkle root and block hash stay the same.
    // That is why the stripped block and the original share one hash in the checks below.
    stripped.vtx[0] = MakeTransactionRef(std::move(coinbase));
    EXPECT_EQ(submit(stripped), "null");
    EXPECT_EQ(Ask("getbestblockhash", "[]"), Quoted(next->GetHash().GetHex()));
    // The complete form arrives after the stripped one and is recognised by its hash.
    EXPECT_EQ(submit(*next), Quoted("duplicate"));

    test_chain::TestChainBuilder fork{m_node.m_builder};
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        fork.BuildOn(m_node.Chainman().ActiveChain()[300]->GetBlockHash());
    }
    const std::shared_ptr<const CBlock> branch{fork.Mine()};
    // The branch block at height 301 has less work than the tip, so it is stored without its
    // transactions being connected, and the node cannot call it valid or invalid.
    EXPECT_EQ(submit(*branch), Quoted("inconclusive"));
    EXPECT_EQ(Ask("invalidateblock", "[" + Quoted(branch->GetHash().GetHex()) + "]"), "null");
    // The same bytes now give another answer, because the index entry has been marked as failed in
    // between.
    EXPECT_EQ(submit(*branch), Quoted("duplicate-invalid"));
    test_chain::BlockOptions miss;
    miss.fail_pow = true;
    EXPECT_EQ(submit(*on_tip.Mine({}, miss)), Quoted("high-hash"));
    test_chain::BlockOptions unknown_parent;
    // The parent hash is replaced by one that no block has. The header of this block is used again
    // below for submitheader.
    unknown_parent.alter = [](CBlock& block) { block.hashPrevBlock = uint256::ONE; };
    const CBlock orphan{*on_tip.Mine({}, unknown_parent)};
    EXPECT_EQ(submit(orphan), Quoted("prev-blk-not-found"));
    // The header is untouched and its hash is already known to the node. The answer is still about
    // the coinbase, so that check comes before the lookup.
    CBlock no_coinbase{*next};
    no_coinbase.vtx.erase(no_coinbase.vtx.begin());
    EXPECT_EQ(submit(no_coinbase), Err(-22, "Block does not start with a coinbase"));
    EXPECT_EQ(Ask("submitblock", "[\"zz\"]"), Err(-22, "Block decode failed"));

    // The message names the missing parent, so a client knows which header to send first.
    EXPECT_EQ(Ask("submitheader", "[" + Quoted(HeaderHex(orphan)) + "]"),
              Err(-25, "Must submit previous header (" + uint256::ONE.GetHex() + ") first"));
    // Submitting the header of a known valid block again is no error.
    EXPECT_EQ(Ask("submitheader", "[" + Quoted(HeaderHex(*next)) + "]"), "null");
    // The header is known as well, but it belongs to the block invalidated above, and this turns
    // the answer into an error.
    EXPECT_EQ(Ask("submitheader", "[" + Quoted(HeaderHex(*branch)) + "]"), Err(-25, "duplicate"));
    EXPECT_EQ(Ask("submitheader", "[\"00\"]"), Err(-22, "Block header decode failed"));
}

// Generation within its budget, its outputs and its refusals.
TEST_F(MiningRpc, Generation)
{
    const std::string address{EncodeDestination(PKHash(test_chain::KeyFromText("miner").GetPubKey()))};
    const int tip{m_node.Tip()->nHeight};
    // A count of zero, a negative count and a budget of zero each give an empty list instead of an
    // error. The height check below shows that no block was made.
    EXPECT_EQ(Ask("generatetoaddress", "[0," + Quoted(address) + "]"), "[]");
    EXPECT_EQ(Ask("generatetoaddress", "[-1," + Quoted(address) + "]"), "[]");
    EXPECT_EQ(Ask("generatetoaddress", "[1," + Quoted(address) + ",0]"), "[]");
    EXPECT_EQ(Ask("generatetoaddress", "[1,\"nothing\"]"), Err(-5, "Error: Invalid address"));
    EXPECT_EQ(m_node.Tip()->nHeight, tip);
    // A budget of -1 does not hold this command back: both blocks are made, and the last hash of
    // the list is the new tip.
    const UniValue two{m_node.Call("generatetoaddress", Json("[2," + Quoted(address) + ",-1]"))};
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[1].get_str(), TipHash());
    // The same -1 is out of range here, so the two commands read their budgets differently.
    EXPECT_EQ(Ask("generatetodescriptor", "[1,\"raw(51)\",-1]"), Err(-1, "JSON integer out of range"));

    const CKey key{test_chain::KeyFromText("combo")};
    // A witness output needs a compressed key. With an uncompressed one combo has no such script
    // to offer, and the reward goes to the key hash instead.
    const CKey loose{test_chain::KeyFromText("combo", /*compressed=*/false)};
    // The first descriptor holds a private key and the second a public one, so both forms are
    // covered along with the choice of script.
    for (const auto& [desc, script] : std::vector<std::pair<std::string, CScript>>{
             {"combo(" + EncodeSecret(key) + ")", GetScriptForDestination(WitnessV0KeyHash(key.GetPubKey()))},
             {"combo(" + HexStr(loose.GetPubKey()) + ")", GetScriptForDestination(PKHash(loose.GetPubKey()))},
         }) {
        const UniValue mined{m_node.Call("generatetodescriptor", Json("[1," + Quoted(desc) + "]"))};
        ASSERT_EQ(mined.size(), 1u);
        // The lock covers both the look-up of the tip and the read from disk that uses its index
        // entry.
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CBlock block;
        ASSERT_TRUE(m_node.Chainman().m_blockman.ReadBlockFromDisk(block, *m_node.Chainman().ActiveChain().Tip()));
        EXPECT_EQ(block.vtx[0]->vout[0].scriptPubKey, script) << desc;
    }
    CExtKey ext;
    const std::vector<std::byte> seed(32, std::byte{7});
    // A fixed seed gives the same extended key in every run.
    ext.SetSeed(seed);
    // Neuter drops the private part, which the hardened derivation below depends on.
    const std::string xpub{EncodeExtPubKey(ext.Neuter())};
    // The star stands for a whole range of scripts, and a block needs a single one to pay to.
    EXPECT_EQ(Ask("generatetodescriptor", "[1,\"wpkh(" + xpub + "/*)\"]"),
              Err(-8, "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?"));
    // A hardened step such as 1h cannot be derived from a public key alone, so the descriptor
    // parses and then yields no script.
    EXPECT_EQ(Ask("generatetodescriptor", "[1,\"wpkh(" + xpub + "/1h)\"]"), Err(-5, "Cannot derive script without private keys"));
    // The first 11 characters hold the error code; the rest is the descriptor parser's own wording
    // and is left out.
    EXPECT_EQ(Ask("generatetodescriptor", "[1,\"nothing\"]").substr(0, 11), "{\"code\":-5,");
    // The removed command answers with the method-not-found code and its own help text as the
    // message.
    EXPECT_EQ(Ask("generate", "[]"), Err(-32601, m_node.Call("help", Json("[\"generate\"]")).get_str()));

    // generateblock: exactly the listed transactions, in order.
    const CTransactionRef pooled{Make({Coin()}, 1, 1000)};
    // This one stays out of the pool and is passed as hex, while pooled is named by its id.
    // Together they cover both ways to list a transaction.
    const CTransactionRef raw{Make({Coin()}, 1, 1000)};
    const CTransactionRef other{Make({Coin()}, 1, 1000)};
    Add(pooled);
    // Sits in the pool without being listed, to show that generateblock does not fill the block up
    // from there.
    Add(other);
    const UniValue made{m_node.Call("generateblock", Json("[" + Quoted(address) + ",[" + Quoted(EncodeHexTx(*raw)) + "," + Quoted(pooled->GetHash().GetHex()) + "]]"))};
    EXPECT_EQ(made.getKeys(), std::vector<std::string>{"hash"});
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        CBlock block;
        ASSERT_TRUE(m_node.Chainman().m_blockman.ReadBlockFromDisk(block, *m_node.Chainman().ActiveChain().Tip()));
        // The coinbase and the two listed transactions.
        ASSERT_EQ(block.vtx.size(), 3u);
        EXPECT_EQ(block.vtx[1]->GetHash(), raw->GetHash());
        EXPECT_EQ(block.vtx[2]->GetHash(), pooled->GetHash());
    }
    // Still waiting in the pool, so its output exists there but not in the chain. The
    // missing-inputs row below depends on this.
    EXPECT_TRUE(m_node.m_context.mempool->exists(GenTxid::Txid(other->GetHash().ToUint256())));
    // An empty list is allowed and gives a block with a coinbase alone. The hash is not known
    // beforehand, so the comparison covers the first 9 characters, up to where it begins.
    EXPECT_EQ(Ask("generateblock", "[" + Quoted(address) + ",[]]").substr(0, 9), "{\"hash\":\"");
    // Text with the length of a transaction id is looked up in the pool, while the shorter zz in
    // the next case is decoded as a raw transaction.
    EXPECT_EQ(Ask("generateblock", "[" + Quoted(address) + ",[" + Quoted(std::string(64, 'a')) + "]]"),
              Err(-5, "Transaction " + std::string(64, 'a') + " not in mempool."));
    EXPECT_EQ(Ask("generateblock", "[" + Quoted(address) + ",[\"zz\"]]"), Err(-22, "Transaction decode failed for zz. Make sure the tx has at least one input."));
    // The parent is in the pool but not in the block, so within this block the input does not
    // exist.
    EXPECT_EQ(Ask("generateblock", "[" + Quoted(address) + ",[" + Quoted(EncodeHexTx(*Make({{other->GetHash(), 0}}, 1, 1000))) + "]]"),
              Err(-25, "testBlockValidity failed: bad-txns-inputs-missingorspent, CheckTxInputs: inputs missing/spent"));
    EXPECT_EQ(Ask("generateblock", "[\"nothing\",[]]"), Err(-5, "Error: Invalid address or descriptor"));

    // Not submitted: the block checks out on its own and the chain stays.
    const std::string before{TipHash()};
    // With false as the third argument the answer also carries the block as hex, since the caller
    // has to submit it.
    const UniValue kept{m_node.Call("generateblock", Json("[" + Quoted(address) + ",[],false]"))};
    CBlock block;
    ASSERT_TRUE(DecodeHexBlk(block, kept["hex"].get_str()));
    // The block read back from hex must match the reported hash, its own merkle root and the proof
    // of work, which shows it was fully solved before being returned.
    EXPECT_EQ(block.GetHash().GetHex(), kept["hash"].get_str());
    bool mutated{false};
    EXPECT_EQ(BlockMerkleRoot(block, &mutated), block.hashMerkleRoot);
    EXPECT_TRUE(CheckProofOfWork(block.GetHash(), block.nBits, m_node.Params().GetConsensus()));
    EXPECT_EQ(TipHash(), before);
}

// The hash rate over the window and its arguments.
TEST_F(MiningRpc, NetworkHashRate)
{
    // Works the rate out from the index independently of the command. A negative height means the
    // tip, and other heights must exist, because the entry is dereferenced unchecked.
    const auto rate = [&](int nblocks, int height) {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        const CChain& chain{m_node.Chainman().ActiveChain()};
        const CBlockIndex* end{height < 0 ? chain.Tip() : chain[height]};
        // A count of -1 means the blocks since the last difficulty boundary, every 144 blocks
        // here. Height 143 gives 144, height 144 gives 1 and height 145 gives 2.
        if (nblocks == -1) nblocks = end->nHeight % 144 + 1;
        // There are no more steps back than the height itself. The 144 found for height 143
        // becomes 143, and the walk ends at the genesis block.
        nblocks = std::min(nblocks, end->nHeight);
        // Block times need not rise from block to block, so the span runs from the lowest to the
        // highest time seen and not from first to last.
        int64_t lo{end->GetBlockTime()}, hi{lo};
        const CBlockIndex* start{end};
        for (int i = 0; i < nblocks; ++i) {
            start = start->pprev;
            lo = std::min(lo, start->GetBlockTime());
            hi = std::max(hi, start->GetBlockTime());
        }
        // No time span means no rate, and this also avoids a division by zero. A window that
        // starts at the genesis block ends up here.
        if (lo == hi) return UniValue{0}.write();
        // The difference in chain work covers the blocks after the starting one, which matches the
        // time that passed since it.
        return UniValue{(end->nChainWork - start->nChainWork).getdouble() / double(hi - lo)}.write();
    };
    // The three rows with -1 lie just before, on and after a difficulty boundary, where an error
    // of one in the count would show.
    for (const auto& [params, want] : std::vector<std::pair<std::string, std::string>>{
             {"[]", rate(120, -1)},
             {"[120,100]", rate(120, 100)},
             {"[-1,143]", rate(-1, 143)},
             {"[-1,144]", rate(-1, 144)},
             {"[-1,145]", rate(-1, 145)},
             {"[1,0]", "0"},
             {"[0]", Err(-8, "Invalid nblocks. Must be a positive number or -1.")},
             {"[-2]", Err(-8, "Invalid nblocks. Must be a positive number or -1.")},
             {"[1,-2]", Err(-8, "Block does not exist at specified height")},
             {"[1,321]", Err(-8, "Block does not exist at specified height")},
             {"[1.5]", Err(-1, "JSON integer out of range")},
         }) {
        EXPECT_EQ(Ask("getnetworkhashps", params), want) << params;
    }
    // getmininginfo reports the rate for the default window of 120 blocks at the tip.
    EXPECT_EQ(m_node.Call("getmininginfo")["networkhashps"].write(), rate(120, -1));
    EXPECT_EQ(m_node.Call("getmininginfo")["warnings"].write(), "[]");
}

// The count part of a long-poll id.
TEST(MiningLongPoll, CountParts)
{
    // Leading space is skipped, reading stops at the first non-digit, and text without a number
    // gives 0. 9223372036854775808 is one above the largest signed 64-bit number; it is held at
    // that maximum, whose low 32 bits are all ones. 4294967297 is 2^32 + 1, so 1 remains.
    for (const auto& [text, count] : std::vector<std::pair<std::string, uint32_t>>{
             {"", 0}, {"+-12", 0}, {"abc", 0}, {" 12x", 12}, {"9223372036854775808", 0xFFFFFFFF}, {"4294967297", 1}, {"7", 7}}) {
        EXPECT_EQ(LongPollCount(text), count) << text;
    }
}

// The long poll: another tip returns at once, a new block ends it, a pool change only after
// the first deadline, and a stop ends it. In a process of its own: the server must run.
TEST(MiningLongPoll, WaitEndsOnItsConditions)
{
    // The child hands its findings back as text, and an empty report means that everything held.
    const init_test::ChildResult child = init_test::RunInChild([](int) -> std::string {
        std::string report;
        RpcTestNode node{RpcNodeOptions::Genesis()};
        node.m_context.mining = interfaces::MakeMining(node.m_context);
        ClearBlockTemplateCache();
        interfaces::Mining& miner{*node.m_context.mining};
        // The waits also end when the server is not running, so without this call each of them
        // would return for the wrong reason.
        StartRPC();
        node.Mine(1);
        const uint256 tip{node.Tip()->GetBlockHash()};
        const uint32_t count{miner.getTransactionsUpdated()};
        using std::chrono::milliseconds;
        // No block has this hash as the tip, so the wait is over before it begins. With deadlines
        // of an hour, a failure here would show as a hang.
        WaitForLongPoll(uint256::ONE, count, miner, std::chrono::hours{1}, std::chrono::hours{1});
        // A block that arrives before the thread starts waiting also ends the call, since the
        // watched hash is then no longer the tip. The order of the two threads does not matter.
        std::future<void> mined{std::async(std::launch::async, [&] { WaitForLongPoll(tip, count, miner, std::chrono::hours{1}, std::chrono::hours{1}); })};
        node.Mine(1);
        mined.get();
        const uint256 tip2{node.Tip()->GetBlockHash()};
        node.m_context.mempool->AddTransactionsUpdated(1);
        // The update count is looked at when a deadline passes, so one millisecond brings that on
        // quickly. An hour, as in the other waits, would hide the pool change.
        std::future<void> pool{std::async(std::launch::async, [&] { WaitForLongPoll(tip2, count + 1, miner, milliseconds{1}, milliseconds{1}); })};
        node.m_context.mempool->AddTransactionsUpdated(1);
        pool.get();
        std::future<void> stopped{std::async(std::launch::async, [&] { WaitForLongPoll(tip2, count + 2, miner, std::chrono::hours{1}, std::chrono::hours{1}); })};
        // The server is marked as stopped before the waiter is woken, so that it finds the new
        // state when it checks again.
        InterruptRPC();
        {
            // Taking the mutex and letting it go closes a gap: the waiter has either not yet
            // checked its condition, and will see the stop, or it already sleeps and will get the
            // notification. Without this the wake-up could fall between its check and its sleep.
            std::lock_guard<Mutex> lock{g_best_block_mutex};
        }
        g_best_block_cv.notify_all();
        stopped.get();
        // The same stop seen through the command: the id names the current tip, so the request
        // goes into the wait and comes out with the shutdown error.
        report += Answer(node, "getblocktemplate", R"([{"rules":["segwit"],"longpollid":")" + tip2.GetHex() + "0\"}]") == Err(-9, "Shutting down") ? "" : "no shutdown error\n";
        StopRPC();
        return report;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.report, "");
}

// One try budget serves every block of a call: a budget that ends inside the second block
// gives the first block's hash alone. The tries are counted by mining the same two blocks on
// a copy of the node first (with the clock fixed the blocks are the same); a pair whose second
// block is found at its first nonce cannot end inside it, so another address is taken.
TEST_F(MiningRpc, BudgetEndsInsideTheSecondBlock)
{
    for (int k = 0; k < 16; ++k) {
        // The key text changes with k, so each round pays another address and thereby gets other
        // blocks and nonces.
        const std::string address{Quoted(EncodeDestination(PKHash(test_chain::KeyFromText("budget " + std::to_string(k)).GetPubKey())))};
        UniValue two;
        uint32_t tries{0};
        uint32_t second_tries{0};
        {
            // The copy lives in this scope alone and leaves m_node at its old tip, ready to mine
            // the same two blocks.
            RpcTestNode copy;
            copy.m_context.mining = interfaces::MakeMining(copy.m_context);
            two = copy.Call("generatetoaddress", Json("[2," + address + "]"));
            ASSERT_EQ(two.size(), 2u);
            for (size_t i = 0; i < 2; ++i) {
                // The nonce starts at zero and rises with each failed try, so the nonce found
                // equals the tries spent. After the loop second_tries holds the figure of the
                // second block.
                second_tries = copy.Call("getblockheader", Json("[" + Quoted(two[i].get_str()) + "]"))["nonce"].getInt<uint32_t>();
                tries += second_tries;
            }
        }
        // With no tries in the second block the sum would be the first block's alone, and the
        // budget would run out there.
        if (second_tries == 0) continue;
        // With nonces 1 and 2, for example, the budget is 3. The first block uses one try, and the
        // second search spends the other two on nonces 0 and 1 and stops before reaching 2.
        const UniValue one{m_node.Call("generatetoaddress", Json("[2," + address + "," + std::to_string(tries) + "]"))};
        ASSERT_EQ(one.size(), 1u);
        // Same parent, clock and address give the same first block, which confirms that the count
        // taken on the copy applies here.
        EXPECT_EQ(one[0].get_str(), two[0].get_str());
        EXPECT_EQ(TipHash(), two[0].get_str());
        return;
    }
    // Reached when none of the 16 addresses gave a usable pair, so the test fails openly instead
    // of passing without a check.
    FAIL() << "every second block was found at its first nonce";
}

// Before segwit: legacy limits, no weight limit, no "!segwit", sigop costs in legacy units.
TEST(MiningTemplates, PreSegwitLimits)
{
    RpcNodeOptions options{RpcNodeOptions::Genesis()};
    // Segwit is put off to height 500, far above the 102 this test reaches.
    options.params = CChainParams::RegTestOptions{.test_activation_heights = {{Consensus::DEPLOYMENT_SEGWIT, 500}}};
    RpcTestNode node{options};
    node.m_context.mining = interfaces::MakeMining(node.m_context);
    ClearBlockTemplateCache();
    // A legacy spend of a matured coinbase paying to a key hash: one signature operation in
    // its output, a cost of 4, shown as 1.
    node.m_builder.BuildOn(node.Tip()->GetBlockHash());
    test_chain::BlockOptions legacy;
    legacy.coinbase_kinds = {OutputKind::P2PKH};
    ASSERT_TRUE(node.Submit(node.m_builder.Mine({}, legacy)));
    // A coinbase output needs 100 further blocks before it can be spent. The one from block 1 has
    // them once the tip is at 101.
    node.Mine(100);
    const COutPoint matured{node.m_builder.CoinbaseOutputs(1).at(0)};
    const CAmount value{node.m_builder.FindModelCoin(matured)->coin.out.nValue};
    // The single output is 10'000 below the input, and this difference is the fee expected in the
    // template.
    const CTransactionRef spend{node.m_builder.Spend({matured}, {{OutputKind::P2PKH, value - 10'000}})};
    std::string reason;
    ASSERT_TRUE(node.AcceptToPool(spend, &reason)) << reason;
    const UniValue tmpl{node.Call("getblocktemplate", Json(kSegwit))};
    // The request still names segwit, as the command demands, but the template leaves it out of
    // its own rules.
    EXPECT_EQ(tmpl["rules"].write(), R"(["csv","taproot"])");
    // Legacy limits are a quarter of the segwit ones: 80000 / 4 = 20000 operations, and 4000000 /
    // 4 = 1000000 bytes in the next line.
    EXPECT_EQ(tmpl["sigoplimit"].getInt<int>(), 20000);
    EXPECT_EQ(tmpl["sizelimit"].getInt<int>(), 1000000);
    EXPECT_TRUE(tmpl.find_value("weightlimit").isNull());
    EXPECT_EQ(tmpl["height"].getInt<int>(), 102);
    EXPECT_EQ(tmpl["vbavailable"].write(), "{}");
    ASSERT_EQ(tmpl["transactions"].size(), 1u);
    EXPECT_EQ(tmpl["transactions"][0]["txid"].get_str(), spend->GetHash().GetHex());
    EXPECT_EQ(tmpl["transactions"][0]["sigops"].getInt<int>(), 1);
    EXPECT_EQ(tmpl["transactions"][0]["fee"].getInt<int>(), 10'000);
    // The cache outlives this node, so it is emptied for whichever test runs next in the process.
    ClearBlockTemplateCache();
}

// The warnings of getmininginfo as one string under -deprecatedrpc=warnings.
TEST(MiningInfo, DeprecatedWarningsForm)
{
    RpcNodeOptions options{RpcNodeOptions::Genesis()};
    options.args = {{"-deprecatedrpc", "warnings"}};
    const RpcTestNode node{options};
    const UniValue info{node.Call("getmininginfo")};
    EXPECT_EQ(info["warnings"].write(), "\"\"");
    // The genesis block has no block before it, so there is no window to measure.
    EXPECT_EQ(info["networkhashps"].write(), "0");
    EXPECT_EQ(info["blocks"].getInt<int>(), 0);
}

// The test deployment locked in (its bit set in the version, still available) and then active
// (named in the rules, no longer available, the bit clear): period 144, threshold 108.
TEST(MiningDeployments, TestDummyLockedInThenActive)
{
    RpcTestNode node{RpcNodeOptions::Genesis()};
    node.m_context.mining = interfaces::MakeMining(node.m_context);
    ClearBlockTemplateCache();
    const auto mine_to = [&](int height) {
        node.m_builder.BuildOn(node.Tip()->GetBlockHash());
        while (node.Tip()->nHeight < height) {
            // 0x20000000 is the plain version-bits prefix, and 0x30000000 adds bit 28 to it.
            // Heights 144 to 287 carry the bit, 144 signals where 108 are enough.
            test_chain::BlockOptions o;
            // The second period signals in every block.
            o.version = node.Tip()->nHeight + 1 >= 144 && node.Tip()->nHeight + 1 < 288 ? 0x30000000 : 0x20000000;
            // The assertion leaves the lambda and not the test; the loop ends with it, so a
            // refused block cannot make it run on forever.
            ASSERT_TRUE(node.Submit(node.m_builder.Mine({}, o)));
        }
    };
    // Block 287 closes the signalling period, so the template is for block 288, the first one in
    // the locked-in state.
    mine_to(287);
    const UniValue locked{node.Call("getblocktemplate", Json(kSegwit))};
    EXPECT_EQ(locked["version"].getInt<int32_t>(), 0x30000000);
    EXPECT_EQ(locked["vbavailable"].write(), R"({"testdummy":28})");
    EXPECT_EQ(locked["rules"].write(), R"(["csv","!segwit","taproot"])");
    // A client naming no deployment gets the same: the test deployment may be ignored.
    EXPECT_EQ(node.Call("getblocktemplate", Json(kSegwit))["version"].getInt<int32_t>(), 0x30000000);
    // Block 431 closes the third period, and the template is for 432 = 3 * 144, where the
    // deployment becomes active.
    mine_to(431);
    const UniValue active{node.Call("getblocktemplate", Json(kSegwit))};
    EXPECT_EQ(active["version"].getInt<int32_t>(), 0x20000000);
    EXPECT_EQ(active["vbavailable"].write(), "{}");
    EXPECT_EQ(active["rules"].write(), R"(["csv","!segwit","testdummy","taproot"])");
    EXPECT_EQ(active["height"].getInt<int>(), 432);
    ClearBlockTemplateCache();
}

// A signet chain: the request must name the signet rule; the template carries "!signet" and
// the challenge, in its place among the keys.
TEST(MiningTemplates, Signet)
{
    RpcNodeOptions options{RpcNodeOptions::Genesis()};
    // The challenge is a single OP_TRUE, the byte 0x51, which the template has to return as hex.
    options.chain = [] { return CChainParams::SigNet({.challenge = std::vector<uint8_t>{OP_TRUE}}); };
    RpcTestNode node{options};
    node.m_context.mining = interfaces::MakeMining(node.m_context);
    ClearBlockTemplateCache();
    const std::string signet_error{Err(-8, "getblocktemplate must be called with the signet rule set (call with {\"rules\": [\"segwit\", \"signet\"]})")};
    EXPECT_EQ(Answer(node, "getblocktemplate", kSegwit), signet_error);
    // Neither rule is named here and the answer is still the signet error, so that rule is checked
    // before segwit.
    EXPECT_EQ(Answer(node, "getblocktemplate", "[{}]"), signet_error);
    const UniValue tmpl{node.Call("getblocktemplate", Json(R"([{"rules":["segwit","signet"]}])"))};
    EXPECT_EQ(tmpl.getKeys(), (std::vector<std::string>{"capabilities", "version", "rules", "vbavailable", "vbrequired", "previousblockhash",
                                                       "transactions", "coinbaseaux", "coinbasevalue", "longpollid", "target", "mintime",
                                                       "mutable", "noncerange", "sigoplimit", "sizelimit", "weightlimit", "curtime", "bits",
                                                       "height", "signet_challenge", "default_witness_commitment"}));
    const std::vector<UniValue>& rules{tmpl["rules"].getValues()};
    // Guards the three index reads below. Rules that may follow these three are left open.
    ASSERT_GE(rules.size(), 3u);
    EXPECT_EQ(rules[0].get_str() + " " + rules[1].get_str() + " " + rules[2].get_str(), "csv !segwit !signet");
    EXPECT_EQ(tmpl["signet_challenge"].get_str(), "51");
    EXPECT_EQ(tmpl["height"].getInt<int>(), 1);
    EXPECT_EQ(tmpl["previousblockhash"].get_str(), node.Params().GenesisBlock().GetHash().GetHex());
    ClearBlockTemplateCache();
}

// main-kiv, not a test chain: a template needs the connection manager, a peer and a chain out
// of initial download, in that order; a proposal needs none of them. The genesis block's entry
// answers "duplicate-inconclusive": connecting it only moves the best block, so its validity
// never reaches the full level. In a process of its own, whose selected chain the raw peer
// frames its messages for.
TEST(MiningMainKiv, NeedsAPeerOutOfInitialDownload)
{
    const init_test::ChildResult child = init_test::RunInChild([](int) -> std::string {
        std::string report;
        // Collects each mismatch with its label and the answer received, so one run of the child
        // can report several.
        const auto expect = [&](const std::string& what, const std::string& got, const std::string& want) {
            if (got != want) report += what + ": " + got + "\n";
        };
        SelectParams(ChainType::MAIN);
        RpcNodeOptions options{RpcNodeOptions::Genesis()};
        options.chain = [] { return CChainParams::Main(); };
        RpcTestNode node{options};
        node.m_context.mining = interfaces::MakeMining(node.m_context);
        ClearBlockTemplateCache();
        // A single proposal is used in each of the three states below, to show that its answer
        // does not change with them.
        const std::string proposal{R"([{"mode":"proposal","data":")" + BlockHex(node.Params().GenesisBlock()) + R"("}])"};
        expect("no connection manager", Answer(node, "getblocktemplate", kSegwit), Err(-31, "Error: Peer-to-peer functionality missing or disabled"));
        expect("proposal without a connection manager", Answer(node, "getblocktemplate", proposal), Quoted("duplicate-inconclusive"));
        {
            // The peer side gives the node its connection manager, without a peer at first, so the
            // error moves on to the next condition.
            const PeerSide side{node};
            expect("no peer", Answer(node, "getblocktemplate", kSegwit), Err(-9, "Vorlent-Kiv Zuve is not connected!"));
            expect("proposal without a peer", Answer(node, "getblocktemplate", proposal), Quoted("duplicate-inconclusive"));
            // Once the handshake is done the peer condition is met. The chain still consists of
            // the old genesis block, which leaves the initial download as the reason to refuse.
            peerman_test::WirePeer peer{"127.0.0.73", side.Port()};
            if (side.Handshake(peer) < 0) report += "no handshake\n";
            expect("initial download", Answer(node, "getblocktemplate", kSegwit),
                   Err(-10, "Vorlent-Kiv Zuve is in initial sync and waiting for blocks..."));
            expect("proposal in initial download", Answer(node, "getblocktemplate", proposal), Quoted("duplicate-inconclusive"));
        }
        ClearBlockTemplateCache();
        return report;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.report, "");
}

// A shutdown request ends generation: raised as the second block becomes the tip (as
// -stopatheight raises it), generatetoaddress returns that block and the one before;
// generateblock then fails its search.
TEST_F(MiningRpc, ShutdownEndsGeneration)
{
    const std::string address{Quoted(EncodeDestination(PKHash(test_chain::KeyFromText("miner").GetPubKey())))};
    const int tip{m_node.Tip()->nHeight};
    // The stop height raises the shutdown request from inside block processing, in the middle of
    // the call that follows.
    m_node.m_context.notifications->m_stop_at_height = tip + 2;
    const UniValue mined{m_node.Call("generatetoaddress", Json("[5," + address + "]"))};
    // Five blocks were asked for. The two made before the request come back as a normal result and
    // not as an error.
    ASSERT_EQ(mined.size(), 2u);
    EXPECT_EQ(mined[1].get_str(), TipHash());
    EXPECT_EQ(m_node.Tip()->nHeight, tip + 2);
    EXPECT_TRUE(bool(m_node.m_shutdown));
    // Takes the trigger away but leaves the request standing, so the next two calls run with it
    // already raised.
    m_node.m_context.notifications->m_stop_at_height = 0;
    EXPECT_EQ(Ask("generateblock", "[" + address + ",[]]"), Err(-1, "Failed to make block."));
    // Under the same request this command returns an empty list, where generateblock reports an
    // error.
    EXPECT_EQ(Ask("generatetoaddress", "[1," + address + "]"), "[]");
    EXPECT_EQ(m_node.Tip()->nHeight, tip + 2);
    // Once the request is withdrawn generation works again, so the refusals above came from it and
    // left nothing behind.
    ASSERT_TRUE(m_node.m_shutdown.reset());
    EXPECT_EQ(m_node.Call("generatetoaddress", Json("[1," + address + "]")).size(), 1u);
}

// The long poll through the command, on a thread joined after the block that ends it: the
// answer is the template on that block; a poll without "segwit" waits like any other and
// then fails with the rule's text; a non-string id watches the current tip. In a process of
// its own: the server must run.
TEST(MiningLongPoll, ThroughTheCommand)
{
    const init_test::ChildResult child = init_test::RunInChild([](int) -> std::string {
        std::string report;
        RpcTestNode node{RpcNodeOptions::Genesis()};
        node.m_context.mining = interfaces::MakeMining(node.m_context);
        ClearBlockTemplateCache();
        StartRPC();
        node.Mine(1);
        // Runs one request on a second thread while this one mines the block that ends it. If the
        // block comes first, the id is already out of date and the request returns without
        // waiting. The answer is read after the join.
        const auto poll = [&](const std::string& request) {
            std::string answer;
            std::thread waiter{[&] { answer = Answer(node, "getblocktemplate", request); }};
            node.Mine(1);
            waiter.join();
            return answer;
        };
        // Fetches a fresh id for the current tip; it is evaluated before poll starts its thread
        // and mines.
        const auto id = [&] { return node.Call("getblocktemplate", Json(kSegwit))["longpollid"].get_str(); };
        UniValue answer;
        answer.read(poll(R"([{"rules":["segwit"],"longpollid":")" + id() + "\"}]"));
        // The parent must be the block mined inside poll, which shows that the template was built
        // after the wait and not before.
        if (!answer.isObject() || answer["previousblockhash"].get_str() != node.Tip()->GetBlockHash().GetHex()) report += "poll: " + answer.write() + "\n";
        const std::string bare{poll(R"([{"longpollid":")" + id() + "\"}]")};
        if (bare != Err(-8, "getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})")) report += "bare: " + bare + "\n";
        // The tip it watches is the one when it starts, which the test cannot see: blocks follow
        // until it answers, with one of them as the parent.
        std::future<std::string> waiter{std::async(std::launch::async, [&] { return Answer(node, "getblocktemplate", R"([{"rules":["segwit"],"longpollid":true}])"); })};
        // Holds each block mined from here on, because the template may name any of them as its
        // parent.
        std::set<std::string> mined;
        // At least one block is mined before the first look. A waiter that starts late watches a
        // newer tip, and a further block releases it.
        do {
            node.Mine(1);
            mined.insert(node.Tip()->GetBlockHash().GetHex());
        } while (waiter.wait_for(std::chrono::seconds{0}) != std::future_status::ready);
        answer.read(waiter.get());
        if (!answer.isObject() || !mined.contains(answer["previousblockhash"].get_str())) report += "non-string: " + answer.write() + "\n";
        // The server is stopped after the waiter has answered, so the stop cannot be what ended
        // its wait.
        InterruptRPC();
        StopRPC();
        ClearBlockTemplateCache();
        return report;
    });
    EXPECT_TRUE(child.exited);
    EXPECT_EQ(child.report, "");
}

} // namespace rpc_mining_tests
