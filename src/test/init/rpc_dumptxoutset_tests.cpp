// dumptxoutset on a node over the reference chain at height 299, the height of a snapshot row:
// the file equals the test writer's byte for byte, the paths it names, a second dump to a
// temporary path in use, a file that appears at the final path while a dump runs, a write that
// fails only at the last flush, and a dump ended by the RPC stop.
#include <test/init/init_test_util.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>
#include <test/node/node_test_gate.h>
#include <test/node/util/snapshot_writer.h>
#include <test/util/file_size_limit.h>

#include <rpc/server.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

namespace rpc_dumptxoutset_tests {
using rpc_test::Err;
using rpc_test::Json;
using rpc_test::RpcTestNode;

/** The answer of a call of the command as JSON: the result, or the error object. */
std::string Answer(const RpcTestNode& node, const std::string& params) { return rpc_test::Answer(node, "dumptxoutset", params); }

std::string Quoted(const std::string& s) { return "[\"" + s + "\"]"; }

std::string Bytes(const fs::path& path)
{
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

/** The reference chain's node with its tip moved back to 299. */
class DumpAt299 : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string hash;
        {
            std::lock_guard<RecursiveMutex> lock{cs_main};
            hash = node.Chainman().ActiveChain()[300]->GetBlockHash().GetHex();
        }
        node.Call("invalidateblock", Json(Quoted(hash)));
        ASSERT_EQ(node.Tip()->nHeight, 299);
        // The network's directory, which a node's start-up makes.
        datadir = gArgs.GetDataDir(/*net_specific=*/true);
        fs::create_directories(datadir);
    }

    RpcTestNode node;
    fs::path datadir;
};

// The file and the result equal what the test writer makes of the same chainstate, and the
// set's hash is the one the chain parameters hold for 299; relative and absolute paths, a
// second dump to an existing file, the data directory itself and a missing directory.
TEST_F(DumpAt299, FileResultAndPaths)
{
    const std::string answer{Answer(node, Quoted("utxo.dat"))};
    const UniValue result{Json(answer)};
    ASSERT_FALSE(result["path"].isNull()) << answer;
    const fs::path written{datadir / "utxo.dat"};
    const fs::path reference{datadir / "reference.dat"};
    const test_chain::SnapshotWritten want{test_chain::WriteChainstateSnapshot(node.ActiveChainstate(), reference)};
    EXPECT_EQ(Bytes(written), Bytes(reference));
    EXPECT_FALSE(fs::exists(datadir / "utxo.dat.incomplete"));
    const auto row{node.Params().SnapshotForHeight(299)};
    ASSERT_TRUE(row);
    UniValue expected{UniValue::VType::Object};
    expected.pushKV("coins_written", want.coins_written);
    expected.pushKV("base_hash", want.base_hash.GetHex());
    expected.pushKV("base_height", 299);
    expected.pushKV("path", fs::PathToString(written));
    expected.pushKV("txoutset_hash", row->utxo_set_hash.GetHex());
    expected.pushKV("nchaintx", row->chain_tx_count);
    EXPECT_EQ(result.write(), expected.write());
    EXPECT_EQ(want.txoutset_hash, row->utxo_set_hash);

    const std::string before{Bytes(written)};
    EXPECT_EQ(Answer(node, Quoted("utxo.dat")),
              Err(-8, fs::PathToString(written) + " already exists. If you are sure this is what you want, move it out of the way first"));
    EXPECT_EQ(Bytes(written), before);
    EXPECT_EQ(Answer(node, Quoted("")),
              Err(-8, fs::PathToString(datadir) + " already exists. If you are sure this is what you want, move it out of the way first"));
    EXPECT_EQ(Answer(node, Quoted("none/utxo.dat")),
              Err(-8, "Couldn't open file " + fs::PathToString(datadir / "none" / "utxo.dat.incomplete") + " for writing."));

    const test_util::TempDir elsewhere;
    const fs::path absolute{elsewhere.path() / "abs.dat"};
    EXPECT_EQ(node.Call("dumptxoutset", Json(Quoted(fs::PathToString(absolute))))["path"].get_str(), fs::PathToString(absolute));
    EXPECT_EQ(Bytes(absolute), before);
}

