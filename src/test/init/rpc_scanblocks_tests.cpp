// scanblocks on a node over the reference chain with a real basic filter index: the blocks
// found for scripts against a walk of the chain's blocks, in one range and in many, the height
// and type errors, an index that has not synced, status and abort while a scan runs,
// and a chain that becomes shorter while a scan runs.
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_index_node.h>
#include <test/init/rpc_test_node.h>
#include <test/node/node_test_gate.h>

#include <blockfilter.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace rpc_scanblocks_tests {
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::RpcTestNode;

std::string Answer(const RpcTestNode& node, const std::string& params) { return rpc_test::Answer(node, "scanblocks", params); }

/** The heights whose blocks pay to a script and those that spend from it, walked over the
 *  chain's blocks. */
struct ScriptUse {
    std::set<int> pays;
    std::set<int> spends;
};

std::map<CScript, ScriptUse> WalkChain(const CChainParams& params)
{
    std::vector<CBlock> blocks{params.GenesisBlock()};
    for (const auto& block : rpc_test::ReferenceChain::Get().blocks) blocks.push_back(*block);
    std::map<COutPoint, CScript> outputs;
    std::map<CScript, ScriptUse> uses;
    for (int h = 0; h < int(blocks.size()); ++h) {
        for (const CTransactionRef& tx : blocks[h].vtx) {
            if (!tx->IsCoinBase()) {
                for (const CTxIn& in : tx->vin) uses[outputs.at(in.prevout)].spends.insert(h);
            }
            for (uint32_t n = 0; n < tx->vout.size(); ++n) {
                const CScript& script{tx->vout[n].scriptPubKey};
                outputs.emplace(COutPoint{tx->GetHash(), n}, script);
                uses[script].pays.insert(h);
            }
        }
    }
    return uses;
}

std::string Raw(const CScript& script) { return "raw(" + HexStr(script) + ")"; }

/** The reference chain with its synced filter index, two scripts of it and the blocks that
 *  touch them: one paid in a few blocks, and one whose spend is in a block that does not pay to
 *  it, so only the undo data confirms that block. */
class ScanBlocks : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const std::map<CScript, ScriptUse> uses{WalkChain(node.Params())};
        for (const auto& [script, use] : uses) {
            // The filters leave out empty and data-carrying scripts.
            if (script.empty() || script[0] == OP_RETURN || use.pays.size() > 3) continue;
            bool spend_only{false};
            for (const int h : use.spends) spend_only |= !use.pays.contains(h);
            if (spend_only && spender.empty()) {
                spender = script;
                spender_blocks = Heights(use);
            } else if (!spend_only && payee.empty()) {
                payee = script;
                payee_blocks = Heights(use);
            }
        }
        ASSERT_FALSE(spender.empty());
        ASSERT_FALSE(payee.empty());
    }
    static std::set<int> Heights(const ScriptUse& use)
    {
        std::set<int> all{use.pays};
        all.insert(use.spends.begin(), use.spends.end());
        return all;
    }
    /** The hashes of the heights, in height order. */
    std::vector<std::string> Hashes(const std::set<int>& heights) const
    {
        std::vector<std::string> out;
        std::lock_guard<RecursiveMutex> lock{cs_main};
        for (const int h : heights) out.push_back(node.Chainman().ActiveChain()[h]->GetBlockHash().GetHex());
        return out;
    }
    static std::vector<std::string> Relevant(const UniValue& result)
    {
        std::vector<std::string> out;
        for (const UniValue& hash : result["relevant_blocks"].getValues()) out.push_back(hash.get_str());
        return out;
    }
    std::string Objects() const { return "[\"" + Raw(payee) + "\",{\"desc\":\"" + Raw(spender) + "\"}]"; }
    const CBlockIndex& At(int height) const
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        return *node.Chainman().ActiveChain()[height];
    }
    UniValue Scan(const CBlockIndex& start, const CBlockIndex& stop, bool confirm, int range_size) const
    {
        FilterScanNeedles needles;
        needles.Add(payee);
        needles.Add(spender);
        needles.Seal();
        return ScanBlockFilters(node.m_context, *rpc_test::NodeIndexes::Filters(), needles, start, stop, confirm, range_size);
    }

    rpc_test::IndexedNode indexed{{.coin_stats = false}};
    RpcTestNode& node{indexed.node};
    CScript payee, spender;
    std::set<int> payee_blocks, spender_blocks;
};

