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

#include <filesystem>
#include <memory>
#include <string>

namespace rpc_test {

/** Which indexes run, and whether they are synced (on disk) or fresh (in memory, the first
 *  sync not started). */
struct IndexOptions {
    bool coin_stats{true};
    bool block_filter{true};
    bool synced{true};
};

/** The indexes of the options over the node's chain, initialised; stopped and gone with this
 *  object. `files`, when not empty, holds synced index files to start from. */
class NodeIndexes
{
public:
    NodeIndexes(RpcTestNode& node, IndexOptions options, const fs::path& files = {}) : m_node{node}, m_options{options}
    {
        if (!files.empty()) {
            AutoFile f{fsbridge::fopen(files, "rb")};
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

/** Both indexes synced over the reference chain, made once a build: a file of the index
 *  directory. Called while no node lives (the maker is a node of its own). */
inline fs::path SyncedIndexFiles()
{
    const std::string name{"rpc_reference_indexes_" + fs::PathToString(std::filesystem::read_symlink("/proc/self/exe").filename())};
    return test_chain::BuiltOnce(name, [](AutoFile& out) {
        RpcTestNode maker;
        // Synced from nothing, and closed before their files are read.
        { NodeIndexes made{maker, IndexOptions{}}; }
        WriteDirectory(out, gArgs.GetDataDir(/*net_specific=*/true) / "indexes");
    });
}

/** A node over the reference chain with the indexes of the options. */
class IndexedNode
{
public:
    explicit IndexedNode(IndexOptions options = {})
        : m_files{options.synced ? SyncedIndexFiles() : fs::path{}}, m_indexes{node, options, m_files}
    {
    }

private:
    fs::path m_files;

public:
    RpcTestNode node;

private:
    NodeIndexes m_indexes;
};

} // namespace rpc_test

#endif // VORLENT_TEST_INIT_RPC_INDEX_NODE_H
