// The registry of loaded wallets on the real node: the list, the load callbacks, the start-up
// setting in the node's settings file, and loading, creating and restoring wallets by name.

#include <test/util/dir_sync_recorder.h>
#include <test/walletnode/forward_chain.h>
#include <test/walletnode/wallet_node.h>
#include <test/wallet/util/wallet_test_util.h>

#include <common/args.h>
#include <interfaces/wallet.h>
#include <univalue/univalue.h>
#include <util/fs.h>
#include <util/time.h>
#include <util/translation.h>
#include <wallet/context.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace wallet;
using namespace std::chrono_literals;

namespace {
/** The node's chain; an armed initMessage (the first step of a load) holds its caller until
 *  released, and the broadcast readiness is the test's. */
class GateChain : public walletnode_test::ForwardChain
{
public:
    using ForwardChain::ForwardChain;

    void initMessage(const std::string& message) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_armed) return ForwardChain::initMessage(message);
        m_armed = false;
        m_inside = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_released; });
    }
    bool isReadyToBroadcast() override { return m_ready; }

    void Arm()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = true;
    }
    void WaitInside()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_inside; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
    }

    std::atomic<bool> m_ready{true};

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_armed{false};
    bool m_inside{false};
    bool m_released{false};
};

/** A wallet context on the node (through the gate chain) whose wallets directory is the
 *  node's; every wallet still registered at the end is removed and released. */
class WalletRegistryTest : public ::testing::Test
{
protected:
    WalletRegistryTest()
    {
        m_context.chain = &m_chain;
        m_context.args = &m_node.m_args;
    }
    ~WalletRegistryTest() override
    {
        for (std::shared_ptr<CWallet>& wallet : GetWallets(m_context)) Unload(wallet);
    }

    fs::path WalletDir() const { return m_wallets_dir.Path(); }
    fs::path SettingsFile() const { return m_node.DataDir() / "regtest" / "settings.json"; }

    std::shared_ptr<CWallet> Create(const std::string& name, uint64_t flags = WALLET_FLAG_DESCRIPTORS, const SecureString& passphrase = {},
                                    std::optional<bool> load_on_start = std::nullopt)
    {
        DatabaseOptions options;
        options.must_create = true;
        options.creation_flags = flags;
        options.creation_passphrase = passphrase;
        options.unsafe_sync = true;
        m_error = {};
        m_warnings.clear();
        return Done(CreateWallet(m_context, name, load_on_start, options, m_status, m_error, m_warnings));
    }

    std::shared_ptr<CWallet> Load(const std::string& name, std::optional<bool> load_on_start = std::nullopt)
    {
        return Load(m_context, name, load_on_start, m_status, m_error, m_warnings);
    }
    std::shared_ptr<CWallet> Load(WalletContext& context, const std::string& name, std::optional<bool> load_on_start, DatabaseStatus& status,
                                  bilingual_str& error, std::vector<bilingual_str>& warnings)
    {
        DatabaseOptions options;
        options.must_exist = true;
        options.unsafe_sync = true;
        error = {};
        warnings.clear();
        auto wallet = LoadWallet(context, name, load_on_start, options, status, error, warnings);
        m_node.SyncEvents();
        return wallet;
    }

    std::shared_ptr<CWallet> Done(std::shared_ptr<CWallet> wallet)
    {
        m_node.SyncEvents();
        return wallet;
    }

    /** Unregisters the wallet (if it is) and returns once the object is gone. */
    void Unload(std::shared_ptr<CWallet>& wallet)
    {
        RemoveWallet(m_context, wallet, std::nullopt);
        m_node.SyncEvents();
        WaitForDeleteWallet(std::move(wallet));
    }

    /** The "wallet" value of the settings file as JSON text; "(no file)" without one. */
    std::string WalletSetting() const
    {
        std::ifstream in{SettingsFile()};
        if (!in) return "(no file)";
        std::stringstream text;
        text << in.rdbuf();
        UniValue settings;
        if (!settings.read(text.str())) return "(not JSON) " + text.str();
        return settings.find_value("wallet").write();
    }

    void SetWalletSetting(const UniValue& value)
    {
        m_node.m_args.LockSettings([&](common::Settings& s) { s.rw_settings["wallet"] = value; });
    }

