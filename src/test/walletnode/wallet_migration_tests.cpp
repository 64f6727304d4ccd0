// Migration of legacy Berkeley DB wallets on the real node: the converted wallet and its side
// wallets loaded in a wallet context on the node's chain, and every failure restoring the
// wallet from its backup without touching any other file of the wallets directory.

#include <test/walletnode/forward_chain.h>
#include <test/walletnode/wallet_node.h>
#include <test/wallet/util/bdb_image.h>
#include <test/wallet/util/wallet_test_util.h>
#include <test/util/killed_at_syscall.h>
#include <test/util/tempdir.h>

#include <common/args.h>
#include <crypto/sha256.h>
#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <wallet/sqlite.h>
#include <key_io.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/migrate.h>
#include <wallet/coincontrol.h>
#include <wallet/receive.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

using namespace wallet;

namespace {
/** The node's chain that runs a test's function on each load's first step, with the count of
 *  loads so far. */
class LoadStepChain : public walletnode_test::ForwardChain
{
public:
    using ForwardChain::ForwardChain;
    // The hook runs before the message is forwarded, so a setting it changes is already in place
    // when the load that sent the message goes on. The tests rely on this to make one chosen load
    // fail and a later one succeed.
    void initMessage(const std::string& message) override
    {
        // The increment sits in the hook's argument, so a load is counted only while a hook is
        // set. Loads made during set-up, or by SettledListing with no hook, leave the count alone,
        // and the first load after a reset to 0 passes 1 to the hook.
        if (message == TranslatedText("Loading wallet…").translated && m_on_load) m_on_load(++m_loads);
        ForwardChain::initMessage(message);
    }
    // Empty by default. Tests set it just before the migration and clear it right after, since the
    // loads that check the result would otherwise run it too.
    std::function<void(int)> m_on_load;
    // Tests that pick a load by its number set this back to 0 before they install the hook.
    int m_loads{0};
};

/** A wallet context on the node whose wallets directory is the node's; every wallet still
 *  registered at the end is unloaded. */
class MigrationNodeTest : public ::testing::Test
{
protected:
    MigrationNodeTest()
    {
        // The context gets the wrapper, not the node's chain itself, or the loads would bypass the
        // hook. The arguments are the node's own object, so a change a test makes to m_node.m_args
        // while a migration is running is seen by the next wallet load.
        m_context.chain = &m_chain;
        m_context.args = &m_node.m_args;
    }
    ~MigrationNodeTest() override
    {
        // This runs in the destructor's body, before the members are destroyed, so the node and
        // the context that unloading needs still exist. Pointers held by a test's body are gone by
        // then.
        for (std::shared_ptr<CWallet>& wallet : GetWallets(m_context)) UnloadMigrationWallet(wallet);
    }

    fs::path WalletDir() const { return m_wallets_dir.Path(); }

    /** A new loaded wallet; legacy (Berkeley DB) unless the flags say descriptors. Its keys are
     *  born with the chain's first block, so that the builder's old blocks reach it. */
    std::shared_ptr<CWallet> MakeMigrationWallet(const std::string& name, uint64_t flags = 0, const SecureString& passphrase = {})
    {
        DatabaseOptions options;
        // A name already in use makes the creation fail instead of opening the wallet that is
        // there. The failure is recorded and null comes back, so callers that go on to use the
        // wallet assert on it first.
        options.must_create = true;
        options.creation_flags = flags;
        options.creation_passphrase = passphrase;
        // Skips the database's syncs to disk, which only speeds up the set-up. The wallets are
        // closed in the ordinary way before their files are compared or moved.
        options.unsafe_sync = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        // Key birth times come from the clock. With the real time, the wallet would be younger
        // than the builder's blocks, and payments in those blocks could be passed over by a scan.
        SetMockTime(m_node.m_builder.Genesis().nTime);
        std::shared_ptr<CWallet> wallet{CreateWallet(m_context, name, std::nullopt, options, status, error, warnings)};
        // Zero returns to the real clock. It must happen here because the backup names carry the
        // current time, and a test that wants a fixed time has to set it after its last call of
        // this method.
        SetMockTime(0);
        EXPECT_TRUE(wallet) << error.original;
        m_node.SyncEvents();
        return wallet;
    }

    void UnloadMigrationWallet(std::shared_ptr<CWallet>& wallet)
    {
        // The empty optional leaves the start-up list as it is, so unloading a wallet here does
        // not disturb the comparisons of StartupList.
        RemoveWallet(m_context, wallet, std::nullopt);
        m_node.SyncEvents();
        // Waits until the last reference to the wallet is gone, so a caller must drop every other
        // pointer to it first or the test hangs. The argument is moved from: the caller's pointer
        // is null afterwards, and the wallet's file is closed.
        WaitForDeleteWallet(std::move(wallet));
    }

    /** Pays the scripts in one mined transaction from the coinbase at the height. */
    CTransactionRef PayMigrationWallet(int coinbase_height, const std::vector<std::pair<CScript, CAmount>>& outputs)
    {
        std::vector<test_chain::OutputSpec> specs;
        for (const auto& [script, value] : outputs) specs.push_back({test_chain::OutputKind::UNKNOWN, value, 0, {}, script});
        // A coinbase output can be spent once, so two payments must not name the same height.
        // Callers pass m_next_coinbase++ for this reason.
        const CTransactionRef tx{m_node.m_builder.Spend(m_node.m_builder.CoinbaseOutputs(coinbase_height), specs)};
        m_node.MineAndSubmit({tx});
        return tx;
    }

    static CScript NewMigrationScript(CWallet& wallet, OutputType type = OutputType::BECH32)
    {
        // Each call takes a new address from the wallet, so several calls give different scripts.
        // The label is empty; tests that check labels call GetNewDestination themselves.
        const auto dest{wallet.GetNewDestination(type, "")};
        EXPECT_TRUE(dest);
        return GetScriptForDestination(*dest);
    }

    util::Result<MigrationResult> Migrate(const std::string& name, const SecureString& passphrase = {})
    {
        // A failed result is handed back like a good one, without a check, since about half of the
        // tests expect the failure and read its text.
        util::Result<MigrationResult> res{MigrateLegacyToDescriptor(name, passphrase, m_context)};
        m_node.SyncEvents();
        return res;
    }


    /** The wallet names of the start-up list. */
    std::set<std::string> StartupList()
    {
        std::set<std::string> names;
        const common::SettingsValue list{m_node.Chain().getRwSetting("wallet")};
        // A setting that was never written is not an array and gives the empty set. The set also
        // drops order and duplicates, so comparisons speak only of which names are listed.
        if (list.isArray()) {
            for (const common::SettingsValue& v : list.getValues()) names.insert(v.get_str());
        }
        return names;
    }

    /** A mined payment from the wallet to the script. */
    CTransactionRef SendFromMigrationWallet(CWallet& wallet, const CScript& to, CAmount amount)
    {
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            // A fixed rate of 2000 satoshis per 1000 virtual bytes, so the payment does not depend
            // on a fee estimate: a transaction of 150 virtual bytes pays 300 satoshis. The block
            // around it releases the mutex before the transaction is created.
            wallet.m_pay_tx_fee_rate = CFeeRate{2000};
        }
        CTxDestination dest;
        EXPECT_TRUE(ExtractDestination(to, dest));
        // The false keeps the fee out of the amount: the payee gets exactly the amount, and the
        // sending wallet's balance falls by the amount plus the fee. That is why the table test
        // compares balances with the legacy wallet's and not with round numbers.
        auto created{CreateTransaction(wallet, {{dest, amount, false}}, std::nullopt, CCoinControl{}, /*sign=*/true)};
        EXPECT_TRUE(created) << ResultErrorString(created).original;
        if (!created) return nullptr;
        // Committed before it is mined, so the wallet records the transaction as its own spend
        // first and then sees it confirmed in the block.
        wallet.CommitTransaction(created->tx, {}, {});
        m_node.MineAndSubmit({created->tx});
        return created->tx;
    }