// With confirmation the blocks are exactly those that pay to or spend from the scripts, the
// spend-only one among them; without, a superset. Ranges of 7 give the same as one range, and
// a range of one block is the stop height's own.
TEST_F(ScanBlocks, FindsTheBlocksTheChainWalkFinds)
{
    std::set<int> want{payee_blocks};
    want.insert(spender_blocks.begin(), spender_blocks.end());
    const int tip{rpc_test::REFERENCE_HEIGHT};

    const UniValue confirmed{node.Call("scanblocks", Json("[\"start\"," + Objects() + ",null,null,null,{\"filter_false_positives\":true}]"))};
    EXPECT_EQ(confirmed["from_height"].getInt<int>(), 0);
    EXPECT_EQ(confirmed["to_height"].getInt<int>(), tip);
    EXPECT_TRUE(confirmed["completed"].get_bool());
    EXPECT_EQ(Relevant(confirmed), Hashes(want));
    EXPECT_EQ(confirmed.getKeys(), (std::vector<std::string>{"from_height", "to_height", "relevant_blocks", "completed"}));

    const std::vector<std::string> candidates{Relevant(node.Call("scanblocks", Json("[\"start\"," + Objects() + "]")))};
    for (const std::string& hash : Hashes(want)) EXPECT_NE(std::find(candidates.begin(), candidates.end(), hash), candidates.end());

    EXPECT_EQ(Scan(At(0), At(tip), /*confirm=*/true, /*range_size=*/7).write(), confirmed.write());

    const int spend{*spender_blocks.rbegin()};
    const UniValue one{node.Call("scanblocks", Json("[\"start\",[\"" + Raw(spender) + "\"]," + std::to_string(spend) + "," +
                                                    std::to_string(spend) + ",\"basic\",{\"filter_false_positives\":true}]"))};
    EXPECT_EQ(one["from_height"].getInt<int>(), spend);
    EXPECT_EQ(one["to_height"].getInt<int>(), spend);
    EXPECT_EQ(Relevant(one), Hashes({spend}));
    EXPECT_EQ(Relevant(node.Call("scanblocks", Json("[\"start\",[]]"))), std::vector<std::string>{});
}

// A confirmed scan reads each candidate's block and undo data: a candidate whose data is gone
// ends the call with the read's error, first the undo file removed, then the block file too,
// then the file pruned. Without confirmation the filters alone answer.
TEST_F(ScanBlocks, CandidateWithoutItsDataEndsAConfirmedScan)
{
    const fs::path blocks{node.DataDir() / "blocks"};
    ASSERT_TRUE(fs::exists(blocks / "blk00000.dat"));
    ASSERT_FALSE(fs::exists(blocks / "blk00001.dat"));
    const std::string confirmed{"[\"start\"," + Objects() + ",null,null,null,{\"filter_false_positives\":true}]"};
    const UniValue unconfirmed{node.Call("scanblocks", Json("[\"start\"," + Objects() + "]"))};
    ASSERT_TRUE(fs::remove(blocks / "rev00000.dat"));
    EXPECT_EQ(Answer(node, confirmed), Err(-1, "Can't read undo data from disk"));
    ASSERT_TRUE(fs::remove(blocks / "blk00000.dat"));
    EXPECT_EQ(Answer(node, confirmed), Err(-1, "Block not found on disk"));
    {
        std::lock_guard<RecursiveMutex> lock{cs_main};
        node.Chainman().m_blockman.PruneOneBlockFile(0);
        node.Chainman().m_blockman.m_have_pruned = true;
    }
    EXPECT_EQ(Answer(node, confirmed), Err(-1, "Block not available (pruned data)"));
    EXPECT_EQ(node.Call("scanblocks", Json("[\"start\"," + Objects() + "]")).write(), unconfirmed.write());
}

