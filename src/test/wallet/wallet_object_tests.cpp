// The wallet object: its names in the log, its flag word and its version.
#include <test/util/log_capture.h>
#include <test/util/thrown_text.h>
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_test_util.h>

#include <util/translation.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

using namespace wallet;
using wallet_test::FaultInjectingDatabase;
using wallet_test::Ser;

namespace {
/** A wallet on a real file behind the fault-injecting database; the tool reads the file back. */
class WalletObjectTest : public wallet_test::WalletDirTest
{
protected:
    // Callers reach the database through m_db to plant faults, while the wallet owns it. Calls in
    // one test share one path, so a later wallet opens the file an earlier one left behind.
    std::unique_ptr<CWallet> MakeWallet(const std::string& name = "")
    {
        auto db = std::make_unique<FaultInjectingDatabase>(wallet_test::UnsyncedFileDatabase(WalletPath()));
        // Taken before the move, because db is empty afterwards. The pointer is good only as long
        // as the wallet returned here lives.
        m_db = db.get();
        return std::make_unique<CWallet>(nullptr, name, std::move(db));
    }

    /** The hex of the value of one record, "" when it is not there (the file is still open). */
    std::string Value(const std::string& key_hex)
    {
        // The key goes into an x'...' literal, so it must be the hex of the serialized key. The
        // tool ends its output with a newline, which has to go before comparing.
        std::string out{wallet_test::SqlOnCopy(wallet::SQLiteDataFile(WalletPath()), "SELECT hex(value) FROM main WHERE key = x'" + key_hex + "';")};
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Not owned; it points into the wallet that MakeWallet returned last.
    FaultInjectingDatabase* m_db{nullptr};
};

// Hex of the serialized names, length prefix included, as the records are keyed in the file.
const std::string FLAGS_KEY{Ser(std::string{"flags"})};
const std::string MINVERSION_KEY{Ser(std::string{"minversion"})};

// SQLite's hex() prints capitals, so an expected value is raised to upper case before it is
// compared with what Value returns.
std::string UpperHex(std::string hex)
{
    // toupper is defined only for EOF and values that fit an unsigned char, hence the inner cast.
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
}
} // namespace

TEST_F(WalletObjectTest, DisplayNameAndLogPrefix)
{
    // The first pair has to spell out its type, since the bare braces of the second give the list
    // nothing to deduce from.
    for (const auto& [name, shown] : {std::pair<std::string, std::string>{"", "[default wallet]"}, {"w1", "[w1]"}}) {
        auto wallet = MakeWallet(name);
        EXPECT_EQ(wallet->GetDisplayName(), shown);
        // Capturing starts after the wallet is built, so the two lines counted below can only come
        // from the two calls that follow.
        LogCapture log;
        wallet->WalletLogPrintf("value %d\n", 7);
        // A format that does not fit its arguments logs the error and the format instead.
        wallet->WalletLogPrintf("value %d %d\n", 7);
        const auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find(shown + " value 7\n"), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find("Error \""), std::string::npos) << lines[1];
        // The "%s" in front is the slot for the wallet's name: the prefix is joined to the format
        // before formatting, so a failure shows the joined format.
        EXPECT_NE(lines[1].find("\" while formatting log message: %s value %d %d\n"), std::string::npos) << lines[1];
    }
}

TEST_F(WalletObjectTest, FlagWord)
{
    auto wallet = MakeWallet();
    EXPECT_TRUE(wallet->IsLegacy());
    EXPECT_EQ(KNOWN_WALLET_FLAGS, 0xF00000007u);

    // Bit 36 is refused and the word stays; an unknown low bit is kept.
    ASSERT_TRUE(wallet->LoadWalletFlags(WALLET_FLAG_DESCRIPTORS));
    // The known mask has bits 0 to 2 and 32 to 35, so 0x1000000000, bit 36, is the first unknown
    // bit above them.
    EXPECT_FALSE(wallet->LoadWalletFlags(0x1000000000));
    EXPECT_EQ(wallet->GetWalletFlags(), WALLET_FLAG_DESCRIPTORS);
    EXPECT_TRUE(wallet->LoadWalletFlags(0x80000000 | 1));
    // Loading replaces the word and does not merge into it: the descriptors bit from the first
    // load is gone, which makes the wallet legacy again.
    EXPECT_EQ(wallet->GetWalletFlags(), 0x80000001u);
    EXPECT_TRUE(wallet->IsLegacy());

    // Each change writes the whole word.
    wallet->SetWalletFlag(WALLET_FLAG_DESCRIPTORS);
    // Descriptors is bit 34, 0x400000000, added to 0x80000001. The unknown bit 31 is carried into
    // the file along with the rest.
    EXPECT_EQ(Value(FLAGS_KEY), UpperHex(Ser(uint64_t{0x480000001})));
    wallet->UnsetWalletFlag(WALLET_FLAG_AVOID_REUSE);
    EXPECT_EQ(Value(FLAGS_KEY), UpperHex(Ser(uint64_t{0x480000000})));

    // A refused write throws naming the wallet; memory keeps the word the file has.
    m_db->refused_writes = {"flags"};
    const std::string refused{": writing wallet flags failed: wallet [default wallet] could not store its flags (the write was refused)"};
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { wallet->SetWalletFlag(WALLET_FLAG_AVOID_REUSE); }), "SetWalletFlag" + refused);
    EXPECT_FALSE(wallet->IsWalletFlagSet(WALLET_FLAG_AVOID_REUSE));
    // Unsetting reports the name of the shared helper, because both ways of clearing a flag end in
    // UnsetWalletFlagWithDB.
    EXPECT_EQ(ThrownText<std::runtime_error>([&] { wallet->UnsetWalletFlag(WALLET_FLAG_DESCRIPTORS); }), "UnsetWalletFlagWithDB" + refused);
    {
        WalletBatch batch(wallet->GetDatabase());
        // The blank bit is not set in 0x480000000, yet the refusal is still met: clearing a bit
        // that is already clear writes the word all the same.
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { wallet->UnsetBlankWalletFlag(batch); }), "UnsetWalletFlagWithDB" + refused);
    }
    EXPECT_EQ(wallet->GetWalletFlags(), 0x480000000u);
    EXPECT_EQ(Value(FLAGS_KEY), UpperHex(Ser(uint64_t{0x480000000})));
}

