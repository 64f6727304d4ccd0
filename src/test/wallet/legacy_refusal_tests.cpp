// Legacy Berkeley DB wallets whose load is refused: the file stays byte for byte as it was, and
// its environment is closed (LeakSanitizer holds the memory to that), whatever the refusal's
// cause, the top-up's failed commit included.

#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_test_util.h>
#include <test/wallet/util/new_log_faults.h>
#include <test/wallet/util/write_fault.h>

#include <common/args.h>
#include <key.h>
#include <outputtype.h>
#include <tinyformat.h>
#include <util/fs.h>
#include <wallet/bdb.h>
#include <wallet/context.h>
#include <wallet/db.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

using namespace wallet;

namespace {
constexpr size_t PAGE_SIZE{4096};

std::string FileBytes(const fs::path& file)
{
    std::ifstream in{file, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, {}};
}

void WriteBytes(const fs::path& file, const std::string& bytes)
{
    std::ofstream out{file, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), bytes.size());
}

/** Legacy wallets made and loaded as the node does, without a chain; "-keypool" is set per call. */
class LegacyRefusalTest : public wallet_test::WalletDirTest
{
protected:
    ECC_Context ecc;
    ArgsManager args;
    WalletContext context;

    LegacyRefusalTest() { context.args = &args; }

    /** A new legacy wallet with a pool of 20 keys of each kind, at path. */
    void Make(const fs::path& path)
    {
        DatabaseOptions options;
        options.must_create = true;
        options.required_format = DatabaseFormat::BERKELEY;
        DatabaseStatus status;
        bilingual_str error;
        std::unique_ptr<WalletDatabase> db{MakeDatabase(path, options, status, error)};
        ASSERT_TRUE(db) << error.original;
        args.ForceSetArg("-keypool", "20");
        std::vector<bilingual_str> warnings;
        const std::shared_ptr<CWallet> wallet{CWallet::Create(context, "leg", std::move(db), 0, error, warnings)};
        ASSERT_TRUE(wallet) << error.original;
        ASSERT_EQ(wallet->GetLegacyScriptPubKeyMan()->GetKeyPoolSize(), 40u);
    }

    using Fault = std::function<void(wallet_test::FaultInjectingDatabase&)>;

    /** Loads the existing wallet at path with a pool of `pool` keys, through the fault when one
     *  is given: the wallet, or null with the refusal's text in cause. */
    std::shared_ptr<CWallet> Load(const fs::path& path, const std::string& pool, std::string& cause, const Fault& fault = {})
    {
        args.ForceSetArg("-keypool", pool);
        DatabaseOptions options;
        options.must_exist = true;
        DatabaseStatus status;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        try {
            std::unique_ptr<WalletDatabase> db{MakeDatabase(path, options, status, error)};
            if (!db) {
                cause = error.original;
                return nullptr;
            }
            if (fault) {
                auto faulty{std::make_unique<wallet_test::FaultInjectingDatabase>(std::move(db))};
                fault(*faulty);
                db = std::move(faulty);
            }
            std::shared_ptr<CWallet> wallet{CWallet::Create(context, "leg", std::move(db), 0, error, warnings)};
            if (!wallet) cause = error.original;
            return wallet;
        } catch (const std::runtime_error& e) {
            cause = e.what();
            return nullptr;
        }
    }

    static std::vector<std::string> Listing(const fs::path& dir)
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir)) names.push_back(fs::PathToString(entry.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }
};
} // namespace

TEST_F(LegacyRefusalTest, APageFlipIsRefusedBeforeAnyWrite)
{
    const fs::path dir{WalletPath("leg")};
    const fs::path file{dir / "wallet.dat"};
    Make(dir);
    const std::string original{FileBytes(file)};
    ASSERT_EQ(original.size() % PAGE_SIZE, 0u);
    ASSERT_GE(original.size() / PAGE_SIZE, 13u);

    // One byte flipped at the start of a page: its log sequence number lies past the end of any
    // log. A larger pool makes the load's top-up write to most pages, and the library would
    // refuse to write such a page and give up on the environment; the load refuses first. The
    // file's meta page fails its verification.
    struct Row {
        size_t page;
        std::string cause;
    };
    std::vector<Row> rows{{0, "corrupt"}};
    for (size_t page = 1; page < original.size() / PAGE_SIZE; ++page) {
        rows.push_back({page, strprintf("BerkeleyDatabase: Can't load wallet.dat: page %u has log sequence number 255/1, past the end of the log at ", page)});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE("page " + std::to_string(row.page));
        std::string damaged{original};
        damaged[row.page * PAGE_SIZE] ^= 0xff;
        WriteBytes(file, damaged);
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            std::string cause;
            EXPECT_FALSE(Load(dir, "100", cause));
            EXPECT_NE(cause.find(row.cause), std::string::npos) << cause;
            EXPECT_TRUE(FileBytes(file) == damaged);
            EXPECT_FALSE(fs::exists(LoadCopyPath(file)));
            fsbridge::FileLock probe{dir / ".walletlock"};
            EXPECT_TRUE(probe.TryLock()) << probe.GetReason();
        }
    }

    // The file as it was loads, with the larger pool stored; the copy goes with the load.
    WriteBytes(file, original);
    std::string cause;
    const std::shared_ptr<CWallet> wallet{Load(dir, "100", cause)};
    ASSERT_TRUE(wallet) << cause;
    EXPECT_EQ(wallet->GetLegacyScriptPubKeyMan()->GetKeyPoolSize(), 200u);
    EXPECT_FALSE(fs::exists(LoadCopyPath(file)));
}