// With a dump parked in its write phase, a second dump to the same temporary path fails at
// once; a file created at the final path meanwhile survives byte for byte, the first dump
// fails with the "already exists" text and keeps its complete temporary file.
TEST_F(DumpAt299, ConcurrentDumpAndAFileAppearingAtTheFinalPath)
{
    const uint64_t coins{node.Call("gettxoutsetinfo", Json("[\"none\"]"))["txouts"].getInt<uint64_t>()};
    NodeTestGate gate;
    uint64_t calls{0};
    // The statistics walk calls once per coin; the next call is the writer's first, made
    // without cs_main.
    node.m_context.rpc_interruption_point = [&] {
        if (++calls == coins + 1) gate.Arrive();
    };
    std::future<std::string> first{std::async(std::launch::async, [&] { return Answer(node, Quoted("race.dat")); })};
    gate.WaitForArrivals();
    const fs::path temp{datadir / "race.dat.incomplete"};
    EXPECT_EQ(Answer(node, Quoted("race.dat")), Err(-8, "Couldn't open file " + fs::PathToString(temp) + " for writing."));
    const fs::path final_path{datadir / "race.dat"};
    std::ofstream{final_path, std::ios::binary} << "someone else's file";
    gate.Open();
    EXPECT_EQ(first.get(),
              Err(-8, fs::PathToString(final_path) + " already exists. If you are sure this is what you want, move it out of the way first"));
    EXPECT_EQ(Bytes(final_path), "someone else's file");
    node.m_context.rpc_interruption_point = [] {};
    const fs::path reference{datadir / "reference.dat"};
    test_chain::WriteChainstateSnapshot(node.ActiveChainstate(), reference);
    EXPECT_EQ(Bytes(temp), Bytes(reference));
}

// The RPC stop ends a dump in its write phase: only the temporary file is left, and the next
// dump to the same name overwrites it.
TEST_F(DumpAt299, StoppedDumpLeavesOnlyTheTemporaryFile)
{
    const uint64_t coins{node.Call("gettxoutsetinfo", Json("[\"none\"]"))["txouts"].getInt<uint64_t>()};
    uint64_t calls{0};
    node.m_context.rpc_interruption_point = [&] {
        if (++calls > coins) RpcInterruptionPoint();
    };
    EXPECT_EQ(Answer(node, Quoted("stop.dat")), Err(-9, "Shutting down"));
    EXPECT_FALSE(fs::exists(datadir / "stop.dat"));
    EXPECT_TRUE(fs::exists(datadir / "stop.dat.incomplete"));
    node.m_context.rpc_interruption_point = [] {};
    EXPECT_EQ(node.Call("dumptxoutset", Json(Quoted("stop.dat")))["base_height"].getInt<int>(), 299);
    EXPECT_TRUE(fs::exists(datadir / "stop.dat"));
    EXPECT_FALSE(fs::exists(datadir / "stop.dat.incomplete"));
}

// A child whose files may not reach the size of the dump: the last buffer fails to go out, and
// the dump fails with no final file.
TEST(RpcDumpTxOutSet, WriteFailingAtTheLastFlushLeavesNoFinalFile)
{
    const init_test::ChildResult child = init_test::RunInChild([](int) -> std::string {
        RpcTestNode node;
        const fs::path datadir{gArgs.GetDataDir(/*net_specific=*/true)};
        fs::create_directories(datadir);
        node.Call("dumptxoutset", Json(Quoted("full.dat")));
        const auto size{std::filesystem::file_size(datadir / "full.dat")};
        if (!test_util::LimitFileSize(size - 1)) return "no limit";
        const std::string answer{Answer(node, Quoted("short.dat"))};
        test_util::LiftFileSizeLimit();
        if (fs::exists(datadir / "short.dat")) return "final file written: " + answer;
        return UniValue{}.read(answer) ? answer : "not JSON: " + answer;
    });
    ASSERT_TRUE(child.exited);
    UniValue error;
    ASSERT_TRUE(error.read(child.report)) << child.report;
    ASSERT_TRUE(error.isObject()) << child.report;
    EXPECT_EQ(error["code"].getInt<int>(), -1) << child.report;
}

} // namespace rpc_dumptxoutset_tests
