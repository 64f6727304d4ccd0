#ifndef VORLENT_TEST_INIT_RPC_INDEX_NODE_H
#define VORLENT_TEST_INIT_RPC_INDEX_NODE_H

// The process's coin statistics and basic filter indexes over an RPC test node's chain. The
// reference chain's synced index files are made once a build (a sync takes seconds under the
// sanitizers) and copied into each node that asks for them.

#include <test/index/index_fixture.h>
#include <test/init/rpc_test_node.h>
#include <test/node/util/built_once.h>

#include <index/blockfilterindex.h>
#include <index/coinstatsindex.h>
#include <interfaces/chain.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace rpc_test {

/** Which indexes run, and whether they are synced (on disk) or fresh (in memory, the first
 *  sync not started). */
struct IndexOptions {
    bool coin_stats{true};
    bool block_filter{true};
    bool synced{true};
};

/** The indexes of the options over the node's chain, initialised; stopped and gone with this
 *  object. `files` holds synced index files to start from, each of one index's directory. */
class NodeIndexes
{
public:
    NodeIndexes(RpcTestNode& node, IndexOptions options, const std::vector<fs::path>& files = {}) : m_node{node}, m_options{options}
    {
        for (const fs::path& file : files) {
            AutoFile f{fsbridge::fopen(file, "rb")};
            ReadDirectory(f, gArgs.GetDataDir(/*net_specific=*/true) / "indexes");
        }
        // Synced indexes keep their files on disk, where the made ones are copied to.
        const bool on_disk{options.synced};
        if (m_options.coin_stats) {
            g_coin_stats_index = std::make_unique<CoinStatsIndex>(interfaces::MakeChain(node.m_context), /*n_cache_size=*/1 << 20, !on_disk);
            EXPECT_TRUE(g_coin_stats_index->Init());
        }
        if (m_options.block_filter) {
            EXPECT_TRUE(InitBlockFilterIndex([&node] { return interfaces::MakeChain(node.m_context); }, BlockFilterType::BASIC, 1 << 20,
                                             !on_disk));
            EXPECT_TRUE(Filters()->Init());
        }
        if (options.synced) {
            if (m_options.coin_stats) index_test::SyncToEnd(*g_coin_stats_index);
            if (m_options.block_filter) index_test::SyncToEnd(*Filters());
        }
    }
    ~NodeIndexes()
    {
        if (g_coin_stats_index) g_coin_stats_index->Stop();
        ForEachBlockFilterIndex([](BlockFilterIndex& index) { index.Stop(); });
        // A callback already running (a flush the commands caused) ends before the index goes.
        m_node.SyncEvents();
        g_coin_stats_index.reset();
        DestroyAllBlockFilterIndexes();
    }
    NodeIndexes(const NodeIndexes&) = delete;
    NodeIndexes& operator=(const NodeIndexes&) = delete;

    static BlockFilterIndex* Filters() { return GetBlockFilterIndex(BlockFilterType::BASIC); }

private:
    RpcTestNode& m_node;
    IndexOptions m_options;
};

/** The indexes of the options synced over the reference chain, made once a build: a file of
 *  the index directory for each, so that a test of one index never waits for the other's sync
 *  (the coin statistics take most of the time, a digest per block). Called while no node lives
 *  (the maker is a node of its own). */
inline std::vector<fs::path> SyncedIndexFiles(IndexOptions options = {})
{
    const auto made = [](const std::string& name, IndexOptions only) {
        return test_chain::BuiltOnce(name, [only](AutoFile& out) {
            RpcTestNode maker;
            // Synced from nothing, and closed before their files are read.
            { NodeIndexes synced{maker, only}; }
            WriteDirectory(out, gArgs.GetDataDir(/*net_specific=*/true) / "indexes");
        }, test_chain::MadeFor::EVERY_BINARY);
    };
    std::vector<fs::path> files;
    if (options.coin_stats) files.push_back(made("rpc_reference_coinstats", {.coin_stats = true, .block_filter = false}));
    if (options.block_filter) files.push_back(made("rpc_reference_filters", {.coin_stats = false, .block_filter = true}));
    return files;
}

/** A node over the reference chain with the indexes of the options. */
class IndexedNode
{
public:
    explicit IndexedNode(IndexOptions options = {})
        : m_files{options.synced ? SyncedIndexFiles(options) : std::vector<fs::path>{}}, m_indexes{node, options, m_files}
    {
    }

private:
    std::vector<fs::path> m_files;

public:
    RpcTestNode node;

private:
    NodeIndexes m_indexes;
};

} // namespace rpc_test

#endif // VORLENT_TEST_INIT_RPC_INDEX_NODE_H