    /** Every path below the wallets directory with the size of each file. */
    std::string Listing() const
    {
        std::string out;
        for (const auto& entry : fs::recursive_directory_iterator(WalletDir())) {
            out += fs::PathToString(entry.path()) + (entry.is_regular_file() ? " " + std::to_string(entry.file_size()) : "") + "\n";
        }
        return out;
    }

    std::vector<std::string> LoadedNames()
    {
        std::vector<std::string> names;
        for (const auto& wallet : GetWallets(m_context)) names.push_back(wallet->GetName());
        return names;
    }

    walletnode_test::WalletNode m_node;
    walletnode_test::NodeWalletsDir m_wallets_dir{m_node};
    GateChain m_chain{m_node.Chain()};
    WalletContext m_context;
    DatabaseStatus m_status{DatabaseStatus::SUCCESS};
    bilingual_str m_error;
    std::vector<bilingual_str> m_warnings;
};

std::string FileText(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Texts(const std::vector<bilingual_str>& warnings)
{
    std::vector<std::string> out;
    for (const auto& warning : warnings) out.push_back(warning.original);
    return out;
}

const std::string LEGACY_CREATED{
    "Wallet created successfully. The legacy wallet type is being deprecated and support for creating and opening legacy wallets will be removed in the future."};
const std::string LEGACY_LOADED{
    "Wallet loaded successfully. The legacy wallet type is being deprecated and support for creating and opening legacy wallets will be removed in the future. "
    "Legacy wallets can be migrated to a descriptor wallet with migratewallet."};
const std::string SETTING_NOT_ADDED{"Wallet load on startup setting could not be updated, so wallet may not be loaded next node startup."};
const std::string SETTING_NOT_REMOVED{"Wallet load on startup setting could not be updated, so wallet may still be loaded next node startup."};
} // namespace

TEST_F(WalletRegistryTest, TheListAddRemoveAndTheDefaultWallet)
{
    size_t count{9};
    EXPECT_EQ(GetDefaultWallet(m_context, count), nullptr);
    EXPECT_EQ(count, 0u);

    std::shared_ptr<CWallet> a{Create("a")};
    ASSERT_TRUE(a) << m_error.original;
    EXPECT_EQ(GetDefaultWallet(m_context, count), a);
    EXPECT_EQ(count, 1u);
    EXPECT_FALSE(AddWallet(m_context, a));
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"a"});

    std::shared_ptr<CWallet> b{Create("b")};
    ASSERT_TRUE(b) << m_error.original;
    EXPECT_EQ(GetDefaultWallet(m_context, count), nullptr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(GetWallet(m_context, "b"), b);
    EXPECT_EQ(GetWallet(m_context, "B"), nullptr);

    // A wallet made but never registered: its chain registration still goes, and nothing is told.
    std::shared_ptr<CWallet> c;
    {
        DatabaseOptions options;
        options.unsafe_sync = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        c = Done(CWallet::Create(m_context, "c", MakeWalletDatabase("c", options, status, error), WALLET_FLAG_DESCRIPTORS, error, warnings));
        ASSERT_TRUE(c) << error.original;
    }
    ASSERT_TRUE(c->m_chain_handler);
    int c_unloads{0};
    int a_unloads{0};
    {
        boost::signals2::scoped_connection c_unload{c->NotifyUnload.connect([&] { ++c_unloads; })};
        boost::signals2::scoped_connection a_unload{a->NotifyUnload.connect([&] { ++a_unloads; })};
        EXPECT_FALSE(RemoveWallet(m_context, c, std::nullopt));
        EXPECT_FALSE(c->m_chain_handler);
        EXPECT_EQ(c_unloads, 0);

        EXPECT_TRUE(RemoveWallet(m_context, a, std::nullopt));
        EXPECT_FALSE(a->m_chain_handler);
        EXPECT_EQ(a_unloads, 1);
        EXPECT_EQ(LoadedNames(), std::vector<std::string>{"b"});
        EXPECT_FALSE(RemoveWallet(m_context, a, std::nullopt));
        EXPECT_EQ(a_unloads, 1);
    }
    WaitForDeleteWallet(std::move(c));
    WaitForDeleteWallet(std::move(a));
}

