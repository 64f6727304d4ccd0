// Loads refused after the records were read (options, another chain, pruned blocks): the
// refusal keeps its text, and every file of the wallet's directory stays byte for byte as it
// was, for descriptor (SQLite) and legacy (Berkeley DB) files alike.

#include <test/walletnode/attached_wallet.h>

#include <common/args.h>
#include <crypto/sha256.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>
#include <test/util/command_output.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/transaction.h>
#include <wallet/walletdb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::Attacher;

namespace {
/** Every file under the directory by its relative path, with the SHA-256 of its bytes; but
 *  Berkeley DB's log, where every opening of the environment adds a checkpoint and which its
 *  orderly close removes. */
std::map<std::string, std::string> DirectoryDigest(const fs::path& dir)
{
    std::map<std::string, std::string> digest;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().parent_path() == dir / "database") continue;
        std::ifstream in{entry.path(), std::ios::binary};
        const std::string bytes{std::istreambuf_iterator<char>{in}, {}};
        unsigned char hash[CSHA256::OUTPUT_SIZE];
        CSHA256().Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).Finalize(hash);
        digest[fs::PathToString(fs::relative(entry.path(), dir))] = HexStr(hash);
    }
    return digest;
}

/** The wallet's database in the directory: Berkeley DB for a legacy wallet, SQLite otherwise. */
std::unique_ptr<WalletDatabase> WalletFile(const fs::path& dir, bool legacy)
{
    DatabaseOptions options;
    options.required_format = legacy ? DatabaseFormat::BERKELEY : DatabaseFormat::SQLITE;
    DatabaseStatus status;
    bilingual_str error;
    auto db = MakeDatabase(dir, options, status, error);
    EXPECT_TRUE(db) << error.original;
    return db;
}

unsigned int PoolSize(CWallet& wallet)
{
    std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
    return wallet.GetKeyPoolSize();
}

/** The records through the database's own tool: db5.3_dump for Berkeley DB, sqlite3 otherwise. */
std::string Records(const fs::path& dir, bool legacy)
{
    const fs::path file{dir / "wallet.dat"};
    if (!legacy) return wallet_test::Rows(file);
    return test_util::CommandOutput("db5.3_dump -p -s main '" + fs::PathToString(file) + "' 2>&1").value_or("");
}

const char* Kind(bool legacy) { return legacy ? "legacy" : "descriptor"; }

/** Create on the directory's file with these arguments; null with the error on refusal. */
std::shared_ptr<CWallet> CreateOn(interfaces::Chain* chain, const std::string& name, const fs::path& dir, bool legacy,
                                  const std::vector<std::pair<std::string, std::string>>& options, bilingual_str& error, uint64_t flags = 0,
                                  std::vector<bilingual_str>* warnings_out = nullptr)
{
    ArgsManager args;
    for (const auto& [option, value] : options) args.ForceSetArg(option, value);
    WalletContext context;
    context.args = &args;
    context.chain = chain;
    std::vector<bilingual_str> warnings;
    error = {};
    auto wallet = CWallet::Create(context, name, WalletFile(dir, legacy), (legacy ? 0 : WALLET_FLAG_DESCRIPTORS) | flags, error, warnings);
    if (warnings_out) *warnings_out = warnings;
    return wallet;
}
} // namespace