    static std::set<uint256> TxidsOf(const CWallet& wallet)
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        // The ids are copied out under the lock, so the caller can compare the sets of two wallets
        // without holding either mutex.
        std::set<uint256> out;
        for (const auto& [txid, wtx] : wallet.mapWallet) out.insert(txid);
        return out;
    }

    static IsMineType Owns(const CWallet& wallet, const CScript& script)
    {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        return wallet.IsMine(script);
    }

    static std::optional<std::pair<std::string, std::optional<AddressPurpose>>> BookEntry(const CWallet& wallet, const CScript& script)
    {
        CTxDestination dest;
        ExtractDestination(script, dest);
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        const auto it{wallet.m_address_book.find(dest)};
        // The two levels of optional mean different things: an empty outer value is a script with
        // no entry in the book, an empty inner one is an entry that has no purpose.
        if (it == wallet.m_address_book.end()) return std::nullopt;
        return std::make_pair(it->second.GetLabel(), it->second.m_purpose);
    }

    static CScript ForeignScript()
    {
        // The private key is dropped on return, so no wallet of the test can ever spend the
        // script. Each call makes a new key and so a different script.
        CKey key;
        key.MakeNewKey(true);
        return GetScriptForDestination(WitnessV0KeyHash(key.GetPubKey()));
    }


    /** Every path below the root (relative, in order) with the bytes of each file; a
     *  legacy wallet file by its records, as the dump tool reads them, since closing the
     *  library's environment rewrites its page headers. Backups and the library's
     *  environment files are left out. */
    std::map<std::string, std::string> Listing(const fs::path& root, const std::set<std::string>& skip = {}) const
    {
        std::map<std::string, std::string> out;
        // A missing directory lists as empty rather than throwing.
        if (!fs::exists(root)) return out;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
            // Paths are relative to the wallets directory even when the root is a directory below
            // it, so a name reads the same in each listing, such as "outer/inner/wallet.dat".
            // Names in the skip set must have this form.
            const std::string rel{fs::PathToString(it->path().lexically_relative(WalletDir()))};
            const std::string leaf{fs::PathToString(it->path().filename())};
            if (leaf == "database" || leaf == "db.log" || leaf == ".walletlock" || leaf.ends_with(".legacy.bak") || skip.count(rel)) {
                // Leaving out a directory must leave out what is in it as well. The call has to
                // come before the loop's increment, which would otherwise step inside, for example
                // into a directory whose own name ends in ".legacy.bak".
                if (it->is_directory()) it.disable_recursion_pending();
                continue;
            }
            if (it->is_directory()) {
                // Directories are entries of their own, so an empty one left behind by a failed
                // migration makes two listings differ.
                out[rel] = "(dir)";
            } else if (IsBDBFile(it->path())) {
                std::string records;
                // The records are joined in the order the dump gives them. The prefix put before
                // their digest keeps a Berkeley DB file from ever comparing equal to a file of
                // another format, which is listed by its raw bytes.
                for (const auto& [k, v] : wallet_test::DumpTool(it->path())) records += k + "=" + v + "\n";
                out[rel] = "(bdb) " + DigestOf(records);
            } else {
                // Anything that is not Berkeley DB, SQLite wallets and stray files alike, is
                // compared byte for byte.
                std::ifstream in{it->path(), std::ios::binary};
                std::stringstream bytes;
                bytes << in.rdbuf();
                out[rel] = DigestOf(bytes.str());
            }
        }
        return out;
    }

    std::shared_ptr<CWallet> LoadMigrationWallet(const std::string& name)
    {
        DatabaseOptions options;
        // A wrong name or a lost file must fail here; without this the load could not show that a
        // wallet is still there. On failure the error is recorded and null is returned.
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        std::shared_ptr<CWallet> wallet{LoadWallet(m_context, name, std::nullopt, options, status, error, warnings)};
        EXPECT_TRUE(wallet) << name << ": " << error.original;
        m_node.SyncEvents();
        return wallet;
    }

    /** The listing with every loaded legacy wallet's file as the library leaves it when the
     *  wallet closes (while open, its data file lags behind the log). Each is loaded and closed
     *  once more first, so that what every load of a legacy wallet writes (the key-origin
     *  upgrade, the key pool's top-up, the tip) is in the file; they are loaded again after. */
    std::map<std::string, std::string> SettledListing()
    {
        std::vector<std::string> legacy;
        // Unloading waits for the last reference, so a test must let go of its pointers to legacy
        // wallets before it asks for this listing. Hence the resets just before the calls.
        for (std::shared_ptr<CWallet>& wallet : GetWallets(m_context)) {
            // Descriptor wallets stay loaded and are listed by their bytes as they are. A test may
            // therefore keep a pointer to one across this call.
            if (!wallet->IsLegacy()) continue;
            legacy.push_back(wallet->GetName());
            UnloadMigrationWallet(wallet);
        }
        for (const std::string& name : legacy) {
            std::shared_ptr<CWallet> wallet{LoadMigrationWallet(name)};
            if (wallet) UnloadMigrationWallet(wallet);
        }
        // Taken while the legacy wallets found above are all closed. Wallets that were not loaded
        // at the start were already closed and are not loaded by this method, so the set of loaded
        // wallets is the same before and after.
        auto listing{Listing(WalletDir())};
        for (const std::string& name : legacy) LoadMigrationWallet(name);
        return listing;
    }

    static std::string DigestOf(const std::string& bytes)
    {
        uint256 digest;
        CSHA256().Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).Finalize(digest.data());
        // The length in front makes a mismatch easier to read: it shows whether a file grew,
        // shrank or only changed. GetHex prints the bytes in reverse order, which does not matter
        // as these digests are compared only with each other.
        return std::to_string(bytes.size()) + " " + digest.GetHex();
    }

    std::vector<fs::path> Backups() const
    {
        std::vector<fs::path> out;
        // The search goes through subdirectories because a backup lies beside its wallet: in the
        // wallet's directory, or at the top for a plain file. The order found is unspecified, so
        // tests check that there is one backup before they use the first. Directories with the
        // suffix count as well.
        for (const auto& entry : fs::recursive_directory_iterator(WalletDir())) {
            if (fs::PathToString(entry.path().filename()).ends_with(".legacy.bak")) out.push_back(entry.path());
        }
        return out;
    }

    // Starts at 1 because the genesis block's coinbase cannot be spent. Each payment takes the
    // next height.
    int m_next_coinbase{1};

    // The order of these members matters. The directory, the chain wrapper and the context all
    // refer to the node, so it is declared first: it is built before them and destroyed after
    // them.
    walletnode_test::WalletNode m_node;
    walletnode_test::NodeWalletsDir m_wallets_dir{m_node};
    LoadStepChain m_chain{m_node.Chain()};
    WalletContext m_context;
};