TEST_F(WalletRegistryTest, TheStartUpSettingInTheSettingsFile)
{
    interfaces::Chain& chain{m_node.Chain()};
    UniValue three{UniValue::VType::Array};
    for (const char* name : {"a", "b", "a"}) three.push_back(name);
    struct Step {
        const char* name;
        std::function<bool()> action;
        bool result;
        //! The setting in the file afterwards.
        std::string setting;
    };
    const std::vector<Step> steps{
        {"add", [&] { return AddWalletSetting(chain, "a"); }, true, R"(["a"])"},
        {"add again", [&] { return AddWalletSetting(chain, "a"); }, true, R"(["a"])"},
        {"a second name", [&] { return AddWalletSetting(chain, "b"); }, true, R"(["a","b"])"},
        {"a non-array value becomes an array", [&] { SetWalletSetting(UniValue{"x"}); return AddWalletSetting(chain, "c"); }, true, R"(["c"])"},
        {"remove takes every occurrence", [&] { SetWalletSetting(three); return RemoveWalletSetting(chain, "a"); }, true, R"(["b"])"},
        {"remove of an unlisted name", [&] { return RemoveWalletSetting(chain, "z"); }, true, R"(["b"])"},
        {"remove from a non-array value", [&] { SetWalletSetting(UniValue{"x"}); return RemoveWalletSetting(chain, "x"); }, true, R"(["b"])"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.action(), step.result);
        EXPECT_EQ(WalletSetting(), step.setting);
    }

    // Writes that change nothing write nothing: the file removed stays away.
    SetWalletSetting(three);
    ASSERT_TRUE(AddWalletSetting(chain, "b"));
    fs::remove(SettingsFile());
    EXPECT_TRUE(AddWalletSetting(chain, "a"));
    EXPECT_TRUE(RemoveWalletSetting(chain, "z"));
    std::vector<bilingual_str> warnings;
    UpdateLoadOnStartupSetting(chain, "q", std::nullopt, warnings);
    EXPECT_EQ(WalletSetting(), "(no file)");
    EXPECT_TRUE(warnings.empty());

    // Loading and unloading with the flag: the setting follows; without it, it stays.
    std::shared_ptr<CWallet> d{Create("d", WALLET_FLAG_DESCRIPTORS, {}, true)};
    ASSERT_TRUE(d) << m_error.original;
    EXPECT_EQ(WalletSetting(), R"(["a","b","a","d"])");
    ASSERT_TRUE(RemoveWallet(m_context, d, std::nullopt));
    EXPECT_EQ(WalletSetting(), R"(["a","b","a","d"])");
    WaitForDeleteWallet(std::move(d));
    d = Load("d", std::nullopt);
    ASSERT_TRUE(d) << m_error.original;
    EXPECT_EQ(WalletSetting(), R"(["a","b","a","d"])");
    std::vector<bilingual_str> remove_warnings;
    ASSERT_TRUE(RemoveWallet(m_context, d, false, remove_warnings));
    EXPECT_TRUE(remove_warnings.empty());
    EXPECT_EQ(WalletSetting(), R"(["a","b","a"])");
    WaitForDeleteWallet(std::move(d));
}

TEST_F(WalletRegistryTest, ASettingThatCannotBeWrittenIsOnlyAWarning)
{
    // The write goes through a temporary file beside the settings file; a directory in its
    // place makes every write fail, also for a process that may write anywhere.
    fs::create_directories(fs::PathFromString(fs::PathToString(SettingsFile()) + ".tmp"));
    interfaces::Chain& chain{m_node.Chain()};
    std::vector<bilingual_str> warnings;
    UpdateLoadOnStartupSetting(chain, "a", true, warnings);
    SetWalletSetting([] { UniValue v{UniValue::VType::Array}; v.push_back("a"); return v; }());
    UpdateLoadOnStartupSetting(chain, "a", false, warnings);
    EXPECT_EQ(Texts(warnings), (std::vector<std::string>{SETTING_NOT_ADDED, SETTING_NOT_REMOVED}));

    std::shared_ptr<CWallet> w{Create("w2", WALLET_FLAG_DESCRIPTORS, {}, true)};
    ASSERT_TRUE(w) << m_error.original;
    EXPECT_EQ(m_status, DatabaseStatus::SUCCESS);
    EXPECT_EQ(Texts(m_warnings), std::vector<std::string>{SETTING_NOT_ADDED});
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"w2"});
}