TEST_F(ScanBlocks, ArgumentErrors)
{
    const std::string tip{std::to_string(rpc_test::REFERENCE_HEIGHT)};
    const std::string above{std::to_string(rpc_test::REFERENCE_HEIGHT + 1)};
    const std::pair<std::string, std::string> rows[]{
        {"[\"begin\"]", Err(-8, "Invalid action 'begin'")},
        {"[\"start\",[],0,1,\"Basic\"]", Err(-5, "Unknown filtertype")},
        {"[\"start\",[],0,1,\"\"]", Err(-5, "Unknown filtertype")},
        {"[\"start\",[],-1]", Err(-1, "Invalid start_height")},
        {"[\"start\",[]," + above + "]", Err(-1, "Invalid start_height")},
        {"[\"start\",[],0,-1]", Err(-1, "Invalid stop_height")},
        {"[\"start\",[],0," + above + "]", Err(-1, "Invalid stop_height")},
        {"[\"start\",[],10,9]", Err(-1, "Invalid stop_height")},
    };
    for (const auto& [params, error] : rows) EXPECT_EQ(Answer(node, params), error) << params;
    EXPECT_EQ(Answer(node, "[\"status\"]"), "null");
    EXPECT_EQ(Answer(node, "[\"abort\"]"), "false");
}

TEST(ScanBlocksIndex, NoIndexAndAnIndexThatHasNotSynced)
{
    {
        const RpcTestNode node;
        EXPECT_EQ(Answer(node, "[\"start\",[]]"), Err(-1, "Index is not enabled for filtertype basic"));
    }
    rpc_test::IndexedNode indexed{{.coin_stats = false, .synced = false}};
    const UniValue result{indexed.node.Call("scanblocks", Json("[\"start\",[\"raw(51)\"],5,10]"))};
    EXPECT_EQ(result.write(), R"({"from_height":5,"to_height":10,"relevant_blocks":[],"completed":true})");
}

// With a scan parked at its interruption point before the first range (the third call: the
// expansion asks once for each of the two objects' one position): the status names the start
// height, a second start is refused, the abort ends the scan there, not completed; afterwards
// no scan runs.
TEST_F(ScanBlocks, StatusAndAbortWhileAScanRuns)
{
    NodeTestGate gate;
    int checks{0};
    node.m_context.rpc_interruption_point = [&] {
        if (++checks == 3) gate.Arrive();
    };
    std::future<UniValue> scan{std::async(std::launch::async, [&] { return node.Call("scanblocks", Json("[\"start\"," + Objects() + ",12]")); })};
    gate.WaitForArrivals();
    EXPECT_EQ(Answer(node, "[\"status\"]"), R"({"progress":0,"current_height":12})");
    EXPECT_EQ(Answer(node, "[\"start\",[]]"), Err(-8, "Scan already in progress, use action \"abort\" or \"status\""));
    EXPECT_EQ(Answer(node, "[\"abort\"]"), "true");
    gate.Open();
    const UniValue result{scan.get()};
    node.m_context.rpc_interruption_point = [] {};
    EXPECT_EQ(checks, 3);
    EXPECT_EQ(result.write(), R"({"from_height":12,"to_height":12,"relevant_blocks":[],"completed":false})");
    EXPECT_EQ(Answer(node, "[\"status\"]"), "null");
}

// The expansion of a long range asks the interruption point at each position: a shutdown
// ends it there with the interruption's error, and the slot is free again.
TEST_F(ScanBlocks, ShutdownEndsTheExpansionOfALongRange)
{
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(16, std::byte{3}));
    const std::string object{"{\"desc\":\"wpkh(" + EncodeExtPubKey(master.Neuter()) + "/0/*)\",\"range\":[0,99999]}"};
    int checks{0};
    node.m_context.rpc_interruption_point = [&] {
        if (++checks == 50) throw JSONRPCError(RPC_ERR_NOT_CONNECTED, "Shutting down");
    };
    EXPECT_EQ(Answer(node, "[\"start\",[" + object + "]]").substr(0, 80), Err(-9, "Shutting down"));
    node.m_context.rpc_interruption_point = [] {};
    EXPECT_EQ(checks, 50);
    EXPECT_EQ(Answer(node, "[\"status\"]"), "null");
}

