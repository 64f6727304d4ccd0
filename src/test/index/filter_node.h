#ifndef VORLENT_TEST_INDEX_FILTER_NODE_H
#define VORLENT_TEST_INDEX_FILTER_NODE_H

// A test node offering block filters from the real filter index, shared by the serving tests
// and the serving benchmark.

#include <blockfilter.h>
#include <common/args.h>
#include <index/blockfilterindex.h>
#include <interfaces/chain.h>
#include <node/context.h>
#include <node/warnings.h>
#include <streams.h>
#include <test/index/index_fixture.h>
#include <test/net/peerman_test_util.h>
#include <util/signalinterrupt.h>
#include <util/time.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace filter_test {

inline constexpr int FILTER_CHAIN_HEIGHT{2000};

/** 2,000 empty blocks, mined once per binary. */
inline const test_chain::TestChainBuilder& FilterChain()
{
    static const test_chain::TestChainBuilder builder{[] {
        test_chain::TestChainBuilder b{peerman_test::SharedChain().Params()};
        b.MineEmpty(FILTER_CHAIN_HEIGHT);
        return b;
    }()};
    return builder;
}

/** The arguments serialised one after the other. */
template <typename... Args>
std::string Ser(const Args&... args)
{
    DataStream s;
    ((s << args), ...);
    return s.str();
}

/** A node offering block filters and, once made, the filter index over its chain. */
class FilterNode
{
public:
    explicit FilterNode(const std::vector<std::shared_ptr<const CBlock>>& blocks, uint64_t seed)
    {
        peerman_test::NodeSetup setup;
        setup.shared_blocks = 0;
        setup.check_block_index = false;
        node = std::make_unique<peerman_test::TestPeerNode>("127.0.0.1", seed, PeerManager::Options{},
                                                            static_cast<ServiceFlags>(peerman_test::V1_SERVICES | NODE_COMPACT_FILTERS),
                                                            NetPermissionFlags::None, setup);
        if (!blocks.empty()) SetMockTime(blocks.back()->GetBlockTime() + 60);
        for (const auto& block : blocks) node->PlaceBlock(*block);
        gArgs.ForceSetArg("-datadir", fs::PathToString(node->m_dir.path()));
        gArgs.ClearPathCache();
    }
    ~FilterNode()
    {
        DestroyAllBlockFilterIndexes();
        node->TakeBack(m_context);
        node.reset();
        gArgs.LockSettings([](common::Settings& settings) { settings.forced_values.erase("datadir"); });
        gArgs.ClearPathCache();
        SetMockTime(0);
    }
    FilterNode(const FilterNode&) = delete;
    FilterNode& operator=(const FilterNode&) = delete;

    /** The filter index over the node's chain, registered; synced when asked. */
    BlockFilterIndex& MakeIndex(bool sync)
    {
        // The chain interface reads the node's chainstate manager and signals from a context.
        node->LendTo(m_context);
        m_context.shutdown = &m_shutdown;
        m_context.warnings = std::make_unique<node::Warnings>();
        EXPECT_TRUE(InitBlockFilterIndex([this] { return interfaces::MakeChain(m_context); }, BlockFilterType::BASIC, 1 << 20, true));
        BlockFilterIndex& index{*GetBlockFilterIndex(BlockFilterType::BASIC)};
        EXPECT_TRUE(index.Init());
        if (sync) index_test::SyncToEnd(index);
        return index;
    }
    /** A raw v1 client from 127.0.0.last, past the handshake, and its id at the node (-1 when
     *  the handshake failed). */
    std::pair<std::unique_ptr<peerman_test::WirePeer>, NodeId> Client(int last)
    {
        auto peer = std::make_unique<peerman_test::WirePeer>(strprintf("127.0.0.%d", last), *node);
        CNode* in = peerman_test::RawHandshake(*node, *peer);
        return {std::move(peer), in ? in->GetId() : -1};
    }
    /** Whether the node answered a ping sent after everything the peer sent before. */
    bool Sync(peerman_test::WirePeer& peer)
    {
        peer.Reader().Clear();
        peer.Send("ping", Ser(uint64_t{3}));
        return peerman_test::Await(*node, peer, "pong");
    }
    /** The active chain's entry at the height. */
    const CBlockIndex* At(int height) const
    {
        const std::lock_guard lock{cs_main};
        return node->m_cs->m_chain[height];
    }

    std::unique_ptr<peerman_test::TestPeerNode> node;

private:
    node::NodeContext m_context;
    util::SignalInterrupt m_shutdown;
};

} // namespace filter_test

#endif // VORLENT_TEST_INDEX_FILTER_NODE_H
