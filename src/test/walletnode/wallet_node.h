#ifndef VORLENT_TEST_WALLETNODE_WALLET_NODE_H
#define VORLENT_TEST_WALLETNODE_WALLET_NODE_H

// A node for the wallet's chain-facing tests: the service node (LevelDB coins, block files,
// validation signals on the scheduler thread, a real pool) with the real chain interface and
// wallets on real SQLite files under its data directory.

#include <common/args.h>
#include <interfaces/chain.h>
#include <test/init/service_node.h>
#include <tinyformat.h>
#include <util/translation.h>
#include <wallet/db.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace walletnode_test {

/** How a wallet of the fixture is made. */
struct WalletOptions {
    std::string name{"w"};
    uint64_t flags{wallet::WALLET_FLAG_DESCRIPTORS};
    //! Keys or scripts each manager derives ahead; small, so that set-up stays quick.
    int64_t lookahead{20};
    //! The chain interface the wallet is made on; the node's own when null.
    interfaces::Chain* chain{nullptr};
};

/**
 * The service node with its chain interface (`Chain()`) and a descriptor wallet (`Wallet()`,
 * seeded: eight active managers) made at construction. More wallets come from `NewWallet`,
 * and a wallet file is opened and loaded again with `ReloadWallet`. Each wallet is attached
 * to `Chain()`; its last processed block is the node's tip when it was made. Wallets go
 * before the node.
 */
class WalletNode : public service_test::ServiceNode
{
public:
    explicit WalletNode(const WalletOptions& options = {}, bool with_pool = true, bool submit_chain = true)
        : ServiceNode(with_pool, submit_chain), m_chain{MakeChain()}
    {
        m_wallet = NewWallet(options);
    }
    //! The node and its chain interface without a wallet of the fixture's own (no `Wallet()`).
    struct NoWallet {};
    explicit WalletNode(NoWallet, bool with_pool = true, bool submit_chain = true, const fs::path* datadir = nullptr)
        : ServiceNode(with_pool, submit_chain, datadir), m_chain{MakeChain()} {}
    ~WalletNode() { m_wallet.reset(); }

    interfaces::Chain& Chain() { return *m_chain; }
    wallet::CWallet& Wallet() { return *m_wallet; }

    fs::path WalletPath(const std::string& name) const { return DataDir() / "regtest" / "wallets" / name; }

    /** A new wallet file: flags written, managers set up unless the flags make it blank or
     *  keyless (descriptor managers from a fresh seed, or the legacy manager with its seed). */
    std::shared_ptr<wallet::CWallet> NewWallet(const WalletOptions& options)
    {
        auto wallet = std::make_shared<wallet::CWallet>(options.chain ? options.chain : m_chain.get(), options.name, OpenDatabase(options.name));
        wallet->m_keypool_lookahead = options.lookahead;
        wallet->InitWalletFlags(options.flags);
        const bool keyless{wallet->IsWalletFlagSet(wallet::WALLET_FLAG_BLANK_WALLET | wallet::WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        if (wallet->IsLegacy()) {
            wallet->SetMinVersion(wallet::FEATURE_LATEST);
            wallet->SetupLegacyScriptPubKeyMan();
            // A new manager can already make plain keys; the HD seed is forced in.
            if (!keyless) EXPECT_TRUE(wallet->GetLegacyScriptPubKeyMan()->SetupGeneration(/*force=*/true));
        } else if (!keyless || wallet->IsWalletFlagSet(wallet::WALLET_FLAG_EXTERNAL_SIGNER)) {
            wallet->SetupDescriptorScriptPubKeyMans();
        }
        AtTip(*wallet);
        return wallet;
    }

    /** The wallet file of the name opened again and loaded; the load's code in `result`. */
    std::shared_ptr<wallet::CWallet> ReloadWallet(const std::string& name, int64_t lookahead, wallet::DBErrors& result)
    {
        auto wallet = std::make_shared<wallet::CWallet>(m_chain.get(), name, OpenDatabase(name));
        wallet->m_keypool_lookahead = lookahead;
        result = wallet::WalletBatch(wallet->GetDatabase()).LoadWallet(wallet.get());
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        AtTip(*wallet);
        return wallet;
    }

    /** Overwrites the header bytes of the block in its file (the caller flushed the files):
     *  no read of it succeeds any more. */
    void DamageBlockInFile(const CBlockIndex& block)
    {
        std::optional<fs::path> file;
        for (const auto& entry : fs::recursive_directory_iterator(DataDir())) {
            if (entry.path().filename() == fs::PathFromString(strprintf("blk%05u.dat", block.nFile))) file = entry.path();
        }
        ASSERT_TRUE(file);
        std::fstream out{fs::PathToString(*file), std::ios::in | std::ios::out | std::ios::binary};
        out.seekp(block.GetDataPos().nPos);
        const std::string zeros(80, '\0');
        out.write(zeros.data(), zeros.size());
    }

    /** Replaces the fixture's own wallet by a reload of its file (the old one goes first). */
    void ReloadOwnWallet()
    {
        const std::string name{m_wallet->GetName()};
        const int64_t lookahead{m_wallet->m_keypool_lookahead};
        m_wallet.reset();
        wallet::DBErrors result;
        m_wallet = ReloadWallet(name, lookahead, result);
        EXPECT_EQ(result, wallet::DBErrors::LOADED);
    }

private:
    std::unique_ptr<wallet::WalletDatabase> OpenDatabase(const std::string& name)
    {
        wallet::DatabaseOptions options;
        // The tests read the file back, not its durability.
        options.unsafe_sync = true;
        wallet::DatabaseStatus status;
        bilingual_str error;
        auto db = wallet::MakeSQLiteDatabase(WalletPath(name), options, status, error);
        EXPECT_TRUE(db) << error.original;
        return db;
    }

    void AtTip(wallet::CWallet& wallet) EXCLUSIVE_LOCKS_REQUIRED(wallet.m_wallet_mutex)
    {
        const std::optional<int> height{m_chain->getHeight()};
        wallet.m_last_block_processed_height = height.value_or(-1);
        wallet.m_last_block_processed_hash = height ? m_chain->getBlockHash(*height) : uint256{};
    }

    std::unique_ptr<interfaces::Chain> m_chain;
    std::shared_ptr<wallet::CWallet> m_wallet;
};

/** The node's wallets directory as -walletdir, with small key pools, while it lives: for tests
 *  that load wallets by name. */
class NodeWalletsDir
{
public:
    explicit NodeWalletsDir(WalletNode& node) : m_dir{node.DataDir() / "regtest" / "wallets"}
    {
        node.m_args.ForceSetArg("-keypool", "20");
        fs::create_directories(m_dir);
        gArgs.ForceSetArg("-walletdir", fs::PathToString(m_dir));
        gArgs.ClearPathCache();
    }
    ~NodeWalletsDir()
    {
        gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("walletdir"); });
        gArgs.ClearPathCache();
    }
    NodeWalletsDir(const NodeWalletsDir&) = delete;
    NodeWalletsDir& operator=(const NodeWalletsDir&) = delete;

    const fs::path& Path() const { return m_dir; }

private:
    const fs::path m_dir;
};

} // namespace walletnode_test

#endif // VORLENT_TEST_WALLETNODE_WALLET_NODE_H