TEST_F(WalletRegistryTest, ARestartLoadsTheWalletsOfTheSetting)
{
    for (const char* name : {"r1", "r2", "r3"}) {
        ASSERT_TRUE(Create(name, WALLET_FLAG_DESCRIPTORS, {}, true)) << m_error.original;
    }
    std::shared_ptr<CWallet> r2{GetWallet(m_context, "r2")};
    ASSERT_TRUE(RemoveWallet(m_context, r2, false));
    for (std::shared_ptr<CWallet>& wallet : GetWallets(m_context)) Unload(wallet);
    WaitForDeleteWallet(std::move(r2));
    ASSERT_TRUE(GetWallets(m_context).empty());

    // What start-up does: every name of the setting read back from the file, loaded.
    ArgsManager restarted;
    restarted.ForceSetArg("-datadir", fs::PathToString(m_node.DataDir()));
    restarted.SelectConfigNetwork("regtest");
    std::vector<std::string> errors;
    ASSERT_TRUE(restarted.ReadSettingsFile(&errors));
    const common::SettingsValue listed{restarted.GetPersistentSetting("wallet")};
    ASSERT_TRUE(listed.isArray()) << listed.write();
    for (const UniValue& name : listed.getValues()) ASSERT_TRUE(Load(name.get_str())) << m_error.original;
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"r1", "r3"}));
}

TEST_F(WalletRegistryTest, LoadCallbacksInOrderUntilDisconnected)
{
    std::vector<int> calls;
    std::vector<std::unique_ptr<interfaces::Handler>> handlers;
    for (int i = 1; i <= 3; ++i) {
        handlers.push_back(HandleLoadWallet(m_context, [&calls, i](std::unique_ptr<interfaces::Wallet>) { calls.push_back(i); }));
    }
    handlers[1]->disconnect();
    ASSERT_TRUE(Create("cb1")) << m_error.original;
    EXPECT_EQ(calls, (std::vector<int>{1, 3}));
    handlers[0].reset();
    ASSERT_TRUE(Create("cb2")) << m_error.original;
    EXPECT_EQ(calls, (std::vector<int>{1, 3, 3}));
}