// The plain case: a wallet that is loaded and has only its own keys. Nothing in it is watched or
// merely solvable, so the result must hold one wallet and no side wallets, registered under the
// old name.
TEST_F(MigrationNodeTest, HDWalletWithCoinsBecomesADescriptorWalletWithTheSameBalance)
{
    std::shared_ptr<CWallet> legacy{MakeMigrationWallet("hd")};
    ASSERT_TRUE(legacy);
    ASSERT_TRUE(legacy->IsLegacy());
    const CScript receive{NewMigrationScript(*legacy)};
    PayMigrationWallet(m_next_coinbase++, {{receive, 5 * COIN}});
    const CAmount before{GetBalance(*legacy).m_mine_trusted};
    EXPECT_EQ(before, 5 * COIN);
    // The test's pointer goes first, so that the migration can unload the wallet and replace its
    // file. The context still holds it, so the wallet stays loaded until then.
    legacy.reset();

    // Taken before the migration, so the time in the backup's name can be equal to it or later,
    // but not earlier. Both are whole seconds.
    const int64_t start{GetTime()};
    util::Result<MigrationResult> res{Migrate("hd")};
    ASSERT_TRUE(res) << ResultErrorString(res).original;
    EXPECT_EQ(res->wallet_name, "hd");
    ASSERT_TRUE(res->wallet);
    EXPECT_FALSE(res->watchonly_wallet);
    EXPECT_FALSE(res->solvables_wallet);
    EXPECT_TRUE(res->wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
    EXPECT_EQ(res->wallet->GetDatabase().Format(), "sqlite");
    EXPECT_EQ(GetBalance(*res->wallet).m_mine_trusted, before);
    // Compares pointers: the wallet returned is the very one registered in the context, not a
    // second instance on the same file.
    EXPECT_EQ(GetWallet(m_context, "hd"), res->wallet);

    const std::string backup{fs::PathToString(res->backup_path.filename())};
    // For a file "hd_1700000000.legacy.bak" the first group is 1700000000, the time that the next
    // check compares with the start.
    std::smatch m;
    ASSERT_TRUE(std::regex_match(backup, m, std::regex{"hd_([0-9]+)\\.legacy\\.bak"})) << backup;
    EXPECT_GE(std::stoll(m[1]), start);
    EXPECT_EQ(res->backup_path.parent_path(), WalletDir() / "hd");
    EXPECT_TRUE(IsBDBFile(res->backup_path));
}
/** One legacy wallet of the table and what its migration must give. */
struct MigrationRow {
    // Also decides where the wallet lies. The empty name is the default wallet, whose data file is
    // at the top of the wallets directory.
    std::string name;
    uint64_t flags{0};
    // Empty means that the wallet is not encrypted.
    SecureString passphrase{};
    //! A watched foreign script (labelled, paid alone and together with an own script).
    bool watched{false};
    //! A redeem script the wallet can solve but does not watch.
    bool solvable{false};
    //! Coins received and some sent on.
    bool coins{true};
    //! Loaded when the migration starts.
    bool loaded{true};
};

// The rows run in one context, so wallets of earlier rows stay loaded while later ones migrate.
// Names and balances are gathered on the way, and after the last row each wallet is closed, loaded
// from its file and compared with them.
TEST_F(MigrationNodeTest, TableOfLegacyWalletsMigrates)
{
    // Fields that a row leaves out take their defaults. The two wallets without keys must set
    // coins to false, as they have no script of their own that could be paid.
    const MigrationRow rows[] = {
        {.name = "hd"},
        {.name = "watching", .watched = true, .loaded = false},
        {.name = "solving", .solvable = true},
        {.name = "both", .watched = true, .solvable = true},
        {.name = "", .watched = true},
        {.name = "secret", .passphrase = "pass word", .watched = true},
        {.name = "blank", .flags = WALLET_FLAG_BLANK_WALLET, .coins = false},
        {.name = "keyless", .flags = WALLET_FLAG_DISABLE_PRIVATE_KEYS, .watched = true, .coins = false},
    };
    const std::set<std::string> startup_before{StartupList()};
    std::vector<std::string> all_names;
    std::map<std::string, CAmount> totals;
    for (const MigrationRow& row : rows) {
        SCOPED_TRACE("wallet '" + row.name + "'");
        std::shared_ptr<CWallet> legacy{MakeMigrationWallet(row.name, row.flags, row.passphrase)};
        ASSERT_TRUE(legacy);
        ASSERT_TRUE(legacy->IsLegacy());
        // The set-up needs the keys of an encrypted wallet, for example to sign the payment to the
        // payee. It is locked again before the migration, which has to manage with the passphrase
        // it is given.
        if (!row.passphrase.empty()) ASSERT_TRUE(legacy->Unlock(row.passphrase));
        // For "keyless" the mask finds the disabled-keys flag, so this is false and the wallet is
        // never asked for an address. For "hd" the flags are 0 and it is true.
        const bool keys{!(row.flags & (WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DISABLE_PRIVATE_KEYS))};
        // A wallet without private keys keeps its watched scripts itself.
        const bool watch_side{row.watched && !(row.flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS)};
        CScript own;
        std::set<CScript> own_scripts;
        if (keys) {
            own = NewMigrationScript(*legacy);
            // One script of each address type, so that ownership is checked for native segwit,
            // legacy and wrapped segwit addresses after the move to descriptors.
            own_scripts = {own, NewMigrationScript(*legacy, OutputType::LEGACY), NewMigrationScript(*legacy, OutputType::P2SH_SEGWIT)};
        }
        const CScript watched{ForeignScript()};
        // The wallet gets the bare script with no data to solve it, and the label is applied. The
        // timestamp of 1 puts the script's birth before the chain, so no block counts as too old
        // for it.
        if (row.watched) ASSERT_TRUE(legacy->ImportScriptPubKeys("watched", {watched}, false, true, 1));
        CKey solvable_key;
        solvable_key.MakeNewKey(true);
        // A one-of-one multisig under a key that the wallet does not have. Only the redeem script
        // is imported, not the pay-to-script-hash output itself, so the wallet could build the
        // input's script but does not count the coins as its own or as watched.
        const CScript redeem{GetScriptForMultisig(1, {solvable_key.GetPubKey()})};
        const CScript solvable{GetScriptForDestination(ScriptHash(redeem))};
        if (row.solvable) ASSERT_TRUE(legacy->ImportScripts({redeem}, 1));
        const CScript payee{ForeignScript()};
        // ExtractDestination answers through a reference, and the lambda turns that into a value
        // for the call. The entry belongs to no wallet's scripts, so the checks below expect a
        // copy of it in the migrated wallet and in each side wallet.
        legacy->SetAddressBook([&] { CTxDestination d; ExtractDestination(payee, d); return d; }(), "payee", AddressPurpose::SEND);

        // These stay null when the row makes no such payment, and the checks of transaction ids
        // below use that to tell which of them apply.
        CTransactionRef only_watched, both;
        if (row.coins) {
            PayMigrationWallet(m_next_coinbase++, {{own, 7 * COIN}});
            SendFromMigrationWallet(*legacy, payee, 2 * COIN);
        }
        if (row.watched) {
            only_watched = PayMigrationWallet(m_next_coinbase++, {{watched, 3 * COIN}});
            // One transaction with an output for each side. After the split both wallets need it,
            // unlike the one before, which pays the watched script alone.
            if (keys) both = PayMigrationWallet(m_next_coinbase++, {{watched, 1 * COIN}, {own, 1 * COIN}});
        }
        if (row.solvable) PayMigrationWallet(m_next_coinbase++, {{solvable, 4 * COIN}});
        // The balance and the ids have to be read now: the legacy wallet is closed or replaced
        // from here on, and they are what the results are measured against.
        const Balance legacy_balance{GetBalance(*legacy)};
        const std::set<uint256> legacy_txids{TxidsOf(*legacy)};
        if (!row.passphrase.empty()) legacy->Lock();
        // With the wallet unloaded, the migration must open the file by its name. Unloading leaves
        // the pointer null, so the reset that follows does something only for the rows that stay
        // loaded.
        if (!row.loaded) UnloadMigrationWallet(legacy);
        legacy.reset();

        const int64_t start{GetTime()};
        util::Result<MigrationResult> res{Migrate(row.name, row.passphrase)};
        ASSERT_TRUE(res) << ResultErrorString(res).original;
        ASSERT_TRUE(res->wallet);
        EXPECT_EQ(res->wallet_name, row.name);
        EXPECT_EQ(res->wallet->GetName(), row.name);
        EXPECT_EQ(GetWallet(m_context, row.name), res->wallet);
        const std::string backup{fs::PathToString(res->backup_path.filename())};
        std::smatch m;
        // The default wallet has no name to build the file's name from, so "default_wallet" stands
        // in, as in "default_wallet_1700000000.legacy.bak".
        ASSERT_TRUE(std::regex_match(backup, m, std::regex{(row.name.empty() ? std::string{"default_wallet"} : row.name) + "_([0-9]+)\\.legacy\\.bak"})) << backup;
        EXPECT_GE(std::stoll(m[1]), start);
        EXPECT_TRUE(IsBDBFile(res->backup_path));
        EXPECT_EQ(res->backup_path.parent_path(), row.name.empty() ? WalletDir() : WalletDir() / row.name);

        CWallet& migrated{*res->wallet};
        EXPECT_EQ(migrated.GetDatabase().Format(), "sqlite");
        EXPECT_TRUE(migrated.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS));
        EXPECT_EQ(migrated.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS), (row.flags & WALLET_FLAG_DISABLE_PRIVATE_KEYS) != 0);
        {
            std::lock_guard<RecursiveMutex> lock(migrated.m_wallet_mutex);
            // Holds for the blank wallet and for the one without private keys: neither may be
            // given new active descriptors by the migration. The blank one had no scripts at all,
            // so it must have no managers of any kind.
            if (!keys) EXPECT_TRUE(migrated.GetActiveScriptPubKeyMans().empty());
            if (row.flags & WALLET_FLAG_BLANK_WALLET) EXPECT_TRUE(migrated.GetAllScriptPubKeyMans().empty());
        }
        if (keys) EXPECT_TRUE(migrated.CanGetAddresses());
        EXPECT_EQ(migrated.IsCrypted(), !row.passphrase.empty());
        if (!row.passphrase.empty()) {
            EXPECT_TRUE(migrated.IsLocked());
            // The wrong passphrase is tried first, while the wallet is still locked. Together the
            // two calls show that the migrated keys are encrypted under the old passphrase.
            EXPECT_FALSE(migrated.Unlock(SecureString{"wrong"}));
            EXPECT_TRUE(migrated.Unlock(row.passphrase));
        }

        // Compared in both directions: a side wallet that is missing fails, and so does one that
        // was made without need. It is an ASSERT because the lines below dereference these
        // pointers.
        ASSERT_EQ(res->watchonly_wallet != nullptr, watch_side);
        ASSERT_EQ(res->solvables_wallet != nullptr, row.solvable);
        for (const std::shared_ptr<CWallet>& side : {res->watchonly_wallet, res->solvables_wallet}) {
            if (!side) continue;
            EXPECT_EQ(GetWallet(m_context, side->GetName()), side);
            // The two masked flags only note that key origins were upgraded and that keys were
            // cached, so they may be set or not. The rest must match exactly; in particular a side
            // wallet can have no private keys.
            EXPECT_EQ(side->GetWalletFlags() & ~(WALLET_FLAG_KEY_ORIGIN_METADATA | WALLET_FLAG_LAST_HARDENED_XPUB_CACHED),
                      WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DESCRIPTORS);
            all_names.push_back(side->GetName());
        }
        // The suffix is added to the name as it is, so the default wallet's side wallet is called
        // "_watchonly".
        if (res->watchonly_wallet) EXPECT_EQ(res->watchonly_wallet->GetName(), row.name + "_watchonly");
        if (res->solvables_wallet) EXPECT_EQ(res->solvables_wallet->GetName(), row.name + "_solvables");
        all_names.push_back(row.name);

        // Ownership: own scripts stay, watched ones go to the watch-only wallet, solvable ones to the solvables wallet.
        for (const CScript& script : own_scripts) EXPECT_EQ(Owns(migrated, script), ISMINE_SPENDABLE);
        // Without private keys there is nothing to separate the watched script from, so it stays
        // in the migrated wallet. The check is only that the wallet owns it in some way.
        if (row.watched && !watch_side) EXPECT_NE(Owns(migrated, watched), ISMINE_NO);
        if (watch_side) {
            EXPECT_EQ(Owns(migrated, watched), ISMINE_NO);
            EXPECT_NE(Owns(*res->watchonly_wallet, watched), ISMINE_NO);
            for (const CScript& script : own_scripts) EXPECT_EQ(Owns(*res->watchonly_wallet, script), ISMINE_NO);
        }
        if (row.solvable) {
            EXPECT_EQ(Owns(migrated, solvable), ISMINE_NO);
            EXPECT_NE(Owns(*res->solvables_wallet, solvable), ISMINE_NO);
            if (res->watchonly_wallet) EXPECT_EQ(Owns(*res->watchonly_wallet, solvable), ISMINE_NO);
        }

        // Coins: what the legacy wallet could spend or watch, split over the two.
        const CAmount watch_part{res->watchonly_wallet ? GetBalance(*res->watchonly_wallet).m_mine_trusted : 0};
        // In the row "both" the wallet got 7 coins, sent 2 and got 1 more, which leaves 6 less the
        // fee, and the watch-only wallet takes 3 + 1 = 4. The 4 coins on the solvable script are
        // in neither sum. In "keyless" the 3 watched coins move into the migrated wallet's own
        // balance and the other part is 0.
        EXPECT_EQ(GetBalance(migrated).m_mine_trusted + watch_part, legacy_balance.m_mine_trusted + legacy_balance.m_watchonly_trusted);
        totals[row.name] = GetBalance(migrated).m_mine_trusted;
        // The solvables wallet gets no entry, so the check after the reload looks for a name here
        // before it compares.
        if (res->watchonly_wallet) totals[res->watchonly_wallet->GetName()] = watch_part;
        const std::set<uint256> migrated_txids{TxidsOf(migrated)};
        if (only_watched && watch_side) {
            const std::set<uint256> watch_txids{TxidsOf(*res->watchonly_wallet)};
            // The payment to the watched script alone is moved, not copied: the migrated wallet
            // must no longer hold it.
            EXPECT_EQ(migrated_txids.count(only_watched->GetHash().ToUint256()), 0u);
            EXPECT_EQ(watch_txids.count(only_watched->GetHash().ToUint256()), 1u);
            if (both) {
                EXPECT_EQ(migrated_txids.count(both->GetHash().ToUint256()), 1u);
                EXPECT_EQ(watch_txids.count(both->GetHash().ToUint256()), 1u);
            }
        }
        // Each transaction of the legacy wallet must be found in at least one of the two, so that
        // none is lost in the split.
        for (const uint256& txid : legacy_txids) {
            EXPECT_TRUE(migrated_txids.count(txid) || (res->watchonly_wallet && TxidsOf(*res->watchonly_wallet).count(txid))) << txid.GetHex();
        }

        // The book: a send entry everywhere, the watched receive entry only in the watch-only wallet.
        const auto send_entry{std::make_optional(std::make_pair(std::string{"payee"}, std::make_optional(AddressPurpose::SEND)))};
        EXPECT_EQ(BookEntry(migrated, payee), send_entry);
        for (const std::shared_ptr<CWallet>& side : {res->watchonly_wallet, res->solvables_wallet}) {
            if (side) EXPECT_EQ(BookEntry(*side, payee), send_entry) << side->GetName();
        }
        if (watch_side) {
            EXPECT_EQ(BookEntry(migrated, watched), std::nullopt);
            EXPECT_EQ(BookEntry(*res->watchonly_wallet, watched), std::make_optional(std::make_pair(std::string{"watched"}, std::make_optional(AddressPurpose::RECEIVE))));
            if (res->solvables_wallet) EXPECT_EQ(BookEntry(*res->solvables_wallet, watched), std::nullopt);
        }
    }

    // The side wallets joined the start-up list; the migrated wallets kept their entries (none).
    std::set<std::string> want{startup_before};
    for (const std::string& name : all_names) {
        // Only the names of side wallets are added. As the sets are compared for equality, a
        // migrated wallet that was put on the list would fail the check just as a missing side
        // wallet would.
        if (name.ends_with("_watchonly") || name.ends_with("_solvables")) want.insert(name);
    }
    EXPECT_EQ(StartupList(), want);

    // Every wallet loads again from its file, with the same coins.
    for (std::shared_ptr<CWallet>& wallet : GetWallets(m_context)) UnloadMigrationWallet(wallet);
    // The loads start from the files alone, so this covers what was written to disk and not only
    // the state the migration left in memory. An encrypted wallet needs no unlocking for it, as
    // the balance is readable while it is locked.
    for (const std::string& name : all_names) {
        std::shared_ptr<CWallet> wallet{LoadMigrationWallet(name)};
        ASSERT_TRUE(wallet);
        EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS)) << name;
        if (totals.count(name)) EXPECT_EQ(GetBalance(*wallet).m_mine_trusted, totals.at(name)) << name;
    }
}
/** The commit of the next transaction fails (the statement is not run). */
class MigrationFailingCommit : public SQliteExecHandler
{
public:
    int Exec(SQLiteDatabase& database, const std::string& statement) override
    {
        // Tests for the prefix, so anything after the word COMMIT is covered too. Other statements
        // go on to the base class, which lets the records be written and makes the failure come at
        // the very last step.
        if (statement.rfind("COMMIT", 0) == 0) return 1; // SQLITE_ERROR
        return SQliteExecHandler::Exec(database, statement);
    }
};