TEST_F(WalletObjectTest, InitWalletFlagsWritesFirst)
{
    {
        auto wallet = MakeWallet();
        m_db->refused_writes = {"flags"};
        EXPECT_EQ(ThrownText<std::runtime_error>([&] { wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS); }), "InitWalletFlags: writing wallet flags failed: wallet [default wallet] could not store its flags (the write was refused)");
        // Nothing was taken over from the refused attempt, so the second InitWalletFlags starts
        // from an empty word just as the first did.
        EXPECT_EQ(wallet->GetWalletFlags(), 0u);
        EXPECT_EQ(Value(FLAGS_KEY), "");
        m_db->refused_writes.clear();
        wallet->InitWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
        EXPECT_EQ(wallet->GetWalletFlags(), WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
    }
    // Read once the wallet is destroyed, so the value is what the closed file holds.
    EXPECT_EQ(Value(FLAGS_KEY), UpperHex(Ser(uint64_t{WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET})));
}

TEST_F(WalletObjectTest, MinimumVersion)
{
    auto wallet = MakeWallet();
    // Takes the lock per call, so the SetMinVersion calls in between run without it being held
    // here.
    const auto version = [&] {
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        return wallet->m_wallet_version;
    };
    EXPECT_EQ(version(), FEATURE_BASE);
    // Up to encryption the version lives in memory only.
    wallet->SetMinVersion(FEATURE_ENCRYPTION);
    EXPECT_EQ(version(), 40000);
    EXPECT_EQ(Value(MINVERSION_KEY), "");
    wallet->SetMinVersion(FEATURE_COMPRESSED_KEYS);
    EXPECT_EQ(version(), 60000);
    // 60000 is past the encryption level of 40000, so this step is the first to leave a record.
    EXPECT_EQ(Value(MINVERSION_KEY), UpperHex(Ser(int32_t{60000})));
    LogCapture log;
    wallet->SetMinVersion(FEATURE_BASE);
    EXPECT_EQ(version(), 60000);
    // Asking for a lower version is no error: the number stays at 60000 and nothing is logged.
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(WalletObjectTest, UpgradeWallet)
{
    // An asked version of 0 means none was named and resolves to 169900, which is why a start of
    // 200000 fails as a downgrade. An empty logged text is not checked.
    struct Row {
        int start;
        int asked;
        bool ok;
        int after;
        std::string error;
        std::string logged;
    };
    const Row rows[]{
        {169900, 0, true, 169900, "", "Performing wallet upgrade to 169900"},
        {200000, 0, false, 200000, "Cannot downgrade wallet from version 200000 to version 169900. Wallet version unchanged.", ""},
        {130000, 140000, false, 130000,
         "Cannot upgrade a non HD split wallet from version 130000 to version 140000 without upgrading to support pre-split keypool. Please use version 169900 or no version specified.",
         "Allowing wallet upgrade up to 140000"},
        {130000, 169900, true, 169900, "", ""},
        // The closest known level not above the asked one.
        {139900, 165000, true, 159900, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.start) + " to " + std::to_string(row.asked));
        auto wallet = MakeWallet();
        {
            std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
            // Set directly, since SetMinVersion would write a record and ignores a version below
            // the current one.
            wallet->m_wallet_version = row.start;
        }
        LogCapture log;
        bilingual_str error;
        EXPECT_EQ(wallet->UpgradeWallet(row.asked, error), row.ok);
        EXPECT_EQ(error.original, row.error);
        EXPECT_EQ(error.translated, row.error);
        // Declared after the wallet, so the lock is released before the wallet that holds the
        // mutex is destroyed at the end of the pass.
        std::lock_guard<RecursiveMutex> lock(wallet->m_wallet_mutex);
        EXPECT_EQ(wallet->m_wallet_version, row.after);
        if (!row.logged.empty()) {
            EXPECT_EQ(log.Matching("[default wallet] " + row.logged + "\n").size(), 1u);
        }
    }
}

TEST_F(WalletObjectTest, GrindingAndLockState)
{
    auto wallet = MakeWallet();
    EXPECT_TRUE(wallet->CanGrindR());
    ASSERT_TRUE(wallet->LoadWalletFlags(WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER));
    EXPECT_FALSE(wallet->CanGrindR());
    EXPECT_FALSE(wallet->IsLocked());
    EXPECT_FALSE(wallet->IsCrypted());
    // An entry in the master key map is enough to count as encrypted, and with no decrypted key in
    // memory that also means locked.
    wallet->SetMasterKey(1, CMasterKey{});
    EXPECT_TRUE(wallet->IsCrypted());
    EXPECT_TRUE(wallet->IsLocked());
}

TEST_F(WalletObjectTest, UnloadSlotStillConnectedAtDestructionDies)
{
    // This style runs the test binary anew for the child, so the child does not depend on threads
    // the parent may have had at a fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process only. The pattern is a regular expression matched
    // against the child's stderr, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            auto wallet = MakeWallet();
            wallet->NotifyUnload.connect([] {});
            wallet.reset();
        },
        "NotifyUnload.empty\\(\\)");
}