TEST_F(WalletRegistryTest, CreateRefusalsMakeNoFile)
{
    fs::create_directories(WalletDir() / "sub");
    std::ofstream{fs::PathToString(WalletDir() / "sub" / "file.dat")} << "x";
    struct Row {
        const char* name;
        std::string wallet;
        uint64_t flags;
        SecureString passphrase;
        DatabaseStatus status;
        std::string error;
    };
    const std::vector<Row> rows{
        {"signer with private keys", "s1", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER, {}, DatabaseStatus::FAILED_CREATE,
         "Private keys must be disabled when using an external signer"},
        {"signer without descriptors", "s2", WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_EXTERNAL_SIGNER, {}, DatabaseStatus::FAILED_CREATE,
         "Descriptor support must be enabled when using an external signer"},
        {"passphrase without private keys", "s3", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS, "secret", DatabaseStatus::FAILED_CREATE,
         "Passphrase provided but private keys are disabled. A passphrase is only used to encrypt private keys, so cannot be used for wallets with "
         "private keys disabled."},
        {"a path that cannot hold a wallet", "sub/file.dat", WALLET_FLAG_DESCRIPTORS, {}, DatabaseStatus::FAILED_VERIFY,
         "Wallet file verification failed. Invalid -wallet path 'sub/file.dat'. -wallet path should point to a directory where wallet.dat and "
         "database/log.?????????? files can be stored, a location where such a directory could be created, or (for backwards compatibility) the name "
         "of an existing data file in -walletdir (" + fs::quoted(WalletDir()) + ")"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before{Listing()};
        EXPECT_FALSE(Create(row.wallet, row.flags, row.passphrase));
        EXPECT_EQ(m_status, row.status);
        EXPECT_EQ(m_error.original, row.error);
        EXPECT_EQ(Listing(), before);
    }
    EXPECT_TRUE(GetWallets(m_context).empty());
}

TEST_F(WalletRegistryTest, CreateWithAPassphraseReturnsTheWalletLocked)
{
    const SecureString passphrase{"create passphrase"};
    struct Row {
        const char* name;
        uint64_t flags;
        size_t managers;
    };
    const std::vector<Row> rows{
        {"blank", WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET, 0},
        // Keys made while unlocked, from a seed drawn after encryption.
        {"with keys", WALLET_FLAG_DESCRIPTORS, 8},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<CWallet> wallet{Create(row.name, row.flags, passphrase)};
        ASSERT_TRUE(wallet) << m_error.original;
        EXPECT_EQ(m_status, DatabaseStatus::SUCCESS);
        EXPECT_TRUE(wallet->IsCrypted());
        EXPECT_TRUE(wallet->IsLocked());
        {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            EXPECT_EQ(wallet->GetAllScriptPubKeyMans().size(), row.managers);
            EXPECT_EQ(wallet->GetActiveScriptPubKeyMans().size(), row.managers);
        }
        const std::string plain_keys{wallet_test::SqlOnCopy(SQLiteDataFile(WalletDir() / row.name),
                                                            "SELECT count(*) FROM main WHERE hex(key) LIKE '" + wallet_test::Ser(std::string{"walletdescriptorkey"}) + "%';")};
        EXPECT_EQ(plain_keys, "0\n");
        EXPECT_TRUE(wallet->Unlock(passphrase));
        EXPECT_EQ(wallet->CanGetAddresses(), row.managers > 0);
    }
}

TEST_F(WalletRegistryTest, LegacyWalletsWarnWhenMadeAndLoaded)
{
    std::shared_ptr<CWallet> wallet{Create("legacy", 0)};
    ASSERT_TRUE(wallet) << m_error.original;
    EXPECT_EQ(Texts(m_warnings), std::vector<std::string>{LEGACY_CREATED});
    Unload(wallet);
    wallet = Load("legacy");
    ASSERT_TRUE(wallet) << m_error.original;
    EXPECT_EQ(Texts(m_warnings), std::vector<std::string>{LEGACY_LOADED});

    ASSERT_TRUE(Create("descriptors")) << m_error.original;
    EXPECT_TRUE(m_warnings.empty());
}

TEST_F(WalletRegistryTest, LoadFailuresLeaveTheNameFree)
{
    {
        std::shared_ptr<CWallet> made{Create("unknown flags")};
        ASSERT_TRUE(made) << m_error.original;
        Unload(made);
    }
    // Bit 36 of the flag word is one no version of this program knows.
    const fs::path file{SQLiteDataFile(WalletDir() / "unknown flags")};
    ASSERT_EQ(wallet_test::Sql(file, "UPDATE main SET value = x'0000000014000000' WHERE key = x'" + wallet_test::Ser(std::string{"flags"}) + "';"), "");
    struct Row {
        const char* name;
        std::string wallet;
        DatabaseStatus status;
        //! The error starts so.
        std::string error;
    };
    const std::vector<Row> rows{
        {"no such wallet", "absent", DatabaseStatus::FAILED_MISSING, "Wallet file verification failed. "},
        {"a file the wallet refuses", "unknown flags", DatabaseStatus::FAILED_LOAD, "Wallet loading failed. "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Twice: a failed load does not leave the name behind as loading.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_FALSE(Load(row.wallet));
            EXPECT_EQ(m_status, row.status);
            EXPECT_EQ(m_error.original.substr(0, row.error.size()), row.error) << m_error.original;
        }
    }
    EXPECT_TRUE(GetWallets(m_context).empty());
}

TEST_F(WalletRegistryTest, RestoreRows)
{
    std::shared_ptr<CWallet> source{Create("source")};
    ASSERT_TRUE(source) << m_error.original;
    const fs::path backup{m_node.DataDir() / "backup.dat"};
    ASSERT_TRUE(source->BackupWallet(fs::PathToString(backup)));
    const fs::path damaged{m_node.DataDir() / "damaged.dat"};
    fs::copy_file(backup, damaged);
    ASSERT_EQ(wallet_test::Sql(damaged, "PRAGMA application_id = 1;"), "");
    fs::create_directories(WalletDir() / "existing");
    std::ofstream{fs::PathToString(WalletDir() / "existing" / "wallet.dat")} << "not a wallet";

    struct Row {
        const char* name;
        fs::path backup;
        std::string wallet;
        bool restored;
        DatabaseStatus status;
        //! The error starts so.
        std::string error;
    };
    const std::vector<Row> rows{
        {"missing backup", m_node.DataDir() / "none.dat", "r1", false, DatabaseStatus::FAILED_BACKUP_FILE, "Backup file does not exist"},
        {"existing directory", backup, "existing", false, DatabaseStatus::FAILED_EXISTS,
         "Failed to create database path '" + fs::PathToString(WalletDir() / "existing") + "'. Database already exists."},
        // Not a wallet file of any format: the status is the database's own.
        {"damaged backup", damaged, "r2", false, DatabaseStatus::FAILED_FORMAT, "Wallet file verification failed. "},
        {"good backup", backup, "r3", true, DatabaseStatus::SUCCESS, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before{Listing()};
        const std::string existing_bytes{FileText(WalletDir() / "existing" / "wallet.dat")};
        m_error = {};
        m_warnings.clear();
        std::shared_ptr<CWallet> wallet{Done(RestoreWallet(m_context, row.backup, row.wallet, std::nullopt, m_status, m_error, m_warnings))};
        EXPECT_EQ(bool{wallet}, row.restored);
        EXPECT_EQ(m_status, row.status);
        EXPECT_EQ(m_error.original.substr(0, row.error.size()), row.error) << m_error.original;
        if (row.restored) {
            EXPECT_EQ(GetWallet(m_context, row.wallet), wallet);
            EXPECT_TRUE(fs::exists(WalletDir() / row.wallet / "wallet.dat"));
        } else {
            // Nothing made stays, and what was there is as it was.
            EXPECT_EQ(Listing(), before);
            EXPECT_EQ(FileText(WalletDir() / "existing" / "wallet.dat"), existing_bytes);
        }
    }
}

// Each name a creation, a restore or a legacy wallet's rewrite makes (the wallet's folder, its
// file, Berkeley DB's database/ folder and log files) is synced into its folder before the call
// returns, so that a power cut after it keeps the wallet.
TEST_F(WalletRegistryTest, EveryNewNameIsSyncedIntoItsFolderBeforeTheCallReturns)
{
    DirSyncRecorder syncs;
    struct Step {
        const char* name;
        std::function<bool()> call;
        //! Folder → the names in it that must be durable (present now or gone now).
        std::vector<std::pair<fs::path, std::vector<std::string>>> names;
    };
    const fs::path backup{m_node.DataDir() / "durable-backup.dat"};
    std::shared_ptr<CWallet> legacy;
    const std::vector<Step> steps{
        {"a descriptor wallet", [&] {
             const std::shared_ptr<CWallet> made{Create("desc")};
             return made && made->BackupWallet(fs::PathToString(backup));
         },
         {{WalletDir(), {"desc"}}, {WalletDir() / "desc", {"wallet.dat"}}}},
        {"a legacy wallet", [&] { return bool{legacy = Create("legacy", 0)}; },
         {{WalletDir(), {"legacy"}}, {WalletDir() / "legacy", {"wallet.dat", "database"}}}},
        {"a restored wallet", [&] { return bool{Done(RestoreWallet(m_context, backup, "restored", std::nullopt, m_status, m_error, m_warnings))}; },
         {{WalletDir(), {"restored"}}, {WalletDir() / "restored", {"wallet.dat"}}}},
        // The legacy encryption rewrites the file: the old one removed, the copy renamed in its place.
        {"a legacy wallet's rewrite", [&] { return legacy->EncryptWallet(SecureString{"durable"}); },
         {{WalletDir() / "legacy", {"wallet.dat", "wallet.dat.rewrite"}}}},
        // Its load copies the file aside and removes the copy once the load is done.
        {"a legacy wallet's load", [&] {
             Unload(legacy);
             return bool{legacy = Load("legacy")};
         },
         {{WalletDir() / "legacy", {"wallet.dat", "wallet.dat.before-load"}}}},
    };
    // Each log file's name, made or removed by the library (its checkpoints remove the logs
    // they no longer need), is durable too; a log folder removed whole (the clean close of the
    // rewrite's reload) takes its names with it, and its successor starts afresh.
    std::set<std::string> logs_seen;
    std::set<std::string> logs_ever;
    std::optional<uint64_t> log_folder;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ASSERT_TRUE(step.call()) << m_error.original;
        for (const auto& [dir, names] : step.names) {
            EXPECT_EQ(syncs.NotDurable(dir, names), std::vector<std::string>{}) << fs::PathToString(dir);
        }
        // Every log file of the legacy wallet's environment.
        const fs::path log_dir{WalletDir() / "legacy" / "database"};
        struct stat st;
        if (::stat(log_dir.c_str(), &st) == 0) {
            if (log_folder && *log_folder != static_cast<uint64_t>(st.st_ino)) logs_seen.clear();
            log_folder = static_cast<uint64_t>(st.st_ino);
            const std::vector<std::string> logs{DirSyncRecorder::NamesBeginningWith(log_dir, "log.")};
            logs_seen.insert(logs.begin(), logs.end());
            logs_ever.insert(logs.begin(), logs.end());
            EXPECT_EQ(syncs.NotDurable(log_dir, {logs_seen.begin(), logs_seen.end()}), std::vector<std::string>{});
        }
    }
    EXPECT_FALSE(logs_ever.empty());
}

TEST_F(WalletRegistryTest, ResubmissionsAreTwelveToThirtySixHoursApart)
{
    std::shared_ptr<CWallet> wallet{Create("resend")};
    ASSERT_TRUE(wallet) << m_error.original;
    ASSERT_TRUE(wallet->m_broadcast_transactions);
    const auto seconds = [](NodeClock::time_point t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()); };
    const NodeClock::time_point first{wallet->m_next_resubmit_time};

    // Not ready to broadcast (initial download, an import): nothing, however late it is.
    m_chain.m_ready = false;
    SetMockTime(seconds(first) + 48h);
    MaybeResendWalletTxs(m_context);
    EXPECT_EQ(wallet->m_next_resubmit_time, first);

    m_chain.m_ready = true;
    SetMockTime(seconds(first) - 1s);
    MaybeResendWalletTxs(m_context);
    EXPECT_EQ(wallet->m_next_resubmit_time, first);

    NodeClock::time_point previous{first};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        SetMockTime(seconds(previous) + 1s);
        const NodeClock::time_point now{NodeClock::now()};
        MaybeResendWalletTxs(m_context);
        const NodeClock::time_point next{wallet->m_next_resubmit_time};
        EXPECT_GE(next - now, 12h);
        EXPECT_LT(next - now, 36h);
        previous = next;
    }
    wallet->m_broadcast_transactions = false;
    SetMockTime(seconds(previous) + 1s);
    MaybeResendWalletTxs(m_context);
    EXPECT_EQ(wallet->m_next_resubmit_time, previous);
    SetMockTime(0s);
}

