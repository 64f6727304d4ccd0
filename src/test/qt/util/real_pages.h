#ifndef VORLENT_TEST_QT_UTIL_REAL_PAGES_H
#define VORLENT_TEST_QT_UTIL_REAL_PAGES_H

// What the page tests over real wallets read from the node beside the GUI: the pool mined into
// a block, the node's own commands (decodepsvt, analyzepsvt, invalidateblock) in the RPC table,
// and the sizes of a transaction computed here from its bytes.

#include <consensus/validation.h>
#include <key.h>
#include <key_io.h>
#include <primitives/transaction.h>
#include <serialize.h>
#include <streams.h>
#include <test/init/rpc_test_node.h>
#include <test/util/signer_script.h>
#include <test/walletrpc/wallet_rpc_node.h>
#include <txmempool.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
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

//! The flags of a wallet whose keys are on a signing device.
inline constexpr uint64_t REAL_PAGES_DEVICE_FLAGS{wallet::WALLET_FLAG_DESCRIPTORS | wallet::WALLET_FLAG_EXTERNAL_SIGNER |
                                                  wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS};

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

/** A signing device behind the landed signer script: its master key from a fixed seed, one
 *  device enumerated, and account 0's native segwit descriptors handed out. The wallet runs
 *  the script as its -signer command; Setup() once the node is made. */
struct RealPagesDevice {
    test_util::SignerScript script;
    CExtKey master;
    std::string fingerprint;

    /** The keys and the replies, once the node's signing context exists (the script's command
     *  goes into the node's options before). */
    void Setup()
    {
        master.SetSeed(std::vector<std::byte>(32, std::byte{0x3c}));
        const CKeyID id{master.key.GetPubKey().GetID()};
        fingerprint = HexStr(Span<const unsigned char>{id.begin(), 4});
        script.Reply("enumerate", "[{\"fingerprint\": \"" + fingerprint + "\", \"model\": \"test device\"}]");
        script.Reply("getdescriptors", "{\"receive\": [\"" + Descriptor(false) + "\"], \"internal\": [\"" + Descriptor(true) + "\"]}");
    }
    CExtKey Derive(const std::vector<uint32_t>& path) const
    {
        CExtKey key{master};
        for (const uint32_t step : path) {
            CExtKey child;
            EXPECT_TRUE(key.Derive(child, step));
            key = child;
        }
        return key;
    }
    std::string Descriptor(bool internal) const
    {
        const CExtKey account{Derive({0x80000054u, 0x80000001u, 0x80000000u})};
        return "wpkh([" + fingerprint + "/84h/1h/0h]" + EncodeExtPubKey(account.Neuter()) + (internal ? "/1/*)" : "/0/*)");
    }
    //! The receiving address of index i, derived here from the master key.
    std::string Address(uint32_t i) const
    {
        return EncodeDestination(WitnessV0KeyHash(Derive({0x80000054u, 0x80000001u, 0x80000000u, 0, i}).key.GetPubKey()));
    }
};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_REAL_PAGES_H