TEST_F(LegacyRefusalTest, ALoadRefusedAfterItsTopUpWroteLeavesTheFileAndNoEnvironment)
{
    const fs::path dir{WalletPath("leg")};
    const fs::path file{dir / "wallet.dat"};
    Make(dir);
    const std::string original{FileBytes(file)};

    // The top-up of 160 keys writes its records in one transaction at its commit, which fills
    // the cache; the refused commit rolls them back, and the rolled-back pages reach the file
    // unless the load puts it back. Its refusal then closes the environment as a clean close
    // does: no log is left.
    const std::string commit_refused{"Error during keypool top up. Cannot commit changes for wallet [leg]"};
    struct Row {
        std::string name;
        Fault fault;
    };
    const std::vector<Row> rows{
        {"the commit is refused", [](auto& db) { db.refuse_commit = true; }},
        {"a record after 300 others is refused", [](auto& db) { db.writes_before_refusal = 300; }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int attempt = 0; attempt < 2; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            std::string cause;
            EXPECT_FALSE(Load(dir, "100", cause, row.fault));
            EXPECT_EQ(cause, commit_refused);
            EXPECT_TRUE(FileBytes(file) == original);
            EXPECT_EQ(Listing(dir), (std::vector<std::string>{".walletlock", "db.log", "wallet.dat"}));
            fsbridge::FileLock probe{dir / ".walletlock"};
            EXPECT_TRUE(probe.TryLock()) << probe.GetReason();
        }
    }
    std::string cause;
    const std::shared_ptr<CWallet> wallet{Load(dir, "100", cause)};
    ASSERT_TRUE(wallet) << cause;
    EXPECT_EQ(wallet->GetLegacyScriptPubKeyMan()->GetKeyPoolSize(), 200u);
}

TEST_F(LegacyRefusalTest, AFileRefusedBesideAnotherOfItsDirectoryIsPutBackWhileTheOtherStaysInUse)
{
    // Two data files directly in one directory share one environment: the refused one's pages
    // leave the shared cache unwritten, and the other's writes before and after stay.
    const fs::path shared{WalletPath("shared")};
    fs::create_directories(shared);
    for (const std::string name : {"a", "b"}) {
        Make(WalletPath(name));
        fs::rename(WalletPath(name) / "wallet.dat", shared / (name + ".dat"));
    }
    const fs::path good{shared / "a.dat"};
    const fs::path bad{shared / "b.dat"};
    const std::string original{FileBytes(bad)};

    std::string cause;
    std::shared_ptr<CWallet> wallet{Load(good, "20", cause)};
    ASSERT_TRUE(wallet) << cause;
    const auto before{wallet->GetNewDestination(OutputType::BECH32, "before")};
    ASSERT_TRUE(before);
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(Load(bad, "100", cause, [](auto& db) { db.refuse_commit = true; }));
        EXPECT_EQ(cause, "Error during keypool top up. Cannot commit changes for wallet [leg]");
        EXPECT_TRUE(FileBytes(bad) == original);
        EXPECT_FALSE(fs::exists(LoadCopyPath(bad)));
    }
    const auto after{wallet->GetNewDestination(OutputType::BECH32, "after")};
    ASSERT_TRUE(after);
    wallet.reset();
    EXPECT_TRUE(FileBytes(bad) == original);

    wallet = Load(good, "20", cause);
    ASSERT_TRUE(wallet) << cause;
    std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
    for (const auto& [dest, label] : {std::pair{*before, "before"}, std::pair{*after, "after"}}) {
        const CAddressBookEntry* entry{wallet->FindAddressBookEntry(dest)};
        ASSERT_TRUE(entry) << label;
        EXPECT_EQ(entry->GetLabel(), label);
    }
}