TEST_F(WalletRegistryTest, ThreadsLoadingOneNameRefuseTheSecond)
{
    {
        std::shared_ptr<CWallet> made{Create("shared")};
        ASSERT_TRUE(made) << m_error.original;
        Unload(made);
    }
    const fs::path file{SQLiteDataFile(WalletDir() / "shared")};
    m_chain.Arm();
    std::shared_ptr<CWallet> first;
    DatabaseStatus first_status;
    bilingual_str first_error;
    std::vector<bilingual_str> first_warnings;
    std::thread loader{[&] { first = Load(m_context, "shared", std::nullopt, first_status, first_error, first_warnings); }};
    m_chain.WaitInside();

    const std::string rows{wallet_test::SqlOnCopy(file, std::string{wallet_test::ROWS_QUERY})};
    EXPECT_FALSE(Load("shared"));
    EXPECT_EQ(m_status, DatabaseStatus::FAILED_LOAD);
    EXPECT_EQ(m_error.original, "Wallet already loading.");
    EXPECT_EQ(wallet_test::SqlOnCopy(file, std::string{wallet_test::ROWS_QUERY}), rows);

    m_chain.Release();
    loader.join();
    ASSERT_TRUE(first) << first_error.original;
    EXPECT_EQ(LoadedNames(), std::vector<std::string>{"shared"});
}