// Each row makes its case, takes the listing, the start-up list and the number of backups, and
// then migrates and compares. Earlier rows' wallets stay in the directory, so the later listings
// also show that a failure touches no neighbour.
TEST_F(MigrationNodeTest, RefusalsAndFailuresLeaveEveryFileAsItWasButTheBackup)
{
    struct FailureRow {
        std::string what;
        //! Makes the case; the wallet to migrate comes back.
        std::function<std::string()> setup;
        // Given to the migration, not to the set-up. Empty where the row's wallet is not encrypted
        // or the refusal does not depend on it.
        SecureString passphrase{};
        // Only the start of the answer. A failure that comes after the backup goes on with the
        // outcome of the restore and the backup's path, which holds the time.
        std::string error;
        //! Loaded in the context afterwards.
        bool loaded_after;
        //! A backup was written (and stays).
        bool backup;
    };
    const std::string zero_text{"Error: Wallet decryption failed, the wallet passphrase entered was incorrect. The passphrase contains a null character "
                                "(ie - a zero byte). If this passphrase was set with an earlier version of this software, please try again with only "
                                "the characters up to — but not including — the first null character."};
    // Gives the wallet a watched script and a solvable one, so that its migration has to make both
    // side wallets. The checks inside are EXPECT because a lambda that returns a value cannot use
    // ASSERT.
    const auto legacy_with_watched = [&](const std::string& name, bool keep_loaded, const SecureString& pass = {}) {
        std::shared_ptr<CWallet> w{MakeMigrationWallet(name, 0, pass)};
        EXPECT_TRUE(w->ImportScriptPubKeys("watched", {ForeignScript()}, false, true, 1));
        CKey key;
        key.MakeNewKey(true);
        EXPECT_TRUE(w->ImportScripts({GetScriptForMultisig(1, {key.GetPubKey()})}, 1));
        // Loaded once more, so that the file holds what any load writes.
        UnloadMigrationWallet(w);
        w = LoadMigrationWallet(name);
        if (!keep_loaded) UnloadMigrationWallet(w);
        return name;
    };
    const std::vector<FailureRow> rows{
        {"a loaded descriptor wallet", [&] { MakeMigrationWallet("desc", WALLET_FLAG_DESCRIPTORS); return std::string{"desc"}; }, {},
         "Error: This wallet is already a descriptor wallet", true, false},
        {"an unloaded SQLite wallet", [&] { std::shared_ptr<CWallet> w{MakeMigrationWallet("sql", WALLET_FLAG_DESCRIPTORS)}; UnloadMigrationWallet(w); return std::string{"sql"}; }, {},
         "Error: This wallet is already a descriptor wallet", false, false},
        {"an invalid path", [&] { fs::create_directories(WalletDir() / "sub"); std::ofstream{WalletDir() / "sub" / "file"} << "x"; return std::string{"sub/file"}; }, {},
         "Invalid -wallet path 'sub/file'", false, false},
        {"a backup that cannot be written", [&] {
             // This must come before the clock is set, since creating a wallet puts the clock back
             // to real time.
             legacy_with_watched("nobackup", true);
             // The backup's path is taken by a directory whose data file name is a directory too.
             SetMockTime(1'800'000'000);
             // With the clock fixed, the backup's name is known in advance and can be blocked. The
             // directory made here bears the backup suffix itself, so it is counted both before
             // and after the migration and the difference stays 0.
             fs::create_directories(WalletDir() / "nobackup" / "nobackup_1800000000.legacy.bak" / "wallet.dat");
             return std::string{"nobackup"}; }, {},
         "Error: Unable to make a backup of your wallet [nobackup] at " + fs::PathToString(WalletDir() / "nobackup" / "nobackup_1800000000.legacy.bak") +
             ": Is a directory (21)",
         true, false},
        {"a wrong passphrase", [&] { return legacy_with_watched("locked", true, "right"); }, "wrong",
         "Error: Wallet decryption failed, the wallet passphrase was not provided or was incorrect.", true, true},
        {"a passphrase with a zero byte", [&] { return legacy_with_watched("zero", false, "right"); }, SecureString{"rig\0ht", 6},
         zero_text, false, true},
        {"a watch-only wallet of the name exists", [&] {
             std::shared_ptr<CWallet> w{MakeMigrationWallet("taken_watchonly", WALLET_FLAG_DESCRIPTORS)};
             // Unloaded so that the name is taken on disk only. The checks after the migration ask
             // that no wallet of this name is loaded.
             UnloadMigrationWallet(w);
             return legacy_with_watched("taken", true); }, {},
         "Wallet file creation failed: Failed to create database path", true, true},
        {"a solvables wallet of the name exists after the watch-only one was made", [&] {
             std::shared_ptr<CWallet> w{MakeMigrationWallet("late_solvables", WALLET_FLAG_DESCRIPTORS)};
             UnloadMigrationWallet(w);
             // Here the watch-only wallet can be made and the failure comes at the second side
             // wallet. The listing afterwards therefore also shows that the first one was removed
             // again.
             return legacy_with_watched("late", false); }, {},
         "Wallet file creation failed: Failed to create database path", true, true},
    };
    for (const FailureRow& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name{row.setup()};
        const std::set<std::string> startup{StartupList()};
        const auto before{SettledListing()};
        // Not zero in general: backups of earlier rows are still there, so only the difference
        // counts.
        const size_t backups_before{Backups().size()};

        util::Result<MigrationResult> res{Migrate(name, row.passphrase)};
        ASSERT_FALSE(res);
        // rfind from position 0 finds the text only at the very start, so this is a test for the
        // prefix.
        EXPECT_EQ(ResultErrorString(res).original.rfind(row.error, 0), 0u) << ResultErrorString(res).original;
        EXPECT_EQ(SettledListing(), before);
        // Ends the fixed time of the row with the blocked backup; for the others the clock is
        // already real.
        SetMockTime(0);
        EXPECT_EQ(Backups().size(), backups_before + (row.backup ? 1 : 0));
        std::shared_ptr<CWallet> after{GetWallet(m_context, name)};
        // Being loaded afterwards is not the same as before. The wallet "late" starts unloaded and
        // ends loaded, because the restore loads it, while "zero" is refused at the passphrase and
        // stays unloaded.
        EXPECT_EQ(after != nullptr, row.loaded_after);
        // Asked only where a backup was made, as the row with the loaded descriptor wallet has no
        // legacy wallet to find.
        if (after && row.backup) EXPECT_TRUE(after->IsLegacy());
        EXPECT_FALSE(GetWallet(m_context, name + "_watchonly"));
        EXPECT_FALSE(GetWallet(m_context, name + "_solvables"));
        EXPECT_EQ(StartupList(), startup);
    }
}

// The migration converts the wallet and loads it again, and then fails on the watch-only wallet.
// By then the legacy file is already replaced, so the way back has to unload the new wallet,
// remove both new files and restore from the backup.
TEST_F(MigrationNodeTest, ASideWalletThatFailsToReloadRestoresTheWalletAlreadyReloaded)
{
    std::shared_ptr<CWallet> legacy{MakeMigrationWallet("second")};
    const CScript watched{ForeignScript()};
    ASSERT_TRUE(legacy->ImportScriptPubKeys("watched", {watched}, false, true, 1));
    // Gives the wallet 2 coins of its own and 1 watched, so that both balances checked after the
    // restore are above zero.
    PayMigrationWallet(m_next_coinbase++, {{watched, COIN}, {NewMigrationScript(*legacy), 2 * COIN}});
    const Balance balance{GetBalance(*legacy)};
    legacy.reset();
    // Taken before the hook is set, since the listing loads wallets itself and would use up the
    // numbers that the hook waits for.
    const auto before{SettledListing()};

    // The second load (the watch-only wallet's, after the migrated one's) cannot make a wallet;
    // the third (the restore) can again.
    m_chain.m_loads = 0;
    m_chain.m_on_load = [&](int load) {
        // An address type that does not exist makes this load fail with an error whose text is
        // known, without any damage to the file.
        if (load == 2) m_node.m_args.ForceSetArg("-addresstype", "bogus");
        // The forced value is erased and not overwritten, so the option is unset again as it was.
        // Settings are stored without the leading dash that ForceSetArg is given.
        if (load == 3) m_node.m_args.LockSettings([](common::Settings& s) { s.forced_values.erase("addresstype"); });
    };
    util::Result<MigrationResult> res{Migrate("second")};
    // Cleared before SettledListing is called again; its loads would raise the count, which must
    // be exactly 3 below.
    m_chain.m_on_load = nullptr;
    ASSERT_FALSE(res);
    const std::vector<fs::path> backups{Backups()};
    // Must hold before the first element is used to build the expected text.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(ResultErrorString(res).original, "Wallet loading failed. Error loading " + fs::PathToString(WalletDir() / "second_watchonly" / "wallet.dat") +
                                                   ": Unknown address type 'bogus'\nThe wallet is back as it was before the migration; its backup is " +
                                                   fs::PathToString(backups[0]) + ".");
    EXPECT_EQ(m_chain.m_loads, 3);

    // The migrated wallet was unloaded and left the start-up list; the restore loaded the legacy wallet again.
    EXPECT_EQ(StartupList().count("second"), 0u);
    EXPECT_EQ(StartupList().count("second_watchonly"), 0u);
    std::shared_ptr<CWallet> restored{GetWallet(m_context, "second")};
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->IsLegacy());
    EXPECT_EQ(GetBalance(*restored).m_mine_trusted, balance.m_mine_trusted);
    EXPECT_EQ(GetBalance(*restored).m_watchonly_trusted, balance.m_watchonly_trusted);
    restored.reset();
    EXPECT_EQ(SettledListing(), before);
    EXPECT_FALSE(fs::exists(WalletDir() / "second_watchonly"));
    EXPECT_EQ(Backups().size(), 1u);
}

