#ifndef VORLENT_TEST_QT_UTIL_REAL_PAGES_H
#define VORLENT_TEST_QT_UTIL_REAL_PAGES_H

// What the page tests over real wallets read from the node beside the GUI: the pool mined into
// a block, the node's own commands (decodepsvt, analyzepsvt, invalidateblock) in the RPC table,
// and the sizes of a transaction computed here from its bytes.

#include <algorithm>
#include <consensus/validation.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <test/init/rpc_test_node.h>
#include <test/walletrpc/wallet_rpc_node.h>
#include <txmempool.h>
#include <util/time.h>

#include <vector>

namespace qt_test {

/** Mines one block holding everything in the node's pool (parents first), timed from now on,
 *  and waits until the node's wallets have seen it. */
inline void RealPagesMinePool(walletrpc_test::WalletRpcNode& node)
{
    std::vector<CTransactionRef> txs;
    for (const TxMempoolInfo& info : node.Pool().infoAll()) txs.push_back(info.tx);
    test_chain::BlockOptions opts;
    opts.time = static_cast<uint32_t>(std::max<int64_t>(GetTime(), node.Tip()->GetBlockTime() + 1));
    node.MineAndSubmit(txs, opts);
    for (const auto& wallet : wallet::GetWallets(node.Context())) wallet->BlockUntilSyncedToCurrentChain();
}

//! The node's own commands beside the wallet's in the process's RPC table.
inline void RealPagesNodeCommands()
{
    rpc_test::RpcTestNode::RegisterCommands();
}

//! The virtual size of a transaction from its two serialisations: weight / 4, rounded up.
inline int64_t RealPagesVsize(const CTransaction& tx)
{
    const int64_t stripped = ::GetSerializeSize(SER_NO_WITNESS(tx));
    const int64_t whole = ::GetSerializeSize(SER_WITH_WITNESS(tx));
    return (stripped * 3 + whole + 3) / 4;
}

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_REAL_PAGES_H