// Several long objects: a stop (the interruption point's error) or an abort that comes while
// any of them is expanded ends the call at the position where it came, the stop with its error
// and the abort with a scan that did not complete, and a stop during the filter scan ends it at
// the block where it came; the slot is free again.
TEST_F(ScanBlocks, AStopOrAnAbortEndsTheExpansionOfEveryObject)
{
    CExtKey master;
    master.SetSeed(std::vector<std::byte>(16, std::byte{4}));
    const std::string xpub{EncodeExtPubKey(master.Neuter())};
    const int positions{2500};
    std::string objects{"["};
    for (int i = 0; i < 3; ++i) objects += strprintf("%s{\"desc\":\"wpkh(%s/%d/*)\",\"range\":[0,%d]}", i ? "," : "", xpub, i, positions - 1);
    objects += "]";
    const struct {
        const char* name;
        int at;
        bool abort;
    } rows[] = {
        {"a stop in the first object", 10, false},
        {"a stop in the second object", positions + 10, false},
        {"a stop at the third object's first position", 2 * positions + 1, false},
        {"an abort in the first object", 10, true},
        {"an abort in the third object", 2 * positions + 1200, true},
        // After the expansion: the look before the first range, then one at each block.
        {"a stop at a block of the filter scan", 3 * positions + 1 + 5, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        int checks{0};
        node.m_context.rpc_interruption_point = [&] {
            if (++checks != row.at) return;
            if (!row.abort) throw JSONRPCError(RPC_ERR_NOT_CONNECTED, "Shutting down");
            EXPECT_EQ(Answer(node, "[\"abort\"]"), "true");
        };
        const std::string answer{Answer(node, "[\"start\"," + objects + ",12]")};
        node.m_context.rpc_interruption_point = [] {};
        EXPECT_EQ(checks, row.at);
        if (row.abort) {
            EXPECT_EQ(answer, R"({"from_height":12,"to_height":12,"relevant_blocks":[],"completed":false})");
        } else {
            EXPECT_EQ(answer.substr(0, 80), Err(-9, "Shutting down"));
        }
        EXPECT_EQ(Answer(node, "[\"status\"]"), "null");
    }
}

// The needles hold each script once, across their table's growths, and find exactly those added
// (an empty script and prefixes of one among them).
TEST(FilterScanNeedlesTest, HoldEachScriptOnceAndFindExactlyThose)
{
    FilterScanNeedles needles;
    std::vector<std::vector<unsigned char>> added{{}, {0x51}, {0x51, 0x52}};
    for (uint32_t i = 0; i < 3000; ++i) added.push_back({0x00, 0x14, uint8_t(i), uint8_t(i >> 8)});
    for (int round = 0; round < 2; ++round) {
        for (const auto& script : added) needles.Add(script);
    }
    needles.Seal();
    EXPECT_EQ(needles.Views().size(), added.size());
    for (size_t i = 0; i < added.size(); ++i) {
        EXPECT_TRUE(std::ranges::equal(needles.Views()[i], added[i])) << i;
        EXPECT_TRUE(needles.Contains(added[i])) << i;
    }
    for (const std::vector<unsigned char>& other : std::vector<std::vector<unsigned char>>{{0x52}, {0x51, 0x52, 0x53}, {0x00, 0x14, 0xb8, 0x0b}, {0x00, 0x14}}) {
        EXPECT_FALSE(needles.Contains(other)) << HexStr(other);
    }
}

// A chain invalidated below the next range's end while the scan runs: the scan ends after the
// last range it scanned, not completed, with what that range found.
TEST_F(ScanBlocks, ChainBecomingShorterEndsTheScan)
{
    const int range{100};
    const int cut{150};
    int calls{0};
    const std::string cut_hash{At(cut).GetBlockHash().GetHex()};
    node.m_context.rpc_interruption_point = [&] {
        if (++calls == 2) node.Call("invalidateblock", Json("[\"" + cut_hash + "\"]"));
    };
    const UniValue result{Scan(At(0), At(rpc_test::REFERENCE_HEIGHT), /*confirm=*/true, range)};
    node.m_context.rpc_interruption_point = [] {};
    std::set<int> want;
    for (const int h : payee_blocks) {
        if (h <= range) want.insert(h);
    }
    for (const int h : spender_blocks) {
        if (h <= range) want.insert(h);
    }
    EXPECT_EQ(result["to_height"].getInt<int>(), range);
    EXPECT_FALSE(result["completed"].get_bool());
    EXPECT_EQ(Relevant(result), Hashes(want));
}

} // namespace rpc_scanblocks_tests