TEST_F(LegacyRefusalTest, ACopyLeftByAKillGoesBackOnlyWhereTheFileIsMissing)
{
    const fs::path dir{WalletPath("leg")};
    const fs::path file{dir / "wallet.dat"};
    Make(dir);
    const std::string original{FileBytes(file)};
    ::chmod(file.c_str(), S_IRUSR | S_IWUSR);

    // Killed between the removal of the refused file and the copy's rename: the copy goes back.
    fs::rename(file, LoadCopyPath(file));
    std::string cause;
    std::shared_ptr<CWallet> wallet{Load(dir, "20", cause)};
    ASSERT_TRUE(wallet) << cause;
    EXPECT_FALSE(fs::exists(LoadCopyPath(file)));
    wallet.reset();
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Killed during a load: the file and its log are current, and the stale copy (with the same
    // secrets) goes.
    const std::string current{FileBytes(file)};
    WriteBytes(LoadCopyPath(file), original);
    wallet = Load(dir, "20", cause);
    ASSERT_TRUE(wallet) << cause;
    EXPECT_FALSE(fs::exists(LoadCopyPath(file)));
    EXPECT_EQ(wallet->GetLegacyScriptPubKeyMan()->GetKeyPoolSize(), 40u);
}

TEST_F(LegacyRefusalTest, ALargeTopUpIsStoredSliceBySliceAndAClosingWalletEndsIt)
{
    const fs::path dir{WalletPath("leg")};
    Make(dir);
    std::string cause;
    {
        const std::shared_ptr<CWallet> wallet{Load(dir, "20", cause)};
        ASSERT_TRUE(wallet) << cause;
        // A wallet being closed ends the top-up after its first slice, external keys first,
        // which stays stored.
        wallet->m_closing = true;
        EXPECT_FALSE(wallet->TopUpKeyPool(5100));
        EXPECT_EQ(wallet->GetLegacyScriptPubKeyMan()->GetKeyPoolSize(), 5040u);
    }
    const std::shared_ptr<CWallet> wallet{Load(dir, "20", cause)};
    ASSERT_TRUE(wallet) << cause;
    EXPECT_EQ(wallet->GetLegacyScriptPubKeyMan()->GetKeyPoolSize(), 5040u);
    EXPECT_TRUE(wallet->TopUpKeyPool(5100));
    EXPECT_EQ(wallet->GetLegacyScriptPubKeyMan()->GetKeyPoolSize(), 10200u);
}

// A refill refused where Berkeley DB makes its next log file (the creation or the sync of its
// name) leaves the loaded wallet answering, its pool as the file holds it.
TEST_F(LegacyRefusalTest, ARefillRefusedAtANewLogFileLeavesTheWalletAnsweringAsItsFileHoldsIt)
{
    using wallet_test::FaultKind;
    using wallet_test::NewLogFault;
    using wallet_test::NewLogFaults;
    using wallet_test::WriteFault;
    WriteFault::Install();
    Make(WalletPath("made"));
    const auto copy = [&](const std::string& name) {
        fs::copy(WalletPath("made"), WalletPath(name), fs::copy_options::recursive);
        return WalletPath(name);
    };
    const std::string new_log{"log.0000000002"};
    std::string cause;
    std::vector<std::string> ops;
    {
        const fs::path dir{copy("counted")};
        const std::shared_ptr<CWallet> wallet{Load(dir, "20", cause)};
        ASSERT_TRUE(wallet) << cause;
        WriteFault::Count(dir);
        ASSERT_TRUE(wallet->TopUpKeyPool(1000));
        ops = WriteFault::Ops();
        WriteFault::Lift();
    }
    const std::vector<NewLogFault> rows{NewLogFaults(ops, new_log)};
    ASSERT_FALSE(rows.empty()) << "the run made no " << new_log << ", or did not sync its name";
    // A full disk from there on: the pages the cache writes out vary the count of a run a
    // little, and a full disk still meets the new log (a one-off failure must hit it exactly,
    // which the environment's own test does).
    for (const NewLogFault& row : rows) {
        SCOPED_TRACE(row.refused);
        const fs::path dir{copy(strprintf("k%u", row.k))};
        unsigned int pool{0};
        {
            const std::shared_ptr<CWallet> wallet{Load(dir, "20", cause)};
            ASSERT_TRUE(wallet) << cause;
            LegacyScriptPubKeyMan& spkm{*wallet->GetLegacyScriptPubKeyMan()};
            WriteFault::Arm(row.k, FaultKind::DiskFull, dir);
            bool refused{false};
            try {
                refused = !wallet->TopUpKeyPool(1000);
            } catch (const std::exception&) {
                refused = true;
            }
            EXPECT_TRUE(WriteFault::Fired());
            WriteFault::Lift();
            EXPECT_TRUE(refused);
            // What getwalletinfo reads of the pool, under the lock it holds.
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            pool = spkm.GetKeyPoolSize();
            try {
                EXPECT_TRUE(spkm.GetOldestKeyPoolTime());
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the pool cannot be read: " << e.what();
            }
        }
        const std::shared_ptr<CWallet> wallet{Load(dir, "20", cause)};
        ASSERT_TRUE(wallet) << cause;
        EXPECT_EQ(wallet->GetLegacyScriptPubKeyMan()->GetKeyPoolSize(), pool);
    }
    WriteFault::Watch({});
}
