#ifndef VORLENT_TEST_NODE_UTIL_CHAINSTATE_TEST_H
#define VORLENT_TEST_NODE_UTIL_CHAINSTATE_TEST_H

#include <test/node/util/regtest_chainman.h>

#include <gtest/gtest.h>

namespace test_chain {
/** A regtest chainstate manager whose scripts the test parameter's number of workers checks,
 *  for a test whose own SetUp makes the chainstate. */
class ChainstateTest : public ::testing::TestWithParam<int>, protected RegtestChainman
{
protected:
    ChainstateTest() : RegtestChainman{GetParam()} {}
};
} // namespace test_chain

#endif // VORLENT_TEST_NODE_UTIL_CHAINSTATE_TEST_H