/** A failed migration whose restore fails too: the answer names the one copy left, which
 *  holds the wallet as it was. */
TEST_F(MigrationNodeTest, ARestoreThatFailsNamesTheBackupLeft)
{
    std::shared_ptr<CWallet> legacy{MakeMigrationWallet("lost")};
    const CScript watched{ForeignScript()};
    ASSERT_TRUE(legacy->ImportScriptPubKeys("watched", {watched}, false, true, 1));
    PayMigrationWallet(m_next_coinbase++, {{watched, COIN}, {NewMigrationScript(*legacy), 2 * COIN}});
    const CAmount balance{GetBalance(*legacy).m_mine_trusted};
    legacy.reset();

    // Every load after the migrated wallet's fails: the watch-only wallet's, then the restore's.
    m_chain.m_loads = 0;
    m_chain.m_on_load = [&](int load) {
        // Nothing takes the value back at the third load, so the restore meets the same unknown
        // address type and fails too.
        if (load == 2) m_node.m_args.ForceSetArg("-addresstype", "bogus");
    };
    util::Result<MigrationResult> res{Migrate("lost")};
    m_chain.m_on_load = nullptr;
    // Undone before the wallet is restored by hand below, which would fail for the same reason.
    m_node.m_args.LockSettings([](common::Settings& s) { s.forced_values.erase("addresstype"); });
    ASSERT_FALSE(res);
    const std::string error{ResultErrorString(res).original};
    const std::string tail{"\nUnable to restore backup of wallet.\nThe wallet is not back as it was before the migration: restore it from its backup "};
    ASSERT_NE(error.find(tail), std::string::npos) << error;
    // What follows the fixed sentence is the path and then the words " with restorewallet.". The
    // check of that ending has to come before the next step, which cuts its 20 characters off the
    // end to leave the path.
    const std::string named{error.substr(error.find(tail) + tail.size())};
    ASSERT_TRUE(named.ends_with(" with restorewallet.")) << error;
    const fs::path backup{fs::PathFromString(named.substr(0, named.size() - std::string_view{" with restorewallet."}.size()))};
    // The path read from the message is the one backup on disk, so the answer does not point at a
    // file that is gone.
    EXPECT_EQ(Backups(), std::vector<fs::path>{backup});
    EXPECT_FALSE(GetWallet(m_context, "lost"));

    // The named copy brings the wallet back.
    DatabaseStatus status;
    bilingual_str restore_error;
    std::vector<bilingual_str> warnings;
    // Uses the path taken from the message, which shows that what the answer tells the user is
    // enough to get the wallet back under its old name.
    std::shared_ptr<CWallet> restored{RestoreWallet(m_context, backup, "lost", std::nullopt, status, restore_error, warnings)};
    ASSERT_TRUE(restored) << restore_error.original;
    EXPECT_TRUE(restored->IsLegacy());
    EXPECT_EQ(GetBalance(*restored).m_mine_trusted, balance);
}