TEST_F(WalletRegistryTest, ThreadsLoadCallbackWaitsForAnotherThreadListingTheWallets)
{
    ASSERT_TRUE(Create("first")) << m_error.original;
    // The GUI's callback waits for its own thread, which may be listing the wallets.
    std::vector<std::string> listed;
    auto handler{HandleLoadWallet(m_context, [&](std::unique_ptr<interfaces::Wallet>) {
        std::thread lister{[&] {
            for (const std::shared_ptr<CWallet>& wallet : GetWallets(m_context)) listed.push_back(wallet->GetName());
        }};
        lister.join();
    })};
    std::promise<bool> created;
    std::future<bool> done{created.get_future()};
    // The fixture's results are read only once the creating thread has ended.
    std::thread creator{[&] { created.set_value(Create("second") != nullptr); }};
    // Only a guard against a hang: a deadlocked pair never gets here, so stop the process.
    if (done.wait_for(60s) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the load callback's listing thread never returned\n");
        std::_Exit(1);
    }
    creator.join();
    EXPECT_TRUE(done.get()) << m_error.original;
    // The callbacks are told before the new wallet joins the list.
    EXPECT_EQ(listed, std::vector<std::string>{"first"});
    EXPECT_EQ(LoadedNames(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(WalletRegistryTest, ThreadsWaitForDeleteReturnsAfterTheLastHolder)
{
    std::shared_ptr<CWallet> wallet{Create("held")};
    ASSERT_TRUE(wallet) << m_error.original;
    ASSERT_TRUE(RemoveWallet(m_context, wallet, std::nullopt));
    m_node.SyncEvents();
    std::shared_ptr<CWallet> holder{wallet};
    std::atomic<bool> dropped{false};
    std::atomic<bool> dropped_when_returned{false};
    std::thread waiter{[&, mine = std::move(wallet)]() mutable {
        WaitForDeleteWallet(std::move(mine));
        dropped_when_returned = dropped.load();
    }};
    // The waiter has dropped its reference (the name is registered before that).
    while (holder.use_count() > 1) std::this_thread::yield();
    dropped = true;
    holder.reset();
    waiter.join();
    EXPECT_TRUE(dropped_when_returned);
}

// An unload while an encryption runs waits for it, as a backup does: the encryption ends whole
// (its new keys stored, the wallet locked and rewritten), and only then is the wallet marked as
// closing, which would otherwise cut its new keys short. The encryption is held inside, its
// encrypted keys stored, until the unload has begun (the wallet left the list).
TEST_F(WalletRegistryTest, ThreadsAnUnloadWaitsForAnEncryptionInProgress)
{
    // A legacy pool of more than one top-up slice: a closing wallet ends its top-up between them.
    // Slices of ten keys keep it small (six of them) and the path the same.
    struct SmallSlices {
        const int64_t before{wallet::g_legacy_top_up_slice.exchange(10)};
        ~SmallSlices() { wallet::g_legacy_top_up_slice = before; }
    } small_slices;
    m_node.m_args.ForceSetArg("-keypool", "30");
    std::shared_ptr<CWallet> wallet{Create("enc", 0)};
    ASSERT_TRUE(wallet) << m_error.original;
    const auto seed = [&] {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        return wallet->GetLegacyScriptPubKeyMan()->GetHDChain().seed_id;
    };
    const CKeyID seed_before{seed()};
    const auto wait_for = [](const std::function<bool()>& done) {
        const auto deadline{std::chrono::steady_clock::now() + 60s};
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    };
    std::atomic<int> signals{0};
    std::atomic<bool> unload_began{false};
    std::atomic<bool> released{false};
    // The second signal is the unlock's, after the commit of the encrypted keys. It comes under
    // the wallet's lock: the list of wallets is looked at by this thread, not by the handler.
    boost::signals2::scoped_connection hold{wallet->NotifyStatusChanged.connect([&](CWallet*) {
        if (++signals == 2) unload_began = wait_for([&] { return released.load(); });
    })};
    bool encrypted{false};
    bilingual_str error;
    std::thread encryption{[&] { encrypted = wallet->EncryptWallet("pass", &error); }};
    ASSERT_TRUE(wait_for([&] { return signals >= 1; }));
    std::shared_ptr<CWallet> unloading{wallet};
    std::thread unload{[&] { RemoveWallet(m_context, unloading, std::nullopt); }};
    // Out of the list: the unload is at its wait for the encryption.
    released = wait_for([&] { return LoadedNames().empty(); });
    encryption.join();
    unload.join();
    hold.disconnect();
    EXPECT_TRUE(unload_began);
    EXPECT_TRUE(encrypted) << error.original;
    EXPECT_TRUE(wallet->m_closing);
    EXPECT_TRUE(wallet->IsLocked());
    // A new seed with its whole pool.
    EXPECT_NE(seed(), seed_before);
    {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        EXPECT_EQ(wallet->GetKeyPoolSize(), 60u);
    }
    unloading.reset();
    m_node.SyncEvents();
    WaitForDeleteWallet(std::move(wallet));

    // Loaded again: nothing was left due.
    std::shared_ptr<CWallet> reloaded{Load("enc")};
    ASSERT_TRUE(reloaded) << m_error.original;
    EXPECT_EQ(Texts(m_warnings), std::vector<std::string>{LEGACY_LOADED});
    std::lock_guard<RecursiveMutex> lock(reloaded->m_wallet_mutex);
    EXPECT_FALSE(reloaded->m_new_keys_due);
    EXPECT_FALSE(reloaded->m_rewrite_due);
}
