#ifndef VORLENT_TEST_NET_PEERMAN_LONG_CHAIN_H
#define VORLENT_TEST_NET_PEERMAN_LONG_CHAIN_H

// The chain of the stall rows, mined once a process for every file that needs it.

#include <test/net/peerman_test_util.h>
#include <test/node/util/chain_builder.h>

namespace peerman_test {

inline constexpr int STALL_CHAIN_HEIGHT{1100};

/** 1,100 empty blocks: more than a download window above the genesis block. */
inline const test_chain::TestChainBuilder& LongEmptyChain()
{
    static const test_chain::TestChainBuilder builder{[] {
        transport_test::SetupProcess();
        test_chain::TestChainBuilder b{SharedChain().Params()};
        b.MineEmpty(STALL_CHAIN_HEIGHT);
        return b;
    }()};
    return builder;
}

} // namespace peerman_test

#endif // VORLENT_TEST_NET_PEERMAN_LONG_CHAIN_H