// The wallet has no watched or solvable scripts, so no side wallet can be the cause: the failure
// is the commit of the records moved into the new SQLite database.
TEST_F(MigrationNodeTest, AFailedCommitOfTheMovedRecordsRestoresTheWalletFromItsBackup)
{
    std::shared_ptr<CWallet> legacy{MakeMigrationWallet("commit")};
    PayMigrationWallet(m_next_coinbase++, {{NewMigrationScript(*legacy), 2 * COIN}});
    const CAmount balance{GetBalance(*legacy).m_mine_trusted};
    legacy.reset();
    const auto before{SettledListing()};

    // The cast is to a reference, so a batch that is not SQLite throws here and the test cannot
    // pass without the failing commit in place.
    g_migrate_new_batch_hook = [](DatabaseBatch& batch) { dynamic_cast<SQLiteBatch&>(batch).SetExecHandler(std::make_unique<MigrationFailingCommit>()); };
    util::Result<MigrationResult> res{Migrate("commit")};
    // The hook is a global and would otherwise break the migrations of tests that run later in the
    // same process.
    g_migrate_new_batch_hook = nullptr;
    ASSERT_FALSE(res);
    ASSERT_EQ(Backups().size(), 1u);
    EXPECT_EQ(ResultErrorString(res).original, "Error: Unable to commit the records to the new database\nThe wallet is back as it was before the migration; its backup is " +
                                                   fs::PathToString(Backups()[0]) + ".");
    std::shared_ptr<CWallet> restored{GetWallet(m_context, "commit")};
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->IsLegacy());
    EXPECT_EQ(restored->GetDatabase().Format(), "bdb");
    EXPECT_EQ(GetBalance(*restored).m_mine_trusted, balance);
    restored.reset();
    EXPECT_EQ(SettledListing(), before);
    const std::vector<fs::path> backups{Backups()};
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].parent_path(), WalletDir() / "commit");
    // Compared by records, as the bytes of a Berkeley DB file may change when it is closed.
    // EXPECT_TRUE on the comparison keeps a failure from printing all records of both files.
    EXPECT_TRUE(wallet_test::DumpTool(backups[0]) == wallet_test::DumpTool(WalletDir() / "commit" / "wallet.dat"));
}

/** A failed migration of a wallet whose directory holds another wallet (and a file of the
 *  user's): the nested wallet and the file stay, and the wallet comes back to its file there. */
TEST_F(MigrationNodeTest, AFailedMigrationKeepsAWalletNestedInTheWalletsDirectory)
{
    {
        std::shared_ptr<CWallet> outer{MakeMigrationWallet("outer")};
        ASSERT_TRUE(outer->ImportScriptPubKeys("watched", {ForeignScript()}, false, true, 1));
        PayMigrationWallet(m_next_coinbase++, {{NewMigrationScript(*outer), COIN}});
        // Closed while the other two wallets are made. It is loaded again below, so the migration
        // starts from a loaded wallet.
        UnloadMigrationWallet(outer);
    }
    for (const std::string& name : {std::string{"outer/inner"}, std::string{"outer_watchonly"}}) {
        // The nested wallet, and one that takes the watch-only wallet's name so that the migration fails.
        std::shared_ptr<CWallet> w{MakeMigrationWallet(name, WALLET_FLAG_DESCRIPTORS)};
        UnloadMigrationWallet(w);
    }
    // Not a wallet file, and lying right beside the data file: clearing the whole directory in the
    // course of a restore would lose it.
    std::ofstream{WalletDir() / "outer" / "notes.txt"} << "the user's";
    std::shared_ptr<CWallet> loaded{LoadMigrationWallet("outer")};
    ASSERT_TRUE(loaded);
    const CAmount balance{GetBalance(*loaded).m_mine_trusted};
    loaded.reset();
    const auto before{SettledListing()};
    // Makes sure that the nested wallet is in the listing at all; otherwise the comparison
    // afterwards would say nothing about it.
    ASSERT_TRUE(before.count("outer/inner/wallet.dat"));

    util::Result<MigrationResult> res{Migrate("outer")};
    ASSERT_FALSE(res);
    EXPECT_EQ(ResultErrorString(res).original.rfind("Wallet file creation failed: Failed to create database path", 0), 0u) << ResultErrorString(res).original;
    std::shared_ptr<CWallet> restored{GetWallet(m_context, "outer")};
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->IsLegacy());
    EXPECT_EQ(GetBalance(*restored).m_mine_trusted, balance);
    restored.reset();
    EXPECT_EQ(SettledListing(), before);
    // The check is inside the method: it records a failure if the nested wallet does not load.
    LoadMigrationWallet("outer/inner");

    // One backup, beside the wallet, holding what the wallet's file holds; no spare at the top.
    restored = GetWallet(m_context, "outer");
    // The file has to be closed before it is dumped, because the data file of an open wallet lags
    // behind its log.
    UnloadMigrationWallet(restored);
    const std::vector<fs::path> backups{Backups()};
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].parent_path(), WalletDir() / "outer");
    EXPECT_TRUE(wallet_test::DumpTool(backups[0]) == wallet_test::DumpTool(WalletDir() / "outer" / "wallet.dat"));
}

/** A failed migration of a wallet whose file lies at the top of the wallets directory: every
 *  other wallet stays as it was, and the wallet comes back to its file. */
