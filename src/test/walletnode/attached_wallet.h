#ifndef VORLENT_TEST_WALLETNODE_ATTACHED_WALLET_H
#define VORLENT_TEST_WALLETNODE_ATTACHED_WALLET_H

// Wallets made as the node makes them: CWallet::Create on a real SQLite file, attached to a
// chain interface of the node (the real one, or a forwarding one of the test), so that every
// event reaches them from validation and the pool.

#include <test/walletnode/forward_chain.h>
#include <test/walletnode/wallet_node.h>
#include <test/wallet/util/wallet_test_util.h>

#include <consensus/amount.h>
#include <key_io.h>
#include <script/interpreter.h>
#include <util/translation.h>
#include <util/time.h>
#include <validation.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace walletnode_test {

/** The node's chain that counts the broadcasts and block reads asked of it. */
class CountingChain : public ForwardChain
{
public:
    using ForwardChain::ForwardChain;
    std::atomic<int> m_broadcasts{0};
    std::atomic<int> m_block_reads{0};

    bool broadcastTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay, std::string& err_string) override
    {
        ++m_broadcasts;
        return ForwardChain::broadcastTransaction(tx, max_tx_fee, relay, err_string);
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& block) override
    {
        if (block.m_data) ++m_block_reads;
        return ForwardChain::findBlock(hash, block);
    }
};

/** A wallet context over the node's arguments (small key pools) and a chain. */
class Attacher
{
public:
    explicit Attacher(WalletNode& node, interfaces::Chain* chain) : m_node{node}
    {
        m_context.chain = chain;
        m_context.args = &node.m_args;
        node.m_args.ForceSetArg("-keypool", "20");
    }

    wallet::WalletContext& Context() { return m_context; }

    /** Create on the named file (made when absent); null with the error otherwise. A new
     *  wallet's keys are born with the chain's first block unless `now`: the wallet skips
     *  blocks older than its keys, and the builder's blocks carry times of long ago. */
    std::shared_ptr<wallet::CWallet> Create(const std::string& name, uint64_t flags = wallet::WALLET_FLAG_DESCRIPTORS, bool now = false)
    {
        m_error = {};
        m_warnings.clear();
        if (!now) SetMockTime(m_node.m_builder.Genesis().nTime);
        auto wallet = wallet::CWallet::Create(m_context, name, wallet_test::UnsyncedFileDatabase(m_node.WalletPath(name)), flags, m_error, m_warnings);
        SetMockTime(0);
        m_node.SyncEvents();
        return wallet;
    }

    /** Drops the chain registration and the last reference: the wallet flushes and goes. */
    static void Release(std::shared_ptr<wallet::CWallet>& wallet, WalletNode& node)
    {
        wallet->m_chain_handler.reset();
        node.SyncEvents();
        EXPECT_EQ(wallet.use_count(), 1);
        wallet.reset();
    }

    bilingual_str m_error;
    std::vector<bilingual_str> m_warnings;

private:
    WalletNode& m_node;
    wallet::WalletContext m_context;
};

/** The output script of a new receiving address of the type. */
inline CScript NewScript(wallet::CWallet& wallet, OutputType type = OutputType::BECH32)
{
    const auto dest = wallet.GetNewDestination(type, "");
    EXPECT_TRUE(dest);
    return GetScriptForDestination(*dest);
}

/** A mined block on the node whose one transaction spends the coinbase at the height into
 *  outputs of these values to the scripts; the transaction. */
inline CTransactionRef PayAndMine(WalletNode& node, int coinbase_height, const std::vector<std::pair<CScript, CAmount>>& outputs)
{
    std::vector<test_chain::OutputSpec> specs;
    for (const auto& [script, value] : outputs) specs.push_back({test_chain::OutputKind::UNKNOWN, value, 0, {}, script});
    const CTransactionRef tx = node.m_builder.Spend(node.m_builder.CoinbaseOutputs(coinbase_height), specs);
    node.MineAndSubmit({tx});
    return tx;
}

/** Whether every input of the signed transaction verifies against the outputs it spends. */
inline bool InputsVerify(const CMutableTransaction& mtx, const std::vector<CTxOut>& spent)
{
    PrecomputedTransactionData txdata;
    txdata.Init(mtx, std::vector<CTxOut>{spent});
    for (unsigned int i = 0; i < mtx.vin.size(); ++i) {
        const MutableTransactionSignatureChecker checker(&mtx, i, spent[i].nValue, txdata, MissingDataBehavior::FAIL);
        if (!VerifyScript(mtx.vin[i].scriptSig, spent[i].scriptPubKey, &mtx.vin[i].scriptWitness, STANDARD_SCRIPT_VERIFY_FLAGS, checker)) return false;
    }
    return true;
}

} // namespace walletnode_test

#endif // VORLENT_TEST_WALLETNODE_ATTACHED_WALLET_H