TEST(WalletLoadRefusal, ARefusedLoadLeavesEveryFileAsItWas)
{
    walletnode_test::WalletNode node;
    const std::string relay_min{CFeeRate{DEFAULT_MIN_RELAY_TX_FEE}.ToString()};
    const auto foreign_locator = [](const fs::path& dir, bool legacy) {
        auto db = WalletFile(dir, legacy);
        ASSERT_TRUE(WalletBatch(*db).WriteBestBlock(CBlockLocator{std::vector<uint256>{uint256{0x51}, uint256{0x77}}}));
        db->Close();
    };
    // A transaction stored under another hash: the load reports it and asks for a rescan, and
    // its refusals come after that report.
    const auto stray_tx = [](const fs::path& dir, bool legacy) {
        CMutableTransaction mtx;
        mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256{1}), 0});
        mtx.vout.emplace_back(5000, CScript{} << OP_TRUE);
        auto db = WalletFile(dir, legacy);
        ASSERT_TRUE(db->MakeBatch()->Write(std::make_pair(DBKeys::TX, uint256{7}), CWalletTx{MakeTransactionRef(mtx), TxStateInactive{}}));
        db->Close();
    };
    const auto both = [&](const fs::path& dir, bool legacy) {
        stray_tx(dir, legacy);
        foreign_locator(dir, legacy);
    };
    struct Row {
        std::string name;
        std::vector<std::pair<std::string, std::string>> options;
        //! With the data file's path in place of %s.
        std::string error;
        //! What the file is given before its bytes are taken.
        std::function<void(const fs::path&, bool)> prepare{};
        //! Set for the load that succeeds afterwards.
        const char* allow{nullptr};
        //! Asked of the refused load besides the wallet's kind.
        uint64_t flags{0};
    };
    const std::string other_chain{"Wallet files should not be reused across chains. Restart vorlentd with -walletcrosschain to override."};
    const std::vector<Row> rows{
        {"-paytxfee=lots", {{"-paytxfee", "lots"}}, "Invalid amount for -paytxfee=<amount>: 'lots'"},
        {"-paytxfee below the relay minimum", {{"-paytxfee", "0.000009"}}, "Invalid amount for -paytxfee=<amount>: '0.000009' (must be at least " + relay_min + ")"},
        {"-maxtxfee below the relay minimum", {{"-maxtxfee", "0.000001"}},
         "Invalid amount for -maxtxfee=<amount>: '0.000001' (must be at least the minrelay fee of " + relay_min + " to prevent stuck transactions)"},
        {"-mintxfee=x", {{"-mintxfee", "x"}}, "Invalid amount for -mintxfee=<amount>: 'x'"},
        {"-fallbackfee=-", {{"-fallbackfee", "-"}}, "Invalid amount for -fallbackfee=<amount>: '-'"},
        {"-discardfee=none", {{"-discardfee", "none"}}, "Invalid amount for -discardfee=<amount>: 'none'"},
        {"-addresstype=p2pk", {{"-addresstype", "p2pk"}}, "Unknown address type 'p2pk'"},
        {"private keys disabled on a wallet that has them", {}, "Error loading %s: Private keys can only be disabled during creation", {}, nullptr,
         WALLET_FLAG_DISABLE_PRIVATE_KEYS},
        {"a locator of another chain", {}, other_chain, foreign_locator, "-walletcrosschain"},
        {"-paytxfee=lots, a transaction to rescan", {{"-paytxfee", "lots"}}, "Invalid amount for -paytxfee=<amount>: 'lots'", stray_tx},
        {"a locator of another chain, a transaction to rescan", {}, other_chain, both, "-walletcrosschain"},
    };
    int n{0};
    for (const bool legacy : {false, true}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string{Kind(legacy)} + ": " + row.name);
            const std::string name{"refused" + std::to_string(n++)};
            const fs::path dir{node.WalletPath(name)};
            bilingual_str error;
            {
                SetMockTime(node.m_builder.Genesis().nTime);
                auto wallet = CreateOn(&node.Chain(), name, dir, legacy, {{"-keypool", "20"}}, error);
                SetMockTime(0);
                ASSERT_TRUE(wallet) << error.original;
                Attacher::Release(wallet, node);
            }
            if (row.prepare) row.prepare(dir, legacy);
            const std::map<std::string, std::string> before{DirectoryDigest(dir)};
            ASSERT_FALSE(before.empty());
            const std::string records{Records(dir, legacy)};

            // A larger pool, so that a load that went on would add keys to the file.
            std::vector<std::pair<std::string, std::string>> options{row.options};
            options.emplace_back("-keypool", "40");
            for (int attempt = 0; attempt < 2; ++attempt) {
                EXPECT_FALSE(CreateOn(&node.Chain(), name, dir, legacy, options, error, row.flags));
                EXPECT_EQ(error.original, row.error.find("%s") == std::string::npos ? row.error : tfm::format(row.error.c_str(), fs::PathToString(dir / "wallet.dat")));
                EXPECT_EQ(DirectoryDigest(dir), before);
                EXPECT_EQ(Records(dir, legacy), records);
            }

            // The same file loads without the refused cause, and takes the larger pool.
            std::vector<std::pair<std::string, std::string>> reload_options{{"-keypool", "40"}};
            if (row.allow) reload_options.emplace_back(row.allow, "1");
            std::vector<bilingual_str> warnings;
            auto wallet = CreateOn(&node.Chain(), name, dir, legacy, reload_options, error, 0, &warnings);
            const bool rescanned{std::any_of(warnings.begin(), warnings.end(), [](const bilingual_str& w) { return w.original.ends_with("Rescanning wallet."); })};
            EXPECT_EQ(rescanned, row.name.ends_with("a transaction to rescan"));
            ASSERT_TRUE(wallet) << error.original;
            EXPECT_GE(PoolSize(*wallet), 40u);
            Attacher::Release(wallet, node);
            EXPECT_NE(DirectoryDigest(dir), before);
        }
    }
}

TEST(WalletLoadRefusal, AWalletBehindThePrunedBlocksIsRefusedUntouched)
{
    rpc_test::RpcTestNode node{rpc_test::PruningNode()};
    const auto chain = interfaces::MakeChain(node.m_context);
    const fs::path wallets{node.DataDir() / "wallets"};
    const auto release = [&](std::shared_ptr<CWallet>& wallet) {
        wallet->m_chain_handler.reset();
        node.SyncEvents();
        wallet.reset();
    };
    rpc_test::MineBulky(node, 20);
    for (const bool legacy : {false, true}) {
        // Born with the chain, so that the start-up scan reaches back to the fork.
        SetMockTime(node.Params().GenesisBlock().nTime);
        bilingual_str error;
        auto wallet = CreateOn(chain.get(), Kind(legacy), wallets / Kind(legacy), legacy, {{"-keypool", "20"}}, error);
        SetMockTime(0);
        ASSERT_TRUE(wallet) << error.original;
        release(wallet);
    }
    rpc_test::MineBulky(node, 380);
    ASSERT_GT(node.Call("pruneblockchain", rpc_test::Json("[300]")).getInt<int>(), 20);
    ASSERT_TRUE(chain->havePruned());

    for (const bool legacy : {false, true}) {
        SCOPED_TRACE(Kind(legacy));
        const fs::path dir{wallets / Kind(legacy)};
        const std::map<std::string, std::string> before{DirectoryDigest(dir)};
        bilingual_str error;
        EXPECT_FALSE(CreateOn(chain.get(), Kind(legacy), dir, legacy, {{"-keypool", "40"}}, error));
        EXPECT_EQ(error.original,
                  "Prune: last wallet synchronisation goes beyond pruned data. You need to -reindex (download the whole blockchain again in case of pruned node)");
        EXPECT_EQ(DirectoryDigest(dir), before);

        // Without the chain the file loads, and takes the larger pool.
        auto wallet = CreateOn(nullptr, Kind(legacy), dir, legacy, {{"-keypool", "40"}}, error);
        ASSERT_TRUE(wallet) << error.original;
        EXPECT_GE(PoolSize(*wallet), 40u);
    }
}