TEST_F(MigrationNodeTest, AFailedMigrationAtTheTopOfTheWalletsDirectoryTouchesNoOtherWallet)
{
    // Loaded and held by this pointer for the whole test. After each failure the context must give
    // back the same pointer, which shows that the wallet was not unloaded and loaded again in
    // between.
    std::shared_ptr<CWallet> other{MakeMigrationWallet("other", WALLET_FLAG_DESCRIPTORS)};
    {
        std::shared_ptr<CWallet> leg2{MakeMigrationWallet("leg2")};
        UnloadMigrationWallet(leg2);
    }
    std::ofstream{WalletDir() / "stray.txt"} << "not a wallet";
    // A top-level file wallet, made in a directory of its own and moved up.
    {
        std::shared_ptr<CWallet> w{MakeMigrationWallet("made_w")};
        ASSERT_TRUE(w->ImportScriptPubKeys("watched", {ForeignScript()}, false, true, 1));
        UnloadMigrationWallet(w);
        // Moved only once the wallet is closed, when its records are all in the data file. The
        // rename gives a wallet whose name is a file, "w.dat", and not a directory.
        fs::rename(WalletDir() / "made_w" / "wallet.dat", WalletDir() / "w.dat");
        fs::remove_all(WalletDir() / "made_w");
    }
    {
        std::shared_ptr<CWallet> w{MakeMigrationWallet("w.dat_watchonly", WALLET_FLAG_DESCRIPTORS)};
        UnloadMigrationWallet(w);
    }

    // Both wallets have their file, and so their backup, directly in the wallets directory. The
    // loop's first round leaves its backup there for the second.
    for (const std::string& name : {std::string{""}, std::string{"w.dat"}}) {
        SCOPED_TRACE("wallet '" + name + "'");
        if (name.empty()) {
            // This pointer ends with the branch while the context keeps the wallet loaded, as the
            // listing below needs.
            std::shared_ptr<CWallet> def{MakeMigrationWallet("")};
            ASSERT_TRUE(def->ImportScriptPubKeys("watched", {ForeignScript()}, false, true, 1));
            PayMigrationWallet(m_next_coinbase++, {{NewMigrationScript(*def), COIN}});
            // Its watch-only wallet cannot be made.
            std::shared_ptr<CWallet> taken{MakeMigrationWallet("_watchonly", WALLET_FLAG_DESCRIPTORS)};
            UnloadMigrationWallet(taken);
        } else {
            LoadMigrationWallet(name);
        }
        const fs::path file{name.empty() ? WalletDir() / "wallet.dat" : WalletDir() / name};
        std::shared_ptr<CWallet> loaded{GetWallet(m_context, name)};
        ASSERT_TRUE(loaded);
        const CAmount balance{GetBalance(*loaded).m_mine_trusted};
        loaded.reset();
        const auto before{SettledListing()};

        util::Result<MigrationResult> res{Migrate(name)};
        ASSERT_FALSE(res);
        EXPECT_EQ(ResultErrorString(res).original.rfind("Wallet file creation failed: Failed to create database path", 0), 0u) << ResultErrorString(res).original;
        EXPECT_EQ(GetWallet(m_context, "other"), other);
        std::shared_ptr<CWallet> restored{GetWallet(m_context, name)};
        ASSERT_TRUE(restored);
        EXPECT_TRUE(restored->IsLegacy());
        EXPECT_EQ(GetBalance(*restored).m_mine_trusted, balance);
        restored.reset();
        // Every other wallet, the stray file and the taken side wallet as they were; the wallet's own file back.
        EXPECT_EQ(SettledListing(), before);
        // The restored wallet must be a plain file at its old path again, not a directory of that
        // name.
        EXPECT_TRUE(fs::is_regular_file(file));
        restored = GetWallet(m_context, name);
        UnloadMigrationWallet(restored);
        const auto records{wallet_test::DumpTool(file)};
        // Two empty dumps would compare equal, so the comparison with the backup means something
        // only if there are records.
        ASSERT_FALSE(records.empty());
        bool backup_found{false};
        for (const fs::path& backup : Backups()) {
            // The top level also holds the backup of the other round, so the name's prefix picks
            // the right one: "default_wallet_" for the empty name, "w.dat_" for the file.
            if (backup.parent_path() == WalletDir() && fs::PathToString(backup.filename()).rfind(name.empty() ? "default_wallet_" : "w.dat_", 0) == 0) {
                backup_found = true;
                EXPECT_TRUE(wallet_test::DumpTool(backup) == records);
            }
        }
        EXPECT_TRUE(backup_found);
    }
}
/** A kill just before each write, sync, rename and removal the migration makes in the wallets
 *  directory, for a wallet directory and for a plain file at the top: every restart loads the
 *  legacy wallet or the migrated one, with the addresses handed out, their labels and the
 *  balance. */
TEST_F(MigrationNodeTest, AKillAtAnyStepLeavesTheLegacyOrTheMigratedWallet)
{
    // Small key pools keep the files, and so the number of writes, small.
    m_node.m_args.ForceSetArg("-keypool", "2");
    for (const std::string& name : {std::string{"killed"}, std::string{"top.dat"}}) {
        SCOPED_TRACE(name);
        std::vector<std::pair<CScript, std::string>> addresses;
        {
            std::shared_ptr<CWallet> w{MakeMigrationWallet(name == "top.dat" ? "made_top" : name)};
            for (int i = 0; i < 3; ++i) {
                const auto dest{w->GetNewDestination(OutputType::BECH32, "handed out " + std::to_string(i))};
                ASSERT_TRUE(dest);
                addresses.emplace_back(GetScriptForDestination(*dest), "handed out " + std::to_string(i));
            }
            // Two of the three addresses are paid, 3 + 1 = 4 coins, which is the balance expected
            // after each kill. The address in the middle is known only from its label and its key.
            PayMigrationWallet(m_next_coinbase++, {{addresses[0].first, 3 * COIN}, {addresses[2].first, COIN}});
            UnloadMigrationWallet(w);
        }
        if (name == "top.dat") {
            fs::rename(WalletDir() / "made_top" / "wallet.dat", WalletDir() / name);
            fs::remove_all(WalletDir() / "made_top");
        }
        test_util::TempDir snapshot;
        // Copied while the wallet is closed. Each round starts from this copy, so a kill at step 7
        // is not influenced by what the kill at step 6 left.
        fs::copy(WalletDir(), snapshot.path() / "wallets", fs::copy_options::recursive);

        bool legacy_seen{false};
        bool migrated_seen{false};
        // There is no fixed end. If the migration makes 50 changes, rounds 1 to 50 are killed and
        // round 51 runs through, which ends the loop.
        for (int kill_at = 1;; ++kill_at) {
            SCOPED_TRACE("killed before change " + std::to_string(kill_at));
            // The migration runs in a child process, so the kill leaves the test itself alive to
            // look at the files. The hook is set inside the child and does not exist for the
            // parent's own load below.
            const test_util::TracedChild run{test_util::RunKilledAtSyscall(WalletDir(), kill_at, [&] {
                // The reload comes after the migration's last change.
                m_chain.m_on_load = [](int) { _exit(0); };
                (void)MigrateLegacyToDescriptor(name, {}, m_context);
                // Reached only if the migration returns without loading a wallet, that is, if it
                // failed on its own. The status 3 then fails the assertion. _exit ends the child
                // without running destructors on its copy of the fixture.
                _exit(3);
            })};
            if (run.untraceable) GTEST_SKIP() << "system calls cannot be traced here";
            // Two outcomes are good: the kill came, or the migration got as far as the reload and
            // the hook ended the child with 0.
            ASSERT_TRUE(run.killed || (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0)) << "status " << run.status;

            // Stands for the restart after the crash: an ordinary load by name has to cope with
            // whatever the kill left.
            std::shared_ptr<CWallet> w{LoadMigrationWallet(name)};
            ASSERT_TRUE(w);
            (w->IsLegacy() ? legacy_seen : migrated_seen) = true;
            for (const auto& [script, label] : addresses) {
                EXPECT_EQ(Owns(*w, script), ISMINE_SPENDABLE) << label;
                const auto entry{BookEntry(*w, script)};
                EXPECT_TRUE(entry && entry->first == label) << label;
            }
            EXPECT_EQ(GetBalance(*w).m_mine_trusted, 4 * COIN);
            // The files must be closed before they are deleted and replaced below.
            UnloadMigrationWallet(w);
            // Placed after the checks, so the round that was not killed is checked as well.
            if (!run.killed) break;
            // Only the contents are removed, because the directory itself belongs to the fixture.
            // Copying into the existing directory then puts the snapshot's entries straight into
            // it.
            for (const auto& entry : fs::directory_iterator(WalletDir())) fs::remove_all(entry.path());
            fs::copy(snapshot.path() / "wallets", WalletDir(), fs::copy_options::recursive);
        }
        // Both results must have been seen. This shows that the kills fell on both sides of the
        // step from which the migrated wallet counts.
        EXPECT_TRUE(legacy_seen);
        EXPECT_TRUE(migrated_seen);
    }
}

/** What a migration cut short by a kill left, as the load finds it: the legacy wallet is put back
 *  (from the newest backup of the wallet's migration, or from where the plain file was moved
 *  aside), with a warning and a log line, and what was there is kept; a finished migration gets
 *  its last step done; a finished or a damaged file is left to the load. */
TEST_F(MigrationNodeTest, ALoadRollsBackAMigrationThatWasCutShort)
{
    // Unlike LoadMigrationWallet this does not expect success, as one of the rows has to fail, and
    // it hands the warnings and the error to the caller.
    const auto load = [&](const std::string& name, std::vector<bilingual_str>& warnings, bilingual_str& error) {
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        std::shared_ptr<CWallet> w{LoadWallet(m_context, name, std::nullopt, options, status, error, warnings)};
        m_node.SyncEvents();
        return w;
    };
    const auto migration_warnings = [](const std::vector<bilingual_str>& warnings) {
        std::vector<std::string> out;
        for (const bilingual_str& w : warnings) {
            // Loads may warn about other things, so only texts that speak of a migration are kept.
            if (w.original.find("migration") != std::string::npos) out.push_back(w.original);
        }
        return out;
    };
    // Loads the wallet and unloads it again: whether it is legacy (none when it did not load),
    // and what the load said about a migration.
    const auto load_once = [&](const std::string& name) {
        std::vector<bilingual_str> warnings;
        bilingual_str error;
        std::shared_ptr<CWallet> w{load(name, warnings, error)};
        std::optional<bool> legacy;
        if (w) {
            legacy = w->IsLegacy();
            UnloadMigrationWallet(w);
        }
        return std::make_pair(legacy, migration_warnings(warnings));
    };
    const auto bytes_of = [](const fs::path& file) {
        std::ifstream in{file, std::ios::binary};
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };

    std::shared_ptr<CWallet> other{MakeMigrationWallet("other")};
    UnloadMigrationWallet(other);
    // The donor of a complete SQLite wallet file for the rows and cases below. It holds neither
    // the address nor the coins of "cut", so its rows check only the format and what was left in
    // place.
    std::shared_ptr<CWallet> desc{MakeMigrationWallet("desc", WALLET_FLAG_DESCRIPTORS)};
    UnloadMigrationWallet(desc);
    std::shared_ptr<CWallet> legacy{MakeMigrationWallet("cut")};
    const auto dest{legacy->GetNewDestination(OutputType::BECH32, "handed out")};
    ASSERT_TRUE(dest);
    const CScript handed{GetScriptForDestination(*dest)};
    PayMigrationWallet(m_next_coinbase++, {{handed, 2 * COIN}});
    UnloadMigrationWallet(legacy);

    const fs::path dir{WalletDir() / "cut"};
    const fs::path file{dir / "wallet.dat"};
    test_util::TempDir spare;
    // Kept outside the wallets directory, where no load can find it or change it.
    fs::copy_file(file, spare.path() / "legacy.dat");
    // An older backup of another wallet under the wallet's name, and its own newer one.
    fs::copy_file(WalletDir() / "other" / "wallet.dat", dir / "cut_1700000000.legacy.bak");
    // The number in the name makes this the newer one, 1800000000 against 1700000000. Had the load
    // picked the older, the restored wallet would be "other", which does not own the address
    // handed out, and the checks below would fail.
    const fs::path backup{dir / "cut_1800000000.legacy.bak"};
    fs::copy_file(file, backup);

    struct Row {
        std::string what;
        std::function<void()> make;
        //! The legacy wallet comes back from the backup.
        bool restored;
    };
    const std::vector<Row> rows{
        {"no data file", [&] { fs::remove(file); }, true},
        {"an empty file", [&] { std::ofstream{file, std::ios::trunc}; }, true},
        {"an SQLite database without records", [&] { fs::remove(file); wallet_test::UnsyncedFileDatabase(dir); }, true},
        {"the legacy records in SQLite", [&] {
             fs::remove(file);
             auto db{wallet_test::UnsyncedFileDatabase(dir)};
             // Flags of 0 lack the descriptor flag, so the file is SQLite in format but still a
             // legacy wallet in content: a migration stopped before the conversion.
             ASSERT_TRUE(WalletBatch(*db).WriteWalletFlags(0)); }, true},
        {"a migrated wallet", [&] { fs::copy_file(WalletDir() / "desc" / "wallet.dat", file, fs::copy_options::overwrite_existing); }, false},
        {"a damaged SQLite file", [&] {
             std::string bytes{bytes_of(WalletDir() / "desc" / "wallet.dat")};
             // The first 100 bytes are SQLite's file header and stay, so the file is still taken
             // for a database. The rest becomes a fixed pattern; byte 100 is 700 modulo 256, which
             // is 188.
             for (size_t i = 100; i < bytes.size(); ++i) bytes[i] = char(i * 7);
             std::ofstream{file, std::ios::binary | std::ios::trunc} << bytes; }, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        for (const auto& entry : fs::directory_iterator(dir)) {
            // Clears what the row before left, including the files kept as unfinished, so that
            // those counted below come from this row. The two backups stay.
            if (!fs::PathToString(entry.path().filename()).ends_with(".legacy.bak")) fs::remove_all(entry.path());
        }
        fs::copy_file(spare.path() / "legacy.dat", file);
        row.make();
        // Asked after the row has done its work: it is false only where the data file was removed,
        // and then there is nothing to keep aside.
        const bool had_file{fs::exists(file)};
        const std::string before{had_file ? bytes_of(file) : ""};

        LogCapture log;
        std::vector<bilingual_str> warnings;
        bilingual_str error;
        std::shared_ptr<CWallet> w{load("cut", warnings, error)};
        const std::vector<std::string> said{migration_warnings(warnings)};
        std::vector<fs::path> kept;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (fs::PathToString(entry.path().filename()).starts_with("wallet.dat.unfinished-")) kept.push_back(entry.path());
        }
        if (!row.restored) {
            // The message is built only when the check fails, so front() is not called on an empty
            // vector.
            EXPECT_TRUE(said.empty()) << said.front();
            EXPECT_TRUE(kept.empty());
            EXPECT_EQ(w != nullptr, row.what == "a migrated wallet") << error.original;
            if (w) {
                EXPECT_FALSE(w->IsLegacy());
                UnloadMigrationWallet(w);
            } else {
                // A damaged file is refused, but its bytes must not change, and the backup must
                // not be put in its place.
                EXPECT_TRUE(bytes_of(file) == before);
            }
            continue;
        }
        ASSERT_TRUE(w) << error.original;
        EXPECT_TRUE(w->IsLegacy());
        EXPECT_EQ(Owns(*w, handed), ISMINE_SPENDABLE);
        EXPECT_EQ(BookEntry(*w, handed)->first, "handed out");
        EXPECT_EQ(GetBalance(*w).m_mine_trusted, 2 * COIN);
        UnloadMigrationWallet(w);
        ASSERT_EQ(said.size(), 1u);
        const std::string text{"The migration of wallet \"cut\" did not finish. The legacy wallet was restored from its backup " + fs::PathToString(backup) + "."};
        // Only the start is compared here, since the warning goes on when a file was kept; the
        // full text is checked below for that case.
        EXPECT_EQ(said[0].rfind(text, 0), 0u) << said[0];
        EXPECT_EQ(log.Matching(text).size(), 1u);
        // An empty file counts as a file and is kept like the others, so only the row without a
        // data file expects none.
        ASSERT_EQ(kept.size(), had_file ? 1u : 0u);
        if (had_file) {
            EXPECT_EQ(said[0], text + " What the migration had written is kept as " + fs::PathToString(kept[0]) + ".");
            EXPECT_TRUE(bytes_of(kept[0]) == before);
        }
        // The restore copies the backup and does not use it up.
        EXPECT_TRUE(fs::exists(backup));
    }

    // A plain file moved aside, nothing yet at its name: it goes back, and what was written
    // for the migration goes.
    {
        std::shared_ptr<CWallet> w{MakeMigrationWallet("made_plain")};
        UnloadMigrationWallet(w);
        // The state between two steps: the legacy file has been moved aside, and the new wallet is
        // written in its own directory but not yet at the wallet's name.
        fs::rename(WalletDir() / "made_plain" / "wallet.dat", WalletDir() / "plain.dat.before-migration");
        fs::remove_all(WalletDir() / "made_plain");
        fs::create_directories(WalletDir() / "plain.dat.migrating");
        fs::copy_file(WalletDir() / "desc" / "wallet.dat", WalletDir() / "plain.dat.migrating" / "wallet.dat");
        // The value true means that the wallet loaded as a legacy one, although a complete SQLite
        // wallet stood ready in the working directory.
        EXPECT_EQ(load_once("plain.dat"), std::make_pair(std::optional<bool>{true}, std::vector<std::string>{
            "The migration of wallet \"plain.dat\" did not finish. The legacy wallet is back in place as it was before the migration."}));
        EXPECT_TRUE(fs::is_regular_file(WalletDir() / "plain.dat"));
        EXPECT_FALSE(fs::exists(WalletDir() / "plain.dat.before-migration"));
        EXPECT_FALSE(fs::exists(WalletDir() / "plain.dat.migrating"));
    }

    // A finished migration whose watch-only wallet was written but not renamed into place.
    {
        std::shared_ptr<CWallet> w{MakeMigrationWallet("side")};
        ASSERT_TRUE(w->ImportScriptPubKeys("watched", {ForeignScript()}, false, true, 1));
        w.reset();
        util::Result<MigrationResult> res{Migrate("side")};
        ASSERT_TRUE(res) << ResultErrorString(res).original;
        ASSERT_TRUE(res->watchonly_wallet);
        UnloadMigrationWallet(res->wallet);
        // Both wallets must be closed before the file is renamed. Unloading takes the pointers out
        // of the result, so it holds no reference that could block the loads below.
        UnloadMigrationWallet(res->watchonly_wallet);
        const fs::path side_file{WalletDir() / "side_watchonly" / "wallet.dat"};
        // Takes back the last step of a real, finished migration, which leaves the file under its
        // working name.
        fs::rename(side_file, WalletDir() / "side_watchonly" / "wallet.dat.migrating");
        // Loading the main wallet is enough to finish the side wallet. The value false means that
        // it loaded and is not legacy: nothing is rolled back here.
        EXPECT_EQ(load_once("side"), std::make_pair(std::optional<bool>{false}, std::vector<std::string>{
            "The migration of wallet \"side\" had finished but for its wallet \"side_watchonly\", which is now in place too."}));
        // The file is at its proper name by now, so the side wallet loads with no word about a
        // migration.
        EXPECT_EQ(load_once("side_watchonly"), std::make_pair(std::optional<bool>{false}, std::vector<std::string>{}));
    }
}

} // namespace
